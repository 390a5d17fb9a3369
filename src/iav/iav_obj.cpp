/*
 * Keeps a fixed table of stream objects, each pairing a ring of bitstream bytes with a ring of
 * frame descriptors, and binds them to encode, decode and extra-data roles that decide which calls
 * accept them. A producer fills bytes and descriptors and moves the write pointers; a consumer
 * looks at the next descriptor and then moves the read pointers. As a rule a pointer rests on the
 * last byte written or read, not on the next one. The pool must be set up before objects can get
 * byte buffers, and a role bound before the role-checked calls accept an object.
 */
#include "src/iav/iav_obj.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_msg.h"

namespace {

constexpr uint32_t ALIGN = 32;
constexpr uint32_t DESC_SIZE = sizeof(bits_info_t);
constexpr uint32_t DSP_REPORTED_HIGH = 0xc0000000u;
constexpr uint32_t DECODE_GAP = 32; // bytes that always stay between a decode writer and the DSP

// The object with id n lives in objs[n - 1]; an id of 0 inside the entry marks it free.
std::array<iavobj_t, IAVOBJ_COUNT> objs;
// Indexed by role through sync_index, not by object id, so the settings stay with the role.
std::array<iavobj_sync_t, IAVOBJ_SYNC_COUNT> syncs;
iavobj_registry_t reg;
bool created_since_start;

// Interrupt lock for the pointer updates; the interrupt-context form where the caller is a handler.
struct cpu_lock {
    // Taken once at construction, so the destructor unlocks with the same form that locked. The
    // kernel does not count CPU locks: a cpu_lock nested in another would unlock at the end of the
    // inner scope, so code holding one must not call a function here that takes its own.
    bool in_isr = sns_ctx() != 0;
    cpu_lock() { in_isr ? iloc_cpu() : loc_cpu(); }
    ~cpu_lock() { in_isr ? iunl_cpu() : unl_cpu(); }
    cpu_lock(const cpu_lock&) = delete;
    cpu_lock& operator=(const cpu_lock&) = delete;
};

// The stored id is compared as well as the range, so the id of a deleted object gives nullptr
// instead of an empty entry.
iavobj_t* find(int id)
{
    if (id < 1 || id > IAVOBJ_COUNT)
        return nullptr;
    iavobj_t& o = objs[size_t(id - 1)];
    return o.id == uint32_t(id) ? &o : nullptr;
}

// The first role (by index) the object is bound to, or -1.
int role_of(int id)
{
    if (id <= 0)
        return -1;
    for (int r = 0; r < IAVOBJ_ROLE_COUNT; r++)
        if (reg.role[r] == uint32_t(id))
            return r;
    return -1;
}

using role_mask = uint32_t;
constexpr role_mask bit(int r) { return 1u << r; }
// The role groups say who may call what: encoder objects are read through peek and remove, decoder
// objects are filled through the write pointer calls, and the extra-data roles are accepted on
// both sides.
constexpr role_mask ENC_ROLES = bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_VID_ENC) | bit(IAVOBJ_PIC_ENC) | bit(IAVOBJ_RAW_ENC);
constexpr role_mask EXT_ROLES = bit(IAVOBJ_EXT1) | bit(IAVOBJ_EXT2);
constexpr role_mask DEC_BITS_ROLES = bit(IAVOBJ_AUD_DEC) | bit(IAVOBJ_VID_DEC) | bit(IAVOBJ_PIC_DEC) | bit(IAVOBJ_VID_DEC2);
constexpr role_mask CLEANED_ROLES = bit(IAVOBJ_VID_DEC) | bit(IAVOBJ_PIC_DEC) | bit(IAVOBJ_VID_DEC2);

// The object when it exists and holds one of the accepted roles, else nullptr after the message.
iavobj_t* find_in(int id, role_mask accepted, const char* err)
{
    iavobj_t* o = find(id);
    if (o)
        for (int r = 0; r < IAVOBJ_ROLE_COUNT; r++)
            if ((accepted & bit(r)) && reg.role[r] == uint32_t(id))
                return o;
    printk("%s", err);
    return nullptr;
}

// An unbound role holds 0, so without the id > 0 test an id of 0 would seem to hold each unbound
// role.
bool holds(int id, int role) { return id > 0 && reg.role[role] == uint32_t(id); }

// Gives the address of the slot after the one whose last byte is last_byte. With the pointer on
// desc_limit the sum passes the limit and the first slot comes next, which is why a fresh ring
// starts with its pointers on the limit.
uint32_t next_slot(const iavobj_t& o, uint32_t last_byte)
{
    const uint32_t n = last_byte + 1;
    return n > o.desc_limit ? o.desc_start : n;
}

bits_info_t* desc_at(uint32_t addr) { return static_cast<bits_info_t*>(dram_virt(addr)); }

// A pointer n bytes on from p, wrapping past the limit (n at most the buffer's size).
uint32_t bits_advance(const iavobj_t& o, uint32_t p, uint32_t n)
{
    // The limit is the last valid byte. With start 1000, limit 1099, p 1090 and n 20, nine bytes
    // fit behind p and eleven go to the front, so the result is 1000 + (20 - 9) - 1 = 1010.
    if (uint64_t(p) + n > o.bits_limit)
        return o.bits_start + (n - (o.bits_limit - p)) - 1;
    return p + n;
}

