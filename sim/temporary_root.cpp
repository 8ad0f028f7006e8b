// A root made for one run (no --root given) is removed when the run ends, however it ends:
// the end of the simulation, a return from main, a fatal signal, a sanitizer's report.
// The removal runs in signal handlers too, so it uses system calls only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define SIM_SANITIZER_DEATH 1
#endif

#include "sim/sim.h"

namespace sim {
namespace {

constexpr int MAX_DEPTH = 24;  // far deeper than any simulated phone's tree
constexpr int SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

char root_path[4096];
std::atomic<bool> armed{false};
struct sigaction previous[sizeof SIGNALS / sizeof SIGNALS[0]];

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Empties the directory open at `dir` (the descriptor is closed), entries of every kind,
// never following a symbolic link.
void empty_directory(int dir, int depth)
{
    alignas(LinuxDirent64) char buffer[2048];
    for (;;) {
        bool removed = false;
        long count;
        while ((count = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < count;) {
                auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                if (unlinkat(dir, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth >= MAX_DEPTH) continue;
                int child = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                empty_directory(child, depth + 1);
                if (unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
        // Entries removed while reading may hide others: read again from the start.
        if (!removed || lseek(dir, 0, SEEK_SET) != 0) break;
    }
    close(dir);
}

void remove_at_exit() { remove_temporary_root(); }

void on_signal(int signal, siginfo_t* info, void*)
{
    remove_temporary_root();
    for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i)
        if (SIGNALS[i] == signal) sigaction(signal, &previous[i], nullptr);
    // A fault of an instruction comes again as the instruction is retried, to whoever
    // handled it before (a sanitizer's report); a signal that was sent is sent again.
    bool fault = (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE) && info->si_code > 0;
    if (!fault) raise(signal);
}

}  // namespace

void remove_temporary_root()
{
    if (!armed.exchange(false)) return;
    int dir = open(root_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) empty_directory(dir, 0);
    rmdir(root_path);
}

void remove_root_at_end(const std::string& root)
{
    if (root.size() >= sizeof root_path) return;
    memcpy(root_path, root.c_str(), root.size() + 1);
    armed = true;
    atexit(remove_at_exit);
    for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGNALS[i], &action, &previous[i]);
        // A signal that the process ignores (SIGINT in a background job) ends nothing.
        if (previous[i].sa_handler == SIG_IGN) sigaction(SIGNALS[i], &previous[i], nullptr);
    }
#ifdef SIM_SANITIZER_DEATH
    __sanitizer_set_death_callback(remove_at_exit);
#endif
}

}  // namespace sim
