// The decoder block: encoded frames from the player's bitstream object through their
// descriptors, decoded into a ring of 16 PCM buffers that go to the output block with 0x1400 and
// a PTS entry each. Movie mode syncs to the first video PTS; sound-only mode gathers the stream in
// an 8192-byte staging buffer, so frames may straddle descriptors.
#include <algorithm>
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/audio/audio_sync.h"

namespace {

// Capacity append_next assumes for sys().dec_stage. In sound-only mode d.staged never passes it,
// so STAGE_BYTES - d.staged cannot wrap.
constexpr uint32_t STAGE_BYTES = 8192;
// Bounds the work of one step. Because send_buffer sets the fill back to 0, a single step can send
// up to three buffers before it returns.
constexpr int MAX_PASSES = 3;
constexpr int START_STEPS = 32;
constexpr RELTIM SOUND_START_SLEEP = 5;

// State shared by the steps and the handlers. d.stage_ptr and d.staged describe the undecoded
// bytes: in movie mode they lie in the descriptor's own DRAM, in sound-only mode in the staging
// buffer.
struct adec_state_t {
    uint8_t codec_type;
    uint8_t channels, out_channels = 2;
    uint32_t sample_rate = 48000;
    uint32_t iav_obj;
    uint8_t mode;
    uint8_t wr_idx, rd_idx;
    // pending counts buffers sent and not yet reported consumed; it goes up and down. frames
    // counts buffers sent since the last reset_counts and only grows between resets.
    uint32_t pending, frames;
    uint32_t staged;
    uint8_t* stage_ptr;
    uint32_t frame_samples = 1024, max_frame_bytes = 4096;
    // Counted in 32-bit words, one per sample pair, as frame_samples is. It is an offset into
    // pcm_buf, so a frame may be built from several codec calls.
    uint32_t fill;
    uint32_t* pcm_buf;
    uint32_t frame_pts;
    adec_frame_t desc;
    uint32_t drift_limit = 1920;
    uint32_t first_frames_ms = 1000;
    // desc_held means a descriptor is still owed to the bitstream object; desc_loaded means its
    // data is there to decode. They change separately: step_movie drops desc_loaded on a spent
    // frame that stays held until the next load.
    bool desc_loaded, desc_held, frame_decoded, partial, eos, enough, rate_applied, codec_end;
    uint32_t eos_passes;
    uint32_t last_error;
    bool muted_start;
    int16_t notify_q = -1;
    bool notify_due;
};

adec_state_t d;
adec_sync_t g_sync;
const adec_codec_ops_t* g_codecs[8]{};
audio_block_t g_block{&AUDIO_ADEC_DEF, 0, 0, {-1, -1, -1, -1, -1, -1, -1}, nullptr};

audio_sys_t& sys() { return audio_sys(); }
// The mask keeps the index inside the eight slots. A slot may be unbound, so callers test the
// result for null.
const adec_codec_ops_t* codec() { return g_codecs[audio_codec_index_of(d.codec_type) & 7]; }
void set_next(uint8_t s) { g_block.next_state = s; }
// Undoes the state change of a table cell whose target merely selects a handler, as h_consumed
// needs.
void stay() { g_block.next_state = g_block.state; }
void to_aout(uint16_t code, uint32_t d1 = 0, uint32_t d2 = 0) { audio_send(audio_aout_block(), code, d1, d2); }

// ---- Codecs that need no library ----

void pcm_le_decode(adec_io_t& io)
{
    // Whole 4-byte words only, limited by input and by room. With 10 bytes staged, 2 words are
    // made and 8 bytes consumed; the other 2 stay staged for the next call.
    const uint32_t words = std::min(io.in_bytes / 4, io.out_words);
    std::memcpy(io.out, io.in, words * 4);
    io.consumed = words * 4;
    io.words = words;
    io.decoded = words > 0;
}

void pcm_be_decode(adec_io_t& io)
{
    const uint32_t words = std::min(io.in_bytes / 4, io.out_words);
    for (uint32_t i = 0; i < words; ++i) {
        const uint8_t* b = io.in + 4 * i;
        // Swaps the bytes inside each 16-bit sample and keeps the sample order: 12 34 56 78
        // becomes 0x56781234, with the first sample 0x1234 in the low half.
        io.out[i] = uint32_t(b[1]) | uint32_t(b[0]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[2]) << 24;
    }
    io.consumed = words * 4;
    io.words = words;
    io.decoded = words > 0;
}

constexpr adec_codec_ops_t PCM_LE{.open = nullptr, .reset = nullptr, .decode = pcm_le_decode, .hold = nullptr, .close = nullptr};
constexpr adec_codec_ops_t PCM_BE{.open = nullptr, .reset = nullptr, .decode = pcm_be_decode, .hold = nullptr, .close = nullptr};

// Calls an optional codec entry through a member pointer. An unbound codec or a null slot is
// skipped, which is how the PCM codecs do without open, reset, hold and close.
void codec_call(void (*adec_codec_ops_t::*slot)())
{
    if (const adec_codec_ops_t* c = codec(); c && c->*slot)
        (c->*slot)();
}

// ---- Steps ----

void notify_end()
{
    if (d.notify_q > 0)
        snd_mqueue(d.notify_q, 0x50000024, 0, 0);
}

// Forgets a held descriptor without releasing it, and points output and input back at the first
// PCM buffer and the start of the staging buffer. It leaves the codec and g_sync alone.
void reset_counts()
{
    d.pending = d.frames = d.fill = 0;
    d.staged = 0;
    d.wr_idx = d.rd_idx = 0;
    d.desc_loaded = d.desc_held = d.frame_decoded = d.partial = d.eos = d.enough = false;
    d.rate_applied = d.codec_end = false;
    d.eos_passes = 0;
    d.pcm_buf = reinterpret_cast<uint32_t*>(sys().dec_pcm[0]);
    d.stage_ptr = sys().dec_stage;
}

void reset()
{
    audio_clk_tick(0, false);
    reset_counts();
    adec_sync_reset(g_sync);
    // Sound-only playback has no video PTS to wait for, so it is marked synced at once; otherwise
    // start would turn back at its sync test.
    if (d.mode)
        g_sync.first_video_pts = 1, g_sync.synced = true;
    sys().eos_flag = 0;
    adec_clear_last_pts();
    audio_block_drain(g_block);
    // notify_due is set by h_stopped, so the end notice goes out for a stop from that path and not
    // for every reset. It is cleared in either case.
    if (d.mode && d.notify_due)
        notify_end();
    d.notify_due = false;
    if (d.mode)
        audio_player_sound_audio_done();
}

// May be called at any time: with nothing held it does nothing. desc_held is cleared even when the
// release fails, so a failure is recorded once in err_adec and not tried again.
void give_back()
{
    if (!d.desc_held)
        return;
    if (adec_release_desc(int(d.iav_obj)) != 0)
        sys().err_adec |= 0x100;
    d.desc_held = false;
}

// Movie mode: the next frame, through the sync and correction fetch.
bool load_movie()
{
    give_back();
    if (adec_next_frame(g_sync, int(d.iav_obj), &d.desc) != 0) {
        sys().err_adec |= 0x200;
        d.desc_held = d.desc_loaded = false;
        return false;
    }
    d.desc_held = true;
    d.desc_loaded = true;
    d.staged = d.desc.length;
    // The codec reads straight from the descriptor's memory, with no copy. That is why the
    // descriptor stays held until the next load gives it back.
    d.stage_ptr = static_cast<uint8_t*>(dram_virt(d.desc.addr));
    return true;
}

// Sound-only mode: the next descriptor's bytes appended to the staging buffer.
bool append_next()
{
    // The previous descriptor can go now, since its bytes were already copied into the staging
    // buffer.
    give_back();
    bits_info_t* bi = iavobj_get_desc_rp(int(d.iav_obj));
    if (bi == nullptr) {
        sys().err_adec |= 0x200;
        return false;
    }
    adec_copy_desc(g_sync, &d.desc, *bi);
    d.desc_held = true;
    // A descriptor without data counts as length 0 but is still recorded in d.desc, so an end mark
    // it carries is seen by end_flag.
    const uint32_t len = bits_info_no_data(*bi) ? 0 : d.desc.length;
    if (sys().dec_stage == nullptr || len > STAGE_BYTES - d.staged || (len && !dram_contains(d.desc.addr, len))) {
        // A frame larger than the staging room cannot be gathered: it is dropped, never written
        // past the buffer.
        printk("Bit-stream not enough to decode");
        give_back();
        return false;
    }
    // Slides the undecoded rest to the front so that old and new bytes are contiguous: 700 bytes
    // left at offset 3396 move to 0 and the new data lands at 700. The two ranges can overlap,
    // hence memmove.
    if (d.staged && d.stage_ptr != sys().dec_stage)
        std::memmove(sys().dec_stage, d.stage_ptr, d.staged);
    d.stage_ptr = sys().dec_stage;
    if (len)
        std::memcpy(d.stage_ptr + d.staged, dram_virt(d.desc.addr), len);
    d.staged += len;
    d.desc_loaded = true;
    return true;
}

// Looks at the descriptor fetched last. In sound-only mode it can be true while bytes of earlier
// descriptors are still waiting to be decoded.
bool end_flag() { return d.desc.word0 == 0xffffffffu || d.desc.end_mark; }

// Publishes the current PCM buffer and moves to the next. The PTS entry is posted before the
// 0x1400 message, so it is there when the output block handles the message. The ring is not
// checked here: callers must have seen pending below AUDIO_RING before decoding.
void send_buffer()
{
    ++d.frames;
    ++d.pending;
    audio_pts_entry_t e{d.desc.word0, d.frame_pts, d.desc.addr, reinterpret_cast<uintptr_t>(d.pcm_buf),
                        4 * d.frame_samples, 0, uint8_t(d.eos ? 1 : 0)};
    audio_dec_post_pts(e);
    d.wr_idx = uint8_t((d.wr_idx + 1) % AUDIO_RING);
    d.pcm_buf = reinterpret_cast<uint32_t*>(sys().dec_pcm[d.wr_idx]);
    d.fill = 0;
    d.partial = false;
    to_aout(0x1400);
}

// One codec call, from the staged bytes into the free rest of the PCM buffer. The counts the codec
// reports are clamped to the room and to the bytes staged, so fill cannot pass frame_samples and
// staged cannot wrap below zero.
void run_decode(bool end)
{
    adec_io_t io{};
    io.in = d.stage_ptr;
    io.in_bytes = d.staged;
    io.out = d.pcm_buf + d.fill;
    io.out_words = d.frame_samples - d.fill;
    io.end = end;
    io.sample_rate = d.sample_rate;
    if (const adec_codec_ops_t* c = codec(); c && c->decode && d.pcm_buf)
        c->decode(io);
    d.frame_decoded = io.decoded;
    d.fill += std::min(io.words, d.frame_samples - d.fill);
    d.partial = d.fill < d.frame_samples;
    const uint32_t used = std::min(io.consumed, d.staged);
    d.staged -= used;
    d.stage_ptr += used;
    d.codec_end = io.codec_end;
    // A codec may report the rate it found in the stream; 0 leaves the configured rate in force.
    if (io.sample_rate && io.sample_rate != d.sample_rate) {
        d.sample_rate = io.sample_rate;
        d.rate_applied = false;
    }
    // An error does not stop decoding. It is kept in last_error and reported to the queue, after
    // the consumed bytes have been accounted for.
    if (io.error) {
        d.last_error = uint32_t(io.error);
        if (d.notify_q > 0)
            snd_mqueue(d.notify_q, 0xc0000806, 0, 0);
    }
}

// Pads the last, short buffer with silence: with 600 of 1024 words filled, 424 words or 1696 bytes
// are cleared.
void zero_rest()
{
    if (d.pcm_buf && d.fill < d.frame_samples)
        std::memset(d.pcm_buf + d.fill, 0, 4 * (d.frame_samples - d.fill));
    d.fill = d.frame_samples;
}

void step_movie()
{
    for (int pass = 0; pass < MAX_PASSES && d.fill < d.frame_samples; ++pass) {
        // All buffers are still with the output block, so decoding now would overwrite PCM that
        // has not been played.
        if (d.pending >= AUDIO_RING) {
            sys().err_adec |= 0x8000000;
            break;
        }
        if (!d.desc_loaded) {
            if (!d.eos) {
                sys().err_adec |= 0x2000000;
                load_movie();
                continue;
            }
            // After the end, the first two empty passes just count and the third stops the tick.
            // With three passes a step, the first step that begins after the end gets there.
            if (d.eos_passes > 1)
                audio_clk_tick(0, false);
            ++d.eos_passes;
            continue;
        }
        // A buffer takes the PTS of the descriptor it was begun with; when a later descriptor
        // completes it, that PTS stays.
        if (!d.partial)
            d.frame_pts = d.desc.pts;
        const bool last = end_flag();
        run_decode(last);
        if (last || d.staged == 0) {
            d.desc_loaded = false;
            if (last) {
                // Set before the sends below, because send_buffer copies d.eos into the PTS entry
                // to mark the final buffer.
                d.eos = true;
                sys().eos_flag = 1;
            }
        }
        if (d.fill >= d.frame_samples) {
            send_buffer();
        } else if (d.eos) {
            zero_rest();
            send_buffer();
        }
        // While start is still filling the ring, enough is false and this is held back; start then
        // sends 0x1403 itself, after its own start code.
        if (d.eos && d.enough) {
            to_aout(0x1403);
            set_next(ADEC_STOPPING);
            break;
        }
        // Fetches ahead, so the spent descriptor is released now and the next pass or step finds
        // data ready.
        if (!d.desc_loaded && !d.eos)
            load_movie();
    }
    d.fill = d.partial ? d.fill : 0;
}

void step_sound()
{
    if (d.eos)
        return;
    for (int pass = 0; pass < MAX_PASSES && d.fill < d.frame_samples && d.pending < AUDIO_RING; ++pass) {
        if (!d.desc_loaded && d.staged == 0) {
            sys().err_adec |= 0x2000000;
            break;
        }
        const bool last = end_flag();
        const uint32_t before = d.staged;
        run_decode(last);
        // With the last descriptor in, the stream ends when fewer than 9 bytes are left, when the
        // codec says so, or when a call neither consumed bytes nor decoded a frame.
        if (last)
            d.eos = d.staged < 9 || d.codec_end || (d.staged == before && !d.frame_decoded);
        if (d.fill >= d.frame_samples) {
            send_buffer();
        } else if (d.eos) {
            if (d.fill > 0) {
                zero_rest();
                send_buffer();
            }
            break;
        } else if (d.staged == before && !d.frame_decoded) {
            // The codec needs more bytes than are staged.
            if (last)
                d.eos = true;
            break;
        }
    }
    // Refills while a frame of the largest size still fits. With max_frame_bytes 4096 and 3000
    // bytes staged there is room for 5192, so it appends; at 5000 staged only 3192 is left and it
    // stops. Nothing is read past an end mark.
    while (!d.eos && !end_flag() && STAGE_BYTES - d.staged >= d.max_frame_bytes) {
        if (!append_next()) {
            d.desc_held = false;
            if (d.staged < d.max_frame_bytes)
                d.desc_loaded = false;
            break;
        }
    }
    if (d.eos) {
        sys().eos_flag = 1;
        if (d.enough) {
            to_aout(0x1403);
            set_next(ADEC_STOPPING);
        }
    }
}

void decode_step()
{
    if (d.mode)
        step_sound();
    else
        step_movie();
}

// Fills the PCM ring before telling the output block to begin with the given code. A resume keeps
// the data already staged and skips the first fetch. False means playback did not begin and the
// block goes back to ADEC_READY.
bool start(uint16_t code, bool resume)
{
    d.enough = false;
    if (!resume) {
        if (d.mode) {
            append_next();
        } else if (!load_movie()) {
            d.desc_loaded = d.desc_held = false;
        } else {
            d.frame_pts = d.desc.pts;
        }
    }
    if (!g_sync.synced) {
        sys().eos_flag = 0;
        set_next(ADEC_READY);
        audio_player_video_audio_done();
        audio_set_stopped_flag();
        return false;
    }
    for (int i = 0; i < START_STEPS && d.frames < AUDIO_RING && !d.eos; ++i) {
        const uint32_t before = d.frames;
        decode_step();
        // Stops early when a step sent nothing and no descriptor or byte is left to work on.
        if (d.frames == before && !d.desc_held && !d.desc_loaded && d.staged == 0)
            break;
    }
    // Movie mode starts with whatever is ready, since it must keep to the video. Sound-only mode
    // wants a full ring or the end of the stream, and otherwise waits below, sleeping between
    // steps so more data can arrive.
    d.enough = d.mode == 0 || d.frames >= AUDIO_RING || d.eos;
    if (!d.enough) {
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        uint32_t waited = 0;
        while (d.frames < AUDIO_RING && !d.eos && waited < d.first_frames_ms) {
            dly_tsk(SOUND_START_SLEEP);
            decode_step();
            get_tim(&t1);
            waited = uint32_t(systim_to_ms(t1) - systim_to_ms(t0));
        }
        printk("Audio: Not enough decoded frames in %dmsec", int(waited));
        // Once the wait is over, a single buffer is enough to start; with none, the start is
        // abandoned and the player is told it is done.
        d.enough = d.frames > 0;
        if (!d.enough) {
            sys().eos_flag = 0;
            set_next(ADEC_READY);
            reset();
            g_sync.synced = false;
            if (d.mode) {
                audio_player_sound_audio_start();
                notify_end();
                audio_player_sound_audio_done();
            } else {
                audio_player_video_audio_done();
            }
            audio_set_stopped_flag();
            return false;
        }
    }
    // The start code must reach the output block before 0x1403, even when a short stream has
    // already ended during the filling.
    to_aout(code);
    if (d.eos) {
        if (d.mode == 0 || d.enough)
            to_aout(0x1403);
        set_next(ADEC_STOPPING);
    }
    sys().eos_flag = 0;
    audio_clk_tick(0, true);
    return true;
}

// ---- Handlers ----

void h_reset(const audio_msg_t&) { reset(); }
void h_prepare(const audio_msg_t&)
{
    codec_call(&adec_codec_ops_t::open);
    codec_call(&adec_codec_ops_t::reset);
    reset_counts();
}
void h_close(const audio_msg_t&)
{
    codec_call(&adec_codec_ops_t::close);
    reset();
}
void h_start(const audio_msg_t&) { start(0x1401, false); }
void h_start_muted(const audio_msg_t&) { start(0x1402, false); }
void h_stop(const audio_msg_t&)
{
    // Must come before reset_counts, which clears desc_held and would turn the release into a
    // no-op.
    give_back();
    reset_counts();
    sys().eos_flag = 0;
    audio_clk_tick(0, false);
    if (d.mode) {
        notify_end();
        audio_player_sound_audio_done();
    }
}
void h_stopped(const audio_msg_t&)
{
    d.notify_due = true;
    reset();
}
// State 5 decodes twice per request, where state 2 decodes once.
void h_two_steps(const audio_msg_t&)
{
    decode_step();
    decode_step();
}
void h_hold(const audio_msg_t&) { codec_call(&adec_codec_ops_t::hold); }
// The output block has finished a buffer. Its two data words ask for a skip or a repeat, which are
// left in g_sync for the frame fetch to act on. The test on pending keeps a surplus message from
// wrapping the count.
void h_consumed(const audio_msg_t& m)
{
    if (d.pending > 0)
        --d.pending;
    d.rd_idx = uint8_t((d.rd_idx + 1) % AUDIO_RING);
    if (m.data1)
        g_sync.skip_req = 1;
    if (m.data2)
        g_sync.repeat_req = 1;
    stay();
}
void h_pause(const audio_msg_t&)
{
    // In movie mode this makes the next step load a new frame in place of the rest of the current
    // one. In sound-only mode staged bytes are still decoded after a resume.
    d.desc_loaded = false;
    sys().eos_flag = 0;
    audio_clk_tick(0, false);
    if (d.mode) {
        notify_end();
        audio_player_sound_audio_done();
    }
}
// Marks the stream synced so that start does not turn back. frames survives a pause, so if a full
// ring had been sent before it, no new filling takes place.
void h_resume(const audio_msg_t&)
{
    g_sync.first_video_pts = 1;
    g_sync.synced = true;
    start(0x1404, true);
}

// Ticks come only while the decoder runs; each is one request to decode.
void h_tick_step(const audio_msg_t& m)
{
    if (m.code == 0x6000)
        audio_clk_tick(0, false);
    decode_step();
}

// ---- Tables ----

constexpr uint8_t X = AUDIO_NA;
constexpr uint8_t STATES = 7;
// clang-format off
constexpr uint8_t CLS0[STATES * 11] = {
    1, X, X, X, X, X, X, X, X, X, 0,
    1, 2, X, 0, X, X, X, X, X, 5, 0,
    X, X, X, X, 2, 2, 2, 2, 2, X, 0,
    X, X, X, X, 3, 3, 3, 3, 3, X, 0,
    X, X, X, X, X, X, X, X, X, X, X,
    X, X, X, X, 5, 5, 5, 5, 5, X, 0,
    X, X, X, 0, X, X, 2, X, X, X, 0,
};
// One row per current state, one column per code of the class; a cell is the target, which also
// picks the handler. In row 2 the first cell is 3, so that code runs h_hold. Row 4 is empty
// because 4 is a target for h_consumed and not a state the block stays in.
constexpr uint8_t CLS4[STATES * 7] = {
    X, X, X, X, X, X, X,
    X, X, X, X, X, X, X,
    3, 4, 1, 5, X, 2, 6,
    3, 4, 1, 3, 3, 3, 6,
    X, X, X, X, X, X, X,
    3, 4, 1, X, 2, 5, 6,
    X, X, X, X, X, X, X,
};
constexpr uint8_t CLS6[STATES] = {X, X, 2, 3, X, 5, X};
// clang-format on
constexpr audio_class_table_t CLASSES[] = {{0, 11, CLS0}, {4, 7, CLS4}, {6, 1, CLS6}};

// Flat table indexed by from * 7 + to: the pair (2, 3) is entry 17. Pairs never set stay null.
struct handler_table {
    audio_handler_fn h[STATES * STATES]{};
    constexpr void set(uint8_t from, uint8_t to, audio_handler_fn f) { h[from * STATES + to] = f; }
};

constexpr handler_table make_handlers()
{
    handler_table t;
    for (uint8_t s : {0, 2, 3, 5})
        t.set(s, 0, h_reset);
    t.set(0, 1, h_prepare);
    t.set(1, 1, h_prepare);
    t.set(1, 0, h_close);
    t.set(6, 0, h_close);
    t.set(1, 2, h_start);
    t.set(1, 5, h_start_muted);
    t.set(2, 1, h_stop);
    t.set(5, 1, h_stop);
    t.set(3, 1, h_stopped);
    t.set(2, 2, h_tick_step);
    t.set(5, 5, h_two_steps);
    t.set(2, 3, h_hold);
    t.set(5, 3, h_hold);
    for (uint8_t s : {2, 3, 5})
        t.set(s, 4, h_consumed);
    t.set(2, 6, h_pause);
    t.set(5, 6, h_pause);
    t.set(3, 6, h_pause);
    t.set(6, 2, h_resume);
    return t;
}
constexpr handler_table HANDLERS = make_handlers();
constexpr uint16_t KEPT[] = {0x6000};

} // namespace

