#include "signal_gate.hpp"

#include <initializer_list>

#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// The highest signal, and the kernel's first real-time signal, which is
// below the C library's SIGRTMIN (see change_mask()).
constexpr int last_signal = 64;
constexpr int first_real_time_signal = 32;

constexpr SignalMask mask_of(int signal)
{
    return SignalMask{1} << static_cast<unsigned>(signal - 1);
}

// The signals to block: those whose default action ends the process, less
// three kinds: SIGKILL (it cannot be blocked), the signals of the program's
// own faults, and SIGXFSZ (it is ignored). A signal that was blocked when the
// run started is left out, so that it stays blocked.
SignalMask signals_to_block()
{
    SignalMask set = 0;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT, SIGPIPE})
        set |= mask_of(signal);
    for (int signal = first_real_time_signal; signal <= last_signal; ++signal)
        set |= mask_of(signal);
    return set & ~change_mask(SIG_BLOCK, nullptr);
}

// Async-signal-safe: it only exits. It runs only where the signal is not
// blocked, so it never cuts a line that goes into a regular file.
[[noreturn]] void end_run(int signal)
{
    _exit(128 + signal);
}

} // namespace

SignalGate signal_gate;

SignalMask change_mask(int how, const SignalMask* signals)
{
    SignalMask old = 0;
    syscall(SYS_rt_sigprocmask, how, signals, &old, sizeof old);
    return old;
}

void SignalGate::enable()
{
    signals_ = signals_to_block();
}

// A signal that was ignored at the start keeps its action, and so stays
// ignored. The C library refuses an action for 32 and 33, so those two do
// nothing to process 1.
void end_by_signals_as_process_one()
{
    if (getpid() != 1)
        return;
    const SignalMask gated = signals_to_block();
    for (int signal = 1; signal <= last_signal; ++signal) {
        struct sigaction action {};
        if ((gated & mask_of(signal)) == 0 || sigaction(signal, nullptr, &action) != 0 ||
            action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = end_run;
        sigaction(signal, &action, nullptr);
    }
}

} // namespace tarnwick
