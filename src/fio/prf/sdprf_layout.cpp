// SD card volume layout.
//
// Everything here is computed in 64 bits: total sectors times FAT bits leaves 32 bits for cards
// of 32 GiB and more, and such cards must still get a sound FAT32 layout.
#include "src/fio/prf/sdprf_layout.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"

namespace {

// Plans a FAT volume for an SD card and writes it out. sdprf_layout turns a sector count into a
// filled record, either through auto_layout, which searches for a layout with an aligned data
// area, or from an option string and the reported geometry. sdprf_write_volume then works from
// that record alone, so the layout must have succeeded first. Positions and sizes are in 512-byte
// sectors, and the size tables are keyed by whole MiB, rounded down.
struct geometry_row {
    uint32_t upto_mb;
    uint16_t heads, spt;
};
constexpr geometry_row GEOMETRY[] = {
    {2, 2, 16}, {16, 2, 32}, {32, 4, 32}, {128, 8, 32}, {256, 16, 32},
    {504, 16, 63}, {1008, 32, 63}, {2016, 64, 63}, {0xffffffff, 128, 63},
};

struct auto_row {
    uint32_t upto_mb;
    uint16_t heads, spt, fat_bits, spc, part_type;
};
// Rows must stay in ascending upto_mb: the search takes the first row that is not below the card,
// and the 0xffffffff row ends it. FAT32 rows start at 2048 MiB, just where boundary_unit switches
// to 8192.
constexpr auto_row AUTO_LAYOUT[] = {
    {2, 2, 16, 12, 16, 1},      {15, 2, 32, 12, 16, 1},     {16, 2, 32, 12, 32, 1},
    {32, 4, 32, 12, 32, 1},     {63, 8, 32, 12, 32, 1},     {128, 8, 32, 16, 32, 6},
    {256, 16, 32, 16, 32, 6},   {504, 16, 63, 16, 32, 6},   {1008, 32, 63, 16, 32, 6},
    {1023, 64, 63, 16, 32, 6},  {2016, 64, 63, 16, 64, 6},  {2047, 128, 63, 16, 64, 6},
    {4032, 128, 63, 32, 64, 0x0b}, {0xffffffff, 255, 63, 32, 64, 0x0b},
};

constexpr uint16_t AUTO_ROOT_ENTRIES = 512;
constexpr uint32_t AUTO_ROOT_SECTORS = AUTO_ROOT_ENTRIES * 32 / 512;
constexpr int LAYOUT_MAX_STEPS = 100000;
constexpr uint32_t CLEAR_BUF = 128 * 1024;
constexpr uint32_t CLEAR_RUN = CLEAR_BUF / 512;

// Alignment unit in sectors: 16 is 8 KiB, 8192 is 4 MiB.
uint32_t boundary_unit(uint32_t mb)
{
    if (mb < 8) return 16;
    if (mb < 64) return 32;
    if (mb < 256) return 64;
    if (mb < 2048) return 128;
    return 8192;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The erase-unit aligned layout. 0, or -1 when the card is too small for any.
int auto_layout(uint32_t total, fatfmt_param_t* rec)
{
    const uint32_t mb = total / 2048;
    const auto_row* row = AUTO_LAYOUT;
    while (mb > row->upto_mb)
        ++row;
    const uint64_t b = row->fat_bits, c = row->spc, u = boundary_unit(mb);
    const bool fat32 = b == 32;
    rec->heads = row->heads;
    rec->spt = row->spt;
    rec->fat_bits = row->fat_bits;
    rec->spc = row->spc;
    rec->part_type = row->part_type;

    // First guess at the FAT size, as if the whole card were clusters. It tends to come out high,
    // and the loop corrects it: 7744512 sectors give 946, which settles at 944.
    uint64_t f = ceil_div(uint64_t(total) * b, c * 4096);
    uint64_t r = 1, s = 0, p = 0;
    enum { RESERVED, SYSTEM, CLUSTERS } step = RESERVED;
    for (int guard = 0; guard < LAYOUT_MAX_STEPS; ++guard) {
        if (step == RESERVED) {
            if (fat32) {
                // Sizes the reserved area so that it and both FATs fill whole units: with f = 944
                // and u = 8192, n is 1 and r is 8192 - 1888 = 6304.
                const uint64_t n = 2 * f / u + 1;  // smallest n >= 1 with n * U > 2F
                r = n * u - 2 * f;
                // FAT32 conventionally keeps its backup boot sectors at 6 to 8 of the reserved
                // area, so fewer than 9 sectors will not do.
                if (r < 9)
                    r += u;
            }
            step = SYSTEM;
        }
        if (step == SYSTEM) {
            s = fat32 ? r + 2 * f : 1 + AUTO_ROOT_SECTORS + 2 * f;
            // Places the volume so that its system area ends on a unit boundary. On a 4096-sector
            // card s is 35 and u 16, so p is 13, then 29, and data starts at 64. The added unit
            // also keeps a FAT32 volume, whose s is already a multiple of u, off sector 0.
            const uint64_t m = s ? ceil_div(s, u) : 1;
            p = m * u - s;
            if (p != u)
                p += u;
            step = CLUSTERS;
        }
        if (p + s >= total)
            return -1;
        const uint64_t k = (total - p - s) / c;
        // Two FAT entries are reserved besides the k clusters, and a sector holds 4096 bits of
        // entries.
        const uint64_t f2 = ceil_div((k + 2) * b, 4096);
        if (f2 == f) {
            rec->first_sector = uint32_t(p);
            rec->reserved = uint32_t(r);
            rec->fat_size = uint32_t(f);
            rec->root_entries = fat32 ? 0 : AUTO_ROOT_ENTRIES;
            return 0;
        }
        // The FAT is too short for its clusters. f stays and the volume moves up a unit, which
        // leaves fewer clusters to cover; step stays CLUSTERS, so the next pass just recounts.
        if (f2 > f) {
            p += u;
            if (fat32)
                r += u;
        } else if (fat32) {
            // The reserved area depends on f, so a smaller FAT needs r worked out again.
            f -= 1;
            step = RESERVED;
        } else {
            f = f2;
            step = SYSTEM;
        }
    }
    return -1;
}

} // namespace

// A 1 GiB card (1024 MiB) falls in the 2016 row and gets 64 heads and 63 sectors. Large cards get
// 128 heads here but 255 from auto_layout.
void sdprf_geometry(uint32_t total, uint16_t* heads, uint16_t* spt)
{
    const uint32_t mb = total / 2048;
    const geometry_row* row = GEOMETRY;
    while (mb > row->upto_mb)
        ++row;
    *heads = row->heads;
    *spt = row->spt;
}

int sdprf_layout(uint32_t total, const char* opts, uint16_t medium_id, fatfmt_param_t* rec)
{
    std::memset(rec, 0, sizeof *rec);
    rec->ll_target = medium_id;
    const uint32_t mb = total / 2048;
    if (!opts || !*opts) {
        if (auto_layout(total, rec) < 0)
            return -1;
    } else {
        if (fat_parse_format_opts(mb, opts, rec) < 0)
            return -1;
        sdprf_geometry(total, &rec->heads, &rec->spt);
        rec->first_sector = rec->bs_pos ? rec->bs_pos : rec->spt;
        // Checked before the subtraction below, which would wrap for a start beyond the card.
        if (rec->first_sector >= total)
            return -1;
        const bool fat32 = rec->fat_bits == 32;
        rec->fat_size = fat_size_by_clusters(rec->fat_bits, total - rec->first_sector, fat32 ? 32 : 1,
                                             fat32 ? rec->spc : 16, rec->spc);
    }
    rec->cylinders = uint16_t(total / rec->heads / rec->spt);
    rec->last_sector = total - 1;
    rec->sectors = total - rec->first_sector;
    return 0;
}

int sdprf_write_volume(const fatfmt_param_t* rec, fatfmt_write_fn write)
{
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, CLEAR_BUF, 32, 1) < 0) {
        printk("get_align_buf() failed for sdprf_format buffer");
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(aligned);
    fat_build_boot_sector(rec, buf);
    // The sizes are read back from the boot sector just built, so the clearing matches what the
    // card will say. A sector holds 16 root entries; on FAT32 the root is one cluster.
    const uint64_t reserved = get_le16(buf + 14);
    const uint64_t nfats = buf[16];
    const uint64_t root = rec->fat_bits == 32 ? rec->spc : get_le16(buf + 17) / 16;
    // A quick format: what a FAT reader looks at is zeroed once. The sectors between the partition
    // record and the volume belong to no volume, and create_fat writes the FATs whole below, so
    // only the reserved area and the root directory are cleared here.
    const uint64_t volume = rec->first_sector;
    const uint64_t root_at = volume + reserved + nfats * rec->fat_size;
    const struct {
        uint64_t from, to;
    } clear[] = {{volume, volume + reserved}, {root_at, root_at + root}};
    // buf still holds the boot sector and must be blank before it serves as the source of zeros.
    std::memset(buf, 0, CLEAR_BUF);
    int rval = 0;
    for (const auto& area : clear)
        for (uint64_t sec = area.from; rval >= 0 && sec < area.to;) {
            // Runs of at most 256 sectors: a reserved area of 6304 takes 24 full runs and one of
            // 160.
            const uint32_t n = uint32_t(std::min<uint64_t>(CLEAR_RUN, area.to - sec));
            rval = write(buf, uint32_t(sec), n);
            sec += n;
        }
    if (rval >= 0) {
        fat_build_mbr(rec, buf);
        rval = write(buf, 0, 1);
    }
    if (rval >= 0)
        rval = fat_write_boot_sectors(rec, write);
    if (rval >= 0) {
        // buf holds the partition record by now, so the boot sector is built again for create_fat.
        fat_build_boot_sector(rec, buf);
        rval = create_fat(rec, buf, write);
    }
    // Reached after a failed write too, since errors only set rval. A failed release makes the
    // result -1 even when the volume was written.
    if (rel_align_buf(raw, 1) < 0) {
        printk("rel_align_buf() failed for sdprf_format buffer");
        return -1;
    }
    return rval < 0 ? -1 : 0;
}
