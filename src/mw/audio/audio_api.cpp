/*
 * Turns calls from the application and the DSP interface into messages for four state machines:
 * decoder, output, encoder and input. A setup call sets the clock rate, configures the blocks,
 * allocates their buffers and only then sends the first message; a close call waits for the blocks
 * to go idle before it frees the buffers. A message takes effect later in the block's own task, so
 * the wait functions poll block states to learn when a change is complete. Playback and capture
 * share one hardware rate, kept in g_hw_rate, while the rate asked for is kept for each direction.
 */
#include "src/mw/audio/audio_api.h"

#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/extaud.h"
#include "src/mw/audio/audio_sys.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/i2s/i2s.h"

constexpr audio_frame_row_t AUDIO_DEC_FRAMES[8] = {{1024, 4096}, {1536, 3072}, {2048, 2048}, {1152, 2048},
                                                   {2048, 1024}, {1536, 2560}, {2041, 2048}, {240, 960}};
constexpr audio_frame_row_t AUDIO_ENC_FRAMES[8] = {{1024, 4096}, {1536, 3072}, {1024, 1536}, {1152, 2048},
                                                   {2048, 2048}, {1536, 1536}, {2041, 2048}, {240, 960}};
// Frame durations in 90 kHz ticks, by rate family (48000, 44100, 32000) and codec index. 1024
// samples at 48000 Hz last 1024 * 90000 / 48000 = 1920 ticks. Lower rates of a family multiply by
// their ratio: 24000 Hz has ratio 2 and gives 3840.
constexpr uint32_t AUDIO_FRAME_TICKS[3][8] = {
    {1920, 3840, 1920, 2160, 3840, 2880, 3827, 450},
    {2090, 4180, 2090, 2351, 4180, 3135, 4165, 490},
    {2880, 5760, 2880, 3240, 5760, 4320, 5740, 675},
};

