// The sound kind as a user finds its recordings on the card: the sound pipeline started and
// stopped through the recorder's state requests, one file a recording, PCM and IMA ADPCM in WAV
// and the sound menu's AAC framings (ADTS, ADIF) at the rates asked, read back by ffprobe, sox
// and faad with the recorded time and the microphone's tone at its level; and the half-rate AAC
// types, HE-AAC and HE-AACv2, at their cores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_params.h"
#include "src/mw/rec/rec_sound.h"
#include "tests/support/file_bytes.h"

namespace e2e = rec_e2e;

namespace {

constexpr uint8_t PCM_LE = 0x00;
constexpr mw_cmd_t SOUND_FILE = 0xba002015u, SOUND_STREAM = 0xba002020u, SOUND_AUDIO = 0xba002016u;

mw_arg_t sound() { return mw_arg_t(mw_impl_ids().sound_recorder); }
int sound_state() { return mw_recorder_cmd(REC_GET_STATE, sound(), 0) & 0xff; }
int sound_go(mw_cmd_t request) { return mw_recorder_cmd(request | REC_REQ_WAIT, sound(), 0); }

// The sound file formats of the recorder's output as the application names them.
constexpr int FORMAT_WAV = 0x16, FORMAT_AAC = 10;
// The AAC framings the sound menu offers (its audio types 1 and 2).
constexpr uint8_t AAC_ADTS = 1, AAC_ADIF = 2;

struct sound_case {
    const char* name;
    uint8_t type, variant;
    int format;
    uint32_t rate, channels;
    const char* codec;  // ffprobe's codec_name and profile (null: ffprobe has no reader of the framing)
    uint32_t block;     // samples of one block the duration may be off by
    uint32_t record_ms; // simulated time between start and stop
    // An ADTS file's core as its first header gives it (0: not checked).
    uint32_t core_rate = 0, core_channels = 0;
};

// The half-rate AAC types are HE-AAC (SBR: the core codes half the rate) and HE-AACv2 (with
// parametric stereo: a one-channel core); the sound recorder's menu offers none of them (its AAC
// types are the plain one in two framings), the recorder's sound command does.
constexpr sound_case CASES[] = {
    {"pcm_48k_stereo", PCM_LE, 0, FORMAT_WAV, 48000, 2, "pcm_s16le,unknown", 1024, 3000},
    {"adpcm_48k_stereo", REC_AUDIO_ADPCM, 0, FORMAT_WAV, 48000, 2, "adpcm_ima_wav,unknown", 2041, 2000},
    {"pcm_32k_mono", PCM_LE, 0, FORMAT_WAV, 32000, 1, "pcm_s16le,unknown", 1024, 2000},
    {"aac_adts_44k", REC_AUDIO_AAC, AAC_ADTS, FORMAT_AAC, 44100, 2, "aac,LC", 1024, 2000, 44100, 2},
    {"aac_adif_32k", REC_AUDIO_AAC, AAC_ADIF, FORMAT_AAC, 32000, 2, nullptr, 1024, 2000},
    {"aac_half_48k", REC_AUDIO_AAC_HALF, AAC_ADTS, FORMAT_AAC, 48000, 2, "aac,HE-AAC", 2048, 2000, 24000, 2},
    {"aac_half_mono_32k", REC_AUDIO_AAC_HALF_MONO, AAC_ADTS, FORMAT_AAC, 32000, 2, "aac,HE-AACv2", 2048, 2000, 16000, 1},
};

// The sampling rates of the ADTS header's index.
constexpr uint32_t ADTS_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The rate and channels of a file's first ADTS header ({0, 0} when it has none).
std::pair<uint32_t, uint32_t> adts_core(const std::string& file)
{
    const std::string b = test_support::file_bytes<std::string>(file);
    if (b.size() < 7 || uint8_t(b[0]) != 0xff || (uint8_t(b[1]) & 0xf6) != 0xf0)
        return {0, 0};
    const uint32_t index = (uint8_t(b[2]) >> 2) & 0x0f;
    const uint32_t channels = (uint32_t(uint8_t(b[2]) & 1) << 2) | uint8_t(b[3]) >> 6;
    return {index < std::size(ADTS_RATES) ? ADTS_RATES[index] : 0, channels};
}

// The card's sound files of the extension (".WAV", or "" for every sound file), in their order.
std::vector<std::string> card_wavs(const std::string& image, const std::string& ext = ".WAV")
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image)) {
        const std::string e = p.size() > 4 ? p.substr(p.size() - 4) : "";
        if (e == ext || (ext.empty() && (e == ".WAV" || e == ".AAC")))
            out.push_back(p.substr(2));
    }
    return out;
}

// The peak level of the file in dBFS, as ffmpeg's astats measures it.
double peak_dbfs(const std::string& file)
{
    const std::string out = e2e::sh("ffmpeg -v info -i " + file +
                                    " -af astats=measure_overall=Peak_level:measure_perchannel=none -f null - 2>&1"
                                    " | grep 'Peak level dB' | tail -1 | sed 's/.*: //'");
    return out.empty() ? -999 : std::atof(out.c_str());
}

std::string sound_log_tail()
{
    std::string tail;
    for (const std::string& l : core_log_tail(60))
        tail += l + "\n";
    return tail;
}

