// The input block: a ring of 16 DMA descriptors fills 16 capture buffers from the I2S receive
// FIFO; each finished buffer is faded, converted into the next of 16 PCM frames for the encoder,
// announced with a PTS entry and 0x3202, and counted to the encoder with 0x3200.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_preproc.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/i2s/i2s.h"

namespace {

constexpr uint32_t RX_FIFO = 0x6000a080u;
constexpr uint32_t DESC_CTRL = 0x00b20007u;
constexpr uint32_t CLOCK_CHECK_BUFFERS = AUDIO_RING; // buffers between two looks at the codec's clock

struct ain_state_t {
    uint8_t last_state;
    uint8_t codec_type;
    uint32_t sample_rate = 48000;
    uint16_t gain_target = 0x7fff, gain = 0;
    uint16_t fade_in_step = 0x3000;
    uint8_t fade_in_done;
    uint16_t fade_out_step = 0x2000;
    uint8_t fade_out_done;
    uint8_t rx_auto = 1, rx_on;
    uint16_t filled;
    uint32_t dma_samples = 1024, extra_samples;
    uint8_t channels = 2, out_channels = 2;
    uint8_t channel_offset, sel1, sel2;
    uint32_t dma_count;
    uint8_t dma_idx, pcm_idx;
    uint8_t resample, ratio_index;
    uint8_t end_sent;
    uint8_t mute_sent; // 0x3205 went out for this mute: the encoder needs it once
    uint8_t* pcm_frame;
    uint32_t capture_pts = 0xffffffffu;
    uint32_t elapsed_ms;
    uint32_t add_frames, remove_frames;
    uint32_t start_offset, offset_idx, offset_rem, offset_done = 1;
    uint8_t pcm_only;
    bool muted_start;
    // The input switched off (audio_ain_disable): the buffers still land and count, silent.
    uint8_t off;
    uint32_t captured; // frames converted since start (the running counter)
    // Following the codec's clock: raw frames the buffers took, the adjustment asked for so far
    // (lengthening minus shortening), the system time at start, buffers since the last check.
    uint64_t raw_total;
    int64_t asked;
    uint64_t start_ms;
    uint32_t since_check;
    bool have_base;
    int64_t base;
    dma_desc_t* descs;
    uint32_t* reports;
    uint32_t* bufs[AUDIO_RING];
    // Input level: left power, right power, left peak, right peak of the last measured buffer;
    // the noise-floor window's average and maximum, buffers still to take, and its power of two.
    uint32_t levels[4];
    uint32_t noise_avg, noise_max;
    uint32_t window_left, window_shift;
    audio_ain_tap_fn tap;
    // The input's mode byte and the flag that tells it changed since it was last taken.
    uint8_t mode, mode_changed;
};

ain_state_t n;
audio_block_t g_block{&AUDIO_AIN_DEF, 0, 0, {-1, -1, -1, -1, -1, -1, -1}, nullptr};

audio_sys_t& sys() { return audio_sys(); }
void stay() { g_block.next_state = g_block.state; }
void to_aenc(uint16_t code, uint32_t d1 = 0, uint32_t d2 = 0)
{
    if (!n.pcm_only)
        audio_send(audio_aenc_block(), code, d1, d2);
}

// What the input can have waiting at the encoder: 0x3202 and 0x3200 for each frame of the ring
// not yet handed back, and a few one-off events (start, mute, end, stopped). It must fit the
// encoder's queue, or the input's waiting send can block while the encoder waits on ours.
static_assert(2 * AUDIO_RING + 8 <= AUDIO_CMD_QUEUE_LEN);

uint32_t full_len() { return uint32_t(n.channels) * n.dma_samples * 4; }
uint32_t buf_bytes() { return (n.dma_samples + n.extra_samples) * 8; }

void all_stop_bits(bool on)
{
    if (!n.descs)
        return;
    for (unsigned i = 0; i < AUDIO_RING; ++i) {
        if (on)
            n.descs[i].ctrl |= DMA_CTRL_EOC;
        else
            n.descs[i].ctrl &= ~DMA_CTRL_EOC;
    }
}

void build_ring()
{
    n.descs = reinterpret_cast<dma_desc_t*>(audio_align8_plus8(sys().nc_area[AUDIO_NC_IN_DESC]));
    n.reports = reinterpret_cast<uint32_t*>(audio_align8_plus8(sys().nc_area[AUDIO_NC_IN_REPORT]));
    uint8_t* base = audio_align8_plus8(sys().enc_dma);
    if (!n.descs || !n.reports || !base) {
        n.descs = nullptr;
        return;
    }
    for (unsigned i = 0; i < AUDIO_RING; ++i) {
        n.bufs[i] = reinterpret_cast<uint32_t*>(base + i * buf_bytes());
        if (reinterpret_cast<uintptr_t>(n.bufs[i]) & 7)
            printk("AIN: Error!! DMA buf ptr is not 8 byte alignment");
        n.reports[i] = 0;
        n.descs[i] = dma_desc_t{.src = RX_FIFO,
                                .dst = dram_phys(n.bufs[i]),
                                .next = dram_phys(&n.descs[(i + 1) % AUDIO_RING]),
                                .report = dram_phys(&n.reports[i]),
                                .count = full_len(),
                                .ctrl = DESC_CTRL};
        std::memset(n.bufs[i], 0, buf_bytes());
        clean_d_cache_region(n.bufs[i], buf_bytes());
    }
}

void rx_off()
{
    if (n.rx_on) {
        n.rx_on = 0;
        i2s_rx_disable();
    }
}

void reset()
{
    n.filled = 0;
    n.dma_count = 0;
    n.dma_idx = n.pcm_idx = 0;
    n.end_sent = 0;
    n.add_frames = n.remove_frames = 0;
    n.elapsed_ms = 0;
    n.captured = 0;
    n.raw_total = 0;
    n.asked = 0;
    n.since_check = 0;
    n.have_base = false;
    n.base = 0;
    n.capture_pts = 0xffffffffu;
    audio_block_drain(g_block);
}

void prepare(bool with_offset)
{
    build_ring();
    if (with_offset && n.start_offset && n.descs) {
        n.offset_idx = n.start_offset / n.dma_samples;
        n.offset_rem = n.start_offset % n.dma_samples;
        if (n.offset_rem) {
            dma_desc_t& dd = n.descs[n.offset_idx % AUDIO_RING];
            dd.dst += n.offset_rem * 8;
            dd.count -= n.offset_rem * n.channels * 4;
        }
        n.offset_done = 0;
    } else {
        n.offset_idx = 0;
        n.offset_done = 1;
    }
}

void fade_in()
{
    if (!n.fade_in_done) {
        n.gain = uint16_t(std::min<uint32_t>(uint32_t(n.gain) + n.fade_in_step, n.gain_target));
        if (n.gain >= n.gain_target)
            n.fade_in_done = 1;
    }
    if (n.fade_in_done)
        n.gain = n.gain_target;
}

void fade_out()
{
    if (!n.fade_out_done) {
        n.gain = uint16_t(n.gain > n.fade_out_step ? n.gain - n.fade_out_step : 0);
        if (n.gain == 0) {
            n.fade_out_done = 1;
            printk("[AIN] FadeOut done");
        }
    }
    if (n.fade_out_done)
        n.gain = 0;
}

int16_t lo16(uint32_t w) { return int16_t(w & 0xffff); }

// Converts dma_samples captured frames (two words each) into the PCM frame.
void convert(const uint32_t* cap)
{
    const bool one = n.sel1 || n.sel2;
    const unsigned lw = one ? n.channel_offset : 0, rw = one ? n.channel_offset : 1;
    if (!n.resample || n.ratio_index < 1 || n.ratio_index > 3) {
        if (n.codec_type == 0x50) {
            auto* out = reinterpret_cast<uint32_t*>(n.pcm_frame);
            for (uint32_t i = 0; i < n.dma_samples; ++i) {
                out[2 * i] = uint32_t(uint16_t(lo16(cap[2 * i + lw]))) << 16;
                out[2 * i + 1] = uint32_t(uint16_t(lo16(cap[2 * i + rw]))) << 16;
            }
        } else if (n.out_channels == 1) {
            auto* out = reinterpret_cast<uint16_t*>(n.pcm_frame);
            for (uint32_t i = 0; i < n.dma_samples; ++i)
                out[i] = uint16_t(lo16(cap[2 * i + lw]));
        } else {
            auto* out = reinterpret_cast<uint32_t*>(n.pcm_frame);
            for (uint32_t i = 0; i < n.dma_samples; ++i)
                out[i] = (cap[2 * i + lw] & 0xffff) | (cap[2 * i + rw] << 16);
        }
        return;
    }
    // Decimators: whole groups of 3 (or 6) captured frames.
    auto* out = reinterpret_cast<uint32_t*>(n.pcm_frame);
    uint32_t o = 0;
    if (n.out_channels == 2) {
        for (uint32_t i = 0; i + 2 < n.dma_samples; i += 3) {
            out[o++] = (cap[2 * i] & 0xffff) | (cap[2 * i + 1] << 16);
            if (n.ratio_index == 1)
                out[o++] = (cap[2 * (i + 2)] & 0xffff) | (cap[2 * (i + 2) + 1] << 16);
        }
    } else {
        const uint32_t group = n.ratio_index == 1 ? 3 : 6, second = n.ratio_index == 1 ? 2 : 3;
        for (uint32_t i = 0; i + group - 1 < n.dma_samples; i += group)
            out[o++] = (cap[2 * i] & 0xffff) | (cap[2 * (i + second)] << 16);
    }
}

void drift_adjust_desc()
{
    if (!n.descs)
        return;
    if (n.add_frames >= n.remove_frames) {
        n.add_frames -= n.remove_frames;
        n.remove_frames = 0;
    } else {
        n.remove_frames -= n.add_frames;
        n.add_frames = 0;
    }
    dma_desc_t& dd = n.descs[n.pcm_idx];
    if (n.add_frames) {
        const uint32_t k = std::min(n.add_frames, n.extra_samples);
        dd.count = n.channels * (n.dma_samples + k) * 4;
        n.add_frames -= k;
    } else if (n.remove_frames) {
        const uint32_t k = std::min(n.remove_frames, n.extra_samples);
        dd.count = n.channels * (n.dma_samples - k) * 4;
        n.remove_frames -= k;
    } else {
        dd.count = full_len();
    }
}

uint64_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// Once per measurement interval: the raw frames the codec delivered against the system clock.
// What the codec's clock ran ahead (or behind) is asked of the next buffers as lengthening (or
// shortening), so the frames handed on keep to the time they stand for.
void follow_clock()
{
    if (n.extra_samples == 0)
        return;
    if (n.have_base && ++n.since_check < CLOCK_CHECK_BUFFERS)
        return;
    n.since_check = 0;
    const uint64_t expected = (now_ms() - n.start_ms) * n.sample_rate / 1000;
    const int64_t surplus = int64_t(n.raw_total) - int64_t(expected);
    // A buffer is seen up to one DMA-watch period after it filled: measured against the first
    // buffer, that lateness cancels but for its spread, which the dead band absorbs.
    if (!n.have_base) {
        n.have_base = true;
        n.base = surplus;
        return;
    }
    const int64_t band = n.sample_rate / 100;
    int64_t need = surplus - n.base - n.asked;
    if (need > band)
        need -= band;
    else if (need < -band)
        need += band;
    else
        return;
    if (need > 0)
        ain_add_frames(uint32_t(need));
    else
        ain_remove_frames(uint32_t(-need));
    n.asked += need;
}

// Measures blocks of 512 frames of buf into the record of the saturating or the plain variant.
void measure_buffer(audio_level_t& r, void (*stage)(), const uint32_t* buf)
{
    r.blocks = n.dma_samples / AUDIO_MEASURE_BLOCK;
    r.in = buf;
    r.mode = n.out_channels;
    r.select = 1;
    stage();
}

// The per-buffer stages on a capture buffer of frames frames, in their order: the noise-floor
// window, the gate and gain control, the voice filter, the tap, the level measurement.
void preprocess(uint32_t* cap, uint32_t frames)
{
    audio_preproc_t& pp = audio_preproc();
    if (pp.flags & AUDIO_PRE_LEVEL_WINDOW) {
        measure_buffer(audio_preproc_level_plain(), audio_preproc_measure_plain, cap);
        if (n.window_left != 0) {
            --n.window_left;
            n.noise_avg += ((n.levels[0] + n.levels[1]) >> n.window_shift) / 2;
            n.noise_max = std::max(n.noise_max, (n.levels[2] + n.levels[3]) / 2);
        }
        if (n.window_left == 0) {
            printk("Enviornment Noise Floor [AVG:Max] = %08X:%08X", unsigned(n.noise_avg), unsigned(n.noise_max));
            pp.flags &= ~AUDIO_PRE_LEVEL_WINDOW;
        }
    }
    if (pp.flags & (AUDIO_PRE_GATE | AUDIO_PRE_AGC)) {
        if (pp.flags & AUDIO_PRE_GATE)
            audio_preproc_gate();
        if (pp.flags & AUDIO_PRE_AGC)
            audio_preproc_agc();
        aucodec_set_input_gain(uint8_t(audio_preproc_agc_rec().gain & 0xff));
    }
    if (pp.flags & AUDIO_PRE_VOICE) {
        pp.in = cap;
        pp.out = cap;
        pp.count = uint16_t(frames);
        audio_preproc_filter();
    }
    if (pp.flags & AUDIO_PRE_TAP) {
        if (n.tap == nullptr) {
            printk("[AIN] WARNING!! CALL BACK function is NULL");
        } else {
            const audio_ain_tap_t t{cap, cap, frames, uint8_t(i2s_get_ctrl().word24 ? 0x18 : 0x10),
                                    uint8_t(n.sel1 == 1 ? 1 : n.channels), n.channel_offset};
            n.tap(&t);
        }
    }
    if (pp.flags & AUDIO_PRE_OPTION) {
        audio_level_t& r = audio_preproc_level();
        measure_buffer(r, audio_preproc_measure, cap);
        n.levels[0] = r.left_power;
        n.levels[1] = r.right_power;
        n.levels[2] = r.left_peak;
        n.levels[3] = r.right_peak;
    }
}

// True when a frame was filled and announced to the encoder (0x3202): only then may 0x3200
// follow. The encoder answers each 0x3200 that finds a frame with a waiting 0x2300, so a notice
// for a buffer that filled nothing is worse than noise: unbounded, it fills the encoder's queue
// while the encoder waits on ours, and both block for good.
bool fill_frame()
{
    if (n.filled > 15) {
        sys().err_ain |= 0x1000000;
        return false;
    }
    uint32_t* cap = n.bufs[n.pcm_idx];
    if (cap == nullptr || sys().enc_pcm == nullptr)
        return false;
    const uint32_t captured_len = n.descs[n.pcm_idx].count;
    n.raw_total += captured_len / 8;
    inv_d_cache_region(cap, buf_bytes());
    audio_preproc_t& pp = audio_preproc();
    if (n.gain != n.gain_target) {
        pp.gain = n.gain;
        pp.count = uint16_t(2 * (captured_len / 8));
        pp.in = cap;
        pp.out = cap;
        audio_preproc_gain();
    }
    // Switched off, the buffer still goes out, silent: the recording's sound keeps its time line.
    if (n.off || (n.gain == n.gain_target && n.gain == 0))
        std::memset(cap, 0, buf_bytes());
    n.pcm_frame = sys().enc_pcm + n.pcm_idx * sys().enc_pcm_frame;
    preprocess(cap, captured_len / 8);
    // The buffer was captured with the length its descriptor had: bring it to dma_samples.
    if (captured_len / 8 != n.dma_samples) {
        pp.in_frames = uint16_t(captured_len / 8);
        pp.count = uint16_t(n.dma_samples);
        pp.in = cap;
        pp.out = cap;
        audio_preproc_adjust();
    }
    convert(cap);
    follow_clock();
    drift_adjust_desc();
    const uint8_t idx = n.pcm_idx;
    n.pcm_idx = uint8_t((n.pcm_idx + 1) % AUDIO_RING);
    n.captured += n.dma_samples;
    if (!n.pcm_only) {
        ++n.filled;
        audio_pts_entry_t e{n.dma_count, n.dma_count, 0, reinterpret_cast<uintptr_t>(sys().enc_pcm + idx * sys().enc_pcm_frame),
                            n.dma_samples, 0, 0};
        audio_ain_post_pts(e);
        to_aenc(0x3202);
    }
    if (n.sample_rate >= 1000)
        n.elapsed_ms += n.dma_samples / (n.sample_rate / 1000);
    return !n.pcm_only;
}

void restore_offset()
{
    if (n.offset_done || !n.descs)
        return;
    dma_desc_t& dd = n.descs[n.offset_idx % AUDIO_RING];
    dd.dst = dram_phys(n.bufs[n.offset_idx % AUDIO_RING]);
    dd.count = full_len();
    n.offset_done = 1;
}

// ---- Handlers ----

void h_reset_off(const audio_msg_t&)
{
    reset();
    rx_off();
}
void h_reset_rebuild(const audio_msg_t&)
{
    reset();
    rx_off();
    audio_rx_dma_stop();
    build_ring();
}
void h_prepare_offset(const audio_msg_t&) { prepare(true); }
void h_prepare(const audio_msg_t&) { prepare(false); }

void start(bool muted)
{
    to_aenc(muted ? 0x3206 : 0x3204);
    if (!n.descs)
        return;
    for (unsigned i = 0; i + 1 < AUDIO_RING; ++i)
        n.descs[i].ctrl &= ~DMA_CTRL_EOC;
    n.descs[AUDIO_RING - 1].ctrl &= ~DMA_CTRL_EOC;
    if (!n.offset_done)
        for (uint32_t i = 0; i < n.offset_idx; ++i)
            audio_send(g_block, 0x5300);
    audio_rx_dma_start(n.descs, 1, AUDIO_RING, 0, n.offset_idx % AUDIO_RING);
    audio_clk_watch(1, true);
    n.gain = 0;
    n.fade_out_done = 1;
    n.fade_in_done = muted ? 1 : 0;
    n.mute_sent = muted ? 1 : 0; // 0x3206 told the encoder already
    n.capture_pts = iav_get_enc_pts();
    n.start_ms = now_ms();
    n.off = 0;
    if (n.rx_auto && !n.rx_on) {
        i2s_rx_enable();
        n.rx_on = 1;
    }
}

void h_start(const audio_msg_t&) { start(false); }
void h_start_muted(const audio_msg_t&) { start(true); }

void count_buffer()
{
    n.dma_idx = uint8_t((n.dma_idx + 1) % AUDIO_RING);
    ++n.dma_count;
}

void h_proc(const audio_msg_t& m)
{
    if (m.code != 0x5300)
        return;
    restore_offset();
    count_buffer();
    if (n.filled < AUDIO_RING) {
        fade_in();
        if (fill_frame())
            to_aenc(0x3200);
    } else {
        // The buffer is dropped, and the encoder is not told: there is no frame for it to take.
        sys().err_ain |= 0x8000000;
        printk("AIN PCM Full (ain_proc2pro) %d.....", int(n.filled));
        n.pcm_idx = uint8_t((n.pcm_idx + 1) % AUDIO_RING);
    }
}

void h_stopping(const audio_msg_t& m)
{
    if (m.code != 0x5300)
        return;
    // Buffers still landing after the end went out carry nothing the encoder would take.
    if (n.fade_out_done && n.end_sent)
        return;
    bool filled = false;
    if (!n.fade_out_done) {
        if (n.filled < AUDIO_RING) {
            fade_out();
            if (n.fade_out_done)
                all_stop_bits(true);
            filled = fill_frame();
        } else {
            sys().err_ain |= 0x8000000;
            printk("AIN PCM Full (ain_stop2stop).....%d", int(n.filled));
            all_stop_bits(true);
            n.fade_out_done = 1;
        }
    }
    if (filled)
        to_aenc(0x3200);
    count_buffer();
    if (n.fade_out_done && !n.end_sent) {
        to_aenc(0x3201);
        n.end_sent = 1;
    }
}

void h_muted(const audio_msg_t& m)
{
    if (m.code != 0x5300)
        return;
    bool filled = false;
    if (n.filled < AUDIO_RING) {
        fade_out();
        filled = fill_frame();
    } else {
        sys().err_ain |= 0x8000000;
        printk("AIN PCM Full (ain_mute2mute) .....");
    }
    count_buffer();
    if (filled)
        to_aenc(0x3200);
    // Once a mute: the encoder's mute state refuses the event, and a stalled encoder would
    // collect one a buffer until its queue is full.
    if (n.fade_out_done && !n.mute_sent) {
        to_aenc(0x3205);
        n.mute_sent = 1;
    }
}

void h_begin_fade_out(const audio_msg_t&)
{
    n.fade_in_done = 1;
    n.fade_out_done = 0;
    n.mute_sent = 0;
}

void h_unmute(const audio_msg_t&)
{
    n.fade_out_done = 1;
    n.fade_in_done = 0;
}

void h_mute_to_stop(const audio_msg_t&)
{
    if (n.fade_out_done) {
        to_aenc(0x3201);
        all_stop_bits(true);
        n.end_sent = 1;
    }
}

void h_stopped(const audio_msg_t&)
{
    to_aenc(0x3203);
    reset();
    rx_off();
    build_ring();
}

void h_frame_returned(const audio_msg_t&)
{
    if (n.filled > 0)
        --n.filled;
    stay();
}

void h_spare(const audio_msg_t&)
{
    n.last_state = g_block.state;
    stay();
}

// ---- Tables ----

constexpr uint8_t X = AUDIO_NA;
constexpr uint8_t STATES = 8;
// clang-format off
constexpr uint8_t CLS0[STATES * 10] = {
    1, 4, X, X, X, X, X, X, X, 0,
    1, 4, 2, X, 0, X, X, 7, X, 0,
    X, 4, X, 3, X, X, 7, X, X, 0,
    X, 4, X, X, X, X, X, X, X, 0,
    X, X, X, X, X, X, X, X, X, X,
    X, X, X, X, X, X, X, X, X, X,
    X, X, X, X, X, X, X, X, X, 0,
    X, 4, X, 3, X, X, X, X, 2, 0,
};
constexpr uint8_t CLS2[STATES * 2] = {
    X, X,  X, X,  5, X,  5, X,  X, X,  X, X,  X, X,  5, X,
};
constexpr uint8_t CLS5[STATES * 2] = {
    X, X,  X, X,  2, 1,  3, 1,  X, X,  X, X,  X, X,  7, 1,
};
// clang-format on
constexpr audio_class_table_t CLASSES[] = {{0, 10, CLS0}, {2, 2, CLS2}, {5, 2, CLS5}};

struct handler_table {
    audio_handler_fn h[STATES * STATES]{};
    constexpr void set(uint8_t from, uint8_t to, audio_handler_fn f) { h[from * STATES + to] = f; }
};
constexpr handler_table make_handlers()
{
    handler_table t;
    t.set(0, 0, h_reset_off);
    t.set(0, 1, h_prepare_offset);
    t.set(1, 1, h_prepare);
    t.set(1, 0, h_reset_off);
    t.set(2, 0, h_reset_off);
    t.set(3, 0, h_reset_rebuild);
    t.set(7, 0, h_reset_rebuild);
    t.set(1, 2, h_start);
    t.set(1, 7, h_start_muted);
    t.set(2, 2, h_proc);
    t.set(3, 3, h_stopping);
    t.set(7, 7, h_muted);
    t.set(2, 3, h_begin_fade_out);
    t.set(2, 7, h_begin_fade_out);
    t.set(7, 2, h_unmute);
    t.set(7, 3, h_mute_to_stop);
    t.set(3, 1, h_stopped);
    for (uint8_t s = 0; s < STATES; ++s) {
        t.set(s, 5, h_frame_returned);
        t.set(s, 6, h_spare);
    }
    return t;
}
constexpr handler_table HANDLERS = make_handlers();
constexpr uint16_t KEPT[] = {0x5300, 0x5301};

} // namespace

