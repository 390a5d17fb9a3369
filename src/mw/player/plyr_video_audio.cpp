// The movie's sound, run by the video pipe's controller in the flow-control task: the decoder's
// settings from the movie, the start in step with the picture (the decoder drops what comes
// before the picture's first frame), the stop, and the frame-rate decision.
#include "src/mw/player/plyr_video_audio.h"

#include <cmath>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/mw_glue.h"
#include "src/mw/player/plyr_hdmi_audio.h"
#include "src/mw/player/plyr_video_feed.h"
#include "src/mw/player/sound_pipe.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"

namespace {

// A PCM track whose block field has this value gets codec type 0 from pv_audio_codec_type; other
// block values get 0x70.
constexpr uint32_t NO_AUDIO_BLOCK_PCM = 0x400;
constexpr int START_POLLS = 1000;
// The decoder's pieces are 4096, 3072, 2560, 2048, 1024 or 960 bytes by codec: the audio object
// is a whole number of each.
constexpr uint32_t PIECE_LCM = 61440;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The structure starts zeroed, so fields the display command does not fill read as 0.
disp_vout_dev_t device(int vout)
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(vout), a(&dev));
    return dev;
}

} // namespace

uint32_t pv_hdmi_coding(const sound_dec_params_t& p) { return p.b[4] == 7 ? 0xb : 0; }

void pv_hdmi_audio_rate(plyr_video_ctx_t* v, uint32_t rate)
{
    plyr_hdmi_audio_set(v->c.hdmi, pv_hdmi_coding(v->c.audio_params), rate);
}

void pv_hdmi_audio_idle(plyr_video_ctx_t* v)
{
    if (v->c.reset_count == 0)
        pv_hdmi_audio_rate(v, PLYR_HDMI_AUDIO_IDLE.rate);
    else
        plyr_hdmi_audio_reset(v->c.hdmi);
}

// Segments without media information are passed over like silent ones. pv_audio_settings falls
// back to the open movie when this finds none.
const fmt_movie_t* pv_audio_media(const plyr_video_ctx_t* v)
{
    const pv_demux_t& d = v->d;
    for (int32_t k = 0; k < d.seg_count; ++k) {
        const fmt_movie_t* m = d.seg[k].info;
        if (m && m->atype != FMT_ATYPE_NONE)
            return m;
    }
    return nullptr;
}

// A tag without a case of its own, FMT_ATYPE_NONE included, gets 0x20, so callers must test for
// sound separately.
uint8_t pv_audio_codec_type(uint32_t tag, uint32_t block)
{
    switch (tag) {
    case FMT_ATYPE_IMA_ADPCM:
        return 0x60;
    case FMT_ATYPE_PCM:
        return block == NO_AUDIO_BLOCK_PCM ? 0 : 0x70;
    case FMT_ATYPE_AC3:
        return 0x50;
    default:
        return 0x20;
    }
}

uint8_t pv_audio_clock_code(uint32_t rate)
{
    static constexpr uint8_t CODE[15] = {6, 7, 0, 1, 8, 9, 10, 2, 3, 11, 12, 13, 4, 5, 14};
    // The index is preset to 0xff so that, if the rate lookup leaves it alone, the range check
    // below fails and the answer is code 0.
    uint8_t cfg[2] = {0xff, 0};
    aucodec_get_sr_config(rate, cfg);
    return cfg[0] < sizeof CODE ? CODE[cfg[0]] : 0;
}

// Each constant is the samples in a frame times 90000: 1024 by default, 1536 for AC-3 and 2041 for
// IMA ADPCM. The division rounds down, so 1024 samples at 44100 Hz give 2089 ticks. No sound or a
// zero rate answers 1 before any division.
uint32_t pv_audio_frame_ticks(uint32_t tag, uint32_t rate)
{
    if (tag == FMT_ATYPE_NONE || rate == 0)
        return 1;
    if (tag == FMT_ATYPE_AC3)
        return 138240000u / rate;
    if (tag == FMT_ATYPE_IMA_ADPCM)
        return 183690000u / rate;
    return 92160000u / rate;
}

