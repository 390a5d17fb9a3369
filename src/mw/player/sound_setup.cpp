// The sound player's set-up rules (see the header).
#include "src/mw/player/sound_setup.h"

#include <algorithm>

// Plain lookups and arithmetic without shared state, in which an unlisted codec or rate gets a
// default rather than an error.
sound_feed_t sound_feed_of(uint32_t type)
{
    switch (type) {
    case FMT_SND_PCM: return {32, 64};
    case FMT_SND_AAC: return {8, 16};
    case FMT_SND_MPEG: return {8, 64};
    case FMT_SND_AC3: return {16, 32};
    case FMT_SND_IMA_ADPCM: return {32, 64};
    default: return {8, 16};
    }
}

sound_rate_t sound_hdmi_rate(uint32_t file_rate)
{
    switch (file_rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000: return {48000, true};
    case 11025:
    case 22050: return {44100, true};
    case 32000:
    case 44100:
    case 48000: return {file_rate, true};
    default: return {48000, false};
    }
}

uint32_t sound_ac3_channels(uint8_t mode, uint8_t lfe)
{
    // Modes other than 1 and 7 count as two channels; mode 7 with the LFE gives 5 + 1 = 6.
    uint32_t ch = mode == 1 ? 1 : mode == 7 ? 5 : 2;
    if (lfe)
        ++ch;
    return ch;
}

uint32_t sound_buffer_frames(uint32_t pool_free, uint32_t largest, uint32_t reserve)
{
    const uint32_t room = std::min(pool_free, largest);
    // Must come before the unsigned subtraction: 4112 less 8192 would wrap and end as 64 frames.
    if (room <= reserve)
        return 0;
    return std::min((room - reserve) / (SOUND_FRAME_BYTES + SOUND_DESC_BYTES), SOUND_FRAMES_MAX);
}
