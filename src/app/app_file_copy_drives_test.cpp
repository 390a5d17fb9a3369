// The single-file copy from the internal drive to the card, through the entry the menu's storage
// item calls ("copy to card" while the internal drive is the active drive; no key path leads
// there, the filmstrip's "Nand" choice leaves no card ready for the File copy item): the camera in
// process with its card and a formatted drive A, the car recorder's file naming set up as the
// car recorder sets it up. A card with room takes the clip byte for byte (mtools reads it back);
// a full card refuses it with "Fail to copy file", keeps no part of it, and stays clean for
// fsck.fat. The folder copies: every DCIM folder of the card into new folders after drive A's last
// one and back, each file byte for byte with its read-only bit, both drives clean; fifty more
// folder copies give back all the heap they took.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/app/app_file_copy.h"
#include "src/app/app_option.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/play_fixture.h"
#include "tests/support/file_bytes.h"

namespace app_file_copy_drives_test {

using namespace play_e2e;

constexpr const char16_t* CLIP_ON_A = u"A:\\DCIM\\100MEDIA\\12170653_0001.MP4";

std::vector<uint8_t> slurp(const std::string& host)
{
    return test_support::file_bytes<std::vector<uint8_t>>(host);
}

// A file written through the file API under its UTF-16 name.
void put_file(const char16_t* path, std::span<const uint8_t> data)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), int(data.size()));
    ASSERT_EQ(ff_fclose(f), 0);
}

// Drive A formatted as the camera formats it, the clip in its first folder, A the active drive
// and its file index built: the clip is A's current file.
void clip_on_a(const std::vector<uint8_t>& clip)
{
    ASSERT_EQ(ff_format('A', "FAT16,spc=64"), 0);
    app_dcf_setup_cardv();
    ASSERT_EQ(ff_mkdir(u"A:\\DCIM"), 0);
    ASSERT_EQ(ff_mkdir(u"A:\\DCIM\\100MEDIA"), 0);
    ASSERT_NO_FATAL_FAILURE(put_file(CLIP_ON_A, clip));
    VMP_set_active_drive(0);
    mwapi::dmf_init_drive(u"A:");
    dly_tsk(200);
}

// The card filled up to `room` free bytes, so a copy can start but not end.
void fill_card(size_t room)
{
    ff_devinf_t dev{};
    ASSERT_EQ(ff_getdev('D', &dev), 0);
    const uint64_t free_bytes = uint64_t(dev.pf.ecl) * dev.pf.spc * dev.pf.bps;
    ASSERT_GT(free_bytes, room);
    const std::vector<uint8_t> filler(size_t(free_bytes - room), 0x5a);
    ff_file_t* f = ff_fopen(u"D:\\FILLER.BIN", u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(filler.data(), 1, uint32_t(filler.size()), f), int(filler.size()));
    ASSERT_EQ(ff_fclose(f), 0);
}

struct Case {
    const char* name;
    uint64_t card_sectors;
    bool fill; // the card filled up before the copy
    int32_t result;
    const char* message;
};

