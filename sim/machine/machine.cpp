// The machine's stop, its pacing to the wall clock, and inputs posted from host threads outside it.
#include "sim/machine/machine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/machine/machine_kernel.h"
#include "sim/machine/stop_watch.h"

namespace sim {
namespace {

using wall_clock = std::chrono::steady_clock;

// A machine that falls further behind the wall clock than this stops trying to catch up (a
// debugger stop, a slow host) and paces from where it is.
constexpr auto MAX_LAG = std::chrono::milliseconds(100);
// Time given up that way is told once it adds up to BEHIND_TOLD within BEHIND_WINDOW of the wall
// clock: a host that cannot keep up loses a little all the time, while a single long step (the
// first start formatting the flash) is no reason to warn.
constexpr auto BEHIND_TOLD = std::chrono::milliseconds(500);
constexpr auto BEHIND_WINDOW = std::chrono::seconds(5);
// Nor is the start: the boot chain's loading and unpacking and a first start's formatting are
// host work in little simulated time. Time given up before this much simulated time is not told.
constexpr sim_time BEHIND_FROM = 5 * SEC;
// Realtime pacing sleeps in slices: a task made ready within a slice runs at the slice's start,
// ahead of the wall clock by less than a slice, and the host sleeps once per slice rather than
// once per event (a 1 ms tick would otherwise wake it a thousand times a second). A slice holds
// three frames of the live view: their task chains run back to back on warm host cores, where a
// 10 ms slice woke the host for each frame's chain apart (an idle camera took 1.5-2.1 % of a core
// instead of 0.7-1.1 %). Nothing waits for the slice that ahead: an input is taken when it comes, and
// the camera's output shows up to a slice before its simulated moment.
constexpr sim_time PACE_SLICE = 100 * MS;
// A machine nobody has handed anything for QUIET_AFTER of paced simulated time sleeps in slices
// of QUIET_SLICE instead: an idle camera then wakes the host once a second. On a virtual host a
// wake costs about half a millisecond of CPU (caches and page tables gone cold while it slept),
// more than the tenth of a second of an idle camera's work it runs (1.3 % of a core against
// 0.7 %). Only the moment its output shows moves (up to a QUIET_SLICE early); the first input or
// peer brings the narrow slice back, with the clock taken as the wall's now, so the answer comes
// at once.
constexpr sim_time QUIET_SLICE = 1000 * MS;
constexpr sim_time QUIET_AFTER = 1 * SEC;
static_assert(QUIET_SLICE % PACE_SLICE == 0 && QUIET_AFTER >= QUIET_SLICE);
// A peer that holds the clock this long in wall time without handing the machine anything is
// taken for stuck (a test's thread that died): the machine says so and lets time move on.
constexpr auto PEER_STUCK = std::chrono::seconds(60);
// What an idle CPU meets before any task is ready (the tick, a device's events and the
// interrupts they raise) runs in the same slices (pace_slice()): a tick that wakes no task has
// nothing to show on the wall clock. The first task it makes ready waits for its own slice
// (machine_pace_dispatch), which starts no earlier than its interrupt's.

struct machine_state {
    std::atomic<bool> stopping{false};
    int status = 0;
    // Why it stopped, copied: the text a halt names may live on the stack of a context that is
    // gone by the time the run's end reads it (the bus's message for a bad address, say).
    char why_text[160] = {};
    const char* why = nullptr;
    std::atomic<bool> realtime{false};
    std::atomic<bool> expect_input{false};
    std::atomic<int> peer_holds{0};
    std::atomic<int> peer_streams{0}; // machine_peer_streaming
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> posts; // guarded by mu
    std::atomic<bool> posted{false};
    std::atomic<bool> anchored{false};
    bool said_behind = false; // the lag has been told on stderr (once a machine)
    std::atomic<uint64_t> wall_sleeps{0}; // sleeps on the wall clock since the process began
    // The wall clock's time and the time given up at each catch-up within the last BEHIND_WINDOW.
    std::deque<std::pair<wall_clock::time_point, wall_clock::duration>> given_up;
    wall_clock::time_point wall0;
    sim_time sim0 = 0;
    // The simulated time of the last input, peer or first anchoring: QUIET_AFTER later the
    // slices widen (only the kernel's thread reads and writes it).
    sim_time last_input = 0;
    // How far an input after a quiet spell moved the clock ahead of the wall (anchor_at_input):
    // given back by the next quiet spell, so the camera's clock keeps the wall's over a run.
    sim_time lead = 0;
};

machine_state m_state;
std::atomic<uint64_t> run_number{0};

// The stop wakers alive; the lock is held while they run, so none is destroyed under its call.
struct waker_list {
    std::mutex mu;
    std::vector<const std::function<void()>*> wakes;
};
waker_list& wakers()
{
    static waker_list w;
    return w;
}
const machine_kernel_link* kernel_link = nullptr;
void (*stop_watch)() = nullptr;

// Set on the thread inside machine_run: a stop before the kernel runs unwinds to it.
thread_local constinit bool tls_powered_on = false;

bool kernel_running() { return kernel_link && kernel_link->running(); }

bool quiet()
{
    const machine_state& m = m_state;
    return m.anchored && m.peer_holds.load() <= 0 && m.peer_streams.load() <= 0 &&
           clock_now() - m.last_input >= QUIET_AFTER;
}

void anchor(sim_time now);

wall_clock::time_point wall_of(sim_time t);

// An input or a peer ends a quiet spell. The clock may then be up to a wide slice ahead of the
// wall: it is taken as the wall's now, or the narrow slices would hold the answer back that long.
// What that moves the clock ahead is kept, to be given back once the camera is quiet again.
void note_input()
{
    machine_state& m = m_state;
    if (!m.realtime.load())
        return;
    if (quiet()) {
        const auto early = wall_of(clock_now()) - wall_clock::now();
        if (early.count() > 0)
            m.lead += sim_time(std::chrono::duration_cast<std::chrono::nanoseconds>(early).count());
        anchor(clock_now());
    }
    m.last_input = clock_now();
}

// The slice realtime pacing sleeps in now. A quiet camera first gives back the lead its last
// input took: it waits that much longer, when nobody is there to see it.
sim_time pace_slice()
{
    machine_state& m = m_state;
    if (!quiet())
        return PACE_SLICE;
    if (m.lead > 0) {
        m.wall0 += std::chrono::nanoseconds(int64_t(m.lead));
        m.lead = 0;
    }
    return QUIET_SLICE;
}

// Runs what host threads posted; true when anything ran.
bool run_posts()
{
    machine_state& m = m_state;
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
    if (batch.empty())
        return false;
    note_input();
    return true;
}

void anchor(sim_time now)
{
    machine_state& m = m_state;
    if (!m.anchored)
        m.last_input = now;
    m.anchored = true;
    m.wall0 = wall_clock::now();
    m.sim0 = now;
}

wall_clock::time_point wall_of(sim_time t)
{
    machine_state& m = m_state;
    return m.wall0 + std::chrono::nanoseconds(int64_t(t - m.sim0));
}

// Adds a catch-up's lost time; says once on stderr when the window's add up to BEHIND_TOLD.
void note_given_up(wall_clock::time_point wall_now, wall_clock::duration lag)
{
    machine_state& m = m_state;
    m.given_up.emplace_back(wall_now, lag);
    while (wall_now - m.given_up.front().first > BEHIND_WINDOW)
        m.given_up.pop_front();
    wall_clock::duration lost{};
    for (const auto& g : m.given_up)
        lost += g.second;
    if (lost < BEHIND_TOLD)
        return;
    m.said_behind = true;
    m.given_up.clear();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lost).count();
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(BEHIND_WINDOW).count();
    machine_message("simulated time fell %lld ms behind the wall clock within %lld s (at %.1f s): this host "
                    "cannot keep up with real time (more --dsp-threads may help)",
                    static_cast<long long>(ms), static_cast<long long>(window), double(clock_now()) / double(SEC));
}

} // namespace

