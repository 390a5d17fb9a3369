// The medium under a drive: ejection and insertion through the disk manager, a write-protected
// card, a full volume, a drive whose driver fails, attaching and detaching letters.
#include <gtest/gtest.h>

#include "sim/fat/fat_test_disk.h"

using namespace fat_test;

namespace fat_media_test {

class Media : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_fat();
        dir = temp_dir();
        img = make_image(dir, "v.img", 12, 1024);
        ASSERT_FALSE(img.empty());
        disk = std::make_unique<ImageDisk>(img);
        ASSERT_EQ(disk->attach('D'), 0);
    }
    void TearDown() override
    {
        disk.reset();
        run("rm -rf " + dir);
    }
    std::string dir, img;
    std::unique_ptr<ImageDisk> disk;
};

TEST_F(Media, EjectInvalidatesHandlesAndInsertMountsAgain)
{
    PF_FILE* f = pf_fopen("D:\\rec.bin", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pf_fwrite("abc", 1, 3, f), 3u);
    ASSERT_EQ(pf_fsync(f), 0);
    ASSERT_EQ(pf_drv_media_ejected(disk->disk()), 0);
    EXPECT_EQ(pf_fwrite("def", 1, 3, f), 0u);
    EXPECT_EQ(pf_errnum(), PF_EBADF);
    EXPECT_EQ(pf_fopen("D:\\rec.bin", "r"), nullptr);
    EXPECT_EQ(pf_errnum(), PF_ENOMEDIUM);
    EXPECT_EQ(pf_fclose(f), -1);   // the slot is given back all the same
    ASSERT_EQ(pf_drv_media_inserted(disk->disk()), 0);
    PF_STAT st{};
    ASSERT_EQ(pf_fstat("D:\\rec.bin", &st), 0) << pf_errnum();
    EXPECT_EQ(st.fstfz, 3u);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_FORCE), 0);
    EXPECT_EQ(fsck_report(img), "");
}

TEST_F(Media, WriteProtectedCardIsReadOnly)
{
    PF_FILE* f = pf_fopen("D:\\keep.txt", "w");
    ASSERT_NE(f, nullptr);
    pf_fwrite("data", 1, 4, f);
    ASSERT_EQ(pf_fclose(f), 0);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    disk->write_protect = true;
    EXPECT_EQ(pf_fopen("D:\\new.txt", "w"), nullptr);
    EXPECT_EQ(pf_errnum(), PF_EROFS);
    EXPECT_EQ(pf_mkdir("D:\\dir"), -1);
    EXPECT_EQ(pf_errnum(), PF_EROFS);
    EXPECT_EQ(pf_remove("D:\\keep.txt"), -1);
    EXPECT_EQ(pf_errnum(), PF_EROFS);
    f = pf_fopen("D:\\keep.txt", "r");
    ASSERT_NE(f, nullptr);
    char b[8] = {};
    EXPECT_EQ(pf_fread(b, 1, 8, f), 4u);
    EXPECT_EQ(pf_fclose(f), 0);
}

