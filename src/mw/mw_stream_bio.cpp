// The buffered file stream: small writes gather in one memory buffer that goes to the file in one
// piece when the next write would not fit, before a seek and at close; reads go to the file.
#include <cstring>
#include <type_traits>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/mw_stream_common.h"
#include "src/mw/mw_sys.h"

namespace {

// A buffer left behind by a closed stream, kept so that a later open with the same capacity can
// take it. raw is the pointer that gets released; buf is the aligned address inside it where data
// goes.
struct bio_parked_t {
    uint32_t size; // 0: empty entry
    void* raw;
    uint8_t* buf;
};

// State of one open stream. The tuning fields are copies taken from g_bio at open, so a later
// module-wide change leaves streams that are already open as they are.
struct bio_inst_t {
    uint8_t index;
    uint8_t in_use;
    uint8_t sync_enable;
    uint8_t speed_check;
    ff_file_t* file;
    // Measured once at open; reads and writes here do not update it.
    int64_t length;
    void* raw;
    uint8_t* buf;
    uint32_t capacity;
    // Bytes at the start of buf that the file has not received yet; stays between 0 and capacity.
    uint32_t pending;
    // File writes made by bio_write since the last sync, counted only while sync_size is below
    // capacity.
    uint32_t counted_writes;
    // Bytes accepted by bio_write since the last sync, including those still waiting in buf.
    uint32_t written_since_flush;
    uint32_t sync_size, sync_count, sync_bytes;
    uint32_t speed_min, speed_thr;
    uint32_t win_bytes, win_time;
    uint8_t samples, skip, reported;
    // Both count slow measuring windows: the number allowed in a row, and the current run.
    uint16_t tolerated_slow, slow;
};
// Instances live in pool memory that is only zeroed with memset and never constructed, so a member
// that needs a constructor would break them.
static_assert(std::is_trivially_copyable_v<bio_inst_t>);

// Settings and storage shared by all streams of this kind. The tuning values serve as the template
// for each new instance, and parked has max_inst entries.
struct bio_module_t {
    mw_stream_module_t m;
    uint32_t sync_size, sync_count, sync_bytes;
    uint8_t sync_enable, speed_check, samples_per, speed_skip;
    uint32_t speed_min, speed_thr, limit_rate, period, buf_size;
    bio_parked_t* parked;
    void* parked_raw;
};

constexpr bio_module_t BIO_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 2, .mtx = 0, .pool = nullptr, .pool_raw = nullptr},
    .sync_size = 128, .sync_count = 7680, .sync_bytes = 0x04000000, .sync_enable = 1, .speed_check = 1,
    .samples_per = 1, .speed_skip = 3, .speed_min = 65536, .speed_thr = 2621440, .limit_rate = 1500000,
    .period = 2000, .buf_size = 0x80000, .parked = nullptr, .parked_raw = nullptr,
};
bio_module_t g_bio = BIO_DEFAULTS;

bio_inst_t* pool() { return static_cast<bio_inst_t*>(g_bio.m.pool); }

// Common entry check of the stream calls. bio_close sets ctx->inst to null, so a call on a closed
// stream ends here with a message and a null result.
bio_inst_t* inst_of(mw_stream_t* ctx, const char* null_msg)
{
    if (!ctx) {
        printk("%s", null_msg);
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO buffile io private_context of stream has NULL");
        return nullptr;
    }
    return static_cast<bio_inst_t*>(ctx->inst);
}

// Writes the gathered bytes; false when the file took fewer.
bool flush_pending(bio_inst_t* in)
{
    // An empty buffer counts as success without touching the file, so callers can flush
    // unconditionally.
    if (!in->pending)
        return true;
    if (ff_fwrite(in->buf, 1, in->pending, in->file) != int(in->pending))
        return false;
    // Reset only after the full count was written; on a short write pending keeps its value and
    // the caller returns an error.
    in->pending = 0;
    return true;
}

