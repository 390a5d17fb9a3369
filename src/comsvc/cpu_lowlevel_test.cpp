/*
 * Checks the low-level processor routines against the simulated machine. Plain memory and call
 * helpers run directly, while code that touches the status word, clock registers or vectors runs
 * inside a simulated task through sim::run_in_task. Tests that share machine state put it back
 * themselves: the debug channel is reset before and after use, and replaced vectors are
 * reinstalled. Trap results travel through two globals, because a vector entry takes no argument
 * and returns nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/cpu/cp14.h"
#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"

namespace cpu_lowlevel_test {

TEST(blk32, copies_and_fills_whole_blocks_only)
{
    struct copy_case {
        const char* name;
        void (*copy)(void*, const void*, uint32_t);
        uint32_t bytes;
        uint32_t copied;
    };
    const copy_case cases[] = {
        {"w2w 100", blk32_copy_w2w, 100, 96}, {"h2w 100", blk32_copy_h2w, 100, 96},
        {"w2h 31", blk32_copy_w2h, 31, 0},    {"w2b 64", blk32_copy_w2b, 64, 64},
        {"w2w 0", blk32_copy_w2w, 0, 0},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 128> src{}, dst{};
        // Source bytes run from 1 to 128, so none is zero and an uncopied byte cannot pass for a
        // copied one.
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = uint8_t(i + 1);
        c.copy(dst.data(), src.data(), c.bytes);
        for (size_t i = 0; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], i < c.copied ? src[i] : 0) << "byte " << i;
    }

    // 70 bytes hold two whole blocks, so 64 bytes or 16 words are filled and the last 6 bytes are
    // ignored.
    std::array<uint32_t, 32> words{};
    blk32_fill(words.data(), 0xdeadbeef, 70);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(words[i], i < 16 ? 0xdeadbeefu : 0u) << "word " << i;
}

// Each position has its own weight, so swapped arguments change the sum: 1 and 10 give 21 in order
// but 12 when exchanged.
intptr_t weighted_sum(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f)
{
    return intptr_t(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f);
}
intptr_t no_args() { return 42; }

TEST(call_with_args, passes_register_and_stack_arguments_in_order)
{
    const uintptr_t args[] = {1, 10, 100, 1000, 10000, 100000};
    call_request_t req{};
    req.word[3] = reinterpret_cast<uintptr_t>(&weighted_sum);
    req.word[4] = 6;
    EXPECT_EQ(call_with_args(&req, args), 1 + 20 + 300 + 4000 + 50000 + 600000);

    // With a count of zero the argument vector is not read, so a null pointer is accepted.
    req.word[3] = reinterpret_cast<uintptr_t>(&no_args);
    req.word[4] = 0;
    EXPECT_EQ(call_with_args(&req, nullptr), 42);

    // The function is still valid here, so only the count of 17 can cause the refusal, which must
    // come before the caller table of 17 entries (0 to 16) is indexed.
    req.word[4] = CALL_ARGS_MAX + 1;
    EXPECT_EQ(call_with_args(&req, args), -1) << "argument count beyond the bound";
    req.word[3] = 0;
    req.word[4] = 0;
    EXPECT_EQ(call_with_args(&req, args), -1) << "null function";
}

TEST(cpu_masks, primitives_set_and_restore_the_status_bits)
{
    sim::run_in_task([] {
        // Starts from a known unmasked state, since the checks below compare against clear bits.
        irq_enable_all();
        EXPECT_EQ(cpu_cpsr_read() & (CPSR_I | CPSR_F), 0u);

        uint32_t flags = 0;
        irq_save_disable(&flags);
        EXPECT_EQ(flags & CPSR_I, 0u);
        EXPECT_NE(cpu_cpsr_read() & CPSR_I, 0u);
        irq_restore(flags);
        EXPECT_EQ(cpu_cpsr_read() & CPSR_I, 0u);

        // The restore follows the flags passed in, not the state before the disable, so a literal
        // zero unmasks.
        cpu_irq_disable();
        irq_restore(0);
        EXPECT_EQ(cpu_cpsr_read() & CPSR_I, 0u) << "bit 7 of flags clear: unmasked";

        irq_fiq_save_static();
        EXPECT_EQ(cpu_cpsr_read() & (CPSR_I | CPSR_F), CPSR_I | CPSR_F);
        irq_fiq_restore_static();
        EXPECT_EQ(cpu_cpsr_read() & (CPSR_I | CPSR_F), 0u);

        const uint32_t old = cpsr_get_irq_disable();
        EXPECT_EQ(old & CPSR_I, 0u);
        EXPECT_NE(cpu_cpsr_read() & CPSR_I, 0u);
        cpsr_set(old);
        EXPECT_EQ(cpu_cpsr_read(), old);

        uint32_t saved = 0;
        cpsr_save_irq_disable(&saved);
        EXPECT_NE(cpu_cpsr_read() & CPSR_I, 0u);
        cpsr_restore(&saved);
        EXPECT_EQ(cpu_cpsr_read(), saved);

        irq_disable_all();
        EXPECT_EQ(cpu_cpsr_read() & (CPSR_I | CPSR_F), CPSR_I | CPSR_F);
        irq_enable_all();
    });
}

TEST(rct_clear_before_jump, zeroes_the_four_clock_block_registers)
{
    constexpr uint32_t regs[] = {0x70170090u, 0x70170094u, 0x701700f0u, 0x701700f4u};
    sim::run_in_task([&] {
        // A nonzero pattern goes in first; otherwise registers that already read zero would hide a
        // missing write.
        for (uint32_t r : regs)
            writel(r, 0x5a5a0001u);
        rct_clear_before_jump();
        for (uint32_t r : regs)
            EXPECT_EQ(readl(r), 0u) << std::hex << r;
    });
}

TEST(dcc, words_cross_the_debug_channel_with_the_status_bits)
{
    sim::cp14_reset();
    EXPECT_EQ(dcc_status(), 0u) << "no debugger: both registers empty";

    // Target to host: bit 1 stays set until the host takes the word.
    dcc_write(0x12345678u);
    EXPECT_EQ(dcc_status(), CP14_CTRL_TX_FULL);
    EXPECT_EQ(sim::dcc_host_take(), 0x12345678u);
    EXPECT_EQ(dcc_status(), 0u);
    EXPECT_EQ(sim::dcc_host_take(), std::nullopt) << "a word is taken once";

    // Host to target: bit 0 until the firmware reads; the host cannot overwrite an unread word.
    EXPECT_TRUE(sim::dcc_host_put(0xcafef00du));
    // The refused word must leave the first one intact, which the read below confirms.
    EXPECT_FALSE(sim::dcc_host_put(0x1u));
    EXPECT_EQ(dcc_status(), CP14_CTRL_RX_FULL);
    EXPECT_EQ(dcc_read(), 0xcafef00du);
    EXPECT_EQ(dcc_status(), 0u);
    sim::cp14_reset();
}

// Which vector the last trap came through, and in which mode.
int g_taken = -1;
uint32_t g_taken_mode = 0;
// One instantiation per vector carries the number as a template argument, because the installed
// entry is a plain function without parameters.
template <int V>
void record_vector()
{
    g_taken = V;
    g_taken_mode = cpu_cpsr_read() & CPSR_MODE_MASK;
}

TEST(cpu_trap, each_trap_enters_its_own_vector_in_its_mode)
{
    struct trap_case {
        cpu_trap_kind kind;
        int vector;
        uint32_t mode;
    };
    // Prefetch and data aborts share a mode, so the vector number is needed to tell them apart.
    // Reset is tested separately because it does not return.
    const trap_case cases[] = {
        {CPU_TRAP_UNDEF, CPU_VEC_UNDEF, CPSR_MODE_UND},
        {CPU_TRAP_SWI, CPU_VEC_SWI, CPSR_MODE_SVC},
        {CPU_TRAP_PREFETCH, CPU_VEC_PREFETCH, CPSR_MODE_ABT},
        {CPU_TRAP_ABORT, CPU_VEC_ABORT, CPSR_MODE_ABT},
    };
    sim::run_in_task([&] {
        cpu_set_vector(CPU_VEC_UNDEF, record_vector<CPU_VEC_UNDEF>);
        cpu_set_vector(CPU_VEC_SWI, record_vector<CPU_VEC_SWI>);
        cpu_set_vector(CPU_VEC_PREFETCH, record_vector<CPU_VEC_PREFETCH>);
        cpu_set_vector(CPU_VEC_ABORT, record_vector<CPU_VEC_ABORT>);
        for (const trap_case& c : cases) {
            SCOPED_TRACE(c.vector);
            // Cleared for each case so that a trap which enters no vector cannot pass on the
            // previous result.
            g_taken = -1;
            const uint32_t before = cpu_cpsr_read();
            cpu_trap_raise(c.kind);
            EXPECT_EQ(g_taken, c.vector);
            EXPECT_EQ(g_taken_mode, c.mode);
            EXPECT_EQ(cpu_cpsr_read(), before) << "a vector entry that returns leaves the caller's status";
        }
        // Puts the normal entries back in place of the recorders, which would otherwise swallow
        // later traps.
        cpu_vectors_install();
    });
}

TEST(cpu_trap, the_reset_vector_ends_the_run_as_a_chip_reset)
{
    // The firmware and the machine each define this status; the two must stay equal for the run to
    // count as a chip reset.
    static_assert(CPU_RESET_STATUS == sim::MACHINE_EXIT_CHIP_RESET);
    sim::harness_options opt;
    opt.allow_halt = true;
    const int status = sim::run_in_task(
        [] {
            cpu_trap_raise(CPU_TRAP_RESET);
            ADD_FAILURE() << "the branch to the reset vector returned";
        },
        opt);
    EXPECT_EQ(status, CPU_RESET_STATUS);
}

} // namespace cpu_lowlevel_test
