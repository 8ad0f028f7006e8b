#include "swarm/generator.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "sim/faults.h"

namespace swarm {
namespace {

uint64_t splitmix(uint64_t& x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr const char* BATTERY_HEADER = "change@/devices/platform/battery/power_supply/battery";
constexpr const char* BATTERY = "/sys/class/power_supply/battery/";
constexpr int64_t NEVER = INT64_MAX;

// What the generator knows must happen, as the checkers read it: "# expect TAG...: KIND
// ARG...", resting on the lines tagged so.
std::string expectation_text(const std::vector<std::string>& tags, const std::string& kind, const std::string& args)
{
    std::string line = "# expect";
    for (const std::string& tag : tags) line += " " + tag;
    return line + ": " + kind + (args.empty() ? "" : " " + args);
}

// The scenario being written, line by line. A line may carry tags in a trailing comment:
// the expectations that rest on it name them, and go with it when the shrinker drops it.
class Writer {
public:
    void setup(const std::string& line, const char* tags = nullptr) { lines_.push_back(tagged(line, tags)); }
    void at(int64_t ms, const std::string& line, const char* tags = nullptr)
    {
        timed_.push_back({ms, order_++, tagged("at " + seconds_text(ms) + " " + line, tags)});
    }
    void after(const std::string& kind, int count, const std::string& line, const char* tags = nullptr)
    {
        lines_.push_back(tagged("after " + kind + " " + std::to_string(count) + " " + line, tags));
    }
    void at_after(int64_t ms, const std::string& kind, int count, const std::string& line, const char* tags = nullptr)
    {
        timed_.push_back({ms, order_++, tagged("at " + seconds_text(ms) + " after " + kind + " " + std::to_string(count) + " " + line, tags)});
    }
    void expect(const std::vector<std::string>& tags, const std::string& kind, const std::string& args = "")
    {
        expectations_.push_back(expectation_text(tags, kind, args));
    }
    std::string text(int64_t until_ms)
    {
        std::stable_sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
            return a.ms != b.ms ? a.ms < b.ms : a.order < b.order;
        });
        std::string out;
        for (const std::string& line : expectations_) out += line + "\n";
        for (const std::string& line : lines_) out += line + "\n";
        for (const Timed& t : timed_) out += t.line + "\n";
        out += "until " + seconds_text(until_ms) + "\n";
        return out;
    }

private:
    struct Timed {
        int64_t ms;
        int order;
        std::string line;
    };
    static std::string tagged(const std::string& line, const char* tags) { return tags ? line + " # " + tags : line; }
    std::vector<std::string> expectations_;
    std::vector<std::string> lines_;
    std::vector<Timed> timed_;
    int order_ = 0;
};

// The texts of the phone's files over time, as the scenario writes them: what the
// generator knows a read will find.
class Files {
public:
    void set(const std::string& path, int64_t ms, std::optional<std::string> text) { files_[path].emplace_back(ms, std::move(text)); }
    // A whole-file read into `size` bytes at `ms` (after the scenario's lines of that
    // moment): nullopt for no value.
    std::optional<std::string> read(const std::string& path, int64_t ms, size_t size) const
    {
        auto found = files_.find(path);
        if (found == files_.end()) return std::nullopt;
        std::optional<std::string> text;
        for (const auto& [at, value] : found->second)
            if (at <= ms) text = value;
        if (!text) return std::nullopt;
        const std::string value = attr_value(*text, size);
        if (value.empty()) return std::nullopt;
        return value.substr(0, value.find('\0'));
    }

private:
    std::map<std::string, std::vector<std::pair<int64_t, std::optional<std::string>>>> files_;
};

std::string file_line(const std::string& path, const std::string& text) { return "file " + path + " " + quote(text); }

std::string join(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string uevent_line(const std::string& header, const std::vector<std::string>& keys)
{
    std::string line = "uevent " + quote(header);
    for (const std::string& k : keys) line += " " + k;
    return line;
}

// Headers that name the battery, in the spellings drivers and kernels give them.
std::string battery_header(Rng& rng)
{
    static const std::vector<std::string> headers = {
        BATTERY_HEADER,
        BATTERY_HEADER,
        BATTERY_HEADER,
        "change@/devices/platform/tegra-i2c.4/i2c-4/4-0055/power_supply/battery",
        "CHANGE@/DEVICES/PLATFORM/BATTERY/POWER_SUPPLY/BATTERY",
        "change@/devices/platform/battery/Power_Supply/Battery",
        "add@/devices/platform/battery/power_supply/battery",
        "change@/devices/platform/battery/power_supply/battery2",
    };
    return rng.pick(headers);
}

// Uevents of other devices, some of them close to the battery's.
std::string other_header(Rng& rng)
{
    static const std::vector<std::string> headers = {
        "change@/devices/platform/tegra-otg/power_supply/usb",
        "change@/devices/platform/battery/power_supply/ac",
        "add@/devices/virtual/input/input7",
        "change@/devices/platform/battery/power_supply",
        "remove@/devices/virtual/misc/battery",
        "change@/devices/platform/power_supply_battery",
        "online@/devices/system/cpu/cpu1",
    };
    return rng.pick(headers);
}

std::vector<std::string> battery_keys(Rng& rng)
{
    std::vector<std::string> keys = {"ACTION=change", "SUBSYSTEM=power_supply"};
    if (rng.chance(0.5)) keys.push_back("POWER_SUPPLY_NAME=battery");
    if (rng.chance(0.3)) keys.push_back("POWER_SUPPLY_CAPACITY=" + std::to_string(rng.range(0, 100)));
    return keys;
}

// A uevent of another device that carries the battery's path only among its keys: the
// header alone decides.
std::string decoy_uevent(Rng& rng)
{
    return uevent_line(other_header(rng), {"ACTION=change", "DEVPATH=/devices/platform/battery/power_supply/battery",
                                           "SUBSYSTEM=power_supply"});
}

int voltage_near_thresholds(Rng& rng)
{
    static const std::vector<int> interesting = {3100, 3199, 3200, 3201, 3300, 3499, 3500, 3501, 3800, 4100};
    return rng.chance(0.8) ? rng.pick(interesting) : static_cast<int>(rng.range(3000, 4300));
}

int capacity(Rng& rng)
{
    static const std::vector<int> interesting = {-5, 0, 5, 8, 9, 15, 20, 21, 42, 99, 100, 101, 250};
    return rng.chance(0.5) ? rng.pick(interesting) : static_cast<int>(rng.range(0, 100));
}

// A decimal attribute as drivers write it: mostly "N\n", and every other form a lenient
// reader must take: one digit, a sign, leading blanks or zeros, trailing blanks or a unit,
// no newline or several.
std::string number_text(Rng& rng, int64_t value)
{
    const std::string digits = std::to_string(value);
    switch (rng.range(0, 15)) {
    case 0: return (value >= 0 ? "+" : "") + digits + "\n";
    case 1: return "  " + digits + "\n";
    case 2: return "\t" + digits;
    case 3: return digits + "  \n";
    case 4: return digits;
    case 5: return digits + "\n\n";
    case 6: return value >= 0 ? "00" + digits + "\n" : digits + "\n";
    case 7: return digits + " mV\n";
    default: return digits + "\n";
    }
}

// Status and health texts: each the driver writes, and now and then one no table holds, a
// case or a blank off, or nothing at all.
std::string text_with_newlines(Rng& rng, const std::string& text)
{
    const int64_t form = rng.range(0, 9);
    return form == 0 ? text : form == 1 ? text + "\n\n" : text + "\n";
}

std::string status_text(Rng& rng)
{
    static const std::vector<std::string> common = {"Charging", "Charging", "Charging", "Charging", "Full", "Full"};
    static const std::vector<std::string> others = {"Discharging", "Not charging", "Unknown", "Bogus", "charging", "Charging ", "Full\r", ""};
    return text_with_newlines(rng, rng.chance(0.8) ? rng.pick(common) : rng.pick(others));
}

std::string health_text(Rng& rng)
{
    static const std::vector<std::string> others = {"Overheat", "Cold", "Dead", "Over voltage", "Unknown", "Unspecified failure", "good", "Good ", ""};
    return text_with_newlines(rng, rng.chance(0.85) ? "Good" : rng.pick(others));
}

std::string kvo(Rng& rng)
{
    static const std::vector<int64_t> values = {3, 4, 5, 7, 1, 12};
    return number_text(rng, rng.chance(0.8) ? 0 : rng.pick(values));
}

std::string battery_line(const std::string& name, const std::string& text) { return file_line(std::string(BATTERY) + name, text); }

// The battery's attributes of a charging phone, each in a form of its own.
void base_files(Writer& w, Rng& rng, bool die_battery_low)
{
    int vol = voltage_near_thresholds(rng);
    int vol_now = rng.chance(0.7) ? vol : voltage_near_thresholds(rng);
    if (die_battery_low) {
        vol = static_cast<int>(rng.range(3000, 3480));
        vol_now = rng.chance(0.6) ? vol : static_cast<int>(rng.range(3000, 3600));
    }
    w.setup(battery_line("status", status_text(rng)));
    w.setup(battery_line("health", health_text(rng)));
    w.setup(battery_line("batt_id", number_text(rng, rng.chance(0.03) ? 255 : rng.chance(0.3) ? rng.range(0, 9) : 1)));
    w.setup(battery_line("batt_vol", number_text(rng, vol)));
    w.setup(battery_line("batt_vol_now", number_text(rng, vol_now)));
    w.setup(battery_line("batt_temp", number_text(rng, rng.range(-50, 600))));
    w.setup(battery_line("capacity", number_text(rng, capacity(rng))));
    w.setup(battery_line("charging_source", number_text(rng, rng.chance(0.35) ? 2 : 1)));
    w.setup(battery_line("charging_enabled", number_text(rng, rng.chance(0.9) ? 1 : 0)));
    w.setup(battery_line("kvo_extension", kvo(rng)));
}

void power_files(Writer& w, Rng& rng)
{
    if (rng.chance(0.97)) {
        w.setup("file /sys/power/wake_lock \"\"");
        w.setup("file /sys/power/wake_unlock \"\"");
    }
    double state = static_cast<double>(rng.range(0, 99));
    if (state < 70) w.setup("attr /sys/power/state on");
    else if (state < 90) w.setup("attr /sys/power/state mem");
    else if (state < 96) w.setup("attr /sys/power/state freeze");
}

void led_files(Writer& w, Rng& rng, Program program)
{
    const bool mode_rgb = program == Program::Chargescreen && rng.chance(0.35);
    const bool two_leds = !mode_rgb || rng.chance(0.3);
    if (mode_rgb) w.setup("attr /sys/class/leds/indicator/ModeRGB 0");
    if (two_leds && rng.chance(0.92)) {
        std::string skipped = rng.chance(0.1) ? rng.pick(std::vector<std::string>{"brightness", "blink", "off_timer"}) : "";
        for (const char* led : {"amber", "green"})
            for (const char* attr : {"brightness", "blink", "off_timer"}) {
                if (attr == skipped && std::string(led) == "green") continue;
                w.setup(std::string("attr /sys/class/leds/") + led + "/" + attr + " " +
                        (std::string(attr) == "off_timer" ? "\"0 0\"" : "0"));
            }
    }
    if (rng.chance(0.95)) w.setup("attr /sys/class/backlight/tegra-pwm-bl/brightness 255");
}

// The kernel-log node, now and then left over by an earlier run or taken by something else.
void kmsg_node(Writer& w, Rng& rng)
{
    if (rng.chance(0.03)) w.setup("node /dev/__kmsg__ c 1 11");
    else if (rng.chance(0.01)) w.setup("file /dev/__kmsg__ \"not a device\"");
    else if (rng.chance(0.01)) w.setup("node /dev/__kmsg__ c 1 3");  // another device's node
}

// The battery driver's readiness: ready at once, later, never, or not to be read.
void batt_state(Writer& w, Rng& rng, int64_t until_ms, Files& files, const char* tags)
{
    const std::string path = std::string(BATTERY) + "batt_state";
    auto set = [&](int64_t ms, const std::string& text) {
        ms == 0 ? w.setup(file_line(path, text), tags) : w.at(ms, file_line(path, text), tags);
        files.set(path, ms, text);
    };
    const double roll = static_cast<double>(rng.range(0, 99));
    if (roll < 80) {
        set(0, rng.chance(0.8) ? "1\n" : "1");
    } else if (roll < 90) {
        set(0, "0\n");
        set(rng.range(500, std::min<int64_t>(9000, until_ms / 3)), "1\n");
    } else if (roll < 93) {
        set(0, "0\n");  // never ready
    } else if (roll < 96) {
        set(0, rng.chance(0.5) ? "1 \n" : " 1\n");  // not exactly "1"
    }  // else: unreadable
}

// When a reader that tries at 0 and once a second after finds the driver ready (exactly
// "1", or nothing to read).
int64_t driver_ready_ms(const Files& files, int64_t until_ms)
{
    for (int64_t t = 0; t <= until_ms; t += 1000) {
        const std::optional<std::string> state = files.read(std::string(BATTERY) + "batt_state", t, 32);
        if (!state || *state == "1") return t;
    }
    return NEVER;
}

std::string cmdline_words(Rng& rng, std::vector<std::string> tokens)
{
    for (size_t i = tokens.size(); i > 1; --i) std::swap(tokens[i - 1], tokens[static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1))]);
    return join(tokens);
}

