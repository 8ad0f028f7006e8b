// Faults the scenario injects into the boundary calls ("fault", "short", "heal-faults"),
// checked against what the kernel (or the C library, for the thread and mutex calls)
// really gives for each call (sim/faults.h), and the one parser of errno names and numbers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/sim.h"

namespace sim {
namespace {

struct Fault {
    Call call;
    int error = 0;           // the errno; 0 for a short
    size_t short_bytes = 0;  // a short: at most this many bytes
    std::string path;        // empty: any
    int64_t skip = 0;        // matching calls still to pass before the first failure
    int64_t times = 1;       // failures still to come; -1: for good
};

std::vector<Fault>& faults()
{
    static auto* all = new std::vector<Fault>;
    return *all;
}

bool path_word(const std::string& word)
{
    return word.rfind('/', 0) == 0 || word == "inotify" || word.rfind("netlink:", 0) == 0 ||
           word.rfind("socket:", 0) == 0;
}

std::string clean_path(std::string_view path) { return path.rfind('/', 0) == 0 ? normalised(path) : std::string(path); }

int parse_count(const std::string& text, int64_t low, int64_t& value)
{
    char* end = nullptr;
    long long number = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < low || number > 1000000000) return -1;
    value = number;
    return 0;
}

// "fault CALL ERRNO [PATH] [nth=N] [times=K|times=always]", or "short CALL BYTES ...".
int parse_fault(const Args& args, bool is_short, Fault& fault, std::string& error)
{
    const std::string& call_name = args[1];
    const CallRule* rule = rule_named(call_name);
    if (rule == nullptr) {
        for (const auto& [name, reason] : UNFAILABLE)
            if (name == call_name) {
                error = std::string(reason);
                return -1;
            }
        error = "unknown call " + call_name;
        return -1;
    }
    fault = Fault{};
    fault.call = rule->call;
    if (is_short) {
        if (!can_come_short(rule->call)) {
            error = "only a write can come short (an attribute's store may take part of it): a read gives all "
                    "the file holds up to the count, and a datagram comes whole up to the buffer's size";
            return -1;
        }
        int64_t bytes = 0;
        if (parse_count(args[2], 1, bytes) != 0) {
            error = "bad byte count " + args[2];
            return -1;
        }
        fault.short_bytes = static_cast<size_t>(bytes);
    } else {
        fault.error = call_errno(rule->call, args[2], error);
        if (fault.error <= 0) return -1;
    }
    int64_t nth = 1;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.rfind("nth=", 0) == 0) {
            if (parse_count(word.substr(4), 1, nth) != 0) {
                error = "bad " + word;
                return -1;
            }
        } else if (word == "times=always") {
            fault.times = -1;
        } else if (word.rfind("times=", 0) == 0) {
            if (parse_count(word.substr(6), 1, fault.times) != 0) {
                error = "bad " + word;
                return -1;
            }
        } else if (path_word(word) && fault.path.empty()) {
            if (!rule->takes_path) {
                error = call_name + " is about no path";
                return -1;
            }
            fault.path = clean_path(word);
        } else {
            error = "unexpected word " + word + " (a PATH starts with / or is a descriptor's name)";
            return -1;
        }
    }
    const bool event = is_event(rule->call, fault.error);
    if (event && (fault.times < 0 || fault.times > MAX_EVENTS_IN_A_ROW)) {
        error = errno_name(fault.error) + " for good is never given: it reports one event (a signal, an overflow); "
                                          "times=" + std::to_string(MAX_EVENTS_IN_A_ROW) + " at most";
        return -1;
    }
    fault.skip = nth - 1;
    return 0;
}

std::string fault_text(const CallRule& rule, std::string_view path, const Fault& fault)
{
    std::string text(rule.name);
    if (!path.empty()) text.append(" ").append(path);
    if (fault.short_bytes > 0) return text + " short " + std::to_string(fault.short_bytes);
    return text + " " + errno_name(fault.error);
}

