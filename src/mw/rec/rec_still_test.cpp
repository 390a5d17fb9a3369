// Recorder stills, thumbnails and blending: the thumbnail size and quality rules, the
// still-from-memory records, the blend checks, and blend areas reaching the DSP's OSD-blend
// command (read back from the DSP model).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_test_util.h"
#include "src/mw/rec/rec_still.h"

namespace {

// Each row sets the core's large_thm switch, asks rec_set_thm_size for a size and checks the size
// stored, the result and the switch afterwards. A refused size is not left in the record: 160x120
// replaces it and large_thm drops to 0.
TEST(rec_still, thumbnail_size_rules)
{
    struct row {
        uint32_t large_thm;
        uint16_t w, h;
        int result;
        uint16_t want_w, want_h;
        uint32_t large_after;
    };
    // With the switch at 0, asking for 352x240 is no error: the result is 0, but 160x120 is
    // stored. With it at 1, being a multiple of 32 is not enough: 736 is 23 * 32 and 0 is a
    // multiple too, yet both give -1, while 704 = 22 * 32 passes.
    constexpr row ROWS[] = {
        {0, 352, 240, 0, 160, 120, 0},  // sizes not allowed: the standard thumbnail
        {1, 352, 240, 0, 352, 240, 1},  {1, 640, 480, 0, 640, 480, 1}, {1, 704, 480, 0, 704, 480, 1},
        {1, 720, 480, -1, 160, 120, 0}, // not a multiple of 32
        {1, 350, 240, -1, 160, 120, 0}, {1, 736, 480, -1, 160, 120, 0}, {1, 0, 0, -1, 160, 120, 0},
    };
    // rec_thm_config_defaults waits for a recorder flag, so the rows run in a kernel task.
    sim::run_in_task([&] {
        rec_test_fresh_core(true);
        for (const row& r : ROWS) {
            // Set again for each row, because a refused row leaves the switch at 0 and would turn
            // the next row into the "not allowed" case.
            mw_rec_core().large_thm = r.large_thm;
            rec_still_rec_t cfg{};
            ASSERT_EQ(rec_thm_config_defaults(&cfg), 0);
            const std::string n = std::to_string(r.large_thm) + ":" + std::to_string(r.w);
            EXPECT_EQ(rec_set_thm_size(&cfg, r.w, r.h), r.result) << n;
            EXPECT_EQ(cfg.thm_w, r.want_w) << n;
            EXPECT_EQ(cfg.thm_h, r.want_h) << n;
            EXPECT_EQ(mw_rec_core().large_thm, r.large_after) << n;
        }
    });
    rec_still_rec_t cfg{};
    // The last row left large_thm at 0, yet 704x480 is accepted here: this variant does not depend
    // on the switch. It still falls back to the standard size on a bad one, since 100 is not a
    // multiple of 32.
    EXPECT_EQ(rec_set_thm_size_any(&cfg, 704, 480), 0);
    EXPECT_EQ(cfg.thm_w, 704);
    EXPECT_EQ(rec_set_thm_size_any(&cfg, 100, 80), -1);
    EXPECT_EQ(cfg.thm_w, 160);
}

TEST(rec_still, thumbnail_defaults_quality_and_locks)
{
    sim::run_in_task([] {
        rec_test_fresh_core(true);
        rec_still_rec_t cfg;
        // Filled with a pattern so that a field the defaults fail to write shows up as 0x5a bytes;
        // the zeros expected in main_w and last[1] would prove nothing on a cleared record.
        std::memset(&cfg, 0x5a, sizeof cfg);
        ASSERT_EQ(rec_thm_config_defaults(&cfg), 0);
        EXPECT_EQ(cfg.kind, 5);
        EXPECT_EQ(cfg.b1, 0xff);
        EXPECT_EQ(cfg.count, 1u);
        EXPECT_EQ(cfg.main_w, 0);
        EXPECT_EQ(cfg.thm_w, 160);
        EXPECT_EQ(cfg.thm_h, 120);
        EXPECT_EQ(cfg.zoom_x, REC_ZOOM_ONE);
        EXPECT_EQ(cfg.last[1], 0u);

        jpeg_enc_cfg_t j{};
        ASSERT_EQ(rec_set_thm_quality(50, &j), 0);
        EXPECT_EQ(j.quant_matrix[0], 16) << "quality 50 is the standard table";
        // Another task holds the table: the call refuses and leaves it alone.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_THM_QTABLE, 10000), 0);
        // The successful wait above took the flag's bit, and the lock does not nest even within
        // one task, so this call runs into its timeout and returns -1. The first entry must still
        // be the 16 of quality 50.
        EXPECT_EQ(rec_set_thm_quality(95, &j), -1);
        EXPECT_EQ(j.quant_matrix[0], 16);
        ASSERT_EQ(recorder_wait_flags(REC_FLG_STILL_CFG, 10000), 0);
        // 320 is a marker: the defaults would write 160 here, so finding 320 afterwards shows that
        // the call gave up before touching the size.
        cfg.thm_w = 320;
        EXPECT_EQ(rec_thm_config_defaults(&cfg), -1);
        EXPECT_EQ(cfg.thm_w, 320);
        mw_rec_core_reset();
    });
}

// The visible height is picked from three classes, not scaled exactly: 90 for 16:9, 106 for 3:2
// and 120 for 4:3, for a thumbnail 160 wide. 1000x700 would scale to 112 but gets 106. The pairs
// 600/610 and 700/710 pin the two borders, between ratios 0.60 and 0.61 and between 0.70 and 0.71.
TEST(rec_still, visible_height_and_raw_size)
{
    EXPECT_EQ(rec_thm_visible_height(1920, 1080), 90u);
    EXPECT_EQ(rec_thm_visible_height(3000, 2000), 106u);
    EXPECT_EQ(rec_thm_visible_height(640, 480), 120u);
    EXPECT_EQ(rec_thm_visible_height(1000, 700), 106u);
    EXPECT_EQ(rec_thm_visible_height(1000, 710), 120u);
    EXPECT_EQ(rec_thm_visible_height(1000, 610), 106u);
    EXPECT_EQ(rec_thm_visible_height(1000, 600), 90u);
    // One byte per pixel, in KB: 1920 * 1080 = 2073600, and 2073600 / 1024 = 2025.
    EXPECT_EQ(rec_raw_required_kb(1920, 1080), 2025u);
}

TEST(rec_still, still_from_memory_records)
{
    struct row {
        uint16_t w, h;
        uint16_t enc_h, scr_w, scr_h;
    };
    // The preview is capped separately in each direction at 720x480, so 1280x720 gives 720x480
    // while 640x362 stays as it is. The encoded height is rounded down, 362 to 360, but main_h
    // keeps the full 362.
    constexpr row ROWS[] = {
        {1920, 1080, 1080, 720, 480}, {1280, 720, 720, 720, 480}, {640, 480, 480, 640, 480}, {640, 362, 360, 640, 362},
    };
    for (const row& r : ROWS) {
        rec_thm_req_t q{};
        // chroma_offset counts from the luma address. The record holds addresses without their top
        // four bits, so 0xc1000000 becomes 0x01000000 and the chroma 0x01200000.
        q.luma = 0xc1000000u, q.chroma_offset = 0x200000, q.pitch = 2048;
        q.width = r.w, q.height = r.h, q.thm_w = 160, q.thm_h = 120, q.value = 90;
        rec_still_mem_t m;
        rec_thm_mem_record_for(&m, q, 7);
        const std::string n = std::to_string(r.w) + "x" + std::to_string(r.h);
        EXPECT_EQ(m.output_select, 5) << n;
        EXPECT_EQ(m.resolution, 8) << n;
        EXPECT_EQ(m.input_address, 0x01000000u) << n;
        EXPECT_EQ(m.input_chroma_address, 0x01200000u) << n;
        EXPECT_EQ(m.input_pitch, 2048) << n;
        EXPECT_EQ(m.encode_w, r.w) << n;
        EXPECT_EQ(m.encode_h, r.enc_h) << n;
        EXPECT_EQ(m.main_h, r.h) << n;
        EXPECT_EQ(m.preview_w, r.scr_w) << n;
        EXPECT_EQ(m.preview_h, r.scr_h) << n;
        // The centre is 16.16 fixed point, so shifting the width by 15 gives its half: 1920 << 15
        // equals 960 << 16.
        EXPECT_EQ(m.input_center_x, uint32_t(r.w) << 15) << n;
        // The request's value of 90 is passed through, even for 640x480, whose own visible height
        // would be 120.
        EXPECT_EQ(m.thumbnail_active_h, 90u) << n;
        EXPECT_EQ(m.jpeg_obj, 7u) << n;
    }
    rec_still_rec_t thm{};
    // 11 and 12 are no real centre for 1920x1080; they show that the centre is copied from the
    // still record and not worked out from the picture.
    thm.center_x = 11, thm.center_y = 12, thm.zoom_x = thm.zoom_y = REC_ZOOM_ONE;
    rec_still_mem_t m;
    rec_still_mem_record_for(&m, {0xc2000000u, 1920, 1080}, thm, 3);
    // This picture has no separate chroma address: the chroma follows the luma plane directly,
    // 1920 * 1080 = 0x1fa400 bytes on, giving 0x021fa400 once masked.
    EXPECT_EQ(m.input_chroma_address, (0xc2000000u + 1920u * 1080u) & 0x0fffffffu);
    EXPECT_EQ(m.input_pitch, 1920);
    EXPECT_EQ(m.preview_w, 320);
    EXPECT_EQ(m.thumbnail_w, 160);
    EXPECT_EQ(m.input_center_x, 11u);
    EXPECT_EQ(m.thumbnail_active_h, 90u);
}

// A blend record: part 1 always, parts 2 and 3 on request, each pitch x height at (x, y).
rec_osd_blend_t blend_record(uint16_t pitch, uint16_t h, uint16_t x, uint16_t y, int parts, uint32_t base = 0xc7000000u)
{
    rec_osd_blend_t r{};
    r.enable = 1;
    // Each plane gets 0x20000 bytes, luma then chroma, so a part takes 0x40000 and the next part's
    // addresses start there. For part 1, osd_width serves as the pitch as well.
    r.osd_addr_y = base, r.osd_addr_uv = base + 0x20000, r.osd_width = pitch, r.osd_height = h;
    r.osd_start_x = x, r.osd_start_y = y;
    if (parts > 1) {
        r.blend_area2_enable = 1, r.blend_area2_width = pitch, r.blend_area2_pitch = pitch, r.blend_area2_height = h;
        // Parts are stacked downwards without a gap: part 2 starts h rows below part 1, part 3 at
        // 2 * h.
        r.blend_area2_start_x = x, r.blend_area2_start_y = uint16_t(y + h);
        r.blend_area2_y_addr = base + 0x40000, r.blend_area2_uv_addr = base + 0x60000;
    }
    if (parts > 2) {
        r.blend_area3_enable = 1, r.blend_area3_width = pitch, r.blend_area3_pitch = pitch, r.blend_area3_height = h;
        r.blend_area3_start_x = x, r.blend_area3_start_y = uint16_t(y + 2 * h);
        r.blend_area3_y_addr = base + 0x80000, r.blend_area3_uv_addr = base + 0xa0000;
    }
    return r;
}

TEST(rec_still, blend_checks)
{
    sim::run_in_task([] {
        struct row {
            const char* name;
            uint16_t pitch, h;
            int parts;
            uint8_t mode;
            bool position_on;
            int result;
            const char* message;
        };
        // The size limit covers the parts together and is inclusive: 3 * 320 * 80 = 76800 is
        // exactly 75 * 32 * 32, while 81 rows make 77760. For the position, starting at y 280 puts
        // the third part at 280 + 2 * 80 = 440, and 440 + 80 = 520 passes 480. The result 1 there
        // means a position error is printed without refusing the area.
        constexpr row ROWS[] = {
            {"three_320x80_parts_fit", 320, 80, 3, REC_BLEND_CHECK_SIZE, true, 1, nullptr},
            {"one_more_row_is_too_many", 320, 81, 3, REC_BLEND_CHECK_SIZE, true, 0,
             "ERR: blending area 0 cannot exceed 75*32*32 !"},
            {"position_check_off_answers_not_checked", 320, 80, 1, REC_BLEND_CHECK_POS, false, -1, nullptr},
            {"position_outside_is_reported_and_passes", 320, 80, 3, REC_BLEND_CHECK_POS, true, 1,
             "ERR: area[0] offset_y 440 + height 80 > encode_h 480 !"},
        };
        for (const row& k : ROWS) {
            rec_osd_blend_t a = blend_record(k.pitch, k.h, 300, 280, k.parts);
            rec_blend_req_t req{};
            req.encode_w = 640, req.encode_h = 480, req.area_on = 1, req.count = 1, req.areas[0] = &a;
            EXPECT_EQ(rec_check_blend_areas_for(k.mode, &req, k.position_on), k.result) << k.name;
            if (k.message) {
                EXPECT_TRUE(mw_printed(k.message, 6)) << k.name;
            }
        }
        // The x overflow of the first part (300 + 320 < 640 fits; at 400 it does not).
        rec_osd_blend_t a = blend_record(320, 80, 400, 0, 1);
        rec_blend_req_t req{};
        req.encode_w = 640, req.encode_h = 480, req.area_on = 1, req.count = 1, req.areas[0] = &a;
        // 400 + 320 = 720 exceeds 640, and again the answer is 1 with a message.
        EXPECT_EQ(rec_check_blend_areas_for(REC_BLEND_CHECK_POS, &req, true), 1);
        EXPECT_TRUE(mw_printed("ERR: area[0] offset_x 400 + pitch 320 > encode_w 640 !", 2));
    });
}

// Blend areas set up by the recorder arrive at the DSP with the record's fields.
TEST(rec_still, blend_areas_reach_the_dsp)
{
    iav_fixture::run_booted([] {
        rec_test_fresh_core(false);
        mw_rec_core().blend_check = 1;
        rec_osd_blend_t a0 = blend_record(64, 32, 16, 24, 2, 0xc7000000u);
        rec_osd_blend_t a1 = blend_record(320, 81, 0, 0, 3, 0xc7100000u); // too large
        rec_osd_blend_t a2 = blend_record(32, 16, 600, 8, 1, 0xc7200000u);
        a0.blend_area2_pitch = 80; // a pitch wider than the part
        // Three outcomes in one call: area 0 is valid, area 1 fails on size (320 * 81 * 3 = 77760)
        // and area 2 has an unknown mode. One failure makes the whole call return -1, although
        // area 0 is still applied.
        uint8_t modes[3] = {REC_BLEND_MOVIE, REC_BLEND_MOVIE, 7};
        uint8_t* pending[3] = {&modes[0], &modes[1], &modes[2]};
        rec_osd_blend_t* areas[3] = {&a0, &a1, &a2};
        video_preproc_t pp{};
        pp.encode_w = 640, pp.encode_h = 480;
        uint8_t applied = 0;
        EXPECT_EQ(rec_setup_blend_areas(&applied, pending, areas, &pp, 0), -1);
        EXPECT_EQ(applied, 1);
        // The OR is 0 only if each byte is 0, so the refused requests are cleared along with the
        // accepted one.
        EXPECT_EQ(modes[0] | modes[1] | modes[2], 0) << "pending modes cleared";
        EXPECT_TRUE(mw_printed("ERR: blending mode 7 is not allowed!", 6));
        // Gives the DSP model time to take the command before its state is read.
        dly_tsk(100);
        const auto got = sim::harness_dsp().osd_blend_areas(false);
        // The index here is the part within the applied area, not the area: got[0] and got[1] are
        // the two parts of a0. Addresses arrive with their top bits, unlike those in the still
        // records.
        EXPECT_TRUE(got[0].on);
        EXPECT_EQ(got[0].w, 64);
        EXPECT_EQ(got[0].h, 32);
        EXPECT_EQ(got[0].x, 16);
        EXPECT_EQ(got[0].y, 24);
        EXPECT_EQ(got[0].y_addr, 0xc7000000u);
        EXPECT_EQ(got[0].uv_addr, 0xc7020000u);
        EXPECT_EQ(got[0].alpha_addr, 0u);
        EXPECT_TRUE(got[1].on);
        EXPECT_EQ(got[1].pitch, 80);
        // Part 2 begins under part 1: 24 + 32 = 56.
        EXPECT_EQ(got[1].y, 56);
        EXPECT_EQ(got[1].y_addr, 0xc7040000u);
        EXPECT_FALSE(got[2].on);
        // The oversized area was refused before the DSP: the areas in force are area 0's.
        const auto& applied_codes = sim::harness_dsp().applied();
        EXPECT_EQ(std::count(applied_codes.begin(), applied_codes.end(), 0x4013u), 1);

        // A size check alone counts the area it guards, marked or not.
        rec_blend_req_t big{};
        // index 1 selects the oversized a1, with area_on left at 0. The -1 must come without
        // another 0x4013, so the count below stays at 1.
        big.encode_w = 640, big.encode_h = 480, big.count = 3, big.index = 1, big.check = REC_BLEND_CHECK_SIZE;
        big.areas[0] = &a0, big.areas[1] = &a1, big.areas[2] = &a2;
        EXPECT_EQ(rec_blend_area(&big), -1);
        dly_tsk(100);
        EXPECT_EQ(std::count(applied_codes.begin(), applied_codes.end(), 0x4013u), 1);

        // Stills: the main-size slot with the position check; an unknown mode refused.
        rec_osd_blend_t s0 = blend_record(64, 32, 8, 8, 1, 0xc7000000u);
        s0.still_osd = 1;
        uint8_t smodes[2] = {REC_BLEND_STILL_MAIN, 3};
        uint8_t* spending[2] = {&smodes[0], &smodes[1]};
        // Both entries share the same valid area, so the second can fail only through its mode 3.
        rec_osd_blend_t* sareas[2] = {&s0, &s0};
        rec_still_rec_t still{};
        still.main_w = 1920, still.main_h = 1080;
        EXPECT_EQ(rec_blend_still_areas(spending, sareas, &still), -1);
        EXPECT_EQ(smodes[0] | smodes[1], 0);
        dly_tsk(100);
        EXPECT_TRUE(sim::harness_dsp().osd_blend_areas(true)[0].on);
        EXPECT_TRUE(sim::harness_dsp().osd_blend_areas(false)[0].on) << "the movie's areas stay";
        mw_rec_core_reset();
    });
}

} // namespace
