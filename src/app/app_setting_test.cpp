// Settings and their effect on the module under each: the audio codec's volume, the battery level
// from the board's ADC with the low-battery shutdown, the exposure bias and its label as the image
// and graphics modules receive them, the night window, the applet to start with, and the output
// chosen by the jacks through the display module's HDMI check.
#include "src/app/app_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"
#include "tests/support/core_log_lines.h"

namespace app_setting_test {

app_pref_t& pref() { return *sys_status.pref; }


bool said(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(app_setting, volume_reaches_the_codec)
{
    struct Case {
        int32_t v;
        uint8_t stored;
        uint32_t level, codec;
    };
    const Case cases[] = {
        {9, 7, 127, 0}, {7, 7, 127, 0}, {3, 3, 54, 36}, {1, 1, 18, 54}, {0, 0, 0, 0xff}, {-1, 0, 0, 0xff},
    };
    app_test::with_board([&](sim::board&) {
        idc_init();
        aucodec_create_adda_flag();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.v);
            printk("-- volume");
            app_set_audio_volume(c.v);
            EXPECT_EQ(pref().volume, c.stored);
            EXPECT_EQ(app_volume_codec_value(c.v), c.codec);
            const auto after = core_log_after("-- volume");
            char app_line[96], codec_line[64];
            std::snprintf(app_line, sizeof app_line, "app_set_audio_volume(): vol = %d, sys_status.pref->volume = %d",
                          int(c.level), int(c.stored));
            std::snprintf(codec_line, sizeof codec_line, "aucodec_volume_control(): volume = %d(0x%02X)", int(c.codec),
                          unsigned(c.codec));
            EXPECT_TRUE(said(after, app_line)) << app_line;
            EXPECT_TRUE(said(after, codec_line)) << codec_line;
        }
    });
}

// The ADC reading of the board's battery input in volts for a level, as the driver reads it.
uint32_t reading(sim::board& pcb, uint32_t mv)
{
    pcb.adc_mv(1, mv);
    uint32_t v = 0;
    adc_read_ch1(&v);
    return v;
}

TEST(app_setting, battery_level_from_the_adc)
{
    struct level_case {
        uint32_t average, level;
    };
    const level_case levels[] = {{0, 0},   {700, 0}, {701, 1}, {720, 1}, {721, 2},   {745, 2},
                                 {746, 3}, {760, 3}, {761, 4}, {1023, 4}, {5000, 4}};
    for (const level_case& c : levels)
        EXPECT_EQ(app_battery_level_of(c.average), c.level) << c.average;

    app_test::with_board([](sim::board& pcb) {
        app_battery_reset();
        // A full battery from the first reading on: no low count, whatever the ring held before.
        uint32_t mv = 3300;
        while (mv > 0 && reading(pcb, mv) > 750)
            mv -= 10;
        const uint32_t value = reading(pcb, mv);
        ASSERT_GE(value, 746u);
        ASSERT_LE(value, 760u);
        for (int i = 0; i < 12; ++i)
            detect_battery_volts_level();
        EXPECT_EQ(pref().battery_level, 3);
        EXPECT_TRUE(app_test::messages_for(50, app_test::is_key).empty());
    });
}

// Below 699 the fifth low reading presses the power key and the tenth releases it; a car recorder
// that records is told to stop on the even counts between.
TEST(app_setting, low_battery_presses_and_releases_the_power_key)
{
    app_test::with_board([](sim::board& pcb) {
        app_battery_reset();
        uint32_t mv = 3300;
        while (mv > 0 && reading(pcb, mv) > 600)
            mv -= 20;
        ASSERT_LT(reading(pcb, mv), 699u);
        app_cur_index = 15;
        sys_status.rec_state = 3;
        std::vector<std::vector<hmsg_t>> per_reading;
        for (int i = 1; i <= 10; ++i) {
            detect_battery_volts_level();
            std::vector<hmsg_t> got;
            for (const app_test::timed_msg& m : app_test::messages_for(20, app_test::is_key))
                got.push_back(m.msg);
            per_reading.push_back(got);
        }
        const std::vector<std::vector<hmsg_t>> want = {
            {}, {0xfffe000cu}, {}, {0xfffe000cu}, {0xfffe000au}, {0xfffe000cu}, {}, {0xfffe000cu}, {}, {0xfffea00au},
        };
        EXPECT_EQ(per_reading, want);
        EXPECT_EQ(pref().battery_level, 0);
        app_cur_index = 0;
    });
}

