// Bad input: names and paths the layer must refuse, and images whose boot sector, FAT or
// directories are damaged. Each gives a clear error number; nothing crashes and nothing else on
// the image changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sim/fat/fat_test_disk.h"

using namespace fat_test;

namespace fat_badinput_test {

// Damages a FAT16 image, or asks for things that must be refused, then drives the layer through
// its pf_ calls and checks both the error number and the image. SetUp builds the image with mtools
// and reads the geometry straight from the boot sector, so the offsets the tests patch do not
// depend on the layer under test. The damage tests keep a pristine copy and, for each case,
// restore it, patch a few bytes, then mount and probe inside an inner scope. The reference
// checksum never includes the layer's own work, so a differing sum afterwards means the layer
// wrote something.
std::string md5(const std::string& path)
{
    std::string out;
    run("md5sum " + path, &out);
    // Cuts off the file name md5sum prints after the 32 hex digits, so equal contents compare
    // equal whatever their path.
    return out.substr(0, 32);
}

void poke(const std::string& img, uint64_t off, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
    ::close(fd);
}

// EXPECT, not ASSERT: gtest's fatal assertions return without a value and so compile only in void
// functions. After a short read the test is marked failed and the bytes not read stay 0.
std::vector<uint8_t> peek(const std::string& img, uint64_t off, size_t n)
{
    std::vector<uint8_t> b(n);
    const int fd = ::open(img.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), n, off_t(off)), ssize_t(n));
    ::close(fd);
    return b;
}

// FAT fields are little-endian, so the low byte goes first: 4096 is 0x1000 and gives {0x00, 0x10}.
std::vector<uint8_t> le16v(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32v(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A FAT16 image with GOOD.BIN, DATA.BIN (3 clusters) and directory SUB holding IN.TXT.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_fat();
        dir = temp_dir();
        img = make_image(dir, "v.img", 16, 32 * 1024, "-s 4");
        ASSERT_FALSE(img.empty());
        good = pattern_bytes(5000, 1);
        {
            // The stream is a temporary that closes at the end of its statement, so the file is
            // complete before mcopy reads it.
            std::ofstream(dir + "/good", std::ios::binary).write(reinterpret_cast<const char*>(good.data()), 5000);
            const auto d = pattern_bytes(3 * 2048, 2);
            std::ofstream(dir + "/data", std::ios::binary).write(reinterpret_cast<const char*>(d.data()), 3 * 2048);
        }
        mtools("mcopy -i " + img + " " + dir + "/good ::/GOOD.BIN");
        mtools("mcopy -i " + img + " " + dir + "/data ::/DATA.BIN");
        mtools("mmd -i " + img + " ::/SUB");
        mtools("mcopy -i " + img + " " + dir + "/good ::/SUB/IN.TXT");
        // The image must start without complaints, or a later report could not be blamed on the
        // layer.
        ASSERT_EQ(fsck_report(img), "");
        const auto bs = peek(img, 0, 64);
        reserved = bs[14] | (bs[15] << 8);
        fat_sectors = bs[22] | (bs[23] << 8);
        // The fixed root follows the reserved sectors and all FAT copies. With 4 reserved sectors
        // and two FATs of 64 sectors it would start at sector 132, byte 67584.
        root = (reserved + bs[16] * fat_sectors) * 512ull;
        root_entries = bs[17] | (bs[18] << 8);
    }
    void TearDown() override { run("rm -rf " + dir); }
    // Offset of a root entry by its short name.
    uint64_t root_entry(const char* name11)
    {
        // Names are compared in their on-disk form: 11 bytes, upper case, padded with blanks,
        // without the dot.
        for (uint32_t i = 0; i < root_entries; ++i) {
            const auto e = peek(img, root + i * 32, 11);
            if (std::memcmp(e.data(), name11, 11) == 0)
                return root + i * 32;
        }
        ADD_FAILURE() << name11;
        return 0;
    }
    uint32_t first_cluster(const char* name11)
    {
        const auto e = peek(img, root_entry(name11), 32);
        return e[26] | (e[27] << 8);
    }
    // Points into the first FAT copy only, so a patch here leaves the others as they were. Entries
    // are 2 bytes: with 4 reserved sectors, cluster 5 is at 2048 + 10 = 2058.
    uint64_t fat_entry(uint32_t c) { return reserved * 512ull + c * 2; }
    // Mounts; the good file reads back intact.
    void expect_good_intact()
    {
        PF_FILE* f = pf_fopen("D:\\GOOD.BIN", "r");
        ASSERT_NE(f, nullptr) << pf_errnum();
        std::vector<uint8_t> got(6000);
        // Asking for 6000 bytes and getting 5000 shows that the read stops at the file's size, not
        // at the end of its third cluster (6144).
        EXPECT_EQ(pf_fread(got.data(), 1, 6000, f), 5000u);
        got.resize(5000);
        EXPECT_TRUE(got == good);
        pf_fclose(f);
    }
    std::string dir, img;
    std::vector<uint8_t> good;
    uint32_t reserved = 0, fat_sectors = 0, root_entries = 0;
    uint64_t root = 0;
};

