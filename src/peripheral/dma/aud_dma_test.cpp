#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/soc/soc.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/dma.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

// The DSP's newest time stamp, as the audio rings read it: a counter here.
static uint32_t g_pts = 1000;
uint32_t iav_get_latest_pts() { return g_pts += 3; }

namespace {

constexpr uint32_t SAMPLES = 0xc4000000u;
constexpr uint32_t RING_DESCS = 0xc4300000u;
constexpr uint32_t RING_REPORTS = 0xc4301000u;
constexpr uint32_t I2S_FIFO = 0x70011000u; // the audio port's FIFO
constexpr uint32_t BLOCK = 1024;

dma_desc_t* descs_at(uint32_t phys) { return static_cast<dma_desc_t*>(dram_virt(phys)); }
uint32_t report_at(uint32_t phys, int i) { return static_cast<uint32_t*>(dram_virt(phys))[i]; }

// An audio output FIFO that takes only the bytes the test grants it, the way a codec paces a ring.
struct paced_port : sim::dma_port {
    unsigned channel;
    size_t room = 0;
    size_t taken = 0;
    explicit paced_port(unsigned c) : channel(c) { sim::harness_soc().dma().attach_port(c, this); }
    ~paced_port() override { sim::harness_soc().dma().attach_port(channel, nullptr); }

