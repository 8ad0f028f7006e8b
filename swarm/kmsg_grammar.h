// The grammar of the programs' kernel-log lines: their printf formats, collected from
// their sources when the swarm is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace swarm {

const std::vector<std::string>& kmsg_formats();
// Whether `message` is `format` with its conversions filled in (%d and %ld a signed
// number, %u and %llu an unsigned one, %x hexadecimal digits, %s any text). With
// `prefix`, a message that is the start of such a line also matches (the kernel-log
// writer cuts long messages, a short write cuts any).
bool matches_format(std::string_view format, std::string_view message, bool prefix = false);
// The first format the message matches, or nullptr.
const std::string* format_of(std::string_view message, bool prefix = false);

}  // namespace swarm
