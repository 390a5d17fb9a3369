// Beeps and sound effects.
#include "src/mw/audio/audio_beep.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/romfs.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_postproc.h"
#include "src/mw/audio/audio_sys.h"
#include "src/peripheral/dma/dma.h"

namespace {

// Builds a table entry at compile time. The name is cut to the array size less one, so the zeroed
// last byte still ends it. Ratio 4 means four output frames per source sample at the full rate of
// the family: 12 kHz times 4 is 48 kHz.
constexpr audio_beep_sound_t S(const char* n) {
  audio_beep_sound_t s{};
  for (std::size_t i = 0; n[i] && i < sizeof s.name - 1; ++i) s.name[i] = n[i];
  s.ratio = 4;
  s.channels = 1;
  return s;
}

// One row per rate family: 0 for the 48 kHz rates, 1 for 44.1 kHz, 2 for 32 kHz. Slots without an
// initialiser keep an empty name, which audio_beep_init turns into size -1.
constexpr std::array<std::array<audio_beep_sound_t, AUDIO_BEEP_SLOTS>, AUDIO_BEEP_FAMILIES> kSounds = {{
    {S("poweron_12k.pcm"), S("poweroff_12k.pcm"), S("optone_12k.pcm"), S("shutter_12k.pcm"), S("error_12k.pcm"),
     S("short_shutter_12k.pcm")},
    {S("poweron_11k.pcm"), S("poweroff_11k.pcm"), S("optone_11k.pcm"), S("shutter_11k.pcm"), S("error_11k.pcm"),
     S("short_shutter_11k.pcm")},
    {S("poweron_8k.pcm"), S("poweroff_8k.pcm"), S("optone_8k.pcm"), S("shutter_8k.pcm"), S("error_8k.pcm"),
     S("short_shutter_8k.pcm")},
}};

audio_beep_t g_beep{};
// Holds one table sound at a time, so its content belongs to whichever sound was loaded last.
int16_t* g_src_buf = nullptr;  // the shared source buffer
int32_t g_src_bytes = 0;

// Output words per DMA block of a stand-alone effect.
constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kTxFifo = 0x6000a0c0u;
constexpr uint32_t kTxCtrl = 0x00720007u;

// Waits until all the given bits are set together. Without an event flag, or when the wait fails
// or times out, the result is 0, which the callers turn into -1.
FLGPTN wait_bits(FLGPTN bits, TMO tmo) {
  const ID f = ID(audio_sys().flag_id);
  if (f <= 0) return 0;
  FLGPTN got = 0;
  return twai_flg(f, bits, TWF_ANDW, &got, tmo) == E_OK ? got : 0;
}

// The active mark counts as busy too, because it is set before the output block has taken the
// message and changed its state.
bool out_busy() {
  const uint8_t s = audio_block_state(audio_aout_block());
  return g_beep.active || s == AOUT_STOPPING || s == AOUT_DRAINING || s == AOUT_EFFECT;
}

// Takes no lock and checks nothing; guarded and audio_beep_play_boot do that before calling it.
// The active mark is set and the idle flag cleared before the message goes out, so a task that
// waits for idle right afterwards cannot be let through by the flag of the previous sound.
void request(uint8_t n, bool loop) {
  g_beep.active = 1;
  g_beep.current = uint8_t(n % AUDIO_BEEP_SLOTS);
  audio_clear_beep_idle_flag();
  audio_beep_set_ratio(n);
  g_beep.loop = loop ? 1 : 0;
  aout_mark_restart(true);
  audio_send(audio_aout_block(), 0x0405, n, g_beep.level);
}

// Refuses unless the semaphore is had within 1 ms, the stopped flag is set, the output is not busy
// and the idle flag comes within the timeout. The semaphore covers only the checks and the
// request, not the sound; once it is released, the active mark is what turns the next guarded
// request away.
int guarded(uint8_t n, bool loop, int32_t timeout_ms) {
  if (audio_beep_lock(1) != 0) return -1;
  const ID sem = ID(g_beep.sem);
  auto refuse = [sem] {
    if (sem > 0) sig_sem(sem);
    return -1;
  };
  if (audio_poll_stopped_flag() != 0) return refuse();
  if (out_busy()) return refuse();
  if (audio_wait_beep_idle(timeout_ms) != 0) return refuse();
  request(n, loop);
  if (sem > 0) sig_sem(sem);
  return 0;
}

// ---- the output's effect operations ----------------------------------------------------------

int fx_load(bool) { return audio_beep_load(g_beep.current); }

// A stand-alone effect: the whole sound rendered into DMA blocks, one descriptor each, the last
// ending the chain.
int fx_build_ring(dma_desc_t** descs, uint32_t* count) {
  // Needs audio_beep_load first: length comes from there, and the renders below start at the
  // position it set to 0.
  audio_sys_t& s = audio_sys();
  audio_beep_t& b = g_beep;
  // Length counts 16-bit samples of both channels, so a stereo sound has half as many frames.
  const uint32_t samples = b.channels[b.family][b.current] == 2 ? b.length / 2 : b.length;
  const uint32_t per = b.decimate ? 1 : std::max<uint32_t>(b.factor, 1);
  uint32_t frames = samples * per;
  if (b.decimate) frames = samples >> (b.factor == 4 ? 2 : b.factor == 2 ? 1 : 0);
  // Rounds up to whole blocks, at least one. A mono sound of 6000 samples with factor 4 gives
  // 24000 frames and so 24 blocks; the last 576 frames of the 24576 are the silence
  // audio_beep_render fills in.
  const uint32_t n = std::max<uint32_t>(1, (frames + kBlockFrames - 1) / kBlockFrames);
  const uint32_t wpf = aout_words_per_frame(), block_words = kBlockFrames * wpf;
  VP pcm = nullptr, meta = nullptr;
  if (pget_mpl(MPL_CACHED, UINT(n * block_words * 4 + 8), &pcm) != E_OK) return -1;
  if (s.heap <= 0 || pget_mpl(s.heap, UINT(n * (sizeof(dma_desc_t) + 4) + 16), &meta) != E_OK) {
    // The sample blocks go back to the pool, and beep_buf is still untouched, so a failure leaves
    // nothing behind.
    rel_mpl(MPL_CACHED, pcm);
    return -1;
  }
  // The addresses as the pool gave them are kept here; the block and descriptor addresses derived
  // from them below may differ.
  s.beep_buf[1] = static_cast<uint8_t*>(pcm);
  s.beep_buf[0] = static_cast<uint8_t*>(meta);
  s.beep_dma_buf = 1;
  auto* blocks = reinterpret_cast<uint32_t*>(audio_align8_plus8(s.beep_buf[1]) - 8);
  auto* d = reinterpret_cast<dma_desc_t*>(audio_align8_plus8(s.beep_buf[0]) - 8);
  // The report words, one per descriptor, lie directly behind the descriptor array in the same
  // allocation.
  auto* reports = reinterpret_cast<uint32_t*>(d + n);
  b.block_len = kBlockFrames;
  for (uint32_t i = 0; i < n; ++i) {
    // Blocks lie block_words apart, although the render fills only kBlockFrames words, one per
    // frame. The rest is room for outputs with more than one word per frame.
    b.out = blocks + i * block_words;
    audio_beep_render();
    aout_spread(b.out, kBlockFrames);
    reports[i] = 0;
    // The last descriptor links back to the first, but its end-of-chain bit stops the transfer
    // there.
    d[i] = dma_desc_t{.src = dram_phys(b.out),
                      .dst = kTxFifo,
                      .next = dram_phys(&d[(i + 1) % n]),
                      .report = dram_phys(&reports[i]),
                      .count = block_words * 4,
                      .ctrl = kTxCtrl | (i + 1 == n ? DMA_CTRL_EOC : 0)};
  }
  *descs = d;
  *count = n;
  return 0;
}

bool fx_render(uint32_t* dst, uint32_t words) {
  audio_beep_t& b = g_beep;
  // The end mark was set by an earlier render, whose block still had to be played. So the refusal
  // comes one call after the last samples, and a looping sound rewinds here and begins again at a
  // block boundary.
  if (b.end_mark) {
    if (!b.loop) return false;
    b.position = 0;
    b.end_mark = 0;
  }
  b.out = dst;
  b.block_len = words;
  audio_beep_render();
  return true;
}

// Clearing the active mark lets out_busy accept new requests again.
void fx_ended() {
  g_beep.active = 0;
  g_beep.ringing = 0;
}

constexpr aout_effect_ops_t kEffectOps = {
    .load = fx_load, .build_ring = fx_build_ring, .render = fx_render, .ended = fx_ended};

}  // namespace

