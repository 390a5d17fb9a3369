// The sound pipe on a card in process: the DSP booted for decoding, the audio pipeline up, the
// player registered as start-up registers it. Sound files made by ffmpeg open, play and stop; the
// speaker hears the tone as long as the file lasts; broken
// files and one no registered format takes end as a failed open, the pipe stays ready and the
// next good file plays; requests in the wrong sub-state change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_register.h"
#include "src/mw/player/sound_pipe.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "tests/support/file_bytes.h"

namespace sound_play_test {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

std::vector<hmsg_t> g_events;
void collect(hmsg_t m) { g_events.push_back(m); }
size_t seen(hmsg_t m) { return size_t(std::count(g_events.begin(), g_events.end(), m)); }

std::string made_by(const std::string& name, const std::string& args)
{
    const std::string f = ::testing::TempDir() + "/sound_" + name;
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 " + args +
                            " " + f + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return test_support::file_bytes<std::string>(f);
}

int32_t sound() { return mw_impl_ids().sound_player; }
int ply(mw_cmd_t cmd, mw_arg_t arg) { return mw_player_cmd(cmd, mw_arg_t(sound()), arg); }
int sub_state() { return ply(PLYR_FN_PLAY_STATE, 0); }
sim::i2s_model& link() { return sim::harness_soc().i2s(); }

void bring_up()
{
    g_events.clear();
    mw_set_app_callback(collect);
    rct_init();
    dma_init();
    gpio_init();
    idc_init();
    aucodec_register_ops();
    audio_start();
    ASSERT_EQ(plyr_register_all(), 0);
    ASSERT_GE(sound(), 0);
    ASSERT_EQ(ply(PLYR_GO_SOUND, PLYR_TRANSIT_WAIT), 0);
    ASSERT_EQ(sub_state(), int(SOUND_SUB_READY));
}

// Queues an open of a card file as the media API does; waits (simulated time) until the pipe
// has handled it: the sub-state it left.
int open_file(const std::string& file)
{
    const std::u16string path = fmt_fixture::card_path(file);
    auto* name = static_cast<char16_t*>(mw_plyr_mpl_hdlr(128));
    auto* req = static_cast<sound_open_req_t*>(mw_plyr_mpl_hdlr(sizeof(sound_open_req_t)));
    if (!name || !req)
        return -1;
    std::fill(name, name + 64, u'\0');
    std::copy(path.begin(), path.end(), name);
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), A(&ops));
    *req = {name, ops, mw_arg_t(mw_impl_ids().fio_stream_id)};
    ply(SOUND_CTRL_OPEN | PLYR_CTRL_WAIT, A(req));
    return sub_state();
}