const audio_block_def_t AUDIO_AIN_DEF = {
    .name = "AIN",
    .block = AUDIO_BLK_AIN,
    .states = STATES,
    .classes = CLASSES,
    .handlers = HANDLERS.h,
    .kept = KEPT,
    .err = &audio_sys_t::err_ain,
};

audio_block_t& audio_ain_block() { return g_block; }

void ain_configure(const ain_setup_t& s)
{
    n.codec_type = s.codec_type;
    n.sample_rate = s.sample_rate;
    n.dma_samples = s.frame_samples;
    n.channels = 2;
    n.out_channels = s.pcm_only ? 1 : 2;
    n.pcm_only = s.pcm_only;
    ain_set_adjust_exp(s.adjust_exp);
    if (s.pcm_only) {
        n.fade_in_step = n.fade_out_step = 0x7fff;
    } else {
        ain_set_fade_steps(s.fade_in, s.fade_out);
    }
}

// The rule for a fade duration d in ms against a target gain.
uint16_t audio_fade_step(uint16_t d, uint16_t target, uint8_t family, uint8_t codec_index, uint8_t ratio)
{
    static constexpr uint8_t A[14] = {64, 43, 32, 26, 21, 18, 16, 14, 13, 12, 11, 10, 9, 9};
    static constexpr uint8_t B[3][8] = {
        {21, 32, 21, 24, 42, 32, 42, 5}, {23, 34, 23, 26, 46, 34, 46, 5}, {32, 48, 32, 36, 64, 48, 63, 7}};
    const uint32_t b = B[family < 3 ? family : 0][codec_index < 8 ? codec_index : 0];
    if (d == 0 || d == 0xffff || d < 128)
        return 0x7fff;
    int64_t step;
    if (d < 1024) {
        const uint32_t k = d / 64;
        step = ((int64_t(A[k - 2]) * target * b * ratio) >> 13) - (d - 64 * k);
    } else if (d < 4096) {
        step = ((int64_t(A[d / 256 - 2]) * target * b * ratio) >> 15) - ((d % 256) / 16);
    } else {
        step = int64_t(ratio) * b * 8;
    }
    return uint16_t(std::clamp<int64_t>(step, 1, 0x7fff));
}

