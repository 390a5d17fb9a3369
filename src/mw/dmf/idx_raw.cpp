// The raw index area: a reserved partition of sector media or NAND divided into fixed shares, one
// per instance; the first sector of a share holds the movie context while a movie is recorded.
#include <cstring>
#include <optional>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nftl_api.h"
#include "src/fio/prf/sector_media.h"
#include "src/mw/dmf/dmf_lists_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_services.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t IDENT = 0x12345678;
constexpr int SM_RAW_PART = 9;
constexpr int NFTL_RAW = 2;
// The last sector of a share holds the note kept with its movie: "EMGN" and a flag word.
constexpr uint32_t NOTE_MAGIC = 0x4e474d45;

struct idx_raw_inst_t {
    uint32_t number;
    uint32_t first;
    uint32_t count;
    uint32_t in_use;
};

struct idx_raw_cfg_t {
    uint32_t initialised;
    int32_t count;
    idx_raw_inst_t* inst;
    ID mtx;
    int32_t total;
};

idx_raw_cfg_t g_cfg{0, 2, nullptr, 0, 0};
idx_raw_dev_t g_dev{};
bool g_dev_given = false;

const char* const BAD_CTX = "pls check ctx_index_t(if null) and offset(multiple  of 512)";

int sm_is_init_dev(int) { return int(sm_get_dev()->total); }
int sm_init_nop(int, int) { return 0; }
uint32_t sm_total(int id) { return sm_get_part_size(id); }
int sm_read(int id, uint8_t* buf, uint32_t first, uint32_t count) { return sm_read_part(id, buf, first, count); }
int sm_write(int id, const uint8_t* buf, uint32_t first, uint32_t count)
{
    return sm_write_part(id, buf, first, count);
}
int sm_erase(int id, int) { return sm_erase_part(id); }

int nftl_read(int id, uint8_t* buf, uint32_t first, uint32_t count) { return nftl_api_read(id, buf, first, count); }
int nftl_write(int id, const uint8_t* buf, uint32_t first, uint32_t count)
{
    return nftl_api_write(id, buf, first, count);
}

// The identification a closed or reset share starts with: 0 at byte 0, 0x12345678 at byte 4.
int write_ident(uint32_t sector)
{
    dmf_pool_block buf(SECTOR, true);
    if (!buf.data()) {
        printk("mem allocate 512 byte fail");
        return -1;
    }
    std::memset(buf.data(), 0, SECTOR);
    put_le32(buf.data(), 0);
    put_le32(buf.data() + 4, IDENT);
    if (g_dev.write(g_dev.id, buf.data(), sector, 1) != 0) {
        printk("TAVO raw index write identification fail");
        return -1;
    }
    if (!buf.release()) {
        printk("mem release 512 byte fail");
        return -1;
    }
    return 0;
}

// What was written survives a power loss from here on. The translation layer answers -1 when it
// had nothing to save, which is no failure.
void sync_dev()
{
    if (g_dev.sync)
        g_dev.sync(g_dev.id);
}

// The note sector of a share: cleared (all zero) or the emergency mark.
int write_note(const idx_raw_inst_t& in, uint32_t flag)
{
    dmf_pool_block buf(SECTOR, true);
    if (!buf.data())
        return -1;
    std::memset(buf.data(), 0, SECTOR);
    if (flag) {
        put_le32(buf.data(), NOTE_MAGIC);
        put_le32(buf.data() + 4, flag);
    }
    const int r = g_dev.write(g_dev.id, buf.data(), in.first + in.count - 1, 1) == 0 ? 0 : -1;
    buf.release();
    return r;
}

// The note's flag word; 0 when the share carries none.
uint32_t read_note(const idx_raw_inst_t& in)
{
    dmf_pool_block buf(SECTOR, true);
    if (!buf.data() || !g_dev.read)
        return 0;
    std::memset(buf.data(), 0, SECTOR);
    uint32_t flag = 0;
    if (g_dev.read(g_dev.id, buf.data(), in.first + in.count - 1, 1) == 0 && get_le32(buf.data()) == NOTE_MAGIC)
        flag = get_le32(buf.data() + 4);
    buf.release();
    return flag;
}

// True when the share's first sector still holds a movie's context: a recording that was never
// closed, whose record stays until its case is settled (rebuilt or deleted).
bool holds_record(const idx_raw_inst_t& in)
{
    dmf_pool_block buf(SECTOR, true);
    if (!buf.data() || !g_dev.read)
        return false;
    std::memset(buf.data(), 0, SECTOR);
    const bool held = g_dev.read(g_dev.id, buf.data(), in.first, 1) == 0 && get_le32(buf.data()) == IDX_CTX_MOVIE;
    buf.release();
    return held;
}

