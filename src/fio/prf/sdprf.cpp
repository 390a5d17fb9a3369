// The SD card block-device profile.
#include "src/fio/prf/sdprf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/le_bytes.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/prf/sdprf_fat.h"
#include "src/fio/prf/sdprf_layout.h"
#include "src/fio/prf/sector_media.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/storage_hooks.h"
#include "src/fio/prf/prf_stats.h"

namespace {

constexpr int INSTANCES = 3;
constexpr int SM_PART_FAT = 10;
constexpr uint32_t SECTOR = 512;
// Two sectors, because fs_write_split() pairs a lone sector with its neighbour here; split_read()
// and split_write() use only the first half.
constexpr uint32_t BOUNCE_SIZE = 1024;
constexpr uint32_t WINDOW_SECTORS = SD_DMA_WINDOW / SECTOR;

using stats_t = prf_stats_t;

// State of one index. media_mtx covers the copies into and out of fsinfo and the whole of a
// locked_write(); xfer_mtx covers the bounce buffer and the card transfers. Where both are held,
// media_mtx is taken first, and nothing here takes it while holding xfer_mtx. Keep that order, or
// two tasks can block each other.
struct instance_t {
    std::array<uint8_t, SECTOR> mbr, boot, fsinfo;
    // shadow_valid lets fsinfo answer reads; shadow_dirty says that fsinfo was written since it
    // was last handed to the flusher.
    uint8_t present, shadow_valid, shadow_dirty;
    uint32_t deferred;
    ID media_mtx, xfer_mtx;
    uint8_t* bounce;
    void* bounce_raw;
    stats_t stats;
    // flusher_post() gets the address of this request, and the request points into fsinfo, so both
    // live in the static instance and not on a caller's stack.
    stk_flush_req_t flush_req;
    uint8_t remembered_present;
};

instance_t g_prf[INSTANCES]{};

constexpr int scm_slot(int index) { return index == 0 ? 3 : index == 1 ? 4 : 11; }

// Bit 0 of the index picks the host and bit 1 the slot on it: index 0 is slot 0 and index 2 is
// slot 1, both of host 0.
sd_host_t* host_of(int index) { return sdmmc_get_slot(index & 1); }
sd_slot_t* slot_of(int index)
{
    sd_host_t* h = host_of(index);
    return h ? &h->slot[(index >> 1) & 1] : nullptr;
}

// Index 1 has a record and a slot number, but carries no drive, so the entry points refuse it.
bool valid(int index) { return index == 0 || index == 2; }

// An id of 0, as new_mutex() returns on failure and a cleared instance holds, makes the guard do
// nothing: the code under it then runs unlocked.
struct mtx_guard {
    ID id;
    explicit mtx_guard(ID m) : id(m) { if (id > 0) loc_mtx(id); }
    ~mtx_guard() { if (id > 0) unl_mtx(id); }
    mtx_guard(const mtx_guard&) = delete;
    mtx_guard& operator=(const mtx_guard&) = delete;
};

ID new_mutex()
{
    const T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    return id > 0 ? id : 0;
}

// Block-addressed cards take the sector number as it is; others take a byte offset, so sector 100
// becomes 51200. The product has 32 bits, which covers the first 4 GB.
uint32_t card_addr(const sd_slot_t* s, uint32_t sector) { return s->block_addressing ? sector : sector * SECTOR; }

bool sector_crosses(const uint8_t* p) { return sd_dma_crosses(p, SECTOR); }

void count_stats(stats_t& st, bool write, uint32_t count, const SYSTIM& t0) { prf_stats_count(st, write, count, t0); }

// Reads, split at the 512 KB windows; sectors that straddle one go alone through the bounce buffer.
int32_t split_read(int index, uint8_t* buf, uint32_t sector, uint32_t count)
{
    instance_t& in = g_prf[index];
    sd_host_t* h = host_of(index);
    sd_slot_t* s = slot_of(index);
    for (uint32_t i = 0; i < count;) {
        uint8_t* p = buf + uint64_t(i) * SECTOR;
        int32_t r;
        // Without a bounce buffer each sector is read alone, straight into the caller's memory.
        if (sector_crosses(p) || !in.bounce) {
            uint8_t* via = in.bounce ? in.bounce : p;
            r = sdmmc_read_single(h, s, card_addr(s, sector + i), via);
            if (r == 0 && via != p)
                std::memcpy(p, via, SECTOR);
            i += 1;
        } else {
            // Grows the piece while it still ends inside the window. With the buffer 1024 bytes
            // short of a boundary and count 4, n stops at 2; the next round starts on the boundary
            // and takes the other two.
            uint32_t n = 1;
            while (i + n < count && !sd_dma_crosses(p, (n + 1) * SECTOR))
                ++n;
            r = n == 1 ? sdmmc_read_single(h, s, card_addr(s, sector + i), p)
                       : sdmmc_read_multi(h, s, card_addr(s, sector + i), n, p);
            i += n;
        }
        if (r != 0)
            return r;
    }
    return 0;
}

int32_t erase_count(sd_host_t* h, sd_slot_t* s, uint32_t n)
{
    // The erase count is an application command of SD cards. For other cards nothing is sent, and
    // the 0 lets the write go ahead.
    return s->is_sd ? sd_app_set_wr_blk_erase_count(h, s, n) : 0;
}

// Raw writes, split as reads are.
int32_t split_write(int index, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    instance_t& in = g_prf[index];
    sd_host_t* h = host_of(index);
    sd_slot_t* s = slot_of(index);
    for (uint32_t i = 0; i < count;) {
        const uint8_t* p = buf + uint64_t(i) * SECTOR;
        int32_t r;
        if (sector_crosses(p) && in.bounce) {
            if ((r = erase_count(h, s, 1)) != 0)
                return r;
            std::memcpy(in.bounce, p, SECTOR);
            r = sdmmc_write_single(h, s, card_addr(s, sector + i), in.bounce);
            i += 1;
        } else {
            uint32_t n = 1;
            while (i + n < count && !sd_dma_crosses(p, (n + 1) * SECTOR))
                ++n;
            // The count applies to the write that follows it, so each piece announces its own
            // length just before its write command.
            if ((r = erase_count(h, s, n)) != 0)
                return r;
            r = n == 1 ? sdmmc_write_single(h, s, card_addr(s, sector + i), p)
                       : sdmmc_write_multi(h, s, card_addr(s, sector + i), n, p);
            i += n;
        }
        if (r != 0)
            return r;
    }
    return 0;
}

// File-system writes of two or more sectors never send a lone block: a piece that would be one
// sector is written together with a neighbour through the bounce buffer.
int32_t fs_write_split(int index, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    instance_t& in = g_prf[index];
    sd_host_t* h = host_of(index);
    sd_slot_t* s = slot_of(index);
    // Refused before anything is sent, even for one sector, since the pairing below cannot work
    // without the buffer.
    if (!in.bounce)
        return SD_ERR_NO_BUFFER;
    if (count == 1) {
        int32_t r = split_write(index, buf, sector, 1);
        if (r == 0)
            *done += 1;
        return r;
    }
    uint32_t i = 0;
    while (i < count) {
        const uint8_t* p = buf + uint64_t(i) * SECTOR;
        const uint32_t left = count - i;
        // An address the DMA cannot reach has no usable physical address; 0 only keeps the
        // arithmetic defined, and the reachability test below sends such data through the bounce
        // buffer.
        const uint32_t phys = sd_dma_reachable(p, SECTOR) ? dram_phys(p) : 0;
        const uint32_t to_boundary = SD_DMA_WINDOW - phys % SD_DMA_WINDOW;
        // Whole sectors that fit before the next boundary. At 1300 bytes short of it room is 2;
        // after those, 276 bytes remain, room is 0 and the next pair is bounced.
        const uint32_t room = to_boundary == SD_DMA_WINDOW ? WINDOW_SECTORS : to_boundary / SECTOR;
        int32_t r;
        uint32_t advance;
        // The last sector is sent together with the one before it, which is written a second time
        // with the same data. A predecessor exists because count is at least 2 here and no round
        // starts with one sector left unless an earlier one advanced. Example: 3 sectors starting
        // 512 bytes short of a boundary go out as sectors 0 and 1, then 1 and 2, both bounced.
        if (left == 1) {
            std::memcpy(in.bounce, p - SECTOR, 2 * SECTOR);
            if ((r = erase_count(h, s, 2)) == 0)
                r = sdmmc_write_multi(h, s, card_addr(s, sector + i - 1), 2, in.bounce);
            // Only one sector is new; its neighbour was counted in an earlier round, so done ends
            // equal to count.
            advance = 1;
        } else if (room <= 1 || !sd_dma_reachable(p, 2 * SECTOR)) {
            std::memcpy(in.bounce, p, 2 * SECTOR);
            if ((r = erase_count(h, s, 2)) == 0)
                r = sdmmc_write_multi(h, s, card_addr(s, sector + i), 2, in.bounce);
            advance = 2;
        } else {
            // Both room and left are at least 2 here, so the direct write is never a lone block.
            const uint32_t n = std::min(room, left);
            if ((r = erase_count(h, s, n)) == 0)
                r = sdmmc_write_multi(h, s, card_addr(s, sector + i), n, p);
            advance = n;
        }
        // Returning before the addition leaves done at the sectors of the pieces that succeeded.
        if (r != 0)
            return r;
        *done += advance;
        i += advance;
    }
    return 0;
}

// Sector binding of a boot card: accesses go to sector-media partition 10.
bool bind_to_sm(int index, uint32_t* sector, uint32_t count)
{
    // On any card but the boot card the sector number is passed through unchanged.
    if (fio_get_sm_slot() != scm_slot(index))
        return true;
    const uint32_t size = sm_get_part_size(SM_PART_FAT);
    // Added in 64 bits, because a sector near the top of the 32-bit range would wrap and pass the
    // test.
    if (uint64_t(*sector) + count > size) {
        printk("Slot %d of SM partition %d cross boundary", scm_slot(index), SM_PART_FAT);
        return false;
    }
    *sector += sm_get_part_start(SM_PART_FAT);
    return true;
}

// The boot sector holds the number of sectors before the volume at offset 28, and FSInfo is the
// sector after the boot sector: a volume at 8192 gives 8193, one without a partition table gives
// 1. This is the file system's numbering, so compare it before bind_to_sm() shifts the sector.
uint32_t fsinfo_sector(const instance_t& in) { return get_le32(in.boot.data() + 28) + 1; }

bool card_present(int index)
{
    sd_host_t* h = host_of(index);
    sd_slot_t* s = slot_of(index);
    return h && s && h->ops.card_present(h, s);
}

// The socket's write-protect tab as it stands now: it can move while the card is mounted, so
// every write asks afresh and none reaches a card whose tab is on, whoever sends it (the file
// system, a held FSInfo sector the flusher writes back later, the card manager, the formatter).
bool tab_on(int index)
{
    sd_host_t* h = host_of(index);
    sd_slot_t* s = slot_of(index);
    if (!h || !s)
        return false;
    s->write_protect = uint8_t(sdtav_write_protect(h, s) ? 1 : 0);
    return s->write_protect != 0;
}

int media_read(int index, uint8_t* buf, uint32_t sector, uint32_t count)
{
    // The shift happens here once; sd_pread() and sd_pwrite() take card sectors and must not be
    // given a number that was bound twice.
    if (!bind_to_sm(index, &sector, count))
        return -1;
    return sd_pread(index, buf, sector, count);
}

int media_write(int index, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (!bind_to_sm(index, &sector, count))
        return -1;
    return sd_pwrite(index, buf, sector, count);
}

int locked_write(int index, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    instance_t& in = g_prf[index];
    if (!in.present)
        return -1;
    // Held across the whole write, while sd_pwrite() takes xfer_mtx inside it.
    mtx_guard g(in.media_mtx);
    return media_write(index, buf, sector, count);
}

int iostat_enable(int index, int flag) { return prf_stats_enable(g_prf[index].stats, flag); }

int iostat(int index, uint64_t* rb, uint64_t* wb, uint32_t* rt, uint32_t* wt, uint32_t* rh, uint32_t* wh)
{
    return prf_stats_read(g_prf[index].stats, rb, wb, rt, wt, rh, wh);
}

// Takes no mutex, since flush() may be called from an interrupt handler, where loc_mtx is not
// allowed. The request refers to fsinfo itself, not to a copy made here.
void post_flush(int index, int from_isr)
{
    instance_t& in = g_prf[index];
    in.flush_req = stk_flush_req_t{uint32_t(scm_slot(index)), in.fsinfo.data(), fsinfo_sector(in), 1};
    flusher_post(&in.flush_req, from_isr);
    // Cleared once the request is posted, so a second flush() without a new FSInfo write posts
    // nothing, and the count of held writes starts again.
    in.shadow_dirty = 0;
    in.deferred = 0;
}

int flush(int index, int from_isr)
{
    if (g_prf[index].shadow_dirty)
        post_flush(index, from_isr);
    return 0;
}

int set_present(int index, int flag)
{
    instance_t& in = g_prf[index];
    if (flag) {
        in.present = 1;
        // Made on the first mount and kept over later ones; the test stops a remount from creating
        // another.
        if (in.media_mtx <= 0)
            in.media_mtx = new_mutex();
    } else {
        in.present = 0;
        // Ends the use of the shadow for reads. Its bytes are left alone, because the request
        // posted next points at them.
        in.shadow_valid = 0;
        if (in.shadow_dirty)
            post_flush(index, 0);
    }
    return 0;
}

int is_present(int index) { return g_prf[index].present; }

int free_clusters(int index)
{
    instance_t& in = g_prf[index];
    sd_slot_t* s = slot_of(index);
    // Only for FAT32 partition types 0x0b and 0x0c, and only after the file system has written
    // FSInfo since the drive became present: reads do not fill the shadow.
    if (!s || !in.present || (s->media_state != 0x0b && s->media_state != 0x0c) || !in.shadow_valid)
        return -1;
    mtx_guard g(in.media_mtx);
    // Offset 488 is the free cluster count of FSInfo. The value 0xffffffff, which means unknown,
    // also comes out as -1.
    return int(get_le32(in.fsinfo.data() + 488));
}

int boot_copy(int index, uint8_t* buf)
{
    std::memcpy(buf, g_prf[index].boot.data(), SECTOR);
    return 0;
}

// The operation sets of the two slots.
template <int I>
struct slot_fns {
    // The table holds plain function pointers without a context argument, so the index is built
    // into each function as the template parameter. The raw pair takes card sectors, the media
    // pair goes through bind_to_sm(), and the fs pair adds the FSInfo shadow as well.
    static int format_drive(const char* o) { return sdprf_format_drive(I, o); }
    static int raw_read(uint8_t* b, uint32_t s, uint32_t c) { return sd_pread(I, b, s, c); }
    static int raw_write(const uint8_t* b, uint32_t s, uint32_t c) { return sd_pwrite(I, b, s, c); }
    static int fs_read(uint8_t* b, uint32_t s, uint32_t c, uint32_t* d) { return sdprf2_pread(I, b, s, c, d); }
    static int fs_write(const uint8_t* b, uint32_t s, uint32_t c, uint32_t* d) { return sdprf2_pwrite(I, b, s, c, d); }
    static int m_read(uint8_t* b, uint32_t s, uint32_t c) { return media_read(I, b, s, c); }
    static int m_write(const uint8_t* b, uint32_t s, uint32_t c) { return media_write(I, b, s, c); }
    static int st_enable(int f) { return iostat_enable(I, f); }
    static int st_read(uint64_t* a, uint64_t* b, uint32_t* c, uint32_t* d, uint32_t* e, uint32_t* f)
    {
        return iostat(I, a, b, c, d, e, f);
    }
    static int l_write(const uint8_t* b, uint32_t s, uint32_t c) { return locked_write(I, b, s, c); }
    static int s_present(int f) { return set_present(I, f); }
    static int i_present() { return is_present(I); }
    static int f_clusters() { return free_clusters(I); }
    static int f_flush(int isr) { return flush(I, isr); }
    static int b_copy(uint8_t* b) { return boot_copy(I, b); }
    static constexpr sdprf_slot_ops_t ops = {
        .format_drive = format_drive, .raw_read = raw_read, .raw_write = raw_write, .fs_read = fs_read,
        .fs_write = fs_write, .media_read = m_read, .media_write = m_write, .iostat_enable = st_enable,
        .iostat = st_read, .locked_write = l_write, .set_present = s_present, .is_present = i_present,
        .free_clusters = f_clusters, .flush = f_flush, .boot_copy = b_copy,
    };
};

// The format's sector writer has no context argument: the instance being formatted.
int g_format_index = 0;
int format_write(const uint8_t* b, uint32_t s, uint32_t c) { return media_write(g_format_index, b, s, c); }

} // namespace

