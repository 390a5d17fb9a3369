// The image pipeline on the simulated machine: the manager's messages and blocks, the fronts and
// source selection, the kernel interface's checks, colour, exposure, statistics and EXIF values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/world/scene_stage.h"
#include "sim/world/screen.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

namespace {

using img_test_util::A;
using img_test_util::has_line;
using img_test_util::mark;
using img_test_util::run_img;
using img_test_util::SIMG;

uint32_t pool_free()
{
    T_RMPL r{};
    ref_mpl(imgr_api_ids.pool, &r);
    return uint32_t(r.fmplsz);
}
uint32_t queue_count()
{
    mqueue_t q{};
    ref_mqueue(imgr_api_ids.queue, &q);
    return uint32_t(q.count);
}
// Holds the Image Manager off the queue so the test can read what was posted.
struct hold_manager {
    hold_manager() { dis_dsp(); }
    ~hold_manager() { ena_dsp(); }
};

// ---- The image API's posting commands against the manager's message rows ----

TEST(img_cmd, posting_commands_carry_their_blocks_and_the_manager_returns_them)
{
    struct Case {
        uint16_t cmd;
        uint16_t msg;
        uint16_t block1, block2; // 0: a value
    };
    const Case cases[] = {
        {0x810, 0x03, 0, 0},     {0x824, 0x04, 8, 0},     {0x825, 0x05, 0, 9},     {0x829, 0x06, 0, 24},
        {0x82a, 0x07, 0, 0},     {0x82b, 0x09, 0, 18},    {0x82c, 0x0a, 0, 1540},  {0x82d, 0x0b, 0, 24},
        {0x82e, 0x0c, 8, 0},     {0x82f, 0x0d, 0, 0},     {0x834, 0x13, 11, 0},    {0x835, 0x14, 10, 0},
        {0x839, 0x46, 2, 0},     {0x83a, 0x47, 9, 0},     {0x83b, 0x12, 20, 0},    {0x847, 0x4c, 6, 0},
        {0x84a, 0x56, 24, 17},   {0x850, 0x18, 0, 0},     {0x855, 0x1a, 4, 0},     {0x857, 0x1b, 8, 0},
        {0x858, 0x1f, 24, 0},    {0x85a, 0x32, 0, 14},    {0x863, 0x1e, 1120, 0},  {0x866, 0x27, 0, 6},
        {0x86d, 0x25, 772, 0},   {0x871, 0x1c, 0, 20},    {0x872, 0x22, 210, 0},   {0x879, 0x2a, 14, 0},
        {0x87b, 0x1d, 0, 20},    {0x87c, 0x2b, 98, 0},    {0x883, 0x48, 80, 0},    {0x890, 0x2c, 12, 0},
        {0x896, 0x2e, 8, 0},     {0x89d, 0x30, 8, 0},     {0x8b0, 0x43, 0, 0},     {0x8c6, 0x59, 764, 0},
        {0x8c7, 0x5a, 764, 764},
    };
    run_img([&] {
        std::vector<uint8_t> rec1(1540), rec2(1540);
        for (size_t i = 0; i < rec1.size(); i++) {
            rec1[i] = uint8_t(i * 7 + 1);
            rec2[i] = uint8_t(i * 13 + 5);
        }
        const uint32_t all = pool_free();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "cmd 0x" << c.cmd);
            hold_manager hold;
            const mw_arg_t first = c.block1 ? A(rec1.data()) : 3;
            const mw_arg_t second = c.block2 ? A(rec2.data()) : 5;
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | c.cmd, first, second), 0);
            uint32_t msg = 0;
            uintptr_t p1 = 0, p2 = 0;
            ASSERT_EQ(prcv_mqueue(imgr_api_ids.queue, &msg, &p1, &p2), 0);
            EXPECT_EQ(msg, c.msg);
            EXPECT_LE(pool_free(), all - c.block1 - c.block2);
            if (c.block1 && c.cmd != 0x855) {
                EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(p1), rec1.data(), c.block1), 0);
            }
            if (c.cmd == 0x855) {
                EXPECT_EQ(reinterpret_cast<uint8_t*>(p1)[0], rec1[0]);
            }
            if (c.block2) {
                EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(p2), rec2.data(), c.block2), 0);
            }
            if (!c.block1) {
                EXPECT_EQ(p1, 3u) << "a value passes as itself";
            }
            if (!c.block2) {
                EXPECT_EQ(p2, c.cmd == 0x850 || c.cmd == 0x8b0 ? 5u : 0u);
            }
            img_mgr_dispatch(msg, p1, p2);
            EXPECT_EQ(pool_free(), all) << "blocks back in the pool";
        }
        // A full pool: the command fails and nothing is posted; once blocks come back it works.
        VP big = nullptr;
        ASSERT_EQ(pget_mpl(imgr_api_ids.pool, all - 600, &big), E_OK);
        const uint32_t before = queue_count();
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x86d, A(rec1.data()), 0), -1);
        EXPECT_EQ(queue_count(), before);
        rel_mpl(imgr_api_ids.pool, big);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x86d, A(rec1.data()), 0), 0);
    });
}

TEST(img_cmd, generic_post_refuses_block_codes_and_value_rows_keep_their_rules)
{
    run_img([] {
        hold_manager hold;
        struct Case {
            uint32_t code;
            int result;
            bool posted;
        };
        // Codes whose message carries a block would make the dispatcher free a caller's word.
        const Case cases[] = {{0x04, -1, false}, {0x0a, -1, false}, {0x56, -1, false}, {0x5a, -1, false},
                              {0x32, -1, false}, {0x37, 0, true},   {0x3c, 0, true},   {0x7777, 0, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            const uint32_t n = queue_count();
            EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8e0, c.code, 0x1234), c.result);
            ASSERT_EQ(queue_count(), n + (c.posted ? 1 : 0));
            if (c.posted) {
                uint32_t msg = 0;
                uintptr_t p1 = 0, p2 = 9;
                prcv_mqueue(imgr_api_ids.queue, &msg, &p1, &p2);
                EXPECT_EQ(msg, c.code);
                EXPECT_EQ(p1, 0x1234u);
                EXPECT_EQ(p2, 0u);
            }
        }
        // AE off: -4..4 posts {0x39, v + 4, 0}; outside that nothing.
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x85c, mw_arg_t(5), 0), -1);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x85c, mw_arg_t(uint32_t(-5)), 0), -1);
        EXPECT_EQ(queue_count(), 0u);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x85c, 0, 0), 0);
        uint32_t msg = 0;
        uintptr_t p1 = 0, p2 = 0;
        prcv_mqueue(imgr_api_ids.queue, &msg, &p1, &p2);
        EXPECT_EQ(msg, 0x39u);
        EXPECT_EQ(p1, 4u);
        // The setting word keeps at least 4.
        uint32_t w = 0;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x84d, 2, 0), 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x84e, A(&w), 0), 0);
        EXPECT_EQ(w, 4u);
        // Rows that do nothing, and codes without a row.
        const std::string m = mark();
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x89f, 0, 0), -1);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x800, 0, 0), -1);
        const auto lines = core_log_after(m);
        EXPECT_EQ(lines, std::vector<std::string>{"TAVO_SENSOR_IMG: unknown command B6000800"});
    });
}

// ---- Fronts, registration, source selection ----

