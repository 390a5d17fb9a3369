// The DSP operation API's encode, still and decode operations.
#include <cstring>
#include <initializer_list>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_img_hooks.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"

namespace {

constexpr RELTIM POLL_MS = 17;
// A size is a whole number of 8 KB when it has no bits in this mask; the 1 KB mask below works the
// same way.
constexpr uint32_t BUF_8K_MASK = 0x1fff;
constexpr uint32_t DESC_1K_MASK = 0x3ff;
constexpr FLGPTN IAV_EVT_EOS = 0x8;
constexpr uint32_t ENC_IDLE = 0;
constexpr uint32_t ENC_BUSY = 1;
constexpr uint32_t ENC_OP_VIDEO = 1;
constexpr uint32_t ENC_PAUSED = 2;
constexpr uint32_t CAPTURE_TYPE_RAW = 5;

// Shared by the operations below. Its playback_state and interval_capture are the API's own view,
// set when commands are issued and not read back from the DSP.
iav_api_state_t api;
iav_still_state_t still;
// The records the API keeps are its own copies: a caller's record may be gone by the time the
// kept one is sent again.
dsp_video_preproc_t preproc_copy;
dsp_multi_scene_decode_t multi_scene_copy;
dsp_capture_video_picture_t video_capture_copy;
dsp_capture_still_picture_t still_decode_copy;

// Reads the state once, so all comparisons see the same value even if the encoder moves on
// meanwhile.
bool enc_state_in(std::initializer_list<uint32_t> states)
{
    const uint32_t s = iav_get_enc_state();
    for (uint32_t v : states)
        if (s == v)
            return true;
    return false;
}

// The H.264 object's buffers as the encoder needs them: the bits buffer a whole number of 8 KB
// and at most 0x1ffe000 bytes, the descriptor ring a whole number of 1 KB.
bool h264_obj_ok(int id)
{
    const iavobj_t* o = iavobj_get(id);
    // Zero is refused by its own test because it would pass the mask test. The upper limit
    // 0x1ffe000 is itself 4095 blocks of 8 KB.
    return o && o->bits_size != 0 && (o->bits_size & BUF_8K_MASK) == 0 && o->bits_size <= IAV_H264_BUF_MAX &&
           o->desc_len != 0 && (o->desc_len & DESC_1K_MASK) == 0;
}

// The looser check for JPEG objects, also the first step for H.264 decoding: no upper limit and no
// look at the descriptor ring, which callers test themselves where it matters.
bool bits_8k(int id)
{
    const iavobj_t* o = iavobj_get(id);
    return o && o->bits_size != 0 && (o->bits_size & BUF_8K_MASK) == 0;
}

template <typename R>
bool selectors_ok(const R* recs, uint32_t count)
{
    // Callers read recs[0] straight after this check, so it must refuse a null pointer and a zero
    // count. The upper limit of 2 matches the two-element record arrays in the start and stop
    // operations.
    if (!recs || count == 0 || count > 2)
        return false;
    for (uint32_t i = 0; i < count; i++)
        if (recs[i].second_sel > 1)
            return false;
    return true;
}

// False when the wait was ended without the capture state changing.
bool wait_capture_state_while(uint32_t state)
{
    iav_poll poll;
    // Returns true at once if the capture state already differs from the given one.
    while (iav_get_capture_state() == state)
        if (!poll.step(POLL_MS))
            return false;
    return true;
}

// The callers use action 1 when a stream starts in interval mode, 2 to capture a number of frames
// and 3 to leave the mode.
int interval_capture(uint32_t action, uint32_t frames)
{
    const dsp_interval_capture_t r{action, frames};
    return dsp_cmd_interval_capture(&r);
}

void flush_jpeg(int id)
{
    // Ids of 0 or below stand for no bound object, as after iav_api_clear, and are skipped.
    if (id > 0)
        iavobj_flush_buffer(id);
}

} // namespace

