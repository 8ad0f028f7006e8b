// The simulated handset: a host-only implementation of the kernel boundary
// (common/kernel.h) and the devices behind it.
//
// A directory on the host stands for the phone's root: every absolute path the program
// names resolves under it. Attribute files are plain files there (a write replaces the
// whole value, as sysfs does); device nodes are small marker files ("simdev c 1 11")
// that the simulated devices answer for. Everything the program does to the phone
// (kernel-log records, attribute writes, ioctls, mounts, power-off and restart) is
// written to a journal, one line per event, stamped with the simulated clock.
//
// Time is simulated. In the default, deterministic mode the program's threads run one at
// a time: a thread runs until it blocks in a sleep, poll, wait or the lock of a held
// mutex, and the clock jumps to the next moment something can happen (a sleep ends, a
// timed scenario action is due). Hours of the main loop take seconds and every run of a
// scenario gives the same journal. `speed` paces that clock against real time (0: as fast
// as possible). In free-running mode the threads run truly concurrently on a clock that
// runs `speed` times faster than real time, for the thread sanitizer.
//
// Exploring (`--seed N`, `--switches K`). With a seed, a thread may also lose the
// processor at any boundary call at which another thread could run, in the manner of
// probabilistic concurrency testing: every thread gets a random priority when it is
// created, the runnable thread of the highest priority runs, and at K change points
// (boundary calls with another thread runnable, numbered from the start, drawn
// log-uniformly between 1 and 1024) the running thread's priority drops below all others.
// Each switch to a thread of a higher priority at a boundary call is a preemptive switch;
// a run makes at most K of them (default DEFAULT_SWITCHES), journaled as "switch FROM ->
// TO" with --verbose only. Threads are named "main", "thread1", "thread2", ... in the
// order of their creation. The same seed, scenario and build give the same journal, byte
// for byte; without a seed the schedule is the one without preemption.
//
// Faults. "fault CALL ERRNO [PATH] [request=REQUEST] [nth=N] [times=K|times=always]"
// fails the Nth call of CALL from the moment the line runs (counting only calls on PATH,
// when given: the path the call names, or the name its descriptor was opened under, such
// as "netlink:uevent" or "inotify"; for mount, its source or target; for
// inotify_add_watch, the watched directory as well; and for an ioctl only the REQUEST
// named), K calls in a row, or every one until "heal-faults" clears it. A call that waits
// when the line runs (a poll, a read of a device, the alarm driver's wait) counts as its
// next call, and fails at once if the fault is for it: a signal interrupts a wait, a
// driver's error ends it. The errno must be one that the call really gives
// (sim/faults.h keeps the table); EINTR is never given for good, and only by a call that
// can wait: an open of a device node, a call on a device or socket that blocks. "short
// write BYTES ..." makes a write of an attribute take at most BYTES bytes; no read or recv
// is ever short (see Handle::can_come_short). Every injected fault is journaled as "fault
// CALL [PATH] [request=REQUEST] ERRNO" or "fault CALL PATH short BYTES" (calls about no
// path, and a poll whose fault named none, have no PATH; an ioctl's names its request),
// and a device that journals what the program asks of it journals the failed request
// too ("write-failed", "fb-put-failed", "tty-mode-failed", "alarm-ioctl-failed"). A
// faulted power-off or restart is journaled first ("poweroff", "restart") and then its
// fault: the phone stayed on.
//
// The end of a run is journaled as "end REASON" (poweroff, restart REASON, exit N,
// time-limit, scenario, idle, busy-loop, or "deadlock T waits mutexN held by U[, ended];
// ..." listing every thread blocked in a lock), then "open-fds PATH..." and "heap BYTES".
// "sample SECONDS" journals "resources heap=BYTES fds=N" every SECONDS. A lock misused
// (an unlock by a thread that does not hold it, a lock of memory that holds no mutex) is
// journaled as "mutex-misuse".
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/script.h"
#include "sim/text.h"