int control(mw_cmd_t cmd)
{
    int result = 12345;
    ply(cmd | PLYR_CTRL_WAIT, A(&result));
    return result;
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// Waits (simulated time) until code has been posted more than `already` times; the time it came.
uint32_t wait_posted(hmsg_t code, size_t already, uint32_t timeout_ms)
{
    const uint32_t end = now_ms() + timeout_ms;
    while (seen(code) <= already && now_ms() < end)
        dly_tsk(5);
    return seen(code) > already ? now_ms() : 0;
}

// Samples with sound in what the speaker played since the last take.
size_t tone_taken()
{
    size_t tone = 0;
    const std::vector<uint32_t> words = link().played_take();
    for (size_t k = 0; k + 1 < words.size(); k += 2)
        tone += (words[k] & 0xffff) != 0 || (words[k + 1] & 0xffff) != 0;
    return tone;
}

// The four formats' tone, made by ffmpeg.
std::vector<std::pair<std::string, std::string>> tones(const std::string& prefix)
{
    return {{"TONE.WAV", made_by(prefix + ".wav", "-ac 2 -c:a pcm_s16le")},
            {"TONE.MP3", made_by(prefix + ".mp3", "-ac 2 -c:a libmp3lame -b:a 128k")},
            {"TONE.AAC", made_by(prefix + ".aac", "-ac 2 -c:a aac -b:a 128k -f adts")},
            {"TONE.AC3", made_by(prefix + ".ac3", "-ac 2 -c:a ac3 -b:a 192k")}};
}

TEST(sound_play, files_play_and_stop)
{
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = tones("t");
    fmt_fixture::run("sound_play", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        for (const char* f : {"TONE.WAV", "TONE.MP3", "TONE.AAC", "TONE.AC3"}) {
            SCOPED_TRACE(f);
            ASSERT_EQ(open_file(f), int(SOUND_SUB_OPENED));
            link().played_take();
            const size_t started = seen(HMSG_PLYR_STARTED), ends = seen(HMSG_PLYR_EOS),
                         stops = seen(HMSG_PLYR_STOPPED);
            const uint32_t t0 = now_ms();
            EXPECT_EQ(control(SOUND_CTRL_PLAY), 0);
            EXPECT_EQ(sub_state(), int(SOUND_SUB_PLAYING));
            EXPECT_EQ(seen(HMSG_PLYR_STARTED), started + 1);
            // Two seconds on the speaker: the one-second tone, then silence; the end of the
            // sound reaches the application once its last block has played.
            size_t tone = 0;
            uint32_t end_at = 0;
            for (int i = 0; i < 200; ++i, dly_tsk(10)) {
                tone += tone_taken();
                if (!end_at && seen(HMSG_PLYR_EOS) > ends)
                    end_at = now_ms() - t0;
            }
            EXPECT_GE(end_at, 900u) << "no end of the sound, or one too early";
            EXPECT_LE(end_at, 1700u);
            EXPECT_EQ(seen(HMSG_PLYR_EOS), ends + 1);
            EXPECT_EQ(seen(HMSG_PLYR_STOPPED), stops + 1);
            EXPECT_GT(tone, 48000u * 85 / 100);
            EXPECT_LT(tone, 48000u * 12 / 10);
            EXPECT_EQ(control(SOUND_CTRL_STOP), 0);
            EXPECT_EQ(sub_state(), int(SOUND_SUB_READY));
            EXPECT_EQ(plyr_sound_ctx(0)->c.bobj, -1);
        }
        EXPECT_EQ(ply(PLYR_GO_IDLE, PLYR_TRANSIT_WAIT), 0);
        EXPECT_EQ(sub_state(), int(SOUND_SUB_IDLE));
    }, opt);
}

// A resume after a pause goes on at once and the sound still plays to its end.
TEST(sound_play, a_resume_goes_on_at_once_and_the_sound_still_ends)
{
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"TONE.WAV", made_by("e.wav", "-ac 2 -c:a pcm_s16le")}};
    fmt_fixture::run("sound_end", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        // Paused after 0.4 s and resumed a second later: the resume answers within a few frames
        // of the output, the tone goes on and the end still comes. (The pause drops what the
        // output ring held, a few frames.) A resume that flooded the audio output with stale
        // completions never reached the end.
        ASSERT_EQ(open_file("TONE.WAV"), int(SOUND_SUB_OPENED));
        link().played_take();
        const size_t ends = seen(HMSG_PLYR_EOS);
        EXPECT_EQ(control(SOUND_CTRL_PLAY), 0);
        dly_tsk(400);
        EXPECT_EQ(control(SOUND_CTRL_PAUSE), 0);
        EXPECT_EQ(sub_state(), int(SOUND_SUB_PAUSED));
        size_t tone = tone_taken();
        dly_tsk(1000);
        EXPECT_LT(tone_taken(), 48000u / 50) << "sound while paused";
        const uint32_t t0 = now_ms();
        EXPECT_EQ(control(SOUND_CTRL_PLAY), 0);
        EXPECT_LE(now_ms() - t0, 100u) << "the resume took its time";
        EXPECT_EQ(sub_state(), int(SOUND_SUB_PLAYING));
        ASSERT_NE(wait_posted(HMSG_PLYR_EOS, ends, 3000), 0u) << "no end after the resume";
        while (now_ms() < t0 + 1500)
            dly_tsk(10);
        tone += tone_taken();
        EXPECT_GT(tone, 48000u * 80 / 100);
        EXPECT_LT(tone, 48000u * 11 / 10);
        EXPECT_EQ(control(SOUND_CTRL_STOP), 0);
    }, opt);
}

