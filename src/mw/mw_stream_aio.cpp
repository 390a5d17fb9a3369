// The asynchronous file stream, writing side: write copies into a ring of banks, and the
// instance's task "Async File IO Manager" writes full banks to the file, seeks, flushes, closes
// and watches the card's speed.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff_names.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/mw_stream_aio.h"
#include "src/mw/mw_sys.h"

namespace {

// Power-on values, copied whole into g_aio by the reset. Rates are in bytes per second and period
// is in milliseconds. The sync limits mean a sync after 0x04000000 bytes written, or after 7680
// counted client writes if that comes first.
constexpr aio_module_t AIO_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 2, .mtx = 0, .pool = nullptr, .pool_raw = nullptr},
    .starting = nullptr, .sync_bytes = 0x04000000, .sync_count = 7680, .sync_size = 128, .prio = 56,
    .allocated = 0, .speed_check = 1, .speed_min = 65536, .speed_thr = 2621440, .min_rate = 250000,
    .limit_rate = 1500000, .period = 1000, .samples_per = 1, .speed_skip = 3, .speed_on = 0, .align = 1024,
    .parked = nullptr, .parked_raw = nullptr,
};

aio_inst_t* pool() { return static_cast<aio_inst_t*>(g_aio.m.pool); }

// A context keeps its instance after close, so a result here does not prove that a file is open;
// callers test users or file themselves.
aio_inst_t* inst_of(mw_stream_t* ctx, const char* null_msg)
{
    if (!ctx) {
        printk("%s", null_msg);
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO async io private_context of stream has NULL");
        return nullptr;
    }
    return static_cast<aio_inst_t*>(ctx->inst);
}

void set_bits(aio_inst_t* in, FLGPTN bits) { set_flg(in->flg, bits); }
// clr_flg takes the mask of bits to keep, hence the complement.
void clear_bits(aio_inst_t* in, FLGPTN bits) { clr_flg(in->flg, ~bits); }

// Covers all AIO_MAX_BANKS entries, not just the bank_count in use, so a waiter is woken whichever
// bank it waits for.
void set_every(aio_inst_t* in, bool free_bits)
{
    for (int b = 0; b < AIO_MAX_BANKS; ++b)
        set_bits(in, free_bits ? in->banks[b].free_bit : in->banks[b].full_bit);
}

// Moves both prod and cons round the ring: with 4 banks, 3 is followed by 0.
int next_bank(const aio_inst_t* in, int b) { return (b + 1) % in->bank_count; }

// Waits for a bank bit and takes it.
ER take_bit(aio_inst_t* in, FLGPTN bit, TMO tmo)
{
    FLGPTN got = 0;
    // The wait leaves the flag as it is. Clearing on wake-up through the wait mode would wipe the
    // whole pattern, with the other banks' bits and the activity bits, so just the one bit is
    // cleared afterwards, and not at all on a timeout.
    const ER er = tmo == TMO_FEVR ? wai_flg(in->flg, bit, TWF_ORW, &got) : twai_flg(in->flg, bit, TWF_ORW, &got, tmo);
    if (er == E_OK)
        clear_bits(in, bit);
    return er;
}

// The task's way out of a failed transfer: the client's waits end, the instance is freed.
void task_fail(aio_inst_t* in, const char* msg, uint8_t bit, bool report)
{
    // A client blocked in take_bit wakes at once instead of running into its timeout. It therefore
    // has to look at users and err after a successful wait, as aio_write does.
    set_every(in, true);
    printk(msg, fsrpc_errnum());
    in->err |= bit;
    in->users = 0;
    aio_park(in);
    // With this bit clear the task sleeps at the top of its loop. It is not ended, so the next
    // open of the instance can use it again.
    clear_bits(in, AFILE_ACT_NONSTOP);
    // The flag is shared with aio_speed_check and cleared by aio_open, so one open file leads to
    // one report at most, either a failed write or a slow card.
    if (report && !in->reported) {
        mw_recorder_cmd(MW_REC_CMD_WRITE_FAILED, 0, 0);
        in->reported = 1;
    }
}

