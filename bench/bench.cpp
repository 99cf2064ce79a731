// Times tarnwick on generated inputs, in alternating rounds, against three
// programs: the one-write-per-line floor, the straightforward stream program
// and a buffered awk one-liner. Checks that all four write the same bytes,
// and that tarnwick and the stream program print the same banner. Reports
// the medians of the times, of the round-by-round ratios and of tarnwick's
// peak resident memory, and callgrind's instructions per pair.
// Writes results.md and, for the plot, per_pair.dat to WORKDIR.
//
// Usage: tarnwick_bench WORKDIR ROUNDS AWK VALGRIND PAIRS...
// where VALGRIND is "-" when instructions are not to be counted.

#include "launch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarnwick::support::read_file;

struct Program {
    std::string name;
    std::vector<std::string> argv;
    bool prints_solution = false; // its standard output is solution.txt
};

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

// Where a program's standard output goes: solution.txt for the one that
// prints it, a file of its own for the others, so that their banners can be
// compared.
fs::path standard_output(const fs::path& dir, const Program& program)
{
    return program.prints_solution ? dir / "solution.txt" : dir / (program.name + "_stdout.txt");
}

// Runs argv in `dir`, its standard output to `out` and its standard error
// to `err`, and waits for it; throws unless it exits with status 0.
void run_command(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& out,
                 const fs::path& err)
{
    namespace support = tarnwick::support;
    support::Launch launch;
    launch.program = argv.front();
    launch.arguments.assign(argv.begin() + 1, argv.end());
    launch.directory = dir;
    const int in = support::open_file("/dev/null", O_RDONLY);
    const int output = support::open_file(out, O_WRONLY | O_CREAT | O_TRUNC);
    const int error = support::open_file(err, O_WRONLY | O_CREAT | O_TRUNC);
    launch.standard = {in, output, error};
    const pid_t pid = support::start(launch);
    close(in);
    close(output);
    close(error);
    if (support::wait(pid).status != 0)
        throw std::runtime_error(argv[0] + " failed in " + dir.string());
}

// The wall time of one run, in seconds.
double time_run(const fs::path& dir, const Program& program)
{
    fs::remove(dir / "solution.txt");
    const auto start = std::chrono::steady_clock::now();
    run_command(dir, program.argv, standard_output(dir, program), dir / "stderr.txt");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The peak resident set of one run, in KiB, measured by the peak program.
double peak_kib(const fs::path& dir, const Program& program)
{
    std::vector<std::string> argv = {PEAK_EXECUTABLE, (dir / "peak.txt").string()};
    argv.insert(argv.end(), program.argv.begin(), program.argv.end());
    fs::remove(dir / "solution.txt");
    run_command(dir, argv, standard_output(dir, program), dir / "stderr.txt");
    return std::stod(read_file(dir / "peak.txt"));
}

// The user-space instructions of one run, counted by callgrind.
double count_instructions(const fs::path& dir, const Program& program, const std::string& valgrind)
{
    std::vector<std::string> argv = {valgrind, "--tool=callgrind",
                                     "--callgrind-out-file=" + (dir / "callgrind.out").string()};
    argv.insert(argv.end(), program.argv.begin(), program.argv.end());
    const fs::path log = dir / "callgrind.txt";
    run_command(dir, argv, standard_output(dir, program), log);
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("Collected : ");
        if (at != std::string::npos)
            return std::stod(line.substr(at + 12));
    }
    throw std::runtime_error("no instruction count from callgrind for " + program.name);
}

// Text in double quotes, its line feeds as \n.
std::string quoted(const std::string& text)
{
    std::string shown = "\"";
    for (const char c : text)
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown + '"';
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int digits)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

struct Row {
    long pairs = 0;
    std::vector<double> medians; // seconds, a program each
    double tarnwick_per_floor = 0;
    double peer_per_tarnwick = 0;
    double tarnwick_peak_kib = 0;
    std::optional<double> tarnwick_instructions;
    std::optional<double> peer_instructions;
};

