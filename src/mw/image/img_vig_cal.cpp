// Calibrated lens shading: the grids measured once in a calibration window, kept at 64-, 128- and
// 256-pixel cells (in sensor pixels), and the video and still grids cut from them for the capture
// windows in force, the digital zoom and the way the sensor is mounted.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_vig_planes.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_state_t& S() { return img_state(); }
img_vig_cal_t& cal() { return img_state().vig_cal; }

constexpr unsigned CELL[IMG_VIG_GRIDS] = {64, 128, 256};
constexpr uint8_t TILE_128 = 3; // tile_size and calibration cell flags: 128 x 128 cells
constexpr uint32_t SENSOR_ZOOM_FACTOR = 0x20001;
constexpr uint16_t WIDE_WINDOW = 1216;  // above it, 64-pixel video cells need more than a row holds
constexpr uint16_t TALL_STILL = 1985;
constexpr int SNAP = 32; // a window starting this close before the calibration start starts with it

// Binning 2 and 3 both read four to one.
constexpr uint8_t binning_of(uint8_t b) { return b == 2 ? 3 : b; }

uint8_t* grid_plane(unsigned g, unsigned p)
{
    return img_vig_plane(cal().plane[g][p], size_t(cal().max_cols[g]) * cal().max_rows[g]);
}

// Grid `to` from blocks of n x n cells of grid `from` (blocks start at n j - n / 2, the first at
// 0 and the last at the end of the source), each cell the block's mean.
bool build_grid(unsigned from, unsigned to, unsigned n, unsigned span_w, unsigned span_h)
{
    const unsigned sc = cal().cols[from], sr = cal().rows[from];
    const unsigned cols = img_vig_cells(span_w, CELL[to]), rows = img_vig_cells(span_h, CELL[to]);
    if (sc < n || sr < n || cols > cal().max_cols[to] || rows > cal().max_rows[to])
        return false;
    auto start = [n](unsigned j, unsigned count) {
        const int s = int(n * j) - int(n / 2);
        return unsigned(std::clamp(s, 0, int(count - n)));
    };
    for (unsigned p = 0; p < 4; p++) {
        const uint8_t* src = grid_plane(from, p);
        uint8_t* dst = grid_plane(to, p);
        if (!src || !dst)
            return false;
        for (unsigned j = 0; j < rows; j++)
            for (unsigned i = 0; i < cols; i++) {
                const unsigned r0 = start(j, sr), c0 = start(i, sc);
                unsigned sum = 0;
                for (unsigned r = r0; r < r0 + n; r++)
                    for (unsigned c = c0; c < c0 + n; c++)
                        sum += src[r * sc + c];
                dst[j * cols + i] = uint8_t(sum / (n * n));
            }
    }
    cal().cols[to] = uint8_t(cols);
    cal().rows[to] = uint8_t(rows);
    return true;
}

// The source grid and DSP cell a window takes.
struct choice_t {
    unsigned grid; // 0, 1, 2: 64-, 128-, 256-pixel cells
    unsigned cell; // DSP cell edge in output pixels
};

choice_t video_choice(uint8_t binning, uint16_t out_w, uint8_t level, bool zoom)
{
    if (zoom)
        return {0, out_w > WIDE_WINDOW ? 128u : 64u};
    const bool wide = out_w > WIDE_WINDOW;
    if (binning == 0 && (level == 2 || (wide && level == 3)))
        return {1, 128};
    if (binning == 1 && !wide && level == 1)
        return {2, 128};
    if (binning == 1 && !wide && (level == 2 || level == 3))
        return {1, 64};
    if (binning == 1 && wide && level >= 1 && level <= 3)
        return {2, 128};
    if (binning == 3 && level >= 1 && level <= 3)
        return {2, 64};
    return {0, 64};
}

// Where a window starts against the calibration window, in sensor pixels.
int start_diff(uint16_t cal_start, uint16_t cal_off, uint16_t start, uint16_t off, unsigned win_scale, unsigned zoom)
{
    const unsigned cal_scale = binning_of(cal().geometry.binning) + 1u;
    const int c = int(cal_scale * cal_off + cal_start);
    const int w = zoom ? int(start + zoom * off / 16) : int(win_scale * off + start);
    const int d = w - c;
    return d < 0 && d >= -SNAP ? 0 : d;
}

int cell_offset(int d, unsigned s) { return d >= 0 ? (d + int(s / 2)) / int(s) : -((-d + int(s / 2)) / int(s)); }

// A cell of a grid, held at its edges when the window reaches past the calibrated area.
uint8_t cell_at(const uint8_t* plane, unsigned g, int r, int c)
{
    r = std::clamp(r, 0, int(cal().rows[g]) - 1);
    c = std::clamp(c, 0, int(cal().cols[g]) - 1);
    return plane[unsigned(r) * cal().cols[g] + unsigned(c)];
}