const iav_api_state_t& iav_api_state() { return api; }
const iav_still_state_t& iav_still_state() { return still; }
void iav_set_raw_offset_mode(uint32_t mode) { still.raw_offset_mode = mode; }
void iav_api_set_audio_obj(int id) { api.audio_obj = id; }
void iav_api_set_audio_dec_type(uint32_t type) { api.audio_dec_type = type; }

void iav_api_clear()
{
    // Clearing the record also nulls its pointers to the kept copies, so a resend or capture fails
    // until a new record is stored. The copies themselves keep their old contents.
    api = iav_api_state_t{};
    api.dsp_status[0] = api.dsp_status[1] = 1;
    still = iav_still_state_t{};
}

// ---- encoding ----

int iav_h264_encode_setup(const dsp_h264_encode_setup_t* recs, uint32_t count)
{
    if (!selectors_ok(recs, count) || !h264_obj_ok(int(recs[0].h264_obj)))
        return -1;
    if (!iav_gate_camera_or_default())
        return -1;
    // The object of the first record is bound for the whole encoder; iav_h264_encode and its
    // checks use this id later.
    api.h264_enc_obj = int(recs[0].h264_obj);
    iavobj_set_role(IAVOBJ_VID_ENC, api.h264_enc_obj);
    int r = 0;
    for (uint32_t i = 0; i < count; i++) {
        // The DSP status of this system (1) puts every stream on selector 0.
        dsp_h264_encode_setup_t rec = recs[i];
        rec.stream_sel = 0;
        // Results are ORed, so a -1 from either record makes the total -1, since all its bits are
        // set.
        r |= dsp_cmd_h264_encode_setup(&rec);
    }
    api.encode_mode = recs[0].mode;
    return r;
}

// Starts one or two streams on the object bound by iav_h264_encode_setup, then blocks until the
// DSP shows that it took the start. The encoder must be idle. A -1 can also come from a wait that
// ended early, after the commands were sent and the stream count was set.
int iav_h264_encode(const dsp_h264_encode_t* recs, uint32_t count)
{
    if (!selectors_ok(recs, count) || !h264_obj_ok(api.h264_enc_obj))
        return -1;
    if (!iav_gate_camera() || iav_get_enc_state() != ENC_IDLE)
        return -1;
    iavobj_flush_buffer(api.h264_enc_obj);
    // With one record the second element is a mere duplicate that keeps the array initialised; it
    // is sent just when count is 2.
    dsp_h264_encode_t rec[2] = {recs[0], count > 1 ? recs[1] : recs[0]};
    rec[0].stream_sel = rec[1].stream_sel = 0;
    int r = 0;
    if (count == 1 && recs[0].interval_capture == 0) {
        r = dsp_cmd_h264_encode(&rec[0]);
        iav_op_mode.enc_streams = 1;
    } else {
        // A second stream or interval capture needs several commands, which go out between one
        // hold begin and end. No return may be added between the two calls, or the hold would stay
        // open.
        dsp_cmd_hold_begin();
        r |= dsp_cmd_h264_encode(&rec[0]);
        iav_op_mode.enc_streams = 1;
        if (count > 1) {
            r |= dsp_cmd_h264_encode(&rec[1]);
            iav_op_mode.enc_streams = 2;
        }
        if (recs[0].interval_capture == 1) {
            r |= interval_capture(1, 1);
            // Remembered so that start_interval_capture is allowed and the stop knows it has to
            // leave interval mode first.
            api.interval_capture = 1;
        }
        dsp_cmd_hold_end();
    }
    api.enc_start_tick = iav_tick();
    printk("start_enc_time = %d", int(api.enc_start_tick));
    // iav_h264_encode_stop waits for this bit, so one left from an earlier stream must not satisfy
    // that wait.
    iav_evt_clear(IAV_EVT_EOS);
    // The DSP restarted its count for the new stream when it reports 0, or when it is already
    // busy with the stream (a DSP that counts the first picture in the frame it takes the start
    // never reports the 0 of a second stream).
    iav_poll poll;
    while (iav_enc_copy().total_pic_encoded_h264_mode != 0 && iav_get_enc_state() != ENC_BUSY)
        if (!poll.step(POLL_MS))
            return -1;
    printk("dsp encoded frame reset, time = %d", int(iav_tick()));
    // The start is complete in interval mode when the capture state has left 1.
    if (api.interval_capture) {
        if (!wait_capture_state_while(1))
            return -1;
        printk("dsp enter interval capture mode, time = %d", int(iav_tick()));
    }
    return r;
}

