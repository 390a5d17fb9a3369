// Player-side CAVLC decoding through real bitstream objects, the decode FIFO, the command queue
// and the kernel: access units written into the source ring as a demuxer does (one of them
// across its end), announced in the FIFO, and the destination ring compared with the CAVLD
// library's output for the same unit, word-swapped, computed apart in a plain buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_play.h"
#include "src/iav/cavlc_test_util.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"

namespace cavlc_play_test {

constexpr uint32_t W = 3, H = 2;
constexpr uint32_t SRC_SIZE = 0x400;
constexpr uint32_t DST_SIZE = 0x61000;

// An access unit: parameter sets and one slice, P of all skips or I of DC-predicted Intra 16x16
// macroblocks without residual.
std::vector<uint8_t> access_unit(bool intra)
{
    std::vector<uint8_t> au = cavlc_test::sps(W, H);
    cavlc_test::append(au, cavlc_test::pps(1));
    cavlc_test::bits b = cavlc_test::slice_header(intra ? 7 : 5);
    if (intra) {
        for (uint32_t i = 0; i < W * H; i++)
            b.ue(3).ue(0).se(0).u(1, 1);
    } else {
        b.ue(W * H);
    }
    cavlc_test::append(au, b.nal(intra ? 0x61 : 0x41));
    return au;
}

// The library's output for the unit alone, each word's bytes reversed as the DSP reads them.
std::vector<uint8_t> expected(std::vector<uint8_t> au)
{
    cavlc_test::cavld_rig d(0x1000);
    EXPECT_TRUE(d.decode(au)) << "flags " << d.c.errors;
    return d.record_bytes();
}

uint8_t* at(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

struct fixture {
    uint8_t* area = nullptr; // the command area the ring is flushed into
    int src = 0, dst = 0;
    uint32_t src_wp = 0; // next byte the demuxer writes
};

// The demuxer's part: the unit into the source ring (wrapping), its FIFO entry.
void demux(fixture& f, const std::vector<uint8_t>& au, uint32_t value)
{
    const iavobj_t* o = iavobj_get(f.src);
    const uint32_t first = f.src_wp;
    uint32_t a = first, last = first;
    for (uint8_t b : au) {
        *at(a) = b;
        last = a;
        a = a == o->bits_limit ? o->bits_start : a + 1;
    }
    f.src_wp = a;
    ASSERT_EQ(iavobj_update_bits_wp(f.src, uint32_t(au.size())), 0);
    ASSERT_GT(decfifo_free(), 0u);
    decfifo_push(first, last, value);
}

std::vector<uint8_t> ring_bytes(int id, uint32_t from, uint32_t n)
{
    const iavobj_t* o = iavobj_get(id);
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; i++) {
        v.push_back(*at(from));
        from = from == o->bits_limit ? o->bits_start : from + 1;
    }
    return v;
}

fixture start()
{
    printk_shutdown();
    printk_init();
    fixture f;
    EXPECT_EQ(mempool_init(), 0);
    EXPECT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    void* raw = nullptr;
    void* aligned = nullptr;
    EXPECT_EQ(get_align_buf(&aligned, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    std::memset(aligned, 0, DSP_CMD_AREA_SIZE);
    f.area = static_cast<uint8_t*>(aligned);
    EXPECT_EQ(dsp_cmdq_init(f.area), 0);
    cavlc_dec_init();
    f.src = iavobj_create(SRC_SIZE, 0);
    EXPECT_EQ(iavobj_set_role(IAVOBJ_VID_DEC2, f.src), 0);
    f.dst = cavlc_dec_create_dst(DST_SIZE + 7);
    EXPECT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, f.dst), 0);
    EXPECT_EQ(iavobj_get(f.dst)->bits_size, DST_SIZE);
    EXPECT_EQ(cavlc_dec_alloc_play_buf(), 0);
    cavlc_dec_open_play(f.src);
    f.src_wp = iavobj_get(f.src)->bits_start;
    return f;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The ring's commands as the DSP reads them: {code, word 1, word 2, word 3} each.
std::vector<std::array<uint32_t, 4>> flushed(const fixture& f)
{
    loc_cpu();
    dsp_cmd_ring_flush(0);
    unl_cpu();
    std::vector<std::array<uint32_t, 4>> out;
    for (uint32_t i = 0; i < le32(f.area + 4); i++) {
        const uint8_t* b = f.area + 8 + 128 * i;
        out.push_back({le32(b), le32(b + 4), le32(b + 8), le32(b + 12)});
    }
    return out;
}

TEST(CavlcPlay, StepsDecodeWrappedUnitsIntoAWrappingDestination)
{
    sim::run_in_task([] {
        fixture f = start();
        const std::vector<uint8_t> p = access_unit(false), i = access_unit(true);
        // The source's second unit runs across its end, the destination's write position sits
        // 12 bytes before its end.
        const iavobj_t* s = iavobj_get(f.src);
        const uint32_t skip = SRC_SIZE - uint32_t(p.size()) - uint32_t(i.size()) / 2;
        ASSERT_EQ(iavobj_update_bits_wp(f.src, skip), 0);
        ASSERT_EQ(iavobj_dsp_update_bits_rp(f.src, skip), 0);
        f.src_wp = s->bits_start + skip;
        ASSERT_EQ(iavobj_update_bits_wp(f.dst, DST_SIZE - 12), 0);
        ASSERT_EQ(iavobj_dsp_update_bits_rp(f.dst, DST_SIZE - 12), 0);
        demux(f, p, 0x111);
        demux(f, i, 0x222);
        const uint32_t d0 = iavobj_get_bits_wp(f.dst);
        flushed(f);
        cavlc_dec_step();
        cavlc_dec_step();
        const auto cmds = flushed(f);
        EXPECT_EQ(decfifo_count(), 0u);
        std::vector<uint8_t> want = expected(p);
        const std::vector<uint8_t> second = expected(i);
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(ring_bytes(f.dst, d0, uint32_t(want.size())), want);
        // All of the source was given back, across the wrap.
        EXPECT_EQ(iavobj_get_bits_rp(f.src), iavobj_get_bits_wp(f.src));
        // One bits update per unit: where its output starts, its last byte, the entry's value.
        constexpr uint32_t M28 = 0x0fffffff;
        const iavobj_t* d = iavobj_get(f.dst);
        const uint32_t size0 = uint32_t(expected(p).size());
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], (std::array<uint32_t, 4>{0x5006, d0 & M28, (d->bits_start + size0 - 12 - 1) & M28, 0x111}));
        EXPECT_EQ(cmds[1][0], 0x5006u);
        EXPECT_EQ(cmds[1][1], (d->bits_start + size0 - 12) & M28);
        EXPECT_EQ(cmds[1][3], 0x222u);
    });
}

