// CAVLC recording end to end through the encode service: the DSP model records in CAVLC mode
// (header ring and macroblock ring), its encode status messages reach the firmware's handler,
// "cavlc_task" codes every picture into the video object with the coding library and reports
// the bits back (0x4011), which the model takes. The report must tell what the coded frames
// really cost, and the coded stream must decode without a word, picture for picture as the
// model's own encoder output.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/dsp/dsp_cavlc_report.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_cavlc_service_test {

// The recorder's part: takes each committed frame out of the video object (across the bits
// buffer's end) until the end marker.
struct reader {
    int obj = 0;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> h264_sizes; // bytes of each H.264 frame, in order
    bool ended = false;

    void take()
    {
        const iavobj_t* o = iavobj_get(obj);
        while (!ended && iavobj_check_avail_desc(obj) > 0) {
            const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
            if (!d)
                return;
            if (bits_info_no_data(*d)) {
                ended = d->frame_num == 0xffffffffu;
            } else if ((d->len_type & 0xff) < 5) {
                const uint32_t len = bits_info_len(*d);
                uint32_t a = d->start_addr | 0xc0000000u;
                for (uint32_t i = 0; i < len; ++i) {
                    stream.push_back(*static_cast<const uint8_t*>(dram_virt(a)));
                    a = a == o->bits_limit ? o->bits_start : a + 1;
                }
                h264_sizes.push_back(len);
            }
            iavobj_remove_next_frame(obj);
        }
    }
};

TEST(dsp_cavlc_service, recording_through_the_service_task_reports_its_bits_and_decodes_as_the_models_own)
{
    std::vector<uint8_t> own;
    reader r;
    sim::cavlc_bits_report before, after;
    cavlc_enc_ctx_t* ctx = nullptr;
    uint32_t coded_p = 0, coded_i = 0;
    iav_fixture::run_booted([&] { // the interface's start runs "cavlc_task"
        before = sim::harness_dsp().cavlc_report();
        sim::harness_dsp().set_encode_tap([&](std::span<const uint8_t> b) { own.insert(own.end(), b.begin(), b.end()); });
        r.obj = iavobj_create(0x100000, 256 * 16);
        ASSERT_GT(r.obj, 0);
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = 25;
        pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = 352;
        pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = 288;
        ASSERT_EQ(set_video_preproc(&pre), 0);

        cavlc_encode_init(&ctx);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(cavlc_encode_alloc(0x20000, 0x10000), 0);
        cavlc_encode_setup(r.obj);
        dsp_h264_encode_setup_t s{};
        s.M = 1;
        s.N = 10;
        s.average_bitrate = 1500000;
        s.idr_interval = 1;
        s.vout_frame_rate = 25;
        s.h264_obj = uint32_t(r.obj);
        s.cavlc = ctx;
        ASSERT_EQ(iav_h264_encode_setup(&s, 1), 0);
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        ASSERT_EQ(iavobj_set_notify(q, r.obj, 4), 0);

        const dsp_h264_encode_t enc{};
        ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
        for (int t = 0; t < 1600; t += 10) {
            r.take();
            dly_tsk(10);
        }
        const dsp_h264_encode_stop_t stop{0, 0, 1};
        ASSERT_EQ(iav_h264_encode_stop(&stop, 1), 0);
        for (int t = 0; t < 2000 && !r.ended; t += 10) {
            r.take();
            dly_tsk(10);
        }
        coded_i = cavlc_enc_stats().i_frames;
        coded_p = cavlc_enc_stats().p_frames;
        cavlc_encode_stop();
        after = sim::harness_dsp().cavlc_report();
        for (const auto& line : sim::harness_dsp().log()) {
            EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
            EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        }
        sim::harness_dsp().set_encode_tap(std::function<void(std::span<const uint8_t>)>{});
    }, {.settle_ms = 0});
    ASSERT_TRUE(r.ended);
    const size_t frames = r.h264_sizes.size();
    EXPECT_GE(frames, 30u);
    EXPECT_EQ(coded_i + coded_p, frames);
    EXPECT_GE(coded_i, 3u);

    // The reports cover the frames coded by requests, in order; only the drain at the end goes
    // unreported (at most the frames of one request).
    const uint32_t reported = after.frames - before.frames;
    EXPECT_LE(reported, frames);
    EXPECT_GE(reported + sim::CAVLC_REPORT_MAX, frames);
    EXPECT_GT(after.reports - before.reports, 0u);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < reported; ++i)
        bits += uint64_t(r.h264_sizes[i]) * 8;
    EXPECT_EQ(after.total - before.total, bits);
    ASSERT_GT(reported, 0u);
    EXPECT_EQ(after.last_total, r.h264_sizes[reported - 1] * 8);
    // The per-category counts are the macroblocks' share of those bits.
    uint64_t categories = 0;
    for (int k = 0; k < 4; ++k)
        categories += after.category[size_t(k)] - before.category[size_t(k)];
    EXPECT_GT(categories, 0u);
    EXPECT_LT(categories, bits);

    const std::string a = dsp_test::frame_md5_lines(r.stream), b = dsp_test::frame_md5_lines(own);
    EXPECT_EQ(a.find("FAILED"), std::string::npos) << a;
    EXPECT_EQ(a.find("rror"), std::string::npos) << a;
    EXPECT_EQ(size_t(std::count(a.begin(), a.end(), '\n')), frames);
    EXPECT_EQ(a, b);
}

} // namespace dsp_cavlc_service_test
