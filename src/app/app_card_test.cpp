// Memory cards as the application sees them: a real card image in the SD socket, the storage
// task and the file system under the card module, the middleware registered as the camera
// registers it. The insertion run, the removal run, the probe and the checks the applets make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/sd_slot.h"
#include "src/app/app_calib.h"
#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_sys.h"
#include "tests/support/core_log_lines.h"

namespace app_card_test {

using namespace app_test;

constexpr uint32_t SD = 3;
// The folder names for the DCF file manager; with_card hands them to VMP_config_dmf.
const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
// The value card_state takes when slot 3 is current: 4.
constexpr int8_t SD_STATE = int8_t(SD + 1);

using file_list = std::vector<std::pair<std::string, std::string>>;

struct card_setup {
    std::string mkfs; // mkfs.fat options; empty: a blank, unformatted card
    // Copied in the order given, so a folder has to come before what lies in it, as DCIM/ does
    // before DCIM/100MEDIA/.
    file_list files;  // copied on with mtools; a name ending in / is a folder
    bool protect = false;
    uint64_t sectors = 128 * 1024; // 64 MiB
    card_setup(std::string m, file_list f = {}, bool p = false) : mkfs(std::move(m)), files(std::move(f)), protect(p) {}
};

// Builds the image on the host and returns its path. A card with no mkfs options gets no file
// system, and its files are not copied.
std::string make_card(const std::string& name, const card_setup& c)
{
    if (c.mkfs.empty()) {
        const std::string path = fstest::image_path(name);
        std::remove(path.c_str());
        // Writing one byte at the last offset sets the full size: 131,072 sectors of 512 bytes put
        // the zero at offset 67,108,863. The bytes before it read as zero.
        std::ofstream(path, std::ios::binary).seekp(std::streamoff(c.sectors * 512 - 1)).put('\0');
        return path;
    }
    const std::string path = fstest::make_fat_image(name, c.mkfs, c.sectors);
    for (const auto& [file, body] : c.files) {
        // A trailing slash means a folder, which mmd creates without the slash; other names go
        // through a host file that mcopy puts on the image.
        if (file.back() == '/') {
            EXPECT_TRUE(fstest::ok(fstest::mtools("mmd", path, "::" + file.substr(0, file.size() - 1))));
            continue;
        }
        const std::string host = path + ".src";
        std::ofstream(host, std::ios::binary) << body;
        EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", path, host + " ::" + file)));
        std::remove(host.c_str());
    }
    return path;
}

// The messages waiting in the application queue, oldest first (nothing takes them in these tests).
std::vector<hmsg_t> drain()
{
    std::vector<hmsg_t> out;
    hmsg_t m = 0;
    // TMO_POL does not wait, so the loop ends as soon as the queue is empty.
    while (hmsg_trcv(&m, TMO_POL) == E_OK)
        out.push_back(m);
    return out;
}

// The card (when given) goes in before the storage step; the car recorder's record holds a test
// applet and is current, as when the camera runs.
template <typename F>
void with_card(const std::string& image, bool protect, F body)
{
    // The body runs in a simulated task, because the storage and message calls need a task around
    // them.
    sim::run_in_task([&] {
        if (!image.empty())
            fstest::insert(image);
        sim::sd_sockets()[0].set_protect(protect);
        fstest::boot_storage();
        // Names are char16_t from here on, which is why the tests open files as u"D:\\...".
        ff_set_all_unicode_mode(FF_MODE_ALWAYS);
        ASSERT_EQ(mw_register_all(), 0);
        // The file manager and the index a media root needs, as the camera's start-up sets them.
        ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
        for (uint32_t& b : dmf_vrtype_map)
            b = DMF_BIND_DCF;
        int32_t idx = -1;
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops),
                               reinterpret_cast<mw_arg_t>(&idx)),
                  0);
        reset_app_state();
        // Fills the table entry whose flags are set below, so it has to come first. The recorder
        // is also one of the applets in which a calibration script is taken up.
        install_test_applet<APP_CAR_RECORDER>();
        app_cur_index = APP_CAR_RECORDER;
        app_applet_table[APP_ROOT]->child = APP_CAR_RECORDER;
        app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
        applet_log().clear();
        // Throws away what the start-up queued, so a test sees only the messages it causes.
        drain();
        body();
        // A failed ASSERT in the body returns from the body alone, so the card is still ejected
        // and the protect switch set back for the next test.
        fstest::eject();
        sim::sd_sockets()[0].set_protect(false);
    });
}