// The tab moved while the card stays mounted: every change is refused with PF_EROFS before a
// sector is written, reading goes on, and moving the tab back makes the card writable again.
TEST_F(Media, WriteProtectionMovedWhileMountedTakesEffectAtOnce)
{
    PF_FILE* keep = pf_fopen("D:\\keep.txt", "w");
    ASSERT_NE(keep, nullptr);
    ASSERT_EQ(pf_fwrite("data", 1, 4, keep), 4u);
    ASSERT_EQ(pf_fclose(keep), 0);
    PF_FILE* open_w = pf_fopen("D:\\open.bin", "w");
    ASSERT_NE(open_w, nullptr);
    ASSERT_EQ(pf_fwrite("data", 1, 4, open_w), 4u);
    ASSERT_EQ(pf_fsync(open_w), 0);
    ASSERT_EQ(pf_mkdir("D:\\old"), 0);
    ASSERT_EQ(pf_sync('D', 0), 0);
    disk->write_protect = true;
    const uint64_t writes = disk->writes;

    struct Case {
        const char* what;
        int (*change)(PF_FILE* open_w);
    };
    static const Case cases[] = {
        {"create", [](PF_FILE*) { return pf_fopen("D:\\new.txt", "w") ? 0 : -1; }},
        {"append", [](PF_FILE*) { return pf_fopen("D:\\keep.txt", "a") ? 0 : -1; }},
        {"write an open file", [](PF_FILE* f) { return pf_fwrite("more", 1, 4, f) == 4 ? 0 : -1; }},
        {"truncate an open file", [](PF_FILE* f) { return pf_truncate(f, 1); }},
        {"remove", [](PF_FILE*) { return pf_remove("D:\\keep.txt"); }},
        {"rename", [](PF_FILE*) { return pf_rename("D:\\keep.txt", "moved.txt"); }},
        {"mkdir", [](PF_FILE*) { return pf_mkdir("D:\\dir"); }},
        {"rmdir", [](PF_FILE*) { return pf_rmdir("D:\\old"); }},
        {"chmod", [](PF_FILE*) { return pf_chmod("D:\\keep.txt", PF_ATTR_RDONLY); }},
        {"label", [](PF_FILE*) { return pf_setvol('D', "NEW"); }},
        {"format", [](PF_FILE*) { return pf_format('D', ""); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.change(open_w), -1) << c.what;
        EXPECT_EQ(pf_errnum(), PF_EROFS) << c.what;
    }
    EXPECT_EQ(disk->writes, writes);
    PF_FILE* f = pf_fopen("D:\\keep.txt", "r");
    ASSERT_NE(f, nullptr);
    char b[8] = {};
    EXPECT_EQ(pf_fread(b, 1, 8, f), 4u);
    EXPECT_EQ(pf_fclose(f), 0);

    disk->write_protect = false;
    EXPECT_EQ(pf_fwrite("more", 1, 4, open_w), 4u);
    EXPECT_EQ(pf_fclose(open_w), 0);
    EXPECT_EQ(pf_mkdir("D:\\dir"), 0);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
}

// What the layer holds for the medium (a file's unwritten tail and entry in the cache) when the
// tab moves: the first call after it that would write them back, not a change of its own, asks
// the driver afresh, so the write is refused with PF_EROFS before the disk sees a request and the
// image stays as it was. With the tab back a file still open reaches the card whole; a refused
// close has given its handle back, so its data never does (the last row, not checked by fsck).
TEST_F(Media, HeldWritesAreNotWrittenBackAfterTheTabMoved)
{
    struct Case {
        const char* what;
        int (*write_back)(PF_FILE* f);
    };
    static const Case cases[] = {
        {"sync the file", [](PF_FILE* f) { return pf_fsync(f); }},
        {"sync the drive", [](PF_FILE*) { return pf_sync('D', 1); }},
        {"close", [](PF_FILE* f) { return pf_fclose(f); }},
    };
    auto image = [&] {
        std::string bytes;
        run("md5sum < " + img, &bytes);
        return bytes;
    };
    for (const Case& c : cases) {
        const std::string name = std::string("D:\\") + c.what[0] + c.what[5] + ".txt";
        PF_FILE* f = pf_fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr) << c.what;
        ASSERT_EQ(pf_fwrite("held", 1, 4, f), 4u) << c.what;
        const std::string before = image();
        disk->write_protect = true;
        disk->writes_refused = 0;
        EXPECT_EQ(c.write_back(f), -1) << c.what;
        EXPECT_EQ(pf_errnum(), PF_EROFS) << c.what;
        EXPECT_EQ(disk->writes_refused, 0u) << c.what;
        EXPECT_EQ(image(), before) << c.what;
        disk->write_protect = false;
        if (std::string(c.what) == "close")
            break;
        EXPECT_EQ(pf_fclose(f), 0) << c.what;
        PF_STAT st{};
        ASSERT_EQ(pf_fstat(name.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.fstfz, 4u) << c.what;
        ASSERT_EQ(pf_sync('D', 1), 0) << c.what;
        EXPECT_EQ(fsck_report(img), "") << c.what;
    }
}

TEST_F(Media, FullVolumeWritesWhatFitsAndStaysConsistent)
{
    PF_DEV_INF dev{};
    ASSERT_EQ(pf_getdev('D', &dev), 0);
    const uint64_t room = uint64_t(dev.ecl) * dev.spc * dev.bps;
    const auto data = pattern_bytes(size_t(room) + 10000, 4);
    PF_FILE* f = pf_fopen("D:\\big.bin", "w");
    ASSERT_NE(f, nullptr);
    const uint32_t n = pf_fwrite(data.data(), 1, uint32_t(data.size()), f);
    EXPECT_EQ(n, room);
    EXPECT_EQ(pf_errnum(), PF_ENOSPC);
    EXPECT_EQ(pf_fclose(f), 0);
    EXPECT_EQ(pf_mkdir("D:\\more"), -1);
    EXPECT_EQ(pf_errnum(), PF_ENOSPC);
    ASSERT_EQ(pf_getdev('D', &dev), 0);
    EXPECT_EQ(dev.ecl, 0u);
    ASSERT_EQ(pf_remove("D:\\big.bin"), 0);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
}

TEST_F(Media, FailingDriverGivesIoErrorAndLettersAttachOnce)
{
    ASSERT_EQ(pf_mount('D'), 0);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    disk->fail_reads = true;
    EXPECT_EQ(pf_mount('D'), -1);
    EXPECT_EQ(pf_errnum(), PF_EIO);
    disk->fail_reads = false;
    // a second table asking for the same letter is refused; a free letter is taken otherwise
    ImageDisk other(img);
    EXPECT_EQ(other.attach('D'), -1);
    EXPECT_EQ(pf_errnum(), PF_EBUSY);
    EXPECT_EQ(pf_detach('D'), 0);
    EXPECT_EQ(disk->tbl.stat & PF_ATTACHED, 0);
    EXPECT_EQ(pf_mount('D'), -1);
    EXPECT_EQ(pf_errnum(), PF_ENODRIVE);
    EXPECT_EQ(pf_drive_owner_check(PF_DRIVE_ID(3)), -1);
    EXPECT_EQ(pf_drive_owner_check(PF_DRIVE_ID(13)), -1);
}

int g_locks = 0, g_unlocks = 0;
int port_lock(PF_LOCK_OBJ* o)
{
    ++g_locks;
    ++o->use_count;
    return 0;
}
int port_unlock(PF_LOCK_OBJ* o)
{
    ++g_unlocks;
    --o->use_count;
    return 0;
}
int port_context(int32_t* c)
{
    *c = 0;
    return 0;
}
int port_datetime(PF_SYS_DATE* d, PF_SYS_TIME* t)
{
    *d = PF_SYS_DATE{126, 7, 15};   // years since 1900, as the calendar record holds them
    *t = PF_SYS_TIME{13, 45, 30, 1};
    return 0;
}
constexpr PF_PORT_OPS test_port = {port_context, port_datetime, port_lock, port_unlock, nullptr};

// A code page with one character beyond Latin-1: byte 0x80 is the euro sign.
int cp_to_uni(const char* s, uint16_t* out)
{
    *out = uint8_t(*s) == 0x80 ? 0x20ac : uint8_t(*s);
    return 1;
}
int cp_from_uni(uint16_t c, char* out)
{
    if (c == 0x20ac) {
        *out = char(0x80);
        return 1;
    }
    if (c >= 0x80)
        return 0;
    *out = char(c);
    return 1;
}
constexpr PF_CP_OPS test_cp = {cp_to_uni, cp_from_uni};

int g_hook_calls = 0;
int hook_answer = -1;
int fast_ecn(int drive, int)
{
    ++g_hook_calls;
    return drive == 3 ? hook_answer : -1;
}

TEST_F(Media, PortCodePageAndHooksAreUsed)
{
    pf_set_port(&test_port);
    pf_set_codepage(&test_cp);
    g_locks = g_unlocks = 0;
    PF_FILE* f = pf_fopen("D:\\price \x80.txt", "w");
    ASSERT_NE(f, nullptr) << pf_errnum();
    ASSERT_EQ(pf_fclose(f), 0);
    PF_DTA dta{};
    ASSERT_EQ(pf_findfirst("D:\\*.txt", 0, &dta), 0);
    EXPECT_EQ(dta.found.long_name_w[6], 0x20ac);
    EXPECT_STREQ(dta.found.long_name, "price \x80.txt");
    // 2026-07-15 13:45:30 in FAT form
    EXPECT_EQ(dta.found.date, ((2026 - 1980) << 9) | (7 << 5) | 15);
    EXPECT_EQ(dta.found.time, (13 << 11) | (45 << 5) | 15);
    EXPECT_GT(g_locks, 0);
    EXPECT_EQ(g_locks, g_unlocks);
    pf_set_port(nullptr);
    pf_set_codepage(nullptr);
    ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_NORMAL), 0);
    EXPECT_EQ(fsck_report(img), "");
}

