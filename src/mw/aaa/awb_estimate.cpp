// AWB white-point estimation: the set-up from the AWB table, the per-tile gain pairs, the
// white-zone classification, grey world, the one-push measurement, face gains for still pictures
// and the debug print.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_api.h"

namespace {

// One shared instance, handed out by reference through awb_state(). Set-up fills the zone
// parameters and presets, awb_white_zones reads them and leaves its per-tile results here, and
// awb_print_debug prints those results.
awb_state_t g_state;
awb_config_t g_config;

// Read-only: the weights that score the zones (and replace the positive weights of the table).
constexpr int8_t ZONE_WEIGHTS[AWB_ZONES] = {1, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Zones from 12 up keep the weight given in the table, although ZONE_WEIGHTS has an entry for each
// of them.
constexpr unsigned ZONE_WEIGHT_REPLACED = 12; // zones 0 .. 11

// Low byte first: bytes 0xD6, 0x06 read as 0x06D6 = 1750.
uint16_t get16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }

std::span<uint8_t, AWB_TABLE_SIZE> table() { return img_param_block().subspan<PB_AWB_TABLE, AWB_TABLE_SIZE>(); }

// The AWB table as the parameter block holds it; a block never given one gets the factory table
// (keeping the white-balance mode already chosen).
std::span<uint8_t, AWB_TABLE_SIZE> loaded_table()
{
    auto t = table();
    // A zero in the first two parameter bytes marks a block without a table. The span is a view
    // into the parameter block, so the defaults are written into the block itself and later calls
    // find them there.
    if (get16(t, AWB_T_PARAMS) == 0) {
        const uint8_t mode = t[AWB_T_MODE];
        awb_default_table(t);
        t[AWB_T_MODE] = mode;
    }
    return t;
}

void load_presets(std::span<const uint8_t, AWB_TABLE_SIZE> t)
{
    for (unsigned i = 0; i < AWB_PRESETS; i++)
        g_state.presets[i] = {get16(t, AWB_T_PRESETS + 6 * i), get16(t, AWB_T_PRESETS + 6 * i + 2),
                              get16(t, AWB_T_PRESETS + 6 * i + 4)};
}

uint32_t absdiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Clamps instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
uint16_t sat16(uint64_t v) { return uint16_t(std::min<uint64_t>(v, 0xffff)); }

// Must hold before tile_gains is called for a tile, because red and blue are divisors there.
bool tile_has_rgb(unsigned t)
{
    const img_state_t& s = img_state();
    return s.tile_r[t] && s.tile_g[t] && s.tile_b[t];
}

unsigned tile_count() { return std::min<unsigned>(img_state().tile_count, AWB_TILES); }

// A tile's gain pair after the calibration correction.
void tile_gains(unsigned t, uint32_t* gr, uint32_t* gb)
{
    // Gains are in 1/1024 units relative to green: red 4000 with green 1000 gives 1024 * 1000 /
    // 4000 = 256 before the correction.
    const img_state_t& s = img_state();
    *gr = awb_calibrated_gain(0, 1024u * s.tile_g[t] / s.tile_r[t]);
    *gb = awb_calibrated_gain(1, 1024u * s.tile_g[t] / s.tile_b[t]);
}

} // namespace

awb_state_t& awb_state() { return g_state; }
awb_config_t& awb_config() { return g_config; }

// Leaves the table's own zone weights in place; they are replaced only when awb_init runs.
void awb_reset_state()
{
    g_state = {};
    g_config = {};
    load_presets(loaded_table());
    g_state.params = awb_params_from_bytes(loaded_table().subspan<AWB_T_PARAMS, AWB_PARAMS_SIZE>());
}

