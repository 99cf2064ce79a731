// Times tarnwick against the one-write-per-line floor, the straightforward
// stream program and a buffered awk one-liner on generated inputs, checks
// that all four write the same bytes, and reports medians, peak resident
// memory and instructions per pair as a Markdown table and a plot.
//
// Usage: tarnwick_bench WORKDIR ROUNDS PAIRS...

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Program {
    std::string name;
    std::vector<std::string> argv;
    bool prints_solution = false; // its standard output is solution.txt
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

// splitmix64: the same inputs on every machine.
std::uint64_t next(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15U);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9U;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBU;
    return z ^ (z >> 31U);
}

// Mostly pole numbers below 100000, some anywhere in the int range, some
// small negative ones.
int pole(std::uint64_t& state)
{
    const std::uint64_t r = next(state);
    switch (r % 10) {
    case 0:
    case 1:
        return static_cast<int>(static_cast<std::uint32_t>(r >> 32U));
    case 2:
        return static_cast<int>((r >> 32U) % 2001) - 1000;
    default:
        return static_cast<int>((r >> 32U) % 100000);
    }
}

// Writes connected_poles.txt, one pair a line, and expected.txt, the pair
// lines formatted by the C library.
void generate(const fs::path& dir, long pairs)
{
    fs::create_directories(dir);
    std::ofstream input(dir / "connected_poles.txt", std::ios::binary);
    std::ofstream expected(dir / "expected.txt", std::ios::binary);
    std::uint64_t state = 20261220;
    std::array<char, 64> text{};
    for (long i = 0; i < pairs; ++i) {
        const int a = pole(state);
        const int b = pole(state);
        int n = std::snprintf(text.data(), text.size(), "%d %d\n", a, b);
        input.write(text.data(), n);
        n = std::snprintf(text.data(), text.size(), "{ %d , %d },  \n", a, b);
        expected.write(text.data(), n);
    }
    if (!input.flush() || !expected.flush())
        throw std::runtime_error("cannot write the inputs in " + dir.string());
}

// Runs argv in `dir`, its standard error to `err`, and waits for it; throws
// unless it exits with status 0.
void run_command(const fs::path& dir, const std::vector<std::string>& argv, bool prints_solution,
                 const fs::path& err)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        const int out = prints_solution ? open("solution.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666)
                                        : open("/dev/null", O_WRONLY);
        const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || error < 0 || dup2(out, 1) < 0 || dup2(error, 2) < 0)
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed in " + dir.string());
}

