// The sound pipe kind: four contexts, the pipe functions it accepts, and its two tables.
#include "src/mw/player/plyr_kind.h"
#include "src/mw/player/sound_pipe.h"

namespace {

// Connects the sound pipe to the player's common pipe interface. Creation hands the slots and both
// operation tables to plyr_kind_create. After that, calls arrive with a pipe index, which g_slots
// turns into a context or null, and a found context's head goes on to the shared plyr_ctx
// functions. The controller and demuxer tables at the end name the sound pipe's own functions.
plyr_kind_slots_t<plyr_sound_ctx_t> g_slots;


int create(int32_t player_id)
{
    const plyr_pipe_desc_t desc{&plyr_sound_demux_ops, &plyr_sound_ctrl_ops};
    return plyr_kind_create(g_slots, player_id, desc,
                            {"mw_plyr_sound_init(): max pipe num exercising", "mw_plyr_sound_init(): can not alloc memory",
                             "mw_player_sound_init: Already initialized"});
}

int enable() { return 0; }
int disable(int) { return 0; }

// The sound pipe has no parameters: the context's mutex is taken and given back.
int set_get(uint32_t, mw_arg_t, int pipe)
{
    // The lock is the whole body of the if, so it is released before the return; a valid pipe gets
    // -1 as well.
    if (plyr_sound_ctx_t* c = g_slots.at(pipe))
        plyr_ctx_lock lock(c->head);
    return -1;
}

constexpr bool accepted(mw_cmd_t cmd)
{
    // The upper 20 bits must match exactly: 0xc0000205 passes with lo 0x205, 0xc0010205 stops
    // here, and 0xc0000425 passes here but is in no accepted range below.
    if ((cmd & 0xfffff000u) != 0xc0000000u)
        return false;
    const uint32_t lo = cmd & 0xfff;
    return lo == 0x205 || lo == 0x208 || lo == 0x209 || lo == 0x20b || lo == 0x211 || (lo >= 0x219 && lo <= 0x21e);
}

int func(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_sound_ctx_t* c = g_slots.at(pipe);
    // Answers 0 where transit and demux answer -1, so a 0 does not prove that the command ran.
    if (!c || !accepted(cmd))
        return 0;
    return plyr_ctx_state_func(&c->head, cmd, arg);
}

int transit(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_sound_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_transit(&c->head, cmd, arg) : -1;
}

int demux(mw_cmd_t cmd, mw_arg_t arg, int pipe)
{
    plyr_sound_ctx_t* c = g_slots.at(pipe);
    return c ? plyr_ctx_demux(&c->head, cmd, arg) : -1;
}

// The cast in sound_of relies on head being the first member of plyr_sound_ctx_t.
int demux_lock(plyr_ctx_head_t* ctx) { return plyr_demux_pass_mutex(sound_of(ctx)->d.mutex); }

} // namespace

const mw_plyr_kind_ops_t plyr_sound_kind = {
    .create = create,
    .enable = enable,
    .disable = disable,
    .set = set_get,
    .get = set_get,
    .func = func,
    .reserved = plyr_op_refused,
    .transit = transit,
    .demux = demux,
};

const plyr_ctrl_ops_t plyr_sound_ctrl_ops = {
    .init = plyr_sound_ctrl_init,
    .set = plyr_ctrl_set_refused,
    .get = plyr_ctrl_set_refused,
    .transit = plyr_sound_state_transit,
    .state_func = plyr_sound_state_func,
};

const plyr_demux_ops_t plyr_sound_demux_ops = {
    .init = plyr_sound_demux_init,
    .reserved1 = plyr_op_refused,
    .reserved2 = plyr_op_refused,
    .set = demux_lock,
    .get = demux_lock,
    .handler = plyr_sound_demux_handler,
    .func = plyr_demux_func_none,
    .reserved3 = plyr_op_refused,
};

void plyr_sound_reset() { g_slots.reset(); }

plyr_sound_ctx_t* plyr_sound_ctx(int pipe) { return g_slots.at(pipe); }