uint8_t sd_presence()
{
    uint8_t *presence = nullptr, *changed = nullptr;
    uint32_t number = 0;
    app_get_slot_status(SD, &presence, &changed, &number);
    // Slot 3 is in the slot list, so the pointer is set.
    return *presence;
}

// One card and everything the run should leave behind: the return value, the status fields, the
// flags and the posted messages in their order.
struct insert_case {
    const char* name;
    card_setup card;
    int32_t result;
    int8_t card_state;
    int8_t card_busy;    // 99: any FAT code
    uint8_t protect_flag;
    uint32_t flags;      // app_card_flags after the run
    std::vector<hmsg_t> posted; // by the post-insertion step
};

// Covers the ways a present card can end up. The blank card and the one with small clusters return
// an error yet still become current and are announced as ready.
TEST(AppCard, InsertionRunDecidesTheCurrentMedium)
{
    const std::vector<insert_case> cases = {
        {"fat16 32 sectors a cluster", {"-F 16 -s 32"}, CARD_OK, SD_STATE, 99, 0, CARD_FLAG_DONE, {HMSG_CARD_READY}},
        {"clusters too small for the size",
         {"-F 16 -s 4"},
         CARD_NEEDS_FORMAT,
         SD_STATE,
         99,
         0,
         CARD_FLAG_DONE | CARD_FLAG_FORMAT,
         {HMSG_CARD_READY, HMSG_CARD_NOT_FORMATTED}},
        {"blank card", {""}, CARD_NOT_FORMATTED, SD_STATE, 0, 0, CARD_FLAG_DONE, {HMSG_CARD_READY}},
        {"write protected: used read-only",
         {"-F 16 -s 32", {{"DCIM/", ""}, {"DCIM/100MEDIA/", ""}}, true},
         CARD_OK,
         SD_STATE,
         99,
         1,
         CARD_FLAG_DONE,
         {HMSG_CARD_READY}},
        {"firmware file found",
         {"-F 16 -s 32", {{"firmware.bin", "FWFWFWFW"}}},
         CARD_OK,
         SD_STATE,
         99,
         0,
         CARD_FLAG_DONE | CARD_FLAG_FIRMWARE,
         {HMSG_CARD_READY, HMSG_FW_FOUND}},
        {"an empty firmware file is none",
         {"-F 16 -s 32", {{"firmware.bin", ""}}},
         CARD_OK,
         SD_STATE,
         99,
         0,
         CARD_FLAG_DONE,
         {HMSG_CARD_READY}},
    };
    for (const insert_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = make_card("app_card_insert", c.card);
        // Each case starts from a reset application state and a new card, so no write-test bit or
        // format page carries over.
        with_card(image, c.card.protect, [&] {
            EXPECT_EQ(app_card_insert(SD), c.result);
            EXPECT_EQ(sys_status.card_state, c.card_state);
            if (c.card_busy == 99) {
                // The exact FAT code depends on how the image was made, so the cases marked 99
                // only ask for a positive one.
                EXPECT_GT(sys_status.card_busy, 0);
            } else {
                EXPECT_EQ(sys_status.card_busy, c.card_busy);
            }
            EXPECT_EQ(sys_status.card_changed, c.protect_flag);
            EXPECT_EQ(app_card_flags(), c.flags);
            // The format page and its flag are set together in app_card_needs_format. For 64 MiB
            // it wants 32 sectors a cluster, so only the card with 4 sets them.
            EXPECT_EQ(sys_status.format_page, (c.flags & CARD_FLAG_FORMAT) ? 1 : 0);
            EXPECT_TRUE(sd_presence() & SLOT_PRESENT);
            if (c.flags & CARD_FLAG_FIRMWARE) {
                EXPECT_EQ(sys_status.fw_drive, SD);
            }
            // The run may have queued messages of its own; they are removed so that only those of
            // the post step are compared.
            drain();
            app_card_post_insert();
            EXPECT_EQ(drain(), c.posted);
            if (c.result == CARD_OK) {
                // The active drive counts slots from 0 and gives 3, while card_state holds 4.
                EXPECT_EQ(VMP_get_active_drive(), int(SD)) << "the card is the media root";
                // The write test leaves nothing behind and is not repeated.
                ff_stat_t st{};
                EXPECT_LT(ff_fstat(u"D:\\.zzz", &st), 0);
                EXPECT_TRUE(sd_presence() & SLOT_WRITE_TESTED);
                // The later status check has to arrive at the same protect value as the insertion
                // run.
                EXPECT_EQ(app_card_check_status(), 0);
                EXPECT_EQ(sys_status.card_changed, c.protect_flag);
            }
        });
        // A blank card has no file system to check. With -n, fsck.fat reports errors without
        // repairing them, so leftovers of the write test would show.
        if (!c.card.mkfs.empty()) {
            EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + image))) << "the card is left clean";
        }
    }
}