TEST(app_setting, night_window_by_month)
{
    struct Case {
        uint32_t month, hour;
        bool night;
    };
    const Case cases[] = {
        {0, 16, false}, {0, 17, true},  {0, 9, true},  {0, 10, false}, {1, 18, true},  {1, 9, false},
        {5, 21, false}, {5, 22, true},  {6, 4, true},  {6, 5, false},  {11, 17, true}, {11, 12, false},
        {12, 23, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_is_night(c.month, c.hour), c.night) << c.month << " " << c.hour;
}

// The bias value goes to the image module, the sign bitmap and the label to the graphics module.
TEST(app_setting, exposure_bias_and_its_label)
{
    struct Case {
        int32_t index;
        int16_t value;
        uint32_t bitmap;
        const char16_t* label;
        bool shown; // in the car recorder
    };
    const Case cases[] = {
        // The sensor values of the steps are the table's, the middle step's included.
        {0, -32, 99, u"2.0", true},  {5, -13, 99, u"0.3", true}, {6, -11, 0x8a, u"", false},
        {7, -5, 100, u"0.3", true},  {12, 32, 100, u"2.0", true}, {9, 5, 100, u"1.0", true},
        {20, 32, 100, u"2.0", true},
    };
    sim::run_in_task([&] {
        using namespace mwapi_test;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.index);
            setup(F_GRAPHICS | F_SENSOR);
            g_rec_words[0xb5000011u] = 2; // {string id, text}
            app_test::reset_app_state();
            app_cur_index = 15;
            ASSERT_EQ(app_set_ae_bias(c.index), 0);
            int16_t value = 0x7fff;
            uint32_t bitmap = 0;
            const char16_t* label = nullptr;
            int shows = 0, hides = 0;
            for (const seen_t& s : g_seen) {
                if (s.code == 0xb6000861u)
                    value = int16_t(uint16_t(s.p1));
                if (s.code == 0xb5000012u && s.p1 == 0x13)
                    bitmap = uint32_t(s.p2);
                if (s.code == 0xb5000011u && s.rec.size() == 2 && s.rec[0] == 0x15)
                    label = reinterpret_cast<const char16_t*>(s.rec[1]);
                shows += s.code == 0xb500000cu;
                hides += s.code == 0xb500000du;
            }
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(bitmap, c.bitmap);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(std::u16string(label), std::u16string(c.label));
            EXPECT_EQ(shows, c.shown ? 2 : 0);
            EXPECT_EQ(hides, c.shown ? 0 : 2);
        }
        setup(F_GRAPHICS | F_SENSOR);
        printk("-- negative");
        EXPECT_EQ(app_set_ae_bias(-1), -1);
        EXPECT_EQ(core_log_after("-- negative").at(0), "app_set_ae_bias: nagtive ae_val_index!!!");
        EXPECT_TRUE(g_seen.empty());
        app_cur_index = 0;
    });
}

// The bracketing of each aeb setting reaches the image pipeline as its set-up record: the count
// of shots the burst takes (the record's first byte, which the recorder's burst is) and each
// shot's bias.
TEST(app_setting, the_bracketing_set_up_of_each_aeb_setting)
{
    struct Case {
        uint8_t aeb;
        std::vector<int> want; // the record's six bytes
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0}},
        {1, {3, 0x20, 0, -0x20, 0, 0}},
        {2, {5, 0x40, 0x20, 0, -0x20, -0x40}},
        {7, {0, 0, 0, 0, 0, 0}}, // a stored value past the menu's: off
    };
    static std::vector<int> record;
    sim::run_in_task([&] {
        using namespace mwapi_test;
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.aeb));
            setup(F_SENSOR);
            record.clear();
            g_hook[0xb6000847u] = [](mw_arg_t p1, mw_arg_t) {
                const auto* b = reinterpret_cast<const img_aeb_rec_t*>(p1);
                record = {b->count};
                for (int8_t bias : b->bias)
                    record.push_back(bias);
            };
            app_test::reset_app_state();
            pref().aeb = c.aeb;
            app_apply_aeb();
            EXPECT_EQ(record, c.want);
        }
    });
}

