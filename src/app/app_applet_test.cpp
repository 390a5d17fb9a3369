// Mode switching along the applet tree, with test applets in the records of the car recorder,
// the photo capturer, the menu, a menu page, the jack overlay and the power-off applet.
#include "src/app/app_applet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_test_util.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "tests/support/core_log_lines.h"

namespace app_applet_test {

using app_test::applet_log;
using strings = std::vector<std::string>;
// A top-level applet the build does not have (its stand-in put back): switching to it is refused.
constexpr int32_t STANDIN = 45;

// What a case does: a path of mode changes from the root, with flags set on the way.
struct step {
    // Any negative value selects the flag step; the other two fields are then used instead of a
    // change of mode.
    int32_t index;          // app_change_mode target; -1: set flags
    int32_t flag_applet = 0;
    // Added after APPLET_REPLACES_PARENT has been cleared, so {-1, 46, 0} does nothing but take
    // 0x8 away from the jack overlay.
    uint32_t flags = 0;
};

template <typename F>
void with_tree(F body)
{
    app_test::with_board([&](sim::board&) {
        app_test::install_test_applet<12>();
        app_test::install_test_applet<15>();
        app_test::install_test_applet<20>();
        app_test::install_test_applet<3>();
        app_test::install_test_applet<6>();
        ASSERT_EQ(app_applet_uninstall(STANDIN), 0);
        app_test::install_test_applet<11>();
        app_test::install_test_applet<46>();
        applet_log().clear();
        body();
    });
}

applet_t& rec(int32_t i) { return *app_applet_table[i]; }

// The active chain from the root's child down, as table indexes.
std::vector<uint32_t> chain()
{
    // Bounded by the table size, so a loop in the links ends in a failed comparison instead of a
    // hang.
    std::vector<uint32_t> out;
    for (uint32_t i = rec(APP_ROOT).child; i != 0 && out.size() < APPLET_COUNT; i = rec(int32_t(i)).child)
        out.push_back(i);
    return out;
}

// Samples each tier and both sides of the gap in the ids: index 47 has id 47, index 48 has id 49.
// The root's 0x106 is RUNNING 0x100, ACTIVE 0x4 and ROOT_INIT 0x2.
TEST(app_applet, table_records)
{
    struct Case {
        int32_t index;
        uint32_t id;
        int32_t tier;
        uint32_t flags;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, 0, 0x106, "root"},       {1, 1, 1, 0, "Boot Splash"},       {2, 2, 4, 0x8, "VIO"},
        {3, 3, 2, 0x8, "Menu"},         {8, 8, 3, 0x8, "Menu"},            {10, 10, 2, 0x8, "Format"},
        {12, 12, 1, 0, "PowerOff"},     {14, 14, 1, 0, "mvrecover"},       {15, 15, 1, 0, "Recorder"},
        {20, 20, 1, 0, "Photo capturer"},
        {35, 35, 2, 0x8, "Video Player"}, {41, 41, 3, 0x8, "PICTB"},       {46, 46, 4, 0x8, "JACK"},
        {47, 47, 1, 0, "DZSCAN"},       {48, 49, 1, 0, "Mode Menu"},       {56, 57, 1, 0, "Mode Menu"},
    };
    // Earlier tests may have changed links, flags or operations, so the initial values are
    // restored first.
    app_applet_table_reset();
    for (const Case& c : cases) {
        const applet_t& a = *app_applet_table[c.index];
        EXPECT_EQ(a.id, c.id) << c.index;
        EXPECT_EQ(a.tier, c.tier) << c.index;
        EXPECT_EQ(a.flags, c.flags) << c.index;
        EXPECT_STREQ(a.name, c.name) << c.index;
        EXPECT_EQ(a.switch_fn, app_change_mode) << c.index;
    }
    EXPECT_EQ(app_applet_table[APPLET_COUNT], nullptr);
    EXPECT_EQ(app_cur_index, APP_ROOT);
}

