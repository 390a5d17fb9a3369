// The special modes through the real applet tree, dialogs and graphics: the firmware update applet
// asking, refusing, updating and losing its card, with the operation manager running the update
// from a test card; the movie recovery applet's question, answers and results; the mode-menu pages
// moving over their grid and entering their modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/app/app_firmfl.h"
#include "src/app/app_mvrecover.h"
#include "src/app/app_mode_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/ui/gfx_obj.h"
#include "tests/support/core_log_lines.h"

namespace {

constexpr hmsg_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, LEFT = 0xfffe0002u, RIGHT = 0xfffe0003u;
constexpr hmsg_t CONFIRM = 0xfffe0011u, CARD_PULLED = 0xf0010001u;
constexpr uint8_t CARD_DRIVE = 'D' - 'A';

// The applets around the special modes: the recorder they come from and the power-off applet
// they end in, both logging what reaches them.
std::vector<std::string> g_seen;
int32_t recorder_msg(hmsg_t) { return 0; }
int32_t recorder_start()
{
    app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    g_seen.push_back("recorder");
    return 0;
}
int32_t power_off_start()
{
    app_applet_table[APP_POWER_OFF]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    g_seen.push_back("power off");
    return 0;
}
int32_t dsc_start()
{
    app_applet_table[APP_VIDEO_RECORDER_DSC]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    g_seen.push_back("video recorder");
    return 0;
}
int32_t menu_start()
{
    app_applet_table[APP_MENU]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    return 0;
}
int32_t quiet_stop() { return 0; }

std::vector<hmsg_t> g_events;
void collect(hmsg_t m) { g_events.push_back(m); }


bool core_log_has(const std::string& line)
{
    for (const std::string& l : core_log_tail(400))
        if (l == line)
            return true;
    return false;
}


// The operation manager's answers so far, handed to the current applet as the application task
// would; false when none came within the wait.
bool deliver_answers()
{
    for (int waited = 0; waited < 5000 && g_events.empty(); waited += 10)
        dly_tsk(10);
    const std::vector<hmsg_t> got = g_events;
    g_events.clear();
    for (hmsg_t m : got)
        key(m);
    return !got.empty();
}

void write_card_file(const char16_t* path, const fwfmt::bytes& data)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), int(data.size()));
    ASSERT_EQ(ff_fclose(f), 0);
}

// A firmware file with one main-firmware image, damaged by `spoil`.
fwfmt::bytes firmware(void (*spoil)(fwfmt::bytes&))
{
    fwfmt::bytes pri(20000);
    for (size_t i = 0; i < pri.size(); ++i)
        pri[i] = uint8_t(i * 7 + 3);
    std::vector<fwfmt::bytes> imgs(fwfmt::FW_IMG_COUNT);
    imgs[fwfmt::FW_IMG_PRI] = fwfmt::partition_image(pri, {});
    fwfmt::bytes file = fwfmt::firmware_file(imgs);
    spoil(file);
    return file;
}

class app_special : public osd_resource_card {
protected:
    // Graphics up, a fresh application state, the test recorder current and running, the
    // operation manager taking requests.
    static void start()
    {
        bring_up_app_screen();
        if (HasFatalFailure())
            return;
        hmsg_queue_init();
        app_timer_init();
        app_init_pref();
        sys_status = sys_status_t{};
        sys_status.pref = app_pref_live();
        sys_status.sensor_mode = 1;
        app_pref_live()->app_type = 2; // the car recorder
        app_pref_live()->mode = 1;
        app_applet_table_reset();
        ASSERT_EQ(app_applet_install(APP_CAR_RECORDER, {recorder_msg, recorder_start, quiet_stop}), 0);
        ASSERT_EQ(app_applet_install(APP_POWER_OFF, {recorder_msg, power_off_start, quiet_stop}), 0);
        ASSERT_EQ(switch_to(APP_CAR_RECORDER), 0);
        g_seen.clear();
        g_events.clear();
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);
        ff_set_all_unicode_mode(1);
    }
    // The card holds a firmware file: the recorder gives way to the update's question.
    static void enter_update()
    {
        sys_status.fw_found = 1;
        sys_status.fw_drive = CARD_DRIVE;
        app_cur_applet().switch_fn(APP_FIRMFL);
        ASSERT_EQ(app_cur_index, APP_FIRMFL);
    }
};

