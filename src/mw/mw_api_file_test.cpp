// Media API file management: storage-type configuration, the lookup and drive check of every call,
// the record each storage type gets, dummy names, refusals and messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/kernel/harness.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

using namespace mwapi_test;

namespace mw_api_file_test {

using W = std::vector<mw_arg_t>;
constexpr mw_cmd_t LOOKUP = 0xbc000004;

// The storage type table outlives a test, so it is reset here; otherwise one test's configuration
// would decide another's answers. A negative argument leaves the active drive as setup made it.
void fresh(int active = 0)
{
    setup();
    vmp_dmf_reset();
    if (active >= 0)
        VMP_set_active_drive(active);
}

// The commands after the lookup.
std::vector<seen_t> sent()
{
    std::vector<seen_t> out;
    for (const seen_t& s : g_seen) {
        // Drops the lookup and the drive index command, which accompany other requests. Instance
        // creation is not filtered, so tests clear g_seen after configuring.
        if (s.code != LOOKUP && s.code != 0xbc000031)
            out.push_back(s);
    }
    return out;
}

TEST(mw_api_file, config_sets_types_and_creates_instances)
{
    sim::run_in_task([] {
        fresh(2);
        // AVCHD only for movies.
        EXPECT_EQ(VMP_config_dmf(DMF_STYPE_AVCHD, VMP_KIND_STILL, nullptr), -1);
        // The refused call must leave the table entry unset, and the next check shows that it sent
        // nothing either.
        EXPECT_EQ(vmp_dmf_stype(VMP_KIND_STILL), DMF_STYPE_UNSET);
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(VMP_config_dmf(7, VMP_KIND_STILL, nullptr), -1);
        EXPECT_TRUE(mw_printed("VMP_config_dmf: invalid stype (0x7)"));

        int cfg = 0;
        std::vector<uint16_t> drives;
        // The instance record sits on the stack of VMP_config_dmf, so its fields can be checked
        // only while the command runs, which is what the hook is for.
        g_hook[0xbc000002] = [](mw_arg_t p1, mw_arg_t) {
            const auto* r = reinterpret_cast<const vmp_dmf_inst_t*>(p1);
            EXPECT_EQ(r->vrtype, VMP_KIND_MOVIE);
            EXPECT_EQ(r->dmf_id, DMF_STYPE_AVCHD);
        };
        EXPECT_EQ(VMP_config_dmf(DMF_STYPE_AVCHD, VMP_KIND_MOVIE, &cfg), 0);
        for (const seen_t& s : g_seen) {
            // The record pointer is stale by now, so it is only compared with null and never read.
            // The vector serves as a counter.
            if (s.code == 0xbc000002)
                drives.push_back(reinterpret_cast<const vmp_dmf_inst_t*>(s.p1) ? 1 : 0);
        }
        // One creation for each of the five drive letters.
        EXPECT_EQ(drives.size(), 5u);
        EXPECT_EQ(vmp_dmf_stype(VMP_KIND_MOVIE), DMF_STYPE_AVCHD);
        EXPECT_EQ(vmp_dmf_stype(VMP_KIND_STILL), DMF_STYPE_UNSET);
        // The active drive's index is re-initialised with its drive string, at the manager bound.
        EXPECT_EQ(g_seen.back().code, 0xbc000031u);
        // The function sends 0 as the first argument, yet the manager sees its own id. The front
        // in between fills in the id of the bound manager.
        EXPECT_EQ(g_seen.back().p1, mw_arg_t(DMF_STYPE_AVCHD));

        // Type 3 for all kinds creates nothing; names come back as the dummy path.
        fresh();
        // Type none is accepted for all kinds at once, and the loop confirms that all four entries
        // changed.
        EXPECT_EQ(VMP_config_dmf(DMF_STYPE_NONE, VMP_KIND_ALL, nullptr), 0);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(vmp_dmf_stype(k), DMF_STYPE_NONE);
        for (const seen_t& s : g_seen)
            EXPECT_NE(s.code, 0xbc000002u);
        char16_t name[64] = u"junk";
        EXPECT_EQ(VMP_dmf_get_first_file(VMP_KIND_STILL, name, 64), 0);
        EXPECT_EQ(std::u16string(name), u"A:\\DUMMY");
        // A buffer too small for the dummy path is not overrun.
        char16_t small[4] = {u'x', u'x', u'x', u'x'};
        // The dummy path is eight units long and cannot fit in four. The call fails and leaves an
        // empty string instead of a cut-off path.
        EXPECT_EQ(VMP_dmf_get_first_file(VMP_KIND_STILL, small, 4), -1);
        EXPECT_EQ(small[0], 0);
    });
}

// One request with the words expected from each storage type. A list with one entry means a plain
// value in the second argument, and a longer one means a record.
struct Case {
    const char* name;
    std::function<int()> call;
    mw_cmd_t code;
    // Only the sign matters to the loop: the number of words compared comes from the length of the
    // expected list, because DCF and AVCHD records can differ in size.
    int words;   // record words at the second argument, or -1 to compare the value
    W dcf;       // with storage type DCF
    W avchd;     // with AVCHD: empty means nothing is sent
    int avchd_answer; // the answer when nothing is sent with AVCHD
};

// Globals, so that the captureless lambdas in the table can use them and their addresses can stand
// in the expected words.
char16_t g_name[64];
int g_out;

TEST(mw_api_file, records_per_storage_type)
{
    sim::run_in_task([] {
        const mw_arg_t n = A(g_name);
        const mw_arg_t o = A(&g_out);
        const Case cases[] = {
            {"first", [] { return VMP_dmf_get_first_file(2, g_name, 64); }, 0xbc000014, 3, {2, n, 64}, {n, 64, 0}, 0},
            {"next", [] { return VMP_dmf_get_next_file(2, g_name, 64); }, 0xbc000012, 3, {2, n, 64}, {n, 64, 0}, 0},
            {"set cur", [] { return VMP_dmf_set_cur_file(0xfffe0002u, g_name); }, 0xbc000010, 2, {2, n},
             {mw_arg_t(intptr_t(-2)), n}, 0},
            {"file pos", [] { return VMP_dmf_get_file_pos(0x00050002u, g_name); }, 0xbc00001b, 3, {2, n},
             {n, 5, 0}, 0},
            {"is first", [] { return VMP_dmf_is_first_file(2, g_name); }, 0xbc000016, 2, {2, n}, {n}, 0},
            {"amount", [] { return VMP_dmf_get_file_amount(2); }, 0xbc00001d, -1, {2}, {0}, 0},
            {"set id", [] { return VMP_dmf_set_cur_id(2, 9); }, 0xbc00002c, 2, {2, 9}, {9}, 0},
            {"copy", [] { return VMP_dmf_copy_file(2, 4, 5); }, 0xbc000022, 3, {2, 4, 5}, {4, 5}, 0},
            {"del all", [] { return VMP_dmf_del_all_files(2, 4, 5); }, 0xbc000020, 3, {2, 4, 5}, {0}, 0},
            {"file size", [] { return VMP_dmf_get_file_size(2, g_name, A(&g_out)); }, 0xbc00001a, 3, {2, n, o}, {}, -1},
            {"file mode", [] { return VMP_dmf_set_file_mode(2, g_name, 1); }, 0xbc000018, 3, {2, n, 1}, {}, 0},
            {"date seg", [] { return VMP_dmf_set_cur_date_seg(2, 2009, 7, 4); }, 0xbc000041, 4, {2, 2009, 7, 4}, {}, -1},
            {"seg amount", [] { return VMP_dmf_get_date_seg_amount(2, 3); }, 0xbc000048, 2, {2, 3}, {}, -1},
            {"cor file", [] { return VMP_dmf_get_cor_file(2, 1, g_name, 3, 4); }, 0xbc000026, 4, {1, 3, 4, n},
             {1, 3, 4, n}, 0},
            {"chapter check", [] { return VMP_dmf_check_chapter(2, 6); }, 0xbc000081, 2, {2, 6}, {6}, 0},
            {"dir amount", [] { return VMP_dmf_get_dir_amount(2); }, 0xbc000076, -1, {2}, {}, 0},
        };
        for (const Case& c : cases) {
            // All the cases use kind 2, since AVCHD can be configured for movies only.
            for (uint32_t st : {DMF_STYPE_DCF, DMF_STYPE_AVCHD}) {
                fresh();
                VMP_config_dmf(st, 2, nullptr);
                // Removes the commands sent by the configuration, so that what is left comes from
                // the call under test.
                g_seen.clear();
                // An arbitrary answer that no fixed reply produces: getting 42 back shows that the
                // manager's result is returned unchanged.
                g_answer[c.code] = 42;
                const W& want = st == DMF_STYPE_DCF ? c.dcf : c.avchd;
                // Sets how many words are captured from the record when the command arrives. The
                // record is a local of the called function and is gone once the call returns. For
                // a plain value the count is 0, as there is nothing to read through the pointer.
                g_rec_words[c.code] = c.words > 0 && want.size() > 1 ? int(want.size()) : 0;
                const int rval = c.call();
                const auto s = sent();
                // An empty list occurs for AVCHD only. Nothing may be sent then, and the answer is
                // the fixed one, such as -1 for the file size and 0 for setting a mode.
                if (want.empty()) {
                    EXPECT_TRUE(s.empty()) << c.name;
                    EXPECT_EQ(rval, c.avchd_answer) << c.name;
                    continue;
                }
                ASSERT_EQ(s.size(), 1u) << c.name << " stype " << st;
                EXPECT_EQ(rval, 42) << c.name;
                EXPECT_EQ(s[0].code, c.code) << c.name;
                // The instance id equals the storage type number, so this also proves that the
                // command went to the right manager.
                EXPECT_EQ(s[0].p1, mw_arg_t(st)) << c.name; // the id the lookup found
                if (c.words > 0 && want.size() > 1)
                    EXPECT_EQ(W(s[0].rec.begin(), s[0].rec.begin() + long(want.size())), want) << c.name << " stype " << st;
                else
                    EXPECT_EQ(s[0].p2, want.at(0)) << c.name << " stype " << st;
            }
        }
    });
}

TEST(mw_api_file, refusals_before_anything_is_sent)
{
    sim::run_in_task([] {
        // Not configured: the call's message, or silence.
        fresh();
        // After the reset the entry for kind 0 is unset, so the call is refused even though a
        // drive is active. The message shows the kind, 0x0.
        EXPECT_EQ(VMP_dmf_get_first_file(0, g_name, 64), -1);
        EXPECT_TRUE(mw_printed("VMP_dmf_get_first_file: invalid vrtype (0x0)"));
        EXPECT_EQ(VMP_dmf_get_file_amount(1), -1);
        EXPECT_TRUE(sent().empty());
        // A kind outside the table is refused without reading past it.
        VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, nullptr);
        g_seen.clear();
        // The table is fully configured at this point, so the refusal can only come from the range
        // check on 9.
        EXPECT_EQ(VMP_dmf_del_file(9, g_name), -1);
        EXPECT_TRUE(mw_printed("VMP_dmf_del_file: invalid vrtype (0x9)"));
        EXPECT_TRUE(g_seen.empty());
        // No active drive: -1 before the command.
        fresh(-1);
        VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, nullptr);
        // The drive is made inactive after configuring, so the kind is valid and the missing drive
        // is the only reason left for -1.
        VMP_set_active_drive(-1);
        g_seen.clear();
        EXPECT_EQ(VMP_dmf_get_next_file(0, g_name, 64), -1);
        EXPECT_TRUE(sent().empty());
    });
}

