// CAVLC playback through the model: a Baseline CAVLC stream from libx264 goes through the
// player-side decoding of the firmware (decode FIFO, CAVLD decoder, byte-swapped destination,
// the decode task's 0x5006 notices) into the DSP model, which must show exactly the pictures
// `ffmpeg -f framemd5` finds in the stream. Decode-side units that are not well formed are
// refused with an error count while the units around them still play.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/cavlc_play.h"
#include "src/iav/cavld.h"
#include "src/iav/cavlc_test_util.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/temp_dir.h"

namespace dsp_cavlc_play_test {

// A Baseline CAVLC stream of libx264 and the MD5s ffmpeg finds in its pictures.
struct source_stream {
    std::vector<std::vector<uint8_t>> units; // parameter sets and SEI ride with the first slice
    std::vector<std::string> md5;
};

source_stream make_stream(const std::string& source, int frames, const std::string& x264)
{
    source_stream s;
    const test_support::temp_dir dir("dsp_cavlc_play");
    const std::string file = dir.file("clip.h264");
    EXPECT_EQ(dsp_test::run_tool(dsp_test::x264_baseline_command(source, frames, x264, file)), "");
    const std::vector<uint8_t> b = dsp_test::read_file(file);
    s.md5 = dsp_test::frame_md5s(file);
    std::remove(file.c_str());
    // One unit per slice, with the NAL units before it, each behind a four-byte start code as
    // a demuxer hands them over.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<uint8_t> unit;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (e > starts[k] && b[e - 1] == 0)
            --e;
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), b.begin() + long(starts[k]), b.begin() + long(e));
        const uint8_t type = b[starts[k]] & 0x1f;
        if (type == 1 || type == 5)
            s.units.push_back(std::move(unit)), unit.clear();
    }
    return s;
}

void boot_for_decoding()
{
    iav_fixture::start_interface();
    ASSERT_EQ(dsp_boot(1), 0);
}

struct played {
    std::vector<std::string> md5;
    uint32_t decoded = 0, latest_pts = 0, errors = 0;
    std::vector<std::string> log;
};

// The player's part: units into the source ring as a demuxer places them (across its end),
// announced in the decode FIFO, the first ones fed at once, the rest by the decode task.
played play_through_player(const std::vector<std::vector<uint8_t>>& units)
{
    played out;
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        sim::harness_dsp().set_decode_tap([&](const sim::decoded_picture& p) { out.md5.push_back(dsp_test::md5_of(p.planes())); });
        boot_for_decoding();
        cavlc_dec_init();
        const int src = iavobj_create(96u << 10, 0);
        ASSERT_GT(src, 0);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC2, src), 0);
        const int dst = cavlc_dec_create_dst(1u << 20);
        ASSERT_GT(dst, 0);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, dst), 0);
        ASSERT_EQ(cavlc_dec_alloc_play_buf(), 0);
        cavlc_dec_open_play(src);
        dsp_h264_decode_setup_t setup{};
        setup.obj_a = uint32_t(dst);
        setup.dec_source = 1;
        ASSERT_EQ(iav_h264_decode_setup(&setup), 0);

        const iavobj_t* so = iavobj_get(src);
        uint32_t wp = so->bits_start;
        size_t next = 0;
        auto demux = [&] {
            while (next < units.size() && decfifo_free() > 0 && int32_t(units[next].size()) <= iavobj_query_bits_space(src)) {
                const uint32_t first = wp;
                uint32_t last = wp;
                for (uint8_t b : units[next]) {
                    *static_cast<uint8_t*>(dram_virt(wp)) = b;
                    last = wp;
                    wp = wp == so->bits_limit ? so->bits_start : wp + 1;
                }
                ASSERT_EQ(iavobj_update_bits_wp(src, uint32_t(units[next].size())), 0);
                decfifo_push(first, last, 1);
                ++next;
            }
        };
        demux();
        cavlc_feed_req_t req{so->bits_start, 0, CAVLC_FEED_MAX};
        cavlc_dec_feed_frame(&req);
        ASSERT_GT(req.count, 0u);
        dsp_h264_decode_t dec{};
        dec.bits_fifo_start = req.start;
        dec.bits_fifo_end = req.last;
        dec.num_pics = req.count;
        ASSERT_EQ(iav_h264_decode(&dec), 0);
        ASSERT_EQ(cavlc_dec_start(), 0);
        for (int t = 0; t < 20000 && out.md5.size() < units.size(); t += 10) {
            demux();
            dly_tsk(10);
        }
        EXPECT_EQ(next, units.size()) << "the player stopped taking units";
        cavlc_dec_stop();
        out.decoded = iav_get_decoded_pic_number();
        out.latest_pts = iav_get_dec_latest_pts();
        out.errors = iav_get_dec_total_errors();
        iav_h264_decode_stop(0);
        dly_tsk(100);
        cavlc_dec_close_play();
        cavlc_dec_free_play_buf();
        out.log = sim::harness_dsp().log();
        sim::harness_dsp().set_decode_tap(nullptr);
    });
    return out;
}

