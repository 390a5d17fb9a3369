// The external stream: each operation goes to a product's custom I/O handler; without handlers
// the stream is a sink that takes every write.
#include <cstring>
#include <type_traits>

#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_common.h"

namespace {

// One custom I/O instance. The words stay as ext_set_param stored them until ext_write copies from
// them into the shared descriptor.
struct ext_inst_t {
    uint16_t index;
    uint16_t in_use;
    uint32_t custom[7];
};
// Records start as cleared pool memory and are reset by plain assignment, with no constructor run
// on them, so the type has to stay trivially copyable.
static_assert(std::is_trivially_copyable_v<ext_inst_t>);

constexpr mw_stream_module_t EXT_DEFAULTS = {.inited = 0, .max_inst = 4, .mtx = 0, .pool = nullptr, .pool_raw = nullptr};
mw_stream_module_t g_ext = EXT_DEFAULTS;

// The transfer descriptor shared by every instance; word 5 carries the source buffer.
constexpr uint32_t EXT_TAG = (uint32_t('T') << 24) | (uint32_t('A') << 16) | (uint32_t('V') << 8) | uint32_t('O');
struct ext_desc_t {
    uint32_t tag;
    uint32_t p1, p2, p3;
    uint32_t bits_size;
    const void* src;
    uint32_t p6, p7;
};
ext_desc_t g_desc;

ext_inst_t* pool() { return static_cast<ext_inst_t*>(g_ext.pool); }

int ext_init()
{
    return mw_stream_module_init(g_ext, sizeof(ext_inst_t),
                                 {"STREAM_EXTERNAL: Already initialized", "STREAM_EXTERNAL: can't create mutex",
                                  "STREAM_EXTERNAL: allocate context fail"});
}

// The value is the address of seven argument words, each cut to its low 32 bits. A context without
// an instance or a null address ends in the unknown-ID message and -1, just like a foreign id.
int ext_set_param(mw_stream_t* ctx, uint32_t id, mw_arg_t value)
{
    if (!ctx)
        return -1;
    mw_stream_lock lock(g_ext);
    auto* in = static_cast<ext_inst_t*>(ctx->inst);
    // The record is seven argument words, as the pccam stream's frame record.
    const auto* words = reinterpret_cast<const mw_arg_t*>(value);
    if (id == MW_STREAM_CUSTOM_PARAM && in && words) {
        for (int i = 0; i < 7; ++i)
            in->custom[i] = uint32_t(words[i]);
        return 0;
    }
    printk("STREAM_EXTERNAL: PARAM_SET ID unknown");
    return -1;
}

int ext_get_param(mw_stream_t* ctx, uint32_t, mw_arg_t*)
{
    if (!ctx)
        return -1;
    mw_stream_lock lock(g_ext);
    printk("STREAM_EXTERNAL: PARAM_GET ID unknown");
    return -1;
}

int ext_open(mw_stream_t* ctx, const void*, const void*)
{
    if (!ctx) {
        printk("TAVO custom io context of stream has NULL");
        return -1;
    }
    // Checked before the lock is taken, since the module's mutex id is still 0 until the init has
    // run.
    if (!g_ext.inited)
        return -1;
    mw_stream_lock lock(g_ext);
    ext_inst_t* in = mw_stream_claim(pool(), g_ext.max_inst);
    if (!in) {
        printk("STREAM_EXTERNAL: too many instances");
        return -1;
    }
    ctx->inst = in;
    // Word 0 holds 4 until MW_STREAM_CUSTOM_PARAM replaces it. The other words are zero here,
    // because close hands records back cleared.
    in->custom[0] = 4;
    g_desc.tag = EXT_TAG;
    return 0; // no custom open handler in this build
}

int ext_close(mw_stream_t* ctx)
{
    if (!ctx) {
        printk("TAVO custom io context of stream has NULL");
        return -1;
    }
    mw_stream_lock lock(g_ext);
    auto* in = static_cast<ext_inst_t*>(ctx->inst);
    if (!in) {
        printk("TAVO custom io private_context of stream has NULL");
        return -1;
    }
    // Clearing zeroes in_use, which is what returns the record to the pool. The context's pointer
    // goes null with it, so a second close is refused instead of clearing a record that another
    // stream may have claimed since.
    mw_stream_inst_clear(in);
    ctx->inst = nullptr;
    return 0;
}

int32_t ext_read(mw_stream_t*, int32_t, void*) { return 0; }

// The size comes back as the answer even without an instance; only the descriptor update depends
// on one.
int32_t ext_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    auto* in = ctx ? static_cast<ext_inst_t*>(ctx->inst) : nullptr;
    if (in) {
        const uint32_t p4 = in->custom[3];
        g_desc.p1 = in->custom[0];
        g_desc.p2 = in->custom[1];
        g_desc.p3 = in->custom[2];
        // The low byte comes from custom word 3 and the size sits in the 24 bits above it: word 3
        // = 4 with size = 1000 gives 4 | 0x3e800 = 0x3e804.
        g_desc.bits_size = (p4 & 0xff) | (uint32_t(size) << 8);
        g_desc.src = src;
        g_desc.p6 = in->custom[5];
        g_desc.p7 = in->custom[6];
    }
    return size; // no custom write handler: a sink
}

int ext_seek(mw_stream_t*, int64_t, int32_t) { return 0; }

int ext_get_eos(mw_stream_t*)
{
    printk("str_custom_eos");
    return 0;
}

int64_t ext_get_pos(mw_stream_t*) { return 0; }
int64_t ext_get_length(mw_stream_t*) { return 0; }

// Once the module is initialised every code gets 0, so a kind query answers 0 here, where the file
// stream answers 1 and the memory stream 2.
int ext_func(uint32_t, mw_arg_t)
{
    if (!g_ext.inited)
        return -1;
    mw_stream_lock lock(g_ext);
    return 0;
}

} // namespace

const mw_stream_ops_t mw_stream_ext_ops = {
    .init = ext_init, .set_param = ext_set_param, .get_param = ext_get_param, .open = ext_open,
    .close = ext_close, .read = ext_read, .write = ext_write, .seek = ext_seek, .get_eos = ext_get_eos,
    .get_pos = ext_get_pos, .get_length = ext_get_length, .func = ext_func,
};

// Dropping inited and the pool pointer makes open and func refuse until the init has run again.
void mw_stream_ext_reset() { g_ext = EXT_DEFAULTS; }
