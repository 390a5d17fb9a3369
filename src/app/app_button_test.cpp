// The application button task: raw key changes in, key messages out, in simulated time. The
// board's keys are pressed on the simulated board; keys the board has no pin for are fed the way
// the key scanner calls the task's input.
#include "src/app/app_button.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_msg.h"
#include "src/app/app_test_util.h"
#include "tests/support/core_log_lines.h"

namespace app_button_test {

using app_test::now_ms;
using app_test::timed_msg;

// Every case waits this long first; otherwise its press at 0 would come too soon after the
// installation and be dropped, as the press at 600 ms is in the debounced-key case.
constexpr uint32_t SETTLE_MS = 1100; // the debounced keys' threshold after the table is installed

// Runs the body on a board with the button task started and its table set up. The ASSERT returns
// from the lambda only, so when the task fails to start the body is skipped and the caller goes
// on.
template <typename F>
void with_buttons(F body)
{
    app_test::with_board([&](sim::board& pcb) {
        ASSERT_EQ(app_button_task_init(), 0);
        app_button_setup();
        // Reading for the settling time also takes key messages of the start-up out of the way, so
        // the body counts only its own.
        app_test::messages_for(SETTLE_MS, app_test::is_key);
        body(pcb);
    });
}

struct input {
    uint32_t at; // ms after the start of the case
    int key;
    // 0 is a press and 1 a release, as the state test below reads them back.
    int state;
};

// Both bounds are inclusive. Messages posted straight from an input have from equal to to; those
// that wait for the task's own timing get 30 ms of slack, such as 2000 to 2030 for the long press.
struct expect_msg {
    // A press is 0xfffe0000 plus the key number and a release adds 0xa000: key 15 gives 0xfffe000f
    // and 0xfffea00f. Long presses and combinations put their own result code in the low half,
    // such as 0xff02 or 0x71.
    hmsg_t msg;
    uint32_t from; // ms after the start of the case
    uint32_t to;
};

struct set_entry {
    // The field's base plus the key number, so BTN_TBL_TYPE + 20 is the type of key 20.
    uint32_t code;
    uint32_t value;
};

TEST(app_button, key_types)
{
    struct Case {
        const char* name;
        std::vector<set_entry> setup;
        std::vector<input> inputs;
        // Counted from the start of the case, not from the last input, so it must reach past the
        // last message expected.
        uint32_t run_ms;
        std::vector<expect_msg> expected;
    };
    // Worked times: the combination's second key goes down at 100, so its message is due 1500 ms
    // later at 1600; let go at 1000, it never comes. Auto-repeat starts after 1000 ms and goes on
    // every 500. Key 22 releases itself 800 ms after an accepted press; the input at 300 lies
    // inside its 500 ms minimum and neither posts nor delays that release.
    const Case cases[] = {
        {"long press of the mode key",
         {},
         {{0, 15, 0}, {2500, 15, 1}},
         2600,
         {{0xfffe000f, 0, 0}, {0xfffeff02, 2000, 2030}, {0xfffea00f, 2500, 2500}}},
        {"short press of the mode key",
         {},
         {{0, 15, 0}, {1500, 15, 1}},
         3000,
         {{0xfffe000f, 0, 0}, {0xfffea00f, 1500, 1500}}},
        {"combination held past the window",
         {},
         {{0, 51, 0}, {100, 2, 0}, {1800, 2, 1}, {2000, 51, 1}},
         2100,
         {{0xfffe0033, 0, 0},
          {0xfffe0002, 100, 100},
          {0xfffe0071, 1600, 1630},
          {0xfffea071, 1800, 1800},
          {0xfffea002, 1800, 1800},
          {0xfffea033, 2000, 2000}}},
        {"combination let go inside the window",
         {},
         {{0, 51, 0}, {100, 3, 0}, {1000, 3, 1}, {1100, 51, 1}},
         2000,
         {{0xfffe0033, 0, 0}, {0xfffe0003, 100, 100}, {0xfffea003, 1000, 1000}, {0xfffea033, 1100, 1100}}},
        {"self-releasing key",
         {},
         {{0, 57, 0}, {500, 57, 0}, {600, 57, 1}},
         2500,
         {{0xfffe0039, 0, 0}, {0xfffea039, 1850, 1880}}},
        {"debounced key pressed again too soon",
         {},
         {{0, 16, 0}, {200, 16, 1}, {600, 16, 0}, {700, 16, 1}, {1300, 16, 0}, {1400, 16, 1}},
         1500,
         {{0xfffe0010, 0, 0}, {0xfffea010, 200, 200}, {0xfffe0010, 1300, 1300}, {0xfffea010, 1400, 1400}}},
        {"auto-repeat key",
         {{BTN_TBL_TYPE + 20, BTN_AUTO_REPEAT}},
         {{0, 20, 0}, {2200, 20, 1}},
         2300,
         {{0xfffe0014, 0, 0},
          {0xfffe0014, 1000, 1030},
          {0xfffe0014, 1500, 1530},
          {0xfffe0014, 2000, 2030},
          {0xfffea014, 2200, 2200}}},
        {"continuously reporting key with a long press",
         {{BTN_TBL_TYPE + 21, BTN_CONTINUOUS_LONG}, {BTN_TBL_THRESHOLD + 21, 500}, {BTN_TBL_ALT + 21, 0x30}},
         {{0, 21, 0}, {100, 21, 0}, {200, 21, 0}, {300, 21, 0}, {400, 21, 0}, {500, 21, 0}, {600, 21, 0},
          {700, 21, 0}, {800, 21, 0}, {900, 21, 0}, {1000, 21, 0}},
         2000,
         {{0xfffe0015, 0, 0}, {0xfffe0030, 900, 930}, {0xfffea015, 1800, 1830}, {0xfffea030, 1800, 1830}}},
        {"self-releasing key with a minimum interval",
         {{BTN_TBL_TYPE + 22, BTN_SELF_RELEASING_MIN}, {BTN_TBL_THRESHOLD + 22, 500}},
         {{0, 22, 0}, {300, 22, 0}, {1000, 22, 0}},
         2000,
         {{0xfffe0016, 0, 0}, {0xfffea016, 800, 830}, {0xfffe0016, 1000, 1000}, {0xfffea016, 1800, 1830}}},
        {"plain key", {{BTN_TBL_TYPE + 23, BTN_PLAIN}}, {{0, 23, 0}, {50, 23, 1}, {100, 23, 0}, {150, 23, 1}},
         200, {{0xfffe0017, 0, 0}, {0xfffea017, 50, 50}, {0xfffe0017, 100, 100}, {0xfffea017, 150, 150}}},
        {"disabled key posts nothing", {{BTN_TBL_ENABLE + 16, 0}}, {{0, 16, 0}, {300, 16, 1}}, 400, {}},
        {"keys beyond the table are dropped", {}, {{0, 75, 0}, {10, 200, 0}, {20, -1, 0}}, 100, {}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh board and task, so table changes and key states do not carry over
        // to the next one.
        with_buttons([&](sim::board&) {
            for (const set_entry& s : c.setup)
                ASSERT_EQ(app_button_set_table(s.code, s.value), 0) << c.name;
            const uint32_t start = now_ms();
            std::vector<timed_msg> got;
            // Lets simulated time run up to t while gathering messages. Pieces are appended in
            // turn, so the list stays in order of arrival across the inputs.
            auto collect_until = [&](uint32_t t) {
                const uint32_t now = now_ms() - start;
                // The times are unsigned: without this test a t already passed would wrap into a
                // huge wait.
                if (t > now) {
                    auto more = app_test::messages_for(t - now, app_test::is_key);
                    got.insert(got.end(), more.begin(), more.end());
                }
            };
            // Inputs must be listed by rising time, since collecting cannot go back.
            for (const input& in : c.inputs) {
                collect_until(in.at);
                app_button_input(in.key, in.state);
            }
            collect_until(c.run_ms);
            // Must stop the case on a mismatch, because the loop below indexes both lists by the
            // same i. It also catches surplus messages.
            ASSERT_EQ(got.size(), c.expected.size()) << c.name;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].msg, c.expected[i].msg) << c.name << " #" << i;
                EXPECT_GE(got[i].at - start, c.expected[i].from) << c.name << " #" << i;
                EXPECT_LE(got[i].at - start, c.expected[i].to) << c.name << " #" << i;
            }
        });
    }
}

