// The speaker behind the audio codec, recorded: what the I2S transmit side plays, taken every few
// milliseconds of simulated time and written as a 16-bit stereo WAV at the rate the codec's
// clocks give (so a wrong clock set-up is heard as a wrong pitch).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/machine/clock.h"

namespace sim {

class i2s_model;

class speaker_recorder {
public:
    speaker_recorder(i2s_model& link, const std::string& path);
    ~speaker_recorder(); // takes what is left and finishes the file
    speaker_recorder(const speaker_recorder&) = delete;
    speaker_recorder& operator=(const speaker_recorder&) = delete;
    bool ok() const { return f_ != nullptr; }

private:
    void take();
    void schedule();
    void write_header();

    i2s_model& link_;
    std::FILE* f_ = nullptr;
    uint32_t rate_ = 0;
    uint64_t data_bytes_ = 0;
    event_id ev_ = 0;
};

} // namespace sim
