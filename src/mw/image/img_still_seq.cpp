// The still sequences. The board's sensor has an electronic shutter only, so every sensor of its
// family runs the electronic-shutter sequence: the still parameters on step 2, one raw frame asked
// of the recorder on step 4 (once it is ready), an optional strobe pulse on step 5, the exposure
// announced on step 6, then the raw picture awaited. A burst restarts at step 1 for each further
// shot; the last one restores the preview and reports the capture done. The MT9P parts, which the
// pipeline serves too, can also have their sensor fire the flash within the exposure's lines.
#include "src/mw/image/img_still_seq.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/rct/sys_timer.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_state_t& S() { return img_state(); }

constexpr uint32_t REC_RAW_REQUEST = 0xba00202cu;
constexpr uint32_t REC_PARAM_203F = 0xba00203fu;
constexpr uint16_t FLAG_STILL = 0x01, FLAG_BURST = 0x08, FLAG_MSHUTTER = 0x10, FLAG_VIDEO_EXPOSURE = 0x40;
constexpr uint8_t STROBE_TICKS = 2;

snapshot_state_t g_snap;
uint8_t g_shots_remaining = 3;
uint8_t g_first_still = 1;
bool g_first_shot = true;
bool g_aborted = false;
uint32_t g_wait_frames = 0;    // frames spent waiting in step 4 or 7 of the current shot
uint32_t g_jpeg_at_request = 0; // the DSP's JPEG count at the request, or the lowest since
uint8_t g_preview_sensor_mode = 0; // the sensor's mode when the capture began
const img_still_ops_t* g_ops = &IMG_STILL_OPS;

uint8_t flash_level(const img_aaa_result_t& res) { return uint8_t(res.exp_still[0].flash & 0xff); }

void flash_trigger_send() { ov2710_flash_trigger(&g_snap.flash_trigger); }

void watch()
{
    if (g_ops->watch)
        g_ops->watch();
}

// The sensor's still state: entered once for a capture (a whole burst), left when the capture
// ends, also when it is given up.
bool g_still_state = false;
void sensor_still_state(bool enter)
{
    if (enter == g_still_state)
        return;
    g_still_state = enter;
    if (g_ops->still_state)
        g_ops->still_state(enter ? 1 : 0);
    else if (enter)
        ov2710_still_enter_hook();
    else
        ov2710_still_exit_hook();
}

// The shot's exposure record: a raw frame of the video path the live picture's, else the burst's
// current shot, else the single-shot record.
const ae_info_t& shot_exposure(const img_state_t& st, const img_aaa_result_t& res)
{
    if (st.capture_flags & FLAG_VIDEO_EXPOSURE)
        return res.exp;
    return res.exp_still[std::min<unsigned>(img_still_shot_index(st), 4)];
}

void apply_still_exposure(img_state_t& st, img_aaa_result_t& res)
{
    const ae_info_t exp = shot_exposure(st, res);
    img_set_exposure_info(IMG_KIND_STILL, &exp);
    st.last_still_exp[0] = exp.sht;
    st.last_still_exp[1] = exp.agc;
    st.last_still_exp[2] = exp.iso;
}

// The picture's own parameters: the sensor's fine gain, colour, tone curve and white balance.
void apply_still_image(img_state_t& st, img_aaa_result_t& res)
{
    const img_aaa_link_t* link = img_aaa_link();
    uint16_t fine_gain = 0;
    ov2710_get_agc_index(&fine_gain);
    if (link && link->still_params)
        link->still_params(fine_gain, &st);
    if (st.effect != 0)
        img_set_effect(st.effect);
    else if (link && link->still_color)
        link->still_color(&res.wb_still, IMG_KIND_STILL);
    const img_tone_curve_t tone = img_cb_tone(IMG_CB_STILL_TONE);
    img_set_tone_curve(IMG_KIND_STILL, &tone);
    img_set_wb_gain(IMG_KIND_STILL, &res.wb_still);
}

void apply_still_params(img_state_t& st, img_aaa_result_t& res)
{
    img_bad_pixel_apply(IMG_KIND_STILL);
    apply_still_exposure(st, res);
    apply_still_image(st, res);
    if (st.hooks.still_exif)
        st.hooks.still_exif();
}

void strobe_pulse()
{
    gpio_config(g_snap.strobe_gpio, 1);
    dly_tsk(STROBE_TICKS);
    gpio_set(g_snap.strobe_gpio);
    dly_tsk(STROBE_TICKS);
    gpio_clr(g_snap.strobe_gpio);
}

