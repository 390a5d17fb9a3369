// AE metering: the weighted luma statistic of the AE tiles (where in the picture by the metering
// table, how dark or bright by the luma weight curve), and the face priority that blends the
// statistic and the target towards the faces.
#include <algorithm>
#include <cstring>

#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_state.h"

namespace {

using row_t = std::array<uint8_t, 12>;
// Each table is row by row, 12 weights to a row, so tile t of the statistics uses entry t. Mode 0
// favours the centre and the lower rows, mode 1 weighs every tile alike, and mode 2 counts a small
// patch in the middle.
constexpr std::array<std::array<uint8_t, AE_GRID_TILES>, 4> METER = [] {
    constexpr row_t centre[8] = {
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 2, 3, 3, 2, 1, 1, 1, 1}, {1, 1, 1, 2, 3, 5, 5, 3, 2, 1, 1, 1},
        {1, 1, 1, 2, 3, 5, 5, 3, 2, 1, 1, 1}, {1, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 1},
        {1, 2, 3, 4, 4, 4, 4, 4, 4, 3, 2, 1}, {2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 2},
    };
    constexpr row_t spot[8] = {
        {}, {}, {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 3, 3, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 1, 3, 3, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, {}, {},
    };
    std::array<std::array<uint8_t, AE_GRID_TILES>, 4> t{};
    for (unsigned r = 0; r < 8; r++)
        for (unsigned c = 0; c < 12; c++) {
            t[0][r * 12 + c] = centre[r][c];
            t[1][r * 12 + c] = 1;
            t[2][r * 12 + c] = spot[r][c];
        }
    return t;
}();

using curve_t = std::array<uint8_t, AE_CURVE_ENTRIES>;
// Weights by tile luma, darkest entry first: dark tiles count up to eight times the flat weight of
// 32, and the brightest fade to 1.
constexpr curve_t DARK = [] {
    curve_t c{};
    constexpr uint8_t head[8] = {255, 202, 162, 132, 106, 82, 62, 46};
    constexpr uint8_t tail[15] = {31, 30, 29, 28, 26, 24, 22, 20, 18, 16, 13, 10, 7, 4, 1};
    for (unsigned i = 0; i < 64; i++)
        c[i] = i < 8 ? head[i] : i <= 48 ? 32 : tail[i - 49];
    return c;
}();
constexpr curve_t FLAT = [] {
    curve_t c{};
    c.fill(32);
    return c;
}();
constexpr curve_t BRIGHT = [] {
    curve_t c{};
    constexpr uint8_t head[6] = {1, 10, 18, 24, 28, 30};
    constexpr uint8_t tail[23] = {33, 34, 36, 38, 42, 46, 51, 56, 63, 70, 78, 87,
                                  97, 108, 120, 133, 147, 162, 178, 195, 213, 232, 255};
    for (unsigned i = 0; i < 64; i++)
        c[i] = i < 6 ? head[i] : i <= 40 ? 32 : tail[i - 41];
    return c;
}();
// Pins the joins: the flat run must end at the entry before the tail, and the tail's last value
// must land on entry 63. Changing a head or tail length means moving the index offsets too.
static_assert(DARK[48] == 32 && DARK[63] == 1 && BRIGHT[40] == 32 && BRIGHT[63] == 255);

constexpr uint32_t CURVE_STEP = 268; // tile luma per curve entry (about 17,000 over 64 entries)

// The AE tile grid of the image pipeline, bounded by the tiles it holds.
struct grid_t {
    // Signed, so a face edge left of or above the grid gives a negative offset that can be
    // clamped.
    int col0, row0, width, height, cols, rows;
};
grid_t grid()
{
    const img_aaa_tile_t& t = img_state().ae_tile_video;
    grid_t g{t.col_start, t.row_start, t.tile_width, t.tile_height, t.cols, t.rows};
    if (g.cols * g.rows > int(IMG_TILES_MAX))
        g.cols = g.rows = 0; // a set-up the statistics cannot hold: meter nothing
    return g;
}
uint32_t tile_luma(unsigned i) { return img_state().tile_y_rgb[i]; }

// Mean tile luma over columns [c0, c1) and rows [r0, r1); 0 for an empty block.
uint32_t block_mean(const grid_t& g, int c0, int c1, int r0, int r1)
{
    uint32_t sum = 0, n = 0;
    for (int r = r0; r < r1; r++)
        for (int c = c0; c < c1; c++) {
            sum += tile_luma(unsigned(r * g.cols + c));
            n++;
        }
    return n ? sum / n : 0;
}

// The private copy of the face detector's result: refreshed when the record is valid and not
// being written.
const ae_face_result_t& faces()
{
    // While the record is invalid or being written, callers keep working with the last good copy,
    // its id included.
    const ae_face_result_t& src = ae_face_result();
    ae_state_t& st = ae_st();
    if (src.valid && src.busy == 0) {
        st.face_copy = src;
        st.face_copy.count = std::min<uint8_t>(st.face_copy.count, AE_FACES_MAX);
    }
    return st.face_copy;
}

} // namespace

