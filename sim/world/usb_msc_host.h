// The built-in host's mass-storage side: a SCSI initiator over the Bulk-Only Transport, as a PC's
// storage driver drives a USB disk (command block wrapper, data phase, status wrapper, reset
// recovery), with a raw mode that sends any command block wrapper as it stands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/world/usb_host.h"

namespace sim {

struct usb_csw {
    uint32_t signature = 0, tag = 0, residue = 0;
    uint8_t status = 0xff;
    bool stalled = false; // the data phase ended with a stall (cleared before the status)
};

class usb_scsi_initiator {
public:
    usb_scsi_initiator(usb_host& host, const usb_device_info& info) : host_(host), info_(info) {}

    // One command: the CBW, the data phase in its direction (in: up to length bytes into data;
    // out: data sent), the CSW. 0 when a CSW came back, < 0 on a transport failure.
    int command(std::span<const uint8_t> cdb, uint8_t lun, bool in, uint32_t length, std::vector<uint8_t>& data,
                usb_csw& csw);
    // The CBW of the next command, with its fields as given (flags byte whole).
    std::vector<uint8_t> make_cbw(std::span<const uint8_t> cdb, uint8_t lun, uint8_t flags, uint32_t length);
    // Any bytes as the command block wrapper: the bulk OUT's result.
    int raw_cbw(std::span<const uint8_t> bytes);
    // Reads a CSW (after a raw CBW): 0, or the bulk IN's result.
    int read_csw(usb_csw& csw);
    // Bulk-Only Mass Storage Reset, then the halts of both bulk endpoints cleared.
    int reset_recovery();
    int get_max_lun(uint8_t& lun);
    // Class request with any fields: the control transfer's result.
    int class_request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                      std::vector<uint8_t>& data);
    uint32_t last_tag() const { return tag_; }

private:
    // The status wrapper read with the result rc into r: a stall cleared and read again, then parsed.
    int take_csw(int rc, std::vector<uint8_t>& r, usb_csw& csw);

    usb_host& host_;
    usb_device_info info_;
    uint32_t tag_ = 0x1000;
};

// SCSI command blocks.
std::vector<uint8_t> scsi_rw10(uint8_t opcode, uint32_t lba, uint16_t blocks);

} // namespace sim
