// Display output selection of the recording applets: the mode each output can show for the one
// wanted, the mode of each resolution, the colour conversion, the playback checks; then through
// the real display module and output drivers, what the VOUT model is programmed with for the
// LCD, composite and HDMI outputs, the OSD window presets, and the HDMI hot-plug line reaching
// the application queue.
#include "src/app/app_disp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/soc/hdmi.h"
#include "sim/soc/vout.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "src/app/app_power_key.h"
#include "src/comsvc/rct/rct.h"
#include "src/app/app_option.h"
#include "src/app/app_profile.h"
#include "src/app/app_project_setup.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"
#include "tests/support/core_log_lines.h"

namespace app_disp_test {

// NTSC slots: vm_a 0, vm_b 3, vm_c 12, vm_d 1, vm_e 2, vm_tv 5; the LCD 34.
constexpr uint32_t A = 0, B = 3, C = 12, D = 1, E = 2, TV = 5, LCD = 34;
constexpr uint32_t bit(uint32_t m) { return 1u << m; }

bool printed(const std::string& text, int n = 40)
{
    for (const std::string& l : core_log_tail(n))
        if (l == text)
            return true;
    return false;
}

// A fresh status and preference record with the NTSC mode table.
void fresh_status()
{
    app_test::reset_app_state();
    sys_status.pref->tv_type = 0;
    sys_status.pref->video_system = 0;
    app_mode_table_init(0, 0);
    app_init_vout_modes();
    app_disp_state_reset();
    // As the start-up leaves it: no forced mode.
    sys_status.disp_forced = uint8_t(app_vm(APP_VM_FORCED_NEUTRAL));
}

template <typename F>
void in_task(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        fresh_status();
        body();
    });
}

TEST(app_disp, output_mode_for_the_wanted_one)
{
    struct Case {
        const char* name;
        uint8_t vout, tv_kind;
        uint32_t caps, wanted, mode;
        uint8_t disp_class; // 0: unchanged (starts at 9)
        const char* message;
    };
    const Case cases[] = {
        {"LCD always shows its own mode", 0, 0, 0, A, LCD, 9, nullptr},
        {"composite, kind 0: the TV mode", 1, 0, 0, A, TV, 1, nullptr},
        {"composite, kind 1: vm_a becomes vm_b", 1, 1, 0, A, B, 2, nullptr},
        {"composite, kind 1: vm_c becomes vm_b", 1, 1, 0, C, B, 2, nullptr},
        {"composite, kind 1: vm_d stays", 1, 1, 0, D, D, 2, nullptr},
        {"composite, kind 1: the TV mode is standard", 1, 1, 0, TV, TV, 1, nullptr},
        {"HDMI: vm_a always drops to vm_b", 2, 0, bit(A) | bit(B), A, B, 2, nullptr},
        {"HDMI without vm_b and vm_d ends at vm_e", 2, 0, bit(A) | bit(E) | bit(TV), A, E, 2, nullptr},
        {"HDMI: vm_c without its bit goes to vm_b", 2, 0, bit(B), C, B, 2, nullptr},
        {"HDMI: vm_b without its bit goes to vm_d", 2, 0, bit(D) | bit(E) | bit(TV), B, D, 2, nullptr},
        {"HDMI: vm_d without its bit goes to vm_e", 2, 0, bit(E) | bit(TV), D, E, 2, nullptr},
        {"HDMI: vm_c the sink has stays", 2, 0, bit(C), C, C, 2, nullptr},
        {"HDMI with the TV mode only", 2, 0, bit(TV), B, TV, 1, nullptr},
        {"HDMI with nothing falls to the LCD", 2, 0, 0, B, LCD, 9,
         "HDMI capability does not meet requirement, use LCD"},
        {"HDMI: a mode above 31 is never in the word", 2, 0, 0xffffffffu & ~bit(TV), 34, LCD, 9,
         "HDMI capability does not meet requirement, use LCD"},
        {"no output: the wanted mode", 0xff, 0, 0, D, D, 9, nullptr},
    };
    in_task([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_status.vout = c.vout;
            sys_status.tv_kind = c.tv_kind;
            sys_status.disp_caps = c.caps;
            sys_status.disp_class = 9;
            printk("-- %s", c.name);
            EXPECT_EQ(app_select_disp_mode(c.wanted), c.mode);
            EXPECT_EQ(sys_status.disp_class, c.disp_class);
            const auto after = core_log_after(std::string("-- ") + c.name);
            EXPECT_EQ(after.empty() ? std::string() : after[0], c.message ? std::string(c.message) : std::string());
        }
    });
}

