// The link's FIFOs as the DMA engine meets them: pieces of any size in and out, the rings
// wrapping at every offset, and every word arriving once and in order.
#include "sim/soc/i2s.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/machine/clock.h"

namespace sim {
namespace i2s_model_test {

constexpr uint32_t MCLK_HZ = 12288000; // 48 kHz frames with the divider below
constexpr uint32_t DIVIDER = 3;        // 12.288 MHz / (2 x 32 bits x 4)

struct link_fixture {
    i2s_model link{i2s_handles{.irq = [](unsigned, bool) {}, .mclk_hz = [] { return MCLK_HZ; }, .ready = [](unsigned) {}}};
    link_fixture()
    {
        clock_reset();
        link.write32(I2S_WORD_LEN, 0x0f);
        link.write32(I2S_CLOCK, I2S_CLOCK_FIXED | DIVIDER);
    }
    ~link_fixture() { clock_reset(); }
    // The link's time for n more frames (a frame's time rounds down: a nanosecond more each).
    void run_frames(uint64_t n) { clock_advance_to(clock_now() + sim_time(n) * (link.frame_time() + 1)); }
};

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t w)
{
    return uint32_t(bytes[4 * w]) | uint32_t(bytes[4 * w + 1]) << 8 | uint32_t(bytes[4 * w + 2]) << 16 |
           uint32_t(bytes[4 * w + 3]) << 24;
}

// The sizes a DMA engine asks for in turn: whole words, odd bytes, more than the FIFO holds.
const std::vector<std::vector<size_t>> PIECES = {{128}, {4, 8, 12}, {7, 13, 1, 99}, {3}, {300, 5}, {250, 6, 17}};

// A frame's end comes at the exact nanosecond however long the link has run: at 48 kHz the
// product of bits and nanoseconds leaves 64 bits after 25 minutes, when a recording of an hour's
// drive would find its next batch of frames already past and the machine stuck at that time.
TEST(I2sModel, FrameTimesHoldForHoursOfFrames)
{
    constexpr uint64_t FRAME_BITS = 256; // 2 x 32 bits x 4 (the divider above)
    struct Case {
        const char* name;
        uint64_t frames;
        int32_t ppm;
        sim_time want;
    };
    const Case cases[] = {
        {"one frame", 1, 0, 20833},
        {"a second", 48000, 0, SEC},
        {"25 minutes", 48000ull * 1500, 0, 1500 * SEC},
        {"past the 64-bit product", 48000ull * 1502, 0, 1502 * SEC},
        {"ten hours", 48000ull * 36000, 0, 36000 * SEC},
        {"ten hours, crystal fast", 48000ull * 36000, 100, sim_time((unsigned __int128)36000 * SEC * 1000000 / 1000100)},
        {"ten hours, crystal slow", 48000ull * 36000, -100, sim_time((unsigned __int128)36000 * SEC * 1000000 / 999900)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i2s_bits_time(c.frames * FRAME_BITS, MCLK_HZ, c.ppm), c.want) << c.name;
}

TEST(I2sModel, ReceivePiecesOfAnySizeKeepEveryWordInOrder)
{
    for (const auto& pieces : PIECES) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        link_fixture f;
        constexpr uint32_t FRAMES = 400;
        std::vector<uint32_t> sent;
        for (uint32_t i = 0; i < 2 * FRAMES; ++i)
            sent.push_back(0x01000000u * (i % 7) + i * 0x10203u);
        f.link.mic_send(sent);
        f.link.write32(I2S_INIT, I2S_INIT_RUN | I2S_INIT_RX);
        std::vector<uint8_t> got;
        size_t k = 0;
        // Eight frames of time, then the pieces while the FIFO holds ten words or more: what stays
        // behind moves the ring's read position around, so the reads wrap at many offsets.
        auto pull = [&](size_t keep_words) {
            while (f.link.rx_level() >= keep_words) {
                uint8_t buf[512];
                const size_t want = pieces[k++ % pieces.size()];
                const size_t n = f.link.dma_pull(I2S_RX_FIFO, buf, want);
                ASSERT_LE(n, want);
                got.insert(got.end(), buf, buf + n);
                if (n == 0)
                    break;
            }
        };
        for (uint32_t run = 0; run < FRAMES / 8; ++run) {
            f.run_frames(8);
            pull(10);
        }
        pull(0);
        EXPECT_EQ(f.link.overflows(), 0u);
        ASSERT_GE(got.size(), 8 * size_t(FRAMES));
        for (size_t w = 0; w < sent.size(); ++w)
            ASSERT_EQ(word_at(got, w), sent[w]) << "word " << w;
    }
}

TEST(I2sModel, TransmitPiecesOfAnySizeArePlayedInOrder)
{
    for (const auto& pieces : PIECES) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        link_fixture f;
        constexpr uint32_t WORDS = 608; // 38 runs of eight frames: the link never runs dry
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < WORDS; ++i)
            for (int b = 0; b < 4; ++b)
                bytes.push_back(uint8_t((i * 0x01030507u) >> (8 * b)));
        size_t at = 0, k = 0;
        // The FIFO topped up to fifty words or so before the link starts and after every eight
        // frames: the level it is left at moves the ring's write position, so writes wrap too.
        auto top_up = [&] {
            while (at < bytes.size() && f.link.tx_level() < 50) {
                const size_t want = std::min(pieces[k++ % pieces.size()], bytes.size() - at);
                const size_t n = f.link.dma_push(I2S_TX_FIFO, bytes.data() + at, want);
                ASSERT_LE(n, want);
                at += n;
            }
        };
        top_up();
        f.link.write32(I2S_INIT, I2S_INIT_RUN | I2S_INIT_TX);
        std::vector<uint32_t> played;
        while (played.size() < WORDS) {
            f.run_frames(8);
            const std::vector<uint32_t> p = f.link.played_take();
            played.insert(played.end(), p.begin(), p.end());
            top_up();
        }
        EXPECT_EQ(f.link.underruns(), 0u);
        for (uint32_t w = 0; w < WORDS; ++w)
            ASSERT_EQ(played[w], word_at(bytes, w)) << "word " << w;
    }
}

} // namespace i2s_model_test
} // namespace sim