TEST(img_front, one_registration_and_the_source_rules)
{
    run_img([] {
        const int16_t q = imgr_api_ids.queue;
        std::string m = mark();
        EXPECT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), -1);
        EXPECT_EQ(imgr_api_ids.queue, q) << "the manager was not started again";
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"Sensor image manager has been registered."});
        // The slots: get_param and status refuse with their lines, enable works.
        m = mark();
        EXPECT_EQ(mw_img_sensor_cmd(0xb6000804u, 7, 0), -1);
        EXPECT_EQ(mw_img_sensor_cmd(0xb6000806u, 0, 0), -1);
        EXPECT_EQ(mw_img_sensor_cmd(0xb6000802u, 0, 0), 0);
        EXPECT_EQ(core_log_after(m), (std::vector<std::string>{"TAVO_SENSOR_IMG didn't have parameter 7",
                                                               "TAVO_SENSOR_IMG didn't implement status()"}));
        // Source 2 has no sensor mode: refused before anything is posted.
        mqueue_t before{};
        ref_mqueue(q, &before);
        m = mark();
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 2, 0), -1);
        EXPECT_TRUE(has_line(core_log_after(m), "select video source error"));
        mqueue_t after{};
        ref_mqueue(q, &after);
        EXPECT_EQ(after.total, before.total);
        // Source 0: one message {0x38, 0, 0}, carried out by the manager before the call returns.
        img_state().sensor_mode = 9;
        m = mark();
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 0, 0), 0);
        ref_mqueue(q, &after);
        EXPECT_EQ(after.total, before.total + 1);
        EXPECT_EQ(img_state().sensor_mode, 0);
        const auto lines = core_log_after(m);
        EXPECT_TRUE(has_line(lines, "tavo_img_select_video_source +++ > 4"));
        EXPECT_TRUE(has_line(lines, "tavo_img_select_video_source +++ > byebye"));
        // A manager that does not carry the message out: the selection gives up after 5 s.
        ASSERT_GT(img_mgr_task_id(), 0);
        ASSERT_EQ(sus_tsk(img_mgr_task_id()), E_OK);
        img_state().sensor_mode = 9;
        m = mark();
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 0, 0), -1);
        get_tim(&t1);
        EXPECT_GE(t1.ltime - t0.ltime, 5000u);
        EXPECT_LE(t1.ltime - t0.ltime, 5100u);
        const auto stuck = core_log_after(m);
        EXPECT_TRUE(has_line(stuck, "tavo_img_select_video_source: the image manager did not take source 0"));
        EXPECT_FALSE(has_line(stuck, "tavo_img_select_video_source +++ > byebye"));
        ASSERT_EQ(rsm_tsk(img_mgr_task_id()), E_OK);
        dly_tsk(20);
        EXPECT_EQ(img_state().sensor_mode, 0) << "the message waited for the manager";
    });
}

TEST(img_front, yuv_front_before_and_after_registration)
{
    run_img([] {
        std::string m = mark();
        EXPECT_EQ(mw_img_yuv_cmd(0xb6000013u, 0, 0), -1);
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"No YUV image manager was registered."});
        ASSERT_EQ(mw_img_yuv_cmd(MW_IMG_YUV_REGISTER, A(&img_yuv_ops), 0), 0);
        EXPECT_EQ(mw_img_yuv_cmd(MW_IMG_YUV_REGISTER, A(&img_yuv_ops), 0), -1);
        uint32_t mode = 0;
        EXPECT_EQ(mw_img_yuv_cmd(0xb6000014u, A(&mode), 0), 0);
        EXPECT_EQ(mode, 0xffu);
        m = mark();
        EXPECT_EQ(mw_img_yuv_cmd(0xb6000099u, 0, 0), -1);
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"TAVO_YUVIMG: unknown command B6000099"});
        // The module router hands 0xb6000900-0xb6000903 to the sensor front.
        EXPECT_EQ(mw_cmd(0xb6000903u, 0, 0), 0);
    });
}

// ---- Kernel interface ----

TEST(img_kernel, rgb_to_yuv_range_checks_and_field_packing)
{
    struct Case {
        int16_t coef0, y, u, v;
        const char* refusal; // null: sent
        uint32_t coef0_sent, y_sent;
    };
    const Case cases[] = {
        {4096, 16, 128, 128, "Exceed rgb to yuv matrix_value range, please check it's value", 0, 0},
        {-4096, 16, 128, 128, "Exceed rgb to yuv matrix_value range, please check it's value", 0, 0},
        {187, 1024, 128, 128, "Exceed rgb to yuv y_offset value, please check it's value", 0, 0},
        {187, 16, -256, 128, "Exceed rgb to yuv u_offset value, please check it's value", 0, 0},
        {187, 16, 128, 256, "Exceed rgb to yuv v_offset value, please check it's value", 0, 0},
        {-4095, 16, 128, 128, nullptr, 0x1001, 16},
        {4095, -1, 0, 0, nullptr, 0xfff, 0xfff},
        {-1, -1023, -255, 255, nullptr, 0x1fff, 0xc01},
    };
    run_img([&] {
        dsp_cmd_sender_state.idsp_log = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.coef0);
            img_rgb2yuv_t m{{187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, 128, 128};
            m.m[0] = c.coef0;
            m.y_off = c.y;
            m.u_off = c.u;
            m.v_off = c.v;
            const std::string mk = mark();
            const int r = ik_rgb_to_yuv(&m);
            const auto lines = core_log_after(mk);
            if (c.refusal) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(lines, std::vector<std::string>{c.refusal});
                continue;
            }
            EXPECT_GE(r, 0);
            char want[64];
            std::snprintf(want, sizeof want, "DSP_LOG: matrix_values[0] = 0x%X", c.coef0_sent);
            EXPECT_TRUE(has_line(lines, want)) << want;
            std::snprintf(want, sizeof want, "DSP_LOG: y_offset = 0x%X", c.y_sent);
            EXPECT_TRUE(has_line(lines, want)) << want;
        }
        dsp_cmd_sender_state.idsp_log = 0;
        // Outside encode mode and the default phase the gate refuses without a line.
        EXPECT_EQ(ik_pack_signed(-4095, 13), 0x1001);
    });
}

TEST(img_kernel, no_delay_slots_without_a_buffer_announce_nothing)
{
    run_img([] {
        ASSERT_EQ(dsp_no_delay_buf_get(), 0u) << "the no-delay buffer is taken once per process";
        // Exhaust the non-cached pool.
        std::vector<void*> held;
        for (uint32_t size : {0x100000u, 0x10000u, 0x1000u, 0x100u, 0x40u}) {
            for (;;) {
                VP b = nullptr;
                if (pget_mpl(MPL_NONCACHED, size, &b) != E_OK)
                    break;
                held.push_back(b);
            }
        }
        const auto applied = sim::harness_dsp().applied().size();
        std::string m = mark();
        EXPECT_EQ(ik_turbo_enable(IK_TURBO_WB), -1);
        EXPECT_TRUE(has_line(core_log_after(m), "get turbo cmd buf failed"));
        EXPECT_EQ(dsp_no_delay_mask(), 0);
        EXPECT_EQ(dsp_no_delay_buf_get(), 0u);
        // A white-balance write into the slot that was never given is refused.
        const img_wb_gain_t g{1750, 1024, 1400};
        EXPECT_EQ(img_set_wb_gain(IMG_KIND_VIDEO, &g), 0);
        dly_tsk(100);
        const auto& codes = sim::harness_dsp().applied();
        EXPECT_EQ(std::count(codes.begin() + long(applied), codes.end(), 0xff08u), 0) << "no enable reached the DSP";
        for (void* b : held)
            rel_mpl(MPL_NONCACHED, b);
        // With memory the slot opens and takes the gains, greens swapped as the slot orders them.
        EXPECT_GE(ik_turbo_enable(IK_TURBO_WB), 0);
        img_state().dgain = 2048;
        ASSERT_EQ(img_set_wb_gain(IMG_KIND_VIDEO, &g), 0);
        const auto* slot = static_cast<const uint32_t*>(dram_virt(dsp_no_delay_buf_get() + 64));
        EXPECT_EQ(slot[0], 3500u * 64);
        EXPECT_EQ(slot[1], 2048u * 64);
        EXPECT_EQ(slot[2], 2048u * 64);
        EXPECT_EQ(slot[3], 2800u * 64);
        // Zero gains are refused and change nothing.
        const img_wb_gain_t zero{0, 1024, 1400};
        m = mark();
        EXPECT_EQ(img_set_wb_gain(IMG_KIND_VIDEO, &zero), -1);
        EXPECT_EQ(img_state().wb_cur.r, 1750);
    });
}

// ---- Colour ----

