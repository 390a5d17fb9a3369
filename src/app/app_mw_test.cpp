// The application's middleware calls against the media fronts with a recording module behind
// them: which command reaches which recorder pipeline, muxer, monitor or stream with which record,
// and the tables the calls read (encode configurations, thumbnails, muxer by media type).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_mw.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"

using namespace mwapi_test;

namespace app_mw_test {

using W = std::vector<mw_arg_t>;
// The three ids differ from each other and from the muxer ids that ids() assigns, so a message
// addressed to the wrong pipeline cannot pass by coincidence.
constexpr mw_arg_t MOVIE = 20, PHOTO = 21, PCCAM = 23;
constexpr mw_arg_t CURRENT = PHOTO; // what VMP_config made current in these tests
// The pipe word expected from calls that address no single pipeline. It must stay different from
// the recorder ids, which start at 20.
constexpr mw_arg_t ALL = 0;
// Messages with this code carry a core parameter id where the others carry a pipeline, so in the
// tables below the pipe member of such a row holds 0xba008012 or 0xba008004.
constexpr mw_cmd_t CORE_SET = 0xba000005u;

// Fills the shared id record that the calls under test look their targets up in. The muxer numbers
// are positions in FORMATS: mp4_mux_id 7 has to reach the entry that records a leading 7. Change
// one side and the other has to follow.
void ids()
{
    mw_impl_ids_t& i = mw_impl_ids();
    i.av_recorder = int32_t(MOVIE);
    i.photo_recorder = int32_t(PHOTO);
    i.sound_recorder = 22;
    i.pccam_recorder = int32_t(PCCAM);
    i.fio_stream_id = 0;
    i.dummy_mux_id = 0;
    i.avchd_mux_id = 1;
    i.ts_mux_id = 3;
    i.msmp4_mux_id = 6;
    i.mp4_mux_id = 7;
    i.mov_mux_id = 8;
    i.custom_mux_id = 9;
    i.dng_mux_id = 10;
    i.exif_mux_id = 11;
    i.usb_mux_id = 12;
    i.wav_mux_id = 13;
    i.avi_mux_id = 14;
}

// Formats 0-15, each keeping its id as the first word of what it sees: {id, parameter, value}
// for a parameter, (id, argument) for a question.
template <mw_arg_t ID>
int fmt_set_of(ctx_format_t*, uint32_t param, mw_arg_t value)
{
    // The words live on this stack frame and are compared only after the call under test has
    // returned, so the recorder has to take them during the call. fresh() sets the length of 3 for
    // this code.
    const mw_arg_t w[3] = {ID, param, value};
    return record(0xb3000004u, ID, A(w));
}
// Passes the argument on as it came, with the entry's id in the first place, so a test can compare
// a caller's pointer by address.
template <mw_arg_t ID>
int fmt_func_of(uint32_t code, mw_arg_t a)
{
    return record(code, ID, a);
}
// Makes one table entry for each index of the sequence. The id has to be a template argument
// because the question callback gets only a code and an argument, nothing that says which format
// was asked.
template <size_t... I>
constexpr std::array<mw_format_impl_t, sizeof...(I)> formats(std::index_sequence<I...>)
{
    return {mw_format_impl_t{init0, fmt_set_of<I>, nullptr, nullptr, nullptr, nullptr, fmt_func_of<I>}...};
}
// Static storage keeps the entries at fixed addresses for the whole run, as their addresses are
// what gets registered.
constexpr auto FORMATS = formats(std::make_index_sequence<16>());

// A fresh middleware with the photo pipeline current, so "current" and "movie" differ.
void fresh()
{
    // The stock format set-up is left out so that the loop below fills the format table itself,
    // the first entry becoming id 0.
    setup(F_ALL & ~F_FORMAT);
    for (const mw_format_impl_t& f : FORMATS) {
        int32_t id = -1;
        // The id handed back is not looked at: registration order alone has to give entry n the id
        // n, which the muxer tests rely on.
        mw_format_cmd(MW_FORMAT_REGISTER, A(&f), A(&id));
    }
    g_rec_words[0xb3000004u] = 3;
    // Has to come before VMP_config: the current recorder is expected to be 21, a number that only
    // ids() supplies.
    ids();
    vmp_config_reset();
    VMP_config(1, STM_PIPE_PHOTO);
    // A failing ASSERT returns from fresh() alone. The calling test is marked as failed but goes
    // on, with the set-up's messages still in g_seen.
    ASSERT_EQ(vmp_cur_recorder(), int32_t(CURRENT));
    // Drops the messages of the registration and the configuration, so that the tests can count
    // exactly what the call under test sent.
    g_seen.clear();
}

// One expected recorder message. A non-empty rec decides that the words behind the second argument
// are compared, an empty one that the argument itself is.
struct sent {
    mw_cmd_t code;
    mw_arg_t pipe;
    mw_arg_t value; // the parameter itself (records: ignored)
    W rec;          // 32-bit words of the record (empty: a value command)
};

// Compares the recorder messages since the last g_seen.clear() with the wanted ones: same number,
// same order, nothing extra. Messages to other modules are filtered out and have to be checked
// separately, as the thumbnail test does for the muxers.
void expect_sent(const std::vector<sent>& want, const std::string& what)
{
    const std::vector<seen_t> got = seen_of(MW_MOD_RECORDER);
    // Stops here on a different count, because the loop indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << what << " #" << i;
        EXPECT_EQ(got[i].p1, want[i].pipe) << what << " #" << i;
        // For a record the second argument is an address inside the call, which has no predictable
        // value, so only the words found there are compared.
        if (want[i].rec.empty())
            EXPECT_EQ(got[i].p2, want[i].value) << what << " #" << i;
        else
            EXPECT_EQ(got[i].rec, want[i].rec) << what << " #" << i;
    }
}

