// Registry and module fronts: routing by module byte and slot, registration kinds, refusals.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_test_util.h"

namespace mw_registry_test {

// Registers fake module tables and sends command codes through mw_cmd and the module fronts to see
// which table answers. The fakes carry a number N: their func returns 100 + N and appends a call_t
// to g_calls, so a test can tell from the result and from the record where a code went.
// g_init_result decides what the shared init functions answer, which steers a registration into
// success or failure. The registry is one global object, so a test starts with comsvc_init and
// mw_registry_clear and then builds the state it needs.
struct call_t {
    int table;
    mw_cmd_t code;
    mw_arg_t p1, p2;
};
// Outlives each test and is untouched by mw_registry_clear, so a test clears it just before the
// calls it wants to count.
std::vector<call_t> g_calls;
// Read by test_init and stream_init at registration; it keeps its value between tests, so a test
// that registers these tables sets it first.
int g_init_result = 0;

// Each N gives a separate function, so TABLE<5> and TABLE<6> differ in result (105 against 106)
// and in the number they record.
template <int N>
int test_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    g_calls.push_back({N, code, p1, p2});
    return 100 + N;
}
template <int N>
int test_init()
{
    return g_init_result;
}
template <int N>
constexpr mw_ops_t TABLE = {.init = test_init<N>, .func = test_func<N>};
// The image fronts' seven-slot tables.
template <int N>
constexpr mw_img_ops_t IMG_TABLE = {.init = test_init<N>, .enable = nullptr, .disable = nullptr,
                                    .get_param = nullptr, .set_param = nullptr, .func = test_func<N>,
                                    .status = nullptr};

// A stream table: streams have their own twelve slots, func taking the code and one argument.
int stream_func(uint32_t code, mw_arg_t a)
{
    // The single argument is stored as p2, with p1 left 0, so the routing loop can check p2 for
    // streams as for the other modules.
    g_calls.push_back({2, code, 0, a});
    return 102;
}
int stream_init() { return g_init_result; }
constexpr mw_stream_ops_t STREAM_TABLE = {
    .init = stream_init, .set_param = nullptr, .get_param = nullptr, .open = nullptr, .close = nullptr,
    .read = nullptr, .write = nullptr, .seek = nullptr, .get_eos = nullptr, .get_pos = nullptr,
    .get_length = nullptr, .func = stream_func};

// A format table: seven slots; the general command 0xb3000118 reaches the func of the format its
// first argument names, with its second.
int format_func(uint32_t code, mw_arg_t a)
{
    g_calls.push_back({3, code, 0, a});
    return 103;
}
constexpr mw_format_impl_t FORMAT_TABLE = {test_init<3>, nullptr, nullptr, nullptr, nullptr, nullptr, format_func};

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