// The wall time of one run, in seconds.
double time_run(const fs::path& dir, const Program& program)
{
    fs::remove(dir / "solution.txt");
    const auto start = std::chrono::steady_clock::now();
    run_command(dir, program.argv, program.prints_solution, dir / "stderr.txt");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The peak resident set of one run, in KiB, measured by the peak program.
long peak_kib(const fs::path& dir, const Program& program)
{
    std::vector<std::string> argv = {PEAK_EXECUTABLE, (dir / "peak.txt").string()};
    argv.insert(argv.end(), program.argv.begin(), program.argv.end());
    fs::remove(dir / "solution.txt");
    run_command(dir, argv, program.prints_solution, dir / "stderr.txt");
    return std::stol(read_file(dir / "peak.txt"));
}

// The user-space instructions of one run, counted by callgrind.
std::optional<double> count_instructions(const fs::path& dir, const Program& program,
                                         const std::optional<std::string>& valgrind)
{
    if (!valgrind)
        return std::nullopt;
    std::vector<std::string> argv = {*valgrind, "--tool=callgrind",
                                     "--callgrind-out-file=" + (dir / "callgrind.out").string()};
    argv.insert(argv.end(), program.argv.begin(), program.argv.end());
    const fs::path log = dir / "callgrind.txt";
    run_command(dir, argv, program.prints_solution, log);
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("Collected : ");
        if (at != std::string::npos)
            return std::stod(line.substr(at + 12));
    }
    throw std::runtime_error("no instruction count from callgrind for " + program.name);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string machine()
{
    std::string cpu = "unknown processor";
    std::istringstream info(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname host{};
    uname(&host);
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
           host.release;
}

struct Row {
    long pairs = 0;
    std::vector<double> medians; // seconds, a program each
    double tarnwick_per_floor = 0;
    double peer_per_tarnwick = 0;
    long tarnwick_peak_kib = 0;
    std::optional<double> tarnwick_instructions;
    std::optional<double> peer_instructions;
};

std::string fixed(double value, int digits)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

std::string per_pair(const std::optional<double>& count, long pairs)
{
    return count ? fixed(*count / static_cast<double>(pairs), 0) : "n/a";
}

void plot(const fs::path& work, const std::string& shown, const std::vector<Program>& programs,
          const std::vector<Row>& rows)
{
    const auto gnuplot = find_on_path("gnuplot");
    if (!gnuplot) {
        std::cout << "\n(no gnuplot: plot skipped)\n";
        return;
    }
    std::ofstream data(work / "times.dat");
    for (const Row& row : rows) {
        data << row.pairs;
        for (const double m : row.medians)
            data << ' ' << m;
        data << '\n';
    }
    data.close();
    std::ofstream script(work / "plot.gp");
    script << "set terminal pngcairo size 800,560\n"
           << "set output '" << (work / "plot.png").string() << "'\n"
           << "set logscale xy\nset grid\nset key top left\n"
           << "set xlabel 'pole pairs'\nset ylabel 'median wall time (s)'\n"
           << "set title 'tarnwick against the one-write-per-line floor'\nplot ";
    for (std::size_t i = 0; i < programs.size(); ++i)
        script << (i > 0 ? ", " : "") << "'" << (work / "times.dat").string()
               << "' using 1:" << i + 2 << " with linespoints title '" << programs[i].name << "'";
    script << '\n';
    script.close();
    run_command(work, {*gnuplot, (work / "plot.gp").string()}, false, work / "gnuplot.txt");
    std::cout << "\nplot: " << (fs::path(shown) / "plot.png").string() << '\n';
}

// `shown` is the work directory as given, for the report.
int run(const fs::path& work, const std::string& shown, int rounds, const std::vector<long>& sizes)
{
    const auto awk = find_on_path("awk");
    if (!awk)
        throw std::runtime_error("no awk on the PATH");
    const auto valgrind = find_on_path("valgrind");
    const std::vector<Program> programs = {
        {"tarnwick", {TARNWICK_EXECUTABLE}},
        {"floor", {FLOOR_EXECUTABLE, "expected.txt"}},
        {"peer", {PEER_EXECUTABLE}},
        {"awk", {*awk, R"({ print "{ " $1 " , " $2 " },  " })", "connected_poles.txt"}, true},
    };

    std::vector<Row> rows;
    for (const long pairs : sizes) {
        const fs::path dir = work / std::to_string(pairs);
        generate(dir, pairs);
        const std::string expected = read_file(dir / "expected.txt");
        std::vector<std::vector<double>> times(programs.size());
        std::vector<double> tarnwick_per_floor;
        std::vector<double> peer_per_tarnwick;
        Row row;
        row.pairs = pairs;
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> took(programs.size());
            for (std::size_t turn = 0; turn < programs.size(); ++turn) {
                const std::size_t i = (turn + static_cast<std::size_t>(round)) % programs.size();
                const double seconds = time_run(dir, programs[i]);
                if (read_file(dir / "solution.txt") != expected)
                    throw std::runtime_error(programs[i].name + " wrote other bytes at " +
                                             std::to_string(pairs) + " pairs");
                took[i] = seconds;
                times[i].push_back(seconds);
            }
            tarnwick_per_floor.push_back(took[0] / took[1]);
            peer_per_tarnwick.push_back(took[2] / took[0]);
        }
        for (const auto& t : times)
            row.medians.push_back(median(t));
        row.tarnwick_per_floor = median(tarnwick_per_floor);
        row.peer_per_tarnwick = median(peer_per_tarnwick);
        row.tarnwick_peak_kib = peak_kib(dir, programs[0]);
        if (read_file(dir / "solution.txt") != expected)
            throw std::runtime_error("tarnwick wrote other bytes when its memory was measured");
        row.tarnwick_instructions = count_instructions(dir, programs[0], valgrind);
        row.peer_instructions = count_instructions(dir, programs[2], valgrind);
        rows.push_back(row);
        std::cerr << pairs << " pairs done\n";
    }

    std::ostringstream table;
    table << "Machine: " << machine() << "; " << rounds << " rounds; work files in " << shown
          << ".\n\n"
          << "| pairs | tarnwick ms | floor ms | peer ms | awk ms | tarnwick/floor | peer/tarnwick "
             "| tarnwick peak RSS KiB | tarnwick instr/pair | peer instr/pair |\n"
          << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row& row : rows) {
        table << "| " << row.pairs;
        for (const double m : row.medians)
            table << " | " << fixed(m * 1000, 1);
        table << " | " << fixed(row.tarnwick_per_floor, 3) << " | "
              << fixed(row.peer_per_tarnwick, 2) << " | " << row.tarnwick_peak_kib << " | "
              << per_pair(row.tarnwick_instructions, row.pairs) << " | "
              << per_pair(row.peer_instructions, row.pairs) << " |\n";
    }
    if (!valgrind)
        table << "\n(no valgrind: instructions not counted)\n";
    std::cout << table.str();
    std::ofstream(work / "results.md") << table.str();
    plot(work, shown, programs, rows);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: tarnwick_bench WORKDIR ROUNDS PAIRS...\n";
        return 2;
    }
    try {
        std::vector<long> sizes;
        for (int i = 3; i < argc; ++i)
            sizes.push_back(std::stol(argv[i]));
        return run(fs::absolute(argv[1]), argv[1], std::stoi(argv[2]), sizes);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick_bench: " << e.what() << '\n';
        return 1;
    }
}
