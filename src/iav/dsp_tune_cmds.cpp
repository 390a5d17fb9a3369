/*
 * Sends image-tuning and debug commands to the DSP, and keeps a shared buffer through which four
 * settings reach it without a queued command. Most queued senders start a block with the
 * descriptor's code, put values at the offsets in its field table and call dsp_cmd_send;
 * dsp_cmd_set_generic queues its block itself, as its code and parameters come from the caller.
 * For the buffer, dsp_cmd_enable_no_delay must come first: it allocates the slots, sets mask bits
 * and sends the address. After that each slot writer stores straight into its slot while its bit
 * is on, and returns -1 otherwise.
 */
#include "src/iav/dsp_tune_cmds.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/dsp_ctrl_cmds.h"

namespace {

using F = dsp_cmd_field_t;
using S = dsp_cmd_shape;
using L = dsp_cmd_log;

// The no-delay buffer: allocated at the first enable, kept for the system's lifetime.
struct no_delay_t {
    // Set once the slot addresses are filled in and never cleared, so disabling leaves the buffer
    // in place. While it is 0, the addresses are 0 too.
    uint32_t allocated;
    uint32_t slot[4]; // physical addresses of the four slots
};
no_delay_t no_delay;

constexpr F CFA_NOISE_FIELDS[] = {
    {"enable", 4, 4},      {"center_weight_red", 8, 4}, {"center_weight_green", 12, 4}, {"center_weight_blue", 16, 4},
    {"thresh_red", 20, 4}, {"thresh_green", 24, 4},     {"thresh_blue", 28, 4},
};
constexpr F LEVEL_FIELDS[] = {{"level", 4, 4}};
constexpr F ENABLE32_FIELDS[] = {{"enable", 4, 4}};
constexpr F STRENGTH32_FIELDS[] = {{"strength", 4, 4}};
// The fourth number in a row is an element count: lp_coef is six words, bytes 8 to 31, so
// alpha_max_pos starts at 32. The word at 4, filled from the record's first byte, has no row.
constexpr F SHARPNESS_FIELDS[] = {
    {"lp_coef", 8, 4, 6}, {"alpha_max_pos", 32, 4}, {"alpha_max_neg", 36, 4}, {"thresh_gradient", 40, 4}};
constexpr F MAIN_RESAMPLER_FIELDS[] = {{"strength_luma", 4, 1}, {"strength_chroma", 5, 1}};
constexpr F STRENGTH8_FIELDS[] = {{"strength", 4, 1}};
constexpr F DEBUG_FIELDS[] = {{"dram_addr", 4, 4}};
constexpr F SPECIAL_FIELDS[] = {{"p0", 4, 4}, {"p1", 8, 4}, {"p2", 12, 4}};
constexpr F CROP_FIELDS[] = {{"enable", 4, 1}, {"offset_horiz", 6, 2}, {"offset_vert", 8, 2}};
constexpr F ENABLE8_FIELDS[] = {{"enable", 4, 1}};
// The enable byte holds the whole slot mask, not a yes or no.
constexpr F NO_DELAY_FIELDS[] = {{"enable", 4, 1}, {"dram_address", 8, 4}};
constexpr F SEL_FIELDS[] = {{"sel", 4, 1}};

// Rows common to both statistics tables, covering bytes 4 to 61; the filter rows after it start at
// 62. The three enables share the word at 4, eight bits each at shifts 0, 8 and 16. The last row
// ends without a comma because the tables put one after the macro name.
#define AAA_DEBUG_COMMON                                                                              \
    {"ae_awb_enb", 4, 4, 1, 0, 8}, {"histogram_enb", 4, 4, 1, 8, 8}, {"af_enb", 4, 4, 1, 16, 8},      \
        {"data_fifo_base", 8, 4}, {"data_fifo_limit", 12, 4},                                         \
        {"ae_awb_tile_num_col", 16, 2, 1, 0, 0, true}, {"ae_awb_tile_num_row", 18, 2, 1, 0, 0, true}, \
        {"ae_awb_tile_col_start", 20, 2, 1, 0, 0, true},                                              \
        {"ae_awb_tile_row_start", 22, 2, 1, 0, 0, true}, {"ae_awb_tile_width", 24, 2, 1, 0, 0, true}, \
        {"ae_awb_tile_height", 26, 2, 1, 0, 0, true}, {"ae_awb_pix_min_value", 28, 4},               \
        {"ae_awb_pix_max_value", 32, 4}, {"ae_awb_tile_rgb_shift", 36, 2}, {"ae_awb_tile_y_shift", 38, 2}, \
        {"ae_awb_tile_min_max_shift", 40, 2}, {"af_tile_num_col", 42, 2, 1, 0, 0, true},             \
        {"af_tile_num_row", 44, 2, 1, 0, 0, true}, {"af_tile_col_start", 46, 2, 1, 0, 0, true},       \
        {"af_tile_row_start", 48, 2, 1, 0, 0, true}, {"af_tile_width", 50, 2, 1, 0, 0, true},         \
        {"af_tile_height", 52, 2, 1, 0, 0, true}, {"af_tile_active_width", 54, 2, 1, 0, 0, true},     \
        {"af_tile_active_height", 56, 2, 1, 0, 0, true}, {"af_tile_focus_value_shift", 58, 2},       \
        {"af_tile_y_shift", 60, 2}

// The seven two-byte gains fill bytes 66 to 79 and the four shifts 80 to 87, which puts bias_off
// at 88.
constexpr F AAA_DEBUG1_FIELDS[] = {
    AAA_DEBUG_COMMON,
    {"af_horizontal_filter1_mode", 62, 1},
    {"af_horizontal_filter1_stage1_enb", 63, 1},
    {"af_horizontal_filter1_stage2_enb", 64, 1},
    {"af_horizontal_filter1_stage3_enb", 65, 1},
    {"af_horizontal_filter1_gain", 66, 2, 7},
    {"af_horizontal_filter1_shift", 80, 2, 4},
    {"af_horizontal_filter1_bias_off", 88, 2},
    {"af_vertical_filter1_thresh", 90, 2},
    {"af_tile_fv1_horizontal_shift", 92, 2},
    {"af_tile_fv1_vertical_shift", 94, 2},
    {"af_tile_fv1_horizontal_weight", 96, 2},
    {"af_tile_fv1_vertical_weight", 98, 2},
    {"af_horizontal_filter1_thresh", 100, 2},
};
// Same offsets and sizes as AAA_DEBUG1_FIELDS under filter2 names. One loop in
// dsp_cmd_aaa_statistics_debug fills both commands, so a layout change has to be made in both
// tables.
constexpr F AAA_DEBUG2_FIELDS[] = {
    AAA_DEBUG_COMMON,
    {"af_horizontal_filter2_mode", 62, 1},
    {"af_horizontal_filter2_stage1_enb", 63, 1},
    {"af_horizontal_filter2_stage2_enb", 64, 1},
    {"af_horizontal_filter2_stage3_enb", 65, 1},
    {"af_horizontal_filter2_gain", 66, 2, 7},
    {"af_horizontal_filter2_shift", 80, 2, 4},
    {"af_horizontal_filter2_bias_off", 88, 2},
    {"af_vertical_filter2_thresh", 90, 2},
    {"af_tile_fv2_horizontal_shift", 92, 2},
    {"af_tile_fv2_vertical_shift", 94, 2},
    {"af_tile_fv2_horizontal_weight", 96, 2},
    {"af_tile_fv2_vertical_weight", 98, 2},
    {"af_horizontal_filter2_thresh", 100, 2},
};
#undef AAA_DEBUG_COMMON

constexpr dsp_cmd_desc_t CFA_NOISE_FILTER_SETUP{
    0xf001, "cfa noise filter setup command", 32, S::def_ring, L::idsp, CFA_NOISE_FIELDS};
constexpr dsp_cmd_desc_t DIGITAL_GAIN_SAT_LEVEL{
    0xf002, "digital gain sat. level command", 8, S::def_ring, L::idsp, LEVEL_FIELDS};
constexpr dsp_cmd_desc_t CHROMA_MEDIAN_FILTER_SETUP{
    0xf003, "chroma median filter setup command", 8, S::def_ring, L::idsp, ENABLE32_FIELDS};
constexpr dsp_cmd_desc_t LUMA_DIRECTION_FILTER_SETUP{
    0xf004, "luma direction filter setup command", 8, S::def_ring, L::idsp, STRENGTH32_FIELDS};
constexpr dsp_cmd_desc_t LUMA_SHARPNESS_SETUP{
    0xf005, "luma sharpeness setup command", 44, S::def_ring, L::idsp, SHARPNESS_FIELDS};
constexpr dsp_cmd_desc_t MAIN_RESAMPLER_BANDWIDTH{
    0xf006, "main resampler bandwidth command", 8, S::def_ring, L::idsp, MAIN_RESAMPLER_FIELDS};
constexpr dsp_cmd_desc_t CFA_RESAMPLER_BANDWIDTH{
    0xf007, "CFA resampler bandwidth command", 8, S::def_ring, L::idsp, STRENGTH8_FIELDS};
constexpr dsp_cmd_desc_t DSP_DEBUG_0{0xff00, "dsp debug_0 command", 8, S::def_ring, L::idsp, DEBUG_FIELDS};
constexpr dsp_cmd_desc_t DSP_DEBUG_1{0xff01, "dsp debug_1 command", 8, S::def_ring, L::idsp, DEBUG_FIELDS};
// A template: the caller's first word replaces code 0 in a local copy. The full 128 bytes are
// queued however few parameters are given.
constexpr dsp_cmd_desc_t SET_GENERIC{0, "set generic command", 128, S::def_ring, L::cmd, {}};
constexpr dsp_cmd_desc_t DSP_SPECIAL{0xff03, "dsp special command", 16, S::def_ring, L::idsp, SPECIAL_FIELDS};
constexpr dsp_cmd_desc_t AAA_STATISTICS_DEBUG1{
    0xff04, "AAA statistics debug1 command", 104, S::def_ring, L::idsp, AAA_DEBUG1_FIELDS};
constexpr dsp_cmd_desc_t AAA_STATISTICS_DEBUG2{
    0xff05, "AAA statistics debug2 command", 104, S::def_ring, L::idsp, AAA_DEBUG2_FIELDS};
constexpr dsp_cmd_desc_t BAD_PIXEL_MASK_CROPPING{
    0xff06, "dsp bad pixel mask cropping", 28, S::def_ring, L::idsp, CROP_FIELDS};
constexpr dsp_cmd_desc_t SWITCH_VOUT_IN_ENCODING{
    0xff07, "switch vout in encoding command", 8, S::def_ring, L::cmd, ENABLE8_FIELDS};
constexpr dsp_cmd_desc_t ENABLE_NO_DELAY{0xff08, "enable no delay command", 16, S::def_ring, L::idsp, NO_DELAY_FIELDS};
// Same code and layout as ENABLE_NO_DELAY; only the title differs, so the log can tell the two
// apart while the DSP gets one kind of command with a new mask.
constexpr dsp_cmd_desc_t DISABLE_NO_DELAY{
    0xff08, "disable no delay command", 16, S::def_ring, L::idsp, NO_DELAY_FIELDS};
constexpr dsp_cmd_desc_t RATE_CONTROL{0xff09, "dsp rate control command", 8, S::def_ring, L::cmd, SEL_FIELDS};
constexpr dsp_cmd_desc_t SET_VIDEO_BRATE{0xff0a, "", 8, S::def_ring, L::none, {}};

int send_no_delay(const dsp_cmd_desc_t& desc)
{
    dsp_cmd_blk b(desc.code);
    // The complete mask is sent, not just the bits that changed, so callers update it first. Slot
    // 0's address stands for the whole buffer, as the other slots follow it at fixed steps. If no
    // buffer was ever allocated, the address sent is 0.
    b.put8(4, dsp_cmd_sender_state.no_delay_mask);
    b.put32(8, no_delay.slot[0]);
    return dsp_cmd_send(desc, b);
}

// Slots are kept as physical addresses for the DSP, so the CPU needs dram_virt to reach them. Call
// this only after slot_open has agreed, since the address is 0 before allocation.
uint32_t* slot_words(unsigned slot) { return static_cast<uint32_t*>(dram_virt(no_delay.slot[slot])); }

// Writes words into a slot when its bit is on; the words are written one by one into
// non-cached memory, so the DSP sees them at its next frame.
bool slot_open(unsigned slot, const char* refusal)
{
    // Bit n of the mask guards slot n, so slot 2 needs 0x4. The allocation test is separate
    // because the mask lives in the shared sender state; it keeps callers from turning a zero
    // address into a pointer. This function only decides and prints the refusal, and its callers
    // do the writes.
    if (!no_delay.allocated || !(dsp_cmd_sender_state.no_delay_mask & (1u << slot))) {
        printk("%s", refusal);
        return false;
    }
    return true;
}

} // namespace

