/*
 * Builds the DSP's general and image-pipeline command blocks and queues them. Each sender starts a
 * dsp_cmd_blk from its descriptor's code, puts the parameters at fixed byte offsets from 4 upward,
 * and returns what dsp_cmd_send gives for that descriptor and block. An offset therefore appears
 * both in a field table and in a put call, and the two have to move together. Gamma and vignette
 * tables travel by address: they are copied into shared parameter buffers and cleaned out of the
 * data cache before the command is queued. The vignette toggle is the only variable kept here
 * between calls.
 */
#include "src/iav/dsp_pipe_cmds.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/iav.h"

namespace {

using F = dsp_cmd_field_t;
using S = dsp_cmd_shape;
using L = dsp_cmd_log;

// Command parameter buffers (allocated at DSP start): 0-2 the gamma curves (512 bytes each),
// 3-10 the two vignette table sets (2048 bytes each).
constexpr unsigned GAMMA_BUF = 0;
// Set 0 takes buffers 3-6 and set 1 takes 7-10, each in the order red, green even, green odd,
// blue.
constexpr unsigned VIGNETTE_BUF = 3;

// Starts at 0 as a static, and only the vignette sender changes it, by XOR with 1. It therefore
// stays 0 or 1, which keeps the buffer index within 3-10.
uint8_t vignette_toggle; // the set the next call fills

// An entry gives name, byte offset in the block and size in bytes, then optionally an element
// count, a bit shift and a bit width. Offsets start at 4 because the bytes before that belong to
// the command code.
constexpr F INTERRUPT_FIELDS[] = {{"vin_int", 4, 1}};
constexpr F ENABLE_FIELDS[] = {{"enable", 4, 1}};
constexpr F SYSINFO_FIELDS[] = {{"preview_type", 4, 1}, {"slow_shutter_possible", 5, 1}, {"lcd_rotate", 6, 1}};
constexpr F SENSOR_INPUT_FIELDS[] = {
    {"sensor_id", 4, 1},           {"field_format", 5, 1},        {"sensor_resolution", 6, 1},
    {"sensor_pattern", 7, 1},      {"first_line_field_0", 8, 1},  {"first_line_field_1", 9, 1},
    {"first_line_field_2", 10, 1}, {"first_line_field_3", 11, 1}, {"first_line_field_4", 12, 1},
    {"first_line_field_5", 13, 1}, {"first_line_field_6", 14, 1}, {"first_line_field_7", 15, 1},
};
constexpr F RGB_GAIN_FIELDS[] = {{"r_gain", 4, 4}, {"g_even_gain", 8, 4}, {"g_odd_gain", 12, 4}, {"b_gain", 16, 4}};
constexpr F VIGNETTE_FIELDS[] = {
    {"enable", 4, 1},
    {"tile_size", 5, 1},
    {"num_tiles_horizontal", 6, 1},
    {"num_tiles_vertical", 7, 1},
    {"tile_gain_addr_red", 8, 4},
    {"tile_gain_addr_green_even", 12, 4},
    {"tile_gain_addr_green_odd", 16, 4},
    {"tile_gain_addr_blue", 20, 4},
    {"lookup_shift", 24, 1},
};
// The three enables share the 32-bit word at offset 4, told apart by shift and width: bits 0-7,
// 8-15 and 16-23. dsp_cmd_fill_aaa_common packs them in the same positions.
constexpr F AAA_FIELDS[] = {
    {"ae_awb_enb", 4, 4, 1, 0, 8},
    {"histogram_enb", 4, 4, 1, 8, 8},
    {"af_enb", 4, 4, 1, 16, 8},
    {"data_fifo_base", 8, 4},
    {"data_fifo_limit", 12, 4},
    {"ae_awb_tile_num_col", 16, 2, 1, 0, 0, true},
    {"ae_awb_tile_num_row", 18, 2, 1, 0, 0, true},
    {"ae_awb_tile_col_start", 20, 2, 1, 0, 0, true},
    {"ae_awb_tile_row_start", 22, 2, 1, 0, 0, true},
    {"ae_awb_tile_width", 24, 2, 1, 0, 0, true},
    {"ae_awb_tile_height", 26, 2, 1, 0, 0, true},
    {"ae_awb_pix_min_value", 28, 4},
    {"ae_awb_pix_max_value", 32, 4},
    {"ae_awb_tile_rgb_shift", 36, 2},
    {"ae_awb_tile_y_shift", 38, 2},
    {"ae_awb_tile_min_max_shift", 40, 2},
    {"af_tile_num_col", 42, 2, 1, 0, 0, true},
    {"af_tile_num_row", 44, 2, 1, 0, 0, true},
    {"af_tile_col_start", 46, 2, 1, 0, 0, true},
    {"af_tile_row_start", 48, 2, 1, 0, 0, true},
    {"af_tile_width", 50, 2, 1, 0, 0, true},
    {"af_tile_height", 52, 2, 1, 0, 0, true},
    {"af_tile_active_width", 54, 2, 1, 0, 0, true},
    {"af_tile_active_height", 56, 2, 1, 0, 0, true},
    {"af_tile_focus_value_shift", 58, 2},
    {"af_tile_y_shift", 60, 2},
    {"af_tile_strength", 62, 2},
};
constexpr F STRENGTH_FIELDS[] = {{"strength", 4, 1}};
// One entry covers the whole matrix: nine elements of two bytes from offset 4, so bytes 4-21.
constexpr F RGB2RGB_FIELDS[] = {{"matrix_values", 4, 2, 9}};
// The matrix ends at byte 21, so the offsets follow at 22, 24 and 26. The last flag is set just on
// these three, the signed values of the record.
constexpr F RGB2YUV_FIELDS[] = {
    {"matrix_values", 4, 2, 9},
    {"y_offset", 22, 2, 1, 0, 0, false, true},
    {"u_offset", 24, 2, 1, 0, 0, false, true},
    {"v_offset", 26, 2, 1, 0, 0, false, true},
};
constexpr F GAMMA_FIELDS[] = {
    {"tone_curve_addr_red", 4, 4}, {"tone_curve_addr_green", 8, 4}, {"tone_curve_addr_blue", 12, 4}};
// The 32 one-byte thresholds fill 36-67, which is why the next address sits at 68. The mode byte
// at 75 is the last of the 76-byte command.
constexpr F BAD_PIXEL_FIELDS[] = {
    {"dynamic_bad_pixel_enable", 4, 4, 1, 0, 8},
    {"bad_pixel_input_addr", 8, 4},
    {"bad_pixel_buf_size", 12, 4},
    {"bad_pixel_input_pitch", 16, 4},
    {"window_offset_vertical", 20, 4},
    {"window_offset_horizontal", 24, 4},
    {"window_width", 28, 4, 1, 0, 0, true},
    {"window_height", 32, 4, 1, 0, 0, true},
    {"hot pixel detection threshold", 36, 1, 32},
    {"v7s_thresh_tables_addr", 68, 4},
    {"shift0_to_4", 72, 2},
    {"shift5", 74, 1},
    {"mode", 75, 1},
};
constexpr F FIN_FOUT_FIELDS[] = {{"fade_in_duration", 4, 2}, {"fade_out_duration", 6, 2}};
constexpr F LEAKAGE_FIELDS[] = {
    {"alpha_rr", 4, 1},         {"alpha_rb_duration", 5, 1}, {"alpha_br", 6, 1},  {"alpha_bb", 7, 1},
    {"saturation_level", 8, 2}, {"threah_k0", 10, 2},        {"threah_k1", 12, 1},
};
constexpr F MCTF_FIELDS[] = {
    {"alpha_table", 4, 1, 4}, {"threshold_1", 8, 1, 4}, {"threshold_2", 12, 1, 4}, {"mv_coh", 16, 1},
    {"edge_1", 17, 1},        {"edge_2", 18, 1},        {"edge_3", 19, 1},        {"edge_4", 20, 1},
    {"selection_mode", 21, 1},
};
constexpr F SLOW_SHUTTER_FIELDS[] = {{"slow_shutter_upsampling_rate", 4, 1}};
constexpr F REPEAT_FIELDS[] = {{"repeat frame", 4, 4}};

// A descriptor holds the command code, its printed name, the block length in bytes, the ring
// shape, the log class and the field table. Lengths are multiples of four, so a block may end in
// padding: the MCTF fields stop at byte 21 but its length is 24.
constexpr dsp_cmd_desc_t INTERRUPT_SETUP{0x1001, "interrupt setup command", 8, S::def_ring, L::cmd, INTERRUPT_FIELDS};
// Four bytes with an empty field table: the command is its code alone.
constexpr dsp_cmd_desc_t VIDEO_OUTPUT_RESTART{0x1007, "video output restart command", 4, S::def_ring, L::cmd, {}};
constexpr dsp_cmd_desc_t HD_ECHO_SETUP{0x100a, "hd echo setup command", 8, S::def_ring, L::cmd, ENABLE_FIELDS};
constexpr dsp_cmd_desc_t SYSTEM_INFO_SETUP{0x100b, "system info setup command", 8, S::def_ring, L::cmd, SYSINFO_FIELDS};
constexpr dsp_cmd_desc_t VOUT_SWITCH_IN_EIS{0x100c, "vout switch in eis", 8, S::def_ring, L::cmd, ENABLE_FIELDS};
constexpr dsp_cmd_desc_t SENSOR_INPUT_SETUP{
    0x2001, "sensor input setup command", 16, S::def_ring, L::idsp, SENSOR_INPUT_FIELDS};
constexpr dsp_cmd_desc_t RGB_GAIN_ADJUSTMENT{
    0x2002, "RGB gain adjustment command", 20, S::def_ring, L::idsp, RGB_GAIN_FIELDS};
constexpr dsp_cmd_desc_t VIGNETTE_COMPENSATION{
    0x2003, "vignette compensation command", 28, S::def_ring, L::idsp, VIGNETTE_FIELDS};
constexpr dsp_cmd_desc_t AAA_STATISTICS_SETUP{
    0x2004, "AAA statistics setup command", 64, S::def_ring, L::idsp, AAA_FIELDS};
constexpr dsp_cmd_desc_t LUMA_SHARPEN_SETUP{
    0x2005, "luma sharpen setup command", 8, S::def_ring, L::idsp, STRENGTH_FIELDS};
constexpr dsp_cmd_desc_t RGB_TO_RGB_SETUP{0x2006, "RGB to RGB setup command", 24, S::def_ring, L::idsp, RGB2RGB_FIELDS};
constexpr dsp_cmd_desc_t RGB_TO_YUV_SETUP{0x2007, "RGB to YUV setup command", 28, S::def_ring, L::idsp, RGB2YUV_FIELDS};
constexpr dsp_cmd_desc_t GAMMA_CURVE_SETUP{
    0x2008, "gamma curve lookup table setup command", 16, S::def_ring, L::idsp, GAMMA_FIELDS};
constexpr dsp_cmd_desc_t NOISE_FILTER_SETUP{
    0x2009, "noise filter setup command", 8, S::def_ring, L::idsp, STRENGTH_FIELDS};
constexpr dsp_cmd_desc_t BAD_PIXEL_CORRECT_SETUP{
    0x200a, "bad pixel correct setup command", 76, S::def_ring, L::idsp, BAD_PIXEL_FIELDS};
// Logged under L::cmd, unlike the other 0x20xx commands here, which use L::idsp.
constexpr dsp_cmd_desc_t VIDEO_FIN_FOUT_SETUP{
    0x200b, "video fin fout setup command", 8, S::def_ring, L::cmd, FIN_FOUT_FIELDS};
constexpr dsp_cmd_desc_t CFA_LEAKAGE_FILTER_SETUP{
    0x200c, "CFA domain leakage filter setup command", 16, S::def_ring, L::idsp, LEAKAGE_FIELDS};
constexpr dsp_cmd_desc_t MCTF_STRENGTH_SETUP{
    0x200d, "MCTF strength parameters setup command", 24, S::def_ring, L::idsp, MCTF_FIELDS};
// This command and the sensor repeat one use S::ring, where the other descriptors here use
// S::def_ring.
constexpr dsp_cmd_desc_t SLOW_SHUTTER_UPSAMPLING_RATE{
    0x200e, "Set slow shutter upsampling rate command", 8, S::ring, L::idsp, SLOW_SHUTTER_FIELDS};
constexpr dsp_cmd_desc_t SENSOR_REPEAT_FRAME{
    0x200f, "Set sensor repeat frame command", 8, S::ring, L::idsp, REPEAT_FIELDS};

// The DSP address of a command parameter buffer.
uint32_t param_buf_addr(unsigned n) { return dsp_addr(dram_phys(iav_cmd_param_buf(n))); }

} // namespace

