/*
 * Carries the PC camera's motion-JPEG stream from free heap to running coders and back. The set-up
 * turns the heap size into object sizes, creates the objects, writes their ids into the caller's
 * records, and starts the pictures before the sound. The stop halts the coders and deletes the
 * objects whose ids the caller passes in. Recorder event flag bits guard the configuration steps,
 * and the mux manager's queue receives the objects' notices. Objects of a started stream are
 * deleted only after its idle bit is back, because the mux manager may still be reading them.
 */
#include "src/mw/rec/rec_mjpeg.h"

#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_mjpeg_rate.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_pccam.h"

namespace {

constexpr uint32_t MAX_TENTHS = 600;
constexpr uint32_t OBJ_STEP = 8192;
// A size above 32 MB becomes 32 MB less one 8 KB step, so the capped value is still a multiple of
// OBJ_STEP.
constexpr uint32_t BITS_MAX = 0x2000000, BITS_CAPPED = 0x1ffe000;
constexpr uint32_t DESC_BYTES = 16;
// A file stream keeps this much of the heap for the file system's own blocks.
constexpr int64_t FILE_STREAM_KEEP = 0x40000;
// The ended-stream bit every pipeline hears (instance bit 0x20000).
constexpr mw_cmd_t STREAM_CLOSED_EVENT = 0xba00004eu;

uint32_t audio_fps(uint8_t type) { return type == REC_AUDIO_AAC_HALF_MONO ? 24 : 48; }

// The result pointers of a request are optional; a null one is skipped.
void put(uint32_t* p, uint32_t v)
{
    if (p)
        *p = v;
}

} // namespace

// Finds how long a stream the heap can hold, then sizes every buffer for that length. A heap of 0
// gives 0 tenths and sizes of 0, which the set-up treats as no room.
rec_mjpeg_sizes_t rec_mjpeg_sizes(uint64_t heap, uint32_t rate, uint64_t pixels, uint32_t a, uint32_t f,
                                  uint32_t required_kb)
{
    rec_mjpeg_sizes_t s{};
    // The sum is what one whole second takes, at half a byte a pixel, so heap * 10 divided by it
    // gives tenths. The 64-bit casts keep the products from wrapping.
    const uint64_t per_tenth = uint64_t(f) * a + (rate * pixels + uint64_t(rate) * DESC_BYTES) / 2 + uint64_t(a) * DESC_BYTES;
    s.tenths = uint32_t(std::min<uint64_t>(per_tenth ? heap * 10 / per_tenth : 0, MAX_TENTHS));
    // Rounded down to the step so the object never outgrows its share: 50 tenths of 640x480 at 30
    // a second is 23040000 bytes, cut to 23035904.
    const uint64_t bits = (uint64_t(s.tenths) * (rate * pixels / 2) / 10) & ~uint64_t(OBJ_STEP - 1);
    s.bits = bits > BITS_MAX ? BITS_CAPPED : uint32_t(bits);
    // The run-out mark never wraps below the object's start: a required size above the object
    // leaves no headroom rather than a huge one.
    const uint64_t required = uint64_t(required_kb) * 1024;
    s.runout = required < s.bits ? uint32_t(s.bits - required) : 0;
    // Rounded up, unlike the picture bytes, so that no descriptor is lost: 50 tenths at 30 a
    // second need 2400 bytes and get 8192.
    s.desc = uint32_t((uint64_t(s.tenths) * rate * DESC_BYTES / 10 + OBJ_STEP - 1) & ~uint64_t(OBJ_STEP - 1));
    // Sound is sized in whole seconds, so a stream under 1 s gets no sound buffer and a set-up
    // with sound fails. The run-out is a frame count one second short of the end: 5 s at 48 a
    // second gives 192.
    const uint32_t secs = s.tenths / 10;
    s.audio_bits = secs * a * f;
    s.audio_desc = secs * a * DESC_BYTES;
    s.audio_runout = secs ? a * (secs - 1) : 0;
    return s;
}

int rec_start_mjpeg(rec_lock& preproc, rec_lock& jpeg_cfg, const dsp_mjpeg_capture_t* cap, const jpeg_enc_cfg_t* jpeg)
{
    // Harmless when the caller has already given the lock back, as release() clears what it holds.
    preproc.release();
    int r = iav_jpeg_encode_setup(jpeg, 0);
    if (r == 0) {
        // rec_set_mjpeg_rate edits the capture record under this same bit, so the record cannot
        // change through it while the capture is issued. The notices are bound first, so that the
        // first picture already reaches the mux manager.
        const rec_lock lock(REC_FLG_MJPEG_CAP);
        r = lock.held() && iavobj_set_notify(mw_mmgr_queue_id, int(jpeg->jpeg_obj), 1) == 0 ? iav_mjpeg_capture(cap) : -1;
    }
    jpeg_cfg.release();
    return r;
}