int dsp_cmd_cfa_noise_filter_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(CFA_NOISE_FILTER_SETUP.code);
    // The record is packed: four bytes, then three 16-bit values at offsets 4, 6 and 8. Each is
    // widened to a word, so the threshold at record offset 6 goes to 20 + 4 = 24 in the block.
    for (uint32_t i = 0; i < 4; i++)
        b.put32(4 + 4 * i, rec[i]);
    for (uint32_t i = 0; i < 3; i++)
        b.put32(20 + 4 * i, dsp_rec16(rec + 4 + 2 * i));
    return dsp_cmd_send(CFA_NOISE_FILTER_SETUP, b);
}

int dsp_cmd_digital_gain_sat_level(const uint8_t* rec)
{
    dsp_cmd_blk b(DIGITAL_GAIN_SAT_LEVEL.code);
    b.put32(4, dsp_rec16(rec));
    return dsp_cmd_send(DIGITAL_GAIN_SAT_LEVEL, b);
}

int dsp_cmd_chroma_median_filter_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(CHROMA_MEDIAN_FILTER_SETUP.code);
    b.put32(4, rec[0]);
    return dsp_cmd_send(CHROMA_MEDIAN_FILTER_SETUP, b);
}

int dsp_cmd_luma_direction_filter_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(LUMA_DIRECTION_FILTER_SETUP.code);
    b.put32(4, rec[0]);
    return dsp_cmd_send(LUMA_DIRECTION_FILTER_SETUP, b);
}

