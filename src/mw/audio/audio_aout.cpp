// The output block: a ring of 16 DMA descriptors plays 16 output buffers into the I2S transmit
// FIFO; each finished descriptor brings the next decoded PCM buffer into the buffer the DMA will
// reach next, with volume, fades and the ramp to silence on underrun, stop and pause.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/audio/audio_postproc.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/i2s/i2s.h"

namespace {

constexpr uint32_t TX_FIFO = 0x6000a0c0u;
constexpr uint32_t DESC_CTRL = 0x00720007u;
// Gain change per output buffer while muting or unmuting. From 0x7fff the gain goes 0x6fff, 0x5fff
// and so on and reaches 0 on the eighth buffer, about 171 ms with 1024-sample buffers at 48 kHz.
constexpr uint16_t MUTE_STEP = 0x1000;
constexpr int16_t RAMP_STEP = 16;
constexpr int PTS_DRAIN = 32;

// Working state shared by the handlers and the setters at the end of the file. out_idx is the next
// ring buffer to fill and pts_idx the next one the DMA will finish, so the distance between them
// is the lead still to be played. 0xffffffff in a PTS field or in pts_table means that no PTS is
// held.
struct aout_state_t {
    uint8_t restart;
    uint8_t codec_type, mode;
    uint32_t sample_rate = 48000;
    uint16_t volume = 0x7fff, gain;
    uint16_t fade_in_step = 0x4000;
    uint8_t fade_in_done;
    uint16_t fade_out_step = 0x4000;
    uint8_t fade_out_done;
    // Step of the fade in progress, copied from fade_in_step, fade_out_step or MUTE_STEP when a
    // fade begins.
    uint16_t step;
    // PCM buffers announced by h_pcm_ready() and not yet converted by fill().
    uint16_t pending;
    // tx_on mirrors the I2S transmitter. tx_wanted says that playback has been started, although
    // the transmitter may still be held back until a start PTS arrives.
    uint8_t tx_on, tx_wanted, sync_wait;
    uint32_t frame_samples = 1024;
    uint8_t pad_mode;
    // half_acc holds the samples since the last half-second step of counter_ms.
    uint32_t played, counter_ms, half_acc;
    uint8_t out_idx, pts_idx;
    uint8_t channels, out_channels;
    uint32_t start_pts = 0xffffffffu;
    bool start_pts_valid;
    uint32_t last_pts, video_pts = 0xffffffffu, skip_req, repeat_req;
    aout_av_run_t av_run;
    uint8_t eos_seen, eos_pending;
    uint8_t mute_told; // 0x4103 went out for this mute: the decoder takes it once
    uint32_t frame_ticks = 1920;
    audio_pts_entry_t entry;
    uint32_t pts_table[AUDIO_RING];
    uint32_t flags, prev_flags;
    // Last packed frame written to the ring, the level from which ramp_to_silence() starts.
    uint32_t last_word;
    uint8_t effect; // 0 none, 1 stand-alone, 2 mixed
    uint8_t pp_mode;
    uint32_t pp_rate;
    dma_desc_t* descs;
    uint32_t* reports;
    uint32_t* bufs[AUDIO_RING];
    uint32_t index_table[AUDIO_RING];
};

aout_state_t a;
// Null until the effect code registers its operations, so both the pointer and the member are
// tested before each call.
const aout_effect_ops_t* g_effect = nullptr;
audio_block_t g_block{&AUDIO_AOUT_DEF, 0, 0, {-1, -1, -1, -1, -1, -1, -1}, nullptr};

audio_sys_t& sys() { return audio_sys(); }
void to_adec(uint16_t code, uint32_t d1 = 0, uint32_t d2 = 0) { audio_send(audio_adec_block(), code, d1, d2); }

// Room in the decoder's queue kept for what the output must always get through: a consumed notice
// (0x4101) for each decoded buffer not yet handed back, at most a ring's worth, and the one-off
// events (end, stopped, muted, unmuted, paused).
constexpr UINT ADEC_ROOM_KEPT = AUDIO_RING + 8;
static_assert(ADEC_ROOM_KEPT <= AUDIO_CMD_QUEUE_LEN / 2, "the requests keep half the queue");

// A request to decode (0x4105) asks for what any of them asks: a decoder with a backlog in its
// queue decodes as it works through it, so the requests stop short of the room kept. Sent for
// every buffer the ring plays, a decoder held up elsewhere (a player that does not read its
// notices) collected them until its queue was full; the output then blocked sending to it, the
// ring's notices filled the output's queue, and the decoder, free again, blocked handing the
// output a buffer: both for good, and the stop behind them.
void request_decode()
{
    // If the queue state cannot be read the request is still sent; it is held back only when the
    // queue is known to have filled into the reserved room.
    T_RDTQ r{};
    if (ref_dtq(audio_adec_block().rec.cmd_q, &r) == E_OK && r.sdtqcnt >= AUDIO_CMD_QUEUE_LEN - ADEC_ROOM_KEPT)
        return;
    to_adec(0x4105);
}
void set_next(uint8_t s) { g_block.next_state = s; }
// For handlers of events that are no real transition: the table sends them to a pseudo state such
// as 5 or 8, and this puts the block back into the state it was in.
void stay() { g_block.next_state = g_block.state; }

// The transmit side takes one 32-bit word per channel, as the receive side gives them: with the
// serial-audio layout of the start-up (3) every stereo frame leaves as two words, the sample in
// the low half of each.
uint32_t wpf() { return audio_i2s_cfg().layout == 3 ? 2 : 1; }
// Length in bytes of an unprocessed output buffer. With 1024 samples and two words per frame it is
// 4 * 2 * 1024 = 8192 bytes; pad_mode adds four frames, giving 8224.
uint32_t std_len() { return 4 * wpf() * (a.frame_samples + (a.pad_mode ? 4 : 0)); }

// Packed frames (left in the lower half) spread into one word per channel, in place, from the end.
void spread(uint32_t* out, uint32_t frames)
{
    if (wpf() != 2)
        return;
    // Going down keeps unread frames intact: with three frames, frame 2 goes to words 5 and 4,
    // then frame 1 to words 3 and 2. Going up, frame 0 would overwrite word 1 before frame 1 had
    // been read.
    for (uint32_t i = frames; i-- > 0;) {
        const uint32_t w = out[i];
        out[2 * i + 1] = w >> 16;
        out[2 * i] = w & 0xffff;
    }
}

// The DMA ends at a descriptor that carries this bit, so clearing it keeps the ring running and
// setting it chooses the last buffer to be played. Does nothing while no ring has been built.
void stop_bit(unsigned i, bool on)
{
    if (a.descs == nullptr)
        return;
    if (on)
        a.descs[i % AUDIO_RING].ctrl |= DMA_CTRL_EOC;
    else
        a.descs[i % AUDIO_RING].ctrl &= ~DMA_CTRL_EOC;
}

// The count is set again because fill() may have left a different length from a processing stage.
// The cache is cleaned since the DMA reads memory and would otherwise play the old samples.
void zero_buf(unsigned i)
{
    i %= AUDIO_RING;
    if (a.bufs[i] == nullptr)
        return;
    std::memset(a.bufs[i], 0, std_len());
    a.descs[i].count = std_len();
    clean_d_cache_region(a.bufs[i], std_len());
}

// Builds the ring over the decode flow's output ring: every descriptor stopped, buffers silent.
void build_ring()
{
    a.descs = reinterpret_cast<dma_desc_t*>(audio_align8_plus8(sys().nc_area[AUDIO_NC_OUT_DESC]));
    a.reports = reinterpret_cast<uint32_t*>(audio_align8_plus8(sys().nc_area[AUDIO_NC_OUT_REPORT]));
    uint8_t* base = audio_align8_plus8(sys().dec_ring);
    // Without all three areas there is no ring; the null descs pointer is what stop_bit() and
    // start_common() test.
    if (a.descs == nullptr || a.reports == nullptr || base == nullptr) {
        a.descs = nullptr;
        return;
    }
    // Distance between buffers, with spare room after each. An odd sample count gets one more word
    // so that every buffer stays 8-byte aligned: 2041 samples at one word per frame give 8164 + 4
    // + 32 = 8200 bytes.
    const uint32_t stride = wpf() * (4 * a.frame_samples + (a.frame_samples & 1 ? 4 : 0) + 32 + (a.pad_mode ? 16 : 0));
    for (unsigned i = 0; i < AUDIO_RING; ++i) {
        a.bufs[i] = reinterpret_cast<uint32_t*>(base + i * stride);
        if (reinterpret_cast<uintptr_t>(a.bufs[i]) & 7)
            printk("AOUT: Error!! DMA buf ptr is not 8 byte alignment");
        a.reports[i] = 0;
        // The next pointer of the last descriptor leads back to the first, so the ring runs on
        // until it meets a stop bit. Every descriptor starts with that bit set and loses it when
        // it is filled or when playback starts.
        a.descs[i] = dma_desc_t{.src = dram_phys(a.bufs[i]),
                                .dst = TX_FIFO,
                                .next = dram_phys(&a.descs[(i + 1) % AUDIO_RING]),
                                .report = dram_phys(&a.reports[i]),
                                .count = std_len(),
                                .ctrl = DESC_CTRL | DMA_CTRL_EOC};
        std::memset(a.bufs[i], 0, std_len());
        clean_d_cache_region(a.bufs[i], std_len());
    }
}

// Touches the hardware only on a change, so callers may ask for the state that already holds.
void tx(bool on)
{
    if (on && !a.tx_on)
        i2s_tx_enable();
    if (!on && a.tx_on)
        i2s_tx_disable();
    a.tx_on = on;
}

void effect_idle()
{
    if (sys().flag_id > 0)
        set_flg(sys().flag_id, AUDIO_FLG_EFFECT_IDLE);
}

// Discards entries left from an earlier stream. The loop is bounded, so a producer that keeps
// adding entries cannot hold the output task here.
void drain_pts()
{
    for (int i = 0; i < PTS_DRAIN; ++i) {
        audio_pts_entry_t e;
        if (audio_aout_take_pts(&e) != 0)
            break;
        dly_tsk(10);
    }
    sys().err_aout &= ~0x100u;
}

// Brings the ring indices, clocks and requests back to the start of a stream. With gain 0 and
// fade_in_done 0 the next unmuted start rises from silence.
void reset_counters()
{
    std::fill(std::begin(a.pts_table), std::end(a.pts_table), 0xffffffffu);
    a.played = a.counter_ms = a.half_acc = 0;
    a.pending = 0;
    a.out_idx = a.pts_idx = 0;
    a.gain = 0;
    a.fade_in_done = 0;
    a.fade_out_done = 1;
    a.last_pts = 0;
    a.video_pts = 0xffffffffu;
    a.skip_req = a.repeat_req = 0;
    a.av_run = aout_av_run_t{};
    a.eos_seen = a.eos_pending = 0;
    a.last_word = 0;
}

// Gets the output ready for a new stream. The ring is laid over the decode flow's memory, so that
// flow must be allocated before the message that leads here is sent.
void prepare()
{
    if (sys().dec_flow)
        build_ring();
    reset_counters();
    a.restart = 1;
    drain_pts();
    audio_block_drain(g_block);
    effect_idle();
}

// Moves the gain one step per buffer, added in 32 bits so that it cannot wrap. With the default
// step of 0x4000 and a volume of 0x7fff the gain is 0x4000 on the first buffer and 0x7fff on the
// second. Once done, it follows a.volume, so a new volume takes effect with the next buffer.
void fade_in()
{
    if (!a.fade_in_done) {
        a.gain = uint16_t(std::min<uint32_t>(uint32_t(a.gain) + a.step, a.volume));
        if (a.gain >= a.volume)
            a.fade_in_done = 1;
    }
    if (a.fade_in_done)
        a.gain = a.volume;
}

// Lowers the gain one step per buffer and stops at 0 instead of wrapping. Once done it holds 0,
// which is how a muted start stays silent from its first buffer.
void fade_out()
{
    if (!a.fade_out_done) {
        a.gain = uint16_t(a.gain > a.step ? a.gain - a.step : 0);
        if (a.gain == 0)
            a.fade_out_done = 1;
    }
    if (a.fade_out_done)
        a.gain = 0;
}

// Takes the next PTS entry into the record and its PTS into the slot of the buffer it fills.
bool take_entry()
{
    // Must run before out_idx moves on, as the PTS goes into the slot of the buffer about to be
    // filled. A slot still in use is reported and keeps its old PTS, but the entry is taken all
    // the same.
    if (audio_aout_take_pts(&a.entry) != 0)
        return false;
    uint32_t& slot = a.pts_table[a.out_idx];
    if (slot == 0xffffffffu)
        slot = a.entry.pts;
    else
        printk("[AOUT] PTS Queue Overlap");
    a.eos_pending = a.entry.eos;
    return true;
}

// Converts the entry's PCM buffer into output buffer out_idx.
void fill()
{
    // The bookkeeping below the conversion runs even when there is no usable buffer, so pending
    // and the consumed notices to the decoder stay in step with the entries taken.
    const unsigned i = a.out_idx % AUDIO_RING;
    uint32_t* out = a.bufs[i];
    const auto* in = reinterpret_cast<const uint32_t*>(a.entry.pcm_addr);
    uint32_t words = a.frame_samples;
    if (out != nullptr && in != nullptr && a.entry.pcm_addr != ~uintptr_t(0)) {
        // With no processing flag set the samples are copied as they are; the gain takes effect
        // only through the post-processing stages.
        if (a.flags == 0) {
            std::memcpy(out, in, 4 * a.frame_samples);
        } else {
            audio_postproc_t& pp = audio_postproc();
            pp.volume = a.gain;
            pp.count = uint16_t(a.frame_samples);
            pp.out_count = uint16_t(a.frame_samples);
            pp.in = in;
            pp.out = out;
            bool copied = false;
            // Stages run in ascending bit order, each on the result of the one before, so the
            // stage of bit 15 works on samples that have already been through the others.
            for (unsigned bit = 0; bit < 16; ++bit) {
                if (!(a.flags & (1u << bit)))
                    continue;
                // Stage 0 can take its samples from the input, the later ones expect them in the
                // output. Flags 0x8000 therefore copy first and then run stage 15, while 0x8001
                // runs stage 0 and stage 15 without the copy.
                if (bit != 0 && !copied) {
                    std::memcpy(out, in, 4 * a.frame_samples);
                }
                AUDIO_PP_RUN[bit]();
                copied = true;
            }
            words = pp.out_count;
        }
        // Read before spread(), while a word still holds both channels of one frame.
        a.last_word = words ? out[words - 1] : 0;
        spread(out, words);
        a.descs[i].count = 4 * words * wpf();
        a.descs[i].ctrl &= ~DMA_CTRL_EOC;
        clean_d_cache_region(out, 4 * words * wpf());
    }
    ++a.played;
    if (a.pending > 0)
        --a.pending;
    a.half_acc += a.frame_samples;
    // The remainder is carried over so the counter does not drift. At 48000 Hz with 1024 samples,
    // the 24th buffer brings half_acc to 24576; the counter gains 500 ms and 576 samples stay.
    if (a.sample_rate && a.half_acc >= a.sample_rate / 2) {
        a.counter_ms += 500;
        a.half_acc -= a.sample_rate / 2;
    }
    // The notice for this buffer also carries the skip or repeat request from av_check(), which is
    // then cleared so that the decoder acts on it once.
    to_adec(0x4101, a.skip_req, a.repeat_req);
    a.skip_req = a.repeat_req = 0;
    request_decode();
}

// The buffer after out_idx ends the ring: silent with its stop bit.
void end_after()
{
    // Called before out_idx advances, so the stream's last buffer is still at out_idx. If that is
    // buffer 15, the silent one is buffer 0.
    const unsigned n = (a.out_idx + 1) % AUDIO_RING;
    zero_buf(n);
    stop_bit(n, true);
    to_adec(0x4100);
}

// Frees the PTS slot of the buffer just played. It runs once per finished buffer in every playing
// state, including for silent buffers, which keeps pts_idx in step with the DMA.
void free_slot()
{
    a.pts_table[a.pts_idx] = 0xffffffffu;
    a.pts_idx = uint8_t((a.pts_idx + 1) % AUDIO_RING);
}

// Fills the turn of a missing PCM buffer with silence. The stop bit is cleared on purpose: the
// ring must run on so that playback continues when the decoder catches up.
void underrun_silence()
{
    zero_buf(a.out_idx);
    stop_bit(a.out_idx, false);
    a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
    sys().err_aout |= 0x8000000;
    request_decode();
}

// From the last output word each channel moves toward 0 by 16 per sample.
void ramp_to_silence(unsigned i)
{
    uint32_t* out = a.bufs[i % AUDIO_RING];
    if (out == nullptr)
        return;
    // Avoids the click of a sudden jump to zero. A channel at 8000 reaches 0 after 500 samples,
    // and the rest of the buffer is silent; 1024 samples bring down a level of up to 16384.
    int32_t l = audio_left(a.last_word), r = audio_right(a.last_word);
    auto toward = [](int32_t v) { return v > 0 ? std::max(0, v - RAMP_STEP) : std::min(0, v + RAMP_STEP); };
    for (uint32_t k = 0; k < a.frame_samples; ++k) {
        l = toward(l);
        r = toward(r);
        out[k] = audio_frame(int16_t(l), int16_t(r));
    }
    spread(out, a.frame_samples);
    a.descs[i % AUDIO_RING].count = std_len();
    clean_d_cache_region(out, std_len());
    a.last_word = 0;
}

// Compares the buffer now starting to play with the video clock. pts_idx still names the buffer
// just finished, hence the + 1, and for that reason this must run before free_slot(). Streams with
// a.mode set, and silent buffers without a PTS, are not checked.
void av_check()
{
    if (a.mode)
        return;
    const uint32_t p = a.pts_table[(a.pts_idx + 1) % AUDIO_RING];
    if (p == 0xffffffffu)
        return;
    if (p - a.last_pts > 2 * a.frame_ticks)
        printk("AOUT APTS Drift[%u,%u]", p, p - a.last_pts);
    a.last_pts = p;
    if (a.video_pts == 0xffffffffu)
        return;
    const aout_av_t v = aout_av_verdict(p, a.video_pts, a.frame_ticks, sys().av_offset);
    if (v == aout_av_t::late)
        a.skip_req = 0;
    else if (v == aout_av_t::early)
        a.repeat_req = 0;
    else
        a.skip_req = a.repeat_req = 0;
    // A run of late buffers asks the decoder to drop a frame, a run of early ones to play one
    // twice: without them the audio never came back into step with the video.
    aout_av_count(a.av_run, v, &a.skip_req, &a.repeat_req);
}

} // namespace