TEST_F(app_special, the_update_question_shows_and_no_leaves_it_with_the_firmware_as_it_was)
{
    sim::run_in_task([] {
        start();
        enter_update();
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        EXPECT_EQ(param(DLG_OBJ_TITLE), FIRMFL_STR_QUESTION);
        EXPECT_EQ(sys_status.update_in_progress, 1);
        EXPECT_EQ(sys_status.fw_found, 1) << "nothing else the card asks for takes the screen";
        EXPECT_EQ(firmfl_question().cursor, 2) << "the cursor starts on No";
        // A done word nobody asked for changes nothing.
        key(MW_EVT_ASYNC_DONE);
        EXPECT_EQ(app_cur_index, APP_FIRMFL);
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(g_seen, (std::vector<std::string>{"recorder"}));
        EXPECT_EQ(sys_status.update_in_progress, 0);
        EXPECT_EQ(sys_status.fw_found, 0) << "answered for this card";
        EXPECT_EQ(firmfl_state(), 0);
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
        EXPECT_TRUE(g_events.empty()) << "no update was asked for";
        EXPECT_EQ(app_applet_table[APP_FIRMFL]->on_message(CONFIRM), -1);
        EXPECT_EQ(core_log_tail(1)[0], "Firmfl handles message for other application!");
    });
}

// "Yes" on files the update refuses: the whole file is checked before anything is erased, the
// failed word brings the recorder back, and the card keeps the file.
TEST_F(app_special, yes_on_a_file_cut_short_or_foreign_is_refused_and_the_recorder_comes_back)
{
    struct Case {
        const char* name;
        void (*spoil)(fwfmt::bytes&);
        const char* line; // in the log once the answer came
    };
    const Case cases[] = {
        {"cut short", [](fwfmt::bytes& f) { f.resize(f.size() - 5000); }, "kernel code is not correct!"},
        {"damaged", [](fwfmt::bytes& f) { f[fwfmt::get32(f.data() + 8 * fwfmt::FW_IMG_PRI) + 5000] ^= 0x10; },
         "kernel code is not correct!"},
        {"foreign", [](fwfmt::bytes& f) { fwfmt::put32(f.data() + fwfmt::fw_header_t::MAGIC, 0x12345678); },
         "no partition info in firmware!"},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            write_card_file(u"D:\\firmware.bin", firmware(c.spoil));
            enter_update();
            key(LEFT); // the cursor to Yes
            key(CONFIRM);
            EXPECT_EQ(firmfl_state(), 1) << c.name;
            EXPECT_TRUE(shown(DLG_OBJ_PROGRESS)) << c.name;
            EXPECT_EQ(param(DLG_OBJ_TITLE), FIRMFL_STR_PROCESSING) << c.name;
            EXPECT_NE(app_applet_table[APP_FIRMFL]->flags & APPLET_BUSY, 0u) << c.name;
            ASSERT_TRUE(deliver_answers()) << c.name;
            EXPECT_TRUE(core_log_has(c.line)) << c.name;
            EXPECT_TRUE(core_log_has("D:\\firmware.bin: firmware file refused, the flash is not touched")) << c.name;
            EXPECT_FALSE(core_log_has("firmware program pre-process")) << c.name;
            EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << c.name;
            EXPECT_EQ(sys_status.update_in_progress, 0) << c.name;
            EXPECT_EQ(firmfl_state(), 0) << c.name;
            EXPECT_FALSE(shown(DLG_OBJ_PROGRESS)) << c.name;
            EXPECT_EQ(app_timer_slot(2).count + app_timer_slot(3).count, 0u) << c.name << ": the animation stopped";
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(u"D:\\firmware.bin", &st), 0) << c.name;
        });
    }
}

