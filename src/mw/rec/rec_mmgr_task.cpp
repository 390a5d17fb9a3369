// The "Recorder Mux Manager" task: its slot table, the pass of each message through the bound
// kinds' mux handlers, and the release of consumed frames back to the DSP.
#include "src/mw/rec/rec_mmgr.h"

#include <algorithm>
#include <memory>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/comsvc/task_name.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_task_keep.h"

int16_t mw_mmgr_queue_id = 0;

namespace {

mw_mmgr_task_t g_task{};
rec_queue_mark_t g_queue{};


// Drops the leading descriptors a context marked as taken, one frame at a time; answers how many.
uint32_t drop_marked(int obj)
{
    uint32_t n = 0;
    for (;;) {
        const iavobj_t* o = iavobj_get(obj);
        if (!o || o->filled <= 0)
            return n;
        bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        if (!d || d->pts != MMGR_TAKEN_MARK)
            return n;
        d->pts = 0;
        if (iavobj_remove_next_frame(obj) < 0)
            return n;
        ++n;
    }
}

void remove_frames(int obj, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (iavobj_remove_next_frame(obj) < 0)
            return;
}

mmgr_movie_ctx_t* movie_of(const mw_mmgr_slot_t& s)
{
    if (!s.used || !s.inst || s.inst->ctx_type != MMGR_CTX_MOVIE)
        return nullptr;
    return static_cast<mmgr_movie_ctx_t*>(s.inst->ctx);
}

// Step 4 and 5 of a pass: what every context has finished with goes back to the DSP.
void release_consumed()
{
    mw_mmgr_slot_t* slots = g_task.slots;
    bool video_cleaned = false;
    uint32_t min_audio = MMGR_NO_AUDIO_COUNT;
    int audio_obj = 0;
    for (uint32_t i = 0; i < g_task.slot_count; ++i) {
        mw_mmgr_slot_t& s = slots[i];
        if (!s.used || !s.inst || !s.inst->ctx)
            continue;
        switch (s.inst->ctx_type) {
        case MMGR_CTX_IMAGE: {
            auto* img = static_cast<mmgr_image_ctx_t*>(s.inst->ctx);
            remove_frames(img->bits, img->written);
            img->written = 0;
            break;
        }
        case MMGR_CTX_SOUND: {
            auto* snd = static_cast<mmgr_sound_ctx_t*>(s.inst->ctx);
            remove_frames(snd->bits, snd->frames_written);
            snd->frames_written = 0;
            break;
        }
        case MMGR_CTX_MOVIE: {
            mmgr_movie_ctx_t* m = movie_of(s);
            // The video object holds both streams' frames: one context cleans it per pass.
            if (!video_cleaned && m->movie.vbits && drop_marked(int(m->movie.vbits)) > 0)
                video_cleaned = true;
            for (uint32_t t = 0; t < m->n_ext && t < MMGR_EXT_TRACKS; ++t)
                if (m->movie.misc[t].bits)
                    drop_marked(int(m->movie.misc[t].bits));
            if (m->movie.abits && m->audio_to_drop != MMGR_NO_AUDIO_DROP) {
                min_audio = std::min(min_audio, m->audio_to_drop);
                audio_obj = int(m->movie.abits);
            }
            break;
        }
        default:
            break;
        }
    }
    if (!audio_obj || min_audio == MMGR_NO_AUDIO_COUNT || min_audio == 0)
        return;
    // The audio object is shared: a frame goes back only once every movie context is past it.
    if (!iavobj_peek_next_frame(audio_obj, min_audio))
        return;
    remove_frames(audio_obj, min_audio);
    for (uint32_t i = 0; i < g_task.slot_count; ++i)
        if (mmgr_movie_ctx_t* m = movie_of(slots[i]); m && m->movie.abits && m->audio_to_drop != MMGR_NO_AUDIO_DROP)
            m->audio_to_drop -= std::min(m->audio_to_drop, min_audio);
}

// A split of a primary file ends the secondary files at their next GOP start too.
void split_secondaries()
{
    for (uint32_t i = 0; i < g_task.slot_count; ++i)
        if (mmgr_movie_ctx_t* m = movie_of(g_task.slots[i]); m && m->stream_id == 1)
            m->movie.max_vcfno = 0;
}

} // namespace

const mw_mmgr_task_t& mw_mmgr_task_record() { return g_task; }

