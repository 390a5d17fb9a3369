/*
 * Picks the next compressed audio frame for the decoder and drops or repeats one to stay with the
 * video; on the encoder's side it fills and commits descriptors. adec_next_frame refuses until the
 * first video PTS is known, goes through first_sync until audio has met video, then serves a
 * pending skip, a pending repeat or a plain fetch, in that order. A returned frame's descriptor
 * stays at the read pointer until adec_release_desc. The last copied PTS is kept at file level,
 * outside adec_sync_t, so adec_sync_reset leaves it alone and adec_clear_last_pts clears it.
 */
#include "src/mw/audio/audio_sync.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_sys.h"

namespace {

uint32_t g_last_desc_pts = 0;
bool g_have_last = false;

bool take(int obj, adec_sync_t& s, adec_frame_t* f, bits_info_t** out)
{
    (void)s;
    (void)f;
    *out = iavobj_get_desc_rp(obj);
    return *out != nullptr;
}

// A frame of length 0 is released and reported.
bool empty_frame(int obj, adec_frame_t* f)
{
    if (f->length != 0)
        return false;
    printk("Error Audio Bitstream Size !!!!");
    dly_tsk(1);
    adec_clear_frame(f);
    iavobj_update_desc_rp(obj);
    return true;
}

// A descriptor of its own with frame number -1 ends the stream, and so does the demuxers' way:
// their last frame, which still carries data, has frame type 1.
constexpr uint32_t DESC_TYPE_LAST = 1;
bool is_end(const bits_info_t& d) { return d.frame_num == 0xffffffffu; }
bool is_last(const bits_info_t& d) { return is_end(d) || (d.len_type & 0xffu) == DESC_TYPE_LAST; }

int first_sync(adec_sync_t& s, int obj, adec_frame_t* f)
{
    // An attempt is spent on each frame that is too old and also on each poll that finds no
    // descriptor.
    for (int i = 0; i < ADEC_SYNC_ATTEMPTS; ++i) {
        bits_info_t* d = nullptr;
        if (!take(obj, s, f, &d))
            continue;
        adec_copy_desc(s, f, *d);
        s.last_valid_pts = f->pts;
        if (s.finished || is_end(*d)) {
            // The end of the stream reached before audio met video: nothing to play.
            s.synced = false;
            audio_sys().eos_flag = 1;
            s.finished = true;
            return is_end(*d) ? -1 : 0;
        }
        // Audio older than the first picture is released: with first_video_pts 9000 a frame at
        // 7080 goes, while one at 9000 is kept and gives av_offset 0.
        if (s.first_video_pts > f->pts) {
            iavobj_update_desc_rp(obj);
            continue;
        }
        audio_sys().av_offset = f->pts - s.first_video_pts;
        s.synced = true;
        return 0;
    }
    printk("audio can't sync with video in 100 audio frames ");
    return -1;
}

// Skip (drop one frame) and repeat (play one twice) share the loop; repeat keeps the frame.
int correct(adec_sync_t& s, int obj, adec_frame_t* f, bool repeat)
{
    const char* empty_msg = repeat ? "[Repeat]ADEC PCM Empty, Get IAV Desc Error" : "ADEC PCM Empty, Get IAV Desc Error";
    for (int i = 0; i < ADEC_SYNC_ATTEMPTS; ++i) {
        bits_info_t* d = nullptr;
        if (!take(obj, s, f, &d)) {
            adec_clear_frame(f);
            if (!s.end_of_input)
                printk("%s", empty_msg);
            continue;
        }
        adec_copy_desc(s, f, *d);
        if (empty_frame(obj, f))
            continue;
        // The end is handed out even when a skip was asked for, since dropping it would lose the
        // end mark.
        if (f->end_mark || is_end(*d)) {
            (repeat ? s.repeat_req : s.skip_req) = 0;
            s.last_valid_pts = f->pts;
            return 0;
        }
        if (repeat) {
            s.repeat_req = 0;
            s.repeated = true;
            s.last_valid_pts = f->pts;
            return 0;
        }
        // The skip counts as done once this frame is released, so a missing or empty successor
        // returns -1 without another skip on the next call.
        iavobj_update_desc_rp(obj);
        s.skip_req = 0;
        d = iavobj_get_desc_rp(obj);
        if (d == nullptr) {
            adec_clear_frame(f);
            if (!s.end_of_input)
                printk("[SkipFrame]ADEC PCM Empty, Get IAV Desc Error");
            return -1;
        }
        adec_copy_desc(s, f, *d);
        if (empty_frame(obj, f))
            return -1;
        s.last_valid_pts = f->pts;
        return 0;
    }
    printk(repeat ? "[AVSYNC] ADEC Repeat 100 Frames A/V Sync Failed" : "[AVSYNC] ADEC Skip 100 Frames A/V Sync Failed");
    return -1;
}

} // namespace

