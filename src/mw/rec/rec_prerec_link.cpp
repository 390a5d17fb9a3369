// The pre-recording's link to the movie mux manager.
#include "src/mw/rec/rec_prerec_link.h"

#include <algorithm>

#include "src/mw/audio/audio_api.h"

namespace {

// Frames a second of an encoder of that many samples a frame (rounded up, at least one).
uint32_t audio_frames_per_second(uint32_t rate, uint32_t samples)
{
    return samples ? std::max<uint32_t>((rate + samples - 1) / samples, 1) : 1;
}

} // namespace

uint32_t rec_prerec_audio_limit(const rec_av_inst_t& a)
{
    if (!a.audio_cfg)
        return 0;
    const rec_movie_info_t& m = a.movie_cfg[0];
    const uint32_t second =
        audio_frames_per_second(m.audio_rate, m.audio_samples) * audio_enc_max_frame_bytes(a.audio_cfg->encoder_type);
    return a.audio_size.bits_size > second ? a.audio_size.bits_size - second : 0;
}

void rec_prerec_link(rec_av_inst_t& a)
{
    if (!a.mux_pool)
        return;
    mmgr_rec_link_t& r = a.mux_pool->rec;
    r.prerec_on = 1;
    r.prerec_ms = a.prerec_ms;
    r.unsaved_video_max = a.prerec_size;
    r.unsaved_audio_max = rec_prerec_audio_limit(a);
    a.prerec_state = REC_PREREC_STARTING;
    r.starts_at_i = &a.prerec_state;
}

void rec_prerec_unlink(rec_av_inst_t& a)
{
    if (!a.mux_pool)
        return;
    mmgr_rec_link_t& r = a.mux_pool->rec;
    r.prerec_on = 0;
    r.prerec_ms = 0;
    r.unsaved_video_max = r.unsaved_audio_max = 0;
    r.starts_at_i = nullptr;
}
