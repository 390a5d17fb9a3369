// The single-file copy from the internal drive to the card, through the entry the menu's storage
// item calls ("copy to card" while the internal drive is the active drive; no key path leads
// there, the filmstrip's "Nand" choice leaves no card ready for the File copy item): the camera in
// process with its card and a formatted drive A, the car recorder's file naming set up as the
// car recorder sets it up. A card with room takes the clip byte for byte (mtools reads it back);
// a full card refuses it with "Fail to copy file", keeps no part of it, and stays clean for
// fsck.fat.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_file_copy.h"
#include "src/app/app_option.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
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

// Drive A formatted as the camera formats it, the clip in its first folder, A the active drive
// and its file index built: the clip is A's current file.
void clip_on_a(const std::vector<uint8_t>& clip)
{
    ASSERT_EQ(ff_format('A', "FAT16,spc=64"), 0);
    app_dcf_setup_cardv();
    ASSERT_EQ(ff_mkdir(u"A:\\DCIM"), 0);
    ASSERT_EQ(ff_mkdir(u"A:\\DCIM\\100MEDIA"), 0);
    ff_file_t* f = ff_fopen(CLIP_ON_A, u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(clip.data(), 1, uint32_t(clip.size()), f), int(clip.size()));
    ASSERT_EQ(ff_fclose(f), 0);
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

} // namespace app_file_copy_drives_test
