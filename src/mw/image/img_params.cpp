// Noise filters, sharpness, resampler and tuning records, and the sensor mode accessors of the
// parameter interface.
#include <algorithm>
#include <cstring>

#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_kernel.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// Holds the image settings in the shared image state and passes them on to the pipeline. The
// filter setters store a value first and then hand it to the matching ik_ call, so
// img_send_filters can replay the stored values later without any arguments. The noise level works
// differently: it rewrites rows of the two adjustment blocks in memory, scaled from a backup. The
// sensor accessors answer from the sensor driver's configuration, and img_fill_sensor_mode_info
// also depends on the mode id that img_set_sensor_mode_id stored.
img_state_t& S() { return img_state(); }
// Folds a negative result into -1 and any other, positive ones included, into 0.
int ok(int r) { return r < 0 ? -1 : 0; }

// Noise rows: rows 0..9 of each adjustment block, backed up on first use.
struct nf_backup_t {
    // Set once and not cleared again, so each level scales the original rows and repeated calls do
    // not compound.
    bool taken;
    uint8_t b6[2][10], b7[2][10];
    uint16_t w8[2][10];
};
nf_backup_t g_nf;

// Ids 0, 2, 7, 15 and anything above 16 are refused here; 0 gets its own treatment in
// img_set_sensor_mode_id.
constexpr bool defined_raw_mode(uint8_t m) { return m == 1 || (m >= 3 && m <= 6) || (m >= 8 && m <= 14) || m == 16; }

} // namespace

int img_set_cfa_noise_filter(const uint8_t* rec)
{
    std::memcpy(S().cfa_nf, rec, 10);
    return ok(ik_cfa_noise_filter(S().cfa_nf));
}
int img_set_dgain_sat(uint16_t level)
{
    S().dgain_sat = level;
    return ok(ik_dgain_sat(level));
}
int img_set_chroma_median(uint8_t enable)
{
    S().chroma_median = enable;
    return ok(ik_chroma_median(enable));
}
int img_set_luma_dir(uint8_t strength)
{
    S().luma_dir = strength;
    return ok(ik_luma_dir(strength));
}
int img_set_luma_sharpness(const uint8_t* rec)
{
    std::memcpy(S().luma_sharp, rec, 11);
    return ok(ik_luma_sharpness(S().luma_sharp));
}
int img_set_main_resampler_bw(const uint8_t* rec)
{
    S().resampler[0] = rec[0];
    S().resampler[1] = rec[1];
    return ok(ik_main_resampler_bw(rec[0], rec[1]));
}
int img_set_cfa_leakage(const uint8_t* rec)
{
    std::memcpy(S().cfa_leakage, rec, 9);
    return ok(ik_cfa_leakage(S().cfa_leakage));
}
int img_set_nf_strength(uint8_t strength)
{
    S().nf_strength = S().nf_strength_copy = strength;
    ik_noise_filter(strength);
    return 0;
}

int img_set_nf_level(uint8_t level)
{
    static constexpr uint8_t SCALE[6] = {0, 16, 24, 32, 48, 64};
    if (level == 0)
        return -1;
    // Levels 1 to 5 pick from the table, larger ones are the scale itself: level 4 gives 48, level
    // 40 gives 40.
    const uint32_t scale = level <= 5 ? SCALE[level] : level;
    S().nf_level = uint8_t(scale);
    std::span<uint8_t> blocks[2] = {img_adj_block(), img_adj2_block()};
    if (!g_nf.taken) {
        g_nf.taken = true;
        for (unsigned b = 0; b < 2; b++)
            for (unsigned r = 0; r < 10; r++) {
                g_nf.b6[b][r] = blocks[b][16 * r + 6];
                g_nf.b7[b][r] = blocks[b][16 * r + 7];
                g_nf.w8[b][r] = img_get16(blocks[b], 16 * r + 8);
            }
    }
    for (unsigned b = 0; b < 2; b++)
        for (unsigned r = 0; r < 10; r++) {
            // A scale of 32 (level 3) reproduces the backup; at level 5 a backed-up 40 becomes 64
            // * 40 / 32 = 80.
            blocks[b][16 * r + 6] = uint8_t(scale * g_nf.b6[b][r] / 32);
            blocks[b][16 * r + 7] = uint8_t(scale * g_nf.b7[b][r] / 32);
            if (scale > 32)
                img_put16(blocks[b], 16 * r + 8, uint16_t(3u * g_nf.w8[b][r] / 2));
        }
    return 0;
}

// Results are not checked, so one failing call does not keep the later ones from being sent.
void img_send_filters()
{
    ik_cfa_noise_filter(S().cfa_nf);
    ik_luma_sharpness(S().luma_sharp);
    ik_luma_dir(S().luma_dir);
    ik_chroma_median(S().chroma_median);
    ik_dgain_sat(S().dgain_sat);
    ik_main_resampler_bw(S().resampler[0], S().resampler[1]);
    ik_cfa_leakage(S().cfa_leakage);
}

int img_fill_sensor_mode_info(uint8_t* out32)
{
    // For ids 100 to 131 the record is left untouched although the result is 0, so the caller has
    // to clear it beforehand, as img_raw_grab does.
    const uint8_t m = S().sensor_mode;
    if (m >= 100 && m <= 131)
        return 0; // the YUV image front answers for YUV-input modes
    if (!defined_raw_mode(m))
        return -1;
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    std::memset(out32, 0, 32);
    out32[3] = vin.defaults[1];
    out32[5] = vin.defaults[2];
    // Width at byte 8 and height at byte 10 are what img_raw_grab reads back to size its frame.
    std::memcpy(out32 + 8, &vin.max_width, 2);
    std::memcpy(out32 + 10, &vin.max_height, 2);
    std::memcpy(out32 + 24, &vin.vin_code, 4);
    out32[31] = m;
    return 0;
}

int img_get_sensor_vin_summary(img_vin_summary_t* out)
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    *out = {vin.defaults[0], vin.max_width, vin.max_height, 0, {vin.defaults[1], vin.defaults[2], vin.defaults[3], vin.defaults[4]}};
    return 0;
}

int img_get_vin_window_record(img_vin_window_t* out)
{
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    // A negative slot means the current mode has no window, so it must be refused before it
    // indexes the window array.
    const int slot = ov2710_window_slot(st.mode);
    if (slot < 0)
        return -1;
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const ov2710_window_t& w = vin.window[slot];
    *out = {w.win_width, w.win_height, w.cap_x, w.cap_y, w.cap_width, w.cap_height};
    return 0;
}

int img_set_raw_input_info(const uint32_t* words)
{
    std::copy_n(words, IMG_RAW_INPUT_WORDS, S().raw_input);
    return 0;
}

int img_set_sensor_mode_id(uint8_t index)
{
    // Stored before anything else: a source selection waits for this index to appear.
    S().sensor_mode = index;
    if (index >= 100 && index <= 131) {
        img_disable_vdsp_hook();
        S().frame_counter = 0;
        S().frame_count = 0;
        return 0;
    }
    // A refused id has already been stored by now, so img_fill_sensor_mode_info fails too until a
    // defined one is set.
    if (index != 0 && !defined_raw_mode(index))
        return -1;
    // Id 0 runs both setups as well, but returns before the hook is enabled.
    img_dzoom_setup_mode();
    img_eis_setup_mode();
    if (index == 0)
        return 0;
    img_enable_vdsp_hook();
    return 0;
}

int img_get_sensor_mode_id(uint8_t* out)
{
    *out = S().sensor_mode;
    return 0;
}
