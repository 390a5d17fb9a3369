// The stream module's front, the stream context pool and start-up registration of the streams.
#include "src/mw/mw_stream.h"

#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_usb.h"
#include "sim/kernel/itron.h"

namespace {

// The two arrays run in parallel: g_ctx_used[i] tells whether g_ctx[i] is handed out. A record is
// wiped when it is freed or reset, not when it is taken, so a free one holds zeros.
mw_stream_t g_ctx[MW_STREAM_CTX_MAX];
uint8_t g_ctx_used[MW_STREAM_CTX_MAX];

// The registry keeps every module's tables by one head type; the stream tables are kept there
// as they are and read back as stream tables here, the only place that reads them.
const mw_stream_ops_t* stream_at(int32_t id) { return reinterpret_cast<const mw_stream_ops_t*>(mw_registry().stream[id]); }

// The registered table with the id, or null after the front's message.
const mw_stream_ops_t* checked(mw_cmd_t code, mw_arg_t p1)
{
    // The id travels in the low 32 bits of the argument word, so -1 packed through uint32_t comes
    // back as -1 here and is refused.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(p1));
    if (id == -1 && code != MW_STREAM_GET_OPS) {
        printk("MW_STREAM id not yet assign -- %d", id);
        return nullptr;
    }
    if (id < 0 || id >= mw_registry().stream_count) {
        printk("MW didn't have such stream implementation -- %d", id);
        return nullptr;
    }
    return stream_at(id);
}

} // namespace

// The meaning of p1 depends on the code: a table for REGISTER, an out pointer for GIVE_UP, a
// stream id for the rest. A code without a case goes to the table's func with p2 as its argument,
// which is how the special-function codes arrive.
int mw_stream_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    switch (code) {
    case MW_STREAM_REGISTER: {
        const auto* ops = reinterpret_cast<const mw_stream_ops_t*>(p1);
        auto* id = reinterpret_cast<int32_t*>(p2);
        // Tested before init runs, so a table that finds no room has nothing started.
        if (r.stream_count >= MW_STREAM_MAX) {
            printk("Too many MW stream implementation were registered.");
            return -1;
        }
        // A table that cannot start takes no slot and still yields 0; the caller learns of it from
        // the id, which becomes -1. Later tables move up: if the third of four fails, the fourth
        // gets id 2.
        if (!ops || !ops->init || ops->init() < 0) {
            if (id)
                *id = -1;
            return 0;
        }
        if (id)
            *id = r.stream_count;
        r.stream[r.stream_count++] = reinterpret_cast<const mw_ops_t*>(ops);
        return 0;
    }
    case MW_STREAM_GET_OPS: {
        const mw_stream_ops_t* ops = checked(code, p1);
        auto* out = reinterpret_cast<const mw_stream_ops_t**>(p2);
        if (!ops || !out)
            return -1;
        *out = ops;
        return 0;
    }
    case MW_STREAM_GIVE_UP:
        if (auto* out = reinterpret_cast<const mw_stream_ops_t**>(p1))
            *out = nullptr;
        return 0;
    case MW_STREAM_SET_PARAM:
    case MW_STREAM_GET_PARAM: {
        const mw_stream_ops_t* ops = checked(code, p1);
        // Three argument words: the context (0 for the implementation's own defaults), the
        // parameter id, then the value to set or the address that receives it.
        const auto* w = reinterpret_cast<const mw_arg_t*>(p2);
        if (!ops || !w)
            return -1;
        auto* ctx = reinterpret_cast<mw_stream_t*>(w[0]);
        const auto id = uint32_t(w[1]);
        if (code == MW_STREAM_SET_PARAM)
            return ops->set_param ? ops->set_param(ctx, id, w[2]) : -1;
        return ops->get_param ? ops->get_param(ctx, id, reinterpret_cast<mw_arg_t*>(w[2])) : -1;
    }
    default: {
        const mw_stream_ops_t* ops = checked(code, p1);
        if (!ops || !ops->func)
            return -1;
        return ops->func(code, p2);
    }
    }
}

