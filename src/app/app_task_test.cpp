// The application loop's global rules, with the loop running in its own task: messages are
// posted to the application queue as the button task, the jacks and the middleware post them.
#include "src/app/app_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/app/app_loop_fixture.h"
#include "src/app/app_init.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/app/app_msg.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/rtc/rtc.h"
#include "tests/support/core_log_lines.h"

namespace app_task_test {

using app_test::forwarded;
using app_test::settle;
using app_test::switch_in_task;

// The reference points into the live applet table, so flags written through it are the very ones
// the global rules read. The index is not checked; callers pass an applet's table index.
applet_t& rec(int32_t i) { return *app_applet_table[i]; }

TEST(app_task, startup)
{
    app_test::with_app([](sim::board&) {
        // The loop has started the boot splash and installed the key table; the root opened it.
        EXPECT_EQ(rec(APP_ROOT).child, uint32_t(APP_BOOT_SPLASH));
        // Starts at 0 so that the two checks below mean something: the call must report success
        // and must also have written a table address.
        uintptr_t pair = 0;
        EXPECT_EQ(app_button_get_table(BTN_TBL_PAIR, &pair), 0);
        EXPECT_NE(pair, 0u);
        EXPECT_EQ(sys_status.player_applet, uint32_t(APP_THUMBNAILS));
        EXPECT_EQ(sys_status.pref, app_pref_live());
        // The default resolution records in the sensor's mode 1, not in the mode table's default
        // input: the start keeps what its project set-up derived.
        EXPECT_NE(app_mode_table[2], 1u);
        // The inequality just above makes this check count: if the mode table's default input were
        // 1 as well, a start that wrongly used the table would pass unseen.
        EXPECT_EQ(sys_status.sensor_mode, 1);
        EXPECT_EQ(sys_status.sensor_submode, 0);
        EXPECT_EQ(sys_status.disp_wanted, app_mode_table[19]);
        EXPECT_EQ(sys_status.layers_ready, 1);
        EXPECT_EQ(sys_status.osd_level, 1);
        EXPECT_EQ(sys_status.video_color_space, 2);
        // The tail has to be long enough to reach back over everything printed since the start,
        // because the "ready" line is among the early ones.
        const auto lines = core_log_tail(400);
        // Looks for a substring, so whatever else a log line carries around the text, such as its
        // line end, does not matter.
        auto printed = [&](const std::string& text) {
            for (const std::string& l : lines)
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(printed("Host control manager ready"));
        EXPECT_TRUE(printed("@@@@@@@@@@@@@@@  Q3 Application start to init  --- "));
        EXPECT_TRUE(printed("@@@@@@@@@@@@@@@  Q3 Application start to handle messages  --- "));
        // The numbers are applet table indexes: 0 is the root the loop starts from and 1 is the
        // boot splash, the same 1 that many rows of the next test use as their applet.
        EXPECT_TRUE(printed("app_change_mode(): currapp = 0, newapp = 1"));
    });
}

// Each row puts one applet in front, prepares the state, posts messages through the real queue and
// compares the exact list the applet received. A consumed message shows up as a gap in that list,
// a remapped one as its new code.
TEST(app_task, global_rules)
{
    struct Case {
        const char* name;
        int32_t applet;                    // the current applet (switched to from the splash)
        std::function<void()> setup;       // run before the message, in the test task
        // Posted one at a time with a pause after each, so a row can rely on order: in the HDMI
        // row the second 0x0012000a arrives when the plug is already known and is dropped.
        std::vector<hmsg_t> posted;
        std::vector<hmsg_t> expected;      // what the current applet was given
        std::function<void()> check;       // afterwards
    };
    auto none = [] {};
    // The emergency and microphone keys need all of this state. A later row sets the two busy
    // flags but leaves flags2 alone, and there MENU passes through unchanged.
    auto recording = [] {
        rec(15).flags |= APPLET_BUSY | APPLET_BUSY80;
        rec(15).flags2 = 1;
    };
    // The upper half of a message is its group, with 0xfffe for keys, and the lower half is the
    // code. Remapping may treat a key's 0xa000 companion either way: the clock page turns
    // 0xfffe000a into 0xfffe0002 and 0xfffea00a into 0xfffea002, while the recording row rewrites
    // 0xfffe0010 to 0xfffe0045 but leaves 0xfffea010 as it is.
    const Case cases[] = {
        {"tick of slot 6 goes to the timers", 1, none, {0x000a0006}, {}, none},
        {"tick of slot 7 goes to the applet", 1, none, {0x000a0007}, {0x000a0007}, none},
        {"recording: MENU is the emergency key", 15, recording, {0xfffe0010, 0xfffea010}, {0xfffe0045, 0xfffea010}, none},
        {"recording: MODE is the microphone key", 15, recording, {0xfffe000f}, {0xfffe0046}, none},
        {"recorder not recording: MENU stays", 15, none, {0xfffe0010}, {0xfffe0010}, none},
        {"recorder busy before its recording: MENU stays", 15,
         [] { rec(15).flags |= APPLET_BUSY | APPLET_BUSY80; }, {0xfffe0010}, {0xfffe0010}, none},
        {"recorder at boot drops DC events", 15, none, {0x00120004, 0x00120005}, {},
         [] { EXPECT_TRUE(app_test::printed_recently("handler(): ignore key dc event when boot up.")); }},
        {"recorder after its boot recording takes DC events", 15, [] { app_set_boot_rec_started(1); },
         {0x00120004}, {0x00120004}, [] { EXPECT_EQ(app_pref_live()->dc_state, 1); }},
        {"other applets take DC events", 20, none, {0x00120005}, {0x00120005},
         [] { EXPECT_EQ(app_pref_live()->dc_state, 2); }},
        {"clock page remaps its keys", 6, none, {0xfffe000c, 0xfffe000f, 0xfffe000a, 0xfffea00a},
         {0xfffe0003, 0xfffe0011, 0xfffe0002, 0xfffea002}, none},
        {"media player remaps the mode key", 21, none, {0xfffe000f}, {0xfffe003a}, none},
        {"HDMI plugged twice reaches the applet once", 1, none, {0x0012000a, 0x0012000a, 0x0012000b, 0x0012000b},
         {0x0012000a, 0x0012000b}, [] { EXPECT_EQ(sys_status.hdmi_plugin_flag, 0); }},
        {"composite in turns the back-light off", 1, none, {0x0012000e}, {0x0012000e},
         [] {
             // The rule records the plug and switches the back-light line, GPIO 49, low, yet does
             // not consume the message: the applet still receives 0x0012000e.
             EXPECT_EQ(sys_status.cs_plugin_flag, 1);
             EXPECT_FALSE(sim::harness_soc().gpio_get_output(49));
         }},
        {"jack keys post the jack's change", 1, none, {0xfffe0036, 0xfffe0072}, {0x0012000c, 0x0012000e},
         [] {
             // The key itself never reaches the applet. 0xfffe0036 becomes 0x0012000c and
             // 0xfffe0072 becomes 0x0012000e, and these then go through the jack rules like any
             // other change, which is what sets the flags.
             EXPECT_EQ(sys_status.jack_b_flag, 1);
             EXPECT_EQ(sys_status.cs_plugin_flag, 1);
         }},
        {"jack flags", 1, none, {0x00120000, 0x00120012, 0x00120010, 0x00120014},
         {0x00120000, 0x00120012, 0x00120010, 0x00120014},
         [] {
             EXPECT_EQ(sys_status.yuv_plugin_flag, 1);
             EXPECT_EQ(sys_status.hp_plugin_flag, 1);
             EXPECT_EQ(sys_status.mjack_plugin_flag, 0);
         }},
        {"card removal of slot 0 goes to the applet", 1, none, {0x00010002}, {0x00010002}, none},
        {"card insertion runs in its own task", 1, none, {0x00010301}, {},
         [] {
             // The id is -1 while no insertion task exists, so after the pause the task has ended
             // and left its result in the boot flags.
             EXPECT_EQ(app_card_task_id(), -1);
             EXPECT_EQ(app_boot_flags().card_insert_result, 0);
         }},
        {"cards owned by USB storage go to the applet", 1, [] { sys_status.usb_active_flag = 2; },
         {0x00010301, 0x00010302}, {0x00010301, 0x00010302}, none},
        {"unformatted card opens the format page once storage is ready", 1, [] { sys_status.storage_state = 2; },
         {0x00010005}, {},
         [] {
             // The format page opens only because the set-up put storage_state at 2. The next row
             // posts the same message without that and stays on the splash.
             EXPECT_EQ(app_cur_index, APP_FORMAT);
             EXPECT_EQ(sys_status.card_unformatted, 1);
         }},
        {"unformatted card before storage is ready stays", 1, none, {0x00010005}, {},
         [] { EXPECT_EQ(app_cur_index, APP_BOOT_SPLASH); }},
        {"firmware found switches to the update", 1, [] { sys_status.storage_state = 2; }, {0x40050002}, {},
         [] {
             EXPECT_EQ(app_cur_index, APP_FIRMFL);
             EXPECT_EQ(sys_status.fw_found, 1);
         }},
        {"an unsaved movie opens the movie recovery", 1,
         [] {
             app_test::install_test_applet<14>();
             sys_status.storage_state = 2;
         },
         {0x4006000b}, {},
         [] {
             EXPECT_EQ(app_cur_index, APP_MVRECOVER);
             EXPECT_EQ(sys_status.mvrecover_needed, 1);
         }},
        // This build carries the recovery applet itself: it asks its question.
        {"an unsaved movie opens the build's movie recovery", 1, [] { sys_status.storage_state = 2; },
         {0x4006000b}, {},
         [] {
             EXPECT_EQ(app_cur_index, APP_MVRECOVER);
             EXPECT_EQ(sys_status.mvrecover_needed, 1);
             EXPECT_EQ(app_applet_table[APP_MVRECOVER]->flags2, 0x2u);
         }},
        {"the scenarios' movie edit request opens the picker with its action over the applet", 20,
         [] {
             app_test::install_test_applet<31>();
             sys_status.storage_state = 2;
         },
         {0xfffeff13}, {},
         [] {
             EXPECT_EQ(app_cur_index, 31);
             // The last digit of 0xfffeff13 arrives as choice 3. The playlist choice beside it
             // stays at 255, the value that stands for no choice, and return_applet remembers
             // applet 20 as the place to go back to.
             EXPECT_EQ(sys_status.movie_edit_choice, 3);
             EXPECT_EQ(sys_status.plist_edit_choice, 255);
             EXPECT_EQ(sys_status.return_applet, 20u);
         }},
        {"a movie edit request waits for the card's index; past the actions it is no request", 20,
         [] {
             app_test::install_test_applet<31>();
             // Set beforehand so that the check can tell a refused request from an accepted one:
             // 0xfffeff13 is consumed but leaves 255 in place. 0xfffeff14 is not a request at all
             // and goes to the applet as a plain key.
             sys_status.movie_edit_choice = 255;
         },
         {0xfffeff13, 0xfffeff14}, {0xfffeff14},
         [] {
             EXPECT_EQ(app_cur_index, 20);
             EXPECT_EQ(sys_status.movie_edit_choice, 255);
             EXPECT_TRUE(app_test::printed_recently("movie edit request: the storage is not ready or the applet is busy"));
         }},
        {"display flip toggles the preference", 1, none, {0xfffe0034}, {},
         [] { EXPECT_EQ(app_pref_live()->display_flip, 1); }},
        {"graphics reset registers the graphics module when none is", 1,
         [] { ASSERT_EQ(mw_registry().graphics, nullptr); }, {0xfffeff04}, {},
         [] { EXPECT_NE(mw_registry().graphics, nullptr); }},
        {"stamp logo toggles", 1, none, {0xfffeff05}, {},
         [] {
             EXPECT_EQ(sys_status.stamp_logo, 1);
             EXPECT_TRUE(app_test::printed_recently("Stamp logo was enabled"));
         }},
        {"stamp debug refused while busy", 15, [] { rec(15).flags |= APPLET_BUSY; }, {0xfffeff06}, {},
         [] {
             // APPLET_BUSY alone is enough for this refusal, unlike the key remapping, which also
             // wants the recording state. The message is consumed even though nothing was switched
             // on.
             EXPECT_EQ(sys_status.stamp_debug, 0);
             EXPECT_TRUE(app_test::printed_recently("System is busy, can't enable stamp debug message."));
         }},
        {"car DV: the mode key goes from the recorder to the photo capturer", 15,
         [] {
             // Both values are needed for the switch: application type 2 is the car DV, and the
             // row after this one shows that sensor mode 0 holds a switch back.
             app_pref_live()->app_type = 2;
             sys_status.sensor_mode = 1;
         },
         {0xfffe000f}, {}, [] { EXPECT_EQ(app_cur_index, APP_PHOTO_CAPTURER); }},
        {"car DV without a recording sensor mode: no video switch", 20,
         [] {
             app_pref_live()->app_type = 2;
             sys_status.sensor_mode = 0;
         },
         {0xfffeff08}, {}, [] { EXPECT_EQ(app_cur_index, 20); }},
        {"a busy recorder is asked to give way", 15,
         [] {
             // A busy recorder is not switched away from at once. The target is kept in
             // pending_applet and the recorder gets 0xf0020001 in place of the key, so the current
             // applet is unchanged when the row ends.
             app_pref_live()->app_type = 2;
             sys_status.sensor_mode = 1;
             rec(15).flags |= APPLET_BUSY;
         },
         {0xfffe000f}, {0xf0020001},
         [] {
             EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
             EXPECT_EQ(sys_status.pending_applet, APP_PHOTO_CAPTURER);
         }},
        {"a locked mode key does nothing", 15,
         [] {
             // The only difference from the row that does switch to the photo capturer is this
             // plug flag, so the flag is what locks the key. The key is still consumed.
             app_pref_live()->app_type = 2;
             sys_status.sensor_mode = 1;
             sys_status.mjack_plugin_flag = 1;
         },
         {0xfffe000f}, {}, [] { EXPECT_EQ(app_cur_index, APP_CAR_RECORDER); }},
        {"video colour space toggles from its start-up value", 1, none, {0xfffeff0b, 0xfffeff0b}, {},
         [] {
             // The start-up value is 2, and two toggles end at 1 rather than back at 2. So 2 is
             // not one of the two values the key alternates between, and both messages must have
             // been printed on the way.
             EXPECT_EQ(sys_status.video_color_space, 1);
             EXPECT_TRUE(app_test::printed_recently("Video Color Space: COLOR_FOR_PC"));
             EXPECT_TRUE(app_test::printed_recently("Video Color Space: COLOR_FOR_TV"));
         }},
    };
    for (const Case& c : cases) {
        // Every row runs in its own with_app call, because many of them expect start-up values,
        // such as a stamp logo that is still off.
        app_test::with_app([&](sim::board&) {
            if (c.applet != APP_BOOT_SPLASH)
                switch_in_task(c.applet);
            // Stops this row if the switch did not land. ASSERT only leaves the enclosing lambda,
            // so the remaining rows still run.
            ASSERT_EQ(app_cur_index, c.applet) << c.name;
            // Runs after the switch, so that the applet's start cannot overwrite the flags the row
            // prepares. The log is cleared last, which leaves out the start and stop entries made
            // so far.
            c.setup();
            app_test::applet_log().clear();
            for (hmsg_t m : c.posted) {
                hmsg_snd(m);
                // Lets the loop finish with this message, and with any message it posted in turn,
                // before the next one is sent.
                settle();
            }
            // Asks about the row's own applet, not the current one. After a switch it therefore
            // still tells what the old applet was given, and the new applet is checked through
            // app_cur_index.
            EXPECT_EQ(forwarded(c.applet), c.expected) << c.name;
            c.check();
            // The loop notes the last message even when a rule consumes it, so last_msg may be 0
            // only for a row that posts nothing.
            EXPECT_EQ(sys_status.last_msg == 0, c.posted.empty()) << c.name;
        });
    }
}

TEST(app_task, card_insertions_wait_for_the_running_one)
{
    app_test::with_app([](sim::board&) {
        // Three insertions at once: the first runs, the most important of the others follows.
        hmsg_snd(0x00010001);
        // Sent without a pause, so that both find the first insertion still under way. The card
        // task has priority 80 against the loop's 55, and in ITRON the smaller number runs first,
        // so the loop can take these while the card task waits.
        hmsg_snd(0x00010401);
        hmsg_snd(0x00010301);
        settle(200);
        EXPECT_EQ(app_card_task_id(), -1);
        // A single field holds the waiting insertion, so 0x00010301 wins the place over
        // 0x00010401. It and its priority, 6, can still be read after the tasks have ended; only
        // the task id returns to -1.
        EXPECT_EQ(sys_status.pending_card_msg, 0x00010301u);
        EXPECT_EQ(app_card_best_prio(), 6);
        EXPECT_TRUE(forwarded(1).empty());
    });
}

// A key pressed while the back-light is off only wakes the display; with HDMI it acts.
TEST(app_task, dark_display_swallows_a_key)
{
    struct Case {
        const char* name;
        bool hdmi;
        std::vector<hmsg_t> expected;
    };
    // In the dark only 0xfffe0010 is swallowed; its companion 0xfffea010 still reaches the applet,
    // which must cope with receiving it alone.
    const Case cases[] = {
        {"LCD dark", false, {0xfffea010}},
        {"HDMI connected", true, {0xfffe0010, 0xfffea010}},
    };
    for (const Case& c : cases) {
        app_test::with_app([&](sim::board&) {
            // Written directly instead of posting the plug message, so that none of the HDMI
            // rule's other effects run.
            sys_status.hdmi_plugin_flag = c.hdmi ? 1 : 0;
            hmsg_snd(0xfffe0020); // a first key: the display is known to be seen
            settle();
            // Has to follow the first key, since a key lights the display again. The log is
            // cleared afterwards so that the first key is not counted.
            bsp_lcd_backlight(0);
            app_test::applet_log().clear();
            hmsg_snd(0xfffe0010);
            hmsg_snd(0xfffea010);
            settle();
            EXPECT_EQ(forwarded(1), c.expected) << c.name;
        });
    }
}

// The file manager's naming set at start-up, against the real file manager (no card needed to
// read and write its configuration).
TEST(app_init, file_manager_naming_by_application_type)
{
    struct Case {
        const char* name;
        uint8_t app_type;
        uint8_t file_numbering;
        uint32_t flags_set;
        uint8_t prefix_mode;
    };
    const Case cases[] = {
        {"car DV: date and time prefix", 2, 0, 0x10000, 3},
        {"car DV ignores serial numbering", 2, 1, 0x10000, 3},
        {"DSC with serial numbering keeps the folder", 1, 1, 0x80, 0},
        {"DV with reset numbering", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            printk_shutdown();
            printk_init();
            ASSERT_EQ(mempool_init(), 0);
            // The registry, the file manager's front and the file manager itself keep static
            // state, which would otherwise carry over from the previous row.
            mw_registry_clear();
            dmf_front_reset();
            dcf_reset();
            // Each id word has to read "none" before the same set of operations is registered
            // under it.
            for (mw_dmf_reg_t& w : dcf_id_word) {
                w.id = MW_DMF_ID_NONE;
                ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&dcf_dmf_ops),
                                     reinterpret_cast<mw_arg_t>(&w)), 0);
            }
            // Static because the instance description carries only its address; the names stay
            // valid however long the file manager refers to them.
            static const dcf_create_args_t args{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
            const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &args};
            uint32_t index = 0;
            ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, reinterpret_cast<mw_arg_t>(&inst),
                                 reinterpret_cast<mw_arg_t>(&index)), 0);
            dcf_config_t before{};
            // Read before the step, so the later checks compare against the file manager's own
            // defaults instead of fixed numbers.
            ASSERT_EQ(mw_dmf_cmd(DMF_CMD_GET_CONFIG, 0, reinterpret_cast<mw_arg_t>(&before)), 0) << c.name;
            app_pref_t pref = app_pref_defaults();
            pref.app_type = c.app_type;
            pref.file_numbering = c.file_numbering;
            EXPECT_EQ(app_dmf_configure(pref), 0) << c.name;
            dcf_config_t after{};
            ASSERT_EQ(mw_dmf_cmd(DMF_CMD_GET_CONFIG, 0, reinterpret_cast<mw_arg_t>(&after)), 0) << c.name;
            // The step may only add bits. With serial numbering on a DSC the result is the old
            // flags plus 0x80, and for the plain DV row, where flags_set is 0, the flags must be
            // unchanged.
            EXPECT_EQ(after.flags, before.flags | c.flags_set) << c.name;
            EXPECT_EQ(after.file_pfix_mode, c.prefix_mode) << c.name;
            EXPECT_EQ(after.max_file_num, before.max_file_num) << c.name;
        });
    }
    // Without a file manager the step says so and goes on.
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        // With the registry and the front cleared and nothing registered, reading the
        // configuration fails, and the step returns a negative value.
        mw_registry_clear();
        dmf_front_reset();
        EXPECT_LT(app_dmf_configure(app_pref_defaults()), 0);
        // Takes the last line alone, so this message must be the final thing the step printed. The
        // -1 is the result of the failed read.
        EXPECT_EQ(core_log_tail(1).at(0), "Fail to MW_DMF_GET_CONFIG (-1)\n");
    });
}