void still_window()
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const ov2710_window_t& w = vin.window[std::min<unsigned>(IMG_STILL_SENSOR_MODE, OV2710_WINDOWS - 1)];
    if (w.cap_width && w.cap_height)
        vin_set_window(w.cap_x, w.cap_y, uint16_t(w.cap_x + w.cap_width - 1), uint16_t(w.cap_y + w.cap_height - 1));
}

void raw_request_and_window()
{
    ov2710_get_mode_byte(1);
    img_rec_raw_notify(1);
    still_window();
}

// The electronic-shutter sequences of the sensors the pipeline serves differ in a few steps: the
// board's family and the MT9P parts fire a strobe after the exposure, the MT9P001 then also
// raises its board's flash-ready pin; sensor 6 has no flash, applies the picture's parameters
// before its exposure and lets the DSP flush its pipeline after the preview is back.
// Sensor 0x1c fires its flash from the sensor (its flash interrupt toggling the strobe) or a
// strobe after the exposure, and takes the picture's parameters a step later.
// The MT9P parts are put in their still state for the capture and taken out at its end. Sensor
// 0x0d takes the board family's sequence.
struct e_sequence_t {
    const char* name;
    bool flash;      // flash trigger and strobe pulse
    bool board_gpio; // MT9P001: the board's flash-ready pin after the pulse
    bool sensor06;   // sensor 6's order and end
    bool sensor1c;   // sensor 0x1c's flash and order
    bool still_state; // the sensor's still state around the capture
};
constexpr e_sequence_t E_SEQUENCES[] = {
    {"e_shutter_still", true, false, false, false, false},
    {"mt9p001_e_shutter", true, true, false, false, true},
    {"mt9p401_e_shutter", true, false, false, false, true},
    {"sensor0d_e_shutter", true, false, false, false, false},
    {"sensor06_shutter_still", false, false, true, false, false},
    {"sensor1c_shutter_still", false, false, false, true, false},
};
constexpr uint32_t REC_PIPELINE_FLUSH = 0xba00202du;
constexpr TMO SENSOR06_END_TICKS = 165;
constexpr int32_t BOARD_0302 = 0x302, BOARD_0303 = 0x303;
constexpr unsigned BOARD_0302_GPIO = 41, BOARD_0303_GPIO = 57;

// The sensor's flash interrupt (the pin the sensor raises) toggles the strobe; a sensor whose pin
// configuration has no such interrupt (0xff) has none to switch.
constexpr uint8_t NO_PIN = 0xff;
void flash_isr_entry(uintptr_t) { img_flash_strobe_isr(); }
void flash_irq(bool on)
{
    if (g_snap.flash_irq_gpio == NO_PIN)
        return;
    const unsigned line = gpio_irq_line(g_snap.flash_irq_gpio);
    if (on)
        irq_enable(line, flash_isr_entry);
    else
        irq_disable(line, flash_isr_entry);
}

