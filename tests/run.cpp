#include "run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {

namespace {

// A coverage build's program writes its counts at exit into the build
// tree. A run as another user cannot write there, and a run under a limit
// would leave a count file cut short, which spoils every later run's
// counts. Such runs write their counts into the work directory instead,
// through GCOV_PREFIX. Those of another user are kept for the report;
// those under a limit are removed with the directory.

// The program's build tree, which the counts' paths start with.
std::filesystem::path build_tree()
{
    return std::filesystem::path(TARNWICK_EXECUTABLE).parent_path();
}

bool has_limit(const Launch& launch)
{
    return launch.file_size_limit || launch.data_limit || launch.address_space_limit ||
           launch.stack_limit || launch.open_files_limit;
}

// Makes the run write its counts under `directory`, laid out as in the
// build tree.
void keep_counts_in(Launch& launch, const std::filesystem::path& directory)
{
    const std::filesystem::path tree = build_tree().relative_path();
    const auto depth = std::distance(tree.begin(), tree.end());
    launch.environment->push_back("GCOV_PREFIX=" + directory.string());
    launch.environment->push_back("GCOV_PREFIX_STRIP=" + std::to_string(depth));
}

// Copies the counts of the runs as another user into a directory of their
// own in the build tree, where the report merges them.
void keep_for_report(const std::filesystem::path& counts)
{
    std::error_code error;
    if (std::filesystem::is_empty(counts, error) || error)
        return;
    const std::filesystem::path kept = build_tree() / "coverage-of-other-users";
    std::filesystem::create_directories(kept, error);
    std::string run = kept / "run-XXXXXX";
    if (error || mkdtemp(run.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a directory in " << kept << " for the counts";
        return;
    }
    std::filesystem::copy(counts, run, std::filesystem::copy_options::recursive, error);
    if (error)
        ADD_FAILURE() << "cannot copy the counts into " << run << ": " << error.message();
}

} // namespace

Workdir::Workdir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    run_ = root_ / "run";
    std::filesystem::create_directory(run_);
}

Workdir::~Workdir()
{
    // Each run leads a process group of its own, which holds what it started,
    // such as the program under strace.
    for (const pid_t pid : running_) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (coverage_build)
        keep_for_report(root_ / "coverage");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void Workdir::write(const std::string& name, std::string_view content) const
{
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path(name).string());
}

std::string Workdir::read(const std::string& name) const
{
    return support::read_file(path(name));
}

bool Workdir::exists(const std::string& name) const
{
    return std::filesystem::exists(std::filesystem::symlink_status(path(name)));
}

void Workdir::make_usable_by(uid_t user)
{
    executable_ = root_ / "tarnwick";
    std::filesystem::copy_file(TARNWICK_EXECUTABLE, executable_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_))
        if (lchown(entry.path().c_str(), user, user) != 0)
            throw std::system_error(errno, std::generic_category(), "lchown");
    if (lchown(run_.c_str(), user, user) != 0 || chmod(root_.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "hand run/ over");
    if (coverage_build && (!std::filesystem::create_directory(root_ / "coverage") ||
                           lchown((root_ / "coverage").c_str(), user, user) != 0))
        throw std::system_error(errno, std::generic_category(), "hand coverage/ over");
}

pid_t Workdir::start(Launch launch) const
{
    std::istringstream emulator(TARNWICK_EMULATOR);
    for (std::string word; emulator >> word;)
        launch.wrapper.push_back(word);
    launch.program = executable_.string();
    launch.directory = run_;
    if (!launch.environment)
        launch.environment = {"PATH=/usr/bin:/bin"};
    if (!launch.umask)
        launch.umask = 022;
    if (coverage_build && has_limit(launch))
        keep_counts_in(launch, root_ / "coverage-under-a-limit");
    else if (coverage_build && launch.user)
        keep_counts_in(launch, root_ / "coverage");
    const std::string log = root_ / std::to_string(logs_.size() + 1);
    const int in = support::open_file("/dev/null", O_RDONLY);
    const int out = support::open_file(log + ".stdout", O_WRONLY | O_CREAT | O_TRUNC);
    const int err = support::open_file(log + ".stderr", O_WRONLY | O_CREAT | O_TRUNC);
    const std::array<int, 3> logs = {in, out, err};
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (!launch.standard.at(i))
            launch.standard.at(i) = logs.at(i);
    }
    const pid_t pid = support::start(launch);
    close(in);
    close(out);
    close(err);
    logs_[pid] = log;
    running_.insert(pid);
    return pid;
}