namespace {

// Rate, family, index and ratio to the family's base rate. 22050 belongs to family 1 and has ratio
// 2, as 44100 / 2.
constexpr audio_rate_row_t RATES[] = {
    {48000, 0, 0, 1}, {44100, 1, 1, 1}, {32000, 2, 2, 1}, {24000, 0, 3, 2}, {22050, 1, 4, 2},
    {16000, 2, 5, 2}, {12000, 0, 6, 4}, {11025, 1, 7, 4}, {8000, 2, 8, 4},
};
constexpr audio_i2s_cfg_t I2S_MODES[5] = {{32, 4, 0, 0}, {64, 4, 0, 0}, {64, 4, 3, 1}, {32, 0, 0, 0}, {64, 0, 3, 1}};
constexpr uint16_t AIN_FADE_TABLE[5] = {8400, 4688, 2522, 1316, 1024};

// The layout in this record decides how many words per frame the output block writes, so it is
// shared state beyond this file's own calls.
audio_i2s_cfg_t g_i2s = I2S_MODES[2];
uint8_t g_clk_cfg[4] = {0, 0, 0, 2};
uint32_t g_hw_rate = 48000;
uint32_t g_dec_rate = 48000;
uint32_t g_enc_rate = 48000;

// How long to wait for a state: number of checks, delay around each, and whether to sleep before
// the first check.
struct wait_spec {
    int polls;
    RELTIM delay;
    bool delay_first;
};
constexpr wait_spec W_300x20{300, 20, true}, W_100x10{100, 10, true}, W_100x30_CHECK{100, 30, false};

// Returns 0 once the condition holds and 1 on time-out. Without delay_first a condition that
// already holds returns at once; with it the caller always sleeps at least once, which gives the
// blocks time to take up a message just sent.
template <typename Cond>
int poll(const wait_spec& w, Cond cond)
{
    for (int i = 0; i < w.polls; ++i) {
        if (w.delay_first)
            dly_tsk(w.delay);
        if (cond())
            return 0;
        if (!w.delay_first)
            dly_tsk(w.delay);
    }
    return 1;
}

uint8_t adec() { return audio_block_state(audio_adec_block()); }
uint8_t aout() { return audio_block_state(audio_aout_block()); }
uint8_t aenc() { return audio_block_state(audio_aenc_block()); }
uint8_t ain() { return audio_block_state(audio_ain_block()); }

// The two states are read one after the other, so a pair can be seen halfway through a change;
// polling settles that.
bool dec_pair(uint8_t d, uint8_t o) { return adec() == d && aout() == o; }
bool dec_running() { return dec_pair(ADEC_RUN, AOUT_PLAY) || dec_pair(ADEC_MUTE, AOUT_MUTE); }
bool enc_running() { return (aenc() == AENC_RUN && ain() == AIN_RUN) || (aenc() == AENC_MUTE && ain() == AIN_MUTE); }

uint8_t g_dec_pcm_form = 0;

// A codec type without a row of its own falls back to row 0, which keeps the index inside the
// table.
const audio_frame_row_t& row(const audio_frame_row_t (&t)[8], uint8_t type)
{
    const unsigned i = audio_codec_index_of(type);
    return t[i < 8 ? i : 0];
}

// Derives the codec and I2S clock settings for a rate and records its family, index and ratio in
// audio_sys(), where frame durations and fade steps look them up.
void codec_clock_config(uint32_t rate)
{
    // Preset to values outside the accepted range, so that a rate for which the codec driver fills
    // in nothing ends in the fallback below.
    uint8_t cfg[2] = {0xff, 0xff};
    aucodec_get_sr_config(rate, cfg);
    if (cfg[0] >= 15 || cfg[1] >= 9) {
        cfg[0] = 2;
        cfg[1] = 1;
        printk("Error !! AUDIO CODEC Not Support this Sampling Rate !!");
        printk("Error !! Please check MCLK & Oversampling rate setting !!");
    }
    g_clk_cfg[0] = audio_sys().pll_mode;
    g_clk_cfg[3] = cfg[0];
    i2s_ctrl_t& c = i2s_get_ctrl();
    // Only the pointer is handed over, so the array must have static lifetime, and later writes to
    // g_clk_cfg are seen through it.
    c.clk_cfg = g_clk_cfg;
    c.clk_row = cfg[1];
    bool found = false;
    const audio_rate_row_t r = audio_rate_lookup(rate, &found);
    if (!found)
        printk("Error !! Not Support this Sampling Rate !!");
    audio_sys().rate_family = r.family;
    audio_sys().rate_index = r.index;
    audio_sys().rate_ratio = r.ratio;
}

// The capture clock is reset only on a real change of rate, so the comparison must come before
// g_hw_rate is overwritten. The settings are filled in before the PLL and the I2S clock are
// updated.
void apply_hw_rate(uint32_t supported)
{
    if (supported != g_hw_rate)
        ain_capture_pts_reset();
    g_hw_rate = supported;
    codec_clock_config(supported);
    audio_pll_update();
    i2s_set_clock();
}

} // namespace

audio_rate_row_t audio_rate_lookup(uint32_t rate, bool* found)
{
    for (const audio_rate_row_t& r : RATES)
        if (r.rate == rate) {
            if (found)
                *found = true;
            return r;
        }
    if (found)
        *found = false;
    // An unknown rate is treated as family 0 with a ratio computed from 48000; the test keeps a
    // rate of 0 from dividing by zero.
    return {rate, 0, 0, uint8_t(rate ? 48000 / rate : 0)};
}

const audio_i2s_cfg_t& audio_i2s_cfg() { return g_i2s; }

// ---- Decoding ----

