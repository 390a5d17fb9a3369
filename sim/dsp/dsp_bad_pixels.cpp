/*
 * Plants stuck samples in a raw mosaic and later replaces the marked ones from their neighbours.
 * Planting yields a site list that is stamped over the samples. Separately, a command block is
 * parsed into a setup, which then steers the correction together with a one-bit-per-pixel map. The
 * two halves share no state: correction trusts the map alone and never sees the planted list.
 */
#include "sim/dsp/dsp_bad_pixels.h"

#include <random>
#include <set>
#include <utility>

#include "sim/dsp/dsp_ucode.h"

namespace sim {

std::vector<sensor_defect> sensor_defects_plant(uint32_t n, uint32_t seed, uint32_t w, uint32_t h)
{
    std::vector<sensor_defect> out;
    if (w == 0 || h == 0)
        return out;
    const uint64_t sites = uint64_t(w) * h;
    // The cap also keeps the redraw loop below short, since at least three quarters of the sites
    // stay free.
    if (n > sites / 4)
        n = uint32_t(sites / 4); // defects stay rare enough that each has good neighbours
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> pick(0, sites - 1);
    std::set<uint64_t> taken;
    while (out.size() < n) {
        const uint64_t s = pick(rng);
        if (!taken.insert(s).second)
            continue;
        // Even positions are hot, so an odd n gives one hot site more than dead. With w = 320, s =
        // 325 lands at x 5, y 1.
        out.push_back({uint32_t(s % w), uint32_t(s / w), out.size() % 2 == 0});
    }
    return out;
}

void sensor_defects_apply(std::span<const sensor_defect> defects, std::span<uint16_t> mosaic, uint32_t w, uint32_t h)
{
    for (const sensor_defect& d : defects)
        if (d.x < w && d.y < h && size_t(d.y) * w + d.x < mosaic.size())
            mosaic[size_t(d.y) * w + d.x] = d.hot ? SENSOR_HOT : SENSOR_DEAD;
}

std::optional<dsp_bpc_setup> dsp_bpc_parse(std::span<const uint8_t, DSP_BPC_CMD_BYTES> c, std::string* why)
{
    dsp_bpc_setup s;
    s.mode = ucode::get32(c.data() + 4);
    s.map = ucode::get32(c.data() + 8) & 0x0fffffffu;
    s.size = ucode::get32(c.data() + 12);
    s.pitch = ucode::get32(c.data() + 16);
    s.width = ucode::get32(c.data() + 28);
    s.height = ucode::get32(c.data() + 32);
    // Off is accepted whatever the window and map fields hold.
    if (s.mode == 0)
        return s;
    // The window's rows must lie inside the map the block names.
    if (s.width == 0 || s.height == 0 || s.pitch * 8 < s.width || uint64_t(s.pitch) * s.height > s.size) {
        if (why)
            *why = "window " + std::to_string(s.width) + "x" + std::to_string(s.height) + " outside a map of pitch " +
                   std::to_string(s.pitch) + " and " + std::to_string(s.size) + " bytes";
        return std::nullopt;
    }
    return s;
}

namespace {

bool marked(std::span<const uint8_t> map, uint32_t pitch, uint32_t x, uint32_t y)
{
    // Bit 0 is the leftmost pixel of its byte: x = 10 reads bit 2 of byte 1. Pixels past the map's
    // end count as unmarked.
    const size_t at = size_t(y) * pitch + x / 8;
    return at < map.size() && (map[at] >> (x & 7)) & 1;
}

} // namespace

uint32_t dsp_bpc_correct(const dsp_bpc_setup& s, std::span<const uint8_t> map, std::span<uint16_t> mosaic,
                         uint32_t w, uint32_t h)
{
    if (s.mode == 0 || mosaic.size() < size_t(w) * h)
        return 0;
    const uint32_t cw = std::min(w, s.width), ch = std::min(h, s.height);
    uint32_t corrected = 0;
    for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            if (!marked(map, s.pitch, x, y))
                continue;
            // Same-colour neighbours two sites away, left and right first, then up and down;
            // marked ones are no help.
            uint32_t sum = 0, n = 0;
            // Skipping marked neighbours also makes working in place sound: a corrected sample
            // never feeds another's mean, so scan order doesn't matter.
            for (const auto& [dx, dy] : {std::pair{-2, 0}, {2, 0}, {0, -2}, {0, 2}}) {
                const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
                if (nx < 0 || ny < 0 || nx >= cw || ny >= ch || marked(map, s.pitch, uint32_t(nx), uint32_t(ny)))
                    continue;
                sum += mosaic[size_t(ny) * w + size_t(nx)] & 0x0fffu;
                ++n;
            }
            uint16_t& px = mosaic[size_t(y) * w + x];
            // Adding n / 2 rounds to nearest: 100, 101 and 103 give (304 + 1) / 3 = 101. With no
            // usable neighbour the pixel keeps its own value but is still flagged and counted.
            px = uint16_t((n ? (sum + n / 2) / n : px & 0x0fffu) | DSP_BPC_CORRECTED);
            ++corrected;
        }
    }
    return corrected;
}

} // namespace sim
