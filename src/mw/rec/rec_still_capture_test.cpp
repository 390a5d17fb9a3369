// Still pictures of the recorder on the DSP model: captures from the live picture, the recording
// thumbnail and stills from pictures in memory, read back as JPEG files by ImageMagick; the waits
// that end a capture; and blend areas set up by the recorder found at their place in the decoded
// pictures of a recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_still_blend.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_test_util.h"

namespace fx = fmt_fixture;

namespace {

// ---- a stand-in for the mux manager's part: the pictures taken, the IAV memory bit given back ----

std::vector<iav_fixture::taken_frame> g_pictures;
int g_picture_obj = 0;

void picture_taker(VP_INT)
{
    for (int i = 0; i < 2000; ++i) {
        if (iavobj_check_avail_desc(g_picture_obj) <= 0) {
            dly_tsk(5);
            continue;
        }
        const bits_info_t* d = iavobj_peek_next_frame(g_picture_obj, 1);
        if (d && bits_info_no_data(*d)) {
            iavobj_remove_next_frame(g_picture_obj);
            recorder_set_flags(REC_FLG_IAV_MEM);
            break;
        }
        g_pictures.push_back(iav_fixture::take_frame(g_picture_obj));
    }
    ext_tsk();
}

// A recorder core made anew in a booted camera, its mux-manager task started (it marks the
// streams idle when it starts).
void fresh_core_on_camera()
{
    rec_test_fresh_core(false);
    dly_tsk(1);
}

// Takes what the DSP codes into obj from now on, as the mux manager would.
void take_pictures_of(int obj)
{
    g_pictures.clear();
    g_picture_obj = obj;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = picture_taker, .itskpri = 20, .stksz = 4096,
                   .stk = nullptr};
    ASSERT_GT(acre_tsk(&t), 0);
}

// The width x height ImageMagick reads from a JPEG's bytes.
std::string jpeg_size(const std::vector<uint8_t>& bytes, const std::string& name)
{
    const std::string f = fx::temp_path(name + ".jpg");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string out = fx::sh("identify -format '%wx%h %m' " + f);
    return out;
}

std::string size_of(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h) + " JPEG"; }

// A test picture in a pool block: YUV 4:2:0 with interleaved chroma, chroma right after luma.
struct mem_picture {
    void* block = nullptr;
    uint32_t addr = 0;
    mem_picture(uint16_t w, uint16_t h, uint32_t pool = 1)
    {
        const uint32_t size = uint32_t(w) * h * 3 / 2;
        EXPECT_EQ(mw_mpl_get(pool, &block, nullptr, size), 0);
        addr = dram_phys(block);
        auto* y = static_cast<uint8_t*>(block);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t x = 0; x < w; ++x)
                y[r * w + x] = uint8_t(40 + (x * 160) / w);
        std::memset(y + uint32_t(w) * h, 128, uint32_t(w) * h / 2);
    }
};

} // namespace

// A shot from the live picture through the still record: main picture and thumbnail at the sizes
// set, a burst counted down.
TEST(rec_still_capture, a_shot_gives_jpegs_at_the_set_sizes)
{
    struct row {
        const char* name;
        uint32_t main_w, main_h;
        uint32_t large_thm;
        uint16_t thm_w, thm_h;
        uint16_t want_thm_w, want_thm_h;
    };
    constexpr row ROWS[] = {
        {"720p_standard_thumbnail", 1280, 720, 0, 320, 240, 160, 120},
        {"vga_large_thumbnail", 640, 480, 1, 320, 240, 320, 240},
    };
    for (const row& k : ROWS) {
        SCOPED_TRACE(k.name);
        std::vector<iav_fixture::taken_frame> got;
        uint32_t burst_after = 0;
        iav_fixture::run_booted([&] {
            fresh_core_on_camera();
            mw_rec_core().large_thm = k.large_thm;
            mw_rec_core().burst_count = 2;
            rec_still_rec_t still;
            ASSERT_EQ(rec_thm_config_defaults(&still), 0);
            const rec_size_words_t size{2, k.main_w, k.main_h, REC_ASPECT_16_9};
            ASSERT_EQ(rec_set_still_size(&size, &still), 0);
            EXPECT_EQ(mw_rec_core().still_aspect, uint32_t(REC_ASPECT_16_9));
            rec_set_thm_size(&still, k.thm_w, k.thm_h);
            still.jpeg_obj = uint32_t(iav_fixture::jpeg_object(4u << 20, 90));
            take_pictures_of(int(still.jpeg_obj));
            ASSERT_EQ(rec_still_capture(&still, 0), 0);
            dly_tsk(1000);
            got = g_pictures;
            burst_after = mw_rec_core().burst_count;
            mw_rec_core_reset();
        });
        EXPECT_EQ(burst_after, 1u);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(jpeg_size(got[0].bytes, std::string(k.name) + "_main"), size_of(k.main_w, k.main_h));
        EXPECT_EQ(jpeg_size(got[1].bytes, std::string(k.name) + "_thm"), size_of(k.want_thm_w, k.want_thm_h));
    }
}

