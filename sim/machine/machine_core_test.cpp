// The machine as a whole: time that moves only when the CPU waits, the machine's stop (dead-lock,
// time limit, halt, on the reset path too), pacing to the wall clock and inputs posted from host
// threads outside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"
#include "sim/soc/regs.h"

namespace machine_core_test {

std::vector<std::string>& g_log = sim::harness_log();
using sim::harness_note;
using sim::harness_task;

TEST(machine_core, time_moves_only_when_every_task_waits)
{
    g_log.clear();
    sim::run_in_task([] {
        harness_note("start");
        EXPECT_EQ(dly_tsk(10), E_OK);
        harness_note("after 10");
        SYSTIM t{};
        get_tim(&t);
        EXPECT_EQ(systim_to_ms(t), 10u);
        // A register read costs simulated time but no tick passes.
        sim::sim_time before = sim::clock_now();
        readl(0x60003010);
        EXPECT_GT(sim::clock_now(), before);
        EXPECT_EQ(tslp_tsk(5), E_TMOUT);
        harness_note("timeout");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 start", "10 after 10", "15 timeout"}));
}

TEST(machine_core, a_second_machine_runs_in_the_same_process)
{
    for (int i = 0; i < 3; i++) {
        g_log.clear();
        sim::run_in_task([] {
            harness_task(5, [](VP_INT) { harness_note("hi"); });
            dly_tsk(3);
            harness_note("end");
        });
        EXPECT_EQ(g_log, (std::vector<std::string>{"0 hi", "3 end"}));
    }
}

TEST(machine_core, dead_lock_stops_the_machine)
{
    sim::harness_options opt;
    opt.tick = false;
    opt.allow_halt = true;
    int status = sim::run_in_task([] { slp_tsk(); }, opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_DEADLOCK);
}

TEST(machine_core, time_limit_stops_the_machine)
{
    sim::harness_options opt;
    opt.limit = 50 * sim::MS;
    opt.allow_halt = true;
    int status = sim::run_in_task([] { slp_tsk(); }, opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_LIMIT);
    EXPECT_EQ(sim::clock_now(), 50 * sim::MS);
}

TEST(machine_core, cpu_halt_status_comes_back)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            harness_task(3, [](VP_INT) { cpu_halt(42, "test"); });
            ADD_FAILURE() << "the body ran after the halt";
        },
        opt);
    EXPECT_EQ(status, 42);
}

TEST(machine_core, halt_on_the_reset_path_ends_machine_run)
{
    sim::clock_reset();
    int status = sim::machine_run([] {
        cpu_halt(33, "before the kernel");
        ADD_FAILURE() << "cpu_halt returned";
    });
    EXPECT_EQ(status, 33);
    status = sim::machine_run([] {
        const T_KCFG cfg{.tsk = nullptr, .tsknum = 0, .inirtn = nullptr, .sysstksz = 0, .intctl = nullptr};
        sim::clock_in(5, [] { sim::machine_stop(0); });
        vsta_knl(&cfg);
    });
    EXPECT_EQ(status, 0);
}

TEST(machine_core, realtime_paces_idle_time_to_the_wall_clock)
{
    sim::machine_set_realtime(true);
    auto t0 = std::chrono::steady_clock::now();
    sim::run_in_task([] { dly_tsk(160); });
    auto wall = std::chrono::steady_clock::now() - t0;
    sim::machine_set_realtime(false);
    EXPECT_GE(wall, std::chrono::milliseconds(90));
}

// A machine paced to the wall clock that keeps falling behind says so on stderr, once however
// often it does; a single long step is no reason to, nor is the start (the boot chain's host work
// in little simulated time), and a machine running as fast as it can has no clock to fall behind.
// Each case runs its first simulated seconds unpaced, as far as the start lasts.
// Paced, the tick alone wakes the host once for each 100 ms slice of interrupts; a task it makes
// ready runs no earlier than the start of its slice of the wall clock all the same.
TEST(machine_core, realtime_ticks_run_in_wide_slices_and_tasks_in_their_own)
{
    sim::machine_set_realtime(true);
    struct c {
        int delay_ms;
        int slice_start_ms; // the wall clock's time the task runs at, at the earliest
    };
    for (const c& t : {c{150, 100}, c{260, 200}}) {
        const auto t0 = std::chrono::steady_clock::now();
        static int delay;
        delay = t.delay_ms;
        sim::run_in_task([] { dly_tsk(RELTIM(delay)); });
        const auto wall = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(wall, std::chrono::milliseconds(t.slice_start_ms - 5)) << "dly_tsk(" << t.delay_ms << ")";
    }
    // A second of ticks, 1,000 interrupts: a sleep a slice and the task's own few.
    const uint64_t before = sim::machine_wall_sleeps();
    sim::run_in_task([] { dly_tsk(1000); });
    const uint64_t sleeps = sim::machine_wall_sleeps() - before;
    sim::machine_set_realtime(false);
    EXPECT_LE(sleeps, 14u);
}

// Paced with nothing handed to it for a second, the machine sleeps in one-second slices; the first
// input wakes the task waiting for it without another sleep (the clock, up to a wide slice ahead,
// is taken as the wall's now), and the narrow slices are back after it.
TEST(machine_core, a_quiet_paced_machine_sleeps_in_wide_slices_until_an_input)
{
    sim::machine_set_realtime(true);
    static std::atomic<uint64_t> at_post{0};
    uint64_t quiet_sleeps = 0, post_to_wake = 0, after_input = 0;
    std::thread feeder;
    sim::run_in_task([&] {
        static ID self;
        get_tid(&self);
        const uint64_t s0 = sim::machine_wall_sleeps();
        dly_tsk(3000);
        quiet_sleeps = sim::machine_wall_sleeps() - s0;
        feeder = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sim::machine_post([] {
                at_post = sim::machine_wall_sleeps();
                iwup_tsk(self);
            });
        });
        slp_tsk();
        post_to_wake = sim::machine_wall_sleeps() - at_post;
        const uint64_t s1 = sim::machine_wall_sleeps();
        dly_tsk(900);
        after_input = sim::machine_wall_sleeps() - s1;
    });
    feeder.join();
    sim::machine_set_realtime(false);
    // A second of 100 ms slices, then two of one second (30 sleeps in narrow slices alone).
    EXPECT_LE(quiet_sleeps, 16u);
    EXPECT_EQ(post_to_wake, 0u);
    EXPECT_GE(after_input, 8u);
}

