// One recording on a simulated camera for the recorder's benchmark: a fresh machine with a card,
// the audio pipeline hearing a tone, the DSP booted for encoding, and the movie kind's instance
// configured through its commands; the recording is set up, started and stopped as the movie
// state handler does, and the mux-manager task writes its files onto the card.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace rec_bench {

struct session_options {
    uint32_t seconds = 300;               // simulated length of the recording
    uint16_t width = 1920, height = 1080;
    uint32_t bitrate = 8000000;           // average, bit/s
    uint8_t M = 1, N = 30;                // no B pictures, a GOP a second
    uint8_t idr_distance = 30;            // pictures from one IDR to the next
    uint32_t length_limit_s = 60;         // a file every minute (split mode 3)
    uint64_t card_sectors = 3u << 21;     // 3 GB
    int encoder_threads = 2;
    bool sound = true;                    // AAC beside the pictures
    bool trace = false;                   // a progress line a simulated second on stderr
    // When set, the card image as a power cut at the end of the recording leaves it (the movie
    // being written without its moov) is copied here just before the stop.
    std::string cut_image;
    double tone_hz = 1000, tone_dbfs = -20;
    // Every picture the DSP hands its encoder, as I420 planes (the untimed run that keeps them).
    std::function<void(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v)> tap;
};

struct session_result {
    bool ok = false;
    std::string error;
    double wall_s = 0;        // from the start of the encoders until the last file is closed
    uint32_t files = 0;       // movie files left on the card
    uint64_t bytes = 0;       // their total size
    uint32_t pictures = 0;    // pictures the DSP coded
    std::string card_image;   // where the card is (the caller removes it)
};

// The recording's settings, as the ffmpeg side copies them.
struct movie_settings {
    uint32_t M, N, idr_interval;
    uint32_t fps_num, fps_den;
    uint32_t audio_rate, audio_channels;
};
movie_settings settings_of(const session_options& opt);

session_result record(const std::string& name, const session_options& opt);

} // namespace rec_bench
