// devicecheck's findings: one item per file, node or driver, each with a verdict, what was
// found and what the programs will do with it, printed for people or as JSON for scripts.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

enum class Verdict { Ok, Warn, Fail };

struct Item {
    const char* program;  // "device" (both programs), "chargescreen" or "keywatch"
    std::string item;     // the file, node or setting
    Verdict verdict;
    std::string found;
    std::string effect;   // what the programs will do with it
};

struct Report {
    std::vector<Item> items;
    void add(const char* program, std::string item, Verdict verdict, std::string found, std::string effect)
    {
        items.push_back({program, std::move(item), verdict, std::move(found), std::move(effect)});
    }
    int count(Verdict verdict) const;
};

const char* verdict_name(Verdict verdict);  // "ok", "warn", "FAIL"

// A text as found, in double quotes, with C escapes for quotes, backslashes and bytes that
// are not printable ASCII.
std::string quoted(std::string_view text);

// Lines grouped by program: "  ok    ITEM: FOUND -> EFFECT", then a count of the verdicts.
void print_text(const Report& report, FILE* out);
// A JSON array with one object per line: program, item, verdict, found, effect.
void print_json(const Report& report, FILE* out);