int dsp_cmd_interrupt_setup(uint8_t vin_int, uint8_t second)
{
    dsp_cmd_blk b(INTERRUPT_SETUP.code);
    b.put8(4, vin_int);
    // Byte 5 has no entry in INTERRUPT_FIELDS, which describes vin_int alone.
    b.put8(5, second);
    return dsp_cmd_send(INTERRUPT_SETUP, b);
}

int dsp_cmd_video_output_restart() { return dsp_cmd_send(VIDEO_OUTPUT_RESTART, dsp_cmd_blk(VIDEO_OUTPUT_RESTART.code)); }

int dsp_cmd_hd_echo_setup(uint8_t enable)
{
    dsp_cmd_blk b(HD_ECHO_SETUP.code);
    b.put8(4, enable);
    return dsp_cmd_send(HD_ECHO_SETUP, b);
}

int dsp_cmd_system_info_setup(const dsp_system_info_t* rec)
{
    dsp_cmd_blk b(SYSTEM_INFO_SETUP.code);
    b.put8(4, rec->preview_type);
    b.put8(5, rec->slow_shutter_possible);
    b.put8(6, rec->lcd_rotate);
    return dsp_cmd_send(SYSTEM_INFO_SETUP, b);
}

int dsp_cmd_vout_switch_in_eis(uint8_t enable)
{
    dsp_cmd_blk b(VOUT_SWITCH_IN_EIS.code);
    b.put8(4, enable);
    return dsp_cmd_send(VOUT_SWITCH_IN_EIS, b);
}

