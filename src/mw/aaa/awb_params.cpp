// The AWB's factory tables (white zones, luma weights, presets and the rest of the AWB table of the
// default parameter block), their byte images and the preset white balance.
#include <algorithm>

#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_api.h"

namespace {

// Holds the built-in white balance settings and converts the zone and luma-weight part between a
// struct and a little-endian byte image. The default table is laid out from the constants here,
// with the parameter image embedded in it, and the two converters use the same offsets so that a
// round trip gives back the same bytes. The zone test works on whichever zone it is handed. The
// preset functions read the shared AWB state rather than the constants, so they follow what that
// state currently holds.
uint16_t get16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
void put16(std::span<uint8_t> b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

constexpr awb_zone_t zone(uint16_t r0, uint16_t r1, uint16_t b0, uint16_t b1, std::array<int16_t, 8> lines, int8_t w)
{
    return {r0, r1, b0, b1, {lines[0], lines[2], lines[4], lines[6]}, {lines[1], lines[3], lines[5], lines[7]}, w};
}

// The white zones of the sensor: where in the (gR, gB) plane the greys of the usual lights fall.
constexpr std::array<awb_zone_t, AWB_ZONES> DEFAULT_ZONES = {{
    zone(800, 1200, 1750, 2750, {-2500, 4000, -1900, 4750, 1000, 700, 1000, 1800}, 1),
    zone(1100, 1500, 1600, 2400, {-2000, 3950, -1200, 3900, 1000, 300, 1000, 1200}, 1),
    zone(1250, 1800, 1350, 2150, {-2000, 4000, -1000, 3800, 1000, -150, 1000, 700}, 1),
    zone(1450, 2000, 1100, 2000, {-1000, 2500, -800, 3450, 500, 300, 550, 1100}, 1),
    zone(1650, 2200, 1050, 1950, {-1000, 2750, -750, 3400, 500, 150, 550, 850}, 1),
    zone(1150, 2000, 1600, 2650, {-2000, 4050, -1900, 6100, 700, 550, 1400, 150}, 0),
    zone(1300, 1700, 1350, 1850, {-2000, 4000, -1900, 4750, 1000, -150, 1000, 500}, 0),
    awb_zone_t{},
    zone(1100, 1400, 1600, 2050, {-2000, 3950, -1900, 4480, 1000, 300, 1000, 850}, 1),
    zone(1500, 2000, 1150, 1650, {-1000, 2700, -800, 3100, 500, 300, 550, 750}, 1),
}};

// Tiles too dark or too close to clipping tell nothing of the light.
constexpr std::array<uint8_t, AWB_LUMA_WEIGHTS> luma_weights()
{
    std::array<uint8_t, AWB_LUMA_WEIGHTS> w{};
    constexpr uint8_t head[] = {0, 0, 1, 2, 3, 4};
    constexpr uint8_t tail[] = {4, 3, 2, 1, 0, 0};
    // The last index must be 63, because the tail covers exactly 58 to 63. Entry 5 gets 4, entries
    // 6 to 57 get the full 5, and entry 58 drops back to 4.
    for (unsigned i = 0; i < AWB_LUMA_WEIGHTS; i++)
        w[i] = i < 6 ? head[i] : i <= 57 ? 5 : tail[i - 58];
    return w;
}

constexpr awb_params_t DEFAULT_PARAMS{12, DEFAULT_ZONES, luma_weights()};

// Gains are in 1/1024 steps, so green stays at 1.0 and only red and blue shift. The two all-zero
// rows mark slots without gains, which img_set_wb_preset refuses.
constexpr std::array<img_wb_gain_t, AWB_PRESETS> DEFAULT_PRESETS = {{
    {1750, 1024, 1400}, {1000, 1024, 2175}, {1250, 1024, 1825}, {1500, 1024, 1600}, {1750, 1024, 1400},
    {1825, 1024, 1250}, {1250, 1024, 1825}, {1500, 1024, 1600}, {1750, 1024, 1400}, {1250, 1024, 1825},
    {1750, 1024, 1400}, {1600, 1024, 1380}, {1600, 1024, 1380}, {0, 0, 0},          {0, 0, 0},
}};

// {first zone, zone count} per white-balance mode (0 automatic).
constexpr uint8_t DEFAULT_RANGES[AWB_MODES][2] = {{0, 11}, {0, 1}, {1, 1}, {2, 1}, {2, 2},  {3, 2}, {5, 1},
                                                  {6, 1},  {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}};

} // namespace

const awb_params_t& awb_default_params() { return DEFAULT_PARAMS; }

awb_params_t awb_params_from_bytes(std::span<const uint8_t, AWB_PARAMS_SIZE> b)
{
    awb_params_t p{};
    p.zone_count = get16(b, 0);
    for (unsigned z = 0; z < AWB_ZONES; z++) {
        const size_t o = 2 + z * AWB_ZONE_SIZE;
        awb_zone_t& w = p.zones[z];
        w.r_min = get16(b, o), w.r_max = get16(b, o + 2), w.b_min = get16(b, o + 4), w.b_max = get16(b, o + 6);
        for (unsigned l = 0; l < 4; l++) {
            // Slopes and offsets are signed but stored as 16-bit patterns: the bytes 3c f6 read as
            // 63036 and become -2500 through the cast.
            w.k[l] = int16_t(get16(b, o + 8 + 4 * l));
            w.c[l] = int16_t(get16(b, o + 10 + 4 * l));
        }
        w.weight = int8_t(b[o + 24]);
    }
    std::copy_n(b.begin() + 2 + AWB_ZONES * AWB_ZONE_SIZE, AWB_LUMA_WEIGHTS, p.luma_weight.begin());
    return p;
}

void awb_params_to_bytes(const awb_params_t& p, std::span<uint8_t, AWB_PARAMS_SIZE> b)
{
    // Byte 25 of each zone has no field, so clearing first gives equal parameters identical
    // images.
    std::fill(b.begin(), b.end(), 0);
    put16(b, 0, p.zone_count);
    for (unsigned z = 0; z < AWB_ZONES; z++) {
        const size_t o = 2 + z * AWB_ZONE_SIZE;
        const awb_zone_t& w = p.zones[z];
        put16(b, o, w.r_min), put16(b, o + 2, w.r_max), put16(b, o + 4, w.b_min), put16(b, o + 6, w.b_max);
        for (unsigned l = 0; l < 4; l++) {
            put16(b, o + 8 + 4 * l, uint16_t(w.k[l]));
            put16(b, o + 10 + 4 * l, uint16_t(w.c[l]));
        }
        b[o + 24] = uint8_t(w.weight);
    }
    std::copy(p.luma_weight.begin(), p.luma_weight.end(), b.begin() + 2 + AWB_ZONES * AWB_ZONE_SIZE);
}

bool awb_in_zone(const awb_zone_t& z, uint32_t gr, uint32_t gb)
{
    // Both ends of the ranges are inclusive. Testing them first also bounds gr to 16 bits, which
    // keeps the slope product below within int32_t. An all-zero zone can match only gr = gb = 0.
    if (gr < z.r_min || gr > z.r_max || gb < z.b_min || gb > z.b_max)
        return false;
    // Slopes are in 1/1024 units and the division truncates towards zero. For zone 4's first line
    // at gr 1650, -1000 * 1650 / 1024 gives -1611, plus 2750 is 1139, so a gb of 1050 lies below
    // it and is outside despite passing the ranges.
    auto line = [gr](int16_t k, int16_t c) { return int32_t(k) * int32_t(gr) / 1024 + c; };
    const int32_t b = int32_t(gb);
    return line(z.k[0], z.c[0]) <= b && b <= line(z.k[1], z.c[1]) && line(z.k[2], z.c[2]) <= b &&
           b <= line(z.k[3], z.c[3]);
}

void awb_default_table(std::span<uint8_t, AWB_TABLE_SIZE> out)
{
    // Bytes that no statement below sets stay zero.
    std::fill(out.begin(), out.end(), 0);
    out[AWB_T_METHOD] = AWB_WHITE_ZONES;
    out[AWB_T_SPEED] = 128;
    out[AWB_T_SETTLE] = 20;
    out[AWB_T_SETTLE_FAST] = 4;
    out[AWB_T_MODE] = 0;
    out[AWB_T_FLASH_RANGE] = 2;
    out[AWB_T_FLASH_RANGE + 1] = 5;
    for (unsigned m = 0; m < AWB_MODES; m++) {
        out[AWB_T_RANGES + 2 * m] = DEFAULT_RANGES[m][0];
        out[AWB_T_RANGES + 2 * m + 1] = DEFAULT_RANGES[m][1];
    }
    for (unsigned i = 0; i < AWB_PRESETS; i++) {
        put16(out, AWB_T_PRESETS + 6 * i, DEFAULT_PRESETS[i].r);
        put16(out, AWB_T_PRESETS + 6 * i + 2, DEFAULT_PRESETS[i].g);
        put16(out, AWB_T_PRESETS + 6 * i + 4, DEFAULT_PRESETS[i].b);
    }
    // No colour preference: grey stays grey at every colour temperature.
    std::fill_n(out.begin() + AWB_T_PREFERENCE, 6, uint8_t(128));
    // 1024 is a factor of 1.0, so the face gains pass through unscaled.
    for (unsigned i = 0; i < 3; i++)
        put16(out, AWB_T_SKIN + 2 * i, 1024);
    for (unsigned i = 0; i < 3 * AWB_FLASH_ROWS; i++)
        put16(out, AWB_T_FLASH_COLOUR + 2 * i, 1024);
    awb_params_to_bytes(DEFAULT_PARAMS, out.subspan<AWB_T_PARAMS, AWB_PARAMS_SIZE>());
}

std::span<const img_wb_gain_t, AWB_PRESETS> awb_preset_gains() { return awb_state().presets; }

int img_set_wb_preset(unsigned n)
{
    if (n >= AWB_PRESETS)
        return -1;
    const img_wb_gain_t g = awb_state().presets[n];
    // A zero in one channel is enough to refuse the preset, and the gains in use are left alone.
    if (!g.r || !g.g || !g.b)
        return -1; // an empty slot of the table: no gains to apply
    // Kinds other than still are treated as video.
    return img_set_wb_gain(img_state().cur_kind == IMG_KIND_STILL ? IMG_KIND_STILL : IMG_KIND_VIDEO, &g);
}
