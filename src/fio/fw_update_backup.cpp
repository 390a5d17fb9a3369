// The objects of the two non-volatile stores saved to backup files on the firmware file's drive
// before an update, and written back from them after it.
#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fw_update.h"
#include "src/fio/nvd_backup.h"

namespace {

const flprog_store_ops_t* g_ops = nullptr;

// Objects bigger than this are not a store's objects but a damaged record.
constexpr uint32_t MAX_OBJECT = 16u << 20;

class pool_buf {
public:
    explicit pool_buf(uint32_t n)
    {
        if (get_align_buf(&aligned_, &raw_, n ? n : 32, 32, 1) != 0)
            aligned_ = raw_ = nullptr;
    }
    ~pool_buf()
    {
        if (raw_ && rel_align_buf(raw_, 1) != 0)
            printk("rel_align_buf failed");
    }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(aligned_); }
    explicit operator bool() const { return aligned_ != nullptr; }

private:
    void* aligned_ = nullptr;
    void* raw_ = nullptr;
};

void put(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int drive_letter(const char* path)
{
    if (path[0] && path[1] == ':')
        return path[0];
    return 'a' + ff_get_cur_drive();
}

// The record agrees with itself: a count the record has room for, offsets running over the sizes,
// the total their sum and the largest their maximum. Checked before a record read from a file
// sizes a buffer or a read.
bool record_sane(const flprog_store_t& s)
{
    if (s.count > FLPROG_MAX_OBJECTS || s.backed_up > FLPROG_MAX_OBJECTS)
        return false;
    uint64_t run = 0;
    uint32_t largest = 0;
    for (int i = 0; i < FLPROG_MAX_OBJECTS; ++i) {
        if (s.size[i] > MAX_OBJECT || (s.size[i] && s.offset[i] != run))
            return false;
        run += s.size[i];
        largest = s.size[i] > largest ? s.size[i] : largest;
    }
    return run == s.total && largest == s.largest &&
           std::memchr(s.file, 0, sizeof s.file) != nullptr;
}

// The open backup file: closed by finish, or on leaving when a path returned early.
struct open_file {
    ff_file_t* f;
    ~open_file()
    {
        if (f)
            ff_fclose(f);
    }
    // Closes the file: a failed close fails the operation with close_fail unless it failed
    // already.
    int finish(int rc, int close_fail)
    {
        ff_file_t* g = f;
        f = nullptr;
        if (g && ff_fclose(g) != 0) {
            printk("fclose failed");
            if (rc == 0)
                rc = close_fail;
        }
        return rc;
    }
};

int backup_store(int n, flprog_ctx_t* ctx)
{
    flprog_store_t& s = ctx->store[n];
    s = {};
    const int letter = drive_letter(ctx->path);
    ctx->keep_backups = 0;
    std::snprintf(s.file, sizeof s.file, "%c:\\%s%d.bin", letter, "nvd_", n);
    flprog_store_info_t info{};
    if (g_ops && g_ops->get_info(n, &info) < 0) {
        // A store that did not come up has nothing that could be saved; the update goes on
        // without it and its backup file records no object.
        printk("%s not available, skipped", flprog_store_name(n));
        info = {};
    }
    if (info.count > FLPROG_MAX_OBJECTS) {
        printk("%s: %u objects, room for %d", flprog_store_name(n), info.count, FLPROG_MAX_OBJECTS);
        return FLPROG_ERR_PRE;
    }
    s.count = info.count;
    for (uint32_t i = 0; i < info.count; ++i) {
        if (info.size[i] > MAX_OBJECT)
            return FLPROG_ERR_PRE;
        s.offset[i] = s.total;
        s.size[i] = info.size[i];
        s.total += info.size[i];
        if (info.size[i] > s.largest)
            s.largest = info.size[i];
    }
    ff_devinf_t dev{};
    if (ff_getdev(letter, &dev) != 0) {
        printk("ff_getdev failed");
        return FLPROG_ERR_PRE;
    }
    if (dev.ecl * dev.spc * dev.bps < s.total + uint64_t(FLPROG_BACKUP_DATA)) {
        printk("not enough space in %c to backup pref and calib data", letter);
        return FLPROG_ERR_PRE;
    }
    pool_buf buf(s.largest > FLPROG_BACKUP_DATA ? s.largest : FLPROG_BACKUP_DATA);
    if (!buf)
        return FLPROG_ERR_PRE;
    open_file c{ff_fopen(s.file, "w")};
    if (!c.f) {
        printk("fopen '%s' failed", s.file);
        return FLPROG_ERR_PRE;
    }
    // The context's room is written now, so the objects start at a known offset; the head also
    // carries each object's CRC-32 so that a backup damaged on the card is never restored.
    std::memset(buf.get(), 0, FLPROG_BACKUP_DATA);
    nvd_info_t crcs{};
    for (uint32_t i = 0; i < s.count; ++i)
        crcs.obj[i] = {s.size[i], 0, 0, info.crc[i]};
    nvd_backup_put_crcs(std::span<uint8_t, NVD_BACKUP_DATA_OFFSET>(buf.get(), NVD_BACKUP_DATA_OFFSET), crcs);
    if (ff_fwrite(buf.get(), 1, FLPROG_BACKUP_DATA, c.f) != int(FLPROG_BACKUP_DATA))
        return c.finish(FLPROG_ERR_PRE, FLPROG_ERR_PRE);
    for (uint32_t i = 0; i < s.count; ++i) {
        if (!s.size[i])
            continue;
        if (!g_ops || g_ops->load(n, int(i), buf.get(), s.size[i]) < 0)
            return c.finish(FLPROG_ERR_PRE, FLPROG_ERR_PRE);
        ++s.backed_up;
        printk("%s object %d load", flprog_store_name(n), int(i));
        const int w = ff_fwrite(buf.get(), 1, s.size[i], c.f);
        if (w != int(s.size[i])) {
            printk("ff_fwrite only (%d) but should be (%d)", w, int(s.size[i]));
            return c.finish(FLPROG_ERR_PRE, FLPROG_ERR_PRE);
        }
    }
    if (ff_fseek(c.f, 0, 0) != 0)
        return c.finish(FLPROG_ERR_POST, FLPROG_ERR_PRE);
    uint8_t raw[FLPROG_CTX_SIZE];
    flprog_ctx_pack(*ctx, raw);
    const int w = ff_fwrite(raw, 1, FLPROG_CTX_SIZE, c.f);
    if (w != int(FLPROG_CTX_SIZE)) {
        printk("ff_fwrite only (%d) but should be (%d)", w, int(FLPROG_CTX_SIZE));
        return c.finish(FLPROG_ERR_PRE, FLPROG_ERR_PRE);
    }
    return c.finish(0, FLPROG_ERR_PRE);
}

} // namespace