TEST(app_setting, applet_to_start_with)
{
    struct Case {
        const char* name;
        uint8_t app_type, mode, mode_menu_on, sensor_mode;
        int32_t applet;
    };
    const Case cases[] = {
        {"DV video", 0, 1, 0, 1, APP_VIDEO_RECORDER_DV}, {"DV without a sensor", 0, 0, 0, 100, APP_NO_SENSOR},
        {"DV playback", 0, 3, 0, 1, 21},                 {"DV playback, mode menu", 0, 3, 1, 1, APP_MODE_MENU_FIRST},
        {"DV USB", 0, 4, 0, 1, APP_AAA},                 {"DSC photo", 1, 0, 0, 1, APP_PHOTO_CAPTURER},
        {"DSC video", 1, 1, 0, 1, APP_VIDEO_RECORDER_DSC}, {"DSC without a sensor", 1, 2, 0, 100, APP_NO_SENSOR},
        {"car", 2, 1, 0, 1, APP_CAR_RECORDER},           {"car playback mode records too", 2, 3, 0, 1, APP_CAR_RECORDER},
        {"car without a sensor", 2, 1, 0, 100, -1},      {"car USB", 2, 4, 0, 1, APP_AAA},
        {"unknown type", 5, 1, 0, 1, -1},                {"DV, unknown mode", 0, 9, 0, 1, -1},
    };
    app_test::with_board([&](sim::board& pcb) {
        for (const Case& c : cases) {
            pref().app_type = c.app_type;
            pref().mode = c.mode;
            pref().mode_menu_on = c.mode_menu_on;
            sys_status.sensor_mode = c.sensor_mode;
            sys_status.player_applet = 21;
            EXPECT_EQ(app_get_start_applet(), c.applet) << c.name;
        }
        // The USB cable without DC power: the USB selection; with DC, or once a restart was asked
        // for (the byte cleared on the way), the mode's applet.
        pref().app_type = 2;
        pref().mode = 1;
        sys_status.sensor_mode = 1;
        sys_status.usb_connect = 1;
        pref().usb_restart_clear = 0;
        pcb.dc(true);
        dly_tsk(50);
        EXPECT_EQ(app_get_start_applet(), APP_CAR_RECORDER);
        pcb.dc(false);
        dly_tsk(50);
        EXPECT_EQ(app_get_start_applet(), APP_USB_SEL);
        pref().usb_restart_clear = 1;
        EXPECT_EQ(app_get_start_applet(), APP_CAR_RECORDER);
        EXPECT_EQ(pref().usb_restart_clear, 0);
        // Set to print from playback, the camera skips the selection (which offers no printing)
        // and starts its player, from which the special modes open the print viewer; printing
        // asked for outside playback, or another USB mode, keeps the selection.
        struct UsbCase {
            const char* name;
            uint8_t app_type, mode, usb_function;
            int32_t applet;
        };
        const UsbCase usb_cases[] = {
            {"DSC playback, printing", 1, 3, 1, 21}, {"DV playback, printing", 0, 3, 1, 21},
            {"DSC photo, printing", 1, 0, 1, APP_USB_SEL}, {"DSC playback, mass storage", 1, 3, 0, APP_USB_SEL},
            {"DSC playback, webcam", 1, 3, 3, APP_USB_SEL},
        };
        for (const UsbCase& c : usb_cases) {
            pref().app_type = c.app_type;
            pref().mode = c.mode;
            pref().mode_menu_on = 0;
            pref().usb_function = c.usb_function;
            pref().usb_restart_clear = 0;
            EXPECT_EQ(app_get_start_applet(), c.applet) << c.name;
        }
        pref().usb_function = 0;
    });
}

// HDMI when the sink answers the display module's check, else the component jack, the composite
// jack or the panel.
TEST(app_setting, output_chosen_by_the_jacks)
{
    struct Case {
        const char* name;
        bool tv_on_socket;
        uint8_t hdmi_flag, jack_b, composite, mic, mode;
        uint8_t vout, disp_class, tv_kind, hdmi_flag_after;
    };
    const Case cases[] = {
        {"HDMI sink answers", true, 1, 0, 0, 0, 1, 2, 2, 0, 1},
        {"HDMI flag without a sink: the panel", false, 1, 0, 0, 0, 1, 0, 2, 0, 0},
        {"HDMI flag without a sink, component jack", false, 1, 1, 0, 0, 1, 1, 2, 1, 0},
        {"component jack", false, 0, 1, 0, 0, 1, 1, 2, 1, 0},
        {"composite jack", false, 0, 0, 1, 0, 1, 1, 1, 0, 0},
        {"microphone jack in playback", false, 0, 0, 0, 1, 3, 1, 1, 0, 0},
        {"microphone jack recording: the panel", false, 0, 0, 0, 1, 1, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_test::with_board([&](sim::board&) {
            idc_init();
            vout_init();
            aucodec_create_adda_flag();
            hdmi_drv_init();
            mw_resource_forget();
            ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0), 0);
            ASSERT_EQ(mw_display_cmd(DISP_REGISTER, reinterpret_cast<mw_arg_t>(&d1_ops.head), 0), 0);
            app_mode_table_init(0, 0);
            if (c.tv_on_socket) {
                sim::harness_soc().hdmi().plug(sim::HDMI_BUILTIN_EDID);
                dly_tsk(1200);
            }
            sys_status.hdmi_plugin_flag = c.hdmi_flag;
            sys_status.jack_b_flag = c.jack_b;
            sys_status.cs_plugin_flag = c.composite;
            sys_status.mjack_plugin_flag = c.mic;
            pref().mode = c.mode;
            sys_status.vout = 0;
            app_select_vout_by_jacks();
            EXPECT_EQ(sys_status.vout, c.vout);
            EXPECT_EQ(sys_status.disp_class, c.disp_class);
            EXPECT_EQ(sys_status.tv_kind, c.tv_kind);
            EXPECT_EQ(sys_status.hdmi_plugin_flag, c.hdmi_flag_after);
            if (c.tv_on_socket) {
                EXPECT_EQ(sys_status.disp_caps, hdmi_status()->video_caps);
            }
            EXPECT_EQ(sys_status.lcd_flag, c.vout == 0 ? 1 : 0);
        });
    }
}

