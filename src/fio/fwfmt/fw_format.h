// Byte formats of the boot medium and of firmware files: the 256-byte image header, the 2048-byte
// partition table with its boot-parameter block, the 408-byte firmware-file header, the 128-byte
// sector-media boot record and the ROM file-system header and directory entry.
//
// One module for the camera, the bootloader, the flash programmer and the PC tools: it depends on
// nothing but the C++ library, so tools/ builds it without the firmware. Every record is a byte
// image of its exact size with little-endian accessors at fixed offsets; no host struct is ever
// copied to a file or to flash, and nothing needs to be aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace fwfmt {

// ---- little-endian access -------------------------------------------------------------------
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// CRC-32 of IEEE 802.3 as zlib computes it: crc32(crc32(0, a), b) == crc32(0, a + b).
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t len);
inline uint32_t crc32(std::span<const uint8_t> d) { return crc32(0, d.data(), d.size()); }

// ---- partitions -------------------------------------------------------------------------------
enum : int { PART_BST = 0, PART_PTB = 1, PART_BLD = 2, PART_PBA = 3, PART_PRI = 4, PART_BAK = 5,
             PART_RMD = 6, PART_ROM = 7, PART_DSP = 8, PART_COUNT = 9 };
inline constexpr std::array<const char*, PART_COUNT> part_names = {
    "bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};
// bak is given the room of pri, so that the main firmware being replaced is kept there until the
// new one is complete.
inline constexpr std::array<uint32_t, PART_COUNT> part_builtin_size = {
    0x800, 0x40000, 0x40000, 0, 0x500000, 0x500000, 0, 0xa00000, 0x200000};
// Partition id by name, or -1.
int part_id(std::string_view name);

// Partition table entry of an image id (bst 0, bld 1, pri 2, bak 3, rmd 4, rom 5, dsp 6, pba 7);
// -1 for ptb and unknown ids.
constexpr int ptb_entry_of(int id)
{
    constexpr int map[PART_COUNT] = {0, -1, 1, 7, 2, 3, 4, 5, 6};
    return id >= 0 && id < PART_COUNT ? map[id] : -1;
}

// ---- image header ---------------------------------------------------------------------------
inline constexpr uint32_t IMAGE_MAGIC = 0xa324eb90;
inline constexpr uint32_t IMAGE_FLAG_GZIP = 0x2;

struct image_header_t {
    static constexpr size_t SIZE = 256;
    uint8_t raw[SIZE];

    uint32_t crc32() const { return get32(raw + 0); }
    uint32_t ver_num() const { return get32(raw + 4); }
    uint32_t ver_date() const { return get32(raw + 8); }
    uint32_t img_len() const { return get32(raw + 12); }
    uint32_t mem_addr() const { return get32(raw + 16); }
    uint32_t flag() const { return get32(raw + 20); }
    uint32_t magic() const { return get32(raw + 24); }
    void set_crc32(uint32_t v) { put32(raw + 0, v); }
    void set_ver_num(uint32_t v) { put32(raw + 4, v); }
    void set_ver_date(uint32_t v) { put32(raw + 8, v); }
    void set_img_len(uint32_t v) { put32(raw + 12, v); }
    void set_mem_addr(uint32_t v) { put32(raw + 16, v); }
    void set_flag(uint32_t v) { put32(raw + 20, v); }
    void set_magic(uint32_t v) { put32(raw + 24, v); }

    // A zeroed header with the magic and the given fields.
    static image_header_t make(uint32_t crc, uint32_t ver_num, uint32_t ver_date, uint32_t img_len,
                               uint32_t mem_addr, uint32_t flag);
    static image_header_t from(const uint8_t* p)
    {
        image_header_t h;
        std::memcpy(h.raw, p, SIZE);
        return h;
    }
};
static_assert(sizeof(image_header_t) == 256);

// Result codes shared by programming and update; text of code -n is result_text(-n).
enum : int { FW_OK = 0, FW_ERR_MAGIC = -1, FW_ERR_LENGTH = -2, FW_ERR_CRC = -3, FW_ERR_VERSION = -4,
             FW_ERR_DATE = -5, FW_ERR_PROGRAM = -6, FW_ERR_GET_PTB = -7, FW_ERR_SET_PTB = -8,
             FW_ERR_FILE = -9, FW_ERR_PROG_FLAG = -10, FW_ERR_MEMORY = -11 };
const char* result_text(int code);

// Field checks of a header for a payload of n bytes, in the order the programmer applies them
// (magic, length, version, date); the CRC is the caller's last step. 0 or a result code.
int image_header_check_fields(const image_header_t& h, uint64_t n);
// The full check with the payload at hand.
int image_header_check(const image_header_t& h, std::span<const uint8_t> payload);

// ---- partition table ----------------------------------------------------------------------------
inline constexpr uint32_t PTB_MAGIC = 0x8732dfe6;
inline constexpr int PTB_ENTRIES = 8;
inline constexpr const char* PTB_DEFAULT_CMDLINE =
    "mmc8=disable demoapp=cardv_type demoapp=dcf_type_cardv demoapp=advthm webcam=uvc";

struct ptb_entry_t {
    static constexpr size_t SIZE = 28;
    uint8_t raw[SIZE];
    uint32_t crc32() const { return get32(raw + 0); }
    uint32_t ver_num() const { return get32(raw + 4); }
    uint32_t ver_date() const { return get32(raw + 8); }
    uint32_t img_len() const { return get32(raw + 12); }
    uint32_t mem_addr() const { return get32(raw + 16); }
    uint32_t flag() const { return get32(raw + 20); }
    uint32_t magic() const { return get32(raw + 24); }
    bool empty() const { return img_len() == 0 || img_len() == 0xffffffff; }
    bool damaged() const { return magic() != PTB_MAGIC; }
    // The first 24 bytes of an image header, then the entry magic.
    static ptb_entry_t of(const image_header_t& h);
};
static_assert(sizeof(ptb_entry_t) == 28);

struct ptb_t {
    static constexpr size_t SIZE = 2048;
    static constexpr size_t DEV = 224, DEV_SIZE = 688;
    // Offsets of the boot-parameter fields from the start of the table.
    enum : size_t { SN = 224, USBDL_MODE = 256, AUTO_BOOT = 257, CMDLINE = 258, CMDLINE_SIZE = 512,
                    RTC_OFS_LO = 770, ETH_MAC = 772, LAN_IP = 778, LAN_MASK = 782, LAN_GW = 786,
                    AUTO_DL = 790, TFTPD = 791, PRI_ADDR = 795, PRI_FILE = 799, PRI_COMP = 831,
                    RMD_ADDR = 832, RMD_FILE = 836, RMD_COMP = 868, DSP_ADDR = 869, DSP_FILE = 873,
                    DSP_COMP = 905, RTC_OFS_HI = 906, DEV_MAGIC = 908 };
    uint8_t raw[SIZE];

    ptb_entry_t entry(int e) const
    {
        ptb_entry_t x;
        std::memcpy(x.raw, raw + e * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
        return x;
    }
    void set_entry(int e, const ptb_entry_t& x) { std::memcpy(raw + e * ptb_entry_t::SIZE, x.raw, ptb_entry_t::SIZE); }
    uint8_t auto_boot() const { return raw[AUTO_BOOT]; }
    void set_auto_boot(uint8_t v) { raw[AUTO_BOOT] = v; }
    // The command line up to its terminator (never beyond its 512 bytes).
    std::string_view cmdline() const;
    void set_cmdline(std::string_view s); // at most 511 characters, NUL-filled
    uint32_t dev_magic() const { return get32(raw + DEV_MAGIC); }
    uint32_t rtc_offset() const { return uint32_t(get16(raw + RTC_OFS_HI)) << 16 | get16(raw + RTC_OFS_LO); }
    void set_rtc_offset(uint32_t v)
    {
        put16(raw + RTC_OFS_LO, uint16_t(v));
        put16(raw + RTC_OFS_HI, uint16_t(v >> 16));
    }
    // What every write does first: default boot parameters when their magic is wrong, a zeroed
    // entry with the magic for every entry whose magic is wrong.
    void sanitise();
    // Marks an image's entry as holding nothing (all 0xff).
    void erase_entry(int e) { std::memset(raw + e * ptb_entry_t::SIZE, 0xff, ptb_entry_t::SIZE); }
};
static_assert(sizeof(ptb_t) == 2048);
static_assert(ptb_t::DEV_MAGIC + 4 == ptb_t::DEV + ptb_t::DEV_SIZE);
static_assert(PTB_ENTRIES * ptb_entry_t::SIZE == ptb_t::DEV);

// ---- firmware file header ------------------------------------------------------------------------
inline constexpr uint32_t FW_MAGIC = 0x33219fbd;
// Image slots of the extents, in file order.
enum : int { FW_IMG_BST, FW_IMG_BLD, FW_IMG_PBA, FW_IMG_PRI, FW_IMG_RMD, FW_IMG_ROM, FW_IMG_DSP,
             FW_IMG_COUNT };
inline constexpr std::array<int, FW_IMG_COUNT> fw_img_part = {PART_BST, PART_BLD, PART_PBA, PART_PRI,
                                                             PART_RMD, PART_ROM, PART_DSP};
// Translation-layer partitions in the header's parameter order.
enum : int { FW_NFTL_PREF, FW_NFTL_CALIB, FW_NFTL_RAW, FW_NFTL_STG, FW_NFTL_STG2, FW_NFTL_COUNT };

struct fw_nftl_param_t {
    uint32_t zone_limit, spare_per_zone, min_spare, extra;
};

struct fw_header_t {
    static constexpr size_t SIZE = 408;
    enum : size_t { EXTENTS = 0x000, MAGIC = 0x038, NAND = 0x03c, NOR = 0x084, SM = 0x0cc,
                    SIZES = 0x114, NFTL_SIZES = 0x138, NFTL_PARAMS = 0x148 };
    uint8_t raw[SIZE];

    uint32_t begin(int img) const { return get32(raw + EXTENTS + 8 * img); }
    uint32_t end(int img) const { return get32(raw + EXTENTS + 8 * img + 4); }
    void set_extent(int img, uint32_t b, uint32_t e)
    {
        put32(raw + EXTENTS + 8 * img, b);
        put32(raw + EXTENTS + 8 * img + 4, e);
    }
    uint32_t magic() const { return get32(raw + MAGIC); }
    void set_magic(uint32_t v) { put32(raw + MAGIC, v); }
    // Layout pairs {start, count} per partition id, of the NAND, NOR or sector-media table.
    uint32_t layout(size_t table, int id, int word) const { return get32(raw + table + 8 * id + 4 * word); }
    void set_layout(size_t table, int id, uint32_t start, uint32_t count)
    {
        put32(raw + table + 8 * id, start);
        put32(raw + table + 8 * id + 4, count);
    }
    uint32_t part_size(int id) const { return get32(raw + SIZES + 4 * id); }
    void set_part_size(int id, uint32_t v) { put32(raw + SIZES + 4 * id, v); }
    // pref, calib, raw, stg2 (stg takes what is left and has no size).
    uint32_t nftl_size(int i) const { return get32(raw + NFTL_SIZES + 4 * i); }
    void set_nftl_size(int i, uint32_t v) { put32(raw + NFTL_SIZES + 4 * i, v); }
    fw_nftl_param_t nftl_param(int p) const
    {
        const uint8_t* q = raw + NFTL_PARAMS + 16 * p;
        return {get32(q), get32(q + 4), get32(q + 8), get32(q + 12)};
    }
    void set_nftl_param(int p, fw_nftl_param_t v)
    {
        uint8_t* q = raw + NFTL_PARAMS + 16 * p;
        put32(q, v.zone_limit);
        put32(q + 4, v.spare_per_zone);
        put32(q + 8, v.min_spare);
        put32(q + 12, v.extra);
    }
    static fw_header_t from(const uint8_t* p)
    {
        fw_header_t h;
        std::memcpy(h.raw, p, SIZE);
        return h;
    }
};
static_assert(sizeof(fw_header_t) == 408);
static_assert(fw_header_t::NFTL_PARAMS + 5 * 16 == fw_header_t::SIZE);

// The extents' order check: 0 legal, 1 illegal (a non-zero word after the first above 0x10000000
// or below a word before it).
int fw_header_check(const fw_header_t& h);
// The sizes and translation-layer fields the camera's own layout uses (the delivered defaults).
void fw_header_set_defaults(fw_header_t& h);

// Lays out the nine partitions from their sizes on blocks of block_size bytes: bst at 0; ptb,
// bld, pba back to back; pri, bak, rmd, rom, dsp at the running total when non-empty, else 0.
// start/count[9] out. block_size must be a power of two.
void layout_from_sizes(const uint32_t* sizes, uint32_t block_size, uint32_t* start, uint32_t* count);

// ---- sector-media boot record --------------------------------------------------------------------
inline constexpr uint32_t SM_BOOT_MAGIC = 0x90abc314;
struct sm_boot_param_t {
    static constexpr size_t SIZE = 128;
    enum : size_t { MAGIC = 0x00, INIT_DELAY = 0x08, DRAM_CFG = 0x10, DRAM_MODE = 0x14,
                    DRAM_EXT_MODE = 0x18, DRAM_TIMING1 = 0x1c, DRAM_TIMING2 = 0x20, DRAM_REF_CTL = 0x24,
                    DLL0 = 0x28, DLL1 = 0x2c, DLL_OCD = 0x30, DDRIO_CALIB = 0x34, START_BLOCK = 0x70,
                    BLOCKS = 0x74, MEM_TARGET = 0x78 };
    uint8_t raw[SIZE];
    uint32_t get(size_t off) const { return get32(raw + off); }
    void set(size_t off, uint32_t v) { put32(raw + off, v); }
};
static_assert(sizeof(sm_boot_param_t) == 128);

// ---- ROM file system ------------------------------------------------------------------------------
inline constexpr uint32_t ROMFS_MAGIC = 0x66fc328a;
inline constexpr uint32_t ROMFS_ENTRY_TAG = 0x2387ab76;
inline constexpr size_t ROMFS_ALIGN = 2048;

struct romfs_hdr_t {
    static constexpr size_t SIZE = 2048;
    uint8_t raw[SIZE];
    uint32_t file_count() const { return get32(raw); }
    uint32_t magic() const { return get32(raw + 4); }
};
static_assert(sizeof(romfs_hdr_t) == 2048);

struct romfs_entry_t {
    static constexpr size_t SIZE = 128, NAME_SIZE = 116;
    uint8_t raw[SIZE];
    // The name up to its first NUL, never beyond its 116 bytes.
    std::string_view name() const
    {
        const char* s = reinterpret_cast<const char*>(raw);
        return {s, strnlen(s, NAME_SIZE)};
    }
    uint32_t offset() const { return get32(raw + 116); }
    uint32_t size() const { return get32(raw + 120); }
    uint32_t tag() const { return get32(raw + 124); }
    // Name (refused beyond 115 characters: -1), offset, size and tag.
    int set(std::string_view name, uint32_t offset, uint32_t size);
};
static_assert(sizeof(romfs_entry_t) == 128);

// Checks a ROM image's directory against the image's own length: magic, the directory within the
// image, every entry tagged, its offset aligned and after the directory, its data inside the image.
// 0 or -1 (index of the first bad entry in *bad when given).
int romfs_check_directory(std::span<const uint8_t> image, uint32_t image_len, int* bad = nullptr);

} // namespace fwfmt
