// Black-level and lens-shading measurements on raw frames, run in the caller's task on the
// recorder's raw-capture path.
#include "src/mw/image/img_raw_cal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_pool_block.h"
#include "src/mw/image/img_vig_dump.h"
#include "src/mw/mw_api_rec.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// Measures black level and lens shading on raw frames and turns the results into correction
// tables. Both calibrations obtain a frame through img_raw_grab, read it in place in DRAM and must
// give it back with img_raw_end after each successful grab. The black-level run steps through the
// gains on the video and still paths and stores negated levels. The vignette run goes from node
// medians through a ratio check to gain planes in the caller's record, and can then capture again
// with those gains applied. Shared state saved at the start, the black-level targets or the AAA
// enables, is put back at the end.
img_state_t& S() { return img_state(); }

constexpr uint32_t RAW_FROM_VIDEO = 0x40020, RAW_FROM_STILL = 0x40021;
constexpr unsigned NODE_REACH = 8;      // a node's quads: -8 to +8 pixels in steps of 2
// Nine positions each way, so at most 81 samples per Bayer phase at one node.
constexpr unsigned NODE_SAMPLES = (NODE_REACH + 1) * (NODE_REACH + 1);
// Cell code for 128 pixels; any other code is measured with 64-pixel cells and written to the
// record as 0.
constexpr uint8_t CELL_128 = 3;
constexpr TMO VIG_AFTER_WAIT_MS = 100;

// Black level: the gain steps in dB, the table entries of the still path, the waits.
constexpr unsigned BLC_STEPS[] = {0, 6, 12, 18, 24};
// Video fills entries 0 to 4 and still 10 to 14 of the 15; entries 5 to 9 keep what the caller had
// there.
constexpr unsigned BLC_STILL_FIRST = 10;
constexpr TMO BLC_SETTLE_MS = 500, BLC_VIDEO_MS = 100;
constexpr size_t BL_RECORD = 28, BL_VIDEO_AT = 4, BL_STILL_AT = 24;

// The pitch counts 16-bit samples, not bytes. Nothing is checked here, so callers keep x and y
// inside the frame.
uint16_t sample(const img_raw_frame_t& f, unsigned x, unsigned y)
{
    return f.raw[size_t(y) * f.pitch + x] & IMG_RAW_VALUE_MASK;
}

// Which phase (even row even column, even odd, odd even, odd odd) each output plane (R, B, Ge,
// Go) reads, by Bayer pattern.
constexpr uint8_t PLANE_PHASE[4][4] = {
    {0, 3, 1, 2}, // R G / G B
    {1, 2, 0, 3}, // G R / B G
    {2, 1, 0, 3}, // G B / R G
    {3, 0, 1, 2}, // B G / G R
};

void set_bl_targets(int16_t video, int16_t still)
{
    uint8_t rec[BL_RECORD] = {};
    put_le16(rec + BL_VIDEO_AT, uint16_t(video));
    put_le16(rec + BL_STILL_AT, uint16_t(still));
    img_set_bl_offset(rec);
}