void audio_dec_setup(const audio_dec_cfg_t* cfg)
{
    if (cfg == nullptr)
        return;
    audio_sys_t& s = audio_sys();
    g_dec_pcm_form = cfg->pcm_form;
    // Has to come first: it sets the rate family and ratio used for the frame duration below and
    // for the fade steps in aout_configure().
    audio_set_block_rate(cfg->sample_rate, 1);
    const uint8_t idx = audio_codec_index_of(cfg->codec_type);
    const uint32_t ticks = AUDIO_FRAME_TICKS[s.rate_family][idx < 8 ? idx : 0] * s.rate_ratio;
    s.pll_mode = cfg->pll_mode;
    uint32_t samples = row(AUDIO_DEC_FRAMES, cfg->codec_type).samples;
    uint32_t max_bytes = cfg->pcm_form ? 4096 : row(AUDIO_DEC_FRAMES, cfg->codec_type).bytes;
    // For this type the block size comes from the stream, so the table value is replaced when one
    // is given.
    if (cfg->codec_type == 0x60 && cfg->adpcm_block_samples)
        samples = cfg->adpcm_block_samples;
    adec_configure({.codec_type = cfg->codec_type,
                    .mode = cfg->pcm_form,
                    .bs_format = cfg->bs_format,
                    .channels = cfg->channels,
                    .sample_rate = cfg->sample_rate,
                    .frame_samples = samples,
                    .max_frame_bytes = max_bytes,
                    .iav_obj = cfg->iav_obj,
                    .drift_limit = ticks});
    aout_configure({.codec_type = cfg->codec_type,
                    .mode = cfg->pcm_form,
                    .sample_rate = cfg->sample_rate,
                    .channels = cfg->channels,
                    .frame_samples = samples,
                    .frame_ticks = ticks,
                    .pp_mode = uint8_t(cfg->pcm_form ? 0 : cfg->pp_mode),
                    .pp_rate = cfg->pp_rate,
                    .fade_in = cfg->fade_in,
                    .fade_out = cfg->fade_out});
    aout_mark_restart(true);
    audio_codecs_set_dec(cfg->bs_format, cfg->sample_rate, cfg->channels, cfg->adpcm_block_samples);
    audio_flow_cfg_t& f = audio_flow_cfg();
    f.dec_frame_samples = samples;
    f.dec_channels = cfg->channels;
    f.multichannel = 0;
    // Allocated after the flow settings are filled in and before the messages are sent, since the
    // output builds its DMA ring over this memory when it handles 0x0400.
    audio_dec_flow_alloc();
    audio_send(audio_adec_block(), 0x0100);
    audio_send(audio_aout_block(), 0x0400);
}

void audio_dec_setup_hook() {}

// Only the decoder gets a message; the output leaves its ready state on events of class 1, not on
// a command from here. While muted, dec_start_variant selects the muted start.
void audio_dec_start()
{
    if (!dec_pair(ADEC_READY, AOUT_READY)) {
        printk("I am running......don't push me");
        return;
    }
    audio_send(audio_adec_block(), audio_sys().dec_start_variant ? 0x0109 : 0x0101);
}

// Counterpart of audio_dec_pause(): PCM-form streams were paused and go on where they were, while
// others were stopped and are started again.
void audio_dec_resume()
{
    if (g_dec_pcm_form) {
        if (dec_pair(ADEC_PAUSE, AOUT_PAUSED))
            audio_send(audio_adec_block(), 0x0106);
        else
            printk("I am running......don't push me");
        return;
    }
    audio_dec_start();
}

void audio_dec_stop()
{
    if (adec_stream_finished()) {
        audio_set_stopped_flag();
        return;
    }
    // Nothing is playing, so the output will not run its stop handler; the stopped flag it would
    // set is set here instead.
    if (dec_pair(ADEC_READY, AOUT_READY)) {
        audio_set_stopped_flag();
        printk("Audio Block Already Stopped");
        return;
    }
    audio_send(audio_aout_block(), 0x0403);
}

// Only PCM-form streams can hold their place; for the others a pause is a full stop.
void audio_dec_pause()
{
    if (!g_dec_pcm_form) {
        audio_dec_stop();
        return;
    }
    if (dec_pair(ADEC_PAUSE, AOUT_PAUSED)) {
        audio_set_stopped_flag();
        printk("Audio Block Already paused");
        return;
    }
    audio_send(audio_aout_block(), 0x040a);
}

// The step must be halved before the stop is sent, because the output copies it when its fade
// begins.
void audio_dec_stop_slow()
{
    aout_halve_fade_out();
    audio_dec_stop();
}

// Meant for a stopped or paused stream: the output's table takes 0x0404 to idle only from its
// ready and paused states.
void audio_dec_close()
{
    aout_mark_restart(true);
    audio_send(audio_adec_block(), 0x0103);
    audio_send(audio_aout_block(), 0x0404);
    // The decoder and the DMA work in the flow's memory until both blocks are idle, so the wait
    // has to come before the memory is freed.
    poll(W_100x30_CHECK, [] { return dec_pair(ADEC_IDLE, AOUT_IDLE); });
    audio_dec_flow_free();
}

void audio_dec_kick() { audio_send(audio_adec_block(), 0x0104); }

