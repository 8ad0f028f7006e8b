// The off-mode alarm thread on the simulated handset: the userdata partition, the alarm
// lists, the alarm driver and the restart, while the rest of chargescreen runs on.
#include <string>
#include <vector>

#include "tests/support/handset.h"

namespace {

using test::Handset;
using test::Journal;
using test::q;
using Lines = std::vector<std::string>;

const std::string NOT_FOUND = "<3>OC: could not find userdata partition\n";
const std::string EMMC_PATH = "<3>OC: emmc path:/dev/block/mmcblk0p12\n";
const std::string NO_ALARM_LIST = "<3>OC: Could not open '/offalarm/misc/offalarm'";
const std::string NO_SNOOZE_LIST = "<3>OC: Could not open '/offalarm/misc/offalarm_snooze'";
const std::string BATTERY_UEVENT = "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change";

std::string rtc_line(long long seconds) { return "<3>OC: rtc_now.tv_sec=" + std::to_string(seconds) + "\n"; }

// A phone on a charger whose userdata partition holds the two lists ("-": no such file),
// with the alarm driver, at the given time of day.
Handset& phone(Handset& h, const std::string& alarms, const std::string& snoozes, long long wallclock,
               const std::string& driver = "alarm-device")
{
    h.line("handset").line("partition mmcblk0p12 userdata").line(driver);
    if (alarms != "-") h.line("partition-file userdata misc/offalarm " + q(alarms));
    if (snoozes != "-") h.line("partition-file userdata misc/offalarm_snooze " + q(snoozes));
    return h.line("wallclock " + std::to_string(wallclock));
}

// What the alarm thread did to the phone, in order.
Lines alarm_calls(const Journal& run)
{
    Lines calls;
    for (const test::JournalLine& line : run.journal) {
        bool ours = line.kind == "mkdir" || line.kind == "mount" || line.kind == "umount" || line.kind == "restart" ||
                    line.kind == "exit" || line.kind.rfind("alarm-", 0) == 0;
        if (line.kind == "open")
            ours = line.text.rfind("/proc/emmc ", 0) == 0 || line.text.rfind("/offalarm", 0) == 0 ||
                   line.text.rfind("/dev/alarm ", 0) == 0;
        if (ours) calls.push_back(line.kind + (line.text.empty() ? "" : " " + line.text));
    }
    return calls;
}

// The alarm thread's kernel-log lines, in order.
Lines alarm_kmsg(const Journal& run)
{
    Lines lines;
    for (const std::string& line : run.kmsg())
        if (line == NOT_FOUND || line.rfind("<3>OC: emmc path:", 0) == 0 || line.rfind("<3>OC: rtc_now", 0) == 0 ||
            line.rfind("<3>OC: Could not open '/offalarm", 0) == 0)
            lines.push_back(line);
    return lines;
}

const Lines READ_LISTS = {
    "mkdir /offalarm 777",
    "open /proc/emmc r",
    "mount /dev/block/mmcblk0p12 /offalarm ext4 1",
    "open /offalarm/misc/offalarm r",
    "open /offalarm/misc/offalarm_snooze r",
    "umount /offalarm 0",
};

Lines then(Lines lines, const Lines& more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(OffmodeAlarm, ArmsTheEarliestAlarmOfBothListsAndRestartsWhenItFires)
{
    Handset h;
    phone(h, "1000,2000,\n", "1500,", 1200)
        .at(150, "battery capacity=60")
        .at(150, BATTERY_UEVENT)
        .at(200, "alarm-fire")
        .until(300);
    Journal run = h.run();
    // A device name of 10 characters gives a path of 21.
    EXPECT_EQ(alarm_kmsg(run), (Lines{EMMC_PATH, rtc_line(1185)}));
    EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-set type=0 sec=1500 nsec=0", "alarm-wait",
                                                  "alarm-fire mask=0x1", "restart \"oem-33\""}));
    EXPECT_EQ(run.of_kind("restart").at(0).time, "200.000");
    EXPECT_EQ(run.end(), "restart oem-33");
    EXPECT_EQ(run.status, 0);
    // Meanwhile the rest of the program went on: the suspend request after about 80 s and a
    // battery uevent, both while the alarm thread waited.
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
    EXPECT_GE(run.find_kmsg("<3>OC: got an battery uevent"), 0);
    EXPECT_EQ(run.writes("/sys/power/state"), (std::vector<std::pair<std::string, std::string>>{{"/sys/power/state", "mem"}}));
}

