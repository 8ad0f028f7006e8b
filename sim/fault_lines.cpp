// The grammar of the scenario lines that fail boundary calls ("fault", "short",
// "heal-faults"), checked against what the kernel (or the C library, for the thread and
// mutex calls) really gives for each call, and the one parser of errno names and numbers.
// Pure: the simulated handset reads its scenarios with it, the swarm reads and writes
// its own.
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/ioctl.h>
#include <linux/kd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/faults.h"
#include "sim/text.h"

namespace sim {
namespace {

// Looks up a request number by its name in IOCTL_REQUESTS and gives 0 when the name is absent.
// Being constexpr, it can be checked by the static_asserts below, and parse_request reads the 0 as
// "not a name".
constexpr unsigned long request_named(std::string_view name)
{
    for (const IoctlRequest& request : IOCTL_REQUESTS)
        if (request.name == name) return request.number;
    return 0;
}

// Each assert ties a table entry to the kernel header's own macro, so a wrong number in
// IOCTL_REQUESTS stops the build.
static_assert(request_named("FBIOGET_VSCREENINFO") == FBIOGET_VSCREENINFO);
static_assert(request_named("FBIOPUT_VSCREENINFO") == FBIOPUT_VSCREENINFO);
static_assert(request_named("FBIOGET_FSCREENINFO") == FBIOGET_FSCREENINFO);
static_assert(request_named("FBIOBLANK") == FBIOBLANK);
static_assert(request_named("KDSETMODE") == KDSETMODE);
static_assert(request_named("EVIOCGVERSION") == EVIOCGVERSION);
static_assert(request_named("EVIOCGID") == EVIOCGID);
// The alarm driver's requests: type 'a', the command in the low four bits of the number;
// the set request carries the driver's 8-byte record of 32-bit seconds and nanoseconds.
static_assert(request_named("ALARM_WAIT") == _IO('a', 1));
// The set request for type 0 (RTC wakeup) has number (0 << 4) | 2 = 2, so it equals _IOW('a', 2,
// ...); int64_t gives the 8-byte size of the record.
static_assert(request_named("ALARM_SET_RTC_WAKEUP") == _IOW('a', 2, int64_t));

// A PATH word starts with '/', starts with "netlink:" or "socket:", or is exactly "inotify".
bool path_word(const std::string& word)
{
    return word.rfind('/', 0) == 0 || word == "inotify" || word.rfind("netlink:", 0) == 0 ||
           word.rfind("socket:", 0) == 0;
}

// The whole text must be a decimal number from low to 1000000000. With low 1, "0" fails, and so
// does "5x" because end stops at 'x'; an empty text fails too.
int parse_count(const std::string& text, int64_t low, int64_t& value)
{
    char* end = nullptr;
    long long number = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < low || number > 1000000000) return -1;
    value = number;
    return 0;
}

// A known name wins. Otherwise strtoul with base 0 reads "0x4B3A" as hex and "010" as octal. A
// leading '-' is rejected before strtoul can wrap it, as are trailing characters and 0.
int parse_request(const std::string& text, unsigned long& request)
{
    if (unsigned long known = request_named(text)) {
        request = known;
        return 0;
    }
    char* end = nullptr;
    unsigned long number = strtoul(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || number == 0) return -1;
    request = number;
    return 0;
}

// Gives the rule for a call that can fail. For a call listed in UNFAILABLE it gives null and that
// call's reason as the error, and for any other name "unknown call".
const CallRule* call_of(const std::string& name, std::string& error)
{
    if (const CallRule* rule = rule_named(name)) return rule;
    for (const auto& [unfailable, reason] : UNFAILABLE)
        if (unfailable == name) {
            error = std::string(reason);
            return nullptr;
        }
    error = "unknown call " + name;
    return nullptr;
}

// The words after the call's own: PATH, request=, nth=, times=, each at most once, as the
// kind of line takes them.
int parse_where(const std::vector<std::string>& words, size_t from, FaultLine& line, std::string& error)
{
    // Each keyword is taken once: a second nth= or times=, or a second PATH, fails the later
    // checks and ends as an unexpected word.
    const bool heal = line.kind == FaultLine::Kind::Heal;
    bool nth_given = false;
    bool times_given = false;
    for (size_t i = from; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool count_word = word.rfind("nth=", 0) == 0 || word.rfind("times=", 0) == 0;
        if (count_word && heal) {
            error = "a heal takes CALL, PATH and request= only";
            return -1;
        }
        if (word.rfind("nth=", 0) == 0 && !nth_given) {
            nth_given = true;
            if (parse_count(word.substr(4), 1, line.nth) != 0) {
                error = "bad " + word;
                return -1;
            }
        } else if (word == "times=always" && !times_given) {
            times_given = true;
            line.times = -1;
        } else if (word.rfind("times=", 0) == 0 && !times_given) {
            times_given = true;
            if (parse_count(word.substr(6), 1, line.times) != 0) {
                error = "bad " + word;
                return -1;
            }
        } else if (word.rfind("request=", 0) == 0 && !line.has_request) {
            // A request= belongs only to an ioctl line that is a fault or a heal, never to a
            // short.
            if (line.rule->call != Call::Ioctl || line.kind == FaultLine::Kind::Short) {
                error = "only an ioctl has a request";
                return -1;
            }
            if (parse_request(word.substr(8), line.request) != 0) {
                error = "unknown request " + word.substr(8);
                return -1;
            }
            line.has_request = true;
        } else if (path_word(word) && line.path.empty()) {
            if (!line.rule->takes_path) {
                error = std::string(line.rule->name) + " is about no path";
                return -1;
            }
            // Absolute paths are normalised so that different spellings match; descriptor names
            // such as "inotify" are kept verbatim.
            line.path = word[0] == '/' ? normalised(word) : word;
        } else {
            error = "unexpected word " + word + " (a PATH starts with / or is a descriptor's name)";
            return -1;
        }
    }
    return 0;
}

// The text is quoted when it is empty or holds a space, tab, double quote, '#' or backslash;
// otherwise it stays a bare word.
std::string word_of(const std::string& text)
{
    return text.find_first_of(" \t\"#\\") == std::string::npos && !text.empty() ? text : quote(text);
}

}  // namespace