const sdprf_slot_ops_t* sdprf_slot_ops(int index)
{
    if (index == 0)
        return &slot_fns<0>::ops;
    if (index == 2)
        return &slot_fns<2>::ops;
    return nullptr;
}

PF_DRV_TBL* sdprf_init(int index)
{
    printk("Initialize SD%d block driver ...", index);
    if (index < 0 || index >= INSTANCES)
        return nullptr;
    // The assignment below forgets the mutex ids and the buffer pointer without releasing them, so
    // this must run once per start, before any transfer.
    instance_t& in = g_prf[index];
    in = instance_t{};  // once per start: nothing of an earlier start is held
    in.xfer_mtx = new_mutex();
    if (valid(index)) {
        void* aligned = nullptr;
        // Aligned to its own size of 1024, the buffer cannot straddle a 512 KB boundary. If the
        // allocation fails, bounce stays null and the split functions take their paths for that
        // case.
        if (get_align_buf(&aligned, &in.bounce_raw, BOUNCE_SIZE, BOUNCE_SIZE, 1) == 0)
            in.bounce = static_cast<uint8_t*>(aligned);
    }
    return sdprf_fat_init(index);
}

const uint8_t* sdprf_mbr_copy(int index) { return g_prf[index].mbr.data(); }
const uint8_t* sdprf_boot_copy(int index) { return g_prf[index].boot.data(); }

