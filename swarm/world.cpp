/*
 * Rebuilds, from a scenario and the journal its run wrote, the phone's files and the failures in
 * force as they stood at each journal position, for the checkers to compare with what the programs
 * did. The constructor places each scenario line at the journal entry where its conditions were
 * met (effect_of), records the file changes, failures and heals the line makes, sorts them by that
 * position, closes each failure at the heal that ends it, and collects the fault hits the
 * simulator journaled. Queries then take a journal position and replay the changes up to it.
 * Positions are journal indexes; a change at position p is seen by a query at p.
 */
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

constexpr int64_t sim_ns_per_ms = 1000000;

// "/a/b" gives "/a"; "/a" and a path without a slash give "/".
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

// Parses like atoi: leading whitespace, one sign, then digits; anything after them is ignored and
// no digits give 0.
int attr_number(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // `negative` is set only for '-'; a '+' is skipped.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 31);
    if (negative) value = -value;
    // "99999999999" gives INT32_MAX, and "-99999999999", saturated at -2^31, gives INT32_MIN.
    return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string attr_value(std::string_view bytes, size_t size)
{
    // At most size - 1 bytes are kept, as a read leaving room for a terminator would: "42\n" with
    // size 2 gives "4", with size 8 gives "42".
    std::string_view kept = bytes.substr(0, size == 0 ? 0 : std::min(bytes.size(), size - 1));
    while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
    return std::string(kept);
}

int64_t parse_ms(const std::string& seconds)
{
    int64_t ns = 0;
    if (sim::parse_seconds(seconds, ns) != 0) return -1;
    // Rounds to the nearest millisecond: 1500000 ns gives 2 and 1499999 ns gives 1; a text the
    // simulator cannot parse gives -1.
    return (ns + sim_ns_per_ms / 2) / sim_ns_per_ms;
}

int parse_scenario(const std::string& text, Scenario& scenario, std::string& error)
{
    // The scenario is reset first, so it holds no old lines on failure or when filled again.
    scenario = Scenario{};
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Numbers count every raw line, blank and comment lines too, so they match the file as
        // written.
        ++number;
        sim::ScenarioLine read;
        if (sim::parse_scenario_line(raw, read, error) != 0) {
            error = "line " + std::to_string(number) + ": " + error;
            return -1;
        }
        if (read.words.empty()) continue;
        Line line;
        line.number = number;
        line.text = raw;
        line.conditions = std::move(read.conditions);
        line.words = std::move(read.words);
        // A later until line overrides an earlier one.
        if (line.words[0] == "until") scenario.until_ms = parse_ms(line.words[1]);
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
        // A line needs a dot before its first space, as in "12.034 open /x"; any other line is
        // skipped.
        if (dot == std::string::npos || space == std::string::npos || dot > space) continue;
        Entry entry;
        // The digits after the dot are added as milliseconds: "12.034" gives 12034.
        entry.ms = atoll(raw.substr(0, dot).c_str()) * 1000 + atoll(raw.substr(dot + 1, space - dot - 1).c_str());
        // An optional "@THREAD" word follows the time; the kind then starts after the next space,
        // and a line ending after the thread is skipped.
        if (raw.compare(space + 1, 1, "@") == 0) {
            entry.thread = atoi(raw.c_str() + space + 2);
            space = raw.find(' ', space + 1);
            if (space == std::string::npos) continue;
        }
        // The kind runs to the next space and the rest of the line is its text; with no further
        // space the text stays empty.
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
    // The quoted part starts at the first double quote; an entry without one gives no bytes.
    size_t start = text.find('"');
    if (start == std::string::npos) return bytes;
    unquote(std::string_view(text).substr(start), bytes);
    return bytes;
}

// The text up to its first space, or all of it when there is none.
std::string entry_path(const Entry& entry) { return entry.text.substr(0, entry.text.find(' ')); }

Effect effect_of(const std::vector<sim::Condition>& conditions, const Journal& journal)
{
    // Each condition is armed where the one before was met, and met at a later place.
    Effect effect;
    for (const sim::Condition& c : conditions) {
        // Once a condition was not met the rest cannot be, and the line takes the journal's end as
        // its position, which a query on any entry never reaches.
        if (effect.position >= journal.size()) return Effect{journal.size(), effect.ms};
        size_t i = effect.position;
        if (c.kind == sim::Condition::Kind::At || c.kind == sim::Condition::Kind::In) {
            // At is an absolute time; In counts from where the condition before was met.
            const int64_t ns = c.kind == sim::Condition::Kind::At ? c.ns : effect.ms * sim_ns_per_ms + c.ns;
            // Time never moves back: an At earlier than the previous condition keeps the later
            // time; the position becomes the first entry at or after it.
            effect.ms = std::max(effect.ms, (ns + sim_ns_per_ms / 2) / sim_ns_per_ms);
            while (i < journal.size() && journal[i].ms < effect.ms) ++i;
            effect.position = i;
            continue;
        }
        // A journal condition needs its count-th entry of that kind whose text contains the
        // substring, an empty substring matching every entry.
        int seen = 0;
        for (; i < journal.size(); ++i)
            if (journal[i].kind == c.journal_kind &&
                (c.contains.empty() || journal[i].text.find(c.contains) != std::string::npos) && ++seen == c.count)
                break;
        // For example, with a count of 2 and only one matching entry left, the line is never
        // applied.
        if (i == journal.size()) return Effect{journal.size(), effect.ms};
        effect.position = i + 1;
        effect.ms = journal[i].ms;
    }
    return effect;
}


// --- World -----------------------------------------------------------------------------

World::World(const Scenario& scenario, const Journal& journal) : scenario_(scenario), journal_(journal)
{
    for (const Line& line : scenario_.lines) {
        // Lines are applied in scenario order, so a change's order among those at one position
        // follows the lines.
        const Effect effect = effect_of(line.conditions, journal_);
        // Stamped on every change and failure the line makes, for change_times_of.
        applying_ms_ = effect.ms;
        apply(line, effect.position);
    }
    // A stable sort keeps, within one position, the order in which the changes were made.
    for (auto& [path, changes] : files_)
        std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
            return a.position < b.position;
        });
    // Runs after all lines are applied, since a heal can come from any later line.
    end_healed_failures();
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
        hit.thread = e.thread;
        hit.call = words[0];
        // The last word is the errno name, or the byte count of a short call.
        hit.error = words.back();
        // "read /x short 3" gives call "short-read" with error "3".
        if (words.size() == 4 && words[2] == "short") hit.call = "short-" + words[0];
        // With three or more words the second is the path: "open /dev/alarm EACCES" gives path
        // /dev/alarm.
        if (words.size() >= 3) hit.path = words[1];
        // A third word "request=R" gives the hit's request, R.
        if (words.size() == 4 && words[2].rfind("request=", 0) == 0) hit.request = words[2].substr(8);
        hits.push_back(hit);
    }
}

