// The webcam applet through the real applet tree, USB class front and webcam function, opened over
// the test parent as the USB selection's "PC Camera" opens it. No host streams here: the tests
// play the host's messages and the frames-flowing bit themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/intc.h"
#include "sim/soc/soc.h"
#include "sim/soc/usb_dev.h"
#include "src/app/app_applet.h"
#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/app/app_usb_test_util.h"
#include "src/app/app_webcam.h"
#include "src/comsvc/printk.h"
#include "src/usb/msc.h"
#include "src/usb/uavc.h"
#include "tests/support/boot_tags.h"
#include "tests/support/core_log_lines.h"

namespace webcam_test {

constexpr int VIDEO_CLASS = 7;
constexpr hmsg_t MSG_DISP_READY = 7;

bool printed(const std::vector<std::string>& log, const std::string& line)
{
    return std::find(log.begin(), log.end(), line) != log.end();
}

// The boot options' list lives in the machine's memory pool: a machine that ends takes it along, so
// the line is handed over again (and parsed afresh by the next machine) whatever way a test ends.
struct boot_options_forgotten {
    ~boot_options_forgotten() { boot_cmdline(""); }
};

class app_webcam : public osd_resource_card {
protected:
    static void open(const char* webcam_option)
    {
        boot_cmdline(std::string("console=ttyS0 ") + webcam_option);
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        install_counting_power_off();
        uavc_state_init();
        uavc_device_status_clear(~0u);
        sys_status.usb_connect = 1;
        sys_status.digital_effect = 2; // an effect in force before the PC came
        app_cur_applet().switch_fn(APP_WEBCAM);
        ASSERT_EQ(app_cur_index, APP_WEBCAM);
    }
    static applet_t& self() { return *app_applet_table[APP_WEBCAM]; }
    static bool encoding() { return uavc_device_status_test(WEBCAM_STATUS_ENCODING) != 0; }
};

// The pure tables: the encode windows by frame index, the host's sharpness levels (a level past the
// last takes the last block) and the anti-flicker byte of each flicker mode.
TEST(app_webcam_tables, encode_windows_sharpness_blocks_and_flicker_bytes)
{
    uint32_t rec[5]{};
    ASSERT_TRUE(webcam_encode_setup(0, rec));
    EXPECT_EQ(std::vector<uint32_t>(rec, rec + 5), (std::vector<uint32_t>{3, 640, 480, 1, 30}));
    ASSERT_TRUE(webcam_encode_setup(7, rec));
    EXPECT_EQ(rec[1], 320u);
    EXPECT_EQ(rec[2], 240u);
    EXPECT_FALSE(webcam_encode_setup(8, rec)) << "past the table";
    EXPECT_FALSE(webcam_encode_setup(255, rec));

    const uint8_t level1[11] = {0x01, 0x10, 0x11, 0x11, 0x0a, 0x08, 0x00, 0x08, 0x08, 0x00, 0x04};
    EXPECT_TRUE(std::equal(level1, level1 + 11, webcam_sharpness_preset(1)));
    EXPECT_EQ(webcam_sharpness_preset(5)[7], 0x3f);
    EXPECT_EQ(webcam_sharpness_preset(99), webcam_sharpness_preset(5));
    EXPECT_EQ(webcam_sharpness_preset(-3), webcam_sharpness_preset(0));

    const uint8_t flicker[] = {0, 3, 3, 1, 0, 0};
    for (uint32_t m = 0; m < 6; ++m)
        EXPECT_EQ(webcam_flicker_byte(m), flicker[m]) << "mode " << m;
}

// The boot option picks the function; the video class runs with the notice shown; the stream's
// open and close start and stop the encoding once each; the pulled cable stops a running encoding
// and powers the camera off.
TEST_F(app_webcam, the_stream_open_and_close_drive_the_encoding_by_the_boot_option)
{
    struct run {
        const char* option;
        const char* chosen;
        uint8_t format;
        bool frames;      // the DSP's frames flow before the wait
        const char* path; // the encoding's line
        const char* wait; // the frame wait's result line; nullptr: no wait
        bool card;        // a card slot is active when the webcam ends
    };
    const run runs[] = {
        {"webcam=uvc", "[WEBCAM] use UVC Webcam.", 0, true, "MJPEG + PCM encoding.", "[Success] DSP output frames.", false},
        {"webcam=uvc", "[WEBCAM] use UVC Webcam.", WEBCAM_FORMAT_H264, false, "raw H.264 encoding", nullptr, true},
        {"webcam=uac", "[WEBCAM] use UAC Webcam.", WEBCAM_FORMAT_H264, true, "MJPEG + PCM encoding.",
         "[Success] DSP output frames.", false},
        {"demoapp=advthm", "[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.", 0, false,
         "MJPEG + PCM encoding.", "[Fail] DSP dones't output frames.", true},
    };
    sim::run_in_task([&] {
        const boot_options_forgotten forget;
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const run& r : runs) {
            SCOPED_TRACE(std::string(r.option) + " format " + std::to_string(r.format));
            printk("-- before");
            usb_start_encode();
            EXPECT_TRUE(printed(core_log_after("-- before"), "[Error] usb_start_encode(): usb webcam is not running."));
            printk("-- open");
            // The effect in force is off while the PC watches; a sepia preference is in force after.
            sys_status.disp_ready = 0;
            open(r.option);
            if (HasFatalFailure())
                return;
            EXPECT_EQ(sys_status.digital_effect, 0);
            sys_status.pref->digital_effect = 2;
            EXPECT_EQ(key(MSG_DISP_READY), 0);
            EXPECT_EQ(sys_status.disp_ready, 1);
            EXPECT_FALSE(encoding()) << "a stream open before the applet ran changed nothing";
            EXPECT_TRUE(printed(core_log_after("-- open"), r.chosen));
            EXPECT_EQ(mw_usb_get_class_mgr_id(), VIDEO_CLASS);
            EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_RUNNING_STATE);
            EXPECT_TRUE(shown(WEBCAM_OBJ_NOTICE));
            EXPECT_NE(self().flags & APPLET_BUSY80, 0u);

            uavc_state().encode_type = r.format;
            uavc_state().mjpeg_size = 5;
            uavc_state().h264_size = 7;
            if (r.frames)
                uavc_device_status_set(WEBCAM_STATUS_FRAMES);
            printk("-- stream");
            EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
            EXPECT_TRUE(encoding());
            EXPECT_NE(self().flags2 & WEBCAM2_ENCODING, 0u);
            EXPECT_EQ(webcam_state().raw_h264, std::string(r.path) == "raw H.264 encoding");
            EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
            const auto log = core_log_after("-- stream");
            EXPECT_TRUE(printed(log, r.path));
            if (!webcam_state().raw_h264) {
                EXPECT_TRUE(printed(log, "[WEBCAM] set encode window to 352x288."));
                EXPECT_EQ(webcam_state().recorder[0], WEBCAM_RECORDER_KIND);
            }
            EXPECT_EQ(r.wait != nullptr && printed(log, r.wait), r.wait != nullptr);
            EXPECT_FALSE(printed(log, "[Fail] DSP dones't output frames.") && r.frames);
            EXPECT_TRUE(printed(log, "[Warning] usb_start_encode(): device is in encode state."));
            EXPECT_EQ(std::count(log.begin(), log.end(), "usb_start_encode()."), 1) << "the second open is refused";

            EXPECT_EQ(key(UAVC_MSG_STREAM_STOP), 0);
            EXPECT_FALSE(encoding());
            EXPECT_EQ(self().flags2 & WEBCAM2_ENCODING, 0u);
            EXPECT_EQ(self().flags & APPLET_BUSY, 0u);
            printk("-- stop again");
            EXPECT_EQ(key(UAVC_MSG_STREAM_STOP), 0);
            EXPECT_TRUE(printed(core_log_after("-- stop again"), "[Webcam] usb_stop_encode(): not in encoding state."));

            // Streaming again, then the cable: the encoding ends and the camera goes off.
            EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
            ASSERT_TRUE(encoding());
            // The card in the socket as its slot's insertion leaves it, or no card at all.
            sys_status.slot_present[2] = r.card ? SLOT_PRESENT : 0;
            sys_status.card_state = r.card ? 4 : 0;
            sys_status.card_busy = r.card ? 1 : 0;
            EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
            sys_status.slot_present[2] = 0;
            EXPECT_FALSE(encoding());
            EXPECT_EQ(self().flags & (APPLET_BUSY | APPLET_BUSY80), 0u);
            EXPECT_EQ(g_power_offs, 1);
            EXPECT_EQ(app_cur_index, APP_POWER_OFF);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "the class released";
            EXPECT_EQ(sys_status.digital_effect, 2);
            sys_status.pref->digital_effect = 0;
            EXPECT_FALSE(shown(WEBCAM_OBJ_NOTICE));
            // Without an active card slot the camera says so; with one it takes the card back silently.
            EXPECT_EQ(shown(OSD_OBJ_MSG_BOX), !r.card);
            EXPECT_EQ(sys_status.card_state, r.card ? 4 : 0);
            sys_status.card_state = 0;
            sys_status.card_busy = 0;
            EXPECT_EQ(self().on_message(UAVC_MSG_STREAM_START), -1) << "not active any more";
            app_osd_close_msg_box();
            uavc_device_status_clear(~0u);
        }
    });
}