void audio_aout_reset()
{
    aout_mark_restart(true);
    audio_send(audio_aout_block(), 0x0409);
}

int audio_dec_wait_stopped() { return poll(W_300x20, [] { return dec_pair(ADEC_READY, AOUT_READY); }); }
int audio_dec_wait_paused() { return poll(W_300x20, [] { return dec_pair(ADEC_PAUSE, AOUT_PAUSED); }); }
int audio_dec_wait_running() { return poll(W_100x10, dec_running); }
int audio_dec_wait_closed() { return poll(W_100x30_CHECK, [] { return dec_pair(ADEC_IDLE, AOUT_IDLE); }); }
// Muted counts as idle here, because a muted decoder no longer has anything to finish.
int audio_dec_wait_decoder_idle()
{
    return poll(W_100x30_CHECK, [] {
        const uint8_t d = adec();
        return d == ADEC_IDLE || d == ADEC_READY || d == ADEC_MUTE;
    });
}
int audio_dec_is_active() { return adec() != 0 || aout() != 0 ? 1 : 0; }
// This and the next two return 0 when the answer is yes, like the wait functions, whereas
// audio_dec_is_active() returns 1 for yes.
int audio_dec_is_stopped() { return dec_pair(ADEC_READY, AOUT_READY) ? 0 : 1; }
int audio_dec_is_paused() { return dec_pair(ADEC_PAUSE, AOUT_PAUSED) ? 0 : 1; }
int audio_dec_is_running() { return dec_running() ? 0 : 1; }
void audio_dec_set_video_pts(uint32_t pts) { adec_set_video_pts(pts); }
void audio_dec_av_start(uint32_t pts) { audio_aout_set_start_pts(pts); }
void audio_dec_set_notify(int16_t queue) { adec_set_notify(queue); }

// ---- Encoding ----

namespace {

// Samples per encoder frame. Codec index 2 has several modes, chosen by the low four bits of the
// type; the others have a fixed size.
uint32_t enc_samples_for(uint8_t type, uint8_t variant)
{
    switch (audio_codec_index_of(type)) {
    case 0: return 1024;
    case 1: case 5: return 1536;
    case 2: return aac_enc_mode_row(variant).samples;
    case 3: return 1152;
    case 4: return 2048;
    case 6: return 2041;
    case 7: return 240;
    default: return 2048;
    }
}

// Shared by encoding and plain PCM capture. With pcm_only there are no fades and the encoder block
// is left unconfigured; the callers send only the messages for the blocks they use.
void enc_common(const audio_enc_cfg_t& cfg, uint8_t type, uint8_t channels, bool pcm_only, uint8_t exp)
{
    audio_sys_t& s = audio_sys();
    s.pll_mode = cfg.pll_mode;
    audio_set_block_rate(cfg.sample_rate, 0);
    s.enc_type = type;
    audio_codecs_set_container(cfg.enc_option);
    const uint32_t samples = enc_samples_for(type, type & 0xf);
    audio_flow_cfg_t& f = audio_flow_cfg();
    f.enc_frame_samples = samples;
    f.enc_channels = channels;
    f.enc_pcm_only = pcm_only;
    f.in_channels = 2;
    f.dma_samples = samples;
    // Extra room as a fraction of a frame: 1024 samples with exponent 7 give 1024 >> 7 = 8, and
    // exponent 0 gives none.
    f.extra_samples = exp ? samples >> exp : 0;
    ain_configure({.codec_type = type,
                   .sample_rate = cfg.sample_rate,
                   .frame_samples = samples,
                   .pcm_only = uint8_t(pcm_only),
                   .fade_in = pcm_only ? uint16_t(0) : cfg.fade_in,
                   .fade_out = pcm_only ? uint16_t(0) : cfg.fade_out,
                   .adjust_exp = exp});
    if (!pcm_only)
        aenc_configure({.codec_type = type,
                        .sample_rate = cfg.sample_rate,
                        .channels = channels,
                        .frame_samples = samples,
                        .iav_obj = cfg.iav_obj,
                        .pcm_channels = cfg.pcm_channels ? cfg.pcm_channels : channels,
                        .ac3_bitrate = cfg.ac3_bitrate,
                        .aac_bitrate = cfg.in_param});
    audio_enc_flow_alloc();
    audio_set_stopped_flag();
}

} // namespace