// One step of the black-level run: the exposure of gain step s on a path, a raw frame, its level.
int blc_step(unsigned path, unsigned s, const ov2710_gain_range_t& status, const ov2710_agc_config_t& agc, int* level)
{
    // Correction is zeroed before each step so that the frame shows the uncorrected level.
    const int16_t zero[4] = {};
    img_set_black_level(zero);
    const uint8_t kind = path ? IMG_KIND_STILL : IMG_KIND_VIDEO;
    ae_info_t e{};
    img_get_exposure_info(S().cur_kind, &e);
    e.ev = 0;
    e.sht = agc.idx_30hz;
    // Each 6 dB step moves one octave down from the unity index, stopping at 0. With a unity index
    // of 100 and 16 steps per octave, 18 dB gives 100 - 3 * 16 = 52.
    e.agc = uint16_t(std::max(0, int(status.unity_index) - int(s / 6) * int(status.steps_per_octave)));
    e.iris = 0;
    e.dgain = 1024;
    e.flash = 100;
    printk("$$$");
    printk("$$$ updated_ae_info.agc_index: %d", int(e.agc));
    printk("$$$");
    img_store_exposure_info(kind, &e);
    ov2710_set_shutter_time(0, e.sht);
    ov2710_set_agc_index(e.agc);
    img_set_dgain(1024);
    img_wb_gain_t wb{};
    img_get_wb_gain(&wb);
    img_set_wb_gain(kind, &wb);
    // The new exposure and gain need time to reach the frames; the video path waits 600 ms in
    // total before its grab.
    dly_tsk(BLC_SETTLE_MS);
    if (!path)
        dly_tsk(BLC_VIDEO_MS);
    img_raw_frame_t f{};
    // A failed grab leaves nothing to release, so img_raw_end is not called on this way out.
    if (img_raw_grab(path, &f) != 0)
        return -1;
    printk("###");
    printk("### Raw Width:%d Raw Height:%d", int(f.width), int(f.height));
    printk("###");
    *level = img_raw_centre_level(f);
    // The level is computed before this call because f points straight into the recorder's frame.
    img_raw_end();
    if (!path)
        dly_tsk(BLC_VIDEO_MS);
    return 0;
}

} // namespace

// Insertion sort in the caller's own buffer: the order of the values is lost. An empty span gives
// 0.
uint16_t img_raw_median(std::span<uint16_t> v)
{
    if (v.empty())
        return 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const uint16_t x = v[i];
        size_t j = i;
        for (; j > 0 && v[j - 1] > x; --j)
            v[j] = v[j - 1];
        v[j] = x;
    }
    // An even count takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return v[v.size() % 2 ? (v.size() - 1) / 2 : v.size() / 2];
}

// Averages each Bayer phase over the middle half of the frame in both directions and returns the
// largest of the four means.
int img_raw_centre_level(const img_raw_frame_t& f)
{
    uint64_t sum[4] = {};
    uint64_t n = 0;
    // The start is rounded down to even so that each sum stays on one phase. A width of 1920
    // covers columns 480 to 1439.
    const unsigned x0 = (f.width / 4) & ~1u, x1 = 3u * f.width / 4, y0 = (f.height / 4) & ~1u, y1 = 3u * f.height / 4;
    for (unsigned y = y0; y + 1 < f.height && y < y1; y += 2) {
        for (unsigned x = x0; x + 1 < f.width && x < x1; x += 2) {
            sum[0] += sample(f, x, y);
            sum[1] += sample(f, x + 1, y);
            sum[2] += sample(f, x, y + 1);
            sum[3] += sample(f, x + 1, y + 1);
        }
        // Counts the quads the inner loop has just visited: for a width of 1920, (1440 - 480 + 1)
        // / 2 = 480 per row.
        n += (std::min(x1, unsigned(f.width - 1)) - x0 + 1) / 2;
    }
    // A frame too small to hold one quad gives 0 instead of a division by zero.
    if (!n)
        return 0;
    uint64_t largest = 0;
    for (uint64_t s : sum)
        largest = std::max(largest, (s + n / 2) / n);
    return int(largest);
}

