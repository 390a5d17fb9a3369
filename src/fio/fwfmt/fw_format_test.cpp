/*
 * Pins down the byte-level formats that the firmware programmer depends on: the CRC, the image
 * header, the partition table, the block layout, the extents of the firmware header and the romfs
 * directory. Expected values are literal offsets and numbers, so a setter and getter that agree
 * with each other but move a field still fail here. The tests share no state and build their input
 * in memory, without a flash device.
 */
#include "src/fio/fwfmt/fw_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

using namespace fwfmt;

namespace {

TEST(fw_format, crc32_agrees_with_zlib_in_pieces)
{
    // The shift term makes neighbouring 256-byte stretches differ, since i * 131 alone repeats
    // every 256 bytes.
    std::vector<uint8_t> d(10007);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t(i * 131 + (i >> 7));
    const uint32_t z = uint32_t(::crc32(0, d.data(), uInt(d.size())));
    EXPECT_EQ(fwfmt::crc32(d), z);
    // The first result seeds the second call, with the data split 5000 + 5007. src_crc in
    // fwprog.cpp chains its runs in the same way.
    EXPECT_EQ(fwfmt::crc32(fwfmt::crc32(0, d.data(), 5000), d.data() + 5000, d.size() - 5000), z);
    EXPECT_EQ(fwfmt::crc32(0, nullptr, 0), 0u);
}

TEST(fw_format, image_header_fields_at_their_offsets)
{
    const auto h = image_header_t::make(0x11223344, 0x00010002, 0x07e80c0d, 0x1000, 0xc0100000, 3);
    struct Case { size_t off; uint32_t v; };
    for (const Case c : {Case{0, 0x11223344}, Case{4, 0x00010002}, Case{8, 0x07e80c0d}, Case{12, 0x1000},
                         Case{16, 0xc0100000}, Case{20, 3}, Case{24, IMAGE_MAGIC}})
        EXPECT_EQ(get32(h.raw + c.off), c.v) << c.off;
    for (size_t i = 28; i < 256; ++i)
        ASSERT_EQ(h.raw[i], 0) << i;
    EXPECT_EQ(h.raw[24], 0x90); // little-endian
}

TEST(fw_format, header_checks_in_order)
{
    std::vector<uint8_t> p(100, 0x5a);
    const uint32_t c = fwfmt::crc32(p);
    struct Case { image_header_t h; size_t n; int expect; };
    auto bad_magic = image_header_t::make(c, 1, 1, 100, 0, 0);
    bad_magic.set_magic(0);
    // Each case after the first breaks one thing, so the code returned tells which check caught
    // it.
    const Case cases[] = {
        {image_header_t::make(c, 1, 1, 100, 0, 0), 100, FW_OK},
        {bad_magic, 100, FW_ERR_MAGIC},
        {image_header_t::make(c, 1, 1, 100, 0, 0), 99, FW_ERR_LENGTH}, // short payload: no CRC run
        {image_header_t::make(c, 0, 1, 100, 0, 0), 100, FW_ERR_VERSION},
        {image_header_t::make(c, 1, 0, 100, 0, 0), 100, FW_ERR_DATE},
        {image_header_t::make(c ^ 1, 1, 1, 100, 0, 0), 100, FW_ERR_CRC},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(image_header_check(cases[i].h, std::span(p).first(cases[i].n)), cases[i].expect) << i;
    EXPECT_STREQ(result_text(FW_ERR_CRC), "invalid CRC32 code");
    EXPECT_STREQ(result_text(FW_ERR_MEMORY), "out of memory");
}

TEST(fw_format, ptb_sanitise_defaults_and_entries)
{
    ptb_t t;
    std::memset(t.raw, 0xff, sizeof t.raw);
    // The one entry set here must survive, while the fields still at 0xff are replaced by
    // defaults.
    t.set_entry(ptb_entry_of(PART_PRI), ptb_entry_t::of(image_header_t::make(7, 1, 1, 5, 0, 0)));
    t.sanitise();
    EXPECT_EQ(t.auto_boot(), 1);
    EXPECT_EQ(t.cmdline(), PTB_DEFAULT_CMDLINE);
    EXPECT_EQ(t.rtc_offset(), 0u);
    EXPECT_EQ(t.dev_magic(), PTB_MAGIC);
    EXPECT_EQ(t.entry(2).crc32(), 7u); // pri kept
    EXPECT_EQ(t.entry(5).img_len(), 0u);
    EXPECT_EQ(t.entry(5).magic(), PTB_MAGIC);
    EXPECT_TRUE(t.entry(5).empty());
    // An entry is 28 bytes, so entry 5 starts at 5 * 28 = 140. Erased to 0xff it counts as empty,
    // just like the zero-length form that sanitise leaves.
    t.erase_entry(5);
    for (int w = 0; w < 7; ++w)
        EXPECT_EQ(get32(t.raw + 140 + 4 * w), 0xffffffffu);
    EXPECT_TRUE(t.entry(5).empty());
    EXPECT_EQ(ptb_entry_of(PART_PBA), 7); // table offset 196
    // The value is stored in two separate halves, the low 16 bits at 770 and the high 16 bits at
    // 906.
    t.set_rtc_offset(0x12345678);
    EXPECT_EQ(get16(t.raw + 770), 0x5678);
    EXPECT_EQ(get16(t.raw + 906), 0x1234);
    std::string long_line(600, 'x');
    t.set_cmdline(long_line);
    EXPECT_EQ(t.cmdline().size(), 511u);
}

TEST(fw_format, builtin_layout_on_128k_blocks)
{
    uint32_t s[PART_COUNT], n[PART_COUNT];
    layout_from_sizes(part_builtin_size.data(), 0x20000, s, n);
    // Pairs of start and count in blocks of 128 KiB. A start is the sum of the counts before it,
    // as in 5 + 40 = 45; the entry {0, 0} takes no room, and the one after it goes on at 45 + 40 =
    // 85.
    const uint32_t want[PART_COUNT][2] = {{0, 1}, {1, 2}, {3, 2}, {5, 0}, {5, 40}, {45, 40}, {0, 0}, {85, 80}, {165, 16}};
    for (int i = 0; i < PART_COUNT; ++i) {
        EXPECT_EQ(s[i], want[i][0]) << part_names[i];
        EXPECT_EQ(n[i], want[i][1]) << part_names[i];
    }
}

TEST(fw_format, firmware_header_extent_order)
{
    struct Case { const char* name; std::vector<std::pair<uint32_t, uint32_t>> ext; int expect; };
    // Pairs of begin and end, where {0, 0} is an absent image that the order check passes over.
    // 0x10000001 is one byte beyond 256 MB, and 0x800 lies below 0x20000, the end of the extent
    // before it.
    const Case cases[] = {
        {"all absent", {}, 0},
        {"delivered", {{0xf000, 0xf82c}, {0x10000, 0x33f68}, {0, 0}, {0x34000, 0x44abb4}, {0, 0},
                       {0x44b000, 0x5f0100}, {0x5f0800, 0x788f04}}, 0},
        {"dsp end below begin", {{0xf000, 0xf82c}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x5f0800, 0x5f0000}}, 1},
        {"beyond 256 MB", {{0x800, 0x10000001}}, 1},
        {"out of order", {{0x10000, 0x20000}, {0x800, 0x1000}}, 1},
    };
    for (const Case& c : cases) {
        fw_header_t h{};
        for (size_t i = 0; i < c.ext.size(); ++i)
            h.set_extent(int(i), c.ext[i].first, c.ext[i].second);
        EXPECT_EQ(fw_header_check(h), c.expect) << c.name;
    }
    fw_header_t d{};
    fw_header_set_defaults(d);
    EXPECT_EQ(d.magic(), FW_MAGIC);
    EXPECT_EQ(get32(d.raw + 0x138), 0x100000u);
    EXPECT_EQ(get32(d.raw + 0x188 + 12), 16u);
    EXPECT_EQ(get32(d.raw + 0xcc + 8 * 4), 0x404u);
}

TEST(fw_format, romfs_directory_bounds)
{
    // Directory entries of 128 bytes start at 2048. The second file ends at 0x2000 + 0x1000 =
    // 0x3000, exactly the image size, which is accepted; a limit of 0x2fff is one byte too small.
    std::vector<uint8_t> img(0x3000, 0xff);
    put32(img.data(), 2);
    put32(img.data() + 4, ROMFS_MAGIC);
    romfs_entry_t e;
    e.set("fonts.bin", 0x1000, 0x10);
    std::memcpy(img.data() + 2048, e.raw, 128);
    e.set("strings/en.bin", 0x2000, 0x1000);
    std::memcpy(img.data() + 2048 + 128, e.raw, 128);
    EXPECT_EQ(romfs_check_directory(img, uint32_t(img.size())), 0);
    int bad = 0;
    EXPECT_EQ(romfs_check_directory(img, 0x2fff, &bad), -1); // the second file runs past the end
    EXPECT_EQ(bad, 1);
    // 100000 entries of 128 bytes would need 12800000 bytes. No single entry is to blame, so the
    // index comes back as -1.
    put32(img.data(), 100000); // a directory longer than the image
    EXPECT_EQ(romfs_check_directory(img, uint32_t(img.size()), &bad), -1);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(e.set(std::string(116, 'n'), 0, 0), -1);
}

} // namespace