struct cut_t {
    choice_t choice;
    unsigned cols, rows;
    int dx, dy;
};

// Columns and rows of a window's grid, or false (with the reason printed) when they do not fit
// the planes, in rows of IMG_VIG_STRIDE cells or (strided false) packed.
bool fit(cut_t& k, const img_capwin_t& w, bool strided)
{
    k.cols = img_vig_cells(w.out_w, k.choice.cell);
    k.rows = img_vig_cells(w.out_h, k.choice.cell);
    const unsigned stride = strided ? IMG_VIG_STRIDE : k.cols;
    if (k.cols > stride || k.rows * stride > IMG_VIG_PLANE_SIZE || k.cols > 255 || k.rows > 255) {
        printk("Error: vignette grid of %u x %u cells does not fit its planes", k.cols, k.rows);
        return false;
    }
    return true;
}

void fill_record(img_vignette_t& v, const cut_t& k)
{
    v.enable = cal().enable;
    v.tile_size = k.choice.cell == 128 ? TILE_128 : 0;
    v.lookup_shift = cal().lookup_shift;
    v.cols = uint8_t(k.cols);
    v.rows = uint8_t(k.rows);
}

// Copies the window's cells of the source grid into the planes, rows `stride` cells apart.
bool cut(const cut_t& k, const img_vignette_t& v, unsigned stride)
{
    uint8_t* dst[4];
    if (!img_vig_planes_of(v, IMG_VIG_PLANE_SIZE, dst))
        return false;
    const unsigned g = k.choice.grid, s = CELL[g];
    const int ro = cell_offset(k.dy, s), co = cell_offset(k.dx, s);
    for (unsigned p = 0; p < 4; p++) {
        const uint8_t* src = grid_plane(g, p);
        if (!src)
            return false;
        std::memset(dst[p], 0, IMG_VIG_PLANE_SIZE);
        for (unsigned r = 0; r < k.rows; r++)
            for (unsigned c = 0; c < k.cols; c++)
                dst[p][r * stride + c] = cell_at(src, g, int(r) + ro, int(c) + co);
    }
    return true;
}

// Under zoom each output cell looks at a point of the 64-pixel grid between its cells.
bool cut_zoomed(const cut_t& k, const img_vignette_t& v, unsigned zoom)
{
    uint8_t* dst[4];
    if (!img_vig_planes_of(v, IMG_VIG_PLANE_SIZE, dst))
        return false;
    for (unsigned p = 0; p < 4; p++) {
        const uint8_t* src = grid_plane(0, p);
        if (!src)
            return false;
        std::memset(dst[p], 0, IMG_VIG_PLANE_SIZE);
        for (unsigned r = 0; r < k.rows; r++)
            for (unsigned c = 0; c < k.cols; c++) {
                const int x = std::max(0, k.dx + int(zoom * c * k.choice.cell / 16));
                const int y = std::max(0, k.dy + int(zoom * r * k.choice.cell / 16));
                const int i = x / 64, j = y / 64, fx = x % 64, fy = y % 64;
                const int top = (cell_at(src, 0, j, i) * (64 - fx) + cell_at(src, 0, j, i + 1) * fx) >> 6;
                const int bottom = (cell_at(src, 0, j + 1, i) * (64 - fx) + cell_at(src, 0, j + 1, i + 1) * fx) >> 6;
                dst[p][r * IMG_VIG_STRIDE + c] = uint8_t((top * (64 - fy) + bottom * fy) >> 6);
            }
    }
    return true;
}

} // namespace

int img_vig_cal_init()
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    img_vig_cal_t& c = cal();
    unsigned cols = img_vig_cells(vin.max_width, 64), rows = img_vig_cells(vin.max_height, 64);
    size_t total = 0;
    for (unsigned g = 0; g < IMG_VIG_GRIDS; g++) {
        c.cols[g] = c.max_cols[g] = uint8_t(std::min(cols, 255u));
        c.rows[g] = c.max_rows[g] = uint8_t(std::min(rows, 255u));
        total += 4 * size_t(c.max_cols[g]) * c.max_rows[g];
        cols = (cols + 1) / 2 + 1;
        rows = (rows + 1) / 2 + 1;
    }
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, uint32_t(total), 32, 1) != 0)
        return -1;
    auto* at = static_cast<uint8_t*>(aligned);
    std::memset(at, 128, total);
    for (unsigned g = 0; g < IMG_VIG_GRIDS; g++)
        for (unsigned p = 0; p < 4; p++) {
            c.plane[g][p] = dram_phys(at);
            at += size_t(c.max_cols[g]) * c.max_rows[g];
        }
    return 0;
}

