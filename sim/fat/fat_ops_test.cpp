// Files, names, searches, trees, cluster operations and free counts on a FAT32 image, checked
// with fsck.fat and mtools.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sim/fat/fat_test_disk.h"

using namespace fat_test;

namespace fat_ops_test {

// Gives each test its own temporary directory, image and attached drive D, so no test depends on
// what another left on the volume.
class Ops : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Driver state outlives a single test, so it is cleared before the new disk is attached.
        reset_fat();
        dir = temp_dir();
        // Taking the size in KB, 288 * 1024 over 4 KB clusters makes 73728 clusters, above the
        // 65525 that FAT32 needs. A smaller image or larger clusters could drop below that.
        img = make_image(dir, "v.img", 32, 288 * 1024, "-s 8");   // 4 KB clusters, enough for FAT32
        ASSERT_FALSE(img.empty());
        disk = std::make_unique<ImageDisk>(img);
        ASSERT_EQ(disk->attach('D'), 0);
    }
    void TearDown() override
    {
        // The disk is released before the directory holding its image is deleted.
        disk.reset();
        run("rm -rf " + dir);
    }
    // The unmount comes first so that fsck.fat sees the finished volume; an empty report means it
    // found nothing. Handles must be closed by then, or the unmount fails with PF_EBUSY. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    void unmount_and_fsck()
    {
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0) << pf_errnum();
        EXPECT_EQ(fsck_report(img), "");
    }
    // Mode "w" creates the file or replaces its contents. As a failed ASSERT returns only from
    // here, callers carry on after a failed write and the failure is merely recorded.
    void write_file(const char* path, const std::vector<uint8_t>& data)
    {
        PF_FILE* f = pf_fopen(path, "w");
        ASSERT_NE(f, nullptr) << path << " " << pf_errnum();
        ASSERT_EQ(pf_fwrite(data.data(), 1, uint32_t(data.size()), f), data.size());
        ASSERT_EQ(pf_fclose(f), 0);
    }
    // Gives an empty vector both for an empty file and for one that does not open, so callers
    // compare with contents or a size that is not empty.
    std::vector<uint8_t> read_file(const char* path)
    {
        PF_FILE* f = pf_fopen(path, "r");
        if (!f)
            return {};
        std::vector<uint8_t> out(size_t(pf_fsize(f)));
        // An element size of 1 makes the returned count a count of bytes.
        EXPECT_EQ(pf_fread(out.data(), 1, uint32_t(out.size()), f), out.size());
        pf_fclose(f);
        return out;
    }
    // Lists a file's clusters in order by taking the first from its directory entry and following
    // the FAT. Comparing lists taken before and after an operation shows whether data was relinked
    // or copied.
    std::vector<uint32_t> chain(const char* path)
    {
        PF_DTA dta{};
        EXPECT_EQ(pf_findfirst(path, PF_ATTR_ALL, &dta), 0);
        std::vector<uint32_t> out;
        uint32_t c = dta.found.first_cluster;
        // Values below 2 name no data cluster, so a file without clusters gives an empty list;
        // 0x0ffffff7 and above mark a bad cluster or the end. The cap ends a chain that loops and
        // lies above the volume's cluster count, so it cuts no valid one.
        while (c >= 2 && c < 0x0ffffff7 && out.size() < 100000) {
            out.push_back(c);
            // Starting from 0 ends the walk if the read fails and stores nothing.
            uint32_t next = 0, got = 0;
            EXPECT_EQ(pf_read_fat_entries(PF_DRIVE_ID(3), c, 1, &next, &got), 0);
            c = next;
        }
        return out;
    }
    std::string dir, img;
    std::unique_ptr<ImageDisk> disk;
};

