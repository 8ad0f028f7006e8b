/*
 * Keeps the shared battery record and the display state derived from it. An update holds
 * update_status_lock and a wake lock for its whole run. It reads the ready flag, then each
 * attribute of BATTERY_FIELDS in order, converting and storing each. compute_ui_ctrl_status then
 * turns the record into a display state and sets allow_bootup on the way. A changed state is shown
 * on the LEDs, and a change to CHARGING_OFF powers the phone off; the two public entry points
 * differ only in whether a catch-up may withdraw a boot already allowed.
 */
#include "chargescreen/battery_status.h"

#include <linux/reboot.h>

#include <array>
#include <cstring>
#include <string_view>

#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "common/kernel.h"

BatteryStatus battery_status;
Relaxed<int> ui_ctrl_status{-1};
// Starts at 0, so a catch-up keeps boot allowed only after some earlier update has set it to 1.
Relaxed<uint8_t> allow_bootup{0};
uint8_t die_battery_mode = 0;
pthread_mutex_t update_status_lock;

namespace {

// Position i holds the text the status attribute shows for code i, so code_of returns the
// STATUS_UNKNOWN to STATUS_FULL constants directly.
constexpr std::array<std::string_view, 5> STATUS_TEXTS = {"Unknown", "Charging", "Discharging",
                                                          "Not charging", "Full"};
// Position 1 is "Good", matching HEALTH_GOOD.
constexpr std::array<std::string_view, 7> HEALTH_TEXTS = {
    "Unknown", "Good", "Overheat", "Dead", "Over voltage", "Unspecified failure", "Cold"};

constexpr const char WAKE_LOCK_NAME[] = "offmode_charging";
// The name's length without its terminating zero, as written to wake_lock and wake_unlock.
constexpr int WAKE_LOCK_NAME_LENGTH = sizeof WAKE_LOCK_NAME - 1;

// Linear search with exact, case-sensitive comparison: "Full" gives 4, "full" gives -1.
template <size_t N>
int code_of(const std::array<std::string_view, N>& texts, const char* text)
{
    for (size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<int>(i);
    return -1;
}

// Used only under update_status_lock.
char update_buffer[1024];

}  // namespace

// Status and health go through the text tables; the rest are parsed as integers. A field that
// fails to read stops the loop, so it and every field after it keep their previous values.
const std::array<BatteryField, 8> BATTERY_FIELDS = {{
    {BATT_STATUS_PATH, battery_status_code, [](BatteryStatus& r, int v) { r.status = v; }},
    {BATT_HEALTH_PATH, battery_health_code, [](BatteryStatus& r, int v) { r.health = v; }},
    {BATT_ID_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.id = v; }},
    {BATT_VOL_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.voltage = v; }},
    {BATT_TEMP_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.temperature = v; }},
    {BATT_CAPACITY_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.level = v; }},
    {CHARGING_SOURCE_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.chg_src = v; }},
    {CHARGING_ENABLED_PATH, attr_to_int, [](BatteryStatus& r, int v) { r.chg_en = v; }},
}};

int battery_status_code(const char* text) { return code_of(STATUS_TEXTS, text); }
int battery_health_code(const char* text) { return code_of(HEALTH_TEXTS, text); }

// A failed read is only logged; the threshold is returned as read_boot_up_threshold left it,
// starting from 0.
int get_boot_up_voltage()
{
    int source = 0;
    int threshold = 0;
    if (read_boot_up_threshold(source, threshold) != 0)
        kernel_log(3, "<3>OC: get_boot_up_voltage() , read CHARGING_SOURCE fail");
    kernel_log(3, "<3>OC: %s charging_source:%d, vol_thres: %d", "get_boot_up_voltage", source,
               threshold);
    return threshold;
}

// Returns 1 for any of these: battery id 255; a status other than charging or full, including -1
// for unrecognised text; health other than good; or bit value 4 set in kvo_extension.
int charging_error(const BatteryStatus& record)
{
    if (record.id == BATTERY_ID_UNUSABLE) return 1;
    if (record.status != STATUS_CHARGING && record.status != STATUS_FULL) return 1;
    if (record.health != HEALTH_GOOD) return 1;
    if (record.kvo_extension & KVO_CHARGING_ERROR_BIT) return 1;
    return 0;
}

