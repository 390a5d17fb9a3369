/*
 * Turns callers' records into DSP playback, decode and picture capture commands. Each sender fills
 * a zeroed block at fixed offsets, partly from the record and for some commands from a bitstream
 * object's buffer bounds, and passes it with a constant description to dsp_cmd_send, whose result
 * it returns. The descriptions all use the plain ring shape, so these commands go to ring 0 even
 * while the default-command mode is on. The field tables drive only the log, and the multi-scene
 * sender adds log lines of its own.
 */
#include "src/iav/dsp_dec_cmds.h"

#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/iav_obj.h"

namespace {

using F = dsp_cmd_field_t;
using S = dsp_cmd_shape;
using L = dsp_cmd_log;

// These tables serve the log alone; the senders below write the block by their own offsets, so a
// moved field has to change in both places. Lines are printed in table order.
constexpr F H264_SETUP_FIELDS[] = {
    dsp_fx("bits_fifo_base", 4, 4),         dsp_fx("bits_fifo_limit", 8, 4),        dsp_fx("fade_in_pic_addr", 12, 4),
    dsp_fx("fade_in_pic_pitch", 16, 4),     dsp_fx("fade_in_alpha_start", 20, 4),   dsp_fx("fade_in_alpha_step", 24, 4),
    dsp_fx("fade_in_total_frames", 28, 4),  dsp_fx("fade_out_pic_addr", 32, 4),     dsp_fx("fade_out_pic_pitch", 36, 4),
    dsp_fx("fade_out_alpha_start", 40, 4),  dsp_fx("fade_out_alpha_step", 44, 4),   dsp_fx("fade_out_total_frames", 48, 4),
};
constexpr F JPEG_SETUP_FIELDS[] = {
    dsp_fx("bits_fifo_base", 4, 4),          dsp_fx("bits_fifo_limit", 8, 4),        dsp_fx("cross_fade_alpha_start", 12, 4),
    dsp_fx("cross_fade_alpha_step", 16, 4),  dsp_fx("cross_fade_total_frames", 20, 4), dsp_fx("background_y", 24, 1),
    dsp_fx("background_cb", 25, 1),          dsp_fx("background_cr", 26, 1),
};
constexpr F H264_DECODE_FIELDS[] = {
    dsp_fx("bits_fifo_start", 4, 4),      dsp_fx("bits_fifo_end", 8, 4), dsp_fx("num_pics", 12, 4),
    dsp_fx("num_frame_decode", 16, 4),    dsp_fx("first_frame_display", 20, 4), dsp_fx("fade_in_on", 24, 4),
    dsp_fx("fade_out_on", 28, 4),
};
// Bytes 14 and 15 are unused, so that frame_duration starts on a word.
constexpr F JPEG_DECODE_FIELDS[] = {
    dsp_fx("bits_fifo_start", 4, 4), dsp_fx("bits_fifo_end", 8, 4),     dsp_fx("rotation", 12, 1),
    dsp_fx("ycbcr_position", 13, 1), dsp_fx("frame_duration", 16, 4),   dsp_fx("num_frame_decode", 20, 4),
    dsp_fx("already_decoded", 24, 1),
};
constexpr F RAW_PIC_FIELDS[] = {
    dsp_fx("raw_pic_addr", 4, 4), dsp_fd("input_width", 8, 2), dsp_fd("input_height", 10, 2),
    dsp_fd("input_pitch", 12, 2), dsp_fx("rotation", 14, 1),   dsp_fx("bayer_pattern", 15, 1),
    dsp_fx("resolution", 16, 1),  dsp_fx("already_decoded", 17, 1),
};
// The 16-bit positions are logged unsigned, so an offset of 0xFFFF prints as 65535, not -1.
constexpr F RESCALE_FIELDS[] = {
    dsp_fd("input_center_x", 4, 2),     dsp_fd("input_center_y", 6, 2),    dsp_fd("display_win_offset_x", 8, 2),
    dsp_fd("display_win_offset_y", 10, 2), dsp_fd("display_win_width", 12, 2), dsp_fd("display_win_height", 14, 2),
    dsp_fx("zoom_factor_x", 16, 4),     dsp_fx("zoom_factor_y", 20, 4),    dsp_fx("apply_yuv", 24, 1),
    dsp_fx("apply_luma", 25, 1),        dsp_fx("apply_noise", 26, 1),      dsp_fx("pip_enable", 27, 1),
    dsp_fd("pip_x_offset", 28, 2),      dsp_fd("pip_y_offset", 30, 2),     dsp_fd("pip_x_size", 32, 2),
    dsp_fd("pip_y_size", 34, 2),
};
constexpr F SPEED_FIELDS[] = {dsp_fx("speed", 4, 2), dsp_fx("scan_mode", 6, 1), dsp_fx("direction", 7, 1)};
constexpr F TRICK_FIELDS[] = {dsp_fx("mode", 4, 1)};
constexpr F STOP_FIELDS[] = {dsp_fx("stop_flag", 4, 1)};
// Five bit ranges of the one word at offset 4: 0x01020004 logs as total 4, start 0, scene 2, end 1
// and fast mode 0. The per-scene fields are absent because dsp_cmd_multi_scene_decode prints them
// itself.
constexpr F MULTI_SCENE_FIELDS[] = {
    dsp_fb("total_scenes", 4, 4, 0, 8), dsp_fb("start_scene_num", 4, 4, 8, 8), dsp_fb("scene_num", 4, 4, 16, 8),
    dsp_fb("end", 4, 4, 24, 4),         dsp_fb("fast_mode", 4, 4, 28, 4),
};
// Bytes 21 to 23 stay zero so that thumbnail_pic_base falls on a word.
constexpr F CAPTURE_VIDEO_FIELDS[] = {
    dsp_fx("coded_pic_base", 4, 4),
    dsp_fx("coded_pic_limit", 8, 4),
    dsp_fx("quant_matrix_addr", 12, 4),
    dsp_fd("target_pic_width", 16, 2),
    dsp_fd("target_pic_height", 18, 2),
    dsp_fx("pic_structure", 20, 1),
    dsp_fx("thumbnail_pic_base", 24, 4),
    dsp_fx("thumbnail_pic_limit", 28, 4),
    dsp_fd("thumbnail_letterbox_strip_height", 32, 1),
    dsp_fx("thumbnail_letterbox_strip_y", 33, 1),
    dsp_fx("thumbnail_letterbox_strip_cb", 34, 1),
    dsp_fx("thumbnail_letterbox_strip_cr", 35, 1),
    dsp_fd("thumbnail_width", 36, 2),
    dsp_fd("thumbnail_height", 38, 2),
};
constexpr F FREEZE_FIELDS[] = {dsp_fx("if_freeze", 4, 1)};
constexpr F CFG_FIELDS[] = {
    dsp_fx("if_low_pow_mode", 4, 1), dsp_fx("if_default_mvmax", 5, 1),
    dsp_fx("if_half_clipped", 6, 1), dsp_fx("ver_mvmax", 7, 1),
};
// Laid out unlike the video capture block: the quant matrix address comes last, at 32, after an
// unused byte 31.
constexpr F CAPTURE_STILL_FIELDS[] = {
    dsp_fx("coded_pic_base", 4, 4),
    dsp_fx("coded_pic_limit", 8, 4),
    dsp_fx("thumbnail_pic_base", 12, 4),
    dsp_fx("thumbnail_pic_limit", 16, 4),
    dsp_fx("thumbnail_width", 20, 2),
    dsp_fx("thumbnail_height", 22, 2),
    dsp_fx("thumbnail_letterbox_strip_width", 24, 2),
    dsp_fx("thumbnail_letterbox_strip_height", 26, 2),
    dsp_fx("thumbnail_letterbox_strip_y", 28, 1),
    dsp_fx("thumbnail_letterbox_strip_cb", 29, 1),
    dsp_fx("thumbnail_letterbox_strip_cr", 30, 1),
    dsp_fx("quant_matrix_addr", 32, 4),
};
constexpr F MULTI_SETUP_FIELDS[] = {
    dsp_fd("if_save_thumbnail", 4, 1), dsp_fd("total_thumbnail", 5, 1),
    dsp_fd("saving_thumbnail_width", 6, 2), dsp_fd("saving_thumbnail_height", 8, 2),
};

// The length is what the queue copies from the block, so it must cover the last field:
// fade_out_total_frames at 48 plus 4 gives 52. A field past the length would still be logged,
// since the log reads the whole block, but would reach the DSP as zero.
constexpr dsp_cmd_desc_t H264_DECODE_SETUP{0x1004, "h264 decode setup command", 52, S::ring, L::cmd, H264_SETUP_FIELDS};
// The last field ends at byte 27, rounded up to whole words as 28.
constexpr dsp_cmd_desc_t JPEG_DECODE_SETUP{0x1005, "jpeg decode setup command", 28, S::ring, L::cmd, JPEG_SETUP_FIELDS};
// Same code and layout as the description above; only the title differs, so the log tells a reset
// from an ordinary set-up.
constexpr dsp_cmd_desc_t JPEG_DECODE_SETUP_RESET{
    0x1005, "jpeg decode setup command to reset idsp", 28, S::ring, L::cmd, JPEG_SETUP_FIELDS};
constexpr dsp_cmd_desc_t H264_DECODE{0x5002, "h264 decode command", 32, S::ring, L::cmd, H264_DECODE_FIELDS};
constexpr dsp_cmd_desc_t JPEG_DECODE{0x5003, "jpeg decode command", 28, S::ring, L::cmd, JPEG_DECODE_FIELDS};
constexpr dsp_cmd_desc_t RAW_PIC_DECODE{0x5004, "raw pic decode command", 20, S::ring, L::cmd, RAW_PIC_FIELDS};
constexpr dsp_cmd_desc_t RESCALE_POSTPROC{0x5005, "rescale postproc command", 36, S::ring, L::cmd, RESCALE_FIELDS};
// With no title, no fields and no log switch, this command is queued silently.
constexpr dsp_cmd_desc_t DECODE_BITS_UPDATE{0x5006, "", 16, S::ring, L::none, {}};
constexpr dsp_cmd_desc_t PLAYBACK_SPEED{0x5007, "h264 playback speed command", 8, S::ring, L::cmd, SPEED_FIELDS};
constexpr dsp_cmd_desc_t TRICKPLAY{0x5008, "h264 trickplay command", 8, S::ring, L::cmd, TRICK_FIELDS};
constexpr dsp_cmd_desc_t DECODE_STOP{0x5009, "h264 decode stop command", 8, S::ring, L::cmd, STOP_FIELDS};
// The full block: an 8-byte head and 20 bytes per scene, so six scenes fill 128 exactly and a
// seventh would not fit.
constexpr dsp_cmd_desc_t MULTI_SCENE_DECODE{
    0x5010, "multi scene decode command", 128, S::ring, L::cmd, MULTI_SCENE_FIELDS};
constexpr dsp_cmd_desc_t CAPTURE_VIDEO_PICTURE{
    0x5011, "capture video picture command", 40, S::ring, L::cmd, CAPTURE_VIDEO_FIELDS};
constexpr dsp_cmd_desc_t JPEG_DECODE_FREEZE{0x5012, "JPEG decode freeze command", 8, S::ring, L::cmd, FREEZE_FIELDS};
constexpr dsp_cmd_desc_t H264_DECODE_CFG{0x5013, "H264 decode CFG command", 8, S::ring, L::cmd, CFG_FIELDS};
constexpr dsp_cmd_desc_t CAPTURE_STILL_PICTURE{
    0x5014, "capture still picture command", 36, S::ring, L::cmd, CAPTURE_STILL_FIELDS};
constexpr dsp_cmd_desc_t MULTI_SCENE_SETUP{0x5015, "multi scene setup command", 12, S::ring, L::cmd, MULTI_SETUP_FIELDS};

// A JPEG object's bits buffer split between the coded picture and the thumbnail's last 0xc800
// bytes: {coded base, coded limit, thumbnail base, thumbnail limit}, DSP addresses.
struct split_t {
    // Both limits name the last byte of their part, not the one after it. All four are 0 when the
    // buffer cannot be split.
    uint32_t coded_base, coded_limit, thumb_base, thumb_limit;
};
// For a buffer from 0x100000 to 0x1fffff and a thumbnail share of 0xc800, the coded picture gets
// 0x100000 to 0x1f37ff and the thumbnail 0x1f3800 to 0x1fffff.
split_t jpeg_split(uint32_t obj)
{
    const iavobj_fifo_t f = iavobj_get_fifo(int(obj));
    const uint32_t start = f.bits_start, limit = f.bits_limit;
    // A buffer smaller than the thumbnail's share has no room for a coded picture.
    if (limit == 0 || limit - start + 1 <= DSP_THUMBNAIL_SPACE) {
        // A limit of 0 is taken as no buffer and gives no message; only a buffer that is too small
        // is reported.
        if (limit != 0)
            printk("ERR: JPEG object of 0x%x bytes has no room beside the thumbnail", limit - start + 1);
        return {};
    }
    // The split is worked out on the full addresses and masked only here, so the size test above
    // is made on the real distance.
    return {dsp_addr(start), dsp_addr(limit - DSP_THUMBNAIL_SPACE), dsp_addr(limit - DSP_THUMBNAIL_SPACE + 1),
            dsp_addr(limit)};
}

} // namespace