const e_sequence_t* e_sequence(const char* name)
{
    for (const e_sequence_t& e : E_SEQUENCES)
        if (std::strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

void end_capture(img_state_t& st, const img_aaa_result_t& res, const e_sequence_t* seq = nullptr)
{
    g_snap.t_end = img_ms_now();
    printk("Consumption time is %d", int(g_snap.t_end - g_snap.t_start));
    g_snap.t_start = g_snap.t_end;
    st.capture_timeout = 0;
    // A preview mode that the restoring table does not name would leave the sensor in its still
    // mode: the mode the capture began in is put back instead.
    if (!img_restore_vin_window())
        ov2710_set_sensor_mode(g_preview_sensor_mode);
    sensor_still_state(false);
    if (seq && seq->sensor1c) {
        ov2710_flash_enable(0);
        flash_irq(false);
        gpio_clr(g_snap.strobe_gpio);
        g_snap.strobe_level = 0;
    }
    if (seq && seq->sensor06) {
        // The sensor's preview settles before the DSP flushes its pipeline.
        dly_tsk(SENSOR06_END_TICKS);
        g_snap.capture_done = 1;
        mw_recorder_cmd(REC_PIPELINE_FLUSH, 0, 0);
        return;
    }
    g_snap.capture_done = 1;
    // The video gains the 3A found carry on into the preview; a 3A that never ran left none (all
    // zero), and the preview keeps its own instead of going black.
    if (res.wb.r && res.wb.g && res.wb.b)
        st.wb_video = res.wb;
    g_snap.flash_trigger.flag_a = 0;
    flash_trigger_send();
    g_snap.flash_pending = 0;
}

// A capture that cannot finish: said once, the preview back, the capture reported done so that
// the pipeline leaves the still kind, and the abort kept for the caller to read.
void give_up(img_state_t& st, const img_aaa_result_t& res, const char* why)
{
    printk("still capture aborted: %s", why);
    g_aborted = true;
    g_shots_remaining = 0;
    st.burst_running = 0;
    end_capture(st, res);
}

// The MT9P001's boards hold their flash's ready line on a pin of their own.
void board_flash_ready()
{
    int32_t board = 0;
    VMP_system_cmd(MW_SYS_GET_PRESET, reinterpret_cast<mw_arg_t>(&board), 0);
    const unsigned pin = board == BOARD_0302 ? BOARD_0302_GPIO : board == BOARD_0303 ? BOARD_0303_GPIO : 0;
    if (!pin)
        return;
    gpio_config(pin, GPIO_MODE_OUTPUT);
    gpio_set(pin);
}

// Sensor 6: the picture's parameters first, then its bad pixels, its still mode and exposure.
void sensor06_params(img_state_t& st, img_aaa_result_t& res)
{
    apply_still_image(st, res);
    img_bad_pixel_apply(IMG_KIND_STILL);
    ov2710_set_sensor_mode(IMG_STILL_SENSOR_MODE);
    apply_still_exposure(st, res);
    if (st.hooks.still_exif)
        st.hooks.still_exif();
}

// Step 1 of every shot. The count of shots and the start time belong to the capture: a further
// shot of a burst comes back to step 1 with both running.
void start_shot(img_state_t& st)
{
    g_first_shot = g_snap.capture_done != 0;
    if (g_snap.capture_done) {
        g_shots_remaining = (st.capture_flags & FLAG_BURST) && st.burst_total ? st.burst_total : 1;
        st.burst_running = g_shots_remaining;
        g_snap.t_start = img_ms_now();
        g_aborted = false;
        ov2710_mode_status_t ms{};
        ov2710_get_mode_status(&ms);
        g_preview_sensor_mode = ms.mode;
    }
    g_snap.capture_done = 0;
    g_wait_frames = 0;
}

// The shot's picture awaited: false while it has not come (a capture waiting too long is given
// up); true once it is there, with the burst's next shot set to start on the next frame, or
// false after the last shot has ended the capture.
bool shot_taken(img_state_t& st, const img_aaa_result_t& res)
{
    img_raw_status_t raw{};
    if (g_ops->raw_poll(&raw) != 1) {
        if (++g_wait_frames >= IMG_STILL_WAIT_FRAMES)
            give_up(st, res, "no raw picture");
        return false;
    }
    g_wait_frames = 0;
    return true;
}

// After the shot's picture: the burst's next shot on the next frame, or the capture's end.
bool next_shot(img_state_t& st)
{
    if (g_shots_remaining <= 1)
        return false;
    --g_shots_remaining;
    st.burst_running = g_shots_remaining;
    st.still_step = 0; // the next frame is step 1 of the next shot
    return true;
}

void e_shutter_still(img_state_t& st, img_aaa_result_t& res, const e_sequence_t& seq)
{
    const uint32_t step = st.still_step;
    if (step == 1) {
        start_shot(st);
        if (seq.flash) {
            g_snap.flash_trigger = {0, 1, uint16_t(g_snap.flash_param_a), uint16_t(g_snap.flash_param_b)};
            flash_trigger_send();
        }
        if (seq.flash && flash_level(res) > IMG_STILL_FLASH_SYNC_MAX)
            g_snap.flash_pending = 1;
        const img_vignette_t vig = st.vig_still;
        img_set_vignette_compensation(IMG_KIND_STILL, &vig);
        if (seq.still_state)
            sensor_still_state(true);
        if (!seq.sensor06)
            ov2710_set_sensor_mode(IMG_STILL_SENSOR_MODE);
        if (seq.sensor1c) {
            const uint8_t flash = flash_level(res);
            g_snap.flash_irq_armed = flash >= 1 && flash <= IMG_STILL_FLASH_SYNC_MAX;
            g_snap.strobe_after_exposure = flash > IMG_STILL_FLASH_SYNC_MAX;
            if (g_snap.flash_irq_armed) {
                flash_irq(true);
                gpio_config(g_snap.strobe_gpio, GPIO_MODE_OUTPUT);
            }
        }
    } else if (step == 2) {
        if (seq.sensor06)
            sensor06_params(st, res);
        else if (!seq.sensor1c)
            apply_still_params(st, res);
    } else if (step == 3) {
        if (seq.sensor1c)
            apply_still_params(st, res);
    } else if (step == 4) {
        if (g_ops->recorder_busy() != 0) {
            if (++g_wait_frames >= IMG_STILL_WAIT_FRAMES)
                return give_up(st, res, "the recorder is not ready");
            st.still_step = 3;
            return;
        }
        g_wait_frames = 0;
        g_jpeg_at_request = iav_get_total_jpeg_encoded();
        raw_request_and_window();
    } else if (step == 5) {
        watch();
        if (g_snap.flash_pending) {
            strobe_pulse();
            if (seq.board_gpio)
                board_flash_ready();
        }
    } else if (step == 6) {
        watch();
        if (seq.sensor1c && g_snap.strobe_after_exposure)
            strobe_pulse();
        hmsg_snd(IMG_STILL_HMSG_TAKEN);
    } else if (step >= 7) {
        if (step == 7 && seq.sensor1c) {
            ov2710_flash_pin_config(flash_level(res));
            ov2710_flash_enable(1);
        }
        if (shot_taken(st, res) && !next_shot(st))
            end_capture(st, res, &seq);
    }
}

// The MT9P parts' flash synchronised to their electronic shutter: the sensor fires it between the
// lines its per-mode record gives (a later start when the exposure is long, plus the one-shot
// offset), for one, two or thirteen lines by the flash level. The raw request comes a frame later
// on a fast core, and so does the first look for the picture; the capture ends from step 9 on.
struct sync_flash_t {
    const char* name;
    const char* invalid;
};
constexpr sync_flash_t SYNC_FLASHES[] = {
    {"mt9p001_e_shutter_with_flash", "mt9p001_e_shutter_with_flash is INVALID!!!!"},
    {"mt9p401_e_shutter_with_flash", "mt9p401_e_shutter_with_flash is INVALID!!!!"},
};
constexpr uint8_t FLASH_MODE_SENSOR = 1, SYNC_END_SENSOR_MODE = 15;
constexpr TMO SYNC_FLASH_HOLD_TICKS = 90;
constexpr uint32_t SYNC_END_FROM_STEP = 9;
bool g_sync_flash = false;  // the mode's record is valid: the sensor fires the flash
bool g_mechanical = false;  // the shot's exposure is the mechanical shutter's
bool g_picture_in = false;  // the shot's picture has come (the end waits for step 9)

const sync_flash_t* sync_flash(const char* name)
{
    for (const sync_flash_t& f : SYNC_FLASHES)
        if (std::strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

void sync_flash_setup(const sync_flash_t& sf, uint8_t level)
{
    ov2710_eshutter_flash_cfg_t cfg{};
    (g_ops->flash_cfg ? g_ops->flash_cfg : ov2710_get_eshutter_flash_cfg)(IMG_STILL_SENSOR_MODE, &cfg);
    g_sync_flash = cfg.valid != 0;
    if (!g_sync_flash) {
        // The capture goes on without its flash.
        printk("%s", sf.invalid);
        return;
    }
    uint32_t start = cfg.start_a;
    uint16_t lines = 0;
    ov2710_get_shutter_index(&lines);
    if (lines > cfg.line_threshold) {
        ov2710_get_mode_byte(1);
        img_rec_raw_notify(2);
        start = cfg.start_b;
    }
    start += img_take_flash_start_offset();
    g_snap.flash_start = start;
    g_snap.flash_end = start + (level == 1 ? 1 : level == 2 ? 2 : 13);
}

void e_shutter_with_flash(img_state_t& st, img_aaa_result_t& res, const sync_flash_t& sf)
{
    const uint32_t step = st.still_step;
    const bool fast = rct_get_core_freq() > IMG_FAST_CORE_HZ;
    const uint32_t request_step = fast ? 4 : 3, first_look = fast ? 7 : 6;
    const uint8_t level = flash_level(res);
    if (step == 1) {
        start_shot(st);
        g_picture_in = false;
        const img_vignette_t vig = st.vig_still;
        img_set_vignette_compensation(IMG_KIND_STILL, &vig);
        ov2710_set_sensor_mode(IMG_STILL_SENSOR_MODE);
        sync_flash_setup(sf, level);
        gpio_config(g_snap.strobe_gpio, GPIO_MODE_OUTPUT);
        gpio_clr(g_snap.strobe_gpio);
        return;
    }
    if (step == 2)
        apply_still_params(st, res);
    if (step == request_step) {
        if (g_ops->recorder_busy() != 0) {
            if (++g_wait_frames >= IMG_STILL_WAIT_FRAMES)
                return give_up(st, res, "the recorder is not ready");
            st.still_step = request_step - 1;
            return;
        }
        g_wait_frames = 0;
        g_jpeg_at_request = iav_get_total_jpeg_encoded();
        raw_request_and_window();
    }
    if (step > request_step && step < first_look)
        watch();
    if ((step == 4 || step == 5) && level != 0 && g_sync_flash) {
        g_snap.flash_trigger = {1, FLASH_MODE_SENSOR, uint16_t(g_snap.flash_start), uint16_t(g_snap.flash_end)};
        flash_trigger_send();
    }
    if (step == 6) {
        ov2710_set_sensor_mode(SYNC_END_SENSOR_MODE);
        dly_tsk(SYNC_FLASH_HOLD_TICKS);
        g_snap.flash_trigger.flag_a = 0;
        flash_trigger_send();
    }
    if (step == 7)
        hmsg_snd(IMG_STILL_HMSG_TAKEN);
    if (step < first_look)
        return;
    if (!g_picture_in && !shot_taken(st, res))
        return;
    g_picture_in = true;
    if (step < SYNC_END_FROM_STEP)
        return;
    g_picture_in = false;
    if (next_shot(st))
        return;
    gpio_clr(g_snap.strobe_gpio);
    board_flash_ready();
    end_capture(st, res);
}

// The mechanical sequences: the sensor exposes and the lens's shutter ends the exposure. They
// count frames from the shot's first. On the first the frame interrupt is let through to the
// snapshot task, which measures on its first wake-up how late the frames come, and so how many
// frames away the exposure is (2 or 3; 3 until measured), and on its third (a later shot: at
// frames_to_exposure + 3) times the exposure with timer 2 and closes the shutter. The raw picture
// is asked for on frame frames_to_exposure, with the picture's own parameters; the exposure's
// two frames on; the picture is looked for from the frame after that, and the shot ends no
// earlier than three frames later, the shutter opened again.
struct m_sequence_t {
    const char* name;
    bool ssg; // sensor 0x0d: its exposure starts on the sensor's SSG trigger
};
constexpr m_sequence_t M_SEQUENCES[] = {
    {"mt9p001_m_shutter", false},
    {"mt9p401_m_shutter", false},
    {"mt9p401_m_shutter_with_flash", false},
    {"sensor0d_m_shutter_ssg", true},
};
constexpr uint8_t FRAMES_TO_EXPOSURE_UNMEASURED = 3;
constexpr uint32_t M_TAKEN_AFTER = 2, M_LOOK_AFTER = 3, M_END_AFTER = 6;

const m_sequence_t* m_sequence(const char* name)
{
    for (const m_sequence_t& m : M_SEQUENCES)
        if (std::strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

void vsync_irq(bool on)
{
    if (on)
        irq_enable(IMG_SNAPSHOT_VSYNC_LINE, img_snapshot_vsync_irq);
    else
        irq_disable(IMG_SNAPSHOT_VSYNC_LINE, img_snapshot_vsync_irq);
}

// The shot's shutter time in microseconds: the sensor's time of its shutter index (512 a µs).
uint32_t shot_exposure_us(const img_state_t& st, const img_aaa_result_t& res)
{
    uint32_t t = 0;
    ov2710_shutter_index_to_time(shot_exposure(st, res).sht, &t);
    return t / 512;
}

// Timer 2 loaded with the alarm that ends the shot's exposure, left stopped for the snapshot task.
void m_shutter_timer_setup(const img_state_t& st, const img_aaa_result_t& res, bool first_shot)
{
    lens_info_t lens{};
    lens_get_info(&lens);
    ov2710_mode_status_t ms{};
    ov2710_get_mode_status(&ms);
    const uint32_t exposure_us = shot_exposure_us(st, res);
    const uint32_t enable_us = lens.mshutter_delay;
    // The mode's readout, all its lines: one frame period.
    const uint32_t readout_ns = 1000000000u / (ms.current_fps ? ms.current_fps : 30);
    const uint32_t alarm = img_mshutter_alarm(exposure_us, enable_us, readout_ns, 1, first_shot);
    g_snap.exposure_us_04 = exposure_us;
    printk("[***M.SHUTTER TEST***] exposure_time = %d, mech_shutter_enable_time =%d, mech_shutter_alm_time = %d, ",
           int(exposure_us), int(enable_us), int(alarm));
    hw_timer_disable(IMG_SNAPSHOT_TIMER);
    hw_timer_set(IMG_SNAPSHOT_TIMER, alarm, alarm);
}

void give_up_cleanup()
{
    vsync_irq(false);
    lens_shutter(0);
    g_snap.frame_count = g_snap.vsync_count = 0;
    g_picture_in = false;
    g_first_still = 1;
}

// A mechanical shot that cannot finish: the shutter opened and the frame interrupt shut off
// before the capture is given up.
void give_up_mechanical(img_state_t& st, img_aaa_result_t& res)
{
    give_up_cleanup();
    give_up(st, res, "the recorder is not ready");
}

void m_shutter_still(img_state_t& st, img_aaa_result_t& res, const m_sequence_t& seq)
{
    const uint32_t fc = ++g_snap.frame_count;
    if (fc == 1) {
        const bool first_shot = g_snap.capture_done != 0;
        start_shot(st);
        g_picture_in = false;
        g_snap.vsync_count = 0;
        // A burst's later shots keep what the first measured.
        if (first_shot)
            g_snap.frames_to_exposure = FRAMES_TO_EXPOSURE_UNMEASURED;
        lens_info_t lens{};
        lens_get_info(&lens);
        g_snap.mshutter_delay_ms = uint16_t(lens.mshutter_delay / 1000);
        vsync_irq(true);
        if (g_first_still) {
            const img_vignette_t vig = st.vig_still;
            img_set_vignette_compensation(IMG_KIND_STILL, &vig);
            sensor_still_state(true);
            g_first_still = 0;
        }
        if (seq.ssg)
            printk("shutter_index = %d, delay_us = %d", int(shot_exposure(st, res).sht), int(lens.mshutter_delay));
        m_shutter_timer_setup(st, res, first_shot);
        return;
    }
    const uint32_t fte = g_snap.frames_to_exposure;
    if (fc == fte) {
        if (g_ops->recorder_busy() != 0) {
            if (++g_wait_frames >= IMG_STILL_WAIT_FRAMES)
                return give_up_mechanical(st, res);
            g_snap.frame_count = fte - 1;
            return;
        }
        g_wait_frames = 0;
        if (g_snap.mshutter_delay_ms)
            dly_tsk(g_snap.mshutter_delay_ms);
        g_jpeg_at_request = iav_get_total_jpeg_encoded();
        raw_request_and_window();
        img_bad_pixel_apply(IMG_KIND_STILL);
        apply_still_image(st, res);
        // The still's own black level: the levels last set with the still offsets (the kind is
        // the still one now).
        if (seq.ssg)
            img_set_black_level(st.black);
        return;
    }
    if (fc == fte + M_TAKEN_AFTER) {
        apply_still_exposure(st, res);
        if (st.hooks.still_exif)
            st.hooks.still_exif();
        still_window();
        // This sensor's exposure starts on its shutter-start (SSG) pin.
        if (seq.ssg && (g_ops->trigger_ssg ? g_ops->trigger_ssg() : ov2710_trigger_ssg()) == 0)
            printk("---- Trigger SSG ----");
        hmsg_snd(IMG_STILL_HMSG_TAKEN);
        return;
    }
    if (fc < fte + M_LOOK_AFTER)
        return;
    if (!g_picture_in && !shot_taken(st, res)) {
        if (g_snap.capture_done) // given up: no raw picture came
            give_up_cleanup();
        return;
    }
    g_picture_in = true;
    if (fc < fte + M_END_AFTER)
        return;
    g_picture_in = false;
    vsync_irq(false);
    g_snap.frame_count = 0;
    g_snap.vsync_count = 0;
    lens_shutter(0);
    if (next_shot(st))
        return;
    g_first_still = 1;
    end_capture(st, res);
}

constexpr const char* NOT_SUPPORTED = "FUNCTION NOT SUPPORTED!!!!!";

// The shot's picture is there when the DSP's picture count rises above the lowest it has been
// since the request, or when the recorder, which has its picture, asks for another kind. The
// count starts again from 0 with each still session, and a session can begin and end between two
// polls; the recorder's request for the preview then tells.
int poll_dsp_raw(img_raw_status_t* status)
{
    const uint32_t count = iav_get_total_jpeg_encoded();
    g_jpeg_at_request = std::min(g_jpeg_at_request, count);
    status->half_count = count / 2;
    status->ready = iav_get_enc_op_mode() == 5 && iav_get_enc_state() == 0 && count != 0;
    status->counted = count > g_jpeg_at_request || S().req_kind != IMG_KIND_STILL;
    return status->counted ? 1 : 0;
}

// The DSP counts a still session's pictures from 0, and a session can start and end between the
// request and the first look, leaving the count the session before it left: its start (the count
// falling, or the encoder busy) is watched for each frame in between, and from then on any picture
// counts.
void watch_dsp_session()
{
    if (iav_get_total_jpeg_encoded() < g_jpeg_at_request || iav_get_enc_state() != 0)
        g_jpeg_at_request = 0;
}

int32_t recorder_param_203f() { return mw_recorder_cmd(REC_PARAM_203F, 0, 0); }

} // namespace

const img_still_ops_t IMG_STILL_OPS = {
    .raw_poll = poll_dsp_raw, .recorder_busy = recorder_param_203f, .watch = watch_dsp_session};

void img_still_set_ops(const img_still_ops_t* ops) { g_ops = ops ? ops : &IMG_STILL_OPS; }

snapshot_state_t& img_snapshot_state() { return g_snap; }

void img_still_seq_reset()
{
    g_snap = snapshot_state_t{};
    g_snap.capture_done = 1;
    uint8_t pins[15]{};
    ov2710_get_flash_config(pins);
    g_snap.strobe_gpio = pins[1];
    g_snap.shutter_irq_gpio = pins[7];
    g_snap.flash_irq_gpio = pins[10];
    g_shots_remaining = 3;
    g_first_still = 1;
    g_aborted = false;
    g_wait_frames = 0;
    g_sync_flash = g_picture_in = g_mechanical = g_still_state = false;
    g_first_shot = true;
    g_ops = &IMG_STILL_OPS;
}

uint8_t img_shots_remaining() { return g_shots_remaining; }
bool img_still_first_shot() { return g_first_shot; }
bool img_still_aborted() { return g_aborted; }

unsigned img_still_shot_index(const img_state_t& st)
{
    if (!(st.capture_flags & FLAG_BURST) || st.burst_total == 0 || st.burst_running > st.burst_total)
        return 0;
    return unsigned(st.burst_total - st.burst_running);
}

uint8_t img_snapshot_frames_to_exposure(uint32_t delay_ms) { return delay_ms <= 26 ? 2 : 3; }

img_snapshot_exposure_t img_snapshot_vsync_exposure(uint32_t base, uint32_t delay_ms)
{
    constexpr int64_t PER_MS = 512 * 1000, TARGET_MS = 27, FRAME_MS = 33;
    const uint8_t frames = img_snapshot_frames_to_exposure(delay_ms);
    int64_t t = int64_t(base) + (TARGET_MS - int64_t(delay_ms)) * PER_MS;
    if (frames == 3)
        t += FRAME_MS * PER_MS;
    return {uint32_t(std::clamp<int64_t>(t, 0, UINT32_MAX)), frames};
}

uint32_t img_mshutter_alarm(uint32_t exposure_us, uint32_t enable_us, uint32_t line_time_ns, uint32_t lines,
                            bool first_shot)
{
    int64_t us = 0;
    if (first_shot && enable_us < exposure_us)
        us = int64_t(exposure_us) - enable_us;
    else
        us = int64_t(exposure_us) + int64_t(line_time_ns) * lines / 1000 - enable_us;
    return uint32_t(std::clamp<int64_t>(us * IMG_TIMER2_PER_US, 0, UINT32_MAX));
}

img_still_choice_t img_still_select(uint8_t sensor_id, bool mshutter_allowed, bool mechanical, bool flash_ok)
{
    static constexpr std::array<uint8_t, 7> E_FAMILY{0x10, 0x11, 0x12, 0x17, 0x1b, 0x1f, 0x20};
    // The board's family has no mechanical shutter: the permission is spent unused.
    if (std::find(E_FAMILY.begin(), E_FAMILY.end(), sensor_id) != E_FAMILY.end())
        return {"e_shutter_still", true, true};
    const bool mech = mshutter_allowed && mechanical;
    const bool spent = mshutter_allowed && !mechanical;
    switch (sensor_id) {
    case 0x07:
        if (mech)
            return {flash_ok ? "mt9p401_m_shutter_with_flash" : "mt9p401_m_shutter", false, false};
        return {flash_ok ? "mt9p401_e_shutter_with_flash" : "mt9p401_e_shutter", false, spent};
    case 0x0d: return {mech ? "sensor0d_m_shutter_ssg" : "sensor0d_e_shutter", false, spent};
    case 0x04:
        if (mech)
            return {"mt9p001_m_shutter", false, false};
        if (mshutter_allowed)
            return {"mt9p001_e_shutter", false, true};
        return {flash_ok ? "mt9p001_e_shutter_with_flash" : "mt9p001_e_shutter", false, false};
    case 0x06: return {"sensor06_shutter_still", false, spent};
    case 0x1c: return {mech ? NOT_SUPPORTED : "sensor1c_shutter_still", false, spent};
    default: return {"", false, false};
    }
}

uint8_t img_still_shutter_step(img_state_t* state, img_aaa_result_t* result)
{
    if (!state || !result)
        return uint8_t(g_snap.capture_done);
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    // The mechanical shutter's threshold is compared with the exposure only by the sensors that
    // have one; the board's family takes its electronic sequence whatever it is.
    const uint8_t flash = flash_level(*result);
    const bool flash_ok = flash >= 1 && flash <= IMG_STILL_FLASH_SYNC_MAX;
    // The shutter takes the still when its threshold lies below the shot's exposure; a lens
    // without one (threshold 0) never does. The choice is made on a shot's first step and kept.
    const bool allowed = (state->capture_flags & FLAG_MSHUTTER) != 0;
    if (state->still_step == 1 && g_snap.frame_count == 0) {
        lens_info_t lens{};
        lens_get_info(&lens);
        const uint32_t exposure_us = shot_exposure_us(*state, *result);
        g_mechanical = allowed && lens.mshutter_threshold != 0 && lens.mshutter_threshold < exposure_us;
    }
    const img_still_choice_t c = img_still_select(vin.defaults[1], allowed, g_mechanical, flash_ok);
    // Sensor 0x0d keeps, like 0x1c, whether its flash interrupt and a strobe after the exposure
    // take part.
    constexpr uint8_t SENSOR_0D = 0x0d;
    if (vin.defaults[1] == SENSOR_0D && state->still_step == 1 && g_snap.frame_count == 0) {
        g_snap.flash_irq_armed = flash_ok;
        g_snap.strobe_after_exposure = flash > IMG_STILL_FLASH_SYNC_MAX;
    }
    if (const m_sequence_t* m = m_sequence(c.name)) {
        m_shutter_still(*state, *result, *m);
    } else if (const e_sequence_t* seq = e_sequence(c.name)) {
        e_shutter_still(*state, *result, *seq);
    } else if (const sync_flash_t* sf = sync_flash(c.name)) {
        e_shutter_with_flash(*state, *result, *sf);
    } else if (state->still_step == 1) {
        // A sequence this board's firmware does not carry: said on the capture's first step, and
        // the capture stays reported done, so that the pipeline returns to its preview instead of
        // waiting in the still kind.
        printk("%s", c.name[0] ? c.name : "no still sequence for this sensor");
    }
    if (c.clear_mshutter)
        state->capture_flags &= uint16_t(~FLAG_MSHUTTER);
    return uint8_t(g_snap.capture_done);
}

void img_rec_raw_notify(uint32_t value)
{
    const uint32_t request[2] = {value, 0};
    mw_recorder_cmd(REC_RAW_REQUEST, 0, reinterpret_cast<uintptr_t>(request));
}

bool img_restore_vin_window()
{
    // Sensor mode indices of the image state against the sensor's own modes.
    static constexpr std::array<std::pair<uint8_t, uint8_t>, 13> MODES{{{1, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 4},
                                                                        {8, 5}, {9, 6}, {10, 7}, {11, 8},
                                                                        {12, 9}, {13, 10}, {14, 11}, {16, 18}}};
    const auto it = std::find_if(MODES.begin(), MODES.end(), [](auto m) { return m.first == S().sensor_mode; });
    if (it == MODES.end())
        return false;
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const ov2710_window_t& w = vin.window[std::min<unsigned>(it->second, OV2710_WINDOWS - 1)];
    if (w.cap_width && w.cap_height)
        vin_set_window(w.cap_x, w.cap_y, uint16_t(w.cap_x + w.cap_width - 1), uint16_t(w.cap_y + w.cap_height - 1));
    ov2710_set_sensor_mode(it->second);
    return true;
}
