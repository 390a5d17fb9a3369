/*
 * Checks the interrupt manager and the controller driver against the simulated SoC. Every test
 * body runs inside a kernel task, and the manager's tests call fresh() first. They raise a line
 * with fire() or call the dispatcher directly. The handlers note their calls in two shared lists,
 * which are then compared along with the manager's line record, the printed log and the
 * controller's registers.
 */
#include "src/peripheral/intc/irq_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/vic.h"

namespace irq_manager_test {

// The tests read and write registers at this address themselves, so the driver's own getters are
// not the only witness of what it wrote.
constexpr uint32_t VIC = 0x60003000;
constexpr unsigned LINE = 20; // a controller line no model drives

// Kept at namespace scope because irq_handler_fn is a plain function pointer and cannot carry
// captured state; the argument alone tells the requests apart.
std::vector<uintptr_t> served;     // arguments of the handler calls, in order
std::vector<bool> enabled_in_handler; // the line's enable bit while each call ran

bool enabled(unsigned line) { return (readl(VIC + 0x10) >> line) & 1; }

// Each handler clears its source (the level line), as a device handler would.
template <int N>
void h(uintptr_t a)
{
    // N is not used in the body. It only produces functions with different addresses, which is how
    // the manager's calls name a handler.
    served.push_back(a);
    enabled_in_handler.push_back(enabled(LINE));
    // The line is level triggered, so leaving it high would raise the interrupt again and add
    // extra entries to the lists. The first handler already lowers it; later ones still run
    // because the dispatcher walks the slots without looking at the level.
    sim::harness_soc().set_line(LINE, false);
}
// Six handlers are one more than a line has slots, which leaves h5 for the refusals and for the
// unknown-handler call.
constexpr irq_handler_fn h0 = h<0>, h1 = h<1>, h2 = h<2>, h3 = h<3>, h4 = h<4>, h5 = h<5>;
constexpr irq_handler_fn handlers[] = {h0, h1, h2, h3, h4, h5};

// One interrupt on LINE (high level), delivered at the next dispatch point.
void fire()
{
    // The level stays high until a handler lowers it, and the one-tick delay lets the interrupt be
    // taken before fire() returns.
    sim::harness_soc().set_line(LINE, true);
    dly_tsk(1);
}

// The machine is fresh (controller reset); the harness's kernel tick keeps line 12 enabled.
void fresh()
{
    // The lists outlive a single test, so entries from an earlier one would otherwise show up in
    // the next comparison.
    irq_manager_init();
    served.clear();
    enabled_in_handler.clear();
    printk_init();
}

TEST(irq_manager, sharing_rules)
{
    sim::run_in_task([] {
        fresh();
        struct Step {
            unsigned line;
            uint32_t flags;
            int handler;
            int result;
            const char* message; // printed on refusal
        };
        const Step steps[] = {
            {40, IRQ_FLAG_SHARED, 0, 0, nullptr},
            {40, IRQ_FLAG_SHARED | IRQ_FLAG_MASK, 1, 0, nullptr},
            {40, IRQ_FLAG_SHARED, 2, 0, nullptr},
            {40, IRQ_FLAG_SHARED, 3, 0, nullptr},
            {40, IRQ_FLAG_SHARED | IRQ_FLAG_MARK, 4, 0, nullptr},
            {40, IRQ_FLAG_SHARED, 5, -2, "irq 40 already has 5 handlers!"},
            {40, 0, 5, -2, "irq 40 already has 5 handlers!"},
            {41, 0, 0, 0, nullptr},
            {41, IRQ_FLAG_SHARED, 1, -3, "irq 41 was requested without sharing!"},
            {41, 0, 1, -4, "irq 41 was requested with sharing!"},
            {42, IRQ_FLAG_SHARED, 0, 0, nullptr},
            {42, 0, 1, -4, "irq 42 was requested with sharing!"},
            {128, 0, 0, -1, nullptr},
            {1000, IRQ_FLAG_SHARED, 0, -1, nullptr},
        };
        for (const Step& s : steps) {
            // Marks the place in the log from which this step's output is read back.
            printk("-- step --");
            EXPECT_EQ(irq_request(s.line, s.flags, handlers[s.handler], 100 + s.handler), s.result)
                << s.line << " handler " << s.handler;
            // Left empty when no message is expected, so a step that prints anything unexpected
            // fails too.
            std::vector<std::string> want;
            if (s.message)
                want.push_back(s.message);
            EXPECT_EQ(core_log_after("-- step --"), want) << s.line << " handler " << s.handler;
        }
        irq_line_t l = irq_line_get(40);
        EXPECT_EQ(l.count, 5u);
        EXPECT_EQ(l.installed, 1u);
        EXPECT_EQ(l.shared, 1u);
        // Only the fifth request carried the mark flag, and one is enough to set it for the whole
        // line.
        EXPECT_EQ(l.mark, 1u);
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(l.handlers[i].handler, handlers[i]) << "the sixth left the five intact";
            EXPECT_EQ(l.handlers[i].argument, 100 + i);
            EXPECT_EQ(l.handlers[i].enabled, 0u) << "requesting enables nothing";
            // Masking is kept per slot, unlike the sharing and mark flags: only the second request
            // asked for it.
            EXPECT_EQ(l.handlers[i].mask_while_running, i == 1 ? 1u : 0u);
        }

        // Sharing stays sticky after the shared handlers are gone.
        irq_free(42, h0);
        EXPECT_EQ(irq_line_get(42).count, 0u);
        // No request is left on the line, so this refusal can come only from the remembered
        // sharing.
        EXPECT_EQ(irq_request(42, 0, h1, 0), -4);
        EXPECT_EQ(irq_request(42, IRQ_FLAG_SHARED, h1, 0), 0);
        EXPECT_EQ(irq_line_get(42).installed, 1u);
    });
}

