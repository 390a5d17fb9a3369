// Round trips with the real tools on FAT12, FAT16 and FAT32 images: what this layer writes,
// fsck.fat finds clean and mtools reads back byte for byte; what mtools writes, this layer reads.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/fat/fat_test_disk.h"
#include "tests/support/file_bytes.h"

using namespace fat_test;

namespace fat_roundtrip_test {

// One volume to test: kib is its size in KiB, and big sets how much data is moved. The layer
// writes big bytes, then the tools copy in two files of big / 2 each.
struct Kind {
    const char* name;
    int fat;
    uint32_t kib;
    size_t big;   // size of the several-MB file
};

class RoundTrip : public ::testing::TestWithParam<Kind> {
protected:
    // A fatal assertion here skips the test body, but TearDown still runs and removes the folder.
    void SetUp() override
    {
        reset_fat();
        dir = temp_dir();
        img = make_image(dir, "v.img", GetParam().fat, GetParam().kib);
        ASSERT_FALSE(img.empty());
    }
    void TearDown() override { run("rm -rf " + dir); }
    // Returns the report instead of a flag, so that a comparison with "" prints what fsck.fat
    // found. With -n it only reports, leaving the image as the layer wrote it.
    std::string fsck()
    {
        std::string out;
        const int rc = run("/usr/sbin/fsck.fat -n " + img, &out);
        return rc == 0 ? "" : out;
    }
    // The UTF-8 locale lets non-ASCII names pass through the arguments and the listing. The exit
    // status is dropped: a failed copy shows later, when the bytes or the listing are compared.
    std::string mt(const std::string& args)
    {
        std::string out;
        run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + args, &out);
        return out;
    }
    std::string dir, img;
};

std::vector<uint8_t> read_host(const std::string& path)
{
    return test_support::file_bytes<std::vector<uint8_t>>(path);
}

