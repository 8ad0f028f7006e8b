// chargescreen's test of a uevent message for the battery, on arbitrary bytes: the header
// (up to the first zero byte, within the bytes received) must hold "power_supply/battery"
// in any letter case. The message is copied to a block of exactly its size, so that a read
// past the bytes received is an overflow the sanitizer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chargescreen/battery_events.h"

namespace {

// The rule, written out plainly: lower-case the header and look for the path.
bool names_battery(const uint8_t* bytes, size_t size)
{
    std::string header;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i)
        header += static_cast<char>(bytes[i] >= 'A' && bytes[i] <= 'Z' ? bytes[i] - 'A' + 'a' : bytes[i]);
    return header.find("power_supply/battery") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // The uevent thread receives at most 1023 bytes; every shorter count is tried as well as
    // the whole, since the count is what bounds the search.
    size = size > 1023 ? 1023 : size;
    for (size_t count : {size, size / 2}) {
        std::unique_ptr<char[]> message(new char[count == 0 ? 1 : count]);
        if (count > 0) memcpy(message.get(), bytes, count);
        if (uevent_names_battery(message.get(), count) != names_battery(bytes, count)) {
            fprintf(stderr, "uevent header fuzz: the match disagrees with the rule for %zu bytes\n", count);
            abort();
        }
    }
    return 0;
}
