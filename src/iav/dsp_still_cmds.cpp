/*
 * Builds still-picture, JPEG, MJPEG and OSD command blocks and queues them for the DSP. Each
 * command has a descriptor with its code, log title, byte length, route and field table; its
 * sender starts a dsp_cmd_blk with the same code, puts the record's values at fixed byte offsets
 * and passes both to dsp_cmd_send, whose result goes back to the caller. The offsets thus stand in
 * both table and sender, and the two must change together. FIFO addresses are looked up from the
 * record's JPEG object number, and the quantisation matrix travels in a separate parameter buffer
 * whose address the command carries.
 */
#include "src/iav/dsp_still_cmds.h"

#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"

namespace {

using F = dsp_cmd_field_t;
using S = dsp_cmd_shape;
using L = dsp_cmd_log;

// The rows start at offset 4 because the first word of a block is the command code. A row gives a
// name, a byte offset and a size, so info_fifo_limit takes bytes 20 to 23 and quant_matrix_addr
// follows at 24.
constexpr F JPEG_SETUP_FIELDS[] = {
    dsp_fx("chroma_format", 4, 1),   dsp_fx("bits_fifo_base", 8, 4),     dsp_fx("bits_fifo_limit", 12, 4),
    dsp_fx("info_fifo_base", 16, 4), dsp_fx("info_fifo_limit", 20, 4),   dsp_fx("quant_matrix_addr", 24, 4),
    dsp_fx("frame_rate", 28, 1),
};
// From vidcap_w to thumbnail_h the rows are twelve two-byte values without gaps, bytes 12 to 35,
// in the order of the sizes array in dsp_cmd_still_capture. The last field ends at byte 78, which
// the descriptor's length rounds up to a whole word, 80.
constexpr F STILL_CAPTURE_FIELDS[] = {
    dsp_fx("output_select", 4, 1),
    dsp_fx("input_format", 5, 1),
    dsp_fx("vsync_skip", 6, 1),
    dsp_fx("resume", 7, 1),
    dsp_fx("number_frames_to_capture", 8, 4),
    dsp_fd("vidcap_w", 12, 2),
    dsp_fd("vidcap_h", 14, 2),
    dsp_fd("main_w", 16, 2),
    dsp_fd("main_h", 18, 2),
    dsp_fd("encode_w", 20, 2),
    dsp_fd("encode_h", 22, 2),
    dsp_fd("encode_x", 24, 2),
    dsp_fd("encode_y", 26, 2),
    dsp_fd("preview_w", 28, 2),
    dsp_fd("preview_h", 30, 2),
    dsp_fd("thumbnail_w", 32, 2),
    dsp_fd("thumbnail_h", 34, 2),
    dsp_fx("input_center_x", 36, 4),
    dsp_fx("input_center_y", 40, 4),
    dsp_fx("zoom_factor_x", 44, 4),
    dsp_fx("zoom_factor_y", 48, 4),
    dsp_fx("jpeg_bits_fifo_start", 52, 4),
    dsp_fx("jpeg_info_fifo_start", 56, 4),
    dsp_fx("sensor_readout_mode", 60, 4),
    dsp_fx("sensor_id", 64, 1),
    dsp_fx("field_format", 65, 1),
    dsp_fx("sensor_resolution", 66, 1),
    dsp_fx("sensor_pattern", 67, 1),
    dsp_fx("first_line_field_0", 68, 1),
    dsp_fx("first_line_field_1", 69, 1),
    dsp_fx("first_line_field_2", 70, 1),
    dsp_fx("first_line_field_3", 71, 1),
    dsp_fx("first_line_field_4", 72, 1),
    dsp_fx("first_line_field_5", 73, 1),
    dsp_fx("first_line_field_6", 74, 1),
    dsp_fx("first_line_field_7", 75, 1),
    dsp_fx("thumbnail_active_h", 76, 2),
};
// Not a shifted copy of the still capture layout: the source picture takes bytes 8 to 23, and
// there input_h comes before input_w, while the later size pairs are width first.
constexpr F FROM_MEMORY_FIELDS[] = {
    dsp_fx("output_select", 4, 1),
    dsp_fx("input_format", 5, 1),
    dsp_fx("bayer_pattern", 6, 1),
    dsp_fx("resolution", 7, 1),
    dsp_fx("input_address", 8, 4),
    dsp_fx("input_chroma_address", 12, 4),
    dsp_fx("input_pitch", 16, 2),
    dsp_fx("input_chroma_pitch", 18, 2),
    dsp_fd("input_h", 20, 2),
    dsp_fd("input_w", 22, 2),
    dsp_fd("main_w", 24, 2),
    dsp_fd("main_h", 26, 2),
    dsp_fd("encode_w", 28, 2),
    dsp_fd("encode_h", 30, 2),
    dsp_fd("encode_x", 32, 2),
    dsp_fd("encode_y", 34, 2),
    dsp_fd("preview_w", 36, 2),
    dsp_fd("preview_h", 38, 2),
    dsp_fd("thumbnail_w", 40, 2),
    dsp_fd("thumbnail_h", 42, 2),
    dsp_fx("input_center_x", 44, 4),
    dsp_fx("input_center_y", 48, 4),
    dsp_fx("zoom_factor_x", 52, 4),
    dsp_fx("zoom_factor_y", 56, 4),
    dsp_fx("jpeg_bits_fifo_start", 60, 4),
    dsp_fx("jpeg_info_fifo_start", 64, 4),
    dsp_fx("thumbnail_active_h", 68, 2),
};
constexpr F FIFO_END_FIELDS[] = {dsp_fx("bits_fifo_end", 4, 4)};
constexpr F MJPEG_FIELDS[] = {
    dsp_fx("bits_fifo_next", 4, 4),   dsp_fx("info_fifo_next", 8, 4),       dsp_fx("start_encode_frame_no", 12, 4),
    dsp_fx("encode_duration", 16, 4), dsp_fx("framerate_control_M", 20, 1), dsp_fx("framerate_control_N", 21, 1),
};
constexpr F FIN_FOUT_FIELDS[] = {dsp_fx("cmd", 4, 1)};
// Shared by MJPEG_WITH_H264 and JPEG_WITH_H264, whose blocks differ only in the command code.
constexpr F ENABLE_FIELDS[] = {dsp_fx("enable", 4, 4)};
constexpr F OSD_INSERT_FIELDS[] = {
    dsp_fx("enable", 4, 4),
    dsp_fx("y_osd_addr_h264", 8, 4),
    dsp_fx("uv_osd_addr_h264", 12, 4),
    dsp_fd("osd_width_h264", 16, 2),
    dsp_fd("osd_pitch_h264", 18, 2),
    dsp_fd("osd_height_h264", 20, 2),
    dsp_fd("osd_vertical_position_h264", 22, 2),
    dsp_fx("y_osd_addr_mjpeg", 24, 4),
    dsp_fx("uv_osd_addr_mjpeg", 28, 4),
    dsp_fd("osd_width_mjpeg", 32, 2),
    dsp_fd("osd_pitch_mjpeg", 34, 2),
    dsp_fd("osd_height_mjpeg", 36, 2),
    dsp_fd("osd_vertical_position_mjpeg", 38, 2),
};
// Only the count has a row. The number of valid result words depends on it, so
// dsp_cmd_cavlc_results_report prints those words itself.
constexpr F CAVLC_FIELDS[] = {dsp_fd("num_of_cavlc_results", 4, 1)};
// Bytes 26 and 27 have no row, although the sender fills them from osd_reserved. A spare byte
// follows the one-byte enables at 36 and 60, which keeps the two-byte widths at 38 and 62 on even
// offsets.
constexpr F OSD_BLEND_FIELDS[] = {
    dsp_fx("chan_id", 4, 1),
    dsp_fx("stream_id", 5, 1),
    dsp_fx("enable", 6, 1),
    dsp_fx("still_osd", 7, 1),
    dsp_fx("osd_addr_y", 8, 4),
    dsp_fx("osd_addr_uv", 12, 4),
    dsp_fx("alpha_addr_y", 16, 4),
    dsp_fx("alpha_addr_uv", 20, 4),
    dsp_fd("osd_width", 24, 2),
    dsp_fd("osd_height", 28, 2),
    dsp_fd("osd_start_x", 30, 2),
    dsp_fd("osd_start_y", 32, 2),
    dsp_fd("blend_area2_enable", 36, 1),
    dsp_fd("blend_area2_width", 38, 2),
    dsp_fd("blend_area2_pitch", 40, 2),
    dsp_fd("blend_area2_height", 42, 2),
    dsp_fd("blend_area2_start_x", 44, 2),
    dsp_fd("blend_area2_start_y", 46, 2),
    dsp_fx("blend_area2_y_addr", 48, 4),
    dsp_fx("blend_area2_uv_addr", 52, 4),
    dsp_fx("blend_area2_alpha_addr", 56, 4),
    dsp_fx("blend_area3_enable", 60, 1),
    dsp_fd("blend_area3_width", 62, 2),
    dsp_fd("blend_area3_pitch", 64, 2),
    dsp_fd("blend_area3_height", 66, 2),
    dsp_fd("blend_area3_start_x", 68, 2),
    dsp_fd("blend_area3_start_y", 70, 2),
    dsp_fx("blend_area3_y_addr", 72, 4),
    dsp_fx("blend_area3_uv_addr", 76, 4),
    dsp_fx("blend_area3_alpha_addr", 80, 4),
};
constexpr F INTERVAL_FIELDS[] = {dsp_fx("action", 4, 4), dsp_fx("num_of_frame", 8, 4)};
// The mode is a single bit: 7 and 1 are its shift and width within byte 16, matching the shift in
// dsp_cmd_adjust_pts_and_rc. Bytes 5 to 7 stay free so that the bitrates fall on word boundaries.
constexpr F ADJUST_PTS_FIELDS[] = {
    dsp_fx("adjusted_new_frame_rate", 4, 1),
    dsp_fx("average_bitrate_primary", 8, 4),
    dsp_fx("average_bitrate_secondary", 12, 4),
    dsp_fb("adjusted_new_frame_rate_mode", 16, 1, 7, 1),
    dsp_fx("adjusted_new_frame_rate_secondary", 17, 1),
};
constexpr F FRAME_SKIP_FIELDS[] = {dsp_fx("skip_mode", 4, 1), dsp_fx("skip_rate", 5, 1), dsp_fx("skip_num", 8, 4)};

// Here only this command and CAVLC_RESULTS_REPORT have the def_ring shape. dsp_cmd_set_generic
// spells that route out: the default command while default mode is on, otherwise the ring.
constexpr dsp_cmd_desc_t JPEG_ENCODE_SETUP{0x1003, "jpeg encode setup command", 32, S::def_ring, L::cmd, JPEG_SETUP_FIELDS};
constexpr dsp_cmd_desc_t STILL_CAPTURE{0x4001, "# still capture command", 80, S::ring, L::cmd, STILL_CAPTURE_FIELDS};
constexpr dsp_cmd_desc_t STILL_FROM_MEMORY{
    0x4002, "still processing from memory command", 72, S::ring, L::cmd, FROM_MEMORY_FIELDS};
constexpr dsp_cmd_desc_t JPEG_BITS_FIFO_UPDATE{0x4003, "jpeg bits fifo update command", 8, S::ring, L::cmd, FIFO_END_FIELDS};
// Length 4 covers just the code word, hence the empty field table.
constexpr dsp_cmd_desc_t JPEG_STOP{0x4005, "jpeg stop command", 4, S::ring, L::cmd, {}};
constexpr dsp_cmd_desc_t MJPEG_CAPTURE{0x4006, "MJPEG capture command", 24, S::ring, L::cmd, MJPEG_FIELDS};
constexpr dsp_cmd_desc_t VIDEO_FIN_FOUT{0x4007, "video fin fout command", 8, S::ring, L::cmd, FIN_FOUT_FIELDS};
constexpr dsp_cmd_desc_t MJPEG_WITH_H264{0x4008, "MJPEG with h264 capture command", 8, S::ring, L::cmd, ENABLE_FIELDS};
constexpr dsp_cmd_desc_t OSD_INSERT{0x4009, "OSD insert command", 40, S::ring, L::cmd, OSD_INSERT_FIELDS};
constexpr dsp_cmd_desc_t JPEG_WITH_H264{0x400a, "JPEG with h264 capture command", 8, S::ring, L::cmd, ENABLE_FIELDS};
// The length is exact: 8 bytes for code and count, four groups of six words (96 bytes) and six
// totals (24 bytes) make 128. Room for more results would need a new layout, not only a higher
// limit.
constexpr dsp_cmd_desc_t CAVLC_RESULTS_REPORT{
    0x4011, "cavlc results report command", 128, S::def_ring, L::cmd, CAVLC_FIELDS};
constexpr dsp_cmd_desc_t OSD_BLEND{0x4013, "OSD blend command", 84, S::ring, L::cmd, OSD_BLEND_FIELDS};
constexpr dsp_cmd_desc_t INTERVAL_CAPTURE{0x4014, "interval capture command", 12, S::ring, L::cmd, INTERVAL_FIELDS};
constexpr dsp_cmd_desc_t ADJUST_PTS_AND_RC{0x4017, "adjust pts and rc command", 20, S::ring, L::cmd, ADJUST_PTS_FIELDS};
constexpr dsp_cmd_desc_t ENCODE_FRAME_SKIP{0x4018, "adjust pts and rc command", 12, S::ring, L::cmd, FRAME_SKIP_FIELDS};

// The four FIFO words of a JPEG object (zero with no-buffers, or for a bad object after the
// accessor's message).
iavobj_fifo_t jpeg_fifo(uint32_t obj, int no_buffers) { return no_buffers ? iavobj_fifo_t{} : iavobj_get_fifo(int(obj)); }

} // namespace