// Reloads parameters and presets from the table, derives the mixed gains and distances from the
// presets, then compares the white-balance and sensor modes with those last seen. With both modes
// unchanged, the running video gains are not touched.
void awb_init()
{
    const auto t = loaded_table();
    g_state.params = awb_params_from_bytes(t.subspan<AWB_T_PARAMS, AWB_PARAMS_SIZE>());
    // Zero and negative weights stay as they are: zero keeps a zone switched off, and a negative
    // one makes it reject tiles in awb_white_zones.
    for (unsigned z = 0; z < ZONE_WEIGHT_REPLACED; z++)
        if (g_state.params.zones[z].weight > 0)
            g_state.params.zones[z].weight = ZONE_WEIGHTS[z];

    load_presets(t);
    const auto& P = g_state.presets;
    auto mix = [](const img_wb_gain_t& a, const img_wb_gain_t& b, unsigned wa, unsigned wb, unsigned d) {
        return img_wb_gain_t{uint16_t((wa * a.r + wb * b.r) / d), uint16_t((wa * a.g + wb * b.g) / d),
                             uint16_t((wa * a.b + wb * b.b) / d)};
    };
    // Weighted means, three parts to two: reds of 2000 in P[2] and 1000 in P[1] give 1600 for low
    // and 1400 for low2.
    g_state.low = mix(P[2], P[1], 3, 2, 5);
    g_state.low2 = mix(P[1], P[2], 3, 2, 5);
    g_state.high = P[5];
    g_state.high2 = mix(P[4], P[5], 1, 1, 2);
    // Two thirds of the summed red and blue differences: 300 and 450 give 750 * 2 / 3 = 500.
    g_state.dist1 = int32_t((absdiff(P[3].r, P[1].r) + absdiff(P[1].b, P[3].b)) * 2 / 3);
    g_state.dist2 = int32_t((absdiff(P[2].r, P[1].r) + absdiff(P[1].b, P[2].b)) * 2 / 3);

    const uint8_t mode = t[AWB_T_MODE];
    if (mode != g_config.last_wb_mode) {
        g_config.last_wb_mode = mode;
        g_config.first = 0;
        g_state.wb_mode = mode;
        // A mode beyond the preset table falls back to preset 0. A preset with a zero component is
        // not sent, as it would black out that channel.
        const img_wb_gain_t preset = P[mode < AWB_PRESETS ? mode : 0];
        if (preset.r && preset.g && preset.b)
            img_set_wb_gain(IMG_KIND_VIDEO, &preset);
    }
    const uint8_t sensor_mode = img_state().sensor_mode;
    if (sensor_mode != g_config.last_sensor_mode) {
        g_config.last_sensor_mode = sensor_mode;
        g_config.sensor_reset = 1;
    }
    g_config.change = 0;
    g_state.tile_zone.fill(0);
    g_state.tile_lw.fill(0);
}