int dsp_cmd_sensor_input_setup(const dsp_sensor_input_t* rec)
{
    dsp_cmd_blk b(SENSOR_INPUT_SETUP.code);
    b.put8(4, rec->sensor_id);
    b.put8(5, rec->field_format);
    b.put8(6, rec->sensor_resolution);
    b.put8(7, rec->sensor_pattern);
    // Eight bytes at offsets 8-15, matching first_line_field_0 to first_line_field_7 and filling
    // the 16-byte block to its end.
    for (uint32_t i = 0; i < 8; i++)
        b.put8(8 + i, rec->first_line_field[i]);
    return dsp_cmd_send(SENSOR_INPUT_SETUP, b);
}

int dsp_cmd_rgb_gain_adjustment(const dsp_rgb_gain_t* rec)
{
    dsp_cmd_blk b(RGB_GAIN_ADJUSTMENT.code);
    b.put32(4, rec->r_gain);
    b.put32(8, rec->g_even_gain);
    b.put32(12, rec->g_odd_gain);
    b.put32(16, rec->b_gain);
    return dsp_cmd_send(RGB_GAIN_ADJUSTMENT, b);
}

// Reading does not advance the toggle. After a vignette command the set it named is the other one,
// so a result of 1 means set 0 was filled last.
uint8_t dsp_vignette_next_set() { return vignette_toggle; }

