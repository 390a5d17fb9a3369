// The software image installed on drive G from a card: images packed here, copied onto the card
// with mtools, checked and copied by the camera onto its internal drive; what landed there is
// copied back to the card and compared with the originals by the PC tools.
#include "src/fio/pcsw_image.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

namespace pcsw_image_test {

using fstest::mtools;
using fstest::ok;

// Exercises the image check and copy end to end on a simulated camera. pack builds images in the
// layout the reader expects, on_card puts them on a FAT card image with the host's tools, and
// camera boots the simulated storage and runs a test body in a task. The body calls the code under
// test and looks at drives G and D; afterwards the host reads the card image again. Images must be
// on the card before camera starts, and files copied back must be synced before the host looks.
struct pc_file {
    std::string name; // with '\' between directories
    std::string data;
};

uint32_t sum_of(const std::string& d)
{
    return pcsw_checksum(0, reinterpret_cast<const uint8_t*>(d.data()), uint32_t(d.size()));
}

void put(std::string& s, uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    s.append(reinterpret_cast<const char*>(b), 4);
}

// A packed image: header, entries, then the data of every file in order.
std::string pack(const std::vector<pc_file>& files)
{
    std::string entries;
    uint32_t data_at = PCSW_HEADER_SIZE;
    // The stored offsets need the length of the whole entry list, so it is summed first. Names of
    // 6 and 16 characters give 12 + 26 + 36 = 74: the first file's data starts at 74 and, if it is
    // 4 bytes long, the second's at 78.
    for (const pc_file& f : files)
        data_at += PCSW_ENTRY_SIZE + uint32_t(f.name.size());
    std::string data;
    for (const pc_file& f : files) {
        put(entries, PCSW_ENTRY_TAG);
        put(entries, 12 + uint32_t(f.name.size()));
        put(entries, sum_of(f.data));
        put(entries, uint32_t(f.data.size()));
        put(entries, data_at + uint32_t(data.size()));
        entries += f.name;
        data += f.data;
    }
    std::string out = "pcsw";
    put(out, uint32_t(PCSW_HEADER_SIZE + entries.size() + data.size()));
    put(out, uint32_t(files.size()));
    return out + entries + data;
}

const std::vector<pc_file>& software()
{
    // The set covers names in the root, a new directory, an existing one with two more to make
    // below it, and 5003 bytes, whose last 3 lie outside the checksum.
    static const std::vector<pc_file> files = {
        {"autorun.inf", "[autorun]\r\nopen=viewer.exe\r\n"},
        {"viewer.exe", fstest::pattern(700000, 3)},  // more than one copy buffer
        {"doc\\readme.txt", fstest::pattern(1000, 4)},
        {"doc\\lang\\de\\help.txt", fstest::pattern(5003, 5)},
    };
    return files;
}

class SoftwareImage : public testing::Test {
protected:
    void SetUp() override
    {
        card = fstest::make_fat_image("pcsw_card", "-F 32", 131072);
        ASSERT_FALSE(card.empty());
    }

