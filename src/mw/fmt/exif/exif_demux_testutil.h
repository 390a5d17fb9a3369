// For the EXIF demuxer's and editor's tests: pictures made with the real tools (cjpeg, exiftool)
// and broken copies of them, made on first use in a test folder; a player that drives the
// demuxer through its slots as the player task will, with a decoder object to load into.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "tests/support/core_log_lines.h"

namespace exif_demux_testutil {

using bytes = std::vector<uint8_t>;

// Builds JPEG pictures by name and feeds them to the demuxer. tool_files draws PPM images, runs
// the command-line tools on them and patches bytes for the broken variants; a variant built on
// another picture asks for it by name, so one request can make several. The byte helpers find
// where to patch: find_segment and with_table go by JPEG marker, le_tiff by TIFF offset. The tools
// share scratch files in the folder (t.jpg, x.jpg, thumb.jpg, d.jpg), so a result is read back
// before the next tool runs. A player is used in the order open, process or load, close.
inline bytes read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    return bytes(std::istreambuf_iterator<char>(f), {});
}
inline void write_bytes(const std::string& path, const bytes& b)
{
    // Opening for output truncates, so a scratch file used before keeps nothing of its longer
    // contents.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Texture everywhere, so every Huffman table gets used.
inline void write_ppm(const std::string& path, int w, int h, uint32_t seed)
{
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    bytes p(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps by definition, so a seed gives the same picture on each
            // run. The top five bits become n, 0 to 31.
            seed = seed * 1103515245u + 12345u;
            const int n = int(seed >> 27);
            // Blocks 7 wide and 5 high, a third of them marked, put sharp steps inside the 8x8
            // blocks that JPEG codes.
            const bool edge = ((x / 7) + (y / 5)) % 3 == 0;
            // The red ramp runs from 0 to 255 across the row: at width 96, x = 95 gives 95 * 255 /
            // 95 = 255. A width of 1 divides by 1 instead of 0.
            p.push_back(uint8_t((x * 255 / (w > 1 ? w - 1 : 1)) ^ (edge ? 0x40 : 0)));
            p.push_back(uint8_t((y * 3 + n * 4) & 0xff));
            // Stays within a byte without masking: 169 to 200 in a marked block, 30 to 92
            // elsewhere.
            p.push_back(uint8_t(edge ? 200 - n : 30 + n * 2));
        }
    write_bytes(path, p);
}

// The segment of marker m (its length field's position), or 0.
inline std::size_t find_segment(const bytes& j, uint8_t m, uint8_t first_byte = 0, bool match_first = false)
{
    // Starts behind the two SOI bytes and stops at SOS, after which entropy-coded data follows and
    // lengths no longer lead from marker to marker.
    std::size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xff && j[i + 1] != 0xda) {
        const std::size_t len = std::size_t(j[i + 2] << 8 | j[i + 3]);
        // With match_first the first payload byte must agree too. In a DHT segment that byte is
        // the table's class and id, which tells apart several segments with the same marker.
        if (j[i + 1] == m && (!match_first || (i + 4 < j.size() && j[i + 4] == first_byte)))
            return i + 2;
        // The length counts its own two bytes but not the marker's two: a segment at 2 with length
        // 16 is followed by a marker at 20.
        i += 2 + len;
    }
    // 0 cannot be mistaken for a hit, since the earliest length field is at 4.
    return 0;
}

// The picture with its DHT segment of class/id `replace` replaced by one table.
inline bytes with_table(const bytes& j, uint8_t replace, uint8_t class_id, const std::vector<uint8_t>& counts,
                        const std::vector<uint8_t>& syms)
{
    // A picture without such a segment comes back unchanged. The segment goes out whole, so it
    // should hold this one table, as in the pictures cjpeg writes.
    const std::size_t at = find_segment(j, 0xc4, replace, true);
    if (at == 0)
        return j;
    const std::size_t len = std::size_t(j[at] << 8 | j[at + 1]);
    bytes seg;
    // Length field, class/id byte, 16 counts, then the symbols: three symbols give 2 + 1 + 16 + 3
    // = 22.
    const std::size_t n = 2 + 1 + 16 + syms.size();
    seg.insert(seg.end(), {uint8_t(n >> 8), uint8_t(n), class_id});
    // Counts are per code length, 1 to 16 bits; a shorter list is filled up with zeros. They are
    // not checked against the symbols, which lets callers build contradictory tables.
    for (int l = 0; l < 16; ++l)
        seg.push_back(l < int(counts.size()) ? counts[std::size_t(l)] : 0);
    seg.insert(seg.end(), syms.begin(), syms.end());
    // Everything up to the length field is kept, so the old FF C4 marker now introduces the new
    // segment.
    bytes out(j.begin(), j.begin() + std::ptrdiff_t(at));
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), j.begin() + std::ptrdiff_t(at + len), j.end());
    return out;
}

