// The car recorder with the application loop running in its task on the booted board layer: the
// events reach the application queue as the recorder, the storage, the key scan and the jacks
// post them, and simulated time drives the timers.
#include "src/app/app_car_rec.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/app/app_car_rec_osd.h"
#include "src/app/app_loop_fixture.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_photo_cap.h"
#include "src/app/app_stamp.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "sim/kernel/harness.h"
#include "sim/soc/hdmi.h"
#include "src/fio/ff.h"
#include "src/peripheral/gsensor/dmtard07.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_register.h"
#include "src/mw/image/img_api.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "tests/support/core_log_lines.h"

namespace {

using app_test::now_ms;
using app_test::settle;

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }

void post(hmsg_t m)
{
    hmsg_snd(m);
    settle();
}

bool printed(const std::string& text, int n = 400)
{
    for (const std::string& l : core_log_tail(n))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

bool recording()
{
    return (car().flags & CAR_RECORDING) == CAR_RECORDING && (car().flags2 & CAR2_MOVIE) && sys_status.rec_state == 3;
}

// Waits (simulated time) until done() holds; false on the time-out.
template <typename P>
bool wait_until(P done, uint32_t ms)
{
    const uint32_t end = now_ms() + ms;
    while (!done()) {
        if (now_ms() >= end)
            return false;
        dly_tsk(10);
    }
    return true;
}

constexpr uint32_t SD = 3;

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
constexpr uint64_t CARD_SECTORS = 2u * 1024 * 1024;

// A FAT card for the socket (1 GB, sparse, made once) holding the OSD's resource files, which the
// screens load from its resource folder. Loop recording in 2-minute clips needs that much: the
// 400 MB reserve and two clips.
const std::string& card_image()
{
    // One per test process: ctest runs the cases side by side.
    static const std::string image = [] {
        std::string i = fstest::make_fat_image("car_rec_card_" + std::to_string(getpid()), "-F 32", CARD_SECTORS);
        if (i.empty() || !fstest::ok(fstest::mtools("mmd", i, "::/resource")))
            return std::string();
        for (const char* f : {"fonts.bin", "strings.bin", "bitmaps.bin"})
            if (!fstest::ok(fstest::mtools("mcopy", i, std::string(OSD_RES_DIR) + "/" + f + " ::/resource/" + f)))
                return std::string();
        return i;
    }();
    return image;
}

// The application running on the booted board layer with a FAT card in the SD socket, the
// storage up and the middleware registered with the file manager and the index a media root needs
// (as the camera's start-up sets them); the card manager's insertion event taken by the loop's
// insertion run and the file manager's scan over (storage idle). The recorder pipeline is left
// out: the applet's pipeline requests go nowhere and the tests post the recorder's answers (the
// preview state) as the recorder posts them. The car recorder current and in preview; DC as dc
// says; the LCD back-light as lcd_on says. The power-off applet is a test applet,
// so a power-off shows as its start.
template <typename F>
void with_car(bool dc, F body, bool lcd_on = true, const std::function<void()>& before_start = {})
{
    ASSERT_FALSE(card_image().empty());
    app_test::with_board([&](sim::board& pcb) {
        pcb.dc(dc);
        fstest::insert(card_image());
        fstest::boot_storage();
        // The G-sensor on its bus, as the drivers' start brings it up.
        idc_init();
        dmtard07_shutdown();
        ASSERT_EQ(dmtard07_init(), 1);
        ff_set_all_unicode_mode(FF_MODE_ALWAYS);
        ASSERT_EQ(mw_register_all(), 0);
        mw_impl_ids().av_recorder = -1;
        ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
        for (uint32_t& b : dmf_vrtype_map)
            b = DMF_BIND_DCF;
        int32_t idx = -1;
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops),
                               reinterpret_cast<mw_arg_t>(&idx)),
                  0);
        app_test::reset_app_state();
        app_test::install_test_applet<1>();
        app_test::install_test_applet<3>();
        app_test::install_test_applet<12>();
        rec_car_sensor() = rec_car_sensor_t{};
        bsp_lcd_backlight(lcd_on ? 1 : 0);
        ASSERT_EQ(host_ctrl_mgr_init(), 0);
        settle(100);
        ASSERT_EQ(host_ctrl_mgr_ready(), 1);
        // The board's G-sensor is not brought up here: no shock sensitivity, no shock events.
        app_pref_live()->gsensor_level = 0;
        if (before_start)
            before_start();
        hmsg_snd(app_test::TEST_SWITCH + APP_CAR_RECORDER);
        ASSERT_TRUE(wait_until([] { return app_cur_index == APP_CAR_RECORDER; }, 3000));
        ASSERT_TRUE(car().flags & CAR_ACTIVE);
        post(CAR_MSG_PREVIEW);
        ASSERT_TRUE(car().flags & CAR_RUNNING);
        post(HMSG_CARD_FAMILY | SD << 8 | HMSG_CARD_INSERTED);
        ASSERT_TRUE(wait_until([] { return sys_status.card_state == int8_t(SD + 1); }, 3000));
        ASSERT_TRUE(wait_until([] { return sys_status.storage_state == 2; }, 5000));
        // The screens' resources from the card (the harness has no ROM drive).
        ASSERT_EQ(app_osd_gui_init(GFX_SRC_DIR), 0);
        app_test::applet_log().clear();
        body(pcb);
        fstest::eject();
    });
}

// The recording the applet starts for itself once the 5-second countdown after the storage idle
// ran.
void wait_recording() { ASSERT_TRUE(wait_until(recording, 6000)); }

TEST(car_rec, shown_time_within_the_clip)
{
    struct Case {
        uint32_t code;
        int32_t rec_seconds;
        int32_t shown;
    };
    const Case cases[] = {
        {0x00, 1234, 1234}, {0xf1, 0, 1},     {0xf1, 59, 60},  {0xf1, 60, 1},   {0xf2, 130, 11},
        {0xf5, 299, 300},   {0xfa, 1234, 35}, {0xff, 900, 1},  {0xe1, 61, 61},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rec_car_shown_seconds(c.rec_seconds, c.code), c.shown) << std::hex << c.code << std::dec << " "
                                                                           << c.rec_seconds;
}

