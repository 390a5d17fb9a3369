// The extra-data track service: two instances, each with its own task.
#include "src/mw/mw_ext.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"

namespace {

constexpr SIZE STACK = 8 * 1024;
constexpr PRI IDLE_PRI = 100;
constexpr PRI RUN_PRI = 68;
constexpr uint32_t DEFAULT_PERIOD = 100;
constexpr uint32_t MIN_PERIOD = 500;
constexpr uint32_t DEFAULT_BUF_SIZE = 512;
constexpr uint32_t POOL_CACHED = 1;
constexpr uint32_t RING_ALIGN = 32;
constexpr uint32_t TICKS_PER_MS = 90;

enum : uint8_t { MODE_PLAYBACK = 0, MODE_RECORDING = 1 };
enum : uint8_t { STOPPED = 0, RUNNING = 1, PAUSED = 2 };

struct ext_inst_t {
    alignas(8) uint8_t stack[STACK];
    uint32_t in_use;
    int16_t task;
    uint32_t period;
    uint8_t mode;
    uint8_t running;
    uint32_t elapsed;
    uint32_t start_time, due;
    mw_ext_obj_t* obj;
    uint32_t last_size;
    uint32_t seq;
    uint32_t flags;
    uint8_t* buf;
    void* buf_raw;
    uint32_t buf_size;
    mw_ext_producer_t producer;
    mw_ext_consumer_t consumer;
    uint32_t start_delay;
};

struct ext_module_t {
    bool initialized;
    ID mtx;
    uint8_t enable;
    ext_inst_t inst[MW_EXT_INSTANCES];
};

ext_module_t g{};

// The test producer: a fixed text whose first character counts 0 to 9.
uint8_t g_dummy[20];
char g_dummy_digit = '0';
void test_producer(uint32_t* size, const uint8_t** data)
{
    static constexpr char TEXT[] = "0:I am Dummy >_Ob ";
    static_assert(sizeof TEXT + 1 == sizeof g_dummy);
    std::memcpy(g_dummy, TEXT, sizeof TEXT - 1);
    g_dummy[sizeof TEXT - 1] = 0;
    g_dummy[sizeof TEXT] = 0;
    g_dummy[0] = uint8_t(g_dummy_digit);
    g_dummy_digit = g_dummy_digit == '9' ? '0' : char(g_dummy_digit + 1);
    *size = sizeof g_dummy;
    *data = g_dummy;
}

uint32_t round_up(uint32_t n) { return (n + RING_ALIGN - 1) / RING_ALIGN * RING_ALIGN; }

ext_inst_t* instance(mw_arg_t index)
{
    if (index >= mw_arg_t(MW_EXT_INSTANCES))
        return nullptr;
    ext_inst_t& e = g.inst[index];
    return e.in_use ? &e : nullptr;
}

// Ring copies in at most two pieces around the end.
void ring_read(const mw_ext_obj_t& o, uint32_t offset, uint8_t* dst, uint32_t size)
{
    const uint32_t first = std::min(size, o.ring_size - offset);
    std::memcpy(dst, o.ring + offset, first);
    std::memcpy(dst + first, o.ring, size - first);
}

void ring_write(mw_ext_obj_t& o, uint32_t offset, const uint8_t* src, uint32_t size)
{
    const uint32_t first = std::min(size, o.ring_size - offset);
    std::memcpy(o.ring + offset, src, first);
    std::memcpy(o.ring, src + first, size - first);
}

// A bitstream object's view still matches the object: the ring is the object's bit buffer.
bool bsobj_sane(const mw_ext_obj_t& o)
{
    const iavobj_t* b = iavobj_get(o.bsobj);
    return b && b->bits_size == o.ring_size && b->desc_count > 1 && o.ring == dram_virt(b->bits_start) &&
           o.data_wr < o.ring_size;
}

bool obj_sane(const mw_ext_obj_t* o)
{
    if (o && o->bsobj)
        return o->ring && o->ring_size && bsobj_sane(*o);
    return o && o->ring && o->ring_size && o->desc && o->desc_count && o->data_wr < o->ring_size &&
           o->data_rd < o->ring_size && o->desc_wr < o->desc_count && o->desc_rd < o->desc_count;
}

// Releases the descriptor at the read position and its data.
void release(mw_ext_obj_t& o, const mw_ext_desc_t& d)
{
    const uint32_t size = d.size_type >> 8;
    loc_cpu();
    o.data_rd = uint32_t((uint64_t(d.offset) + round_up(size)) % o.ring_size);
    o.desc_rd = (o.desc_rd + 1) % o.desc_count;
    unl_cpu();
}

void play_cycle(ext_inst_t& e)
{
    mw_ext_obj_t* o = e.obj;
    if (!obj_sane(o))
        return;
    const auto latest = uint32_t(iav_get_dec_latest_pts());
    while (o->desc_rd != o->desc_wr) {
        const mw_ext_desc_t d = o->desc[o->desc_rd];
        const uint32_t size = d.size_type >> 8;
        if (d.offset != o->data_rd)
            printk("EXT info parsing error. data length mis-match");
        // The descriptor comes from a file: a record that does not lie inside the ring is
        // dropped instead of read past it.
        if (d.offset >= o->ring_size || size > o->ring_size) {
            printk("EXT info parsing error. data length mis-match");
            release(*o, d);
            continue;
        }
        const auto ahead = int32_t(d.pts - latest);
        const bool skip = (e.flags & MW_EXT_LOOKAHEAD) ? ahead <= 0 : ahead >= 0;
        if (skip) {
            release(*o, d);
            continue;
        }
        if (size > e.buf_size) {
            printk("ext frame size %u exceeds buffer size %u!!!", size, e.buf_size);
            // Left in place it would be met again every cycle and stall the track for good.
            release(*o, d);
            return;
        }
        ring_read(*o, d.offset, e.buf, size);
        release(*o, d);
        e.last_size = size;
        if (e.consumer)
            e.consumer(size, e.buf);
        return;
    }
}

// A record into a bitstream object: the data behind the last one, the descriptor through the
// object's own append, so that its reader (the muxer) sees it as any encoder's frame.
void record_into_object(ext_inst_t& e, mw_ext_obj_t& o, uint32_t size, const uint8_t* data)
{
    const int id = o.bsobj;
    const iavobj_t* b = iavobj_get(id);
    // The size is the writer's word: one the buffer can never hold is refused before any sum.
    if (!b || size >= o.ring_size) {
        printk("EXT: no room for a %u-byte record", size);
        return;
    }
    loc_cpu();
    const int32_t filled = b->filled;
    const uint32_t rp = b->bits_rp;
    const uint32_t desc_wp = b->desc_wp;
    unl_cpu();
    // Everything the reader has taken is free: its read pointer is the last byte it took.
    uint32_t used = 0;
    if (filled > 0)
        used = (o.data_wr + o.ring_size - (rp + 1 - b->bits_start) % o.ring_size) % o.ring_size;
    if (uint32_t(std::max(filled, 0)) + 1 >= b->desc_count || uint64_t(used) + round_up(size) >= o.ring_size) {
        printk("EXT: no room for a %u-byte record", size);
        return;
    }
    ring_write(o, o.data_wr, data, size);
    flush_d_cache_region(o.ring, o.ring_size);
    const uint32_t pts = e.elapsed * TICKS_PER_MS;
    // The append keeps the slot's time word: the stamp goes in first, so that the reader never
    // sees the record with another's time.
    const uint32_t slot = desc_wp + 1 > b->desc_limit ? b->desc_start : desc_wp + 1;
    static_cast<bits_info_t*>(dram_virt(slot))->pts = pts;
    const bits_info_t d{e.seq++, pts, b->bits_start + o.data_wr, size << 8};
    iavobj_put_frame_desc(id, &d);
    o.data_wr = (o.data_wr + round_up(size)) % o.ring_size;
}

void record_cycle(ext_inst_t& e)
{
    mw_ext_obj_t* o = e.obj;
    if (!obj_sane(o) || !e.producer)
        return;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    e.producer(&size, &data);
    if (!data || size == 0)
        return;
    if (o->bsobj) {
        record_into_object(e, *o, size, data);
        return;
    }
    const uint32_t used = (o->data_wr + o->ring_size - o->data_rd) % o->ring_size;
    const uint32_t next_desc = (o->desc_wr + 1) % o->desc_count;
    // A record the ring cannot hold now (or ever) is dropped rather than overwriting unread data.
    if (next_desc == o->desc_rd || uint64_t(used) + round_up(size) >= o->ring_size) {
        printk("EXT: no room for a %u-byte record", size);
        return;
    }
    mw_ext_desc_t& d = o->desc[o->desc_wr];
    d.seq = e.seq++;
    d.pts = e.elapsed * TICKS_PER_MS;
    d.offset = o->data_wr;
    d.size_type = (size << 8) | (d.size_type & 0xff);
    ring_write(*o, o->data_wr, data, size);
    loc_cpu();
    o->data_wr = (o->data_wr + round_up(size)) % o->ring_size;
    o->desc_wr = next_desc;
    unl_cpu();
}

void task(VP_INT exinf)
{
    const auto index = int(exinf);
    for (;;) {
        ext_inst_t& e = g.inst[index];
        // A start with a delay moves the first sample on (see start); the task waits for it.
        if (const auto early = int32_t(e.due - mw_mon_now_ms()); early > 0) {
            dly_tsk(RELTIM(early));
            continue;
        }
        mw_ext_cycle(index);
        e.due += e.period;
        const auto wait = int32_t(e.due - mw_mon_now_ms());
        dly_tsk(wait > 0 ? RELTIM(wait) : 0);
    }
}

int ext_init()
{
    if (g.initialized) {
        printk("EXT ext_init: Already initialized");
        return 0;
    }
    for (ext_inst_t& e : g.inst)
        e = ext_inst_t{};
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("GSP ext_init: cannot create mutex");
        return -1;
    }
    g.mtx = mtx;
    for (ext_inst_t& e : g.inst)
        e.buf_size = DEFAULT_BUF_SIZE;
    g.initialized = true;
    return 0;
}

