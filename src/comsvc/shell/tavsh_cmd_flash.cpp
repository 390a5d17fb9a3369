// "t flash_op": direct access to the NAND flash through the NAND driver, for the developer:
// sectors and pages with test patterns, copy, erase, bad-block marking, listing and reclaim,
// wearing a block out, raw throughput of drive A.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "src/comsvc/mem_diff.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_cmd_nand.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "sim/soc/regs.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl_api.h"
#include "src/fio/scardmgr.h"

namespace {

// Bytes per sector in the throughput test; the sector commands take their unit from the device
// geometry instead.
constexpr uint32_t SECTOR = 512;
// Most entries a single bad-block list may reach before op_sbb stops its scan.
constexpr uint32_t SBB_LIST = 2048;

// Turns the parser's zero-for-success into true, so the argument checks can be chained in one
// condition.
bool num(const char* w, uint32_t* v) { return tavsh_parse_u32(w, v) == 0; }

// The area word: transfer type and the unit of the page and sector commands.
bool area_of(const char* w, const nand_dev_t* d, uint32_t* type, uint32_t* page_unit, uint32_t* sector_unit)
{
    // A device that reports no sectors per page is treated as having one, which also keeps the
    // divisions below from dividing by zero.
    const uint32_t spp = d->sectors_per_page ? d->sectors_per_page : 1;
    // The second character tells "me" from "m": it is the terminator for plain main data and 'e'
    // when ECC is wanted. With 2048-byte pages of 4 sectors, both give a page unit of 2048 and a
    // sector unit of 512.
    if (!std::strcmp(w, "m") || !std::strcmp(w, "me")) {
        *type = w[1] ? NAND_MAIN_ECC : NAND_MAIN;
        *page_unit = d->page_size;
        *sector_unit = d->page_size / spp;
        return true;
    }
    // The spare area is split the same way: 64 bytes over 4 sectors gives a sector unit of 16.
    // There is no ECC variant of this word.
    if (!std::strcmp(w, "s")) {
        *type = NAND_SPARE;
        *page_unit = d->spare_size;
        *sector_unit = d->spare_size / spp;
        return true;
    }
    return false;
}

// Zero is for writing only and dump for reading only, which matches the two usage texts. The bad
// value fails both checks, so an unknown word ends in the usage message.
bool read_pattern(tavsh_pattern p) { return p != tavsh_pattern::bad && p != tavsh_pattern::zero; }
bool write_pattern(tavsh_pattern p) { return p != tavsh_pattern::bad && p != tavsh_pattern::dump; }

// Reads the status after a write: the command's result.
int write_status(tavsh_ctx_t* ctx)
{
    uint32_t st = 0;
    const int r = nand_read_bank_status(&st, 0);
    if (r < 0)
        tavsh_printf(ctx, "read_status failed!\n");
    else if (st & 1)
        tavsh_printf(ctx, "write fail!\n");
    tavsh_printf(ctx, r < 0 ? "failed!\n" : "success\n");
    return r;
}

// Common body of rs and ws. The sector number counts from the start of the block, not of a page,
// and is split into page and offset for the driver: with 4 sectors per page, sector 10 is page 2,
// offset 2.
int sectors_cmd(tavsh_ctx_t* ctx, int argc, char** argv, bool write)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t type = 0, pu = 0, su = 0, block = 0, sector = 0, count = 0;
    // The pattern word is looked up only when the argument count is right, so argv[2] is never
    // read past the end; a wrong count yields the bad pattern.
    const tavsh_pattern pat = argc == 6 ? tavsh_pattern_of(argv[2]) : tavsh_pattern::bad;
    if (argc != 6 || !d || !area_of(argv[1], d, &type, &pu, &su) || !(write ? write_pattern(pat) : read_pattern(pat)) ||
        !num(argv[3], &block) || !num(argv[4], &sector) || !num(argv[5], &count)) {
        tavsh_printf(ctx, write ? "Usage: %s [m|me|s] [rand|inc|dec|zero] [block] [sector] [sectors]\n"
                                : "Usage: %s [m|me|s] [rand|inc|dec|dump] [block] [sector] [sectors]\n", argv[0]);
        return -1;
    }
    // Sector reads are accepted only for 2048-byte pages and 64 pages per block; other geometries
    // return -1 without a message. Writes have no such limit.
    if (!write && (d->page_size != 2048 || d->pages_per_block != 64))
        return -1;
    const uint32_t spp = d->sectors_per_page ? d->sectors_per_page : 1;
    // The run must end within its own block: with 4 sectors per page and 64 pages, sector + count
    // may be at most 256. The sum is taken in 64 bits so that a huge sector number cannot wrap
    // round and pass.
    if (count == 0 || uint64_t(sector) + count > uint64_t(spp) * d->pages_per_block || block >= nand_capacity(d)) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    tavsh_pool_buf buf(su * count);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    tavsh_printf(ctx, "read block %d sector %d with %d sectors... \n", int(block), int(sector), int(count));
    if (write) {
        tavsh_pattern_fill(pat, buf.p, su * count);
        if (nand_prog_sectors(block, sector / spp, sector % spp, count, buf.p, type) < 0) {
            tavsh_printf(ctx, "write error!\n");
            return -3;
        }
        return write_status(ctx);
    }
    if (nand_read_sectors(block, sector / spp, sector % spp, count, buf.p, type) < 0) {
        tavsh_printf(ctx, "read error!\n");
        return -3;
    }
    // The check gets the whole buffer plus the size of one unit and its name. A mismatch returns
    // -1, while a failed driver read has already returned -3.
    if (!tavsh_pattern_check(ctx, pat, buf.p, su * count, su, "sector")) {
        tavsh_printf(ctx, "failed!\n");
        return -1;
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

int op_rs(tavsh_ctx_t* ctx, int argc, char** argv) { return sectors_cmd(ctx, argc, argv, false); }
int op_ws(tavsh_ctx_t* ctx, int argc, char** argv) { return sectors_cmd(ctx, argc, argv, true); }

// Common body of rp and wp, built like sectors_cmd but with whole pages as the unit and no limit
// on the geometry for reads.
int pages_cmd(tavsh_ctx_t* ctx, int argc, char** argv, bool write)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t type = 0, pu = 0, su = 0, block = 0, page = 0, count = 0;
    const tavsh_pattern pat = argc == 6 ? tavsh_pattern_of(argv[2]) : tavsh_pattern::bad;
    if (argc != 6 || !d || !area_of(argv[1], d, &type, &pu, &su) || !(write ? write_pattern(pat) : read_pattern(pat)) ||
        !num(argv[3], &block) || !num(argv[4], &page) || !num(argv[5], &count)) {
        tavsh_printf(ctx, write ? "Usage: %s [m|me|s] [rand|inc|dec|zero] [block] [page] [pages]\n"
                                : "Usage: %s [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n", argv[0]);
        return -1;
    }
    // A transfer stays inside the chip and inside what one pool buffer can hold.
    if (count == 0 || uint64_t(block) * d->pages_per_block + page + count >
                          uint64_t(nand_capacity(d)) * d->pages_per_block || uint64_t(pu) * count > (1u << 24)) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    // The check above holds this product to 16 MiB, so it fits in 32 bits; for 2048-byte pages
    // that is 8192 pages. The check compares page numbers counted over the whole chip, so a run
    // may cross a block boundary: block 10, page 60 with 8 pages ends at 10 * 64 + 60 + 8 = 708,
    // inside block 11.
    tavsh_pool_buf buf(pu * count);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    if (write) {
        tavsh_pattern_fill(pat, buf.p, pu * count);
        tavsh_printf(ctx, "write block %d page %d with %d pages... \n", int(block), int(page), int(count));
        if (nand_prog_pages(block, page, count, buf.p, type) < 0) {
            tavsh_printf(ctx, "write error!\n");
            return -3;
        }
        return write_status(ctx);
    }
    tavsh_printf(ctx, "read block %d page %d with %d pages... \n", int(block), int(page), int(count));
    // Reads go through the raw call for every area word, with the transfer type telling main, main
    // with ECC and spare apart.
    if (nand_read_raw(block, page, count, buf.p, type) < 0) {
        tavsh_printf(ctx, "read error!\n");
        return -3;
    }
    if (!tavsh_pattern_check(ctx, pat, buf.p, pu * count, pu, "page")) {
        tavsh_printf(ctx, "failed!\n");
        return -1;
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

int op_rp(tavsh_ctx_t* ctx, int argc, char** argv) { return pages_cmd(ctx, argc, argv, false); }
int op_wp(tavsh_ctx_t* ctx, int argc, char** argv) { return pages_cmd(ctx, argc, argv, true); }

// Reads the spare areas of the first pages_in_blk pages of each block in a run of blocks, then
// checks them together as one pattern.
int op_br(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t block = 0, blocks = 0, pib = 0;
    const tavsh_pattern pat = argc == 5 ? tavsh_pattern_of(argv[1]) : tavsh_pattern::bad;
    if (argc != 5 || !d || !read_pattern(pat) || !num(argv[2], &block) || !num(argv[3], &blocks) ||
        !num(argv[4], &pib)) {
        tavsh_printf(ctx, "Usage: %s [rand|inc|dec|dump] [block] [blocks] [pages_in_blk]\n", argv[0]);
        return -1;
    }
    // At least one page and at most a full block is read from each block, and the last block must
    // lie on the chip; the 64-bit sum keeps a large start block from wrapping.
    if (blocks == 0 || pib == 0 || pib > d->pages_per_block || uint64_t(block) + blocks > nand_capacity(d)) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    const uint32_t unit = d->spare_size;
    tavsh_pool_buf buf(pib * blocks * unit);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    tavsh_printf(ctx, "burst read block %d,%d pages_in_blk %d ... \n", int(block), int(blocks), int(pib));
    // Each block needs its own call because the pages after pages_in_blk are skipped. The results
    // are packed without gaps: with 64-byte spares and 2 pages per block, blocks 0, 1 and 2 land
    // at offsets 0, 128 and 256.
    for (uint32_t b = 0; b < blocks; ++b)
        if (nand_read_raw(block + b, 0, pib, buf.p + b * pib * unit, NAND_SPARE) < 0) {
            tavsh_printf(ctx, "read error!\n");
            return -3;
        }
    if (!tavsh_pattern_check(ctx, pat, buf.p, pib * blocks * unit, unit, "page")) {
        tavsh_printf(ctx, "failed!\n");
        return -1;
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

int op_cb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t from = 0, page = 0, to = 0;
    if (argc != 4 || !num(argv[1], &from) || !num(argv[2], &page) || !num(argv[3], &to)) {
        tavsh_printf(ctx, "Usage: %s [from block] [page] [to block]\n", argv[0]);
        return -1;
    }
    // The driver's result is the command's result; nothing is printed here for either outcome.
    return nand_copy_page(from, page, to);
}

int op_erase(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t start = 0, len = 0;
    if (argc != 3 || !num(argv[1], &start) || !num(argv[2], &len)) {
        tavsh_printf(ctx, "Usage: %s [start block] [len]\n", argv[0]);
        return -1;
    }
    const uint32_t mode = rct_get_boot_mode();
    // Erasing is done only when booted from NAND or USB. In other boot modes, for a zero length,
    // or when start + len wraps past 32 bits, the command returns 0 with nothing erased and
    // nothing printed.
    if ((mode != RCT_BOOT_NAND && mode != RCT_BOOT_USB) || len == 0 || start + len < start)
        return 0;
    int r = 0;
    for (uint32_t b = start; b < start + len; ++b) {
        tavsh_printf(ctx, "erase block %d ", int(b));
        r = nand_erase_block(b);
        // The first failure ends the run: blocks before it stay erased and blocks after it are not
        // touched.
        if (r < 0) {
            tavsh_printf(ctx, "erase error!\n");
            return -2;
        }
        tavsh_printf(ctx, "success\n");
    }
    return r;
}

int op_mbb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t start = 0, len = 0;
    if ((argc != 3 && argc != 4) || !d || !num(argv[1], &start) || !num(argv[2], &len)) {
        tavsh_printf(ctx, "Usage: %s [start block] [len] <marker>\nWhere marker is optional for bad block marker\n"
                          "init means marker is initial bad block\n", argv[0]);
        return -1;
    }
    const bool initial = argc == 4 && !std::strcmp(argv[3], "init");
    // Stays 0 when no marker is given, so the default mark is a zero byte. Only the low 8 bits of
    // a given value are used.
    uint32_t marker = 0;
    if (argc == 4 && !initial && !num(argv[3], &marker)) {
        tavsh_printf(ctx, "Usage: %s [start block] [len] <marker>\n", argv[0]);
        return -1;
    }
    const uint32_t spare = d->spare_size;
    // Holds the spare areas of pages 0 to 3, which are programmed in one call whichever pair
    // carries the mark.
    std::vector<uint8_t> spares(4 * spare);
    // The second condition ends the loop if the block number wraps to 0; when start + len itself
    // wraps, the loop does not run at all.
    for (uint32_t b = start; b < start + len && b >= start; ++b) {
        tavsh_printf(ctx, "Mark block %d to bad.\n", int(b));
        // The marker goes where the bad-block check looks: byte 5 of a small spare, the first
        // byte of every 16-byte group of a large one; pages 0 and 1 for an initial mark, 2 and 3
        // for one developed late.
        std::fill(spares.begin(), spares.end(), uint8_t(0xff));
        // Programming can only clear bits in NAND flash, so the 0xff filling leaves the other
        // spare bytes as they are. For a late mark with 64-byte spares, pages 2 and 3 get the
        // marker at buffer offsets 128, 144, 160, 176 and 192, 208, 224, 240.
        const uint32_t first = initial ? 0 : 2;
        for (uint32_t pg = first; pg < first + 2; ++pg) {
            if (spare == 16)
                spares[pg * spare + 5] = uint8_t(initial ? 0 : marker);
            else
                for (uint32_t g = 0; g < spare; g += 16)
                    spares[pg * spare + g] = uint8_t(initial ? 0 : marker);
        }
        // The mark counts only if the driver now reports the block as bad; a marker value that the
        // check does not recognise therefore ends the command with -2.
        if (nand_prog_pages(b, 0, 4, spares.data(), NAND_SPARE) < 0 || nand_is_bad_block(b) == NAND_BB_GOOD) {
            tavsh_printf(ctx, "mark error!\n");
            return -2;
        }
        tavsh_printf(ctx, "success\n");
    }
    return 0;
}

void print_list(tavsh_ctx_t* ctx, const char* header, const std::vector<uint32_t>& list)
{
    // An empty list prints nothing, not even its header.
    if (list.empty())
        return;
    tavsh_printf(ctx, "%s", header);
    // Every fifth entry, the first included, starts a new row, which also ends the header line.
    // Seven blocks make one row of five and one of two.
    for (size_t i = 0; i < list.size(); ++i)
        tavsh_printf(ctx, i % 5 == 0 ? "\r\n%d" : "\t%d", int(list[i]));
}

int op_sbb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const nand_dev_t* d = nand_get_dev();
    if (argc != 1 || !d) {
        tavsh_printf(ctx, "Usage: %s\n", argv[0]);
        return -1;
    }
    std::vector<uint32_t> initial, late, other;
    const uint32_t blocks = nand_capacity(d);
    for (uint32_t b = 0; b < blocks; ++b) {
        const int kind = nand_is_bad_block(b);
        // A good block is bound to the third list too, but the next test skips it before anything
        // is stored. Any bad kind that is neither initial nor late ends up in that list.
        std::vector<uint32_t>& list = kind == NAND_BB_INITIAL ? initial : kind == NAND_BB_LATE ? late : other;
        if (kind == NAND_BB_GOOD)
            continue;
        list.push_back(b);
        // The scan stops as soon as one list is full, so the total printed below covers only the
        // blocks examined so far.
        if (list.size() >= SBB_LIST)
            break;
    }
    print_list(ctx, "----- Initial bad blocks -----", initial);
    print_list(ctx, "\r\n----- Late developed bad blocks -----", late);
    print_list(ctx, "\r\n----- Other bad blocks -----", other);
    const size_t total = initial.size() + late.size() + other.size();
    if (total)
        tavsh_printf(ctx, "\r\nTotal bad blocks: %d\r\n", int(total));
    else
        tavsh_printf(ctx, "\r\nNo bad blocks\r\n");
    return 0;
}

// Tries to reclaim bad blocks of the chosen kinds. Each must pass an erase, a full write and
// read-back of zeros in the main area, the same in the spare area, and a final erase. Whatever the
// block held is lost.
int op_rbb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const nand_dev_t* d = nand_get_dev();
    int mask = 0;
    // One bit for each kind, so "all" is 1 + 2 + 4 = 7. An unknown word, or a wrong argument
    // count, leaves the mask at 0 and leads to the usage text.
    if (argc == 2)
        mask = !std::strcmp(argv[1], "init") ? 1 : !std::strcmp(argv[1], "late") ? 2
             : !std::strcmp(argv[1], "other") ? 4 : !std::strcmp(argv[1], "all") ? 7 : 0;
    if (!mask || !d) {
        tavsh_printf(ctx, "Usage: %s [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n",
                     argv[0]);
        return -1;
    }
    const uint32_t main_len = d->page_size * d->pages_per_block, spare_len = d->spare_size * d->pages_per_block;
    // Both buffers are sized for the main area and used again for the spare area, which relies on
    // the spare of a page being no larger than the page.
    tavsh_pool_buf zero(main_len), back(main_len);
    if (!zero.p || !back.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -1;
    }
    std::memset(zero.p, 0, main_len);
    const uint32_t blocks = nand_capacity(d);
    for (uint32_t b = 0; b < blocks; ++b) {
        const int kind = nand_is_bad_block(b);
        const int bit = kind == NAND_BB_INITIAL ? 1 : kind == NAND_BB_LATE ? 2 : kind ? 4 : 0;
        // Good blocks have no bit set and are skipped here, so their data is not touched.
        if (!(bit & mask))
            continue;
        bool good = nand_erase_block(b) == 0;
        if (good) {
            // The read-back buffer is set to the opposite of the expected zeros, so that a read
            // which delivers nothing cannot pass the comparison on old contents.
            std::memset(back.p, 0xff, main_len);
            good = nand_prog_pages(b, 0, d->pages_per_block, zero.p, NAND_MAIN_ECC) == 0 &&
                   nand_read_pages(b, 0, d->pages_per_block, back.p, NAND_MAIN_ECC) == 0 &&
                   mem_diff_count(zero.p, back.p, main_len) == 0;
        }
        if (good) {
            std::memset(back.p, 0xff, spare_len);
            good = nand_prog_pages(b, 0, d->pages_per_block, zero.p, NAND_SPARE) == 0 &&
                   nand_read_raw(b, 0, d->pages_per_block, back.p, NAND_SPARE) == 0 &&
                   mem_diff_count(zero.p, back.p, spare_len) == 0;
        }
        // The last erase removes the zeros from the spare area, where they would otherwise read as
        // a bad-block mark. If it fails, the block is marked bad like one that failed the test.
        if (good && nand_erase_block(b) == 0) {
            tavsh_printf(ctx, "block %d is a good block\n", int(b));
        } else {
            tavsh_printf(ctx, "block %d is a bad block\n", int(b));
            // The erase and the zero writes may have destroyed the earlier mark, so a block that
            // fails must be marked again. A failure to mark is reported, and the scan goes on.
            if (nand_mark_bad_blk(b) < 0)
                tavsh_printf(ctx, "nand_mark_bad_blk() failed\n");
        }
    }
    return 0;
}

// Wears a block out by erasing it and programming its first page with zeros, over and over. Mode
// "s" ends at the first failure; a count of 0 sets no upper limit on the cycles.
int op_destroy(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t block = 0, times = 0, dly = 0;
    // The argument count is tested first, so argv[2] is read only when it exists.
    const bool mode_ok = (argc == 4 || argc == 5) && (!std::strcmp(argv[2], "s") || !std::strcmp(argv[2], "c"));
    if (!mode_ok || !d || !num(argv[1], &block) || !num(argv[3], &times) || (argc == 5 && !num(argv[4], &dly))) {
        tavsh_printf(ctx, "Usage: %s [block] [s|c] [times] [dly]\n", argv[0]);
        tavsh_printf(ctx, "\t s: stop when error occured\n");
        tavsh_printf(ctx, "\t c: continue when error occured\n");
        tavsh_printf(ctx, "\t times: loop times, 0 for infinite times\n");
        tavsh_printf(ctx, "\t dly: delay time in ms before running erase\n");
        return -1;
    }
    const bool keep_going = argv[2][0] == 'c';
    tavsh_pool_buf page(d->page_size);
    if (!page.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    std::memset(page.p, 0, d->page_size);
    tavsh_printf(ctx, "To destory block %d \n", int(block));
    uint32_t cycles = 0;
    int r = 0;
    for (;;) {
        bool failed = false;
        // The delay is applied before each erase, not just once at the start.
        if (dly)
            dly_tsk(RELTIM(dly));
        uint32_t st = 0;
        if ((r = nand_erase_block(block)) < 0) {
            tavsh_printf(ctx, "erase error!\n");
            failed = true;
        }
        // Bit 0 of the bank status is taken as the failure flag of the operation just done, so the
        // status must be read after the erase and again after the write. A status that cannot be
        // read is reported but does not count as a failure.
        if (nand_read_bank_status(&st, 0) < 0)
            tavsh_printf(ctx, "read_status failed!\n");
        else if (st & 1) {
            tavsh_printf(ctx, "erase: block destroyed!\n");
            failed = true;
        }
        if ((r = nand_prog_pages(block, 0, 1, page.p, NAND_MAIN_ECC)) < 0) {
            tavsh_printf(ctx, "write error!\n");
            failed = true;
        }
        if (nand_read_bank_status(&st, 0) < 0)
            tavsh_printf(ctx, "read_status failed!\n");
        else if (st & 1) {
            tavsh_printf(ctx, "write: block destroyed!\n");
            failed = true;
        }
        // Only a round without failure is counted, and every thousandth is logged to show that the
        // loop is alive.
        if (!failed && ++cycles % 1000 == 0)
            printk("erase and write count: %u", cycles);
        const bool reached = times != 0 && cycles >= times;
        if (failed || reached) {
            printk("erase+write count: %d", int(cycles));
            if (reached || !keep_going)
                break;
        }
    }
    // This is the result of the last page write; the result of the erase before it has been
    // overwritten.
    return r;
}

// The elapsed time is taken as milliseconds and returned as seconds.
float seconds_since(const SYSTIM& t0)
{
    SYSTIM t1{};
    return float(get_time_end(&t0, &t1)) / 1000.0f;
}

// Times sector writes and then reads over equal areas of drive 0. The writes overwrite what is
// stored there with whatever the DRAM area holds.
int op_thruput(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t bs = 0, areas = 0;
    // A block size below one sector is refused because it would make the step of the transfer
    // loops 0, and they would never advance.
    if (argc != 3 || !num(argv[1], &bs) || !num(argv[2], &areas) || bs < SECTOR || areas == 0) {
        tavsh_printf(ctx, "Usage: %s [bs] [areas]\n", argv[0]);
        return -1;
    }
    // The transfers come from and go to a fixed DRAM area set aside for the test; a transfer is
    // bounded so that it stays inside that area.
    constexpr uint32_t DATA = 0xc1000000, TEXT = 0xc1800000, DATA_MAX = TEXT - DATA, TEXT_MAX = 32 * 1024;
    // Sectors per transfer, rounded down: 1000 bytes gives 1 sector. The data area is 0x800000
    // bytes, or 8 MiB, so a transfer is at most 16384 sectors.
    const uint32_t per = std::min(bs, DATA_MAX) / SECTOR;
    auto* data = static_cast<uint8_t*>(dram_virt(DATA));
    auto* text = static_cast<char*>(dram_virt(TEXT));
    if (!data || !text)
        return -1;
    // Rounded down, so sectors left over from the division are not tested; with more areas than
    // sectors it is 0 and the loop below does not run.
    const uint32_t area = nftl_api_get_total_sectors(NAND_PART_STG) / areas;
    tavsh_printf(ctx, "area size: %d MB\n", int(area / 2048));
    size_t len = 0;
    for (uint32_t i = 0; i < areas && area; ++i) {
        const uint32_t first = i * area;
        SYSTIM t0{};
        get_time_start(&t0);
        for (uint32_t s = 0; s < area; s += per)
            scardmgr_write_sector(0, data, first + s, std::min(per, area - s));
        // A sector is 4096 bits, so sectors / 256 gives units of 1024 * 1024 bits: 2048 sectors
        // are 8 Mbit, and in 2 seconds that is 4 Mbit/sec. A measured time of 0 yields a rate of 0
        // instead of a division by zero.
        const float wt = seconds_since(t0), wr = wt > 0 ? float(area) / 256.0f / wt : 0.0f;
        tavsh_printf(ctx, "area %d start from %d MB", int(i), int(i * (area / 2048)));
        tavsh_printf(ctx, "write time elapsed : %f sec\n", double(wt));
        tavsh_printf(ctx, "write time throughput : %f Mbit/sec\n", double(wr));
        get_time_start(&t0);
        for (uint32_t s = 0; s < area; s += per)
            scardmgr_read_sector(0, data, first + s, std::min(per, area - s));
        const float rt = seconds_since(t0), rr = rt > 0 ? float(area) / 256.0f / rt : 0.0f;
        tavsh_printf(ctx, "area %d start from %d MB", int(i), int(i * (area / 2048)));
        tavsh_printf(ctx, "read time elapsed : %f sec\n", double(rt));
        tavsh_printf(ctx, "read time throughput : %f Mbit/sec\n", double(rr));
        // Results are gathered in memory as start, read rate and write rate, so that file access
        // stays out of the timings. Once 64 bytes or fewer remain, further lines are left out of
        // the log but still go to the terminal.
        if (len < TEXT_MAX - 64) {
            const int n = std::snprintf(text + len, TEXT_MAX - len, "%d,%f,%f\n", int(i * (area / 2048)),
                                        double(rr), double(wr));
            if (n > 0)
                len += size_t(n);
        }
    }
    scardmgr_status_t st{};
    // The log file is written only if slot 3 reports a card. Failures here are printed but do not
    // change the command's result.
    if (scardmgr_get_status(3, &st) == 0 && st.present) {
        ff_file_t* f = ff_fopen("d:\\cf_log.csv", "w");
        if (!f)
            tavsh_printf(ctx, "fopen failed (%d)", fsrpc_errnum());
        else if (ff_fwrite(text, 1, uint32_t(len), f) != int(len))
            tavsh_printf(ctx, "fwrite failed (%d)", fsrpc_errnum());
        if (f)
            ff_fclose(f);
    }
    return 0;
}

// Both loops in test_flash_op run until the null name, so that entry must stay last.
constexpr tavsh_subcmd_t FLASH_OPS[] = {
    {"rs", op_rs}, {"ws", op_ws}, {"rp", op_rp}, {"br", op_br}, {"wp", op_wp}, {"cb", op_cb},
    {"erase", op_erase}, {"mbb", op_mbb}, {"sbb", op_sbb}, {"rbb", op_rbb}, {"destroy", op_destroy},
    {"thruput", op_thruput}, {nullptr, nullptr},
};

} // namespace

// Finds the operation by name and shifts the arguments by one, so a handler sees its own name as
// argv[0] and counts it in argc: "erase 10 2" arrives with argc 3. Without a match the names are
// listed, and the result is -1 for a missing operation or -2 for an unknown one.
int test_flash_op(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc >= 2)
        for (const tavsh_subcmd_t* c = FLASH_OPS; c->name; ++c)
            if (!std::strcmp(c->name, argv[1]))
                return c->handler(ctx, argc - 1, argv + 1);
    tavsh_printf(ctx, "valid test targets for flash are:\n");
    for (const tavsh_subcmd_t* c = FLASH_OPS; c->name; ++c)
        tavsh_printf(ctx, "\t%s\n", c->name);
    return argc < 2 ? -1 : -2;
}