void ain_set_fade_steps(uint16_t d_in, uint16_t d_out)
{
    const audio_sys_t& y = sys();
    const uint8_t ci = audio_codec_index_of(n.codec_type);
    n.fade_in_step = audio_fade_step(d_in, n.gain_target, y.rate_family, ci, y.rate_ratio);
    n.fade_out_step = audio_fade_step(d_out, n.gain_target, y.rate_family, ci, y.rate_ratio);
}
void ain_set_fade_in_step(uint16_t step) { n.fade_in_step = step; }
void ain_set_fade_out_step(uint16_t step) { n.fade_out_step = step; }
void ain_halve_fade_out() { n.fade_out_step = uint16_t(std::max(1, n.gain / 2)); }
void ain_set_muted_start(bool on) { n.muted_start = on; }
bool ain_muted_start() { return n.muted_start; }
void ain_set_adjust_exp(uint8_t e)
{
    n.add_frames = n.remove_frames = 0;
    n.extra_samples = 0;
    if (e > 0) {
        n.extra_samples = n.dma_samples >> e;
        audio_preproc().interval = 1u << e;
    }
}
void ain_add_frames(uint32_t k)
{
    if (n.extra_samples)
        n.add_frames += k;
}
void ain_remove_frames(uint32_t k) { n.remove_frames += k; }
void audio_ain_get_counter(uint32_t* out)
{
    if (g_block.rec.mutex > 0)
        loc_mtx(g_block.rec.mutex);
    *out = n.captured;
    if (g_block.rec.mutex > 0)
        unl_mtx(g_block.rec.mutex);
}
void ain_capture_pts_reset() { n.capture_pts = 0xffffffffu; }
void ain_set_resample(uint8_t on, uint8_t ratio_index)
{
    n.resample = on;
    n.ratio_index = ratio_index;
}
uint32_t ain_err_dropped() { return sys().err_ain & 0x8000000; }

