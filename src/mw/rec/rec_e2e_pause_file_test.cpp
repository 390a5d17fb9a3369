// A recording paused and resumed with separate files on pause, as the application asks for it
// through the movie pipeline's command: each pause closes its file and each resume opens the
// next, so the card holds one playable file per span recorded, each timed from its own start.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_e2e_pause_fixture.h"

namespace e2e = rec_e2e;
using namespace rec_e2e_pause;

namespace {

constexpr hmsg_t EV_IO_ERROR = 0x4006000cu, EV_AUTO_SPLIT = 0x40060013u;

int send(mw_cmd_t code, mw_arg_t arg = 0)
{
    uint32_t out[2] = {};
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder),
                           code == PAUSE ? reinterpret_cast<mw_arg_t>(out) : arg);
}

struct pause_case {
    const char* name;
    std::vector<uint32_t> recorded_ms; // recording spans; a pause between each two
    uint32_t paused_ms;
    bool stop_paused; // the recording stops while paused after its last span
};

} // namespace

// One file per span, each as long as its span within a GOP, starting on an IDR at time 0 and
// playing through; a stop while paused leaves the files written and the recorder ready for the
// next recording.
TEST(rec_e2e, pause_in_separate_files)
{
    const pause_case cases[] = {
        {"two_pauses", {3000, 2500, 2500}, 1500, false},
        // The closed file stays as it is; the context goes back, so a recording starts again.
        {"stop_while_paused", {3000, 2000}, 1000, true},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::string("pause_file_") + c.name;
        e2e::size sz;
        constexpr uint32_t AGAIN_MS = 2000;
        e2e::run(tag, [&] {
            ASSERT_NO_FATAL_FAILURE(prepare_movie());
            ASSERT_EQ(send(PAUSE_NEW_FILE, 1), 0);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            for (size_t k = 0; k < c.recorded_ms.size(); ++k) {
                SCOPED_TRACE(k);
                dly_tsk(c.recorded_ms[k]);
                if (k + 1 == c.recorded_ms.size() && !c.stop_paused)
                    break;
                EXPECT_EQ(send(PAUSE), 0);
                EXPECT_EQ(e2e::state(), RECORD);
                dly_tsk(c.paused_ms);
                if (k + 1 < c.recorded_ms.size()) {
                    EXPECT_EQ(send(RESUME), 0);
                }
            }
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            EXPECT_EQ(e2e::count(EV_IO_ERROR), 0u);
            // A pause is no split: the application is not told of one.
            EXPECT_EQ(e2e::count(EV_AUTO_SPLIT), 0u);
            if (c.stop_paused) {
                ASSERT_EQ(e2e::go(RECORD), RECORD);
                dly_tsk(AGAIN_MS);
                EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            }
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        });
        std::vector<uint32_t> spans = c.recorded_ms;
        if (c.stop_paused)
            spans.push_back(AGAIN_MS);
        const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
        ASSERT_EQ(files.size(), spans.size());
        // The names a resume's file gets are the media-file manager's: compared by length.
        std::vector<double> lengths;
        for (const e2e::checked_file& f : files)
            lengths.push_back(f.info.duration);
        std::sort(lengths.begin(), lengths.end());
        std::sort(spans.begin(), spans.end());
        for (size_t k = 0; k < spans.size(); ++k)
            EXPECT_NEAR(lengths[k], spans[k] / 1000.0, e2e::GOP_SECONDS) << k;
        for (size_t k = 0; k < files.size(); ++k) {
            const e2e::checked_file& f = files[k];
            SCOPED_TRACE(f.name);
            e2e::expect_plays(f, sz.width, sz.height);
            const std::string host = e2e::host_copy(e2e::card_image(), f.name, tag + std::to_string(k) + "_ts.mp4");
            for (const char* s : {"v", "a"}) {
                SCOPED_TRACE(s);
                const std::vector<double> dts = dts_of(host, s);
                ASSERT_GT(dts.size(), 10u);
                // Each file's time starts at its own first frame, not where the last one ended.
                EXPECT_LT(dts.front(), 0.1);
                for (size_t i = 1; i < dts.size(); ++i)
                    ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i;
            }
        }
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}

namespace {

// The MP4 muxer as registered, but refusing every open after the first: the recording's first
// file opens; the next one is made on the card, empty, and the open fails.
const mw_format_impl_t* g_mp4 = nullptr;
mw_format_impl_t g_second_refused{};
int g_opens = 0;
int open_once(ctx_format_t* c)
{
    if (g_opens++ == 0)
        return g_mp4->open(c);
    fmt_movie_t* mv = static_cast<fmt_movie_t*>(c->rec);
    if (mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w") >= 0)
        mv->p_source.ops->close(mv->p_source.ctx);
    return -1;
}
int no_init() { return 0; } // the MP4 muxer is set up already

void movie_output_to(int32_t mux)
{
    vmp_rec_file_t f{1, uint32_t(mux), 0, u"MP4"};
    EXPECT_EQ(send(0xba002015u, reinterpret_cast<mw_arg_t>(&f)), 0);
}

} // namespace

// The resume's new file cannot be opened: the application hears of it, the name made for it is
// deleted again, the file closed at the pause plays, and the recorder records again once the
// application stopped it.
TEST(rec_e2e, pause_in_separate_files_resume_fails_to_open)
{
    const std::string tag = "pause_file_open_fails";
    e2e::size sz;
    e2e::run(tag, [&] {
        ASSERT_NO_FATAL_FAILURE(prepare_movie());
        mw_format_impl_t* mp4 = nullptr;
        ASSERT_EQ(mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(mw_impl_ids().mp4_mux_id), reinterpret_cast<mw_arg_t>(&mp4)), 0);
        g_mp4 = mp4;
        g_second_refused = *mp4;
        g_second_refused.init = no_init;
        g_second_refused.open = open_once;
        g_opens = 0;
        int32_t id = -1;
        ASSERT_EQ(mw_format_cmd(FMT_CMD_REGISTER, reinterpret_cast<mw_arg_t>(&g_second_refused), reinterpret_cast<mw_arg_t>(&id)), 0);
        movie_output_to(id);
        ASSERT_EQ(send(PAUSE_NEW_FILE, 1), 0);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(2500);
        EXPECT_EQ(send(PAUSE), 0);
        dly_tsk(1000);
        EXPECT_EQ(send(RESUME), 0);
        EXPECT_TRUE(e2e::wait_event(EV_IO_ERROR, 5000));
        EXPECT_EQ(g_opens, 2);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        movie_output_to(mw_impl_ids().mp4_mux_id);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        dly_tsk(2000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), 2u) << "the refused file left on the card";
    for (const e2e::checked_file& f : files) {
        SCOPED_TRACE(f.name);
        e2e::expect_plays(f, sz.width, sz.height);
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}