TEST_F(app_special, a_finished_update_powers_off_and_a_pulled_card_waits_for_the_update_to_answer)
{
    sim::run_in_task([] {
        start();
        enter_update();
        key(UP);
        key(CONFIRM);
        ASSERT_EQ(firmfl_state(), 1);
        // The card goes while the update runs: the applet says so and stays until the update,
        // whose file went with the card, answers.
        key(CARD_PULLED);
        EXPECT_EQ(core_log_tail(1)[0], "Illegal operation: Remove card during IO/busy");
        EXPECT_EQ(app_cur_index, APP_FIRMFL);
        ASSERT_TRUE(deliver_answers());
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(sys_status.update_in_progress, 0);

        // The card pulled at the question: the applet gives way at once.
        enter_update();
        key(CARD_PULLED);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(sys_status.update_in_progress, 0);

        // The update done: the camera powers off.
        enter_update();
        key(UP);
        key(CONFIRM);
        key(MW_EVT_ASYNC_DONE);
        EXPECT_EQ(app_cur_index, APP_POWER_OFF);
        EXPECT_TRUE(core_log_has("======= Power Off (1)======="));
        EXPECT_EQ(sys_status.update_in_progress, 0);
        EXPECT_EQ(firmfl_state(), 0);
        deliver_answers(); // the file's own answer, to the power-off applet now
        EXPECT_EQ(app_cur_index, APP_POWER_OFF);
    });
}

// The movie recovery applet over the car recorder, on the application's screen. The rebuild itself
// and the card it works on are the recovery scenario's; here the answers, the results and what the
// applet leaves behind.
constexpr uint32_t RECOVERY_SHOWN = APPLET_ROOT_INIT | APPLET_ACTIVE | APPLET_RUNNING | 0x40;
constexpr hmsg_t EDIT_DONE = 0x40090000u, EDIT_FAIL = 0x40090001u;
constexpr int32_t PLAYBACK_CAPTURE = 24; // the pipeline a test gives the playback-capture recorder
constexpr uint32_t SD_SLOT_BYTE = 2;     // slot 3, the card socket
constexpr int8_t CARD_READY_SD = 4;

// The applet entered as the start-up enters it, with the card in or out.
void enter_recovery(bool card)
{
    sys_status.mvrecover_needed = 1;
    sys_status.slot_present[SD_SLOT_BYTE] = card ? 1 : 0;
    sys_status.card_state = card ? CARD_READY_SD : 0;
    app_cur_applet().switch_fn(APP_MVRECOVER);
    ASSERT_EQ(app_cur_index, APP_MVRECOVER);
}

const applet_t& recovery() { return *app_applet_table[APP_MVRECOVER]; }

// A line of the applet's stamped with the camera's clock ("... --- ms").
bool core_log_starts(const std::string& text)
{
    for (const std::string& l : core_log_tail(400))
        if (l.rfind(text, 0) == 0)
            return true;
    return false;
}

// The question: the video pipe set for playing (the playback-capture recorder current, which only
// the video player's pipe makes so), the flags of an open question, "Yes" / "No" with "No" under
// the cursor.
TEST_F(app_special, the_recovery_question_sets_the_player_pipe_and_asks_with_no_under_the_cursor)
{
    sim::run_in_task([] {
        start();
        const mw_impl_ids_t saved = mw_impl_ids();
        mw_impl_ids().pbcapture_recorder = PLAYBACK_CAPTURE;
        vmp_config_reset();
        enter_recovery(true);
        EXPECT_EQ(vmp_cur_recorder(), PLAYBACK_CAPTURE) << "VMP_config(STM_PLAY, video player pipe) at the start";
        mw_impl_ids() = saved;
        vmp_config_reset();
        EXPECT_EQ(recovery().flags & RECOVERY_SHOWN, RECOVERY_SHOWN);
        EXPECT_EQ(recovery().flags2, MVRECOVER_QUESTION);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        EXPECT_EQ(param(DLG_OBJ_TITLE), MVRECOVER_STR_QUESTION);
        EXPECT_EQ(param(DLG_OBJ_CHOICE), uint32_t(DLG_STR_YES));
        EXPECT_EQ(param(DLG_OBJ_CHOICE + 2), uint32_t(DLG_STR_NO));
        EXPECT_EQ(mvrecover_question().cursor, 2);
        EXPECT_EQ(colour(DLG_OBJ_CHOICE + 2), pair(DLG_COLOUR_CURSOR));
        EXPECT_EQ(app_timer_slot(1).count, 1u) << "the car's countdown and the card watch";
    });
}