int set_enable(uint8_t v)
{
    if (g.mtx <= 0)
        return -1;
    loc_mtx(g.mtx);
    g.enable = v;
    unl_mtx(g.mtx);
    return 0;
}

int create()
{
    int index = -1;
    for (int i = 0; i < MW_EXT_INSTANCES; ++i) {
        if (!g.inst[i].in_use) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        printk("ext_task_create(): create task fail due to max task number.");
        return -1;
    }
    ext_inst_t& e = g.inst[index];
    const uint32_t buf_size = e.buf_size ? e.buf_size : DEFAULT_BUF_SIZE;
    void* aligned = nullptr;
    if (mw_mpl_get(POOL_CACHED, &aligned, nullptr, buf_size) < 0)
        return -1;
    const T_CTSK ctsk{.tskatr = TA_HLNG, .exinf = VP_INT(index), .task = task, .itskpri = IDLE_PRI,
                      .stksz = STACK, .stk = e.stack};
    const ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0) {
        printk("ext_task_create: can't get task id");
        mw_mpl_rel(POOL_CACHED, aligned);
        return -1;
    }
    set_task_name(tsk, "EXT encode/decode tsk");
    act_tsk(tsk);
    sus_tsk(tsk);
    e.task = int16_t(tsk);
    e.producer = test_producer;
    e.consumer = nullptr;
    e.flags = MW_EXT_LOOKAHEAD;
    e.period = DEFAULT_PERIOD;
    e.buf = static_cast<uint8_t*>(aligned);
    e.buf_raw = aligned;
    e.buf_size = buf_size;
    e.seq = 1;
    e.in_use = 1;
    return index;
}