// Cache maintenance over len bytes from first, wrapping at the bits limit.
void over_bits(const iavobj_t& o, uint32_t first, uint32_t len, void (*op)(const void*, uint32_t))
{
    if (len == 0 || o.bits_size == 0)
        return;
    // A first byte outside the buffer falls back to its start, so the operation never begins on
    // foreign memory.
    if (first > o.bits_limit || first < o.bits_start)
        first = o.bits_start;
    // With limit 1099, first 1090 and len 20, ten bytes are handled up to the limit and the other
    // ten from bits_start.
    const uint32_t head = std::min(len, o.bits_limit - first + 1);
    op(dram_virt(first), head);
    if (len > head)
        op(dram_virt(o.bits_start), std::min(len - head, o.bits_size));
}

// Whether a frame the DSP reported lies inside the object's bits buffer.
bool frame_in_bits(const iavobj_t& o, uint32_t data, uint32_t len)
{
    // Only the first byte and the length are tested: a frame may run past the limit, because its
    // tail then continues at bits_start.
    return o.bits_size != 0 && data >= o.bits_start && data <= o.bits_limit && len <= o.bits_size;
}

// Finds the sync entry of an object. The first match in ORDER wins when it holds several roles.
// The raw encoder shares the picture encoder's entry, and an object with just an extra-data role
// or the second video decode role has none, which gives -1.
int sync_index(int id)
{
    static constexpr int ORDER[] = {IAVOBJ_VID_ENC, IAVOBJ_PIC_ENC, IAVOBJ_AUD_ENC, IAVOBJ_VID_DEC,
                                    IAVOBJ_PIC_DEC, IAVOBJ_AUD_DEC, IAVOBJ_RAW_ENC};
    for (int r : ORDER)
        if (holds(id, r))
            return r == IAVOBJ_RAW_ENC ? int(IAVOBJ_PIC_ENC) : r;
    return -1;
}

// Wipes the object and sync tables once, at the first create after start or after iavobj_clear.
// The registry is left alone, since the pool id and roles may already be set by then.
void first_create()
{
    if (created_since_start)
        return;
    created_since_start = true;
    objs = {};
    syncs = {};
}

int32_t ring_amount(const iavobj_t& o)
{
    if (o.bits_size == 0)
        return 0;
    // Adding the size first keeps the difference from going negative: with size 100, write pointer
    // 1010 and read pointer 1090 the result is 20. Equal pointers give 0, so a completely full
    // buffer reads as empty.
    return int32_t((uint64_t(o.bits_wp) + o.bits_size - o.bits_rp) % o.bits_size);
}

} // namespace

// ---- pool ----

int iav_mpl_init(uint32_t size)
{
    VP blk = nullptr;
    // The whole area is one block from the cached pool, and a second variable-size pool is then
    // built on top of it for the byte buffers.
    if (size == 0 || pget_mpl(MPL_CACHED, size, &blk) != E_OK) {
        printk("ERR: get mpl from iav buffer");
        return -1;
    }
    const T_CMPL c{.mplatr = TA_TPRI, .mplsz = size, .mpl = blk};
    const ER_ID id = acre_mpl(&c);
    if (id <= 0) {
        // Without a pool on top of it nobody would hold the block any more, so it goes back at
        // once.
        rel_mpl(MPL_CACHED, blk);
        return -1;
    }
    reg.pool = int16_t(id);
    return 0;
}

// Hands out a block from the iav pool. With raw_or_null the block is 32-byte aligned, and the raw
// pointer must be kept, because iav_mpl_rel needs that one and not the aligned one.
int iav_mpl_get(void** out, void** raw_or_null, uint32_t size)
{
    VP blk = nullptr;
    const uint32_t want = raw_or_null ? size + ALIGN : size;
    // want < size catches the wrap of the added alignment: a size of 0xfffffff0 plus 32 becomes
    // 0x10, which would otherwise pass as a tiny request.
    if (reg.pool <= 0 || want < size || pget_mpl(reg.pool, want, &blk) != E_OK) {
        printk("ERR: get mpl from iav buffer");
        return -1;
    }
    if (raw_or_null) {
        *raw_or_null = blk;
        // Rounds up to the next multiple of 32: 0x1004 becomes 0x1020. At most 31 bytes are
        // skipped, which the extra 32 requested bytes cover.
        const uintptr_t a = (reinterpret_cast<uintptr_t>(blk) + ALIGN - 1) & ~uintptr_t(ALIGN - 1);
        *out = reinterpret_cast<void*>(a);
    } else {
        *out = blk;
    }
    return 0;
}

int iav_mpl_rel(void* block)
{
    if (reg.pool <= 0 || rel_mpl(reg.pool, block) != E_OK) {
        printk("ERR: free align mpl from iav buffer");
        return -1;
    }
    return 0;
}

uint32_t iav_mpl_max_free()
{
    T_RMPL r{};
    if (reg.pool <= 0 || ref_mpl(reg.pool, &r) != E_OK)
        return 0;
    // This is the largest single free block, not the sum of free memory, so a request can fail
    // although more is free in total.
    return r.fblksz;
}

// Forgets objects, sync settings, roles and the pool id without releasing memory. Ids handed out
// earlier find no object afterwards, and iav_mpl_init has to run again before byte buffers can be
// allocated.
void iavobj_clear()
{
    objs = {};
    syncs = {};
    reg = iavobj_registry_t{};
    created_since_start = false;
}

// ---- objects ----