TEST(app_disp, output_mode_of_each_resolution)
{
    struct Case {
        uint32_t res;
        uint8_t sensor_mode;
        uint32_t mode;
    };
    const Case cases[] = {
        {1, 1, A},    {4, 1, A},    {16, 1, A},  {3, 1, B},    {6, 1, B},   {18, 1, B},   {2, 1, C},
        {5, 1, C},    {7, 1, D},    {8, 1, D},   {9, 1, E},    {20, 1, E},  {21, 1, E},   {23, 100, E},
        {23, 116, E}, {23, 1, A},   {23, 3, D},  {23, 9, TV},  {0, 1, TV},  {10, 1, TV},  {15, 1, TV},
        {17, 1, TV},  {19, 1, TV},  {22, 1, TV}, {24, 1, TV},  {27, 1, TV}, {40, 0, TV},  {40, 5, TV},
        {40, 2, A},   {40, 7, A},   {40, 8, D},  {40, 4, D},   {40, 9, TV}, {1, 11, TV},  {9, 12, TV},
    };
    in_task([&] {
        for (const Case& c : cases) {
            sys_status.pref->video_resolution = c.res;
            sys_status.sensor_mode = c.sensor_mode;
            EXPECT_EQ(app_get_disp_mode_for_res(), c.mode) << "resolution " << c.res << " sensor " << int(c.sensor_mode);
        }
    });
}

TEST(app_disp, pal_slots_and_the_display_kept_while_recording)
{
    in_task([] {
        sys_status.pref->tv_type = 1;
        app_init_vout_modes();
        const uint32_t pal[] = {9, 8, 11, 7, 4, 6};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(app_vm(APP_VM_A + i), pal[i]) << i;
        sys_status.pref->tv_type = 0;
        app_init_vout_modes();
        EXPECT_EQ(app_vm(APP_VM_TV), TV);

        struct Case {
            uint32_t mode;
            uint8_t vout, tv_kind;
            uint32_t res;
            uint8_t mapped;
        };
        const Case cases[] = {
            {B, 2, 0, 3, 0},   {D, 0, 0, 30, 0},  {TV, 2, 0, 1, 0},  {TV, 2, 0, 8, 0}, {TV, 2, 0, 9, 1},
            {TV, 2, 0, 0, 1},  {E, 1, 1, 5, 0},   {E, 1, 0, 5, 1},   {LCD, 0, 0, 5, 1}, {LCD, 1, 1, 2, 0},
        };
        for (const Case& c : cases) {
            sys_status.vout = c.vout;
            sys_status.tv_kind = c.tv_kind;
            sys_status.pref->video_resolution = c.res;
            sys_status.disp_mode_mapped = 7;
            app_map_disp_mode(c.mode);
            EXPECT_EQ(sys_status.disp_mode_mapped, c.mapped)
                << "mode " << c.mode << " vout " << int(c.vout) << " res " << c.res;
        }
    });
}

TEST(app_disp, colour_conversion_selector)
{
    struct Case {
        uint8_t color_space, preview_input, out_mode, vout;
        uint32_t selector;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},       {1, 0, 0, 0, 0x10000}, {2, 0, 0, 0, 0},       {2, 1, 0, 0, 0x10000},
        {0, 0, 1, 2, 1},       {0, 0, 2, 0, 1},       {0, 0, 2, 2, 0},       {1, 1, 1, 1, 0x10001},
    };
    in_task([&] {
        for (const Case& c : cases) {
            sys_status.video_color_space = c.color_space;
            sys_status.preview_input = c.preview_input;
            sys_status.vout_color_mode = c.out_mode;
            sys_status.vout = c.vout;
            EXPECT_EQ(app_csc_selector(), c.selector) << int(c.color_space) << int(c.preview_input) << int(c.out_mode)
                                                      << int(c.vout);
        }
    });
}