int destroy(ext_inst_t& e)
{
    ter_tsk(e.task);
    del_tsk(e.task);
    if (e.buf_raw)
        mw_mpl_rel(POOL_CACHED, e.buf_raw);
    const uint32_t buf_size = e.buf_size;
    e = ext_inst_t{};
    e.buf_size = buf_size;
    return 0;
}

int start(ext_inst_t& e)
{
    if (e.running == STOPPED) {
        e.elapsed = 0;
        e.last_size = 0;
        e.seq = 1;
    }
    // The delay is the task's to wait, not the caller's: the recorder's resume that starts the
    // track must not hold the recorder (and the application behind it) for up to a period.
    e.start_time = e.due = mw_mon_now_ms() + e.start_delay;
    const bool was_running = e.running == RUNNING;
    e.running = RUNNING;
    chg_pri(e.task, RUN_PRI);
    if (!was_running)
        rsm_tsk(e.task);
    return 0;
}

// A record buffer of a new size replaces the old one, so that the size the task checks against
// is always the size it has.
int set_buf_size(ext_inst_t& e, uint32_t size)
{
    if (size == 0)
        return -1;
    void* aligned = nullptr;
    if (mw_mpl_get(POOL_CACHED, &aligned, nullptr, size) < 0)
        return -1;
    if (e.buf_raw)
        mw_mpl_rel(POOL_CACHED, e.buf_raw);
    e.buf = static_cast<uint8_t*>(aligned);
    e.buf_raw = aligned;
    e.buf_size = size;
    return 0;
}