// Stops a busy or paused encoder. Interval capture is closed first, then the stop commands are
// sent, and for some stop methods the call blocks until the end-of-stream event arrives.
int iav_h264_encode_stop(const dsp_h264_encode_stop_t* recs, uint32_t count)
{
    if (!selectors_ok(recs, count))
        return -1;
    if (!iav_gate_camera() || !enc_state_in({ENC_BUSY, ENC_PAUSED}))
        return -1;
    if (api.interval_capture) {
        if (!wait_capture_state_while(1))
            return -1;
        interval_capture(3, 0);
        // Cleared before the second wait, so if that wait ends early a repeated stop does not send
        // the interval exit again.
        api.interval_capture = 0;
        if (!wait_capture_state_while(0))
            return -1;
    }
    dsp_h264_encode_stop_t rec[2] = {recs[0], count > 1 ? recs[1] : recs[0]};
    rec[0].stream_sel = rec[1].stream_sel = 0;
    int r = 0;
    if (count == 1) {
        r = dsp_cmd_h264_encode_stop(&rec[0]);
    } else {
        dsp_cmd_hold_begin();
        // The second record is sent before the first, the reverse of the start order.
        r |= dsp_cmd_h264_encode_stop(&rec[1]);
        r |= dsp_cmd_h264_encode_stop(&rec[0]);
        dsp_cmd_hold_end();
    }
    // Methods 1 to 3 wait for the end of the stream; any other method returns as soon as the
    // command is sent. A failed send skips the wait, since no event need follow it.
    if (r >= 0 && recs[0].stop_method >= 1 && recs[0].stop_method <= 3) {
        iav_poll poll;
        FLGPTN got = 0;
        if (!poll.wait_flg(iav_task.iav_flg, IAV_EVT_EOS, TWF_ANDW, &got))
            return -1;
    }
    return r;
}

// Sends a single default record without looking at the encoder state or waiting, and leaves the
// interval capture flag as it was.
int iav_h264_encode_stop_now()
{
    if (!iav_gate_camera())
        return -1;
    const dsp_h264_encode_stop_t rec{};
    return dsp_cmd_h264_encode_stop(&rec);
}

// Triggers count frames in a stream that was started with interval_capture set to 1. The capture
// state must be back at 0, so a second call while a capture is running is refused.
int start_interval_capture(uint32_t count)
{
    if (!iav_gate_camera()) {
        printk("ERR: start_interval_capture API at wrong time");
        return -1;
    }
    if (!api.interval_capture) {
        printk("ERR: start_interval_capture API: dsp is not in interval capture mode");
        return -1;
    }
    if (iav_get_capture_state() != 0) {
        printk("ERR: start_interval_capture API: dsp is not in capture idle mode");
        return -1;
    }
    return interval_capture(2, count);
}

// Sends the preprocessing record and keeps a copy for iav_video_preproc_resend. It then fits the
// command window, in milliseconds, to the input frame rate, for example 36 for 25 and 16 for 50.
int set_video_preproc(const dsp_video_preproc_t* rec)
{
    if (!iav_gate_camera_or_default())
        return -1;
    preproc_copy = *rec;
    api.preproc = &preproc_copy;
    const int r = dsp_cmd_video_preprocessing(rec);
    switch (rec->vin_frame_rate) {
    case 24:
    case 25:
        iav_set_cmd_window(0, 36);
        break;
    case 0:
    case 120:
        iav_set_cmd_window(0, 28);
        break;
    case 50:
        iav_set_cmd_window(0, 16);
        break;
    case 1:
        iav_set_cmd_window(0, 12);
        break;
    default:
        // An unlisted rate is logged and the window keeps its earlier value; the command has
        // already gone out and the steps after the switch still run.
        printk("ERR: wrong vin_frame_rate in set_video_preproc()");
        break;
    }
    iav_set_timing_state(3);
    // The hook gets the kept copy, which stays valid after the caller's record is gone.
    iav_img_store_video_preproc(&preproc_copy);
    iav_img_aaa_stat_disable();
    return r;
}