// Classifies audio PTS p against video PTS v. With 1920 ticks per frame and no offset the window
// is 2880 ticks to either side: for p = 100000, a v above 102880 is late and one below 97120 is
// early. The offset widens the late side once and the early side twice. The subtraction is made
// only when it cannot wrap below zero.
aout_av_t aout_av_verdict(uint32_t p, uint32_t v, uint32_t frame_ticks, uint32_t av_offset)
{
    const uint32_t w = frame_ticks + frame_ticks / 2 + av_offset;
    if (p + w < v)
        return aout_av_t::late;
    if ((w < p ? p - w : p) > v + av_offset)
        return aout_av_t::early;
    return aout_av_t::in_window;
}

// Counts verdicts of the same kind in a row; any other verdict sets the run back to 0. When a run
// reaches AOUT_AV_RUN the request is raised and counting restarts, so another request needs
// another full run.
void aout_av_count(aout_av_run_t& run, aout_av_t verdict, uint32_t* skip, uint32_t* repeat)
{
    run.late = verdict == aout_av_t::late ? run.late + 1 : 0;
    run.early = verdict == aout_av_t::early ? run.early + 1 : 0;
    if (run.late >= AOUT_AV_RUN) {
        *skip = 1;
        run.late = 0;
    }
    if (run.early >= AOUT_AV_RUN) {
        *repeat = 1;
        run.early = 0;
    }
}

