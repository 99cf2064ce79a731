#include "report.hpp"

#include "signal_gate.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace tarnwick {
namespace {

Status status = success;

} // namespace

Status exit_status()
{
    return status;
}

void escalate(Status to)
{
    if (status < to)
        status = to;
}

std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            // Interrupted before any byte went out, so `done` still holds and the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0) {
            // A return of 0 sets no errno, so the caller would otherwise read a stale one.
            errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void write_message(MessageLine& line)
{
    signal_gate.unblock();
    line.end();
    write_all(STDERR_FILENO, line.text().data(), line.text().size());
}

MessageLine message_about(std::string_view name)
{
    MessageLine line;
    line.add("tarnwick: ");
    line.add(name);
    line.add(": ");
    return line;
}

void report_failure(MessageLine& line)
{
    write_message(line);
    escalate(failure);
}

void add_error_text(int error, MessageLine& line)
{
    // Null for an unknown number: 9999 gives "Unknown error 9999".
    if (const char* text = strerrordesc_np(error)) {
        line.add(text);
    } else {
        line.add("Unknown error ");
        line.add_number(std::int64_t{error});
    }
}

void report_error(std::string_view name, int error)
{
    MessageLine line = message_about(name);
    add_error_text(error, line);
    report_failure(line);
}

} // namespace tarnwick