uint32_t dsp_quant_matrix_put(const uint8_t* matrix)
{
    uint8_t* buf = iav_cmd_param_buf(DSP_QUANT_MATRIX_BUF);
    // Without a buffer nothing is copied and the address is 0, which dsp_cmd_jpeg_encode_setup
    // puts into the command as it is.
    if (!buf)
        return 0;
    std::memcpy(buf, matrix, DSP_QUANT_MATRIX_SIZE);
    // The DSP reads memory, not the CPU's cache, so the copied bytes must be written back before a
    // command with this address is queued. The set-up sender calls this function while still
    // building its block, which keeps that order.
    clean_d_cache_region(buf, DSP_QUANT_MATRIX_SIZE);
    return dsp_addr(dram_phys(buf));
}

int dsp_cmd_jpeg_encode_setup(const dsp_jpeg_encode_setup_t* rec, int no_buffers)
{
    // With no_buffers non-zero the object is not looked up and the four FIFO words are zero before
    // dsp_addr, so jpeg_obj does not matter then.
    const iavobj_fifo_t f = jpeg_fifo(rec->jpeg_obj, no_buffers);
    dsp_cmd_blk b(JPEG_ENCODE_SETUP.code);
    b.put8(4, rec->chroma_format);
    b.put32(8, dsp_addr(f.bits_start));
    b.put32(12, dsp_addr(f.bits_limit));
    b.put32(16, dsp_addr(f.desc_start));
    b.put32(20, dsp_addr(f.desc_limit));
    b.put32(24, dsp_quant_matrix_put(rec->quant_matrix));
    b.put8(28, rec->frame_rate);
    return dsp_cmd_send(JPEG_ENCODE_SETUP, b);
}

