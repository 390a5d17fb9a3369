// Partition contexts, mount (from a snapshot in the table area or by scanning every block), the
// translation tables and the snapshot protocol of the table area.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl.h"

namespace {

// Brings a partition's translation state into RAM and keeps snapshots of it in flash. nftl_init
// takes the geometry from the device, lets ta_mount look for a committed snapshot, and otherwise
// has nftl_cre_lba_tbl rebuild the logical table from the block spares; nftl_build_ptable then
// derives the reverse table. The table area is a sequence of tchunks: one is opened, filled and
// committed by nftl_save_tables, then retired before the tables change again. While the area is in
// use, ltable points into tchunk_buf, the image that gets programmed. The caller sets id before
// nftl_init.
nftl_part_t g_parts[NAND_NUM_PARTS];

// Byte offsets in the marker page. The fields are programmed at different times (open, commit,
// retire), which works because programming only clears bits and bytes sent as 0xff stay as they
// are.
constexpr uint32_t MARK_OPEN = 0, MARK_COMMIT = 4, MARK_STATE = 8, MARK_MAGIC = 12;
enum { REG_LTABLE = 0, REG_BAD = 1, REG_ZONES = 2, REG_MARKER = 3 };

uint8_t* region(nftl_part_t* p, int r) { return p->tchunk_buf.data() + size_t(p->reg_page[r]) * p->page_size; }

// Page q of the table area's page sequence (its good blocks only) as a chip block and page.
void ta_locate(const nftl_part_t* p, uint32_t q, uint32_t* block, uint32_t* page)
{
    // The quotient picks the good block, the remainder the page: with 64 pages per block, q = 130
    // is page 2 of the third good block. ta_mount sizes tchunks by the good blocks, so pages of an
    // existing tchunk are found inside the loop.
    uint32_t good = q / p->ppb;
    for (uint32_t b = 0; b < p->ta_blocks; ++b) {
        const uint32_t chip = p->ta_start + b;
        if (std::find(p->ta_bad, p->ta_bad + p->ta_bad_count, chip) != p->ta_bad + p->ta_bad_count)
            continue;
        if (good-- == 0) {
            *block = chip;
            *page = q % p->ppb;
            return;
        }
    }
    *block = p->ta_start;
    *page = 0;
}

int ta_read(nftl_part_t* p, uint32_t q, uint8_t* buf, uint32_t type)
{
    uint32_t b = 0, pg = 0;
    ta_locate(p, q, &b, &pg);
    return nand_read_raw(b, pg, 1, buf, type);
}

int ta_prog(nftl_part_t* p, uint32_t q, const uint8_t* buf, uint32_t type)
{
    uint32_t b = 0, pg = 0;
    ta_locate(p, q, &b, &pg);
    return nand_prog_pages(b, pg, 1, buf, type);
}

// The last page of tchunk i: with 64 pages per tchunk, tchunk 1 has its marker at page 127.
uint32_t marker_page(const nftl_part_t* p, uint32_t i) { return i * p->pages_per_tchunk + p->pages_per_tchunk - 1; }

// Programs only the given marker fields of tchunk i (every other byte 0xff).
int marker_prog(nftl_part_t* p, uint32_t i, bool open, bool commit, int state)
{
    // The marker is built in page_buf, whose former contents are lost. A negative state leaves the
    // state byte alone, since 0 is a real value that retires the tchunk.
    uint8_t* m = p->page_buf.data();
    std::memset(m, 0xff, p->page_size);
    if (open) {
        put_le32(m + MARK_OPEN, TCHUNK_WORD);
        put_le32(m + MARK_MAGIC, TCHUNK_MAGIC);
    }
    if (commit)
        put_le32(m + MARK_COMMIT, TCHUNK_WORD);
    if (state >= 0)
        m[MARK_STATE] = uint8_t(state);
    // No ECC here: the page takes several partial programs, and a code computed for the first
    // would not match after the next.
    return ta_prog(p, marker_page(p, i), m, NAND_MAIN);
}

// Retiring programs the state byte to 0, so a retired tchunk fails this test although its magic is
// still there.
bool marker_open(const uint8_t* m) { return get_le32(m + MARK_MAGIC) == TCHUNK_MAGIC && m[MARK_STATE] == TCHUNK_VALID; }
bool marker_committed(const uint8_t* m)
{
    return marker_open(m) && get_le32(m + MARK_OPEN) == TCHUNK_WORD && get_le32(m + MARK_COMMIT) == TCHUNK_WORD;
}

int ta_erase_all(nftl_part_t* p)
{
    for (uint32_t b = 0; b < p->ta_blocks; ++b) {
        const uint32_t chip = p->ta_start + b;
        if (std::find(p->ta_bad, p->ta_bad + p->ta_bad_count, chip) != p->ta_bad + p->ta_bad_count)
            continue;
        // The first failing erase ends the pass and leaves the later blocks as they were.
        if (const int rc = nand_erase_block_chk(chip); rc < 0)
            return rc;
    }
    return 0;
}

int ta_open(nftl_part_t* p, uint32_t i)
{
    const int rc = marker_prog(p, i, true, false, TCHUNK_VALID);
    // The context names the tchunk as open after its marker is in flash; a failed program changes
    // neither field.
    if (rc == 0) {
        p->cur_tchunk = i;
        p->tchunk_open = 1;
    }
    return rc;
}

int ta_mount(nftl_part_t* p)
{
    // Takes the first tchunk with an open marker and readable pages. A committed one becomes the
    // loaded snapshot, an uncommitted one the tchunk to fill; with neither, the area is erased and
    // started at tchunk 0.
    const nand_part_t& part = p->dev->part[p->id];
    p->ta_start = part.start_ichunk_block;
    p->ta_blocks = part.ichunk_blocks;
    p->pages_per_tchunk = part.pages_per_tchunk;
    if (!p->ta_blocks || !p->pages_per_tchunk)
        return -1;
    p->ta_bad_count = 0;
    for (uint32_t b = 0; b < p->ta_blocks; ++b)
        if (nand_is_bad_block(p->ta_start + b) == NAND_BB_INITIAL && p->ta_bad_count < NFTL_TA_MAX_BAD)
            p->ta_bad[p->ta_bad_count++] = p->ta_start + b;
    const uint32_t N = p->pages_per_tchunk;
    // Whole tchunks that fit the good blocks: 7 good blocks of 64 pages and 128 pages per tchunk
    // give 448 / 128 = 3.
    p->tchunks = p->ppb * (p->ta_blocks - p->ta_bad_count) / N;
    if (!p->tchunks)
        return -1;
    p->data_pages = N - 1;
    // The bad list takes 4096 bytes, zone positions and marker a page each, the logical table the
    // rest. With 2048-byte pages and N = 64, u = 2 and t = 60: table in pages 0-59, bad list
    // 60-61, zones 62, marker 63.
    const uint32_t u = 4096 / p->page_size, t = N - u - 2;
    p->reg_page[REG_LTABLE] = 0;
    p->reg_len[REG_LTABLE] = t;
    p->reg_page[REG_BAD] = t;
    p->reg_len[REG_BAD] = u;
    p->reg_page[REG_ZONES] = t + u;
    p->reg_len[REG_ZONES] = 1;
    p->reg_page[REG_MARKER] = t + u + 1;
    p->reg_len[REG_MARKER] = 1;
    p->tchunk_buf.assign(size_t(N) * p->page_size, 0xff);
    uint32_t i = 0;
    for (; i < p->tchunks; ++i) {
        uint8_t* m = region(p, REG_MARKER);
        if (ta_read(p, marker_page(p, i), m, NAND_MAIN) < 0 || !marker_open(m))
            continue;
        bool ok = true;
        // The pages land at their final places in tchunk_buf. A single one that does not return 0
        // rejects the whole tchunk.
        for (uint32_t k = 0; k < N - 1 && ok; ++k)
            ok = ta_read(p, i * N + k, p->tchunk_buf.data() + size_t(k) * p->page_size, NAND_MAIN_ECC) == 0;
        if (!ok || ta_read(p, marker_page(p, i), m, NAND_MAIN) < 0)
            continue;
        if (marker_committed(m)) {
            // Retired as soon as it is loaded, before a write can change the tables: a power loss
            // before the next commit then leads to a scan, not to an outdated snapshot.
            if (const int rc = marker_prog(p, i, false, false, 0); rc < 0)
                return rc;
            p->snapshot_loaded = 1;
            if (i < p->tchunks - 1) {
                if (const int rc = ta_open(p, i + 1); rc < 0)
                    return rc;
            }
        } else {
            // Opened but not committed: the next save fills it, and snapshot_loaded stays 0, so
            // the tables come from the scan.
            p->cur_tchunk = i;
            p->tchunk_open = 1;
        }
        break;
    }
    // Either no tchunk was usable, or the loaded one was the last and has no successor. In the
    // second case the erase loses nothing, because the snapshot is already in tchunk_buf.
    if (i >= p->tchunks || (p->snapshot_loaded && i == p->tchunks - 1)) {
        if (const int rc = ta_erase_all(p); rc < 0)
            return rc;
        if (const int rc = ta_open(p, 0); rc < 0)
            return rc;
    }
    p->ta_ready = 1;
    return 0;
}

void reset_zone_positions(nftl_part_t* p)
{
    for (uint32_t z = 0; z < p->zones && z < NFTL_MAX_ZONES; ++z)
        p->zone_pos[z] = z * p->ppz;
}

void empty_bad_list(nftl_part_t* p)
{
    p->bb_count = 0;
    std::fill(p->bb.begin(), p->bb.end(), 0xffffffffu);
}

// Erases a block the scan found unusable, listing it when the erase fails.
void scan_erase(nftl_part_t* p, uint32_t m)
{
    if (nand_part_erase(p->start_ftl, m) < 0) {
        nftl_add_bad(p, m);
        ++p->erase_failures;
    } else {
        // Lets fresh_block hand the block out without a second erase.
        p->blk_state[m] = NFTL_BLK_ERASED;
    }
}

} // namespace