// Each 24-character name takes two long-name slots and one short entry, 96 bytes in all. Ten
// thousand of them need about 235 clusters, so the directory has to grow many times, yet it stays
// below FAT's limit of 65536 slots.
TEST_F(Ops, TenThousandEntriesFoundByFindAndMdir)
{
    ASSERT_EQ(pf_mkdir("D:\\MANY"), 0);
    char name[64];
    for (int i = 0; i < 10000; ++i) {
        std::snprintf(name, sizeof name, "D:\\MANY\\clip_%05d_long_name.mp4", i);
        PF_FILE* f = pf_create(name);
        ASSERT_NE(f, nullptr) << i << " " << pf_errnum();
        ASSERT_EQ(pf_fclose(f), 0);
    }
    PF_DTA dta{};
    // A set counts distinct names, so an entry skipped by the search shows as a smaller size.
    std::set<std::string> seen;
    for (int r = pf_findfirst("D:\\MANY\\*.mp4", 0, &dta); r == 0; r = pf_findnext(&dta))
        seen.insert(dta.found.long_name);
    // The loop stops on any failure; PF_ENOENT tells a search that ran out of matches from one
    // that broke off.
    EXPECT_EQ(pf_errnum(), PF_ENOENT);
    EXPECT_EQ(seen.size(), 10000u);
    EXPECT_TRUE(seen.count("clip_04711_long_name.mp4"));
    // a second name the same case-folded is refused
    EXPECT_EQ(pf_mkdir("D:\\MANY\\CLIP_00001_LONG_NAME.MP4"), -1);
    EXPECT_EQ(pf_errnum(), PF_EEXIST);
    unmount_and_fsck();
    const std::string listing = mtools("mdir -b -i " + img + " ::/MANY");
    // The brief listing prints one path per line, so counting newlines counts entries.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 10000) << listing.substr(0, 500);
}

TEST_F(Ops, OpenModesAndPositions)
{
    write_file("D:\\m.bin", pattern_bytes(10000, 1));
    // The order of the letters matters: "rb+" is accepted and "r+b" is not. The cases run in
    // sequence on one file, so those after "w+" open it empty.
    struct Case {
        const char* mode;
        bool ok;
    } cases[] = {{"r", true}, {"rb", true}, {"rb+", true}, {"r+", true}, {"r+b", false}, {"w+", true},
                 {"a", true}, {"ab+", true}, {"x", false}, {"", false},   {"rw", false}};
    for (const Case& c : cases) {
        PF_FILE* f = pf_fopen("D:\\m.bin", c.mode);
        EXPECT_EQ(f != nullptr, c.ok) << c.mode;
        if (f) {
            EXPECT_EQ(pf_fclose(f), 0);
        } else if (c.mode[0] != 0) {
            EXPECT_EQ(pf_errnum(), PF_EINVAL) << c.mode;
        }
    }
    // "w+" above truncated it
    write_file("D:\\m.bin", pattern_bytes(10000, 1));
    PF_FILE* f = pf_fopen("D:\\m.bin", "r+");
    ASSERT_NE(f, nullptr);
    // From the end of a 10000-byte file, -100 lands on 9900. One byte past the end is refused, so
    // a seek cannot leave a gap.
    EXPECT_EQ(pf_fseek(f, -100, PF_SEEK_END), 0);
    EXPECT_EQ(pf_ftell(f), 9900);
    EXPECT_EQ(pf_fseek(f, 1, PF_SEEK_END), -1);
    EXPECT_EQ(pf_errnum(), PF_EINVAL);
    // Writing three bytes at 5000 moves the position to 5003. Truncating to 5002 cuts off the Z
    // and pulls the position back to the new end, where pf_feof reports 1.
    PF_FPOS_T pos{5000};
    EXPECT_EQ(pf_fsetpos(f, &pos), 0);
    EXPECT_EQ(pf_fwrite("XYZ", 1, 3, f), 3u);
    EXPECT_EQ(pf_truncate(f, 5002), 0);
    EXPECT_EQ(pf_fsize(f), 5002);
    EXPECT_EQ(pf_ftell(f), 5002);
    EXPECT_EQ(pf_feof(f), 1);
    EXPECT_EQ(pf_fclose(f), 0);
    // Append mode starts at the end, 5002, so the file grows to 5005 bytes and its tail reads XY
    // followed by END.
    f = pf_fopen("D:\\m.bin", "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pf_fwrite("END", 1, 3, f), 3u);
    char b[4] = {};
    EXPECT_EQ(pf_fread(b, 1, 3, f), 0u);   // append-only handle cannot read
    EXPECT_EQ(pf_errnum(), PF_EACCES);
    EXPECT_EQ(pf_fclose(f), 0);
    auto got = read_file("D:\\m.bin");
    ASSERT_EQ(got.size(), 5005u);
    EXPECT_EQ(std::string(got.begin() + 5000, got.end()), "XYEND");
    // a file open for writing is not opened twice, nor removed
    f = pf_fopen("D:\\m.bin", "r+");
    // With a writer on the file even a plain reader is refused; the next test covers the opposite
    // order, where the reader comes first.
    EXPECT_EQ(pf_fopen("D:\\m.bin", "r"), nullptr);
    EXPECT_EQ(pf_errnum(), PF_EBUSY);
    EXPECT_EQ(pf_remove("D:\\m.bin"), -1);
    // An open handle also blocks a normal unmount, so the close has to come before the final
    // check.
    EXPECT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), -1);
    EXPECT_EQ(pf_errnum(), PF_EBUSY);
    EXPECT_EQ(pf_fclose(f), 0);
    unmount_and_fsck();
}