// Takes a median per Bayer phase at each grid node, with the extremes over the whole grid. The
// cell must be even, or nodes would land on different phases.
bool img_vig_measure(const img_raw_frame_t& f, unsigned cell, img_vig_grid_t& g)
{
    g.cell = cell;
    // Nodes sit on cell corners, hence one more than the cells, partial ones included. 1920x1080
    // with 64-pixel cells gives 31 columns and 18 rows. Both are set before the size check because
    // the caller prints them on failure.
    g.cols = (f.width + cell - 1) / cell + 1;
    g.rows = (f.height + cell - 1) / cell + 1;
    if (f.width < 2 || f.height < 2 || size_t(g.cols) * g.rows > IMG_VIG_PLANE_BYTES)
        return false;
    for (unsigned c = 0; c < 4; ++c)
        g.max[c] = 0, g.min[c] = 0xffff;
    // The last even position whose 2x2 quad still fits, 1918 for a width of 1920; nodes on the far
    // edges are pulled back to it.
    const unsigned last_x = (f.width - 2u) & ~1u, last_y = (f.height - 2u) & ~1u;
    uint16_t buf[4][NODE_SAMPLES];
    for (unsigned r = 0; r < g.rows; ++r) {
        for (unsigned c = 0; c < g.cols; ++c) {
            const int nx = int(std::min(c * cell, last_x)), ny = int(std::min(r * cell, last_y));
            unsigned n = 0;
            for (int dy = -int(NODE_REACH); dy <= int(NODE_REACH); dy += 2)
                for (int dx = -int(NODE_REACH); dx <= int(NODE_REACH); dx += 2) {
                    const int x = nx + dx, y = ny + dy;
                    // Quads outside the frame are dropped, so a corner node has 25 samples instead
                    // of 81. The node's own quad is inside, so n is at least 1.
                    if (x < 0 || y < 0 || x + 1 >= f.width || y + 1 >= f.height)
                        continue;
                    buf[0][n] = sample(f, unsigned(x), unsigned(y));
                    buf[1][n] = sample(f, unsigned(x + 1), unsigned(y));
                    buf[2][n] = sample(f, unsigned(x), unsigned(y + 1));
                    buf[3][n] = sample(f, unsigned(x + 1), unsigned(y + 1));
                    ++n;
                }
            for (unsigned ch = 0; ch < 4; ++ch) {
                // Sorting the buffer in place does no harm, as it is refilled for the next node. A
                // median keeps single outlying pixels from shifting the result.
                const uint16_t m = img_raw_median({buf[ch], n});
                g.median[ch][r * g.cols + c] = m;
                g.max[ch] = std::max(g.max[ch], m);
                g.min[ch] = std::min(g.min[ch], m);
            }
        }
    }
    return true;
}

// Largest max/min ratio of the four phases, with 1024 standing for 1.0: a max of 3000 over a min
// of 1000 gives 3072. A min of 0 counts as 1.
uint32_t img_vig_shading_ratio(const img_vig_grid_t& g)
{
    uint32_t ratio = 0;
    for (unsigned ch = 0; ch < 4; ++ch)
        ratio = std::max(ratio, uint32_t(g.max[ch]) * 1024u / std::max<uint16_t>(g.min[ch], 1));
    return ratio;
}

// Turns the medians into gains that lift each node towards its phase's maximum. Planes start
// IMG_VIG_PLANE_BYTES apart, and row is the distance in bytes between grid rows within a plane.
bool img_vig_gains(const img_vig_grid_t& g, unsigned pattern, uint16_t strength, uint8_t table_mode, unsigned row,
                   std::span<uint8_t> planes)
{
    // Checked first because the pattern indexes PLANE_PHASE below.
    if (pattern > 3) {
        printk("Error: Unknown bayer pattern!");
        return false;
    }
    if (g.cols > row || planes.size() < IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES ||
        size_t(row) * g.rows > IMG_VIG_PLANE_BYTES)
        return false;
    // Capped so that 1024 - s cannot wrap below zero.
    const uint32_t s = std::min<uint16_t>(strength, 1024);
    for (unsigned r = 0; r < g.rows; ++r)
        for (unsigned c = 0; c < g.cols; ++c) {
            uint32_t gain[4];
            uint32_t largest = 0;
            for (unsigned ch = 0; ch < 4; ++ch) {
                const uint64_t m = std::max<uint16_t>(g.median[ch][r * g.cols + c], 1);
                // Strength blends between no correction (128) and full correction (128 * max /
                // median). With a median of 1000, a max of 2000 and s = 512 the result is 192, or
                // 1.5 times; table mode 0 halves it to 96, where unity is 64.
                const uint64_t v = (((1024 - s) * m * 128 + s * uint64_t(g.max[ch]) * 128) / 1024) / m;
                gain[ch] = uint32_t(table_mode ? v : v / 2);
                largest = std::max(largest, gain[ch]);
            }
            // Gains must fit a byte. All four shrink by the same factor, so the balance between
            // phases at the node holds: 384 and 256 become 255 and 170.
            if (largest > 255)
                for (uint32_t& x : gain)
                    x = x * 255 / largest;
            for (unsigned p = 0; p < IMG_VIG_PLANES; ++p)
                planes[p * IMG_VIG_PLANE_BYTES + r * row + c] = uint8_t(gain[PLANE_PHASE[pattern][p]]);
        }
    return true;
}

