// Sound files played as the playback applets play them, through the media API with HDMI as the
// output, heard on the speaker: AAC, MP3, AC-3 and WAV made by ffmpeg from one sweep, each against
// ffmpeg's own decode of the file (the signal to noise ratio, and the same samples, none cut off or
// added around them), then paused, played on and stopped; HDMI's audio clock follows the file's
// rate while it plays, also after the television's mode changed under it, and is back at 48 kHz
// after it; an AC-3 file decoded to five channels sets HDMI's multichannel layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "sim/world/speaker.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/sound_pipe.h"
#include "src/mw/player/sound_setup.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/ui/display.h"

namespace play_sound_test {

using namespace play_e2e;

using samples = std::vector<int16_t>; // interleaved left, right

samples read_s16(const std::string& path, size_t skip)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::fseek(f, long(skip), SEEK_SET);
    samples out;
    uint8_t b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 1;)
        for (size_t i = 0; i + 1 < n; i += 2)
            out.push_back(int16_t(b[i] | b[i + 1] << 8));
    std::fclose(f);
    return out;
}

// ffmpeg's decode of a host file: 16-bit stereo at the file's own rate.
samples ffmpeg_decode(const std::string& host)
{
    const std::string raw = host + ".s16";
    EXPECT_EQ(sh("ffmpeg -v error -y -i " + host + " -ac 2 -f s16le " + raw), "");
    samples s = read_s16(raw, 0);
    std::remove(raw.c_str());
    return s;
}

// The first stereo frame louder than a hundredth of the loudest.
size_t onset(const samples& s)
{
    int peak = 0;
    for (int16_t v : s)
        peak = std::max(peak, std::abs(int(v)));
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) * 100 > peak)
            return i / 2;
    return 0;
}

// What the speaker played against the reference: where the reference lies in it (stereo frames),
// the gain between them (the output's volume) and the ratio of the reference to what differs, in dB;
// and the loudest sample outside the reference's span (before and after it).
struct match_t {
    size_t at = 0;
    double gain = 0, snr_db = -1e9;
    int outside = 0;
};

match_t match(const samples& heard, const samples& ref)
{
    match_t best;
    const size_t frames = ref.size() / 2;
    const long guess = long(onset(heard)) - long(onset(ref));
    for (long at = std::max(0L, guess - 32); at <= guess + 32; ++at) {
        if (size_t(at) * 2 + ref.size() > heard.size())
            break;
        const int16_t* h = heard.data() + at * 2;
        double hr = 0, rr = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            hr += double(h[i]) * ref[i];
            rr += double(ref[i]) * ref[i];
        }
        const double g = rr > 0 ? hr / rr : 0;
        double sig = 0, err = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            const double want = g * ref[i];
            sig += want * want;
            err += (h[i] - want) * (h[i] - want);
        }
        const double snr = 10 * std::log10(sig / std::max(err, 1e-9));
        if (snr > best.snr_db)
            best = {size_t(at), g, snr, 0};
    }
    for (size_t i = 0; i < heard.size(); ++i)
        if (i / 2 < best.at || i / 2 >= best.at + frames)
            best.outside = std::max(best.outside, std::abs(int(heard[i])));
    return best;
}

// Stereo frames with sound in words the speaker played (left, right, the sample in the low half).
uint32_t loud_frames(const std::vector<uint32_t>& words)
{
    uint32_t n = 0;
    for (size_t k = 0; k + 1 < words.size(); k += 2)
        n += std::abs(int(int16_t(words[k] & 0xffff))) > 200 || std::abs(int(int16_t(words[k + 1] & 0xffff))) > 200;
    return n;
}