// A file held for reading takes one writer that keeps its contents ("r+", "a"); a truncating open,
// a second writer and a truncation while the reader holds it are refused. The reader reads what
// the writer put inside its size, and the size it opened.
TEST_F(Ops, AReaderTakesOneWriterThatKeepsTheContents)
{
    std::vector<uint8_t> data(9000);
    // The bytes follow a known pattern, so those around the later overwrite can be compared one by
    // one.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    write_file("D:\\movie.avi", data);
    PF_FILE* reader = pf_fopen("D:\\movie.avi", "r");
    ASSERT_NE(reader, nullptr);
    struct open_case {
        const char* mode;
        bool opened;
    };
    // Only the reader stays open throughout. Each handle that does open is closed before the next
    // case; otherwise "r+" would still hold the writer's place when "a" is tried.
    constexpr open_case CASES[] = {{"w", false}, {"w+", false}, {"r+", true}, {"a", true}, {"a+", true}, {"r", true}};
    for (const open_case& c : CASES) {
        SCOPED_TRACE(c.mode);
        PF_FILE* w = pf_fopen("D:\\movie.avi", c.mode);
        EXPECT_EQ(w != nullptr, c.opened);
        if (!w) {
            EXPECT_EQ(pf_errnum(), PF_EBUSY);
            continue;
        }
        EXPECT_EQ(pf_fclose(w), 0);
    }
    PF_FILE* writer = pf_fopen("D:\\movie.avi", "r+");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(pf_fopen("D:\\movie.avi", "r+"), nullptr) << "one writer at a time";
    EXPECT_EQ(pf_errnum(), PF_EBUSY);
    EXPECT_EQ(pf_truncate(writer, 100), -1) << "the reader's clusters would go free";
    EXPECT_EQ(pf_errnum(), PF_EBUSY);
    // 4100 is four bytes into the second cluster, so the overwrite replaces bytes 4100 to 4104
    // inside the reader's size.
    PF_FPOS_T pos{4100};
    ASSERT_EQ(pf_fsetpos(writer, &pos), 0);
    ASSERT_EQ(pf_fwrite("THUMB", 1, 5, writer), 5u);
    // The append goes from 9000 to 9004, past the size the reader opened with.
    ASSERT_EQ(pf_fseek(writer, 0, PF_SEEK_END), 0);
    ASSERT_EQ(pf_fwrite("MORE", 1, 4, writer), 4u);
    ASSERT_EQ(pf_fclose(writer), 0);
    // Four bytes larger than the reader's size on purpose: a reader that followed the growth would
    // return 9004 instead of 9000.
    std::vector<uint8_t> seen(data.size() + 4);
    EXPECT_EQ(pf_fread(seen.data(), 1, uint32_t(seen.size()), reader), data.size()) << "the size it opened";
    EXPECT_EQ(std::string(seen.begin() + 4100, seen.begin() + 4105), "THUMB");
    // The neighbours on both sides, 4099 and 4105, must keep their old values.
    EXPECT_EQ(seen[4099], data[4099]);
    EXPECT_EQ(seen[4105], data[4105]);
    ASSERT_EQ(pf_fclose(reader), 0);
    EXPECT_EQ(read_file("D:\\movie.avi").size(), data.size() + 4) << "the writer's size is the entry's";
    unmount_and_fsck();
}