TEST(app_init, clock_outside_the_shown_years_starts_again_in_2012)
{
    struct Case {
        int32_t year;
        bool reset;
    };
    // Covers both edges of the accepted range, 2012 to 2042: 2011 and 2043 are the nearest years
    // outside it.
    const Case cases[] = {{2011, true}, {2012, false}, {2030, false}, {2042, false}, {2043, true}, {2045, true}};
    for (const Case& c : cases) {
        app_test::with_app(
            [&] {
                // This first function prepares the clock before the application starts, because
                // the year is checked during start-up. The driver must be initialised before the
                // time can be set.
                rtc_init();
                rtc_tm_t set{};
                set.year = c.year;
                set.mon = 2;
                set.mday = 14;
                set.hour = 9;
                set.min = 30;
                rtc_set_time(&set);
            },
            [&](sim::board&) {
                rtc_tm_t now{};
                rtc_get_time(&now);
                if (c.reset) {
                    EXPECT_EQ(now.year, 2012) << c.year;
                    EXPECT_EQ(now.mon, 6) << c.year;
                    EXPECT_EQ(now.mday, 1) << c.year;
                    // Minutes are not compared, because the clock keeps running after the reset to
                    // 1 June 2012, 00:00.
                    EXPECT_EQ(now.hour, 0) << c.year;
                    EXPECT_TRUE(app_test::printed_recently("reset max time\n", 400)) << c.year;
                } else {
                    // Only the date is compared, as the time moves on. The clock was set to 09:30,
                    // far enough from midnight that the day cannot change during the test.
                    EXPECT_EQ(now.year, c.year);
                    EXPECT_EQ(now.mon, 2) << c.year;
                    EXPECT_EQ(now.mday, 14) << c.year;
                }
            });
    }
}