TEST(app_disp, playback_checks_and_output_modes_follow_the_core_clock)
{
    struct check_case {
        uint32_t core_hz;
        uint8_t fast_core;
        int cavlc;
        uint32_t width, fps;
        int32_t result;
        const char* message;
    };
    const char* const NO_1080 = "The V7/V7s/V7M core frequency under 135MHz does not support 1080p/i decode";
    const char* const NO_720P60 = "The V7/V7s/V7M core frequency under 135MHz does not support 720p60 decode";
    const check_case checks[] = {
        {216000000, 0, 0, 640, 30, -1, "Not support CAVLC. Cannot playback it"},
        {216000000, 0, 1, 1920, 30, 0, nullptr},
        {216000000, 1, 0, 1280, 60, 0, nullptr},
        {135000000, 1, 0, 1920, 30, -1, NO_1080},
        {135000000, 1, 0, 1440, 30, -1, NO_1080},
        {135000000, 1, 0, 1280, 60, -1, NO_720P60},
        {135000000, 1, 0, 1280, 30, 0, nullptr},
        {135000000, 1, 0, 848, 60, 0, nullptr},
    };
    struct mode_case {
        uint32_t core_hz, width;
        int interlaced;
        uint32_t fps, mode;
    };
    const mode_case modes[] = {
        {135000000, 848, 1, 30, E}, {216000000, 848, 1, 30, D}, {135000000, 848, 0, 30, D},
        {216000000, 320, 0, 30, TV}, {216000000, 720, 1, 30, E}, {216000000, 1280, 0, 60, D},
        {216000000, 1920, 0, 30, B}, {216000000, 1440, 1, 30, C}, {216000000, 1920, 1, 60, A},
        {216000000, 1000, 0, 30, 77},
    };
    in_task([&] {
        sys_status.disp_default = 77;
        for (const check_case& c : checks) {
            const uint32_t hz = pll_set_core_freq(c.core_hz);
            sys_status.decode_fast_core = c.fast_core;
            printk("-- check");
            EXPECT_EQ(app_check_decode_capability(c.cavlc, c.width, c.fps), c.result)
                << hz << " Hz, width " << c.width << " at " << c.fps;
            const auto after = core_log_after("-- check");
            EXPECT_EQ(after.empty() ? std::string() : after[0], c.message ? std::string(c.message) : std::string());
        }
        for (const mode_case& c : modes) {
            pll_set_core_freq(c.core_hz);
            EXPECT_EQ(app_get_playback_vout_mode(c.width, c.interlaced, c.fps), c.mode)
                << c.width << (c.interlaced ? "i" : "p") << c.fps << " at " << rct_get_core_freq();
        }
    });
}

// ---- through the display module and the output drivers --------------------------------------

sim::vout_model& vout_block() { return sim::harness_soc().vout(); }
sim::hdmi_model& hdmi_tx() { return sim::harness_soc().hdmi(); }

struct active_size {
    uint32_t width, height;
};
active_size vout_active()
{
    vout_flush_pending();
    const uint32_t s = vout_block().reg(sim::VOUT_ACTIVE_START), e = vout_block().reg(sim::VOUT_ACTIVE_END);
    return {(e & 0xfff) - (s & 0xfff) + 1, (e >> 16 & 0xfff) - (s >> 16 & 0xfff) + 1};
}

disp_vout_dev_t display_device()
{
    disp_vout_dev_t d{};
    EXPECT_EQ(mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&d)), 0);
    return d;
}

// The board with its outputs as the camera boots them (the panel, the composite encoder, the
// HDMI transmitter), the display module registered and started, the application's records fresh.
template <typename F>
void with_outputs(F body)
{
    app_test::with_board([&](sim::board& pcb) {
        idc_init();
        vout_init();
        aucodec_create_adda_flag();
        lcd_drv_init();
        tve_drv_init();
        hdmi_drv_init();
        mw_resource_forget();
        ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0), 0);
        ASSERT_EQ(mw_display_cmd(DISP_REGISTER, reinterpret_cast<mw_arg_t>(&d1_ops.head), 0), 0);
        ASSERT_EQ(mw_display_cmd(DISP_START, 0, 0), 0);
        app_timer_init();
        fresh_status();
        body(pcb);
    });
}

