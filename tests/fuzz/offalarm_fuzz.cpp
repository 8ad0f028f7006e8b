// The off-mode alarm's parsers on arbitrary bytes: the alarm lists and the partition
// table both come from outside the program. Each result is checked against the C
// library's own conversions.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "chargescreen/offmode_alarm.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "offalarm fuzz: %s\n", what);
    abort();
}

// The smallest time later than `reference` in the list, by strtoll.
int32_t expected_alarm(const std::string& list, int64_t reference)
{
    int32_t chosen = 0;
    size_t at = 0;
    while (at < list.size()) {
        const char* start = list.c_str() + at;
        char* end = nullptr;
        errno = 0;
        long long value = strtoll(start, &end, 10);
        bool number = end != start && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
        if (number && value > reference && (chosen == 0 || value <= chosen)) chosen = static_cast<int32_t>(value);
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return chosen;
}

void check_list(std::string_view data)
{
    std::string list(data.substr(0, 255));
    list = list.substr(0, list.find('\0'));
    for (int64_t reference : {int64_t{-15}, int64_t{1185}, int64_t{1700000000}}) {
        int32_t chosen = earliest_alarm(list, reference, 0);
        if (chosen != 0 && chosen <= reference) fail("an alarm that is not later than the reference");
        if (chosen != expected_alarm(list, reference)) fail("the list parser disagrees with strtoll");
    }
}

// One line against sscanf with fields one byte wider than allowed: a line matches when
// sscanf finds all four fields and none of them is longer than 15 characters.
void check_line(std::string_view data)
{
    std::string line(data.substr(0, 1023));
    line = line.substr(0, line.find_first_of(std::string_view("\0\n", 2)));
    PartitionLine fields;
    int result = parse_partition_line(line, fields);
    char device[17], size[17], erase_size[17], name[17];
    int found = sscanf(line.c_str(), "%16[^:]: %16[^ ] %16[^ ] %16s", device, size, erase_size, name);
    bool fits = found == 4 && strlen(device) < 16 && strlen(size) < 16 && strlen(erase_size) < 16 && strlen(name) < 16;
    if ((result == 0) != fits) fail("the partition-line parser disagrees with sscanf");
    if (result == 0 && (strcmp(fields.device, device) != 0 || strcmp(fields.size, size) != 0 ||
                        strcmp(fields.erase_size, erase_size) != 0 || strcmp(fields.name, name) != 0))
        fail("the partition-line parser's fields differ from sscanf's");
}

void check_table(std::string_view data)
{
    char device[PARTITION_FIELD_SIZE];
    memset(device, 'x', sizeof device);
    if (find_userdata_device(data.substr(0, 1023), device) != 0) return;
    size_t length = strnlen(device, sizeof device);
    if (length == 0 || length >= sizeof device) fail("a device name that does not fit");
    char path[32];
    int written = snprintf(path, sizeof path, "/dev/block/%s", device);
    if (written < 0 || written > 31) fail("a device path longer than 31 characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    check_list(data);
    check_line(data);
    check_table(data);
    return 0;
}
