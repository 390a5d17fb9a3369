// The command queue between the senders (any task) and the frame interrupt (which owns the
// command area's hand-over to the DSP).
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav_state.h"

namespace {

// Owner value while nobody holds the queue, chosen so that it matches no task's id.
constexpr ID HOLD_FREE = -18;
constexpr FLGPTN HOLD_BIT = 1;

// switching is raised by a reset put and makes later ring puts fail until dsp_cmd_ring_flush
// clears it; disabled diverts puts to the temporary buffer instead of refusing them.
struct ctrl_t {
    ID ring_full_flg;
    uint32_t initialised;
    uint32_t switching;
    uint8_t disabled;
};

// The hold works in two stages: active makes other tasks' ring puts wait, and hold_copy, raised
// once the next frame has passed, also stops both flushes from copying.
struct hold_t {
    ID flg;
    ID owner;
    uint32_t active;
    uint32_t hold_copy;
};

struct tmp_buf_t {
    uint32_t wr;
    uint32_t rd;
    uint8_t buf[DSP_CMD_TMP_SIZE];
    uint32_t size;
    uint32_t pending;
};

struct queue_root_t {
    dsp_cmd_ring_t* rings;
    ctrl_t* ctrl;
    hold_t* hold;
    tmp_buf_t* tmp;
};

queue_root_t q;
ID ring_full_flg_id;
ID hold_flg_id;

// Default-command list control.
struct default_list_t {
    uint8_t* next;
    uint8_t* count_word;
    uint32_t max;
} deflist;

uint32_t get_u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void set_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

uint32_t code_of(const void* cmd) { return get_u32(static_cast<const uint8_t*>(cmd)); }

// Gives a zeroed record, or null when the allocation fails. The raw pointer is dropped, so a
// record stays allocated and a repeated dsp_cmdq_init reuses it.
template <typename T>
T* alloc_record()
{
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, sizeof(T), 32, 1) != 0)
        return nullptr;
    std::memset(aligned, 0, sizeof(T));
    return static_cast<T*>(aligned);
}

// Bytes written into the byte ring and not yet copied out.
uint32_t pending_bytes(const dsp_cmd_ring_t& r)
{
    if (r.wr > r.rd)
        return r.wr - r.rd;
    // Equal positions mean either empty or full, and pending tells which. In a 1024-byte ring, rd
    // 1023 and wr 127 with one command pending give 127 + 1024 - 1023 = 128 bytes.
    if (r.pending)
        return r.wr + r.size - r.rd;
    return 0;
}

// Both positions start on the last byte so that the first put wraps to slot offset 0.
void ring_reset(dsp_cmd_ring_t& r)
{
    r.wr = DSP_CMD_RING_SIZE - 1;
    r.rd = DSP_CMD_RING_SIZE - 1;
    r.size = DSP_CMD_RING_SIZE;
    r.pending = 0;
}

// Clears a 128-byte slot at offset `at` of a byte ring and copies the command in, in two pieces
// where the slot wraps.
void ring_write(uint8_t* buf, uint32_t size, uint32_t at, const void* cmd, uint32_t len)
{
    // For a slot that ends inside the buffer the second clear has length 0. Clearing the whole
    // slot keeps an older command's tail from following a shorter one.
    const uint32_t first = std::min(DSP_CMD_SLOT, size - at);
    std::memset(buf + at, 0, first);
    std::memset(buf, 0, DSP_CMD_SLOT - first);
    const uint32_t c1 = std::min(len, size - at);
    std::memcpy(buf + at, cmd, c1);
    std::memcpy(buf, static_cast<const uint8_t*>(cmd) + c1, len - c1);
}

void copy_out(uint8_t* dst, const uint8_t* buf, uint32_t size, uint32_t from, uint32_t len)
{
    const uint32_t c1 = std::min(len, size - from);
    std::memcpy(dst, buf + from, c1);
    std::memcpy(dst + c1, buf, len - c1);
}

void vdsp_count_line()
{
    if (dsp_cmd_log_is_on() == 1)
        printk("CMD: vdsp_isr_count = %d", int(iav_state.vdsp_isr_count));
}

bool echo_cmd() { return iav_msg_switch[1] != 0; }

void log_codes(const char* title, const uint8_t* area, uint32_t first, uint32_t n)
{
    iav_msg_log(0, 0, "%s", title);
    for (uint32_t i = 0; i < n; ++i)
        iav_msg_log(0, 0, " 0x%x", unsigned(get_u32(area + 8 + (first + i) * DSP_CMD_SLOT)));
    iav_msg_log(1, 0, "%s", "");
}

