// The video pipe's controller: its init, the pipe's transitions between idle and the play mode,
// and the pipe functions run in the caller's task.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/plyr_video_vout.h"
#include "src/mw/player/plyr_video_audio.h"
#include "src/mw/player/plyr_video_play.h"

namespace {

constexpr uint32_t SCALING_DEFAULT[13] = {1, 0x400, 0, 0, 0, 0x400, 0, 0, 0, 0x400, 0, 0x80, 0x80};
// Only reported to callers; set_dsp_buf works out its own minimum from the request.
constexpr uint32_t MIN_DSP_BUF = 0xc0000;
constexpr int VOUT_RESET_POLLS = 3000;

uint32_t default_speed_hdlr(uint16_t gop, uint16_t second, uint32_t product, uint32_t speed)
{
    // The format module answers the frames one scan step covers from the GOP structure; the
    // four words go in its second argument.
    const uint32_t w[4] = {gop, second, product, speed};
    // An error or a zero answer becomes 1, so a scan step covers at least one frame.
    const int r = mw_format_cmd(FMT_GEN_WRITE_SIZE, 0, reinterpret_cast<mw_arg_t>(w));
    return r > 0 ? uint32_t(r) : 1;
}

// PV_NO_MOVIE marks a pipe that is up with nothing open; go_idle relies on it to skip closing a
// movie.
int go_play(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    plyr_dsp_to_decode();
    plyr_formats_take(c.formats);
    plyr_wait_dsp_idle_once();
    c.pipe_state = PLYR_PIPE_PLAY;
    c.play_state = PV_NO_MOVIE;
    return 0;
}

// The movie is closed first, while the formats and the DSP it plays with are still held.
int go_idle(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    if (c.play_state != PV_NONE && c.play_state != PV_NO_MOVIE)
        pv_close_movie(v, false);
    plyr_formats_give_back(c.formats);
    plyr_release_dsp();
    c.pipe_state = PLYR_PIPE_IDLE;
    c.play_state = PV_NONE;
    return 0;
}

// The pipe state's transitions; the new state goes to the application unless asked not to.
int pipe_control(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    plyr_wait_flg(PLYR_FLG_CTRL);
    // Stays -1 when the pipe is already in the state asked for.
    int rval = -1;
    // An unknown transition is logged and then handled as a request to go idle, so it closes a
    // playing pipe.
    if (cmd != PLYR_GO_IDLE && cmd != PLYR_GO_VIDEO) {
        printk("plyr_video_pipe_control(): Cannot handle cmd 0x%x", unsigned(cmd));
        cmd = PLYR_GO_IDLE;
    }
    if (c.pipe_state == PLYR_PIPE_IDLE) {
        if (cmd == PLYR_GO_VIDEO)
            rval = go_play(v);
    } else {
        if (cmd == PLYR_GO_IDLE)
            rval = go_idle(v);
    }
    // Posted even when the state did not change, and before the control flag is given back, so the
    // state reported is the one this call left.
    if (!(uint32_t(arg) & PLYR_TRANSIT_SILENT))
        plyr_post_event(c.pipe_state);
    plyr_set_flg(PLYR_FLG_CTRL);
    return rval;
}

// A refused request leaves the earlier limit and reservations untouched.
int set_dsp_buf(pv_ctrl_t& c, mw_arg_t arg)
{
    const auto* r = reinterpret_cast<const plyr_dsp_buf_t*>(arg);
    if (!r)
        return -1;
    // Summed in 64 bits so that a large extra cannot wrap. With all four flags set and no extra
    // the need is 0x2c0400 bytes, and the size must be larger than that, not equal.
    const uint64_t need = 0x400ull + r->extra + (r->flag[0] ? 0xc0000 : 0) + (r->flag[1] ? 0x80000 : 0) +
                          (r->flag[2] ? 0x80000 : 0) + (r->flag[3] ? 0x100000 : 0);
    // -1 stands for "as much as the pool has".
    const uint64_t size = r->size < 0 ? ~uint32_t(0) : uint32_t(r->size);
    if (size <= need) {
        printk("PLYR_VIDEO_FUNC: iav max sz %d is smaller than min sz %d Bytes", int(r->size), int(need));
        return -1;
    }
    c.dsp_max = uint32_t(size);
    std::memcpy(c.reserve, r->flag, 4);
    c.reserve_extra = r->extra;
    return 0;
}

} // namespace

// Clears the whole controller context, then sets the fields whose starting value is not zero. The
// demux part is left to plyr_video_demux_init.
int plyr_video_ctrl_init(plyr_ctx_head_t* ctx)
{
    pv_ctrl_t& c = pv_of(ctx)->c;
    c = pv_ctrl_t{};
    printk("Player video pipeline controller ready");
    printk("Playback video manager ready");
    // Zero is not used for "no object" here; users of both handles test for values above 0.
    c.vobj = -1;
    c.aobj = -1;
    c.dsp_max = ~uint32_t(0);
    for (uint8_t& r : c.reserve)
        r = 1;
    std::memcpy(c.scaling, SCALING_DEFAULT, sizeof c.scaling);
    // 1 is the middle of the range 0 to 2 that control 0xc0000225 sets.
    c.align_h = c.align_v = 1;
    c.zoom_factor = 0x100;
    c.zoom_pct = 100;
    c.speed = 0x100;
    c.speed_hdlr = default_speed_hdlr;
    c.audio_params = SOUND_DEC_PARAMS_DEFAULT;
    c.hdmi = PLYR_HDMI_AUDIO_IDLE;
    plyr_audio_callbacks_register();
    // These flags start out set because waiting for one takes it and setting it gives it back:
    // without PLYR_FLG_CTRL here the first transition would wait forever.
    plyr_set_flg(PLYR_FLG_CTRL | PLYR_FLG_VIDEO_PLAY | PLYR_FLG_VIDEO_SCAN | PLYR_FLG_SOUND);
    return 0;
}