int dsp_cmd_still_capture(const dsp_still_capture_t* rec, int no_buffers)
{
    const iavobj_fifo_t f = jpeg_fifo(rec->jpeg_obj, no_buffers);
    dsp_cmd_blk b(STILL_CAPTURE.code);
    b.put8(4, rec->output_select);
    b.put8(5, rec->input_format);
    b.put8(6, rec->vsync_skip);
    b.put8(7, rec->resume);
    b.put32(8, rec->number_frames_to_capture);
    // The array order is the command's order: entry i lands at 12 + 2 * i, so encode_x, entry 6,
    // goes to 24 and thumbnail_h, entry 11, to 34. A swapped entry would still be sent, but in
    // another field.
    const uint16_t sizes[] = {rec->vidcap_w, rec->vidcap_h, rec->main_w,    rec->main_h,      rec->encode_w,    rec->encode_h,
                              rec->encode_x, rec->encode_y, rec->preview_w, rec->preview_h, rec->thumbnail_w, rec->thumbnail_h};
    for (uint32_t i = 0; i < std::size(sizes); i++)
        b.put16(12 + 2 * i, sizes[i]);
    b.put32(36, rec->input_center_x);
    b.put32(40, rec->input_center_y);
    b.put32(44, rec->zoom_factor_x);
    b.put32(48, rec->zoom_factor_y);
    // Only the FIFO start addresses are in this command; dsp_cmd_jpeg_encode_setup sends the
    // limits as well.
    b.put32(52, dsp_addr(f.bits_start));
    b.put32(56, dsp_addr(f.desc_start));
    b.put32(60, rec->sensor_readout_mode);
    b.put8(64, rec->sensor_id);
    b.put8(65, rec->field_format);
    b.put8(66, rec->sensor_resolution);
    b.put8(67, rec->sensor_pattern);
    for (uint32_t i = 0; i < 8; i++)
        b.put8(68 + i, rec->first_line_field[i]);
    // The record holds this height in 32 bits but the field has two bytes, so the value has to fit
    // in 16 bits.
    b.put16(76, rec->thumbnail_active_h);
    return dsp_cmd_send(STILL_CAPTURE, b);
}