TEST(img_color, picture_adjustment_and_effects)
{
    const img_rgb2yuv_t base{{187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, 128, 128};
    struct Case {
        const char* name;
        img_picture_adjust_t adj;
        uint8_t effect;
        img_rgb2yuv_t want;
    };
    auto hue15 = [&] {
        img_rgb2yuv_t m = base;
        for (unsigned j = 0; j < 3; j++) {
            m.m[3 + j] = int16_t((55 * base.m[3 + j] + 32 * base.m[6 + j]) >> 6);
            m.m[6 + j] = int16_t((55 * base.m[6 + j] - 32 * base.m[3 + j]) >> 6);
        }
        return m;
    };
    const Case cases[] = {
        {"neutral", {0, 64, 64, 0}, 0, base},
        {"hue 15", {0, 64, 64, 15}, 0, hue15()},
        {"negative", {0, 64, 64, 0}, 3,
         {{-187, -629, -63, 103, 346, -450, -450, 409, 41}, int16_t(16 + 879 * 145 / 1024), 128, 128}},
        {"black and white", {0, 64, 64, 0}, 4, {{187, 629, 63, 0, 0, 0, 0, 0, 0}, 16, 128, 128}},
        {"sepia", {0, 64, 64, 0}, 2, {{187, 629, 63, 0, 0, 0, 0, 0, 0}, 16, 103, 153}},
        {"brighter, double contrast", {40, 128, 64, 0}, 0,
         {{374, 1258, 126, -103, -346, 450, 450, -409, -41}, 56, 128, 128}},
    };
    for (const Case& c : cases) {
        const img_rgb2yuv_t got = img_adjusted_rgb2yuv(base, c.adj, c.effect, 64, true);
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.name << " y_off " << got.y_off;
    }
    EXPECT_EQ(16 + 879 * 145 / 1024, 140);
}

// ---- Exposure and black level ----

TEST(img_exposure, shutter_two_frames_ahead_of_gain_and_black_levels_by_pattern)
{
    run_img([] {
        img_set_aaa_algos(1);
        ae_info_t cur{88, 100, 10, 0, 1024, 0, 0};
        img_statics().last_sht = 100;
        img_statics().last_agc = 10;
        img_statics().last_iris = 0;
        img_statics().last_dgain = 1024;
        ae_info_t next = cur;
        next.sht = 400;
        next.agc = 20;
        EXPECT_EQ(img_exposure_delay_step(1, &next), 1) << "the shutter first";
        EXPECT_EQ(img_exposure_delay_step(0, &next), 1) << "then the gain";
        EXPECT_EQ(img_exposure_delay_step(0, &next), 0);
        EXPECT_EQ(img_exposure_delay_step(0, &next), 0);

        img_state().sensor_desc[3] = 2;
        const int16_t levels[4] = {1, 2, 3, 4};
        ASSERT_EQ(img_set_black_level(levels), 0);
        uint16_t o[4] = {};
        vin_get_offsets(&o[0], &o[1], &o[2], &o[3]);
        EXPECT_EQ(o[0], 3);
        EXPECT_EQ(o[1], 4);
        EXPECT_EQ(o[2], 1);
        EXPECT_EQ(o[3], 2);
        int16_t back[4] = {};
        img_get_black_level(back);
        EXPECT_EQ(std::memcmp(back, levels, sizeof back), 0);
        // A video target of 0 clears the still offsets too.
        uint8_t rec[26] = {};
        rec[4] = 10;
        rec[24] = 20;
        img_set_bl_offset(rec);
        EXPECT_EQ(img_statics().bl_still[0], 20 + 33);
        rec[4] = 0;
        img_set_bl_offset(rec);
        EXPECT_EQ(img_statics().bl_still[0], 0);
        // AE table configuration: clamped and non-decreasing.
        const img_ae_table_cfg_t cfg{{0, 0, 0, 0}, {40, 5, 20, 20}, {30, 0, 0, 0}, 0, {0, 0, 0}};
        img_set_ae_table_cfg(&cfg);
        EXPECT_EQ(img_state().ae_cfg.max_agc_db[0], 36);
        EXPECT_EQ(img_state().ae_cfg.max_agc_db[1], 36);
        EXPECT_EQ(img_state().ae_cfg.max_agc_db[2], 36);
        EXPECT_EQ(img_state().ae_cfg.max_agc_db[3], 20);
        EXPECT_EQ(img_state().ae_cfg.max_dgain_db[0], 24);
    });
}

// ---- Statistics ----

struct stat_fixture {
    uint8_t block[IMG_STAT_BLOCK] = {};
    void tile(unsigned i, uint16_t g, uint16_t r, uint16_t y, uint16_t b, uint16_t hi = 0, uint16_t lo = 0)
    {
        const uint16_t v[6] = {g, r, y, b, hi, lo};
        std::memcpy(block + 12 * i, v, sizeof v);
    }
    void hist(unsigned bin, uint32_t count) { std::memcpy(block + IMG_STAT_HIST_OFFSET + 4 * bin, &count, 4); }
};

TEST(img_stats, tile_values_histograms_and_refused_divisions)
{
    img_mgr_reset();
    img_state_t& st = img_state();
    stat_fixture f;
    // 2 x 2 tiles of 64 x 64, RGB shift 12 (the tile area), Y shift 6.
    st.ae_tile_video = {0, 0, 64, 64, 2, 2, 16300, 100, 12, 6, 0, 0};
    st.wb_cur = {2048, 1024, 1024};
    f.tile(0, 1000, 1000, 4096 * 100 >> 6, 1000);
    f.tile(1, 16383, 16383, 4096 * 255 >> 6, 16383);
    f.tile(2, 500, 500, 0, 500, 2048, 1024); // three quarters clipped
    f.tile(3, 1, 1, 0, 1, 4096, 0);          // all clipped
    for (unsigned b = 0; b < 64; b++)
        f.hist(b, b + 1);
    st.stat_block = f.block;
    ASSERT_EQ(img_calc_tile_rgb(), 0);
    EXPECT_EQ(st.tile_count, 4);
    EXPECT_EQ(st.tile_y[0], 100);
    EXPECT_EQ(st.tile_y[1], 255);
    EXPECT_EQ(st.tile_g[0], 1000);
    EXPECT_EQ(st.tile_r[0], 500) << "the white balance taken out again";
    EXPECT_EQ(st.tile_g[1], 16383);
    EXPECT_EQ(st.tile_y_rgb[1], (213u + 732 + 74) * 16383 / 1024);
    EXPECT_EQ(st.tile_valid[2], 1024);
    EXPECT_EQ(st.tile_g[2], uint16_t((500u << 12) / 1024));
    EXPECT_EQ(st.tile_r[3], 0);
    EXPECT_EQ(st.tile_g[3], 0);
    EXPECT_EQ(st.tile_b[3], 0);
    // Refusals leave every value as it was.
    const uint16_t g0 = st.tile_g[0];
    st.tile_g[0] = 7;
    st.wb_cur.r = 0;
    EXPECT_EQ(img_calc_tile_rgb(), -1);
    st.wb_cur = {1, 2048, 2048}; // a relative gain of 0
    EXPECT_EQ(img_calc_tile_rgb(), -1);
    st.wb_cur = {2048, 1024, 1024};
    for (auto bad : {img_aaa_tile_t{0, 0, 0, 64, 2, 2, 16300, 100, 12, 6, 0, 0},
                     img_aaa_tile_t{0, 0, 64, 0, 2, 2, 16300, 100, 12, 6, 0, 0},
                     img_aaa_tile_t{0, 0, 64, 64, 0, 2, 16300, 100, 12, 6, 0, 0},
                     img_aaa_tile_t{0, 0, 64, 64, 2, 0, 16300, 100, 12, 6, 0, 0}}) {
        const img_aaa_tile_t kept = st.ae_tile_video;
        st.ae_tile_video = bad;
        EXPECT_EQ(img_calc_tile_rgb(), -1);
        EXPECT_EQ(img_set_ae_tiles(IMG_KIND_VIDEO, &bad), -1);
        st.ae_tile_video = kept;
    }
    EXPECT_EQ(st.tile_g[0], 7);
    st.tile_g[0] = g0;
    // Histogram grouping.
    uint8_t count = 0;
    uint32_t bins[64] = {};
    ASSERT_EQ(img_get_y_hist_bins(4, &count, bins), 0);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(bins[0], 1u + 2 + 3 + 4);
    ASSERT_EQ(img_get_y_hist_bins(64, &count, bins), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bins[0], 64u * 65 / 2);
    EXPECT_EQ(img_get_y_hist_bins(0, &count, bins), -1);
    EXPECT_EQ(img_get_y_hist_bins(65, &count, bins), -1);
    // Dark and bright shares need a window with an area.
    uint16_t bright = 1, dark = 1;
    st.cur_kind = IMG_KIND_STILL_PREVIEW;
    EXPECT_EQ(img_get_dark_bright_ratio(&bright, &dark), -1);
    EXPECT_EQ(bright, 1);
    const img_window_t w{0, 0, 100, 100, 0};
    img_set_kind_window(IMG_KIND_STILL_PREVIEW, &w);
    ASSERT_EQ(img_get_dark_bright_ratio(&bright, &dark), 0);
    EXPECT_EQ(dark, 28);
    EXPECT_EQ(bright, 58 + 59 + 60 + 61 + 62 + 63 + 64);
    // Zone means: an empty weight sum gives 0.
    uint32_t luma = 9;
    ASSERT_EQ(img_ae_weighted_luma(&luma), 0);
    EXPECT_EQ(luma, 0u);
    st.ae_weights.mask[0] = 1;
    st.ae_weights.mask[1] = 1;
    st.ae_weights.weight[0] = 3;
    ASSERT_EQ(img_ae_weighted_luma(&luma), 0);
    EXPECT_EQ(luma, (100u + 255) / 2);
    st.stat_block = nullptr;
}

TEST(img_stats, lens_decides_af_and_default_tiles_fit_a_full_scale_sum)
{
    run_img([] {
        // The fixed lens (id 128) has neither AF nor a mechanical shutter.
        EXPECT_EQ(img_state().lens_id, 128);
        EXPECT_FALSE(img_lens_has_af());
        EXPECT_FALSE(img_lens_has_mshutter());
        img_set_aaa_stat_enable(1);
        EXPECT_EQ(ik_stat_video().af_enb, 0);
        EXPECT_EQ(ik_stat_video().ae_awb_enb, 0) << "AE statistics need their set-up first";
        for (uint8_t id : {5, 63, 64, 127})
            EXPECT_EQ((img_state().lens_id = id, img_lens_has_af()), true) << int(id);
        for (uint8_t id : {0, 4, 128, 255})
            EXPECT_EQ((img_state().lens_id = id, img_lens_has_af()), false) << int(id);
        img_state().lens_id = 128;
        // The default grid's RGB shift keeps a full-scale 14-bit tile inside a 16-bit sum.
        const dsp_aaa_stat_t& d = ik_stat_video().stat;
        const uint64_t full = uint64_t(d.ae_awb_tile_width) * d.ae_awb_tile_height * 16383;
        EXPECT_LE(full >> d.ae_awb_tile_rgb_shift, 0xffffu);
        EXPECT_EQ(img_state().ae_tile_video.rgb_shift, d.ae_awb_tile_rgb_shift);
    });
}

void run_img_on_board(const std::function<void()>& body);

// On the board: applying the parameters programs the sensor's exposure over its bus.
TEST(img_stats, statistics_from_the_dsp_model_do_not_saturate)
{
    run_img_on_board([] {
        img_set_aaa_algos(0x010101);
        ASSERT_EQ(img_set_sensor_mode_id(1), 0);
        ASSERT_EQ(img_apply_all_params(), 0);
        ASSERT_EQ(ik_stat_video().ae_awb_enb, 1);
        dly_tsk(300);
        uint8_t block[IMG_STAT_BLOCK] = {};
        ASSERT_EQ(ik_read_stat(block, img_stat_fifo()), 0);
        img_state().stat_block = block;
        img_state().wb_cur = {1024, 1024, 1024};
        ASSERT_EQ(img_calc_tile_rgb(), 0);
        unsigned bright = 0;
        for (unsigned i = 0; i < img_state().tile_count; i++) {
            for (unsigned w = 0; w < 4; w++) {
                uint16_t v;
                std::memcpy(&v, block + 12 * i + 2 * w, 2);
                EXPECT_LT(v, 0xffff) << "tile " << i << " word " << w;
            }
            if (img_state().tile_g[i] > 1023)
                bright++;
        }
        // Tiles whose linear mean passes 1023 of 16383 are what a shift of 6 wrapped.
        EXPECT_GT(bright, 0u);
        img_state().stat_block = nullptr;
    });
}

// ---- Statistics against what the DSP took the frame under ----

TEST(img_stats, tile_values_equal_the_chart_probe_under_three_lights)
{
    run_img_on_board([] {
        img_set_aaa_algos(0x010101);
        ASSERT_EQ(img_set_sensor_mode_id(1), 0);
        ASSERT_EQ(img_apply_all_params(), 0);
        sim::dsp_model& dsp = sim::harness_dsp();
        dsp.stage().show(sim::scene_chart());
        dly_tsk(100);
        const int PW = dsp.picture().w, PH = dsp.picture().h;
        ASSERT_GT(PW, 0);
        // 12 x 8 tiles over the whole picture: 2 x 2 on every patch.
        const uint16_t tw = uint16_t(PW / 12), th = uint16_t(PH / 8);
        const img_aaa_tile_t grid{0, 0, tw, th, 12, 8, 16383, 0, uint8_t(std::bit_width(uint32_t(tw) * th) - 1), 6, 0,
                                  0};
        ASSERT_GE(img_set_ae_tiles(IMG_KIND_VIDEO, &grid), 0);
        for (const sim::light_source& ls : {sim::LIGHT_SOURCES[0], sim::LIGHT_SOURCES[1], sim::LIGHT_SOURCES[2]}) {
            SCOPED_TRACE(std::string(ls.name));
            dsp.stage().set_source(ls);
            const img_wb_gain_t g{uint16_t(ls.r_gain), 1024, uint16_t(ls.b_gain)};
            ASSERT_EQ(img_set_wb_gain(IMG_KIND_VIDEO, &g), 0);
            dly_tsk(200);
            uint8_t block[IMG_STAT_BLOCK] = {};
            ASSERT_EQ(ik_read_stat(block, img_stat_fifo()), 0);
            const auto trace = dsp.exposure_trace();
            ASSERT_FALSE(trace.empty());
            const sim::probe_record& p = trace.back();
            ASSERT_EQ(p.patches.size(), sim::CHART_PATCHES.size());
            EXPECT_EQ(p.saturated, 0u);
            img_state().stat_block = block;
            ASSERT_EQ(img_calc_tile_rgb(), 0);
            const double rr = double(uint32_t(g.r) * 1024 / g.g), rb = double(uint32_t(g.b) * 1024 / g.g);
            int compared = 0;
            for (int t = 0; t < 96; ++t) {
                const int x0 = (t % 12) * tw, y0 = (t / 12) * th;
                const int k = (y0 / (PH / 4)) * 6 + x0 / (PW / 6);
                const sim::chart_rect rc = sim::chart_patch_rect(k, PW, PH);
                if (x0 < rc.x0 || y0 < rc.y0 || x0 + tw > rc.x1 || y0 + th > rc.y1)
                    continue; // a tile across two patches
                ++compared;
                const auto& m = p.patches[size_t(k)];
                // 1 % of the value, or 2 codes of 14 bits for the dark patches (the sums are shifted down).
                auto near = [](double got, double want) { return std::abs(got - want) <= std::max(0.01 * want, 2.0); };
                EXPECT_TRUE(near(img_state().tile_g[t], m[1])) << "tile " << t << " G " << img_state().tile_g[t] << " vs " << m[1];
                EXPECT_TRUE(near(img_state().tile_r[t], m[0] * 1024 / rr)) << "tile " << t << " R " << img_state().tile_r[t] << " vs " << m[0] * 1024 / rr;
                EXPECT_TRUE(near(img_state().tile_b[t], m[2] * 1024 / rb)) << "tile " << t << " B " << img_state().tile_b[t] << " vs " << m[2] * 1024 / rb;
            }
            EXPECT_GE(compared, 48);
            img_state().stat_block = nullptr;
        }
    });
}

// ---- Frame messages ----

TEST(img_mgr, frame_messages_count_from_one_in_encode_mode)
{
    run_img([] {
        EXPECT_EQ(img_state().frame_counter, 0u);
        dly_tsk(100);
        EXPECT_EQ(img_state().frame_counter, 0u) << "the hook starts disabled";
        img_state().sensor_mode = 1;
        img_state().cur_kind = img_state().req_kind = IMG_KIND_VIDEO;
        ASSERT_EQ(img_enable_vdsp_hook(), 0);
        ASSERT_EQ(img_enable_vdsp_hook(), 0);
        const uint64_t f0 = sim::harness_dsp().frames();
        dly_tsk(500);
        const uint64_t frames = sim::harness_dsp().frames() - f0;
        EXPECT_NEAR(double(img_state().frame_counter), double(frames), 2.0);
        EXPECT_GT(img_state().frame_counter, 5u);
        // A YUV-input mode stops the count and restarts it at 0.
        img_set_sensor_mode_id(100);
        EXPECT_EQ(img_state().frame_counter, 0u);
        dly_tsk(200);
        EXPECT_EQ(img_state().frame_counter, 0u);
    });
}

// ---- EXIF ----

TEST(img_exif, defaults_light_source_and_flash)
{
    run_img([] {
        exif_exposure_info_t e{};
        img_exif_info_defaults();
        ASSERT_EQ(img_get_exif_info_shot(4, &e), 0);
        EXPECT_EQ(e.exposure_time.num, 1u);
        EXPECT_EQ(e.exposure_time.den, 60u);
        EXPECT_EQ(e.shutter_speed_value.num, 5906u);
        EXPECT_EQ(e.shutter_speed_value.den, 1000u);
        EXPECT_EQ(e.iso, 100);
        EXPECT_EQ(e.fnumber.num, 28u);
        EXPECT_EQ(e.focal_length.num, 670u);
        EXPECT_EQ(e.aperture_value.num, 297u);
        EXPECT_EQ(e.exposure_bias_den, 16u);
        EXPECT_EQ(e.flash, 0x20);
        EXPECT_EQ(e.color_space, 1);
        EXPECT_EQ(img_get_exif_info_shot(5, &e), -1);
        const uint16_t table[15] = {0, 3, 255, 23, 9, 10, 255, 255, 4, 15, 14, 13, 12, 255, 1};
        for (uint8_t mode = 0; mode < 15; mode++) {
            img_set_awb_mode(mode);
            img_state().flash_mode = 1;
            img_aaa_result().exp_still[0].flash = 30;
            img_still_exif_setup();
            ASSERT_EQ(img_get_exif_info_shot(0, &e), 0);
            EXPECT_EQ(e.light_source, table[mode]) << int(mode);
            EXPECT_EQ(e.white_balance, mode ? 1 : 0) << int(mode);
            EXPECT_EQ(e.flash, 0x20) << "the fixed lens has no flash";
            EXPECT_EQ(std::memcmp(e.flashpix_version, "0100", 4), 0);
            EXPECT_EQ(e.sensing_method, 2);
            EXPECT_EQ(e.file_source, 3);
        }
    });
}

// What the set-up fills for the camera's photos: every rational a number (no denominator 0, which
// exiftool reports), the fixed lens's aperture as its widest, the exposure index the ISO speed, no
// digital zoom, and the standard's values for a one-chip camera that took the picture itself. A
// sensor without an exposure yet (time 0/0) leaves the exposure time as it was.
TEST(img_exif, still_setup_fills_every_value_of_a_camera_photo)
{
    run_img([] {
        img_exif_info_defaults();
        img_still_exif_setup();
        exif_exposure_info_t e{};
        ASSERT_EQ(img_get_exif_info_shot(0, &e), 0);
        struct rational_case {
            const char* name;
            exif_rational_t got, want;
        };
        const rational_case CASES[] = {
            {"ExposureTime", e.exposure_time, {1, 60}},
            {"FNumber", e.fnumber, {360, 100}},
            {"FocalLength", e.focal_length, {500, 100}},
            {"SubjectDistance", e.subject_distance, {0, 100}},
            {"ShutterSpeedValue", e.shutter_speed_value, {5906, 1000}},
            {"ApertureValue", e.aperture_value, {373, 100}},
            {"MaxApertureValue", e.max_aperture_value, {373, 100}},
            {"DigitalZoomRatio", e.digital_zoom_ratio, {1000, 1000}},
            {"ExposureIndex", e.exposure_index, {e.iso, 1}},
        };
        for (const rational_case& c : CASES) {
            EXPECT_EQ(c.got.num, c.want.num) << c.name;
            EXPECT_EQ(c.got.den, c.want.den) << c.name;
        }
        EXPECT_EQ(e.exposure_bias_den, 16u);
        EXPECT_EQ(e.sensing_method, 2);
        EXPECT_EQ(e.file_source, 3);
        EXPECT_EQ(e.scene_type, 1);
        EXPECT_EQ(e.color_space, 1);
        // The exposure index follows the shot's ISO speed.
        e.iso = 400;
        ASSERT_EQ(img_set_exif_info_shot(0, &e), 0);
        img_still_exif_setup();
        ASSERT_EQ(img_get_exif_info_shot(0, &e), 0);
        EXPECT_EQ(e.exposure_index.num, 400u);
        EXPECT_EQ(e.exposure_index.den, 1u);
    });
}

// ---- Exposure through the board's sensor, frame by frame ----

// As run_img with the board's chips on the buses: the sensor driver programs the board's sensor,
// and the DSP develops what that sensor takes.
void run_img_on_board(const std::function<void()>& body)
{
    iav_fixture::run_booted([&] {
        gpio_init();
        idc_init();
        ov2710_state_reset();
        mw_registry_clear();
        img_mgr_reset();
        aaa_link(); // the camera's start-up wiring: the 3A code hands its entry points over
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        body();
    }, {.settle_ms = 0, .harness = {.board = true}});
}

// What the sensor chip integrates now against the noon reference (1.0 exposes it right).
double chip_exposure()
{
    const sim::ov2710_chip& chip = sim::harness_board().sensor();
    const uint32_t hts = uint32_t(chip.reg(0x380c)) << 8 | chip.reg(0x380d);
    const uint32_t lines = (uint32_t(chip.reg(0x3500) & 0x0f) << 16 | uint32_t(chip.reg(0x3501)) << 8 | chip.reg(0x3502)) >> 4;
    return sim::sensor_exposure(lines, hts, chip.pixel_hz(), chip.reg(0x350a), chip.reg(0x350b));
}

// Applying the parameters after a mode set-up writes the video exposure to the sensor: with the AE
// on, the record its start gave (it converts its EV index into the record at the mode's 3A start);
// with the AE off, or without a record, a daylight working point: the sensor's own exposure after
// its reset is zero lines, a black picture.
TEST(img_exposure, applied_parameters_give_the_sensor_an_exposure)
{
    struct Case {
        const char* what;
        ae_info_t video;
        uint8_t ae;         // the AE enable
        bool algorithm;     // the control step registered (the camera's start-up wiring)
        uint16_t sht, agc;  // the driver's indices afterwards; 0: the record's
    };
    constexpr uint16_t MARK_SHT = 1500, MARK_AGC = 70;
    const Case cases[] = {
        {"AE off, no record: 1/120 s at unity gain", {}, 0, true, 1268, 96},
        {"AE off, a stored record: the working point still", {0, 900, 40, 0, 1024, 0, 0}, 0, true, 1268, 96},
        {"AE on: the record its start gave", {0, 900, 40, 0, 1024, 0, 0}, 1, true, 0, 0},
        {"no algorithm, a stored record", {0, 900, 40, 0, 1024, 0, 0}, 1, false, 900, 40},
        {"no algorithm, no record: the working point", {}, 1, false, 1268, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_img_on_board([&] {
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
            ASSERT_EQ(ov2710_set_shutter_time(0, MARK_SHT), 0);
            ASSERT_EQ(ov2710_set_agc_index(MARK_AGC), 0);
            img_state().exp_video = c.video;
            img_state().enables.ae = c.ae;
            if (!c.algorithm) {
                img_state().hooks.aaa_algo = nullptr;
                img_state().hooks.aaa_init = nullptr;
                img_set_aaa_algos(1);
            }
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
            uint16_t sht = 0, agc = 0;
            ov2710_get_shutter_index(&sht);
            ov2710_get_agc_index(&agc);
            const ae_info_t& rec = img_state().exp_video;
            EXPECT_EQ(sht, c.sht ? c.sht : rec.sht);
            EXPECT_EQ(agc, c.agc ? c.agc : rec.agc);
            if (!c.sht) {
                EXPECT_NE(rec.sht, 0) << "the AE's start filled the record";
                EXPECT_FALSE(rec.sht == 900 && rec.agc == 40) << "the AE's start replaced the stored record";
            }
            if (c.sht == 1268) {
                EXPECT_NEAR(chip_exposure(), 1.0, 0.05) << "the noon road exposed to its reference";
            }
            // Applied again with a digital gain left on the picture (by an AE since switched off):
            // the working point is at unity, a record brings its own.
            img_state().dgain = 2048;
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
            EXPECT_EQ(img_state().dgain, c.sht == 1268 ? 1024 : img_state().exp_video.dgain);
        });
    }
}

// The chart in front of the lens, 1080p30 selected through the image API, AE on and the frame
// loop running in video.
void start_video_on_chart()
{
    sim::harness_dsp().stage().show(sim::scene_chart());
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
    ASSERT_TRUE(sim::harness_board().sensor().streaming());
    img_set_aaa_algos(1);
    // The frame loop on with the 3A active, AE and AWB off: only the test steers the exposure (the
    // fixed lens has no AF engine to run).
    const img_aaa_enables_t en{0, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x857, A(&en), 0), 0);
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x850, IMG_KIND_VIDEO, 0), 0);
    dly_tsk(300);
    ASSERT_TRUE(img_frame_step_applies_exposure());
}

