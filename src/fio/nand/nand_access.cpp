// NAND page, sector and block access. Public operations hold the NAND mutex for their whole
// duration and call the unlocked forms below, so marking a block from inside a failed program
// never waits on its own lock.
#include "src/fio/nand/nand_access.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/prf/sector_media.h"
#include "src/fio/scardmgr.h"

namespace {

// page_buf is scratch space shared by page copies and partial sector transfers, so it may be used
// only while the mutex is held. It holds the main data of one 2048-byte page.
struct nand_lock_t {
    ID mtx = 0;
    uint32_t initialised = 0;
    std::array<uint8_t, 2048> page_buf{};
};
nand_lock_t g_lock;

class nand_guard {
public:
    // Before nand_lock_init has run, or when loc_mtx fails, held_ is false: the operation goes on
    // without the mutex and the destructor does not release it.
    nand_guard() : held_(g_lock.initialised && loc_mtx(g_lock.mtx) == E_OK) {}
    ~nand_guard()
    {
        if (held_)
            unl_mtx(g_lock.mtx);
    }
    // A copy would release the same mutex a second time.
    nand_guard(const nand_guard&) = delete;
    nand_guard& operator=(const nand_guard&) = delete;

private:
    bool held_;
};

// Reports a negative code and passes it through unchanged. It is applied at the public functions,
// not in the unlocked forms, so a failure met inside nested steps is reported once.
int logged(int rc)
{
    if (rc < 0)
        scardmgr_report_ioerr(0, rc, nand_err_text(rc));
    return rc;
}

nand_dev_t* dev() { return nand_get_dev(); }

uint32_t per_page(const nand_dev_t* d, uint32_t type)
{
    return type == NAND_SPARE || type == NAND_SPARE_ECC ? d->spare_size : d->page_size;
}
uint32_t area_of(uint32_t type) { return type == NAND_MAIN_ECC ? 2 : type == NAND_SPARE_ECC ? 1 : 0; }

// The address counts main data only, not spare bytes. With 64 pages of 2048 bytes, block 165
// starts at 165 * 131072 = 0x14a0000. From block 32768 on the result passes 32 bits, which is why
// callers hand it over as a high and a low half.
uint64_t byte_addr(const nand_dev_t* d, uint32_t block, uint32_t page)
{
    return (uint64_t(block) * d->pages_per_block + page) * d->page_size;
}

int mark_bad(uint32_t block);

// One transfer of pages within a block, with the error policy. mark: whether a failure marks.
int xfer(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type, bool prog,
         bool mark = true)
{
    nand_dev_t* d = dev();
    if (!d)
        return NAND_OP_DRIVER_ER;
    const uint64_t a = byte_addr(d, block, page);
    const uint32_t len = pages * per_page(d, type);
    if (prog) {
        if (d->ops.program(d->host, d, uint32_t(a >> 32), uint32_t(a), buf, len, type, area_of(type), 1) < 0)
            return NAND_OP_DRIVER_ER;
        uint32_t st = 0;
        d->ops.get_status(d->host, d, &st);
        // The program call only tells whether the driver did its work; whether the cells took the
        // data is known from the status read afterwards.
        if (st & NAND_STATUS_FAIL) {
            // is_bad and mark_bad pass mark as false. Otherwise a failing mark would call mark_bad
            // again from within itself.
            if (!mark)
                return NAND_OP_PROG_ER;
            // The two codes tell the caller whether the failed block is now marked or the marking
            // failed too.
            return mark_bad(block) == 0 ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
        }
        return (st & NAND_STATUS_READY) ? 0 : NAND_OP_NOT_READY_ER;
    }
    const int rc = d->ops.read(d->host, d, uint32_t(a >> 32), uint32_t(a), buf, len, type, area_of(type), 1);
    // This is the one driver code on a read that marks the block. Other negative codes become
    // NAND_OP_DRIVER_ER and leave the block unmarked.
    if (rc == NAND_OP_ERASE_ER) {
        if (!mark)
            return NAND_OP_READ_ER;
        return mark_bad(block) == 0 ? NAND_OP_READ_ER : NAND_OP_MARK_BBLK_ER;
    }
    return rc < 0 ? NAND_OP_DRIVER_ER : 0;
}

// Cuts a run of pages at block ends, since xfer works within one block. With 64 pages a block, 140
// pages from page 60 become 4, then 64 and 64, then 8 in the fourth block. Blocks are taken in
// sequence without asking whether they are bad, and the first failure stops the run with earlier
// pieces already transferred.
int split(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type, bool prog)
{
    nand_dev_t* d = dev();
    if (!d || !d->pages_per_block)
        return NAND_OP_DRIVER_ER;
    const uint32_t ppb = d->pages_per_block;
    const uint32_t step = type <= 3 ? per_page(d, type) : 0;
    // page must not exceed ppb, or this subtraction wraps around.
    const uint32_t first = ppb - page;
    if (pages <= first)
        return xfer(block, page, pages, buf, type, prog);
    const uint32_t n = (pages - first) / ppb, r = (pages - first) % ppb;
    int rc = 0;
    if (first) {
        if ((rc = xfer(block, page, first, buf, type, prog)) < 0)
            return rc;
        buf += first * step;
    }
    for (uint32_t i = 1; i <= n; ++i) {
        if ((rc = xfer(block + i, 0, ppb, buf, type, prog)) < 0)
            return rc;
        buf += ppb * step;
    }
    if (r)
        rc = xfer(block + n + 1, 0, r, buf, type, prog);
    return rc;
}

int erase(uint32_t block, bool chk)
{
    nand_dev_t* d = dev();
    if (!d)
        return NAND_OP_DRIVER_ER;
    const uint64_t a = byte_addr(d, block, 0);
    if (d->ops.erase(d->host, d, uint32_t(a >> 32), uint32_t(a), 1) < 0)
        return NAND_OP_DRIVER_ER;
    uint32_t st = 0;
    d->ops.get_status(d->host, d, &st);
    if (st & NAND_STATUS_FAIL) {
        // Without chk a failed erase is only returned; with it the block is also marked.
        if (!chk)
            return NAND_OP_ERASE_ER;
        return mark_bad(block) == 0 ? NAND_OP_ERASE_ER : NAND_OP_MARK_BBLK_ER;
    }
    return (st & NAND_STATUS_READY) ? 0 : NAND_OP_NOT_READY_ER;
}

int is_bad(uint32_t block)
{
    nand_dev_t* d = dev();
    std::array<uint8_t, 256> sp{};
    // Only these two spare sizes have a known mark position. Four spares of at most 64 bytes fit
    // the 256-byte buffer.
    if (!d || (d->spare_size != 16 && d->spare_size != 64)) {
        printk("Unknown spare size, treat this block as bad block\n");
        return NAND_BB_UNKNOWN;
    }
    // A block whose spares cannot be read counts as bad, but is not marked for it.
    if (xfer(block, 0, 4, sp.data(), NAND_SPARE, false, false) < 0) {
        printk("nand_read failed, treat this block as bad block\n");
        return NAND_BB_INITIAL;
    }
    const uint32_t at = d->spare_size == 16 ? 5 : 0;
    // The page holding the mark tells its origin: a byte other than 0xff in page 0 or 1 gives
    // NAND_BB_INITIAL, one in page 2 or 3, where mark_bad writes, gives NAND_BB_LATE. The first
    // page with a mark decides.
    for (uint32_t p = 0; p < 4; ++p)
        if (sp[p * d->spare_size + at] != 0xff)
            return p < 2 ? NAND_BB_INITIAL : NAND_BB_LATE;
    return NAND_BB_GOOD;
}

// Writes the mark into the spares of pages 2 and 3. The spare program itself never marks again:
// a block whose mark cannot be programmed is reported, not marked recursively.
int mark_bad(uint32_t block)
{
    nand_dev_t* d = dev();
    if (!d || (d->spare_size != 16 && d->spare_size != 64))
        return NAND_OP_DRIVER_ER;
    std::array<uint8_t, 256> sp;
    // Programming can only turn ones into zeros, so 0xff leaves a cell as it was. Pages 0 and 1
    // are sent along but keep their contents.
    sp.fill(0xff);
    for (uint32_t p = 2; p < 4; ++p) {
        // Small spares carry the mark in byte 5, large ones in the first byte of each sector's 16.
        // For page 2 with four sectors these are buffer offsets 128, 144, 160 and 176.
        if (d->spare_size == 16)
            sp[p * 16 + 5] = 0;
        else
            for (uint32_t g = 0; g < d->sectors_per_page; ++g)
                sp[p * 64 + g * 16] = 0;
    }
    const int rc = xfer(block, 0, 4, sp.data(), NAND_SPARE, true, false);
    if (rc < 0)
        return rc;
    // The mark counts only if is_bad now sees the block as bad, so a program that reported success
    // without effect still returns -1.
    return is_bad(block) == NAND_BB_GOOD ? -1 : 0;
}

int copy_page(uint32_t src, uint32_t page, uint32_t dst)
{
    nand_dev_t* d = dev();
    if (!d)
        return NAND_OP_DRIVER_ER;
    const uint32_t bpc = d->blocks_per_chip ? d->blocks_per_chip : 1;
    // Blocks are compared by their number within the chip; bpc - 1 works as a mask only if bpc is
    // a power of two. With a plane_mask of 1, blocks 4 and 6 share a plane, 4 and 7 do not.
    const bool same_plane = ((src & (bpc - 1) & d->plane_mask) == (dst & (bpc - 1) & d->plane_mask));
    // Copy-back is used only within one chip and one plane. Other pairs go through the page buffer
    // below.
    if (d->copyback_kind && src / bpc == dst / bpc && d->plane_mask && same_plane) {
        const uint64_t a = byte_addr(d, src, page), b = byte_addr(d, dst, page);
        if (d->ops.copy_back(d->host, d, uint32_t(a >> 32), uint32_t(a), uint32_t(b), 1) < 0)
            return NAND_OP_DRIVER_ER;
        uint32_t st = 0;
        d->ops.get_status(d->host, d, &st);
        if (st & NAND_STATUS_FAIL)
            return mark_bad(dst) == 0 ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
        return (st & NAND_STATUS_READY) ? 0 : NAND_OP_NOT_READY_ER;
    }
    // Main data goes first and the spare after it, each step running only if the one before
    // succeeded. A failure marks the block it occurred in: the source on a read, the destination
    // on a program.
    uint8_t* pb = g_lock.page_buf.data();
    int rc = xfer(src, page, 1, pb, NAND_MAIN_ECC, false);
    if (rc == 0)
        rc = xfer(dst, page, 1, pb, NAND_MAIN_ECC, true);
    std::array<uint8_t, 64> sp{};
    if (rc == 0)
        rc = xfer(src, page, 1, sp.data(), NAND_SPARE, false);
    if (rc == 0)
        rc = xfer(dst, page, 1, sp.data(), NAND_SPARE, true);
    return rc;
}

// The sector forms: 4 sectors a page, 64 pages a block, 16 spare bytes a sector.
int sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count, uint8_t* buf,
            uint32_t type, bool prog)
{
    nand_dev_t* d = dev();
    if (!d || type > 3)
        return NAND_OP_DRIVER_ER;
    const bool spare = type == NAND_SPARE || type == NAND_SPARE_ECC;
    const uint32_t unit = spare ? 16 : 512, spp = 4, ppb = 64;
    const uint32_t page_len = unit * spp;
    // A running sector number lets the transfer cross pages and blocks by plain addition: block 2,
    // page 3, sector 1 is (2 * 64 + 3) * 4 + 1 = 525.
    uint32_t s = ((block * ppb) + page) * spp + sector;
    uint8_t* tmp = g_lock.page_buf.data();
    auto status_check = [d](uint32_t blk, uint32_t pg) {
        uint32_t st = 0;
        const uint64_t a = byte_addr(d, blk, pg);
        d->ops.read_status(d->host, d, uint32_t(a >> 32), uint32_t(a), &st);
        return st;
    };
    // Head or tail: one page assembled in (or read into) the page buffer.
    auto partial = [&](uint32_t first, uint32_t n) -> int {
        const uint32_t pgno = s / spp, blk = pgno / ppb, pg = pgno % ppb;
        if (prog) {
            // The sectors outside the request are sent as 0xff, so programming leaves them as they
            // are.
            std::memset(tmp, 0xff, page_len);
            std::memcpy(tmp + first * unit, buf, n * unit);
            int rc = xfer(blk, pg, 1, tmp, type, true);
            if (rc == 0 && (status_check(blk, pg) & NAND_STATUS_FAIL))
                rc = mark_bad(blk) == 0 ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
            if (rc < 0)
                return rc;
        } else {
            if (const int rc = xfer(blk, pg, 1, tmp, type, false); rc < 0)
                return rc;
            std::memcpy(buf, tmp + first * unit, n * unit);
        }
        // buf, s and count are captured by reference, so the whole-page loop resumes exactly where
        // the head ended.
        buf += n * unit;
        s += n;
        count -= n;
        return 0;
    };
    // Ten sectors from 525 start at sector 1 of a page: the head takes 3, the loop one page of 4,
    // and the tail the last 3.
    if (count && s % spp) {
        const uint32_t first = s % spp;
        if (const int rc = partial(first, std::min(spp - first, count)); rc < 0)
            return rc;
    }
    while (count >= spp) {
        const uint32_t pgno = s / spp, blk = pgno / ppb, pg = pgno % ppb;
        // Whole pages move directly between the device and buf, as many at once as fit before the
        // block ends, because xfer must not cross into the next block.
        const uint32_t pages = std::min(count / spp, ppb - pg);
        int rc = xfer(blk, pg, pages, buf, type, prog);
        if (prog && rc == 0) {
            if (pages > 1)
                printk("Warning: multiple pages write, but only check the last page's status!\n");
            if (status_check(blk, pg + pages - 1) & NAND_STATUS_FAIL)
                rc = mark_bad(blk) == 0 ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
        }
        if (rc < 0)
            return rc;
        buf += pages * page_len;
        s += pages * spp;
        count -= pages * spp;
    }
    if (count)
        return partial(0, count);
    return 0;
}

} // namespace

