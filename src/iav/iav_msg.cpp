#include "src/iav/iav_msg.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_state.h"

namespace {

constexpr uint32_t DSP_ADDR_HIGH = 0xc0000000u;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;
constexpr uint32_t AAA_BYTES = 0xa00;
constexpr uint32_t MSG_ILLEGAL_SIGNAL = 0x50000041;
constexpr uint32_t MSG_H264_READY = 0x50000000;
constexpr uint32_t MSG_JPEG_READY = 0x50000001;
constexpr uint32_t MSG_H264_UNSAVED = 0x50000009;
constexpr uint32_t MSG_H264_PAUSED = 0x50000040;
constexpr uint32_t MSG_DEC_DATA_LOW = 0x5000000d;
constexpr uint32_t MSG_DEC_ERRORS = 0x50000050;
constexpr uint32_t FRAME_JPEG = 5;
constexpr uint32_t FRAME_THUMB = 6;
constexpr uint32_t DSP_THUMB_SPACE = 0xc800; // the thumbnail's share at the end of the object
constexpr uint32_t MSG_END_OF_STREAM = 0xffff;
constexpr uint32_t EOS_FRAME_NUM = 0xffffffffu;
constexpr FLGPTN IAV_EVT_EOS = 0x8;
constexpr int BIND_ROLES = 11;
constexpr uint8_t OP_VIDEO = 1;
constexpr uint8_t OP_MJPEG = 3;
constexpr uint8_t OP_RJPEG = 5;
constexpr uint8_t OP_TIMER = 6;
constexpr uint32_t MSG_RAW_READY = 0x50000002;
constexpr uint32_t MSG_YUV_READY = 0x50000003;
constexpr uint32_t MSG_JPEG_DATA_READY = 0x50000004;
constexpr uint32_t MSG_MJPEG_READY = 0x50000005;
constexpr uint32_t MSG_STILL_UNSAVED = 0x5000000a;
constexpr uint32_t MSG_MJPEG_UNSAVED = 0x5000000b;
constexpr uint32_t MSG_AUDIO_SPACE = 0x50000010;
constexpr uint32_t MSG_RJPEG_COMPLETE = 0x50000011;
constexpr uint32_t MSG_PTS_WINDOW1 = 0x50000022;
constexpr uint32_t MSG_PTS_WINDOW2 = 0x50000023;

iav_result_queue_t rq;
iav_enc_copy_t enc;
iav_dec_copy_t dec;
uint32_t prev_aaa_fifo;
uint32_t refused;
int bound[BIND_ROLES];
int64_t errors_told = -1; // the error count the player last heard of

// The video player's two PTS windows and the armed audio start.
struct pts_window_t {
    uint32_t low, high;
    bool active;
};
pts_window_t pts_window[2];
struct audio_start_t {
    uint32_t start, range;
    bool armed;
};
audio_start_t audio_start;

uint32_t rd32(const uint8_t* m, uint32_t off)
{
    return uint32_t(m[off]) | uint32_t(m[off + 1]) << 8 | uint32_t(m[off + 2]) << 16 | uint32_t(m[off + 3]) << 24;
}

void advance()
{
    rq.current += rq.msg_size;
    if (rq.current > rq.end)
        rq.current = rq.start;
}

// A DSP-reported address widened to the ARM's, or 0 when it does not lie in the DSP area (the
// ARM side never reads or writes where the DSP had no business pointing).
uint32_t reported_addr(uint32_t dsp, uint32_t len, const char* what)
{
    if (dsp == NO_ADDR)
        return NO_ADDR;
    const uint32_t a = dsp | DSP_ADDR_HIGH;
    if (dsp == 0)
        return 0;
    if (!iav_dsp_addr_ok(a, len)) {
        printk("iav: %s 0x%x reported by the DSP lies outside the DSP area, ignored", what, unsigned(dsp));
        return 0;
    }
    return a;
}

// A 3A block the ARM side may read: in the DSP area, or whole inside the 3A data object's buffer.
bool aaa_addr_ok(uint32_t a)
{
    if (iav_dsp_addr_ok(a, AAA_BYTES))
        return true;
    const int obj = iavobj_role_obj(IAVOBJ_AAA_DATA);
    if (obj <= 0)
        return false;
    const uint64_t start = iavobj_get_bits_start(obj), limit = iavobj_get_bits_limit(obj);
    return start != 0 && a >= start && uint64_t(a) + AAA_BYTES <= limit + 1;
}

bool enc_message_whole(const uint8_t* m)
{
    return rd32(m, 0x00) == 0 && m[0x70] <= 6 && (rd32(m, 0x6c) & 0xff) <= 6 && m[0x71] <= 1;
}

bool dec_message_whole(const uint8_t* m) { return rd32(m, 0x00) == 1 && m[0x2c] <= 9; }

void refuse(const char* kind)
{
    ++refused;
    printk("iav: corrupt %s message at 0x%x refused", kind, unsigned(dram_phys(rq.current)));
}

// Counter step of a running total that restarts at 0.
uint32_t step(uint32_t now, uint32_t& total)
{
    const uint32_t n = now >= total ? now - total : now;
    total = now;
    return n;
}

void enc_close_stream();

void enc_timer_mode()
{
    if (iav_state.timer_mode_wait == 1 && enc.error_code == 0) {
        set_flg(dsp_mode_flag(), DSP_MODE_EVT_TIMER);
    } else if (iav_state.timer_mode_wait == 0) {
        printk("Illegal signal detected by DSP. Enter TIMER_MODE automatically.");
        if (iav_state.stream_started) {
            enc.over_thresh_flg = 0;
            enc.pre_state = 0;
            enc_close_stream();
        }
        if (iav_state.illegal_signal_queue > 0)
            psnd_mqueue(int16_t(iav_state.illegal_signal_queue), MSG_ILLEGAL_SIGNAL, 0, 0);
    }
    iav_state.timer_mode_wait = 2;
}

// A consumer's queue that is full misses this notice; the next one carries the count again.
bool post(int16_t queue, uint32_t msg, uint32_t arg) { return queue > 0 && psnd_mqueue(queue, msg, arg, 0) == 0; }

// A post with its trace lines: the sent line when it went, the refused one when a consumer's
// queue did not take it (nothing when there is no consumer).
bool post_told(int16_t queue, uint32_t msg, uint32_t arg, const char* sent, const char* refused)
{
    if (queue <= 0)
        return false;
    const bool ok = post(queue, msg, arg);
    if (ok && sent)
        printk("%s", sent);
    if (!ok && refused)
        printk("%s", refused);
    return ok;
}

// The encoder's end of stream: every descriptor the DSP wrote up to the one it marked as the end
// is accounted (at most one ring's worth), the consumer hears 0xffff once, and the stop waiter
// is woken.
void enc_end_of_stream(int vid)
{
    const iavobj_t* o = iavobj_get(vid);
    const uint32_t slots = o ? o->desc_count : 0;
    for (uint32_t i = 0; i < slots; i++) {
        const bits_info_t* d = iavobj_get_desc_wp(vid);
        if (!d)
            break;
        const bool eos = d->frame_num == EOS_FRAME_NUM;
        iavobj_add_encoded_frame(vid);
        if (eos)
            break;
    }
    enc.h264_pic_counter = 0;
    iav_state.stream_started = 0;
    if (const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_ENC))
        post(s->ft_queue, MSG_H264_READY, MSG_END_OF_STREAM);
    iav_evt_set(IAV_EVT_EOS);
    iav_op_mode.enc_start_pts = 0xffffffffu;
}