// Table-driven: each row runs on a fresh middleware, teaches the recorder its answer, makes the
// call and checks both the result and the messages. To cover another call, add a row with the
// call, the messages in sending order, the answer and the result.
TEST(app_mw, one_command_calls_reach_their_pipeline)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            // Wrapping each call in a lambda without parameters lets functions with different
            // signatures share one table.
            std::function<int32_t()> call;
            std::vector<sent> want;
            int answer;   // what the recorder answers
            int32_t rval; // what the call hands back
        };
        // Rows where the answer is -1 and the result 0 show that the call ignores the recorder's
        // refusal. Two 16-bit arguments share one word with the first in the low half: 0x5566 and
        // 0x7788 arrive as 0x77885566. A negative value is compared as its 32-bit pattern, so -1
        // is 0xffffffff.
        const Case cases[] = {
            {"apply block", [] { return app_rec_apply_block(7); }, {{0xba002023, CURRENT, 7, {}}}, 5, 5},
            {"pccam 2050", [] { return app_pccam_cmd_2050(0x11223344, 0x5566, 0x7788); },
             {{0xba002050, PCCAM, 0, {0x11223344, 0x77885566}}}, 3, 3},
            {"pccam 2051", [] { return app_pccam_cmd_2051(); }, {{0xba002051, PCCAM, 0, {}}}, 4, 4},
            {"pccam 2052", [] { return app_pccam_cmd_2052(); }, {{0xba002052, PCCAM, 0, {}}}, 4, 4},
            {"pccam 2037 answers 0", [] { return app_pccam_cmd_2037(9); }, {{0xba002037, PCCAM, 9, {}}}, -1, 0},
            {"pccam 205a answers 0", [] { return app_pccam_cmd_205a(9); }, {{0xba00205a, PCCAM, 9, {}}}, -1, 0},
            {"bit rate", [] { return app_rec_set_brate_realtime(8000000, 2); },
             {{0xba002024, CURRENT, 0, {8000000, 2}}}, 0, 0},
            {"2025 to the movie", [] { return app_rec_cmd_2025(1); }, {{0xba002025, MOVIE, 1, {}}}, 2, 2},
            {"cavlc", [] { return app_rec_set_cavlc(1); }, {{0xba002026, CURRENT, 1, {}}}, 0, 0},
            {"piv enable answers 0", [] { return app_rec_set_piv_enable(1); }, {{0xba002007, MOVIE, 1, {}}}, -1, 0},
            {"piv enabled?", [] { return app_rec_get_piv_enable(); }, {{0xba002008, MOVIE, 0, {}}}, 1, 1},
            {"take piv", [] { return app_rec_take_piv(); }, {{0xba002009, MOVIE, 0, {}}}, 0, 0},
            {"piv busy?", [] { return app_rec_is_piv_busy(); }, {{0xba002049, MOVIE, 0, {}}}, 1, 1},
            {"vin mode", [] { return app_rec_set_vin_mode(0x1234, 0x5678); },
             {{0xba00203b, CURRENT, 0, {0x56781234}}}, 0, 0},
            {"2041", [] { return app_rec_cmd_2041(3, 4); }, {{0xba002041, CURRENT, 0, {3, 4}}}, 0, 0},
            {"enable postproc to all", [] { return app_rec_enable_postproc(2, 1); }, {{0xba002054, ALL, 0, {2, 1}}}, 0, 0},
            {"raw mode to all", [] { return app_rec_set_raw_mode(1); }, {{0xba00205e, ALL, 1, {}}}, 0, 0},
            {"piv allow to all", [] { return app_rec_set_piv_allow(1); }, {{0xba00205d, ALL, 1, {}}}, 0, 0},
            {"raw mode?", [] { return app_rec_get_raw_mode(); }, {{0xba002084, CURRENT, 0, {}}}, 1, 1},
            {"vin timer", [] { return app_rec_vin_timer_mode(2); }, {{0xba002014, CURRENT, 2, {}}}, 0, 0},
            {"205c", [] { return app_rec_cmd_205c(2); }, {{0xba00205c, CURRENT, 2, {}}}, 0, 0},
            {"trick factor", [] { return app_rec_set_trick_factor(-1, 4); },
             {{0xba002064, CURRENT, 0, {0xffffffffu, 4}}}, 0, 0},
            {"gblend", [] { return app_rec_set_gblend(1); }, {{0xba002058, CURRENT, 1, {}}}, 0, 0},
            {"car surveillance", [] { return app_rec_set_car_surveillance(1); }, {{0xba00206b, CURRENT, 1, {}}}, 0, 0},
            {"preview proc slot", [] { return app_rec_enable_preview_proc(1, 2); },
             {{0xba00206d, CURRENT, 0, {1, 2}}}, 0, 0},
            {"2021", [] { return app_rec_cmd_2021(5); }, {{0xba002021, CURRENT, 5, {}}}, 0, 0},
            {"2022", [] { return app_rec_cmd_2022(5); }, {{0xba002022, CURRENT, 5, {}}}, 0, 0},
            {"2055", [] { return app_rec_cmd_2055(); }, {{0xba002055, CURRENT, 0, {}}}, 0, 0},
            {"2056", [] { return app_rec_cmd_2056(); }, {{0xba002056, CURRENT, 0, {}}}, 0, 0},
            {"2057", [] { return app_rec_cmd_2057(); }, {{0xba002057, CURRENT, 0, {}}}, 0, 0},
            {"203f", [] { return app_get_recorder_param_203f(); }, {{0xba00203f, CURRENT, 0, {}}}, 6, 6},
            {"piv option", [] { return app_rec_set_piv_option(3); }, {{0xba002004, CURRENT, 3, {}}}, 0, 0},
            {"piv option?", [] { return app_rec_get_piv_option(); }, {{0xba002005, CURRENT, 0, {}}}, 3, 3},
            {"core 8012", [] { return app_rec_set_core_param_8012(9); }, {{CORE_SET, 0xba008012, 9, {}}}, 0, 0},
            {"raw only", [] { return app_rec_set_raw_only(1); }, {{0xba00208c, CURRENT, 1, {}}}, 0, 0},
            {"raw only?", [] { return app_rec_get_raw_only(); }, {{0xba00208d, CURRENT, 0, {}}}, 1, 1},
            {"still query: core, then current", [] { return app_rec_still_query(1, 2, 3); },
             {{CORE_SET, 0xba008004, 1, {}}, {0xba002006, CURRENT, 0, {2, 3}}}, 8, 8},
            {"postproc: movie, then photo", [] { return app_rec_register_postproc(0x1234); },
             {{0xba002053, MOVIE, 0x1234, {}}, {0xba002053, PHOTO, 0x1234, {}}}, 2, 2},
            {"ext track", [] { return app_rec_ext_track_register(0x20); }, {{0xba002087, MOVIE, 0x20, {}}}, 1, 1},
            {"ext track period", [] { return app_rec_ext_track_set_period(1, 1, 2000, 7); },
             {{0xba002088, MOVIE, 0, {1, 1, 2000, 7}}}, 0, 0},
            {"ext track value", [] { return app_rec_ext_track_set(1, 42); }, {{0xba00208f, MOVIE, 0, {1, 42}}}, 0, 0},
            {"index type?", [] { return app_rec_get_index_type(); }, {{0xba002080, MOVIE, 0, {}}}, 5, 5},
        };
        for (const Case& c : cases) {
            fresh();
            // The answers and record lengths are keyed by command code, so a row with two commands
            // prepares both, and one with the same command twice simply sets the same entry again.
            for (const sent& s : c.want) {
                g_answer[s.code] = c.answer;
                // The recorder has to know how many 32-bit words to keep for a code. A value
                // command gets no length, since its argument is a plain number and not an address
                // to read from.
                if (!s.rec.empty())
                    g_rec_u32[s.code] = int(s.rec.size());
            }
            EXPECT_EQ(c.call(), c.rval) << c.name;
            expect_sent(c.want, c.name);
        }
    });
}

