#include "swarm/checkers/charger_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace swarm {
namespace {

constexpr const char* WAKE_LOCK = "/sys/power/wake_lock";
constexpr const char* MODE_RGB = "/sys/class/leds/indicator/ModeRGB";
constexpr const char* KMSG = "/dev/__kmsg__";
constexpr const char* BATTERY_RULES = "state_follows_the_battery";

// The power-supply class's status and health texts, in the order of their codes.
const std::vector<std::string> STATUS = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const std::vector<std::string> HEALTH = {"Unknown", "Good", "Overheat", "Dead", "Over voltage", "Unspecified failure", "Cold"};
int code_of(const std::vector<std::string>& texts, const std::string& text)
{
    const auto found = std::find(texts.begin(), texts.end(), text);
    return found == texts.end() ? -1 : static_cast<int>(found - texts.begin());  // an unknown text: -1
}

// Each state's LED setting: the combined indicator's word and log line, and the blink
// argument of the amber and the green LED (-1: off).
struct LedSetting {
    const char *word, *line;
    int amber, green;
};
constexpr LedSetting LEDS[] = {{"2ff0000", "CHARGING_ERRORd", 1, -1}, {"100ff00", "CHARGING_FULL", -1, 0},
                               {"1ff0000", "CHARGING_CHARGING", 0, -1}, {"4ff0000", "CHARGING_DIE", 4, -1},
                               {"0", "CHARGING_OFF", -1, -1}};

struct Record {
    int status = 0, health = 0, id = 0, voltage = 0, temperature = 0, level = 0, chg_src = 0, chg_en = 0, ready = 0, kvo = 0;
};
// The attributes an update reads, in its order.
const std::pair<const char*, int Record::*> FIELDS[] = {
    {"status", &Record::status},       {"health", &Record::health}, {"batt_id", &Record::id},
    {"batt_vol", &Record::voltage},    {"batt_temp", &Record::temperature}, {"capacity", &Record::level},
    {"charging_source", &Record::chg_src}, {"charging_enabled", &Record::chg_en}};

// No charger: off. An unusable battery (id 255), a status neither charging nor full, a
// health not good, or the driver's error bit (4 in kvo_extension): error. Boot not
// allowed: die. Then full or charging.
int display_state(const Record& r, bool boot_allowed)
{
    if (r.chg_src == 0) return CHARGING_OFF;
    if (r.id == 255 || (r.status != 1 && r.status != 4) || r.health != 1 || (r.kvo & 4) != 0) return CHARGING_ERROR;
    if (!boot_allowed) return CHARGING_DIE;
    return r.status == 4 ? CHARGING_FULL : CHARGING_CHARGING;
}

using History = std::vector<std::pair<size_t, int>>;  // (entry after which, value)

// The values a history held at some moment between two entries.
std::set<int> values_between(const History& history, size_t from, size_t to, int before)
{
    std::set<int> values = {before};
    for (const auto& [at, value] : history) {
        if (at < from) values = {value};
        else if (at <= to) values.insert(value);
    }
    return values;
}

// The process-wide state the threads share, with its history.
struct Shared {
    Record rec;
    int ui = NO_STATE;
    bool allow = false;
    size_t allowed_at = 0;  // the entry after which boot was last allowed
    History states, levels, voltages, allows;
    void set(size_t at, int Record::*field, int value)
    {
        rec.*field = value;
        if (field == &Record::level) levels.emplace_back(at, value);
        if (field == &Record::voltage) voltages.emplace_back(at, value);
    }
    void set_state(size_t at, int state, bool allowed)
    {
        if (allowed && !allow) allowed_at = at;
        ui = state, allow = allowed;
        states.emplace_back(at, state), allows.emplace_back(at, allowed);
    }
};

// One thread's entries from a place on, replayed step by step against what the rules say
// it does there, with the files as they stood. The first step that does not match stops it.
struct Replay {
    Replay(const RunRecord& r, const std::vector<size_t>& e, size_t from, bool log) : run(&r), entries(&e), k(from), log_works(log) {}
    const RunRecord* run;
    const std::vector<size_t>* entries;
    size_t k;
    bool log_works;
    const char* invariant = BATTERY_RULES;  // the one the steps now taken are of
    const char* broke = nullptr;            // the one the departure is of
    std::string departure;
    size_t where = NONE;
    bool cut = false, raced = false;