TEST(mw_registry, codes_reach_their_module_and_slot)
{
    sim::run_in_task([] {
        comsvc_init();
        // Drops tables left by an earlier test; without it a kind that refuses a second
        // registration would answer -1 below.
        mw_registry_clear();
        g_init_result = 0;
        struct Reg {
            mw_cmd_t code;
            const void* table;
        };
        const Reg regs[] = {
            {MW_GRAPHICS_REGISTER, &TABLE<5>},   {MW_IMG_YUV_REGISTER, &IMG_TABLE<6>},
            {MW_IMG_SENSOR_REGISTER, &IMG_TABLE<7>}, {MW_DISPLAY_REGISTER, &TABLE<8>},
            {MW_RECORDER_REGISTER, &TABLE<10>},  {MW_EDITOR_REGISTER, &TABLE<11>},
            {MW_PLAYLIST_REGISTER, &TABLE<13>},  {MW_DPOF_REGISTER, &TABLE<14>},
            {MW_DBOS_REGISTER, &TABLE<15>},      {MW_PLAYER_REGISTER, &TABLE<16>},
            {MW_EXT_REGISTER, &TABLE<17>},       {MW_RESOURCE_REGISTER, &TABLE<9>},
        };
        for (const Reg& r : regs)
            ASSERT_EQ(mw_cmd(r.code, arg(r.table), 0), 0) << std::hex << r.code;
        int32_t ids[4] = {};
        // These four kinds keep counted lists and hand back the new entry's id through the second
        // argument; the first entry gets 0.
        ASSERT_EQ(mw_cmd(MW_MONITOR_REGISTER, arg(&TABLE<1>), arg(&ids[0])), 0);
        ASSERT_EQ(mw_cmd(MW_STREAM_REGISTER, arg(&STREAM_TABLE), arg(&ids[1])), 0);
        ASSERT_EQ(mw_cmd(MW_FORMAT_REGISTER, arg(&FORMAT_TABLE), arg(&ids[2])), 0);
        ASSERT_EQ(mw_cmd(MW_INDEX_REGISTER, arg(&TABLE<4>), arg(&ids[3])), 0);
        for (int32_t id : ids)
            EXPECT_EQ(id, 0);

        struct Case {
            mw_cmd_t code;
            int table;
        };
        // image_front splits module 0xb6 by the code's lower bits: 0xb6000810 masked with
        // 0x00fffe00 gives 0x800 and goes to the sensor table 7, while 0xb6000011 gives 0 and goes
        // to the YUV table 6. The play-list and DBOS codes stay outside 2 to 5 here, since
        // TABLE<13> and TABLE<15> have no operation slots for those codes to reach.
        const Case cases[] = {
            {0xb1000008, 1}, {0xb2000010, 2}, {0xb3000118, 3}, {0xb4000006, 4}, {0xb5000010, 5},
            {0xb6000011, 6}, {0xb6000810, 7}, {0xb7000008, 8}, {0xb8000005, 9}, {0xba002070, 10},
            {0xbb000011, 11}, {0xbd000011, 13}, {0xbe000007, 14}, {0xbf000006, 15}, {0xc0000001, 16},
            {0xc1000002, 17},
        };
        for (const Case& c : cases) {
            g_calls.clear();
            // Counted lists take the implementation's id as the first argument.
            EXPECT_EQ(mw_cmd(c.code, 0, 7), 100 + c.table) << std::hex << c.code;
            ASSERT_EQ(g_calls.size(), 1u) << std::hex << c.code;
            EXPECT_EQ(g_calls[0].table, c.table);
            EXPECT_EQ(g_calls[0].code, c.code);
            EXPECT_EQ(g_calls[0].p2, 7u);
        }
        // Unknown module byte and unknown ids answer -1 without a call.
        g_calls.clear();
        EXPECT_EQ(mw_cmd(0xb9000001, 0, 0), -1);
        EXPECT_EQ(mw_cmd(0x07000001, 0, 0), -1);
        EXPECT_EQ(mw_monitor_cmd(0xb1000004, 1, 0), -1);
        // An id of -1 arrives as 0xffffffff, since the cast to uint32_t comes first; it has to be
        // refused rather than used as an index.
        EXPECT_EQ(mw_stream_cmd(0xb2000010, mw_arg_t(uint32_t(-1)), 0), -1);
        EXPECT_TRUE(g_calls.empty());
        const mw_stream_ops_t* got_stream = nullptr;
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, 0, arg(&got_stream)), 0);
        EXPECT_EQ(got_stream, &STREAM_TABLE);
        const mw_ops_t* got = nullptr;
        EXPECT_EQ(mw_format_cmd(MW_FORMAT_GET_OPS, 1, arg(&got)), -1);
    });
}

// Starts from an empty registry and registers nothing, so each code finds its module's front but
// no table behind it.
TEST(mw_registry, absent_modules_answer_with_their_message)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        struct Case {
            mw_cmd_t code;
            const char* text;
        };
        const Case cases[] = {
            {0xb5000010, "No Graphics was registered."},   {0xb7000002, "No Display was registered."},
            {0xb6000011, "No YUV image manager was registered."},
            {0xb6000810, "No Sensor image manager was registered."},
            {0xbb000003, "No editor was registered."},     {0xc0000001, "No player was registered."},
            {0xbe000007, "No DPOF was registered."},       {0xbf000006, "No DBOS was registered."},
            {0xc1000002, "No EXT was registered."},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(mw_cmd(c.code, 0, 0), -1);
            EXPECT_TRUE(mw_printed(c.text, 2)) << c.text;
        }
        EXPECT_EQ(mw_cmd(0xbd000011, 0, 0), -1);
        EXPECT_EQ(mw_cmd(0xb8000005, 0, 0), -1);
    });
}