int rec_setup_mjpeg(const rec_mjpeg_setup_req_t* q)
{
    if (!q || !q->preproc || !q->audio || !q->jpeg || !q->capture)
        return -1;
    // The stream's bit is free (no stream of the pipeline still open) and stays free for the mux
    // manager to take at the start.
    if (recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_PCCAM_WAIT_FLAG_MS) != 0) {
        printk("rec_setup_mjpeg: a stream is still open");
        return -1;
    }
    // The wait took the bit, so it is put back at once.
    recorder_set_flags(REC_FLG_MUX0_IDLE);
    // Both locks are scoped: every early return below gives them back.
    rec_lock preproc(REC_FLG_PCCAM_PREPROC);
    rec_lock jpeg_cfg(REC_FLG_MJPEG_JPEG);
    if (!preproc.held() || !jpeg_cfg.held())
        return -1;
    int64_t heap = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    // The deduction can take a small heap below zero; the clamp to 0 in the sizing call keeps that
    // from turning into a huge unsigned size.
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, q->stream_impl, 0) == 1)
        heap -= FILE_STREAM_KEEP;
    const uint8_t type = q->audio->encoder_type;
    const rec_mjpeg_sizes_t s =
        rec_mjpeg_sizes(uint64_t(std::max<int64_t>(heap, 0)), q->frame_rate,
                        uint64_t(q->preproc->encode_w) * q->preproc->encode_h, audio_fps(type),
                        audio_enc_max_frame_bytes(type), mw_rec_core().required_kb);
    // Written before the objects are created, so the caller sees the sizes even when creation
    // fails.
    put(q->out_bits, s.bits);
    put(q->out_runout, s.runout);
    put(q->out_desc, s.desc);
    const bool video = q->mode != PCCAM_MJPEG_AUDIO, audio = q->mode != PCCAM_MJPEG_VIDEO;
    // Created in every mode, so a sound-only set-up also needs room for the pictures; that mode
    // deletes the object again further down.
    const int obj = s.bits && s.desc ? iavobj_create(s.bits, s.desc) : -1;
    if (obj <= 0) {
        printk("rec_setup_mjpeg: no room for the MJPEG stream (%u tenths of a second)", unsigned(s.tenths));
        return -1;
    }
    q->jpeg->jpeg_obj = uint32_t(obj);
    if (audio) {
        put(q->out_audio_bits, s.audio_bits);
        put(q->out_audio_desc, s.audio_desc);
        put(q->out_audio_runout, s.audio_runout);
        const rec_lock lock(REC_FLG_AUDIO_CFG);
        const int aobj = lock.held() && s.audio_bits ? iavobj_create(s.audio_bits, s.audio_desc) : -1;
        if (aobj <= 0) {
            printk("rec_setup_mjpeg: no room for the sound");
            iavobj_delete(obj);
            q->jpeg->jpeg_obj = 0;
            return -1;
        }
        q->audio->audio_obj = uint32_t(aobj);
        q->audio->notify_mode = 1;
        mw_wait_beep_done();
        const audio_enc_cfg_t enc = rec_audio_encoder_cfg(*q->audio);
        // A refusal here undoes both objects and zeroes their ids, so the caller's records name no
        // deleted object.
        if (iav_audio_encode_setup(&enc) != 0) {
            printk("rec_setup_mjpeg: audio encoder set-up refused");
            iavobj_delete(aobj);
            iavobj_delete(obj);
            q->audio->audio_obj = 0;
            q->jpeg->jpeg_obj = 0;
            return -1;
        }
        audio_enc_set_notify(mw_mmgr_queue_id, 1);
        if (!video) {
            iavobj_delete(obj);
            q->jpeg->jpeg_obj = 0;
        }
    }
    preproc.release();
    q->capture->encode_duration = REC_MJPEG_NO_FRAMES;
    // The pictures come at the size the host asked, cut from the live input.
    if (video && rec_mjpeg_window(q->preproc, q->jpeg, q->setup, q->preview_x, q->preview_y) != 0)
        printk("rec_setup_mjpeg: the stream's window was not set");
    // Sound starts only after the capture was accepted, so a refused capture leaves the sound
    // coder unstarted.
    if (video && rec_start_mjpeg(preproc, jpeg_cfg, q->capture, q->jpeg) != 0) {
        printk("rec_setup_mjpeg: MJPEG capture refused");
        return -1;
    }
    if (audio)
        iav_audio_encode_start();
    return 0;
}

int rec_stop_pccam_encoders(uint32_t mode, int mjpeg_obj, int audio_obj)
{
    if (!mw_rec_core().space_ok) {
        // Nothing was started: the waiting stop hears the end at once.
        mw_recorder_cmd(STREAM_CLOSED_EVENT, 0, 0);
        return 0;
    }
    iav_h264_encode_stop_now();
    int r = 0;
    if (mode != PCCAM_MJPEG_VIDEO) {
        mw_wait_beep_done();
        iav_audio_encode_stop();
        // This result is what the function finally answers; a failure here does not keep the
        // objects from being deleted.
        r = audio_enc_wait_stopped();
        audio_enc_close();
    }
    // The objects go only once the mux manager has ended the stream and let them go.
    if (recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_PCCAM_WAIT_FLAG_MS) != 0) {
        printk("rec_stop_pccam_encoders: the stream did not end");
        return -1;
    }
    recorder_set_flags(REC_FLG_MUX0_IDLE);
    if (mjpeg_obj > 0)
        iavobj_delete(mjpeg_obj);
    if (mode != PCCAM_MJPEG_VIDEO && audio_obj > 0)
        iavobj_delete(audio_obj);
    return r;
}
