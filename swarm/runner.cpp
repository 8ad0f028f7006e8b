/*
 * Prepares a case's run directory and runs the simulator in it as a child process under a
 * real-time limit, reading its journal and standard error back when it ends. prepare_run_dir must
 * come first: it empties the directory and writes the scenario and pictures, while run_case only
 * clears what a run leaves (root, frames, journal) and so can run the same prepared case again.
 * The child starts with the run directory as its working directory, so the relative names in
 * sim_command resolve there. replay_command turns that same clearing and argument list into one
 * shell line.
 */
#include "swarm/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace swarm {
namespace {

// Quotes a word for a POSIX shell so replay_command's line can be pasted as it is.
std::string shell_word(const std::string& word)
{
    // Words made only of these characters mean nothing special to the shell and are returned bare.
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=") == std::string::npos)
        return word;
    std::string out = "'";
    // An embedded quote ends the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Waits for the child at most `timeout_ms`; true when it ended.
bool wait_for(pid_t pid, int timeout_ms, int& status)
{
    // A pidfd becomes readable once the process has ended, which lets poll wait with a timeout
    // instead of waitpid blocking.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        struct pollfd entry {fd, POLLIN, 0};
        int ready;
        // A signal that interrupts poll restarts it with the full timeout.
        do ready = poll(&entry, 1, timeout_ms);
        while (ready < 0 && errno == EINTR);
        close(fd);
        // Zero ready descriptors means the timeout ran out; the child is left running and unreaped
        // for the caller to kill.
        if (ready == 0) return false;
    }
    // Reaps the ended child so its exit status fills `status`; a failure other than EINTR still
    // reports the child as ended.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return true;
    return true;
}

}  // namespace

// An unreadable or missing file gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Truncates any earlier contents; -1 when opening or writing failed.
    return out ? 0 : -1;
}

void remove_tree(const std::string& path)
{
    std::error_code ignored;
    // Errors, including a missing path, are ignored.
    std::filesystem::remove_all(path, ignored);
}

std::string make_temp_dir(std::string& error)
{
    // Runs make and remove many small files: a file system in memory does that far faster
    // than a disk's.
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; /dev/shm is used only when it is writable.
    std::string dir = base != nullptr && *base != '\0' ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = dir + "/swarm-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        error = pattern + ": " + strerror(errno);
        return {};
    }
    return buffer.data();
}

std::string absolute_path(const std::string& path)
{
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    // When absolute() fails the path comes back unchanged; otherwise "." and ".." parts are
    // removed lexically, without following links.
    return failed ? path : absolute.lexically_normal().string();
}

int prepare_run_dir(const Case& c, const std::string& dir, std::string& error)
{
    // Clears whatever an earlier case left, so no stale root, frames or journal reach this one.
    remove_tree(dir);
    std::error_code failed;
    std::filesystem::create_directories(dir + "/pictures", failed);
    if (failed) {
        error = dir + ": " + failed.message();
        return -1;
    }
    if (write_file(dir + "/scenario", c.scenario) != 0) {
        error = "cannot write " + dir + "/scenario";
        return -1;
    }
    // The directory's state when writing the pictures fails is left as it is.
    return write_pictures(dir + "/pictures", c.pictures, error);
}

std::vector<std::string> sim_command(const std::string& sim_dir, const Case& c)
{
    // "root", "scenario" and "journal" are relative names: they only reach the run directory
    // because run_case makes it the child's working directory.
    std::vector<std::string> args = {sim_dir + "/" + program_name(c.program) + "-sim", "--root", "root", "--scenario",
                                     "scenario", "--journal", "journal", "--quiet"};
    // Seed and switch count are passed only when the case asks for preemptive switches.
    if (c.switches > 0) {
        args.push_back("--seed");
        args.push_back(std::to_string(c.sim_seed));
        args.push_back("--switches");
        args.push_back(std::to_string(c.switches));
    }
    return args;
}

RunOutput run_case(const std::string& sim_dir, const Case& c, const std::string& dir, int timeout_seconds)
{
    RunOutput out;
    // Clears the previous run's outputs, so a simulator that writes nothing leaves an empty
    // journal rather than an old one.
    remove_tree(dir + "/root");
    remove_tree(dir + "/frames");
    unlink((dir + "/journal").c_str());
    const std::vector<std::string> args = sim_command(sim_dir, c);
    std::vector<char*> argv;
    // posix_spawn takes non-const pointers but does not change the strings; `args` outlives the
    // call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Spawned rather than forked: a copy of this (sanitized, large) process's page tables
    // would cost more than many a run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order, so the chdir comes first and "out" and "err" below are opened
    // inside the run directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        out.err = std::string("posix_spawn: ") + strerror(spawned);
        return out;
    }
    int status = 0;
    // The limit is in seconds; wait_for takes milliseconds.
    if (!wait_for(pid, timeout_seconds * 1000, status)) {
        out.timed_out = true;
        kill(pid, SIGKILL);
        // The killed child is reaped so no zombie remains and `status` holds its SIGKILL.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // `status` stays -1 unless the child exited normally.
    if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
    // A timeout also ends in SIGKILL; `signalled` stays false then, so only the child's own deaths
    // count as signalled, while `signal` still records the kill.
    if (WIFSIGNALED(status)) {
        out.signalled = !out.timed_out;
        out.signal = WTERMSIG(status);
    }
    out.journal = read_file(dir + "/journal");
    out.err = read_file(dir + "/err");
    // The phone's tree is removed once the journal and standard error are read, since only those
    // two are kept.
    remove_tree(dir + "/root");
    return out;
}

std::string replay_command(const std::string& sim_dir, const Case& c, const std::string& dir)
{
    // Mirrors run_case's clearing, so the replay starts from the same prepared directory.
    std::string command = "cd " + shell_word(dir) + " && rm -rf root frames journal &&";
    for (const std::string& a : sim_command(sim_dir, c)) command += " " + shell_word(a);
    return command;
}

}  // namespace swarm
