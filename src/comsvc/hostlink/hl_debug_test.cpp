// The debug agent: a task stopped at an event point and let go again, an exception reported,
// trace points, a program started and ended as a task, and the services that stay off unless
// the user asks for them.
#include <gtest/gtest.h>

#include <atomic>

#include "sim/soc/regs.h"
#include "src/comsvc/hostlink/brs_service.h"
#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/hl_test_link.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace hl_debug_test {

using hostlink::bytes;
using hostlink::get32;

// Drives the debug agent through a simulated host that sends word lists and compares the replies.
// Each test body runs inside a task, because it delays, activates other tasks and polls their
// state. Most tests build a debug_attached, start worker tasks that pass through an address in
// DRAM, and set points at that address to see whether the workers stop. Requests that stay open
// until something happens go through the agent's request call with a callback; the others go
// through dbg, which hands back the reply.
constexpr uint32_t POINT = 0xc0100100u;
constexpr uint32_t POINT2 = 0xc0100200u;
constexpr uint32_t TRACEPT = 0xc0100300u;
constexpr uint32_t NOP = 0xe1a00000u;

// Joins a host agent to the simulated channel for the length of a test. The agent is declared
// before the port that refers to it, and the destructor detaches the port before either goes away.
// The three point addresses are filled with a known instruction, so a test can tell an armed point
// from an untouched word.
struct debug_attached {
    hostlink::agent ag;
    hltest::agent_port port{ag};
    debug_attached()
        : ag(hostlink::agent::options{})
    {
        hltest::start_runtime();
        sim::dcc_attach(&port);
        for (uint32_t a : {POINT, POINT2, TRACEPT})
            hl_put32(static_cast<uint8_t*>(dram_virt(a)), NOP);
    }
    ~debug_attached() { sim::dcc_attach(nullptr); }
    bytes dbg(std::initializer_list<uint32_t> w) { return hltest::call(ag, HL_PORT_DBG, hltest::words(w), 1400).payload; }
};

uint32_t word_at(uint32_t a) { return hl_get32(static_cast<const uint8_t*>(dram_virt(a))); }

// Shared between the test and its worker task, hence the atomics. It lives on the test's stack and
// is handed over as a plain address.
struct worker_t {
    uint32_t address;
    std::atomic<int> passes;
    std::atomic<bool> stop;
};

void worker(VP_INT x)
{
    auto* w = reinterpret_cast<worker_t*>(x);
    while (!w->stop) {
        dbg_execute_at(w->address);
        // Counted only after the call returns, so a count of 0 shows that the task is still held
        // at the point.
        ++w->passes;
        dly_tsk(10);
    }
    ext_tsk();
}