int func(mw_cmd_t code, mw_arg_t value, mw_arg_t index)
{
    switch (code) {
    case MW_EXT_ENABLE: return set_enable(1);
    case MW_EXT_DISABLE: return set_enable(0);
    case 0xc1000004u:
    case 0xc1000005u: return 0;
    case MW_EXT_CREATE: return create();
    default: break;
    }
    // The sample buffer's size is set before the track is made (the application does it at
    // start-up, the recorder makes the track at each start): a free slot keeps it for create.
    if ((code == MW_EXT_SET_BUF_SIZE || code == MW_EXT_GET_BUF_SIZE) && index < mw_arg_t(MW_EXT_INSTANCES) &&
        !g.inst[index].in_use) {
        ext_inst_t& f = g.inst[index];
        if (code == MW_EXT_GET_BUF_SIZE)
            return int(f.buf_size);
        if (value == 0)
            return -1;
        f.buf_size = uint32_t(value);
        return 0;
    }
    ext_inst_t* e = instance(index);
    if (!e)
        return -1;
    switch (code) {
    case MW_EXT_SET_PERIOD: e->period = std::max(uint32_t(value), MIN_PERIOD); return 0;
    case MW_EXT_PLAYBACK: e->mode = MODE_PLAYBACK; e->period = MIN_PERIOD; return 0;
    case MW_EXT_RECORDING: e->mode = MODE_RECORDING; return 0;
    case MW_EXT_RESET: e->running = STOPPED; return 0;
    case MW_EXT_START: return start(*e);
    case MW_EXT_PAUSE:
        if (e->running == RUNNING)
            sus_tsk(e->task);
        e->running = PAUSED;
        return 0;
    case MW_EXT_STOP:
        if (e->running == RUNNING)
            sus_tsk(e->task);
        e->running = STOPPED;
        return 0;
    case MW_EXT_ATTACH: {
        auto* o = reinterpret_cast<mw_ext_obj_t*>(value);
        if (!obj_sane(o))
            return -1;
        // Only an object marked for extra data takes records from outside the DSP.
        if (o->bsobj && !o->ext_use && iavobj_set_ext_use_mode(o->bsobj) != 0)
            return -1;
        o->ext_use = 1;
        e->obj = o;
        return 0;
    }
    case MW_EXT_SET_PRODUCER: e->producer = reinterpret_cast<mw_ext_producer_t>(value); return 0;
    case MW_EXT_GET_LAST: {
        const auto* out = reinterpret_cast<const mw_ext_last_t*>(value);
        if (!out || !out->size || !out->buf)
            return -1;
        *out->size = e->last_size;
        *out->buf = e->buf;
        return 0;
    }
    case MW_EXT_SET_CONSUMER: e->consumer = reinterpret_cast<mw_ext_consumer_t>(value); return 0;
    case MW_EXT_DESTROY: return destroy(*e);
    case MW_EXT_SET_BUF_SIZE: return set_buf_size(*e, uint32_t(value));
    case MW_EXT_GET_BUF_SIZE: return int(e->buf_size);
    case MW_EXT_SET_START_DELAY: e->start_delay = uint32_t(value); return 0;
    default: return -1;
    }
}

} // namespace

const mw_ops_t mw_ext_ops = {.init = ext_init, .func = func};

int mw_ext_invoke(mw_cmd_t code, mw_arg_t value, mw_arg_t index)
{
    const mw_ops_t* ops = mw_registry().ext;
    if (!ops || !ops->func) {
        printk("No EXT was registered.");
        return -1;
    }
    return ops->func(code, value, index);
}

void mw_ext_cycle(int index)
{
    if (index < 0 || index >= MW_EXT_INSTANCES)
        return;
    ext_inst_t& e = g.inst[index];
    e.elapsed = mw_mon_now_ms() - e.start_time;
    if (e.mode == MODE_PLAYBACK)
        play_cycle(e);
    else
        record_cycle(e);
}

mw_ext_obj_t mw_ext_obj_of(int bsobj)
{
    mw_ext_obj_t v{};
    const iavobj_t* b = iavobj_get(bsobj);
    if (!b || b->bits_size == 0 || b->desc_count == 0)
        return v;
    const uint32_t wp = iavobj_get_bits_wp(bsobj);
    v.ring = static_cast<uint8_t*>(dram_virt(b->bits_start));
    v.ring_size = b->bits_size;
    v.data_wr = wp - b->bits_start;
    v.bsobj = bsobj;
    return v;
}

void mw_ext_reset()
{
    g = ext_module_t{};
    g_dummy_digit = '0';
}