namespace {

void notify_player_start()
{
    if (a.mode)
        audio_player_sound_audio_start();
    else
        audio_player_video_audio_done();
}

// Common path of start and resume, muted or not: fills the first buffers, starts the DMA, and
// turns the transmitter on if nothing has to be waited for. On resume counter_ms is kept, so the
// reported time goes on from the pause.
void start_common(bool muted, bool resume)
{
    if (sys().beep_flow)
        audio_beep_flow_free();
    a.gain = 0;
    a.fade_in_done = muted ? 1 : 0;
    a.fade_out_done = 1;
    a.step = muted ? MUTE_STEP : a.fade_in_step;
    a.mute_told = muted ? 1 : 0; // a muted start has the decoder start muted too
    if (!resume)
        a.counter_ms = 0;
    // Must come before the filling below, which may set a stop bit again. The last descriptor
    // keeps its bit until it is filled.
    for (unsigned i = 0; i + 1 < AUDIO_RING; ++i)
        stop_bit(i, false);
    a.tx_wanted = 1;
    if (a.descs == nullptr)
        return;
    // A start with nothing decoded plays one silent buffer with its stop bit and goes straight to
    // draining, so the normal stop path still runs to its end.
    if (a.pending == 0) {
        zero_buf(a.out_idx);
        stop_bit(a.out_idx, true);
        to_adec(0x4100);
        set_next(AOUT_DRAINING);
        a.eos_seen = 1;
        sys().err_aout |= 0x8000000;
    } else {
        // At most four buffers are filled ahead. When buffer 0 has been played, buffer 4 is filled
        // while 1 to 3 are still to come, a lead of about 64 ms at 1024 samples and 48 kHz.
        const unsigned n = std::min<unsigned>(a.pending, 4);
        for (unsigned k = 0; k < n; ++k) {
            if (!take_entry())
                break;
            if (muted) {
                fade_out();
            } else {
                fade_in();
            }
            fill();
            const bool eos = a.eos_pending;
            if (eos) {
                end_after();
                set_next(AOUT_DRAINING);
                a.eos_seen = 1;
            }
            a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
            if (eos)
                break;
        }
    }
    const unsigned first = resume ? 0 : 0;
    audio_tx_dma_start(a.descs, 2, AUDIO_RING, a.index_table, first);
    audio_clk_watch(0, true);
    notify_player_start();
    // The DMA is already waiting at this point. A stream with video keeps the transmitter off
    // until audio_aout_set_start_pts() supplies the start time, unless the stream has already
    // ended.
    if (a.tx_wanted && !a.tx_on && (a.mode || a.eos_seen || a.start_pts_valid))
        tx(true);
    audio_set_stopped_flag();
}

void back_to_48k()
{
    audio_set_block_rate(48000, 1);
}

// ---- Handlers ----

void h_set_flag(const audio_msg_t& m)
{
    // data1 selects a processing stage, and data2 turns it off when 0. For bit 0 a data2 other
    // than 0 is also the volume level.
    const uint32_t bit = m.data1 & 0xf;
    uint32_t w = a.flags;
    if (m.data2 == 0)
        w &= ~(1u << bit);
    else {
        w |= 1u << bit;
        if (bit == 0) {
            a.volume = audio_volume_gain(m.data2);
        }
    }
    if (w != a.prev_flags) {
        const uint32_t changed = w ^ a.prev_flags;
        a.flags = w;
        // Setup runs only for stages switched on or off, so a repeated message with the same
        // flags, such as a volume change, does not disturb a running stage.
        for (unsigned b = 0; b < 16; ++b)
            if (changed & (1u << b))
                AUDIO_PP_SETUP[b]();
        a.prev_flags = w;
    }
    a.flags = w;
    stay();
}

void h_pcm_ready(const audio_msg_t&)
{
    ++a.pending;
    stay();
}

void h_prepare(const audio_msg_t&) { prepare(); }
void h_start(const audio_msg_t&) { start_common(false, false); }
void h_start_muted(const audio_msg_t&)
{
    a.volume = a.volume; // the muted start fades toward 0
    start_common(true, false);
}

// Steady state: each finished buffer leads to one new buffer at out_idx. Both ways of having no
// data, no buffer announced or no PTS entry to take, end in a silent buffer and the state stays as
// it is.
void played_while_playing(const audio_msg_t& m)
{
    if (m.code != 0x5400)
        return;
    av_check();
    free_slot();
    if (a.pending == 0) {
        underrun_silence();
        return;
    }
    if (!take_entry()) {
        underrun_silence();
        return;
    }
    fade_in();
    fill();
    if (a.eos_pending) {
        end_after();
        set_next(AOUT_DRAINING);
        a.eos_seen = 1;
    }
    a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
}

// Only arms the fade. The gain moves later, one step per buffer, as the played notices arrive in
// the new state.
void begin_fade_out(uint16_t step)
{
    a.mute_told = 0;
    a.step = step;
    a.fade_out_done = 0;
    a.fade_in_done = 1;
}

void h_stop(const audio_msg_t&) { begin_fade_out(a.fade_out_step); }
void h_stop_muted(const audio_msg_t&) { begin_fade_out(MUTE_STEP); }
void h_eos(const audio_msg_t&)
{
    a.eos_seen = 1;
    a.counter_ms += 500;
}
void h_eos_muted(const audio_msg_t&) { audio_tx_dma_stop(); }

// Mixes the effect into running playback instead of playing it by itself. prev_flags is updated as
// well, so the next h_set_flag() does not take bit 15 for a change and run its setup.
void h_effect_mixed(const audio_msg_t&)
{
    a.effect = 2;
    if (g_effect && g_effect->load && g_effect->load(true) == 0) {
        audio_postproc_beep_init();
        a.flags |= 0x8000;
        a.prev_flags = a.flags;
    }
    stay();
}

void h_mute(const audio_msg_t&) { begin_fade_out(MUTE_STEP); }

// Stopping, pausing: fade per buffer; at the end the buffer gets the stop bit.
void played_fading(const audio_msg_t& m, bool pausing)
{
    // Stopping moves on to draining once the stop bit is set. Pausing stays where it is until the
    // DMA reports its end, which leads to h_paused(); buffers filled before then get gain 0 and
    // the stop bit too.
    if (m.code != 0x5400)
        return;
    free_slot();
    // With no data left the fade cannot go on, so the level is ramped down within this one buffer.
    if (a.pending == 0 || !take_entry()) {
        ramp_to_silence(a.out_idx);
        stop_bit(a.out_idx, true);
        to_adec(0x4100);
        a.gain = 0;
        a.fade_out_done = 1;
        sys().err_aout |= 0x8000000;
        a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
        if (!pausing)
            set_next(AOUT_DRAINING);
        return;
    }
    fade_out();
    fill();
    // fill() clears the stop bit of its descriptor, so it has to be set after that call.
    if (a.fade_out_done || a.eos_pending) {
        stop_bit(a.out_idx, true);
        to_adec(0x4100);
        if (!pausing)
            set_next(AOUT_DRAINING);
    }
    a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
}

void h_played_stopping(const audio_msg_t& m) { played_fading(m, false); }
void h_played_pausing(const audio_msg_t& m) { played_fading(m, true); }

void h_pause(const audio_msg_t&)
{
    a.gain = a.gain;
    begin_fade_out(a.fade_out_step);
}

// Entered after a stop or at the end of a stream. After a stop eos_seen is 0 and only silence
// follows, even if decoded buffers remain. After an end of stream, buffers still pending are
// played first. Silent buffers carry the stop bit, so the ring ends at the first one reached.
void h_played_draining(const audio_msg_t& m)
{
    if (m.code != 0x5400)
        return;
    free_slot();
    if (!a.eos_seen || a.pending == 0) {
        zero_buf(a.out_idx);
        stop_bit(a.out_idx, true);
        if (a.eos_seen)
            sys().err_aout |= 0x8000000;
        a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
        return;
    }
    if (!take_entry()) {
        zero_buf(a.out_idx);
        stop_bit(a.out_idx, true);
    } else {
        fill();
        if (a.eos_pending) {
            const unsigned n = (a.out_idx + 1) % AUDIO_RING;
            zero_buf(n);
            stop_bit(n, true);
        }
    }
    a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
}

// The decoder is told once a mute has faded out: in its muted state it refuses the event, and a
// notice a buffer would fill its queue for as long as the mute lasts.
void tell_muted()
{
    if (a.mute_told)
        return;
    a.mute_told = 1;
    to_adec(0x4103);
}

// Decoding goes on while muted: buffers are consumed at gain 0, so the stream keeps its place in
// time. On an underrun there is nothing left to fade, and the mute counts as complete at once.
void h_played_muted(const audio_msg_t& m)
{
    if (m.code != 0x5400)
        return;
    free_slot();
    if (a.pending == 0 || !take_entry()) {
        a.fade_out_done = 1;
        tell_muted();
        underrun_silence();
        return;
    }
    fade_out();
    fill();
    if (a.fade_out_done)
        tell_muted();
    if (a.eos_pending) {
        end_after();
        set_next(AOUT_DRAINING);
        a.eos_seen = 1;
    }
    a.out_idx = uint8_t((a.out_idx + 1) % AUDIO_RING);
}

// The gain rises from wherever the fade-out left it: a mute undone at 0x3000 goes on from 0x3000
// and does not drop to 0 first.
void h_unmute(const audio_msg_t&)
{
    a.step = MUTE_STEP;
    a.fade_in_done = 0;
    a.fade_out_done = 1;
    to_adec(0x4104);
}

void h_paused(const audio_msg_t&)
{
    to_adec(0x4106);
    if (a.half_acc >= a.sample_rate / 4)
        a.counter_ms += 1000;
    tx(false);
    audio_set_stopped_flag();
    if (sys().beep_flow)
        audio_beep_flow_free();
}

void h_resume(const audio_msg_t&)
{
    a.restart = 1;
    a.pad_mode = 0;
    start_common(false, true);
}
void h_resume_muted(const audio_msg_t&)
{
    a.restart = 1;
    a.pad_mode = 0;
    start_common(true, true);
}

// Last step of a stop, back to the ready state. The path out of draining passes false because each
// handler here that moves to draining has already sent 0x4100.
void stopped_common(bool send_4100)
{
    if (send_4100)
        to_adec(0x4100);
    to_adec(0x4102);
    reset_counters();
    // The DMA has ended, but its last samples may still be in the FIFO; disabling the transmitter
    // before it empties would cut them off.
    audio_aout_wait_tx_empty();
    tx(false);
    if (sys().dec_flow)
        build_ring();
    back_to_48k();
    audio_clk_watch(0, false);
    audio_set_stopped_flag();
    if (sys().beep_flow)
        audio_beep_flow_free();
}

void h_stopped(const audio_msg_t&) { stopped_common(true); }
void h_stopped_drained(const audio_msg_t&) { stopped_common(false); }

// Plays an effect on a DMA ring of its own, from idle, ready or paused. If it cannot be loaded the
// block stays in its state and the waiters are released.
void h_effect_start(const audio_msg_t&)
{
    a.effect = 1;
    int ok = g_effect && g_effect->load ? g_effect->load(false) : -1;
    dma_desc_t* d = nullptr;
    uint32_t n = 0;
    if (ok != 0 || !g_effect->build_ring || g_effect->build_ring(&d, &n) != 0 || d == nullptr) {
        printk("Unsupport Beep Type");
        a.effect = 0;
        effect_idle();
        // A sound that cannot be loaded (no sound file) is over before it began: left active, it
        // would refuse every later beep and hold each wait for the beep's end to its time-out.
        if (g_effect && g_effect->ended)
            g_effect->ended();
        stay();
        return;
    }
    // g_block.state is still the state before the effect; storing it in the table is what brings
    // the block back there when the effect's DMA ends.
    aout_effect_class5_entry(g_block.state);
    if (audio_block_t* b = &g_block; b->rec.mutex > 0) {
        loc_mtx(b->rec.mutex);
        sys().out_sm_enabled = 1;
        unl_mtx(b->rec.mutex);
    }
    audio_clk_watch(0, true);
    audio_tx_dma_start(d, 2, n, nullptr, 0);
    tx(true);
}

void h_effect_end(const audio_msg_t&)
{
    audio_clk_watch(0, false);
    tx(false);
    effect_idle();
    a.effect = 0;
    if (g_effect && g_effect->ended)
        g_effect->ended();
}

void h_spare(const audio_msg_t&) { stay(); }

// Immediate return to idle, without a fade and without waiting for the FIFO. From idle or ready no
// playback is running, so the rate, the stopped flag and the beep flow are left alone.
void h_reset(const audio_msg_t&)
{
    const uint8_t from = g_block.state;
    reset_counters();
    a.restart = 0;
    tx(false);
    if (sys().dec_flow)
        build_ring();
    audio_clk_watch(0, false);
    if (from != AOUT_IDLE && from != AOUT_READY) {
        back_to_48k();
        audio_set_stopped_flag();
        if (sys().beep_flow)
            audio_beep_flow_free();
    }
}

// ---- Tables ----

constexpr uint8_t X = AUDIO_NA;
// Each class table has one row per state and one column per event, holding the next state; X marks
// an event with no transition in that state. States 5 and 8 are only passed through, as their
// handlers call stay().
constexpr uint8_t STATES = 13;

// clang-format off
constexpr uint8_t CLS0[STATES * 11] = {
    1, 5, X, X, X, 6, X, X,  X, X, X,   // 0
    1, 5, X, X, 0, 6, X, X,  X, 0, X,   // 1
    X, 5, X, 3, X, 7, X, 10, X, 0, 11,  // 2
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 3
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 4
    X, X, X, X, X, X, X, X,  X, X, X,   // 5
    X, X, X, X, X, X, X, X,  X, 0, X,   // 6
    X, X, X, X, X, X, X, X,  X, X, X,   // 7
    X, X, X, X, X, X, X, X,  X, X, X,   // 8
    9, 9, 9, 9, 9, 9, X, 9,  9, 0, 9,   // 9
    X, 5, X, 3, X, 7, X, X,  2, 0, 11,  // 10
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 11
    X, 5, X, X, 0, 6, X, X,  X, 0, X,   // 12
};
constexpr uint8_t CLS1[STATES * 5] = {
    X, X, X, X, X,   8, 2, 10, X, X,   8, X, X, 4, X,   8, X, X, X, X,   8, X, X, X, X,
    X, X, X, X, X,   X, X, X, X, X,    X, X, X, X, X,   X, X, X, X, X,   8, X, X, X, X,
    8, X, X, 4, X,   8, X, X, X, X,    8, X, X, X, 2,
};
// Event 1 of state 6 is rewritten whenever a sound effect starts: the effect returns there.
uint8_t CLS5[STATES * 3] = {
    X, X, X,   X, X, X,   2, 1, X,   3, 1, X,   4, 1, X,   X, X, X,   6, 1, X,
    X, X, X,   X, X, X,   9, 9, X,   10, 1, X,  11, 12, X, X, X, X,
};
// clang-format on

constexpr audio_class_table_t CLASSES[] = {{0, 11, CLS0}, {1, 5, CLS1}, {5, 3, CLS5}};

// One handler per pair of old and new state, so the same event can run different code depending on
// where it starts. A played notice in state 2 leads from 2 to 2 and so to played_while_playing().
struct handler_table {
    audio_handler_fn h[STATES * STATES]{};
    constexpr void set(uint8_t from, uint8_t to, audio_handler_fn f) { h[from * STATES + to] = f; }
};

constexpr handler_table make_handlers()
{
    handler_table t;
    for (uint8_t s : {0, 1, 2, 3, 4, 10, 11, 12})
        t.set(s, 5, h_set_flag);
    for (uint8_t s : {1, 2, 3, 4, 10, 11, 12})
        t.set(s, 8, h_pcm_ready);
    // State 6 is left out because its way back to idle belongs to h_effect_end(), set further
    // down.
    for (uint8_t s = 0; s < STATES; ++s)
        if (s != 0 && s != 6)
            t.set(s, 0, h_reset);
    // Later entries replace earlier ones: this also overwrites the pair 9 to 0 that the loop above
    // has set.
    for (uint8_t s = 0; s < STATES; ++s)
        t.set(9, s, h_spare);
    t.set(0, 1, h_prepare);
    t.set(1, 1, h_prepare);
    t.set(1, 2, h_start);
    t.set(1, 10, h_start_muted);
    t.set(2, 2, played_while_playing);
    t.set(2, 3, h_stop);
    t.set(10, 3, h_stop_muted);
    t.set(2, 4, h_eos);
    t.set(10, 4, h_eos_muted);
    t.set(2, 7, h_effect_mixed);
    t.set(10, 7, h_effect_mixed);
    t.set(2, 10, h_mute);
    t.set(2, 11, h_pause);
    t.set(10, 11, h_pause);
    t.set(3, 3, h_played_stopping);
    t.set(4, 4, h_played_draining);
    t.set(10, 10, h_played_muted);
    t.set(10, 2, h_unmute);
    t.set(11, 11, h_played_pausing);
    t.set(11, 12, h_paused);
    t.set(12, 2, h_resume);
    t.set(12, 10, h_resume_muted);
    t.set(2, 1, h_stopped);
    t.set(3, 1, h_stopped);
    t.set(10, 1, h_stopped);
    t.set(4, 1, h_stopped_drained);
    for (uint8_t s : {0, 1, 12})
        t.set(s, 6, h_effect_start);
    for (uint8_t s : {0, 1, 12})
        t.set(6, s, h_effect_end);
    return t;
}

constexpr handler_table HANDLERS = make_handlers();
constexpr uint16_t KEPT[] = {0x5400, 0x5401, 0x5402};

} // namespace