int dsp_cmd_still_processing_from_memory(const dsp_still_from_memory_t* rec)
{
    // The fixed 0 means the object is looked up on every call, so the record must name a usable
    // JPEG object.
    const iavobj_fifo_t f = jpeg_fifo(rec->jpeg_obj, 0);
    dsp_cmd_blk b(STILL_FROM_MEMORY.code);
    b.put8(4, rec->output_select);
    b.put8(5, rec->input_format);
    b.put8(6, rec->bayer_pattern);
    b.put8(7, rec->resolution);
    // The two picture addresses are copied as given, without dsp_addr, unlike the FIFO addresses
    // below; the record must already hold them in the form the DSP takes.
    b.put32(8, rec->input_address);
    b.put32(12, rec->input_chroma_address);
    b.put16(16, rec->input_pitch);
    b.put16(18, rec->input_chroma_pitch);
    b.put16(20, rec->input_h);
    b.put16(22, rec->input_w);
    // Ten sizes from offset 24 on: the last, thumbnail_h, goes to 24 + 18 = 42, just before
    // input_center_x at 44.
    const uint16_t sizes[] = {rec->main_w,   rec->main_h,    rec->encode_w,  rec->encode_h,      rec->encode_x,
                              rec->encode_y, rec->preview_w, rec->preview_h, rec->thumbnail_w, rec->thumbnail_h};
    for (uint32_t i = 0; i < std::size(sizes); i++)
        b.put16(24 + 2 * i, sizes[i]);
    b.put32(44, rec->input_center_x);
    b.put32(48, rec->input_center_y);
    b.put32(52, rec->zoom_factor_x);
    b.put32(56, rec->zoom_factor_y);
    b.put32(60, dsp_addr(f.bits_start));
    b.put32(64, dsp_addr(f.desc_start));
    b.put16(68, rec->thumbnail_active_h);
    return dsp_cmd_send(STILL_FROM_MEMORY, b);
}

