// The display module through its front and the application's calls: OSD buffers, layers,
// palette, configuration of a panel, listeners and the faults (pool, resource).
#include "src/ui/display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_vout.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "tests/support/core_log_lines.h"

namespace {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
int cmd(mw_cmd_t code, mw_arg_t a = 0, mw_arg_t b = 0) { return mw_display_cmd(code, a, b); }
sim::vout_model& block() { return sim::harness_soc().vout(); }
// A register as the output has it once the DSP flushed the queued writes at its safe point.
uint32_t reg(uint32_t offset)
{
    vout_flush_pending();
    return block().reg(offset);
}

constexpr disp_mode_key_t LCD42{DISP_DEV_LCD, 42, 2, 0};

// A fresh middleware with the resource manager and d1, the dummy panel on VOUT 0.
template <typename F>
void with_display(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        comsvc_init();
        mw_registry_clear();
        mw_resource_forget();
        vout_init();
        lcd_clear(0);
        dummy_lcd_register();
        ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, A(&mw_resource_ops), 0), 0);
        ASSERT_EQ(cmd(DISP_REGISTER, A(&d1_ops.head)), 0);
        ASSERT_EQ(cmd(DISP_START), 0);
        body();
    });
}

disp_osd_buf_t osd_record(int vout = 0)
{
    disp_osd_buf_t o{};
    EXPECT_EQ(cmd(DISP_GET_OSD_BUF, mw_arg_t(vout), A(&o)), 0);
    return o;
}

disp_vout_dev_t device(int vout = 0)
{
    disp_vout_dev_t d{};
    EXPECT_EQ(cmd(DISP_GET_DEVICE, mw_arg_t(vout), A(&d)), 0);
    return d;
}

