// A PC's image-tuning tool on the camera's USB socket: it speaks the tuning class's bulk protocol
// (command block, acknowledgement, data blocks, reply) over the built-in host, running the
// commands of a text file and writing what the camera answered to another.
//
// The command file, one command a line ('#' starts a comment; codes and arguments in C notation):
//   get CODE ARG SIZE       a block of SIZE bytes read from the camera
//   set CODE ARG HEX        the bytes written as one block (two hex digits a byte)
//   act CODE ARG            a command without a data phase
// Each line gives one answer line: "get 0x30e 0: ack 0 reply 0 data 0a00..." (the data in hex),
// "set 0x30f 0: ack 0 reply 0", "act 0x108 1: ack 0 reply 0"; "ack N" alone for a refused command,
// "reply -" when none came, "bad line" for a line that is not a command.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/world/usb_host.h"

namespace sim {

class usb_tuner {
public:
    usb_tuner(usb_host& host, std::filesystem::path commands, std::filesystem::path answers);

    // Waits for the camera, enumerates it and runs the commands (on a host thread); 0, or < 0 when
    // the camera never came or a transfer broke off.
    int run();
    void stop() { stop_ = true; }

    // One command line run: its answer line.
    std::string run_line(const std::string& line);

private:
    bool out(const std::vector<uint8_t>& b);
    bool in(std::vector<uint8_t>& b, size_t max, sim_time within);
    int64_t ack();
    std::string reply();

    usb_host& host_;
    usb_device_info info_;
    std::filesystem::path commands_, answers_;
    std::atomic<bool> stop_{false};
};

} // namespace sim