// The DSP left the stream without ending it: the descriptors it wrote are accounted, and the ARM
// side ends the stream with a descriptor of its own.
void enc_close_stream()
{
    const int vid = iavobj_role_obj(IAVOBJ_VID_ENC);
    const iavobj_t* o = iavobj_get(vid);
    for (uint32_t i = 0; o && i < o->desc_count; i++) {
        const bits_info_t* d = iavobj_get_desc_wp(vid);
        if (!d || bits_info_len(*d) == 0 || d->frame_num == EOS_FRAME_NUM)
            break;
        iavobj_add_encoded_frame(vid);
    }
    if (bits_info_t* d = iavobj_get_desc_wp(vid)) {
        d->frame_num = EOS_FRAME_NUM;
        d->start_addr = NO_ADDR;
        d->len_type |= BITS_INFO_NO_DATA_LEN;
    }
    enc_end_of_stream(vid);
}

// A reader that falls behind by descriptors rather than bytes (many small frames in a large bits
// buffer) would have its oldest frames overwritten without a word: the unsaved-data notice also
// goes out while fewer than VID_DESC_RESERVE descriptors are left, a second of frames (half the
// room a pre-recording keeps free, so a pre-record buffer at its limit is not taken for it).
constexpr int32_t VID_DESC_RESERVE = 30;
bool desc_ring_nearly_full(int vid)
{
    const iavobj_t* o = iavobj_get(vid);
    return o && o->desc_count > uint32_t(VID_DESC_RESERVE) &&
           iavobj_check_avail_desc(vid) >= int32_t(o->desc_count) - VID_DESC_RESERVE;
}

