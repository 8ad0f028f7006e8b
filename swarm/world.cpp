#include "swarm/world.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/faults.h"
#include "sim/text.h"

namespace swarm {
namespace {

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

constexpr const char* BATTERY_DIR = "/sys/class/power_supply/battery/";
constexpr const char* EMMC_HEADER = "dev:        size     erasesize name\n";

}  // namespace

const char* program_name(Program program) { return program == Program::Chargescreen ? "chargescreen" : "keywatch"; }

int split_words(std::string_view line, std::vector<std::string>& words)
{
    std::string error;
    return sim::split_words(line, words, error);
}

int attr_number(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 31);
    if (negative) value = -value;
    return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string attr_value(std::string_view bytes, size_t size)
{
    std::string_view kept = bytes.substr(0, size == 0 ? 0 : std::min(bytes.size(), size - 1));
    while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
    return std::string(kept);
}

int errno_number(const std::string& name)
{
    if (int known = sim::errno_named(name)) return known;
    char* end = nullptr;
    long value = strtol(name.c_str(), &end, 10);
    return !name.empty() && *end == '\0' && value > 0 && value < 4096 ? static_cast<int>(value) : 0;
}

int64_t parse_ms(const std::string& seconds)
{
    char* end = nullptr;
    double value = strtod(seconds.c_str(), &end);
    if (seconds.empty() || *end != '\0' || !(value >= 0) || value > 1e9) return -1;
    return static_cast<int64_t>(value * 1000 + 0.5);
}

int parse_scenario(const std::string& text, Scenario& scenario, std::string& error)
{
    scenario = Scenario{};
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        Line line;
        line.number = number;
        line.text = raw;
        if (split_words(raw, line.words) != 0) {
            error = "line " + std::to_string(number) + ": bad quoting";
            return -1;
        }
        if (line.words.empty()) continue;
        if (line.words[0] == "at") {
            if (line.words.size() < 3 || (line.when.at_ms = parse_ms(line.words[1])) < 0) {
                error = "line " + std::to_string(number) + ": at SECONDS COMMAND";
                return -1;
            }
            line.when.kind = When::At;
            line.words.erase(line.words.begin(), line.words.begin() + 2);
        }
        if (line.words[0] == "after") {
            if (line.words.size() < 4 || (line.when.after_count = atoi(line.words[2].c_str())) <= 0) {
                error = "line " + std::to_string(number) + ": after KIND COUNT COMMAND";
                return -1;
            }
            line.when.kind = When::After;
            line.when.after_kind = line.words[1];
            line.words.erase(line.words.begin(), line.words.begin() + 3);
        }
        if (line.words[0] == "until" && line.words.size() == 2) scenario.until_ms = parse_ms(line.words[1]);
        scenario.lines.push_back(std::move(line));
    }
    return 0;
}

Journal parse_journal(const std::string& text)
{
    Journal journal;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        size_t dot = raw.find('.');
        size_t space = raw.find(' ');
        if (dot == std::string::npos || space == std::string::npos || dot > space) continue;
        Entry entry;
        entry.ms = atoll(raw.substr(0, dot).c_str()) * 1000 + atoll(raw.substr(dot + 1, space - dot - 1).c_str());
        size_t kind_end = raw.find(' ', space + 1);
        entry.kind = raw.substr(space + 1, kind_end == std::string::npos ? std::string::npos : kind_end - space - 1);
        if (kind_end != std::string::npos) entry.text = raw.substr(kind_end + 1);
        journal.push_back(std::move(entry));
    }
    return journal;
}

std::string entry_bytes(const Entry& entry)
{
    std::string bytes;
    const std::string& text = entry.text;
    size_t start = text.find('"');
    if (start == std::string::npos) return bytes;
    unquote(std::string_view(text).substr(start), bytes);
    return bytes;
}

std::string entry_path(const Entry& entry) { return entry.text.substr(0, entry.text.find(' ')); }

size_t effect_position(const When& when, const Journal& journal)
{
    size_t from = 0;
    if (when.kind == When::At || (when.kind == When::After && when.at_ms > 0)) {
        from = journal.size();
        for (size_t i = 0; i < journal.size(); ++i)
            if (journal[i].ms >= when.at_ms) {
                from = i;
                break;
            }
        if (from == journal.size() || when.kind == When::At) return from;  // size: the run ended first
    }
    if (when.kind == When::Setup) return 0;
    int seen = 0;
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].kind == when.after_kind && ++seen == when.after_count) return i + 1;
    return journal.size();
}


// --- World -----------------------------------------------------------------------------