int iavobj_create(uint32_t bits_size, uint32_t desc_len)
{
    // Slots must tile the ring exactly: next_slot wraps by comparing with the limit, and a
    // leftover piece at the end would be handed out as a slot.
    if (desc_len % DESC_SIZE != 0) {
        printk("iavobj_create: desc_buf_len is not multiple of bits_info_t");
        return 0;
    }
    first_create();
    iavobj_t* o = nullptr;
    for (size_t i = 0; i < objs.size() && !o; i++)
        if (objs[i].id == 0)
            o = &objs[i];
    if (!o)
        return 0;
    const int id = int(o - objs.data()) + 1;
    *o = iavobj_t{};
    o->id = uint32_t(id);
    if (bits_size == 0) {
        printk("bits buffer is zero or negative");
    } else {
        void* aligned = nullptr;
        void* raw = nullptr;
        if (iav_mpl_get(&aligned, &raw, bits_size) == 0) {
            o->bits_size = bits_size;
            o->bits_start = dram_phys(aligned);
            o->bits_limit = o->bits_start + bits_size - 1;
            // Resting both pointers on the limit makes bits_start the next byte to write and to
            // read.
            o->bits_wp = o->bits_rp = o->bits_limit;
            o->bits_aligned = o->bits_start;
            // The raw address is kept for iavobj_delete, since the pool takes back the block it
            // gave and not the aligned address inside it.
            o->bits_raw = dram_phys(raw);
            printk("bits buffer addr = 0x%X", o->bits_start);
        } else {
            printk("ERR: iavobj_create allocate bits buffer fail");
        }
    }
    if (desc_len == 0) {
        printk("desc buffer is zero or negative");
    } else {
        void* aligned = nullptr;
        void* raw = nullptr;
        if (get_align_buf(&aligned, &raw, desc_len, ALIGN, 0) == 0) {
            o->desc_count = desc_len / DESC_SIZE;
            o->desc_len = desc_len;
            o->desc_start = dram_phys(aligned);
            o->desc_limit = o->desc_start + desc_len - 1;
            o->desc_wp = o->desc_rp = o->desc_limit;
            o->desc_aligned = o->desc_start;
            o->desc_raw = dram_phys(raw);
            // Zeroed slots have length 0, which peek relies on when it returns a slot of a ring
            // that has not been filled yet.
            std::memset(aligned, 0, desc_len);
            printk("desc buffer addr = 0x%X", o->desc_start);
        } else {
            printk("ERR: iavobj_create allocate desc buffer fail");
        }
    }
    return id;
}

int iavobj_delete(int id)
{
    iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: Invalid IAV object");
        printk("ERR: iavobj delete API");
        return -1;
    }
    if (o->bits_size != 0) {
        if (iav_mpl_rel(dram_virt(o->bits_raw)) != 0) {
            printk("Free bits buffer error");
            return -1;
        }
        // Cleared as soon as the buffer is released, so a repeated delete after a failed
        // descriptor release does not free the bytes twice.
        o->bits_size = 0;
        o->bits_raw = 0;
    }
    if (o->desc_len != 0) {
        if (rel_align_buf(dram_virt(o->desc_raw), 0) != 0) {
            printk("Free desc buffer error");
            return -1;
        }
        o->desc_len = 0;
    }
    // The object may hold several roles, so the loop goes through them all. ext_count drops with
    // each extra-data role, which lets iavobj_set_ext_use_mode hand that role out again.
    for (int r = 0; r < IAVOBJ_ROLE_COUNT; r++) {
        if (reg.role[r] != uint32_t(id))
            continue;
        reg.role[r] = 0;
        if ((r == IAVOBJ_EXT1 || r == IAVOBJ_EXT2) && reg.ext_count > 0)
            reg.ext_count--;
    }
    *o = iavobj_t{};
    return 0;
}

int iavobj_bits_buf_info(int id, iavobj_buf_info_t* out)
{
    const iavobj_t* o = find(id);
    if (!o || !out) {
        printk("ERR: Invalid IAV object");
        printk("ERR: iavobj bits buf info API");
        return -1;
    }
    *out = {o->bits_size, o->bits_start, o->bits_limit, o->desc_len, o->desc_start, o->desc_limit};
    return 0;
}

namespace {
// Reads one field of an object by id; bad is what the caller gets for an id without an object.
template <typename T>
T accessor(int id, T iavobj_t::*field, T bad)
{
    const iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: Invalid iav obj");
        return bad;
    }
    return o->*field;
}
} // namespace

uint32_t iavobj_get_bits_start(int id) { return accessor(id, &iavobj_t::bits_start, 0u); }
uint32_t iavobj_get_bits_limit(int id) { return accessor(id, &iavobj_t::bits_limit, 0u); }
uint32_t iavobj_get_desc_start(int id) { return accessor(id, &iavobj_t::desc_start, 0u); }
uint32_t iavobj_get_desc_limit(int id) { return accessor(id, &iavobj_t::desc_limit, 0u); }
iavobj_fifo_t iavobj_get_fifo(int id)
{
    const iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: Invalid iav obj");
        return {};
    }
    return {o->bits_start, o->bits_limit, o->desc_start, o->desc_limit};
}

// The bad value 0xffffffff turns into -1 in the signed result, so an unknown id differs from an
// object without a buffer, which gives 0.
int32_t iavobj_get_bits_size(int id) { return int32_t(accessor(id, &iavobj_t::bits_size, 0xffffffffu)); }
int32_t iavobj_get_desc_size(int id) { return int32_t(accessor(id, &iavobj_t::desc_len, 0xffffffffu)); }

// Binds an object to a role, replacing the one bound before; an id of 0 or below unbinds it. The
// id is stored without a check that the object exists, and the calls that use it find that out
// later.
int iavobj_set_role(int role, int id)
{
    if (role < 0 || role >= IAVOBJ_ROLE_COUNT) {
        printk("ERR: error mode");
        return -1;
    }
    reg.role[role] = id > 0 ? uint32_t(id) : 0;
    // The message handling keeps its own values for these roles and must follow a new binding. Its
    // answer is not used, so the role stays set even if it has no binding for it.
    if (role <= IAVOBJ_RAW_ENC)
        iav_bind_object(role, id);
    return 0;
}

