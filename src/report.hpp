#pragma once

// How a run tells of its failures: one line on standard error for each, and
// the exit status that the worst of them sets. These functions have a file
// of their own because every part of the run reports through them.

#include "message.hpp"

#include <cstddef>
#include <string_view>

namespace tarnwick {

// The exit statuses. Where several apply, the highest wins.
enum Status : int { success = 0, malformed = 1, failure = 2 };

// exit_status() is the status so far. escalate() raises it to `to`; it
// never lowers it.
Status exit_status();
void escalate(Status to);

// Writes all of `data`, going on after a short write. Returns how much was
// written. That is less than `size` only when a write failed, and errno then
// says why. A write that makes no progress counts as a full device.
std::size_t write_all(int fd, const char* data, std::size_t size);

// Ends the line and writes it on standard error, in one write unless that
// write is short. The gate's signals are unblocked first. A failure here
// has nowhere to be reported.
void write_message(MessageLine& line);

// Starts a message about the file `name`.
MessageLine message_about(std::string_view name);

// Reports a failure, such as that of a file, and sets status 2.
void report_failure(MessageLine& line);

// Adds the C library's text for `error`, as strerror gives it in the C
// locale. strerror itself is not used, because it allocates for an error it
// does not know.
void add_error_text(int error, MessageLine& line);

// Reports `error` on the file `name`, in the C library's text for it.
void report_error(std::string_view name, int error);

} // namespace tarnwick