void World::set(const std::string& path, size_t position, const FileState& state)
{
    // Keys are normalised, so one file written under two spellings has one history.
    std::string clean = sim::normalised(path);
    // `order_` breaks ties between changes and failures at the same position.
    files_[clean].push_back(Change{position, order_++, state, applying_ms_});
    // latest_bytes_ follows the order lines are applied in, not journal positions; partition reads
    // /proc/emmc from it.
    if (state.exists && !state.directory) latest_bytes_[clean] = state.bytes;
    if (!state.exists) latest_bytes_.erase(clean);
    // Parents are made as needed, and removing a file leaves them.
    for (std::string dir = parent_of(clean); dir != "/"; dir = parent_of(dir)) {
        FileState d;
        d.exists = true;
        d.directory = true;
        // Each ancestor up to "/" gets a directory change at the same position; file() skips one
        // that lands on an existing file.
        files_[dir].push_back(Change{position, order_++, d, applying_ms_});
    }
}

void World::apply(const Line& line, size_t position)
{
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
    // The simulator's grammar has counted and checked the words.
    if (command == "file") {
        file_with(w[1], w[2]);
    } else if (command == "attr") {
        // Attribute values are written with a trailing newline, as read back from sysfs.
        file_with(w[1], w[2] + "\n");
    } else if (command == "cmdline") {
        file_with("/proc/cmdline", w[1] + "\n");
    } else if (command == "battery") {
        // Each KEY=VALUE word becomes a file named KEY in the battery directory holding VALUE and
        // a newline; words without '=' are skipped.
        for (size_t i = 1; i < w.size(); ++i) {
            size_t equals = w[i].find('=');
            if (equals != std::string::npos)
                file_with(BATTERY_DIR + w[i].substr(0, equals), w[i].substr(equals + 1) + "\n");
        }
    } else if (command == "remove" || command == "input-unlink") {
        set(w[1], position, FileState{});
    } else if (command == "mkdir") {
        FileState d;
        d.exists = true;
        d.directory = true;
        set(w[1], position, d);
    } else if (command == "node") {
        // An empty type word gives a character device.
        node_at(w[1], w[2].empty() ? 'c' : w[2][0], static_cast<unsigned>(atoi(w[3].c_str())),
                static_cast<unsigned>(atoi(w[4].c_str())), w.size() > 5 ? w[5] : "");
    } else if (command == "partition") {
        // The device name's trailing digits give the minor number: "mmcblk0p12" gives 12; a name
        // of digits alone is used whole.
        std::string digits = w[1].substr(w[1].find_last_not_of("0123456789") + 1);
        // Also makes the directory /.partitions/NAME, which partition-file lines write into.
        node_at("/dev/block/" + w[1], 'b', 179, static_cast<unsigned>(atoi(digits.c_str())), "partition:" + w[2]);
        FileState d;
        d.exists = true;
        d.directory = true;
        set("/.partitions/" + w[2], position, d);
        auto found = latest_bytes_.find("/proc/emmc");
        // Starts from the last /proc/emmc written, or the header alone when there is none or it is
        // empty.
        std::string table = found == latest_bytes_.end() || found->second.empty() ? EMMC_HEADER : found->second;
        // "partition mmcblk0p5 boot" appends the line mmcblk0p5: 10000000 00000200 "boot".
        file_with("/proc/emmc", table + w[1] + ": 10000000 00000200 \"" + w[2] + "\"\n");
    } else if (command == "partition-file") {
        file_with("/.partitions/" + w[1] + "/" + w[2], w[3]);
    } else if (command == "framebuffer") {
        // A later framebuffer line replaces the earlier settings completely.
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
        // Without line=, the line length defaults to the width.
        if (framebuffer.line == 0) framebuffer.line = framebuffer.width;
        // Recording the device node lets file queries see it like any other scenario file.
        node_at("/dev/graphics/fb0", 'c', 29, 0, "");
    } else if (command == "console") {
        node_at("/dev/tty0", 'c', 4, 0, "");
    } else if (command == "alarm-device") {
        node_at("/dev/alarm", 'c', 10, 60, "");
    } else if (command == "pictures") {
        pictures_dir = w[1];
    } else if (command == "screenshots") {
        screenshots_dir = w[1];
    } else if (command == "wallclock") {
        wall_start_s = atoll(w[1].c_str());
    } else if (command == "fault" || command == "short" || command == "heal-faults") {
        // Fault lines change only failures and heals, not files.
        apply_fault_line(w, position);
    } else if (command == "until" || command == "monotonic" || command == "uevent" || command == "uevent-padded" ||
               command == "uevent-overflow" || command == "key" || command == "input" || command == "input-hangup" ||
               command == "input-dir-overflow" || command == "alarm-fire" || command == "sample" || command == "end" ||
               command == "cpu" || command == "journal-threads") {
        // Journaled by the simulator when they happen, or no part of the phone's files (the
        // CPU's NEON changes how the screen draws, never what).
    } else {
        // Commands outside this list are kept for the caller to report.
        unknown_commands.push_back(command);
    }
}