const audio_beep_sound_t& audio_beep_sound(unsigned family, unsigned slot) {
  return kSounds[family % AUDIO_BEEP_FAMILIES][slot % AUDIO_BEEP_SLOTS];
}

audio_beep_t& audio_beep() { return g_beep; }

// Drops the pointers and withdraws the effect operations, so the output no longer calls into this
// code.
void audio_beep_reset() {
  g_beep = audio_beep_t{};
  g_src_buf = nullptr;
  g_src_bytes = 0;
  aout_set_effect_ops(nullptr);
}

void audio_beep_init() {
  // A new start-up knows nothing of a previous one (its semaphore and buffer are gone).
  g_beep = audio_beep_t{};
  g_src_buf = nullptr;
  g_src_bytes = 0;
  audio_beep_t& b = g_beep;
  b.bytes_per_sample = 2;
  b.family = audio_sys().rate_family % AUDIO_BEEP_FAMILIES;
  int32_t largest = 0;
  // Defaults first, then the real values where the ROM file exists. A size of -1 makes
  // audio_beep_load refuse the slot.
  for (unsigned f = 0; f < AUDIO_BEEP_FAMILIES; ++f)
    for (unsigned s = 0; s < AUDIO_BEEP_SLOTS; ++s) {
      b.src[f][s] = nullptr;
      b.ratio[f][s] = 4;
      b.size[f][s] = 4;
      b.channels[f][s] = 1;
      const audio_beep_sound_t& e = kSounds[f][s];
      if (e.name[0] == 0 || romfs_exists(e.name) <= 0) {
        b.size[f][s] = -1;
      } else {
        b.size[f][s] = romfs_get_size(e.name);
        b.ratio[f][s] = e.ratio;
        b.channels[f][s] = e.channels;
        // The maximum runs over all families, so a change of sample rate needs no new buffer.
        largest = std::max(largest, b.size[f][s]);
      }
      b.loaded[f][s] = 0;
    }
  if (largest > 0) {
    VP p = nullptr;
    if (pget_mpl(MPL_CACHED, UINT(largest), &p) == E_OK) {
      g_src_buf = static_cast<int16_t*>(p);
      g_src_bytes = largest;
      for (auto& row : b.src)
        for (auto& s : row) s = g_src_buf;
    } else {
      // Without the buffer the table's sounds have a null source and are refused, while sounds
      // added by audio_beep_register still play from their own buffers.
      b.err |= AUDIO_ALLOC_BEEP;
      audio_sys().err_alloc |= AUDIO_ALLOC_BEEP;
      printk("alloc Beep Src Buf error");
    }
  }
  // The audio service's beep semaphore serialises the guarded requests.
  b.sem = audio_sys().wand_sem;
  b.level = 8;
  b.ringing = 0;
  b.active = 0;
  b.startup_mark = 0xff;
  aout_set_effect_ops(&kEffectOps);
  // Nothing is playing yet; without this the first guarded request would time out waiting for
  // idle.
  audio_set_beep_idle_flag();
}