// Gives the object the first free one of the two extra-data roles. It fails for an unknown object
// or when both are taken.
int iavobj_set_ext_use_mode(int id)
{
    int role = -1;
    if (find(id) && reg.ext_count < 2) {
        if (reg.role[IAVOBJ_EXT1] == 0)
            role = IAVOBJ_EXT1;
        else if (reg.role[IAVOBJ_EXT2] == 0)
            role = IAVOBJ_EXT2;
    }
    if (role < 0 || iavobj_set_role(role, id) != 0) {
        printk("ERR: iavobj_set_ext_use_mode API");
        return -1;
    }
    reg.ext_count++;
    return 0;
}

// Sets the queue and frame target in the object's sync entry. An object without an entry is passed
// over and 0 is still returned.
int iavobj_set_notify(int16_t queue, int id, uint32_t frames)
{
    const int s = sync_index(id);
    if (s >= 0) {
        syncs[size_t(s)].ft_queue = queue;
        syncs[size_t(s)].ft_frames = frames;
    }
    // The audio encoder tells its consumer itself: it hears the same target.
    if (s == IAVOBJ_AUD_ENC)
        iav_audio_enc_set_notify(queue, frames);
    return 0;
}

int iavobj_clear_notify(int id) { return iavobj_set_notify(0, id, 0); }

int iavobj_set_mem_out(int16_t queue, int id, uint32_t type, uint32_t param)
{
    if (type != IAVOBJ_MO_BITS && type != IAVOBJ_MO_DESC) {
        printk("ERR: Invalid memory out type");
        return -1;
    }
    // An object whose first role is the raw encoder is left out here. sync_index would lead it to
    // the picture encoder's entry, and its values would overwrite that encoder's memory-out
    // settings.
    const int s = holds(id, IAVOBJ_RAW_ENC) && role_of(id) == IAVOBJ_RAW_ENC ? -1 : sync_index(id);
    if (s >= 0) {
        syncs[size_t(s)].mo_queue = queue;
        syncs[size_t(s)].mo_type = type;
        syncs[size_t(s)].mo_param = param;
    }
    return 0;
}

int iavobj_clear_mem_out(int id)
{
    // The same exclusion as in iavobj_set_mem_out, so clearing for a raw object leaves the picture
    // encoder's settings in place.
    const int s = holds(id, IAVOBJ_RAW_ENC) && role_of(id) == IAVOBJ_RAW_ENC ? -1 : sync_index(id);
    if (s >= 0) {
        syncs[size_t(s)].mo_queue = 0;
        syncs[size_t(s)].mo_type = 0;
        syncs[size_t(s)].mo_param = 0;
    }
    return 0;
}

// ---- encode side ----

void iavobj_add_encoded_frame(int id)
{
    iavobj_t* o = find(id);
    if (!o || o->desc_len == 0)
        return; // nothing to account into: the handler's id named no ring
    const bool vid = holds(id, IAVOBJ_VID_ENC);
    const bool aud = holds(id, IAVOBJ_AUD_ENC);
    int32_t filled;
    {
        cpu_lock lock;
        const uint32_t slot = next_slot(*o, o->desc_wp);
        o->desc_wp = slot + DESC_SIZE - 1;
        // The pointers meet when this descriptor takes the last free slot of the ring.
        if (o->desc_wp == o->desc_rp) {
            if (vid)
                printk("ERR: video encode desc buffer overlap at 0x%x", o->desc_rp);
            else if (aud)
                printk("ERR: audio encode desc buffer overlap at 0x%x", o->desc_rp);
            else
                printk("ERR: iav obj_id %d desc buffer overlap at 0x%x", id, o->desc_rp);
        }
        bits_info_t* d = desc_at(slot);
        // The slot was written in memory past the CPU's cache, so stale cached contents must go
        // before the first read.
        inv_d_cache_region(d, DESC_SIZE);
        if (d->start_addr != BITS_INFO_NO_ADDR)
            d->start_addr |= DSP_REPORTED_HIGH;
        const uint32_t data = d->start_addr;
        const uint32_t len = bits_info_len(*d);
        if (!bits_info_no_data(*d) && len != 0) {
            // A frame the DSP places outside the object's own buffer moves no pointer.
            if (!frame_in_bits(*o, data, len)) {
                printk("ERR: iav obj_id %d frame at 0x%x outside its bits buffer", id, data);
            } else {
                // The end is computed in 64 bits, so an address near the top of the 32-bit range
                // cannot wrap and look like a frame that fits.
                const uint64_t end = uint64_t(data) + len - 1;
                uint32_t wp;
                bool overrun;
                if (end <= o->bits_limit) {
                    wp = uint32_t(end);
                    overrun = o->bits_rp >= data && o->bits_rp <= wp;
                } else {
                    // With start 1000, limit 1099, data 1090 and len 20, end is 1109 and the
                    // pointer becomes 1000 + 10 - 1 = 1009. Such a frame covers two pieces, so the
                    // overrun test asks whether the read pointer lies in either.
                    wp = o->bits_start + uint32_t(end - o->bits_limit) - 1;
                    overrun = o->bits_rp >= data || o->bits_rp <= wp;
                }
                if (overrun) {
                    if (vid)
                        printk("ERR: video encode bits buffer overlap");
                    else if (aud)
                        printk("ERR: audeo encode bits buffer overlap");
                    else
                        printk("ERR: iav obj_id %d bits buffer overlap", id);
                }
                o->bits_wp = wp;
            }
        }
        // Raised under the lock because readers lower the same count; the local copy lets the
        // report below run with the lock released.
        filled = ++o->filled;
    }
    if (filled > int32_t(o->desc_count)) {
        if (vid)
            printk("ERR: video encode desc buffer overlap, avail_desc_count %d", int(filled));
        else if (aud)
            printk("ERR: audio encode desc buffer overlap, avail_desc_count %d", int(filled));
        else
            printk("ERR: iav obj_id %d desc buffer overlap, avail_desc_count %d", id, int(filled));
    }
}