const audio_block_def_t AUDIO_ADEC_DEF = {
    .name = "ADEC",
    .block = AUDIO_BLK_ADEC,
    .states = STATES,
    .classes = CLASSES,
    .handlers = HANDLERS.h,
    .kept = KEPT,
    .err = &audio_sys_t::err_adec,
};

audio_block_t& audio_adec_block() { return g_block; }

// Stores the pointer, so the ops table must outlive its use. An index of 8 or more is ignored.
void adec_bind_codec(uint8_t index, const adec_codec_ops_t* ops)
{
    if (index < 8)
        g_codecs[index] = ops;
}

void adec_configure(const adec_setup_t& s)
{
    // The built-in PCM codecs fill slots 0 and 7 only when these are empty, so a codec bound
    // earlier keeps its place.
    if (g_codecs[0] == nullptr)
        g_codecs[0] = &PCM_LE;
    if (g_codecs[7] == nullptr)
        g_codecs[7] = &PCM_BE;
    d.codec_type = s.codec_type;
    d.mode = s.mode;
    d.channels = s.channels;
    d.sample_rate = s.sample_rate;
    d.frame_samples = s.frame_samples;
    d.max_frame_bytes = s.max_frame_bytes;
    d.iav_obj = s.iav_obj;
    d.drift_limit = s.drift_limit;
    adec_sync_reset(g_sync);
    g_sync.frame_ticks = s.drift_limit;
    if (s.mode) {
        g_sync.first_video_pts = 1;
        g_sync.synced = true;
    }
    adec_clear_last_pts();
}

void adec_set_video_pts(uint32_t pts) { g_sync.first_video_pts = pts; }
void adec_set_notify(int16_t queue) { d.notify_q = queue; }
void adec_set_muted_start(bool on) { d.muted_start = on; }
bool adec_muted_start() { return d.muted_start; }
bool adec_stream_finished() { return g_sync.finished; }
uint32_t adec_frames() { return d.frames; }
