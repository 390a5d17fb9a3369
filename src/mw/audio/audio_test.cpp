// The audio service on the machine: the blocks' state tables, capture and encoding of the
// microphone through the DSP interface's wrappers (the frames checked with ffmpeg), playback of
// coded files heard on the speaker side of I2S against ffmpeg's own decode, a bitstream object
// that its consumer holds, and the codecs' work memory kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board/microphone.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/i2s.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/codec/testutil/codec_test_util.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_apptest.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/audio/audio_preproc.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/audio/audio_test_util.h"
#include "src/mw/mw_glue.h"
#include "tests/support/temp_dir.h"

namespace audio_test {

using codec::test::ffmpeg_complaints;
using codec::test::read_file;
using codec::test::run;
using codec::test::write_file;

constexpr int RATE = 48000;

void bring_up() { ASSERT_EQ(audio_test_bring_up(), 0); }

sim::i2s_model& link() { return sim::harness_soc().i2s(); }

std::vector<int16_t> read_s16(const std::string& path)
{
    const std::vector<uint8_t> b = read_file(path);
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Frequency by interpolated rising zero crossings, and the peak level of a sine from its RMS,
// over the left channel of interleaved stereo between two sample positions.
struct tone_info {
    double hz = 0, dbfs = -200;
};
tone_info measure(const std::vector<int16_t>& st, size_t from, size_t to)
{
    tone_info t;
    double first = -1, last = -1, sq = 0;
    int crossings = 0;
    for (size_t i = from + 1; i < to && 2 * i + 1 < st.size(); ++i) {
        const double a = st[2 * (i - 1)], b = st[2 * i];
        sq += b * b;
        if (a < 0 && b >= 0) {
            const double at = double(i - 1) + (-a) / (b - a);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings > 1)
        t.hz = (crossings - 1) * RATE / (last - first);
    const double rms = std::sqrt(sq / double(to - from));
    t.dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
    return t;
}

// ---- State tables ----

// Every (class, event) that a block's table refuses in a state: the error bit, the state kept.
TEST(AudioBlocks, RefusedEventsSetTheErrorBitAndKeepTheState)
{
    struct blk {
        audio_block_t& b;
        uint32_t audio_sys_t::* err;
    };
    const blk blocks[] = {{audio_adec_block(), &audio_sys_t::err_adec},
                          {audio_aenc_block(), &audio_sys_t::err_aenc},
                          {audio_ain_block(), &audio_sys_t::err_ain},
                          {audio_aout_block(), &audio_sys_t::err_aout}};
    for (const blk& k : blocks) {
        const audio_block_def_t& d = *k.b.def;
        int refused = 0;
        for (const audio_class_table_t& t : d.classes)
            for (uint8_t s = 0; s < d.states; ++s)
                for (uint8_t ev = 0; ev < t.events + 1; ++ev) {
                    const uint16_t code = audio_code(t.cls, d.block, ev);
                    if (audio_block_lookup(d, s, code) != AUDIO_NA)
                        continue;
                    ++refused;
                    k.b.state = s;
                    audio_sys().*k.err = 0;
                    audio_block_dispatch(k.b, audio_msg_t{code, 0, 0});
                    EXPECT_EQ(k.b.state, s) << d.name << " state " << int(s) << " code " << std::hex << code;
                    EXPECT_EQ(audio_sys().*k.err, AUDIO_ERR_NOT_ALLOWED) << d.name << " code " << std::hex << code;
                }
        EXPECT_GT(refused, 0) << d.name;
        k.b.state = 0;
    }
    audio_sys() = audio_sys_t{};
}

// Two blocks with messages waiting take turns after every message, and a block that has handled
// its last one waits at once rather than taking a turn more: each gets the CPU once a message.
TEST(AudioBlocks, BlocksTakeTurnsWhileMessagesWaitAndNoTurnMore)
{
    constexpr int N = 10;
    uint64_t got[2] = {};
    sim::run_in_task([&] {
        bring_up();
        dly_tsk(10);
        audio_block_t* blocks[2] = {&audio_ain_block(), &audio_aenc_block()};
        // Refused while idle: each only sets an error bit.
        const uint16_t codes[2] = {0x0303, 0x0202};
        T_VTSKSTAT before[2]{};
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(vref_tskstat(blocks[i]->rec.task, &before[i]), E_OK);
        // The test task is above the audio tasks: every message is queued before either runs.
        for (int k = 0; k < N; ++k)
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(audio_send(*blocks[i], codes[i]), 0);
        dly_tsk(10);
        for (int i = 0; i < 2; ++i) {
            T_VTSKSTAT after{};
            ASSERT_EQ(vref_tskstat(blocks[i]->rec.task, &after), E_OK);
            got[i] = after.dispatches - before[i].dispatches;
        }
    });
    audio_sys() = audio_sys_t{};
    EXPECT_EQ(got[0], uint64_t(N)) << "AIN";
    EXPECT_EQ(got[1], uint64_t(N)) << "AENC";
}

// The tables as the blocks' Parts give them, at cells that decide the main paths.
TEST(AudioBlocks, TheTablesLeadAlongTheMainPaths)
{
    struct row {
        const audio_block_def_t& d;
        uint8_t state;
        uint16_t code;
        uint8_t next;
    };
    const row rows[] = {
        {AUDIO_ADEC_DEF, 0, 0x0100, 1}, {AUDIO_ADEC_DEF, 1, 0x0101, 2}, {AUDIO_ADEC_DEF, 1, 0x0109, 5},
        {AUDIO_ADEC_DEF, 2, 0x4101, 4}, {AUDIO_ADEC_DEF, 2, 0x4102, 1}, {AUDIO_ADEC_DEF, 3, 0x4102, 1},
        {AUDIO_ADEC_DEF, 6, 0x0106, 2}, {AUDIO_ADEC_DEF, 2, 0x6000, 2}, {AUDIO_ADEC_DEF, 1, 0x6000, AUDIO_NA},
        {AUDIO_ADEC_DEF, 2, 0x2000, 2}, // a class without a table keeps the state
        {AUDIO_AENC_DEF, 0, 0x0200, 1}, {AUDIO_AENC_DEF, 1, 0x3204, 2}, {AUDIO_AENC_DEF, 2, 0x3200, 2},
        {AUDIO_AENC_DEF, 2, 0x3201, 3}, {AUDIO_AENC_DEF, 3, 0x3203, 1}, {AUDIO_AENC_DEF, 2, 0x0202, AUDIO_NA},
        {AUDIO_AENC_DEF, 5, 0x0204, 2}, {AUDIO_AENC_DEF, 3, 0x3200, AUDIO_NA},
        {AUDIO_AIN_DEF, 0, 0x0300, 1}, {AUDIO_AIN_DEF, 1, 0x0302, 2}, {AUDIO_AIN_DEF, 2, 0x5300, 2},
        {AUDIO_AIN_DEF, 2, 0x0303, 3}, {AUDIO_AIN_DEF, 3, 0x5301, 1}, {AUDIO_AIN_DEF, 2, 0x2300, 5},
        {AUDIO_AIN_DEF, 4, 0x0309, AUDIO_NA},
        {AUDIO_AOUT_DEF, 0, 0x0400, 1}, {AUDIO_AOUT_DEF, 1, 0x1401, 2}, {AUDIO_AOUT_DEF, 2, 0x1400, 8},
        {AUDIO_AOUT_DEF, 2, 0x5400, 2}, {AUDIO_AOUT_DEF, 4, 0x5401, 1}, {AUDIO_AOUT_DEF, 11, 0x5401, 12},
        {AUDIO_AOUT_DEF, 12, 0x1404, 2}, {AUDIO_AOUT_DEF, 2, 0x0401, 5}, {AUDIO_AOUT_DEF, 2, 0x5402, AUDIO_NA},
    };
    for (const row& r : rows)
        EXPECT_EQ(audio_block_lookup(r.d, r.state, r.code), r.next)
            << r.d.name << " state " << int(r.state) << " code " << std::hex << r.code;
}

TEST(AudioApi, FrameTablesAndRates)
{
    EXPECT_EQ(audio_dec_max_frame_bytes(0x20, 0), 2048u);
    EXPECT_EQ(audio_dec_max_frame_bytes(0x20, 1), 4096u);
    EXPECT_EQ(audio_enc_max_frame_bytes(0x20), 1536u);
    EXPECT_EQ(audio_dec_max_frame_bytes(0x90, 0), 4096u);
    EXPECT_EQ(audio_codec_type_unsupported(0x40), -1);
    EXPECT_EQ(audio_codec_type_unsupported(0x20), 0);
    const audio_rate_row_t r = audio_rate_lookup(22050);
    EXPECT_EQ(r.family, 1);
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.ratio, 2);
    bool found = true;
    EXPECT_EQ(audio_rate_lookup(96000, &found).ratio, 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(audio_volume_gain(64), 0x7fff);
    EXPECT_EQ(audio_volume_gain(100), 0x7fff);
    EXPECT_EQ(audio_volume_gain(63), 512 * 63);
}

// The encoder's PCM frames are sized for what the input writes into them: a stereo word a frame
// for any encoder (a mono one keeps the left halves), eight bytes for AC-3, one sample only for a
// PCM-only capture; memory sized for another frame size is allocated again even for one type.
TEST(AudioApi, EncodeFramesHoldWhatTheInputWrites)
{
    sim::run_in_task([] {
        bring_up();
        struct frame_case {
            const char* name;
            uint8_t type, channels, pcm_only;
            uint32_t frame_bytes;
        };
        const frame_case cases[] = {
            {"PCM-only mono", 0x00, 1, 1, 1024 * 2}, {"mono PCM encoder", 0x00, 1, 0, 1024 * 4},
            {"stereo PCM encoder", 0x00, 2, 0, 1024 * 4}, {"mono AC-3", 0x50, 1, 0, 1024 * 8},
        };
        audio_sys_t& y = audio_sys();
        audio_flow_cfg_t& f = audio_flow_cfg();
        for (const frame_case& c : cases) {
            SCOPED_TRACE(c.name);
            y.enc_type = c.type;
            f.enc_frame_samples = 1024;
            f.enc_channels = c.channels;
            f.enc_pcm_only = c.pcm_only;
            f.in_channels = 2;
            f.dma_samples = 1024;
            f.extra_samples = 8;
            audio_enc_flow_alloc();
            ASSERT_NE(y.enc_pcm, nullptr);
            EXPECT_EQ(y.enc_pcm_frame, c.frame_bytes);
        }
        audio_enc_flow_free();
    });
}

// ---- Capture and encode ----

struct enc_case {
    const char* name;
    uint8_t type;
    char container;
    uint32_t bitrate;
    const char* ffmpeg_in; // how ffmpeg reads the frames written one after the other
    uint32_t samples;      // per frame
};

struct captured {
    std::vector<uint8_t> stream;
    uint32_t frames = 0;
    uint32_t notices = 0;
    uint32_t noticed_frames = 0;
    bool eos = false;
    double seconds = 0;
    uint32_t dropped = 0;
    uint32_t err_ain = 0, err_aenc = 0;
};

constexpr uint32_t NOTIFY_EVERY = 8;

// Takes every committed descriptor off the encoder's object as a muxer would.
void drain_frames(int obj, captured& c)
{
    while (bits_info_t* d = iavobj_get_desc_rp(obj)) {
        if (d->frame_num == 0xffffffffu) {
            c.eos = true;
        } else {
            const uint32_t len = bits_info_len(*d);
            const auto* p = static_cast<const uint8_t*>(dram_virt(d->start_addr));
            c.stream.insert(c.stream.end(), p, p + len);
            ++c.frames;
        }
        iavobj_update_desc_rp(obj);
    }
}

void drain_notices(int16_t q, captured& c)
{
    uint32_t msg = 0;
    uintptr_t p1 = 0, p2 = 0;
    while (prcv_mqueue(q, &msg, &p1, &p2) == 0) {
        EXPECT_EQ(msg, 0x50000006u);
        ++c.notices;
        c.noticed_frames += uint32_t(p1);
    }
}

// A recording through the DSP interface's wrappers, with the test as the muxer.
struct recording {
    const enc_case& k;
    captured& c;
    int obj = 0;
    int16_t q = 0;
    uint8_t channels = 2;

    void start(int32_t drift_ppm, sim::microphone& mic)
    {
        const uint32_t piece = audio_enc_max_frame_bytes(k.type);
        obj = iavobj_create(piece * 64, 16 * 64);
        ASSERT_GT(obj, 0);
        q = acre_mqueue(16);
        mic.tone(1000, -20);
        mic.drift(drift_ppm);
        audio_enc_cfg_t cfg{};
        cfg.codec_type = k.type;
        cfg.sample_rate = RATE;
        cfg.enc_option = uint8_t(k.container);
        cfg.in_channels = channels;
        cfg.frames_per_notify = NOTIFY_EVERY;
        cfg.in_param = k.bitrate;
        cfg.iav_obj = uint32_t(obj);
        cfg.pcm_channels = channels;
        cfg.ac3_bitrate = k.bitrate;
        ASSERT_EQ(iav_audio_encode_setup(&cfg), 0);
        iav_audio_enc_set_notify(q, NOTIFY_EVERY);
        ASSERT_EQ(iav_audio_encode_start(), 0);
        ASSERT_EQ(audio_enc_wait_running(), 0);
    }
    void poll()
    {
        drain_frames(obj, c);
        drain_notices(q, c);
    }
    void stop()
    {
        ASSERT_EQ(iav_audio_encode_stop(), 0);
        for (int i = 0; i < 200 && !c.eos; ++i) {
            dly_tsk(10);
            drain_frames(obj, c);
        }
        EXPECT_EQ(audio_enc_wait_stopped(), 0);
        poll();
        c.dropped = aenc_dropped_frames();
        c.err_ain = audio_sys().err_ain;
        c.err_aenc = audio_sys().err_aenc;
        audio_enc_close();
        EXPECT_EQ(audio_enc_wait_closed(), 0);
    }
};

uint64_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

captured capture(const enc_case& k, double seconds, int hold_ms = 0, int32_t drift_ppm = 0, uint8_t channels = 2)
{
    captured c;
    sim::run_in_task([&] {
        bring_up();
        sim::microphone mic(link());
        recording r{k, c};
        r.channels = channels;
        r.start(drift_ppm, mic);
        const uint64_t t0 = now_ms();
        // A consumer that holds the object full for a while first.
        if (hold_ms)
            dly_tsk(RELTIM(hold_ms));
        uint64_t t1 = now_ms();
        while ((t1 = now_ms()) - t0 < uint64_t(seconds * 1000)) {
            dly_tsk(20);
            r.poll();
        }
        c.seconds = double(t1 - t0) / 1000.0;
        r.stop();
    });
    return c;
}

// A WAV header for IMA ADPCM blocks of 2041 samples (2048 bytes) per stereo block.
std::vector<uint8_t> ima_wav(const std::vector<uint8_t>& blocks)
{
    std::vector<uint8_t> h;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        h.push_back(uint8_t(v));
        h.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    u32(uint32_t(4 + 8 + 20 + 8 + blocks.size()));
    tag("WAVE");
    tag("fmt ");
    u32(20);
    u16(0x11);
    u16(2);
    u32(RATE);
    u32(RATE * 2048 / 2041);
    u16(2048);
    u16(4);
    u16(2);
    u16(2041);
    tag("data");
    u32(uint32_t(blocks.size()));
    h.insert(h.end(), blocks.begin(), blocks.end());
    return h;
}

class AudioCapture : public ::testing::TestWithParam<enc_case> {};

TEST_P(AudioCapture, TheMicrophoneToneComesOutOfTheFrames)
{
    const enc_case& k = GetParam();
    test_support::temp_dir dir("audio_capture", test_support::temp_dir::keep::on_failure);
    const double seconds = 2.0;
    captured c = capture(k, seconds);
    ASSERT_TRUE(c.eos) << "no end-of-stream descriptor";
    ASSERT_GT(c.frames, 0u);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.err_ain & 0x8000000, 0u);
    // Samples captured = the time it ran, within a frame (plus the buffer in flight at each end).
    const double coded = double(c.frames) * k.samples / RATE;
    EXPECT_NEAR(coded, c.seconds, 2.0 * k.samples / RATE) << c.frames << " frames";
    // The recorder heard of every N frames once.
    EXPECT_EQ(c.noticed_frames, c.frames) << c.notices << " notices";
    EXPECT_GE(c.notices, c.frames / NOTIFY_EVERY);

    std::string file = (dir / "frames").string();
    if (k.type == 0x60)
        ASSERT_TRUE(write_file(file, ima_wav(c.stream)));
    else
        ASSERT_TRUE(write_file(file, c.stream));
    const std::string pcm = (dir / "out.s16").string();
    EXPECT_EQ(ffmpeg_complaints(file, k.ffmpeg_in, "-ac 2 -ar 48000 -f s16le -y " + pcm), "");
    const std::vector<int16_t> st = read_s16(pcm);
    ASSERT_GT(st.size(), size_t(RATE));
    // The steady middle: after the start's fade and the codec's priming, before the end.
    const size_t frames = st.size() / 2;
    const tone_info t = measure(st, frames / 4, frames * 3 / 4);
    EXPECT_NEAR(t.hz, 1000.0, 1.0);
    EXPECT_NEAR(t.dbfs, -20.0, 0.5);
}

const enc_case ENC_CASES[] = {
    {"pcm_le", 0x00, 'r', 0, "-f s16le -ar 48000 -ac 2", 1024},
    {"pcm_be", 0x70, 'r', 0, "-f s16be -ar 48000 -ac 2", 240},
    {"aac_lc", 0x20, 't', 128000, "-f aac", 1024},
    {"he_aac", 0x21, 't', 64000, "-f aac", 2048},
    {"he_aac_v2", 0x22, 't', 32000, "-f aac", 2048},
    {"ac3", 0x50, 'r', 192000, "-f ac3", 1536},
    {"ima_adpcm", 0x60, 'r', 0, "-f wav", 2041},
};
INSTANTIATE_TEST_SUITE_P(Codecs, AudioCapture, ::testing::ValuesIn(ENC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A consumer that holds every descriptor for 2 s: the encoder neither locks up the machine nor
// writes over held frames; it gives frames up, counted, and goes on when the consumer comes back.
TEST(AudioCaptureFull, AHeldBitstreamObjectDropsFramesCountedAndRecovers)
{
    const enc_case k = ENC_CASES[0];
    captured c = capture(k, 3.0, 2000);
    EXPECT_TRUE(c.eos);
    EXPECT_GT(c.dropped + (c.err_ain & 0x8000000 ? 1u : 0u), 0u);
    EXPECT_GT(c.frames, 30u); // the second after the hold was recorded
}

// A recorder that takes the frames but stops reading their notices: the encoder waits on the full
// notice queue with frames pending, and the input overruns its ring and drops buffers. Each dropped
// buffer once still sent the encoder a notice (muted, two); the encoder's queue filled, the input
// blocked sending to it, the DMA filled the input's queue, and the encoder, woken, blocked
// returning a frame: both for good, and the stop behind them. The machine's limit turns a hang
// into a failure.
TEST(AudioCaptureFull, AnInputOverrunByAStalledEncoderStillStopsInTime)
{
    struct stall_case {
        const char* name;
        bool muted;
    };
    const stall_case cases[] = {{"running", false}, {"muted", true}};
    for (const stall_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        const enc_case& k = ENC_CASES[0];
        captured c;
        uint64_t stop_ms = 0;
        uint32_t after_stall = 0;
        sim::harness_options opt;
        opt.limit = 60 * sim::SEC;
        opt.allow_halt = true;
        const int status = sim::run_in_task(
            [&] {
                bring_up();
                sim::microphone mic(link());
                recording r{k, c};
                r.start(0, mic);
                if (sc.muted)
                    audio_ain_mute(0);
                for (int i = 0; i < 350; ++i) { // 7 s, the notices left waiting
                    dly_tsk(20);
                    drain_frames(r.obj, c);
                }
                r.poll();
                after_stall = c.frames;
                for (int i = 0; i < 50; ++i) {
                    dly_tsk(20);
                    r.poll();
                }
                after_stall = c.frames - after_stall;
                const uint64_t t0 = now_ms();
                r.stop();
                stop_ms = now_ms() - t0;
            },
            opt);
        // The input's records outlive the machine in this program: the next test starts unmuted,
        // as a fresh camera does.
        ain_set_muted_start(false);
        EXPECT_EQ(status, 0) << "the machine did not get through the stop";
        if (status != 0)
            continue;
        EXPECT_TRUE(c.eos);
        EXPECT_LE(stop_ms, 1000u);
        EXPECT_NE(c.err_ain & 0x8000000, 0u) << "the input never overran";
        // Every 0x3200 the encoder took found a frame, and it was sent nothing it refuses.
        EXPECT_EQ(c.err_aenc & (0x1000000 | AUDIO_ERR_NOT_ALLOWED), 0u) << std::hex << c.err_aenc;
        EXPECT_GT(after_stall, 30u) << "the second after the stall was not recorded";
    }
}

// The codec's clock runs fast: the input follows it against the system clock, so the frames
// coded stand for the time that passed (without it they run 120 ms ahead here).
TEST(AudioCaptureDrift, TheCodedDurationKeepsToTheSystemClock)
{
    const enc_case k = ENC_CASES[0];
    captured c = capture(k, 30.0, 0, 4000);
    ASSERT_TRUE(c.eos);
    const double coded = double(c.frames) * k.samples / RATE;
    EXPECT_NEAR(coded, c.seconds, 2.0 * k.samples / RATE) << c.frames << " frames in " << c.seconds << " s";
}

// While it follows a codec clock that runs fast (or slow), each buffer captured longer (shorter)
// is brought back to its size by merging (inserting) single frames far apart: every period of the
// tone keeps its length within the frame one adjustment moves, where a stretch replayed at twice
// its rate would shorten whole periods to half; and the adjustments did happen. A mono recording
// keeps its pitch as well: its PCM frames hold the input's stereo words, so the last frame of the
// ring does not run into the capture buffers and come back at twice the pitch.
TEST(AudioCaptureDrift, TheAdjustedSoundKeepsItsPitch)
{
    struct drift_case {
        const char* name;
        int32_t ppm;
        uint8_t channels;
    };
    const drift_case cases[] = {{"fast codec, frames merged", 8000, 2},
                                {"slow codec, frames inserted", -8000, 2},
                                {"mono, fast codec", 8000, 1}};
    for (const drift_case& dc : cases) {
        SCOPED_TRACE(dc.name);
        const enc_case k = ENC_CASES[0];
        captured c = capture(k, 5.0, 0, dc.ppm, dc.channels);
        ASSERT_TRUE(c.eos);
        std::vector<int16_t> left;
        const size_t step = 2u * dc.channels;
        for (size_t i = 0; i + step - 1 < c.stream.size(); i += step)
            left.push_back(int16_t(c.stream[i] | (c.stream[i + 1] << 8)));
        // Rising zero crossings, placed between frames by linear interpolation; from after the
        // start's fade to before the stop's.
        std::vector<double> rising;
        for (size_t i = RATE / 4; i + RATE / 4 < left.size(); ++i)
            if (left[i - 1] < 0 && left[i] >= 0)
                rising.push_back(double(i - 1) + double(-left[i - 1]) / double(left[i] - left[i - 1]));
        ASSERT_GT(rising.size(), 3000u);
        const double period = double(RATE) / 1000.0;
        uint32_t moved = 0;
        for (size_t j = 1; j < rising.size(); ++j) {
            const double p = rising[j] - rising[j - 1];
            ASSERT_NEAR(p, period, 1.5) << "the period ending at frame " << rising[j];
            moved += std::abs(p - period) > 0.5;
        }
        EXPECT_GT(moved, 10u) << "the input never adjusted a buffer";
    }
}

// The input switched off under a running capture: the buffers go on, silent, so the frames coded
// still stand for the time that passed and the sound comes back where it is switched on; a
// capture started later is not held by an "off" left over from the one before.
TEST(AudioCaptureOff, ARunningCaptureGoesOnSilentAndTheNextStartsHeard)
{
    const enc_case k = ENC_CASES[0]; // PCM: the frames are the samples
    captured first, next;
    double first_seconds = 0;
    sim::run_in_task([&] {
        bring_up();
        sim::microphone mic(link());
        recording r{k, first};
        r.start(0, mic);
        const uint64_t t0 = now_ms();
        auto run_until = [&](recording& rec, uint64_t ms) {
            while (now_ms() - t0 < ms) {
                dly_tsk(20);
                rec.poll();
            }
        };
        run_until(r, 1000);
        audio_ain_disable();
        run_until(r, 2000);
        audio_ain_enable();
        run_until(r, 3000);
        audio_ain_disable();
        run_until(r, 3500);
        first_seconds = double(now_ms() - t0) / 1000.0;
        r.stop();
        recording again{k, next};
        again.start(0, mic);
        run_until(again, 5000);
        again.stop();
    });
    ASSERT_TRUE(first.eos);
    ASSERT_TRUE(next.eos);
    const double coded = double(first.frames) * k.samples / RATE;
    EXPECT_NEAR(coded, first_seconds, 2.0 * k.samples / RATE) << "the time line broke while the input was off";
    EXPECT_EQ(first.err_ain & 0x8000000, 0u);

    auto samples_of = [](const captured& c) {
        std::vector<int16_t> st(c.stream.size() / 2);
        std::memcpy(st.data(), c.stream.data(), st.size() * 2);
        return st;
    };
    auto at = [](double s) { return size_t(s * RATE); };
    auto silent = [](const std::vector<int16_t>& st, size_t from, size_t to) {
        for (size_t i = 2 * from; i < 2 * to && i < st.size(); ++i)
            if (st[i] != 0)
                return false;
        return 2 * to <= st.size();
    };
    const std::vector<int16_t> st = samples_of(first);
    struct span_case {
        const char* name;
        double from, to;
        bool heard;
    };
    const span_case spans[] = {{"before off", 0.3, 0.9, true}, {"off", 1.1, 1.9, false},
                               {"on again", 2.1, 2.9, true},   {"off to the stop", 3.1, 3.4, false}};
    for (const span_case& sc : spans) {
        SCOPED_TRACE(sc.name);
        if (sc.heard) {
            const tone_info t = measure(st, at(sc.from), at(sc.to));
            EXPECT_NEAR(t.hz, 1000.0, 1.0);
            EXPECT_NEAR(t.dbfs, -20.0, 0.5);
        } else {
            EXPECT_TRUE(silent(st, at(sc.from), at(sc.to)));
        }
    }
    const tone_info t = measure(samples_of(next), at(0.3), at(0.9));
    EXPECT_NEAR(t.dbfs, -20.0, 0.5) << "the next capture started switched off";
}

// ---- Playback ----

struct dec_case {
    const char* name;
    uint8_t type;
    uint8_t bs_format;
    const char* make; // ffmpeg or lame arguments producing the file from a 1000 Hz tone
    const char* ext;
    int channels;     // of the source
    bool wav_data = false;   // the decoder gets the data chunk of the WAV made
    double min_snr = 40.0;
    // Above 0: a downmix, also held to ffmpeg's level within this many dB.
    double level_db = 0;
};

// The bytes of a RIFF file's data chunk.
std::vector<uint8_t> wav_data(const std::vector<uint8_t>& f)
{
    size_t at = 12;
    while (at + 8 <= f.size()) {
        const uint32_t len = uint32_t(f[at + 4]) | uint32_t(f[at + 5]) << 8 | uint32_t(f[at + 6]) << 16 | uint32_t(f[at + 7]) << 24;
        if (std::memcmp(&f[at], "data", 4) == 0)
            return {f.begin() + long(at + 8), f.begin() + long(std::min<size_t>(f.size(), at + 8 + len))};
        at += 8 + len + (len & 1);
    }
    return {};
}

struct played {
    std::vector<int16_t> speaker; // interleaved stereo
    uint32_t err_adec = 0, err_aout = 0;
    bool stopped = false;
};

// The player's part: the file in descriptors of up to 4096 bytes in sound-only form, then an
// end descriptor; what the speaker plays is collected until the output has stopped.
struct playback {
    const std::vector<uint8_t>& file;
    played& p;
    int obj = 0;
    size_t at = 0;
    bool end_sent = false;

    void feed()
    {
        while (!end_sent) {
            bits_info_t* d = iavobj_get_desc_wp(obj);
            if (d == nullptr)
                return;
            const uint32_t piece = iavobj_get_desc_bitsbuf(obj);
            const size_t n = std::min<size_t>(4096, file.size() - at);
            if (n)
                std::memcpy(dram_virt(piece), file.data() + at, n);
            d->start_addr = piece;
            d->pts = 0;
            d->frame_num = n ? uint32_t(at / 4096) : 0xffffffffu;
            d->len_type = uint32_t(n) << 8;
            iavobj_update_desc_wp(obj);
            at += n;
            end_sent = n == 0;
        }
    }
    void start(uint8_t type, uint8_t bs_format, uint8_t channels)
    {
        obj = iavobj_create(4096 * 32, 16 * 32);
        ASSERT_GT(obj, 0);
        audio_dec_cfg_t cfg{};
        cfg.codec_type = type;
        cfg.pcm_form = 1;
        cfg.bs_format = bs_format;
        cfg.sample_rate = RATE;
        cfg.channels = channels;
        cfg.iav_obj = uint32_t(obj);
        ASSERT_EQ(iav_audio_decode_setup(&cfg), 0);
        EXPECT_EQ(audio_dec_wait_stopped(), 0);
        feed();
        link().played_take();
        ASSERT_EQ(iav_audio_decode_start(), 0);
    }
    // One poll: false once the output is back at ready after the end.
    bool poll(int i)
    {
        feed();
        for (uint32_t x : link().played_take())
            p.speaker.push_back(int16_t(x & 0xffff));
        if (end_sent && audio_dec_is_stopped() == 0 && i > 10) {
            p.stopped = true;
            return false;
        }
        return true;
    }
    void close()
    {
        for (uint32_t x : link().played_take())
            p.speaker.push_back(int16_t(x & 0xffff));
        p.err_adec = audio_sys().err_adec;
        p.err_aout = audio_sys().err_aout;
        audio_dec_close();
        EXPECT_EQ(audio_dec_wait_closed(), 0);
    }
};

played play(const std::vector<uint8_t>& file, uint8_t type, uint8_t bs_format, uint8_t channels)
{
    played p;
    sim::run_in_task([&] {
        bring_up();
        playback pb{file, p};
        pb.start(type, bs_format, channels);
        for (int i = 0; i < 3000 && pb.poll(i); ++i)
            dly_tsk(10);
        pb.close();
    });
    return p;
}

// SNR of b against a over the common part, after the best shift of b within a small window.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, long* shift_out)
{
    const long frames_ref = long(ref.size() / 2), frames_got = long(got.size() / 2);
    double best = -1e9;
    long best_shift = 0;
    for (long sh = -4096; sh <= 4096; ++sh) {
        double sig = 0, err = 0;
        long n = 0;
        for (long i = 0; i < frames_ref; i += 7) {
            const long j = i + sh;
            if (j < 0 || j >= frames_got)
                continue;
            const double a = ref[2 * i], b = got[2 * j];
            sig += a * a;
            err += (a - b) * (a - b);
            ++n;
        }
        if (n < frames_ref / 14 || sig == 0)
            continue;
        const double s = 10 * std::log10(sig / std::max(err, 1e-9));
        if (s > best) {
            best = s;
            best_shift = sh;
        }
    }
    *shift_out = best_shift;
    return best;
}

class AudioPlayback : public ::testing::TestWithParam<dec_case> {};

TEST_P(AudioPlayback, TheSpeakerPlaysWhatFfmpegDecodes)
{
    const dec_case& k = GetParam();
    test_support::temp_dir dir("audio_play", test_support::temp_dir::keep::on_failure);
    const std::string src = (dir / (std::string("in.") + k.ext)).string();
    std::string cmd = std::string(k.make);
    for (size_t at; (at = cmd.find("OUT")) != std::string::npos;)
        cmd.replace(at, 3, src);
    ASSERT_EQ(run(cmd), 0) << cmd;
    const std::string ref_pcm = (dir / "ref.s16").string();
    const std::string in_opts = k.type == 0x00 ? "-f s16le -ar 48000 -ac 2" : "";
    ASSERT_EQ(ffmpeg_complaints(src, in_opts, "-ac 2 -f s16le -y " + ref_pcm), "");
    const std::vector<int16_t> ref = read_s16(ref_pcm);
    const std::vector<uint8_t> bytes = k.wav_data ? wav_data(read_file(src)) : read_file(src);
    played p = play(bytes, k.type, k.bs_format, uint8_t(k.channels > 2 ? 2 : k.channels));
    EXPECT_TRUE(p.stopped) << "the output did not come back to ready";
    ASSERT_GT(p.speaker.size(), size_t(RATE));

    long shift = 0;
    const double snr = snr_db(ref, p.speaker, &shift);
    if (k.level_db > 0) {
        // The steady middle of both, left and right.
        auto rms_db = [](const std::vector<int16_t>& v) {
            double sq = 0;
            const size_t from = v.size() / 4, to = v.size() * 3 / 4;
            for (size_t i = from; i < to; ++i)
                sq += double(v[i]) * v[i];
            return 10 * std::log10(sq / double(to - from) + 1e-9);
        };
        EXPECT_NEAR(rms_db(p.speaker), rms_db(ref), k.level_db);
    }
    EXPECT_GE(snr, k.min_snr) << "shift " << shift;
    if (snr < k.min_snr && std::getenv("AUDIO_TEST_DUMP")) {
        for (size_t i = 0; i < ref.size() && i < p.speaker.size(); ++i)
            if (ref[i] != p.speaker[i]) {
                std::fprintf(stderr, "first difference at %zu: %d vs %d\n", i, ref[i], p.speaker[i]);
                for (size_t j = i; j < i + 8 && j < ref.size(); ++j)
                    std::fprintf(stderr, "  %zu: %d %d\n", j, ref[j], p.speaker[j]);
                break;
            }
    }
    // Exact duration: what played after the shift holds the reference's samples, and past them
    // only the silence the ring plays out with.
    const long played_frames = long(p.speaker.size() / 2) - std::max(0L, shift);
    EXPECT_GE(played_frames, long(ref.size() / 2)) << "shift " << shift;
    double tail = 0;
    for (long i = long(ref.size() / 2) + std::max(0L, shift); i < long(p.speaker.size() / 2); ++i)
        tail = std::max(tail, std::abs(double(p.speaker[2 * i])));
    EXPECT_LT(tail, 64.0);
    EXPECT_EQ(p.err_adec & 0x200u, 0u);
}

const dec_case DEC_CASES[] = {
    {"pcm", 0x00, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 2 -f s16le -y OUT",
     "raw", 2},
    {"adts_aac", 0x20, 2,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 2 -c:a aac -b:a 192k -f adts -y OUT",
     "aac", 2},
    {"ac3_1_0", 0x50, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 1 -c:a ac3 -b:a 192k -y OUT",
     "ac3", 1},
    {"ac3_2_0", 0x50, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 2 -c:a ac3 -b:a 384k -y OUT",
     "ac3", 2},
    // Five channels and LFE heard in stereo: the level of ffmpeg's own downmix.
    {"ac3_3_2_lfe", 0x50, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af 'volume=-20dB,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0' -c:a ac3 -b:a 448k -y OUT",
     "ac3", 6, false, 40.0, 1.0},
    {"mp3", 0x30, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 2 -f wav -y OUT.wav && "
     "lame --quiet -b 256 OUT.wav OUT",
     "mp3", 2},
    {"ima_adpcm", 0x60, 0,
     "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-20dB -ac 2 -c:a adpcm_ima_wav -block_size 2048 -y OUT",
     "wav", 2, true},
};
INSTANTIATE_TEST_SUITE_P(Codecs, AudioPlayback, ::testing::ValuesIn(DEC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The AC-3 encoder and the AAC decoder at once: each codec works in its own part of the audio
// heap, so a recording made while a file plays decodes as cleanly as one made alone, and the
// playback plays what ffmpeg decodes.
TEST(AudioTogether, AnAc3RecordingDuringAnAacPlaybackStaysClean)
{
    test_support::temp_dir dir("audio_both", test_support::temp_dir::keep::on_failure);
    const std::string src = (dir / "in.aac").string();
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -af volume=-20dB "
                  "-ac 2 -c:a aac -b:a 192k -f adts -y " + src), 0);
    const std::string ref_pcm = (dir / "ref.s16").string();
    ASSERT_EQ(ffmpeg_complaints(src, "", "-ac 2 -f s16le -y " + ref_pcm), "");
    const std::vector<uint8_t> file = read_file(src);
    const enc_case& k = ENC_CASES[5];
    ASSERT_EQ(k.type, 0x50);
    captured c;
    played p;
    sim::run_in_task([&] {
        bring_up();
        sim::microphone mic(link());
        recording r{k, c};
        r.start(0, mic);
        const uint64_t t0 = now_ms();
        playback pb{file, p};
        pb.start(0x20, 2, 2);
        for (int i = 0; i < 3000 && pb.poll(i); ++i) {
            dly_tsk(10);
            r.poll();
        }
        pb.close();
        c.seconds = double(now_ms() - t0) / 1000.0;
        r.stop();
    });
    EXPECT_TRUE(p.stopped) << p.speaker.size() << " samples played, errors " << std::hex << p.err_adec << " "
                           << p.err_aout;
    long shift = 0;
    EXPECT_GE(snr_db(read_s16(ref_pcm), p.speaker, &shift), 40.0);
    ASSERT_TRUE(c.eos);
    const std::string frames = (dir / "rec.ac3").string();
    ASSERT_TRUE(write_file(frames, c.stream));
    const std::string pcm = (dir / "rec.s16").string();
    EXPECT_EQ(ffmpeg_complaints(frames, k.ffmpeg_in, "-ac 2 -f s16le -y " + pcm), "");
    const std::vector<int16_t> st = read_s16(pcm);
    ASSERT_GT(st.size(), size_t(RATE));
    const tone_info t = measure(st, st.size() / 8, st.size() * 3 / 8);
    EXPECT_NEAR(t.hz, 1000.0, 1.0);
    EXPECT_NEAR(t.dbfs, -20.0, 0.5);
}

// The middleware's glue reaches the pipeline once it is up: the volume level becomes the output's
// gain (64 and above the top).
TEST(AudioGlue, TheVolumeReachesTheOutput)
{
    sim::run_in_task([] {
        bring_up();
        struct row {
            uint32_t level;
            uint16_t gain;
        };
        for (const row r : {row{32, 512 * 32}, row{64, 0x7fff}, row{100, 0x7fff}, row{1, 512}}) {
            EXPECT_EQ(mw_audio_set_volume(r.level), 0);
            EXPECT_EQ(aout_volume_gain(), r.gain) << r.level;
        }
    });
}

// The codec's master clock follows the rate's family: the I2S link runs at the rate asked for
// (with the 48 kHz clock at every rate, 44.1 kHz came out as 48 kHz, a wrong pitch).
TEST(AudioClock, TheLinkRunsAtTheRateAskedFor)
{
    sim::run_in_task([] {
        bring_up();
        for (const uint32_t rate : {44100u, 48000u, 32000u, 22050u, 11025u, 8000u, 44100u}) {
            audio_set_sample_rate(rate);
            EXPECT_NEAR(link().frame_rate(), double(rate), double(rate) * 1e-4) << rate;
        }
    });
}

// The codec clock configuration a rate leaves behind: the family row whose sound tables and frame
// durations the rate uses, its index and the ratio of the family's base rate to it. A rate the
// codec does not run at is taken as its nearest one (48 kHz).
TEST(AudioClock, EachRateSelectsItsFamily)
{
    struct row {
        uint32_t asked, runs;
        uint8_t family, index, ratio;
        uint32_t aac_frame_ticks; // one AAC frame in 90 kHz ticks at the rate
    };
    constexpr row rows[] = {
        {48000, 48000, 0, 0, 1, 1920}, {44100, 44100, 1, 1, 1, 2090}, {32000, 32000, 2, 2, 1, 2880},
        {24000, 24000, 0, 3, 2, 3840}, {22050, 22050, 1, 4, 2, 4180}, {16000, 16000, 2, 5, 2, 5760},
        {12000, 12000, 0, 6, 4, 7680}, {11025, 11025, 1, 7, 4, 8360}, {8000, 8000, 2, 8, 4, 11520},
        {96000, 48000, 0, 0, 1, 1920},
    };
    sim::run_in_task([&] {
        bring_up();
        for (const row& r : rows) {
            SCOPED_TRACE(r.asked);
            // From a rate of another family each time, so that nothing is left from the last row.
            audio_set_sample_rate(r.runs == 32000 ? 44100 : 32000);
            audio_set_sample_rate(r.asked);
            EXPECT_EQ(audio_get_sample_rate(), r.runs);
            EXPECT_EQ(audio_sys().rate_family, r.family);
            EXPECT_EQ(audio_sys().rate_index, r.index);
            EXPECT_EQ(audio_sys().rate_ratio, r.ratio);
            EXPECT_EQ(audio_dec_frame_ticks(AUDIO_CODEC_AAC), r.aac_frame_ticks);
        }
    });
}

// The start mark belongs to the machine the service started on: a second machine in the same
// program has no audio until it starts it, and the middleware's calls are refused meanwhile.
TEST(AudioStart, AFreshMachineHasNoAudioUntilItStartsIt)
{
    sim::run_in_task([] {
        bring_up();
        EXPECT_TRUE(audio_started());
    });
    sim::run_in_task([] {
        comsvc_init();
        EXPECT_FALSE(audio_started());
        EXPECT_EQ(mw_play_beep(0), -1);
        EXPECT_EQ(mw_audio_set_volume(10), -1);
        bring_up();
        EXPECT_TRUE(audio_started());
    });
}

// The sound player hears that its output started, then that it stopped; the video player's
// callback is not used for a sound.
std::vector<char> g_player_calls;
const audio_player_cbs_t PLAYER_CBS{[] { g_player_calls.push_back('v'); }, [] { g_player_calls.push_back('s'); },
                                    [] { g_player_calls.push_back('d'); }};

// The output held for a while inside one of its messages: a sound effect that takes its time to
// load (a file system busy elsewhere), while the decoder runs on.
uint32_t g_effect_hold_ms = 0;
const aout_effect_ops_t SLOW_EFFECT{.load = [](bool) {
                                        dly_tsk(g_effect_hold_ms);
                                        return -1;
                                    },
                                    .build_ring = nullptr,
                                    .render = nullptr,
                                    .ended = nullptr};

// A playback starved for a while, then stopped: by a task above the audio tasks that keeps the
// processor (neither block runs), or by the output held inside a message (the decoder runs on).
// Meanwhile the output's ring plays on and its watch queues a notice per buffer, and the
// decoder's tick one per period, until the queues are full. Once the blocks run again the output
// answers each buffer with notices to the decoder and the decoder each notice with a decoded
// buffer for the output: they must not end up each waiting on the other's full queue, the file
// plays again, and the stop behind them ends in time. The machine's limit turns a hang into a
// failure.
TEST(AudioPlaybackStall, AStarvedPlaybackPlaysOnAndStopsInTime)
{
    test_support::temp_dir dir("audio_stall", test_support::temp_dir::keep::on_failure);
    const std::string src = (dir / "in.raw").string();
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=30 -af volume=-20dB "
                  "-ac 2 -f s16le -y " + src), 0);
    const std::vector<uint8_t> bytes = read_file(src);
    struct stall_case {
        const char* name;
        bool output_only;
        uint32_t hold_ms; // well past the time either queue takes to fill
    };
    const stall_case cases[] = {{"processor", false, 8000}, {"output", true, 8000}};
    for (const stall_case& sc : cases) {
        SCOPED_TRACE(std::string(sc.name) + " held " + std::to_string(sc.hold_ms) + " ms");
        played p;
        bool stopped = false;
        uint64_t stop_ms = 0;
        size_t before = 0, after = 0;
        sim::harness_options opt;
        opt.limit = 120 * sim::SEC;
        opt.allow_halt = true;
        const int status = sim::run_in_task(
            [&] {
                bring_up();
                playback pb{bytes, p};
                pb.start(0x00, 0, 2);
                for (int i = 0; i < 100; ++i) {
                    dly_tsk(10);
                    pb.poll(i);
                }
                if (sc.output_only) {
                    g_effect_hold_ms = sc.hold_ms;
                    aout_set_effect_ops(&SLOW_EFFECT);
                    audio_send(audio_aout_block(), 0x0405, 0, 0); // a beep into the playback
                    for (uint32_t t = 0; t < sc.hold_ms; t += 10) {
                        dly_tsk(10);
                        pb.feed();
                    }
                } else {
                    const uint64_t until = now_ms() + sc.hold_ms;
                    while (now_ms() < until)
                        cpu_wait_irq();
                }
                // What the stall left in the ring plays out, then a second of the file again.
                for (int i = 0; i < 50; ++i) {
                    dly_tsk(10);
                    pb.poll(100 + i);
                }
                before = p.speaker.size();
                for (int i = 0; i < 100; ++i) {
                    dly_tsk(10);
                    pb.poll(150 + i);
                }
                after = p.speaker.size();
                const uint64_t t0 = now_ms();
                audio_dec_stop();
                stopped = audio_dec_wait_stopped() == 0;
                stop_ms = now_ms() - t0;
                pb.close();
            },
            opt);
        EXPECT_EQ(status, 0) << "the machine did not get through the stop";
        if (status != 0)
            continue;
        EXPECT_TRUE(stopped);
        EXPECT_LE(stop_ms, 1000u);
        // Two thirds of a sine's samples lie above half its peak.
        int peak = 0;
        for (size_t i = 0; i < before; ++i)
            peak = std::max(peak, std::abs(int(p.speaker[i])));
        ASSERT_GT(peak, 100) << "the tone did not play before the stall";
        size_t loud = 0;
        for (size_t i = before; i < after; ++i)
            loud += std::abs(int(p.speaker[i])) > peak / 2;
        EXPECT_GT(loud, (after - before) * 6 / 10) << "of " << after - before;
        EXPECT_EQ(p.err_adec & AUDIO_ERR_NOT_ALLOWED, 0u) << std::hex << p.err_adec;
        EXPECT_EQ(p.err_aout & AUDIO_ERR_NOT_ALLOWED, 0u) << std::hex << p.err_aout;
    }
}

// A player that stops reading the decoder's notices while a stream full of damaged frames plays:
// the decoder waits to post a notice for a frame it could not decode, and the output plays on.
// Each buffer played sent the decoder a request to decode until its queue was full; the output
// then blocked sending to it, the ring's notices filled the output's queue, and once the player
// read its notices again the decoder blocked handing the output a buffer: both for good, and the
// stop behind them. Muted, each buffer also told the decoder of the mute, which it refuses once
// muted.
TEST(AudioPlaybackStall, ADecoderWaitingOnItsPlayerStillStopsInTime)
{
    test_support::temp_dir dir("audio_notices", test_support::temp_dir::keep::on_failure);
    const std::string src = (dir / "in.aac").string();
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=30 -af volume=-20dB "
                  "-ac 2 -c:a aac -b:a 192k -f adts -y " + src), 0);
    std::vector<uint8_t> bytes = read_file(src);
    // From the third second on, each frame's first payload bytes overwritten: the decoder refuses
    // the frame and says so.
    size_t frames = 0;
    for (size_t at = 0; at + 7 < bytes.size() && bytes[at] == 0xff && (bytes[at + 1] & 0xf0) == 0xf0; ++frames) {
        const size_t len = (size_t(bytes[at + 3] & 3) << 11) | (size_t(bytes[at + 4]) << 3) | (bytes[at + 5] >> 5);
        ASSERT_GE(len, 24u);
        if (frames >= 3 * RATE / 1024)
            std::memset(&bytes[at + 7], 0xff, 17);
        at += len;
    }
    ASSERT_GT(frames, 1000u);
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "playing");
        played p;
        bool stopped = false;
        uint64_t stop_ms = 0;
        uint32_t notices = 0;
        sim::harness_options opt;
        opt.limit = 120 * sim::SEC;
        opt.allow_halt = true;
        const int status = sim::run_in_task(
            [&] {
                bring_up();
                const int16_t q = acre_mqueue(4);
                ASSERT_GT(q, 0);
                audio_dec_set_notify(q);
                playback pb{bytes, p};
                pb.start(0x20, 2, 2);
                for (int i = 0; i < 100; ++i) {
                    dly_tsk(10);
                    pb.poll(i);
                }
                if (muted)
                    audio_mute_nowait();
                // Ten seconds without a look at the notices, then the player reads them again.
                for (int i = 0; i < 1000; ++i) {
                    dly_tsk(10);
                    pb.poll(100 + i);
                }
                auto read_notices = [&] {
                    uint32_t msg = 0;
                    uintptr_t p1 = 0, p2 = 0;
                    while (prcv_mqueue(q, &msg, &p1, &p2) == 0)
                        notices += msg == 0xc0000806;
                };
                for (int i = 0; i < 50; ++i) {
                    read_notices();
                    dly_tsk(10);
                    pb.poll(1100 + i);
                }
                const uint64_t t0 = now_ms();
                audio_dec_stop();
                stopped = audio_dec_wait_stopped() == 0;
                stop_ms = now_ms() - t0;
                read_notices();
                audio_dec_set_notify(-1);
                if (muted)
                    audio_unmute_nowait();
                pb.close();
            },
            opt);
        EXPECT_EQ(status, 0) << "the machine did not get through the stop";
        if (status != 0)
            continue;
        EXPECT_TRUE(stopped);
        EXPECT_LE(stop_ms, 1000u);
        EXPECT_GT(notices, 4u) << "the damaged frames were not reported";
        EXPECT_EQ(p.err_adec & AUDIO_ERR_NOT_ALLOWED, 0u) << std::hex << p.err_adec;
        EXPECT_EQ(p.err_aout & AUDIO_ERR_NOT_ALLOWED, 0u) << std::hex << p.err_aout;
    }
}