TEST_P(RoundTrip, WhatWeWriteToolsReadAndWhatToolsWriteWeRead)
{
    const size_t big = GetParam().big;
    const auto data = pattern_bytes(big, 7);
    const auto small = pattern_bytes(1000, 3);
    {
        // The block ends the disk's life before the tools open the same image.
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        ASSERT_EQ(pf_mount('D'), 0) << pf_errnum();
        ASSERT_EQ(pf_mkdir("D:\\DCIM"), 0) << pf_errnum();
        ASSERT_EQ(pf_mkdir("D:\\DCIM\\100MEDIA"), 0);
        ASSERT_EQ(pf_mkdir_w(w(u"D:\\DCIM\\Ünïcødé Ordner").data()), 0) << pf_errnum();
        // several MB written in uneven pieces
        PF_FILE* f = pf_fopen("D:\\DCIM\\100MEDIA\\A long movie name.mp4", "w");
        ASSERT_NE(f, nullptr) << pf_errnum();
        // Pieces are 100000 to 107776 bytes, so writes start inside sectors: the first is 100000,
        // the second 100000 + 100000 % 7777 = 106676, and the last is whatever remains.
        for (size_t off = 0; off < big;) {
            const size_t n = std::min<size_t>(big - off, 100000 + off % 7777);
            ASSERT_EQ(pf_fwrite(data.data() + off, 1, uint32_t(n), f), n);
            off += n;
        }
        ASSERT_EQ(pf_fclose(f), 0);
        f = pf_fopen_w(w(u"D:\\DCIM\\Ünïcødé Ordner\\Отчёт über 日本語 file.txt").data(), w(u"w").data());
        ASSERT_NE(f, nullptr) << pf_errnum();
        ASSERT_EQ(pf_fwrite(small.data(), 1, 1000, f), 1000u);
        ASSERT_EQ(pf_fclose(f), 0);
        f = pf_fopen("D:\\readme.txt", "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pf_fwrite("hello", 1, 5, f), 5u);
        ASSERT_EQ(pf_fclose(f), 0);
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    }
    EXPECT_EQ(fsck(), "");
    const std::string listing = mt("mdir -/ -i " + img + " ::");
    EXPECT_NE(listing.find("A long movie name.mp4"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Отчёт über 日本語 file.txt"), std::string::npos) << listing;
    // mdir prints short names in columns: "readme" padded to eight, a space, then the extension,
    // hence three spaces. The lower case must survive too.
    EXPECT_NE(listing.find("readme   txt"), std::string::npos) << listing;
    mt("mcopy -n -i " + img + " \"::/DCIM/100MEDIA/A long movie name.mp4\" " + dir + "/big.out");
    EXPECT_TRUE(read_host(dir + "/big.out") == data);
    mt("mcopy -n -i " + img + " \"::/DCIM/Ünïcødé Ordner/Отчёт über 日本語 file.txt\" " + dir + "/small.out");
    EXPECT_TRUE(read_host(dir + "/small.out") == small);

    // The tools write; this layer reads.
    {
        // The stream's own block closes it, so the whole file is on disk before mcopy reads it.
        std::ofstream o(dir + "/in.bin", std::ios::binary);
        o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(big / 2));
    }
    mt("mmd -i " + img + " \"::/Tööls dir\"");
    mt("mcopy -i " + img + " " + dir + "/in.bin \"::/Tööls dir/Ŧŵö – copied by mtools.bin\"");
    mt("mcopy -i " + img + " " + dir + "/in.bin ::/SHORT.BIN");
    // Checked before the layer mounts again, so that a bad report at the end can only come from
    // the layer's own changes.
    ASSERT_EQ(fsck(), "");
    reset_fat();
    ImageDisk disk(img);
    ASSERT_EQ(disk.attach('D'), 0);
    // The second file was copied in as SHORT.BIN and is opened in lower case, so the lookup has to
    // ignore case.
    for (const char16_t* name : {u"D:\\Tööls dir\\Ŧŵö – copied by mtools.bin", u"D:\\short.bin"}) {
        PF_FILE* f = pf_fopen_w(w(name).data(), w(u"rb").data());
        ASSERT_NE(f, nullptr) << pf_errnum();
        // Ten bytes more than the file holds: the read must stop at big / 2 and set the
        // end-of-file state that pf_feof reports.
        std::vector<uint8_t> got(big / 2 + 10);
        EXPECT_EQ(pf_fread(got.data(), 1, uint32_t(got.size()), f), big / 2);
        // Drops the ten spare bytes, which would otherwise be compared with data that was never in
        // the file.
        got.resize(big / 2);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_EQ(pf_feof(f), 1);
        EXPECT_EQ(pf_fclose(f), 0);
    }
    // and changes the tools' files without upsetting them
    ASSERT_EQ(pf_remove("D:\\SHORT.BIN"), 0) << pf_errnum();
    ASSERT_EQ(pf_rename_w(w(u"D:\\Tööls dir").data(), w(u"Renamed ∂ir").data()), 0) << pf_errnum();
    // The disk object is still alive here, unlike in the first half, so the unmount alone must
    // bring the image up to date for fsck.
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck(), "");
    const std::string l2 = mt("mdir -/ -i " + img + " ::");
    EXPECT_NE(l2.find("Renamed ∂ir"), std::string::npos) << l2;
    EXPECT_EQ(l2.find("SHORT"), std::string::npos) << l2;
}

// The long movie and the two tool copies together take 2 * big: 6 of 8 MiB on FAT12, 12 of 64 on
// FAT16, 18 of 80 on FAT32.
INSTANTIATE_TEST_SUITE_P(Fat, RoundTrip,
                         ::testing::Values(Kind{"fat12", 12, 8 * 1024, 3 << 20}, Kind{"fat16", 16, 64 * 1024, 6 << 20},
                                           Kind{"fat32", 32, 80 * 1024, 9 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card laid out as cards are sold: a master boot record and one FAT32 partition 4 MiB in.
TEST(Partitioned, MbrCardFoundAndKeptInsideItsPartition)
{
    reset_fat();
    const std::string dir = temp_dir();
    const std::string img = dir + "/card.img";
    ASSERT_EQ(run("truncate -s 160M " + img), 0);
    ASSERT_EQ(run("printf 'start=8192, type=c\\n' | /usr/sbin/sfdisk -q " + img), 0);
    // The offset counts 512-byte sectors, the size 1024-byte blocks: (327680 - 8192) / 2 = 159744
    // blocks fill the partition exactly.
    ASSERT_EQ(run("/usr/sbin/mkfs.fat -F 32 -S 512 --offset=8192 " + img + " $(( (160*2048 - 8192) / 2 )) >/dev/null"), 0);
    // Checksum of sector 0, taken before the layer sees the card; writing through the partition
    // must leave it unchanged.
    const auto mbr_before = [&] {
        std::string out;
        run("head -c 512 " + img + " | md5sum", &out);
        return out;
    }();
    const auto data = pattern_bytes(300000, 11);
    {
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        PF_FILE* f = pf_fopen("D:\\in partition.bin", "w");
        ASSERT_NE(f, nullptr) << pf_errnum();
        ASSERT_EQ(pf_fwrite(data.data(), 1, uint32_t(data.size()), f), data.size());
        ASSERT_EQ(pf_fclose(f), 0);
        PF_DRIVE_INFO info{};
        ASSERT_EQ(pf_get_drive_info(PF_DRIVE_ID(3), &info), 0);
        EXPECT_EQ(info.partition_start, 8192u);
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    }
    std::string out;
    run("head -c 512 " + img + " | md5sum", &out);
    EXPECT_EQ(out, mbr_before);
    // Cuts the partition out into its own file, so that the file system starts at byte 0 for
    // fsck.fat.
    ASSERT_EQ(run("dd if=" + img + " of=" + dir + "/part.img bs=512 skip=8192 status=none"), 0);
    EXPECT_EQ(fsck_report(dir + "/part.img"), "");
    // mtools takes the partition's offset in bytes: 8192 * 512 = 4 MiB.
    mtools("mcopy -n -i " + img + "@@4M \"::/in partition.bin\" " + dir + "/out.bin");
    EXPECT_TRUE(read_host(dir + "/out.bin") == data);
    run("rm -rf " + dir);
}

// Names of 255 characters in directories of 512-byte clusters: a name's slots span clusters.
TEST(LongestNames, SpanClustersOfSmallDirectories)
{
    reset_fat();
    const std::string dir = temp_dir();
    // A 512-byte cluster holds 16 entries of 32 bytes. A 255-character name needs 20 slots of 13
    // characters plus its short entry, 21 in all, so it cannot fit in one cluster.
    const std::string img = make_image(dir, "v.img", 16, 16 * 1024, "-s 1");
    std::u16string names[3];
    {
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        ASSERT_EQ(pf_mkdir("D:\\d"), 0);
        for (int k = 0; k < 3; ++k) {
            std::u16string n;
            // Shifting the letters by k keeps the three names distinct. The 25 Cyrillic letters
            // make a name 280 bytes in UTF-8, so the limit of 255 must count UTF-16 units.
            for (int i = 0; i < 255; ++i)
                n.push_back(i % 10 == 9 ? u'ж' : char16_t(u'a' + (i + k) % 26));
            names[k] = n;
            std::u16string path = u"D:\\d\\" + n;
            PF_FILE* f = pf_fopen_w(w(path.c_str()).data(), w(u"w").data());
            ASSERT_NE(f, nullptr) << pf_errnum();
            ASSERT_EQ(pf_fwrite("x", 1, 1, f), 1u);
            ASSERT_EQ(pf_fclose(f), 0);
        }
        // 256 characters, one past the limit: the open must fail without leaving an entry, which
        // the file count below would show.
        std::u16string too_long = u"D:\\d\\" + names[0] + u"z";
        EXPECT_EQ(pf_fopen_w(w(too_long.c_str()).data(), w(u"w").data()), nullptr);
        EXPECT_EQ(pf_errnum(), PF_ENAMETOOLONG);
        PF_STAT st{};
        std::u16string p1 = u"D:\\d\\" + names[1];
        EXPECT_EQ(pf_fstat_w(w(p1.c_str()).data(), &st), 0);
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    }
    EXPECT_EQ(fsck_report(img), "");
    const std::string listing = mtools("mdir -/ -i " + img + " ::/d");
    // Three files of one byte each, plus the two dot entries.
    EXPECT_NE(listing.find("5 files                   3 bytes"), std::string::npos) << listing;   // with "." and ".."
    run("rm -rf " + dir);
}

} // namespace fat_roundtrip_test