// Has no gate of its own; it returns -1 until set_video_preproc has stored a record since the last
// iav_api_clear.
int iav_video_preproc_resend() { return api.preproc ? dsp_cmd_video_preprocessing(api.preproc) : -1; }

int iav_enable_second_stream(const dsp_second_stream_t* rec)
{
    return iav_gate_camera_or_default() ? dsp_cmd_enable_second_stream(rec) : -1;
}

int iav_video_fin_fout(uint32_t value)
{
    if (!iav_gate_camera())
        return -1;
    // The value travels in the third byte, cut to its low 8 bits, with the first two bytes zero.
    const uint8_t rec[3] = {0, 0, uint8_t(value)};
    return dsp_cmd_video_fin_fout(rec);
}

int iav_adjust_pts_rc(const dsp_frame_skip_t* rec) { return iav_gate_camera() ? dsp_cmd_encode_frame_skip(rec) : -1; }

// ---- stills ----

int iav_jpeg_encode_setup(const dsp_jpeg_encode_setup_t* rec, int no_buffers)
{
    if (!iav_gate_camera_or_default())
        return -1;
    const int id = int(rec->jpeg_obj);
    const iavobj_t* o = iavobj_get(id);
    // With buffers in use the object must exist, have a bits buffer in whole 8 KB blocks and a
    // descriptor length in whole 1 KB blocks. With no_buffers set these checks are skipped.
    if (!no_buffers && (!o || !bits_8k(id) || (o->desc_len & DESC_1K_MASK) != 0))
        return -1;
    // Reached without an object just when no_buffers is set; the earlier binding then stays in
    // force.
    if (o) {
        still.jpeg_enc_obj = id;
        iavobj_set_role(IAVOBJ_PIC_ENC, id);
    }
    return dsp_cmd_jpeg_encode_setup(rec, no_buffers);
}

// Bypasses the gate, the buffer checks and the binding, so still.jpeg_enc_obj keeps its old value.
int iav_jpeg_encode_setup_direct(const dsp_jpeg_encode_setup_t* rec) { return dsp_cmd_jpeg_encode_setup(rec, 0); }

int iav_bind_still_object(const uint32_t* rec)
{
    if (!iav_gate_camera() || !iavobj_get(int(rec[0])))
        return -1;
    still.still_obj = int(rec[0]);
    return iavobj_set_role(IAVOBJ_RAW_ENC, still.still_obj);
}

// Stills are taken while the encoder is idle or paused, not while it is coding. The object's
// buffer is flushed first unless the record names no object or the caller sets no_flush.
int iav_still_capture(const dsp_still_capture_t* rec, int no_flush)
{
    if (!iav_gate_camera() || !enc_state_in({ENC_IDLE, ENC_PAUSED}))
        return -1;
    if (rec->jpeg_obj != 0 && !no_flush)
        iavobj_flush_buffer(int(rec->jpeg_obj));
    still.capture_type = rec->output_select;
    return dsp_cmd_still_capture(rec, no_flush);
}