TEST_F(BadInput, NamesAndPathsRefused)
{
    ImageDisk disk(img);
    ASSERT_EQ(disk.attach('D'), 0);
    const std::string long256 = "D:\\" + std::string(256, 'n');
    // Each part has only 100 characters, far below the 256 of the name above, so it is the whole
    // path, 305 characters, that is too long.
    const std::string path300 = "D:\\" + std::string(100, 'a') + "\\" + std::string(100, 'b') + "\\" + std::string(100, 'c');
    struct Case {
        std::string path;
        int32_t err;
    } cases[] = {
        {long256, PF_ENAMETOOLONG},     {path300, PF_ENAMETOOLONG},   {"D:\\a*b.txt", PF_EILSEQ},
        {"D:\\a?b.txt", PF_EILSEQ},     {"D:\\a<b", PF_EILSEQ},       {"D:\\a|b", PF_EILSEQ},
        {"D:\\a\"b", PF_EILSEQ},        {"D:\\x:y", PF_EILSEQ},       {"D:\\ctl\x01.txt", PF_EILSEQ},
        {"D:\\trailing.", PF_EILSEQ},   {"", PF_EINVAL},              {"D:\\missing\\x.txt", PF_ENOENT},
        {"D:\\GOOD.BIN\\x.txt", PF_ENOTDIR}, {"Q:\\x.txt", PF_ENODRIVE}, {"E:\\x.txt", PF_ENODRIVE},
        {"D:\\SUB", PF_EISDIR},         {"D:\\", PF_EISDIR},
    };
    for (const Case& c : cases) {
        // Mode "w" would create a missing file, so PF_ENOENT for D:\missing\x.txt is about the
        // missing directory, not about the file.
        EXPECT_EQ(pf_fopen(c.path.c_str(), "w"), nullptr) << c.path;
        EXPECT_EQ(pf_errnum(), c.err) << c.path;
    }
    EXPECT_EQ(pf_mkdir("D:\\SUB"), -1);
    EXPECT_EQ(pf_errnum(), PF_EEXIST);
    EXPECT_EQ(pf_rmdir("D:\\"), -1);
    EXPECT_EQ(pf_errnum(), PF_EPERM);
    EXPECT_EQ(pf_remove("D:\\SUB"), -1);
    EXPECT_EQ(pf_errnum(), PF_EISDIR);
    EXPECT_EQ(pf_fopen("D:\\nothing.txt", "r"), nullptr);
    EXPECT_EQ(pf_errnum(), PF_ENOENT);
    EXPECT_EQ(pf_fread(nullptr, 1, 1, nullptr), 0u);
    EXPECT_EQ(pf_errnum(), PF_EBADF);
    // Memory that never was a handle must be answered with PF_EBADF, just like the null handle
    // above.
    int junk[8] = {};
    EXPECT_EQ(pf_fclose(reinterpret_cast<PF_FILE*>(junk)), -1);
    EXPECT_EQ(pf_errnum(), PF_EBADF);
    expect_good_intact();
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
}

