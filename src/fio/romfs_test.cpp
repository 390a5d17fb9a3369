// The ROM file system on a NAND chip kept in memory, programmed the way an update programs it.
#include "src/fio/romfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "tests/support/core_log_lines.h"

using namespace fwfmt;

namespace romfs_test {

bytes text(size_t n, char seed)
{
    bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i % 23);
    return v;
}

const std::vector<romfs_file_spec_t> FILES = {
    {"fonts.bin", text(5000, 'a')},
    {"/strings/en.bin", text(300, 'k')},
    {"strings/de.bin", text(0, 'x')},
    {"bitmaps/logo/big.bin", text(140000, 'B')},
};

void with_rom(const bytes& rom, const std::function<void(nand_ram_chip&)>& body,
              const std::function<void(nand_ram_chip&)>& before = {})
{
    sim::run_in_task([&] {
        comsvc_init();
        nand_ram_chip chip;
        nand_lock_init();
        fw_nand_layout() = {};
        fw_part_reset();
        romfs_reset();
        if (before)
            before(chip);
        std::vector<bytes> imgs(FW_IMG_COUNT);
        imgs[FW_IMG_ROM] = partition_image(rom, {});
        const bytes file = firmware_file(imgs);
        ASSERT_EQ(fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr), 0);
        body(chip);
        romfs_reset();
        fw_part_reset();
        fw_nand_layout() = {};
    });
}

TEST(romfs, lookups_and_reads)
{
    with_rom(romfs_image(FILES), [](nand_ram_chip&) {
        ASSERT_EQ(romfs_init(), 0);
        EXPECT_EQ(romfs_get_file_count(), 4u);
        struct Case { const char* name; int index, size; };
        for (const Case c : {Case{"fonts.bin", 0, 5000}, Case{"/strings/en.bin", 1, 300}, Case{"strings/de.bin", 2, 0},
                             Case{"bitmaps/logo/big.bin", 3, 140000}, Case{"missing.bin", -1, -1}, Case{"strings/en.bin", -1, -1}}) {
            EXPECT_EQ(romfs_find(c.name), c.index) << c.name;
            EXPECT_EQ(romfs_get_size(c.name), c.size) << c.name;
            EXPECT_EQ(romfs_exists(c.name), c.index >= 0) << c.name;
        }
        EXPECT_EQ(romfs_get_size_by_index(4), -1);
        EXPECT_EQ(romfs_read("missing.bin", nullptr, 10, 0), -1);
        // offset 100, length 4000 on 2048-byte pages: the rest of one page, one page, 4 bytes.
        bytes got(4000);
        EXPECT_EQ(romfs_read("fonts.bin", got.data(), 4000, 100), 4000);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), FILES[0].data.begin() + 100));
        EXPECT_EQ(romfs_read("fonts.bin", got.data(), 4000, 4900), 100); // clipped at the end
        EXPECT_EQ(romfs_read("fonts.bin", got.data(), 0, 5000), 0);
        bytes big(140000);
        EXPECT_EQ(romfs_read_by_index(3, big.data(), 140000, 0), 140000);
        EXPECT_EQ(big, FILES[3].data);
        // The tree: root holds fonts.bin, strings/ (en.bin, de.bin) and bitmaps/logo/big.bin.
        const romfs_node_t* root = romfs_root();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->parent, root);
        int files = 0, dirs = 0;
        for (const romfs_node_t* n = root->child; n; n = n->next)
            (n->is_file ? files : dirs)++;
        EXPECT_EQ(files, 1);
        EXPECT_EQ(dirs, 2);
        char name[8];
        EXPECT_EQ(romfs_get_file_name(0, name, 5), 5);
        EXPECT_EQ(std::string(name, 5), "fonts");
    });
}

TEST(romfs, bad_blocks_in_the_partition_are_stepped_over)
{
    with_rom(romfs_image(FILES), [](nand_ram_chip&) {
        ASSERT_EQ(romfs_init(), 0);
        bytes big(140000);
        EXPECT_EQ(romfs_read("bitmaps/logo/big.bin", big.data(), 140000, 0), 140000);
        EXPECT_EQ(big, FILES[3].data);
    }, [](nand_ram_chip& chip) { chip.mark_factory_bad(85); chip.mark_factory_bad(87); });
}

// Reads that begin inside a file: the part's position is found past the listed bad blocks, also
// where the units counted carry into the next block just as a bad block begins, and across two
// bad blocks in a row.
TEST(romfs, reads_at_any_offset_step_over_bad_blocks)
{
    bytes noise(5 * 131072 + 1000);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 23);
    }
    const std::vector<romfs_file_spec_t> files = {{"head.bin", text(3000, 'h')}, {"long.bin", noise}};
    uint32_t start = 0;
    with_rom(romfs_image(files), [&](nand_ram_chip&) {
        ASSERT_GE(fwprog_layout_ready(), 0);
        start = fw_nand_layout().part[PART_ROM].start;
    });
    ASSERT_GT(start, 0u);
    // The file fills the image's blocks 0 to 5; its blocks 1 and 2 lie in the partition's blocks
    // 2 and 5, past the bad blocks 1, 3 and 4.
    const uint32_t bad[] = {start + 1, start + 3, start + 4};
    with_rom(romfs_image(files), [&](nand_ram_chip&) {
        ASSERT_EQ(romfs_init(), 0);
        const uint32_t unit = fw_nand_layout().page_size;
        ASSERT_EQ(fw_nand_layout().block_size, 131072u);
        // From every unit of the file, on its first byte or its last (the whole units first, or a
        // head through the bounce buffer), a read of two units and more.
        const uint32_t len = 2 * unit + 1000;
        bytes got(len);
        for (uint32_t u = 0; u * unit < noise.size(); ++u) {
            const uint32_t off = u * unit + (u % 2 ? unit - 1 : 0);
            const uint32_t want = off < noise.size() ? std::min<uint32_t>(len, uint32_t(noise.size()) - off) : 0;
            ASSERT_EQ(romfs_read("long.bin", got.data(), len, off), int(want)) << "offset " << off;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, noise.begin() + off)) << "offset " << off;
        }
    }, [&](nand_ram_chip& chip) {
        for (const uint32_t b : bad)
            chip.mark_factory_bad(b);
    });
}

TEST(romfs, images_that_point_outside_themselves_are_refused)
{
    struct Case { const char* name; std::function<void(bytes&)> spoil; };
    const Case cases[] = {
        {"file beyond the image", [](bytes& r) { put32(r.data() + 2048 + 3 * 128 + 120, 0x7fffffff); }},
        {"offset beyond the image", [](bytes& r) { put32(r.data() + 2048 + 116, 0x40000000); }},
        {"count beyond the image", [](bytes& r) { put32(r.data(), 0x01000000); }},
        {"wrong magic", [](bytes& r) { put32(r.data() + 4, 0); }},
        {"untagged entry", [](bytes& r) { put32(r.data() + 2048 + 124, 0); }},
    };
    for (const Case& c : cases) {
        bytes rom = romfs_image(FILES);
        c.spoil(rom);
        with_rom(rom, [&](nand_ram_chip&) {
            EXPECT_EQ(romfs_init(), -1) << c.name;
            EXPECT_EQ(core_log_tail(1)[0], "ROMFS: failed to initialize!") << c.name;
            EXPECT_EQ(romfs_find("fonts.bin"), -1) << c.name;
            EXPECT_EQ(romfs_read_by_index(0, nullptr, 1, 0), -1) << c.name;
        });
    }
}

} // namespace romfs_test
