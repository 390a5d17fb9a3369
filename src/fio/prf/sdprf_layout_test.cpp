#include "src/fio/prf/sdprf_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"

namespace sdprf_layout_test {

// The card image the writer below fills, and a copy of the partition alone for fsck.fat.
FILE* g_image = nullptr;
FILE* g_part = nullptr;
uint32_t g_part_start = 0;
// Sectors the writer was handed, counted once each time.
uint64_t g_written = 0;

int put(FILE* f, const uint8_t* buf, uint64_t sector, uint32_t count)
{
    if (fseeko(f, off_t(sector) * 512, SEEK_SET) != 0)
        return -1;
    return std::fwrite(buf, 512, count, f) == count ? 0 : -1;
}

int image_write(const uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (put(g_image, buf, sector, count) < 0)
        return -1;
    g_written += count;
    for (uint32_t i = 0; i < count; ++i)
        if (sector + i >= g_part_start && put(g_part, buf + 512 * i, sector + i - g_part_start, 1) < 0)
            return -1;
    return 0;
}

// A blank card image of total sectors and a blank copy of the layout's volume, opened for the
// writer above.
testing::AssertionResult open_images(const std::string& img, const std::string& pimg, uint32_t total,
                                     const fatfmt_param_t& rec)
{
    std::filesystem::remove(img);
    std::filesystem::remove(pimg);
    g_image = std::fopen(img.c_str(), "w+b");
    g_part = std::fopen(pimg.c_str(), "w+b");
    if (!g_image || !g_part || ftruncate(fileno(g_image), off_t(total) * 512) != 0 ||
        ftruncate(fileno(g_part), off_t(rec.sectors) * 512) != 0)
        return testing::AssertionFailure() << "no images at " << img;
    g_part_start = rec.first_sector;
    return testing::AssertionSuccess();
}

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    if (status != 0)
        out += "\nEXIT " + std::to_string(status);
    return out;
}

struct LayoutCase {
    const char* name;
    uint32_t total;
    uint16_t heads, spt, fat_bits, spc, part_type;
    uint32_t start, reserved, fat_size, data_start;
};

// The expected data start is where the erase-unit alignment puts the first cluster.
const LayoutCase LAYOUTS[] = {
    {"card_2MiB", 4096, 2, 16, 12, 16, 1, 29, 1, 1, 64},
    {"card_64MiB", 131072, 8, 32, 16, 32, 6, 127, 1, 16, 192},
    {"card_1GiB", 2097152, 64, 63, 16, 64, 6, 223, 1, 128, 512},
    {"card_4GiB", 7744512, 128, 63, 32, 64, 0x0b, 8192, 6304, 944, 16384},
    {"card_32GiB", 62333952, 255, 63, 32, 64, 0x0b, 8192, 1170, 7607, 24576},
    // 64 GiB: total x 32 FAT bits no longer fits 32 bits; the layout must still hold.
    {"card_64GiB", 134217728, 255, 63, 32, 64, 0x0b, 0, 0, 0, 0},
};

class SdLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SdLayout, automatic_layout_is_erase_unit_aligned_and_real_tools_agree)
{
    const LayoutCase& c = GetParam();
    fatfmt_param_t rec{};
    ASSERT_EQ(sdprf_layout(c.total, "", 3, &rec), 0);
    EXPECT_EQ(rec.heads, c.heads);
    EXPECT_EQ(rec.spt, c.spt);
    EXPECT_EQ(rec.fat_bits, c.fat_bits);
    EXPECT_EQ(rec.spc, c.spc);
    EXPECT_EQ(rec.part_type, c.part_type);
    if (c.start) {
        EXPECT_EQ(rec.first_sector, c.start);
    } else {
        EXPECT_EQ(rec.first_sector % 8192, 0u);
    }
    EXPECT_EQ(rec.sectors, c.total - rec.first_sector);
    EXPECT_EQ(rec.last_sector, c.total - 1);
    const uint32_t root = c.fat_bits == 32 ? 0 : 32;
    const uint64_t data = uint64_t(rec.first_sector) + rec.reserved + 2ull * rec.fat_size + root;
    if (c.reserved) {
        EXPECT_EQ(rec.reserved, c.reserved);
        EXPECT_EQ(rec.fat_size, c.fat_size);
        EXPECT_EQ(data, c.data_start);
    } else {
        // No reference values: the FAT must cover every cluster, the data area start on a unit.
        const uint64_t clusters = (uint64_t(c.total) - rec.first_sector - rec.reserved - 2ull * rec.fat_size) / rec.spc;
        EXPECT_GE(uint64_t(rec.fat_size) * 128, clusters + 2);
        EXPECT_EQ(data % 8192, 0u);
        EXPECT_GT(clusters, 65524u);
    }

    const std::string img = testing::TempDir() + "sdfmt_" + c.name + ".img";
    const std::string pimg = img + ".part";
    ASSERT_TRUE(open_images(img, pimg, c.total, rec));
    int rval = -1;
    sim::run_in_task([&] {
        comsvc_init();
        rval = sdprf_write_volume(&rec, image_write);
    });
    std::fclose(g_image);
    std::fclose(g_part);
    ASSERT_EQ(rval, 0);

