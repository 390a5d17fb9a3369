// The sound pipe: its state handler in the state-transition task, the start and stop of a sound
// recording, and the engine steps that size, set up, start and stop the audio encoder for it.
#include <algorithm>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_sound.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_util.h"

namespace {

// Moves the sound pipe between idle and recording. rec_sound_pipe_func turns a message into a
// requested state, recsoundfctl_vorecord_to_idle checks it against the instance's present state,
// and start_recording or stop_recording carries it out through the engine steps. The core's
// space_ok, decided during set-up, tells both the start and the stop whether there is an encoder
// to run at all. Each half clears its event bit, sets the work going and then waits for the bit,
// which the mux manager raises once it has opened or closed the file.
constexpr uint32_t EV_SOUND_LIMIT = 0xba000084u, EV_STORAGE_FULL = 0xba000086u, EV_MUX_ERROR = 0xba000087u;
constexpr uint32_t DSP_RUN_OUT = 0x5000000cu;
constexpr mw_cmd_t RAISE_OPENED = 0xba00004bu, RAISE_CLOSED = 0xba00004cu;
constexpr uint32_t SILENT_STOP = REC_REQ_SILENT, FULL_STOP = REC_REQ_SILENT | REC_REQ_FORCE_STOP;
constexpr int NOT_POSTED = -3;

rec_sound_inst_t* sound_at(uint32_t index)
{
    rec_sound_inst_t* s = rec_sound_instances();
    return s && index < uint32_t(REC_SOUND_MAX_INSTANCES) ? &s[index] : nullptr;
}

bool wait_bits(const rec_sound_inst_t& s, FLGPTN bits) { return mw_rec_sound_wait_flag(s.index, bits) == 0; }

// The room a recording needs on a file-backed stream: the format's estimate against the free
// space; the answer is also the core's space_ok. Other streams always have room.
bool room_for(const rec_sound_inst_t& s)
{
    mw_rec_core_t& core = mw_rec_core();
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, s.stream, 0) != 1) {
        core.space_ok = 1;
        return true;
    }
    const int drive = mw_get_active_drive_idx();
    // Without a drive, or with a negative answer, the free space counts as 0.
    const int free_kb = drive < 0 ? 0 : mw_get_cur_freespace();
    uint32_t words[10] = {};
    words[9] = uint32_t(std::max(free_kb, 0));
    const int need = mw_format_cmd(FMT_GEN_HEADER_BYTES, s.format_id, reinterpret_cast<mw_arg_t>(words));
    core.required_kb = uint32_t(std::max(need, 0));
    // The comparison is strict: a need of 500 passes with 501 free but not with 500. A format that
    // answers a negative need is refused as well.
    core.space_ok = drive >= 0 && need >= 0 && need < free_kb ? 1 : 0;
    return core.space_ok != 0;
}

// Sets up the audio encoder of a recording (nothing when the card has no room for it).
int rec_setup_sound(rec_sound_inst_t& s, bool notify)
{
    if (!room_for(s))
        return 0;
    // Gives an earlier recording time to finish, as its clean-up sets this flag. It is set again
    // at once because the arm message waits for the same flag in recmux_sound_func.
    if (recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_LOCK_TIMEOUT_MS) == 0)
        recorder_set_flags(REC_FLG_MUX0_IDLE);
    rec_lock lock(REC_FLG_AUDIO_CFG);
    rec_audio_enc_cfg_t& a = *s.audio_cfg;
    const bool raw = a.raw_mode != 0;
    const uint32_t frame = raw && a.raw_desc ? a.raw_desc[5] : audio_enc_max_frame_bytes(a.encoder_type);
    const rec_sound_sizes_t z = rec_sound_sizes_for(a.encoder_type, frame, raw);
    s.bits_size = z.buffer;
    s.runout_size = z.runout;
    s.desc_size = z.desc;
    const int largest = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    // Added in 64 bits so that two large sizes cannot wrap. A shortage is only reported here;
    // iavobj_create decides.
    if (largest < int64_t(z.buffer) + z.desc)
        printk("not enough freespace %d %d %d", largest, int(z.buffer), int(z.desc));
    const int obj = iavobj_create(z.buffer, z.desc);
    if (obj <= 0) {
        // Without its object nothing can be recorded: the start is told the card has no room.
        printk("rec_setup_sound: no audio bitstream object");
        mw_rec_core().space_ok = 0;
        return 0;
    }
    // Stored before the encoder configuration is derived from this record; recmux_sound_init reads
    // it later too.
    a.audio_obj = uint32_t(obj);
    a.notify_mode = notify ? 1 : 0;
    mw_wait_beep_done();
    const audio_enc_cfg_t enc = rec_audio_encoder_cfg(a);
    iav_audio_encode_setup(&enc);
    // With notify the count is 1, otherwise the sample rate divided by 1024, which makes 46 for
    // 48000.
    audio_enc_set_notify(mw_mmgr_queue_id, notify ? 1 : a.sample_rate >> 10);
    return 0;
}

void rec_start_sound(const rec_sound_inst_t& s)
{
    if (!mw_rec_core().space_ok) {
        // No file will be opened, so the event is raised from here to end the wait in
        // start_recording. The storage-full event then brings the pipe back to idle.
        mw_recorder_cmd(RAISE_OPENED, s.pipe, 0);
        mw_recorder_cmd(EV_STORAGE_FULL, 0, s.pipe);
        return;
    }
    const int obj = int(s.audio_cfg->audio_obj);
    // Both targets are registered before the encoder starts, so its first frames are already
    // announced.
    iavobj_set_notify(mw_mmgr_queue_id, obj, 1);
    iavobj_set_mem_out(rec_stm_get_qid(), obj, IAVOBJ_MO_DESC, s.memout);
    iav_audio_encode_start();
}

