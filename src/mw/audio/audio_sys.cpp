/*
 * Sets up and runs the audio system: kernel objects, heaps, tasks, cyclic handlers and the buffers
 * of the decode, encode and beep flows. Task-side senders put a pool block's address into a
 * block's queue, handlers the address of a static record; block_loop receives it, lets
 * audio_block_dispatch choose the next state from the block's tables and run the handler, then
 * releases the message. Cyclic handlers turn DMA ring progress into such messages. State shared by
 * all of this sits in g_sys, g_ids and g_flow. audio_start clears the ids and g_sys first, then
 * creates queues and pools before the tasks and handlers that use them.
 */
#include "src/mw/audio/audio_sys.h"

#include <array>
#include <cstring>

#include "sim/kernel/kernel.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_beep.h"
#include "src/mw/audio/audio_preproc.h"
#include "src/mw/audio/extaud.h"
#include "src/peripheral/hostport/hport.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/i2s/i2s.h"

namespace {

audio_sys_t g_sys;
audio_obj_ids_t g_ids;
audio_flow_cfg_t g_flow;
bool g_started = false;

constexpr uint32_t NC_AREA_BYTES[AUDIO_NC_AREAS] = {1024, 704, 1024, 704, 1024};
constexpr uint32_t BEEP_REPORT_BYTES = 8;
constexpr uint32_t DEC_STAGE_BYTES = 8192;
constexpr int DRAIN_MAX = 64;

// Interrupt-side records: one for the final code, one for all others; the ticks one each.
struct isnd_pair {
    // The final code has a record of its own so that a buffer message sent after it cannot
    // overwrite it before the task has read it.
    audio_msg_t final_rec;
    audio_msg_t other;
};
isnd_pair g_isnd_aout, g_isnd_ain, g_isnd_extaud, g_isnd_spare;
audio_msg_t g_tick_rec, g_aenc_tick_rec, g_adec_tick_rec;

int isnd(audio_msg_t& rec, ID queue, uint16_t code, uint32_t d1, uint32_t d2)
{
    // A handler cannot wait for a pool block, so the message lives in a static record and only its
    // address is queued.
    rec.code = code;
    rec.data1 = d1;
    rec.data2 = d2;
    ipsnd_dtq(queue, VP_INT(&rec));
    return 0;
}

bool kept(const audio_block_t& b, const audio_msg_t* m)
{
    // Both the code and the address must match. A code that a handler sends to a block therefore
    // has to be in that block's kept list, otherwise its static record would be given to rel_mpl
    // as if it were a pool block.
    for (uint16_t c : b.def->kept)
        if (m->code == c && (m == &g_isnd_aout.final_rec || m == &g_isnd_aout.other || m == &g_isnd_ain.final_rec ||
                             m == &g_isnd_ain.other || m == &g_tick_rec || m == &g_aenc_tick_rec ||
                             m == &g_adec_tick_rec || m == &g_isnd_extaud.final_rec || m == &g_isnd_extaud.other))
            return true;
    return false;
}

ID make_dtq(UINT n)
{
    // With dtq null the kernel provides the queue's storage. A failure gives -1, which becomes
    // 0xffff in the uint16_t object table and is turned back into -1 by fill_rec.
    T_CDTQ c{.dtqatr = TA_TFIFO, .dtqcnt = n, .dtq = nullptr};
    ER_ID id = acre_dtq(&c);
    return id > 0 ? id : -1;
}

ID make_mpl(SIZE bytes, VP area = nullptr)
{
    T_CMPL c{.mplatr = TA_TFIFO, .mplsz = bytes, .mpl = area};
    ER_ID id = acre_mpl(&c);
    return id > 0 ? id : -1;
}

ID make_mtx()
{
    T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
    ER_ID id = acre_mtx(&c);
    return id > 0 ? id : -1;
}

// The audio heap's own area, to tell its blocks from those of system pool 1.
uint8_t* g_heap_area = nullptr;

bool in_heap(const uint8_t* p) { return g_heap_area && p >= g_heap_area && p < g_heap_area + AUDIO_HEAP_BYTES; }

// A block of the audio heap; when the heap has none that large (a recording and a playback at
// once need more than it holds), one of system pool 1, so every codec and flow keeps a block of
// its own.
uint8_t* heap_get(SIZE bytes)
{
    VP p = nullptr;
    if (g_sys.heap > 0 && pget_mpl(g_sys.heap, UINT(bytes), &p) == E_OK)
        return static_cast<uint8_t*>(p);
    if (pget_mpl(MPL_CACHED, UINT(bytes), &p) == E_OK)
        return static_cast<uint8_t*>(p);
    return nullptr;
}

void heap_rel(uint8_t*& p)
{
    // The address alone tells which pool the block came from, as heap_get may have fallen back to
    // the system pool. The caller's pointer is nulled, so a second release through it does
    // nothing.
    if (p != nullptr)
        rel_mpl(in_heap(p) ? g_sys.heap : MPL_CACHED, p);
    p = nullptr;
}

void create_heaps()
{
    // The heap is a memory pool laid over one block of the system pool. The block's start is
    // remembered because in_heap compares addresses against it.
    g_heap_area = nullptr;
    VP area = nullptr;
    if (get_mpl(MPL_CACHED, UINT(AUDIO_HEAP_BYTES), &area) == E_OK) {
        printk("Global audio cachable heap is created successfully......");
        g_sys.heap = int16_t(make_mpl(AUDIO_HEAP_BYTES, area));
        g_heap_area = static_cast<uint8_t*>(area);
        if (g_sys.heap > 0)
            printk("Global audio cachable heap is created successfully(%d)......", g_sys.heap);
        else
            printk("Global audio cachable heap creation fiailed ......");
    } else {
        printk("Global audio cachable heap creation fiailed ......");
    }
    VP nc = nullptr;
    if (get_mpl(MPL_NONCACHED, UINT(AUDIO_NC_HEAP_BYTES), &nc) == E_OK) {
        printk("Global audio non-cache heap is allocated successfully......");
        g_sys.nc_heap = int16_t(make_mpl(AUDIO_NC_HEAP_BYTES, nc));
        if (g_sys.nc_heap > 0)
            printk("Global audio non-cache heap is created successfully (%d)......", g_sys.nc_heap);
        else
            printk("Global audio non-cache heap creation fiailed ......");
    } else {
        printk("Global audio non-cache heap allocation fiailed ......");
    }
}

void create_areas()
{
    // An area that cannot be had only sets 0x200 in err_alloc and the start goes on, so its
    // nc_area entry stays as the reset of g_sys left it.
    for (unsigned i = 0; i < AUDIO_NC_AREAS; ++i) {
        VP p = nullptr;
        if (g_sys.nc_heap > 0 && pget_mpl(g_sys.nc_heap, NC_AREA_BYTES[i], &p) == E_OK) {
            std::memset(p, 0, NC_AREA_BYTES[i]);
            g_sys.nc_area[i] = static_cast<uint8_t*>(p);
        } else {
            g_sys.err_alloc |= 0x200;
        }
    }
    VP boot = nullptr;
    // The boot sound buffer comes straight from the system pool; bootsound_buf is set only when
    // the block exists.
    if (pget_mpl(MPL_CACHED, AUDIO_BOOTSOUND_BYTES, &boot) == E_OK) {
        g_sys.bootsound = static_cast<uint8_t*>(boot);
        g_sys.bootsound_buf = 1;
    }
    VP rep = nullptr;
    if (pget_mpl(MPL_NONCACHED, BEEP_REPORT_BYTES, &rep) == E_OK) {
        std::memset(rep, 0, BEEP_REPORT_BYTES);
        g_sys.beep_report = static_cast<uint8_t*>(rep);
        g_sys.beep_report_buf = 1;
    } else {
        printk("alloc beep report buffer for DMA transfer error");
    }
}

// One record per block task, ids from the object table.
void fill_rec(audio_block_t& b, int q, int xa, int xb, int m, int p, int x)
{
    // The table holds 0xffff for an object that could not be created; the record wants a negative
    // id there, so that tests such as mutex > 0 skip it. A negative xa, xb or x means the block
    // has no such object.
    auto id = [](uint16_t v) { return v == 0xffff ? int16_t(-1) : int16_t(v); };
    b.rec.cmd_q = id(g_ids.dtq[q]);
    b.rec.xq_a = xa < 0 ? int16_t(-1) : id(g_ids.dtq[xa]);
    b.rec.xq_b = xb < 0 ? int16_t(-1) : id(g_ids.dtq[xb]);
    b.rec.mutex = id(g_ids.mtx[m]);
    b.rec.msg_pool = id(g_ids.mpl[p]);
    b.rec.x_pool = x < 0 ? int16_t(-1) : id(g_ids.mpl[x]);
}

enum dtq_slot { Q_EXT = 0, Q_ADEC = 1, Q_AENC = 2, Q_AIN = 3, Q_AOUT = 4, Q_X2 = 5, Q_X4 = 6, Q_X1 = 7, Q_X3 = 8 };
enum mpl_slot { P_ADEC = 0, P_AENC = 1, P_AIN = 2, P_AOUT = 3, P_EXT = 4, P_E1 = 5, P_E2 = 6 };

void create_objects()
{
    g_ids.dtq[Q_EXT] = uint16_t(make_dtq(AUDIO_CMD_QUEUE_LEN));
    for (int q : {Q_ADEC, Q_AENC, Q_AIN, Q_AOUT})
        g_ids.dtq[q] = uint16_t(make_dtq(AUDIO_CMD_QUEUE_LEN));
    for (int q : {Q_X2, Q_X4, Q_X1, Q_X3})
        g_ids.dtq[q] = uint16_t(make_dtq(AUDIO_XQ_LEN));
    for (int p : {P_ADEC, P_AENC, P_AIN, P_AOUT, P_EXT})
        g_ids.mpl[p] = uint16_t(make_mpl(AUDIO_MSG_POOL_BYTES));
    g_ids.mpl[P_E1] = uint16_t(make_mpl(AUDIO_PTS_POOL_BYTES));
    g_ids.mpl[P_E2] = uint16_t(make_mpl(AUDIO_PTS_POOL_BYTES));
    create_heaps();
    create_areas();
    // The first four mutexes go to the blocks in fill_rec, and the one at index 5 is published as
    // m6.
    for (auto& m : g_ids.mtx)
        m = uint16_t(make_mtx());
    g_sys.m6 = int16_t(g_ids.mtx[5]);
    // Both bits start set, so a wait for idle or stopped passes before anything has played.
    // TA_WSGL allows a single waiting task at a time.
    T_CFLG f{.flgatr = TA_TPRI | TA_WSGL, .iflgptn = AUDIO_FLG_EFFECT_IDLE | AUDIO_FLG_STOPPED};
    ER_ID fid = acre_flg(&f);
    if (fid <= 0)
        printk("BEEP FLAG Error");
    g_sys.flag_id = int16_t(fid > 0 ? fid : -1);
    // One count with a maximum of one makes this a lock that starts free.
    T_CSEM s{.sematr = TA_TPRI, .isemcnt = 1, .maxsem = 1};
    ER_ID sid = acre_sem(&s);
    if (sid <= 0)
        printk("AUDIO WAND Error");
    g_sys.wand_sem = int16_t(sid > 0 ? sid : -1);

    // Decoder and output share Q_X1, Q_X2 and P_E1; encoder and input share Q_X3, Q_X4 and P_E2.
    // The PTS exchange depends on this pairing: one side's record posts into the very queue and
    // pool from which the other side's record takes.
    fill_rec(audio_adec_block(), Q_ADEC, Q_X1, Q_X2, 0, P_ADEC, P_E1);
    fill_rec(audio_aenc_block(), Q_AENC, Q_X3, Q_X4, 1, P_AENC, P_E2);
    fill_rec(audio_ain_block(), Q_AIN, Q_X3, Q_X4, 2, P_AIN, P_E2);
    fill_rec(audio_aout_block(), Q_AOUT, Q_X1, Q_X2, 3, P_AOUT, P_E1);
}

void reset_records()
{
    g_sys.enc_type = 0;
    // 0xff differs from the enc_type of 0 set just above, so no encoder memory counts as sized for
    // the current type yet.
    g_sys.enc_type_alloc = 0xff;
    g_sys.out_sm_enabled = 1;
    g_sys.rate_ratio = 1;
    for (audio_block_t* b : {&audio_adec_block(), &audio_aenc_block(), &audio_ain_block(), &audio_aout_block()}) {
        b->state = 0;
        b->next_state = 0;
        b->cur = nullptr;
    }
}

// The turn after a message goes to the other audio tasks. With the queue empty the receive that
// follows gives the processor away by itself; a rotation first would only bring this task back to
// find nothing and give it away again (two more task switches for every message).
void take_turn(ID queue)
{
    // A failed ref_dtq falls through to the rotation, so the other tasks of this priority still
    // get their turn.
    T_RDTQ r{};
    if (ref_dtq(queue, &r) == E_OK && r.sdtqcnt == 0)
        return;
    rot_rdq(AUDIO_TASK_PRI);
}

// The message loop every block runs.
void block_loop(audio_block_t& b)
{
    for (;;) {
        audio_msg_t* m = nullptr;
        if (audio_rcv_msg(b.rec.cmd_q, &m) != 0 || m == nullptr) {
            // The error bit goes to the block's own word in g_sys, reached through the member
            // pointer in its definition.
            g_sys.*(b.def->err) |= AUDIO_ERR_RECEIVE;
        } else {
            b.cur = m;
            // Only the output block can have its state machine switched off. Its messages are
            // still received and released then, so the queue and the pool do not fill up.
            const bool run_sm = b.def->block != AUDIO_BLK_AOUT || g_sys.out_sm_enabled;
            if (run_sm)
                audio_block_dispatch(b, *m);
            // This runs after the dispatch and regardless of out_sm_enabled, so the end of an
            // effect is noticed even while the output state machine is off.
            if (b.def->block == AUDIO_BLK_AOUT && m->code == 0x5402)
                aout_effect_dma_stopped();
            audio_block_release(b, m);
            b.cur = nullptr;
        }
        take_turn(b.rec.cmd_q);
    }
}

std::array<audio_clk_obj_t*, 6> g_clk{};

// ---- Clock handlers (cyclic-handler context) ----

struct ring_watch {
    // What differs between the two rings: how to read and clear the DMA state, which sender to
    // use, and the codes for one finished buffer and for the stop.
    void (*state)(uint32_t*, uint32_t*, uint32_t*);
    void (*clear)();
    int (*send)(ID, ID, uint16_t, uint32_t, uint32_t);
    uint16_t each, stopped;
    bool index; // the output ring names each finished descriptor
};

void watch_ring(audio_clk_obj_t& o, const ring_watch& w, ID queue)
{
    uint32_t count = 0, current = 0, stopped = 0;
    // The CPU is locked so that the count, the current index and the stop mark belong to the same
    // moment.
    iloc_cpu();
    w.state(&count, &current, &stopped);
    iunl_cpu();
    // A ring started again counts from 0: what it finished is all new.
    uint32_t n = count >= o.last_count ? count - o.last_count : count;
    // current is the descriptor in progress, so the newest finished one lies just before it,
    // wrapping at 0. For a ring of 4 with current 1 and n 2, idx is first 0, then (0 + 16 - 1) % 4
    // = 3, and the loop reports 3 and 0, oldest first. The added AUDIO_RING * 4 keeps the unsigned
    // subtraction from wrapping below zero.
    uint32_t idx = current == 0 ? AUDIO_RING - 1 : current - 1;
    // The newest completions are the last n before current.
    idx = (idx + AUDIO_RING * 4 - (n > 0 ? n - 1 : 0)) % AUDIO_RING;
    for (uint32_t i = 0; i < n; ++i) {
        w.send(queue, 0, w.each, w.index ? idx : 0, 0);
        idx = (idx + 1) % AUDIO_RING;
    }
    o.last_count = count;
    // The stop goes out after the buffer messages, so the task hears of the last finished buffers
    // first.
    if (stopped) {
        w.send(queue, 0, w.stopped, 0, 0);
        // The next start of the ring counts from 0 again (a resume after a pause): a stale count
        // would read as billions of finished buffers, all sent from this handler.
        o.watch = 0;
        o.last_count = 0;
        w.clear();
    }
}

// The stopped codes must be the ones audio_isnd_aout and audio_isnd_ain compare against, or the
// stop would land in the shared record instead of final_rec.
const ring_watch OUT_RING{aud_dma_get_state0, aud_dma_clear_stopped0, audio_isnd_aout, 0x5400, 0x5401, true};
const ring_watch IN_RING{aud_dma_get_state1, aud_dma_clear_stopped1, audio_isnd_ain, 0x5300, 0x5301, false};

void clk0(VP_INT exinf)
{
    // exinf is the clock object itself, passed by clk_make. tick and watch are independent
    // switches, so the handler can send ticks, follow the ring, do both or do nothing.
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (o->tick)
        audio_isnd_adec_tick(audio_adec_block().rec.cmd_q, 0, 0x6000, 0, 0);
    if (o->watch)
        watch_ring(*o, OUT_RING, audio_aout_block().rec.cmd_q);
}
void clk1(VP_INT exinf)
{
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (o->tick)
        audio_isnd_aenc_tick(audio_aenc_block().rec.cmd_q, 0, 0x6000, 0, 0);
    if (o->watch)
        watch_ring(*o, IN_RING, audio_ain_block().rec.cmd_q);
}
void clk2(VP_INT exinf)
{
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (o->tick)
        audio_isnd_tick(audio_ain_block().rec.cmd_q, 0, 0x6000, 0, 0);
}
void clk3(VP_INT exinf)
{
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (o->tick)
        audio_isnd_tick(audio_aout_block().rec.cmd_q, 0, 0x6000, 0, 0);
}
void clk4(VP_INT exinf)
{
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (!o->tick)
        return;
    uint32_t count = 0, current = 0, stopped = 0;
    // This handler and the watch in clk0 read and clear the same stop mark of ring 0, so whichever
    // sees it first takes it from the other.
    aud_dma_get_state0(&count, &current, &stopped);
    if (stopped) {
        audio_isnd_aout(audio_aout_block().rec.cmd_q, 0, 0x5402, 0, 0);
        // The tick is switched off here, so one request for 0x5402 gives one message and has to be
        // armed again for the next.
        o->tick = 0;
        aud_dma_clear_stopped0();
    }
}
void clk5(VP_INT exinf)
{
    auto* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
    if (o->tick)
        audio_isnd_tick(ID(g_ids.dtq[Q_EXT]), 0, 0x6700, uint32_t(aucodec_get_status()),
                        uint32_t(aucodec_get_status2()));
    // The external ring's progress: one 0x5700 per filled buffer, 0x5701 once it stopped.
    if (o->watch) {
        // The loop below ends on equality, so last_count must not be ahead of the ring's count.
        // From last_count 3 and done 5 it sends two messages; audio_clk_watch sets last_count back
        // to 0 when the watch goes off.
        uint32_t done = 0, current = 0, stopped = 0;
        extaud_ring_get_state(&done, &current, &stopped);
        for (; o->last_count != done; ++o->last_count)
            audio_isnd_extaud(ID(g_ids.dtq[Q_EXT]), 0, 0x5700, 0, 0);
        if (stopped)
            audio_isnd_extaud(ID(g_ids.dtq[Q_EXT]), 0, 0x5701, 0, 0);
    }
}

void empty_cyc(VP_INT) {}

int clk_start(audio_clk_obj_t* o)
{
    // tick follows the kernel's answer: a cyclic handler that did not start leaves it unchanged.
    ER er = sta_cyc(o->cyc);
    if (er == E_OK)
        o->tick = 1;
    return er;
}
int clk_stop(audio_clk_obj_t* o)
{
    ER er = stp_cyc(o->cyc);
    if (er == E_OK)
        o->tick = 0;
    return er;
}

ER clk_make(audio_clk_obj_t* o, ID pool, uint32_t period, CYC_FP h)
{
    // Without TA_STA the cyclic handler is created stopped, and the fields below are filled before
    // anyone starts it. The kernel keeps the object's address in exinf, so the object has to live
    // as long as the cyclic handler does. A null h gets empty_cyc, as the kernel needs a function
    // to call.
    T_CCYC c{.cycatr = TA_HLNG, .exinf = VP_INT(o), .cychdr = h ? h : empty_cyc, .cyctim = period, .cycphs = 0};
    ER_ID id = acre_cyc(&c);
    if (id < 0)
        return id;
    o->pool = int16_t(pool);
    o->cyc = int16_t(id);
    o->period_ms = period;
    o->handler = h;
    o->stop = clk_stop;
    o->start = clk_start;
    o->tick = 0;
    o->last_count = 0;
    o->watch = 0;
    return E_OK;
}

} // namespace