TEST(hostlink_debug, a_task_stops_at_an_event_point_and_runs_on)
{
    sim::run_in_task([] {
        debug_attached a;
        worker_t w{POINT, 0, false};
        const ID task = sim::harness_task(20, worker, VP_INT(&w), TA_NULL);
        EXPECT_EQ(a.dbg({0x20000, 0}), hltest::words({uint32_t(-3)})) << "command 0 is not supported";
        // Attaches context 1 to the task. The last word, 1, asks for an inactive context, and the
        // reply is 4; with 0 there, as in later tests, the reply is 1.
        EXPECT_EQ(a.dbg({0x2000d, 1, uint32_t(task), 1}), hltest::words({4})) << "attached, inactive";
        EXPECT_EQ(a.dbg({0x2000d, 2, 3, 0}), hltest::words({uint32_t(-9)})) << "a task above the agent";
        EXPECT_EQ(a.dbg({0x20006, 1, 1, POINT, 1, NOP, 0}), hltest::words({0}));
        EXPECT_EQ(word_at(POINT), NOP) << "not armed while the context is inactive";

        bool stopped = false;
        bytes report;
        // This request stays open until the task stops, so its reply comes through a callback
        // while the test goes on.
        a.ag.request(HL_PORT_DBG, hltest::words({0x20008, 1, 0, 0, 0, 0, 0, 0, 0}), 1400, [&](const hostlink::reply_t& r) {
            report = r.payload;
            stopped = true;
        });
        // Wait for the point to reach memory before activating the task, or the worker could run
        // through the address unhindered.
        ASSERT_TRUE(hltest::wait_for([&] { return word_at(POINT) != NOP; }));
        EXPECT_EQ(word_at(POINT), DBG_EVP_HOST | (1u << 16)) << "host point of context 1";
        act_tsk(task);
        ASSERT_TRUE(hltest::wait_for([&] { return stopped; }));
        // 44 fixed bytes, whose last word counts the points hit, then 12 bytes for the one point.
        ASSERT_EQ(report.size(), 44u + 12u);
        EXPECT_EQ(get32(report.data()), 3u) << "stopped at the event point's exception";
        EXPECT_EQ(get32(report.data() + 8), uint32_t(task));
        EXPECT_EQ(get32(report.data() + 12), POINT);
        EXPECT_EQ(get32(report.data() + 40), 1u);
        EXPECT_EQ(get32(report.data() + 44), POINT);
        EXPECT_EQ(word_at(POINT), NOP) << "points are disarmed while the context is stopped";
        EXPECT_EQ(w.passes, 0);
        // Mask 0x8000 has only bit 15 set, the program counter in ARM's register numbering, so the
        // count in front must be 1. The next request claims 2 for the same mask and is refused.
        EXPECT_EQ(a.dbg({0x20004, 1, 1, 0x8000, 0, 0, 0, 0, 0}), hltest::words({1, POINT}));
        EXPECT_EQ(a.dbg({0x20004, 1, 2, 0x8000, 0, 0, 0, 0, 0}), hltest::words({uint32_t(-1)}));
        EXPECT_EQ(a.dbg({0x20016, 1}), hltest::words({uint32_t(-8)})) << "stopped already";

        // Continue: the point at the task's pc stays disarmed and the task runs on.
        bool second = false;
        bytes report2;
        a.ag.request(HL_PORT_DBG, hltest::words({0x20008, 1, 0, 0, 0, 0, 0, 0, 0}), 1400, [&](const hostlink::reply_t& r) {
            report2 = r.payload;
            second = true;
        });
        // Three passes mean that the task went through the point's address again and again without
        // stopping, while the request is still unanswered.
        ASSERT_TRUE(hltest::wait_for([&] { return w.passes >= 3; }));
        EXPECT_FALSE(second);
        // Cancel the waiting continue: a stop report of reason 6.
        EXPECT_EQ(a.dbg({0x20012, 1, 1}), hltest::words({0}));
        ASSERT_TRUE(hltest::wait_for([&] { return second; }));
        EXPECT_EQ(get32(report2.data()), 6u);
        // Detach before asking the worker to end, and then wait until it is dormant, because w
        // goes away with this scope.
        EXPECT_EQ(a.dbg({0x2000e, 1}), hltest::words({0}));
        w.stop = true;
        EXPECT_TRUE(hltest::wait_for([&] { T_RTSK r{}; ref_tsk(task, &r); return r.tskstat == TTS_DMT; }));
    });
}

TEST(hostlink_debug, an_exception_outside_debugged_contexts_is_reported)
{
    sim::run_in_task([] {
        debug_attached a;
        worker_t idle{0, 0, false};
        worker_t hit{POINT2, 0, false};
        const ID other = sim::harness_task(20, worker, VP_INT(&idle), TA_NULL);
        const ID task = sim::harness_task(20, worker, VP_INT(&hit), TA_NULL);
        // Context 2 debugs another task; its active point sits where `task` will run.
        EXPECT_EQ(a.dbg({0x2000d, 2, uint32_t(other), 0}), hltest::words({1}));
        EXPECT_EQ(a.dbg({0x20006, 1, 2, POINT2, 1, NOP, 0}), hltest::words({0}));
        bool got = false;
        bytes ev;
        // Asks for the next exception; it stays unanswered until one happens.
        a.ag.request(HL_PORT_DBG, hltest::words({0x20017}), 1400, [&](const hostlink::reply_t& r) {
            ev = r.payload;
            got = true;
        });
        // Gives the request time to arrive before the worker hits the point.
        dly_tsk(5);
        act_tsk(task);
        ASSERT_TRUE(hltest::wait_for([&] { return got; }));
        // The second word is the address and the last one the task, which belongs to no context.
        EXPECT_EQ(ev, hltest::words({2, POINT2, 1, uint32_t(task)}));
        EXPECT_EQ(hit.passes, 0) << "the task stays stopped";
    });
}