TEST(dsp_cavlc_play, pictures_through_the_player_match_ffmpeg_framemd5)
{
    // I and P pictures with two references; the source ring is smaller than the stream.
    const source_stream s = make_stream("testsrc2=size=320x240:rate=25", 30, "ref=2:partitions=i4x4:keyint=12:qp=22");
    ASSERT_EQ(s.units.size(), 30u);
    ASSERT_EQ(s.md5.size(), 30u);
    const played got = play_through_player(s.units);
    EXPECT_EQ(got.md5, s.md5);
    EXPECT_EQ(got.decoded, 30u);
    EXPECT_EQ(got.latest_pts, 29u * 3600u);
    EXPECT_EQ(got.errors, 0u);
    for (const std::string& l : got.log) {
        EXPECT_EQ(l.find("refused"), std::string::npos) << l;
        EXPECT_EQ(l.find("not decodable"), std::string::npos) << l;
    }
}

// The firmware decoder's output for each unit, each word most significant byte first (the
// player's copy writes them the other way round: the model takes both).
std::vector<std::vector<uint8_t>> decode_side(const std::vector<std::vector<uint8_t>>& units)
{
    cavlc_test::cavld_rig d(0x20000 / 4);
    std::vector<std::vector<uint8_t>> out;
    for (std::vector<uint8_t> au : units) {
        EXPECT_TRUE(d.decode(au)) << "flags " << d.c.errors;
        out.push_back(d.record_bytes());
    }
    return out;
}

// The ARM's part without the player: decode-side units straight into the decode ring, announced
// with 0x5006 as the player's task does.
played play_decode_side(const std::vector<std::vector<uint8_t>>& units)
{
    played out;
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        sim::harness_dsp().set_decode_tap([&](const sim::decoded_picture& p) { out.md5.push_back(dsp_test::md5_of(p.planes())); });
        boot_for_decoding();
        const int id = iavobj_create(1u << 20, 64 * 16);
        ASSERT_GT(id, 0);
        dsp_h264_decode_setup_t setup{};
        setup.obj_a = uint32_t(id);
        setup.dec_source = 1;
        ASSERT_EQ(iav_h264_decode_setup(&setup), 0);
        const uint32_t start = iavobj_get_bits_start(id);
        auto put = [&](const std::vector<uint8_t>& u) {
            const uint32_t at = iavobj_get_bits_wp(id);
            std::memcpy(dram_virt(at), u.data(), u.size());
            iavobj_update_bits_wp(id, uint32_t(u.size()));
            return at;
        };
        put(units[0]);
        dsp_h264_decode_t dec{};
        dec.bits_fifo_start = start;
        dec.bits_fifo_end = iavobj_get_bits_wp(id) - 1;
        dec.num_pics = 1;
        ASSERT_EQ(iav_h264_decode(&dec), 0);
        for (size_t k = 1; k < units.size(); ++k) {
            dly_tsk(20);
            iavobj_notify_decode_bits(id, put(units[k]), 1);
        }
        dly_tsk(1000);
        out.decoded = iav_get_decoded_pic_number();
        out.errors = iav_get_dec_total_errors();
        iav_h264_decode_stop(0);
        dly_tsk(100);
        out.log = sim::harness_dsp().log();
        sim::harness_dsp().set_decode_tap(nullptr);
    });
    return out;
}

TEST(dsp_cavlc_play, malformed_units_are_refused_and_the_others_still_play)
{
    // Intra pictures only, so that each good unit decodes by itself.
    const source_stream s = make_stream("testsrc2=size=176x144:rate=25", 7, "ref=1:partitions=i4x4:keyint=1:qp=20");
    ASSERT_EQ(s.units.size(), 7u);
    std::vector<std::vector<uint8_t>> units = decode_side(s.units);
    // The records of each unit start on the first 32-byte boundary after the size marker.
    auto records_at = [](const std::vector<uint8_t>& u) {
        for (size_t i = 0; i + 8 < u.size(); i += 4)
            if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 0 && u[i + 3] == 1 && u[i + 4] == 0x3b)
                return (i + 12 + 31) / 32 * 32;
        return size_t(0);
    };
    // 1: coefficient codes that are in no table; 3: a size marker past the unit's end (the
    // unit is skipped up to its closing words); 5: records of the wrong picture size.
    for (size_t i = records_at(units[1]) + 4; i < records_at(units[1]) + 64; ++i)
        units[1][i] = 0xff;
    ASSERT_GT(records_at(units[3]), 0u);
    for (size_t i = 0; i + 8 < units[3].size(); i += 4)
        if (units[3][i + 3] == 1 && units[3][i + 4] == 0x3b)
            units[3][i + 5] = 0x7f;
    units[5].erase(units[5].begin() + long(records_at(units[5])), units[5].begin() + long(records_at(units[5]) + 32));
    const played got = play_decode_side(units);
    const std::vector<std::string> want = {s.md5[0], s.md5[2], s.md5[4], s.md5[6]};
    EXPECT_EQ(got.md5, want);
    EXPECT_EQ(got.decoded, 4u);
    EXPECT_GE(got.errors, 3u);
    int refused = 0;
    for (const std::string& l : got.log)
        refused += l.find("cavlc playback: access unit refused") != std::string::npos;
    EXPECT_EQ(refused, 3);
}

} // namespace dsp_cavlc_play_test