int dsp_cmd_h264_decode_setup(const dsp_h264_decode_setup_t* rec)
{
    // A non-zero dec_source takes the buffer of obj_a, zero that of obj_b.
    const iavobj_fifo_t f = iavobj_get_fifo(int(rec->dec_source != 0 ? rec->obj_a : rec->obj_b));
    dsp_cmd_blk b(H264_DECODE_SETUP.code);
    b.put32(4, dsp_addr(f.bits_start));
    b.put32(8, dsp_addr(f.bits_limit));
    // The order is the block's order from offset 12: index 9 lands at 12 + 36 = 48. The picture
    // addresses go in as the caller gives them; only the two FIFO bounds pass through dsp_addr.
    const uint32_t words[] = {rec->fade_in_pic_addr,     rec->fade_in_pic_pitch,   rec->fade_in_alpha_start,
                              rec->fade_in_alpha_step,   rec->fade_in_total_frames, rec->fade_out_pic_addr,
                              rec->fade_out_pic_pitch,   rec->fade_out_alpha_start, rec->fade_out_alpha_step,
                              rec->fade_out_total_frames};
    for (uint32_t i = 0; i < std::size(words); i++)
        b.put32(12 + 4 * i, words[i]);
    return dsp_cmd_send(H264_DECODE_SETUP, b);
}

