// The storage task, the flusher and the FAT hooks on card images made with the PC tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/flusher.h"
#include "src/fio/fs_init.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_task.h"

namespace storage_task_test {

using fstest::mtools;
using fstest::ok;
using fstest::run;

class StorageTask : public testing::Test {
protected:
    void TearDown() override
    {
        fstest::eject();
        if (!HasFailure() && !path.empty())
            std::remove(path.c_str());
    }
    std::string path;
};

std::vector<uint32_t> g_msgs;
void note_msg(uint32_t m) { g_msgs.push_back(m); }

TEST_F(StorageTask, flusher_writes_back_one_to_two_seconds_after_the_last_access)
{
    path = fstest::make_fat_image("flusher", "-F 16", 131072);
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        // An access every 500 ms keeps the drive pending; the check never finds it old enough.
        for (int i = 0; i < 8; ++i) {
            flusher_mark_io(3, 1);
            flusher_mark_io(3, 0);
            dly_tsk(500);
            EXPECT_NE(flusher_last_access(3), 0u) << i;
        }
        dly_tsk(900);
        EXPECT_NE(flusher_last_access(3), 0u);
        dly_tsk(1200);
        EXPECT_EQ(flusher_last_access(3), 0u);
        // A drive whose access is still in progress has nothing pending.
        flusher_mark_io(3, 1);
        EXPECT_EQ(flusher_last_access(3), 0u);
    });
}

TEST_F(StorageTask, messages_formatting_and_fsinfo_services)
{
    path = fstest::make_fat_image("stkmsg", "-F 16", 131072);
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        g_msgs.clear();
        stk_set_msg_hook(note_msg);
        stk_post(0x70001);  // slot 7: received and ignored
        dly_tsk(10);
        EXPECT_EQ(g_msgs, std::vector<uint32_t>{0x70001});
        // Drive C formats nothing: the status request of its empty slot answers.
        EXPECT_EQ(stk_format_drive('c', ""), -1);
        EXPECT_EQ(fs_fsi_sync(3), -1);  // FAT16
        EXPECT_EQ(fs_fsi_cache_set(3, 1), -3);
        EXPECT_EQ(fs_get_free_clusters(2), -1);  // no medium record
        EXPECT_EQ(fs_fsi_enable(3, 1), -1);
        EXPECT_EQ(stk_fat32_free_clusters(3, 0), -2);
        stk_set_msg_hook(nullptr);
        // Every letter A to M is attached; the null profile's drives have nothing to read.
        PF_DRV_TBL* const* table = fs_attach_table();
        for (int d = 0; d < 13; ++d) {
            ASSERT_NE(table[d], nullptr) << d;
            EXPECT_TRUE(table[d]->stat & PF_ATTACHED) << d;
            EXPECT_EQ(table[d]->drive, 'A' + d) << d;
        }
        EXPECT_EQ(table[13], nullptr);
        EXPECT_EQ(fsrpc_fopen("b:\\x.txt", "r"), nullptr);
        EXPECT_EQ(fsrpc_mkdir("m:\\dir"), -1);
    });
}

// A card whose insertion the storage task has not handled yet has not been identified: its
// message still queued behind other work (as behind the flash drives' format of a first start),
// or the card still in the insertion monitor's hands. A format waits for the task to bring the
// card up instead of writing to it, and then runs.
TEST_F(StorageTask, a_format_waits_for_the_task_to_bring_its_card_up)
{
    struct Case {
        const char* name;
        bool queued;  // the insertion message is posted before the format
    };
    for (const Case c : {Case{"queued", true}, Case{"in_the_monitor", false}}) {
        path = fstest::make_fat_image(std::string("fmtwait_") + c.name, "-F 16", 131072);
        int formatted = -1;
        std::vector<uint32_t> before;
        sim::run_in_task([&] {
            fstest::boot_storage();
            g_msgs.clear();
            stk_set_msg_hook(note_msg);
            fstest::insert(path);
            if (c.queued)
                stk_post_slot3_insert();
            formatted = ff_format('d', "");
            before = g_msgs;
            stk_set_msg_hook(nullptr);
        });
        fstest::eject();
        EXPECT_EQ(formatted, 0) << c.name;
        ASSERT_FALSE(before.empty()) << c.name;
        EXPECT_EQ(before.front(), 0x30001u) << c.name;
        std::remove(path.c_str());
    }
}

