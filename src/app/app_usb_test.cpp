// The USB selection page and the mass-storage applet through the real applet tree, timers and
// graphics module, opened over the test parent as a plugged cable opens them. No host is on the
// socket here, so the mass-storage applet meets a charger.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_aaa.h"
#include "src/app/app_applet.h"
#include "src/app/app_card.h"
#include "src/app/app_jack_sel.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/app/app_usb_test_util.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/usb/msc.h"
#include "src/comsvc/printk.h"
#include "tests/support/core_log_lines.h"

namespace usb_applet_test {

constexpr hmsg_t UP = HMSG_KEY_DOWN + 0, DOWN = HMSG_KEY_DOWN + 1, MSG_DISP_READY = 7;


std::vector<hmsg_t> queued()
{
    std::vector<hmsg_t> out;
    for (hmsg_t m = 0; hmsg_trcv(&m, 0) == E_OK;)
        out.push_back(m);
    return out;
}

// The choice whose bar is shown; -1 when none or several are.
int lit_choice()
{
    int lit = -1;
    for (int c = 0; c < USB_SEL_CHOICES; ++c)
        if (shown(USB_OBJ_BAR[c])) {
            if (lit != -1)
                return -1;
            lit = c;
        }
    return lit;
}

class app_usb_applets : public osd_resource_card {
protected:
    static void open(int32_t applet)
    {
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        install_counting_power_off();
        usb_sel_reset();
        sys_status.usb_connect = 1;
        app_cur_applet().switch_fn(applet);
        ASSERT_EQ(app_cur_index, applet);
    }
    // Each applet of `applets` opened in turn (named in the trace) for `check`, then the car
    // recorder again; false once an opening failed.
    template <class Check> static bool each_opened(std::initializer_list<int32_t> applets, Check check)
    {
        for (const int32_t applet : applets) {
            SCOPED_TRACE(applet);
            open(applet);
            if (HasFatalFailure())
                return false;
            check(applet);
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
        return true;
    }

    // The tuning applet, asked for by the held mode key over the car recorder's preview.
    static void open_tuning()
    {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        app_state_over_parent();
        sys_status.sensor_mode = 5;
        app_msg_rules(HMSG_DBG_AAA);
        ASSERT_EQ(app_cur_index, APP_AAA);
    }
};

TEST_F(app_usb_applets, the_selection_page_walks_its_choices_and_confirms_by_the_record_key_or_the_countdown)
{
    struct walk {
        std::vector<hmsg_t> keys;
        int choice;
        int32_t lands_on; // the applet current after the record key
        int power_offs;
    };
    const walk walks[] = {
        {{}, 0, APP_MSC, 0},
        {{DOWN}, 1, APP_WEBCAM, 0},
        {{DOWN, DOWN}, 2, APP_POWER_OFF, 1},
        {{UP}, 2, APP_POWER_OFF, 1},
        {{UP, UP}, 1, APP_WEBCAM, 0},
        {{DOWN, DOWN, DOWN}, 0, APP_MSC, 0},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const walk& w : walks) {
            SCOPED_TRACE(::testing::PrintToString(w.keys));
            open(APP_USB_SEL);
            if (HasFatalFailure())
                return;
            EXPECT_TRUE(shown(USB_OBJ_TITLE));
            for (uint32_t o : USB_OBJ_CHOICE)
                EXPECT_TRUE(shown(o)) << o;
            EXPECT_EQ(param(USB_OBJ_CHOICE[0]), 1012u);
            sys_status.disp_ready = 0;
            EXPECT_EQ(key(MSG_DISP_READY), 0);
            EXPECT_EQ(sys_status.disp_ready, 1);
            for (int t = 0; t < 5; ++t)
                app_timer_dispatch(USB_SEL_TIMER_SLOT);
            for (hmsg_t k : w.keys)
                EXPECT_EQ(key(k), 0);
            EXPECT_EQ(usb_sel_state().selected, w.choice);
            EXPECT_EQ(lit_choice(), w.choice);
            EXPECT_EQ(usb_sel_state().countdown, w.keys.empty() ? USB_SEL_COUNTDOWN - 5 : USB_SEL_COUNTDOWN)
                << "a key starts the countdown again";
            EXPECT_EQ(key(HMSG_USER_RECORD_BUTTON), 0);
            EXPECT_EQ(app_cur_index, w.lands_on);
            EXPECT_EQ(g_power_offs, w.power_offs);
            if (w.lands_on != APP_USB_SEL) {
                EXPECT_FALSE(shown(USB_OBJ_TITLE)) << "the page is gone";
            }
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
    });
}

TEST_F(app_usb_applets, ten_ticks_without_a_key_take_the_highlighted_choice_and_a_pulled_cable_powers_off)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open(APP_USB_SEL);
        if (HasFatalFailure())
            return;
        queued();
        for (int t = 0; t < USB_SEL_COUNTDOWN - 1; ++t)
            app_timer_dispatch(USB_SEL_TIMER_SLOT);
        EXPECT_TRUE(queued().empty()) << "nine ticks are not yet ten";
        app_timer_dispatch(USB_SEL_TIMER_SLOT);
        const std::vector<hmsg_t> q = queued();
        EXPECT_NE(std::find(q.begin(), q.end(), HMSG_USER_RECORD_BUTTON), q.end());
        EXPECT_EQ(app_timer_dispatch(USB_SEL_TIMER_SLOT), -1) << "the countdown took itself off";

        EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
        EXPECT_EQ(g_power_offs, 1);
        EXPECT_EQ(app_applet_table[APP_USB_SEL]->on_message(UP), -1) << "not active any more";
    });
}

TEST_F(app_usb_applets, a_charger_sends_the_camera_back_after_15_ticks_and_stops_the_class_after_200_more)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open(APP_MSC);
        if (HasFatalFailure())
            return;
        sys_status.pref->app_type = 2; // the car recorder
        EXPECT_TRUE(shown(USB_OBJ_CONNECTING));
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_RUNNING_STATE);
        EXPECT_EQ(msc_handler_count(), MSC_HOST_TICKS);
        for (int t = 0; t < MSC_HOST_TICKS - 1; ++t)
            app_timer_dispatch(MSC_TIMER_SLOT);
        EXPECT_EQ(app_cur_index, APP_MSC) << "fourteen ticks: still waiting for a host";
        app_timer_dispatch(MSC_TIMER_SLOT);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << "back to the preview";
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_CHARGER_CHECK);
        EXPECT_EQ(sys_status.usb_connect, 1);
        EXPECT_EQ(g_power_offs, 0);
        EXPECT_FALSE(shown(USB_OBJ_CONNECTING));
        EXPECT_EQ(msc_handler_count(), MSC_CHARGER_TICKS);
        for (int t = 0; t < MSC_CHARGER_TICKS - 1; ++t)
            app_timer_dispatch(MSC_TIMER_SLOT);
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_CHARGER_CHECK);
        app_timer_dispatch(MSC_TIMER_SLOT);
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_NONE) << "a charger";
        EXPECT_EQ(sys_status.usb_connect, 0);
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "no class left running";
        EXPECT_EQ(app_timer_dispatch(MSC_TIMER_SLOT), -1) << "the handler took itself off";
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
    });
}

TEST_F(app_usb_applets, without_a_card_the_host_gets_the_internal_drive_only)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const uint8_t card : {uint8_t(0), uint8_t(1)}) {
            SCOPED_TRACE(card ? "card" : "no card");
            app_state_over_parent();
            sys_status.slot_present[2] = card;
            sys_status.usb_connect = 1;
            app_cur_applet().switch_fn(APP_MSC);
            const uint32_t drives = msc_mounted_drives();
            EXPECT_NE(drives & 1u, 0u) << "the internal drive";
            EXPECT_EQ((drives >> 3) & 1u, card) << "the card";
            EXPECT_EQ(msc_lun_count(), 2 + card) << "the read-only drive, the internal drive, the card";
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
    });
}

