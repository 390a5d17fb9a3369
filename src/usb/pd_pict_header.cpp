// Picture header reader: JPEG segment walk, TIFF directories and the values taken from them.
// Every position and length comes from the file, so each is checked against what was read and
// the walk never steps backwards.
#include "src/usb/pd_pict_header.h"

#include <cstring>

#include "src/usb/pd_port.h"

namespace {

// Answers questions about a picture from small reads at computed positions, keeping nothing
// between calls. pd_pict_classify has to come first, since it sets the format bits and the TIFF
// base that the tag reads need. A tag goes from pd_pict_tag_read through locate, which picks the
// directory, to lookup, which scans its entries; JPEG values come from a walk over the segments
// instead. The functions that take a path use with_picture to open, classify, run their body and
// close.
constexpr uint16_t M_SOF0 = 0xFFC0, M_SOF3 = 0xFFC3, M_EOI = 0xFFD9, M_SOS = 0xFFDA;
constexpr uint16_t M_APP0 = 0xFFE0, M_APP1 = 0xFFE1;
constexpr uint16_t TAG_NEXT_IFD = 0xFFFF;
constexpr uint16_t TAG_EXIF_IFD = 0x8769;
constexpr uint16_t TAG_EXIF_VERSION = 0x9000;
constexpr uint16_t TAG_COMPRESSION = 0x0103;
constexpr uint16_t TAG_THUMB_OFFSET = 0x0201;
constexpr uint16_t TAG_THUMB_LENGTH = 0x0202;
constexpr uint16_t TAG_DATE_TIME = 0x0132;
constexpr uint16_t TAG_DATE_ORIGINAL = 0x9003;
constexpr uint16_t TAG_PIXEL_X = 0xA002;
constexpr uint16_t TAG_PIXEL_Y = 0xA003;
constexpr uint32_t DATE_BYTES = 64;

// zero is the directory the TIFF header points to, exif the one TAG_EXIF_IFD links to from there,
// one the directory that follows zero.
enum class ifd { zero, exif, one };

struct tag_dir_t {
    uint16_t tag;
    ifd dir;
};
constexpr tag_dir_t TAG_DIRS[] = {
    {TAG_PIXEL_X, ifd::exif},     {TAG_PIXEL_Y, ifd::exif},          {TAG_DATE_TIME, ifd::zero},
    {TAG_DATE_ORIGINAL, ifd::exif}, {TAG_COMPRESSION, ifd::one},     {TAG_THUMB_LENGTH, ifd::one},
    {TAG_THUMB_OFFSET, ifd::one}, {TAG_EXIF_VERSION, ifd::exif},
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t get16(const uint8_t* p, bool big) { return big ? be16(p) : uint16_t(p[1] << 8 | p[0]); }
uint32_t get32(const uint8_t* p, bool big)
{
    // Each byte is widened before the shift, since a byte of 0x80 or more moved up 24 bits would
    // overflow an int.
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Reads exactly n bytes at pos (a short read is reported as a missing value, never used).
uint32_t read_at(pd_file_t* f, uint64_t pos, void* buf, uint32_t n, bool* whole)
{
    // Zeroed before anything can fail, so bytes the file did not deliver read as 0.
    std::memset(buf, 0, n);
    *whole = false;
    // Callers add positions in 64 bits, so a sum past the 32-bit range ends here instead of
    // wrapping to a low position.
    if (pos > UINT32_MAX)
        return PD_STRG_SEEK;
    uint32_t at = 0, got = 0;
    if (uint32_t rc = pd_file_seek(f, int64_t(pos), 0, &at))
        return rc;
    if (uint32_t rc = pd_file_read(f, buf, n, &got))
        return rc;
    *whole = got == n;
    return 0;
}

// Bytes per element of a TIFF field type; 0 marks an unknown type, which lookup answers like a
// missing tag.
uint32_t element_size(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

struct entry_t {
    uint32_t value;   // the in-entry value, or the offset of a larger one
    uint64_t size;    // bytes of the value
    uint8_t raw[4];   // the in-entry field as stored
    bool big;
};

// Directory entry lookup at position dir (from the file's start).
uint32_t lookup(pd_file_t* f, uint64_t dir, uint16_t tag, bool big, entry_t* e)
{
    *e = {0, 0, {}, big};
    uint8_t b[12];
    bool whole = false;
    if (uint32_t rc = read_at(f, dir, b, 2, &whole))
        return rc;
    if (!whole)
        return PD_STRG_NO_TAG;
    const uint16_t count = get16(b, big);
    if (tag == TAG_NEXT_IFD) {
        // The link to the next directory follows the 2-byte count and the 12-byte entries: three
        // entries in a directory at 100 put it at 100 + 2 + 36 = 138. A link of 0 or one cut off
        // means there is no next directory.
        if (uint32_t rc = read_at(f, dir + 2 + uint64_t(count) * 12, b, 4, &whole))
            return rc;
        e->value = whole ? get32(b, big) : 0;
        e->size = 4;
        return e->value ? 0 : PD_STRG_NO_TAG;
    }
    // The 16-bit count bounds the scan, and the first entry the file cannot supply ends it. If a
    // tag occurs twice, the first one wins.
    for (uint32_t i = 0; i < count; i++) {
        if (uint32_t rc = read_at(f, dir + 2 + uint64_t(i) * 12, b, 12, &whole))
            return rc;
        if (!whole)
            break;
        if (get16(b, big) != tag)
            continue;
        const uint16_t type = get16(b + 2, big);
        const uint32_t esize = element_size(type);
        if (esize == 0)
            return PD_STRG_NO_TAG;
        e->size = uint64_t(get32(b + 4, big)) * esize;
        std::memcpy(e->raw, b + 8, 4);
        // Two-byte elements fill the field from its start. Read as 32 bits, a big-endian 00 06 00
        // 00 would give 0x60000, so only the first two bytes are taken, which gives 6.
        if (e->size <= 4 && esize == 2)
            e->value = get16(b + 8, big);
        else
            e->value = get32(b + 8, big);
        return 0;
    }
    return PD_STRG_NO_TAG;
}

// Finds tag in its directory under the TIFF header at base.
uint32_t locate(pd_file_t* f, uint32_t base, uint16_t tag, entry_t* e)
{
    *e = {};
    ifd dir = ifd::zero;
    bool known = false;
    for (const tag_dir_t& t : TAG_DIRS)
        if (t.tag == tag) {
            dir = t.dir;
            known = true;
        }
    if (!known)
        return PD_STRG_NO_TAG;
    uint8_t h[8];
    bool whole = false;
    if (uint32_t rc = read_at(f, base, h, 8, &whole))
        return rc;
    if (!whole)
        return PD_STRG_NO_TAG;
    const bool big = h[0] == 'M' && h[1] == 'M';
    // TIFF offsets count from the TIFF header, not from the file's start: base 12 and offset 8
    // give position 20.
    const uint64_t ifd0 = uint64_t(base) + get32(h + 4, big);
    if (dir == ifd::zero)
        return lookup(f, ifd0, tag, big, e);
    entry_t link{};
    if (uint32_t rc = lookup(f, ifd0, dir == ifd::exif ? TAG_EXIF_IFD : TAG_NEXT_IFD, big, &link))
        return rc;
    // A zero Exif pointer would lead back to the TIFF header, whose two letters would then be
    // taken for an entry count.
    if (link.value == 0)
        return PD_STRG_NO_TAG;
    return lookup(f, uint64_t(base) + link.value, tag, big, e);
}

// Only the status counts; the version bytes are not examined. Success shows that the path from the
// header through IFD0 to the Exif directory can be followed.
bool exif_version_readable(pd_file_t* f, uint32_t base)
{
    uint8_t v[4];
    return pd_pict_tag_read(f, TAG_EXIF_VERSION, base, true, sizeof v, v, nullptr) == 0;
}

// pos is where the marker starts; length counts its own two bytes but not the marker's.
struct seg_t {
    uint32_t pos;
    uint16_t marker;
    uint16_t length;
};

// Reads the segment head at pos; false at the end of the data or on a head that cannot be one.
bool read_seg(pd_file_t* f, uint32_t pos, seg_t* s)
{
    uint8_t b[4];
    bool whole = false;
    if (read_at(f, pos, b, 4, &whole) != 0 || !whole)
        return false;
    *s = {pos, be16(b), be16(b + 2)};
    return true;
}

// The segment after s; false when its length cannot move the walk forward.
bool next_seg(const seg_t& s, uint32_t* pos)
{
    if (s.length < 2)
        return false;
    // The marker's two bytes come on top of the length: a segment at 2 with length 16 is followed
    // by one at 20.
    const uint64_t next = uint64_t(s.pos) + 2 + s.length;
    if (next > UINT32_MAX)
        return false;
    *pos = uint32_t(next);
    return true;
}

// Adds the JFIF or the Exif bit to a JPEG. Exif is accepted only as the first segment and ends the
// walk, so a file never gets both. A read error just ends the search and keeps the bits found so
// far.
void classify_jpeg(pd_file_t* f, pd_pict_class_t* c)
{
    uint32_t pos = 2;
    seg_t s{};
    while (read_seg(f, pos, &s)) {
        if (s.marker == M_EOI || s.marker == M_SOS || (s.marker >= M_SOF0 && s.marker <= M_SOF3))
            return;
        if (s.marker == M_APP0) {
            uint8_t id[5];
            bool whole = false;
            if (read_at(f, uint64_t(pos) + 4, id, 5, &whole) != 0)
                return;
            if (whole && std::memcmp(id, "JFIF", 4) == 0)
                c->bits |= PD_PICT_JFIF;
        } else if (s.marker == M_APP1 && pos == 2) {
            uint8_t id[6];
            bool whole = false;
            if (read_at(f, uint64_t(pos) + 4, id, 6, &whole) != 0)
                return;
            // The TIFF header comes after marker, length and a six-byte identifier, hence pos +
            // 10, which is 12 for the first segment. An APP1 without a readable Exif version is
            // passed over like other segments.
            if (whole && std::memcmp(id, "Exif", 4) == 0 && exif_version_readable(f, pos + 10)) {
                c->bits |= PD_PICT_EXIF;
                c->base = pos + 10;
                return;
            }
        }
        if (!next_seg(s, &pos))
            return;
    }
}

// The date text "YYYY:MM:DD ..." as "YYYYMMDDT000000" in UTF-16; an empty string otherwise.
char16_t* date_of(pd_file_t* f, uint32_t base, uint16_t tag)
{
    // The extra zero byte ends the text when the file's value fills all 64 bytes, as
    // pd_pict_tag_read adds no terminator.
    uint8_t text[DATE_BYTES + 1] = {};
    char out[32] = "";
    // Ten characters are needed because the day sits at positions 8 and 9. "1999:12:31 23:59:00"
    // becomes "19991231T000000"; the time of day is dropped.
    if (pd_pict_tag_read(f, tag, base, true, DATE_BYTES, text, nullptr) == 0 && std::strlen(reinterpret_cast<char*>(text)) >= 10) {
        const auto* t = reinterpret_cast<const char*>(text);
        std::memcpy(out, t, 4);
        std::memcpy(out + 4, t + 5, 2);
        std::memcpy(out + 6, t + 8, 2);
        std::strcpy(out + 8, "T000000");
    }
    // A missing or short date still yields an allocated empty string (2 bytes, against 32 for a
    // full one), so null means only that memory ran out. The caller owns the string and frees it
    // with pd_mem_rel.
    auto* w = static_cast<char16_t*>(pd_mem_get(uint32_t(std::strlen(out) + 1) * 2));
    if (w)
        for (size_t i = 0; i <= std::strlen(out); i++)
            w[i] = char16_t(uint8_t(out[i]));
    return w;
}

// Opens path, classifies it and runs body; the file is closed whatever body gives.
template <typename F>
uint32_t with_picture(const char* path, F body)
{
    pd_file_t* f = pd_file_open(path);
    if (!f)
        return PD_STRG_OPEN;
    pd_pict_class_t c{};
    // If classification fails, body is not run; otherwise its result becomes the result of the
    // call.
    uint32_t rc = pd_pict_classify(f, &c);
    if (rc == 0)
        rc = body(f, c);
    pd_file_close(f);
    return rc;
}

bool has_tiff_data(const pd_pict_class_t& c)
{
    // A TIFF counts even without the Exif bit, its header being at position 0. A JPEG has a usable
    // base only once classify_jpeg has set that bit.
    return (c.bits & PD_PICT_TIFF) || ((c.bits & PD_PICT_JPEG) && (c.bits & PD_PICT_EXIF));
}

} // namespace

// Tells the formats apart by their first bytes. A file of another kind is not an error: the result
// is 0 with no bits set, so callers have to test the bits.
uint32_t pd_pict_classify(pd_file_t* f, pd_pict_class_t* c)
{
    if (!f || !c)
        return PD_STRG_BAD_ARG;
    *c = {0, 0};
    uint8_t b[8];
    bool whole = false;
    if (uint32_t rc = read_at(f, 0, b, 2, &whole))
        return rc;
    if (whole && b[0] == 0xFF && b[1] == 0xD8) {
        c->bits = PD_PICT_JPEG;
        classify_jpeg(f, c);
        return 0;
    }
    if (uint32_t rc = read_at(f, 0, b, 8, &whole))
        return rc;
    const bool ii = b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0;
    const bool mm = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42;
    if (ii || mm) {
        c->bits = PD_PICT_TIFF;
        if (exif_version_readable(f, 0))
            c->bits |= PD_PICT_EXIF;
        return 0;
    }
    const uint32_t rc = read_at(f, 0, b, 2, &whole);
    if (rc == 0 && whole && b[0] == 'B' && b[1] == 'M')
        c->bits = PD_PICT_BMP;
    return rc;
}

// As bytes, the value comes without terminator or count, and buf beyond it is left alone, so the
// caller prepares buf beforehand.
uint32_t pd_pict_tag_read(pd_file_t* f, uint16_t tag, uint32_t base, bool as_bytes, uint32_t limit, uint8_t* buf,
                          uint32_t* value)
{
    if (!f || (as_bytes && !buf) || (!as_bytes && !value))
        return PD_STRG_BAD_ARG;
    entry_t e{};
    if (uint32_t rc = locate(f, base, tag, &e))
        return rc;
    if (e.size <= 4) {
        if (as_bytes)
            std::memcpy(buf, e.raw, limit < e.size ? limit : uint32_t(e.size));
        else
            *value = e.value;
        return 0;
    }
    // A value above four bytes asked for as a number gives 0 without writing *value; callers
    // therefore set it to a default first.
    if (!as_bytes)
        return 0;
    // Only the bytes the caller takes are read: a count from the file never sizes a buffer.
    const uint32_t n = limit < e.size ? limit : uint32_t(e.size);
    bool whole = false;
    return read_at(f, uint64_t(base) + e.value, buf, n, &whole);
}

// start is where the JPEG begins: 0 for the file itself, or the position of a thumbnail embedded
// in it. When the wanted segment is not found, both the result and *value are 0.
uint32_t pd_pict_jpeg_value(pd_file_t* f, pd_jpeg_value_t which, uint32_t start, uint32_t* value)
{
    if (!f || !value)
        return PD_STRG_BAD_ARG;
    *value = 0;
    uint8_t b[18];
    bool whole = false;
    if (uint32_t rc = read_at(f, start, b, 2, &whole))
        return rc;
    if (!whole || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    // Depends on the order of pd_jpeg_value_t: width, height and depth stand first and come from
    // SOF0, the thumbnail values after them from APP0.
    const bool frame = which <= PD_JPEG_DEPTH;
    const uint16_t want = frame ? M_SOF0 : M_APP0;
    uint64_t p = uint64_t(start) + 2;
    seg_t s{};
    for (;;) {
        if (p > UINT32_MAX || !read_seg(f, uint32_t(p), &s))
            return 0;
        if (s.marker == want)
            break;
        uint32_t np = 0;
        if (s.marker == M_SOS || s.marker == M_EOI || !next_seg(s, &np))
            return 0;
        p = np;
    }
    // Read again from the marker, now with the payload: 9 bytes reach to the end of the frame's
    // width, 18 to the thumbnail's width and height at 16 and 17.
    if (uint32_t rc = read_at(f, s.pos, b, frame ? 9 : 18, &whole))
        return rc;
    if (!whole)
        return 0;
    switch (which) {
    case PD_JPEG_WIDTH: *value = be16(b + 7); break;
    case PD_JPEG_HEIGHT: *value = be16(b + 5); break;
    // Bits per sample times three colour components: 8 gives 24.
    case PD_JPEG_DEPTH: *value = uint32_t(b[4]) * 3; break;
    case PD_JPEG_THUMB_WIDTH: *value = b[16]; break;
    // The length covers itself and 14 fixed bytes, and the rest is pixels. A 10 by 10 thumbnail at
    // 3 bytes a pixel has length 316, which gives 300.
    case PD_JPEG_THUMB_BYTES:
        *value = b[16] && b[17] && s.length >= 16 ? uint32_t(s.length - 16) : 0;
        break;
    case PD_JPEG_THUMB_POS: *value = b[16] && b[17] ? s.pos + 18 : 0; break;
    }
    return 0;
}

// Compression 6 becomes kind 1, compression 1 becomes kind 2 and other values 0. Without the tag
// its code is returned and *kind is not written.
uint32_t pd_pict_thumb_kind(pd_file_t* f, uint32_t base, uint16_t* kind)
{
    uint32_t v = 0;
    if (uint32_t rc = pd_pict_tag_read(f, TAG_COMPRESSION, base, false, 0, nullptr, &v))
        return rc;
    if (kind)
        *kind = v == 6 ? 1 : v == 1 ? 2 : 0;
    return 0;
}

// The freed pointers are cleared, so a second call frees nothing; the number fields stay.
void pd_pict_info_release(pd_pict_info_t* info)
{
    if (!info)
        return;
    pd_mem_rel(info->capture_date);
    pd_mem_rel(info->modified_date);
    info->capture_date = info->modified_date = nullptr;
}

// info is zeroed without freeing anything, so one that still holds strings must be released before
// it is passed in again.
uint32_t pd_pict_object_info(const char* path, pd_pict_info_t* info)
{
    if (!path || !info)
        return PD_STRG_BAD_ARG;
    *info = {};
    const uint32_t rc = with_picture(path, [info](pd_file_t* f, const pd_pict_class_t& c) -> uint32_t {
        const bool exif_jpeg = (c.bits & PD_PICT_JPEG) && (c.bits & PD_PICT_EXIF);
        if (has_tiff_data(c)) {
            // Results are dropped on purpose here: a missing size tag leaves the 0 set at the
            // start.
            pd_pict_tag_read(f, TAG_PIXEL_X, c.base, false, 0, nullptr, &info->width);
            pd_pict_tag_read(f, TAG_PIXEL_Y, c.base, false, 0, nullptr, &info->height);
            if (exif_jpeg)
                pd_pict_jpeg_value(f, PD_JPEG_DEPTH, 0, &info->depth);
            uint16_t kind = 0;
            if (pd_pict_thumb_kind(f, c.base, &kind) != 0)
                kind = 0;
            if (kind == 1) {
                pd_pict_tag_read(f, TAG_THUMB_LENGTH, c.base, false, 0, nullptr, &info->thumb_length);
                uint32_t off = 0;
                // Once a JPEG thumbnail is announced, a missing offset fails the whole call,
                // unlike a missing length.
                if (uint32_t e = pd_pict_tag_read(f, TAG_THUMB_OFFSET, c.base, false, 0, nullptr, &off))
                    return e;
                const uint64_t at = uint64_t(c.base) + off;
                if (at <= UINT32_MAX) {
                    pd_pict_jpeg_value(f, PD_JPEG_WIDTH, uint32_t(at), &info->thumb_width);
                    pd_pict_jpeg_value(f, PD_JPEG_HEIGHT, uint32_t(at), &info->thumb_height);
                }
                info->thumb_kind = 1;
            } else if (kind == 2) {
                info->thumb_kind = 2;
            }
        }
        if (has_tiff_data(c)) {
            info->capture_date = date_of(f, c.base, TAG_DATE_ORIGINAL);
            info->modified_date = date_of(f, c.base, TAG_DATE_TIME);
        } else {
            info->capture_date = static_cast<char16_t*>(pd_mem_get(2));
            info->modified_date = static_cast<char16_t*>(pd_mem_get(2));
            if (info->capture_date)
                info->capture_date[0] = 0;
            if (info->modified_date)
                info->modified_date[0] = 0;
        }
        // One of the two strings may exist at this point; the release after with_picture frees it.
        if (!info->capture_date || !info->modified_date)
            return PD_STRG_NO_MEMORY;
        return 0;
    });
    if (rc != 0)
        pd_pict_info_release(info);
    return rc;
}

uint32_t pd_pict_thumb_length(const char* path, uint32_t* length)
{
    if (!path || !length)
        return PD_STRG_BAD_ARG;
    *length = 0;
    return with_picture(path, [length](pd_file_t* f, const pd_pict_class_t& c) -> uint32_t {
        if (c.bits & PD_PICT_BMP)
            return PD_STRG_BMP_THUMB_LEN;
        uint32_t rc = 0;
        // A JPEG takes at most one of these two steps, having either the Exif or the JFIF bit. A
        // picture with neither source gives length 0 and result 0.
        if (has_tiff_data(c))
            rc = pd_pict_tag_read(f, TAG_THUMB_LENGTH, c.base, false, 0, nullptr, length);
        if ((c.bits & PD_PICT_JPEG) && (c.bits & PD_PICT_JFIF))
            rc = pd_pict_jpeg_value(f, PD_JPEG_THUMB_BYTES, 0, length);
        return rc;
    });
}

// *length goes in as the room in buf and comes out as the bytes delivered, so a thumbnail can be
// fetched in pieces by raising start, which counts from the thumbnail's first byte.
uint32_t pd_pict_thumb_data(const char* path, uint32_t start, uint32_t* length, uint8_t* buf)
{
    if (!path || !length || !buf)
        return PD_STRG_BAD_ARG;
    return with_picture(path, [start, length, buf](pd_file_t* f, const pd_pict_class_t& c) -> uint32_t {
        if (c.bits & PD_PICT_BMP)
            return PD_STRG_BMP_THUMB_DATA;
        uint64_t first = 0;
        uint32_t total = 0;
        if (has_tiff_data(c)) {
            uint32_t off = 0;
            if (uint32_t rc = pd_pict_tag_read(f, TAG_THUMB_OFFSET, c.base, false, 0, nullptr, &off))
                return rc;
            if (uint32_t rc = pd_pict_tag_read(f, TAG_THUMB_LENGTH, c.base, false, 0, nullptr, &total))
                return rc;
            first = uint64_t(c.base) + off;
        } else if ((c.bits & PD_PICT_JPEG) && (c.bits & PD_PICT_JFIF)) {
            uint32_t width = 0, pos = 0;
            pd_pict_jpeg_value(f, PD_JPEG_THUMB_WIDTH, 0, &width);
            if (width == 0) {
                *length = 0;
                return 0;
            }
            pd_pict_jpeg_value(f, PD_JPEG_THUMB_BYTES, 0, &total);
            pd_pict_jpeg_value(f, PD_JPEG_THUMB_POS, 0, &pos);
            first = pos;
        } else {
            *length = 0;
            return 0;
        }
        // A start at or past the thumbnail's end reads nothing.
        const uint32_t room = start < total ? total - start : 0;
        // With a thumbnail of 1500 bytes, start 1000 and a request for 1000, room is 500 and 500
        // bytes are read.
        if (*length > room)
            *length = room;
        if (*length == 0)
            return 0;
        uint32_t at = 0, got = 0;
        if (uint32_t rc = pd_file_seek(f, int64_t(first + start), 0, &at))
            return rc;
        const uint32_t rc = pd_file_read(f, buf, *length, &got);
        *length = got;
        return rc;
    });
}