TEST(irq_manager, shared_line_stays_unmasked_until_its_last_handler_is_disabled)
{
    sim::run_in_task([] {
        fresh();
        vic_set_irq_type(LINE, VIC_TRIG_HIGH);
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED, h0, 1), 0);
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED, h1, 2), 0);
        // Both requests are in place, yet the controller line stays off until irq_enable.
        EXPECT_FALSE(enabled(LINE));
        irq_enable(LINE, h0);
        irq_enable(LINE, h1);
        EXPECT_TRUE(enabled(LINE));
        fire();
        EXPECT_EQ(served, (std::vector<uintptr_t>{1, 2}));

        irq_disable(LINE, h0);
        EXPECT_TRUE(enabled(LINE)) << "h1 still wants it";
        served.clear();
        fire();
        // h0 still holds its slot but is disabled, so the dispatcher passes over it.
        EXPECT_EQ(served, (std::vector<uintptr_t>{2}));
        irq_disable(LINE, h1);
        EXPECT_FALSE(enabled(LINE));

        // Calls with a null handler, an unknown handler or a line past 127 change nothing.
        irq_enable(LINE, nullptr);
        // h5 was never requested on this line, so there is no slot to enable.
        irq_enable(LINE, h5);
        irq_enable(128, h0);
        irq_disable(128, h0);
        irq_free(128, h0);
        irq_ack(128, h0);
        EXPECT_FALSE(enabled(LINE));
    });
}

