// The microphone in front of the audio codec: what it hears reaches the I2S receive side as one
// 32-bit word per channel (the sample in the low half), kept a little ahead of the link so the
// link never runs dry: a tone, the samples of a file, or silence.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/clock.h"

namespace sim {

class i2s_model;

// What the converter in front of the link makes of the microphone on each channel: the factor by
// which it passes it (0: silence). Without one, both channels pass unchanged.
struct mic_channel_gain {
    double left = 1, right = 1;
};
using mic_front = std::function<mic_channel_gain()>;

class microphone {
public:
    explicit microphone(i2s_model& link, mic_front front = {});
    ~microphone();
    microphone(const microphone&) = delete;
    microphone& operator=(const microphone&) = delete;

    // A sine of hz at a peak level in dBFS on both channels.
    void tone(double hz, double dbfs);
    // Interleaved stereo 16-bit samples at 48 kHz, played once, then silence.
    void play(std::vector<int16_t> stereo);
    void off();
    // The codec's clock off by ppm: the link moves its frames that much faster.
    void drift(int32_t ppm);

private:
    void top_up();
    void schedule();

    enum class source { off, tone, samples };
    i2s_model& link_;
    mic_front front_;
    source src_ = source::off;
    double hz_ = 0, amp_ = 0;
    uint64_t phase_ = 0; // frames of the tone made so far
    std::vector<int16_t> samples_;
    size_t at_ = 0;
    event_id ev_ = 0;
};

} // namespace sim
