// The simulated clock, the scheduling of the program's threads and their mutexes.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "sim/sim.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t BUSY_LOOP_CALLS = 200000;
// Priority change points are spread log-uniformly over the first 2^10 scheduling steps
// (boundary calls made while another thread could run): each order of magnitude gets its
// share. A run of an hour makes a few hundred such steps, most of them at start-up.
constexpr double CHANGE_POINT_HORIZON_LOG2 = 10;

struct MutexState;

struct Participant {
    enum class State { New, Running, Blocked, Preempted, Done };
    int index = 0;
    std::string name;
    State state = State::New;
    std::function<bool()> ready;
    int64_t deadline = -1;
    bool woken_ready = false;
    int64_t calls_since_block = 0;
    int64_t priority = 0;                  // seeded runs: the highest runnable one runs
    const MutexState* waiting_on = nullptr;  // blocked in a lock of this mutex
    std::condition_variable cv;
};

// A mutex of the program as the deterministic scheduler sees it, by its address.
struct MutexState {
    int id = 0;  // "mutex1", "mutex2", ... in the order of first use
    Participant* owner = nullptr;
};

struct ThreadStart {
    Participant* self;
    void* (*routine)(void*);
    void* arg;
};

struct Scheduler {
    std::mutex mutex;
    Config config;
    bool started = false;
    std::vector<std::unique_ptr<Participant>> participants;
    Participant* baton = nullptr;
    std::atomic<int64_t> now{0};  // elapsed simulated time, deterministic mode
    int64_t wall_offset_ns = 0;   // wall clock = wall_offset + elapsed
    Clock::time_point real_start;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> actions;
    uint64_t action_sequence = 0;
    std::condition_variable free_cv;  // free-running mode: any change
    bool driver_running = false;

    std::map<const void*, MutexState> mutexes;
    int next_mutex_id = 1;

    // Seeded runs: priorities and change points come from streams of their own, so that
    // fewer switches (a smaller K) keep the priorities and a part of the change points.
    uint64_t priority_stream = 0;
    int switches_left = 0;
    int64_t steps = 0;                  // boundary calls made while another thread could run
    std::vector<int64_t> change_points;  // ascending step numbers
    int64_t next_low_priority = 0;
};

Scheduler& sched()
{
    static Scheduler* instance = new Scheduler;  // lives until the process ends
    return *instance;
}

thread_local Participant* self = nullptr;

// splitmix64: the same numbers from the same seed on every host and build.
uint64_t next_random(uint64_t& state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Start priorities lie above every priority a change point hands out.
int64_t random_priority()
{
    return static_cast<int64_t>((next_random(sched().priority_stream) >> 2) | (1ull << 61));
}

int64_t real_elapsed_scaled()
{
    Scheduler& s = sched();
    double real = std::chrono::duration<double>(Clock::now() - s.real_start).count();
    double speed = s.config.speed > 0 ? s.config.speed : 1.0;
    return static_cast<int64_t>(real * speed * 1e9);
}

Clock::time_point real_time_of(int64_t elapsed)
{
    Scheduler& s = sched();
    double speed = s.config.speed > 0 ? s.config.speed : 1.0;
    return s.real_start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(elapsed / 1e9 / speed));
}

void hand_baton(Participant* p, bool by_ready)
{
    Scheduler& s = sched();
    p->woken_ready = by_ready;
    s.baton = p;
    p->cv.notify_one();
}

// Whether `p` could run now. A thread blocked in a lock is not, until the mutex is free.
bool runnable(const Participant& p)
{
    switch (p.state) {
    case Participant::State::New:
    case Participant::State::Preempted: return true;
    case Participant::State::Blocked:
        return (p.ready && p.ready()) || (p.deadline >= 0 && p.deadline <= sched().now);
    default: return false;
    }
}

void wake(Participant* p)
{
    hand_baton(p, p->state == Participant::State::Blocked && p->ready && p->ready());
}

void pace(Lock& held, int64_t target)
{
    Scheduler& s = sched();
    if (s.config.speed <= 0) return;
    Clock::time_point when = real_time_of(target);
    if (Clock::now() >= when) return;
    held.unlock();
    std::this_thread::sleep_until(when);
    held.lock();
}

[[noreturn]] void end_locked(const std::string& reason, int status);

std::string mutex_name(const MutexState& m) { return "mutex" + std::to_string(m.id); }

// "T waits mutexN held by U" for every thread blocked in a lock, in thread order.
std::string lock_waits()
{
    std::string text;
    for (const auto& p : sched().participants) {
        if (p->state != Participant::State::Blocked || p->waiting_on == nullptr) continue;
        const Participant* owner = p->waiting_on->owner;
        text += (text.empty() ? "" : "; ") + p->name + " waits " + mutex_name(*p->waiting_on) + " held by " +
                (owner ? owner->name : "nobody");
        if (owner && owner->state == Participant::State::Done) text += ", ended";
    }
    return text;
}

