/*
 * Exercises the serial driver against a simulated line, from divisor programming to line editing
 * and the RTS handshake. A peer object stands at the far end: bytes queued in it reach the driver
 * through the receive interrupt, and bytes the driver transmits collect in its string. Bodies run
 * inside a kernel task, because the reads block and the hooks run in another task that needs time
 * to catch up. The peer is attached before the driver starts and stays until the body ends. Hook
 * and reader results go to globals or statics, which a test clears before use.
 */
#include "src/peripheral/uart/uart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/soc/soc.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"
#include "src/peripheral/peri_task/peri_task.h"

namespace uart_test {

// The two divisor registers share their addresses with the data and interrupt-enable registers;
// bit 0x80 of line control selects which of them an access reaches.
constexpr uint32_t UART_LCR_REG = 0x7000500cu;
constexpr uint32_t UART_DLL_REG = 0x70005000u;
constexpr uint32_t UART_DLM_REG = 0x70005004u;

// What is plugged into the serial port: bytes it sends to the camera, bytes it got from it.
struct test_peer : sim::serial_peer {
    // Attached to port 0 for exactly its own lifetime: the destructor detaches it, so the port is
    // not left with a pointer to a dead stack object.
    std::deque<uint8_t> to_camera;
    std::string from_camera;
    test_peer() { sim::uart_attach(0, this); }
    ~test_peer() override { sim::uart_attach(0, nullptr); }

    void transmit(uint8_t byte) override { from_camera.push_back(char(byte)); }
    // Gives up one byte per call. The queue holds unsigned bytes, so 0xff comes out as 255 and not
    // as a negative number.
    int receive() override
    {
        if (to_camera.empty())
            return RX_NONE;
        int b = to_camera.front();
        to_camera.pop_front();
        return b;
    }
    // The bytes must be queued before the line is told about them, since that call is what starts
    // an idle line again.
    void send(const std::string& s)
    {
        to_camera.insert(to_camera.end(), s.begin(), s.end());
        sim::uart_peer_ready(0); // new bytes on an idle line
    }
};

void start_uart()
{
    irq_manager_init();
    printk_shutdown(); // a fresh log for this machine
    printk_init();
    peri_task_init();
    uart_init();
}

template <typename F>
void with_uart(F body)
{
    sim::run_in_task([&] {
        test_peer peer;
        start_uart();
        body(peer);
    });
}

TEST(Uart, ConfigWritesDivisorAndLineControl)
{
    struct config_case {
        uint32_t baud;
        int parity, data_bits, stop_bits;
        uint32_t divisor, lcr;
    };
    // With a 13.5 MHz clock, 57600 baud divides to 14.6 and rounds to 15, 115200 to 7.3 and rounds
    // to 7, and 300 to 2812.5, which rounds up. Line control for 57600 is 0x10 (parity 2) + 0x01
    // (6 data bits) + 0x04 (2 stop bits) = 0x15. The last row has values outside the supported
    // ones, and each of them contributes 0.
    const config_case cases[] = {
        {115200, 0, 8, 1, 7, 0x03},  {9600, 0, 8, 1, 88, 0x03},   {9600, 1, 7, 1, 88, 0x1a},
        {57600, 2, 6, 2, 15, 0x15},  {38400, 0, 5, 1, 22, 0x00},  {300, 0, 8, 1, 2813, 0x03},
        {19200, 7, 9, 3, 44, 0x00},
    };
    with_uart([&](test_peer&) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.baud) + " baud");
            EXPECT_EQ(uart_config(0, c.baud, c.parity, c.data_bits, c.stop_bits), c.divisor);
            EXPECT_EQ(readl(UART_LCR_REG) & 0xff, c.lcr);
            // Opens the divisor registers for reading; the write after the check closes them
            // again, so that the same addresses mean data and interrupt enable once more.
            writel(UART_LCR_REG, 0x80 | c.lcr);
            EXPECT_EQ((readl(UART_DLL_REG) & 0xff) | (readl(UART_DLM_REG) & 0xff) << 8, c.divisor);
            writel(UART_LCR_REG, c.lcr);
        }
        EXPECT_EQ(uart_config_8n1(0, 9600), 88u);
        EXPECT_EQ(readl(UART_LCR_REG) & 0xff, 0x03u);
        EXPECT_EQ(uart_config_7e1(0, 115200), 7u);
        EXPECT_EQ(readl(UART_LCR_REG) & 0xff, 0x1au);
        EXPECT_EQ(uart_config(1, 9600, 0, 8, 1), 0u) << "only port 0 exists";
        EXPECT_EQ(uart_config(0, 0, 0, 8, 1), 0u) << "baud 0 has no divisor";
    });
}

std::string g_hook_a, g_hook_b;
// Combined with &= in hook_a, so one call from the wrong context leaves it false for the rest of
// the test.
bool g_hooks_in_task = true;
void hook_a(int c)
{
    g_hook_a.push_back(char(c));
    g_hooks_in_task &= sns_ctx() == FALSE && std::string(get_task_name(0)) == "peri_task";
}
void hook_b(int c) { g_hook_b.push_back(char(c)); }

