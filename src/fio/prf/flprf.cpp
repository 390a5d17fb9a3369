// The NAND translation-layer profile: transfers, the FSInfo shadow, the format check, formatting
// and media changes of drives FL1 and FL2.
#include "src/fio/prf/flprf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fat_format.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl_api.h"
#include "src/fio/storage_hooks.h"
#include "src/fio/prf/prf_stats.h"

namespace {

// Serves two NAND drives as block devices on top of the translation layer, with one g_fl record
// for each. Reading the MBR fills the record's boot sector, which tells where the FSInfo sector
// lies; flprf_pwrite keeps writes to that sector in a RAM shadow, which the flusher is asked to
// write back, and sends other writes straight to the flash. Formatting and media changes bring the
// shadow, the presence flag, the format status and the mounted file system into line. flprf_init
// clears the record, so it has to come before the calls that fill it.
constexpr uint32_t SECTOR = 512;
constexpr uint32_t FORMAT_BUF = 16 * 1024;
// In sectors: 32 * 512 is exactly FORMAT_BUF, so this may not grow without the buffer.
constexpr uint32_t CLEAR_RUN = 32;
constexpr uint32_t HEADS = 16, SPT = 63;
// The answer of fat_check_boot_sector that has_fsinfo takes for FAT32. 11 is 0x0b, one of the two
// statuses free_clusters accepts.
constexpr int FAT32_CHECK = 11;

using stats_t = prf_stats_t;

struct instance_t {
    std::array<uint8_t, SECTOR> mbr, boot, fsinfo;
    // shadow_valid lets fsinfo answer reads in place of the flash; shadow_dirty says it holds a
    // write not yet handed to the flusher.
    uint8_t present, shadow_valid, shadow_dirty;
    // FSInfo writes held since one last went on to the flash or the flusher.
    uint32_t deferred;
    ID media_mtx;
    stats_t stats;
};

instance_t g_fl[FLPRF_DRIVES]{};
// Static, as post_flush hands its address to the flusher.
stk_flush_req_t g_flush_req{};
// One remembered presence serves both drives across a NAND absence.
uint8_t g_remembered_present = 0;

// The slot also gives the drive letter: 'a' + 0 and 'a' + 6, so A and G.
constexpr int scm_slot(int drive) { return drive == 0 ? 0 : 6; }
constexpr int nftl_part_of(int drive) { return drive == 0 ? NAND_PART_STG : NAND_PART_STG2; }
bool valid(int drive) { return drive == 0 || drive == 1; }

bool nand_present()
{
    const nand_dev_t* d = nand_get_dev();
    return d && d->present;
}

// The status lives in the NAND device and not in instance_t, so there is none to point at without
// a device; set_status then does nothing.
int32_t* format_status(int drive)
{
    nand_dev_t* d = nand_get_dev();
    return d ? &d->format_status[drive] : nullptr;
}

void set_status(int drive, int32_t v)
{
    if (int32_t* s = format_status(drive))
        *s = v;
}

// An id of 0 locks nothing: a drive has no mutex until set_present creates one, and calls made
// before that still go through.
struct mtx_guard {
    ID id;
    explicit mtx_guard(ID m) : id(m) { if (id > 0) loc_mtx(id); }
    ~mtx_guard() { if (id > 0) unl_mtx(id); }
    mtx_guard(const mtx_guard&) = delete;
    mtx_guard& operator=(const mtx_guard&) = delete;
};

// An aligned pool-1 buffer for one call.
struct pool_buf {
    // raw is what the pool gets back, p the aligned address to work with; p stays null when no
    // buffer was given.
    void* raw = nullptr;
    uint8_t* p = nullptr;
    pool_buf(uint32_t size, uint32_t align)
    {
        void* a = nullptr;
        if (get_align_buf(&a, &raw, size, align, 1) == 0)
            p = static_cast<uint8_t*>(a);
    }
    ~pool_buf() { if (raw) rel_align_buf(raw, 1); }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
};

// Offset 28 of the boot sector holds the number of sectors ahead of the volume, so the result
// counts from the start of the drive: a volume at 2048 has its FSInfo at 2049.
uint32_t fsinfo_sector(const instance_t& in) { return get_le32(in.boot.data() + 28) + 1; }

// Only a FAT32 volume has an FSInfo sector; on FAT12/16 the sector after the boot sector is the
// first FAT's, and holding its writes back would lose allocations at a power cut.
bool has_fsinfo(const instance_t& in) { return fat_check_boot_sector(in.boot.data()) == FAT32_CHECK; }

void count_stats(stats_t& st, bool write, uint32_t count, const SYSTIM& t0) { prf_stats_count(st, write, count, t0); }

// Goes to the flash without asking the shadow, so an FSInfo sector read here can be older than
// what flprf_pread returns.
int media_read(int drive, uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (!nand_present() || !buf)
        return -1;
    instance_t& in = g_fl[drive];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    if (nftl_api_read(nftl_part_of(drive), buf, sector, count) < 0)
        return -1;
    count_stats(in.stats, false, count, t0);
    return 0;
}

int media_write(int drive, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (!nand_present() || !buf)
        return -1;
    instance_t& in = g_fl[drive];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    if (nftl_api_write(nftl_part_of(drive), buf, sector, count) < 0)
        return -1;
    count_stats(in.stats, true, count, t0);
    return 0;
}

int locked_write(int drive, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    instance_t& in = g_fl[drive];
    if (!in.present)
        return -1;
    // Keeps flprf_pwrite from changing the shadow during the transfer, which matters when buf is
    // the shadow itself.
    mtx_guard g(in.media_mtx);
    return media_write(drive, buf, sector, count);
}

int iostat_enable(int drive, int flag) { return prf_stats_enable(g_fl[drive].stats, flag); }

int iostat(int drive, uint64_t* rb, uint64_t* wb, uint32_t* rt, uint32_t* wt, uint32_t* rh, uint32_t* wh)
{
    return prf_stats_read(g_fl[drive].stats, rb, wb, rt, wt, rh, wh);
}

void post_flush(int drive, int from_isr)
{
    instance_t& in = g_fl[drive];
    // The request points at the shadow and holds no copy of it. The shadow counts as clean from
    // the posting on, not from the finished write.
    g_flush_req = stk_flush_req_t{uint32_t(scm_slot(drive)), in.fsinfo.data(), fsinfo_sector(in), 1};
    flusher_post(&g_flush_req, from_isr);
    in.shadow_dirty = 0;
    in.deferred = 0;
}

int flush(int drive, int from_isr)
{
    if (g_fl[drive].shadow_dirty)
        post_flush(drive, from_isr);
    return 0;
}

int set_present(int drive, int flag)
{
    instance_t& in = g_fl[drive];
    if (flag) {
        in.present = 1;
        // Created at the first arrival and kept through later absences. A failed creation leaves
        // 0, which mtx_guard takes as no lock.
        if (in.media_mtx <= 0) {
            const T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
            const ER_ID id = acre_mtx(&c);
            in.media_mtx = id > 0 ? id : 0;
        }
    } else {
        in.present = 0;
        // The shadow stops answering reads here; the next FSInfo write makes it valid again.
        in.shadow_valid = 0;
        if (in.shadow_dirty)
            post_flush(drive, 0);
    }
    return 0;
}

int is_present(int drive) { return g_fl[drive].present; }

int free_clusters(int drive)
{
    instance_t& in = g_fl[drive];
    const int32_t* st = format_status(drive);
    // Only 0x0b and 0x0c, the FAT32 partition types, have a count to give, and only once an FSInfo
    // write has filled the shadow; reads do not fill it.
    if (!nand_present() || !in.present || !st || (*st != 0x0b && *st != 0x0c) || !in.shadow_valid)
        return -1;
    mtx_guard g(in.media_mtx);
    // Offset 488 is the free cluster count. 0xffffffff, FAT32's mark for an unknown count, comes
    // out as -1, just like the refusals above.
    return int(get_le32(in.fsinfo.data() + 488));
}

int boot_copy(int drive, uint8_t* buf)
{
    if (!buf)
        return -1;
    std::memcpy(buf, g_fl[drive].boot.data(), SECTOR);
    return 0;
}

// The function pointers in flprf_media_ops_t take no drive number, so each drive gets its own set
// of functions with D fixed at compile time. ops is static, so flprf_media_ops can hand out its
// address.
template <int D>
struct drive_fns {
    static int m_read(uint8_t* b, uint32_t s, uint32_t c) { return media_read(D, b, s, c); }
    static int m_write(const uint8_t* b, uint32_t s, uint32_t c) { return media_write(D, b, s, c); }
    static int st_enable(int f) { return iostat_enable(D, f); }
    static int st_read(uint64_t* a, uint64_t* b, uint32_t* c, uint32_t* d, uint32_t* e, uint32_t* f)
    {
        return iostat(D, a, b, c, d, e, f);
    }
    static int l_write(const uint8_t* b, uint32_t s, uint32_t c) { return locked_write(D, b, s, c); }
    static int s_present(int f) { return set_present(D, f); }
    static int i_present() { return is_present(D); }
    static int f_clusters() { return free_clusters(D); }
    static int f_flush(int isr) { return flush(D, isr); }
    static int b_copy(uint8_t* b) { return boot_copy(D, b); }
    static constexpr flprf_media_ops_t ops = {
        .read = m_read, .write = m_write, .iostat_enable = st_enable, .iostat = st_read,
        .locked_write = l_write, .set_present = s_present, .is_present = i_present,
        .free_clusters = f_clusters, .flush = f_flush, .boot_copy = b_copy,
    };
};

// The format's sector writer has no context argument: the drive being formatted.
int g_format_drive = 0;
int format_write(const uint8_t* b, uint32_t s, uint32_t c) { return media_write(g_format_drive, b, s, c); }

// Fills rec for a partition of total sectors; the data area starts on a cluster boundary.
int format_layout(int drive, uint32_t total, const char* opts, fatfmt_param_t* rec)
{
    std::memset(rec, 0, sizeof *rec);
    rec->ll_target = drive == 0 ? 0 : 5;
    // The least is two cylinders of 16 * 63 sectors, 2016 in all. 2048 sectors of 512 bytes make 1
    // MB, so the options are parsed against the size in megabytes.
    if (total < 2 * HEADS * SPT || fat_parse_format_opts(total / 2048, opts, rec) < 0)
        return -1;
    const bool fat32 = rec->fat_bits == 32;
    const uint32_t spc = rec->spc;
    rec->fat_size = fat_fat_size(rec->fat_bits, total / spc, spc);
    const uint32_t system = (fat32 ? 32 : 17) + 2 * rec->fat_size;
    if (rec->bs_pos) {
        rec->first_sector = rec->bs_pos;
    } else {
        // m is the system area rounded up to whole clusters. With spc 8 and system 234, m is 30
        // and first_sector 31 * 8 - 234 = 14, so the data starts at 248, a multiple of 8. The
        // extra cluster keeps the volume clear of the MBR in sector 0.
        const uint32_t m = (system + spc - 1) / spc;
        rec->first_sector = (m + 1) * spc - system;
    }
    // Start and system area must leave room for data; the sum is taken in 64 bits so that a large
    // bs_pos cannot wrap it.
    if (uint64_t(rec->first_sector) + system >= total)
        return -1;
    rec->heads = HEADS;
    rec->spt = SPT;
    // Rounded up, so a partial last cylinder counts: 2016 sectors give 2, 2017 give 3.
    rec->cylinders = uint16_t((total - 1) / (HEADS * SPT) + 1);
    rec->last_sector = total - 1;
    rec->sectors = total - rec->first_sector;
    return 0;
}

} // namespace