// Copies the caller's four tables into the set that the previous call did not use, so the tables
// named by the previous command stay untouched while this one is prepared. All four pointers must
// give 2048 readable bytes even when enable is 0, because the copy does not depend on it. The
// caller may reuse its tables once this returns.
int dsp_cmd_vignette_compensation(const dsp_vignette_t* rec)
{
    const unsigned set = vignette_toggle;
    // Flipped before the send, so the sets alternate by call, whatever dsp_cmd_send returns.
    vignette_toggle ^= 1;
    const uint8_t* tables[4] = {rec->tile_gain_red, rec->tile_gain_green_even, rec->tile_gain_green_odd, rec->tile_gain_blue};
    dsp_cmd_blk b(VIGNETTE_COMPENSATION.code);
    b.put8(4, rec->enable);
    b.put8(5, rec->tile_size);
    b.put8(6, rec->num_tiles_horizontal);
    b.put8(7, rec->num_tiles_vertical);
    for (unsigned i = 0; i < 4; i++) {
        // For set 1 and i = 2 this is 3 + 4 + 2 = 9, the green odd table, whose address goes to
        // offset 8 + 8 = 16.
        const unsigned n = VIGNETTE_BUF + set * 4 + i;
        uint8_t* copy = iav_cmd_param_buf(n);
        std::memcpy(copy, tables[i], DSP_VIGNETTE_TABLE_SIZE);
        // The copy may still sit only in the CPU's data cache. The DSP reads memory, so the table
        // has to be written back before the command naming it is queued.
        clean_d_cache_region(copy, DSP_VIGNETTE_TABLE_SIZE);
        b.put32(8 + 4 * i, param_buf_addr(n));
    }
    b.put8(24, rec->lookup_shift);
    return dsp_cmd_send(VIGNETTE_COMPENSATION, b);
}