// Every way out of the question and of a rebuild: what the screen shows, whether the unsaved
// movie was deleted (only "No" deletes it; leaving any other way keeps it for the next start), and
// the applet's state once the case is settled.
TEST_F(app_special, the_recovery_answers_settle_the_case_and_only_no_deletes_the_movie)
{
    struct Case {
        const char* name;
        bool card;
        std::vector<hmsg_t> keys; // after the question showed
        uint32_t result;          // title of the result notice; 0: none shows
        bool deleted;
    };
    const Case cases[] = {
        {"no", true, {CONFIRM}, 0, true},
        {"yes without a card", false, {UP, CONFIRM}, MVRECOVER_STR_CARD_ABSENT, false},
        {"yes, the rebuild fails", true, {UP, CONFIRM, EDIT_FAIL}, MVRECOVER_STR_FAIL, false},
        {"yes, the rebuilt movie does not read", true, {UP, CONFIRM, EDIT_DONE}, MVRECOVER_STR_FAIL, false},
        {"yes, the card pulled in the rebuild", true, {UP, CONFIRM, CARD_PULLED}, MVRECOVER_STR_CARD_ABSENT, false},
        {"the card pulled at the question", true, {0xf0020004u}, MVRECOVER_STR_CARD_ABSENT, false},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            enter_recovery(c.card);
            for (hmsg_t k : c.keys) {
                if (k == 0xf0020004u || k == CARD_PULLED)
                    sys_status.slot_present[SD_SLOT_BYTE] = 0;
                key(k);
                if (k == CONFIRM && c.keys.size() == 3) {
                    // Yes: the progress dialog, its dots ticking on slot 3, the applet busy; a mode
                    // change waits for the rebuild.
                    EXPECT_TRUE(core_log_starts("mvrecover: recovering")) << c.name;
                    EXPECT_EQ(param(DLG_OBJ_TITLE), MVRECOVER_STR_RECOVERING) << c.name;
                    EXPECT_TRUE(shown(DLG_OBJ_PROGRESS)) << c.name;
                    EXPECT_EQ(app_timer_slot(3).count, 1u) << c.name;
                    EXPECT_EQ(recovery().flags2, MVRECOVER_RECOVERING) << c.name;
                    EXPECT_NE(recovery().flags & APPLET_BUSY, 0u) << c.name;
                    EXPECT_EQ(key(HMSG_APP_DEFERRED_SWITCH), 0) << c.name;
                    EXPECT_EQ(app_cur_index, APP_MVRECOVER) << c.name;
                }
            }
            EXPECT_EQ(core_log_has("mvrecover: the unsaved movie is deleted"), c.deleted) << c.name;
            EXPECT_EQ(sys_status.mvrecover_needed, 0) << c.name << ": settled for this power cycle";
            if (c.result != 0) {
                EXPECT_EQ(app_cur_index, APP_MVRECOVER) << c.name;
                EXPECT_EQ(recovery().flags2, MVRECOVER_RESULT) << c.name;
                EXPECT_EQ(recovery().flags & APPLET_BUSY, 0u) << c.name;
                EXPECT_EQ(app_timer_slot(3).count, 0u) << c.name << ": the dots stopped";
                EXPECT_FALSE(shown(DLG_OBJ_PROGRESS)) << c.name;
                EXPECT_TRUE(shown(DLG_OBJ_TITLE)) << c.name;
                EXPECT_EQ(param(DLG_OBJ_TITLE), c.result) << c.name;
                EXPECT_EQ(param(DLG_OBJ_CHOICE + 2), uint32_t(DLG_STR_OK)) << c.name;
                key(CONFIRM); // OK
            }
            EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << c.name;
            EXPECT_FALSE(shown(DLG_OBJ_TITLE)) << c.name;
            EXPECT_EQ(sys_status.auto_rec_pending, 1) << c.name << ": the car recorder records once it is back";
            EXPECT_EQ(app_timer_slot(1).count + app_timer_slot(3).count, 0u) << c.name;
            EXPECT_EQ(app_applet_table[APP_MVRECOVER]->on_message(CONFIRM), -1) << c.name;
            EXPECT_EQ(core_log_tail(1)[0], "mvrecover handles message for other application!") << c.name;
        });
    }
}