const flprf_media_ops_t* flprf_media_ops(int drive)
{
    if (drive == 0)
        return &drive_fns<0>::ops;
    if (drive == 1)
        return &drive_fns<1>::ops;
    return nullptr;
}

// Defined with the file-system side of the profile.
PF_DRV_TBL* flprf_fat_init(int drive);

PF_DRV_TBL* flprf_init(int drive)
{
    printk("Initialize FL%d block driver ...", drive + 1);
    if (!valid(drive))
        return nullptr;
    g_fl[drive] = instance_t{};
    // Cleared with drive 0 alone, so initialising drive 1 leaves a presence already remembered.
    if (drive == 0)
        g_remembered_present = 0;
    return flprf_fat_init(drive);
}

const uint8_t* flprf_mbr_copy(int drive) { return valid(drive) ? g_fl[drive].mbr.data() : nullptr; }
const uint8_t* flprf_boot_copy(int drive) { return valid(drive) ? g_fl[drive].boot.data() : nullptr; }

void flprf_read_mbr(int drive)
{
    if (!valid(drive) || !nand_present())
        return;
    instance_t& in = g_fl[drive];
    pool_buf sec(SECTOR, 32);
    if (!sec.p || media_read(drive, sec.p, 0, 1) != 0)
        return set_status(drive, 0);
    std::memcpy(in.mbr.data(), sec.p, SECTOR);
    fs_media_info_hook(in.mbr.data());
    // Without the signature the sector is no MBR: the copy is zeroed and the status becomes 0, for
    // no volume found.
    if (in.mbr[510] != 0x55 || in.mbr[511] != 0xaa) {
        in.mbr.fill(0);
        return set_status(drive, 0);
    }
    // On a drive without partitions sector 0 is itself the boot sector; it moves to boot, and mbr
    // is zeroed as there is no table.
    int32_t status = fat_check_boot_sector(in.mbr.data());
    if (status) {
        in.boot = in.mbr;
        in.mbr.fill(0);
    } else {
        // The first table entry has its type at +4 and its start sector at +8. Type 0x0c with
        // start 2048 gives status 12 and takes the boot sector from 2048. The start is held
        // against the drive's size before it is read.
        status = in.mbr[446 + 4];
        const uint32_t start = get_le32(in.mbr.data() + 446 + 8);
        if (start != 0) {
            if (start >= nftl_api_get_total_sectors(nftl_part_of(drive)) || media_read(drive, sec.p, start, 1) != 0)
                return set_status(drive, 0);
            std::memcpy(in.boot.data(), sec.p, SECTOR);
        }
    }
    // A type byte of 0 tells nothing, so the boot sector decides.
    if (status == 0)
        status = fat_check_boot_sector(in.boot.data());
    set_status(drive, status);
}