// Processes the current raw picture as a still at half its width and height. The raw offset mode
// picks the start address within the picture, and any mode other than 1 to 3 starts at its
// beginning.
int iav_raw_capture(const dsp_still_from_memory_t* rec)
{
    uint32_t addr = 0, pitch = 0, w = 0, h = 0;
    iav_get_raw_pic_info(&addr, &pitch, &w, &h);
    switch (still.raw_offset_mode) {
    case 1:
        addr += w / 2;
        break;
    case 2:
        // For a 4000 by 3000 picture, mode 1 adds 2000, mode 2 adds 6000000 and mode 3 adds both,
        // 6002000. The input size sent is then 2000 by 1500.
        addr += h * w / 2;
        break;
    case 3:
        addr += w / 2 + h * w / 2;
        break;
    default:
        break;
    }
    if (!iav_gate_camera() || !enc_state_in({ENC_IDLE, ENC_PAUSED}))
        return -1;
    flush_jpeg(still.jpeg_enc_obj);
    still.capture_type = CAPTURE_TYPE_RAW;
    // The caller's record is const, so the address, pitch and size are replaced in a copy. An
    // object id of 0 falls back to the one bound by iav_jpeg_encode_setup.
    dsp_still_from_memory_t r = *rec;
    r.input_address = addr;
    r.input_pitch = uint16_t(pitch);
    r.input_w = uint16_t(w / 2);
    r.input_h = uint16_t(h / 2);
    if (r.jpeg_obj == 0)
        r.jpeg_obj = uint32_t(still.jpeg_enc_obj);
    dsp_cmd_still_processing_from_memory(&r);
    return 0;
}

int iav_still_proc_from_mem(const dsp_still_from_memory_t* rec)
{
    if (!iav_gate_camera() || !enc_state_in({ENC_IDLE, ENC_PAUSED}))
        return -1;
    flush_jpeg(int(rec->jpeg_obj));
    // The caller's output selection is remembered here, where iav_raw_capture stores its fixed raw
    // type instead.
    still.capture_type = rec->output_select;
    return dsp_cmd_still_processing_from_memory(rec);
}

int iav_mjpeg_capture(const dsp_mjpeg_capture_t* rec)
{
    if (!iav_gate_camera() || !enc_state_in({ENC_IDLE, ENC_PAUSED}))
        return -1;
    // The flush goes to the object bound by iav_jpeg_encode_setup; the capture record is not
    // consulted for one.
    flush_jpeg(still.jpeg_enc_obj);
    iav_evt_clear(IAV_EVT_EOS);
    return dsp_cmd_mjpeg_capture(rec);
}

int iav_mjpeg_h264_capture(const uint32_t* rec)
{
    // Both captures beside H.264 need a stream in progress, so an idle or paused encoder is
    // refused.
    return iav_gate_camera() && iav_get_enc_state() == ENC_BUSY ? dsp_cmd_mjpeg_with_h264_capture(rec) : -1;
}

int iav_jpeg_h264_capture(const uint32_t* rec)
{
    return iav_gate_camera() && iav_get_enc_state() == ENC_BUSY ? dsp_cmd_jpeg_with_h264_capture(rec) : -1;
}

int iav_piv_capture(uint32_t enable)
{
    // In timer mode the input is stopped, and a stream the ARM codes (CAVLC) has no picture beside
    // it: the DSP would take no picture, and the caller would wait for one.
    if (!iav_gate_camera() || iav_get_enc_state() != ENC_BUSY || iav_get_enc_op_mode() != ENC_OP_VIDEO ||
        cavlc_encode_is_active() == 1)
        return -1;
    // The parameter itself serves as the one-word record the sender reads.
    return dsp_cmd_jpeg_with_h264_capture(&enable);
}

int iav_osd_insert(const dsp_osd_insert_t* rec) { return dsp_cmd_osd_insert(rec); }
int iav_osd_blend(const dsp_osd_blend_t* rec) { return dsp_cmd_osd_blend(rec); }
int iav_jpeg_stop() { return iav_gate_camera() ? dsp_cmd_jpeg_stop() : -1; }

// ---- decoding ----

