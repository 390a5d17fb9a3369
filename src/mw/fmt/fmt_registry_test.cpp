// The format module's front: registration, tables, parameters, the general-command refusals, the
// search for a reader or an editor, and the start-up order of the formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_test_util.h"

namespace {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
// Going through uint32_t keeps a negative id from being sign-extended where mw_arg_t is wider than
// 32 bits: -1 is sent as 0xffffffff.
mw_arg_t id_arg(int32_t id) { return mw_arg_t(uint32_t(id)); }

// A test format: N names it; its answers come from the per-format settings below.
struct fake_t {
    int init = 0;
    int caps = FMT_CAP_DEMUXER;
    std::u16string accepts; // the one name it takes
    std::vector<std::string> calls;
};
// The slots are plain function pointers that are not told which table they were called through, so
// each instance finds its settings by its template number.
fake_t g_fake[32];

template <int N>
int f_init()
{
    return g_fake[N].init;
}
// Adding N to the answer lets a test see both which format ran and that its result came back
// unchanged. The context is logged as 1 or 0, because its address could differ between runs.
template <int N>
int f_set(ctx_format_t* ctx, uint32_t param, mw_arg_t value)
{
    g_fake[N].calls.push_back("set " + std::to_string(ctx != nullptr) + " " + std::to_string(param) + " " +
                              std::to_string(value));
    return 40 + N;
}
template <int N>
int f_get(ctx_format_t*, uint32_t param, mw_arg_t out)
{
    *reinterpret_cast<uint32_t*>(out) = param + 1;
    return 60 + N;
}
// The code is logged before it is answered, so a refused code shows up as well. A name is accepted
// with 0 and refused with -1, the reverse of a truth value.
template <int N>
int f_func(uint32_t cmd, mw_arg_t a)
{
    g_fake[N].calls.push_back("func " + std::to_string(cmd));
    switch (cmd) {
    case FMT_FUNC_CAPS:
        return g_fake[N].caps;
    case FMT_FUNC_ACCEPTS:
        return g_fake[N].accepts == reinterpret_cast<const char16_t*>(a) ? 0 : -1;
    case FMT_FUNC_HEADER_BYTES:
        return 1024;
    default:
        return fmt_func_unknown("FAKE", "fmt_fake_func", cmd);
    }
}
// Open, close and process are null, so these tests must not send a command that would call them.
template <int N>
constexpr mw_format_impl_t FAKE = {f_init<N>, f_set<N>, f_get<N>, nullptr, nullptr, nullptr, f_func<N>};

// A template number must be known at compile time; expanding the pack into an array of addresses
// lets a loop counter pick the table. fake(9) yields &FAKE<9>. The index has to lie in 0 to 31.
template <int... N>
constexpr const mw_format_impl_t* fakes(std::integer_sequence<int, N...>, int i)
{
    constexpr const mw_format_impl_t* t[] = {&FAKE<N>...};
    return t[i];
}
const mw_format_impl_t* fake(int i) { return fakes(std::make_integer_sequence<int, 32>{}, i); }

// The registry and g_fake outlive a test case, so earlier formats and call logs would otherwise
// carry over. It must run before a test sets up its fakes, since it resets them too.
void fresh()
{
    comsvc_init();
    mw_registry_clear();
    for (fake_t& f : g_fake)
        f = fake_t{};
}

// The id starts at -7, which is neither a valid id nor the -1 of a refused init, so a registration
// that stored nothing stands out.
int32_t add(int i)
{
    int32_t id = -7;
    EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, arg(fake(i)), arg(&id)), 0);
    return id;
}