int flprf_pread(int drive, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    if (!valid(drive))
        return -1;
    instance_t& in = g_fl[drive];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    if (!nand_present() || !buf || !done)
        return -1;
    const int scm = scm_slot(drive);
    stg_set_io_task(scm, 1);
    // While writes are held, the flash has an older FSInfo than the shadow. has_fsinfo is asked
    // before the sectors are compared, because fsinfo_sector has a meaning only on FAT32.
    if (in.present && in.shadow_valid && has_fsinfo(in) && sector == fsinfo_sector(in)) {
        mtx_guard g(in.media_mtx);
        std::memcpy(buf, in.fsinfo.data(), SECTOR);
        *done = count;
        stg_set_io_task(scm, 0);
        return 0;
    }
    *done = 0;
    const int r = nftl_api_read(nftl_part_of(drive), buf, sector, count);
    stg_set_io_task(scm, in.present ? 0 : 1);
    if (r < 0)
        return -1;
    *done = count;
    count_stats(in.stats, false, count, t0);
    return 0;
}

int flprf_pwrite(int drive, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    if (!valid(drive))
        return -1;
    instance_t& in = g_fl[drive];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    if (!nand_present() || !buf || !done)
        return -1;
    const int scm = scm_slot(drive);
    stg_set_io_task(scm, 1);
    // Unlike the read, this does not ask for shadow_valid: the write brings the sector's contents
    // and makes the shadow valid itself.
    if (in.present && has_fsinfo(in) && sector == fsinfo_sector(in)) {
        {
            // The inner block ends the lock with the copy, before any write to the flash.
            mtx_guard g(in.media_mtx);
            std::memcpy(in.fsinfo.data(), buf, SECTOR);
        }
        in.shadow_valid = 1;
        in.shadow_dirty = 1;
        *done = count;
        // prev is the count before this write. With a hold of N, writes 1 to N return below, and
        // write N + 1 goes to the flash and starts the count again.
        const uint32_t prev = in.deferred++;
        if (prev < FLPRF_FSINFO_HOLD) {
            // A held write is an access like any other: its stamp is what has the flusher write
            // the shadow back a second or two later. Left cleared, the shadow waited for the
            // drive's next transfer, and a camera switched off before it kept a stale FSInfo.
            stg_set_io_task(scm, 0);
            return 0;
        }
        in.deferred = 0;
    }
    *done = 0;
    const int r = nftl_api_write(nftl_part_of(drive), buf, sector, count);
    stg_set_io_task(scm, in.present ? 0 : 1);
    if (r < 0)
        return -1;
    *done = count;
    count_stats(in.stats, true, count, t0);
    return 0;
}

