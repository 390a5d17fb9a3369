/*
 * Serves reads from the firmware partitions in NAND and steps over bad blocks, so that a
 * partition's data appears contiguous. One state record holds the geometry, the partition starts
 * and a bad-block list for each partition, and the read calls fill it on first use through
 * ready(). Whether a block is bad comes from the partition's list once a scan has made one, and
 * from the NAND driver until then. The starts are copied at initialisation, so after a layout
 * change fw_part_reset or fw_part_init has to run before the next read.
 */
#include "src/fio/fw_part.h"

#include <cstring>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"

using namespace fwfmt;

namespace {

constexpr uint32_t BB_MAX = 126;

struct fw_part_bb_t {
    uint32_t count = 0;
    std::vector<uint32_t> list; // up to BB_MAX block numbers
    // Stays 0 until a scan has covered the whole partition; meanwhile is_bad ignores the list and
    // asks the driver.
    uint32_t valid = 0;
};

struct fw_part_state_t {
    uint32_t block_size = 0, unit_size = 0, units_per_block = 0;
    uint8_t medium = 0, initialised = 0;
    // Takes a whole page when a read wants only part of it; 2048 is the largest page size
    // fw_part_read accepts.
    uint8_t bounce[2048];
    uint32_t start[PART_COUNT] = {};
    fw_part_bb_t bb[PART_COUNT];
};

fw_part_state_t g;

// A failed attempt leaves initialised at 0, so the next call tries again.
bool ready() { return g.initialised || fw_part_init() == 0; }

// The partition a block belongs to: the last, in id order, whose non-zero start is not above it;
// PART_COUNT when none.
int part_of_block(uint32_t block)
{
    if (block == 0)
        return 0;
    int p = PART_COUNT;
    for (int i = 0; i < PART_COUNT; ++i) {
        if (g.start[i] > block)
            break;
        if (g.start[i] == 0)
            continue;
        p = i;
    }
    return p;
}

bool is_bad(int p, uint32_t block)
{
    // PART_COUNT stands for a block in no known partition; it counts as good, so skip_bad leaves
    // such a block where it is.
    if (p >= PART_COUNT)
        return false;
    const fw_part_bb_t& bb = g.bb[p];
    if (bb.valid) {
        for (uint32_t i = 0; i < bb.count; ++i)
            if (bb.list[i] == block)
                return true;
        return false;
    }
    return nand_is_bad_block(block) != 0;
}

// Steps over bad blocks from block on; the number skipped.
uint32_t skip_bad(int p, uint32_t& block)
{
    uint32_t n = 0;
    // Keeps a run of bad blocks at the end of the device from being followed past it; block can
    // then come back equal to the limit.
    const uint32_t limit = fw_nand_blocks(fw_nand_layout());
    while (p < PART_COUNT && block < limit && is_bad(p, block)) {
        ++block;
        ++n;
    }
    return n;
}

} // namespace

void fw_part_reset()
{
    // The destructor frees the list vectors before a new state is built in the same storage. The
    // new state is uninitialised, so the next ready() copies the layout again.
    g.~fw_part_state_t();
    new (&g) fw_part_state_t();
}

int fw_part_init()
{
    g.block_size = g.unit_size = g.units_per_block = 0;
    const fw_nand_layout_t& l = fw_nand_layout();
    if ((fw_boot_mode() & FW_BOOT_NAND) && nand_is_init() && fwprog_layout_ready() == 0) {
        g.unit_size = l.page_size;
        g.units_per_block = l.pages_per_block;
        g.block_size = l.block_size;
        for (int i = 0; i < PART_COUNT; ++i)
            g.start[i] = l.part[i].start;
        g.medium = 0;
        g.initialised = 1;
        printk("FW_PART: initialized");
        return 0;
    }
    // Sector media is not a boot medium of this camera; NOR is not served.
    g.initialised = 0;
    printk("FW_PART: failed to initialize!");
    return -1;
}

uint32_t fw_part_get_addr(int id)
{
    if (id < 0 || id >= PART_COUNT || !ready())
        return 0;
    return fw_nand_layout().part[id].start * fw_nand_layout().block_size;
}

// Both ends are inclusive: start 8 with count 4 gives 8 and 11. An empty partition gives a last
// one below its start, which is why the scan looks at the count first. An unknown id leaves both
// outputs untouched.
void fw_part_get_block_range(int id, uint32_t* first, uint32_t* last)
{
    if (id < 0 || id >= PART_COUNT) {
        printk("FW PART ERR unknown part id %d", id);
        return;
    }
    const auto& p = fw_nand_layout().part[id];
    *first = p.start;
    *last = p.start + p.count - 1;
}

