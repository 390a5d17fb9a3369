// Parsing the E-EDID into the sink record: the base block's descriptors, then the CEA-861
// extensions (video, audio and vendor-specific data blocks, HDMI 1.4 3D fields, detailed timings).
//
// A data block is taken only when it ends before the detailed-timing area of its block, and a
// detailed timing only when all its 18 bytes lie before the checksum byte; the vendor-specific
// block's optional fields are read only as far as its own length reaches. An EDID that breaks
// these bounds is refused (edid_status 18) with what was stored so far kept.
#include <cstddef>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/peripheral/edid/edid.h"

namespace {

constexpr uint8_t EDID_HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
constexpr uint8_t HDMI_OUI[3] = {0x03, 0x0c, 0x00};
constexpr unsigned DTD_SIZE = 18;
constexpr unsigned BLOCK_END = 127; // the checksum byte
constexpr uint8_t TAG_AUDIO = 1, TAG_VIDEO = 2, TAG_VENDOR = 3;

// With a single extension the CEA data is in block 1. With more, block 1 is the block map and the
// CEA blocks start at block 2, so ext_single must be right before this is called.
const uint8_t* cea_block(const hdmi_sink_t* sink, int selector)
{
    if (selector == 2)
        return sink->blk3;
    return sink->ext_single ? sink->ext1 : sink->blk2;
}

// The ranges include the 100 and 200 Hz formats of the 50 Hz family. 33 is listed alone because it
// is 25 Hz, while its neighbours 32 and 34 are 24 and 30 Hz.
bool fifty_hz_vic(unsigned v)
{
    return (v >= 17 && v <= 31) || v == 33 || (v >= 37 && v <= 45) || (v >= 52 && v <= 55);
}

// The data-block area of a CEA block: [4, d). d = 0 means the block has neither data blocks nor
// detailed timings; 1-3 and anything past the checksum are malformed.
bool dtd_offset_ok(unsigned d) { return d == 0 || (d >= 4 && d <= BLOCK_END); }

// True when the block carries a vendor-specific data block with the HDMI OUI (the first one).
bool hdmi_signature(const uint8_t* b)
{
    const unsigned d = b[2];
    if (!dtd_offset_ok(d))
        return false;
    for (unsigned off = 4; off < d;) {
        const unsigned len = b[off] & 0x1f;
        // The block's last byte is at off + len and must lie before d. With d = 10 and off = 4, a
        // length of 5 ends at 9 and passes; a length of 6 is refused.
        if (off + len >= d)
            return false;
        // The length test comes first so that the comparison stays inside the block.
        if ((b[off] >> 5) == TAG_VENDOR)
            return len >= 3 && std::memcmp(&b[off + 1], HDMI_OUI, 3) == 0;
        off += len + 1;
    }
    return false;
}

// Text ends at 0x0a or after 13 characters; the fourteenth byte of the buffer stays zero as the
// terminator.
void print_text(const uint8_t* desc)
{
    char text[14] = {};
    for (unsigned i = 0; i < 13 && desc[5 + i] != 0x0a; ++i)
        text[i] = char(desc[5 + i]);
    printk("%s", text);
}

// Only logs; nothing goes into the record. first marks the slot where bit 1 of base byte 24
// promises a preferred timing, so reaching here with that bit set means the promise was not kept.
void monitor_descriptor(const hdmi_sink_t* sink, const uint8_t* desc, bool first)
{
    if (first && (sink->base[24] & 0x02))
        printk("Prefered timing is invalid");
    printk("Try the monitor descriptors");
    if (desc[1] != 0 || desc[4] != 0) {
        printk("This is not a monitor descriptor");
        return;
    }
    const uint8_t tag = desc[3];
    switch (tag) {
    case 0xff: printk("Monitor serial no"); print_text(desc); break;
    case 0xfe: printk("Ascii string"); print_text(desc); break;
    case 0xfd: printk("Monitor range limits"); print_text(desc); break;
    case 0xfc: printk("Monitor name"); print_text(desc); break;
    case 0xfb: printk("Additinal color point data"); break;
    case 0xfa: printk("Additinal standard timing descriptor"); break;
    case 0x10: printk("Dummy descriptor"); break;
    default:
        printk(tag > 0x10 ? "Undefined" : "Manufacturer defined descriptors");
        break;
    }
}

// The HDMI fields of a vendor-specific data block b[0..len]; p is the index of the HDMI video
// byte. Nothing past b[len] is read.
void parse_hdmi_video(hdmi_sink_t* sink, const uint8_t* b, unsigned len, unsigned p)
{
    // Both the video byte and the length byte after it must lie inside the block.
    if (p + 1 > len)
        return;
    sink->hdmi_video = b[p];
    sink->hdmi_len = b[p + 1];
    // The top three bits count HDMI VICs, at most 7, which is the size of hdmi_vics; the low five
    // count the 3D bytes after them. 0x45 means two VICs and five 3D bytes.
    const unsigned vic_len = sink->hdmi_len >> 5;
    unsigned left3d = sink->hdmi_len & 0x1f;
    unsigned q = p + 2;
    std::memset(sink->hdmi_vics, 0, sizeof sink->hdmi_vics);
    for (unsigned i = 0; i < vic_len && q <= len; ++i, ++q)
        sink->hdmi_vics[i] = b[q];
    // Cuts the 3D length to what the block really holds, b[len] being the last readable byte. With
    // len = 16, q = 14 and a claimed 5, three bytes remain.
    if (q + left3d > len + 1)
        left3d = q > len ? 0 : len + 1 - q;
    if (sink->hdmi_video & 0x80) {
        const unsigned multi = (sink->hdmi_video >> 5) & 3;
        if (multi == 0 || multi == 3) {
            sink->struct_all_3d = 0;
            sink->mask_3d = 0;
        } else if (multi == 1 && left3d >= 2) {
            sink->struct_all_3d = uint16_t(b[q] << 8 | b[q + 1]);
            sink->mask_3d = 0;
            // The shared mask replaces each slot's structures, so it has to be applied before the
            // per-VIC list below adds its own bits.
            for (unsigned i = 0; i < SINK_VICS; ++i)
                hdmi_sink_set_3d_struct(sink, i, sink->struct_all_3d);
            q += 2;
            left3d -= 2;
        } else if (multi == 2 && left3d >= 4) {
            sink->struct_all_3d = uint16_t(b[q] << 8 | b[q + 1]);
            sink->mask_3d = uint16_t(b[q + 2] << 8 | b[q + 3]);
            // Bit i of the second mask selects slot i: 0x0005 gives the structures to slots 0 and
            // 2 and clears the others.
            for (unsigned i = 0; i < SINK_VICS; ++i)
                hdmi_sink_set_3d_struct(sink, i, ((sink->mask_3d >> i) & 1) ? sink->struct_all_3d : 0);
            q += 4;
            left3d -= 4;
        }
    }
    unsigned stored = 0;
    // Each entry names a VIC slot in the high nibble and a structure in the low one. Structures 8
    // and up take a second byte with the detail in its high nibble: 0x18 0x10 is slot 1, structure
    // 8, detail 1. If that second byte is missing, the list ends.
    while (left3d > 0) {
        const unsigned order = b[q] >> 4, structure = b[q] & 0xf;
        unsigned detail = 0, used = 1;
        if (structure >= 8) {
            if (left3d < 2)
                break;
            detail = b[q + 1] >> 4;
            used = 2;
        }
        // The raw list keeps the first ten entries; later ones still reach the VIC slots through
        // hdmi_sink_add_3d.
        if (stored < SINK_3D_ORDER) {
            sink->vic_order_3d[2 * stored] = b[q];
            sink->vic_order_3d[2 * stored + 1] = used == 2 ? b[q + 1] : 0;
            ++stored;
        }
        hdmi_sink_add_3d(sink, order, structure, detail);
        q += used;
        left3d -= used;
    }
}

// b points at the header byte, so b[len] is the last payload byte and the payload indexes start at
// 1. Each optional field is checked against len before it is read.
void parse_vsdb(hdmi_sink_t* sink, const uint8_t* b, unsigned len)
{
    std::memset(sink->vsdb, 0, sizeof sink->vsdb);
    std::memcpy(sink->vsdb, b + 1, len < 5 ? len : 5);
    // A block too short for the OUI and the address has its OUI bytes overwritten with 0xff;
    // address bytes that were not supplied stay zero.
    if (len < 5) {
        printk("Illegal length!");
        std::memset(sink->vsdb, 0xff, 3);
    }
    if (len < 6) {
        printk("No extension fields in VSDB");
        return;
    }
    for (unsigned i = 0; i < 3 && 6 + i <= len; ++i)
        sink->vsdb_ext[i] = b[6 + i];
    if (len < 8)
        return;
    const uint8_t flags = b[8];
    // The position of the HDMI video byte depends on which latency pairs are present: 9 with none,
    // 11 with bit 7 set, 13 with bits 7 and 6 set. Bit 6 counts only together with bit 7.
    unsigned p = 9;
    if (flags & 0x80) {
        for (unsigned i = 0; i < 2 && p <= len; ++i, ++p)
            sink->latency[i] = b[p];
        if (flags & 0x40)
            for (unsigned i = 2; i < 4 && p <= len; ++i, ++p)
                sink->latency[i] = b[p];
    }
    if (flags & 0x20)
        parse_hdmi_video(sink, b, len, p);
}

} // namespace

