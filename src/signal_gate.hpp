#pragma once

// While a pair line goes into a regular file, this blocks the signals that
// would end the run. In process 1, it gives them a handler that ends the
// run. It is kept apart from the output for two reasons: messages use it
// too, and the kernel's layout of a set of signals needs explaining.

#include <csignal>
#include <cstdint>

namespace tarnwick {

// A set of signals as the kernel takes it: bit n - 1 for signal n. On the
// 64-bit machines (x86_64, aarch64, riscv64, s390x) the kernel's set is one
// 64-bit word. On the 32-bit ones (i686, armhf) it is two 32-bit words, with
// signals 1 to 32 in the first. Both 32-bit machines are little-endian, so
// a 64-bit value has the same layout in memory there, and one std::uint64_t
// serves. On every one of these machines the kernel takes a set of 8 bytes.
using SignalMask = std::uint64_t;

// Changes the signal mask by the kernel's own call and returns the old mask.
// The C library's calls would leave out signals 32 and 33, which it keeps
// for its threads. Blocking them is sound here: the program has one thread
// and uses neither thread cancellation nor the set*id calls, which are what
// the library keeps them for.
SignalMask change_mask(int how, const SignalMask* signals);

// The kernel may cut a write to a regular file short at a page boundary when
// a signal that ends the process is pending. So while lines go into a regular
// file, such signals are blocked. They are unblocked between lines, at the
// places that the manual page's Signals section lists. So they still end
// the run, but never inside a line.
class SignalGate {
public:
    // block() does nothing until enable() is called, and enable() is called
    // only for a regular output.
    void enable();
    void block()
    {
        if (signals_ == 0 || blocked_)
            return;
        change_mask(SIG_BLOCK, &signals_);
        blocked_ = true;
    }
    void unblock()
    {
        if (!blocked_)
            return;
        change_mask(SIG_UNBLOCK, &signals_);
        blocked_ = false;
    }

private:
    SignalMask signals_ = 0;
    bool blocked_ = false;
};

// The run's one gate.
extern SignalGate signal_gate;

// In process 1 of a PID namespace, as in a container started without an
// init, the kernel ignores most signals whose action is the default (the
// manual page's Signals section says which). So there the signals that
// the gate blocks are given a handler that ends the run with status 128 +
// the signal's number, the status a shell shows for a death by that
// signal. signal_gate.cpp says which of them get no handler. Outside
// process 1 this does nothing.
void end_by_signals_as_process_one();

} // namespace tarnwick
