// The still-image applet with a PC on the socket: the built-in host's PTP initiator lists the
// folders the export preference offers and fetches a photo byte-exact; the pulled cable takes the
// camera back to its recorder with the class released.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "src/app/app_applet.h"
#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/usb/msc.h"
#include "src/usb/pb_folders.h"
#include "src/usb/sic_usb_initiator.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/temp_dir.h"

namespace usb_image_test {

using sictest::initiator;

constexpr uint16_t OP_OPEN = 0x1002, OP_HANDLES = 0x1007, OP_INFO = 0x1008, OP_OBJECT = 0x1009, OP_CLOSE = 0x1003;
constexpr uint16_t FMT_JPEG = 0x3801, PTP_OK = 0x2001;
constexpr size_t INFO_NAME = 52;

std::vector<uint32_t> handles_of(const initiator::reply& r)
{
    std::vector<uint32_t> h;
    const uint32_t n = initiator::get32(r.data, 0);
    for (uint32_t i = 0; i < n && 4 + 4 * size_t(i) + 4 <= r.data.size(); ++i)
        h.push_back(initiator::get32(r.data, 4 + 4 * size_t(i)));
    return h;
}

struct seen_t {
    std::set<std::string> photos;
    std::string fetched; // the first photo's bytes as the host got them
    std::string fetched_name;
    int open = -1, fetch = -1;
};

seen_t browse(usb_rig::pc_t& pc)
{
    seen_t s;
    if (!pc.attach())
        return s;
    initiator p{pc};
    s.open = p.run(OP_OPEN, {1}, false, 0).response;
    p.tid = 1;
    // The responder shows the offered folders' photos as one flat list (every parent is the
    // root), so the folders are seen through their photos.
    for (uint32_t h : handles_of(p.run(OP_HANDLES, {0xFFFFFFFF, FMT_JPEG, 0}, true))) {
        const initiator::reply info = p.run(OP_INFO, {h}, true);
        size_t at = INFO_NAME;
        const std::string n = sictest::ptp_string(info.data, at);
        s.photos.insert(n);
        if (s.fetched_name.empty()) {
            const initiator::reply obj = p.run(OP_OBJECT, {h}, true);
            s.fetch = obj.response;
            s.fetched.assign(obj.data.begin(), obj.data.end());
            s.fetched_name = n;
        }
    }
    p.run(OP_CLOSE, {});
    return s;
}

// Two DCF folders with a photo each, and a folder outside the DCF names whose photo is never
// offered.
TEST(UsbImageApplet, TheHostListsTheExportedFoldersAndFetchesAPhotoEqualToTheCards)
{
    test_support::temp_dir dir("usb_image");
    const std::string ppm = dir.file("p.ppm");
    std::map<std::string, std::string> jpeg; // card name to the local file
    for (const auto& [name, colour] : {std::pair{"TAVO0001.JPG", "blue"}, {"TAVO0002.JPG", "red"}, {"OTHER.JPG", "green"}}) {
        jpeg[name] = dir.file(name);
        ASSERT_TRUE(fstest::ok(fstest::run(std::string("convert -size 48x32 xc:") + colour + " " + ppm +
                                           " && cjpeg -quality 80 " + ppm + " > " + jpeg[name])));
    }
    const std::string image = dmfcard::build("usb_image", {{"DCIM/100MEDIA", 0, false, true},
                                                           {"DCIM/101MEDIA", 0, false, true},
                                                           {"DCIM/MISCPICS", 0, false, true}});
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg["TAVO0001.JPG"] + " ::DCIM/100MEDIA/")));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg["TAVO0002.JPG"] + " ::DCIM/101MEDIA/")));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg["OTHER.JPG"] + " ::DCIM/MISCPICS/")));

    struct case_t {
        const char* what;
        uint8_t all_folders;
        uint32_t folders;
        std::set<std::string> photos;
    };
    const case_t cases[] = {
        {"export 0: the current folder, the newest without a browsed file", 0, 1, {"TAVO0002.JPG"}},
        {"export 1: every DCF folder", 1, 2, {"TAVO0001.JPG", "TAVO0002.JPG"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fstest::insert(image);
        seen_t seen;
        uint32_t offered = 0, class_running = 0, class_after_reset = 0;
        int bad_folders[4] = {};
        int32_t back_at = -1;
        int class_after = -1;
        uint8_t state_after = 0xff;
        usb_rig::run(
            false,
            [&] {
                app_state_over_parent();
                sys_status.pref->app_type = 2; // the car recorder
                sys_status.pref->usb_all_folders = c.all_folders;
                sys_status.slot_present[2] = SLOT_PRESENT; // the SD card (slot 3)
                sys_status.usb_connect = 1;
                app_cur_applet().switch_fn(APP_USB_IMAGE);
                offered = pb_folder_count();
                class_running = uint32_t(mw_usb_get_class_mgr_id());
                // Folders that cannot be offered leave the list as it was.
                const std::u16string long_path = u"D:\\DCIM\\" + std::u16string(PB_PATH_MAX, u'A');
                const uint32_t files = pb_folder_file_count();
                bad_folders[0] = pb_add_folder(nullptr);
                bad_folders[1] = pb_add_folder(long_path.c_str());
                bad_folders[2] = pb_add_folder(u"D:\\DCIM\\999NONE");
                bad_folders[3] = pb_add_folder(u"D:\\DCIM\\100M\u00c9DIA") + int(pb_folder_file_count() - files);
            },
            [&](usb_rig::pc_t& pc) { seen = browse(pc); },
            [&] {
                // A bus reset restarts the class.
                app_cur_applet().on_message(0x00030002u);
                class_after_reset = uint32_t(mw_usb_get_class_mgr_id());
                sys_status.usb_connect = 0;
                app_cur_applet().on_message(HMSG_USB_DETECT_REMOVE);
                back_at = app_cur_index;
                class_after = mw_usb_get_class_mgr_id();
                state_after = sys_status.usb_active_flag;
            },
            true, fstest::boot_storage);
        fstest::eject();
        EXPECT_EQ(offered, c.folders);
        EXPECT_EQ(class_running, 4u) << "the still-image class runs";
        EXPECT_EQ(class_after_reset, 4u) << "a bus reset restarts it";
        for (int r : bad_folders)
            EXPECT_EQ(r, -1) << "null, too long, missing and non-ASCII folders are refused";
        EXPECT_EQ(seen.open, PTP_OK);
        EXPECT_EQ(seen.photos, c.photos) << "the offered folders' photos, nothing outside the DCF folders";
        EXPECT_EQ(seen.fetch, PTP_OK);
        ASSERT_TRUE(jpeg.count(seen.fetched_name)) << seen.fetched_name;
        // The host's photo against the card's own file as mtools reads it off the card, by cmp.
        const std::map<std::string, std::string> folder_of = {
            {"TAVO0001.JPG", "100MEDIA"}, {"TAVO0002.JPG", "101MEDIA"}, {"OTHER.JPG", "MISCPICS"}};
        const std::string fetched = dir.file("fetched.jpg"), on_card = dir.file("on_card.jpg");
        std::ofstream(fetched, std::ios::binary) << seen.fetched;
        ASSERT_TRUE(fstest::ok(fstest::mtools(
            "mcopy", image, "-o ::DCIM/" + folder_of.at(seen.fetched_name) + "/" + seen.fetched_name + " " + on_card)));
        EXPECT_TRUE(fstest::ok(fstest::run("cmp " + fetched + " " + on_card))) << "the host's photo equals the card's";
        EXPECT_EQ(back_at, APP_CAR_RECORDER) << "the pulled cable: back to the recorder";
        EXPECT_EQ(class_after, 0) << "the class released";
        EXPECT_EQ(state_after, USB_CLASS_NONE);
        EXPECT_EQ(pb_folder_file_count(), 0u) << "the folder list forgotten";
    }
    std::filesystem::remove(image);
}

} // namespace usb_image_test