    const std::string part = run("sfdisk -d " + img);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(part, m, std::regex(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))"))) << part;
    EXPECT_EQ(std::stoul(m[1]), rec.first_sector);
    EXPECT_EQ(std::stoul(m[2]), rec.sectors);
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), c.part_type);

    const std::string info = run("minfo -i " + img + "@@" + std::to_string(uint64_t(rec.first_sector) * 512) + " ::");
    EXPECT_NE(info.find("reserved (boot) sectors: " + std::to_string(rec.reserved) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
    const std::string fat_line = c.fat_bits == 32 ? "Big fatlen=" + std::to_string(rec.fat_size) + "\n"
                                                  : "sectors per fat: " + std::to_string(rec.fat_size) + "\n";
    EXPECT_NE(info.find(fat_line), std::string::npos) << info;

    const std::string fsck = run("fsck.fat -n " + pimg);
    EXPECT_EQ(fsck.find("EXIT"), std::string::npos) << fsck;
    if (!HasFailure()) {
        std::filesystem::remove(img);
        std::filesystem::remove(pimg);
    }
}

INSTANTIATE_TEST_SUITE_P(cards, SdLayout, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// A card that held another volume: the format writes the partition record, the reserved area, each
// FAT and the root directory once, nothing else (the gap before the volume keeps its old bytes),
// and what it leaves is a clean, empty volume for fsck.fat and mtools whatever lay there before.
TEST(SdQuickFormat, old_data_is_overwritten_where_a_reader_looks_and_nowhere_else)
{
    struct Case {
        const char* name;
        uint32_t total;
    };
    for (const Case& c : {Case{"fat16_64MiB", 131072}, Case{"fat32_4GiB", 7744512}}) {
        fatfmt_param_t rec{};
        ASSERT_EQ(sdprf_layout(c.total, "", 3, &rec), 0) << c.name;
        const uint32_t root = rec.fat_bits == 32 ? rec.spc : 32;
        const uint64_t system = uint64_t(rec.reserved) + 2ull * rec.fat_size + root;
        const std::string img = testing::TempDir() + "sdquick_" + c.name + ".img";
        const std::string pimg = img + ".part";
        ASSERT_TRUE(open_images(img, pimg, c.total, rec));
        // Old bytes over everything up to a few clusters past the system area, in both images.
        const std::vector<uint8_t> old(512 * 64, 0xa5);
        for (uint64_t sec = 0; sec < rec.first_sector + system + 4ull * rec.spc; sec += 64) {
            ASSERT_EQ(put(g_image, old.data(), sec, 64), 0);
            if (sec >= rec.first_sector) {
                ASSERT_EQ(put(g_part, old.data(), sec - rec.first_sector, 64), 0);
            }
        }
        g_written = 0;
        int rval = -1;
        sim::run_in_task([&] {
            comsvc_init();
            rval = sdprf_write_volume(&rec, image_write);
        });
        uint8_t gap[512] = {};
        ASSERT_EQ(fseeko(g_image, off_t(rec.first_sector - 1) * 512, SEEK_SET), 0);
        ASSERT_EQ(std::fread(gap, 1, sizeof gap, g_image), sizeof gap);
        std::fclose(g_image);
        std::fclose(g_part);
        ASSERT_EQ(rval, 0) << c.name;
        // The partition record, then the boot sectors written over the cleared reserved area
        // (three, and their backups on FAT32).
        const uint64_t boot = rec.fat_bits == 32 ? 6 : 1;
        EXPECT_EQ(g_written, 1 + system + boot) << c.name;
        EXPECT_EQ(gap[0], 0xa5) << c.name << ": the sector before the volume is no volume's";
        const std::string fsck = run("fsck.fat -n " + pimg);
        EXPECT_EQ(fsck.find("EXIT"), std::string::npos) << c.name << "\n" << fsck;
        const std::string dir = run("mdir -i " + pimg + " ::");
        EXPECT_NE(dir.find("No files"), std::string::npos) << c.name << "\n" << dir;
        if (!HasFailure()) {
            std::filesystem::remove(img);
            std::filesystem::remove(pimg);
        }
    }
}

TEST(SdLayoutOptions, fat32_option_starts_one_track_in)
{
    fatfmt_param_t rec{};
    ASSERT_EQ(sdprf_layout(1024 * 2048, "fat32", 3, &rec), 0);
    EXPECT_EQ(rec.first_sector, 63u);
    EXPECT_EQ(rec.part_type, 0x0b);
    EXPECT_EQ(rec.spc, 8);
}

TEST(SdLayoutOptions, geometry_by_size)
{
    struct Case { uint32_t total; uint16_t heads, spt; };
    for (const Case& c : {Case{2097152, 64, 63}, Case{524288, 16, 32}, Case{4096, 2, 16}, Case{134217728, 128, 63}}) {
        uint16_t h = 0, s = 0;
        sdprf_geometry(c.total, &h, &s);
        EXPECT_EQ(h, c.heads) << c.total;
        EXPECT_EQ(s, c.spt) << c.total;
    }
}

TEST(SdLayoutOptions, card_too_small_for_any_layout_is_refused)
{
    fatfmt_param_t rec{};
    EXPECT_EQ(sdprf_layout(40, "", 3, &rec), -1);
}

} // namespace sdprf_layout_test