// One pass deals with the bank at cons: wait for its full bit, do a pending seek, then close or
// write, and give the bank back through its free bit. The bank carries its own file, so banks of
// an earlier file and a newer one can stand in the ring together.
void writer_step(aio_inst_t* in)
{
    aio_bank_t* b = &in->banks[in->cons];
    if (!in->users) {
        printk("str_async_io_task_write unused");
        goto done;
    }
    // There is no timeout: the task rests here until the client hands a bank over by filling,
    // closing, seeking or flushing.
    if (take_bit(in, b->full_bit, TMO_FEVR) != E_OK)
        printk("TAVO ASYNC IO stream wat_flg rp func fail, bank=%d", int(in->cons));
    // Cleared only once a bank has arrived. While the task merely waits for one, DONE stays set,
    // so aio_seek, which waits for DONE, is not held up by an idle task.
    clear_bits(in, AFILE_ACT_DONE);
    {
        const int32_t n = b->size;
        // The seek goes before the bank's data, because aio_seek marks an empty bank and the
        // writes that follow fill it; those bytes belong at the new position.
        if (b->seek_req) {
            if (ff_fseek(b->file, b->seek_offset, b->seek_origin) < 0) {
                task_fail(in, "TAVO asyncIO: ff_fseek failed. pf_errnum= %d", AIO_ERR_SEEK, false);
                goto done;
            }
            b->seek_req = 0;
        }
        if (b->close_req) {
            // The closing bank also carries the tail of the file. With banks of 131072 bytes, a
            // file of 300000 bytes fills two banks and leaves 37856 bytes to be written here.
            if (n > 0 && ff_fwrite(b->buf, 1, uint32_t(n), b->file) != n) {
                task_fail(in, "TAVO asyncIO: ff_fwrite failed. data pf_errnum= %d", AIO_ERR_WRITE, true);
                goto done;
            }
            b->close_req = 0;
            b->size = 0;
            if (ff_fclose(b->file) < 0)
                printk("TAVO asyncIO: ff_fclose failed in writing task");
            // The client may already have opened its next file on this instance; in->file then
            // names that one and must stay.
            if (in->file == b->file)
                in->file = nullptr;
            // aio_open raises users under the same lock, so the test for the last file cannot
            // cross with a new open.
            mw_stream_lock lock(g_aio.m);
            in->cons = uint8_t(next_bank(in, in->cons));
            set_bits(in, b->free_bit);
            --in->inflight;
            const uint8_t was = in->users;
            --in->users;
            // At 1 this was the last file: the task is paused and the buffer parked for the next
            // open. At 2 the next file is already using the ring, so users drops to 1 and
            // everything keeps running.
            if (was == 1) {
                clear_bits(in, AFILE_ACT_NONSTOP);
                aio_park(in);
                in->users = 0;
            }
            goto done;
        }
        // Full banks that follow this one in the buffer and are already handed over go out in the
        // same write: each call through the file system costs, and a recording that fell behind
        // has several waiting.
        int count = 1;
        int32_t total = n;
        if (n > 0) {
            T_RFLG r{};
            ref_flg(in->flg, &r);
            // The scan stops at the end of the buffer and does not wrap, since the last bank and
            // bank 0 are not neighbours in memory. With 4 banks and cons at 1, banks 1 to 3 can go
            // out together, but bank 3 followed by bank 0 takes two writes.
            for (int k = in->cons + 1; k < in->bank_count; ++k) {
                const aio_bank_t& nb = in->banks[k];
                // Both the bank before and the one being added must be full. A short bank, such as
                // one sent early by a flush, would leave a gap of stale bytes in the middle of a
                // joined write. A seek, a close or another file needs a pass of its own.
                if (!(r.flgptn & nb.full_bit) || nb.seek_req || nb.close_req || nb.file != b->file ||
                    uint32_t(nb.size) != in->bank_size || uint32_t(b[count - 1].size) != in->bank_size)
                    break;
                // Takes the bit that a later pass would have waited for; the loop at the end moves
                // cons past these banks too.
                clear_bits(in, nb.full_bit);
                total += nb.size;
                ++count;
            }
            const bool timed = in->speed_check && g_aio.speed_on;
            const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
            // With an item size of 1 the result is a byte count, so a short write counts as a
            // failure as well.
            if (ff_fwrite(b->buf, 1, uint32_t(total), b->file) != total) {
                task_fail(in, "TAVO asyncIO: ff_fwrite failed. pf_errnum= %d", AIO_ERR_WRITE, true);
                goto done;
            }
            if (timed) {
                // One measurement per bank, each with its share of the time.
                const uint32_t elapsed = mw_stream_now_ms() - t0;
                // Two banks of 131072 bytes written in 100 ms count as two samples of 50 ms each.
                // The product is formed in 64 bits because 131072 times 32768 ms already exceeds
                // 32 bits.
                for (int k = 0; k < count; ++k) {
                    const auto bytes = uint32_t(b[k].size);
                    if (bytes <= in->speed_min)
                        continue;
                    // aio_open and aio_speed_check both load skip, so with the default of 3 one
                    // large bank in four is measured.
                    if (in->skip)
                        --in->skip;
                    else
                        aio_speed_check(in, uint32_t(uint64_t(elapsed) * bytes / uint32_t(total)), bytes);
                }
            }
            in->written_since_flush += uint32_t(total);
            // counted_writes is raised by the client in aio_write and tested here. With the
            // defaults, 7680 writes of 1000 bytes trigger a sync at about 7.7 MB, long before the
            // byte limit of 64 MB.
            if (in->written_since_flush >= in->sync_bytes || in->counted_writes >= in->sync_count) {
                if (ff_fsync(b->file) < 0) {
                    task_fail(in, "TAVO asyncIO: ff_fsync failed. pf_errnum= %d", AIO_ERR_SYNC, false);
                    goto done;
                }
                in->counted_writes = in->bytes_since_count = in->written_since_flush = 0;
            }
        }
        // A bank handed over without data (none is, in the client's flow) still moves the ring on,
        // so the producer and the task never lose step.
        // The banks are given back in one flag call, so the client wakes once for all of them.
        FLGPTN freed = 0;
        // size goes to zero before the free bit is set, because the client appends at b->size as
        // soon as it has the bank. cons moves by as many banks as were joined above.
        for (int k = 0; k < count; ++k) {
            aio_bank_t* done_bank = &in->banks[in->cons];
            done_bank->size = 0;
            in->cons = uint8_t(next_bank(in, in->cons));
            freed |= done_bank->free_bit;
            --in->inflight;
        }
        // With users at 0 the instance was given up during the write, and its banks are not
        // offered again.
        if (in->users)
            set_bits(in, freed);
    }
done:
    // Every way out of the step passes here. Without DONE a client in aio_seek, which waits for it
    // without a timeout, would stay blocked.
    if (set_flg(in->flg, AFILE_ACT_DONE) != E_OK) {
        printk("TAVO asyncIO: set_flg  AFILE_ACT_DONE failed");
        in->err |= AIO_ERR_FLAG;
    }
}

void aio_task(VP_INT)
{
    // The task is created without an argument and finds its instance here. started, set below,
    // tells start_task that the pointer has been read and may be replaced.
    aio_inst_t* in = g_aio.starting;
    if (set_flg(in->flg, AFILE_ACT_DONE) != E_OK) {
        printk("TAVO asyncIO: set_flg AFILE_ACT_DONE failed in the beginning of the task");
        aio_park(in);
        in->users = 0;
        return;
    }
    in->started = 1;
    for (;;) {
        FLGPTN got = 0;
        // The bit is not cleared by the wait, so while it is set the loop runs step after step;
        // clearing it from either side pauses the task here.
        if (wai_flg(in->flg, AFILE_ACT_NONSTOP, TWF_ORW, &got) != E_OK)
            return;
        // Looked up on each round, because the same task serves the instance whether its next file
        // is opened for writing or reading.
        if (in->mode == AIO_MODE_WRITE)
            writer_step(in);
        else
            aio_reader_step(in);
    }
}

