// The webcam applet (45). The on-screen display is given up while the PC owns the camera; the
// recorder runs in its webcam mode only between the host's stream open and close, and the host's
// picture controls go straight to the image pipeline.
#include "src/app/app_webcam.h"

#include <algorithm>
#include <iterator>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw.h"
#include "src/app/app_osd.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_special_jack.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/ui/display.h"
#include "src/usb/msc.h"
#include "src/usb/uavc.h"

namespace {

constexpr hmsg_t MSG_END = 0x0000000au, MSG_MEMORY_RUN_OUT = 0x40060004u;
constexpr hmsg_t MSG_PREVIEW_ENABLE = 0xf1000001u, MSG_VSYS_A = 0xf1000003u, MSG_VSYS_B = 0xf1000004u;
constexpr hmsg_t MSG_LAYER_ON = 0xf1000009u, MSG_LAYER_OFF = 0xf100000au;
constexpr hmsg_t MSG_SHARPNESS = 0xf100000cu, MSG_SATURATION = 0xf100000du, MSG_BRIGHTNESS = 0xf100000eu,
                 MSG_PU_VALUE = 0xf100000fu, MSG_CONTRAST = 0xf1000010u, MSG_HUE = 0xf1000011u;
constexpr hmsg_t MSG_DEFERRED_MODE = 0xf0020001u;
constexpr hmsg_t MSG_MJACK_SET = 0x00120010u, MSG_MJACK_CLR = 0x00120011u, MSG_MJACK_CLR2 = 0x00120014u;
// Middleware targets and commands of the webcam's pipes.
constexpr int MW_PIPE = 7, MW_ENCODER = 6;
constexpr uint32_t MW_WEBCAM = 0x10000000u, MW_ENCODE_START = 0x60000000u, MW_VIDEO_PIPE = 0x90080000u;
constexpr int MUX_OUTPUT = 3, MUX_USB_MJPEG = 15, STREAM_KIND = 6;
// The raw H.264 path: the PC-camera recorder's H.264 state, picture only, its elementary stream
// written as it comes (no container) to the same USB stream.
constexpr int MW_H264_START = 5, MUX_MOVIE_OUTPUT = 1, MUX_USB_RAW = 0x2001;
constexpr uint32_t MW_VIDEO_ONLY = 0x200000u;
constexpr uint32_t SOUND_RATE = 48000, STEREO = 2, UAC_CHANNELS = 1;
constexpr uint32_t YUV_MODE_PREVIEW = 14;
constexpr mw_cmd_t STREAM_CLOSE_USB = 0xb2060009u;
constexpr RELTIM FRAME_POLL_MS = 100, SETTLE_MS = 500, REOPEN_POLL_MS = 20;
constexpr uint32_t STR_NO_CARD = 2;
// The preview window while the DSP codes raw H.264 for the host.
constexpr disp_win_t H264_PREVIEW{0, 0, 320, 240};
// The slots whose card messages the applet takes: insertions of all of them, removals but slot 0's.
constexpr uint32_t CARD_SLOTS[] = {0x00, 0x02, 0x03, 0x04, 0x08, 0x0b};

struct window_t {
    uint16_t width, height;
};
// The encode windows by frame index: the host's MJPEG and H.264 frame indexes share the table.
constexpr window_t ENCODE_WINDOWS[] = {{640, 480}, {640, 576}, {640, 288}, {352, 576},
                                       {352, 480}, {352, 288}, {352, 240}, {320, 240}};

// Six luma-sharpness blocks: a shared head and the level's tail.
constexpr uint8_t SHARP_HEAD[7] = {0x01, 0x10, 0x11, 0x11, 0x0a, 0x08, 0x00};
constexpr uint8_t SHARP_TAIL[6][4] = {{0x08, 0x08, 0x00, 0x00}, {0x08, 0x08, 0x00, 0x04}, {0x08, 0x08, 0x00, 0x00},
                                      {0x10, 0x10, 0x00, 0x00}, {0x20, 0x20, 0x00, 0x00}, {0x3f, 0x3f, 0x00, 0x00}};
constexpr size_t SHARP_BYTES = 11;
struct sharp_blocks_t {
    uint8_t b[std::size(SHARP_TAIL)][SHARP_BYTES];
};
constexpr sharp_blocks_t make_sharp_blocks()
{
    sharp_blocks_t s{};
    for (size_t l = 0; l < std::size(SHARP_TAIL); ++l) {
        for (size_t i = 0; i < std::size(SHARP_HEAD); ++i)
            s.b[l][i] = SHARP_HEAD[i];
        for (size_t i = 0; i < std::size(SHARP_TAIL[l]); ++i)
            s.b[l][std::size(SHARP_HEAD) + i] = SHARP_TAIL[l][i];
    }
    return s;
}
constexpr sharp_blocks_t SHARP_BLOCKS = make_sharp_blocks();
static_assert(std::size(SHARP_HEAD) + std::size(SHARP_TAIL[0]) == SHARP_BYTES);

webcam_state_t st{};

applet_t& self() { return *app_applet_table[APP_WEBCAM]; }
bool uvc() { return st.function == WEBCAM_UVC; }
bool uac() { return st.function == WEBCAM_UAC; }
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

void apply_encode_window(uint8_t frame_index)
{
    uint32_t rec[5]{};
    if (webcam_encode_setup(frame_index, rec))
        VMP_rec_cmd_200a(rec);
    else
        printk("[WEBCAM] frame index %d has no encode window.", int(frame_index));
}

void set_flicker(uint32_t m)
{
    printk("set flick mode to %d", int(m));
    img_ae_table_cfg_t cfg{};
    VMP_simg_cmd_859(A(&cfg));
    cfg.ctrl[1] = webcam_flicker_byte(m);
    if (cfg.ctrl[1] == 3)
        cfg.ctrl[2] = 0;
    VMP_simg_cmd_858(A(&cfg));
}

void flicker_from_video_system()
{
    st.recorder[5] = 0;
    set_flicker(uavc_get_video_system() == 0 ? 1 : 2);
}

// The recorder runs in the webcam's kind, its input set up for the preference's video mode.
void use_webcam_recorder(uint32_t video_mode)
{
    if (st.recorder[0] == WEBCAM_RECORDER_KIND)
        return;
    st.recorder[0] = WEBCAM_RECORDER_KIND;
    app_check_yuv_input(WEBCAM_RECORDER_KIND, 0, video_mode);
}

void reset_stream_state()
{
    uavc_set_video_stream_on(0);
    uavc_set_video_stream_bit1_on(0);
    uavc_set_video_stream_bit2_on(0);
    uavc_set_audio_stream_on(0);
    uavc_set_audio_stream_bit16_on(0);
}

// ---- the webcam messages' handlers --------------------------------------------------------------
void end_of_webcam()
{
    self().flags &= ~(APPLET_BUSY | APPLET_BUSY80);
    app_remove_osd_windows();
    app_switch_pending_mode();
}

void memory_run_out()
{
    printk("[@@@@@] memory run out, stop encode.");
    usb_stop_encode();
    usb_start_encode();
}

void preview_enable()
{
    VMP_simg_cmd_8d1(0);
    flicker_from_video_system();
    // The host's preview is the 640 x 480 picture of the YUV preview mode, whatever the camera
    // records in.
    app_set_osd_windows_of(YUV_MODE_PREVIEW);
    if (st.recorder[0] != WEBCAM_RECORDER_KIND) {
        app_reselect_display(0);
        use_webcam_recorder(YUV_MODE_PREVIEW);
    }
    reset_stream_state();
    dly_tsk(SETTLE_MS);
    img_picture_adjust_t adj{};
    VMP_simg_cmd_845(A(&adj));
    uavc_set_brightness(adj.brightness);
    uavc_set_contrast(adj.contrast);
    uavc_set_saturation(adj.saturation);
    uavc_set_hue(adj.hue);
    uavc_set_sharpness(0);
}

webcam_encoding_t host_encoding()
{
    const uavc_state_t& u = uavc_state();
    return {u.frame_rate, u.encode_type, u.h264_size, u.mjpeg_size, u.raw_size};
}

bool host_stream_open() { return uavc_is_video_stream_on() || uavc_is_audio_stream_on(); }

// Whether the host has its stream open again, or opens it within the reopen wait. The encoding
// runs on meanwhile and its stream drops what the host does not take. A pulled cable ends the
// wait: no host is left to open anything.
bool host_reopens()
{
    if (host_stream_open())
        return true;
    if (mw_usb_get_cable_status() != 1)
        return false;
    printk("[WEBCAM] the host closed the stream: the encoding waits %d ms for it.", int(WEBCAM_REOPEN_WAIT_MS));
    for (RELTIM waited = 0; waited < WEBCAM_REOPEN_WAIT_MS; waited += REOPEN_POLL_MS) {
        dly_tsk(REOPEN_POLL_MS);
        if (host_stream_open())
            return true;
        if (mw_usb_get_cable_status() != 1)
            return false;
    }
    return false;
}

// The host closed its stream, or the stream gave up on a host that took nothing. A host that
// opens the stream again, asking for the encoding that runs (a driver that turns its stream off
// and on while the encoder starts, its open coming just before or just after the close is
// handled), still wants that encoding: stopped, its start message would start it all over again
// and the host would find no data for a whole stop and start, longer than a driver waits for its
// first read. So the encoding waits a moment for the host after its close; the start message
// that follows the open is refused as a second start. A stop the stream posted, a pulled cable or
// an open at another frame size stop it at once.
void stream_closed()
{
    const uint32_t closes = uavc_get_stream_closes();
    const bool host_closed = closes != st.closes_handled;
    st.closes_handled = closes;
    if (host_closed && uavc_device_status_test(WEBCAM_STATUS_ENCODING) && host_reopens() &&
        host_encoding() == st.started_with) {
        printk("[WEBCAM] the host opened the stream again: the encoding goes on.");
        return;
    }
    usb_stop_encode();
}

void sharpness() { VMP_simg_cmd_834(A(webcam_sharpness_preset(uavc_get_sharpness()))); }
void saturation() { VMP_simg_cmd_831(mw_arg_t(uint16_t(uavc_get_saturation()))); }
void brightness() { VMP_simg_cmd_82f(mw_arg_t(uint16_t(int16_t(uavc_get_brightness())))); }
void contrast() { VMP_simg_cmd_830(mw_arg_t(uint16_t(uavc_get_contrast()))); }
void hue() { VMP_simg_cmd_832(mw_arg_t(uint16_t(int16_t(uavc_get_hue())))); }
// The host's value (the vendor unit's picture byte) is 0..8 around a middle of 4: the image
// pipeline takes -4..4 and refuses the rest.
void pu_value() { VMP_simg_cmd_85c(mw_arg_t(uint32_t(int32_t(uavc_state().ctl46_value) - 4))); }
void mjpeg_quality() { app_pccam_cmd_2037(uavc_get_mjpeg_quality()); }
void ain_volume()
{
    const uint8_t v = uavc_get_ain_volume();
    printk("[WEBCAM] set ain volume to %d.", int(v));
    aucodec_set_input_gain(v);
}

struct webcam_row_t {
    hmsg_t msg;
    void (*handler)();
};
constexpr webcam_row_t WEBCAM_ROWS[] = {
    {MSG_END, end_of_webcam},
    {MSG_MEMORY_RUN_OUT, memory_run_out},
    {MSG_PREVIEW_ENABLE, preview_enable},
    {MSG_VSYS_A, flicker_from_video_system},
    {MSG_VSYS_B, flicker_from_video_system},
    {UAVC_MSG_STREAM_START, usb_start_encode},
    {UAVC_MSG_STREAM_STOP, stream_closed},
    {MSG_SHARPNESS, sharpness},
    {MSG_SATURATION, saturation},
    {MSG_BRIGHTNESS, brightness},
    {MSG_PU_VALUE, pu_value},
    {MSG_CONTRAST, contrast},
    {MSG_HUE, hue},
    {UAVC_MSG_MJPEG_QUALITY, mjpeg_quality},
    {UAVC_MSG_AUDIO_VOLUME, ain_volume},
};
static_assert(std::size(WEBCAM_ROWS) == 15);

bool card_slot(uint32_t slot) { return std::find(std::begin(CARD_SLOTS), std::end(CARD_SLOTS), slot) != std::end(CARD_SLOTS); }

bool card_message(hmsg_t msg)
{
    const uint32_t slot = (msg >> 8) & 0xff;
    if (!card_slot(slot))
        return false;
    if ((msg & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_INSERTED)) {
        app_card_insert(slot);
        app_card_post_insert();
        return true;
    }
    if ((msg & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_REMOVED) && slot != 0) {
        app_card_removed(slot);
        return true;
    }
    return false;
}

void cable_removed()
{
    applet_t& a = self();
    if ((a.flags & APPLET_BUSY) && (a.flags2 & WEBCAM2_ENCODING)) {
        usb_stop_encode();
        reset_stream_state();
    }
    // Busy is cleared whether or not the host streamed: a busy applet would hold back the mode
    // change that the pulled cable asks for, and the camera would stay in a webcam without a PC.
    a.flags &= ~(APPLET_BUSY | APPLET_BUSY80);
    app_remove_osd_windows();
    app_switch_pending_mode();
    if (sys_status.pending_applet == 0 && app_cur_index == APP_WEBCAM) {
        app_timer_reset();
        app_power_off_now();
    }
}

// The camera takes its card back: without one it says so; with one the drive's files are its
// root again.
void back_to_the_card()
{
    uint32_t drive = 0;
    if (app_get_active_slot(&drive) < 0 || drive == 0) {
        sys_status.card_state = 0;
        app_osd_show_msg_box(STR_NO_CARD);
        return;
    }
    const uint8_t letter = app_get_cur_drive_info_byte();
    if (letter == 0)
        return;
    const char16_t root[] = {char16_t(letter), u':', u'\\', 0};
    // -4, -8 and -16 are modules declining the root: the drive's files are usable all the same.
    const int rooted = VMP_set_root(root);
    if (rooted == -1 || rooted == -2)
        printk("[WEBCAM] the card's root was not set again");
}

void select_function()
{
    st.function = bootparam_exists("webcam", "uvc") == 1   ? WEBCAM_UVC
                  : bootparam_exists("webcam", "uac") == 1 ? WEBCAM_UAC
                                                           : WEBCAM_PROPRIETARY;
    if (uvc()) {
        printk("[WEBCAM] use UVC Webcam.");
        uavc_select_uvc();
    } else if (uac()) {
        printk("[WEBCAM] use UAC Webcam.");
        uavc_select_uac();
    } else {
        printk("[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.");
        uavc_select_proprietary();
    }
}

} // namespace

