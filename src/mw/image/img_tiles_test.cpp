// The AE/AWB statistics grid follows the picture: each video mode's start lays twelve by eight
// tiles over the whole picture the recorder's preprocessing asks for, a size changed by the
// preprocessing alone is followed in the frame loop, and a zoom still sizes its own grid.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "sim/board/board.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_api.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/mw_cmd.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

constexpr mw_cmd_t TILES_SIMG = 0xb6000000u;
mw_arg_t tiles_arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The pipeline started on the board (the sensor driver programs the board's sensor), the sensor
// streaming and AE and AWB enabled.
void tiles_on_board(const std::function<void()>& body)
{
    iav_fixture::run_booted([&] {
        gpio_init();
        idc_init();
        ov2710_state_reset();
        mw_registry_clear();
        img_mgr_reset();
        aaa_link();
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, tiles_arg(&img_sensor_ops), 0), 0);
        sim::harness_dsp().stage().show(sim::scene_chart());
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x849, 1, 0), 0);
        const img_aaa_enables_t en{1, 1, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x857, tiles_arg(&en), 0), 0);
        for (int i = 0; i < 50 && !img_state().enables.ae; ++i)
            dly_tsk(2);
        body();
    }, {.settle_ms = 0, .harness = {.board = true}});
}

// What the recorder sends before a mode: the sensor's capture and the picture's size.
void tiles_preproc(uint16_t w, uint16_t h)
{
    dsp_video_preproc_t pre{};
    pre.vidcap_w = 1920;
    pre.vidcap_h = 1080;
    pre.main_w = pre.encode_w = pre.preview_w = w;
    pre.main_h = pre.encode_h = pre.preview_h = h;
    ASSERT_EQ(set_video_preproc(&pre), 0);
}

// The grid as the image kernel last sent it covers w x h edge to edge: what the division by the
// tile count leaves over (less than a tile column or row) split between both sides, and every
// sum of a tile fits its 16-bit field.
void expect_grid_covers(uint16_t w, uint16_t h)
{
    const dsp_aaa_stat_t& d = ik_stat_video().stat;
    EXPECT_EQ(d.ae_awb_tile_num_col, 12);
    EXPECT_EQ(d.ae_awb_tile_num_row, 8);
    EXPECT_EQ(d.ae_awb_tile_width, w / 12);
    EXPECT_EQ(d.ae_awb_tile_height, h / 8);
    EXPECT_EQ(d.ae_awb_tile_col_start, (w - 12 * (w / 12)) / 2);
    EXPECT_EQ(d.ae_awb_tile_row_start, (h - 8 * (h / 8)) / 2);
    const uint64_t area = uint64_t(d.ae_awb_tile_width) * d.ae_awb_tile_height;
    EXPECT_LE(area * 16383 >> d.ae_awb_tile_rgb_shift, 0xffffu) << "a full-scale colour sum";
    EXPECT_GE(area * 16383 >> d.ae_awb_tile_rgb_shift, 0x4000u) << "and no coarser than it must be";
    EXPECT_LE(area * 255 >> d.ae_awb_tile_y_shift, 0xffffu) << "a white tile's luma sum";
    EXPECT_LE(area >> d.ae_awb_tile_min_max_shift, 0xffffu) << "a clipped count";
    EXPECT_GE(d.ae_awb_tile_y_shift, 6);
    // The state's grid, the one the per-tile values divide by, is the one sent.
    const img_aaa_tile_t& t = img_state().ae_tile_video;
    EXPECT_EQ(t.tile_width, d.ae_awb_tile_width);
    EXPECT_EQ(t.tile_height, d.ae_awb_tile_height);
    EXPECT_EQ(t.col_start, d.ae_awb_tile_col_start);
    EXPECT_EQ(t.row_start, d.ae_awb_tile_row_start);
    EXPECT_EQ(t.y_shift, d.ae_awb_tile_y_shift);
}