int dsp_cmd_jpeg_decode_setup(const dsp_jpeg_decode_setup_t* rec)
{
    // The FIFO bounds are those the object has at the time of this call; the record supplies only
    // the fade and background values.
    const iavobj_fifo_t f = iavobj_get_fifo(int(rec->jpeg_obj));
    dsp_cmd_blk b(JPEG_DECODE_SETUP.code);
    b.put32(4, dsp_addr(f.bits_start));
    b.put32(8, dsp_addr(f.bits_limit));
    b.put32(12, rec->cross_fade_alpha_start);
    b.put32(16, rec->cross_fade_alpha_step);
    b.put32(20, rec->cross_fade_total_frames);
    b.put8(24, rec->background_y);
    b.put8(25, rec->background_cb);
    b.put8(26, rec->background_cr);
    return dsp_cmd_send(JPEG_DECODE_SETUP, b);
}

int dsp_cmd_jpeg_decode_setup_reset()
{
    dsp_cmd_blk b(JPEG_DECODE_SETUP_RESET.code);
    // Y 16 with Cb and Cr 128 is black in video-range YCbCr. The FIFO bounds and cross-fade words
    // keep the block's initial zero.
    b.put8(24, 0x10);
    b.put8(25, 0x80);
    b.put8(26, 0x80);
    return dsp_cmd_send(JPEG_DECODE_SETUP_RESET, b);
}

