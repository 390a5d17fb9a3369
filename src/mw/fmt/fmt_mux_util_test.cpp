// Muxer timing and frame utilities: PTS extension across the encoder's 2^30 wrap, speed and
// half-rate scaling, GOP levels, frame descriptors, parameter sets out of a key frame, SEI sizes
// across a ring's end, and the AAC descriptions.
#include "src/mw/fmt/fmt_mux_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/fmt/fmt_media.h"

namespace {

TEST(fmt_mux_pts, extension_and_scaling)
{
    struct Case {
        const char* name;
        uint64_t anchor, first;
        uint32_t pts;
        uint8_t half;
        double speed;
        int64_t expect;
        uint64_t vpts;
    } cases[] = {
        {"across the wrap", 0x3fffff00, 0, 0x100, 0, 1.0, int64_t(0x40000100), 0x40000100},
        {"second period, across", (1ull << 30) + 0x3fffff00, 0, 0x100, 0, 1.0, int64_t((2ull << 30) + 0x100),
         (2ull << 30) + 0x100},
        {"no wrap", 0x1000, 0x1000, 0x1003, 0, 1.0, 3, 0x1003},
        {"speed 0.5 of 3", 0, 0, 3, 0, 0.5, 1, 3},
        {"speed 0.5 of 5", 0, 0, 5, 0, 0.5, 2, 5},
        {"speed 0.5 of -3", 0x1000, 0x1003, 0x1000, 0, 0.5, -1, 0x1000},
        {"half of -3", 0x1000, 0x1003, 0x1000, 1, 1.0, -1, 0x1000},
        {"speed 0.9 of 3 rounds up", 0, 0, 3, 0, 0.9, 3, 3},
    };
    for (const Case& c : cases) {
        fmt_movie_t m{};
        m.vpts_anchor = c.anchor;
        m.first_pts = c.first;
        m.pts_half = c.half;
        m.speed = c.speed;
        m.M = 1;
        m.vcfno = 1;
        EXPECT_EQ(fmt_mux_calc_pts(&m, c.pts), c.expect) << c.name;
        EXPECT_EQ(m.vpts, c.vpts) << c.name;
    }
    // The anchor moves at the reference frame of each period (M = 3, no GOP phase: vframes % 3 == 2).
    fmt_movie_t m{};
    m.speed = 1.0;
    m.M = 3;
    m.vcfno = 1;
    m.vframes = 2;
    fmt_mux_calc_pts(&m, 0x3ffffff0);
    EXPECT_EQ(m.vpts_anchor, 0x3ffffff0u);
    m.vframes = 3;
    EXPECT_EQ(fmt_mux_calc_pts(&m, 0x10), int64_t(0x40000010));
    EXPECT_EQ(m.vpts_anchor, 0x3ffffff0u);
    // First frame of a read-buffered recording: the offset of the reordering delay.
    fmt_movie_t f{};
    f.speed = 1.0;
    f.M = 3;
    f.vdelta = 3003;
    f.rdbuf_enable = 2;
    fmt_mux_calc_pts(&f, 100);
    EXPECT_EQ(int64_t(f.pts_off), -6006);
}

TEST(fmt_mux_gop, levels_by_period)
{
    struct Case {
        uint16_t M, mode;
        std::vector<uint32_t> table; // entry 0, then the level of positions 1..M
    } cases[] = {
        {2, 1, {1, 0, 1}},
        {4, 1, {2, 0, 1, 2, 2}},
        {8, 1, {3, 0, 1, 2, 3, 3, 2, 3, 3}},
        {16, 1, {4, 0, 1, 2, 3, 4, 4, 3, 4, 4, 2, 3, 4, 4, 3, 4, 4}},
        {3, 1, {1, 0, 1, 1}},
        {6, 1, {2, 0, 1, 2, 2, 2, 2}},
        {4, 0, {1, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        fmt_movie_t m{};
        m.M = c.M;
        m.pts_mode = c.mode;
        m.gop_phase = 1; // frame n reads entry n mod M (0 selects M)
        EXPECT_EQ(fmt_gop_level(&m, 0), c.table[0]) << c.M;
        for (uint32_t n = 1; n <= c.M; ++n)
            EXPECT_EQ(fmt_gop_level(&m, n), c.table[n]) << "M " << c.M << " frame " << n;
        m.gop_phase = 0; // shifted by one
        EXPECT_EQ(fmt_gop_level(&m, c.M - 1u), c.table[c.M]) << c.M;
    }
}

TEST(fmt_mux_frames, descriptors_parameter_sets_and_aac)
{
    struct Desc {
        uint32_t word0, type, expect;
    } descs[] = {
        {5, 5, 2}, {0xffffffff, 6, 2}, {0xffffffff, 1, 0}, {0x7fffffff, 1, 1}, {0x80000003, 2, 1}, {7, 1, 0},
    };
    for (const Desc& d : descs) {
        const bits_info_t b{d.word0, 0, 0, 100u << 8 | d.type};
        EXPECT_EQ(fmt_check_frame_desc(&b), d.expect) << d.word0 << " " << d.type;
    }

    // SPS body 10 bytes, PPS body 4, then the slice.
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 1, 0x68, 1, 2, 3,
                                  0, 0, 0, 1, 0x65, 0x88};
    uint8_t sps[16], pps[16];
    uint32_t sps_size = 0, pps_size = 0;
    uint16_t sps_fill = 0, pps_fill = 0;
    EXPECT_EQ(fmt_extract_sps_pps(&sps_size, &pps_size, sps, pps, frame.data(), &sps_fill, &pps_fill,
                                  uint32_t(frame.size()), sizeof sps),
              22u);
    EXPECT_EQ(sps_fill, 2);
    EXPECT_EQ(sps_size, 12u);
    EXPECT_EQ(pps_fill, 0);
    EXPECT_EQ(pps_size, 4u);
    EXPECT_EQ(sps[9], 9);
    EXPECT_EQ(sps[10], 0);
    // Extracted before: nothing changes, the count stays.
    sps[0] = 0xee;
    EXPECT_EQ(fmt_extract_sps_pps(&sps_size, &pps_size, sps, pps, frame.data(), &sps_fill, &pps_fill,
                                  uint32_t(frame.size()), sizeof sps),
              22u);
    EXPECT_EQ(sps[0], 0xee);
    // Not a key frame, a unit without an end inside the frame, a body larger than the buffer.
    sps_size = 0;
    frame[4] = 0x65;
    EXPECT_EQ(fmt_extract_sps_pps(&sps_size, &pps_size, sps, pps, frame.data(), &sps_fill, &pps_fill,
                                  uint32_t(frame.size()), sizeof sps),
              0u);
    frame[4] = 0x67;
    EXPECT_EQ(fmt_extract_sps_pps(&sps_size, &pps_size, sps, pps, frame.data(), &sps_fill, &pps_fill, 20, sizeof sps),
              0u);
    EXPECT_EQ(fmt_extract_sps_pps(&sps_size, &pps_size, sps, pps, frame.data(), &sps_fill, &pps_fill,
                                  uint32_t(frame.size()), 8),
              0u);
    EXPECT_EQ(sps_size, 0u);

    EXPECT_EQ(fmt_aac_asc(48000, 2), 0x1190);
    EXPECT_EQ(fmt_aac_asc(44100, 1), 0x1208);
    EXPECT_EQ(fmt_aac_asc(8000, 2), 0x1590);
    EXPECT_EQ(fmt_aac_asc(96000, 2), 0); // outside the nine rates
    EXPECT_EQ(fmt_aac_adts_head(48000), 0xf94c);
    EXPECT_EQ(fmt_aac_adts_head(8000), 0xf96c);
    EXPECT_EQ(fmt_aac_adts_head(7350), 0);
}

TEST(fmt_mux_frames, sei_size_read_across_the_ring_end)
{
    constexpr uint32_t BASE = 0xc7f00000u, SIZE = 64, LIMIT = BASE + SIZE;
    sim::run_in_task([] {
        comsvc_init();
        auto* ring = static_cast<uint8_t*>(dram_virt(BASE));
        for (uint32_t start : {0u, 50u, 62u}) {
            std::memset(ring, 0xaa, SIZE);
            // 4-byte start code, an SEI of 20 bytes (type byte included), the next start code.
            std::vector<uint8_t> unit = {0, 0, 0, 1, 0x06};
            unit.resize(24, 0x11);
            unit.insert(unit.end(), {0, 0, 0, 1, 0x65});
            for (size_t i = 0; i < unit.size(); ++i)
                ring[(start + i) % SIZE] = unit[i];
            EXPECT_EQ(fmt_ring_get_sei_size(BASE + start, BASE, LIMIT), 24u) << start;
            ring[(start + 4) % SIZE] = 0x65;
            EXPECT_EQ(fmt_ring_get_sei_size(BASE + start, BASE, LIMIT), 0u) << start;
        }
        // No start code after the SEI anywhere in the ring: no size, and no endless read.
        std::memset(ring, 0x11, SIZE);
        ring[0] = ring[1] = ring[2] = 0;
        ring[3] = 1;
        ring[4] = 6;
        EXPECT_EQ(fmt_ring_get_sei_size(BASE, BASE, LIMIT), 0u);
        EXPECT_EQ(fmt_ring_get_sei_size(LIMIT, BASE, LIMIT), 0u);
    });
}

TEST(fmt_mux_reset, counters_and_ended_tracks)
{
    fmt_movie_t m{};
    m.limit = 0x80001000u;
    m.acfno = m.ano = m.vcfno = m.vframes = m.vno = m.av_shift = m.adts_delay = 7;
    m.rdbuf_enable = 1;
    m.vdts_off = m.adts_off = 9;
    m.atype = 0;
    m.vtype = 1;
    m.misc_n = 2;
    m.misc[0].mno = m.misc[1].mno = m.misc[1].mcfno = 5;
    m.misc[2].mno = 5; // beyond misc_n: left alone
    EXPECT_EQ(fmt_mux_reset_state(&m), 0);
    EXPECT_EQ(m.limit, 0x1000u);
    for (uint32_t v : {m.acfno, m.ano, m.vcfno, m.vframes, m.vno, m.av_shift, m.adts_delay})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(m.vdts_off, 0u);
    EXPECT_EQ(m.adts, MAX_TIMESTAMP);
    EXPECT_NE(m.vdts, MAX_TIMESTAMP);
    EXPECT_EQ(m.misc[1].mcfno, 0u);
    EXPECT_EQ(m.misc[2].mno, 5u);
}

} // namespace
