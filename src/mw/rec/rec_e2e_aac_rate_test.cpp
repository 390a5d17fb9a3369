// The AAC bit rate changed while the recorder records: the movie's sound frames take the new
// rate from the frame after the request on, and the movie still plays without a complaint.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;

// The sizes of the sound track's packets, in order, as ffprobe reads them.
std::vector<int> audio_packet_sizes(const std::string& host)
{
    std::istringstream out(e2e::sh("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 " + host));
    std::vector<int> sizes;
    for (int v = 0; out >> v;)
        sizes.push_back(v);
    return sizes;
}

// Bytes of one AAC frame (1024 samples at 48 kHz) at a bit rate.
double frame_share(uint32_t bit_rate) { return bit_rate * 1024.0 / 48000 / 8; }

} // namespace

// Three requests one second apart while a movie records (AAC at 48 kHz stereo, 128 kbit/s by
// default): down to 64 kbit/s, up to 192 kbit/s, then a rate the encoder cannot code. The frame
// after each request is the first sized for the new rate, the one before it the last for the old
// (the sizes ffprobe reads from the movie, frame n of the encoder being packet n), and each
// stretch averages its rate; the refused rate is reported and changes nothing; the movie plays
// clean (ffmpeg -v error -xerror silent).
TEST(rec_e2e, aac_bit_rate_changed_while_recording)
{
    struct step {
        uint32_t asked;  // bit/s, a second after the step before
        uint32_t coded;  // what the frames from then on are coded at
        bool refused;
    };
    constexpr uint32_t FIRST = 128000;
    constexpr step steps[] = {{64000, 64000, false}, {192000, 192000, false}, {400000, 192000, true}};
    std::vector<uint32_t> next_frame; // the encoder's next frame at each request
    std::vector<bool> refusal_logged;
    e2e::size sz;
    e2e::run("aac_rate", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        for (const step& s : steps) {
            dly_tsk(1000);
            next_frame.push_back(aenc_frames());
            aac_enc_set_bitrate(s.asked);
            aac_enc_request_reconfig(1);
            refusal_logged.push_back(mw_printed("AENC: AAC bit rate " + std::to_string(s.asked) + " refused", 5));
        }
        dly_tsk(1000);
        EXPECT_EQ(aenc_dropped_frames(), 0u);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "aac_rate");
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], sz.width, sz.height); // ffmpeg -v error -xerror: silent
    const std::vector<int> sizes =
        audio_packet_sizes(e2e::host_copy(e2e::card_image(), files[0].name, "aac_rate_check.mp4"));
    ASSERT_EQ(next_frame.size(), std::size(steps));
    ASSERT_GT(sizes.size(), next_frame.back() + 40);
    uint32_t from = 0, rate = FIRST;
    for (size_t i = 0; i <= std::size(steps); ++i) {
        // The last stretch without the recording's last frame: the stop cuts its sound off, and
        // the encoder may spend its reserve on that edge.
        const uint32_t to = i < std::size(steps) ? next_frame[i] : uint32_t(sizes.size() - 1);
        SCOPED_TRACE("frames " + std::to_string(from) + " to " + std::to_string(to) + " at " + std::to_string(rate));
        ASSERT_LT(from + 40, to);
        double sum = 0;
        for (uint32_t n = from; n < to; ++n)
            sum += sizes[n];
        EXPECT_NEAR(sum / (to - from), frame_share(rate), frame_share(rate) * 0.02);
        // The stretch's first and last frames already and still at its rate (the bit reserve
        // moves a frame by a few percent at most).
        EXPECT_NEAR(sizes[from], frame_share(rate), frame_share(rate) * 0.1) << "frame " << from;
        EXPECT_NEAR(sizes[to - 1], frame_share(rate), frame_share(rate) * 0.1) << "frame " << to - 1;
        if (i < std::size(steps)) {
            EXPECT_EQ(refusal_logged[i], steps[i].refused) << steps[i].asked;
            rate = steps[i].coded;
        }
        from = to;
    }
}
