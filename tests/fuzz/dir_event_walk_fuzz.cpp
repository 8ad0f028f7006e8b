// keywatch's walk over the records of one read of its /dev/input watch, on arbitrary
// bytes, against an independent walk: each record is a 16-byte header (watch, mask,
// cookie, name length) and a zero-padded name of that length; a record that does not fit
// in the bytes read ends the walk; a record without a name, or with one longer than a
// file name can be, names nothing. The bytes are copied to a block of exactly their size.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keywatch/input_mux.h"

namespace {

using Records = std::vector<std::pair<std::string, uint32_t>>;

uint32_t word(const uint8_t* bytes)
{
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

Records expected_records(const uint8_t* bytes, size_t count)
{
    Records records;
    size_t at = 0;
    while (count >= at + 16) {
        const uint32_t mask = word(bytes + at + 4);
        const uint32_t length = word(bytes + at + 12);
        if (length > count - at - 16) break;
        std::string name;
        for (uint32_t i = 0; i < length && bytes[at + 16 + i] != 0; ++i) name += static_cast<char>(bytes[at + 16 + i]);
        if (!name.empty() && name.size() <= NAME_MAX) records.emplace_back(name, mask);
        at += 16 + length;
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size > 4096) size = 4096;
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    if (size > 0) memcpy(buffer.get(), bytes, size);
    Records seen;
    for_each_dir_event_record(buffer.get(), size, [](const char* name, uint32_t mask, void* context) {
        static_cast<Records*>(context)->emplace_back(name, mask);
    }, &seen);
    if (seen != expected_records(bytes, size)) {
        fprintf(stderr, "dir event walk fuzz: %zu records seen, %zu expected\n", seen.size(), expected_records(bytes, size).size());
        abort();
    }
    return 0;
}