// --- Pictures ------------------------------------------------------------------------

uint32_t colour_for(int index, uint64_t seed)
{
    unsigned r5 = 1 + static_cast<unsigned>(index % 31);
    unsigned g6 = 1 + static_cast<unsigned>((index * 5 + seed) % 63);
    unsigned b5 = 1 + static_cast<unsigned>((index * 11 + seed * 7) % 31);
    return (r5 << 3 | r5 >> 2) << 16 | (g6 << 2 | g6 >> 4) << 8 | (b5 << 3 | b5 >> 2);
}

std::vector<PictureRecipe> pictures(Rng& rng, uint64_t seed, int panel_w, int panel_h)
{
    using F = PictureRecipe::Format;
    using D = PictureRecipe::Damage;
    std::vector<PictureRecipe> recipes;
    // A third of the sets as wide as the panel or wider: the background the next frame
    // clears is then whole rows, and a padded line shows where it was cleared wrong.
    const int frame_w = rng.chance(0.3) ? static_cast<int>(rng.range(panel_w - 2, panel_w + 8))
                                        : static_cast<int>(rng.range(6, std::max(7, panel_w * 2 / 3)));
    const int frame_h = rng.chance(0.05) ? static_cast<int>(rng.range(panel_h / 2, panel_h + 4))
                                         : static_cast<int>(rng.range(4, std::max(5, panel_h / 2)));
    const bool whole_set_missing = rng.chance(0.03);
    const double damage_rate = rng.chance(0.5) ? 0.0 : 0.05;
    int set_digit_w = 0, set_digit_h = 0;
    for (size_t i = 0; i < picture_names().size(); ++i) {
        PictureRecipe recipe;
        recipe.name = picture_names()[i];
        const bool digit = i >= 11;
        if (digit && (i - 11) % 11 == 0) {  // a new set: its own size
            set_digit_w = static_cast<int>(rng.range(2, 6));
            set_digit_h = static_cast<int>(rng.range(3, 8));
        }
        if (!digit) {
            recipe.width = frame_w + (rng.chance(0.1) ? static_cast<int>(rng.range(-3, 3)) : 0);
            recipe.height = frame_h + (rng.chance(0.1) ? static_cast<int>(rng.range(-2, 2)) : 0);
        } else if (recipe.name.find("percent") != std::string::npos) {
            recipe.width = static_cast<int>(rng.range(2, 6));
            recipe.height = rng.chance(0.8) ? set_digit_h : static_cast<int>(rng.range(2, 9));
        } else {
            recipe.width = rng.chance(0.92) ? set_digit_w : static_cast<int>(rng.range(2, 7));
            recipe.height = rng.chance(0.92) ? set_digit_h : static_cast<int>(rng.range(2, 9));
        }
        recipe.width = std::max(1, recipe.width);
        recipe.height = std::max(1, recipe.height);
        int64_t format = rng.range(0, 99);
        recipe.format = format < 35 ? F::Rgb : format < 70 ? F::Rgba : format < 82 ? F::Palette : format < 96 ? F::PaletteAlpha : F::RgbKey;
        recipe.colour = colour_for(static_cast<int>(i), seed);
        recipe.accent = colour_for(static_cast<int>(i) + 47, seed + 3);
        if (rng.chance(damage_rate)) {
            static const std::vector<D> damages = {D::Missing, D::Missing, D::Empty, D::Short, D::BadSignature,
                                                   D::Truncated, D::Deep16, D::Grey, D::GreyAlpha, D::Interlaced,
                                                   D::Palette4, D::Palette4, D::Palette4, D::BadAdler, D::BadAdler, D::BadAdler};
            recipe.damage = rng.pick(damages);
            // A packed palette one pixel wide has a row of one byte, as an 8-bit one
            // would: only its depth tells the loader to refuse it.
            if (recipe.damage == D::Palette4 && recipe.height % 2 == 1) recipe.width = 1;
        }
        if (whole_set_missing && i >= 22 && i < 33) recipe.damage = D::Missing;
        recipes.push_back(recipe);
    }
    return recipes;
}