// A television on the HDMI socket, checked as the application checks it before choosing.
void plug_tv()
{
    hdmi_tx().plug(sim::HDMI_BUILTIN_EDID);
    dly_tsk(1200);
    uint32_t status = 0;
    ASSERT_GE(disp_hdmi_check(&status), 0);
    sys_status.disp_caps = hdmi_status()->video_caps;
}

TEST(app_disp, each_output_is_programmed_with_the_selected_mode)
{
    struct Case {
        const char* name;
        uint8_t vout, tv_kind, hdmi;
        uint32_t wanted;
        int32_t device;
        uint32_t mode;
        active_size size;
    };
    const Case cases[] = {
        {"LCD panel", 0, 0, 0, A, DISP_DEV_LCD, LCD, {960, 240}},
        // 480i: one field of doubled pixels.
        {"composite, standard", 1, 0, 0, A, DISP_DEV_TV, TV, {1440, 240}},
        // 1080i: one field.
        {"HDMI television: vm_a drops to vm_b", 2, 0, 1, A, DISP_DEV_HDMI, B, {1920, 540}},
        {"HDMI television: vm_d as asked", 2, 0, 1, D, DISP_DEV_HDMI, D, {1280, 720}},
        // The selection ran for the LCD before the plugged jack moved the output to HDMI: the
        // panel keeps showing its mode.
        {"LCD selected, then the HDMI jack", 0, 0, 1, D, DISP_DEV_LCD, LCD, {960, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_outputs([&](sim::board&) {
            if (c.hdmi)
                plug_tv();
            sys_status.vout = c.vout;
            sys_status.tv_kind = c.tv_kind;
            sys_status.hdmi_plugin_flag = c.hdmi;
            EXPECT_GE(VMP_set_disp_device(c.wanted), 0);
            EXPECT_EQ(sys_status.disp_mode, c.mode);
            EXPECT_EQ(sys_status.disp_wanted, c.wanted);
            EXPECT_EQ(sys_status.vout, c.hdmi ? 2 : c.vout);
            const disp_vout_dev_t d = display_device();
            EXPECT_EQ(d.key.type, c.device);
            EXPECT_EQ(d.key.mode & 0x7fff, c.mode);
            const active_size s = vout_active();
            EXPECT_EQ(s.width, c.size.width);
            EXPECT_EQ(s.height, c.size.height);
        });
    }
}


// The first LCD configuration after power-on leaves the panel dark; from the second on the panel
// is switched on and the wake handler runs in slot 3. The same mode, kind and output again changes
// nothing; another device takes the graphics layout 0 and the back-light off.
TEST(app_disp, lcd_power_ups_and_repeated_requests)
{
    with_outputs([](sim::board&) {
        sys_status.vout = 0;
        sys_status.pref->lcd_adj1 = 60;
        bsp_lcd_backlight(1);
        printk("-- first");
        ASSERT_EQ(VMP_set_disp_device(LCD), 0);
        EXPECT_TRUE(printed("Don't turn on LCD when start up"));
        EXPECT_EQ(app_timer_slot(3).handler[0], nullptr);
        // Asked again: nothing to do, nothing printed.
        printk("-- again");
        EXPECT_EQ(VMP_set_disp_device(LCD), 0);
        EXPECT_TRUE(core_log_after("-- again").empty());
        // The composite output, then the LCD a second time.
        sys_status.vout = 1;
        ASSERT_GE(VMP_set_disp_device(TV), 0);
        EXPECT_EQ(display_device().key.type, DISP_DEV_TV);
        EXPECT_EQ(bsp_backlight_state(), 0);
        sys_status.vout = 0;
        printk("-- second");
        ASSERT_GE(VMP_set_disp_device(LCD), 0);
        EXPECT_FALSE(printed("Don't turn on LCD when start up", 20));
        EXPECT_EQ(app_timer_slot(3).handler[0], &app_lcd_wake_handler);
        EXPECT_EQ(display_device().key.type, DISP_DEV_LCD);
    });
}

// A forced mode replaces the wanted one unless it is the neutral value; the wanted one is kept.
TEST(app_disp, forced_mode_and_no_output)
{
    with_outputs([](sim::board&) {
        sys_status.vout = 1;
        sys_status.tv_kind = 1;
        sys_status.disp_forced = uint8_t(D);
        // Face detection running on the preview: its timer goes with the old output.
        sys_status.sensor_mode = 1;
        sys_status.pref->face_detect = 1;
        sys_status.face_detect_state = 3;
        ASSERT_EQ(app_timer_register(4, app_face_timer_handler), 0);
        ASSERT_GE(VMP_set_disp_device(B), 0);
        EXPECT_EQ(sys_status.face_detect_state, 0);
        EXPECT_EQ(app_timer_slot(4).handler[0], nullptr);
        EXPECT_EQ(sys_status.disp_wanted, B);
        EXPECT_EQ(sys_status.disp_mode, D);
        sys_status.disp_forced = uint8_t(app_vm(APP_VM_FORCED_NEUTRAL));
        sys_status.vout = 0xff;
        const disp_vout_dev_t before = display_device();
        EXPECT_EQ(VMP_set_disp_device(B), 0);
        EXPECT_EQ(display_device().key.type, before.key.type);
        // No output: the layer stays as it is on enable.
        ASSERT_EQ(disp_enable_layer(APP_DISP_LAYER_1), 0);
        ASSERT_EQ(disp_disable_layer(APP_DISP_LAYER_1), 0);
        app_disp_enable_layer(APP_DISP_LAYER_1);
        EXPECT_EQ(display_device().layers & APP_DISP_LAYER_1, 0u);
        sys_status.vout = 1;
        app_disp_enable_layer(APP_DISP_LAYER_1);
        EXPECT_EQ(display_device().layers & APP_DISP_LAYER_1, APP_DISP_LAYER_1);
    });
}

// The window presets of a recording resolution reach the composite output when it shows the TV
// mode; removing them gives the output's full windows back.
TEST(app_disp, osd_windows_of_the_recording_resolutions)
{
    struct Case {
        uint32_t res;
        uint8_t tv_type, sensor_mode;
        disp_win_t video, osd; // w 0: no preset
    };
    const Case cases[] = {
        {11, 0, 1, {180, 120, 352, 240}, {180, 144, 352, 288}},
        {13, 0, 1, {0, 0, 720, 480}, {0, 48, 720, 480}},
        {14, 0, 1, {40, 0, 640, 480}, {40, 48, 640, 480}},
        {26, 0, 1, {200, 120, 320, 240}, {200, 168, 320, 240}},
        {21, 1, 103, {0, 0, 720, 480}, {0, 48, 720, 480}},
        {22, 1, 1, {0, 0, 720, 480}, {0, 49, 720, 480}},
        {21, 0, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {1, 0, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.res);
        with_outputs([&](sim::board&) {
            sys_status.pref->video_resolution = c.res;
            sys_status.pref->tv_type = c.tv_type;
            app_mode_table_init(0, c.tv_type);
            sys_status.pref->mode = 2; // no re-application from the slots
            app_init_vout_modes();
            sys_status.sensor_mode = c.sensor_mode;
            ASSERT_EQ(disp_create_osd(0, 720, 480), 0);
            ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO | DISP_LAYER_OSD), 0);
            app_set_osd_windows();
            sys_status.vout = 1;
            ASSERT_GE(VMP_set_disp_device(app_vm(APP_VM_TV)), 0);
            disp_vout_dev_t d = display_device();
            if (c.video.w) {
                EXPECT_EQ(d.preset_in_use[0], 1);
                EXPECT_EQ(d.layer_win[0].x, c.video.x);
                EXPECT_EQ(d.layer_win[0].y, c.video.y);
                EXPECT_EQ(d.layer_win[0].w, c.video.w);
                EXPECT_EQ(d.layer_win[0].h, c.video.h);
                EXPECT_EQ(d.preset_in_use[1], 1);
                EXPECT_EQ(d.layer_win[1].x, c.osd.x);
                EXPECT_EQ(d.layer_win[1].y, c.osd.y);
                EXPECT_EQ(d.layer_win[1].w, c.osd.w);
                EXPECT_EQ(d.layer_win[1].h, c.osd.h);
            } else {
                EXPECT_EQ(d.preset_in_use[0], 0);
                EXPECT_EQ(d.preset_in_use[1], 0);
                EXPECT_EQ(d.layer_win[0].w, d.width);
            }
            // Removed, then the output configured again (by way of the panel): the full windows,
            // except the video layer's with a YUV input, whose presets stay.
            app_remove_osd_windows();
            sys_status.vout = 0;
            ASSERT_GE(VMP_set_disp_device(LCD), 0);
            sys_status.vout = 1;
            ASSERT_GE(VMP_set_disp_device(app_vm(APP_VM_TV)), 0);
            d = display_device();
            const bool yuv = c.sensor_mode >= 100;
            EXPECT_EQ(d.preset_in_use[0], yuv && c.video.w ? 1 : 0);
            EXPECT_EQ(d.preset_in_use[1], 0);
            EXPECT_EQ(d.layer_win[1].w, d.width);
            EXPECT_EQ(d.layer_win[1].h, d.height);
        });
    }
}

// A resolution's presets asked for by name (the webcam's 640 x 480 preview) whatever the
// preference records in, and a lone video window that leaves the OSD's as they were.
TEST(app_disp, osd_windows_of_a_named_resolution_and_a_lone_video_window)
{
    with_outputs([&](sim::board&) {
        sys_status.pref->video_resolution = 1; // no presets of its own
        app_mode_table_init(0, 0);
        sys_status.pref->mode = 2;
        app_init_vout_modes();
        sys_status.sensor_mode = 1;
        ASSERT_EQ(disp_create_osd(0, 720, 480), 0);
        ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO | DISP_LAYER_OSD), 0);
        app_set_osd_windows_of(14);
        app_set_video_window({0, 0, 320, 240});
        sys_status.vout = 1;
        ASSERT_GE(VMP_set_disp_device(app_vm(APP_VM_TV)), 0);
        const disp_vout_dev_t d = display_device();
        EXPECT_EQ(d.preset_in_use[0], 1);
        EXPECT_EQ(d.layer_win[0].x, 0);
        EXPECT_EQ(d.layer_win[0].w, 320);
        EXPECT_EQ(d.layer_win[0].h, 240);
        EXPECT_EQ(d.preset_in_use[1], 1);
        EXPECT_EQ(d.layer_win[1].x, 40);
        EXPECT_EQ(d.layer_win[1].y, 48);
        EXPECT_EQ(d.layer_win[1].w, 640);
        EXPECT_EQ(d.layer_win[1].h, 480);
    });
}

