// The encoder block: one PCM frame of the input block's ring encoded per 0x3200 into the next
// piece of the encoder's bitstream object, its descriptor completed for the muxers, the frame
// handed back to the input with 0x2300, and the recorder told every N frames.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_sync.h"

namespace {

// A full bitstream object is emptied by the muxers, which run below the audio tasks: the encoder
// sleeps between its tries so they can, and gives a frame up after one frame's time.
constexpr RELTIM FULL_RETRY_MS = 5;

// State shared by the handlers. pending counts PCM frames filled by the input and not yet encoded:
// h_filled raises it and free_frame lowers it.
struct aenc_state_t {
    uint32_t sample_rate = 48000;
    uint8_t codec_type;
    uint32_t iav_obj;
    uint8_t channels = 2;
    uint32_t frame_samples = 1024;
    uint16_t pending;
    int16_t notify_q = -1;
    // notify_every is the reporting interval in frames, 0 for no periodic reports; countdown is
    // the number of frames to pass before the next one.
    uint32_t notify_every, countdown;
    uint8_t frames_per_step = 1;
    uint32_t frame_no;
    uint32_t out_bytes;
    uint8_t pcm_channels = 2;
    uint32_t ac3_bitrate, aac_bitrate;
    uint32_t since_report;
    uint32_t dropped;
    bool codec_open;
    audio_pts_entry_t entry;
};

aenc_state_t e;
const aenc_codec_ops_t* g_codecs[8]{};
audio_block_t g_block{&AUDIO_AENC_DEF, 0, 0, {-1, -1, -1, -1, -1, -1, -1}, nullptr};

audio_sys_t& sys() { return audio_sys(); }
void stay() { g_block.next_state = g_block.state; }
const aenc_codec_ops_t* codec() { return g_codecs[audio_codec_index_of(e.codec_type) & 7]; }

int pcm_le_encode(aenc_io_t& io)
{
    // Two bytes per sample and channel: 1024 stereo samples give 4096 bytes, mono 2048.
    const uint32_t bytes = io.channels * io.frame_samples * 2;
    if (bytes > io.out_max)
        return -1;
    if (io.channels == 2) {
        std::memcpy(io.out, io.pcm, bytes);
    } else {
        // The input has 4 bytes per sample pair even for mono, so the first 16-bit sample of each
        // pair is taken and the other skipped.
        for (uint32_t i = 0; i < io.frame_samples; ++i)
            std::memcpy(io.out + 2 * i, io.pcm + 4 * i, 2);
    }
    io.out_bytes = bytes;
    return 0;
}

// Swaps the bytes of each sample. Mono output keeps the 4-byte pair with the second sample zero,
// so the size is 4096 bytes for 1024 samples whatever the channel count.
int pcm_be_encode(aenc_io_t& io)
{
    const uint32_t bytes = 4 * io.frame_samples;
    if (bytes > io.out_max)
        return -1;
    for (uint32_t i = 0; i < io.frame_samples; ++i) {
        const uint8_t* s = io.pcm + 4 * i;
        uint8_t* d = io.out + 4 * i;
        if (io.channels == 2) {
            d[0] = s[1], d[1] = s[0], d[2] = s[3], d[3] = s[2];
        } else {
            d[0] = s[1], d[1] = s[0], d[2] = 0, d[3] = 0;
        }
    }
    io.out_bytes = bytes;
    return 0;
}

constexpr aenc_codec_ops_t PCM_LE{.open = nullptr, .reset = nullptr, .encode = pcm_le_encode, .spare = nullptr, .close = nullptr};
constexpr aenc_codec_ops_t PCM_BE{.open = nullptr, .reset = nullptr, .encode = pcm_be_encode, .spare = nullptr, .close = nullptr};

void notify(uint32_t frames)
{
    // The second value is the PCM size behind those frames: 10 frames of 1024 stereo samples are
    // 40960 bytes. Zero frames or a queue of 0 or below sends nothing.
    if (e.notify_q > 0 && frames)
        snd_mqueue(e.notify_q, 0x50000006, frames, frames * e.frame_samples * e.pcm_channels * 2);
}

// Called once per committed frame. With notify_every 4, h_start sets countdown to 3; three frames
// count it down, the fourth finds 0, reports 4 and reloads 3. since_report keeps the unreported
// rest for h_stopped.
void notify_frame()
{
    if (e.notify_q <= 0 || e.notify_every == 0)
        return;
    ++e.since_report;
    if (e.countdown != 0) {
        --e.countdown;
        return;
    }
    e.countdown = e.notify_every - 1;
    notify(e.notify_every);
    e.since_report = 0;
}

// Throws away PTS entries left from the last run, at most one ring's worth, so that the next run
// does not pair new PCM with old entries.
void drain_pts()
{
    for (int i = 0; i < int(AUDIO_RING); ++i) {
        audio_pts_entry_t x;
        if (audio_aenc_take_pts(&x) != 0)
            break;
        dly_tsk(10);
    }
    sys().err_aenc &= ~0x100u;
}

void clear_ring()
{
    e.pending = 0;
    e.frame_no = 0;
    e.since_report = 0;
}

// Harmless when nothing is open, so h_prepare can call it before opening again.
void codec_close()
{
    if (const aenc_codec_ops_t* c = codec(); e.codec_open && c && c->close)
        c->close();
    e.codec_open = false;
}

// Hands a frame back to the input block. It runs for dropped frames too, since a frame kept here
// would be lost to the input's ring.
void free_frame()
{
    if (e.pending)
        --e.pending;
    audio_send(audio_ain_block(), 0x2300);
}

// One frame of the entry's PCM into the next descriptor: 0 done, -1 given up (dropped).
int encode_one(const uint8_t* pcm)
{
    // One frame's time in ms: 1024 * 1000 / 48000 gives 21. With 5 ms sleeps the limit is met at
    // 25 ms, after six tries. The inner max avoids dividing by a zero rate.
    const uint32_t give_up_ms = std::max<uint32_t>(FULL_RETRY_MS, e.frame_samples * 1000 / std::max<uint32_t>(e.sample_rate, 1));
    uint32_t waited = 0;
    bits_info_t* d = nullptr;
    uint32_t piece = 0;
    for (;;) {
        d = aenc_get_desc(int(e.iav_obj), &piece);
        if (d != nullptr)
            break;
        printk(e.pending == 15 ? "AENC Buffer Full ...... Get Descriptor From IAV Error" : "Get Descriptor From IAV Error");
        if (waited >= give_up_ms)
            return -1;
        dly_tsk(FULL_RETRY_MS);
        waited += FULL_RETRY_MS;
    }
    auto* out = static_cast<uint8_t*>(dram_virt(piece));
    aenc_io_t io{.pcm = pcm, .frame_samples = e.frame_samples, .channels = e.channels, .out = out,
                 .out_max = audio_enc_max_frame_bytes(e.codec_type), .out_bytes = 0};
    const aenc_codec_ops_t* c = codec();
    // A missing codec, a failed open or an encode error all end as zero bytes, so the frame is
    // dropped by one path below.
    if (out == nullptr || !e.codec_open || c == nullptr || c->encode == nullptr || c->encode(io) != 0)
        io.out_bytes = 0;
    e.out_bytes = io.out_bytes;
    // The coded bytes must be written back from the data cache before the descriptor is committed,
    // because a reader that bypasses the cache would otherwise see old memory.
    if (out && io.out_bytes)
        clean_d_cache_region(out, io.out_bytes);
    if (e.out_bytes == 0) {
        // Nothing coded: the descriptor is not committed, so no empty frame reaches the muxer.
        return -1;
    }
    if (aenc_commit_desc(int(e.iav_obj), d, e.frame_no, e.out_bytes) != 0) {
        sys().err_aenc |= 0x100;
        return -1;
    }
    // Advances after a successful commit only, so the numbers given to the muxers have no gap
    // where a frame was dropped.
    ++e.frame_no;
    notify_frame();
    return 0;
}

void encode_step()
{
    // pending is tested first, so no PTS entry is taken when there is no frame to go with it.
    if (e.pending == 0 || audio_aenc_take_pts(&e.entry) != 0) {
        sys().err_aenc |= 0x200;
        printk("[AENC] Request Bitstream Buffer from IAV Error");
        return;
    }
    const auto* pcm = reinterpret_cast<const uint8_t*>(e.entry.pcm_addr);
    // One entry can cover several consecutive frames of 4 * frame_samples bytes each. A frame that
    // fails is counted and the loop goes on, so every one of them is returned to the input.
    for (uint8_t k = 0; k < e.frames_per_step; ++k) {
        if (encode_one(pcm) != 0)
            ++e.dropped;
        pcm += 4 * e.frame_samples;
        free_frame();
    }
}

// ---- Handlers ----

void h_idle_reset(const audio_msg_t&)
{
    clear_ring();
    drain_pts();
}

void h_prepare(const audio_msg_t&)
{
    clear_ring();
    e.frames_per_step = 1;
    e.dropped = 0;
    codec_close();
    const aenc_codec_ops_t* c = codec();
    const uint32_t rate = audio_codec_index_of(e.codec_type) == AUDIO_CODEC_AC3 ? e.ac3_bitrate : e.aac_bitrate;
    // A codec without an open entry counts as open. If open refuses, the block still runs, but
    // encode_one drops each frame and the input keeps getting its buffers back.
    e.codec_open = c != nullptr && (c->open == nullptr || c->open(e.sample_rate, e.channels, rate, e.codec_type & 0xf) == 0);
    if (!e.codec_open)
        printk("AENC: codec 0x%02x refused its set-up", e.codec_type);
    if (e.codec_open && c->reset)
        c->reset();
}

void h_close(const audio_msg_t&)
{
    codec_close();
    clear_ring();
    drain_pts();
}

// The zero test matters: 0 - 1 would wrap to a huge count.
void h_start(const audio_msg_t&) { e.countdown = e.notify_every ? e.notify_every - 1 : 0; }

void h_encode(const audio_msg_t& m)
{
    // A tick that finds no PCM is normal and passes quietly; any other request without a filled
    // frame is recorded as an error.
    if (m.code == 0x6000 && e.pending == 0)
        return;
    if (e.pending == 0) {
        sys().err_aenc |= 0x1000000;
        printk("[AENC] PCM Data is not ready. %d", int(e.pending));
        return;
    }
    encode_step();
}

void h_filled(const audio_msg_t&)
{
    ++e.pending;
    // The table sends this code to target 4, which has no row of its own, so the current state
    // must be put back.
    stay();
}

void h_eos(const audio_msg_t&) { aenc_eos_desc(int(e.iav_obj)); }

// Shared end of a run: counts and entries are cleared and the tick and its watch are switched off;
// the two flags add the return to 48 kHz and the stopped flag.
void stop_common(bool back_to_48k, bool stopped_flag)
{
    clear_ring();
    drain_pts();
    audio_clk_tick(1, false);
    audio_clk_watch(1, false);
    if (back_to_48k)
        audio_set_block_rate(48000, 0);
    if (stopped_flag)
        audio_set_stopped_flag();
}

void h_stopped(const audio_msg_t&)
{
    // Reports the frames since the last periodic notice. It must come before stop_common, whose
    // clear_ring zeroes since_report.
    if (e.notify_q > 0)
        notify(e.since_report);
    stop_common(true, true);
}
void h_run_to_idle(const audio_msg_t&) { stop_common(true, true); }
void h_to_idle(const audio_msg_t&) { stop_common(false, false); }

// ---- Tables ----

constexpr uint8_t X = AUDIO_NA;
constexpr uint8_t STATES = 6;
// clang-format off
constexpr uint8_t CLS0[STATES * 6] = {
    1, X, X, X, X, 0,
    1, 2, X, 0, X, 0,
    X, X, X, X, X, 0,
    X, X, X, X, X, 0,
    X, X, X, X, X, X,
    X, X, X, X, 2, 0,
};
// Rows are current states and columns the codes of class 3. Target 4 appears in rows 1, 2, 3 and
// 5, so a filled frame is counted in each of them, even before encoding starts.
constexpr uint8_t CLS3[STATES * 7] = {
    X, X, X, X, X, X, X,
    X, X, 4, X, 2, X, 5,
    2, 3, 4, X, X, 5, X,
    X, X, 4, 1, X, X, X,
    X, X, X, X, X, X, X,
    5, 3, 4, X, X, X, X,
};
constexpr uint8_t CLS6[STATES] = {X, X, 2, 3, X, 5};
// clang-format on
constexpr audio_class_table_t CLASSES[] = {{0, 6, CLS0}, {3, 7, CLS3}, {6, 1, CLS6}};

struct handler_table {
    audio_handler_fn h[STATES * STATES]{};
    constexpr void set(uint8_t from, uint8_t to, audio_handler_fn f) { h[from * STATES + to] = f; }
};
// Only pairs with work to do are set. States 2 and 5 share h_encode and h_eos, and differ in the
// table cells and in how they go to idle.
constexpr handler_table make_handlers()
{
    handler_table t;
    t.set(0, 0, h_idle_reset);
    t.set(0, 1, h_prepare);
    t.set(1, 1, h_prepare);
    t.set(1, 0, h_close);
    t.set(1, 2, h_start);
    t.set(1, 5, h_start);
    t.set(2, 2, h_encode);
    t.set(5, 5, h_encode);
    for (uint8_t s : {1, 2, 3, 5})
        t.set(s, 4, h_filled);
    t.set(2, 3, h_eos);
    t.set(5, 3, h_eos);
    t.set(3, 1, h_stopped);
    t.set(2, 0, h_run_to_idle);
    t.set(3, 0, h_to_idle);
    t.set(5, 0, h_to_idle);
    return t;
}
constexpr handler_table HANDLERS = make_handlers();
constexpr uint16_t KEPT[] = {0x6000};

} // namespace