const webcam_state_t& webcam_state() { return st; }

bool webcam_encode_setup(uint8_t frame_index, uint32_t (&rec)[5])
{
    if (frame_index >= std::size(ENCODE_WINDOWS))
        return false;
    const window_t& w = ENCODE_WINDOWS[frame_index];
    rec[0] = 3;
    rec[1] = w.width;
    rec[2] = w.height;
    rec[3] = 1;
    rec[4] = 30;
    return true;
}

const uint8_t* webcam_sharpness_preset(int32_t level)
{
    const int32_t last = int32_t(std::size(SHARP_BLOCKS.b)) - 1;
    return SHARP_BLOCKS.b[std::clamp(level, 0, last)];
}

uint8_t webcam_flicker_byte(uint32_t m)
{
    if (m == 1 || m == 2)
        return 3;
    return m == 3 ? 1 : 0;
}

void usb_start_encode()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_BUSY80)) {
        printk("[Error] usb_start_encode(): usb webcam is not running.");
        return;
    }
    if (uavc_device_status_test(WEBCAM_STATUS_ENCODING)) {
        printk("[Warning] usb_start_encode(): device is in encode state.");
        return;
    }
    uavc_device_status_set(WEBCAM_STATUS_ENCODING);
    printk("usb_start_encode().");
    st.started_with = host_encoding();
    st.closes_handled = uavc_get_stream_closes(); // a close counts from the encoding's start
    if (uvc() && uavc_get_encode_type() == WEBCAM_FORMAT_H264) {
        printk("raw H.264 encoding");
        st.raw_h264 = true;
        // Nothing else codes the pictures the host asked for: the recorder streams them, its input
        // set up before the host's size is applied.
        use_webcam_recorder(sys_status.pref->video_resolution);
        apply_encode_window(uavc_state().h264_size);
        app_set_video_window(H264_PREVIEW);
        VMP_rec_set_mux_format(MUX_MOVIE_OUTPUT, MUX_USB_RAW);
        VMP_rec_set_stream(MUX_MOVIE_OUTPUT, STREAM_KIND);
        VMP_config(MW_H264_START, MW_ENCODE_START | MW_VIDEO_ONLY);
        a.flags |= APPLET_BUSY;
        a.flags2 |= WEBCAM2_ENCODING;
        return;
    }
    st.raw_h264 = false;
    printk("MJPEG + PCM encoding.");
    use_webcam_recorder(sys_status.pref->video_resolution);
    VMP_rec_cmd_2016(0, 0, SOUND_RATE, uac() ? UAC_CHANNELS : STEREO);
    const uint8_t frame = uavc_get_mjpeg_size();
    uint32_t rec[5]{};
    if (webcam_encode_setup(frame, rec))
        printk("[WEBCAM] set encode window to %dx%d.", int(rec[1]), int(rec[2]));
    apply_encode_window(frame);
    VMP_rec_set_mux_format(MUX_OUTPUT, MUX_USB_MJPEG);
    VMP_rec_set_stream(MUX_OUTPUT, STREAM_KIND);
    VMP_config(MW_ENCODER, MW_ENCODE_START);
    a.flags |= APPLET_BUSY;
    a.flags2 |= WEBCAM2_ENCODING;
    for (int i = 0; i < WEBCAM_FRAME_POLLS; ++i) {
        if (uavc_device_status_test(WEBCAM_STATUS_FRAMES)) {
            printk("[Success] DSP output frames.");
            return;
        }
        dly_tsk(FRAME_POLL_MS);
    }
    printk("[Fail] DSP dones't output frames.");
}

