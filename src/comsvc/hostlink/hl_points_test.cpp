// Event points beyond plain breakpoints, through the host agent: step points in ARM and Thumb
// code, conditions evaluated when a task reaches a point, and action points.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "sim/soc/regs.h"
#include "src/comsvc/hostlink/brs_service.h"
#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/dbg_conditions.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/hl_test_link.h"
#include "src/comsvc/hostlink/kstat_module.h"

namespace hl_points_test {

using hostlink::bytes;
using hostlink::get32;

constexpr uint32_t ARM_A = 0xc0104000u;
// Two bytes past a word boundary, so this halfword is the upper half of the little-endian word at
// THUMB_B - 2; a test can then check that planting a 16-bit point leaves the lower half alone.
constexpr uint32_t THUMB_B = 0xc0104102u;
constexpr uint32_t MEMW = 0xc0104200u;
constexpr uint32_t POINT_NOP = 0xe1a00000u;
constexpr uint16_t TNOP = 0x46c0;

uint32_t point_word_at(uint32_t a) { return hl_get32(static_cast<const uint8_t*>(dram_virt(a))); }
uint16_t half_at(uint32_t a) { return hl_get16(static_cast<const uint8_t*>(dram_virt(a))); }

// The port keeps a reference to ag, so ag must be declared before it, and the destructor detaches
// the port while both members still exist. Both instructions are written afresh for the tests to
// compare against.
struct session {
    hostlink::agent ag{hostlink::agent::options{}};
    hltest::agent_port port{ag};
    session()
    {
        hltest::start_runtime();
        sim::dcc_attach(&port);
        hl_put32(static_cast<uint8_t*>(dram_virt(ARM_A)), POINT_NOP);
        hl_put16(static_cast<uint8_t*>(dram_virt(THUMB_B)), TNOP);
    }
    ~session() { sim::dcc_attach(nullptr); }
    bytes dbg(const bytes& req) { return hltest::call(ag, HL_PORT_DBG, req, 1400).payload; }
    bytes dbg(std::initializer_list<uint32_t> w) { return dbg(hltest::words(w)); }
    // A continue whose stop report comes later.
    struct pending {
        bool done = false;
        bytes report;
    };
    // Returns at once. The callback fills p by reference when the stop report arrives, so p must
    // outlive the answer.
    void cont(pending& p, std::initializer_list<uint32_t> w)
    {
        ag.request(HL_PORT_DBG, hltest::words(w), 1400, [&p](const hostlink::reply_t& r) {
            p.report = r.payload;
            p.done = true;
        });
    }
};

// A task's code path: an ARM instruction at ARM_A, then a Thumb one at THUMB_B (reached by a
// branch with the Thumb bit set); r0 counts the passes, memory at MEMW holds 0x100 + the pass.
struct runner_t {
    int limit;
    std::atomic<int> passes{0};
    std::atomic<bool> done{false};
    uint32_t regs[18] = {};
    // The last nonzero r2 found after a pass. The runner clears r2 at the start of each pass, so a
    // value here was written from outside while the task stood at a point.
    uint32_t r2_seen = 0;
};

void runner(VP_INT x)
{
    auto* w = reinterpret_cast<runner_t*>(x);
    for (int i = 0; i < w->limit; ++i) {
        w->regs[0] = uint32_t(i);
        // Falls 3, 2, 1, 0 and then wraps to 0xffffffff on pass 4, which lets the conditions tell
        // a signed comparison from an unsigned one.
        w->regs[1] = uint32_t(3 - i);
        w->regs[2] = 0;
        hl_put32(static_cast<uint8_t*>(dram_virt(MEMW)), 0x100u + uint32_t(i));
        dbg_execute_at(ARM_A, w->regs);
        dbg_execute_thumb_at(THUMB_B | 1, w->regs);
        if (w->regs[2])
            w->r2_seen = w->regs[2];
        ++w->passes;
        dly_tsk(5);
    }
    // The last use of w: once a test sees done, the runner_t on its stack may go out of scope
    // although the task has still to exit.
    w->done = true;
    ext_tsk();
}

TEST(hostlink_points, step_points_in_arm_and_thumb_code)
{
    sim::run_in_task([] {
        session s;
        runner_t w{3};
        // Created with TA_NULL, the task waits for act_tsk, so the point can be planted and
        // inspected before the first pass begins.
        const ID task = sim::harness_task(20, runner, VP_INT(&w), TA_NULL);
        ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(task), 1}), hltest::words({4}));