void wav_files()
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    const vmp_rec_file_t file{5, uint32_t(ids.wav_mux_id), 0, u"WAV"};
    const vmp_rec_stream_t stream{5, uint32_t(ids.fio_stream_id), 0, 0};
    mw_recorder_cmd(SOUND_FILE, sound(), reinterpret_cast<mw_arg_t>(&file));
    mw_recorder_cmd(SOUND_STREAM, sound(), reinterpret_cast<mw_arg_t>(&stream));
}

} // namespace

TEST(rec_e2e_sound, wav_recordings_read_by_ffprobe_and_sox)
{
    e2e::run("sound_kind", [&] {
        ASSERT_GE(mw_impl_ids().sound_recorder, 1);
        for (const sound_case& c : CASES) {
            SCOPED_TRACE(c.name);
            // As the sound recorder's applet sets its file and its sound (the kind answers the
            // file's setting with -1, which the applet does not read).
            VMP_rec_set_mux_format(5, c.format);
            ASSERT_EQ(VMP_rec_cmd_2016_sound(c.type, c.variant, c.rate, c.channels), 0);
            ASSERT_EQ(sound_go(REC_REQ_SOUND), 0) << core_log_tail(30).back();
            EXPECT_EQ(sound_state(), REC_STATE_SOUND_RECORD);
            dly_tsk(c.record_ms);
            EXPECT_EQ(sound_go(REC_REQ_IDLE), 0);
            EXPECT_EQ(sound_state(), 0);
        }
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> wavs = card_wavs(image, "");
    ASSERT_EQ(wavs.size(), std::size(CASES));
    for (size_t i = 0; i < wavs.size(); ++i) {
        const sound_case& c = CASES[i];
        SCOPED_TRACE(std::string(c.name) + " " + wavs[i]);
        const bool wav = c.format == FORMAT_WAV;
        EXPECT_EQ(wavs[i].substr(wavs[i].size() - 4), wav ? ".WAV" : ".AAC");
        const std::string host =
            e2e::host_copy(image, wavs[i], std::string("sound_") + c.name + (wav ? ".wav" : ".aac"));
        if (c.codec) {
            EXPECT_EQ(e2e::sh("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " + host),
                      std::string(c.codec) + "," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
            EXPECT_EQ(e2e::sh("ffmpeg -v error -i " + host + " -f null - 2>&1"), "") << "the file does not play cleanly";
        }
        if (c.core_rate)
            EXPECT_EQ(adts_core(host), std::make_pair(c.core_rate, c.core_channels)) << "the coded core";
        // The samples measured: a WAV's own, an AAC file's as faad decodes them (it reads both
        // framings; ffmpeg has no reader of ADIF).
        std::string pcm = host;
        if (!wav) {
            pcm = host + ".wav";
            EXPECT_EQ(e2e::sh("faad -q -o " + pcm + " " + host + " >/dev/null 2>&1; echo $?"), "0\n");
        }
        EXPECT_EQ(e2e::sh("sox --i -r " + pcm), std::to_string(c.rate) + "\n");
        EXPECT_EQ(e2e::sh("sox --i -c " + pcm), std::to_string(c.channels) + "\n");
        const double duration = std::atof(e2e::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + pcm).c_str());
        EXPECT_NEAR(duration, c.record_ms / 1000.0, 2.0 * c.block / c.rate + 0.1) << "the recorded time";
        EXPECT_NEAR(peak_dbfs(pcm), -12.0, 1.5) << "the microphone's tone";
        if (pcm != host)
            std::remove(pcm.c_str());
        std::remove(host.c_str());
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

// A card pulled while a WAV is written: the application hears of the failed write, the
// recording stops without a hang, and once the card is
// back the next recording is written whole; the card passes fsck.fat. The size limit is bounded
// and a second start while recording starts nothing.
TEST(rec_e2e_sound, a_card_pulled_mid_file_and_the_next_recording)
{
    e2e::run("sound_kind_pull", [&] {
        wav_files();
        EXPECT_EQ(mw_recorder_cmd(0xba002083u, sound(), 4000), -1);
        EXPECT_EQ(rec_sound_instances()[0].split_limit, REC_SOUND_LIMIT_MAX_MB);
        const rec_audio_req_t a{PCM_LE, 0, 48000, 2};
        ASSERT_EQ(mw_recorder_cmd(SOUND_AUDIO, sound(), reinterpret_cast<mw_arg_t>(&a)), 0);
        ASSERT_EQ(sound_go(REC_REQ_SOUND), 0);
        EXPECT_EQ(sound_go(REC_REQ_SOUND), 0) << "already recording";
        EXPECT_EQ(sound_state(), REC_STATE_SOUND_RECORD);
        dly_tsk(1500);
        fstest::eject();
        EXPECT_TRUE(e2e::wait_event(HMSG_REC_STORAGE_IO_ERROR, 3000)) << sound_log_tail();
        EXPECT_EQ(sound_go(REC_REQ_IDLE), 0) << sound_log_tail();
        EXPECT_EQ(sound_state(), 0);
        fstest::insert(e2e::card_image());
        dly_tsk(3000);
        e2e::reattach_card();
        ASSERT_EQ(sound_go(REC_REQ_SOUND), 0);
        dly_tsk(2000);
        EXPECT_EQ(sound_go(REC_REQ_IDLE), 0);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> wavs = card_wavs(image);
    ASSERT_FALSE(wavs.empty());
    const std::string host = e2e::host_copy(image, wavs.back(), "sound_after_pull.wav");
    const double duration = std::atof(e2e::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + host).c_str());
    EXPECT_NEAR(duration, 2.0, 2.0 * 1024 / 48000 + 0.1) << "the recording after the card came back";
    std::remove(host.c_str());
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}