// The special applets come before anything pending, in their order; the USB functions by the
// preference; a pending switch runs only when no special applet took over.
TEST(app_setting, special_applets_and_the_pending_switch)
{
    struct Case {
        const char* name;
        uint8_t mvrecover, fw, unformatted, usb, usb_function, mode;
        const char* started; // "" none
        int32_t result;
    };
    const Case cases[] = {
        {"movie recovery first", 1, 1, 1, 1, 0, 1, "start 14", 0},
        {"firmware before the format page", 0, 1, 1, 0, 0, 1, "start 13", 0},
        {"unformatted card", 0, 0, 1, 0, 0, 1, "start 10", 0},
        {"USB mass storage", 0, 0, 0, 1, 0, 1, "start 37", 0},
        {"USB print in playback", 0, 0, 0, 1, 1, 3, "start 40", 0},
        {"USB print outside playback: mass storage", 0, 0, 0, 1, 1, 1, "start 37", 0},
        {"USB image", 0, 0, 0, 1, 2, 1, "start 36", 0},
        {"USB in the USB mode: nothing", 0, 0, 0, 1, 0, 4, "", -1},
        {"nothing special", 0, 0, 0, 0, 0, 1, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_test::with_board([&](sim::board&) {
            app_test::install_test_applet<10>();
            app_test::install_test_applet<13>();
            app_test::install_test_applet<14>();
            app_test::install_test_applet<36>();
            app_test::install_test_applet<37>();
            app_test::install_test_applet<40>();
            app_test::install_test_applet<15>();
            app_cur_index = 0;
            ASSERT_EQ(switch_to(15), 0);
            app_test::applet_log().clear();
            sys_status.mvrecover_needed = c.mvrecover;
            sys_status.fw_found = c.fw;
            sys_status.card_unformatted = c.unformatted;
            sys_status.usb_connect = c.usb;
            pref().usb_function = c.usb_function;
            pref().mode = c.mode;
            EXPECT_EQ(app_check_special_mode(), c.result);
            const auto started = app_test::log_with("start ");
            EXPECT_EQ(started.empty() ? std::string() : started.back(), std::string(c.started));
            // Mass storage chosen by the preference owns the cards.
            EXPECT_EQ(sys_status.storage_state, c.usb_function == 0 && std::string(c.started) == "start 37" ? 1 : 0);
        });
    }
    // A pending applet: taken when nothing special is there, refused while the chain is busy.
    app_test::with_board([](sim::board&) {
        app_test::install_test_applet<15>();
        app_test::install_test_applet<20>();
        app_cur_index = 0;
        ASSERT_EQ(switch_to(15), 0);
        app_test::applet_log().clear();
        sys_status.pending_applet = 20;
        app_cur_applet().flags |= APPLET_BUSY;
        EXPECT_EQ(app_switch_pending_mode(), -1);
        EXPECT_EQ(sys_status.pending_applet, 20);
        app_cur_applet().flags &= ~APPLET_BUSY;
        EXPECT_EQ(app_switch_pending_mode(), 0);
        EXPECT_EQ(sys_status.pending_applet, 0);
        EXPECT_EQ(app_test::log_with("start "), (std::vector<std::string>{"start 20"}));
    });
}

} // namespace app_setting_test