void fw_part_scan_bad_blocks(int id)
{
    if (id < 0 || id >= PART_COUNT || !ready())
        return;
    uint32_t first = 0, last = 0;
    fw_part_get_block_range(id, &first, &last);
    if (fw_nand_layout().part[id].count == 0 || last >= fw_nand_blocks(fw_nand_layout()))
        return;
    fw_part_bb_t& bb = g.bb[id];
    bb = {};
    bb.list.assign(BB_MAX, 0);
    for (uint32_t b = first; b <= last; ++b) {
        if (!nand_is_bad_block(b))
            continue;
        if (bb.count == BB_MAX) {
            printk("Warning - partition %dtoo many bad blocks...", id);
            continue;
        }
        bb.list[bb.count++] = b;
    }
    bb.valid = 1;
}

int fw_part_is_bad_block(int id, uint32_t block)
{
    if (id < 0 || id >= PART_COUNT)
        return 0;
    return is_bad(id, block) ? 1 : 0;
}

uint32_t fw_part_count_bad_blocks(int id, uint32_t first, uint32_t last)
{
    if (id < 0 || id >= PART_COUNT)
        return 0;
    uint32_t n = 0;
    for (uint32_t b = first; b <= last && b >= first; ++b)
        n += is_bad(id, b) ? 1 : 0;
    return n;
}

void fw_part_advance(int id, uint32_t* block, uint32_t* page, uint32_t pages)
{
    const uint32_t ppb = g.units_per_block ? g.units_per_block : 1;
    const uint32_t old = *block;
    uint32_t nb = old + pages / ppb;
    // The bound moves on with each bad block found, so the blocks added to make up for bad ones
    // are tested as well. With 64 pages a block, 128 pages on from block 10 aims at 12; if 11 is
    // bad the bound becomes 13, and 13 is tested too.
    for (uint32_t b = old; b <= nb; ++b)
        if (fw_part_is_bad_block(id, b))
            ++nb;
    *page += pages % ppb;
    if (*page >= ppb) {
        *page -= ppb;
        ++nb;
    }
    *block = nb;
}

// Here block is a physical number and page must be below the pages per block. Only the first block
// is entered at page; later ones are read from page 0. The result is the number of bad blocks
// stepped over, which the caller needs to work out where the data ended.
int fw_part_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf)
{
    if (!ready())
        return -1;
    const uint32_t ppb = g.units_per_block, psz = g.unit_size;
    const int p = part_of_block(block);
    int skipped = 0;
    while (pages) {
        const uint32_t n = std::min(pages, ppb - page);
        skipped += int(skip_bad(p, block));
        if (nand_read_raw(block, page, n, buf, NAND_MAIN_ECC) < 0)
            return -1;
        buf += size_t(n) * psz;
        pages -= n;
        page = 0;
        ++block;
    }
    return skipped;
}

int fw_part_read(uint8_t* buf, uint32_t addr, uint32_t len)
{
    if (!ready())
        return -1;
    const uint32_t B = g.block_size, P = g.unit_size;
    if (!B || (P != 512 && P != 2048))
        return -1;
    // The logical block of the address becomes the physical one: the bad blocks before it moved
    // its data further on.
    const uint32_t lblock = addr / B;
    const int p = part_of_block(lblock);
    uint32_t block = p < PART_COUNT ? g.start[p] : lblock;
    if (p < PART_COUNT) {
        // Walks from the partition's start over as many good blocks as the address lies beyond it.
        // With start 10 and block 11 bad, an address in logical block 12 needs two steps, 10 to 12
        // and 12 to 13, so physical block 13 is read.
        uint32_t good = 0;
        skip_bad(p, block);
        while (good < lblock - g.start[p]) {
            ++block;
            skip_bad(p, block);
            ++good;
        }
    }
    uint32_t rest = addr % B;
    uint32_t page = rest / P, off = rest % P;
    uint32_t done = 0;
    auto next_page = [&] {
        if (++page == g.units_per_block) {
            page = 0;
            ++block;
            skip_bad(p, block);
        }
    };
    while (done < len) {
        // A partial page at either end goes through the bounce buffer, as the driver reads whole
        // pages and would overrun buf. With 2048-byte pages, offset 3000 in a block is page 1 at
        // byte 952, so at most 1096 bytes are copied first.
        if (off || len - done < P) {
            if (nand_read_raw(block, page, 1, g.bounce, NAND_MAIN_ECC) < 0)
                return -1;
            const uint32_t n = std::min(P - off, len - done);
            std::memcpy(buf + done, g.bounce + off, n);
            done += n;
            off = 0;
        } else {
            if (nand_read_raw(block, page, 1, buf + done, NAND_MAIN_ECC) < 0)
                return -1;
            done += P;
        }
        next_page();
    }
    return int(done);
}

int fw_part_check_image(int id)
{
    // The table is read before the id is looked at, so an unreadable table gives FW_ERR_GET_PTB
    // for any id.
    ptb_t t;
    if (fwprog_get_ptb(&t) < 0)
        return FW_ERR_GET_PTB;
    if (id != PART_ROM && id != PART_DSP)
        return -1;
    const ptb_entry_t e = t.entry(ptb_entry_of(id));
    if (e.damaged())
        return -1;
    if (e.empty())
        return -2;
    if (e.flag() & IMAGE_FLAG_GZIP)
        return -4;
    return 0;
}
