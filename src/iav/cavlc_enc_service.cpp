// The CAVLC encode service's life: the task and its request protocol, the two ring memories, the
// set-up per recording, the results report and the recorder's notices, and the statistics at stop.
#include "src/iav/cavlc_enc_service.h"

#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/iav/cavlc_enc_frame.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"

namespace {

// Takes requests from a data queue whose entries point at blocks of a small pool; one task serves
// them in turn and runs the per-frame coder. A recording goes through init, alloc, setup, its
// frame requests, a drain and stop. Alloc puts the ring bounds into the shared context and setup
// adds the output bounds. The context also collects the results reported to the DSP, while the
// statistics hold the counts that the recorder's notices send and clear.
constexpr uint32_t QUEUE_ENTRIES = 64;
constexpr uint32_t REQUEST_POOL_BYTES = 2816;
constexpr uint32_t STACK_BYTES = 8192;
constexpr PRI TASK_PRIORITY = 47;
constexpr uint32_t RING_ALIGN = 32;
constexpr uint32_t MSG_H264_READY = 0x50000000;
constexpr uint32_t MSG_IMAGE_READY = 0x50000001;
constexpr uint32_t MSG_END_OF_STREAM = 0xffff;
constexpr FLGPTN IAV_EVT_EOS = 0x8;

cavlc_enc_ctx_t ctx;
cavlc_enc_stats_t stats;
cavlc_task_ids_t ids;

uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// One ring from pool 1: its block kept in *block, its 32-byte aligned bounds in *base / *limit.
bool take_ring(uint32_t size, uint32_t* block, uint32_t* base, uint32_t* limit)
{
    // The size is cut down to a multiple of 32, so 0x11f gives a ring of 0x100 bytes and anything
    // below 32 fails. The pool is asked for 32 bytes more, which leaves room to move the base up
    // to an aligned address.
    const uint32_t rounded = size & ~(RING_ALIGN - 1);
    VP blk = nullptr;
    if (rounded == 0 || pget_mpl(MPL_CACHED, rounded + RING_ALIGN, &blk) != E_OK || !blk)
        return false;
    *block = dram_phys(blk);
    *base = round_up(*block, RING_ALIGN);
    *limit = *base + rounded - 1;
    return true;
}

// A block address of 0 means the ring is not held. Clearing all three values after the release
// makes a second call print the other message instead of freeing the block twice.
void release_ring(uint32_t* block, uint32_t* base, uint32_t* limit, const char* done, const char* already)
{
    if (*block) {
        rel_mpl(MPL_CACHED, dram_virt(*block));
        *block = *base = *limit = 0;
        printk("%s", done);
    } else {
        printk("%s", already);
    }
}

// While frames are coded frame_index is their count, but the report is sent with the index of the
// last result: six frames go out with 5. Callers must make sure that at least one result is there.
void send_results_report()
{
    --ctx.frame_index;
    const dsp_cavlc_report_t rec{&ctx};
    dsp_cmd_cavlc_results_report(&rec);
    ctx.frame_index = 0;
}

// The first notice after a set-up or a drain goes out whatever the count, provided the threshold
// is not 0. Later ones wait: with a threshold of 2, a single further picture stays in video_count
// until the next one makes it 2.
void video_notice(int16_t queue, uint32_t threshold)
{
    if (stats.video_count == 0)
        return;
    if (stats.first_sent == 0) {
        if (queue > 0 && threshold != 0) {
            psnd_mqueue(queue, MSG_H264_READY, stats.video_count, 0);
            stats.first_sent = 1;
            stats.video_count = 0;
        }
    } else if (threshold != 0 && threshold <= stats.video_count && queue > 0) {
        // The count is cleared only once the message is queued, so after a failed send the next
        // notice includes these pictures too.
        if (psnd_mqueue(queue, MSG_H264_READY, stats.video_count, 0) == 0)
            stats.video_count = 0;
        else
            printk("ERR: snd msg in cavlc encode busy mode");
    }
}

void image_notice(int16_t queue)
{
    if (stats.image_count >= 1 && queue > 0) {
        if (psnd_mqueue(queue, MSG_IMAGE_READY, stats.image_count, 0) == 0)
            stats.image_count = 0;
        else
            printk("ERR: snd msg in video encode mode");
    }
}

void cavlc_task(VP_INT)
{
    printk("CAVLC Boot.........");
    for (;;) {
        VP_INT data = 0;
        if (rcv_dtq(ids.queue, &data) != E_OK)
            continue;
        auto* req = reinterpret_cast<cavlc_req_t*>(data);
        stats.last_request = req;
        // The fields are copied out before the block returns to the pool, because a sender may
        // fill the block anew while this request is still being served.
        const uint16_t mode = req->mode;
        const uint32_t count = req->count;
        const int object = int(req->object);
        rel_mpl(ids.pool, req);
        cavlc_serve_request(mode, count, object);
    }
}

} // namespace

