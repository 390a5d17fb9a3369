// The translation layer mounting a partition whose flash was damaged in any way flash can be: the
// camera formats and writes the partition (with or without the table snapshot), the input then
// programs over its pages (programming only clears bits, as on a real chip, so erased pages take
// any value and written ones lose bits and their ECC), and the partition is mounted again: the
// snapshot or the scan of every block's spare (tags, bitmaps, commit generations), the tables
// rebuilt, then every written sector read, a write and a sync, and a last mount.
//
// Input: a flags byte (bit 0: the partition with a table area, stg2, mounted from its snapshot;
// else the smallest partition, pref, mounted by its scan), then records, each a block byte (bit 7:
// the table area, else the data blocks; the rest taken modulo the area's blocks), a page byte
// (modulo the pages of a block), an area byte (bit 7: the page's main data with its ECC, else its
// spare; the rest the offset, modulo the area's size), a length byte and that many bytes.
#include <algorithm>
#include <vector>

#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_nand.h"
#include "tests/support/fuzz_target.h"

namespace {

// Data blocks the records reach at most (the camera's writes land in the first few).
constexpr uint32_t kDataBlocks = 16;
constexpr uint32_t kSectors = 300;

void fill(std::vector<uint8_t>& v, uint32_t seed)
{
    for (uint8_t& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
}

void damage(nftl_part_t* p, const uint8_t* in, std::size_t n)
{
    const uint32_t page = p->page_size, spare = p->spare_size, ppb = p->ppb;
    std::vector<uint8_t> buf;
    while (n >= 4) {
        const bool table = in[0] & 0x80;
        const bool main = in[2] & 0x80;
        const uint32_t area = main ? page : spare;
        const uint32_t at = (in[2] & 0x7fu) * (main ? 16u : 1u) % area;
        const std::size_t len = std::min<std::size_t>({in[3], n - 4, area - at});
        buf.assign(area, 0xff);
        std::copy(in + 4, in + 4 + len, buf.begin() + at);
        const uint32_t pg = in[1] % ppb;
        if (table && p->ta_blocks) {
            nand_prog_pages(p->ta_start + (in[0] & 0x7fu) % p->ta_blocks, pg, 1, buf.data(),
                            main ? NAND_MAIN_ECC : NAND_SPARE);
        } else if (!table && p->ftl_blocks) {
            nand_part_prog(p->start_ftl, (in[0] & 0x7fu) % std::min(kDataBlocks, p->ftl_blocks), pg, 1, buf.data(),
                           main ? NAND_MAIN_ECC : NAND_SPARE);
        }
        in += 4 + len;
        n -= 4 + len;
    }
}

}  // namespace

DASHCAM_FUZZ_TARGET(nftl)
{
    if (size < 1)
        return 0;
    const uint32_t mode = data[0] & 1;
    const int part = mode ? NAND_PART_STG2 : NAND_PART_PRF;
    fuzz_support::in_task([&] {
        fuzz_support::fresh_nand();
        nftl_part_t* p = nftl_part(part);
        nftl_forget(p);
        p->id = uint32_t(part);
        if (nftl_init(p, mode) != 0)
            return;
        std::vector<uint8_t> sectors(512 * kSectors);
        fill(sectors, 1);
        nftl_lwrite(p, sectors.data(), 0, kSectors);
        nftl_lwrite(p, sectors.data(), 2, 5);
        nftl_sync(p);
        damage(p, data + 1, size - 1);
        // A fresh context, as at power-on: the geometry comes from the device again.
        nftl_forget(p);
        p->id = uint32_t(part);
        if (nftl_init(p, mode) == 0) {
            for (uint32_t s = 0; s + 8 <= kSectors + 8 && s + 8 <= p->logical_sectors; s += 8)
                nftl_lread(p, sectors.data(), s, 8);
            nftl_lwrite(p, sectors.data(), 7, 3);
            nftl_sync(p);
            nftl_deinit(p);
            nftl_forget(p);
            p->id = uint32_t(part);
            nftl_init(p, mode);
        }
        nftl_deinit(p);
        nftl_forget(p);
    });
    return 0;
}
