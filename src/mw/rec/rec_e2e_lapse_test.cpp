// A movie recorded by interval capture, as the video recorders' time-lapse records it: the
// application's clock asks for one frame an interval, the stop completes, and the card holds a
// movie with one frame for each interval asked, played at the movie's own rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_e2e_pause_fixture.h"
#include "src/mw/rec/rec_engine.h"

namespace e2e = rec_e2e;
using namespace rec_e2e_pause;

namespace {

constexpr mw_cmd_t INTERVAL = 0xba002021u, NEXT_FRAME = 0xba00204fu;
// Recording without sound, as the recorders start a time-lapse movie; the requester waits.
constexpr uint32_t NO_AUDIO = 0x00200000u, WAIT = 0x80000000u;

int send(mw_cmd_t code, mw_arg_t value = 0)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), value);
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

} // namespace

TEST(rec_e2e, time_lapse_codes_one_frame_an_interval)
{
    struct lapse_case {
        const char* name;
        uint32_t ticks; // intervals of one second
    };
    // Fewer ticks than a GOP: the stop asks for the rest of the GOP itself. More: the ticks alone.
    const lapse_case cases[] = {{"short", 6}, {"long", 24}};
    for (const lapse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::string("lapse_") + c.name;
        e2e::size sz;
        uint32_t stop_took = 0;
        e2e::run(tag, [&] {
            ASSERT_NO_FATAL_FAILURE(prepare_movie());
            ASSERT_EQ(send(INTERVAL, 1), 0);
            VMP_config(RECORD, STM_PIPE_AV | NO_AUDIO | WAIT);
            ASSERT_EQ(e2e::state(), RECORD);
            sz = e2e::movie_size();
            for (uint32_t k = 0; k < c.ticks; ++k) {
                dly_tsk(1000);
                EXPECT_EQ(send(NEXT_FRAME), 0) << "tick " << k;
            }
            dly_tsk(200);
            const uint32_t t0 = now_ms();
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            stop_took = now_ms() - t0;
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        });
        EXPECT_LT(stop_took, 3000u) << "the stop of an interval capture completes";
        const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
        ASSERT_EQ(files.size(), 1u);
        const e2e::checked_file& f = files[0];
        EXPECT_EQ(f.info.streams, 1);
        EXPECT_EQ(f.info.video.codec, "h264");
        EXPECT_EQ(f.info.video.width, sz.width);
        EXPECT_EQ(f.info.video.height, sz.height);
        EXPECT_EQ(f.info.decode_errors, "");
        EXPECT_EQ(f.info.first_video_type, "1,I");
        const std::string host = e2e::host_copy(e2e::card_image(), f.name, tag + ".mp4");
        const std::vector<double> dts = dts_of(host, "v");
        // One frame when the capture began (and those the encoder held then), one a tick; the
        // stop completes the group of pictures and ends the file on the next one's first, so no
        // interval's frame is cut away with a part group.
        constexpr uint32_t N = 15;
        EXPECT_GE(dts.size(), std::max<size_t>(N + 1, 1 + c.ticks));
        EXPECT_LE(dts.size(), rec_interval_stop_frames(3 + c.ticks, N));
        EXPECT_EQ(dts.size() % N, 1u) << dts.size();
        // Played at the movie's rate: each frame a 30th of a second after the one before.
        for (size_t k = 1; k < dts.size(); ++k)
            ASSERT_NEAR(dts[k] - dts[k - 1], 1001.0 / 30000, 1e-3) << "frame " << k;
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}
