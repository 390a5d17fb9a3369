// What the four pipe kinds share: four pipe contexts each, created the same way, and the
// forwarding of a kind's operations to the controller and demux tables of a context.
#pragma once

#include <array>

#include "src/comsvc/printk.h"
#include "src/mw/player/plyr_core.h"

// A kind's four contexts and their in-use bytes. Ctx starts with plyr_ctx_head_t and ends with
// its own address (`self`).
template <typename Ctx>
struct plyr_kind_slots_t {
    std::array<Ctx, PLYR_MAX> ctx{};
    std::array<uint8_t, PLYR_MAX> in_use{};

    Ctx* at(int pipe) { return pipe >= 0 && pipe < PLYR_MAX && in_use[size_t(pipe)] ? &ctx[size_t(pipe)] : nullptr; }
    void reset()
    {
        for (Ctx& c : ctx)
            c = Ctx{};
        in_use.fill(0);
    }
};

// Messages of one kind's create.
struct plyr_kind_texts_t {
    const char* max_pipes;   // "mw_plyr_video_init(): max pipe num exercising"
    const char* no_memory;   // "mw_plyr_video_init(): can not alloc memory"
    const char* initialized; // "mw_player_video_init: Already initialized"
};

// The kind's create: takes a free context, zeroes it, creates its mutex, installs and initializes
// the controller and demux tables. The pipe index, or -1.
template <typename Ctx>
int plyr_kind_create(plyr_kind_slots_t<Ctx>& slots, int32_t player_id, const plyr_pipe_desc_t& desc,
                     const plyr_kind_texts_t& texts)
{
    int pipe = 0;
    while (pipe < PLYR_MAX && slots.in_use[size_t(pipe)])
        ++pipe;
    if (pipe == PLYR_MAX) {
        printk("%s", texts.max_pipes);
        return -1;
    }
    Ctx& c = slots.ctx[size_t(pipe)];
    c = Ctx{};
    slots.in_use[size_t(pipe)] = 1;
    c.self = &c;
    c.head.player_id = player_id;
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("mw_player_init: can't create mutex");
        return -1;
    }
    c.head.mutex = int16_t(mtx);
    c.head.ctrl = desc.ctrl;
    if (desc.ctrl && desc.ctrl->init)
        desc.ctrl->init(&c.head);
    c.head.demux = desc.demux;
    if (desc.demux && desc.demux->init)
        desc.demux->init(&c.head);
    c.head.initialized = 1;
    return pipe;
}

// A context's mutex for the length of a scope.
struct plyr_ctx_lock {
    int16_t mtx;
    bool held;
    explicit plyr_ctx_lock(const plyr_ctx_head_t& h) : mtx(h.mutex), held(h.mutex > 0 && loc_mtx(h.mutex) == E_OK) {}
    ~plyr_ctx_lock()
    {
        if (held)
            unl_mtx(mtx);
    }
    plyr_ctx_lock(const plyr_ctx_lock&) = delete;
    plyr_ctx_lock& operator=(const plyr_ctx_lock&) = delete;
};

// A kind's transit and demux entries: straight to the context's tables.
inline int plyr_ctx_transit(plyr_ctx_head_t* c, mw_cmd_t cmd, mw_arg_t arg)
{
    return c && c->ctrl && c->ctrl->transit ? c->ctrl->transit(cmd, arg, c) : -1;
}
inline int plyr_ctx_demux(plyr_ctx_head_t* c, mw_cmd_t cmd, mw_arg_t arg)
{
    return c && c->demux && c->demux->handler ? c->demux->handler(cmd, arg, c) : -1;
}
inline int plyr_ctx_state_func(plyr_ctx_head_t* c, mw_cmd_t cmd, mw_arg_t arg)
{
    return c && c->ctrl && c->ctrl->state_func ? c->ctrl->state_func(cmd, arg, c) : -1;
}

// The slots of the kind and demux operation records that a kind has no operation for (the records
// keep them, in their order): each answers -1.
inline int plyr_op_refused() { return -1; }
// A kind's demux set and get: one pass through the demux task's mutex, so that the task is out of
// its handler, then -1 (a kind sets and gets nothing there).
inline int plyr_demux_pass_mutex(ID mutex)
{
    if (mutex > 0) {
        loc_mtx(mutex);
        unl_mtx(mutex);
    }
    return -1;
}
// A kind's demux function with nothing to do: 0.
inline int plyr_demux_func_none(mw_cmd_t, mw_arg_t, plyr_ctx_head_t*) { return 0; }
// A controller's set and get with nothing to set or get: -1.
inline int plyr_ctrl_set_refused(uint32_t, mw_arg_t) { return -1; }
