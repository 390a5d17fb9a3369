// The machine's stop, its pacing to the wall clock, and inputs posted from host threads outside it.
#include "sim/machine/machine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/kernel/kernel_impl.h"
#include "sim/machine/clock.h"

namespace sim {
namespace {

using wall_clock = std::chrono::steady_clock;

// A machine that falls further behind the wall clock than this stops trying to catch up (a
// debugger stop, a slow host) and paces from where it is.
constexpr auto MAX_LAG = std::chrono::milliseconds(100);

struct machine_state {
    std::atomic<bool> stopping{false};
    int status = 0;
    const char* why = nullptr;
    std::atomic<bool> realtime{false};
    std::atomic<bool> expect_input{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> posts; // guarded by mu
    std::atomic<bool> posted{false};
    std::atomic<bool> anchored{false};
    wall_clock::time_point wall0;
    sim_time sim0 = 0;
};

// Set on the thread inside machine_run: a stop before the kernel runs unwinds to it.
thread_local bool tls_powered_on = false;

machine_state& M()
{
    static machine_state m;
    return m;
}

// Runs what host threads posted; true when anything ran.
bool run_posts()
{
    machine_state& m = M();
    if (!m.posted.load(std::memory_order_acquire))
        return false;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(m.mu);
        batch.swap(m.posts);
        m.posted.store(false, std::memory_order_release);
    }
    for (auto& fn : batch)
        fn();
    return !batch.empty();
}

void anchor(sim_time now)
{
    machine_state& m = M();
    m.anchored = true;
    m.wall0 = wall_clock::now();
    m.sim0 = now;
}

wall_clock::time_point wall_of(sim_time t)
{
    machine_state& m = M();
    return m.wall0 + std::chrono::nanoseconds(t - m.sim0);
}

} // namespace

namespace kern {

void machine_begin()
{
    machine_state& m = M();
    m.stopping = false;
    m.status = 0;
    m.why = nullptr;
    m.anchored = false;
    clock_freeze(false);
    std::lock_guard lock(m.mu);
    m.posts.clear();
    m.posted.store(false);
}

void machine_request_stop(int status, const char* why)
{
    machine_state& m = M();
    if (m.stopping)
        return;
    m.stopping = true;
    m.status = status;
    m.why = why;
    clock_freeze(true);
    std::lock_guard lock(m.mu);
    m.cv.notify_all();
}

bool idle_advance()
{
    machine_state& m = M();
    if (run_posts())
        return true;
    std::optional<sim_time> next = clock_next();
    const bool live = next && clock_has_live_events();
    if (!live && !m.expect_input.load())
        return false; // nothing can ever happen: dead-locked
    if (!next || (!live && !m.realtime.load())) {
        // Nothing (or only a watchdog) is pending: wait for the world rather than jump ahead.
        std::unique_lock lock(m.mu);
        m.cv.wait(lock, [&] { return m.posted.load() || m.stopping; });
        return true;
    }
    if (m.realtime.load()) {
        sim_time now = clock_now();
        if (!m.anchored || wall_clock::now() - wall_of(now) > MAX_LAG)
            anchor(now);
        auto target = wall_of(*next);
        std::unique_lock lock(m.mu);
        bool woken = m.cv.wait_until(lock, target, [&] { return m.posted.load() || m.stopping; });
        lock.unlock();
        if (woken) {
            // An input arrived early: time moves to the moment it came, not to the next event.
            auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock::now() - m.wall0);
            sim_time t = m.sim0 + sim_time(std::max<int64_t>(0, ahead.count()));
            if (t > *next)
                t = *next;
            if (t > clock_now())
                clock_advance_to(t);
            return true;
        }
    }
    clock_advance_to(*next);
    return true;
}

bool pre_kernel_stop_catchable() { return tls_powered_on && !K().running; }

} // namespace kern

int machine_run(const std::function<void()>& power_on)
{
    kern::machine_begin();
    tls_powered_on = true;
    try {
        power_on();
    } catch (const kern::task_unwind&) {
    }
    tls_powered_on = false;
    return M().status;
}

void machine_stop(int status, const char* why)
{
    machine_state& m = M();
    if (m.stopping)
        return;
    if (kern::pre_kernel_stop_catchable())
        kern::stop_machine(status, why);
    if (!kern::tls_self) {
        // A host thread outside the machine: the stop happens at the machine's next idle point.
        if (kern::K().running)
            machine_post([status, why] { machine_stop(status, why); });
        return;
    }
    kern::stop_machine(status, why);
}

bool machine_stopping() { return M().stopping; }
int machine_exit_status() { return M().status; }
const char* machine_exit_reason() { return M().why; }

void machine_set_realtime(bool on)
{
    machine_state& m = M();
    m.realtime.store(on);
    m.anchored = false;
}

bool machine_realtime() { return M().realtime.load(); }

void machine_post(std::function<void()> fn)
{
    machine_state& m = M();
    std::lock_guard lock(m.mu);
    m.posts.push_back(std::move(fn));
    m.posted.store(true, std::memory_order_release);
    m.cv.notify_all();
}

void machine_expect_input(bool on)
{
    machine_state& m = M();
    m.expect_input.store(on);
    std::lock_guard lock(m.mu);
    m.cv.notify_all();
}

} // namespace sim