TEST(app_button, disabled_key_still_tracks_its_state)
{
    with_buttons([](sim::board&) {
        // Disables one key only; app_button_disable, used in the next test, holds back the whole
        // task.
        ASSERT_EQ(app_button_set_table(BTN_TBL_ENABLE + 16, 0), 0);
        uintptr_t state = 99;
        app_button_input(16, 0);
        // Gives the button task time to take in the change before the table is read.
        dly_tsk(50);
        ASSERT_EQ(app_button_get_table(BTN_TBL_STATE + 16, &state), 0);
        EXPECT_EQ(state, BTN_PRESSED);
        app_button_input(16, 1);
        dly_tsk(50);
        ASSERT_EQ(app_button_get_table(BTN_TBL_STATE + 16, &state), 0);
        EXPECT_EQ(state, BTN_RELEASED);
        // Messages posted during the two sleeps would still be picked up here, so this covers the
        // press and the release.
        EXPECT_TRUE(app_test::messages_for(100, app_test::is_key).empty());
    });
}

// A disabled task keeps what comes in and carries it on once enabled again.
TEST(app_button, disabled_task_keeps_the_inputs)
{
    with_buttons([](sim::board&) {
        app_button_disable();
        app_button_input(23, 0);
        EXPECT_TRUE(app_test::messages_for(200, app_test::is_key).empty());
        app_button_enable();
        const auto got = app_test::messages_for(50, app_test::is_key);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, 0xfffe0017u);
    });
}

