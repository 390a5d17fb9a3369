// The memory stream: a pool-1 block presented as a stream; written data live until close.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_common.h"

namespace {

// One open memory stream. Open, write and seek keep pos <= length <= capacity, and the unsigned
// subtractions in mem_read and mem_write rely on it: with pos beyond the limit they would wrap to
// a huge count and copy outside the block.
struct mem_inst_t {
    uint16_t index;
    uint16_t in_use;
    uint8_t* buf;
    void* raw;
    uint32_t capacity;
    uint32_t length;
    uint32_t pos;
};
static_assert(std::is_trivially_copyable_v<mem_inst_t>);

// buf_size is read when a stream opens, so a change reaches later opens and leaves the blocks
// already handed out at their old capacity.
struct mem_module_t {
    mw_stream_module_t m;
    uint32_t buf_size;
};
constexpr mem_module_t MEM_DEFAULTS = {.m = {.inited = 0, .max_inst = 4, .mtx = 0, .pool = nullptr, .pool_raw = nullptr},
                                       .buf_size = 0x80000};
mem_module_t g_mem = MEM_DEFAULTS;

mem_inst_t* pool() { return static_cast<mem_inst_t*>(g_mem.m.pool); }

// The instance of a context, or null after the slot's message.
mem_inst_t* inst_of(mw_stream_t* ctx, const char* slot, const char* slot_priv)
{
    if (!ctx) {
        printk("TAVO MEM IO stream context of stream has NULL in %s", slot);
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO MEM IO stream peivate_context of stream has NULL in %s", slot_priv);
        return nullptr;
    }
    return static_cast<mem_inst_t*>(ctx->inst);
}

int mem_init()
{
    return mw_stream_module_init(g_mem.m, sizeof(mem_inst_t),
                                 {"TAVO MEM IO stream was inited before", "TAVO MEM IO stream can't create mutex",
                                  "TAVO MEM IO stream allocate context fail"});
}

// The context is ignored: both parameters belong to the module, whichever stream the caller names.
int mem_set_param(mw_stream_t*, uint32_t id, mw_arg_t value)
{
    mw_stream_lock lock(g_mem.m);
    switch (id) {
    case MW_STREAM_BUF_SIZE: g_mem.buf_size = uint32_t(value); return 0;
    case MW_STREAM_INSTANCE_NUM:
        // The init sizes the pool by max_inst. Raising the count afterwards would let the claim
        // loop run past the end of the records, so it is refused once a pool exists.
        if (g_mem.m.pool) {
            printk("TAVO MEM IO stream set MW_STREAM_INSTANCE_NUM must before register");
            return -1;
        }
        g_mem.m.max_inst = uint8_t(value);
        return 0;
    default: printk("TAVO MEM IO stream PARAM_SET ID unknown"); return -1;
    }
}

int mem_get_param(mw_stream_t* ctx, uint32_t id, mw_arg_t* out)
{
    if (!out)
        return -1;
    // A context selects the instance's addresses, a null one the module's settings; an id from the
    // other group is reported as unknown.
    if (ctx) {
        auto* in = static_cast<mem_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO MEM IO stream no instance");
            return -1;
        }
        switch (id) {
        case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<mw_arg_t>(in->buf); return 0;
        case MW_STREAM_RAW_ADDR: *out = reinterpret_cast<mw_arg_t>(in->raw); return 0;
        default: printk("TAVO MEM IO stream PARAM_GET ID unknown"); return -1;
        }
    }
    mw_stream_lock lock(g_mem.m);
    switch (id) {
    case MW_STREAM_BUF_SIZE: *out = g_mem.buf_size; return 0;
    case MW_STREAM_INSTANCE_NUM: *out = g_mem.m.max_inst; return 0;
    default: printk("TAVO MEM IO stream PARAM_GET ID unknown"); return -1;
    }
}

int mem_open(mw_stream_t* ctx, const void*, const void* mode)
{
    if (!ctx) {
        printk("TAVO MEM IO stream context of stream has NULL in open");
        return -1;
    }
    if (!g_mem.m.inited)
        return -1;
    mw_stream_lock lock(g_mem.m);
    mem_inst_t* in = mw_stream_claim(pool(), g_mem.m.max_inst);
    if (!in) {
        printk("TAVO MEM IO stream has too many instances");
        return -1;
    }
    // A claimed record is a cleared one, so its capacity is 0 and the module's size applies.
    if (in->capacity == 0)
        in->capacity = g_mem.buf_size;
    void* buf = nullptr;
    // A configured size of 0 fails here without asking the pool. Either way the claimed record is
    // cleared again, or its slot would stay in use with no stream to close it.
    if (in->capacity == 0 || mw_stream_mem_get(&buf, &in->raw, in->capacity) != 0) {
        printk("TAVO MEM IO stream allocate fail");
        mw_stream_inst_clear(in);
        return -1;
    }
    in->buf = static_cast<uint8_t*>(buf);
    in->pos = 0;
    // A mode containing 'w' starts empty; with other modes the whole block counts as data, so a
    // default stream opened with "r" has length 0x80000 (524288) at once.
    in->length = mw_stream_wstr_has(mode, u'w') ? 0 : in->capacity;
    ctx->kind = MW_STREAM_TAG_MEM;
    ctx->inst = in;
    return 0;
}

