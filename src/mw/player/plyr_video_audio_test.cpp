// The movie's sound settings and the frame-rate decision: the resampling mode and ratio between a
// movie's rate and the output's, the messages for rates the DSP adjusts itself, the decoder's
// codec type by audio format and the audio frame length.
#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_video_audio.h"

namespace plyr_video_audio_test {

TEST(plyr_video_audio, the_rate_check_resamples_only_small_differences)
{
    sim::run_in_task([] {
        comsvc_init();
        struct Case {
            const char* name;
            double fps;
            uint8_t rate;
            bool interlaced;
            uint8_t mode;
            uint32_t ratio;
            const char* message; // or null
        };
        const Case cases[] = {
            {"30 on interlaced 29.97", 30.0, 0, true, 1, 999, nullptr},
            {"29.97 on interlaced 29.97", 30000.0 / 1001, 0, true, 0, 0, nullptr},
            {"24 on interlaced 29.97", 24.0, 0, true, 0, 0, "NTSC <-> PAL, ucode auto drop/repeat frames"},
            {"27.5 on interlaced 29.97", 27.5, 0, true, 0, 0, "27.5 fps. ucode auto drop/repeat frames"},
            {"29.97 on 59.94", 30000.0 / 1001, 1, false, 0, 0, nullptr},
            {"59 on progressive 60", 59.0, 60, false, 2, 60, nullptr},
            {"25 on progressive 50", 25.0, 50, false, 0, 0, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const pv_rate_check_t r = pv_rate_check(c.fps, c.rate, c.interlaced);
            EXPECT_EQ(r.mode, c.mode);
            EXPECT_EQ(r.ratio, c.ratio);
            if (c.message) {
                EXPECT_TRUE(mw_printed(c.message, 3));
            }
        }
    });
}

TEST(plyr_video_audio, codec_types_and_frame_lengths_follow_the_audio_format)
{
    struct Case {
        uint32_t tag, block;
        uint8_t codec;
        uint32_t rate, ticks;
    };
    const Case cases[] = {
        {FMT_ATYPE_AAC, 0, 0x20, 48000, 1920},     {FMT_ATYPE_AAC, 0, 0x20, 44100, 2089},
        {FMT_ATYPE_AC3, 0, 0x50, 48000, 2880},     {FMT_ATYPE_IMA_ADPCM, 1024, 0x60, 32000, 5740},
        {FMT_ATYPE_PCM, 2048, 0x70, 48000, 1920},  {FMT_ATYPE_PCM, 0x400, 0, 48000, 1920},
        {FMT_ATYPE_NONE, 0, 0x20, 48000, 1},       {FMT_ATYPE_AAC, 0, 0x20, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " rate " << c.rate);
        EXPECT_EQ(pv_audio_codec_type(c.tag, c.block), c.codec);
        EXPECT_EQ(pv_audio_frame_ticks(c.tag, c.rate), c.ticks);
    }
}

// HDMI carries the sound coded 0xb only when the AC-3 output mode (the fifth parameter byte) is 7.
TEST(plyr_video_audio, hdmi_coding_follows_the_ac3_output_mode)
{
    sound_dec_params_t p = SOUND_DEC_PARAMS_DEFAULT;
    for (const uint8_t mode : {0, 1, 2, 6, 8}) {
        p.b[4] = mode;
        EXPECT_EQ(pv_hdmi_coding(p), 0u) << int(mode);
    }
    p.b[4] = 7;
    EXPECT_EQ(pv_hdmi_coding(p), 0xbu);
}

} // namespace plyr_video_audio_test
