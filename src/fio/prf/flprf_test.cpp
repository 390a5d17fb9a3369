// The internal drives on the NAND chip model: a blank chip formatted at the first start, files
// that survive a restart on the same chip image, and FL1's volume dumped through the profile,
// checked and changed with the PC tools, written back and read by the camera after a restart.
#include "src/fio/prf/flprf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/kernel/harness.h"
#include "sim/soc/nand_bus.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "tests/support/temp_dir.h"

namespace flprf_test {

using fstest::mtools;
using fstest::ok;
using fstest::run;

constexpr uint32_t CHUNK = 256;  // sectors per transfer of a dump

class InternalDrives : public testing::Test {
protected:
    // One start of the camera's storage on the chip image: the chip is soldered on, the RAM of
    // the last start is gone, and the body runs once both internal drives are up.
    void start(const std::function<void()>& body)
    {
        sim::harness_options opt;
        opt.limit = 7200 * sim::SEC;
        sim::run_in_task([&] {
            sim::nand_chip_config c;
            c.image = dir + "/nand.img";
            std::string error;
            auto chip = sim::nand_chip::open(c, error);
            ASSERT_TRUE(chip) << error;
            sim::nand_board_socket().insert(std::move(chip));
            nftl_forget(nftl_part(NAND_PART_STG));
            nftl_forget(nftl_part(NAND_PART_STG2));
            fstest::boot_storage();
            nand_dev_t* d = nand_get_dev();
            ASSERT_NE(d, nullptr);
            for (int i = 0; i < 600 && (d->format_status[0] <= 0 || d->format_status[1] <= 0); ++i)
                dly_tsk(100);
            body();
            sim::nand_board_socket().remove();
        }, opt);
    }

    const test_support::temp_dir tmp{"flprf_test", test_support::temp_dir::keep::on_failure};
    const std::string dir = tmp.string();
};

void write_file(const char* path, const std::string& data)
{
    ff_file_t* f = ff_fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), int(data.size())) << path;
    EXPECT_EQ(ff_fclose(f), 0) << path;
}

std::string read_file(const char* path, size_t max)
{
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return "<missing>";
    std::string data(max, '\0');
    const int n = ff_fread(data.data(), 1, uint32_t(max), f);
    ff_fclose(f);
    data.resize(n > 0 ? size_t(n) : 0);
    return data;
}

// Writes back the chunks of changed that differ from original.
int write_back(const std::string& original, const std::string& changed, uint32_t first, uint32_t count)
{
    const flprf_media_ops_t* ops = flprf_media_ops(0);
    std::ifstream a(original, std::ios::binary), b(changed, std::ios::binary);
    std::vector<char> x(CHUNK * 512), y(CHUNK * 512);
    int chunks = 0;
    for (uint32_t s = 0; s < count; s += CHUNK) {
        const uint32_t n = std::min(CHUNK, count - s);
        a.read(x.data(), std::streamsize(n) * 512);
        b.read(y.data(), std::streamsize(n) * 512);
        if (std::equal(x.begin(), x.begin() + n * 512, y.begin()))
            continue;
        EXPECT_EQ(ops->write(reinterpret_cast<const uint8_t*>(y.data()), first + s, n), 0) << s;
        ++chunks;
    }
    return chunks;
}

TEST_F(InternalDrives, blank_chip_is_formatted_once_and_files_survive_a_restart)
{
    const std::string a_data = fstest::pattern(70000, 1), g_data = fstest::pattern(3000, 2);
    start([&] {
        nand_dev_t* d = nand_get_dev();
        EXPECT_EQ(d->format_status[0], 0x0b);  // a FAT32 partition
        EXPECT_GT(d->format_status[1], 0);
        // The data area starts on a cluster boundary.
        const uint8_t* boot = flprf_boot_copy(0);
        const uint32_t hidden = get_le32(boot + 28), reserved = get_le16(boot + 14);
        const uint32_t fat_size = get_le32(boot + 36), spc = boot[13];
        EXPECT_EQ((hidden + reserved + 2 * fat_size) % spc, 0u);
        write_file("a:\\keep.bin", a_data);
        write_file("g:\\other.txt", g_data);
        EXPECT_EQ(read_file("a:\\keep.bin", 100000), a_data);
    });
    start([&] {
        EXPECT_EQ(read_file("a:\\keep.bin", 100000), a_data);
        EXPECT_EQ(read_file("g:\\other.txt", 100000), g_data);
        // Another start keeps the volume: it is not formatted again.
        EXPECT_EQ(nand_get_dev()->format_status[0], 0x0b);
    });
}