        // An ARM step point: planted at the continue, the task stops there, the word comes back.
        session::pending p1;
        // The fourth and fifth words are the step targets, zero for none, and a 1 in the sixth
        // marks them as Thumb.
        s.cont(p1, {0x20008, 1, 1, ARM_A, 0, 0, 0, 0x11, 0});
        ASSERT_TRUE(hltest::wait_for([&] { return point_word_at(ARM_A) != POINT_NOP; }));
        EXPECT_EQ(point_word_at(ARM_A), DBG_EVP_STEP);
        act_tsk(task);
        ASSERT_TRUE(hltest::wait_for([&] { return p1.done; }));
        ASSERT_GE(p1.report.size(), 44u);
        EXPECT_EQ(get32(p1.report.data()), 3u);
        EXPECT_EQ(get32(p1.report.data() + 12), ARM_A);
        EXPECT_EQ(point_word_at(ARM_A), POINT_NOP) << "the step point gives its instruction back";

        // A Thumb step point from the Thumb bit of the address: a 16-bit point whose side word
        // says step point; the task stops at the halfword with the Thumb state in cpsr.
        session::pending p2;
        s.cont(p2, {0x20008, 1, 1, THUMB_B | 1, 0, 0, 0, 0, 0});
        ASSERT_TRUE(hltest::wait_for([&] { return p2.done || half_at(THUMB_B) != TNOP; }));
        // The mask 0xFE03 leaves bits 2 to 8 out of the comparison, so the check holds whichever
        // side word the point got; with side word 0 the halfword reads exactly 0xDE01.
        EXPECT_EQ(half_at(THUMB_B) & 0xFE03, 0xDE01);
        EXPECT_EQ(point_word_at(THUMB_B - 2) & 0xffff, POINT_NOP & 0xffff) << "the halfword beside it is untouched";
        ASSERT_TRUE(hltest::wait_for([&] { return p2.done; }));
        EXPECT_EQ(get32(p2.report.data()), 3u);
        EXPECT_EQ(get32(p2.report.data() + 12), THUMB_B);
        EXPECT_EQ(half_at(THUMB_B), TNOP);
        // The mask 0x10001 asks for registers 0 and 16. The answer has a head word, then the
        // values in ascending order: r0 at byte 4 and cpsr at byte 8, whose bit 0x20 is the Thumb
        // state.
        const bytes regs = s.dbg({0x20004, 1, 2, 0x10001, 0, 0, 0, 0, 0});
        ASSERT_EQ(regs.size(), 12u);
        EXPECT_EQ(get32(regs.data() + 4), 0u) << "r0: first pass";
        EXPECT_NE(get32(regs.data() + 8) & 0x20, 0u) << "Thumb state";
        // The task goes on with what the debugger wrote into its registers.
        EXPECT_EQ(s.dbg({0x20005, 1, 1, 0x4, 0, 0, 0, 0, 0, 0x1234}), hltest::words({0}));

        // Both targets Thumb, by the flag: the second pass stops at the first that it reaches.
        session::pending p3;
        // The task still stands at THUMB_B, which is itself a target. The report must name ARM_A,
        // so going on from a point may not stop at the same place again before its instruction has
        // run.
        s.cont(p3, {0x20008, 1, 1, THUMB_B, ARM_A, 1, 0, 0, 0});
        ASSERT_TRUE(hltest::wait_for([&] { return p3.done; }));
        EXPECT_EQ(get32(p3.report.data() + 12), ARM_A);
        EXPECT_EQ(half_at(THUMB_B), TNOP) << "every step point goes at the stop";
        EXPECT_EQ(point_word_at(ARM_A), POINT_NOP);
        EXPECT_EQ(w.r2_seen, 0x1234u);

        EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
        EXPECT_TRUE(hltest::wait_for([&] { return w.done.load(); }));
        EXPECT_EQ(w.passes, 3);
    });
}

// Both tasks run the same code, but only one is being debugged. The passer goes over the point
// twice before the debugged task starts; the point must survive both passes, because the debugged
// task then has to stop at it.
TEST(hostlink_points, a_step_point_of_another_context_is_stepped_over)
{
    sim::run_in_task([] {
        session s;
        runner_t idle{1}, other{2};
        const ID debugged = sim::harness_task(20, runner, VP_INT(&idle), TA_NULL);
        const ID passer = sim::harness_task(20, runner, VP_INT(&other), TA_NULL);
        ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(debugged), 1}), hltest::words({4}));
        session::pending p;
        s.cont(p, {0x20008, 1, 1, THUMB_B | 1, 0, 0, 0, 0, 0});
        ASSERT_TRUE(hltest::wait_for([&] { return half_at(THUMB_B) != TNOP; }));
        act_tsk(passer);
        EXPECT_TRUE(hltest::wait_for([&] { return other.done.load(); })) << "another task runs through";
        EXPECT_FALSE(p.done);
        act_tsk(debugged);
        ASSERT_TRUE(hltest::wait_for([&] { return p.done; }));
        EXPECT_EQ(get32(p.report.data() + 12), THUMB_B);
        EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
        EXPECT_TRUE(hltest::wait_for([&] { return idle.done.load(); }));
    });
}

// One condition as the host sends it: 20 bytes, or 16 for the last.
struct cond {
    uint8_t source, op, is_signed;
    // operand is a register index or a memory address, and 0 for hit counts. What is read is ANDed
    // with mask before it is compared with value. join links a condition to the next one: 0 is
    // and, 1 is or.
    uint32_t operand, mask, value, join;
};

bytes point_request(uint32_t ctx, uint32_t address, bool thumb, uint32_t action, const std::vector<cond>& cs,
                    uint16_t kind = 1)
{
    // The request itself names the instruction to put back, since memory may already hold the word
    // of another point at that address.
    const uint32_t replaced = thumb ? TNOP : POINT_NOP;
    // The fifth word holds kind in its low half and the number of conditions in its high half, so
    // one condition gives 0x10001. The last word holds the Thumb bit below the action code: action
    // 0x55 in Thumb code gives 0xab, and action 0 asks for a stop.
    bytes b = hltest::words({0x20006, 1, ctx, address, kind | uint32_t(cs.size()) << 16, replaced,
                             (thumb ? 1u : 0u) | action << 1});
    for (size_t i = 0; i < cs.size(); ++i) {
        const cond& c = cs[i];
        hostlink::put32(b, c.source | uint32_t(c.op) << 8 | uint32_t(c.is_signed) << 16);
        hostlink::put32(b, c.operand);
        hostlink::put32(b, c.mask);
        hostlink::put32(b, c.value);
        // The last condition has nothing to join to, so two conditions take 20 + 16 = 36 bytes
        // after the 28-byte head.
        if (i + 1 < cs.size())
            hostlink::put32(b, c.join);
    }
    return b;
}