int flprf_format(int drive, const char* opts)
{
    if (!valid(drive) || !nand_present())
        return -1;
    const uint32_t total = nftl_api_get_total_sectors(nftl_part_of(drive));
    fatfmt_param_t rec{};
    if (format_layout(drive, total, opts, &rec) < 0)
        return -1;
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, FORMAT_BUF, 32, 1) < 0) {
        printk("get_align_buf() failed for fl%dprf_format() buffer", drive + 1);
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(aligned);
    // Built here only to read the layout back from its fields; buf is then zeroed for the
    // clearing.
    fat_build_boot_sector(&rec, buf);
    const uint64_t reserved = get_le16(buf + 14);
    const uint64_t nfats = buf[16];
    // The root directory in sectors: one cluster on FAT32, otherwise the entry count at offset 17
    // over 16, as 16 entries of 32 bytes fill a sector. 512 entries take 32 sectors.
    const uint64_t root = rec.fat_bits == 32 ? rec.spc : get_le16(buf + 17) / 16;
    const uint64_t clear_end = uint64_t(rec.first_sector) + reserved + nfats * rec.fat_size + root;
    std::memset(buf, 0, FORMAT_BUF);
    g_format_drive = drive;
    int rval = 0;
    // Clears from sector 0 to the end of the root directory; a clear_end of 248 takes seven runs
    // of 32 and one of 24. The MBR goes first, so a format broken off before it is rewritten
    // leaves a drive that flprf_read_mbr reports as having no volume.
    for (uint64_t sec = 0; rval >= 0 && sec < clear_end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(CLEAR_RUN, clear_end - sec));
        rval = nftl_api_write(nftl_part_of(drive), buf, uint32_t(sec), n);
        sec += n;
    }
    if (rval >= 0) {
        fat_build_mbr(&rec, buf);
        rval = nftl_api_write(nftl_part_of(drive), buf, 0, 1);
    }
    if (rval >= 0)
        rval = fat_write_boot_sectors(&rec, format_write);
    if (rval >= 0) {
        // buf holds the MBR by now, so the boot sector is built again for create_fat.
        fat_build_boot_sector(&rec, buf);
        rval = create_fat(&rec, buf, format_write);
    }
    // The flash keeps nothing back: the new volume survives a power cut from here on.
    if (rval >= 0)
        rval = nftl_api_sync(nftl_part_of(drive));
    if (rel_align_buf(raw, 1) < 0) {
        printk("rel_align_buf() failed for fl%dprf_format() buffer", drive + 1);
        return -1;
    }
    // The old volume's FSInfo is gone with it.
    g_fl[drive].shadow_valid = 0;
    // Left dirty, the shadow would go out with the next flush and put the old volume's free count
    // on the new one.
    g_fl[drive].shadow_dirty = 0;
    g_fl[drive].deferred = 0;
    return rval < 0 ? -1 : 0;
}

