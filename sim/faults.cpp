// Faults the scenario injects into the boundary calls ("fault", "short", "heal-faults";
// the grammar and the table of what each call can give are in sim/faults.h).
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/sim.h"

namespace sim {
namespace {

struct Fault {
    FaultLine line;
    int64_t skip = 0;     // matching calls still to pass before the first failure
    int64_t times = 1;    // failures still to come; -1: for good
    uint64_t serial = 0;  // in the order the lines came
};

struct Faults {
    std::vector<Fault> active;
    uint64_t next_serial = 1;
};

Faults& faults()
{
    static auto* all = new Faults;
    return *all;
}

std::string clean_path(std::string_view path) { return path.rfind('/', 0) == 0 ? normalised(path) : std::string(path); }

// The call a program thread is in, while it is in one that a fault can fail.
thread_local CallInProgress* current_call = nullptr;

bool matches(const Fault& fault, Call call, const std::vector<std::string>& paths, bool shorts, bool interruptible,
             std::optional<unsigned long> request, std::string_view& where)
{
    const FaultLine& line = fault.line;
    if (line.rule->call != call || (line.kind == FaultLine::Kind::Short) != shorts) return false;
    if (line.error == EINTR && !interruptible) return false;
    if (line.has_request && request != line.request) return false;
    if (line.path.empty()) return true;
    for (const std::string& path : paths)
        if (!path.empty() && clean_path(path) == line.path) {
            where = path;
            return true;
        }
    return false;
}

// The fault that fails this call, if any; every matching fault from `since` on counts
// the call.
std::optional<Fault> fire(Call call, const std::vector<std::string>& paths, bool shorts, bool interruptible,
                          std::optional<unsigned long> request, uint64_t since, std::string_view& matched)
{
    std::vector<Fault>& all = faults().active;
    std::optional<Fault> firing;
    for (size_t i = 0; i < all.size();) {
        Fault& fault = all[i];
        std::string_view where;
        if (fault.serial < since || !matches(fault, call, paths, shorts, interruptible, request, where)) {
            ++i;
            continue;
        }
        if (fault.skip > 0) {
            --fault.skip;
            ++i;
            continue;
        }
        if (!firing) {
            firing = fault;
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

std::string_view journal_path(Call call, const std::vector<std::string>& paths, std::string_view matched)
{
    if (!matched.empty()) return matched;
    // A poll is about all its descriptors: it names one only when the fault did.
    if (!rule_of(call)->takes_path || call == Call::Poll || paths.empty()) return {};
    return paths.front();
}

// "fault CALL [PATH] [request=REQUEST] ERRNO", or "fault CALL PATH short BYTES".
void journal_fault(Call call, std::string_view path, std::optional<unsigned long> request, const Fault& fault)
{
    std::string text(rule_of(call)->name);
    if (!path.empty()) text.append(" ").append(path);
    if (request) text += " request=" + request_name(*request);
    if (fault.line.kind == FaultLine::Kind::Short)
        text += " short " + std::to_string(fault.line.short_bytes);
    else
        text += " " + errno_name(fault.line.error);
    journal("fault", text);
}

int inject(const CallInProgress& site, uint64_t since)
{
    std::string_view matched;
    std::optional<Fault> fault = fire(site.call, site.paths, false, site.interruptible, site.request, since, matched);
    if (!fault) return 0;
    journal_fault(site.call, journal_path(site.call, site.paths, matched), site.request, *fault);
    return fault->line.error;
}

// Whether a fault that came after `since` is about this call (whether or not it fails
// it now): the call counts for it.
bool concerns(const CallInProgress& site, uint64_t since)
{
    std::string_view where;
    for (const Fault& fault : faults().active)
        if (fault.serial >= since &&
            matches(fault, site.call, site.paths, false, site.interruptible, site.request, where))
            return true;
    return false;
}

int run_fault_line(const Args& args, std::string& error)
{
    FaultLine line;
    if (parse_fault_line(args, line, error) != 0) return -1;
    Faults& all = faults();
    if (line.kind == FaultLine::Kind::Heal) {
        auto healed = [&line](const Fault& fault) {
            if (line.rule == nullptr) return true;
            return fault.line.rule == line.rule && (line.path.empty() || fault.line.path == line.path) &&
                   (!line.has_request || (fault.line.has_request && fault.line.request == line.request));
        };
        all.active.erase(std::remove_if(all.active.begin(), all.active.end(), healed), all.active.end());
        return 0;
    }
    all.active.push_back(Fault{line, line.nth - 1, line.times, all.next_serial++});
    // A call that waits now may be the one it fails.
    state_changed();
    return 0;
}

}  // namespace

CallInProgress::CallInProgress(Call call_made, std::vector<std::string> about, bool can_be_interrupted,
                               std::optional<unsigned long> ioctl_request)
    : call(call_made), paths(std::move(about)), interruptible(can_be_interrupted), request(ioctl_request),
      seen(faults().next_serial), outer_(current_call)
{
    current_call = this;
}

CallInProgress::~CallInProgress() { current_call = outer_; }

int CallInProgress::inject_at_start() { return faults().active.empty() ? 0 : inject(*this, 0); }

int inject_fault(Call call, std::initializer_list<std::string_view> paths, bool interruptible)
{
    if (faults().active.empty()) return 0;
    std::vector<std::string> about(paths.begin(), paths.end());
    CallInProgress site(call, std::move(about), interruptible);
    return site.inject_at_start();
}

int wait_in_call(Lock& held, const std::function<bool()>& ready, int64_t deadline_ns)
{
    CallInProgress* site = current_call;
    if (site == nullptr) {
        block(held, ready, deadline_ns);
        return 0;
    }
    // Whatever the descriptor, a call that waits can be interrupted.
    site->interruptible = true;
    for (;;) {
        const uint64_t since = site->seen;
        const bool woken = block(held, [&] { return (ready && ready()) || concerns(*site, since); }, deadline_ns);
        const bool new_fault = concerns(*site, since);
        site->seen = faults().next_serial;
        if (new_fault)
            if (int error = inject(*site, since)) return error;
        if (!new_fault || (ready && ready()) || !woken) return 0;
    }
}

size_t inject_short(Call call, std::string_view path, size_t count)
{
    if (faults().active.empty()) return count;
    std::string_view matched;
    std::optional<Fault> fault = fire(call, {std::string(path)}, true, true, std::nullopt, 0, matched);
    if (!fault || fault->line.short_bytes >= count) return count;
    journal_fault(call, path, std::nullopt, *fault);
    return fault->line.short_bytes;
}

void register_fault_commands()
{
    register_command("fault", run_fault_line);
    register_command("short", run_fault_line);
    register_command("heal-faults", run_fault_line);
}

void reset_faults() { faults() = Faults{}; }

}  // namespace sim