TEST(AudioPlayer, TheSoundPlayerHearsStartThenStop)
{
    test_support::temp_dir dir("audio_cb", test_support::temp_dir::keep::on_failure);
    const std::string src = (dir / "in.raw").string();
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.5 -ac 2 -f s16le -y " + src), 0);
    g_player_calls.clear();
    audio_set_player_callbacks(&PLAYER_CBS);
    played p = play(read_file(src), 0x00, 0, 2);
    audio_set_player_callbacks(nullptr);
    EXPECT_TRUE(p.stopped);
    const std::string calls(g_player_calls.begin(), g_player_calls.end());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.find('v'), std::string::npos) << calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 's'), 1) << calls;
    const size_t start = calls.find('s');
    ASSERT_NE(start, std::string::npos) << calls;
    EXPECT_NE(calls.find('d', start), std::string::npos) << calls;
}

// The test application's channel: every command reaches the application as 0x400a0000; the
// queue holds eight and refuses the ninth; after the delete nothing is sent and the block is
// back in its pool.
TEST(AudioAppTest, CommandsReachTheApplicationAndTheQueueIsBounded)
{
    sim::run_in_task([] {
        comsvc_init();
        auto pool_free = [] {
            T_VOBJ o{};
            EXPECT_EQ(vref_obj(TOBJ_MPL, MPL_CACHED, &o), E_OK);
            return o.count;
        };
        const UINT free_before = pool_free();
        ASSERT_EQ(ddce_apptest_init(), 0);
        EXPECT_LT(pool_free(), free_before);
        // The task runs below this one: it waits until this task sleeps.
        for (uint32_t i = 0; i < APPTEST_QUEUE_ENTRIES; ++i)
            EXPECT_EQ(ddce_apptest_send(uint16_t(0x100 + i), i, ~i), 0) << i;
        EXPECT_EQ(ddce_apptest_send(0x200, 1, 2), -1);
        EXPECT_EQ(ddce_apptest_command().code, 0x107);
        uint32_t word = 0;
        EXPECT_EQ(ddce_apptest_receive(&word), 0);
        EXPECT_EQ(word, uint32_t(reinterpret_cast<uintptr_t>(&ddce_apptest_command())));
        dly_tsk(50);
        int got = 0;
        hmsg_t m = 0;
        while (hmsg_trcv(&m, 0) == E_OK)
            got += m == APPTEST_MSG_COMMAND ? 1 : 100;
        EXPECT_EQ(got, int(APPTEST_QUEUE_ENTRIES - 1));
        EXPECT_EQ(ddce_apptest_receive(&word), -1) << "the task took the rest";
        ddce_apptest_delete();
        EXPECT_EQ(pool_free(), free_before);
        EXPECT_EQ(ddce_apptest_send(1, 2, 3), -1);
        EXPECT_EQ(ddce_apptest_receive(&word), -1);
        // Started and deleted again and again: the kernel's objects come back each time.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(ddce_apptest_init(), 0) << i;
            ddce_apptest_delete();
        }
        EXPECT_EQ(pool_free(), free_before);
    });
}

