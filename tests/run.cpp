#include "run.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

[[noreturn]] void fail_system(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// In the child: only async-signal-safe calls, then exec.
[[noreturn]] void exec_tarnwick(const std::filesystem::path& run, const std::filesystem::path& root,
                                const Launch& launch, char* const* argv, char* const* envp)
{
    const int in = open("/dev/null", O_RDONLY);
    const int out = launch.standard_output >= 0
                        ? launch.standard_output
                        : open((root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(run.c_str()) != 0)
        _exit(127);
    umask(launch.umask);
    static_cast<void>(signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL));
    if (launch.file_size_limit >= 0) {
        static_cast<void>(signal(SIGXFSZ, SIG_IGN));
        const rlimit limit{static_cast<rlim_t>(launch.file_size_limit),
                           static_cast<rlim_t>(launch.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv, envp);
    _exit(127);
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

} // namespace

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Workdir::Workdir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail_system("mkdtemp");
    root_ = pattern;
    run_ = root_ / "run";
    std::filesystem::create_directory(run_);
}

Workdir::~Workdir()
{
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
    return read_file(path(name));
}

bool Workdir::exists(const std::string& name) const
{
    return std::filesystem::exists(std::filesystem::symlink_status(path(name)));
}

pid_t Workdir::start(const Launch& launch) const
{
    std::vector<std::string> command = launch.wrapper;
    command.emplace_back(TARNWICK_EXECUTABLE);
    command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environment = launch.environment;
    const std::vector<char*> argv = pointers(command);
    const std::vector<char*> envp = pointers(environment);
    const pid_t pid = fork();
    if (pid < 0)
        fail_system("fork");
    if (pid == 0)
        exec_tarnwick(run_, root_, launch, argv.data(), envp.data());
    return pid;
}

Outcome Workdir::wait(pid_t pid, std::chrono::seconds limit) const
{
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::runtime_error("tarnwick did not finish in time");
    }
    Outcome outcome;
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.out = read_file(root_ / "stdout");
    outcome.err = read_file(root_ / "stderr");
    return outcome;
}

} // namespace tarnwick::testing