TEST(mw_registry, registration_kinds)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        g_init_result = 0;
        // A second graphics keeps the first.
        ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, arg(&TABLE<1>), 0), 0);
        EXPECT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, arg(&TABLE<2>), 0), -1);
        EXPECT_TRUE(mw_printed("Graphics has been registered.", 2));
        // 101 comes from TABLE<1>, which proves that the refused table did not displace it.
        EXPECT_EQ(mw_graphics_cmd(0xb5000010, 0, 0), 101);
        // A player is replaced.
        ASSERT_EQ(mw_player_cmd(MW_PLAYER_REGISTER, arg(&TABLE<1>), 0), 0);
        ASSERT_EQ(mw_player_cmd(MW_PLAYER_REGISTER, arg(&TABLE<2>), 0), 0);
        EXPECT_EQ(mw_player_cmd(0xc0000001, 0, 0), 102);
        // Twelfth monitor refused, count stays 11.
        for (int i = 0; i < MW_MONITOR_MAX; ++i) {
            // -5 is not an id that a registration hands out, so a write to it is visible, and so
            // is the absence of one after the refusal.
            int32_t id = -5;
            ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&TABLE<3>), arg(&id)), 0);
            EXPECT_EQ(id, i);
        }
        int32_t id = -5;
        EXPECT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&TABLE<3>), arg(&id)), -1);
        EXPECT_TRUE(mw_printed("Too many MW monitor implementation were registered.", 2));
        EXPECT_EQ(mw_registry().monitor_count, 11);
        EXPECT_EQ(id, -5);
        // A failed init: stream answers 0 with id -1, monitor answers init's result.
        g_init_result = -3;
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, arg(&STREAM_TABLE), arg(&id)), 0);
        EXPECT_EQ(id, -1);
        // Result 0 does not mean registered for a stream: a caller has to look at the id, and the
        // count stays 0.
        EXPECT_EQ(mw_registry().stream_count, 0);
        // The monitor list is full at this point; without clearing, the next registration would be
        // refused for the count and not show init's -3.
        mw_registry_clear();
        EXPECT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&TABLE<4>), arg(&id)), -3);
        EXPECT_EQ(id, -1);
        // The recorder core with init -1 stays unregistered; the resource manager is kept anyway.
        g_init_result = -1;
        EXPECT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&TABLE<5>), 0), -1);
        EXPECT_EQ(mw_registry().recorder, nullptr);
        EXPECT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, arg(&TABLE<6>), 0), -1);
        // 106 shows that TABLE<6> is in use although its registration answered -1.
        EXPECT_EQ(mw_resource_cmd(0xb8000005, 0, 0), 106);
        // Media-file manager ids.
        g_init_result = 0;
        // Static, because the registry keeps its address. Its init ignores g_init_result, so the
        // record's id decides the outcome.
        static constexpr mw_dmf_ops_t DMF = {
            .init = [](mw_dmf_reg_t*) { return 0; }, .create = nullptr, .reserved = nullptr, .set = nullptr,
            .get = nullptr, .func = nullptr};
        mw_dmf_reg_t rec{.id = 3};
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, arg(&DMF), arg(&rec)), -1);
        EXPECT_TRUE(mw_printed("mw_dmf_register: Invalid DMF id: 3", 2));
        rec.id = 2;
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, arg(&DMF), arg(&rec)), 0);
        EXPECT_EQ(mw_registry().dmf[2], &DMF);
    });
}

} // namespace mw_registry_test

namespace mw_registry_test {

// Operation slots of a module table: each records its number and arguments.
template <int N> int module_op1(mw_arg_t a)
{
    // The code is stored as 0, since an operation slot is not told which code led to it, and p2 as
    // 0 because this kind takes one argument.
    g_calls.push_back({N, 0, a, 0});
    return N;
}
template <int N> int module_op2(mw_arg_t a, mw_arg_t b)
{
    g_calls.push_back({N, 0, a, b});
    return N;
}
// Fails whatever g_init_result holds, so a failing and a succeeding table can be registered in one
// test.
int refusing_init() { return -1; }
constexpr mw_module_ops_t MODULE = {.head = {.init = test_init<20>, .func = test_func<20>},
                                    .op1 = module_op1<1>, .op2 = module_op1<2>, .op3 = module_op2<3>, .op4 = module_op2<4>};
// The operation slots stay null; a command result of 121 would mean that this table had been
// taken.
constexpr mw_module_ops_t REFUSING = {.head = {.init = refusing_init, .func = test_func<21>}};

} // namespace mw_registry_test

