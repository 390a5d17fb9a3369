// The movie kind's commands that borrow and give back: the raw-memory size, the EXT tracks' buffer
// size, and the raw picture taken from the preview with its end.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_sys.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_ext.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_test_fixture.h"
#include "src/mw/rec/rec_av_pictures.h"

namespace fx = fmt_fixture;

namespace {

using rec_av_fixture::arg;
using rec_av_fixture::cmd;
using rec_av_fixture::fresh;
using rec_av_fixture::inst;
using rec_av_fixture::PIPE;

using encoder_config_t = rec_encoder_config_t;

} // namespace

// Type 4 of the encoder configuration sizes the raw picture in memory: its input, encode and main
// sizes, the centre, no zoom, and the core's raw-memory aspect; the movie's sizes stay.
TEST(rec_av_cmds2, encoder_config_type_4_sizes_the_raw_picture_in_memory)
{
    fx::run("rec_av_rawmem_size", [&] {
        fresh();
        rec_av_inst_t& a = inst();
        a.vin_cfg->encode_w = 640, a.vin_cfg->encode_h = 360;
        const encoder_config_t c{4, 1280, 960, 1, 0, 0};
        EXPECT_EQ(cmd(0xba00200au, arg(&c)), 0);
        const rec_rawmem_cfg_t& r = a.rawmem;
        EXPECT_EQ(r.input_w, 1280);
        EXPECT_EQ(r.input_h, 960);
        EXPECT_EQ(r.encode_w, 1280);
        EXPECT_EQ(r.main_h, 960);
        EXPECT_EQ(r.center_x, 640u << 16);
        EXPECT_EQ(r.center_y, 480u << 16);
        EXPECT_EQ(r.zoom_x, REC_ZOOM_ONE);
        EXPECT_EQ(mw_rec_core().rawmem_aspect, 1u);
        EXPECT_EQ(a.vin_cfg->encode_w, 640) << "the movie's size stays";
        EXPECT_EQ(a.vin_cfg->encode_h, 360);
        // Another stream id is refused before anything is stored.
        const encoder_config_t bad{4, 320, 240, 2, 0, 2};
        EXPECT_EQ(cmd(0xba00200au, arg(&bad)), 0);
        EXPECT_TRUE(mw_printed("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id 2", 4));
        EXPECT_EQ(r.input_w, 1280);
        EXPECT_EQ(mw_rec_core().rawmem_aspect, 1u);
    });
}

// The EXT tracks' sample buffer: set with {track, size}, read back by track; a track the EXT
// module has not made yet keeps the size for when it is made; past the tracks: -1.
TEST(rec_av_cmds2, ext_buffer_size_is_set_and_read_through_the_ext_module)
{
    fx::run("rec_av_ext_buf", [&] {
        fresh();
        mw_ext_reset();
        ASSERT_EQ(mw_ext_cmd(MW_EXT_REGISTER, arg(&mw_ext_ops), 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 0);
        const uint32_t set[2] = {0, 2048};
        EXPECT_EQ(cmd(0xba00208fu, arg(set)), 0);
        EXPECT_EQ(cmd(0xba00208eu, 0), 2048);
        const uint32_t not_made[2] = {1, 1024};
        EXPECT_EQ(cmd(0xba00208fu, arg(not_made)), 0);
        EXPECT_EQ(cmd(0xba00208eu, 1), 1024);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 1);
        EXPECT_EQ(cmd(0xba00208eu, 1), 1024);
        const uint32_t absent[2] = {2, 2048};
        EXPECT_EQ(cmd(0xba00208fu, arg(absent)), -1);
        EXPECT_EQ(cmd(0xba00208eu, 2), -1);
        EXPECT_EQ(cmd(0xba00208fu, 0), -1) << "no record";
        mw_ext_cmd(MW_EXT_DESTROY, 0, 0);
        mw_ext_cmd(MW_EXT_DESTROY, 0, 1);
    });
}