int nand_lock_init()
{
    const T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    if (id <= 0)
        return -1;
    // The id is stored before initialised is set, as nand_guard uses the id once it sees the flag.
    g_lock.mtx = id;
    g_lock.initialised = 1;
    return 0;
}

int nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(split(block, page, pages, buf, type, false));
}

int nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type)
{
    nand_guard g;
    // Reads and programs share one non-const buffer parameter; with prog set, xfer hands it only
    // to the program operation.
    return logged(split(block, page, pages, const_cast<uint8_t*>(buf), type, true));
}

int nand_read_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count, uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(sectors(block, page, sector, count, buf, type, false));
}

int nand_prog_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count, const uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(sectors(block, page, sector, count, const_cast<uint8_t*>(buf), type, true));
}

int nand_erase_block(uint32_t block)
{
    nand_guard g;
    return logged(erase(block, false));
}

int nand_erase_block_chk(uint32_t block)
{
    nand_guard g;
    return logged(erase(block, true));
}

int nand_copy_page(uint32_t src_block, uint32_t page, uint32_t dst_block)
{
    nand_guard g;
    return logged(copy_page(src_block, page, dst_block));
}

int nand_is_bad_block(uint32_t block)
{
    nand_guard g;
    // The result is a classification, not an error code, so it is not passed through logged.
    return is_bad(block);
}

