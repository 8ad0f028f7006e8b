// Test support: the simulated handset inside the test process, for the small functions.
// The test's thread is the program's main thread; power-off and restart are recorded and
// return, as when the reboot call fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/handset.h"

namespace test {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file of the phone, written by the test (not by the program).
    void file(const std::string& path, const std::string& contents);
    void remove(const std::string& path);
    // Scenario lines run now, as a scenario file's set-up ("fault read EIO /a times=always").
    void run_lines(const std::string& lines);
    // The attribute files of the two-LED phone (amber and green), empty.
    void two_leds();
    std::string contents(const std::string& path) const;
    // Opens the kernel log as the program does at start.
    void open_kernel_log();
    // What the program did since the test began (or since the last clear()).
    Journal journal() const;
    void clear();
    // Descriptors the program holds now.
    std::vector<std::string> open_descriptors() const;

    std::string dir_;
    std::string root_;
};

}  // namespace test