// The input's pre-processing on a recording of the microphone: the level measurement reads the
// tone's power and peak, the noise-floor window averages it over its buffers and then closes,
// the tap sees every buffer, and the voice filter keeps speech and stops the high band.
uint32_t g_tap_calls = 0, g_tap_frames = 0;
void count_tap(const audio_ain_tap_t* t)
{
    ++g_tap_calls;
    g_tap_frames = t->frames;
}

TEST(AudioInputStages, LevelWindowTapAndVoiceFilterOnARecording)
{
    struct row {
        const char* what;
        double hz;
        bool voice;
        double dbfs_min, dbfs_max;
    };
    for (const row c : {row{"speech band", 1000, false, -20.5, -19.5}, row{"voice filter passes", 1000, true, -20.5, -19.5},
                        row{"voice filter stops", 12000, true, -200, -55}, row{"no filter", 12000, false, -20.5, -19.5}}) {
        SCOPED_TRACE(c.what);
        captured cap;
        uint32_t levels[4] = {};
        std::pair<int32_t, int32_t> dbfs;
        uint32_t avg = 0, max = 0;
        int active_after = -1;
        g_tap_calls = 0;
        sim::run_in_task([&] {
            bring_up();
            sim::microphone mic(link());
            audio_ain_option_on();
            audio_ain_tap_set(count_tap);
            if (c.voice)
                aac_enc_voice_mode();
            recording r{ENC_CASES[0], cap};
            r.start(0, mic);
            // The tone at -20 dBFS on the left, at half that amplitude on the right.
            std::vector<int16_t> st(2 * 2 * RATE);
            for (size_t i = 0; i < st.size() / 2; ++i) {
                const double v = 3276.8 * std::sin(2 * M_PI * c.hz * double(i) / RATE);
                st[2 * i] = int16_t(std::lround(v));
                st[2 * i + 1] = int16_t(std::lround(v / 2));
            }
            mic.play(std::move(st));
            // The window over 16 buffers once the buffers in flight carry the played tone.
            dly_tsk(400);
            audio_ain_level_window(0);
            EXPECT_EQ(audio_ain_level_active(), 1);
            for (int i = 0; i < 50; ++i) {
                dly_tsk(20);
                r.poll();
            }
            audio_ain_levels(levels);
            int32_t both[2] = {};
            audio_ain_get_dbfs(both, 2);
            dbfs = {both[0], both[1]};
            avg = audio_ain_level_result_a();
            max = audio_ain_level_result_b();
            active_after = audio_ain_level_active();
            r.stop();
            audio_ain_tap_clear();
            aac_enc_normal_mode();
        });
        // A sine of amplitude A: power 2 x mean square = A^2, peak 2 A^2 (A = 3277 at -20 dBFS).
        const double a2 = std::pow(32768.0 * std::pow(10.0, -20 / 20.0), 2);
        if (!c.voice) {
            auto db = [](double v) { return 10 * std::log10(v); };
            EXPECT_NEAR(db(levels[0]), db(a2), 0.3);
            EXPECT_NEAR(db(levels[1]), db(a2 / 4), 0.3);
            EXPECT_NEAR(db(levels[2]), db(2 * a2), 0.3);
            EXPECT_NEAR(db(levels[3]), db(2 * a2 / 4), 0.3);
            // The window's average of (left + right) / 2 over its 16 buffers, and the largest
            // (left + right) / 2 peak.
            EXPECT_NEAR(db(avg), db(a2 * 5 / 8), 0.3);
            EXPECT_NEAR(db(max), db(a2 * 5 / 4), 0.3);
        }
        if (!c.voice) {
            EXPECT_EQ(dbfs, (std::pair{-20, -26})); // half the amplitude on the right: 6 dB lower
        }
        EXPECT_EQ(active_after, 0) << "the window closes after its buffers";
        EXPECT_GT(g_tap_calls, 40u);
        EXPECT_EQ(g_tap_frames, 1024u);
        // What was recorded: the steady middle's level.
        std::vector<int16_t> st(cap.stream.size() / 2);
        std::memcpy(st.data(), cap.stream.data(), st.size() * 2);
        ASSERT_GT(st.size(), size_t(RATE));
        const tone_info t = measure(st, st.size() / 4, st.size() / 2 - st.size() / 8);
        EXPECT_GE(t.dbfs, c.dbfs_min);
        EXPECT_LE(t.dbfs, c.dbfs_max);
    }
}

