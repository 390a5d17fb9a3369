// Stills from a picture in memory and pictures taken while H.264 encodes, driven through the
// firmware's own operations: the pictures are accounted by its encode message handler, read in
// place through their descriptors and checked with libjpeg-turbo; the video stream beside them
// is checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <turbojpeg.h>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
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
#include "tests/support/temp_dir.h"

namespace dsp_capture_test {

using iav_fixture::drain;
using iav_fixture::jpeg_object;
using iav_fixture::notice;
using iav_fixture::run_booted;

struct picture {
    uint32_t number = 0, type = 0, pts = 0;
    int w = 0, h = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> yuv; // decoded, planar 4:2:0 without padding (JPEG pictures)
};

// The oldest unread frame of the object, read in place (across the ring's end) and removed.
picture take(int obj)
{
    iav_fixture::taken_frame f = iav_fixture::take_frame(obj);
    picture p;
    p.number = f.number;
    p.type = f.type;
    p.pts = f.pts;
    p.bytes = std::move(f.bytes);
    if (p.type != 5 && p.type != 6)
        return p;
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    if (!p.bytes.empty() && tjDecompressHeader3(tj, p.bytes.data(), p.bytes.size(), &p.w, &p.h, &sub, &cs) == 0 &&
        sub == TJSAMP_420) {
        p.yuv.resize(tjBufSizeYUV2(p.w, 1, p.h, TJSAMP_420));
        if (tjDecompressToYUV2(tj, p.bytes.data(), p.bytes.size(), p.yuv.data(), p.w, 1, p.h, 0) != 0)
            p.yuv.clear();
    }
    tjDestroy(tj);
    return p;
}

bool end_marker_next(int obj)
{
    const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
    return d && bits_info_no_data(*d) && d->frame_num == 0xffffffffu;
}

// ---- a still from a picture in memory ----

// A smooth test picture (gradients and slow waves), so that any fair scaling keeps it.
uint8_t luma_at(int x, int y, int w, int h)
{
    return uint8_t(40 + 120 * x / w + 40 * y / h + int(20 * std::sin(x / 23.0) * std::cos(y / 31.0)));
}
uint8_t cb_at(int x, int y, int w, int) { return uint8_t(90 + 80 * x / w + int(10 * std::sin(y / 17.0))); }
uint8_t cr_at(int x, int y, int, int h) { return uint8_t(170 - 80 * y / h + int(10 * std::cos(x / 19.0))); }

// PSNR of a decoded plane against the picture function sampled at the plane's scale.
double psnr(const uint8_t* plane, int pw, int ph, int src_w, int src_h, int sub, uint8_t (*f)(int, int, int, int))
{
    double se = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const int sx = (2 * x + 1) * src_w / (2 * pw) / sub, sy = (2 * y + 1) * src_h / (2 * ph) / sub;
            const double d = double(plane[size_t(y) * size_t(pw) + size_t(x)]) - f(sx * sub, sy * sub, src_w, src_h);
            se += d * d;
        }
    const double mse = se / (double(pw) * ph);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct mem_case {
    const char* name;
    uint8_t format; // 1 4:2:0, 2 4:2:2
    uint16_t w, h, pitch;
    uint16_t main_w, main_h, nail_w, nail_h, thumb_w, thumb_h;
};
constexpr mem_case MEM_CASES[] = {
    {"yuv420_at_its_own_size", 1, 640, 480, 704, 0, 0, 0, 0, 160, 120},
    {"yuv422_scaled_with_screen_nail", 2, 800, 600, 800, 400, 300, 320, 240, 160, 120},
};

class dsp_still_memory : public ::testing::TestWithParam<mem_case> {};

TEST_P(dsp_still_memory, picture_in_dram_comes_back_as_jpegs_of_it)
{
    const mem_case k = GetParam();
    run_booted([&] {
        const int obj = jpeg_object(8u << 20, 90);
        const int src = iavobj_create(4u << 20, 16); // a buffer in DRAM to hold the picture
        ASSERT_GT(src, 0);
        const uint32_t luma = iavobj_get(src)->bits_start;
        const int crows = k.format == 1 ? k.h / 2 : k.h;
        const uint32_t chroma = luma + uint32_t(k.pitch) * k.h;
        auto* y = static_cast<uint8_t*>(dram_virt(luma));
        auto* uv = static_cast<uint8_t*>(dram_virt(chroma));
        for (int r = 0; r < k.h; ++r)
            for (int x = 0; x < k.w; ++x)
                y[size_t(r) * k.pitch + size_t(x)] = luma_at(x, r, k.w, k.h);
        for (int r = 0; r < crows; ++r)
            for (int x = 0; x < k.w / 2; ++x) {
                const int sy = k.format == 1 ? 2 * r : r;
                uv[size_t(r) * k.pitch + size_t(2 * x)] = cb_at(2 * x, sy, k.w, k.h);
                uv[size_t(r) * k.pitch + size_t(2 * x + 1)] = cr_at(2 * x, sy, k.w, k.h);
            }
        dsp_still_from_memory_t rec{};
        rec.output_select = 5;
        rec.input_format = k.format;
        rec.resolution = 8;
        rec.input_address = luma & 0x0fffffffu;
        rec.input_chroma_address = chroma & 0x0fffffffu;
        rec.input_pitch = k.pitch;
        rec.input_chroma_pitch = k.pitch;
        rec.input_w = k.w;
        rec.input_h = k.h;
        rec.main_w = rec.encode_w = k.main_w;
        rec.main_h = rec.encode_h = k.main_h;
        rec.preview_w = k.nail_w;
        rec.preview_h = k.nail_h;
        rec.thumbnail_w = k.thumb_w;
        rec.thumbnail_h = k.thumb_h;
        rec.jpeg_obj = uint32_t(obj);
        ASSERT_EQ(iav_still_proc_from_mem(&rec), 0);
        dly_tsk(300);
        EXPECT_EQ(iav_get_enc_state(), 0u);

        const bool nail = k.nail_w != 0;
        ASSERT_EQ(iavobj_check_avail_desc(obj), nail ? 5 : 3);
        const int mw = k.main_w ? k.main_w : k.w, mh = k.main_h ? k.main_h : k.h;
        struct want {
            uint32_t type;
            int w, h;
        };
        const std::vector<want> wants = nail ? std::vector<want>{{5, mw, mh}, {6, k.nail_w, k.nail_h}, {5, k.nail_w, k.nail_h}, {6, k.thumb_w, k.thumb_h}}
                                             : std::vector<want>{{5, mw, mh}, {6, k.thumb_w, k.thumb_h}};
        for (const want& w : wants) {
            const picture p = take(obj);
            EXPECT_EQ(p.type, w.type);
            ASSERT_FALSE(p.yuv.empty()) << "type " << w.type << " does not decode";
            EXPECT_EQ(p.w, w.w);
            EXPECT_EQ(p.h, w.h);
            const uint8_t* py = p.yuv.data();
            const uint8_t* pu = py + size_t(p.w) * size_t(p.h);
            const uint8_t* pv = pu + size_t(p.w / 2) * size_t(p.h / 2);
            EXPECT_GT(psnr(py, p.w, p.h, k.w, k.h, 1, luma_at), 30.0) << w.w << "x" << w.h;
            EXPECT_GT(psnr(pu, p.w / 2, p.h / 2, k.w, k.h, 2, cb_at), 30.0) << w.w << "x" << w.h;
            EXPECT_GT(psnr(pv, p.w / 2, p.h / 2, k.w, k.h, 2, cr_at), 30.0) << w.w << "x" << w.h;
        }
        EXPECT_TRUE(end_marker_next(obj));
    });
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_still_memory, ::testing::ValuesIn(MEM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture that does not lie inside DRAM is refused with a log line and nothing is coded; the
// next good command works as if it had not come.
TEST(dsp_still_memory_bounds, picture_outside_dram_is_refused)
{
    run_booted([&] {
        const int obj = jpeg_object(1u << 20, 90);
        struct bad {
            uint32_t luma, chroma;
        };
        // Past the end of the window; in the register space; a chroma plane over the end.
        for (const bad& b : {bad{0x07fff000, 0x07fff000}, bad{0xd0000000, 0x00100000}, bad{0x00100000, 0x07ffff00}}) {
            const size_t logged = sim::harness_dsp().log().size();
            dsp_still_from_memory_t rec{};
            rec.output_select = 5;
            rec.input_format = 1;
            rec.input_address = b.luma;
            rec.input_chroma_address = b.chroma;
            rec.input_pitch = rec.input_chroma_pitch = 640;
            rec.input_w = 640;
            rec.input_h = 480;
            rec.thumbnail_w = 160;
            rec.thumbnail_h = 120;
            rec.jpeg_obj = uint32_t(obj);
            ASSERT_EQ(iav_still_proc_from_mem(&rec), 0);
            dly_tsk(200);
            EXPECT_EQ(iav_get_enc_state(), 0u);
            EXPECT_EQ(iavobj_check_avail_desc(obj), 0);
            const auto& log = sim::harness_dsp().log();
            ASSERT_GT(log.size(), logged) << std::hex << b.luma;
            EXPECT_NE(log.back().find("outside DRAM"), std::string::npos) << log.back();
        }
        EXPECT_TRUE(sim::harness_dsp().running());
    });
}

// ---- pictures while H.264 encodes ----

// One picture (0x400a, refused without a stream), then a run of them with every frame (0x4008) until disabled: each at the
// encode command's simultaneous size, in the video object between the coded frames, while the
// coded frames go on with continuous numbers and time stamps.
TEST(dsp_video_capture, pictures_beside_the_stream_leave_it_whole)
{
    std::vector<picture> frames, jpegs;
    std::vector<notice> notices;
    run_booted([&] {
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = 0; // 29.97
        pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = 320;
        pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = 240;
        ASSERT_EQ(set_video_preproc(&pre), 0);
        const int obj = iavobj_create(4u << 20, 512 * 16);
        ASSERT_GT(obj, 0);
        dsp_h264_encode_setup_t s{};
        s.M = 1;
        s.N = 15;
        s.average_bitrate = 1000000;
        s.idr_interval = 1;
        s.vout_frame_rate = 1;
        s.h264_obj = uint32_t(obj);
        ASSERT_EQ(iav_h264_encode_setup(&s, 1), 0);
        const int16_t q = acre_mqueue(256);
        ASSERT_GT(q, 0);
        ASSERT_EQ(iavobj_set_notify(q, obj, 8), 0);
        EXPECT_EQ(iav_piv_capture(1), -1) << "no stream to take a picture beside";
        dsp_h264_encode_t enc{};
        enc.width_mjpeg_h264_simultaneous = 640;
        enc.height_mjpeg_h264_simultaneous = 480;
        ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
        auto read_all = [&] {
            while (iavobj_check_avail_desc(obj) > 0 && !end_marker_next(obj)) {
                picture p = take(obj);
                (p.type == 5 ? jpegs : frames).push_back(std::move(p));
            }
        };
        dly_tsk(400);
        read_all();
        const uint32_t one = 1, off = 0;
        ASSERT_EQ(iav_piv_capture(one), 0);
        dly_tsk(300);
        read_all();
        ASSERT_EQ(iav_mjpeg_h264_capture(&one), 0);
        dly_tsk(200);
        ASSERT_EQ(iav_mjpeg_h264_capture(&off), 0);
        dly_tsk(300);
        read_all();
        const dsp_h264_encode_stop_t stop{0, 0, 1};
        ASSERT_EQ(iav_h264_encode_stop(&stop, 1), 0);
        read_all();
        EXPECT_TRUE(end_marker_next(obj));
        notices = drain(q);
    });
    ASSERT_GT(frames.size(), 30u);
    // One single picture and a run of several (the run's frames, give or take the command's frame).
    ASSERT_GE(jpegs.size(), 5u);
    EXPECT_LE(jpegs.size(), 10u);
    for (size_t i = 0; i < jpegs.size(); ++i) {
        EXPECT_EQ(jpegs[i].number, i);
        EXPECT_FALSE(jpegs[i].yuv.empty()) << "picture " << i << " does not decode";
        EXPECT_EQ(jpegs[i].w, 640) << i;
        EXPECT_EQ(jpegs[i].h, 480) << i;
        EXPECT_EQ(jpegs[i].pts % 3003, 0u) << i; // taken with a frame of the stream
    }
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const notice& n) { return n.msg == 0x50000001u; }));
    // The coded frames: numbers and time stamps without a gap (IP only: coding order is display order).
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].number, i);
        EXPECT_EQ(frames[i].pts, i * 3003) << i;
        EXPECT_LE(frames[i].type, 4u) << i;
    }
    const test_support::temp_dir dir("dsp_capture");
    const std::string file = dir.file("beside_stream.h264");
    {
        std::ofstream o(file, std::ios::binary);
        for (const auto& f : frames)
            o.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    }
    const std::string probe = dsp_test::run_tool("ffprobe -v error -count_frames -select_streams v -show_entries "
                                  "stream=width,height,nb_read_frames -of default=nw=1 " + file);
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames.size())), std::string::npos) << probe;
    EXPECT_EQ(dsp_test::run_tool("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
    std::remove(file.c_str());
}

} // namespace dsp_capture_test