// Four bytes are the least because code_of reads the command code from them; more than a slot
// would run into the next one.
bool valid_len(uint32_t len) { return len >= 4 && len <= DSP_CMD_SLOT; }

} // namespace

int dsp_cmdq_init(uint8_t* cmd_area)
{
    if (!q.rings) {
        q.rings = alloc_record<dsp_cmd_ring_t>();
        q.ctrl = alloc_record<ctrl_t>();
        q.hold = alloc_record<hold_t>();
        q.tmp = alloc_record<tmp_buf_t>();
        if (!q.rings || !q.ctrl || !q.hold || !q.tmp)
            return -1;
    }
    std::memset(q.rings, 0, sizeof(dsp_cmd_ring_t));
    ring_reset(q.rings[0]);
    q.rings[0].area = cmd_area;
    std::memset(q.tmp, 0, sizeof(tmp_buf_t));
    q.tmp->wr = q.tmp->rd = DSP_CMD_TMP_SIZE - 1;
    q.tmp->size = DSP_CMD_TMP_SIZE;
    // Saved across the clearing below so that a repeated init keeps the two event flags it already
    // created.
    const uint32_t init = q.ctrl->initialised;
    std::memset(q.ctrl, 0, sizeof(ctrl_t));
    std::memset(q.hold, 0, sizeof(hold_t));
    q.hold->owner = HOLD_FREE;
    if (!init) {
        const T_CFLG c{.flgatr = TA_WMUL, .iflgptn = 0};
        ring_full_flg_id = acre_flg(&c);
        hold_flg_id = acre_flg(&c);
    }
    q.ctrl->ring_full_flg = ring_full_flg_id;
    q.hold->flg = hold_flg_id;
    q.ctrl->initialised = 1;
    return 0;
}

bool dsp_cmd_switching() { return q.ctrl && q.ctrl->switching; }
uint32_t dsp_cmd_ring_pending(int ring) { return q.rings && ring == 0 ? q.rings[0].pending : 0; }

// Queues a command for the next flush. It can sleep on a hold or on a full ring, so it has to be
// called from a task with the CPU unlocked.
int dsp_cmd_ring_put(int ring, const void* cmd, uint32_t len, int reset)
{
    if (!q.rings || ring != 0 || !valid_len(len))
        return -1;
    dsp_cmd_ring_t& r = q.rings[ring];
    if (q.ctrl->switching == 1) {
        printk("Reject dsp command 0x%x during switch mode", unsigned(code_of(cmd)));
        return -1;
    }
    ID self = 0;
    get_tid(&self);
    bool skip_room_wait = false;
    // Other tasks sleep here until dsp_cmd_hold_end. active is read again after waking, since
    // another task may have taken the hold by then.
    if (q.hold->active && q.hold->owner != self) {
        FLGPTN p = 0;
        wai_flg(q.hold->flg, HOLD_BIT, TWF_ORW, &p);
        skip_room_wait = q.hold->active != 0;
    } else if (q.hold->active) {
        // The holder must not wait for room: once hold_copy is set the flush copies nothing and
        // wakes nobody, and only the holder can end the hold.
        skip_room_wait = true;
    }
    if (!skip_room_wait && reset != 1) {
        loc_cpu();
        const uint32_t pending = r.pending;
        unl_cpu();
        if (pending + 1 > DSP_CMD_MAX) {
            // Asks the next flush that copies to set the flag, which wakes this task.
            r.waiting = 1;
            printk("----iav wait flg----");
            FLGPTN p = 0;
            const FLGPTN bit = FLGPTN(1) << ring;
            wai_flg(q.ctrl->ring_full_flg, bit, TWF_ORW, &p);
            clr_flg(q.ctrl->ring_full_flg, ~bit);
            printk("----iav get flg----");
        }
    }
    if (q.ctrl->disabled)
        return dsp_cmd_tmp_put(cmd, len);
    loc_cpu();
    // A reset drops the commands still queued, so the reset command becomes the first in the ring,
    // and then closes the ring to later puts.
    if (reset == 1) {
        ring_reset(r);
        q.ctrl->switching = 1;
    }
    // With wr equal to rd this yields the full size for an empty and a full ring alike; the
    // pending test tells them apart.
    const uint32_t free_bytes = r.wr < r.rd ? r.rd - r.wr : r.rd + r.size - r.wr;
    if (free_bytes < DSP_CMD_SLOT || r.pending >= DSP_CMD_MAX) {
        unl_cpu();
        printk("sp_ring[%d] buffer full", ring);
        return -1;
    }
    ++r.pending;
    uint32_t slot = r.wr + 1;
    if (slot == r.size)
        slot = 0;
    ring_write(r.buf, r.size, slot, cmd, len);
    r.wr = (r.wr + DSP_CMD_SLOT) % r.size;
    iav_msg_log(1, echo_cmd(), "wr to ring 0x%x, %d", unsigned(code_of(cmd)), int(iav_tick()));
    unl_cpu();
    vdsp_count_line();
    return 0;
}