World::World(const Scenario& scenario, const Journal& journal) : scenario_(scenario), journal_(journal)
{
    for (const Line& line : scenario_.lines) apply(line, effect_position(line.when, journal_));
    for (auto& [path, effects] : files_)
        std::stable_sort(effects.begin(), effects.end(), [](const Effect& a, const Effect& b) {
            return a.position < b.position;
        });
    for (auto& [path, list] : failures_)
        std::stable_sort(list.begin(), list.end(), [](const Failure& a, const Failure& b) {
            return a.position < b.position;
        });
    for (size_t i = 0; i < journal_.size(); ++i) {
        const Entry& e = journal_[i];
        if (e.kind != "fault") continue;
        // "fault CALL [PATH] ERRNO", or "fault CALL PATH short BYTES".
        std::vector<std::string> words;
        split_words(e.text, words);
        if (words.size() < 2) continue;
        FaultHit hit;
        hit.index = i;
        hit.ms = e.ms;
        hit.call = words[0];
        hit.error = words.back();
        if (words.size() == 4 && words[2] == "short") hit.call = "short-" + words[0];
        if (words.size() >= 3) hit.path = words[1];
        hits.push_back(hit);
    }
}

void World::set(const std::string& path, size_t position, const FileState& state)
{
    std::string clean = sim::normalised(path);
    files_[clean].push_back(Effect{position, order_++, state, applying_ms_});
    if (state.exists && !state.directory) latest_bytes_[clean] = state.bytes;
    if (!state.exists) latest_bytes_.erase(clean);
    // Parents are made as needed, and removing a file leaves them.
    for (std::string dir = parent_of(clean); dir != "/"; dir = parent_of(dir)) {
        FileState d;
        d.exists = true;
        d.directory = true;
        files_[dir].push_back(Effect{position, order_++, d, applying_ms_});
    }
}

void World::apply(const Line& line, size_t position)
{
    applying_ms_ = line.when.kind == When::At ? line.when.at_ms
                   : position > 0 && position <= journal_.size() ? journal_[position - 1].ms
                                                                 : 0;
    const std::vector<std::string>& w = line.words;
    const std::string& command = w[0];
    auto file_with = [&](const std::string& path, const std::string& bytes) {
        FileState s;
        s.exists = true;
        s.bytes = bytes;
        set(path, position, s);
    };
    auto node_at = [&](const std::string& path, char type, unsigned major, unsigned minor, const std::string& extra) {
        FileState s;
        s.exists = true;
        s.node = type;
        s.major = major;
        s.minor = minor;
        s.extra = extra;
        set(path, position, s);
    };
    if (command == "file" && w.size() == 3) {
        file_with(w[1], w[2]);
    } else if (command == "attr" && w.size() == 3) {
        file_with(w[1], w[2] + "\n");
    } else if (command == "cmdline" && w.size() == 2) {
        file_with("/proc/cmdline", w[1] + "\n");
    } else if (command == "battery") {
        for (size_t i = 1; i < w.size(); ++i) {
            size_t equals = w[i].find('=');
            if (equals != std::string::npos)
                file_with(BATTERY_DIR + w[i].substr(0, equals), w[i].substr(equals + 1) + "\n");
        }
    } else if (command == "remove" && w.size() == 2) {
        set(w[1], position, FileState{});
    } else if (command == "mkdir" && w.size() == 2) {
        FileState d;
        d.exists = true;
        d.directory = true;
        set(w[1], position, d);
    } else if (command == "node" && w.size() >= 5) {
        node_at(w[1], w[2].empty() ? 'c' : w[2][0], static_cast<unsigned>(atoi(w[3].c_str())),
                static_cast<unsigned>(atoi(w[4].c_str())), w.size() > 5 ? w[5] : "");
    } else if (command == "partition" && w.size() == 3) {
        std::string digits = w[1].substr(w[1].find_last_not_of("0123456789") + 1);
        node_at("/dev/block/" + w[1], 'b', 179, static_cast<unsigned>(atoi(digits.c_str())), "partition:" + w[2]);
        FileState d;
        d.exists = true;
        d.directory = true;
        set("/.partitions/" + w[2], position, d);
        auto found = latest_bytes_.find("/proc/emmc");
        std::string table = found == latest_bytes_.end() || found->second.empty() ? EMMC_HEADER : found->second;
        file_with("/proc/emmc", table + w[1] + ": 10000000 00000200 \"" + w[2] + "\"\n");
    } else if (command == "partition-file" && w.size() == 4) {
        file_with("/.partitions/" + w[1] + "/" + w[2], w[3]);
    } else if (command == "framebuffer") {
        framebuffer = Framebuffer{};
        framebuffer.present = true;
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string& word = w[i];
            if (word.rfind("line=", 0) == 0) framebuffer.line = atoi(word.c_str() + 5);
            else if (word.rfind("bpp=", 0) == 0) framebuffer.bpp = atoi(word.c_str() + 4);
            else if (word.rfind("smem=", 0) == 0) framebuffer.smem = atoll(word.c_str() + 5);
            else if (word == "keeps-depth") framebuffer.keeps_depth = true;
            else sscanf(word.c_str(), "%dx%d", &framebuffer.width, &framebuffer.height);
        }
        if (framebuffer.line == 0) framebuffer.line = framebuffer.width;
        node_at("/dev/graphics/fb0", 'c', 29, 0, "");
    } else if (command == "framebuffer-fail" && w.size() >= 2) {
        framebuffer.failures.emplace_back(position, w[1]);
    } else if (command == "framebuffer-heal" && w.size() == 2) {
        framebuffer.failures.emplace_back(position, "heal " + w[1]);
    } else if (command == "console") {
        console_graphics_fails = w.size() > 1 && w[1] == "graphics-fails";
        node_at("/dev/tty0", 'c', 4, 0, "");
    } else if (command == "alarm-device") {
        node_at("/dev/alarm", 'c', 10, 60, "");
    } else if (command == "pictures" && w.size() == 2) {
        pictures_dir = w[1];
    } else if (command == "screenshots" && w.size() == 2) {
        screenshots_dir = w[1];
    } else if (command == "wallclock" && w.size() == 2) {
        wall_start_s = atoll(w[1].c_str());
    } else if (command == "reboot-returns") {
        reboot_returns = true;
    } else if ((command == "fail" && (w.size() == 3 || w.size() == 4)) || (command == "heal" && w.size() == 3)) {
        int error = command == "heal" ? 0 : w.size() > 3 ? errno_number(w[3]) : EIO;
        failures_[sim::normalised(w[1])].push_back(Failure{position, order_++, w[2], error, applying_ms_});
    } else if (command == "inotify-fail") {
        inotify_failures.emplace_back(position, w.size() > 1 ? errno_number(w[1]) : EINTR);
    } else if (command == "until" || command == "monotonic" || command == "uevent" || command == "uevent-padded" ||
               command == "uevent-overflow" || command == "key" || command == "input" || command == "input-hangup" ||
               command == "poll-fail" || command == "alarm-fire" || command == "alarm-interrupt" ||
               command == "alarm-fail" || command == "heal-faults" || command == "sample" || command == "end" ||
               command == "fault" || command == "short" || command == "cpu") {
        // Journaled by the simulator when they happen, or no part of the phone's files (the
        // CPU's NEON changes how the screen draws, never what).
    } else {
        unknown_commands.push_back(command);
    }
}

