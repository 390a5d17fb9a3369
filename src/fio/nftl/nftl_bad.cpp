// Marking bad blocks, the reclaim that re-tests listed blocks and returns sound ones to use, and
// the blanking procedures of a whole partition.
#include <algorithm>
#include <cstring>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl.h"

namespace {

// The mark in the spares of pages 2 and 3 (pages 0 and 1 keep the maker's marks).
int write_mark(nftl_part_t* p, uint32_t fblock)
{
    // The mark is built in the shared scratch buffer, so whatever a caller had there is lost.
    // Programming only clears bits, so the 0xff bytes leave the spares of pages 0 and 1 as they
    // were.
    uint8_t* sp = p->scratch.data();
    std::memset(sp, 0xff, 4u * p->spare_size);
    for (uint32_t pg = 2; pg < 4; ++pg) {
        // Layout 1 clears byte 5 of each spare; otherwise the first byte of each sector's 16-byte
        // group is cleared. With 64-byte spares and 4 sectors per page, page 2 gets zeros at
        // offsets 128, 144, 160 and 176.
        if (p->layout == 1)
            sp[pg * p->spare_size + 5] = 0;
        else
            for (uint32_t g = 0; g < p->spp; ++g)
                sp[pg * p->spare_size + g * 16] = 0;
    }
    return nand_part_prog(p->start_ftl, fblock, 0, 4, sp, NAND_SPARE);
}

// Erase, write-read test of main and spare with a zero pattern, erase again.
bool block_test(nftl_part_t* p, uint32_t fblock, std::vector<uint8_t>& pattern, std::vector<uint8_t>& back)
{
    const uint32_t main_len = uint32_t(p->ppb) * p->page_size, spare_len = uint32_t(p->ppb) * p->spare_size;
    if (nand_part_erase(p->start_ftl, fblock) < 0)
        return false;
    // Refilled with 0xff so that a read which delivers nothing cannot pass for the zero pattern.
    std::fill(back.begin(), back.end(), 0xff);
    if (nand_part_prog(p->start_ftl, fblock, 0, p->ppb, pattern.data(), NAND_MAIN_ECC) < 0 ||
        nand_part_read(p->start_ftl, fblock, 0, p->ppb, back.data(), NAND_MAIN_ECC) < 0 ||
        std::memcmp(pattern.data(), back.data(), main_len) != 0)
        return false;
    // The main pass left zeros in back, which would match the spare pattern without any read.
    std::fill(back.begin(), back.end(), 0xff);
    // No erase is needed in between: zeros can be programmed over whatever the spare already
    // holds.
    if (nand_part_prog(p->start_ftl, fblock, 0, p->ppb, pattern.data(), NAND_SPARE) < 0 ||
        nand_part_read(p->start_ftl, fblock, 0, p->ppb, back.data(), NAND_SPARE) < 0 ||
        std::memcmp(pattern.data(), back.data(), spare_len) != 0)
        return false;
    // The reclaim records a passing block as erased, so this last erase has to succeed too.
    return nand_part_erase(p->start_ftl, fblock) == 0;
}

// Level 0 only erases, level 1 also programs and reads but compares just the spare, and level 2
// compares the main area as well. Blocks are chip block numbers here, not numbers relative to the
// FTL start.
int blank(int id, int skip_all_bad, int level)
{
    nand_dev_t* dev = nand_get_dev();
    if (!dev || !dev->present || id < 0 || id >= NAND_NUM_PARTS)
        return -1;
    const nand_part_t& part = dev->part[id];
    const uint32_t main_len = dev->pages_per_block * dev->page_size;
    std::vector<uint8_t> pattern, back;
    if (level) {
        pattern.assign(main_len, 0);
        back.assign(main_len, 0xff);
    }
    for (uint32_t b = part.start; b < part.start + part.total_blocks; ++b) {
        const int kind = nand_is_bad_block(b);
        if (level == 0 && skip_all_bad && kind != NAND_BB_GOOD)
            continue;
        if (kind == NAND_BB_INITIAL || kind == NAND_BB_UNKNOWN) {
            printk("bad block %d (kind %d)\n", int(b), kind);
            continue;
        }
        bool ok = nand_erase_block(b) == 0;
        if (ok && level) {
            // The chain stops at the first failure, and the block then goes to the marking below.
            ok = nand_prog_pages_status(b, 0, dev->pages_per_block, pattern.data(), NAND_MAIN_ECC) == 0 &&
                 nand_read_raw(b, 0, dev->pages_per_block, back.data(), NAND_MAIN_ECC) == 0 &&
                 (level < 2 || std::memcmp(pattern.data(), back.data(), main_len) == 0) &&
                 nand_erase_block(b) == 0 &&
                 nand_prog_pages_status(b, 0, dev->pages_per_block, pattern.data(), NAND_SPARE) == 0;
            const uint32_t spare_len = dev->pages_per_block * dev->spare_size;
            std::fill(back.begin(), back.end(), 0xff);
            ok = ok && nand_read_raw(b, 0, dev->pages_per_block, back.data(), NAND_SPARE) == 0 &&
                 std::memcmp(pattern.data(), back.data(), spare_len) == 0 && nand_erase_block(b) == 0;
        }
        // A failing block is marked and the loop goes on; only a failed marking ends the run,
        // leaving the later blocks untouched.
        if (!ok && nand_mark_bad_blk(b) < 0) {
            printk("nand_mark_bad_blkfailed at %d\n", int(b));
            return -1;
        }
    }
    return 0;
}

} // namespace