// The recorder ids are filled in but VMP_config is not called, so nothing is current. The command
// is still sent, addressed to the 32-bit pattern of -1. Were mw_arg_t wider than 32 bits, a
// sign-extended -1 would not match.
TEST(app_mw, before_any_pipeline_is_current_the_none_word_is_addressed)
{
    sim::run_in_task([] {
        setup();
        ids();
        vmp_config_reset();
        app_rec_set_cavlc(1);
        expect_sent({{0xba002026, 0xffffffffu, 1, {}}}, "no current pipeline");
    });
}

// One call has to produce three messages. The refusing pipeline is the middle one, which shows
// both that the loop goes on after a failure and that a later success does not hide it.
TEST(app_mw, rate_mode_reaches_three_pipelines_and_fails_when_any_does)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            int answer;
            int32_t rval;
        };
        for (const Case& c : {Case{"all take it", 0, 0}, Case{"one refuses", -2, -1}}) {
            fresh();
            // There is one answer per command code, so the hook rewrites it according to the
            // pipeline addressed: -2 for 23, 0 for 20 and 21.
            g_hook[0xba002085] = [](mw_arg_t pipe, mw_arg_t) { g_answer[0xba002085] = pipe == PCCAM ? -2 : 0; };
            // In this test the answer member only selects the case: 0 removes the hook again, so
            // that no pipeline refuses.
            if (c.answer == 0)
                g_hook.clear();
            // The refusal's own code is not handed on: -2 from the recorder becomes -1 here.
            EXPECT_EQ(app_rec_set_rate_mode(3), c.rval) << c.name;
            // Every pipeline hears it, the refusing one included, in this order.
            expect_sent({{0xba002085, MOVIE, 3, {}}, {0xba002085, PCCAM, 3, {}}, {0xba002085, PHOTO, 3, {}}}, c.name);
        }
    });
}