void machine_set_stop_watch(void (*watch)()) { stop_watch = watch; }

void machine_attach_kernel(const machine_kernel_link* link) { kernel_link = link; }

void machine_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("machine: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
}

void machine_begin()
{
    machine_state& m = m_state;
    m.stopping = false;
    m.status = 0;
    m.why = nullptr;
    m.anchored = false;
    m.lead = 0;
    m.said_behind = false;
    m.given_up.clear();
    run_number.fetch_add(1);
    clock_freeze(false);
    std::lock_guard lock(m.mu);
    m.posts.clear();
    m.posted.store(false);
}

void machine_request_stop(int status, const char* why)
{
    machine_state& m = m_state;
    if (m.stopping)
        return;
    m.stopping = true;
    m.status = status;
    m.why = nullptr;
    if (why) {
        std::snprintf(m.why_text, sizeof m.why_text, "%s", why);
        m.why = m.why_text;
    }
    clock_freeze(true);
    if (void (*watch)() = stop_watch)
        watch();
    {
        std::lock_guard lock(wakers().mu);
        for (const std::function<void()>* wake : wakers().wakes)
            (*wake)();
    }
    std::lock_guard lock(m.mu);
    m.cv.notify_all();
}

uint64_t machine_run_number() { return run_number.load(); }