// A fault that fails every call of its kind on its path from its line on, until healed,
// is a failure in force; the others fail calls the simulator reports (hits).
void World::apply_fault_line(const std::vector<std::string>& words, size_t position)
{
    sim::FaultLine line;
    std::string error;
    // A line the simulator's parser refuses is skipped here.
    if (sim::parse_fault_line(words, line, error) != 0) return;
    if (line.kind == sim::FaultLine::Kind::Heal) {
        heals_.push_back(Heal{position, order_++, applying_ms_, line});
        return;
    }
    // Only a fault on every call (no times count, from the first call, on one path, without a
    // request) is a failure in force; the others show up as journal hits.
    if (line.kind != sim::FaultLine::Kind::Fault || line.times >= 0 || line.nth != 1 || line.path.empty() ||
        line.has_request)
        return;
    // A failure's op is the name of the rule it matches.
    failures_[line.path].push_back(Failure{position, order_++, std::string(line.rule->name), line.error, applying_ms_});
}

// Each failure ends at the first heal after it that covers its call and path.
void World::end_healed_failures()
{
    // Orders by journal position, then by the order the lines were applied in.
    auto before = [](size_t position, int order, size_t other_position, int other_order) {
        return position != other_position ? position < other_position : order < other_order;
    };
    for (auto& [path, list] : failures_) {
        std::vector<Failure> ends;
        for (const Failure& f : list) {
            const Heal* end = nullptr;
            for (const Heal& heal : heals_) {
                const sim::FaultLine& h = heal.line;
                // A heal with no rule covers every failure; one with a rule covers failures of
                // that op on its path, or on any path when it names none, and never when it names
                // a request.
                const bool covers =
                    h.rule == nullptr || (h.rule->name == f.op && !h.has_request && (h.path.empty() || h.path == path));
                // Keeps the earliest heal strictly after the failure.
                if (covers && before(f.position, f.order, heal.position, heal.order) &&
                    (end == nullptr || before(heal.position, heal.order, end->position, end->order)))
                    end = &heal;
            }
            // The end is a failure of the same op with error 0 at the heal's place, so failure()
            // reads 0 from there on.
            if (end != nullptr) ends.push_back(Failure{end->position, end->order, f.op, 0, end->ms});
        }
        // The ends are appended after the scan, so the loop never reads them as failures.
        list.insert(list.end(), ends.begin(), ends.end());
        // Fault open /x EIO at position 3 healed at 7 gives [3: EIO, 7: 0]: failure at 5 is EIO,
        // at 8 is 0.
        std::stable_sort(list.begin(), list.end(), [&before](const Failure& a, const Failure& b) {
            return before(a.position, a.order, b.position, b.order);
        });
    }
}