TEST(play_sound, each_format_on_the_speaker_is_ffmpegs_decode_and_hdmi_follows_its_rate)
{
    struct Case {
        const char* name;
        const char* codec; // ffmpeg's output options
        uint32_t rate;
    };
    // clang-format off
    const Case cases[] = {
        {"SWEEP.WAV", "-c:a pcm_s16le",                  48000},
        // Without the encoder's LAME header: the camera does not read its delay and padding (ffmpeg
        // trims them by it), so ffmpeg's decode of the frames themselves is the reference.
        {"SWEEP.MP3", "-c:a libmp3lame -b:a 192k -write_xing 0", 44100},
        {"SWEEP.AAC", "-c:a aac -b:a 192k -f adts",      48000},
        {"SWEEP.AC3", "-c:a ac3 -b:a 192k",              48000},
    };
    // clang-format on
    options o;
    for (const Case& c : cases) {
        const std::string host = host_dir() + "/" + c.name;
        // A sweep from 300 Hz up, 1.5 s: no two places of it alike, so the alignment is unique; long
        // enough that the decoder has not taken all of it when the pause comes (it refuses a pause
        // then).
        EXPECT_EQ(sh("ffmpeg -v error -y -f lavfi -i \"aevalsrc='0.5*sin(2*PI*(300*t+600*t*t))':s=" +
                     std::to_string(c.rate) + ":d=1.5\" -ac 2 " + c.codec + " " + host),
                  "");
        o.files.push_back({c.name, host});
    }
    o.keep_planes = false;
    run("sounds", [&] {
        ASSERT_NO_FATAL_FAILURE(hdmi_on());
        const auto acr_n = [] { return sim::harness_soc().hdmi().reg(0x108); };
        const auto n_of = [](uint32_t rate) { return hdmi_audio_n(rate, hdmi_status()->audio_clock_class); };
        ASSERT_NE(n_of(44100), n_of(48000));
        ASSERT_EQ(VMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string wav = host_dir() + "/speaker.wav";
            const size_t ends = count(HMSG_PLYR_EOS);
            {
                sim::speaker_recorder speaker(sim::harness_soc().i2s(), wav);
                ASSERT_TRUE(speaker.ok());
                ASSERT_EQ(VMP_play_open(card_path(c.name).c_str(), 2), 0);
                EXPECT_EQ(acr_n(), n_of(c.rate)) << "HDMI at the file's rate while it plays";
                EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, ends)) << "no end of the sound";
                dly_tsk(300); // what the output still held
                EXPECT_EQ(VMP_play_do_op(304, 0), 0);
                EXPECT_EQ(acr_n(), n_of(48000)) << "HDMI back at 48 kHz";
            }
            const samples header = read_s16(wav, 24);
            ASSERT_GE(header.size(), 2u);
            EXPECT_EQ(uint32_t(uint16_t(header[0]) | uint32_t(uint16_t(header[1])) << 16), c.rate)
                << "the speaker at the file's rate";
            const samples heard = read_s16(wav, 44), ref = ffmpeg_decode(host_dir() + "/" + c.name);
            std::remove(wav.c_str());
            ASSERT_GE(ref.size(), size_t(3 * c.rate)); // 1.5 s of stereo
            const match_t m = match(heard, ref);
            EXPECT_GE(m.snr_db, 40.0) << "gain " << m.gain;
            EXPECT_GT(m.gain, 0.05) << "the sound was not heard";
            // Exactly the decoded samples: nothing of the sweep cut off (the SNR) and nothing heard
            // before or after them.
            EXPECT_LE(m.outside, 2) << "sound outside the file's span, at " << m.at;

            // Paused 0.4 s in, the speaker is silent; played again, the sound goes on to its end.
            sim::i2s_model& link = sim::harness_soc().i2s();
            const size_t paused_ends = count(HMSG_PLYR_EOS), paused_stops = count(HMSG_PLYR_STOPPED);
            ASSERT_EQ(VMP_play_open(card_path(c.name).c_str(), 2), 0);
            dly_tsk(400);
            EXPECT_EQ(VMP_play_do_op(312, 0), 0);
            dly_tsk(100); // what the output held when the pause came
            link.played_take();
            dly_tsk(300);
            EXPECT_LT(loud_frames(link.played_take()), c.rate / 100) << "sound while paused";
            EXPECT_EQ(count(HMSG_PLYR_EOS), paused_ends) << "the pause reported as the sound's end";
            EXPECT_EQ(count(HMSG_PLYR_STOPPED), paused_stops) << "the pause reported as a stop";
            EXPECT_EQ(VMP_play_do_op(310, 256), 0);
            EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, paused_ends)) << "no end after the pause";
            EXPECT_GT(loud_frames(link.played_take()), c.rate / 2) << "the rest of the sweep after the pause";
            EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        }

        // The television's output changes mode while a 44.1 kHz sound plays: the reconfiguration
        // sets HDMI's audio back to 48 kHz, and the sound, resumed, sets its own rate again and
        // plays on to its end.
        {
            SCOPED_TRACE("display change");
            const size_t ends = count(HMSG_PLYR_EOS);
            ASSERT_EQ(VMP_play_open(card_path("SWEEP.MP3").c_str(), 2), 0);
            dly_tsk(300);
            constexpr uint32_t MODE_480P = 2;
            ASSERT_EQ(disp_config_device(DISP_DEV_HDMI, MODE_480P, 2, 0), 0);
            dly_tsk(400); // the players are told the output is back
            EXPECT_EQ(acr_n(), n_of(44100)) << "HDMI at the sound's rate after the change";
            EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, ends)) << "no end after the change";
            EXPECT_EQ(VMP_play_do_op(304, 0), 0);
            EXPECT_EQ(acr_n(), n_of(48000)) << "HDMI back at 48 kHz";
        }
        // An AC-3 file decoded to five channels goes to the television as multichannel sound
        // (channel allocation 11, the eight-channel layout), at the same 48 kHz as the stereo
        // files before it; the stereo set-up comes back after it.
        {
            SCOPED_TRACE("AC-3, five channels");
            const auto layout = [] { return sim::harness_soc().hdmi().reg(0x12c); };
            EXPECT_EQ(layout(), 0u);
            sound_dec_params_t five = SOUND_DEC_PARAMS_DEFAULT;
            five.b[4] = 7;
            ASSERT_EQ(mw_player_cmd(SOUND_FN_DEC_PARAMS, mw_arg_t(mw_impl_ids().sound_player), mw_arg_t(&five)), 0);
            const size_t ends = count(HMSG_PLYR_EOS);
            ASSERT_EQ(VMP_play_open(card_path("SWEEP.AC3").c_str(), 2), 0);
            EXPECT_EQ(layout(), 1u) << "multichannel layout while the AC-3 file plays";
            EXPECT_EQ(acr_n(), n_of(48000));
            EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 5000, ends)) << "no end of the AC-3 sound";
            EXPECT_EQ(VMP_play_do_op(304, 0), 0);
            EXPECT_EQ(layout(), 0u) << "stereo layout after it";
            ASSERT_EQ(mw_player_cmd(SOUND_FN_DEC_PARAMS, mw_arg_t(mw_impl_ids().sound_player),
                                    mw_arg_t(&SOUND_DEC_PARAMS_DEFAULT)),
                      0);
        }
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    for (const Case& c : cases)
        std::remove((host_dir() + "/" + c.name).c_str());
    std::remove(card_image().c_str());
}

} // namespace play_sound_test