void audio_enc_setup(const audio_enc_cfg_t* cfg)
{
    if (cfg == nullptr)
        return;
    enc_common(*cfg, cfg->codec_type, cfg->in_channels ? cfg->in_channels : 2, false, 7);
    audio_send(audio_aenc_block(), 0x0200);
    audio_send(audio_ain_block(), 0x0300);
}

void audio_enc_start_hook() {}
// After audio_ain_mute() a start goes to the muted variant, so a mute set while capture is stopped
// still holds.
void audio_enc_start() { audio_send(audio_ain_block(), ain_muted_start() ? 0x0307 : 0x0302); }
void audio_enc_stop() { audio_send(audio_ain_block(), 0x0303); }
void audio_enc_stop_slow()
{
    ain_halve_fade_out();
    audio_enc_stop();
}
void audio_enc_abort()
{
    audio_send(audio_aenc_block(), 0x0205);
    audio_send(audio_ain_block(), 0x0309);
}
void audio_enc_close()
{
    audio_send(audio_aenc_block(), 0x0203);
    audio_send(audio_ain_block(), 0x0304);
    poll(W_100x10, [] { return aenc() == 0 && ain() == 0; });
    audio_enc_flow_free();
}
void audio_enc_send_202() { audio_send(audio_aenc_block(), 0x0202); }
void audio_ain_start_plain() { audio_send(audio_ain_block(), 0x0302); }
int audio_enc_wait_stopped() { return poll(W_100x10, [] { return aenc() == AENC_READY && ain() == AIN_READY; }); }
int audio_enc_wait_running() { return poll(W_100x10, enc_running); }
int audio_enc_wait_closed() { return poll(W_100x10, [] { return aenc() == 0 && ain() == 0; }); }
int audio_enc_wait_encoder_idle()
{
    return poll(W_100x30_CHECK, [] {
        const uint8_t e = aenc();
        return e == AENC_IDLE || e == AENC_READY || e == AENC_MUTE;
    });
}
void audio_enc_set_notify(int16_t queue, uint32_t frames) { aenc_set_notify(queue, frames); }

// Levels 0 to 4 choose the fade step, and higher levels use the last one, 1024. Larger levels have
// smaller steps and so fade more slowly. The step is set before the message so that it is in place
// when the fade begins.
void audio_ain_mute(uint32_t level)
{
    ain_set_fade_out_step(AIN_FADE_TABLE[level < 5 ? level : 4]);
    ain_set_muted_start(true);
    audio_send(audio_ain_block(), 0x0306);
}

// The encoder is told before the input, so its message is queued before the samples begin to rise.
void audio_ain_unmute(uint32_t level)
{
    ain_set_muted_start(false);
    ain_set_fade_in_step(AIN_FADE_TABLE[level < 5 ? level : 4]);
    audio_send(audio_aenc_block(), 0x0204);
    audio_send(audio_ain_block(), 0x0308);
}

// ---- PCM capture ----

void audio_pcm_setup(const audio_enc_cfg_t* cfg, uint8_t interval_exp)
{
    if (cfg == nullptr)
        return;
    // Capture always uses codec type 0 with one channel, so a frame is 1024 samples whatever type
    // the configuration names.
    enc_common(*cfg, 0, 1, true, interval_exp);
    audio_send(audio_ain_block(), 0x0300);
}
void audio_pcm_start() { audio_send(audio_ain_block(), 0x0302); }
void audio_pcm_stop() { audio_send(audio_ain_block(), 0x0303); }
void audio_pcm_close()
{
    audio_send(audio_ain_block(), 0x0304);
    poll(W_100x10, [] { return ain() == 0; });
    audio_enc_flow_free();
}
int audio_pcm_wait_stopped() { return poll(W_100x10, [] { return ain() == AIN_READY; }); }
int audio_pcm_wait_running() { return poll(W_100x10, [] { return ain() == AIN_RUN || ain() == AIN_MUTE; }); }

// ---- Output control ----

void audio_set_volume(uint32_t level)
{
    const uint32_t l = level > 64 ? 64 : level;
    aout_set_volume_gain(audio_volume_gain(l));
    // Level 0 is not sent, because a data2 of 0 would clear the volume flag in the output, which
    // then copies samples unscaled. The gain of level 0 set above does the work.
    if (level != 0)
        audio_send(audio_aout_block(), 0x0401, 0, level);
}

