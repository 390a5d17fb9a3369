// The data path: reads, in-place appends, rewrites into erased blocks with a merge of the old
// block, whole-block writes, the erased-block searches and the bad-block handler's retries.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl.h"

namespace {

// Carries sector reads and writes to physical blocks. nftl_lwrite retires a committed snapshot,
// cuts the request at block borders with nftl_make_wreq and passes the parts to write_part or
// full_block, which append in place or rewrite into a block from the erased-block searches. A
// rewrite goes in the order data, bitmap, commit pair, erase of the old block, tables in RAM, so
// one cut before its commit leaves the old block in charge. The steps share scratch, page_buf,
// blk_state and the retry counter depth in the context.
constexpr int UNSET = -1;

bool bit(const uint32_t* bm, uint32_t k) { return (bm[k / 32] >> (k % 32)) & 1u; }
void set_bit(uint32_t* bm, uint32_t k) { bm[k / 32] |= 1u << (k % 32); }

uint32_t page_mask(const nftl_part_t* p, const uint32_t* bm, uint32_t pg)
{
    // One bit per sector of the page: with four sectors per page, written sectors 18 and 19 give
    // page 4 the mask 0b1100.
    uint32_t m = 0;
    for (uint32_t s = 0; s < p->spp; ++s)
        if (bit(bm, pg * p->spp + s))
            m |= 1u << s;
    return m;
}

void put_tags(const nftl_part_t* p, uint8_t* spare, uint32_t groups, uint16_t tag)
{
    // Tags go where nftl_decode_tag reads them; groups of unwritten sectors keep 0xff and can take
    // a tag later.
    for (uint32_t g = 0; g < p->spp; ++g)
        if (groups >> g & 1u) {
            uint8_t* at = spare + (p->layout == 2 ? g * 16 + 2 : 0);
            at[0] = uint8_t(tag);
            at[1] = uint8_t(tag >> 8);
        }
}

// Reads a block's bitmap and commit generation.
int read_meta(nftl_part_t* p, uint32_t m, uint32_t* bm, int* gen)
{
    // Layout 2 spreads the bitmap over pages 0 and 1, and the commit pair lies in page 0, so one
    // read gives both. scratch is overwritten.
    uint8_t* sp = p->scratch.data();
    const int rc = nand_part_read(p->start_ftl, m, 0, p->layout == 2 ? 2 : 1, sp, NAND_SPARE);
    if (rc < 0)
        return rc;
    nftl_decode_bitmap(p, sp, bm);
    *gen = nftl_decode_commit(p, sp);
    return 0;
}

void count_error(nftl_part_t* p, int rc)
{
    if (rc == NAND_OP_PROG_ER || rc == NAND_OP_MARK_BBLK_ER)
        ++p->prog_errors;
    else if (rc == NAND_OP_READ_ER)
        ++p->read_errors;
}

// Programs the new sectors [k0, k0 + n) of the logical block (tag) into block N, with the other
// written sectors of O (by its bitmap obm) merged in. Sectors O does not claim are never carried
// over, so N's bitmap always covers everything programmed into N. done: N's resulting bitmap.
int program_block(nftl_part_t* p, uint32_t N, uint16_t tag, uint32_t k0, uint32_t n,
                  const uint8_t* data, uint32_t O, const uint32_t* obm, uint32_t* done)
{
    // Pages full of new data are programmed in runs, whole old pages copied, mixed pages put
    // together in page_buf, and pages with neither left erased. With four sectors per page, k0 = 2
    // and n = 9 cover sectors 2 to 10: page 0 has nm = 0b1100, page 1 is full, page 2 has 0b0111.
    const uint32_t full = (1u << p->spp) - 1, ps = p->page_size, ss = p->spare_size;
    std::memset(done, 0, 8 * sizeof(uint32_t));
    uint32_t nbm[8] = {};
    for (uint32_t k = k0; k < k0 + n; ++k)
        set_bit(nbm, k);
    std::vector<uint8_t> spares;
    uint8_t* pb = p->page_buf.data();
    for (uint32_t pg = 0; pg < p->ppb;) {
        const uint32_t nm = page_mask(p, nbm, pg);
        // New sectors are masked out of the old ones, so the two masks do not overlap and new data
        // wins.
        const uint32_t om = O == NFTL_FREE ? 0 : page_mask(p, obm, pg) & ~nm;
        if (nm == full) {
            uint32_t run = 1;
            while (pg + run < p->ppb && page_mask(p, nbm, pg + run) == full)
                ++run;
            // A full page starts at or after k0, so the difference is not negative: with k0 = 2,
            // page 1 reads from (4 - 2) * 512 = 1024.
            const uint8_t* src = data + size_t(pg * p->spp - k0) * 512;
            if (const int rc = nand_part_prog(p->start_ftl, N, pg, run, src, NAND_MAIN_ECC); rc < 0)
                return rc;
            spares.assign(size_t(run) * ss, 0xff);
            for (uint32_t i = 0; i < run; ++i)
                put_tags(p, spares.data() + i * ss, full, tag);
            if (const int rc = nand_part_prog(p->start_ftl, N, pg, run, spares.data(), NAND_SPARE); rc < 0)
                return rc;
            for (uint32_t k = pg * p->spp; k < (pg + run) * p->spp; ++k)
                set_bit(done, k);
            pg += run;
            continue;
        }
        if (!nm && !om) {
            ++pg;
            continue;
        }
        uint32_t keep = om;
        // om == full implies that the page has no new sectors. Page 0 could not be copied in any
        // case: its spare also holds O's bitmap and commit pair, which N must not inherit.
        if (om == full && pg >= 4) {
            // Whole old pages past the bad-block mark area move inside the chip where it can.
            const int rc = nand_part_copy(p->start_ftl, O, pg, N);
            if (rc == 0) {
                for (uint32_t s = 0; s < p->spp; ++s)
                    set_bit(done, pg * p->spp + s);
                ++pg;
                continue;
            }
            // These two results cost this page alone; any other goes back to rewrite, which may
            // retry with another block.
            if (rc != NAND_OP_READ_ER && rc != NAND_OP_MARK_BBLK_ER)
                return rc;
            keep = 0; // unreadable: only this page's old sectors are lost
            ++p->read_errors;
        }
        std::memset(pb, 0xff, ps);
        if (keep) {
            std::vector<uint8_t> old(ps);
            if (nand_part_read(p->start_ftl, O, pg, 1, old.data(), NAND_MAIN_ECC) < 0) {
                printk("%s: nftl_lwrite lost the old sectors of page %d (pba = %d)\n", nftl_name(p), int(pg), int(O));
                ++p->read_errors;
                keep = 0;
            }
            for (uint32_t s = 0; s < p->spp; ++s)
                if (keep >> s & 1u)
                    std::memcpy(pb + s * 512, old.data() + s * 512, 512);
        }
        for (uint32_t s = 0; s < p->spp; ++s)
            if (nm >> s & 1u)
                std::memcpy(pb + s * 512, data + size_t(pg * p->spp + s - k0) * 512, 512);
        // Sectors lost to a read error are missing here and so from done, and the bitmap will not
        // claim them.
        const uint32_t groups = nm | keep;
        if (!groups) {
            ++pg;
            continue;
        }
        if (const int rc = nand_part_prog(p->start_ftl, N, pg, 1, pb, NAND_MAIN_ECC); rc < 0)
            return rc;
        spares.assign(ss, 0xff);
        put_tags(p, spares.data(), groups, tag);
        if (const int rc = nand_part_prog(p->start_ftl, N, pg, 1, spares.data(), NAND_SPARE); rc < 0)
            return rc;
        for (uint32_t s = 0; s < p->spp; ++s)
            if (groups >> s & 1u)
                set_bit(done, pg * p->spp + s);
        ++pg;
    }
    return 0;
}

// An erased block for the logical block, erased now when this mount has not erased it itself.
int fresh_block(nftl_part_t* p, uint32_t lb, uint32_t O)
{
    // The bound allows a try for every block of the zone and one more. A block that fails its
    // erase is listed, so the next search passes over it.
    for (uint32_t tries = 0; tries <= p->ppz; ++tries) {
        const int N = O == NFTL_FREE ? nftl_search_erased_block(p, lb) : nftl_search_erased_block_cb(p, lb, O);
        if (N < 0)
            return N;
        if (p->blk_state[N] & NFTL_BLK_ERASED)
            return N;
        if (nand_part_erase(p->start_ftl, uint32_t(N)) == 0) {
            p->blk_state[N] = NFTL_BLK_ERASED;
            return N;
        }
        nftl_add_bad(p, uint32_t(N));
        ++p->erase_failures;
    }
    return NFTL_ERR_NO_BLOCK;
}

int handler(nftl_part_t* p, int err, const char* what);

// Writes the sectors into a new block merged with O; erase_old: O is erased afterwards (it is
// left alone when it is a failed block the handler is moving away from).
int rewrite(nftl_part_t* p, uint32_t lb, uint32_t k0, uint32_t n, const uint8_t* data, uint32_t O,
            bool erase_old, int none_err)
{
    // O stays mapped until N carries data, bitmap and commit pair. A cut before the pair leaves N
    // without a valid generation, and the scan erases it; a cut after it leaves two complete
    // blocks, and the scan prefers N for its newer generation.
    const uint16_t tag = uint16_t(lb % p->lpz);
    uint32_t obm[8] = {};
    int og = UNSET;
    if (O != NFTL_FREE)
        if (const int rc = read_meta(p, O, obm, &og); rc < 0) {
            nftl_add_bad(p, O);
            count_error(p, rc);
            return rc;
        }
    for (;;) {
        const int N = fresh_block(p, lb, O);
        if (N < 0)
            return handler(p, none_err, "rewrite");
        uint32_t done[8];
        int rc = program_block(p, uint32_t(N), tag, k0, n, data, O, obm, done);
        if (rc == 0)
            rc = nftl_write_bitmap(p, uint32_t(N), done);
        // One above O's generation, wrapping from 255 to 0. Without O, or without a valid pair in
        // it, og is -1 and the count starts at 0.
        if (rc == 0)
            rc = nftl_write_commit(p, uint32_t(N), uint8_t(og == UNSET ? 0 : og + 1));
        // No longer erased, whether the programs worked or not.
        p->blk_state[N] = 0;
        // O has not been erased yet, so the same merge can be repeated into another block; N is
        // listed and will be passed over.
        if (rc < 0) {
            nftl_add_bad(p, uint32_t(N));
            count_error(p, rc);
            const int h = handler(p, rc, "rewrite");
            if (h < 0)
                return h;
            continue; // the handler allowed one more level: retry into another block
        }
        if (O != NFTL_FREE) {
            // O becomes free for the searches unless it is listed bad. With blk_state at 0,
            // fresh_block would erase it before use if the erase below does not happen.
            nftl_set_pentry(p, O, NFTL_FREE);
            p->blk_state[O] = 0;
            if (erase_old) {
                if (nand_part_erase(p->start_ftl, O) < 0) {
                    nftl_add_bad(p, O);
                    ++p->erase_failures;
                } else {
                    p->blk_state[O] = NFTL_BLK_ERASED;
                }
            }
        }
        nftl_set_lentry(p, lb, uint32_t(N));
        nftl_set_pentry(p, uint32_t(N), lb);
        // The bitmap just written covers what was programmed into N, so later writes may append
        // and reads need not fetch it.
        p->blk_state[N] = NFTL_BLK_TRUSTED;
        return 0;
    }
}

// In-place append into B's unwritten sectors; a program failure moves the block (kind 0/3).
int in_place(nftl_part_t* p, uint32_t lb, uint32_t B, uint32_t k0, uint32_t n, const uint8_t* data,
             const uint32_t* obm)
{
    // Passing NFTL_FREE as the old block means nothing is merged. Data goes in before the bitmap,
    // so a cut between them leaves sectors no bitmap bit claims, and reads after the next mount
    // skip them.
    const uint16_t tag = uint16_t(lb % p->lpz);
    uint32_t done[8];
    uint32_t none[8] = {};
    int rc = program_block(p, B, tag, k0, n, data, NFTL_FREE, none, done);
    if (rc == 0) {
        // The bitmap is stored inverted, so adding sectors only turns more bits from 1 to 0, which
        // needs no erase. The old bits are included so that the programmed bytes describe the
        // whole block.
        for (int w = 0; w < 8; ++w)
            done[w] |= obm[w];
        rc = nftl_write_bitmap(p, B, done);
    }
    if (rc == 0)
        return 0;
    nftl_add_bad(p, B);
    count_error(p, rc);
    const int h = handler(p, rc, "in place");
    if (h < 0)
        return h;
    // The failed block stays as it is (marked); its claimed sectors move with the new ones.
    return rewrite(p, lb, k0, n, data, B, false, NFTL_ERR_FATAL);
}

// The bad-block handler's verdict on a failed write step: 0 to retry, else the step's result.
int handler(nftl_part_t* p, int err, const char* what)
{
    ++p->handler_calls;
    // Each call uses up one level; beyond the limit even an error that allows a retry ends the
    // part. write_part and full_block reset depth, so the limit applies to one part of a request.
    if (++p->depth > NFTL_MAX_DEPTH)
        return NFTL_ERR_FATAL;
    const char* text = "(fatal error)";
    int result = NFTL_ERR_FATAL;
    // Erase, program and mark failures give 0, and the caller goes on with another block; the
    // other codes end the write.
    switch (err) {
    case NAND_OP_DRIVER_ER: text = "(NAND_OP_DRIVER_ER)"; result = -1; break;
    case NAND_OP_ERASE_ER: text = "(NAND_OP_ERASE_ER)"; result = 0; break;
    case NAND_OP_PROG_ER: text = "(NAND_OP_PROG_ER)"; result = 0; break;
    case NAND_OP_READ_ER: text = "(NAND_OP_READ_ER)"; result = NAND_OP_READ_ER; break;
    case NAND_OP_WP_ER: text = "(NAND_OP_WP_ER)"; result = NAND_OP_WP_ER; break;
    case NAND_OP_NOT_READY_ER: text = "(NAND_OP_NOT_READY_ER)"; result = NAND_OP_NOT_READY_ER; break;
    case NAND_OP_MARK_BBLK_ER: text = "(NAND_OP_MARK_BBLK_ER)"; result = 0; break;
    default: break;
    }
    printk("%s: nftl_bad_blk_handler %s\n", nftl_name(p), text);
    (void)what;
    return result;
}

// One part of a write inside one logical block.
int write_part(nftl_part_t* p, uint32_t lb, uint32_t k0, uint32_t n, const uint8_t* data, bool last)
{
    p->depth = 0;
    const uint32_t O = nftl_lookup(p, lb);
    // With no erased block left, handler turns this code into the result: -1 for the last part,
    // NFTL_ERR_FATAL for an earlier one.
    const int none_err = last ? int(NAND_OP_DRIVER_ER) : int(NFTL_ERR_FATAL);
    if (O == NFTL_FREE)
        return rewrite(p, lb, k0, n, data, NFTL_FREE, true, none_err);
    uint32_t obm[8];
    int og = UNSET;
    if (const int rc = read_meta(p, O, obm, &og); rc < 0) {
        nftl_add_bad(p, O);
        count_error(p, rc);
        return rc;
    }
    // A sector already claimed cannot be programmed again without an erase, so one clash sends the
    // part to a rewrite.
    bool clash = false;
    for (uint32_t k = k0; k < k0 + n && !clash; ++k)
        clash = bit(obm, k);
    // Appending in place is safe only where the bitmap is known to cover what the block holds,
    // and never into a block listed bad.
    if (!clash && (p->blk_state[O] & NFTL_BLK_TRUSTED) && !nftl_is_listed_bad(p, O))
        return in_place(p, lb, O, k0, n, data, obm);
    return rewrite(p, lb, k0, n, data, O, true, none_err);
}

int full_block(nftl_part_t* p, uint32_t lb, const uint8_t* data)
{
    p->depth = 0;
    // No old sector is carried over, yet O is passed on: rewrite needs its generation for the new
    // commit pair and erases it afterwards.
    const uint32_t O = nftl_lookup(p, lb);
    return rewrite(p, lb, 0, p->spb, data, O, true, NFTL_ERR_FATAL);
}

int search_in(nftl_part_t* p, uint32_t z, uint32_t from, uint32_t lo, uint32_t hi, uint32_t step, uint32_t residue, uint32_t mod)
{
    // The search starts at from and wraps to lo, so blocks freed behind the position come up after
    // the rest of the range. With a step above 1, from and lo must already have the wanted
    // residue, or no visited block matches.
    auto ok = [&](uint32_t m) {
        return (mod <= 1 || m % mod == residue) && p->ptable[m] == NFTL_FREE && !nftl_is_listed_bad(p, m);
    };
    if (from < lo || from >= hi)
        from = lo;
    for (uint32_t m = from; m < hi; m += step)
        if (ok(m)) {
            p->zone_pos[z] = m;
            return int(m);
        }
    for (uint32_t m = lo; m < from; m += step)
        if (ok(m)) {
            p->zone_pos[z] = m;
            return int(m);
        }
    return -1;
}

int reclaim_and_rebuild(nftl_part_t* p)
{
    printk("%s: Try to do nftl_reclaim_bad_block...\n", nftl_name(p));
    if (nftl_reclaim_bad_block(p, 2) < 0)
        return NFTL_ERR_NO_BLOCK;
    if (nftl_free_tables(p) < 0) {
        printk("%s: free tables failed!\n", nftl_name(p));
        return NFTL_ERR_NO_BLOCK;
    }
    const bool was = p->initialised;
    // nftl_rebuild_tables refuses an uninitialised context, so the flag is set for the call and
    // then restored. The scan clears the trusted state, so later appends become rewrites.
    p->initialised = 1;
    const int rc = nftl_rebuild_tables(p);
    p->initialised = was;
    if (rc < 0) {
        printk("%s: init tables failed!\n", nftl_name(p));
        return NFTL_ERR_NO_BLOCK;
    }
    printk("%s: Retry nftl_search_erased_block\n", nftl_name(p));
    return 0;
}

// The smallest number from x up with remainder r, for r below mod: x = 10, r = 1, mod = 4 gives 10
// + 3 = 13.
uint32_t up_to_residue(uint32_t x, uint32_t r, uint32_t mod) { return mod ? x + (r + mod - x % mod) % mod : x; }

} // namespace