TEST_F(app_usb_applets, a_pulled_cable_returns_by_the_camera_type_and_its_sensor)
{
    struct way {
        uint8_t app_type, mode, sensor_mode, usb_connect, usb_class;
        int32_t back; // -1 power off
    };
    const way ways[] = {
        {1, 1, 5, 0, 2, 16},  {1, 2, 5, 0, 2, 20}, {1, 1, 0, 0, 2, 18}, {0, 1, 19, 0, 2, 17}, {0, 1, 20, 0, 2, 18},
        {2, 1, 5, 0, 2, -1},  // the car camera loses its power with the cable
        {2, 1, 5, 1, 2, 15}, {2, 1, 5, 0, 1, 15}, {3, 1, 5, 0, 2, 18},
    };
    sim::run_in_task([&] {
        app_state_over_parent();
        for (const way& w : ways) {
            SCOPED_TRACE(testing::Message() << int(w.app_type) << " " << int(w.mode) << " " << int(w.sensor_mode) << " "
                                            << int(w.usb_connect) << " " << int(w.usb_class));
            sys_status.pref->app_type = w.app_type;
            sys_status.pref->mode = w.mode;
            sys_status.sensor_mode = w.sensor_mode;
            sys_status.usb_connect = w.usb_connect;
            sys_status.usb_active_flag = w.usb_class;
            EXPECT_EQ(app_usb_return_applet(true), w.back);
            if (w.back < 0) {
                EXPECT_EQ(app_usb_return_applet(false), APP_CAR_RECORDER);
            }
        }
    });
}

// The first start of the selection page and of mass storage makes the video player's pipe current
// (the recorder's pipe let go); a start while the applet is already active leaves the middleware
// as it is.
TEST_F(app_usb_applets, the_first_start_of_the_page_or_mass_storage_makes_the_video_player_s_pipe_current)
{
    constexpr int32_t PLAYBACK_CAPTURE = 24; // the pipeline the test gives the playback-capture recorder
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        const mw_impl_ids_t saved = mw_impl_ids();
        mw_impl_ids().pbcapture_recorder = PLAYBACK_CAPTURE;
        for (const int32_t applet : {APP_USB_SEL, APP_MSC}) {
            SCOPED_TRACE(applet);
            vmp_config_reset();
            open(applet);
            if (HasFatalFailure())
                break;
            EXPECT_EQ(vmp_cur_recorder(), PLAYBACK_CAPTURE) << "the first start";
            vmp_config_reset();
            app_cur_applet().start();
            EXPECT_EQ(vmp_cur_recorder(), -1) << "a start while active";
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
        mw_impl_ids() = saved;
        vmp_config_reset();
    });
}

// A jack or output event reaching a USB applet that does not run waits in the status record, the
// preferences untouched; while it runs, it is handled at once (the video input's jack keeps the
// camera's own recording mode for later).
TEST_F(app_usb_applets, a_jack_waits_while_a_usb_applet_does_not_run_and_is_handled_while_it_runs)
{
    constexpr uint32_t OWN_MODE = 7, OLD_SAVED = 3;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        each_opened({APP_USB_SEL, APP_MSC, APP_USB_IMAGE}, [&](int32_t) {
            applet_t& a = app_cur_applet();
            app_pref_t& p = *sys_status.pref;
            p.video_resolution = OWN_MODE;
            p.saved_resolution = OLD_SAVED;
            a.flags &= ~APPLET_RUNNING;
            EXPECT_EQ(key(HMSG_YUV_IN_SET), 0);
            EXPECT_EQ(sys_status.pending_jack_msg, HMSG_YUV_IN_SET) << "kept";
            EXPECT_EQ(p.saved_resolution, OLD_SAVED) << "not handled yet";
            a.flags |= APPLET_RUNNING;
            sys_status.pending_jack_msg = 0;
            EXPECT_EQ(key(HMSG_YUV_IN_SET), 0);
            EXPECT_EQ(p.saved_resolution, OWN_MODE) << "handled";
            EXPECT_EQ(sys_status.pending_jack_msg, 0u);
        });
    });
}