mw_stream_t* mw_stream_ctx_alloc()
{
    // One short scan with dispatching held off, so two tasks never take the same record.
    loc_cpu();
    mw_stream_t* got = nullptr;
    for (int i = 0; i < MW_STREAM_CTX_MAX; ++i) {
        if (!g_ctx_used[i]) {
            g_ctx_used[i] = 1;
            got = &g_ctx[i];
            break;
        }
    }
    unl_cpu();
    // The message waits until the CPU lock is released, which keeps the locked stretch down to the
    // scan.
    if (!got)
        printk("OUT OF STREAM_CONTEXT");
    return got;
}

int mw_stream_ctx_free(mw_stream_t* ctx)
{
    loc_cpu();
    int rval = -1;
    for (int i = 0; i < MW_STREAM_CTX_MAX; ++i) {
        // The match is by address, so null or a pointer from outside the pool ends in -1 and
        // changes nothing.
        if (ctx == &g_ctx[i]) {
            g_ctx_used[i] = 0;
            g_ctx[i] = mw_stream_t{};
            rval = 0;
            break;
        }
    }
    unl_cpu();
    if (rval != 0)
        printk("stream context release fail");
    return rval;
}

void mw_stream_ctx_reset()
{
    for (int i = 0; i < MW_STREAM_CTX_MAX; ++i) {
        g_ctx_used[i] = 0;
        g_ctx[i] = mw_stream_t{};
    }
}

mw_stream_ids_t mw_stream_ids;

// The resets come before the registrations because registering runs each init: mw_stream_aio_reset
// after aio_init would wipe the module state just built.
void mw_stream_register_all()
{
    // A restarted middleware starts its streams from power-on state, as the registry is.
    mw_stream_ctx_reset();
    mw_stream_fio_reset();
    mw_stream_mem_reset();
    mw_stream_aio_reset();
    mw_stream_ext_reset();
    mw_stream_bio_reset();
    mw_stream_usb_reset();
    mw_stream_ids = mw_stream_ids_t{};
    auto reg = [](const mw_stream_ops_t& ops, int32_t& id) {
        mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<mw_arg_t>(&ops), reinterpret_cast<mw_arg_t>(&id));
    };
    reg(mw_stream_fio_ops, mw_stream_ids.fio);
    reg(mw_stream_mem_ops, mw_stream_ids.mem);
    reg(mw_stream_aio_ops, mw_stream_ids.aio);
    // If async IO failed to register, this is -1 and the front turns down the four calls below,
    // while start-up goes on.
    const mw_arg_t aio = mw_arg_t(uint32_t(mw_stream_ids.aio));
    const mw_arg_t period[3] = {0, MW_STREAM_SPEED_PERIOD, 2000};
    mw_stream_cmd(MW_STREAM_SET_PARAM, aio, reinterpret_cast<mw_arg_t>(period));
    mw_stream_cmd(MW_STREAM_FN_WAIT_DONE, aio, 0);
    // 0x80000 bytes over 4 banks gives 131072 bytes a bank. Both calls reach only instances
    // without a buffer, so they belong here, before the first open.
    mw_stream_cmd(MW_STREAM_FN_SET_BUF_SIZE, aio, 0x80000);
    mw_stream_cmd(MW_STREAM_FN_SET_BANKS, aio, 4);
    reg(mw_stream_ext_ops, mw_stream_ids.ext);
    reg(mw_stream_pccam_ops, mw_stream_ids.pccam);
    reg(mw_stream_bio_ops, mw_stream_ids.bio);
    reg(mw_stream_usbvideo_ops, mw_stream_ids.usbvideo);
    reg(mw_stream_usbmjpeg_ops, mw_stream_ids.usbmjpeg);
}