// Works in two passes: each tile is put in at most one zone, then the zones' mean gains are
// blended by score. Returns 1 and leaves out untouched when no tile counted as white.
int awb_white_zones(unsigned first_zone, unsigned zone_count, img_wb_gain_t* out)
{
    const awb_params_t& p = g_state.params;
    const unsigned zones = std::min<unsigned>(p.zone_count, AWB_ZONES);
    const unsigned end = std::min(first_zone + zone_count, zones);
    // Zones of weight -1 count only for a bright scene or a flash picture.
    const uint8_t bright = ae_params().bright_flag;
    const bool negatives = bright == 254 || bright == 255;

    uint32_t n[AWB_ZONES] = {};
    uint64_t sum_r[AWB_ZONES] = {}, sum_b[AWB_ZONES] = {}, sum_w[AWB_ZONES] = {};
    // Runs over the full array, not just the tiles present, so that no result of an earlier frame
    // survives in the state.
    for (unsigned t = 0; t < AWB_TILES; t++) {
        g_state.tile_zone[t] = 0;
        g_state.tile_lw[t] = 0;
        if (t >= tile_count() || !tile_has_rgb(t)) {
            g_state.tile_gr[t] = g_state.tile_gb[t] = 0;
            continue;
        }
        uint32_t gr = 0, gb = 0;
        tile_gains(t, &gr, &gb);
        g_state.tile_gr[t] = sat16(gr);
        g_state.tile_gb[t] = sat16(gb);
        // Luma is cut to 255 and divided by 4, giving 64 steps: luma 200 uses entry 50. A weight
        // of 0 drops the tile from the estimate, though its gains stay recorded.
        const uint8_t lw = p.luma_weight[std::min<unsigned>(img_state().tile_y[t], 255) / 4];
        if (!lw)
            continue;
        unsigned zone = 0;
        int best = 0;
        for (unsigned z = first_zone; z < end; z++) {
            const int w = p.zones[z].weight;
            if (w == 0 || (w < 0 && !negatives) || !awb_in_zone(p.zones[z], gr, gb))
                continue;
            // A matching negative zone overrides any positive match already found, and the tile is
            // left out altogether.
            if (w < 0) {
                zone = 0;
                break;
            }
            // The heaviest matching zone wins, and on equal weights the lowest index does. The
            // number is stored plus one because 0 means no zone.
            if (w > best) {
                best = w;
                zone = z + 1;
            }
        }
        if (!zone)
            continue;
        g_state.tile_zone[t] = uint8_t(zone);
        g_state.tile_lw[t] = lw;
        n[zone - 1]++;
        sum_r[zone - 1] += uint64_t(lw) * gr;
        sum_b[zone - 1] += uint64_t(lw) * gb;
        sum_w[zone - 1] += lw;
    }

    uint64_t score_sum = 0, r_acc = 0, b_acc = 0;
    for (unsigned z = 0; z < AWB_ZONES; z++) {
        if (!n[z] || p.zones[z].weight <= 0)
            continue;
        const uint64_t mr = sum_r[z] / sum_w[z], mb = sum_b[z] / sum_w[z];
        // Tile count squared, times zone weight, times mean luma weight. Ten tiles at weight 2 and
        // luma weight 4 score 800, twenty score 3200, so a large group outweighs scattered
        // matches.
        const uint64_t score = uint64_t(n[z]) * n[z] * uint64_t(p.zones[z].weight) * (sum_w[z] / n[z]);
        score_sum += score;
        r_acc += score * mr;
        b_acc += score * mb;
    }
    if (!score_sum)
        return 1;
    *out = {sat16(r_acc / score_sum), 1024, sat16(b_acc / score_sum)};
    return 0;
}

// Plain mean over all usable tiles, ignoring zones and luma weights. Returns 1 with out untouched
// if there are none.
int awb_grey_world(img_wb_gain_t* out)
{
    uint64_t sr = 0, sb = 0;
    unsigned n = 0;
    for (unsigned t = 0; t < tile_count(); t++) {
        if (!tile_has_rgb(t))
            continue;
        uint32_t gr = 0, gb = 0;
        tile_gains(t, &gr, &gb);
        sr += gr;
        sb += gb;
        n++;
    }
    if (!n)
        return 1;
    *out = {sat16(sr / n), 1024, sat16(sb / n)};
    return 0;
}

// Sums up to 24 central tiles and stores R/G and B/G, the inverse sense of the gains elsewhere and
// without the calibration correction. With no usable tile a zero entry is stored and still takes
// up a slot.
void awb_one_push_measure()
{
    const img_state_t& s = img_state();
    uint64_t r = 0, g = 0, b = 0;
    unsigned n = 0;
    for (unsigned row = 2; row <= 5; row++)
        for (unsigned col = 3; col <= 8; col++) {
            const unsigned t = row * AWB_TILE_COLS + col;
            if (t >= tile_count() || !tile_has_rgb(t))
                continue;
            r += s.tile_r[t], g += s.tile_g[t], b += s.tile_b[t];
            n++;
        }
    img_wb_gain_t entry{0, 0, 0};
    if (n && g)
        entry = {sat16(1024 * r / g), 1024, sat16(1024 * b / g)};
    // Ring of five entries; the sixth measurement overwrites the first.
    g_state.one_push[g_state.one_push_index % 5] = entry;
    g_state.one_push_index = uint16_t((g_state.one_push_index + 1) % 5);
}

void awb_one_push_average(img_wb_gain_t* out)
{
    // The divisor is fixed at five, so empty entries pull the mean down: three entries of 1000
    // average to 600.
    uint32_t r = 0, g = 0, b = 0;
    for (const img_wb_gain_t& e : g_state.one_push)
        r += e.r, g += e.g, b += e.b;
    *out = {uint16_t(r / 5), uint16_t(g / 5), uint16_t(b / 5)};
}