pv_rate_check_t pv_rate_check(double fps, uint8_t rate, bool interlaced)
{
    float source = float(fps);
    // Rates up to 30.1 are doubled to compare with the output's field or progressive rate: 25 fps
    // becomes 50 and matches a progressive 50 output exactly.
    if (source <= 30.1f)
        source *= 2;
    // Rate bytes 0 and 1 stand for 29.97 and 59.94; other values are the rate itself.
    float output = rate == 0 ? float(29.97002997) : rate == 1 ? float(59.94005994) : float(rate);
    if (interlaced)
        output *= 2;
    const float d = source - output;
    // Differences above 4 are left to the DSP: making both rates equal keeps mode and ratio 0. The
    // wider test must come first. 24 fps on interlaced 29.97 compares 48 with 59.94 and lands
    // here; 27.5 fps compares 55 with 59.94 and lands in the next branch.
    if (std::fabs(d) > 5) {
        printk("NTSC <-> PAL, ucode auto drop/repeat frames");
        source = output;
    } else if (std::fabs(d) > 4) {
        printk("27.5 fps. ucode auto drop/repeat frames");
        source = output;
    }
    pv_rate_check_t r{0, 0, source, output};
    // The ratio is the output rate over the difference, rounded down: 59 fps on progressive 60
    // gives mode 2 and 60 / 1 = 60. Equal rates enter neither branch, so the divisor is not zero.
    if (source < output) {
        r.mode = 2;
        r.ratio = uint32_t(output / (output - source));
    } else if (source > output) {
        r.mode = 1;
        r.ratio = uint32_t(output / (source - output));
    }
    printk("Source = %.02f, device = %.02f, audio up_down sample = %d", double(r.source), double(r.output),
           int(r.ratio));
    return r;
}

// Only output 0 is compared. Without a movie or a usable frame rate the earlier mode and ratio
// stay. pv_audio_settings copies the mode, so a check run after it does not reach those settings.
void plyr_video_check_rates(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    const fmt_movie_t* m = c.media;
    if (!m || m->vrate == 0 || m->vscale == 0)
        return;
    const disp_vout_dev_t dev = device(0);
    const pv_rate_check_t r = pv_rate_check(double(m->vrate) / double(m->vscale), dev.frame_rate, dev.scan == 1);
    c.resample_mode = r.mode;
    c.resample_ratio = r.ratio;
}

void pv_audio_settings(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    audio_dec_cfg_t& r = c.audio_cfg;
    // Cleared before the movie is looked for, so nothing of an earlier movie remains even when
    // there is none to read.
    r = {};
    // A play list whose first entries are silent plays its later sound as that sound is coded.
    const fmt_movie_t* sound = pv_audio_media(v);
    const fmt_movie_t* m = sound ? sound : c.media;
    if (!m)
        return;
    r.codec_type = pv_audio_codec_type(m->atype, m->frmsz_a);
    if (r.codec_type == 0x60)
        r.adpcm_block_samples = m->frmsz_a;
    r.pcm_form = 0; // frames stay with their time stamps: the decoder meets the picture
    // Zero fields in the movie's header take defaults here and below: 48000 Hz, 2 channels, 128000
    // for the decoder parameter and 16 bits.
    r.sample_rate = m->srate ? m->srate : 48000;
    r.pp_rate = r.sample_rate;
    r.pp_mode = c.resample_mode;
    r.channels = uint8_t(m->channels ? m->channels : 2);
    r.dec_param = m->abits_rate ? m->abits_rate : 128000;
    r.sample_width = uint8_t(m->abits_per_sample ? m->abits_per_sample : 16);
    const sound_dec_params_t& p = c.audio_params;
    std::copy(p.b, p.b + sizeof r.ac3_bytes, r.ac3_bytes);
    r.ac3_a = p.h[0];
    r.ac3_b = p.h[1];
    r.ac3_c = p.h[2];
    std::copy(p.w, p.w + 3, r.ac3_words);
    r.ac3_d = p.last;
    r.iav_obj = uint32_t(c.aobj);
    c.rate_class = r.sample_rate == 32000 ? 2 : r.sample_rate == 44100 ? 1 : 0;
    c.clock_code = pv_audio_clock_code(r.sample_rate);
}