    void on_card(const std::string& name, const std::string& data)
    {
        const std::string host = dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which writes the file
        // out before mcopy reads it.
        std::ofstream(host, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        ASSERT_TRUE(ok(mtools("mcopy", card, "-o " + host + " ::" + name)));
    }

    // The camera with its flash and the card; the body runs once drives A, G and D are up.
    void camera(const std::function<void()>& body)
    {
        sim::harness_options opt;
        opt.limit = 7200 * sim::SEC;
        sim::run_in_task([&] {
            sim::nand_chip_config c;
            c.image = dir + "/nand.img";
            std::string error;
            auto chip = sim::nand_chip::open(c, error);
            ASSERT_TRUE(chip) << error;
            // Chip and card are both in place before boot_storage runs.
            sim::nand_board_socket().insert(std::move(chip));
            nftl_forget(nftl_part(NAND_PART_STG));
            nftl_forget(nftl_part(NAND_PART_STG2));
            fstest::insert(card);
            fstest::boot_storage();
            nand_dev_t* d = nand_get_dev();
            ASSERT_NE(d, nullptr);
            // flprf_read_mbr sets a status of 0 when it finds no volume, so both must rise above
            // 0. The wait is bounded: a drive that does not come up leads to failures in the body,
            // not to a hang.
            for (int i = 0; i < 600 && (d->format_status[0] <= 0 || d->format_status[1] <= 0); ++i)
                dly_tsk(100);
            // The card comes up after the internal drives.
            for (int i = 0; i < 600 && ff_chdir("d:\\") != 0; ++i)
                dly_tsk(100);
            body();
            // The translation layer is shut down while the chip is still in its socket.
            for (int p : {NAND_PART_STG, NAND_PART_STG2})
                if (nftl_api_is_init(p))
                    nftl_api_deinit(p);
            sim::nand_board_socket().remove();
        }, opt);
    }

    // Declared before dir, which is initialised from it; members are built in the order of their
    // declaration.
    const test_support::temp_dir tmp{"pcsw_test", test_support::temp_dir::keep::on_failure};
    const std::string dir = tmp.string();
    std::string card;
};

bool exists(const char* path)
{
    ff_stat_t st{};
    return ff_fstat(path, &st) == 0;
}

// Copies a file of the camera's drives to another name.
void camera_copy(const std::string& from, const std::string& to)
{
    ff_file_t* in = ff_fopen(from.c_str(), "r");
    ASSERT_NE(in, nullptr) << from;
    ff_file_t* out = ff_fopen(to.c_str(), "w");
    ASSERT_NE(out, nullptr) << to;
    std::vector<char> buf(65536);
    // Ends at 0, the end of the file, or at a negative error; a copy cut short that way shows up
    // when the host compares the files.
    for (int n; (n = ff_fread(buf.data(), 1, uint32_t(buf.size()), in)) > 0;)
        ASSERT_EQ(ff_fwrite(buf.data(), 1, uint32_t(n), out), n);
    ff_fclose(in);
    ASSERT_EQ(ff_fclose(out), 0);
}

// Global because pcsw_progress_fn is a plain function pointer: a lambda capturing a local vector
// would not convert to it.
std::vector<int> g_progress;

TEST(pcsw, checksum_leaves_out_a_last_partial_word)
{
    struct Case { std::string data; uint32_t sum; };
    // One little-endian word; the same with three stray bytes that change nothing; two equal
    // words, which cancel to 0 under XOR; and no data, which leaves the starting sum.
    const Case cases[] = {
        {std::string("\x01\x02\x03\x04", 4), 0x04030201u},
        {std::string("\x01\x02\x03\x04\xff\xff\xff", 7), 0x04030201u},
        {std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8), 0u},
        {"", 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sum_of(c.data), c.sum) << c.data.size();
    // 1000 bytes are 250 words.
    const std::string k = fstest::pattern(1003, 1);
    EXPECT_EQ(sum_of(k), sum_of(k.substr(0, 1000)));
}

TEST_F(SoftwareImage, checked_copied_and_read_back_by_the_pc_tools)
{
    on_card("sw.img", pack(software()));
    camera([] {
        EXPECT_EQ(pcsw_check_image("d:\\sw.img", 0), 0);
        g_progress.clear();
        EXPECT_EQ(pcsw_copy_image("d:\\sw.img", 0, "PCSW", [](int p) { g_progress.push_back(p); }), 0);
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), 100);
        for (size_t i = 0; i < g_progress.size(); ++i) {
            EXPECT_LE(g_progress[i], 100);
            if (i) {
                // Equal neighbours are allowed, as with a small buffer two chunks can fall into
                // the same percent.
                EXPECT_GE(g_progress[i], g_progress[i - 1]);
            }
        }
        EXPECT_EQ(std::count(g_progress.begin(), g_progress.end(), 100), 1);
        ff_volinf_t vol{};
        ASSERT_EQ(ff_getvol('g', &vol), 0);
        EXPECT_EQ(std::string(vol.label).substr(0, 4), "PCSW");
        // The parents of the deepest file were made one after the other.
        EXPECT_TRUE(exists("g:\\doc\\lang\\de\\help.txt"));
        ASSERT_EQ(ff_mkdir("d:\\back"), 0);
        int n = 0;
        // The numbers follow the order of software(), which the loop after the camera run repeats
        // to find each original. Flat names spare the host the directories.
        for (const pc_file& f : software())
            camera_copy("g:\\" + f.name, "d:\\back\\f" + std::to_string(n++) + ".bin");
        // The host opens the card image directly, so the camera's writes must have reached it by
        // then.
        EXPECT_EQ(ff_sync('d', 1), 0);
    });
    // With -n nothing is repaired, so damage left by the camera's writes is reported and not
    // mended.
    const std::string fsck = fstest::run("fsck.fat -n " + card);
    ASSERT_TRUE(ok(fsck)) << fsck;
    int n = 0;
    for (const pc_file& f : software()) {
        const std::string host = dir + "/orig" + std::to_string(n);
        std::ofstream(host, std::ios::binary).write(f.data.data(), std::streamsize(f.data.size()));
        const std::string got = dir + "/got" + std::to_string(n);
        ASSERT_TRUE(ok(mtools("mcopy", card, "-o ::back/f" + std::to_string(n) + ".bin " + got))) << f.name;
        EXPECT_TRUE(ok(fstest::run("cmp " + host + " " + got))) << f.name;
        ++n;
    }
}

