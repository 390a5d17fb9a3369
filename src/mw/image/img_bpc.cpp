// Bad-pixel maps: the packed form, the phase copies, the place of a window in them, and the
// detection on raw frames.
#include "src/mw/image/img_bpc.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/dsp_pipe_cmds.h"

namespace {

// A run byte of 255 skips 255 good pixels and marks none, so a bad pixel after 300 good ones is
// packed as 255, 45.
constexpr uint8_t RUN_ONLY = 255;
constexpr int FULL_12 = 4095;

bool bit(const uint8_t* map, uint32_t i) { return (map[i >> 3] >> (i & 7)) & 1; }

} // namespace

// Each byte skips that many good pixels and then marks one bad, except 255 and the last byte,
// which only skip. Bytes 3, 2, 4 mark pixels 3 and 6 of 11 and give a length of 2 bytes. When the
// room runs out the length becomes 0 but the count so far is returned, so only the length tells
// failure.
int img_unpack(const uint8_t* packed, uint32_t count, uint8_t* dst, uint32_t* len)
{
    const uint32_t room = *len;
    uint64_t pos = 0; // the next pixel
    int bad = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t n = packed[i];
        const bool last = i + 1 == count;
        const bool marks = n != RUN_ONLY && !last;
        const uint64_t end = pos + n + (marks ? 1 : 0);
        if ((end + 7) / 8 > room) {
            printk("decompressed badpix mask exceed limitation");
            *len = 0;
            return bad;
        }
        // Clears only the bytes this run newly enters, so dst may arrive uncleared; starting at
        // pos / 8 would wipe marks already set in a shared byte.
        for (uint64_t b = (pos + 7) / 8; b < (end + 7) / 8; ++b)
            dst[b] = 0;
        pos += n;
        if (marks) {
            dst[pos >> 3] |= uint8_t(1u << (pos & 7));
            ++bad;
            ++pos;
        }
    }
    *len = uint32_t((pos + 7) / 8);
    return bad;
}

// Same stream as img_unpack, laid down from the far end: stream pixel p lands on bit span - 1 - p.
// With room 4 and tail 1 the span is 24, so pixel 3 goes to bit 20, and the last byte stays zero.
// The length returned covers the stream's pixels, not where they lie in dst.
int img_unpack_reverse(const uint8_t* packed, uint32_t count, uint8_t* dst, uint32_t* len, uint32_t tail)
{
    const uint32_t room = *len;
    // Without this check room - tail would wrap to a huge span and the marks would land outside
    // dst.
    if (tail > room) {
        *len = 0;
        return 0;
    }
    const uint64_t span = uint64_t(room - tail) * 8; // the pixels the stream may reach
    std::memset(dst, 0, room);
    uint64_t pos = 0;
    int bad = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t n = packed[i];
        const bool marks = n != RUN_ONLY && i + 1 != count;
        if (pos + n + (marks ? 1 : 0) > span) {
            printk("decompressed badpix mask exceed limitation");
            *len = 0;
            return bad;
        }
        pos += n;
        if (marks) {
            const uint64_t b = span - 1 - pos;
            dst[b >> 3] |= uint8_t(1u << (b & 7));
            ++bad;
            ++pos;
        }
    }
    *len = uint32_t((pos + 7) / 8);
    return bad;
}

// The inverse of img_unpack: 11 pixels with 3 and 6 bad give 3, 2, 4. On overflow it returns 0 and
// leaves the length as it was; the flag is only ever raised, so the caller clears it first.
int img_pack(const uint8_t* map, uint32_t bits, uint8_t* dst, uint32_t* len, bool* overflowed)
{
    const uint32_t room = *len;
    uint32_t at = 0;
    int bad = 0;
    unsigned run = 0;
    auto put = [&](unsigned v) {
        if (at >= room)
            return false;
        dst[at++] = uint8_t(v);
        return true;
    };
    bool fits = true;
    for (uint32_t i = 0; fits && i < bits; ++i) {
        if (bit(map, i)) {
            fits = put(run);
            ++bad;
            run = 0;
        } else if (++run == RUN_ONLY) {
            // The run restarts at 0, so a bad pixel straight after 255 good ones is packed as 255,
            // 0.
            fits = put(RUN_ONLY);
            run = 0;
        }
    }
    // The closing run is written even when it is 0, because the unpackers never mark after the
    // last byte; without it a final bad pixel would be lost.
    if (!fits || !put(run)) {
        printk("compressed badpix mask exceed limitation");
        if (overflowed)
            *overflowed = true;
        return 0;
    }
    *len = at;
    return bad;
}