TEST(hostlink_debug, trace_points_record_and_let_the_task_run)
{
    sim::run_in_task([] {
        debug_attached a;
        // The trace: configured with a ring the service allocates, recording from any event on.
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x10007, 0, 4096, 0}), 20).payload.size(), 4u);
        EXPECT_EQ(get32(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x10005}), 20).payload.data() + 4), 128u);
        // The test sets the control block in DRAM directly, in place of a request.
        auto* ctl = static_cast<uint8_t*>(dram_virt(trace_ctl_phys()));
        hl_put32(ctl + TC_START, 1);
        hl_put32(ctl + TC_START + 4 + 4, 0xffffffffu);
        hl_put32(ctl + TC_START + 4 + 8, 0xffffffffu);
        hl_put32(ctl + TC_START + 4 + 16, 1);

        // This point names no context, and the next check finds it armed as soon as the reply is
        // in.
        EXPECT_EQ(a.dbg({0x2000b, 1, TRACEPT, 0, NOP, 0}), hltest::words({0}));
        EXPECT_EQ(word_at(TRACEPT), DBG_EVP_TRACE);
        worker_t w{TRACEPT, 0, false};
        // Created without TA_NULL and never activated by hand: the worker starts by itself.
        const ID task = sim::harness_task(20, worker, VP_INT(&w));
        ASSERT_TRUE(hltest::wait_for([&] { return w.passes >= 3; })) << "a trace point does not stop";
        // At least one record for each of the three passes. The worker is still running, so the
        // number may be higher.
        EXPECT_GE(get32(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x10004}), 20).payload.data() + 4), 3u);
        // Clearing puts the original instruction back. A second clear finds no point at this
        // address and fails.
        EXPECT_EQ(a.dbg({0x2000c, 1, TRACEPT}), hltest::words({0}));
        EXPECT_EQ(word_at(TRACEPT), NOP);
        EXPECT_EQ(a.dbg({0x2000c, 1, TRACEPT}), hltest::words({uint32_t(-1)}));
        w.stop = true;
        (void)task;
        // Module commands on empty slots.
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20001, 2}), 20).payload, hltest::words({uint32_t(-15), 0, 0}));
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20001, 5}), 20).payload, hltest::words({uint32_t(-14), 0, 0}));
        // The kernel-object inspection in slot 1: a snapshot in the runtime heap, then freed.
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20001, 1}), 20).payload, hltest::words({0, 0x152, 0}));
        const bytes snap = hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20005, 1}), 20).payload;
        ASSERT_EQ(snap.size(), 12u);
        EXPECT_EQ(get32(snap.data()), 0u);
        // The snapshot is handed over as address and size, which the host would then read from
        // memory; here only the range and a size above 108 bytes are checked.
        EXPECT_TRUE(dram_contains(get32(snap.data() + 4), get32(snap.data() + 8)));
        EXPECT_GT(get32(snap.data() + 8), 27u * 4);
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20006, 1, get32(snap.data() + 4)}), 20).payload,
                  hltest::words({0, 0, 0}));
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_BRS, hltest::words({0x20006, 1, get32(snap.data() + 4)}), 20).payload,
                  hltest::words({uint32_t(-1), 0, 0})) << "freed once only";
    });
}

// Takes four words like any entry that can be registered, but adds only the first two, which makes
// the result easy to foresee.
intptr_t add_entry(uintptr_t a, uintptr_t b, uintptr_t, uintptr_t) { return intptr_t(a + b); }

