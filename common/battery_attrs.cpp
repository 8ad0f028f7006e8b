/*
 * Parses battery attribute text as a clamped decimal int, and picks the boot-up voltage threshold
 * from the charging source that read_attr reads.
 */
#include "common/battery_attrs.h"

#include <cstdint>

#include "common/attr_files.h"

int attr_to_int(const char* text)
{
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
           *text == '\r')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Capping at 2^31 keeps the running value from overflowing and lets "-9999999999" end as
        // INT32_MIN, while a positive 2^31 is lowered to INT32_MAX below.
        if (value > INT64_C(0x80000000)) value = INT64_C(0x80000000);
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int>(value);
}

int read_boot_up_threshold(int& source, int& threshold)
{
    char buffer[32];
    source = 0;
    threshold = BOOT_UP_VOLTAGE_DEFAULT;
    // An empty file also fails here, leaving source 0 and the default threshold.
    if (read_attr(CHARGING_SOURCE_PATH, buffer, sizeof buffer) <= 0) return -1;
    source = attr_to_int(buffer);
    if (source == CHARGING_SOURCE_LOW_THRESHOLD) threshold = BOOT_UP_VOLTAGE_SOURCE_2;
    return 0;
}
