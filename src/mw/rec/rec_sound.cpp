// The sound recorder kind: its table, its one instance with the audio configuration and the mux
// pool it owns, the instance event flag, and its commands.
#include "src/mw/rec/rec_sound.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_kind_util.h"
#include "src/mw/rec/rec_lock.h"

namespace {

using rec_kind::take;

// Keeps the one sound recording instance: it builds the record at init, hands it to a pipe, stores
// the settings that commands bring, and offers the event flag that the pipe handler and the mux
// manager use to signal each other. Everything hangs off g_desc, whose instances pointer stays
// null until init has allocated the block, so inst_at refuses every index before that. Init comes
// first, then create binds a pipe, then commands fill in format, stream and limit, which the
// handlers in the two tables below pick up when a recording starts.
const mw_rec_stctl_ops_t SOUND_STCTL = {
    .init = rec_kind::stctl_init,
    .reserved = rec_kind::stctl_none,
    .query = rec_kind::stctl_query,
    .handler = rec_sound_pipe_func,
};
const mw_rec_mux_ops_t SOUND_MUX = {
    .init = rec_kind::mux_init,
    .handler = recmux_sound_func,
};

// max_instances both sizes the block allocated at init and bounds the index in inst_at, so the two
// stay in step.
mw_rec_kind_desc_t g_desc{.mutex = 0, .initialised = 0, .max_instances = REC_SOUND_MAX_INSTANCES,
                          .stctl = &SOUND_STCTL, .mux = &SOUND_MUX, .instances = nullptr};

// Null before init and for an index out of range. The index is unsigned, so a negative number
// becomes a huge one and is refused too.
rec_sound_inst_t* inst_at(uint32_t instance)
{
    auto* s = static_cast<rec_sound_inst_t*>(g_desc.instances);
    return s && instance < uint32_t(g_desc.max_instances) ? &s[instance] : nullptr;
}

struct kind_lock : rec_kind::lock {
    kind_lock() : rec_kind::lock(g_desc) {}
};

// The link holds copies, not references, so this runs at init and again whenever create changes
// the pipe. The pool and the flag must exist already.
void link_pool(const rec_sound_inst_t& s)
{
    mmgr_rec_link_t& r = s.mux_pool->pool.rec;
    r.pipe = s.pipe;
    r.inst_flag = s.flag;
    r.mutex = mw_rec_core().mutex;
    r.storage_mon = 0xff;
    r.rate_mon = 0xff;
}

int init_instance(rec_sound_inst_t& s, uint8_t index)
{
    // TA_WMUL lets several tasks wait on the flag at once. REC_INST_FREE is set from the start, so
    // the first transition in rec_sound_pipe_func does not wait for a release that nobody would
    // give.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_INST_FREE};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0 || !take(s.audio_cfg)) {
        printk("mw_sound_recorder_init: allocate context fail");
        return -1;
    }
    s.flag = int16_t(flg);
    s.index = index;
    if (rec_audio_config_defaults(s.audio_cfg) < 0) {
        printk("mw_sound_recorder_init: allocate context fail");
        return -1;
    }
    // Set after the defaults, which could otherwise overwrite the rates.
    s.audio_cfg->sample_rate = s.audio_cfg->in_sample_rate = s.audio_cfg->out_sample_rate = 48000;
    if (!take(s.mux_pool)) {
        printk("mw_mmgr_init: allocating context of mmgr failed");
        return -1;
    }
    // Value-initialises the pool before its fields are filled; done any later it would wipe the
    // pointers set below.
    std::construct_at(s.mux_pool);
    mw_mmgr_pool_t& p = s.mux_pool->pool;
    p.n_inst = REC_SOUND_CONTEXTS;
    // Points into the pool's own allocation, so the pool must not be moved or copied.
    p.inst = s.mux_pool->inst;
    p.rec_index = index;
    s.split_limit = REC_SOUND_LIMIT_MB;
    // Four units are the three letters and the closing zero.
    std::copy_n(u"WAV", 4, s.name);
    link_pool(s);
    return 0;
}

// Claims the first free record under the kind's lock, so two callers cannot get the same one, and
// returns its index or -1. Format, name, stream and limit keep their earlier values; only pipe,
// index and state start afresh.
int sound_create(uint32_t pipe)
{
    kind_lock lock;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        rec_sound_inst_t* s = inst_at(i);
        if (s && !s->in_use) {
            s->in_use = 1;
            s->index = uint8_t(i);
            s->pipe = uint8_t(pipe);
            s->state = 0;
            link_pool(*s);
            return int(i);
        }
    }
    printk("TAVO av_recorder has too many instances");
    return -1;
}

// The records and the event flag stay for the next create, as the other kinds keep theirs.
int sound_release(uint32_t instance)
{
    kind_lock lock;
    rec_sound_inst_t* s = inst_at(instance);
    if (!s) {
        printk("TAVO av private_context of recorder has NULL");
        return 0;
    }
    s->in_use = 0;
    s->pipe = 0;
    return 0;
}

