// The thumbnail pipe kind: four contexts, the pipe functions and parameters it accepts, and its
// two tables.
#include "src/mw/player/plyr_kind.h"
#include "src/mw/player/thumb_pipe.h"

namespace {

// Connects the thumbnail pipe to the player's shared pipe code through tables of functions.
// Entries that get a pipe number find its context in g_slots, then pass its head to the shared
// plyr_ctx functions or, for parameters, the context itself to plyr_thumb_param. The demux entries
// get the head instead and reach the demux state through thumb_of. create names the control and
// demux tables that a new context works with.
plyr_kind_slots_t<plyr_thumb_ctx_t> g_slots;

int create(int32_t player_id)
{
    const plyr_pipe_desc_t desc{&plyr_thumb_demux_ops, &plyr_thumb_ctrl_ops};
    return plyr_kind_create(g_slots, player_id, desc,
                            {"mw_plyr_thumb_init(): max pipe num exercising", "mw_plyr_thumb_init(): can not alloc memory",
                             "mw_player_thumb_init: Already initialized"});
}

int enable() { return 0; }
int disable(int) { return 0; }

// The parameters live in the context: the kind's entry reaches them under its mutex.
int set(uint32_t code, mw_arg_t value, int pipe)
{
    plyr_thumb_ctx_t* c = g_slots.at(pipe);
    if (!c)
        return -1;
    plyr_ctx_lock lock(c->head);
    // One function serves both directions: the last argument is true here and false in get.
    return plyr_thumb_param(c, code, value, true);
}
int get(uint32_t code, mw_arg_t value, int pipe)
{
    plyr_thumb_ctx_t* c = g_slots.at(pipe);
    if (!c)
        return -1;
    plyr_ctx_lock lock(c->head);
    return plyr_thumb_param(c, code, value, false);
}

constexpr bool accepted(mw_cmd_t cmd)
{
    // The upper 20 bits must match exactly, then the low 12 are looked up: 0xc0000216 passes,
    // 0xc000021a falls between two ranges, and 0xc0001200 already fails here.
    if ((cmd & 0xfffff000u) != 0xc0000000u)
        return false;
    const uint32_t lo = cmd & 0xfff;
    return lo == 0x200 || lo == 0x208 || lo == 0x209 || (lo >= 0x215 && lo <= 0x219) || (lo >= 0x21b && lo <= 0x21e) ||
           lo == 0x227 || lo == 0x228;
}

int func(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_thumb_ctx_t* c = g_slots.at(pipe);
    // A missing context or a command outside the list is ignored with 0, whereas transit and demux
    // answer -1 for a missing context.
    if (!c || !accepted(cmd))
        return 0;
    return plyr_ctx_state_func(&c->head, cmd, arg);
}

int transit(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_thumb_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_transit(&c->head, cmd, arg) : -1;
}

int demux(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_thumb_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_demux(&c->head, cmd, arg) : -1;
}

int demux_init(plyr_ctx_head_t* ctx) { return plyr_thumb_demux_init(thumb_of(ctx)->d); }
// The mutex exists only after demux_init has succeeded.
int demux_lock(plyr_ctx_head_t* ctx) { return plyr_demux_pass_mutex(thumb_of(ctx)->d.mutex); }
int demux_handler(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    // The handler's result says nothing about the thumbnail; its outcome is in d.last.
    plyr_thumb_demux_handler(thumb_of(ctx)->d, cmd, arg);
    return 0;
}

} // namespace

const mw_plyr_kind_ops_t plyr_thumb_kind = {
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

// Parameters go through the kind's own set and get, so both are refused at this level.
const plyr_ctrl_ops_t plyr_thumb_ctrl_ops = {
    .init = plyr_thumb_ctrl_init,
    .set = plyr_ctrl_set_refused,
    .get = plyr_ctrl_set_refused,
    .transit = plyr_thumb_state_transit,
    .state_func = plyr_thumb_state_func,
};

// set and get share demux_lock, as both only pass through the demux mutex.
const plyr_demux_ops_t plyr_thumb_demux_ops = {
    .init = demux_init,
    .reserved1 = plyr_op_refused,
    .reserved2 = plyr_op_refused,
    .set = demux_lock,
    .get = demux_lock,
    .handler = demux_handler,
    .func = plyr_demux_func_none,
    .reserved3 = plyr_op_refused,
};

void plyr_thumb_reset() { g_slots.reset(); }

// Gives null for a pipe without a context, which the entries above check for.
plyr_thumb_ctx_t* plyr_thumb_ctx(int pipe) { return g_slots.at(pipe); }