int dsp_cmd_luma_sharpness_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(LUMA_SHARPNESS_SETUP.code);
    b.put32(4, rec[0]);
    for (uint32_t i = 0; i < 6; i++)
        b.put32(8 + 4 * i, rec[1 + i]);
    b.put32(32, rec[7]);
    b.put32(36, rec[8]);
    // This value starts at the odd record offset 9, so it is fetched through dsp_rec16; reading it
    // through a uint16_t pointer would be a misaligned access.
    b.put32(40, dsp_rec16(rec + 9));
    return dsp_cmd_send(LUMA_SHARPNESS_SETUP, b);
}

int dsp_cmd_main_resampler_bandwidth(uint8_t strength_luma, uint8_t strength_chroma)
{
    dsp_cmd_blk b(MAIN_RESAMPLER_BANDWIDTH.code);
    b.put8(4, strength_luma);
    b.put8(5, strength_chroma);
    return dsp_cmd_send(MAIN_RESAMPLER_BANDWIDTH, b);
}

int dsp_cmd_cfa_resampler_bandwidth(uint8_t strength)
{
    dsp_cmd_blk b(CFA_RESAMPLER_BANDWIDTH.code);
    b.put8(4, strength);
    return dsp_cmd_send(CFA_RESAMPLER_BANDWIDTH, b);
}