// The still request as the DSP takes it: the fitted output when there is one, the visible
// thumbnail height by the picture's aspect.
TEST(rec_still_capture, the_capture_request_carries_the_still_record)
{
    rec_still_rec_t s{};
    s.kind = 5, s.count = 3, s.capture_w = 1920, s.capture_h = 1080, s.main_w = 1920, s.main_h = 1080;
    s.offset_x = 8, s.offset_y = -2, s.scr_w = 640, s.scr_h = 360, s.thm_w = 160, s.thm_h = 120;
    s.center_x = 960u << 16, s.zoom_x = s.zoom_y = REC_ZOOM_ONE, s.jpeg_obj = 9;
    dsp_still_capture_t c;
    rec_still_capture_rec_for(&c, s);
    EXPECT_EQ(c.number_frames_to_capture, 3u);
    EXPECT_EQ(c.encode_w, 1920);
    EXPECT_EQ(c.encode_y, uint16_t(-2));
    EXPECT_EQ(c.preview_w, 640);
    EXPECT_EQ(c.thumbnail_active_h, 90u);
    EXPECT_EQ(c.jpeg_obj, 9u);
    s.out_w = 1440, s.out_h = 1080, s.main_w = 1440, s.main_h = 1080;
    rec_still_capture_rec_for(&c, s);
    EXPECT_EQ(c.encode_w, 1440);
    EXPECT_EQ(c.thumbnail_active_h, 120u);
}