// Transitions take the control flag inside pipe_control; other commands take it here, so
// pv_pipe_cmd runs with it already held.
int plyr_video_ctrl_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_video_ctx_t* v = pv_of(ctx);
    if (cmd & PLYR_FAMILY_TRANSIT)
        return pipe_control(v, cmd, arg);
    plyr_wait_flg(PLYR_FLG_CTRL);
    // Bits 16 to 23 are removed so that the command matches the PV_CTRL values: 0xc00c041b becomes
    // 0xc000041b, the pause.
    const int rval = pv_pipe_cmd(v, cmd & ~0x00ff0000u, arg);
    plyr_set_flg(PLYR_FLG_CTRL);
    return rval;
}

// Most queries read or write the context without the control flag; the reset cases take it around
// the counter.
int plyr_video_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_video_ctx_t* v = pv_of(ctx);
    pv_ctrl_t& c = v->c;
    switch (cmd) {
    case PLYR_FN_WAIT_RESET:
        for (int i = 0; i < VOUT_RESET_POLLS; ++i) {
            // The flag is held only for the read, so that the controller can work between polls. A
            // timeout also answers 0 and shows only in the log.
            plyr_wait_flg(PLYR_FLG_CTRL);
            const uint32_t n = c.reset_count;
            plyr_set_flg(PLYR_FLG_CTRL);
            if (n == 0)
                return 0;
            dly_tsk(1);
        }
        printk("plyr_video_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
        return 0;
    case PLYR_FN_RESULT: {
        // Copied before the flag announces the read, so a result stored after that cannot be
        // returned instead.
        const int r = c.result;
        plyr_set_flg(PLYR_FLG_RESULT_READ);
        return r;
    }
    case 0xc0000203u:
        return pv_is_paused(v) ? 1 : 0;
    case 0xc0000205u:
        return pv_position_ms(v);
    case PLYR_FN_STATE:
        return c.pipe_state;
    case PLYR_FN_PLAY_STATE:
        return int(c.play_state);
    case 0xc000020au:
        return int(MIN_DSP_BUF);
    case 0xc000020cu: {
        auto h = reinterpret_cast<uint32_t (*)(uint16_t, uint16_t, uint32_t, uint32_t)>(arg);
        // Refusing null keeps the handler callable, since init installed the default one.
        if (!h) {
            printk("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL");
            return -1;
        }
        c.speed_hdlr = h;
        return 0;
    }
    case 0xc000020du:
        c.notify = uint32_t(arg);
        return 0;
    case 0xc000020eu:
        c.layout = uint32_t(arg);
        return 0;
    case 0xc000020fu:
        if (auto* out = reinterpret_cast<uint32_t*>(arg))
            std::memcpy(out, c.summary, sizeof c.summary);
        return 0;
    case 0xc0000210u:
        return 0;
    case 0xc0000215u:
        if (const auto* w = reinterpret_cast<const mw_arg_t*>(arg))
            for (int i = 0; i < 13; ++i)
                c.scaling[i] = uint32_t(w[i]);
        return 0;
    case PLYR_FN_ADD_FORMAT:
        return plyr_formats_add(c.formats, int32_t(intptr_t(arg)));
    case PLYR_FN_FIND_FORMAT: {
        // The first word points to the file name, the second to where the format goes and may be
        // null.
        const auto* w = reinterpret_cast<const mw_arg_t*>(arg);
        if (!w)
            return 0;
        const mw_format_impl_t* fmt = nullptr;
        const int found = plyr_formats_find(c.formats, reinterpret_cast<const char16_t*>(w[0]), &fmt, nullptr);
        if (auto* out = reinterpret_cast<const mw_format_impl_t**>(w[1]))
            *out = fmt;
        return found;
    }
    case PLYR_FN_DSP_BUF:
        return set_dsp_buf(c, arg);
    case PLYR_FN_RESET_BEGIN:
        plyr_wait_flg(PLYR_FLG_CTRL);
        ++c.reset_count;
        plyr_set_flg(PLYR_FLG_CTRL);
        return 0;
    case PLYR_FN_RECONFIG:
        // Counted before the suspend: while the count is not zero, pv_hdmi_audio_idle only
        // remembers the idle rate and leaves the transmitter alone.
        ++c.reset_count;
        pv_suspend(v);
        return 0;
    case 0xc000021fu: {
        auto* out = reinterpret_cast<char16_t*>(arg);
        if (!out)
            return -1;
        // Copies the full array whatever the name's length, so the caller's buffer must hold
        // PLYR_NAME_UNITS units.
        std::memcpy(out, c.name, sizeof c.name);
        return 0;
    }
    case 0xc0000225u:
        // Two bits for each axis: the low one adds 1, the high one takes 1 away, and neither or
        // both give 1. An argument of 0x12 sets align_h to 0 and align_v to 2.
        c.align_h = uint8_t(1 - ((arg >> 1) & 1) + (arg & 1));
        c.align_v = uint8_t(1 - ((arg >> 5) & 1) + ((arg >> 4) & 1));
        return 0;
    case 0xc0000229u:
        c.crop_byte = uint8_t(arg);
        return 0;
    case 0xc0000202u:
        return pv_check_zoom_fn(v, arg);
    case 0xc0000224u:
        return pv_max_zoom_fn(v, arg);
    default:
        return pv_state_func_more(v, cmd, arg);
    }
}