TEST_F(Ops, FindMasksWildcardsAndDirectoryHandles)
{
    ASSERT_EQ(pf_mkdir("D:\\A"), 0);
    ASSERT_EQ(pf_mkdir("D:\\A\\sub"), 0);
    write_file("D:\\A\\one.txt", {1});
    write_file("D:\\A\\two.TXT", {2});
    write_file("D:\\A\\three.dat", {3});
    write_file("D:\\A\\hidden.txt", {4});
    ASSERT_EQ(pf_chmod("D:\\A\\hidden.txt", PF_ATTR_HIDDEN), 0);
    ASSERT_EQ(pf_setvol('D', "CAMCARD"), 0) << pf_errnum();
    // Collects the names a search returns, taking the short name where an entry has no long one.
    // The sets compare without regard to directory order.
    auto find = [](const char* pat, int mask) {
        std::set<std::string> out;
        PF_DTA dta{};
        for (int r = pf_findfirst(pat, mask, &dta); r == 0; r = pf_findnext(&dta))
            out.insert(dta.found.long_name[0] ? dta.found.long_name : dta.found.short_name);
        return out;
    };
    using S = std::set<std::string>;
    // Matching ignores case, so two.TXT is found. With mask 0 the hidden file is left out; adding
    // its bit brings it in alongside the plain files.
    EXPECT_EQ(find("D:\\A\\*.txt", 0), (S{"one.txt", "two.TXT"}));
    EXPECT_EQ(find("D:\\A\\*.txt", PF_ATTR_HIDDEN), (S{"one.txt", "two.TXT", "hidden.txt"}));
    EXPECT_EQ(find("D:\\A\\t??.*", 0), (S{"two.TXT"}));
    // The directory bit adds sub and the two dot entries to the plain files, while hidden.txt
    // still stays out.
    EXPECT_EQ(find("D:\\A\\*.*", PF_ATTR_DIR), (S{".", "..", "sub", "one.txt", "two.TXT", "three.dat"}));
    // The label is found as an entry of the root. Directory A also matches the pattern but is left
    // out, as its bit is not in the mask.
    EXPECT_EQ(find("D:\\*", PF_ATTR_VOLUME), (S{"CAMCARD"}));
    PF_DIR* d = nullptr;
    ASSERT_EQ(pf_opendir("D:\\A", &d), 0);
    PF_DIRENT e{};
    S names;
    int32_t second = -1;
    // Reading through a handle applies no mask, so the hidden file appears, but "." and ".." do
    // not.
    while (pf_readdir(d, &e) == 0) {
        names.insert(e.long_name[0] ? e.long_name : e.short_name);
        // Taken after one entry has been read, so the saved position is that of the second.
        if (names.size() == 1)
            pf_telldir(d, &second);
    }
    EXPECT_EQ(names, (S{"sub", "one.txt", "two.TXT", "three.dat", "hidden.txt"}));
    // Going back there gives one.txt, which was created right after sub: entries come in the order
    // they were made.
    ASSERT_EQ(pf_seekdir(d, second), 0);
    ASSERT_EQ(pf_readdir(d, &e), 0);
    EXPECT_STREQ(e.long_name[0] ? e.long_name : e.short_name, "one.txt");
    EXPECT_EQ(pf_closedir(d), 0);
    // attributes through the search record
    PF_DTA dta{};
    ASSERT_EQ(pf_findfirst("D:\\A\\three.dat", 0, &dta), 0);
    // Changes the file through its search record instead of its path. The refused removal then
    // shows that the attribute took effect.
    ASSERT_EQ(pf_chmod_found(&dta, PF_ATTR_RDONLY, 'D'), 0);
    EXPECT_EQ(pf_remove("D:\\A\\three.dat"), -1);
    EXPECT_EQ(pf_errnum(), PF_EACCES);
    PF_VOLTAB vt{};
    ASSERT_EQ(pf_getvol('D', &vt), 0);
    // The label comes back padded with spaces to the 11 characters of its field: seven letters and
    // four spaces.
    EXPECT_STREQ(vt.v_label, "CAMCARD    ");
    unmount_and_fsck();
    EXPECT_NE(mtools("mlabel -s -i " + img + " ::").find("CAMCARD"), std::string::npos);
}

