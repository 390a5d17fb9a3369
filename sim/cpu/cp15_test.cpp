/*
 * Drives the CP15 model through cp15_read and cp15_write, as the firmware's mrc and mcr would, and
 * checks the values and operation counts that come back. The model is one global state shared by
 * the tests, so those that look at registers or counts first call cp15_reset or go through a
 * machine power-on. The last two tests run code as a task in the harness, one to dirty the state
 * between power-ons, the other to see an access stop the machine.
 */
#include <gtest/gtest.h>

#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/soc/soc.h"

namespace cp15_test {

TEST(cp15, identifies_an_armv5tej_core_with_split_write_back_caches)
{
    sim::cp15_reset();
    const uint32_t id = cp15_read(CP15_C0_ID, 0, 0, 0);
    EXPECT_EQ(id >> 24, 0x41u);
    EXPECT_EQ((id >> 16) & 0xf, 6u);
    EXPECT_EQ((id >> 4) & 0xfff, 0x926u);
    const uint32_t type = cp15_read(CP15_C0_ID, 0, 0, 1);
    EXPECT_EQ((type >> 25) & 0xf, 0xeu) << "write-back";
    EXPECT_EQ((type >> 24) & 1, 1u) << "separate caches";
    // Bits 12-23 describe the data cache and bits 0-11 the instruction cache, so the same two-bit
    // length field is read at both offsets.
    EXPECT_EQ((type >> 12) & 3, 2u) << "32-byte data lines";
    EXPECT_EQ(type & 3, 2u) << "32-byte instruction lines";
}

TEST(cp15, registers_keep_their_architected_bits)
{
    sim::cp15_reset();
    EXPECT_EQ(cp15_read(CP15_C1_CONTROL, 0, 0, 0) & (CP15_CTRL_M | CP15_CTRL_C | CP15_CTRL_V), 0u);
    cp15_write(CP15_C1_CONTROL, 0, 0, 0, 0);
    // Reset reads 0x00050078; bit 3 (the write buffer) is writable, so writing 0 clears it and
    // leaves 0x00050070.
    EXPECT_EQ(cp15_read(CP15_C1_CONTROL, 0, 0, 0), 0x00050070u) << "should-be-one bits stay";
    cp15_write(CP15_C2_TTB, 0, 0, 0, 0xc0783fffu);
    EXPECT_EQ(cp15_read(CP15_C2_TTB, 0, 0, 0), 0xc0780000u) << "16 KB aligned";
    cp15_write(CP15_C9_LOCKDOWN, 0, 0, 1, 0xffffffffu);
    EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 1), 0xfu);
    EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 0), 0u);
}

TEST(cp15, cache_operations_are_counted)
{
    sim::cp15_reset();
    cp15_write(CP15_C7_CACHE, 0, CP15_C7_CLEAN_D_CRM, 1, 0xc0001004u);
    cp15_write(CP15_C7_CACHE, 0, CP15_C7_CLEAN_INV_D_CRM, 1, 0xc0001020u);
    cp15_write(CP15_C7_CACHE, 0, CP15_C7_INV_ID_CRM, 0, 0);
    cp15_write(CP15_C7_CACHE, 0, CP15_C7_CLEAN_D_CRM, 4, 0);
    // This read is itself the counted operation: it makes d_test_clean 1, so a second one would
    // break the check below.
    EXPECT_NE(cp15_read(CP15_C7_CACHE, 0, CP15_C7_CLEAN_D_CRM, 3) & CP15_TEST_CLEAN_DONE, 0u);
    const sim::cp15_counts& c = sim::cp15_counts_get();
    EXPECT_EQ(c.d_clean_lines, 1u);
    EXPECT_EQ(c.d_clean_inv_lines, 1u);
    // 0xc0001004 with its low five bits cleared is 0xc0001000. The whole-cache invalidate and the
    // drain carry no address, so last_line stays at the second line operation.
    EXPECT_EQ(c.first_line, 0xc0001000u) << "the line of the address";
    EXPECT_EQ(c.last_line, 0xc0001020u);
    EXPECT_EQ(c.i_inv_all, 1u);
    EXPECT_EQ(c.d_inv_all, 1u);
    EXPECT_EQ(c.drains, 1u);
    EXPECT_EQ(c.d_test_clean, 1u);
    sim::cp15_counts_clear();
    EXPECT_EQ(sim::cp15_counts_get().d_clean_lines, 0u);
}

// What one run leaves in the coprocessor (caches on, a translation table, locked ways, counts) is
// gone at the next power-on.
TEST(cp15, power_on_resets_the_coprocessor)
{
    const uint32_t reset_control = [] {
        sim::cp15_reset();
        return cp15_read(CP15_C1_CONTROL, 0, 0, 0);
    }();
    sim::run_in_task([] {
        cp15_write(CP15_C1_CONTROL, 0, 0, 0, CP15_CTRL_M | CP15_CTRL_C | CP15_CTRL_I | CP15_CTRL_V);
        cp15_write(CP15_C2_TTB, 0, 0, 0, 0xc0780000u);
        cp15_write(CP15_C9_LOCKDOWN, 0, 0, 0, 0x3u);
        cp15_write(CP15_C7_CACHE, 0, CP15_C7_CLEAN_D_CRM, 1, 0xc0001000u);
    });
    struct check {
        const char* name;
        uint32_t (*read)();
        uint32_t expected;
    };
    const check checks[] = {
        {"control", [] { return cp15_read(CP15_C1_CONTROL, 0, 0, 0); }, reset_control},
        {"translation base", [] { return cp15_read(CP15_C2_TTB, 0, 0, 0); }, 0u},
        {"data lockdown", [] { return cp15_read(CP15_C9_LOCKDOWN, 0, 0, 0); }, 0u},
        {"clean-line count", [] { return uint32_t(sim::cp15_counts_get().d_clean_lines); }, 0u},
    };
    // Both power-on paths: the harness's fresh machine and a system-on-chip built on its own.
    sim::run_in_task([&] {
        for (const check& c : checks)
            EXPECT_EQ(c.read(), c.expected) << "harness power-on: " << c.name;
        // Reads back as 0x00050074, unlike the reset value 0x00050078, so a power-on that leaves
        // the register alone fails the control check.
        cp15_write(CP15_C1_CONTROL, 0, 0, 0, CP15_CTRL_C);
    });
    cp15_write(CP15_C1_CONTROL, 0, 0, 0, CP15_CTRL_C);
    {
        sim::soc chip;
        for (const check& c : checks)
            EXPECT_EQ(c.read(), c.expected) << "soc power-on: " << c.name;
    }
}

TEST(cp15, an_undefined_register_is_an_undefined_instruction)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    const int status = sim::run_in_task(
        [] {
            // With no entry, enter_vector returns false and cpu_raise dumps the frame and halts.
            // An entry that returned would let cp15_read return 0 and reach the failure below.
            cpu_set_vector(CPU_VEC_UNDEF, nullptr);
            (void)cp15_read(CP15_C7_CACHE, 0, 5, 7);
            ADD_FAILURE() << "the access went on";
        },
        opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_EXCEPTION);
}

} // namespace cp15_test