// Measures a sample of the large transfers. After each measured one, speed_skip transfers are
// passed over; samples_per measured ones form a window whose rate is compared with the threshold.
// With the defaults of 3 and 1, every fourth timed transfer is a window of its own.
void speed_watch(bio_inst_t* in, uint32_t t0, uint32_t bytes)
{
    if (in->skip) {
        --in->skip;
        return;
    }
    const uint32_t elapsed = mw_stream_now_ms() - t0;
    in->win_bytes += bytes;
    in->win_time += elapsed;
    ++in->samples;
    in->skip = g_bio.speed_skip;
    if (in->samples != g_bio.samples_per)
        return;
    const uint32_t speed = mw_stream_rate(in->win_bytes, in->win_time);
    // Only an unbroken run of slow windows counts, since one fast window sets slow back to 0. With
    // 6 tolerated, the seventh slow window in a row raises the event.
    if (speed < in->speed_thr) {
        ++in->slow;
        if (in->slow > in->tolerated_slow && !in->reported) {
            printk("TAVO bufIO: IO speed %d lower than %d (in byte/sec), count %d", int(speed), int(in->speed_thr),
                   int(in->slow));
            printk("TAVO bufIO: sent interrupt message");
            mw_stream_app_event(MW_EVT_STORAGE_SLOW);
            // Stays set until the next open, so a stream sends the event at most once.
            in->reported = 1;
        }
    } else {
        in->slow = 0;
    }
    // The next window starts empty whatever the result of this one was.
    in->samples = 0;
    in->win_bytes = in->win_time = 0;
}

// Sets up mutex and instance pool through the shared helper, then the table of parked buffers with
// one entry per possible instance.
int bio_init()
{
    if (mw_stream_module_init(g_bio.m, sizeof(bio_inst_t),
                              {"TAVO BUFFER IO stream was inited before", "TAVO BUFFER IO stream can't create mutex",
                               "TAVO BUFFER IO stream allocate context fail"}) != 0)
        return -1;
    void* parked = nullptr;
    const uint32_t bytes = uint32_t(sizeof(bio_parked_t) * g_bio.m.max_inst);
    if (mw_stream_mem_get(&parked, &g_bio.parked_raw, bytes) != 0) {
        printk("TAVO BUFFER IO stream allocate context fail");
        g_bio.m.inited = 0;
        return -1;
    }
    // Zeroing makes each size 0, which is how the searches recognise an empty entry.
    std::memset(parked, 0, bytes);
    g_bio.parked = static_cast<bio_parked_t*>(parked);
    return 0;
}

// With a stream the change applies to that instance only; without one it changes the module
// settings that later opens copy. The shared tuning ids are tried first, and the switch handles
// what is left.
int bio_set_param(mw_stream_t* ctx, uint32_t id, mw_arg_t value)
{
    const auto v = uint32_t(value);
    if (ctx) {
        auto* in = static_cast<bio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO BUFFER IO stream no instance");
            return -1;
        }
        if (mw_stream_tuning_set(*in, id, v, 0))
            return 0;
        switch (id) {
        default: printk("TAVO BUFFER IO stream PARAM_SET ID unknown"); return -1;
        }
    }
    mw_stream_lock lock(g_bio.m);
    if (mw_stream_tuning_set(g_bio, id, v, 0))
        return 0;
    switch (id) {
    case MW_STREAM_BUF_SIZE: g_bio.buf_size = v; return 0;
    case MW_STREAM_INSTANCE_NUM:
        // Pool and parked table are sized from max_inst at init, and the loops run up to max_inst.
        // Raising it afterwards would make them index past the end of both arrays.
        if (g_bio.m.pool) {
            printk("TAVO BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register");
            return -1;
        }
        g_bio.m.max_inst = uint8_t(v);
        return 0;
    default: printk("TAVO BUFFER IO stream PARAM_SET ID unknown"); return -1;
    }
}