const audio_block_def_t AUDIO_AOUT_DEF = {
    .name = "AOUT",
    .block = AUDIO_BLK_AOUT,
    .states = STATES,
    .classes = CLASSES,
    .handlers = HANDLERS.h,
    .kept = KEPT,
    .err = &audio_sys_t::err_aout,
};

audio_block_t& audio_aout_block() { return g_block; }

void aout_effect_class5_entry(uint8_t state) { CLS5[AOUT_EFFECT * 3 + 1] = state; }

// Stores the stream's parameters before the block is told to prepare. The fade steps depend on the
// rate family and ratio in audio_sys(), so the block rate must be set first.
void aout_configure(const aout_setup_t& s)
{
    a.codec_type = s.codec_type;
    a.mode = s.mode;
    a.sample_rate = s.sample_rate;
    a.channels = s.channels;
    a.out_channels = 2;
    a.frame_samples = s.frame_samples;
    a.frame_ticks = s.frame_ticks;
    a.pp_mode = s.pp_mode;
    a.pp_rate = s.pp_rate;
    audio_postproc().mode = s.pp_mode;
    audio_postproc().interval = s.pp_rate;
    audio_postproc().interval_reload = s.pp_rate;
    const audio_sys_t& y = sys();
    a.fade_in_step = audio_fade_step(s.fade_in, a.volume, y.rate_family, audio_codec_index_of(s.codec_type), y.rate_ratio);
    a.fade_out_step = audio_fade_step(s.fade_out, a.volume, y.rate_family, audio_codec_index_of(s.codec_type), y.rate_ratio);
    a.start_pts = 0xffffffffu;
    // Streams with a mode other than 0 need no start PTS and may turn the transmitter on at once.
    a.start_pts_valid = s.mode != 0;
}