TEST(hostlink_points, a_conditional_point_stops_only_when_its_conditions_hold)
{
    struct Case {
        const char* name;
        bool thumb;
        // Memory holds 0x100 + the pass: under mask 0xff it equals 5 on pass 5, the halfword first
        // differs from 0x100 on pass 1, and the low byte first exceeds 6 on pass 7. r1 is 3 - the
        // pass: it is 1 on pass 2, and -1, below zero when signed, on pass 4.
        std::vector<cond> conds;
        // Hits count from 1 and passes from 0, so the fifth hit is pass 4. In the and/or case r0
        // == 2 comes with only three hits, so the first pair fails and r0 == 6 stops the task; if
        // or bound tighter, r0 would have to be 2 and the task would never stop.
        uint32_t stop_pass; // r0 of the pass that stops
    } cases[] = {
        {"register equal", false, {{DBG_COND_REG, DBG_CMP_EQ, 0, 0, ~0u, 3, 0}}, 3},
        {"hit count reaches 5", false, {{DBG_COND_HITS, DBG_CMP_GE, 0, 0, ~0u, 5, 0}}, 4},
        {"memory word under a mask", false, {{DBG_COND_MEM32, DBG_CMP_EQ, 0, MEMW, 0xff, 5, 0}}, 5},
        {"memory halfword differs", true, {{DBG_COND_MEM16, DBG_CMP_NE, 0, MEMW, ~0u, 0x100, 0}}, 1},
        {"memory byte above", true, {{DBG_COND_MEM8, DBG_CMP_GT, 0, MEMW, ~0u, 0x06, 0}}, 7},
        {"signed below zero", false, {{DBG_COND_REG, DBG_CMP_LT, 1, 1, ~0u, 0, 0}}, 4},
        {"unsigned: r1 at most 1", false, {{DBG_COND_REG, DBG_CMP_LE, 0, 1, ~0u, 1, 0}}, 2},
        {"and binds tighter than or", false,
         {{DBG_COND_REG, DBG_CMP_EQ, 0, 0, ~0u, 2, 0}, {DBG_COND_HITS, DBG_CMP_GE, 0, 0, ~0u, 10, 1},
          {DBG_COND_REG, DBG_CMP_EQ, 0, 0, ~0u, 6, 0}},
         6},
        {"both halves of an and", true,
         {{DBG_COND_REG, DBG_CMP_GE, 0, 0, ~0u, 2, 0}, {DBG_COND_MEM32, DBG_CMP_EQ, 0, MEMW, ~0u, 0x103, 0}}, 3},
    };
    sim::run_in_task([&] {
        session s;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            runner_t w{9};
            const ID task = sim::harness_task(20, runner, VP_INT(&w), TA_NULL);
            ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(task), 1}), hltest::words({4}));
            const uint32_t at = c.thumb ? THUMB_B : ARM_A;
            ASSERT_EQ(s.dbg(point_request(1, at, c.thumb, 0, c.conds)), hltest::words({0}));
            session::pending p;
            s.cont(p, {0x20008, 1, 0, 0, 0, 0, 0, 0, 0});
            // The point has to be in memory before the task starts, or early passes could go by
            // without being counted as hits.
            hltest::wait_for([&] { return c.thumb ? half_at(at) != TNOP : point_word_at(at) != POINT_NOP; });
            act_tsk(task);
            // Waiting for either end lets a condition that never holds fail as soon as the runner
            // finishes, not after the full time limit.
            ASSERT_TRUE(hltest::wait_for([&] { return p.done || w.done; }));
            ASSERT_TRUE(p.done) << "never stopped";
            EXPECT_EQ(get32(p.report.data() + 12), at);
            EXPECT_EQ(s.dbg({0x20004, 1, 1, 1, 0, 0, 0, 0, 0}), hltest::words({1, c.stop_pass}));
            EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
            EXPECT_TRUE(hltest::wait_for([&] { return w.done.load(); }));
            EXPECT_EQ(point_word_at(ARM_A), POINT_NOP);
            EXPECT_EQ(half_at(THUMB_B), TNOP);
        }
    });
}