// Works on the family that audio_beep_set_ratio chose for the request. On failure the current
// sound, length and position stay as they were.
int audio_beep_load(uint8_t n) {
  audio_beep_t& b = g_beep;
  if (n >= AUDIO_BEEP_SLOTS) return -1;
  const unsigned f = b.family;
  const int32_t size = b.size[f][n];
  if (size <= 0 || b.src[f][n] == nullptr) return -1;
  // A registered sound lives in its caller's buffer; the table's are read into the shared one.
  if (!b.loaded[f][n] || b.src[f][n] == g_src_buf) {
    if (g_src_buf == nullptr || size > g_src_bytes) return -1;
    const int got = romfs_read(kSounds[f][n].name, g_src_buf, uint32_t(size), 0);
    if (got != size) return -1;
    b.src[f][n] = g_src_buf;
  }
  b.current = n;
  b.length = uint32_t(size) / 2;
  b.position = 0;
  b.end_mark = 0;
  return 0;
}

// Limits the level to 8, the highest index audio_beep_render uses in the gain table, and changes
// both copies under the output block's mutex.
void audio_beep_set_level(uint8_t level) {
  const int16_t m = audio_aout_block().rec.mutex;
  if (m > 0) loc_mtx(m);
  g_beep.level = level > 8 ? 8 : level;
  audio_postproc().beep_level = g_beep.level;
  if (m > 0) unl_mtx(m);
}