int32_t idx_raw_init()
{
    if (g_cfg.initialised) {
        printk("TAVO temp index was inited before");
        return -1;
    }
    const ER_ID mtx = dmf_create_mutex();
    if (mtx <= 0) {
        printk("TAVO temp index can't create mutex");
        return -1;
    }
    g_cfg.mtx = mtx;
    if (!g_dev_given)
        g_dev = idx_raw_default_dev();
    if (g_dev.is_init(g_dev.id) == 0 && g_dev.init(g_dev.id, int(g_dev.init_arg)) != 0) {
        printk("IDXFILE: RAW init fail");
        return -1;
    }
    {
        dmf_pool_block buf(SECTOR, true);
        if (!buf.data()) {
            printk("mem allocate 512 byte fail");
            return -1;
        }
        std::memset(buf.data(), 0, SECTOR);
        g_dev.read(g_dev.id, buf.data(), 0, 1);
        // An area never set up is erased; one whose first share holds a movie's record (which
        // has no identification) keeps it: that record is what the movie is rebuilt from.
        if (get_le32(buf.data() + 4) != IDENT && get_le32(buf.data()) != IDX_CTX_MOVIE) {
            g_dev.erase(g_dev.id, int(g_dev.erase_arg));
            put_le32(buf.data() + 4, IDENT);
            if (g_dev.write(g_dev.id, buf.data(), 0, 1) < 0) {
                printk("raw_write died");
                return -1;
            }
        }
        if (!buf.release()) {
            printk("mem release 512 byte fail");
            return -1;
        }
    }
    void* p = nullptr;
    if (mw_mpl_get(1, &p, nullptr, uint32_t(sizeof(idx_raw_inst_t)) * uint32_t(g_cfg.count)) != 0 || !p)
        return -1;
    g_cfg.inst = static_cast<idx_raw_inst_t*>(p);
    g_cfg.total = int32_t(g_dev.total(g_dev.id));
    const uint32_t share = uint32_t(g_cfg.total) / uint32_t(g_cfg.count);
    for (int i = 0; i < g_cfg.count; ++i)
        g_cfg.inst[i] = idx_raw_inst_t{0, uint32_t(i) * share, share, 0};
    g_cfg.initialised = 1;
    return 0;
}

int32_t idx_raw_set(ctx_index_t*, mw_arg_t, mw_arg_t)
{
    printk("RAW no support set");
    return 0;
}

int32_t idx_raw_get(ctx_index_t* ctx, mw_arg_t param, uint32_t* out)
{
    if (param == IDX_PARAM_MARK) {
        const auto* in = ctx ? static_cast<const idx_raw_inst_t*>(ctx->inst) : nullptr;
        if (!in || !out)
            return -1;
        *out = read_note(*in);
        return 0;
    }
    return dmf_store_size_get("idx_raw_get", ctx, g_cfg.mtx, uint32_t(param), out, SECTOR,
                              [] { return dmf_store_size_t{uint32_t(g_cfg.total), uint32_t(g_cfg.count)}; });
}

int32_t idx_raw_open(ctx_index_t* ctx, const char16_t*, int32_t size)
{
    if (!ctx) {
        printk("ctx_index_t not asign");
        return 0;
    }
    dmf_mutex_guard lock(g_cfg.mtx);
    if (size == 0 || !g_cfg.inst)
        return 0;
    // A new recording never takes a share that still holds an unsettled movie's record (it would
    // write over the only way to rebuild that movie); opening the existing record takes that share.
    const bool existing = size < 0;
    int chosen = -1;
    for (int i = 0; i < g_cfg.count && chosen < 0; ++i) {
        const idx_raw_inst_t& in = g_cfg.inst[i];
        if (!in.in_use && holds_record(in) == existing)
            chosen = i;
    }
    for (int i = 0; existing && i < g_cfg.count && chosen < 0; ++i)
        if (!g_cfg.inst[i].in_use)
            chosen = i;
    if (chosen < 0) {
        printk("TAVO raw index has too many instances");
        return 0;
    }
    idx_raw_inst_t& in = g_cfg.inst[chosen];
    in.in_use = 1;
    in.number = uint32_t(chosen);
    ctx->inst = &in;
    if (!existing)
        write_note(in, 0);
    // The last sector is the note's.
    return int32_t((in.count - 1) * SECTOR);
}