Outcome Workdir::wait(pid_t pid, std::chrono::milliseconds limit) const
{
    const std::string& log = logs_.at(pid);
    Outcome outcome{-1, 0, "", ""};
    // A log that has grown past what any run writes can no longer become
    // what the test expects, so the run is killed at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string grown;
    eventually(
        pid, [&] { return !(grown = overgrown(pid)).empty(); }, limit);
    if (!grown.empty() && !has_ended(pid)) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the run wrote more than " << max_log << " bytes on standard " << grown
                      << ", and was killed";
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    try {
        const support::Ending ending = support::wait(pid, std::max(left, {}));
        outcome.status = ending.status;
        outcome.signal = ending.signal;
    } catch (const support::TooLong&) {
        ADD_FAILURE() << "the run did not end within " << limit.count() << " ms, and was killed";
        outcome.signal = SIGKILL;
    }
    running_.erase(pid);
    outcome.out = support::read_file(log + ".stdout");
    outcome.err = support::read_file(log + ".stderr");
    return outcome;
}

std::string Workdir::overgrown(pid_t pid) const
{
    const std::string& log = logs_.at(pid);
    std::error_code error;
    if (std::filesystem::file_size(log + ".stdout", error) > max_log && !error)
        return "output";
    if (std::filesystem::file_size(log + ".stderr", error) > max_log && !error)
        return "error";
    return "";
}

std::string Workdir::hopeless() const
{
    bool all_ended = true;
    for (const pid_t pid : running_) {
        if (const std::string grown = overgrown(pid); !grown.empty())
            return "process " + std::to_string(pid) + " wrote more than " +
                   std::to_string(max_log) + " bytes on standard " + grown;
        all_ended = all_ended && has_ended(pid);
    }
    return all_ended ? "every run has ended" : "";
}

::testing::AssertionResult Workdir::soon_holds(pid_t pid, const std::string& name,
                                               std::string_view expected) const
{
    const std::string before = read(name);
    std::string held = before;
    eventually(pid, [&] {
        held = read(name);
        // A file that holds `expected` and part of a line more may still be
        // cut back to it, as a partial line is. A whole line more cannot be.
        const bool mendable =
            held.starts_with(expected) && held.find('\n', expected.size()) == std::string::npos;
        return held == expected || (held != before && !expected.starts_with(held) && !mendable);
    });
    if (held == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << name << " holds " << ::testing::PrintToString(held) << ", not "
           << ::testing::PrintToString(std::string(expected))
           << (has_ended(pid) ? ", and the run has ended" : "");
}

Launch as_unprivileged_user(Workdir& dir)
{
    Launch launch;
    if (geteuid() == 0) {
        launch.user = 65534;
        dir.make_usable_by(*launch.user);
    }
    return launch;
}

std::optional<pid_t> child_of(pid_t pid)
{
    const std::string task = std::to_string(pid);
    std::istringstream children(
        support::read_file("/proc/" + task + "/task/" + task + "/children"));
    pid_t child = 0;
    if (children >> child)
        return child;
    return std::nullopt;
}

bool has_open(pid_t pid, const std::filesystem::path& path, int mode)
{
    namespace fs = std::filesystem;
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator(process / "fd", ignored)) {
        if (fs::read_symlink(fd.path(), ignored) != path)
            continue;
        std::string info;
        try {
            info = support::read_file(process / "fdinfo" / fd.path().filename());
        } catch (const std::ios_base::failure&) {
            continue; // the run closed the descriptor after it was listed
        }
        const auto flags = info.find("flags:");
        if (flags != std::string::npos &&
            (std::stoi(info.substr(flags + 6), nullptr, 8) & O_ACCMODE) == mode)
            return true;
    }
    return false;
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int pipe_without_reader()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    close(ends[0]);
    return ends[1];
}