int aio_init()
{
    if (mw_stream_module_init(g_aio.m, sizeof(aio_inst_t),
                              {"TAVO asyncIO init: initialized before", "TAVO asyncIO init: creating mutex failed",
                               "TAVO asyncIO init: allocating context failed"}) != 0)
        return -1;
    void* parked = nullptr;
    // The table has one entry per instance, so the instance count must be settled before this
    // point; aio_set_param refuses to change it once the pool exists.
    const uint32_t bytes = uint32_t(sizeof(aio_parked_t) * g_aio.m.max_inst);
    if (mw_stream_mem_get(&parked, &g_aio.parked_raw, bytes) != 0) {
        printk("TAVO asyncIO init: allocating temp pool failed");
        // Takes the module out of use: aio_open and aio_func refuse while inited is 0.
        g_aio.m.inited = 0;
        return -1;
    }
    // A size of 0 marks an entry as empty, so zeroing is what empties the table.
    std::memset(parked, 0, bytes);
    g_aio.parked = static_cast<aio_parked_t*>(parked);
    g_aio.starting = nullptr;
    for (int i = 0; i < g_aio.m.max_inst; ++i) {
        pool()[i].index = uint8_t(i);
        pool()[i].bank_count = 4;
    }
    return 0;
}

int aio_set_param(mw_stream_t* ctx, uint32_t id, mw_arg_t value)
{
    const auto v = uint32_t(value);
    // With a context the value goes to that instance and lasts until a fresh open copies the
    // module's settings over it. Without one it changes the module's defaults, which later opens
    // pick up.
    if (ctx) {
        auto* in = static_cast<aio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO asyncIO set: no instance");
            return -1;
        }
        if (mw_stream_tuning_set(*in, id, v, g_aio.min_rate))
            return 0;
        switch (id) {
        case MW_STREAM_SPEED_SKIP: in->skip = uint8_t(v); return 0;
        default: printk("TAVO asyncIO set: unknown parameter"); return -1;
        }
    }
    mw_stream_lock lock(g_aio.m);
    if (mw_stream_tuning_set(g_aio, id, v, g_aio.min_rate))
        return 0;
    switch (id) {
    case MW_STREAM_SPEED_SKIP: g_aio.speed_skip = uint8_t(v); return 0;
    case MW_STREAM_INSTANCE_NUM:
        if (g_aio.m.pool) {
            printk("TAVO asyncIO set: MW_STREAM_INSTANCE_NUM is registered before");
            return -1;
        }
        g_aio.m.max_inst = uint8_t(v);
        return 0;
    // The rates come in bits per second and are kept in bytes: 12000000 becomes the 1500000 of the
    // default limit_rate.
    case MW_STREAM_SPEED_MIN_RATE: g_aio.min_rate = v / 8; return 0;
    case MW_STREAM_SPEED_LIMIT_RATE: g_aio.limit_rate = v / 8; return 0;
    case MW_STREAM_SPEED_PERIOD: g_aio.period = v; return 0;
    case MW_STREAM_BUF_ALIGN:
        // Zero passes the remainder test, so it is refused by itself; align is a divisor in
        // get_buffer and aio_open.
        if (v == 0 || v % 32) {
            printk("TAVO asyncIO set: %u is not 32-byte aligned", v);
            return -1;
        }
        g_aio.align = v;
        return 0;
    default: printk("TAVO asyncIO set: unknown parameter"); return -1;
    }
}

int aio_get_param(mw_stream_t* ctx, uint32_t id, mw_arg_t* out)
{
    if (!out)
        return -1;
    if (ctx) {
        auto* in = static_cast<aio_inst_t*>(ctx->inst);
        if (!in) {
            printk("TAVO asyncIO get: no instance");
            return -1;
        }
        if (mw_stream_tuning_get(*in, id, out))
            return 0;
        switch (id) {
        case MW_STREAM_BUF_SIZE: *out = in->buf_size; return 0;
        case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<mw_arg_t>(in->buf); return 0;
        case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<mw_arg_t>(in->file); return 0;
        case MW_STREAM_BANK_NUM: *out = mw_arg_t(in->bank_count); return 0;
        default: printk("TAVO asyncIO get: unknown parameter"); return -1;
        }
    }
    mw_stream_lock lock(g_aio.m);
    if (mw_stream_tuning_get(g_aio, id, out))
        return 0;
    switch (id) {
    case MW_STREAM_INSTANCE_NUM: *out = g_aio.m.max_inst; return 0;
    default: printk("TAVO asyncIO get: unknown parameter"); return -1;
    }
}

// Frees an instance whose open failed.
int open_refused(aio_inst_t* in)
{
    // Only the claim on the instance is dropped. A buffer allocated during this open has to be
    // parked by the caller first, or no table entry would lead to it.
    in->users = 0;
    return -1;
}