// Replaces the gains with ones that bring the mean face colour to the table's skin reference. On
// every early return the caller's gains stay as they were.
void awb_face_still(img_wb_gain_t* gains)
{
    const ae_face_result_t& detected = ae_face_result();
    if (!ae_params().face_wb || tile_count() < AWB_TILES || !detected.valid || detected.busy)
        return;
    // The face loop below calls tile_gains without a check of its own, so one tile with a zero
    // channel rules out the whole correction.
    for (unsigned t = 0; t < AWB_TILES; t++)
        if (!tile_has_rgb(t))
            return;
    const img_aaa_tile_t& grid = img_state().ae_tile_video;
    if (!grid.tile_width || !grid.tile_height || !grid.cols || !grid.rows)
        return;
    // Turns two pixel edges into a half-open cell range clamped to the grid. With origin 0 and
    // cell size 100, edges 250 and 430 give 2 to 5, meaning cells 2, 3 and 4.
    auto span_of = [](uint16_t a, uint16_t b, uint16_t origin, uint16_t size, uint16_t cells) {
        auto idx = [&](uint16_t x) { return std::max(0, (int(x) - int(origin)) / int(size)); };
        const int lo = std::min(idx(a), int(cells) - 1);
        const int hi = std::min(idx(b) + 1, int(cells));
        return std::pair<int, int>{lo, hi};
    };
    uint64_t face_r = 0, face_b = 0;
    unsigned faces = 0;
    const unsigned count = std::min<unsigned>(detected.count, AE_FACES_MAX);
    for (unsigned f = 0; f < count; f++) {
        const uint16_t* rc = detected.rect[f]; // x0, y0, x1, y1
        const auto [c0, c1] = span_of(rc[0], rc[2], grid.col_start, grid.tile_width, grid.cols);
        const auto [r0, r1] = span_of(rc[1], rc[3], grid.row_start, grid.tile_height, grid.rows);
        uint64_t sr = 0, sb = 0;
        unsigned n = 0;
        for (int r = r0; r < r1; r++)
            for (int c = c0; c < c1; c++) {
                const unsigned t = unsigned(r) * grid.cols + unsigned(c);
                if (t >= AWB_TILES)
                    continue;
                uint32_t gr = 0, gb = 0;
                tile_gains(t, &gr, &gb);
                sr += gr, sb += gb, n++;
            }
        if (!n)
            continue;
        // Averaged per face first, so a large face counts no more than a small one.
        face_r += sr / n;
        face_b += sb / n;
        faces++;
    }
    if (!faces)
        return;
    const auto t = table();
    // The face's mean gain would make it neutral; the reference ratio then tints it. A mean of 800
    // with reference red 1536 and green 1024 gives 1200.
    const uint32_t pr = get16(t, AWB_T_SKIN), pg = get16(t, AWB_T_SKIN + 2), pb = get16(t, AWB_T_SKIN + 4);
    if (!pg)
        return;
    *gains = {sat16(face_r / faces * pr / pg), 1024, sat16(face_b / faces * pb / pg)};
}

void awb_print_debug()
{
    // Eight lines of twelve tiles, each value right-aligned in its field.
    auto grid = [](const char* title, int width, auto value) {
        printk("%s", title);
        for (unsigned row = 0; row < 8; row++) {
            // Room for the tab, twelve fields of up to 12 characters and the terminator. A wider
            // field would need a larger buffer, since snprintf returns the untruncated length and
            // at would run past the end.
            char line[12 * 12 + 2] = "\t";
            size_t at = 1;
            for (unsigned col = 0; col < 12; col++)
                at += size_t(std::snprintf(line + at, sizeof line - at, "%*d", width, value(row * 12 + col)));
            printk("%s", line);
        }
        printk("\n");
    };
    grid("\tawb_white_chk:", 4, [](unsigned t) { return int(g_state.tile_zone[t]); });
    grid("\tawb_rg:", 6, [](unsigned t) { return int(g_state.tile_gr[t]); });
    grid("\tawb_bg:", 6, [](unsigned t) { return int(g_state.tile_gb[t]); });
    // The signed cast shows the bright-scene values 254 and 255 as -2 and -1.
    printk("\tae_luma_chk: %d", int(int8_t(ae_params().bright_flag)));
}