// Takes the header flags, then walks the data blocks, then the detailed timings. Capabilities are
// ORed in and timings appended, so a second CEA block adds to the first. On a refusal the flags
// and the blocks already walked stay in the record.
int hdmi_parse_cea(hdmi_sink_t* sink, int selector)
{
    const uint8_t* b = cea_block(sink, selector);
    const uint8_t flags = b[3];
    if (flags & 0x80)
        printk("Underscan");
    if (flags & 0x40) {
        sink->audio_caps |= 0x0d;
        printk("Basic audio");
    }
    if (flags & 0x20) {
        sink->color_caps |= 0x02;
        printk("YCbCr 4:4:4");
    }
    if (flags & 0x10) {
        sink->color_caps |= 0x04;
        printk("YCbCr 4:2:2");
    }
    const unsigned d = b[2];
    if (!dtd_offset_ok(d)) {
        sink->edid_status = EDID_BAD_DATA_BLOCK;
        return -1;
    }
    for (unsigned off = 4; off < d;) {
        const unsigned len = b[off] & 0x1f, tag = b[off] >> 5;
        if (off + len >= d) {
            sink->edid_status = EDID_BAD_DATA_BLOCK;
            return -1;
        }
        const uint8_t* db = b + off;
        if (tag == TAG_AUDIO) {
            // Audio descriptors are three bytes each, and an incomplete last one is skipped. They
            // are only checked for the log; audio_caps isn't changed here.
            for (unsigned i = 1; i + 2 <= len; i += 3) {
                const unsigned fmt = (db[i] >> 3) & 0x0f;
                if (fmt == 0 || fmt > 8)
                    printk("reserved");
            }
        } else if (tag == TAG_VIDEO) {
            for (unsigned i = 1; i <= len; ++i) {
                const uint8_t v = db[i];
                // The slot is the VIC's position in this data block, which is what the 3D fields
                // refer to. The slot keeps bit 7, while the timing lookup needs the bare code:
                // 0x90 is stored as is and added as VIC 16.
                hdmi_sink_set_vic(sink, i - 1, v);
                hdmi_sink_add_vic(sink, v & 0x7f);
                const unsigned vic = v & 0x7f;
                // Each bit of need_interlaced stands for an interlaced format not yet seen: bit 0
                // for VIC 6 or 7, bit 1 for 21 or 22. Bits still set at the end make
                // hdmi_parse_edid consider adding the format itself.
                if (vic == 6 || vic == 7)
                    sink->need_interlaced &= uint8_t(~1u);
                if (vic == 21 || vic == 22)
                    sink->need_interlaced &= uint8_t(~2u);
                sink->fifty_hz = fifty_hz_vic(vic) ? 1 : 0;
            }
        } else if (tag == TAG_VENDOR) {
            parse_vsdb(sink, db, len);
        }
        off += len + 1;
    }
    // Without this return, the loop below would start at offset 0 and read the block header as a
    // timing.
    if (d == 0)
        return 0;
    // From d = 4, timings can start at 4, 22, 40, 58, 76 and 94; the next, at 112, would run past
    // the checksum byte.
    for (unsigned off = d; off + DTD_SIZE <= BLOCK_END; off += DTD_SIZE) {
        // A zero pixel clock is padding and ends the list.
        if (b[off] == 0 && b[off + 1] == 0)
            break;
        hdmi_sink_add_dtd(b + off, sink);
        if (sink->ext_single && off > 108)
            break;
    }
    return 0;
}