// Turns the slot's ratio, which refers to the full rate of the family, into a repeat or decimation
// factor for the current rate. A sound of ratio 4 is repeated 4 times at 48 kHz, 2 times at 24 kHz
// and once at 12 kHz. A rate outside the cases keeps the previous factor.
void audio_beep_set_ratio(uint8_t n) {
  audio_beep_t& b = g_beep;
  b.family = audio_sys().rate_family % AUDIO_BEEP_FAMILIES;
  const uint8_t r = b.ratio[b.family][n % AUDIO_BEEP_SLOTS];
  const uint32_t hw = audio_get_sample_rate();
  switch (hw) {
    case 32000:
    case 44100:
    case 48000:
      b.decimate = 0;
      b.factor = r;
      return;
    case 16000:
    case 22050:
    case 24000:
      // The source runs at twice the output rate, so only every second sample is used.
      if (r == 1) {
        b.decimate = 1;
        b.factor = 2;
      } else if (r == 2 || r == 4) {
        b.decimate = 0;
        b.factor = r / 2;
      } else {
        b.decimate = 0;
        b.factor = 1;
        printk("WARNING: wrong beep sound ratio for this sampling freq: %u", unsigned(hw));
      }
      return;
    case 8000:
    case 11025:
    case 12000:
      // At a quarter of the full rate, ratio 1 keeps one sample in 4 and ratio 2 one in 2.
      if (r == 1 || r == 2) {
        b.decimate = 1;
        b.factor = r == 1 ? 4 : 2;
      } else if (r == 4) {
        b.decimate = 0;
        b.factor = 1;
      } else {
        b.decimate = 0;
        b.factor = 1;
        printk("WARNING: wrong beep sound ratio for this sampling freq: %u", unsigned(hw));
      }
      return;
    default:
      return;
  }
}

// Goes out without the semaphore or any check, so the caller must know that the output can take
// it.
void audio_beep_play(uint8_t n) { request(n, false); }
void audio_beep_play_loop(uint8_t n) { request(n, true); }
int audio_beep_play_wait(uint8_t n, int32_t timeout_ms) { return guarded(n, false, timeout_ms); }
int audio_beep_play_loop_wait(uint8_t n, int32_t timeout_ms) { return guarded(n, true, timeout_ms); }

// The semaphore is already free during the endless wait, which ends when the idle and stopped
// flags are both set.
int audio_beep_play_blocking(uint8_t n) {
  if (guarded(n, false, 50) != 0) return -1;
  printk("Beep playback.....blocked loop......[app Blocked]");
  audio_wait_idle_forever();
  return 0;
}

// Unlike guarded, this waits for the audio blocks to reach state 0 and holds the semaphore all the
// while, so other locked requests fail in the meantime.
int audio_beep_play_boot(uint8_t n) {
  if (audio_beep_lock(1) != 0) return -1;
  const ID sem = ID(g_beep.sem);
  auto done = [sem](int r) {
    if (sem > 0) sig_sem(sem);
    return r;
  };
  if (audio_poll_stopped_flag() != 0) return done(-1);
  if (audio_wait_beep_idle(100) != 0) return done(-1);
  auto idle = [](audio_block_t& x, audio_block_t& y) {
    return audio_block_state(x) == 0 && audio_block_state(y) == 0;
  };
  bool ok = false;
  // The recording side gets up to 100 checks, 10 ms apart.
  for (int i = 0; i < 100 && !ok; ++i) {
    dly_tsk(10);
    ok = idle(audio_aenc_block(), audio_ain_block());
  }
  if (!ok) return done(-1);
  ok = false;
  // The playback side gets up to 100 checks, 30 ms apart, the first at once.
  for (int i = 0; i < 100; ++i) {
    if ((ok = idle(audio_adec_block(), audio_aout_block()))) break;
    dly_tsk(30);
  }
  if (!ok) return done(-1);
  // The output plays it as a stand-alone effect; nothing else can be queued before it here.
  request(n, false);
  return done(0);
}