nftl_part_t* nftl_part(int id) { return id >= 0 && id < NAND_NUM_PARTS ? &g_parts[id] : nullptr; }

const char* nftl_name(const nftl_part_t* p)
{
    static const char* const names[NAND_NUM_PARTS] = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg", "nftl_stg2"};
    return p->id < NAND_NUM_PARTS ? names[p->id] : "nftl";
}

int nftl_is_init(const nftl_part_t* p) { return p->initialised; }

// Entries are little-endian byte pairs because these same bytes are what the snapshot stores.
uint16_t nftl_get_lentry(const nftl_part_t* p, uint32_t lblock) { return get_le16(p->ltable + size_t(lblock) * 2); }

void nftl_set_lentry(nftl_part_t* p, uint32_t lblock, uint32_t fblock)
{
    // Entries are relative to the zone: with 1024 blocks per zone, block 2053 is stored as 5.
    // NFTL_FREE is tested first, since the modulo could turn it into an ordinary number.
    put_le16(p->ltable + size_t(lblock) * 2, fblock == NFTL_FREE ? NFTL_FREE : uint16_t(fblock % p->ppz));
}

void nftl_set_pentry(nftl_part_t* p, uint32_t fblock, uint32_t lblock)
{
    p->ptable[fblock] = lblock == NFTL_FREE ? NFTL_FREE : uint16_t(lblock % p->lpz);
}

