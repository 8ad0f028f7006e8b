#include "swarm/generator.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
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

// The scenario being written, line by line.
class Writer {
public:
    void setup(const std::string& line) { lines_.push_back(line); }
    void at(int64_t ms, const std::string& line) { timed_.push_back({ms, order_++, "at " + seconds_text(ms) + " " + line}); }
    void after(const std::string& kind, int count, const std::string& line)
    {
        lines_.push_back("after " + kind + " " + std::to_string(count) + " " + line);
    }
    void at_after(int64_t ms, const std::string& kind, int count, const std::string& line)
    {
        timed_.push_back({ms, order_++, "at " + seconds_text(ms) + " after " + kind + " " + std::to_string(count) + " " + line});
    }
    std::string text(int64_t until_ms)
    {
        std::stable_sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
            return a.ms != b.ms ? a.ms < b.ms : a.order < b.order;
        });
        std::string out;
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
    std::vector<std::string> lines_;
    std::vector<Timed> timed_;
    int order_ = 0;
};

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

std::string status_text(Rng& rng)
{
    static const std::vector<std::string> common = {"Charging", "Charging", "Charging", "Charging", "Full", "Full"};
    static const std::vector<std::string> others = {"Discharging", "Not charging", "Unknown", "Bogus", "charging"};
    return rng.chance(0.8) ? rng.pick(common) : rng.pick(others);
}

std::string health_text(Rng& rng)
{
    static const std::vector<std::string> others = {"Overheat", "Cold", "Dead", "Over voltage", "Unknown",
                                                    "Unspecified failure", "good"};
    return rng.chance(0.85) ? "Good" : rng.pick(others);
}

// A word NAME=VALUE of a battery line, quoted when the value has a blank.
std::string attr_word(const std::string& name, const std::string& value)
{
    std::string word = name + "=" + value;
    return word.find(' ') == std::string::npos ? word : quote(word);
}

std::string kvo(Rng& rng)
{
    static const std::vector<std::string> values = {"3", "4", "5", "7", "1"};
    return rng.chance(0.8) ? "0" : rng.pick(values);
}

// The files every handset has, written out rather than taken from the simulator's
// default, so that a scenario says everything about its phone.
void base_files(Writer& w, Rng& rng, bool die_battery_low)
{
    int vol = voltage_near_thresholds(rng);
    int vol_now = rng.chance(0.7) ? vol : voltage_near_thresholds(rng);
    if (die_battery_low) {
        vol = static_cast<int>(rng.range(3000, 3480));
        vol_now = rng.chance(0.6) ? vol : static_cast<int>(rng.range(3000, 3600));
    }
    w.setup("battery " + attr_word("status", status_text(rng)) + " " + attr_word("health", health_text(rng)) +
            " batt_id=" + (rng.chance(0.03) ? "255" : "1"));
    w.setup("battery batt_vol=" + std::to_string(vol) + " batt_vol_now=" + std::to_string(vol_now) +
            " batt_temp=" + std::to_string(rng.range(-50, 600)));
    w.setup("battery capacity=" + std::to_string(capacity(rng)));
    w.setup("battery charging_source=" + std::string(rng.chance(0.35) ? "2" : "1") +
            " charging_enabled=" + (rng.chance(0.9) ? "1" : "0"));
    w.setup("battery kvo_extension=" + kvo(rng));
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
}

void batt_state(Writer& w, Rng& rng, int64_t until_ms)
{
    double roll = static_cast<double>(rng.range(0, 99));
    if (roll < 80) {
        w.setup("battery batt_state=1");
    } else if (roll < 90) {
        w.setup("battery batt_state=0");
        w.at(rng.range(500, std::min<int64_t>(9000, until_ms / 3)), "battery batt_state=1");
    } else if (roll < 93) {
        w.setup("battery batt_state=0");  // never ready
    } else if (roll < 96) {
        w.setup("attr /sys/class/power_supply/battery/batt_state \"1 \"");  // not exactly "1"
    }  // else: unreadable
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
    const int frame_w = rng.chance(0.1) ? static_cast<int>(rng.range(panel_w - 2, panel_w + 8))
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
                                                   D::Palette4};
            recipe.damage = rng.pick(damages);
        }
        if (whole_set_missing && i >= 22 && i < 33) recipe.damage = D::Missing;
        recipes.push_back(recipe);
    }
    return recipes;
}

// --- Faults ----------------------------------------------------------------------------