// Copies a caller's descriptor into the next slot and counts it. The byte write pointer is not
// moved here.
void iavobj_put_frame_desc(int id, const bits_info_t* desc)
{
    iavobj_t* o = find(id);
    // Encoders and the extra-data producer append; their readers peek and remove alike.
    if (!o || !desc || o->desc_len == 0 || !(holds(id, IAVOBJ_AUD_ENC) || holds(id, IAVOBJ_VID_ENC) ||
                                              holds(id, IAVOBJ_PIC_ENC) || holds(id, IAVOBJ_RAW_ENC) ||
                                              holds(id, IAVOBJ_EXT1) || holds(id, IAVOBJ_EXT2)))
        return;
    cpu_lock lock;
    const uint32_t slot = next_slot(*o, o->desc_wp);
    o->desc_wp = slot + DESC_SIZE - 1;
    bits_info_t* d = desc_at(slot);
    d->frame_num = desc->frame_num;
    d->start_addr = desc->start_addr;
    // Length and the low three bits come from the caller, while bits 3 to 7 keep what the slot
    // held: 0x123a put over a slot with 0xab gives 0x12aa.
    d->len_type = (desc->len_type & 0xffffff07u) | (d->len_type & 0xf8u);
    o->filled++;
}

namespace {

// The n-th unread descriptor; with data its frame's bytes are made visible to the CPU.
bits_info_t* peek(int id, uint32_t n, bool data)
{
    iavobj_t* o = find_in(id, ENC_ROLES | EXT_ROLES, "ERR: iavobj peek next frame API");
    if (!o || o->desc_len == 0) {
        if (o)
            printk("ERR: iavobj peek next frame API");
        return nullptr;
    }
    // n counts from 1 and is held between 1 and the number of slots, so 0 means the next frame.
    if (n < 1)
        n = 1;
    if (n > o->desc_count)
        n = o->desc_count;
    uint32_t rp, filled;
    {
        cpu_lock lock;
        // Pointer and count are read under one lock, so they belong to the same moment even if an
        // interrupt adds a frame.
        rp = o->desc_rp;
        filled = o->filled > 0 ? uint32_t(o->filled) : 0;
    }
    // The n-th unread slot exists when n frames are filled; the count, not the pointers, tells a
    // full ring from an empty one. Otherwise the slot consumed last stands in: its length is 0.
    uint32_t slot;
    if (n <= filled && n <= o->desc_count) {
        // With the read pointer on desc_limit and n = 1 the offset is desc_len % desc_len = 0, the
        // first slot; larger n wrap in the same way.
        const uint32_t off = (rp + 1 - o->desc_start + DESC_SIZE * (n - 1)) % o->desc_len;
        slot = o->desc_start + off;
    } else {
        slot = rp + 1 - DESC_SIZE;
    }
    bits_info_t* d = desc_at(slot);
    if (data && !holds(id, IAVOBJ_RAW_ENC) && !bits_info_no_data(*d)) {
        // The length sits above the low eight bits and is rounded up to 32 bytes: 100 becomes 128.
        // The bytes are then invalidated, so the CPU reads what is in memory and not older cache
        // contents.
        const uint32_t len = ((d->len_type >> 8) + 31) & ~31u;
        if (len != 0 && frame_in_bits(*o, d->start_addr, bits_info_len(*d)))
            over_bits(*o, d->start_addr, std::min(len, o->bits_size), inv_d_cache_region);
    }
    return d;
}

} // namespace

bits_info_t* iavobj_peek_next_frame(int id, uint32_t n) { return peek(id, n, true); }

bits_info_t* iavobj_peek_next_desc(int id, uint32_t n) { return peek(id, n, false); }

// Consumes the next descriptor and releases its bytes by moving the byte read pointer to the
// frame's end. Use it after iavobj_peek_next_frame, once the data is no longer needed, because the
// space then counts as free.
int iavobj_remove_next_frame(int id)
{
    iavobj_t* o = find_in(id, ENC_ROLES | EXT_ROLES, "ERR: iavobj remove next frame API");
    if (!o)
        return -1;
    cpu_lock lock;
    if (o->filled <= 0 || o->desc_len == 0) {
        printk("No frame to be removed");
        return -1;
    }
    o->filled--;
    const uint32_t slot = next_slot(*o, o->desc_rp);
    o->desc_rp = slot + DESC_SIZE - 1;
    bits_info_t* d = desc_at(slot);
    const bool no_data = bits_info_no_data(*d);
    const uint32_t data = d->start_addr;
    // Address and length are read before the next step clears the length, since the byte pointer
    // is worked out from them.
    const uint32_t len = bits_info_len(*d);
    // Keeps the low byte and zeroes the length, so peek on a ring that has run empty returns this
    // slot as a frame without data.
    d->len_type &= 0xffu;
    if (!holds(id, IAVOBJ_RAW_ENC) && !no_data && len != 0 && frame_in_bits(*o, data, len)) {
        if (uint64_t(data) + len - 1 <= o->bits_limit)
            o->bits_rp = data + len - 1;
        else
            o->bits_rp = o->bits_start + uint32_t(uint64_t(data) + len - o->bits_limit) - 2;
    }
    return 0;
}