TEST_F(Ops, TreesCleanDeleteAndChangeAttributes)
{
    ASSERT_EQ(pf_mkdir("D:\\T"), 0);
    ASSERT_EQ(pf_mkdir("D:\\T\\a"), 0);
    ASSERT_EQ(pf_mkdir("D:\\T\\a\\b"), 0);
    write_file("D:\\T\\x.jpg", pattern_bytes(9000, 1));
    write_file("D:\\T\\y.jpg", pattern_bytes(9000, 2));
    write_file("D:\\T\\z.mp4", pattern_bytes(9000, 3));
    write_file("D:\\T\\a\\b\\deep.jpg", pattern_bytes(20000, 4));
    ASSERT_EQ(pf_chmod("D:\\T\\y.jpg", PF_ATTR_RDONLY), 0);
    // A value no call here should return, so a count that is never stored shows up.
    uint32_t n = 99;
    // The whole tree is covered: x.jpg, y.jpg and deep.jpg make 3. The mask limits the change to
    // the hidden bit, so y.jpg stays read-only for the next step.
    EXPECT_EQ(pf_chmoddir("D:\\T", "*.jpg", PF_ATTR_HIDDEN, PF_ATTR_HIDDEN, &n), 0);
    EXPECT_EQ(n, 3u);
    PF_STAT st{};
    ASSERT_EQ(pf_fstat("D:\\T\\a\\b\\deep.jpg", &st), 0);
    EXPECT_TRUE(st.fstat & PF_ATTR_HIDDEN);
    EXPECT_EQ(st.fstfz, 20000u);
    // With flags 0 only D:\T itself is cleaned: x.jpg goes, y.jpg is kept as read-only, and
    // deep.jpg lies two levels down.
    EXPECT_EQ(pf_cleandir("D:\\T", "*.jpg", 0, &n), 0);
    EXPECT_EQ(n, 1u);   // the read-only one stays
    EXPECT_EQ(pf_fstat("D:\\T\\y.jpg", &st), 0);
    EXPECT_EQ(pf_rmdir("D:\\T"), -1);
    EXPECT_EQ(pf_errnum(), PF_ENOTEMPTY);
    PF_DEV_INF before{};
    // Measured after the cleaning, so the clusters of x.jpg are already free and do not enter the
    // difference.
    ASSERT_EQ(pf_getdev('D', &before), 0);
    EXPECT_EQ(pf_deltree("D:\\T"), 0) << pf_errnum();
    PF_DEV_INF after{};
    ASSERT_EQ(pf_getdev('D', &after), 0);
    // With 4 KB clusters, 9000 bytes take 3 and 20000 take 5; one for each of the three
    // directories brings the total to 14. The read-only y.jpg is deleted with the tree.
    EXPECT_EQ(after.ecl, before.ecl + 3 + 3 + 5 + 3);   // y, z, deep and the three directories
    EXPECT_EQ(pf_fstat("D:\\T", &st), -1);
    EXPECT_EQ(pf_errnum(), PF_ENOENT);
    unmount_and_fsck();
}