// --- Faults ----------------------------------------------------------------------------

// The paths each call of the program is made on, so that a fault that names a path lands
// on a call the program makes there.
std::vector<std::string> fault_paths(Program program, sim::Call call)
{
    using C = sim::Call;
    const std::string b = BATTERY;
    if (program == Program::Keywatch) {
        const std::vector<std::string> attrs = {"/proc/cmdline", "/proc/powerkey_debounce_ms", b + "batt_state", b + "charging_source",
                                                b + "batt_vol_now", b + "batt_vol", "/sys/power/wake_lock"};
        const std::vector<std::string> devices = {"/dev/input/event0", "/dev/input/event1", "/dev/input/event2"};
        switch (call) {
        case C::Open: case C::Close: {
            std::vector<std::string> all = attrs;
            all.insert(all.end(), devices.begin(), devices.end());
            all.insert(all.end(), {"/sys/class/leds/amber/brightness", "/sys/class/leds/green/blink", "/dev/__kmsg__"});
            return all;
        }
        case C::Read: {
            std::vector<std::string> all = attrs;
            all.insert(all.end(), devices.begin(), devices.end());
            all.push_back("inotify");
            return all;
        }
        case C::Write: return {"/sys/power/wake_lock", "/sys/class/leds/amber/brightness", "/sys/class/leds/green/off_timer", "/dev/__kmsg__"};
        case C::Ioctl: case C::Poll: return devices;
        case C::Opendir: case C::Readdir: case C::InotifyAddWatch: return {"/dev/input"};
        case C::Mknod: case C::Lstat: case C::Unlink: return {"/dev/__kmsg__"};
        default: return {};
        }
    }
    const std::vector<std::string> attrs = {b + "status", b + "health", b + "capacity", b + "charging_source", b + "batt_state",
                                            b + "batt_vol", b + "batt_vol_now", b + "kvo_extension", "/proc/cmdline"};
    const std::vector<std::string> leds = {"/sys/class/leds/indicator/ModeRGB", "/sys/class/leds/amber/blink", "/sys/class/leds/green/brightness",
                                           "/sys/class/backlight/tegra-pwm-bl/brightness"};
    switch (call) {
    case C::Open: case C::Read: case C::Close: {
        std::vector<std::string> all = attrs;
        all.insert(all.end(), leds.begin(), leds.end());
        all.insert(all.end(), {"/sys/power/state", "/sys/kernel/cluster/active", "/proc/emmc", "/offalarm/misc/offalarm",
                               "/res/offmode_charging_images/charging_03.png", "/res/offmode_charging_images/w_percent.png"});
        if (call == C::Open) all.insert(all.end(), {"/dev/graphics/fb0", "/dev/tty0", "/dev/alarm", "/sys/power/wake_lock"});
        return all;
    }
    case C::Write: {
        std::vector<std::string> all = leds;
        all.insert(all.end(), {"/sys/power/wake_lock", "/sys/power/wake_unlock", "/sys/power/state", "/sys/kernel/cluster/force", "/dev/__kmsg__"});
        return all;
    }
    case C::Ioctl: return {"/dev/graphics/fb0", "/dev/tty0", "/dev/alarm"};
    case C::Mmap: return {"/dev/graphics/fb0"};
    case C::Socket: case C::Setsockopt: case C::Bind: case C::Recv: case C::Poll: return {"netlink:uevent"};
    case C::Mount: case C::Umount: case C::Mkdir: return {"/offalarm"};
    case C::Mknod: case C::Lstat: case C::Unlink: return {"/dev/__kmsg__"};
    default: return {};
    }
}

// The calls and errnos come from the simulated handset's own table (sim/faults.h), which
// is what it accepts: the swarm injects only failures the phone's kernel can give.
std::string errno_of_call(Rng& rng, sim::Call call, std::initializer_list<int> left_out = {})
{
    std::vector<int> choices;
    for (int error : sim::rule_of(call)->errnos) {
        if (error == 0) break;
        if (std::find(left_out.begin(), left_out.end(), error) == left_out.end()) choices.push_back(error);
    }
    return std::string(sim::name_of_errno(rng.pick(choices)));
}

// A line of the simulator's own fault grammar (sim/faults.h).
std::string fault_text(sim::Call call, const std::string& error, const std::string& path = "", bool for_good = false,
                       const char* request = nullptr)
{
    sim::FaultLine line;
    line.rule = sim::rule_of(call);
    line.error = sim::errno_of(error);
    line.path = path;
    line.times = for_good ? -1 : 1;
    for (const sim::IoctlRequest& known : sim::IOCTL_REQUESTS)
        if (request != nullptr && known.name == request) {
            line.has_request = true;
            line.request = known.number;
        }
    return sim::fault_line_text(line);
}

// The same, failing the next `times` calls (-1: for good).
std::string fault_times_text(sim::Call call, const std::string& error, const std::string& path, int64_t times)
{
    sim::FaultLine line;
    line.rule = sim::rule_of(call);
    line.error = sim::errno_of(error);
    line.path = path;
    line.times = times;
    return sim::fault_line_text(line);
}

std::string fault_line(Rng& rng, Program program)
{
    std::vector<const sim::CallRule*> usable;
    for (const sim::CallRule& rule : sim::CALL_RULES)
        if (rule.on_the_phone) usable.push_back(&rule);
    sim::FaultLine line;
    if (rng.chance(0.15)) {
        line.kind = sim::FaultLine::Kind::Short;
        line.rule = sim::rule_of(sim::Call::Write);
        line.short_bytes = static_cast<size_t>(rng.range(1, 12));
    } else {
        line.rule = rng.pick(usable);
        line.error = sim::errno_of(errno_of_call(rng, line.rule->call));
    }
    const std::vector<std::string> paths = line.rule->takes_path ? fault_paths(program, line.rule->call) : std::vector<std::string>{};
    if (!paths.empty() && rng.chance(0.7)) line.path = rng.pick(paths);
    if (rng.chance(0.4)) line.nth = rng.range(1, 20);
    double times = static_cast<double>(rng.range(0, 99));
    // A signal or an overflow comes now and then, never for ever.
    if (times < 30) line.times = rng.range(1, 5);
    else if (times < 50 && !sim::is_event(line.rule->call, line.error)) line.times = -1;
    return sim::fault_line_text(line);
}