    size_t dma_pull(uint32_t, uint8_t* buf, size_t len) override
    {
        size_t n = std::min(len, room);
        std::memset(buf, 0x5a, n);
        room -= n;
        taken += n;
        return n;
    }
    size_t dma_push(uint32_t, const uint8_t*, size_t len) override
    {
        size_t n = std::min(len, room);
        room -= n;
        taken += n;
        return n;
    }
    // Lets n more descriptors' worth of bytes through and gives the engine time to move them.
    void grant_blocks(size_t n)
    {
        room += n * BLOCK;
        sim::harness_soc().dma().port_ready(channel);
        dly_tsk(2);
    }
};

// A ring of count descriptors from memory to the FIFO (direction out) or back (in).
dma_desc_t* build_ring(uint32_t at, uint32_t reports, int count, bool out)
{
    dma_desc_t* d = descs_at(at);
    for (int i = 0; i < count; ++i) {
        uint32_t buf = SAMPLES + BLOCK * i;
        d[i] = dma_desc_t{.src = out ? buf : I2S_FIFO,
                          .dst = out ? I2S_FIFO : buf,
                          .next = at + 24 * ((i + 1) % count),
                          .report = reports + 4 * i,
                          .count = BLOCK,
                          .ctrl = 0};
    }
    return d;
}

void start_audio_dma()
{
    irq_manager_init();
    printk_shutdown(); // a fresh log for this machine
    printk_init();
    dma_init();
    aud_dma_init();
}

struct ring_state {
    uint32_t completed, current, stopped;
};
ring_state state0()
{
    ring_state s{};
    aud_dma_get_state0(&s.completed, &s.current, &s.stopped);
    return s;
}

TEST(AudDma, RingAdvancesOneDescriptorPerCompletionWithStamps)
{
    sim::run_in_task([] {
        start_audio_dma();
        paced_port port(2);
        constexpr int N = 8;
        dma_desc_t* d = build_ring(RING_DESCS, RING_REPORTS, N, true);
        uint32_t stamps[N] = {};
        g_pts = 1000;
        EXPECT_EQ(aud_dma_start(0, d, 2, N, stamps, 6), 0);
        aud_dma_ring_t* ring = aud_dma_get_ring(0);
        EXPECT_EQ(ring->running, 1u);
        EXPECT_EQ(ring->bytes, uint32_t(N * 24));

        ring_state s = state0();
        EXPECT_EQ(s.completed, 0u);
        EXPECT_EQ(s.current, 6u);

        port.grant_blocks(3); // descriptors 6, 7, 0
        s = state0();
        EXPECT_EQ(s.completed, 3u);
        EXPECT_EQ(s.current, 1u);
        EXPECT_EQ(s.stopped, 0u);
        EXPECT_EQ(stamps[6], 1003u);
        EXPECT_EQ(stamps[7], 1006u);
        EXPECT_EQ(stamps[0], 1009u);
        EXPECT_EQ(stamps[1], 0u);
        // The handler clears the bits it accounted, leaving the byte count.
        EXPECT_EQ(report_at(RING_REPORTS, 6), 0x00400000u | BLOCK);

        uint32_t completed = 0;
        aud_dma_get_completed0(&completed);
        EXPECT_EQ(completed, 3u);
    });
}

// Stopping with current = count - 2 marks count - 1, 0 and 1; the ring then ends at the first
// marked descriptor the engine reaches, which reports both "done" and "chain ended".
TEST(AudDma, StopMarksTheNextThreeAndTheRingEndsThere)
{
    sim::run_in_task([] {
        start_audio_dma();
        paced_port port(2);
        constexpr int N = 6;
        dma_desc_t* d = build_ring(RING_DESCS, RING_REPORTS, N, true);
        EXPECT_EQ(aud_dma_start(0, d, 2, N, nullptr, N - 2), 0);
        EXPECT_EQ(aud_dma_stop(0), 0);
        for (int i = 0; i < N; ++i) {
            bool marked = i == N - 1 || i == 0 || i == 1;
            EXPECT_EQ((d[i].ctrl & DMA_CTRL_EOC) != 0, marked) << "descriptor " << i;
        }

        port.grant_blocks(1); // descriptor N - 2
        ring_state s = state0();
        EXPECT_EQ(s.completed, 1u);
        EXPECT_EQ(s.stopped, 0u);
        EXPECT_EQ(aud_dma_get_ring(0)->running, 1u);

        port.grant_blocks(1); // descriptor N - 1 ends the chain
        s = state0();
        EXPECT_EQ(s.completed, 2u);
        EXPECT_EQ(s.current, 0u);
        EXPECT_EQ(s.stopped, 1u);
        EXPECT_EQ(aud_dma_get_ring(0)->running, 0u);
        EXPECT_EQ(report_at(RING_REPORTS, N - 1), 0x00400000u | BLOCK) << "bits 27 and 28 both cleared";

        port.grant_blocks(4);
        EXPECT_EQ(port.taken, 2u * BLOCK) << "the engine went on after the chain's end";
        EXPECT_EQ(state0().completed, 2u);

        aud_dma_clear_stopped0();
        EXPECT_EQ(state0().stopped, 0u);
    });
}

// Channel 1 completions advance ring 1 and channel 2 completions ring 0, independently.
TEST(AudDma, TwoRingsOnTheirChannels)
{
    sim::run_in_task([] {
        start_audio_dma();
        paced_port out(2), in(1);
        dma_desc_t* d0 = build_ring(RING_DESCS, RING_REPORTS, 4, true);
        dma_desc_t* d1 = build_ring(RING_DESCS + 0x800, RING_REPORTS + 0x100, 4, false);
        EXPECT_EQ(aud_dma_start(0, d0, 2, 4, nullptr, 0), 0);
        EXPECT_EQ(aud_dma_start(1, d1, 1, 4, nullptr, 2), 0);
        out.grant_blocks(1);
        in.grant_blocks(3);
        uint32_t c0 = 0, c1 = 0, cur1 = 0, st1 = 0;
        aud_dma_get_completed0(&c0);
        aud_dma_get_state1(&c1, &cur1, &st1);
        EXPECT_EQ(c0, 1u);
        EXPECT_EQ(c1, 3u);
        EXPECT_EQ(cur1, 1u);
        aud_dma_get_completed1(&c1);
        EXPECT_EQ(c1, 3u);
        // Input descriptors brought the FIFO's bytes into memory.
        EXPECT_EQ(static_cast<uint8_t*>(dram_virt(SAMPLES + 2 * BLOCK))[0], 0x5a);

        // An idle ring ignores completions.
        EXPECT_EQ(aud_dma_set_idle(aud_dma_get_ring(1)), 0);
        in.grant_blocks(1);
        aud_dma_get_completed1(&c1);
        EXPECT_EQ(c1, 3u);
        aud_dma_clear_stopped1();
    });
}

TEST(AudDma, StartRefusesAnEmptyOrOutOfRangeRing)
{
    sim::run_in_task([] {
        start_audio_dma();
        dma_desc_t* d = build_ring(RING_DESCS, RING_REPORTS, 4, true);
        EXPECT_EQ(aud_dma_start(0, d, 2, 0, nullptr, 0), -1);
        EXPECT_EQ(aud_dma_start(0, d, 2, 4, nullptr, 4), -1);
        EXPECT_EQ(aud_dma_start(1, nullptr, 1, 4, nullptr, 0), -1);
        EXPECT_EQ(aud_dma_get_ring(0)->running, 0u);
        printk_core_win_t win{};
        ASSERT_EQ(printk_get_core_lmsg(1, &win), 1);
        EXPECT_EQ(std::string(win.start, win.end), "Can not issue DMA\r\n");
    });
}

} // namespace
