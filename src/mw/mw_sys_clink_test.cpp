// Cluster-link buffers and both ways of counting free space, on a card image.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_init.h"
#include "src/fio/fs_test_util.h"
#include "src/comsvc/mempool.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"

namespace mw_sys_clink_test {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// Room for five buffers at once at divisor 63. If the pool were too small, an enable would fail
// for lack of memory before the table was full.
constexpr uint32_t DSP_POOL = 0x100000;

class mw_sys_card : public ::testing::Test {
protected:
    // The image gets a 1000000-byte file before it is inserted, so the free space the tests read
    // is not that of an empty card.
    void SetUp() override
    {
        image = fstest::make_fat_image("mwclink", "-F 32", 262144);
        ASSERT_FALSE(image.empty());
        const std::string fill = image + ".fill";
        ASSERT_TRUE(fstest::ok(fstest::run("head -c 1000000 /dev/zero > " + fill + " && mcopy -i " + image + " " +
                                           fill + " ::FILL.BIN && rm " + fill)));
        fstest::insert(image);
    }
    // The card is ejected before its image file is deleted, so the drive does not lose its backing
    // while it is still inserted.
    void TearDown() override
    {
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

TEST_F(mw_sys_card, five_files_hold_cluster_link_buffers)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        // The buffer table is static and outlives a test, so it is emptied before entries are
        // counted.
        mw_sys_reset();
        // Index 3. The buffer size is worked out from the active drive, and with none set each
        // enable would return -1.
        const int32_t drive = 'D' - 'A';
        ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, arg(&drive), 0), 0);
        // One file more than MW_CLINK_ENTRIES, so that the last one meets a full table.
        ff_file_t* files[6] = {};
        for (int i = 0; i < 6; ++i) {
            const std::string name = "d:\\REC" + std::to_string(i) + ".MP4";
            files[i] = ff_fopen(name.c_str(), "w");
            ASSERT_NE(files[i], nullptr) << i;
        }
        // The buffers come from the DSP buffer pool (the bitstream objects' pool), not the heap.
        iavobj_clear();
        ASSERT_EQ(iav_mpl_init(DSP_POOL), 0);
        // Taken before the first enable; the same figure after the last release shows that no
        // block was kept.
        const int free_before = mw_mpl_chk(MW_MPL_DSP);
        EXPECT_GT(free_before, 0);
        EXPECT_LE(free_before, int(DSP_POOL));
        const int heap_before = mw_mpl_chk(MPL_NONCACHED);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(files[i]), 63), 0) << i;
        EXPECT_TRUE(mw_printed("cluster link buffer size", 4));
        EXPECT_LT(mw_mpl_chk(MW_MPL_DSP), free_before);
        EXPECT_EQ(mw_mpl_chk(MPL_NONCACHED), heap_before);
        // A sixth file finds no free entry; the first release makes room for it.
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(files[5]), 63), -1);
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_RELEASE, arg(files[0]), 0), 0);
        // An entry is free by now, so this refusal comes from the size: the scaled count divided
        // by 2^32 is 0. It returns before an entry or a block is taken, which lets the next call
        // succeed.
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(files[5]), 0xffffffffu), -1); // no entries at d = 2^32 - 1
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(files[5]), 63), 0);
        for (int i = 1; i < 6; ++i)
            EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_RELEASE, arg(files[i]), 0), 0);
        EXPECT_EQ(mw_mpl_chk(MW_MPL_DSP), free_before);
        // Writing through a linked file is unchanged.
        ASSERT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(files[0]), 127), 0);
        ASSERT_EQ(ff_fwrite("clink", 1, 5, files[0]), 5);
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_RELEASE, arg(files[0]), 0), 0);
        for (ff_file_t* f : files)
            ff_fclose(f);
        // Only FAT files take a buffer.
        ff_file_t other = *files[0];
        other.kind = 3;
        // The kind is checked before the table is searched, so the call is refused although all
        // five entries are free.
        EXPECT_EQ(VMP_system_cmd(MW_SYS_CLINK_ENABLE, arg(&other), 0), -1);
        EXPECT_TRUE(mw_printed("UDF didn't support mw_enable_clink()", 2));
    });
    // Read by a host tool once the task has closed the files, so the text must have reached the
    // image itself.
    EXPECT_NE(fstest::mtools("mtype", image, "::REC0.MP4").find("clink"), std::string::npos);
}

TEST_F(mw_sys_card, free_space_counted_both_ways_agrees_with_mtools)
{
    // Filled in inside the task and compared outside it, where the host tool's answer is at hand.
    int via_dev = 0, direct = 0;
    sim::run_in_task([&] {
        fstest::boot_storage();
        via_dev = mw_get_free_space('D');
        // The flag chooses the count: set, the clusters come from fs_get_free_clusters; clear,
        // from ff_getdev. It is cleared again below so that later tests are not affected.
        fs_set_fsi_flag('D' - 'A', 1);
        // The lower-case letter goes through the command on purpose: 'd' and 'D' both give index
        // 3.
        direct = VMP_system_cmd(MW_SYS_FREE_KB, 'd', 0);
        fs_set_fsi_flag('D' - 'A', 0);
    });
    const std::string dir = fstest::mtools("mdir", image, "::");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dir, m, std::regex("([0-9 ]+) bytes free"))) << dir;
    // The tool groups its digits with spaces, so they are joined before conversion: "267 386 880"
    // becomes 267386880, which is 261120 KB.
    std::string digits;
    for (char c : m[1].str())
        if (c != ' ')
            digits.push_back(c);
    const long long free_kb = std::stoll(digits) / 1024;
    EXPECT_EQ(via_dev, free_kb);
    EXPECT_EQ(direct, free_kb);
}

} // namespace mw_sys_clink_test