// The smaller messages of mass storage: a card pulled during I/O is only noted (as on the page and
// in the still-image class), the deferred switch's message clears the request, a USB reset starts
// the class again, and a pulled cable waits while another applet is asked for. The host finds the
// read-only drive write-protected and the internal drive writable.
TEST_F(app_usb_applets, mass_storage_notes_a_pulled_card_restarts_on_a_reset_and_waits_for_a_requested_applet)
{
    constexpr hmsg_t USB_RESET = 0x00030002u;
    const auto printed = [](const std::string& marker, const std::string& line) {
        const auto log = core_log_after(marker);
        return std::count(log.begin(), log.end(), line);
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        const bool opened = each_opened({APP_USB_SEL, APP_MSC, APP_USB_IMAGE}, [&](int32_t applet) {
            printk("-- card pulled");
            EXPECT_EQ(key(HMSG_CARD_RESET_BUSY), 0);
            EXPECT_EQ(printed("-- card pulled", "Illegal operation: Remove card during IO/busy"), 1);
            EXPECT_EQ(app_cur_index, applet);
        });
        if (!opened)
            return;

        open(APP_MSC);
        if (HasFatalFailure())
            return;
        sys_status.pref->app_type = 2;
        ASSERT_EQ(msc_lun_count(), 2);
        EXPECT_NE(msc_lun_status(0) & MSC_ST_WP, 0u) << "the read-only drive";
        EXPECT_EQ(msc_lun_status(1) & MSC_ST_WP, 0u) << "the internal drive";

        sys_status.pending_applet = APP_CAR_RECORDER;
        EXPECT_EQ(key(HMSG_APP_DEFERRED_SWITCH), 0);
        EXPECT_EQ(sys_status.pending_applet, 0);

        printk("-- reset");
        EXPECT_EQ(key(USB_RESET), 0);
        EXPECT_EQ(printed("-- reset", "Finalize USB Mass Storage Class"), 1);
        EXPECT_EQ(printed("-- reset", "Initialize USB Mass Storage Class"), 1);
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 1) << "mass storage again";

        sys_status.pending_applet = APP_POWER_OFF;
        EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
        EXPECT_EQ(app_cur_index, APP_MSC) << "another applet is asked for";
        sys_status.pending_applet = 0;
        sys_status.usb_connect = 1;
        EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "released with the cable";
    });
}

// The still-image class's pulled cable: the card is the camera's again, and a mode asked for
// while the PC held the camera is taken (here the power-off); else the camera goes back to its
// recorder.
TEST_F(app_usb_applets, the_still_image_class_s_pulled_cable_takes_a_mode_asked_for_meanwhile)
{
    struct pull_case {
        const char* what;
        uint8_t pending;
        int32_t lands_on;
        int power_offs;
    };
    constexpr pull_case CASES[] = {
        {"nothing asked for", 0, APP_CAR_RECORDER, 0},
        {"the power-off asked for", uint8_t(APP_POWER_OFF), APP_POWER_OFF, 1},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const pull_case& c : CASES) {
            SCOPED_TRACE(c.what);
            open(APP_USB_IMAGE);
            if (HasFatalFailure())
                return;
            sys_status.pref->app_type = 2;
            sys_status.card_state = 1;
            sys_status.pending_applet = c.pending;
            sys_status.usb_connect = 0;
            EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
            EXPECT_EQ(app_cur_index, c.lands_on);
            EXPECT_EQ(g_power_offs, c.power_offs);
            EXPECT_EQ(sys_status.pending_applet, 0);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "the class released";
            if (app_cur_index != APP_CAR_RECORDER)
                app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
    });
}