const audio_block_def_t AUDIO_AENC_DEF = {
    .name = "AENC",
    .block = AUDIO_BLK_AENC,
    .states = STATES,
    .classes = CLASSES,
    .handlers = HANDLERS.h,
    .kept = KEPT,
    .err = &audio_sys_t::err_aenc,
};

audio_block_t& audio_aenc_block() { return g_block; }

// Keeps the pointer, so the ops must stay alive; an index outside the eight slots is ignored.
void aenc_bind_codec(uint8_t index, const aenc_codec_ops_t* ops)
{
    if (index < 8)
        g_codecs[index] = ops;
}

void aenc_configure(const aenc_setup_t& s)
{
    // Supplies the built-in PCM codecs for slots 0 and 7 unless something was bound there before.
    if (g_codecs[0] == nullptr)
        g_codecs[0] = &PCM_LE;
    if (g_codecs[7] == nullptr)
        g_codecs[7] = &PCM_BE;
    e.codec_type = s.codec_type;
    e.sample_rate = s.sample_rate;
    e.channels = s.channels;
    e.frame_samples = s.frame_samples;
    e.iav_obj = s.iav_obj;
    e.pcm_channels = s.pcm_channels;
    e.ac3_bitrate = s.ac3_bitrate;
    e.aac_bitrate = s.aac_bitrate;
}

// A new interval takes full effect at the next h_start; during a run the old countdown is finished
// first.
void aenc_set_notify(int16_t queue, uint32_t frames)
{
    e.notify_q = queue;
    e.notify_every = frames;
}
// Kept after a stop and cleared by h_prepare, whereas the frame number goes back to 0 as soon as
// the run is stopped.
uint32_t aenc_dropped_frames() { return e.dropped; }
uint32_t aenc_frames() { return e.frame_no; }