// A failing init and a full table are reported differently: the first answers 0 and stores -1 as
// the id, the second answers -1 and leaves the id variable alone.
TEST(fmt_registry, ids_follow_registration_and_the_thirty_second_is_refused)
{
    sim::run_in_task([] {
        fresh();
        g_fake[2].init = -1; // refused: id -1, and the next format takes its place
        for (int i = 0; i < 31; ++i) {
            int32_t id = -7;
            EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, arg(fake(i)), arg(&id)), 0) << i;
            // One refusal shifts the later ids down by one: i = 1 gives 1, i = 2 gives -1, i = 3
            // gives 2 and i = 30 gives 29.
            EXPECT_EQ(id, i < 2 ? i : i == 2 ? -1 : i - 1) << i;
        }
        // 30 registered: the 31st place is the last.
        EXPECT_EQ(mw_registry().format_count, 30);
        int32_t id = -7;
        EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, arg(fake(31)), arg(&id)), 0);
        EXPECT_EQ(id, 30);
        // The 32nd is refused and nothing is stored.
        id = -7;
        EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, arg(fake(0)), arg(&id)), -1);
        EXPECT_EQ(id, -7);
        EXPECT_TRUE(mw_printed("Too many MW format implementation were registered.", 2));
        EXPECT_EQ(mw_registry().format_count, 31);
    });
}

TEST(fmt_registry, tables_and_parameters_by_id)
{
    sim::run_in_task([] {
        fresh();
        add(0);
        add(1);
        const mw_format_impl_t* got = nullptr;
        EXPECT_EQ(mw_format_cmd(FMT_CMD_GET_OPS, 1, arg(&got)), 0);
        EXPECT_EQ(got, fake(1));
        EXPECT_EQ(mw_format_cmd(FMT_CMD_RELEASE_OPS, arg(&got), 0), 0);
        EXPECT_EQ(got, nullptr);

        // set and get reach the format's own slots with the three words.
        ctx_format_t ctx{};
        const fmt_param_req_t set{&ctx, 0xb3008005u, 77};
        EXPECT_EQ(mw_format_cmd(FMT_CMD_SET, 1, arg(&set)), 41);
        EXPECT_EQ(g_fake[1].calls.back(), "set 1 " + std::to_string(0xb3008005u) + " 77");
        uint32_t out = 0;
        const fmt_param_req_t get{nullptr, 0xb3008006u, arg(&out)};
        EXPECT_EQ(mw_format_cmd(FMT_CMD_GET, 0, arg(&get)), 60);
        EXPECT_EQ(out, 0xb3008007u);

        // An id not registered, the failed registration's -1 included.
        struct bad_t {
            mw_cmd_t code;
            int32_t id;
        };
        for (const bad_t b : {bad_t{FMT_CMD_GET_OPS, -1}, bad_t{FMT_CMD_GET_OPS, 2}, bad_t{FMT_CMD_SET, 5},
                              bad_t{FMT_CMD_GET, -1}}) {
            // fake(9) is not registered in this test, so a refused command that still wrote to got
            // would show.
            got = fake(9);
            // The get case borrows the set record, whose value 77 is not a usable address, so the
            // id has to be refused before f_get would store through it.
            const mw_arg_t p2 = b.code == FMT_CMD_GET_OPS ? arg(&got) : arg(&set);
            EXPECT_EQ(mw_format_cmd(b.code, id_arg(b.id), p2), -1) << std::hex << b.code;
            EXPECT_TRUE(mw_printed("MW didn't have such format implementation -- " + std::to_string(b.id), 2));
            EXPECT_EQ(got, fake(9));
        }
    });
}

