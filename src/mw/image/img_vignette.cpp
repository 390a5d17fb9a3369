// Lens-shading grids: the video and still records, the working planes the grids are built in,
// the capture windows that size the grid a kind sends, and the plane reshaping (row stride,
// flip and mirror) the calibration path uses.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_vig_planes.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_state_t& S() { return img_state(); }

uint32_t g_vig_orient;

uint16_t get16le(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
void put16le(std::span<uint8_t> b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// The cell edge a tile_size bit gives: set, 128 pixels; clear, 64.
constexpr unsigned cell_of(uint8_t tile_size, uint8_t bit) { return (tile_size & bit) ? 128 : 64; }
constexpr uint8_t TILE_H128 = 2, TILE_V128 = 1;

} // namespace

img_capwin_t img_capwin_from_bytes(std::span<const uint8_t, IMG_CAPWIN_SIZE> b)
{
    return {b[0],
            get16le(b, 1),  get16le(b, 3),  get16le(b, 5),  get16le(b, 7),
            get16le(b, 9),  get16le(b, 11), get16le(b, 13), get16le(b, 15)};
}

void img_capwin_to_bytes(const img_capwin_t& w, std::span<uint8_t, IMG_CAPWIN_SIZE> b)
{
    b[0] = w.binning;
    const uint16_t f[8] = {w.start_x, w.start_y, w.cap_w, w.cap_h, w.off_x, w.off_y, w.out_w, w.out_h};
    for (size_t i = 0; i < 8; i++)
        put16le(b, 1 + 2 * i, f[i]);
}

uint8_t* img_vig_plane(uint32_t phys, size_t bytes)
{
    if (!phys || !bytes || phys + bytes - 1 < phys)
        return nullptr;
    if (!dram_virt(phys + uint32_t(bytes) - 1))
        return nullptr;
    return static_cast<uint8_t*>(dram_virt(phys));
}

bool img_vig_planes_of(const img_vignette_t& rec, size_t bytes, uint8_t* out[4])
{
    for (unsigned i = 0; i < 4; i++)
        if (!(out[i] = img_vig_plane(rec.plane[i], bytes)))
            return false;
    return true;
}

int img_vig_init()
{
    // Eight working planes (video then still). The sender copies a table into the DSP's own
    // parameter buffers and cleans them, so the planes may sit in cached memory.
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, 8 * IMG_VIG_PLANE_SIZE, 32, 1) != 0)
        return -1;
    auto* base = static_cast<uint8_t*>(aligned);
    std::memset(base, 128, 8 * IMG_VIG_PLANE_SIZE);
    for (unsigned i = 0; i < 4; i++) {
        S().vig_video.plane[i] = dram_phys(base + i * IMG_VIG_PLANE_SIZE);
        S().vig_still.plane[i] = dram_phys(base + (4 + i) * IMG_VIG_PLANE_SIZE);
    }
    S().vig_video.lookup_shift = S().vig_still.lookup_shift = 1;
    return img_vig_cal_init();
}

int img_set_capture_window(uint8_t kind, const img_capwin_t* rec)
{
    (kind == IMG_KIND_STILL ? S().capwin_still : S().capwin_video) = *rec;
    return 0;
}

int img_get_capture_window(uint8_t kind, img_capwin_t* out)
{
    *out = kind == IMG_KIND_STILL ? S().capwin_still : S().capwin_video;
    return 0;
}

int img_send_vignette(const img_vignette_t* rec) { return ik_vignette(rec) < 0 ? -1 : 0; }

// The record goes out with the grid its kind's window needs: a table made for one window is sent
// over the window in force, whatever columns and rows it was stored with.
int img_set_vignette_compensation(uint8_t kind, const img_vignette_t* rec)
{
    (kind == IMG_KIND_STILL ? S().vig_still : S().vig_video) = *rec;
    if (kind != S().cur_kind)
        return 0;
    img_capwin_t w{};
    img_get_capture_window(kind, &w);
    img_vignette_t cmd = *rec;
    const unsigned cols = img_vig_cells(w.out_w, cell_of(rec->tile_size, TILE_H128));
    const unsigned rows = img_vig_cells(w.out_h, cell_of(rec->tile_size, TILE_V128));
    if (cols > 255 || rows > 255 || cols * rows > IMG_VIG_PLANE_SIZE) {
        printk("Error: vignette grid of %u x %u cells does not fit its planes", cols, rows);
        return -1;
    }
    cmd.cols = uint8_t(cols);
    cmd.rows = uint8_t(rows);
    return img_send_vignette(&cmd);
}

