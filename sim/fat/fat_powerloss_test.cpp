// Power loss: the image stops taking writes after the N-th sector write, for many N across a
// scenario of directory and file writes. fsck.fat may then find lost clusters (and a stale free
// count, FSINFO being a hint), and the file being written at the cut may be shorter than its
// chain; never cross-links, broken directories or damaged files that were closed before the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "sim/fat/fat_test_disk.h"
#include "tests/support/file_bytes.h"

using namespace fat_test;

namespace fat_powerloss_test {

struct Marks {
    uint64_t a_closed = 0, c_closed = 0, total = 0;
    // The open file's syncs: {writes when pf_fsync returned, bytes written before it}.
    std::vector<std::pair<uint64_t, size_t>> b_synced;
};

// The scenario; returns the write counts at which each file was closed.
Marks scenario(ImageDisk& disk, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
               const std::vector<uint8_t>& c)
{
    Marks m;
    pf_mkdir("D:\\DCIM");
    PF_FILE* f = pf_fopen("D:\\DCIM\\first clip.mp4", "w");
    if (f) {
        pf_fwrite(a.data(), 1, uint32_t(a.size()), f);
        if (pf_fclose(f) == 0)
            m.a_closed = disk.writes;
    }
    f = pf_fopen("D:\\DCIM\\second clip being recorded.mp4", "w");
    for (size_t off = 0; f && off < b.size(); off += 24576) {
        pf_fwrite(b.data() + off, 1, uint32_t(std::min<size_t>(24576, b.size() - off)), f);
        if (off % 65536 < 24576 && pf_fsync(f) == 0)
            m.b_synced.emplace_back(disk.writes, std::min<size_t>(off + 24576, b.size()));
    }
    pf_mkdir("D:\\DCIM\\EVENT");
    PF_FILE* g = pf_fopen("D:\\DCIM\\EVENT\\gps log.txt", "w");
    if (g) {
        pf_fwrite(c.data(), 1, uint32_t(c.size()), g);
        if (pf_fclose(g) == 0)
            m.c_closed = disk.writes;
    }
    PF_FILE* t = pf_fopen("D:\\temp.bin", "w");
    if (t) {
        pf_fwrite(c.data(), 1, uint32_t(c.size()), t);
        pf_fclose(t);
        pf_remove("D:\\temp.bin");
    }
    if (f)
        pf_fclose(f);
    pf_unmount('D', PF_UNMOUNT_NORMAL);
    m.total = disk.writes;
    return m;
}

// Lines of an fsck.fat -n report that a cut may leave.
std::string unexpected_lines(const std::string& report)
{
    static const std::regex ok(
        "^(fsck\\.fat .*|.*: \\d+ files, \\d+/\\d+ clusters|Checking .*|Reclaimed .*|Free cluster summary .*"
        "|Leaving filesystem unchanged\\.|.*unused cluster.*|\\s*$"
        "|/DCIM/second clip being recorded\\.mp4|\\s+File size is \\d+ bytes, cluster chain length is \\d+ bytes\\."
        "|\\s+Truncating file to \\d+ bytes\\.|FATs differ but appear to be intact\\.|\\s+Using first FAT\\.|\\s+Auto-correcting\\."
        "|\\s*Free cluster summary uninitialized.*|\\s*\\(should be.*\\)|.*Auto-setting.*)");
    std::istringstream in(report);
    std::string line, bad;
    while (std::getline(in, line))
        if (!std::regex_match(line, ok))
            bad += line + "\n";
    return bad;
}

std::vector<uint8_t> read_host_image(const std::string& path)
{
    return test_support::file_bytes<std::vector<uint8_t>>(path);
}

// Files written onto an image (folders made first), the volume unmounted after.
void put_files(const std::string& img, const std::vector<const char*>& folders,
               const std::vector<std::pair<const char*, const std::vector<uint8_t>*>>& files)
{
    reset_fat();
    ImageDisk disk(img);
    ASSERT_EQ(disk.attach('D'), 0);
    for (const char* d : folders)
        ASSERT_EQ(pf_mkdir(d), 0);
    for (const auto& [name, bytes] : files) {
        PF_FILE* f = pf_fopen(name, "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pf_fwrite(bytes->data(), 1, uint32_t(bytes->size()), f), bytes->size());
        ASSERT_EQ(pf_fclose(f), 0);
    }
    pf_unmount('D', PF_UNMOUNT_NORMAL);
}

// A copy of base whose disk stops taking writes after the n-th of op's (n -1: none): its path.
std::string cut_copy(const std::string& dir, const std::string& base, int64_t n, const std::function<void(ImageDisk&)>& op)
{
    reset_fat();
    const std::string img = dir + "/cut.img";
    run("cp --sparse=always " + base + " " + img);
    ImageDisk disk(img);
    if (disk.attach('D') == 0) {
        disk.cut_after = n;
        op(disk);
    }
    return img;
}

class PowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(PowerLoss, CutsLeaveAtMostLostClusters)
{
    const std::string dir = temp_dir();
    const int fat = GetParam();
    const std::string base = make_image(dir, "base.img", fat, fat == 32 ? 288 * 1024 : 16 * 1024, fat == 32 ? "-s 8" : "");
    ASSERT_FALSE(base.empty());
    const auto a = pattern_bytes(150000, 1), b = pattern_bytes(200000, 2), c = pattern_bytes(7000, 3);
    Marks full;
    {
        reset_fat();
        const std::string img = dir + "/full.img";
        run("cp --sparse=always " + base + " " + img);
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        full = scenario(disk, a, b, c);
        ASSERT_EQ(fsck_report(img), "");
    }
    ASSERT_GT(full.total, 20u);
    std::vector<uint64_t> cuts;
    for (uint64_t n = 0; n < full.total; n += std::max<uint64_t>(1, full.total / 45))
        cuts.push_back(n);
    for (uint64_t n : {full.a_closed - 1, full.a_closed, full.c_closed - 1, full.c_closed})
        cuts.push_back(n);
    ASSERT_GE(full.b_synced.size(), 3u);
    for (const auto& [writes, bytes] : full.b_synced)
        cuts.push_back(writes);
    int mismatches = 0;
    for (uint64_t n : cuts) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        reset_fat();
        const std::string img = dir + "/cut.img";
        run("cp --sparse=always " + base + " " + img);
        {
            ImageDisk disk(img);
            ASSERT_EQ(disk.attach('D'), 0);
            disk.cut_after = int64_t(n);
            scenario(disk, a, b, c);
        }
        std::string report;
        run("/usr/sbin/fsck.fat -n " + img, &report);
        EXPECT_EQ(unexpected_lines(report), "") << report;
        mismatches += report.find("cluster chain length") != std::string::npos;
        if (n >= full.a_closed) {
            ::unlink((dir + "/a.out").c_str());
            mtools("mcopy -n -i " + img + " \"::/DCIM/first clip.mp4\" " + dir + "/a.out");
            EXPECT_TRUE(read_host_image(dir + "/a.out") == a);
        }
        // A cut after a sync leaves the open file whole up to the synced bytes.
        size_t synced = 0;
        for (const auto& [writes, bytes] : full.b_synced)
            if (writes <= n)
                synced = bytes;
        if (synced) {
            ::unlink((dir + "/b.out").c_str());
            mtools("mcopy -n -i " + img + " \"::/DCIM/second clip being recorded.mp4\" " + dir + "/b.out");
            const auto got = read_host_image(dir + "/b.out");
            ASSERT_GE(got.size(), synced);
            EXPECT_TRUE(std::equal(b.begin(), b.begin() + long(synced), got.begin()));
        }
        if (n >= full.c_closed) {
            ::unlink((dir + "/c.out").c_str());
            mtools("mcopy -n -i " + img + " \"::/DCIM/EVENT/gps log.txt\" " + dir + "/c.out");
            EXPECT_TRUE(read_host_image(dir + "/c.out") == c);
        }
    }
    // Only a cut between the link sector and the entry sector of a write-back leaves the
    // recording file's chain and size apart: a small share of the cuts.
    std::printf("%d of %zu cuts left the file being written with a chain longer than its size\n", mismatches,
                cuts.size());
    EXPECT_LE(mismatches, int(cuts.size()) / 8);
    run("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(Fat, PowerLoss, ::testing::Values(16, 32),
                         [](const auto& info) { return "fat" + std::to_string(info.param); });

// A tail cut (pf_cdelete to the end) cut by a power loss at any of its writes leaves a file that
// opens, holds its first clusters and at most clusters past its size: the size is written before
// the chain ends.
TEST(PowerLossTail, ACutTailLeavesTheSizeWithinTheChain)
{
    const std::string dir = temp_dir();
    const std::string base = make_image(dir, "base.img", 16, 16 * 1024, "-s 4");
    ASSERT_FALSE(base.empty());
    const auto data = pattern_bytes(40000, 9);
    put_files(base, {}, {{"D:\\clip.mp4", &data}});
    constexpr uint32_t CB = 2048, KEEP = 2 * CB;
    for (int64_t n = 0; n < 8; ++n) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        const std::string img = cut_copy(dir, base, n, [&](ImageDisk&) { pf_cdelete("D:\\clip.mp4", KEEP, 20 * CB); });
        reset_fat();
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        PF_FILE* f = pf_fopen("D:\\clip.mp4", "r");
        ASSERT_NE(f, nullptr) << "the file no longer opens";
        std::vector<uint8_t> back(KEEP);
        EXPECT_EQ(pf_fread(back.data(), 1, KEEP, f), KEEP);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        pf_fclose(f);
        pf_unmount('D', PF_UNMOUNT_NORMAL);
    }
    run("rm -rf " + dir);
}

// A division, a combination or a rename cut by a power loss after any of its sector writes: the
// next mount finds the file system as it was before the operation or as it is after it, never a
// chain that no entry owns (the moved clusters' data gone) nor two entries sharing clusters. The
// volumes are FAT16 and FAT32 as mkfs.fat makes them, with a spare reserved sector; long names in
// a folder.
enum class relink_op { divide, combine, rename };
struct relink_case {
    const char* name;
    int fat;
    relink_op op;
};
const relink_case RELINKS[] = {
    {"divide_fat16", 16, relink_op::divide},   {"divide_fat32", 32, relink_op::divide},
    {"combine_fat16", 16, relink_op::combine}, {"combine_fat32", 32, relink_op::combine},
    {"rename_fat16", 16, relink_op::rename},   {"rename_fat32", 32, relink_op::rename},
};

std::vector<uint8_t> card_file(const std::string& img, const std::string& dir, const char* name)
{
    ::unlink((dir + "/out.bin").c_str());
    const std::string out = mtools("mcopy -n -i " + img + " \"::/DCIM/" + name + "\" " + dir + "/out.bin");
    if (out.find("not found") != std::string::npos)
        return {};
    return read_host_image(dir + "/out.bin");
}

TEST(PowerLossRelink, ACutClusterOperationIsWholeOrDoneAfterTheNextMount)
{
    const std::string dir = temp_dir();
    constexpr uint32_t CB = 4096, CUT = 5 * CB;
    const auto a = pattern_bytes(12 * CB + 300, 4), b = pattern_bytes(7 * CB + 11, 5);
    for (const relink_case& k : RELINKS) {
        SCOPED_TRACE(k.name);
        const std::string base = make_image(dir, "base.img", k.fat, k.fat == 32 ? 288 * 1024 : 16 * 1024, "-s 8");
        ASSERT_FALSE(base.empty());
        put_files(base, {"D:\\DCIM"},
                  {{"D:\\DCIM\\first clip of the drive.mp4", &a}, {"D:\\DCIM\\second clip of the drive.mp4", &b}});
        const char* first = "D:\\DCIM\\first clip of the drive.mp4";
        const auto op = [&] {
            switch (k.op) {
            case relink_op::divide: return pf_divide(first, "D:\\DCIM\\the new name.mp4", CUT);
            case relink_op::combine: return pf_combine(first, "D:\\DCIM\\second clip of the drive.mp4");
            case relink_op::rename: return pf_rename(first, "the new name.mp4");
            }
            return -1;
        };
        // The states before and after, as files on the card: first, second, the new name.
        std::vector<uint8_t> a_padded = a;
        a_padded.resize(13 * CB);
        a_padded.insert(a_padded.end(), b.begin(), b.end());
        const std::vector<std::vector<uint8_t>> before = {a, b, {}};
        using files = std::vector<std::vector<uint8_t>>;
        const files after = k.op == relink_op::divide  ? files{{a.begin(), a.begin() + CUT}, b, {a.begin() + CUT, a.end()}}
                            : k.op == relink_op::combine ? files{a_padded, {}, {}}
                                                         : files{{}, b, a};
        uint64_t total = 0;
        for (int64_t n = -1; n < int64_t(total) || n < 0; ++n) {
            SCOPED_TRACE("cut after write " + std::to_string(n));
            const std::string img = cut_copy(dir, base, n, [&](ImageDisk& disk) {
                const int r = op();
                if (n < 0) {
                    ASSERT_EQ(r, 0);
                    total = disk.writes;
                }
            });
            ASSERT_GT(total, 3u);
            // The next start: a mount, one call.
            {
                reset_fat();
                ImageDisk disk(img);
                ASSERT_EQ(disk.attach('D'), 0);
                PF_STAT st{};
                pf_fstat("D:\\DCIM\\first clip of the drive.mp4", &st);
                pf_unmount('D', PF_UNMOUNT_NORMAL);
            }
            std::string report;
            run("/usr/sbin/fsck.fat -n " + img, &report);
            EXPECT_EQ(unexpected_lines(report), "") << report;
            const std::vector<std::vector<uint8_t>> got = {card_file(img, dir, "first clip of the drive.mp4"),
                                                           card_file(img, dir, "second clip of the drive.mp4"),
                                                           card_file(img, dir, "the new name.mp4")};
            EXPECT_TRUE(got == before || got == after)
                << "sizes " << got[0].size() << " " << got[1].size() << " " << got[2].size();
        }
    }
    run("rm -rf " + dir);
}

// A write that grows a file past a cluster boundary, cut after any of its sector writes, may leave
// the chain a cluster longer than the size; the cluster operations take such a file (the clusters
// past its size go, as fsck would truncate them) instead of refusing it for good.
TEST(PowerLossRelink, AChainLongerThanItsSizeIsTrimmedByTheNextClusterOperation)
{
    const std::string dir = temp_dir();
    const std::string base = make_image(dir, "base.img", 16, 16 * 1024, "-s 8");
    ASSERT_FALSE(base.empty());
    constexpr uint32_t CB = 4096;
    const auto a = pattern_bytes(3 * CB, 6), b = pattern_bytes(2 * CB + 5, 7);
    put_files(base, {}, {{"D:\\a.bin", &a}, {"D:\\b.bin", &b}});
    int longer = 0;
    for (int64_t n = 0; n < 6; ++n) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        const std::string img = cut_copy(dir, base, n, [&](ImageDisk&) {
            PF_FILE* f = pf_fopen("D:\\a.bin", "r+");
            ASSERT_NE(f, nullptr);
            pf_fseek(f, int32_t(a.size()), PF_SEEK_SET);
            pf_fwrite("grown", 1, 5, f);
            pf_fclose(f);
        });
        std::string report;
        run("/usr/sbin/fsck.fat -n " + img, &report);
        longer += report.find("cluster chain length") != std::string::npos;
        reset_fat();
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        EXPECT_EQ(pf_combine("D:\\a.bin", "D:\\b.bin"), 0) << pf_errnum();
        pf_unmount('D', PF_UNMOUNT_NORMAL);
        run("/usr/sbin/fsck.fat -n " + img, &report);
        EXPECT_EQ(unexpected_lines(report), "") << report;
        EXPECT_EQ(report.find("cluster chain length"), std::string::npos) << report;
    }
    EXPECT_GT(longer, 0) << "no cut left the chain longer than the size";
    run("rm -rf " + dir);
}

} // namespace fat_powerloss_test
