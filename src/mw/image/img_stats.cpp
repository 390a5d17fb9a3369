// AAA statistics: the tile grids set up through the image kernel, the 3A switches, and a frame's
// statistics block turned into per-tile values, histograms and zone means.
#include <algorithm>
#include <bit>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/peripheral/lens/lens.h"
#include "src/iav/iav_obj.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"

namespace {

img_state_t& S() { return img_state(); }

// Room for two statistics blocks, 5120 bytes.
constexpr uint32_t STAT_FIFO_SIZE = 2 * IMG_STAT_BLOCK;
// Stays -1 until img_create_stat_fifo runs. The tile setters pass it to the kernel unchecked, so
// the object has to be created before any grid is sent.
int32_t g_stat_obj = -1;
// fit() takes the capture width from the upper half of word 1 and the height from the lower half
// of word 2. Both are zero until img_set_dsp_geometry is called, and a zero skips the fitting in
// that direction.
uint32_t g_geometry[15];

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened before the shift; as an int, a value of 128 or more would be shifted
// into the sign bit.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// A grid with a zero or oversized dimension cannot be divided into: refused, nothing changes.
bool ae_grid_ok(const img_aaa_tile_t& t)
{
    // The product is taken in 32 bits and held to 96, the length of the per-tile arrays that
    // img_calc_tile_rgb fills.
    return t.cols && t.rows && t.tile_width && t.tile_height && uint32_t(t.cols) * t.rows <= IMG_TILES_MAX;
}
// The number of AF tiles is not limited here; the functions reading AF statistics stop at 40.
bool af_grid_ok(const img_af_tile_t& t) { return t.cols && t.rows && t.tile_width && t.tile_height; }

// Fits a grid into the DSP's capture width and height.
template <typename T>
void fit(T& t)
{
    const uint32_t w = g_geometry[1] >> 16;
    const uint32_t h = g_geometry[2] & 0xffff;
    // The start offset counts twice, as a margin on both sides. With w = 1920, 12 columns of 160
    // and col_start 4 need 1928, so the tiles shrink to 160 - 2 = 158 and the start becomes (1920
    // - 1896) / 2 = 12.
    if (w && uint32_t(t.tile_width) * t.cols + 2u * t.col_start > w) {
        t.tile_width = uint16_t(w / t.cols - 2);
        t.col_start = uint16_t((w - uint32_t(t.cols) * t.tile_width) / 2);
    }
    if (h && uint32_t(t.tile_height) * t.rows + 2u * t.row_start > h) {
        t.tile_height = uint16_t(h / t.rows - 2);
        t.row_start = uint16_t((h - uint32_t(t.rows) * t.tile_height) / 2);
    }
}

bool is_current(uint8_t kind) { return kind == S().cur_kind || kind == IMG_KIND_ANY; }

} // namespace

int img_create_stat_fifo()
{
    // A handle of zero or below means failure; it stays in g_stat_obj, and the role is not
    // assigned.
    g_stat_obj = iavobj_create(STAT_FIFO_SIZE, 0);
    if (g_stat_obj <= 0)
        return -1;
    // The DSP interface takes the 3A block it reports only from the object in this role.
    iavobj_set_role(IAVOBJ_AAA_DATA, g_stat_obj);
    return 0;
}
int32_t img_stat_fifo() { return g_stat_obj; }

// Reads 15 words from the caller. Grids already set are not fitted again; the new size counts from
// the next tile setter call on.
int img_set_dsp_geometry(const uint32_t words[15])
{
    std::memcpy(g_geometry, words, sizeof g_geometry);
    return 0;
}

bool img_lens_has_af() { return S().lens_id >= 5 && S().lens_id <= 127; }
bool img_lens_has_mshutter()
{
    // Starts zeroed, so if lens_get_info fills nothing in, the answer is no.
    lens_info_t info{};
    lens_get_info(&info);
    return (info.lens_cap & 0x4) != 0;
}