std::vector<sim::probe_record> g_trace;
// The grey card's linear level frame by frame from the probe, from the frame after `from` on.
std::vector<double> grey_after(uint64_t from)
{
    std::vector<double> g;
    g_trace = sim::harness_dsp().exposure_trace();
    for (const sim::probe_record& r : g_trace)
        if (r.frame > from && !r.patches.empty())
            g.push_back(r.patches[sim::CHART_GREY_CARD][1]);
    return g;
}

// Every frame reads the old level or the new one (2 %), none lies outside them, and the level
// changes once: in exactly one frame.
void expect_one_frame_step(const std::vector<double>& g, double factor)
{
    ASSERT_GE(g.size(), 8u);
    const double old_level = g.front(), new_level = g.back();
    // The pedestal under the signal makes the level's ratio a little smaller than the exposure's.
    EXPECT_NEAR(new_level / old_level, factor, 0.2 * std::max(factor, 1 / factor)) << "the step took effect";
    const double lo = std::min(old_level, new_level) * 0.98, hi = std::max(old_level, new_level) * 1.02;
    int steps = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_GE(g[i], lo) << "frame " << i;
        EXPECT_LE(g[i], hi) << "frame " << i;
        const bool at_old = std::abs(g[i] - old_level) <= 0.02 * old_level;
        const bool at_new = std::abs(g[i] - new_level) <= 0.02 * new_level;
        EXPECT_TRUE(at_old || at_new) << "frame " << i << " shows a part of the step: " << g[i];
        if (i && at_new && std::abs(g[i - 1] - old_level) <= 0.02 * old_level)
            ++steps;
    }
    EXPECT_EQ(steps, 1) << "the level moves from old to new between two neighbouring frames, once";
}