int img_set_vig_cal(const img_vignette_t* rec, const uint8_t* geometry)
{
    if (!rec || !geometry)
        return -1;
    img_vig_cal_t& c = cal();
    c.enable = rec->enable;
    c.cell_flags = rec->tile_size;
    c.lookup_shift = rec->lookup_shift;
    c.geometry = img_capwin_from_bytes(std::span<const uint8_t, IMG_CAPWIN_SIZE>(geometry, IMG_CAPWIN_SIZE));
    c.geometry.binning = binning_of(c.geometry.binning);
    const uint8_t b = c.geometry.binning;
    unsigned source = b == 0 ? 0 : b == 1 ? 1 : b == 3 ? 2 : IMG_VIG_GRIDS;
    if (source < IMG_VIG_GRIDS && c.cell_flags == TILE_128)
        source++;
    c.level = 0;
    if (source >= IMG_VIG_GRIDS)
        return 0; // no grid this pipeline can use
    // The measured planes come from outside: their size is held to what the planes here hold.
    const unsigned cols = rec->cols, rows = rec->rows;
    if (cols == 0 || rows == 0 || cols > c.max_cols[source] || rows > c.max_rows[source]) {
        printk("Error: vignette calibration grid of %u x %u cells does not fit", cols, rows);
        return -1;
    }
    uint8_t* from[4];
    if (!img_vig_planes_of(*rec, size_t(cols) * rows, from))
        return -1;
    for (unsigned p = 0; p < 4; p++) {
        uint8_t* to = grid_plane(source, p);
        if (!to)
            return -1;
        std::memcpy(to, from[p], size_t(cols) * rows);
    }
    c.cols[source] = uint8_t(cols);
    c.rows[source] = uint8_t(rows);
    const unsigned span_w = unsigned(c.geometry.out_w) * (b + 1u), span_h = unsigned(c.geometry.out_h) * (b + 1u);
    bool ok = true;
    if (source == 0) {
        ok = build_grid(0, 1, 2, span_w, span_h) && build_grid(0, 2, 4, span_w, span_h);
        c.level = ok ? 3 : 0;
    } else if (source == 1) {
        ok = build_grid(1, 2, 2, span_w, span_h);
        c.level = ok ? 2 : 0;
    } else {
        c.level = 2;
    }
    if (!ok)
        printk("Error: vignette calibration window %ux%u does not fit its grids", span_w, span_h);
    return ok ? 0 : -1;
}

int img_vig_build_from_cal()
{
    img_vig_cal_t& c = cal();
    if (c.geometry.binning)
        printk("Warning: Vignette calibration data are extracted from downsample mode: %d", c.geometry.binning);
    // Video.
    img_capwin_t w{};
    img_get_capture_window(IMG_KIND_VIDEO, &w);
    w.binning = binning_of(w.binning);
    const int z = ov2710_custom_cmd(SENSOR_ZOOM_FACTOR);
    const unsigned zoom = z >= 0 && (z & 0x80) ? unsigned(z & 0x7f) : 0;
    cut_t video{video_choice(w.binning, w.out_w, c.level, zoom != 0), 0, 0, 0, 0};
    const unsigned scale = w.binning + 1u;
    video.dx = start_diff(c.geometry.start_x, c.geometry.off_x, w.start_x, w.off_x, scale, zoom);
    video.dy = start_diff(c.geometry.start_y, c.geometry.off_y, w.start_y, w.off_y, scale, zoom);
    if (!fit(video, w, true))
        return -1;
    fill_record(S().vig_video, video);
    if (!(zoom ? cut_zoomed(video, S().vig_video, zoom) : cut(video, S().vig_video, IMG_VIG_STRIDE)))
        return -1;
    if (img_vig_flip(1, &S().vig_video, img_get_vig_orient() & 3) < 0)
        return -1;
    // Still.
    img_capwin_t st{};
    img_get_capture_window(IMG_KIND_STILL, &st);
    st.binning = binning_of(st.binning);
    cut_t still{video.choice, 0, 0, 0, 0};
    if (st.binning) {
        printk("Error: Not support binning still capture vignette");
    } else if (st.out_h < TALL_STILL) {
        if (c.level == 2)
            still.choice = {1, 128};
        else if (c.level == 3)
            still.choice = {0, 64};
    } else if (c.level == 2 || c.level == 3) {
        still.choice = {1, 128};
    }
    still.dx = start_diff(c.geometry.start_x, c.geometry.off_x, st.start_x, st.off_x, st.binning + 1u, 0);
    still.dy = start_diff(c.geometry.start_y, c.geometry.off_y, st.start_y, st.off_y, st.binning + 1u, 0);
    if (!fit(still, st, false))
        return -1;
    fill_record(S().vig_still, still);
    if (!cut(still, S().vig_still, still.cols))
        return -1;
    return img_vig_flip(0, &S().vig_still, img_get_vig_orient() & 3) < 0 ? -1 : 0;
}