nftl_wreq_t nftl_make_wreq(const nftl_part_t* p, uint32_t start, uint32_t count)
{
    nftl_wreq_t w{};
    // A page is one sector here, so head and tail stay 0: with 32 pages per block, start 40 and
    // count 100 give block 1, page 8, 24 middle pages, 2 full blocks and 12 last pages.
    if (p->layout == 1) {
        const uint32_t ppb = p->ppb;
        w.page = uint16_t(start % ppb);
        w.lblock = uint16_t(start / ppb);
        w.middle_pages = uint16_t(w.page ? std::min(count, ppb - w.page) : 0);
        const uint32_t rest = count - w.middle_pages;
        w.full_blocks = uint16_t(rest / ppb);
        w.last_pages = uint16_t(rest % ppb);
        return w;
    }
    // The head completes a page begun in its middle; middle pages and tail follow in the same
    // block, and the rest splits into full blocks, last pages and last tail. With 4 sectors per
    // page and 64 pages per block, start 1022 and count 300 give block 3, page 63, head 2, 1 full
    // block, 10 last pages and last tail 2.
    const uint32_t spp = p->spp, ppb = p->ppb;
    w.head_sector = uint16_t(start % spp);
    w.page = uint16_t((start / spp) % ppb);
    w.lblock = uint16_t(start / (spp * ppb));
    w.head_count = uint16_t(w.head_sector ? std::min(spp - w.head_sector, count) : 0);
    const uint32_t p1 = w.head_sector ? w.page + 1u : w.page;
    const uint32_t r = count - w.head_count;
    if (p1 < ppb) {
        if (p1 + r / spp < ppb) {
            w.middle_pages = uint16_t(r / spp);
            w.tail_count = uint16_t(r % spp);
        } else {
            // The request reaches the end of this block, so there is no tail in it. A whole block
            // at the very start of a request also comes this way and counts as middle pages.
            w.middle_pages = uint16_t(ppb - p1);
        }
    }
    const uint32_t r2 = r - w.tail_count - spp * w.middle_pages;
    w.full_blocks = uint16_t(r2 / (spp * ppb));
    w.last_pages = uint16_t((r2 / spp) % ppb);
    w.last_tail = uint16_t(r2 % spp);
    return w;
}