// The television's plug and unplug on the socket reach the application queue through the
// driver's hot-plug monitor, once each.
TEST(app_disp, hdmi_plug_and_unplug_reach_the_application_queue)
{
    with_outputs([](sim::board&) {
        // Started twice (a second application start): still one message a change.
        ASSERT_EQ(app_hdmi_hotplug_init(), 0);
        ASSERT_EQ(app_hdmi_hotplug_init(), 0);
        const auto hdmi_msgs = [](uint32_t ms) {
            std::vector<hmsg_t> out;
            for (const app_test::timed_msg& m :
                 app_test::messages_for(ms, [](hmsg_t m) { return (m & 0xfffffffeu) == 0x0012000au; }))
                out.push_back(m.msg);
            return out;
        };
        EXPECT_TRUE(hdmi_msgs(500).empty());
        hdmi_tx().plug(sim::HDMI_BUILTIN_EDID);
        EXPECT_EQ(hdmi_msgs(1500), (std::vector<hmsg_t>{0x0012000au}));
        hdmi_tx().unplug();
        EXPECT_EQ(hdmi_msgs(1500), (std::vector<hmsg_t>{0x0012000bu}));
        // Called directly: 1 is a plug, anything else an unplug.
        app_hdmi_hotplug_cb(1);
        app_hdmi_hotplug_cb(0);
        app_hdmi_hotplug_cb(2);
        EXPECT_EQ(hdmi_msgs(50), (std::vector<hmsg_t>{0x0012000au, 0x0012000bu, 0x0012000bu}));
    });
}