void flprog_set_store_ops(const flprog_store_ops_t* ops) { g_ops = ops; }
const flprog_store_ops_t* flprog_store_ops() { return g_ops; }

const char* flprog_store_name(int store) { return store == 0 ? "nvd-pref" : store == 1 ? "nvd-calib" : "?"; }

const char* flprog_nftl_name(int part)
{
    static const char* const names[NAND_NUM_PARTS] = {"mp-pref", "mp-calib", "mp-raw", "mp-stg", "mp-stg2"};
    return part >= 0 && part < NAND_NUM_PARTS ? names[part] : "?";
}

void flprog_ctx_pack(const flprog_ctx_t& c, uint8_t out[FLPROG_CTX_SIZE])
{
    std::memset(out, 0, FLPROG_CTX_SIZE);
    std::memcpy(out, c.path, 32);
    std::memcpy(out + 32, c.changed, NAND_NUM_PARTS);
    out[37] = c.keep_backups;
    for (int n = 0; n < FLPROG_STORES; ++n) {
        uint8_t* r = out + 40 + FLPROG_STORE_SIZE * size_t(n);
        const flprog_store_t& s = c.store[n];
        put(r, s.count);
        put(r + 4, s.backed_up);
        for (int i = 0; i < FLPROG_MAX_OBJECTS; ++i) {
            put(r + 8 + 4 * i, s.offset[i]);
            put(r + 28 + 4 * i, s.size[i]);
        }
        std::memcpy(r + 48, s.file, 16);
        put(r + 64, s.total);
        put(r + 68, s.largest);
    }
}