int nand_mark_bad_blk(uint32_t block)
{
    nand_guard g;
    return logged(mark_bad(block));
}

// Calls xfer directly, so the run must stay within one block. The usual error policy still
// applies, and a failing read can mark the block.
int nand_read_raw(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(xfer(block, page, pages, buf, type, false));
}

// Programs page by page and reads the status after each one, so a failure in the middle of a run
// is noticed. It returns at the first failing page without marking the block; earlier pages stay
// programmed.
int nand_prog_pages_status(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type)
{
    nand_guard g;
    nand_dev_t* d = dev();
    if (!d || type > 3)
        return logged(NAND_OP_DRIVER_ER);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint64_t a = byte_addr(d, block, page + i);
        if (d->ops.program(d->host, d, uint32_t(a >> 32), uint32_t(a), buf + i * per_page(d, type),
                           per_page(d, type), type, area_of(type), 1) < 0)
            return logged(NAND_OP_DRIVER_ER);
        uint32_t st = 0;
        d->ops.read_status(d->host, d, uint32_t(a >> 32), uint32_t(a), &st);
        if (st & NAND_STATUS_FAIL)
            return logged(NAND_OP_PROG_ER);
    }
    return 0;
}

int nand_read_once_test(uint32_t block, uint32_t pages, uint32_t groups, uint8_t* buf)
{
    nand_guard g;
    nand_dev_t* d = dev();
    if (!d)
        return logged(NAND_OP_DRIVER_ER);
    const uint64_t a = byte_addr(d, block, 0);
    const int rc = d->ops.read_once(d->host, d, uint32_t(a >> 32), uint32_t(a), buf,
                                    pages * groups * d->spare_size, 4, 0, 1, 0);
    // Negative driver codes are passed on as they are, while positive results become 0.
    return logged(rc < 0 ? rc : 0);
}