namespace sim {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int DEFAULT_SWITCHES = 16;

struct Config {
    std::string root;                 // the directory standing for "/"
    double speed = 0;                 // clock pace against real time; 0: unpaced
    bool free_running = false;        // real threads on a scaled real-time clock
    int64_t until_ns = 3600 * NS_PER_SECOND;  // the run ends at this simulated time
    int64_t monotonic_start_ns = 5 * NS_PER_SECOND;
    int64_t wall_start_s = 1700000000;  // wall clock at the start
    std::string journal_path;         // also write the journal to this file
    bool echo = false;                // print journal lines on standard output as they come
    bool echo_all = false;            // ... all of them, not just the phone's visible effects
    bool in_process = false;          // a unit test: power-off and restart are recorded and return
    bool journal_threads = false;     // each journal line names the program thread that made it
    bool cpu_without_neon = false;    // "cpu no-neon": AT_HWCAP lacks HWCAP_NEON
    bool seeded = false;              // --seed: threads may be switched at any boundary call
    uint64_t seed = 0;
    int switches = DEFAULT_SWITCHES;  // --switches: at most this many preemptive switches
};

// --- Life of a run ---------------------------------------------------------------------
// Starts the simulation with the calling thread as the program's main thread.
void start(const Config& config);
// The program starts now: the scenario's set-up is done, the clock starts running.
void begin();
Config& config();  // scenario commands may change it before the program starts
// Ends the run (lock held): journals "end <reason>", the descriptors still open
// ("open-fds") and the bytes the process has allocated ("heap"), removes a temporary root,
// then exits the process with `status`.
[[noreturn]] void end(const std::string& reason, int status);
// Removes the root if it was made for this run; safe in a signal handler, and the handlers
// of the fatal signals (and of a sanitizer's report) call it. Idempotent.
void remove_temporary_root();
void remove_root_at_end(const std::string& root);

// The simulated CPU's entry `type` of the auxiliary vector. On an ARM host it is the real
// CPU's, so that code chosen for a feature can run; elsewhere AT_HWCAP is that of a
// Cortex-A9 with NEON. "cpu no-neon" takes HWCAP_NEON away.
unsigned long auxval(unsigned long type);
// The ARM kernel's feature bits (asm/hwcap.h, which only ARM builds have).
constexpr unsigned long ARM_HWCAP_VFP = 1ul << 6;
constexpr unsigned long ARM_HWCAP_NEON = 1ul << 12;
constexpr unsigned long ARM_HWCAP_VFPv3 = 1ul << 13;

// --- The simulator's lock ----------------------------------------------------------------
// One lock guards all simulated state. Scenario actions and device code run with it held.
std::mutex& lock();
using Lock = std::unique_lock<std::mutex>;

// --- Time ----------------------------------------------------------------------------
int64_t now_ns();            // the simulated CLOCK_MONOTONIC
int64_t elapsed_ns();        // since the start of the run
int64_t wall_ns();           // the simulated time of day
void set_wall_seconds(int64_t seconds);  // lock held

// Blocks the calling program thread until `ready` holds (checked with the lock held) or
// the simulated clock reaches `deadline_ns` (-1: no deadline). True when ready.
bool block(Lock& held, const std::function<bool()>& ready, int64_t deadline_ns);
// Something that `ready` predicates look at has changed (lock held).
void state_changed();
// Counts a call of the boundary that did not block; a thread that makes very many in a
// row without ever blocking is spinning, and the run ends with "end busy-loop". In a
// seeded run this is where a thread may be switched for another one (lock held).
void count_call(Lock& held);
// The calling program thread's name in the journal: "main", then "thread1", "thread2", ...
// in the order of their creation.
std::string thread_name();
bool on_program_thread();

// The number of the program thread running now, in order of creation (0: the main
// thread); -1 in free-running mode, where the simulator does not schedule the threads.
int current_thread();

// A program thread (sys_thread_create).
int create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg);

