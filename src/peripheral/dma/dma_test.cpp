#include "src/peripheral/dma/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

constexpr uint32_t BUF_A = 0xc4000000u;
constexpr uint32_t BUF_B = 0xc4100000u;
constexpr uint32_t DESCS = 0xc4200000u;
constexpr uint32_t REPORTS = 0xc4201000u;
constexpr uint32_t FIFO = 0x60000000u; // a device port with no device behind it

uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }
dma_desc_t* desc_at(uint32_t phys) { return static_cast<dma_desc_t*>(dram_virt(phys)); }
uint32_t& word_at(uint32_t phys) { return *static_cast<uint32_t*>(dram_virt(phys)); }

void fill(uint32_t phys, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; ++i)
        mem(phys)[i] = uint8_t(seed + i * 13);
}

// The driver start-up this module needs: interrupt entry, controller, IRQ table, DMA.
void start_dma()
{
    irq_manager_init();
    printk_shutdown(); // a fresh log for this machine
    printk_init();
    dma_init();
}

void run(const std::function<void()>& body) { sim::run_in_task(body); }

TEST(Dma, SingleBlockTransferMovesBytesAndTakesTime)
{
    run([] {
        start_dma();
        constexpr uint32_t n = 3000;
        fill(BUF_A, n, 1);
        const dma_desc_t req{.src = BUF_A, .dst = BUF_B, .next = 0, .report = 0, .count = n, .ctrl = 0};
        sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(dma_xfer(&req, 0), 0);
        EXPECT_GT(sim::clock_now(), t0);
        EXPECT_EQ(0, std::memcmp(mem(BUF_A), mem(BUF_B), n));
        EXPECT_EQ(mem(BUF_B)[n], 0);
    });
}

// A chain started through dma_start (request.next != 0) runs from the request itself; the
// waiter sleeps through the per-descriptor completions until the chain's end.
TEST(Dma, ChainWritesReportWordsAndWaitEndsAtChainEnd)
{
    run([] {
        start_dma();
        const uint32_t sizes[] = {1024, 64, 4096, 10};
        constexpr int N = 4;
        uint32_t off = 0;
        for (int i = 0; i < N; ++i) {
            fill(BUF_A + off, sizes[i], uint8_t(i));
            *desc_at(DESCS + 24 * i) = dma_desc_t{.src = BUF_A + off,
                                                  .dst = BUF_B + off,
                                                  .next = i + 1 < N ? DESCS + 24 * (i + 1) : 0,
                                                  .report = REPORTS + 4 * i,
                                                  .count = sizes[i],
                                                  .ctrl = i + 1 < N ? 0 : DMA_CTRL_EOC};
            off += sizes[i];
        }
        EXPECT_EQ(dma_xfer(desc_at(DESCS), 2), 0);
        EXPECT_EQ(0, std::memcmp(mem(BUF_A), mem(BUF_B), off));
        for (int i = 0; i < N; ++i) {
            uint32_t want = (i + 1 < N ? 0x08400000u : 0x18400000u) | sizes[i];
            EXPECT_EQ(word_at(REPORTS + 4 * i), want) << "descriptor " << i;
            EXPECT_EQ(dma_check_status(0, &word_at(REPORTS + 4 * i), 1), i + 1 < N ? -1 : 0);
        }

        // dma_start_desc: the same chain again, from its first descriptor.
        std::memset(mem(BUF_B), 0, off);
        EXPECT_EQ(dma_start_desc(desc_at(DESCS), 2), 0);
        EXPECT_EQ(dma_wait(2), 0);
        EXPECT_EQ(0, std::memcmp(mem(BUF_A), mem(BUF_B), off));
    });
}

TEST(Dma, ErrorsAndTimeOuts)
{
    run([] {
        start_dma();
        // No device behind the port: the engine reports a bus error.
        const dma_desc_t bad{.src = FIFO, .dst = BUF_B, .next = 0, .report = 0, .count = 512,
                             .ctrl = 0x2e800000u};
        EXPECT_EQ(dma_xfer(&bad, 0), -1);

        // Nothing started on channel 4: the bounded wait gives up after 5000 ms.
        sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(dma_wait_complete(4), E_TMOUT);
        EXPECT_GE(sim::clock_now() - t0, 4999 * sim::MS); // kernel ticks: within one of 5000 ms

        // Out-of-range channels are refused, never written.
        const dma_desc_t ok{.src = BUF_A, .dst = BUF_B, .next = 0, .report = 0, .count = 4, .ctrl = 0};
        EXPECT_EQ(dma_start(&ok, 5), -1);
        EXPECT_EQ(dma_start_desc(desc_at(DESCS), 7), -1);
        EXPECT_EQ(dma_wait(5), -1);
    });
}

// A completion that nobody waited for must not end the wait for the next transfer early.
TEST(Dma, StaleCompletionDoesNotEndTheNextWait)
{
    run([] {
        start_dma();
        fill(BUF_A, 64, 5);
        const dma_desc_t small{.src = BUF_A, .dst = BUF_B, .next = 0, .report = 0, .count = 64, .ctrl = 0};
        EXPECT_EQ(dma_start(&small, 1), 0);
        dly_tsk(1); // completes and sets the flag; no one waits
        fill(BUF_A + 0x10000, 200000, 9);
        const dma_desc_t big{.src = BUF_A + 0x10000, .dst = BUF_B + 0x10000, .next = 0, .report = 0,
                             .count = 200000, .ctrl = 0};
        EXPECT_EQ(dma_xfer(&big, 1), 0);
        EXPECT_EQ(0, std::memcmp(mem(BUF_A + 0x10000), mem(BUF_B + 0x10000), 200000));
    });
}

