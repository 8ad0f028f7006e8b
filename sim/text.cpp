// Bytes as scenario files and the journal write them: "..." with C escapes. Shared by the
// simulated handset and the swarm, which read and write the same files.
#include "sim/text.h"

#include <cstdio>
#include <vector>

namespace sim {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which unquote
// treats as a bad escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string quote(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            // Only printable ASCII, 0x20 to 0x7e, is copied as it is; any other byte, such as 0x01
            // or 0x7f, becomes four characters like \x01, which fit the eight-byte buffer with its
            // terminator.
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            }
        }
    }
    return out + "\"";
}

bool unquote(std::string_view quoted, std::string& bytes)
{
    bytes.clear();
    // The text must open and close with a quote, so "" (two characters) gives empty bytes and
    // true; on false, `bytes` may hold whatever was decoded before the fault.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            bytes += c;
            continue;
        }
        // A backslash just before the closing quote is refused, because that quote would be taken
        // as the escaped character.
        if (++i >= quoted.size() - 1) return false;
        switch (quoted[i]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x': {
            // Both hex digits must come before the closing quote, so "\x4" fails.
            if (i + 2 >= quoted.size() - 1) return false;
            int high = hex_value(quoted[i + 1]);
            int low = hex_value(quoted[i + 2]);
            if (high < 0 || low < 0) return false;
            // For example, "\x4A" gives 4 * 16 + 10 = 74.
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::string normalised(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The test is <= so that the part after the last slash is handled too; input without a leading
    // slash still comes out absolute, as "a/b" gives "/a/b".
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(i, slash - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string out;
    for (std::string_view part : parts) out.append("/").append(part);
    return out.empty() ? "/" : out;
}

int split_words(std::string_view line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // A "#" starts a comment only where a word would begin, so a#b stays one word.
        if (i >= line.size() || line[i] == '#') break;
        if (line[i] == '"') {
            size_t end = i + 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            if (end >= line.size()) {
                error = "unterminated quote";
                return -1;
            }
            std::string word;
            if (!unquote(line.substr(i, end - i + 1), word)) {
                error = "bad escape in " + std::string(line.substr(i, end - i + 1));
                return -1;
            }
            words.push_back(word);
            // Text right after a closing quote starts a new word, so "a"b gives the words a and b.
            i = end + 1;
        } else {
            size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            // Unquoted words are kept as written, with no escapes decoded.
            words.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
    return 0;
}

}  // namespace sim
