// The IFD writers: each enabled row of a table becomes one entry in the header buffer, its value
// inline or, when it takes more than four bytes, in the data area at the TIFF offset the entry
// holds. Rows in their built-in state take their values from the picture record, the exposure
// information and the system's own texts.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/mw_wstr.h"

namespace {

// The TIFF offset of the next out-of-line value: the data area follows the header area, and TIFF
// offsets count from the "MM" 12 bytes into APP1.
uint32_t data_offset(const exifmux_inst_t* in)
{
    // Taken before the value is written, since writing moves dat.pos. With a 512-byte header area
    // and 24 data bytes already out, the offset is 24 + 512 - 12 = 524.
    return uint32_t(in->dat.pos - in->dat.start) + exifmux_state().hdr_size - 12;
}

void entry(exifmux_inst_t* in, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    fmt_tiff_put_entry(&in->ifd.pos, in->ifd.start, in->ifd.end, tag, type, count, value);
}

void shorts(exifmux_inst_t* in, uint16_t tag, uint32_t count, uint16_t a, uint16_t b = 0)
{
    fmt_tiff_put_entry_shorts(&in->ifd.pos, in->ifd.start, in->ifd.end, tag, TIFF_SHORT, count, a, b);
}

// A null source still takes up its n bytes, as padding, so the data area holds what the entry's
// count promises. Bytes from src bypass the byte-order table, so a row's multi-byte values must
// already stand in the file's order.
void data_bytes(exifmux_inst_t* in, const void* src, uint32_t n)
{
    if (src)
        memput_bytes(&in->dat.pos, in->dat.start, in->dat.end, n, src);
    else
        memput_padding(&in->dat.pos, in->dat.start, in->dat.end, n);
}

void data16(exifmux_inst_t* in, uint32_t v) { tiff_rw_ops.put16(&in->dat.pos, in->dat.start, in->dat.end, v); }
void data32(exifmux_inst_t* in, uint32_t v) { tiff_rw_ops.put32(&in->dat.pos, in->dat.start, in->dat.end, v); }

// An entry whose n value bytes go to the data area.
void out_of_line(exifmux_inst_t* in, uint16_t tag, uint16_t type, uint32_t count, const void* src, uint32_t n)
{
    // The entry comes first because data_bytes moves the position that data_offset reads; the
    // other way round it would point past its own value.
    entry(in, tag, type, count, data_offset(in));
    data_bytes(in, src, n);
}

void rational(exifmux_inst_t* in, uint16_t tag, uint16_t type, uint32_t num, uint32_t den)
{
    entry(in, tag, type, 1, data_offset(in));
    data32(in, num);
    data32(in, den);
}

void text(exifmux_inst_t* in, const exifmux_tag_t& r, const char* s, uint32_t len)
{
    // The row's count of bytes: the text, then NULs.
    entry(in, r.tag, r.type, r.count, data_offset(in));
    // A longer text is cut to the row, which also keeps r.count - n below from wrapping. The 12
    // bytes of SOFTWARE in a row of 20 are followed by 8 NULs.
    const uint32_t n = std::min(len, r.count);
    data_bytes(in, s, n);
    data_bytes(in, nullptr, r.count - n);
}

// A row by its type with its own count, value and data.
void by_type(const exifmux_tag_t& r, exifmux_inst_t* in)
{
    switch (r.type) {
    case TIFF_ASCII:
    case TIFF_BYTE: fmt_exifmux_put_ascii_tag(&r, in); return;
    case TIFF_UNDEFINED: fmt_exifmux_put_undefined_tag(&r, in); return;
    case TIFF_SHORT: fmt_exifmux_put_short_tag(&r, in); return;
    case TIFF_LONG:
    case TIFF_SLONG:
        if (r.count == 1)
            entry(in, r.tag, r.type, 1, r.value);
        else
            out_of_line(in, r.tag, r.type, r.count, r.data, uint32_t(exifmux_value_size(r.type, r.count)));
        return;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
        // Even one rational takes 8 bytes, so these rows keep their numbers in data and r.value is
        // not used.
        out_of_line(in, r.tag, r.type, r.count, r.data, uint32_t(exifmux_value_size(r.type, r.count)));
        return;
    default: entry(in, r.tag, r.type, r.count, r.value); return;
    }
}

// MAKE and MODEL must stay within 23 characters, since padded() copies them by their own length
// into 24 bytes.
constexpr char MAKE[] = "Tavrolinx";
constexpr char MODEL[] = "Tavrolinx QX-7";
constexpr char SOFTWARE[] = "Ver.1.0.000";

// A text filled with spaces to 23 characters and a NUL.
void padded(exifmux_inst_t* in, const exifmux_tag_t& r, const char* s)
{
    char buf[24];
    std::memset(buf, ' ', 23);
    // Copied without its NUL so that the spaces behind it survive: the 14 characters of MODEL
    // leave 9 spaces before the NUL at index 23.
    std::memcpy(buf, s, std::strlen(s));
    buf[23] = '\0';
    text(in, r, buf, sizeof buf);
}

// The file name without its drive prefix, narrowed to 8 bits.
void file_name(exifmux_inst_t* in, const exifmux_tag_t& r, const fmt_image_t* rec)
{
    // The extra zero element ends a name that fills its whole array.
    char16_t wide[FMT_NAME_CHARS + 1] = {};
    std::copy(std::begin(rec->file_name), std::end(rec->file_name), wide);
    char narrow[FMT_NAME_CHARS + 1] = {};
    wstr_to_ascii(wide, narrow);
    const size_t len = std::strlen(narrow);
    // The first three characters go whatever they are: "A:\P1.JPG" gives "P1.JPG". A name of three
    // or fewer gives an empty text.
    const char* from = len > 3 ? narrow + 3 : narrow + len;
    // count - 1 characters at most, then NULs to the row's count.
    text(in, r, from, std::min<uint32_t>(uint32_t(std::strlen(from)), r.count ? r.count - 1 : 0));
}

// The block has a fixed size, so the row's count has to be 40: 12 bytes of HEAD, two 16-bit
// numbers, three pairs of 16 and 32 bits and 6 bytes of padding, 12 + 4 + 18 + 6.
void print_im(exifmux_inst_t* in, const exifmux_tag_t& r)
{
    entry(in, r.tag, r.type, r.count, data_offset(in));
    const uint8_t* const at = in->dat.pos;
    static constexpr uint8_t HEAD[12] = {'P', 'r', 'i', 'n', 't', 'I', 'M', 0, '0', '3', '0', '0'};
    data_bytes(in, HEAD, sizeof HEAD);
    data16(in, 0);
    data16(in, 3);
    data16(in, 1);
    data32(in, 0x00220022u);
    data16(in, 10);
    data32(in, 0);
    data16(in, 11);
    // The position just past this block, counted from the start of the data area: a block begun at
    // 100 gives 140.
    data32(in, uint32_t(at - in->dat.start) + 40);
    data_bytes(in, nullptr, 6);
}

// Builds a complete IFD in the data area, 2 + 2 * 12 + 4 = 30 bytes, and the row's entry holds its
// offset. Its entries need the data cursor, so they cannot go through entry().
void interop_ifd(exifmux_inst_t* in, uint16_t tag)
{
    entry(in, tag, TIFF_LONG, 1, data_offset(in));
    data16(in, 2);
    // An ASCII value goes out as one 32-bit number, so the letters keep this order only while the
    // table's writers are big-endian.
    fmt_tiff_put_entry(&in->dat.pos, in->dat.start, in->dat.end, 0x0001, TIFF_ASCII, 4, 0x52393800u); // "R98"
    fmt_tiff_put_entry(&in->dat.pos, in->dat.start, in->dat.end, 0x0002, TIFF_UNDEFINED, 4, 0x30313030u); // "0100"
    data32(in, 0);
}

void count16(exifmux_inst_t* in, uint32_t n) { tiff_rw_ops.put16(&in->ifd.pos, in->ifd.start, in->ifd.end, n); }
void next_zero(exifmux_inst_t* in) { tiff_rw_ops.put32(&in->ifd.pos, in->ifd.start, in->ifd.end, 0); }

// The built-in value of an EXIF row in state 1; false for a row that has none.
bool exif_builtin(const exifmux_tag_t& r, const fmt_image_t* rec, uint32_t full_size, exifmux_inst_t* in)
{
    const exif_info_t& x = in->exif_info;
    const exifmux_state_t& st = exifmux_state();
    const auto rat = [&](const exif_rational_t& v) { rational(in, r.tag, r.type, v.num, v.den); };
    const auto sh = [&](uint32_t v) { shorts(in, r.tag, 1, uint16_t(v)); };
    switch (r.tag) {
    case 0x829A: rat(x.exposure_time); return true;
    case 0x829D: rat(x.fnumber); return true;
    case 0x8822: sh(x.exposure_program); return true;
    case 0x8827: sh(exifmux_snap_iso(x.iso, st.iso_snap)); return true;
    case 0x8830: sh(r.value); return true;
    case 0x8833: entry(in, r.tag, TIFF_LONG, 1, exifmux_snap_iso(x.iso, st.iso_snap)); return true;
    case 0x9003:
    case 0x9004: text(in, r, rec->date_text, EXIF_DATE_TEXT_SIZE); return true;
    case 0x9101: entry(in, r.tag, r.type, r.count, 0x01020300u); return true;
    // Bytes over an eighth of the pixel count are bits per pixel: 3,000,000 bytes at 4000 x 3000
    // give 3,000,000 / 1,500,000 = 2.
    case 0x9102: rational(in, r.tag, r.type, full_size, (rec->width >> 3) * rec->height); return true;
    case 0x9201: rat(x.shutter_speed_value); return true;
    case 0x9202: rat(x.aperture_value); return true;
    // A negative numerator goes out as its two's complement bits, -1 as 0xFFFFFFFF, so the row's
    // type has to be the signed rational.
    case 0x9204: rational(in, r.tag, r.type, uint32_t(x.exposure_bias_num), x.exposure_bias_den); return true;
    case 0x9205: rat(x.max_aperture_value); return true;
    case 0x9206: rat(x.subject_distance); return true;
    case 0x9207: sh(x.metering_mode); return true;
    case 0x9208: sh(x.light_source); return true;
    // With the mask on, only the low three bits are kept: 0x19 becomes 1.
    case 0x9209: sh(st.flash_mask ? x.flash & 7u : x.flash); return true;
    case 0x920A: rat(x.focal_length); return true;
    case 0xA000: {
        const uint8_t* v = x.flashpix_version;
        entry(in, r.tag, r.type, r.count, uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]);
        return true;
    }
    case 0xA001: sh(x.color_space); return true;
    case 0xA002: entry(in, r.tag, r.type, 1, rec->width); return true;
    case 0xA003: entry(in, r.tag, r.type, 1, rec->height); return true;
    case 0xA005: interop_ifd(in, r.tag); return true;
    case 0xA215: rat(x.exposure_index); return true;
    case 0xA217: sh(x.sensing_method); return true;
    // A lone byte must stand first in the value field, so 3 is passed as 0x03000000.
    case 0xA300: entry(in, r.tag, TIFF_UNDEFINED, 1, uint32_t(x.file_source & 0xffu) << 24); return true;
    case 0xA301: entry(in, r.tag, TIFF_UNDEFINED, 1, uint32_t(x.scene_type & 0xffu) << 24); return true;
    case 0xA401: sh(x.custom_rendered); return true;
    case 0xA402: sh(x.exposure_mode); return true;
    case 0xA403: sh(x.white_balance); return true;
    case 0xA404: rat(x.digital_zoom_ratio); return true;
    case 0xA405: sh(x.focal_length_35mm); return true;
    case 0xA406: sh(x.scene_capture_type); return true;
    case 0xA407: sh(x.gain_control); return true;
    case 0xA408: sh(x.contrast); return true;
    case 0xA409: sh(x.saturation); return true;
    case 0xA40A: sh(x.sharpness); return true;
    case 0xA40C: sh(x.subject_distance_range); return true;
    default: return false;
    }
}

} // namespace