int bio_get_param(mw_stream_t* ctx, uint32_t id, mw_arg_t* out)
{
    if (!out)
        return -1;
    if (ctx) {
        auto* in = static_cast<bio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO BUFFER IO stream no instance");
            return -1;
        }
        if (mw_stream_tuning_get(*in, id, out))
            return 0;
        switch (id) {
        // The capacity this stream got at open, which can differ from the module's buf_size if
        // that was changed since.
        case MW_STREAM_BUF_SIZE: *out = in->capacity; return 0;
        case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<mw_arg_t>(in->buf); return 0;
        case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<mw_arg_t>(in->file); return 0;
        case MW_STREAM_RAW_ADDR: *out = reinterpret_cast<mw_arg_t>(in->raw); return 0;
        default: printk("TAVO BUFFER IO stream PARAM_GET ID unknown"); return -1;
        }
    }
    mw_stream_lock lock(g_bio.m);
    if (mw_stream_tuning_get(g_bio, id, out))
        return 0;
    switch (id) {
    case MW_STREAM_BUF_SIZE: *out = g_bio.buf_size; return 0;
    case MW_STREAM_INSTANCE_NUM: *out = g_bio.m.max_inst; return 0;
    default: printk("TAVO BUFFER IO stream PARAM_GET ID unknown"); return -1;
    }
}

// An open refused after the file was opened closes it again, so no file slot is lost.
int refuse_open(bio_inst_t* in, const char* msg)
{
    printk("%s", msg);
    if (in->file)
        ff_fclose(in->file);
    mw_stream_inst_clear(in);
    return -1;
}

// Claims a slot, opens the file, finds a buffer and copies the tuning, all under the module lock
// because the pool and the parked table are shared. Failures after the claim leave through
// refuse_open.
int bio_open(mw_stream_t* ctx, const void* name, const void* mode)
{
    if (!ctx) {
        printk("TAVO BUFFER IO stream context of stream has NULL in open");
        return -1;
    }
    if (!g_bio.m.inited)
        return -1;
    mw_stream_lock lock(g_bio.m);
    bio_inst_t* in = mw_stream_claim(pool(), g_bio.m.max_inst);
    if (!in) {
        printk("TAVO BUFFER IO stream has too many instances");
        return -1;
    }
    in->file = ff_fopen(name, mode);
    if (!in->file)
        return refuse_open(in, "TAVO BUFFER IO stream can't open file");
    in->capacity = g_bio.buf_size;
    // Must be ruled out before going on: 0 would match an empty parked entry in the search below,
    // and it would be the divisor in the tolerated_slow formula.
    if (in->capacity == 0)
        return refuse_open(in, "TAVO BUFFER IO stream capacity is 0, pls set value");
    // Only an exact size match is reused: a parked buffer of 524288 bytes does not serve an open
    // that wants 262144.
    bio_parked_t* take = nullptr;
    for (int i = 0; i < g_bio.m.max_inst; ++i)
        if (g_bio.parked[i].size == in->capacity) {
            take = &g_bio.parked[i];
            break;
        }
    if (take) {
        // Ownership moves to the instance and the entry is emptied, so two streams cannot get the
        // same buffer.
        in->raw = take->raw;
        in->buf = take->buf;
        *take = bio_parked_t{};
    } else {
        void* buf = nullptr;
        if (mw_stream_mem_get(&buf, &in->raw, in->capacity) != 0)
            return refuse_open(in, "TAVO BUFFER IO stream mem allocate fail");
        in->buf = static_cast<uint8_t*>(buf);
    }
    in->sync_enable = g_bio.sync_enable;
    in->sync_size = g_bio.sync_size;
    in->sync_count = g_bio.sync_count;
    in->sync_bytes = g_bio.sync_bytes;
    in->speed_check = g_bio.speed_check;
    in->speed_min = g_bio.speed_min;
    in->speed_thr = g_bio.speed_thr;
    // Buffers per second at limit_rate, rounded, times the period in rounded seconds. With the
    // defaults, (1500000 + 262144) / 524288 gives 3 and (2000 + 500) / 1000 gives 2, so 6 slow
    // windows are tolerated. A buffer more than twice limit_rate makes the first factor 0, and
    // then the first slow window already reports.
    in->tolerated_slow =
        uint16_t(((g_bio.limit_rate + in->capacity / 2) / in->capacity) * ((g_bio.period + 500) / 1000));
    in->pending = in->counted_writes = in->written_since_flush = 0;
    in->win_bytes = in->win_time = 0;
    in->samples = in->reported = 0;
    in->slow = 0;
    // The first large transfers after an open are left out of the measurement too.
    in->skip = g_bio.speed_skip;
    // The size is asked for by name, not through the open handle; a negative answer is stored as
    // length 0.
    in->length = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(name), 0);
    if (in->length < 0)
        in->length = 0;
    // ctx is written only once nothing can fail any more, so a refused open leaves it untouched.
    ctx->kind = MW_STREAM_TAG_BIO;
    ctx->inst = in;
    return 0;
}