// The input level in dBFS while the microphone hears a tone at one level after another: each
// reads back in whole dB on both channels; nothing measured reads the floor, and a request for
// five channels writes two.
TEST(AudioInputLevel, TheMicrophonesToneReadsBackInWholeDecibels)
{
    struct row {
        double dbfs;
        int32_t want;
    };
    const row rows[] = {{-3, -3}, {-20, -20}, {-40, -40}, {-12.4, -12}, {-12.6, -13}, {0, 0}};
    std::vector<std::pair<int32_t, int32_t>> got;
    int32_t before[2] = {1, 1};
    int32_t five[5] = {1, 1, 7, 7, 7};
    captured cap;
    sim::run_in_task([&] {
        bring_up();
        sim::microphone mic(link());
        audio_ain_get_dbfs(before, 2);
        audio_ain_option_on();
        recording r{ENC_CASES[0], cap};
        r.start(0, mic);
        for (const row& w : rows) {
            mic.tone(1000, w.dbfs);
            // What the microphone holds ahead and the ring's buffers in flight, then one more.
            for (int i = 0; i < 30; ++i) {
                dly_tsk(20);
                r.poll();
            }
            int32_t v[2] = {};
            audio_ain_get_dbfs(v, 2);
            got.emplace_back(v[0], v[1]);
        }
        audio_ain_get_dbfs(five, 5);
        r.stop();
        audio_ain_option_off();
    });
    EXPECT_EQ(before[0], AUDIO_DBFS_FLOOR);
    EXPECT_EQ(before[1], AUDIO_DBFS_FLOOR);
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], (std::pair{rows[i].want, rows[i].want})) << rows[i].dbfs << " dBFS";
    EXPECT_EQ(five[0], 0);
    EXPECT_EQ(five[1], 0);
    EXPECT_EQ(five[2], 7);
}

