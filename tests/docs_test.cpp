// README.md and the manual page against the built program. Their sessions
// are replayed. Their banner and version are the ones it prints. Their
// message lines are those its failures give, no more and no fewer, so a
// reworded message fails here first.

#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines lines_of(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string text_of(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + '\n';
    return text;
}

Lines source_file(const std::string& name)
{
    return lines_of(support::read_file(fs::path(TARNWICK_SOURCE_DIR) / name));
}

// The manual page as it is installed: its source with the version put in.
Lines manual_page()
{
    Lines lines = source_file("man/tarnwick.1.in");
    const std::string mark = "@PROJECT_VERSION@";
    for (std::string& line : lines) {
        for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark))
            line.replace(at, mark.size(), TARNWICK_VERSION);
    }
    return lines;
}

// The lines of the first ``` block of README.md after the line `after`, or
// of its first block when `after` is empty.
Lines readme_block(const std::string& after)
{
    const Lines readme = source_file("README.md");
    auto at = readme.begin();
    if (!after.empty())
        at = std::find(at, readme.end(), after);
    at = std::find(at, readme.end(), "```");
    if (at == readme.end())
        throw std::runtime_error("README.md has no ``` block after \"" + after + "\"");
    const auto end = std::find(at + 1, readme.end(), "```");
    return {at + 1, end};
}

// Text as the manual page's escapes show it, for the few it uses.
std::string unescape(std::string_view roff)
{
    static const std::vector<std::pair<std::string_view, std::string_view>> escapes = {
        {"\\-", "-"},   {"\\e", "\\"},   {"\\%", ""},     {"\\&", ""},
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(lq", "\""}, {"\\(rq", "\""},
    };
    std::string text;
    for (std::size_t i = 0; i < roff.size();) {
        if (roff[i] != '\\') {
            text += roff[i++];
            continue;
        }
        const auto known = std::find_if(escapes.begin(), escapes.end(), [&](const auto& e) {
            return roff.substr(i, e.first.size()) == e.first;
        });
        if (known == escapes.end())
            throw std::runtime_error("an escape this test does not know in: " + std::string(roff));
        text += known->second;
        i += known->first.size();
    }
    return text;
}

// The lines of the manual page's section `name`, up to the next.
Lines section(const Lines& page, const std::string& name)
{
    const auto start = std::find(page.begin(), page.end(), ".SH " + name);
    if (start == page.end())
        throw std::runtime_error("the manual page has no section " + name);
    const auto end = std::find_if(start + 1, page.end(),
                                  [](const std::string& line) { return line.starts_with(".SH "); });
    return {start + 1, end};
}

// The .EX blocks of a section, unescaped.
std::vector<Lines> examples(const Lines& lines)
{
    std::vector<Lines> blocks;
    std::optional<Lines> block;
    for (const std::string& line : lines) {
        if (line == ".EX") {
            block.emplace();
        } else if (line == ".EE" && block) {
            blocks.push_back(*block);
            block.reset();
        } else if (block) {
            if (line.starts_with("."))
                throw std::runtime_error("a request this test does not know in an example: " +
                                         line);
            block->push_back(unescape(line));
        }
    }
    return blocks;
}

// The text quoted by `.RB \(lq "..." \(rq` on the line after `before`.
std::string quoted_after(const Lines& lines, const std::string& before)
{
    const auto at = std::find(lines.begin(), lines.end(), before);
    const std::string_view open = ".RB \\(lq \"";
    const std::string_view close = "\" \\(rq";
    if (at == lines.end() || at + 1 == lines.end() || !(at + 1)->starts_with(open) ||
        !(at + 1)->ends_with(close))
        throw std::runtime_error("the manual page quotes nothing after \"" + before + "\"");
    const std::string& quote = *(at + 1);
    return unescape(
        std::string_view(quote).substr(open.size(), quote.size() - open.size() - close.size()));
}

// The bytes that printf(1) makes of its format, for the one escape that the
// examples use.
std::string printf_format(const std::string& format)
{
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "\\n") == 0) {
            text += '\n';
            ++i;
        } else if (format[i] == '\\' || format[i] == '%') {
            throw std::runtime_error("a printf format this test does not know: " + format);
        } else {
            text += format[i];
        }
    }
    return text;
}

// Text as `cat -e` shows it.
std::string cat_e(std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            shown += "M-";
            byte -= 0x80;
        }
        if (byte == '\n')
            shown += "$\n";
        else if (byte < 0x20 && byte != '\t')
            shown += std::string("^") + static_cast<char>(byte + 0x40);
        else if (byte == 0x7F)
            shown += "^?";
        else
            shown += static_cast<char>(byte);
    }
    return shown;
}

