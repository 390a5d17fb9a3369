// A recording paused and resumed as the application's pause button does it, through the movie
// pipeline's commands: the pause keeps its file open and the resume goes on in it, so the card
// holds one file whose length is the time recorded, the pauses left out, and whose time stamps
// run on across each pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_e2e_pause_fixture.h"

namespace e2e = rec_e2e;
using namespace rec_e2e_pause;

namespace {

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// The pause as the application sends it; its answer and how long it took (simulated ms).
struct timed {
    int result;
    uint32_t took_ms;
};
timed send(mw_cmd_t code)
{
    uint32_t out[2] = {0xffffffffu, 0xffffffffu};
    const uint32_t t0 = now_ms();
    const int r = mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(out));
    return {r, now_ms() - t0};
}

// Strictly increasing, and no step longer than max_step (a pause kept in the timeline would show
// as a jump of its length).
void expect_runs_on(const std::vector<double>& dts, double max_step, const char* what)
{
    SCOPED_TRACE(what);
    ASSERT_GT(dts.size(), 10u);
    for (size_t k = 1; k < dts.size(); ++k) {
        ASSERT_GT(dts[k], dts[k - 1]) << "packet " << k;
        ASSERT_LE(dts[k] - dts[k - 1], max_step) << "packet " << k;
    }
}

struct pause_case {
    const char* name;
    std::vector<uint32_t> recorded_ms; // recording spans; a pause between each two
    uint32_t paused_ms;
    uint32_t M = 1, N = 15; // the GOP: M 1 (no B pictures) as the car recorder sets it
};

} // namespace

// Each pause answers at once (the file is open again after every resume), and the recording
// ends in one playable file as long as the spans recorded, within a GOP.
TEST(rec_e2e, pause_and_resume_continue_one_file)
{
    const pause_case cases[] = {
        {"once", {3000, 3000}, 2000},
        // A second pause needs the file-open mark the first resume gave back.
        {"thrice", {2500, 2000, 2000, 2500}, 1500},
        // B pictures: the frames the GOP holds back still follow the last one written.
        {"b_pictures", {3000, 3000}, 2000, 4, 32},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::string("pause_") + c.name;
        e2e::size sz;
        uint32_t recorded = 0;
        e2e::run(tag, [&] {
            ASSERT_NO_FATAL_FAILURE(prepare_movie());
            ASSERT_EQ(VMP_rec_cmd_201e(1, c.M, c.N, 4), 0);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            for (size_t k = 0; k < c.recorded_ms.size(); ++k) {
                SCOPED_TRACE(k);
                dly_tsk(c.recorded_ms[k]);
                recorded += c.recorded_ms[k];
                if (k + 1 == c.recorded_ms.size())
                    break;
                const timed p = send(PAUSE);
                EXPECT_EQ(p.result, 0);
                // Draining a GOP and stopping the sound take well under a second; a pause that
                // waits out the file-open mark takes ten.
                EXPECT_LT(p.took_ms, 2000u);
                EXPECT_EQ(e2e::state(), RECORD);
                dly_tsk(c.paused_ms);
                EXPECT_EQ(send(RESUME).result, 0);
            }
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        });
        const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
        ASSERT_EQ(files.size(), 1u);
        const e2e::checked_file& f = files[0];
        e2e::expect_plays(f, sz.width, sz.height);
        EXPECT_NEAR(f.info.duration, recorded / 1000.0, c.N * 1001.0 / 30000 + 0.05);
        const std::string host = e2e::host_copy(e2e::card_image(), f.name, tag + "_ts.mp4");
        // A frame or two may be lost at a pause's edges, never the pause's length.
        expect_runs_on(dts_of(host, "v"), 3 * 1001.0 / 30000, "video");
        expect_runs_on(dts_of(host, "a"), 3 * 1024.0 / 48000, "audio");
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}