// Expects the blocks already in the record and edid_status set to EDID_OK; any other status stops
// the parse, and a bad header replaces it. Timings go into free entries, so the table should start
// out zeroed.
void hdmi_parse_edid(hdmi_sink_t* sink)
{
    sink->need_interlaced = 3;
    sink->ext_single = 0;
    if (std::memcmp(sink->base, EDID_HEADER, sizeof EDID_HEADER) != 0) {
        sink->edid_status = EDID_BAD_HEADER;
        return;
    }
    if (sink->edid_status != EDID_OK)
        return;
    if (sink->base[18] != 1 || sink->base[19] < 3)
        sink->edid_status = EDID_OLD_VERSION;
    printk("EDID version %d.%d", sink->base[18], sink->base[19]);
    if (sink->edid_status != EDID_OK)
        return;

    // Offsets count from the start of the record, not of the block. base sits at 9, so these run
    // from 47 to 61.
    for (unsigned i = 0; i < 8; ++i)
        sink->std_timing_ref[i] = uint32_t(offsetof(hdmi_sink_t, base) + 38 + 2 * i);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned off = 54 + DTD_SIZE * i;
        sink->desc_ref[i] = uint32_t(offsetof(hdmi_sink_t, base) + off);
        const uint8_t* desc = sink->base + off;
        // A nonzero pixel clock means a detailed timing. The first descriptor without one is
        // logged and ends the scan.
        if (desc[0] != 0 || desc[1] != 0) {
            hdmi_sink_add_dtd(desc, sink);
            continue;
        }
        monitor_descriptor(sink, desc, i == 0);
        break;
    }

    const unsigned count = sink->base[126];
    if (count == 0) {
        sink->edid_status = EDID_NO_EXTENSION;
        return;
    }
    if (count == 1) {
        // Must be set before hdmi_parse_cea, which picks ext1 over blk2 by it.
        sink->ext_single = 1;
        if (hdmi_parse_cea(sink, 1) != 0)
            return;
        if (hdmi_signature(sink->ext1))
            sink->sink_kind = SINK_HDMI;
        else
            sink->edid_status = EDID_NO_HDMI;
    } else {
        // With several extensions, block 1 has to be a block map, tag 0xf0.
        if (sink->ext1[0] != 0xf0) {
            sink->edid_status = EDID_BLOCK_MAP;
            return;
        }
        bool first = true;
        // count includes the block map, and the record holds only two blocks after it, so a count
        // of 4 still parses just two.
        for (unsigned k = 0; k < count - 1 && k < 2; ++k) {
            const uint8_t* blk = k == 0 ? sink->blk2 : sink->blk3;
            if (blk[0] != 0x02)
                continue;
            if (hdmi_parse_cea(sink, int(k + 1)) != 0)
                return;
            // Only the first CEA block found has to carry the HDMI signature. If blk2 has another
            // tag, the check moves on to blk3.
            if (first) {
                first = false;
                if (!hdmi_signature(blk)) {
                    sink->edid_status = EDID_NO_HDMI;
                    return;
                }
                sink->sink_kind = SINK_HDMI;
            }
        }
    }
    // Adds VIC 6 when the sink listed neither 6 nor 7; VIC 21 also needs fifty_hz.
    if (sink->need_interlaced & 1)
        hdmi_sink_add_vic(sink, 6);
    if ((sink->need_interlaced & 2) && sink->fifty_hz)
        hdmi_sink_add_vic(sink, 21);
}