int dsp_cmd_dsp_debug_0(const uint32_t* rec)
{
    dsp_cmd_blk b(DSP_DEBUG_0.code);
    b.put32(4, dsp_addr(rec[0]));
    return dsp_cmd_send(DSP_DEBUG_0, b);
}

int dsp_cmd_dsp_debug_1(const uint32_t* rec)
{
    dsp_cmd_blk b(DSP_DEBUG_1.code);
    b.put32(4, dsp_addr(rec[0]));
    return dsp_cmd_send(DSP_DEBUG_1, b);
}

int dsp_cmd_set_generic(const uint32_t* words, uint32_t n)
{
    // A block holds the code and 31 words: more would not fit the 128-byte slot.
    if (n > DSP_GENERIC_MAX_PARAMS)
        n = DSP_GENERIC_MAX_PARAMS;
    // words[0] is the code and n counts only the parameters after it, so the array must hold n + 1
    // words. With n = 0 only the code is set; with n = 40 the limit leaves 31, the last at offset
    // 124.
    dsp_cmd_blk b(words[0]);
    for (uint32_t i = 1; i <= n; i++)
        b.put32(4 * i, words[i]);
    // The field lines carry the parameters' indices, so the shape is spelled out here.
    dsp_cmd_desc_t desc = SET_GENERIC;
    desc.code = uint16_t(words[0]);
    // Both switches are read once, so the title's prefix agrees with the route taken, and the
    // title and parameter lines are printed under the same log setting.
    const bool log = dsp_cmd_log_on(desc.log);
    const bool def = dsp_default_cmd_mode() != 0;
    if (log)
        printk("%s %s", def ? "[default_cmd]:" : "#", desc.title);
    const int r = def ? dsp_default_cmd_put(b.data(), desc.length) : dsp_cmd_ring_put(0, b.data(), desc.length, 0);
    // This path does not go through dsp_cmd_send, so the result is stored in the shared sender
    // state here, for failures as well.
    dsp_cmd_sender_state.last_result = r;
    if (r >= 0 && log) {
        printk("DSP_LOG: cmd_code = 0x%X", b.get32(0));
        for (uint32_t i = 1; i <= n; i++)
            printk("DSP_LOG: par[%u] = 0x%X", unsigned(i), b.get32(4 * i));
    }
    return r;
}