// Finds out what the card holds and records it in media_state: the partition type, or the result
// of fat_check_boot_sector(), or 0 after a failed read or a missing signature. It also refreshes
// the mbr and boot copies, and fsinfo_sector() depends on the latter.
void sdprf_check_format(int index)
{
    if (!valid(index))
        return;
    instance_t& in = g_prf[index];
    sd_slot_t* s = slot_of(index);
    if (!s || !card_present(index)) {
        printk("sdprf_check_format() called while card is absent!");
        return;
    }
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, SECTOR, 32, 1) < 0) {
        s->media_state = 0;
        return;
    }
    auto* sec = static_cast<uint8_t*>(aligned);
    // Each way out after the allocation goes through here, so that the state is set and the buffer
    // released together.
    auto done = [&](int32_t state) {
        s->media_state = state;
        rel_align_buf(raw, 1);
    };
    if (media_read(index, sec, 0, 1) != 0)
        return done(0);
    std::memcpy(in.mbr.data(), sec, SECTOR);
    fs_media_info_hook(in.mbr.data());
    if (in.mbr[510] != 0x55 || in.mbr[511] != 0xaa) {
        in.mbr.fill(0);
        return done(0);
    }
    // A non-zero result means that sector 0 is itself a boot sector, a volume without a partition
    // table. The copy moves to boot, and the cleared mbr makes start 0 below, which skips the
    // second read.
    int32_t state = fat_check_boot_sector(in.mbr.data());
    if (state) {
        in.boot = in.mbr;
        in.mbr.fill(0);
    } else {
        // The first partition entry starts at 446, with its type at 450 and its first sector at
        // 454. Type 0x0c with start 8192 gives state 0x0c and a boot copy read from sector 8192.
        state = in.mbr[446 + 4];
    }
    const uint32_t start = get_le32(in.mbr.data() + 446 + 8);
    if (start != 0 && start <= s->capacity / SECTOR) {
        if (media_read(index, sec, start, 1) != 0)
            return done(0);
        std::memcpy(in.boot.data(), sec, SECTOR);
    }
    // A partition entry of type 0 does not settle the matter; the boot sector then decides.
    if (state == 0)
        state = fat_check_boot_sector(in.boot.data());
    done(state);
}

