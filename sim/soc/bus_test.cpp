/*
 * Tests the bus through readl and writel, first with recording probe devices and then with a whole
 * soc. The address table, the clock, the abort vector and DRAM are global, so the tests undo their
 * claims and vectors before the next one runs. Accesses that must stop the machine run as death
 * tests in a child process, which keeps their effects out of the parent. Aborts that the firmware
 * would take are caught in-process by a vector that throws.
 */
#include "sim/soc/bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/machine/machine.h"
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "sim/soc/timer.h"
#include "sim/soc/uart.h"

namespace sim {
namespace bus_test {

// A device that remembers what reached it.
struct probe_device : bus_device {
    std::string label;
    std::vector<std::string> log;
    explicit probe_device(std::string l) : label(std::move(l)) {}
    const char* name() const override { return label.c_str(); }
    uint32_t read32(uint32_t off) override
    {
        // Offsets are logged in decimal, so a write of 7 at 0x3c appears as "w60=7". The value
        // returned carries the offset too, which lets a test see from the result alone where the
        // read arrived.
        log.push_back("r" + std::to_string(off));
        return 0xd0000000u | off;
    }
    void write32(uint32_t off, uint32_t v) override
    {
        log.push_back("w" + std::to_string(off) + "=" + std::to_string(v));
    }
};

class BusTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override
    {
        // The table keeps raw pointers, so the claims must go before the fixture destroys the
        // devices.
        for (auto& d : devices)
            bus_unmap(d.get());
        clock_reset();
    }
    // The returned pointer stays good when the vector grows, since only the unique_ptr moves and
    // not the device.
    probe_device* add(const char* label, uint32_t base, uint32_t size)
    {
        devices.push_back(std::make_unique<probe_device>(label));
        bus_map(base, size, devices.back().get());
        return devices.back().get();
    }
    std::vector<std::unique_ptr<probe_device>> devices;
};

TEST_F(BusTest, DispatchesByAddressWithOffsets)
{
    // Mapped out of order; the table keeps them sorted.
    auto* c = add("c", 0x70005000, 0x1000);
    auto* a = add("a", 0x60003000, 0x40);
    auto* b = add("b", 0x60005300, 0xf0);
    struct access_case {
        uint32_t addr;
        probe_device* dev;
        uint32_t offset;
    };
    // Each device is tried at its first and last word; b ends at 0x600053f0, so 0xec is its last
    // offset. Pages 0x60005 and 0x70005 share slot 5 of the 64 recent owners, so b and c also show
    // that the slot's page number is compared.
    const access_case cases[] = {
        {0x60003000, a, 0x0},  {0x6000303c, a, 0x3c}, {0x60005300, b, 0x0},
        {0x600053ec, b, 0xec}, {0x70005000, c, 0x0},  {0x70005ffc, c, 0xffc},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(bus_owner(k.addr), k.dev) << std::hex << k.addr;
        EXPECT_EQ(readl(k.addr), 0xd0000000u | k.offset) << std::hex << k.addr;
        writel(k.addr, 7);
        EXPECT_EQ(k.dev->log.back(), "w" + std::to_string(k.offset) + "=7");
    }
    // These are the first address past a, the first past b, and one below the lowest claim. The
    // first lies in a page whose owner was just remembered, so a hit must still check the range.
    EXPECT_EQ(bus_owner(0x60003040), nullptr);
    EXPECT_EQ(bus_owner(0x600053f0), nullptr);
    EXPECT_EQ(bus_owner(0x60002ffc), nullptr);
}

TEST_F(BusTest, ReadsCostTimeWritesArePosted)
{
    add("a", 0x60003000, 0x40);
    sim_time t0 = clock_now();
    for (int i = 0; i < 10; ++i)
        readl(0x60003000);
    // Ten reads at 100 ns make 1 us; the write after them must leave that sum unchanged.
    EXPECT_EQ(clock_now() - t0, 10 * BUS_READ_COST);
    writel(0x60003000, 1);
    EXPECT_EQ(clock_now() - t0, 10 * BUS_READ_COST);
}

TEST_F(BusTest, DramIsReachableByPhysicalAddress)
{
    // No device is claimed here: DRAM is recognised by its address before the table is searched.
    writel(0xc0000010, 0x11223344);
    auto* p = static_cast<uint8_t*>(dram_virt(0xc0000010));
    const uint8_t little_endian[] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(p, little_endian, 4), 0);
    EXPECT_EQ(readl(0xc0000010), 0x11223344u);
}

