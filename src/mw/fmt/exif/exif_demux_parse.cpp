// The EXIF demuxer's parse: the segment loop over the file, the APP1 contents (IFD0, the EXIF and
// GPS IFDs, IFD1's thumbnail) and the marker scan of each picture. Every length and offset the file
// gives is held against the bytes it may cover (the file, the APP1 segment, the thumbnail) before
// anything is read through it, so a broken file is refused, never followed.
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"

namespace {

// The camera's memory, which sets the pixel limit.
constexpr uint64_t TOTAL_MEM = 128ull << 20;
// Both limits are decimal counts compared with >, so a picture of exactly 16,000,000 pixels
// passes. With TOTAL_MEM at 128 MiB the second limit is the one that applies.
constexpr uint64_t PIXELS_SMALL_MEM = 12000000, PIXELS = 16000000;

constexpr uint32_t EXIF_MAGIC = 0x45786966u; // "Exif"
constexpr uint8_t TRANSCODE = 0xff;          // the picture must be re-coded (-1)

// The text lives in one static buffer, so a second call overwrites the first result and one printk
// can carry only one name. Null gives an empty string, and a character above 0xff keeps only its
// low byte.
const char* narrow(const char16_t* w)
{
    static char out[FMT_NAME_CHARS + 1];
    int i = 0;
    for (; w && i < FMT_NAME_CHARS && w[i]; ++i)
        out[i] = char(w[i]);
    out[i] = 0;
    return out;
}

// 32 bits are enough: fmt_exifdemux_parse counts a stream of 0xffffffff bytes or more as size 0
// and accepts no picture from it.
uint32_t tell(memstream_t* s) { return uint32_t(memstream_tell(s)); }
void seek(memstream_t* s, uint64_t pos) { memstream_seek(s, int64_t(pos), 0); }

// The parse's file: its size and the source over it.
struct file_view {
    fmt_image_t* rec;
    memstream_t* src;
    uint32_t size;
};

// ---- the marker scan -------------------------------------------------------------------------

struct pic_ref {
    // These refer into the record itself, so clearing or filling them during the scan changes the
    // picture's stored tables directly.
    jpeg_seg_info_t& segs;
    jpeg_pic_info_t& info;
    uint8_t& transcode;
};

// A kind other than thumbnail or screennail lands on the full picture, here and in set_sizes.
pic_ref pic_of(fmt_image_t* rec, int kind)
{
    exif_jpeg_tables_t& t = exif_jpeg_tables(*rec);
    switch (kind) {
    case EXIF_PIC_THUMB: return {t.thm_segs, t.thm_info, rec->thm_transcode};
    case EXIF_PIC_SCREEN: return {t.scr_segs, t.scr_info, rec->scr_transcode};
    default: return {t.full_segs, t.full_info, rec->full_transcode};
    }
}

// For the full picture this replaces the width and height that EXIF tags 0xa002 and 0xa003 may
// have left, because its scan runs after APP1 is read. The frame header has the last word.
void set_sizes(fmt_image_t* rec, int kind, uint32_t w, uint32_t h)
{
    if (kind == EXIF_PIC_THUMB) {
        rec->thm_width = w;
        rec->thm_height = h;
    } else if (kind == EXIF_PIC_SCREEN) {
        rec->scr_width = w;
        rec->scr_height = h;
    } else {
        rec->width = w;
        rec->height = h;
    }
}

// One DHT segment's contents against the standard tables: true when they are standard.
bool dht_is_standard(const uint8_t* d, uint32_t n)
{
    // The id byte holds the class in its high half (0 DC, 1 AC) and the table number in its low
    // half. The result is the index for jpeg_std_table; another id, such as 0x02, gives -1.
    auto table_of = [](uint8_t id) -> int {
        switch (id) {
        case 0x00: return 0;
        case 0x01: return 1;
        case 0x10: return 2;
        case 0x11: return 3;
        default: return -1;
        }
    };
    // Compares one table, id byte included, and gives its size so that the caller can step to the
    // next one; 0 means no match. The length test stands before memcmp, so nothing past n is
    // compared.
    auto same = [&](uint32_t at) -> uint32_t {
        const int i = table_of(d[at]);
        if (i < 0)
            return 0;
        const jpeg_std_table_t t = jpeg_std_table(i);
        return at + t.size <= n && std::memcmp(d + at, t.bytes, t.size) == 0 ? t.size : 0;
    };
    // Four tables in one segment: 29 + 29 + 179 + 179 = 416 bytes, plus the two length bytes. A DC
    // table is 1 id, 16 counts and 12 values; an AC table is 1 + 16 + 162.
    if (n == 0x1a2 - 2) {
        uint32_t at = 0;
        for (int i = 0; i < JPEG_STD_TABLES; ++i) {
            // d[at] stays inside the segment: three matched tables end at 179 + 179 + 29 = 387 at
            // the furthest, below 416.
            if (table_of(d[at]) < 0) {
                printk("Exifdemux: DHT Error!!!!!!!!");
                return false;
            }
            const uint32_t k = same(at);
            if (k == 0)
                return false;
            if (i < 3)
                printk("Exifdemux: [Done] type = %d tmp=%X", i, d[at]);
            at += k;
        }
        // Four matches can still fall short of the segment, as four DC tables cover only 116
        // bytes, so the total has to come out exactly.
        return at == n;
    }
    // A segment with a single table, DC or AC. An id of the other class fails, because that
    // table's size differs from n.
    if (n == 31 - 2 || n == 181 - 2)
        return same(0) == n;
    return false;
}

} // namespace

