// The camera as the player's whole-flow tests need it, in process: a card with the test's movies
// in the socket, the DSP booted in decode mode on the board, storage, the audio service and the
// middleware registered as start-up registers them; the player then driven through the media
// API's calls as the playback applets drive it. What the DSP decoded is kept with the simulated
// time it came out at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/comsvc/app_msg.h"

namespace play_e2e {

struct card_file {
    std::string name; // on the card; folders separated by '/'
    std::string host; // the host file copied there
};

struct options {
    uint64_t card_sectors = 128 * 1024; // 64 MB
    std::vector<card_file> files;
    bool keep_planes = true; // false: the pictures' times and sizes only (long runs)
    bool luma_means = false; // each picture's mean luma kept (with or without its planes)
    bool nand = false;       // a blank flash chip in the socket: drives A and G come up on it
};

void run(const std::string& name, const std::function<void()>& body, const options& opt = {});

// Inside a run: HDMI as video output 0, a television (the built-in EDID) plugged on the socket,
// checked, 720p60 configured with the video layer on.
void hdmi_on();

// The card image of the last run (it stays after the run for the checks).
const std::string& card_image();
// The application messages the middleware posted, oldest first.
std::vector<hmsg_t>& events();
size_t count(hmsg_t code);
// Waits (simulated time, 10 ms steps) until code has been posted more than `already` times.
bool wait_event(hmsg_t code, uint32_t timeout_ms, size_t already = 0);
uint32_t now_ms();

// A decoded picture: its planes, its size, when it came out, (after hash_pictures) its MD5 as
// ffmpeg's framemd5 prints it, and its mean luma when asked for.
struct picture {
    std::string planes;
    int w, h;
    uint32_t ms;
    std::string md5;
    double luma_mean = 0; // with options::luma_means
};
std::vector<picture>& pictures();
// Fills every kept picture's md5 (ffmpeg reads them back as raw video) and drops the planes.
void hash_pictures();

// ffmpeg's framemd5 of a host file's video, one hash a frame; and of any input ffmpeg reads.
std::vector<std::string> framemd5(const std::string& host);
std::vector<std::string> framemd5_of(const std::string& input);
// A clip made by ffmpeg on the host: testsrc of that size and rate, seconds long, x264 with a
// fixed GOP and no B pictures, AAC sound at audio_rate when audio, the picture through ffmpeg's
// filters vf first when given; its host path.
std::string make_clip(const std::string& name, int w, int h, int fps, double seconds, int gop, bool audio,
                      int audio_rate = 48000, const std::string& vf = "");
// The ISO demuxer's GOP-table entry for such a clip (through the media API).
void set_gop_entry(const std::string& host, int gop);

// D:\name of a card file (folders separated by a backslash).
std::u16string card_path(const std::string& name);

std::string sh(const std::string& cmd);
std::string host_dir();

} // namespace play_e2e
