// The file stream: every transfer goes straight through the file API in the caller's task, with a
// periodic flush and a watch on the card's speed.
#include <cstring>
#include <type_traits>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/mw_stream_common.h"
#include "src/mw/mw_sys.h"

namespace {

struct fio_inst_t {
    uint8_t index;
    uint8_t in_use;
    uint8_t err;
    uint8_t skip;
    ff_file_t* file;
    int64_t length;
    // The file position as this stream moved it, so a position query costs no file-system round
    // trip. Only a position the file system reported, or one a whole transfer or a successful seek
    // derived from it, is known; anything else is asked for again.
    int64_t pos;
    uint8_t pos_known;
    uint8_t pos_track; // off for append (every write moves to the end) and once the handle is out
    uint32_t counted_writes;
    uint32_t written;
    uint32_t sync_size, sync_count, sync_bytes;
    uint32_t speed_min, speed_thr;
    uint32_t win_bytes, win_time;
    uint32_t tolerated_slow_bytes;
    uint32_t slow_bytes;
    uint8_t sync_enable, speed_check;
    uint8_t samples;
    uint8_t reported;
};
static_assert(std::is_trivially_copyable_v<fio_inst_t>);

struct fio_module_t {
    mw_stream_module_t m;
    uint32_t sync_size, sync_count, sync_bytes;
    uint32_t speed_min, speed_thr, min_rate, limit_rate, period;
    uint8_t speed_check, samples_per, sync_enable, speed_skip;
    uint8_t pos_track;
};

constexpr fio_module_t FIO_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 5, .mtx = 0, .pool = nullptr, .pool_raw = nullptr},
    .sync_size = 128, .sync_count = 7680, .sync_bytes = 0x04000000, .speed_min = 65536,
    .speed_thr = 2621440, .min_rate = 250000, .limit_rate = 1500000, .period = 1000,
    .speed_check = 1, .samples_per = 1, .sync_enable = 1, .speed_skip = 3, .pos_track = 1,
};
fio_module_t g_fio = FIO_DEFAULTS;

fio_inst_t* pool() { return static_cast<fio_inst_t*>(g_fio.m.pool); }

fio_inst_t* inst_of(mw_stream_t* ctx)
{
    if (!ctx) {
        printk("TAVO file io context of stream has NULL");
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO file io private_context of stream has NULL");
        return nullptr;
    }
    return static_cast<fio_inst_t*>(ctx->inst);
}

void pos_forget(fio_inst_t* in) { in->pos_known = 0; }

// A transfer moved the position by n bytes; a short one leaves it to the file system to say.
void pos_advance(fio_inst_t* in, int n, int32_t size)
{
    if (n == size && n >= 0)
        in->pos += n;
    else
        pos_forget(in);
}

// After an I/O error: everything but the index, the in-use mark, the file and whether its position
// may be tracked is cleared, so the speed watch and the flush policy stay off until the next open.
void fail(fio_inst_t* in, uint8_t bit)
{
    const fio_inst_t keep = *in;
    *in = fio_inst_t{};
    in->index = keep.index;
    in->in_use = keep.in_use;
    in->file = keep.file;
    in->length = keep.length;
    in->pos_track = keep.pos_track; // the position itself is unknown now: the next query asks
    in->err = bit;
}

// Speed watch after a transfer of n bytes that started at t0 (timed: t0 was taken).
void speed_watch(fio_inst_t* in, bool timed, uint32_t t0, uint32_t n)
{
    if (!timed || n < in->speed_min)
        return;
    if (in->skip) {
        --in->skip;
        return;
    }
    const uint32_t elapsed = mw_stream_now_ms() - t0;
    in->win_bytes += n;
    in->win_time += elapsed;
    ++in->samples;
    in->skip = g_fio.speed_skip;
    if (in->samples != g_fio.samples_per)
        return;
    const uint32_t speed = mw_stream_rate(in->win_bytes, in->win_time);
    if (speed >= in->speed_thr) {
        in->slow_bytes = 0;
    } else {
        in->slow_bytes += n;
        if (in->slow_bytes > in->tolerated_slow_bytes && !in->reported) {
            printk("TAVO fileIO: IO speed %d lower than %d (in byte/sec), writtensz %d", int(speed),
                   int(in->speed_thr), int(in->slow_bytes));
            printk("TAVO fileIO: sent interrupt message");
            mw_stream_app_event(MW_EVT_STORAGE_SLOW);
            in->reported = 1;
        }
    }
    in->samples = 0;
    in->win_bytes = 0;
    in->win_time = 0;
}

int fio_init()
{
    return mw_stream_module_init(g_fio.m, sizeof(fio_inst_t),
                                 {"TAVO fio stream was inited before", "TAVO fio stream can't create mutex",
                                  "STREAM_FIO: allocate context fail"});
}

