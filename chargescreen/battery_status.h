// The battery record, the display state derived from it, and the update that keeps both
// current and reacts to a change.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

#include "common/leds.h"
#include "common/relaxed.h"

// Values read from the battery driver. `voltage` and `level` are also read and written
// outside `update_status_lock` (the LED-update thread, the main loop).
struct BatteryStatus {
    int32_t status = 0;
    int32_t health = 0;
    int32_t id = 0;
    Relaxed<int32_t> voltage;
    int32_t temperature = 0;
    Relaxed<int32_t> level;
    int32_t chg_src = 0;
    int32_t chg_en = 0;
    int32_t ready = 0;
    int32_t kvo_extension = 0;
};

// Charge status codes, in the order of the Linux power-supply class.
constexpr int STATUS_UNKNOWN = 0;
constexpr int STATUS_CHARGING = 1;
constexpr int STATUS_DISCHARGING = 2;
constexpr int STATUS_NOT_CHARGING = 3;
constexpr int STATUS_FULL = 4;
constexpr int HEALTH_GOOD = 1;
constexpr int BATTERY_ID_UNUSABLE = 255;
constexpr int KVO_CHARGING_ERROR_BIT = 4;

extern BatteryStatus battery_status;
extern Relaxed<int> ui_ctrl_status;      // -1 until the first update
extern Relaxed<uint8_t> allow_bootup;
extern uint8_t die_battery_mode;         // set once at start-up, before other threads exist
extern pthread_mutex_t update_status_lock;

int get_boot_up_voltage();
int charging_error(const BatteryStatus& record);
// A voltage allows booting from the threshold on (a voltage equal to it does).
inline bool voltage_allows_boot(int voltage, int threshold) { return voltage >= threshold; }
// The display state for the record when booting is or is not allowed; no side effects.
int ui_state_for(const BatteryStatus& record, bool boot_allowed);
// The display state for the record; sets allow_bootup. Caller holds update_status_lock.
int compute_ui_ctrl_status(const BatteryStatus& record);

// The attributes an update reads, in its order; each text is converted by `parse` and
// kept by `store`. An update stops at the first one it cannot read.
struct BatteryField {
    const char* path;
    int (*parse)(const char* text);
    void (*store)(BatteryStatus& record, int value);
};
extern const std::array<BatteryField, 8> BATTERY_FIELDS;
// Re-reads the battery, derives the display state, and shows or acts on a change.
void update_battery_status();
// The same, run where uevents may have been missed (before the socket was bound, after its
// queue overflowed) rather than for one: it never takes back a boot already allowed.
void catch_up_battery_status();

// Text-to-code tables of the status and health attributes; -1 for any other text.
int battery_status_code(const char* text);
int battery_health_code(const char* text);