int dsp_cmd_tmp_put(const void* cmd, uint32_t len)
{
    if (!q.tmp || !valid_len(len))
        return -1;
    tmp_buf_t& t = *q.tmp;
    loc_cpu();
    // Ring and temporary buffer are counted together because both flushes fill the same command
    // area, which takes DSP_CMD_MAX commands.
    if (t.pending < DSP_CMD_MAX && t.pending + q.rings[0].pending < DSP_CMD_MAX) {
        ++t.pending;
        uint32_t slot = t.wr + 1;
        if (slot == t.size)
            slot = 0;
        ring_write(t.buf, t.size, slot, cmd, len);
        t.wr = (t.wr + DSP_CMD_SLOT) % t.size;
        iav_msg_log(1, echo_cmd(), "wr to tmp 0x%x, %d", unsigned(code_of(cmd)), int(iav_tick()));
        unl_cpu();
        vdsp_count_line();
        return 0;
    }
    unl_cpu();
    printk("ERR: temp command buffer full, cmd 0x%x is skipped", unsigned(code_of(cmd)));
    return -1;
}

// Writes into the command area itself, behind the commands already there, so the command need not
// wait for the next flush. Returns 0 for that, 1 when it was queued for later instead, -1 when
// refused.
int dsp_cmd_put_direct(const void* cmd, uint32_t len)
{
    if (!q.rings || !valid_len(len))
        return -1;
    uint8_t* area = q.rings[0].area;
    if (get_u32(area + 4) >= DSP_CMD_MAX) {
        iav_msg_log(1, echo_cmd(), "buf full, 0x%x wr to tmp", unsigned(code_of(cmd)));
        return dsp_cmd_ring_put(0, cmd, len, 0) == 0 ? 1 : -1;
    }
    if (q.ctrl->disabled)
        return dsp_cmd_tmp_put(cmd, len) == 0 ? 1 : -1;
    loc_cpu();
    const uint32_t n = get_u32(area + 4);
    uint8_t* slot = area + 8 + n * DSP_CMD_SLOT;
    std::memset(slot, 0, DSP_CMD_SLOT);
    std::memcpy(slot, cmd, len);
    set_u32(area + 4, n + 1);
    // The DSP reads memory, not the CPU's cache, so both the count and the slot have to be written
    // back.
    clean_d_cache_region(area + 4, 4);
    clean_d_cache_region(slot, DSP_CMD_SLOT);
    unl_cpu();
    iav_msg_log(1, echo_cmd(), "wr cmd directly 0x%x, %d", unsigned(code_of(cmd)), int(iav_tick()));
    vdsp_count_line();
    return 0;
}

void dsp_default_cmd_init(uint8_t* list, uint32_t slots)
{
    set_u32(list + 4, 0);
    deflist.count_word = list + 4;
    deflist.next = list + 8;
    // One fewer than slots: with slots 8, seven commands are taken and the eighth is refused.
    // slots must be at least 1.
    deflist.max = slots - 1;
}

int dsp_default_cmd_put(const void* cmd, uint32_t len)
{
    if (!deflist.count_word || !valid_len(len))
        return -1;
    const uint32_t n = get_u32(deflist.count_word);
    if (n < deflist.max) {
        std::memset(deflist.next, 0, DSP_CMD_SLOT);
        std::memcpy(deflist.next, cmd, len);
        set_u32(deflist.count_word, n + 1);
        deflist.next += DSP_CMD_SLOT;
        return 0;
    }
    printk("ERR: default command is over MAX command = %d, cmd 0x%x is skipped", int(deflist.max),
           unsigned(code_of(cmd)));
    return -1;
}

