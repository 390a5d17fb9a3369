// Where the five translation-layer partitions go: raw, stg2 and stg from the first block the
// firmware partitions leave free upward, prf and cal at the very end of the chip.
#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_dev.h"

#include <cstring>

namespace {

// Works in 64 bits so that adding d - 1 does not wrap a 32-bit count; d must not be zero.
uint32_t ceil_div(uint64_t x, uint64_t d) { return uint32_t((x + d - 1) / d); }

// One fixed-size partition: n blocks of payload plus the zones' spare blocks.
nand_layout_entry_t sized(uint32_t bytes, uint32_t block_bytes, uint32_t min_reserved)
{
    // With 128 KiB blocks, 0x780000 bytes are 60 blocks. 24 per mille of 60 rounds up to 2, the
    // minimum raises it to 24, and the entry takes 84 blocks.
    const uint32_t n = ceil_div(bytes, block_bytes);
    uint32_t zones = 0, reserved = 0;
    nand_zone_params(n, 1000, 24, min_reserved, &zones, &reserved);
    // The first block stays 0 here; nand_layout_default places the entry.
    return {0, n + reserved, reserved, zones, 0};
}

} // namespace

const char* nand_part_name(int id)
{
    static const char* const names[NAND_NUM_PARTS] = {"pref", "calib", "raw", "stg", "stg2"};
    return id >= 0 && id < NAND_NUM_PARTS ? names[id] : "?";
}

// The reserve is per zone, not per partition. 3588 blocks with a limit of 1000 give 4 zones of 897
// blocks; 24 per mille of 897 rounds up to 22, and a minimum of 24 wins.
void nand_zone_params(uint32_t blocks, uint32_t zone_limit, uint32_t per_mille, uint32_t minimum,
                      uint32_t* zones, uint32_t* reserved)
{
    // Zero blocks still count as one zone, which keeps the division below defined.
    const uint32_t z = blocks ? ceil_div(blocks, zone_limit) : 1;
    uint32_t r = ceil_div(uint64_t(blocks / z) * per_mille, zone_limit);
    if (r < minimum)
        r = minimum;
    *zones = z;
    *reserved = r;
}

int nand_layout_default(nand_dev_t* dev, nand_layout_t* layout, uint32_t first_free)
{
    // Entries left at zero blocks are what nand_layout_apply skips, so a partition that is not
    // placed must stay cleared.
    std::memset(layout, 0, sizeof *layout);
    const uint32_t B = dev->page_size * dev->pages_per_block;
    const uint32_t C = nand_capacity(dev);
    uint32_t F = first_free;
    auto fail = [dev] {
        dev->layout_error = 1;
        printk("NAND is out of space for partitinos\n");
        return -1;
    };
    if (!B || F >= C)
        return fail();
    nand_layout_entry_t& prf = layout->e[NAND_PART_PRF];
    nand_layout_entry_t& cal = layout->e[NAND_PART_CAL];
    prf = sized(0x100000, B, 5);
    cal = sized(0x40000, B, 5);
    // Checked before the subtractions below, which are unsigned and would wrap on a tiny chip.
    if (prf.blocks + cal.blocks > C)
        return fail();
    prf.first = C - prf.blocks - cal.blocks;
    cal.first = C - cal.blocks;
    const uint32_t H = prf.first;
    if (F >= H)
        return fail();
    nand_layout_entry_t& raw = layout->e[NAND_PART_RAW];
    raw = sized(0x780000, B, 24);
    raw.first = F;
    F += raw.blocks;
    if (F >= H)
        return fail();
    nand_layout_entry_t& stg2 = layout->e[NAND_PART_STG2];
    stg2 = sized(0xa00000, B, 24);
    stg2.first = F;
    stg2.tchunks = 16;
    F += stg2.blocks;
    if (F > H)
        return fail();
    // No room for stg is still a valid layout; its entry stays empty.
    if (F == H)
        return 0;
    uint32_t m = H - F, zones = 0, reserved = 0;
    nand_zone_params(m, 1000, 24, 24, &zones, &reserved);
    // Trims the end down to a multiple of the zone count. nand_part_setup rounds the start up the
    // same way, so the blocks divide evenly: with 4 zones an end of 4077 would become 4076.
    if (H % zones)
        m = H - (H % zones) - F;
    if (zones * reserved < m)
        layout->e[NAND_PART_STG] = {F, m, reserved, zones, 16};
    return 0;
}

// The partition covers blocks first up to but not including end. Nothing happens unless present is
// set, so that must come before the layout is applied.
void nand_part_setup(nand_dev_t* dev, int id, uint32_t first, uint32_t end, uint32_t zones,
                     uint32_t reserved, uint32_t tchunks)
{
    if (!dev->present)
        return;
    if (nand_capacity(dev) < end) {
        dev->layout_error = 1;
        printk("Error: %s exceeds NAND capacity!!!\n", nand_part_name(id));
    }
    nand_part_t& p = dev->part[id];
    p = {};
    if (!zones)
        zones = 1;
    p.start = first;
    const uint32_t P = dev->page_size, B = P * dev->pages_per_block;
    uint32_t next = first;
    if (tchunks) {
        // Two bytes for each block of all zones, in whole pages. For stg in the layout test this
        // is 4 pages, plus 2 for 4096 bytes and 2 more, making 8.
        const uint32_t t = ceil_div(uint64_t(2) * zones * dev->blocks_per_zone, P);
        const uint32_t u = ceil_div(4096, P);
        p.pages_per_tchunk = t + u + 2;
        // At least 4 blocks, more if the chunks need them: 16 chunks of 8 pages are 128 pages, or
        // 2 blocks of 64, so 4 stands.
        uint32_t n = 4;
        while (uint64_t(n) * B < uint64_t(p.pages_per_tchunk) * P * tchunks)
            ++n;
        p.ichunk_blocks = n;
        p.start_ichunk_block = first;
        next = first + n;
    }
    // Rounds up to a multiple of the zone count: 488 + 4 = 492 already divides by 4, and 4076 -
    // 492 leaves 3584 blocks, 896 a zone.
    p.start_ftl_block = (next + zones - 1) / zones * zones;
    p.ftl_blocks = end > p.start_ftl_block ? end - p.start_ftl_block : 0;
    p.total_blocks = end - first;
    p.total_zones = zones;
    p.rblks_per_zone = reserved;
    p.pblks_per_zone = p.ftl_blocks / zones;
    p.lblks_per_zone = p.pblks_per_zone > reserved ? p.pblks_per_zone - reserved : 0;
    // A partition that is all spare blocks is cleared whole, so its start reads 0 as well.
    if (p.ftl_blocks <= reserved)
        p = {};
}

// An entry with no blocks leaves the matching dev->part record as it was.
void nand_layout_apply(nand_dev_t* dev, const nand_layout_t* layout)
{
    dev->layout = *layout;
    for (int id = 0; id < NAND_NUM_PARTS; ++id) {
        const nand_layout_entry_t& e = layout->e[id];
        if (e.blocks)
            nand_part_setup(dev, id, e.first, e.first + e.blocks, e.zones, e.reserved, e.tchunks);
    }
}