// Nothing can happen any more: no thread can run, no sleep ends, no scenario action is due.
[[noreturn]] void end_stuck()
{
    std::string waits = lock_waits();
    if (waits.empty()) end_locked("idle", 0);
    end_locked("deadlock " + waits, 4);
}

// Moves the clock to the next moment something can happen and runs the scenario actions
// due then. False when that moment is a thread's deadline (which is then `*due`).
bool advance_clock(Lock& held, Participant** due)
{
    Scheduler& s = sched();
    *due = nullptr;
    int64_t next_deadline = INT64_MAX;
    for (auto& p : s.participants)
        if (p->state == Participant::State::Blocked && p->deadline >= 0 && p->deadline < next_deadline) {
            next_deadline = p->deadline;
            *due = p.get();
        }
    int64_t next_action = s.actions.empty() ? INT64_MAX : s.actions.begin()->first.first;
    int64_t next = std::min(next_deadline, next_action);
    if (next == INT64_MAX) end_stuck();
    if (next > s.config.until_ns) {
        pace(held, s.config.until_ns);
        s.now = std::max<int64_t>(s.now, s.config.until_ns);
        end_locked("time-limit", 0);
    }
    pace(held, next);
    if (next > s.now) s.now = next;
    if (next_action > next_deadline) return false;
    // Everything due at this moment happens before any thread runs again: a burst of
    // uevents arrives as a burst.
    while (!s.actions.empty() && s.actions.begin()->first.first <= s.now) {
        auto action = std::move(s.actions.begin()->second);
        s.actions.erase(s.actions.begin());
        action();
    }
    return true;
}

// Gives the processor to the next program thread that can run, advancing the clock and
// running due scenario actions while none can. Called with the lock held by the thread
// that is about to block or end. Without a seed the first thread in creation order that
// can run gets it; with one, the runnable thread of the highest priority.
void dispatch(Lock& held)
{
    Scheduler& s = sched();
    for (;;) {
        if (s.config.seeded) {
            Participant* best = nullptr;
            for (auto& p : s.participants)
                if (runnable(*p) && (best == nullptr || p->priority > best->priority)) best = p.get();
            if (best != nullptr) return wake(best);
            Participant* due = nullptr;
            advance_clock(held, &due);
            continue;
        }
        for (auto& p : s.participants) {
            if (p->state == Participant::State::New) return hand_baton(p.get(), false);
            if (p->state == Participant::State::Blocked && p->ready && p->ready())
                return hand_baton(p.get(), true);
        }
        Participant* due = nullptr;
        if (advance_clock(held, &due)) continue;
        return hand_baton(due, false);
    }
}

// Seeded runs: at a boundary call where another thread could run, the caller may lose
// the processor, in the manner of probabilistic concurrency testing. Every thread has a
// random priority and the highest runnable one runs; at a few random change points the
// running thread's priority drops below all others. A switch to a thread of a higher
// priority is a preemptive switch, and a run makes at most `switches` of them.
void maybe_preempt(Lock& held, Participant* me)
{
    Scheduler& s = sched();
    if (s.switches_left <= 0) return;
    Participant* best = nullptr;
    for (auto& p : s.participants)
        if (p.get() != me && runnable(*p) && (best == nullptr || p->priority > best->priority)) best = p.get();
    if (best == nullptr) return;
    ++s.steps;
    while (!s.change_points.empty() && s.change_points.back() <= s.steps) {
        s.change_points.pop_back();
        me->priority = s.next_low_priority--;
    }
    if (best->priority <= me->priority) return;
    --s.switches_left;
    if (s.config.echo_all) journal("switch", me->name + " -> " + best->name);
    me->state = Participant::State::Preempted;
    wake(best);
    while (s.baton != me) me->cv.wait(held);
    me->state = Participant::State::Running;
}

void seed_schedule()
{
    Scheduler& s = sched();
    s.priority_stream = s.config.seed;
    uint64_t change_stream = s.config.seed ^ 0x5a17c4a96e3d2b1full;
    s.switches_left = std::max(0, s.config.switches);
    s.steps = 0;
    s.next_low_priority = s.switches_left + 1;
    s.change_points.clear();
    for (int i = 0; i < s.switches_left; ++i) {
        double unit = static_cast<double>(next_random(change_stream) >> 11) / 9007199254740992.0;  // [0, 1)
        s.change_points.push_back(static_cast<int64_t>(std::exp2(unit * CHANGE_POINT_HORIZON_LOG2)));
    }
    std::sort(s.change_points.rbegin(), s.change_points.rend());  // the next one last
}