// The record keeps these three as raw storage. The casts give typed views, not copies, so a write
// through the reference changes the record, and the reference lasts no longer than the record
// does.
exif_jpeg_tables_t& exif_jpeg_tables(fmt_image_t& rec) { return *reinterpret_cast<exif_jpeg_tables_t*>(rec.segs); }
exif_info_t& exif_demux_info(fmt_image_t& rec) { return *reinterpret_cast<exif_info_t*>(rec.exif_info); }
exif_gps_t& exif_demux_gps(fmt_image_t& rec) { return *reinterpret_cast<exif_gps_t*>(rec.gps); }

// Walks the segments up to SOS and fills the tables of the picture that kind names. base is the
// file position of the picture's SOI, real or assumed, and the stored positions count from it.
// Returns 0 when the needed markers were found, -1 when the data ends first and -3 for a refused
// picture; what was stored by then stays in the record.
int fmt_exifdemux_scan_jpeg(fmt_image_t* rec, const memstream_ops_t* sops, memstream_t* src, int kind, uint32_t base)
{
    pic_ref p = pic_of(rec, kind);
    p.segs = {};
    p.info = {};
    p.transcode = 0;
    bool dqt = false, dht = false, sof = false, sos = false;
    // fmt_exifdemux_parse gives the stream the file size less one as its length, so adding one
    // restores the number of bytes.
    const uint64_t size = uint64_t(sops->length(src)) + 1;
    uint8_t b = 0;
    for (;;) {
        // Bytes up to the next FF, then the marker (fill FFs skipped).
        do {
            if (sops->read(src, 1, &b) != 1) {
                printk("Exifdemux: EOS, no FFDA?! %s", narrow(rec->file_name));
                return -1;
            }
        } while (b != 0xff);
        do {
            if (sops->read(src, 1, &b) != 1) {
                printk("Exifdemux: EOS, no FFDA?! %s", narrow(rec->file_name));
                return -1;
            }
        } while (b == 0xff);
        const uint8_t m = b;
        // SOI has no length field; reading one would swallow the next marker. The thumbnail's scan
        // starts on its SOI and comes through here.
        if (m == 0xd8)
            continue;
        const uint32_t len = memstream_get_be16(src);
        const uint32_t pos = tell(src);
        // The length counts its own two bytes, so a value below 2 cannot be right and the contents
        // end at pos + len - 2. The 64-bit sum cannot wrap.
        if (len < 2 || pos + uint64_t(len) - 2 > size) {
            printk("Exifdemux: %s tag 0x%x len %d > fsize %d or == 0", narrow(rec->file_name), 0xff00u | m, len,
                   uint32_t(size));
            return -3;
        }
        // With the full picture's first marker at 20, base is 18 and that segment's contents at 24
        // get position 6: SOI, marker and length come before them.
        const uint32_t rel = pos - base;
        if (m == 0xc0) {
            const uint32_t precision = memstream_get_byte(src);
            if (precision != 8) {
                printk("Exifdemux: Precision != 8. Not support  %x, pos %x", precision, pos);
                return -3;
            }
            p.segs.sof_pos = rel;
            p.segs.sof_len = uint16_t(len);
            // The segment stores the height first. Declarators are evaluated left to right, so
            // swapping h and w here would swap the picture's sides.
            const uint32_t h = memstream_get_be16(src), w = memstream_get_be16(src);
            set_sizes(rec, kind, w, h);
            p.info.width = w;
            p.info.height = h;
            const uint32_t comps = memstream_get_byte(src);
            if (comps != 3) {
                printk("Exifdemux: Need 3 components. Not support %x , pos %x", comps, pos);
                return -3;
            }
            uint8_t samp[3];
            // A component takes three bytes: its id, its sampling factors and its quantisation
            // table number. Only the middle one is kept.
            for (uint8_t& s : samp) {
                memstream_get_byte(src);
                s = uint8_t(memstream_get_byte(src));
                memstream_get_byte(src);
            }
            p.info.h_samp = samp[0] >> 4;
            p.info.v_samp = samp[0] & 0x0f;
            if (kind == EXIF_PIC_FULL)
                rec->full_y_sampling = samp[0];
            // 0x22 is luma at 2x2 and 0x21 luma at 2x1. A 4:4:4 picture has 0x11 and is refused.
            if (samp[0] != 0x22 && samp[0] != 0x21) {
                printk("Exifdemux: Subsample error, Not support  Y (%d, %d); Cb (%d, %d); Cr (%d, %d).", samp[0] >> 4,
                       samp[0] & 15, samp[1] >> 4, samp[1] & 15, samp[2] >> 4, samp[2] & 15);
                return -3;
            }
            sof = true;
        } else if (m >= 0xc1 && m <= 0xc3) {
            // Of the frame headers only SOF0 is taken. 0xc4 is left out of this range and the next
            // because it is DHT.
            printk("Exifdemux: We do not support SOF%d now, pos %x", m - 0xc0, pos);
            return -3;
        } else if (m >= 0xc5 && m <= 0xcf) {
            printk("Exifdemux: %x%x Found", 0xff, m);
            return -3;
        } else if (m == 0xc4) {
            // Tested before the store, as the count is also the index of the next free place.
            if (p.segs.dht_count == 4) {
                printk("Exifdemux: Too many DHTs, max number is 4");
                return -3;
            }
            p.segs.dht_pos[p.segs.dht_count] = rel;
            p.segs.dht_len[p.segs.dht_count++] = uint16_t(len);
            uint8_t d[0x1a2 - 2];
            const uint32_t n = len - 2;
            // Only these sizes can hold the standard tables, and the test also bounds the read
            // below: a segment may carry up to 65533 bytes, while d holds 416.
            const bool comparable = n == sizeof d || n == 29 || n == 179;
            if (comparable && sops->read(src, int32_t(n), d) == int32_t(n) && dht_is_standard(d, n)) {
                // A standard segment leaves the flag as the picture's other segments set it.
            } else {
                printk("Exifdemux: !DHT found@ 0x%x %x %x", pos, len, m);
                // Nothing later in this scan clears the flag, so one non-standard segment among
                // several is enough. A short read ends here as well.
                p.transcode = TRANSCODE;
            }
            dht = true;
        } else if (m == 0xdb) {
            if (p.segs.dqt_count == 3) {
                printk("Exifdemux: Too many DQTs, max number is 3");
                return -3;
            }
            p.segs.dqt_pos[p.segs.dqt_count] = rel;
            p.segs.dqt_len[p.segs.dqt_count++] = uint16_t(len);
            dqt = true;
        } else if (m == 0xdd) {
            p.segs.dri_pos = rel;
            p.segs.dri_len = uint16_t(len);
            p.info.restart_interval = memstream_get_be16(src);
        } else if (m == 0xda) {
            // Coded data follows this header, so the scan stops with the source at the SOS
            // contents. Tables placed after SOS are not seen.
            p.segs.sos_pos = rel;
            p.segs.sos_len = uint16_t(len);
            sos = true;
            break;
        }
        // Goes by the recorded position, not by how much the branch above read, so the next search
        // starts right behind this segment.
        seek(src, pos + uint64_t(len) - 2);
    }
    if (!dqt || !dht || !sof || !sos) {
        printk("insufficient maker. DQT %d DHT %d SOF %d SOS %d", dqt, dht, sof, sos);
        return -3;
    }
    return 0;
}