int32_t iavobj_check_unsaved_size(int id)
{
    const iavobj_t* o = find_in(id, ENC_ROLES, "ERR: check unsaved encoded data size API");
    if (!o)
        return -1;
    cpu_lock lock;
    return ring_amount(*o);
}

int32_t iavobj_check_avail_desc(int id)
{
    const iavobj_t* o = find_in(id, ENC_ROLES | bit(IAVOBJ_VID_DEC) | bit(IAVOBJ_AUD_DEC), "ERR: check avail desc info API");
    if (!o)
        return -1;
    cpu_lock lock; // iloc_cpu for the audio decoder's check from its interrupt
    return o->filled;
}

// ---- decode side ----

uint32_t iavobj_get_bits_wp(int id)
{
    const iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: iavobj get bitsbuffer wp API");
        return IAVOBJ_BAD_ADDR;
    }
    cpu_lock lock;
    return o->bits_wp + 1 > o->bits_limit ? o->bits_start : o->bits_wp + 1;
}

uint32_t iavobj_get_bits_rp(int id)
{
    const iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: iavobj get bitsbuffer rp API");
        return IAVOBJ_BAD_ADDR;
    }
    cpu_lock lock;
    return o->bits_rp + 1 > o->bits_limit ? o->bits_start : o->bits_rp + 1;
}

// A decoder object's descriptor write pointer moved on by a whole number of descriptors that a
// producer wrote in one piece. The count must keep the pointer on a slot's last byte and the ring
// from holding more than its slots.
int iavobj_copy_desc(int id, uint32_t bytes)
{
    if (bytes == 0) {
        printk("copy desc size is zero");
        return -1;
    }
    iavobj_t* o = find_in(id, DEC_BITS_ROLES, "ERR: iavobj copy desc into buffer API");
    if (!o)
        return -1;
    cpu_lock lock;
    const uint32_t slots = bytes / DESC_SIZE;
    // The room test runs in 64 bits, so a large count cannot overflow the sum and pass.
    if (o->desc_len == 0 || bytes % DESC_SIZE != 0 || bytes > o->desc_len ||
        int64_t(o->filled) + slots > int64_t(o->desc_count)) {
        printk("ERR: iavobj copy desc into buffer API");
        return -1;
    }
    // Wraps like bits_advance: with one slot left before the limit and two descriptors written,
    // the pointer ends on the last byte of the first slot.
    o->desc_wp = uint64_t(o->desc_wp) + bytes > o->desc_limit ? o->desc_start + (bytes - (o->desc_limit - o->desc_wp)) - 1
                                                               : o->desc_wp + bytes;
    o->filled += int32_t(slots);
    return 0;
}

// Tells where the write position will be after bytes more bytes, without moving it. With start
// 1000, size 100, next byte 1090 and 20 bytes, the result is 1010.
uint32_t iavobj_get_checker_addr(int id, uint32_t bytes)
{
    const iavobj_t* o = find(id);
    if (!o || o->bits_size == 0) {
        printk("ERR: iavobj get checker address API");
        return IAVOBJ_BAD_ADDR;
    }
    cpu_lock lock;
    const uint32_t next = o->bits_wp + 1 > o->bits_limit ? o->bits_start : o->bits_wp + 1;
    // A count of a buffer's size or more comes round again: only the remainder moves.
    return o->bits_start + uint32_t((uint64_t(next - o->bits_start) + bytes) % o->bits_size);
}

uint32_t iavobj_get_next_checker_addr(int id, uint32_t addr)
{
    const iavobj_t* o = find(id);
    if (!o || o->bits_size == 0 || addr < o->bits_start || addr > o->bits_limit) {
        printk("ERR: iavobj get next checker address API");
        return IAVOBJ_BAD_ADDR;
    }
    return addr + 1 > o->bits_limit ? o->bits_start : addr + 1;
}

// Says how many bytes a producer may write now, or -1 for an object without an accepted role.
int32_t iavobj_query_bits_space(int id)
{
    // The data tracks' objects are filled by the demuxers as the decoders' are: they ask too.
    const iavobj_t* o = find_in(id, DEC_BITS_ROLES | EXT_ROLES, "ERR: iavobj query bits space API");
    if (!o)
        return -1;
    if (o->bits_size == 0)
        return 0;
    cpu_lock lock;
    // With 100 bytes between the pointers the answer is 68, with 20 it is 0. Equal pointers mean
    // an empty buffer and offer all but 4 bytes. A writer that keeps to the answer never lands on
    // the read pointer, which would make a full buffer look empty.
    const uint32_t free = uint32_t((uint64_t(o->bits_size) + o->bits_rp - o->bits_wp) % o->bits_size);
    if (free > DECODE_GAP)
        return int32_t(free - DECODE_GAP);
    if (free > 0)
        return 0;
    return int32_t(o->bits_size - 4);
}

// Takes in bytes that the producer has already written behind the write pointer. The producer must
// have asked iavobj_query_bits_space for the room first, as the read pointer is not consulted
// here.
int iavobj_update_bits_wp(int id, uint32_t bytes)
{
    if (bytes == 0) {
        printk("copy bits size is zero");
        return -1;
    }
    iavobj_t* o = find_in(id, DEC_BITS_ROLES | EXT_ROLES, "ERR: update bits buffer wp API");
    if (!o)
        return -1;
    // More than the buffer holds cannot have been written into it.
    if (bytes > o->bits_size) {
        printk("ERR: update bits buffer wp API");
        return -1;
    }
    const bool clean = holds(id, IAVOBJ_VID_DEC) || holds(id, IAVOBJ_PIC_DEC) || holds(id, IAVOBJ_VID_DEC2);
    if (clean) {
        // The cache is cleaned before the pointer moves, because iavobj_notify_decode_bits passes
        // that pointer to the DSP and the bytes must be in memory by then.
        const uint32_t first = o->bits_wp + 1 > o->bits_limit ? o->bits_start : o->bits_wp + 1;
        over_bits(*o, first, bytes, clean_d_cache_region);
    }
    cpu_lock lock;
    o->bits_wp = bits_advance(*o, o->bits_wp, bytes);
    return 0;
}

