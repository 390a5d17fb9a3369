// The mass-storage applet with a PC on the socket: the built-in host finds the card among the
// applet's drives and copies a file from it byte-exact, the applet sees the host and stops
// waiting for one, and the pulled cable hands the card back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/world/usb_msc_host.h"
#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/app/app_usb_test_util.h"
#include "src/fio/fs_test_util.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/file_bytes.h"

namespace msc_host_test {

// The test tells the card's unit from the others by this exact size, so no other drive may have
// it. It must also stay a multiple of 128, the number of sectors the copy loop reads at a time.
constexpr uint64_t CARD_SECTORS = 16384; // 8 MiB


std::string slurp(const std::string& path)
{
    return test_support::file_bytes<std::string>(path);
}

// SCSI numbers come high byte first: 00 00 3f ff gives 16383. The caller makes sure that four
// bytes exist from at on, since no length is checked here.
uint32_t be32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// The callbacks set up the camera, play the PC, and then pull the cable. They store what they see
// in locals, and the expectations read these after the run.
TEST(MscApplet, APcCopiesAFileFromTheCardAndThePulledCableGivesTheCardBack)
{
    const std::string card = fstest::make_fat_image("msc_applet", "-s 4", CARD_SECTORS);
    ASSERT_FALSE(card.empty());
    const std::string file = testing::TempDir() + "msc_applet_clip.bin";
    const std::string copy = testing::TempDir() + "msc_applet_lun.img";
    const std::string out = testing::TempDir() + "msc_applet_out.bin";
    {
        std::ofstream(file, std::ios::binary) << fstest::pattern(200003, 5);
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, file + " ::/CLIP.BIN")));
    fstest::insert(card);
    std::string lun_bytes;
    int card_luns = 0, luns = 0;
    uint32_t mounted = 0, class_running = 0, after_host = 0;
    int tick_after_host = 0;
    usb_rig::run(
        false,
        [&] {
            app_state_over_parent();
            install_counting_power_off();
            sys_status.pref->app_type = 2; // the car recorder
            sys_status.slot_present[2] = 1; // the SD card (slot 3)
            sys_status.usb_connect = 1;
            // The card's presence has to be set before this switch, because the applet builds its
            // drive table only while it starts. The next two lines read the result.
            app_cur_applet().switch_fn(APP_MSC);
            mounted = msc_mounted_drives();
            class_running = uint32_t(mw_usb_get_class_mgr_id());
        },
        [&](usb_rig::pc_t& pc) {
            if (!pc.attach())
                return;
            sim::usb_scsi_initiator scsi(pc.host, pc.info);
            uint8_t max_lun = 0;
            if (!pc.check(scsi.get_max_lun(max_lun), "max lun"))
                return;
            // The device answers with the highest unit number, not with a count, so an answer of 2
            // means three units.
            luns = max_lun + 1;
            for (uint8_t lun = 0; lun <= max_lun; ++lun) {
                sim::usb_csw csw;
                std::vector<uint8_t> cap;
                const std::vector<uint8_t> read_capacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                const std::vector<uint8_t> unit_ready = {0, 0, 0, 0, 0, 0};
                std::vector<uint8_t> none;
                // The first command of a unit meets its "medium changed" report.
                scsi.command(unit_ready, lun, false, 0, none, csw);
                scsi.command(unit_ready, lun, false, 0, none, csw);
                // A unit that fails the command or answers short is passed over and does not fail
                // the test, since not every drive needs a medium.
                if (scsi.command(read_capacity, lun, true, 8, cap, csw) < 0 || csw.status != 0 || cap.size() < 8)
                    continue;
                // READ CAPACITY gives the last sector's address, so the card answers 16383 and the
                // count is one more.
                if (be32(cap, 0) + 1 != CARD_SECTORS)
                    continue;
                ++card_luns;
                // 16384 sectors in steps of 128 make 128 reads of 64 KiB. Appended in order they
                // form a full image of the card, which mtools opens below.
                for (uint32_t lba = 0; lba < CARD_SECTORS; lba += 128) {
                    std::vector<uint8_t> d;
                    if (!pc.check(scsi.command(sim::scsi_rw10(0x28, lba, 128), lun, true, 128 * 512, d, csw), "read"))
                        return;
                    lun_bytes.append(d.begin(), d.end());
                }
            }
        },
        [&] {
            // The next tick finds the host and stops waiting for one.
            app_timer_dispatch(MSC_TIMER_SLOT);
            // On that tick msc_msg_handler finds the device enumerated and only unregisters
            // itself, so the state is still the one msc_start set.
            after_host = sys_status.usb_active_flag;
            tick_after_host = app_timer_dispatch(MSC_TIMER_SLOT);
            // The cable pulled: the message rules clear the connection, then the applet hears it.
            sys_status.usb_connect = 0;
            // The applet asks where to return to with the cable gone. A negative answer makes it
            // power off instead of switching, which g_power_offs counts.
            app_cur_applet().on_message(HMSG_USB_DETECT_REMOVE);
        },
        true, fstest::boot_storage);
    fstest::eject();
    EXPECT_NE(mounted & (1u << 3), 0u) << "the card is among the drives";
    EXPECT_EQ(class_running, 1u) << "mass storage runs";
    EXPECT_EQ(card_luns, 1) << "units " << luns;
    EXPECT_EQ(after_host, USB_CLASS_RUNNING_STATE);
    EXPECT_EQ(tick_after_host, -1) << "the host found, the wait is over";
    EXPECT_EQ(g_power_offs, 1) << "the car camera powered from the cable goes off with it";
    EXPECT_EQ(mw_usb_get_class_mgr_id(), 0) << "the class released";
    {
        std::ofstream(copy, std::ios::binary) << lun_bytes;
    }
    // A file left by an earlier run must not pass for this run's result or make mcopy ask about
    // overwriting it.
    std::filesystem::remove(out);
    EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", copy, "::/CLIP.BIN " + out)));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 200003 bytes of binary data.
    EXPECT_TRUE(slurp(out) == slurp(file)) << "the host's copy is byte-exact";
    for (const std::string& p : {card, file, copy, out})
        std::filesystem::remove(p);
}