TEST(car_rec, starts_by_itself_after_storage_idle_with_dc)
{
    struct Case {
        const char* name;
        bool dc;
        bool records;
        bool lcd_on = true;
    };
    const Case cases[] = {
        {"DC present, card: 5-second countdown, then records", true, true},
        {"no DC: stays in preview", false, false},
        {"DC, the screen dark: the start's own keys are not taken for wake-up presses", true, true, false},
    };
    for (const Case& c : cases) {
        with_car(
            c.dc,
            [&](sim::board&) {
                const uint32_t idle_at = now_ms();
                // From the first storage idle on, DC events reach the applet.
                EXPECT_EQ(app_boot_rec_started(), 1) << c.name;
                EXPECT_EQ(sys_status.storage_state, 2) << c.name;
                if (c.records) {
                    EXPECT_TRUE(car().flags2 & CAR2_SELF_RUNNING) << c.name;
                    dly_tsk(3000);
                    EXPECT_FALSE(recording()) << c.name << ": not before the countdown ends";
                    EXPECT_LE(car_osd_obj(CAR_OBJ_COUNT_A).value, 3) << c.name;
                    ASSERT_TRUE(wait_until(recording, 3000)) << c.name;
                    EXPECT_GE(now_ms() - idle_at, 4000u) << c.name;
                    EXPECT_LE(now_ms() - idle_at, 6100u) << c.name;
                    EXPECT_EQ(rec_car_sensor().last_capture, 1) << c.name;
                    EXPECT_EQ(sys_status.media_owner, 0x16) << c.name;
                    EXPECT_FALSE(car().flags2 & (CAR2_SELF_ARMED | CAR2_SELF_RUNNING)) << c.name;
                    // Seconds count while recording; the loop shows the time within the clip.
                    dly_tsk(3000);
                    EXPECT_GE(rec_car_sensor().rec_seconds, 2) << c.name;
                    EXPECT_LE(rec_car_sensor().rec_seconds, 4) << c.name;
                    EXPECT_EQ(car_osd_obj(CAR_OBJ_REC_TIME).value,
                              rec_car_shown_seconds(rec_car_sensor().rec_seconds, rec_car_sensor().split_interval));
                    EXPECT_TRUE(car_osd_obj(CAR_OBJ_REC_TIME).shown) << c.name;
                } else {
                    dly_tsk(7000);
                    EXPECT_FALSE(recording()) << c.name;
                }
            },
            c.lcd_on);
    }
}

// The text a string holds as the graphics module draws it ("" when it has none).
std::string drawn(uint32_t string_id)
{
    const char16_t* t = gfx_string(string_id);
    std::string out;
    for (; t && *t; ++t)
        out += char(*t);
    return out;
}

// Each second of a recording writes the recorded time into the string of object 3: the seconds
// since the start, or the time within the clip with loops, with the last two hour digits.
TEST(car_rec, the_recorded_time_is_drawn_every_second)
{
    struct Case {
        const char* name;
        uint32_t split;
        int32_t before; // rec_seconds just before a tick
        const char* text;
    };
    const Case cases[] = {
        {"no loop: the seconds since the start", 0x00, 3723, "01:02:04"},
        {"one-minute loop, last second of a clip", 0xf1, 58, "00:01:00"},
        {"one-minute loop, first second of the next", 0xf1, 59, "00:00:01"},
        {"ten-minute loop", 0xfa, 1233, "00:00:35"},
        {"a hundred hours: the last two hour digits", 0x00, 359999, "00:00:00"},
    };
    with_car(true, [&](sim::board&) {
        wait_recording();
        ASSERT_TRUE(recording());
        // The first seconds count on the screen by themselves.
        const int32_t first = rec_car_sensor().rec_seconds;
        dly_tsk(2000);
        const int32_t now = rec_car_sensor().rec_seconds;
        EXPECT_GE(now - first, 1);
        EXPECT_EQ(drawn(OSD_STR_REC_TIME),
                  app_osd_rec_time_text(uint32_t(rec_car_shown_seconds(now, rec_car_sensor().split_interval))));
        EXPECT_NE(drawn(OSD_STR_REC_TIME), "00:00:00");
        EXPECT_TRUE(car_osd_obj(CAR_OBJ_REC_TIME).shown);
        for (const Case& c : cases) {
            // Set just after a tick, read just after the next one.
            const int32_t at = rec_car_sensor().rec_seconds;
            ASSERT_TRUE(wait_until([&] { return rec_car_sensor().rec_seconds != at; }, 1500)) << c.name;
            rec_car_sensor().split_interval = c.split;
            rec_car_sensor().rec_seconds = c.before;
            ASSERT_TRUE(wait_until([&] { return rec_car_sensor().rec_seconds != c.before; }, 1500)) << c.name;
            settle();
            EXPECT_EQ(drawn(OSD_STR_REC_TIME), c.text) << c.name;
        }
        // Stopped: the time stands.
        post(HMSG_USER_RECORD_BUTTON);
        post(CAR_MSG_PREVIEW);
        ASSERT_FALSE(recording());
        const std::string stood = drawn(OSD_STR_REC_TIME);
        dly_tsk(2500);
        EXPECT_EQ(drawn(OSD_STR_REC_TIME), stood);
    });
}

// Waits until the power-off applet starts: the time, or 0.
uint32_t wait_power_off(uint32_t ms)
{
    const uint32_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (app_cur_index == APP_POWER_OFF)
            return now_ms();
        dly_tsk(50);
    }
    return 0;
}

bool stopped() { return (car().flags & (CAR_RECORDING | CAR_STOPPING)) == 0 && sys_status.rec_state == 1; }

// The decoder as the start's input check sees it: a YUV source of standard 2 (720p60).
int detect_720p(uint32_t* out)
{
    *out = 2;
    return 0;
}

TEST(car_rec, a_start_takes_up_the_yuv_source_the_decoder_detects)
{
    struct Case {
        const char* name;
        bool source;
        uint8_t mode_after; // 0: one of the sensor's modes (1-19)
    };
    const Case cases[] = {
        {"no source: the sensor stays", false, 0},
        {"a 720p60 source: its YUV input mode", true, 102},
    };
    for (const Case& c : cases) {
        vout_vdec_dev_t dev{};
        dev.detect_standard = detect_720p;
        with_car(
            false,
            [&](sim::board&) {
                const uint8_t m = sys_status.sensor_mode;
                if (c.mode_after)
                    EXPECT_EQ(m, c.mode_after) << c.name;
                else
                    EXPECT_TRUE(m >= 1 && m <= 19) << c.name << ": " << int(m);
                vdec_clear();
            },
            true,
            [&] {
                sys_status.sensor_mode = 1;
                if (c.source) {
                    vdec_clear();
                    ASSERT_EQ(vdec_register(&dev), 0);
                }
            });
    }
}

