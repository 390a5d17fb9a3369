#include "src/mw/audio/audio_dec_info.h"

#include <array>

namespace {

constexpr uint32_t INPUT_BLOCK = 4096;
// By type >> 4: PCM, -, AAC, MPEG audio, -, AC-3, IMA ADPCM, -.
constexpr std::array<uint32_t, 8> SAMPLES_PER_FRAME = {1024, 0, 1024, 1152, 0, 1536, 2041, 0};

} // namespace

uint32_t audio_dec_frame_samples(uint32_t type, uint32_t form)
{
    if (form == 1)
        return INPUT_BLOCK;
    const uint32_t i = type >> 4;
    return i < SAMPLES_PER_FRAME.size() ? SAMPLES_PER_FRAME[i] : 0;
}