uint8_t* audio_heap_get(uint32_t bytes) { return heap_get(bytes); }
// The pointer comes by value, so the caller's own copy is not nulled and must not be released
// again.
void audio_heap_rel(uint8_t* p) { heap_rel(p); }

audio_sys_t& audio_sys() { return g_sys; }
// Started on this machine: the mark alone outlives a machine in the same process (a second camera
// in one test program), so the kernel must also still hold the input task the start created.
bool audio_started()
{
    if (!g_started)
        return false;
    // The task id alone is not enough, as another kernel may have given the same number to a
    // different task; the entry address settles it.
    const ID t = audio_ain_block().rec.task;
    T_VOBJ o{};
    return t > 0 && vref_obj(TOBJ_TSK, t, &o) == E_OK &&
           o.entry == reinterpret_cast<VP>(reinterpret_cast<uintptr_t>(&audio_input_process_task));
}
audio_obj_ids_t& audio_obj_ids() { return g_ids; }
audio_flow_cfg_t& audio_flow_cfg() { return g_flow; }

// ---- Block framework ----

uint8_t audio_block_lookup(const audio_block_def_t& d, uint8_t state, uint16_t code)
{
    // A class that has a table is strict: an event or a state outside it gives AUDIO_NA. A class
    // without a table leaves the state as it is, so the message is allowed and dispatch can still
    // run the handler of state to same state. With 5 events per state, state 2 and event 3 read
    // next[13].
    const unsigned cls = audio_code_class(code), ev = audio_code_event(code);
    for (const audio_class_table_t& t : d.classes) {
        if (t.cls != cls)
            continue;
        if (ev >= t.events || state >= d.states)
            return AUDIO_NA;
        return t.next[state * t.events + ev];
    }
    return state;
}