TEST(hostlink_debug, a_program_is_started_and_ended_as_a_task)
{
    sim::run_in_task([] {
        debug_attached a;
        constexpr uint32_t ENTRY = 0xc0100400u;
        // Registering is what makes the address startable: the address 4 bytes further on is not
        // registered and is refused below.
        dbg_entry_register(ENTRY, add_entry);
        // Off unless the user asks for it.
        EXPECT_EQ(a.dbg({0x10002}), hltest::words({0, uint32_t(-1)}));
        hl_debug_services_set(1);
        // The reply holds the new task's ID and then 0; the refusal above had 0 for the ID and -1
        // behind it.
        const bytes created = a.dbg({0x10002});
        ASSERT_EQ(created.size(), 8u);
        const uint32_t task = get32(created.data());
        ASSERT_GT(task, 0u);
        EXPECT_EQ(get32(created.data() + 4), 0u);
        // More arguments than the record holds, or an entry the image does not offer: refused.
        EXPECT_EQ(a.dbg({0x10003, 7, task, ENTRY, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), hltest::words({0, uint32_t(-1)}));
        EXPECT_EQ(a.dbg({0x10003, 7, task, 0xc0100404u, 0}), hltest::words({0, uint32_t(-1)}));
        // The start request is answered when the program ends: {start word, exit value}.
        EXPECT_EQ(a.dbg({0x10003, 7, task, ENTRY, 2, 30, 12}), hltest::words({7, 42}));
        // The reply can come before the task has quite ended, so wait for the dormant state before
        // asking for its deletion.
        EXPECT_TRUE(hltest::wait_for([&] { return [&] { T_RTSK r{}; return ref_tsk(ID(task), &r) == E_OK && r.tskstat == TTS_DMT; }(); }));
        EXPECT_EQ(a.dbg({0x10005, task}), hltest::words({task, 0})) << "ended and deleted";
    });
}

TEST(hostlink_debug, the_trace_service_takes_no_address_the_host_may_not_touch)
{
    sim::run_in_task([] {
        debug_attached a;
        auto brs = [&](std::initializer_list<uint32_t> w) {
            return hltest::call(a.ag, HL_PORT_BRS, hltest::words(w), 20).payload;
        };
        // A ring at the host's address: only with hostdbg=on, and only inside DRAM.
        EXPECT_EQ(brs({0x10007, 0xc2000000u, 4096, 0}), hltest::words({uint32_t(-3)})) << "untrusted host";
        hl_debug_services_set(1);
        EXPECT_EQ(brs({0x10007, 0xbffff000u, 4096, 0}), hltest::words({uint32_t(-3)})) << "outside DRAM";
        EXPECT_EQ(brs({0x10007, 0xc2000000u, 4096, 0}), hltest::words({0})) << "trusted host";
        EXPECT_EQ(get32(brs({0x10005}).data() + 4), 128u);
        // A block of the runtime's own is never freed by the host's word, trusted or not; a
        // snapshot it was handed is, once.
        void* own = rt_malloc(64);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(brs({0x20006, 1, dram_phys(own)}), hltest::words({uint32_t(-1), 0, 0}));
        const bytes snap = brs({0x20005, 1});
        ASSERT_EQ(get32(snap.data()), 0u);
        EXPECT_EQ(brs({0x20006, 1, get32(snap.data() + 4)}), hltest::words({0, 0, 0}));
        // Freeing it here succeeds only because the block is still allocated, which shows that the
        // refused request did not release it after all.
        EXPECT_EQ(rt_free(own), 0) << "the runtime's block stayed allocated";
        hl_debug_services_set(0);
    });
}

TEST(hostlink_debug, the_memory_service_is_off_by_default_and_stays_in_dram)
{
    sim::run_in_task([] {
        debug_attached a;
        // Nothing is wrong with the address, so this request fails only because the service is
        // off.
        EXPECT_EQ(a.dbg({0x40009, 0xc0200000u, 8, 4}), hltest::words({uint32_t(-1)}));
        hl_debug_services_set(1);
        auto* mem = static_cast<uint8_t*>(dram_virt(0xc0201000u));
        for (int i = 0; i < 16; ++i)
            mem[i] = uint8_t(0x10 + i);
        // 7 bytes at an odd address, width 4: one filler byte in front.
        const bytes r = a.dbg({0x40009, 0xc0201001u, 7, 4});
        // A length word, 1 filler byte and 7 data bytes make 12; the length word says 8, because
        // it counts the filler too.
        ASSERT_EQ(r.size(), 4u + 1 + 7);
        EXPECT_EQ(get32(r.data()), 8u);
        EXPECT_EQ(bytes(r.begin() + 5, r.end()), (bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
        // One request for each way to leave the permitted range. The write claims 64 bytes but
        // brings one word, and the gather asks for 64 bytes against a total of 4.
        struct Case {
            const char* name;
            std::initializer_list<uint32_t> req;
        } refused[] = {
            {"read below DRAM", {0x40009, 0x1000, 4, 4}},
            {"read across DRAM's end", {0x40009, 0xc7fffffcu, 16, 4}},
            {"write past the request's bytes", {0x4000a, 0xc0201000u, 64, 4, 1}},
            {"fill outside DRAM", {0x4000c, 0, 0x70000000u, 4, 4, 0}},
            {"gather whose lengths exceed its total", {0x4000e, 1, 4, 0xc0201000u, 64u << 16}},
            {"refused command", {0x4000b}},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(a.dbg(c.req), hltest::words({uint32_t(-1)}));
        }
        // The refused write was aimed at this very byte, so its old value shows that the check
        // came before the copy.
        EXPECT_EQ(mem[0], 0x10) << "nothing written";
    });
}

TEST(hostlink_debug, bulk_memory_modes_and_long_requests)
{
    sim::run_in_task([] {
        // Built by hand and not through debug_attached, because this agent has to keep a trace of
        // its frames.
        hostlink::agent::options o;
        o.trace = true;
        hostlink::agent ag(o);
        hltest::agent_port port(ag);
        hltest::start_runtime();
        sim::dcc_attach(&port);
        hl_debug_services_set(1);
        // Two full write blocks of 1396 and one byte more, so the shortest possible last block is
        // covered too. Read back in blocks of 1388, the same data ends with 17 bytes.
        bytes data(2793);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7 + 1);
        bool wrote = false;
        ag.mem_write(0xc0300000u, data, [&](bool ok) { wrote = ok; });
        ASSERT_TRUE(hltest::wait_for([&] { return wrote; }, 5000));
        const auto* mem = static_cast<const uint8_t*>(dram_virt(0xc0300000u));
        EXPECT_EQ(bytes(mem, mem + data.size()), data);
        EXPECT_EQ(mem[data.size()], 0) << "nothing written past the end";
        std::vector<std::string> blocks;
        for (const std::string& t : ag.trace())
            if (t.find("memory block") != std::string::npos)
                blocks.push_back(t);
        EXPECT_EQ(blocks, (std::vector<std::string>{"H>T memory block 1 len=1396", "H>T memory block 2 len=1396",
                                                    "H>T memory block 3 len=1"}));
        bool read = false;
        bytes back;
        ag.mem_read(0xc0300000u, 2793, [&](bool ok, const bytes& b) {
            read = ok;
            back = b;
        });
        ASSERT_TRUE(hltest::wait_for([&] { return read; }, 5000));
        EXPECT_EQ(back, data);

        // A 3000-byte request arrives as three frames and is taken whole.
        bytes req = hltest::words({0x4000a, 0xc0310000u, 3000, 4});
        for (int i = 0; i < 3000; ++i)
            req.push_back(uint8_t(i));
        // Drop the earlier entries, so that only the frames of this request are counted.
        ag.trace().clear();
        EXPECT_EQ(hltest::call(ag, HL_PORT_DBG, req, 16).payload, hltest::words({0}));
        const auto* m2 = static_cast<const uint8_t*>(dram_virt(0xc0310000u));
        EXPECT_EQ(bytes(m2, m2 + 3000), bytes(req.begin() + 16, req.end()));
        int frames = 0;
        for (const std::string& t : ag.trace())
            frames += t.find("H>T transport type=1 port=1 ") != std::string::npos;
        EXPECT_EQ(frames, 3);
        // The port is local to this scope and has to be detached before it is destroyed.
        sim::dcc_attach(nullptr);
    });
}

TEST(hostlink_debug, command_table_edges_and_the_lock)
{
    sim::run_in_task([] {
        debug_attached a;
        worker_t w{0, 0, false};
        const ID task = sim::harness_task(20, worker, VP_INT(&w), TA_NULL);
        // The rows run in order against one agent and build on each other: contexts 3 and 4 are
        // attached by one row and used by later ones. The lock row is the register read 0x20004
        // with 0x100000 added. While the lock holds, the unsupported command 0 gives -1 in place
        // of its usual -3, and after the unlock it gives -3 again.
        struct Case {
            const char* name;
            std::initializer_list<uint32_t> req;
            bytes reply;
        } cases[] = {
            {"unsupported 0", {0x20000}, hltest::words({uint32_t(-3)})},
            {"unsupported 15", {0x2000f}, hltest::words({uint32_t(-3)})},
            {"beyond the table", {0x20018}, hltest::words({uint32_t(-3)})},
            {"unknown group", {0x80001}, hltest::words({uint32_t(-1)})},
            {"attach active", {0x2000d, 3, uint32_t(task), 0}, hltest::words({1})},
            {"continue an active context", {0x20008, 3, 0, 0, 0, 0, 0, 0, 0}, hltest::words({uint32_t(-1)})},
            {"attach inactive", {0x2000d, 4, uint32_t(task), 1}, hltest::words({4})},
            {"continue with an immediate reply", {0x20008, 4u | (1u << 31), 0, 0, 0, 0, 0, 0, 0}, bytes{}},
            {"stop an inactive context", {0x20016, 5}, hltest::words({uint32_t(-8)})},
            {"register read, count not the mask's", {0x20004, 3, 2, 0x8000, 0, 0, 0, 0, 0}, hltest::words({uint32_t(-1)})},
            {"points request too short", {0x20006, 4, 3}, hltest::words({uint32_t(-2)})},
            {"lock", {0x120004, 3, 1, 0x8000, 0, 0, 0, 0, 0}, hltest::words({1, 0})},
            {"refused while locked", {0x20000}, hltest::words({uint32_t(-1)})},
            {"unlock", {0x210000}, bytes{}},
            {"served again", {0x20000}, hltest::words({uint32_t(-3)})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(a.dbg(c.req), c.reply);
        }
    });
}

void thumb_worker(VP_INT x)
{
    auto* w = reinterpret_cast<worker_t*>(x);
    // One pass and no loop, so the test can expect a count of exactly 1.
    dbg_execute_thumb_at(w->address);
    ++w->passes;
    ext_tsk();
}

TEST(hostlink_debug, a_thumb_point_uses_the_side_table)
{
    sim::run_in_task([] {
        debug_attached a;
        // The upper half of the word at POINT, so arming must change two bytes and leave the two
        // below alone.
        constexpr uint32_t HALF = POINT + 2;
        hl_put16(static_cast<uint8_t*>(dram_virt(HALF)), 0x46c0); // a Thumb nop
        worker_t w{HALF, 0, false};
        const ID task = sim::harness_task(20, thumb_worker, VP_INT(&w), TA_NULL);
        EXPECT_EQ(a.dbg({0x2000d, 1, uint32_t(task), 1}), hltest::words({4}));
        // The original instruction is given as 16 bits and the last word is 1, where the ARM
        // points above have 0.
        EXPECT_EQ(a.dbg({0x20006, 1, 1, HALF, 1, 0x46c0, 1}), hltest::words({0}));
        bool stopped = false;
        bytes report;
        a.ag.request(HL_PORT_DBG, hltest::words({0x20008, 1, 0, 0, 0, 0, 0, 0, 0}), 1400, [&](const hostlink::reply_t& r) {
            report = r.payload;
            stopped = true;
        });
        // As with the ARM point, the task may start only once the point is in memory.
        ASSERT_TRUE(hltest::wait_for([&] { return hl_get16(static_cast<const uint8_t*>(dram_virt(HALF))) != 0x46c0; }));
        EXPECT_EQ(hl_get16(static_cast<const uint8_t*>(dram_virt(HALF))), 0xDE01) << "side word 0";
        EXPECT_EQ(word_at(POINT) & 0xffff, NOP & 0xffff) << "the word's other half is untouched";
        act_tsk(task);
        ASSERT_TRUE(hltest::wait_for([&] { return stopped; }));
        EXPECT_EQ(get32(report.data() + 12), HALF);
        EXPECT_EQ(hl_get16(static_cast<const uint8_t*>(dram_virt(HALF))), 0x46c0) << "disarmed while stopped";
        // Bit 16 of the mask selects the status register. The reply is a count and one value, and
        // bit 0x20 of that value is the processor's Thumb state bit.
        const bytes cpsr = a.dbg({0x20004, 1, 1, 1u << 16, 0, 0, 0, 0, 0});
        ASSERT_EQ(cpsr.size(), 8u);
        EXPECT_NE(get32(cpsr.data() + 4) & 0x20, 0u) << "a Thumb context";
        // Detaching while the task is stopped must also let it go, or the pass below would never
        // be counted.
        EXPECT_EQ(a.dbg({0x2000e, 1}), hltest::words({0}));
        EXPECT_TRUE(hltest::wait_for([&] { return w.passes == 1; })) << "detached: the task runs on";
    });
}

} // namespace hl_debug_test
