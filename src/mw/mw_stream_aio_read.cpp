// The asynchronous file stream, reading side: the task reads the file bank by bank ahead of the
// client, and read copies out of the filled banks without touching the card.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_aio.h"
#include "src/mw/mw_sys.h"

namespace {

// Runs a ring of banks between one task and one client: a step fills the bank at prod and sets its
// full bit, and a read drains the bank at cons and sets its free bit. Open leaves the task stopped
// behind one empty bank, and a seek sets it going. Seek and close stop the task first, because
// they change the file and the banks that a step uses. A failed step leaves its mark in err, and
// the next read turns that into -1 and gives the instance up.
int next_bank(const aio_inst_t* in, int b) { return (b + 1) % in->bank_count; }

ER set_bits(aio_inst_t* in, FLGPTN bits) { return set_flg(in->flg, bits); }
// clr_flg takes the bits to keep, hence the inverted mask.
void clear_bits(aio_inst_t* in, FLGPTN bits) { clr_flg(in->flg, ~bits); }

// Stops the task between two steps.
void stop_task(aio_inst_t* in)
{
    FLGPTN got = 0;
    // NONSTOP is dropped before the wait; the other way round, the task could enter another step
    // after its DONE was seen.
    clear_bits(in, AFILE_ACT_NONSTOP);
    wai_flg(in->flg, AFILE_ACT_DONE, TWF_ORW, &got);
}

void hand_over(aio_inst_t* in, aio_bank_t* b)
{
    in->prod = uint8_t(next_bank(in, in->prod));
    if (in->users && set_bits(in, b->full_bit) != E_OK)
        printk("TAVO asyncIO: set_flg rp func failed, bank=%d", int(b - in->banks));
}

// A failure found by read or seek: the instance is freed, and with it its file.
int32_t refuse(aio_inst_t* in, const char* msg)
{
    printk("%s", msg);
    in->users = 0;
    aio_park(in);
    aio_drop_file(in);
    return -1;
}

} // namespace

int aio_open_read(aio_inst_t* in, const void* name)
{
    in->mode = AIO_MODE_READ;
    set_bits(in, AFILE_ACT_NONSTOP);
    // The task's first step finds no file yet: it hands over an empty bank and stops.
    aio_bank_t* b = &in->banks[in->cons];
    FLGPTN got = 0;
    if (wai_flg(in->flg, b->full_bit, TWF_ORW, &got) != E_OK)
        printk("TAVO ASYNC IO stream wat_flg rp func fail, bank=%d", int(in->cons));
    clear_bits(in, b->full_bit);
    // The bit stays set so that the first read takes this bank, copies 0 bytes, frees it and moves
    // on to the next.
    if (set_bits(in, b->full_bit) != E_OK)
        printk("TAVO asyncIO: set_flg rp func failed, bank=%d", int(in->cons));
    in->file = ff_fopen(name, u"r");
    if (!in->file) {
        printk("TAVO asyncIO open: ff_fopen failed");
        in->users = 0;
        aio_park(in);
        return -1;
    }
    in->pos = 0;
    in->length = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(name), 0);
    return 0;
}

// One pass of the task. It claims the bank at prod by clearing its free bit, and DONE stays clear
// while the bank is worked on; every path ends by setting DONE, which stop_task waits for.
void aio_reader_step(aio_inst_t* in)
{
    aio_bank_t* b = &in->banks[in->prod];
    T_RFLG r{};
    ref_flg(in->flg, &r);
    if (!(r.flgptn & b->free_bit)) {
        // The client has not emptied this bank yet. The delay keeps the task from spinning, and
        // DONE has not been cleared, so stop_task is not held up.
        dly_tsk(10);
        goto done;
    }
    clear_bits(in, b->free_bit | AFILE_ACT_DONE);
    if (in->mode != AIO_MODE_READ) {
        if (set_bits(in, b->free_bit) != E_OK) {
            printk("TAVO asyncIO: set_flg wp failed in reading task");
            in->err |= AIO_ERR_FLAG;
        }
        goto done;
    }
    if (!in->file) {
        // The step before the file is open.
        b->size = 0;
        b->end = 0;
        b->rp = b->buf;
        clear_bits(in, AFILE_ACT_NONSTOP);
        hand_over(in, b);
        goto done;
    }
    {
        const bool timed = in->speed_check && g_aio.speed_on;
        const uint32_t t0 = timed ? mw_stream_now_ms() : 0;
        int n = ff_fread(b->buf, 1, in->bank_size, in->file);
        if (n < 0)
            n = 0;
        if (timed && uint32_t(n) > in->speed_min) {
            if (in->skip)
                --in->skip;
            else
                aio_speed_check(in, mw_stream_now_ms() - t0, uint32_t(n));
        }
        b->size = n;
        b->rp = b->buf;
        b->end = ff_feof(in->file) == 1 ? 1 : 0;
        // A short read is normal at the end of the file; anywhere else, a negative result
        // included, it ends the read-ahead.
        if (uint32_t(n) < in->bank_size && !b->end) {
            clear_bits(in, AFILE_ACT_NONSTOP);
            printk("TAVO asyncIO: emergency stop in reading task");
            in->err |= AIO_ERR_READ_STOP;
            in->mode = AIO_MODE_STOPPED;
            // A read waiting for this bank wakes and finds the error instead of waiting forever.
            b->size = 0;
            set_bits(in, b->full_bit);
        } else {
            // A short last bank stops the task. A file that ends exactly on a bank edge stops it
            // one step later, with a bank of 0 bytes.
            if (uint32_t(n) < in->bank_size)
                clear_bits(in, AFILE_ACT_NONSTOP);
            hand_over(in, b);
        }
    }
done:
    if (set_flg(in->flg, AFILE_ACT_DONE) != E_OK) {
        printk("TAVO asyncIO: set_flg AFILE_ACT_DONE failed in reading task");
        in->err |= AIO_ERR_FLAG;
    }
}