int flprf_format_drive(int drive, const char* opts)
{
    if (!valid(drive))
        return -1;
    const char letter = char('a' + scm_slot(drive));
    // The file system is taken off before its sectors change underneath it.
    if (flprf_attached(drive))
        fsrpc_unmount(letter, 1);
    const int r = flprf_format(drive, opts);
    if (r < 0)
        printk("pf_format failed");
    // Done after a failed format too: the old volume may be partly overwritten, and the status and
    // boot copy have to follow what the flash now holds.
    fsrpc_media_event(flprf_disk(drive), 1);
    flprf_read_mbr(drive);
    return r;
}

void flprf_media_change(int drive)
{
    if (!valid(drive))
        return;
    const char letter = char('a' + scm_slot(drive));
    auto unmount = [&] {
        if (flprf_attached(drive) && fsrpc_unmount(letter, 1) != 0)
            printk("pf_unmount failed");
    };
    // Without the translation layer the drive is only unmounted and reported absent; the presence
    // flag and the remembered one stay as they are.
    if (!nftl_api_is_init(nftl_part_of(drive))) {
        unmount();
        fsrpc_media_event(flprf_disk(drive), 0);
        return;
    }
    instance_t& in = g_fl[drive];
    if (nand_present()) {
        fsrpc_media_event(flprf_disk(drive), 1);
        flprf_read_mbr(drive);
        // Presence comes back only if it was set when the NAND went away.
        if (g_remembered_present)
            set_present(drive, 1);
    } else {
        unmount();
        fsrpc_media_event(flprf_disk(drive), 0);
        // Saved before set_present clears the flag; that call also posts a shadow that is still
        // dirty.
        g_remembered_present = in.present;
        if (in.present)
            set_present(drive, 0);
    }
}