uint32_t nftl_lookup(const nftl_part_t* p, uint32_t lblock)
{
    const uint16_t e = nftl_get_lentry(p, lblock);
    // The zone comes back from the logical number: with lpz = 1000 and ppz = 1024, logical block
    // 2005 with entry 7 is physical block 2 * 1024 + 7 = 2055.
    return e == NFTL_FREE ? NFTL_FREE : (lblock / p->lpz) * p->ppz + e;
}

int nftl_cre_lba_tbl(nftl_part_t* p)
{
    // Rebuilds ltable from the spares, which give a block's mark, bitmap, tag and commit
    // generation. Blocks kept in the table have blk_state 0, so the first write to one of them
    // becomes a rewrite.
    const size_t entries = size_t(p->zones) * p->lpz;
    if (!p->ta_ready) {
        p->ltable_own.assign(entries * 2, 0xff);
        p->ltable = p->ltable_own.data();
    } else {
        p->ltable = region(p, REG_LTABLE);
        std::memset(p->ltable, 0xff, entries * 2);
    }
    // Generation of each block entered in the table, by physical number; -1 for the others.
    std::vector<int16_t> gen(p->ftl_blocks, -1);
    uint8_t* sp = p->scratch.data();
    const uint32_t ss = p->spare_size;
    for (uint32_t z = 0; z < p->zones; ++z) {
        for (uint32_t f = 0; f < p->ppz; ++f) {
            const uint32_t m = z * p->ppz + f;
            p->blk_state[m] = 0;
            // An unreadable spare costs that block only, never the whole mount.
            if (nand_part_read(p->start_ftl, m, 0, 4, sp, NAND_SPARE) < 0) {
                nftl_add_bad(p, m);
                ++p->read_errors;
                continue;
            }
            const int kind = nftl_block_kind(p, m, sp, 1);
            if (kind != NAND_BB_GOOD) {
                nftl_add_bad(p, m);
                if (kind == NAND_BB_INITIAL)
                    continue;
                // A block this system marked may still hold the only copy of its logical block:
                // keep it mapped (it is listed, so it is never written again).
            }
            uint32_t bm[8];
            nftl_decode_bitmap(p, sp, bm);
            uint32_t first = 0xffffffff;
            for (uint32_t k = 0; k < p->spb && first == 0xffffffff; ++k)
                if (bm[k / 32] >> (k % 32) & 1)
                    first = k;
            if (first == 0xffffffff)
                continue; // free (whether it is really erased is found out before its first use)
            uint16_t tag = nftl_decode_tag(p, sp, 0);
            // Writing may have begun past group 0 of page 0, so the tag is taken from the first
            // written sector. With four sectors per page, first = 18 is page 4, group 2, beyond
            // the four spares already read.
            if (tag == NFTL_FREE) {
                const uint32_t pg = first / p->spp, grp = first % p->spp;
                uint8_t one[64];
                const uint8_t* at = sp + pg * ss;
                if (pg >= 4) {
                    if (nand_part_read(p->start_ftl, m, pg, 1, one, NAND_SPARE) < 0) {
                        nftl_add_bad(p, m);
                        ++p->read_errors;
                        continue;
                    }
                    at = one;
                }
                tag = nftl_decode_tag(p, at, grp);
            }
            const int g = nftl_decode_commit(p, sp);
            // A block marked late without a valid commit pair is neither mapped nor erased; it
            // just stays listed.
            if (kind != NAND_BB_GOOD && g < 0)
                continue;
            if (tag == NFTL_FREE || g < 0) {
                // No logical block, or a copy that never completed: nothing acknowledged lives here.
                printk("%s: nftl_cre_lba_tbl erase current block %d\n", nftl_name(p), int(m));
                scan_erase(p, m);
                continue;
            }
            // The tag must be an index inside the zone; a larger one would land in another zone's
            // entries or past the table.
            if (tag >= p->lpz) {
                printk("%s: nftl_cre_lba_tbl LBA abnormal, erase block %d\n", nftl_name(p), int(m));
                scan_erase(p, m);
                continue;
            }
            const uint32_t L = z * p->lpz + tag;
            const uint16_t e = nftl_get_lentry(p, L);
            if (e == NFTL_FREE) {
                put_le16(p->ltable + size_t(L) * 2, uint16_t(f));
                gen[m] = int16_t(g);
                continue;
            }
            // Two blocks claim one logical block: the newer copy wins; without a newer one, the
            // block scanned later loses.
            const uint32_t other = z * p->ppz + e;
            // Generations are bytes that wrap, so newer means 1 to 127 steps ahead: 0 after 255 is
            // a difference of 1 and wins. Equal generations give 0 - 1, a huge unsigned value, and
            // the earlier block stays.
            const bool newer = gen[other] >= 0 && ((uint8_t(g - gen[other]) & 0xff) - 1u) < 127u;
            const uint32_t loser = newer ? other : m;
            if (newer) {
                put_le16(p->ltable + size_t(L) * 2, uint16_t(f));
                gen[m] = int16_t(g);
            }
            printk("%s: nftl_cre_lba_tbl erase current block %d\n", nftl_name(p), int(loser));
            if (!nftl_is_listed_bad(p, loser))
                scan_erase(p, loser);
        }
    }
    return 0;
}