TEST(sound_play, broken_files_fail_the_open_and_wrong_states_change_nothing)
{
    std::mt19937 rng(133);
    std::string noise(8192, '\0');
    for (char& ch : noise)
        ch = char(rng());
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"TONE.WAV", made_by("b.wav", "-ac 2 -c:a pcm_s16le")},
                 {"ZEROS.MP3", std::string(12288, '\0')},
                 {"EMPTY.MP3", ""},
                 {"PHOTO.JPG", noise},
                 {"TONE.PCM", made_by("p.wav", "-ac 2 -c:a pcm_s16le -f wav")}};
    fmt_fixture::run("sound_broken", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        // Play, pause and stop before any open.
        EXPECT_EQ(control(SOUND_CTRL_PLAY), 0);
        EXPECT_TRUE(mw_printed("Not open yet."));
        EXPECT_EQ(sub_state(), int(SOUND_SUB_READY));
        // PHOTO.JPG: no format of the sound pipe takes it; the open must still end.
        for (const char* f : {"ZEROS.MP3", "EMPTY.MP3", "PHOTO.JPG"}) {
            SCOPED_TRACE(f);
            const size_t failed = seen(HMSG_PLYR_OPEN_FAILED);
            EXPECT_EQ(open_file(f), int(SOUND_SUB_READY));
            EXPECT_EQ(seen(HMSG_PLYR_OPEN_FAILED), failed + 1);
            EXPECT_EQ(plyr_sound_ctx(0)->c.bobj, -1);
            ASSERT_EQ(open_file("TONE.WAV"), int(SOUND_SUB_OPENED));
            EXPECT_EQ(control(SOUND_CTRL_STOP), 0);
            EXPECT_EQ(sub_state(), int(SOUND_SUB_READY));
        }
        // TONE.PCM: a sound the wave demuxer has read (its record valid), which no format of the
        // pipe takes by its name: the demuxer's open finds none, yet the open ends.
        {
            fmt_sound_t* rec = nullptr;
            const std::u16string pcm = fmt_fixture::card_path("TONE.PCM");
            ASSERT_EQ(mw_format_cmd(FMT_GEN_CACHE_SOUND, A(pcm.c_str()), A(&rec)), 0);
            ASSERT_NE(rec, nullptr);
            const fmt_media_info_req_t q{&fmt_wavdemux, rec, mw_impl_ids().fio_stream_id, mw_impl_ids().fio_stream_id};
            mw_format_cmd(FMT_GEN_MEDIA_INFO, A(&q), 0);
            ASSERT_EQ(rec->valid, 1u);
            const size_t failed = seen(HMSG_PLYR_OPEN_FAILED);
            EXPECT_EQ(open_file("TONE.PCM"), int(SOUND_SUB_READY));
            EXPECT_EQ(seen(HMSG_PLYR_OPEN_FAILED), failed + 1);
            EXPECT_TRUE(mw_printed("plyr_sound_demux_handler: Can not get registered format"));
            EXPECT_EQ(plyr_sound_ctx(0)->c.bobj, -1);
        }
        // Pause from the opened state starts the decoder and pauses it at once.
        ASSERT_EQ(open_file("TONE.WAV"), int(SOUND_SUB_OPENED));
        const size_t started = seen(HMSG_PLYR_STARTED);
        EXPECT_EQ(control(SOUND_CTRL_PAUSE), 0);
        EXPECT_EQ(sub_state(), int(SOUND_SUB_PAUSED));
        EXPECT_EQ(seen(HMSG_PLYR_STARTED), started + 1);
        // A second open while a file is open is dropped.
        EXPECT_EQ(open_file("TONE.WAV"), int(SOUND_SUB_PAUSED));
        EXPECT_EQ(control(SOUND_CTRL_STOP), 0);
        EXPECT_TRUE(mw_printed("plyr_sound_close: Already paused. No need to stop anymore"));
        EXPECT_EQ(sub_state(), int(SOUND_SUB_READY));
        // Ten formats at most (start-up registered four).
        int taken = 0;
        for (int i = 0; i < 8; ++i)
            taken += ply(PLYR_FN_ADD_FORMAT, mw_arg_t(200 + i));
        EXPECT_EQ(taken, 6);
    }, opt);
}

} // namespace sound_play_test