// Uses the settings as pv_audio_settings left them, so those must be filled first. Notification
// queue, picture time and HDMI rate are all set before the decoder starts.
void plyr_audio_start(plyr_video_ctx_t* v, uint64_t t)
{
    pv_ctrl_t& c = v->c;
    printk("plyr_audio_start() begin...");
    mw_wait_beep_done();
    iav_audio_decode_setup(&c.audio_cfg);
    audio_dec_set_notify(plyr_dmgr_get_qid());
    // Only the low 31 bits of the time are passed, so 0x80000010 becomes 0x10. MAX_TIMESTAMP is
    // replaced by 0 rather than masked.
    audio_dec_set_video_pts(t == MAX_TIMESTAMP ? 0 : uint32_t(t & 0x7fffffffu));
    pv_hdmi_audio_rate(v, c.audio_cfg.sample_rate);
    // A word of an older start must not pass for this one.
    if (plyr_flg_now() & PLYR_FLG_VIDEO_AUDIO_END)
        plyr_wait_flg(PLYR_FLG_VIDEO_AUDIO_END);
    iav_audio_decode_start();
    c.audio_on = 1;
    printk("ply_audio_start() end!");
}

// The audio object is flushed only after the decoder has reported its stop, because until then it
// may still be reading the bitstream. With no active decoder the stop and its wait are skipped,
// but HDMI and the object are still put back.
void plyr_audio_stop(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    printk("plyr_audio_stop(this_plyr_pt) begin...");
    mw_wait_beep_done();
    if (audio_dec_is_active()) {
        iav_audio_decode_stop();
        audio_dec_wait_stopped();
    }
    pv_hdmi_audio_idle(v);
    c.audio_on = 0;
    if (c.aobj > 0)
        iavobj_flush_buffer(c.aobj);
    printk("plyr_audio_stop(this_plyr_pt) end!");
}

// Polls instead of blocking, so sound that never starts costs at most START_POLLS delays and
// answers false. Taking the flag once seen keeps it from counting for a later start.
bool pv_audio_wait_started()
{
    for (int i = 0; i < START_POLLS; ++i) {
        if (plyr_flg_now() & PLYR_FLG_VIDEO_AUDIO_END) {
            plyr_wait_flg(PLYR_FLG_VIDEO_AUDIO_END);
            return true;
        }
        dly_tsk(1);
    }
    return false;
}

int pv_audio_object(uint32_t delay_ms)
{
    // The descriptor count is rounded up to a multiple of 16 and each 16 bring 4096 bytes, cut
    // down to whole PIECE_LCM units. A 1000 ms delay gives 768 descriptors and 196608 bytes, cut
    // to 184320. At 100 ms there are 80 descriptors and 20480 bytes, which cut to 0, so one full
    // unit is used.
    const uint32_t count = (delay_ms * 768 / 1000 + 15) & ~15u;
    uint32_t bits = count / 16 * 4096 / PIECE_LCM * PIECE_LCM;
    if (bits == 0)
        bits = PIECE_LCM;
    return iavobj_create(bits, count * uint32_t(sizeof(bits_info_t)));
}

void plyr_video_audio_done_cb() { plyr_set_flg(PLYR_FLG_VIDEO_AUDIO_END); }

void plyr_audio_callbacks_register()
{
    // Static, so the pointer handed to the audio pipeline stays valid after this function returns.
    static constexpr audio_player_cbs_t CBS{plyr_video_audio_done_cb, plyr_sound_audio_start_cb,
                                            plyr_sound_audio_done_cb};
    audio_set_player_callbacks(&CBS);
}