// What an exposure record gives the picture: shutter time x the sensor's gain x digital gain.
double exposure_of(const ae_info_t& e)
{
    const ov2710_agc_entry_t& g = ov2710_agc_entry(e.agc);
    return double(ov2710_shutter_time(e.sht)) * sim::sensor_gain(uint8_t(g.reg_350a), uint8_t(g.reg_350b)) * e.dgain;
}

TEST(img_exposure_latency, shutter_and_gain_steps_move_the_picture_in_one_frame)
{
    struct Case {
        const char* name;
        ae_info_t from, to; // ev, shutter index, AGC index, iris, digital gain, flash, flash level
        uint8_t rate;       // the frame rate the new shutter needs
    };
    // Shutter indexes: 1268 = 1/120 s, 1140 = 1/60 s, 948 = 1/21 s (needs 15 frames a second);
    // AGC index 96 = unity, 16 steps an octave.
    const Case cases[] = {
        {"shutter and gain up", {1, 1268, 96, 0, 1024, 0, 0}, {2, 1140, 80, 0, 1024, 0, 0}, 30},
        {"shutter up, gain down", {1, 1268, 80, 0, 1024, 0, 0}, {2, 1140, 90, 0, 1024, 0, 0}, 30},
        {"digital gain with them", {1, 1140, 88, 0, 1024, 0, 0}, {2, 1268, 80, 0, 1536, 0, 0}, 30},
        {"into slow shutter", {1, 1140, 88, 0, 1024, 0, 0}, {2, 948, 96, 0, 1024, 0, 0}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> grey;
        uint8_t rate = 0;
        run_img_on_board([&] {
            start_video_on_chart();
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x85a, IMG_KIND_VIDEO, A(&c.from)), 0);
            dly_tsk(300);
            const uint64_t before = sim::harness_dsp().frames();
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x85a, IMG_KIND_VIDEO, A(&c.to)), 0);
            dly_tsk(600);
            grey = grey_after(before > 2 ? before - 2 : 0);
            ov2710_mode_status_t st{};
            ov2710_get_mode_status(&st);
            rate = uint8_t(st.current_fps);
            ae_info_t now{};
            img_get_exposure_info(IMG_KIND_VIDEO, &now);
            EXPECT_EQ(std::memcmp(&now, &c.to, sizeof now), 0);
        });
        EXPECT_EQ(rate, c.rate);
        expect_one_frame_step(grey, exposure_of(c.to) / exposure_of(c.from));
    }
}

