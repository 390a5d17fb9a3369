/*
 * Turns a plain description of a sink into an EDID blob: the base block, then an optional block
 * map, then one CEA block per extension. The helpers write into zero-filled 128-byte blocks and
 * rely on that for the bytes they leave alone. A block's checksum is computed after its other
 * bytes are in place, so a later edit to a finished blob needs fix_checksum again.
 */
#include "src/peripheral/edid/edid_gen.h"

#include <algorithm>
#include <fstream>

namespace edid_gen {
namespace {

// Splits each value into a low byte and high bits packed into shared bytes, the inverse of
// hdmi_sink_add_dtd. For DTD_1080P60, h_active 0x780 and blanking 88 + 44 + 148 = 0x118 give d[2]
// = 0x80, d[3] = 0x18 and d[4] = 0x71.
void put_dtd(uint8_t* d, const dtd& t)
{
    // Units of 10 kHz, rounded down: 148500 becomes 14850, and 148352 becomes 14835.
    const unsigned pclk = t.pclk_khz / 10;
    const unsigned hb = t.h_front + t.h_sync + t.h_back;
    const unsigned vb = t.v_front + t.v_sync + t.v_back;
    d[0] = uint8_t(pclk);
    d[1] = uint8_t(pclk >> 8);
    d[2] = uint8_t(t.h_active);
    d[3] = uint8_t(hb);
    d[4] = uint8_t((t.h_active >> 8) << 4 | (hb >> 8));
    d[5] = uint8_t(t.v_active);
    d[6] = uint8_t(vb);
    d[7] = uint8_t((t.v_active >> 8) << 4 | (vb >> 8));
    d[8] = uint8_t(t.h_front);
    d[9] = uint8_t(t.h_sync);
    d[10] = uint8_t((t.v_front & 0xf) << 4 | (t.v_sync & 0xf));
    d[11] = uint8_t((t.h_front >> 8) << 6 | (t.h_sync >> 8) << 4 | (t.v_front >> 4) << 2 | (t.v_sync >> 4));
    d[12] = uint8_t(t.h_mm);
    d[13] = uint8_t(t.v_mm);
    d[14] = uint8_t((t.h_mm >> 8) << 4 | (t.v_mm >> 8));
    d[15] = 0;
    d[16] = 0;
    d[17] = uint8_t((t.interlaced ? 0x80 : 0) | 0x1e); // digital separate sync, both positive
}

// Text is cut at 13 characters. Shorter text ends with 0x0a and is padded with spaces, so "ABC" is
// followed by 0x0a and nine spaces.
void put_text(uint8_t* d, uint8_t tag, const std::string& text)
{
    d[3] = tag;
    size_t n = std::min<size_t>(text.size(), 13);
    for (size_t i = 0; i < 13; ++i)
        d[5 + i] = i < n ? uint8_t(text[i]) : (i == n ? 0x0a : 0x20);
}

void put_range(uint8_t* d)
{
    d[3] = 0xfd;
    d[5] = 23;  // min V Hz
    d[6] = 76;  // max V Hz
    d[7] = 15;  // min H kHz
    d[8] = 80;  // max H kHz
    d[9] = 16;  // max pixel clock / 10 MHz
    d[10] = 0x00; // default GTF
    d[11] = 0x0a;
    for (int i = 12; i < 18; ++i)
        d[i] = 0x20;
}

// The data blocks are collected in db first, because their total size gives byte 2, the offset
// where the detailed timings begin. The checksum byte is still zero on return.
std::vector<uint8_t> cea_block(const cea_ext& c)
{
    std::vector<uint8_t> b(128, 0);
    b[0] = 0x02;
    b[1] = 3;
    b[3] = c.flags;
    std::vector<uint8_t> db;
    if (!c.vics.empty()) {
        // A data block header holds the tag in the top three bits and the payload length in the
        // low five, so three VICs give 0x43 and a payload can't exceed 31 bytes.
        db.push_back(uint8_t(2 << 5 | c.vics.size()));
        db.insert(db.end(), c.vics.begin(), c.vics.end());
    }
    if (c.vcdb) {
        db.push_back(uint8_t(7 << 5 | 2)); // video capability: RGB quantisation selectable
        db.push_back(0x00);
        db.push_back(0x40);
    }
    if (!c.audio.empty()) {
        db.push_back(uint8_t(1 << 5 | 3 * c.audio.size()));
        for (const auto& a : c.audio) {
            db.push_back(uint8_t(a.format << 3 | (a.channels - 1)));
            db.push_back(a.rates);
            db.push_back(a.extra);
        }
        db.push_back(uint8_t(4 << 5 | 3)); // speaker allocation
        db.push_back(c.speakers);
        db.push_back(0);
        db.push_back(0);
    }
    if (c.vsdb) {
        db.push_back(uint8_t(3 << 5 | (5 + c.vsdb_tail.size())));
        db.push_back(0x03);
        db.push_back(0x0c);
        db.push_back(0x00);
        db.push_back(uint8_t(c.phys_addr >> 8));
        db.push_back(uint8_t(c.phys_addr));
        db.insert(db.end(), c.vsdb_tail.begin(), c.vsdb_tail.end());
    }
    // Raw blocks come last and count towards the timing offset, so the well-formed blocks before
    // them are still walked first.
    db.insert(db.end(), c.raw_blocks.begin(), c.raw_blocks.end());
    std::copy(db.begin(), db.end(), b.begin() + 4);
    const size_t d = 4 + db.size();
    b[2] = uint8_t(d);
    for (size_t i = 0; i < c.dtds.size(); ++i)
        put_dtd(&b[d + 18 * i], c.dtds[i]);
    return b;
}

} // namespace

// The last byte brings the block's sum to 0 modulo 256: a sum of 0x30 gives 0xd0, and a sum of 0
// wraps back to 0.
void fix_checksum(std::vector<uint8_t>& blob, unsigned block)
{
    uint8_t sum = 0;
    for (unsigned i = 0; i < 127; ++i)
        sum = uint8_t(sum + blob[128 * block + i]);
    blob[128 * block + 127] = uint8_t(0x100 - sum);
}

std::vector<uint8_t> build(const sink& s)
{
    std::vector<uint8_t> blob(128, 0);
    uint8_t* b = blob.data();
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    std::copy(header, header + 8, b);
    b[8] = 0x04; // manufacturer "ABC"
    // Three five-bit letters with A = 1: 00001 00010 00011 is 0x0443.
    b[9] = 0x43;
    b[10] = 0x34; // product
    b[11] = 0x12;
    b[12] = 1; // serial
    b[16] = 10; // week
    b[17] = 30; // 2020
    b[18] = s.version;
    b[19] = s.revision;
    b[20] = 0x80; // digital
    b[21] = 60;
    b[22] = 34;
    b[23] = 120; // gamma 2.2
    b[24] = 0x0e; // RGB, sRGB, preferred timing
    const uint8_t chroma[10] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
    std::copy(chroma, chroma + 10, b + 25);
    b[35] = 0x21; // 640x480@60, 800x600@60
    b[36] = 0x08;
    // A pair of 0x01 bytes marks an unused standard timing.
    for (int i = 38; i < 54; ++i)
        b[i] = 0x01;
    // Timings take the four slots first, then the name, then the range limits; whatever no longer
    // fits is dropped. Timings must lead because hdmi_parse_edid stops at the first descriptor
    // that isn't one.
    unsigned slot = 0;
    for (const dtd& t : s.dtds)
        if (slot < 4)
            put_dtd(b + 54 + 18 * slot++, t);
    if (slot < 4 && !s.name.empty())
        put_text(b + 54 + 18 * slot++, 0xfc, s.name);
    if (slot < 4 && s.range_limits)
        put_range(b + 54 + 18 * slot++);
    while (slot < 4) {
        b[54 + 18 * slot + 3] = 0x10;
        ++slot;
    }
    // The block map is itself an extension, so it counts here.
    unsigned count = unsigned(s.ext.size()) + (s.block_map ? 1 : 0);
    b[126] = uint8_t(count);
    fix_checksum(blob, 0);
    if (s.block_map) {
        std::vector<uint8_t> map(128, 0);
        map[0] = 0xf0;
        for (size_t i = 0; i < s.ext.size(); ++i)
            map[1 + i] = 0x02;
        blob.insert(blob.end(), map.begin(), map.end());
        fix_checksum(blob, 1);
    }
    for (const cea_ext& c : s.ext) {
        auto cb = cea_block(c);
        blob.insert(blob.end(), cb.begin(), cb.end());
        fix_checksum(blob, unsigned(blob.size() / 128 - 1));
    }
    return blob;
}

std::string write_file(const std::vector<uint8_t>& blob, const std::string& name)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    return path;
}

} // namespace edid_gen