// A peer taking a stream the machine makes on its own clock posts nothing: it still keeps the
// narrow slices, or a second of the stream would run past the peer's bounded queue at once.
TEST(machine_core, a_peer_s_stream_keeps_a_paced_machine_in_narrow_slices)
{
    sim::machine_set_realtime(true);
    sim::machine_peer_streaming(true);
    uint64_t sleeps = 0;
    sim::run_in_task([&] {
        const uint64_t s0 = sim::machine_wall_sleeps();
        dly_tsk(2500);
        sleeps = sim::machine_wall_sleeps() - s0;
    });
    sim::machine_peer_streaming(false);
    sim::machine_set_realtime(false);
    // 25 slices of 100 ms; once quiet, a wide slice a second would give about 13.
    EXPECT_GE(sleeps, 20u);
}

// Every input after a quiet spell finds the clock up to a wide slice ahead of the wall and takes
// it as the wall's now; the next quiet spell gives that back. Without it each such input would put
// the camera's clock further ahead of the wall for the rest of the run.
TEST(machine_core, inputs_after_quiet_spells_leave_the_clock_with_the_wall)
{
    sim::machine_set_realtime(true);
    constexpr int SPELLS = 3;
    double ahead_s = 0;
    sim::run_in_task([&] {
        static ID self;
        get_tid(&self);
        const sim::sim_time sim0 = sim::clock_now();
        const auto wall0 = std::chrono::steady_clock::now();
        for (int i = 0; i < SPELLS; ++i) {
            dly_tsk(1500); // quiet: the slices widen, the clock runs up to a second ahead
            // An input soon after the wide slice's start, when the clock is furthest ahead.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sim::machine_post([] { iwup_tsk(self); });
            }).detach();
            slp_tsk();
        }
        dly_tsk(1500);
        const double sim_s = double(sim::clock_now() - sim0) / double(sim::SEC);
        ahead_s = sim_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    });
    sim::machine_set_realtime(false);
    // Up to one wide slice ahead is the quiet camera's way; more is a lead never given back.
    EXPECT_LE(ahead_s, 1.05);
}

TEST(machine_core, realtime_says_once_when_it_falls_behind)
{
    struct c {
        const char* name;
        bool realtime;
        int start_ms; // simulated time run unpaced first
        int steps;
        int long_ms, then_ms; // host time the second step and each other one take holding the CPU
        size_t said;
    };
    // Always behind: about three times what it takes to be told.
    for (const c& t : {c{"fast", false, 6000, 6, 150, 150, 0}, c{"paced, always behind", true, 6000, 12, 150, 150, 1},
                       c{"paced, one long step", true, 6000, 6, 350, 0, 0},
                       c{"paced, behind at the start", true, 0, 12, 150, 150, 0}}) {
        testing::internal::CaptureStderr();
        static c now;
        now = t;
        sim::run_in_task([] {
            dly_tsk(RELTIM(now.start_ms));
            sim::machine_set_realtime(now.realtime);
            for (int i = 0; i < now.steps; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? now.long_ms : now.then_ms));
                dly_tsk(20);
            }
        });
        const std::string err = testing::internal::GetCapturedStderr();
        sim::machine_set_realtime(false);
        size_t said = 0;
        for (size_t at = err.find("behind the wall clock"); at != std::string::npos;
             at = err.find("behind the wall clock", at + 1))
            ++said;
        EXPECT_EQ(said, t.said) << t.name << ": " << err;
    }
}

// A peer outside the machine that holds the clock (a host thread at work between two of its
// transfers) keeps simulated time standing however long it works in wall time: the task waiting
// a millisecond at a time meets what the peer posts after one millisecond, not after the seconds
// a free-running idle machine would have passed meanwhile.
TEST(machine_core, a_peer_holding_the_clock_keeps_simulated_time_standing)
{
    std::atomic<bool> seen{false};
    uint32_t at_ms = 0;
    sim::machine_peer_hold();
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sim::machine_post([&] { seen = true; });
        sim::machine_peer_release();
    });
    sim::run_in_task([&] {
        while (!seen)
            dly_tsk(1);
        SYSTIM t{};
        get_tim(&t);
        at_ms = uint32_t(systim_to_ms(t));
    });
    peer.join();
    EXPECT_EQ(at_ms, 1u);
}

TEST(machine_core, inputs_posted_from_host_threads_run_on_the_machine)
{
    g_log.clear();
    sim::harness_options opt;
    opt.tick = false;
    sim::machine_expect_input(true);
    std::thread feeder;
    sim::run_in_task(
        [&] {
            static ID self;
            get_tid(&self);
            feeder = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                sim::machine_post([] {
                    harness_note(std::string("posted ctx=") + std::to_string(sns_ctx()));
                    iwup_tsk(self);
                });
            });
            slp_tsk(); // no event at all: the machine waits for the input instead of dead-locking
            harness_note("woken");
        },
        opt);
    feeder.join();
    sim::machine_expect_input(false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 posted ctx=1", "0 woken"}));
}

} // namespace machine_core_test