// Video mode, once per message: frames into the H.264 object, the consumer woken at its frame
// threshold, the memory-out warning, and the end of stream when the encoder went idle.
void enc_video_mode(uint32_t new_h264, uint32_t new_jpeg)
{
    const int vid = iavobj_role_obj(IAVOBJ_VID_ENC);
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_ENC);
    if (enc.pre_state == 0 && enc.state == 2) {
        iav_op_mode.enc_start_pts = enc.pts_value;
        post(s->ft_queue, MSG_H264_PAUSED, 0);
        enc.pre_state = 2;
    }
    if ((enc.state == 1 || enc.state == 2) && enc.error_code == 0) {
        enc.pre_state = 1;
        const bool cavlc = cavlc_encode_is_active() == 1;
        if (cavlc) {
            // The CAVLC service codes the new pictures, commits them and notifies the consumer.
            const cavlc_task_ids_t& t = cavlc_task_ids();
            if (new_h264 + new_jpeg >= 1)
                cavlc_send_request(t.queue, t.pool, CAVLC_REQ_FRAMES, new_h264 + new_jpeg, uint32_t(vid));
        } else if (vid > 0) {
            for (uint32_t i = 0; i < new_h264 + new_jpeg; i++)
                iavobj_add_encoded_frame(vid);
        }
        if (cavlc) {
            // Its notices come from the service.
        } else if (enc.h264_pic_counter > 0 && iav_state.stream_started == 0) {
            if (post(s->ft_queue, MSG_H264_READY, enc.h264_pic_counter))
                enc.h264_pic_counter = 0;
            iav_state.stream_started = 1;
        } else if (s->ft_frames > 0 && enc.h264_pic_counter >= s->ft_frames) {
            if (post(s->ft_queue, MSG_H264_READY, enc.h264_pic_counter))
                enc.h264_pic_counter = 0;
        }
        if (!cavlc && enc.jpeg_pic_counter > 0 && post(s->ft_queue, MSG_JPEG_READY, enc.jpeg_pic_counter))
            enc.jpeg_pic_counter = 0;
        if (vid > 0 && (s->mo_type == IAVOBJ_MO_BITS || s->mo_type == IAVOBJ_MO_DESC)) {
            const int32_t amount =
                s->mo_type == IAVOBJ_MO_BITS ? iavobj_check_unsaved_size(vid) : iavobj_check_avail_desc(vid);
            if ((amount >= 0 && uint32_t(amount) >= s->mo_param) || desc_ring_nearly_full(vid)) {
                if (enc.over_thresh_flg == 0 && post(s->mo_queue, MSG_H264_UNSAVED, uint32_t(amount)))
                    enc.over_thresh_flg = 1;
            } else {
                enc.over_thresh_flg = 0;
            }
        }
    } else if (enc.state == 0) {
        if (enc.pre_state != 0) {
            enc.over_thresh_flg = 0;
            enc.pre_state = 0;
            if (cavlc_encode_is_active() == 1) {
                // The service drains what is left, announces the end and sets the event.
                const cavlc_task_ids_t& t = cavlc_task_ids();
                cavlc_send_request(t.queue, t.pool, CAVLC_REQ_DRAIN, 1, uint32_t(vid));
                enc.h264_pic_counter = 0;
                iav_state.stream_started = 0;
                iav_op_mode.enc_start_pts = 0xffffffffu;
            } else {
                enc_end_of_stream(vid);
            }
        } else {
            iav_state.stream_started = 0;
        }
    }
}

// A JPEG the decoder finished (a thumbnail or a still during playback): its picture and its
// thumbnail go into the picture object as two frames, and the still code hears of both.
void dec_jpeg_into_pic_enc(uint32_t size)
{
    dec.jpeg_bits_fifo = size;
    const int pic = iavobj_role_obj(IAVOBJ_PIC_ENC);
    const iavobj_t* o = iavobj_get(pic);
    if (!o || o->bits_size <= DSP_THUMB_SPACE || size > o->bits_size - DSP_THUMB_SPACE ||
        dec.jpeg_thumbnail_size > DSP_THUMB_SPACE) {
        printk("iav: decoded JPEG of %u bytes does not fit the picture object", size);
        return;
    }
    const bits_info_t main{0, 0, o->bits_start, size << 8 | FRAME_JPEG};
    const bits_info_t thumb{0, 0, o->bits_limit - DSP_THUMB_SPACE + 1, dec.jpeg_thumbnail_size << 8 | FRAME_THUMB};
    iavobj_put_frame_desc(pic, &main);
    iavobj_put_frame_desc(pic, &thumb);
    if (const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC))
        post(s->ft_queue, MSG_JPEG_READY, 2);
}

// H.264 playback, once per message: the bytes the DSP consumed go back to the decode object,
// the player hears of each threshold's worth of decoded pictures, and of data running low.
void dec_playing(uint32_t read_pos)
{
    const int cur = iavobj_role_obj(iav_op_mode.dec_source == 0 ? IAVOBJ_VID_DEC2 : IAVOBJ_VID_DEC);
    const iavobj_t* o = iavobj_get(cur);
    const uint32_t pos = read_pos | DSP_ADDR_HIGH;
    // Only a position inside the buffer being decoded is taken over.
    if (o && o->bits_size && pos >= o->bits_start && pos <= o->bits_limit && dec.h264_bits_fifo >= o->bits_start &&
        dec.h264_bits_fifo <= o->bits_limit + 1 && pos != dec.h264_bits_fifo) {
        const uint32_t last = dec.h264_bits_fifo;
        const uint32_t used = pos > last ? pos - last : pos - o->bits_start + o->bits_limit - last + 1;
        if (used != 0)
            iavobj_dsp_update_bits_rp(cur, used);
        dec.h264_bits_fifo = pos;
    }
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_DEC);
    if (s->ft_frames > 0 && dec.decode_count >= s->ft_frames && post(s->ft_queue, MSG_H264_READY, s->ft_frames))
        dec.decode_count -= s->ft_frames;
    const int vid = iavobj_role_obj(IAVOBJ_VID_DEC);
    if (vid > 0 && (s->mo_type == IAVOBJ_MO_BITS || s->mo_type == IAVOBJ_MO_DESC)) {
        const int32_t left = s->mo_type == IAVOBJ_MO_BITS ? iavobj_check_undecoded_size(vid) : iavobj_check_avail_desc(vid);
        if (left >= 0 && uint32_t(left) <= s->mo_param)
            post(s->mo_queue, MSG_DEC_DATA_LOW, 0);
    }
}

// Decode errors: the player hears when the count grew by ten or more since it last heard.
void dec_errors()
{
    if (dec.error_status == 0 && dec.total_error_count == 0) {
        errors_told = -1;
        return;
    }
    if (dec.error_status != 0 && (errors_told < 0 || int64_t(dec.total_error_count) - errors_told >= 10)) {
        if (const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_DEC))
            post(s->ft_queue, MSG_DEC_ERRORS, 0);
        errors_told = dec.total_error_count;
    }
}

