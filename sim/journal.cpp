// The journal: one line for everything the program does to the phone.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "sim/sim.h"

namespace sim {
namespace {

struct Trigger {
    std::string kind;
    std::string contains;  // empty, or what the line's text must hold to count
    int remaining;  // journal lines of that kind still to come before it fires
    std::function<void()> action;
};

struct Journal {
    int fd = -1;
    std::string opened_path;
    std::vector<std::string> lines;
    std::vector<Trigger> triggers;
    bool firing = false;
};

Journal& the_journal()
{
    static Journal* instance = new Journal;
    return *instance;
}

// What a person watching the phone would notice; the rest is shown with echo_all.
bool visible(std::string_view kind)
{
    return kind == "kmsg" || kind == "write" || kind == "poweroff" || kind == "restart" ||
           kind == "end" || kind == "exit" || kind == "frame" || kind == "input";
}

}  // namespace

void journal(std::string_view kind, std::string_view text)
{
    Journal& j = the_journal();
    const Config& c = config();
    if (j.opened_path != c.journal_path) {
        if (j.fd >= 0) close(j.fd);
        j.fd = c.journal_path.empty()
                   ? -1
                   : open(c.journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        j.opened_path = c.journal_path;
    }
    int64_t t = elapsed_ns();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%" PRId64 ".%03" PRId64 " ", t / NS_PER_SECOND,
             (t % NS_PER_SECOND) / NS_PER_MS);
    std::string line = stamp;
    if (c.journal_threads) line += "@" + std::to_string(current_thread()) + " ";
    line.append(kind);
    if (!text.empty()) line.append(" ").append(text);
    line += '\n';
    if (j.fd >= 0) (void)!::write(j.fd, line.data(), line.size());
    if (c.in_process) j.lines.push_back(line.substr(0, line.size() - 1));
    if (c.echo_all || (c.echo && visible(kind))) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
    if (j.firing || j.triggers.empty()) return;
    j.firing = true;  // what a trigger journals does not fire triggers
    std::vector<std::function<void()>> due;
    for (auto it = j.triggers.begin(); it != j.triggers.end();) {
        if (it->kind == kind && (it->contains.empty() || text.find(it->contains) != std::string_view::npos) &&
            --it->remaining <= 0) {
            due.push_back(std::move(it->action));
            it = j.triggers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& action : due) action();
    j.firing = false;
}

void on_journal(const std::string& kind, int count, std::function<void()> action, const std::string& contains)
{
    the_journal().triggers.push_back(Trigger{kind, contains, count, std::move(action)});
}

std::vector<std::string> journal_lines() { return the_journal().lines; }

void journal_reset() { the_journal().lines.clear(); }

}  // namespace sim