TEST(file_copy_drives, a_clip_of_the_internal_drive_to_the_card_with_room_and_to_a_full_card)
{
    const std::string host = make_clip("copy_src.mp4", 640, 480, 30, 2, 15, true);
    const std::vector<uint8_t> clip = slurp(host);
    ASSERT_GT(clip.size(), 32768u);
    const Case cases[] = {
        {"room", 64 * 2048, false, 0, "________copy sucess~"},
        {"full", 4 * 2048, true, -1, "Fail to copy file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options o;
        o.card_sectors = c.card_sectors;
        o.keep_planes = false;
        o.nand = true;
        run(std::string("copy_") + c.name, [&] {
            ASSERT_NO_FATAL_FAILURE(clip_on_a(clip));
            if (c.fill) {
                ASSERT_NO_FATAL_FAILURE(fill_card(clip.size() / 2));
            }
            EXPECT_EQ(dcim_need_new_folder(), c.result);
            EXPECT_TRUE(mw_printed(c.message, 200));
            EXPECT_EQ(VMP_get_active_drive(), 3) << "the destination stays the active drive";
        }, o);
        const std::string card = card_image();
        const std::string listing = fstest::mtools("mdir", card, "-/ -b ::");
        EXPECT_EQ(listing.find("COPYING.TMP"), std::string::npos) << listing;
        if (c.result == 0) {
            // An empty card: the clip under its own name in the default folder.
            const std::string back = host_dir() + "/copied.mp4";
            const std::string out = fstest::mtools("mcopy", card, "-n ::DCIM/100MEDIA/12170653_0001.MP4 " + back);
            ASSERT_TRUE(fstest::ok(out)) << out;
            EXPECT_EQ(slurp(back), clip);
            std::remove(back.c_str());
        } else {
            EXPECT_EQ(listing.find(".MP4"), std::string::npos) << "no partial copy\n" << listing;
        }
        const std::string fsck = sh("fsck.fat -n " + card + " >/dev/null 2>&1 || echo dirty");
        EXPECT_EQ(fsck, "") << sh("fsck.fat -n " + card);
        std::remove(card.c_str());
    }
    std::remove(host.c_str());
}

// The card's folders and drive A's one folder before the copies; what each drive holds after.
struct dcim_file {
    const char* folder;
    const char* name;
    size_t size;
    uint32_t seed; // the pattern's; the same file on both drives has the same
    bool read_only;
};
constexpr dcim_file CARD_BEFORE[] = {
    {"100MEDIA", "12170653_0001.MP4", 90000, 1, false},
    {"100MEDIA", "12170654_0002.JPG", 40000, 2, false},
    {"101MEDIA", "12170655_0003.MP4", 70000, 3, true},
};
constexpr dcim_file A_BEFORE = {"100MEDIA", "12170600_0001.MP4", 5000, 4, false};
// D: to A: puts the card's 100 and 101 after A's 100; A: to D: then puts A's three after the
// card's 101.
constexpr dcim_file A_AFTER[] = {
    A_BEFORE,
    {"101MEDIA", "12170653_0001.MP4", 90000, 1, false},
    {"101MEDIA", "12170654_0002.JPG", 40000, 2, false},
    {"102MEDIA", "12170655_0003.MP4", 70000, 3, true},
};
constexpr dcim_file CARD_AFTER[] = {
    CARD_BEFORE[0], CARD_BEFORE[1], CARD_BEFORE[2],
    {"102MEDIA", "12170600_0001.MP4", 5000, 4, false},
    {"103MEDIA", "12170653_0001.MP4", 90000, 1, false},
    {"103MEDIA", "12170654_0002.JPG", 40000, 2, false},
    {"104MEDIA", "12170655_0003.MP4", 70000, 3, true},
};
constexpr int HEAP_COPIES = 50;

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string host_copy(const dcim_file& f)
{
    const std::string path = host_dir() + "/dcim_" + std::to_string(f.seed) + ".bin";
    std::ofstream(path, std::ios::binary) << fstest::pattern(uint32_t(f.size), f.seed);
    return path;
}

// Every expected file on an image, byte for byte, with its read-only bit; the image clean.
void check_drive(const std::string& image, std::span<const dcim_file> files)
{
    for (const dcim_file& f : files) {
        SCOPED_TRACE(std::string(f.folder) + "/" + f.name);
        const std::string on = std::string("::DCIM/") + f.folder + "/" + f.name, back = host_dir() + "/dcim_back.bin";
        const std::string out = fstest::mtools("mcopy", image, "-n " + on + " " + back);
        ASSERT_TRUE(fstest::ok(out)) << out;
        const std::vector<uint8_t> got = slurp(back);
        EXPECT_TRUE(std::string(got.begin(), got.end()) == fstest::pattern(uint32_t(f.size), f.seed)) << "the bytes";
        std::remove(back.c_str());
        const std::string attr = fstest::mtools("mattrib", image, on);
        EXPECT_EQ(attr.find(" R ") != std::string::npos, f.read_only) << attr;
    }
    const std::string fsck = fstest::run("fsck.fat -n " + image);
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    EXPECT_EQ(fstest::mtools("mdir", image, "-/ -b ::").find("COPYING.TMP"), std::string::npos);
}

TEST(file_copy_drives, dcim_folders_copied_between_the_drives_into_new_folders)
{
    options o;
    o.keep_planes = false;
    o.nand = true;
    std::vector<std::string> hosts;
    for (const dcim_file& f : CARD_BEFORE) {
        hosts.push_back(host_copy(f));
        o.files.push_back({std::string("DCIM/") + f.folder + "/" + f.name, hosts.back()});
    }
    const std::string a_image = host_dir() + "/dcim_drive_a.img";
    size_t heap_before = 0, heap_after = 0;
    run("copy_dirs", [&] {
        ASSERT_EQ(ff_format('A', "FAT16,spc=64"), 0);
        app_dcf_setup_cardv();
        ASSERT_EQ(ff_mkdir(u"A:\\DCIM"), 0);
        ASSERT_EQ(ff_mkdir(u"A:\\DCIM\\100MEDIA"), 0);
        const std::string a_file = fstest::pattern(uint32_t(A_BEFORE.size), A_BEFORE.seed);
        ASSERT_NO_FATAL_FAILURE(put_file(wide(std::string("A:\\DCIM\\") + A_BEFORE.folder + "\\" + A_BEFORE.name).c_str(),
                                         std::span(reinterpret_cast<const uint8_t*>(a_file.data()), a_file.size())));
        for (const dcim_file& f : CARD_BEFORE)
            if (f.read_only) {
                ASSERT_EQ(ff_chmod(wide(std::string("D:\\DCIM\\") + f.folder + "\\" + f.name).c_str(), 0x01), 0);
            }
        EXPECT_EQ(dcim_copy_dirs_d(), 0);
        EXPECT_EQ(dcim_copy_dirs_a(), 0);
        EXPECT_EQ(VMP_get_active_drive(), 3);
        // Fifty more: A's first folder into new folders of the card, the heap as it was.
        T_RMPL before{}, after{};
        ASSERT_EQ(ref_mpl(MPL_CACHED, &before), E_OK);
        for (int i = 0; i < HEAP_COPIES; ++i)
            ASSERT_EQ(dcim_copy_dir_files(3, u"A:\\DCIM\\100MEDIA"), 0) << i;
        ASSERT_EQ(ref_mpl(MPL_CACHED, &after), E_OK);
        heap_before = before.fmplsz;
        heap_after = after.fmplsz;
        uint32_t first = 0, count = 0;
        fstest::internal_volume(&first, &count);
        ASSERT_EQ(fsrpc_unmount('a', 1), 0);
        ASSERT_TRUE(fstest::dump_internal_volume(a_image, first, count));
    }, o);
    EXPECT_EQ(heap_after, heap_before) << "the folder copies keep no heap";
    {
        SCOPED_TRACE("drive A");
        check_drive(a_image, A_AFTER);
        const std::string folders = fstest::mtools("mdir", a_image, "-b ::DCIM");
        EXPECT_EQ(folders.find("103MEDIA"), std::string::npos) << folders;
    }
    {
        SCOPED_TRACE("card");
        check_drive(card_image(), CARD_AFTER);
        // The fifty copies, each in a folder of its own after 104.
        const std::string last = std::to_string(104 + HEAP_COPIES) + "MEDIA";
        const std::string folders = fstest::mtools("mdir", card_image(), "-b ::DCIM");
        EXPECT_NE(folders.find(last), std::string::npos) << folders;
        EXPECT_EQ(folders.find(std::to_string(105 + HEAP_COPIES) + "MEDIA"), std::string::npos) << folders;
        const std::string in_last = fstest::mtools("mdir", card_image(), "-b ::DCIM/" + last);
        EXPECT_NE(in_last.find(A_BEFORE.name), std::string::npos) << in_last;
    }
    std::remove(a_image.c_str());
    std::remove(card_image().c_str());
    for (const std::string& h : hosts)
        std::remove(h.c_str());
}

} // namespace app_file_copy_drives_test