int nand_reset()
{
    nand_guard g;
    nand_dev_t* d = dev();
    return logged(d && d->ops.reset(d->host, d) == 0 ? 0 : -1);
}

int nand_read_bank_status(uint32_t* status, uint32_t bank)
{
    nand_guard g;
    nand_dev_t* d = dev();
    if (!d)
        return logged(NAND_OP_DRIVER_ER);
    // Addresses the first block of the bank. With 1024 blocks a chip and 256 sectors a block, bank
    // 1 begins at 1024 * 256 * 512 = 0x8000000.
    const uint64_t a = uint64_t(bank) * d->blocks_per_chip * d->sectors_per_block * 512;
    return logged(d->ops.read_status(d->host, d, uint32_t(a >> 32), uint32_t(a), status));
}

int nand_read_bank_id(uint8_t* id, uint32_t bank)
{
    nand_guard g;
    nand_dev_t* d = dev();
    if (!d)
        return logged(NAND_OP_DRIVER_ER);
    const uint64_t a = uint64_t(bank) * d->blocks_per_chip * d->sectors_per_block * 512;
    // Starts at zero because the id is stored even when read_id fails.
    uint32_t w = 0;
    const int rc = d->ops.read_id(d->host, d, uint32_t(a >> 32), uint32_t(a), &w);
    *id = uint8_t(w);
    return logged(rc);
}

