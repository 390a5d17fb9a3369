// Reading the E-EDID: the base block, then its extensions, each checked by its checksum.
#include <cstddef>

#include "src/comsvc/printk.h"
#include "src/peripheral/edid/edid.h"

namespace {

constexpr uint8_t CABLE_NO_SINK = 0x10;

// Returns -1 so hdmi_read_eedid can record the failure and leave in one statement. Blocks already
// stored in the record stay there.
int checksum_failed(hdmi_sink_t* sink)
{
    sink->edid_status = EDID_CHECKSUM;
    sink->cable_state = CABLE_NO_SINK;
    return -1;
}

} // namespace

// Adds the 128 bytes modulo 256. An intact block gives 0, because its last byte is chosen to
// complete the sum: if the first 127 add up to 0x90, that byte is 0x70.
uint8_t hdmi_block_sum(const uint8_t* block)
{
    uint8_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum = uint8_t(sum + block[i]);
    return sum;
}

// read_block must fill 128 bytes and return their sum; a nonzero low byte counts as failure. Each
// reference is set after its block has passed, and holds an offset into the record, so it still
// fits a copy of the record.
int hdmi_read_eedid(hdmi_sink_t* sink, edid_block_reader read_block)
{
    sink->color_caps |= 1;
    uint8_t segment = 0;
    if (read_block(0, 0, sink->base) & 0xff) {
        if (read_block(1, 0, sink->base) & 0xff) {
            printk("E-EDID chksum error at segment pointer 0x%x \t\t\t\toffset 0x%x", 1u, 0u);
            return checksum_failed(sink);
        }
        segment = 1;
    }
    sink->base_ref = offsetof(hdmi_sink_t, base);
    const unsigned count = sink->base[126];
    if (count == 0)
        return 0;
    if (read_block(segment, 128, sink->ext1) & 0xff) {
        if (segment == 0)
            printk("E-EDID chksum error at segment pointer \t\t\t\t\t0x%x offset 0x%x", unsigned(segment), 128u);
        else
            printk("E-EDID chksum error at \t\t\t\t\t\tsegment pointer 0x%x offset \t\t\t\t\t\t0x%x",
                   unsigned(segment), 128u);
        return checksum_failed(sink);
    }
    // A lone extension is taken as the CEA block; with two or more, the first is taken as the
    // block map.
    if (count == 1) {
        sink->cea_ref = offsetof(hdmi_sink_t, ext1);
        return 0;
    }
    sink->map_ref = offsetof(hdmi_sink_t, ext1);
    if (count > 4)
        return 0;
    // Blocks 2 and 3 are kept for the parse; block 4 (a fourth extension) is only checked, in a
    // scratch block of its own rather than over block 2.
    uint8_t scratch[128];
    for (unsigned n = 2; n <= count; ++n) {
        uint8_t* dest = n == 2 ? sink->blk2 : n == 3 ? sink->blk3 : scratch;
        // Two blocks share a 256-byte segment: block 3 is segment 1, offset 128, and block 4 is
        // segment 2, offset 0.
        const uint8_t seg = uint8_t(n / 2);
        const uint8_t off = uint8_t((n % 2) * 128);
        if (read_block(seg, off, dest) & 0xff) {
            if (n % 2 == 0)
                printk("E-EDID chksum error at \t\t\t\t\tsegment pointer 0x%x offset 0x%x", unsigned(seg), 128u * n);
            else
                printk("E-EDID chksum error at segment \t\t\t\t\t\tpointer 0x%x offset 0x%x", unsigned(seg), 128u * n);
            return checksum_failed(sink);
        }
        if (n == 2)
            sink->blk2_ref = offsetof(hdmi_sink_t, blk2);
        if (n == 3)
            sink->blk3_ref = offsetof(hdmi_sink_t, blk3);
    }
    return 0;
}