int dsp_cmd_special(const uint32_t* rec)
{
    dsp_cmd_blk b(DSP_SPECIAL.code);
    b.put32(4, rec[0]);
    b.put32(8, rec[1]);
    b.put32(12, rec[2]);
    return dsp_cmd_send(DSP_SPECIAL, b);
}

int dsp_cmd_aaa_statistics_debug(const dsp_aaa_stat_debug_t* rec)
{
    int r = 0;
    // k picks descriptor and filter together: filter[0] goes out as 0xff04 and filter[1] as
    // 0xff05, both with the same tile settings and enables. The second is sent even when the first
    // fails.
    for (unsigned k = 0; k < 2; k++) {
        const dsp_cmd_desc_t& desc = k == 0 ? AAA_STATISTICS_DEBUG1 : AAA_STATISTICS_DEBUG2;
        const dsp_af_filter_t& f = rec->filter[k];
        dsp_cmd_blk b(desc.code);
        dsp_cmd_fill_aaa_common(b, &rec->stat, rec->ae_awb_enb, rec->histogram_enb, rec->af_enb);
        b.put8(62, f.mode);
        b.put8(63, f.stage1_enb);
        b.put8(64, f.stage2_enb);
        b.put8(65, f.stage3_enb);
        for (uint32_t i = 0; i < 7; i++)
            b.put16(66 + 2 * i, f.gain[i]);
        for (uint32_t i = 0; i < 4; i++)
            b.put16(80 + 2 * i, f.shift[i]);
        b.put16(88, f.bias_off);
        b.put16(90, f.vertical_thresh);
        b.put16(92, f.fv_horizontal_shift);
        b.put16(94, f.fv_vertical_shift);
        b.put16(96, f.fv_horizontal_weight);
        b.put16(98, f.fv_vertical_weight);
        b.put16(100, f.horizontal_thresh);
        // A negative result has its sign bit set, and OR keeps it, so one failure makes the
        // combined result negative. For non-negative results only the sign means anything: 1 and 2
        // would combine to 3.
        r |= dsp_cmd_send(desc, b);
    }
    return r;
}