int dsp_cmd_h264_decode(const dsp_h264_decode_t* rec)
{
    dsp_cmd_blk b(H264_DECODE.code);
    // dsp_addr keeps the low 28 bits, so 0x60123400 is sent as 0x00123400.
    b.put32(4, dsp_addr(rec->bits_fifo_start));
    b.put32(8, dsp_addr(rec->bits_fifo_end));
    b.put32(12, rec->num_pics);
    b.put32(16, rec->num_frame_decode);
    b.put32(20, rec->first_frame_display);
    b.put32(24, rec->fade_in_on);
    b.put32(28, rec->fade_out_on);
    return dsp_cmd_send(H264_DECODE, b);
}

int dsp_cmd_jpeg_decode(const dsp_jpeg_decode_t* rec)
{
    dsp_cmd_blk b(JPEG_DECODE.code);
    b.put32(4, dsp_addr(rec->bits_fifo_start));
    b.put32(8, dsp_addr(rec->bits_fifo_end));
    b.put8(12, rec->rotation);
    b.put8(13, rec->ycbcr_position);
    b.put32(16, rec->frame_duration);
    b.put32(20, rec->num_frame_decode);
    b.put8(24, rec->already_decoded);
    return dsp_cmd_send(JPEG_DECODE, b);
}

int dsp_cmd_raw_pic_decode(const dsp_raw_pic_decode_t* rec)
{
    dsp_cmd_blk b(RAW_PIC_DECODE.code);
    // There is one start address and no end; the picture's extent goes out as width, height and
    // pitch.
    b.put32(4, dsp_addr(rec->raw_pic_addr));
    b.put16(8, rec->input_width);
    b.put16(10, rec->input_height);
    b.put16(12, rec->input_pitch);
    b.put8(14, rec->rotation);
    b.put8(15, rec->bayer_pattern);
    b.put8(16, rec->resolution);
    b.put8(17, rec->already_decoded);
    return dsp_cmd_send(RAW_PIC_DECODE, b);
}