void audio_block_dispatch(audio_block_t& b, const audio_msg_t& m)
{
    const audio_block_def_t& d = *b.def;
    uint8_t next = audio_block_lookup(d, b.state, m.code);
    // A refused message changes nothing but the error word; next_state is put back to the current
    // state so that no earlier target remains in it.
    if (next == AUDIO_NA || next >= d.states) {
        b.next_state = b.state;
        g_sys.*(d.err) |= AUDIO_ERR_NOT_ALLOWED;
        return;
    }
    b.next_state = next;
    // The handler table is a square of from and to states: with 4 states, going from 1 to 2 uses
    // entry 6. The handler runs while state still holds the old value and next_state the new one.
    if (audio_handler_fn h = d.handlers[b.state * d.states + next])
        h(m);
    // The lock covers just the change of state, not the handler, so a handler may call
    // audio_block_state on its own block without locking the mutex twice.
    ID mtx = b.rec.mutex;
    if (mtx > 0)
        loc_mtx(mtx);
    // The value is taken from next_state and not from the local next, so a handler that rewrites
    // next_state decides where the block ends up.
    b.state = b.next_state;
    if (mtx > 0)
        unl_mtx(mtx);
}

void audio_block_release(audio_block_t& b, const audio_msg_t* m)
{
    if (m == nullptr || kept(b, m))
        return;
    rel_mpl(b.rec.msg_pool, const_cast<audio_msg_t*>(m));
}