namespace {

// The lab's look at the new gains: the grids sent to the pipeline with compensation on, a second
// capture from the same path written under "after", compensation off again. The planes go to the
// pipeline from a block of DRAM, since the output record may lie anywhere.
void vig_capture_after(const img_vig_cal_params_t& p, unsigned path, unsigned run)
{
    // The header fields are read back from the output record, so they must be filled in before
    // this runs.
    const uint8_t* out = p.out;
    img_pool_block planes(IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES, 1);
    // Leaving here is harmless to the pipeline state, since compensation has not been switched on
    // yet.
    if (!planes.get()) {
        printk("Vignette calibration: no memory for the after capture");
        return;
    }
    std::memcpy(planes.get(), out + IMG_VIG_OUT_PLANES, IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES);
    img_vignette_t rec{};
    rec.enable = out[IMG_VIG_OUT_VALID];
    rec.tile_size = out[IMG_VIG_OUT_CELL];
    rec.cols = out[IMG_VIG_OUT_COLS];
    rec.rows = out[IMG_VIG_OUT_ROWS];
    rec.lookup_shift = out[IMG_VIG_OUT_MODE];
    for (unsigned i = 0; i < IMG_VIG_PLANES; ++i)
        rec.plane[i] = dram_phys(planes.as<uint8_t>() + i * IMG_VIG_PLANE_BYTES);
    dly_tsk(VIG_AFTER_WAIT_MS);
    mw_img_sensor_cmd(0xb600084au, reinterpret_cast<mw_arg_t>(&rec), reinterpret_cast<mw_arg_t>(out + IMG_VIG_OUT_WINDOW));
    mw_img_sensor_cmd(0xb60008b5u, 1, 0);
    if (p.exposure)
        img_store_exposure_info(IMG_KIND_STILL, p.exposure);
    dly_tsk(VIG_AFTER_WAIT_MS);
    img_raw_frame_t f{};
    uint32_t y = 0, uv = 0;
    if (img_raw_grab(path, &f, &y, &uv) == 0) {
        img_vig_dump_frame("after_", run, f, y, uv, p.dump_flags & VIG_DUMP_AFTER_RAW,
                           p.dump_flags & VIG_DUMP_AFTER_YUV);
        img_raw_end();
    }
    // Reached even when the second grab failed, so compensation does not stay on.
    mw_img_sensor_cmd(0xb60008b5u, 0, 0);
}

} // namespace

// On success the frame stays held until img_raw_end; on failure the caller has nothing to give
// back. y and uv are optional.
int img_raw_grab(unsigned path, img_raw_frame_t* out, uint32_t* y, uint32_t* uv)
{
    uint8_t mode[32] = {};
    // YUV mode ids report success without filling the record. The zeroed bytes then give a width
    // and height of 0, which the check below refuses.
    if (img_fill_sensor_mode_info(mode) != 0)
        return -1;
    const uint16_t w = get_le16(mode + 8), h = get_le16(mode + 10);
    uint32_t req[4] = {path ? RAW_FROM_STILL : RAW_FROM_VIDEO, 0, 0, 0};
    // The request works both ways: word 0 selects the path, and words 1 to 3 are read afterwards
    // as the raw, y and uv addresses.
    if (VMP_rec_cmd_2002_201c(req) != 0)
        return -1;
    const uint16_t pitch = img_raw_pitch(w);
    // The frame is read where the recorder says it lies: only inside memory and whole.
    if (!w || !h || !dram_contains(req[1], size_t(2) * pitch * h)) {
        printk("raw capture: no raw frame %dx%d at 0x%08x", int(w), int(h), unsigned(req[1]));
        // The capture command had succeeded, so it has to be ended here before reporting failure.
        VMP_rec_cmd_201d();
        return -1;
    }
    *out = {static_cast<const uint16_t*>(dram_virt(req[1])), w, h, pitch};
    if (y)
        *y = req[2];
    if (uv)
        *uv = req[3];
    return 0;
}