// Returns the bytes copied, fewer than size when the end of the file comes first: asking for 400
// KiB of a 300 KiB file gives 307200. It sleeps only when the bank at cons has nothing left.
int32_t aio_read(mw_stream_t* ctx, int32_t size, void* dst)
{
    if (!ctx) {
        printk("TAVO asyncIO read: context is NULL");
        return -1;
    }
    auto* in = static_cast<aio_inst_t*>(ctx->inst);
    if (!in) {
        printk("TAVO async io private_context of stream has NULL");
        return -1;
    }
    if (size < 0 || (!dst && size))
        return -1;
    // Checked before any copying, so an error of the task ends the stream even if filled banks are
    // still waiting.
    if (in->err)
        return refuse(in, "TAVO asyncIO read: error detected");
    if (!in->users) {
        printk("TAVO asyncIO read: used is 0, check open ");
        return -1;
    }
    auto* out = static_cast<uint8_t*>(dst);
    int32_t remaining = size;
    while (remaining > 0) {
        aio_bank_t* b = &in->banks[in->cons];
        bool taken = false;
        if (b->size == 0 && in->users) {
            FLGPTN got = 0;
            if (wai_flg(in->flg, b->full_bit, TWF_ORW, &got) != E_OK)
                printk("TAVO ASYNC IO stream wat_flg rp func fail, bank=%d", int(in->cons));
            clear_bits(in, b->full_bit);
            taken = true;
        }
        if (!in->users || in->err)
            return refuse(in, "TAVO ASYNC IO stream detector error");
        // Strictly less: a request for exactly the rest of the bank takes the path below, which
        // frees the bank at once. Here data remains, so a full bit cleared by the wait is set
        // again.
        if (remaining < b->size) {
            std::memcpy(out, b->rp, size_t(remaining));
            b->rp += remaining;
            b->size -= remaining;
            in->pos += remaining;
            if (taken && in->users && set_bits(in, b->full_bit) != E_OK)
                printk("TAVO asyncIO: set_flg rp func failed, bank=%d", int(in->cons));
            remaining = 0;
            break;
        }
        const int32_t k = b->size;
        if (k)
            std::memcpy(out, b->rp, size_t(k));
        out += k;
        in->pos += k;
        remaining -= k;
        // Size and rp are reset before the free bit is set, because from then on the task may
        // refill the bank.
        b->size = 0;
        b->rp = b->buf;
        if (!taken)
            clear_bits(in, b->full_bit);
        in->cons = uint8_t(next_bank(in, in->cons));
        if (in->users && set_bits(in, b->free_bit) != E_OK)
            printk("TAVO asyncIO: set_flg wp func failed, bank=%d", int(b - in->banks));
        if (b->end == 1)
            break;
    }
    return size - remaining;
}