// Fills the first entry whose active width or height is zero. When all 32 are taken, the timing is
// dropped without an error.
void hdmi_sink_add_dtd(const uint8_t* d, hdmi_sink_t* sink)
{
    for (hdmi_timing_entry_t& e : sink->timings) {
        if (e.h_active != 0 && e.v_active != 0)
            continue;
        e = hdmi_timing_entry_t{};
        e.pclk = uint16_t(d[0] | d[1] << 8);
        // High nibbles supply bits 8 to 11: d[2] = 0x80 with d[4] = 0x71 gives 0x780, or 1920, and
        // d[3] = 0x18 takes the low nibble to become 0x118, or 280.
        e.h_active = uint16_t(d[2] | (d[4] & 0xf0) << 4);
        e.h_blank = uint16_t(d[3] | (d[4] & 0x0f) << 8);
        e.v_active = uint16_t(d[5] | (d[7] & 0xf0) << 4);
        e.v_blank = uint16_t(d[6] | (d[7] & 0x0f) << 8);
        // d[11] holds two extra bits for each of four fields; the shifts bring them to bits 8 and
        // 9 for the horizontal values and bits 4 and 5 for the vertical ones.
        e.h_sync_off = uint16_t(d[8] | (d[11] & 0xc0) << 2);
        e.h_sync_w = uint16_t(d[9] | (d[11] & 0x30) << 4);
        e.v_sync_off = uint16_t((d[10] >> 4) | (d[11] & 0x0c) << 2);
        e.v_sync_w = uint16_t((d[10] & 0x0f) | (d[11] & 0x03) << 4);
        e.h_size_mm = uint16_t(d[12] | (d[14] & 0xf0) << 4);
        e.v_size_mm = uint16_t(d[13] | (d[14] & 0x0f) << 8);
        e.h_border = d[15];
        e.v_border = d[16];
        e.interlaced = d[17] >> 7;
        e.stereo = (d[17] >> 5) & 3;
        e.sync_type = (d[17] >> 3) & 3;
        // Matched last, because the lookup works on the entry just filled in.
        e.vic = hdmi_match_timing(&e);
        return;
    }
}