// Each recording start removes the last recording's stamp before it lays its own: the debug texts
// (blend test, logo) of one recording do not linger on the main stream of the next, and the date
// line comes back once they are off. In the high-frame-rate modes every message removes it.
TEST(car_rec, each_recording_start_lays_its_own_stamp)
{
    struct Case {
        const char* name;
        uint8_t debug, logo;
        std::vector<int32_t> main; // the objects on the main stream
    };
    const Case cases[] = {
        {"blend test", 1, 0, {STAMP_OBJ_TEST}},
        {"logo alone", 0, 1, {STAMP_OBJ_LOGO}},
        {"logo, then the blend test", 1, 1, {STAMP_OBJ_LOGO, STAMP_OBJ_TEST}},
        {"neither: the date line again", 0, 0, {STAMP_OBJ_DATE, STAMP_OBJ_SEC}},
    };
    with_car(true, [&](sim::board&) {
        app_pref_t& p = *app_pref_live();
        p.stamp_mode = 3;
        p.gps_on = 0;
        wait_recording();
        for (const Case& c : cases) {
            post(HMSG_USER_RECORD_BUTTON);
            post(CAR_MSG_PREVIEW);
            ASSERT_TRUE(stopped()) << c.name;
            sys_status.stamp_debug = c.debug;
            sys_status.stamp_logo = c.logo;
            post(HMSG_USER_RECORD_BUTTON);
            ASSERT_TRUE(wait_until(recording, 3000)) << c.name;
            const stamp_sent_t& main = stamp_last_sent(1);
            EXPECT_EQ(std::vector<int32_t>(main.objects, main.objects + main.count), c.main) << c.name;
            EXPECT_EQ(printed("STR_OSD_BLEND_MSG", 60), c.debug != 0) << c.name;
            EXPECT_TRUE(printed("config_info.mode = 1", 80)) << c.name;
        }
        // 320 x 240 at 120 frames: the next message takes the stamp off.
        ASSERT_NE(stamp_registered_targets(), 0u);
        p.video_resolution = 25;
        hmsg_snd(HMSG_MUXER_BEEP);
        ASSERT_TRUE(wait_until([] { return stamp_registered_targets() == 0; }, 100));
        EXPECT_EQ(stamp_last_sent(1).count, 0);
        p.video_resolution = 2;
    });
}

TEST(car_rec, keys)
{
    struct Case {
        const char* name;
        std::vector<hmsg_t> keys; // posted one after the other while recording
        bool recording_after;
        std::function<void(sim::board&)> check;
    };
    const Case cases[] = {
        {"record key stops: stop requested until the recorder is back in preview", {HMSG_USER_RECORD_BUTTON}, false,
         [](sim::board&) {
             EXPECT_TRUE(car().flags & CAR_STOPPING);
             EXPECT_TRUE(car().flags2 & CAR2_STOP_REQ);
             EXPECT_EQ(sys_status.rec_state, 1);
             app_pref_live()->dcf_kept_ids[0] = 0;
             post(CAR_MSG_PREVIEW);
             EXPECT_TRUE(stopped());
             EXPECT_EQ(car().flags2 & (CAR2_MOVIE | CAR2_STOP_REQ), 0u);
             // Serial numbering keeps the clip just closed for the next start.
             const int clip = VMP_dmf_get_cur_id(VMP_KIND_MOVIE);
             EXPECT_GT(clip, 0);
             EXPECT_EQ(app_pref_live()->dcf_kept_ids[0], uint32_t(clip));
             // Once stopped the seconds stand still.
             const int32_t seconds = rec_car_sensor().rec_seconds;
             dly_tsk(2000);
             EXPECT_EQ(rec_car_sensor().rec_seconds, seconds);
         }},
        {"a second record key while stopping is ignored", {HMSG_USER_RECORD_BUTTON, HMSG_USER_RECORD_BUTTON}, false,
         [](sim::board&) {
             EXPECT_TRUE(car().flags & CAR_STOPPING);
             EXPECT_EQ(sys_status.rec_state, 1);
         }},
        {"an emergency pending at the record key is kept through the stop, finished in preview",
         {HMSG_USER_MENU_BUTTON, HMSG_USER_RECORD_BUTTON}, false,
         [](sim::board&) {
             EXPECT_NE(rec_car_video.emg_state, EMG_NONE);
             post(CAR_MSG_PREVIEW);
             EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
         }},
        {"stop, then record again: a new recording", {HMSG_USER_RECORD_BUTTON, CAR_MSG_PREVIEW}, false,
         [](sim::board&) {
             ASSERT_TRUE(stopped());
             post(HMSG_USER_RECORD_BUTTON);
             EXPECT_TRUE(wait_until(recording, 3000));
             EXPECT_LE(rec_car_sensor().rec_seconds, 1);
         }},
        {"stop, record again, MODE: the microphone off with its icon in the new recording",
         {HMSG_USER_RECORD_BUTTON, CAR_MSG_PREVIEW}, false,
         [](sim::board& pcb) {
             post(HMSG_USER_RECORD_BUTTON);
             ASSERT_TRUE(wait_until(recording, 3000));
             post(HMSG_USER_MODE_BUTTON);
             EXPECT_EQ(app_pref_live()->audio_record, 0);
             EXPECT_TRUE(car_osd_obj(CAR_OBJ_MIC_OFF).shown);
             EXPECT_EQ(pcb.codec().mic_gain().left, 0.0);
             // Stopped and started again with the microphone off: it stays off, its icon stays.
             post(HMSG_USER_RECORD_BUTTON);
             post(CAR_MSG_PREVIEW);
             EXPECT_TRUE(car_osd_obj(CAR_OBJ_MIC_OFF).shown);
             post(HMSG_USER_RECORD_BUTTON);
             ASSERT_TRUE(wait_until(recording, 3000));
             EXPECT_TRUE(car_osd_obj(CAR_OBJ_MIC_OFF).shown);
             EXPECT_EQ(pcb.codec().mic_gain().right, 0.0);
         }},
        {"MENU while recording is the emergency key", {HMSG_USER_MENU_BUTTON}, true,
         [](sim::board&) {
             EXPECT_TRUE(printed("Received HMSG_USER_EMERGENCY_BUTTON message in rec_car_sensor_on_message()"));
             EXPECT_NE(rec_car_video.emg_state, EMG_NONE);
             EXPECT_EQ(app_cur_index, APP_CAR_RECORDER); // no menu
         }},
        // The switch reaches the codec on the board: its ADC channels stop passing the microphone.
        {"MODE while recording switches the microphone off", {HMSG_USER_MODE_BUTTON}, true,
         [](sim::board& pcb) {
             EXPECT_EQ(app_pref_live()->audio_record, 0);
             EXPECT_TRUE(car_osd_obj(CAR_OBJ_MIC_OFF).shown);
             EXPECT_EQ(car_osd_obj(CAR_OBJ_MIC_OFF).bitmap, CAR_BMP_MIC_OFF);
             const sim::mic_channel_gain g = pcb.codec().mic_gain();
             EXPECT_EQ(g.left, 0.0);
             EXPECT_EQ(g.right, 0.0);
         }},
        {"MODE twice: on again", {HMSG_USER_MODE_BUTTON, HMSG_USER_MODE_BUTTON}, true,
         [](sim::board& pcb) {
             EXPECT_EQ(app_pref_live()->audio_record, 1);
             EXPECT_FALSE(car_osd_obj(CAR_OBJ_MIC_OFF).shown);
             const sim::mic_channel_gain g = pcb.codec().mic_gain();
             EXPECT_EQ(g.left, 1.0);
             EXPECT_EQ(g.right, 1.0);
         }},
    };
    for (const Case& c : cases) {
        with_car(true, [&](sim::board& pcb) {
            wait_recording();
            ASSERT_TRUE(recording()) << c.name;
            for (hmsg_t k : c.keys)
                post(k);
            EXPECT_EQ(recording(), c.recording_after) << c.name;
            c.check(pcb);
            if (::testing::Test::HasFailure())
                ADD_FAILURE() << c.name;
        });
    }
}