// The still encoders' memory-out check on the picture object: the unsaved amount (bytes or
// descriptors, as the consumer asked) at or over its parameter warns once until it falls below.
void pic_mem_out_check(int pic, uint32_t msg, const char* sent, const char* refused)
{
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC);
    if (pic <= 0 || (s->mo_type != IAVOBJ_MO_BITS && s->mo_type != IAVOBJ_MO_DESC))
        return;
    const int32_t amount = s->mo_type == IAVOBJ_MO_BITS ? iavobj_check_unsaved_size(pic) : iavobj_check_avail_desc(pic);
    if (amount < 0 || uint32_t(amount) < s->mo_param) {
        enc.over_thresh_flg = 0;
        return;
    }
    if (enc.over_thresh_flg != 0)
        return;
    if (post_told(s->mo_queue, msg, uint32_t(amount), sent, refused))
        enc.over_thresh_flg = 1;
}

void account(int id, uint32_t frames)
{
    if (id > 0)
        for (uint32_t i = 0; i < frames; i++)
            iavobj_add_encoded_frame(id);
}

// Motion JPEG, once per message: pictures into the picture object, the consumer woken at its
// threshold, and the end of the sequence when the encoder went idle.
void enc_mjpeg_mode(uint32_t new_jpeg)
{
    const int pic = iavobj_role_obj(IAVOBJ_PIC_ENC);
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC);
    if (enc.state == 1) {
        enc.pre_state = 1;
        account(pic, new_jpeg);
        if (s->ft_frames > 0 && enc.jpeg_pic_counter >= s->ft_frames &&
            post(s->ft_queue, MSG_MJPEG_READY, enc.jpeg_pic_counter))
            enc.jpeg_pic_counter = 0;
        pic_mem_out_check(pic, MSG_MJPEG_UNSAVED, nullptr, nullptr);
    } else if (enc.state == 0 && enc.pre_state != 0) {
        enc.pre_state = 0;
        // The pictures of the last frame and the end marker after them.
        account(pic, new_jpeg + 1);
        enc.jpeg_pic_counter = 0;
        post(s->ft_queue, MSG_MJPEG_READY, MSG_END_OF_STREAM);
        iav_evt_set(IAV_EVT_EOS);
    }
}

// An address the still code waits for (the raw picture, the picture to encode): told once per
// new address; 0xdeadbeef (none now) forgets the last one, so the same address later is news.
void still_addr_ready(uint32_t addr, uint32_t& last, uint32_t msg, bool raw)
{
    if (addr == NO_ADDR) {
        last = NO_ADDR;
        return;
    }
    if (addr == 0 || addr == last)
        return;
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC);
    if (!post_told(s->mo_queue, msg, 0, nullptr, raw ? "ERR: snd msg in jpeg encode mode" : nullptr))
        return;
    last = addr;
    if (raw)
        printk("send raw_addr_ready_msg, time = %d, addr = %X", int(iav_tick()), unsigned(addr));
    else
        printk("send yuv_enc_addr_ready_msg, time = %d", int(iav_tick()));
}

// Still pictures of a session ready: the still code hears the count at its threshold and the
// JPEG writer that data is there.
void still_data_ready(uint32_t threshold)
{
    if (threshold == 0 || enc.total_still_pic_counter < threshold)
        return;
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC);
    const uint32_t pictures = enc.total_still_pic_counter;
    if (post_told(s->ft_queue, MSG_JPEG_READY, pictures, "send IMAGE_DATA_READY at BUSY", "ERR: snd IMAGE_DATA_READY at BUSY")) {
        printk("jpeg_pic_counter = %d", int(enc.jpeg_pic_counter));
        printk("thumb_pic_counter = %d", int(enc.thumb_pic_counter));
        enc.jpeg_pic_counter = enc.thumb_pic_counter = enc.total_still_pic_counter = 0;
    }
    post_told(s->mo_queue, MSG_JPEG_DATA_READY, pictures, "send JPEG_IMAGE_DATA_READY at BUSY",
              "ERR: snd JPEG_IMAGE_DATA_READY at BUSY");
}

// Stills from the sensor, once per message: JPEGs and thumbnails into the picture object, the
// raw and YUV addresses told as they come, the pictures told at the threshold, and the session's
// end when the encoder went idle.
void enc_rjpeg_mode(uint32_t new_pics)
{
    const int pic = iavobj_role_obj(IAVOBJ_PIC_ENC);
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_PIC_ENC);
    if (enc.state == 1) {
        enc.pre_state = 1;
        account(pic, new_pics);
        pic_mem_out_check(pic, MSG_STILL_UNSAVED, "send IMAGE_UNSAVED_OVER_THRESHOLD", "ERR: snd IMAGE_UNSAVED_OVER_THRESHOLD");
        still_addr_ready(enc.raw_pic_addr, iav_op_mode.last_raw_addr, MSG_RAW_READY, true);
        still_addr_ready(enc.encode_y_pic_addr, iav_op_mode.last_yuv_addr, MSG_YUV_READY, false);
        still_data_ready(s->ft_frames);
    } else if (enc.state == 0 && new_pics > 0) {
        enc.pre_state = 1;
        account(pic, new_pics);
        still_addr_ready(enc.encode_y_pic_addr, iav_op_mode.last_yuv_addr, MSG_YUV_READY, false);
        still_data_ready(1);
    } else if (enc.state == 0 && enc.pre_state != 0) {
        iav_state.stream_started = 0;
        printk("ENC_IDLE_STATE");
        enc.pre_state = 0;
        account(pic, new_pics + 1); // the end marker
        enc.jpeg_pic_counter = enc.thumb_pic_counter = enc.total_still_pic_counter = 0;
        post_told(s->ft_queue, MSG_JPEG_READY, MSG_END_OF_STREAM, "send IMAGE_DATA_READY (EOS)",
                  "ERR: snd IMAGE_DATA_READY (EOS)");
        post_told(s->mo_queue, MSG_RJPEG_COMPLETE, 0, nullptr, "ERR: snd RJPEG_SESSION_COMPLETE");
    }
}