int dsp_cmd_jpeg_bits_fifo_update(uint32_t bits_fifo_end)
{
    dsp_cmd_blk b(JPEG_BITS_FIFO_UPDATE.code);
    b.put32(4, bits_fifo_end);
    return dsp_cmd_send(JPEG_BITS_FIFO_UPDATE, b);
}

int dsp_cmd_jpeg_stop() { return dsp_cmd_send(JPEG_STOP, dsp_cmd_blk(JPEG_STOP.code)); }

int dsp_cmd_mjpeg_capture(const dsp_mjpeg_capture_t* rec)
{
    dsp_cmd_blk b(MJPEG_CAPTURE.code);
    b.put32(12, rec->start_encode_frame_no);
    b.put32(16, rec->encode_duration);
    b.put8(20, rec->framerate_control_M);
    b.put8(21, rec->framerate_control_N);
    return dsp_cmd_send(MJPEG_CAPTURE, b);
}

int dsp_cmd_video_fin_fout(const uint8_t* rec)
{
    dsp_cmd_blk b(VIDEO_FIN_FOUT.code);
    b.put8(4, rec[2]);
    return dsp_cmd_send(VIDEO_FIN_FOUT, b);
}

int dsp_cmd_mjpeg_with_h264_capture(const uint32_t* rec)
{
    dsp_cmd_blk b(MJPEG_WITH_H264.code);
    b.put32(4, rec[0]);
    return dsp_cmd_send(MJPEG_WITH_H264, b);
}