uint16_t exifmux_snap_iso(uint16_t iso, bool snap)
{
    if (!snap)
        return iso;
    // The ranges run from 50-100 to 25600-51200. The nearer end wins, the upper one on a tie: 140
    // gives 100, 150 gives 200. A value outside them all comes back unchanged.
    for (uint32_t k = 0; k <= 9; ++k) {
        const uint32_t lo = 50u << k, hi = 2 * lo;
        if (lo <= iso && iso <= hi)
            return uint16_t(iso - lo >= hi - iso ? hi : lo);
    }
    return iso;
}

int fmt_exifmux_put_ascii_tag(const exifmux_tag_t* r, exifmux_inst_t* in)
{
    // An inline value holds its first byte in the top bits: 'A', 'B' is 0x41420000.
    if (r->count <= 4)
        entry(in, r->tag, r->type, r->count, r->value);
    else
        out_of_line(in, r->tag, r->type, r->count, r->data, r->count);
    return 0;
}

int fmt_exifmux_put_undefined_tag(const exifmux_tag_t* r, exifmux_inst_t* in) { return fmt_exifmux_put_ascii_tag(r, in); }

int fmt_exifmux_put_short_tag(const exifmux_tag_t* r, exifmux_inst_t* in)
{
    // A pair is packed with its first number in the upper half, the form tiff_get_entry returns:
    // 0x12345678 becomes 0x1234 and 0x5678.
    if (r->count == 1)
        shorts(in, r->tag, 1, uint16_t(r->value));
    else if (r->count == 2)
        shorts(in, r->tag, 2, uint16_t(r->value >> 16), uint16_t(r->value & 0xffffu));
    else
        out_of_line(in, r->tag, r->type, r->count, r->data, r->count * 2);
    return 0;
}

