// Contexts, the media-information cache, media and file information, file types and the
// frame-time arithmetic of the format module, and the movie record's image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_test_util.h"

namespace {

// Drives the format module mostly through its command and function calls, with pointers cast to
// the integer argument type by this helper, and checks return codes, filled outputs and printed
// messages. The pool tests run in a simulated task after comsvc_init and then fmt_module_init. The
// media tests run on a fixture card; the sound one supplies its own format, whose callbacks count
// their calls and take their answers from the shared g_parse. A file query thus passes from the
// cache to that format's open, parse and close, and the counts show whether a repeat query used
// the cached record.
mw_arg_t media_arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

TEST(fmt_ctx, four_contexts_then_out_and_a_foreign_release_fails)
{
    sim::run_in_task([] {
        comsvc_init();
        ASSERT_EQ(fmt_module_init(), 0);
        ctx_format_t* got[4] = {};
        for (ctx_format_t*& c : got) {
            ASSERT_EQ(mw_format_cmd(FMT_GEN_CTX_GET, 0, media_arg(&c)), 0);
            ASSERT_NE(c, nullptr);
        }
        // Preset to a valid context, so the null check below proves that a failed request clears
        // the caller's pointer instead of leaving it stale.
        ctx_format_t* fifth = got[0];
        EXPECT_EQ(mw_format_cmd(FMT_GEN_CTX_GET, 0, media_arg(&fifth)), -1);
        EXPECT_EQ(fifth, nullptr);
        EXPECT_TRUE(mw_printed("OUT OF FORMAT_CONTEXT", 2));
        ctx_format_t foreign{};
        EXPECT_EQ(mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, media_arg(&foreign)), -1);
        EXPECT_TRUE(mw_printed("format context release fail", 2));
        EXPECT_EQ(mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, media_arg(got[2])), 0);
        // The other three contexts are still held, so the released one is the only possible
        // answer, whatever order the pool is searched in.
        EXPECT_EQ(fmt_ctx_get(), got[2]);
    });
}

// The mux, demux and editor tasks take contexts: the pool is taken under the module's mutex.
ID g_taker_done = 0;
// Written by the taker and read by the test; while it is null, the taker has not come back from
// fmt_ctx_get.
ctx_format_t* g_taken = nullptr;
// The flag is set last, so when the test wakes, g_taken is filled in and the context has already
// been given back.
void taker(VP_INT)
{
    g_taken = fmt_ctx_get();
    fmt_ctx_release(g_taken);
    set_flg(g_taker_done, 1);
    ext_tsk();
}

TEST(fmt_ctx, the_pool_waits_for_the_module_mutex)
{
    sim::run_in_task([] {
        comsvc_init();
        ASSERT_EQ(fmt_module_init(), 0);
        const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
        g_taker_done = acre_flg(&cflg);
        g_taken = nullptr;
        // Locked before the task is created: TA_ACT starts the task at creation, so a later lock
        // would come after the taker had been through the pool.
        ASSERT_EQ(loc_mtx(fmt_module_mutex()), E_OK);
        const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = taker, .itskpri = 5, .stksz = 4096,
                          .stk = nullptr};
        const ER_ID tsk = acre_tsk(&ctsk);
        ASSERT_GT(tsk, 0);
        // The higher-priority taker ran at once and now waits on the mutex.
        T_RTSK r{};
        ASSERT_EQ(ref_tsk(tsk, &r), E_OK);
        EXPECT_EQ(r.tskstat, TTS_WAI);
        EXPECT_EQ(g_taken, nullptr);
        ASSERT_EQ(unl_mtx(fmt_module_mutex()), E_OK);
        FLGPTN p = 0;
        // The unlock lets the taker finish. The timeout turns a taker that stays blocked into a
        // failed assertion instead of a hang.
        ASSERT_EQ(twai_flg(g_taker_done, 1, TWF_ORW, &p, 1000), E_OK);
        EXPECT_NE(g_taken, nullptr);
    });
}

