// The sector cache's read-ahead: how far one miss reads, that nothing it reads replaces a newer
// copy or outlives a write, a card pulled during the transfer, and its bound on memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim/fat/fat_internal.h"
#include "sim/fat/fat_test_disk.h"

using namespace fat_test;

namespace fat_cache_test {

class CacheAhead : public ::testing::Test {
public:
    void SetUp() override
    {
        reset_fat();
        dir = temp_dir();
        img = make_image(dir, "c.img", 16, 16 * 1024, "-s 4");   // 2 KB clusters: 64 entries each
        ASSERT_FALSE(img.empty());
        disk = std::make_unique<ImageDisk>(img);
        ASSERT_EQ(disk->attach('D'), 0);
        // Directory ONE of one cluster; TWO spans three adjacent clusters; in GAP a file's data
        // cluster sits between its first and second cluster.
        ASSERT_EQ(pf_mkdir("D:\\ONE"), 0);
        ASSERT_EQ(pf_mkdir("D:\\TWO"), 0);
        files("D:\\TWO", 150);
        ASSERT_EQ(pf_mkdir("D:\\GAP"), 0);
        files("D:\\GAP", 10);
        write("D:\\X.BIN", pattern_bytes(100, 1));
        files("D:\\GAP", 70, 10);
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
        ASSERT_EQ(fsck_report(img), "");
        ASSERT_TRUE(fresh());
        capacity = v->cache.capacity;
    }
    void TearDown() override
    {
        if (v)
            v->cache.capacity = capacity;   // the volume's record outlives the test
        disk.reset();
        run("rm -rf " + dir);
    }
    void files(const std::string& in, int n, int from = 0)
    {
        for (int i = from; i < from + n; ++i) {
            PF_FILE* f = pf_create((in + "\\F" + std::to_string(i) + ".TXT").c_str());
            ASSERT_NE(f, nullptr) << pf_errnum();
            ASSERT_EQ(pf_fclose(f), 0);
        }
    }
    void write(const char* path, const std::vector<uint8_t>& data)
    {
        PF_FILE* f = pf_fopen(path, "w");
        ASSERT_NE(f, nullptr) << pf_errnum();
        ASSERT_EQ(pf_fwrite(data.data(), 1, uint32_t(data.size()), f), data.size());
        ASSERT_EQ(pf_fclose(f), 0);
    }
    // The volume mounted afresh: an empty cache, the read counters at zero.
    bool fresh()
    {
        PF_STAT st{};
        if (pf_fstat("D:\\ONE", &st) != 0)
            return false;
        v = nullptr;
        for (int i = 0; i < PF_MAX_DRIVES; ++i)
            if (fat::vol(i).tbl == &disk->tbl)
                v = &fat::vol(i);
        if (!v || !v->mounted)
            return false;
        v->cache.clear();
        disk->reads = disk->read_sectors = 0;
        return true;
    }
    uint32_t first_cluster(const char* path)
    {
        PF_DTA dta{};
        EXPECT_EQ(pf_findfirst(path, PF_ATTR_ALL, &dta), 0);
        return dta.found.first_cluster;
    }
    uint32_t dir_sector(const char* path, uint32_t nth_cluster = 0, uint32_t at = 0)
    {
        uint32_t c = first_cluster(path);
        for (uint32_t i = 0; i < nth_cluster; ++i)
            EXPECT_EQ(fat::fat_get(*v, c, &c), 0);
        return v->g.cluster_sector(c) + at;
    }
    std::vector<uint8_t> on_image(uint32_t sector)
    {
        std::vector<uint8_t> b(512);
        const int fd = ::open(img.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b.data(), 512, off_t(v->g.part_start + sector) * 512), 512);
        ::close(fd);
        return b;
    }
    std::vector<uint8_t> got(uint32_t sector, fat::Kind kind)
    {
        const uint8_t* p = v->cache.get(sector, kind, false);
        return p ? std::vector<uint8_t>(p, p + 512) : std::vector<uint8_t>{};
    }
    std::string dir, img;
    std::unique_ptr<ImageDisk> disk;
    fat::Volume* v = nullptr;
    size_t capacity = 0;
};