// Moves the read pointer by the bytes consumed, which frees that room for iavobj_query_bits_space.
// A count above the buffer size is refused, as bits_advance can wrap just once.
int iavobj_dsp_update_bits_rp(int id, uint32_t bytes)
{
    if (bytes == 0) {
        printk("dsp update bits size is zero");
        return -1;
    }
    iavobj_t* o = find_in(id, DEC_BITS_ROLES | EXT_ROLES, "dsp update bits buffer rp");
    if (!o)
        return -1;
    if (bytes > o->bits_size) {
        printk("dsp update bits buffer rp");
        return -1;
    }
    cpu_lock lock;
    o->bits_rp = bits_advance(*o, o->bits_rp, bytes);
    return 0;
}

int32_t iavobj_check_undecoded_size(int id)
{
    const iavobj_t* o = find_in(id, DEC_BITS_ROLES, "ERR: check undecode data size API");
    if (!o)
        return -1;
    cpu_lock lock;
    return ring_amount(*o);
}

// Tells the DSP about new pictures from data_start up to the write pointer, so
// iavobj_update_bits_wp has to come first.
int iavobj_notify_decode_bits(int id, uint32_t data_start, uint32_t pictures)
{
    if (pictures == 0) {
        printk("pic_num is zero");
        return -1;
    }
    const iavobj_t* o = find_in(id, bit(IAVOBJ_VID_DEC) | bit(IAVOBJ_PIC_DEC), "ERR: iavobj copy bits into buffer API");
    if (!o)
        return -1;
    const dsp_decode_bits_update_t rec{data_start, o->bits_wp, pictures};
    dsp_cmd_decode_bits_update(&rec); // the DSP finds the data with the next update if refused
    return 0;
}

// Returns the free slot to fill, or nullptr when the ring is full. Nothing moves until
// iavobj_update_desc_wp is called, so a second call before that returns the same slot.
bits_info_t* iavobj_get_desc_wp(int id)
{
    constexpr role_mask ok = bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_VID_ENC) | bit(IAVOBJ_PIC_ENC) | bit(IAVOBJ_AUD_DEC) |
                             bit(IAVOBJ_VID_DEC) | EXT_ROLES;
    iavobj_t* o = find_in(id, ok, "ERR: iavobj get desc buffer wp API");
    if (!o || o->desc_len == 0)
        return nullptr;
    cpu_lock lock;
    if (o->filled >= int32_t(o->desc_count))
        return nullptr;
    return desc_at(next_slot(*o, o->desc_wp));
}

// Publishes the slot obtained from iavobj_get_desc_wp. Fill it completely before this call, since
// the count makes it visible to the reader.
int iavobj_update_desc_wp(int id)
{
    constexpr role_mask ok = bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_AUD_DEC) | bit(IAVOBJ_VID_DEC) | EXT_ROLES;
    iavobj_t* o = find_in(id, ok, "ERR: iavobj update desc buffer wp API");
    if (!o || o->desc_len == 0)
        return -1;
    cpu_lock lock;
    // A full ring takes no further descriptor: the count would pass the slots.
    if (o->filled >= int32_t(o->desc_count)) {
        printk("ERR: iavobj update desc buffer wp API");
        return -1;
    }
    o->desc_wp = next_slot(*o, o->desc_wp) + DESC_SIZE - 1;
    o->filled++;
    return 0;
}

// Returns the oldest unread descriptor, or nullptr when there is none; it stays in the ring until
// iavobj_update_desc_rp.
bits_info_t* iavobj_get_desc_rp(int id)
{
    constexpr role_mask ok = bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_AUD_DEC) | EXT_ROLES;
    iavobj_t* o = find_in(id, ok, "ERR: iavobj get desc buffer rp API");
    if (!o || o->desc_len == 0)
        return nullptr;
    cpu_lock lock;
    if (o->filled <= 0)
        return nullptr;
    return desc_at(next_slot(*o, o->desc_rp));
}

// Consumes one descriptor and clears its length. Unlike iavobj_remove_next_frame it leaves the
// byte read pointer alone, and an empty ring counts as success.
int iavobj_update_desc_rp(int id)
{
    constexpr role_mask ok = bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_AUD_DEC) | EXT_ROLES;
    iavobj_t* o = find_in(id, ok, "ERR: iavobj update desc buffer rp API");
    if (!o)
        return -1;
    cpu_lock lock;
    if (o->filled <= 0 || o->desc_len == 0)
        return 0;
    const uint32_t slot = next_slot(*o, o->desc_rp);
    o->desc_rp = slot + DESC_SIZE - 1;
    desc_at(slot)->len_type &= 0xffu;
    o->filled--;
    return 0;
}

// Stores the fixed piece size by which iavobj_get_desc_bitsbuf moves on, one for the audio encoder
// and one for the audio decoder.
int iavobj_set_desc_bitsbuf_size(uint32_t dsp_mode, uint32_t piece)
{
    switch (dsp_mode) {
    case 0:
    case 5:
        reg.aud_enc_piece = piece;
        return 0;
    case 1:
    case 6:
        reg.aud_dec_piece = piece;
        return 0;
    default:
        printk("ERR: UNKNOWN DSP MODE");
        return -1;
    }
}