// Samples the table at chosen indexes, among them the last valid one, 64, and the first invalid
// one, 65.
TEST(app_mw, encode_configurations)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t index;
            int32_t rval;
            app_encode_config_t want;
        };
        // Entry 52 is all zeros and still answers 0, so success does not promise a usable size.
        // The 0xee in each row is the caller's filler, not table content.
        const Case cases[] = {
            {0, 0, {1920, 1080, 1, 0xee, 3}},  {1, 0, {1920, 1080, 2, 0xee, 0}},  {13, 0, {720, 480, 2, 0xee, 0}},
            {26, 0, {1920, 1080, 1, 0xee, 50}}, {39, 0, {720, 576, 2, 0xee, 25}},  {51, 0, {352, 288, 1, 0xee, 25}},
            {52, 0, {0, 0, 0, 0xee, 0}},         {53, 0, {320, 240, 1, 0xee, 120}}, {60, 0, {432, 240, 1, 0xee, 300}},
            {61, 0, {1440, 810, 1, 0xee, 1}},   {64, 0, {1280, 960, 1, 0xee, 25}},
        };
        for (const Case& c : cases) {
            // Filled with 9, a value no row expects, so a member the call failed to write would
            // show up.
            app_encode_config_t out{9, 9, 9, 0xee, 9};
            EXPECT_EQ(app_get_encode_config(c.index, &out), c.rval) << c.index;
            EXPECT_EQ(out.width, c.want.width) << c.index;
            EXPECT_EQ(out.height, c.want.height) << c.index;
            EXPECT_EQ(out.scan, c.want.scan) << c.index;
            EXPECT_EQ(out.reserved, 0xee) << c.index << ": the fourth byte is the caller's";
            EXPECT_EQ(out.rate, c.want.rate) << c.index;
        }
        // For an index past the end the call prints the message, answers -1 and leaves the
        // caller's width at 9.
        app_encode_config_t out{9, 9, 9, 9, 9};
        EXPECT_EQ(app_get_encode_config(65, &out), -1);
        EXPECT_TRUE(mw_printed("No such encode config 65"));
        EXPECT_EQ(out.width, 9);
    });
}

