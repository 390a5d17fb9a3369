// The medium under a drive: ejection and insertion through the disk manager, a write-protected
// card, a full volume, a drive whose driver fails, attaching and detaching letters.
#include <gtest/gtest.h>

#include "sim/fat/fat_test_disk.h"

using namespace fat_test;

namespace {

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

} // namespace