int img_set_ae_tiles(uint8_t kind, const img_aaa_tile_t* tile)
{
    // Fitting works on a copy, so the caller's record stays as it was and the state gets the grid
    // really sent.
    img_aaa_tile_t t = *tile;
    if (!ae_grid_ok(t))
        return -1;
    fit(t);
    // Checked again because fit() can shrink a tile to nothing: 24 pixels over 12 columns give 2 -
    // 2 = 0, and img_calc_tile_rgb later divides by the tile area.
    if (!ae_grid_ok(t))
        return -1;
    const int r = ik_ae_stat_setup(&t, g_stat_obj, STAT_FIFO_SIZE);
    // ae_tile_sent follows only for the current kind or IMG_KIND_ANY, while the still or video
    // record below is stored either way, even when the kernel call returned an error.
    if (is_current(kind))
        S().ae_tile_sent = t;
    (kind == IMG_KIND_STILL ? S().ae_tile_still : S().ae_tile_video) = t;
    return r;
}

int img_set_af_tiles(uint8_t kind, const img_af_tile_t* tile)
{
    img_af_tile_t t = *tile;
    if (!af_grid_ok(t))
        return -1;
    fit(t);
    if (!af_grid_ok(t))
        return -1;
    int r = 0;
    // For another kind the grid is just stored and the result is 0; nothing goes to the kernel.
    if (is_current(kind)) {
        r = ik_af_stat_setup(&t, g_stat_obj, STAT_FIFO_SIZE);
        // The filter record is sent again with each AF set-up, with its flag on only if the lens
        // has AF and 3A is active.
        ik_stat_debug(S().stat_debug, img_lens_has_af() && S().aaa_active ? 1 : 0);
    }
    (kind == IMG_KIND_STILL_PREVIEW ? S().af_tile_still_preview : S().af_tile_other) = t;
    return r;
}

// Sends and stores the grid exactly as given, without fitting it to the capture size. It also
// becomes the base grid, and img_set_tiles_for_size scales the non-preview base for other picture
// sizes.
int img_set_af_tiles_keep(uint8_t kind, const img_af_tile_t* tile)
{
    if (!af_grid_ok(*tile))
        return -1;
    int r = 0;
    if (is_current(kind)) {
        r = ik_af_stat_setup(tile, g_stat_obj, STAT_FIFO_SIZE);
        ik_stat_debug(S().stat_debug, img_lens_has_af() && S().aaa_active ? 1 : 0);
    }
    if (kind == IMG_KIND_STILL_PREVIEW) {
        S().af_tile_still_preview = S().af_tile_base_sp = *tile;
    } else {
        S().af_tile_other = S().af_tile_base_other = *tile;
    }
    return r;
}

// Works out the video AE grid and the general AF grid for a picture size without sending either to
// the kernel. A missing base grid or a zero size is refused before anything changes.
int img_set_tiles_for_size(uint16_t width, uint16_t height, uint16_t full_width, uint16_t full_height)
{
    img_aaa_tile_t t = S().ae_tile_base;
    if (!t.cols || !t.rows || !width || !height || !full_width || !full_height)
        return -1;
    if (width == full_width && height == full_height) {
        S().ae_tile_video = S().ae_tile_base;
    } else {
        // Percentages of the picture's width and height that the AE grid covers, chosen by sensor
        // mode; the rest becomes an even margin.
        unsigned pw = 90;
        unsigned ph = 80;
        switch (S().sensor_mode) {
        case 5: case 16: pw = 80; ph = 80; break;
        case 3: case 13: pw = 90; ph = 75; break;
        case 11: pw = 90; ph = 70; break;
        case 1: pw = 97; ph = 96; break;
        default: break;
        }
        // A width of 1280 at 90 percent is 1152, so 12 columns get 96 pixels each and col_start
        // becomes (1280 - 1152) / 2 = 64.
        const uint32_t tw = width * pw / 100 / t.cols;
        const uint32_t th = height * ph / 100 / t.rows;
        // With tiles of 16 pixels or less in either direction the previous video AE grid stays in
        // force, yet the AF grid is still scaled and the call returns 0.
        if (tw > 16 && th > 16) {
            t.tile_width = uint16_t(tw);
            t.tile_height = uint16_t(th);
            t.col_start = uint16_t((width - t.cols * tw) / 2);
            t.row_start = uint16_t((height - t.rows * th) / 2);
            // This is the whole part of log2 of the area: 96 x 64 = 6144 gives 12. A tile's
            // shifted sum then lies between one and two times its mean, whatever the tile size.
            t.rgb_shift = uint8_t(std::bit_width(tw * th) - 1);
            t.y_shift = 6;
            t.min_max_shift = 0;
            S().ae_tile_video = t;
        }
    }
    // Scaling starts from the base grid and not from the last result, so rounding does not build
    // up over repeated calls.
    const img_af_tile_t& b = S().af_tile_base_other;
    img_af_tile_t a = b;
    a.col_start = uint16_t(b.col_start * width / full_width);
    a.row_start = uint16_t(b.row_start * height / full_height);
    a.tile_width = uint16_t(b.tile_width * width / full_width);
    a.tile_height = uint16_t(b.tile_height * height / full_height);
    a.active_width = uint16_t(b.active_width * width / full_width);
    a.active_height = uint16_t(b.active_height * height / full_height);
    a.focus_shift = 0;
    a.y_shift = 7;
    S().af_tile_other = a;
    return 0;
}