TEST(Display, FrontRegistersOnceAndReachesTheSevenSlots)
{
    with_display([] {
        EXPECT_EQ(cmd(DISP_REGISTER, A(&d1_ops.head)), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "Display has been registered.");
        uint32_t v = 9;
        EXPECT_EQ(cmd(DISP_GET_PARAM, DISP_PARAM_DOUBLE_BUFFER, A(&v)), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(cmd(DISP_SET_PARAM, DISP_PARAM_DOUBLE_BUFFER, 7), 0);
        EXPECT_EQ(cmd(DISP_GET_PARAM, DISP_PARAM_DOUBLE_BUFFER, A(&v)), 0);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(disp_get_param2(&v), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(cmd(DISP_SET_PARAM, DISP_PARAM_SECOND_OUTPUT, 1), -1); // get only
        EXPECT_EQ(cmd(DISP_GET_PARAM, 0xb7008009u, A(&v)), -1);
        EXPECT_EQ(cmd(DISP_OP6), 0);
        EXPECT_EQ(cmd(0xb7000007u, 0, 0), -1);
        EXPECT_EQ(cmd(0xb700002eu, 0, 0), -1);
        EXPECT_EQ(cmd(DISP_CMD_09, 0, 2), 0);
        EXPECT_EQ(cmd(DISP_CHECK_VOUT_STATE, 2, 1), -1); // no VOUT 2
        EXPECT_EQ(cmd(DISP_CHECK_VOUT_STATE, 0, 4), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "d1_check_vout_state: unsupport layer");
        mw_registry_clear();
        EXPECT_EQ(cmd(DISP_START), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "No Display was registered.");
    });
}

TEST(Display, OsdBufferPitchSizeAndReuse)
{
    struct pitch_case {
        int32_t w, h, pitch;
    };
    const pitch_case cases[] = {{320, 240, 1024}, {1024, 8, 1024}, {1280, 720, 1280}, {1290, 10, 1312},
                                {6, 4, 1024},     {1023, 2, 1024}, {1025, 2, 1056}};
    with_display([&] {
        for (const pitch_case& c : cases) {
            SCOPED_TRACE(c.w);
            ASSERT_EQ(disp_create_osd(0, c.w, c.h), 0);
            const disp_osd_buf_t o = osd_record();
            EXPECT_EQ(o.pitch, c.pitch);
            EXPECT_EQ(o.width, c.w);
            EXPECT_EQ(o.height, c.h);
            EXPECT_GE(o.size, c.pitch * c.h);
            uint8_t* addr = nullptr;
            EXPECT_EQ(cmd(DISP_GET_OSD_ADDR, 0, A(&addr)), 0);
            EXPECT_EQ(addr, o.buf1);
        }
        // The same size again neither allocates nor clears.
        ASSERT_EQ(disp_create_osd(0, 320, 240), 0);
        disp_osd_buf_t o = osd_record();
        o.buf1[5] = 0x5a;
        const std::vector<std::string> before = core_log_tail(1);
        ASSERT_EQ(disp_create_osd(0, 320, 240), 0);
        EXPECT_EQ(osd_record().buf1, o.buf1);
        EXPECT_EQ(o.buf1[5], 0x5a);
        EXPECT_EQ(core_log_tail(1), before);
        // A smaller one keeps the block and clears what it uses.
        ASSERT_EQ(disp_create_osd(0, 100, 100), 0);
        EXPECT_EQ(osd_record().buf1, o.buf1);
        EXPECT_EQ(o.buf1[5], 0);
        EXPECT_EQ(disp_create_osd(1, 10, 10), -1); // kind 1 sends nothing
    });
}

TEST(Display, AnOsdBufferThePoolCannotSupplyLeavesTheOldOne)
{
    with_display([] {
        ASSERT_EQ(disp_create_osd(0, 320, 240), 0);
        disp_osd_buf_t o = osd_record();
        ASSERT_EQ(disp_fill_osd(0, 0x33), 0);
        const disp_size_t huge{8000, 8000};
        EXPECT_EQ(cmd(DISP_CREATE_OSD, 0, A(&huge)), -1);
        EXPECT_NE(core_log_after("").size(), 0u);
        const disp_osd_buf_t after = osd_record();
        EXPECT_EQ(after.buf1, o.buf1);
        EXPECT_EQ(after.width, 320);
        EXPECT_EQ(after.pitch, 1024);
        EXPECT_EQ(after.buf1[1024 * 240 - 1], 0x33); // the old picture is still there
        // Sizes whose byte count does not fit a word are refused before any arithmetic.
        const disp_size_t wide{65535, 65535};
        EXPECT_EQ(cmd(DISP_CREATE_OSD, 0, A(&wide)), -1);
        const disp_size_t wrapping{65505, 1}; // a 16-bit pitch of 0
        EXPECT_EQ(cmd(DISP_CREATE_OSD, 0, A(&wrapping)), -1);
        const disp_size_t none{0, 10};
        EXPECT_EQ(cmd(DISP_CREATE_OSD, 0, A(&none)), -1);
        EXPECT_EQ(osd_record().buf1, o.buf1);
        // Growing a buffer many times gives each old block back: the pool never runs dry.
        for (int32_t rows = 1000; rows < 1100; ++rows)
            ASSERT_EQ(disp_create_osd(0, 1024, rows), 0) << rows;
    });
}

TEST(Display, DoubleBufferingFlipsAndClearsTheHiddenBuffer)
{
    with_display([] {
        ASSERT_EQ(disp_create_osd(0, 320, 4), 0);
        EXPECT_EQ(disp_flip_osd(), -1); // no double buffering
        ASSERT_EQ(disp_enable_double_buffer(), 0);
        ASSERT_EQ(disp_create_osd(0, 320, 8), 0);
        disp_osd_buf_t o = osd_record();
        ASSERT_EQ(o.shown, 1);
        ASSERT_EQ(o.buf2, o.buf1 + 1024 * 8);
        ASSERT_EQ(disp_fill_osd(0, 0x44), 0); // the hidden buffer 2 now, buffer 1 later
        EXPECT_EQ(o.buf2[0], 0x44);
        EXPECT_EQ(o.buf1[0], 0);
        ASSERT_EQ(disp_flip_osd(), 0);
        uint32_t shown = 0;
        EXPECT_EQ(cmd(DISP_GET_PARAM, DISP_PARAM_SHOWN_BUFFER, A(&shown)), 0);
        EXPECT_EQ(shown, 2u);
        EXPECT_EQ(o.buf1[1024 * 8 - 1], 0x44); // the pending clear
        EXPECT_EQ(osd_record().pending_clear, 0);
        ASSERT_EQ(cmd(DISP_STOP), 0);
        EXPECT_EQ(disp_flip_osd(), -1); // the module is not active
    });
}

TEST(Display, LayerRequestsOutsideTheMaskAreRefused)
{
    with_display([] {
        struct mask_case {
            mw_cmd_t code;
            uint32_t mask;
            int result;
            const char* message;
        };
        const mask_case cases[] = {
            {DISP_ENABLE_LAYER, 0x10, -1, "Enable display layer : does not support layer 16"},
            {DISP_ENABLE_LAYER, 0x20, -1, "Enable display layer : does not support layer 32"},
            {DISP_ENABLE_LAYER, 0, -1, "Enable display layer : no parameter"},
            {DISP_DISABLE_LAYER, 0x20, -1, "Disable display layer : does not support layer 32"},
            {DISP_DISABLE_LAYER, 0, -1, "Disable display layer : no parameter"},
        };
        for (const mask_case& c : cases) {
            EXPECT_EQ(cmd(c.code, 0, c.mask), c.result) << c.message;
            EXPECT_EQ(core_log_tail(1).at(0), c.message);
        }
        EXPECT_EQ(disp_disable_layer(1), 1); // no device
    });
}

TEST(Display, ConfiguringThePanelProgramsTheOutputAndTellsListeners)
{
    static std::vector<std::string> events;
    events.clear();
    disp_notify_t n{};
    n.pre_change = [](int v) { events.push_back("pre " + std::to_string(v)); };
    n.post_change = [](int v) { events.push_back("post " + std::to_string(v)); };
    n.pre_layer = [](int v) { events.push_back("pre-layer " + std::to_string(v)); };
    n.post_layer = [](int v) { events.push_back("post-layer " + std::to_string(v)); };
    n.on_event2 = n.on_event3 = n.on_event6 = n.on_event7 = n.on_event8 = n.on_event9 = 1;
    n.phase = 1;
    with_display([&] {
        ASSERT_EQ(cmd(DISP_ADD_LISTENER, A(&n)), 0);
        ASSERT_EQ(cmd(DISP_ADD_LISTENER, A(&n)), 0); // no duplicate
        ASSERT_EQ(disp_create_osd(0, 320, 120), 0);
        ASSERT_EQ(disp_enable_layer(DISP_LAYER_OSD), 0);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        EXPECT_EQ(disp_last_device_type(), DISP_DEV_LCD);
        // Post-change handlers only for their phase: event 3 phase 1.
        EXPECT_EQ(events, (std::vector<std::string>{"post-layer 0", "pre 0", "post 0"}));
        const disp_vout_dev_t d = device();
        EXPECT_EQ(d.key.mode, 42u);
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 240);
        EXPECT_EQ(d.scan, 2);
        EXPECT_EQ(d.output_on, 1);
        EXPECT_EQ(d.osd_win_count, 6); // the 3 x 2 grid
        EXPECT_EQ(d.osd_win[4].x, 213);
        EXPECT_EQ(d.osd_win[4].y, 120);
        EXPECT_EQ(disp_check_vout_state(0, DISP_LAYER_OSD), 1);
        EXPECT_EQ(disp_check_vout_state(0, DISP_LAYER_OUTPUT), 1);
        EXPECT_EQ(cmd(DISP_IS_SET_UP, 0), 1);
        // The OSD buffer, half the output's width, is doubled across and down and centred.
        const disp_osd_buf_t o = osd_record();
        EXPECT_EQ(o.hzoom, 2);
        EXPECT_EQ(o.vzoom, 2);
        EXPECT_EQ(block().reg(0x45c) & 0x10ff, 0x1011u);
        const uint32_t ax = block().reg(0x418) & 0xfff, ay = block().reg(0x418) >> 16 & 0xfff;
        EXPECT_EQ(block().reg(0x460), ax | ay << 16);
        EXPECT_EQ(block().reg(0x464), (ax + 639) | (ay + 239) << 16);
        EXPECT_EQ(block().reg(0x428), 0x108080u);
        // The same device and mode again only changes the aspect.
        EXPECT_EQ(disp_config_device(DISP_DEV_LCD, 42, 1, 0), 1);
        EXPECT_EQ(device().key.aspect, 1);
        // Flip mode 2 sets the mirror bit on the output that is on; 3 is no mirror mode.
        EXPECT_EQ(disp_set_osd_mode(2), 0);
        EXPECT_EQ(reg(0x438) & (1u << 11), 1u << 11);
        EXPECT_EQ(device().flip_mode, 2);
        EXPECT_EQ(disp_set_osd_mode(3), 0);
        EXPECT_EQ(core_log_tail(1).at(0), "unsupport mode!");
        // Blend levels are held to 0-15.
        EXPECT_EQ(disp_set_osd_blend(0, 40), 0);
        EXPECT_EQ(reg(0x45c) >> 8 & 15, 15u);
        EXPECT_EQ(osd_record().blend, 15);
        EXPECT_EQ(disp_set_osd_blend(0, 4), 0);
        EXPECT_EQ(reg(0x45c) >> 8 & 15, 4u);
        // Switching the whole output off twice.
        events.clear();
        EXPECT_EQ(disp_disable_layer(0x10), 0);
        EXPECT_EQ(disp_check_vout_state(0, DISP_LAYER_OUTPUT), 0);
        EXPECT_EQ(device().key.type, DISP_DEV_NONE);
        EXPECT_EQ(cmd(DISP_IS_SET_UP, 0), 0);
        EXPECT_EQ(disp_disable_layer(0x10), 1);
        EXPECT_EQ(events, (std::vector<std::string>{"pre-layer 0", "post-layer 0"}));
        ASSERT_EQ(cmd(DISP_REMOVE_LISTENER, A(&n)), 0);
        EXPECT_EQ(cmd(DISP_REMOVE_LISTENER, A(&n)), -1);
    });
}

// Configuring a device puts the output on the first clock source as a clock-source restart does:
// the DSP's echo set-up off first, then the selector and control bit 20.
TEST(Display, ConfiguringTurnsTheEchoOffAndTakesTheFirstClockSource)
{
    with_display([&] {
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        // Before the DSP boots its commands collect in the default list, each printed.
        dsp_cmd_log_enable(1);
        dsp_set_default_cmd_mode(1);
        vout_set_bit20(0, 1); // as the second clock source leaves it
        printk("-- configure --");
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        const std::vector<std::string> after = core_log_after("-- configure --");
        dsp_set_default_cmd_mode(0);
        dsp_cmd_log_enable(0);
        const auto echo = std::find(after.begin(), after.end(), "[default_cmd]: hd echo setup command");
        ASSERT_NE(echo, after.end());
        ASSERT_GE(std::distance(echo, after.end()), 3);
        EXPECT_EQ(*(echo + 1), "DSP_LOG: cmd_code = 0x100A");
        EXPECT_EQ(*(echo + 2), "DSP_LOG: enable = 0x0");
        EXPECT_EQ(device().clock_source, 1);
        EXPECT_EQ(reg(0x400) & (1u << 20), 0u);
    });
}

TEST(Display, TenListenersAtMost)
{
    std::vector<disp_notify_t> many(11);
    with_display([&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(cmd(DISP_ADD_LISTENER, A(&many[size_t(i)])), 0);
        EXPECT_EQ(cmd(DISP_ADD_LISTENER, A(&many[10])), -1);
        EXPECT_EQ(cmd(DISP_REMOVE_LISTENER, A(&many[3])), 0);
        EXPECT_EQ(cmd(DISP_ADD_LISTENER, A(&many[10])), 0);
    });
}

TEST(Display, AResourceThatIsNeverFreedEndsTheWaitWithAMessage)
{
    with_display([] {
        ASSERT_EQ(mw_resource_cmd(MW_RES_REQUEST, 0xb8008000u, 0), 0); // someone holds it
        const sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), -1);
        EXPECT_GE(sim::clock_now() - t0, 4990 * sim::MS);
        EXPECT_LT(sim::clock_now() - t0, 6 * sim::SEC);
        EXPECT_EQ(core_log_tail(1).at(0), "Display: display resource not granted within 5000 ms");
        EXPECT_EQ(device().output_on, 0);
        mw_resource_cmd(MW_RES_RELEASE, 0xb8008000u, 0);
        EXPECT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
    });
}