int nftl_build_ptable(nftl_part_t* p)
{
    // The inverse of ltable. An entry left at NFTL_FREE means that no logical block uses the
    // physical one, which is what the erased-block searches look for.
    p->ptable.assign(size_t(p->zones) * p->ppz, NFTL_FREE);
    for (uint32_t z = 0; z < p->zones; ++z)
        for (uint32_t L = 0; L < p->lpz; ++L) {
            const uint16_t e = nftl_get_lentry(p, z * p->lpz + L);
            if (e == NFTL_FREE)
                continue;
            // A loaded snapshot could hold an entry beyond the zone, which would index another
            // zone or run off the end; the mount fails instead.
            if (e >= p->ppz)
                return NFTL_ERR_NO_BLOCK;
            p->ptable[z * p->ppz + e] = uint16_t(L);
        }
    return 0;
}

int nftl_init(nftl_part_t* p, uint32_t mode)
{
    // Refuses a mounted context, since the reset below would drop its tables unsaved.
    if (p->initialised)
        return NFTL_ERR_NO_BLOCK;
    const uint32_t id = p->id;
    *p = nftl_part_t{};
    p->id = id;
    nand_dev_t* dev = nand_get_dev();
    if (!dev || !dev->present || id >= NAND_NUM_PARTS)
        return NFTL_ERR_NO_BLOCK;
    const nand_part_t& part = dev->part[id];
    if (part.ftl_blocks <= part.rblks_per_zone)
        return NFTL_ERR_NO_BLOCK;
    p->dev = dev;
    p->page_buf.assign(2048 > dev->page_size ? 2048 : dev->page_size, 0xff);
    p->scratch.assign(4096, 0xff);
    p->bb.assign(NFTL_MAX_BAD, 0xffffffffu);
    p->page_size = uint16_t(dev->page_size);
    p->spare_size = uint16_t(dev->spare_size);
    p->spp = uint8_t(dev->page_size / 512);
    p->ppb = uint16_t(dev->pages_per_block);
    p->spb = uint16_t(p->spp * p->ppb);
    p->ftl_blocks = part.ftl_blocks;
    // Table entries have 16 bits and need one value for NFTL_FREE, so a larger partition is cut to
    // 0xfffe blocks.
    if (p->ftl_blocks >= 0x10000) {
        p->ftl_blocks = 0xfffe;
        printk("%s: exceed the maximun supported blocks, set total blocks to 0x%x\n", nftl_name(p), p->ftl_blocks);
    }
    p->zones = std::min<uint32_t>(part.total_zones, NFTL_MAX_ZONES);
    p->lpz = uint16_t(part.lblks_per_zone);
    p->ppz = uint16_t(part.pblks_per_zone);
    p->logical_sectors = uint32_t(p->lpz) * p->zones * p->spb;
    p->blocks_per_plane = uint16_t(dev->blocks_per_plane);
    p->planes = uint16_t(dev->planes);
    p->blocks_per_chip = uint16_t(dev->blocks_per_chip);
    p->copyback_kind = uint8_t(dev->copyback_kind);
    p->layout = dev->page_size == 512 && dev->pages_per_block == 32 ? 1
                : dev->page_size == 2048 && dev->pages_per_block == 64 ? 2 : 0;
    p->start_ftl = uint16_t(part.start_ftl_block);
    p->zone_units = uint16_t(dev->unit_count[0] * (dev->blocks_per_zone ? dev->total_blocks / dev->blocks_per_zone : 0));
    p->blk_state.assign(size_t(p->zones) * p->ppz, 0);
    p->mode |= mode;
    if (p->mode & 1) {
        // An unusable table area does not stop the mount. ta_mount may have set some of these
        // flags before failing, so they are cleared to send the mount to the scan.
        if (ta_mount(p) < 0) {
            p->ta_ready = 0;
            p->tchunk_open = 0;
            p->snapshot_loaded = 0;
        }
    }
    if (p->snapshot_loaded && p->ta_ready) {
        const uint8_t* bad = region(p, REG_BAD);
        p->bb_count = std::min<uint32_t>(get_le32(bad), NFTL_MAX_BAD);
        for (uint32_t i = 0; i < p->bb_count; ++i)
            p->bb[i] = get_le32(bad + 4 + 4 * i);
        const uint8_t* zp = region(p, REG_ZONES);
        for (uint32_t z = 0; z < p->zones; ++z) {
            const uint32_t v = get_le32(zp + 4 * z);
            // A stored position outside its zone is replaced by the zone's first block: with ppz =
            // 1024, zone 1 accepts 1024 to 2047.
            p->zone_pos[z] = v >= z * p->ppz && v < (z + 1) * p->ppz ? v : z * p->ppz;
        }
        p->ltable = region(p, REG_LTABLE);
    } else {
        reset_zone_positions(p);
        if (const int rc = nftl_cre_lba_tbl(p); rc < 0)
            return rc;
    }
    if (const int rc = nftl_build_ptable(p); rc < 0)
        return rc;
    // A snapshot describes every mapped block exactly: their bitmaps cover what they hold.
    if (p->snapshot_loaded)
        for (uint32_t m = 0; m < p->ptable.size(); ++m)
            if (p->ptable[m] != NFTL_FREE)
                p->blk_state[m] = NFTL_BLK_TRUSTED;
    p->initial_bad = p->bb_count;
    // With a full bad list the call returns 0 but initialised stays 0, so nftl_lread and
    // nftl_lwrite answer -1.
    if (p->bb_count >= NFTL_MAX_BAD) {
        printk("%s: dranger! too many bad blocks!\n", nftl_name(p));
        return 0;
    }
    p->initialised = 1;
    return 0;
}