// The video-input mode of each resolution, by video system and input.
TEST(app_disp, video_input_mode_of_each_resolution)
{
    struct Case {
        uint32_t res;
        uint8_t video_system, sensor_mode;
        uint32_t mode;
    };
    const Case cases[] = {
        {0, 0, 1, 12},   {1, 0, 1, 0},    {11, 0, 1, 25},  {27, 0, 1, 55},  {0, 1, 1, 38},  {1, 1, 1, 26},
        {15, 1, 1, 49},  {24, 1, 1, 1},   {3, 1, 100, 1},  {3, 0, 116, 27}, {3, 0, 131, 27}, {3, 1, 115, 1},
        {28, 0, 1, APP_VIN_NONE},         {1000, 1, 1, APP_VIN_NONE},
    };
    in_task([&] {
        for (const Case& c : cases) {
            sys_status.pref->video_system = c.video_system;
            sys_status.sensor_mode = c.sensor_mode;
            EXPECT_EQ(app_get_vin_mode(c.res), c.mode) << c.res << " " << int(c.video_system) << " " << int(c.sensor_mode);
        }
        // A resolution outside the table sends nothing.
        EXPECT_EQ(app_check_yuv_input(1, 0, 28), -1);
    });
}

// The order in which a change of resolution reconfigures: the smaller picture first. The display's
// listener and the modules' recorded commands give one sequence: "display" for each device
// configuration, "input" for the video-input change sent to the recorder.
std::vector<std::string> g_order;