TEST(Uart, ReceiveFillsTheRingAndRunsHooksInThePeripheralTask)
{
    with_uart([](test_peer& peer) {
        g_hook_a.clear();
        g_hook_b.clear();
        g_hooks_in_task = true;
        uart_add_rx_handler(0, hook_a);
        uart_add_rx_handler(0, hook_b);
        // A null hook is ignored and uses up no slot.
        uart_add_rx_handler(0, nullptr);
        peer.send("hello");
        std::string got;
        for (int i = 0; i < 5; ++i)
            got.push_back(char(uart_getc(0)));
        EXPECT_EQ(got, "hello");
        // uart_getc returns as soon as the byte is in the ring; the delay lets the peripheral task
        // finish the dispatched hooks.
        dly_tsk(1);
        EXPECT_EQ(g_hook_a, "hello");
        EXPECT_EQ(g_hook_b, "hello");
        EXPECT_TRUE(g_hooks_in_task);

        uart_remove_rx_handler(0, hook_a);
        // 0xff has to arrive as 255, distinct from the -1 that reports a failed wait.
        peer.send("\xff!");
        EXPECT_EQ(uart_getc(0), 0xff);
        EXPECT_EQ(uart_read_char(0, 100), '!');
        dly_tsk(1);
        EXPECT_EQ(g_hook_a, "hello");
        EXPECT_EQ(g_hook_b, "hello\xff!");
        uart_remove_rx_handler(0, hook_b);
    });
}

TEST(Uart, HookTableHoldsEight)
{
    static std::string seen;
    // Lambdas without captures convert to the plain function pointers the table stores, which is
    // why seen is static.
    static void (*const hooks[9])(int) = {
        [](int) { seen += '0'; }, [](int) { seen += '1'; }, [](int) { seen += '2'; },
        [](int) { seen += '3'; }, [](int) { seen += '4'; }, [](int) { seen += '5'; },
        [](int) { seen += '6'; }, [](int) { seen += '7'; }, [](int) { seen += '8'; },
    };
    with_uart([](test_peer& peer) {
        seen.clear();
        for (auto h : hooks)
            uart_add_rx_handler(0, h);
        peer.send("x");
        uart_getc(0);
        dly_tsk(1);
        EXPECT_EQ(seen, "01234567") << "the ninth hook is dropped";
        // A freed slot is reused by the next registration.
        uart_remove_rx_handler(0, hooks[3]);
        // Hook 8 lands in the slot hook 3 left, and dispatch follows slot order, so its mark
        // appears in fourth place.
        uart_add_rx_handler(0, hooks[8]);
        seen.clear();
        peer.send("y");
        uart_getc(0);
        dly_tsk(1);
        EXPECT_EQ(seen, "01284567");
        for (auto h : hooks)
            uart_remove_rx_handler(0, h);
    });
}

// The console and the GPS receiver both read port 0: every waiting reader gets its byte.
std::vector<int> g_reads;
void reader_task(VP_INT)
{
    g_reads.push_back(uart_getc(0));
    ext_tsk();
}

TEST(Uart, TwoReadersWaitTogether)
{
    with_uart([](test_peer& peer) {
        g_reads.clear();
        // TA_ACT starts each task at creation, so both block in uart_getc during the delay that
        // follows.
        const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = reader_task, .itskpri = 20,
                          .stksz = 1024, .stk = nullptr};
        ASSERT_GT(acre_tsk(&ctsk), 0);
        ASSERT_GT(acre_tsk(&ctsk), 0);
        dly_tsk(5); // both wait on the empty ring
        peer.send("ab");
        dly_tsk(20);
        EXPECT_EQ(g_reads, (std::vector<int>{'a', 'b'}));
    });
}

TEST(Uart, FullRingKeepsTheLast1023Bytes)
{
    with_uart([](test_peer& peer) {
        std::string in;
        // Steps of 7 run through 256 different values before i / 256 shifts the pattern, so even a
        // loss of exactly 256 bytes would show.
        for (int i = 0; i < 1030; ++i)
            in.push_back(char(i * 7 + i / 256));
        peer.send(in);
        dly_tsk(200); // 1030 characters at 115200 baud take about 90 ms
        ASSERT_TRUE(peer.to_camera.empty());
        std::string got;
        for (;;) {
            int c = uart_read_char(0, 10);
            if (c < 0)
                break;
            got.push_back(char(c));
        }
        // One of the 1024 slots stays free because equal indices mean empty. 1030 bytes therefore
        // push out the oldest 7. This peer ignores RTS and keeps sending.
        EXPECT_EQ(got.size(), 1023u);
        EXPECT_EQ(got, in.substr(7));
    });
}

// A sender that keeps to the RTS handshake, as the console's terminal does.
struct handshaking_peer : test_peer {
    // While RTS is low the byte stays queued in the peer and is offered again later.
    int receive() override { return sim::uart_connector(0).request_to_send() ? test_peer::receive() : RX_NONE; }
};