// The fault that fails this call, if any; every matching fault counts the call.
const Fault* fire(Call call, const std::vector<std::string_view>& paths, bool shorts, bool interruptible,
                  std::string_view& matched)
{
    std::vector<Fault>& all = faults();
    const Fault* firing = nullptr;
    static Fault fired;
    for (size_t i = 0; i < all.size();) {
        Fault& fault = all[i];
        bool match = fault.call == call && (fault.short_bytes > 0) == shorts &&
                     (fault.error != EINTR || interruptible);
        std::string_view where;
        if (match && !fault.path.empty()) {
            match = false;
            for (std::string_view path : paths)
                if (!path.empty() && clean_path(path) == fault.path) {
                    match = true;
                    where = path;
                    break;
                }
        }
        if (!match) {
            ++i;
            continue;
        }
        if (fault.skip > 0) {
            --fault.skip;
            ++i;
            continue;
        }
        if (firing == nullptr) {
            fired = fault;
            firing = &fired;
            matched = where;
        }
        if (fault.times > 0 && --fault.times == 0) {
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    return firing;
}

std::string_view journal_path(const CallRule& rule, const std::vector<std::string_view>& paths,
                              std::string_view matched)
{
    if (!matched.empty()) return matched;
    // A poll is about all its descriptors: it names one only when the fault did.
    if (!rule.takes_path || rule.call == Call::Poll || paths.empty()) return {};
    return paths.front();
}

}  // namespace

std::string errno_name(int error)
{
    const std::string_view name = name_of_errno(error);
    return name.empty() ? std::to_string(error) : std::string(name);
}

int errno_of(const std::string& name)
{
    if (int known = errno_named(name)) return known;
    char* end = nullptr;
    long number = strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || number <= 0 || number > 4095) return 0;
    return static_cast<int>(number);
}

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

int inject_fault(Call call, std::initializer_list<std::string_view> paths, bool interruptible)
{
    if (faults().empty()) return 0;
    return inject_fault(call, std::vector<std::string_view>(paths), interruptible);
}

int inject_fault(Call call, const std::vector<std::string_view>& paths, bool interruptible)
{
    if (faults().empty()) return 0;
    std::string_view matched;
    const Fault* fault = fire(call, paths, false, interruptible, matched);
    if (fault == nullptr) return 0;
    const CallRule& rule = *rule_of(call);
    journal("fault", fault_text(rule, journal_path(rule, paths, matched), *fault));
    return fault->error;
}

size_t inject_short(Call call, std::string_view path, size_t count)
{
    if (faults().empty()) return count;
    std::string_view matched;
    const Fault* fault = fire(call, std::vector<std::string_view>{path}, true, true, matched);
    if (fault == nullptr || fault->short_bytes >= count) return count;
    const CallRule& rule = *rule_of(call);
    journal("fault", fault_text(rule, path, *fault));
    return fault->short_bytes;
}

void register_fault_commands()
{
    register_command(
        "fault",
        [](const Args& args, std::string& error) {
            Fault fault;
            if (parse_fault(args, false, fault, error) != 0) return -1;
            faults().push_back(fault);
            return 0;
        },
        "fault CALL ERRNO [PATH] [nth=N] [times=K|times=always]\n"
        "                               the Nth call of CALL from now (default 1; on PATH only, when given)\n"
        "                               fails with ERRNO, K times in a row (default 1) or for good",
        3, 6, [](const Args& args, std::string& error) {
            Fault fault;
            return parse_fault(args, false, fault, error);
        });
    register_command(
        "short",
        [](const Args& args, std::string& error) {
            Fault fault;
            if (parse_fault(args, true, fault, error) != 0) return -1;
            faults().push_back(fault);
            return 0;
        },
        "short CALL BYTES [PATH] [nth=N] [times=K|times=always]\n"
        "                               a write of an attribute takes at most BYTES bytes",
        3, 6, [](const Args& args, std::string& error) {
            Fault fault;
            return parse_fault(args, true, fault, error);
        });
    register_command(
        "heal-faults",
        [](const Args&, std::string&) {
            faults().clear();
            return 0;
        },
        "heal-faults                    clears every fault and short", 1, 1);
}

void reset_faults() { faults().clear(); }

}  // namespace sim
