// The stabilisers' set-up figures (see img_stab_setup.h).
#include "src/mw/image/img_stab_setup.h"

#include <algorithm>

namespace {

// g must be below 32, or the shift is undefined; both table lookups test the group first.
constexpr uint32_t bit(unsigned g) { return 1u << g; }

struct mode_window_row {
    uint8_t sensor;
    uint32_t groups; // one bit a mode group
    img_stab_window_t window;
};
constexpr uint32_t HD720_GROUPS = bit(1) | bit(2) | bit(5) | bit(6) | bit(10) | bit(11);
// No sensor has a group in two rows, so row order does not matter; keep it so, since the first
// match wins. A group without a row, such as 0 or 4 of sensor 6, gives no window.
constexpr mode_window_row MODE_WINDOWS[] = {
    {7, bit(0), {0, 0, 1920, 1080}},
    {7, HD720_GROUPS, {0, 0, 1280, 720}},
    {7, bit(3) | bit(7), {160, 0, 960, 720}},
    {7, bit(4), {96, 54, 1728, 972}},
    {6, HD720_GROUPS, {2, 46, 1280, 720}},
    {6, bit(3) | bit(7), {162, 46, 960, 720}},
    // Sensor 4 is sensor 7 but for its quarter-size groups.
    {4, bit(10) | bit(11), {0, 0, 960, 540}},
    {4, bit(0), {0, 0, 1920, 1080}},
    {4, HD720_GROUPS & ~(bit(10) | bit(11)), {0, 0, 1280, 720}},
    {4, bit(3) | bit(7), {160, 0, 960, 720}},
    {4, bit(4), {96, 54, 1728, 972}},
};

struct fps_row {
    uint8_t sensor;
    uint32_t groups;
    uint16_t fps;
};
constexpr fps_row DEFAULT_FPS[] = {
    {4, bit(0) | bit(1) | bit(2) | bit(3) | bit(8), 30},
    {4, bit(4) | bit(5) | bit(6) | bit(7) | bit(9), 25},
    {4, bit(10), 60},
    {4, bit(11), 50},
    {7, bit(0) | bit(2) | bit(3) | bit(8), 30},
    {7, bit(1) | bit(10), 60},
    {7, bit(4) | bit(6) | bit(7) | bit(9), 25},
    {7, bit(5) | bit(11), 50},
    {6, bit(2) | bit(3) | bit(8), 30},
    {6, bit(1) | bit(10), 60},
    {6, bit(6) | bit(7) | bit(9), 25},
    {6, bit(5) | bit(11), 50},
};
constexpr uint16_t OTHER_SENSORS_FPS = 60;
// Has to name the sensors of DEFAULT_FPS: one added to the table alone would still get
// OTHER_SENSORS_FPS.
constexpr bool tabled_sensor(uint8_t s) { return s == 4 || s == 6 || s == 7; }

constexpr uint32_t CELL_SCALE = 184320, CELL_DEFAULT = 100;
constexpr uint16_t NO_MARGIN = 0xffff;

// A start brought from a step's binning to the first step's: a step binned more than the first
// moves its start up rather than shifting by a negative count.
uint32_t to_base(uint32_t v, int base_shift, int shift)
{
    // With base binning 2 and step binning 0, 40 becomes 10; with 1 and 2 it becomes 80. The
    // bounds keep the shift counts below the word's width.
    const int d = base_shift - shift;
    return d >= 0 ? v >> std::min(d, 31) : v << std::min(-d, 15);
}

} // namespace

bool img_stab_mode_window(uint8_t sensor_id, uint8_t group, img_stab_window_t* out)
{
    if (group >= 32)
        return false;
    for (const mode_window_row& r : MODE_WINDOWS)
        if (r.sensor == sensor_id && (r.groups & bit(group))) {
            *out = r.window;
            return true;
        }
    return false;
}