// Hands out the next fixed-size audio piece and moves on with each call. Here the write pointer
// rests on the first byte of the piece, not on the last byte written.
uint32_t iavobj_get_desc_bitsbuf(int id)
{
    iavobj_t* o = find_in(id, bit(IAVOBJ_AUD_ENC) | bit(IAVOBJ_AUD_DEC), "ERR: iavobj get desc bitsbuffer API");
    if (!o)
        return IAVOBJ_BAD_ADDR;
    const uint32_t piece = holds(id, IAVOBJ_AUD_ENC) ? reg.aud_enc_piece : reg.aud_dec_piece;
    cpu_lock lock;
    const uint64_t next = uint64_t(o->bits_wp) + piece;
    // With start 1000, limit 1099 and pieces of 25, a fresh buffer gives 1000, 1025, 1050, 1075
    // and then 1000 again. The buffer size must be a multiple of the piece, or the last piece
    // would run past the limit.
    o->bits_wp = next < o->bits_limit ? uint32_t(next) : o->bits_start;
    return o->bits_wp;
}

// Returns both rings to the empty state they have after create; buffers, roles and sync settings
// stay.
int iavobj_flush_buffer(int id)
{
    iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: iavobj flush buffer API");
        return -1;
    }
    {
        cpu_lock lock;
        o->bits_wp = o->bits_rp = o->bits_limit;
        o->desc_wp = o->desc_rp = o->desc_limit;
        o->filled = 0;
        if (o->desc_len != 0)
            std::memset(dram_virt(o->desc_start), 0, o->desc_len);
    }
    // The message handling holds its own read positions for the decode objects, so they are bound
    // again to start from the flushed buffer.
    for (int r : {int(IAVOBJ_VID_DEC), int(IAVOBJ_PIC_DEC), int(IAVOBJ_VID_DEC2)})
        if (holds(id, r))
            iav_bind_object(r, id);
    return 0;
}

// n is a position in ROLES, not a role number, and the object bound to that role is printed.
int iavobj_dump(int n)
{
    static constexpr int ROLES[] = {IAVOBJ_VID_ENC, IAVOBJ_VID_DEC, IAVOBJ_AUD_ENC, IAVOBJ_AUD_DEC,
                                    IAVOBJ_PIC_ENC, IAVOBJ_PIC_DEC, IAVOBJ_RAW_ENC};
    const int role = n >= 0 && n < int(std::size(ROLES)) ? ROLES[n] : -1;
    const int id = role >= 0 ? int(reg.role[role]) : 0;
    const iavobj_t* o = find(id);
    if (!o) {
        printk("ERR: iavobj not exist");
        return -1;
    }
    printk("Iavobj: ");
    printk("id\t\t\t= 0x%X", o->id);
    printk("Bit buf len\t\t= 0x%X", o->bits_size);
    printk("Bit buf base\t\t= 0x%X", o->bits_start);
    printk("Bit buf lim\t\t= 0x%X", o->bits_limit);
    printk("Bit buf wp\t\t= 0x%X", o->bits_wp);
    printk("Bit buf rp\t\t= 0x%X", o->bits_rp);
    printk("Unsaved_encoded_data_size = 0x%x", uint32_t(iavobj_check_unsaved_size(id)));
    printk("Desc buf len\t\t= 0x%X", o->desc_len);
    printk("Desc buf base\t\t= 0x%X", o->desc_start);
    printk("Desc buf lim\t\t= 0x%X", o->desc_limit);
    printk("Desc buf wp\t\t= 0x%X", o->desc_wp);
    printk("Desc buf rp\t\t= 0x%X", o->desc_rp);
    printk("total_desc_count= 0x%X", o->desc_count);
    printk("avail_desc_count= 0x%X", uint32_t(o->filled));
    // The raw encoder has no sync entry of its own, so none is printed for it. For the others the
    // block appears once a memory-out type has been set.
    if (role != IAVOBJ_RAW_ENC && role < IAVOBJ_SYNC_COUNT) {
        const iavobj_sync_t& s = syncs[size_t(role)];
        if (s.mo_type == IAVOBJ_MO_BITS || s.mo_type == IAVOBJ_MO_DESC) {
            printk("Sync parameters: ");
            printk("frame_thres's frames  = %d", int(s.ft_frames));
            printk("frame_thres's mail box ID\t= 0x%X", uint32_t(s.ft_queue));
            printk("mem_runout's mail box ID\t= 0x%X", uint32_t(s.mo_queue));
            printk("mem_runout's  type: %s", s.mo_type == IAVOBJ_MO_BITS ? "TYPE_BITS_BUF_SIZE" : "TYPE_DESC_BUF_NUM");
            printk("mem_runout's  param: 0x%x", s.mo_param);
        }
    }
    return 0;
}

const iavobj_t* iavobj_get(int id) { return find(id); }
int iavobj_role_obj(int role) { return role >= 0 && role < IAVOBJ_ROLE_COUNT ? int(reg.role[role]) : 0; }
// Maps the raw encoder to the picture encoder's entry, as sync_index does; a role without an entry
// gives nullptr. The pointer leads to the live table, so later changes show through it.
const iavobj_sync_t* iavobj_sync(int role)
{
    if (role == IAVOBJ_RAW_ENC)
        return &syncs[IAVOBJ_PIC_ENC];
    return role >= 0 && role < IAVOBJ_SYNC_COUNT ? &syncs[size_t(role)] : nullptr;
}
const iavobj_registry_t& iavobj_registry() { return reg; }