namespace {
// The smallest shift, from `least` on, that keeps a tile's sum of `area` values of up to `full` in
// the statistics' 16-bit fields.
uint8_t sum_shift(uint32_t area, uint32_t full, uint8_t least)
{
    uint8_t s = least;
    // A tile of 160 x 90 has 14400 * 255 = 3672000, which is 57375 after 6 shifts and fits. A tile
    // of 200 x 200 still has 79687 after 7 and needs 8. The product is 64-bit because a large area
    // times full can pass 32 bits.
    while ((uint64_t(area) * full >> s) > 0xffff)
        s++;
    return s;
}
} // namespace

// Keeps the base grid's column and row counts and recomputes the rest, so a base grid must exist
// already. A refused size changes nothing.
int img_set_tiles_for_picture(uint16_t width, uint16_t height)
{
    img_aaa_tile_t t = S().ae_tile_base;
    if (!t.cols || !t.rows)
        return -1;
    const uint32_t tw = width / t.cols;
    const uint32_t th = height / t.rows;
    if (tw <= 16 || th <= 16)
        return -1;
    // Edge to edge, what the division leaves over split between both sides.
    t.tile_width = uint16_t(tw);
    t.tile_height = uint16_t(th);
    // A width of 1366 over 12 columns gives 113-pixel tiles, 1356 in all, and a start of 5.
    t.col_start = uint16_t((width - t.cols * tw) / 2);
    t.row_start = uint16_t((height - t.rows * th) / 2);
    const uint32_t area = tw * th;
    t.rgb_shift = uint8_t(std::bit_width(area) - 1);
    // The statistics luma is (sum << y shift) / area whatever the shift: a large tile only needs
    // a larger one so that a white tile's 8-bit sum stays below the field's top.
    t.y_shift = sum_shift(area, 255, 6);
    // The field counts pixels, at most one per pixel of the tile, so a shift is needed only above
    // 65535: 300 x 300 = 90000 takes 1.
    t.min_max_shift = sum_shift(area, 1, 0);
    // The base is replaced too, so img_set_tiles_for_size works from this picture's grid from now
    // on.
    S().ae_tile_base = S().ae_tile_video = t;
    S().tile_pic_w = width;
    S().tile_pic_h = height;
    return 0;
}

// Returns 1 only if the grid was rebuilt. A refused size also gives 0, but tile_pic_w and
// tile_pic_h keep their old values, so the next call tries again. Sending the new grid is left to
// the caller.
int img_follow_picture_size()
{
    const img_capwin_t& w = S().capwin_video;
    if (w.out_w == S().tile_pic_w && w.out_h == S().tile_pic_h)
        return 0;
    return img_set_tiles_for_picture(w.out_w, w.out_h) == 0 ? 1 : 0;
}

int img_set_aaa_stat_debug(const uint8_t* rec)
{
    // Kept in the state because the AF tile setters send this record again; rec must hold 80
    // bytes.
    std::memcpy(S().stat_debug, rec, 80);
    return ik_stat_debug(S().stat_debug, S().aaa_active);
}

int img_set_aaa_stat_enable(uint8_t on)
{
    S().aaa_active = on;
    if (!on)
        return ik_stat_enable(0, 0, 0);
    const bool af = img_lens_has_af(); // and a fast core or no zoom: no AF lens here either way
    return ik_stat_enable(1, af ? 1 : 0, 1);
}