int iav_h264_decode_setup(const dsp_h264_decode_setup_t* rec)
{
    // Checks the main object before the gate, so a bad object fails in any mode. Nothing is bound
    // or recorded until both tests have passed.
    const int a = int(rec->obj_a);
    const iavobj_t* o = iavobj_get(a);
    if (!o || !bits_8k(a) || o->bits_size > IAV_H264_BUF_MAX)
        return -1;
    if (!iav_gate_decode())
        return -1;
    iav_op_mode.dec_source = rec->dec_source;
    // The second object gets a role just for source 0; for other sources obj_b is ignored here.
    if (rec->dec_source == 0)
        iavobj_set_role(IAVOBJ_VID_DEC2, int(rec->obj_b));
    iavobj_set_role(IAVOBJ_VID_DEC, a);
    api.h264_dec_obj = a;
    return dsp_cmd_h264_decode_setup(rec);
}

int iav_h264_decode(const dsp_h264_decode_t* rec)
{
    if (!iav_gate_decode())
        return -1;
    // This opens the playback sequence: set_video_trick_play accepts a pause only from the playing
    // state.
    api.playback_state = IAV_PLAYING;
    return dsp_cmd_h264_decode(rec);
}

// Flag 0 stops the decoder from any nonzero state. A nonzero flag also refuses state 2 and sends 1
// in the second byte. In state 0 there is nothing to stop and the result is -1.
int iav_h264_decode_stop(uint32_t flag)
{
    if (!iav_gate_decode())
        return -1;
    const uint32_t s = iav_get_dec_state();
    if (flag == 0 && s != 0) {
        const uint8_t rec[2] = {0, 0};
        return dsp_cmd_h264_decode_stop(rec);
    }
    if (flag != 0 && s != 0 && s != 2) {
        const uint8_t rec[2] = {0, 1};
        return dsp_cmd_h264_decode_stop(rec);
    }
    return -1;
}

// Sends the flag's low byte without checking the decoder state, unlike iav_h264_decode_stop.
int iav_h264_decode_stop_flag(uint32_t flag)
{
    if (!iav_gate_decode())
        return -1;
    const uint8_t rec[2] = {0, uint8_t(flag)};
    return dsp_cmd_h264_decode_stop(rec);
}

// Checks the request against the API's own playback state: 2 pauses from playing, 3 resumes from
// paused and 4 steps from paused. A refused request sends nothing and leaves the state alone.
int set_video_trick_play(uint32_t mode)
{
    if (!iav_gate_decode())
        return -1;
    uint8_t trick;
    uint8_t next;
    switch (mode) {
    case 2:
        if (api.playback_state != IAV_PLAYING) {
            printk("ERR : PLAYBACK_PAUSE command unsuitable");
            return -1;
        }
        trick = 0;
        next = IAV_PAUSED;
        break;
    case 3:
        if (api.playback_state != IAV_PAUSED) {
            printk("ERR : PLAYBACK_RESUME command unsuitable");
            return -1;
        }
        trick = 1;
        next = IAV_PLAYING;
        break;
    case 4:
        if (api.playback_state != IAV_PAUSED) {
            printk("ERR : PLAYBACK_STEP command unsuitable");
            return -1;
        }
        trick = 2;
        // A step ends paused again, so steps can follow one another and a picture can be captured
        // after each.
        next = IAV_PAUSED;
        break;
    default:
        printk("ERR : set_video_trick_play by wrong mode parameter");
        return -1;
    }
    const uint8_t rec[2] = {0, trick};
    const int r = dsp_cmd_h264_trickplay(rec);
    // The state advances whatever the sender returned; the 50 ms delay then blocks the caller
    // before the next request.
    api.playback_state = next;
    dly_tsk(50);
    return r;
}

int iav_jpeg_decode_setup(const dsp_jpeg_decode_setup_t* rec)
{
    if (!iav_gate_decode() || !bits_8k(int(rec->jpeg_obj)))
        return -1;
    api.jpeg_dec_obj = int(rec->jpeg_obj);
    // The same id is kept in both records, so readers of either the API or the still state see it.
    still.jpeg_dec_obj = api.jpeg_dec_obj;
    iavobj_set_role(IAVOBJ_PIC_DEC, api.jpeg_dec_obj);
    const int r = dsp_cmd_jpeg_decode_setup(rec);
    dly_tsk(60);
    return r;
}