// ---- APP1: the TIFF structure ----------------------------------------------------------------

namespace {

// An IFD at base + off whose count and entries (and next-IFD offset) lie inside [.., end): its
// entry count, the source at its first entry; -1 otherwise.
int32_t open_ifd(memstream_t* src, uint32_t base, uint32_t off, uint32_t end)
{
    // 64 bits keep a huge offset from wrapping: base 12 with off 0xfffffff8 would come out as 4 in
    // 32 bits and pass the check.
    const uint64_t at = uint64_t(base) + off;
    if (at + 2 > end)
        return -1;
    seek(src, at);
    const uint32_t n = tiff_rw_ops.get16(src) & 0xffffu;
    // The whole table is tested once here, so the callers' loops need no check per entry. 0xffff
    // entries of 12 bytes make 786420, more than an APP1 segment can hold, and are refused.
    if (at + 2 + uint64_t(n) * TIFF_ENTRY_SIZE + 4 > end)
        return -1;
    return int32_t(n);
}

// The bytes of an out-of-line value at base + off, inside the segment: read into dst.
bool read_at(memstream_t* src, uint32_t base, uint32_t off, uint32_t n, uint32_t end, void* dst, bool& seek_ok)
{
    const uint64_t at = uint64_t(base) + off;
    // Lets the caller tell a value outside the segment from a read that came up short.
    seek_ok = at + n <= end;
    if (!seek_ok)
        return false;
    seek(src, at);
    return memstream_read(src, int32_t(n), dst) == int32_t(n);
}

struct ifd_entry {
    uint32_t pos; // the entry's file position
    uint16_t tag, type;
    // For a longer value this is an offset from the TIFF header. For one held in place,
    // read_exif_ifd takes a 16-bit number from the low half and a single byte from the top.
    uint32_t count, value;
};

// The loops rely on the source standing at the next entry afterwards, so code that moves it in
// between has to put it back.
ifd_entry next_entry(memstream_t* src)
{
    ifd_entry e{};
    e.pos = tell(src);
    tiff_get_entry(src, &e.tag, &e.type, &e.count, &e.value);
    return e;
}

// A value's file position: the entry's value field when it holds four bytes or fewer.
uint32_t value_pos(const ifd_entry& e, uint32_t base)
{
    // The product is made in 64 bits, so a huge count cannot wrap to a small size. The value field
    // comes after tag, type and count: 2 + 2 + 4 = 8 bytes.
    return uint64_t(e.count) * tiff_type_size(e.type) <= 4 ? e.pos + 8 : base + e.value;
}

// A bad IFD or value sets rec->error and nothing more is reported, so the parse continues and the
// picture can still be shown.
void read_exif_ifd(fmt_image_t* rec, memstream_t* src, uint32_t base, uint32_t off, uint32_t end)
{
    const int32_t n = open_ifd(src, base, off, end);
    if (n < 0) {
        printk("fmt_exifdemux_get_exif_ifd(): p_source->seek() fail.");
        rec->error = 1;
        return;
    }
    exif_info_t& x = exif_demux_info(*rec);
    for (int32_t i = 0; i < n; ++i) {
        const ifd_entry e = next_entry(src);
        const uint32_t after = tell(src);
        // A rational takes 8 bytes and so lies outside its entry. It is fetched ahead of the
        // switch whatever the tag; r stays 0/0 for another type or a position outside the segment,
        // and the field then gets that.
        exif_rational_t r{};
        if (e.type == TIFF_RATIONAL || e.type == TIFF_SRATIONAL) {
            const uint64_t at = uint64_t(base) + e.value;
            if (at + 8 > end) {
                printk("fmt_exifdemux_get_exif_ifd(): p_source->seek() fail.");
                rec->error = 1;
            } else {
                seek(src, at);
                r.num = tiff_rw_ops.get32(src);
                r.den = tiff_rw_ops.get32(src);
            }
            // Returns from the rational to the entry that follows; without it the next entry would
            // be read from the middle of the values.
            seek(src, after);
        }
        switch (e.tag) {
        case 0x829a: x.exposure_time = r; break;
        case 0x829d: x.fnumber = r; break;
        case 0x8822: x.exposure_program = e.value; break;
        // Both tags fill one field, so when a file has both, the later entry wins.
        case 0x8827: case 0x8833: x.iso = uint16_t(e.value); break;
        case 0x9201: x.shutter_speed_value = r; break;
        case 0x9202: x.aperture_value = r; break;
        // The numerator was read as unsigned; the cast brings back a negative bias, 0xffffffff
        // becoming -1.
        case 0x9204: x.exposure_bias_num = int32_t(r.num); x.exposure_bias_den = r.den; break;
        case 0x9205: x.max_aperture_value = r; break;
        // Kept where the muxer writes SubjectDistanceRange from.
        case 0x9206: x.subject_distance_range = uint16_t(r.num); break;
        case 0x9207: x.metering_mode = uint16_t(e.value); break;
        case 0x9208: x.light_source = uint16_t(e.value); break;
        case 0x9209: x.flash = uint16_t(e.value); break;
        case 0x920a: x.focal_length = r; break;
        // Only the count and file position are noted; the contents are not read here. Tag 0xa40b
        // is handled the same way.
        case 0x927c: rec->mknote_count = e.count; rec->mknote_pos = value_pos(e, base); break;
        case 0xa000:
            // The first character sits in the top byte: 0x30313030 gives '0', '1', '0', '0'.
            for (int k = 0; k < 4; ++k)
                x.flashpix_version[k] = uint8_t(e.value >> (24 - 8 * k));
            break;
        case 0xa001: x.color_space = uint16_t(e.value); break;
        case 0xa002: rec->width = e.value; break;
        case 0xa003: rec->height = e.value; break;
        case 0xa215: x.exposure_index = r; break;
        case 0xa217: x.sensing_method = uint16_t(e.value); break;
        case 0xa300: x.file_source = uint16_t(e.value >> 24); break;
        case 0xa301: x.scene_type = uint16_t(e.value >> 24); break;
        case 0xa402: x.exposure_mode = uint16_t(e.value); break;
        case 0xa40b: rec->devset_count = e.count; rec->devset_pos = value_pos(e, base); break;
        default: break;
        }
    }
}

// Where each GPS tag goes: its field's offset in exif_gps_t and how it is read.
enum gps_kind : uint8_t { GPS_NONE, GPS_VERSION, GPS_REF, GPS_BYTE, GPS_BYTES, GPS_COUNT_POS, GPS_U16 };
struct gps_row {
    gps_kind kind;
    uint16_t offset;
    uint8_t size; // GPS_BYTES: bytes read from the value's offset
};
#define GPS_FIELD(kind, field, size) gps_row{kind, uint16_t(offsetof(exif_gps_t, field)), size}
// The row's index is the GPS tag number, 0 to 30, so the order must not change. A size of 24 is
// three rationals, as in degrees, minutes and seconds.
constexpr gps_row GPS_ROWS[31] = {
    GPS_FIELD(GPS_VERSION, version, 4),
    GPS_FIELD(GPS_REF, latitude_ref, 2),
    GPS_FIELD(GPS_BYTES, latitude, 24),
    GPS_FIELD(GPS_REF, longitude_ref, 2),
    GPS_FIELD(GPS_BYTES, longitude, 24),
    GPS_FIELD(GPS_BYTE, altitude_ref, 1),
    GPS_FIELD(GPS_BYTES, altitude, 8),
    GPS_FIELD(GPS_BYTES, time_stamp, 24),
    GPS_FIELD(GPS_COUNT_POS, satellites, 8),
    GPS_FIELD(GPS_REF, satellites_status, 2),
    GPS_FIELD(GPS_REF, measure_mode, 2),
    GPS_FIELD(GPS_BYTES, dop, 8),
    GPS_FIELD(GPS_REF, speed_ref, 2),
    GPS_FIELD(GPS_BYTES, speed, 8),
    GPS_FIELD(GPS_REF, track_ref, 2),
    GPS_FIELD(GPS_BYTES, track, 8),
    GPS_FIELD(GPS_REF, img_direction_ref, 2),
    GPS_FIELD(GPS_BYTES, img_direction, 8),
    GPS_FIELD(GPS_COUNT_POS, map_datum, 8),
    GPS_FIELD(GPS_REF, dest_latitude_ref, 2),
    GPS_FIELD(GPS_BYTES, dest_latitude, 24),
    GPS_FIELD(GPS_REF, dest_longitude_ref, 2),
    GPS_FIELD(GPS_BYTES, dest_longitude, 24),
    GPS_FIELD(GPS_REF, dest_bearing_ref, 2),
    GPS_FIELD(GPS_BYTES, dest_bearing, 8),
    GPS_FIELD(GPS_REF, dest_distance_ref, 2),
    GPS_FIELD(GPS_BYTES, dest_distance, 8),
    GPS_FIELD(GPS_COUNT_POS, processing_method, 8),
    GPS_FIELD(GPS_COUNT_POS, area_information, 8),
    GPS_FIELD(GPS_BYTES, date_stamp, 11),
    GPS_FIELD(GPS_U16, differential, 2),
};
#undef GPS_FIELD

void read_gps_ifd(fmt_image_t* rec, memstream_t* src, uint32_t base, uint32_t off, uint32_t end)
{
    const int32_t n = open_ifd(src, base, off, end);
    if (n < 0) {
        printk("fmt_exifdemux_get_gps_ifd(): p_source->seek() fail.");
        rec->error = 1;
        return;
    }
    uint8_t* g = rec->gps;
    for (int32_t i = 0; i < n; ++i) {
        const ifd_entry e = next_entry(src);
        const uint32_t after = tell(src);
        // Keeps the index inside GPS_ROWS. No seek is needed before skipping, as the source
        // already stands at the next entry.
        if (e.tag > 30)
            continue;
        const gps_row& row = GPS_ROWS[e.tag];
        uint8_t* field = g + row.offset;
        switch (row.kind) {
        case GPS_VERSION: std::memcpy(field, &e.value, 4); break;
        case GPS_BYTE: *field = uint8_t(e.value >> 24); break;
        case GPS_U16: { const uint16_t v = uint16_t(e.value); std::memcpy(field, &v, 2); break; }
        case GPS_COUNT_POS: {
            // The file chooses the length of these values, so the fixed-size field keeps where
            // they are and how long, not the bytes.
            const exif_gps_ref_t r{e.count, value_pos(e, base)};
            std::memcpy(field, &r, sizeof r);
            break;
        }
        case GPS_REF: {
            // The value field's first two bytes as the file holds them.
            seek(src, e.pos + 8);
            memstream_read(src, 2, field);
            break;
        }
        case GPS_BYTES: {
            bool seek_ok = true;
            // Reads the row's fixed size whatever the entry's count says, and copies the bytes
            // unchanged, so the rationals keep the file's byte order.
            if (!read_at(src, base, e.value, row.size, end, field, seek_ok)) {
                printk(seek_ok ? "fmt_exifdemux_get_gps_ifd(): p_source->read() fail."
                               : "fmt_exifdemux_get_gps_ifd(): p_source->seek() fail.");
                rec->error = 1;
            }
            break;
        }
        case GPS_NONE: break;
        }
        // GPS_REF and GPS_BYTES move the source, so it is put back for the next entry.
        seek(src, after);
    }
}

// The file's FAT modification time as the date text.
void fat_date_text(fmt_image_t* rec)
{
    ff_stat_t st{};
    // On failure the text stays as the caller cleared it, empty.
    if (ff_fstat(rec->file_name, &st) != 0)
        return;
    // Date 0x58a6 splits into 44, 5 and 6, giving 2024:05:06; time 0x3904 splits into 7, 8 and 4,
    // giving 07:08:08. Seconds are stored halved, so they come out even.
    const uint16_t d = st.pf.fstautc, t = st.pf.fstut;
    std::snprintf(rec->date_text, sizeof rec->date_text, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", 1980 + (d >> 9),
                  (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, 2 * (t & 31));
}

} // namespace

// Expects the source at the APP1 contents, with end the first position behind the segment. Returns
// -1 only when the TIFF header or IFD0 cannot be used; trouble in the other IFDs or the thumbnail
// still returns 0.
int fmt_exifdemux_get_exif_ifd(fmt_image_t* rec, const mw_stream_ops_t*, mw_stream_t*, memstream_t* src,
                               const memstream_ops_t*, uint32_t end)
{
    const uint32_t exif = memstream_get_be32(src);
    if (exif != EXIF_MAGIC)
        printk("Exifdemux: Expecting EXIF! %x", exif);
    if ((memstream_get_be16(src) & 0xff) != 0)
        printk("Exifdemux: Pad should be 00");
    // Offsets in the TIFF structure count from here, not from the file's start. For an APP1
    // directly behind SOI this is 2 + 4 + 6 = 12.
    const uint32_t base = tell(src);
    const int order = tiff_get_header(src);
    if (order < 0) {
        printk("Exifdemux: tiff_get_header fail");
        return -1;
    }
    rec->tiff_order = uint8_t(order);
    const uint32_t ifd0 = tiff_rw_ops.get32(src);
    const int32_t n = open_ifd(src, base, ifd0, end);
    if (n < 0)
        return -1;
    // The offsets are only collected in the loop and followed later, because following one would
    // move the source, and the next-IFD offset is read straight after the last entry.
    uint32_t date_off = 0, exif_off = 0, gps_off = 0;
    bool have_date = false, have_exif = false, have_gps = false;
    for (int32_t i = 0; i < n; ++i) {
        const ifd_entry e = next_entry(src);
        switch (e.tag) {
        case 0x0112: rec->orientation = uint8_t(e.value); rec->orientation_pos = e.pos + 8; break;
        case 0x0132: date_off = e.value; have_date = true; break;
        case 0x8769: exif_off = e.value; have_exif = true; break;
        case 0x8825: gps_off = e.value; have_gps = true; break;
        default: break;
        }
    }
    const uint32_t next = tiff_rw_ops.get32(src);

    bool seek_ok = true;
    std::memset(rec->date_text, 0, sizeof rec->date_text);
    if (!have_date || !read_at(src, base, date_off, 20, end, rec->date_text, seek_ok))
        fat_date_text(rec);
    // The 20 bytes are 19 characters and their terminator. This extra zero ends the text even when
    // the file's 20th byte is not zero.
    rec->date_text[20] = 0;
    if (have_exif) {
        // Set as soon as IFD0 points to the EXIF IFD, even if that IFD then turns out to be
        // unreadable. gps_present works alike.
        rec->exif_info_given = 1;
        read_exif_ifd(rec, src, base, exif_off, end);
    }
    if (have_gps) {
        rec->gps_present = 1;
        read_gps_ifd(rec, src, base, gps_off, end);
    }

    // IFD1: the thumbnail.
    const int32_t n1 = next > 12 ? open_ifd(src, base, next, end) : -1;
    // Not a failure: thm_pos stays 0, and fmt_exifdemux_parse then uses the full picture as
    // thumbnail.
    if (n1 < 0) {
        printk("Exifdemux: No IFD1");
        return 0;
    }
    uint32_t thm_off = 0;
    bool have_thm = false;
    for (int32_t i = 0; i < n1; ++i) {
        const ifd_entry e = next_entry(src);
        if (e.tag == 0x0201) {
            thm_off = e.value;
            have_thm = true;
        } else if (e.tag == 0x0202) {
            rec->thm_size = e.value;
        }
    }
    if (!have_thm)
        return 0;
    const uint64_t thm_start = uint64_t(base) + thm_off;
    // Stays -3 when the size or position rules the thumbnail out before any scan.
    int r = -3;
    // The thumbnail lies inside the APP1 segment, its scan within the thumbnail.
    if (rec->thm_size >= 4 && thm_start + rec->thm_size <= end) {
        rec->thm_pos = uint32_t(thm_start) + 2;
        seek(src, thm_start);
        r = fmt_exifdemux_scan_jpeg(rec, &memstream_ops, src, EXIF_PIC_THUMB, uint32_t(thm_start));
        const jpeg_seg_info_t& s = exif_jpeg_tables(*rec).thm_segs;
        // The scan holds segments against the file only. SOS is the last one stored, so its end,
        // counted from the thumbnail's SOI, shows whether the headers stay within thm_size.
        if (r == 0 && uint64_t(s.sos_pos) + s.sos_len - 2 > rec->thm_size)
            r = -3;
    }
    if (r != 0) {
        printk("Exifdemux: TMB Unsupported %d", r);
        // 0 marks the thumbnail as absent; its size and tables are overwritten from the full
        // picture later.
        rec->thm_pos = 0;
    }
    return 0;
}

// Returns 0 when a full picture was found, even if the size limits then clear rec->valid, so
// callers need to look at both. A failed scan of the full picture returns its own code, other
// failures -1.
int fmt_exifdemux_parse(fmt_image_t* rec, const mw_stream_ops_t* ops, mw_stream_t* stream)
{
    uint8_t* window = nullptr;
    // Once this succeeds, the block must go back to the pool. That is why later failures set
    // failed and leave the loop instead of returning.
    if (mw_mpl_get(1, reinterpret_cast<void**>(&window), nullptr, MEMSTREAM_WINDOW) != 0) {
        printk("fmt_exifdemux_get_mpl() cannot get mpl");
        printk("fmt_exifdemux_parse: cannot get mpl");
        return -1;
    }
    const int64_t length = ops->get_length(stream);
    const uint32_t size = length > 0 && length < 0xffffffffll ? uint32_t(length) : 0;
    rec->file_size = size;
    // The stream keeps a pointer to this cursor, so both have to live until the last read.
    uintptr_t cursor = 0;
    // The window starts out holding no block: the file's length would name block 0 for a file
    // shorter than the window, whose bytes would then never be loaded.
    memstream_t src{&cursor, 0, size > 0 ? size - 1 : 0, window, -1, -1, ops, stream};

    rec->thm_pos = rec->thm_size = rec->scr_pos = rec->scr_size = rec->full_pos = rec->full_size = 0;
    rec->thm_width = rec->thm_height = rec->scr_width = rec->scr_height = 0;
    rec->full_transcode = rec->thm_transcode = rec->scr_transcode = 0;
    exif_jpeg_tables(*rec) = {};
    rec->mknote_count = rec->mknote_pos = rec->devset_count = rec->devset_pos = 0;
    rec->orientation_pos = rec->app13_size = rec->app13_pos = 0;
    // The upright orientation, which stays when there is no EXIF or no orientation tag.
    rec->orientation = 1;
    // A file parsed again (its size changed) keeps nothing of its earlier EXIF values.
    rec->exif_info_given = 0;
    exif_demux_info(*rec) = exif_info_t{};
    rec->three_jpeg = 0;

    int result = 0;
    bool failed = false;
    if (memstream_get_be16(&src) != 0xffd8) {
        printk("Cannot found SOI");
        rec->valid = 0;
        result = -1;
        failed = true;
    }
    bool app1_seen = false;
    // Goes on while two bytes are left for a marker.
    while (!failed && rec->full_pos == 0 && tell(&src) + 1 < size) {
        const uint32_t at = tell(&src);
        const uint32_t marker = memstream_get_be16(&src);
        const uint32_t len = memstream_get_be16(&src);
        // The segment must fit the bytes left behind its marker.
        if (len == 0 || len >= size || uint64_t(at) + 2 + len > size) {
            printk("Exifdemux: %s tag 0x%x len %d > fsize %d or == 0", narrow(rec->file_name), marker, len, size);
            rec->valid = 0;
            result = -1;
            failed = true;
            break;
        }
        // The length counts itself but not the marker: a segment at 2 with length 16 has its
        // contents at 6 and ends at 20.
        const uint32_t payload = at + 4, end = at + 2 + len;
        if (marker == 0xffe1 && !app1_seen) {
            app1_seen = true;
            if (fmt_exifdemux_get_exif_ifd(rec, ops, stream, &src, &memstream_ops, end) != 0) {
                printk("parse app1 fail");
                rec->valid = 0;
                result = -1;
                failed = true;
                break;
            }
        } else if (marker == 0xffe2) {
            // Until a screennail is found, each APP2 is tried and skipped if it holds none. After
            // that, further APP2 segments count as its continuation.
            if (!rec->three_jpeg) {
                // A screennail's first APP2 segment starts with its own SOI.
                seek(&src, payload);
                if (len >= 4 && memstream_get_be16(&src) == 0xffd8 &&
                    fmt_exifdemux_scan_jpeg(rec, &memstream_ops, &src, EXIF_PIC_SCREEN, payload) == 0) {
                    rec->three_jpeg = 1;
                    rec->scr_pos = payload + 2;
                    // The size counts the SOI while the position lies behind it. The thumbnail and
                    // the full picture follow the same rule.
                    rec->scr_size = len - 2;
                }
            } else {
                // Adds the contents alone, so scr_size is the length of the joined picture, not
                // the span it covers in the file with the segment headers in between.
                rec->scr_size += len - 2;
            }
        } else if (marker == 0xffed) {
            rec->app13_size = len - 2;
            rec->app13_pos = payload;
        } else if ((marker & 0xfff0) != 0xffe0) {
            // The full picture starts at this marker.
            seek(&src, at);
            // APP segments may lie between the file's SOI and this marker, so base is set as if an
            // SOI stood directly before it.
            const int r = fmt_exifdemux_scan_jpeg(rec, &memstream_ops, &src, EXIF_PIC_FULL, at - 2);
            if (r != 0) {
                printk("Exifdemux: Full Unsupported %d", r);
                rec->valid = 0;
                result = r;
                failed = true;
                break;
            }
            rec->full_pos = at;
            rec->full_size = size - at + 2;
            break;
        }
        seek(&src, end);
    }
    if (!failed && rec->full_pos == 0) {
        // Only APP segments: nothing to show.
        printk("Exifdemux: EOS, no FFDA?! %s", narrow(rec->file_name));
        rec->valid = 0;
        result = -1;
        failed = true;
    }
    if (!failed) {
        exif_jpeg_tables_t& t = exif_jpeg_tables(*rec);
        // Each missing smaller picture borrows the full one's position, size, flag and tables, so
        // loading by kind finds a picture in either case.
        if (rec->thm_pos == 0) {
            rec->thm_width = rec->width;
            rec->thm_height = rec->height;
            rec->thm_pos = rec->full_pos;
            rec->thm_size = rec->full_size;
            rec->thm_transcode = rec->full_transcode;
            t.thm_segs = t.full_segs;
            t.thm_info = t.full_info;
        }
        if (!rec->three_jpeg) {
            rec->scr_width = rec->width;
            rec->scr_height = rec->height;
            rec->scr_pos = rec->full_pos;
            rec->scr_size = rec->full_size;
            rec->scr_transcode = rec->full_transcode;
            t.scr_segs = t.full_segs;
            t.scr_info = t.full_info;
        }
        // Comes after the borrowing, which copies whole info structures, and after the scans,
        // which clear them; set earlier, the sizes would be lost.
        t.full_info.size = rec->full_size;
        t.thm_info.size = rec->thm_size;
        t.scr_info.size = rec->scr_size;
        // Set before the limits are tested: a picture that is too large counts as parsed but not
        // valid.
        rec->parsed = 1;
        rec->valid = 1;
        const uint64_t pixels = uint64_t(rec->width) * rec->height;
        if (rec->width > EXIFDEMUX_MAX_WIDTH) {
            printk("Exifdemux: Block the JPEG %s which width > 4608", narrow(rec->file_name));
            rec->valid = 0;
        } else if (TOTAL_MEM < (128ull << 20) && pixels > PIXELS_SMALL_MEM) {
            printk("Exifdemux: Block the JPEG %s which total pixel > 12M", narrow(rec->file_name));
            rec->valid = 0;
        } else if (TOTAL_MEM >= (128ull << 20) && pixels > PIXELS) {
            printk("Exifdemux: Block the JPEG %s which total pixel > 16M", narrow(rec->file_name));
            rec->valid = 0;
        }
    }
    if (mw_mpl_rel(1, window) != 0)
        printk("fmt_exifdemux_parse: Cannot release mpl");
    // A rejection reached while the stream reports an error does not count as parsed.
    if (ops->func && ops->func(MW_STREAM_FN_GET_ERROR, reinterpret_cast<mw_arg_t>(stream)) != 0 &&
        rec->parsed == 1 && rec->valid == 0)
        rec->parsed = 0;
    return result;
}