uint16_t img_stab_default_fps(uint8_t sensor_id, uint8_t group)
{
    if (!tabled_sensor(sensor_id))
        return OTHER_SENSORS_FPS;
    if (group >= 32)
        return 0;
    for (const fps_row& r : DEFAULT_FPS)
        if (r.sensor == sensor_id && (r.groups & bit(group)))
            return r.fps;
    return 0;
}

// The period is in 1/256 ms: 30 gives 8533, or 33.3 ms. The result fits 16 bits from 4 fps up.
uint16_t img_stab_frame_period(uint16_t fps) { return fps ? uint16_t(256000u / fps) : 0; }

std::array<uint16_t, 2> img_stab_min_margins(std::span<const dzoom_step_t> steps)
{
    std::array<uint16_t, 2> m{NO_MARGIN, NO_MARGIN};
    if (steps.size() <= 1)
        return m;
    const int base = steps[0].binning;
    for (const dzoom_step_t& s : steps.subspan(1)) {
        // The minimum is taken in 32 bits before the cast, because a start shifted up may exceed
        // 16 bits while the minimum cannot. The x and y figures may come from different steps.
        m[0] = uint16_t(std::min<uint32_t>(m[0], to_base(s.start_x, base, s.binning)));
        m[1] = uint16_t(std::min<uint32_t>(m[1], to_base(s.start_y, base, s.binning)));
    }
    return m;
}

uint8_t img_stab_crop_flag(uint8_t sensor_id, uint8_t group, const img_stab_window_t& mode_window,
                           const dzoom_step_t& first)
{
    // Equal height and top row mean the first step takes the mode window's full height, which
    // leaves no rows to move in, so the margin has to be cropped.
    return sensor_id != 6 && group != 3 && group != 7 && mode_window.h == first.cap_h &&
                   mode_window.y == first.start_y
               ? 1
               : 0;
}

img_stab_step_windows_t img_stab_step_windows(std::span<const dzoom_step_t> steps, int index, uint8_t crop,
                                              uint8_t sensor_id, const std::array<uint16_t, 2>& min_margin)
{
    img_stab_step_windows_t w{};
    if (steps.empty())
        return w;
    const size_t at = index <= 0 ? 0 : std::min<size_t>(size_t(index), steps.size() - 1);
    const dzoom_step_t& cur = steps[at];
    const dzoom_step_t& first = steps[0];
    w.zoom = {cur.start_x, cur.start_y, cur.cap_w, cur.cap_h};
    uint32_t mx = 0, my = 0;
    if (crop) {
        // A twentieth of the size on each side, kept even so the origin stays on its Bayer phase:
        // 1280 x 720 gives 64 and 36, and a window of 1152 x 648.
        mx = (cur.cap_w / 40u) * 2;
        my = (cur.cap_h / 40u) * 2;
        w.stab = {uint16_t(cur.start_x + mx), uint16_t(cur.start_y + my), uint16_t(cur.cap_w - 2 * mx),
                  uint16_t(cur.cap_h - 2 * my)};
    } else {
        w.stab = w.zoom;
        if (sensor_id == 6 && index > 0 && steps.size() > 1) {
            // The sensor's own readout can shift by col_start, so that adds to the horizontal
            // margin; the second step's figure serves all later steps.
            mx = uint32_t(steps[1].col_start) + min_margin[0];
            my = min_margin[1];
        } else if (sensor_id == 6) {
            mx = uint32_t(first.col_start) + first.start_x;
            my = first.start_y;
        } else if (index <= 0) {
            mx = first.start_x;
            my = first.start_y;
        } else {
            // The reverse of to_base: a margin held at the first step's binning is brought to the
            // current step's, so 10 with binnings 2 and 0 becomes 40.
            const int d = int(first.binning) - int(cur.binning);
            mx = d >= 0 ? uint32_t(min_margin[0]) << std::min(d, 15) : uint32_t(min_margin[0]) >> std::min(-d, 31);
            my = d >= 0 ? uint32_t(min_margin[1]) << std::min(d, 15) : uint32_t(min_margin[1]) >> std::min(-d, 31);
        }
    }
    // The cap keeps the product within int32_t: 0x7fffff * 256 is 0x7fffff00.
    w.margin[0] = int32_t(std::min<uint32_t>(mx, 0x7fffff)) * 256;
    w.margin[1] = int32_t(std::min<uint32_t>(my, 0x7fffff)) * 256;
    return w;
}