namespace {

struct rawpic_case {
    const char* name;
    uint8_t state;
    bool mux_done;       // the mux manager has taken the picture over
    int result;
    bool borrowed;       // the still settings are lent to the picture
    const char* printed; // or null
};

constexpr uint32_t RAW = 0xc1000000u, Y = 0xc2000000u, UV = 0xc2100000u;
constexpr uint32_t COUNT = 3, FORMAT = 0x1234, SETTING = 6;

} // namespace

// The raw picture (0xba00201c) lends the still settings (one picture, no kind-2 format, the
// sensor's raw setting 1), asks for the silent capture and hands back the picture's buffers once
// the mux manager marks it taken; a mark that never comes ends the wait with -1 instead of holding
// the caller. Its end (0xba00201d) gives everything back and marks the picture released.
TEST(rec_av_cmds2, raw_picture_lends_the_still_settings_until_its_end)
{
    const rawpic_case cases[] = {
        {"idle: nothing", REC_STATE_IDLE, true, 0, false, nullptr},
        {"focus lock: refused", REC_STATE_FLOCK, true, -1, false, "STM is not in preview state"},
        {"preview", REC_STATE_PREVIEW, true, 0, true, "raw picture, muxer finish"},
        {"still preview", REC_STATE_STILL_PREVIEW, true, 0, true, "raw picture, muxer finish"},
        {"the mux manager never takes it", REC_STATE_PREVIEW, false, -1, true, "raw picture, muxer not ready"},
    };
    fx::run("rec_av_rawpic", [&] {
        fresh();
        mw_registry().img_sensor = &img_sensor_ops;
        rec_av_inst_t& a = inst();
        mw_rec_set_raw_yuv_addr(RAW, Y, UV);
        for (const rawpic_case& c : cases) {
            SCOPED_TRACE(c.name);
            a.state = c.state;
            a.still_cfg->count = COUNT;
            a.media[0].format_id = FORMAT;
            a.raw_flag = 0;
            a.capture_mode = 1;
            ASSERT_EQ(mw_img_sensor_cmd(0xb6000901u, SETTING, 0), 0);
            a.still_cfg->jpeg_obj = uint32_t(iavobj_create(0x10000, 16));
            recorder_clear_flags(REC_FLG_RAWPIC_MUXED | REC_FLG_RAWPIC_END);
            if (c.mux_done)
                recorder_set_flags(REC_FLG_RAWPIC_MUXED);
            rec_av_rawpic_req_t req{0x0081000fu, 0, 0, 0};
            EXPECT_EQ(cmd(0xba00201cu, arg(&req)), c.result);
            if (c.printed) {
                EXPECT_TRUE(mw_printed(c.printed, 10));
            }
            EXPECT_EQ(a.still_cfg->count, c.borrowed ? 1u : COUNT);
            EXPECT_EQ(a.media[0].format_id, c.borrowed ? 0u : FORMAT);
            EXPECT_EQ(simg_get_0901_setting(), c.borrowed ? 1u : SETTING);
            EXPECT_EQ(a.raw_flag, c.borrowed ? 1 : 0);
            EXPECT_EQ(a.capture_mode, c.borrowed ? 0x00810007u : 1u) << "without the burst bit";
            if (c.borrowed) {
                EXPECT_EQ(req.flags, 0x00810000u) << "the transition's flags only";
                EXPECT_EQ(a.still_cfg->kind, REC_STILL_TYPE_RAW) << "the DSP's raw output, not its coded picture";
            }
            const bool handed = c.borrowed && c.result == 0;
            EXPECT_EQ(req.raw_addr, handed ? RAW : 0u);
            EXPECT_EQ(req.y_addr, handed ? Y : 0u);
            EXPECT_EQ(req.uv_addr, handed ? UV : 0u);
            if (c.borrowed) {
                EXPECT_EQ(recorder_ref_flags(REC_FLG_RAWPIC_MUXED), -1) << "the mark is taken";
            }

            // The end gives back what the picture borrowed.
            const int obj = int(a.still_cfg->jpeg_obj);
            EXPECT_EQ(cmd(0xba00201du), 0);
            EXPECT_EQ(recorder_ref_flags(REC_FLG_RAWPIC_END), 0);
            EXPECT_EQ(iavobj_get(obj), nullptr) << "the capture object is deleted";
            EXPECT_EQ(a.still_cfg->jpeg_obj, 0xffffffffu);
            // Given back, or (nothing lent) left alone.
            EXPECT_EQ(a.still_cfg->count, COUNT);
            EXPECT_EQ(a.media[0].format_id, FORMAT);
            EXPECT_EQ(simg_get_0901_setting(), SETTING);
        }
        a.state = REC_STATE_IDLE;
        // Let the refused transitions the previews posted run out before the next test.
        dly_tsk(500);
    });
}