// The low-bit-rate voice mode: the encoder's first mode row codes at 32 kbit/s (the voice filter
// in the input path), and the normal mode brings back 128 kbit/s. An AAC recording set up without
// a bit rate of its own takes the row's: about a quarter of the bytes, still a clean stream.
TEST(AudioVoiceMode, TheFirstModeRowCodesAtTheVoiceRate)
{
    test_support::temp_dir dir("audio_voice", test_support::temp_dir::keep::on_failure);
    const enc_case k{"aac_lc_row_rate", 0x20, 't', 0, "-f aac", 1024};
    struct run_result {
        aac_enc_mode_row_t row{};
        double bytes_per_frame = 0;
        std::vector<uint8_t> stream;
    };
    run_result voice, normal;
    for (run_result* res : {&voice, &normal}) {
        captured c;
        sim::run_in_task([&] {
            bring_up();
            sim::microphone mic(link());
            if (res == &voice)
                aac_enc_voice_mode();
            else
                aac_enc_normal_mode();
            res->row = aac_enc_mode_row(0);
            recording r{k, c};
            r.start(0, mic);
            for (int i = 0; i < 50; ++i) {
                dly_tsk(20);
                r.poll();
            }
            r.stop();
            aac_enc_normal_mode();
        });
        ASSERT_GT(c.frames, 20u);
        res->bytes_per_frame = double(c.stream.size()) / c.frames;
        res->stream = std::move(c.stream);
    }
    EXPECT_EQ(voice.row.bit_rate, 32000u);
    EXPECT_EQ(voice.row.third, 2u);
    EXPECT_EQ(voice.row.samples, 1024u);
    EXPECT_EQ(normal.row.bit_rate, 128000u);
    EXPECT_EQ(normal.row.third, 1u);
    // 32000 bit/s over frames of 1024 samples at 48 kHz: 85 bytes a frame (128000: 341), each
    // with its 7-byte ADTS header; over a second the encoder's reserve still counts.
    EXPECT_NEAR(voice.bytes_per_frame, 85.3 + 7, 25.0);
    EXPECT_NEAR(normal.bytes_per_frame, 341.3 + 7, 40.0);
    EXPECT_LT(voice.bytes_per_frame * 3, normal.bytes_per_frame);
    const std::string file = (dir / "voice.aac").string();
    ASSERT_TRUE(write_file(file, voice.stream));
    EXPECT_EQ(ffmpeg_complaints(file, k.ffmpeg_in, "-f null -"), "");
}