// The warning line (object 61) holds the text of that warning kind and blinks.
bool warning_on_screen(uint32_t kind)
{
    const gobj_obj_t* o = gobj_layout_obj(0, int(OSD_OBJ_WARNING));
    const app_timer_t& blink = app_timer_slot(2);
    const bool blinking =
        std::find(std::begin(blink.handler), std::end(blink.handler), app_osd_blink_icon) != std::end(blink.handler);
    return o && o->param == app_osd_warning_string(kind) && blinking;
}

// A warning that stays: still blinking long after a warning of a few seconds would have gone.
bool warning_stays(uint32_t kind)
{
    dly_tsk(8000);
    return warning_on_screen(kind);
}

// The preference's loop interval, the record the interval choice reads, in the car configuration
// (whose recording start keeps the preference's interval when the boot line names none).
void loop_preference(uint32_t split)
{
    sys_status.pref = app_pref_live();
    sys_status.pref->app_type = 2; // the car configuration
    sys_status.pref->split = uint8_t(split);
}

TEST(car_rec, record_key_from_preview)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool records;
        const char* says;
        uint32_t warning = WARN_NONE; // on the screen for good
    };
    const Case cases[] = {
        {"card ready, loop on: records at once", [] {}, true, nullptr},
        {"no card: message box, no recording", [] { sys_status.card_state = 0; }, false, nullptr},
        {"write-protected card", [] { sys_status.card_changed = 1; }, false, nullptr},
        // 5-minute loops keep 500 MB free: with two clips at 12 Mbps the 1 GB card is too small.
        // The recording start takes the interval from the preference as it stands.
        {"card too small for the loop: the card warning instead of a recording into a dead end",
         [] { loop_preference(SPLIT_5MIN); }, false, "REC: card too small for loop recording, split_interval = 0xF5",
         WARN_CARD_VOLUME_LIMIT},
        {"the same card holds 2-minute loops", [] { loop_preference(SPLIT_2MIN); }, true, nullptr},
    };
    for (const Case& c : cases) {
        with_car(false, [&](sim::board&) {
            c.setup();
            post(HMSG_USER_RECORD_BUTTON);
            EXPECT_EQ(recording(), c.records) << c.name;
            if (c.says) {
                EXPECT_TRUE(printed(c.says)) << c.name;
            }
            if (c.warning != WARN_NONE) {
                EXPECT_TRUE(warning_stays(c.warning)) << c.name;
            }
        });
    }
}

// The parked-car motion detection, with the questions the application's start handed it: a
// still scene through a minute of recording presses the record key (a wake-up press it is not,
// even with the screen dark), and only when the user chose motion detection 1.
TEST(car_rec, a_still_scene_while_recording_stops_it_when_motion_detection_is_on)
{
    struct Case {
        const char* name;
        uint8_t motion_detect;
        bool lcd_on;
        bool stops;
    };
    const Case cases[] = {
        {"on: about ten seconds of checks without motion, then the record key", 1, true, true},
        {"on, the screen dark: the detector's press still reaches the applet", 1, false, true},
        {"off: never", 0, true, false},
        {"2: the recording check is only for 1", 2, true, false},
    };
    constexpr const char* SAYS = "Motion Detection: NO motion found in last 1 minute in video recording mode ...";
    for (const Case& c : cases) {
        with_car(
            true,
            [&](sim::board&) {
                wait_recording();
                app_set_backlight_seen(1); // a user's key came before
                const uint32_t from = now_ms();
                app_pref_live()->motion_detect = c.motion_detect;
                const bool stopped_by_it = wait_until([] { return (car().flags & CAR_STOPPING) != 0; }, 14000);
                EXPECT_EQ(stopped_by_it, c.stops) << c.name;
                EXPECT_EQ(printed(SAYS), c.stops) << c.name;
                if (c.stops) {
                    // Warm-up, then 100 checks 21 ticks of 5 ms apart.
                    EXPECT_GE(now_ms() - from, 10500u) << c.name;
                    EXPECT_EQ(sys_status.rec_state, 1) << c.name;
                } else {
                    EXPECT_TRUE(recording()) << c.name;
                }
                app_pref_live()->motion_detect = 0;
            },
            c.lcd_on);
    }
}

// After an error stop the car recorder records again within this much simulated time: the
// unsaved-movie check (5 s) and the automatic start's countdown (5 s).
constexpr uint32_t RESTART_WITHIN_MS = 12000;

