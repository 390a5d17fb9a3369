// A still from the live picture on the DSP model: the picture is exposed on one frame and coded
// on the next, and the ARM side hears where the exposed picture and the coded one lie (the raw
// and YUV notices of the memory-out queue), and finds the capture's picture there afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <turbojpeg.h>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_still_places_test {

constexpr uint32_t RAW_READY = 0x50000002u, YUV_READY = 0x50000003u, DATA_READY = 0x50000004u,
                   SESSION_DONE = 0x50000011u;

// The mean of a luma plane of w x h at a DSP address, or -1 when it is not readable.
double luma_mean(uint32_t addr, uint32_t pitch, int w, int h)
{
    const auto* y = static_cast<const uint8_t*>(dram_virt(addr));
    if (!y)
        return -1;
    double sum = 0;
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            sum += y[size_t(r) * pitch + size_t(x)];
    return sum / (double(w) * h);
}

double jpeg_luma_mean(const std::vector<uint8_t>& jpeg, int* w, int* h)
{
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    double mean = -1;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, &sub, &cs) == 0) {
        std::vector<uint8_t> gray(size_t(*w) * size_t(*h));
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), gray.data(), *w, 0, *h, TJPF_GRAY, 0) == 0) {
            double sum = 0;
            for (uint8_t v : gray)
                sum += v;
            mean = sum / double(gray.size());
        }
    }
    tjDestroy(tj);
    return mean;
}

TEST(dsp_still_places, each_still_tells_its_exposed_and_coded_picture_and_keeps_it)
{
    constexpr uint16_t W = 640, H = 480;
    iav_fixture::run_booted([&] {
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        // Two stills one after the other: the same place is news again for the second.
        for (int shot = 0; shot < 2; ++shot) {
            SCOPED_TRACE(shot);
            const int obj = iav_fixture::jpeg_object(4u << 20, 90);
            ASSERT_EQ(iavobj_set_mem_out(q, obj, IAVOBJ_MO_DESC, 0x800), 0);
            dsp_still_capture_t cap{};
            cap.output_select = 5;
            cap.number_frames_to_capture = 1;
            cap.vidcap_w = cap.main_w = cap.encode_w = W;
            cap.vidcap_h = cap.main_h = cap.encode_h = H;
            cap.thumbnail_w = 160, cap.thumbnail_h = 120;
            cap.jpeg_obj = uint32_t(obj);
            ASSERT_EQ(iav_still_capture(&cap, 0), 0);
            dly_tsk(300);

            std::vector<uint32_t> got;
            for (const iav_fixture::notice& n : iav_fixture::drain(q))
                got.push_back(n.msg);
            EXPECT_EQ(got, (std::vector<uint32_t>{RAW_READY, YUV_READY, DATA_READY, SESSION_DONE}));

            // The capture's picture stays told after the still, at the main size.
            uint32_t y = 0, uv = 0, pitch = 0;
            ASSERT_EQ(iav_get_thumbnail_info(&y, &uv, &pitch), 0);
            EXPECT_EQ(pitch, W);
            EXPECT_EQ(uv, y + uint32_t(W) * H);
            const iav_fixture::taken_frame main_pic = iav_fixture::take_frame(obj);
            int jw = 0, jh = 0;
            const double coded = jpeg_luma_mean(main_pic.bytes, &jw, &jh);
            EXPECT_EQ(jw, W);
            EXPECT_EQ(jh, H);
            const double kept = luma_mean(y, pitch, W, H);
            ASSERT_GE(kept, 0);
            EXPECT_NEAR(kept, coded, 3.0) << "the picture kept is the one coded";
            iavobj_delete(obj);
            dly_tsk(100);
        }
    });
}