// Picks the cheapest way to the target: stay, step back within the current bank, drop everything
// and move the file, or skip forward through the filled banks. Origin 1 counts from the client's
// position and 2 from the file size.
int aio_seek_read(aio_inst_t* in, int64_t offset, int32_t origin)
{
    stop_task(in);
    int64_t base = 0;
    if (origin == 1) {
        base = in->pos;
    } else if (origin == 2) {
        ff_stat_t st{};
        if (ff_fstat(in->name, &st) >= 0)
            base = int64_t(st.size);
    }
    const int64_t target = offset + base;
    int64_t buffered = 0;
    for (int b = 0; b < in->bank_count; ++b)
        buffered += in->banks[b].size;
    aio_bank_t* cb = &in->banks[in->cons];
    // Bytes already read from this bank are still in memory. With 74728 consumed at position
    // 205800, a seek by -500 just moves rp back 500 and adds 500 to size.
    const int64_t consumed = cb->rp - cb->buf;
    int rval = 0;
    bool repositioned = false;
    if (target == in->pos) {
        // nothing moves
    } else if (target < in->pos && target >= in->pos - consumed) {
        clear_bits(in, cb->free_bit);
        const int64_t back = in->pos - target;
        cb->rp -= back;
        cb->size += int32_t(back);
        in->pos = target;
    } else if (target < in->pos - consumed || target >= in->pos + buffered) {
        const bool behind = target < in->pos;
        rval = ff_fseek(in->file, int32_t(target), 0);
        in->pos = ff_ftell(in->file);
        for (int b = 0; b < in->bank_count; ++b) {
            aio_bank_t& k = in->banks[b];
            k.size = 0;
            k.end = 0;
            k.rp = k.buf;
            clear_bits(in, k.full_bit);
            if (set_bits(in, k.free_bit) != E_OK) {
                printk(behind ? "TAVO asyncIO seek: set_flg wflag bank #%d failed"
                              : "TAVO asyncIO seek: set_flg wflag of bank #%d failed",
                       b);
                return -1;
            }
        }
        // All banks are empty now, so the client must wait on the very bank the task fills next.
        in->cons = in->prod;
        repositioned = true;
    } else {
        // With 128 KiB banks and the first one empty, a seek from 0 to 200 KiB frees two banks,
        // brings pos to 128 KiB and skips 72 KiB of the third.
        while (target > in->pos + in->banks[in->cons].size) {
            aio_bank_t& k = in->banks[in->cons];
            in->pos += k.size;
            k.size = 0;
            k.end = 0;
            k.rp = k.buf;
            clear_bits(in, k.full_bit);
            if (set_bits(in, k.free_bit) != E_OK)
                printk("TAVO asyncIO seek: set_flg failed when seeking forward");
            in->cons = uint8_t(next_bank(in, in->cons));
        }
        aio_bank_t& k = in->banks[in->cons];
        const int64_t fwd = target - in->pos;
        if (k.size < fwd)
            printk("TAVO asyncIO seek: ckeck size cal");
        k.rp += fwd;
        // A target at the bank's very end leaves 0 bytes with the full bit still set; the next
        // read passes over the bank and frees it.
        k.size -= int32_t(fwd);
        in->pos = target;
        if (set_bits(in, AFILE_ACT_NONSTOP) != E_OK) {
            printk("TAVO asyncIO seek: set_flg AFILE_ACT_NONSTOP failed");
            return -1;
        }
    }
    // After a repositioning the task always runs again, even at the end of the file: it then
    // reads nothing and hands over an empty bank marked as the end, so a read after a seek past
    // the end answers 0 instead of waiting for a bank that would never come.
    if (repositioned || ff_feof(in->file) != 1) {
        // Also reached when the target equals pos, so a seek to 0 right after open starts the
        // read-ahead.
        if (set_bits(in, AFILE_ACT_NONSTOP) != E_OK) {
            printk("TAVO asyncIO seek: set_flg AFILE_ACT_NONSTOP failed");
            return -1;
        }
    }
    return rval;
}

int aio_close_read(aio_inst_t* in)
{
    if (in->mode != AIO_MODE_READ && in->mode != AIO_MODE_STOPPED)
        return 0;
    const bool stopped = in->mode == AIO_MODE_STOPPED;
    // Changed before the task is stopped, so that a step still to come gives its bank back instead
    // of reading. The stopped mode already has that effect.
    if (!stopped)
        in->mode = AIO_MODE_CLOSED;
    stop_task(in);
    const int rval = ff_fclose(in->file);
    if (rval < 0)
        printk("TAVO asyncIO close: ff_fclose failed");
    in->file = nullptr;
    for (int b = 0; b < AIO_MAX_BANKS; ++b) {
        clear_bits(in, in->banks[b].full_bit);
        if (set_bits(in, in->banks[b].free_bit) != E_OK) {
            printk(stopped ? "TAVO asyncIO close: set_flg wflag of bank %d failed"
                           : "TAVO asyncIO close: set_flg wflag of bank #%d failed",
                   b);
            return -1;
        }
    }
    // aio_open_read waits on the bank at cons while the task hands over the one at prod, so the
    // two must agree.
    if (!stopped)
        in->cons = in->prod;
    aio_park(in);
    in->users = 0;
    return rval;
}