TEST_F(BadInput, CorruptBootSectorsRefusedWithoutWriting)
{
    // The cases reach different checks of the mount. The signature, sector size, cluster size,
    // reserved and FAT count cases already fail looks_like_boot_sector; the rest fail parse_bpb. A
    // FAT of 1 sector, for example, holds 256 entries, while a FAT16 volume has at least 4085
    // clusters.
    struct Case {
        const char* what;
        uint64_t off;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no signature", 510, {0, 0}},
        {"bytes per sector 0", 11, le16v(0)},
        {"bytes per sector 4096", 11, le16v(4096)},
        {"sectors per cluster 3", 13, {3}},
        {"no reserved sectors", 14, le16v(0)},
        {"no FATs", 16, {0}},
        {"nine FATs", 16, {9}},
        {"FAT size 0", 22, le16v(0)},
        {"FAT far too small", 22, le16v(1)},
        {"more sectors than the disk", 32, le32v(0x7fffffff)},
        {"FATs larger than the volume", 22, le16v(0xffff)},
    };
    const std::string orig = dir + "/orig.img";
    run("cp " + img + " " + orig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("cp " + orig + " " + img);
        // parse_bpb looks at offset 32 only when the 16-bit total at offset 19 is 0; otherwise the
        // patch would go unread.
        if (c.off == 32)
            poke(img, 19, le16v(0));   // take the 32-bit total
        poke(img, c.off, c.bytes);
        const std::string before = md5(img);
        reset_fat();
        {
            ImageDisk disk(img);
            ASSERT_EQ(disk.attach('D'), 0);
            EXPECT_EQ(pf_mount('D'), -1);
            EXPECT_EQ(pf_errnum(), PF_EFORMAT);
            EXPECT_EQ(pf_fopen("D:\\GOOD.BIN", "r"), nullptr);
            EXPECT_EQ(pf_mkdir("D:\\X"), -1);
        }
        // Compared after the inner scope has destroyed the disk object, so anything written on the
        // way out counts too.
        EXPECT_EQ(md5(img), before);
    }
}

TEST_F(BadInput, DamagedFatAndEntriesGiveErrorsAndTouchNothingElse)
{
    const uint32_t data = first_cluster("DATA    BIN");
    const uint32_t sub = first_cluster("SUB        ");
    // Directory entries hold the first cluster at offset 26 and the size at 28. 0xfff0 is used as
    // a bad link because it lies past this volume's clusters yet below 0xfff8, where FAT16
    // end-of-chain marks begin. The looping directory expects PF_ENOENT: the search has to end and
    // report the name as not found.
    struct Case {
        const char* what;
        uint64_t off;
        std::vector<uint8_t> bytes;
        const char* victim;
        int32_t err;
    } cases[] = {
        {"loop in the chain", fat_entry(data + 2), le16v(data), "D:\\DATA.BIN", PF_ELOOP},
        {"link to a free cluster", fat_entry(data + 1), le16v(0x0000), "D:\\DATA.BIN", PF_EFORMAT},
        {"link past the volume", fat_entry(data + 1), le16v(0xfff0), "D:\\DATA.BIN", PF_EFORMAT},
        {"entry's cluster past the volume", root_entry("DATA    BIN") + 26, le16v(0xfff0), "D:\\DATA.BIN", PF_EFORMAT},
        {"size larger than the chain", root_entry("DATA    BIN") + 28, le32v(1 << 30), "D:\\DATA.BIN", PF_EFORMAT},
        {"directory past the volume", root_entry("SUB        ") + 26, le16v(0xfff0), "D:\\SUB\\IN.TXT", PF_EFORMAT},
        {"directory loop", fat_entry(sub), le16v(sub), "D:\\SUB\\NOPE.TXT", PF_ENOENT},
    };
    const std::string orig = dir + "/orig.img";
    run("cp " + img + " " + orig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("cp " + orig + " " + img);
        poke(img, c.off, c.bytes);
        const std::string before = md5(img);
        reset_fat();
        {
            ImageDisk disk(img);
            ASSERT_EQ(disk.attach('D'), 0);
            PF_FILE* f = pf_fopen(c.victim, "r");
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(pf_errnum(), c.err);
            if (f)
                pf_fclose(f);
            // The scan's outcome is not checked; it makes the layer walk the damaged directory as
            // well. The cap of 70000 keeps a listing that never ends from hanging the test.
            PF_DTA dta{};
            for (int r = pf_findfirst("D:\\SUB\\*.*", PF_ATTR_ALL, &dta), n = 0; r == 0 && n < 70000; ++n)
                r = pf_findnext(&dta);
            expect_good_intact();
            ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
        }
        // The unmount above is the normal one, so equal sums also show that no changed sector was
        // waiting to be written back.
        EXPECT_EQ(md5(img), before);
    }
}