TEST(MscApplet, AHostThatComesAfterTheFirstWaitIsHandedToTheCurrentApplet)
{
    const std::string card = fstest::make_fat_image("msc_late", "-s 4", CARD_SECTORS);
    ASSERT_FALSE(card.empty());
    fstest::insert(card);
    int32_t back_at = -1;
    uint8_t class_state = 0xff;
    std::vector<hmsg_t> parent_got;
    usb_rig::run(
        false,
        [&] {
            app_state_over_parent();
            install_counting_power_off();
            sys_status.pref->app_type = 2;
            sys_status.slot_present[2] = 1;
            sys_status.usb_connect = 1;
            app_cur_applet().switch_fn(APP_MSC);
            // No simulated time passes here, so the PC cannot have configured the device yet.
            for (int t = 0; t < MSC_HOST_TICKS; ++t)
                app_timer_dispatch(MSC_TIMER_SLOT);
            // The last tick brings the count to zero: msc_msg_handler gives the drives back, sends
            // the applet the cable removal, which switches away, and then puts the charger check
            // on the same timer slot.
            back_at = app_cur_index;
        },
        [&](usb_rig::pc_t& pc) { pc.attach(); },
        [&] {
            // Messages from the way back to the preview are dropped, so that only those of the
            // next tick are compared.
            g_parent_msgs.clear();
            // This tick runs msc_charger_detection_handler. Mass storage is no longer the current
            // applet, so the handler calls the current applet's on_message directly, without going
            // through app_msg_rules.
            app_timer_dispatch(MSC_TIMER_SLOT);
            parent_got = g_parent_msgs;
            // The state has to stay at the charger check: by it msc_start knows that the class is
            // still running and takes the drives back without a restart.
            class_state = sys_status.usb_active_flag;
            // The late-host path leaves the class running for the applet that would start next, so
            // the test releases it itself.
            mw_usb_release_class();
        },
        true, fstest::boot_storage);
    fstest::eject();
    std::filesystem::remove(card);
    EXPECT_EQ(back_at, APP_CAR_RECORDER) << "no host in the first wait: back to the preview";
    EXPECT_EQ(parent_got, std::vector<hmsg_t>{HMSG_USB_DETECT_CONNECT}) << "the late host goes to the current applet";
    EXPECT_EQ(class_state, USB_CLASS_CHARGER_CHECK);
}

} // namespace msc_host_test