// Derives aaa_active from the three enables, so it can also switch it off, which set_enable does
// not. The kernel's statistics are not touched; img_set_aaa_stat_enable does that.
int img_set_aaa_enables(const img_aaa_enables_t* rec)
{
    S().enables = *rec;
    S().aaa_active = (rec->ae || rec->awb || rec->af) ? 1 : 0;
    return 0;
}

namespace {
// An algorithm's enable and mode; a non-zero enable makes 3A active, a zero one leaves it.
int set_enable(uint8_t& enable_out, uint8_t& mode_out, uint8_t enable, uint8_t mode)
{
    enable_out = enable;
    mode_out = mode;
    if (enable)
        S().aaa_active = 1;
    return 0;
}
} // namespace

int img_set_ae_enable(uint8_t enable, uint8_t mode)
{
    return set_enable(S().enables.ae, S().enables.ae_mode, enable, mode);
}
int img_set_awb_enable(uint8_t enable, uint8_t mode)
{
    return set_enable(S().enables.awb, S().enables.awb_mode, enable, mode);
}
int img_set_af_enable(uint8_t enable, uint8_t mode)
{
    return set_enable(S().enables.af, S().enables.af_mode, enable, mode);
}
int img_ae_disable()
{
    S().enables.ae = 0;
    // Worked out again from the other two, since 3A has to stay active while AWB or AF still runs.
    S().aaa_active = (S().enables.awb || S().enables.af) ? 1 : 0;
    return 0;
}

// One byte per algorithm, AE lowest; the top byte is ignored. 0x010101 sets all three to 1, the
// value the AE, AWB and AF calls below test for.
int img_set_aaa_algos(uint32_t packed)
{
    S().ae_algo = uint8_t(packed);
    S().awb_algo = uint8_t(packed >> 8);
    S().af_algo = uint8_t(packed >> 16);
    return 0;
}

// Does nothing and still returns 0 when AE algorithm 1 is not selected or no ae_init is linked.
int img_ae_reset()
{
    if (const img_aaa_link_t* link = img_aaa_link(); S().ae_algo == 1 && link && link->ae_init)
        link->ae_init();
    return 0;
}

int img_awb_reset()
{
    if (const img_aaa_link_t* link = img_aaa_link(); S().awb_algo == 1 && link && link->awb_init)
        link->awb_init();
    return 0;
}

int img_ae_start(int16_t)
{
    // Starting is initialising the AE for the sensor mode in force, with its enable on.
    S().enables.ae = 1;
    S().aaa_active = 1;
    // With another AE algorithm selected the enable above still takes hold, but no initialisation
    // runs.
    return img_ae_reset();
}

int img_ae_still(ae_result_t* record)
{
    if (const img_aaa_link_t* link = img_aaa_link(); S().ae_algo == 1 && record && link && link->ae_control)
        link->ae_control(record);
    return 0;
}

// Has the linked one-push routine measure gains and applies them to the current kind. Both
// arguments are ignored; without AWB algorithm 1 or the routine it returns -1 and the gains stay.
int img_awb_cal(uint32_t, uint32_t)
{
    const img_aaa_link_t* link = img_aaa_link();
    if (S().awb_algo != 1 || !link || !link->awb_one_push)
        return -1;
    img_wb_gain_t g{};
    link->awb_one_push(&g);
    return img_set_wb_gain(S().cur_kind, &g);
}

int img_af_config(const uint8_t* record)
{
    if (S().af_algo != 1)
        return 0;
    // The lens id comes from byte 5 of the record, not from the state, though the accepted range
    // is the one img_lens_has_af uses.
    const uint8_t id = record[5];
    if (id >= 5 && id <= 127)
        return 0; // no AF library is fitted with this lens
    return -1;
}