int dsp_cmd_rescale_postproc(const dsp_rescale_postproc_t* rec)
{
    dsp_cmd_blk b(RESCALE_POSTPROC.code);
    // Six consecutive 16-bit fields at offsets 4 to 14; the order here has to match
    // RESCALE_FIELDS.
    const uint16_t head[] = {rec->input_center_x,       rec->input_center_y,    rec->display_win_offset_x,
                             rec->display_win_offset_y, rec->display_win_width, rec->display_win_height};
    for (uint32_t i = 0; i < std::size(head); i++)
        b.put16(4 + 2 * i, head[i]);
    b.put32(16, rec->zoom_factor_x);
    b.put32(20, rec->zoom_factor_y);
    b.put8(24, rec->apply_yuv);
    b.put8(25, rec->apply_luma);
    b.put8(26, rec->apply_noise);
    b.put8(27, rec->pip_enable);
    b.put16(28, rec->pip_x_offset);
    b.put16(30, rec->pip_y_offset);
    b.put16(32, rec->pip_x_size);
    b.put16(34, rec->pip_y_size);
    return dsp_cmd_send(RESCALE_POSTPROC, b);
}

// Nothing is printed, but the queue's result is still stored as the last result, replacing that of
// an earlier command.
int dsp_cmd_decode_bits_update(const dsp_decode_bits_update_t* rec)
{
    dsp_cmd_blk b(DECODE_BITS_UPDATE.code);
    b.put32(4, dsp_addr(rec->data_start));
    b.put32(8, dsp_addr(rec->bits_wp));
    b.put32(12, rec->pictures);
    return dsp_cmd_send(DECODE_BITS_UPDATE, b);
}

