// The PC side of the bootloader's USB download, over the camera's USB host socket (dashcam
// --usb-host PATH): command blocks, images and responses as the download protocol has them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace usbdl {

inline constexpr uint32_t CMD_MAGIC = 0x55434d44;
inline constexpr uint32_t RSP_MAGIC = 0x55525350;

// Bulk transfers to and from the device's first bulk pair.
class bulk_pipe {
public:
    virtual ~bulk_pipe() = default;
    virtual bool send(const std::vector<uint8_t>& data) = 0;
    virtual bool receive(std::vector<uint8_t>& data, uint32_t max) = 0;
};

class client final : public bulk_pipe {
public:
    ~client();
    // Connects, waits for the device (wall milliseconds) and enumerates it.
    bool open(const std::string& socket_path, int wait_ms, std::string& error);
    bool command(uint32_t cmd, uint32_t p2 = 0, uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0);
    bool send(const std::vector<uint8_t>& data) override;
    // The 16-byte response as four words; false when none came or its magic is wrong.
    bool response(std::array<uint32_t, 4>& words);
    bool receive(std::vector<uint8_t>& data, uint32_t max) override;

private:
    bool call(uint8_t op, uint8_t ep, const std::vector<uint8_t>& out, uint32_t len, std::vector<uint8_t>& in);
    int fd_ = -1;
    uint8_t bulk_out_ = 0, bulk_in_ = 0;
};

// The PC side of the camera's bitstream class: polls the camera and carries out its file
// requests on the files of one folder (names without a folder part; 'r' opens to read, 'w' to
// write anew, 'a' to append; a file that cannot be opened gets id 0), until idle_polls polls in a
// row found nothing to do. What it did goes to log, a line each. false when the camera stopped
// answering.
struct bitstream_stats {
    int requests = 0;
    uint64_t bytes_in = 0, bytes_out = 0; // from the camera, to the camera
};
bool serve_bitstream(bulk_pipe& c, const std::string& folder, int idle_polls, std::vector<std::string>& log,
                     bitstream_stats& stats);

// The download: with host_driven, the target (and, with exec, the jump) are set by command 0 and
// the mode is left at the end; otherwise the camera runs "usbdl ADDRESS" and knows its target.
// The response's status: 0 good, 1 refused or CRC mismatch; -1 when the transfer failed.
int download(client& c, const std::vector<uint8_t>& image, uint32_t address, bool host_driven, bool exec);

} // namespace usbdl