// Two tasks wait on one channel: the completion's single wake-up reaches both, the first passing
// it on to the second.
int g_waiter_result = 99;
void second_waiter(VP_INT) { g_waiter_result = dma_wait(3); }

TEST(Dma, OneCompletionReachesEveryWaiterOfTheChannel)
{
    run([] {
        start_dma();
        g_waiter_result = 99;
        fill(BUF_A, 4096, 3);
        const dma_desc_t req{.src = BUF_A, .dst = BUF_B, .next = 0, .report = 0, .count = 4096, .ctrl = 0};
        ASSERT_EQ(dma_start(&req, 3), 0);
        const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = second_waiter, .itskpri = 15,
                          .stksz = 4096, .stk = nullptr};
        const ER_ID other = acre_tsk(&ctsk);
        ASSERT_GT(other, 0);
        EXPECT_EQ(dma_wait_complete(3), 0) << "the wake-up was not passed on";
        dly_tsk(1);
        EXPECT_EQ(g_waiter_result, 0);
    });
}

// ---- Completion handlers --------------------------------------------------------------------

std::vector<int> g_calls;
bool g_in_handler_ctx = true;
void h_a(uintptr_t arg) { g_calls.push_back(int(arg)); g_in_handler_ctx &= sns_ctx() != FALSE; }
void h_b(uintptr_t arg) { g_calls.push_back(int(arg)); }
void h_c(uintptr_t arg) { g_calls.push_back(int(arg)); }
void h_d(uintptr_t arg) { g_calls.push_back(int(arg)); }
void h_e(uintptr_t arg) { g_calls.push_back(int(arg)); }

void complete_once(unsigned channel)
{
    const dma_desc_t req{.src = BUF_A, .dst = BUF_B, .next = 0, .report = 0, .count = 32, .ctrl = 0};
    g_calls.clear();
    ASSERT_EQ(dma_xfer(&req, channel), 0);
}

TEST(Dma, CompletionHandlers)
{
    run([] {
        start_dma();
        g_in_handler_ctx = true;
        EXPECT_EQ(dma_add_handler(3, h_a, 1), 0);
        EXPECT_EQ(dma_add_handler(3, h_b, 2), 0);
        EXPECT_EQ(dma_add_handler(3, h_c, 3), 0);

        complete_once(3);
        EXPECT_TRUE(g_calls.empty()) << "handlers are stored disabled";

        for (auto h : {h_a, h_b, h_c})
            EXPECT_EQ(dma_enable_handler(3, h), 0);
        complete_once(3);
        EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(g_in_handler_ctx);

        // Removing the first moves the others down; both still run.
        dma_remove_handler(3, h_a);
        complete_once(3);
        EXPECT_EQ(g_calls, (std::vector<int>{2, 3}));

        EXPECT_EQ(dma_disable_handler(3, h_b), 0);
        complete_once(3);
        EXPECT_EQ(g_calls, (std::vector<int>{3}));

        // Four slots: the fifth add fails.
        EXPECT_EQ(dma_add_handler(3, h_d, 4), 0);
        EXPECT_EQ(dma_add_handler(3, h_e, 5), 0);
        EXPECT_EQ(dma_add_handler(3, h_a, 6), -1);

        // Unknown handlers.
        EXPECT_EQ(dma_enable_handler(3, h_a), -1);
        EXPECT_EQ(dma_disable_handler(3, h_a), -1);
        EXPECT_EQ(dma_enable_handler(0, h_b), -1) << "handlers are per channel";

        // Other channels' completions do not call channel 3's handlers.
        complete_once(0);
        EXPECT_TRUE(g_calls.empty());
    });
}

TEST(Dma, CheckStatus)
{
    struct status_case {
        uint32_t status;
        int desc_mode;
        int want;
    };
    const status_case cases[] = {
        {0x18400000u, 1, 0},  {0x18400123u, 1, 0}, {0x08400000u, 1, -1}, {0x00400000u, 1, -1},
        {0x08400000u, 0, 0},  {0x084fffffu, 0, 0}, {0x18400000u, 0, -1}, {0x00000001u, 0, -1},
        {0x00000000u, 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dma_check_status(0, &c.status, c.desc_mode), c.want)
            << std::hex << c.status << " desc_mode " << c.desc_mode;
}

TEST(Dma, FlagCalls)
{
    run([] {
        start_dma();
        for (unsigned c = 0; c < DMA_NUM_CHANNELS; ++c) {
            EXPECT_EQ(dma_set_flag_task(c), 0);
            EXPECT_EQ(dma_clear_flag(c), 0);
            EXPECT_EQ(dma_set_flag(c), 0);
        }
        EXPECT_EQ(dma_set_flag(5), -1);
        EXPECT_EQ(dma_clear_flag(5), -1);
        // A flag set by hand with no completion saved: the bounded wait keeps waiting.
        EXPECT_EQ(dma_wait_complete(0), E_TMOUT);
    });
}

// After the start-up every channel's control register holds the idle value and its status is
// clear, as the controller expects before a first start.
TEST(Dma, InitLeavesEveryChannelIdle)
{
    run([] {
        start_dma();
        constexpr uint32_t DMA_REGS = 0x60005300u;
        for (unsigned c = 0; c < 5; ++c) {
            EXPECT_EQ(readl(DMA_REGS + 16 * c), 0x38000000u) << "channel " << c;
            EXPECT_EQ(readl(DMA_REGS + 0x0c + 16 * c), 0u) << "channel " << c;
        }
    });
}

} // namespace