// Overwrites edid_status whatever the result, so a status left by the parse must be read before
// calling this. The sync offset tells apart formats of equal size, such as 1080p at 60 Hz (88) and
// at 50 Hz (528).
int hdmi_sink_find_timing(hdmi_sink_t* sink, uint16_t h_active, uint16_t v_active, uint16_t h_sync_off,
                          uint8_t interlaced)
{
    sink->edid_status = EDID_OK;
    for (unsigned i = 0; i < SINK_TIMINGS; ++i) {
        const hdmi_timing_entry_t& e = sink->timings[i];
        if (e.h_active == h_active && e.v_active == v_active && e.h_sync_off == h_sync_off &&
            e.interlaced == interlaced)
            return int(i);
    }
    sink->edid_status = EDID_NO_TIMING;
    return -1;
}

void hdmi_sink_set_vic(hdmi_sink_t* sink, unsigned slot, uint8_t vic)
{
    // VICs past the sixteenth get no slot, though hdmi_parse_cea still passes them to
    // hdmi_sink_add_vic.
    if (slot >= SINK_VICS)
        return;
    sink->vics[slot].vic = vic;
    printk("VIC[%d] = 0x%02x", int(slot), unsigned(vic));
}

void hdmi_sink_set_3d_struct(hdmi_sink_t* sink, unsigned slot, uint16_t mask)
{
    if (slot >= SINK_VICS)
        return;
    sink->vics[slot].struct_3d = mask;
    printk("VIC[%d].v3d_struct_modes = 0x%04x", int(slot), unsigned(mask));
}

// Adds to the slot's masks where hdmi_sink_set_3d_struct replaces them. Only structures 8 and up
// carry a detail.
void hdmi_sink_add_3d(hdmi_sink_t* sink, unsigned slot, unsigned s, unsigned d)
{
    if (slot >= SINK_VICS)
        return;
    hdmi_vic_slot_t& v = sink->vics[slot];
    v.struct_3d = uint16_t(v.struct_3d | (1u << s));
    if (s < 8)
        return;
    // Indexed by the detail value: 0 sets all eight bits, 1 the lower four, 6 the upper four, and
    // the rest one bit each. Values above 10 leave detail_3d unchanged.
    static constexpr uint16_t DETAIL_BITS[11] = {0xff, 0x0f, 0x01, 0x02, 0x04, 0x08, 0xf0, 0x10, 0x20, 0x40, 0x80};
    if (d < 11)
        v.detail_3d = uint16_t(v.detail_3d | DETAIL_BITS[d]);
}

uint8_t hdmi_sink_get_color_caps(const hdmi_sink_t* sink) { return sink->color_caps; }

uint32_t hdmi_sink_get_audio_caps(const hdmi_sink_t* sink)
{
    const uint32_t caps = sink->audio_caps;
    printk("Audio cap = 0x%.8x", unsigned(caps));
    return caps;
}

uint16_t hdmi_sink_phys_addr(const hdmi_sink_t* sink) { return uint16_t(sink->vsdb[3] << 8 | sink->vsdb[4]); }

// Makes header, data and checksum add up to 0 modulo 256. Type 0x82, version 2, length 13 and
// all-zero data sum to 0x91, so the checksum is 0x6f. The length is capped at 28 for the sum, the
// size of the data array.
void hdmi_infoframe_checksum(hdmi_infoframe_t* f)
{
    unsigned sum = f->type + f->version + f->length;
    const unsigned n = f->length < 28 ? f->length : 28;
    for (unsigned i = 0; i < n; ++i)
        sum += f->data[i] & 0xff;
    f->checksum = uint16_t((0x100 - (sum & 0xff)) & 0xff);
}
