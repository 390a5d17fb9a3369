/*
 * Checks the UART model through its registers, with a scripted peer on connector 0 and simulated
 * time in place of a real line. Attaching the peer, setting a divisor, emptying the receive
 * register or announcing a byte lets the receiver schedule its next request, one character time
 * ahead. The tests advance the clock to that moment and check the data, the interrupt level
 * changes and how often the peer was asked. The connector outlives each test, so the fixture
 * unplugs the peer at the end.
 */
#include "sim/soc/uart.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace sim {
namespace uart_test {

// A peer with a script of answers to receive(): bytes, RX_NONE, then RX_END when empty.
struct scripted_peer : serial_peer {
    std::deque<int> rx;
    std::string tx;
    // Counts the calls to receive(), which shows whether the UART holds back or polls a peer it
    // should leave alone.
    int asked = 0;
    void transmit(uint8_t b) override { tx.push_back(char(b)); }
    int receive() override
    {
        // Counted before the empty check, so a request answered with RX_END counts too.
        ++asked;
        if (rx.empty())
            return RX_END;
        int v = rx.front();
        rx.pop_front();
        return v;
    }
};

class UartTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override
    {
        // The connector is static and would keep a pointer to this test's destroyed peer, which
        // the next test's UART would find on construction. Unplugging also cancels a pending
        // receive event.
        uart_attach(0, nullptr);
        clock_reset();
    }

    // What the driver does: divisor, line control, then the interrupt enables.
    void configure(uint32_t divisor, uint32_t lcr, uint32_t ier)
    {
        // While LCR_DLAB is set, the data and interrupt enable offsets reach the two divisor
        // bytes. The later line control write has to clear it before the enables are written, and
        // it also starts a receiver that was waiting for a baud rate.
        uart.write32(UART_LCR, LCR_DLAB);
        uart.write32(UART_DATA, divisor & 0xff);
        uart.write32(UART_IER, divisor >> 8);
        uart.write32(UART_LCR, lcr);
        uart.write32(UART_IER, ier);
    }

    scripted_peer peer;
    std::vector<bool> line;
    // Declared last, so it is destroyed first: its destructor may still lower the interrupt, which
    // appends to line.
    uart_model uart{uart_connector(0), [this](bool v) { line.push_back(v); }};
};

TEST_F(UartTest, CharacterTimeFollowsDivisorAndFormat)
{
    struct format_case {
        uint32_t divisor, lcr;
        sim_time want; // 16 clocks of 13.5 MHz per bit
    };
    // Worked example: 8N1 is 1 + 8 + 1 = 10 bits, and at divisor 7 that is 10 * 16 * 7 = 1120
    // clocks, or 82962.96 ns at 13.5 MHz, cut to 82962.
    const format_case cases[] = {
        {7, 0x03, 82962},     // 115200 8N1: 10 bits
        {88, 0x03, 1042962},  // 9600 8N1
        {7, 0x1a, 82962},     // 7E1: 10 bits
        {7, 0x0f, 99555},     // 8 data, parity, 2 stop: 12 bits
        {0, 0x03, 0},         // no divisor: no line
    };
    for (const auto& c : cases) {
        configure(c.divisor, c.lcr, 0);
        EXPECT_EQ(uart.char_time(), c.want) << "divisor " << c.divisor << " lcr " << c.lcr;
    }
}