TEST(FastEcn, HookAnswersFat32FreeCountAndFallsBackToTheFat)
{
    reset_fat();
    const std::string dir = temp_dir();
    const std::string img = make_image(dir, "v.img", 32, 40 * 1024);
    {
        ImageDisk disk(img);
        ASSERT_EQ(disk.attach('D'), 0);
        pf_set_fast_ecn_hook(fast_ecn);
        hook_answer = 1234;
        PF_DEV_INF dev{};
        ASSERT_EQ(pf_getdev('D', &dev), 0);
        EXPECT_EQ(dev.ecl, 1234u);
        EXPECT_EQ(g_hook_calls, 1);
        ASSERT_EQ(pf_unmount('D', PF_UNMOUNT_FORCE), 0);
        hook_answer = -2;
        ASSERT_EQ(pf_getdev('D', &dev), 0);
        EXPECT_EQ(dev.ecl, dev.cls - 1);   // the root directory's cluster
        pf_clear_fast_ecn_hook();
        PF_DRIVE_INFO info{};
        ASSERT_EQ(pf_get_drive_info(PF_DRIVE_ID(3), &info), 0);
        EXPECT_EQ(info.fs_type, 32u);
        EXPECT_EQ(info.free_clusters, dev.ecl);
        uint32_t first = 0, run_len = 0;
        ASSERT_EQ(pf_find_free_clusters(PF_DRIVE_ID(3), 2, 100, &first, &run_len), 0);
        EXPECT_EQ(first, 3u);
        EXPECT_EQ(run_len, 100u);
        uint32_t e[4] = {}, got = 0;
        ASSERT_EQ(pf_read_fat_entries(PF_DRIVE_ID(3), 2, 4, e, &got), 0);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(e[0], 0x0fffffffu);   // the root's end of chain
        EXPECT_EQ(e[1], 0u);
    }
    run("rm -rf " + dir);
}

} // namespace fat_media_test