// The logs fix the order of the stops and starts. For the path 15, 3, 6, 20, the last change
// closes page 6 and menu 3, then swaps 15 for 20. Menu 3 is not started in between, and 15 gets a
// second stop although it was already stopped when the menu opened.
TEST(app_applet, switches)
{
    struct Case {
        const char* name;
        std::vector<step> path;
        strings log;                 // what the applets saw after the path's first change
        int32_t current;
        std::vector<uint32_t> chain;
    };
    const uint32_t BUSY = APPLET_BUSY;
    const Case cases[] = {
        {"menu over the recorder stops it", {{15}, {3}}, {"stop 15", "start 3"}, 3, {15, 3}},
        {"closing the menu starts the recorder again", {{15}, {3}, {15}},
         {"stop 15", "start 3", "stop 3", "start 15"}, 15, {15}},
        {"an overlay without 0x8 leaves the parent running", {{15}, {-1, 46, 0}, {46}}, {"start 46"}, 46, {15, 46}},
        {"siblings swap at tier 1", {{15}, {20}}, {"stop 15", "start 20"}, 20, {20}},
        {"a page to another top-level applet closes page and menu", {{15}, {3}, {6}, {20}},
         {"stop 15", "start 3", "stop 3", "start 6", "stop 6", "stop 3", "stop 15", "start 20"}, 20, {20}},
        {"a menu page back to the recorder closes both", {{15}, {3}, {6}, {15}},
         {"stop 15", "start 3", "stop 3", "start 6", "stop 6", "stop 3", "start 15"}, 15, {15}},
        {"menu replaced by a tier-2 page without 0x8 starts the parent", {{15}, {-1, 11, 0}, {3}, {11}},
         {"stop 15", "start 3", "stop 3", "start 15", "start 11"}, 11, {15, 11}},
        {"the current applet again is a no-op", {{15}, {15}}, {}, 15, {15}},
        {"a later applet is refused, the tree stays", {{15}, {STANDIN}}, {}, 15, {15}},
        {"a busy applet is asked to give way", {{15}, {-1, 15, BUSY}, {20}}, {"msg 15 0xf0020001"}, 15, {15}},
        {"a busy applet still opens a menu on top", {{15}, {-1, 15, BUSY}, {3}}, {"stop 15", "start 3"}, 3, {15, 3}},
    };
    for (const Case& c : cases) {
        // Each case gets its own tree, so flags set on one path do not reach the next.
        with_tree([&] {
            bool first = true;
            for (const step& s : c.path) {
                if (s.index < 0) {
                    // Clears 0x8 even when the step is there to set another flag; the recorder,
                    // which gets BUSY this way, has no 0x8 to lose.
                    rec(s.flag_applet).flags = (rec(s.flag_applet).flags & ~APPLET_REPLACES_PARENT) | s.flags;
                    continue;
                }
                // The result is 0 for a switch, a refusal and a deferral alike, so the log, the
                // current index and the chain have to tell them apart.
                EXPECT_EQ(app_change_mode(s.index), 0) << c.name;
                // Drops the start of the first applet, which is the same in every case. Flag steps
                // skip this, so only a real change counts as the first.
                if (first)
                    applet_log().clear();
                first = false;
            }
            EXPECT_EQ(applet_log(), c.log) << c.name;
            EXPECT_EQ(app_cur_index, c.current) << c.name;
            EXPECT_EQ(chain(), c.chain) << c.name;
            // Opening an applet sets only its links; the ACTIVE flag has to come from the applet's
            // own start.
            for (uint32_t i : c.chain)
                EXPECT_TRUE(rec(int32_t(i)).flags & APPLET_ACTIVE) << c.name << " " << i;
        });
    }
}

TEST(app_applet, refusals_and_the_pending_target)
{
    with_tree([] {
        app_change_mode(15);
        // Either busy flag blocks a switch, but each finder looks for its own flag only, hence 15
        // from one and 0 from the other.
        rec(15).flags |= APPLET_BUSY80;
        EXPECT_EQ(app_can_switch_now(), 0);
        EXPECT_EQ(app_find_busy80(), 15u);
        EXPECT_EQ(app_find_busy(), 0u);
        // switch_to refuses outright; recording the target and sending the message is done by
        // app_change_mode alone.
        EXPECT_EQ(switch_to(20), -1);
        EXPECT_EQ(core_log_tail(1), strings{"Stop running application first!"});
        EXPECT_EQ(app_cur_index, 15);

        // The deferred target is kept, but a pending power-off is never replaced.
        app_change_mode(20);
        EXPECT_EQ(sys_status.pending_applet, 20);
        // Power-off takes the place of the pending 20, but the next request for 20 does not take
        // the place of power-off.
        app_change_mode(APP_POWER_OFF);
        EXPECT_EQ(sys_status.pending_applet, APP_POWER_OFF);
        app_change_mode(20);
        EXPECT_EQ(sys_status.pending_applet, APP_POWER_OFF);
        // One message per request, including the last one, whose target was not recorded.
        EXPECT_EQ(app_test::log_with("msg 15").size(), 3u);

        // The applet ends its work and goes where it was asked to.
        rec(15).flags &= ~APPLET_BUSY80;
        EXPECT_EQ(app_can_switch_now(), 1);
        // Stands in for the busy applet, which has to make this call itself once its work is done.
        app_change_mode(sys_status.pending_applet);
        EXPECT_EQ(app_cur_index, APP_POWER_OFF);

        // An applet that is not running is neither switched nor asked.
        rec(APP_POWER_OFF).flags &= ~APPLET_RUNNING;
        // Without RUNNING, app_change_mode returns before it records a target or sends the
        // message, so the log must stay empty.
        applet_log().clear();
        app_change_mode(20);
        EXPECT_EQ(app_cur_index, APP_POWER_OFF);
        EXPECT_TRUE(applet_log().empty());

        // 57 is the index of the table's closing null entry, the first one out of range.
        EXPECT_EQ(switch_to(57), -1);
        EXPECT_EQ(switch_to(-1), -1);
        // Unlike switch_to, app_change_mode answers 0 for a bad index too.
        EXPECT_EQ(app_change_mode(99), 0);
    });
}