void dsp_cmd_ring_flush(int ring)
{
    if (!q.rings || ring != 0)
        return;
    dsp_cmd_ring_t& r = q.rings[ring];
    // The closed state after a reset ends here, once no mode change is under way and decode and
    // encode are not both still awaited.
    if (!iav_state.mode_change && !(iav_state.wait_for_decode && iav_state.wait_for_encode))
        q.ctrl->switching = 0;
    uint8_t* area = r.area;
    set_u32(area, get_u32(area) + 1);
    const uint32_t bytes = pending_bytes(r);
    if (q.hold->hold_copy == 0 && bytes) {
        const uint32_t n = r.pending;
        set_u32(area + 4, n);
        uint32_t from = r.rd + 1;
        if (from == r.size)
            from = 0;
        copy_out(area + 8, r.buf, r.size, from, bytes);
        r.rd = (r.rd + bytes) % r.size;
        if (r.waiting == 1) {
            iset_flg(q.ctrl->ring_full_flg, FLGPTN(1) << ring);
            r.waiting = 0;
        }
        clean_d_cache_region(area, 8 + bytes);
        log_codes("copy from ring to command area", area, 0, n);
        r.pending = 0;
    } else {
        // A count of 0 keeps the previous frame's commands from being taken again. Under a hold
        // the ring keeps its commands for a later flush.
        set_u32(area + 4, 0);
        clean_d_cache_region(area, 8);
    }
}

// Appends to what dsp_cmd_ring_flush left, so it must run after it: that flush rewrites the count.
// It takes no lock, so the caller has to keep senders out.
void dsp_cmd_tmp_flush()
{
    if (!q.tmp || q.hold->hold_copy || q.tmp->pending == 0)
        return;
    tmp_buf_t& t = *q.tmp;
    uint8_t* area = q.rings[0].area;
    const uint32_t have = get_u32(area + 4);
    // Never more than the area takes, whatever the ring left in it.
    const uint32_t n = std::min(t.pending, DSP_CMD_MAX - std::min(have, DSP_CMD_MAX));
    const uint32_t bytes = n * DSP_CMD_SLOT;
    uint32_t from = t.rd + 1;
    if (from == t.size)
        from = 0;
    copy_out(area + 8 + have * DSP_CMD_SLOT, t.buf, t.size, from, bytes);
    t.rd = (t.rd + bytes) % t.size;
    set_u32(area + 4, have + n);
    clean_d_cache_region(area + 4, 4);
    clean_d_cache_region(area + 8 + have * DSP_CMD_SLOT, bytes);
    log_codes("copy from tmp to ring", area, have, n);
    // What did not fit stays for the next call: room for 2 with 5 pending leaves 3.
    t.pending -= n;
}

void dsp_cmd_disable()
{
    if (!q.ctrl)
        return;
    q.ctrl->disabled = 1;
    iav_msg_log(1, iav_msg_switch[0] && iav_msg_switch[1], "CMD DISABLE %d", int(iav_tick()));
}

void dsp_cmd_enable()
{
    if (!q.ctrl)
        return;
    q.ctrl->disabled = 0;
    iav_msg_log(1, iav_msg_switch[0] && iav_msg_switch[1], "CMD ENABLE %d", int(iav_tick()));
}

// Fails if a hold is already active, even the caller's own. It sleeps until a frame passes, so a
// task must call it.
int dsp_cmd_hold_begin()
{
    if (!q.hold)
        return -1;
    loc_cpu();
    if (q.hold->active) {
        unl_cpu();
        return -1;
    }
    q.hold->active = 1;
    unl_cpu();
    clr_flg(q.hold->flg, ~HOLD_BIT);
    ID self = 0;
    get_tid(&self);
    q.hold->owner = self;
    // One more frame is awaited so that commands queued before the hold can still go out; later
    // ones collect in the ring and leave in one flush after dsp_cmd_hold_end.
    const uint32_t seen = iav_state.vdsp_isr_count;
    while (iav_state.vdsp_isr_count == seen)
        dly_tsk(1);
    q.hold->hold_copy = 1;
    return 0;
}

int dsp_cmd_hold_end()
{
    ID self = 0;
    get_tid(&self);
    if (!q.hold || !q.hold->active || q.hold->owner != self)
        return 0;
    // The state is cleared before the flag is set, so a woken sender sees the hold as ended.
    q.hold->active = 0;
    q.hold->owner = HOLD_FREE;
    q.hold->hold_copy = 0;
    set_flg(q.hold->flg, HOLD_BIT);
    return 0;
}

void dsp_cmd_area_dump()
{
    if (!q.rings)
        return;
    const uint8_t* area = q.rings[0].area;
    const uint32_t n = std::min(get_u32(area + 4), DSP_CMD_MAX);
    if (n == 0)
        return;
    printk("DSP Command Buffer NOT Empty");
    for (uint32_t i = 0; i < n; ++i)
        printk("cmd_code = 0x%x", unsigned(get_u32(area + 8 + i * DSP_CMD_SLOT)));
}

// After this, puts are refused until dsp_cmdq_init and dsp_default_cmd_init have run again.
void dsp_cmdq_clear()
{
    q = queue_root_t{};
    deflist = default_list_t{};
}