void flprog_store_unpack(const uint8_t* r, flprog_store_t* s)
{
    s->count = get(r);
    s->backed_up = get(r + 4);
    for (int i = 0; i < FLPROG_MAX_OBJECTS; ++i) {
        s->offset[i] = get(r + 8 + 4 * i);
        s->size[i] = get(r + 28 + 4 * i);
    }
    std::memcpy(s->file, r + 48, 16);
    s->file[15] = 0;
    s->total = get(r + 64);
    s->largest = get(r + 68);
}

void flprog_ctx_unpack_head(const uint8_t* raw, flprog_ctx_t* c)
{
    std::memcpy(c->path, raw, 32);
    c->path[31] = 0;
    std::memcpy(c->changed, raw + 32, NAND_NUM_PARTS);
    c->keep_backups = raw[37];
}

int flprog_pre_process(flprog_ctx_t* ctx)
{
    for (int n = 0; n < FLPROG_STORES; ++n) {
        const int r = backup_store(n, ctx);
        if (r < 0) {
            printk("%s backup failed", flprog_store_name(n));
            return r;
        }
        printk(ctx->store[n].backed_up ? "%s backup success" : "%s no object load", flprog_store_name(n));
    }
    return 0;
}

int flprog_restore_store(int n, flprog_ctx_t* ctx)
{
    if (n < 0 || n >= FLPROG_STORES)
        return FLPROG_ERR_POST;
    const flprog_store_t& s = ctx->store[n];
    if (!record_sane(s)) {
        printk("%s: backup record damaged", s.file);
        return FLPROG_ERR_POST;
    }
    ff_stat_t st{};
    if (ff_fstat(s.file, &st) != 0 || st.size != uint64_t(FLPROG_BACKUP_DATA) + s.total)
        return FLPROG_ERR_POST;
    pool_buf buf(s.largest);
    if (!buf)
        return FLPROG_ERR_POST;
    open_file c{ff_fopen(s.file, "r")};
    if (!c.f) {
        printk("fopen '%s' failed", s.file);
        return FLPROG_ERR_POST;
    }
    uint8_t head[NVD_BACKUP_DATA_OFFSET];
    if (ff_fread(head, 1, sizeof head, c.f) != int(sizeof head))
        return c.finish(FLPROG_ERR_POST, FLPROG_ERR_POST);
    const std::span<const uint8_t, NVD_BACKUP_DATA_OFFSET> crcs(head);
    // Every object is checked before the first is written, so a damaged backup changes nothing
    // in the store.
    for (int pass = 0; pass < 2; ++pass) {
        if (ff_fseek(c.f, int32_t(FLPROG_BACKUP_DATA), 0) != 0)
            return c.finish(FLPROG_ERR_POST, FLPROG_ERR_POST);
        for (int i = 0; i < FLPROG_MAX_OBJECTS; ++i) {
            if (!s.size[i])
                continue;
            const int got = ff_fread(buf.get(), 1, s.size[i], c.f);
            if (got != int(s.size[i])) {
                printk("ff_fread only (%d) but should be (%d)", got, int(s.size[i]));
                return c.finish(FLPROG_ERR_POST, FLPROG_ERR_POST);
            }
            if (pass == 0) {
                if (nvd_backup_check(crcs, i, buf.get(), s.size[i]) != 0) {
                    printk("%s: object %d crc error!", s.file, i);
                    return c.finish(FLPROG_ERR_POST, FLPROG_ERR_POST);
                }
                continue;
            }
            if (!g_ops || g_ops->save(n, i, buf.get(), s.size[i]) < 0)
                return c.finish(FLPROG_ERR_POST, FLPROG_ERR_POST);
            printk("%s object %d save", flprog_store_name(n), i);
        }
    }
    return c.finish(0, FLPROG_ERR_POST);
}