TEST_F(Ops, MoveRenameAndChdir)
{
    ASSERT_EQ(pf_mkdir("D:\\src"), 0);
    ASSERT_EQ(pf_mkdir("D:\\src\\inner"), 0);
    ASSERT_EQ(pf_mkdir("D:\\dst"), 0);
    write_file("D:\\src\\inner\\f.bin", pattern_bytes(5000, 9));
    // Moving a directory to another parent must also repoint its ".." entry. The read through
    // ..\moved below depends on that.
    EXPECT_EQ(pf_move("D:\\src\\inner", "D:\\dst\\moved"), 0) << pf_errnum();
    EXPECT_EQ(pf_move("D:\\dst", "D:\\dst\\moved\\loop"), -1);   // into itself
    EXPECT_EQ(pf_errnum(), PF_EINVAL);
    EXPECT_EQ(pf_chdir("D:\\dst\\moved"), 0);
    // Without a backslash after the colon the path starts from the drive's current directory, here
    // D:\dst\moved.
    EXPECT_EQ(read_file("D:f.bin"), pattern_bytes(5000, 9));
    EXPECT_EQ(read_file("D:..\\moved\\f.bin"), pattern_bytes(5000, 9));
    // The new name is given without a path, and the file stays in its directory.
    EXPECT_EQ(pf_rename("D:\\dst\\moved\\f.bin", "Renamed File.bin"), 0);
    // The | character is not allowed in a FAT long name.
    EXPECT_EQ(pf_rename("D:\\dst\\moved\\Renamed File.bin", "bad|name"), -1);
    EXPECT_EQ(pf_errnum(), PF_EILSEQ);
    EXPECT_EQ(pf_chdir("D:\\"), 0);
    unmount_and_fsck();
    EXPECT_NE(mtools("mdir -/ -i " + img + " ::").find("Renamed File.bin"), std::string::npos);
}

TEST_F(Ops, ClusterOperationsRelinkWithoutMovingData)
{
    constexpr uint32_t CB = 4096;
    // The sizes leave a partly filled last cluster in each file: 12388 bytes take 4 clusters and
    // 8199 take 3.
    const auto a = pattern_bytes(3 * CB + 100, 1), b = pattern_bytes(2 * CB + 7, 2);
    write_file("D:\\a.bin", a);
    write_file("D:\\b.bin", b);
    // Recorded before any operation; finding the same numbers later proves that clusters were
    // relinked and not copied.
    const auto ca = chain("D:\\a.bin"), cb = chain("D:\\b.bin");
    ASSERT_EQ(ca.size(), 4u);
    ASSERT_EQ(cb.size(), 3u);

    // combine: a's clusters then b's, the slack of a's last cluster zeroed
    ASSERT_EQ(pf_combine("D:\\a.bin", "D:\\b.bin"), 0) << pf_errnum();
    auto c = chain("D:\\a.bin");
    std::vector<uint32_t> want = ca;
    want.insert(want.end(), cb.begin(), cb.end());
    EXPECT_EQ(c, want);
    auto got = read_file("D:\\a.bin");
    // The second file starts on a cluster boundary, so the first counts as four full clusters:
    // 16384 + 8199 = 24583 bytes. Bytes 12388 to 16383 are the zeroed slack.
    ASSERT_EQ(got.size(), 4 * CB + b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + long(a.size()), got.begin() + 4 * CB, [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 4 * CB));
    PF_STAT st{};
    // The second file's entry must be gone, since its clusters now belong to the first; two
    // entries on one chain would be cross-linked.
    EXPECT_EQ(pf_fstat("D:\\b.bin", &st), -1);

    // divide at the fourth cluster: the tail becomes the new file with b's clusters
    ASSERT_EQ(pf_divide("D:\\a.bin", "D:\\tail.bin", 4 * CB), 0) << pf_errnum();
    EXPECT_EQ(chain("D:\\tail.bin"), cb);
    EXPECT_EQ(read_file("D:\\tail.bin"), b);
    EXPECT_EQ(chain("D:\\a.bin"), ca);
    // 100 is not a multiple of the cluster size, and a chain can only be split between clusters.
    EXPECT_EQ(pf_divide("D:\\a.bin", "D:\\x.bin", 100), -1);
    EXPECT_EQ(pf_errnum(), PF_EINVAL);

    // cinsert two clusters after the first; cdelete them again
    ASSERT_EQ(pf_cinsert("D:\\tail.bin", CB, 2 * CB), 0) << pf_errnum();
    auto ci = chain("D:\\tail.bin");
    // Three clusters plus two. The new ones sit at positions 1 and 2, and the old second and third
    // follow them.
    ASSERT_EQ(ci.size(), 5u);
    EXPECT_EQ(ci[0], cb[0]);
    EXPECT_EQ(ci[3], cb[1]);
    EXPECT_EQ(ci[4], cb[2]);
    ASSERT_EQ(pf_fstat("D:\\tail.bin", &st), 0);
    // The size grows by the inserted range, 8199 + 8192 = 16391 bytes.
    EXPECT_EQ(st.fstfz, b.size() + 2 * CB);
    ASSERT_EQ(pf_cdelete("D:\\tail.bin", CB, 2 * CB), 0) << pf_errnum();
    EXPECT_EQ(chain("D:\\tail.bin"), cb);
    EXPECT_EQ(read_file("D:\\tail.bin"), b);
    // cdelete the head cluster
    ASSERT_EQ(pf_cdelete("D:\\tail.bin", 0, CB), 0);
    // Removing the head also changes the first cluster held in the directory entry, so the chain
    // now starts at the old second cluster.
    EXPECT_EQ(chain("D:\\tail.bin"), std::vector<uint32_t>(cb.begin() + 1, cb.end()));
    got = read_file("D:\\tail.bin");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), b.begin() + CB));
    unmount_and_fsck();
}

