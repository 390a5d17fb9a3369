/*
 * Computes, checks and fills the byte records of boot media and firmware files. The checks return
 * zero for a good record and stop at the first fault they meet. Constant tables are indexed by
 * partition id or by negated result code, so their order must follow the enums.
 */
#include "src/fio/fwfmt/fw_format.h"

namespace fwfmt {

namespace {

// Each entry is a byte value after eight steps of the bit-reversed polynomial, which lets crc32
// take a whole byte per lookup.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
constexpr auto crc_table = make_crc_table();

constexpr const char* result_texts[] = {
    "program ok", "wrong magic number", "invalid length", "invalid CRC32 code",
    "invalid version number", "invalid version date", "program image failed", "get ptb failed",
    "set ptb failed", "can't access firmware file", "incorrect firmware prog flag", "out of memory"};

} // namespace

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t len)
{
    // Undoes the inversion that ended the previous call, so a CRC can continue over several
    // buffers; with len 0 the crc passed in comes back.
    crc = ~crc;
    for (size_t i = 0; i < len; ++i)
        crc = crc_table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

int part_id(std::string_view name)
{
    for (int i = 0; i < PART_COUNT; ++i)
        if (name == part_names[i])
            return i;
    return -1;
}

const char* result_text(int code)
{
    const int n = -code;
    return n >= 0 && n < int(std::size(result_texts)) ? result_texts[n] : "unknown error";
}

image_header_t image_header_t::make(uint32_t crc, uint32_t ver_num, uint32_t ver_date,
                                    uint32_t img_len, uint32_t mem_addr, uint32_t flag)
{
    image_header_t h{};
    h.set_crc32(crc);
    h.set_ver_num(ver_num);
    h.set_ver_date(ver_date);
    h.set_img_len(img_len);
    h.set_mem_addr(mem_addr);
    h.set_flag(flag);
    h.set_magic(IMAGE_MAGIC);
    return h;
}

int image_header_check_fields(const image_header_t& h, uint64_t n)
{
    if (h.magic() != IMAGE_MAGIC)
        return FW_ERR_MAGIC;
    // Compared in 64 bits, so a payload above 4 GiB cannot match through a truncated length.
    if (h.img_len() != n)
        return FW_ERR_LENGTH;
    if (h.ver_num() == 0)
        return FW_ERR_VERSION;
    if (h.ver_date() == 0)
        return FW_ERR_DATE;
    return FW_OK;
}

int image_header_check(const image_header_t& h, std::span<const uint8_t> payload)
{
    if (const int r = image_header_check_fields(h, payload.size()))
        return r;
    return crc32(payload) == h.crc32() ? FW_OK : FW_ERR_CRC;
}

ptb_entry_t ptb_entry_t::of(const image_header_t& h)
{
    ptb_entry_t e;
    // Both records keep the same six words at the same offsets; the seventh, the magic, differs.
    std::memcpy(e.raw, h.raw, 24);
    put32(e.raw + 24, PTB_MAGIC);
    return e;
}

std::string_view ptb_t::cmdline() const
{
    const char* s = reinterpret_cast<const char*>(raw + CMDLINE);
    return {s, strnlen(s, CMDLINE_SIZE)};
}

void ptb_t::set_cmdline(std::string_view s)
{
    // Clearing first removes the tail of a longer old line and keeps the last byte NUL. It also
    // means s must not point into this same field.
    std::memset(raw + CMDLINE, 0, CMDLINE_SIZE);
    std::memcpy(raw + CMDLINE, s.data(), std::min<size_t>(s.size(), CMDLINE_SIZE - 1));
}

void ptb_t::sanitise()
{
    if (dev_magic() != PTB_MAGIC) {
        std::memset(raw + DEV, 0, DEV_SIZE);
        set_auto_boot(1);
        set_cmdline(PTB_DEFAULT_CMDLINE);
        put32(raw + DEV_MAGIC, PTB_MAGIC);
    }
    for (int e = 0; e < PTB_ENTRIES; ++e) {
        uint8_t* p = raw + e * ptb_entry_t::SIZE;
        // An entry from erase_entry is all 0xff and so lands here; it becomes zeroed, and empty()
        // holds before and after.
        if (get32(p + 24) != PTB_MAGIC) {
            std::memset(p, 0, ptb_entry_t::SIZE);
            put32(p + 24, PTB_MAGIC);
        }
    }
}

int fw_header_check(const fw_header_t& h)
{
    uint32_t w[2 * FW_IMG_COUNT];
    for (int i = 0; i < 2 * FW_IMG_COUNT; ++i)
        w[i] = get32(h.raw + 4 * i);
    for (int i = 2 * FW_IMG_COUNT - 1; i >= 1; --i) {
        if (!w[i])
            continue;
        if (w[i] > 0x10000000)
            return 1;
        // Begin and end words are compared as one sequence, in which the zeros of absent images
        // are passed over. After an extent 2048 to 5048, a later begin of 4096 is illegal and 6144
        // is legal.
        for (int j = 0; j < i; ++j)
            if (w[i] < w[j])
                return 1;
    }
    return 0;
}

// Leaves the extents and the NAND and NOR tables as they are, so a new header must be zeroed
// beforehand.
void fw_header_set_defaults(fw_header_t& h)
{
    for (int id = 0; id < PART_COUNT; ++id)
        h.set_part_size(id, part_builtin_size[id]);
    // Non-empty pairs run back to back: 0x204 + 0x200 = 0x404, where pri starts. Changing a count
    // means moving the later starts.
    constexpr uint32_t sm[PART_COUNT][2] = {{0, 4}, {4, 0x200}, {0x204, 0x200}, {0, 0}, {0x404, 0x2800},
                                           {0, 0}, {0, 0}, {0x2c04, 0x5000}, {0x7c04, 0x1000}};
    for (int id = 0; id < PART_COUNT; ++id)
        h.set_layout(fw_header_t::SM, id, sm[id][0], sm[id][1]);
    constexpr uint32_t nftl_sizes[4] = {0x100000, 0x40000, 0x780000, 0xa00000};
    for (int i = 0; i < 4; ++i)
        h.set_nftl_size(i, nftl_sizes[i]);
    h.set_nftl_param(FW_NFTL_PREF, {1000, 24, 5, 0});
    h.set_nftl_param(FW_NFTL_CALIB, {1000, 24, 5, 0});
    h.set_nftl_param(FW_NFTL_RAW, {1000, 24, 24, 0});
    h.set_nftl_param(FW_NFTL_STG, {1000, 24, 24, 16});
    h.set_nftl_param(FW_NFTL_STG2, {1000, 24, 24, 16});
    h.set_magic(FW_MAGIC);
}

void layout_from_sizes(const uint32_t* sizes, uint32_t block_size, uint32_t* start, uint32_t* count)
{
    uint32_t total = 0;
    for (int id = 0; id < PART_COUNT; ++id) {
        // Rounds up in 64 bits so that the addition cannot wrap; a zero block_size yields empty
        // partitions instead of a division by zero.
        const uint64_t n = block_size ? (uint64_t(sizes[id]) + block_size - 1) / block_size : 0;
        count[id] = uint32_t(n);
        // With the built-in sizes on 0x20000 blocks, ptb gets 2 blocks at 1, bld 2 at 3, and the
        // empty pba still records 5. Then pri gets 40 at 5 and bak 40 at 45, the empty rmd records
        // 0, and rom follows at 85.
        if (id == PART_BST)
            start[id] = 0;
        else if (id <= PART_PBA)
            start[id] = total;
        else
            start[id] = n ? total : 0;
        total += count[id];
    }
}

int romfs_entry_t::set(std::string_view name, uint32_t offset, uint32_t size)
{
    // One byte stays free for the NUL that name() looks for; on refusal the entry is left
    // unchanged.
    if (name.size() >= NAME_SIZE)
        return -1;
    std::memset(raw, 0, SIZE);
    std::memcpy(raw, name.data(), name.size());
    put32(raw + 116, offset);
    put32(raw + 120, size);
    put32(raw + 124, ROMFS_ENTRY_TAG);
    return 0;
}

int romfs_check_directory(std::span<const uint8_t> image, uint32_t image_len, int* bad)
{
    if (bad)
        *bad = -1;
    if (image.size() < romfs_hdr_t::SIZE)
        return -1;
    const uint32_t count = get32(image.data());
    if (get32(image.data() + 4) != ROMFS_MAGIC)
        return -1;
    const uint64_t dir_end = romfs_hdr_t::SIZE + uint64_t(count) * romfs_entry_t::SIZE;
    // The span may be just the front of the image, as long as it holds the directory; file data is
    // judged by image_len alone.
    if (dir_end > image_len || dir_end > image.size())
        return -1;
    for (uint32_t i = 0; i < count; ++i) {
        romfs_entry_t e;
        std::memcpy(e.raw, image.data() + romfs_hdr_t::SIZE + size_t(i) * romfs_entry_t::SIZE, romfs_entry_t::SIZE);
        // Summed in 64 bits, so a large offset plus size cannot wrap to a small end and pass.
        const uint64_t end = uint64_t(e.offset()) + e.size();
        if (e.tag() != ROMFS_ENTRY_TAG || e.offset() % ROMFS_ALIGN || e.offset() < dir_end ||
            end > image_len || e.name().empty()) {
            if (bad)
                *bad = int(i);
            return -1;
        }
    }
    return 0;
}

} // namespace fwfmt