// A recorder error while recording: the recording handlers go off and the recorder goes back to
// preview (which closes the clip), the failure's warning is on the screen, and once the recorder
// is back in preview the start rule starts recording again: on external power by itself within
// seconds (a write error or a clip that could not be created takes the card in anew first: it
// may have been formatted under the recording), on the battery not. A full card with nothing the
// rotation may delete stays stopped.
TEST(car_rec, recorder_errors_stop_warn_and_record_again)
{
    struct Case {
        const char* name;
        hmsg_t event;
        const char* says;
        uint32_t warning;
        bool check_follows; // the unsaved-movie check runs a few seconds later
        bool dc;
        bool restarts;
        bool retakes_card;
        bool stopping = false; // the record key stopped the recording just before
    };
    const Case cases[] = {
        {"storage I/O error", HMSG_STORAGE_IO_ERROR, "REC: STORAGE IO ERROR", WARN_STORAGE_IO, true, true, true, true},
        {"run out of memory", HMSG_RUNOUT_MEMORY, "REC: RUNOUT MEMORY", WARN_LOW_SPEED_CARD, true, true, true, false},
        {"DCF create failure", HMSG_DCF_CREATE_FAIL, "REC: DCF CREATE FAIL", WARN_MAX_FILESIZE, false, true, true,
         true},
        {"file limit", HMSG_REACH_FILE_LIMIT, "REC: REACH FILE_LIMIT, HMSG_REACH_FILE_LIMIT", WARN_MAX_FILESIZE, false,
         true, true, false},
        {"full card, nothing to delete", HMSG_CARD_FULL, "REC: CARD FULL FAIL", WARN_CARD_FULL, true, true, false,
         false},
        {"storage I/O error on the battery", HMSG_STORAGE_IO_ERROR, "REC: STORAGE IO ERROR", WARN_STORAGE_IO, true,
         false, false, false},
        {"storage I/O error while the record key's stop runs: stays stopped", HMSG_STORAGE_IO_ERROR,
         "REC: STORAGE IO ERROR", WARN_STORAGE_IO, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_car(c.dc, [&](sim::board&) {
            if (c.dc)
                wait_recording();
            else
                post(HMSG_USER_RECORD_BUTTON);
            ASSERT_TRUE(recording());
            printk("-- error");
            const uint32_t at = now_ms();
            if (c.stopping)
                post(HMSG_USER_RECORD_BUTTON);
            post(c.event);
            EXPECT_TRUE(printed(c.says));
            EXPECT_EQ(sys_status.rec_state, 1);
            EXPECT_TRUE(warning_on_screen(c.warning));
            EXPECT_EQ(bool(car().flags2 & CAR2_ERR_CHECK), c.check_follows);
            // Recording handlers are off: the seconds stop.
            const int32_t seconds = rec_car_sensor().rec_seconds;
            dly_tsk(2000);
            EXPECT_EQ(rec_car_sensor().rec_seconds, seconds);
            EXPECT_FALSE(recording());
            // The recorder's answer: back in preview.
            post(CAR_MSG_PREVIEW);
            const bool again = wait_until(recording, RESTART_WITHIN_MS - (now_ms() - at));
            EXPECT_EQ(again, c.restarts);
            EXPECT_EQ(printed("REC: recording starts again after an error stop (1 of 3)"), c.restarts);
            const std::vector<std::string> lines = core_log_after("-- error");
            const bool retaken = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                     return l.find("Card inserted: D") != std::string::npos;
                                 }) != lines.end();
            EXPECT_EQ(retaken, c.retakes_card);
            if (again) {
                EXPECT_LE(rec_car_sensor().rec_seconds, 1);
                EXPECT_FALSE(car().flags2 & CAR2_ERR_RESTART);
            } else {
                EXPECT_EQ(sys_status.rec_state, 1);
            }
        });
    }
}