// Back to the native rate from slow shutter, the frame shortens: a shutter longer than the new
// frame is cut to the longest that fits, and the gain rises by the steps the cut took (8 shutter
// steps a gain step), so the picture keeps its exposure.
TEST(img_slowshutter, a_shorter_frame_cuts_the_shutter_and_raises_the_gain)
{
    struct Case {
        const char* name;
        uint16_t sht, agc;           // held while slowed to 15 frames a second
        uint16_t want_sht, want_agc; // after the return to 30
    };
    const Case cases[] = {
        {"a shutter too long for 1/30 s", 948, 96, 1012, 88},
        {"half an octave longer still", 884, 80, 1012, 64},
        {"a shutter that fits", 1140, 90, 1140, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_img_on_board([&] {
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
            const sim::ov2710_chip& chip = sim::harness_board().sensor();
            const sim::sim_time native = chip.frame_period();
            auto transition = [] {
                for (int i = 0; i < 6; ++i)
                    img_slowshutter_step();
                EXPECT_EQ(img_slowshutter_view().settled, 1);
            };
            ASSERT_EQ(img_set_slowshutter(0, 15), 0);
            transition();
            EXPECT_EQ(chip.frame_period(), 2 * native);
            ASSERT_EQ(ov2710_set_shutter_time(0, c.sht), 0);
            ASSERT_EQ(ov2710_set_agc_index(c.agc), 0);
            ASSERT_EQ(img_set_slowshutter(0, 30), 0);
            transition();
            EXPECT_EQ(chip.frame_period(), native);
            uint16_t sht = 0, agc = 0;
            ov2710_get_shutter_index(&sht);
            ov2710_get_agc_index(&agc);
            EXPECT_EQ(sht, c.want_sht);
            EXPECT_EQ(agc, c.want_agc);
        });
    }
}

// ---- Colour through the firmware's senders, read back from the screen ----

// The colour matrix, tone curve and YUV matrix sent with the image API's commands develop the
// chart as the test's own arithmetic says: each patch's linear mean from the probe through the
// matrix, the curve and the YUV matrix, then the screen's BT.601 conversion, equals what ffmpeg
// reads from the screen's PNG within one code.
TEST(img_color, chart_on_the_screen_follows_the_colour_commands)
{
    // A saturating matrix (rows sum to 1024), three different curves, and the YUV matrix of the
    // screen's own BT.601 limited range (so the screen shows the developed R, G, B).
    const img_rgb2rgb_t ccm{{1300, -200, -76, -150, 1350, -176, -50, -300, 1374}};
    img_tone_curve_t curve{};
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; ++i) {
        curve.r[i] = uint16_t(std::lround(1023 * std::sqrt(i / 255.0)));
        curve.g[i] = uint16_t(std::lround(1023 * std::pow(i / 255.0, 0.45)));
        curve.b[i] = uint16_t(std::min(1023u, 6 * i));
    }
    const img_rgb2yuv_t yuv{{263, 516, 100, -152, -298, 450, 450, -377, -73}, 16, 128, 128};
    // The test's development of one patch: linear R, G, B to the screen's R, G, B.
    auto screen_rgb = [&](const std::array<double, 3>& lin) {
        double m[3], d[3];
        for (int r = 0; r < 3; ++r) {
            double v = 0;
            for (int c = 0; c < 3; ++c)
                v += ccm.m[3 * r + c] * lin[size_t(c)];
            m[r] = std::clamp(std::round(v / 1024), 0.0, 16383.0);
        }
        const uint16_t* curves[3] = {curve.r, curve.g, curve.b};
        for (int c = 0; c < 3; ++c) {
            const double x = m[c] / 64;
            const int i = std::min(255, int(x));
            const double a = std::min<double>(curves[c][i], 1023), b = std::min<double>(curves[c][std::min(i + 1, 255)], 1023);
            // The curve gives a 10-bit value, kept as 8 bits.
            const double v10 = std::round(a + (b - a) * (x - i));
            d[c] = std::min(255.0, std::floor((v10 + 2) / 4));
        }
        double ycc[3];
        const double off[3] = {16, 128, 128};
        for (int k = 0; k < 3; ++k)
            ycc[k] = std::clamp(std::round((yuv.m[3 * k] * d[0] + yuv.m[3 * k + 1] * d[1] + yuv.m[3 * k + 2] * d[2]) / 1024 + off[k]), 0.0, 255.0);
        const double c = 1.164383 * (ycc[0] - 16), u = ycc[1] - 128, v = ycc[2] - 128;
        auto clip = [](double x) { return std::clamp(x, 0.0, 255.0); };
        return std::array<double, 3>{clip(c + 1.596027 * v), clip(c - 0.391762 * u - 0.812968 * v), clip(c + 2.017232 * u)};
    };
    test_support::temp_dir dir("img_colour");
    const std::string png = (dir.path() / "screen.png").string();
    std::vector<std::array<double, 3>> patches;
    sim::screen_frame shot;
    run_img_on_board([&] {
        sim::dsp_model& dsp = sim::harness_dsp();
        dsp.stage().show(sim::scene_chart());
        // Statistics on: the DSP then develops every frame and probes the chart.
        img_set_aaa_algos(0x010101);
        ASSERT_EQ(img_set_sensor_mode_id(1), 0);
        ASSERT_EQ(img_apply_all_params(), 0);
        uint8_t kind = 0xff;
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x851, A(&kind), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x82b, kind, A(&ccm)), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x82c, kind, A(&curve)), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x82d, kind, A(&yuv)), 0);
        dly_tsk(200);
        const auto trace = dsp.exposure_trace();
        ASSERT_FALSE(trace.empty());
        patches = trace.back().patches;
        ASSERT_TRUE(dsp.screen(shot));
    });
    ASSERT_EQ(patches.size(), sim::CHART_PATCHES.size());
    std::string error;
    ASSERT_TRUE(sim::screen_write_png(shot, png, error)) << error;
    const std::string raw = (dir.path() / "screen.rgb").string();
    ASSERT_EQ(dsp_test::run_tool("ffmpeg -v error -y -i " + png + " -f rawvideo -pix_fmt rgb24 " + raw + " 2>&1"), "");
    const std::vector<uint8_t> px = dsp_test::read_file(raw);
    ASSERT_EQ(px.size(), size_t(shot.w) * size_t(shot.h) * 3);
    for (size_t k = 0; k < patches.size(); ++k) {
        const int x = int((double(k % sim::CHART_COLS) + 0.5) * shot.w / sim::CHART_COLS);
        const int y = int((double(k / sim::CHART_COLS) + 0.5) * shot.h / sim::CHART_ROWS);
        const uint8_t* p = px.data() + 3 * (size_t(y) * size_t(shot.w) + size_t(x));
        const std::array<double, 3> want = screen_rgb(patches[k]);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p[c], want[size_t(c)], 1.0) << sim::CHART_PATCHES[k].name << " channel " << c;
    }
}