int nftl_mark_bad(nftl_part_t* p, uint32_t fblock)
{
    // The result is not used, because reading the block's kind back decides whether the mark took.
    // The block enters the list only if it did.
    write_mark(p, fblock);
    std::vector<uint8_t> sp(4u * p->spare_size);
    if (nftl_block_kind(p, fblock, sp.data(), 0) == NAND_BB_GOOD)
        return NFTL_ERR_FATAL;
    nftl_add_bad(p, fblock);
    return 0;
}

int nftl_reclaim_bad_block(nftl_part_t* p, uint32_t mask)
{
    // The physical table must exist, since it tells which listed blocks still hold mapped data.
    if (!p->initialised && !p->ptable.size())
        if (const int rc = nftl_init(p, p->mode); rc < 0)
            return rc;
    const uint32_t main_len = uint32_t(p->ppb) * p->page_size;
    std::vector<uint8_t> pattern(main_len, 0), back(main_len, 0xff);
    // The list is emptied and refilled through nftl_add_bad during the loop, so the loop walks a
    // copy.
    std::vector<uint32_t> copy(p->bb.begin(), p->bb.begin() + p->bb_count);
    p->bb_count = 0;
    std::fill(p->bb.begin(), p->bb.end(), 0xffffffffu);
    std::vector<uint8_t> sp(4u * p->spare_size);
    for (const uint32_t m : copy) {
        const int kind = nftl_block_kind(p, m, sp.data(), 0);
        // The mask picks the kinds to test: 2 tests late bad blocks only, 6 adds kind 4. Any other
        // kind gives 0, matches no mask and stays listed.
        const uint32_t bitv = kind == NAND_BB_INITIAL ? 1u : kind == NAND_BB_LATE ? 2u : kind == 4 ? 4u : 0u;
        // A listed block that still holds a mapped logical block is not tested (it would be erased).
        if (!(mask & bitv) || (m < p->ptable.size() && p->ptable[m] != NFTL_FREE)) {
            nftl_add_bad(p, m);
            continue;
        }
        if (block_test(p, m, pattern, back)) {
            // Not being listed again is what returns the block to use; the test's final erase
            // makes the erased state true.
            p->blk_state[m] = NFTL_BLK_ERASED;
            continue;
        }
        // The test may have erased the old mark, so it is written again before the block is
        // relisted.
        write_mark(p, m);
        if (nftl_block_kind(p, m, sp.data(), 0) != NAND_BB_GOOD)
            nftl_add_bad(p, m);
        else
            printk("%s: nftl_makr_bad_blk failure!\n", nftl_name(p));
    }
    return 0;
}

int nftl_blank_erase(int id, int skip_all_bad) { return blank(id, skip_all_bad, 0); }
// The skip flag counts only at level 0, so the 0 passed here has no effect.
int nftl_blank_verify_light(int id) { return blank(id, 0, 1); }
int nftl_blank_verify(int id) { return blank(id, 0, 2); }
