/*
 * Provides a gtest fixture that runs the simulated handset inside the test process against a fresh
 * temporary root. SetUp makes a unique directory under /tmp, clears the simulator's files and
 * journal, then starts and begins the simulator on that root. TearDown clears the files again and
 * deletes the directory. The file helpers call into the simulator while holding sim::lock().
 * journal() turns the simulator's journal lines into a parsed Journal.
 */
#include "tests/support/sim_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/attr_files.h"
#include "common/kernel.h"
#include "sim/sim.h"

namespace test {

void SimTest::SetUp()
{
    // mkdtemp fills in the XXXXXX in place; if it fails, the ASSERT ends SetUp.
    char pattern[] = "/tmp/sim-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
    mkdir(root_.c_str(), 0755);
    // Forgets any kernel log descriptor that an earlier test left, so the log counts as unopened
    // until open_kernel_log.
    if (kernel_log_fd >= 0) kernel_log_fd = -1;
    // Cleared before start so nothing from an earlier test is seen.
    sim::reset_files();
    sim::journal_reset();
    sim::Config config;
    config.root = root_;
    config.in_process = true;
    sim::start(config);
    sim::begin();
}

void SimTest::TearDown()
{
    sim::reset_files();
    kernel_log_fd = -1;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
}

void SimTest::file(const std::string& path, const std::string& contents)
{
    sim::Lock held(sim::lock());
    ASSERT_EQ(sim::write_file(path, contents), 0) << path;
}

void SimTest::remove(const std::string& path)
{
    sim::Lock held(sim::lock());
    sim::remove_file(path);
}

void SimTest::run_lines(const std::string& lines)
{
    std::string error;
    EXPECT_EQ(sim::run_scenario_text(lines, error), 0) << error;
}

void SimTest::two_leds()
{
    for (const char* led : {"amber", "green"})
        for (const char* attr : LED_ATTRIBUTES) file(std::string("/sys/class/leds/") + led + "/" + attr, "");
}

std::string SimTest::contents(const std::string& path) const
{
    // Reads the file as stored under root_; a missing file gives an empty string.
    std::ifstream in(root_ + path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SimTest::open_kernel_log() { kernel_log_open(); }

Journal SimTest::journal() const
{
    std::string text;
    // Each line is newline-terminated before the whole text is handed to parse_journal.
    for (const std::string& line : sim::journal_lines()) text += line + "\n";
    Journal run;
    run.journal = parse_journal(text);
    return run;
}

void SimTest::clear() { sim::journal_reset(); }

std::vector<std::string> SimTest::open_descriptors() const
{
    sim::Lock held(sim::lock());
    return sim::open_paths();
}

}  // namespace test