// No sync and no unmount comes before a camera loses its power: FSINFO on the medium follows every
// change of the FAT, with the free count fsck.fat finds and a next-free hint naming a free cluster.
TEST_F(Ops, FsinfoOnTheMediumFollowsEveryChangeOfTheFat)
{
    ASSERT_EQ(pf_setupfsi('D', PF_FSI_COUNT | PF_FSI_UPDATE), 0);   // as the card manager mounts
    // A step and its name for failure messages; a change returns 0 when it worked.
    struct Case {
        const char* what;
        std::function<int()> change;
    };
    // The steps build on one another, so their order matters. write_file returns nothing, hence
    // the ", 0"; its own failures are recorded by the assertions inside it. 200000 bytes take 49
    // clusters, and removing a.bin frees as many as c.bin needs.
    const Case cases[] = {
        {"write", [&] { return write_file("D:\\a.bin", pattern_bytes(200000, 1)), 0; }},
        {"mkdir", [] { return pf_mkdir("D:\\d"); }},
        {"write in a directory", [&] { return write_file("D:\\d\\b.bin", pattern_bytes(50000, 2)), 0; }},
        {"remove", [] { return pf_remove("D:\\a.bin"); }},
        // The hole refilled exactly: the cluster after the last one taken is the directory's.
        {"refill", [&] { return write_file("D:\\c.bin", pattern_bytes(200000, 3)), 0; }},
        {"truncate",
         [] {
             // Cutting 50000 bytes to 10 frees 12 of 13 clusters. The && chain turns a failure at
             // any step into -1.
             PF_FILE* f = pf_fopen("D:\\d\\b.bin", "r+");
             return f && pf_truncate(f, 10) == 0 && pf_fclose(f) == 0 ? 0 : -1;
         }},
        {"remove a tree", [] { return pf_deltree("D:\\d"); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.change(), 0) << c.what << " " << pf_errnum();
        // The volume is still mounted here, so fsck.fat judges what the medium would hold if the
        // power went now.
        EXPECT_EQ(fsck_report(img), "") << c.what;
        std::vector<uint8_t> fsinfo(512);
        // Reads sector 1, where FSINFO lies, from the disk itself and not through the file calls,
        // so a value held only in memory would not pass.
        ASSERT_EQ(disk->read(fsinfo.data(), 1, 1), 0);
        // The fields are little-endian. The top byte is widened before the shift, as shifting a
        // value of 0x80 or more by 24 would overflow an int.
        const uint32_t free_count = fsinfo[488] | fsinfo[489] << 8 | fsinfo[490] << 16 | uint32_t(fsinfo[491]) << 24;
        const uint32_t hint = fsinfo[492] | fsinfo[493] << 8 | fsinfo[494] << 16 | uint32_t(fsinfo[495]) << 24;
        PF_DEV_INF dev{};
        ASSERT_EQ(pf_getdev('D', &dev), 0);
        EXPECT_EQ(free_count, dev.ecl) << c.what;
        // Starts at 1 so that a read that stores nothing cannot look like a free cluster.
        uint32_t entry = 1, got = 0;
        ASSERT_EQ(pf_read_fat_entries(PF_DRIVE_ID(3), hint, 1, &entry, &got), 0) << c.what << " " << hint;
        EXPECT_EQ(entry, 0u) << c.what << ": the hint " << hint << " is in use";
    }
    unmount_and_fsck();
}

TEST_F(Ops, FreeClustersAgreeWithFsckAndMinfo)
{
    // The 1 MB file takes 256 clusters and is removed again, so the free count has to follow both
    // allocation and release.
    write_file("D:\\f1.bin", pattern_bytes(1 << 20, 1));
    ASSERT_EQ(pf_mkdir("D:\\d"), 0);
    write_file("D:\\d\\f2.bin", pattern_bytes(12345, 2));
    ASSERT_EQ(pf_remove("D:\\f1.bin"), 0);
    write_file("D:\\f3.bin", pattern_bytes(300000, 3));
    ASSERT_EQ(pf_setupfsi('D', PF_FSI_COUNT | PF_FSI_UPDATE), 0);
    PF_DEV_INF dev{};
    // Taken while mounted and kept for comparison with fsck.fat, minfo and the later mount.
    ASSERT_EQ(pf_getdev('D', &dev), 0);
    ASSERT_EQ(pf_setupfsi('D', PF_FSI_UPDATE | PF_FSI_WRITE), 0);
    ASSERT_EQ(pf_setupfsi('D', PF_FSI_USE | PF_FSI_WRITE), 0);
    unmount_and_fsck();
    std::string out;
    run("/usr/sbin/fsck.fat -n -v " + img, &out);
    // "... N files, USED/TOTAL clusters"
    const size_t slash = out.rfind('/');
    const size_t comma = out.rfind(", ", slash);
    ASSERT_NE(slash, std::string::npos);
    const uint32_t used = uint32_t(std::stoul(out.substr(comma + 2, slash - comma - 2)));
    const uint32_t total = uint32_t(std::stoul(out.substr(slash + 1)));
    EXPECT_EQ(total, dev.cls);
    // cls is the total and ecl the free count, so their difference is what fsck.fat reports as
    // used.
    EXPECT_EQ(used, dev.cls - dev.ecl);
    const std::string info = mtools("minfo -i " + img + " ::");
    EXPECT_NE(info.find("free clusters=" + std::to_string(dev.ecl)), std::string::npos) << info;
    // a fresh mount takes the FSINFO figure when asked to
    reset_fat();
    disk = std::make_unique<ImageDisk>(img);
    ASSERT_EQ(disk->attach('D'), 0);
    ASSERT_EQ(pf_mount('D'), 0);
    ASSERT_EQ(pf_setupfsi('D', PF_FSI_USE | PF_FSI_WRITE), 0);
    PF_DEV_INF again{};
    ASSERT_EQ(pf_getdev('D', &again), 0);
    // The count must survive the unmount: the new mount has to arrive at the figure seen before
    // it.
    EXPECT_EQ(again.ecl, dev.ecl);
}

} // namespace fat_ops_test
