// keywatch's mode, its die-battery wait, and the input devices that can report the power
// key. The devices are only asked who they are and which keys they have.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/kernel.h"
#include "devicecheck/checks.h"
#include "keywatch/input_mux.h"
#include "keywatch/key_watcher.h"

namespace devicecheck {
namespace {

// One bit per key code from 0 to KEY_MAX inclusive, rounded up to whole bytes.
constexpr size_t KEY_BITMAP_SIZE = KEY_MAX / 8 + 1;

// Bits are counted from the low bit of each byte, as EVIOCGBIT fills them: KEY_POWER, 116, is bit
// 4 of byte 14.
bool bit_set(const uint8_t* bits, unsigned bit) { return (bits[bit / 8] & (1u << (bit % 8))) != 0; }

std::string number(long value) { return std::to_string(value); }

void check_hold_time(const Context& context, Report& report)
{
    const Attr debounce = read_value(DEBOUNCE_PATH, 32);
    // debounce_hold_time's result counts as a hold time only when it is 1 or more; an unreadable
    // or empty attribute counts as 0.
    const int asked = debounce.ok() ? debounce_hold_time(debounce.text.c_str()) : 0;
    // Long-press mode comes from either source: a positive debounce value, or the command line
    // asking for it, which is consulted only when it was read.
    const bool long_press = asked >= 1 || (context.cmdline_read && long_press_requested(context.cmdline.c_str()));
    // When long-press is asked for only on the command line, the hold is DEFAULT_HOLD_TIME_MS.
    const int hold = asked >= 1 ? asked : DEFAULT_HOLD_TIME_MS;
    std::string found = debounce.ok() ? quoted(debounce.text) : no_value(debounce);
    // Found gets ": N ms" for a positive hold, ": not a positive number" for a readable value that
    // gives none, and nothing more when the attribute gives no value.
    found += asked >= 1 ? ": " + number(asked) + " ms" : debounce.ok() ? ": not a positive number" : "";
    const std::string effect = long_press ? "long-press mode: holding the power key " + number(hold) +
                                                " ms restarts the phone (\"oem-88\")"
                                          : "release mode: letting go of the power key restarts the phone (\"oem-88\")";
    report.add(KEYWATCH, "powerkey_debounce_ms", Verdict::Ok, found, effect);
}

void check_battery_wait(const Context& context, Report& report)
{
    // The wait applies only when the command line was read and asks for the boot-voltage gate;
    // otherwise the key is watched at once.
    if (!context.cmdline_read || !boot_voltage_gated(context.cmdline.c_str())) {
        report.add(KEYWATCH, "die-battery wait", Verdict::Ok, "not asked for", "the key is watched at once");
        return;
    }
    const std::string threshold = number(context.boot_threshold) + " mV";
    // A voltage equal to the threshold counts as reached: 3400 mV against a 3400 mV threshold is
    // ok.
    if (!context.voltage_now_read)
        report.add(KEYWATCH, "die-battery wait", Verdict::Warn, "neither batt_vol_now nor batt_vol can be read",
                   "keywatch logs \"ERROR: cannot read batt_vol\" and watches the key at once");
    else if (context.voltage_now >= context.boot_threshold)
        report.add(KEYWATCH, "die-battery wait", Verdict::Ok, number(context.voltage_now) + " mV, threshold " + threshold,
                   "the key is watched at once");
    else
        report.add(KEYWATCH, "die-battery wait", Verdict::Warn, number(context.voltage_now) + " mV, threshold " + threshold,
                   "the key is not watched until the voltage reaches " + threshold + " (read every 3 s)");
}

// The entries of the input directory, sorted; -1 when it cannot be read.
int input_entries(std::vector<std::string>& names)
{
    DIR* dir = sys_opendir(INPUT_DIR);
    if (dir == nullptr) return -1;
    // "." and ".." are skipped so that only real entries are counted and probed.
    while (struct dirent* entry = sys_readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    sys_closedir(dir);
    // The sort is by bytes, so event10 lists before event2.
    std::sort(names.begin(), names.end());
    return 0;
}

// keywatch's watch on the directory: an inotify instance that can watch it. 0, or errno.
int directory_watch_error()
{
    const int fd = sys_inotify_init();
    if (fd < 0) return errno;
    // errno is taken before sys_close can change it; the instance is closed at once, since only
    // whether the watch can be added matters.
    const int error = sys_inotify_add_watch(fd, INPUT_DIR, IN_CREATE | IN_DELETE) < 0 ? errno : 0;
    sys_close(fd);
    return error;
}

// One node of the input directory: what keywatch makes of it. True when it reports the
// power key.
bool check_device(const std::string& path, Report& report)
{
    const Node node = probe(path.c_str());
    // A missing entry, or anything but a character device, is reported ok, because keywatch skips
    // it.
    if (!node.exists || !S_ISCHR(node.st.st_mode)) {
        report.add(KEYWATCH, path, Verdict::Ok, "not a device node", "keywatch leaves it out");
        return false;
    }
    const int fd = sys_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        report.add(KEYWATCH, path, Verdict::Warn, "cannot be opened: " + error_text(errno),
                   "keywatch cannot open it either: left out");
        return false;
    }
    int version = 0;
    struct input_id id {};
    uint8_t keys[KEY_BITMAP_SIZE] = {};
    bool power = false;
    // The questions go version, then identity, then key bits; the first that fails decides the
    // item, and only a device that answers all three can report the power key.
    if (sys_ioctl(fd, EVIOCGVERSION, &version) != 0) {
        report.add(KEYWATCH, path, Verdict::Ok, "not an event device (no EVIOCGVERSION)", "keywatch leaves it out");
    } else if (sys_ioctl(fd, EVIOCGID, &id) != 0) {
        report.add(KEYWATCH, path, Verdict::Warn, "an event device without an identity (EVIOCGID fails)",
                   "keywatch leaves it out: its keys do nothing");
    } else {
        char found[96];
        // The version packs major, minor and patch into bytes: 0x010001 prints as 1.0.1.
        snprintf(found, sizeof found, "event device %d.%d.%d, bus 0x%04x vendor 0x%04x product 0x%04x", version >> 16,
                 (version >> 8) & 0xff, version & 0xff, id.bustype, id.vendor, id.product);
        if (sys_ioctl(fd, EVIOCGBIT(EV_KEY, KEY_BITMAP_SIZE), keys) < 0) {
            report.add(KEYWATCH, path, Verdict::Warn, std::string(found) + ", keys unknown (EVIOCGBIT fails)",
                       "keywatch watches it; whether it has the power key cannot be known");
        } else {
            power = bit_set(keys, KEY_POWER);
            report.add(KEYWATCH, path, Verdict::Ok, std::string(found) + (power ? ", power key" : ", no power key"),
                       power ? "keywatch watches it: its power key restarts the phone"
                             : "keywatch watches it; its events are no power-key gesture");
        }
    }
    sys_close(fd);
    return power;
}

}  // namespace

void check_keys(Context& context, Report& report)
{
    check_hold_time(context, report);
    check_battery_wait(context, report);

    std::vector<std::string> names;
    const int watch_error = directory_watch_error();
    // A failed watch is reported before a failed listing; in the second case errno is still the
    // one sys_opendir left.
    if (watch_error != 0 || input_entries(names) != 0) {
        report.add(KEYWATCH, INPUT_DIR, Verdict::Fail,
                   error_text(watch_error != 0 ? watch_error : errno) + (watch_error != 0 ? " (inotify watch)" : ""),
                   "keywatch logs \"ERROR: init_getevet failed!\" and restarts the phone (\"oem-88\") as soon as it "
                   "starts");
        return;
    }
    report.add(KEYWATCH, INPUT_DIR, Verdict::Ok,
               number(static_cast<long>(names.size())) + (names.size() == 1 ? " entry" : " entries") + ", watchable",
               "keywatch watches it for devices that come and go");

    std::string with_power;
    for (const std::string& name : names) {
        const std::string path = std::string(INPUT_DIR) + "/" + name;
        // Each device that reports KEY_POWER is appended, with the paths joined by ", ".
        if (check_device(path, report)) with_power += (with_power.empty() ? "" : ", ") + path;
    }
    // Finding no power key among the devices present is a FAIL, even though devices that appear
    // later would still be watched.
    if (with_power.empty())
        report.add(KEYWATCH, "power key", Verdict::Fail, "no input device reports KEY_POWER",
                   "the power key does nothing in off-mode charging (a device that appears later is still watched)");
    else
        report.add(KEYWATCH, "power key", Verdict::Ok, "on " + with_power, "keywatch sees the power key");
}

}  // namespace devicecheck
