#include "swarm/checkers/readings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace swarm {

RunRecord::RunRecord(Program p, const std::string& d, const std::string& scenario_text, const RunOutput& o)
    : program(p), dir(d), journal(parse_journal(o.journal)), output(o), world(Scenario{}, Journal{})
{
    if (parse_scenario(scenario_text, scenario, scenario_error) != 0) scenario = Scenario{};
    world = World(scenario, journal);
}

std::string battery(const char* name) { return std::string(BATTERY) + name; }

Verdict holds(const std::string& why) { return Verdict{true, why}; }
Verdict not_applicable(const std::string& why) { return Verdict{true, "does not apply: " + why}; }
Verdict broken(const std::string& why) { return Verdict{false, why}; }

std::string at_time(int64_t ms) { return seconds_text(ms) + " s"; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

size_t find_entry(const Journal& j, const std::string& kind, const std::string& text_prefix, size_t from)
{
    for (size_t i = from; i < j.size(); ++i)
        if (j[i].kind == kind && starts_with(j[i].text, text_prefix)) return i;
    return NONE;
}

size_t end_entry(const Journal& j)
{
    for (size_t i = j.size(); i-- > 0;)
        if (j[i].kind == "end") return i;
    return NONE;
}

int64_t run_end_ms(const Journal& j) { return j.empty() ? 0 : j.back().ms; }

bool regular_file(const World& w, const std::string& path, size_t at)
{
    FileState s = w.file(path, at);
    return s.exists && !s.directory && s.node == 0;
}

std::optional<std::string> command_line(const RunRecord& run, int which)
{
    size_t at = NONE;
    for (int i = 0; i < which; ++i) at = find_entry(run.journal, "open", "/proc/cmdline ", at == NONE ? 0 : at + 1);
    if (at == NONE) return std::nullopt;
    return run.world.read_opened("/proc/cmdline", at, run.program == Program::Chargescreen ? 2048 : 4096);
}

std::vector<Update> battery_updates(const Journal& j)
{
    std::vector<Update> updates;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "open" || !starts_with(j[i].text, "/sys/power/wake_lock ")) continue;
        size_t end = find_entry(j, "open", "/sys/power/wake_unlock ", i + 1);
        updates.push_back({i, end == NONE ? j.size() : end});
    }
    return updates;
}

bool names_battery(const std::string& message)
{
    std::string header = message.substr(0, std::min<size_t>(message.size(), 1023));
    header = header.substr(0, header.find('\0'));
    for (char& c : header) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return header.find("power_supply/battery") != std::string::npos;
}

StateTrace state_trace(const Journal& j)
{
    StateTrace trace;
    size_t loop_start = NONE;
    int changed_from = -2;  // the old state of the last logged transition since the loop started
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        const std::string line = entry_bytes(j[i]);
        int a = 0, b = 0;
        if (sscanf(line.c_str(), "<3>OC: ui_ctrl_status: %d -> %d", &a, &b) == 2) {
            trace.changes.emplace_back(i, b);
            if (loop_start != NONE) changed_from = a;
        } else if (line == "<3>OC: change led status to charging from die") {
            trace.changes.emplace_back(i, 2);
        } else if (sscanf(line.c_str(), "<3>OC: leave led update loop, allow bootup=%d, ui_ctrl_status=%d", &a, &b) == 2) {
            // The thread logs the state after it let go of the lock: an update may have
            // changed it from that value already, and logged so first.
            if (changed_from != b) {
                trace.changes.emplace_back(i, b);
                size_t read = i;
                while (read > 0 && !(j[read].kind == "open" && starts_with(j[read].text, battery("batt_vol_now") + " "))) --read;
                trace.early.push_back({read, i, b});
            }
            changed_from = -2;
            if (loop_start != NONE) trace.voltage_loop.emplace_back(loop_start, i);
            loop_start = NONE;
        } else if (starts_with(line, "<3>OC: ledupdate_thread_routine starts.")) {
            loop_start = i;
            changed_from = -2;
        } else if (loop_start != NONE && (line == "<3>OC: allow bootup, thread exit" || starts_with(line, "<3>OC: read batt_vol_now failed"))) {
            trace.voltage_loop.emplace_back(loop_start, i);
            loop_start = NONE;
        }
    }
    if (loop_start != NONE) trace.voltage_loop.emplace_back(loop_start, SIZE_MAX);
    return trace;
}

int StateTrace::at(size_t entry) const
{
    int state = -1;
    for (const auto& [index, value] : changes) {
        if (index > entry) break;
        state = value;
    }
    return state;
}

bool StateTrace::loop_runs(size_t from, size_t to) const
{
    for (const auto& [a, b] : voltage_loop)
        if (a <= to && b >= from && b > a + 1) return true;
    return false;
}

bool kernel_log_silenced(const RunRecord& run)
{
    const FileState node = run.world.file("/dev/__kmsg__", 0);
    if (node.exists && !(node.node == 'c' && node.major == 1 && node.minor == 11)) return true;
    if (fault_hit(run, {"mknod"}, {}) || fault_hit(run, {}, {"/dev/__kmsg__"})) return true;
    return find_entry(run.journal, "kmsg") == NONE;
}

std::vector<std::pair<size_t, int>> level_trace(const RunRecord& run)
{
    std::vector<std::pair<size_t, int>> levels;
    const std::string path = battery("capacity");
    for (size_t i = 0; i < run.journal.size(); ++i) {
        const Entry& e = run.journal[i];
        if (e.kind != "open" || !starts_with(e.text, path + " ")) continue;
        if (fault_hit(run, {}, {path}, i, i + 2)) {
            levels.emplace_back(i, INT_MIN);  // unknown
            continue;
        }
        std::optional<std::string> value = run.world.read_attr(path, i, 1024);
        if (value) levels.emplace_back(i, attr_number(*value));
    }
    return levels;
}

size_t first_update_end(const Journal& j)
{
    size_t found = find_entry(j, "open", "/sys/power/wake_unlock ");
    return found == NONE ? j.size() : found + 1;
}

bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& path_prefixes,
               size_t from, size_t to)
{
    for (const FaultHit& hit : run.world.hits) {
        if (hit.index < from || hit.index > to) continue;
        if (!calls.empty() && std::find(calls.begin(), calls.end(), hit.call) == calls.end()) continue;
        if (!path_prefixes.empty() &&
            std::none_of(path_prefixes.begin(), path_prefixes.end(), [&](const std::string& p) { return starts_with(hit.path, p); }))
            continue;
        return true;
    }
    return false;
}

}  // namespace swarm