// The output's A/V check: a buffer whose window the video has passed is late, one ahead of the
// video is early; three in a row on one side ask the decoder for one correction, a buffer in
// the window or on the other side starts the count again.
TEST(AudioAvSync, LateAndEarlyRunsAskForOneCorrection)
{
    // 90 kHz ticks, 1024 samples at 48 kHz: 1920 ticks; window 2880 + offset.
    struct verdict_row {
        uint32_t p, v, offset;
        aout_av_t want;
    };
    for (const verdict_row r : {verdict_row{100000, 100000, 0, aout_av_t::in_window},
                                verdict_row{100000, 102880, 0, aout_av_t::in_window},
                                verdict_row{100000, 102881, 0, aout_av_t::late},
                                verdict_row{100000, 97120, 0, aout_av_t::in_window},
                                verdict_row{100000, 97119, 0, aout_av_t::early},
                                verdict_row{100000, 107000, 5000, aout_av_t::in_window},
                                verdict_row{100000, 107881, 5000, aout_av_t::late},
                                verdict_row{1000, 0, 0, aout_av_t::early}}) {
        EXPECT_EQ(aout_av_verdict(r.p, r.v, 1920, r.offset), r.want) << r.p << " " << r.v << " " << r.offset;
    }
    using enum aout_av_t;
    struct run_row {
        const char* what;
        std::vector<aout_av_t> verdicts;
        std::vector<int> skips, repeats; // after which verdicts a request is set
    };
    const run_row rows[] = {
        {"three late", {late, late, late}, {2}, {}},
        {"three early", {early, early, early}, {}, {2}},
        {"broken by the window", {late, late, in_window, late, late}, {}, {}},
        {"early broken by the window", {early, early, in_window, early}, {}, {}},
        {"broken by the other side", {early, early, late, early, early}, {}, {}},
        {"six late, two drops", {late, late, late, late, late, late}, {2, 5}, {}},
    };
    for (const run_row& row : rows) {
        SCOPED_TRACE(row.what);
        aout_av_run_t run{};
        std::vector<int> skips, repeats;
        for (size_t i = 0; i < row.verdicts.size(); ++i) {
            uint32_t skip = 0, repeat = 0;
            aout_av_count(run, row.verdicts[i], &skip, &repeat);
            if (skip)
                skips.push_back(int(i));
            if (repeat)
                repeats.push_back(int(i));
        }
        EXPECT_EQ(skips, row.skips);
        EXPECT_EQ(repeats, row.repeats);
    }
}

} // namespace audio_test