int img_raw_end() { return VMP_rec_cmd_201d(); }

// Runs five gain steps on the video path, then five on the still path. The first failure ends the
// whole run, and entries already written stay in the table.
int img_blc_calibrate(uint16_t table[15])
{
    // A full copy is taken, but only the two target arrays are written back from it.
    const img_statics_t kept = img_statics();
    set_bl_targets(0, 0);
    ov2710_gain_range_t status{};
    ov2710_agc_config_t agc{};
    ov2710_get_status(&status);
    ov2710_get_agc_config(&agc);
    int rval = 0;
    for (unsigned path = 0; path < 2 && rval == 0; ++path)
        for (unsigned s : BLC_STEPS) {
            int level = 0;
            if (blc_step(path, s, status, agc, &level) != 0) {
                printk("Black level calibration: no raw frame");
                rval = -1;
                break;
            }
            // The correction is the negated level, stored as 16-bit two's complement: a level of
            // 64 becomes 65472.
            table[(path ? BLC_STILL_FIRST : 0) + s / 6] = uint16_t(-level);
        }
    img_statics_t& st = img_statics();
    // Runs after a failed step too, so the zero targets do not outlast the calibration.
    std::copy_n(kept.bl_video, 4, st.bl_video);
    std::copy_n(kept.bl_still, 4, st.bl_still);
    return rval;
}