// The stream state is the host's: a stop after the host closed the stream clears what is left of
// it, but a host that opened the stream again before the stop was handled (a viewer reopening at
// once) keeps it, or the next encoding's pictures would all be dropped; the memory run-out's
// restart under the open stream keeps it too. A host that closed and opened its stream (alternate
// settings 0 and 1) before the applet handled the close, asking for the same encoding, finds that
// encoding running on, and its open is refused as a second start; with another frame size the
// encoding stops for the open to start the new one. A stop the stream itself posted (its sends
// failing) under a stream the host never closed stops the encoding.
// The host's SET_INTERFACE on the video streaming interface: setting 0 closes its stream.
void set_interface(uint8_t alt)
{
    const uint8_t setup[8] = {0x01, 0x0b, alt, 0, 1, 0, 0, 0};
    uavc_set_interface(reinterpret_cast<uintptr_t>(setup));
}

TEST_F(app_webcam, the_stop_keeps_a_stream_the_host_has_open_again)
{
    constexpr hmsg_t MEMORY_RUN_OUT = 0x40060004u;
    struct row_t {
        const char* what;
        bool host_open; // the host's stream open when the stop is handled
        hmsg_t how;
        int host_closed_and_opened; // -1: no; else the frame size the host chose in between
        bool goes_on;               // the encoding runs on after the stop
        bool class_restarted = false; // the function started again: its close count from 0
    };
    const row_t rows[] = {
        {"closed", false, UAVC_MSG_STREAM_STOP, -1, false},
        {"opened again", true, UAVC_MSG_STREAM_STOP, -1, false},
        {"memory run out", true, MEMORY_RUN_OUT, -1, true},
        {"closed and opened by the host", true, UAVC_MSG_STREAM_STOP, 5, true},
        {"closed and opened at another size", true, UAVC_MSG_STREAM_STOP, 7, false},
        {"closed and opened after the class started again", true, UAVC_MSG_STREAM_STOP, 5, true, true},
    };
    sim::run_in_task([&] {
        const boot_options_forgotten forget;
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open("webcam=uvc");
        if (HasFatalFailure())
            return;
        for (const row_t& r : rows) {
            SCOPED_TRACE(r.what);
            uavc_device_status_set(WEBCAM_STATUS_FRAMES);
            if (r.class_restarted)
                uavc_state().stream_closes = 0;
            uavc_state().mjpeg_size = 5;
            uavc_set_video_stream_on(1);
            EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
            ASSERT_TRUE(encoding());
            if (r.host_closed_and_opened >= 0) {
                set_interface(0);
                uavc_state().mjpeg_size = uint8_t(r.host_closed_and_opened);
                set_interface(1);
            }
            uavc_set_video_stream_on(r.host_open ? 1 : 0);
            uavc_set_video_stream_bit1_on(1);
            printk("-- stop");
            EXPECT_EQ(key(r.how), 0);
            EXPECT_EQ(encoding(), r.goes_on);
            EXPECT_EQ(uavc_is_video_stream_on(), r.host_open ? 1 : 0);
            EXPECT_EQ(uavc_is_video_stream_bit1_on(), r.host_open ? 1 : 0);
            if (r.host_closed_and_opened >= 0) {
                // The host's open follows its close.
                EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
                const auto log = core_log_after("-- stop");
                EXPECT_EQ(std::count(log.begin(), log.end(), "usb_start_encode()."), r.goes_on ? 0 : 1);
                EXPECT_EQ(printed(log, "[Warning] usb_start_encode(): device is in encode state."), r.goes_on);
                ASSERT_TRUE(encoding());
            }
            if (encoding()) {
                uavc_set_video_stream_on(0);
                EXPECT_EQ(key(UAVC_MSG_STREAM_STOP), 0);
            }
            ASSERT_FALSE(encoding());
        }
        uavc_device_status_clear(~0u);
    });
}

