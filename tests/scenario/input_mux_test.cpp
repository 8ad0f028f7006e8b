// keywatch's input multiplexer on the simulated handset: devices found, added, dropped and
// failing, as the key watcher sees them.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/scenario/keywatch_scenario.h"

namespace {

using test::Handset;
using test::Journal;
using Lines = std::vector<std::string>;

const char* OFFMODE = "androidboot.mode=offmode_charging";
const char* MFG = "androidboot.mode=mfgkernel";  // long-press mode: every event is logged

TEST(InputMux, UnusableInputDirectoryRestartsThePhoneAtOnce)
{
    for (bool exists : {false, true}) {  // missing, or there but unreadable
        SCOPED_TRACE(exists);
        Handset h(test::keywatch_sim());
        h.line("handset");
        if (exists) h.line("mkdir /dev/input").line("fault opendir EACCES /dev/input times=always");
        Journal run = h.run();
        Lines kmsg = run.kmsg();
        ASSERT_GE(kmsg.size(), 2u);
        EXPECT_EQ(kmsg[kmsg.size() - 2], "<6>DK: ERROR: init_getevet failed!");
        EXPECT_EQ(kmsg.back(), kw::REBOOT);
        EXPECT_EQ(run.writes("/sys/class/leds").size(), 6u);
        EXPECT_EQ(kw::restart_time(run), "0.000");
    }
}

TEST(InputMux, EmptyDirectoryTimesOut)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE, 0);
    h.until(35);
    Journal run = h.run();
    EXPECT_EQ(kw::timeline(run), (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING, "10.000 " + kw::IDLE_TIMEOUT,
                                        "20.000 " + kw::IDLE_TIMEOUT, "30.000 " + kw::IDLE_TIMEOUT}));
}

TEST(InputMux, NodesThatAreNoEventDevicesAreSkippedAndClosed)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE, 1);
    h.line("node /dev/input/mouse0 c 13 32")
        .line("node /dev/input/event5 c 13 69 noid")
        .line("node /dev/input/event6 c 13 70")
        .line("fault ioctl ENOTTY /dev/input/event6 times=always")
        .line("node /dev/input/event7 c 13 71")
        .line("fault open EACCES /dev/input/event7 times=always")
        .line("file /dev/input/README text")
        .line("mkdir /dev/input/by-path");
    h.at(1, kw::power(1)).at(1.1, kw::power(0));
    Journal run = h.run();
    EXPECT_EQ(kw::restart_time(run), "1.100");
    Lines opened;
    for (const std::string& path : run.opens())
        if (path.rfind("/dev/input/", 0) == 0) opened.push_back(path);
    EXPECT_EQ(opened.size(), 7u);  // every entry is tried
    EXPECT_EQ(kw::open_at_end(run), (Lines{"/dev/__kmsg__", "/dev/input/event0", "inotify"}));
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(InputMux, DevicesComeAndGoWhileWaiting)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG, 2);
    h.at(3, kw::device(2)).at(4, "key /dev/input/event2 30 1");
    h.at(5, "remove /dev/input/event1").at(6, "node /dev/input/event9 c 12 0");
    // At one instant, event2 first: the lower entry (event0) is still read first.
    h.at(7, "key /dev/input/event2 31 1").at(7, "key /dev/input/event0 32 1").until(18);
    Journal run = h.run();
    EXPECT_EQ(kw::timeline(run), (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING,
                                        "4.000 <6>DK: Unknown key event detected!e.type=1, e.code=30, e.value=1",
                                        "7.000 <6>DK: Unknown key event detected!e.type=1, e.code=32, e.value=1",
                                        "7.000 <6>DK: Unknown key event detected!e.type=1, e.code=31, e.value=1",
                                        "17.000 " + kw::IDLE_TIMEOUT}));
    EXPECT_EQ(kw::open_at_end(run), (Lines{"/dev/__kmsg__", "/dev/input/event0", "/dev/input/event2", "inotify"}));
}

struct FailingDevice {
    std::string name;
    Lines at_one_second;
    std::string err;
};

void PrintTo(const FailingDevice& failing, std::ostream* out) { *out << failing.name; }

class DeviceFailure : public ::testing::TestWithParam<FailingDevice> {};

// The failing device is dropped and closed; the power key on the other one is still timed.
TEST_P(DeviceFailure, IsDroppedInsteadOfPolledAgainAtOnce)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG, 2);
    for (const std::string& line : GetParam().at_one_second) h.at(1, line);
    h.at(2, kw::power(1));
    Journal run = h.run();
    EXPECT_EQ(run.end(), "restart oem-88");
    EXPECT_EQ(kw::restart_time(run), "3.000");
    EXPECT_EQ(kw::open_at_end(run), (Lines{"/dev/__kmsg__", "/dev/input/event0", "inotify"}));
    EXPECT_EQ(run.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeviceFailure,
    ::testing::Values(FailingDevice{"HangUp", {"input-hangup /dev/input/event1"}, ""},
                      FailingDevice{"HangUpWithEventsLeft",
                                    {"key /dev/input/event1 30 1", "input-hangup /dev/input/event1"},
                                    "could not get event\n"}),
    [](const ::testing::TestParamInfo<FailingDevice>& param) { return param.param.name; });