// The program's mutexes in the deterministic mode (lock held); the results of the pthread
// calls. A lock of a held mutex blocks the thread until it is unlocked; a wait that can
// never end (a relock by the owner, a cycle of waits, a mutex its ended owner still holds)
// ends the run with "end deadlock" and the waits, as does a run in which nothing but
// threads blocked in locks is left.
int mutex_init(pthread_mutex_t* mutex);
int mutex_lock(Lock& held, pthread_mutex_t* mutex);
int mutex_unlock(pthread_mutex_t* mutex);

// Runs `action` with the lock held when the simulated clock reaches `at_ns` of elapsed time.
void schedule(int64_t at_ns, std::function<void()> action);

// --- Journal -------------------------------------------------------------------------
// One line "<seconds> <kind> <text>"; `text` is already formatted (see quote()).
void journal(std::string_view kind, std::string_view text);
// Runs `action` (lock held) right after the `count`-th journal line of `kind` from now:
// a scenario that reacts to what the program did rather than to a time. With `contains`,
// only lines whose text holds it count.
void on_journal(const std::string& kind, int count, std::function<void()> action,
                const std::string& contains = "");
std::vector<std::string> journal_lines();  // in-process tests
void journal_reset();

// --- Resources ---------------------------------------------------------------------------
// Bytes the process has allocated and not freed (the sanitizer's count under one), less
// what the simulated kernel holds for the program: the messages queued on its sockets,
// which live in the kernel's memory on the phone, bounded by the receive buffer.
size_t heap_bytes();
// The simulated kernel now holds `change` bytes more (or fewer) on the program's behalf.
void count_kernel_bytes(std::ptrdiff_t change);

// --- Files and device nodes ---------------------------------------------------------------
// The host path standing for a path on the phone (mounts applied).
std::string host_path(std::string_view path);

struct Node {
    char type = 0;           // 'c' or 'b'; 0 when the path is no device node
    unsigned major = 0;
    unsigned minor = 0;
    std::string extra;       // the rest of the marker's line
};
Node node_at(std::string_view path);
int make_node(std::string_view path, char type, unsigned major, unsigned minor,
              std::string_view extra);

// Scenario-made changes of the file tree: made without the program's boundary, noticed by
// whoever watches directories (the simulated inotify).
int write_file(std::string_view path, std::string_view bytes);
int remove_file(std::string_view path);
int make_dirs(std::string_view path);
using TreeListener = std::function<void(const std::string& dir, const std::string& name, uint32_t mask)>;
void on_tree_change(TreeListener listener);
void tree_changed(std::string_view path, uint32_t mask);  // IN_CREATE or IN_DELETE

// --- Faults at the boundary -----------------------------------------------------------------
// The calls (Call), what each can fail with and the fault lines' grammar are in
// sim/faults.h.
//
// A boundary call a program thread is in, for as long as it is in it: what it is about
// (its path arguments, its descriptors' names), whether it can give EINTR, and an ioctl's
// request. A call that waits (wait_in_call) can be failed by a fault that comes meanwhile.
class CallInProgress {
public:
    CallInProgress(Call call, std::vector<std::string> paths, bool interruptible,
                   std::optional<unsigned long> request = std::nullopt);
    ~CallInProgress();
    CallInProgress(const CallInProgress&) = delete;
    CallInProgress& operator=(const CallInProgress&) = delete;
    // The errno the call fails with as it is made, when a fault says so (journaled), else 0.
    // Lock held.
    int inject_at_start();

    Call call;
    std::vector<std::string> paths;
    bool interruptible;
    std::optional<unsigned long> request;
    uint64_t seen;  // faults that came from here on have not counted the call yet

private:
    CallInProgress* outer_;
};
// inject_at_start of a call about `paths` (lock held).
int inject_fault(Call call, std::initializer_list<std::string_view> paths, bool interruptible = true);
// Blocks as block() does, in the call the thread is in: a fault that comes while it waits
// counts the call, and when it fails it the wait ends with its errno (journaled), and the
// call should fail with it. 0 when `ready` holds or the deadline passed. Lock held.
int wait_in_call(Lock& held, const std::function<bool()>& ready, int64_t deadline_ns);
// The bytes a write of `count` bytes may move when a short applies
// (journaled as "fault CALL PATH short BYTES"); `count` otherwise. Lock held.
size_t inject_short(Call call, std::string_view path, size_t count);
void reset_faults();