// A host's close waits a moment for the host before the encoding stops: the host that opens the
// stream again within the wait, at the size that runs, keeps that encoding (its open refused as a
// second start); one that does not, or opens it at another size, gets the stop, and the new size
// a start of its own. With the cable out, or pulled during the wait, no host can come back: the
// encoding stops at once.
namespace reopen {
struct host_t {
    RELTIM after_ms;
    uint8_t size;
    bool pulls_cable; // instead of opening the stream
} host;
void opens_again(VP_INT)
{
    dly_tsk(host.after_ms);
    if (host.pulls_cable) {
        sim::harness_soc().intc().set_line(sim::USB_CABLE_LINE, false);
        return;
    }
    uavc_state().mjpeg_size = host.size;
    set_interface(1);
}
} // namespace reopen

TEST_F(app_webcam, a_host_s_close_waits_for_its_open_again)
{
    struct row_t {
        const char* what;
        bool cable;
        int reopen_ms;   // -1: the host does not open the stream again
        uint8_t size;    // the frame size it opens it at
        bool goes_on;    // the encoding runs on
        bool waited_out; // the stop came after the whole wait
        bool pulls_cable = false; // at reopen_ms the cable is pulled instead
    };
    const row_t rows[] = {
        {"not opened again", true, -1, 5, false, true},
        {"opened again within the wait", true, 300, 5, true, false},
        {"opened again at another size", true, 300, 7, false, false},
        {"opened again just before the wait ends", true, int(WEBCAM_REOPEN_WAIT_MS) - 60, 5, true, false},
        {"the cable out", false, -1, 5, false, false},
        {"the cable pulled during the wait", true, 300, 5, false, false, true},
    };
    sim::run_in_task([&] {
        const boot_options_forgotten forget;
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open("webcam=uvc");
        if (HasFatalFailure())
            return;
        for (const row_t& r : rows) {
            SCOPED_TRACE(r.what);
            sim::harness_soc().intc().set_line(sim::USB_CABLE_LINE, r.cable);
            uavc_device_status_set(WEBCAM_STATUS_FRAMES);
            uavc_state().mjpeg_size = 5;
            set_interface(1);
            EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
            ASSERT_TRUE(encoding());
            set_interface(0);
            ID opener = 0;
            if (r.reopen_ms >= 0) {
                reopen::host = {RELTIM(r.reopen_ms), r.size, r.pulls_cable};
                const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = reopen::opens_again, .itskpri = 10,
                               .stksz = 4096, .stk = nullptr};
                opener = acre_tsk(&t);
                ASSERT_GT(opener, 0);
            }
            printk("-- closed");
            const uint32_t closed_at = app_now_ms();
            EXPECT_EQ(key(UAVC_MSG_STREAM_STOP), 0);
            const uint32_t handled_in = app_now_ms() - closed_at;
            EXPECT_EQ(encoding(), r.goes_on);
            if (r.waited_out)
                EXPECT_GE(handled_in, WEBCAM_REOPEN_WAIT_MS);
            else
                EXPECT_LT(handled_in, WEBCAM_REOPEN_WAIT_MS);
            if (r.reopen_ms >= 0)
                EXPECT_GE(handled_in, uint32_t(r.reopen_ms)) << "the wait ends with the open or the cable";
            if (r.reopen_ms >= 0 && !r.pulls_cable) {
                EXPECT_EQ(key(UAVC_MSG_STREAM_START), 0);
                const auto log = core_log_after("-- closed");
                EXPECT_EQ(std::count(log.begin(), log.end(), "usb_start_encode()."), r.goes_on ? 0 : 1);
                EXPECT_EQ(printed(log, "[Warning] usb_start_encode(): device is in encode state."), r.goes_on);
                ASSERT_TRUE(encoding());
            }
            if (opener > 0)
                EXPECT_EQ(del_tsk(opener), E_OK);
            EXPECT_EQ(printed(core_log_after("-- closed"),
                              "[WEBCAM] the host closed the stream: the encoding waits 1500 ms for it."),
                      r.cable);
            if (encoding()) {
                uavc_set_video_stream_on(0);
                EXPECT_EQ(key(UAVC_MSG_STREAM_STOP), 0) << "the stream's own stop";
            }
            ASSERT_FALSE(encoding());
        }
        sim::harness_soc().intc().set_line(sim::USB_CABLE_LINE, false);
        uavc_device_status_clear(~0u);
    });
}