int img_vig_calibrate(img_vig_cal_params_t* p)
{
    if (!p || !p->out)
        return -1;
    // The medians and their extremes: a work block of pool 1, given back on every way out.
    img_pool_block work(sizeof(img_vig_grid_t), 1);
    if (!work.get()) {
        printk("Vignette calibration: no work memory");
        return -1;
    }
    // The grid is built inside the pool block, so g is valid only as long as work lives.
    img_vig_grid_t& g = *new (work.get()) img_vig_grid_t{};
    mw_img_sensor_cmd(0xb60008b5u, 0, 0);
    ov2710_still_enter_hook();
    // The automatic controls are switched off so that they do not alter the picture during the
    // measurement; the saved set comes back through leave.
    const img_aaa_enables_t kept = S().enables;
    const img_aaa_enables_t off{};
    img_set_aaa_enables(&off);
    if (p->exposure)
        img_store_exposure_info(IMG_KIND_STILL, p->exposure);
    // Each return from here on has to go through this, or the still hook and the enables stay
    // changed. It does not release the raw frame: exits that hold one call img_raw_end first.
    auto leave = [&](int r) {
        ov2710_still_exit_hook();
        img_set_aaa_enables(&kept);
        return r;
    };
    // One run number ties the before, after and gain dumps of this calibration together.
    const unsigned run = img_vig_dump_next_run();
    img_raw_frame_t f{};
    // A non-zero source means the video path, zero the still path.
    const unsigned path = p->source ? 0 : 1;
    uint32_t y = 0, uv = 0;
    if (img_raw_grab(path, &f, &y, &uv) != 0)
        return leave(-1);
    img_vig_dump_frame("before_", run, f, y, uv, p->dump_flags & VIG_DUMP_BEFORE_RAW,
                       p->dump_flags & VIG_DUMP_BEFORE_YUV);
    SYSTIM t0{}, t1{};
    // Timing starts after the first dump, so writing that is not counted.
    get_time_start(&t0);
    const unsigned cell = p->cell == CELL_128 ? 128 : 64;
    if (!img_vig_measure(f, cell, g)) {
        printk("Vignette calibration: grid of %dx%d cells too large", int(g.cols), int(g.rows));
        img_raw_end();
        return leave(-1);
    }
    p->cols = uint8_t(g.cols), p->rows = uint8_t(g.rows);
    printk("#### t_img num_tiles_horizontal:%d num_tiles_vertical:%d", int(g.cols), int(g.rows));
    uint8_t* out = p->out;
    const uint8_t unity = p->table_mode ? 128 : 64;
    // Filled with unity so that bytes beyond the grid mean no correction. The value matches the
    // scale of img_vig_gains: 128 in table mode, 64 otherwise.
    std::memset(out + IMG_VIG_OUT_PLANES, unity, IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES);
    static constexpr const char* NAMES[4][2] = {{"r", "r"}, {"b", "b"}, {"ge", "g_even"}, {"go", "g_odd"}};
    static constexpr uint8_t PHASE_OF_NAME[4] = {0, 3, 1, 2}; // printed as R, B, Ge, Go of phase order
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned ch = PHASE_OF_NAME[i];
        printk("max_%s:%d min_%s:%d", NAMES[i][0], int(g.max[ch]), NAMES[i][0], int(g.min[ch]));
    }
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned ch = PHASE_OF_NAME[i];
        // A zero minimum is reported and raised to 1 rather than ending the run; the resulting
        // large ratio can still fail the limit below.
        if (g.min[ch] == 0) {
            printk("ERR: raw data min_%s = 0", NAMES[i][1]);
            g.min[ch] = 1;
        }
    }
    const uint32_t ratio = img_vig_shading_ratio(g);
    printk("Max Shading Ratio:%d", int(ratio));
    // Stored before the limit check, so the caller can see the ratio of a failed run; values above
    // 65535 are held there.
    p->max_ratio = uint16_t(std::min<uint32_t>(ratio, 0xffff));
    // A limit of 0 turns the check off. It uses the same scale as the ratio, so 2048 fails at 2.0
    // and above.
    if (p->ratio_limit && ratio >= p->ratio_limit) {
        printk("Calibration fail: Max/Min ratio exceed threshold");
        img_raw_end();
        return leave(-1);
    }
    // Packed rows on either path: the table goes back to the pipeline through its calibration
    // loader, which reads the planes as columns x rows bytes (in 20-byte rows a 1920-wide video
    // frame's 31 columns never fitted, and narrower grids came back as the wrong cells).
    const unsigned row = g.cols;
    if (!img_vig_gains(g, S().sensor_desc[3], p->strength, p->table_mode, row,
                       {out + IMG_VIG_OUT_PLANES, IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES})) {
        printk("Vignette calibration: %d columns do not fit the table's rows", int(g.cols));
        img_raw_end();
        return leave(-1);
    }
    img_raw_end();
    // The header is written only once the gains have succeeded; earlier exits leave these bytes as
    // the caller had them.
    out[IMG_VIG_OUT_VALID] = 1;
    out[IMG_VIG_OUT_CELL] = p->cell == CELL_128 ? CELL_128 : 0;
    out[IMG_VIG_OUT_COLS] = uint8_t(g.cols);
    out[IMG_VIG_OUT_ROWS] = uint8_t(g.rows);
    out[IMG_VIG_OUT_MODE] = p->table_mode;
    put_le32(out + IMG_VIG_OUT_STATE, S().vig_enable);
    img_capwin_to_bytes(path ? S().capwin_still : S().capwin_video,
                        std::span<uint8_t, IMG_CAPWIN_SIZE>(out + IMG_VIG_OUT_WINDOW, IMG_CAPWIN_SIZE));
    printk("Vignette compensation takes %d ms", int(get_time_end(&t0, &t1)));
    // Has to follow the header writes, because the second capture builds its vignette record from
    // them.
    if (p->dump_flags & VIG_DUMP_AFTER)
        vig_capture_after(*p, path, run);
    img_vig_dump_gains(run, out + IMG_VIG_OUT_PLANES, g.cols, g.rows, p->dump_flags & VIG_DUMP_GAINS_BIN,
                       p->dump_flags & VIG_DUMP_GAINS_TEXT);
    printk("Leaving tavo_img_cal_vignette");
    return leave(0);
}