// Settings of this kind arrive as commands through mw_rec_sound_func, so this entry and sound_get
// refuse everything.
int sound_set(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int sound_get(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int sound_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    return g_desc.mux->handler(code, argument, slot);
}

int sound_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    return g_desc.stctl->handler(code, param, instance);
}

} // namespace

const mw_rec_kind_ops_t mw_rec_sound_ops = {
    .head = {.init = mw_rec_sound_init, .func = mw_rec_sound_func},
    .create = sound_create,
    .release = sound_release,
    .set = sound_set,
    .get = sound_get,
    .mux_handler = sound_mux_handler,
    .state_handler = sound_state_handler,
    .wait_flag = mw_rec_sound_wait_flag,
    .set_flag = mw_rec_sound_set_flag,
};

rec_sound_inst_t* rec_sound_instances() { return static_cast<rec_sound_inst_t*>(g_desc.instances); }

// Afterwards inst_at answers null and mw_rec_sound_init may run again.
void mw_rec_sound_reset()
{
    g_desc.mutex = 0;
    g_desc.initialised = 0;
    g_desc.instances = nullptr;
}

int mw_rec_sound_init()
{
    if (g_desc.initialised) {
        printk("mw_recorder_init: Already initialized");
        return -1;
    }
    if (!rec_kind::create_mutex(g_desc, "mw_recorder_init: can't create mutex"))
        return -1;
    g_desc.stctl->init();
    g_desc.mux->init();
    void* block = nullptr;
    const uint32_t bytes = uint32_t(sizeof(rec_sound_inst_t) * g_desc.max_instances);
    if (mw_mpl_get(1, &block, nullptr, bytes) < 0 || !block) {
        printk("mw_sound_recorder_init: allocate context fail");
        return -1;
    }
    auto* s = static_cast<rec_sound_inst_t*>(block);
    for (uint32_t i = 0; i < g_desc.max_instances; ++i)
        new (&s[i]) rec_sound_inst_t{};
    g_desc.instances = s;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        if (init_instance(s[i], uint8_t(i)) < 0) {
            // Withdraws the table, so that no caller reaches a half-built record through inst_at.
            g_desc.instances = nullptr;
            return -1;
        }
    }
    // Set last, so a failed init is not mistaken for a finished one.
    g_desc.initialised = 1;
    return 0;
}

int mw_rec_sound_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param)
{
    rec_sound_inst_t* s = inst_at(uint32_t(instance));
    if (!s)
        return -1;
    switch (cmd) {
    case REC_GET_STATE:
        return s->state;
    case 0xba002015u: {
        const auto* f = reinterpret_cast<const vmp_rec_file_t*>(param);
        if (!f)
            return -1;
        printk("MW_REC_SET_FILE_FORMAT");
        s->format_id = f->mux;
        // Clearing first keeps the tail of a longer old name from surviving: after WAV, an
        // extension of two letters leaves two letters. The loop copies at most five of the six
        // units, so the last stays zero.
        std::fill(std::begin(s->name), std::end(s->name), u'\0');
        for (int i = 0; f->ext && i < 5 && f->ext[i]; ++i)
            s->name[i] = f->ext[i];
        return -1;
    }
    case 0xba002016u:
        return rec_set_audio(reinterpret_cast<const rec_audio_req_t*>(param), s->audio_cfg);
    case 0xba002020u: {
        const auto* st = reinterpret_cast<const vmp_rec_stream_t*>(param);
        if (!st)
            return -1;
        printk("MW_REC_SET_STREAM");
        s->stream = st->stream;
        return -1;
    }
    case 0xba002039u: {
        rec_lock lock(REC_FLG_AUDIO_CFG);
        // rec_setup_sound reads the configuration under the same lock; when it cannot be had, the
        // old input stays.
        if (lock.held())
            s->audio_cfg->audio_input = uint8_t(param);
        return -1;
    }
    case 0xba00203au:
        rec_set_audio_raw(reinterpret_cast<const rec_audio_raw_req_t*>(param), s->audio_cfg);
        return 0;
    case 0xba002083u: {
        rec_lock lock(REC_FLG_AUDIO_CFG);
        // A request for 5000 MB is stored as 3750.
        if (lock.held())
            s->split_limit = std::min<uint32_t>(uint32_t(param), REC_SOUND_LIMIT_MAX_MB);
        return -1;
    }
    default:
        return -1;
    }
}

int mw_rec_sound_wait_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_sound_inst_t* s = inst_at(instance);
    if (!s)
        return -1;
    if (const ER er = rec_kind::wait_flag(s->flag, pattern, REC_SOUND_WAIT_FLAG_MS); er != E_OK) {
        printk("STM wait flag failed ErrorCode: %d", int(er));
        return -1;
    }
    return 0;
}

int mw_rec_sound_set_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_sound_inst_t* s = inst_at(instance);
    if (!s)
        return -1;
    set_flg(s->flag, pattern);
    return 0;
}

int mw_rec_sound_clear_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_sound_inst_t* s = inst_at(instance);
    if (!s)
        return -1;
    // clr_flg keeps the bits that are set in its argument, hence the inversion: pattern 0x4000
    // clears bit 14 and leaves the others alone.
    clr_flg(s->flag, ~pattern);
    return 0;
}
