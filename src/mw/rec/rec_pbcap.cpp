// The playback-capture recorder kind: its tables, its one instance with the capture record and
// the image mux pool, the instance event flag, and the commands that fill the capture.
#include "src/mw/rec/rec_pbcap.h"

#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_kind_util.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_params.h"

namespace {

using rec_kind::take;

// Until the application names a bound, the bitstream object takes what the DSP pool has.
constexpr uint32_t LARGEST_UNBOUND = 0x7fffffffu;
// A video picture coded as one frame.
constexpr uint32_t FRAME_STRUCTURE = 3;

// Only the handler is this kind's own, the capture pipe; the other entries are the helpers shared
// by the recorder kinds.
const mw_rec_stctl_ops_t PBCAP_STCTL = {
    .init = rec_kind::stctl_init,
    .reserved = rec_kind::stctl_none,
    .query = rec_kind::stctl_query,
    .handler = rec_pbcap_state_handler,
};
const mw_rec_mux_ops_t PBCAP_MUX = {
    .init = rec_kind::mux_init,
    .handler = recmux_capvpic_func,
};

// Shared state of the whole kind. Until mw_pbcapture_recorder_init has filled in the instances,
// rec_pbcap_at finds nothing, so the create, release, command and flag calls return -1.
mw_rec_kind_desc_t g_desc{.mutex = 0, .initialised = 0, .max_instances = REC_PBCAP_MAX_INSTANCES,
                          .stctl = &PBCAP_STCTL, .mux = &PBCAP_MUX, .instances = nullptr};

// Ties the shared lock to this kind's descriptor. mw_pbcapture_wait_flag does not take it, so a
// long wait there does not hold up create or release.
struct kind_lock : rec_kind::lock {
    kind_lock() : rec_kind::lock(g_desc) {}
};

// Runs from the init callback for an instance; what it acquires here outlives every create and
// release.
int init_instance(rec_pbcap_inst_t& p, uint8_t index)
{
    // TA_WMUL lets several tasks wait on the flag at once, and it starts with the REC_INST_FREE
    // bits set.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_INST_FREE};
    // acre_flg returns a positive ID or a negative error, hence the test for zero or less; the
    // capture record is taken only once the flag exists.
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0 || !take(p.capture_rec)) {
        printk("mw_pbcapture_recorder_init: allocate context fail");
        return -1;
    }
    p.flag = int16_t(flg);
    p.index = index;
    p.state = REC_STATE_IDLE;
    p.stream = 0;
    p.capture_rec->largest = LARGEST_UNBOUND;
    mw_jpeg_qtable_from_quality(p.capture_rec->enc.table, REC_PBCAP_INIT_QUALITY);
    p.mux_pool = mmgr_pool_create(0, index);
    if (!p.mux_pool) {
        printk("mw_mmgr_init: allocating context of image failed");
        return -1;
    }
    return 0;
}

// Returns the instance number, or -1 when none is free. With a maximum of one, a second create
// fails until the first instance is released.
int pbcap_create(uint32_t pipe)
{
    kind_lock lock;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        rec_pbcap_inst_t* p = rec_pbcap_at(i);
        if (p && !p->in_use) {
            p->in_use = 1;
            p->pipe = uint8_t(pipe);
            p->index = uint8_t(i);
            p->state = REC_STATE_IDLE;
            // The pool's link carries the pipe, the event flag and the core mutex, so it is
            // refilled on each create because the pipe may differ.
            mmgr_rec_link_t& l = p->mux_pool->rec;
            l.pipe = p->pipe;
            l.inst_flag = p->flag;
            l.mutex = mw_rec_core().mutex;
            l.storage_mon = l.rate_mon = 0xff;
            return int(i);
        }
    }
    printk("TAVO pbcapture_recorder has too many instances");
    return -1;
}

// The instance's settings go; its flag, capture record and pool stay for the next create (the
// kind is initialised once).
int pbcap_release(uint32_t instance)
{
    kind_lock lock;
    rec_pbcap_inst_t* p = rec_pbcap_at(instance);
    if (!p) {
        printk("TAVO pbcapture private_context of recorder has NULL");
        return -1;
    }
    p->in_use = 0;
    p->pipe = 0;
    p->state = REC_STATE_IDLE;
    // A capture_kind left at REC_PBCAP_INTO_FILE would send the next user's THM capture into an
    // existing file instead of one of its own.
    p->capture_source = p->capture_kind = 0;
    p->format_id = p->stream = 0;
    std::fill(std::begin(p->name), std::end(p->name), u'\0');
    return 0;
}

// Accepts every command without acting on it; the settings arrive through mw_pbcapture_func.
int pbcap_set(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return 0;
}

int pbcap_get(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int pbcap_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    return g_desc.mux->handler(code, argument, slot);
}

int pbcap_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    return g_desc.stctl->handler(code, param, instance);
}