// The statistics layout shared with the AAA statistics debug commands: the enables word, the
// data FIFO from the 3A data object and the tile fields from offset 16 up to (not including) 62.
void dsp_cmd_fill_aaa_common(dsp_cmd_blk& b, const dsp_aaa_stat_t* rec, uint8_t ae_awb, uint8_t histogram, uint8_t af)
{
    // Each enable is widened before shifting so that it lands in its own byte: 1, 0, 1 for AE/AWB,
    // histogram and AF gives 0x00010001.
    b.put32(4, uint32_t(ae_awb) | uint32_t(histogram) << 8 | uint32_t(af) << 16);
    uint32_t start = 0;
    uint32_t limit = 0;
    // A failed lookup is only logged. The block is still filled from start and limit, which begin
    // as 0, and the caller gets no sign of it because this function returns nothing.
    if (dsp_cmd_obj_bits(rec->aaa_data_obj, &start, &limit) != 0)
        printk("ERR: Invalid iav obj");
    b.put32(8, dsp_addr(start));
    b.put32(12, dsp_addr(limit));
    // The array order is the block order: element i goes to 16 + 2 * i, so the tile height, i = 5,
    // lands at 26, just below the 32-bit pixel minimum at 28.
    const uint16_t ae[6] = {rec->ae_awb_tile_num_col,   rec->ae_awb_tile_num_row, rec->ae_awb_tile_col_start,
                            rec->ae_awb_tile_row_start, rec->ae_awb_tile_width,   rec->ae_awb_tile_height};
    for (uint32_t i = 0; i < 6; i++)
        b.put16(16 + 2 * i, ae[i]);
    b.put32(28, rec->ae_awb_pix_min_value);
    b.put32(32, rec->ae_awb_pix_max_value);
    b.put16(36, rec->ae_awb_tile_rgb_shift);
    b.put16(38, rec->ae_awb_tile_y_shift);
    b.put16(40, rec->ae_awb_tile_min_max_shift);
    // Same scheme from offset 42: the active height, i = 7, lands at 56 and the focus value shift
    // follows at 58.
    const uint16_t af_tiles[8] = {rec->af_tile_num_col,   rec->af_tile_num_row, rec->af_tile_col_start,
                                  rec->af_tile_row_start, rec->af_tile_width,   rec->af_tile_height,
                                  rec->af_tile_active_width, rec->af_tile_active_height};
    for (uint32_t i = 0; i < 8; i++)
        b.put16(42 + 2 * i, af_tiles[i]);
    b.put16(58, rec->af_tile_focus_value_shift);
    b.put16(60, rec->af_tile_y_shift);
}