// Sets the muted-start marks first, so a stream started later also begins muted, then has the
// output fade out and waits for the decoder to be muted, ready or idle.
void audio_mute()
{
    adec_set_muted_start(true);
    audio_sys().dec_start_variant = 1;
    audio_send(audio_aout_block(), 0x0407);
    const int r = poll(W_100x30_CHECK, [] {
        const uint8_t d = adec();
        return d == ADEC_IDLE || d == ADEC_READY || d == ADEC_MUTE;
    });
    printk(r == 0 ? "[ADEC/AOUT]Its at mute status" : "[ADEC/AOUT]Its not at mute status");
    // Done after the wait so that the fade is heard to its end; the codec is muted even when the
    // wait timed out.
    aucodec_mute_on();
}

void audio_unmute()
{
    adec_set_muted_start(false);
    audio_sys().dec_start_variant = 0;
    audio_send(audio_aout_block(), 0x0408);
    aucodec_mute_off();
}

// Same as audio_mute() without the wait, for callers that must not block. It leaves the codec's
// own mute alone, as does audio_unmute_nowait(), so the calls belong in pairs.
void audio_mute_nowait()
{
    adec_set_muted_start(true);
    audio_sys().dec_start_variant = 1;
    audio_send(audio_aout_block(), 0x0407);
}

void audio_unmute_nowait()
{
    adec_set_muted_start(false);
    audio_sys().dec_start_variant = 0;
    audio_send(audio_aout_block(), 0x0408);
}

void audio_aout_enable()
{
    aout_enable_tx();
    aout_mark_restart(false);
}

// The DMA is stopped first and given time to finish before the transmitter it feeds is turned off.
void audio_aout_disable()
{
    audio_tx_dma_stop();
    dly_tsk(1000);
    aout_disable_tx();
}

// The output calls this while stopping, so its task can be held here for up to 100 polls; after a
// time-out the stop goes on regardless.
int audio_aout_wait_tx_empty()
{
    const int r = poll(W_100x10, [] {
        i2s_status_t st{};
        i2s_get_status(&st);
        return (st.status34 & 1) != 0;
    });
    if (r)
        printk("!!!!! DAI TX FIFO still not empty !!!!!");
    return r;
}

// ---- Configuration ----

void audio_dec_register_codec(uint8_t index)
{
    if (index >= 8)
        printk("Unsupport Audio Decoder Type");
    else
        audio_codecs_bind_dec(index);
}

void audio_enc_register_codec(uint8_t index)
{
    if (index == 3 || index == 4 || index >= 8)
        printk("Unsupport Audio Encoder Type");
    else
        audio_codecs_bind_enc(index);
}

// Sets both directions to one rate, unlike audio_set_block_rate(), which records the rate for a
// single direction.
void audio_set_sample_rate(uint32_t rate)
{
    uint8_t idx = 0;
    const uint32_t supported = aucodec_get_supported_sr(rate, &idx);
    g_dec_rate = g_enc_rate = rate;
    apply_hw_rate(supported);
}

uint32_t audio_get_sample_rate() { return g_hw_rate; }

// Input and output share the hardware clock, so the last call decides its rate, whichever
// direction it was for. If the codec cannot run at the rate asked for, the nearest it offers is
// used and, for input, resampling makes up the difference.
void audio_set_block_rate(uint32_t rate, int output)
{
    uint8_t idx = 0;
    const uint32_t supported = aucodec_get_supported_sr(rate, &idx);
    if (output)
        g_dec_rate = rate;
    else {
        g_enc_rate = rate;
        ain_set_resample(supported != rate, idx);
    }
    apply_hw_rate(supported);
}

// A mode above 4 keeps the current format and programs it again. Modes 2 and 4 have layout 3,
// which doubles the words per frame in the output, so the mode should be chosen before the output
// ring is built.
void audio_set_i2s_format(uint32_t mode)
{
    if (mode <= 4)
        g_i2s = I2S_MODES[mode];
    i2s_ctrl_t& c = i2s_get_ctrl();
    c.ratio = g_i2s.bits_per_frame;
    c.mode = g_i2s.format;
    i2s_config();
}