void adec_sync_reset(adec_sync_t& s)
{
    // frame_ticks outlives the reset; first_video_pts goes back to all ones, so adec_next_frame
    // returns -1 until it is set again.
    const uint32_t ticks = s.frame_ticks;
    s = adec_sync_t{};
    s.frame_ticks = ticks;
}

void adec_clear_last_pts()
{
    g_last_desc_pts = 0;
    g_have_last = false;
}

void adec_clear_frame(adec_frame_t* f) { *f = adec_frame_t{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0, 0}; }

void adec_copy_desc(const adec_sync_t& s, adec_frame_t* f, const bits_info_t& d)
{
    f->word0 = d.frame_num;
    f->pts = d.pts;
    f->addr = d.start_addr;
    f->length = bits_info_no_data(d) ? 0 : bits_info_len(d);
    f->type = d.len_type & 0x7;
    f->end_mark = is_last(d);
    // The difference is unsigned, so a PTS that steps back also counts as drift. With frame_ticks
    // 1920 and a last PTS of 9600, 11520 passes silently and 11521 is reported.
    if (g_have_last && d.pts - g_last_desc_pts > s.frame_ticks && !f->end_mark)
        printk(" APTS from IAV Drift[%u,%u]", d.pts, g_last_desc_pts);
    g_last_desc_pts = d.pts;
    g_have_last = true;
}

int adec_release_desc(int obj) { return iavobj_update_desc_rp(obj); }

int adec_next_frame(adec_sync_t& s, int obj, adec_frame_t* f)
{
    if (s.first_video_pts == 0xffffffffu) {
        adec_clear_frame(f);
        printk("[ADEC] First Valid Video PTS unknown");
        return -1;
    }
    if (!s.synced)
        return first_sync(s, obj, f);
    if (s.skip_req)
        return correct(s, obj, f, false);
    if (s.repeat_req)
        return correct(s, obj, f, true);
    bits_info_t* d = iavobj_get_desc_rp(obj);
    if (d == nullptr) {
        adec_clear_frame(f);
        if (!s.end_of_input)
            printk("[Normal]ADEC PCM Empty, Get IAV Desc Error");
        return -1;
    }
    adec_copy_desc(s, f, *d);
    // An end-marked frame skips the length check, because it may carry no data and must still
    // reach the caller.
    if (!f->end_mark && empty_frame(obj, f))
        return -1;
    s.last_valid_pts = f->pts;
    return 0;
}

bits_info_t* aenc_get_desc(int obj, uint32_t* bits_addr)
{
    bits_info_t* d = iavobj_get_desc_wp(obj);
    if (d == nullptr) {
        printk("AENC PCM FULL, Get Desriptor from IAV Failed.....");
        return nullptr;
    }
    const uint32_t piece = iavobj_get_desc_bitsbuf(obj);
    d->start_addr = piece;
    *bits_addr = piece;
    return d;
}

int aenc_commit_desc(int obj, bits_info_t* d, uint32_t frame_no, uint32_t bytes)
{
    d->frame_num = frame_no;
    // The length sits above the low byte, which is preserved: 384 bytes with a low byte of 1 give
    // 0x18001.
    d->len_type = (bytes << 8) | (d->len_type & 0xff);
    return iavobj_update_desc_wp(obj);
}

int aenc_eos_desc(int obj)
{
    uint32_t piece = 0;
    bits_info_t* d = aenc_get_desc(obj, &piece);
    if (d == nullptr)
        return 0;
    // The all-ones frame number is what is_end tests when the stream is read.
    d->frame_num = 0xffffffffu;
    d->len_type |= 0xffffff00u;
    iavobj_update_desc_wp(obj);
    return 0;
}