void sdprf_media_change(int index)
{
    if (!valid(index))
        return;
    instance_t& in = g_prf[index];
    sd_slot_t* s = slot_of(index);
    // A card counts as usable only once it has an address and a known type; anything else is
    // handled as a removal.
    if (s && s->present && s->rca && (s->is_sd || s->is_mmc)) {
        fsrpc_media_event(sdprf_disk(index), 1);
        sdprf_check_format(index);
        if (in.remembered_present)
            set_present(index, 1);
    } else {
        const char drive = index == 0 ? 'd' : 'l';
        fsrpc_media_event(sdprf_disk(index), 0);
        if (sdprf_attached(index) && fsrpc_unmount(drive, 1) != 0)
            printk("pf_unmount failed");
        // Saved before set_present() clears it, so that the next insertion can restore the drive
        // to present.
        in.remembered_present = in.present;
        if (in.present)
            set_present(index, 0);
    }
}

int sdprf2_pread(int index, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    if (!valid(index))
        return -1;
    instance_t& in = g_prf[index];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    sd_slot_t* s = slot_of(index);
    if (!s || !card_present(index)) {
        printk("sdprf2_pread() called when card is absent");
        return -1;
    }
    if (!buf || !done)
        return -1;
    const int scm = scm_slot(index);
    stg_set_io_task(scm, 1);
    // Tested before bind_to_sm() changes the sector. While the shadow is valid it may be newer
    // than the card, so the card must not answer this read.
    if (in.present && in.shadow_valid && sector == fsinfo_sector(in)) {
        mtx_guard g(in.media_mtx);
        std::memcpy(buf, in.fsinfo.data(), SECTOR);
        *done = count;
        stg_set_io_task(scm, 0);
        return 0;
    }
    *done = 0;
    if (!bind_to_sm(index, &sector, count))
        return -1;
    int32_t r;
    {
        mtx_guard g(in.xfer_mtx);
        r = split_read(index, buf, sector, count);
    }
    if (r != 0) {
        printk("sdprf2_pread() failed (%d)", int(r));
        stg_set_io_task(scm, in.present ? 0 : 1);
        return -1;
    }
    *done = count;
    stg_set_io_task(scm, in.present ? 0 : 1);
    count_stats(in.stats, false, count, t0);
    return 0;
}