void audio_beep_power_on() {
  // A camera without the sound (no ROM file system, or no file) starts silently.
  if (!audio_started() || g_beep.size[audio_sys().rate_family % AUDIO_BEEP_FAMILIES][0] <= 0) return;
  // audio_beep_play_boot refuses when the stopped flag is not set, so it is set here beforehand.
  audio_set_stopped_flag();
  audio_beep_play_boot(0);
}

void audio_start_with_power_on() {
  // The order matters: audio_beep_power_on does nothing until the audio service has started.
  audio_start();
  audio_beep_power_on();
}

// Clears the stopped flag, so guarded requests are refused from here on until it is set again.
// Then it waits up to 1 s for the idle flag and checks up to 100 times for a free output; 0 needs
// both.
int audio_beep_query_done() {
  if (audio_beep_lock(1) != 0) return -1;
  audio_clear_stopped_flag();
  const int idle = audio_wait_beep_idle(1000);
  bool busy = true;
  for (int i = 0; i < 100; ++i) {
    busy = out_busy();
    if (!busy) break;
    dly_tsk(10);
  }
  if (g_beep.sem > 0) sig_sem(ID(g_beep.sem));
  return idle != 0 || busy ? -1 : 0;
}

void audio_beep_update_ringing() {
  if (audio_aout_is_active()) {
    g_beep.ringing = 1;
  } else {
    g_beep.ringing = 0;
    printk("No Beep Ringing.......");
  }
}

// The loop mark is looked at only when the sound has reached its end, so the current pass is still
// played out.
void audio_beep_loop_off() { g_beep.loop = 0; }

// Keeps the pointer without copying, so the buffer must stay valid as long as the slot can be
// played. The rate picks the family and ratio: 16000 goes to family 2 with ratio 2, and is heard
// only while the output runs at a rate of that family. A rate outside the table lands in family 0
// and keeps the slot's ratio.
int audio_beep_register(uint32_t slot, const int16_t* buffer, uint32_t rate, int32_t size, uint8_t channels) {
  // The slot indexes the 32-entry rows of every table: one past them would write the next row's
  // (or the next field's) entries.
  if (slot >= AUDIO_BEEP_SLOTS || buffer == nullptr || size <= 0 || channels < 1 || channels > 2) return -1;
  unsigned f = 0;
  switch (rate) {
    case 11025:
    case 22050:
    case 44100:
      f = 1;
      break;
    case 8000:
    case 16000:
    case 32000:
      f = 2;
      break;
    default:
      f = 0;
      break;
  }
  audio_beep_t& b = g_beep;
  b.channels[f][slot] = channels;
  b.src[f][slot] = buffer;
  b.size[f][slot] = size;
  // Makes audio_beep_load use the caller's buffer instead of reading the ROM file.
  b.loaded[f][slot] = 1;
  switch (rate) {
    case 8000:
    case 11025:
    case 12000:
      b.ratio[f][slot] = 4;
      break;
    case 16000:
    case 22050:
    case 24000:
      b.ratio[f][slot] = 2;
      break;
    case 32000:
    case 44100:
    case 48000:
      b.ratio[f][slot] = 1;
      break;
    default:
      break;
  }
  return 0;
}

// On success the caller owns the semaphore and must release it with sig_sem on every path.
int audio_beep_lock(int32_t timeout_ms) {
  if (g_beep.sem <= 0) return -1;
  return twai_sem(ID(g_beep.sem), TMO(timeout_ms)) == E_OK ? 0 : -1;
}

int audio_aout_is_active() { return out_busy() ? 1 : 0; }