machine_stop_waker::machine_stop_waker(std::function<void()> wake) : wake_(std::move(wake))
{
    std::lock_guard lock(wakers().mu);
    wakers().wakes.push_back(&wake_);
}

machine_stop_waker::~machine_stop_waker()
{
    std::lock_guard lock(wakers().mu);
    std::erase(wakers().wakes, &wake_);
}

bool machine_on_reset_path() { return tls_powered_on && !kernel_running(); }

void machine_halt(int status, const char* why)
{
    if (machine_on_reset_path()) {
        // The reset path, before the kernel runs: machine_run catches it.
        machine_request_stop(status, why);
        throw machine_unwind{};
    }
    if (kernel_link)
        kernel_link->stop(status, why);
    // No machine runs on this thread (firmware code called outside one): the run ends here.
    machine_message("halted outside a running machine: %s (status %d)", why ? why : "-", status);
    std::exit(status);
}

namespace {

// Marks the idle machine's sleep on the wall clock or the world for the life of the scope.
struct wall_wait_scope {
    wall_wait_scope() { machine_detail::wall_wait.store(true, std::memory_order_relaxed); }
    ~wall_wait_scope() { machine_detail::wall_wait.store(false, std::memory_order_relaxed); }
    wall_wait_scope(const wall_wait_scope&) = delete;
    wall_wait_scope& operator=(const wall_wait_scope&) = delete;
};

// The start of the slice (of the anchored grid) that simulated time t falls in.
sim_time slice_start(sim_time t, sim_time slice)
{
    const sim_time sim0 = m_state.sim0;
    return t <= sim0 ? t : sim0 + (t - sim0) / slice * slice;
}

// Sleeps until the wall clock reaches simulated time t; false when an input or a stop ended the
// sleep first.
bool wait_for_wall(sim_time t, wall_clock::time_point wall_now)
{
    machine_state& m = m_state;
    const auto target = wall_of(t);
    if (target <= wall_now)
        return true;
    m.wall_sleeps.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(m.mu);
    wall_wait_scope waiting;
    return !m.cv.wait_until(lock, target, [&] { return m.posted.load() || m.stopping; });
}

} // namespace

void machine_pace_dispatch()
{
    machine_state& m = m_state;
    if (!m.realtime.load() || !m.anchored || m.posted.load(std::memory_order_relaxed))
        return;
    wait_for_wall(slice_start(clock_now(), pace_slice()), wall_clock::now());
}