// Alarms that fell due up to 14 seconds ago still count; 15 seconds ago is too late.
TEST(OffmodeAlarm, AlarmsDueWithinTheMarginStillCount)
{
    for (long wallclock : {1014L, 1015L}) {
        SCOPED_TRACE(wallclock);
        Handset h;
        phone(h, "1000,", "-", wallclock).until(10);
        Journal run = h.run();
        Lines tail = wallclock == 1014 ? Lines{"open /dev/alarm rw", "alarm-set type=0 sec=1000 nsec=0", "alarm-wait"} : Lines{};
        EXPECT_EQ(alarm_calls(run), then(READ_LISTS, tail));
        EXPECT_EQ(alarm_kmsg(run), (Lines{EMMC_PATH, NO_SNOOZE_LIST, rtc_line(static_cast<int>(wallclock) - 15)}));
    }
}

struct ListCase {
    const char* what;
    std::string alarms;
    std::string snoozes;
    long wallclock;
    int expected;  // the alarm set, 0 for none
};

// Past January 2038 the time of day needs more than 32 bits, and no time of the lists can be
// later than it: the reference time is logged as it is, and nothing is armed.
TEST(OffmodeAlarm, After2038TheTrueTimeIsLoggedAndNoAlarmIsSet)
{
    Handset h;
    phone(h, "2147483647,", "-1,1800000000,", 2200000000LL).until(10);
    Journal run = h.run();
    EXPECT_EQ(alarm_kmsg(run), (Lines{EMMC_PATH, rtc_line(2199999985LL)}));
    EXPECT_EQ(alarm_calls(run), READ_LISTS);
}

TEST(OffmodeAlarm, ListContents)
{
    const ListCase cases[] = {
        {"last comma missing", "1000,2000", "-", 1600, 2000},
        {"item that is no number", "abc,3000,", "", 1200, 3000},
        {"empty files", "", "", 0, 0},
        {"files holding only a newline", "\n", "\n", 0, 0},
        {"only the snooze list", "-", " 1500,", 1200, 1500},
        {"times too large for 32 bits are skipped, not wrapped", "4294968296,", "2147483648,3000,", 0, 3000},
        {"255 characters are read", std::string(250, ' ') + "1800000000,", "-", 1700000000, 0},
        {"a short list behind blanks", std::string(240, ' ') + "1800000000,", "-", 1700000000, 1800000000},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        Handset h;
        phone(h, c.alarms, c.snoozes, c.wallclock).until(10);
        Journal run = h.run();
        Lines sets;
        for (const test::JournalLine& line : run.of_kind("alarm-set")) sets.push_back(line.text);
        EXPECT_EQ(sets, c.expected ? Lines{"type=0 sec=" + std::to_string(c.expected) + " nsec=0"} : Lines{});
        if (c.expected == 0) {
            EXPECT_EQ(alarm_calls(run), READ_LISTS);  // ends after the reference time
        }
        EXPECT_EQ(run.count_kmsg(NO_ALARM_LIST), c.alarms == "-" ? 1 : 0);
        EXPECT_EQ(run.count_kmsg(NO_SNOOZE_LIST), c.snoozes == "-" ? 1 : 0);
    }
}

TEST(OffmodeAlarm, WithoutTheUserdataPartitionTheThreadEnds)
{
    {
        SCOPED_TRACE("no partition table");
        Handset h;
        phone(h, "1800000000,", "-", 1700000000).line("remove /proc/emmc").until(10);
        Journal run = h.run();
        EXPECT_EQ(alarm_kmsg(run), Lines{NOT_FOUND});
        EXPECT_EQ(alarm_calls(run), (Lines{"mkdir /offalarm 777", "open /proc/emmc r"}));
    }
    {
        SCOPED_TRACE("device node missing: the mount fails and both lists are empty");
        Handset h;
        phone(h, "1800000000,", "1800000000,", 1700000000).line("remove /dev/block/mmcblk0p12").until(10);
        Journal run = h.run();
        EXPECT_EQ(alarm_kmsg(run), (Lines{EMMC_PATH, NO_ALARM_LIST, NO_SNOOZE_LIST, rtc_line(1699999985)}));
        EXPECT_EQ(alarm_calls(run), READ_LISTS);
        EXPECT_EQ(run.end(), "time-limit");
    }
}

// Only the first 1023 bytes of the partition table are read: a userdata line that ends at
// byte 1023 is found, one that ends a byte later is cut and is not.
TEST(OffmodeAlarm, PartitionTableIsReadUpTo1023Bytes)
{
    const std::string userdata = "mmcblk0p12: 10000000 00000200 \"userdata\"";
    for (size_t end : {1023u, 1024u}) {
        SCOPED_TRACE(end);
        std::string table;
        while (table.size() + userdata.size() + 40 < end)
            table += "mmcblk0p1: 00100000 00000200 \"misc\"\n";
        table += std::string(end - userdata.size() - table.size() - 1, ' ') + "\n" + userdata + "\n";
        Handset h;
        phone(h, "1800000000,", "-", 1700000000).line("file /proc/emmc " + q(table)).until(10);
        Journal run = h.run();
        EXPECT_EQ(alarm_kmsg(run).at(0), end == 1023 ? EMMC_PATH : NOT_FOUND);
    }
}