TEST(fmt_types, extensions_give_types_and_media_kinds)
{
    sim::run_in_task([] {
        comsvc_init();
        struct case_t {
            const char16_t* name;
            int type, kind;
            bool unknown;
        };
        const case_t cases[] = {
            {u"d:\\a.mp4", 3, 1, false},       {u"D:\\A.MTS", 0x1002, 1, false}, {u"a.MOV", 2, 1, false},
            {u"x.m2ts", 0x1002, 1, false},     {u"x.ts", 0x1000, 1, false},      {u"p.jpg", 5, 2, false},
            {u"s.wav", 0x16, 3, false},        {u"s.Mp3", 0x15, 3, false},       {u"s.aac", 0x12, 3, false},
            {u"s.ac3", 0x13, 3, false},        {u"s.pcm", 0x14, 3, false},       {u"l.pls", 0x11, 4, false},
            {u"l.mpl", 0x11, 4, false},        {u"t.thm", 0x10, 0, false},       {u"t.tdt", 0x18, 0, false},
            {u"v.avi", 0x19, 1, false},        {u"v.3gp", 4, 0, false},          {u"a.b.mp4", 3, 1, false},
            {u"v.M", 3, 1, false}, // the comparison stops where the shorter string ends
            {u"noext", 0, 0, false},           {u"", 0, 0, false},               {u"v.XYZ", 0, 0, true},
        };
        for (const case_t& c : cases) {
            // Separates this case's output from the previous one's, so an old FMT_UNKNOWN message
            // is not taken for a new one.
            printk("-- mark");
            EXPECT_EQ(mw_format_cmd(FMT_GEN_TYPE, 0, media_arg(c.name)), c.type);
            // A name without an extension gives type 0 silently; the message is expected for an
            // extension that matches nothing, as in v.XYZ. The check precedes the kind query so
            // that it sees the type query's output.
            EXPECT_EQ(mw_printed("FMT_UNKNOWN", 1), c.unknown);
            EXPECT_EQ(mw_format_cmd(FMT_GEN_MEDIA_KIND, media_arg(c.name), 0), c.kind);
        }
        EXPECT_EQ(fmt_get_extension(u""), nullptr);
        EXPECT_TRUE(mw_printed("fmt_get_extension(): url length is zero", 2));
        EXPECT_EQ(fmt_get_extension(u"abc"), nullptr);
        EXPECT_TRUE(mw_printed("fmt_get_extension(): Cannot found entension", 2));
        const char16_t* n = u"d:\\x.y.wav";
        // Index 7 is the 'w': the result points into the caller's string, just past the last dot,
        // and the earlier dot at index 4 is passed over.
        EXPECT_EQ(fmt_get_extension(n), n + 7);
    });
}

