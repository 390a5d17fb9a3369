// The thumbnail pipe's controller: its init, the transitions between idle and the page mode, the
// controls run in the flow-control task, the pipe functions run in the caller's task, and its
// parameters.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/player/thumb_pipe.h"
#include "src/ui/display.h"

namespace {

// Moves the thumbnail pipe between idle and page mode and answers its controls, functions and
// parameters. plyr_thumb_state_transit takes both transitions and controls, and waits for
// PLYR_FLG_CTRL before either and sets it again afterwards. plyr_thumb_state_func uses that flag
// only in some cases. All of them work on the context's thumb_ctrl_t, whose resets field counts
// display resets still to finish. plyr_thumb_ctrl_init has to run first, as it fills that record
// and sets the flag for the first time.
constexpr uint32_t DESC_RESERVE = 0x400;
constexpr uint32_t RESERVE_A = 0xc0000;
constexpr uint32_t RESERVE_B = 0x80000;
// The decode window's scales (identity) and its two chroma offsets.
constexpr int32_t WINDOW_DEFAULT[THUMB_WINDOW_WORDS] = {0x400, 0, 0, 0, 0x400, 0, 0, 0, 0x400, 0x80, 0x80};

int go_page(plyr_thumb_ctx_t* p)
{
    thumb_ctrl_t& c = p->c;
    plyr_dsp_to_decode();
    for (int v = 0; v < THUMB_VOUTS; ++v) {
        // Outputs for which the check answers 0 or less keep their window as it is.
        if (mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), DISP_LAYER_VIDEO) > 0)
            mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(v), 0);
    }
    plyr_wait_dsp_idle_once();
    plyr_formats_take(c.formats);
    // The demuxer half works from this pointer and count, so they are set only after the formats
    // are taken, and go_idle clears them once the formats are given back.
    p->d.formats = c.formats.ops;
    p->d.format_count = c.formats.count;
    c.pipe_state = THUMB_PIPE_PAGE;
    thumb_set_sub(p, THUMB_SUB_READY);
    return 0;
}

int go_idle(plyr_thumb_ctx_t* p)
{
    thumb_ctrl_t& c = p->c;
    // Decoding stops first, while the formats and the DSP are still held; the DSP is released only
    // after both are finished with.
    thumb_stop_decoding(p);
    plyr_formats_give_back(c.formats);
    p->d.formats = nullptr;
    p->d.format_count = 0;
    c.expected = c.received = 0;
    plyr_release_dsp();
    c.pipe_state = THUMB_PIPE_IDLE;
    thumb_set_sub(p, THUMB_SUB_NONE);
    return 0;
}

int set_dsp_buf(thumb_ctrl_t& c, mw_arg_t arg)
{
    const auto* r = reinterpret_cast<const plyr_dsp_buf_t*>(arg);
    if (!r)
        return -1;
    // Summed in 64 bits so that a large extra cannot wrap. With only the first flag set and an
    // extra of 0x80000, the need is 0x80000 + 0x400 + 0xc0000 = 0x140400.
    const uint64_t need =
        uint64_t(r->extra) + DESC_RESERVE + (r->flag[0] ? RESERVE_A : 0) + (r->flag[1] ? RESERVE_B : 0);
    // A negative size means no limit and becomes the largest 32-bit value.
    const uint64_t largest = r->size < 0 ? ~uint32_t(0) : uint32_t(r->size);
    // A size equal to the need is refused too. Nothing has been stored yet, so a refused request
    // leaves the earlier settings in force.
    if (largest <= need) {
        printk("PLYR_THUMB_FUNC: iav max sz %d is smaller than min sz %d Bytes", int(r->size), int(need));
        return -1;
    }
    c.buf_max = uint32_t(largest);
    c.reserve_a = r->flag[0];
    c.reserve_b = r->flag[1];
    c.reserve_c = r->extra;
    return 0;
}

// A substitute picture is kept only when a registered format takes it.
void set_picture(thumb_ctrl_t& c, char16_t (&dst)[THUMB_NAME_UNITS], mw_arg_t arg, const char* refused)
{
    std::fill(std::begin(dst), std::end(dst), u'\0');
    const auto* name = reinterpret_cast<const char16_t*>(arg);
    // The last unit stays zero as the terminator. A longer name is cut, and the format lookup
    // below sees the cut name.
    for (size_t i = 0; name && i + 1 < std::size(dst) && name[i]; ++i)
        dst[i] = name[i];
    if (!plyr_formats_find(c.formats, dst, nullptr, nullptr)) {
        printk("%s", refused);
        // A refused name leaves no picture at all; the one set earlier was already wiped above.
        std::fill(std::begin(dst), std::end(dst), u'\0');
    }
}

