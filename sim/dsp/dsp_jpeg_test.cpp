// The DSP model's JPEG encoder driven by the firmware's own still and motion-JPEG operations: the
// pictures it writes are accounted into the picture object by the encode message handler, their
// notices reach the consumer's queue, and each picture is read in place through its descriptor
// and decoded with libjpeg-turbo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <turbojpeg.h>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_jpeg_test {

using iav_fixture::drain;
using iav_fixture::jpeg_object;
using iav_fixture::notice;
using iav_fixture::run_booted;

struct picture {
    uint32_t type = 0, pts = 0;
    int w = 0, h = 0;
    bool decoded = false;
    std::vector<uint8_t> bytes;
};

// The oldest unread picture of the object, read in place (across the ring's end) and removed.
picture take(int obj)
{
    iav_fixture::taken_frame f = iav_fixture::take_frame(obj);
    picture p;
    p.type = f.type;
    p.pts = f.pts;
    p.bytes = std::move(f.bytes);
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    if (!p.bytes.empty() && tjDecompressHeader3(tj, p.bytes.data(), p.bytes.size(), &p.w, &p.h, &sub, &cs) == 0) {
        std::vector<uint8_t> rgb(size_t(p.w) * size_t(p.h) * 3);
        p.decoded = tjDecompress2(tj, p.bytes.data(), p.bytes.size(), rgb.data(), p.w, 0, p.h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return p;
}

bool end_marker_next(int obj)
{
    const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
    return d && bits_info_no_data(*d) && d->frame_num == 0xffffffffu;
}

struct still_case {
    const char* name;
    uint16_t main_w, main_h, nail_w, nail_h, thumb_w, thumb_h;
    uint32_t count;
};
constexpr still_case STILL_CASES[] = {
    {"three_jpegs", 1280, 720, 640, 360, 160, 120, 1},
    {"three_jpegs_two_stills", 960, 540, 320, 180, 160, 90, 2},
    {"no_screen_nail", 1280, 720, 0, 0, 160, 120, 1},
};

class dsp_still_api : public ::testing::TestWithParam<still_case> {};

// With a screen-nail each still is two pairs: main and screen-nail, then the screen-nail again and
// the thumbnail; without one, main and thumbnail.
TEST_P(dsp_still_api, pictures_come_in_the_pairs_the_exif_writer_takes)
{
    const still_case k = GetParam();
    run_booted([&] {
        const int obj = jpeg_object(8u << 20, 80);
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        ASSERT_EQ(iavobj_set_notify(q, obj, 1), 0);
        dsp_still_capture_t cap{};
        cap.output_select = 5;
        cap.number_frames_to_capture = k.count;
        cap.vidcap_w = cap.main_w = cap.encode_w = k.main_w;
        cap.vidcap_h = cap.main_h = cap.encode_h = k.main_h;
        cap.preview_w = k.nail_w;
        cap.preview_h = k.nail_h;
        cap.thumbnail_w = k.thumb_w;
        cap.thumbnail_h = k.thumb_h;
        cap.jpeg_obj = uint32_t(obj);
        ASSERT_EQ(iav_still_capture(&cap, 0), 0);
        dly_tsk(500);
        EXPECT_EQ(iav_get_enc_state(), 0u);

        const std::vector<notice> n = drain(q);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.back().msg, 0x50000001u);
        EXPECT_EQ(n.back().arg, 0xffffu);
        const bool three = k.nail_w != 0;
        const uint32_t per_still = three ? 4 : 2;
        ASSERT_EQ(iavobj_check_avail_desc(obj), int32_t(per_still * k.count + 1));
        struct want {
            uint32_t type;
            int w, h;
        };
        const std::vector<want> pairs =
            three ? std::vector<want>{{5, k.main_w, k.main_h}, {6, k.nail_w, k.nail_h}, {5, k.nail_w, k.nail_h}, {6, k.thumb_w, k.thumb_h}}
                  : std::vector<want>{{5, k.main_w, k.main_h}, {6, k.thumb_w, k.thumb_h}};
        for (uint32_t s = 0; s < k.count; ++s)
            for (const want& w : pairs) {
                const picture p = take(obj);
                EXPECT_EQ(p.type, w.type);
                EXPECT_TRUE(p.decoded) << "still " << s << " type " << w.type;
                EXPECT_EQ(p.w, w.w);
                EXPECT_EQ(p.h, w.h);
                // The marker layout the EXIF writer re-arranges.
                ASSERT_GT(p.bytes.size(), 611u);
                EXPECT_EQ(p.bytes[158] << 8 | p.bytes[159], 0xffc0);
                EXPECT_EQ(p.bytes[609] << 8 | p.bytes[610], 0xffda);
            }
        EXPECT_TRUE(end_marker_next(obj));
    });
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_still_api, ::testing::ValuesIn(STILL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

dsp_video_preproc_t preproc(uint16_t w, uint16_t h)
{
    dsp_video_preproc_t p{};
    p.vin_frame_rate = 30;
    p.vidcap_w = p.main_w = p.encode_w = p.preview_w = w;
    p.vidcap_h = p.main_h = p.encode_h = p.preview_h = h;
    return p;
}

struct mjpeg_case {
    const char* name;
    uint8_t m, n;
    uint32_t duration;  // input frames; 0 until the stop
    uint32_t pts_step;  // 90 kHz ticks between pictures
    uint32_t bits_size; // small enough to wrap in the open-ended cases
};
constexpr mjpeg_case MJPEG_CASES[] = {
    {"every_frame_until_stop", 0, 0, 0, 3000, 256u << 10},
    {"one_in_two_until_stop", 1, 2, 0, 6000, 256u << 10},
    {"twenty_frames", 1, 1, 20, 3000, 4u << 20},
};

class dsp_mjpeg_api : public ::testing::TestWithParam<mjpeg_case> {};

// Pictures at the encode size, woken in batches of the threshold, ended once with 0xffff and the
// end marker, whether the stop or the duration ends the sequence.
TEST_P(dsp_mjpeg_api, pictures_are_told_read_and_ended)
{
    const mjpeg_case k = GetParam();
    run_booted([&] {
        const auto pre = preproc(320, 240);
        ASSERT_EQ(set_video_preproc(&pre), 0);
        dly_tsk(100);
        const int obj = jpeg_object(k.bits_size, 80);
        const int16_t q = acre_mqueue(256);
        ASSERT_GT(q, 0);
        constexpr uint32_t THRESHOLD = 4;
        ASSERT_EQ(iavobj_set_notify(q, obj, THRESHOLD), 0);
        const dsp_mjpeg_capture_t rec{0, k.duration, k.m, k.n};
        ASSERT_EQ(iav_mjpeg_capture(&rec), 0);

        std::vector<picture> got;
        uint32_t told = 0;
        bool ended = false;
        for (int t = 0; t < 1500 && !ended; t += 50) {
            dly_tsk(50);
            for (const notice& x : drain(q)) {
                ASSERT_EQ(x.msg, 0x50000005u);
                if (x.arg == 0xffff) {
                    EXPECT_FALSE(ended) << "one end of the sequence";
                    ended = true;
                } else {
                    EXPECT_GE(x.arg, THRESHOLD);
                    told += uint32_t(x.arg);
                }
            }
            // Read as a consumer keeps up: everything accounted so far, the end marker left.
            while (iavobj_check_avail_desc(obj) > 0 && !end_marker_next(obj))
                got.push_back(take(obj));
            if (t == 1000 && k.duration == 0) {
                EXPECT_EQ(iav_get_enc_op_mode(), 3u);
                EXPECT_EQ(iav_get_enc_state(), 1u);
                ASSERT_EQ(iav_jpeg_stop(), 0);
            }
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        EXPECT_TRUE(end_marker_next(obj));
        // The end is a picture's (type 5): a muxer that has handed over only pictures takes it as
        // the stream's end.
        if (const bits_info_t* end = iavobj_peek_next_frame(obj, 1))
            EXPECT_EQ(end->len_type & 7, 5u);
        EXPECT_EQ(iavobj_remove_next_frame(obj), 0);
        EXPECT_EQ(iavobj_check_avail_desc(obj), 0);
        if (k.duration) {
            EXPECT_EQ(got.size(), size_t(k.duration));
        } else {
            EXPECT_GE(got.size(), 10u);
        }
        EXPECT_LE(told, got.size());
        EXPECT_GT(told + THRESHOLD, got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, 5u) << i;
            EXPECT_TRUE(got[i].decoded) << i;
            EXPECT_EQ(got[i].w, 320) << i;
            EXPECT_EQ(got[i].h, 240) << i;
            EXPECT_EQ(got[i].pts, i * k.pts_step) << i;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_mjpeg_api, ::testing::ValuesIn(MJPEG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace dsp_jpeg_test