TEST(app_applet, change_prints_the_ids)
{
    with_tree([] {
        app_change_mode(15);
        app_change_mode(STANDIN);
        const strings tail = core_log_tail(2);
        EXPECT_EQ(tail[0], "app_change_mode(): currapp = 15, newapp = 45");
        EXPECT_EQ(tail[1], "switch_to(): USB (45) is not part of this build");
    });
}

// Called before and after the test, because the stores work on a chip that exists only inside it.
void forget_stores()
{
    for (int i = 0; i < NVD_STORES; ++i)
        nvd_forget(i);
    for (int p = 0; p < 2; ++p) {
        nftl_forget(nftl_part(p));
        // Sets the id again after the forget, so each partition starts with its own number.
        nftl_part(p)->id = uint32_t(p);
    }
}

// The live record's volume byte marks each change; the stored record shows which were saved.
TEST(app_applet, preferences_saved_after_switches_that_do_not_go_deeper)
{
    struct Case {
        const char* name;
        int32_t target;
        bool saved;
    };
    // The order matters: each case starts from the applet the one before it left current. A save
    // needs a successful switch to a tier no deeper than the old one, so 3 to 15 saves, and so
    // does 20 to itself, while the refused switch does not.
    const Case cases[] = {
        {"root to the recorder goes deeper", 15, false},
        {"the recorder to the menu goes deeper", 3, false},
        {"the menu back to the recorder", 15, true},
        {"the recorder to its sibling", 20, true},
        {"a refused switch", STANDIN, false},
        {"the current applet again", 20, true},
    };
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        nand_ram_chip chip;
        nand_lock_init();
        forget_stores();
        for (int i = 0; i < NVD_STORES; ++i)
            ASSERT_EQ(nvd_init_lock(i), 0);
        app_test::reset_app_state();
        ASSERT_EQ(app_pref_load(), 0);
        // The stored record must exist before the loop, since the first two cases read it back
        // without having caused a save.
        ASSERT_EQ(nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID), int(APP_PREF_SIZE));
        app_test::install_test_applet<3>();
        app_test::install_test_applet<15>();
        app_test::install_test_applet<20>();
        ASSERT_EQ(app_applet_uninstall(STANDIN), 0);
        // What the store should hold until the first save.
        uint8_t stored_volume = app_pref_live()->volume;
        uint8_t marker = 0x40;
        for (const Case& c : cases) {
            // Gives each change its own value, 0x41 to 0x46. The store should hold 0x43 after the
            // third case, 0x44 after the fourth and still after the refused one, and 0x46 at the
            // end.
            app_pref_live()->volume = ++marker;
            app_change_mode(c.target);
            std::array<uint8_t, APP_PREF_SIZE> img{};
            // Reads the store rather than the live record, which carries the new marker whether or
            // not it was saved.
            ASSERT_EQ(nvd_api_load(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), APP_PREF_SIZE), 0);
            app_pref_t stored{};
            app_pref_decode(img, stored);
            if (c.saved)
                stored_volume = marker;
            EXPECT_EQ(stored.volume, stored_volume) << c.name;
        }
        // The stores are closed while the chip still exists.
        for (int i = 0; i < NVD_STORES; ++i)
            nvd_api_deinit(i);
        forget_stores();
    });
}

} // namespace app_applet_test