int sdprf2_pwrite(int index, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    if (!valid(index))
        return -1;
    instance_t& in = g_prf[index];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    sd_slot_t* s = slot_of(index);
    if (!s || !card_present(index)) {
        printk("sdprf2_pwrite() called when card is absent");
        return -1;
    }
    if (!buf || !done)
        return -1;
    // Not even held in the FSInfo shadow: the flusher would write it back to the card later.
    if (tab_on(index)) {
        *done = 0;
        printk("sdprf2_pwrite() called when card is write-protected");
        return -1;
    }
    const int scm = scm_slot(index);
    stg_set_io_task(scm, 1);
    // FSInfo writes from the file system are absorbed here: the sector goes into the shadow and
    // success is reported without touching the card.
    if (in.present && sector == fsinfo_sector(in)) {
        {
            mtx_guard g(in.media_mtx);
            std::memcpy(in.fsinfo.data(), buf, SECTOR);
        }
        in.shadow_valid = 1;
        in.shadow_dirty = 1;
        *done = count;
        // prev is the count before this write: starting at 0, writes 1 to 30000 are held and the
        // next one falls through to the card and restarts the count. A flush restarts it too.
        const uint32_t prev = in.deferred++;
        if (prev < SDPRF_FSINFO_HOLD) {
            // A held write is an access like any other: its stamp is what has the flusher write
            // the shadow back a second or two later. Left cleared, the shadow waited for the
            // drive's next transfer, and a camera switched off before it kept a stale FSInfo.
            stg_set_io_task(scm, 0);
            return 0;
        }
        in.deferred = 0;
    }
    *done = 0;
    if (!bind_to_sm(index, &sector, count))
        return -1;
    int32_t r;
    {
        mtx_guard g(in.xfer_mtx);
        // done grows piece by piece, so after a failure it tells how much reached the card.
        r = fs_write_split(index, buf, sector, count, done);
    }
    stg_set_io_task(scm, in.present ? 0 : 1);
    if (r != 0) {
        printk("sdprf2_pwrite() failed (%d)", int(r));
        return -1;
    }
    count_stats(in.stats, true, count, t0);
    return 0;
}