int fmt_exifmux_put_ifd0(const fmt_image_t* rec, exifmux_inst_t* in)
{
    const exifmux_state_t& st = exifmux_state();
    // The count goes out ahead of the rows, so n_ifd0 must equal the number of rows not switched
    // off; both IFD pointers below are worked out from it too.
    count16(in, st.n_ifd0);
    for (const exifmux_tag_t& r : exifmux_table(EXIF_T_IFD0)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        const bool builtin = r.state == EXIF_TAG_BUILTIN;
        // These tags are settled before the state is looked at, so a value configured for one of
        // them is not used.
        switch (r.tag) {
        case 0x0100: entry(in, r.tag, TIFF_LONG, 1, rec->width); continue;
        case 0x0101: entry(in, r.tag, TIFF_LONG, 1, rec->height); continue;
        case 0x0132: text(in, r, rec->date_text, EXIF_DATE_TEXT_SIZE); continue;
        // The EXIF IFD follows IFD0: 8 bytes of TIFF header, 2 of count, 12 an entry and 4 for the
        // next-IFD link, so 11 entries give 14 + 132 = 146. This function does not write the link,
        // but its 4 bytes must be there.
        case 0x8769: entry(in, r.tag, TIFF_LONG, 1, 14 + 12 * uint32_t(st.n_ifd0)); continue;
        // The GPS IFD lies behind the EXIF IFD, whose count and link add 6: with 11 and 30
        // entries, 20 + 12 * 41 = 512.
        case 0x8825: entry(in, r.tag, TIFF_LONG, 1, 20 + 12 * (uint32_t(st.n_ifd0) + st.n_exif)); continue;
        case 0xC4A5: print_im(in, r); continue;
        default: break;
        }
        if (builtin) {
            switch (r.tag) {
            case 0x010E: file_name(in, r, rec); continue;
            case 0x010F: padded(in, r, MAKE); continue;
            case 0x0110: padded(in, r, MODEL); continue;
            case 0x0131: text(in, r, SOFTWARE, sizeof SOFTWARE); continue;
            case 0x011A:
            case 0x011B: rational(in, r.tag, r.type, 72, 1); continue;
            default: break;
            }
        }
        by_type(r, in);
    }
    return 0;
}