// A read that fails for a passing reason keeps the device. It rests a second between
// reads while they fail, without holding up the other device, and once the reads work
// again its pending event and then its power key are seen.
TEST(InputMux, DeviceWhoseReadsFailIsKeptAndReadAgainEverySecond)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG, 2);
    h.at(25, "fault read EIO /dev/input/event0 times=always").at(25, "key /dev/input/event0 30 1");
    h.at(25.5, "key /dev/input/event1 31 1").at(27.5, "heal-faults read /dev/input/event0");
    h.at(40, kw::power(1)).until(60);
    Journal run = h.run();
    Lines lines = kw::timeline(run);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("25.500 <6>DK: Unknown key event detected!e.type=1, e.code=31, e.value=1"));
    EXPECT_TRUE(has("28.000 <6>DK: Unknown key event detected!e.type=1, e.code=30, e.value=1"));
    // At 25 s twice (a first failure is read again at once), then at 26 and 27 s.
    EXPECT_EQ(run.err, "could not get event\ncould not get event\ncould not get event\ncould not get event\n");
    EXPECT_EQ(kw::restart_time(run), "41.000");
}

// A failed read of an event device loses nothing: the event stays queued and is read on
// the next pass. So a release read after one failure ends a short press as a release, and
// a press read after one is timed from when it came, not a second later.
TEST(InputMux, OneFailedReadNeitherHidesAReleaseNorShortensAHold)
{
    struct Case {
        std::string name;
        Lines lines;
        std::string restart;
    };
    for (const Case& c : std::vector<Case>{
             {"release", {"at 5 " + kw::power(1), "at 5.3 fault read EIO /dev/input/event0", "at 5.3 " + kw::power(0)}, "none"},
             {"press", {"at 5 fault read EIO /dev/input/event0", "at 5 " + kw::power(1), "at 6.5 " + kw::power(0)}, "6.000"}}) {
        SCOPED_TRACE(c.name);
        Handset h(test::keywatch_sim());
        kw::setup(h, OFFMODE);
        h.line("file /proc/powerkey_debounce_ms " + test::q("1000\n"));
        for (const std::string& line : c.lines) h.line(line);
        h.until(20);
        Journal run = h.run();
        EXPECT_EQ(kw::restart_time(run), c.restart);
        if (c.name == "release") {
            Lines lines = kw::timeline(run);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "5.300 <6>DK: PowerKey up! (held 300 ms)"), lines.end());
        }
    }
}

// A device rests between reads that keep failing; a rest whose end the clock cannot tell
// ends at the next pass instead of never.
TEST(InputMux, RestWithoutAClockEnds)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE);
    h.at(5, "fault read EIO /dev/input/event0 times=2").at(5, kw::power(1));
    h.at(5.2, "fault clock_gettime EINVAL times=always").at(6, kw::power(0)).until(60);
    Journal run = h.run();
    EXPECT_EQ(kw::restart_time(run), "6.000");
}

// A failed poll leaves the returned events of the one before: reading the device they name
// would block in a read while the press is to be timed. One failure is polled again at
// once, whatever the error, so the hold ends on time.
TEST(InputMux, FailedPollIsNotFollowedByAReadOfStaleEvents)
{
    for (const auto& [error, restart] : std::vector<std::pair<std::string, std::string>>{{"EINTR", "2.200"},
                                                                                         {"ENOMEM", "2.200"}}) {
        SCOPED_TRACE(error);
        Handset h(test::keywatch_sim());
        kw::setup(h, MFG);
        h.at(1, kw::power(1)).at(1.2, "fault poll " + error).until(10);
        Journal run = h.run();
        EXPECT_EQ(kw::restart_time(run), restart);
    }
}

TEST(InputMux, FailedDirectoryWatchReadIsReportedUnlessInterrupted)
{
    for (const auto& [error, message] : std::vector<std::pair<std::string, std::string>>{
             {"EINTR", ""}, {"EIO", "could not get event, Input/output error\n"}}) {
        SCOPED_TRACE(error);
        Handset h(test::keywatch_sim());
        kw::setup(h, OFFMODE, 0);
        h.at(1, "fault read " + error + " inotify").at(1, kw::device(1)).at(2, kw::power(0, 1));
        Journal run = h.run();
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(kw::restart_time(run), "2.000");  // the device was added on the next pass
    }
}

}  // namespace