// block counts from the start of the partition. The run must stay within one block, as it is not
// split.
int nand_part_read(uint32_t start, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(xfer(start + block, page, pages, buf, type, false));
}

int nand_part_prog(uint32_t start, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type)
{
    nand_guard g;
    return logged(xfer(start + block, page, pages, const_cast<uint8_t*>(buf), type, true));
}

// Goes through the public form, which locks and reports by itself; a guard here would take the
// mutex twice.
int nand_part_erase(uint32_t start, uint32_t block) { return nand_erase_block_chk(start + block); }

int nand_part_copy(uint32_t start, uint32_t src_block, uint32_t page, uint32_t dst_block)
{
    // Both block numbers are relative to the same start, so the copy stays relative to one
    // partition.
    return nand_copy_page(start + src_block, page, start + dst_block);
}

int nand_part_read_sectors(uint32_t start, uint32_t block, uint32_t page, uint32_t sector, uint32_t count, uint8_t* buf, uint32_t type)
{
    return nand_read_sectors(start + block, page, sector, count, buf, type);
}

int nand_part_prog_sectors(uint32_t start, uint32_t block, uint32_t page, uint32_t sector, uint32_t count, const uint8_t* buf, uint32_t type)
{
    return nand_prog_sectors(start + block, page, sector, count, buf, type);
}