// A card that fails every recording is given three starts in a row; then the camera stays in
// preview with the failure's warning on the screen for good (not a loop of starts and stops). A
// recording that holds 30 s gives it its starts back.
TEST(car_rec, a_card_that_keeps_failing_gets_three_starts)
{
    with_car(true, [](sim::board&) {
        wait_recording();
        for (int n = 1; n <= REC_CAR_ERROR_RESTARTS; ++n) {
            post(HMSG_RUNOUT_MEMORY);
            post(CAR_MSG_PREVIEW);
            ASSERT_TRUE(wait_until(recording, RESTART_WITHIN_MS)) << n;
            EXPECT_TRUE(printed("REC: recording starts again after an error stop (" + std::to_string(n) + " of 3)"));
        }
        post(HMSG_RUNOUT_MEMORY);
        post(CAR_MSG_PREVIEW);
        EXPECT_FALSE(wait_until(recording, RESTART_WITHIN_MS));
        EXPECT_TRUE(printed("REC: no restart after 3 error stops in a row"));
        EXPECT_TRUE(warning_stays(WARN_LOW_SPEED_CARD));
        EXPECT_FALSE(recording());
        // The record key still records; 30 s of recording and an error is followed by a start again.
        post(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(wait_until(recording, 1000));
        dly_tsk(uint32_t(REC_CAR_RESTART_SETTLED_S) * 1000 + 1500);
        EXPECT_EQ(rec_car_sensor().error_restarts, 0);
        post(HMSG_REACH_FILE_LIMIT);
        post(CAR_MSG_PREVIEW);
        EXPECT_TRUE(wait_until(recording, RESTART_WITHIN_MS));
        EXPECT_TRUE(printed("REC: recording starts again after an error stop (1 of 3)"));
    });
}

TEST(car_rec, errors_outside_recording_do_not_stop)
{
    with_car(false, [](sim::board&) {
        for (hmsg_t m : {HMSG_RUNOUT_MEMORY, HMSG_DCF_CREATE_FAIL, HMSG_REACH_FILE_LIMIT})
            post(m);
        EXPECT_FALSE(printed("REC: RUNOUT MEMORY"));
        EXPECT_FALSE(printed("REC: DCF CREATE FAIL"));
        EXPECT_EQ(car().flags2 & CAR2_ERR_CHECK, 0u);
        EXPECT_EQ(sys_status.rec_state, 1);
    });
}


// The storage idle takes down the refresh its busy put up, but not the write error of a recording
// that lost its card: the card's removal roots the camera on the internal drive, whose busy and
// idle arrive around the failed write, in either order, and the write's error may come after the
// recording stopped, while the internal drive is being brought up (no medium then).
TEST(car_rec, a_pulled_cards_write_error_stays_on_the_screen)
{
    struct Case {
        const char* name;
        bool stopped; // the recording stopped and the next medium is coming up before the events
        std::vector<hmsg_t> events;
        uint32_t left; // the warning on the line after them
    };
    const Case cases[] = {
        {"refresh, idle", false, {HMSG_STORAGE_BUSY_CAR, HMSG_STORAGE_IDLE}, WARN_NONE},
        {"refresh, write error, idle", false, {HMSG_STORAGE_BUSY_CAR, HMSG_STORAGE_IO_ERROR, HMSG_STORAGE_IDLE},
         WARN_STORAGE_IO},
        {"refresh, idle, write error", false, {HMSG_STORAGE_BUSY_CAR, HMSG_STORAGE_IDLE, HMSG_STORAGE_IO_ERROR},
         WARN_STORAGE_IO},
        {"stopped, no medium: refresh, write error, insertion done, idle", true,
         {HMSG_STORAGE_BUSY_CAR, HMSG_STORAGE_IO_ERROR, HMSG_CARD_INSERT_DONE, HMSG_STORAGE_IDLE}, WARN_STORAGE_IO},
        {"refresh, insertion done", false, {HMSG_STORAGE_BUSY_CAR, HMSG_CARD_INSERT_DONE}, WARN_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_car(true, [&](sim::board&) {
            wait_recording();
            if (c.stopped) {
                post(HMSG_USER_RECORD_BUTTON);
                post(CAR_MSG_PREVIEW);
                ASSERT_FALSE(recording());
                sys_status.card_state = int8_t(-1);
            }
            for (hmsg_t m : c.events)
                post(m);
            EXPECT_EQ(app_osd_warning_shown(), c.left);
            if (c.left != WARN_NONE)
                EXPECT_TRUE(warning_on_screen(c.left));
            else
                EXPECT_FALSE(warning_on_screen(WARN_REFRESH));
        });
    }
}

// The photo capturer, opened from the recorder by MODE, over a card the file manager reads again:
// the record key (its full shutter) is refused while the card is being read, whether the card was
// ready or gone before, and takes a photo once the reading is over.
TEST(car_rec, the_photo_capturer_shoots_only_once_the_card_is_read_again)
{
    struct Case {
        const char* name;
        uint8_t before; // storage state when the refresh starts: 2 ready, 0 the card gone
    };
    applet_t& cap = *app_applet_table[APP_PHOTO_CAPTURER];
    const auto shot_taken = [&] { return (cap.flags & PHOTO_CAP_CAPTURE) && (cap.flags2 & PHOTO_CAP2_WRITING); };
    with_car(false, [&](sim::board&) {
        sys_status.sensor_mode = 1; // the sensor's first recording mode, as the start-up sets it
        post(HMSG_USER_MODE_BUTTON);
        ASSERT_TRUE(wait_until([] { return app_cur_index == APP_PHOTO_CAPTURER; }, 3000));
        post(CAR_MSG_PREVIEW);
        ASSERT_TRUE(cap.flags & PHOTO_CAP_RUNNING);
        for (const Case& c : {Case{"card ready", 2}, Case{"card gone and back", 0}}) {
            sys_status.storage_state = c.before;
            post(HMSG_STORAGE_BUSY_CAR);
            EXPECT_EQ(sys_status.storage_state, 1) << c.name;
            EXPECT_TRUE(warning_on_screen(WARN_REFRESH)) << c.name;
            post(HMSG_USER_RECORD_BUTTON);
            dly_tsk(200);
            EXPECT_FALSE(cap.flags & PHOTO_CAP_BUSY) << c.name << ": no shot while the card is read";
            EXPECT_FALSE(shot_taken()) << c.name;

            app_pref_live()->photo_kb = 512; // as after a first photo
            app_pref_live()->photo_remaining = 0;
            post(HMSG_STORAGE_IDLE);
            EXPECT_EQ(sys_status.storage_state, 2) << c.name;
            EXPECT_FALSE(warning_on_screen(WARN_REFRESH)) << c.name;
            EXPECT_GT(app_pref_live()->photo_remaining, 0u) << c.name << ": the photo budget of the card read again";
            post(HMSG_USER_RECORD_BUTTON);
            EXPECT_TRUE(wait_until(shot_taken, 1000)) << c.name << ": the shutter after the reading";
            // The photo written and the preview back, as the pipeline reports them.
            post(0x40030003u);
            post(CAR_MSG_PREVIEW);
            EXPECT_FALSE(cap.flags & PHOTO_CAP_BUSY) << c.name;
        }
    });
    // The photo pipeline this case made current has no recorder behind it here: the next case's
    // recorder must not wait for it to stop.
    vmp_config_reset();
}

TEST(car_rec, dc_out_counts_down_and_powers_off)
{
    struct Case {
        const char* name;
        uint16_t delay;
        uint32_t plug_back_ms; // DC back after this long (0: never)
        bool powers_off;
    };
    const Case cases[] = {
        {"10 s: counts 10..1, power key at 5, off at 0", 10, 0, true},
        {"3 s", 3, 0, true},
        {"0: never powers off", 0, 0, false},
        {"DC back after 4 s cancels; the recording goes on", 10, 4000, false},
    };
    for (const Case& c : cases) {
        with_car(true, [&](sim::board& pcb) {
            app_pref_live()->dc_off_delay = c.delay;
            wait_recording();
            ASSERT_TRUE(recording()) << c.name;
            const uint32_t t0 = now_ms();
            pcb.dc(false);
            post(HMSG_DC_IN_CLR);
            EXPECT_TRUE(printed("rec_car_sensor_on_message(): HMSG_DC_IN_CLR")) << c.name;
            if (c.delay) {
                EXPECT_EQ(car_osd_obj(CAR_OBJ_COUNT_A).value, c.delay) << c.name;
                EXPECT_EQ(drawn(OSD_STR_COUNTER), std::to_string(c.delay)) << c.name;
            }
            if (c.plug_back_ms) {
                dly_tsk(c.plug_back_ms);
                EXPECT_EQ(car_osd_obj(CAR_OBJ_COUNT_A).value, c.delay - int32_t(c.plug_back_ms / 1000)) << c.name;
                EXPECT_EQ(drawn(OSD_STR_COUNTER), std::to_string(c.delay - int32_t(c.plug_back_ms / 1000))) << c.name;
                pcb.dc(true);
                post(HMSG_DC_IN_SET);
                EXPECT_TRUE(printed("rec_car_sensor_dc_in_message(): cancel self power off timer.")) << c.name;
                EXPECT_TRUE(printed("rec_car_sensor_start_auto_recording(): NO auto recording when system is in "
                                    "video recording or busy."))
                    << c.name;
                EXPECT_FALSE(car_osd_obj(CAR_OBJ_COUNT_A).shown) << c.name;
            }
            // At 0 the power key is released and the power-off asked for: the recording stops
            // first, and the power-off applet follows once the recorder is back in preview.
            uint32_t waited = 0;
            if (c.powers_off && c.delay > 5) {
                // The power key goes down with 5 seconds left.
                waited = (c.delay - 5) * 1000u + 300u;
                dly_tsk(waited);
                EXPECT_TRUE(printed("application receives user command 0xFFFE000A", 800)) << c.name;
            }
            dly_tsk(c.delay * 1000u + 1100u - waited);
            if (c.powers_off && app_cur_index != APP_POWER_OFF)
                post(CAR_MSG_PREVIEW);
            const uint32_t off = wait_power_off(500);
            EXPECT_EQ(off != 0, c.powers_off) << c.name;
            if (c.powers_off) {
                EXPECT_GE(off - t0, c.delay * 1000u) << c.name;
                EXPECT_NE(sys_status.rec_state, 3) << c.name;
                EXPECT_TRUE(printed("application receives user command 0xFFFEA00A", 800)) << c.name;
                // The countdown presses the power key at 5, a delay below that has no press.
                EXPECT_EQ(printed("application receives user command 0xFFFE000A", 800), c.delay > 5) << c.name;
                // Three requests reach the framework (the count's end, the 5-second key, the
                // pending switch once the clip is closed); the power-off applet starts once.
                dly_tsk(1500);
                EXPECT_EQ(std::count(app_test::applet_log().begin(), app_test::applet_log().end(),
                                     "start " + std::to_string(APP_POWER_OFF)),
                          1)
                    << c.name;
            } else {
                EXPECT_TRUE(recording()) << c.name;
            }
        });
    }
}

TEST(car_rec, dc_events_before_the_first_storage_idle_are_dropped)
{
    with_car(false, [](sim::board&) {
        // Back to the start-up's state: no storage idle seen yet.
        app_set_boot_rec_started(0);
        sys_status.storage_state = 1;
        post(HMSG_DC_IN_CLR);
        EXPECT_TRUE(printed("handler(): ignore key dc event when boot up."));
        EXPECT_FALSE(car().flags2 & CAR2_POWER_OFF);
        // The file manager's storage idle: from now on the camera powers off on DC loss instead
        // of draining its battery.
        post(HMSG_STORAGE_IDLE);
        EXPECT_EQ(app_boot_rec_started(), 1);
        post(HMSG_DC_IN_CLR);
        EXPECT_TRUE(car().flags2 & CAR2_POWER_OFF);
        EXPECT_NE(wait_power_off(12000), 0u);
    });
}

// At start-up the internal drive's idle comes while the card in the socket is still being brought
// up: the recording's request (and its "Start auto video recording" line) waits for the card's own
// idle, which starts the self-timer; DC events reach the applet from the first idle on.
TEST(car_rec, the_start_up_recording_waits_for_the_card_in_the_socket)
{
    // What the last storage idle printed: the lines from its "boot to record" on.
    const auto idle_printed = [](const std::string& text) {
        const std::vector<std::string> tail = core_log_tail(60);
        size_t from = tail.size();
        for (size_t i = 0; i < tail.size(); ++i)
            if (tail[i].starts_with("boot to record"))
                from = i;
        for (size_t i = from; i < tail.size(); ++i)
            if (tail[i].find(text) != std::string::npos)
                return true;
        return false;
    };
    with_car(true, [&](sim::board&) {
        constexpr const char* START = "rec_car_sensor_start_auto_recording(): Start auto video recording ...";
        app_set_boot_rec_started(0);
        car().flags2 &= ~(CAR2_SELF_ARMED | CAR2_SELF_RUNNING);
        sys_status.card_state = 1; // drive A is the medium; the card is still queued
        post(HMSG_STORAGE_IDLE);
        EXPECT_EQ(app_boot_rec_started(), 1);
        EXPECT_FALSE(idle_printed(START));
        EXPECT_FALSE(idle_printed("No card"));
        EXPECT_FALSE(car().flags2 & (CAR2_SELF_ARMED | CAR2_SELF_RUNNING));
        sys_status.card_state = 4; // the card's idle
        post(HMSG_STORAGE_IDLE);
        EXPECT_TRUE(idle_printed(START));
        EXPECT_TRUE(car().flags2 & (CAR2_SELF_ARMED | CAR2_SELF_RUNNING));
    });
}

// Jacks plugged and pulled while the recorder runs: the picture and the sound go to the output
// the jacks give, a recording started while the television was on HDMI stops when it is pulled,
// and an event the recorder cannot take yet waits in the status record.
TEST(car_rec, jacks_move_the_outputs_and_a_pulled_tv_stops_its_recording)
{
    struct Case {
        const char* name;
        bool dc; // records by itself
        std::function<void(sim::board&)> setup;
        std::vector<hmsg_t> msgs;
        bool recording_after;
        std::vector<std::string> said; // log lines, each somewhere after the messages
        std::function<void()> check;
        std::vector<std::string> not_said = {};
    };
    const auto plug_tv = [](sim::board& pcb) {
        hdmi_drv_init();
        pcb.hdmi_plug(std::vector<uint8_t>(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
        dly_tsk(1500);
    };
    const Case cases[] = {
        {"a television on HDMI takes the picture and the sound", false, plug_tv, {HMSG_HDMI_IN_SET}, false,
         {"VMP_set_disp_device(): vout_s = 0x2", "av_jack_audio_handler():  VMP_select_audio_output(8)"},
         [] {
             EXPECT_EQ(sys_status.vout, 2);
             EXPECT_EQ(sys_status.aout_select, 1);
             EXPECT_NE(sys_status.disp_caps, 0u);
         }},
        {"pulled again: back to the panel and the speaker", false, plug_tv, {HMSG_HDMI_IN_SET, HMSG_HDMI_IN_CLR},
         false, {"VMP_set_disp_device(): vout_s = 0x0", "av_jack_audio_handler():  VMP_select_audio_output(1)"},
         [] { EXPECT_EQ(sys_status.vout, 0); }},
        {"a recording started with the television on stops when it is pulled", true,
         [plug_tv](sim::board& pcb) {
             plug_tv(pcb);
             post(HMSG_HDMI_IN_SET);
             wait_recording();
             EXPECT_EQ(rec_car_sensor().stop_on_hdmi_change, 1);
         },
         {HMSG_HDMI_IN_CLR}, false, {"av_jack_audio_handler():  VMP_select_audio_output(1)"},
         [] {
             EXPECT_EQ(rec_car_sensor().stop_on_hdmi_change, 0);
             EXPECT_TRUE(car().flags2 & CAR2_STOP_REQ);
         }},
        {"a recording started on the panel goes on", true, [](sim::board&) { wait_recording(); }, {HMSG_HDMI_IN_CLR},
         true, {}, [] { EXPECT_FALSE(car().flags2 & CAR2_STOP_REQ); }},
        {"a headphone moves only the sound", false, [](sim::board&) {}, {HMSG_HP_IN_SET}, false,
         {"av_jack_audio_handler():  VMP_select_audio_output(2)"}, [] {}, {"VMP_set_disp_device(): vout_s"}},
        {"a pulled microphone jack that stood for a headphone is the headphone's removal", false,
         [](sim::board&) {
             sys_status.hp_plugin_flag = 0;
             sys_status.pending_jack_byte = 2;
         },
         {HMSG_MJACK_IN_CLR}, false, {"av_jack_audio_handler():  VMP_select_audio_output(1)"},
         [] { EXPECT_EQ(sys_status.pending_jack_byte, 0); }},
        {"before the first preview the event waits", false, [](sim::board&) { car().flags &= ~CAR_RUNNING; },
         {HMSG_HP_IN_SET}, false, {},
         [] {
             EXPECT_EQ(sys_status.pending_jack_msg, HMSG_HP_IN_SET);
             car().flags |= CAR_RUNNING;
         },
         {"av_jack_audio_handler()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_car(c.dc, [&](sim::board& pcb) {
            c.setup(pcb);
            printk("-- jacks");
            for (hmsg_t m : c.msgs)
                post(m);
            dly_tsk(3000);
            EXPECT_EQ(recording(), c.recording_after);
            const std::vector<std::string> lines = core_log_after("-- jacks");
            for (const std::string& want : c.said) {
                EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(want) != std::string::npos; }),
                          lines.end())
                    << want;
            }
            for (const std::string& unwanted : c.not_said) {
                EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(unwanted) != std::string::npos; }),
                          lines.end())
                    << unwanted;
            }
            c.check();
        });
    }
}