// Step 3 of the open: a buffer for the instance, parked or new. 0, or -1 after the message.
int get_buffer(aio_inst_t* in, bool& fresh)
{
    // The choice goes in order: a parked buffer of exactly the wanted size, then a new one if
    // nothing is parked or memory is plentiful, then the largest parked one. The parked entry
    // stays in the table until clear_parked_entry, so an open refused in between loses nothing.
    fresh = false;
    aio_parked_t* exact = nullptr;
    aio_parked_t* largest = nullptr;
    for (int i = 0; i < g_aio.m.max_inst; ++i) {
        aio_parked_t& e = g_aio.parked[i];
        if (!e.size)
            continue;
        if (!exact && e.size == in->buf_size)
            exact = &e;
        if (!largest || e.size > largest->size)
            largest = &e;
    }
    aio_parked_t* take = exact;
    if (!take) {
        // Signed 64-bit, so having less free memory than the reserve gives a negative number
        // instead of a huge one. With 524288 bytes parked, a new buffer needs more than 1048576
        // bytes beyond the reserve.
        const int64_t spare = int64_t(mw_stream_mem_largest()) - int64_t(AIO_RESERVE);
        const bool alloc = !largest || (in->buf_size != 0 && g_aio.allocated < g_aio.m.max_inst &&
                                        spare > 2 * int64_t(largest->size));
        if (!alloc) {
            take = largest;
        } else {
            const uint32_t align = g_aio.align;
            if (in->buf_size == 0 || in->buf_size % align) {
                printk("TAVO asyncIO open: buf_size is not %ubytes aligned", align);
                return -1;
            }
            const int64_t largest_free = mw_stream_mem_largest();
            const int64_t avail = largest_free - int64_t(AIO_RESERVE);
            if (avail < 0) {
                printk("TAVO ASYNC IO stream buffer not enought mem size =%d and reserve_system_size =%d size_check=%d",
                       int(largest_free), int(in->buf_size), int(avail));
                return -1;
            }
            printk("TAVO ASYNC IO stream buffer mem size =%d and need_size =%d size_check=%d", int(largest_free),
                   int(in->buf_size), int(avail));
            // Halves the request until it fits with its alignment margin. With 300000 bytes
            // available and align 1024, 524288 is too much and 262144 plus 1024 fits. It gives up
            // once the half is no longer a multiple of align, as at 512.
            while (int64_t(in->buf_size) + align > avail) {
                in->buf_size /= 2;
                if (in->buf_size == 0 || in->buf_size % align) {
                    printk("TAVO ASYNC IO stream buffer not enought mem size =%d and reserve_system_size =%d "
                           "size_check=%d",
                           int(largest_free), int(in->buf_size), int(avail));
                    return -1;
                }
            }
            void* aligned = nullptr;
            void* raw = nullptr;
            if (mw_stream_mem_get(&aligned, &raw, in->buf_size + align) != 0) {
                printk("TAVO asyncIO open: allocating buffer memory failed");
                return -1;
            }
            printk("TAVO ASYNC IO stream buffer mem allocate size = %d", int(in->buf_size));
            auto* base = static_cast<uint8_t*>(raw);
            in->raw = raw;
            // Moves the start up by 1 to align bytes: a remainder of 32 with align 1024 adds 992,
            // and an already aligned base adds the full 1024. That is why align extra bytes were
            // requested. raw is kept because the release needs the original pointer.
            in->buf = base + align - (reinterpret_cast<uintptr_t>(base) % align);
            ++g_aio.allocated;
            fresh = true;
            return 0;
        }
    }
    // The parked buffer's size and bank count replace the ones set for the instance, so the caller
    // may get a buffer smaller or larger than it asked for.
    in->raw = take->raw;
    in->buf = take->buf;
    in->buf_size = take->size;
    in->bank_count = take->banks;
    return 0;
}

void clear_parked_entry(const aio_inst_t* in)
{
    // Done late in the open, when the ring and the task are ready. If ff_fopen then fails for a
    // writing mode, aio_open parks the buffer again.
    for (int i = 0; i < g_aio.m.max_inst; ++i)
        if (g_aio.parked[i].size && g_aio.parked[i].buf == in->buf)
            g_aio.parked[i] = aio_parked_t{};
}

// Step 5: the instance's task, started once.
int start_task(aio_inst_t* in)
{
    // g_aio.starting is a single slot, so a task created earlier must have picked up its instance
    // before the slot is reused.
    while (g_aio.starting && !g_aio.starting->started)
        dly_tsk(1);
    g_aio.starting = in;
    // TA_WMUL lets several tasks wait on one flag: the client waits for a free bank while the
    // instance's task waits for a full one.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0) {
        printk("TAVO asyncIO open: creating flag failed");
        return -1;
    }
    // Stored before the task is created, since TA_ACT lets it run at once and its first action is
    // on this flag.
    in->flg = int16_t(flg);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = aio_task, .itskpri = g_aio.prio,
                      .stksz = 8192, .stk = nullptr};
    const ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0) {
        printk("TAVO asyncIO open: creating task failed");
        return -1;
    }
    in->tsk = int16_t(tsk);
    set_task_name(tsk, "Async File IO Manager");
    ff_set_unicode_mode(tsk, FF_MODE_ALWAYS);
    return 0;
}