// ---- The direct sensor commands ----

int hook3_calls = 0;
int hook3(const uint32_t args[5])
{
    ++hook3_calls;
    return int(args[4]);
}

TEST(img_cmd, direct_commands_store_and_read_their_records)
{
    run_img([] {
        // A record stored by one command (or posted and carried out by the manager) reads back
        // through its getter.
        struct RoundTrip {
            uint16_t set, get;
            uint8_t first; // for posts with a kind first: the kind (0: the record goes first)
            uint16_t size;
        };
        const RoundTrip trips[] = {
            {0x869, 0x86a, 0, 24}, {0x873, 0x874, 0, 10}, {0x879, 0x87a, 0, 14},  {0x883, 0x884, 0, 80},
            {0x8c6, 0x8c0, 0, 764}, {0x829, 0x844, IMG_KIND_VIDEO, 24},
        };
        for (const RoundTrip& t : trips) {
            SCOPED_TRACE(testing::Message() << std::hex << "0x" << t.set << " then 0x" << t.get);
            std::vector<uint8_t> rec(t.size), back(t.size, 0xee);
            for (size_t i = 0; i < rec.size(); i++)
                rec[i] = uint8_t(i * 29 + t.set);
            const mw_arg_t a1 = t.first ? t.first : A(rec.data()), a2 = t.first ? A(rec.data()) : 0;
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | t.set, a1, a2), 0);
            dly_tsk(10); // a post takes effect in the Image Manager
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | t.get, t.first ? t.first : A(back.data()), t.first ? A(back.data()) : 0), 0);
            EXPECT_EQ(back, rec);
        }
        // Values stored by one command and read by another.
        struct ValueTrip {
            uint16_t set, get;
            uint32_t value, want;
            unsigned bytes;
        };
        const ValueTrip values[] = {
            {0x882, 0x881, 1234, 1234, 2}, {0x8ab, 0x8ac, 0xfff6, 0xfff6, 2},
            {0x861, 0x862, 0x1234, 0x1234, 2}, {0x86b, 0x86c, uint32_t(-3), uint32_t(-3), 4},
        };
        for (const ValueTrip& v : values) {
            SCOPED_TRACE(testing::Message() << std::hex << "0x" << v.set << " then 0x" << v.get);
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | v.set, v.value, 0), 0);
            dly_tsk(10);
            uint32_t got = 0;
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | v.get, A(&got), 0), 0);
            EXPECT_EQ(got, v.want & (v.bytes == 2 ? 0xffffu : 0xffffffffu));
        }
        uint16_t ev = 0;
        img_get_ev_limit(&ev);
        EXPECT_EQ(ev, 1234);
        EXPECT_EQ(img_state().ev_limit_copy, 1234) << "the AE's copy follows";
        // Two external records at once.
        std::vector<uint8_t> r1(764, 0x11), r2(764, 0x22), b1(764), b2(764);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x8c7, A(r1.data()), A(r2.data())), 0);
        dly_tsk(10);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x8c3, A(b1.data()), A(b2.data())), 0);
        EXPECT_EQ(b1, r1);
        EXPECT_EQ(b2, r2);

        // A statistics block put in place, read through the histogram and AF commands.
        std::vector<uint8_t> blk(IMG_STAT_BLOCK, 0);
        for (unsigned h = 0; h < 4; h++)
            for (unsigned bin = 0; bin < 64; bin++) {
                const uint32_t v = (h + 1) * 1000 + bin;
                std::memcpy(&blk[IMG_STAT_HIST_OFFSET + 256 * h + 4 * bin], &v, 4);
            }
        for (unsigned t = 0; t < 40; t++) {
            const uint16_t fv[3] = {uint16_t(100 + t), uint16_t(200 + t), uint16_t(300 + t)};
            std::memcpy(&blk[IMG_STAT_AF_OFFSET + 8 * t], fv, sizeof fv);
        }
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x853, A(blk.data()), 0), 0);
        uint8_t count = 0;
        uint32_t y[64] = {}, r[64] = {}, g[64] = {}, b[64] = {};
        struct { uint8_t bins; uint8_t* count; uint32_t* out; } yreq{16, &count, y};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x877, A(&yreq), 0), 0);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(y[1], 16 * 1000u + (16 + 31) * 16 / 2);
        struct { uint8_t bins; uint8_t* count; uint32_t *r, *g, *b; } rgbreq{64, &count, r, g, b};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x878, A(&rgbreq), 0), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(r[0], 64 * 2000u + 63 * 64 / 2);
        EXPECT_EQ(g[0], 64 * 3000u + 63 * 64 / 2);
        EXPECT_EQ(b[0], 64 * 4000u + 63 * 64 / 2);
        rgbreq.bins = 0;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x878, A(&rgbreq), 0), -1);
        img_af_stat_t af{};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x87d, A(&af), 0), 0);
        const img_af_tile_t& at = img_state().af_tile_other;
        EXPECT_EQ(af.cols, at.cols);
        EXPECT_EQ(af.count, at.cols * at.rows);
        EXPECT_EQ(af.fv1[3], 103);
        EXPECT_EQ(af.fv3[39], 339);
        // AF zones: tiles 0 and 1 in zone 0, tile 2 in zones 0 and 5.
        std::memset(img_state().af_zone_rec, 0, sizeof img_state().af_zone_rec);
        img_state().af_zone_rec[2] = 1, img_state().af_zone_rec[4] = 1, img_state().af_zone_rec[6] = 0x21;
        uint32_t zones[16] = {};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x87e, A(zones), 0), 0);
        EXPECT_EQ(zones[0], (100u + 101 + 102) / 3);
        EXPECT_EQ(zones[5], 102u);
        EXPECT_EQ(zones[1], 0u);

        // The fixed lens: no zoom, no AF, no iris; status as the lens driver gives it.
        img_zoom_info_t zi{};
        img_focus_info_t fi{};
        img_iris_info_t ii{};
        zi.zoom = fi.af = ii.present = ii.adjustable = 9;
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x895, A(&zi), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x89a, A(&fi), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x892, A(&ii), 0), 0);
        EXPECT_EQ(zi.zoom, 0);
        EXPECT_EQ(fi.af, 0);
        EXPECT_EQ(ii.present, 0);
        EXPECT_EQ(ii.adjustable, 0);
        lens_focus_status_t fs{}, fs_lens{};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x89b, A(&fs), 0), lens_get_focus_status(&fs_lens));
        EXPECT_EQ(std::memcmp(&fs, &fs_lens, sizeof fs), 0);
        lens_iris_status_t is{}, is_lens{};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x894, A(&is), 0), lens_get_iris_status(&is_lens));
        EXPECT_EQ(is.fno, is_lens.fno);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a7, 50, 0), 0) << "a focus move answers 0 whatever the lens says";

        // External hooks: registered once; the call answers by the third hook.
        const img_ext_hooks_t hooks{nullptr, nullptr, hook3};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8c5, A(&hooks), 0), 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8c5, A(&hooks), 0), -1);
        const uint32_t yes[5] = {0, 0, 0, 0, 1}, no[5] = {};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8c4, A(yes), 0), 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8c4, A(no), 0), -1);
        EXPECT_EQ(hook3_calls, 2);
        uint32_t status = 7;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x88c, A(&status), 0), 0);
        EXPECT_EQ(status, 0u);
        // The stabiliser's status record is 12 bytes, all of them written (off: all 0), none past.
        std::array<uint8_t, 16> eis{};
        eis.fill(0xee);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8d2, A(eis.data()), 0), 0);
        EXPECT_EQ(std::count(eis.begin(), eis.begin() + 12, 0), 12);
        EXPECT_EQ(std::count(eis.begin() + 12, eis.end(), 0xee), 4);

        // A null record is refused by every command that takes one, without a line.
        const std::string m = mark();
        for (uint16_t cmd : {0x853, 0x862, 0x868, 0x869, 0x86a, 0x86c, 0x873, 0x874, 0x877, 0x878, 0x87a, 0x87d,
                             0x87e, 0x881, 0x884, 0x88b, 0x88c, 0x892, 0x894, 0x895, 0x899, 0x89a, 0x89b, 0x8ac,
                             0x8c0, 0x8c4, 0x8c5, 0x8c8, 0x8d2})
            EXPECT_EQ(mw_img_sensor_cmd(SIMG | cmd, 0, 0), -1) << std::hex << cmd;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x844, IMG_KIND_VIDEO, 0), -1);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8c3, A(b1.data()), 0), -1);
        EXPECT_TRUE(core_log_after(m).empty());
    });
}

} // namespace