TEST(CavlcPlay, FeedStopsAfterFourIntraPictures)
{
    sim::run_in_task([] {
        fixture f = start();
        const std::vector<uint8_t> i = access_unit(true), p = access_unit(false);
        const uint32_t first = f.src_wp;
        demux(f, p, 0);
        for (int k = 0; k < 5; k++)
            demux(f, i, 0);
        cavlc_feed_req_t req{first, 0, 8};
        cavlc_dec_feed_frame(&req);
        EXPECT_EQ(req.count, 5u); // one P, then four I
        EXPECT_EQ(decfifo_count(), 1u);
        const iavobj_t* d = iavobj_get(f.dst);
        EXPECT_EQ(req.start, d->bits_start);
        const uint32_t bytes = uint32_t(expected(p).size() + 4 * expected(i).size());
        EXPECT_EQ(req.last, d->bits_start + bytes - 1);
        // The five units' source space is back.
        EXPECT_EQ(iavobj_get_bits_rp(f.src), first + uint32_t(p.size() + 4 * i.size()));
    });
}

TEST(CavlcPlay, PacingAndTheTask)
{
    sim::run_in_task([] {
        fixture f = start();
        const std::vector<uint8_t> p = access_unit(false);
        for (int k = 0; k < 3; k++)
            demux(f, p, 0);
        cavlc_dec_set_play_mode(2);
        cavlc_dec_step(); // the first tick decodes
        EXPECT_EQ(decfifo_count(), 2u);
        for (int k = 0; k < 7; k++)
            cavlc_dec_step();
        EXPECT_EQ(decfifo_count(), 2u);
        cavlc_dec_step(); // the eighth tick after
        EXPECT_EQ(decfifo_count(), 1u);
        cavlc_dec_set_play_mode(1);
        EXPECT_EQ(cavlc_dec_stop(), 1); // not running
        EXPECT_EQ(cavlc_dec_start(), 0);
        EXPECT_EQ(cavlc_dec_start(), 1);
        dly_tsk(40); // two ticks of the task
        EXPECT_EQ(decfifo_count(), 0u);
        EXPECT_EQ(cavlc_dec_stop(), 0);
        EXPECT_EQ(cavlc_dec_stop(), 1);
        demux(f, p, 0);
        dly_tsk(40); // stopped: nothing taken
        EXPECT_EQ(decfifo_count(), 1u);
        cavlc_dec_close_play();
        cavlc_dec_free_play_buf();
        EXPECT_EQ(cavlc_play().dst_created, 0u);
    });
}

} // namespace cavlc_play_test