int bio_close(mw_stream_t* ctx)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in close");
    if (!in)
        return -1;
    mw_stream_lock lock(g_bio.m);
    // Gathered bytes must reach the file while it is still open. If that fails, the function
    // returns before closing, and the stream keeps its file, buffer and instance.
    if (!flush_pending(in)) {
        printk("TAVO BUFFER IO stream write size not match in close");
        return -1;
    }
    const int rval = ff_fclose(in->file);
    if (rval < 0) {
        printk("TAVO BUFFER IO stream file close fail");
        return rval;
    }
    bool parked = false;
    // A buffer listed twice could later be handed to two streams, so the table is searched for it
    // before a free entry is taken.
    for (int i = 0; i < g_bio.m.max_inst && !parked; ++i)
        if (g_bio.parked[i].size && g_bio.parked[i].buf == in->buf) {
            printk("TAVO asyncIO: The memory had been put in the temporary pool before.");
            parked = true;
        }
    for (int i = 0; i < g_bio.m.max_inst && !parked; ++i)
        if (!g_bio.parked[i].size) {
            g_bio.parked[i] = bio_parked_t{.size = in->capacity, .raw = in->raw, .buf = in->buf};
            parked = true;
        }
    if (!parked) {
        printk("TAVO asyncIO: No more temporary pool support, Pls check it");
        // Not kept anywhere: given back rather than lost.
        mw_stream_mem_rel(in->raw);
    }
    mw_stream_inst_clear(in);
    // Makes any further call on this stream stop in inst_of.
    ctx->inst = nullptr;
    return 0;
}

int32_t bio_read(mw_stream_t* ctx, int32_t size, void* dst)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in read");
    if (!in || size < 0 || (!dst && size))
        return -1;
    // Transfers below speed_min are not timed, so small requests do not weigh on the measured
    // rate.
    const bool timed = in->speed_check && uint32_t(size) >= in->speed_min;
    const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
    const int n = ff_fread(dst, 1, uint32_t(size), in->file);
    // A short read is accepted only at the end of the file: asking for 100 bytes with 40 left
    // returns 40. A negative result is an error even there.
    if (n != size && !(n >= 0 && ff_feof(in->file) == 1)) {
        printk("TAVO file stream can't read enough data pf_errnum= %d", fsrpc_errnum());
        return -1;
    }
    if (timed)
        speed_watch(in, t0, uint32_t(n));
    return n;
}

// Flushes if the block does not fit behind the pending bytes, then copies it into the buffer or,
// if it is larger than the whole buffer, writes it straight to the file.
int32_t bio_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in write");
    if (!in || size < 0 || (!src && size))
        return -1;
    const auto usize = uint32_t(size);
    const bool timed = in->speed_check && usize >= in->speed_min;
    const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
    const bool counts = in->sync_enable && in->sync_size < in->capacity;
    // The sum is taken in 64 bits so it cannot wrap. With capacity 524288 and 524000 pending, 288
    // more bytes still fit exactly; 500 more cause a flush and then sit at the start of the
    // buffer, leaving pending at 500.
    if (uint64_t(in->pending) + usize > in->capacity) {
        if (counts)
            ++in->counted_writes;
        if (!flush_pending(in)) {
            printk("TAVO BUFFER IO stream str_bio_write write size not match");
            return -1;
        }
    }
    // Such a block also met the condition above, so the buffer is empty by now and the file order
    // is kept.
    if (usize > in->capacity) {
        if (counts)
            ++in->counted_writes;
        if (ff_fwrite(src, 1, usize, in->file) != size) {
            printk("TAVO BUFFER IO stream str_bio_write write size not match");
            return -1;
        }
    } else {
        // Here pending + usize is at most capacity, either from the start or because the flush set
        // pending to 0.
        std::memcpy(in->buf + in->pending, src, usize);
        in->pending += usize;
    }
    if (timed)
        speed_watch(in, t0, usize);
    if (in->sync_enable) {
        in->written_since_flush += usize;
        // Whichever limit is reached first triggers the sync, and both counters restart together.
        // The defaults are 67108864 bytes or 7680 counted writes.
        if (in->written_since_flush >= in->sync_bytes || in->counted_writes >= in->sync_count) {
            ff_fsync(in->file);
            in->written_since_flush = 0;
            in->counted_writes = 0;
        }
    }
    return size;
}