TEST(hostlink_points, malformed_conditions_are_refused)
{
    struct Case {
        const char* name;
        // Register 18 is one past the 18-word record, while MEMW + 2 lies in DRAM and is wrong
        // only as the address of a word.
        std::vector<cond> conds;
    } cases[] = {
        {"register beyond the record", {{DBG_COND_REG, DBG_CMP_EQ, 0, 18, ~0u, 0, 0}}},
        {"unknown source", {{9, DBG_CMP_EQ, 0, 0, ~0u, 0, 0}}},
        {"unknown comparison", {{DBG_COND_REG, 6, 0, 0, ~0u, 0, 0}}},
        {"memory outside DRAM", {{DBG_COND_MEM32, DBG_CMP_EQ, 0, 0x60003000u, ~0u, 0, 0}}},
        {"memory word not aligned", {{DBG_COND_MEM32, DBG_CMP_EQ, 0, MEMW + 2, ~0u, 0, 0}}},
        {"unknown join", {{DBG_COND_HITS, DBG_CMP_EQ, 0, 0, ~0u, 0, 7}, {DBG_COND_HITS, DBG_CMP_EQ, 0, 0, ~0u, 0, 0}}},
        {"five conditions", std::vector<cond>(5, cond{DBG_COND_HITS, DBG_CMP_EQ, 0, 0, ~0u, 0, 0})},
    };
    sim::run_in_task([&] {
        session s;
        runner_t w{1};
        const ID task = sim::harness_task(20, runner, VP_INT(&w), TA_NULL);
        ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(task), 0}), hltest::words({1}));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const bytes r = s.dbg(point_request(1, ARM_A, false, 0, c.conds));
            ASSERT_EQ(r.size(), 4u);
            EXPECT_LT(int32_t(get32(r.data())), 0);
            EXPECT_EQ(point_word_at(ARM_A), POINT_NOP) << "nothing armed";
        }
        // Condition data cut short.
        bytes cut = point_request(1, ARM_A, false, 0, {{DBG_COND_HITS, DBG_CMP_EQ, 0, 0, ~0u, 0, 0}});
        // Dropping four bytes removes the comparison value while the head still announces one
        // condition; the answer is -2, not the -1 given below for a second conditional point.
        cut.resize(cut.size() - 4);
        EXPECT_EQ(s.dbg(cut), hltest::words({uint32_t(-2)}));
        // Two conditional breakpoints cannot share an address; a plain one can.
        const std::vector<cond> one{{DBG_COND_HITS, DBG_CMP_GE, 0, 0, ~0u, 1, 0}};
        EXPECT_EQ(s.dbg(point_request(1, ARM_A, false, 0, one)), hltest::words({0}));
        EXPECT_EQ(s.dbg(point_request(1, ARM_A, false, 0, one)), hltest::words({uint32_t(-1)}));
        EXPECT_EQ(s.dbg(point_request(1, ARM_A, false, 0, {})), hltest::words({0}));
        // The clear request lists points as pairs of address and action. Action 0 covers the
        // conditional and the plain point alike, so one pair takes both away.
        EXPECT_EQ(s.dbg({0x20007, 1, 1, ARM_A, 0}), hltest::words({0}));
        EXPECT_EQ(point_word_at(ARM_A), POINT_NOP) << "both points cleared, the instruction back";
        EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
    });
}

