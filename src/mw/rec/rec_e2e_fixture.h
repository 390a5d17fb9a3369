// The camera as the recorder's whole-flow tests need it, in process: a card image in the socket,
// the DSP booted in encode mode on the board (sensor, microphone), storage, the audio service and
// the middleware registered as start-up registers them, movie names from the DCF on D:; the
// recorder then driven through the media API's calls as the application drives it. And the
// checks a user would make on the card afterwards: ffprobe, ffmpeg, mediainfo and fsck.fat.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/comsvc/app_msg.h"

namespace sim {
class sd_card;
}

namespace rec_e2e {

struct options {
    uint64_t card_sectors = 512 * 1024; // 256 MB
    // A file of this many bytes copied onto the card before it goes in (0: none).
    uint64_t filler_bytes = 0;
    double mic_hz = 1000, mic_dbfs = -12; // what the microphone hears (mic_hz 0: silence)
    // The recordings' index in the raw index area (held in memory here), as the camera's start-up
    // chooses it, instead of index files beside the movies on the card.
    bool raw_index = false;
};

// Runs body in a harness task on the camera described above; name is the test's own (it names
// the card image, which stays for the checks after the run).
void run(const std::string& name, const std::function<void()>& body, const options& opt = {});

std::string card_image();
sim::sd_card* card();

// The application messages the middleware posted, oldest first.
std::vector<hmsg_t>& events();
size_t count(hmsg_t code);
// Waits (simulated time, 10 ms steps) until code has been posted more than `already` times.
bool wait_event(hmsg_t code, uint32_t timeout_ms, size_t already = 0);

// The movie pipeline set up as the car recorder sets it: MP4 on the card through the async
// stream, the temporary index file, the rate control (RATE_BPS), the largest size limit, GOP
// M 1 N 15, split mode and length limit; the encoder records' defaults and the input's video
// mode (set_size) otherwise.
inline constexpr uint32_t RATE_BPS = 2000000;
void configure_movie(uint32_t split_mode, uint32_t length_s);
// After the card came back: the DCF finds its names on it again, as the application's card
// handler has it do.
void reattach_card();
// A card file removed through the file system (a filler making room).
void remove_file(const char16_t* path);

// The picture size of the movie being recorded, as the engine set stream 0 up.
struct size {
    int width = 0, height = 0;
};
size movie_size();

// The pipeline's state (0 idle, 1 preview, 5 recording).
int state();
// VMP_config to target 1 (preview) or 5 (record), waiting for the transition; then the state.
int go(int target);
// Waits (simulated time) until the pipeline reaches state; false on the time-out.
bool wait_state(int want, uint32_t timeout_ms);

// The picture size the tests record at: small, so the DSP model codes a long recording quickly.
inline constexpr int WIDTH = 640, HEIGHT = 360;
// The application's VIN mode command (0xba00203b) on the movie pipeline: the input switched to
// that mode and its video mode taken; the command's answer.
int set_vin_mode(uint16_t mode);
// The movie pipeline made current (idle unless one was), the input's video mode taken (0xba00200b:
// the rates the sensor gives), and the size of its stream 0 as the application's encode
// configuration sets it (WIDTH x HEIGHT, 16:9).
void set_size();

// ---- what a user checks on the card ------------------------------------------------------------

// The movie files on the card (MP4 and AVI), "/DCIM/..." in name order (card image taken as it
// is now).
std::vector<std::string> movies(const std::string& image);
// A card file copied to the host; its path.
std::string host_copy(const std::string& image, const std::string& card_path, const std::string& as);

struct stream_info {
    std::string codec;
    int width = 0, height = 0;
    std::string rate;         // r_frame_rate, "30000/1001"
    int sample_rate = 0, channels = 0;
    double duration = 0;
};
struct file_info {
    stream_info video, audio;
    int streams = 0;
    double duration = 0;      // the container's
    std::string first_video_type; // "I" with key_frame 1 for an IDR: "1,I"
    int first_slice_nal = 0;      // NAL unit type of the first coded slice: 5 for an IDR
    std::string decode_errors;    // ffmpeg -v error -xerror ... -f null -: empty when clean
    // mediainfo --Output=JSON: the general duration, the video format, size and frame rate, the
    // audio format, rate and channels.
    double mi_duration = 0;
    std::string mi_video_format;
    int mi_width = 0, mi_height = 0;
    double mi_frame_rate = 0;
    std::string mi_audio_format;
    int mi_audio_rate = 0, mi_audio_channels = 0;
    // AtomicParsley -T: its tree, and whether the top-level boxes run back to back to the last byte.
    std::string atoms;
    bool atoms_ok = false;
};
file_info probe(const std::string& host_file);

struct checked_file {
    std::string name;
    file_info info;
};
// Every movie on the card copied out and probed, in name order.
std::vector<checked_file> check_card(const std::string& image, const std::string& tag);
// A file a player takes: one H.264 stream of width x height and one AAC stream of 48 kHz, 2
// channels, decoded without an error, starting on an IDR, sound and picture ending together
// (within one AAC frame), mediainfo agreeing, and AtomicParsley walking its boxes to its end.
void expect_plays(const checked_file& f, int width, int height);
// The recording's rate (the sensor's 29.97 frames a second) and one GOP of 15 frames, with a
// little room for the tools' rounding.
inline constexpr const char* RATE = "30000/1001";
inline constexpr double GOP_SECONDS = 15 * 1001.0 / 30000 + 0.05;

// fsck.fat -n: its output, empty-of-complaints when clean.
bool fsck_clean(const std::string& image, std::string* out = nullptr);

std::string sh(const std::string& cmd);

} // namespace rec_e2e