TEST_F(BusTest, SocMapsItsModelsAndClearsDram)
{
    // Dirties the word before the soc exists, so the zero read afterwards can only come from its
    // construction.
    writel(0xc0001000, 0xdeadbeef);
    auto chip = std::make_unique<soc>();
    EXPECT_EQ(readl(0xc0001000), 0u) << "a fresh machine has cleared DRAM";
    struct owner_case {
        uint32_t addr;
        const char* name;
    };
    const owner_case cases[] = {
        {INTC_BASE, "intc"}, {INTC_BASE + INTC_EDGE_CLR, "intc"}, {TIMER_BASE + TIMER_CONTROL, "timer"},
        {UART0_BASE + UART_LSR, "uart"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(bus_owner(c.addr), nullptr) << std::hex << c.addr;
        EXPECT_STREQ(bus_owner(c.addr)->name(), c.name);
    }
    // A timer underflow reaches the core through the controller, as the kernel tick does.
    writel(INTC_BASE + INTC_EVENT, 1u << 12);
    writel(INTC_BASE + INTC_ENABLE, 1u << 12);
    writel(TIMER_BASE + TIMER_STATUS, 108000);
    writel(TIMER_BASE + TIMER_RELOAD, 108000);
    writel(TIMER_BASE + TIMER_CONTROL, 5);
    // The writes above cost no simulated time, so the clock has to be moved for the timer to run.
    // The status read that follows adds its own 100 ns before the controller answers.
    clock_advance_to(MS);
    EXPECT_EQ(readl(INTC_BASE + INTC_STATUS), 1u << 12);
    // The status bit is held until it is cleared here; the next read shows that it does not come
    // back by itself.
    writel(INTC_BASE + INTC_EDGE_CLR, 1u << 12);
    EXPECT_EQ(readl(INTC_BASE + INTC_STATUS), 0u);
    // A pin interrupt reaches the controller through its bank's summary line.
    writel(GPIO_BANK_BASE[1] + GPIO_BANK_ENABLE, 1);
    writel(GPIO_BANK_BASE[1] + GPIO_EVENT, 1u << 4);
    writel(GPIO_BANK_BASE[1] + GPIO_IRQ_ENABLE, 1u << 4);
    writel(INTC_BASE + INTC_SENSE, 1u << GPIO_SUMMARY_LINE[1]);
    writel(INTC_BASE + INTC_EVENT, 1u << GPIO_SUMMARY_LINE[1]);
    writel(INTC_BASE + INTC_ENABLE, 1u << GPIO_SUMMARY_LINE[1]);
    // Pin 36 is bit 4 of bank 1 (32 + 4), the bit enabled above. The pin's event and the
    // controller's line are set up before the level changes.
    chip->gpio_set_input(36, true);
    EXPECT_EQ(readl(INTC_BASE + INTC_STATUS), 1u << GPIO_SUMMARY_LINE[1]);
    // Destroying the soc must release its claims, or a later test could not map the same
    // addresses.
    chip.reset();
    EXPECT_EQ(bus_owner(INTC_BASE), nullptr);
}

// An access nothing answers is the processor's data abort: the entry the firmware installed runs
// in abort mode with the address in the fault record, and the access never reaches a device.
TEST_F(BusTest, AnUnansweredAccessEntersTheAbortVector)
{
    struct aborted {
        cpu_exc_frame frame;
        uint32_t mode;
    };
    // Throwing is what gets control back to the test: if the entry returned, the bus would halt
    // the machine. The lambda captures nothing, so the frame and the mode travel inside the
    // exception.
    cpu_set_vector(CPU_VEC_ABORT, [] { throw aborted{*cpu_exc_frame_get(), cpu_cpsr_read() & CPSR_MODE_MASK}; });
    auto* dev = add("dev", 0x60003000, 0x40);
    struct abort_case {
        const char* what;
        void (*access)();
        uint32_t fault_addr;
    };
    // The first address is one word past dev. Both unaligned cases lie in ranges that would
    // otherwise answer, so they show that alignment is checked before DRAM or a device is reached.
    const abort_case cases[] = {
        {"unclaimed read", [] { (void)readl(0x60003040); }, 0x60003040},
        {"unclaimed write", [] { writel(0x7ffffffc, 5); }, 0x7ffffffc},
        {"unaligned read of a claimed word", [] { (void)readl(0x60003002); }, 0x60003002},
        {"unaligned write into DRAM", [] { writel(0xc0000001, 1); }, 0xc0000001},
    };
    const uint32_t cpsr = cpu_cpsr_read();
    for (const abort_case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.access();
            ADD_FAILURE() << "no abort";
        } catch (const aborted& a) {
            EXPECT_EQ(a.frame.fault_addr, c.fault_addr);
            EXPECT_EQ(a.mode, CPSR_MODE_ABT);
            EXPECT_EQ(a.frame.cpsr, cpsr) << "the frame keeps the interrupted status word";
        }
        // The throw leaves the processor in abort mode, so the saved status word is put back for
        // the next case to start from the same state.
        cpu_cpsr_write(cpsr);
    }
    cpu_set_vector(CPU_VEC_ABORT, nullptr);
    // Includes the unaligned read at 0x60003002, which lies inside dev's own range.
    EXPECT_TRUE(dev->log.empty());
}