int mem_close(mw_stream_t* ctx)
{
    mem_inst_t* in = inst_of(ctx, "close", "close");
    if (!in)
        return -1;
    mw_stream_lock lock(g_mem.m);
    // The release takes the raw pointer, not the aligned one, and has to come first because
    // clearing the record erases it.
    mw_stream_mem_rel(in->raw);
    mw_stream_inst_clear(in);
    ctx->inst = nullptr;
    return 0;
}

int32_t mem_read(mw_stream_t* ctx, int32_t size, void* dst)
{
    mem_inst_t* in = inst_of(ctx, "read", "read");
    if (!in || size < 0 || (!dst && size))
        return -1;
    // A read stops at length: with length 524288 and pos 524270, a request for 100 bytes returns
    // 18. At the end it returns 0, not an error.
    const uint32_t n = std::min(uint32_t(size), in->length - in->pos);
    if (n)
        std::memcpy(dst, in->buf + in->pos, n);
    in->pos += n;
    return int32_t(n);
}

int32_t mem_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    mem_inst_t* in = inst_of(ctx, "write", "write");
    if (!in || size < 0 || (!src && size))
        return -1;
    // The block never grows. Writing 614400 bytes to an empty 524288-byte stream stores and
    // returns 524288, and the caller has to notice the short count.
    const uint32_t n = std::min(uint32_t(size), in->capacity - in->pos);
    if (n)
        std::memcpy(in->buf + in->pos, src, n);
    in->pos += n;
    // Overwriting data before the end leaves the length alone; only a write that passes the old
    // end extends it.
    in->length = std::max(in->length, in->pos);
    return int32_t(n);
}

int mem_seek(mw_stream_t* ctx, int64_t offset, int32_t origin)
{
    mem_inst_t* in = inst_of(ctx, "seek", "seek");
    if (!in)
        return -1;
    // Targets are worked out in 64 signed bits so that a negative one can be told from a large
    // one. Origin 2 subtracts the offset: 10 with length 524288 gives 524278. An unknown origin
    // keeps -1 and so lands at 0.
    int64_t target = -1;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t(in->pos) + offset; break;
    case 2: target = int64_t(in->length) - offset; break;
    default: break;
    }
    if (target > int64_t(in->length))
        in->pos = in->length;
    else if (target < 0)
        in->pos = 0;
    else
        in->pos = uint32_t(target);
    // The answer is the new position after clamping, not a bare success code.
    return int(in->pos);
}

// End means pos equals length, so a stream just opened with 'w' is already at its end.
int mem_get_eos(mw_stream_t* ctx)
{
    mem_inst_t* in = inst_of(ctx, "eos", "eos");
    return in ? (in->pos == in->length ? 1 : 0) : -1;
}

int64_t mem_get_pos(mw_stream_t* ctx)
{
    mem_inst_t* in = inst_of(ctx, "geteos", "getpos");
    return in ? int64_t(in->pos) : -1;
}

int64_t mem_get_length(mw_stream_t* ctx)
{
    mem_inst_t* in = inst_of(ctx, "getlength", "getlength");
    return in ? int64_t(in->length) : -1;
}

int mem_func(uint32_t code, mw_arg_t arg)
{
    if (!g_mem.m.inited)
        return -1;
    mw_stream_lock lock(g_mem.m);
    switch (code) {
    case MW_STREAM_FN_WAIT_DONE:
    case MW_STREAM_FN_RELEASE_POOL: return 0;
    // The argument is the instance record itself, not a stream context as in the file stream's
    // functions. The answer is the room left between length and capacity.
    case MW_STREAM_FN_PENDING: {
        auto* in = reinterpret_cast<mem_inst_t*>(arg);
        return in ? int(in->capacity - in->length) : -1;
    }
    case MW_STREAM_FN_GET_KIND: return 2;
    default: printk("No support command in special function"); return -1;
    }
}

} // namespace

const mw_stream_ops_t mw_stream_mem_ops = {
    .init = mem_init, .set_param = mem_set_param, .get_param = mem_get_param, .open = mem_open,
    .close = mem_close, .read = mem_read, .write = mem_write, .seek = mem_seek, .get_eos = mem_get_eos,
    .get_pos = mem_get_pos, .get_length = mem_get_length, .func = mem_func,
};

// This also restores the default buffer size and instance count, and with the pool pointer gone
// MW_STREAM_INSTANCE_NUM is accepted again until the next init.
void mw_stream_mem_reset() { g_mem = MEM_DEFAULTS; }
