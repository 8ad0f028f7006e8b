// The battery driver's power-supply attributes, as both programs read them.
#pragma once

#define BATTERY_DIR "/sys/class/power_supply/battery/"

constexpr const char* BATT_STATE_PATH = BATTERY_DIR "batt_state";
constexpr const char* BATT_STATUS_PATH = BATTERY_DIR "status";
constexpr const char* BATT_HEALTH_PATH = BATTERY_DIR "health";
constexpr const char* BATT_ID_PATH = BATTERY_DIR "batt_id";
constexpr const char* BATT_VOL_PATH = BATTERY_DIR "batt_vol";
constexpr const char* BATT_VOL_NOW_PATH = BATTERY_DIR "batt_vol_now";
constexpr const char* BATT_TEMP_PATH = BATTERY_DIR "batt_temp";
constexpr const char* BATT_CAPACITY_PATH = BATTERY_DIR "capacity";
constexpr const char* CHARGING_SOURCE_PATH = BATTERY_DIR "charging_source";
constexpr const char* CHARGING_ENABLED_PATH = BATTERY_DIR "charging_enabled";
constexpr const char* KVO_EXTENSION_PATH = BATTERY_DIR "kvo_extension";

// The boot-up thresholds, in mV: 3200 with charging source 2, 3500 otherwise.
constexpr int BOOT_UP_VOLTAGE_SOURCE_2 = 3200;
constexpr int BOOT_UP_VOLTAGE_DEFAULT = 3500;
constexpr int CHARGING_SOURCE_LOW_THRESHOLD = 2;

// Reads the charging source and gives the boot-up threshold for it. Returns 0, or -1 when
// the attribute cannot be read (then the source is 0 and the threshold 3500 mV).
int read_boot_up_threshold(int& source, int& threshold);

// Decimal conversion of an attribute text: leading blanks and a sign allowed, stops at the
// first non-digit, 0 when there are no digits. Values beyond 32 bits are clamped.
int attr_to_int(const char* text);