int dsp_cmd_h264_playback_speed(const dsp_playback_speed_t* rec)
{
    dsp_cmd_blk b(PLAYBACK_SPEED.code);
    // speed fills bytes 4 and 5 and two single bytes follow directly, so the 8-byte command has no
    // gap.
    b.put16(4, rec->speed);
    b.put8(6, rec->scan_mode);
    b.put8(7, rec->direction);
    return dsp_cmd_send(PLAYBACK_SPEED, b);
}

int dsp_cmd_h264_trickplay(const uint8_t* rec)
{
    dsp_cmd_blk b(TRICKPLAY.code);
    // The value is the record's second byte, so the caller has to pass at least two; the first is
    // ignored.
    b.put8(4, rec[1]);
    return dsp_cmd_send(TRICKPLAY, b);
}

int dsp_cmd_h264_decode_stop(const uint8_t* rec)
{
    dsp_cmd_blk b(DECODE_STOP.code);
    // Again the second byte of the record, as in dsp_cmd_h264_trickplay.
    b.put8(4, rec[1]);
    return dsp_cmd_send(DECODE_STOP, b);
}

int dsp_cmd_multi_scene_decode(const dsp_multi_scene_decode_t* rec)
{
    dsp_cmd_blk b(MULTI_SCENE_DECODE.code);
    // end is masked so that a value above 15 cannot run into the bits of fast_mode.
    b.put32(4, uint32_t(rec->total_scenes) | uint32_t(rec->start_scene_num) << 8 | uint32_t(rec->scene_num) << 16 |
                   uint32_t(rec->end & 0xf) << 24 | uint32_t(rec->fast_mode & 0xf) << 28);
    // The loop does not look at total_scenes, so entries beyond that number go out as the record
    // holds them.
    for (uint32_t k = 0; k < DSP_MULTI_SCENES; k++) {
        const dsp_scene_t& s = rec->scene[k];
        // Scene k starts at 8 + 20k: scene 0 at 8, scene 1 at 28, scene 5 at 108.
        const uint32_t at = 8 + 20 * k;
        b.put16(at, s.offset_x);
        b.put16(at + 2, s.offset_y);
        b.put16(at + 4, s.width);
        b.put16(at + 6, s.height);
        // The source base goes in as given, without dsp_addr.
        b.put32(at + 8, s.source_base);
        // Three values share the word: size 0x012345, type 2 and rotation 1 make 0x12012345. A
        // size of 0x1000000 or more loses its upper bits rather than changing the type.
        b.put32(at + 12, (s.source_size & 0xffffff) | uint32_t(s.source_type & 0xf) << 24 | uint32_t(s.rotation & 0xf) << 28);
        // Thumbnail id 3 with decode_only 1 gives 0x13.
        b.put32(at + 16, uint32_t(s.thumbnail_id & 0xf) | uint32_t(s.decode_only & 0xf) << 4);
    }
    const int r = dsp_cmd_send(MULTI_SCENE_DECODE, b);
    // Repeats the condition dsp_cmd_send applies to its field lines, so that the scene lines come
    // with them.
    if (r >= 0 && dsp_cmd_log_on(MULTI_SCENE_DECODE.log)) {
        for (uint32_t k = 0; k < DSP_MULTI_SCENES; k++) {
            const uint32_t at = 8 + 20 * k;
            const int i = int(k);
            printk("DSP_LOG: scene[%d].offset_x =      %d", i, int(b.get16(at)));
            printk("DSP_LOG: scene[%d].offset_y =      %d", i, int(b.get16(at + 2)));
            printk("DSP_LOG: scene[%d].width =      %d", i, int(b.get16(at + 4)));
            printk("DSP_LOG: scene[%d].height =      %d", i, int(b.get16(at + 6)));
            printk("DSP_LOG: scenc[%d].source_base = 0x%X", i, b.get32(at + 8));
            // Read back from the block rather than the record, so the log shows the masked value
            // that was queued.
            printk("DSP_LOG: scenc[%d].source_size = 0x%X", i, b.get32(at + 12) & 0xffffff);
            printk("DSP_LOG: scenc[%d].source_type = 0x%X", i, (b.get32(at + 12) >> 24) & 0xf);
            printk("DSP_LOG: scenc[%d].rotation = 0x%X", i, b.get32(at + 12) >> 28);
            printk("DSP_LOG: scenc[%d].thumbnail_id = 0x%X", i, b.get32(at + 16) & 0xf);
            printk("DSP_LOG: scenc[%d].decode_only = 0x%X", i, (b.get32(at + 16) >> 4) & 0xf);
        }
    }
    return r;
}

