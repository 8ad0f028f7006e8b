// Bytes as scenario files and the journal write them: "..." with C escapes (newline,
// return, tab, backslash, quote, zero byte, two hex digits). Host only; the simulated
// handset and the swarm both use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

std::string quote(std::string_view bytes);
bool unquote(std::string_view quoted, std::string& bytes);

// A path of the phone with "." and ".." resolved and repeated slashes removed:
// "/a/./b//c/../d" -> "/a/b/d"; never above "/".
std::string normalised(std::string_view path);

// A scenario line's words: blanks separate them, "..." is one word with the escapes above,
// and "#" starts a comment. -1 with `error` set for an unterminated quote or a bad escape.
int split_words(std::string_view line, std::vector<std::string>& words, std::string& error);

}  // namespace sim