// Runs the commands of a session that a document shows, with the built
// tarnwick, in a directory of their own. Gives the session they make: the
// same commands, each with what it printed. A command that this test
// cannot run fails the test.
std::string replay(const Lines& shown)
{
    Workdir dir;
    std::string session;
    for (auto line = shown.begin(); line != shown.end();) {
        if (!line->starts_with("$ ")) {
            ADD_FAILURE() << "the session does not start with a command: " << *line;
            return session;
        }
        const std::string command = line->substr(2);
        session += *line + '\n';
        const auto next = std::find_if(line + 1, shown.end(),
                                       [](const std::string& l) { return l.starts_with("$ "); });
        const std::string printf_start = "printf '";
        const std::string printf_end = "' >connected_poles.txt";
        if (command == "cat connected_poles.txt") {
            const std::string input = text_of(Lines(line + 1, next));
            dir.write("connected_poles.txt", input);
            session += input;
        } else if (command.starts_with(printf_start) && command.ends_with(printf_end)) {
            dir.write("connected_poles.txt",
                      printf_format(command.substr(printf_start.size(), command.size() -
                                                                            printf_start.size() -
                                                                            printf_end.size())));
        } else if (command == "tarnwick" || command == "tarnwick; echo \"exit status $?\"") {
            const Outcome outcome = dir.run();
            session += outcome.out + outcome.err;
            if (command != "tarnwick")
                session += "exit status " + std::to_string(outcome.status) + '\n';
        } else if (command == "cat solution.txt") {
            session += dir.read("solution.txt");
        } else if (command == "cat -e solution.txt") {
            session += cat_e(dir.read("solution.txt"));
        } else {
            ADD_FAILURE() << "a command this test does not run: " << command;
            return session;
        }
        line = next;
    }
    return session;
}

TEST(Readme, ExampleSessionIsWhatTheProgramDoes)
{
    const Lines shown = readme_block("");
    const std::string as_shown = text_of(shown);
    const std::string as_run = replay(shown);
    EXPECT_EQ(as_shown, as_run);
}

Outcome asked_for_version()
{
    Workdir dir;
    Launch launch;
    launch.arguments = {"--version"};
    return dir.run(launch);
}

// README.md names the version in its opening lines, as `tarnwick X.Y.Z`.
TEST(Readme, VersionIsTheOneThatIsPrinted)
{
    std::string printed = asked_for_version().out;
    ASSERT_TRUE(printed.ends_with('\n')) << printed;
    printed.pop_back();
    const Lines readme = source_file("README.md");
    const std::string text =
        text_of(Lines(readme.begin(), std::find(readme.begin(), readme.end(), "## Try it")));
    const bool shown = text.find('`' + printed + '`') != std::string::npos;
    EXPECT_TRUE(shown) << "README.md does not show `" << printed << "` before \"## Try it\"";
}

TEST(ManualPage, ExamplesAreWhatTheProgramDoes)
{
    const std::vector<Lines> sessions = examples(section(manual_page(), "EXAMPLES"));
    ASSERT_EQ(sessions.size(), 2U);
    for (const Lines& shown : sessions) {
        SCOPED_TRACE(shown.front());
        const std::string as_shown = text_of(shown);
        const std::string as_run = replay(shown);
        ASSERT_EQ(as_shown, as_run);
    }
}

TEST(ManualPage, BannerIsTheOneThatIsPrinted)
{
    Workdir dir;
    dir.write("connected_poles.txt", "");
    const std::string shown =
        quoted_after(section(manual_page(), "DESCRIPTION"), "prints the banner") + '\n';
    const std::string printed = dir.run().out;
    EXPECT_EQ(shown, printed);
}

TEST(ManualPage, VersionIsTheOneThatIsPrinted)
{
    const std::string shown = quoted_after(section(manual_page(), "DESCRIPTION"), "Print") + '\n';
    const std::string printed = asked_for_version().out;
    EXPECT_EQ(shown, printed);
}

// Who holds a write lock on the whole of solution.txt during the run. To
// stand in for another run, this process takes the kind of lock a run takes.
// To hold the lock as itself, it takes a process-associated lock, and the
// message then names this process.
enum class Holder : std::uint8_t { none, another_run, this_process };

// A failure whose message the documents show, set up the way a user would
// meet it.
struct FailingRun {
    std::string name;
    std::optional<std::string> input; // connected_poles.txt, missing if none
    std::function<void(const Workdir&, Launch&)> prepare;
    Holder holder = Holder::none; // of a lock on solution.txt
};