// Adds to the shared layout the one field it leaves out, the AF tile strength at 62, which
// completes the 64-byte block.
int dsp_cmd_aaa_statistics_setup(const dsp_aaa_stat_t* rec, const dsp_aaa_enable_t* enable)
{
    dsp_cmd_blk b(AAA_STATISTICS_SETUP.code);
    // The arguments go AE/AWB, histogram, AF, while dsp_aaa_enable_t declares af_enb before
    // histogram_enb. All are uint8_t, so a swap would compile without complaint and enable the
    // wrong statistics.
    dsp_cmd_fill_aaa_common(b, rec, enable->ae_awb_enb, enable->histogram_enb, enable->af_enb);
    b.put16(62, rec->af_tile_strength);
    return dsp_cmd_send(AAA_STATISTICS_SETUP, b);
}

int dsp_cmd_luma_sharpen_setup(uint8_t strength)
{
    dsp_cmd_blk b(LUMA_SHARPEN_SETUP.code);
    b.put8(4, strength);
    return dsp_cmd_send(LUMA_SHARPEN_SETUP, b);
}

int dsp_cmd_rgb_to_rgb_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(RGB_TO_RGB_SETUP.code);
    // Reading through dsp_rec16 lets rec be a plain byte buffer with no 16-bit alignment.
    for (uint32_t i = 0; i < 9; i++)
        b.put16(4 + 2 * i, dsp_rec16(rec + 2 * i));
    return dsp_cmd_send(RGB_TO_RGB_SETUP, b);
}

int dsp_cmd_rgb_to_yuv_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(RGB_TO_YUV_SETUP.code);
    // Twelve values in one run, since the three offsets directly follow the matrix in both record
    // and block: i = 9 is the y offset, at 4 + 18 = 22.
    for (uint32_t i = 0; i < 12; i++)
        b.put16(4 + 2 * i, dsp_rec16(rec + 2 * i));
    return dsp_cmd_send(RGB_TO_YUV_SETUP, b);
}

// Serialises the three curves into parameter buffers 0-2 and sends their addresses. There is one
// set of buffers, unlike the vignette tables, so each call overwrites the curves of the one
// before.
int dsp_cmd_gamma_curve_setup(const uint16_t* curves)
{
    dsp_cmd_blk b(GAMMA_CURVE_SETUP.code);
    for (unsigned c = 0; c < 3; c++) {
        uint8_t* buf = iav_cmd_param_buf(GAMMA_BUF + c);
        for (uint32_t i = 0; i < DSP_GAMMA_CURVE_ENTRIES; i++) {
            const uint16_t v = curves[c * DSP_GAMMA_CURVE_ENTRIES + i];
            // Stored low byte first whatever the CPU's own byte order: 0x1234 becomes 0x34, 0x12.
            // A curve of 256 entries fills the 512 bytes of its buffer.
            buf[2 * i] = uint8_t(v);
            buf[2 * i + 1] = uint8_t(v >> 8);
        }
    }
    // The tables are in memory before the command that names them can reach the DSP.
    for (unsigned c = 0; c < 3; c++) {
        clean_d_cache_region(iav_cmd_param_buf(GAMMA_BUF + c), 2 * DSP_GAMMA_CURVE_ENTRIES);
        b.put32(4 + 4 * c, param_buf_addr(GAMMA_BUF + c));
    }
    return dsp_cmd_send(GAMMA_CURVE_SETUP, b);
}

int dsp_cmd_noise_filter_setup(uint8_t strength)
{
    dsp_cmd_blk b(NOISE_FILTER_SETUP.code);
    b.put8(4, strength);
    return dsp_cmd_send(NOISE_FILTER_SETUP, b);
}