void audio_block_drain(audio_block_t& b)
{
    // The bound makes the drain end even while other tasks keep sending. Each message goes through
    // audio_block_release, so static records are left alone and pool blocks return to their pool.
    for (int i = 0; i < DRAIN_MAX; ++i) {
        VP_INT p = 0;
        if (prcv_dtq(b.rec.cmd_q, &p) != E_OK)
            break;
        audio_block_release(b, reinterpret_cast<audio_msg_t*>(p));
    }
}

uint8_t audio_block_state(audio_block_t& b)
{
    // The same mutex guards the write in audio_block_dispatch. While a handler is still running,
    // the answer is the state before its transition.
    if (b.rec.mutex > 0)
        loc_mtx(b.rec.mutex);
    uint8_t s = b.state;
    if (b.rec.mutex > 0)
        unl_mtx(b.rec.mutex);
    return s;
}

// ---- Messages ----

int audio_snd_msg(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2)
{
    // The pool is polled, so an exhausted pool fails at once, whereas snd_dtq waits while the
    // queue is full. After a successful send the block belongs to the receiver; after a failed one
    // it is released here. The pool has to be the one the receiving task releases to.
    VP p = nullptr;
    if (pget_mpl(pool, sizeof(audio_msg_t), &p) != E_OK) {
        printk("Send Audio message Error");
        return -1;
    }
    auto* m = static_cast<audio_msg_t*>(p);
    m->code = code;
    m->data1 = data1;
    m->data2 = data2;
    if (snd_dtq(queue, VP_INT(m)) != E_OK) {
        rel_mpl(pool, p);
        return -1;
    }
    return 0;
}