// The video player's PTS windows: each tells the player once when the decoded PTS enters it.
void dec_pts_windows(uint32_t pts)
{
    static constexpr uint32_t MSG[2] = {MSG_PTS_WINDOW1, MSG_PTS_WINDOW2};
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_DEC);
    for (int i = 0; i < 2; i++) {
        pts_window_t& w = pts_window[i];
        if (w.active && pts >= w.low && pts <= w.high && post(s->ft_queue, MSG[i], 0))
            w.active = false;
    }
}

} // namespace

void iav_msg_queue_init(uint32_t msg_size, uint32_t queue_size, uint8_t* start)
{
    rq.msg_size = msg_size;
    rq.queue_size = queue_size;
    rq.start = start;
    rq.current = start;
    rq.end = start && queue_size ? start + queue_size - 1 : nullptr; // no queue before the first boot
}

const iav_result_queue_t& iav_result_queue() { return rq; }
uint32_t iav_result_first_word() { return rq.start ? rd32(rq.start, 0) : 0xffffffffu; }
void iav_result_mark_first_word()
{
    if (rq.start)
        std::memset(rq.start, 0xff, 4);
}
void iav_result_restart() { rq.current = rq.start; }
uint32_t iav_msg_refused() { return refused; }

void iav_msg_copies_reset(bool e, bool d)
{
    if (e) {
        enc = iav_enc_copy_t{};
        enc.state = ENC_UNKNOWN_STATE;
    }
    if (d) {
        dec = iav_dec_copy_t{};
        dec.state = DEC_UNKNOWN_STATE;
        pts_window[0] = pts_window[1] = pts_window_t{};
        audio_start = audio_start_t{};
    }
}

int iav_enc_msg_handler(int, int)
{
    if (!rq.current)
        return 0;
    const uint8_t* m = rq.current;
    inv_d_cache_region(m, rq.msg_size);
    if (!enc_message_whole(m)) {
        refuse("encode");
        advance();
        return 0;
    }
    loc_cpu();
    const uint8_t prev_mode = enc.prev_encode_op_mode;
    enc.pts_value = rd32(m, 0x74);
    enc.fade_in_out_gain = rd32(m, 0x7c);
    enc.encode_op_mode = uint8_t(rd32(m, 0x6c));
    enc.state = m[0x70];
    enc.capture_state = m[0x71];
    enc.num_cmds = rd32(m, 0x0c);
    enc.error_code = rd32(m, 0x78);
    const uint32_t total = rd32(m, 0x60);
    if (total == 0) {
        enc.total_pic_encoded_h264_mode = 0;
        enc.h264_pic_counter = 0;
    }
    const uint32_t new_h264 = step(total, enc.total_pic_encoded_h264_mode);
    enc.h264_pic_counter += new_h264;
    // A still session begins: its counts start from nothing.
    if (iav_state.stream_started == 0 && enc.encode_op_mode == OP_RJPEG &&
        (prev_mode == OP_VIDEO || prev_mode == OP_TIMER || enc.state == 1)) {
        iav_state.stream_started = 1;
        enc.total_still_pic_counter = 0;
        enc.total_pic_encoded_jpeg_mode = enc.jpeg_pic_counter = 0;
        enc.total_thumbnail_encoded_jpeg_mode = enc.thumb_pic_counter = 0;
        iav_op_mode.last_raw_addr = iav_op_mode.last_yuv_addr = NO_ADDR;
    }
    enc.prev_encode_op_mode = enc.encode_op_mode;
    const uint32_t new_jpeg = step(rd32(m, 0x64), enc.total_pic_encoded_jpeg_mode);
    enc.jpeg_pic_counter += new_jpeg;
    const uint32_t new_thumb = step(rd32(m, 0x68), enc.total_thumbnail_encoded_jpeg_mode);
    enc.thumb_pic_counter += new_thumb;
    enc.total_still_pic_counter = enc.jpeg_pic_counter + enc.thumb_pic_counter;
    enc.raw_pic_width = rd32(m, 0x1c);
    enc.raw_pic_height = rd32(m, 0x20);
    enc.raw_pic_pitch = rd32(m, 0x24);
    const uint32_t pic_bytes = enc.raw_pic_pitch * enc.raw_pic_height;
    enc.raw_pic_addr = reported_addr(rd32(m, 0x38), pic_bytes, "raw_pic_addr");
    enc.thumbnail_pic_y_addr = reported_addr(rd32(m, 0x3c), 1, "thumbnail_pic_y_addr");
    enc.thumbnail_pic_uv_addr = reported_addr(rd32(m, 0x40), 1, "thumbnail_pic_uv_addr");
    enc.thumbnail_pic_y_pitch = rd32(m, 0x44);
    enc.encode_y_pic_addr = reported_addr(rd32(m, 0x48), 1, "encode_y_pic_addr");
    enc.encode_uv_pic_addr = reported_addr(rd32(m, 0x4c), 1, "encode_uv_pic_addr");
    enc.encode_yuv_pitch = rd32(m, 0x50);
    enc.preview_y_pic_addr = reported_addr(rd32(m, 0x54), 1, "preview_y_pic_addr");
    enc.preview_uv_pic_addr = reported_addr(rd32(m, 0x58), 1, "preview_uv_pic_addr");
    enc.preview_yuv_pitch = rd32(m, 0x5c);
    const uint32_t aaa = rd32(m, 0x10);
    unl_cpu();
    // The audio side restarts two messages after a resumed recording armed it.
    if (iav_state.audio_start_stage == 2) {
        iav_audio_restart();
        iav_state.audio_start_stage = 0;
    } else if (iav_state.audio_start_stage == 1) {
        iav_state.audio_start_stage = 2;
    }
    // The 3A buffer: invalidated before it is read, and taken over only when it lies in the DSP
    // area or whole inside the 3A data object's buffer.
    if (enc.aaa_data_fifo && aaa_addr_ok(enc.aaa_data_fifo))
        inv_d_cache_region(dram_virt(enc.aaa_data_fifo), AAA_BYTES);
    if (aaa != NO_ADDR) {
        const uint32_t a = aaa == 0 ? 0 : aaa | DSP_ADDR_HIGH;
        if (a && !aaa_addr_ok(a))
            printk("iav: aaa_data_fifo 0x%x reported by the DSP lies outside the DSP area, ignored", unsigned(aaa));
        if (a && aaa_addr_ok(a)) {
            prev_aaa_fifo = enc.aaa_data_fifo;
            enc.aaa_data_fifo = a;
            enc.aaa_data_size = rd32(m, 0x14);
        }
    }
    switch (enc.encode_op_mode) {
    case 1:
        if (iav_state.timer_mode_wait == 2)
            iav_state.timer_mode_wait = 0;
        enc_video_mode(new_h264, new_jpeg);
        break;
    case OP_MJPEG:
        enc_mjpeg_mode(new_jpeg);
        break;
    case OP_RJPEG:
        enc_rjpeg_mode(new_jpeg + new_thumb);
        break;
    case 6:
        enc_timer_mode();
        break;
    default:
        break;
    }
    advance();
    return int(new_h264);
}