// Takes card sectors and bypasses the FSInfo shadow: while a write is held there, this returns
// what the card still has.
int sd_pread(int index, uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (!valid(index) || !card_present(index)) {
        printk("sd_pread() called when card is absent");
        return -1;
    }
    instance_t& in = g_prf[index];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    int32_t r;
    {
        mtx_guard g(in.xfer_mtx);
        r = split_read(index, buf, sector, count);
    }
    if (r != 0) {
        printk("sd_pread() failed (%d)", int(r));
        return -1;
    }
    count_stats(in.stats, false, count, t0);
    return 0;
}

int sd_pwrite(int index, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (!valid(index) || !card_present(index)) {
        printk("sd_pwrite() called when card is absent");
        return -1;
    }
    if (tab_on(index)) {
        printk("sd_pwrite() called when card is write-protected");
        return -1;
    }
    instance_t& in = g_prf[index];
    SYSTIM t0{};
    if (in.stats.enabled)
        get_time_start(&t0);
    int32_t r;
    {
        mtx_guard g(in.xfer_mtx);
        r = split_write(index, buf, sector, count);
    }
    if (r != 0) {
        printk("sd_pwrite() failed (%d)", int(r));
        return -1;
    }
    count_stats(in.stats, true, count, t0);
    return 0;
}