// An empty socket and a slot outside the list give the same result, CARD_GONE, but only the empty
// socket has a presence byte to clear.
TEST(AppCard, CardGoneOrSlotUnknown)
{
    with_card("", false, [] {
        EXPECT_EQ(app_card_insert(SD), CARD_GONE);
        EXPECT_EQ(sd_presence(), 0);
        EXPECT_EQ(app_card_insert(5), CARD_GONE) << "slot 5 holds no card of the camera";
        EXPECT_EQ(app_card_removed(5), CARD_GONE);
        // Starts from values that are neither null nor 0, so the checks prove that the call writes
        // all three outputs even when it fails.
        uint8_t *presence = reinterpret_cast<uint8_t*>(1), *changed = reinterpret_cast<uint8_t*>(1);
        uint32_t number = 7;
        EXPECT_EQ(app_get_slot_status(7, &presence, &changed, &number), -1);
        EXPECT_EQ(presence, nullptr);
        EXPECT_EQ(changed, nullptr);
        EXPECT_EQ(number, 0u);
        // The probe returns 0 for an empty socket too; the empty queue is what shows that no card
        // was found.
        EXPECT_EQ(app_card_probe_slot(SD), 0);
        EXPECT_TRUE(drain().empty()) << "no card, no insert message";
        // No medium is current, so the check stops at its first test.
        EXPECT_EQ(app_card_check_recordable(0), -1);
    });
}

TEST(AppCard, ProbeQueuesTheInsertMessageOfACardThatIsThere)
{
    const std::string image = make_card("app_card_probe", {"-F 16 -s 32"});
    with_card(image, false, [] {
        EXPECT_EQ(app_card_probe_slot(SD), 0);
        // Only the pending bit is set: the probe announces the card, and SLOT_PRESENT is left to
        // the insertion run.
        EXPECT_EQ(sd_presence(), SLOT_INSERT_PENDING);
        EXPECT_EQ(sys_status.card_state, int8_t(0xff));
        // The family 0x00010000, slot 3 in the second byte and the inserted event 1 in the lowest.
        EXPECT_EQ(drain(), std::vector<hmsg_t>{0x00010301u});
    });
}