// The digital zoom status (0xb60008a5): at rest after the manager's start, then the record's
// bytes {used, running, u16 index little-endian} as a zoom leaves them; no place to write: -1.
TEST(img_cmd, zoom_status_answers_the_zoom_record)
{
    run_img([] {
        std::array<uint8_t, 4> st{0xee, 0xee, 0xee, 0xee};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x8a5, A(st.data()), 0), 0);
        EXPECT_EQ(st, (std::array<uint8_t, 4>{0, 0, 0, 0}));
        img_dzoom_status() = {.zoom_used = 1, .running = 1, .index = 0x123};
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x8a5, A(st.data()), 0), 0);
        EXPECT_EQ(st, (std::array<uint8_t, 4>{1, 1, 0x23, 0x01}));
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a5, 0, 0), -1);
        img_dzoom_status() = {};
    });
}

// The stabiliser's DSP slots: its type's own claimed beside the white balance's (EIS also puts
// the Bayer pattern at phase 2), shown in the status record, and only its own given back.
TEST(img_kernel, the_stabiliser_claims_its_dsp_slots_and_gives_back_only_its_own)
{
    gyro_info_t gyro{};
    gyro.present = 0xff;
    gyro.resolution_scale = 1;
    gyro.divider = 1;
    struct case_t {
        const char* name;
        const gyro_info_t* gyro;
        uint8_t slots;
    };
    const case_t CASES[] = {{"DIS", nullptr, 0x18}, {"EIS", &gyro, 0x09}};
    run_img([&] {
        ASSERT_GE(ik_turbo_enable(IK_TURBO_WB), 0);
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            gyro_set_fitted(c.gyro);
            img_eis_reset_state();
            img_eis_set_status(1);
            img_eis_init();
            ASSERT_EQ(img_eis_type(), c.gyro ? IMG_STAB_EIS : IMG_STAB_DIS);
            auto* bayer = static_cast<uint32_t*>(dram_virt(dsp_no_delay_buf_get()));
            *bayer = 7;
            img_stab_dsp_enable(1);
            uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
            img_eis_get_status_record(rec);
            EXPECT_EQ(rec[3], c.slots);
            EXPECT_EQ(dsp_no_delay_mask(), c.slots | IK_TURBO_WB);
            EXPECT_EQ(*bayer, c.gyro ? 2u : 7u);
            img_stab_dsp_enable(0);
            img_eis_get_status_record(rec);
            EXPECT_EQ(rec[3], 0);
            EXPECT_EQ(dsp_no_delay_mask(), IK_TURBO_WB) << "the white balance keeps its slot";
            // Nothing held: a second release leaves the slots as they are.
            img_stab_dsp_enable(0);
            EXPECT_EQ(dsp_no_delay_mask(), IK_TURBO_WB);
        }
        gyro_set_fitted(nullptr);
        img_eis_reset_state();
    });
}