int fmt_exifmux_put_exif_ifd(const fmt_image_t* rec, uint32_t full_size, exifmux_inst_t* in)
{
    // Must come before the loop, as exif_builtin reads in->exif_info. Information given with the
    // picture takes the place of the lookup by index.
    if (rec->exif_info_given)
        std::memcpy(&in->exif_info, rec->exif_info, sizeof(exif_info_t));
    else
        img_get_exif_info_shot(rec->exif_info_index, &in->exif_info);
    const exifmux_state_t& st = exifmux_state();
    const uint32_t version = exifmux_exif_version();
    count16(in, st.n_exif);
    for (const exifmux_tag_t& r : exifmux_table(EXIF_T_EXIF)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        // A row skipped here writes no entry, so n_exif must already leave it out. Only a
        // configured row is reported.
        if (exifmux_needs_0230(r.tag) && version < EXIF_VERSION_0230) {
            if (r.state == EXIF_TAG_CONFIGURED)
                printk("tag code 0x%x is not supported on ExifVer 0x%x", unsigned(r.tag), unsigned(version));
            continue;
        }
        // On true exif_builtin has written the entry; on false it has written nothing, and the
        // row's own value is used below.
        if (r.state == EXIF_TAG_BUILTIN && exif_builtin(r, rec, full_size, in))
            continue;
        by_type(r, in);
    }
    next_zero(in);
    return 0;
}