TEST(hostlink_points, action_points_report_and_drive_the_trace)
{
    sim::run_in_task([] {
        session s;
        // This runner is never activated. The hits come from tasks that are not being debugged,
        // and the action points must fire for them too.
        runner_t idle{1};
        const ID dbg_task = sim::harness_task(20, runner, VP_INT(&idle), TA_NULL);
        ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(dbg_task), 0}), hltest::words({1}));
        // Action 0x77 at the ARM point, action 0x55 at the Thumb point from the third hit on.
        ASSERT_EQ(s.dbg(point_request(1, ARM_A, false, 0x77, {})), hltest::words({0}));
        ASSERT_EQ(s.dbg(point_request(1, THUMB_B, true, 0x55, {{DBG_COND_HITS, DBG_CMP_GE, 0, 0, ~0u, 3, 0}})),
                  hltest::words({0}));
        EXPECT_NE(point_word_at(ARM_A) & (1u << 6), 0u) << "an action point carries bit 6";
        runner_t w{5};
        const ID task = sim::harness_task(20, runner, VP_INT(&w));
        ASSERT_TRUE(hltest::wait_for([&] { return w.done.load(); })) << "action points never stop a task";
        (void)task;
        // 5 + 3 events: the queue holds 8, oldest first, {address, action code}.
        std::vector<bytes> got;
        // The ARM point fires on all five passes and the Thumb point on the third to fifth, so the
        // queue reads A, A, A, B, A, B, A, B: entry 3 is the first Thumb event and entry 7 the
        // last.
        for (int i = 0; i < 8; ++i)
            got.push_back(s.dbg({0x20011}));
        EXPECT_EQ(got[0], hltest::words({ARM_A, 0x77}));
        EXPECT_EQ(got[2], hltest::words({ARM_A, 0x77}));
        EXPECT_EQ(got[3], hltest::words({THUMB_B, 0x55})) << "third pass: the Thumb point fires";
        EXPECT_EQ(got[7], hltest::words({THUMB_B, 0x55}));
        // Nothing queued: the fetch waits; a cancel answers it with 0x40.
        bool fetched = false;
        bytes waiting;
        s.ag.request(HL_PORT_DBG, hltest::words({0x20011}), 1400, [&](const hostlink::reply_t& r) {
            waiting = r.payload;
            fetched = true;
        });
        // A predicate that never holds turns wait_for into a plain delay of 20 simulated
        // milliseconds.
        hltest::wait_for([&] { return false; }, 20);
        EXPECT_FALSE(fetched);
        EXPECT_EQ(s.dbg({0x20012, 2, 0}), hltest::words({0}));
        ASSERT_TRUE(hltest::wait_for([&] { return fetched; }));
        EXPECT_EQ(waiting, hltest::words({0, 0x40}));

        // The trace: 0x10 starts recording for the debugger, 0x20 stops it.
        EXPECT_EQ(s.dbg({0x20007, 2, 1, ARM_A, 0x77, THUMB_B, 0x55}), hltest::words({0}));
        ASSERT_EQ(hltest::call(s.ag, HL_PORT_BRS, hltest::words({0x10007, 0, 4096, 0}), 20).payload.size(), 4u);
        const auto* ctl = static_cast<const uint8_t*>(dram_virt(trace_ctl_phys()));
        EXPECT_EQ(hl_get32(ctl + TC_STATE) & TRACE_RECORDING, 0u);
        ASSERT_EQ(s.dbg(point_request(1, ARM_A, false, 0x10, {})), hltest::words({0}));
        // The stop depends on r0 == 1. A runner with one pass therefore leaves the trace on, while
        // one with two passes reaches the stop after ARM_A on its second pass and leaves it off.
        ASSERT_EQ(s.dbg(point_request(1, THUMB_B, true, 0x20, {{DBG_COND_REG, DBG_CMP_EQ, 0, 0, ~0u, 1, 0}})),
                  hltest::words({0}));
        runner_t once{1};
        sim::harness_task(20, runner, VP_INT(&once));
        ASSERT_TRUE(hltest::wait_for([&] { return once.done.load(); }));
        EXPECT_NE(hl_get32(ctl + TC_STATE) & TRACE_RECORDING, 0u) << "started, not yet stopped (r0 is 0)";
        runner_t twice{2};
        sim::harness_task(20, runner, VP_INT(&twice));
        ASSERT_TRUE(hltest::wait_for([&] { return twice.done.load(); }));
        EXPECT_EQ(hl_get32(ctl + TC_STATE) & TRACE_RECORDING, 0u) << "stopped at r0 == 1";
        EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
        EXPECT_EQ(point_word_at(ARM_A), POINT_NOP);
        EXPECT_EQ(half_at(THUMB_B), TNOP);
    });
}