int aio_open(mw_stream_t* ctx, const void* name, const void* mode)
{
    if (!ctx) {
        printk("TAVO asyncIO open: context of stream is NULL");
        return -1;
    }
    if (!g_aio.m.inited || !name || !mode)
        return -1;
    mw_stream_lock lock(g_aio.m);
    // The path is kept for WAIT_DONE in a fixed record: a longer one is refused, not cut.
    const auto* wname = static_cast<const char16_t*>(name);
    size_t len = 0;
    // The terminator has to fit as well, so the longest accepted name has AIO_NAME_UNITS - 1
    // units; the copy further down takes len + 1.
    while (len < AIO_NAME_UNITS && wname[len])
        ++len;
    if (len >= AIO_NAME_UNITS) {
        printk("TAVO asyncIO open: name too long");
        return -1;
    }
    aio_inst_t* in = nullptr;
    auto* bound = static_cast<aio_inst_t*>(ctx->inst);
    // The context's last file is closed for the client while the task is still writing it. The new
    // file joins the same ring and users becomes 2. The range test keeps out a pointer that does
    // not belong to this pool.
    if (bound && bound >= pool() && bound < pool() + g_aio.m.max_inst && bound->users) {
        // aio_close sets pos to 0, so another value means the client has moved in the file and not
        // closed it.
        if (bound->pos != 0) {
            printk("TAVO asyncIO open: Last file has not been closed yet.");
            return -1;
        }
        in = bound;
        ++in->users;
    } else {
        for (int i = 0; i < g_aio.m.max_inst; ++i) {
            if (!pool()[i].users) {
                in = &pool()[i];
                break;
            }
        }
        if (!in) {
            printk("TAVO asyncIO open: too many instances");
            return -1;
        }
        in->users = 1;
    }
    // SET_BANKS stores its argument unchecked, so the range is tested here, before the count
    // divides the buffer size and indexes the banks.
    if (in->bank_count > AIO_MAX_BANKS || in->bank_count < 1) {
        printk("TAVO asyncIO open: too many banks of each instance");
        return open_refused(in);
    }
    bool fresh = false;
    // Buffer and ring are set up for the first file only. With users at 2 the task is still
    // working through these banks, and they must not be touched.
    if (in->users == 1) {
        if (get_buffer(in, fresh) != 0)
            return open_refused(in);
        for (int b = 0; b < AIO_MAX_BANKS; ++b)
        {
            in->banks[b] = aio_bank_t{};
            // Two neighbouring bits per bank: bank 0 has full 1 and free 2, bank 1 has full 4 and
            // free 8.
            in->banks[b].free_bit = uint16_t(1u << (2 * b + 1));
            in->banks[b].full_bit = uint16_t(1u << (2 * b));
        }
        in->file = nullptr;
        in->bank_size = in->buf_size / uint32_t(in->bank_count);
        // Fewer banks are used until each starts on an aligned address. A buffer of 6144 bytes in
        // 4 banks gives 1536, no multiple of 1024, so it becomes 2 banks of 3072.
        while (in->bank_count > 1 && in->bank_size % g_aio.align) {
            in->bank_count /= 2;
            in->bank_size = in->buf_size / uint32_t(in->bank_count);
        }
        for (int b = 0; b < in->bank_count; ++b)
            in->banks[b].buf = in->banks[b].rp = in->buf + b * in->bank_size;
        in->cons = 0;
        in->pos = 0;
        in->inflight = 0;
        in->counted_writes = in->bytes_since_count = in->written_since_flush = 0;
        // The task outlives the file, so a later open of this instance finds it started and goes
        // on to reset the bank bits.
        if (!in->started && start_task(in) != 0) {
            // A fresh buffer is not in the parked table yet; one taken from the table still is and
            // needs nothing.
            if (fresh)
                aio_park(in);
            return open_refused(in);
        }
        // Removes bits left over from earlier use: a stale full bit would send the task to a bank
        // that the client has not filled. All banks are then marked free.
        if (clr_flg(in->flg, ~AIO_BANK_BITS) != E_OK) {
            printk("TAVO asyncIO open: clearing flags failed");
            if (fresh)
                aio_park(in);
            return open_refused(in);
        }
        for (int b = 0; b < AIO_MAX_BANKS; ++b) {
            set_bits(in, in->banks[b].free_bit);
            in->banks[b].size = 0;
        }
        in->prod = in->cons;
        in->sync_bytes = g_aio.sync_bytes;
        in->sync_count = g_aio.sync_count;
        in->sync_size = g_aio.sync_size;
        in->speed_check = g_aio.speed_check;
        in->speed_min = g_aio.speed_min;
        in->speed_thr = g_aio.speed_thr;
        // Both quotients are rounded to the nearest whole number. With banks of 131072 bytes,
        // limit_rate 1500000 and period 2000 this is 11 times 2, so 22 slow samples in a row are
        // tolerated and the 23rd is reported.
        in->tolerated_slow = uint16_t(((g_aio.limit_rate + in->bank_size / 2) / in->bank_size) *
                                      ((g_aio.period + 500) / 1000));
        in->win_bytes = in->win_time = 0;
        in->samples = 0;
        ctx->kind = MW_STREAM_TAG_AIO;
        ctx->inst = in;
        clear_parked_entry(in);
    }
    in->err = 0;
    in->slow = 0;
    in->reported = 0;
    in->skip = g_aio.speed_skip;
    std::memcpy(in->name, wname, (len + 1) * sizeof(char16_t));

    const bool w = mw_stream_wstr_eq(mode, u"w");
    const bool a = mw_stream_wstr_eq(mode, u"a+");
    const bool r = mw_stream_wstr_eq(mode, u"r+");
    if (!w && !a && !r)
        return aio_open_read(in, name);
    in->mode = AIO_MODE_WRITE;
    // The task may run before the file is open: it waits for the first bank's full bit, and a bank
    // is given its file before that bit is set.
    set_bits(in, AFILE_ACT_NONSTOP);
    in->file = ff_fopen(name, mode);
    if (!in->file) {
        printk(r ? "TAVO asyncIO open: ff_fopen failedl" : "TAVO asyncIO open: ff_fopen failed");
        in->users = 0;
        aio_park(in);
        return -1;
    }
    // The length is taken once, at open, and writing does not raise it; "w" starts from an empty
    // file.
    in->length = w ? 0 : VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(name), 0);
    return 0;
}

