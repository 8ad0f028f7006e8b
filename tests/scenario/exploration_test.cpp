// The simulated handset as an explorer: seeded thread orders replayed exactly, resource
// samples, and the temporary root of a run that was given none.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/handset.h"

namespace {

using test::Handset;
using test::Journal;
using test::q;

std::string text_of(const Journal& run)
{
    std::string text;
    for (const test::JournalLine& line : run.journal) text += line.time + " " + line.kind + " " + line.text + "\n";
    return text;
}

TEST(Exploration, SeededRunIsReplayedExactlyAndSampled)
{
    // Each run on a phone of its own: what a root holds from an earlier run is part of the
    // handset, and the C library's heap counts can tell.
    auto run = [](const std::vector<std::string>& options) {
        const std::string uevent = "uevent " + q("change@/devices/platform/battery/power_supply/battery");
        Handset h;
        h.line("handset").line("cmdline " + q("offmode_charging die_battery")).line("battery batt_vol_now=3300");
        h.line("sample 100").at(9, "battery batt_vol_now=3600").at(9, uevent).at(24, uevent).until(350);
        return h.run(options);
    };
    Journal first = run({"--seed", "11", "--verbose"});
    Journal again = run({"--seed", "11", "--verbose"});
    EXPECT_EQ(text_of(first), text_of(again));
    EXPECT_FALSE(first.of_kind("switch").empty());
    EXPECT_LE(first.of_kind("switch").size(), 16u);
    EXPECT_TRUE(run({"--seed", "11", "--switches", "0", "--verbose"}).of_kind("switch").empty());

    std::vector<std::string> times;
    for (const test::JournalLine& line : first.of_kind("resources")) {
        times.push_back(line.time);
        EXPECT_TRUE(std::regex_match(line.text, std::regex("heap=[0-9]+ fds=[0-9]+"))) << line.text;
    }
    EXPECT_EQ(times, (std::vector<std::string>{"100.000", "200.000", "300.000"}));
    ASSERT_GE(first.journal.size(), 2u);
    EXPECT_EQ(first.journal[first.journal.size() - 2].kind, "open-fds");
    EXPECT_EQ(first.journal.back().kind, "heap");
}

TEST(Exploration, TemporaryRootIsRemovedWhenTheRunEnds)
{
    for (const char* line : {"until 2", "at 1 battery"}) {  // an end, and a scenario refused
        Handset h;
        h.without_root().line("handset").line(line);
        Journal run = h.run();
        std::smatch root;
        ASSERT_TRUE(std::regex_search(run.err, root, std::regex("handset root (/tmp/handset-[A-Za-z0-9]+)"))) << run.err;
        struct stat st {};
        EXPECT_NE(stat(root[1].str().c_str(), &st), 0) << root[1];
    }
}

}  // namespace