int bio_seek(mw_stream_t* ctx, int64_t offset, int32_t origin)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in seek");
    if (!in)
        return -1;
    // Must come before the position moves, or the gathered bytes would land at the new place
    // instead of where they were written.
    if (!flush_pending(in)) {
        printk("TAVO BUFFER IO stream str_bio_seek write size not match");
        return -1;
    }
    const int rval = ff_fseek(in->file, int32_t(offset), origin);
    if (rval < 0)
        printk("TAVO BUFFER IO stream str_bio_seek fail");
    return rval;
}

int bio_get_eos(mw_stream_t* ctx)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in geteos");
    if (!in)
        return -1;
    const int r = ff_feof(in->file);
    if (r < 0)
        printk("TAVO BUFFER IO stream get eos fail");
    return r;
}

int64_t bio_get_pos(mw_stream_t* ctx)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in getpos");
    if (!in)
        return -1;
    const int64_t r = ff_ftell(in->file);
    if (r == -1)
        printk("TAVO BUFFER IO stream getpos fail");
    return r;
}

int64_t bio_get_length(mw_stream_t* ctx)
{
    bio_inst_t* in = inst_of(ctx, "TAVO BUFFER IO stream context is NULL in getlength");
    if (!in)
        return -1;
    if (!in->file) {
        printk("TAVO BUFFER IO stream getlength: no file");
        return -1;
    }
    return in->length;
}

int bio_func(uint32_t code, mw_arg_t arg)
{
    if (!g_bio.m.inited)
        return -1;
    mw_stream_lock lock(g_bio.m);
    switch (code) {
    // Reads and writes are finished when they return, so there is nothing to wait for.
    case MW_STREAM_FN_WAIT_DONE: return 0;
    // Frees only buffers of closed streams, since open takes a buffer out of the table. An entry
    // whose release fails is kept, the loop goes on with the rest, and the result is -1.
    case MW_STREAM_FN_RELEASE_POOL: {
        int rval = 0;
        for (int i = 0; i < g_bio.m.max_inst; ++i) {
            bio_parked_t& e = g_bio.parked[i];
            if (!e.size)
                continue;
            if (mw_stream_mem_rel(e.raw) != 0) {
                printk("TAVO BUFFER IO stream release mem fail ");
                rval = -1;
                continue;
            }
            printk("TAVO BUFFER IO stream release mem");
            e = bio_parked_t{};
        }
        return rval;
    }
    case MW_STREAM_FN_PENDING: {
        // arg is the instance pointer itself, not the stream. The answer is the room left in the
        // buffer: 524288 with 500 pending gives 523788.
        auto* in = reinterpret_cast<bio_inst_t*>(arg);
        return in ? int(in->capacity - in->pending) : -1;
    }
    case MW_STREAM_FN_GET_KIND: return 1;
    default: printk("TAVO BUFFER IO stream special function ID unknown"); return -1;
    }
}

} // namespace

const mw_stream_ops_t mw_stream_bio_ops = {
    .init = bio_init, .set_param = bio_set_param, .get_param = bio_get_param, .open = bio_open,
    .close = bio_close, .read = bio_read, .write = bio_write, .seek = bio_seek, .get_eos = bio_get_eos,
    .get_pos = bio_get_pos, .get_length = bio_get_length, .func = bio_func,
};

// Overwrites the pointers and the mutex id without releasing anything, so it fits only when what
// they refer to no longer exists.
void mw_stream_bio_reset() { g_bio = BIO_DEFAULTS; }