    bool failed() const { return cut || raced || !departure.empty(); }
    size_t last() const { return k == 0 ? 0 : (*entries)[k - 1]; }
    size_t next() const { return k < entries->size() ? (*entries)[k] : run->journal.size(); }
    const Entry* peek() const { return k < entries->size() ? &run->journal[(*entries)[k]] : nullptr; }
    // The run ended while the thread was at it, or asleep until `due`.
    bool ended(int64_t due) { return cut = cut || (!peek() && run->journal.back().ms < due); }
    void fail(const std::string& expected)
    {
        if (failed() || ended(run->journal[last()].ms + 1)) return;
        const Entry* e = peek();
        departure = expected + ", but " + (e ? "found " + e->kind + " " + e->text : "the thread did nothing more");
        where = next();
        // What the thread did instead says which rule it broke: a change of state or of the
        // LEDs where the rules let go of the wake lock is the state's, or the LEDs'.
        broke = invariant;
        if (e && e->kind == "kmsg" && starts_with(entry_bytes(*e), "<3>OC: ui_ctrl_status:")) broke = BATTERY_RULES;
        if (e && starts_with(e->text, "/sys/class/leds/")) broke = "led_writes_follow_state";
    }
    bool take(const std::string& kind, const std::string& text, bool bytes = false)
    {
        const Entry* e = peek();
        if (!failed() && e && e->kind == kind && (bytes ? entry_bytes(*e) == text : e->text == text)) return ++k;
        fail("expected " + kind + " " + (bytes ? quote(text) : text));
        return false;
    }
    // The fault the kernel reports for the thread's call now, if any.
    const FaultHit* fault(const std::string& call, const std::string& path)
    {
        const Entry* e = peek();
        if (failed() || !e || e->kind != "fault") return nullptr;
        for (const FaultHit& hit : run->world.hits)
            if (hit.index == next() && hit.call == call && hit.path == path) return ++k, &hit;
        return nullptr;
    }
    void kmsg(const std::string& line)
    {
        if (!fault("write", KMSG) && log_works) take("kmsg", line, true);
    }
    // A line with numbers read without the lock: checked once the history is known.
    std::vector<int> kmsg_values(const char* format)
    {
        const int wanted = static_cast<int>(std::count(format, format + strlen(format), '%'));
        if (fault("write", KMSG) || !log_works || failed()) return {};
        int v[2] = {0, 0};
        const Entry* e = peek();
        if (e && e->kind == "kmsg" && sscanf(entry_bytes(*e).c_str(), format, &v[0], &v[1]) == wanted) return ++k, std::vector<int>(v, v + wanted);
        fail(std::string("expected the kernel-log line \"") + format + "\"");
        return {};
    }
    // An open: whether it gave a descriptor (and else the errno).
    bool open(const std::string& path, const char* mode, int* error = nullptr)
    {
        if (!take("open", path + " " + mode)) return false;
        const size_t at = last();
        const FaultHit* hit = fault("open", path);
        if (error) *error = hit ? sim::errno_of(hit->error) : 2;  // ENOENT
        return !hit && regular_file(run->world, path, at);
    }
    // A whole-file read into `size` bytes: the text, or nullopt for none.
    std::optional<std::string> read_attr(const std::string& path, size_t size)
    {
        if (!open(path, "r")) {
            kmsg("<3>OC: Could not open '" + path + "'");
            return std::nullopt;
        }
        const FileState file = run->world.file(path, last());
        const bool unreadable = fault("read", path) != nullptr;
        fault("close", path);
        if (unreadable || failed()) return std::nullopt;
        // A read that races a change of its file (set off by another thread's step) may
        // find either text: the run cannot be followed further.
        const size_t end = run->journal[next() < run->journal.size() ? next() : last()].ms == run->journal[last()].ms ? next() : next() - 1;
        const FileState later = run->world.file(path, end);
        if (later.exists != file.exists || later.bytes != file.bytes) return raced = true, std::nullopt;
        const std::string value = attr_value(file.bytes, size);
        if (value.empty()) return std::nullopt;
        return value.substr(0, value.find('\0'));
    }
    // A write to an open attribute: -1 when it failed.
    int write(const std::string& path, const std::string& bytes)
    {
        if (fault("write", path)) return -1;
        const FaultHit* cut_short = fault("short-write", path);
        const size_t count = std::min(bytes.size(), cut_short ? static_cast<size_t>(atoi(cut_short->error.c_str())) : bytes.size());
        take("write", path + " " + quote(bytes.substr(0, count)));
        return static_cast<int>(count);
    }
    void write_attr(const std::string& path, const std::string& bytes)
    {
        if (!open(path, "w")) return kmsg("<3>OC: Could not open '" + path + "'");
        write(path, bytes);
        fault("close", path);
    }
};

int boot_up_threshold(Replay& r)
{
    const std::optional<std::string> source = r.read_attr(battery("charging_source"), 32);
    if (!source) r.kmsg("<3>OC: get_boot_up_voltage() , read CHARGING_SOURCE fail");
    const int value = source ? attr_number(*source) : 0, threshold = value == 2 ? 3200 : 3500;
    r.kmsg("<3>OC: get_boot_up_voltage charging_source:" + std::to_string(value) + ", vol_thres: " + std::to_string(threshold));
    return threshold;
}

void set_led_status(Replay& r, int state)
{
    const char* invariant = r.invariant;
    r.invariant = "led_writes_follow_state";
    const bool known = state >= 0 && state <= 4;
    if (!r.open(MODE_RGB, "rw")) {
        for (int led = 0; led < 2; ++led) {
            const int blink = known ? (led == 0 ? LEDS[state].amber : LEDS[state].green) : -1;
            const std::string dir = led == 0 ? "/sys/class/leds/amber/" : "/sys/class/leds/green/";
            r.write_attr(dir + "brightness", blink >= 0 ? "1" : "0");
            r.write_attr(dir + "blink", std::to_string(blink));
            r.write_attr(dir + "off_timer", "0 0");
        }
    } else {
        r.fault("close", MODE_RGB);
        r.kmsg(std::string("<3>OC: set_led_status ") + MODE_RGB + " exist\n");
        if (known) {
            const std::string word = LEDS[state].word, name = std::string(" name=") + MODE_RGB;
            r.kmsg(std::string("<3>OC: set_led_status ") + LEDS[state].line + "\n");
            int error = 0;
            const bool opened = r.open(MODE_RGB, "rw", &error);
            const FaultHit* failed = opened ? r.fault("write", MODE_RGB) : nullptr;
            if (!opened) r.kmsg("<3>OC: [LedErr] open attr failed" + name + " errno: " + std::to_string(error) + "\n");
            else if (failed) r.kmsg("<3>OC: [LedErr] write attr failed" + name + " errno: " + std::to_string(sim::errno_of(failed->error)) + "\n");
            else if (r.write(MODE_RGB, word) >= 0) r.kmsg("<3>OC: [LedInfo] write attr ok" + name + " string=" + word + ",len=" + std::to_string(word.size()) + "\n");
            if (opened) r.fault("close", MODE_RGB);
        }
    }
    r.invariant = invariant;
}

// Reads of shared state made without the lock: the value logged must be one the state
// held between the thread's step before and the line.
struct Unlocked {
    History Shared::*history;
    size_t from, to;
    int value, before;
    const char* what;
};

struct Context {
    const RunRecord& run;
    bool die_mode, log_works;
    std::vector<Unlocked> unlocked;
};

// The die gate: boot waits while the voltage is below the threshold (strictly).
bool boot_allowed(const Context& c, Replay& r, const Record& rec) { return !c.die_mode || rec.voltage >= boot_up_threshold(r); }

void finish_update(Replay& r, Shared& s, int old, bool allowed)
{
    const int next = display_state(s.rec, allowed);
    s.set_state(r.last(), next, allowed);
    if (next != old) {
        r.kmsg("<3>OC: ui_ctrl_status: " + std::to_string(old) + " -> " + std::to_string(next));
        set_led_status(r, next);
        if (next == CHARGING_OFF) {
            r.invariant = "charger_removal_powers_off";
            r.kmsg("<3>OC: power off...");
            const std::string backlight = "/sys/class/backlight/tegra-pwm-bl/brightness";
            if (r.open(backlight, "rw")) r.write(backlight, "0\n"), r.fault("close", backlight);
            // A power-off that the kernel refuses returns: the update goes on.
            if (!r.take("poweroff", "") || !r.fault("reboot", "")) return;
        }
    }
    r.invariant = "wake_lock_is_let_go";
    r.write_attr("/sys/power/wake_unlock", "offmode_charging");
}

// One update_battery_status, from its take of the wake lock. `uevent_since`: a battery
// uevent was sent since boot was allowed.
void update(const Context& c, Replay& r, Shared& s, bool uevent_since)
{
    r.invariant = "wake_lock_is_let_go";
    r.write_attr(WAKE_LOCK, "offmode_charging");
    r.invariant = BATTERY_RULES;
    const int old = s.ui;
    if (auto v = r.read_attr(battery("batt_state"), 1024)) s.rec.ready = attr_number(*v);
    bool complete = true;
    for (const auto& [name, field] : FIELDS) {
        const std::optional<std::string> v = r.read_attr(battery(name), 1024);
        if (!v) {
            r.kmsg("<3>OC: failed to read " + battery(name));
            complete = false;
            break;
        }
        s.set(r.last(), field, field == &Record::status ? code_of(STATUS, *v) : field == &Record::health ? code_of(HEALTH, *v) : attr_number(*v));
    }
    if (complete) {
        const std::optional<std::string> kvo = r.read_attr(battery("kvo_extension"), 1024);
        Record& b = s.rec;
        b.kvo = kvo ? attr_number(*kvo) : 0;
        char line[256];
        snprintf(line, sizeof line,
                 "<3>OC: batt_status:ready=%d,status=%d,health=%d,id=%d,voltage=%d,temperature=%d,level=%d,chg_src=%d,chg_en=%d,kvo_extension=%d",
                 b.ready, b.status, b.health, b.id, b.voltage, b.temperature, b.level, b.chg_src, b.chg_en, b.kvo);
        r.kmsg(line);
    }
    // An update no battery uevent asked for stands for uevents lost or sent before the
    // socket was bound: it looks for what they told, and keeps a boot the die gate allowed.
    // After a uevent it may be the uevent's own, which takes it back by the rule.
    const bool allowed = boot_allowed(c, r, s.rec);
    std::vector<bool> choices = {allowed};
    if (s.allow && !allowed) choices = uevent_since ? std::vector<bool>{false, true} : std::vector<bool>{true};
    const Replay start = r;
    const Shared before = s;
    for (size_t i = 0; i < choices.size(); ++i) {
        Replay tried = start;
        Shared after = before;
        finish_update(tried, after, old, choices[i]);
        const bool followed = !tried.failed() || tried.cut || tried.raced;
        if (i == 0 || followed) r = tried, s = after;  // else the first choice's departure is the one told
        if (followed) return;
    }
}

// The LED-update thread's start: its line, the probe of the voltage, and the die gate
// looked at without the lock, which shows in what it does next (says so and ends, or reads
// the voltage again).
void led_thread_start(Context& c, Replay& r, size_t first_update_end)
{
    const std::vector<int> logged = r.kmsg_values("<3>OC: ledupdate_thread_routine starts.ui_ctrl_status=%d");
    if (!logged.empty()) c.unlocked.push_back({&Shared::states, first_update_end, r.last(), logged[0], NO_STATE, "the state"});
    if (!r.read_attr(battery("batt_vol_now"), 32)) return r.kmsg("<3>OC: read batt_vol_now failed, thread exit");
    const size_t probed = r.last();
    const Entry* next = r.peek();
    const bool exits = next && next->kind == "kmsg" && entry_bytes(*next) == "<3>OC: allow bootup, thread exit";
    const bool loops = next && next->kind == "open" && entry_path(*next) == battery("batt_vol_now");
    if (exits) r.kmsg("<3>OC: allow bootup, thread exit");
    if (exits || loops) c.unlocked.push_back({&Shared::allows, probed, r.next(), exits, 0, "boot allowed"});
}

// One pass of the LED-update thread's loop, from its read of batt_vol_now.
void led_pass(Context& c, Replay& r, Shared& s)
{
    const std::optional<std::string> voltage = r.read_attr(battery("batt_vol_now"), 32);
    if (!voltage) return r.kmsg("<3>OC: read batt_vol_now failed, leave led update loop");
    s.set(r.last(), &Record::voltage, attr_number(*voltage));
    const int old = s.ui;
    const bool allowed = boot_allowed(c, r, s.rec);
    const int next = display_state(s.rec, allowed);
    s.set_state(r.last(), next, allowed);
    if (old == CHARGING_DIE && next == CHARGING_CHARGING) {
        r.kmsg("<3>OC: change led status to charging from die");
        set_led_status(r, next);
    }
    const size_t unlocked = r.last();
    if (allowed) {
        const std::vector<int> logged = r.kmsg_values("<3>OC: leave led update loop, allow bootup=%d, ui_ctrl_status=%d");
        if (logged.size() == 2) {
            c.unlocked.push_back({&Shared::allows, unlocked, r.last(), logged[0], 0, "boot allowed"});
            c.unlocked.push_back({&Shared::states, unlocked, r.last(), logged[1], NO_STATE, "the state"});
        }
        return;
    }
    // Three seconds of sleep, then the voltage line with a threshold read afresh.
    const int64_t woke = c.run.journal[unlocked].ms + 3000;
    if (r.failed() || r.ended(woke)) return;
    if (r.peek()->ms != woke) return r.fail("the LED-update thread sleeps 3 s between passes");
    const int threshold = boot_up_threshold(r);
    const std::vector<int> logged = r.kmsg_values("<3>OC: voltage now=%d mV < boot_up_thr=%d mV");
    if (logged.size() == 2) c.unlocked.push_back({&Shared::voltages, unlocked, r.last(), logged[0], 0, "the voltage"});
    if (logged.size() == 2 && logged[1] != threshold) r.fail("the voltage line's threshold is the one just read, " + std::to_string(threshold));
}

// The main thread's wait for the battery driver: a read a second until it gives exactly
// "1" or nothing (then the driver counts as ready).
void driver_wait(Replay& r, Shared& s)
{
    for (;;) {
        const std::optional<std::string> state = r.read_attr(battery("batt_state"), 2048);
        if (!state) {
            s.rec.ready = 1;
            break;
        }
        r.kmsg("<3>OC: driver state =" + *state);
        if (*state == "1" || r.failed() || r.ended(r.run->journal[r.last()].ms + 1000)) break;
        if (r.peek()->ms != r.run->journal[r.last()].ms + 1000) r.fail("the driver state is read again a second later");
    }
    if (r.fault("mutex_init", "")) r.kmsg("<3>OC: main: init update_status_lock failed.\n");
    r.kmsg("<3>OC: driver state ready, get initial batt_status...");
}

std::shared_ptr<const ChargerModel> make_model(const RunRecord& run)
{
    auto m = std::make_shared<ChargerModel>();
    const Journal& j = run.journal;
    static const std::set<std::string> kinds = {"open", "write", "kmsg", "fault", "poweroff", "restart", "exit"};
    std::map<int, std::vector<size_t>> streams;
    for (size_t i = 0; i < j.size(); ++i)
        if (j[i].thread >= 0 && kinds.count(j[i].kind) != 0) streams[j[i].thread].push_back(i);
    const std::optional<std::string> first = command_line(run, 1, 2048), cmdline = command_line(run, 2, 2048);
    if (streams.empty()) m->unfollowed = "the journal names no program threads";
    else if (first && first->find("offmode_charging") == std::string::npos) m->unfollowed = "no \"offmode_charging\": the program idles";
    if (!m->unfollowed.empty()) return m;
    Context c{run, cmdline && cmdline->find("die_battery") != std::string::npos, find_entry(j, "kmsg") != NONE, {}};

    // The parts, in the order they take update_status_lock: each update from its wake
    // lock; the driver wait; the LED-update thread's start, and each pass after its read.
    enum Kind { Driver, Update, LedStart, LedPass };
    struct Part {
        size_t key;
        int thread;
        size_t k;
        Kind kind;
    };
    std::vector<Part> parts;
    for (const auto& [thread, entries] : streams) {
        bool driver = false, led = false;
        for (size_t k = 0; k < entries.size(); ++k) {
            const std::string path = j[entries[k]].kind == "open" ? entry_path(j[entries[k]]) : "";
            if (path == WAKE_LOCK) parts.push_back({entries[k], thread, k, Update});
            if (path == battery("batt_state") && thread == 0 && !driver) driver = true, parts.push_back({entries[k], thread, k, Driver});
            if (path != battery("batt_vol_now")) continue;
            if (!led) {
                led = true;
                parts.push_back({entries[0], thread, 0, LedStart});
                continue;
            }
            size_t after = k + 1;
            while (after < entries.size() && j[entries[after]].kind == "fault") ++after;
            parts.push_back({after < entries.size() ? entries[after] : j.size(), thread, k, LedPass});
        }
    }
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.key < b.key; });

    Shared s;
    size_t first_update_end = 0;
    for (const Part& part : parts) {
        Replay r(run, streams[part.thread], part.k, c.log_works);
        if (part.kind == Driver) {
            driver_wait(r, s);
        } else if (part.kind == Update) {
            bool uevent_since = false;
            for (size_t i = s.allowed_at; i < part.key; ++i) uevent_since |= j[i].kind == "uevent" && names_battery(entry_bytes(j[i]));
            update(c, r, s, uevent_since);
            if (m->updates++ == 0) first_update_end = r.last();
        } else if (part.kind == LedStart) {
            led_thread_start(c, r, first_update_end);
        } else {
            ++m->passes;
            led_pass(c, r, s);
        }
        if (r.raced) m->unfollowed = "a read at " + at_time(j[r.last()].ms) + " raced a change of its file";
        if (!r.departure.empty()) {
            m->invariant = r.broke;
            m->departure = std::string(part.kind == Update ? "the battery update" : part.kind == Driver ? "the wait for the driver" : "the LED-update thread") +
                           " at " + at_time(j[std::min(part.key, j.size() - 1)].ms) + ": " + r.departure;
            m->departure_entry = r.where;
        }
        if (r.raced || !r.departure.empty()) break;
    }
    for (const Unlocked& u : c.unlocked) {
        if (!m->departure.empty() || values_between(s.*u.history, u.from, u.to, u.before).count(u.value) != 0) continue;
        m->invariant = BATTERY_RULES;
        m->departure = std::string("the LED-update thread logged ") + u.what + " " + std::to_string(u.value) + " at " + at_time(j[u.to].ms) + ", which it never was then";
    }
    m->states = s.states;
    m->levels = s.levels;
    return m;
}

}  // namespace

std::vector<int> ChargerModel::states_between(size_t from, size_t to) const
{
    const std::set<int> s = values_between(states, from, to, NO_STATE);
    return {s.begin(), s.end()};
}

std::vector<int> ChargerModel::levels_between(size_t from, size_t to) const
{
    const std::set<int> s = values_between(levels, from, to, 0);
    return {s.begin(), s.end()};
}

const ChargerModel& charger_model(const RunRecord& run)
{
    if (!run.charger) run.charger = make_model(run);
    return *run.charger;
}

Verdict model_verdict(const RunRecord& run, const std::string& invariant, const std::string& held)
{
    if (run.program != Program::Chargescreen) return does_not_apply("chargescreen only");
    const ChargerModel& m = charger_model(run);
    if (!m.unfollowed.empty()) return does_not_apply(m.unfollowed);
    if (m.invariant == invariant) return broken(m.departure);
    if (!m.departure.empty()) return does_not_apply("the run left the rules first elsewhere (" + m.invariant + ")");
    return holds(held);
}

}  // namespace swarm