int nftl_save_tables(nftl_part_t* p)
{
    // Completes the image in tchunk_buf and programs it into the current tchunk. The logical table
    // needs no step, as it already lies in the image.
    uint8_t* bad = region(p, REG_BAD);
    std::memset(bad, 0xff, size_t(p->reg_len[REG_BAD]) * p->page_size);
    put_le32(bad, p->bb_count);
    for (uint32_t i = 0; i < p->bb_count; ++i)
        put_le32(bad + 4 + 4 * i, p->bb[i]);
    uint8_t* zp = region(p, REG_ZONES);
    std::memset(zp, 0xff, p->page_size);
    for (uint32_t z = 0; z < p->zones && 4 * z + 4 <= p->page_size; ++z)
        put_le32(zp + 4 * z, p->zone_pos[z]);
    uint8_t* m = region(p, REG_MARKER);
    std::memset(m, 0xff, p->page_size);
    // The 0xff bytes around the commit word leave the opening word, magic and state as ta_open
    // programmed them.
    put_le32(m + MARK_COMMIT, TCHUNK_WORD);
    const uint32_t N = p->pages_per_tchunk;
    for (uint32_t k = 0; k < N - 1; ++k)
        if (const int rc = ta_prog(p, p->cur_tchunk * N + k, p->tchunk_buf.data() + size_t(k) * p->page_size, NAND_MAIN_ECC); rc < 0)
            return rc;
    // The marker goes last: a cut or an error before it leaves the tchunk uncommitted, and a mount
    // will not load it.
    return ta_prog(p, marker_page(p, p->cur_tchunk), m, NAND_MAIN);
}

