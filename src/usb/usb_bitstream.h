// The bitstream transfer function: a host program polls the camera with 32-byte command blocks on
// the bulk OUT pipe and takes a 16-byte response for each on the bulk IN pipe. Through it the host
// signals the application, reboots the camera or presses a key, and serves the camera's file
// requests: camera code opens, reads, writes, sizes, seeks and closes files that live on the host,
// one request at a time, carried out by "usb_bitstream_tsk" after the host's next poll.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t BSC_CMD_MAGIC = 0x55434d44, BSC_RSP_MAGIC = 0x55525350;
inline constexpr uint32_t BSC_CMD_BYTES = 32, BSC_RSP_BYTES = 16;
inline constexpr uint32_t BSC_CMD_POLL = 0x1000f, BSC_CMD_SIGNAL = 0x1000, BSC_CMD_REBOOT = 0x2000,
                          BSC_CMD_KEY = 0x3000, BSC_CMD_PING = 0xf000;
// What the camera asks of the host (the response code of a poll).
inline constexpr uint32_t BSC_REQ_NONE = 0, BSC_REQ_OPEN = 1, BSC_REQ_WRITE = 2, BSC_REQ_READ = 3, BSC_REQ_CLOSE = 4,
                          BSC_REQ_SIZE = 5, BSC_REQ_SEEK = 6, BSC_REQ_READ_ALT = 7;
// Application messages of the host's commands 0x1000 and 0x3000.
inline constexpr uint32_t BSC_MSG_SIGNAL = 0x40001, BSC_MSG_KEY = 0x40002;
inline constexpr int BSC_ERR_TASK = -10437;
// The name bytes that go on the wire.
inline constexpr uint32_t BSC_NAME_WIRE = 16, BSC_NAME_MAX = 128;

struct bsc_command_t {
    uint32_t command;
    uint32_t params[6];
};
// A block of exactly 32 bytes with the command magic; false for anything else.
bool bsc_command_decode(std::span<const uint8_t> block, bsc_command_t* out);
void bsc_response_encode(uint32_t code, uint32_t arg1, uint32_t arg2, std::span<uint8_t, BSC_RSP_BYTES> out);

// The class table row's start: the sample class's descriptors with the bitstream class driver.
int usb_bitstream_class_start();
// The class driver's start and stop (the class manager calls them on SET_CONFIGURATION and
// detach); a second stop does nothing.
int usb_bitstream_start();
int usb_bitstream_stop();
bool usb_bitstream_running();
// The file request waiting for the host's next poll (tests read it).
uint32_t usb_bitstream_waiting_request();
// Forgets the class (tests start a new machine).
void usb_bitstream_reset();

// File operations on the host, for camera code. Each waits for the host to carry it out; a
// transfer that failed, a stopped class or a host that went away returns -1.
int32_t usbfile_open(const char* name, const char* mode); // the host's file id
int usbfile_write(const void* buffer, uint32_t length, uint32_t file_id);
int usbfile_read(void* buffer, uint32_t length, uint32_t file_id);
int usbfile_read_alt(void* buffer, uint32_t length, uint32_t file_id);
int64_t usbfile_size(uint32_t file_id);
int usbfile_close(uint32_t file_id);
int usbfile_seek(uint32_t file_id);
