// HDMI's audio as the players set it: the transmitter's clock regeneration and coding follow the
// sound a pipe plays while VOUT 0 is HDMI, and go back to 48 kHz, coding 0, when it is done.
#pragma once

#include <cstdint>

// What a pipe last set the transmitter to; it is programmed again only when that changes.
struct plyr_hdmi_audio_t {
    uint32_t rate;
    uint32_t coding;
};
inline constexpr plyr_hdmi_audio_t PLYR_HDMI_AUDIO_IDLE = {48000, 0};

// VOUT 0's device is an HDMI output.
bool plyr_vout0_hdmi();
// On HDMI: programs coding and rate when they differ from kept, and wakes the audio task. On
// another output nothing is programmed and kept becomes idle (a later HDMI output starts there).
void plyr_hdmi_audio_set(plyr_hdmi_audio_t& kept, uint32_t coding, uint32_t rate);
// A display reconfiguration sets the transmitter back to 48 kHz itself: only remembered.
inline void plyr_hdmi_audio_reset(plyr_hdmi_audio_t& kept) { kept = PLYR_HDMI_AUDIO_IDLE; }