void usb_stop_encode()
{
    applet_t& a = self();
    if (!uavc_device_status_test(WEBCAM_STATUS_ENCODING)) {
        printk("[Webcam] usb_stop_encode(): not in encoding state.");
        return;
    }
    if (!(a.flags & APPLET_BUSY))
        return;
    if (a.flags2 & WEBCAM2_ENCODING) {
        a.flags2 &= ~WEBCAM2_ENCODING;
        VMP_config(MW_PIPE, MW_VIDEO_PIPE);
        app_remove_osd_windows();
    }
    a.flags &= ~APPLET_BUSY;
    if (!st.raw_h264)
        mw_stream_cmd(STREAM_CLOSE_USB, 0, 0);
    dly_tsk(SETTLE_MS);
    // The recorder's own sound again, as the preferences set it.
    app_set_audio_format();
    // A host that has the stream open again (a viewer reopening at once, or an encoder restarted
    // under an open stream) keeps it: cleared, the next encoding's pictures would all be dropped.
    if (!uavc_is_video_stream_on() && !uavc_is_audio_stream_on())
        reset_stream_state();
    uavc_device_status_clear(WEBCAM_STATUS_ENCODING);
    printk("[UAVC] device status = 0x%X.", uavc_device_status_get());
}

int32_t webcam_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("USB handles message for other application!");
        return -1;
    }
    if (card_message(msg))
        return 0;
    // The microphone jack has no overlay here: the PC owns the screen and the sound.
    if (msg == MSG_MJACK_SET || msg == MSG_MJACK_CLR || msg == MSG_MJACK_CLR2)
        return 0;
    if (app_special_jack_message(a, msg))
        return 0;
    switch (msg) {
    case MSG_DEFERRED_MODE: sys_status.pending_applet = 0; return 0;
    case MSG_LAYER_ON: app_disp_enable_layer(APP_DISP_LAYER_1); return 0;
    case MSG_LAYER_OFF: app_disp_disable_layer(APP_DISP_LAYER_1); return 0;
    case HMSG_USB_DETECT_REMOVE: cable_removed(); return 0;
    default:
        if (app_usb_common_message(a, msg))
            return 0;
        break;
    }
    for (const webcam_row_t& r : WEBCAM_ROWS)
        if (r.msg == msg) {
            r.handler();
            break;
        }
    return 0;
}