int dsp_cmd_jpeg_with_h264_capture(const uint32_t* rec)
{
    dsp_cmd_blk b(JPEG_WITH_H264.code);
    b.put32(4, rec[0]);
    return dsp_cmd_send(JPEG_WITH_H264, b);
}

int dsp_cmd_osd_insert(const dsp_osd_insert_t* rec)
{
    dsp_cmd_blk b(OSD_INSERT.code);
    b.put32(4, rec->enable);
    b.put32(8, rec->y_osd_addr_h264);
    b.put32(12, rec->uv_osd_addr_h264);
    b.put16(16, rec->osd_width_h264);
    b.put16(18, rec->osd_pitch_h264);
    b.put16(20, rec->osd_height_h264);
    b.put16(22, rec->osd_vertical_position_h264);
    b.put32(24, rec->y_osd_addr_mjpeg);
    b.put32(28, rec->uv_osd_addr_mjpeg);
    b.put16(32, rec->osd_width_mjpeg);
    b.put16(34, rec->osd_pitch_mjpeg);
    b.put16(36, rec->osd_height_mjpeg);
    b.put16(38, rec->osd_vertical_position_mjpeg);
    return dsp_cmd_send(OSD_INSERT, b);
}

int dsp_cmd_cavlc_results_report(const dsp_cavlc_report_t* rec)
{
    // The record carries only a pointer. The results are copied from the context into the block
    // during this call, so the context must stay valid for that long.
    const cavlc_enc_ctx_t* c = rec->ctx;
    // The arrays hold six entries: a larger count would name entries the block has no room for.
    uint32_t n = c->frame_index + 1;
    // frame_index is the index of the last result, so 2 means three results. A count over the
    // limit is reported and cut, and the command still goes out with the first entries.
    if (n > CAVLC_MAX_RESULTS) {
        printk("ERR: cavlc results report: %u results, %u reported", n, CAVLC_MAX_RESULTS);
        n = CAVLC_MAX_RESULTS;
    }
    dsp_cmd_blk b(CAVLC_RESULTS_REPORT.code);
    b.put8(4, n);
    for (uint32_t i = 0; i < n; i++) {
        // The context is indexed by result and then category, the block by category and then
        // result. Result 2 of category 1 goes to 8 + 24 + 8 = 40, and that result's total to 104 +
        // 8 = 112. Entries from n upwards are not written.
        for (uint32_t k = 0; k < 4; k++)
            b.put32(8 + 24 * k + 4 * i, c->cat_bits[i][k]);
        b.put32(104 + 4 * i, c->total_bits[i]);
    }
    const int r = dsp_cmd_send(CAVLC_RESULTS_REPORT, b);
    if (r >= 0 && dsp_cmd_log_on(CAVLC_RESULTS_REPORT.log)) {
        static constexpr const char* NAMES[] = {"cavlcBits_A", "cavlcBits_B", "cavlcBits_C", "cavlcBits_D", "totCavlcBits"};
        // The lines are read back from the block, so they show what was queued. The totals need no
        // case of their own: k = 4 gives 8 + 96 = 104, where they start.
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t k = 0; k < 5; k++)
                printk("DSP_LOG: %s[%d] = 0x%X", NAMES[k], int(i), b.get32(8 + 24 * k + 4 * i));
    }
    return r;
}