std::vector<std::string> fault_paths(Program program)
{
    if (program == Program::Keywatch)
        return {"/proc/cmdline", "/proc/powerkey_debounce_ms", std::string(BATTERY) + "batt_state",
                std::string(BATTERY) + "charging_source", std::string(BATTERY) + "batt_vol_now",
                std::string(BATTERY) + "batt_vol", "/dev/input", "/dev/input/event0", "/dev/input/event1",
                "/sys/power/wake_lock", "/sys/class/leds/amber/brightness", "/sys/class/leds/green/blink",
                "/dev/__kmsg__", "inotify"};
    return {"/proc/cmdline", std::string(BATTERY) + "status", std::string(BATTERY) + "capacity",
            std::string(BATTERY) + "charging_source", std::string(BATTERY) + "batt_state",
            std::string(BATTERY) + "batt_vol_now", std::string(BATTERY) + "kvo_extension", "/sys/power/wake_lock",
            "/sys/power/wake_unlock", "/sys/power/state", "/sys/class/leds/indicator/ModeRGB",
            "/sys/class/leds/amber/blink", "/sys/class/backlight/tegra-pwm-bl/brightness", "/dev/__kmsg__",
            "/dev/graphics/fb0", "/dev/tty0", "/dev/alarm", "/proc/emmc", "/offalarm/misc/offalarm",
            "/res/offmode_charging_images/charging_03.png", "/res/offmode_charging_images/w_percent.png",
            "netlink:uevent"};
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

std::string fault_line(Rng& rng, Program program)
{
    std::vector<const sim::CallRule*> usable;
    for (const sim::CallRule& rule : sim::CALL_RULES)
        if (rule.on_the_phone) usable.push_back(&rule);
    const sim::CallRule* rule = nullptr;
    std::string line;
    bool event = false;
    if (rng.chance(0.15)) {
        rule = sim::rule_of(sim::Call::Write);
        line = "short " + std::string(rule->name) + " " + std::to_string(rng.range(1, 12));
    } else {
        rule = rng.pick(usable);
        const std::string error = errno_of_call(rng, rule->call);
        event = sim::is_event(rule->call, sim::errno_named(error));
        line = "fault " + std::string(rule->name) + " " + error;
    }
    if (rule->takes_path && rng.chance(0.6)) line += " " + rng.pick(fault_paths(program));
    if (rng.chance(0.4)) line += " nth=" + std::to_string(rng.range(1, 20));
    double times = static_cast<double>(rng.range(0, 99));
    // A signal or an overflow comes now and then, never for ever.
    if (times < 30) line += " times=" + std::to_string(rng.range(1, 5));
    else if (times < 50 && !event) line += " times=always";
    return line;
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
    bool animation = false;
    bool die_battery = false;
    bool framebuffer = false;
    int64_t wall = 0;
};

void alarm_setup(Writer& w, Rng& rng, const ChargeWorld& world)
{
    if (!rng.chance(0.6)) {
        if (rng.chance(0.3)) w.setup("file /proc/emmc \"dev:        size     erasesize name\\nmmcblk0p1: 00800000 00000200 \\\"misc\\\"\\n\"");
        return;
    }
    const std::string device = "mmcblk0p" + std::to_string(rng.range(2, 12));
    double table = static_cast<double>(rng.range(0, 99));
    if (table < 30) {
        w.setup("file /proc/emmc \"dev:        size     erasesize name\\nmmcblk0p1: 00800000 00000200 \\\"misc\\\"\\n"
                "mmcblk0p2: 10000000 00000200 \\\"cache\\\"\\n\"");
    } else if (table < 34) {
        // The userdata line past the first 1023 bytes: never read.
        std::string filler;
        for (int i = 0; filler.size() < 1030; ++i) filler += "mmcblk1p" + std::to_string(i) + ": 00100000 00000200 \\\"spare\\\"\\n";
        w.setup("file /proc/emmc \"" + filler + "\"");
    } else if (table < 38) {
        w.setup("file /proc/emmc \"" + device + ": 10000000 00000200 \\\"userdata\\\"x\\n\"");  // not the name
    } else if (table < 41) {
        w.setup("file /proc/emmc \"mmcblk0p1234567890: 10000000 00000200 \\\"userdata\\\"\\n\"");  // too long a device
    }
    w.setup("partition " + device + " userdata");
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
    if (rng.chance(0.85)) w.setup("partition-file userdata misc/offalarm " + quote(list()));
    if (rng.chance(0.5)) w.setup("partition-file userdata misc/offalarm_snooze " + quote(list()));
    if (rng.chance(0.85)) w.setup("alarm-device");
    if (rng.chance(0.05)) w.setup("alarm-fire");  // before anything is armed
    // What the wait sees: signals, a failure, the alarm firing; in any order.
    const int64_t fire = rng.range(500, world.until_ms - 2000);
    if (rng.chance(0.2)) w.at(rng.range(100, fire), "alarm-interrupt");
    if (rng.chance(0.05)) w.at(rng.range(100, world.until_ms - 3000), "alarm-interrupt");
    if (rng.chance(0.06)) w.at(rng.range(100, world.until_ms - 3000), "alarm-fail");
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
        if (rng.chance(0.04)) {
            static const std::vector<std::string> steps = {"get-var", "put-var", "get-fix", "mmap", "blank"};
            w.setup("framebuffer-fail " + rng.pick(steps) + (rng.chance(0.5) ? " ENOMEM" : ""));
        }
        if (rng.chance(0.03)) w.at(rng.range(2000, world.until_ms - 2000), "framebuffer-fail put-var");
        w.setup("screenshots frames");
        // A phone without NEON: the screen draws with its plain loops, held to the same pixels.
        if (rng.chance(0.3)) w.setup("cpu no-neon");
    }
    double console = static_cast<double>(rng.range(0, 99));
    if (console < 85) w.setup("console");
    else if (console < 89) w.setup("console graphics-fails" + std::string(rng.chance(0.5) ? " EIO" : ""));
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
    std::vector<std::string> words;
    int n = static_cast<int>(rng.range(1, 3));
    for (int i = 0; i < n; ++i) {
        switch (rng.range(0, 7)) {
        case 0: words.push_back(attr_word("status", status_text(rng))); break;
        case 1: words.push_back(attr_word("health", health_text(rng))); break;
        case 2: case 3: words.push_back("capacity=" + std::to_string(capacity(rng))); break;
        case 4: words.push_back("batt_vol=" + std::to_string(voltage_near_thresholds(rng))); break;
        case 5: words.push_back("kvo_extension=" + kvo(rng)); break;
        case 6:
            if (source_may_change) words.push_back(std::string("charging_source=") + (rng.chance(0.5) ? "1" : "2"));
            break;
        default: words.push_back("batt_vol_now=" + std::to_string(voltage_near_thresholds(rng))); break;
        }
    }
    if (words.empty()) words.push_back("capacity=" + std::to_string(capacity(rng)));
    w.at(t, "battery " + join(words));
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
            w.at(back, "battery " + name + "=" + (name == "capacity" ? std::to_string(capacity(rng)) : name == "status" ? "Charging" : name == "health" ? "Good" : "1"));
            if (rng.chance(0.6)) w.at(back, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (kind < 85) {  // a read error of the driver for a while
            static const std::vector<std::string> names = {"status", "capacity", "charging_source", "batt_vol", "kvo_extension", "batt_state"};
            const std::string path = std::string(BATTERY) + rng.pick(names);
            const bool read = rng.chance(0.8);
            // A failure that lasts until healed: no signal's EINTR.
            w.at(t, "fail " + path + " " + (read ? "read " : "open ") +
                        (rng.chance(0.5) ? "EIO" : errno_of_call(rng, read ? sim::Call::Read : sim::Call::Open, {EINTR})));
            if (rng.chance(0.7)) w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
            const int64_t back = std::min(t + rng.range(1, 15000), world.until_ms - 1000);
            w.at(back, "heal " + path + " read");
            w.at(back, "heal " + path + " open");
            if (rng.chance(0.5)) w.at(back, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (kind < 88) {
            // The indicator's attribute appears, or a green LED's (again).
            w.at(t, rng.chance(0.5) ? "attr /sys/class/leds/indicator/ModeRGB 0" : "attr /sys/class/leds/green/blink 0");
            w.at(t, "battery " + attr_word("status", status_text(rng)));
            w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else if (world.die_battery) {  // the voltage climbs towards the threshold
            const std::string v = std::to_string(voltage_near_thresholds(rng));
            w.at(t, rng.chance(0.6) ? "battery batt_vol_now=" + v : "battery batt_vol=" + v + " batt_vol_now=" + v);
            if (rng.chance(0.5)) w.at(t, uevent_line(BATTERY_HEADER, {"ACTION=change"}));
        } else {
            battery_change(w, rng, world, t, source_may_change);
        }
    }
}

// The charger is pulled: charging_source 0 for good, announced by a battery uevent, at
// start-up, at an awkward moment of the program, or later. Returns when (-1: never, 0:
// before the program starts or at a place in the journal).
int64_t charger_removal(Writer& w, Rng& rng, const ChargeWorld& world)
{
    if (!rng.chance(0.4)) return -1;
    const std::string change = std::string("battery charging_source=0 status=Discharging") +
                               (rng.chance(0.3) ? " capacity=" + std::to_string(capacity(rng)) : "");
    const std::string announce = uevent_line(battery_header(rng), battery_keys(rng));
    double when = static_cast<double>(rng.range(0, 99));
    if (when < 8) {
        w.setup(change);
        return 0;
    }
    if (when < 35) {  // during start-up, right after the K-th kernel-log line
        const int k = static_cast<int>(rng.range(1, 20));
        w.after("kmsg", k, change);
        w.after("kmsg", k, announce);
        return 0;
    }
    const int64_t t = rng.chance(0.5) ? rng.range(1, world.until_ms - 5000) : rng.range(world.until_ms / 2, world.until_ms - 5000);
    if (when < 50) {  // from a moment on, right after the program's next action of a kind
        // Kinds the scenario's own actions never journal, and that no read follows at once.
        static const std::vector<std::string> kinds = {"kmsg", "fb-page", "write"};
        const std::string kind = rng.pick(kinds);
        const int n = static_cast<int>(rng.range(1, 6));
        w.at_after(t, kind, n, change);
        w.at_after(t, kind, n, announce);
        return t;
    }
    if (rng.chance(0.2)) {
        // Large uevents fill the socket first, and the announcement, larger than any room
        // they leave, is lost in the overflow.
        const int n = static_cast<int>(rng.range(60, 120));
        for (int i = 0; i < n; ++i) w.at(t, "uevent-padded " + quote(other_header(rng)) + " " + std::to_string(rng.range(1800, 3000)));
        w.at(t, change);
        w.at(t, "uevent-padded " + quote(BATTERY_HEADER) + " 3000");
        return t;
    }
    w.at(t, change);
    w.at(t + (rng.chance(0.8) ? 0 : rng.range(1, 2000)), announce);
    return t;
}

Case chargescreen_case(uint64_t seed, Rng& rng, const Features& features)
{
    Case c;
    c.program = Program::Chargescreen;
    Writer w;
    ChargeWorld world;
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
    double length = static_cast<double>(rng.range(0, 99));
    // Every second of animation is a frame to draw, save and check: most runs are short,
    // a few last past the picture's first shift at 300 s.
    world.until_ms = world.animation ? (length < 80 ? rng.range(15000, 60000) : length < 95 ? rng.range(60000, 200000) : rng.range(305000, 420000))
                                     : rng.range(20000, 200000);
    world.wall = 1700000000 + rng.range(0, 100000000);

    if (cmdline_readable) w.setup("cmdline " + quote(cmdline_words(rng, tokens)));
    w.setup("wallclock " + std::to_string(world.wall));
    if (rng.chance(0.05)) w.setup("monotonic " + std::to_string(rng.range(1, 4294960)));
    base_files(w, rng, world.die_battery && rng.chance(0.6));
    batt_state(w, rng, world.until_ms);
    power_files(w, rng);
    led_files(w, rng, Program::Chargescreen);
    cpu_files(w, rng);
    kmsg_node(w, rng);
    int panel_w = 48, panel_h = 40;
    screen_setup(w, rng, world, panel_w, panel_h);
    alarm_setup(w, rng, world);
    const int64_t removal = charger_removal(w, rng, world);
    uevent_events(w, rng, world, removal);
    if (rng.chance(0.03)) w.setup("reboot-returns");
    if (features.faults) add_faults(w, rng, Program::Chargescreen, world.until_ms);
    if (features.samples) w.setup("sample " + seconds_text(std::max<int64_t>(1000, world.until_ms / 10)));
    c.scenario = w.text(world.until_ms);
    c.pictures = pictures(rng, seed, panel_w, panel_h);
    return c;
}

// --- keywatch ----------------------------------------------------------------------------

struct Device {
    std::string path;
    int64_t from = 0;             // created at (0: set-up)
    int64_t to = INT64_MAX;       // removed or hung up at
    bool event_device = true;
};

Case keywatch_case(Rng& rng, const Features& features)
{
    Case c;
    c.program = Program::Keywatch;
    Writer w;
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
    std::vector<std::string> tokens = {"console=ttyS0"};
    for (const std::string& t : rng.pick(modes)) tokens.push_back(t);
    if (rng.chance(0.2)) tokens.push_back("androidboot.hardware=torvik");
    const bool die = rng.chance(0.25);
    if (die) tokens.push_back("die_battery");
    if (rng.chance(0.97)) w.setup("cmdline " + quote(cmdline_words(rng, tokens)));

    int hold = 1000;
    double debounce = static_cast<double>(rng.range(0, 99));
    static const std::vector<std::string> odd = {"0", "-5", "abc", "\"\"", "\" 700\""};
    if (debounce < 15) {
        w.setup("file /proc/powerkey_debounce_ms \"1500\\n\"");
        hold = 1500;
    } else if (debounce < 35) {
        hold = static_cast<int>(rng.chance(0.5) ? rng.pick(std::vector<int64_t>{1, 300, 1000, 2000, 3000}) : rng.range(1, 3000));
        w.setup("attr /proc/powerkey_debounce_ms " + std::to_string(hold));
    } else if (debounce < 45) {
        const std::string value = rng.pick(odd);
        w.setup("attr /proc/powerkey_debounce_ms " + value);
        if (value == "\" 700\"") hold = 700;
    }

    // The battery gate: a die-battery boot waits for the voltage.
    w.setup("battery charging_source=" + std::string(rng.chance(0.4) ? "2" : rng.chance(0.2) ? "0" : "1"));
    if (die) {
        w.setup("battery batt_vol_now=" + std::to_string(rng.range(3000, 3600)) + " batt_vol=" + std::to_string(rng.range(3000, 3600)));
        if (rng.chance(0.1)) w.setup("remove /sys/class/power_supply/battery/batt_vol_now");
        if (rng.chance(0.6)) w.at(rng.range(1000, until / 2), "battery batt_vol_now=" + std::to_string(voltage_near_thresholds(rng)));
    }
    batt_state(w, rng, until);
    power_files(w, rng);
    led_files(w, rng, Program::Keywatch);
    kmsg_node(w, rng);
    if (rng.chance(0.05)) w.setup("monotonic " + std::to_string(rng.range(4294900, 4294966)));  // the ms counter wraps soon

    // Input devices.
    std::vector<Device> devices;
    int next_minor = 64;
    const bool input_dir = rng.chance(0.96);
    if (input_dir) w.setup("mkdir /dev/input");
    int initial = input_dir ? static_cast<int>(rng.range(0, 3)) : 0;
    for (int i = 0; i < initial; ++i) {
        Device d{"/dev/input/event" + std::to_string(next_minor - 64), 0};
        w.setup("node " + d.path + " c 13 " + std::to_string(next_minor++));
        devices.push_back(d);
    }
    if (input_dir && rng.chance(0.3)) w.setup("node /dev/input/mouse0 c 13 32");
    if (input_dir && rng.chance(0.1)) {
        Device d{"/dev/input/event" + std::to_string(next_minor - 64), 0};
        d.event_device = false;
        w.setup("node " + d.path + " c 13 " + std::to_string(next_minor++) + " noid");
        devices.push_back(d);
    }
    if (input_dir) {
        int later = static_cast<int>(rng.range(0, 2));
        for (int i = 0; i < later; ++i) {
            Device d{"/dev/input/event" + std::to_string(next_minor - 64), rng.range(1, until / 2)};
            w.at(d.from, "node " + d.path + " c 13 " + std::to_string(next_minor++));
            devices.push_back(d);
        }
    }
    for (Device& d : devices) {
        double fate = static_cast<double>(rng.range(0, 99));
        if (fate < 10) {
            d.to = rng.range(d.from + 1, until - 2000);
            w.at(d.to, "remove " + d.path);
            if (rng.chance(0.4)) w.at(d.to + rng.range(1, 5000), "node " + d.path + " c 13 " + std::to_string(next_minor++));
        } else if (fate < 18) {
            d.to = rng.range(d.from + 1, until - 2000);
            w.at(d.to, "input-hangup " + d.path);
        }
    }

    // Gestures, one after another: presses of every length around the hold time.
    int64_t t = rng.range(200, 5000);
    const int gestures = static_cast<int>(rng.range(0, 6));
    const Device* failed = nullptr;  // the device whose read failed last: the next gesture is on it
    for (int g = 0; g < gestures && t < until - 3000 && !devices.empty(); ++g) {
        const Device& d = failed != nullptr ? *failed : rng.pick(devices);
        failed = nullptr;
        static const std::vector<int> deltas = {-1, 0, 1, -100, 100, 499, 501};
        int64_t duration = rng.chance(0.6) ? hold + rng.pick(deltas) : rng.range(20, 3000);
        if (duration < 1) duration = 1;
        const bool sync = rng.chance(0.5);
        w.at(t, "key " + d.path + " power 1");
        if (sync) w.at(t, "input " + d.path + " 0 0 0");
        if (rng.chance(0.3)) {  // auto-repeat while held
            for (int64_t r = t + 250 + rng.range(0, 250); r < t + duration; r += rng.range(30, 500)) {
                w.at(r, "key " + d.path + " power 2");
                if (sync) w.at(r, "input " + d.path + " 0 0 0");
            }
        }
        if (rng.chance(0.2)) w.at(t + rng.range(1, std::max<int64_t>(1, duration - 1)), "key " + d.path + " 30 1");
        if (!rng.chance(0.05)) {
            w.at(t + duration, "key " + d.path + " power 0");
            if (sync) w.at(t + duration, "input " + d.path + " 0 0 0");
        }
        // A device read that fails for a while, with input on it meanwhile, for a passing
        // reason: not EINTR or EAGAIN (a read of a blocking event device with input waiting
        // gives neither), nor ENODEV (the device is gone, and is rightly dropped).
        if (rng.chance(0.15)) {
            const int64_t f = t + duration + rng.range(10, 500);
            w.at(f, "fail " + d.path + " read " + errno_of_call(rng, sim::Call::Read, {EINTR, EAGAIN, ENODEV}));
            if (rng.chance(0.8)) w.at(f + 1, "key " + d.path + " 30 1");
            w.at(f + rng.range(20, 500), "heal " + d.path + " read");
            failed = &d;
        }
        t += duration + rng.range(300, 6000);
    }
    if (rng.chance(0.05))
        w.at(rng.range(1000, until - 2000), "inotify-fail" + (rng.chance(0.5) ? " " + errno_of_call(rng, sim::Call::Read) : ""));
    if (rng.chance(0.05))
        w.at(rng.range(1000, until - 2000), "poll-fail" + (rng.chance(0.5) ? " " + errno_of_call(rng, sim::Call::Poll) : ""));
    if (rng.chance(0.03)) w.setup("reboot-returns");
    if (features.faults) add_faults(w, rng, Program::Keywatch, until);
    if (features.samples) w.setup("sample " + seconds_text(std::max<int64_t>(1000, until / 10)));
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

bool valid_fault_line(const std::vector<std::string>& words, std::string& why)
{
    if (words.size() < 3 || (words[0] != "fault" && words[0] != "short")) {
        why = "fault|short CALL ERRNO|BYTES ...";
        return false;
    }
    const sim::CallRule* rule = sim::rule_named(words[1]);
    if (rule == nullptr) {
        why = "unknown call " + words[1];
        return false;
    }
    int error = 0;
    if (words[0] == "fault") {
        error = sim::errno_named(words[2]);
        if (error == 0 || !sim::gives(*rule, error)) {
            why = words[1] + " does not return " + words[2];
            return false;
        }
    } else {
        char* end = nullptr;
        long bytes = strtol(words[2].c_str(), &end, 10);
        if (!sim::can_come_short(rule->call) || *end != '\0' || bytes < 1) {
            why = "short write BYTES";
            return false;
        }
    }
    std::set<std::string> seen;
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool path = w[0] == '/' || w == "inotify" || w.rfind("netlink:", 0) == 0;
        if (path && !rule->takes_path) {
            why = words[1] + " is about no path";
            return false;
        }
        const std::string key = path ? "path" : w.substr(0, w.find('='));
        if (!seen.insert(key).second) {
            why = "twice: " + key;
            return false;
        }
        if (path) continue;
        char* end = nullptr;
        if (key == "nth" && strtol(w.c_str() + 4, &end, 10) >= 1 && *end == '\0') continue;
        const bool event = sim::is_event(rule->call, error);
        if (key == "times" && w == "times=always") {
            if (!event) continue;
            why = words[2] + " for ever";
            return false;
        }
        if (key == "times") {
            const long times = strtol(w.c_str() + 6, &end, 10);
            if (times >= 1 && *end == '\0' && (!event || times <= sim::MAX_EVENTS_IN_A_ROW)) continue;
        }
        why = "bad word " + w;
        return false;
    }
    return true;
}

std::string seconds_text(int64_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
    return text;
}

}  // namespace swarm