TEST(hostlink_points, thumb_trace_points_share_a_halfword_with_a_host_point)
{
    sim::run_in_task([] {
        session s;
        runner_t idle{1};
        const ID dbg_task = sim::harness_task(20, runner, VP_INT(&idle), TA_NULL);
        ASSERT_EQ(s.dbg({0x2000d, 1, uint32_t(dbg_task), 0}), hltest::words({1}));
        // The words after the address say Thumb, the original halfword and the number of samples,
        // here none. Trace point and host point then share the halfword, which turns back to TNOP
        // only when the second of them is removed.
        EXPECT_EQ(s.dbg({0x2000b, 1, THUMB_B, 1, TNOP, 0}), hltest::words({0}));
        EXPECT_EQ(half_at(THUMB_B), 0xDE01) << "side word 0";
        EXPECT_EQ(s.dbg(point_request(1, THUMB_B, true, 0, {})), hltest::words({0}));
        EXPECT_EQ(half_at(THUMB_B), 0xDE01) << "the host point joins the same side word";
        EXPECT_EQ(s.dbg({0x2000c, 1, THUMB_B}), hltest::words({0}));
        EXPECT_EQ(half_at(THUMB_B), 0xDE01) << "the host point stays";
        EXPECT_EQ(s.dbg({0x20007, 1, 1, THUMB_B, 0}), hltest::words({0}));
        EXPECT_EQ(half_at(THUMB_B), TNOP);
        EXPECT_EQ(s.dbg({0x2000e, 1}), hltest::words({0}));
    });
}

TEST(hostlink_points, trace_point_samples_are_recorded_after_the_point)
{
    sim::run_in_task([] {
        session s;
        ASSERT_EQ(hltest::call(s.ag, HL_PORT_BRS, hltest::words({0x10007, 0, 4096, 0}), 20).payload.size(), 4u);
        auto* ctl = static_cast<uint8_t*>(dram_virt(trace_ctl_phys()));
        hl_put32(ctl + TC_START, 1); // any event starts recording
        hl_put32(ctl + TC_START + 4 + 4, 0xffffffffu);
        hl_put32(ctl + TC_START + 4 + 8, 0xffffffffu);
        hl_put32(ctl + TC_START + 4 + 16, 1);
        struct Case {
            const char* name;
            uint32_t address, bits;
        } refused[] = {
            {"12 bits", MEMW, 12},
            {"unaligned word", MEMW + 1, 32},
            {"outside DRAM", 0x60003000u, 32},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(s.dbg({0x2000b, 1, ARM_A, 0, POINT_NOP, 1, c.address, c.bits}), hltest::words({uint32_t(-1)}));
            EXPECT_EQ(point_word_at(ARM_A), POINT_NOP);
        }
        // Each sample is an address and a width in bits. On pass 0 MEMW holds 0x100, so the word
        // reads 0x100 and the byte at MEMW + 1, being little-endian, reads 0x01.
        EXPECT_EQ(s.dbg({0x2000b, 1, THUMB_B, 1, TNOP, 2, MEMW, 32, MEMW + 1, 8}), hltest::words({0}));
        runner_t w{1};
        sim::harness_task(20, runner, VP_INT(&w));
        ASSERT_TRUE(hltest::wait_for([&] { return w.done.load(); }));
        // One pass gives three records of 32 bytes: the point itself (0x20, with its address at
        // byte 8), then one 0x21 record per sample in the order of the request, with the value at
        // byte 8.
        ASSERT_EQ(hl_get32(ctl + TC_COUNT), 3u);
        const auto* ring = static_cast<const uint8_t*>(dram_virt(hl_get32(ctl + TC_BUFFER)));
        EXPECT_EQ(ring[0], 0x20);
        EXPECT_EQ(hl_get32(ring + 8), THUMB_B);
        EXPECT_EQ(ring[32], 0x21);
        EXPECT_EQ(hl_get32(ring + 32 + 8), 0x100u) << "the word sample";
        EXPECT_EQ(ring[64], 0x21);
        EXPECT_EQ(hl_get32(ring + 64 + 8), 0x01u) << "the byte sample";
        EXPECT_EQ(s.dbg({0x2000c, 1, THUMB_B}), hltest::words({0}));
        EXPECT_EQ(half_at(THUMB_B), TNOP);
    });
}

