#include "chargescreen/offmode_alarm.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/mount.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/attr_files.h"
#include "common/kernel.h"

namespace {

constexpr const char* MOUNT_POINT = "/offalarm";
constexpr const char* ALARM_LIST_PATH = "/offalarm/misc/offalarm";
constexpr const char* SNOOZE_LIST_PATH = "/offalarm/misc/offalarm_snooze";
constexpr const char* RESTART_REASON = "oem-33";
constexpr std::string_view USERDATA_NAME = "\"userdata\"";

constexpr size_t PARTITION_TABLE_SIZE = 1024;  // at most 1023 bytes are read
constexpr size_t DEVICE_PATH_SIZE = 32;

// The blanks that a scanf directive skips.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text read into a buffer ends at its first zero byte.
std::string_view up_to_zero(std::string_view text) { return text.substr(0, text.find('\0')); }

size_t skip_blanks(std::string_view text, size_t at)
{
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// Copies a field of 1 to 15 characters and terminates it.
bool store_field(std::string_view value, char (&field)[PARTITION_FIELD_SIZE])
{
    if (value.empty() || value.size() >= PARTITION_FIELD_SIZE) return false;
    memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    return true;
}

// The signed decimal number at the start of `text` after leading blanks, if it fits in
// 32 bits. Whatever follows the digits does not matter.
bool leading_number(std::string_view text, int32_t& value)
{
    size_t at = skip_blanks(text, 0);
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at >= text.size() || !is_digit(text[at])) return false;
    constexpr int64_t LIMIT = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; at < text.size() && is_digit(text[at]); ++at)
        if (magnitude <= LIMIT) magnitude = magnitude * 10 + (text[at] - '0');  // stops growing once too big
    int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value < INT32_MIN || signed_value > INT32_MAX) return false;
    value = static_cast<int32_t>(signed_value);
    return true;
}

// Closes the alarm device when the thread ends without restarting the phone; the
// driver then cancels an alarm that nobody waits for any more.
struct DeviceHolder {
    int fd;
    ~DeviceHolder()
    {
        if (fd >= 0) sys_close(fd);
    }
};

}  // namespace

int read_userdata_device(char (&device)[PARTITION_FIELD_SIZE])
{
    int fd = sys_open(PARTITION_TABLE_PATH, O_RDONLY);
    if (fd < 0) return -1;
    char table[PARTITION_TABLE_SIZE];
    ssize_t count = sys_read(fd, table, sizeof table - 1);
    sys_close(fd);
    if (count <= 0) return -1;
    return find_userdata_device(std::string_view(table, static_cast<size_t>(count)), device);
}

int parse_partition_line(std::string_view line, PartitionLine& out)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !store_field(line.substr(0, colon), out.device)) return -1;
    size_t at = skip_blanks(line, colon + 1);
    size_t end = std::min(line.find(' ', at), line.size());
    if (!store_field(line.substr(at, end - at), out.size)) return -1;
    at = skip_blanks(line, end);
    end = std::min(line.find(' ', at), line.size());
    if (!store_field(line.substr(at, end - at), out.erase_size)) return -1;
    at = skip_blanks(line, end);
    end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    return store_field(line.substr(at, end - at), out.name) ? 0 : -1;
}

int find_userdata_device(std::string_view table, char (&device)[PARTITION_FIELD_SIZE])
{
    table = up_to_zero(table);
    while (!table.empty()) {
        size_t newline = std::min(table.find('\n'), table.size());
        std::string_view line = table.substr(0, newline);
        table.remove_prefix(std::min(newline + 1, table.size()));
        PartitionLine fields;
        if (!line.empty() && parse_partition_line(line, fields) == 0 && fields.name == USERDATA_NAME) {
            memcpy(device, fields.device, sizeof device);
            return 0;
        }
    }
    return -1;
}

int32_t earliest_alarm(std::string_view list, int64_t reference, int32_t chosen)
{
    list = up_to_zero(list);
    size_t at = 0;
    while (at < list.size()) {
        int32_t value = 0;
        if (leading_number(list.substr(at), value) && value > reference && (chosen == 0 || value <= chosen))
            chosen = value;
        size_t comma = list.find(',', at);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return chosen;
}

void* offalarm_thread_routine(void*)
{
    char alarms[LIST_SIZE] = {};
    char snoozes[LIST_SIZE] = {};

    sys_mkdir(MOUNT_POINT, 0777);  // it may be there already

    char device[PARTITION_FIELD_SIZE];
    if (read_userdata_device(device) != 0) {
        kernel_log(3, "<3>OC: could not find userdata partition\n");
        return nullptr;
    }
    char device_path[DEVICE_PATH_SIZE];
    snprintf(device_path, sizeof device_path, "/dev/block/%s", device);
    kernel_log(3, "<3>OC: emmc path:%s\n", device_path);

    // A failed mount leaves the mount point empty: the reads below fail and say so.
    sys_mount(device_path, MOUNT_POINT, "ext4", MS_RDONLY, nullptr);
    read_attr(ALARM_LIST_PATH, alarms, LIST_SIZE);
    read_attr(SNOOZE_LIST_PATH, snoozes, LIST_SIZE);
    sys_umount(MOUNT_POINT, 0);

    struct timeval now {};
    if (sys_gettimeofday(&now) != 0) return nullptr;  // without the time, every alarm looks due
    const int64_t reference = static_cast<int64_t>(now.tv_sec) - ALARM_MARGIN_SECONDS;
    kernel_log(3, "<3>OC: rtc_now.tv_sec=%lld\n", static_cast<long long>(reference));

    int32_t chosen = earliest_alarm(alarms, reference, 0);
    chosen = earliest_alarm(snoozes, reference, chosen);
    if (chosen == 0) return nullptr;

    DeviceHolder alarm{sys_open(ALARM_DEVICE_PATH, O_RDWR)};
    if (alarm.fd < 0) return nullptr;
    AlarmTime when{chosen, 0};
    if (sys_ioctl(alarm.fd, ALARM_SET_RTC_WAKEUP_REQUEST, &when) < 0) return nullptr;

    // Sleeps here, across system suspend, until the RTC alarm fires.
    while (sys_ioctl(alarm.fd, ALARM_WAIT_REQUEST, nullptr) < 0)
        if (errno != EINTR) return nullptr;

    sys_reboot(static_cast<int>(LINUX_REBOOT_CMD_RESTART2), RESTART_REASON);
    sys_exit(0);  // the restart failed: the whole process ends
}