int32_t webcam_start()
{
    applet_t& a = self();
    st = {};
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        app_map_disp_mode(app_select_disp_mode(app_get_disp_mode_for_res()));
        // The PC gets the plain picture: no effect in force while it watches.
        sys_status.digital_effect = 0;
        if (sys_status.pref->digital_effect != 0)
            VMP_simg_cmd_833(0);
        VMP_config(MW_PIPE, MW_WEBCAM);
    }
    a.flags |= APPLET_RUNNING | APPLET_BUSY | APPLET_BUSY80;
    select_function();
    app_usb_screen_enter(WEBCAM_OBJ_NOTICE);
    app_usb_restart_class(mw_usb_start_video);
    sys_status.usb_active_flag = USB_CLASS_RUNNING_STATE;
    img_aaa_enables_t on{};
    on.ae = on.awb = on.auto_adjust = 1;
    on.af = sys_status.pref->start_clear_37;
    on.af_mode = 1;
    VMP_simg_cmd_857(A(&on));
    return 0;
}

int32_t webcam_stop()
{
    applet_t& a = self();
    app_usb_release_class();
    sys_status.usb_active_flag = USB_CLASS_NONE;
    sys_status.digital_effect = sys_status.pref->digital_effect;
    if (sys_status.pref->digital_effect != 0)
        VMP_simg_cmd_833(sys_status.pref->digital_effect);
    app_usb_screen_leave();
    a.flags &= ~(APPLET_RUNNING | APPLET_BUSY | APPLET_BUSY80);
    a.flags2 = 0;
    // The stabiliser the preview enable switched off for the PC comes back as the preference has it.
    if (sys_status.pref->start_clear_4b == 1)
        VMP_simg_cmd_8d1(1);
    back_to_the_card();
    return 0;
}