// Called from other tasks, hence the lock; it is skipped while the block has no mutex yet. A gain
// that has finished fading in takes the new value with the next buffer.
void aout_set_volume_gain(uint16_t gain)
{
    if (g_block.rec.mutex > 0)
        loc_mtx(g_block.rec.mutex);
    a.volume = gain;
    if (g_block.rec.mutex > 0)
        unl_mtx(g_block.rec.mutex);
}
uint16_t aout_volume_gain() { return a.volume; }
// Half the step makes the fade twice as long: 0x4000 takes two buffers from 0x7fff, 0x2000 takes
// four. The step is kept at 1 or more, since with 0 the gain would never come down and the stop
// would not finish. The next aout_configure() sets it afresh.
void aout_halve_fade_out() { a.fade_out_step = uint16_t(a.fade_out_step / 2 ? a.fade_out_step / 2 : 1); }
void aout_mark_restart(bool on) { a.restart = on; }
void aout_enable_tx() { tx(true); }
void aout_disable_tx() { tx(false); }
uint32_t aout_played() { return a.played; }

void audio_aout_get_counter(uint32_t* out)
{
    if (g_block.rec.mutex > 0)
        loc_mtx(g_block.rec.mutex);
    uint32_t c = a.counter_ms;
    if (audio_i2s_cfg().layout == 3)
        c /= 2;
    *out = c;
    if (g_block.rec.mutex > 0)
        unl_mtx(g_block.rec.mutex);
}