// The board's own keys, pressed on the simulated board: the scan debounces them (about 100 ms)
// before the task sees them.
TEST(app_button, board_keys)
{
    struct Case {
        const char* key;
        // How long the simulated key is down, in ms; the messages follow later by the scan's
        // debounce.
        uint32_t hold;
        std::vector<hmsg_t> expected;
    };
    const Case cases[] = {
        {"MODE", 2500, {0xfffe000f, 0xfffeff02, 0xfffea00f}},
        {"MODE", 600, {0xfffe000f, 0xfffea00f}},
        {"MENU", 400, {0xfffe0010, 0xfffea010}},
        {"POWER", 3000, {0xfffe000a, 0xfffea00a}},
        {"UP", 300, {0xfffe0000, 0xfffea000}},
    };
    for (const Case& c : cases) {
        with_buttons([&](sim::board& pcb) {
            const uint32_t start = now_ms();
            pcb.key(c.key, true);
            auto got = app_test::messages_for(c.hold, app_test::is_key);
            pcb.key(c.key, false);
            // The release is debounced too and arrives after the key is up, so 300 ms more are
            // read.
            auto after = app_test::messages_for(300, app_test::is_key);
            got.insert(got.end(), after.begin(), after.end());
            // Also guarantees that front() and the indexes below have something to read.
            ASSERT_EQ(got.size(), c.expected.size()) << c.key << " " << c.hold;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].msg, c.expected[i]) << c.key << " #" << i;
            // About 100 ms of debounce plus a margin.
            EXPECT_LE(got.front().at - start, 130u) << c.key;
            // Only the long press of MODE has three messages. Press and long press both come after
            // the debounce, so the gap between them is the bare 2000 ms.
            if (c.expected.size() == 3) {
                EXPECT_NEAR(double(got[1].at - got[0].at), 2000.0, 30.0) << c.key;
            }
        });
    }
}

TEST(app_button, table_commands)
{
    struct Case {
        const char* name;
        uint32_t code;
        uintptr_t value;
        int32_t result;
        const char* printed; // nullptr: nothing
    };
    // The limits meet at 75 keys, numbered 0 to 74: a count of 76 and a key number of 75 are both
    // refused.
    const Case cases[] = {
        {"type", BTN_TBL_TYPE + 5, BTN_PLAIN, 0, nullptr},
        {"threshold", BTN_TBL_THRESHOLD + 5, 321, 0, nullptr},
        {"alt", BTN_TBL_ALT + 5, 0x44, 0, nullptr},
        {"count inside", BTN_TBL_COUNT, 60, 0, nullptr},
        {"count beyond the table", BTN_TBL_COUNT, 76, -1, "APP_BUTTON SET TABLE: 76 keys do not fit the table."},
        {"key beyond the table", BTN_TBL_TYPE + 75, BTN_PLAIN, -1, "APP_BUTTON SET TABLE: key 75 is not in the table."},
        {"unknown field", 0xb90b2000, 1, -1, "APP_BUTTON SET TABLE: Unknown parameter."},
    };
    // All rows share one task, because the reads after the loop check what the first three rows
    // stored for key 5.
    with_buttons([&](sim::board&) {
        for (const Case& c : cases) {
            EXPECT_EQ(app_button_set_table(c.code, c.value), c.result) << c.name;
            if (c.printed) {
                EXPECT_EQ(core_log_tail(1).at(0), c.printed) << c.name;
            }
        }
        uintptr_t v = 0;
        ASSERT_EQ(app_button_get_table(BTN_TBL_TYPE + 5, &v), 0);
        EXPECT_EQ(v, BTN_PLAIN);
        ASSERT_EQ(app_button_get_table(BTN_TBL_THRESHOLD + 5, &v), 0);
        EXPECT_EQ(v, 321u);
        ASSERT_EQ(app_button_get_table(BTN_TBL_ALT + 5, &v), 0);
        EXPECT_EQ(v, 0x44u);
        // Key 15 was not touched above: this is the set-up's own value, the low half of the
        // long-press message 0xfffeff02.
        ASSERT_EQ(app_button_get_table(BTN_TBL_ALT + 15, &v), 0);
        EXPECT_EQ(v, 0xff02u);
        // The count can be set but not read back.
        EXPECT_EQ(app_button_get_table(BTN_TBL_COUNT, &v), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "APP_BUTTON GET TABLE: Unknown parameter.");
        // A key type outside the known ones is reported at the input.
        ASSERT_EQ(app_button_set_table(BTN_TBL_TYPE + 6, 0x42), 0);
        // The table took the type 0x42 without complaint; it is looked at only when the key is
        // used.
        app_button_input(6, 0);
        EXPECT_EQ(core_log_tail(1).at(0), "set up button table failed");
    });
}