// The map is passed by address and not copied, so the caller's buffer has to stay valid while the
// DSP may read it. With a zero size, or a range outside DRAM, the cache clean is skipped and the
// command is still sent.
int dsp_cmd_bad_pixel_correct_setup(const dsp_bad_pixel_t* rec)
{
    // The map the DSP reads must be in memory; only a map inside DRAM can be cleaned (and read by
    // the DSP at all).
    if (rec->bad_pixel_buf_size && dram_contains(rec->bad_pixel_input_addr, rec->bad_pixel_buf_size))
        clean_d_cache_region(dram_virt(rec->bad_pixel_input_addr), rec->bad_pixel_buf_size);
    dsp_cmd_blk b(BAD_PIXEL_CORRECT_SETUP.code);
    // The one-byte enable is widened to the whole word at offset 4; the field table describes just
    // its low eight bits.
    b.put32(4, rec->dynamic_bad_pixel_enable);
    b.put32(8, dsp_addr(rec->bad_pixel_input_addr));
    b.put32(12, rec->bad_pixel_buf_size);
    b.put32(16, rec->bad_pixel_input_pitch);
    b.put32(20, rec->window_offset_vertical);
    b.put32(24, rec->window_offset_horizontal);
    b.put32(28, rec->window_width);
    b.put32(32, rec->window_height);
    for (uint32_t i = 0; i < 32; i++)
        b.put8(36 + i, rec->hot_pixel_thresh[i]);
    b.put32(68, rec->v7s_thresh_tables_addr);
    b.put16(72, rec->shift0_to_4);
    b.put8(74, rec->shift5);
    b.put8(75, rec->mode);
    return dsp_cmd_send(BAD_PIXEL_CORRECT_SETUP, b);
}

// Sends the two durations; rec->type is not read here.
int dsp_cmd_video_fin_fout_setup(const dsp_fin_fout_t* rec)
{
    dsp_cmd_blk b(VIDEO_FIN_FOUT_SETUP.code);
    b.put16(4, rec->fade_in_duration);
    b.put16(6, rec->fade_out_duration);
    return dsp_cmd_send(VIDEO_FIN_FOUT_SETUP, b);
}

int dsp_cmd_cfa_leakage_filter_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(CFA_LEAKAGE_FILTER_SETUP.code);
    for (uint32_t i = 0; i < 4; i++)
        b.put8(4 + i, rec[i]);
    // The record is packed like the block, four bytes lower: the 16-bit values at record bytes 4
    // and 6 go to 8 and 10, and the last byte, 8, goes to 12.
    b.put16(8, dsp_rec16(rec + 4));
    b.put16(10, dsp_rec16(rec + 6));
    b.put8(12, rec[8]);
    return dsp_cmd_send(CFA_LEAKAGE_FILTER_SETUP, b);
}

int dsp_cmd_mctf_strength_setup(const uint8_t* rec)
{
    dsp_cmd_blk b(MCTF_STRENGTH_SETUP.code);
    // The record is all single bytes in block order, 4 + 4 + 4 + 1 + 4 + 1 = 18, so a straight
    // copy to offsets 4-21 is enough. rec must hold at least 18 bytes.
    for (uint32_t i = 0; i < 18; i++)
        b.put8(4 + i, rec[i]);
    return dsp_cmd_send(MCTF_STRENGTH_SETUP, b);
}

int dsp_cmd_slow_shutter_upsampling_rate(const uint8_t* rec)
{
    dsp_cmd_blk b(SLOW_SHUTTER_UPSAMPLING_RATE.code);
    // Only the first byte of the record is used.
    b.put8(4, rec[0]);
    return dsp_cmd_send(SLOW_SHUTTER_UPSAMPLING_RATE, b);
}

int dsp_cmd_sensor_repeat_frame(uint32_t repeat)
{
    dsp_cmd_blk b(SENSOR_REPEAT_FRAME.code);
    b.put32(4, repeat);
    return dsp_cmd_send(SENSOR_REPEAT_FRAME, b);
}
