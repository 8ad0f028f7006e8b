// The command line, the battery driver, the LEDs, backlight, power and CPU files, and the
// uevent socket.
#include <fcntl.h>

#include <array>
#include <cstring>

#include "chargescreen/battery_events.h"
#include "chargescreen/battery_status.h"
#include "chargescreen/main_loop.h"
#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "common/kernel.h"
#include "common/leds.h"
#include "devicecheck/checks.h"
#include "keywatch/key_watcher.h"

namespace devicecheck {
namespace {

// read_value is given each program's buffer size, so the report sees the command line cut where
// that program cuts it; check_command_line reads it once per size.
constexpr int CHARGESCREEN_CMDLINE_SIZE = 2048;  // the programs' own buffers
constexpr int KEYWATCH_CMDLINE_SIZE = 4096;

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string number(int value) { return std::to_string(value); }

// The name of a battery attribute: the last part of its path.
std::string attr_name(const char* path) { return strrchr(path, '/') + 1; }

// Names for the display state codes of leds.h; any other code prints as "?" in the report.
const char* state_name(int state)
{
    switch (state) {
    case CHARGING_ERROR: return "CHARGING_ERROR";
    case CHARGING_FULL: return "CHARGING_FULL";
    case CHARGING_CHARGING: return "CHARGING_CHARGING";
    case CHARGING_DIE: return "CHARGING_DIE";
    case CHARGING_OFF: return "CHARGING_OFF";
    }
    return "?";
}

// --- the battery's attributes, in the order an update reads them ---------------------------

// What the value of the battery attribute `name` means to the programs, and its verdict.
Verdict judge_field(const std::string& name, int value, std::string& effect)
{
    // For status and health only the accepted codes are Ok. A negative value, a text chargescreen
    // does not know, fails. Any other known code warns, since chargescreen treats it as a charging
    // error while a charger is present.
    if (name == "status") {
        if (value == STATUS_CHARGING || value == STATUS_FULL) {
            effect = value == STATUS_FULL ? "full: the full state" : "charging";
            return Verdict::Ok;
        }
        effect = value < 0 ? "not a status chargescreen knows: the error state whenever a charger is present"
                           : "counts as a charging error: the error state while a charger is present";
        return value < 0 ? Verdict::Fail : Verdict::Warn;
    }
    if (name == "health") {
        if (value == HEALTH_GOOD) {
            effect = "allows charging";
            return Verdict::Ok;
        }
        effect = value < 0 ? "not a health chargescreen knows: the error state whenever a charger is present"
                           : "counts as a charging error: the error state while a charger is present";
        return value < 0 ? Verdict::Fail : Verdict::Warn;
    }
    if (name == "batt_id") {
        // Only the exact value BATTERY_ID_UNUSABLE warns; every other id, negative ones included,
        // is Ok.
        effect = value == BATTERY_ID_UNUSABLE ? "255 marks an unusable battery: the error state" : "a usable battery";
        return value == BATTERY_ID_UNUSABLE ? Verdict::Warn : Verdict::Ok;
    }
    if (name == "batt_vol") {
        effect = value <= 0 ? "no voltage: a die-battery boot stays in the die state"
                            : "the voltage of chargescreen's updates (and keywatch's when batt_vol_now is missing)";
        return value <= 0 ? Verdict::Warn : Verdict::Ok;
    }
    if (name == "capacity") {
        // Outside 0..100 the screen clamps: 130 reports 100 %, and -5 reports 0 %.
        if (value < 0 || value > 100) {
            effect = "outside 0..100: the screen shows " + std::string(value < 0 ? "0" : "100") + " %";
            return Verdict::Warn;
        }
        effect = "the screen shows " + number(value) + " %";
        return Verdict::Ok;
    }
    if (name == "charging_source") {
        if (value == 0) {
            effect = "no charger: chargescreen powers the phone off at its first update";
            return Verdict::Warn;
        }
        // Any non-zero source other than CHARGING_SOURCE_LOW_THRESHOLD gets the 3500 mV text.
        effect = value == CHARGING_SOURCE_LOW_THRESHOLD ? "a charger; boot-up threshold 3200 mV"
                                                        : "a charger; boot-up threshold 3500 mV";
        return Verdict::Ok;
    }
    effect = "logged only";  // batt_temp, charging_enabled
    return Verdict::Ok;
}

// The text as read and its value; status and health texts become the programs' codes.
std::string field_value(const std::string& name, const std::string& text, int value)
{
    // The unit is added only for batt_vol; the other fields are codes or plain numbers.
    return quoted(text) + " = " + number(value) + (name == "batt_vol" ? " mV" : "");
}

}  // namespace

// Both programs' views of /proc/cmdline are checked, and the results are left in context:
// die_battery, which check_battery reads, so this must run first for a die-battery boot to be
// judged; animation; and keywatch's copy of the line.
void check_command_line(Context& context, Report& report)
{
    // 2048 bytes, so at most 2047 characters plus the terminator, the limit tested below.
    const Attr mine = read_value("/proc/cmdline", CHARGESCREEN_CMDLINE_SIZE);
    // On a failed read, context.die_battery and context.animation keep whatever they held before.
    if (!mine.ok()) {
        report.add(CHARGESCREEN, "/proc/cmdline", Verdict::Warn, no_value(mine),
                   "chargescreen runs as if \"offmode_charging\" were there, without the animation and without "
                   "die-battery mode");
    } else {
        // chargescreen_choice is that program's own parser, so the report follows its rules
        // exactly.
        const CommandLineChoice choice = chargescreen_choice(mine.text.c_str());
        context.die_battery = choice.die_battery;
        context.animation = choice.animation;
        std::string found = "offmode_charging: " + yes_no(choice.runs) +
                            ", enable_zcharge=1 or 3: " + yes_no(choice.animation) +
                            ", die_battery: " + yes_no(choice.die_battery);
        // A length of 2047 means the buffer filled: later flags on the line are invisible to
        // chargescreen.
        if (mine.length >= CHARGESCREEN_CMDLINE_SIZE - 1)
            found += " (in the first " + number(CHARGESCREEN_CMDLINE_SIZE - 1) + " characters, all chargescreen reads)";
        if (!choice.runs) {
            report.add(CHARGESCREEN, "/proc/cmdline", Verdict::Warn, found,
                       "chargescreen only idles (\"do nop\"): the off-mode boot's command line must hold "
                       "\"offmode_charging\" (a normal boot's does not)");
        } else {
            std::string effect = choice.animation ? "chargescreen runs with the charging animation"
                                                  : "chargescreen runs without the animation: LEDs only, and a "
                                                    "suspend request after about 80 s";
            if (choice.die_battery) effect += ", in die-battery mode";
            report.add(CHARGESCREEN, "/proc/cmdline", Verdict::Ok, found, effect);
        }
    }

    // Read again at keywatch's 4096: flags past 2047 characters reach keywatch but not
    // chargescreen.
    const Attr theirs = read_value("/proc/cmdline", KEYWATCH_CMDLINE_SIZE);
    // context.cmdline takes theirs.text even on failure; cmdline_read tells later checks whether
    // it was actually read.
    context.cmdline_read = theirs.ok();
    context.cmdline = theirs.text;
    if (!theirs.ok()) {
        report.add(KEYWATCH, "/proc/cmdline", Verdict::Warn, no_value(theirs),
                   "keywatch logs \"ERROR: read cmdline failed!\" and takes it as empty: release mode, "
                   "no die-battery wait");
        return;
    }
    const char* line = context.cmdline.c_str();
    // These are the same derivations keywatch makes, on its longer copy of the line.
    const BootGate gate = select_boot_gate(line);
    const std::string found = std::string("boot mode: ") +
                              (gate == BootGate::Recovery ? "recovery"
                               : gate == BootGate::Watch  ? "watched at once"
                                                          : "battery-gated") +
                              ", long press asked for: " + yes_no(long_press_requested(line)) +
                              ", die-battery wait: " + yes_no(boot_voltage_gated(line));
    // In recovery the long-press and die-battery flags do not matter, so no Ok line follows.
    if (gate == BootGate::Recovery) {
        report.add(KEYWATCH, "/proc/cmdline", Verdict::Warn, found,
                   "keywatch only sleeps (recovery): the power key is never watched");
        return;
    }
    report.add(KEYWATCH, "/proc/cmdline", Verdict::Ok, found,
               std::string(long_press_requested(line) ? "long-press mode" : "release mode") +
                   ", unless the debounce file asks for a hold");
}

// Rebuilds chargescreen's first battery record: batt_state, then BATTERY_FIELDS in order, stopping
// at the first unreadable field, then kvo_extension. From that record, chargescreen's own
// read_boot_up_threshold, voltage_allows_boot and ui_state_for give the threshold and display
// state. Fields after a failure are still read and reported. context receives voltage, voltage_now
// and boot_threshold.
void check_battery(Context& context, Report& report)
{
    // What chargescreen's first update would hold: every field starts at 0, and the reads
    // stop at the first attribute that gives no value.
    BatteryStatus record;

    // Only the exact text "1" counts as ready; "0" or "2" alike warn as not ready.
    const Attr state = read_value(BATT_STATE_PATH, 2048);
    if (!state.ok())
        report.add(DEVICE, "batt_state", Verdict::Warn, no_value(state),
                   "chargescreen takes the driver as ready and goes on; so does keywatch's die-battery wait");
    else if (state.text == "1")
        report.add(DEVICE, "batt_state", Verdict::Ok, quoted(state.text) + ": ready",
                   "chargescreen goes on at once");
    else
        report.add(DEVICE, "batt_state", Verdict::Warn, quoted(state.text) + ": not ready",
                   "chargescreen waits, logging \"driver state =" + state.text +
                       "\" every second, until it reads \"1\"; so does keywatch's die-battery wait");
    // ready is set only when batt_state was read; otherwise it keeps the record's initial value.
    if (state.ok()) record.ready = attr_to_int(state.text.c_str());

    bool complete = true;
    // BATTERY_FIELDS is the order chargescreen's update reads in; each field supplies its path,
    // parser and the record member it stores into.
    for (const BatteryField& field : BATTERY_FIELDS) {
        const std::string name = attr_name(field.path);
        const Attr attr = read_value(field.path);
        // Taken before the completeness test, so context.voltage holds batt_vol even when an
        // earlier field failed and record.voltage stays 0.
        if (attr.ok() && strcmp(field.path, BATT_VOL_PATH) == 0) context.voltage = field.parse(attr.text.c_str());
        if (!complete) {
            // An update never gets here; the value still tells the maintainer something.
            report.add(DEVICE, name, Verdict::Ok,
                       attr.ok() ? field_value(name, attr.text, field.parse(attr.text.c_str())) : no_value(attr),
                       "not read by chargescreen's updates, which stop at the attribute above");
            continue;
        }
        if (!attr.ok()) {
            // Only the first failure is a Fail; every later field takes the branch above.
            complete = false;
            std::string effect = "every update of chargescreen stops here, logging \"failed to read " +
                                 std::string(field.path) + "\"";
            // Any failing field but charging_enabled is reported as stopping the update before
            // charging_source.
            if (strcmp(field.path, CHARGING_ENABLED_PATH) != 0)
                effect += "; charging_source is never read, so the first update powers the phone off at once";
            else
                effect += ": no batt_status line, kvo_extension not read";
            report.add(DEVICE, name, Verdict::Fail, no_value(attr), effect);
            continue;
        }
        const int value = field.parse(attr.text.c_str());
        // Stored only while every field so far was read, as in chargescreen's update.
        field.store(record, value);
        std::string effect;
        const Verdict verdict = judge_field(name, value, effect);
        report.add(DEVICE, name, verdict, field_value(name, attr.text, value), effect);
    }

    const Attr kvo = read_value(KVO_EXTENSION_PATH);
    if (!kvo.ok()) {
        report.add(DEVICE, "kvo_extension", Verdict::Ok, no_value(kvo), "taken as 0: no charging-error bit");
    } else {
        const int value = attr_to_int(kvo.text.c_str());
        // Any value with KVO_CHARGING_ERROR_BIT set warns, whatever its other bits.
        const bool error = (value & KVO_CHARGING_ERROR_BIT) != 0;
        report.add(DEVICE, "kvo_extension", error ? Verdict::Warn : Verdict::Ok,
                   quoted(kvo.text) + " = " + number(value),
                   error ? "bit 2 set: the error state" : "no charging-error bit");
    }
    // The record gets kvo_extension only if the field loop completed; an unreadable file counts as
    // 0.
    if (complete) record.kvo_extension = kvo.ok() ? attr_to_int(kvo.text.c_str()) : 0;

    // Read apart from the update's fields, into 32 bytes.
    const Attr now = read_value(BATT_VOL_NOW_PATH, 32);
    if (!now.ok()) {
        report.add(DEVICE, "batt_vol_now", Verdict::Warn, no_value(now),
                   "chargescreen's die-battery voltage watch ends at once (the LEDs leave the die state only on "
                   "a uevent); keywatch reads batt_vol instead");
        // Without batt_vol_now, keywatch falls back to batt_vol: its value is copied, and a 0
        // there, whether unread or read as 0, counts as no reading.
        context.voltage_now = context.voltage;
        context.voltage_now_read = context.voltage != 0;
    } else {
        // Here voltage_now holds the live value, while context.voltage stays as batt_vol gave it.
        context.voltage_now = attr_to_int(now.text.c_str());
        context.voltage_now_read = true;
        report.add(DEVICE, "batt_vol_now", Verdict::Ok, quoted(now.text) + " = " + number(context.voltage_now) + " mV",
                   "polled every 3 s in a die-battery boot, by both programs");
    }

    // The threshold and the display state, as chargescreen would derive them now.
    int source = 0;
    int threshold = 0;
    // read_boot_up_threshold returns 0 on success; threshold goes to context either way, holding
    // whatever the call left in it.
    const bool source_read = read_boot_up_threshold(source, threshold) == 0;
    context.boot_threshold = threshold;
    const bool die_battery = context.die_battery;
    // record.voltage, not context.voltage: the value chargescreen's update would hold, 0 if the
    // loop stopped before batt_vol.
    const bool voltage_ok = voltage_allows_boot(record.voltage, threshold);
    // The voltage counts only in a die-battery boot: if voltage_allows_boot refuses, say, 3400 mV
    // against 3500 mV, the boot is still allowed without die_battery on the line.
    const bool allowed = !die_battery || voltage_ok;
    std::string found = (source_read ? "charging_source " + number(source) : std::string("charging_source unread")) +
                        ": " + number(threshold) + " mV; voltage " + number(record.voltage) + " mV" +
                        (die_battery ? ", die_battery on the command line" : "");
    // Ok whenever the boot is allowed; the effect only notes whether the voltage itself would have
    // passed.
    if (allowed)
        report.add(CHARGESCREEN, "boot-up threshold", Verdict::Ok, found,
                   voltage_ok ? "boot allowed" : "boot allowed (the voltage counts only in a die-battery boot)");
    else
        report.add(CHARGESCREEN, "boot-up threshold", Verdict::Warn, found,
                   "boot not allowed: the die state until batt_vol_now reaches " + number(threshold) + " mV");

    // ui_state_for is chargescreen's own choice of state, so this predicts what the screen and
    // LEDs show first.
    const int ui_state = ui_state_for(record, allowed);
    found = "status=" + number(record.status) + " health=" + number(record.health) + " id=" + number(record.id) +
            " voltage=" + number(record.voltage) + " level=" + number(record.level) +
            " chg_src=" + number(record.chg_src) + " kvo_extension=" + number(record.kvo_extension);
    // Shown as code and name, e.g. "2 CHARGING_CHARGING".
    const std::string shown = number(ui_state) + " " + state_name(ui_state);
    switch (ui_state) {
    case CHARGING_CHARGING:
        report.add(CHARGESCREEN, "display state", Verdict::Ok, found,
                   shown + ": amber on; with the animation the battery frames and " + number(record.level) + " %");
        break;
    case CHARGING_FULL:
        report.add(CHARGESCREEN, "display state", Verdict::Ok, found, shown + ": green on; the full picture at 100 %");
        break;
    case CHARGING_DIE:
        report.add(CHARGESCREEN, "display state", Verdict::Warn, found,
                   shown + ": amber blinks (mode 4) until the voltage allows booting");
        break;
    case CHARGING_ERROR:
        report.add(CHARGESCREEN, "display state", Verdict::Warn, found,
                   shown + ": amber blinks (mode 1); with the animation the error picture");
        break;
    // CHARGING_OFF lands here, as would any unknown code; the text differs by whether the loop
    // read every field.
    default:
        report.add(CHARGESCREEN, "display state", Verdict::Warn, found,
                   shown + (complete ? ": no charger: chargescreen powers the phone off at its first update (check "
                                       "again on a charger)"
                                     : ": charging_source is never read: chargescreen powers the phone off at its "
                                       "first update"));
        break;
    }
}

void check_leds_and_power(Context&, Report& report)
{
    const Node mode_rgb = probe(MODE_RGB_PATH);
    // set_led_status opens ModeRGB for reading and writing to choose the variant.
    const bool combined = readable(mode_rgb) && writable(mode_rgb);
    if (combined) {
        report.add(DEVICE, "LED indicator", Verdict::Ok, "ModeRGB, " + mode_text(mode_rgb),
                   "chargescreen writes each state's word to ModeRGB; keywatch's LED-off before its restart writes "
                   "the amber and green attributes, which this phone lacks: nothing happens (silently)");
    } else {
        report.add(DEVICE, "LED indicator", Verdict::Ok,
                   mode_rgb.exists ? "ModeRGB there but not readable and writable (" + mode_text(mode_rgb) + ")"
                                   : std::string("no ModeRGB: the amber and green LEDs"),
                   "both programs write the amber and green LEDs' brightness, blink and off_timer");
        // For each of the six files, read-write is Ok; write-only warns, because keywatch's open
        // also needs read access; anything else fails.
        for (const char* led : {"amber", "green"}) {
            for (const char* attr : {"brightness", "blink", "off_timer"}) {
                const std::string path = std::string("/sys/class/leds/") + led + "/" + attr;
                const Node node = probe(path.c_str());
                const std::string name = std::string(led) + "/" + attr;
                if (writable(node) && readable(node))
                    report.add(DEVICE, name, Verdict::Ok, "writable, " + mode_text(node),
                               std::string("the ") + led + " LED shows the state");
                else if (writable(node))
                    report.add(DEVICE, name, Verdict::Warn, "write-only, " + mode_text(node),
                               "keywatch opens it for reading and writing: its LED-off before the restart does not "
                               "reach it");
                else
                    report.add(DEVICE, name, Verdict::Fail,
                               node.exists ? "not writable, " + mode_text(node) : error_text(node.error),
                               "chargescreen logs \"Could not open '" + path + "'\" at every change; the " + led +
                                   " LED does not show the state");
            }
        }
    }

    const Node wake_lock = probe("/sys/power/wake_lock");
    // Only writability is tested for both wake-lock files.
    if (writable(wake_lock))
        report.add(DEVICE, "wake_lock", Verdict::Ok, "writable, " + mode_text(wake_lock),
                   "each update of chargescreen holds \"offmode_charging\"; keywatch takes \"detect_key\" for a timed "
                   "press");
    else
        report.add(DEVICE, "wake_lock", Verdict::Warn,
                   wake_lock.exists ? "not writable, " + mode_text(wake_lock) : error_text(wake_lock.error),
                   "updates run without a wake lock (each logging \"Could not open\"): the phone may suspend in the "
                   "middle of one; keywatch's timed press holds none");
    const Node wake_unlock = probe("/sys/power/wake_unlock");
    if (writable(wake_unlock))
        report.add(CHARGESCREEN, "wake_unlock", Verdict::Ok, "writable, " + mode_text(wake_unlock),
                   "each update lets go of its wake lock");
    else
        report.add(CHARGESCREEN, "wake_unlock", Verdict::Warn,
                   wake_unlock.exists ? "not writable, " + mode_text(wake_unlock) : error_text(wake_unlock.error),
                   "the wake lock \"offmode_charging\" is never let go: the phone never suspends");

    const Node state_node = probe("/sys/power/state");
    const Attr state = read_value("/sys/power/state", 20);
    // Ok only when the file is writable and reads exactly "on" or "mem"; any other text, such as a
    // list of several states, warns.
    if (state.ok() && writable(state_node) && (state.text == "on" || state.text == "mem"))
        report.add(CHARGESCREEN, "/sys/power/state", Verdict::Ok, quoted(state.text) + ", " + mode_text(state_node),
                   state.text == "on" ? "without the animation chargescreen writes \"mem\" once, after about 80 s"
                                      : "without the animation chargescreen writes \"on\", then \"mem\", after about "
                                        "80 s");
    else
        report.add(CHARGESCREEN, "/sys/power/state", Verdict::Warn,
                   state.ok() ? quoted(state.text) + ", " + mode_text(state_node) : no_value(state),
                   "without the animation the phone is never asked to suspend");

    const Node backlight = probe(BACKLIGHT_PATH);
    const Attr level = read_value(BACKLIGHT_PATH, 20);
    // The level is reported, but the verdict rests on the permissions alone.
    if (readable(backlight) && writable(backlight))
        report.add(CHARGESCREEN, "backlight", Verdict::Ok,
                   (level.ok() ? "level " + quoted(level.text) : no_value(level)) + ", " + mode_text(backlight),
                   "lit at 120 with the animation, dimmed to 50 about 20 s later, 0 before the power-off");
    else
        report.add(CHARGESCREEN, "backlight", Verdict::Warn,
                   backlight.exists ? "not readable and writable, " + mode_text(backlight) : error_text(backlight.error),
                   "the panel keeps the driver's brightness: never dimmed, not switched off before the power-off");

    // One report line per entry of LOW_POWER_SETTINGS, each written by chargescreen with the text
    // it names.
    for (const LowPowerSetting& setting : LOW_POWER_SETTINGS) {
        const Node node = probe(setting.path);
        const Attr value = read_value(setting.path, 64);
        // Only the cluster's active file is read back by chargescreen, so only there does an
        // unreadable value turn the verdict to Warn.
        const bool active = strcmp(setting.path, CLUSTER_ACTIVE_PATH) == 0;
        if (writable(node) && (!active || value.ok()))
            report.add(CHARGESCREEN, setting.path, Verdict::Ok,
                       (value.ok() ? quoted(value.text) : no_value(value)) + ", " + mode_text(node),
                       std::string("with the animation chargescreen writes ") + quoted(setting.text) +
                           " once the screen has run 5 s" + (active ? ", and reads it back" : ""));
        else
            report.add(CHARGESCREEN, setting.path, Verdict::Warn,
                       node.exists ? "not writable or readable, " + mode_text(node) : error_text(node.error),
                       active ? "the read-back never gives \"LP\": with the animation all five low-power settings "
                                "are written again on every pass, about once a second, each missing one logged"
                              : "with the animation one \"Could not open\" line per attempt; the CPU is not slowed "
                                "this way");
    }
}

// Opens chargescreen's uevent socket through that program's own uevent_init, then closes it, so
// the socket is bound exactly as the program would bind it.
void check_events(Context&, Report& report)
{
    // Cleared first so that the error text shows uevent_init's errno and not one left by an
    // earlier check; a failure that sets none shows errno 0.
    errno = 0;
    // uevent_init returns 1 on success and leaves its socket in the global uevent_fd.
    if (uevent_init() == 1) {
        sys_close(uevent_fd);
        // Reset to -1 so the global no longer names the closed descriptor.
        uevent_fd = -1;
        report.add(CHARGESCREEN, "uevent socket", Verdict::Ok, "opened, bound to every group, closed again",
                   "chargescreen re-reads the battery on each battery uevent");
        return;
    }
    report.add(CHARGESCREEN, "uevent socket", Verdict::Fail, "cannot be opened or bound: " + error_text(errno),
               "chargescreen logs \"uevent_init failed.\" and never sees a battery change: no power-off when the "
               "charger is pulled");
}

}  // namespace devicecheck
