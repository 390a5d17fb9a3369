// Broken files opened as the playback applets open them, through the media API on a camera with a
// card and the DSP in decode mode: each is refused by the open or ends with an error event, never a
// hang, and the good file of its kind played next plays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/play_camera.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "tests/support/file_bytes.h"

namespace play_broken_test {

using namespace play_e2e;

std::string write(const std::string& name, const std::string& bytes)
{
    const std::string host = host_dir() + "/" + name;
    std::ofstream(host, std::ios::binary) << bytes;
    return host;
}

std::string read(const std::string& host)
{
    return test_support::file_bytes<std::string>(host);
}

// A baseline JPEG whose frame header claims another size than its scan holds.
std::string lying_sof(std::string jpeg, uint16_t w, uint16_t h)
{
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (uint8_t(jpeg[i]) == 0xff && uint8_t(jpeg[i + 1]) == 0xc0) {
            jpeg[i + 5] = char(h >> 8);
            jpeg[i + 6] = char(h);
            jpeg[i + 7] = char(w >> 8);
            jpeg[i + 8] = char(w);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no SOF0 in the picture";
    return jpeg;
}

enum class kind { movie, photo, sound };

// What each kind's good file answers when it plays.
hmsg_t played_event(kind k) { return k == kind::photo ? HMSG_PLYR_PHOTO_DECODED : HMSG_PLYR_STARTED; }

void enter(kind k)
{
    ASSERT_EQ(VMP_config(STM_PLAY, k == kind::movie ? STM_VIDEO_PLYR : STM_PHOTO_PLYR | STM_SOUND_PLYR), 0);
}

size_t errors() { return count(HMSG_PLYR_OPEN_FAILED) + count(HMSG_PLYR_FORCED_STOP); }

TEST(play_broken, every_broken_file_is_refused_or_ends_with_an_error_and_the_next_good_file_plays)
{
    const std::string clip = make_clip("broken_clip.mp4", 640, 480, 30, 1, 15, true);
    const std::string jpg = host_dir() + "/broken_good.jpg";
    ASSERT_EQ(sh("convert -size 320x240 gradient:red-blue -sampling-factor 2x2 -quality 85 " + jpg + " 2>&1"), "");
    const std::string mp3 = host_dir() + "/broken_good.mp3";
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 2 -c:a libmp3lame -b:a 128k " +
                 mp3),
              "");
    std::string noise(20000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    const std::string movie = read(clip);
    const std::string ffmpeg_avi = host_dir() + "/broken_ff.avi";
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + clip + " -c copy -bsf:v h264_mp4toannexb " + ffmpeg_avi), "");
    const std::string good_jpg = read(jpg);

    // A file whose information does not read is refused by the open call itself (its answer -1,
    // nothing sent to a pipe); one that reads but does not decode ends with the pipe's error event.
    enum class ends { refused, event };
    struct Case {
        const char* name;
        std::string host;
        kind k;
        ends end;
        const char* says = nullptr; // the log line that tells why, when the case shows one
    };
    // ffmpeg writes the moov at the file's end: the last bytes cut it short.
    const Case cases[] = {
        {"TRUNC.MP4", write("trunc.mp4", movie.substr(0, movie.size() - 300)), kind::movie, ends::refused},
        {"ZERO.MP4", write("zero.mp4", ""), kind::movie, ends::refused},
        {"NOISE.MP4", write("noise.mp4", noise), kind::movie, ends::refused},
        {"NOISE.AVI", write("noise.avi", noise), kind::movie, ends::refused},
        // An AVI of another writer lacks the camera's own index record (key frames and times),
        // which the AVI demuxer requires of every file it plays.
        {"FF.AVI", ffmpeg_avi, kind::movie, ends::refused, "FF.AVI is not valid"},
        {"NOISE.JPG", write("noise.jpg", noise), kind::photo, ends::refused},
        {"ZERO.JPG", write("zero.jpg", ""), kind::photo, ends::refused},
        {"BIGSOF.JPG", write("bigsof.jpg", lying_sof(good_jpg, 4000, 3000)), kind::photo, ends::event},
        {"CUTSCAN.JPG", write("cutscan.jpg", good_jpg.substr(0, good_jpg.size() * 3 / 5) + "\xff\xd9"), kind::photo,
         ends::event},
        {"NOISE.MP3", write("noise.mp3", noise), kind::sound, ends::refused},
        {"ZERO.MP3", write("zero.mp3", ""), kind::sound, ends::refused},
    };
    const char* good[] = {"A.MP4", "G.JPG", "S.MP3"};

    options o;
    o.files = {{"A.MP4", clip}, {"G.JPG", jpg}, {"S.MP3", mp3}};
    for (const Case& c : cases)
        o.files.push_back({c.name, c.host});
    run("broken_table", [&] {
        // The photo pipe decodes only for an output in use: the LCD's video layer on.
        ASSERT_TRUE(play_camera::lcd_on());
        set_gop_entry(clip, 15);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            enter(c.k);
            const size_t before = errors();
            const uint32_t t0 = now_ms();
            const int answer = VMP_play_open(card_path(c.name).c_str(), c.k == kind::photo ? 0 : 2);
            if (c.end == ends::refused) {
                EXPECT_EQ(answer, -1) << "opened";
                dly_tsk(2000);
                EXPECT_EQ(errors(), before) << "a pipe was sent the file";
                if (c.says) {
                    EXPECT_TRUE(mw_printed(c.says, 400)) << c.says;
                }
            } else {
                // The call returns; the pipe ends the open with an error event within a few
                // simulated seconds.
                EXPECT_EQ(answer, 0);
                while (errors() == before && now_ms() - t0 < 10000)
                    dly_tsk(10);
                EXPECT_GT(errors(), before) << "no error event";
            }
            VMP_play_do_op(304, 0);

            // The next good file of the kind plays.
            const char* next = good[int(c.k)];
            SCOPED_TRACE(next);
            const hmsg_t ok = played_event(c.k);
            const size_t played = count(ok), ends = count(HMSG_PLYR_EOS);
            ASSERT_EQ(VMP_play_open(card_path(next).c_str(), c.k == kind::photo ? 0 : 2), 0);
            pictures().clear();
            EXPECT_TRUE(wait_event(ok, 5000, played));
            if (c.k == kind::photo) {
                ASSERT_FALSE(pictures().empty());
                EXPECT_EQ(pictures().back().w, 320);
                EXPECT_EQ(pictures().back().h, 240);
            }
            if (c.k == kind::movie) {
                EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, ends));
            } else if (c.k == kind::sound) {
                dly_tsk(2000); // the one-second tone played out
            }
            VMP_play_do_op(304, 0);
        }

        // A sound stopped as soon as it started, then played again: it plays again, to its end,
        // out of the speaker.
        enter(kind::sound);
        ASSERT_EQ(VMP_play_open(card_path("S.MP3").c_str(), 2), 0);
        VMP_play_do_op(304, 0);
        const size_t started = count(HMSG_PLYR_STARTED), failed = errors(), ended = count(HMSG_PLYR_EOS);
        sim::i2s_model& speaker = sim::harness_soc().i2s();
        speaker.played_take();
        ASSERT_EQ(VMP_play_open(card_path("S.MP3").c_str(), 2), 0);
        EXPECT_TRUE(wait_event(HMSG_PLYR_STARTED, 5000, started)) << "not started again";
        EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, ended)) << "no end of the sound";
        EXPECT_EQ(errors(), failed);
        const std::vector<uint32_t> words = speaker.played_take();
        size_t loud = 0;
        for (size_t k = 0; k < words.size(); k += 2)
            loud += std::abs(int16_t(words[k] & 0xffff)) > 1000;
        // The one-second tone at 48 kHz (its peak some 2700 after the output's gain): most of its
        // samples lie well above silence.
        EXPECT_GT(loud, 24000u) << "the tone was not heard";
        VMP_play_do_op(304, 0);
        EXPECT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0) << "the player answers";
    }, o);
}

} // namespace play_broken_test