TEST_F(CacheAhead, OneMissReadsTheRunAheadAndStopsWhereItShould)
{
    using fat::Kind;
    const uint32_t spc = 4;
    struct Case {
        const char* name;
        std::function<uint32_t(CacheAhead&)> sector;   // the sector asked for
        Kind kind;
        uint32_t sectors;                              // read in one request, from it on
        std::function<void(CacheAhead&)> before = {};   // sectors held before the miss
    };
    const uint32_t fat_ahead = fat::SectorCache::FAT_READ_AHEAD;
    const Case cases[] = {
        {"a one-cluster directory: its cluster", [](CacheAhead& t) { return t.dir_sector("D:\\ONE"); }, Kind::Dir, spc},
        {"inside a cluster: to its end", [](CacheAhead& t) { return t.dir_sector("D:\\ONE", 0, 3); }, Kind::Dir, 1},
        {"a contiguous chain: all three clusters", [](CacheAhead& t) { return t.dir_sector("D:\\TWO"); }, Kind::Dir,
         3 * spc},
        {"from its second cluster on", [](CacheAhead& t) { return t.dir_sector("D:\\TWO", 1, 2); }, Kind::Dir,
         2 * spc - 2},
        {"a chain broken by a file's cluster: the first cluster only",
         [](CacheAhead& t) { return t.dir_sector("D:\\GAP"); }, Kind::Dir, spc},
        {"the fixed root: to its end", [](CacheAhead& t) { return t.v->g.root_start + t.v->g.root_sectors - 5; },
         Kind::Dir, 5},
        {"the FAT's start", [](CacheAhead& t) { return t.v->g.reserved; }, Kind::Fat, fat_ahead},
        {"the FAT's last sectors: not past it",
         [](CacheAhead& t) { return t.v->g.reserved + t.v->g.fat_sectors - 3; }, Kind::Fat, 3},
        {"file data: one sector", [](CacheAhead& t) { return t.v->g.data_start + 40; }, Kind::Data, 1},
        {"a sector held already ends the run", [](CacheAhead& t) { return t.dir_sector("D:\\TWO"); }, Kind::Dir, 5,
         [](CacheAhead& t) { t.got(t.dir_sector("D:\\TWO", 1, 1), Kind::Dir); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fresh());
        const uint32_t s = c.sector(*this);   // may walk the FAT: counted from here on
        if (c.kind == Kind::Dir)
            got(v->g.reserved, Kind::Fat);   // the chain's links held: only the directory is read
        if (c.before)
            c.before(*this);
        const size_t held = v->cache.size();
        disk->reads = disk->read_sectors = 0;
        EXPECT_EQ(got(s, c.kind), on_image(s));
        EXPECT_EQ(disk->reads, 1u);
        EXPECT_EQ(disk->read_sectors, c.sectors);
        EXPECT_EQ(v->cache.size(), held + c.sectors);
        // What came in is the medium's, and asking for it reads nothing more.
        for (uint32_t i = 1; i < c.sectors; ++i)
            EXPECT_EQ(got(s + i, c.kind), on_image(s + i)) << i;
        EXPECT_EQ(disk->reads, 1u);
        EXPECT_TRUE(c.before || !v->cache.cached(s + c.sectors));
    }
}

// A sector changed here and not yet written back lies inside the run a later miss reads: the
// run stops before it and the change survives to the medium.
TEST_F(CacheAhead, ARunNeverReplacesAChangedSector)
{
    const uint32_t s = dir_sector("D:\\TWO");
    v->cache.clear();
    uint8_t* p = v->cache.get(s + 9, fat::Kind::Dir, true);   // entries 144 on: F142 first
    ASSERT_NE(p, nullptr);
    const std::vector<uint8_t> before = on_image(s + 9);
    ASSERT_EQ(before[11] & 0x01, 0);
    p[11] |= 0x01;   // F142 made read-only
    std::vector<uint8_t> changed = before;
    changed[11] |= 0x01;
    disk->reads = disk->read_sectors = 0;
    EXPECT_EQ(got(s, fat::Kind::Dir), on_image(s));
    EXPECT_EQ(disk->read_sectors, 9u);
    EXPECT_EQ(got(s + 9, fat::Kind::Dir), changed);
    EXPECT_EQ(disk->reads, 1u);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(on_image(s + 9), changed);
    EXPECT_NE(mtools("mattrib -i " + img + " ::TWO/F142.TXT").find("R"), std::string::npos);
    EXPECT_EQ(mtools("mattrib -i " + img + " ::TWO/F141.TXT").find("R"), std::string::npos);
}

// A directory read ahead, then removed; its clusters go to a file written in whole and partial
// sectors: the file reads back as written, not as the directory the cache once held.
TEST_F(CacheAhead, AWriteOverSectorsReadAheadIsWhatReadsBack)
{
    const uint32_t s = dir_sector("D:\\TWO");
    EXPECT_NE(got(s, fat::Kind::Dir), std::vector<uint8_t>{});
    ASSERT_TRUE(v->cache.cached(s + 11));
    const uint32_t freed = first_cluster("D:\\TWO");
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(pf_remove(("D:\\TWO\\F" + std::to_string(i) + ".TXT").c_str()), 0);
    ASSERT_EQ(pf_rmdir("D:\\TWO"), 0);
    v->next_free = freed;   // the allocator's hint, as a mount's FSINFO may leave it
    const std::vector<uint8_t> data = pattern_bytes(5 * 2048 + 700, 7);
    PF_FILE* f = pf_fopen("D:\\NEW.BIN", "w");
    ASSERT_NE(f, nullptr);
    for (size_t at = 0; at < data.size();) {   // pieces of uneven sizes: whole and partial sectors
        const uint32_t n = uint32_t(std::min<size_t>(data.size() - at, at % 3 ? 1300 : 3000));
        ASSERT_EQ(pf_fwrite(data.data() + at, 1, n, f), n);
        at += n;
    }
    ASSERT_EQ(pf_fclose(f), 0);
    ASSERT_EQ(first_cluster("D:\\NEW.BIN"), freed);   // it took those clusters
    f = pf_fopen("D:\\NEW.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> back(data.size());
    for (size_t at = 0; at < back.size();) {
        const uint32_t n = uint32_t(std::min<size_t>(back.size() - at, 333));
        ASSERT_EQ(pf_fread(back.data() + at, 1, n, f), n);
        at += n;
    }
    pf_fclose(f);
    EXPECT_EQ(back, data);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
}

// The card leaves during the run's transfer: nothing of it stays, the call fails; back in, the
// same sector reads right. A run the device refuses while the card stays gives the one sector.
TEST_F(CacheAhead, ACardPulledDuringTheRunLeavesNothingBehind)
{
    const uint32_t s = dir_sector("D:\\TWO");
    v->cache.clear();
    disk->before_read = [&](uint32_t, uint32_t count) {
        if (count > 1)
            disk->fail_reads = true;   // pulled
        return !disk->fail_reads;
    };
    EXPECT_EQ(v->cache.get(s, fat::Kind::Dir, false), nullptr);
    EXPECT_EQ(v->cache.size(), 0u);
    // Back in; now the device refuses runs only.
    disk->fail_reads = false;
    v->drive_err = 0;
    disk->before_read = [](uint32_t, uint32_t count) { return count == 1; };
    EXPECT_EQ(got(s, fat::Kind::Dir), on_image(s));
    EXPECT_FALSE(v->cache.cached(s + 1));
    EXPECT_EQ(v->drive_err, 0);
    disk->before_read = {};
    disk->reads = 0;
    EXPECT_EQ(got(s + 1, fat::Kind::Dir), on_image(s + 1));
    EXPECT_EQ(disk->reads, 1u);
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_TRUE(v->cache.cached(s + i)) << i;
}

// A cache of a few sectors: no run takes it past its bound, a run makes room only by dropping
// clean sectors (a changed one is written back only for the sector asked for, as without runs),
// and a whole scan still reads right.
TEST_F(CacheAhead, ARunStaysWithinTheCapacityAndWritesNothingBack)
{
    v->cache.capacity = 5;
    const uint32_t s = dir_sector("D:\\TWO");
    const uint32_t one = dir_sector("D:\\ONE");
    uint8_t* p = v->cache.get(one, fat::Kind::Dir, true);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(v->cache.size(), 5u);
    p[32 * 2 + 11] |= 0x01;   // first free slot's attribute: a change to write back
    const std::vector<uint8_t> changed(p, p + 512);
    uint32_t longest = 0;
    disk->before_read = [&](uint32_t, uint32_t count) {
        longest = std::max(longest, count);
        return true;
    };
    const uint64_t writes = disk->writes;
    EXPECT_EQ(got(s, fat::Kind::Dir), on_image(s));
    EXPECT_EQ(disk->writes, writes);
    EXPECT_TRUE(v->cache.cached(one));
    EXPECT_GT(longest, 1u);
    EXPECT_LE(v->cache.size(), 5u);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(got(s + i, fat::Kind::Dir), on_image(s + i)) << i;
        EXPECT_LE(v->cache.size(), 5u);
    }
    PF_DTA dta{};
    int n = 0;
    for (int r = pf_findfirst("D:\\TWO\\*.TXT", PF_ATTR_ALL, &dta); r == 0; r = pf_findnext(&dta))
        ++n;
    EXPECT_EQ(n, 150);
    EXPECT_LE(v->cache.size(), 5u);
    EXPECT_LE(longest, 5u);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(on_image(one), changed);
}

// Appends of uneven sizes: a sector past the file's end is never read from the card before it is
// written (the last, partial sector of each append included), and the file reads back whole.
TEST_F(CacheAhead, AppendsReadNothingPastTheEnd)
{
    const std::vector<uint8_t> data = pattern_bytes(9000, 3);
    PF_FILE* f = pf_fopen("D:\\APP.BIN", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pf_fwrite(data.data(), 1, 100, f), 100u);
    disk->reads = 0;
    for (size_t at = 100; at < data.size();) {
        const uint32_t n = uint32_t(std::min<size_t>(data.size() - at, 700 + at % 900));
        ASSERT_EQ(pf_fwrite(data.data() + at, 1, n, f), n);
        at += n;
    }
    EXPECT_EQ(disk->reads, 0u);
    ASSERT_EQ(pf_fclose(f), 0);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
    ::unlink((dir + "/app.out").c_str());
    mtools("mcopy -n -i " + img + " ::APP.BIN " + dir + "/app.out");
    std::vector<uint8_t> back(data.size() + 1);
    const int fd = ::open((dir + "/app.out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::read(fd, back.data(), back.size()), ssize_t(data.size()));
    ::close(fd);
    back.resize(data.size());
    EXPECT_EQ(back, data);
}

// A file whose chain zigzags with another's, read back and forth: every seek back (which walks on
// from the nearest position the open file marked on its chain) lands on the right bytes, also
// after the file was cut shorter and grew again, onto other clusters, while open.
TEST_F(CacheAhead, SeeksBackInALongFragmentedChainReadTheRightBytes)
{
    constexpr uint32_t CLUSTERS = 300, CB = 2048;
    std::vector<uint8_t> a = pattern_bytes(CLUSTERS * CB, 7), b = pattern_bytes(CB, 8);
    {
        PF_FILE* fa = pf_fopen("D:\\A.BIN", "w");
        PF_FILE* fb = pf_fopen("D:\\B.BIN", "w");
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        for (uint32_t i = 0; i < CLUSTERS; ++i) {
            ASSERT_EQ(pf_fwrite(a.data() + size_t(i) * CB, 1, CB, fa), CB);
            ASSERT_EQ(pf_fwrite(b.data(), 1, CB, fb), CB);
            // Each cluster reaches the FAT before the other file takes the next.
            ASSERT_EQ(pf_fsync(fa), 0);
            ASSERT_EQ(pf_fsync(fb), 0);
        }
        ASSERT_EQ(pf_fclose(fa), 0);
        ASSERT_EQ(pf_fclose(fb), 0);
    }
    uint32_t second = 0;
    ASSERT_EQ(fat::fat_get(*v, first_cluster("D:\\A.BIN"), &second), 0);
    ASSERT_NE(second, first_cluster("D:\\A.BIN") + 1); // the chain zigzags
    PF_FILE* f = pf_fopen("D:\\A.BIN", "r+");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got(100);
    uint32_t seed = 12345;
    const auto check = [&](uint32_t at) {
        ASSERT_EQ(pf_fseek(f, int32_t(at), PF_SEEK_SET), 0);
        ASSERT_EQ(pf_fread(got.data(), 1, 100, f), 100u) << at;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin() + at)) << at;
    };
    for (uint32_t at = 0; at + 100 <= a.size(); at += 4000)
        check(at);
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1103515245u + 12345u;
        check((seed >> 8) % uint32_t(a.size() - 100));
    }
    // Cut to 200 clusters and grown again: the marks past the cut named clusters given back.
    ASSERT_EQ(pf_fseek(f, int32_t(200 * CB), PF_SEEK_SET), 0);
    ASSERT_EQ(pf_truncate(f, 200 * CB), 0);
    // Another file takes the clusters given back, so the file grows onto others.
    {
        PF_FILE* fc = pf_fopen("D:\\C.BIN", "w");
        ASSERT_NE(fc, nullptr);
        const std::vector<uint8_t> c = pattern_bytes(100 * CB, 10);
        ASSERT_EQ(pf_fwrite(c.data(), 1, uint32_t(c.size()), fc), c.size());
        ASSERT_EQ(pf_fclose(fc), 0);
    }
    const std::vector<uint8_t> tail = pattern_bytes(100 * CB, 9);
    ASSERT_EQ(pf_fwrite(tail.data(), 1, uint32_t(tail.size()), f), tail.size());
    std::copy(tail.begin(), tail.end(), a.begin() + 200 * CB);
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1103515245u + 12345u;
        check((seed >> 8) % uint32_t(a.size() - 100));
    }
    ASSERT_EQ(pf_fclose(f), 0);
}

} // namespace fat_cache_test