// The manager answers 3 and the caller sees 2, while -1 stays -1: the shift applies only to
// answers of 0 and above.
TEST(mw_api_file, companion_check_counts_from_one_on_dcf)
{
    sim::run_in_task([] {
        fresh();
        VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, nullptr);
        g_rec_words[0xbc000027] = 4;
        g_answer[0xbc000027] = 3;
        EXPECT_EQ(VMP_dmf_check_cor_file(0, 1, g_name, 2, 0x50000), 2);
        // The fourth argument 0x50000 arrives as 5, its upper half, and the name is the last word.
        EXPECT_EQ(sent().back().rec, (W{1, 2, 5, A(g_name)}));
        g_answer[0xbc000027] = -1;
        EXPECT_EQ(VMP_dmf_check_cor_file(0, 1, g_name, 2, 0x50000), -1);
    });
}

TEST(mw_api_file, maker_calls_go_to_the_avchd_manager_without_a_lookup)
{
    sim::run_in_task([] {
        fresh();
        // Only movies are configured, which leaves the still kind unset for the refusal at the
        // end.
        VMP_config_dmf(DMF_STYPE_AVCHD, VMP_KIND_MOVIE, nullptr);
        g_seen.clear();
        uint16_t where = 0;
        g_answer[0xbc000064] = 0;
        EXPECT_EQ(VMP_dmf_get_maker_id(VMP_KIND_MOVIE, &where), 0);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].code, 0xbc000064u);
        // Id 1 is the AVCHD storage type used directly as the manager's id, and the address of
        // where is passed on as it is.
        EXPECT_EQ(g_seen[0].p1, 1u);
        EXPECT_EQ(g_seen[0].p2, A(&where));
        // The still kind was never configured, so the call ends with the message instead of the
        // quiet -1 that a DCF kind would get.
        EXPECT_EQ(VMP_dmf_set_maker_code(VMP_KIND_STILL, 3), -1);
        EXPECT_TRUE(mw_printed("VMP_dmf_set_maker_code: invalid vrtype (0x0)"));
    });
}

TEST(mw_api_file, date_sort_mode_falls_back_to_the_given_drive)
{
    sim::run_in_task([] {
        // Drive B has no instance; the given drive C has one.
        fresh(1);
        // Creates instances for A, C, D, L and I, so the lookup for active drive B fails and the
        // letter given by the caller decides.
        VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, nullptr);
        g_seen.clear();
        EXPECT_EQ(VMP_dmf_set_date_sort_mode(1, 'C'), 0);
        // The failed lookup and the successful one leave no entry in g_seen; the sort command is
        // the only thing recorded.
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].code, 0xbc000040u);
        EXPECT_EQ(g_seen[0].p1, mw_arg_t(DMF_STYPE_DCF));
        // Neither: refused before anything is sent.
        g_seen.clear();
        // The fallback letter is now B as well, so both lookups fail and the call stops at its
        // message.
        EXPECT_EQ(VMP_dmf_set_date_sort_mode(1, 'B'), -1);
        EXPECT_TRUE(mw_printed("Invalid ID"));
        EXPECT_TRUE(g_seen.empty());
    });
}

} // namespace mw_api_file_test