int dsp_cmd_osd_blend(const dsp_osd_blend_t* rec)
{
    dsp_cmd_blk b(OSD_BLEND.code);
    b.put8(4, rec->chan_id);
    b.put8(5, rec->stream_id);
    b.put8(6, rec->enable);
    b.put8(7, rec->still_osd);
    b.put32(8, rec->osd_addr_y);
    b.put32(12, rec->osd_addr_uv);
    b.put32(16, rec->alpha_addr_y);
    b.put32(20, rec->alpha_addr_uv);
    b.put16(24, rec->osd_width);
    b.put16(26, rec->osd_reserved);
    b.put16(28, rec->osd_height);
    b.put16(30, rec->osd_start_x);
    b.put16(32, rec->osd_start_y);
    b.put8(36, rec->blend_area2_enable);
    b.put16(38, rec->blend_area2_width);
    b.put16(40, rec->blend_area2_pitch);
    b.put16(42, rec->blend_area2_height);
    b.put16(44, rec->blend_area2_start_x);
    b.put16(46, rec->blend_area2_start_y);
    b.put32(48, rec->blend_area2_y_addr);
    b.put32(52, rec->blend_area2_uv_addr);
    b.put32(56, rec->blend_area2_alpha_addr);
    b.put8(60, rec->blend_area3_enable);
    b.put16(62, rec->blend_area3_width);
    b.put16(64, rec->blend_area3_pitch);
    b.put16(66, rec->blend_area3_height);
    b.put16(68, rec->blend_area3_start_x);
    b.put16(70, rec->blend_area3_start_y);
    b.put32(72, rec->blend_area3_y_addr);
    b.put32(76, rec->blend_area3_uv_addr);
    b.put32(80, rec->blend_area3_alpha_addr);
    return dsp_cmd_send(OSD_BLEND, b);
}

int dsp_cmd_interval_capture(const dsp_interval_capture_t* rec)
{
    dsp_cmd_blk b(INTERVAL_CAPTURE.code);
    b.put32(4, rec->action);
    b.put32(8, rec->num_of_frame);
    return dsp_cmd_send(INTERVAL_CAPTURE, b);
}

int dsp_cmd_adjust_pts_and_rc(const dsp_adjust_pts_rc_t* rec)
{
    dsp_cmd_blk b(ADJUST_PTS_AND_RC.code);
    b.put8(4, rec->adjusted_new_frame_rate);
    b.put32(8, rec->average_bitrate_primary);
    b.put32(12, rec->average_bitrate_secondary);
    // Only the lowest bit of the mode is kept and moved to the top of the byte: 1 gives 0x80, 2
    // gives 0 and 3 gives 0x80. Without the mask, 2 would be shifted out to 0x100, beyond the
    // byte.
    b.put8(16, uint32_t(rec->frame_rate_mode & 1) << 7);
    b.put8(17, rec->adjusted_new_frame_rate_secondary);
    return dsp_cmd_send(ADJUST_PTS_AND_RC, b);
}

int dsp_cmd_encode_frame_skip(const dsp_frame_skip_t* rec)
{
    dsp_cmd_blk b(ENCODE_FRAME_SKIP.code);
    b.put8(4, rec->skip_mode);
    b.put8(5, rec->skip_rate);
    b.put32(8, rec->skip_num);
    return dsp_cmd_send(ENCODE_FRAME_SKIP, b);
}