// The order of checks sets precedence: no charging source beats everything, an error beats the die
// state, and the die state beats full. Example: chg_src 1, status Full, health Good, boot not
// allowed gives CHARGING_DIE.
int ui_state_for(const BatteryStatus& record, bool boot_allowed)
{
    if (record.chg_src == 0) return CHARGING_OFF;
    if (charging_error(record)) return CHARGING_ERROR;
    if (!boot_allowed) return CHARGING_DIE;
    if (record.status == STATUS_FULL) return CHARGING_FULL;
    return CHARGING_CHARGING;
}

// The threshold is read (and logged) only in die-battery mode.
int compute_ui_ctrl_status(const BatteryStatus& record)
{
    // Outside die-battery mode boot is always allowed; otherwise voltage 3400 against threshold
    // 3500 gives false, and 3500 gives true.
    const bool allowed = !die_battery_mode || voltage_allows_boot(record.voltage, get_boot_up_voltage());
    allow_bootup = allowed ? 1 : 0;
    return ui_state_for(record, allowed);
}

namespace {

void update(bool catch_up)
{
    // Every update shares update_buffer and the record, so the lock serialises them. The wake lock
    // keeps the system awake until the new state has been acted on.
    sys_mutex_lock(&update_status_lock);
    write_attr("/sys/power/wake_lock", WAKE_LOCK_NAME, WAKE_LOCK_NAME_LENGTH);
    const int old_status = ui_ctrl_status;
    BatteryStatus& b = battery_status;
    char* text = update_buffer;
    const int size = sizeof update_buffer;

    // The ready flag is optional: a failed read keeps its old value and does not make the update
    // incomplete.
    if (read_attr(BATT_STATE_PATH, text, size) > 0) b.ready = attr_to_int(text);

    bool complete = true;
    for (const BatteryField& field : BATTERY_FIELDS) {
        if (read_attr(field.path, text, size) <= 0) {
            kernel_log(3, "<3>OC: failed to read %s", field.path);
            complete = false;
            break;
        }
        field.store(b, field.parse(text));
    }

    if (complete) {
        // Read only when every field was read; kvo_extension falls back to 0 when its attribute
        // cannot be read.
        b.kvo_extension = read_attr(KVO_EXTENSION_PATH, text, size) > 0 ? attr_to_int(text) : 0;
        kernel_log(3,
                   "<3>OC: batt_status:ready=%d,status=%d,health=%d,id=%d,voltage=%d,"
                   "temperature=%d,level=%d,chg_src=%d,chg_en=%d,kvo_extension=%d",
                   b.ready, b.status, b.health, b.id, static_cast<int>(b.voltage), b.temperature,
                   static_cast<int>(b.level), b.chg_src, b.chg_en, b.kvo_extension);
    }

    // Captured before compute_ui_ctrl_status overwrites allow_bootup, so the catch-up rule sees
    // the earlier decision.
    const bool boot_was_allowed = allow_bootup;
    int new_status = compute_ui_ctrl_status(b);
    // A catch-up stands in for uevents that may never have been sent; it looks for what
    // they would have told (a charger pulled), not at the die gate. That gate is the
    // LED-update thread's, which measures "batt_vol_now" where an update reads "batt_vol":
    // a catch-up that ran after the thread allowed boot would take it back with no
    // battery uevent at all, and nothing would give it again.
    if (catch_up && boot_was_allowed && !allow_bootup) {
        allow_bootup = 1;
        // Recomputed with boot allowed: the result can still be off or error; only the die state
        // is avoided.
        new_status = ui_state_for(b, true);
    }
    ui_ctrl_status = new_status;
    // Only a changed state is shown or acted on.
    if (new_status != old_status) {
        kernel_log(3, "<3>OC: ui_ctrl_status: %d -> %d", old_status, new_status);
        set_led_status(new_status);
        if (new_status == CHARGING_OFF) {
            kernel_log(3, "<3>OC: power off...");
            // Backlight goes dark before the power-off request.
            set_backlight(0);
            sys_reboot(LINUX_REBOOT_CMD_POWER_OFF, nullptr);
        }
    }

    write_attr("/sys/power/wake_unlock", WAKE_LOCK_NAME, WAKE_LOCK_NAME_LENGTH);
    sys_mutex_unlock(&update_status_lock);
}

}  // namespace

void update_battery_status() { update(false); }

void catch_up_battery_status() { update(true); }