void as_is(const Workdir& /*dir*/, Launch& /*launch*/) {}

void full_device(const Workdir& dir, Launch& /*launch*/)
{
    fs::create_symlink("/dev/full", dir.path("solution.txt"));
}

// Well above what standard output and error take, and below the output of
// numbered_input(10000). A coverage build's program writes its counts at
// exit under the same limit, and they fit.
void file_size_limit(const Workdir& /*dir*/, Launch& launch)
{
    launch.file_size_limit = 65536;
}

void same_file(const Workdir& dir, Launch& /*launch*/)
{
    fs::create_symlink("connected_poles.txt", dir.path("solution.txt"));
}

void closed_standard_output(const Workdir& /*dir*/, Launch& launch)
{
    launch.standard[1] = -1;
}

const std::vector<FailingRun>& failures()
{
    static const std::vector<FailingRun> table = {
        {"not_an_integer", "1 2\n3 x7\n", as_is},
        {"out_of_range", "2147483648\n", as_is},
        {"no_partner", "1 2 3", as_is},
        {"byte_order_mark", std::string("\xEF\xBB\xBF") + "1 2\n", as_is},
        {"missing_input", std::nullopt, as_is},
        {"full_device", "1 2\n", full_device},
        {"file_size_limit", numbered_input(10000), file_size_limit},
        {"same_file", "1 2\n", same_file},
        {"held_by_another_run", "1 2\n", as_is, Holder::another_run},
        {"held_by_a_process", "1 2\n", as_is, Holder::this_process},
        {"closed_standard_output", "1 2\n", closed_standard_output},
    };
    return table;
}

// The documents show the process that holds a lock as this one.
constexpr std::string_view shown_holder = "process 1234";

// The lines that the run of a failure writes on standard error, with the
// number of a process that holds a lock as the documents show it.
Lines messages(const FailingRun& f)
{
    Workdir dir;
    if (f.input)
        dir.write("connected_poles.txt", *f.input);
    Launch launch;
    f.prepare(dir, launch);
    std::optional<HeldLock> lock;
    if (f.holder != Holder::none)
        lock.emplace(dir.path("solution.txt"),
                     f.holder == Holder::another_run ? F_OFD_SETLK : F_SETLK);
    Lines lines = lines_of(dir.run(launch).err);
    const std::string holder = "process " + std::to_string(getpid());
    for (std::string& line : lines) {
        if (const auto at = line.find(holder); at != std::string::npos)
            line.replace(at, holder.size(), shown_holder);
    }
    return lines;
}

// Every message of a failure must be a line shown, and every line shown the
// message of a failure. What differs is printed.
void expect_messages(const Lines& shown, const std::string& where)
{
    Lines given;
    std::string unshown;
    for (const FailingRun& f : failures()) {
        const Lines lines = messages(f);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "at " << f.name;
        ASSERT_FALSE(lines.empty()) << f.name << " gave no message";
        for (const std::string& line : lines) {
            if (std::find(shown.begin(), shown.end(), line) == shown.end())
                unshown += "  " + line + "    (" + f.name + ")\n";
            given.push_back(line);
        }
    }
    std::string stale_lines;
    for (const std::string& line : shown) {
        if (std::find(given.begin(), given.end(), line) == given.end())
            stale_lines += "  " + line + '\n';
    }
    EXPECT_TRUE(unshown.empty()) << "messages the program gives that " << where
                                 << " does not show:\n"
                                 << unshown;
    EXPECT_TRUE(stale_lines.empty()) << "lines of " << where << " that no failure gives:\n"
                                     << stale_lines;
}

TEST(Readme, MessagesAreThoseThatAreGiven)
{
    expect_messages(readme_block("## Exit status and messages"), "README.md");
}

// A message too long for the page goes on over further, indented lines.
TEST(ManualPage, DiagnosticsAreThoseThatAreGiven)
{
    const std::vector<Lines> blocks = examples(section(manual_page(), "DIAGNOSTICS"));
    ASSERT_EQ(blocks.size(), 1U);
    Lines shown;
    for (const std::string& line : blocks.front()) {
        if (line.starts_with(" ") && !shown.empty())
            shown.back() += ' ' + line.substr(line.find_first_not_of(' '));
        else
            shown.push_back(line);
    }
    expect_messages(shown, "the manual page's DIAGNOSTICS");
}

} // namespace
} // namespace tarnwick::testing