int32_t idx_raw_close(ctx_index_t* ctx)
{
    if (!ctx) {
        printk("ctx_index_t not asign");
        return 0;
    }
    dmf_mutex_guard lock(g_cfg.mtx);
    auto* in = static_cast<idx_raw_inst_t*>(ctx->inst);
    if (!in) {
        printk("TAVO raw index no need close");
        return -1;
    }
    if (write_ident(in->first) < 0 || write_note(*in, 0) < 0)
        return -1;
    // A closed movie's record must not come back after a later power cut.
    sync_dev();
    in->in_use = 0;
    ctx->inst = nullptr;
    return 0;
}

// Whole sectors go straight between the caller's buffer and the area; a partial sector at either
// end goes through a bounce sector, so the rest of that sector keeps what it held and nothing past
// length bytes of the caller's buffer is touched. The muxer's key and misc blocks advance their
// cursors by whole entries, not sectors, so offsets need not be sector-aligned.
int32_t idx_raw_move(ctx_index_t* ctx, uint32_t offset, uint32_t length, uint8_t* rbuf, const uint8_t* wbuf)
{
    if (!ctx) {
        printk("%s", BAD_CTX);
        return -1;
    }
    if (length == 0)
        return 0;
    auto* in = static_cast<const idx_raw_inst_t*>(ctx->inst);
    if (!in || (!rbuf && !wbuf))
        return -1;
    // The share bounds the transfer: a long request never reaches the next instance's sectors.
    const uint64_t end = uint64_t(offset) + length;
    if (offset / SECTOR >= in->count - 1 || (end + SECTOR - 1) / SECTOR > in->count - 1)
        return -1;
    const char* fail = rbuf ? "idx_raw_read fail from reading NAND_flash" : "idx_raw_write fail from writing NAND_flash";
    std::optional<dmf_pool_block> bounce;
    for (uint32_t done = 0; done < length;) {
        const uint32_t at = offset + done;
        const uint32_t sector = in->first + at / SECTOR;
        const uint32_t within = at % SECTOR;
        if (within == 0 && length - done >= SECTOR) {
            const uint32_t whole = (length - done) / SECTOR;
            const int r = rbuf ? g_dev.read(g_dev.id, rbuf + done, sector, whole)
                               : g_dev.write(g_dev.id, wbuf + done, sector, whole);
            if (r != 0) {
                printk("%s", fail);
                return -1;
            }
            done += whole * SECTOR;
            continue;
        }
        if (!bounce)
            bounce.emplace(SECTOR, true);
        if (!bounce->data())
            return -1;
        const uint32_t n = SECTOR - within < length - done ? SECTOR - within : length - done;
        if (g_dev.read(g_dev.id, bounce->data(), sector, 1) != 0) {
            printk("%s", fail);
            return -1;
        }
        if (rbuf) {
            std::memcpy(rbuf + done, bounce->data() + within, n);
        } else {
            std::memcpy(bounce->data() + within, wbuf + done, n);
            if (g_dev.write(g_dev.id, bounce->data(), sector, 1) != 0) {
                printk("%s", fail);
                return -1;
            }
        }
        done += n;
    }
    return 0;
}

int32_t idx_raw_read(ctx_index_t* ctx, uint32_t offset, uint32_t length, void* buf)
{
    return idx_raw_move(ctx, offset, length, static_cast<uint8_t*>(buf), nullptr);
}

int32_t idx_raw_write(ctx_index_t* ctx, uint32_t offset, uint32_t length, const void* buf)
{
    return idx_raw_move(ctx, offset, length, nullptr, static_cast<const uint8_t*>(buf));
}

// The muxer's sync points: the record as written so far must survive a power cut, or there is
// nothing to rebuild the movie from.
int32_t idx_raw_sync(ctx_index_t*)
{
    sync_dev();
    return 0;
}