// The recorder started again while it records (an overlay on top of it closed): nothing marks a
// clip as an emergency clip without a bump or the key, however long it records on.
TEST(car_rec, a_start_while_recording_marks_no_clip)
{
    with_car(true, [](sim::board&) {
        wait_recording();
        printk("-- restart");
        ASSERT_EQ(rec_car_sensor_start(), 0);
        dly_tsk(12000);
        EXPECT_TRUE(recording());
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
        for (const std::string& l : core_log_after("-- restart"))
            EXPECT_EQ(l.find("convert EMG_RO_CUR_AND_NEXT"), std::string::npos) << l;
    });
}

TEST(car_rec, messages_while_not_active_are_refused)
{
    with_car(false, [](sim::board&) {
        car().flags &= ~CAR_ACTIVE;
        EXPECT_EQ(rec_car_sensor_on_message(HMSG_USER_RECORD_BUTTON), -1);
        EXPECT_TRUE(printed("Recorder handles message for other application!"));
        car().flags |= CAR_ACTIVE;
    });
}

// A PC that configures late reaches the running recorder on battery: the USB mode preference picks
// the applet. The PC camera's way first waits for a running digital zoom to stop, then takes the
// webcam on a sensor mode it serves, else mass storage.
TEST(car_rec, a_late_pc_is_taken_by_the_usb_mode)
{
    struct Case {
        const char* name;
        uint8_t usb_function, sensor_mode;
        int32_t applet;
        int8_t storage_state;
        bool waits_for_the_zoom;
    };
    const Case cases[] = {
        {"mass storage", 0, 5, APP_MSC, 1, false},
        {"still image", 2, 5, APP_USB_IMAGE, 2, false},
        {"PC camera", 3, 5, APP_WEBCAM, 2, true},
        {"PC camera on a sensor mode it cannot serve: mass storage", 3, 0, APP_MSC, 1, true},
    };
    constexpr const char* POLLED = "app_check_dzoom_stop: while loop, dzoom still running";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_car(
            false,
            [&](sim::board&) {
                app_pref_live()->usb_function = c.usb_function;
                sys_status.sensor_mode = c.sensor_mode;
                // The zoom runs for 150 ms more; the mass-storage applet hands its late PC to the
                // recorder.
                img_dzoom_status().running = 1;
                sim::harness_task(5, [](VP_INT) {
                    dly_tsk(150);
                    img_dzoom_status().running = 0;
                });
                const uint32_t t0 = now_ms();
                EXPECT_EQ(car().on_message(HMSG_USB_DETECT_CONNECT), 0);
                EXPECT_EQ(now_ms() - t0 >= 150, c.waits_for_the_zoom) << now_ms() - t0;
                EXPECT_TRUE(wait_until([&] { return app_cur_index == c.applet; }, 3000)) << app_cur_index;
                EXPECT_EQ(app_test::log_with("start "), std::vector<std::string>{"start " + std::to_string(c.applet)});
                EXPECT_EQ(sys_status.storage_state, c.storage_state);
                EXPECT_EQ(printed(POLLED), c.waits_for_the_zoom);
                EXPECT_FALSE(printed("Something wrong in the dzoom stop, abort"));
            },
            true,
            [] {
                app_test::install_test_applet<APP_USB_IMAGE>();
                app_test::install_test_applet<APP_MSC>();
                app_test::install_test_applet<APP_WEBCAM>();
            });
    }
}

} // namespace