int nftl_sync(nftl_part_t* p)
{
    // A second sync with no write in between returns -1, as the first one closed the tchunk.
    if (!p->ta_ready || !p->tchunk_open)
        return -1;
    const int rc = nftl_save_tables(p);
    // Closed on failure too, so the next write retires this tchunk and opens another.
    p->tchunk_open = 0;
    return rc;
}

int nftl_validate_next_tchunk(nftl_part_t* p)
{
    // Called by nftl_lwrite before the tables change after a sync. Retiring comes first and
    // opening second, so a cut between them leaves no snapshot to load and the next mount scans.
    int rc = marker_prog(p, p->cur_tchunk, false, false, 0);
    if (rc == 0) {
        const uint32_t next = p->cur_tchunk + 1;
        if (next >= p->tchunks) {
            rc = ta_erase_all(p);
            if (rc == 0)
                rc = ta_open(p, 0);
        } else {
            rc = ta_open(p, next);
        }
    }
    if (rc == 0)
        return 0;
    // The committed snapshot could not be retired: it must not be loaded after the tables change,
    // so the table area is wiped and left alone until the next mount.
    const int wiped = ta_erase_all(p);
    p->ta_ready = 0;
    p->tchunk_open = 0;
    // The entries move out of the snapshot image into ltable_own, where a partition without a
    // table area keeps them.
    if (p->ltable == region(p, REG_LTABLE)) {
        p->ltable_own.assign(p->ltable, p->ltable + size_t(p->zones) * p->lpz * 2);
        p->ltable = p->ltable_own.data();
    }
    // An error comes back even when the wipe worked; nftl_lwrite sees ta_ready at 0 and goes on
    // without snapshots.
    return wiped < 0 ? wiped : rc;
}

int nftl_free_tables(nftl_part_t* p)
{
    p->ptable.clear();
    p->ptable.shrink_to_fit();
    p->ltable_own.clear();
    p->ltable_own.shrink_to_fit();
    // A bare pointer into one of the buffers, so it must not outlive them; no lookup may run until
    // the tables are rebuilt.
    p->ltable = nullptr;
    return 0;
}

