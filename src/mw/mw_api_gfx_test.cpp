// Media API graphics, system and drive calls: each call's command, arguments and answer as the
// recording test module sees them; absent modules; drive queries without a medium.
#include <gtest/gtest.h>

#include <functional>

#include "sim/kernel/harness.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"

using namespace mwapi_test;

namespace mw_api_gfx_test {

using W = std::vector<mw_arg_t>;
// These tests drive the public calls against a recording module and compare what it received. A
// table covers calls that send a single command with flat records; nested records are read by
// hooks while the command is still running, because their storage is gone once the call returns.
// The remaining tests check answers only: the active drive, drive queries with no medium,
// over-long paths and flash version selectors. Each test starts from setup(), and recorder
// settings such as answers, record lengths and hooks are made after it and before the call under
// test.
constexpr int NONE = -1;

// One table row: the call, the command code it should send, and what each of the two argument
// words should hold. A count in rec1 or rec2 says the word is the address of a record with that
// many words; NONE says the word itself is the value, and the vector then holds just that one
// value.
struct Case {
    const char* name;
    std::function<int()> call;
    mw_cmd_t code;
    int rec1;  // words of a record at the first argument, or NONE to compare the value
    W first;
    int rec2;
    W second;
};

// The recorder keeps the first argument's record in rec1 and the second argument's in rec, so the
// two branches read differently named fields. The case name is added to each message because all
// rows share these lines.
void check(const Case& c, const seen_t& s)
{
    EXPECT_EQ(s.code, c.code) << c.name;
    if (c.rec1 == NONE)
        EXPECT_EQ(s.p1, c.first.at(0)) << c.name;
    else
        EXPECT_EQ(s.rec1, c.first) << c.name;
    if (c.rec2 == NONE)
        EXPECT_EQ(s.p2, c.second.at(0)) << c.name;
    else
        EXPECT_EQ(s.rec, c.second) << c.name;
}

TEST(mw_api_gfx, graphics_calls_send_their_code_and_argument_layout)
{
    sim::run_in_task([] {
        // The 07 rows pin the mode rule. For 0x9005 the top bits give 0x9000, the low bits 01
        // become 3, and bit 2 adds 4, so the mode is 7; 0x2 alone also becomes 3, and 0x2000
        // leaves the mode at 0.
        const Case cases[] = {
            {"07 mode bits", [] { return VMP_gfx_cmd_07(0x9005); }, 0xb5000007, 3, {0x9000, 7, 0}, NONE, {0}},
            {"07 no mode", [] { return VMP_gfx_cmd_07(0x2000); }, 0xb5000007, 3, {0x2000, 0, 0}, NONE, {0}},
            {"07 bit 1", [] { return VMP_gfx_cmd_07(0x2); }, 0xb5000007, 3, {0, 3, 0}, NONE, {0}},
            {"08", [] { return VMP_gfx_cmd_08(4, 5); }, 0xb5000008, NONE, {4}, NONE, {5}},
            {"language", [] { return VMP_gfx_set_language(0x1234); }, 0xb5000009, NONE, {0x1234}, NONE, {0}},
            {"0b", [] { return VMP_gfx_cmd_0b(9); }, 0xb500000b, NONE, {0}, NONE, {9}},
            {"0b ch1", [] { return VMP_gfx_cmd_0b_ch1(9); }, 0xb500000b, NONE, {1}, NONE, {9}},
            {"show", [] { return VMP_gfx_show_obj(12); }, 0xb500000c, NONE, {0}, NONE, {12}},
            {"hide", [] { return VMP_gfx_hide_obj(12); }, 0xb500000d, NONE, {0}, NONE, {12}},
            {"0e ch1", [] { return VMP_gfx_cmd_0e_ch1(1, 2, 3); }, 0xb500000e, NONE, {1}, 3, {1, 2, 3}},
            {"0f", [] { return VMP_gfx_cmd_0f(1, 2, 3); }, 0xb500000f, NONE, {0}, 3, {1, 2, 3}},
            {"obj string", [] { return VMP_gfx_set_obj_string(3, 44); }, 0xb5000010, NONE, {3}, NONE, {44}},
            {"string text", [] { return VMP_gfx_set_string_text(44, 7, 8); }, 0xb5000011, NONE, {44}, 2, {7, 8}},
            {"obj bitmap", [] { return VMP_gfx_set_obj_bitmap(3, 9); }, 0xb5000012, NONE, {3}, NONE, {9}},
            {"obj color", [] { return VMP_gfx_set_obj_color(3, 1, 2); }, 0xb5000013, NONE, {3}, 2, {1, 2}},
            {"hide all", [] { return VMP_gfx_hide_all(); }, 0xb5000014, NONE, {0}, NONE, {0}},
            {"hide layer", [] { return VMP_gfx_hide_layer(7); }, 0xb5000015, NONE, {0}, NONE, {7}},
            {"show layer", [] { return VMP_gfx_show_layer(6); }, 0xb5000016, NONE, {0}, NONE, {6}},
            {"18", [] { return VMP_gfx_cmd_18(5, 6); }, 0xb5000018, NONE, {0}, 2, {5, 6}},
            {"osd", [] { return VMP_gfx_setup_osd(); }, 0xb5000019, NONE, {0}, NONE, {0}},
            {"1a", [] { return VMP_gfx_cmd_1a(5); }, 0xb500001a, NONE, {5}, NONE, {0}},
            {"1e0", [] { return VMP_gfx_cmd_1e0(5); }, 0xb500001e, NONE, {5}, NONE, {0}},
            {"1f ch1", [] { return VMP_gfx_cmd_1f_ch1(4, 5, 6); }, 0xb500001f, NONE, {1}, 3, {4, 5, 6}},
            {"20", [] { return VMP_gfx_cmd_20(4, 5, 6); }, 0xb5000020, NONE, {0}, 3, {4, 5, 6}},
            {"23", [] { return VMP_gfx_cmd_23(1, 2, 3, 4); }, 0xb5000023, NONE, {0}, 4, {1, 2, 3, 4}},
            {"free blend", [] { return VMP_gfx_free_blend_buf(1, 2); }, 0xb5000025, NONE, {1}, NONE, {2}},
            {"8007", [] { return VMP_gfx_cmd_8007(3); }, 0xb5000004, NONE, {0xb5008007}, NONE, {3}},
            {"800d", [] { return VMP_gfx_cmd_800d(3); }, 0xb5000004, NONE, {0xb500800d}, NONE, {3}},
        };
        for (const Case& c : cases) {
            // A fresh setup for each row is what lets the size check below expect exactly one
            // recorded command.
            setup();
            // 77 is an answer the wrappers never produce themselves, so getting it back shows that
            // the module's answer is passed through.
            g_answer[c.code] = 77;
            // Record lengths have to be known before the call, since the recorder must copy the
            // words while the caller's stack record still exists.
            if (c.rec1 != NONE)
                g_rec_words_p1[c.code] = c.rec1;
            if (c.rec2 != NONE)
                g_rec_words[c.code] = c.rec2;
            EXPECT_EQ(c.call(), 77) << c.name;
            // An assertion, not an expectation: without a recorded command, the g_seen[0] below
            // would read past the end.
            ASSERT_EQ(g_seen.size(), 1u) << c.name;
            check(c, g_seen[0]);
        }
    });
}

// Records hold pointers to inner records that live only during the call: read them there.
W g_inner;
// Follows the third word of the outer 07 record to the inner one. Only the two words that carry
// arguments are copied; the padding word is left out.
void read_inner(mw_arg_t p1, mw_arg_t)
{
    const auto* outer = reinterpret_cast<const mw_arg_t*>(p1);
    const auto* inner = reinterpret_cast<const mw_arg_t*>(outer[2]);
    g_inner.assign(inner, inner + 2);
}
// Flattens the blend record into seven words: five from the area behind outer[0], then the two
// that follow it in the outer record. The expected list is therefore simply b to h in order.
void read_blend(mw_arg_t, mw_arg_t p2)
{
    const auto* outer = reinterpret_cast<const mw_arg_t*>(p2);
    const auto* area = reinterpret_cast<const mw_arg_t*>(outer[0]);
    g_inner.assign(area, area + 5);
    g_inner.push_back(outer[1]);
    g_inner.push_back(outer[2]);
}

TEST(mw_api_gfx, nested_records_and_the_double_command)
{
    sim::run_in_task([] {
        setup();
        g_hook[0xb5000007] = read_inner;
        // Two words, not three: the third is a stack address that no fixed expectation could
        // match. The hook checks what it points to instead.
        g_rec_words_p1[0xb5000007] = 2;
        VMP_gfx_cmd_07_2000(11, 12);
        EXPECT_EQ(g_seen.at(0).rec1, (W{0x2000, 1}));
        EXPECT_EQ(g_inner, (W{11, 12}));

        setup();
        g_hook[0xb5000027] = read_blend;
        VMP_gfx_blend_draw(9, 1, 2, 3, 4, 5, 6, 7);
        EXPECT_EQ(g_seen.at(0).p1, 9u);
        EXPECT_EQ(g_inner, (W{1, 2, 3, 4, 5, 6, 7}));

        // Both halves go out and the pair answers 0 even when they fail.
        setup();
        // One answer serves both halves, since they share the command code and differ only in the
        // first argument.
        g_answer[0xb5000004] = -1;
        EXPECT_EQ(VMP_gfx_cmd_8009(5, 6), 0);
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[0].p1, 0xb5008009u);
        EXPECT_EQ(g_seen[0].p2, 5u);
        EXPECT_EQ(g_seen[1].p1, 0xb500800au);
        EXPECT_EQ(g_seen[1].p2, 6u);

        // Without a graphics implementation the front's refusal reaches the caller.
        setup(F_ALL & ~F_GRAPHICS);
        // The graphics flag is masked out of this setup, so the -1 does not come from a programmed
        // answer; the printed message tells which check refused.
        EXPECT_EQ(VMP_gfx_hide_all(), -1);
        EXPECT_TRUE(mw_printed("No Graphics was registered."));
    });
}