TEST(irq_manager, dispatch_walks_slots_in_order_and_masks_while_asked)
{
    sim::run_in_task([] {
        fresh();
        vic_set_irq_type(LINE, VIC_TRIG_HIGH);
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED, h0, 10), 0);
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED, h1, 11), 0);
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED | IRQ_FLAG_MASK, h2, 12), 0);
        for (irq_handler_fn fn : {h0, h1, h2})
            irq_enable(LINE, fn);
        fire();
        EXPECT_EQ(served, (std::vector<uintptr_t>{10, 11, 12}));
        // The entries follow slot order 0, 1, 2, and only h2 in slot 2 was requested with
        // IRQ_FLAG_MASK.
        EXPECT_EQ(enabled_in_handler, (std::vector<bool>{true, true, false}))
            << "masked only while the handler that asked for it ran";
        EXPECT_TRUE(enabled(LINE)) << "and unmasked after it";

        // A freed middle slot: the handler after it is still served, and the next request
        // takes the hole.
        irq_free(LINE, h1);
        served.clear();
        fire();
        EXPECT_EQ(served, (std::vector<uintptr_t>{10, 12}));
        ASSERT_EQ(irq_request(LINE, IRQ_FLAG_SHARED, h3, 13), 0);
        EXPECT_EQ(irq_line_get(LINE).handlers[1].handler, h3);

        irq_info_t info[IRQ_LINES]{};
        ASSERT_EQ(irq_get_info(info, IRQ_LINES, 0, 127), 127);
        EXPECT_EQ(info[LINE].line, LINE);
        EXPECT_EQ(info[LINE].installed, 1u);
        // Sharing belongs to the line, while the mask bit comes from h2's slot alone: 2 | 1 = 3.
        EXPECT_EQ(info[LINE].flags, IRQ_FLAG_SHARED | IRQ_FLAG_MASK);
        // Three slots are taken, but h3 was requested and never enabled, so only h0 and h2 count.
        EXPECT_EQ(info[LINE].enabled, 2u);
        EXPECT_EQ(info[LINE].hits_hi, 0u);
        // Interrupts are counted, not handler calls: the two fire() calls led to five handler runs
        // but two hits.
        EXPECT_EQ(info[LINE].hits_lo, 2u);
        EXPECT_EQ(info[LINE + 1].installed, 0u);
        irq_clear_counts();
        ASSERT_EQ(irq_get_info(info, IRQ_LINES, 0, 127), 127);
        EXPECT_EQ(info[LINE].hits_lo, 0u);
    });
}

TEST(irq_manager, interrupt_with_every_handler_disabled_is_spurious)
{
    sim::run_in_task([] {
        fresh();
        vic_set_irq_type(LINE, VIC_TRIG_HIGH);
        ASSERT_EQ(irq_request(LINE, 0, h0, 0), 0);
        irq_enable(LINE, h0);
        irq_disable(LINE, h0);
        printk("-- spurious --");
        // Disabling the last handler masked the line in the controller, so fire() could not reach
        // the dispatcher; it is called directly.
        irq_dispatch(LINE); // as the kernel calls the line's slot
        EXPECT_TRUE(served.empty());
        EXPECT_EQ(core_log_after("-- spurious --"),
                  (std::vector<std::string>{"spurious interrupt on 20 ...!"}));
        EXPECT_EQ(irq_line_get(LINE).hits_lo, 1u) << "counted all the same";
    });
}