// Damaged images: the check reports the last failure and touches nothing; the copy stops at the
// first, before it formats when the image itself is wrong.
TEST_F(SoftwareImage, damaged_images_are_refused)
{
    const std::string good = pack(software());
    std::string size_off = good;
    // Offset 4 is the size field. The rest stays intact, so no later failure replaces the check's
    // -7.
    put_le32(reinterpret_cast<uint8_t*>(size_off.data()) + 4, uint32_t(good.size() + 1));
    std::string bad_sum = good;
    // Ten bytes from the end is byte 4993 of 5003, within the 5000 the checksum covers; a change
    // in the last three would leave the sum as it was.
    bad_sum[bad_sum.size() - 10] ^= 0x40; // inside the last file's data
    // The first entry is good, so the copy has already written a file when it refuses the second.
    const std::string climbs = pack({{"ok.txt", "fine"}, {"..\\..\\d\\evil.txt", "outside"}});
    std::string no_magic = good;
    no_magic[0] = 'x';
    on_card("size.img", size_off);
    on_card("sum.img", bad_sum);
    on_card("climbs.img", climbs);
    on_card("magic.img", no_magic);
    camera([] {
        struct Case { const char* image; int check; int copy; bool formats; };
        const Case cases[] = {
            {"d:\\size.img", -7, -7, false},
            {"d:\\magic.img", -6, -6, false},
            {"d:\\none.img", -1, -1, false},
            {"d:\\sum.img", -12, -19, true},
            {"d:\\climbs.img", 0, -21, true},
        };
        for (const Case& c : cases) {
            // Written anew for each case, since a case that formats wipes it.
            ff_file_t* f = ff_fopen("g:\\keep.txt", "w");
            ASSERT_NE(f, nullptr);
            ff_fwrite("keep", 1, 4, f);
            ASSERT_EQ(ff_fclose(f), 0);
            EXPECT_EQ(pcsw_check_image(c.image, 0), c.check) << c.image;
            EXPECT_TRUE(exists("g:\\keep.txt")) << c.image; // the check never formats
            EXPECT_EQ(pcsw_copy_image(c.image, 0, "PCSW", nullptr), c.copy) << c.image;
            EXPECT_EQ(exists("g:\\keep.txt"), !c.formats) << c.image;
        }
        // climbs.img is the last case, so the file from its first entry is still on the drive.
        EXPECT_TRUE(exists("g:\\ok.txt"));
        EXPECT_FALSE(exists("d:\\evil.txt"));
    });
}

} // namespace pcsw_image_test