TEST_F(UartTest, ReceivesAtTheLineRate)
{
    configure(7, 0x03, IER_RX_DATA | IER_LINE_STATUS);
    peer.rx = {'o', 'k'};
    uart_attach(0, &peer);
    // Read after configure(), since the character time is 0 until a divisor is set.
    const sim_time t = uart.char_time();

    // One nanosecond early the register must still be empty; the byte arrives at exactly t.
    clock_advance_to(t - 1);
    EXPECT_EQ(uart.read32(UART_LSR) & LSR_DATA_READY, 0u);
    clock_advance_to(t);
    EXPECT_EQ(uart.read32(UART_LSR), LSR_THR_EMPTY | LSR_TX_EMPTY | LSR_DATA_READY);
    EXPECT_EQ(uart.read32(UART_IIR), IIR_RX_DATA);
    EXPECT_EQ(line, (std::vector<bool>{true}));
    EXPECT_EQ(uart.read32(UART_DATA), uint32_t('o'));
    EXPECT_EQ(uart.read32(UART_IIR), IIR_NONE);
    EXPECT_EQ(line, (std::vector<bool>{true, false}));

    clock_advance_to(2 * t);
    // This read has to come before 3 * t: with the register still full, the receiver would park
    // without asking the peer for its end.
    EXPECT_EQ(uart.read32(UART_DATA), uint32_t('k'));
    clock_advance_to(3 * t);
    EXPECT_EQ(peer.asked, 3) << "the end is asked for once";
    EXPECT_FALSE(clock_next().has_value()) << "an ended line schedules nothing";
}