int dsp_cmd_capture_video_picture(const dsp_capture_video_picture_t* rec)
{
    const split_t s = jpeg_split(rec->jpeg_obj);
    dsp_cmd_blk b(CAPTURE_VIDEO_PICTURE.code);
    b.put32(4, s.coded_base);
    b.put32(8, s.coded_limit);
    // The word dsp_quant_matrix_put returns is sent as it is, without dsp_addr.
    b.put32(12, dsp_quant_matrix_put(rec->quant_matrix));
    b.put16(16, rec->target_pic_width);
    b.put16(18, rec->target_pic_height);
    b.put8(20, rec->pic_structure & 0xff);
    b.put32(24, s.thumb_base);
    b.put32(28, s.thumb_limit);
    b.put8(32, rec->strip_height);
    b.put8(33, rec->strip_y);
    b.put8(34, rec->strip_cb);
    b.put8(35, rec->strip_cr);
    b.put16(36, rec->thumbnail_width);
    b.put16(38, rec->thumbnail_height);
    return dsp_cmd_send(CAPTURE_VIDEO_PICTURE, b);
}

int dsp_cmd_jpeg_decode_freeze(uint8_t if_freeze)
{
    dsp_cmd_blk b(JPEG_DECODE_FREEZE.code);
    b.put8(4, if_freeze);
    return dsp_cmd_send(JPEG_DECODE_FREEZE, b);
}

int dsp_cmd_h264_decode_cfg(const dsp_h264_decode_cfg_t* rec)
{
    dsp_cmd_blk b(H264_DECODE_CFG.code);
    b.put8(4, rec->if_low_pow_mode);
    b.put8(5, rec->if_default_mvmax);
    b.put8(6, rec->if_half_clipped);
    b.put8(7, rec->ver_mvmax);
    return dsp_cmd_send(H264_DECODE_CFG, b);
}

int dsp_cmd_capture_still_picture(const dsp_capture_still_picture_t* rec)
{
    const split_t s = jpeg_split(rec->jpeg_obj);
    dsp_cmd_blk b(CAPTURE_STILL_PICTURE.code);
    b.put32(4, s.coded_base);
    b.put32(8, s.coded_limit);
    b.put32(12, s.thumb_base);
    b.put32(16, s.thumb_limit);
    b.put16(20, rec->thumbnail_width);
    b.put16(22, rec->thumbnail_height);
    // Strip width and height take 16 bits each in this command; the video capture sends only a
    // height, in 8 bits.
    b.put16(24, rec->strip_width);
    b.put16(26, rec->strip_height);
    b.put8(28, rec->strip_y);
    b.put8(29, rec->strip_cb);
    b.put8(30, rec->strip_cr);
    b.put32(32, dsp_quant_matrix_put(rec->quant_matrix));
    return dsp_cmd_send(CAPTURE_STILL_PICTURE, b);
}

int dsp_cmd_multi_scene_setup(const dsp_multi_scene_setup_t* rec)
{
    dsp_cmd_blk b(MULTI_SCENE_SETUP.code);
    b.put8(4, rec->if_save_thumbnail);
    b.put8(5, rec->total_thumbnail);
    b.put16(6, rec->saving_thumbnail_width);
    // The last field ends at byte 10; the command's length of 12 sends two zero bytes after it.
    b.put16(8, rec->saving_thumbnail_height);
    return dsp_cmd_send(MULTI_SCENE_SETUP, b);
}