cavlc_enc_ctx_t& cavlc_enc_ctx() { return ctx; }
cavlc_enc_stats_t& cavlc_enc_stats() { return stats; }
const cavlc_task_ids_t& cavlc_task_ids() { return ids; }

void cavlc_serve_request(uint16_t mode, uint32_t count, int object)
{
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_ENC);
    // Without a sync entry the queue is 0, which silences the notices below; the frames are coded
    // all the same.
    const int16_t queue = s ? s->ft_queue : 0;
    const uint32_t threshold = s ? s->ft_frames : 0;
    if (mode == CAVLC_REQ_FRAMES) {
        ctx.frame_index = 0;
        // No request reaches past the descriptor ring: more slots than it has were never written.
        const iavobj_t* o = iavobj_get(object);
        const uint32_t n = o ? std::min(count, o->desc_count) : 0;
        for (uint32_t i = 0; i < n; i++) {
            // The per-request arrays hold six frames: a longer request reports each six as
            // they fill, so no count lands past them and the DSP hears of every frame.
            if (ctx.frame_index >= CAVLC_MAX_RESULTS)
                send_results_report();
            cavlc_encode_frame(object);
            iavobj_add_encoded_frame(object);
        }
        // Sends what the loop left over. Seven frames give a report of six at the start of the
        // seventh pass and one of one here; exactly six give just this one.
        if (ctx.frame_index > 0)
            send_results_report();
        video_notice(queue, threshold);
        image_notice(queue);
    } else if (mode == CAVLC_REQ_DRAIN) {
        printk("===CAVLC_ENCODE_IDLE===");
        // Bounded by the descriptor ring: a DSP that never ends the stream cannot keep the drain
        // going for ever.
        const iavobj_t* o = iavobj_get(object);
        const uint32_t slots = o ? o->desc_count : 0;
        // The pass that finds no frame ends the loop before its commit, and the call after the
        // loop commits the end entry instead. Two pictures and the end make three commits.
        for (uint32_t i = 0; i < slots && cavlc_encode_frame(object) != CAVLC_FRAME_NONE; i++)
            iavobj_add_encoded_frame(object);
        iavobj_add_encoded_frame(object);
        if (queue > 0)
            psnd_mqueue(queue, MSG_H264_READY, MSG_END_OF_STREAM, 0);
        iav_evt_set(IAV_EVT_EOS);
        // Makes the next recording's first pictures count as first again, so they are announced
        // without waiting for the threshold.
        stats.first_sent = 0;
    } else {
        printk("ERR: unknown cavlc encode mode %d", int(mode));
    }
}

void cavlc_task_init()
{
    // A machine start: nothing of an earlier recording is active.
    ctx = cavlc_enc_ctx_t{};
    stats = cavlc_enc_stats_t{};
    const T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = QUEUE_ENTRIES, .dtq = nullptr};
    ids.queue = acre_dtq(&q);
    const T_CMPL p{.mplatr = TA_TFIFO, .mplsz = REQUEST_POOL_BYTES, .mpl = nullptr};
    ids.pool = acre_mpl(&p);
    printk("Initialize cavlc task");
    // TA_ACT makes the task ready as soon as it is created, and it reads ids.queue at once, so the
    // queue and the pool must exist before this point.
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = cavlc_task, .itskpri = TASK_PRIORITY,
                   .stksz = STACK_BYTES, .stk = nullptr};
    ids.task = acre_tsk(&t);
    if (ids.task > 0)
        set_task_name(ids.task, "cavlc_task");
}

void cavlc_encode_init(cavlc_enc_ctx_t** out)
{
    printk("========== cavlc encode init ===========");
    // This also clears the ring addresses, so rings still held must be given back with
    // cavlc_encode_stop first.
    ctx = cavlc_enc_ctx_t{};
    if (out)
        *out = &ctx;
}