int dsp_cmd_bad_pixel_mask_cropping(const dsp_bad_pixel_crop_t* rec)
{
    dsp_cmd_blk b(BAD_PIXEL_MASK_CROPPING.code);
    b.put8(4, rec->enable);
    b.put16(6, rec->offset_horiz);
    b.put16(8, rec->offset_vert);
    return dsp_cmd_send(BAD_PIXEL_MASK_CROPPING, b);
}

int dsp_cmd_switch_vout_in_encoding(uint8_t enable)
{
    dsp_cmd_blk b(SWITCH_VOUT_IN_ENCODING.code);
    b.put8(4, enable);
    return dsp_cmd_send(SWITCH_VOUT_IN_ENCODING, b);
}

int dsp_cmd_enable_no_delay(uint8_t bits)
{
    // Runs until an allocation succeeds, so a failed enable can simply be tried again. Later
    // enables reuse the buffer with whatever the slots last held.
    if (!no_delay.allocated) {
        void* aligned = nullptr;
        void* raw = nullptr;
        if (get_align_buf(&aligned, &raw, DSP_NO_DELAY_BUF_SIZE, 32, 0) != 0) {
            // Without a buffer there is nothing the DSP could read: no mask change, no command.
            printk("get turbo cmd buf failed");
            return -1;
        }
        // Cleared before the address is sent, so the DSP finds zeros, not leftover data, in slots
        // that have not been written yet.
        std::memset(aligned, 0, DSP_NO_DELAY_BUF_SIZE);
        const uint32_t base = dram_phys(aligned);
        for (uint32_t i = 0; i < 4; i++)
            no_delay.slot[i] = base + i * DSP_NO_DELAY_SLOT;
        no_delay.allocated = 1;
    }
    // Adds to the bits already on: 0x1 with bits 0x4 gives 0x5. The mask stays changed even if the
    // send then fails.
    dsp_cmd_sender_state.no_delay_mask = uint8_t(dsp_cmd_sender_state.no_delay_mask | bits);
    return send_no_delay(ENABLE_NO_DELAY);
}

int dsp_cmd_disable_no_delay(uint8_t bits)
{
    // Clears only the given bits: 0x5 with bits 0x4 leaves 0x1, which the command then carries.
    // The slot keeps its contents, but slot_open refuses further writes to it until its bit is on
    // again.
    dsp_cmd_sender_state.no_delay_mask = uint8_t(dsp_cmd_sender_state.no_delay_mask & ~bits);
    return send_no_delay(DISABLE_NO_DELAY);
}

int dsp_cmd_rate_control(uint8_t sel)
{
    dsp_cmd_blk b(RATE_CONTROL.code);
    b.put8(4, sel);
    return dsp_cmd_send(RATE_CONTROL, b);
}