// A program thread's host thread does nothing of its own outside its turns: it frees its
// start record only once it runs, and it never ends, since the C library's freeing of an
// ending thread's caches and thread-local storage would run beside the next thread and
// make the heap counts of the journal differ from run to run.
[[noreturn]] void* thread_trampoline(void* raw)
{
    auto* start = static_cast<ThreadStart*>(raw);
    Scheduler& s = sched();
    self = start->self;
    {
        Lock held(s.mutex);
        while (s.baton != self) self->cv.wait(held);
        self->state = Participant::State::Running;
    }
    void* (*routine)(void*) = start->routine;
    void* arg = start->arg;
    delete start;
    routine(arg);
    Lock held(s.mutex);
    self->state = Participant::State::Done;
    dispatch(held);
    static auto* never = new std::condition_variable;
    for (;;) never->wait(held);
}

// Free-running mode: scenario actions are run by a thread of the simulator's own.
void free_driver()
{
    Scheduler& s = sched();
    Lock held(s.mutex);
    for (;;) {
        int64_t next = s.actions.empty() ? s.config.until_ns
                                         : std::min(s.actions.begin()->first.first, s.config.until_ns);
        if (real_elapsed_scaled() < next) {
            s.free_cv.wait_until(held, real_time_of(next));
            continue;
        }
        if (!s.actions.empty() && s.actions.begin()->first.first <= next &&
            s.actions.begin()->first.first <= s.config.until_ns) {
            auto action = std::move(s.actions.begin()->second);
            s.actions.erase(s.actions.begin());
            action();
            s.free_cv.notify_all();
            continue;
        }
        end_locked("time-limit", 0);
    }
}

void end_locked(const std::string& reason, int status)
{
    journal("end", reason);
    std::string open;
    for (const std::string& path : open_paths()) open += (open.empty() ? "" : " ") + path;
    journal("open-fds", open);
    journal("heap", std::to_string(heap_bytes()));
    fflush(stdout);
    fflush(stderr);
    if (sched().config.in_process) {
        fprintf(stderr, "simulation ended in-process: %s\n", reason.c_str());
        abort();
    }
    remove_temporary_root();
    _exit(status);
}

// The deterministic record of a mutex; null (with a journal line) for memory that holds
// no mutex, which a lock or unlock refuses with EINVAL, as the pthread calls do for a
// mutex of no known kind. Memory never initialised counts when it holds what the static
// initialiser puts there.
MutexState* mutex_state(const pthread_mutex_t* mutex, const char* call)
{
    Scheduler& s = sched();
    auto found = s.mutexes.find(mutex);
    if (found != s.mutexes.end()) return &found->second;
    static const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    if (memcmp(mutex, &initial, sizeof initial) != 0) {
        journal("mutex-misuse", (self ? self->name : std::string("?")) + " " + call + " of no mutex");
        return nullptr;
    }
    MutexState& state = s.mutexes[mutex];
    state.id = s.next_mutex_id++;
    return &state;
}

}  // namespace

void start(const Config& config)
{
    Scheduler& s = sched();
    {
        Lock held(s.mutex);
        s.config = config;
        s.participants.clear();
        s.actions.clear();
        s.mutexes.clear();
        s.next_mutex_id = 1;
        s.now = 0;
        s.wall_offset_ns = config.wall_start_s * NS_PER_SECOND;
        s.real_start = Clock::now();
        if (config.seeded) seed_schedule();
        auto main_thread = std::make_unique<Participant>();
        main_thread->state = Participant::State::Running;
        main_thread->name = "main";
        if (config.seeded) main_thread->priority = random_priority();
        self = main_thread.get();
        s.baton = self;
        s.participants.push_back(std::move(main_thread));
        s.started = true;
    }
    static bool registered = false;
    if (!registered) {
        registered = true;
        register_devices();
    }
}

void begin()
{
    Scheduler& s = sched();
    Lock held(s.mutex);
    s.real_start = Clock::now();
    if (!s.config.free_running || s.driver_running) return;
    s.driver_running = true;
    std::thread(free_driver).detach();
}

Config& config() { return sched().config; }

std::mutex& lock() { return sched().mutex; }

int64_t elapsed_ns()
{
    Scheduler& s = sched();
    return s.config.free_running ? real_elapsed_scaled() : s.now.load();
}

int64_t now_ns() { return sched().config.monotonic_start_ns + elapsed_ns(); }

int64_t wall_ns() { return sched().wall_offset_ns + elapsed_ns(); }

void set_wall_seconds(int64_t seconds) { sched().wall_offset_ns = seconds * NS_PER_SECOND - elapsed_ns(); }