// A still from a picture in memory: the encoder is busy for the frame that takes the command (so
// the ARM side can see it started), then codes the picture and tells the picture it coded as the
// YUV picture at the main size, with no raw picture of its own.
TEST(dsp_still_places, a_picture_from_memory_is_told_as_the_picture_coded)
{
    constexpr uint16_t W = 320, H = 240, MAIN_W = 640, MAIN_H = 480;
    struct shade {
        const char* name;
        uint8_t luma;
    };
    constexpr shade SHADES[] = {{"dark", 40}, {"light", 200}};
    iav_fixture::run_booted([&] {
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        const int src = iavobj_create(1u << 20, 16); // a buffer in DRAM for the picture
        ASSERT_GT(src, 0);
        const uint32_t luma = iavobj_get(src)->bits_start;
        for (const shade& s : SHADES) {
            SCOPED_TRACE(s.name);
            auto* y = static_cast<uint8_t*>(dram_virt(luma));
            std::fill(y, y + size_t(W) * H, s.luma);
            std::fill(y + size_t(W) * H, y + size_t(W) * H * 3 / 2, uint8_t(128));
            const int obj = iav_fixture::jpeg_object(4u << 20, 90);
            ASSERT_EQ(iavobj_set_mem_out(q, obj, IAVOBJ_MO_DESC, 0x800), 0);
            dsp_still_from_memory_t rec{};
            rec.output_select = 5;
            rec.input_format = 1;
            rec.resolution = 8;
            rec.input_address = luma & 0x0fffffffu;
            rec.input_chroma_address = (luma + uint32_t(W) * H) & 0x0fffffffu;
            rec.input_pitch = W;
            rec.input_chroma_pitch = W;
            rec.input_w = W, rec.input_h = H;
            rec.main_w = rec.encode_w = MAIN_W;
            rec.main_h = rec.encode_h = MAIN_H;
            rec.thumbnail_w = 160, rec.thumbnail_h = 120;
            rec.jpeg_obj = uint32_t(obj);
            ASSERT_EQ(iav_still_proc_from_mem(&rec), 0);
            bool busy = false;
            for (int t = 0; t < 150 && !busy; ++t) {
                busy = iav_get_enc_state() == 1;
                dly_tsk(2);
            }
            EXPECT_TRUE(busy) << "the encoder never told it took the picture";
            // The coded picture's place, told through the frame that codes it.
            uint32_t yy = 0xdeadbeefu, uv = 0, pitch = 0;
            for (int t = 0; t < 150 && (yy == 0xdeadbeefu || yy == 0); ++t) {
                ASSERT_EQ(iav_get_encode_yuv_info(&yy, &uv, &pitch), 0);
                dly_tsk(2);
            }
            dly_tsk(300);
            EXPECT_EQ(iav_get_enc_state(), 0u);

            std::vector<uint32_t> got;
            for (const iav_fixture::notice& n : iav_fixture::drain(q))
                got.push_back(n.msg);
            EXPECT_EQ(got, (std::vector<uint32_t>{YUV_READY, DATA_READY, SESSION_DONE}));
            EXPECT_EQ(pitch, MAIN_W);
            EXPECT_EQ(uv, yy + uint32_t(MAIN_W) * MAIN_H);
            EXPECT_NEAR(luma_mean(yy, pitch, MAIN_W, MAIN_H), s.luma, 1.0);
            int jw = 0, jh = 0;
            const double coded = jpeg_luma_mean(iav_fixture::take_frame(obj).bytes, &jw, &jh);
            EXPECT_EQ(jw, MAIN_W);
            EXPECT_EQ(jh, MAIN_H);
            EXPECT_NEAR(coded, s.luma, 3.0);
            iavobj_delete(obj);
            dly_tsk(100);
        }
    });
}

// A capture with raw output: each picture goes into the still's object as exposed, one raw frame
// (type 7) a picture at the main size in 4:2:0, nothing coded; the frames are found one after the
// other from the object's read position, then its end.
TEST(dsp_still_places, a_raw_capture_leaves_each_picture_as_a_raw_frame)
{
    constexpr uint16_t W = 320, H = 240;
    constexpr uint32_t RAW_TYPE = 7, RAW_BYTES = uint32_t(W) * H * 3 / 2;
    struct raw_case {
        const char* name;
        uint32_t pictures;
    };
    constexpr raw_case CASES[] = {{"one", 1}, {"a burst of three", 3}};
    iav_fixture::run_booted([&] {
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        for (const raw_case& k : CASES) {
            SCOPED_TRACE(k.name);
            const int obj = iav_fixture::jpeg_object(4u << 20, 90);
            ASSERT_EQ(iavobj_set_mem_out(q, obj, IAVOBJ_MO_DESC, 0x800), 0);
            ASSERT_EQ(iav_fixture::raw_still_capture(obj, W, H, k.pictures), 0);
            dly_tsk(200 + 100 * k.pictures);
            EXPECT_EQ(iav_get_enc_state(), 0u);
            iav_fixture::drain(q);

            ASSERT_EQ(iavobj_check_avail_desc(obj), int(k.pictures) + 1);
            uint32_t last = 0;
            for (uint32_t n = 1; n <= k.pictures; ++n) {
                const bits_info_t* d = iavobj_peek_next_frame(obj, int(n));
                ASSERT_NE(d, nullptr) << n;
                EXPECT_FALSE(bits_info_no_data(*d)) << n;
                EXPECT_EQ(d->len_type & 0xffu, RAW_TYPE) << n;
                EXPECT_EQ(bits_info_len(*d), RAW_BYTES) << n;
                EXPECT_NE(d->start_addr, last) << "each picture a frame of its own";
                last = d->start_addr;
                // A picture of the scene, not an empty buffer.
                EXPECT_GT(luma_mean(d->start_addr | 0xc0000000u, W, W, H), 5.0) << n;
            }
            const bits_info_t* end = iavobj_peek_next_frame(obj, int(k.pictures) + 1);
            ASSERT_NE(end, nullptr);
            EXPECT_TRUE(bits_info_no_data(*end)) << "the frames end with the end marker";
            iavobj_delete(obj);
            dly_tsk(100);
        }
    });
}

} // namespace dsp_still_places_test