int sdprf_format(int index, const char* opts)
{
    if (!valid(index))
        return -1;
    sd_slot_t* s = slot_of(index);
    sd_host_t* h = host_of(index);
    if (!s || !h)
        return -1;
    // The tab may have moved since the card came up: its level now decides.
    if (tab_on(index))
        return -1;
    const int scm = scm_slot(index);
    // A boot card is formatted within its sector-media partition, matching the shift that
    // media_write() applies to each sector; other cards use their whole capacity, which is kept in
    // bytes.
    const uint64_t total64 = fio_get_sm_slot() == scm ? sm_get_part_size(SM_PART_FAT) : s->capacity / SECTOR;
    const uint32_t total = uint32_t(std::min<uint64_t>(total64, 0xffffffffu));
    fatfmt_param_t rec{};
    if (sdprf_layout(total, opts, index == 0 ? 3 : 9, &rec) < 0)
        return -1;
    // Must be set before the volume is written, since format_write() reads it on each call. Two
    // formats must therefore not overlap.
    g_format_index = index;
    return sdprf_write_volume(&rec, format_write);
}

int sdprf_format_drive(int index, const char* opts)
{
    const char drive = index == 0 ? 'd' : 'l';
    // Unmounted first, so that the file system does not work on the volume while it is replaced.
    if (sdprf_attached(index))
        fsrpc_unmount(drive, 1);
    const int r = sdprf_format(index, opts);
    if (r < 0)
        printk("pf_format failed");
    // Runs after a failed format too, because the card may be partly rewritten and the old copies
    // and media_state no longer describe it.
    sdprf_check_format(index);
    return r;
}