// Turns the AE part of the statistics block into luma, colour and valid-pixel counts per tile. The
// checks come before the first write, so a refused call leaves the last frame's values. The
// weighted and min/max functions below read what this one stores.
int img_calc_tile_rgb()
{
    const img_wb_gain_t& wb = S().wb_cur;
    if (!wb.r || !wb.g || !wb.b)
        return -1;
    // Red and blue gains relative to green in Q10: r 1750 over g 1024 gives 1750. A tiny gain can
    // round to 0, which is refused below because the tiles are divided by it.
    const uint32_t rr = uint32_t(wb.r) * 1024 / wb.g;
    const uint32_t rb = uint32_t(wb.b) * 1024 / wb.g;
    const img_aaa_tile_t& t = S().ae_tile_video;
    if (!rr || !rb || !S().stat_block || !ae_grid_ok(t))
        return -1;
    // ae_grid_ok holds the product to 96, so the cast loses nothing.
    const unsigned count = uint8_t(t.rows * t.cols);
    S().tile_count = uint8_t(count);
    S().tile_counts[0] = S().tile_counts[2] = uint8_t(t.rows);
    S().tile_counts[1] = S().tile_counts[3] = uint8_t(t.cols);
    const uint32_t area = uint32_t(t.tile_width) * t.tile_height;
    for (unsigned i = 0; i < count; i++) {
        // Each tile takes 12 bytes, and 96 of them end at 1152, where the AF part begins.
        const uint8_t* p = S().stat_block + 12 * i;
        const uint32_t g = rd16(p), r = rd16(p + 2), y = rd16(p + 4), b = rd16(p + 6);
        const uint32_t clipped = (uint32_t(rd16(p + 8)) + rd16(p + 10)) << t.min_max_shift;
        // Undoes the statistics' shift and takes the mean: a sum of 57375 with shift 6 over 14400
        // pixels is 255.
        S().tile_y[i] = uint16_t((y << t.y_shift) / area);
        // The two counts together can reach or pass the area; a plain subtraction would then wrap
        // to a huge pixel count.
        const uint32_t valid = clipped >= area ? 0 : area - clipped;
        S().tile_valid[i] = uint16_t(valid);
        if (!valid) {
            // Every pixel clipped: no colour to tell (the white balance passes the tile by), but
            // the sums still hold its light, taken over the whole tile: a burnt-out tile reads
            // full scale. Read as 0 it would send the AE to more exposure in a picture already
            // over-exposed, and hold it there.
            const uint64_t R = (uint64_t(r) << t.rgb_shift) / area;
            const uint64_t G = (uint64_t(g) << t.rgb_shift) / area;
            const uint64_t B = (uint64_t(b) << t.rgb_shift) / area;
            S().tile_y_rgb[i] = uint16_t(std::min<uint64_t>((213 * R + 732 * G + 74 * B) / 1024, 16383));
            S().tile_r[i] = S().tile_g[i] = S().tile_b[i] = 0;
            continue;
        }
        const uint64_t R = (uint64_t(r) << t.rgb_shift) / valid;
        const uint64_t G = (uint64_t(g) << t.rgb_shift) / valid;
        const uint64_t B = (uint64_t(b) << t.rgb_shift) / valid;
        // Dividing by the unclipped pixels alone can push a mean past the 14-bit scale, hence the
        // cap at 16383.
        S().tile_y_rgb[i] = uint16_t(std::min<uint64_t>((213 * R + 732 * G + 74 * B) / 1024, 16383));
        // Divides the white-balance gain out again: with rr = 1750 an R of 1750 is stored as 1024.
        // Green is the reference and needs no correction.
        S().tile_r[i] = uint16_t(R * 1024 / rr);
        S().tile_g[i] = uint16_t(G);
        S().tile_b[i] = uint16_t(B * 1024 / rb);
    }
    return 0;
}

// Covers the tiles of the last img_calc_tile_rgb. With no tiles max is 0, min stays at 32767 and
// mean is 0.
int img_tile_luma_stats(uint16_t* max, uint16_t* min, uint16_t* mean)
{
    uint16_t hi = 0;
    uint16_t lo = 32767;
    uint32_t sum = 0;
    const unsigned n = S().tile_count;
    for (unsigned i = 0; i < n; i++) {
        hi = std::max(hi, S().tile_y[i]);
        lo = std::min(lo, S().tile_y[i]);
        sum += S().tile_y[i];
    }
    *max = hi;
    *min = lo;
    *mean = n ? uint16_t(sum / n) : 0;
    return 0;
}