int fio_set_param(mw_stream_t* ctx, uint32_t id, mw_arg_t value)
{
    const auto v = uint32_t(value);
    if (ctx) {
        auto* in = static_cast<fio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO file io stream no instance");
            return -1;
        }
        if (mw_stream_tuning_set(*in, id, v, g_fio.min_rate))
            return 0;
        switch (id) {
        case MW_STREAM_SPEED_SKIP: in->skip = uint8_t(v); return 0;
        default: printk("TAVO FILE IO stream PARAM_SET ID unknown"); return -1;
        }
    }
    mw_stream_lock lock(g_fio.m);
    if (mw_stream_tuning_set(g_fio, id, v, g_fio.min_rate))
        return 0;
    switch (id) {
    case MW_STREAM_SPEED_SKIP: g_fio.speed_skip = uint8_t(v); return 0;
    case MW_STREAM_SPEED_MIN_RATE: g_fio.min_rate = v / 8; return 0;
    case MW_STREAM_SPEED_LIMIT_RATE: g_fio.limit_rate = v / 8; return 0;
    case MW_STREAM_SPEED_PERIOD: g_fio.period = v; return 0;
    default: printk("TAVO FILE IO stream PARAM_SET ID unknown"); return -1;
    }
}

int fio_get_param(mw_stream_t* ctx, uint32_t id, mw_arg_t* out)
{
    if (!out)
        return -1;
    if (ctx) {
        auto* in = static_cast<fio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO file io stream no instance");
            return -1;
        }
        if (mw_stream_tuning_get(*in, id, out))
            return 0;
        switch (id) {
        case MW_STREAM_FILE_HANDLE:
            // Whoever holds the handle can move the position behind this stream's back.
            in->pos_track = 0;
            pos_forget(in);
            *out = reinterpret_cast<mw_arg_t>(in->file);
            return 0;
        default: printk("TAVO FILE IO stream PARAM_GET ID unknown"); return -1;
        }
    }
    mw_stream_lock lock(g_fio.m);
    if (mw_stream_tuning_get(g_fio, id, out))
        return 0;
    switch (id) {
    default: printk("TAVO FILE IO stream PARAM_GET ID unknown"); return -1;
    }
}

int fio_open(mw_stream_t* ctx, const void* name, const void* mode)
{
    if (!ctx) {
        printk("TAVO file io context of stream has NULL");
        return -1;
    }
    if (!g_fio.m.inited)
        return -1;
    mw_stream_lock lock(g_fio.m);
    fio_inst_t* in = mw_stream_claim(pool(), g_fio.m.max_inst);
    if (!in) {
        printk("TAVO fio stream has too many instances");
        return -1;
    }
    ff_file_t* f = ff_fopen(name, mode);
    if (!f) {
        printk("TAVO fio stream can't open file");
        mw_stream_inst_clear(in);
        ctx->inst = nullptr;
        return -1;
    }
    in->file = f;
    in->length = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(name), 0);
    if (in->length < 0)
        in->length = 0;
    ctx->kind = MW_STREAM_TAG_FIO;
    ctx->inst = in;
    in->sync_size = g_fio.sync_size;
    in->sync_count = g_fio.sync_count;
    in->sync_bytes = g_fio.sync_bytes;
    in->speed_min = g_fio.speed_min;
    in->speed_thr = g_fio.speed_thr;
    in->sync_enable = g_fio.sync_enable;
    in->speed_check = g_fio.speed_check;
    in->tolerated_slow_bytes = g_fio.limit_rate * ((g_fio.period + 500) / 1000);
    in->counted_writes = in->written = 0;
    in->win_bytes = in->win_time = in->slow_bytes = 0;
    in->samples = in->reported = in->err = 0;
    in->skip = g_fio.speed_skip;
    // Unknown until the file system first reports it (the first query asks).
    in->pos = 0;
    in->pos_known = 0;
    in->pos_track = g_fio.pos_track && ff_name_at(mode, 0) != u'a';
    return 0;
}

int fio_close(mw_stream_t* ctx)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in)
        return -1;
    mw_stream_lock lock(g_fio.m);
    const int rval = ff_fclose(in->file);
    if (rval < 0)
        printk("file io close fail");
    mw_stream_inst_clear(in);
    return rval;
}