// The capture object of a picture from memory: the largest IAV block in whole 8 KB, never above
// 0x1ffe000 bytes.
TEST(rec_av_cmds2, capture_bits_of_a_picture_from_memory)
{
    struct row {
        int largest;
        uint32_t bits;
    };
    const row rows[] = {{-1, 0},
                        {0, 0},
                        {0x2000, 0},                // the alignment's slack leaves less than 8 KB
                        {0x2000 + 64, 0x2000},
                        {0x1a00000, 0x19fe000},     // a block of whole 8 KB gives one back
                        {0x1a00000 + 64, 0x1a00000},
                        {0x2000000, 0x1ffe000},
                        {0x7fffffff, 0x1ffe000}};
    for (const row& r : rows)
        EXPECT_EQ(rec_av_capture_bits(r.largest), r.bits) << r.largest;
}

namespace {

struct memory_case {
    const char* name;
    uint8_t state;
    uint16_t width, height;
    bool object; // a capture object was made
    uint32_t required_kb;
    uint8_t space_ok;
};

} // namespace

// A JPEG from a picture in memory (0xba002032): nothing in idle; on a card without room for it no
// capture object is made (the picture's own check tells the waiting tasks); with room the capture
// object takes the largest IAV block, the photo context is armed and the DSP codes the picture.
TEST(rec_av_cmds2, picture_from_memory_needs_room_and_takes_the_largest_block)
{
    const memory_case cases[] = {
        {"idle", REC_STATE_IDLE, 640, 480, false, 0xeeee, 0xee},
        {"larger than the card", REC_STATE_PREVIEW, 8192, 8192, false, 65536, 0},
        {"640 x 480 with room", REC_STATE_PREVIEW, 640, 480, true, 300, 1},
    };
    fx::run("rec_av_pic_from_memory", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh();
        mw_set_active_drive(3);
        ASSERT_GT(mw_get_cur_freespace(), 1000);
        rec_av_inst_t& a = inst();
        for (const memory_case& c : cases) {
            SCOPED_TRACE(c.name);
            a.state = c.state;
            a.jpeg_cfg->jpeg_obj = 0xffffffffu;
            mw_rec_core().required_kb = 0xeeee;
            mw_rec_core().space_ok = 0xee;
            void* block = nullptr;
            ASSERT_EQ(mw_mpl_get(1, &block, nullptr, 640u * 480u * 3 / 2), 0);
            const rec_raw_pic_t pic{1, 0, 8, dram_phys(block), dram_phys(block) + 640u * 480u, 640, 640, c.height, c.width};
            const uint32_t bits = rec_av_capture_bits(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0));
            EXPECT_EQ(cmd(0xba002032u, arg(&pic)), 0);
            EXPECT_EQ(mw_rec_core().required_kb, c.required_kb);
            EXPECT_EQ(mw_rec_core().space_ok, c.space_ok);
            const int obj = int(a.jpeg_cfg->jpeg_obj);
            if (!c.object) {
                EXPECT_EQ(a.jpeg_cfg->jpeg_obj, 0xffffffffu);
                mw_mpl_rel(1, block);
                continue;
            }
            const iavobj_t* o = iavobj_get(obj);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->bits_size, bits);
            EXPECT_EQ(a.still_cfg->jpeg_obj, uint32_t(obj));
            dly_tsk(1000); // the DSP codes it, the mux manager writes it
            mw_mpl_rel(1, block);
        }
        a.state = REC_STATE_IDLE;
    });
}
