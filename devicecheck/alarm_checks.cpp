// The off-mode alarm: the alarm driver, the userdata partition, and with --alarms the two
// alarm lists on it.
//
// The lists can be read only with the partition mounted. The mount is read-only, and also
// "noload": without it, ext4 replays the journal of a file system that was not cleanly
// unmounted even on a read-only mount, writing to the partition as it does (and a
// read-only block device then makes the mount fail). With it the journal is left alone, so
// a list written shortly before a crash may read as it was before. A running Android has
// the partition mounted read-write on /data, and the kernel refuses a second, read-only
// mount of it (EBUSY): the lists are read in recovery or in the off-mode ramdisk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/time.h>

#include "chargescreen/offmode_alarm.h"
#include "common/attr_files.h"
#include "common/kernel.h"
#include "devicecheck/checks.h"

namespace devicecheck {
namespace {

// A mount point of devicecheck's own on the tmpfs of /dev, so that nothing of the
// programs' is touched; it stays behind, empty.
constexpr const char* MOUNT_POINT = "/dev/.devicecheck-userdata";
constexpr unsigned long MOUNT_FLAGS = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr const char* MOUNT_OPTIONS = "noload";
// The lists, relative to the top of the partition.
constexpr const char* LIST_NAMES[] = {"misc/offalarm", "misc/offalarm_snooze"};

void check_lists(const std::string& device_path, Report& report)
{
    if (sys_mkdir(MOUNT_POINT, 0700) != 0 && errno != EEXIST) {
        report.add(CHARGESCREEN, "alarm lists", Verdict::Warn,
                   std::string("no mount point ") + MOUNT_POINT + ": " + error_text(errno), "not read");
        return;
    }
    if (sys_mount(device_path.c_str(), MOUNT_POINT, "ext4", MOUNT_FLAGS, MOUNT_OPTIONS) != 0) {
        const int error = errno;
        report.add(CHARGESCREEN, "alarm lists", Verdict::Warn,
                   "a read-only mount of " + device_path + " fails: " + error_text(error) +
                       (error == EBUSY ? " (mounted read-write elsewhere, as on a running Android)" : ""),
                   error == EBUSY ? "not read; chargescreen mounts it in off-mode charging, where nothing else has it"
                                  : "chargescreen's own mount (ext4, read-only) may fail alike: then no alarm rings");
        return;
    }
    std::string found;
    char lists[2][LIST_SIZE] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string path = std::string(MOUNT_POINT) + "/" + LIST_NAMES[i];
        const int length = read_attr(path.c_str(), lists[i], LIST_SIZE);
        if (length < 0) lists[i][0] = '\0';
        found += std::string(i == 0 ? "" : ", ") + LIST_NAMES[i] + " " +
                 (length < 0 ? "cannot be read: " + error_text(errno) : quoted(lists[i]));
    }
    const bool unmounted = sys_umount(MOUNT_POINT, 0) == 0;
    if (!unmounted) found += "; unmounting " + std::string(MOUNT_POINT) + " fails: " + error_text(errno);

    struct timeval now {};
    if (sys_gettimeofday(&now) != 0) {
        report.add(CHARGESCREEN, "alarm lists", Verdict::Warn, found, "without the time of day nothing can be chosen");
        return;
    }
    const int64_t reference = static_cast<int64_t>(now.tv_sec) - ALARM_MARGIN_SECONDS;
    const int32_t chosen = earliest_alarm(lists[1], reference, earliest_alarm(lists[0], reference, 0));
    const std::string effect =
        chosen == 0 ? "nothing later than the clock less 15 s: no alarm is armed"
                    : "chargescreen would arm " + std::to_string(chosen) + ", " +
                          std::to_string(chosen - now.tv_sec) + " s from now, and restart with \"oem-33\" then";
    report.add(CHARGESCREEN, "alarm lists", unmounted ? Verdict::Ok : Verdict::Warn, found, effect);
}

}  // namespace

void check_alarm(Context& context, Report& report)
{
    const Node alarm = probe(ALARM_DEVICE_PATH);
    if (!alarm.exists || !S_ISCHR(alarm.st.st_mode)) {
        report.add(CHARGESCREEN, "/dev/alarm", Verdict::Fail,
                   alarm.exists ? std::string("not a character device") : error_text(alarm.error),
                   "alarms set before the phone was switched off never ring");
    } else {
        // Opened for reading only: such a descriptor can set no alarm, and closing it
        // cancels none.
        const int fd = sys_open(ALARM_DEVICE_PATH, O_RDONLY);
        if (fd < 0) {
            report.add(CHARGESCREEN, "/dev/alarm", Verdict::Fail, "cannot be opened: " + error_text(errno),
                       "alarms set before the phone was switched off never ring");
        } else {
            sys_close(fd);
            report.add(CHARGESCREEN, "/dev/alarm", Verdict::Ok, "character device, opens",
                       "chargescreen arms the RTC wake-up alarm here; whether the driver takes the request cannot "
                       "be known without setting an alarm");
        }
    }

    char device[PARTITION_FIELD_SIZE];
    if (read_userdata_device(device) != 0) {
        const Node table = probe(PARTITION_TABLE_PATH);
        report.add(CHARGESCREEN, "userdata", Verdict::Fail,
                   table.exists ? "no \"userdata\" line in /proc/emmc" : "/proc/emmc: " + error_text(table.error),
                   "chargescreen logs \"could not find userdata partition\": no alarm ever rings");
        return;
    }
    const std::string device_path = std::string("/dev/block/") + device;
    const Node block = probe(device_path.c_str());
    if (!block.exists || !S_ISBLK(block.st.st_mode)) {
        report.add(CHARGESCREEN, "userdata", Verdict::Fail,
                   device_path + ": " + (block.exists ? std::string("not a block device") : error_text(block.error)),
                   "chargescreen's mount fails: both lists read as empty, no alarm ever rings");
        return;
    }
    report.add(CHARGESCREEN, "userdata", Verdict::Ok, device_path + ", a block device",
               "chargescreen mounts it read-only (ext4) on /offalarm for the alarm lists");

    if (context.options.alarms)
        check_lists(device_path, report);
    else
        report.add(CHARGESCREEN, "alarm lists", Verdict::Ok, "not read (--alarms mounts the partition read-only)",
                   "chargescreen arms the earliest listed time later than the clock less 15 s");
}

}  // namespace devicecheck