using BusDeathTest = BusTest;

// Without an abort entry (a machine whose firmware installed none), or with one that returns, the
// access has no value to go on with: the machine stops as a bus fault.
TEST_F(BusDeathTest, AnAbortNobodyTakesStopsTheMachine)
{
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement, instead of going on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readl(0x12345678), testing::ExitedWithCode(MACHINE_EXIT_BUS_FAULT),
                "bus: no device at 0x12345678 \\(read\\)");
    // The entry is installed inside the statement, so it exists in the child alone. It returns at
    // once, which leads to the same halt as having no entry.
    EXPECT_EXIT(
        {
            cpu_set_vector(CPU_VEC_ABORT, [] {});
            writel(0x12345678, 1);
        },
        testing::ExitedWithCode(MACHINE_EXIT_BUS_FAULT), "bus: no device at 0x12345678 \\(write 0x00000001\\)");
}

TEST_F(BusDeathTest, FaultsStopTheMachineWithAClearMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct fault_case {
        const char* what;
        void (*access)();
        const char* message;
    };
    // Each soc is built inside the access function, so it claims its addresses in the child and
    // the parent's table stays empty. The messages matter because EXPECT_DEATH accepts any failing
    // exit.
    const fault_case cases[] = {
        {"unclaimed read", [] { readl(0x12345678); }, "bus: no device at 0x12345678 \\(read\\)"},
        {"unclaimed write", [] { writel(0x7fff0000, 5); },
         "bus: no device at 0x7fff0000 \\(write 0x00000005\\)"},
        {"unaligned", [] { readl(0xc0000002); }, "bus: unaligned read at 0xc0000002"},
        {"intc undefined", [] { soc chip; readl(INTC_BASE + 0x04); },
         "intc: read of an undefined register at offset 0x004"},
        {"timer control", [] { soc chip; writel(TIMER_BASE + TIMER_CONTROL, 0x1000); },
         "timer: control write with undefined bits at offset 0x030 value 0x00001000"},
        {"uart wide write", [] { soc chip; writel(UART0_BASE + UART_LCR, 0x103); },
         "uart: write wider than its 8-bit register at offset 0x00c value 0x00000103"},
        {"uart fifo control", [] { soc chip; writel(UART0_BASE + 0x08, 0x07); },
         "uart: write to an undefined register at offset 0x008"},
    };
    for (const auto& c : cases)
        EXPECT_DEATH(c.access(), c.message) << c.what;
}

TEST_F(BusDeathTest, OverlappingClaimsAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add("first", 0x60003000, 0x100);
    // The new base lies 0xfc into the 0x100 bytes of first, so the clash is found through the
    // claim before it.
    EXPECT_DEATH(add("second", 0x600030fc, 0x10), "bus: second at 0x600030fc\\+0x10 overlaps first");
    // This one starts below first and ends at 0x60003004, one word inside it, so the clash is
    // found through the claim after it.
    EXPECT_DEATH(add("third", 0x60002f00, 0x104), "overlaps first");
}

} // namespace bus_test
} // namespace sim