FileState World::file(const std::string& path, size_t at) const
{
    FileState state;
    auto found = files_.find(sim::normalised(path));
    if (found == files_.end()) return state;
    for (const Effect& effect : found->second) {
        if (effect.position > at) break;
        // A directory made as a parent does not replace a file at that path.
        if (effect.state.directory && state.exists && !state.directory) continue;
        state = effect.state;
    }
    return state;
}

bool World::directory_exists(const std::string& path, size_t at) const
{
    FileState state = file(path, at);
    return state.exists && state.directory;
}

int World::failure(const std::string& path, const std::string& op, size_t at) const
{
    auto found = failures_.find(sim::normalised(path));
    if (found == failures_.end()) return 0;
    int error = 0;
    for (const Failure& f : found->second) {
        if (f.position > at) break;
        if (f.op == op) error = f.error;
    }
    return error;
}

bool World::ever_fails(const std::string& path, const std::string& op) const
{
    auto found = failures_.find(sim::normalised(path));
    if (found == failures_.end()) return false;
    for (const Failure& f : found->second)
        if (f.op == op && f.error != 0) return true;
    return false;
}

std::optional<std::string> World::read_attr(const std::string& path, size_t at, size_t size) const
{
    FileState state = file(path, at);
    if (!state.exists || state.directory || state.node != 0) return std::nullopt;
    if (failure(path, "open", at) != 0 || failure(path, "read", at) != 0) return std::nullopt;
    std::string value = attr_value(state.bytes, size);
    if (value.empty()) return std::nullopt;
    return value.substr(0, value.find('\0'));
}

bool World::faulted_after_open(const std::string& path, size_t open_entry, const std::vector<std::string>& calls) const
{
    const std::string clean = sim::normalised(path);
    size_t next_hit = 0;
    while (next_hit < hits.size() && hits[next_hit].index <= open_entry) ++next_hit;
    for (size_t i = open_entry + 1; i < journal_.size() && next_hit < hits.size(); ++i) {
        const Entry& e = journal_[i];
        if (e.kind == "open" && sim::normalised(entry_path(e)) == clean) return false;
        if (hits[next_hit].index != i) continue;
        const FaultHit& hit = hits[next_hit++];
        if (sim::normalised(hit.path) == clean && std::find(calls.begin(), calls.end(), hit.call) != calls.end()) return true;
    }
    return false;
}

std::optional<std::string> World::read_opened(const std::string& path, size_t open_entry, size_t size) const
{
    if (faulted_after_open(path, open_entry, {"open", "read"})) return std::nullopt;
    return read_attr(path, open_entry, size);
}

std::vector<size_t> World::changes_of(const std::string& path) const
{
    std::vector<size_t> positions;
    for (const auto& [position, ms] : change_times_of(path)) positions.push_back(position);
    return positions;
}

std::vector<std::pair<size_t, int64_t>> World::change_times_of(const std::string& path) const
{
    std::vector<std::pair<size_t, int64_t>> changes;
    std::string clean = sim::normalised(path);
    auto files = files_.find(clean);
    if (files != files_.end())
        for (const Effect& e : files->second) changes.emplace_back(e.position, e.ms);
    auto failures = failures_.find(clean);
    if (failures != failures_.end())
        for (const Failure& f : failures->second) changes.emplace_back(f.position, f.ms);
    std::sort(changes.begin(), changes.end());
    return changes;
}

}  // namespace swarm