void audio_set_pll_mode(uint32_t mode)
{
    if (mode > 3) {
        printk("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal\n");
        mode = 0;
    }
    audio_sys().pll_mode = uint8_t(mode);
    g_clk_cfg[0] = uint8_t(mode);
    audio_pll_update();
}

uint32_t audio_dec_max_frame_bytes(uint8_t type, uint8_t pcm_form)
{
    return pcm_form == 1 ? 4096 : row(AUDIO_DEC_FRAMES, type).bytes;
}
uint32_t audio_enc_max_frame_bytes(uint8_t type) { return row(AUDIO_ENC_FRAMES, type).bytes; }
uint32_t audio_enc_frame_samples(uint8_t type) { return row(AUDIO_ENC_FRAMES, type).samples; }

// The result follows the rate family and ratio stored last, whether they were set for input or for
// output.
uint32_t audio_dec_frame_ticks(uint8_t index)
{
    const audio_sys_t& s = audio_sys();
    return AUDIO_FRAME_TICKS[s.rate_family][index < 8 ? index : 0] * s.rate_ratio;
}

// Works from the largest frame size and counts whole frames only. For 1000000 bytes in a format of
// 4096 bytes and 1024 samples that is 244 frames, or 5 seconds at 48000 Hz. Either output pointer
// may be null, and a rate of 0 gives 0 seconds.
void audio_enc_estimate(uint32_t* frames_out, uint32_t* seconds_out, uint8_t type, uint32_t rate, uint32_t bytes)
{
    const audio_frame_row_t& r = row(AUDIO_ENC_FRAMES, type);
    const uint32_t frames = bytes / r.bytes;
    if (frames_out)
        *frames_out = frames;
    if (seconds_out)
        *seconds_out = rate ? uint32_t(uint64_t(frames) * r.samples / rate) : 0;
}

int audio_codec_type_unsupported(uint8_t type)
{
    return type == 0x10 || type == 0x11 || type == 0x40 || type == 0x70 ? -1 : 0;
}

// ---- The DSP interface's table ----

namespace {

// This and the following wrappers fit the calls to the table's signatures. They always return 0,
// so a refused start or stop shows only in the block states or in the log.
int iav_enc_setup(const audio_enc_cfg_t* c)
{
    audio_enc_setup(c);
    return 0;
}
int iav_ain_start()
{
    audio_enc_start_hook();
    audio_enc_start();
    return 0;
}
int iav_ain_stop()
{
    audio_enc_stop();
    return 0;
}
int iav_ain_stop_halved()
{
    audio_enc_stop_slow();
    return 0;
}
int iav_dec_setup(const audio_dec_cfg_t* c)
{
    audio_dec_setup(c);
    return 0;
}
int iav_dec_start()
{
    audio_dec_start();
    return 0;
}
int iav_dec_stop()
{
    audio_dec_stop();
    return 0;
}
void iav_restart() { aout_mark_restart(true); }
void iav_out_start() { audio_aout_enable(); }

// The DSP interface reaches audio only through this table.
const iav_audio_ops_t OPS = {
    .enc_max_frame_bytes = audio_enc_max_frame_bytes,
    .dec_max_frame_bytes = audio_dec_max_frame_bytes,
    .enc_setup = iav_enc_setup,
    .ain_start = iav_ain_start,
    .ain_stop = iav_ain_stop,
    .ain_stop_halved = iav_ain_stop_halved,
    .extaud_in_setup = extaud_iav_setup,
    .extaud_in_start = extaud_iav_ready,
    .extaud_in_run = extaud_iav_run,
    .extaud_in_stop = extaud_iav_stop,
    .extaud_in_close = extaud_iav_close,
    .extaud_wait_state2 = extaud_wait_ready,
    .extaud_wait_state3 = extaud_wait_stream,
    .dec_setup = iav_dec_setup,
    .dec_setup_hook = audio_dec_setup_hook,
    .dec_start = iav_dec_start,
    .dec_stop = iav_dec_stop,
    .out_start = iav_out_start,
    .restart = iav_restart,
    .enc_set_notify = audio_enc_set_notify,
};

} // namespace

const iav_audio_ops_t& audio_iav_ops() { return OPS; }