TEST(fmt_registry, general_commands_refuse_what_they_do_not_serve)
{
    sim::run_in_task([] {
        fresh();
        add(0);
        struct case_t {
            mw_cmd_t code;
            const char* text; // null: no message
        };
        // Codes outside the 0xb30001xx block get one wording and those inside it another.
        // 0xb3000111, 0xb3000112 and 0xb3000119 are func codes of a format, not commands of the
        // front, and 0xb300010e is turned down without a message.
        const case_t cases[] = {
            {0xb3000006u, "mw_format_func(): Unknown cmd 0xb3000006"},
            {0xb30080ffu, "mw_format_func(): Unknown cmd 0xb30080ff"},
            {0xb3000111u, "mw_format_func(): Unknown general func cmd 0xb3000111"},
            {0xb3000112u, "mw_format_func(): Unknown general func cmd 0xb3000112"},
            {0xb3000119u, "mw_format_func(): Unknown general func cmd 0xb3000119"},
            {0xb300011bu, "mw_format_func(): Unknown general func cmd 0xb300011b"},
            {0xb300010eu, nullptr},
        };
        for (const case_t& c : cases) {
            // For the silent code the mark still has to be the newest line, which shows that
            // nothing was printed after it.
            printk("-- mark");
            EXPECT_EQ(mw_format_cmd(c.code, 0, 0), -1) << std::hex << c.code;
            if (c.text)
                EXPECT_TRUE(mw_printed(c.text, 2)) << c.text;
            else
                EXPECT_TRUE(mw_printed("-- mark", 1));
        }
        EXPECT_TRUE(g_fake[0].calls.empty());
        // A format's own answers by id; 0 when no format has the id.
        EXPECT_EQ(mw_format_cmd(FMT_GEN_CAPS, 0, 0), FMT_CAP_DEMUXER);
        EXPECT_EQ(mw_format_cmd(FMT_GEN_HEADER_BYTES, 0, 0), 1024);
        // Id 1 is a free place, 31 is the first number past the 31 places, and 40 and -1 lie
        // further out. A missing format answers 0 here, not the -1 of the table commands.
        for (const int32_t id : {1, 31, 40, -1}) {
            EXPECT_EQ(mw_format_cmd(FMT_GEN_CAPS, id_arg(id), 0), 0);
            EXPECT_EQ(mw_format_cmd(FMT_GEN_HEADER_BYTES, id_arg(id), 0), 0);
        }
        // A format's func refuses a code it does not know in its own words.
        EXPECT_EQ(fake(0)->func(0xb3000113u, 0), -1);
        EXPECT_TRUE(mw_printed("FAKE fmt_fake_func() no such command 0xb3000113", 2));
    });
}

TEST(fmt_registry, the_search_takes_the_first_format_of_the_kind_that_accepts_the_name)
{
    sim::run_in_task([] {
        fresh();
        const std::u16string name = u"d:\\a.wav";
        g_fake[0] = {.caps = FMT_CAP_MUXER, .accepts = name, .calls = {}};                     // not a reader
        // -1 has every bit set, so the search must rule out a negative answer before it tests the
        // capability bit, or this format would be taken for a reader.
        g_fake[1] = {.caps = -1, .accepts = name, .calls = {}};                                // answers nothing
        g_fake[2] = {.caps = FMT_CAP_DEMUXER, .accepts = u"d:\\other.wav", .calls = {}};
        g_fake[3] = {.caps = FMT_CAP_DEMUXER | FMT_CAP_EDITOR, .accepts = name, .calls = {}}; // the reader and editor
        g_fake[4] = {.caps = FMT_CAP_DEMUXER, .accepts = name, .calls = {}};
        for (int i = 0; i < 5; ++i)
            add(i);
        const mw_format_impl_t* got = nullptr;
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_DEMUXER, arg(name.c_str()), arg(&got)), 1);
        EXPECT_EQ(got, fake(3));
        got = nullptr;
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_EDITOR, arg(name.c_str()), arg(&got)), 1);
        EXPECT_EQ(got, fake(3));
        // Skipped formats are not asked about the name.
        for (const std::string& c : g_fake[0].calls)
            EXPECT_EQ(c, "func " + std::to_string(FMT_FUNC_CAPS));
        EXPECT_EQ(g_fake[1].calls.size(), g_fake[0].calls.size());
        // The search stops at format 3, so format 4 is not even asked for its capabilities.
        EXPECT_TRUE(g_fake[4].calls.empty());
        // No taker: 0 and the variable stays.
        got = fake(9);
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_DEMUXER, arg(u"d:\\b.mp3"), arg(&got)), 0);
        EXPECT_EQ(got, fake(9));
    });
}