void on_display_change(int) { g_order.push_back("display"); }

TEST(app_disp, change_of_resolution_sets_up_the_smaller_picture_first)
{
    struct Case {
        uint32_t from, to;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        // Class 2 to class 8 (a larger picture): input first, then the output.
        {11, 1, {"input", "display"}},
        // Class 8 to class 2 (smaller): the output first.
        {1, 11, {"display", "input"}},
        // Both above 5: the TV mode, the input, then the resolution's mode.
        {1, 7, {"display", "input", "display"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        with_outputs([&](sim::board&) {
            using namespace mwapi_test;
            setup(F_SENSOR | F_RECORDER);
            mw_resource_forget();
            ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0), 0);
            ASSERT_EQ(mw_display_cmd(DISP_REGISTER, reinterpret_cast<mw_arg_t>(&d1_ops.head), 0), 0);
            ASSERT_EQ(mw_display_cmd(DISP_START, 0, 0), 0);
            static disp_notify_t n{};
            n.pre_change = on_display_change;
            n.on_event2 = 1;
            ASSERT_EQ(mw_display_cmd(DISP_ADD_LISTENER, reinterpret_cast<mw_arg_t>(&n), 0), 0);
            profile_install_default();
            app_profile_bind_sys_status();
            // Composite with the wanted mode kept: each resolution has its own output mode.
            sys_status.vout = 1;
            sys_status.tv_kind = 1;
            sys_status.sensor_mode = 1;
            sys_status.pref->video_resolution = c.from;
            ASSERT_GE(VMP_set_disp_device(app_get_disp_mode_for_res()), 0);
            sys_status.pref->video_resolution = c.to;
            g_order.clear();
            g_seen.clear();
            g_hook[0xba002077u] = [](mw_arg_t, mw_arg_t) { g_order.push_back("input"); };
            app_change_resolution(c.from, c.to);
            EXPECT_EQ(g_order, c.order);
            // The sensor's colour range goes with the input.
            bool range = false;
            for (const seen_t& sn : g_seen)
                range |= sn.code == 0xb6000889u;
            EXPECT_TRUE(range);
            // Layer 1 is on again at the end.
            EXPECT_EQ(display_device().layers & APP_DISP_LAYER_1, APP_DISP_LAYER_1);
            mw_display_cmd(DISP_REMOVE_LISTENER, reinterpret_cast<mw_arg_t>(&n), 0);
        });
    }
}

} // namespace app_disp_test
