/*
 * Exercises the clock block through register writes and checks the frequencies, lock timing,
 * callbacks, read-back and trace that result. The fixture's callbacks keep the last peripheral
 * clock in a field and pass the UART clock to a UART when a case attaches one. Simulated time is
 * reset around each fixture case, so lock delays do not depend on earlier ones.
 */
#include "sim/soc/rct.h"

#include <gtest/gtest.h>

#include "sim/soc/uart.h"

namespace sim {
namespace rct_test {

class RctModelTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override { clock_reset(); }
    uint32_t periph_hz = 0;
    uart_model* uart = nullptr; // the UART the clock block's divider feeds, when a case has one
    // Declared last on purpose: the constructor calls both lambdas, which use the two members
    // above, and members are initialised in declaration order.
    rct_model rct{[this](uint32_t hz) { periph_hz = hz; },
                  [this](uint64_t hz) {
                      if (uart)
                          uart->set_clock_hz(hz);
                  }};
};

TEST_F(RctModelTest, PowersOnAt216MHzWithPllsLocked)
{
    EXPECT_EQ(rct.core_hz(), 216'000'000u);
    EXPECT_EQ(rct.periph_hz(), 108'000'000u);
    EXPECT_EQ(periph_hz, 108'000'000u) << "the timers get the peripheral clock at power-on";
    // 0x4a is bits 6, 3 and 1; the audio PLL's bit 7 is left out because that PLL starts disabled.
    EXPECT_EQ(rct.read32(RCT_M_LOCK) & 0x4a, 0x4au) << "core, sensor and video-output PLLs";
    EXPECT_EQ(rct.read32(RCT_M_STRAPS), RCT_DEFAULT_STRAPS);
}

TEST_F(RctModelTest, CoreClockFollowsTheRegisters)
{
    struct Case {
        uint32_t ctrl, analog;
        uint32_t hz;
    };
    // The second row works out as 27 MHz x 11 x 2 / 4 / 2 = 74.25 MHz; with the analog bit the 11
    // becomes 12, giving 81 MHz.
    const Case cases[] = {
        {0x0f100101, 0x00068300, 216'000'000},
        {0x0a131105, 0x00068300, 74'250'000},  // m 10, s_out 3, s_div 1
        {0x0a131105, 0x00068340, 81'000'000},  // analog bit 6 adds one to m
        {0x0a130105, 0x00068300, 37'125'000},  // s_div 0: bits 8-11 are not part of it
        {0x0b100101, 0x00068300, 162'000'000},
    };
    for (const Case& c : cases) {
        rct.write32(RCT_M_CORE_ANALOG, c.analog);
        rct.write32(RCT_M_CORE_PLL, c.ctrl);
        EXPECT_EQ(rct.core_hz(), c.hz) << std::hex << c.ctrl;
        EXPECT_EQ(periph_hz, c.hz / 2) << "the timers follow: " << std::hex << c.ctrl;
    }
}

TEST_F(RctModelTest, PllLocksAfterEnableOutOfReset)
{
    constexpr uint32_t SENSOR_LOCK = 1u << 3;
    rct.write32(RCT_M_SENSOR_PLL, 0x0b031100); // disabled
    EXPECT_EQ(rct.read32(RCT_M_LOCK) & SENSOR_LOCK, 0u);
    rct.write32(RCT_M_SENSOR_PLL, 0x0b031101);
    EXPECT_EQ(rct.read32(RCT_M_LOCK) & SENSOR_LOCK, 0u) << "locking takes a while";
    // Advancing by exactly the lock time is enough, since the comparison includes the moment of
    // locking.
    clock_advance(RCT_PLL_LOCK_TIME);
    EXPECT_EQ(rct.read32(RCT_M_LOCK) & SENSOR_LOCK, SENSOR_LOCK);
    rct.write32(RCT_M_SENSOR_PLL, 0x0b031111); // held in reset
    EXPECT_EQ(rct.read32(RCT_M_LOCK) & SENSOR_LOCK, 0u);
}

// The UART's reference clock follows the divider: a character takes longer at a slower clock.
TEST_F(RctModelTest, UartClockFollowsTheDivider)
{
    uart_model u(uart_connector(0), [](bool) {});
    uart = &u;
    u.write32(UART_LCR, LCR_DLAB);
    u.write32(UART_DATA, 7); // 115200 baud at 13.5 MHz
    u.write32(UART_IER, 0);
    u.write32(UART_LCR, 0x03); // 8 data bits, 1 stop: 10 bits a character
    const sim_time at_power_on = u.char_time();
    // Ten bits x 16 clocks x divisor 7 is 1120 clocks, about 83 microseconds at 13.5 MHz.
    EXPECT_EQ(at_power_on, 10u * 16 * 7 * SEC / UART_DEFAULT_CLOCK_HZ);
    struct Case {
        uint32_t div;
        uint64_t hz;
    };
    // The last row restores the power-on divider, so the check after the loop can compare with the
    // first measurement.
    const Case cases[] = {{4, 6'750'000}, {1, 27'000'000}, {27, 1'000'000}, {2, 13'500'000}};
    for (const Case& c : cases) {
        rct.write32(RCT_M_UART_DIV, c.div);
        EXPECT_EQ(u.char_time(), sim_time(10u * 16 * 7 * SEC / c.hz)) << "divider " << c.div;
    }
    EXPECT_EQ(u.char_time(), at_power_on);
    rct.write32(RCT_M_UART_DIV, 0);
    EXPECT_EQ(u.char_time(), 0u) << "no clock, no characters";
    // The UART is local to this body while the fixture outlives it, so the pointer must not be
    // left behind.
    uart = nullptr;
}

TEST_F(RctModelTest, RegistersReadBackAndStatusIsAcknowledged)
{
    rct.write32(0x038, 2);
    rct.write32(0x0bc, 1);
    EXPECT_EQ(rct.read32(0x038), 2u);
    EXPECT_EQ(rct.read32(0x0bc), 1u);
    rct.card2_status_set(0x5);
    EXPECT_EQ(rct.read32(RCT_M_CARD2_STATUS), 0x5u);
    rct.write32(RCT_M_CARD2_STATUS, 0x5);
    EXPECT_EQ(rct.read32(RCT_M_CARD2_STATUS), 0u);
}

TEST_F(RctModelTest, TraceRecordsWritesInOrder)
{
    rct.trace(true);
    rct.write32(0x024, 1);
    rct.write32(0x028, 2);
    auto t = rct.trace_take();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], std::make_pair(0x024u, 1u));
    EXPECT_EQ(t[1], std::make_pair(0x028u, 2u));
    // Taking the trace empties it, so a second take finds nothing.
    EXPECT_TRUE(rct.trace_take().empty());
}

TEST(RctModelDeathTest, StrictRegisters)
{
    // Null callbacks are accepted because the model tests each one before calling it. EXPECT_DEATH
    // runs its statement in a child process, so this object survives for the next check.
    rct_model rct{nullptr, nullptr};
    EXPECT_DEATH(rct.read32(0x010), "rct: read of an undefined register at offset 0x010");
    EXPECT_DEATH(rct.write32(RCT_M_STRAPS, 0), "rct: write to a read-only register at offset 0x034");
    EXPECT_DEATH(rct.write32(RCT_M_LOCK, 0), "read-only");
}

} // namespace rct_test
} // namespace sim
