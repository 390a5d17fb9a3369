// The camera's screens as the world sees them: frames of 8-bit RGB that the video output composes,
// photographed as PNG by the monitor and the scenario ("snapshot lcd shot.png") and, on request,
// recorded as a YUV4MPEG2 video that ffmpeg and most players read.
//
// The launcher names the screens' source once the machine is built; a snapshot before that (or
// of a machine without a video output) is a clear error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct screen_frame {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb; // w * h * 3, rows packed
};

// Writes frame as an 8-bit RGB PNG; false with a message in error.
bool screen_write_png(const screen_frame& frame, const std::string& path, std::string& error);

// Composes the screen named which ("lcd", "tv", "hdmi") into out; false when there is none.
using screen_source = std::function<bool(const std::string& which, screen_frame& out)>;

// The camera's screens on its one video output. The output feeds the HDMI sink while the
// transmitter sends TMDS to a plugged sink (the display code has put the panel in standby then),
// else the LCD panel and the TV jack. A screen the output does not feed is dark, a black frame of
// the size it last showed (640 x 360 before it showed anything).
class screen_outputs {
public:
    // hdmi_fed: the transmitter sends to a plugged sink; vout composes the video output.
    bool compose(const std::string& which, bool hdmi_fed, const std::function<bool(screen_frame&)>& vout,
                 screen_frame& out);

private:
    struct size {
        int w = 640, h = 360;
    };
    size panel_, hdmi_;
};
void screen_set_source(screen_source source);
bool screen_snapshot(const std::string& which, const std::string& path, std::string& error);

// A YUV4MPEG2 recording at 30000/1001 frames a second; the first frame fixes the size and later
// frames of another size are scaled to it.
class screen_recorder {
public:
    screen_recorder() = default;
    ~screen_recorder() { close(); }
    screen_recorder(const screen_recorder&) = delete;
    screen_recorder& operator=(const screen_recorder&) = delete;

    bool open(const std::string& path, std::string& error);
    bool is_open() const { return f_ != nullptr; }
    void add(const screen_frame& frame);
    void close();
    uint64_t frames() const { return frames_; }

private:
    std::FILE* f_ = nullptr;
    int w_ = 0, h_ = 0;
    uint64_t frames_ = 0;
    std::vector<uint8_t> yuv_;
};

} // namespace sim