// Moves every row k pixels (0 to 7) to the right; bits pushed past the pitch are dropped and none
// enter the next row. The input byte is read again after the output is written, so the two maps
// must not overlap.
void img_bad_pixel_shift_copy(const uint8_t* map, uint8_t* out, uint32_t pitch, uint32_t height, unsigned k)
{
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = map + size_t(y) * pitch;
        uint8_t* o = out + size_t(y) * pitch;
        uint8_t carry = 0;
        for (uint32_t x = 0; x < pitch; ++x) {
            o[x] = uint8_t((in[x] << k) | carry);
            carry = k ? uint8_t(in[x] >> (8 - k)) : 0;
        }
    }
}

// Picks the copy whose shift puts the window's first pixel on a fixed bit of a byte: bit 0, or bit
// 2 for layout6. At column 13 the plain layout takes copy 3 and byte 2 (13 + 3 = 16); layout6
// takes copy 5 and byte 2 (13 + 5 = 18).
img_bpc_place_t img_bpc_map_place(uint16_t window_x, uint16_t window_y, int16_t x, int16_t y, uint32_t pitch,
                                  bool layout6)
{
    const int a = layout6 ? 10 : 8, b = layout6 ? 5 : 7;
    const int16_t xs = int16_t(window_x + x);
    // The second modulo keeps the phase within 0 to 7 for a column left of the map: -3 gives 5.
    const int m = ((xs % 8) + 8) % 8;
    img_bpc_place_t p{};
    p.copy = unsigned(((a - m) % 8 + 8) % 8);
    p.offset = uint32_t((int(y) + window_y) * int(pitch) + ((xs + b) >> 3));
    return p;
}

void img_bpc_clamp_blocks(bpc_detect_cfg_t* cfg)
{
    cfg->block_w = std::clamp(cfg->block_w, BPC_BLOCK_MIN, BPC_BLOCK_MAX);
    cfg->block_h = std::clamp(cfg->block_h, BPC_BLOCK_MIN, BPC_BLOCK_MAX);
}

