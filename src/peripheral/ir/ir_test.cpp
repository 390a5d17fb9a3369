/*
 * Feeds pulse trains to the simulated infrared receiver and checks which codes the driver hands to
 * its handlers. Trains arrive in microseconds through send_us or as raw lengths through
 * push_ticks; either way a test must sleep with dly_tsk before it looks, because the handlers are
 * expected to run in the peripheral task. The handlers append to global vectors, which with_ir
 * empties while it rebuilds the driver. The last test does its own set-up and leaves the driver
 * uninitialized.
 */
#include "src/peripheral/ir/ir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/ir.h"
#include "sim/soc/ir_remote.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace ir_test {

sim::ir_model& remote() { return sim::harness_soc().ir(); }

std::vector<uint32_t> g_codes_a, g_codes_b;
bool g_in_task = true;
void key_a(uint32_t code)
{
    g_codes_a.push_back(code);
    // The &= makes a failure stick: one call under another task name keeps the flag false until
    // with_ir sets it again.
    g_in_task &= std::string(get_task_name(0)) == "peri_task";
}
void key_b(uint32_t code) { g_codes_b.push_back(code); }

// Runs the body in a kernel task with key_a already registered. ir_shutdown comes before ir_init
// so that no handler or protocol from an earlier test survives. Bodies that never call
// ir_set_protocol rely on ir_init selecting NEC.
template <typename F>
void with_ir(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown(); // a fresh log for this machine
        printk_init();
        peri_task_init();
        gpio_init();
        ir_shutdown();
        ir_init();
        g_codes_a.clear();
        g_codes_b.clear();
        g_in_task = true;
        ir_add_handler(key_a);
        body();
    });
}

TEST(Ir, RemoteFramesOfEachProtocolDecodeToTheirCodes)
{
    struct frame_case {
        const char* name;
        uint32_t protocol;
        std::vector<uint32_t> train;
        uint32_t code;
    };
    // The 48-bit code keeps the low 32 bits: 0x40040100bcbd gives 0x0100bcbd. SIRC and RC-5 codes
    // carry the command in the low half and the address from bit 16, so RC-5 address 5, command 35
    // gives 0x50023 whatever the toggle bit is.
    const frame_case cases[] = {
        {"NEC", IR_PROTO_NEC, sim::ir_pulses_nec(0x20df10efu), 0x20df10efu},
        {"NEC all ones", IR_PROTO_NEC, sim::ir_pulses_nec(0xffffffffu), 0xffffffffu},
        {"NEC repeat", IR_PROTO_NEC, sim::ir_pulses_nec_repeat(), 0},
        {"48-bit", IR_PROTO_48BIT, sim::ir_pulses_48bit(0x40040100bcbdull), 0x0100bcbdu},
        {"SIRC", IR_PROTO_SIRC12, sim::ir_pulses_sirc12(21, 1), 21u | 1u << 16},
        {"SIRC high bits", IR_PROTO_SIRC12, sim::ir_pulses_sirc12(0x7f, 0x1f), 0x7fu | 0x1fu << 16},
        {"RC-5", IR_PROTO_RC5, sim::ir_pulses_rc5(5, 35, false), 35u | 5u << 16},
        {"RC-5 toggled", IR_PROTO_RC5, sim::ir_pulses_rc5(5, 35, true), 35u | 5u << 16},
        {"RC-5 ones", IR_PROTO_RC5, sim::ir_pulses_rc5(0x1f, 0x3f, false), 0x3fu | 0x1fu << 16},
        {"RC-5 zeros", IR_PROTO_RC5, sim::ir_pulses_rc5(0, 0, true), 0},
    };
    with_ir([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ir_set_protocol(c.protocol);
            g_codes_a.clear();
            remote().send_us(c.train);
            dly_tsk(400);
            ASSERT_EQ(g_codes_a.size(), 1u);
            EXPECT_EQ(g_codes_a[0], c.code);
        }
        EXPECT_TRUE(g_in_task);
    });
}

TEST(Ir, EveryHandlerGetsTheCodeAndARepeatIsCodeZero)
{
    with_ir([] {
        ir_add_handler(key_b);
        // Two lengths are a whole repeat frame; a full NEC frame opens with 118/58 instead.
        const uint16_t repeat[] = {118, 28};
        remote().push_ticks(repeat);
        dly_tsk(10);
        EXPECT_EQ(g_codes_a, std::vector<uint32_t>{0});
        EXPECT_EQ(g_codes_b, std::vector<uint32_t>{0});
        ir_remove_handler(key_b);
        remote().push_ticks(repeat);
        dly_tsk(10);
        EXPECT_EQ(g_codes_a.size(), 2u);
        EXPECT_EQ(g_codes_b.size(), 1u);
    });
}