void add_faults(Writer& w, Rng& rng, Program program, int64_t until_ms)
{
    int count = static_cast<int>(rng.range(1, 4));
    for (int i = 0; i < count; ++i) {
        if (rng.chance(0.5)) w.setup(fault_line(rng, program));
        else w.at(rng.range(1, until_ms - 4000), fault_line(rng, program));
    }
    if (rng.chance(0.3)) w.at(rng.range(until_ms / 2, until_ms - 3000), "heal-faults");
}

// --- chargescreen ------------------------------------------------------------------------

struct ChargeWorld {
    int64_t until_ms = 0;
    bool runs = true;  // the command line does not make the program idle
    bool animation = false;
    bool die_battery = false;
    bool framebuffer = false;
    int64_t wall = 0;
    int64_t ready_ms = NEVER;  // when the battery driver is ready: the first update
    Files files;
};

// The alarm lists' values, as the alarm thread reads them: the first 255 bytes, trailing
// newlines dropped, an item that starts with a number (after blanks, with a sign) counts.
void listed_times(const std::string& text, std::vector<int64_t>& times)
{
    const std::string list = attr_value(text, 256);
    for (size_t at = 0; at < list.size();) {
        char* end = nullptr;
        const long value = strtol(list.c_str() + at, &end, 10);
        if (end != list.c_str() + at) times.push_back(value);
        const size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

void alarm_setup(Writer& w, Rng& rng, const ChargeWorld& world)
{
    // The alarm chosen: the earliest listed time later than the wall clock less 15 s, as
    // the thread reads it at start; 0 when there is none or nothing to arm it with.
    const int64_t reference = world.wall - 15;
    int64_t chosen = 0;
    if (!rng.chance(0.6)) {
        if (rng.chance(0.3)) w.setup("file /proc/emmc \"dev:        size     erasesize name\\nmmcblk0p1: 00800000 00000200 \\\"misc\\\"\\n\"", "a");
        w.expect({"a"}, "alarm", "0");
        return;
    }
    const std::string device = "mmcblk0p" + std::to_string(rng.range(2, 12));
    double table = static_cast<double>(rng.range(0, 99));
    bool findable = true;
    if (table < 30) {
        w.setup("file /proc/emmc \"dev:        size     erasesize name\\nmmcblk0p1: 00800000 00000200 \\\"misc\\\"\\n"
                "mmcblk0p2: 10000000 00000200 \\\"cache\\\"\\n\"", "a");
    } else if (table < 34) {
        // The userdata line past the first 1023 bytes: never read.
        std::string filler;
        for (int i = 0; filler.size() < 1030; ++i) filler += "mmcblk1p" + std::to_string(i) + ": 00100000 00000200 \"spare\"\n";
        w.setup("file /proc/emmc " + quote(filler), "a");
        findable = false;
    } else if (table < 38) {
        w.setup("file /proc/emmc \"" + device + ": 10000000 00000200 \\\"userdata\\\"x\\n\"", "a");  // not the name
    } else if (table < 41) {
        w.setup("file /proc/emmc \"mmcblk0p1234567890: 10000000 00000200 \\\"userdata\\\"\\n\"", "a");  // too long a device
    }
    w.setup("partition " + device + " userdata", "a");
    // Alarm lists around the wall clock less the 15-second margin.
    auto item = [&]() -> std::string {
        static const std::vector<int> offsets = {-16, -15, -14, -1, 0, 1, 30, 60, 600, 3600, -3600};
        double kind = static_cast<double>(rng.range(0, 99));
        if (kind < 75) return std::to_string(world.wall + rng.pick(offsets) + (rng.chance(0.3) ? rng.range(0, 20) : 0));
        if (kind < 82) return "abc";
        if (kind < 88) return " " + std::to_string(world.wall + rng.range(-20, 100));
        if (kind < 92) return "-" + std::to_string(rng.range(1, 100000));
        if (kind < 96) return "+" + std::to_string(world.wall + rng.range(-20, 100));
        return "";
    };
    auto list = [&]() {
        std::string text;
        int n = static_cast<int>(rng.range(0, 5));
        for (int i = 0; i < n; ++i) text += item() + ",";
        if (!text.empty() && rng.chance(0.25)) text.pop_back();  // no comma after the last
        if (rng.chance(0.1)) {
            while (text.size() < 300) text += std::to_string(world.wall + 7200) + ",";  // longer than one read
        }
        if (rng.chance(0.3)) text += "\n";
        return text;
    };
    std::vector<int64_t> times;
    for (const char* name : {"misc/offalarm", "misc/offalarm_snooze"})
        if (rng.chance(std::string(name) == "misc/offalarm" ? 0.85 : 0.5)) {
            const std::string text = list();
            w.setup("partition-file userdata " + std::string(name) + " " + quote(text), "a");
            listed_times(text, times);
        }
    for (int64_t t : times)
        if (t > reference && (chosen == 0 || t < chosen)) chosen = t;
    const bool device_node = rng.chance(0.85);
    if (device_node) w.setup("alarm-device", "a");
    w.expect({"a"}, "alarm", std::to_string(findable && device_node && world.runs ? chosen : 0));
    if (rng.chance(0.05)) w.setup("alarm-fire");  // before anything is armed
    // What the wait sees: signals, a failure, the alarm firing; in any order.
    const int64_t fire = rng.range(500, world.until_ms - 2000);
    const std::string interrupt = fault_text(sim::Call::Ioctl, "EINTR", "/dev/alarm", false, "ALARM_WAIT");
    if (rng.chance(0.2)) w.at(rng.range(100, fire), interrupt);
    if (rng.chance(0.05)) w.at(rng.range(100, world.until_ms - 3000), interrupt);
    if (rng.chance(0.06))
        w.at(rng.range(100, world.until_ms - 3000), fault_text(sim::Call::Ioctl, "EIO", "/dev/alarm", false, "ALARM_WAIT"));
    if (rng.chance(0.45)) w.at(fire, "alarm-fire");
}

void screen_setup(Writer& w, Rng& rng, ChargeWorld& world, int& panel_w, int& panel_h)
{
    panel_w = static_cast<int>(rng.range(40, 64));
    panel_h = static_cast<int>(rng.range(32, 56));
    world.framebuffer = world.animation ? rng.chance(0.96) : rng.chance(0.1);
    if (world.framebuffer) {
        std::string line = "framebuffer " + std::to_string(panel_w) + "x" + std::to_string(panel_h);
        if (rng.chance(0.3)) line += " line=" + std::to_string(panel_w + rng.range(1, 16));
        bool deep = rng.chance(0.15);
        if (deep) line += " bpp=32";
        if (deep && rng.chance(0.2)) line += " keeps-depth";
        if (rng.chance(0.03)) line += " smem=" + std::to_string(panel_w * panel_h * 2);  // room for one page only
        w.setup(line);
        // A request of the driver that fails for good.
        const std::string fb = "/dev/graphics/fb0";
        if (rng.chance(0.04)) {
            static const std::vector<const char*> requests = {"FBIOGET_VSCREENINFO", "FBIOPUT_VSCREENINFO",
                                                              "FBIOGET_FSCREENINFO", nullptr, "FBIOBLANK"};
            const bool nomem = rng.chance(0.5);  // drawn first, so that the seeds keep their scenarios
            const char* request = rng.pick(requests);
            if (request == nullptr) w.setup(fault_text(sim::Call::Mmap, nomem ? "ENOMEM" : "ENODEV", fb, true));
            else w.setup(fault_text(sim::Call::Ioctl, nomem ? "ENOMEM" : "EIO", fb, true, request));
        }
        if (rng.chance(0.03))
            w.at(rng.range(2000, world.until_ms - 2000), fault_text(sim::Call::Ioctl, "EIO", fb, true, "FBIOPUT_VSCREENINFO"));
        w.setup("screenshots frames");
        // A phone without NEON: the screen draws with its plain loops, held to the same pixels.
        if (rng.chance(0.3)) w.setup("cpu no-neon");
    }
    double console = static_cast<double>(rng.range(0, 99));
    if (console < 85) {
        w.setup("console");
    } else if (console < 89) {  // the switch to graphics mode fails
        w.setup("console");
        w.setup(fault_text(sim::Call::Ioctl, rng.chance(0.5) ? "EIO" : "EINVAL", "/dev/tty0", false, "KDSETMODE"));
    }
    if (rng.chance(0.96)) w.setup("pictures pictures");
}

void cpu_files(Writer& w, Rng& rng)
{
    w.setup("attr /sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed 1000000");
    w.setup("attr /sys/kernel/cluster/immediate 0");
    w.setup("attr /sys/kernel/cluster/force 0");
    if (rng.chance(0.95)) w.setup("attr /sys/kernel/cluster/active G");
    w.setup("attr /sys/module/cpu_tegra/parameters/cpu_user_cap 0");
}

// A change of some battery attributes, announced (mostly) by a uevent.
void battery_change(Writer& w, Rng& rng, const ChargeWorld& world, int64_t t, bool source_may_change)
{
    int n = static_cast<int>(rng.range(1, 3));
    for (int i = 0; i < n; ++i) {
        switch (rng.range(0, 7)) {
        case 0: w.at(t, battery_line("status", status_text(rng))); break;
        case 1: w.at(t, battery_line("health", health_text(rng))); break;
        case 2: case 3: w.at(t, battery_line("capacity", number_text(rng, capacity(rng)))); break;
        case 4: w.at(t, battery_line("batt_vol", number_text(rng, voltage_near_thresholds(rng)))); break;
        case 5: w.at(t, battery_line("kvo_extension", kvo(rng))); break;
        case 6:
            if (source_may_change) w.at(t, battery_line("charging_source", number_text(rng, rng.chance(0.5) ? 1 : 2)));
            break;
        default: w.at(t, battery_line("batt_vol_now", number_text(rng, voltage_near_thresholds(rng)))); break;
        }
    }
    double announce = static_cast<double>(rng.range(0, 99));
    if (announce < 80) w.at(t, uevent_line(battery_header(rng), battery_keys(rng)));
    else if (announce < 92) w.at(std::min(t + rng.range(1, 3000), world.until_ms - 1000), uevent_line(battery_header(rng), battery_keys(rng)));
}

void uevent_events(Writer& w, Rng& rng, const ChargeWorld& world, int64_t removal_ms)
{
    int count = static_cast<int>(rng.range(0, 12));
    std::set<std::string> removed;
    for (int i = 0; i < count; ++i) {
        const int64_t t = rng.range(1, world.until_ms - 3000);
        const bool source_may_change = removal_ms < 0 || t < removal_ms;
        double kind = static_cast<double>(rng.range(0, 99));
        if (kind < 45) {
            battery_change(w, rng, world, t, source_may_change);
        } else if (kind < 55) {
            w.at(t, rng.chance(0.7) ? uevent_line(other_header(rng), {"ACTION=change"}) : decoy_uevent(rng));
        } else if (kind < 63) {  // a burst: everything at one moment
            int n = static_cast<int>(rng.range(3, 40));
            for (int j = 0; j < n; ++j)
                w.at(t, rng.chance(0.5) ? uevent_line(battery_header(rng), battery_keys(rng)) : uevent_line(other_header(rng), {}));
        } else if (kind < 67) {  // large messages, more than the socket holds
            int n = static_cast<int>(rng.range(20, 90));
            for (int j = 0; j < n; ++j)
                w.at(t, "uevent-padded " + quote(rng.chance(0.6) ? battery_header(rng) : other_header(rng)) + " " +
                            std::to_string(rng.range(600, 3000)));
        } else if (kind < 71) {
            w.at(t, "uevent-overflow");
        } else if (kind < 75) {
            w.at(t, "uevent-padded " + quote(battery_header(rng)) + " " + std::to_string(rng.range(900, 2000)));
        } else if (kind < 80) {  // an attribute goes and comes back
            static const std::vector<std::string> names = {"status", "health", "batt_id", "batt_vol", "capacity", "charging_enabled", "kvo_extension"};
            const std::string name = rng.pick(names);
            if (!removed.insert(name).second) continue;  // once each: a second removal could find it gone
            w.at(t, "remove " + std::string(BATTERY) + name);
            if (rng.chance(0.5)) w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
            const int64_t back = std::min(t + rng.range(1, 20000), world.until_ms - 1000);
            w.at(back, battery_line(name, name == "capacity" ? number_text(rng, capacity(rng)) : name == "status" ? "Charging\n" : name == "health" ? "Good\n" : "1\n"));
            if (rng.chance(0.6)) w.at(back, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (kind < 85) {  // the driver's reads fail a few times
            static const std::vector<std::string> names = {"status", "capacity", "charging_source", "batt_vol", "kvo_extension", "batt_state"};
            const bool read = rng.chance(0.8);
            // A failure the driver keeps for a few reads: no signal's EINTR.
            const sim::Call call = read ? sim::Call::Read : sim::Call::Open;
            const std::string error = rng.chance(0.5) ? "EIO" : errno_of_call(rng, call, {EINTR});
            w.at(t, fault_times_text(call, error, BATTERY + rng.pick(names), rng.range(1, 3)));
            if (rng.chance(0.7)) w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
            if (rng.chance(0.5)) w.at(std::min(t + rng.range(1, 15000), world.until_ms - 1000), uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (kind < 88) {
            // The indicator's attribute appears, or a green LED's (again).
            w.at(t, rng.chance(0.5) ? "attr /sys/class/leds/indicator/ModeRGB 0" : "attr /sys/class/leds/green/blink 0");
            w.at(t, battery_line("status", status_text(rng)));
            w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (world.die_battery) {  // the voltage climbs towards the threshold
            const int64_t v = voltage_near_thresholds(rng);
            w.at(t, battery_line("batt_vol_now", number_text(rng, v)));
            if (rng.chance(0.4)) w.at(t, battery_line("batt_vol", number_text(rng, v)));
            if (rng.chance(0.5)) w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else {
            battery_change(w, rng, world, t, source_may_change);
        }
    }
}

// The charger is pulled: charging_source 0 for good, announced by a battery uevent, at
// start-up, at an awkward moment of the program, or later. Returns when (-1: never, 0:
// before the program starts or at a place in the journal). Where the program runs and its
// driver gets ready, the power-off is expected once it can know: the lines tagged "r".
int64_t charger_removal(Writer& w, Rng& rng, const ChargeWorld& world)
{
    if (!rng.chance(0.4)) return -1;
    if (world.runs && world.ready_ms != NEVER) w.expect({"r"}, "poweroff");
    std::string change = battery_line("charging_source", number_text(rng, 0));
    const std::string status = battery_line("status", "Discharging\n");
    const std::string announce = uevent_line(battery_header(rng), battery_keys(rng));
    double when = static_cast<double>(rng.range(0, 99));
    if (when < 8) {
        w.setup(change, "r");
        w.setup(status);
        return 0;
    }
    if (when < 35) {  // during start-up, right after the K-th kernel-log line
        const int k = static_cast<int>(rng.range(1, 20));
        w.after("kmsg", k, change, "r");
        w.after("kmsg", k, status);
        w.after("kmsg", k, announce, "r");
        return 0;
    }
    const int64_t t = rng.chance(0.5) ? rng.range(1, world.until_ms - 5000) : rng.range(world.until_ms / 2, world.until_ms - 5000);
    if (when < 50) {  // from a moment on, right after the program's next action of a kind
        // Kinds the scenario's own actions never journal, and that no read follows at once.
        static const std::vector<std::string> kinds = {"kmsg", "fb-page", "write"};
        const std::string kind = rng.pick(kinds);
        const int n = static_cast<int>(rng.range(1, 6));
        w.at_after(t, kind, n, change, "r");
        w.at_after(t, kind, n, status);
        w.at_after(t, kind, n, announce, "r");
        return t;
    }
    if (rng.chance(0.2)) {
        // Large uevents fill the socket first, and the announcement, larger than any room
        // they leave, is lost in the overflow.
        const int n = static_cast<int>(rng.range(60, 120));
        for (int i = 0; i < n; ++i) w.at(t, "uevent-padded " + quote(other_header(rng)) + " " + std::to_string(rng.range(1800, 3000)));
        w.at(t, change, "r");
        w.at(t, status);
        w.at(t, "uevent-padded " + quote(BATTERY_HEADER) + " 3000", "r");
        return t;
    }
    w.at(t, change, "r");
    w.at(t, status);
    w.at(t + (rng.chance(0.8) ? 0 : rng.range(1, 2000)), announce, "r");
    return t;
}

Case chargescreen_case(uint64_t seed, Rng& rng, const Features& features)
{
    Case c;
    c.program = Program::Chargescreen;
    Writer w;
    ChargeWorld world;
    w.setup("journal-threads");
    std::vector<std::string> tokens = {"console=ttyS0"};
    if (rng.chance(0.5)) tokens.push_back("androidboot.mode=offmode_charging");
    if (rng.chance(0.92)) tokens.push_back("offmode_charging");
    double zcharge = static_cast<double>(rng.range(0, 99));
    if (zcharge < 45) tokens.push_back("enable_zcharge=1");
    else if (zcharge < 70) tokens.push_back("enable_zcharge=3");
    else if (zcharge < 75) tokens.push_back("enable_zcharge=2");
    world.animation = zcharge < 70;
    world.die_battery = rng.chance(0.25);
    if (world.die_battery) tokens.push_back("die_battery");
    const bool cmdline_readable = rng.chance(0.97);
    if (!cmdline_readable) world.animation = world.die_battery = false;
    // The program goes on only with "offmode_charging" somewhere in the line (or no line).
    world.runs = !cmdline_readable || std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) {
        return t.find("offmode_charging") != std::string::npos;
    });
    double length = static_cast<double>(rng.range(0, 99));
    // Every second of animation is a frame to draw, save and check: most runs are short,
    // a few last past the picture's first shift at 300 s.
    world.until_ms = world.animation ? (length < 80 ? rng.range(15000, 60000) : length < 95 ? rng.range(60000, 200000) : rng.range(305000, 420000))
                                     : rng.range(20000, 200000);
    world.wall = 1700000000 + rng.range(0, 100000000);

    if (cmdline_readable) w.setup("cmdline " + quote(cmdline_words(rng, tokens)), "r a");
    w.setup("wallclock " + std::to_string(world.wall), "a");
    if (rng.chance(0.05)) w.setup("monotonic " + std::to_string(rng.range(1, 4294960)));
    base_files(w, rng, world.die_battery && rng.chance(0.6));
    batt_state(w, rng, world.until_ms, world.files, "r");
    world.ready_ms = driver_ready_ms(world.files, world.until_ms);
    power_files(w, rng);
    led_files(w, rng, Program::Chargescreen);
    cpu_files(w, rng);
    kmsg_node(w, rng);
    int panel_w = 48, panel_h = 40;
    screen_setup(w, rng, world, panel_w, panel_h);
    alarm_setup(w, rng, world);
    const int64_t removal = charger_removal(w, rng, world);
    uevent_events(w, rng, world, removal);
    if (rng.chance(0.03)) w.setup(fault_text(sim::Call::Reboot, "EPERM", "", true));
    if (features.faults) add_faults(w, rng, Program::Chargescreen, world.until_ms);
    if (features.samples) w.setup("sample " + seconds_text(std::max<int64_t>(1000, world.until_ms / 10)));
    c.scenario = w.text(world.until_ms);
    c.pictures = pictures(rng, seed, panel_w, panel_h);
    return c;
}

// --- keywatch ----------------------------------------------------------------------------

struct Device {
    std::string path;
    int64_t from = 0;        // created at (0: set-up)
    int64_t to = NEVER;      // removed or revoked at
    bool event_device = true;
};

struct KeyEvent {
    int64_t ms;
    size_t device;  // index into the devices
    int type, code, value;
};

// When keywatch starts watching: at once, or, in a die-battery boot, once the driver is
// ready (a read of "batt_state" gives exactly "1" or nothing; tried every second) and a
// check finds the voltage ("batt_vol_now", else "batt_vol") at the threshold (3200 mV with
// charging source 2, else 3500) or finds no voltage at all (tried every 3 s). NEVER if not
// before `until`.
int64_t watch_starts(const Files& files, bool battery_gate, int64_t until)
{
    if (!battery_gate) return 0;
    int64_t t = 0;
    for (;; t += 1000) {
        if (t > until) return NEVER;
        const std::optional<std::string> state = files.read(std::string(BATTERY) + "batt_state", t, 32);
        if (!state || *state == "1") break;
    }
    for (;; t += 3000) {
        if (t > until) return NEVER;
        const std::optional<std::string> source = files.read(std::string(BATTERY) + "charging_source", t, 32);
        const int threshold = source && attr_number(*source) == 2 ? 3200 : 3500;
        std::optional<std::string> voltage = files.read(std::string(BATTERY) + "batt_vol_now", t, 32);
        if (!voltage) voltage = files.read(std::string(BATTERY) + "batt_vol", t, 32);
        if (!voltage || attr_number(*voltage) >= threshold) return t;
    }
}

// The first restart the gestures ask for, by the watch's rules: the wait returns at every
// input event of a watched device (one event a call, devices in the order opened), and at
// every change of the watched set (a node made or removed, a device revoked) it waits its
// whole timeout again; the timeout is 10 s, and 500 ms while a press is timed. Release
// mode: a power-key release restarts. Long-press mode: a press starts the timing; a
// release restarts when the hold is longer than the hold time, another event or a timeout
// when it is at least as long. `low` is the earliest moment the rules allow that restart.
struct Restart {
    int64_t at = NEVER;
    int64_t low = NEVER;
    int64_t key = 0;  // the press timed, or the release
    size_t device = 0;
};
Restart first_restart(const std::vector<Device>& devices, std::vector<KeyEvent> events, std::vector<int64_t> changes,
                      int64_t watch, bool long_press, int hold, int64_t until)
{
    std::sort(changes.begin(), changes.end());
    // An event reaches the program only from a device it has open: opened when watching
    // starts, or made later (after the moment of the node's creation), until it goes.
    auto delivered = [&](const KeyEvent& e) {
        for (const Device& d : devices)
            if (d.path == devices[e.device].path && d.event_device && e.ms > std::max(watch, d.from) && e.ms < d.to) return true;
        return false;
    };
    events.erase(std::remove_if(events.begin(), events.end(), [&](const KeyEvent& e) { return !delivered(e); }), events.end());
    std::stable_sort(events.begin(), events.end(), [](const KeyEvent& a, const KeyEvent& b) { return a.ms < b.ms; });
    Restart r;
    bool pressed = false;
    int64_t press = 0, waiting_from = watch;
    size_t next_event = 0, next_change = 0;
    while (true) {
        const int64_t timeout = pressed ? 500 : 10000;
        while (next_change < changes.size() && changes[next_change] <= waiting_from) ++next_change;
        const int64_t event_at = next_event < events.size() ? events[next_event].ms : NEVER;
        const int64_t change_at = next_change < changes.size() ? changes[next_change] : NEVER;
        const int64_t wake = std::min({event_at, change_at, waiting_from + timeout});
        if (wake > until) return r;
        if (wake == waiting_from + timeout && wake < event_at && wake < change_at) {
            if (pressed && wake - press >= hold) return Restart{wake, press + hold, press, r.device};
        } else if (wake == event_at) {
            const KeyEvent& e = events[next_event++];
            const bool power = e.type == 1 && e.code == 116;
            if (!long_press) {
                if (power && e.value == 0) return Restart{wake, wake, wake, e.device};
            } else if (power && e.value == 1) {
                pressed = true, press = wake, r.device = e.device;
            } else if (power && e.value == 0) {
                if (pressed && wake - press > hold) return Restart{wake, press + hold + 1, press, r.device};
                pressed = false;
            } else if (pressed && wake - press >= hold) {
                return Restart{wake, press + hold, press, r.device};
            }
        }
        waiting_from = wake;
    }
}

Case keywatch_case(Rng& rng, const Features& features)
{
    Case c;
    c.program = Program::Keywatch;
    Writer w;
    Files files;
    w.setup("journal-threads");
    const int64_t until = rng.range(20000, 90000);
    static const std::vector<std::vector<std::string>> modes = {
        {},
        {"androidboot.mode=offmode_charging", "offmode_charging"},
        {"androidboot.mode=offmode_charging", "offmode_charging"},
        {"androidboot.mode=power_test"},
        {"androidboot.mode=mfgkernel"},
        {"androidboot.mode=9kramdump"},
        {"androidboot.mode=9kramdump2sd"},
        {"androidboot.mode=recovery"},
        {"androidboot.mode=offmode_charging", "androidboot.mode=recovery"},
        {"androidboot.mode=normal"},
    };
    const std::vector<std::string>& mode = rng.pick(modes);
    std::vector<std::string> tokens = {"console=ttyS0"};
    for (const std::string& t : mode) tokens.push_back(t);
    const bool torvik = rng.chance(0.2);
    if (torvik) tokens.push_back("androidboot.hardware=torvik");
    const bool die = rng.chance(0.35);
    if (die) tokens.push_back("die_battery");
    const bool cmdline_readable = rng.chance(0.97);
    if (cmdline_readable) w.setup("cmdline " + quote(cmdline_words(rng, tokens)), "k");
    // The mode, by the first of the command line's boot-mode tokens: no gate for the
    // factory modes, no watch at all in recovery, the battery gate otherwise.
    auto has = [&](const char* token) {
        if (!cmdline_readable) return false;
        for (const std::string& t : tokens)
            if (t.find(token) != std::string::npos) return true;
        return false;
    };
    const bool factory = has("androidboot.mode=mfgkernel") || has("androidboot.mode=9kramdump") || has("androidboot.mode=power_test");
    const bool recovery = !factory && !has("androidboot.mode=offmode_charging") && has("androidboot.mode=recovery");
    bool long_press = has("torvik") || has("androidboot.mode=mfgkernel") || has("androidboot.mode=9kramdump");

    int hold = 1000;
    const double debounce = static_cast<double>(rng.range(0, 99));
    if (debounce < 35) {
        const int64_t value = rng.chance(0.3) ? 1500 : rng.chance(0.5) ? rng.pick(std::vector<int64_t>{1, 300, 1000, 2000, 3000}) : rng.range(1, 3000);
        w.setup(file_line("/proc/powerkey_debounce_ms", number_text(rng, value)), "k");
        hold = static_cast<int>(value);
        long_press = true;
    } else if (debounce < 45) {
        static const std::vector<std::string> odd = {"0\n", "-5\n", "abc\n", "", "\n", " 700", "+900\n", "0x40\n"};
        const std::string value = rng.pick(odd);
        w.setup(file_line("/proc/powerkey_debounce_ms", value), "k");
        const int parsed = attr_number(attr_value(value, 32));
        if (parsed >= 1) hold = parsed, long_press = true;
    }

    // The battery gate: a die-battery boot waits for the voltage.
    const bool gate = has("die_battery") && !factory && !recovery;
    auto battery_text = [&](int64_t ms, const std::string& name, const std::string& text) {
        const std::string path = std::string(BATTERY) + name;
        ms == 0 ? w.setup(file_line(path, text), "k") : w.at(ms, file_line(path, text), "k");
        files.set(path, ms, text);
    };
    battery_text(0, "charging_source", number_text(rng, rng.chance(0.4) ? 2 : rng.chance(0.2) ? 0 : 1));
    if (die) {
        if (!rng.chance(0.3)) battery_text(0, "batt_vol_now", number_text(rng, rng.range(3000, 3600)));
        if (!rng.chance(0.1)) {
            // Without "batt_vol_now" the gate reads "batt_vol": a third of them one digit.
            const int64_t v = rng.range(3000, 3600);
            const std::string text = number_text(rng, v);
            battery_text(0, "batt_vol", v % 3 == 0 ? std::to_string(v % 10) + "\n" : text);
        }
        if (rng.chance(0.6)) battery_text(rng.range(1000, until / 2), "batt_vol_now", number_text(rng, voltage_near_thresholds(rng)));
        if (rng.chance(0.1)) battery_text(rng.range(1000, until / 2), "charging_source", number_text(rng, 2));
    }
    batt_state(w, rng, until, files, "k");
    const int64_t watch = recovery ? NEVER : watch_starts(files, gate, until);
    power_files(w, rng);
    led_files(w, rng, Program::Keywatch);
    kmsg_node(w, rng);
    if (rng.chance(0.05)) w.setup("monotonic " + std::to_string(rng.range(4294900, 4294966)), "k");  // the ms counter wraps soon

    // Input devices.
    std::vector<Device> devices;
    std::vector<int64_t> changes;  // moments the watched directory changes or a device is revoked
    int next_minor = 64;
    const bool input_dir = rng.chance(0.96);
    if (input_dir) w.setup("mkdir /dev/input", "k");
    int initial = input_dir ? static_cast<int>(rng.range(0, 3)) : 0;
    for (int i = 0; i < initial; ++i) {
        Device d{"/dev/input/event" + std::to_string(next_minor - 64), 0};
        w.setup("node " + d.path + " c 13 " + std::to_string(next_minor++), "k");
        devices.push_back(d);
    }
    if (input_dir && rng.chance(0.3)) w.setup("node /dev/input/mouse0 c 13 32");
    if (input_dir && rng.chance(0.1)) {
        Device d{"/dev/input/event" + std::to_string(next_minor - 64), 0};
        d.event_device = false;
        w.setup("node " + d.path + " c 13 " + std::to_string(next_minor++) + " noid", "k");
        devices.push_back(d);
    }
    if (input_dir) {
        int later = static_cast<int>(rng.range(0, 2));
        for (int i = 0; i < later; ++i) {
            Device d{"/dev/input/event" + std::to_string(next_minor - 64), rng.range(1, until / 2)};
            w.at(d.from, "node " + d.path + " c 13 " + std::to_string(next_minor++), "k");
            changes.push_back(d.from);
            devices.push_back(d);
        }
    }
    const size_t plugged = devices.size();
    for (size_t i = 0; i < plugged; ++i) {
        Device& d = devices[i];
        double fate = static_cast<double>(rng.range(0, 99));
        if (fate < 10) {
            d.to = rng.range(d.from + 1, until - 2000);
            // A third of the removals take the node alone: the device stays, and the
            // program learns that it is to let go of it only from the directory watch.
            w.at(d.to, (d.to % 3 == 0 ? "input-unlink " : "remove ") + d.path, "k");
            changes.push_back(d.to);
            if (rng.chance(0.4)) {
                Device again{d.path, d.to + rng.range(1, 5000)};
                again.event_device = d.event_device;
                w.at(again.from, "node " + d.path + " c 13 " + std::to_string(next_minor++) + (d.event_device ? "" : " noid"), "k");
                changes.push_back(again.from);
                devices.push_back(again);
            }
        } else if (fate < 18) {
            d.to = rng.range(d.from + 1, until - 2000);
            w.at(d.to, "input-hangup " + d.path, "k");
            changes.push_back(d.to);
        }
    }

    // Gestures, one after another: presses of every length around the hold time, with
    // auto-repeat, the reports that close each, other keys and other events with the power
    // key's code; reads that fail now and then.
    std::vector<KeyEvent> events;
    auto event = [&](int64_t ms, size_t device, int type, int code, int value) {
        const std::string& path = devices[device].path;
        if (type == 1) w.at(ms, "key " + path + " " + (code == 116 ? std::string("power") : std::to_string(code)) + " " + std::to_string(value), "k");
        else w.at(ms, "input " + path + " " + std::to_string(type) + " " + std::to_string(code) + " " + std::to_string(value), "k");
        events.push_back({ms, device, type, code, value});
    };
    int64_t t = rng.range(200, 5000);
    const int gestures = static_cast<int>(rng.range(0, 6));
    size_t failed = SIZE_MAX;  // the device whose read failed last: the next gesture is on it
    for (int g = 0; g < gestures && t < until - 3000 && !devices.empty(); ++g) {
        const size_t d = failed != SIZE_MAX ? failed : static_cast<size_t>(rng.range(0, static_cast<int64_t>(devices.size()) - 1));
        failed = SIZE_MAX;
        static const std::vector<int> deltas = {-1, 0, 1, -100, 100, 499, 501};
        int64_t duration = rng.chance(0.6) ? hold + rng.pick(deltas) : rng.range(20, 3000);
        if (duration < 1) duration = 1;
        const bool sync = rng.chance(0.5);
        event(t, d, 1, 116, 1);
        if (sync) event(t, d, 0, 0, 0);
        if (rng.chance(0.3)) {  // auto-repeat while held
            for (int64_t r = t + 250 + rng.range(0, 250); r < t + duration; r += rng.range(30, 500)) {
                event(r, d, 1, 116, 2);
                if (sync) event(r, d, 0, 0, 0);
            }
        }
        if (rng.chance(0.2)) event(t + rng.range(1, std::max<int64_t>(1, duration - 1)), d, 1, 30, 1);
        if (rng.chance(0.1)) event(t + rng.range(1, std::max<int64_t>(1, duration - 1)), d, rng.chance(0.5) ? 2 : 4, 116, rng.chance(0.5) ? 1 : 0);
        if (!rng.chance(0.05)) {
            event(t + duration, d, 1, 116, 0);
            if (sync) event(t + duration, d, 0, 0, 0);
        }
        // A device read that fails for a while, with input on it meanwhile, for a passing
        // reason: not EINTR (retried at once) nor ENODEV (the device is gone).
        if (rng.chance(0.3)) {
            const int64_t f = t + duration - (rng.chance(0.5) ? 0 : rng.range(1, std::max<int64_t>(1, duration - 1)));
            // Now and then with a clock that cannot be read from then on: the rest that the
            // failures begin has no known end, and must end all the same.
            if (rng.chance(0.3)) w.at(f, fault_times_text(sim::Call::ClockGettime, "EINVAL", "", -1));
            w.at(f, fault_times_text(sim::Call::Read, errno_of_call(rng, sim::Call::Read, {EINTR, ENODEV}), devices[d].path, rng.range(1, 3)));
            if (rng.chance(0.5)) event(f + rng.range(1, 300), d, 1, 30, 1);
            // Now and then the press's read failed once too: the reads between are what
            // make the later failure a first one again.
            if (rng.chance(0.7)) w.at(t, fault_times_text(sim::Call::Read, errno_of_call(rng, sim::Call::Read, {EINTR, ENODEV}), devices[d].path, 1));
            failed = d;
        }
        // Polls that fail several times in a row while the key is held or released.
        if (rng.chance(0.1))
            w.at(t + rng.range(0, duration), fault_times_text(sim::Call::Poll, errno_of_call(rng, sim::Call::Poll, {EINTR}), "", rng.range(2, 4)));
        t += duration + rng.range(300, 6000);
    }
    // The watch's own calls failing now and then: its directory watch, its poll, its clock.
    // A directory watch whose reads keep failing leaves its event queued, and the poll
    // reports it again and again.
    if (rng.chance(0.05)) {
        const bool for_good = rng.chance(0.5);
        const std::string error = for_good ? errno_of_call(rng, sim::Call::Read, {ENODEV, ENOMEM, EBUSY, ETIMEDOUT, ENODATA, ENXIO, EIO, EINTR})
                                           : errno_of_call(rng, sim::Call::Read, {ENODEV, ENOMEM, EBUSY, ETIMEDOUT, ENODATA, ENXIO, EIO});
        w.at(rng.range(1000, until - 2000), fault_times_text(sim::Call::Read, error, "inotify", for_good ? -1 : 1));
    }
    if (rng.chance(0.05)) w.at(rng.range(1000, until - 2000), fault_text(sim::Call::Poll, errno_of_call(rng, sim::Call::Poll)));
    if (rng.chance(0.04)) w.at(rng.range(1000, until - 2000), fault_times_text(sim::Call::ClockGettime, "EINVAL", "", rng.chance(0.5) ? -1 : 3));
    if (rng.chance(0.03)) w.setup(fault_text(sim::Call::Reboot, "EPERM", "", true));
    if (features.faults) add_faults(w, rng, Program::Keywatch, until);
    if (features.samples) w.setup("sample " + seconds_text(std::max<int64_t>(1000, until / 10)));
    // The directory watch's queue overflowing: a record that names nothing, and wakes the wait.
    if (input_dir && rng.chance(0.15)) {
        const int64_t at = rng.range(1000, until - 2000);
        w.at(at, "input-dir-overflow", "k");
        changes.push_back(at);
    }

    // What must happen: the first restart the gestures ask for, or none.
    const char* how = recovery ? "recovery" : long_press ? "long" : "release";
    if (long_press && !recovery) w.expect({"k"}, "hold", std::to_string(hold));
    const Restart r = input_dir && watch != NEVER ? first_restart(devices, events, changes, watch, long_press, hold, until) : Restart{};
    if (input_dir && watch != NEVER && r.at != NEVER)
        w.expect({"k"}, "restart", seconds_text(r.low) + " " + seconds_text(r.at) + " " + devices[r.device].path + " " + seconds_text(r.key) + " " + how);
    else if (!input_dir && watch != NEVER)  // nothing to watch: the phone restarts at once
        w.expect({"k"}, "restart", seconds_text(watch) + " " + seconds_text(watch) + " /dev/input " + seconds_text(watch) + " " + how);
    else
        w.expect({"k"}, "none", how);
    c.scenario = w.text(until);
    return c;
}

}  // namespace

Rng::Rng(uint64_t seed)
{
    uint64_t x = seed;
    for (uint64_t& s : state_) s = splitmix(x);
}

uint64_t Rng::next()
{
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

int64_t Rng::range(int64_t low, int64_t high)
{
    if (high <= low) return low;
    const uint64_t span = static_cast<uint64_t>(high - low) + 1;
    return low + static_cast<int64_t>(next() % span);
}

bool Rng::chance(double probability) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability; }

Program program_for_seed(uint64_t seed, ProgramChoice choice)
{
    if (choice == ProgramChoice::Chargescreen) return Program::Chargescreen;
    if (choice == ProgramChoice::Keywatch) return Program::Keywatch;
    return seed % 3 == 2 ? Program::Keywatch : Program::Chargescreen;
}

Case generate(uint64_t seed, Program program, const Features& features)
{
    Rng rng(seed * 2 + (program == Program::Keywatch ? 1 : 0));
    Case c = program == Program::Chargescreen ? chargescreen_case(seed, rng, features) : keywatch_case(rng, features);
    c.seed = seed;
    if (features.switching) {
        c.sim_seed = rng.next() >> 1;
        c.switches = static_cast<int>(rng.range(1, 200));
    }
    return c;
}

std::string seconds_text(int64_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
    return text;
}

}  // namespace swarm
