#include "launch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::support {
namespace {

[[noreturn]] void fail_system(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Everything the child needs, made before the fork.
struct Child {
    std::vector<std::string> words;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::array<int, 3> standard{};
    std::uint64_t ignored = 0;
    std::uint64_t blocked = 0;
};

constexpr int last_signal = 64;

// A signal's action as the kernel's rt_sigaction takes it on the machines
// that the tests are built for (x86_64, i686, s390x and armhf): the
// handler, the flags, the restorer, and the signals blocked while it runs.
// Each field is a machine word, except the set, which takes 8 bytes. Some
// other machines, such as riscv64, have no restorer field.
struct KernelAction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    std::uint64_t mask = 0;
};

void set_limit(int resource, std::optional<rlim_t> most)
{
    if (!most)
        return;
    const rlimit limit{*most, *most};
    if (setrlimit(resource, &limit) != 0)
        _exit(127);
}

// Runs in the child, which may not allocate after the fork, so it makes
// only system calls.
[[noreturn]] void become(const Launch& launch, const Child& child)
{
    // A process group of its own lets a hung child be killed together with
    // what it started.
    if (setpgid(0, 0) != 0)
        _exit(127);
    // First each given descriptor is copied to a number of 3 or more, so
    // that no dup2 below overwrites a descriptor still to be handed over.
    std::array<int, 3> moved{};
    for (std::size_t i = 0; i < moved.size(); ++i)
        moved[i] = child.standard[i] < 0 ? -1 : fcntl(child.standard[i], F_DUPFD_CLOEXEC, 3);
    for (int fd = 0; fd < 3; ++fd) {
        const int from = moved[static_cast<std::size_t>(fd)];
        if (from < 0 ? close(fd) != 0 && errno != EBADF : dup2(from, fd) < 0)
            _exit(127);
    }
    if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0)
        _exit(127);
    if (launch.umask)
        umask(*launch.umask);
    // A parent such as make may leave signals ignored, and an exec keeps
    // them ignored. So every action is set here. The kernel's own call is
    // used, because it sets 32 and 33 too. SIGKILL and SIGSTOP cannot be
    // set, and their calls fail.
    for (int signal = 1; signal <= last_signal; ++signal) {
        KernelAction action{};
        if ((child.ignored >> static_cast<unsigned>(signal - 1) & 1U) != 0)
            action.handler = SIG_IGN;
        syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
    }
    const std::uint64_t& blocked = child.blocked;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &blocked, nullptr, sizeof blocked) != 0)
        _exit(127);
    set_limit(RLIMIT_FSIZE, launch.file_size_limit);
    set_limit(RLIMIT_DATA, launch.data_limit);
    set_limit(RLIMIT_AS, launch.address_space_limit);
    set_limit(RLIMIT_STACK, launch.stack_limit);
    set_limit(RLIMIT_NOFILE, launch.open_files_limit);
    if (launch.user &&
        (setgroups(0, nullptr) != 0 || setgid(*launch.user) != 0 || setuid(*launch.user) != 0))
        _exit(127);
    execve(child.argv[0], child.argv.data(), launch.environment ? child.envp.data() : environ);
    _exit(127);
}

} // namespace

std::uint64_t kernel_signal_set(const std::vector<int>& signals)
{
    std::uint64_t set = 0;
    for (const int signal : signals)
        set |= std::uint64_t{1} << static_cast<unsigned>(signal - 1);
    return set;
}

pid_t start(const Launch& launch)
{
    Child child;
    child.words = launch.wrapper;
    child.words.push_back(launch.program);
    child.words.insert(child.words.end(), launch.arguments.begin(), launch.arguments.end());
    child.variables = launch.environment.value_or(std::vector<std::string>());
    child.argv = pointers(child.words);
    child.envp = pointers(child.variables);
    for (std::size_t i = 0; i < child.standard.size(); ++i)
        child.standard[i] = launch.standard[i].value_or(static_cast<int>(i));
    child.ignored = kernel_signal_set(launch.ignored_signals);
    child.blocked = kernel_signal_set(launch.blocked_signals);
    const pid_t pid = fork();
    if (pid < 0)
        fail_system("fork");
    if (pid == 0)
        become(launch, child);
    return pid;
}

Ending wait(pid_t pid, std::optional<std::chrono::milliseconds> limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(1));
    int status = 0;
    Ending ending;
    for (;;) {
        const pid_t ended = wait4(pid, &status, limit ? WNOHANG : 0, &ending.usage);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR)
            fail_system("wait4");
        if (limit && std::chrono::steady_clock::now() > deadline) {
            // The child leads a process group of its own, so this also ends
            // a program that a wrapper such as strace started.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, nullptr);
            throw TooLong("process " + std::to_string(pid) + " did not finish in time");
        }
        if (limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        ending.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ending.signal = WTERMSIG(status);
    return ending;
}

int open_file(const std::filesystem::path& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        fail_system("open " + path.string());
    return fd;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace tarnwick::support
