// The off-mode alarm: arms the RTC wake-up alarm for an alarm the user set before
// switching the phone off, and restarts the phone when it fires.
//
// The alarm times come from two lists on the userdata partition ("misc/offalarm" and
// "misc/offalarm_snooze"), written by the phone's normal software: comma-terminated
// decimal times in seconds since 1970. They are untrusted input, as is any line of the
// kernel's partition table that the parsers below are given.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// The alarm driver's time record as the phone's 32-bit kernel reads it: 32-bit seconds,
// then 32-bit nanoseconds. Defined here rather than taken from `struct timespec`, whose
// size follows the width of the C library's time_t.
struct AlarmTime {
    int32_t seconds;
    int32_t nanoseconds;
};
static_assert(sizeof(AlarmTime) == 8, "the alarm driver reads 8 bytes");

// Requests of the alarm driver (ioctl type 'a'). The number's low four bits are the
// command, its high four bits the alarm type (0: the RTC wake-up alarm).
constexpr unsigned ALARM_RTC_WAKEUP = 0;
constexpr unsigned ALARM_CMD_WAIT = 1;
constexpr unsigned ALARM_CMD_SET = 2;
constexpr unsigned long ALARM_WAIT_REQUEST = _IO('a', ALARM_CMD_WAIT);
constexpr unsigned long ALARM_SET_RTC_WAKEUP_REQUEST =
    _IOW('a', ALARM_CMD_SET | (ALARM_RTC_WAKEUP << 4), AlarmTime);
static_assert(ALARM_WAIT_REQUEST == 0x6101, "wait request");
static_assert(ALARM_SET_RTC_WAKEUP_REQUEST == 0x40086102, "set request of the RTC wake-up alarm");

constexpr const char* PARTITION_TABLE_PATH = "/proc/emmc";
constexpr const char* ALARM_DEVICE_PATH = "/dev/alarm";
constexpr int LIST_SIZE = 256;  // one read of an alarm list; at most 255 characters are used

// Alarms that fell due less than this long ago still count.
constexpr int ALARM_MARGIN_SECONDS = 15;

// Each field of a partition-table line holds at most 15 characters.
constexpr size_t PARTITION_FIELD_SIZE = 16;
struct PartitionLine {
    char device[PARTITION_FIELD_SIZE];      // "mmcblk0p37"
    char size[PARTITION_FIELD_SIZE];        // "6b3f0000"
    char erase_size[PARTITION_FIELD_SIZE];  // "00000200"
    char name[PARTITION_FIELD_SIZE];        // "\"userdata\"", quotes included
};

// Parses one line of "/proc/emmc" ("mmcblk0p37: 6b3f0000 00000200 \"userdata\""): the
// device up to the first colon, the colon, then size, erase size and name separated by
// blanks; whatever follows the name is ignored. Returns 0 when all four fields are
// present and each fits its field; -1 otherwise.
int parse_partition_line(std::string_view line, PartitionLine& out);

// Finds the line of the partition named exactly "\"userdata\"" in the text of
// "/proc/emmc" (the first such line; the text ends at its first zero byte) and copies
// its device name. Returns 0, or -1 when no line matches.
int find_userdata_device(std::string_view table, char (&device)[PARTITION_FIELD_SIZE]);

// Reads PARTITION_TABLE_PATH (at most 1023 bytes, as one read) and finds the userdata
// partition's device in it. 0, or -1 when the table cannot be read or has no such line.
int read_userdata_device(char (&device)[PARTITION_FIELD_SIZE]);

// Scans one alarm list ("1000,2000,") and returns the smallest time in it that is later
// than `reference`, or `chosen` when that is smaller and not 0 (0: nothing chosen yet).
// Items that do not begin with a number, or whose number does not fit in 32 bits,
// contribute nothing.
int32_t earliest_alarm(std::string_view list, int64_t reference, int32_t chosen);

// The thread: reads the alarm lists, arms the earliest alarm and restarts the phone with
// "oem-33" when it fires. Ends when there is nothing to arm or something fails.
void* offalarm_thread_routine(void* arg);