int dsp_cmd_set_video_brate(uint32_t brate)
{
    dsp_cmd_blk b(SET_VIDEO_BRATE.code);
    b.put32(4, brate);
    // Folds the queue's result into 0 or -1, so a positive result does not reach the caller.
    return dsp_cmd_send(SET_VIDEO_BRATE, b) >= 0 ? 0 : -1;
}

int dsp_no_delay_bayer_pattern(const uint32_t* rec)
{
    if (!slot_open(0, "Not enable dsp bayerpattern turbo command"))
        return -1;
    uint32_t* s = slot_words(0);
    // This store is the whole operation. Nothing is queued, so a return of 0 means the word was
    // written, not that the DSP has used it.
    s[0] = rec[0];
    if (dsp_cmd_sender_state.idsp_log) {
        printk("dsp no delay command for bayerpattern setup");
        printk("DSP_LOG: bayerpattern = 0x%X", s[0]);
    }
    return 0;
}

int dsp_no_delay_eis_bad_crop(const uint32_t* rec)
{
    if (!slot_open(1, "Not enable dsp eis bad crop turbo command"))
        return -1;
    uint32_t* s = slot_words(1);
    for (unsigned i = 0; i < 6; i++)
        s[i] = rec[i];
    // The log reads the slot back, not the record, so it shows what the buffer now holds.
    if (dsp_cmd_sender_state.idsp_log) {
        printk("dsp no delay command for eis bad crop setup");
        printk("DSP_LOG: x_direct = 0x%X", s[0]);
        printk("DSP_LOG: y_direct = 0x%X", s[1]);
        printk("DSP_LOG: eis_vector_x = 0x%X", s[2]);
        printk("DSP_LOG: eis_vector_y = 0x%X", s[3]);
        printk("DSP_LOG: eis_max_vin_width = %d", int(s[4]));
        printk("DSP_LOG: eis_max_vin_height = %d", int(s[5]));
    }
    return 0;
}

int dsp_no_delay_wb_gain(const uint32_t* rec)
{
    if (!slot_open(2, "Not enable dsp wb gain turbo command"))
        return -1;
    uint32_t* s = slot_words(2);
    s[0] = rec[0];
    // The two middle words change places: a record of 0x10, 0x20, 0x30, 0x40 is stored as 0x10,
    // 0x30, 0x20, 0x40. The log below therefore prints the record's third word as g_odd_row_gain;
    // slot word 2 is not printed.
    s[1] = rec[2];
    s[2] = rec[1];
    s[3] = rec[3];
    if (dsp_cmd_sender_state.idsp_log) {
        printk("dsp no delay command for wb gain setup");
        printk("DSP_LOG: r_gain = 0x%X", s[0]);
        printk("DSP_LOG: g_odd_row_gain = 0x%X", s[1]);
        printk("DSP_LOG: b_gain = 0x%X", s[3]);
    }
    return 0;
}

int dsp_no_delay_bad_pixel(const uint32_t* rec)
{
    if (!slot_open(3, "Not enable dsp bad pixel correction command"))
        return -1;
    uint32_t* s = slot_words(3);
    for (unsigned i = 0; i < 4; i++)
        s[i] = rec[i];
    if (dsp_cmd_sender_state.idsp_log) {
        printk("dsp no delay command for bad pixel correction");
        printk("DSP_LOG: bad_pixel_mask_addr = 0x%X", s[0]);
        printk("DSP_LOG: num_rows = 0x%X", s[1]);
        printk("DSP_LOG: pitch_per_row = 0x%X", s[2]);
        printk("DSP_LOG: num_columns = 0x%X", s[3]);
    }
    return 0;
}

// Gives the start of the buffer, or 0 until an enable has allocated it. Turning all bits off does
// not bring back 0, so use dsp_no_delay_mask to learn which slots are on.
uint32_t dsp_no_delay_buf_get() { return no_delay.allocated ? no_delay.slot[0] : 0; }
uint8_t dsp_no_delay_mask() { return dsp_cmd_sender_state.no_delay_mask; }