int nftl_rebuild_tables(nftl_part_t* p)
{
    if (!p->initialised)
        return -1;
    reset_zone_positions(p);
    // Emptied because the scan lists marked and unreadable blocks again and would otherwise enter
    // them twice.
    empty_bad_list(p);
    if (const int rc = nftl_cre_lba_tbl(p); rc < 0)
        return rc;
    return nftl_build_ptable(p);
}

int nftl_deinit(nftl_part_t* p)
{
    if (!p->initialised)
        return 0;
    // Without an open tchunk nothing is saved. A failed save returns before nftl_forget, so the
    // context stays mounted and the call can be repeated.
    if ((p->mode & 1) && p->ta_ready && p->tchunk_open)
        if (const int rc = nftl_save_tables(p); rc < 0)
            return rc;
    nftl_forget(p);
    return 0;
}

void nftl_forget(nftl_part_t* p)
{
    // Drops the RAM state without touching the flash, as a power loss would.
    const uint32_t id = p->id;
    *p = nftl_part_t{};
    p->id = id;
}

void nftl_add_bad(nftl_part_t* p, uint32_t fblock)
{
    if (p->bb_count >= NFTL_MAX_BAD) {
        printk("%s: dranger! too many bad blocks!\n", nftl_name(p));
        return;
    }
    p->bb[p->bb_count++] = fblock;
}

bool nftl_is_listed_bad(const nftl_part_t* p, uint32_t fblock)
{
    return std::find(p->bb.begin(), p->bb.begin() + p->bb_count, fblock) != p->bb.begin() + p->bb_count;
}

int nftl_block_kind(nftl_part_t* p, uint32_t fblock, uint8_t* spares, int how)
{
    // how picks the source: 0 reads the four spares and continues as 1, 1 judges spares the caller
    // has read, 2 asks the bad list, 3 the table area's bad blocks by chip number. For 0 and 1 the
    // result is a NAND_BB value (4 when the read fails), for 2 and 3 just 1 or 0.
    switch (how) {
    case 0:
        if (nand_part_read(p->start_ftl, fblock, 0, 4, spares, NAND_SPARE) < 0) {
            printk("%s: nand_oread failed, failed at %d\n", nftl_name(p), int(fblock));
            return 4;
        }
        [[fallthrough]];
    case 1: {
        const uint32_t at = p->layout == 1 ? 5 : 0;
        for (uint32_t pg = 0; pg < 4; ++pg)
            if (spares[pg * p->spare_size + at] != 0xff)
                return pg < 2 ? NAND_BB_INITIAL : NAND_BB_LATE;
        return NAND_BB_GOOD;
    }
    case 2:
        return nftl_is_listed_bad(p, fblock) ? 1 : 0;
    case 3:
        return std::find(p->ta_bad, p->ta_bad + p->ta_bad_count, p->start_ftl + fblock) !=
                       p->ta_bad + p->ta_bad_count ? 1 : 0;
    default:
        return -1;
    }
}

int nftl_check_unmarked(nftl_part_t* p, nftl_unmarked_t* out, uint32_t capacity)
{
    // Finds sectors that hold data their bitmap does not claim, as an append cut before its bitmap
    // leaves them. The result counts all finds and can exceed capacity, while out gets the first
    // capacity entries. A read error ends the check.
    if (!p->initialised)
        if (const int rc = nftl_init(p, 0); rc < 0)
            return rc;
    int found = 0;
    std::vector<uint8_t> sec(512);
    for (uint32_t m = 0; m < p->ptable.size(); ++m) {
        if (nftl_is_listed_bad(p, m))
            continue;
        uint32_t bm[8];
        if (const int rc = nftl_read_bitmap(p, m, bm); rc < 0)
            return rc;
        for (uint32_t k = 0; k < p->spb; ++k) {
            if (bm[k / 32] >> (k % 32) & 1)
                continue;
            if (const int rc = nand_part_read_sectors(p->start_ftl, m, k / p->spp, k % p->spp, 1, sec.data(), NAND_MAIN_ECC); rc < 0)
                return rc;
            if (std::any_of(sec.begin(), sec.end(), [](uint8_t b) { return b != 0xff; })) {
                if (uint32_t(found) < capacity)
                    out[found] = {uint16_t(m), uint16_t(k / p->spp), uint16_t(k % p->spp)};
                ++found;
            }
        }
    }
    return found;
}