TEST(fmt_time, frames_to_ticks)
{
    fmt_movie_t m{};
    m.vrate = 30000;
    m.vscale = 1001;
    uint64_t out = 0;
    // The request holds pointers to the movie and the result, so later changes to m and req.n take
    // effect without building it again.
    fmt_ticks_req_t req{&m, 0, &out};
    EXPECT_EQ(mw_format_func(FMT_GEN_VIDEO_TICKS, 0, media_arg(&req)), 0);
    // 90000 * 1001 / 30000 = 3003 ticks. Frame number 0 already gives one whole frame, so the
    // video count is n + 1; number 99 below gives 100 * 3003 = 300300.
    EXPECT_EQ(out, 3003u);
    EXPECT_EQ(mw_format_func(FMT_GEN_TICKS_PER_FRAME, 0, media_arg(&m)), 3003);
    req.n = 99;
    mw_format_func(FMT_GEN_VIDEO_TICKS, 0, media_arg(&req));
    EXPECT_EQ(out, 300300u);

    struct case_t {
        uint32_t atype, srate, n;
        uint64_t ticks;
    };
    // Audio counts are not shifted by one as video counts are. An AAC frame has 1024 samples, 1920
    // ticks at 48 kHz, so 3 frames give 5760; an AC3 frame has 1536 samples, 2880 ticks, so 2 give
    // 5760. The last case, 4320 ticks times 4,000,000, also exceeds 32 bits, so the product has to
    // be formed in 64 bits.
    const case_t cases[] = {
        {FMT_ATYPE_AAC, 48000, 3, 5760},
        {FMT_ATYPE_AC3, 48000, 2, 5760},
        {FMT_ATYPE_IMA_ADPCM, 32000, 1, 5740},
        {FMT_ATYPE_PCM, 48000, 10, 18000},
        // Merged movies: 6.7 hours of 48 kHz AAC is past 2^31 ticks.
        {FMT_ATYPE_AAC, 48000, 1'200'000, 2'304'000'000ull},
        {FMT_ATYPE_AC3, 32000, 4'000'000, 17'280'000'000ull},
    };
    for (const case_t& c : cases) {
        m.atype = c.atype;
        m.srate = c.srate;
        req.n = c.n;
        // Cleared so that a call that writes nothing cannot pass on the previous case's result.
        out = 0;
        EXPECT_EQ(mw_format_func(FMT_GEN_AUDIO_TICKS, 0, media_arg(&req)), 0);
        EXPECT_EQ(out, c.ticks) << c.atype << " " << c.n;
    }
}

TEST(fmt_time, write_size_choice)
{
    struct case_t {
        uint32_t a, b, c, d, want;
    };
    // With d at 2048 the result follows a (8, then 12). At 4096, b = 64 gives 64 and b = 20 gives
    // 32, until c = 40 exceeds that and is returned instead.
    const case_t cases[] = {
        {8, 64, 16, 256, 1},     {8, 64, 16, 2048, 8},   {12, 64, 16, 2048, 12}, {8, 64, 16, 512, 2},
        {8, 64, 16, 4096, 64},   {8, 20, 16, 4096, 32}, {8, 20, 40, 4096, 40},  {8, 20, 16, 8192, 48},
    };
    for (const case_t& c : cases) {
        const uint32_t w[4] = {c.a, c.b, c.c, c.d};
        EXPECT_EQ(mw_format_func(FMT_GEN_WRITE_SIZE, 0, media_arg(w)), int(c.want)) << c.d;
    }
}

TEST(fmt_movie_image, is_written_by_value_where_the_index_module_reads_it)
{
    fmt_movie_t m{};
    const char16_t name[] = u"D:\\DCIM\\100MEDIA\\MOV00042.MP4";
    // The size includes the terminator, which the string comparison at the end relies on.
    std::memcpy(m.fname, name, sizeof name);
    m.width = 1920;
    m.height = 1080;
    m.vrate = 30000;
    m.vscale = 1001;
    m.M = 3;
    m.N = 15;
    // Needs more than 32 bits, so an image that kept just the low word would fail the comparison
    // below.
    m.vdts = 0x1'2345'6789ull;
    m.vdelta = 3003.0;
    m.misc_n = 1;
    m.misc[0].fourcc = FMT_FOURCC_TEXT;
    m.misc[0].mpts_ini = 77;
    m.err = 1;
    // Left uninitialised, as is the second image; comparing all 1536 bytes later therefore relies
    // on the put writing the unused bytes too.
    uint8_t image[FMT_MOVIE_IMAGE_SIZE];
    fmt_movie_image_put(m, image);
    EXPECT_EQ(image[0] | image[1] << 8 | image[2] << 16 | image[3] << 24, int(FMT_KIND_MOVIE));
    EXPECT_EQ(image[16], 'D');
    // The name is stored as 16-bit units, low byte first: character i has its low byte at 36 + 2 *
    // i and a zero high byte after it, as the name is plain ASCII. The terminator is left out of
    // the loop.
    for (size_t i = 0; i + 1 < std::size(name); ++i) {
        EXPECT_EQ(image[36 + 2 * i], uint8_t(name[i])) << i;
        EXPECT_EQ(image[37 + 2 * i], 0) << i;
    }
    fmt_movie_t back{};
    back.vbits = 5; // what the image does not carry stays
    ASSERT_EQ(fmt_movie_image_get(image, back), 0);
    uint8_t again[FMT_MOVIE_IMAGE_SIZE];
    // Writing the restored record again and comparing the bytes covers the carried fields
    // together, beyond those checked one by one below.
    fmt_movie_image_put(back, again);
    EXPECT_EQ(std::memcmp(image, again, sizeof image), 0);
    EXPECT_EQ(std::u16string(back.fname), std::u16string(name));
    EXPECT_EQ(back.width, 1920u);
    EXPECT_EQ(back.N, 15);
    EXPECT_EQ(back.vdts, 0x1'2345'6789ull);
    EXPECT_EQ(back.vdelta, 3003.0);
    EXPECT_EQ(back.misc[0].mpts_ini, 77u);
    EXPECT_EQ(back.vbits, 5u);
    // Turns the kind from 0x20001 into 0x20002, a sound record's, which the reader has to refuse.
    image[0] = 2;
    EXPECT_EQ(fmt_movie_image_get(image, back), -1);
}

// A sound demuxer stand-in: the parse fills the record as a real one would.
struct parse_log_t {
    int opens = 0, parses = 0, closes = 0;
    // What s_open returns. It also decides whether the stream is touched, so it must not change
    // between an open and its close.
    int open_result = 0;
    uint32_t atype = FMT_SND_AAC;
    // Stays -1 until a parse has read the length through the record's stream.
    int64_t stream_len = -1;
} g_parse;

int s_init() { return 0; }
// Opens the record's own stream when success is asked for, so the parse can read a real length. A
// forced failure returns before touching the stream and leaves nothing to close.
int s_open(ctx_format_t* ctx)
{
    ++g_parse.opens;
    auto* s = static_cast<fmt_sound_t*>(ctx->rec);
    if (g_parse.open_result == 0 && s->p_source.ops->open(s->p_source.ctx, s->fname, u"r") < 0)
        return -1;
    return g_parse.open_result;
}
// Mirrors s_open: the stream is closed only if the open was set to succeed.
int s_close(ctx_format_t* ctx)
{
    ++g_parse.closes;
    auto* s = static_cast<fmt_sound_t*>(ctx->rec);
    if (g_parse.open_result == 0)
        s->p_source.ops->close(s->p_source.ctx);
    return 0;
}
int s_process(ctx_format_t* ctx, uint32_t cmd, mw_arg_t, mw_arg_t)
{
    if (cmd != FMT_OP_PARSE)
        return -1;
    ++g_parse.parses;
    auto* s = static_cast<fmt_sound_t*>(ctx->rec);
    g_parse.stream_len = s->p_source.ops->get_length(s->p_source.ctx);
    // The cache compares this size with the file's at a later lookup, so it has to be the real
    // length for the record to remain valid.
    s->fsize = uint32_t(g_parse.stream_len);
    s->parsed = 1;
    s->valid = 1;
    s->atype = g_parse.atype;
    s->srate = 44100;
    s->channels = 2;
    s->bitrate = 128000;
    s->duration_ms = 1234;
    return 0;
}
int s_func(uint32_t cmd, mw_arg_t a)
{
    if (cmd == FMT_FUNC_CAPS)
        return FMT_CAP_DEMUXER;
    // Accepts a name whose extension gives type 0x12 (.aac) and refuses others with -1.
    if (cmd == FMT_FUNC_ACCEPTS)
        return fmt_get_type_by_extension(reinterpret_cast<const char16_t*>(a)) == 0x12 ? 0 : -1;
    return fmt_func_unknown("SND", "fmt_snd_func", cmd);
}
constexpr mw_format_impl_t SOUND_FMT = {s_init, nullptr, nullptr, s_open, s_close, s_process, s_func};

// Counts the free contexts by taking them until none is left, then gives them back, so the pool
// ends as it began. A context leaked by a query shows as a count below four.
int free_contexts()
{
    int n = 0;
    ctx_format_t* held[FMT_CTX_COUNT] = {};
    // The bound is tested first, so held is never indexed past its last entry.
    while (n < FMT_CTX_COUNT && (held[n] = fmt_ctx_get()))
        ++n;
    for (int i = 0; i < n; ++i)
        fmt_ctx_release(held[i]);
    return n;
}

TEST(fmt_media, sound_file_information_through_its_format_and_the_cache)
{
    fmt_fixture::options opt;
    opt.files = {{"A.AAC", std::string(3000, 'x')}, {"B.AAC", std::string(10, 'y')}};
    fmt_fixture::run("sound_info", [] {
        g_parse = {};
        const std::u16string a = fmt_fixture::card_path("A.AAC");
        fmt_media_info_t info{};
        info.kind = FMT_INFO_SOUND;
        const fmt_file_info_req_t req{&SOUND_FMT, a.c_str(), &info, mw_impl_ids().fio_stream_id};
        ASSERT_EQ(mw_format_cmd(FMT_GEN_FILE_INFO, media_arg(&req), 0), 0);
        EXPECT_EQ(g_parse.opens, 1);
        EXPECT_EQ(g_parse.parses, 1);
        EXPECT_EQ(g_parse.closes, 1);
        EXPECT_EQ(g_parse.stream_len, 3000);
        EXPECT_EQ(info.sound.atype, FMT_SND_AAC);
        EXPECT_EQ(info.sound.srate, 44100u);
        EXPECT_EQ(info.sound.channels, 2u);
        EXPECT_EQ(info.sound.duration_ms, 1234u);
        EXPECT_EQ(free_contexts(), FMT_CTX_COUNT);

        // The cached record serves the next query without a parse.
        fmt_sound_t* rec = nullptr;
        ASSERT_EQ(mw_format_cmd(FMT_GEN_CACHE_SOUND, media_arg(a.c_str()), media_arg(&rec)), 0);
        EXPECT_EQ(rec->type, 0x12u);
        ASSERT_EQ(mw_format_cmd(FMT_GEN_FILE_INFO, media_arg(&req), 0), 0);
        EXPECT_EQ(g_parse.parses, 1);

        // The file changed size: the record is parsed again.
        {
            // The block ends the stream object's life before the next lookup reads the file's
            // size.
            fmt_fixture::stream s(a, u"a+");
            ASSERT_TRUE(s.ok());
            const char more[5] = "more";
            // Four characters are written, without the terminator: 3000 + 4 gives the 3004 checked
            // below.
            s.ref().ops->write(s.ref().ctx, 4, more);
        }
        fmt_sound_t* again = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_SOUND, media_arg(a.c_str()), media_arg(&again));
        // A changed size keeps the same record and clears its parsed and valid marks; the parse
        // itself waits for the next information query.
        EXPECT_EQ(again, rec);
        EXPECT_EQ(rec->parsed, 0u);
        EXPECT_EQ(rec->valid, 0u);
        ASSERT_EQ(mw_format_cmd(FMT_GEN_FILE_INFO, media_arg(&req), 0), 0);
        EXPECT_EQ(g_parse.parses, 2);
        EXPECT_EQ(g_parse.stream_len, 3004);

        // A type the audio decoder does not take.
        g_parse.atype = 0x10;
        // A second file is needed because A.AAC is cached and would be answered without a parse.
        // Here the parse succeeds and the query still fails, on type 0x10, printed as 16.
        const std::u16string b = fmt_fixture::card_path("B.AAC");
        const fmt_file_info_req_t req_b{&SOUND_FMT, b.c_str(), &info, mw_impl_ids().fio_stream_id};
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FILE_INFO, media_arg(&req_b), 0), -1);
        EXPECT_TRUE(mw_printed("get_audio_file_info(): Detect the type 16 is not supported by audio decoder", 2));

        // A failing open: the query fails, every context comes back.
        g_parse.open_result = -1;
        fmt_sound_t* c = nullptr;
        // The lookup hands out a record even for a file that was not put on the card; failure
        // comes only when the format is asked to open it.
        mw_format_cmd(FMT_GEN_CACHE_SOUND, media_arg(u"d:\\C.AAC"), media_arg(&c));
        const fmt_media_info_req_t q{&SOUND_FMT, c, mw_impl_ids().fio_stream_id, 0};
        EXPECT_EQ(mw_format_cmd(FMT_GEN_MEDIA_INFO, media_arg(&q), 0), -1);
        EXPECT_TRUE(mw_printed("fmt_get_media_info() fmt->open fail", 3));
        EXPECT_EQ(free_contexts(), FMT_CTX_COUNT);
        // The request points to info, so this changes what it asks for: 9 is none of the four
        // information kinds.
        info.kind = 9;
        EXPECT_EQ(mw_format_cmd(FMT_GEN_FILE_INFO, media_arg(&req), 0), -1);
    },
    opt);
}