bool block(Lock& held, const std::function<bool()>& ready, int64_t deadline_ns)
{
    Scheduler& s = sched();
    if (ready && ready()) {
        count_call(held);
        // In a seeded run another thread may have run meanwhile (a mutex taken, a queue
        // emptied): what was ready is looked at again.
        if (ready()) return true;
    }
    if (deadline_ns >= 0 && deadline_ns <= now_ns()) {
        count_call(held);
        return false;
    }
    int64_t deadline = deadline_ns < 0 ? -1 : deadline_ns - s.config.monotonic_start_ns;
    if (s.config.free_running) {
        for (;;) {
            if (deadline < 0) {
                s.free_cv.wait(held);
            } else if (s.free_cv.wait_until(held, real_time_of(deadline)) == std::cv_status::timeout &&
                       real_elapsed_scaled() >= deadline) {
                return ready && ready();
            }
            if (ready && ready()) return true;
        }
    }
    Participant* me = self;
    if (me == nullptr) {
        fprintf(stderr, "sim: a thread the simulator did not start blocked\n");
        abort();
    }
    me->calls_since_block = 0;
    me->state = Participant::State::Blocked;
    me->ready = ready;
    me->deadline = deadline;
    dispatch(held);
    while (s.baton != me) me->cv.wait(held);
    me->state = Participant::State::Running;
    me->ready = nullptr;
    return me->woken_ready;
}

void state_changed()
{
    Scheduler& s = sched();
    if (s.config.free_running) s.free_cv.notify_all();
}

void count_call(Lock& held)
{
    Participant* me = self;
    if (me == nullptr || sched().config.free_running) return;
    if (++me->calls_since_block > BUSY_LOOP_CALLS) end_locked("busy-loop", 3);
    if (sched().config.seeded) maybe_preempt(held, me);
}

int current_thread() { return self != nullptr && !sched().config.free_running ? self->index : -1; }

std::string thread_name() { return self ? self->name : "?"; }

bool on_program_thread() { return self != nullptr; }

int create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    Scheduler& s = sched();
    if (s.config.free_running) return pthread_create(thread, attr, routine, arg);
    Lock held(s.mutex);
    auto participant = std::make_unique<Participant>();
    participant->index = static_cast<int>(s.participants.size());
    participant->name = "thread" + std::to_string(participant->index);
    if (s.config.seeded) participant->priority = random_priority();
    auto* start = new ThreadStart{participant.get(), routine, arg};
    int result = pthread_create(thread, attr, thread_trampoline, start);
    if (result != 0) {
        delete start;
        return result;
    }
    s.participants.push_back(std::move(participant));
    return 0;
}

int mutex_init(pthread_mutex_t* mutex)
{
    Scheduler& s = sched();
    MutexState& state = s.mutexes[mutex];
    if (state.id == 0) state.id = s.next_mutex_id++;
    if (state.owner != nullptr)
        journal("mutex-misuse", thread_name() + " initialises " + mutex_name(state) + " held by " + state.owner->name);
    state.owner = nullptr;
    return pthread_mutex_init(mutex, nullptr);
}

int mutex_lock(Lock& held, pthread_mutex_t* mutex)
{
    Participant* me = self;
    MutexState* state = mutex_state(mutex, "lock");
    if (state == nullptr) return EINVAL;
    if (state->owner == me) end_locked("deadlock " + me->name + " waits " + mutex_name(*state) + " held by " + me->name, 4);
    if (state->owner != nullptr) {
        // A wait that can never end: the chain of owners leads back here, or to a thread
        // that ended with the mutex held.
        const Participant* owner = state->owner;
        for (size_t hops = 0; owner != nullptr && hops <= sched().participants.size(); ++hops) {
            if (owner == me || owner->state == Participant::State::Done) {
                me->state = Participant::State::Blocked;
                me->waiting_on = state;
                end_stuck();
            }
            if (owner->state != Participant::State::Blocked || owner->waiting_on == nullptr) break;
            owner = owner->waiting_on->owner;
        }
        me->waiting_on = state;
        block(held, [state] { return state->owner == nullptr; }, -1);
        me->waiting_on = nullptr;
    }
    state->owner = me;
    return 0;
}

int mutex_unlock(pthread_mutex_t* mutex)
{
    Participant* me = self;
    MutexState* state = mutex_state(mutex, "unlock");
    if (state == nullptr) return EINVAL;
    if (state->owner != me)
        journal("mutex-misuse", me->name + " unlocks " + mutex_name(*state) +
                                    (state->owner ? " held by " + state->owner->name : " not held"));
    state->owner = nullptr;  // as a default mutex does, whoever unlocks it
    state_changed();
    return 0;
}

void schedule(int64_t at_ns, std::function<void()> action)
{
    Scheduler& s = sched();
    s.actions.emplace(std::make_pair(at_ns, s.action_sequence++), std::move(action));
    if (s.config.free_running) s.free_cv.notify_all();
}

void end(const std::string& reason, int status) { end_locked(reason, status); }

}  // namespace sim
