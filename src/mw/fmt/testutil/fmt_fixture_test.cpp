// The recording the muxer tests read: what the encoders and the extra-data service put into the
// objects is what the fixture says it recorded, frame for frame, with each stream's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"

namespace {

namespace fx = fmt_fixture;

struct taken {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> pts, types;
    bool ended = false;
};

// Everything an object holds, oldest first, read in place and removed.
taken drain(int obj)
{
    taken t;
    while (iavobj_get(obj)->filled > 0) {
        const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        if (bits_info_len(*d) == 0xffffffu) {
            t.ended = true;
        } else {
            t.frames.push_back(fx::ring_bytes(obj, d->start_addr, bits_info_len(*d)));
            t.pts.push_back(d->pts);
            t.types.push_back(d->len_type & 7);
        }
        EXPECT_EQ(iavobj_remove_next_frame(obj), 0);
    }
    return t;
}

struct recording_case {
    const char* name;
    uint32_t rate_num, rate_den;
    fx::sound audio;
    uint32_t srate, channels;
    int texts;
    uint16_t M;
    double fps;
};

const recording_case RECORDINGS[] = {
    {"ntsc_aac_stereo_two_texts", 30000, 1001, fx::sound::aac, 48000, 2, 2, 1, 29.97},
    {"pal_ima_mono", 25, 1, fx::sound::ima_adpcm, 44100, 1, 0, 1, 25.0},
    {"ntsc60_aac_mono_one_text_m3", 60000, 1001, fx::sound::aac, 44100, 1, 1, 3, 59.94},
};

TEST(fmt_fixture, a_recording_reaches_the_objects_as_recorded)
{
    for (const recording_case& c : RECORDINGS) {
        SCOPED_TRACE(c.name);
        fx::run(std::string("rec_") + c.name, [&] {
            fx::recording_options o;
            o.width = 320, o.height = 192;
            o.rate_num = c.rate_num, o.rate_den = c.rate_den;
            o.audio = c.audio, o.srate = c.srate, o.channels = c.channels;
            o.text_tracks = c.texts;
            o.M = c.M;
            o.sound_seconds = 4;
            fx::recording rec(o);
            rec.start();
            dly_tsk(2000);
            rec.stop();
            dly_tsk(200);

            // Video: the coded pictures in order, an IDR first, then the end.
            const taken v = drain(rec.video_object());
            EXPECT_TRUE(v.ended);
            ASSERT_FALSE(v.frames.empty());
            EXPECT_EQ(v.frames, rec.coded());
            EXPECT_EQ(v.types.front(), 1u);
            EXPECT_NEAR(double(v.frames.size()), 2.0 * c.fps, c.fps * 0.2);

            // Sound: the frames at the sound's own pace, stamped from 0 on the 90 kHz clock.
            const taken a = c.audio == fx::sound::none ? taken{} : drain(rec.audio_object());
            if (c.audio != fx::sound::none) {
                EXPECT_TRUE(a.ended);
                EXPECT_EQ(a.frames, rec.audio_frames());
                const uint32_t spf = rec.samples_per_audio_frame();
                ASSERT_GT(spf, 0u);
                const double per_sec = double(c.srate) / spf;
                EXPECT_NEAR(double(a.frames.size()), 2.0 * per_sec, per_sec * 0.2);
                ASSERT_GE(a.pts.size(), 2u);
                EXPECT_EQ(a.pts[0], 0u);
                EXPECT_EQ(a.pts[1], uint32_t(uint64_t(spf) * 90000 / c.srate));
                if (c.audio == fx::sound::aac) // raw frames: no ADTS sync word in front
                    EXPECT_FALSE(a.frames[0][0] == 0xff && (a.frames[0][1] & 0xf0) == 0xf0);
                else
                    EXPECT_EQ(a.frames[0].size(), size_t(c.channels) * ((spf - 1) * 4 / 8 + 4));
            }

            // Text: one record every 100 ms, numbered, stamped by the service.
            for (int t = 0; t < c.texts; ++t) {
                const taken x = drain(rec.text_object(t));
                EXPECT_TRUE(x.ended);
                EXPECT_EQ(x.frames, rec.text_records(t));
                ASSERT_GE(x.frames.size(), 18u);
                EXPECT_LE(x.frames.size(), 22u);
                const std::string want = "track " + std::to_string(t) + " record 000001";
                EXPECT_EQ(std::string(x.frames[1].begin(), x.frames[1].end()), want);
                EXPECT_EQ(x.pts[1] - x.pts[0], 9000u);
            }
        });
    }
}

} // namespace

namespace {

// Each machine's encoder rings start empty: a frame put into a fresh machine's object lies at its
// ring's start, whatever an earlier machine of the same program wrote into an object of the same
// number and place, there with a ring as large or larger (written past the smaller one's end).
TEST(fmt_fixture, each_machine_writes_its_rings_from_their_start)
{
    const std::vector<uint8_t> big(300u << 10, 0x5a);
    const std::vector<uint8_t> aud{0, 0, 0, 1, 9, 0xf0};
    uint32_t first_start = 0;
    int first_id = 0;
    fx::run("rings_first", [&] {
        first_id = fx::encoder_object(IAVOBJ_VID_ENC, 4u << 20, 64);
        first_start = iavobj_get_bits_start(first_id);
        for (int i = 0; i < 5; ++i)
            fx::put_frames(first_id, {{big, uint32_t(i), 3}});
    });
    for (const uint32_t size : {4u << 20, 1u << 20}) {
        SCOPED_TRACE(size);
        fx::run("rings_next", [&] {
            const int id = fx::encoder_object(IAVOBJ_VID_ENC, size, 64);
            ASSERT_EQ(id, first_id);
            ASSERT_EQ(iavobj_get_bits_start(id), first_start) << "the case needs the same object in the same place";
            fx::put_frames(id, {{aud, 7, 1}});
            const bits_info_t* d = iavobj_peek_next_frame(id, 1);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->start_addr, first_start);
            EXPECT_EQ(fx::ring_bytes(id, d->start_addr, 6), aud);
            // Leave the ring written well past the next machine's end.
            for (int i = 0; i < 3; ++i)
                fx::put_frames(id, {{big, uint32_t(i), 3}});
        });
    }
}

} // namespace