// The recording thumbnail from the preview picture kept in memory: the JPEGs at the picture's
// size and the thumbnail size asked for, the buffer given back, the table back at quality 95.
TEST(rec_still_capture, the_recording_thumbnail_is_made_from_the_kept_picture)
{
    struct row {
        const char* name;
        uint16_t w, h, thm_w, thm_h;
    };
    constexpr row ROWS[] = {
        {"vga_160", 640, 480, 160, 120},
        {"wide_320", 640, 360, 320, 240},
    };
    for (const row& k : ROWS) {
        SCOPED_TRACE(k.name);
        std::vector<iav_fixture::taken_frame> got;
        int result = -2;
        uint32_t buf_after = 1;
        uint8_t q0 = 0;
        iav_fixture::run_booted([&] {
            fresh_core_on_camera();
            jpeg_enc_cfg_t jpeg{};
            jpeg.chroma_format = 1;
            jpeg.jpeg_obj = uint32_t(iav_fixture::jpeg_object(4u << 20, 90));
            // The kept preview picture lives in the IAV pool, as the recording's start takes it.
            const uint32_t free_before = iav_mpl_max_free();
            mem_picture pic(k.w, k.h, MW_MPL_DSP);
            EXPECT_LT(iav_mpl_max_free(), free_before);
            rec_still_rec_t still{};
            uint32_t buf = pic.addr;
            rec_thm_req_t q{&jpeg, &still, &buf, pic.addr, uint32_t(k.w) * k.h, k.w, k.w, k.h, k.thm_w, k.thm_h, 70, 90};
            take_pictures_of(int(jpeg.jpeg_obj));
            result = rec_make_movie_thumbnail(&q);
            got = g_pictures;
            buf_after = buf;
            q0 = jpeg.quant_matrix[0];
            EXPECT_TRUE(mw_printed("==> REC THM on, release mpl", 4));
            EXPECT_EQ(iav_mpl_max_free(), free_before) << "the picture's buffer is given back to its pool";
            EXPECT_EQ(recorder_ref_flags(REC_FLG_IAV_MEM), 0) << "the IAV memory bit is given back";
            mw_rec_core_reset();
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(buf_after, 0u);
        jpeg_enc_cfg_t q95{};
        mw_jpeg_qtable_from_quality(q95.quant_matrix, 95);
        EXPECT_EQ(q0, q95.quant_matrix[0]);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(jpeg_size(got.front().bytes, std::string(k.name) + "_main"), size_of(k.w, k.h));
        EXPECT_EQ(jpeg_size(got.back().bytes, std::string(k.name) + "_thm"), size_of(k.thm_w, k.thm_h));
    }
}

// A still from a YUV picture in memory, and a raw picture with and without room on the card.
TEST(rec_still_capture, pictures_in_memory_become_jpegs_when_there_is_room)
{
    std::vector<iav_fixture::taken_frame> from_yuv;
    iav_fixture::run_booted([&] {
        fresh_core_on_camera();
        mem_picture pic(480, 272);
        jpeg_enc_cfg_t jpeg{};
        jpeg.chroma_format = 1;
        jpeg.jpeg_obj = uint32_t(iav_fixture::jpeg_object(4u << 20, 90));
        take_pictures_of(int(jpeg.jpeg_obj));
        rec_still_mem_t rec;
        const rec_mem_picture_t p{pic.addr, 480, 272};
        // The caller holds the IAV memory until the picture is written.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_IAV_MEM, 100), 0);
        EXPECT_EQ(rec_still_from_raw(&jpeg, &p, &rec, 0), 0);
        from_yuv = g_pictures;
        mw_rec_core_reset();
    });
    ASSERT_GE(from_yuv.size(), 2u);
    EXPECT_EQ(jpeg_size(from_yuv.front().bytes, "from_yuv_main"), size_of(480, 272));
    EXPECT_EQ(jpeg_size(from_yuv.back().bytes, "from_yuv_thm"), size_of(160, 120));
}

// No card: a raw capture needs 2025 KB for 1920 x 1080 and finds none; the waiting tasks are told
// and nothing reaches the DSP.
TEST(rec_still_capture, a_raw_capture_without_room_tells_the_waiting_tasks)
{
    iav_fixture::run_booted([] {
        rec_test_fresh_core(false);
        rec_raw_pic_t p{1, 0, 8, 0xc1000000u, 0xc1200000u, 1920, 1920, 1080, 1920};
        jpeg_enc_cfg_t jpeg{};
        rec_rawmem_cfg_t rawmem{};
        rec_still_mem_t rec{};
        mw_rec_core().space_ok = 1;
        const size_t sent = sim::harness_dsp().applied().size();
        EXPECT_EQ(rec_raw_capture(&p, &jpeg, 0, &rawmem, &rec), 0);
        EXPECT_EQ(mw_rec_core().required_kb, 2025u);
        EXPECT_EQ(mw_rec_core().space_ok, 0);
        dly_tsk(100);
        EXPECT_EQ(sim::harness_dsp().applied().size(), sent);
        jpeg_enc_cfg_t j2{};
        const rec_mem_desc_t d{0xc1000000u, 0xc1200000u, 640, 640, 480, 320, 240, 160, 120, 120};
        EXPECT_EQ(rec_raw_to_jpeg(&j2, &d, &rec), -1);
        EXPECT_EQ(mw_rec_core().required_kb, 300u);
        mw_rec_core_reset();
    });
}

// The raw-memory record: sizes, centre and aspect kept; the fit of a 4:3 picture into a 16:9
// raw-memory aspect crops top and bottom around the centre.
TEST(rec_still_capture, raw_memory_sizes_and_fit)
{
    sim::run_in_task([] {
        rec_test_fresh_core(true);
        rec_rawmem_cfg_t r{};
        const rec_size_words_t size{4, 640, 480, REC_ASPECT_16_9};
        ASSERT_EQ(rec_set_rawmem_size(&size, &r), 0);
        EXPECT_EQ(mw_rec_core().rawmem_aspect, uint32_t(REC_ASPECT_16_9));
        EXPECT_EQ(r.center_x, 320u << 16);
        EXPECT_EQ(r.center_y, 240u << 16);
        r.encode_w = 640, r.encode_h = 360;
        ASSERT_EQ(rec_fit_rawmem_window(&r), 0);
        EXPECT_EQ(r.offset_x, 0);
        EXPECT_EQ(r.offset_y, 240 - 180);
        EXPECT_EQ(r.main_w, 640);
        EXPECT_EQ(r.main_h, 360);
        // Another task holds the raw-memory record: refused, the record left alone.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_RAWCAP, 10000), 0);
        const rec_size_words_t other{4, 320, 240, REC_ASPECT_4_3};
        EXPECT_EQ(rec_set_rawmem_size(&other, &r), -1);
        EXPECT_EQ(r.input_w, 640);
        mw_rec_core_reset();
    });
}

// The waits that end a capture, and the stop that knows whether anything was started.
TEST(rec_still_capture, capture_waits_and_the_stop_for_a_still)
{
    sim::run_in_task([] {
        rec_test_fresh_core(true);
        mw_rec_core_t& core = mw_rec_core();
        // Nothing pending: the ready wait returns at once without room, polls with it.
        core.space_ok = 0;
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        EXPECT_EQ(rec_wait_capture_ready(1000), 0);
        get_tim(&t1);
        EXPECT_LT(t1.ltime - t0.ltime, 5u);
        core.space_ok = 1;
        get_tim(&t0);
        EXPECT_EQ(rec_wait_capture_ready(200), -1) << "nobody sets the bit again";
        get_tim(&t1);
        EXPECT_GE(t1.ltime - t0.ltime, 99u);
        EXPECT_LE(t1.ltime - t0.ltime, 110u);
        // The barrier with flag 0 does not wait; with flag 1 it clears space_ok and takes the bit.
        EXPECT_EQ(rec_capture_barrier(0), 0);
        recorder_set_flags(REC_FLG_RAWPIC_END);
        EXPECT_EQ(rec_capture_barrier(1), 0);
        EXPECT_EQ(core.space_ok, 0);
        EXPECT_NE(recorder_ref_flags(REC_FLG_RAWPIC_END), 0);
        // Nobody gives the raw picture back: the barrier gives up after its bound, not before.
        core.space_ok = 1;
        get_tim(&t0);
        EXPECT_EQ(rec_capture_barrier(1), -1);
        get_tim(&t1);
        EXPECT_EQ(core.space_ok, 0);
        EXPECT_GE(t1.ltime - t0.ltime, uint32_t(REC_RAWPIC_RELEASE_MS));
        EXPECT_LE(t1.ltime - t0.ltime, uint32_t(REC_RAWPIC_RELEASE_MS) + 20);
        EXPECT_TRUE(mw_printed("rec_capture_barrier: the raw picture was not released", 50));
        // Pictures pending.
        core.burst_count = 1;
        EXPECT_EQ(rec_no_capture_pending(), 0);
        core.burst_count = 0;
        EXPECT_EQ(rec_no_capture_pending(), 1);
        mw_rec_core_reset();
    });
}

// Thumbnails of decoded pictures: offsets that centre the picture in a 160 x 120 thumbnail.
TEST(rec_still_capture, decoded_picture_thumbnail_offsets)
{
    struct row {
        int mode;
        uint16_t w, h;
        int16_t tw, th;
        int16_t x, y;
    };
    constexpr row ROWS[] = {
        {1, 1920, 1080, 160, 120, 0, 15}, {1, 640, 480, 160, 120, 0, 0},  {2, 640, 480, 160, 120, 0, 0},
        {2, 1920, 1080, 160, 120, 0, 15}, {2, 480, 640, 160, 120, 35, 0}, {2, 1920, 1080, 320, 240, 0, 0},
    };
    for (const row& k : ROWS) {
        const rec_thm_offsets_t o = rec_thumbnail_offsets(k.mode, k.w, k.h, k.tw, k.th);
        EXPECT_EQ(o.x, k.x) << k.mode << ":" << k.w << "x" << k.h;
        EXPECT_EQ(o.y, k.y) << k.mode << ":" << k.w << "x" << k.h;
    }
}

// A decoded picture in memory becomes a thumbnail JPEG of 160 x 120 in either mode, the picture
// letterboxed by its mode's offsets; another mode, a picture outside DRAM, or the thumbnail lock
// held elsewhere are refused with nothing coded.
TEST(rec_still_capture, a_decoded_picture_becomes_a_thumbnail)
{
    struct row {
        const char* name;
        int mode;
        uint16_t w, h;
        uint16_t encode_x, encode_y, encode_w, encode_h;
    };
    constexpr row ROWS[] = {
        {"wide_fitted_vertically", 1, 640, 360, 0, 15, 160, 90},
        {"four_three_by_aspect", 2, 640, 480, 0, 0, 160, 120},
        {"tall_by_aspect", 2, 480, 640, 35, 0, 90, 120},
    };
    for (const row& k : ROWS) {
        SCOPED_TRACE(k.name);
        std::vector<iav_fixture::taken_frame> got;
        iav_fixture::run_booted([&] {
            fresh_core_on_camera();
            mem_picture pic(k.w, k.h);
            rec_thm_encode_req_t req{};
            req.jpeg_obj = uint32_t(iav_fixture::jpeg_object(1u << 20, 90));
            mw_jpeg_qtable_from_quality(req.table, 90);
            req.src_w = k.w, req.src_h = k.h, req.src_addr = pic.addr;
            req.thm_w = 160, req.thm_h = 120;
            rec_still_mem_t m;
            rec_thm_encode_record_for(&m, req, k.mode);
            EXPECT_EQ(m.encode_x, k.encode_x);
            EXPECT_EQ(m.encode_y, k.encode_y);
            EXPECT_EQ(m.encode_w, k.encode_w);
            EXPECT_EQ(m.encode_h, k.encode_h);
            EXPECT_EQ(m.main_w, 160);
            EXPECT_EQ(m.main_h, 120);
            EXPECT_EQ(rec_encode_thumbnail(&req, 3), -1);
            rec_thm_encode_req_t nowhere = req;
            nowhere.src_addr = 0;
            EXPECT_EQ(rec_encode_thumbnail(&nowhere, k.mode), -1);
            {
                const rec_lock held(REC_FLG_THM_ENCODE);
                ASSERT_TRUE(held.held());
                EXPECT_EQ(rec_encode_thumbnail(&req, k.mode), -1) << "the lock not given back";
            }
            dly_tsk(200);
            EXPECT_LE(iavobj_check_avail_desc(int(req.jpeg_obj)), 0) << "nothing coded for a refused request";
            take_pictures_of(int(req.jpeg_obj));
            EXPECT_EQ(rec_encode_thumbnail(&req, k.mode), 0);
            dly_tsk(1000);
            got = g_pictures;
            mw_rec_core_reset();
        });
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(jpeg_size(got[0].bytes, std::string(k.name) + "_thm_main"), size_of(160, 120));
        EXPECT_EQ(jpeg_size(got[1].bytes, std::string(k.name) + "_thm"), size_of(160, 120));
    }
}

namespace {

// A blend area of the test: a checkerboard of 16-pixel cells, distinct per area, painted into a
// pool block in the DSP's layout (luma plane, interleaved chroma plane with the luma's pitch),
// and the same picture as planar YUV 4:2:0 for the tools.
struct pattern_area {
    uint16_t w, h, x, y;
    int phase;
    void* block = nullptr;
    uint32_t y_addr = 0, uv_addr = 0;
    std::vector<uint8_t> planar{};

    void paint()
    {
        const uint32_t size = uint32_t(w) * h * 3 / 2;
        ASSERT_EQ(mw_mpl_get(1, &block, nullptr, size), 0);
        y_addr = dram_phys(block);
        uv_addr = y_addr + uint32_t(w) * h;
        auto* py = static_cast<uint8_t*>(block);
        uint8_t* puv = py + size_t(w) * h;
        planar.assign(size, 0);
        const size_t cw = w / 2u, csz = cw * (h / 2u);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) {
                const bool on = ((c / 16) + (r / 16) + uint32_t(phase)) % 2;
                py[r * w + c] = planar[r * w + c] = on ? 220 : 30;
                if (r % 2 == 0 && c % 2 == 0) {
                    const uint8_t u = on ? uint8_t(60 + 60 * phase) : 160, v = on ? 200 : uint8_t(70 + 50 * phase);
                    puv[(r / 2) * w + c] = planar[size_t(w) * h + (r / 2) * cw + c / 2] = u;
                    puv[(r / 2) * w + c + 1] = planar[size_t(w) * h + csz + (r / 2) * cw + c / 2] = v;
                }
            }
    }
    rec_osd_blend_t record() const
    {
        rec_osd_blend_t r{};
        r.enable = 1;
        r.osd_addr_y = y_addr, r.osd_addr_uv = uv_addr;
        r.osd_width = w, r.osd_height = h, r.osd_start_x = x, r.osd_start_y = y;
        return r;
    }
};

// ImageMagick's normalised RMSE between the frame's w x h crop at (x, y) and the area's pattern
// (its samples taken at full range for a JPEG picture, as JFIF has them).
double crop_rmse(const std::string& frame, const pattern_area& a, int x, int y, const std::string& tag,
                 bool full_range = false)
{
    const std::string size = std::to_string(a.w) + "x" + std::to_string(a.h);
    const std::string yuv = fx::temp_path("pattern" + tag + ".yuv"), want = fx::temp_path("pattern" + tag + ".png");
    std::ofstream(yuv, std::ios::binary).write(reinterpret_cast<const char*>(a.planar.data()), std::streamsize(a.planar.size()));
    EXPECT_EQ(fx::sh("ffmpeg -v error -f rawvideo -pix_fmt " + std::string(full_range ? "yuvj420p" : "yuv420p") +
                     " -s " + size + " -i " + yuv + " -y " + want),
              "");
    const std::string out = fx::sh("compare -metric RMSE '" + frame + "[" + size + "+" + std::to_string(x) + "+" +
                                   std::to_string(y) + "]' " + want + " null: 2>&1");
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

} // namespace

// The movie kind registered with one pipeline, as start-up leaves them.
rec_av_inst_t& movie_kind_on_pipe_1()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    EXPECT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, reinterpret_cast<mw_arg_t>(&mw_rec_core_ops.head), 0), 0);
    int32_t kind = -1, pipe = -1;
    EXPECT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, reinterpret_cast<mw_arg_t>(&mw_rec_av_ops.head),
                              reinterpret_cast<mw_arg_t>(&kind)),
              0);
    EXPECT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, reinterpret_cast<mw_arg_t>(&pipe)), 0);
    EXPECT_EQ(pipe, 1);
    return rec_av_instances()[0];
}