TEST_F(InternalDrives, fsinfo_writes_are_held_back_only_on_fat32)
{
    start([&] {
        ASSERT_EQ(fsrpc_unmount('a', 1), 0);
        ASSERT_EQ(fsrpc_unmount('g', 1), 0);
        struct Case {
            int drive;
            uint32_t held;  // writes that reach only the shadow after a flush
        };
        // G is a FAT16 volume: the sector after its boot sector is its first FAT's.
        const Case cases[] = {{0, FLPRF_FSINFO_HOLD}, {1, 0}};
        for (const Case& c : cases) {
            const flprf_media_ops_t* ops = flprf_media_ops(c.drive);
            const int part = c.drive == 0 ? NAND_PART_STG : NAND_PART_STG2;
            const uint32_t sector = get_le32(flprf_boot_copy(c.drive) + 28) + 1;
            ASSERT_EQ(ops->set_present(1), 0);
            std::vector<uint8_t> before(512), w(512), back(512);
            ASSERT_EQ(nftl_api_read(part, before.data(), sector, 1), 0);
            for (uint32_t i = 0; i <= c.held; ++i) {
                std::fill(w.begin(), w.end(), uint8_t(i + 1));
                uint32_t done = 0;
                ASSERT_EQ(flprf_pwrite(c.drive, w.data(), sector, 1, &done), 0);
                EXPECT_EQ(done, 1u);
                ASSERT_EQ(nftl_api_read(part, back.data(), sector, 1), 0);
                EXPECT_EQ(back, i < c.held ? before : w) << c.drive << " write " << i;
                // The file system reads the latest write in any case.
                ASSERT_EQ(flprf_pread(c.drive, back.data(), sector, 1, &done), 0);
                EXPECT_EQ(back, w) << c.drive << " write " << i;
            }
            if (c.held) {
                // A held write reaches the flash through the flusher a second or two later, with
                // no other transfer on the drive after it.
                std::fill(w.begin(), w.end(), uint8_t(0x5a));
                uint32_t done = 0;
                ASSERT_EQ(flprf_pwrite(c.drive, w.data(), sector, 1, &done), 0);
                dly_tsk(2500);
                ASSERT_EQ(nftl_api_read(part, back.data(), sector, 1), 0);
                EXPECT_EQ(back, w) << c.drive << ": the held write was not flushed";
            }
            ASSERT_EQ(ops->set_present(0), 0);
        }
    });
}

TEST_F(InternalDrives, volume_round_trip_through_the_pc_tools)
{
    const std::string orig = dir + "/fl1.img", changed = dir + "/fl1-changed.img";
    const std::string host_file = dir + "/from_pc.bin", host_data = fstest::pattern(200000, 7);
    {
        std::ofstream(host_file, std::ios::binary) << host_data;
    }
    start([&] {
        write_file("a:\\camera.txt", "written by the camera\n");
        ASSERT_EQ(fsrpc_unmount('a', 1), 0);
        uint32_t first = 0, count = 0;
        fstest::internal_volume(&first, &count);
        ASSERT_GT(first, 0u);
        ASSERT_GT(count, 0u);
        ASSERT_TRUE(fstest::dump_internal_volume(orig, first, count));
        const std::string fsck = run("fsck.fat -n " + orig);
        EXPECT_TRUE(ok(fsck)) << fsck;
        EXPECT_NE(mtools("mtype", orig, "::camera.txt").find("written by the camera"), std::string::npos);
        ASSERT_TRUE(ok(run("cp --sparse=always " + orig + " " + changed)));
        ASSERT_TRUE(ok(mtools("mmd", changed, "::PCDIR")));
        ASSERT_TRUE(ok(mtools("mcopy", changed, host_file + " ::PCDIR/FROMPC.BIN")));
        EXPECT_GT(write_back(orig, changed, first, count), 0);
    });
    start([&] {
        EXPECT_EQ(read_file("a:\\PCDIR\\FROMPC.BIN", 300000), host_data);
        EXPECT_EQ(read_file("a:\\camera.txt", 100), "written by the camera\n");
        uint32_t first = 0, count = 0;
        fstest::internal_volume(&first, &count);
        ASSERT_EQ(fsrpc_unmount('a', 1), 0);
        ASSERT_TRUE(fstest::dump_internal_volume(dir + "/again.img", first, count));
        const std::string fsck = run("fsck.fat -n " + dir + "/again.img");
        EXPECT_TRUE(ok(fsck)) << fsck;
    });
}

} // namespace flprf_test