// The question left by a mode change keeps the movie; in the car nobody may be there to answer:
// ten ticks of a second without a key answer "Yes", a key starts the count again, and the result
// closes by itself three seconds later. Elsewhere the question waits.
TEST_F(app_special, the_recovery_question_left_keeps_the_movie_and_the_car_answers_yes_after_ten_seconds)
{
    sim::run_in_task([] {
        start();
        enter_recovery(true);
        app_cur_applet().switch_fn(APP_CAR_RECORDER);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_TRUE(core_log_has("mvrecover: left without an answer, the unsaved movie is kept"));
        EXPECT_FALSE(core_log_has("mvrecover: the unsaved movie is deleted"));
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));

        // The car: ten quiet seconds answer, five and a key do not.
        enter_recovery(true);
        const auto ticks = [](int n) {
            for (int i = 0; i < n; ++i)
                mvrecover_auto_answer_handler(TIMER_TICK);
        };
        ticks(5);
        key(DOWN);
        ticks(9);
        EXPECT_EQ(recovery().flags2, MVRECOVER_QUESTION) << "a key starts the count again";
        ticks(1);
        EXPECT_EQ(recovery().flags2, MVRECOVER_RECOVERING);
        EXPECT_TRUE(core_log_has("mvrecover: no answer in 10 s, recovering"));
        key(EDIT_FAIL);
        ticks(2);
        EXPECT_EQ(app_cur_index, APP_MVRECOVER);
        ticks(1);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << "the result closed by itself";
    });
    // Not the car: the question waits for the driver.
    sim::run_in_task([] {
        start();
        app_pref_live()->app_type = 0;
        enter_recovery(true);
        for (int i = 0; i < 30; ++i)
            mvrecover_auto_answer_handler(TIMER_TICK);
        EXPECT_EQ(recovery().flags2, MVRECOVER_QUESTION);
        EXPECT_EQ(param(DLG_OBJ_TITLE), MVRECOVER_STR_QUESTION);
    });
}

// MODE opens the menu and remembers the mode it leaves (the recorder also under a setup page
// opened over it); pages 52 and 53 give the camera back to it, and MODE on a page keeps it.
TEST_F(app_special, mode_menu_pages_52_and_53_return_to_the_applet_mode_opened_the_menu_from)
{
    sim::run_in_task([] {
        start();
        app_pref_live()->mode_menu_on = 1;
        sys_status.return_applet = 0;
        ASSERT_EQ(app_applet_install(APP_MENU, {recorder_msg, menu_start, quiet_stop}), 0);
        // The current page up (its picture shown): the move, and the next page up.
        const auto up = [] {
            key(HMSG_MODE_MENU_START);
            key(HMSG_MODE_MENU_SHOWN);
        };
        const auto page = [&](hmsg_t move) {
            key(move);
            up();
        };
        struct Case {
            const char* name;
            bool over_menu; // MODE pressed on a setup page opened over the recorder
            hmsg_t move;    // from page 49
            uint32_t page;
        };
        const Case cases[] = {{"page 52", false, DOWN, 52}, {"page 53 from under the setup menu", true, DOWN, 53}};
        for (const Case& c : cases) {
            if (c.over_menu) {
                ASSERT_EQ(app_cur_applet().switch_fn(APP_MENU), 0);
                ASSERT_EQ(app_cur_index, APP_MENU) << c.name;
            }
            EXPECT_FALSE(app_msg_rules(HMSG_USER_MODE_BUTTON)) << c.name;
            ASSERT_EQ(app_cur_applet().id, 49u) << c.name;
            EXPECT_EQ(sys_status.return_applet, uint32_t(APP_CAR_RECORDER)) << c.name;
            up();
            page(c.move);
            if (c.page == 53) {
                // MODE on a page starts the menu again and keeps the applet it was opened from.
                app_msg_rules(HMSG_USER_MODE_BUTTON);
                ASSERT_EQ(app_cur_applet().id, 49u) << c.name;
                EXPECT_EQ(sys_status.return_applet, uint32_t(APP_CAR_RECORDER)) << c.name;
                up();
                page(DOWN);
                page(RIGHT);
            }
            ASSERT_EQ(app_cur_applet().id, c.page) << c.name;
            key(CONFIRM);
            EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << c.name;
        }
        EXPECT_EQ(app_set_return_applet(uint32_t(mode_menu_index(52))), -1) << "a page is never an opener";
        EXPECT_EQ(app_set_return_applet(APP_ROOT), -1);
        EXPECT_EQ(sys_status.return_applet, uint32_t(APP_CAR_RECORDER));
    });
}