namespace {
// The zone means of one per-tile luma (stored in zones) and their weighted mean.
uint32_t weighted_zones(const uint16_t* luma, uint32_t* zones)
{
    // A tile may belong to several zones and counts fully in each one whose mask bit it has.
    uint32_t sum[16] = {};
    uint32_t cnt[16] = {};
    for (unsigned i = 0; i < S().tile_count && i < IMG_TILES_MAX; i++)
        for (unsigned z = 0; z < 16; z++)
            if (S().ae_weights.mask[i] & (1u << z)) {
                sum[z] += luma[i];
                cnt[z]++;
            }
    uint32_t wsum = 0;
    uint64_t acc = 0;
    for (unsigned z = 0; z < 16; z++) {
        zones[z] = cnt[z] ? sum[z] / cnt[z] : 0;
        acc += uint64_t(S().ae_weights.weight[z]) * zones[z];
        // A zone without tiles has mean 0 but its weight still counts. Means of 100 and 200 with
        // weights 1 and 3 give 700 / 4 = 175.
        wsum += S().ae_weights.weight[z];
    }
    return wsum ? uint32_t(acc / wsum) : 0;
}
} // namespace

// Needs img_calc_tile_rgb to have run for the frame; besides the weighted mean it refreshes
// zone_y.
int img_ae_weighted_luma(uint32_t* out)
{
    *out = weighted_zones(S().tile_y, S().zone_y);
    return 0;
}

// Works on tile_y_rgb, the luma mixed from all three colours, not on green alone, and refreshes
// zone_g.
int img_ae_weighted_g(uint32_t* out)
{
    *out = weighted_zones(S().tile_y_rgb, S().zone_g);
    return 0;
}

int img_update_tile_rgb()
{
    // The two means are dropped; the calls are made for the zone arrays they fill.
    uint32_t ignored = 0;
    img_ae_weighted_luma(&ignored);
    img_ae_weighted_g(&ignored);
    return 0;
}

// Scales the luma histogram so that its whole is 4096: a bin with a quarter of the pixels reads
// 1024. The 64 bins go to every fourth entry of out and the entries between stay 0. Without a
// statistics block it returns -1, with rows, cols and a cleared out already written.
int img_get_y_hist_norm(uint16_t* rows, uint16_t* cols, uint16_t out[256])
{
    const img_aaa_tile_t& t = S().ae_tile_video;
    *rows = t.rows;
    *cols = t.cols;
    std::fill_n(out, 256, uint16_t(0));
    if (!S().stat_block)
        return -1;
    uint64_t total = 0;
    for (unsigned i = 0; i < IMG_HIST_BINS; i++)
        total += rd32(S().stat_block + IMG_STAT_HIST_OFFSET + 4 * i);
    // An empty histogram is no error, but it has to leave here before the division.
    if (total == 0)
        return 0;
    for (unsigned i = 0; i < IMG_HIST_BINS; i++)
        out[4 * i] = uint16_t((uint64_t(rd32(S().stat_block + IMG_STAT_HIST_OFFSET + 4 * i)) << 12) / total);
    return 0;
}

namespace {
// Groups n neighbouring bins of histogram h (0 luma, 1 R, 2 G, 3 B).
void group_bins(unsigned h, unsigned n, uint32_t* out)
{
    // If n does not divide 64 the last bins are left out: n = 10 gives 6 groups and drops bins 60
    // to 63.
    for (unsigned i = 0; i < IMG_HIST_BINS / n; i++) {
        uint32_t s = 0;
        for (unsigned j = 0; j < n; j++)
            s += rd32(S().stat_block + IMG_STAT_HIST_OFFSET + 4 * (IMG_HIST_BINS * h + i * n + j));
        out[i] = s;
    }
}
// Rejects 0, which the grouping would divide by, and anything above 64, which would give no group
// at all.
bool bins_ok(uint8_t n) { return n >= 1 && n <= IMG_HIST_BINS && S().stat_block; }
} // namespace

// The caller's out must hold 64 / n values, so 64 for n = 1; the RGB version needs that much in
// each of its three arrays.
int img_get_y_hist_bins(uint8_t n, uint8_t* count, uint32_t* out)
{
    if (!bins_ok(n))
        return -1;
    *count = uint8_t(IMG_HIST_BINS / n);
    group_bins(0, n, out);
    return 0;
}