int32_t fio_read(mw_stream_t* ctx, int32_t size, void* dst)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in || size < 0 || (!dst && size))
        return -1;
    const bool timed = in->speed_check && uint32_t(size) >= in->speed_min;
    const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
    const int n = ff_fread(dst, 1, uint32_t(size), in->file);
    pos_advance(in, n, size);
    if (n == size) {
        speed_watch(in, timed, t0, uint32_t(n));
        return n;
    }
    if (n >= 0 && ff_feof(in->file) == 1)
        return n;
    printk("TAVO file stream can't read enough data pf_errnum= %d", fsrpc_errnum());
    fail(in, 0x08);
    return -1;
}

int32_t fio_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in || size < 0 || (!src && size))
        return -1;
    const bool timed = in->speed_check && uint32_t(size) >= in->speed_min;
    const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
    const int n = ff_fwrite(src, 1, uint32_t(size), in->file);
    pos_advance(in, n, size);
    if (n != size) {
        printk("TAVO file stream can't write enough data pf_errnum= %d", fsrpc_errnum());
        fail(in, 0x04);
        return n < 0 ? -1 : n;
    }
    speed_watch(in, timed, t0, uint32_t(n));
    if (in->sync_enable) {
        in->written += uint32_t(n);
        if (uint32_t(n) > in->sync_size)
            ++in->counted_writes;
        if (in->written >= in->sync_bytes || in->counted_writes >= in->sync_count) {
            ff_fsync(in->file);
            in->written = 0;
            in->counted_writes = 0;
        }
    }
    return n;
}

int fio_seek(mw_stream_t* ctx, int64_t offset, int32_t origin)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in)
        return -1;
    const auto off = int32_t(uint32_t(uint64_t(offset)));
    const int rval = ff_fseek(in->file, off, origin);
    if (rval < 0) {
        printk("TAVO file io seek fail");
        fail(in, 0x02);
        return rval;
    }
    // The file system takes the target as it stands (it refuses one past the end): from the
    // start or from a known position the result is the target; from the end it is asked for.
    if (origin == 0) {
        in->pos = off;
        in->pos_known = 1;
    } else if (origin == 1 && in->pos_known) {
        in->pos += off;
    } else {
        pos_forget(in);
    }
    return rval;
}

int fio_get_eos(mw_stream_t* ctx)
{
    fio_inst_t* in = inst_of(ctx);
    return in ? ff_feof(in->file) : -1;
}

int64_t fio_get_pos(mw_stream_t* ctx)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in)
        return -1;
    // A card taken out frees the file's slot: the file system's answer (an error) stands then.
    if (in->pos_track && in->pos_known && in->file && in->file->kind != FF_KIND_NONE)
        return in->pos;
    const int64_t pos = ff_ftell(in->file);
    in->pos = pos;
    in->pos_known = in->pos_track && pos >= 0;
    return pos;
}

int64_t fio_get_length(mw_stream_t* ctx)
{
    fio_inst_t* in = inst_of(ctx);
    if (!in)
        return -1;
    if (!in->file) {
        printk("FIO getlength: no file");
        return 0;
    }
    return in->length;
}

int fio_func(uint32_t code, mw_arg_t arg)
{
    if (!g_fio.m.inited)
        return -1;
    mw_stream_lock lock(g_fio.m);
    switch (code) {
    case MW_STREAM_FN_WAIT_DONE: return 0;
    case MW_STREAM_FN_GET_ERROR: {
        auto* ctx = reinterpret_cast<mw_stream_t*>(arg);
        if (!ctx || !ctx->inst)
            return -1;
        return static_cast<fio_inst_t*>(ctx->inst)->err;
    }
    case MW_STREAM_FN_GET_KIND: return 1;
    case MW_STREAM_FN_SYNC_ALL:
        for (int i = 0; i < g_fio.m.max_inst; ++i)
            if (pool()[i].in_use && pool()[i].file)
                ff_fsync(pool()[i].file);
        return 0;
    case MW_STREAM_FN_FLUSH: {
        auto* ctx = reinterpret_cast<mw_stream_t*>(arg);
        auto* in = ctx ? static_cast<fio_inst_t*>(ctx->inst) : nullptr;
        if (!in || !in->in_use || !in->file)
            return -1;
        return ff_fsync(in->file) < 0 ? -1 : 0;
    }
    default: printk("TAVO FILE IO stream special function ID unknown"); return -1;
    }
}

} // namespace

const mw_stream_ops_t mw_stream_fio_ops = {
    .init = fio_init, .set_param = fio_set_param, .get_param = fio_get_param, .open = fio_open,
    .close = fio_close, .read = fio_read, .write = fio_write, .seek = fio_seek, .get_eos = fio_get_eos,
    .get_pos = fio_get_pos, .get_length = fio_get_length, .func = fio_func,
};

void mw_stream_fio_reset() { g_fio = FIO_DEFAULTS; }

void mw_stream_fio_track_pos(bool on) { g_fio.pos_track = on ? 1 : 0; }
