// The sound player's set-up rules: feed sizes by codec, HDMI output rates, AC-3 channels and the
// bitstream buffer's frames.
#include "src/mw/player/sound_setup.h"

#include <gtest/gtest.h>

namespace sound_setup_test {

// Checks the set-up rules with tables of inputs and expected results, calling the rule under test
// once for each row. The tests share no state and need neither the DSP nor a running player, so
// their order does not matter. Messages in the loops print the row's input, which tells the
// failing row apart.
TEST(sound_setup, feed_sizes_by_codec)
{
    struct Case {
        uint32_t type, refill, initial;
    };
    // Types are plain numbers, so renumbering a codec shows up here if its sizes differ. AAC and
    // the default case share 8 and 16.
    const Case cases[] = {{0, 32, 64}, {32, 8, 16}, {48, 8, 64}, {80, 16, 32}, {96, 32, 64}, {1, 8, 16}, {255, 8, 16}};
    for (const Case& c : cases) {
        const sound_feed_t f = sound_feed_of(c.type);
        EXPECT_EQ(f.refill, c.refill) << c.type;
        EXPECT_EQ(f.initial, c.initial) << c.type;
    }
}

TEST(sound_setup, hdmi_output_rates)
{
    struct Case {
        uint32_t in, out;
        bool known;
    };
    // The unmapped 96000 gets the same rate as 24000; only known tells them apart.
    const Case cases[] = {{8000, 48000, true},  {12000, 48000, true}, {16000, 48000, true}, {24000, 48000, true},
                          {11025, 44100, true}, {22050, 44100, true}, {32000, 32000, true}, {44100, 44100, true},
                          {48000, 48000, true}, {96000, 48000, false}, {0, 48000, false}};
    for (const Case& c : cases) {
        const sound_rate_t r = sound_hdmi_rate(c.in);
        EXPECT_EQ(r.rate, c.out) << c.in;
        EXPECT_EQ(r.known, c.known) << c.in;
    }
}

TEST(sound_setup, ac3_channels_and_hdmi_coding)
{
    struct Case {
        uint8_t mode, lfe;
        uint32_t ch;
    };
    // The LFE adds one to each base count: 5 to 6, 2 to 3 and 1 to 2.
    const Case cases[] = {{0, 0, 2}, {2, 0, 2}, {1, 0, 1}, {7, 0, 5}, {7, 1, 6}, {0, 1, 3}, {1, 1, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(sound_ac3_channels(c.mode, c.lfe), c.ch) << int(c.mode) << "/" << int(c.lfe);
    // Code 11 needs both AC-3 and mode 7, so each condition is dropped in turn.
    EXPECT_EQ(sound_hdmi_coding(true, 7), 11u);
    EXPECT_EQ(sound_hdmi_coding(true, 2), 0u);
    EXPECT_EQ(sound_hdmi_coding(false, 7), 0u);
}

TEST(sound_setup, buffer_frames)
{
    struct Case {
        uint32_t free, largest, reserve, frames;
    };
    // A frame costs 4096 + 16 = 4112 bytes. The third row is one byte short of an eleventh frame,
    // and 1 << 24 would hold 4080 without the cap.
    const Case cases[] = {
        {1u << 24, ~0u, 0, 64},                 // plenty: at most 64
        {4112 * 10, ~0u, 0, 10},                // whole frames of the room
        {4112 * 10 + 4111, ~0u, 0, 10},
        {1u << 24, 4112 * 3, 0, 3},             // the largest-buffer setting bounds it
        {4112 * 10, ~0u, 4112 * 4, 6},          // less the reserve
        {4112, ~0u, 8192, 0},                   // a reserve above the room leaves nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(sound_buffer_frames(c.free, c.largest, c.reserve), c.frames) << c.free << " " << c.reserve;
}

} // namespace sound_setup_test