// Checks how a table entry is packed into the record for the input change, and that the recorder's
// answer, here 4, is handed back.
TEST(app_mw, vin_change_sends_the_entry_to_the_current_pipeline)
{
    sim::run_in_task([] {
        fresh();
        g_rec_u32[0xba002077] = 3;
        g_answer[0xba002077] = 4;
        // Mode 6 sits in the lowest byte and sub 2 in the next, giving 0x0206. Width and height
        // share the second word as 0x04380780. In the third, scan 2 is the low byte and rate 25
        // the high half, 0x00190002, so the reserved byte between them has to be sent as 0.
        EXPECT_EQ(app_rec_vin_change(6, 2, 27), 4);
        // {mode, sub, 0, 0}, {width, height}, {scan, -, rate}: 1920x1080 interlaced 25.
        expect_sent({{0xba002077, CURRENT, 0, {0x00000206, 1080u << 16 | 1920u, 25u << 16 | 2u}}}, "entry 27");
        // An index past the table sends nothing.
        fresh();
        EXPECT_EQ(app_rec_vin_change(6, 2, 65), -1);
        EXPECT_TRUE(seen_of(MW_MOD_RECORDER).empty());
    });
}

// The call asks the movie stream for its format and aspect, derives the thumbnail size from both,
// then sends the mode and tells the two muxers. Mode 0 skips the questions and the size record.
TEST(app_mw, thumbnail_record_by_container_and_aspect)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            uint32_t mode;
            // Uses the muxer numbers from ids(): 7 is MP4, 1 is AVCHD.
            int format; // what the movie stream's format answers
            int aspect;
            W thumb;    // the 0xba002069 record; empty: none sent
            uint32_t mux_value;
        };
        // For MP4 the last size follows from the width of 160: 160 x 9 / 16 = 90 for 16:9, 160 x 2
        // / 3 = 106 rounded down for 3:2, and 160 x 3 / 4 = 120 for 4:3. For AVCHD the height
        // stays 240 and the width changes, 416 or 320.
        const Case cases[] = {
            {"off", 0, 7, 2, {}, 0},
            {"16:9 MP4", 1, 7, 2, {160, 120, 90, 95}, 0},
            {"3:2 MP4", 1, 7, 3, {160, 120, 106, 95}, 0},
            {"4:3 MP4", 1, 7, 1, {160, 120, 120, 95}, 0},
            {"16:9 AVCHD", 1, 1, 2, {416, 240, 240, 55}, 0},
            {"4:3 AVCHD", 1, 1, 1, {320, 240, 240, 55}, 0},
            {"mode 2 marks the muxers", 2, 7, 2, {160, 120, 90, 95}, 0x2000},
        };
        for (const Case& c : cases) {
            fresh();
            g_answer[0xba002068] = c.format;
            g_answer[0xba00206a] = c.aspect;
            g_rec_u32[0xba002069] = 4;
            EXPECT_EQ(app_rec_set_thumbnail_mode(c.mode), 0) << c.name;
            std::vector<sent> want;
            if (!c.thumb.empty())
                want = {{0xba002068, MOVIE, 1, {}}, {0xba00206a, MOVIE, 0, {}}, {0xba002069, MOVIE, 0, c.thumb}};
            // The mode itself is expected in every case and last, after the size record when there
            // is one.
            want.push_back({0xba002040, MOVIE, c.mode, {}});
            expect_sent(want, c.name);
            // The thumbnail parameter, MP4 first, then AVI.
            const std::vector<seen_t> fmt = seen_of(MW_MOD_FORMAT);
            // Both muxers are told even when thumbnails are off, with the value 0. Only mode 2
            // turns it into 0x2000.
            ASSERT_EQ(fmt.size(), 2u) << c.name;
            EXPECT_EQ(fmt[0].rec, (W{7, 0xb300801eu, c.mux_value})) << c.name;
            EXPECT_EQ(fmt[1].rec, (W{14, 0xb300801eu, c.mux_value})) << c.name;
        }
    });
}