TEST(Uart, AHandshakingSenderWaitsForRoomAndLosesNothing)
{
    sim::run_in_task([] {
        handshaking_peer peer;
        start_uart();
        std::string in;
        for (int i = 0; i < 5000; ++i)
            in.push_back(char(i * 7 + i / 256));
        peer.send(in);
        dly_tsk(1000); // nobody reads: the ring fills to its last 64 free bytes and the line holds
        EXPECT_FALSE(sim::uart_connector(0).request_to_send());
        // With n bytes stored the room is 1023 - n. It first falls below 64 at n = 960, so 5000 -
        // 960 = 4040 bytes still wait at the sender.
        EXPECT_EQ(peer.to_camera.size(), in.size() - (UART_RX_RING_SIZE - 64));
        std::string got;
        for (int c; (c = uart_read_char(0, 10)) >= 0;) {
            got.push_back(char(c));
            // RTS rose at the 449th read, when 511 bytes were left and the room reached 512.
            if (got.size() == 600) { // half the ring is free again: the line goes on
                EXPECT_TRUE(sim::uart_connector(0).request_to_send());
            }
        }
        EXPECT_EQ(got.size(), in.size());
        EXPECT_EQ(got, in);
    });
}

TEST(Uart, ReadCharTimesOutOnAnEmptyRing)
{
    with_uart([](test_peer&) {
        sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(uart_read_char(0, 50), -1);
        EXPECT_GE(sim::clock_now() - t0, 49 * sim::MS); // kernel ticks: within one of 50 ms
        EXPECT_EQ(uart_read_char(1, 50), -1) << "only port 0 exists";
    });
}

TEST(Uart, GetsEditsTheLine)
{
    struct gets_case {
        const char* name;
        std::string input;
        int size;
        int echo;
        int result;
        std::string stored;
        std::string echoed;
    };
    // With size 4 the call returns after three characters, leaving "def\r" in the ring. Ctrl-C
    // replaces the text by a newline and returns 1. The literal "\x1b" "a" is split because a
    // following a would be read as a hex digit.
    const gets_case cases[] = {
        {"backspace", "ab\bc\r", 16, 1, 2, "ac", "ab\b \bc\r\n"},
        {"line feed, no echo", "xyz\n", 16, 0, 3, "xyz", ""},
        {"full buffer", "abcdef\r", 4, 1, 3, "abc", "abc"},
        {"ctrl-c", "ab\x03", 16, 1, 1, "\n", "ab"},
        {"byte above 0x7f", "q\xe9", 16, 1, 0xe9, "q", "q\n"},
        {"backspace on empty, control bytes", "\b\x01\x1b" "a\r", 16, 1, 1, "a", "a\r\n"},
        {"delete is stored", "a\x7f\r", 16, 0, 2, "a\x7f", ""},
    };
    with_uart([&](test_peer& peer) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            peer.from_camera.clear();
            peer.send(c.input);
            char buf[32];
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(uart_gets(0, buf, c.size, c.echo), c.result);
            EXPECT_EQ(std::string(buf), c.stored);
            EXPECT_EQ(peer.from_camera, c.echoed);
            // Empties the ring until 5 ms pass without a byte, so the rest of one line is not
            // taken as the start of the next.
            while (uart_read_char(0, 5) >= 0) {
            } // what a line left behind
        }
        char buf[4] = "zz";
        EXPECT_EQ(uart_gets(0, buf, 1, 1), 0);
        EXPECT_EQ(std::string(buf), "zz") << "size 1 returns at once";
    });
}

TEST(Uart, TransmitReachesTheLineAndWriteSendsNothing)
{
    with_uart([](test_peer& peer) {
        uart_putc(0, 'A');
        uart_puts(0, "bc\r\n");
        uart_puts(0, nullptr);
        uart_putc(1, 'Z');
        // No delay is needed: transmission is polled, so the bytes are out when the calls return.
        // The null text and port 1 add nothing.
        EXPECT_EQ(peer.from_camera, "Abc\r\n");
        const char text[] = "log text";
        EXPECT_EQ(uart_write(0, 8, text), 8);
        EXPECT_EQ(peer.from_camera, "Abc\r\n");
    });
}

// The receive line as the driver requests it: line 9, one handler that masks the line while it
// runs, the request marked, not shared, enabled.
TEST(Uart, InitRequestsLineNineMaskedWhileRunningAndMarked)
{
    sim::run_in_task([] {
        start_uart();
        const irq_line_t line = irq_line_get(9);
        EXPECT_EQ(line.installed, 1u);
        EXPECT_EQ(line.count, 1u);
        EXPECT_EQ(line.mark, 1u);
        EXPECT_EQ(line.shared, 0u);
        EXPECT_NE(line.handlers[0].handler, nullptr);
        EXPECT_EQ(line.handlers[0].mask_while_running, 1u);
        EXPECT_EQ(line.handlers[0].enabled, 1u);
    });
}

} // namespace uart_test