int movie_cmd(mw_cmd_t code, const void* param) { return mw_recorder_cmd(code, 1, reinterpret_cast<mw_arg_t>(param)); }

rec_blend_layer_t layer_of(const pattern_area& a)
{
    return {0, a.x, a.y, a.w, a.w, a.h, a.y_addr, a.uv_addr, 0};
}

// The date stamp's way: a layer registered for the main stream with the graphics-blending
// command waits for the movie start, which blends it (movie mode, checked against the encode
// size); a second movie slot pending beside it goes to the DSP in the same set (each OSD-blend
// command replaces the DSP's whole set: one command a slot would leave the last slot alone).
// Both appear at their places in the decoded pictures of the recording. A layer kept for the
// stills' thumbnail is refused at the movie start and is not in the picture.
TEST(rec_still_capture, blend_areas_appear_at_their_place_in_the_recording)
{
    pattern_area a0{96, 64, 64, 48, 0}, a1{64, 32, 480, 256, 1}, a2{64, 32, 288, 160, 0};
    std::vector<std::vector<uint8_t>> coded;
    fx::run("rec_blend", [&] {
        rec_av_inst_t& a = movie_kind_on_pipe_1();
        mw_rec_core().blend_check = 1;
        a0.paint(), a1.paint(), a2.paint();
        fx::recording_options o;
        o.width = 640, o.height = 360;
        fx::recording rec(o);
        const rec_blend_layer_t l0 = layer_of(a0), l1 = layer_of(a1), l2 = layer_of(a2);
        const rec_blend_header_t stamp{REC_BLEND_MOVIE, 1, {&l0, nullptr, nullptr}};
        const rec_blend_header_t thumb{REC_BLEND_STILL_THM, 1, {&l2, nullptr, nullptr}};
        EXPECT_EQ(mw_recorder_cmd(0xba002058, 1, 1), 0);
        EXPECT_EQ(movie_cmd(0xba002059, &stamp), 0);
        EXPECT_EQ(movie_cmd(0xba002059, &thumb), 0);
        EXPECT_EQ(a.blend_mode[0], REC_BLEND_MOVIE);
        EXPECT_EQ(a.blend_mode[2], REC_BLEND_STILL_THM);
        // The second movie slot.
        const rec_blend_header_t second{REC_BLEND_MOVIE, 1, {&l1, nullptr, nullptr}};
        rec_blend_record_for(&a.blend[1], second);
        a.blend_mode[1] = REC_BLEND_MOVIE;
        // The movie start, as the state transition does it with blending on.
        a.vin_cfg->encode_w = 640, a.vin_cfg->encode_h = 360;
        uint8_t applied = 0;
        uint8_t* pending[3] = {&a.blend_mode[0], &a.blend_mode[1], &a.blend_mode[2]};
        rec_osd_blend_t* areas[3] = {&a.blend[0], &a.blend[1], &a.blend[2]};
        EXPECT_EQ(rec_setup_blend_areas(&applied, pending, areas, a.vin_cfg, 0), -1);
        EXPECT_TRUE(mw_printed("ERR: blending mode 5 is not allowed!", 4));
        EXPECT_FALSE(mw_printed("ERR: area[", 8)) << "both layers lie inside the 640 x 360 picture";
        dly_tsk(100);
        const auto in_force = sim::harness_dsp().osd_blend_areas(false);
        EXPECT_TRUE(in_force[0].on && in_force[1].on) << "both slots in the DSP's set";
        EXPECT_FALSE(in_force[2].on);
        rec.start();
        dly_tsk(1000);
        rec.stop();
        coded = rec.coded();
        mw_rec_core_reset();
    });
    ASSERT_GT(coded.size(), 20u);
    const std::string stream = fx::temp_path("blend.h264");
    {
        std::ofstream out(stream, std::ios::binary);
        for (const auto& f : coded)
            out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    const std::string png = fx::temp_path("blend_frame.png");
    ASSERT_EQ(fx::sh("ffmpeg -v error -i " + stream + " -vf 'select=eq(n\\,20)' -frames:v 1 -y " + png), "");
    EXPECT_LT(crop_rmse(png, a0, a0.x, a0.y, "0"), 0.03);
    EXPECT_LT(crop_rmse(png, a1, a1.x, a1.y, "1"), 0.03);
    // One cell off, the checkerboard is inverted: the crops are the pattern's places and no other.
    EXPECT_GT(crop_rmse(png, a0, a0.x + 16, a0.y, "0s"), 0.1);
    EXPECT_GT(crop_rmse(png, a1, a1.x, a1.y + 16, "1s"), 0.1);
    EXPECT_GT(crop_rmse(png, a2, a2.x, a2.y, "2"), 0.1) << "the refused area is not in the picture";
}

// Blending into stills: both still slots pending at the capture's start reach the DSP in one set
// (one OSD-blend command a slot would leave only the last), and both areas are found at their
// places in the main picture of the shot; one cell off, the pattern is not there.
TEST(rec_still_capture, still_blend_slots_appear_together_in_the_shot)
{
    pattern_area a0{96, 64, 64, 48, 0}, a1{64, 32, 480, 256, 1};
    std::vector<iav_fixture::taken_frame> got;
    iav_fixture::run_booted([&] {
        fresh_core_on_camera();
        a0.paint(), a1.paint();
        rec_still_rec_t still;
        ASSERT_EQ(rec_thm_config_defaults(&still), 0);
        still.main_w = 640, still.main_h = 360;
        rec_osd_blend_t r0 = a0.record(), r1 = a1.record();
        uint8_t modes[2] = {REC_BLEND_STILL_MAIN, REC_BLEND_STILL_MAIN};
        uint8_t* pending[2] = {&modes[0], &modes[1]};
        rec_osd_blend_t* areas[2] = {&r0, &r1};
        EXPECT_EQ(rec_blend_still_areas(pending, areas, &still), 0);
        EXPECT_EQ(modes[0] | modes[1], 0);
        dly_tsk(100);
        const auto in_force = sim::harness_dsp().osd_blend_areas(true);
        EXPECT_TRUE(in_force[0].on && in_force[1].on) << "both slots in the DSP's still set";
        EXPECT_FALSE(sim::harness_dsp().osd_blend_areas(false)[0].on) << "nothing for the movie";
        still.jpeg_obj = uint32_t(iav_fixture::jpeg_object(4u << 20, 95));
        take_pictures_of(int(still.jpeg_obj));
        ASSERT_EQ(rec_still_capture(&still, 0), 0);
        dly_tsk(1000);
        got = g_pictures;
        mw_rec_core_reset();
    });
    ASSERT_GE(got.size(), 2u);
    const std::string main_pic = fx::temp_path("still_blend.jpg");
    std::ofstream(main_pic, std::ios::binary)
        .write(reinterpret_cast<const char*>(got[0].bytes.data()), std::streamsize(got[0].bytes.size()));
    EXPECT_EQ(jpeg_size(got[0].bytes, "still_blend_main"), size_of(640, 360));
    // The JPEG's own loss on the cells' saturated colour edges stays under 6 %; one cell off, the
    // inverted pattern is far above it.
    EXPECT_LT(crop_rmse(main_pic, a0, a0.x, a0.y, "s0", true), 0.06);
    EXPECT_LT(crop_rmse(main_pic, a1, a1.x, a1.y, "s1", true), 0.06);
    EXPECT_GT(crop_rmse(main_pic, a0, a0.x + 16, a0.y, "s0s", true), 0.1);
    EXPECT_GT(crop_rmse(main_pic, a1, a1.x, a1.y + 16, "s1s", true), 0.1);
}

// On a 32 MB card: a shot fits when the format's estimate is below the free space (the file
// stream asks, a memory stream always has room), and a raw picture becomes a JPEG at the size of
// its raw-memory record.
TEST(rec_still_capture, the_card_decides_whether_a_picture_fits)
{
    std::vector<iav_fixture::taken_frame> raw;
    fx::run("rec_photo_space", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh_core_on_camera();
        mw_set_active_drive(3);
        const int free_kb = mw_get_cur_freespace();
        ASSERT_GT(free_kb, 20000);
        struct row {
            const char* name;
            uint16_t w, h;
            uint32_t count;
            uint32_t count_one; // core parameter 0xba008006: one picture counted
            bool file_stream;
            int fits;
            uint32_t required;
        };
        const row ROWS[] = {
            {"one_1080p_picture", 1920, 1080, 1, 0, true, 1, 2025},
            {"twenty_pictures_do_not_fit", 1920, 1080, 20, 0, true, 0, 40500},
            {"twenty_counted_as_one", 1920, 1080, 20, 1, true, 1, 2025},
            {"memory_stream_always_has_room", 1920, 1080, 20, 0, false, 1, 0},
        };
        for (const row& k : ROWS) {
            rec_still_rec_t still{};
            still.main_w = k.w, still.main_h = k.h, still.count = k.count;
            mw_rec_core().required_kb = 0;
            mw_rec_core().burst_param = k.count_one;
            const int32_t stream = k.file_stream ? mw_stream_ids.fio : mw_stream_ids.mem;
            // A format id without a format: the recorder's own estimate, a byte a pixel (the EXIF
            // muxer answers a fixed 1 KB).
            constexpr uint32_t NO_FORMAT = 31;
            EXPECT_EQ(rec_check_photo_space(&still, NO_FORMAT, uint32_t(stream)), k.fits)
                << k.name;
            EXPECT_EQ(mw_rec_core().space_ok, k.fits) << k.name;
            EXPECT_EQ(mw_rec_core().required_kb, k.required) << k.name;
        }
        EXPECT_TRUE(mw_printed("RECORDER: Storage freespace = " + std::to_string(free_kb) +
                               "KB, min required space = 40500KB", 40));

        // A 4:3 raw picture into a 16:9 raw-memory record: coded at 640 x 360.
        mem_picture pic(640, 480);
        rec_rawmem_cfg_t rawmem{};
        const rec_size_words_t size{4, 640, 360, REC_ASPECT_16_9};
        ASSERT_EQ(rec_set_rawmem_size(&size, &rawmem), 0);
        jpeg_enc_cfg_t jpeg{};
        jpeg.chroma_format = 1;
        jpeg.jpeg_obj = uint32_t(iav_fixture::jpeg_object(4u << 20, 90));
        take_pictures_of(int(jpeg.jpeg_obj));
        const rec_raw_pic_t p{1, 0, 8, pic.addr, pic.addr + 640u * 480u, 640, 640, 480, 640};
        rec_still_mem_t rec{};
        EXPECT_EQ(rec_raw_capture(&p, &jpeg, 0, &rawmem, &rec), 0);
        EXPECT_EQ(mw_rec_core().required_kb, 300u);
        EXPECT_EQ(mw_rec_core().space_ok, 1);
        EXPECT_EQ(rec.encode_y, 60) << "the crop centred";
        EXPECT_EQ(rec.main_h, 360);
        dly_tsk(1000);
        raw = g_pictures;
        mw_rec_core_reset();
    });
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(jpeg_size(raw.front().bytes, "raw_main"), size_of(640, 360));
    EXPECT_EQ(jpeg_size(raw.back().bytes, "raw_thm"), size_of(160, 120));
}