int img_get_rgb_hist_bins(uint8_t n, uint8_t* count, uint32_t* r, uint32_t* g, uint32_t* b)
{
    if (!bins_ok(n))
        return -1;
    *count = uint8_t(IMG_HIST_BINS / n);
    group_bins(1, n, r);
    group_bins(2, n, g);
    group_bins(3, n, b);
    return 0;
}

int img_get_af_stat(img_af_stat_t* out)
{
    if (!S().stat_block)
        return -1;
    const img_af_tile_t& t = S().af_tile_other;
    // 40 tiles of 8 bytes fill the AF part from 1152 up to the histograms at 1472; a larger grid
    // would read into them.
    const unsigned n = std::min<unsigned>(unsigned(t.cols) * t.rows, 40);
    *out = img_af_stat_t{t.tile_width, t.tile_height, t.cols, t.rows, uint16_t(n), {}, {}, {}};
    for (unsigned i = 0; i < n; i++) {
        const uint8_t* p = S().stat_block + IMG_STAT_AF_OFFSET + 8 * i;
        out->fv1[i] = rd16(p);
        out->fv2[i] = rd16(p + 2);
        out->fv3[i] = rd16(p + 4);
    }
    return 0;
}

// Averages the first focus value of the tiles in each zone, giving 0 for a zone without tiles. The
// zone weights in the record are not applied.
int img_af_zone_a(uint32_t out[16])
{
    if (!S().stat_block)
        return -1;
    // The AF zone record: a u16 header, a zone mask for each of the 40 AF tiles, 16 zone weights.
    const img_af_tile_t& t = S().af_tile_other;
    const unsigned n = std::min<unsigned>(unsigned(t.cols) * t.rows, 40);
    uint32_t sum[16] = {};
    uint32_t cnt[16] = {};
    for (unsigned i = 0; i < n; i++) {
        // Skips the two header bytes, then takes one 16-bit mask per tile.
        const uint16_t mask = rd16(S().af_zone_rec + 2 + 2 * i);
        const uint16_t fv = rd16(S().stat_block + IMG_STAT_AF_OFFSET + 8 * i);
        for (unsigned z = 0; z < 16; z++)
            if (mask & (1u << z)) {
                sum[z] += fv;
                cnt[z]++;
            }
    }
    for (unsigned z = 0; z < 16; z++)
        out[z] = cnt[z] ? sum[z] / cnt[z] : 0;
    return 0;
}

int img_get_dark_bright_ratio(uint16_t* bright, uint16_t* dark)
{
    // A kind outside the window table falls back to the idle entry.
    const uint8_t k = S().cur_kind < 6 ? S().cur_kind : 0;
    const uint32_t P = uint32_t(S().window[k].width) * S().window[k].height;
    if (P == 0 || !S().stat_block)
        return -1; // a window never set has no area to share
    uint32_t d = 0;
    uint32_t b = 0;
    // The seven darkest luma bins count as dark, the seven brightest, 57 to 63, as bright.
    for (unsigned i = 0; i <= 6; i++)
        d += rd32(S().stat_block + IMG_STAT_HIST_OFFSET + 4 * i);
    for (unsigned i = 57; i <= 63; i++)
        b += rd32(S().stat_block + IMG_STAT_HIST_OFFSET + 4 * i);
    auto share = [P](uint32_t c) {
        // Parts per 10000 of the window. A large P is divided by 1000 first: for 1920 x 1080,
        // 207360 pixels give 2073600 / 2073 = 1000, or 10 percent. A small P takes the direct
        // form, since P / 1000 would be coarse or even zero.
        return P <= 10000 ? uint16_t(uint64_t(c) * 10000 / P) : uint16_t(uint64_t(c) * 10 / (P / 1000));
    };
    *dark = share(d);
    *bright = share(b);
    return 0;
}

// img_get_dark_bright_ratio needs this window to know the pixel total of the current kind.
// IMG_KIND_ANY is refused, as the table has just the six real kinds.
int img_set_kind_window(uint8_t kind, const img_window_t* rec)
{
    if (kind >= 6)
        return -1;
    S().window[kind] = *rec;
    return 0;
}
