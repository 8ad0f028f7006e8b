// Bytes as scenario files and the journal write them: "..." with C escapes (newline,
// return, tab, backslash, quote, zero byte, two hex digits). Host only; the simulated
// handset and the swarm both use it.
#pragma once

#include <string>
#include <string_view>

namespace sim {

std::string quote(std::string_view bytes);
bool unquote(std::string_view quoted, std::string& bytes);

}  // namespace sim