// Of the three kinds tried, 1 goes out as 0xba002028 while 0 and 2 share 0xba002027. The size is
// also kept in app_thumb_size.
TEST(app_mw, thumb_size_is_kept_and_sent_by_kind)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t w, h, still;
            mw_cmd_t code;
        };
        for (const Case& c : {Case{320, 192, 1, 0xba002028}, Case{320, 240, 2, 0xba002027}, Case{160, 120, 0, 0xba002027}}) {
            fresh();
            g_rec_u32[c.code] = 2;
            g_answer[c.code] = 3;
            EXPECT_EQ(app_rec_set_thumb_size(c.w, c.h, c.still), 3);
            expect_sent({{c.code, CURRENT, 0, {c.w, c.h}}}, "still " + std::to_string(c.still));
            // Successive cases differ in height, so a size left over from the case before would be
            // noticed.
            EXPECT_EQ(app_thumb_size.width, c.w);
            EXPECT_EQ(app_thumb_size.height, c.h);
        }
    });
}

// Covers the mapping itself first, then the space question that is built on it. One fresh() is
// enough because the second part clears g_seen before each call.
TEST(app_mw, muxer_by_media_type)
{
    sim::run_in_task([] {
        fresh();
        struct Case {
            uint32_t type;
            int32_t mux;
        };
        // Several types, 8, 10, 12 and 0x12, map to the dummy muxer 0, so a result of 0 is a valid
        // id and only -1 means unknown.
        const Case cases[] = {{1, 6},  {2, 8},  {3, 7},  {5, 11},  {6, 10},  {8, 0},     {12, 0},     {0x12, 0},
                              {0xf, 9}, {0x16, 13}, {0x19, 14}, {0x1000, 3}, {0x1002, 1}, {10, 0}, {0x2001, 12}};
        for (const Case& c : cases)
            EXPECT_EQ(app_mux_of_media_type(c.type), c.mux) << std::hex << c.type;
        // These lie in the gaps of the table and just beside known entries, such as 0x1001 between
        // 0x1000 and 0x1002.
        for (uint32_t unknown : {0u, 4u, 7u, 0x1001u, 0x2002u}) {
            EXPECT_EQ(app_mux_of_media_type(unknown), -1) << unknown;
            EXPECT_TRUE(mw_printed("Recorder no support this mux_format", 2));
        }
        // The minimum space goes to that muxer with the caller's record; an unknown type passes -1,
        // which no muxer answers.
        uint32_t request[4] = {};
        for (const Case& c : cases) {
            g_seen.clear();
            g_answer[0xb3000118u] = 1024;
            EXPECT_EQ(app_get_mux_min_space(c.type, request), 1024) << std::hex << c.type;
            // Exactly one muxer may be asked. p1 is the id that entry was built with, so this also
            // proves that the middleware routed the question to the right one.
            ASSERT_EQ(g_seen.size(), 1u);
            EXPECT_EQ(g_seen[0].code, 0xb3000118u);
            EXPECT_EQ(g_seen[0].p1, mw_arg_t(c.mux)) << std::hex << c.type;
            EXPECT_EQ(g_seen[0].p2, A(request));
        }
        g_seen.clear();
        // The prepared answer is still 1024, so the 0 shows that no muxer was asked. A caller sees
        // 0 for an unknown type, not a negative error.
        EXPECT_EQ(app_get_mux_min_space(0x77, request), 0);
        EXPECT_TRUE(g_seen.empty());
    });
}