int audio_rcv_msg(ID queue, audio_msg_t** out)
{
    // Waits without a time limit. On success the caller owns the message and has to release it,
    // unless it is one of the static records.
    VP_INT p = 0;
    if (rcv_dtq(queue, &p) != E_OK)
        return -1;
    *out = reinterpret_cast<audio_msg_t*>(p);
    return 0;
}

int audio_send(audio_block_t& to, uint16_t code, uint32_t data1, uint32_t data2)
{
    return audio_snd_msg(to.rec.cmd_q, to.rec.msg_pool, code, data1, data2);
}

int audio_isnd_aout(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    // The unnamed second parameter is not used; it keeps the signature that ring_watch::send
    // calls.
    return isnd(code == 0x5401 ? g_isnd_aout.final_rec : g_isnd_aout.other, q, code, d1, d2);
}
int audio_isnd_ain(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    return isnd(code == 0x5301 ? g_isnd_ain.final_rec : g_isnd_ain.other, q, code, d1, d2);
}
int audio_isnd_extaud(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    const bool fin = code == 0x5301 || code == 0x5401 || code == 0x5701;
    return isnd(fin ? g_isnd_extaud.final_rec : g_isnd_extaud.other, q, code, d1, d2);
}
int audio_isnd_tick(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2) { return isnd(g_tick_rec, q, code, d1, d2); }
int audio_isnd_aenc_tick(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    return isnd(g_aenc_tick_rec, q, code, d1, d2);
}
int audio_isnd_adec_tick(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    return isnd(g_adec_tick_rec, q, code, d1, d2);
}
int audio_isnd_spare(ID q, ID, uint16_t code, uint32_t d1, uint32_t d2)
{
    return isnd(code == 0x5801 ? g_isnd_spare.final_rec : g_isnd_spare.other, q, code, d1, d2);
}

void audio_set_stopped_flag()
{
    if (g_sys.flag_id > 0)
        set_flg(g_sys.flag_id, AUDIO_FLG_STOPPED);
}

// ---- Tasks ----

void audio_decode_task(VP_INT) { block_loop(audio_adec_block()); }
void audio_encode_task(VP_INT) { block_loop(audio_aenc_block()); }
void audio_input_process_task(VP_INT) { block_loop(audio_ain_block()); }
void audio_output_process_task(VP_INT) { block_loop(audio_aout_block()); }