// Writes block_len words to out, one per frame, starting at position, which counts source frames
// and is carried from call to call.
void audio_beep_render() {
  audio_beep_t& b = g_beep;
  uint32_t* out = b.out;
  if (out == nullptr) return;
  const unsigned f = b.family, n = b.current % AUDIO_BEEP_SLOTS;
  const int16_t* base = b.src[f][n];
  const uint32_t block = b.block_len;
  const int32_t gain = int16_t(AUDIO_BEEP_GAINS[b.level > 8 ? 8 : b.level]);
  // The gain is a fraction of 32768: with a gain of 16384, a sample of 1000 becomes 500.
  auto scale = [gain](int16_t v) { return uint16_t(int16_t((int32_t(v) * gain) >> 15)); };
  const bool stereo = b.channels[f][n] == 2;
  const uint32_t total = stereo ? b.length / 2 : b.length;
  const uint32_t left = total > b.position ? total - b.position : 0;
  uint32_t frames = 0, used = 0;
  if (base != nullptr && left > 0) {
    const int16_t* s = base + b.position * (stereo ? 2 : 1);
    // A mono sample goes into both halves of the word; of a stereo pair, the first sample goes
    // into the upper half.
    auto word = [&](uint32_t i) {
      if (!stereo) {
        const uint16_t v = scale(s[i]);
        return uint32_t(v) | uint32_t(v) << 16;
      }
      return uint32_t(scale(s[2 * i])) << 16 | scale(s[2 * i + 1]);
    };
    if (!b.decimate) {
      const uint32_t factor = std::max<uint32_t>(b.factor, 1);
      // With a block of 1024 and factor 4, at most 256 source frames are used, each written 4
      // times in a row.
      used = std::min<uint32_t>(left, block / factor);
      frames = used * factor;
      for (uint32_t i = 0; i < used; ++i) std::fill(out + i * factor, out + (i + 1) * factor, word(i));
    } else {
      const uint32_t factor = b.factor == 2 || b.factor == 3 || b.factor == 4 ? b.factor : 1;
      static constexpr uint8_t kShift[5] = {0, 0, 1, 0, 2};
      // The shift divides by the factor: 600 frames left at factor 2 give 300 output frames.
      // Samples in between are skipped, not averaged.
      frames = std::min<uint32_t>(block, left >> kShift[factor]);
      used = frames * factor;
      for (uint32_t i = 0; i < frames; ++i) out[i] = word(i * factor);
    }
  }
  // The rest of the block must be silence, or the output would play whatever the memory held
  // before.
  std::fill(out + frames, out + block, 0u);
  b.produced = uint16_t(std::min(frames, block));
  b.position += used;
  if (b.position >= total) b.end_mark = 1;
}

// ---- event flag ------------------------------------------------------------------------------

int audio_set_beep_idle_flag() {
  const ID f = ID(audio_sys().flag_id);
  return f > 0 && set_flg(f, AUDIO_FLG_EFFECT_IDLE) == E_OK ? 0 : -1;
}
int audio_clear_beep_idle_flag() {
  const ID f = ID(audio_sys().flag_id);
  // clr_flg takes the bits to keep, hence the inverted mask.
  return f > 0 && clr_flg(f, ~AUDIO_FLG_EFFECT_IDLE) == E_OK ? 0 : -1;
}
int audio_clear_stopped_flag() {
  const ID f = ID(audio_sys().flag_id);
  return f > 0 && clr_flg(f, ~AUDIO_FLG_STOPPED) == E_OK ? 0 : -1;
}
// Gives the flag 1 ms to appear rather than testing it with no wait at all.
int audio_poll_stopped_flag() { return wait_bits(AUDIO_FLG_STOPPED, 1) ? 0 : -1; }
int audio_wait_beep_idle(int32_t timeout_ms) { return wait_bits(AUDIO_FLG_EFFECT_IDLE, TMO(timeout_ms)) ? 0 : -1; }
// Both bits must be set at the same moment; one after the other does not end the wait.
int audio_wait_beep_idle_stopped(int32_t timeout_ms) {
  return wait_bits(AUDIO_FLG_EFFECT_IDLE | AUDIO_FLG_STOPPED, TMO(timeout_ms)) ? 0 : -1;
}
int audio_wait_idle_forever() { return wait_bits(AUDIO_FLG_EFFECT_IDLE | AUDIO_FLG_STOPPED, TMO_FEVR) ? 0 : -1; }