// The USB cable: with DC power it only hands the GPS line over; without it a busy camera keeps
// running (an idle one would save and restart into the USB mode).
TEST(app_task, usb_cable)
{
    struct Case {
        const char* name;
        bool dc;
        bool busy;
        hmsg_t msg;
        uint8_t usb_connect;
        bool gps_line;
        bool forwarded;
        const char* printed;
    };
    const Case cases[] = {
        {"connect with DC power", true, false, 0x00030001, 0, true, false, "handler(): DC USB cable in, ignore USB msg ..."},
        {"connect on battery while busy", false, true, 0x00030001, 1, true, false,
         "HMSG_USB_DETECT_CONNECT: system is NOT idle ..., ignore this msg."},
        {"remove while idle", true, false, 0x00030000, 0, false, true,
         "Set GPS_UART_GPIO to low to disable GPS USB-UART interface."},
    };
    for (const Case& c : cases) {
        app_test::with_app([&](sim::board& pcb) {
            pcb.dc(c.dc);
            gpio_config(35, GPIO_MODE_OUTPUT);
            // GPIO 35 starts high, so the removal row can see it being pulled low, while both
            // connect rows must find it high.
            gpio_set(35);
            if (c.busy)
                rec(APP_BOOT_SPLASH).flags |= APPLET_BUSY;
            // Starts at 1 to make the rule's write visible: connecting with DC power clears it to
            // 0, the busy camera on battery leaves it at 1, and removal clears it.
            sys_status.usb_connect = 1;
            // Lets whatever the change of DC power sets off pass through the loop first; otherwise
            // those messages would count as forwarded in the check below.
            settle(200);
            app_test::applet_log().clear();
            hmsg_snd(c.msg);
            settle();
            EXPECT_EQ(sys_status.usb_connect, c.usb_connect) << c.name;
            EXPECT_EQ(sim::harness_soc().gpio_get_output(35), c.gps_line) << c.name;
            EXPECT_EQ(!forwarded(APP_BOOT_SPLASH).empty(), c.forwarded) << c.name;
            EXPECT_TRUE(app_test::printed_recently(c.printed)) << c.name;
        });
    }
}

// The shell's "t app nvd" reaches this application's preference records once it has started.
TEST(app_init, the_shell_reaches_the_preferences_of_the_started_application)
{
    app_test::with_app([](sim::board&) {
        // Takes the words by value because the command wants writable argument strings. The argv
        // pointers refer to this copy, which lives until the call returns.
        auto t_app = [](std::vector<std::string> words) {
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            return test_app(nullptr, int(argv.size()), argv.data());
        };
        // Read before the write. The check that it is not 6 matters, because writing a value that
        // was already there would prove nothing.
        const uint8_t stored = app_pref_default()->volume;
        EXPECT_EQ(t_app({"app", "nvd", "wr", "pref", "0x4c", "6"}), 0);
        ASSERT_NE(stored, 6);
        EXPECT_EQ(app_pref_live()->volume, 6);
        // The write reaches only the live record at 0x4c, where the volume lies; the stored record
        // keeps its value, and the reload below copies that value back over the live one.
        EXPECT_EQ(app_pref_default()->volume, stored);
        EXPECT_EQ(t_app({"app", "nvd", "reload", "pref", "0x4c", "1"}), 0);
        EXPECT_EQ(app_pref_live()->volume, stored);
    });
}

} // namespace app_task_test
