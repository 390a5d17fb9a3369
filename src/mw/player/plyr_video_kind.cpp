// The video pipe kind: four contexts, the pipe functions it accepts, and its two tables.
#include "src/comsvc/printk.h"
#include "src/mw/player/plyr_kind.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/plyr_video_feed.h"

namespace {

// Routes calls on a video pipe number to the context held for it in the shared slot table.
// Creation hands the shared helper this pipe's demux and control tables; later calls look the
// context up and pass its head to the common player code, which works through those tables. A pipe
// number without a context gets -1, so a pipe must be created before it can be used.
plyr_kind_slots_t<plyr_video_ctx_t> g_slots;


int create(int32_t player_id)
{
    const plyr_pipe_desc_t desc{&plyr_video_demux_ops, &plyr_video_ctrl_ops};
    return plyr_kind_create(g_slots, player_id, desc,
                            {"mw_plyr_video_init(): max pipe num exercising", "mw_plyr_video_init(): can not alloc memory",
                             "mw_player_video_init: Already initialized"});
}

int enable() { return 0; }
int disable(int) { return 0; }

int set(uint32_t code, mw_arg_t value, int pipe)
{
    plyr_video_ctx_t* c = g_slots.at(pipe);
    if (!c)
        return -1;
    // Held until return, so both limits are written under the context's lock.
    plyr_ctx_lock lock(c->head);
    if (code == PLYR_PARAM_MB_ERRORS)
        c->d.file_limit = uint8_t(value);
    else if (code == PLYR_PARAM_TOTAL_ERRORS)
        c->d.total_limit = uint32_t(value);
    return -1;
}

int get(uint32_t, mw_arg_t, int) { return -1; }

constexpr bool accepted(mw_cmd_t cmd)
{
    const uint32_t lo = cmd & 0xfff;
    // Tested on its own because its low part, 0x438, lies outside the ranges below.
    if (cmd == 0xc0000438u)
        return true;
    if ((cmd & 0xfffff000u) != 0xc0000000u)
        return false;
    return (lo >= 0x200 && lo <= 0x203) || lo == 0x205 || (lo >= 0x208 && lo <= 0x20a) || (lo >= 0x20c && lo <= 0x211) ||
           lo == 0x215 || (lo >= 0x219 && lo <= 0x21f) || lo == 0x224 || lo == 0x225 || lo == 0x229 || lo == 0x22a;
}

int func(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_video_ctx_t* c = g_slots.at(pipe);
    if (!c)
        return -1;
    // These two go straight to the demux side and must be caught here, since accepted() refuses
    // 0x206 and 0x207.
    if (cmd == 0xc0000206u || cmd == 0xc0000207u)
        return c->head.demux && c->head.demux->func ? c->head.demux->func(cmd, arg, &c->head) : -1;
    if (!accepted(cmd))
        return -1;
    return plyr_ctx_state_func(&c->head, cmd, arg);
}

int transit(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_video_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_transit(&c->head, cmd, arg) : -1;
}

int demux(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_video_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_demux(&c->head, cmd, arg) : -1;
}

// Serves as both set and get in the demux table, so either call passes through the context's demux
// mutex.
int demux_lock(plyr_ctx_head_t* ctx) { return plyr_demux_pass_mutex(pv_of(ctx)->d.mutex); }

} // namespace

const mw_plyr_kind_ops_t plyr_video_kind = {
    .create = create,
    .enable = enable,
    .disable = disable,
    .set = set,
    .get = get,
    .func = func,
    .reserved = plyr_op_refused,
    .transit = transit,
    .demux = demux,
};

const plyr_ctrl_ops_t plyr_video_ctrl_ops = {
    .init = plyr_video_ctrl_init,
    .set = plyr_ctrl_set_refused,
    .get = plyr_ctrl_set_refused,
    .transit = plyr_video_ctrl_transit,
    .state_func = plyr_video_state_func,
};

const plyr_demux_ops_t plyr_video_demux_ops = {
    .init = plyr_video_demux_init,
    .reserved1 = plyr_op_refused,
    .reserved2 = plyr_op_refused,
    .set = demux_lock,
    .get = demux_lock,
    .handler = plyr_video_demux_dispatch,
    .func = plyr_video_demux_func,
    .reserved3 = plyr_op_refused,
};

void plyr_video_reset()
{
    g_slots.reset();
    // The feed counters are not kept per context, so emptying the slots is followed by a reset of
    // their own.
    pv_feed_reset();
}

plyr_video_ctx_t* plyr_video_ctx(int pipe) { return g_slots.at(pipe); }
