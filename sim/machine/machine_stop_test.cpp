// A machine that stops with its tasks in every state: each host stack unwinds, and the next
// machine in the same process starts from nothing that the last one left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"

namespace machine_stop_test {

std::vector<std::string> g_stop_log;

void note(const std::string& s) { g_stop_log.push_back(std::to_string(sim::clock_now() / sim::MS) + " " + s); }

ID make_task(PRI pri, TASK_FP fn)
{
    T_CTSK c{.tskatr = TA_ACT, .exinf = 0, .task = fn, .itskpri = pri, .stksz = 1024, .stk = nullptr};
    return acre_tsk(&c);
}

// Host threads of this process (every task thread that was not joined is still counted).
size_t host_threads()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n++;
    return n;
}

struct unwind_note {
    const char* who;
    ~unwind_note() { note(std::string(who) + " unwound"); }
};

TEST(machine_stop, tasks_in_every_state_unwind_and_the_next_machine_is_clean)
{
    const size_t threads = host_threads();
    g_stop_log.clear();
    sim::run_in_task([] {
        T_CMTX m{.mtxatr = TA_INHERIT, .ceilpri = 0};
        ASSERT_EQ(cre_mtx(1, &m), E_OK);
        // A holds the mutex and sleeps; B waits for it, then is suspended too (waiting-suspended);
        // C has run and is suspended while ready; D never ran and is suspended.
        make_task(10, [](VP_INT) {
            unwind_note n{"A"};
            loc_mtx(1);
            slp_tsk();
        });
        ID b = make_task(11, [](VP_INT) {
            unwind_note n{"B"};
            loc_mtx(1);
        });
        ID c = make_task(12, [](VP_INT) {
            unwind_note n{"C"};
            chg_pri(TSK_SELF, 20); // ready behind the body from here on
            note("C never runs again");
        });
        ASSERT_EQ(sus_tsk(b), E_OK);
        ASSERT_EQ(sus_tsk(c), E_OK);
        ID d = make_task(20, [](VP_INT) { note("D ran"); });
        ASSERT_EQ(sus_tsk(d), E_OK);
        // The body ends with dispatching disabled and the CPU locked.
        ASSERT_EQ(dis_dsp(), E_OK);
        ASSERT_EQ(loc_cpu(), E_OK);
        note("body ends");
    });
    std::sort(g_stop_log.begin() + 1, g_stop_log.end());
    EXPECT_EQ(g_stop_log, (std::vector<std::string>{"0 body ends", "0 A unwound", "0 B unwound", "0 C unwound"}));
    EXPECT_EQ(host_threads(), threads);

    g_stop_log.clear();
    sim::run_in_task([] {
        EXPECT_EQ(sns_loc(), FALSE);
        EXPECT_EQ(sns_dsp(), FALSE);
        EXPECT_EQ(sns_ctx(), FALSE);
        EXPECT_EQ(cpu_cpsr_read() & CPSR_I, 0u);
        T_RTSK r{};
        for (ID id = 2; id <= 5; id++)
            EXPECT_EQ(ref_tsk(id, &r), E_NOEXS) << id;
        T_CMTX m{.mtxatr = TA_INHERIT, .ceilpri = 0};
        EXPECT_EQ(cre_mtx(1, &m), E_OK);
        EXPECT_EQ(loc_mtx(1), E_OK);
        PRI p = 0;
        EXPECT_EQ(get_pri(TSK_SELF, &p), E_OK);
        EXPECT_EQ(p, 16);
        make_task(5, [](VP_INT) { note("E ran"); });
        EXPECT_EQ(dly_tsk(2), E_OK);
        note("body ends");
    });
    EXPECT_EQ(g_stop_log, (std::vector<std::string>{"0 E ran", "2 body ends"}));
    EXPECT_EQ(host_threads(), threads);
}

TEST(machine_stop, a_halt_with_the_cpu_locked_and_tasks_waiting_leaves_nothing_behind)
{
    const size_t threads = host_threads();
    g_stop_log.clear();
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            T_CSEM cs{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 1};
            ASSERT_EQ(cre_sem(1, &cs), E_OK);
            make_task(10, [](VP_INT) {
                unwind_note n{"W"};
                twai_sem(1, 1000);
            });
            make_task(12, [](VP_INT) {
                unwind_note n{"H"};
                loc_cpu();
                dis_dsp();
                cpu_halt(7, "halt while locked");
            });
            dly_tsk(5);
            ADD_FAILURE() << "the body ran after the halt";
        },
        opt);
    EXPECT_EQ(status, 7);
    std::sort(g_stop_log.begin(), g_stop_log.end());
    EXPECT_EQ(g_stop_log, (std::vector<std::string>{"0 H unwound", "0 W unwound"}));
    EXPECT_EQ(host_threads(), threads);

    g_stop_log.clear();
    status = sim::run_in_task([] {
        EXPECT_EQ(sns_loc(), FALSE);
        EXPECT_EQ(sns_dsp(), FALSE);
        T_RSEM r{};
        EXPECT_EQ(ref_sem(1, &r), E_NOEXS);
        make_task(10, [](VP_INT) { note("X ran"); });
        EXPECT_EQ(dly_tsk(3), E_OK);
        note("body ends");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(g_stop_log, (std::vector<std::string>{"0 X ran", "3 body ends"}));
}

// A host thread's waits hear of every stop, a halt as much as the body's end, through the wakers
// alive then; a stop is told with the machine already stopping, and each machine has a run number
// of its own.
TEST(machine_stop, every_stop_wakes_the_wakers_alive_then)
{
    std::vector<std::string> heard;
    auto waker = std::make_unique<sim::machine_stop_waker>([&heard] {
        heard.push_back(std::string(sim::machine_stopping() ? "stopping " : "running ") +
                        std::to_string(sim::machine_run_number()));
    });
    uint64_t first = 0, second = 0;
    sim::run_in_task([&first] {
        first = sim::machine_run_number();
        EXPECT_FALSE(sim::machine_stopping());
    });
    sim::harness_options opt;
    opt.allow_halt = true;
    EXPECT_EQ(sim::run_in_task(
                  [&second] {
                      second = sim::machine_run_number();
                      cpu_halt(7, "a halt");
                  },
                  opt),
              7);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(heard, (std::vector<std::string>{"stopping " + std::to_string(first), "stopping " + std::to_string(second)}));
    // One gone hears nothing more.
    waker.reset();
    sim::run_in_task([] {});
    EXPECT_EQ(heard.size(), 2u);
}

} // namespace machine_stop_test
