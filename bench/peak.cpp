// Runs PROGRAM and writes its peak resident set size in KiB to REPORT.
//
// Usage: peak REPORT PROGRAM [ARGUMENT...]
//
// A child's peak also counts the memory it had before its exec, as a copy
// of the process it was forked from. So the program is forked from this
// small process, not from the large benchmark, and the peak measured is the
// program's own.

#include "launch.hpp"

#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    namespace support = tarnwick::support;
    if (argc < 3)
        return 2;
    try {
        support::Launch launch;
        launch.program = argv[2];
        launch.arguments.assign(argv + 3, argv + argc);
        launch.standard = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
        const support::Ending ending = support::wait(support::start(launch));
        std::ofstream report(argv[1]);
        report << ending.usage.ru_maxrss << '\n';
        if (!report.flush())
            return 2;
        return ending.signal == 0 ? ending.status : 128 + ending.signal;
    } catch (const std::exception&) {
        return 2;
    }
}