TEST(irq_manager, get_info_argument_checks)
{
    sim::run_in_task([] {
        fresh();
        irq_info_t info[4];
        // A recognisable fill makes any write by a refused call visible.
        for (auto& i : info)
            i = irq_info_t{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        struct Case {
            irq_info_t* out;
            int capacity, first, n, result;
        };
        // Some rows break two rules and so fix the order of the checks: capacity 0 with n = 1
        // gives -2 rather than -3, and first 128 gives -4 although 128 + 1 also exceeds 128. The
        // last row starts in range but ends at 127 + 2 = 129.
        const Case cases[] = {
            {nullptr, 4, 0, 1, -1}, {info, 0, 0, 1, -2}, {info, -1, 0, 1, -2},
            {info, 4, 0, 5, -3},    {info, 4, 128, 1, -4}, {info, 4, 127, 2, -5},
        };
        for (const Case& c : cases)
            EXPECT_EQ(irq_get_info(c.out, c.capacity, c.first, c.n), c.result) << c.capacity << " " << c.first << " " << c.n;
        EXPECT_EQ(info[0].line, 0xaau) << "nothing written on a refusal";
        // n equal to the capacity is still accepted.
        EXPECT_EQ(irq_get_info(info, 4, 0, 4), 4);
        EXPECT_EQ(info[3].line, 3u);
    });
}

TEST(vic, trigger_types_in_the_controller_and_the_banks)
{
    sim::run_in_task([] {
        struct Case {
            int type;
            uint32_t sense, both, event;
        };
        const Case cases[] = {
            {VIC_TRIG_RISING, 0, 0, 1}, {VIC_TRIG_FALLING, 0, 0, 0}, {VIC_TRIG_BOTH, 0, 1, 0},
            {VIC_TRIG_LOW, 1, 0, 0},    {VIC_TRIG_HIGH, 1, 0, 1},
        };
        struct Where {
            unsigned line;
            uint32_t sense, both, event; // addresses
            unsigned bit;
        };
        const Where places[] = {
            {LINE, VIC + 0x24, VIC + 0x28, VIC + 0x2c, LINE},
            {40, 0x70009008, 0x7000900c, 0x70009010, 8},
            {72, 0x7000a008, 0x7000a00c, 0x7000a010, 8},
            {127, 0x7000e008, 0x7000e00c, 0x7000e010, 31},
        };
        for (const Where& w : places) {
            // The neighbouring bits start as a mix of ones and zeros, so a write that disturbed
            // other lines would show. The types then run in sequence on the same registers, so
            // each must also clear what the one before it set.
            writel(w.sense, 0x5a5a5a5a & ~(1u << w.bit));
            writel(w.both, 0);
            writel(w.event, 0xffffffff);
            for (const Case& c : cases) {
                vic_set_irq_type(w.line, c.type);
                EXPECT_EQ(readl(w.sense), (0x5a5a5a5a & ~(1u << w.bit)) | (c.sense << w.bit)) << w.line << " type " << c.type;
                EXPECT_EQ(readl(w.both), c.both << w.bit) << w.line << " type " << c.type;
                EXPECT_EQ(readl(w.event), (0xffffffff & ~(1u << w.bit)) | (c.event << w.bit)) << w.line << " type " << c.type;
            }
            uint32_t s = readl(w.sense), b = readl(w.both), e = readl(w.event);
            // Type 5 is one past the last valid type and must leave all three registers as they
            // were.
            vic_set_irq_type(w.line, 5);
            EXPECT_EQ(readl(w.sense), s);
            EXPECT_EQ(readl(w.both), b);
            EXPECT_EQ(readl(w.event), e);
        }
        EXPECT_EQ(vic_check_line(127), 0);
        EXPECT_EQ(vic_check_line(128), -1);
        vic_set_irq_type(128, VIC_TRIG_HIGH); // ignored

        const uint32_t before = vic_get_enable_mask(); // the harness's tick
        const uint32_t want = before | (1u << 3) | (1u << 9);
        vic_enable_irq(3);
        vic_enable_irq(9);
        // Seeded with ones so that the zero stored in saved[1] can be seen.
        uint32_t saved[2] = {1, 1};
        EXPECT_EQ(vic_save_and_mask_all(saved), 0);
        EXPECT_EQ(saved[0], want);
        EXPECT_EQ(saved[1], 0u);
        EXPECT_EQ(vic_get_enable_mask(), 0u);
        EXPECT_EQ(vic_restore_mask(saved), 0);
        // Goes through the hook table to check that its entries lead to the right functions.
        EXPECT_EQ(vic_mask_hooks.get_enable_mask(), want);
        vic_mask_hooks.disable_mask(1u << 3);
        EXPECT_EQ(vic_get_enable_mask(), want & ~(1u << 3));
        // This also turns off the harness's tick line, so it stands at the end, where nothing
        // waits for kernel time any more.
        vic_init();
        EXPECT_EQ(vic_get_enable_mask(), 0u);
    });
}

} // namespace irq_manager_test
