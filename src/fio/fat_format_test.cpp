/*
 * Checks the formatter without a card, comparing option results, sector bytes and FAT sizes with
 * fixed numbers or with capacities worked out in the test. Option parsing runs inside a simulated
 * task, and its messages are looked up in the core log. Writers are plain functions that record
 * sector numbers or fail, so the order of writes and the passing on of errors can be seen without
 * storage.
 */
#include "src/fio/fat_format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "tests/support/core_log_lines.h"
#include "src/fio/le_bytes.h"

namespace fat_format_test {

// One row per option string. The type, width and cluster size are compared only when result is 0,
// so refused rows leave them zero.
struct OptCase {
    const char* name;
    uint32_t mb;
    const char* opts;
    uint16_t medium;
    int result;
    uint16_t part_type, fat_bits, spc;
    const char* message;  // last line printed, or nullptr
};

// The spc rows hit opposite limits: at 300 MiB FAT32 allows at most 8 sectors per cluster, so 64
// is too large, while FAT16 with 16 reaches only 512 MiB, short of 3000. Medium 3 ignores the
// low-level options, and medium 0 tries the erase.
const OptCase OPTS[] = {
    {"small_drive_defaults_to_fat16_type4", 10, "", 3, 0, 4, 16, 2, nullptr},
    {"fat32_refused_below_32MiB", 10, "fat32", 3, -1, 0, 0, 0, "FAT32 can't support this disk size (10)"},
    {"fat12_refused_on_64MiB", 64, "fat12", 3, -1, 0, 0, 0, "FAT12 can't support this disk size (64)"},
    {"fat16_refused_above_4GiB", 5000, "FAT16", 3, -1, 0, 0, 0, "FAT16 can't support this disk size (5000)"},
    {"invalid_spc_falls_back_to_default", 64, "spc=3", 3, 0, 6, 16, 4, "invalid SecPerClus value 3"},
    {"fat32_300MiB_picks_8", 300, "FAT32", 3, 0, 0x0b, 32, 8, nullptr},
    {"spc_too_large_for_fat32", 300, "fat32,spc=64", 3, -1, 0, 0, 0, "Can't support this spc for this disk size!"},
    {"spc_too_small_for_fat16", 3000, "fat16,spc=16", 3, -1, 0, 0, 0, "Can't support this format for this disk size!"},
    {"low_level_option_ignored_on_sd", 300, "ll1", 3, 0, 0x0b, 32, 8, nullptr},
    {"low_level_option_fails_without_nand", 300, "ll2", 0, -2, 0, 0, 0, "low level 2 format failed"},
    {"bs_and_spc_parsed", 1024, "bs=8192,spc=16,fat32", 3, 0, 0x0b, 32, 16, nullptr},
    {"unknown_tokens_ignored", 100, "quick,,x", 3, 0, 6, 16, 4, nullptr},
};

class FatOpts : public testing::TestWithParam<OptCase> {};

TEST_P(FatOpts, parse)
{
    const OptCase& c = GetParam();
    sim::run_in_task([&] {
        comsvc_init();
        fatfmt_param_t p{};
        // Set before the call because the parser reads it to decide whether ll options count.
        p.ll_target = c.medium;
        const int r = fat_parse_format_opts(c.mb, c.opts, &p);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(p.part_type, c.part_type);
            EXPECT_EQ(p.fat_bits, c.fat_bits);
            EXPECT_EQ(p.spc, c.spc);
        }
        if (c.message) {
            bool found = false;
            // Searches several lines for a substring, so prefixes and neighbouring output do not
            // matter.
            for (const std::string& l : core_log_tail(4))
                found |= l.find(c.message) != std::string::npos;
            EXPECT_TRUE(found) << c.message;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(cases, FatOpts, testing::ValuesIn(OPTS),
                         [](const testing::TestParamInfo<OptCase>& i) { return std::string(i.param.name); });

TEST(FatFormat, bs_option_gives_start)
{
    fatfmt_param_t p{};
    p.ll_target = 3;
    sim::run_in_task([&] { comsvc_init(); EXPECT_EQ(fat_parse_format_opts(1024, "bs=8192", &p), 0); });
    EXPECT_EQ(p.bs_pos, 8192u);
}

// Leaves the 16-bit total and FAT size zero, so the check has to take the 32-bit fields for every
// type. The number of FATs is fixed at 2.
std::array<uint8_t, 512> boot_sector(uint16_t bps, uint8_t spc, uint32_t total, uint32_t fat, uint16_t rsvd)
{
    std::array<uint8_t, 512> s{};
    put_le16(&s[11], bps);
    s[13] = spc;
    put_le16(&s[14], rsvd);
    s[16] = 2;
    put_le32(&s[32], total);
    put_le32(&s[36], fat);
    s[510] = 0x55;
    s[511] = 0xaa;
    return s;
}

// Cases fall on each side of the cluster limits: 7991 / 8 = 998 is FAT12, 99799 / 4 = 24949 is
// FAT16 and 197968 / 1 is FAT32. At 128 sectors per cluster, 7999799 / 128 = 62498 is still FAT16.
// The oversized FAT makes the count negative and yields 1.
TEST(FatFormat, boot_sector_check_by_cluster_count)
{
    struct Case { const char* name; std::array<uint8_t, 512> s; int type; };
    auto no_sig = boot_sector(512, 8, 100000, 100, 1);
    no_sig[511] = 0;
    const Case cases[] = {
        {"fat12", boot_sector(512, 8, 8000, 4, 1), 1},
        {"fat16", boot_sector(512, 4, 100000, 100, 1), 6},
        {"fat32", boot_sector(512, 1, 200000, 1000, 32), 11},
        {"spc128_512_bytes_passes", boot_sector(512, 128, 8000000, 100, 1), 6},
        {"spc128_1024_bytes_refused", boot_sector(1024, 128, 8000000, 100, 1), 0},
        {"spc3_refused", boot_sector(512, 3, 8000, 4, 1), 0},
        {"bps_500_refused", boot_sector(500, 8, 8000, 4, 1), 0},
        {"no_signature", no_sig, 0},
        {"fat_larger_than_volume", boot_sector(512, 8, 10, 0xffffffff, 1), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fat_check_boot_sector(c.s.data()), c.type) << c.name;
}

// Shared with record_write because the writer is a plain function pointer and cannot capture; a
// test must clear it before use.
std::vector<uint32_t> g_written;
int record_write(const uint8_t*, uint32_t sector, uint32_t count)
{
    // Runs are expanded to single sectors, so the expected list does not depend on how writes are
    // grouped.
    for (uint32_t i = 0; i < count; ++i)
        g_written.push_back(sector + i);
    return 0;
}

TEST(FatFormat, fat32_boot_area_written_twice)
{
    fatfmt_param_t p{};
    p.first_sector = 100;
    p.fat_bits = 32;
    p.spc = 8;
    p.sectors = 300 * 2048;
    g_written.clear();
    EXPECT_EQ(fat_write_boot_sectors(&p, record_write), 0);
    // Each sector is followed at once by its copy 6 further on: boot, FSINFO, then the sector
    // holding only a signature.
    EXPECT_EQ(g_written, (std::vector<uint32_t>{100, 106, 101, 107, 102, 108}));
}

int failing_write(const uint8_t*, uint32_t, uint32_t) { return -7; }

// FAT16 makes a single write, so -7 comes from the boot sector itself.
TEST(FatFormat, failing_writer_ends_boot_area_with_its_code)
{
    fatfmt_param_t p{};
    p.fat_bits = 16;
    p.spc = 4;
    EXPECT_EQ(fat_write_boot_sectors(&p, failing_write), -7);
}

// Each size must hold entries for the clusters left after two FATs are taken out. The second check
// also subtracts 1 reserved and 16 root sectors and adds the two reserved entries. FAT12 with 4000
// sectors gives 3 from both functions: 1024 entries against 998 and 996.
TEST(FatFormat, fat_sizes_cover_their_clusters)
{
    struct Case { uint32_t bits, total, spc; };
    for (const Case& c : {Case{12, 4000, 4}, Case{16, 131072, 4}, Case{32, 7744512, 8}, Case{32, 100000, 1}}) {
        const uint32_t s = fat_size_by_count(c.bits, c.total / c.spc, c.spc);
        const uint32_t cap = c.bits == 12 ? s * 1024 / 3 : c.bits == 16 ? s * 256 : s * 128;
        EXPECT_GE(cap, (c.total - s * 2) / c.spc) << c.bits << " " << c.total;
        const uint32_t a = fat_size_by_clusters(c.bits, c.total, 1, 16, c.spc);
        const uint32_t cap2 = c.bits == 12 ? a * 1024 / 3 : c.bits == 16 ? a * 256 : a * 128;
        EXPECT_GE(cap2, (c.total - 17 - 2 * a) / c.spc + 2) << c.bits << " " << c.total;
    }
}

// With 63 sectors per track, LBA 63 is the first sector of the second track, hence head 1, sector
// 1, cylinder 0. Start and length add up to last_sector + 1, as fat_build_mbr expects of its
// caller.
TEST(FatFormat, mbr_entry)
{
    fatfmt_param_t p{};
    p.first_sector = 63;
    p.last_sector = 2097151;
    p.sectors = 2097152 - 63;
    p.heads = 64;
    p.spt = 63;
    p.part_type = 6;
    std::array<uint8_t, 512> b{};
    fat_build_mbr(&p, b.data());
    EXPECT_EQ(b[446], 0x80);
    EXPECT_EQ(b[447], 1);   // head 1
    EXPECT_EQ(b[448], 1);   // sector 1
    EXPECT_EQ(b[449], 0);
    EXPECT_EQ(b[450], 6);
    EXPECT_EQ(get_le32(&b[454]), 63u);
    EXPECT_EQ(get_le32(&b[458]), 2097152u - 63);
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xaa);
}

} // namespace fat_format_test