namespace {

// The program file that /proc/PID/exe names, or "" where it names none.
std::string program_file_of(const std::string& pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", error).string();
}

// Whether the kernel runs an emulator in this process, such as qemu-user
// that binfmt_misc starts for another machine's programs. Inside an
// emulated process, /proc/self/exe names the emulated program. Only another
// process, reading /proc/PID/exe, sees the emulator. So a child reads this
// process's entry. Natively both name the same file.
bool runs_emulated()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const std::string parent = std::to_string(getpid());
    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        close(ends[0]);
        const std::string file = program_file_of(parent);
        const bool told =
            write(ends[1], file.data(), file.size()) == static_cast<ssize_t>(file.size());
        _exit(told ? 0 : 1);
    }
    close(ends[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the probe for an emulator did not report");
    return seen != program_file_of("self");
}

} // namespace

bool emulated_by_kernel()
{
    static const bool emulated = std::string(TARNWICK_EMULATOR).empty() && runs_emulated();
    return emulated;
}

bool under_build_emulator()
{
    return !std::string(TARNWICK_EMULATOR).empty();
}

namespace {

// What strace prints when it cannot trace a program here, or "" where it
// can.
// Under an emulator that the kernel starts, strace runs under it too, and
// qemu-user has no ptrace.
std::string why_strace_cannot_trace()
{
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("tarnwick-strace-" + std::to_string(getpid()));
    Launch probe;
    probe.wrapper = {TARNWICK_STRACE, "-o", "/dev/null"};
    probe.program = "/bin/true";
    const int null = support::open_file("/dev/null", O_RDWR);
    const int err = support::open_file(log, O_WRONLY | O_CREAT | O_TRUNC);
    probe.standard = {null, null, err};
    const pid_t pid = support::start(probe);
    close(null);
    close(err);
    const support::Ending ending = support::wait(pid, patience());
    std::string said = support::read_file(log);
    std::filesystem::remove(log);
    if (ending.status == 0)
        return "";
    said.resize(std::min(said.size(), said.find('\n')));
    return said.empty() ? "status " + std::to_string(ending.status) : said;
}

} // namespace

void skip_without_strace()
{
    if (std::string(TARNWICK_STRACE).empty())
        GTEST_SKIP() << "strace is not installed";
    if (!emulated_by_kernel())
        return;
    static const std::string why = why_strace_cannot_trace();
    if (!why.empty())
        GTEST_SKIP() << "strace runs under the emulator too, and cannot trace: " << why;
}

namespace {

// The call that failed in a probe's child, and its errno. `call` points to
// a string literal. The parent can read it because the forked child is a
// copy of the same program, with the literal at the same address.
struct FailedCall {
    const char* call = nullptr;
    int error = 0;
};

// Runs in a child of the test and tries what `need` asks for. Returns the
// first call that fails, or none. It makes only calls that are safe in a
// forked child.
FailedCall try_need(Need need, const char* mount_point)
{
    const auto failed = [](const char* call) { return FailedCall{call, errno}; };
    switch (need) {
    case Need::mode_bits: // as nobody, whom the tests run as
        if (setgroups(0, nullptr) != 0)
            return failed("setgroups");
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return failed("setuid");
        return {};
    case Need::mount:
        if (unshare(CLONE_NEWNS) != 0)
            return failed("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tarnwick-test", mount_point, "tmpfs", 0, nullptr) != 0)
            return failed("mount");
        return {};
    case Need::pid_namespace:
        if (unshare(CLONE_NEWPID) != 0)
            return failed("unshare");
        if (const pid_t first = fork(); first == 0)
            _exit(0);
        else if (first < 0 || waitpid(first, nullptr, 0) != first)
            return failed("fork");
        return {};
    }
    return {};
}

std::string what_is_lacking(Need need)
{
    switch (need) {
    case Need::mode_bits:
        return "the superuser, whom no mode bits bind, cannot run tarnwick as nobody here";
    case Need::mount:
        return "no tmpfs can be mounted in a mount namespace of the test's own";
    case Need::pid_namespace:
        return "no process can start in a PID namespace made without a user namespace";
    }
    return "";
}

} // namespace