TEST(app_button, combination_list)
{
    struct Case {
        const char* name;
        // The command's base plus the first key. For an add, the value holds the second key in its
        // upper 16 bits and the result code in the lower 16.
        uint32_t code;
        uint32_t value;
        int32_t result;
        const char* printed;
    };
    // The rows build on each other. The set-up leaves three combinations, among them 51 with 2, so
    // the first row is a duplicate. Three adds fill the six places, the next is turned away, and
    // removing 13 makes room for it. A duplicate, a full list and a missing entry still return 0;
    // only the log tells them apart.
    const Case cases[] = {
        {"duplicate in the other order", BTN_COMBO_ADD + 2, 51u << 16 | 0x60, 0,
         "APP BUTTON COMBKEY: This set of COMBKEY was already set up"},
        {"fourth", BTN_COMBO_ADD + 13, 14u << 16 | 0x61, 0, nullptr},
        {"fifth", BTN_COMBO_ADD + 70, 71u << 16 | 0x62, 0, nullptr},
        {"sixth", BTN_COMBO_ADD + 72, 73u << 16 | 0x63, 0, nullptr},
        {"seventh", BTN_COMBO_ADD + 1, 74u << 16 | 0x64, 0, "APP_BUTTON COMBKEY: Too many COMBKEYs were set up"},
        {"remove one", BTN_COMBO_REMOVE + 13, 0, 0, nullptr},
        {"remove a missing one", BTN_COMBO_REMOVE + 13, 0, 0, "APP_BUTTON COMBKEY: Did not find this set of COMBKEY"},
        {"seventh fits now", BTN_COMBO_ADD + 1, 74u << 16 | 0x64, 0, nullptr},
        {"unknown", 0xb9041000, 0, -1, "APP_BUTTON COMBKEY: Unknown command."},
    };
    with_buttons([&](sim::board&) {
        for (const Case& c : cases) {
            // Kept so that a row with no text expected can check that the last log line has not
            // changed.
            const std::string before = core_log_tail(1).at(0);
            EXPECT_EQ(app_button_set_combkey(c.code, c.value), c.result) << c.name;
            EXPECT_EQ(core_log_tail(1).at(0), c.printed ? c.printed : before) << c.name;
        }
        uintptr_t pair = 0;
        ASSERT_EQ(app_button_get_table(BTN_TBL_PAIR, &pair), 0);
        // The pair field yields the address of the live table, not a copy, so the clear further
        // down shows through the same pointer.
        const auto* t = reinterpret_cast<const app_button_table_t*>(pair);
        // With 13 gone from place 3, key 70 moved from 4 to 3 and 72 from 5 to 4, leaving place 5
        // for the new entry.
        EXPECT_EQ(t->combos[3].key1, 70u); // the later entries moved down
        EXPECT_EQ(t->combos[5].key1, 1u);
        EXPECT_EQ(t->combos[5].result, 0x64u);
        ASSERT_EQ(app_button_set_combkey(BTN_COMBO_CLEAR, 0), 0);
        // All ones in key1 is how a cleared entry reads.
        EXPECT_EQ(t->combos[0].key1, 0xffffffffu);
    });
}

} // namespace app_button_test