// The limit is 64 bytes inclusive. 0xffffffff is tried because as a signed number it would be -1
// and slip under the limit. Length 0 is accepted and still sends both parameters.
TEST(app_mw, ts_private_data_is_bounded)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t length;
            int32_t rval;
        };
        // Larger than the limit, so the refusal at 65 depends on the length alone and not on the
        // buffer's end.
        uint8_t data[80] = {};
        for (const Case& c : {Case{0, 0}, Case{64, 0}, Case{65, -1}, Case{0xffffffffu, -1}}) {
            fresh();
            EXPECT_EQ(app_ts_set_private_data(data, c.length), c.rval) << c.length;
            if (c.rval < 0) {
                EXPECT_TRUE(mw_printed("out of private data length", 2)) << c.length;
                EXPECT_TRUE(g_seen.empty()) << c.length << ": the muxer is not touched";
                continue;
            }
            // The length first, then the data.
            ASSERT_EQ(g_seen.size(), 2u) << c.length;
            EXPECT_EQ(g_seen[0].rec, (W{3, 0xb3008020u, c.length})) << c.length;
            EXPECT_EQ(g_seen[1].rec, (W{3, 0xb300801fu, A(data)})) << c.length;
        }
        // A plain parameter call in the same group has to reach the same muxer, 3.
        fresh();
        app_ts_set_param_800d(5);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].rec, (W{3, 0xb300800du, 5}));
    });
}

// Runs the three outcomes in sequence on one middleware: unsupported type, first registration, and
// a second attempt while the store is already up. The order matters, as the last step needs the
// state left by the one before.
TEST(app_mw, index_type_registers_a_store_and_tells_the_movie_pipeline)
{
    sim::run_in_task([] {
        fresh();
        // The temporary index store keeps state outside what fresh() is relied on to reset, so it
        // is forgotten before and after. Otherwise the first registration below could fail like
        // the second.
        idx_temp_forget();
        g_rec_u32[0xba00207f] = 2;
        // An unknown type: the message and nothing registered.
        EXPECT_EQ(app_set_index_type(1), 0);
        EXPECT_TRUE(mw_printed("index type not supported", 2));
        EXPECT_EQ(mw_registry().index_count, 0);
        EXPECT_TRUE(seen_of(MW_MOD_RECORDER).empty());
        // The temporary index file: registered, its id and the type to the movie pipeline.
        EXPECT_EQ(app_set_index_type(0), 0);
        EXPECT_EQ(mw_registry().index_count, 1);
        expect_sent({{0xba00207f, MOVIE, 0, {0, 0}}}, "type 0");
        // A store that does not come up gives no id: the pipeline is not pointed at it.
        g_seen.clear();
        // The store is still up from the call before, so this one fails: -1, the count stays at 1
        // and the pipeline keeps its earlier store.
        EXPECT_EQ(app_set_index_type(0), -1);
        EXPECT_EQ(mw_registry().index_count, 1);
        EXPECT_TRUE(seen_of(MW_MOD_RECORDER).empty());
        idx_temp_forget();
    });
}

