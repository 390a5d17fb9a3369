/*
 * Checks the register packing against a simulated capture block: the calls are made inside a task,
 * then the model's register or a matching getter is compared.
 */
#include "src/peripheral/vin/vin.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "sim/soc/vin.h"

namespace vin_test {

sim::vin_model& block() { return sim::harness_soc().vin(); }

TEST(Vin, ResetCompletesOrRunsOutOfTries)
{
    sim::run_in_task([] {
        EXPECT_EQ(vin_reset(), VIN_RESET_TRIES);
        // A block held in reset does not report completion, so the loop uses up its tries and 0
        // comes back.
        block().hold_in_reset(true);
        EXPECT_EQ(vin_reset(), 0u);
    });
}

TEST(Vin, OperationsPackTheirArguments)
{
    sim::run_in_task([] {
        vin_set_reg14(1080, 1920);
        EXPECT_EQ(block().reg(0x14), 1919u | 1079u << 16);
        vin_set_window(8, 4, 8 + 1920 - 1, 4 + 1080 - 1);
        uint16_t a, b, c, d;
        vin_get_window(&a, &b, &c, &d);
        EXPECT_EQ(a, 8);
        EXPECT_EQ(b, 4);
        EXPECT_EQ(c, 1927);
        EXPECT_EQ(d, 1083);
        // Covers both sides of the sign bit: 0x4000 and 0x7fff come back negative, 0x3fff does
        // not.
        vin_set_offsets(0x4000, 0x3fff, 0x7fff, 1);
        uint16_t o[4];
        vin_get_offsets(&o[0], &o[1], &o[2], &o[3]);
        EXPECT_EQ(o[0], 0xc000);
        EXPECT_EQ(o[1], 0x3fff);
        EXPECT_EQ(o[2], 0xffff);
        const vin_timing_t t{.t0 = 3, .t1 = 0x11, .t2 = 0x22, .t3 = 0x33, .t4 = 0x44, .t5 = 5};
        vin_set_timing(&t);
        EXPECT_EQ(block().reg(0x24), 0x22u);
        EXPECT_EQ(block().reg(0x38), 0x11u | 0x33u << 16);
        EXPECT_EQ(block().reg(0x34), 3u << 20 | 5u << 16 | 0x44u);
        const vin_ctrl_t ctl{{1, 2, 1, 0, 1, 0, 3, 1, 0, 1, 0, 1}};
        vin_set_ctrl(&ctl);
        // Fields of value 0 are left out of the expected word; the 3 in f[6] fills bits 5 and 6,
        // just below the capture bit.
        EXPECT_EQ(readl(0x60009000u), 1u << 16 | 2u << 12 | 1u << 11 | 1u << 9 | 3u << 5 | 1u << 4 | 1u << 2 | 1u);
        vin_enable();
        EXPECT_TRUE(block().capturing());
        vin_restart();
        EXPECT_TRUE(block().capturing());
        vin_disable();
        EXPECT_FALSE(block().capturing());
        block().set_state(5);
        uint32_t st = 0;
        vin_get_state(&st);
        EXPECT_EQ(st, 5u);
        // The setter keeps the whole value, the getter returns its low twelve bits.
        vin_set_reg28(0, 0x1234);
        EXPECT_EQ(vin_get_reg28(), 0x234u);
    });
}

} // namespace vin_test