// The external codec's machine (extaud.h) runs each message; the interrupt-side records stay.
void external_audio_codec_task(VP_INT)
{
    // The machine's record is reset by the task itself, before it takes its first message.
    extaud_reset_record();
    for (;;) {
        audio_msg_t* m = nullptr;
        if (audio_rcv_msg(ID(g_ids.dtq[Q_EXT]), &m) != 0 || m == nullptr) {
            g_sys.err_extaud |= AUDIO_ERR_RECEIVE;
        } else {
            extaud_handle_msg(m->code, m->data1, m->data2);
            // This task has no kept list, so the address by itself decides: the static records
            // that clk5 sends stay, and the rest goes back to the external pool.
            if (m != &g_isnd_extaud.final_rec && m != &g_isnd_extaud.other && m != &g_tick_rec)
                rel_mpl(ID(g_ids.mpl[P_EXT]), m);
        }
        take_turn(ID(g_ids.dtq[Q_EXT]));
    }
}

void audio_create_tasks()
{
    struct entry {
        TASK_FP fn;
        audio_block_t* block;
    };
    const entry tasks[] = {{audio_decode_task, &audio_adec_block()},
                           {audio_encode_task, &audio_aenc_block()},
                           {audio_input_process_task, &audio_ain_block()},
                           {audio_output_process_task, &audio_aout_block()},
                           {external_audio_codec_task, nullptr}};
    for (const entry& e : tasks) {
        // TA_ACT makes each task ready as soon as it is created, so its queue and pool must exist
        // by then. All share one priority, which is why take_turn rotates the ready queue of
        // AUDIO_TASK_PRI.
        T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = e.fn, .itskpri = AUDIO_TASK_PRI,
                 .stksz = AUDIO_STACK_BYTES, .stk = nullptr};
        ER_ID id = acre_tsk(&t);
        // The external codec's task has no block, so its id is not stored. audio_started later
        // checks the id stored for the input block.
        if (e.block)
            e.block->rec.task = int16_t(id > 0 ? id : -1);
    }
}

// ---- Start ----

void audio_hw_start()
{
    aucodec_create_adda_flag();
    audio_set_i2s_format(2);
    audio_set_sample_rate(48000);
    audio_hw_init();
}

void audio_codec_init_all()
{
    aac_enc_modes_reset();
    // Types 3 and 4 are registered for decoding below but not for encoding.
    for (uint8_t i : {0, 1, 2, 5, 6})
        audio_enc_register_codec(i);
    for (uint8_t i = 0; i <= 6; ++i)
        audio_dec_register_codec(i);
}

void audio_post_init()
{
    audio_set_volume(64);
    audio_preproc_init();
    audio_preproc_adjust_init();
    // The codec's input byte belongs to the input processing, which keeps its own start value;
    // the sound effects learn their files and take their buffer here.
    audio_beep_init();
}

void audio_start()
{
    // All ones makes every id read as 0xffff, the table's mark for an object that does not exist.
    std::memset(&g_ids, 0xff, sizeof g_ids);
    g_sys = audio_sys_t{};
    audio_hw_start();
    create_objects();
    reset_records();
    audio_codec_init_all();
    audio_create_tasks();
    audio_post_init();
    // The clock handlers send to the blocks' queues, so they come after create_objects. A failure
    // here is only reported and the start goes on.
    if (audio_create_clk_objs() != 0)
        printk("Create audio clock objects fail!");
    audio_dma_hooks_init();
    aucodec_set_output(0x0f);
    aucodec_set_input(2);
    aucodec_mute_off();
    iav_audio_register(&audio_iav_ops());
    g_started = true;
    printk("audio tasks init done");
}

// ---- Flow memory ----

uint8_t* audio_align8_plus8(uint8_t* p)
{
    if (p == nullptr)
        return nullptr;
    auto a = reinterpret_cast<uintptr_t>(p);
    // Rounds up to a multiple of 8 and then adds 8, so the result lies 8 to 15 bytes past p:
    // 0x1000 gives 0x1008 and 0x1001 gives 0x1010. The buffer needs that much room to spare.
    return reinterpret_cast<uint8_t*>(((a + 7) & ~uintptr_t(7)) + 8);
}