// A requested applet is where a pulled cable leads instead of the power-off; the end-of-webcam
// message hands over to it too.
TEST_F(app_webcam, a_pending_mode_change_takes_the_pulled_cable_or_the_end_message)
{
    sim::run_in_task([&] {
        const boot_options_forgotten forget;
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const hmsg_t how : {HMSG_USB_DETECT_REMOVE, hmsg_t(0x0000000au)}) {
            SCOPED_TRACE(how);
            open("webcam=uvc");
            if (HasFatalFailure())
                return;
            sys_status.pending_applet = uint8_t(APP_CAR_RECORDER);
            EXPECT_EQ(key(how), 0);
            EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
            EXPECT_EQ(g_power_offs, 0);
            EXPECT_EQ(self().flags & APPLET_BUSY80, 0u);
        }
    });
}

// Jack and output events: kept for later while the applet does not run; the microphone jack's
// overlay is not opened over the webcam.
TEST_F(app_webcam, jack_events_wait_while_not_running_and_the_microphone_jack_is_ignored)
{
    constexpr hmsg_t HDMI_IN = 0x0012000au, MJACK_IN = 0x00120010u;
    sim::run_in_task([&] {
        const boot_options_forgotten forget;
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open("webcam=uvc");
        if (HasFatalFailure())
            return;
        EXPECT_EQ(key(MJACK_IN), 0);
        EXPECT_EQ(app_cur_index, APP_WEBCAM) << "no microphone overlay";
        self().flags &= ~APPLET_RUNNING;
        EXPECT_EQ(key(HDMI_IN), 0);
        EXPECT_EQ(sys_status.pending_jack_msg, HDMI_IN);
        sys_status.disp_ready = 0;
        EXPECT_EQ(key(MSG_DISP_READY), 0);
        EXPECT_EQ(sys_status.disp_ready, 0) << "only a running applet takes the display back";
    });
}

} // namespace webcam_test
