// The alarm chargescreen arms is the earliest time in the userdata partition's alarm lists
// (misc/offalarm and misc/offalarm_snooze) later than the wall clock less 15 s, and none
// when no listed time is due; it stays armed until it fires, and its firing restarts the
// phone with "oem-33", which nothing else does.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {
namespace {

// The device named on the first line of the partition table whose name is "userdata",
// quotes included; empty when there is none. Only the first 1023 bytes count.
std::string userdata_device(std::string table)
{
    table = table.substr(0, 1023);
    table = table.substr(0, table.find('\0'));
    size_t start = 0;
    while (start < table.size()) {
        size_t newline = table.find('\n', start);
        std::string line = table.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        start = newline == std::string::npos ? table.size() : newline + 1;
        size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos || colon == 0 || colon > 15) continue;
        std::vector<std::string> fields;
        size_t at = colon + 1;
        while (fields.size() < 3) {
            while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) ++at;
            size_t end = at;
            while (end < line.size() && (fields.size() == 2 ? !isspace(static_cast<unsigned char>(line[end])) : line[end] != ' ')) ++end;
            if (end == at || end - at > 15) break;
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        if (fields.size() == 3 && fields[2] == "\"userdata\"") return line.substr(0, colon);
    }
    return {};
}

// The smallest listed time later than `reference`, 0 for none.
int64_t earliest_listed(const std::string& list, int64_t reference, int64_t chosen)
{
    size_t at = 0;
    while (at < list.size()) {
        size_t i = at;
        while (i < list.size() && isspace(static_cast<unsigned char>(list[i]))) ++i;
        bool negative = false;
        if (i < list.size() && (list[i] == '+' || list[i] == '-')) negative = list[i++] == '-';
        int64_t value = 0;
        size_t digits = i;
        while (i < list.size() && isdigit(static_cast<unsigned char>(list[i])) && value < (int64_t{1} << 33)) value = value * 10 + (list[i++] - '0');
        if (negative) value = -value;
        if (i > digits && value >= INT32_MIN && value <= INT32_MAX && value > reference && (chosen == 0 || value <= chosen))
            chosen = value;
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return chosen;
}

}  // namespace

Verdict offmode_alarm_is_armed_and_fires(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    if (fault_hit(run, {"mount", "umount", "gettimeofday", "mkdir"}, {}) ||
        fault_hit(run, {}, {"/proc/emmc", "/offalarm", "/dev/alarm", "/dev/block"}))
        return not_applicable("faults hit the alarm's files or calls");
    const size_t set = find_entry(j, "alarm-set");
    const size_t table_open = find_entry(j, "open", "/proc/emmc ");
    // A power-off or a restart ends the alarm thread wherever it is.
    const size_t end = end_entry(j);
    const bool went_off = end != NONE && j[end].text != "time-limit" && j[end].text != "scenario";
    int64_t chosen = 0;
    if (table_open != NONE) {
        const FileState table = w.file("/proc/emmc", table_open);
        std::string device;
        if (regular_file(w, "/proc/emmc", table_open) && !w.failure("/proc/emmc", "open", table_open) &&
            !w.failure("/proc/emmc", "read", table_open))
            device = userdata_device(table.bytes);
        const size_t mount = device.empty() ? NONE : find_entry(j, "mount", "/dev/block/" + device + " ", table_open);
        const size_t umount = find_entry(j, "umount", "/offalarm ", table_open);
        if (!device.empty() && (mount == NONE || umount == NONE)) {
            if (went_off) return holds("the phone went off (end " + j[end].text + ") before the alarm thread had read the lists");
            return broken("the userdata partition " + device + " was not mounted and unmounted");
        }
        std::string partition;
        if (mount != NONE) {
            const FileState node = w.file("/dev/block/" + device, mount);
            if (node.exists && node.node == 'b' && starts_with(node.extra, "partition:") && !w.failure("/offalarm", "mount", mount))
                partition = node.extra.substr(10);
        }
        if (umount != NONE) {
            const int64_t reference = w.wall_start_s + j[umount].ms / 1000 - 15;
            for (const char* list : {"misc/offalarm", "misc/offalarm_snooze"}) {
                const std::string phone_path = std::string("/offalarm/") + list;
                const size_t opened = find_entry(j, "open", phone_path + " ", mount);
                if (partition.empty() || opened == NONE || w.failure(phone_path, "open", opened) || w.failure(phone_path, "read", opened))
                    continue;
                chosen = earliest_listed(w.read_attr("/.partitions/" + partition + "/" + list, opened, 256).value_or(""), reference, chosen);
            }
        }
    }
    const size_t device_open = find_entry(j, "open", "/dev/alarm ");
    const FileState alarm = device_open == NONE ? FileState{} : w.file("/dev/alarm", device_open);
    const bool device_works = alarm.exists && alarm.node == 'c' && alarm.major == 10 && alarm.minor == 60 &&
                              !w.failure("/dev/alarm", "open", device_open) && !w.failure("/dev/alarm", "ioctl", device_open);
    const std::string expected = "type=0 sec=" + std::to_string(chosen) + " nsec=0";
    if (chosen == 0 && set != NONE) return broken("an alarm was armed (" + j[set].text + ") though no listed time is due");
    if (chosen != 0 && device_works && set == NONE && went_off)
        return holds("the phone went off (end " + j[end].text + ") before the alarm was armed");
    if (chosen != 0 && device_works && set == NONE) return broken("no alarm was armed, but " + std::to_string(chosen) + " is the earliest time due");
    if (set != NONE && j[set].text != expected)
        return broken("the alarm armed is " + j[set].text + ", but the earliest listed time later than the wall clock less 15 s is " + std::to_string(chosen));
    // A fired alarm restarts the phone with "oem-33".
    // The armed alarm stays armed, through signals, until it fires or the wait fails.
    int64_t due = INT64_MAX;
    if (set != NONE) {
        const size_t wait = find_entry(j, "alarm-wait", "", set);
        for (size_t i = 0; wait != NONE && i < j.size() && due == INT64_MAX; ++i) {
            if (j[i].kind == "alarm-fail") break;
            if (j[i].kind != "alarm-fire" || (i < set && !starts_with(j[i].text, "mask="))) continue;
            if (!starts_with(j[i].text, "mask="))
                return broken("the alarm armed at " + at_time(j[set].ms) + " was no longer armed when it fired at " + at_time(j[i].ms));
            due = std::max(j[i].ms, j[wait].ms);
        }
    }
    const size_t restart = find_entry(j, "restart", "\"oem-33\"");
    if (restart != NONE && (due == INT64_MAX || j[restart].ms < due)) return broken("the phone restarted with oem-33 at " + at_time(j[restart].ms) + " though no alarm fired");
    if (due != INT64_MAX && restart == NONE) {
        if (went_off && j[end].ms <= due) return holds("the phone went off first");
        if (run_end_ms(j) > due) return broken("the alarm fired at " + at_time(due) + " but the phone did not restart with oem-33");
    }
    if (restart != NONE && j[restart].ms > due + 1) return broken("the alarm fired at " + at_time(due) + " but the restart came at " + at_time(j[restart].ms));
    if (set == NONE) return holds(table_open == NONE ? "the alarm thread did not look for alarms" : "no alarm due, none armed");
    return holds("armed " + std::to_string(chosen) + (restart != NONE ? ", fired and restarted" : due != INT64_MAX ? ", fired" : ""));
}

}  // namespace swarm