int aio_close(mw_stream_t* ctx)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO close: context of stream is NULL");
    if (!in)
        return -1;
    // Closing a written file only queues the work: the current bank is marked and handed over, and
    // the task writes the tail and closes the file. The return comes before that has happened, and
    // MW_STREAM_FN_WAIT_DONE waits for it.
    if (in->mode != AIO_MODE_WRITE) {
        mw_stream_lock lock(g_aio.m);
        if (!in->users) {
            printk("TAVO asyncIO close: used is 0, check open ");
            return -1;
        }
        return aio_close_read(in);
    }
    if (!in->users) {
        printk("TAVO asyncIO close: used is 0, check open ");
        return -1;
    }
    // The wait for a free bank is made before the module lock: the task takes that lock when it
    // finishes the close of an earlier file, and that may be what frees the bank.
    aio_bank_t* b = &in->banks[in->prod];
    if (take_bit(in, b->free_bit, AIO_BANK_WAIT_MS) != E_OK) {
        printk("TAVO asyncIO: waiting_wp failed.");
        in->err |= AIO_ERR_FLAG;
        in->users = 0;
        clear_bits(in, AFILE_ACT_NONSTOP);
        aio_drop_file(in);
        return -1;
    }
    mw_stream_lock lock(g_aio.m);
    // The marks and the file are in place before the full bit is set, since the task may read them
    // from that moment.
    b->close_req = 1;
    b->end = 1;
    b->file = in->file;
    // Tells aio_open that this context may take a new file while the old one is still being
    // written.
    in->pos = 0;
    in->prod = uint8_t(next_bank(in, in->prod));
    ++in->inflight;
    if (in->users && set_flg(in->flg, b->full_bit) != E_OK)
        printk("TAVO asyncIO: set_flg rp func failed, bank=%d", int(b - in->banks));
    return 0;
}

int32_t aio_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO write: context is NULL");
    if (!in || size < 0 || (!src && size))
        return -1;
    const auto* p = static_cast<const uint8_t*>(src);
    int32_t remaining = size;
    // Each round takes the current bank, appends what fits and either hands it over or puts it
    // back. When the whole ring is waiting for the card, the client blocks for up to
    // AIO_BANK_WAIT_MS a bank. A size of 0 skips the loop and returns 0.
    while (remaining > 0) {
        if (in->err) {
            printk("TAVO asyncIO write: error detected");
            in->users = 0;
            aio_drop_file(in);
            return -1;
        }
        if (!in->users) {
            printk("TAVO asyncIO write: used is 0, check open");
            return -1;
        }
        aio_bank_t* b = &in->banks[in->prod];
        const ER er = take_bit(in, b->free_bit, AIO_BANK_WAIT_MS);
        // E_OK alone does not mean there is room: task_fail sets all the free bits to end this
        // wait, so users and err decide.
        if (er != E_OK || !in->users || in->err) {
            printk("TAVO ASYNC IO stream detected error, rval %d", int(er));
            in->users = 0;
            aio_park(in);
            clear_bits(in, AFILE_ACT_NONSTOP);
            for (int i = 0; i < AIO_MAX_BANKS; ++i) {
                // The task waits for a full bank without a timeout, so the bits are set to get it
                // out of that wait.
                set_bits(in, in->banks[i].full_bit);
                in->banks[i].size = 0;
            }
            aio_drop_file(in);
            return -1;
        }
        const uint32_t k = std::min(uint32_t(remaining), in->bank_size - uint32_t(b->size));
        std::memcpy(b->buf + b->size, p, k);
        b->size += int32_t(k);
        b->file = in->file;
        p += k;
        remaining -= int32_t(k);
        // A full bank goes to the task and prod moves on. Otherwise the free bit is put back and
        // prod stays, so the next write takes the same bank and continues at b->size.
        if (uint32_t(b->size) == in->bank_size) {
            in->prod = uint8_t(next_bank(in, in->prod));
            ++in->inflight;
            if (set_flg(in->flg, b->full_bit) != E_OK)
                printk("TAVO asyncIO: set_flg rp func failed, bank=%d", int(b - in->banks));
        } else if (set_flg(in->flg, b->free_bit) != E_OK) {
            printk("TAVO asyncIO: set_flg wp func failed, bank=%d", int(b - in->banks));
        }
    }
    in->pos += size;
    in->bytes_since_count += uint32_t(size);
    // Small writes are gathered until they reach sync_size and then count as one. The count stops
    // at sync_count and waits there for the task's sync to reset it.
    if (in->counted_writes < in->sync_count && in->bytes_since_count >= in->sync_size) {
        ++in->counted_writes;
        in->bytes_since_count = 0;
    }
    return size;
}

int aio_seek(mw_stream_t* ctx, int64_t offset, int32_t origin)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO seek: context is NULL");
    if (!in)
        return -1;
    if (in->err) {
        printk("TAVO asyncIO seek: error detected");
        in->users = 0;
        if (in->mode != AIO_MODE_WRITE)
            aio_park(in);
        aio_drop_file(in);
        return -1;
    }
    if (!in->users) {
        printk("TAVO asyncIO seek: used is 0, check open ");
        return -1;
    }
    if (in->mode != AIO_MODE_WRITE)
        return aio_seek_read(in, offset, origin);
    FLGPTN got = 0;
    // Pauses the task between two steps and waits for a running one to finish. The seek itself is
    // queued with a bank, so it keeps its place among the writes.
    clear_bits(in, AFILE_ACT_NONSTOP);
    wai_flg(in->flg, AFILE_ACT_DONE, TWF_ORW, &got);
    aio_bank_t* b = &in->banks[in->prod];
    if (take_bit(in, b->free_bit, AIO_BANK_WAIT_MS) != E_OK) {
        printk("TAVO asyncIO: waiting_wp failed.");
        in->err |= AIO_ERR_FLAG;
        in->users = 0;
        return -1;
    }
    const int64_t base = origin == 0 ? 0 : in->pos;
    in->pos = offset + base;
    // Nothing is waiting in this bank, so it can carry the seek itself. Its free bit goes back,
    // and the next write fills it with data for the new position.
    if (b->size == 0) {
        b->seek_req = 1;
        b->seek_origin = origin;
        b->seek_offset = int32_t(offset);
        b->file = in->file;
        set_bits(in, b->free_bit);
    } else {
        // The bytes already gathered belong to the old position. Their bank is handed over short,
        // and the seek goes with the one after it.
        ++in->inflight;
        in->prod = uint8_t(next_bank(in, in->prod));
        set_bits(in, b->full_bit);
        // The next bank may still be in flight: the task runs again first so that it can be taken.
        set_bits(in, AFILE_ACT_NONSTOP);
        aio_bank_t* nb = &in->banks[in->prod];
        if (take_bit(in, nb->free_bit, AIO_BANK_WAIT_MS) != E_OK) {
            printk("TAVO asyncIO: waiting_wp failed.");
            in->err |= AIO_ERR_FLAG;
            in->users = 0;
            return -1;
        }
        nb->seek_req = 1;
        nb->seek_origin = origin;
        nb->seek_offset = int32_t(offset);
        nb->file = in->file;
        set_bits(in, nb->free_bit);
    }
    if (set_flg(in->flg, AFILE_ACT_NONSTOP) != E_OK) {
        printk("TAVO asyncIO seek: wai_flg AFILE_ACT_NONSTOP failed");
        return -1;
    }
    return 0;
}