void rec_stop_sound(const rec_sound_inst_t& s)
{
    if (!mw_rec_core().space_ok) {
        mw_recorder_cmd(RAISE_CLOSED, s.pipe, 0);
        return;
    }
    mw_wait_beep_done();
    iav_audio_encode_stop();
    // The fade-out gets its time before the encoder is expected to have stopped.
    if (s.audio_cfg->fade_out_ms)
        dly_tsk(s.audio_cfg->fade_out_ms);
    audio_enc_wait_stopped();
}

int start_recording(rec_sound_inst_t& s)
{
    if (rec_stm::res_take(REC_RES_RECORD, TMO_POL) < 0)
        printk("REC_state: Can't get resource to audio record");
    rec_set_busy();
    // Cleared before anything starts, so a bit left from an earlier recording cannot end the wait
    // below too soon.
    mw_rec_sound_clear_flag(s.index, SOUND_INST_OPENED);
    rec_setup_sound(s, true);
    if (mw_rec_core().space_ok) {
        // The context must exist before the arm message, whose handler looks it up, and both must
        // precede rec_start_sound: frames announced to an idle context are ignored.
        recmux_sound_init(s);
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_SOUND, 0, 0);
    }
    rec_start_sound(s);
    wait_bits(s, SOUND_INST_OPENED);
    // Also 0 when there was no room: the state then becomes recording, and the storage-full event
    // can run the ordinary stop.
    return 0;
}

int stop_recording(rec_sound_inst_t& s)
{
    printk("recsoundfctl_vorecord_to_idle 1");
    // Cleared before the encoder stops, since the file may be closed soon after. Cleared later,
    // the bit could be lost and the wait would last its full 10 seconds.
    mw_rec_sound_clear_flag(s.index, SOUND_INST_CLOSED);
    rec_stop_sound(s);
    printk("recsoundfctl_vorecord_to_idle 2");
    wait_bits(s, SOUND_INST_CLOSED);
    printk("recsoundfctl_vorecord_to_idle 3");
    audio_enc_close();
    printk("recsoundfctl_vorecord_to_idle 4");
    // The resource goes back only after this wait, so that the next recording does not take it
    // while the mux is still finishing.
    rec_wait_mux_idle();
    printk("recsoundfctl_vorecord_to_idle 5");
    rec_stm::res_give(REC_RES_RECORD);
    printk("recsoundfctl_vorecord_to_idle byebye");
    return 0;
}

} // namespace

// With frames of 1024 bytes at 48 a second, one second is 49152 bytes: normal mode gives 245760,
// 196608 and 3840 descriptors, raw mode 196608, 147456 and 3072.
rec_sound_sizes_t rec_sound_sizes_for(uint8_t type, uint32_t frame_bytes, bool raw)
{
    const uint32_t frames = type == REC_AUDIO_AAC_HALF_MONO ? 24 : 48;
    const uint32_t second = frames * frame_bytes;
    if (raw)
        return {4 * second, 3 * second, frames * 64};
    return {5 * second, 4 * second, frames * 80};
}

// Accepts two moves, idle to recording and back; any other request returns -1 and leaves the state
// alone. The state changes only after the work is done. Unless the request is silent the resulting
// state is posted even after a refusal, and a caller that asked to wait gets REC_INST_DONE either
// way, so it is not left hanging.
int recsoundfctl_vorecord_to_idle(uint32_t target, uint32_t flags, uint32_t instance)
{
    rec_sound_inst_t* sp = sound_at(instance);
    if (!sp)
        return -1;
    rec_sound_inst_t& s = *sp;
    int r = -1;
    if (s.state == 0 && target == REC_STATE_SOUND_RECORD)
        r = start_recording(s);
    else if (s.state == REC_STATE_SOUND_RECORD && target == 0)
        r = stop_recording(s);
    if (r == 0)
        s.state = uint8_t(target);
    if (!(flags & REC_REQ_SILENT) && r != NOT_POSTED)
        rec_stm::post(s.state);
    if (flags & REC_REQ_WAIT)
        mw_rec_sound_set_flag(s.index, REC_INST_DONE);
    return r;
}

int rec_sound_pipe_func(uint32_t code, mw_arg_t param, uint32_t instance)
{
    rec_sound_inst_t* s = sound_at(instance);
    if (!s)
        return -1;
    const auto word = uint32_t(param);
    switch (code) {
    case REC_MSG_TRANSIT: {
        // The transition runs even if this wait fails, but the free bit is set again only by a
        // call that obtained it.
        const bool free = wait_bits(*s, REC_INST_FREE);
        recsoundfctl_vorecord_to_idle(word & 0xffff, word & REC_REQ_FLAGS_MASK, instance);
        if (free)
            mw_rec_sound_set_flag(s->index, REC_INST_FREE);
        return 0;
    }
    case EV_MUX_ERROR:
        rec_stm::post(HMSG_REC_STORAGE_IO_ERROR);
        return 0;
    case EV_SOUND_LIMIT:
        // The reason is posted first and the stop is silent, so the application hears the cause
        // and not a plain state change. If the pipe is already idle the stop is refused without
        // effect.
        rec_stm::post(HMSG_REACH_FILE_LIMIT);
        recsoundfctl_vorecord_to_idle(0, SILENT_STOP, instance);
        return 0;
    case EV_STORAGE_FULL:
        rec_stm::post(HMSG_REC_STORAGE_FULL);
        recsoundfctl_vorecord_to_idle(0, FULL_STOP, instance);
        return 0;
    case DSP_RUN_OUT:
        rec_stm::post(HMSG_REC_RUN_OUT);
        recsoundfctl_vorecord_to_idle(0, SILENT_STOP, instance);
        return 0;
    default:
        return -1;
    }
}
