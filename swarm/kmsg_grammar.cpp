/*
 * Matches kernel log messages against a built-in list of printf-style formats. In prefix mode, a
 * message that stops partway through a format still counts as a match. match walks the format and
 * the message together: literals must be equal, %% matches a percent sign and %c takes one
 * character. %s tries every end point, longest first, and numeric conversions take a greedy run of
 * digits.
 */
#include "swarm/kmsg_grammar.h"

#include <cctype>

namespace swarm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Matches format[f..] against message[m..], backtracking over %s.
bool match(std::string_view format, size_t f, std::string_view message, size_t m, bool prefix)
{
    while (f < format.size()) {
        // In prefix mode, a message that runs out before the format does is accepted.
        if (m == message.size() && prefix) return true;
        if (format[f] != '%') {
            if (m >= message.size() || message[m] != format[f]) return false;
            ++f;
            ++m;
            continue;
        }
        size_t at = f + 1;
        if (at < format.size() && format[at] == '%') {
            if (m >= message.size() || message[m] != '%') return false;
            f = at + 1;
            ++m;
            continue;
        }
        while (at < format.size() && std::string_view("-+ 0#").find(format[at]) != std::string_view::npos) ++at;
        while (at < format.size() && (is_digit(format[at]) || format[at] == '.')) ++at;
        while (at < format.size() && std::string_view("hlzjt").find(format[at]) != std::string_view::npos) ++at;
        // A % with nothing after its flags, width and length is never matched.
        if (at >= format.size()) return false;
        const char conversion = format[at];
        f = at + 1;
        if (conversion == 's') {
            // end goes from message.size() down to m, so %s may be empty. For example, "%s:"
            // against "a:b:" first fails at end 4, then succeeds at end 3 with "a:b".
            for (size_t end = message.size() + 1; end-- > m;)
                if (match(format, f, message, end, prefix)) return true;
            return false;
        }
        if (conversion == 'c') {
            if (m >= message.size()) return false;
            ++m;
            continue;
        }
        size_t start = m;
        if ((conversion == 'd' || conversion == 'i') && m < message.size() && message[m] == '-') ++m;
        const bool hex = conversion == 'x' || conversion == 'X';
        size_t digits = m;
        while (m < message.size() && (hex ? is_hex(message[m]) : is_digit(message[m]))) ++m;
        // With no digits the match fails, unless in prefix mode the message ended right here, even
        // after a lone minus.
        if (m == digits) return prefix && m == message.size() && m >= start;
        // Numbers are greedy: a conversion never stops inside a run of digits.
    }
    // Outside prefix mode the whole message must be used up.
    return m == message.size();
}

}  // namespace

const std::vector<std::string>& kmsg_formats()
{
    // Built once, on the first call, and kept for the program's life.
    static const std::vector<std::string> formats = {
#include "kmsg_formats.inc"
    };
    return formats;
}

bool matches_format(std::string_view format, std::string_view message, bool prefix)
{
    return match(format, 0, message, 0, prefix);
}

const std::string* format_of(std::string_view message, bool prefix)
{
    // The first format in list order wins, and the result points into that static list.
    for (const std::string& format : kmsg_formats())
        if (matches_format(format, message, prefix)) return &format;
    return nullptr;
}

}  // namespace swarm