img_stab_geometry_t img_stab_geometry_base(uint16_t cell_w, uint16_t cell_h)
{
    if (cell_w == 0 || cell_h == 0)
        cell_w = cell_h = CELL_DEFAULT;
    return {IMG_STAB_GEOMETRY_BASE, uint64_t(cell_w) * CELL_SCALE, uint64_t(cell_h) * CELL_SCALE,
            uint16_t(cell_w * 256u), uint16_t(cell_h * 256u)};
}

img_stab_geometry_t img_stab_geometry_for(const img_stab_geometry_t& base, uint8_t shift, int32_t sense_x,
                                          int32_t sense_y)
{
    // Sensitivities count in hundredths: 150 with shift 1 multiplies gx by 2 * 150 / 100 = 3.
    // Negative ones become 0, since the unsigned conversion would make them huge.
    const uint64_t f = uint64_t(1) << std::min<uint8_t>(shift, 7);
    return {base.base, base.gx * f * uint64_t(std::max(sense_x, 0)) / 100,
            base.gy * f * uint64_t(std::max(sense_y, 0)) / 100, uint16_t(base.wx * f / 100),
            uint16_t(base.wy * f / 100)};
}

std::array<uint8_t, IMG_STAB_MCTF_BYTES> img_stab_mctf_params(uint8_t a, uint8_t b)
{
    return {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, a, 32, 39, 46, 54, uint8_t(b | 0xf0)};
}

// Rounded up to a multiple of 32: width 1920 gives 240, then 256; 1280 gives 160, which stays.
uint32_t img_stab_bpc_pitch(uint16_t width) { return ((uint32_t(width) >> 3) + 31) & ~31u; }

img_eis_rates_t img_eis_frame_rates(std::span<const uint16_t> ring_x, std::span<const uint16_t> ring_y,
                                    const img_eis_pick_t& p, int32_t mean_x, int32_t mean_y,
                                    std::span<uint32_t> per_x, std::span<uint32_t> per_y)
{
    if (p.samples_per_frame == 0)
        return {0, 0};
    auto sample = [](std::span<const uint16_t> ring, int64_t at) -> int64_t {
        // An index outside the ring reads as 0 and still counts in the average.
        return at >= 0 && size_t(at) < ring.size() ? ring[size_t(at)] : 0;
    };
    int64_t sum_x = 0, sum_y = 0;
    for (int i = 0; i < p.samples_per_frame; ++i) {
        // The previous half is read backwards from its newest sample, the new half forwards. With
        // 27 samples, window_start 8 and skip1_k 8, i = 0 to 7 read old_base + 26 down to + 19,
        // and i = 8 to 26 read new_base + 0 to + 18.
        const int64_t at = i < p.window_start ? int64_t(p.old_base) + p.samples_per_frame - 1 - i
                                              : int64_t(p.new_base) + i - p.skip1_k;
        const int64_t x = sample(ring_x, at), y = sample(ring_y, at);
        if (size_t(i) < per_x.size())
            per_x[size_t(i)] = uint32_t(x) << 16;
        if (size_t(i) < per_y.size())
            per_y[size_t(i)] = uint32_t(y) << 16;
        sum_x += x << 8;
        sum_y += y << 8;
    }
    // The average is in counts << 8, the unit of the means: steady samples of 520 against a mean
    // of 131072 give 133120 - 131072 = 2048, or 8 counts.
    return {int32_t(sum_x / p.samples_per_frame - mean_x), int32_t(sum_y / p.samples_per_frame - mean_y)};
}