TEST_F(UartTest, HoldsBackWhileTheReceiverIsFull)
{
    configure(7, 0x03, IER_RX_DATA);
    for (int i = 0; i < 100; ++i)
        peer.rx.push_back(i);
    uart_attach(0, &peer);
    const sim_time t = uart.char_time();

    clock_advance_to(50 * t); // nobody reads: one byte waits, none is lost
    // The byte taken at t fills the register. The event at 2 * t finds it full and schedules
    // nothing, so the peer is not asked again until a read.
    EXPECT_EQ(peer.asked, 1);
    std::string got;
    for (int i = 0; i < 100; ++i) {
        if (!(uart.read32(UART_LSR) & LSR_DATA_READY)) {
            // Each read that empties the register restarts the receiver, so an event must be
            // pending here; its time is when the next byte arrives.
            auto when = clock_next();
            ASSERT_TRUE(when.has_value()) << i;
            clock_advance_to(*when);
        }
        ASSERT_TRUE(uart.read32(UART_LSR) & LSR_DATA_READY) << i;
        got.push_back(char(uart.read32(UART_DATA)));
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(uint8_t(got[i]), i);
}

TEST_F(UartTest, SilentUntilABaudRateIsSet)
{
    peer.rx = {'x'};
    uart_attach(0, &peer);
    clock_advance_to(SEC);
    // With a divisor of 0 the receiver parks without an event, so even a second of waiting asks
    // for nothing.
    EXPECT_EQ(peer.asked, 0);
    configure(7, 0x03, 0);
    clock_advance_to(SEC + uart.char_time());
    EXPECT_EQ(peer.asked, 1);
    EXPECT_EQ(uart.read32(UART_DATA), uint32_t('x'));
}

TEST_F(UartTest, AnIdlePeerIsAskedAgainWhenReady)
{
    configure(7, 0x03, 0);
    peer.rx = {serial_peer::RX_NONE, 'a'};
    uart_attach(0, &peer);
    const sim_time t = uart.char_time();
    clock_advance_to(t);
    // No test step here reads the line status, because that read would itself ask an idle peer
    // again.
    EXPECT_EQ(peer.asked, 1);
    EXPECT_FALSE(clock_next().has_value()) << "an idle line does not poll";
    clock_advance_to(SEC);
    // Only schedules the request; the byte still takes one character time to arrive.
    uart_peer_ready(0);
    clock_advance_to(SEC + t);
    EXPECT_EQ(peer.asked, 2);
    EXPECT_EQ(uart.read32(UART_DATA), uint32_t('a'));
}

// The handshake as a peer sees it on the connector: RTS is high after reset and while flow
// control is off, and with it on follows the RTS bit; a peer held by it is asked again when it
// rises.
TEST_F(UartTest, RtsFollowsTheModemControlOnceFlowControlIsOn)
{
    struct mcr_case {
        uint32_t mcr;
        bool rts;
    };
    EXPECT_TRUE(uart_connector(0).request_to_send()) << "after reset";
    // Without MCR_AFE the RTS bit is ignored and the output stays high. The last case leaves it
    // low for the second half of the test.
    const mcr_case cases[] = {
        {0, true}, {MCR_RTS, true}, {MCR_AFE | MCR_RTS, true}, {MCR_AFE, false}, {MCR_AFE | MCR_DTR, false},
    };
    for (const auto& c : cases) {
        uart.write32(UART_MCR, c.mcr);
        EXPECT_EQ(uart.read32(UART_MCR), c.mcr);
        EXPECT_EQ(uart_connector(0).request_to_send(), c.rts) << "mcr " << c.mcr;
    }

    configure(7, 0x03, 0);
    peer.rx = {serial_peer::RX_NONE, 'a'}; // held: it answers that it has nothing now
    uart_attach(0, &peer);
    const sim_time t = uart.char_time();
    clock_advance_to(t);
    // A low RTS does not stop the UART from asking; the peer does the holding, by answering
    // RX_NONE.
    EXPECT_EQ(peer.asked, 1);
    EXPECT_FALSE(clock_next().has_value()) << "a held line does not poll";
    uart.write32(UART_MCR, MCR_AFE | MCR_DTR); // still low: nothing to ask
    EXPECT_FALSE(clock_next().has_value());
    // RTS goes from low to high, which wakes the waiting receiver; its request comes at 2 * t.
    uart.write32(UART_MCR, MCR_AFE | MCR_RTS);
    clock_advance_to(t + t);
    EXPECT_EQ(peer.asked, 2);
    EXPECT_EQ(uart.read32(UART_DATA), uint32_t('a'));
}

TEST_F(UartTest, TransmitGoesToThePeerAtOnce)
{
    uart_attach(0, &peer);
    configure(7, 0x03, 0);
    // The cast matters because write32 faults on values above 0xff, and a negative char would
    // widen to one. The clock is not advanced, so the bytes reach the peer in the write itself.
    for (char c : std::string("a:\\> "))
        uart.write32(UART_DATA, uint8_t(c));
    EXPECT_EQ(peer.tx, "a:\\> ");
    EXPECT_EQ(uart.read32(UART_LSR) & (LSR_THR_EMPTY | LSR_TX_EMPTY), LSR_THR_EMPTY | LSR_TX_EMPTY);
}

TEST_F(UartTest, TransmitterEmptyInterrupt)
{
    configure(7, 0x03, IER_TX_EMPTY);
    EXPECT_EQ(uart.read32(UART_IIR), IIR_TX_EMPTY) << "enabling it with an empty holding register";
    EXPECT_EQ(uart.read32(UART_IIR), IIR_NONE) << "reading the identification acknowledges it";
    uart.write32(UART_DATA, 'x');
    EXPECT_EQ(uart.read32(UART_IIR), IIR_TX_EMPTY);
    // Enabling raises the line, the first identification read lowers it, the write raises it again
    // and the second read lowers it. No peer is attached, so the interrupt does not depend on one.
    EXPECT_EQ(line, (std::vector<bool>{true, false, true, false}));
}

TEST_F(UartTest, RegistersReadBack)
{
    configure(0x1234, 0x1b, 0x05);
    EXPECT_EQ(uart.read32(UART_LCR), 0x1bu);
    EXPECT_EQ(uart.read32(UART_IER), 0x05u);
    // Setting LCR_DLAB again turns the same two offsets back to the divisor: 0x1234 was stored as
    // low byte 0x34 and high byte 0x12.
    uart.write32(UART_LCR, 0x1b | LCR_DLAB);
    EXPECT_EQ(uart.read32(UART_DATA), 0x34u);
    EXPECT_EQ(uart.read32(UART_IER), 0x12u);
}

} // namespace uart_test
} // namespace sim