// A microphone plugged while the PC holds the camera: the jack page opens over mass storage or
// the still-image class, which keep the class for the PC; the page's first choice (a video input)
// is handed to the USB applet, which keeps the camera's recording mode aside; the jack pulled
// later replays the choice's end through the pending jack byte, and the mode comes back.
TEST_F(app_usb_applets, a_microphone_jack_chosen_over_a_usb_applet_is_replayed_when_it_is_pulled)
{
    struct jack_case {
        int32_t applet;
        int usb_class;
    };
    constexpr jack_case CASES[] = {{APP_MSC, 1}, {APP_USB_IMAGE, 4}};
    constexpr hmsg_t JACK_OK = 0xfffe0011u;
    constexpr uint32_t OWN_MODE = 7, INPUT_MODE = 9;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const jack_case& c : CASES) {
            SCOPED_TRACE(c.applet);
            open(c.applet);
            if (HasFatalFailure())
                return;
            app_pref_t& p = *sys_status.pref;
            p.video_resolution = OWN_MODE;
            EXPECT_EQ(key(HMSG_MJACK_IN_SET), 0);
            ASSERT_EQ(app_cur_index, APP_JACK);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), c.usb_class) << "the PC keeps its class under the page";
            EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_RUNNING_STATE);
            EXPECT_EQ(key(JACK_OK), 0);
            EXPECT_EQ(app_cur_index, c.applet) << "back over the PC's class";
            EXPECT_EQ(sys_status.pending_jack_byte, 1);
            EXPECT_EQ(p.saved_resolution, OWN_MODE);
            p.video_resolution = INPUT_MODE;
            EXPECT_EQ(key(HMSG_MJACK_IN_CLR), 0);
            EXPECT_EQ(p.video_resolution, OWN_MODE) << "the camera's own mode back";
            EXPECT_EQ(sys_status.pending_jack_byte, 0);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), c.usb_class);
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "released once the applet is left";
        }
    });
}

// The mode key held 2 s asks for the tuning applet: it opens over the preview, shows its notice and
// asks for the tuning class, which runs until the class is released; a second
// start while it runs only turns the display back and saves the preferences; the menu key leaves.
TEST_F(app_usb_applets, the_held_mode_key_opens_the_tuning_applet_and_the_menu_key_leaves_it)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(open_tuning());
        applet_t& a = *app_applet_table[APP_AAA];
        EXPECT_TRUE(shown(AAA_OBJ_TUNING));
        EXPECT_EQ(sys_status.disp_mode, 4) << "the tuning display";
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 2) << "the tuning class runs";
        EXPECT_EQ(a.flags & APPLET_RUNNING, 0u);
        EXPECT_EQ(key(1), 0) << "preview ready";
        EXPECT_NE(a.flags & APPLET_RUNNING, 0u);
        a.start();
        EXPECT_EQ(sys_status.disp_mode, 1) << "a start while running turns the display back";
        EXPECT_EQ(key(UP), 0) << "other keys are ignored";
        EXPECT_EQ(app_cur_index, APP_AAA);
        EXPECT_EQ(key(0xfffe0010u), 0);
        EXPECT_EQ(app_cur_index, APP_MENU) << "the menu key";
        EXPECT_FALSE(shown(AAA_OBJ_TUNING));
        app_cur_applet().switch_fn(APP_CAR_RECORDER);
        EXPECT_EQ(a.on_message(1), -1) << "not active any more";
    });
}