// A mounted file system: paths under `target` resolve into `host_dir`.
void add_mount(std::string_view target, std::string_view host_dir);
int remove_mount(std::string_view target);

// --- Descriptors -------------------------------------------------------------------------
// What the program holds through a descriptor. The descriptor's number is that of a host
// descriptor the handle owns (the file itself, or a placeholder for a device).
class Handle {
public:
    virtual ~Handle();
    std::string path;  // as the program named it
    int host_fd = -1;
    int flags = 0;

    virtual ssize_t read(Lock& held, void* buf, size_t count);
    virtual ssize_t write(Lock& held, const void* buf, size_t count);
    virtual int ioctl(Lock& held, unsigned long request, uintptr_t arg);
    virtual short poll(short events);  // the returned events now (lock held)
    virtual void* mmap(size_t length, int prot, int map_flags, off_t offset);
    virtual ssize_t recv(Lock& held, void* buf, size_t length, int recv_flags);
    virtual int setsockopt(int level, int name, const void* value, socklen_t length);
    virtual int bind(const void* address, socklen_t length);
    virtual int add_watch(const char* path, uint32_t mask);
    // Whether a write may come short: an attribute's store may take fewer bytes than it
    // was given. A read of an attribute or file gives all it holds up to the count asked
    // for, the devices hand out whole records and a datagram comes whole up to the
    // buffer's size, so no read or recv is ever short.
    virtual bool can_come_short() const;
    // Whether a call on the descriptor can wait, and so be interrupted by a signal (EINTR):
    // the devices and sockets that block can; an attribute, the kernel log, the panel and
    // the console answer at once.
    virtual bool waits() const;
    // An injected fault failed a call on the descriptor (already journaled as the fault):
    // a device that journals what the program asks of it journals the request it refused.
    virtual void ioctl_failed(unsigned long request, uintptr_t arg, int error);
    virtual void write_failed(std::string_view bytes, int error);
};

// Takes ownership and returns the program's descriptor number, or -1 with errno.
int install(std::unique_ptr<Handle> handle);
Handle* handle_for(int fd);  // lock held
std::vector<std::string> open_paths();  // lock held

int close_handle(int fd);
// Opens a placeholder host descriptor whose number a device handle can use.
int placeholder_fd();
std::unique_ptr<Handle> open_device(const std::string& path, const Node& node, int flags, int& error);
std::unique_ptr<Handle> open_socket(int domain, int type, int protocol, int& error);
std::unique_ptr<Handle> open_inotify(int& error);
// Forgets mounts, faults and descriptors (a new in-process run).
void reset_files();

// A device driver: makes the handle for an open of a node of its kind.
using DeviceOpen = std::function<std::unique_ptr<Handle>(const std::string& path, const Node& node,
                                                         int flags, int& error)>;
void register_device(char type, unsigned major, DeviceOpen open);
// Socket families the simulation serves; `open` makes the handle for a new socket.
using SocketOpen = std::function<std::unique_ptr<Handle>(int type, int protocol, int& error)>;
void register_socket(int domain, SocketOpen open);
// inotify_init's handle (the input devices' simulation provides it).
void register_inotify(std::function<std::unique_ptr<Handle>(int& error)> open);

// --- Scenarios -----------------------------------------------------------------------------
// The grammar of a scenario and the table of its commands are in sim/script.h; the
// simulator gives each command of the table its action.
using Command = std::function<int(const Args& args, std::string& error)>;
// What the command `name` of the table does, given its line's words (already counted and
// checked); -1 and the reason when it cannot be done.
void register_command(const std::string& name, Command command);
int run_scenario_text(std::string_view text, std::string& error);
int run_scenario_file(const std::string& path, std::string& error);

// Registers every simulated device and scenario command; called once by start().
void register_devices();

}  // namespace sim