std::span<const uint8_t, AE_GRID_TILES> ae_meter_table(unsigned mode) { return METER.at(mode & 3); }

// Blends in 128ths: below 128 from DARK to FLAT, above it from FLAT to BRIGHT. For f = 64 entry 0
// is (64 * 32 + 64 * 255) >> 7 = 143. The end points are separate cases because the upper formula
// at 255 still holds one part of FLAT and would give 253 in the last entry.
void ae_build_luma_curve(uint8_t f, std::span<uint8_t, AE_CURVE_ENTRIES> out)
{
    for (unsigned i = 0; i < AE_CURVE_ENTRIES; i++) {
        if (f == 0)
            out[i] = DARK[i];
        else if (f == 128)
            out[i] = FLAT[i];
        else if (f == 255)
            out[i] = BRIGHT[i];
        else if (f < 128)
            out[i] = uint8_t((f * FLAT[i] + (128 - f) * DARK[i]) >> 7);
        else
            out[i] = uint8_t(((f - 128) * BRIGHT[i] + (256 - f) * FLAT[i]) >> 7);
    }
}

// Interpolates linearly between two curve entries. With DARK, y = 1000 falls in entry 3, which
// starts at 804: (196 * 106 + 72 * 132) / 268 = 112.
uint32_t ae_curve_weight(uint32_t y, std::span<const uint8_t, AE_CURVE_ENTRIES> curve)
{
    const uint32_t i = (y * 2 / 67) / 8; // y / 33.5, then eight of those an entry
    // From y = 16884 on there is no next entry to interpolate towards, so the last weight holds.
    if (i >= 63)
        return curve[63];
    if (y == 0)
        return curve[0];
    return ((y - CURVE_STEP * i) * curve[i + 1] + (CURVE_STEP * (i + 1) - y) * curve[i]) / CURVE_STEP & 0xff;
}

// Weighted mean in tile luma units. With the flat curve, tiles of 1000 and 2000 at table weights 1
// and 3 give (32 * 1000 + 96 * 2000) / 128 = 1750. An empty grid or weights that are all zero give
// 0.
uint32_t ae_luma_stat(uint8_t mode)
{
    ae_state_t& st = ae_st();
    ae_build_luma_curve(ae_cfg().luma_priority, st.curve);
    st.brightest = 0;
    const grid_t g = grid();
    const auto table = ae_meter_table(mode);
    uint64_t sum_w = 0, sum_wy = 0;
    for (unsigned t = 0; t < unsigned(g.cols * g.rows); t++) {
        const uint32_t y = tile_luma(t);
        // Taken before weighting, so a tile the metering table ignores still counts here; kept in
        // units of 16 tile lumas.
        st.brightest = std::max<uint16_t>(st.brightest, uint16_t(y / 16));
        const uint32_t w = ae_curve_weight(y, st.curve) * table[t];
        sum_w += w;
        sum_wy += uint64_t(w) * y;
    }
    return sum_w ? uint32_t(sum_wy / sum_w) : 0;
}