int nftl_lread(nftl_part_t* p, uint8_t* buf, uint32_t start, uint32_t count)
{
    // The sum is done in 64 bits so that a large start cannot wrap round below the limit.
    if (!nand_is_init() || !p->initialised || !buf || int32_t(count) <= 0 ||
        uint64_t(start) + count > p->logical_sectors)
        return -1;
    while (count) {
        const uint32_t lb = start / p->spb, k = start % p->spb;
        const uint32_t n = std::min(count, p->spb - k);
        const uint32_t m = nftl_lookup(p, lb);
        int rc = 0;
        if (m == NFTL_FREE) {
            std::memset(buf, 0xff, size_t(n) * 512);
        } else {
            uint32_t bm[8];
            // All bits set stands for a trusted block, which is read without a look at its bitmap;
            // for others read_meta puts in the real one.
            std::fill(bm, bm + 8, 0xffffffffu);
            int og = UNSET;
            // A block from before this mount may hold sectors its bitmap does not claim (a write
            // cut short): only the claimed ones are data.
            if (!(p->blk_state[m] & NFTL_BLK_TRUSTED))
                rc = read_meta(p, m, bm, &og);
            // Sectors go in runs of equal bitmap bits, each a single read or fill: bits 1, 1, 0,
            // 0, 1 take two reads and one fill.
            for (uint32_t i = 0; i < n && rc == 0;) {
                uint32_t j = i;
                const bool w = bit(bm, k + i);
                while (j < n && bit(bm, k + j) == w)
                    ++j;
                uint8_t* at = buf + size_t(i) * 512;
                if (!w)
                    std::memset(at, 0xff, size_t(j - i) * 512);
                else if (p->layout == 2)
                    rc = nand_part_read_sectors(p->start_ftl, m, (k + i) / p->spp, (k + i) % p->spp, j - i, at, NAND_MAIN_ECC);
                else
                    rc = nand_part_read(p->start_ftl, m, k + i, j - i, at, NAND_MAIN_ECC);
                i = j;
            }
        }
        if (rc < 0) {
            // Being listed also steers the next write to a rewrite, since write_part does not
            // append to a listed block.
            nftl_add_bad(p, m);
            if (rc == NAND_OP_READ_ER) {
                ++p->read_errors;
                printk("%s: nftl_lread (NAND_OP_READ_ER) (lba = %d, pba = %d)\n", nftl_name(p), int(lb), int(m));
                // The block stays mapped: its other sectors are still readable and move with the
                // next write to this logical block.
            } else if (rc == NAND_OP_PROG_ER) {
                ++p->prog_errors;
            }
            return rc;
        }
        buf += size_t(n) * 512;
        start += n;
        count -= n;
    }
    return 0;
}