TEST(OffmodeAlarm, AlarmDeviceFailuresEndTheThreadSilently)
{
    {
        SCOPED_TRACE("no /dev/alarm");
        Handset h;
        phone(h, "1800000000,", "-", 1700000000).line("remove /dev/alarm").until(10);
        Journal run = h.run();
        EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw"}));
        EXPECT_EQ(alarm_kmsg(run).back(), rtc_line(1699999985));  // and nothing more
        EXPECT_EQ(run.end(), "time-limit");
    }
    {
        SCOPED_TRACE("the set request fails");
        Handset h;
        phone(h, "1800000000,", "-", 1700000000).line("fault ioctl EINVAL /dev/alarm times=always").until(10);
        Journal run = h.run();
        EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-ioctl-failed 0x40086102 Invalid argument"}));
        EXPECT_EQ(run.of_kind("open-fds").at(0).text.find("/dev/alarm"), std::string::npos);
    }
}

TEST(OffmodeAlarm, InterruptedWaitIsIssuedAgain)
{
    Handset h;
    phone(h, "1800000000,", "-", 1700000000)
        .at(50, "fault ioctl EINTR /dev/alarm request=ALARM_WAIT")
        .at(60, "fault ioctl EINTR /dev/alarm request=ALARM_WAIT")
        .at(70, "alarm-fire");
    Journal run = h.run();
    EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-set type=0 sec=1800000000 nsec=0",
                                                  "alarm-wait", "alarm-ioctl-failed 0x6101 Interrupted system call",
                                                  "alarm-wait", "alarm-ioctl-failed 0x6101 Interrupted system call",
                                                  "alarm-wait", "alarm-fire mask=0x1", "restart \"oem-33\""}));
    EXPECT_EQ(run.of_kind("restart").at(0).time, "70.000");
}

// A wait that fails otherwise ends the thread; the device is closed, which cancels the
// alarm, so the phone is not woken for nothing. The program goes on charging.
TEST(OffmodeAlarm, FailedWaitEndsTheThreadAndCancelsTheAlarm)
{
    Handset h;
    phone(h, "1800000000,", "-", 1700000000)
        .at(50, "fault ioctl EIO /dev/alarm request=ALARM_WAIT")
        .at(60, "alarm-fire")
        .until(100);
    Journal run = h.run();
    EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-set type=0 sec=1800000000 nsec=0",
                                                  "alarm-wait", "alarm-ioctl-failed 0x6101 Input/output error",
                                                  "alarm-fire nothing armed"}));
    EXPECT_EQ(run.end(), "time-limit");
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
    EXPECT_EQ(run.of_kind("open-fds").at(0).text.find("/dev/alarm"), std::string::npos);
}

// The simulated RTC fires the alarm by itself at its wall-clock time, as the phone's does;
// an alarm that the thread's end cancelled does not fire.
TEST(OffmodeAlarm, RtcFiresTheAlarmAtItsTime)
{
    Handset h;
    phone(h, "1700000040,", "-", 1700000000, "alarm-device rtc");
    Journal run = h.run();
    EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-set type=0 sec=1700000040 nsec=0",
                                                  "alarm-wait", "alarm-fire mask=0x1 rtc", "restart \"oem-33\""}));
    EXPECT_EQ(run.of_kind("restart").at(0).time, "40.000");

    Handset cancelled;
    phone(cancelled, "1700000040,", "-", 1700000000, "alarm-device rtc").at(20, "fault ioctl EIO /dev/alarm request=ALARM_WAIT").until(100);
    EXPECT_EQ(cancelled.run().end(), "time-limit");
}

TEST(OffmodeAlarm, RestartThatReturnsEndsTheProcessWithStatusZero)
{
    Handset h;
    phone(h, "1800000000,", "-", 1700000000).line("fault reboot EPERM times=always").at(30, "alarm-fire");
    Journal run = h.run();
    EXPECT_EQ(alarm_calls(run), then(READ_LISTS, {"open /dev/alarm rw", "alarm-set type=0 sec=1800000000 nsec=0",
                                                  "alarm-wait", "alarm-fire mask=0x1", "restart \"oem-33\"", "exit 0"}));
    EXPECT_EQ(run.end(), "exit 0");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
