/*
 * Turns the collected items into output: a verdict count, a listing for people grouped by program
 * in a fixed order, and a JSON array, with two escapers for text read from the device. print_text
 * walks the items once per program, so items keep their adding order within each program;
 * print_json keeps the overall adding order.
 */
#include "devicecheck/report.h"

#include <cstring>

namespace {

// Sets the order of sections in print_text. An item whose program is not one of these is never
// printed as text, yet it still appears in JSON and in the counts.
constexpr const char* PROGRAMS[] = {"device", "chargescreen", "keywatch"};

std::string escaped_json(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", c);  // a byte, not a code point: texts are ASCII
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

int Report::count(Verdict verdict) const
{
    int n = 0;
    for (const Item& item : items) n += item.verdict == verdict;
    return n;
}

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok: return "ok";
    case Verdict::Warn: return "warn";
    case Verdict::Fail: return "FAIL";
    }
    return "?";
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char code[8];
                snprintf(code, sizeof code, "\\x%02x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void print_text(const Report& report, FILE* out)
{
    for (const char* program : PROGRAMS) {
        bool any = false;
        for (const Item& item : report.items) {
            if (strcmp(item.program, program) != 0) continue;
            // The header is printed once, before a program's first item; a blank line precedes
            // every header but "device"'s, so a report with no device items still opens with a
            // blank line.
            if (!any) fprintf(out, "%s%s\n", program == PROGRAMS[0] ? "" : "\n", program);
            any = true;
            fprintf(out, "  %-4s  %s: %s -> %s\n", verdict_name(item.verdict), item.item.c_str(), item.found.c_str(),
                    item.effect.c_str());
        }
    }
    fprintf(out, "\n%d FAIL, %d warn, %d ok\n", report.count(Verdict::Fail), report.count(Verdict::Warn),
            report.count(Verdict::Ok));
}

void print_json(const Report& report, FILE* out)
{
    fputs("[\n", out);
    for (size_t i = 0; i < report.items.size(); ++i) {
        const Item& item = report.items[i];
        // program is printed unescaped, as it is always one of the constant names; every object
        // but the last ends with a comma.
        fprintf(out, "{\"program\": \"%s\", \"item\": \"%s\", \"verdict\": \"%s\", \"found\": \"%s\", \"effect\": \"%s\"}%s\n",
                item.program, escaped_json(item.item).c_str(), verdict_name(item.verdict),
                escaped_json(item.found).c_str(), escaped_json(item.effect).c_str(),
                i + 1 < report.items.size() ? "," : "");
    }
    fputs("]\n", out);
}
