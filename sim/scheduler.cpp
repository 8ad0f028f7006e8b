// The simulated clock and the scheduling of the program's threads.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "sim/sim.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t BUSY_LOOP_CALLS = 200000;

struct Participant {
    enum class State { New, Running, Blocked, Done };
    int index = 0;
    State state = State::New;
    std::function<bool()> ready;
    int64_t deadline = -1;
    bool woken_ready = false;
    int64_t calls_since_block = 0;
    std::condition_variable cv;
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
};

Scheduler& sched()
{
    static Scheduler* instance = new Scheduler;  // lives until the process ends
    return *instance;
}

thread_local Participant* self = nullptr;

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

// Gives the processor to the next program thread that can run, advancing the clock and
// running due scenario actions while none can. Called with the lock held by the thread
// that is about to block or end.
void dispatch(Lock& held)
{
    Scheduler& s = sched();
    for (;;) {
        for (auto& p : s.participants) {
            if (p->state == Participant::State::New) return hand_baton(p.get(), false);
            if (p->state == Participant::State::Blocked && p->ready && p->ready())
                return hand_baton(p.get(), true);
        }
        Participant* due = nullptr;
        int64_t next_deadline = INT64_MAX;
        for (auto& p : s.participants)
            if (p->state == Participant::State::Blocked && p->deadline >= 0 && p->deadline < next_deadline) {
                next_deadline = p->deadline;
                due = p.get();
            }
        int64_t next_action = s.actions.empty() ? INT64_MAX : s.actions.begin()->first.first;
        int64_t next = std::min(next_deadline, next_action);
        if (next == INT64_MAX) end_locked("idle", 0);
        if (next > s.config.until_ns) {
            pace(held, s.config.until_ns);
            s.now = std::max<int64_t>(s.now, s.config.until_ns);
            end_locked("time-limit", 0);
        }
        pace(held, next);
        if (next > s.now) s.now = next;
        if (next_action <= next_deadline) {
            // Everything due at this moment happens before any thread runs again: a burst
            // of uevents arrives as a burst.
            while (!s.actions.empty() && s.actions.begin()->first.first <= s.now) {
                auto action = std::move(s.actions.begin()->second);
                s.actions.erase(s.actions.begin());
                action();
            }
            continue;
        }
        return hand_baton(due, false);
    }
}

void* thread_trampoline(void* raw)
{
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    Scheduler& s = sched();
    self = start.self;
    {
        Lock held(s.mutex);
        while (s.baton != self) self->cv.wait(held);
        self->state = Participant::State::Running;
    }
    void* result = start.routine(start.arg);
    Lock held(s.mutex);
    self->state = Participant::State::Done;
    dispatch(held);
    return result;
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
    fflush(stdout);
    fflush(stderr);
    if (sched().config.in_process) {
        fprintf(stderr, "simulation ended in-process: %s\n", reason.c_str());
        abort();
    }
    _exit(status);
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
        s.now = 0;
        s.wall_offset_ns = config.wall_start_s * NS_PER_SECOND;
        s.real_start = Clock::now();
        auto main_thread = std::make_unique<Participant>();
        main_thread->state = Participant::State::Running;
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
        count_call();
        return true;
    }
    if (deadline_ns >= 0 && deadline_ns <= now_ns()) {
        count_call();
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

void count_call()
{
    Participant* me = self;
    if (me == nullptr || sched().config.free_running) return;
    if (++me->calls_since_block > BUSY_LOOP_CALLS) end_locked("busy-loop", 3);
}

int current_thread() { return self != nullptr && !sched().config.free_running ? self->index : -1; }

int create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    Scheduler& s = sched();
    if (s.config.free_running) return pthread_create(thread, attr, routine, arg);
    Lock held(s.mutex);
    auto participant = std::make_unique<Participant>();
    participant->index = static_cast<int>(s.participants.size());
    auto* start = new ThreadStart{participant.get(), routine, arg};
    int result = pthread_create(thread, attr, thread_trampoline, start);
    if (result != 0) {
        delete start;
        return result;
    }
    s.participants.push_back(std::move(participant));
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