void reset_done(plyr_thumb_ctx_t* p, int vout)
{
    thumb_ctrl_t& c = p->c;
    // The test keeps a completion that no reset was counted for from wrapping the unsigned count.
    if (c.resets)
        --c.resets;
    // With two resets outstanding, the first completion takes the count to 1 and does nothing
    // more; the second reaches 0 and refreshes the shown page, provided busy is clear.
    if (c.resets == 0 && !c.busy && thumb_get_sub(p) == THUMB_SUB_SHOWN)
        plyr_thumb_vout_changed(p, vout);
}

int pipe_control(plyr_thumb_ctx_t* p, mw_cmd_t cmd, mw_arg_t arg)
{
    thumb_ctrl_t& c = p->c;
    switch (cmd) {
    case THUMB_CTRL_ADD_ITEM: plyr_thumb_add_item(p, arg); return 0;
    case PLYR_CTRL_VOUT_CHANGED:
        // The delay runs before the caller sets PLYR_FLG_CTRL again, so functions waiting for that
        // flag wait it out too.
        dly_tsk(200);
        c.busy = 0;
        // The reset is not counted off here but when this posted control is handled; a layer
        // change calls reset_done directly instead.
        plyr_stmgr_snd(THUMB_CTRL_RESET_DONE, p->head.player_id, arg);
        return 0;
    case THUMB_CTRL_RESET_DONE: reset_done(p, int(arg)); return 0;
    case PLYR_CTRL_LAYER_CHANGED:
        c.busy = 0;
        reset_done(p, int(arg));
        return 0;
    case THUMB_CTRL_STOP: thumb_stop_decoding(p); return 0;
    case THUMB_CTRL_ITEM_VALUE:
        // A value that arrives while the pipe is idle is dropped, though the answer is still 0.
        if (thumb_get_sub(p) != THUMB_SUB_NONE)
            c.next_value = arg;
        return 0;
    default: return -1;
    }
}

} // namespace

int plyr_thumb_ctrl_init(plyr_ctx_head_t* ctx)
{
    thumb_ctrl_t& c = thumb_of(ctx)->c;
    // Clears the whole record, including the format list, so formats can only be added after this.
    c = thumb_ctrl_t{};
    c.buf_max = ~uint32_t(0);
    c.reserve_a = 1;
    c.reserve_b = 0;
    c.reserve_c = 0x80000;
    c.bobj = -1;
    c.desc_len = DESC_RESERVE;
    c.setup.background_y = 0x10;
    c.setup.background_cb = 0x80;
    c.setup.background_cr = 0x80;
    std::copy(std::begin(WINDOW_DEFAULT), std::end(WINDOW_DEFAULT), c.window);
    c.param_8106 = 1;
    c.page_clean = 1;
    c.motion_interval = 200;
    printk("Player thumb pipeline controller ready");
    printk("Playback thumb manager ready");
    // Set last, so that whoever waits for the flag finds the record filled in.
    plyr_set_flg(PLYR_FLG_CTRL | PLYR_FLG_THUMB);
    return 0;
}

int plyr_thumb_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_thumb_ctx_t* p = thumb_of(ctx);
    if (!(cmd & PLYR_FAMILY_TRANSIT)) {
        plyr_wait_flg(PLYR_FLG_CTRL);
        // Bits 16 to 23 are cleared, so a code with 0x00010000 added still matches its plain case.
        const int r = pipe_control(p, cmd & ~0x00ff0000u, arg);
        plyr_set_flg(PLYR_FLG_CTRL);
        return r;
    }
    plyr_wait_flg(PLYR_FLG_CTRL);
    int rval = -1;
    const uint8_t state = p->c.pipe_state;
    const int target = int(cmd & 0xff);
    // Asking for the state the pipe is already in changes and prints nothing, but still answers
    // -1.
    if (state == THUMB_PIPE_IDLE) {
        if (cmd == PLYR_GO_THUMB)
            rval = go_page(p);
        else if (cmd != PLYR_GO_IDLE)
            printk("plyr_thumb_stm_idle_transit_to(): Cannot do idle to %d", target);
    } else if (state == THUMB_PIPE_PAGE) {
        if (cmd == PLYR_GO_IDLE)
            rval = go_idle(p);
        else if (cmd != PLYR_GO_THUMB)
            printk("plyr_thumb_stm_multi_transit_to(): Cannot do multi to %d", target);
    } else {
        printk("plyr_thumb_state_transit2(): Detect invalid current state %d", int(state));
    }
    // Posts the state the pipe ended up in, so a refused transition also reports, with the old
    // state, unless the caller asked for silence.
    if (!(uint32_t(arg) & PLYR_TRANSIT_SILENT))
        plyr_post_event(p->c.pipe_state);
    plyr_set_flg(PLYR_FLG_CTRL);
    return rval;
}