TEST(fmt_registry, start_up_registers_thirty_formats_in_their_order_with_the_cache_first)
{
    sim::run_in_task([] {
        fresh();
        mw_impl_ids_reset();
        ASSERT_EQ(fmt_register_all(), 0);
        EXPECT_TRUE(mw_printed("Format cache", 40));
        EXPECT_EQ(mw_registry().format_count, FMT_REGISTERED);
        const mw_impl_ids_t& ids = mw_impl_ids();
        struct want_t {
            const char* name;
            int32_t id;
        };
        const want_t wants[] = {
            {"dummymux", ids.dummy_mux_id}, {"tsmux", ids.ts_mux_id},         {"msmp4mux", ids.msmp4_mux_id},
            {"mp4mux", ids.mp4_mux_id},     {"3gpmux", ids.gp3_mux_id},       {"exifmux", ids.exif_mux_id},
            {"wavmux", ids.wav_mux_id},     {"avimux", ids.avi_mux_id},       {"isodemux", ids.iso_demux_id},
            {"exifdemux", ids.exif_demux_id}, {"ac3demux", ids.ac3_demux_id}, {"aacdemux", ids.aac_demux_id},
            {"mp3demux", ids.mp3_demux_id}, {"wavdemux", ids.wav_demux_id},   {"avidemux", ids.avi_demux_id},
            {"isoedit", ids.iso_edit_fmt},  {"exifedit", ids.exif_edit_fmt},  {"aviedit", ids.avi_edit_id},
        };
        // Matched to wants by position. The numbers skipped belong to ids not listed there; 2, 17,
        // 26 and 27 are checked further down.
        const int32_t expected[] = {0, 3, 6, 7, 9, 11, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 28, 29};
        for (size_t i = 0; i < std::size(wants); ++i) {
            EXPECT_EQ(wants[i].id, expected[i]) << wants[i].name;
            EXPECT_EQ(mw_registry().format[expected[i]], fmt_impl_of(wants[i].name)) << wants[i].name;
        }
        EXPECT_EQ(ids.edit_ops[0], fmt_impl_of("isoedit"));
        EXPECT_EQ(ids.edit_ops[1], fmt_impl_of("avchd_file_edit"));
        EXPECT_EQ(ids.edit_ops[4], fmt_impl_of("aviedit"));
        EXPECT_EQ(mw_registry().format[26], fmt_impl_of("avchd_file_edit"));
        // Every table is its own.
        for (int i = 0; i < FMT_REGISTERED; ++i) {
            // A reserved id has a null table and is skipped as i. As j it needs no test, since
            // null cannot equal a table that is present.
            if (!mw_registry().format[i])
                continue;
            for (int j = 0; j < i; ++j)
                EXPECT_NE(mw_registry().format[i], mw_registry().format[j]);
        }
        EXPECT_EQ(mw_registry().format[2], fmt_impl_of("avchdthmmux"));
        EXPECT_EQ(mw_registry().format[17], fmt_impl_of("avchdthmdemux"));
        // The mark editor follows the AVCHD file editor, behind it in the search for a clip's editor.
        EXPECT_EQ(ids.tsmark_edit_fmt, 27);
        EXPECT_EQ(ids.edit_ops[2], fmt_impl_of("tsmarkedit"));
        const mw_format_impl_t* ops = nullptr;
        EXPECT_EQ(mw_format_cmd(FMT_CMD_GET_OPS, id_arg(ids.tsmark_edit_fmt), arg(&ops)), 0);
        EXPECT_EQ(ops, fmt_impl_of("tsmarkedit"));
        const mw_format_impl_t* got = nullptr;
        // The ISO, AVI and sound files' demuxers have landed: movies and a WAV file find their own.
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_DEMUXER, arg(u"d:\\a.avi"), arg(&got)), 1);
        EXPECT_EQ(got, fmt_impl_of("avidemux"));
        // got is not cleared between the searches, but the three expected tables differ, so one
        // left over from the search before would fail.
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_DEMUXER, arg(u"d:\\a.mp4"), arg(&got)), 1);
        EXPECT_EQ(got, fmt_impl_of("isodemux"));
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FIND_DEMUXER, arg(u"d:\\a.wav"), arg(&got)), 1);
        EXPECT_EQ(got, fmt_impl_of("wavdemux"));
    });
}

} // namespace