// The tuning host's messages: a raw capture holds the applet busy until the next preview; the
// size set-ups report the sensor's window; the cable's removal releases the tuning class and its
// return starts it again.
TEST_F(app_usb_applets, the_tuning_host_s_captures_and_the_cable_drive_the_tuning_applet)
{
    constexpr hmsg_t CAPTURE = 0x40080000u, RAW_CAPTURE = 0x40080001u, VIDEO_SIZE = 0x40080003u, STILL_SIZE = 0x40080004u;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(open_tuning());
        applet_t& a = *app_applet_table[APP_AAA];
        EXPECT_EQ(key(1), 0) << "preview ready";
        EXPECT_EQ(key(RAW_CAPTURE), 0);
        EXPECT_NE(a.flags & APPLET_BUSY, 0u);
        EXPECT_NE(a.flags2 & AAA_CAPTURING, 0u);
        EXPECT_EQ(key(1), 0) << "the capture's preview";
        EXPECT_EQ(a.flags & APPLET_BUSY, 0u);
        EXPECT_EQ(a.flags2 & AAA_CAPTURING, 0u);

        // A still for the host only when the card can take one.
        struct capture_case {
            const char* name;
            int8_t card_state, card_busy;
            bool taken;
        };
        constexpr capture_case CAPTURES[] = {
            {"no_card", 0, 0, false},
            {"an_unformatted_card", 4, 0, false},
            {"the_card_with_room", 4, 1, true},
        };
        for (const capture_case& c : CAPTURES) {
            SCOPED_TRACE(c.name);
            sys_status.card_state = c.card_state;
            sys_status.card_busy = c.card_busy;
            EXPECT_EQ(key(CAPTURE), 0);
            EXPECT_EQ((a.flags2 & AAA_CAPTURING) != 0, c.taken);
            a.flags2 &= ~AAA_CAPTURING;
        }
        sys_status.card_state = 0;
        sys_status.card_busy = 0;

        printk("-- sizes");
        EXPECT_EQ(key(STILL_SIZE), 0);
        EXPECT_EQ(key(VIDEO_SIZE), 0);
        const auto log = core_log_after("-- sizes");
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("still_w:", 0) == 0; }), 1)
            << "the still's size only";

        a.flags &= ~APPLET_RUNNING;
        EXPECT_EQ(key(0x0012000cu), 0);
        EXPECT_EQ(sys_status.pending_jack_msg, 0x0012000cu) << "an output event waits for the preview";
        a.flags |= APPLET_RUNNING;

        EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "released with the cable";
        EXPECT_EQ(key(HMSG_USB_DETECT_CONNECT), 0);
        EXPECT_EQ(mw_usb_get_class_mgr_id(), 2) << "the cable back: the tuning class again";
        EXPECT_EQ(app_cur_index, APP_AAA);
        // Leaving takes every object off the screen, not only the applet's own.
        VMP_gfx_show_obj(USB_OBJ_TITLE);
        a.stop();
        EXPECT_FALSE(shown(USB_OBJ_TITLE));
        EXPECT_FALSE(shown(AAA_OBJ_TUNING));
        app_cur_applet().switch_fn(APP_CAR_RECORDER);
    });
}

// What leaving the tuning applet gives back: the screen's objects always; left before its preview
// came, the tuning class too, and the next entry is a first one again (the tuning display set up
// anew); left while it runs (for the menu), the class stays for the host and coming back only
// turns the display back.
TEST_F(app_usb_applets, leaving_the_tuning_applet_gives_back_the_screen_and_before_its_preview_the_class)
{
    struct leave_case {
        const char* what;
        bool preview_came;
        int class_after;      // the class manager's class once left
        uint8_t disp_on_back; // the display mode once entered again
    };
    constexpr leave_case CASES[] = {
        {"before the preview", false, 0, 4},
        {"while running", true, 2, 1},
    };
    sim::run_in_task([&] {
        for (const leave_case& c : CASES) {
            SCOPED_TRACE(c.what);
            ASSERT_NO_FATAL_FAILURE(open_tuning());
            applet_t& a = *app_applet_table[APP_AAA];
            if (c.preview_came) {
                EXPECT_EQ(key(1), 0);
            }
            VMP_gfx_show_obj(USB_OBJ_TITLE);
            a.stop();
            EXPECT_FALSE(shown(USB_OBJ_TITLE));
            EXPECT_FALSE(shown(AAA_OBJ_TUNING));
            EXPECT_EQ(mw_usb_get_class_mgr_id(), c.class_after);
            sys_status.disp_mode = 0;
            a.start();
            EXPECT_EQ(sys_status.disp_mode, c.disp_on_back);
            EXPECT_TRUE(shown(AAA_OBJ_TUNING));
            EXPECT_EQ(mw_usb_get_class_mgr_id(), 2) << "the tuning class again";
            a.flags &= ~APPLET_RUNNING;
            a.stop();
            app_cur_applet().switch_fn(APP_CAR_RECORDER);
        }
    });
}

} // namespace usb_applet_test