// Sleeping 50 times makes the kernel dispatch this task again and again, and keeps it alive while
// the test takes its snapshot some 20 ms later.
void busy(VP_INT)
{
    for (int i = 0; i < 50; ++i)
        dly_tsk(1);
    ext_tsk();
}

TEST(hostlink_modules, slot_3_holds_the_kernel_run_statistics)
{
    sim::run_in_task([] {
        session s;
        hl_debug_services_set(1);
        const ID worker = sim::harness_task(20, busy, 0);
        hltest::wait_for([&] { return false; }, 20);
        auto brs = [&](std::initializer_list<uint32_t> w) { return hltest::call(s.ag, HL_PORT_BRS, hltest::words(w), 20).payload; };
        EXPECT_EQ(brs({0x20001, 3}), hltest::words({0, KSTAT_INFO, 0}));
        const bytes q = brs({0x20004, 3});
        ASSERT_EQ(q.size(), 12u);
        const uint32_t tasks = get32(q.data() + 4);
        EXPECT_GE(tasks, 4u) << "the runtime's tasks and ours";
        EXPECT_EQ(brs({0x20002, 3}), hltest::words({0, 0, 0}));

        const bytes snap = brs({0x20005, 3});
        ASSERT_EQ(snap.size(), 12u);
        ASSERT_EQ(get32(snap.data()), 0u);
        const uint32_t at = get32(snap.data() + 4), len = get32(snap.data() + 8);
        ASSERT_GT(len, 4u * (KSTAT_HEAD_WORDS + 2));
        bool read = false;
        bytes b;
        s.ag.mem_read(at, len, [&](bool ok, const bytes& data) {
            read = ok;
            b = data;
        });
        ASSERT_TRUE(hltest::wait_for([&] { return read; }, 5000));
        ASSERT_EQ(b.size(), len);
        EXPECT_EQ(get32(b.data()), 1u) << "layout";
        EXPECT_GT(uint64_t(get32(b.data() + 4)) << 32 | get32(b.data() + 8), 0u) << "system time";
        EXPECT_NE(get32(b.data() + 28), 0u) << "the service's own task runs the snapshot";
        size_t p = 4 * KSTAT_HEAD_WORDS;
        const uint32_t n = get32(b.data() + p);
        // The first count came from an earlier request, so the two agree only while no task is
        // created or deleted in between.
        EXPECT_EQ(n, tasks);
        p += 4;
        bool found = false;
        for (uint32_t i = 0; i < n; ++i, p += 4 * KSTAT_TASK_WORDS) {
            ASSERT_LE(p + 4 * KSTAT_TASK_WORDS, b.size());
            if (get32(b.data() + p) == uint32_t(worker)) {
                found = true;
                EXPECT_EQ(get32(b.data() + p + 8), 20u) << "priority";
                EXPECT_GT(get32(b.data() + p + 24), 0u) << "dispatches";
            }
        }
        EXPECT_TRUE(found) << "the worker task is listed";
        ASSERT_LE(p + 4, b.size());
        const uint32_t m = get32(b.data() + p);
        // After the task records come an interrupt count and its records. Asking for the exact
        // size also catches a record width that differs from the constants.
        EXPECT_EQ(p + 4 + 4 * KSTAT_INT_WORDS * m, b.size()) << "the interrupt records end the snapshot";
        EXPECT_EQ(brs({0x20006, 3, at}), hltest::words({0, 0, 0}));
        EXPECT_EQ(brs({0x20001, 4}), hltest::words({uint32_t(-15), 0, 0})) << "slot 4 stays empty";
        hl_debug_services_set(0);
    });
}

} // namespace hl_points_test