int nftl_lwrite(nftl_part_t* p, const uint8_t* buf, uint32_t start, uint32_t count)
{
    if (!nand_is_init() || !p->initialised || !buf || int32_t(count) <= 0 ||
        uint64_t(start) + count > p->logical_sectors)
        return -1;
    // The tables are about to change, so a committed snapshot is retired first; otherwise a power
    // loss would bring back tables that no longer match the flash. If the area was given up
    // instead, the write goes on without it.
    if ((p->mode & 1) && p->ta_ready && !p->tchunk_open)
        if (const int rc = nftl_validate_next_tchunk(p); rc < 0) {
            printk("%s: nftl_validate_next_tchunk failed\n", nftl_name(p));
            if (p->ta_ready)
                return rc;
        }
    const nftl_wreq_t w = nftl_make_wreq(p, start, count);
    const uint32_t spp = p->spp;
    uint32_t lb = w.lblock;
    int rc = 0;
    // What falls into the first block is written as one part, so it costs one append or rewrite.
    const uint32_t n1 = w.head_count + w.middle_pages * spp + w.tail_count;
    if (n1) {
        const uint32_t k0 = w.head_sector ? w.page * spp + w.head_sector : w.page * spp;
        rc = write_part(p, lb, k0, n1, buf, false);
        buf += size_t(n1) * 512;
        ++lb;
    } else if (w.page || w.head_sector) {
        ++lb;
    }
    // A failure stops the request; blocks finished before it keep their new contents.
    for (uint32_t i = 0; i < w.full_blocks && rc == 0; ++i, ++lb) {
        rc = full_block(p, lb, buf);
        buf += size_t(p->spb) * 512;
    }
    const uint32_t n3 = w.last_pages * spp + w.last_tail;
    if (rc == 0 && n3)
        rc = write_part(p, lb, 0, n3, buf, true);
    if (rc < 0)
        ++p->failed_writes;
    return rc;
}