int iav_dec_msg_handler()
{
    if (!rq.current)
        return 0;
    const uint8_t* m = rq.current;
    inv_d_cache_region(m, rq.msg_size);
    if (!dec_message_whole(m)) {
        refuse("decode");
        advance();
        return 0;
    }
    loc_cpu();
    dec.num_cmds = rd32(m, 0x0c);
    dec.latest_clock_counter = rd32(m, 0x10);
    dec.latest_pts = rd32(m, 0x14);
    dec.yuv422_y_addr = reported_addr(rd32(m, 0x1c), 1, "yuv422_y_addr");
    dec.yuv422_uv_addr = reported_addr(rd32(m, 0x20), 1, "yuv422_uv_addr");
    const uint8_t state = m[0x2c];
    dec.error_status = rd32(m, 0x30);
    dec.total_error_count = rd32(m, 0x34);
    dec.jpeg_thumbnail_size = rd32(m, 0x3c);
    dec.jpeg_rescale_pitch = rd32(m, 0x40);
    dec.jpeg_rescale_width = uint16_t(rd32(m, 0x44));
    dec.jpeg_rescale_height = uint16_t(rd32(m, 0x44) >> 16);
    dec.jpeg_rescale_y_addr = reported_addr(rd32(m, 0x48), 1, "jpeg_rescale_y_addr");
    dec.jpeg_rescale_uv_addr = reported_addr(rd32(m, 0x4c), 1, "jpeg_rescale_uv_addr");
    dec.jpeg_y_addr = reported_addr(rd32(m, 0x50), 1, "jpeg_y_addr");
    dec.jpeg_uv_addr = reported_addr(rd32(m, 0x54), 1, "jpeg_uv_addr");
    dec.jpeg_pitch = rd32(m, 0x58);
    dec.jpeg_width = rd32(m, 0x5c);
    dec.jpeg_height = rd32(m, 0x60);
    dec.state = state;
    bool jpeg_decoded = false;
    if (state == 0) {
        dec.decoded_pic_number = rd32(m, 0x38);
        if (dec.pre_state == 1) {
            dec.decode_count = 0;
            dec.decoded_pic_number = 0;
            dec.jpeg_frame_count = 0;
        }
        dec.pre_state = 0;
    } else if (state == 1) {
        if (dec.pre_state == 5)
            dec.jpeg_frame_count = 0;
        dec.pre_state = 1;
        const uint32_t frames = rd32(m, 0x18);
        jpeg_decoded = frames - dec.jpeg_frame_count == 1;
        dec.jpeg_frame_count = frames;
        const uint32_t n = rd32(m, 0x38);
        dec.decode_count += n >= dec.decoded_pic_number ? n - dec.decoded_pic_number : n;
        dec.decoded_pic_number = n;
    } else if (state == 5) {
        dec.decoded_pic_number = rd32(m, 0x38);
        dec.pre_state = 5;
        dec.jpeg_frame_count = rd32(m, 0x18);
        jpeg_decoded = rd32(m, 0x64) - dec.jpeg_capture_count == 1;
        dec.jpeg_capture_count = rd32(m, 0x64);
    }
    unl_cpu();
    dec_errors();
    if (audio_start.armed && dec.latest_pts >= audio_start.start &&
        uint64_t(dec.latest_pts) <= uint64_t(audio_start.start) + audio_start.range) {
        audio_start.armed = false;
        iav_audio_out_start();
    }
    if (jpeg_decoded)
        dec_jpeg_into_pic_enc(rd32(m, 0x28));
    if (state == 1) {
        dec_playing(rd32(m, 0x24));
        dec_pts_windows(dec.latest_pts);
    }
    advance();
    return 0;
}

