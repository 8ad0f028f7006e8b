/*
 * Runs a program under the simulator in a temporary directory of its own and reads back what it
 * journaled. Handset gathers a scenario as text: line, at, after and until each append one line.
 * run writes that text to a file, forks, and execs the simulator with scenario and journal paths
 * inside the directory. It waits under a watchdog, then loads standard output, standard error and
 * the parsed journal into a Journal, whose accessors filter lines by kind and unquote their quoted
 * fields. The destructor removes the whole directory, root included.
 */
#include "tests/support/handset.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/sim.h"

namespace test {
namespace {

// A file that cannot be opened gives an empty string, so a run that wrote no journal parses as no
// lines.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Failure to remove is reported on standard error but does not fail the test.
void remove_tree(const std::string& path)
{
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Real seconds a run may take before it counts as hung.
constexpr int WATCHDOG_SECONDS = 120;

}  // namespace

const char* chargescreen_sim() { return CHARGESCREEN_SIM; }
// Returns "" when the tests were built without that simulator.
const char* keywatch_sim()
{
#ifdef KEYWATCH_SIM
    return KEYWATCH_SIM;
#else
    return "";
#endif
}

std::string q(const std::string& text) { return sim::quote(text); }

// On malformed text the test is marked failed, but the raw text is returned so the caller can go
// on.
std::string unquoted(const std::string& quoted)
{
    std::string bytes;
    if (!sim::unquote(quoted, bytes)) {
        ADD_FAILURE() << "not a quoted string of the journal: " << quoted;
        return quoted;
    }
    return bytes;
}

// The order matches Journal::writes, so whole sequences can be compared.
Writes led_writes(const std::string& amber_brightness, const std::string& amber_blink,
                  const std::string& green_brightness, const std::string& green_blink)
{
    return {{"/sys/class/leds/amber/brightness", amber_brightness}, {"/sys/class/leds/amber/blink", amber_blink},
            {"/sys/class/leds/amber/off_timer", "0 0"},          {"/sys/class/leds/green/brightness", green_brightness},
            {"/sys/class/leds/green/blink", green_blink},         {"/sys/class/leds/green/off_timer", "0 0"}};
}

// Splits each line at its first two spaces, so "8.000 end poweroff" gives time "8.000", kind "end"
// and text "poweroff". A line with no space is skipped; one with only time and kind gets empty
// text.
std::vector<JournalLine> parse_journal(const std::string& text)
{
    std::vector<JournalLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        JournalLine entry;
        size_t first = line.find(' ');
        if (first == std::string::npos) continue;
        entry.time = line.substr(0, first);
        size_t second = line.find(' ', first + 1);
        entry.kind = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos) entry.text = line.substr(second + 1);
        lines.push_back(entry);
    }
    return lines;
}

std::vector<std::string> Journal::kmsg() const
{
    std::vector<std::string> records;
    for (const JournalLine& line : journal)
        if (line.kind == "kmsg") records.push_back(unquoted(line.text));
    return records;
}

// A write line's text is the path, a space, then the quoted bytes. The empty prefix matches every
// path, because comparing zero characters gives 0.
std::vector<std::pair<std::string, std::string>> Journal::writes(const std::string& prefix) const
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const JournalLine& line : journal) {
        if (line.kind != "write") continue;
        size_t space = line.text.find(' ');
        std::string path = line.text.substr(0, space);
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        result.emplace_back(path, unquoted(line.text.substr(space + 1)));
    }
    return result;
}

std::vector<std::string> Journal::opens() const
{
    std::vector<std::string> paths;
    for (const JournalLine& line : journal)
        if (line.kind == "open") paths.push_back(line.text.substr(0, line.text.find(' ')));
    return paths;
}

std::vector<JournalLine> Journal::of_kind(const std::string& kind) const
{
    std::vector<JournalLine> result;
    for (const JournalLine& line : journal)
        if (line.kind == kind) result.push_back(line);
    return result;
}

// Returns the text of the first end line, or "" when the journal has none, as after a watchdog
// kill.
std::string Journal::end() const
{
    for (const JournalLine& line : journal)
        if (line.kind == "end") return line.text;
    return "";
}

// Unquotes all kmsg records on each call; a from at or past the end gives -1.
int Journal::find_kmsg(const std::string& line, size_t from) const
{
    std::vector<std::string> records = kmsg();
    for (size_t i = from; i < records.size(); ++i)
        if (records[i] == line) return static_cast<int>(i);
    return -1;
}

int Journal::count_kmsg(const std::string& line) const
{
    int count = 0;
    for (const std::string& record : kmsg()) count += record == line;
    return count;
}

// An empty program name selects the charging-screen simulator. Nothing can run without the
// directory, so a failed mkdtemp aborts. The root lies inside the directory, so one removal clears
// both.
Handset::Handset(std::string program) : program_(program.empty() ? CHARGESCREEN_SIM : std::move(program))
{
    char pattern[] = "/tmp/handset-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    dir_ = pattern;
    root_ = dir_ + "/root";
    mkdir(root_.c_str(), 0755);
}

Handset::~Handset() { remove_tree(dir_); }

Handset& Handset::line(const std::string& scenario_line)
{
    scenario_ += scenario_line + "\n";
    return *this;
}

// The time is written with three decimals; for example at(1.5, "x") appends "at 1.500 x".
Handset& Handset::at(double seconds, const std::string& scenario_line)
{
    char prefix[32];
    snprintf(prefix, sizeof prefix, "at %.3f ", seconds);
    return line(prefix + scenario_line);
}

Handset& Handset::after(const std::string& kind, int count, const std::string& scenario_line)
{
    return line("after " + kind + " " + std::to_string(count) + " " + scenario_line);
}

Handset& Handset::until(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "until %.3f", seconds);
    return line(text);
}

Journal Handset::run(const std::vector<std::string>& options) const
{
    std::string scenario_path = dir_ + "/scenario";
    std::string journal_path = dir_ + "/journal";
    std::string out_path = dir_ + "/out";
    std::string err_path = dir_ + "/err";
    {
        std::ofstream scenario(scenario_path);
        scenario << scenario_;
    }
    // Removing the old journal keeps a run that writes none from showing the previous run's lines.
    unlink(journal_path.c_str());

    std::vector<std::string> args;
    std::string emulator = SIM_EMULATOR;
    // When an emulator is configured, it becomes argv[0] and the program becomes its first
    // argument.
    if (!emulator.empty()) args.push_back(emulator);
    args.push_back(program_);
    if (own_root_) args.insert(args.end(), {"--root", root_});
    args.insert(args.end(), {"--scenario", scenario_path, "--journal", journal_path, "--quiet"});
    args.insert(args.end(), options.begin(), options.end());

    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // The program's threads are never joined, by design; any other finding ends the run.
        setenv("TSAN_OPTIONS", "report_thread_leaks=0 halt_on_error=1", 1);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path; if exec fails, the child exits
        // with 127, which the parent sees as status 127.
        execv(argv[0], argv.data());
        _exit(127);
    }
    Journal result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WATCHDOG_SECONDS);
    int wait_status = 0;
    for (;;) {
        // The wait polls every 2 ms without blocking, so the watchdog can act on a run that hangs.
        pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child) {
            // A run ended by a signal gets 128 plus the signal number; after a watchdog kill the
            // status stays -1.
            result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            ADD_FAILURE() << "the simulated run did not end within " << WATCHDOG_SECONDS << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.journal = parse_journal(read_file(journal_path));
    return result;
}

}  // namespace test
