/*
 * Shrinks a failing case by probing smaller variants and keeping each one the caller's probe still
 * reports as failing. Four passes run in order over one line list and one running best case:
 * removing chunks of scenario lines, removing each fault line's times= word, halving the until
 * time, and halving the switch count. Every probe counts against max_runs, whether or not it is
 * kept, and each pass stops once the budget is spent. Removing a tagged line also removes the
 * expectations that name its tags, so no candidate expects an effect of a line it lacks.
 */
#include "swarm/shrinker.h"

#include <algorithm>
#include <sstream>

namespace swarm {
namespace {

// The until line is never removed; only its time shrinks, in the third pass.
bool pinned(const std::string& line) { return line.rfind("until ", 0) == 0; }

// The tags a line carries in its trailing comment ("... # k r"); none for an expectation.
std::vector<std::string> tags_of(const std::string& line)
{
    std::vector<std::string> tags;
    // Tags follow the first " # " on the line and are split on whitespace.
    const size_t hash = line.find(" # ");
    // Expectation lines carry no tags of their own: their words after "# expect " name the tags
    // they rest on.
    if (line.rfind("# expect ", 0) == 0 || hash == std::string::npos) return tags;
    std::istringstream words(line.substr(hash + 3));
    for (std::string tag; words >> tag;) tags.push_back(tag);
    return tags;
}

// The lines without those dropped, and without the expectations resting on any of them.
std::vector<std::string> without(const std::vector<std::string>& lines, const std::vector<bool>& drop)
{
    // Collects every tag of every dropped line before filtering, so an expectation is removed
    // wherever it stands relative to the line it rests on.
    std::vector<std::string> gone;
    for (size_t i = 0; i < lines.size(); ++i)
        if (drop[i])
            for (const std::string& tag : tags_of(lines[i])) gone.push_back(tag);
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (drop[i]) continue;
        if (lines[i].rfind("# expect ", 0) == 0) {
            // The expectation's tags run from after "# expect " to the first colon; with no colon
            // the rest of the line is taken.
            std::istringstream words(lines[i].substr(9, lines[i].find(':') - 9));
            bool rests_on_gone = false;
            // One matching tag is enough to remove the expectation.
            for (std::string tag; words >> tag;) rests_on_gone |= std::find(gone.begin(), gone.end(), tag) != gone.end();
            if (rests_on_gone) continue;
        }
        kept.push_back(lines[i]);
    }
    return kept;
}

std::string text_of(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

// Blank lines are dropped, so lines_before and lines_after count only non-empty lines.
std::vector<std::string> scenario_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

Shrunk shrink(const Case& failing, const Verdict& verdict, const Probe& probe, int max_runs)
{
    // The runs and line counts start at zero; the failing case and its verdict stand until a
    // smaller candidate replaces them.
    Shrunk best{failing, verdict, 0, 0, 0};
    std::vector<std::string> lines = scenario_lines(failing.scenario);
    best.lines_before = lines.size();
    // Each candidate starts from the best case so far, so changes kept by earlier passes carry
    // into later ones.
    auto attempt = [&](const std::vector<std::string>& candidate_lines, int switches) {
        // Once the budget is spent every attempt fails, which ends each pass's loop.
        if (best.runs >= max_runs) return false;
        Case candidate = best.c;
        candidate.scenario = text_of(candidate_lines);
        candidate.switches = switches;
        // A probe counts as a run even when it does not reproduce the failure.
        ++best.runs;
        Verdict v;
        // Only a candidate the probe still reports as failing becomes the best, together with its
        // new verdict.
        if (!probe(candidate, v)) return false;
        best.c = candidate;
        best.verdict = v;
        return true;
    };

    // Remove chunks of lines, halving the chunks when none can go.
    size_t parts = 2;
    // Delta debugging: split the removable lines into `parts` chunks and try dropping each; after
    // a success try coarser chunks again, after a full round of failures try finer ones.
    while (best.runs < max_runs) {
        std::vector<size_t> removable;
        for (size_t i = 0; i < lines.size(); ++i)
            if (!pinned(lines[i])) removable.push_back(i);
        if (removable.empty()) break;
        // Never more parts than lines, so no chunk is empty.
        parts = std::min(parts, removable.size());
        const size_t chunk = (removable.size() + parts - 1) / parts;
        bool removed = false;
        for (size_t start = 0; start < removable.size() && !removed; start += chunk) {
            std::vector<bool> drop(lines.size(), false);
            // Chunks hold positions in the removable list, which skips until lines, and are mapped
            // back to positions in `lines`.
            for (size_t k = start; k < std::min(start + chunk, removable.size()); ++k) drop[removable[k]] = true;
            // `without` may also drop expectations, so the candidate can lose more lines than the
            // chunk holds.
            const std::vector<std::string> candidate = without(lines, drop);
            if (attempt(candidate, best.c.switches)) {
                lines = candidate;
                // After a success the chunks grow a step, but never fewer than two parts; the
                // removable list is rebuilt from the shorter lines on the next round.
                parts = std::max<size_t>(parts - 1, 2);
                removed = true;
            }
        }
        if (removed) continue;
        // Every single removable line has been tried without success: no line can go.
        if (chunk == 1) break;
        // For example 10 removable lines go from 2 parts (chunk 5) to 4 (chunk 3) to 8 (chunk 2)
        // to 10 (chunk 1).
        parts = std::min(parts * 2, removable.size());
    }

    // Faults that fire once rather than many times.
    for (size_t i = 0; i < lines.size() && best.runs < max_runs; ++i) {
        // Only lines with a times= word are tried; a value already starting with 1 is left.
        size_t times = lines[i].find(" times=");
        if (times == std::string::npos || lines[i].find(" times=1", times) == times) continue;
        std::vector<std::string> candidate = lines;
        // The word ends at the next space, or at the end of the line.
        size_t end = candidate[i].find(' ', times + 1);
        // Removes the " times=N" word and keeps what followed: "fault read /x EIO times=3 nth=2"
        // becomes "fault read /x EIO nth=2".
        candidate[i] = candidate[i].substr(0, times) + (end == std::string::npos ? "" : candidate[i].substr(end));
        if (attempt(candidate, best.c.switches)) lines = candidate;
    }

    // A shorter run.
    for (size_t i = 0; i < lines.size() && best.runs < max_runs; ++i) {
        if (!pinned(lines[i])) continue;
        // Halves from the current time while at least 5000 ms remain: until 40s tries 20000, 10000
        // and 5000 ms and stops before 2500.
        for (int64_t until = parse_ms(lines[i].substr(6)) / 2; until >= 5000 && best.runs < max_runs; until /= 2) {
            std::vector<std::string> candidate = lines;
            candidate[i] = "until " + seconds_text(until);
            // The first half that no longer fails ends the halving; the last failing time stays.
            if (!attempt(candidate, best.c.switches)) break;
            lines = candidate;
        }
    }

    // Fewer preemptive switches.
    while (best.c.switches > 1 && best.runs < max_runs)
        if (!attempt(lines, best.c.switches / 2)) break;

    // The count of the lines the best case keeps, blank lines not counted.
    best.lines_after = lines.size();
    return best;
}

}  // namespace swarm