namespace {
bool in_mode(uint32_t mode) { return iav_op_mode.operation_mode == mode; }
} // namespace

uint32_t iav_get_operation_mode() { return iav_op_mode.operation_mode & 0xff; }
uint32_t iav_get_enc_op_mode() { return enc.encode_op_mode; }
uint32_t iav_get_enc_state() { return enc.state; }
uint32_t iav_get_dec_state() { return dec.state; }
uint32_t iav_get_capture_state()
{
    loc_cpu();
    const uint32_t v = enc.capture_state;
    unl_cpu();
    return v;
}
uint32_t iav_get_prev_aaa_fifo() { return in_mode(IAV_ENCODE_MODE) ? prev_aaa_fifo : 0; }
uint32_t iav_get_dec_pts_raw() { return dec.latest_pts; }
int32_t iav_get_dec_latest_pts() { return in_mode(IAV_DECODE_MODE) ? int32_t(dec.latest_pts) : -1; }
int32_t iav_get_decoded_pic_number() { return in_mode(IAV_DECODE_MODE) ? int32_t(dec.decoded_pic_number) : -1; }

int iav_get_dec_pts_clock(uint32_t* pts, uint32_t* clock)
{
    if (!in_mode(IAV_DECODE_MODE))
        return int(iav_op_mode.operation_mode);
    loc_cpu();
    *pts = dec.latest_pts;
    *clock = dec.latest_clock_counter;
    unl_cpu();
    return 0;
}

uint32_t iav_get_raw_pic_addr() { return in_mode(IAV_ENCODE_MODE) ? enc.raw_pic_addr : 0; }

namespace {
template <typename F>
int enc_fill(F f)
{
    if (!in_mode(IAV_ENCODE_MODE))
        return int(iav_op_mode.operation_mode);
    loc_cpu();
    f();
    unl_cpu();
    return 0;
}
template <typename F>
int dec_fill(F f)
{
    if (!in_mode(IAV_DECODE_MODE))
        return int(iav_op_mode.operation_mode);
    loc_cpu();
    f();
    unl_cpu();
    return 0;
}
} // namespace

int iav_get_thumbnail_info(uint32_t* y, uint32_t* uv, uint32_t* pitch)
{
    return enc_fill([&] {
        *y = enc.thumbnail_pic_y_addr;
        *uv = enc.thumbnail_pic_uv_addr;
        *pitch = enc.thumbnail_pic_y_pitch;
    });
}
uint32_t iav_get_total_h264_encoded() { return in_mode(IAV_ENCODE_MODE) ? enc.total_pic_encoded_h264_mode : 0; }
uint32_t iav_get_total_jpeg_encoded()
{
    return in_mode(IAV_ENCODE_MODE) ? enc.total_pic_encoded_jpeg_mode + enc.total_thumbnail_encoded_jpeg_mode : 0;
}
int iav_get_encode_yuv_info(uint32_t* y, uint32_t* uv, uint32_t* pitch)
{
    return enc_fill([&] {
        *y = enc.encode_y_pic_addr;
        *uv = enc.encode_uv_pic_addr;
        *pitch = enc.encode_yuv_pitch;
    });
}
int iav_get_preview_yuv_info(uint32_t* y, uint32_t* uv, uint32_t* pitch)
{
    return enc_fill([&] {
        *y = enc.preview_y_pic_addr;
        *uv = enc.preview_uv_pic_addr;
        *pitch = enc.preview_yuv_pitch;
    });
}
uint32_t iav_get_enc_pts() { return in_mode(IAV_ENCODE_MODE) ? enc.pts_value : 0; }
uint32_t iav_get_enc_start_pts() { return in_mode(IAV_ENCODE_MODE) ? iav_op_mode.enc_start_pts : 0; }
int iav_get_jpeg_decode_info(uint32_t* y, uint32_t* uv, uint32_t* pitch, uint32_t* w, uint32_t* h)
{
    return dec_fill([&] {
        *y = dec.jpeg_y_addr;
        *uv = dec.jpeg_uv_addr;
        *pitch = dec.jpeg_pitch;
        *w = dec.jpeg_width;
        *h = dec.jpeg_height;
    });
}
int iav_get_jpeg_rescale_info(uint32_t* pitch, uint16_t* w, uint16_t* h, uint32_t* y, uint32_t* uv)
{
    if (!in_mode(IAV_DECODE_MODE) || dec.jpeg_rescale_pitch == 0xffffffffu)
        return -1;
    loc_cpu();
    *pitch = dec.jpeg_rescale_pitch;
    *w = dec.jpeg_rescale_width;
    *h = dec.jpeg_rescale_height;
    *y = dec.jpeg_rescale_y_addr;
    *uv = dec.jpeg_rescale_uv_addr;
    unl_cpu();
    return 0;
}
uint32_t iav_get_dec_total_errors() { return in_mode(IAV_DECODE_MODE) ? dec.total_error_count : 0; }
int iav_get_raw_pic_info(uint32_t* addr, uint32_t* pitch, uint32_t* w, uint32_t* h)
{
    return enc_fill([&] {
        *addr = enc.raw_pic_addr;
        *pitch = enc.raw_pic_pitch;
        *w = enc.raw_pic_width;
        *h = enc.raw_pic_height;
    });
}
int iav_get_thumbnail_addr(uint32_t* y, uint32_t* uv)
{
    return enc_fill([&] {
        *y = enc.thumbnail_pic_y_addr;
        *uv = enc.thumbnail_pic_uv_addr;
    });
}
uint32_t iav_get_fade_gain() { return in_mode(IAV_ENCODE_MODE) ? enc.fade_in_out_gain : 0; }
int iav_get_yuv422_addr(uint32_t* y, uint32_t* uv)
{
    return dec_fill([&] {
        *y = dec.yuv422_y_addr;
        *uv = dec.yuv422_uv_addr;
    });
}