// A relink record the card holds that no cluster operation of this layer wrote (links past the
// volume, a directory that is a file's data, clusters nobody owns): the mount goes on, no file
// changes, and nothing outside the record's sector is written.
TEST_F(BadInput, AStrayRelinkRecordChangesNoFile)
{
    // The record lives in the last reserved sector. With only one reserved sector that would be
    // sector 0, and the pokes below would overwrite the boot sector.
    ASSERT_GE(reserved, 2u) << "the volume has no spare reserved sector";
    const uint32_t data = first_cluster("DATA    BIN");
    // Position of GOOD.BIN in the root counted in 32-byte entries, so that the last case can pair
    // a real entry with clusters of DATA.BIN.
    const auto good_index = uint32_t((root_entry("GOOD    BIN") - root) / 32);
    const uint32_t FREL = 0x4c455246;
    struct Case {
        const char* what;
        std::vector<uint32_t> words; // after the magic: links, entry, drop
    } cases[] = {
        {"links past the volume", {0xfff0, 5, 0xfff1, 6, 0, 3, 0, 0, 0, 0, 0}},
        {"a file's data as the directory", {0, 0, 0, 0, data, 0, 0xfff0, 0xfff0, 1, data, 0xfff0}},
        {"clusters nobody owns", {0, 0, 0, 0, 0, 200, 1000, 1001, 7, 0, 1002}},
        {"a file's entry with another file's clusters", {0, 0, 0, 0, 0, good_index, data, data + 1, 7, 0, 1002}},
    };
    const uint64_t record = (reserved - 1) * 512ull;
    const std::string orig = dir + "/orig.img";
    run("cp " + img + " " + orig);
    // Hashes everything but the record's 512 bytes, which the mount may rewrite. tail counts bytes
    // from 1: for a record at 1536, head gives bytes 0 to 1535 and tail +2049 goes on at offset
    // 2048.
    const auto outside = [&](const std::string& path) {
        std::string out;
        run("(head -c " + std::to_string(record) + " " + path + "; tail -c +" + std::to_string(record + 513) + " " +
                path + ") | md5sum",
            &out);
        return out;
    };
    const std::string before = outside(orig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("cp " + orig + " " + img);
        // The magic and 11 words make 48 bytes; the rest of the sector stays as it was in the
        // image.
        std::vector<uint8_t> bytes = le32v(FREL);
        for (uint32_t w : c.words) {
            const auto b = le32v(w);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        poke(img, record, bytes);
        reset_fat();
        {
            ImageDisk disk(img);
            ASSERT_EQ(disk.attach('D'), 0);
            expect_good_intact();
            PF_FILE* f = pf_fopen("D:\\DATA.BIN", "r");
            ASSERT_NE(f, nullptr) << pf_errnum();
            std::vector<uint8_t> got(3 * 2048);
            EXPECT_EQ(pf_fread(got.data(), 1, uint32_t(got.size()), f), got.size());
            EXPECT_TRUE(got == pattern_bytes(3 * 2048, 2));
            pf_fclose(f);
            ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
        }
        EXPECT_EQ(outside(img), before);
        EXPECT_EQ(fsck_report(img), "");
    }
}

} // namespace fat_badinput_test
