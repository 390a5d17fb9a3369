// The built-in host's SCSI initiator over the Bulk-Only Transport.
#include "sim/world/usb_msc_host.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {
// In little-endian order the command signature goes out as 55 53 42 43, "USBC" in ASCII.
constexpr uint32_t CBW_SIG = 0x43425355, CSW_SIG = 0x53425355;
void put_le32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}
uint32_t get_le32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}
} // namespace

// SCSI fields are big-endian, unlike the wrapper around them: block 0x12345 becomes 00 01 23 45,
// and 128 blocks become 00 80.
std::vector<uint8_t> scsi_rw10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

// Each call takes a new tag, the first being 0x1001, so last_tag() gives that of the wrapper built
// last, whether or not it was sent.
std::vector<uint8_t> usb_scsi_initiator::make_cbw(std::span<const uint8_t> cdb, uint8_t lun, uint8_t flags,
                                                  uint32_t length)
{
    std::vector<uint8_t> c(31, 0);
    put_le32(c, 0, CBW_SIG);
    put_le32(c, 4, ++tag_);
    put_le32(c, 8, length);
    c[12] = flags;
    c[13] = lun;
    // A longer command block is cut at 16 bytes, which end exactly at the wrapper's 31st byte.
    c[14] = uint8_t(std::min<size_t>(cdb.size(), 16));
    for (size_t i = 0; i < c[14]; ++i)
        c[15 + i] = cdb[i];
    return c;
}

int usb_scsi_initiator::raw_cbw(std::span<const uint8_t> bytes) { return host_.bulk_out(info_.bulk_out, bytes, false); }

int usb_scsi_initiator::read_csw(usb_csw& csw)
{
    std::vector<uint8_t> r;
    return take_csw(host_.bulk_in(info_.bulk_in, r, 13), r, csw);
}

// Gives the bulk IN's error if it failed, or -5 when the wrapper is not 13 bytes long. Signature
// and tag are passed on as received, for the caller to compare.
int usb_scsi_initiator::take_csw(int rc, std::vector<uint8_t>& r, usb_csw& csw)
{
    if (rc == USB_HOST_STALL) {
        // A stalled status stage is cleared and read once more, as the transport prescribes.
        host_.clear_halt(info_.bulk_in);
        rc = host_.bulk_in(info_.bulk_in, r, 13);
    }
    if (rc < 0)
        return rc;
    if (r.size() != 13)
        return -5;
    csw.signature = get_le32(r, 0);
    csw.tag = get_le32(r, 4);
    csw.residue = get_le32(r, 8);
    csw.status = r[12];
    return 0;
}

// Queues two stages, or three when length is not zero, and reads from their results how far the
// command got. A zero return means only that a status wrapper came back; the command's own outcome
// is in csw.status.
int usb_scsi_initiator::command(std::span<const uint8_t> cdb, uint8_t lun, bool in, uint32_t length,
                                std::vector<uint8_t>& data, usb_csw& csw)
{
    // After a transport failure the caller then sees status 0xff, not the result of an earlier
    // command.
    csw = usb_csw{};
    const auto cbw = make_cbw(cdb, lun, in ? 0x80 : 0x00, length);
    std::vector<uint8_t> out, status;
    if (length && !in) {
        // Padded with zeros or cut to length in a copy, so the data phase carries what the wrapper
        // announced and the caller's buffer stays as it was.
        out = data;
        out.resize(length);
    }
    // The command, its data and its status as one run of transfers; a stalled data stage is
    // cleared before the status is read.
    std::array<usb_host::step_fn, 3> stages;
    std::array<int, 3> rcs{};
    size_t n = 0;
    stages[n++] = host_.bulk_out_step(info_.bulk_out, cbw, false);
    if (length)
        stages[n++] = in ? host_.bulk_in_step(info_.bulk_in, data, length)
                         : host_.bulk_out_step(info_.bulk_out, out, false);
    stages[n++] = host_.bulk_in_step(info_.bulk_in, status, 13);
    const size_t ran = host_.transfers(std::span(stages.data(), n), std::span(rcs.data(), n));
    if (rcs[0] < 0)
        return rcs[0];
    // With a data phase there are three stages, so two run means the data stage was the last and
    // failed. Without one, two is the full count, hence the test of length.
    if (length && ran == 2) {
        if (rcs[1] != USB_HOST_STALL)
            return rcs[1];
        // A stalled data phase is no transport failure: the device still owes its status, which is
        // read once the halt is cleared.
        csw.stalled = true;
        host_.clear_halt(in ? info_.bulk_in : info_.bulk_out);
        return read_csw(csw);
    }
    // The status result is rcs[2] with a data phase and rcs[1] without.
    return take_csw(rcs[n - 1], status, csw);
}

// Setup fields are little-endian: a value of 0x0102 is sent as 02 01.
int usb_scsi_initiator::class_request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                                      std::vector<uint8_t>& data)
{
    const std::array<uint8_t, 8> s = {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                                      uint8_t(length), uint8_t(length >> 8)};
    return host_.control(s, data);
}

int usb_scsi_initiator::reset_recovery()
{
    std::vector<uint8_t> none;
    const int rc = class_request(0x21, 0xff, 0, 0, 0, none);
    if (rc < 0)
        return rc;
    // Both halts are cleared even if the first attempt fails; the bulk IN's error is the one
    // reported when both do.
    const int a = host_.clear_halt(info_.bulk_in);
    const int b = host_.clear_halt(info_.bulk_out);
    return a < 0 ? a : b;
}

// The byte is the highest unit number, not a count: 0 means one unit. On failure lun keeps its old
// value.
int usb_scsi_initiator::get_max_lun(uint8_t& lun)
{
    std::vector<uint8_t> d;
    const int rc = class_request(0xa1, 0xfe, 0, 0, 1, d);
    if (rc < 0)
        return rc;
    if (d.size() != 1)
        return -5;
    lun = d[0];
    return 0;
}

} // namespace sim