const iav_enc_copy_t& iav_enc_copy() { return enc; }
const iav_dec_copy_t& iav_dec_copy() { return dec; }

int iav_bind_object(int role, int id)
{
    const iavobj_t* o = iavobj_get(id);
    switch (role) {
    case IAVOBJ_VID_DEC:
    case IAVOBJ_VID_DEC2:
        bound[role] = id;
        if (o && (role == IAVOBJ_VID_DEC2 || iav_op_mode.dec_source != 0)) {
            loc_cpu();
            dec.h264_bits_fifo = o->bits_start;
            dec.bits_fifo_length = o->bits_size;
            unl_cpu();
        }
        return 0;
    case IAVOBJ_PIC_DEC:
        bound[role] = id;
        if (o)
            dec.jpeg_bits_fifo = o->bits_start;
        return 0;
    case IAVOBJ_AAA_DATA:
        bound[role] = id;
        if (o) {
            loc_cpu();
            enc.aaa_data_fifo = o->bits_start;
            enc.aaa_data_size = AAA_BYTES;
            prev_aaa_fifo = o->bits_start;
            unl_cpu();
        }
        return 0;
    case IAVOBJ_VID_ENC:
    case IAVOBJ_AUD_ENC:
    case IAVOBJ_PIC_ENC:
    case IAVOBJ_AUD_DEC:
    case IAVOBJ_ROLE_STORED:
        bound[role] = id;
        return 0;
    default:
        return -1;
    }
}

int iav_detect_enc_busy()
{
    printk("detect ENC_BUSY_STATE");
    const int vid = iavobj_role_obj(IAVOBJ_VID_ENC);
    if (bits_info_t* d = iavobj_get_desc_wp(vid)) {
        d->len_type |= BITS_INFO_NO_DATA_LEN;
        d->start_addr = NO_ADDR;
        iavobj_add_encoded_frame(vid);
    }
    loc_cpu();
    enc.h264_pic_counter = 0;
    enc.total_pic_encoded_h264_mode = 0;
    enc.pre_state = 0;
    iav_state.stream_started = 0;
    iav_op_mode.enc_start_pts = 0xffffffffu;
    unl_cpu();
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_VID_ENC);
    if (s->ft_queue <= 0)
        return vid;
    return psnd_mqueue(s->ft_queue, MSG_H264_READY, MSG_END_OF_STREAM, 0) == 0 ? 0 : -1;
}

void iav_set_dec_source(uint32_t value) { iav_op_mode.dec_source = value; }

void iav_set_pts_notify1(uint32_t centre, uint32_t margin, int active)
{
    loc_cpu();
    pts_window[0] = {centre > margin ? centre - margin : 0, uint32_t(std::min<uint64_t>(uint64_t(centre) + margin, 0xffffffffu)),
                     active != 0};
    unl_cpu();
}

void iav_set_pts_notify2(uint32_t start, uint32_t length, int active)
{
    constexpr uint32_t LEAD = 100;
    const uint32_t low = start > LEAD ? start - LEAD : 0;
    const uint64_t high = uint64_t(start) + length;
    loc_cpu();
    pts_window[1] = {low, uint32_t(std::min<uint64_t>(high > LEAD ? high - LEAD : 0, 0xffffffffu)), active != 0};
    unl_cpu();
}

void iav_arm_audio_resume()
{
    loc_cpu();
    iav_state.audio_start_stage = 1;
    unl_cpu();
}

void iav_arm_audio_start_pts(uint32_t start, uint32_t range)
{
    loc_cpu();
    audio_start = {start, range, true};
    unl_cpu();
}

int iav_audio_space_check()
{
    const int id = iavobj_role_obj(IAVOBJ_AUD_DEC);
    if (id <= 0)
        return 0;
    const iavobj_sync_t* s = iavobj_sync(IAVOBJ_AUD_DEC);
    if (s->mo_type != IAVOBJ_MO_DESC)
        return id;
    const int32_t filled = iavobj_check_avail_desc(id);
    if (filled > int32_t(s->mo_param))
        return filled;
    // The queue's own calls print why a message did not go.
    if (sns_ctx())
        isnd_mqueue(s->mo_queue, MSG_AUDIO_SPACE, uint32_t(filled), 0);
    else
        psnd_mqueue(s->mo_queue, MSG_AUDIO_SPACE, uint32_t(filled), 0);
    return 0;
}
