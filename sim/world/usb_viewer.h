// A PC's webcam viewer on the camera's USB socket: the video class's requests and its isochronous
// stream over the built-in host, run from the lines of a command file, what the camera answered
// written to another and the pictures it streamed to files.
//
// The command file, one command a line ('#' starts a comment; numbers in C notation):
//   control TYPE REQUEST VALUE INDEX LENGTH [HEX]   a control transfer (HEX: the OUT data stage)
//   stream INTERFACE ALT PICTURES FILE              the interface set to the alternate setting, the
//                                                   pictures put together from the payloads of the
//                                                   first isochronous IN endpoint and written one
//                                                   after the other to FILE (relative: beside the
//                                                   command file), then the interface set back to 0
//   stream INTERFACE ALT PICTURES FILE from-open    the same, the first payload after the open
//                                                   taken as a picture's start (a stream the camera
//                                                   starts at the open, such as H.264, whose first
//                                                   picture carries the parameter sets)
//   record INTERFACE ALT MILLISECONDS FILE          the interface set to the alternate setting,
//                                                   the packets of the first isochronous IN
//                                                   endpoint in that much of the camera's time
//                                                   written back to back to FILE (a microphone's
//                                                   PCM), then the interface set back to 0
//   wait SECONDS                                    the camera's time passes (a fraction too:
//                                                   0.25 is a quarter of a second)
// Answers: "control 0x21 0x1 0x200 0x500: rc 0" (an IN request adds "data HEX"), "stream 1 1 5
// a.mjpeg: 5 pictures, the first 0.40 s after the open" (the camera's time from the alternate
// setting to the first whole picture), "record 1 1 500 a.pcm: 48000 bytes in 500 packets, the
// first within 0.07 s of the open" (the camera's time from the alternate setting to the end of the
// 64 service intervals that brought the first sound), "bad line: ..." for a line that is not a command.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "sim/world/usb_host.h"

namespace sim {

class usb_viewer {
public:
    usb_viewer(usb_host& host, std::filesystem::path commands, std::filesystem::path answers);

    // Waits for the camera, enumerates it and runs the commands (on a host thread); 0, or < 0 when
    // the camera never came or went away.
    int run();
    void stop() { stop_ = true; }

private:
    std::string run_line(const std::string& line);
    std::string wait(const std::string& said, sim_time span);
    std::string stream(uint16_t iface, uint16_t alt, uint32_t pictures, const std::filesystem::path& file,
                       bool from_open);
    std::string record(uint16_t iface, uint16_t alt, uint32_t ms, const std::filesystem::path& file);
    uint8_t iso_in_endpoint() const;

    usb_host& host_;
    usb_device_info info_;
    std::filesystem::path commands_, answers_;
    std::atomic<bool> stop_{false};
};

} // namespace sim