TEST(Display, PaletteBecomesTheClutAndTheRecordsTable)
{
    std::vector<uint8_t> rgb(768), alpha(256);
    for (unsigned i = 0; i < 768; ++i)
        rgb[i] = uint8_t(i * 7);
    for (unsigned i = 0; i < 256; ++i)
        alpha[i] = uint8_t(15 - i % 16);
    with_display([&] {
        block().trace_take();
        ASSERT_EQ(disp_set_palette(rgb.data(), alpha.data()), 0);
        const auto t = block().trace_take();
        ASSERT_EQ(t.size(), 256u);
        const disp_osd_buf_t o = osd_record();
        EXPECT_EQ(o.rgb_palette, rgb.data());
        EXPECT_EQ(o.alpha_table, alpha.data());
        for (unsigned i = 0; i < 256; ++i) {
            EXPECT_EQ(t[i].first, 0x800 + 4 * i);
            EXPECT_EQ(t[i].second, vout_rgb_to_ycc(&rgb[3 * i], alpha[i], 0));
            EXPECT_EQ(t[i].second & 0xffffff, uint32_t(o.ycc[i][0]) << 16 | o.ycc[i][1] << 8 | o.ycc[i][2]);
        }
    });
}

TEST(Display, PresetsLayoutsAndOsdSizesFollowTheModeKey)
{
    struct match_case {
        disp_mode_key_t a, b;
        bool match;
    };
    const match_case cases[] = {
        {{0, 42, 2, 0}, {0, 42, 2, 0}, true},       {{0, 42, 2, 0}, {0xfe, 42, 2, 0}, true},
        {{0, 42, 2, 0}, {1, 42, 2, 0}, false},      {{0, 42, 2, 0}, {0, 42 | 0x88000, 2, 0}, true},
        {{0, 42, 2, 0}, {0, 41, 2, 0}, false},      {{0, 42, 0, 0}, {0, 42, 1, 0}, true},
        {{0, 42, 2, 0}, {0, 42, 1, 0}, false},      {{0, 42, 2, 3}, {0, 42, 2, 0xfe}, true},
        {{0, 42, 2, 3}, {0, 42, 2, 4}, false},      {{0xff, 42, 2, 0}, {0xff, 42, 2, 0}, false},
    };
    for (const match_case& c : cases)
        EXPECT_EQ(disp_key_match(c.a, c.b), c.match) << c.a.type << " " << c.b.type << " " << c.b.mode;
    with_display([] {
        const disp_win_t video{11, 4, 322, 200};
        ASSERT_EQ(disp_set_osd_windows(LCD42, 1, &video), 0); // one window: the video preset
        const disp_win_t grid[2] = {{0, 0, 320, 240}, {320, 0, 320, 240}};
        ASSERT_EQ(disp_set_osd_windows(LCD42, 2, grid), 0);
        ASSERT_EQ(disp_attach_buffer(LCD42, 318, 200), 0);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        disp_vout_dev_t d = device();
        EXPECT_EQ(d.preset_in_use[0], 1);
        EXPECT_EQ(d.layer_win[0].x, 12); // made even
        EXPECT_EQ(d.layer_win[0].w, 320); // a multiple of 4
        EXPECT_EQ(d.osd_win_count, 2);
        EXPECT_EQ(d.osd_win[1].x, 320);
        disp_size_t s{};
        EXPECT_EQ(cmd(DISP_GET_OSD_SIZE, 0, A(&s)), 0);
        EXPECT_EQ(s.width, 320); // rounded up to a multiple of 4
        EXPECT_EQ(s.height, 200);
        disp_win_t shown{};
        EXPECT_EQ(disp_get_display_window(&shown), 0);
        EXPECT_EQ(shown.w, 320);
        EXPECT_EQ(shown.h, 200);
        ASSERT_EQ(disp_remove_osd_window(LCD42), 0);
        d = device();
        EXPECT_EQ(d.layer_win[0].w, 640);
        EXPECT_EQ(d.preset_in_use[0], 0);
        ASSERT_EQ(disp_detach_buffer(LCD42), 0);
        EXPECT_EQ(cmd(DISP_GET_OSD_SIZE, 0, A(&s)), 0);
        EXPECT_EQ(s.width, 640);
        EXPECT_EQ(s.height, 240);
    });
}