// The play-list and DBOS fronts: codes 2 to 5 reach the operation slots (the second argument only
// for 4 and 5), others func; a registration whose init fails leaves the module free, a second one
// is refused (silently for the play list); unregistered, each says so, except the play list's
// codes 2 and 3. The direct entry points check and say the same.
TEST(mw_registry, play_list_and_dbos_fronts_route_their_operation_slots)
{
    using namespace mw_registry_test;
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        g_init_result = 0;
        struct quiet_case {
            mw_cmd_t code;
            const char* text; // nullptr: nothing said
        } const absent[] = {
            {0xbd000003, nullptr}, {0xbd000002, nullptr}, {0xbd000004, "No Playlist was registered."},
            {0xbd000027, "No Playlist was registered."}, {0xbf000002, "No DBOS was registered."},
            {0xbf000006, "No DBOS was registered."},
        };
        for (const quiet_case& c : absent) {
            // The marker becomes the newest message, so finding it again after the call shows that
            // nothing was printed since.
            printk("-- mark --");
            EXPECT_EQ(mw_cmd(c.code, 0, 0), -1) << std::hex << c.code;
            if (c.text)
                EXPECT_TRUE(mw_printed(c.text, 1)) << std::hex << c.code;
            else
                EXPECT_TRUE(mw_printed("-- mark --", 1)) << std::hex << c.code;
        }
        EXPECT_EQ(mw_playlist_op3(1, 2), -1);
        EXPECT_TRUE(mw_printed("No Playlist was registered.", 1));
        EXPECT_EQ(mw_dbos_op1(1), -1);
        EXPECT_TRUE(mw_printed("No DBOS was registered.", 1));

        EXPECT_EQ(mw_playlist_register(&REFUSING), -1);
        EXPECT_EQ(mw_dbos_cmd(MW_DBOS_REGISTER, arg(&REFUSING), 0), -1);
        ASSERT_EQ(mw_playlist_register(&MODULE), 0);
        ASSERT_EQ(mw_dbos_register(&MODULE), 0);
        printk("-- mark --");
        EXPECT_EQ(mw_playlist_cmd(MW_PLAYLIST_REGISTER, arg(&REFUSING), 0), -1);
        EXPECT_TRUE(mw_printed("-- mark --", 1));
        EXPECT_EQ(mw_dbos_register(&REFUSING), -1);
        EXPECT_TRUE(mw_printed("DBOS has been registered.", 1));

        // op1 and op2 record 0 for p2, so 0xbd000003 called with (7, 8) gives result 2 and p2 0,
        // while 0xbd000004 reaches op3 and gives 3 and 8. Code 0x27 lies outside 2 to 5 and gives
        // func's 100 + 20.
        struct route_case {
            mw_cmd_t code;
            int result;
            mw_arg_t p2; // what the slot saw as its second argument
        } const routes[] = {
            {0xbd000002, 1, 0}, {0xbd000003, 2, 0}, {0xbd000004, 3, 8}, {0xbd000005, 4, 8}, {0xbd000027, 120, 8},
            {0xbf000002, 1, 0}, {0xbf000003, 2, 0}, {0xbf000004, 3, 8}, {0xbf000005, 4, 8}, {0xbf000006, 120, 8},
        };
        for (const route_case& r : routes) {
            g_calls.clear();
            EXPECT_EQ(mw_cmd(r.code, 7, 8), r.result) << std::hex << r.code;
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].p1, 7u);
            EXPECT_EQ(g_calls[0].p2, r.p2);
        }
        g_calls.clear();
        EXPECT_EQ(mw_playlist_op4(5, 6), 4);
        EXPECT_EQ(mw_playlist_func(0xbd000030, 5, 6), 120);
        EXPECT_EQ(mw_dbos_op2(5), 2);
        EXPECT_EQ(mw_dbos_func(0xbf000019, 5, 6), 120);
        // One record per direct call: none of the four was dropped or doubled.
        EXPECT_EQ(g_calls.size(), 4u);
    });
}
