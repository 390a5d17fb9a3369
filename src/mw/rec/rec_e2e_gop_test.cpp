// The recorder's default GOP (M 4: three B pictures between the references) through the whole
// flow: the stop ends within its bound with the last GOP written, and the file's decode times
// rise while each picture is shown at or after its decode time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_engine.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t end = s.find('\n', at);
        const std::string l = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!l.empty())
            out.push_back(l);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

} // namespace

// M 4, N 32, an IDR every four GOPs (the encoder records' defaults): two recordings of 4 s, each
// stop back in preview within the engine's bound, each file whole (about 4 s, its last GOP in)
// and read by ffmpeg without a complaint, its decode times strictly rising, no picture shown
// before it is decoded.
TEST(rec_e2e, default_gop_with_b_pictures_stops_in_time_and_plays)
{
    e2e::size sz;
    e2e::run("gop_m4", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(VMP_rec_cmd_201e(1, 4, 32, 4), 0);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            dly_tsk(4000);
            const uint32_t t0 = now_ms();
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            EXPECT_LE(now_ms() - t0, REC_ENGINE_WAIT_MS);
        }
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "gop_m4");
    ASSERT_EQ(files.size(), 2u);
    for (const e2e::checked_file& f : files) {
        SCOPED_TRACE(f.name);
        e2e::expect_plays(f, sz.width, sz.height);
        EXPECT_NEAR(f.info.duration, 4.0, 32 * 1001.0 / 30000 + 0.05);
        const std::string host = e2e::host_copy(e2e::card_image(), f.name, "gop_m4_check.mp4");
        const std::vector<std::string> packets =
            lines(e2e::sh("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + host));
        ASSERT_GT(packets.size(), 90u);
        long long last_dts = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const long long pts = std::stoll(packets[i]);
            const long long dts = std::stoll(packets[i].substr(packets[i].find(',') + 1));
            if (i > 0) {
                EXPECT_GT(dts, last_dts) << packets[i];
            }
            EXPECT_GE(pts, dts) << packets[i];
            last_dts = dts;
        }
    }
}
