// A focus-locked still that the card has no room for, on a camera with a card: the pipeline
// returns to preview with the card-full event, and the sensor's live picture with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_core.h"

#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1;
constexpr mw_cmd_t ENCODER_CONFIG = 0xba00200au;
constexpr mw_cmd_t RAISE_3A_LOCKED = 0xba000044u;
constexpr uint8_t SENSOR_PREVIEW = 1, SENSOR_STILL_PREVIEW = 2;

int32_t pipe() { return mw_impl_ids().av_recorder; }

uint8_t sensor_mode_asked()
{
    uint8_t kind = 0, req = 0;
    uint16_t flags = 0;
    img_get_pipeline_mode(&kind, &req, &flags);
    return req;
}

// The events and state messages posted since mark.
std::vector<hmsg_t> since(size_t mark) { return {e2e::events().begin() + std::ptrdiff_t(mark), e2e::events().end()}; }

} // namespace

// Asked from still preview and from preview, with the 3A locked: the lock is told, then the full
// card, the idle picture muxing and the preview; the pipeline is in preview and the sensor asked
// for its preview mode, not left in its still preview.
TEST(rec_e2e_flock, a_refused_focus_locked_still_puts_the_live_picture_back_in_preview)
{
    e2e::options opt;
    opt.filler_bytes = opt.card_sectors * 512 - (280u << 10); // all the card has room for
    e2e::run("flock_full", [] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(3, 30);
        struct {
            uint32_t type, width, height, aspect;
            uint8_t b16, stream;
        } still{2, 640, 480, 1, 0, 0};
        ASSERT_EQ(mw_recorder_cmd(ENCODER_CONFIG, pipe(), reinterpret_cast<mw_arg_t>(&still)), 0);
        const struct {
            const char* what;
            bool still_preview_first;
        } cases[] = {{"from still preview", true}, {"from preview", false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.still_preview_first) {
                ASSERT_EQ(mw_recorder_cmd(REC_REQ_STILL_PREVIEW | REC_REQ_WAIT, pipe(), 0), 0);
                ASSERT_EQ(sensor_mode_asked(), SENSOR_STILL_PREVIEW);
            }
            ASSERT_EQ(mw_recorder_cmd(RAISE_3A_LOCKED, pipe(), 0), 0);
            const size_t mark = e2e::events().size();
            mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_FLOCK_STILL, pipe(), 0);
            dly_tsk(1000);
            const std::vector<hmsg_t> want = {REC_STATE_FLOCK, HMSG_REC_STORAGE_FULL, HMSG_REC_PICTURE_MUX_IDLE,
                                              REC_STATE_PREVIEW};
            EXPECT_EQ(since(mark), want);
            EXPECT_EQ(e2e::state(), PREVIEW);
            EXPECT_EQ(sensor_mode_asked(), SENSOR_PREVIEW);
        }
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    }, opt);
}