FileState World::file(const std::string& path, size_t at) const
{
    FileState state;
    // A path that never changed gives the default state.
    auto found = files_.find(sim::normalised(path));
    if (found == files_.end()) return state;
    for (const Change& effect : found->second) {
        // The changes were sorted by position, so the first one past `at` ends the replay.
        if (effect.position > at) break;
        // A directory made as a parent does not replace a file at that path.
        if (effect.state.directory && state.exists && !state.directory) continue;
        state = effect.state;
    }
    return state;
}

bool World::directory_exists(const std::string& path, size_t at) const
{
    // A regular file or device node at the path gives false.
    FileState state = file(path, at);
    return state.exists && state.directory;
}

int World::failure(const std::string& path, const std::string& op, size_t at) const
{
    auto found = failures_.find(sim::normalised(path));
    if (found == failures_.end()) return 0;
    int error = 0;
    // The last failure or end of this op at or before `at` wins; 0 when there is none.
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
    // Ends carry error 0, so only real failures count, at any position.
    for (const Failure& f : found->second)
        if (f.op == op && f.error != 0) return true;
    return false;
}

std::optional<std::string> World::read_attr(const std::string& path, size_t at, size_t size) const
{
    FileState state = file(path, at);
    // Directories, device nodes and missing files give no value.
    if (!state.exists || state.directory || state.node != 0) return std::nullopt;
    // Open or read failing in force at that position also gives none.
    if (failure(path, "open", at) != 0 || failure(path, "read", at) != 0) return std::nullopt;
    std::string value = attr_value(state.bytes, size);
    if (value.empty()) return std::nullopt;
    // The value ends at its first NUL byte: "ab\0c" gives "ab".
    return value.substr(0, value.find('\0'));
}

bool World::faulted_after_open(const std::string& path, size_t open_entry, const std::vector<std::string>& calls) const
{
    const std::string clean = sim::normalised(path);
    // Skips the hits at or before the open; hits are kept in journal order, so one index follows
    // both lists.
    size_t next_hit = 0;
    while (next_hit < hits.size() && hits[next_hit].index <= open_entry) ++next_hit;
    // The scan ends when no hits are left.
    for (size_t i = open_entry + 1; i < journal_.size() && next_hit < hits.size(); ++i) {
        const Entry& e = journal_[i];
        // A later open of the same path starts over, so faults after it do not count for this one.
        if (e.kind == "open" && sim::normalised(entry_path(e)) == clean) return false;
        // Entries that are not hits move on without using one.
        if (hits[next_hit].index != i) continue;
        const FaultHit& hit = hits[next_hit++];
        // Only hits on this path whose call is in `calls` count.
        if (sim::normalised(hit.path) == clean && std::find(calls.begin(), calls.end(), hit.call) != calls.end()) return true;
    }
    return false;
}

std::optional<std::string> World::read_opened(const std::string& path, size_t open_entry, size_t size) const
{
    if (faulted_after_open(path, open_entry, {"open", "read"})) return std::nullopt;
    // A faulted open or read gives none; otherwise the contents as they were at the open, not at
    // the later read.
    return read_attr(path, open_entry, size);
}

std::vector<size_t> World::changes_of(const std::string& path) const
{
    std::vector<size_t> positions;
    // Positions only, with the same repeats as change_times_of.
    for (const auto& [position, ms] : change_times_of(path)) positions.push_back(position);
    return positions;
}

std::vector<std::pair<size_t, int64_t>> World::change_times_of(const std::string& path) const
{
    std::vector<std::pair<size_t, int64_t>> changes;
    std::string clean = sim::normalised(path);
    auto files = files_.find(clean);
    // Parent directory changes and heal ends count as changes too.
    if (files != files_.end())
        for (const Change& e : files->second) changes.emplace_back(e.position, e.ms);
    auto failures = failures_.find(clean);
    if (failures != failures_.end())
        for (const Failure& f : failures->second) changes.emplace_back(f.position, f.ms);
    // Sorted by position, then time; repeated positions are kept.
    std::sort(changes.begin(), changes.end());
    return changes;
}

}  // namespace swarm