// Second half of the start of a stream with video: start_common() may already have the DMA
// waiting, and the transmitter is turned on here. If the PTS comes first, start_common() finds it
// valid and turns it on itself.
void audio_aout_set_start_pts(uint32_t pts)
{
    if (g_block.rec.mutex > 0)
        loc_mtx(g_block.rec.mutex);
    a.start_pts = pts;
    a.start_pts_valid = true;
    if (a.tx_wanted && !a.tx_on && (g_block.state == AOUT_PLAY || g_block.state == AOUT_MUTE))
        tx(true);
    if (g_block.rec.mutex > 0)
        unl_mtx(g_block.rec.mutex);
}

void aout_set_effect_ops(const aout_effect_ops_t* ops) { g_effect = ops; }
uint32_t aout_words_per_frame() { return wpf(); }
void aout_spread(uint32_t* out, uint32_t frames) { spread(out, frames); }

// Mixes one block of the effect into the current output buffer, at most 4096 frames. When the
// effect has nothing more to render, it switches itself off.
void aout_beep_stage()
{
    audio_postproc_t& pp = audio_postproc();
    static uint32_t block[4096 + 8];
    const uint32_t n = std::min<uint32_t>(pp.out_count, 4096);
    if (g_effect && g_effect->render && g_effect->render(block, n)) {
        pp.beep = block;
        audio_postproc_beep_mix();
        return;
    }
    // Cleared in both words, so that the next h_set_flag() sees no change in bit 15 and runs no
    // setup for it.
    a.flags &= ~0x8000u;
    a.prev_flags = a.flags;
    a.effect = 0;
    effect_idle();
}

// Releases the effect's buffers and clears their pointers, so a second call frees nothing again,
// then turns the transmitter off and reports the effect as finished.
void aout_effect_dma_stopped()
{
    audio_sys_t& s = sys();
    if (s.beep_dma_buf && s.beep_buf[0]) {
        rel_mpl(s.heap, s.beep_buf[0]);
        s.beep_buf[0] = nullptr;
    }
    if (s.beep_dma_buf && s.beep_buf[1]) {
        rel_mpl(1, s.beep_buf[1]);
        s.beep_buf[1] = nullptr;
    }
    s.beep_dma_buf = 0;
    tx(false);
    a.effect = 0;
    effect_idle();
}