uint64_t machine_wall_sleeps() { return m_state.wall_sleeps.load(std::memory_order_relaxed); }

bool machine_idle_step()
{
    machine_state& m = m_state;
    if (run_posts())
        return true;
    if (m.peer_holds.load() > 0) {
        // A peer at work: what it does next decides what the machine does, so time stays.
        note_input();
        std::unique_lock lock(m.mu);
        wall_wait_scope waiting;
        if (!m.cv.wait_for(lock, PEER_STUCK, [&] { return m.posted.load() || m.stopping || m.peer_holds.load() <= 0; }))
            machine_message("a peer outside the machine held simulated time for %lld s of wall time: going on without it",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(PEER_STUCK).count()));
        else
            return true;
    }
    std::optional<sim_time> next = clock_next();
    const bool live = next && clock_has_live_events();
    if (!live && !m.expect_input.load())
        return false; // nothing can ever happen: dead-locked
    if (!next || (!live && !m.realtime.load())) {
        // Nothing (or only a watchdog) is pending: wait for the world rather than jump ahead.
        std::unique_lock lock(m.mu);
        wall_wait_scope waiting;
        m.cv.wait(lock, [&] { return m.posted.load() || m.stopping; });
        return true;
    }
    if (m.realtime.load()) {
        sim_time now = clock_now();
        auto wall_now = wall_clock::now();
        if (m.anchored && wall_now - wall_of(now) > MAX_LAG && !m.said_behind && now >= BEHIND_FROM)
            note_given_up(wall_now, wall_now - wall_of(now));
        if (!m.anchored || wall_now - wall_of(now) > MAX_LAG) {
            // Time a slow host lost pays off a lead first.
            const sim_time lag = m.anchored ? sim_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           wall_now - wall_of(now)).count())
                                            : 0;
            m.lead = std::max<sim_time>(0, m.lead - lag);
            anchor(now);
        }
        // The next event runs once the wall clock reaches the slice it falls in.
        if (!wait_for_wall(slice_start(*next, pace_slice()), wall_now)) {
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

int machine_run(const std::function<void()>& power_on)
{
    machine_begin();
    tls_powered_on = true;
    try {
        power_on();
    } catch (const machine_unwind&) {
    }
    tls_powered_on = false;
    return m_state.status;
}

void machine_stop(int status, const char* why)
{
    machine_state& m = m_state;
    if (m.stopping)
        return;
    if (machine_on_reset_path())
        machine_halt(status, why);
    if (!kernel_link || !kernel_link->on_kernel_thread()) {
        // A host thread outside the machine: the stop happens at the machine's next idle point.
        if (kernel_running())
            machine_post([status, why] { machine_stop(status, why); });
        return;
    }
    kernel_link->stop(status, why);
}

bool machine_stopping() { return m_state.stopping.load(std::memory_order_relaxed); }
int machine_exit_status() { return m_state.status; }
const char* machine_exit_reason() { return m_state.why; }

void machine_set_realtime(bool on)
{
    machine_state& m = m_state;
    m.realtime.store(on);
    m.anchored = false;
}

bool machine_realtime() { return m_state.realtime.load(); }

void machine_post(std::function<void()> fn)
{
    machine_state& m = m_state;
    std::lock_guard lock(m.mu);
    m.posts.push_back(std::move(fn));
    m.posted.store(true, std::memory_order_release);
    m.cv.notify_all();
}

void machine_peer_hold() { m_state.peer_holds.fetch_add(1); }

void machine_peer_streaming(bool on) { m_state.peer_streams.fetch_add(on ? 1 : -1); }

void machine_peer_release()
{
    machine_state& m = m_state;
    std::lock_guard lock(m.mu);
    m.peer_holds.fetch_sub(1);
    m.cv.notify_all();
}

void machine_expect_input(bool on)
{
    machine_state& m = m_state;
    m.expect_input.store(on);
    std::lock_guard lock(m.mu);
    m.cv.notify_all();
}

} // namespace sim