TEST_F(StorageTask, fat32_hooks_agree_with_the_pc_tools)
{
    path = fstest::make_fat_image("hooks", "-F 32 -s 1", 262144);
    const std::string src = path + ".src";
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        const std::string d = fstest::pattern(3 * 512, 4);
        std::fwrite(d.data(), 1, d.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(ok(mtools("mcopy", path, src + " ::three.bin")));
    ASSERT_TRUE(ok(mtools("mcopy", path, src + " ::keep.bin")));
    const std::string v = run("fsck.fat -n -v " + path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v, m, std::regex(R"((\d+)/(\d+) clusters)"))) << v;
    const int used = std::stoi(m[1]), total = std::stoi(m[2]);
    fstest::insert(path);
    int free_count = 0, zero = -1, bad = 0;
    sim::run_in_task([&] {
        fstest::boot_storage();
        free_count = stk_fat32_free_clusters(3, 0);
        FF_DTA dta{};
        ASSERT_EQ(ff_findfirst("d:\\three.bin", 0x3f, &dta), 0);
        zero = stk_zero_cluster_chain(3, dta.pf.found.first_cluster, 3);
        bad = stk_zero_cluster_chain(3, 0x0ffffff0, 1);
    });
    EXPECT_EQ(free_count, total - used);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(bad, -1);
    const std::string out = path + ".out";
    ASSERT_TRUE(ok(mtools("mcopy", path, "-n ::three.bin " + out)));
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got(1536, 'x');
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), 1536u);
    std::fclose(f);
    EXPECT_EQ(got, std::string(1536, '\0'));
    ASSERT_TRUE(ok(mtools("mcopy", path, "-n ::keep.bin " + out)));
    f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), 1536u);
    std::fclose(f);
    EXPECT_EQ(got, fstest::pattern(3 * 512, 4));
    EXPECT_TRUE(ok(run("fsck.fat -n " + path)));
    std::remove(out.c_str());
    std::remove(src.c_str());
}

} // namespace storage_task_test

namespace storage_task_test {

uint32_t le32_at(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// The FSINFO sector of a whole-card FAT32 image (sector 1 as mkfs.fat lays it).
std::string fsinfo_of(const std::string& image)
{
    std::string s(512, '\0');
    FILE* f = std::fopen(image.c_str(), "rb");
    if (!f)
        return {};
    const bool got = std::fseek(f, 512, SEEK_SET) == 0 && std::fread(s.data(), 1, s.size(), f) == s.size();
    std::fclose(f);
    return got ? s : std::string{};
}

// A camera cut off mid-recording leaves FSINFO's free count stale: the first write-back after the
// next mount counts the FAT (the driver's bulk count) and writes what fsck.fat finds, whatever
// FSINFO said. The free clusters lie in every piece of the count: a hole in front, the rest behind.
TEST_F(StorageTask, the_first_write_back_after_a_mount_counts_the_fat_not_fsinfo)
{
    path = fstest::make_fat_image("fsicount", "-F 32 -s 1", 262144);
    const std::string src = path + ".src";
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        const std::string d = fstest::pattern(40 * 512, 5);
        std::fwrite(d.data(), 1, d.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(ok(mtools("mcopy", path, src + " ::hole.bin")));
    ASSERT_TRUE(ok(mtools("mcopy", path, src + " ::keep.bin")));
    ASSERT_TRUE(ok(mtools("mdel", path, "::hole.bin")));
    std::remove(src.c_str());
    const auto stale = [&](uint32_t count) {
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const uint8_t b[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
        ASSERT_EQ(std::fseek(f, 512 + 488, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(b, 1, 4, f), 4u);
        std::fclose(f);
    };
    for (const uint32_t left : {12345u, 0u}) {
        SCOPED_TRACE(left);
        stale(left);
        fstest::insert(path);
        sim::run_in_task([&] {
            fstest::boot_storage();
            ASSERT_TRUE(fstest::write_file("d:\\new.bin", std::vector<uint8_t>(3 * 512, 7)));
            ASSERT_EQ(ff_sync('d', 0), 0);
            fs_fsi_flush(3);
            ASSERT_EQ(ff_remove("d:\\new.bin"), 0);
            ASSERT_EQ(ff_sync('d', 0), 0);
            fs_fsi_flush(3);
        });
        fstest::eject();
        const std::string v = run("fsck.fat -n -v " + path);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(v, m, std::regex(R"((\d+)/(\d+) clusters)"))) << v;
        const std::string fi = fsinfo_of(path);
        ASSERT_EQ(fi.size(), 512u);
        EXPECT_EQ(le32_at(fi, 488), uint32_t(std::stoi(m[2]) - std::stoi(m[1]))) << v;
        EXPECT_TRUE(ok(run("fsck.fat -n " + path))) << v;
    }
}

} // namespace storage_task_test