// A little-endian EXIF file's TIFF structure: the base, IFD0 and IFD1 offsets, an entry's place.
struct le_tiff {
    // A reference, not a copy: the vector must outlive this object, and reads see whatever has
    // been patched into it since.
    const bytes& j;
    std::size_t base = 0;
    explicit le_tiff(const bytes& b) : j(b)
    {
        for (std::size_t i = 0; i + 6 < j.size(); ++i)
            if (std::memcmp(j.data() + i, "Exif\0\0", 6) == 0) {
                // TIFF offsets count from the byte after the "Exif" signature and its two zeros.
                // Without a signature base stays 0.
                base = i + 6;
                break;
            }
    }
    // Low byte first. The caller keeps the position inside the picture, here and in u32.
    uint32_t u16(std::size_t at) const { return uint32_t(j[at] | j[at + 1] << 8); }
    uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
    // The TIFF header is two bytes of byte order, two of magic number, then IFD0's offset at 4.
    std::size_t ifd0() const { return base + u32(base + 4); }
    // An IFD is a 2-byte count, 12 bytes per entry, then the next IFD's offset. With IFD0 at
    // offset 8 and 10 entries, that link is at 8 + 2 + 120 = 130 from the base.
    std::size_t ifd1() const { const std::size_t i = ifd0(); return base + u32(i + 2 + 12 * u16(i)); }
    // The file position of the entry of tag in the IFD at ifd, or 0.
    std::size_t entry(std::size_t ifd, uint16_t tag) const
    {
        // Within an entry the tag is at 0, the type at 2, the count at 4 and the value or its
        // offset at 8; callers add these to the position returned.
        for (uint32_t k = 0; k < u16(ifd); ++k)
            if (u16(ifd + 2 + 12 * k) == tag)
                return ifd + 2 + 12 * k;
        return 0;
    }
};
inline void put_le16(bytes& b, std::size_t at, uint32_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
inline void put_le32(bytes& b, std::size_t at, uint32_t v) { put_le16(b, at, v); put_le16(b, at + 2, v >> 16); }

// Pictures by name, made on first use in dir.
class tool_files {
  public:
    explicit tool_files(std::string dir) : dir_(std::move(dir))
    {
        // The folder must exist already. These three files are the sources of every cjpeg run.
        write_ppm(path("in.ppm"), 96, 64, 12345);
        write_ppm(path("small.ppm"), 32, 24, 777);
        write_ppm(path("screen.ppm"), 160, 120, 4242);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const bytes& bytes_of(const std::string& name)
    {
        // make runs before its result is inserted and may come back here for a base picture.
        // Insertion leaves references into a std::map valid, so make can hold two results of this
        // method at once.
        auto it = made_.find(name);
        if (it == made_.end())
            it = made_.emplace(name, make(name)).first;
        return it->second;
    }
    std::string text(const std::string& name)
    {
        const bytes& b = bytes_of(name);
        return std::string(b.begin(), b.end());
    }
    // djpeg's pixels of a picture; empty when it cannot decode it.
    std::string pixels(const bytes& jpg) const
    {
        write_bytes(path("d.jpg"), jpg);
        std::string out = fmt_fixture::sh("djpeg -ppm " + path("d.jpg") + " 2>/dev/null");
        // A prefix test: output that does not begin with the binary PPM signature counts as not
        // decoded.
        return out.rfind("P6", 0) == 0 ? out : std::string();
    }

  private:
    bytes cjpeg(const std::string& opts, const std::string& ppm = "in.ppm")
    {
        fmt_fixture::sh("cjpeg " + opts + " -outfile " + path("t.jpg") + " " + path(ppm));
        return read_bytes(path("t.jpg"));
    }
    bytes exif(const std::string& from, const std::string& order)
    {
        // Both base pictures come from bytes_of, which finishes any tool run of its own before the
        // scratch file is written.
        write_bytes(path("thumb.jpg"), bytes_of("thumb.jpg"));
        write_bytes(path("x.jpg"), bytes_of(from));
        // "#" sets the orientation by number, and the single quotes keep the shell from taking "<"
        // as a redirection. The date and orientation go to IFD0, exposure and ISO to the Exif IFD,
        // the thumbnail to IFD1, so all three exist for the later patches.
        fmt_fixture::sh("exiftool -q -overwrite_original -ExifByteOrder=" + order +
                        " '-ModifyDate=2024:05:06 07:08:09' '-Orientation#=6' -ExposureTime=1/60 -ISO=200 "
                        "'-ThumbnailImage<=" + path("thumb.jpg") + "' " + path("x.jpg"));
        return read_bytes(path("x.jpg"));
    }
    static bytes with_sof_size(bytes j, uint32_t w, uint32_t h)
    {
        // Needs a baseline picture, whose frame header is marker C0. From its length field,
        // precision is at +2, height at +3 and width at +5, high byte first: 4609 is stored as 12
        // 01. The coded data still describes the original size.
        const std::size_t at = find_segment(j, 0xc0);
        j[at + 3] = uint8_t(h >> 8);
        j[at + 4] = uint8_t(h);
        j[at + 5] = uint8_t(w >> 8);
        j[at + 6] = uint8_t(w);
        return j;
    }
    bytes make(const std::string& n)
    {
        // cjpeg halves the chrominance both ways unless -sample says otherwise, and uses the
        // standard Huffman tables unless -optimize or -progressive is given. "-restart 1" puts a
        // restart marker after each MCU row.
        if (n == "std.jpg") return cjpeg("-quality 85");
        if (n == "opt.jpg") return cjpeg("-quality 85 -optimize");
        if (n == "rst.jpg") return cjpeg("-quality 85 -restart 1");
        if (n == "optrst.jpg") return cjpeg("-quality 85 -optimize -restart 1");
        if (n == "s422.jpg") return cjpeg("-quality 85 -sample 2x1");
        if (n == "prog.jpg") return cjpeg("-progressive");
        if (n == "s444.jpg") return cjpeg("-sample 1x1");
        if (n == "thumb.jpg") return cjpeg("-quality 70", "small.ppm");
        if (n == "screen.jpg") return cjpeg("-quality 90", "screen.ppm");
        if (n == "be.jpg") return exif("std.jpg", "Big-endian");
        if (n == "le.jpg") return exif("std.jpg", "Little-endian");
        if (n == "leopt.jpg") return exif("opt.jpg", "Little-endian");
        if (n == "wide.jpg") return with_sof_size(bytes_of("std.jpg"), 4609, 64);
        // 4001 x 4000 and 4000 x 4001 both make 16,004,000 pixels and differ in the longer side;
        // at16m.jpg has exactly 16,000,000.
        if (n == "huge.jpg") return with_sof_size(bytes_of("std.jpg"), 4001, 4000);
        if (n == "at16m.jpg") return with_sof_size(bytes_of("std.jpg"), 4000, 4000);
        if (n == "over16m.jpg") return with_sof_size(bytes_of("std.jpg"), 4000, 4001);
        if (n == "three.jpg") {
            // The screennail in two APP2 segments after the SOI.
            const bytes& s = bytes_of("screen.jpg");
            const bytes& j = bytes_of("std.jpg");
            bytes out(j.begin(), j.begin() + 2);
            const std::size_t half = s.size() / 2;
            for (auto [from, to] : {std::pair{std::size_t(0), half}, std::pair{half, s.size()}}) {
                // The length includes its own two bytes and has to fit 16 bits, so half the
                // screennail may be at most 65533 bytes. Of 10001 bytes, the segments would carry
                // 5000 and 5001, with lengths 5002 and 5003.
                const std::size_t len = to - from + 2;
                out.insert(out.end(), {0xff, 0xe2, uint8_t(len >> 8), uint8_t(len)});
                out.insert(out.end(), s.begin() + std::ptrdiff_t(from), s.begin() + std::ptrdiff_t(to));
            }
            out.insert(out.end(), j.begin() + 2, j.end());
            return out;
        }
        if (n == "seglen.jpg") {
            // The APP0 segment's length below the file's size but past its end.
            bytes j = bytes_of("std.jpg");
            // The length field sits at 4, so the segment ends at 4 + size - 3, one past the file:
            // with 5000 bytes the length is 4997 and the end 5001.
            const uint32_t len = uint32_t(j.size() - 3);
            j[4] = uint8_t(len >> 8);
            j[5] = uint8_t(len);
            return j;
        }
        if (n == "ifd0out.jpg" || n == "ifd0many.jpg" || n == "exifout.jpg" || n == "thmpast.jpg") {
            bytes j = bytes_of("le.jpg");
            const le_tiff t(j);
            if (n == "ifd0out.jpg")
                put_le32(j, t.base + 4, 0x00fffff0u);
            else if (n == "ifd0many.jpg")
                put_le16(j, t.ifd0(), 0xffff);
            else if (n == "exifout.jpg")
                put_le32(j, t.entry(t.ifd0(), 0x8769) + 8, 0x00fffff0u);
            else
                put_le32(j, t.entry(t.ifd1(), 0x0202) + 8, 0x00fffff0u);
            return j;
        }
        if (n == "orient1_be.jpg" || n == "orient1_le.jpg" || n == "noorient.jpg") {
            // Making the base picture may itself go through x.jpg; that is over before this write,
            // because the argument is evaluated first.
            write_bytes(path("x.jpg"), bytes_of(n == "orient1_be.jpg" ? "be.jpg" : "le.jpg"));
            // An empty value deletes the tag, while "#=1" stores the number 1.
            fmt_fixture::sh(std::string("exiftool -q -overwrite_original ") +
                            (n == "noorient.jpg" ? "-Orientation= " : "'-Orientation#=1' ") + path("x.jpg"));
            return read_bytes(path("x.jpg"));
        }
        if (n == "mknote.jpg" || n == "mknote_small.jpg" || n == "mknote_past.jpg") {
            // exiftool writes no MakerNote of its own: a UserComment (UNDEFINED, out of line) given
            // the MakerNote's tag.
            write_bytes(path("x.jpg"), bytes_of("le.jpg"));
            // exiftool puts an 8-byte character code before the text, so the values are 100 and
            // 308 bytes long, one below and one above the editor's 256-byte buffer.
            const std::string text(n == "mknote_small.jpg" ? 92 : 300, 'm');
            fmt_fixture::sh("exiftool -q -overwrite_original -UserComment=" + text + " " + path("x.jpg"));
            bytes j = read_bytes(path("x.jpg"));
            const le_tiff t(j);
            const std::size_t exif_ifd = t.base + t.u32(t.entry(t.ifd0(), 0x8769) + 8);
            const std::size_t e = t.entry(exif_ifd, 0x9286);
            if (e == 0)
                return {};
            // Only the tag changes; type, count and value offset still describe the former
            // UserComment.
            put_le16(j, e, 0x927c);
            if (n == "mknote_past.jpg")
                put_le32(j, e + 4, 0x00fffff0u);
            return j;
        }
        if (n == "mixed.jpg") {
            // The optimised picture's chrominance AC table given the standard one's bytes: one
            // standard segment after three others.
            const jpeg_std_table_t t = jpeg_std_table(3);
            // The table's bytes begin with a class/id byte, which with_table writes itself; then
            // come 16 counts and, from 17, the symbols.
            return with_table(bytes_of("opt.jpg"), 0x11, 0x11, std::vector<uint8_t>(t.bytes + 1, t.bytes + 17),
                              std::vector<uint8_t>(t.bytes + 17, t.bytes + t.size));
        }
        if (n == "nodate.jpg") {
            write_bytes(path("x.jpg"), bytes_of("le.jpg"));
            fmt_fixture::sh("exiftool -q -overwrite_original -ModifyDate= " + path("x.jpg"));
            return read_bytes(path("x.jpg"));
        }
        if (n == "dht257.jpg") {
            std::vector<uint8_t> many(257);
            for (std::size_t i = 0; i < many.size(); ++i)
                many[i] = uint8_t(i);
            // The counts add up to 1 + 255 = 256 but 257 symbol bytes follow, so the segment's
            // length, 276, is one more than its counts account for.
            return with_table(bytes_of("opt.jpg"), 0x00, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}, many);
        }
        // Three codes of one bit, where only two can exist.
        if (n == "dhtlong.jpg") return with_table(bytes_of("opt.jpg"), 0x00, 0x00, {3}, {0, 1, 2});
        // Both one-bit codes mean a 12-bit DC difference; baseline pictures with 8-bit samples
        // stop at 11. dc15.jpg does the same with the largest value four bits hold.
        if (n == "dc12.jpg") return with_table(bytes_of("opt.jpg"), 0x00, 0x00, {2}, {12, 12});
        if (n == "dc15.jpg") return with_table(bytes_of("opt.jpg"), 0x00, 0x00, {2}, {15, 15});
        if (n == "cut.jpg") {
            const bytes& j = bytes_of("opt.jpg");
            // Drops the last quarter, and with it the EOI marker: the headers are whole but the
            // coded data breaks off.
            return bytes(j.begin(), j.end() - std::ptrdiff_t(j.size() / 4));
        }
        if (n == "nosoi.jpg") {
            bytes j = bytes_of("std.jpg");
            j[0] = j[1] = 0;
            return j;
        }
        if (n == "apponly.jpg") {
            const bytes& j = bytes_of("std.jpg");
            const std::size_t len = std::size_t(j[4] << 8 | j[5]);
            // Keeps SOI and APP0 alone: a length of 16 leaves 4 + 16 = 20 bytes.
            return bytes(j.begin(), j.begin() + std::ptrdiff_t(4 + len));
        }
        // An unknown name gives an empty picture, which bytes_of then keeps like any other.
        return {};
    }

    std::string dir_;
    std::map<std::string, bytes> made_;
};

// True when a line of the recent log holds text.
inline bool logged(const std::string& text)
{
    for (const std::string& l : core_log_tail(60))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The player's side of the demuxer: a decoder object to load into, a context, the file stream.
class player {
  public:
    explicit player(uint32_t bits_size) : obj_(fmt_fixture::decoder_object(IAVOBJ_PIC_DEC, bits_size, 16)) {}
    int open(fmt_image_t& rec, const char* name)
    {
        // The copy stops one short of the array and writes no terminator, so rec has to come in
        // zeroed.
        const std::u16string path = fmt_fixture::card_path(name);
        for (std::size_t i = 0; i < path.size() && i + 1 < std::size_t(FMT_NAME_CHARS); ++i)
            rec.file_name[i] = path[i];
        const mw_stream_ops_t* ops = nullptr;
        mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)),
                      reinterpret_cast<mw_arg_t>(&ops));
        // The demuxer gets its stream and buffer range through the record, so these are filled in
        // before open. rec must stay alive until close, as the context points to it.
        rec.stream = {ops, mw_stream_ctx_alloc()};
        rec.iavobj = uint32_t(obj_);
        iavobj_flush_buffer(obj_);
        rec.bits_start = iavobj_get_bits_start(obj_);
        rec.bits_end = iavobj_get_bits_limit(obj_) + 1;
        ctx_ = fmt_ctx_get();
        ctx_->rec = &rec;
        return fmt_exifdemux.open(ctx_);
    }
    int process(fmt_image_t&, uint32_t mode) { return fmt_exifdemux.process(ctx_, mode, 0, 0); }
    // Loads one picture into an empty buffer: its bytes, or nothing when the load failed.
    bytes load(fmt_image_t& rec, uint32_t mode)
    {
        iavobj_flush_buffer(obj_);
        // Taken before the load, since this is where the picture will begin; the write position
        // may have moved afterwards.
        const uint32_t wp = iavobj_get_bits_wp(obj_);
        if (process(rec, mode) != 0)
            return {};
        // Any other mode loads the screennail if the file has one, else the full picture, and the
        // size expected follows the same choice.
        const uint32_t n = mode == EXIFDEMUX_LOAD_FULL                      ? rec.full_size
                           : mode == EXIFDEMUX_LOAD_THUMB                   ? rec.thm_size
                           : rec.three_jpeg                                 ? rec.scr_size
                                                                            : rec.full_size;
        return fmt_fixture::ring_bytes(obj_, wp, n);
    }
    uint32_t write_pos() const { return iavobj_get_bits_wp(obj_); }
    void close(fmt_image_t& rec)
    {
        // The demuxer closes first, while its context and the stream context still exist; the
        // latter was allocated by open.
        fmt_exifdemux.close(ctx_);
        fmt_ctx_release(ctx_);
        mw_stream_ctx_free(rec.stream.ctx);
    }

  private:
    int obj_;
    ctx_format_t* ctx_ = nullptr;
};

} // namespace exif_demux_testutil