void audio_dec_flow_alloc()
{
    if (g_sys.dec_flow) {
        printk("audio decode flow mem had been allocated");
        return;
    }
    // Without multichannel a frame takes one 4-byte word per sample. 1024 samples with out_pad
    // give 1032 * 4 = 4128 bytes per ring entry; the maximum with 1 further down keeps a channel
    // count of 0 from giving an empty buffer.
    const uint32_t ch = g_flow.multichannel ? g_flow.dec_channels : 1;
    const uint32_t samples = g_flow.dec_frame_samples + (g_flow.out_pad ? 8 : 0);
    const uint32_t one = samples * 4 * std::max<uint32_t>(ch, 1);
    g_sys.dec_pcm_base = heap_get(AUDIO_RING * one);
    if (g_sys.dec_pcm_base == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_DEC_PCM;
    // The entries are slices of one block, so only dec_pcm_base is ever released. If it could not
    // be had, they are all null.
    for (unsigned i = 0; i < AUDIO_RING; ++i)
        g_sys.dec_pcm[i] = g_sys.dec_pcm_base ? g_sys.dec_pcm_base + i * one : nullptr;
    // Rounded up to an even count: 1023 samples give e = 1024 and odd_frame 1. Each ring entry
    // then takes 2 * (72 + 4 * 1028) = 8368 bytes.
    const uint32_t e = g_flow.dec_frame_samples + (g_flow.dec_frame_samples & 1);
    g_sys.odd_frame = g_flow.dec_frame_samples & 1;
    // Room for one word per channel: the transmit side's layout (see the output block).
    g_sys.dec_ring = heap_get(AUDIO_RING * 2 * (72 + 4 * (e + 4)));
    if (g_sys.dec_ring == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_DEC_RING;
    g_sys.dec_stage = heap_get(DEC_STAGE_BYTES);
    if (g_sys.dec_stage == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_DEC_STAGE;
    // Set even when a block is missing: err_alloc tells which one, and the flow still has to be
    // freed before it can be allocated again.
    g_sys.dec_flow = 1;
}

void audio_dec_flow_free()
{
    if (!g_sys.dec_flow) {
        printk("audio decode flow mem had been released");
        return;
    }
    heap_rel(g_sys.dec_pcm_base);
    for (auto& p : g_sys.dec_pcm)
        p = nullptr;
    heap_rel(g_sys.dec_ring);
    heap_rel(g_sys.dec_stage);
    g_sys.dec_flow = 0;
}

void audio_enc_flow_alloc()
{
    // Sample size in bytes: 4 when the upper half of the type byte is 5, otherwise 2.
    const uint32_t per = (g_sys.enc_type >> 4) == 5 ? 4 : 2;
    // The input converts every capture into stereo words whatever the encoder keeps of them (a
    // mono encoder takes the left half of each): a frame sized for one channel let each frame run
    // into the next and the last past the ring into the capture buffers behind it, whose first
    // 190-odd frames then played the end of the last frame again at twice its pitch. Only a
    // PCM-only capture writes one 16-bit sample a frame.
    const uint32_t pcm_channels = g_flow.enc_pcm_only ? 1u : std::max<uint32_t>(g_flow.enc_channels, 2);
    // With 1024 samples of 2 bytes, a mono encoder still gets 1024 * 2 * 2 = 4096 bytes a frame,
    // and a PCM-only capture gets 2048.
    const uint32_t f = g_flow.enc_frame_samples * pcm_channels * per;
    // Memory sized for frames of another size (the same type, PCM-only before an encoder) is
    // not reused either.
    if (g_sys.enc_flow && (g_sys.enc_type_alloc != g_sys.enc_type || g_sys.enc_pcm_frame != f))
        audio_enc_flow_free();
    // The flag is still set here only if the existing memory fits the same type and frame size;
    // otherwise it has just been freed and new blocks follow.
    if (g_sys.enc_flow) {
        printk("audio encode flow mem had been allocated");
        return;
    }
    g_sys.enc_pcm_frame = f;
    g_sys.enc_pcm = heap_get(AUDIO_RING * (f + 32));
    if (g_sys.enc_pcm == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_ENC_PCM;
    // Room for at least two input channels: 1024 DMA samples, no extra ones and one channel give
    // 40 + 4 * 2 * 1024 = 8232 bytes per ring entry.
    const uint32_t cap = 40 + 4 * std::max<uint32_t>(g_flow.in_channels, 2) * (g_flow.dma_samples + g_flow.extra_samples);
    g_sys.enc_dma = heap_get(AUDIO_RING * cap);
    if (g_sys.enc_dma == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_ENC_RING;
    g_sys.enc_type_alloc = g_sys.enc_type;
    g_sys.enc_flow = 1;
}

void audio_enc_flow_free()
{
    if (!g_sys.enc_flow) {
        printk("audio encode flow mem had been released");
        return;
    }
    heap_rel(g_sys.enc_pcm);
    heap_rel(g_sys.enc_dma);
    g_sys.enc_flow = 0;
}

void audio_beep_flow_alloc()
{
    if (g_sys.beep_flow) {
        printk("audio beep flow mem had been allocated");
        return;
    }
    const uint32_t n = g_flow.beep_samples;
    // Stereo takes a full ring of buffers, anything else a single one. For 512 samples that is
    // 2088 bytes per ring entry against 2104 bytes in all.
    g_sys.beep_flow_buf = heap_get(g_flow.beep_stereo ? AUDIO_RING * (40 + 4 * n) : 56 + 4 * n);
    if (g_sys.beep_flow_buf == nullptr)
        g_sys.err_alloc |= AUDIO_ALLOC_BEEP;
    g_sys.beep_flow = 1;
}

void audio_beep_flow_free()
{
    if (!g_sys.beep_flow) {
        printk("audio beep flow mem had been released");
        return;
    }
    heap_rel(g_sys.beep_flow_buf);
    g_sys.beep_flow = 0;
}

// ---- DMA wrappers ----

int audio_tx_dma_start(dma_desc_t* descs, unsigned channel, uint32_t count, uint32_t* index_table, uint32_t start)
{
    // Direction 0 is the output and 1 the input, the same numbering as the state calls behind
    // OUT_RING and IN_RING.
    return aud_dma_start(0, descs, channel, count, index_table, start);
}
int audio_rx_dma_start(dma_desc_t* descs, unsigned channel, uint32_t count, uint32_t, uint32_t start)
{
    return aud_dma_start(1, descs, channel, count, nullptr, start);
}
int audio_tx_dma_stop() { return aud_dma_stop(0); }
int audio_rx_dma_stop() { return aud_dma_stop(1); }
int audio_dma_hooks_init()
{
    aud_dma_init();
    return 0;
}

// ---- Clock objects ----

int create_audio_clk_obj(ID pool, uint32_t period_ms, CYC_FP handler, audio_clk_obj_t** out)
{
    // If no memory is had, *out is not written, so the caller should set it to null beforehand, as
    // audio_create_clk_objs does.
    VP p = nullptr;
    if (get_mpl(pool, sizeof(audio_clk_obj_t), &p) != E_OK) {
        printk("create_audio_clk_obj:: Can not allocate memory");
        return -1;
    }
    auto* o = static_cast<audio_clk_obj_t*>(p);
    ER er = clk_make(o, pool, period_ms, handler);
    if (er != E_OK) {
        *out = nullptr;
        return er;
    }
    o->start(o);
    *out = o;
    return 0;
}

int audio_clk_obj_init(audio_clk_obj_t* obj, ID pool, uint32_t period_ms, CYC_FP handler)
{
    // Unlike create_audio_clk_obj, this works in memory the caller owns and leaves the cyclic
    // handler stopped. Its counterpart is audio_clk_obj_destroy, which does not release the
    // object.
    return clk_make(obj, pool, period_ms, handler);
}

int audio_clk_obj_destroy(audio_clk_obj_t* obj)
{
    // Stopped before it is deleted; if the stop fails, the cyclic handler stays and so must the
    // object it points to.
    ER er = obj->stop(obj);
    if (er != E_OK)
        return er;
    return del_cyc(obj->cyc);
}

int delete_audio_clk_obj(audio_clk_obj_t* obj)
{
    ER er = obj->stop(obj);
    if (er == E_OK)
        er = del_cyc(obj->cyc);
    // The block goes back to the pool recorded at creation, so this is for objects from
    // create_audio_clk_obj only.
    if (rel_mpl(obj->pool, obj) != E_OK) {
        printk("delete_audio_clk_obj:: Can not free memory");
        return -1;
    }
    return er;
}

int audio_create_clk_objs()
{
    struct spec {
        unsigned n;
        uint32_t period;
        CYC_FP fn;
    };
    // Slot in g_clk, period in milliseconds and handler. The slot number is what audio_clk,
    // audio_clk_tick and audio_clk_watch take.
    constexpr spec SPECS[] = {{0, 10, clk0}, {1, 10, clk1}, {2, 200, clk2}, {3, 200, clk3}, {5, 10, clk5}, {4, 400, clk4}};
    int failures = 0;
    for (const spec& s : SPECS) {
        audio_clk_obj_t* o = nullptr;
        if (create_audio_clk_obj(MPL_CACHED, s.period, s.fn, &o) != 0 || o == nullptr)
            ++failures;
        g_clk[s.n] = o;
    }
    // Starting an object sets its tick, so the ticks are cleared again here. The cyclic handlers
    // go on running but send nothing until audio_clk_tick or audio_clk_watch switches them on.
    // With a failure some entries are null, hence the condition.
    if (failures == 0)
        for (audio_clk_obj_t* o : g_clk)
            o->tick = 0;
    return failures;
}

audio_clk_obj_t* audio_clk(unsigned n) { return n < g_clk.size() ? g_clk[n] : nullptr; }

int audio_clk_tick(unsigned n, bool on)
{
    // This flips only the flag the handler reads; the kernel's cyclic handler is neither started
    // nor stopped. An unknown or missing clock is ignored and the result is still 0.
    if (audio_clk_obj_t* o = audio_clk(n))
        o->tick = on;
    return 0;
}

int audio_clk_watch(unsigned n, bool on)
{
    if (audio_clk_obj_t* o = audio_clk(n)) {
        o->watch = on;
        // The next ring counts from 0, so the old count must not be carried over to it.
        if (!on)
            o->last_count = 0;
    }
    return 0;
}

int extaud_tick_on() { return audio_clk_tick(5, true); }
int extaud_tick_off() { return audio_clk_tick(5, false); }

// ---- PTS exchange ----

namespace {

int post_pts(audio_block_t& from, uint32_t audio_sys_t::* err, const audio_pts_entry_t& e)
{
    // The entry is copied into a pool block whose address travels through the queue. Both steps
    // poll, so the sending task never waits here: with the pool or the queue full the entry is
    // dropped, 0x80000 is set in the caller's error word and -1 comes back.
    VP p = nullptr;
    if (pget_mpl(from.rec.x_pool, sizeof(audio_pts_entry_t), &p) != E_OK) {
        g_sys.*err |= 0x80000;
        return -1;
    }
    *static_cast<audio_pts_entry_t*>(p) = e;
    if (psnd_dtq(from.rec.xq_b, VP_INT(p)) != E_OK) {
        rel_mpl(from.rec.x_pool, p);
        g_sys.*err |= 0x80000;
        return -1;
    }
    return 0;
}

int take_pts(audio_block_t& to, uint32_t audio_sys_t::* err, audio_pts_entry_t* out)
{
    // Takes the oldest entry without waiting and returns its block to the pool after copying it
    // out. With nothing queued, the caller gets an entry of all ones, 0x100 in its error word and
    // -1.
    VP_INT p = 0;
    if (prcv_dtq(to.rec.xq_b, &p) != E_OK) {
        *out = audio_pts_entry_t{0xffffffffu, 0xffffffffu, ~uintptr_t(0), ~uintptr_t(0), 0xffffffffu, 0xffffffffu, 0xff};
        g_sys.*err |= 0x100;
        return -1;
    }
    *out = *reinterpret_cast<audio_pts_entry_t*>(p);
    rel_mpl(to.rec.x_pool, reinterpret_cast<VP>(p));
    return 0;
}

} // namespace

// err selects the error word of the block that calls, so a failed post and a failed take show up
// under different blocks.
int audio_dec_post_pts(const audio_pts_entry_t& e) { return post_pts(audio_adec_block(), &audio_sys_t::err_adec, e); }
int audio_aout_take_pts(audio_pts_entry_t* out) { return take_pts(audio_aout_block(), &audio_sys_t::err_aout, out); }
int audio_ain_post_pts(const audio_pts_entry_t& e) { return post_pts(audio_ain_block(), &audio_sys_t::err_ain, e); }
int audio_aenc_take_pts(audio_pts_entry_t* out) { return take_pts(audio_aenc_block(), &audio_sys_t::err_aenc, out); }