TEST(AppCard, RemovalHandsOverOrResets)
{
    const std::string image = make_card("app_card_remove", {"-F 16 -s 32"});
    with_card(image, false, [&] {
        ASSERT_EQ(app_card_insert(SD), CARD_OK);
        fstest::eject();
        // Gives the storage task time to notice that the card is gone before the removal run
        // starts.
        dly_tsk(500);
        // Busy applet: the current card goes, the applet is told to reset.
        app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_BUSY;
        EXPECT_EQ(app_card_removed(SD), 0);
        EXPECT_EQ(sys_status.card_state, 0);
        EXPECT_EQ(sys_status.card_busy, 0);
        // The busy message, HMSG_CARD_RESET_BUSY, shows that the run took the busy branch and
        // looked for no other medium.
        EXPECT_EQ(log_with("msg 15"), std::vector<std::string>{"msg 15 0xf0010001"});
        app_applet_table[APP_CAR_RECORDER]->flags &= ~APPLET_BUSY;

        // Idle applets, no other medium: no drive at all.
        fstest::insert(image);
        dly_tsk(3000); // the storage task brings the card up
        // Element 2 is slot 3's byte. At zero, the second insertion starts with neither the
        // present nor the tested bit.
        sys_status.slot_present[2] = 0;
        ASSERT_EQ(app_card_insert(SD), CARD_OK);
        fstest::eject();
        dly_tsk(500);
        // Leaves only the messages of the second removal in the log.
        applet_log().clear();
        // A value other than 0, so the check below shows that the run resets it.
        sys_status.storage_state = 2;
        EXPECT_EQ(app_card_removed(SD), 0);
        EXPECT_EQ(sys_status.card_state, 0);
        EXPECT_EQ(sys_status.storage_state, 0);
        EXPECT_EQ(VMP_get_active_drive(), -1);
        EXPECT_EQ(sd_presence(), 0);
        // HMSG_CARD_RESET this time: with no applet busy and no medium left, the idle branch is
        // taken.
        EXPECT_EQ(log_with("msg 15"), std::vector<std::string>{"msg 15 0xf0020004"});
    });
}

TEST(AppCard, ABusyAppletPutsTheInsertionOff)
{
    const std::string image = make_card("app_card_busy", {"-F 16 -s 32"});
    with_card(image, false, [] {
        // Set by hand without a presence byte for slot 0. The card wins the ranking either way,
        // and the insertion is put off because a medium is current and an applet is busy.
        sys_status.card_state = 1; // the internal drive is current
        app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_BUSY;
        EXPECT_EQ(app_card_insert(SD), CARD_NOT_NOW);
        EXPECT_EQ(sys_status.slot_changed[2], 1) << "redone when the applet gives way";
        EXPECT_EQ(sys_status.card_state, 1);
        app_applet_table[APP_CAR_RECORDER]->flags &= ~APPLET_BUSY;
        // With the applet idle the same call goes through and replaces the internal drive, so
        // card_state moves from 1 to 4.
        EXPECT_EQ(app_card_insert(SD), CARD_OK);
        EXPECT_EQ(sys_status.card_state, SD_STATE);
        // The second call finds slot 3 current with a FAT code in card_busy and stops there.
        EXPECT_EQ(app_card_insert(SD), CARD_NOT_NOW) << "already current";
    });
}

// The two status fields the check reads first, with the result they should give.
struct recordable_case {
    const char* name;
    int8_t card_state;
    int8_t card_busy;
    int32_t result;
};

TEST(AppCard, RecordableCheck)
{
    const std::string image = make_card("app_card_rec", {"-F 16 -s 32"});
    with_card(image, false, [] {
        ASSERT_EQ(app_card_insert(SD), CARD_OK);
        // Taken from the inserted card, so the table does not depend on which FAT code the image
        // got.
        const int8_t fat = sys_status.card_busy;
        // The rows without a medium carry a good FAT code, which proves that card_state is tested
        // before card_busy.
        const recordable_case cases[] = {
            {"ready", SD_STATE, fat, 0},
            {"no medium", 0, fat, -1},
            {"being probed", int8_t(0xff), fat, -1},
            {"not formatted", SD_STATE, 0, CARD_NOT_FORMATTED},
            {"invalid card", SD_STATE, CARD_BUSY_INVALID_CARD, CARD_INVALID},
            {"invalid format", SD_STATE, CARD_BUSY_INVALID_FORMAT, CARD_INVALID_FORMAT},
        };
        for (const recordable_case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_status.card_state = c.card_state;
            sys_status.card_busy = c.card_busy;
            // Only the first row gets as far as the free space, and the nearly empty 64 MiB card
            // has enough. Passing 0 leaves the rate check out.
            EXPECT_EQ(app_card_check_recordable(0), c.result);
        }
    });
}

TEST(AppCard, RecordableNeedsFreeSpace)
{
    // A card with less than 12 MiB free (0x3000 KB).
    const std::string image = make_card("app_card_full", {"-F 16 -s 32", {{"fill.bin", std::string(54u << 20, 'x')}}});
    with_card(image, false, [] {
        // The insertion still succeeds, because the write test needs only 128 KiB.
        ASSERT_EQ(app_card_insert(SD), CARD_OK);
        // 54 MiB of the 64 MiB are taken, so at most 10,240 KB are free against the 12,288 KB
        // required.
        EXPECT_EQ(app_card_check_recordable(0), CARD_FULL);
    });
}