int plyr_thumb_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_thumb_ctx_t* p = thumb_of(ctx);
    thumb_ctrl_t& c = p->c;
    switch (cmd) {
    case PLYR_FN_WAIT_RESET:
        return plyr_wait_vout_reset(&c.resets, "plyr_thumb_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
    case PLYR_FN_STATE: {
        // Waiting for the flag keeps a caller from reading the state halfway through a transition.
        plyr_wait_flg(PLYR_FLG_CTRL);
        const int s = c.pipe_state;
        plyr_set_flg(PLYR_FLG_CTRL);
        return s;
    }
    case PLYR_FN_PLAY_STATE: return int(thumb_get_sub(p));
    case THUMB_FN_WINDOW: {
        const auto* w = reinterpret_cast<const int32_t*>(arg);
        // The first word selects: 0 means that THUMB_WINDOW_WORDS values follow it, while a null
        // pointer or another first word restores the defaults.
        if (w && w[0] == 0)
            std::copy(w + 1, w + 1 + THUMB_WINDOW_WORDS, c.window);
        else
            std::copy(std::begin(WINDOW_DEFAULT), std::end(WINDOW_DEFAULT), c.window);
        return 0;
    }
    case THUMB_FN_FORCE_STOP_PIC:
        set_picture(c, c.force_stop_pic, arg, "plyr_thumb_state_func: force stop image is not valid");
        return 0;
    case THUMB_FN_FORCE_STOP:
        if (thumb_get_sub(p) == THUMB_SUB_OPENING)
            c.subst = THUMB_SUBST_FORCE_STOP;
        else
            printk("MW_PLYR_TRIGGER_FORCE_STOP: thumbnail is not in OPENING state");
        return 0;
    case THUMB_FN_OPEN_FAIL_PIC:
        set_picture(c, c.open_fail_pic, arg, "plyr_thumb_open:open fail image is not valid");
        return 0;
    case PLYR_FN_ADD_FORMAT: return plyr_formats_add(c.formats, int32_t(arg));
    case PLYR_FN_FIND_FORMAT: return plyr_formats_answer(c.formats, arg);
    case PLYR_FN_DSP_BUF: return set_dsp_buf(c, arg);
    case PLYR_FN_RESET_BEGIN: {
        plyr_wait_flg(PLYR_FLG_CTRL);
        // Counted up here and down in reset_done, which holds back the refresh until the last
        // reset is over.
        ++c.resets;
        if (thumb_get_sub(p) == THUMB_SUB_SHOWN)
            plyr_stop_dec_wait_idle();
        plyr_set_flg(PLYR_FLG_CTRL);
        return 0;
    }
    case PLYR_FN_RECONFIG:
        ++c.resets;
        // Stops the decoder in whatever sub-state, unlike the case above, which does so only for a
        // shown page.
        plyr_stop_dec_wait_idle();
        return 0;
    default: return -1;
    }
}

int plyr_thumb_param(plyr_thumb_ctx_t* p, uint32_t code, mw_arg_t value, bool set)
{
    thumb_ctrl_t& c = p->c;
    // The motion interval can only be set; reading it finds no word and answers -1.
    uint32_t* word = code == PLYR_PARAM_THUMB_5   ? &c.param_8105
                     : code == PLYR_PARAM_THUMB_6 ? &c.param_8106
                     : code == THUMB_PARAM_MOTION_INTERVAL && set ? &c.motion_interval
                                                                  : nullptr;
    if (!word)
        return -1;
    // A read with a null pointer writes nothing and still answers 0.
    if (set) {
        *word = uint32_t(value);
    } else if (auto* out = reinterpret_cast<uint32_t*>(value)) {
        *out = *word;
    }
    return 0;
}
