// The CAVLC results report as the DSP takes it: the counts summed over the entries the block
// names, and blocks naming none or more than its six entries refused whole.
#include "sim/dsp/dsp_cavlc_report.h"

#include <gtest/gtest.h>

#include <array>

namespace dsp_cavlc_report_test {

void put32(std::array<uint8_t, 128>& b, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

std::array<uint8_t, 128> block(uint32_t n)
{
    std::array<uint8_t, 128> b{};
    put32(b, 0, 0x4011);
    b[4] = uint8_t(n);
    for (uint32_t i = 0; i < 6; i++) {
        for (uint32_t k = 0; k < 4; k++)
            put32(b, 8 + 24 * k + 4 * i, 100 * (k + 1) + i);
        put32(b, 104 + 4 * i, 8000 + i);
    }
    return b;
}

TEST(DspCavlcReport, SumsTheNamedEntriesAndRefusesBadCounts)
{
    struct Case {
        uint32_t n;
        bool taken;
        uint64_t cat_a, total;
        uint32_t last;
    };
    const Case cases[] = {
        {1, true, 100, 8000, 8000},
        {3, true, 100 + 101 + 102, 8000 + 8001 + 8002, 8002},
        {6, true, 600 + 15, 6 * 8000 + 15, 8005},
        {0, false, 0, 0, 0},
        {7, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        sim::cavlc_bits_report r;
        std::string why;
        const auto b = block(c.n);
        EXPECT_EQ(sim::cavlc_report_take(b.data(), r, why), c.taken) << c.n;
        EXPECT_EQ(r.frames, c.taken ? c.n : 0u) << c.n;
        EXPECT_EQ(r.category[0], c.cat_a) << c.n;
        EXPECT_EQ(r.total, c.total) << c.n;
        EXPECT_EQ(r.last_total, c.last) << c.n;
        EXPECT_EQ(why.empty(), c.taken) << c.n;
    }
}

} // namespace dsp_cavlc_report_test