// Works block by block: first a mean for each of the four colour phases, then every pixel against
// its phase's limits. Marks already in the map are kept and counted in the result, so successive
// runs add up and a fresh search needs a cleared map.
int img_bad_pixel_detect_core(const uint16_t* frame, uint32_t width, uint32_t height, uint32_t line,
                              const bpc_detect_cfg_t& cfg, uint8_t* map, uint32_t pitch)
{
    if (cfg.mode > 2)
        return -1;
    const uint32_t bw = cfg.block_w ? cfg.block_w : BPC_BLOCK_MAX, bh = cfg.block_h ? cfg.block_h : BPC_BLOCK_MAX;
    int added = 0, total = 0;
    for (uint32_t by = 0; by < height; by += bh) {
        const uint32_t h = std::min(bh, height - by);
        for (uint32_t bx = 0; bx < width; bx += bw) {
            const uint32_t w = std::min(bw, width - bx);
            // Each phase's mean: the mean of its means over the row pairs.
            uint64_t pair_sum[4] = {};
            uint32_t pairs[4] = {};
            for (uint32_t y0 = 0; y0 < h; y0 += 2) {
                uint64_t s[4] = {};
                uint32_t n[4] = {};
                for (uint32_t y = y0; y < std::min(y0 + 2, h); ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        // The phase comes from frame coordinates, not block ones, so it stays
                        // right in blocks that start on an odd row or column.
                        const unsigned c = ((bx + x) & 1) + 2 * ((by + y) & 1);
                        s[c] += frame[size_t(by + y) * line + bx + x];
                        ++n[c];
                    }
                for (unsigned c = 0; c < 4; ++c)
                    if (n[c]) {
                        pair_sum[c] += s[c] / n[c];
                        ++pairs[c];
                    }
            }
            int lo[4], hi[4];
            for (unsigned c = 0; c < 4; ++c) {
                const int m = pairs[c] ? int(pair_sum[c] / pairs[c]) : 0;
                // The limits are thousandths of the mean: mean 1000 and upper 200 give hi 1201, so
                // 1200 still passes and 1201 is bad.
                const int up = int(int64_t(m) * cfg.upper / 1000), down = int(int64_t(m) * cfg.lower / 1000);
                switch (cfg.mode) {
                case 0:
                    if (cfg.abs_diff) {
                        // The margin scales with the headroom above the mean: mean 1095 and upper
                        // 100 give 300, so 795 and below or 1395 and above are bad.
                        const int d = int(int64_t(cfg.upper) * (FULL_12 - m) / 1000);
                        lo[c] = m - d, hi[c] = m + d; // bad at a distance of d or more
                    } else {
                        // No sample reaches -1, so this mode finds bright pixels only; mode 1
                        // likewise puts hi above the 12-bit range to find dark ones only.
                        lo[c] = -1, hi[c] = m + up + 1;
                    }
                    break;
                case 1: lo[c] = m - down - 1, hi[c] = FULL_12 + 1; break;
                default: lo[c] = m - down - 1, hi[c] = m + up + 1; break;
                }
            }
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t px = bx + x, py = by + y;
                    const unsigned c = (px & 1) + 2 * (py & 1);
                    const int v = frame[size_t(py) * line + px];
                    const bool bad = v <= lo[c] || v >= hi[c];
                    uint8_t& byte = map[size_t(py) * pitch + px / 8];
                    const uint8_t mask = uint8_t(1u << (px & 7));
                    if (bad && !(byte & mask)) {
                        byte |= mask;
                        ++added;
                    }
                    if (byte & mask)
                        ++total;
                }
        }
    }
    printk("Bad pixel count:%d total_count:%d", added, total);
    return total;
}

// Adds onto what sum holds, so it must be zeroed before the first frame; any surplus length on
// either side is ignored.
void img_bpc_accumulate(std::span<uint32_t> sum, std::span<const uint16_t> frame)
{
    const size_t n = std::min(sum.size(), frame.size());
    for (size_t i = 0; i < n; ++i)
        sum[i] += frame[i] & 0x0fff; // bit 15 marks a pixel the DSP corrected
}

// Overwrites the sums with their means, rounded down, and returns a view into the same storage;
// the sums are gone afterwards and the view lasts only as long as that buffer. Zero captures give
// all zeros.
std::span<const uint16_t> img_bpc_average(std::span<uint32_t> sum, uint32_t captures)
{
    // Front to back, each mean lands on bytes whose sum was read before; the bytes are moved as
    // bytes, so no access of one type stands in for the other.
    auto* bytes = reinterpret_cast<unsigned char*>(sum.data());
    for (size_t i = 0; i < sum.size(); ++i) {
        uint32_t s = 0;
        std::memcpy(&s, bytes + 4 * i, 4);
        const uint16_t mean = captures ? uint16_t(s / captures) : 0;
        std::memcpy(bytes + 2 * i, &mean, 2);
    }
    return {reinterpret_cast<const uint16_t*>(bytes), sum.size()};
}

bool img_bpc_setup_record(const img_bpc_window_t& w, uint8_t strength, uint32_t tables, dsp_bad_pixel_t* out)
{
    if (strength > BPC_STRENGTH_MAX)
        return false;
    *out = dsp_bad_pixel_t{};
    // Strength 1 uses table 0; strength 0 borrows it too, since the table fields are filled even
    // with dynamic correction off.
    const unsigned table = strength ? strength - 1u : 0u;
    out->dynamic_bad_pixel_enable = strength ? 3 : 0;
    out->bad_pixel_input_addr = w.map;
    out->bad_pixel_buf_size = w.height * w.pitch;
    out->bad_pixel_input_pitch = w.pitch;
    out->window_width = w.width;
    out->window_height = w.height;
    out->v7s_thresh_tables_addr = tables + table * BPC_STRENGTH_TABLE_BYTES;
    out->shift0_to_4 = BPC_STRENGTH_VALUE[table];
    out->shift5 = BPC_STRENGTH_BYTE;
    out->mode = strength ? 3 : 1;
    return true;
}