int mw_mmgr_dispatch(uint32_t code, uintptr_t arg, uintptr_t)
{
    for (uint32_t i = 0; i < g_task.slot_count; ++i) {
        mw_mmgr_slot_t& s = g_task.slots[i];
        if (!s.used)
            continue;
        const mw_rec_kind_ops_t* kind = mw_rec_pipe_kind(s.pipe);
        if (!kind || !kind->mux_handler)
            continue;
        const int r = kind->mux_handler(code, arg, &s);
        if (r & int(MMGR_RESULT_ERROR)) {
            printk("!!! MMGR TASK: Error %x detected on context %x", unsigned(r), unsigned(i));
            rec_stm_send(MMGR_EV_HANDLER_ERROR, 0, s.pipe);
            return r;
        }
        if (r == MMGR_RESULT_SPLIT) {
            const mmgr_movie_ctx_t* m = movie_of(s);
            if (m && m->stream_id == 0)
                split_secondaries();
        }
    }
    release_consumed();
    return 0;
}

void mw_mmgr_task(intptr_t)
{
    // The movies' file names are UTF-16, whatever the start-up left the other tasks on.
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    recorder_set_flags(MMGR_FLAG_STREAM0_IDLE | MMGR_FLAG_STREAM1_IDLE | MMGR_FLAG_IMAGE_IDLE);
    printk("Recorder Mux Manager ready, mbxid = %d", int(g_task.queue_id));
    g_task.ready = 1;
    for (;;) {
        uint32_t code = 0;
        uintptr_t arg = 0;
        uintptr_t third = 0;
        if (rcv_mqueue(g_task.queue_id, &code, &arg, &third) < 0)
            continue;
        mw_mmgr_dispatch(code, arg, third);
        if (code == MMGR_MSG_END_TASK) {
            g_task.ready = 0;
            return;
        }
    }
}

int mw_mmgr_init()
{
    // Once per power cycle: a later init keeps the running task and its queue; the slots start
    // empty, as the recorder that marked them is made anew.
    if (rec_task_still_serves(g_task.task_id, &mw_mmgr_task, g_queue)) {
        mw_mmgr_queue_id = g_task.queue_id;
        for (uint32_t i = 0; i < g_task.slot_count; ++i)
            g_task.slots[i] = mw_mmgr_slot_t{};
        return 0;
    }
    g_task = mw_mmgr_task_t{};
    mw_mmgr_queue_id = 0;
    const int16_t q = acre_mqueue(MMGR_QUEUE_MESSAGES);
    if (q <= 0) {
        printk("mw_mmgr_init: creating the queue failed");
        return -1;
    }
    g_task.queue_id = q;
    mw_mmgr_queue_id = q;
    g_queue = rec_queue_mark(q);
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, sizeof(mw_mmgr_slot_t) * MMGR_SLOT_COUNT) != 0 || !block) {
        printk("mw_mmgr_init: allocating context of mmgr failed");
        return -1;
    }
    auto* slots = static_cast<mw_mmgr_slot_t*>(block);
    for (uint32_t i = 0; i < MMGR_SLOT_COUNT; ++i)
        std::construct_at(slots + i);
    g_task.slots = slots;
    g_task.slot_count = MMGR_SLOT_COUNT;
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0,
                      .task = &mw_mmgr_task, .itskpri = MMGR_TASK_PRIORITY,
                      .stksz = MMGR_TASK_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id <= 0) {
        printk("mw_mmgr_init: creating the task failed");
        return -1;
    }
    set_task_name(id, MMGR_TASK_NAME);
    g_task.task_id = int16_t(id);
    return 0;
}

int mw_mmgr_mark(uint32_t pipe, uint32_t sub, mw_mmgr_inst_t* context)
{
    for (uint32_t i = 0; i < g_task.slot_count; ++i) {
        mw_mmgr_slot_t& s = g_task.slots[i];
        if (s.used)
            continue;
        s.used = 1;
        s.pipe = uint8_t(pipe);
        s.sub = uint8_t(sub);
        s.ctx_index = context ? context->ctx_index : 0;
        s.inst = context;
        return int(i);
    }
    printk("mw_mmgr_mark: too many instances");
    return -1;
}

int mw_mmgr_unmark(uint32_t slot)
{
    if (slot >= MMGR_SLOT_COUNT || !g_task.slots) {
        printk("mw_mmgr_unmark: the id is incorrect.");
        return -1;
    }
    mw_mmgr_slot_t& s = g_task.slots[slot];
    s.used = 0;
    s.ctx_index = 0;
    s.inst = nullptr;
    return 0;
}