std::string lacking(Need need)
{
    if (need == Need::mode_bits && geteuid() != 0)
        return "";
    std::string mount_point = std::filesystem::temp_directory_path() / "tarnwick-probe-XXXXXX";
    if (need == Need::mount && mkdtemp(mount_point.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const FailedCall failure = try_need(need, mount_point.c_str());
        const bool told = write(ends[1], &failure, sizeof failure) == sizeof failure;
        _exit(told ? 0 : 1);
    }
    close(ends[1]);
    FailedCall failure;
    const ssize_t got = read(ends[0], &failure, sizeof failure);
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (need == Need::mount)
        rmdir(mount_point.c_str());
    if (got != sizeof failure || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the probe's child did not report");
    if (failure.call == nullptr)
        return "";
    return what_is_lacking(need) + ": " + failure.call + ": " + std::strerror(failure.error);
}

namespace {

// A launch under strace, which writes its log into `log`. The leak checker
// of a sanitizer build cannot work under ptrace, so it is turned off.
Launch under_strace(const std::string& log)
{
    Launch launch;
    // AddressSanitizer would catch the signals of a fault that strace raises,
    // to report them, and the run would not end by them.
    launch.environment = {"PATH=/usr/bin:/bin",
                          "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:"
                          "handle_sigfpe=0:handle_sigill=0:handle_abort=0"};
    launch.wrapper = {TARNWICK_STRACE, "-o", log, "--quiet=all"};
    return launch;
}

} // namespace

Launch injecting(const std::vector<std::string>& paths, const std::vector<std::string>& injections)
{
    Launch launch = under_strace("/dev/null");
    for (const std::string& injection : injections)
        launch.wrapper.insert(launch.wrapper.end(), {"-e", "inject=" + injection});
    for (const std::string& path : paths)
        launch.wrapper.insert(launch.wrapper.end(), {"-P", path});
    return launch;
}

Launch injecting(const std::string& path, const std::string& injection)
{
    return injecting(path.empty() ? std::vector<std::string>() : std::vector<std::string>{path},
                     {injection});
}

Launch traced(const std::filesystem::path& log, const std::string& calls,
              const std::string& injection, const std::string& path)
{
    Launch launch = under_strace(log.string());
    launch.wrapper.insert(launch.wrapper.end(), {"-e", "trace=" + calls});
    if (!injection.empty())
        launch.wrapper.insert(launch.wrapper.end(), {"-e", "inject=" + injection});
    if (!path.empty())
        launch.wrapper.insert(launch.wrapper.end(), {"-P", path});
    return launch;
}

Producer::Producer(const Workdir& dir) : dir_(dir), fifo_(dir.path("connected_poles.txt"))
{
    if (mkfifo(fifo_.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo");
}

Producer::~Producer()
{
    close();
}

// The FIFO is opened without blocking, which fails while no run has it
// open for reading. So a run that never opens it fails the test instead of
// holding it up.
void Producer::open()
{
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while ((fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO)
            throw std::system_error(errno, std::generic_category(), "open the FIFO");
        if (const std::string why = dir_.hopeless(); !why.empty())
            throw std::runtime_error("no run opened the FIFO: " + why);
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no run opened the FIFO within " +
                                     std::to_string(patience().count()) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fcntl(fd_, F_SETFL, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "make the FIFO block");
}

void Producer::send(std::string_view text) const
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "write the FIFO");
        done += static_cast<std::size_t>(n);
    }
}

void Producer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void expect_copied_through_links(const Workdir& dir, const std::string& input,
                                 const std::string& output)
{
    namespace fs = std::filesystem;
    const std::string pairs = "1 2\n3 4\n";
    dir.write(input, pairs);
    dir.write(output, stale);
    fs::remove(dir.path("connected_poles.txt"));
    fs::remove(dir.path("solution.txt"));
    fs::create_symlink(input, dir.path("connected_poles.txt"));
    fs::create_symlink(output, dir.path("solution.txt"));
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read(output), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
    EXPECT_EQ(dir.read(input), pairs);
}

void close_and_expect_completion(const Workdir& dir, Producer& producer, pid_t pid,
                                 std::string_view solution)
{
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), solution);
}

HeldLock::HeldLock(const std::filesystem::path& path, int command, short type, off_t start,
                   off_t length)
    : fd_(::open(path.c_str(), (type == F_WRLCK ? O_WRONLY : O_RDONLY) | O_CREAT | O_CLOEXEC, 0644))
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fd_ < 0 || fcntl(fd_, command, &lock) != 0) {
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw std::system_error(error, std::generic_category(), "lock " + path.string());
    }
}

HeldLock::~HeldLock()
{
    ::close(fd_);
}

} // namespace tarnwick::testing