TEST(fmt_media, the_cache_replaces_its_oldest_record_after_sixty_four_movies)
{
    fmt_fixture::run("cache_turn", [] {
        fmt_movie_t* first = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_MOVIE, media_arg(u"d:\\M0.MP4"), media_arg(&first));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->type, 3u);
        first->parsed = 1;
        first->fsize = 0; // the file does not exist: its size reads 0
        for (int i = 1; i < FMT_CACHE_MOVIES; ++i) {
            // Two letters keep the 63 names distinct: i = 1 gives MBa, i = 26 gives MAb and i = 63
            // gives MLc. With M0 they make 64, filling the cache exactly.
            const std::u16string n = u"d:\\M" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                     std::u16string(1, char16_t(u'a' + i / 26)) + u".MP4";
            fmt_movie_t* r = nullptr;
            mw_format_cmd(FMT_GEN_CACHE_MOVIE, media_arg(n.c_str()), media_arg(&r));
            EXPECT_NE(r, first);
        }
        fmt_movie_t* hit = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_MOVIE, media_arg(u"d:\\M0.MP4"), media_arg(&hit));
        EXPECT_EQ(hit, first);
        EXPECT_EQ(hit->parsed, 1u); // same size: still parsed
        // The hit was next in turn; the 65th name takes the record after it.
        fmt_movie_t* r65 = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_MOVIE, media_arg(u"d:\\NEW.MOV"), media_arg(&r65));
        // The records lie side by side, so this is the one after M0's. Without the hit just
        // before, M0's own record would have been replaced.
        EXPECT_EQ(r65, first + 1);
        EXPECT_EQ(std::u16string(r65->fname), u"d:\\NEW.MOV");
        EXPECT_EQ(r65->type, 2u);
    });
}

} // namespace
