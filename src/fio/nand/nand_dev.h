// The NAND device record, the chip description it is filled from, the partition layout, the
// operation table of the controller driver and the error codes every NAND layer returns.
#pragma once

#include <cstdint>

// Error codes of the controller driver and the page access layer.
enum : int {
    NAND_OP_DRIVER_ER = -1,
    NAND_OP_ERASE_ER = -2,
    NAND_OP_PROG_ER = -3,
    NAND_OP_READ_ER = -4,
    NAND_OP_WP_ER = -5,
    NAND_OP_NOT_READY_ER = -6,
    NAND_OP_MARK_BBLK_ER = -7,
};
// Translation-layer failures: no erased block for a rewrite; a failed search or rebuild.
enum : int { NFTL_ERR_FATAL = -11, NFTL_ERR_NO_BLOCK = -12 };

// Transfer types of a read or program: main area, spare area, either with the controller's ECC.
enum : uint32_t { NAND_MAIN = 0, NAND_SPARE = 1, NAND_MAIN_ECC = 2, NAND_SPARE_ECC = 3 };
// Chip status bits.
inline constexpr uint32_t NAND_STATUS_FAIL = 0x01, NAND_STATUS_READY = 0x40;

// Translation-layer partition ids.
enum : int { NAND_PART_PRF = 0, NAND_PART_CAL = 1, NAND_PART_RAW = 2, NAND_PART_STG = 3,
             NAND_PART_STG2 = 4, NAND_NUM_PARTS = 5 };

inline constexpr int NAND_NUM_TIMINGS = 23;

struct nand_chip_t {
    const char* name;
    uint32_t unit_count, banks, control, option;
    uint8_t maker_id, device_id, id3, id4;
    uint32_t page_size, spare_size, page_and_spare, pages_per_block;
    uint32_t blocks_per_plane, blocks_per_zone, blocks_per_chip, planes;
    uint32_t geo[3];
    uint32_t plane_mask, copyback_kind;
    uint32_t addr[4];
    uint32_t size_mb, bus_width, dies;
    uint32_t timing_ns[NAND_NUM_TIMINGS];
    uint32_t id_word() const { return uint32_t(maker_id) << 24 | uint32_t(device_id) << 16 | uint32_t(id3) << 8 | id4; }
};

struct nand_layout_entry_t {
    uint32_t first, blocks, reserved, zones, tchunks;
};
// Five entries in the order prf, cal, raw, stg, stg2.
struct nand_layout_t {
    nand_layout_entry_t e[NAND_NUM_PARTS];
};

struct nand_part_t {
    uint32_t start, start_ichunk_block, ichunk_blocks, pages_per_tchunk, start_ftl_block,
        ftl_blocks, total_zones, total_blocks, pblks_per_zone, lblks_per_zone, rblks_per_zone;
};

struct nand_host_t;
struct nand_dev_t;

// The twelve device operations, in slot order. Every slot takes the host and the device record;
// those that address the flash take the byte address as high and low words.
struct nand_ops_t {
    int (*reset)(nand_host_t*, nand_dev_t*);
    int (*read_id)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint32_t* id);
    int (*pre_init_read_id4)(nand_host_t*, nand_dev_t*, uint32_t addr_lo, uint32_t* id);
    int (*read_status)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint32_t* status);
    int (*unsupported)(nand_host_t*, nand_dev_t*);
    int (*get_status)(nand_host_t*, nand_dev_t*, uint32_t* status);
    int (*copy_back)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint32_t dst, uint8_t wait);
    int (*erase)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint8_t wait);
    int (*read)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint8_t* buf,
                uint32_t len, uint32_t type, uint32_t area, uint8_t wait);
    int (*read_once)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, uint8_t* buf,
                     uint32_t len, uint32_t type, uint32_t area, uint8_t wait, uint8_t unused);
    int (*program)(nand_host_t*, nand_dev_t*, uint32_t addr_hi, uint32_t addr_lo, const uint8_t* buf,
                   uint32_t len, uint32_t type, uint32_t area, uint8_t wait);
    int (*set_timing)(nand_host_t*, nand_dev_t*);
};

struct nand_dev_t {
    uint32_t id;
    char name[64];
    uint32_t control, option;
    uint8_t present;
    uint32_t unit_count[2];
    uint32_t banks;
    int32_t format_status[2];
    uint32_t layout_error;
    uint32_t page_size, spare_size, page_and_spare, sector_size, pages_per_block,
        sectors_per_page, sectors_per_block;
    uint32_t blocks_per_plane, blocks_per_zone, blocks_per_chip, planes, geo[3], plane_mask,
        copyback_kind, addr[4], size_mb, bus_width, dies;
    uint32_t bank_div, page_size2, spare_size2, page_and_spare2, sector_size2, pages_per_block2,
        sectors_per_page2, sectors_per_block2, blocks_per_plane2, blocks_per_chip2, planes2,
        total_blocks, total_planes, total_zones_dev;
    nand_layout_t layout;
    nand_part_t part[NAND_NUM_PARTS];
    uint32_t timing[6];
    nand_ops_t ops;
    nand_host_t* host;
};

// Capacity in blocks.
inline uint32_t nand_capacity(const nand_dev_t* d) { return d->blocks_per_chip * d->banks / (d->bank_div ? d->bank_div : 1); }

// The configured chip and the table of supported chips (null-terminated).
extern const nand_chip_t nand_configured_chip;
extern const nand_chip_t* const nand_chip_table[];
inline constexpr uint32_t NAND_CONFIGURED_ID = 0xaddc1095;

// Identification (reset, ID, geometry, timing, banks, layout) of the chip behind dev's operations.
int nand_identify(nand_dev_t* dev);
// Copies a chip record into the device and derives the rest (bank bits not included).
void nand_dev_fill(nand_dev_t* dev, const nand_chip_t* chip, uint32_t banks);
// Packs the chip's 23 timings into the six controller words.
void nand_pack_timing(nand_dev_t* dev, const nand_chip_t* chip);

int nand_layout_default(nand_dev_t* dev, nand_layout_t* layout, uint32_t first_free);
void nand_layout_apply(nand_dev_t* dev, const nand_layout_t* layout);
void nand_part_setup(nand_dev_t* dev, int id, uint32_t first, uint32_t end, uint32_t zones,
                     uint32_t reserved, uint32_t tchunks);
void nand_zone_params(uint32_t blocks, uint32_t zone_limit, uint32_t per_mille, uint32_t minimum,
                      uint32_t* zones, uint32_t* reserved);
// The printed partition names ("pref", "calib", "raw", "stg", "stg2").
const char* nand_part_name(int id);

// The device record in use (null before registration); nand_is_init: its present byte.
nand_dev_t* nand_get_dev();
int nand_is_init();
void* nor_get_dev();
// Makes dev the device record in use (the controller's own record at start; a test's otherwise).
void nand_set_dev(nand_dev_t* dev);
// Stores the record, identifies the chip, creates the NAND lock and registers the two media.
int nand_media_register(nand_dev_t* dev);
