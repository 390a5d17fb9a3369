// The configured chip and the table of the 41 chips the identification knows. Only the configured
// chip's data sheet values are exact; the others carry their ID bytes and geometry with the
// common timing set of the large-page parts.
#include "src/fio/nand/nand_dev.h"

namespace {

// The values are positional. A missing one would silently leave zeros at the end of the array,
// while one too many does not compile.
constexpr uint32_t kTimings[NAND_NUM_TIMINGS] = {15, 15, 25, 15, 5, 5, 5, 5, 15, 10, 100, 20,
                                                 15, 10, 100, 30, 25, 15, 60, 0, 100, 50, 15};

// Builds a full chip record from the few values that differ between parts. The block count is that
// of one die; dies only scales the total size. The banks value is stored as given and enters no
// formula.
constexpr nand_chip_t chip(const char* name, uint8_t m, uint8_t d, uint8_t b3, uint8_t b4,
                           uint32_t banks, uint32_t page, uint32_t ppb, uint32_t blocks,
                           uint32_t dies = 1)
{
    // One spare byte for every 32 data bytes: 64 for a 2048-byte page, 16 for a 512-byte page.
    const uint32_t spare = page / 32;
    nand_chip_t c{};
    c.name = name;
    c.unit_count = 1;
    c.banks = banks;
    // The controller driver uses this as the base of its control word and ORs the bits of each
    // request onto it.
    c.control = page == 2048 ? 0x3e00160u : 0x3e00120u;
    c.maker_id = m;
    c.device_id = d;
    c.id3 = b3;
    c.id4 = b4;
    c.page_size = page;
    c.spare_size = spare;
    c.page_and_spare = page + spare;
    c.pages_per_block = ppb;
    // Only 2048-byte-page parts with at least 2048 blocks count as two-plane; a 512-byte-page part
    // stays at one plane even with 8192 blocks. The lines below that divide by planes or copy it
    // depend on this being set first.
    c.planes = page == 2048 && blocks >= 2048 ? 2 : 1;
    c.blocks_per_plane = blocks / c.planes;
    c.blocks_per_zone = blocks == 1024 ? 2048 : 1024;
    c.blocks_per_chip = blocks;
    c.geo[0] = blocks;
    // Number of 512-byte sectors in a page, 4 for a 2048-byte page.
    c.geo[1] = page / 512;
    c.geo[2] = c.planes;
    c.plane_mask = c.planes > 1 ? 1 : 0;
    c.copyback_kind = 0;
    c.addr[0] = 2;
    c.addr[1] = 3;
    c.addr[2] = 4;
    c.addr[3] = 8;
    // The product needs 64 bits: 8192 blocks * 64 pages * 2048 bytes * 4 dies is 2^32, which would
    // wrap to 0 in 32 bits. Shifted right by 20 it gives 4096 MB.
    c.size_mb = uint32_t(uint64_t(blocks) * ppb * page * dies >> 20);
    c.bus_width = 8;
    c.dies = dies;
    for (int i = 0; i < NAND_NUM_TIMINGS; ++i)
        c.timing_ns[i] = kTimings[i];
    return c;
}

// For these arguments chip() already derives the same geometry: two planes of 2048 blocks, 4
// sectors a page and 512 MB. Setting the values again keeps them fixed if the formulas in chip()
// change. The one field that ends up different is copyback_kind, which chip() leaves at 0.
constexpr nand_chip_t configured()
{
    nand_chip_t c = chip("HYNIX HY27UF084G2B_512MB_PG2K", 0xad, 0xdc, 0x10, 0x95, 1, 2048, 64, 4096);
    c.blocks_per_plane = 2048;
    c.blocks_per_zone = 1024;
    c.planes = 2;
    c.geo[0] = 4096;
    c.geo[1] = 4;
    c.geo[2] = 2;
    c.plane_mask = 1;
    c.copyback_kind = 1;
    c.size_mb = 512;
    return c;
}

// The ID bytes do not always single out an entry. K9K8G08, K9NBG08 and K9WAG08 share all four and
// differ only in name, banks, dies and size, and the two HY27US08121 entries differ only in name.
// Code that matches on the ID alone has to allow for several hits.
constexpr nand_chip_t kChips[] = {
    chip("RENSAS HN29V1G91T_256MB_PG2K", 0x07, 0x9d, 0x00, 0x00, 1, 2048, 64, 32768),
    chip("HYNIX HY27UF081G2A_128MB_PG2K", 0xad, 0xf1, 0x80, 0x1d, 1, 2048, 64, 1024),
    chip("HYNIX HY27UF082G2B_256MB_PG2K", 0xad, 0xda, 0x10, 0x95, 1, 2048, 64, 2048),
    chip("HYNIX HY27UF084G2M_512MB_PG2K", 0xad, 0xdc, 0x80, 0x95, 1, 2048, 64, 4096),
    chip("HYNIX HY27US08121M_64MB_PG512", 0xad, 0x76, 0x00, 0x00, 1, 512, 32, 4096),
    chip("HYNIX HY27US08121A_64MB_PG512", 0xad, 0x76, 0x00, 0x00, 1, 512, 32, 4096),
    chip("HYNIX HY27US08281A_16MB_PG512", 0xad, 0x73, 0x00, 0x00, 1, 512, 32, 1024),
    chip("HYNIX HY27US08561A_32MB_PG512", 0xad, 0x75, 0x00, 0x00, 1, 512, 32, 2048),
    chip("HYNIX HY27US08561M_32MB_PG512", 0xad, 0x75, 0x00, 0x00, 1, 512, 32, 2048),
    chip("HYNIX HY27UA081G1M_128MB_PG512", 0xad, 0x79, 0x00, 0x00, 1, 512, 32, 8192),
    chip("HYNIX HY27U1G8F2B_128MB_PG2K", 0xad, 0xf1, 0x00, 0x1d, 1, 2048, 64, 1024),
    chip("HYNIX HY27U2G8F2C_256MB_PG2K", 0xad, 0xda, 0x90, 0x95, 1, 2048, 64, 2048),
    chip("SAMSUNG K9F1208_64MB_PG512", 0xec, 0x76, 0xa5, 0xc0, 1, 512, 32, 4096),
    chip("SAMSUNG K9F1208X0C_64MB_PG512", 0xec, 0x76, 0x5a, 0x3f, 1, 512, 32, 4096),
    chip("SAMSUNG K9F1G08U0A_128MB_PG2K", 0xec, 0xf1, 0x00, 0x00, 1, 2048, 64, 1024),
    chip("SAMSUNG K9F1G08U0B_128MB_PG2K", 0xec, 0xf1, 0x00, 0x95, 1, 2048, 64, 1024),
    chip("SAMSUNG K9F1G08U0D_128MB_PG2K", 0xec, 0xf1, 0x00, 0x15, 1, 2048, 64, 1024),
    chip("SAMSUNG K9F2808_16MB_PG512", 0xec, 0x73, 0x00, 0x00, 1, 512, 32, 1024),
    chip("SAMSUNG K9F2G08_256MB_PG2K", 0xec, 0xda, 0x00, 0x00, 1, 2048, 64, 2048),
    chip("SAMSUNG K9F5608_32MB_PG512", 0xec, 0x75, 0x00, 0x00, 1, 512, 32, 2048),
    chip("SAMSUNG K9K4G08_512MB_PG2K", 0xec, 0xdc, 0xc1, 0x15, 1, 2048, 64, 4096),
    chip("SAMSUNG K9K8G08_1GB_PG2K", 0xec, 0xd3, 0x51, 0x95, 1, 2048, 64, 8192),
    chip("SAMSUNG K9NBG08_4GB_PG2K", 0xec, 0xd3, 0x51, 0x95, 4, 2048, 64, 8192, 4),
    chip("SAMSUNG K9W8G08_1GB_PG2K", 0xec, 0xdc, 0xc1, 0x15, 2, 2048, 64, 4096, 2),
    chip("SAMSUNG K9WAG08_2GB_PG2K", 0xec, 0xd3, 0x51, 0x95, 2, 2048, 64, 8192, 2),
    chip("STMicroelectronics ST01GW3A_128MB_PG512", 0x20, 0x79, 0x00, 0x00, 1, 512, 32, 8192),
    chip("STMicroelectronics ST01GW3B_128MB_PG2K", 0x20, 0xf1, 0x00, 0x1d, 1, 2048, 64, 1024),
    chip("STMicroelectronics ST02GW3B2C_256MB_PG2K", 0x20, 0xda, 0x00, 0x00, 1, 2048, 64, 2048),
    chip("STMicroelectronics ST128W3A_16MB_PG512", 0x20, 0x73, 0x00, 0x00, 1, 512, 32, 1024),
    chip("STMicroelectronics ST256W3A_32MB_PG512", 0x20, 0x75, 0x00, 0x00, 1, 512, 32, 2048),
    chip("STMicroelectronics ST512W3A_64MB_PG512", 0x20, 0x76, 0x00, 0x00, 1, 512, 32, 4096),
    chip("TOSHIBA TC58DVM72A_16MB_PG512", 0x98, 0x73, 0x00, 0x00, 1, 512, 32, 1024),
    chip("TOSHIBA TC58DVM82A_32MB_PG512", 0x98, 0x75, 0x00, 0x00, 1, 512, 32, 2048),
    chip("TOSHIBA TC58DVM92A_64MB_PG512", 0x98, 0x76, 0x00, 0x00, 1, 512, 32, 4096),
    chip("TOSHIBA TC58NVG0S3C_128MB_PG2K", 0x98, 0xf1, 0x90, 0x95, 1, 2048, 64, 1024),
    chip("TOSHIBA TC58NVG0S3E_128MB_PG2K", 0x98, 0xd1, 0x90, 0x15, 1, 2048, 64, 1024),
    chip("Micron MT29F2G08", 0x2c, 0xda, 0x00, 0x00, 1, 2048, 64, 2048),
    chip("Micron MT29F8G08DAA_1GB_PG2K", 0x2c, 0xdc, 0x00, 0x00, 2, 2048, 64, 4096, 2),
    chip("NUMONYX NAND02GW3B2D_256MB_PG2K", 0x20, 0xda, 0x10, 0x95, 1, 2048, 64, 2048),
    chip("Chipsip CT48248NS486G1_64MB_PG2K", 0xec, 0xf1, 0x00, 0x00, 1, 2048, 64, 1024),
    chip("Power_flash_asu1ga30ht_128MB_PG2K", 0x92, 0xf1, 0x80, 0x95, 1, 2048, 64, 1024),
};
// A new entry trips this check. Besides the count, the pointer list below then needs a matching
// C(i) ahead of its nullptr, which nothing checks.
static_assert(sizeof(kChips) / sizeof(kChips[0]) == 41);

} // namespace

// A record of its own, not an element of kChips: no entry there carries the same four ID bytes,
// the nearest having 0x80 as its third.
const nand_chip_t nand_configured_chip = configured();
// The list ends with nullptr, so it can be walked without knowing its length. The pointers refer
// to static storage and stay valid for the whole run.
const nand_chip_t* const nand_chip_table[] = {
#define C(i) &kChips[i]
    C(0), C(1), C(2), C(3), C(4), C(5), C(6), C(7), C(8), C(9), C(10), C(11), C(12), C(13),
    C(14), C(15), C(16), C(17), C(18), C(19), C(20), C(21), C(22), C(23), C(24), C(25), C(26),
    C(27), C(28), C(29), C(30), C(31), C(32), C(33), C(34), C(35), C(36), C(37), C(38), C(39),
    C(40), nullptr,
#undef C
};