// The application's record into the capture record, under the locks of the thumbnail coding
// and its table, which the pipe reads; the table rebuilt for the capture's quality.
int take_capture(rec_pbcap_inst_t& p, const rec_pbcap_params_t* in)
{
    if (!in)
        return -1;
    const rec_lock lock({REC_FLG_THM_ENCODE, REC_FLG_THM_QTABLE});
    if (!lock.held())
        return -1;
    rec_pbcap_capture_t& c = *p.capture_rec;
    // The bitstream bound is saved because the reset below wipes the whole record, including the
    // quantisation table that is rebuilt at the end.
    const uint32_t largest = c.largest;
    c = rec_pbcap_capture_t{};
    c.enc.src_w = c.main_w = in->cap_w;
    c.enc.src_h = c.main_h = in->cap_h;
    c.enc.src_addr = in->frame;
    // Clamped before narrowing to a signed type: 40000 becomes 32767, where a plain cast would
    // give -25536.
    c.enc.thm_w = int16_t(std::min<uint16_t>(in->thm_w, INT16_MAX));
    c.enc.thm_h = int16_t(std::min<uint16_t>(in->thm_h, INT16_MAX));
    std::copy(std::begin(in->fill), std::end(in->fill), c.enc.b);
    c.structure = in->mode ? in->mode : FRAME_STRUCTURE;
    // Only the pointer is kept, so the caller's path must stay valid for as long as the capture
    // record is used.
    c.name = in->path;
    c.largest = largest ? largest : LARGEST_UNBOUND;
    mw_jpeg_qtable_from_quality(c.enc.table, REC_PBCAP_QUALITY);
    return 0;
}

} // namespace

const mw_rec_kind_ops_t mw_rec_pbcap_ops = {
    .head = {.init = mw_pbcapture_recorder_init, .func = mw_pbcapture_func},
    .create = pbcap_create,
    .release = pbcap_release,
    .set = pbcap_set,
    .get = pbcap_get,
    .mux_handler = pbcap_mux_handler,
    .state_handler = pbcap_state_handler,
    .wait_flag = mw_pbcapture_wait_flag,
    .set_flag = mw_pbcapture_set_flag,
};

rec_pbcap_inst_t* rec_pbcap_instances() { return static_cast<rec_pbcap_inst_t*>(g_desc.instances); }

// Null before init or for a number out of range; with one instance only 0 is accepted.
rec_pbcap_inst_t* rec_pbcap_at(uint32_t instance)
{
    rec_pbcap_inst_t* p = rec_pbcap_instances();
    return p && instance < uint32_t(g_desc.max_instances) ? &p[instance] : nullptr;
}

// Clears the descriptor only and deletes no kernel object; the kind must be initialised again
// before use.
void mw_rec_pbcap_reset()
{
    g_desc.mutex = 0;
    g_desc.initialised = 0;
    g_desc.instances = nullptr;
}

int mw_pbcapture_recorder_init()
{
    return rec_kind::init_kind<rec_pbcap_inst_t>(
        g_desc,
        {"mw_plyrphoto_init: Already initialized", "mw_plyrphoto_init: can't create mutex",
         "mw_plyrphoto_init: allocate context fail"},
        [](rec_pbcap_inst_t& p, uint8_t index) { return init_instance(p, index) == 0; });
}

// The file, stream and capture commands take param as a pointer and refuse null; the kind and
// source commands take it as a value and keep its low eight bits.
int mw_pbcapture_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param)
{
    rec_pbcap_inst_t* p = rec_pbcap_at(uint32_t(instance));
    if (!p)
        return -1;
    switch (cmd) {
    case REC_GET_STATE:
        return p->state;
    case REC_PBCAP_SET_FILE: {
        const auto* f = reinterpret_cast<const vmp_rec_file_t*>(param);
        if (!f || f->output != REC_PBCAP_OUTPUT)
            return -1;
        p->format_id = f->mux;
        // Cleared first so a shorter extension leaves no old tail. At most five units are copied,
        // so the sixth stays zero: "THM" fills three and leaves three zeros.
        std::fill(std::begin(p->name), std::end(p->name), u'\0');
        for (int i = 0; f->ext && i < 5 && f->ext[i]; ++i)
            p->name[i] = f->ext[i];
        return 0;
    }
    case REC_PBCAP_SET_STREAM: {
        const auto* s = reinterpret_cast<const vmp_rec_stream_t*>(param);
        if (!s || s->output != REC_PBCAP_OUTPUT)
            return -1;
        p->stream = s->stream;
        return 0;
    }
    case REC_PBCAP_SET_CAPTURE:
        return take_capture(*p, reinterpret_cast<const rec_pbcap_params_t*>(param));
    case REC_PBCAP_SET_KIND:
        p->capture_kind = uint8_t(param);
        return 0;
    case REC_PBCAP_SET_SOURCE:
        p->capture_source = uint8_t(param);
        return 0;
    default:
        return -1;
    }
}

// Blocks the calling task for up to 10000 ms; a timeout is logged and returned as -1 like any
// other kernel error.
int mw_pbcapture_wait_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_pbcap_inst_t* p = rec_pbcap_at(instance);
    if (!p)
        return -1;
    if (const ER er = rec_kind::wait_flag(p->flag, pattern, REC_PBCAP_WAIT_FLAG_MS); er != E_OK) {
        printk("STM wait flag failed ErrorCode: %d", int(er));
        return -1;
    }
    return 0;
}

int mw_pbcapture_set_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_pbcap_inst_t* p = rec_pbcap_at(instance);
    if (!p)
        return -1;
    set_flg(p->flag, pattern);
    return 0;
}