// A ring already held is kept with its old size, whatever size is passed now. If the header ring
// fails, cavlc_encode_stop gives the macroblock ring back too, so a failed call leaves neither
// held.
int cavlc_encode_alloc(uint32_t mb_size, uint32_t hdr_size)
{
    stats.active = 1;
    if (ctx.mb_block == 0) {
        if (!take_ring(mb_size, &ctx.mb_block, &ctx.mb_base, &ctx.mb_limit)) {
            printk("===========alloc pjpeg memory error===========");
            stats.active = 0;
            return 1;
        }
        // Discards the CPU's cached lines over the ring, so that old contents do not hide the
        // records the DSP writes to memory.
        inv_d_cache_region(dram_virt(ctx.mb_base), ctx.mb_limit - ctx.mb_base + 1);
        printk("pjpeg mem base/limit/size 0x%x, 0x%x, %x", ctx.mb_base, ctx.mb_limit, ctx.mb_limit - ctx.mb_base + 1);
    } else {
        printk("========== pjpeg memory had been allocated ==========");
    }
    if (ctx.hdr_block == 0) {
        if (!take_ring(hdr_size, &ctx.hdr_block, &ctx.hdr_base, &ctx.hdr_limit)) {
            printk("======== alloc header memory error ==========");
            cavlc_encode_stop();
            stats.active = 0;
            return 2;
        }
        printk("header mem base/limit/size 0x%x, 0x%x, %x", ctx.hdr_base, ctx.hdr_limit,
               ctx.hdr_limit - ctx.hdr_base + 1);
    } else {
        printk("========== header memory had been allocated ==========");
    }
    return 0;
}

void cavlc_encode_setup(int object)
{
    printk("========== cavlc encode setup ===========");
    ctx.out_start = iavobj_get_bits_start(object);
    ctx.out_end = iavobj_get_bits_limit(object);
    ctx.out_wp = ctx.out_start;
    stats.first_sent = stats.video_count = stats.image_count = 0;
    cavlc_enc_lib_setup(ctx);
    stats.i_time_ms = stats.p_time_ms = 0;
    stats.i_frames = stats.p_frames = 0;
    stats.i_bytes = stats.p_bytes = 0;
}

uint32_t cavlc_encode_is_active() { return stats.active; }

// On success the block belongs to the receiver, which must return it to the same pool. Neither the
// pool nor the queue is waited for: when either is full the call fails at once with -1.
int cavlc_send_request(ID queue, ID pool, uint16_t mode, uint32_t count, uint32_t object)
{
    VP blk = nullptr;
    if (pget_mpl(pool, sizeof(cavlc_req_t), &blk) != E_OK || !blk) {
        printk("Send CAVLC message Error");
        return -1;
    }
    auto* req = static_cast<cavlc_req_t*>(blk);
    req->mode = mode;
    req->count = count;
    req->object = object;
    if (psnd_dtq(queue, reinterpret_cast<VP_INT>(req)) != E_OK) {
        // A full queue would lose the block for good.
        rel_mpl(pool, blk);
        printk("Send CAVLC message Error");
        return -1;
    }
    return 0;
}

// Waits until a request arrives. The caller then owns the block and has to release it.
int cavlc_recv_request(ID queue, cavlc_req_t** out)
{
    VP_INT data = 0;
    if (rcv_dtq(queue, &data) != E_OK)
        return -1;
    *out = reinterpret_cast<cavlc_req_t*>(data);
    return 0;
}

void cavlc_encode_stop()
{
    release_ring(&ctx.mb_block, &ctx.mb_base, &ctx.mb_limit, "========== pjpeg memory release done ===========",
                 "========== pjpeg memory had been released ==========");
    release_ring(&ctx.hdr_block, &ctx.hdr_base, &ctx.hdr_limit, "========== header memory release done ===========",
                 "========== header memory had been released ===========");
    stats.active = 0;
    if (stats.i_frames == 0 || stats.p_frames == 0)
        return;
    const cavlc_enc_stats_t& s = stats;
    printk("CAVLC ENC I: TIME_AVE= %d ms, SIZE_AVE=%d byte, FRAME=%d", int(s.i_time_ms / s.i_frames),
           int(s.i_bytes / s.i_frames), int(s.i_frames));
    printk("CAVLC ENC P: TIME_AVE =%d ms, SIZE_AVE=%d byte ,FRAME=%d", int(s.p_time_ms / s.p_frames),
           int(s.p_bytes / s.p_frames), int(s.p_frames));
    const uint32_t mips =
        ((s.i_time_ms / s.i_frames + (29 * s.p_time_ms) / s.p_frames) * (rct_get_core_freq() / 1000000) + 500) / 1000;
    // The same 30 frames in bits: averages of 60000 and 20000 bytes give 640000 * 8 / 1000 = 5120
    // kbps if they fill one second.
    const uint32_t rate = ((s.i_bytes / s.i_frames + 29 * (s.p_bytes / s.p_frames)) * 8) / 1000;
    printk("CAVLC ENC MIPS=%d, BITRATE=%d kbps,", int(mips), int(rate));
}