int iav_jpeg_decode(const dsp_jpeg_decode_t* rec) { return iav_gate_decode() ? dsp_cmd_jpeg_decode(rec) : -1; }
int iav_jpeg_decode_freeze(uint8_t freeze)
{
    uint8_t status[2];
    iav_get_dsp_status(status);
    // Gated by the DSP status, not by decode mode. iav_get_dsp_status reports 1, so the command
    // goes out in any operation mode.
    return status[0] == 1 ? dsp_cmd_jpeg_decode_freeze(freeze) : -1;
}
int iav_raw_pic_decode(const dsp_raw_pic_decode_t* rec) { return iav_gate_decode() ? dsp_cmd_raw_pic_decode(rec) : -1; }

int iav_multi_scene_setup(const dsp_multi_scene_setup_t* rec)
{
    return iav_gate_decode() ? dsp_cmd_multi_scene_setup(rec) : -1;
}

int iav_multi_scene_decode(const dsp_multi_scene_decode_t* rec)
{
    if (!iav_gate_decode())
        return -1;
    // The copy is what iav_api_state exposes; the command itself is built from the caller's
    // record.
    multi_scene_copy = *rec;
    api.multi_scene = &multi_scene_copy;
    return dsp_cmd_multi_scene_decode(rec);
}

int iav_h264_decode_cfg(const dsp_h264_decode_cfg_t* rec) { return iav_gate_decode() ? dsp_cmd_h264_decode_cfg(rec) : -1; }

int iav_h264_playback_speed(const dsp_playback_speed_t* rec)
{
    return iav_gate_decode() ? dsp_cmd_h264_playback_speed(rec) : -1;
}

int iav_rescale_postproc(const dsp_rescale_postproc_t* rec) { return iav_gate_decode() ? dsp_cmd_rescale_postproc(rec) : -1; }

// Prepares the JPEG object and keeps the record but sends no command; iav_capture_video_picture
// does that later. The buffer is flushed here, once per binding, not before each capture.
int iav_bind_video_capture_object(const dsp_capture_video_picture_t* rec)
{
    if (!iav_gate_decode() || !iavobj_get(int(rec->jpeg_obj)))
        return -1;
    iavobj_set_role(IAVOBJ_PIC_ENC, int(rec->jpeg_obj));
    iavobj_flush_buffer(int(rec->jpeg_obj));
    video_capture_copy = *rec;
    api.video_capture = &video_capture_copy;
    return 0;
}

int iav_capture_video_picture()
{
    // Needs a record bound beforehand and playback paused through set_video_trick_play, by a pause
    // or a step. Nothing is sent otherwise.
    if (!iav_gate_decode() || api.playback_state != IAV_PAUSED || !api.video_capture)
        return -1;
    const int r = dsp_cmd_capture_video_picture(api.video_capture);
    dly_tsk(60);
    return r;
}

// The still counterpart of iav_bind_video_capture_object: it takes the same picture encoder role
// but keeps its record separately, so both bindings can be held at once.
int iav_bind_still_decode_object(const dsp_capture_still_picture_t* rec)
{
    if (!iav_gate_decode() || !iavobj_get(int(rec->jpeg_obj)))
        return -1;
    iavobj_set_role(IAVOBJ_PIC_ENC, int(rec->jpeg_obj));
    iavobj_flush_buffer(int(rec->jpeg_obj));
    still_decode_copy = *rec;
    api.still_decode = &still_decode_copy;
    return 0;
}

int iav_dec_capture_still()
{
    // Depends on the state the decoder reports, which must be 5, and not on playback_state as the
    // video capture does.
    if (!iav_gate_decode() || iav_get_dec_state() != 5 || !api.still_decode)
        return -1;
    return dsp_cmd_capture_still_picture(api.still_decode);
}