TEST(Display, ColourSpaceSelectorsOfTheLcdModes)
{
    with_display([] {
        EXPECT_EQ(disp_set_csc(0, 0), 0); // no video layer: nothing
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO), 0);
        struct csc_case {
            uint32_t selector, first;
        };
        const csc_case cases[] = {{0x00010001, 0x1ea70400}, {0x00010000, 0x1ed80370}, {0x00000001, 0x1e6f04a8}};
        for (const csc_case& c : cases) {
            block().trace_take();
            EXPECT_EQ(cmd(DISP_SET_CSC, 0, c.selector), 0);
            const auto t = block().trace_take();
            ASSERT_EQ(t.size(), 9u);
            EXPECT_EQ(t[0], std::make_pair(0x66cu, c.first));
            EXPECT_EQ(t[6], std::make_pair(0x684u, 0x00ff0000u));
        }
    });
}

// The output interrupt's service as a cyclic handler: the frames of a running output.
void frames_run(VP_INT) { iav_vout_service(0); }

TEST(Display, RecoveryBringsTheOutputBackOnTheFirstClockAndRebuildsWhenNoFramesCome)
{
    static std::vector<std::string> events;
    events.clear();
    disp_notify_t n{};
    n.pre_change = [](int v) { events.push_back("pre " + std::to_string(v)); };
    n.post_change = [](int v) { events.push_back("post " + std::to_string(v)); };
    n.on_event4 = n.on_event5 = 1;
    n.phase = 1;
    with_display([&] {
        // The DSP interface's output handshake flags (no DSP booted: no frames by themselves).
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        ASSERT_EQ(cmd(DISP_ADD_LISTENER, A(&n)), 0);
        // No frames at all: the DSP is kicked, the output rebuilt twice, and the answer is -1.
        EXPECT_EQ(cmd(DISP_RECOVER, 0), -1);
        EXPECT_EQ(readl(0x70104000u), 0x101u);
        EXPECT_EQ(device().clock_source, 1);
        EXPECT_EQ(reg(0x400) & (1u << 20), 0u);
        EXPECT_EQ(device().key.type, DISP_DEV_LCD); // rebuilt with its own device
        writel(0x70104000u, 0);

        // With the output's frames running.
        const T_CCYC c{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = frames_run, .cyctim = 17, .cycphs = 17};
        const ER_ID cyc = acre_cyc(&c);
        ASSERT_GT(cyc, 0);
        dly_tsk(100); // the output counts as running after its first frames
        const disp_clock_t two{2, 0}, two_again{2, 0}, one_forced{1, 1};
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&two)), 0);
        EXPECT_EQ(device().clock_source, 2);
        EXPECT_EQ(reg(0x400) & (1u << 20), 1u << 20);
        EXPECT_EQ(events, (std::vector<std::string>{"pre 0", "post 0"})); // event 4, event 5 phase 1
        events.clear();
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&two_again)), 0); // unchanged, not forced: nothing
        EXPECT_TRUE(events.empty());
        // Frames that move: back on clock source 1 at the first watch, no kick.
        EXPECT_EQ(cmd(DISP_RECOVER, 0), 0);
        EXPECT_EQ(readl(0x70104000u), 0u);
        EXPECT_EQ(device().clock_source, 1);
        EXPECT_EQ(reg(0x400) & (1u << 20), 0u);
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&one_forced)), 0); // forced: restarted anyway
        EXPECT_EQ(events, (std::vector<std::string>{"pre 0", "post 0"}));
        const disp_clock_t bad{7, 1};
        EXPECT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&bad)), -1);

        // The frames stop: a restart on clock source 2 fails and the recovery takes the output
        // back to source 1; forced, the restart is left as it is.
        ASSERT_EQ(stp_cyc(ID(cyc)), E_OK);
        const disp_clock_t two_forced{2, 1};
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&two_forced)), 0);
        EXPECT_EQ(device().clock_source, 2);
        const disp_clock_t one{1, 0};
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&one)), 0);
        ASSERT_EQ(cmd(DISP_SET_CLOCK_SOURCE, 0, A(&two)), 0);
        EXPECT_EQ(device().clock_source, 1);
        EXPECT_EQ(readl(0x70104000u), 0x101u);
    });
}

// The DSP as the recovery finds it: stalled, its frames moving again only once the kick word
// holds 0x101.
bool g_stalled = false;
void frames_after_kick(VP_INT)
{
    if (!g_stalled || readl(0x70104000u) == 0x101u)
        iav_vout_service(0);
}

TEST(Display, RecoveryOfAStalledOutputEndsWithTheFirstKick)
{
    with_display([] {
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        g_stalled = false;
        const T_CCYC c{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = frames_after_kick, .cyctim = 17, .cycphs = 17};
        const ER_ID cyc = acre_cyc(&c);
        ASSERT_GT(cyc, 0);
        dly_tsk(100); // the output counts as running after its first frames
        g_stalled = true;
        writel(0x70104000u, 0);
        // The first watch sees no frames; the kick brings them back: 0, without a rebuild.
        EXPECT_EQ(cmd(DISP_RECOVER, 0), 0);
        EXPECT_EQ(readl(0x70104000u), 0x101u);
        EXPECT_EQ(device().clock_source, 1);
        ASSERT_EQ(stp_cyc(ID(cyc)), E_OK);
        g_stalled = false;
        writel(0x70104000u, 0);
    });
}

} // namespace