namespace dsp_still_places_test {

// A capture with raw output also tells its raw picture: the scene before development as 16-bit
// samples in a G R / B G mosaic, width x height read linearly. The exposed picture stays the YUV
// picture and the raw frame, so YUV users keep it. The mosaic's light follows the exposed
// picture's luma block by block, and its red less blue the picture's V less U.
TEST(dsp_still_places, a_raw_capture_tells_a_green_red_blue_green_mosaic_of_the_scene)
{
    constexpr uint16_t W = 320, H = 240;
    iav_fixture::run_booted([&] {
        const int obj = iav_fixture::jpeg_object(4u << 20, 90);
        ASSERT_EQ(iav_fixture::raw_still_capture(obj, W, H, 1), 0);
        uint32_t raw = 0, yuv = 0, uv = 0, pitch = 0;
        const auto told = [](uint32_t a) { return a != 0 && a != 0xdeadbeefu; };
        for (int ms = 0; ms < 500 && !(told(raw) && told(yuv)); ++ms) {
            dly_tsk(1);
            if (!told(raw))
                raw = iav_get_raw_pic_addr();
            iav_get_encode_yuv_info(&yuv, &uv, &pitch);
        }
        ASSERT_NE(raw, 0u);
        ASSERT_NE(raw, 0xdeadbeefu);
        const auto* m = static_cast<const uint8_t*>(dram_virt(raw));
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(dram_contains(raw, size_t(W) * H * 2));
        std::vector<uint16_t> mosaic(size_t(W) * H);
        for (size_t i = 0; i < mosaic.size(); ++i)
            mosaic[i] = uint16_t(m[2 * i] | m[2 * i + 1] << 8);
        dly_tsk(300);
        const iav_fixture::taken_frame exposed = iav_fixture::take_frame(obj);
        ASSERT_EQ(exposed.bytes.size(), size_t(W) * H * 3 / 2) << "the raw frame stays the exposed 4:2:0 picture";
        ASSERT_NE(yuv, raw) << "the YUV picture is not the mosaic";
        const auto* kept = static_cast<const uint8_t*>(dram_virt(yuv));
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(std::equal(exposed.bytes.begin(), exposed.bytes.begin() + long(W) * H, kept))
            << "the YUV picture is the exposed one";
        // Per 2 x 2 block: the mosaic's light and red less blue; the picture's luma and V less U.
        std::vector<double> light, rb, luma, vu;
        const uint8_t* y = exposed.bytes.data();
        const uint8_t* c = y + size_t(W) * H;
        for (uint32_t by = 0; by < H / 2; ++by)
            for (uint32_t bx = 0; bx < W / 2; ++bx) {
                const size_t at = size_t(2 * by) * W + 2 * bx;
                const double g = (mosaic[at] + mosaic[at + W + 1]) / 2.0, r = mosaic[at + 1], b = mosaic[at + W];
                light.push_back(0.3 * r + 0.6 * g + 0.1 * b);
                rb.push_back(r - b);
                luma.push_back((y[at] + y[at + 1] + y[at + W] + y[at + W + 1]) / 4.0);
                vu.push_back(double(c[size_t(by) * W + 2 * bx + 1]) - c[size_t(by) * W + 2 * bx]);
            }
        const auto corr = [](const std::vector<double>& a, const std::vector<double>& b) {
            double ma = 0, mb = 0;
            for (size_t i = 0; i < a.size(); ++i)
                ma += a[i], mb += b[i];
            ma /= double(a.size()), mb /= double(b.size());
            double sab = 0, saa = 0, sbb = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                sab += (a[i] - ma) * (b[i] - mb);
                saa += (a[i] - ma) * (a[i] - ma);
                sbb += (b[i] - mb) * (b[i] - mb);
            }
            return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
        };
        EXPECT_GT(corr(light, luma), 0.9) << "the mosaic is the scene the picture was developed from";
        EXPECT_GT(corr(rb, vu), 0.5) << "red sites right of green on even rows, blue below";
        uint16_t top = 0;
        for (uint16_t s : mosaic)
            top = std::max(top, s);
        EXPECT_GT(top, 255) << "samples wider than 8 bits";
        iavobj_delete(obj);
    });
}

} // namespace dsp_still_places_test