TEST(Ir, NecBitsFromTheExactTableLimits)
{
    with_ir([] {
        // 118/58, then bit pairs 7/7 (0) and 7/21 (1): first bit received lands in bit 31.
        std::vector<uint16_t> t{118, 58};
        const uint32_t code = 0x80000001u | 0x00a50000u;
        // Counting down from 31 sends the top bit first. The code is 0x80a50001, so both end bits
        // are ones and a shift by one place would show.
        for (int i = 31; i >= 0; --i) {
            t.push_back(7);
            t.push_back((code >> i) & 1 ? 21 : 7);
        }
        // Forty lengths are the opening pair and 19 of the 32 bits; the other 26 lengths carry the
        // last 13. The decoder has to wait for them without losing its place.
        remote().push_ticks(std::span<const uint16_t>(t).first(40)); // half a frame
        dly_tsk(10);
        EXPECT_TRUE(g_codes_a.empty()) << "nothing before the frame is complete";
        remote().push_ticks(std::span<const uint16_t>(t).subspan(40));
        dly_tsk(10);
        EXPECT_EQ(g_codes_a, std::vector<uint32_t>{code});
    });
}

TEST(Ir, LengthsBeforeAFrameAreSkippedAndALateHalfIsDecodedLater)
{
    with_ir([] {
        // None of these four lengths opens a frame, so the decoder must step over them and still
        // line up with the NEC start that follows.
        const uint32_t noise[] = {30000, 300, 1000, 4000};
        remote().send_us(noise);
        auto frame = sim::ir_pulses_nec(0x01fe817eu);
        remote().send_us(frame);
        dly_tsk(300);
        EXPECT_EQ(g_codes_a, std::vector<uint32_t>{0x01fe817eu});
    });
}

TEST(Ir, SircPairOutsideTheOneLimitsIsAZero)
{
    with_ir([] {
        ir_set_protocol(IR_PROTO_SIRC12);
        // SIRC has a single opening length before its 12 pairs. Bits arrive lowest first, seven of
        // command and then five of address, so a zero in the first pair gives command 0x7e and
        // address 0x1f.
        std::vector<uint16_t> t{30};
        for (int i = 0; i < 12; ++i) {
            t.push_back(i == 0 ? 6 : 7);
            t.push_back(i == 0 ? 10 : 15); // bit 0: 6/10 is a zero; the rest are ones
        }
        remote().push_ticks(t);
        dly_tsk(10);
        EXPECT_EQ(g_codes_a, std::vector<uint32_t>{0x7eu | 0x1fu << 16});
    });
}

TEST(Ir, OverflowDropsEverythingWaiting)
{
    with_ir([] {
        // With the interrupt off nothing empties the FIFO, so the push below must overflow it.
        ir_disable();
        std::vector<uint16_t> t{118, 28};
        for (int i = 0; i < 40; ++i) {
            t.push_back(118);
            t.push_back(28);
        }
        remote().push_ticks(t); // 82 lengths into a 64-entry FIFO
        // Turning the interrupt back on lets ir_isr find the overflow. The train holds 41 complete
        // repeats, yet not one may reach key_a.
        irq_enable(IR_IRQ, ir_isr);
        dly_tsk(10);
        EXPECT_TRUE(g_codes_a.empty());
        EXPECT_EQ(remote().fifo_level(), 0u);
        const uint16_t repeat[] = {118, 28};
        remote().push_ticks(repeat);
        dly_tsk(10);
        EXPECT_EQ(g_codes_a.size(), 1u) << "capture re-armed";
    });
}

TEST(Ir, CallsBeforeInitSayIt)
{
    sim::run_in_task([] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ir_shutdown();
        ir_add_handler(key_a);
        ir_set_protocol(IR_PROTO_RC5);
        const auto lines = core_log_tail(3);
        // Stops here on a short log, since the loop below would pass on an empty one.
        ASSERT_EQ(lines.size(), 3u);
        for (const auto& l : lines)
            EXPECT_EQ(l, "IR is not initialized!");
    });
}

} // namespace ir_test