TEST(app_mode_menu, the_grid_wraps_in_every_direction)
{
    struct Case {
        uint32_t from;
        int direction; // 0 right, 1 left, 2 down, 3 up
        uint32_t to;
    };
    const Case cases[] = {
        {49, 3, 55}, {57, 0, 49}, {49, 1, 57}, {49, 2, 52}, {55, 2, 49}, {53, 0, 54}, {53, 3, 50}, {51, 2, 54},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mode_menu_neighbour(c.from, c.direction), c.to) << c.from << " direction " << c.direction;
    EXPECT_EQ(mode_menu_index(49), 48);
    EXPECT_EQ(mode_menu_index(57), 56);
}

TEST_F(app_special, mode_menu_pages_move_when_their_picture_is_up_and_enter_their_modes)
{
    sim::run_in_task([] {
        start();
        app_cur_applet().switch_fn(mode_menu_index(49));
        ASSERT_EQ(app_cur_index, mode_menu_index(49));
        applet_t& first = app_cur_applet();
        EXPECT_EQ(first.id, 49u);
        // The start message opens the picture; until it is shown the keys wait.
        key(HMSG_MODE_MENU_START);
        first.flags |= APPLET_BUSY;
        key(RIGHT);
        EXPECT_EQ(app_cur_index, mode_menu_index(49)) << "keys wait for the picture";
        key(HMSG_MODE_MENU_SHOWN);
        key(UP);
        EXPECT_EQ(app_cur_applet().id, 55u);
        key(HMSG_MODE_MENU_START);
        key(DOWN);
        EXPECT_EQ(app_cur_applet().id, 49u);
        key(HMSG_MODE_MENU_START);
        // Pages 52 and 53 go back where the status record says.
        key(RIGHT);
        key(HMSG_MODE_MENU_START);
        key(RIGHT);
        key(HMSG_MODE_MENU_START);
        key(RIGHT);
        key(HMSG_MODE_MENU_START);
        ASSERT_EQ(app_cur_applet().id, 52u);
        // Opened here by a switch of its own, the menu has no opener to go back to.
        sys_status.return_applet = 0;
        key(CONFIRM);
        EXPECT_EQ(app_cur_applet().id, 52u) << "nowhere to return to";
        EXPECT_EQ(core_log_tail(1)[0], "Mode Menu: no applet to return to");
        sys_status.return_applet = APP_CAR_RECORDER;
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(app_applet_table[mode_menu_index(52)]->on_message(CONFIRM), -1);
        // OK on the video recorder's page needs the sensor.
        ASSERT_EQ(app_applet_install(APP_VIDEO_RECORDER_DSC, {recorder_msg, dsc_start, quiet_stop}), 0);
        app_cur_applet().switch_fn(mode_menu_index(49));
        key(HMSG_MODE_MENU_START);
        sys_status.sensor_mode = 0;
        key(CONFIRM);
        EXPECT_EQ(app_cur_applet().id, 49u);
        sys_status.sensor_mode = 1;
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_VIDEO_RECORDER_DSC);
        EXPECT_EQ(g_seen.back(), "video recorder");
    });
}

} // namespace