// The graphics-blending command: refused while blending is off or for a mode the movie kind does
// not take; with direct blending the layers reach the DSP at once (the movie's, or the stills'
// for the screen-nail), sizes taken even; a count of 0 switches the target off.
TEST(rec_still_capture, graphics_blending_command)
{
    iav_fixture::run_booted([] {
        rec_av_inst_t& a = movie_kind_on_pipe_1();
        const rec_blend_layer_t l0{0, 32, 40, 64, 63, 31, 0xc7000000u, 0xc7010000u, 0xc7020000u};
        const rec_blend_layer_t l1{1, 100, 200, 32, 32, 16, 0xc7100000u, 0xc7110000u, 0};
        const rec_blend_header_t main{REC_BLEND_MOVIE, 2, {&l0, &l1, nullptr}};
        const rec_blend_header_t bad{3, 1, {&l0, nullptr, nullptr}};

        EXPECT_EQ(movie_cmd(0xba002059, &main), -1);
        EXPECT_TRUE(mw_printed("WARNING: Do G-blending failed! G-blending is not turned on.", 4));
        EXPECT_EQ(mw_recorder_cmd(0xba002058, 1, 1), 0);
        EXPECT_EQ(movie_cmd(0xba002059, &bad), -1);
        EXPECT_TRUE(mw_printed("ERR: blending mode 3 in av_pipeline is not allowed!", 4));

        a.gblend_direct = 1;
        a.vin_cfg->encode_w = 640, a.vin_cfg->encode_h = 360;
        EXPECT_EQ(movie_cmd(0xba002059, &main), 0);
        EXPECT_EQ(a.blend_mode[0], 0) << "nothing left pending";
        dly_tsk(100);
        auto got = sim::harness_dsp().osd_blend_areas(false);
        EXPECT_TRUE(got[0].on);
        EXPECT_EQ(got[0].x, 32);
        EXPECT_EQ(got[0].y, 40);
        EXPECT_EQ(got[0].w, 64) << "the first part's rows run the layer's pitch";
        EXPECT_EQ(got[0].h, 30);
        EXPECT_EQ(got[0].alpha_addr, 0xc7020000u);
        EXPECT_TRUE(got[1].on);
        EXPECT_EQ(got[1].x, 100);
        EXPECT_EQ(got[1].y, 200);
        EXPECT_EQ(got[1].w, 32);
        EXPECT_EQ(got[1].h, 16);
        EXPECT_EQ(got[1].y_addr, 0xc7100000u);
        EXPECT_FALSE(got[2].on);

        // The screen-nail target goes into the stills; the movie's stay.
        a.still_cfg->scr_w = 640, a.still_cfg->scr_h = 480;
        const rec_blend_header_t nail{REC_BLEND_STILL_MAIN, 1, {&l1, nullptr, nullptr}};
        EXPECT_EQ(movie_cmd(0xba002059, &nail), 0);
        dly_tsk(100);
        EXPECT_TRUE(sim::harness_dsp().osd_blend_areas(true)[0].on);
        EXPECT_EQ(sim::harness_dsp().osd_blend_areas(true)[0].x, 100);
        EXPECT_TRUE(sim::harness_dsp().osd_blend_areas(false)[0].on);

        // No layers: the main stream's areas are switched off.
        const rec_blend_header_t none{REC_BLEND_MOVIE, 0, {nullptr, nullptr, nullptr}};
        EXPECT_EQ(movie_cmd(0xba002059, &none), 0);
        dly_tsk(100);
        got = sim::harness_dsp().osd_blend_areas(false);
        EXPECT_FALSE(got[0].on || got[1].on || got[2].on);
        EXPECT_EQ(a.blend[0].enable, 0);
        mw_rec_core_reset();
    });
}

// The next unread frame's address: none in an empty object, the frame's own place in the ring,
// and none again when only the end marker is left.
TEST(rec_still_capture, the_next_frame_address)
{
    fx::run("rec_peek", [] {
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 16, 64);
        EXPECT_EQ(rec_peek_frame_addr(obj), REC_NO_FRAME);
        fx::put_frames(obj, {fx::frame{std::vector<uint8_t>(100, 7), 0, 5}, fx::frame{std::vector<uint8_t>(50, 8), 0, 6}});
        const uint32_t first = rec_peek_frame_addr(obj);
        EXPECT_EQ(first, iavobj_get_bits_start(obj));
        ASSERT_EQ(iavobj_remove_next_frame(obj), 0);
        EXPECT_EQ(rec_peek_frame_addr(obj), first + 100);
        ASSERT_EQ(iavobj_remove_next_frame(obj), 0);
        fx::put_end(obj);
        EXPECT_EQ(rec_peek_frame_addr(obj), REC_NO_FRAME);
    });
}