// Registers the recording module as a monitor and points slot 1 of the id table at it, since that
// is where the two calls look up their target.
TEST(app_mw, monitor_calls_reach_the_recording_monitor)
{
    sim::run_in_task([] {
        fresh();
        int32_t id = -1;
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, A(&MODULE), A(&id)), 0);
        // The id table is global, so the old entry is kept and put back at the end for the tests
        // that follow.
        const uint32_t saved = mw_monitor_ids[1];
        mw_monitor_ids[1] = uint32_t(id);
        g_rec_u32[0xb100000c] = 2;
        // Removes any trace of the registration, so that the two calls account for both messages
        // counted below.
        g_seen.clear();
        app_monitor_cmd_000b(5);
        app_monitor_cmd_000c(6, 7);
        const std::vector<seen_t> mon = seen_of(MW_MOD_MONITOR);
        ASSERT_EQ(mon.size(), 2u);
        EXPECT_EQ(mon[0].code, 0xb100000bu);
        EXPECT_EQ(mon[0].p1, mw_arg_t(id));
        EXPECT_EQ(mon[0].p2, 5u);
        EXPECT_EQ(mon[1].code, 0xb100000cu);
        EXPECT_EQ(mon[1].p1, mw_arg_t(id));
        EXPECT_EQ(mon[1].rec, (W{6, 7}));
        mw_monitor_ids[1] = saved;
    });
}

// At namespace scope because keep_event is a plain function without captures. Each case has to
// clear it before its call.
std::vector<hmsg_t> g_events;
void keep_event(hmsg_t m) { g_events.push_back(m); }

// Every block of the system heap taken, so that the next request fails; given back at the end.
class heap_exhausted {
  public:
    heap_exhausted()
    {
        // Takes blocks of one size until a request fails, then halves the size, from 64 MiB down
        // to 16 bytes. Going on to the small sizes matters: stopping early would leave fragments
        // from which a modest request could still succeed.
        for (uint32_t size = 64u << 20; size >= 16;) {
            void* p = nullptr;
            if (mw_mpl_get(1, &p, nullptr, size) == 0)
                blocks_.push_back(p);
            else
                size /= 2;
        }
    }
    // Gives the blocks back at the end of the scope, also when a failed ASSERT leaves it early, so
    // that later tests find a working heap.
    ~heap_exhausted()
    {
        for (void* p : blocks_)
            mw_mpl_rel(1, p);
    }

  private:
    std::vector<void*> blocks_;
};

// Both calls need a heap block before they do anything else. Without it each has to print its own
// message, send event 0x40090001 exactly once and leave indexes and files alone.
TEST(app_mw, without_a_heap_block_recovery_and_deletion_touch_nothing)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            std::function<int32_t()> call;
            const char* message;
            bool negative; // the deletion hands back the heap request's result
        };
        const Case cases[] = {
            {"recover", movie_recover, "movie_recover(): Cannot get HEAP for r_movie", false},
            {"delete", app_video_unsaved_movie_delete, "app_video_unsaved_movie_delete(): Cannot get HEAP for r_movie", true},
        };
        for (const Case& c : cases) {
            fresh();
            g_events.clear();
            mw_set_app_callback(keep_event);
            // Declared outside the inner scope because the result is checked only after the heap
            // has been given back.
            int32_t rval = 0;
            {
                // The heap is full only around the call, so that the checks afterwards can
                // allocate again. g_seen is cleared after the filling, which keeps the filling
                // itself out of what is examined.
                heap_exhausted full;
                g_seen.clear();
                rval = c.call();
            }
            // Recovery does not report the missing block through its result, while deletion does
            // with a negative number.
            EXPECT_EQ(rval < 0, c.negative) << c.name;
            EXPECT_TRUE(mw_printed(c.message, 4)) << c.name;
            EXPECT_EQ(g_events, std::vector<hmsg_t>{0x40090001u}) << c.name;
            // No index store was opened and no file deleted or rebuilt.
            EXPECT_TRUE(seen_of(MW_MOD_RECORDER).empty()) << c.name;
            // Looks through the messages of all modules, since the recorder filter above would not
            // show this code.
            for (const seen_t& s : g_seen)
                EXPECT_NE(s.code, 0xbc00001cu) << c.name;
        }
        // Takes keep_event out again, so that events of later tests do not end up in g_events.
        mw_set_app_callback(nullptr);
    });
}

} // namespace app_mw_test