// The four programs in turn, each round starting with the next, so that
// drift in the machine's speed falls on all of them alike.
Row measure(const fs::path& dir, long pairs, int rounds, const std::vector<Program>& programs,
            const std::string& valgrind)
{
    generate(dir, pairs);
    const std::string expected = read_file(dir / "expected.txt");
    std::vector<std::vector<double>> times(programs.size());
    std::vector<double> tarnwick_per_floor;
    std::vector<double> peer_per_tarnwick;
    std::vector<double> peaks;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> took(programs.size());
        for (std::size_t turn = 0; turn < programs.size(); ++turn) {
            const std::size_t i = (turn + static_cast<std::size_t>(round)) % programs.size();
            took[i] = time_run(dir, programs[i]);
            times[i].push_back(took[i]);
            if (read_file(dir / "solution.txt") != expected)
                throw std::runtime_error(programs[i].name + " wrote other bytes at " +
                                         std::to_string(pairs) + " pairs");
        }
        const std::string banner = read_file(standard_output(dir, programs[0]));
        const std::string peer_banner = read_file(standard_output(dir, programs[2]));
        if (peer_banner != banner)
            throw std::runtime_error("peer printed " + quoted(peer_banner) + ", tarnwick " +
                                     quoted(banner));
        tarnwick_per_floor.push_back(took[0] / took[1]);
        peer_per_tarnwick.push_back(took[2] / took[0]);
        peaks.push_back(peak_kib(dir, programs[0]));
        if (read_file(dir / "solution.txt") != expected)
            throw std::runtime_error("tarnwick wrote other bytes when its memory was measured");
    }
    Row row;
    row.pairs = pairs;
    for (const auto& t : times)
        row.medians.push_back(median(t));
    row.tarnwick_per_floor = median(tarnwick_per_floor);
    row.peer_per_tarnwick = median(peer_per_tarnwick);
    row.tarnwick_peak_kib = median(peaks);
    if (valgrind != "-") {
        row.tarnwick_instructions = count_instructions(dir, programs[0], valgrind);
        row.peer_instructions = count_instructions(dir, programs[2], valgrind);
    }
    return row;
}

std::string per_pair(const std::optional<double>& count, long pairs)
{
    return count ? fixed(*count / static_cast<double>(pairs), 0) : "n/a";
}

double microseconds_per_pair(double seconds, long pairs)
{
    return seconds * 1e6 / static_cast<double>(pairs);
}

void report(const fs::path& work, int rounds, const std::vector<Row>& rows)
{
    std::ostringstream table;
    table << rounds
          << " rounds. Times are medians; awk buffers its output and so gives up the "
             "one-write-per-line rule.\n\n"
          << "| pairs | tarnwick ms | floor ms | peer ms | awk (buffered) ms "
             "| tarnwick µs/pair | floor µs/pair | tarnwick/floor | peer/tarnwick "
             "| tarnwick peak RSS KiB | tarnwick instr/pair | peer instr/pair |\n"
          << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::ofstream data(work / "per_pair.dat");
    data << "# pairs, then µs per pair: tarnwick floor peer awk\n";
    for (const Row& row : rows) {
        table << "| " << row.pairs;
        data << row.pairs;
        for (const double m : row.medians) {
            table << " | " << fixed(m * 1000, 1);
            data << ' ' << microseconds_per_pair(m, row.pairs);
        }
        data << '\n';
        table << " | " << fixed(microseconds_per_pair(row.medians[0], row.pairs), 2) << " | "
              << fixed(microseconds_per_pair(row.medians[1], row.pairs), 2) << " | "
              << fixed(row.tarnwick_per_floor, 3) << " | " << fixed(row.peer_per_tarnwick, 2)
              << " | " << fixed(row.tarnwick_peak_kib, 0) << " | "
              << per_pair(row.tarnwick_instructions, row.pairs) << " | "
              << per_pair(row.peer_instructions, row.pairs) << " |\n";
    }
    std::cout << table.str();
    std::ofstream(work / "results.md") << table.str();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::cerr << "usage: tarnwick_bench WORKDIR ROUNDS AWK VALGRIND PAIRS...\n";
        return 2;
    }
    try {
        const fs::path work = fs::absolute(argv[1]);
        const int rounds = std::stoi(argv[2]);
        const std::string awk = argv[3];
        const std::string valgrind = argv[4];
        const std::vector<Program> programs = {
            {"tarnwick", {TARNWICK_EXECUTABLE}},
            {"floor", {FLOOR_EXECUTABLE, "expected.txt"}},
            {"peer", {PEER_EXECUTABLE}},
            {"awk", {awk, R"({ print "{ " $1 " , " $2 " },  " })", "connected_poles.txt"}, true},
        };
        std::vector<Row> rows;
        for (int i = 5; i < argc; ++i) {
            const long pairs = std::stol(argv[i]);
            rows.push_back(
                measure(work / std::to_string(pairs), pairs, rounds, programs, valgrind));
            std::cerr << pairs << " pairs done\n";
        }
        report(work, rounds, rows);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tarnwick_bench: " << e.what() << '\n';
        return 1;
    }
}