int aio_get_eos(mw_stream_t* ctx)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO eos: context is NULL");
    if (!in)
        return -1;
    if (!in->users) {
        printk("TAVO asyncIO eos: used is 0, check open ");
        return -1;
    }
    if (!in->file) {
        printk("TAVO asyncIO eos: no file");
        return -1;
    }
    return ff_feof(in->file);
}

int64_t aio_get_pos(mw_stream_t* ctx)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO getpos: context is NULL");
    if (!in)
        return -1;
    if (!in->file) {
        printk("TAVO asyncIO getpos: no file");
        return -1;
    }
    // For a file being written this counts what the client has passed in, which is ahead of the
    // card by whatever the banks still hold.
    return in->pos;
}

int64_t aio_get_length(mw_stream_t* ctx)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO getlength: context is NULL");
    if (!in)
        return -1;
    if (!in->users) {
        printk("TAVO asyncIO getlength: used is 0, check open ");
        return -1;
    }
    if (!in->file) {
        printk("TAVO asyncIO getlength: no file");
        return -1;
    }
    return in->length;
}

// One file's data made durable: the bank being filled goes to the task with the ones before it,
// the wait ends when the task has given the last of them back, then the file is synced. Unlike
// SYNC_ALL it does not sync past banks still queued.
int aio_flush(mw_stream_t* ctx)
{
    aio_inst_t* in = inst_of(ctx, "TAVO asyncIO flush: context is NULL");
    if (!in || in->mode != AIO_MODE_WRITE || !in->users || in->err || !in->file)
        return -1;
    aio_bank_t* b = &in->banks[in->prod];
    if (take_bit(in, b->free_bit, AIO_BANK_WAIT_MS) != E_OK) {
        printk("TAVO asyncIO: waiting_wp failed.");
        return -1;
    }
    aio_bank_t* last = nullptr;
    // An empty bank with a pending seek is handed over as well, so that the file's position is up
    // to date after the flush.
    if (b->size > 0 || b->seek_req) {
        mw_stream_lock lock(g_aio.m);
        b->file = in->file;
        in->prod = uint8_t(next_bank(in, in->prod));
        ++in->inflight;
        set_bits(in, b->full_bit | AFILE_ACT_NONSTOP);
        last = b;
    } else {
        set_bits(in, b->free_bit);
        // Nothing new to send, but earlier banks may still be queued; the newest is the one before
        // prod. Adding bank_count keeps the index from going negative: prod 0 of 4 gives 3.
        if (in->inflight > 0)
            last = &in->banks[(in->prod + in->bank_count - 1) % in->bank_count];
    }
    if (last) {
        // The task gives banks back in ring order, so this free bit means the earlier ones are
        // done too. err is tested because task_fail sets the same bits.
        if (take_bit(in, last->free_bit, AIO_BANK_WAIT_MS) != E_OK || in->err) {
            printk("TAVO asyncIO flush: the banks were not written");
            return -1;
        }
        // The bit was taken only to wait for it. Unless it is put back, a later write would find
        // the bank taken and time out.
        set_bits(in, last->free_bit);
    }
    if (ff_fsync(in->file) < 0) {
        printk("TAVO asyncIO: ff_fsync failed. pf_errnum= %d", fsrpc_errnum());
        in->err |= AIO_ERR_SYNC;
        return -1;
    }
    in->counted_writes = in->bytes_since_count = in->written_since_flush = 0;
    return 0;
}