// A number with no known name prints as its decimal digits.
std::string errno_name(int error)
{
    const std::string_view name = name_of_errno(error);
    return name.empty() ? std::to_string(error) : std::string(name);
}

// Names come first; otherwise only a plain decimal from 1 to 4095 is accepted. Anything else gives
// 0, which callers read as unknown.
int errno_of(const std::string& name)
{
    if (int known = errno_named(name)) return known;
    char* end = nullptr;
    long number = strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || number <= 0 || number > 4095) return 0;
    return static_cast<int>(number);
}

// The code must appear in the rule's errnos. That list ends at its first 0, so the error message
// lists only the entries before it.
int call_errno(Call call, const std::string& word, std::string& error)
{
    const CallRule* rule = rule_of(call);
    int code = errno_of(word);
    if (code <= 0) {
        error = "unknown errno " + word;
        return -1;
    }
    if (gives(*rule, code)) return code;
    std::string list;
    for (int allowed : rule->errnos) {
        if (allowed == 0) break;
        list += " " + errno_name(allowed);
    }
    error = std::string(rule->name) + " never fails with " + errno_name(code) + " (it can give:" + list + ")";
    return -1;
}

// The reverse of request_named; a number missing from the table prints in hex, such as "0x4b3a".
std::string request_name(unsigned long request)
{
    for (const IoctlRequest& known : IOCTL_REQUESTS)
        if (known.number == request) return std::string(known.name);
    char text[24];
    snprintf(text, sizeof text, "0x%lx", request);
    return text;
}

int parse_fault_line(const std::vector<std::string>& words, FaultLine& line, std::string& error)
{
    // Resetting the line first keeps fields from an earlier parse from carrying over into this
    // one.
    line = FaultLine{};
    if (words.empty() || (words[0] != "fault" && words[0] != "short" && words[0] != "heal-faults")) {
        error = "a fault line starts with fault, short or heal-faults";
        return -1;
    }
    if (words[0] == "heal-faults") {
        line.kind = FaultLine::Kind::Heal;
        // A bare "heal-faults" leaves rule null and so names no call.
        if (words.size() == 1) return 0;
        line.rule = call_of(words[1], error);
        return line.rule == nullptr ? -1 : parse_where(words, 2, line, error);
    }
    line.kind = words[0] == "short" ? FaultLine::Kind::Short : FaultLine::Kind::Fault;
    // A fault or short line needs at least the keyword, the call and its errno or byte count;
    // otherwise the error shows the expected form.
    if (words.size() < 3) {
        error = words[0] + (line.kind == FaultLine::Kind::Short ? " CALL BYTES" : " CALL ERRNO") + " ...";
        return -1;
    }
    line.rule = call_of(words[1], error);
    if (line.rule == nullptr) return -1;
    if (line.kind == FaultLine::Kind::Short) {
        if (!can_come_short(line.rule->call)) {
            error = "only a write can come short (an attribute's store may take part of it): a read gives all "
                    "the file holds up to the count, and a datagram comes whole up to the buffer's size";
            return -1;
        }
        int64_t bytes = 0;
        if (parse_count(words[2], 1, bytes) != 0) {
            error = "bad byte count " + words[2];
            return -1;
        }
        line.short_bytes = static_cast<size_t>(bytes);
    } else {
        line.error = call_errno(line.rule->call, words[2], error);
        if (line.error <= 0) return -1;
    }
    if (parse_where(words, 3, line, error) != 0) return -1;
    // An event errno can repeat at most MAX_EVENTS_IN_A_ROW times; times < 0 (always) is refused
    // for it.
    if (is_event(line.rule->call, line.error) && (line.times < 0 || line.times > MAX_EVENTS_IN_A_ROW)) {
        error = errno_name(line.error) + " for good is never given: it reports one event (a signal, an overflow); "
                                         "times=" + std::to_string(MAX_EVENTS_IN_A_ROW) + " at most";
        return -1;
    }
    return 0;
}

// Writes the line back as scenario text, in the order kind, call, errno or byte count, PATH,
// request=, nth=, times=. An nth of 1 and a times of 1 are left out, and a heal stops after
// request=.
std::string fault_line_text(const FaultLine& line)
{
    std::string text = line.kind == FaultLine::Kind::Fault   ? "fault"
                       : line.kind == FaultLine::Kind::Short ? "short"
                                                             : "heal-faults";
    if (line.rule == nullptr) return text;
    text.append(" ").append(line.rule->name);
    if (line.kind == FaultLine::Kind::Fault) text += " " + errno_name(line.error);
    if (line.kind == FaultLine::Kind::Short) text += " " + std::to_string(line.short_bytes);
    if (!line.path.empty()) text += " " + word_of(line.path);
    if (line.has_request) text += " request=" + request_name(line.request);
    if (line.kind == FaultLine::Kind::Heal) return text;
    if (line.nth != 1) text += " nth=" + std::to_string(line.nth);
    if (line.times < 0) text += " times=always";
    else if (line.times != 1) text += " times=" + std::to_string(line.times);
    return text;
}

}  // namespace sim