// Belongs to the latest ae_luma_stat call, which starts it again from 0.
uint16_t ae_brightest_tile() { return ae_st().brightest; }

// Turns a picture coordinate into a tile index. A span under two tiles rounds to the nearest tile
// border; a longer one rounds down and adds `extra`, which is 1 for a starting edge to skip a
// partly covered tile. With tiles of 100 from 0, a face from 250 to 550 gives 3 and 5, thus tiles
// 3 and 4.
int ae_grid_index(int x, int origin, int step, int span, int limit, int extra)
{
    if (step <= 0)
        return 0;
    int q = (x - origin) / step;
    const int rem = (x - origin) % step;
    if (span < 2 * step)
        q += rem >= step / 2 ? 1 : 0;
    else
        q += extra;
    // The upper bound is kept at 0 or more because std::clamp needs ordered bounds.
    return std::clamp(q, 0, std::max(limit, 0));
}

unsigned ae_face_lumas(uint32_t values[AE_FACES_MAX], uint32_t* id)
{
    const ae_face_result_t& f = faces();
    *id = f.id;
    const grid_t g = grid();
    if (!f.count || !g.cols || !g.rows)
        return 0;
    for (unsigned i = 0; i < f.count; i++) {
        const uint16_t* r = f.rect[i];
        // Whole tiles only for a face of two tiles or more; a smaller one takes the tiles its
        // larger part lies in, and at least the one holding its centre.
        int c0 = ae_grid_index(r[0], g.col0, g.width, r[2] - r[0], g.cols, 1);
        // End indices are exclusive, so they may equal the column or row count.
        int c1 = ae_grid_index(r[2], g.col0, g.width, r[2] - r[0], g.cols, 0);
        int r0 = ae_grid_index(r[1], g.row0, g.height, r[3] - r[1], g.rows, 1);
        int r1 = ae_grid_index(r[3], g.row0, g.height, r[3] - r[1], g.rows, 0);
        if (c1 <= c0) {
            // Passing a span of two tiles avoids the rounding branch, so the centre rounds down to
            // the tile that holds it. The limit is one less here because this tile is read.
            c0 = ae_grid_index((r[0] + r[2]) / 2, g.col0, g.width, 2 * g.width, g.cols - 1, 0);
            c1 = c0 + 1;
        }
        if (r1 <= r0) {
            r0 = ae_grid_index((r[1] + r[3]) / 2, g.row0, g.height, 2 * g.height, g.rows - 1, 0);
            r1 = r0 + 1;
        }
        values[i] = block_mean(g, c0, c1, r0, r1);
    }
    return f.count;
}