// ---- Input level and pre-processing switches ----

namespace {

template <typename F>
void under_mutex(F f)
{
    if (g_block.rec.mutex > 0)
        loc_mtx(g_block.rec.mutex);
    f();
    if (g_block.rec.mutex > 0)
        unl_mtx(g_block.rec.mutex);
}

} // namespace

void audio_ain_level_window(uint32_t index)
{
    under_mutex([index] {
        const uint32_t i = std::min<uint32_t>(index, 7);
        audio_preproc().flags |= AUDIO_PRE_LEVEL_WINDOW;
        n.window_left = 16u << i;
        n.noise_avg = n.noise_max = 0;
        n.window_shift = i + 4;
    });
}
int audio_ain_level_active() { return (audio_preproc().flags & AUDIO_PRE_LEVEL_WINDOW) ? 1 : 0; }
uint32_t audio_ain_level_result_a()
{
    uint32_t v = 0;
    under_mutex([&v] { v = n.noise_avg; });
    return v;
}
uint32_t audio_ain_level_result_b()
{
    uint32_t v = 0;
    under_mutex([&v] { v = n.noise_max; });
    return v;
}
void audio_ain_option_on()
{
    under_mutex([] { audio_preproc().flags |= AUDIO_PRE_OPTION; });
}
void audio_ain_option_off()
{
    under_mutex([] { audio_preproc().flags &= ~AUDIO_PRE_OPTION; });
}
void audio_ain_enable()
{
    under_mutex([] { n.off = 0; });
}
void audio_ain_disable()
{
    under_mutex([] { n.off = 1; });
}
void audio_ain_set_mode_flag(uint8_t value)
{
    under_mutex([value] {
        n.mode = value;
        n.mode_changed = 1;
    });
}
audio_ain_mode_t audio_ain_mode()
{
    audio_ain_mode_t m{};
    under_mutex([&m] { m = {n.mode, n.mode_changed}; });
    return m;
}
void audio_ain_levels(uint32_t out[4])
{
    under_mutex([out] { std::copy(n.levels, n.levels + 4, out); });
}
void audio_ain_tap_set(audio_ain_tap_fn target)
{
    under_mutex([target] {
        n.tap = target;
        audio_preproc().flags |= AUDIO_PRE_TAP;
    });
}
void audio_ain_tap_clear()
{
    under_mutex([] {
        n.tap = nullptr;
        audio_preproc().flags &= ~AUDIO_PRE_TAP;
    });
}
void aac_enc_voice_mode()
{
    under_mutex([] {
        audio_preproc_filter_init();
        aac_enc_mode_set_row0(32000, 2);
        audio_preproc().flags |= AUDIO_PRE_VOICE;
    });
}
void aac_enc_normal_mode()
{
    under_mutex([] {
        aac_enc_mode_set_row0(AAC_ENC_MODES_DEFAULT[0].bit_rate, AAC_ENC_MODES_DEFAULT[0].third);
        audio_preproc().flags &= ~AUDIO_PRE_VOICE;
    });
}
void audio_ain_get_dbfs(int32_t* out, uint32_t count)
{
    if (out == nullptr)
        return;
    uint32_t power[2] = {};
    uint32_t blocks = 0;
    under_mutex([&] {
        power[0] = n.levels[0];
        power[1] = n.levels[1];
        blocks = n.dma_samples / AUDIO_MEASURE_BLOCK;
    });
    for (uint32_t ch = 0; ch < std::min<uint32_t>(count, 2); ++ch)
        out[ch] = -audio_preproc_level_db_down(power[ch], blocks);
}