int fmt_exifmux_put_gps_ifd(exifmux_inst_t* in)
{
    count16(in, exifmux_state().n_gps);
    for (const exifmux_tag_t& r : exifmux_table(EXIF_T_GPS)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        if (r.tag == 0x0000) {
            if (r.state == EXIF_TAG_BUILTIN)
                entry(in, r.tag, TIFF_BYTE, 4, 0x02020000u);
            else
                fmt_exifmux_put_undefined_tag(&r, in);
            continue;
        }
        by_type(r, in);
    }
    return 0;
}

int fmt_exifmux_put_ifd1(fmt_image_t* rec, uint32_t thm_len, exifmux_inst_t* in)
{
    const exifmux_state_t& st = exifmux_state();
    count16(in, st.n_ifd1);
    for (const exifmux_tag_t& r : exifmux_table(EXIF_T_IFD1)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        switch (r.tag) {
        case 0x0100: entry(in, r.tag, TIFF_LONG, 1, rec->thm_width); continue;
        case 0x0101: entry(in, r.tag, TIFF_LONG, 1, rec->thm_height); continue;
        case 0x0132: text(in, r, rec->date_text, EXIF_DATE_TEXT_SIZE); continue;
        // The thumbnail starts right behind both areas: 512 and 1024 bytes give 1524. The full
        // data_size counts here, not the part filled so far.
        case 0x0201: entry(in, r.tag, TIFF_LONG, 1, st.hdr_size + st.data_size - 12); continue;
        case 0x0202:
            // The value field's place, for the second call of a 3-JPEG file.
            rec->thm_len_field_pos = uint32_t(in->ifd.pos - in->ifd.start) + 8;
            // This call moves ifd.pos by 12, so the position is saved before it; the 8 steps over
            // tag, type and count (2 + 2 + 4).
            entry(in, r.tag, TIFF_LONG, 1, thm_len);
            continue;
        case 0x011A:
        case 0x011B:
            if (r.state == EXIF_TAG_BUILTIN) {
                rational(in, r.tag, r.type, 72, 1);
                continue;
            }
            break;
        default: break;
        }
        by_type(r, in);
    }
    next_zero(in);
    return 0;
}

int fmt_exifmux_put_iptc(exifmux_inst_t* in)
{
    for (const exifmux_tag_t& r : exifmux_table(EXIF_T_IPTC)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        // These are data sets, not IFD entries: marker, tag, 16-bit length, then exactly count
        // bytes. The big-endian writers are called directly, so tiff_rw_ops has no effect here.
        memput_byte(&in->ifd.pos, in->ifd.start, in->ifd.end, 0x1C);
        memput_be16(&in->ifd.pos, in->ifd.start, in->ifd.end, r.tag);
        memput_be16(&in->ifd.pos, in->ifd.start, in->ifd.end, r.count);
        // Short values go out lowest byte first, the reverse of the IFD rows: 'A', 'B' is held as
        // 0x4241.
        if (r.count <= 4) {
            for (uint32_t i = 0; i < r.count; ++i)
                memput_byte(&in->ifd.pos, in->ifd.start, in->ifd.end, (r.value >> (8 * i)) & 0xffu);
        } else if (r.data) {
            memput_bytes(&in->ifd.pos, in->ifd.start, in->ifd.end, r.count, r.data);
        } else {
            memput_padding(&in->ifd.pos, in->ifd.start, in->ifd.end, r.count);
        }
    }
    return 0;
}