// Pulls luma and target towards the faces, with state carried from call to call. A result of 0
// does not mean both are untouched: a face just found or fading out still blends. 1 means the id
// is recent, 2 that it has lasted.
int ae_face_priority(uint8_t, uint32_t* luma, uint32_t* target, uint8_t)
{
    if (!ae_params().face_detect)
        return 0;
    ae_state_t& st = ae_st();
    ae_config_t& cfg = ae_cfg();
    uint32_t values[AE_FACES_MAX];
    uint32_t id = 0;
    const unsigned n = ae_face_lumas(values, &id);
    uint32_t F = 0;
    if (n) {
        uint64_t sum = 0;
        for (unsigned i = 0; i < n; i++)
            sum += values[i];
        // Brought to the scale of `*luma`, with which it is blended below.
        F = uint32_t(sum / n / 16);
    }
    if (n == 0 && st.faces_last == 0)
        return 0;
    if (F == 0 && st.face_smooth == 0) {
        st.faces_last = uint8_t(n);
        return 0;
    }
    const uint32_t fps = std::max<uint32_t>(ae_status().fps, 1);
    int result = 0;
    if (n == 0 || F == 0) {
        st.faces_last = uint8_t(n);
        if (st.face_weight < 1 || st.face_smooth == 0) {
            st.face_smooth = 0;
            return 0;
        }
        // Without a usable face the last smoothed luma stays and its weight runs down, so the
        // exposure does not jump when a face is lost for a moment.
        st.face_weight = std::max<int32_t>(st.face_weight - cfg.face_down, 0);
    } else {
        st.faces_last = uint8_t(n);
        if (id != st.face_id)
            st.face_same = 0;
        else
            st.face_same++;
        st.face_id = id;
        if (st.face_smooth == 0) {
            st.face_smooth = F;
        } else if (st.face_same < fps * 5 / 30) {
            // Within a factor of two the new value is taken at once; further off it moves by 4 a
            // call. From 100 towards 40 it goes 96, 92, 88, 84, 80, 76 and then straight to 40.
            if (st.face_smooth > F / 2 && st.face_smooth < 2 * F)
                st.face_smooth = F;
            else if (st.face_smooth > F + 6)
                st.face_smooth -= 4;
            else if (F > st.face_smooth + 6)
                st.face_smooth += 4;
            result = 1;
        } else {
            // At 30 fps this is reached after five repeats of the same id; the smoothed luma is
            // then held.
            result = 2;
        }
        // 2048 is full weight, and the cap keeps the unsigned 2048 - W below from wrapping.
        cfg.face_max = uint16_t(std::min<uint32_t>(cfg.face_base * 128u, 2048));
        // At 30 fps and a maximum of 1024 the weight falls by 1024 / 121 = 8 a call and rises by
        // 1024 / 31 = 33. The minimum of 1 keeps a small maximum moving.
        cfg.face_down = uint16_t(std::max<uint32_t>(cfg.face_max / std::max<uint32_t>(fps * 121 / 30, 1), 1));
        cfg.face_up = uint16_t(std::max<uint32_t>(cfg.face_max / std::max<uint32_t>(fps * 31 / 30, 1), 1));
        st.face_weight = std::min<int32_t>(st.face_weight + cfg.face_up, cfg.face_max);
    }
    // The target uses the maximum weight at once, while the luma follows the ramping weight. With
    // T = 160, a face scale of 160 and W = 1024, the target becomes (200 * 1024 + 1024 * 160) /
    // 2048 = 180.
    const uint32_t W = cfg.face_max, w = uint32_t(st.face_weight), T = *target;
    *target = uint32_t((uint64_t(T * ae_params().face_scale / 128) * W + uint64_t(2048 - W) * T) / 2048);
    *luma = uint32_t((uint64_t(w) * st.face_smooth + uint64_t(2048 - w) * *luma) / 2048);
    return result;
}

// Uses the first face that covers any tile of the grid, and counts partly covered tiles, unlike
// ae_face_lumas.
uint32_t ae_face_luma()
{
    const ae_face_result_t& f = faces();
    const grid_t g = grid();
    for (unsigned i = 0; i < f.count && g.width > 0 && g.height > 0; i++) {
        const uint16_t* r = f.rect[i];
        const int c0 = std::clamp((r[0] - g.col0) / g.width, 0, g.cols);
        // The added 1 makes the end exclusive and keeps the tile under the right edge: with tiles
        // of 100 from 0, 150 to 250 gives columns 1 and 2.
        const int c1 = std::clamp((r[2] - g.col0) / g.width + 1, 0, g.cols);
        const int r0 = std::clamp((r[1] - g.row0) / g.height, 0, g.rows);
        const int r1 = std::clamp((r[3] - g.row0) / g.height + 1, 0, g.rows);
        if (c1 > c0 && r1 > r0)
            return block_mean(g, c0, c1, r0, r1);
    }
    return 0;
}

// A still has no run of frames to smooth over, so the face luma replaces the statistic outright.
// With no face or a black one, both values stay as they were.
void ae_still_face_priority(uint32_t* luma, uint32_t* target)
{
    if (!ae_params().face_detect)
        return;
    const uint32_t F = ae_face_luma() / 16;
    if (F == 0)
        return;
    *luma = F;
    *target = *target * ae_params().face_scale / 128;
}