TEST(mw_api_gfx, system_calls_reach_the_system_module)
{
    sim::run_in_task([] {
        setup();
        EXPECT_EQ(VMP_get_active_drive(), -1);
        EXPECT_EQ(VMP_set_active_drive(2), 0);
        EXPECT_EQ(VMP_get_active_drive(), 2);
        // -1 is accepted as an index and reads back as the value seen right after setup, so the
        // drive is left as it was found.
        EXPECT_EQ(VMP_set_active_drive(-1), 0);
        EXPECT_EQ(VMP_get_active_drive(), -1);
        EXPECT_EQ(VMP_nop(), 0);
    });
}

TEST(mw_api_gfx, drive_queries_without_a_medium_ask_no_file_system)
{
    sim::run_in_task([] {
        setup();
        // Covers a drive root, a path below it, a drive letter that is not a letter, and null;
        // each must give 0 and not an error code.
        for (const char16_t* p : {u"c:\\", u"C:\\DCIM", u"?:", static_cast<const char16_t*>(nullptr)}) {
            EXPECT_EQ(VMP_get_drive_freespace(p), 0);
            EXPECT_EQ(VMP_get_drive_size(p), 0);
        }
        // Filled with ones beforehand, so a zero in present proves the call wrote the field even
        // though it failed.
        vmp_drive_status_t st{1, 1, 1, 1};
        EXPECT_LT(VMP_get_drive_status(u"@", &st), 0);
        EXPECT_EQ(st.present, 0);
    });
}

TEST(mw_api_gfx, queued_operations_refuse_paths_that_do_not_fit_their_field)
{
    sim::run_in_task([] {
        setup();
        // This many characters plus the terminator is one unit more than MW_AOP_PATH_UNITS, so it
        // tests the edge and not just a very long path.
        std::u16string longp(MW_AOP_PATH_UNITS, u'a');
        EXPECT_EQ(VMP_set_file_mode_async(longp.c_str(), 1, 2, 3), -1);
        // The long path is tried in each position with a short one in the other, so checking only
        // one of the two would fail here.
        EXPECT_EQ(VMP_plist_op_async(u"A:\\x.pls", longp.c_str(), 0), -1);
        EXPECT_EQ(VMP_plist_op_async(longp.c_str(), u"A:\\x.pls", 0), -1);
    });
}

TEST(mw_api_gfx, flash_version_selector_outside_the_table_reads_nothing)
{
    sim::run_in_task([] {
        setup();
        // One probe above the range and one below it, each with a different first selector.
        EXPECT_EQ(VMP_get_flash_version(1, 6), -1);
        EXPECT_EQ(VMP_get_flash_version(0, -1), -1);
    });
}

} // namespace mw_api_gfx_test