// The check of one share (its first sector at sector).
int32_t check_share(uint32_t sector)
{
    dmf_pool_block buf(SECTOR, true);
    if (!buf.data()) {
        printk("mem allocate 512 byte fail");
        return -1;
    }
    std::memset(buf.data(), 0, SECTOR);
    int32_t rval = -1;
    if (g_dev.read && g_dev.read(g_dev.id, buf.data(), sector, 1) == 0 && get_le32(buf.data()) == IDX_CTX_MOVIE) {
        // The saved name is outside input: it must end inside the sector.
        char16_t name[IDX_NAME_UNITS] = {};
        int n = 0;
        for (; n < IDX_NAME_UNITS - 1 && IDX_CTX_NAME_AT + 2 * n + 1 < SECTOR; ++n) {
            name[n] = char16_t(buf.data()[IDX_CTX_NAME_AT + 2 * n] | buf.data()[IDX_CTX_NAME_AT + 2 * n + 1] << 8);
            if (!name[n])
                break;
        }
        // The name is asked for in the form the calling task's file names take: the card's
        // insertion task, which sets the root, reads 8-bit names (the movie names are ASCII).
        char narrow[IDX_NAME_UNITS] = {};
        bool ascii = true;
        for (int i = 0; i < n; ++i) {
            ascii = ascii && name[i] < 0x80;
            narrow[i] = char(name[i]);
        }
        const void* path = ff_wide() ? static_cast<const void*>(name) : static_cast<const void*>(narrow);
        ff_stat_t st{};
        ff_devinf_t dev{};
        if (name[n] != 0 || n == 0 || (!ff_wide() && !ascii))
            rval = -1;
        else if (ff_fstat(path, &st) >= 0) {
            printk("abnormal movie = %s", narrow);
            rval = 0;
        }
        else if (n > 1 && name[1] == u':' && ff_getdev(int(name[0]), &dev) < 0)
            rval = IDX_CHECK_DRIVE_ABSENT; // the card is out: the movie may still be on it
        else
            rval = -1;
    }
    if (!buf.release()) {
        printk("mem release fail in idx_raw_check");
        return -1;
    }
    return rval;
}

// The first share's record is checked as it always was; when it names no movie, the other shares
// (a new recording takes one while the first holds an unsettled record) are checked too.
int32_t idx_raw_check()
{
    const int32_t first = check_share(0);
    if (first != -1 || !g_cfg.inst)
        return first;
    for (int i = 1; i < g_cfg.count; ++i) {
        if (!holds_record(g_cfg.inst[i]))
            continue;
        const int32_t r = check_share(g_cfg.inst[i].first);
        if (r != -1)
            return r;
    }
    return -1;
}

// The emergency mark on every share a recording holds (flag 0 clears it).
int32_t idx_raw_mark(mw_arg_t flag)
{
    if (!g_cfg.inst)
        return -1;
    dmf_mutex_guard lock(g_cfg.mtx);
    int32_t marked = 0;
    for (int i = 0; i < g_cfg.count; ++i) {
        if (!g_cfg.inst[i].in_use)
            continue;
        if (write_note(g_cfg.inst[i], uint32_t(flag)) < 0)
            return -1;
        ++marked;
    }
    sync_dev();
    return marked;
}

int32_t idx_raw_reset()
{
    for (int i = 0; i < g_cfg.count && g_cfg.inst; ++i) {
        if (write_ident(g_cfg.inst[i].first) < 0 || write_note(g_cfg.inst[i], 0) < 0)
            return -1;
        g_cfg.inst[i].in_use = 0;
    }
    sync_dev();
    return 0;
}

int32_t idx_raw_release(mw_arg_t number)
{
    if (number >= mw_arg_t(g_cfg.count) || !g_cfg.inst) {
        printk("idx_raw_refresh: No such context");
        return 0;
    }
    g_cfg.inst[number].in_use = 0;
    return 0;
}

int32_t idx_raw_refresh(mw_cmd_t cmd, mw_arg_t first, mw_arg_t)
{
    switch (cmd) {
    case MW_INDEX_CHECK:
        return idx_raw_check();
    case MW_INDEX_RESET:
        return idx_raw_reset();
    case MW_INDEX_FREE_INST:
        return idx_raw_release(first);
    case MW_INDEX_MARK:
        return idx_raw_mark(first);
    default:
        return -1;
    }
}

} // namespace

idx_raw_dev_t idx_raw_default_dev()
{
    if (sm_get_dev()->total != 0)
        return {SM_RAW_PART, 0, 0, sm_is_init_dev, sm_init_nop, sm_total, sm_read, sm_write, sm_erase, nullptr};
    return {NFTL_RAW,   0,          1,           nftl_api_is_init,         nftl_api_init, nftl_api_get_total_sectors,
            nftl_read,  nftl_write, nftl_api_erase_partition, nftl_api_sync};
}

void idx_raw_use_dev(const idx_raw_dev_t* dev)
{
    g_dev_given = dev != nullptr;
    if (dev)
        g_dev = *dev;
}

const mw_index_ops_t idx_raw_ops = {
    .head = {.init = idx_raw_init, .func = idx_raw_refresh},
    .set = idx_raw_set,
    .get = idx_raw_get,
    .open = idx_raw_open,
    .close = idx_raw_close,
    .read = idx_raw_read,
    .write = idx_raw_write,
    .sync = idx_raw_sync,
};

void idx_raw_forget() { g_cfg = idx_raw_cfg_t{0, 2, nullptr, 0, 0}; }