TEST(AppCard, MessagePriorities)
{
    // The last three rank 0 for different reasons: another event than insertion, slot 9 without a
    // rank, and another message family.
    const std::pair<hmsg_t, int32_t> cases[] = {
        {0x00010001u, 1}, {0x00010201u, 2}, {0x00010301u, 6}, {0x00010401u, 4}, {0x00010801u, 5},
        {0x00010b01u, 3}, {0x00010302u, 0}, {0x00010901u, 0}, {0x00020301u, 0},
    };
    for (const auto& [msg, prio] : cases)
        EXPECT_EQ(app_card_msg_priority(msg), prio) << std::hex << msg;
}

TEST(AppCard, EventHookPostsTheSlotsMessage)
{
    with_card("", false, [] {
        // Slot 11 appears as 0x0b in the second byte, and the queue keeps the order of the calls.
        app_card_event(3, 2);
        app_card_event(11, 1);
        EXPECT_EQ(drain(), (std::vector<hmsg_t>{0x00010302u, 0x00010b01u}));
    });
}

// A station's script that holds no command the camera can run starts no countdown: the recording
// goes on, the application's timer slot 1 stays empty, and the runner says why. A valid script
// beside them registers the countdown.
TEST(AppCard, ACalibrationScriptWithoutACommandStartsNoCountdown)
{
    const std::string image = make_card("app_card_cal", {"-F 16 -s 32"});
    with_card(image, false, [] {
        // The card carries no script yet, so the insertion starts no countdown; it only makes
        // drive D usable.
        ASSERT_EQ(app_card_insert(SD), CARD_OK);
        struct Case {
            const char* name;
            std::string script;
            int32_t result;
            const char* said; // the runner's last line; nullptr: the file is not taken up at all
        };
        const Case cases[] = {
            {"the site all", "cal all\r\n", -1, "[CAL]Unknown cal command"},
            {"an unknown site", "cal dance 1 2\r\n", -1, "[CAL]Unknown cal command"},
            {"seventeen tokens", "cal wb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\r\n", -1, "[CAL]Unknown cal command"},
            {"a token of twenty characters", "cal wb 12345678901234567890\r\n", -1, "[CAL]Unknown cal command"},
            {"an empty file", "", -1, nullptr},
            {"a site", "cal wb 1\r\n", 0, "[CAL]execute cal site:8(wb)"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Empties the timer slots so that a countdown from an earlier case cannot count for
            // this one.
            app_timer_reset();
            // Mode "w" cuts the file to nothing, so each case replaces the script before it; the
            // empty case leaves it at 0 bytes.
            ff_file_t* f = ff_fopen(u"D:\\cal.txt", u"w");
            ASSERT_NE(f, nullptr);
            if (!c.script.empty())
                ff_fwrite(c.script.data(), 1, uint32_t(c.script.size()), f);
            // The file has to be closed before the search, which reads its size and content
            // through the file system.
            ASSERT_EQ(ff_fclose(f), 0);
            // A marker unique to the case; core_log_after takes the lines behind it.
            printk("--- %s ---", c.name);
            EXPECT_EQ(app_card_find_calibration('D'), c.result);
            const app_timer_t& slot = app_timer_slot(1);
            // Looks through all handlers of the slot, so the result does not depend on which place
            // the countdown took.
            const bool counting = std::find(std::begin(slot.handler), std::end(slot.handler), &calib_timer_handler) !=
                                  std::end(slot.handler);
            EXPECT_EQ(counting, c.result == 0);
            const std::vector<std::string> lines = core_log_after(std::string("--- ") + c.name + " ---");
            if (c.said) {
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines.back().find(c.said), std::string::npos) << lines.back();
            } else {
                // An empty file fails the size check before the runner is called, so nothing at
                // all is logged.
                EXPECT_TRUE(lines.empty()) << lines.front();
            }
        }
        // The last case registers a countdown, which must not stay behind for later tests.
        app_timer_reset();
    });
}

} // namespace app_card_test