int nftl_search_erased_block(nftl_part_t* p, uint32_t lb)
{
    // The search stays in the logical block's zone, because table entries hold positions within
    // the zone. One reclaim and rebuild comes between the two attempts.
    const uint32_t z = lb / p->lpz;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int m = search_in(p, z, p->zone_pos[z], z * p->ppz, (z + 1) * p->ppz, 1, 0, 1);
        if (m >= 0)
            return m;
        printk("%s: nftl_search_erased_block fail!\n", nftl_name(p));
        if (attempt == 0)
            if (const int rc = reclaim_and_rebuild(p); rc < 0)
                return rc;
    }
    return NFTL_ERR_NO_BLOCK;
}

int nftl_search_erased_block_cb(nftl_part_t* p, uint32_t lb, uint32_t O)
{
    if (!p->copyback_kind)
        return nftl_search_erased_block(p, lb);
    // Looks first among blocks placed like O with respect to chip and plane, for the page copies
    // in program_block, then in the whole zone.
    const uint32_t z = lb / p->lpz, S = z * p->ppz, E = S + p->ppz;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t lo = S, hi = E, P = p->zone_pos[z], step = 1, mod = 1;
        // Narrows the range at its first unit border to the side O lies on: for 0 to 1024, unit
        // 512 and O = 700, b is 512 and the range becomes 512 to 1024. A range within one unit
        // stays as it is.
        auto cut = [&](uint32_t unit) {
            if (!unit || lo / unit == (hi - 1) / unit)
                return;
            const uint32_t b = (lo / unit + 1) * unit;
            if (O < b)
                hi = b;
            else
                lo = b;
        };
        cut(p->blocks_per_chip);
        // Kinds 1 and 3 also go by the block number's remainder: in kind 1 with 2 planes and O =
        // 7, odd blocks qualify.
        if (p->copyback_kind == 1) {
            mod = step = p->planes ? p->planes : 1;
        } else if (p->copyback_kind == 2) {
            cut(p->blocks_per_plane);
        } else if (p->copyback_kind == 3) {
            cut(p->blocks_per_chip / 2);
            mod = step = std::max<uint32_t>(1, p->planes / 2u);
        }
        const uint32_t r = mod > 1 ? O % mod : 0;
        if (mod > 1) {
            // Start and position move up to O's remainder, since steps of mod from any other
            // number would miss every match.
            lo = up_to_residue(lo, r, mod);
            P = up_to_residue(P, r, mod);
        }
        int m = search_in(p, z, P, lo, hi, step, r, mod);
        // The wider search drops range and remainder; should P have moved past the zone's end,
        // search_in restarts at S.
        if (m < 0)
            m = search_in(p, z, P, S, E, 1, 0, 1);
        if (m >= 0)
            return m;
        printk("%s: nftl_search_erased_block_cb fail!\n", nftl_name(p));
        if (attempt == 0)
            if (const int rc = reclaim_and_rebuild(p); rc < 0)
                return rc;
    }
    return NFTL_ERR_NO_BLOCK;
}