int img_vig_enable(uint8_t on)
{
    S().vig_enable = on != 0;
    S().vig_video.enable = S().vig_still.enable = on != 0;
    return 0;
}

int img_get_vignette(uint8_t kind, img_vignette_t* out)
{
    *out = kind == IMG_KIND_STILL ? S().vig_still : S().vig_video;
    return 0;
}

int img_set_vig_orient(uint32_t word)
{
    if (word == g_vig_orient)
        return 0;
    g_vig_orient = word;
    if (S().vig_cal.enable && S().vig_enable)
        img_vig_build_from_cal();
    if (S().vig_enable)
        return img_send_vignette(&S().vig_video);
    return 0;
}
uint32_t img_get_vig_orient() { return g_vig_orient; }

void img_vig_reset() { g_vig_orient = 0; }

int img_vig_stride(uint8_t direction, const img_vignette_t* from, img_vignette_t* to)
{
    std::memcpy(to, from, 5); // enable, tile_size, columns, rows, lookup shift
    const unsigned cols = from->cols, rows = from->rows;
    if (direction > 1 || cols == 0 || cols > IMG_VIG_STRIDE || rows * IMG_VIG_STRIDE > IMG_VIG_PLANE_SIZE)
        return -1; // a row wider than the stride has no strided form
    uint8_t* src[4];
    uint8_t* dst[4];
    if (!img_vig_planes_of(*from, IMG_VIG_PLANE_SIZE, src) || !img_vig_planes_of(*to, IMG_VIG_PLANE_SIZE, dst))
        return -1;
    for (unsigned p = 0; p < 4; p++) {
        std::array<uint8_t, IMG_VIG_PLANE_SIZE> tmp{};
        for (unsigned r = 0; r < rows; r++) {
            const uint8_t* row = src[p] + r * (direction == 0 ? cols : IMG_VIG_STRIDE);
            std::memcpy(tmp.data() + r * (direction == 0 ? IMG_VIG_STRIDE : cols), row, cols);
        }
        const size_t n = direction == 0 ? rows * IMG_VIG_STRIDE : rows * cols;
        std::memcpy(dst[p], tmp.data(), n);
    }
    return 0;
}

int img_vig_flip(uint8_t direction, const img_vignette_t* rec, uint32_t mode)
{
    if (mode > 3 || direction > 1)
        return -1;
    const unsigned cols = rec->cols, rows = rec->rows;
    const unsigned in_stride = direction == 0 ? cols : IMG_VIG_STRIDE;
    if (cols == 0 || rows == 0 || (direction == 1 && cols > IMG_VIG_STRIDE) || rows * std::max(cols, in_stride) > IMG_VIG_PLANE_SIZE)
        return -1;
    uint8_t* planes[4];
    if (!img_vig_planes_of(*rec, IMG_VIG_PLANE_SIZE, planes))
        return -1;
    const bool vflip = mode & 1, mirror = mode & 2;
    std::array<std::array<uint8_t, IMG_VIG_PLANE_SIZE>, 4> out{};
    for (unsigned p = 0; p < 4; p++) {
        // Upside down the two green phases trade rows: each takes the other's plane.
        const unsigned from = vflip && (p == 1 || p == 2) ? 3 - p : p;
        for (unsigned r = 0; r < rows; r++) {
            const unsigned sr = vflip ? rows - 1 - r : r;
            for (unsigned c = 0; c < cols; c++) {
                const unsigned sc = mirror ? cols - 1 - c : c;
                out[p][r * cols + c] = planes[from][sr * in_stride + sc];
            }
        }
    }
    for (unsigned p = 0; p < 4; p++)
        std::memcpy(planes[p], out[p].data(), size_t(rows) * cols);
    return 0;
}

int img_print_grid(const uint8_t* plane, unsigned cols, unsigned rows)
{
    if (!plane)
        return -1;
    printk("size_h: %d, size_v: %d", int(cols), int(rows));
    for (unsigned r = 0; r < rows; r++) {
        std::string line;
        for (unsigned c = 0; c < cols; c++)
            line += std::to_string(plane[r * cols + c]) + " ";
        printk("%s", line.c_str());
    }
    return 0;
}