int aio_func(uint32_t code, mw_arg_t arg)
{
    if (!g_aio.m.inited)
        return -1;
    switch (code) {
    case MW_STREAM_FN_WAIT_DONE: {
        const auto* path = reinterpret_cast<const char16_t*>(arg);
        // A null path waits for every instance, a name for those whose last file had it. The wait
        // polls each tick and has no time limit; a name that matches nothing returns 0 at once.
        for (int i = 0; i < g_aio.m.max_inst; ++i) {
            aio_inst_t* in = &pool()[i];
            if (path && !mw_stream_wstr_eq(in->name, path))
                continue;
            while (in->users)
                dly_tsk(1);
        }
        return 0;
    }
    case MW_STREAM_FN_RELEASE_POOL: {
        mw_stream_lock lock(g_aio.m);
        int rval = 0;
        for (int i = 0; i < g_aio.m.max_inst; ++i) {
            // Only parked buffers are released, through the raw pointer. An entry whose release
            // fails stays in the table and remains counted in allocated.
            aio_parked_t& e = g_aio.parked[i];
            if (!e.size)
                continue;
            printk("TAVO async io release mem");
            if (mw_stream_mem_rel(e.raw) != 0) {
                printk("release mem fail in str_aio_close");
                rval = -1;
                continue;
            }
            e = aio_parked_t{};
            if (g_aio.allocated)
                --g_aio.allocated;
        }
        return rval;
    }
    case MW_STREAM_FN_GET_ERROR: {
        auto* ctx = reinterpret_cast<mw_stream_t*>(arg);
        // The result is a set of AIO_ERR_ bits, 0 when nothing went wrong and -1 without an
        // instance.
        return ctx && ctx->inst ? static_cast<aio_inst_t*>(ctx->inst)->err : -1;
    }
    case MW_STREAM_FN_PENDING: {
        // The argument is an instance, not a stream context; 0 adds up all instances in use. The
        // sum includes the bank being filled: two full banks of 131072 and 1000 bytes in a third
        // give 263144.
        const auto* only = reinterpret_cast<const aio_inst_t*>(arg);
        int sum = 0;
        for (int i = 0; i < g_aio.m.max_inst; ++i) {
            const aio_inst_t* in = &pool()[i];
            if ((only && in != only) || (!only && !in->users))
                continue;
            for (int b = 0; b < in->bank_count; ++b)
                sum += in->banks[b].size;
        }
        return sum;
    }
    case MW_STREAM_FN_SET_BANKS:
    case MW_STREAM_FN_SET_BUF_SIZE: {
        mw_stream_lock lock(g_aio.m);
        for (int i = 0; i < g_aio.m.max_inst; ++i) {
            aio_inst_t* in = &pool()[i];
            // An instance that has a buffer keeps its layout, because its banks are cut out of
            // that buffer.
            if (in->buf)
                continue;
            if (code == MW_STREAM_FN_SET_BANKS)
                in->bank_count = int32_t(arg);
            else
                in->buf_size = uint32_t(arg);
        }
        return 0;
    }
    // Read when a task is created, so tasks already running keep their priority.
    case MW_STREAM_FN_SET_PRIORITY: g_aio.prio = uint8_t(arg); return 0;
    case MW_STREAM_FN_GET_KIND: return 1;
    case MW_STREAM_FN_SYNC_ALL:
        for (int i = 0; i < g_aio.m.max_inst; ++i)
            if (pool()[i].users && pool()[i].file)
                ff_fsync(pool()[i].file);
        return 0;
    case MW_STREAM_FN_FLUSH: return aio_flush(reinterpret_cast<mw_stream_t*>(arg));
    case MW_STREAM_FN_SPEED_ON: {
        auto* ctx = reinterpret_cast<mw_stream_t*>(arg);
        // The switch is for the whole module; the context only selects whose count of slow samples
        // starts again.
        g_aio.speed_on = 1;
        if (ctx && ctx->inst)
            static_cast<aio_inst_t*>(ctx->inst)->slow = 0;
        return 0;
    }
    case MW_STREAM_FN_SPEED_OFF: g_aio.speed_on = 0; return 0;
    default: printk("No support command in special function in async IO"); return -1;
    }
}

} // namespace

aio_module_t g_aio = AIO_DEFAULTS;

void aio_park(aio_inst_t* in)
{
    if (!in->buf)
        return;
    for (int i = 0; i < g_aio.m.max_inst; ++i) {
        // in->buf stays set after parking, so a second call for the same buffer is possible on the
        // error paths. Without this test it would take two entries, and two instances could later
        // be given the same memory.
        if (g_aio.parked[i].size && g_aio.parked[i].buf == in->buf) {
            printk("TAVO asyncIO: The memory had been put in the temporary pool before.");
            return;
        }
    }
    for (int i = 0; i < g_aio.m.max_inst; ++i) {
        if (!g_aio.parked[i].size) {
            g_aio.parked[i] = aio_parked_t{.size = in->buf_size, .raw = in->raw, .buf = in->buf, .banks = in->bank_count};
            return;
        }
    }
    printk("TAVO asyncIO: No more temporary pool support, Pls check it");
}

void aio_speed_check(aio_inst_t* in, uint32_t elapsed, uint32_t bytes)
{
    in->win_bytes += bytes;
    in->win_time += elapsed;
    ++in->samples;
    // Loaded after each sample, so the next speed_skip large banks go unmeasured.
    in->skip = g_aio.speed_skip;
    if (in->samples != g_aio.samples_per)
        return;
    const uint32_t speed = mw_stream_rate(in->win_bytes, in->win_time);
    // The threshold is in bytes per second: 131072 bytes in 100 ms are 1310720, under the default
    // of 2621440. slow counts samples in a row, as a single fast one sets it back to 0.
    if (speed < in->speed_thr) {
        ++in->slow;
        if (in->slow > in->tolerated_slow && !in->reported) {
            printk("TAVO asyncIO: IO speed %d lower than %d (in byte/sec), count %d", int(speed), int(in->speed_thr),
                   int(in->slow));
            printk("TAVO asyncIO: sent interrupt message");
            mw_stream_app_event(MW_EVT_STORAGE_SLOW);
            in->reported = 1;
        }
    } else {
        in->slow = 0;
    }
    in->samples = 0;
    in->win_bytes = 0;
    in->win_time = 0;
}

void aio_drop_file(aio_inst_t* in)
{
    // Clearing the pointer makes a second call harmless, so the error paths can call this without
    // checking what was closed before.
    if (in->file) {
        ff_fclose(in->file);
        in->file = nullptr;
    }
}

const mw_stream_ops_t mw_stream_aio_ops = {
    .init = aio_init, .set_param = aio_set_param, .get_param = aio_get_param, .open = aio_open,
    .close = aio_close, .read = aio_read, .write = aio_write, .seek = aio_seek, .get_eos = aio_get_eos,
    .get_pos = aio_get_pos, .get_length = aio_get_length, .func = aio_func,
};

// The pool and parked pointers are dropped, not released, and inited is 0 again, so aio_init has
// to run before the next open.
void mw_stream_aio_reset() { g_aio = AIO_DEFAULTS; }