TEST(img_tiles, each_mode_start_lays_the_grid_over_the_whole_picture)
{
    tiles_on_board([] {
        struct Case {
            uint16_t w, h;
        };
        // One mode after another: each start takes the size the preprocessing gave.
        for (const Case c : {Case{1920, 1080}, Case{1280, 720}, Case{848, 480}, Case{640, 480}, Case{1920, 1080}}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
            tiles_preproc(c.w, c.h);
            ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x900, 0, 0), 0);
            expect_grid_covers(c.w, c.h);
            EXPECT_EQ(ik_stat_video().ae_awb_enb, 1) << "the statistics on again after the preprocessing";
        }
        // A grid the tuning set for this size stays over a mode applied again at the same size.
        const img_aaa_tile_t own{10, 20, 100, 100, 12, 8, 16300, 100, 13, 6, 0, 0};
        ASSERT_EQ(img_set_ae_tiles(IMG_KIND_ANY, &own), 0);
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x900, 0, 0), 0);
        EXPECT_EQ(ik_stat_video().stat.ae_awb_tile_width, 100);
        EXPECT_EQ(ik_stat_video().stat.ae_awb_tile_col_start, 10);
    });
}

TEST(img_tiles, a_zoom_sizes_its_grid_and_the_full_size_returns_to_the_whole_picture)
{
    tiles_on_board([] {
        tiles_preproc(1920, 1080);
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x900, 0, 0), 0);
        const img_aaa_tile_t whole = img_state().ae_tile_video;
        // A zoomed window: 97 % by 96 % of it in mode 1, centred, the first shift its area's.
        ASSERT_EQ(img_set_tiles_for_size(1536, 864, 1920, 1080), 0);
        const img_aaa_tile_t& z = img_state().ae_tile_video;
        EXPECT_EQ(z.tile_width, 1536 * 97 / 100 / 12);
        EXPECT_EQ(z.tile_height, 864 * 96 / 100 / 8);
        EXPECT_EQ(z.col_start, (1536 - 12 * z.tile_width) / 2);
        EXPECT_EQ(z.rgb_shift, std::bit_width(uint32_t(z.tile_width) * z.tile_height) - 1);
        EXPECT_EQ(z.y_shift, 6);
        ASSERT_EQ(img_set_tiles_for_size(1920, 1080, 1920, 1080), 0);
        EXPECT_EQ(std::memcmp(&img_state().ae_tile_video, &whole, sizeof whole), 0) << "back to the base grid";
        // Too small a picture for tiles of more than 16 pixels: refused, the grid kept.
        EXPECT_EQ(img_set_tiles_for_picture(192, 480), -1);
        EXPECT_EQ(img_set_tiles_for_picture(1920, 128), -1);
        EXPECT_EQ(std::memcmp(&img_state().ae_tile_video, &whole, sizeof whole), 0);
        EXPECT_EQ(std::memcmp(&img_state().ae_tile_base, &whole, sizeof whole), 0);
        EXPECT_EQ(img_set_tiles_for_picture(204, 136), 0) << "17 pixels a tile";
    });
}

// On the board with the frame loop running: the preprocessing alone (no mode applied after it)
// changes the picture's size; the next 3A frame lays a grid over the new picture and switches the
// statistics on again, and the DSP develops the picture that grid covers.
TEST(img_tiles, the_frame_loop_follows_a_size_the_preprocessing_alone_changed)
{
    tiles_on_board([] {
        tiles_preproc(1280, 720);
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x900, 0, 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(TILES_SIMG | 0x850, IMG_KIND_VIDEO, 0), 0);
        dly_tsk(300);
        expect_grid_covers(1280, 720);
        tiles_preproc(1920, 1080);
        EXPECT_EQ(ik_stat_video().ae_awb_enb, 0) << "the preprocessing switched the statistics off";
        dly_tsk(300);
        expect_grid_covers(1920, 1080);
        EXPECT_EQ(ik_stat_video().ae_awb_enb, 1);
        const sim::dsp_picture& pic = sim::harness_dsp().picture();
        EXPECT_EQ(pic.w, 1920);
        EXPECT_EQ(pic.h, 1080);
        const auto trace = sim::harness_dsp().exposure_trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().saturated, 0u);
    });
}

} // namespace
