// External audio codec path: state tables, handlers and the IEC 61937 burst parser.
#include "src/mw/audio/extaud.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_sys.h"
#include "src/peripheral/hostport/hport.h"
#include "src/peripheral/i2s/i2s.h"

namespace {

// The zeroed record is a valid start: state 0 is EXTAUD_IDLE, and notify_queue 0 means no
// notifications. The parser's position lives here too, so a burst can run on from one ring buffer
// into the next.
extaud_state_t g_ext{};
const extaud_desc_ops_t* g_ops = nullptr;

// Looked up afresh on each call, so a change through extaud_set_desc_ops applies at once. Change
// it only while no descriptor is held, or a piece taken from one set of operations is committed to
// the other.
const extaud_desc_ops_t& ops() { return g_ops ? *g_ops : extaud_iav_desc_ops(); }

// ---- the bitstream object's descriptors --------------------------------------------------------

int iav_get(uint32_t obj, uint8_t** piece, uint32_t* phys) {
  // The outputs are written only once every lookup has succeeded; on -1 the caller's piece and
  // address keep their old values.
  bits_info_t* d = iavobj_get_desc_wp(int(obj));
  if (d == nullptr) return -1;
  const uint32_t addr = iavobj_get_desc_bitsbuf(int(obj));
  if (addr == IAVOBJ_BAD_ADDR) return -1;
  void* p = dram_virt(addr);
  if (p == nullptr) return -1;
  *piece = static_cast<uint8_t*>(p);
  *phys = addr;
  return 0;
}

void iav_put(uint32_t obj, uint32_t frame_num, uint32_t phys, uint32_t bytes) {
  bits_info_t* d = iavobj_get_desc_wp(int(obj));
  if (d == nullptr) return;
  d->frame_num = frame_num;
  d->start_addr = phys;
  // The length sits above the low 8 bits, which are kept: 1536 bytes (0x600) is stored as 0x60000
  // plus the old low byte. The end marker overwrites the whole word, low byte included.
  d->len_type = bytes == 0xffffffffu ? 0xffffffffu : (bytes << 8) | (d->len_type & 0xff);
  iavobj_update_desc_wp(int(obj));
}

void iav_notify(int16_t queue, uint32_t word, uint32_t p1, uint32_t p2) {
  if (queue > 0) snd_mqueue(queue, word, p1, p2);
}

constexpr extaud_desc_ops_t kIavOps = {.get = iav_get, .put = iav_put, .notify = iav_notify};

// ---- state tables --------------------------------------------------------------------------------

// Next state on a command 0x700 + n, rows by current state.
constexpr std::array<std::array<uint8_t, 7>, 7> kCmdNext = {{
    {1, 5, 5, 5, 5, 5, 0},
    {1, 2, 5, 5, 5, 5, 0},
    {5, 5, 3, 4, 0, 2, 0},
    {5, 5, 3, 4, 5, 5, 0},
    {5, 5, 5, 4, 5, 5, 0},
    {1, 5, 5, 5, 0, 2, 0},
    {0, 1, 2, 3, 4, 5, 6},
}};

void print_state(const char* name) { printk("===== %s =====", name); }

// Runs once per finished burst. With per_notify 4 the countdown starts at 3, so three bursts only
// count down and the fourth notifies and reloads 3. The byte total is the last burst's length
// times per_notify, which equals the real sum only when the bursts are of equal length.
void notify_burst() {
  extaud_state_t& e = g_ext;
  if (e.countdown != 0) {
    --e.countdown;
    return;
  }
  e.countdown = e.per_notify ? e.per_notify - 1 : 0;
  ops().notify(e.notify_queue, 0x50000006, e.per_notify, e.per_notify * e.burst_bytes);
}

void clear_sync(extaud_state_t& e) { std::memset(e.sync, 0, sizeof e.sync); }

void idle2setup() { print_state("extaud_idle2setup"); }

void setup2ready() {
  extaud_state_t& e = g_ext;
  print_state("extaud_setup2ready");
  if (!e.bitstream) {
    // extaud_handle_msg reads next_state again after the handler, so this turns the move to READY
    // into one to PCM, and no ring is started.
    e.next_state = EXTAUD_PCM;
    e.pcm_mark = 1;
    return;
  }
  if (e.descs == nullptr || e.status_words == nullptr || e.buf_count == 0) return;
  // Each 16-bit sample fills a 32-bit word and a buffer has piece_size * 2 words, hence 8 bytes
  // for each byte of piece_size.
  const uint32_t bytes = e.piece_size * 8;
  for (uint32_t i = 0; i < e.buf_count; ++i) {
    dma_desc_t& d = e.descs[i];
    d.src = e.dma_src;
    d.dst = dram_phys(e.bufs[i]);
    // The last descriptor points back to the first, which closes the ring: with 4 buffers, number
    // 3 leads to 0.
    d.next = dram_phys(&e.descs[(i + 1) % e.buf_count]);
    d.report = dram_phys(&e.status_words[i]);
    d.count = bytes;
    d.ctrl = EXTAUD_DMA_CTRL;
    e.status_words[i] = 0;
    std::memset(e.bufs[i], 0, bytes);
  }
  extaud_ring_start(e.descs, e.sar_flag ? 1 : HPORT_RX_DMA_CHANNEL, e.buf_count);
  audio_clk_watch(5, true);
}

void ready2stream() {
  extaud_state_t& e = g_ext;
  print_state("extaud_ready2stream");
  if (e.sar_flag)
    i2s_rx_enable();
  else
    hport_set_rx_bit();
  e.countdown = e.per_notify ? e.per_notify - 1 : 0;
}

// pending counts filled buffers not yet parsed, and parsing starts only after a quarter of the
// ring has filled. With 8 buffers the first two messages just count; the third parses buffer 0 and
// leaves two pending. From then on each message parses one buffer, so the parser stays two behind
// the DMA.
void stream2stream() {
  extaud_state_t& e = g_ext;
  ++e.pending;
  if (!e.started) {
    if (e.pending >= e.buf_count / 4) e.started = 1;
    return;
  }
  if (e.pending > e.buf_count) {
    printk("!!! External Audio Codec Stream : Data Lost !!!");
    return;
  }
  if (e.pending == 0) {
    printk("!!! No Bitstream Can be parsing  !!!");
    return;
  }
  if (e.index < e.buf_count && e.bufs[e.index] != nullptr) extaud_parse_buffer(e.bufs[e.index], e.piece_size * 2);
  e.index = uint8_t((e.index + 1) % (e.buf_count ? e.buf_count : 1));
  --e.pending;
}

void stream2stop() {
  print_state("extaud_stream2stop");
  // If a burst is only partly copied, its held piece becomes the end marker, so the fragment is
  // not delivered as a frame.
  extaud_put_end_desc();
  extaud_ring_stop();
}

void stop2ready() {
  extaud_state_t& e = g_ext;
  print_state("extaud_stop2ready");
  extaud_final_notify();
  audio_clk_watch(5, false);
  if (e.descs)
    for (uint32_t i = 0; i + 1 < e.buf_count; ++i) e.descs[i].ctrl &= ~DMA_CTRL_EOC;
  extaud_put_end_desc();
  e.started = e.index = e.pending = e.in_burst = 0;
  e.words_left = 0;
  e.desc_held = 0;
  clear_sync(e);
  // Frame numbers come from bursts, so the next stream counts from 1 again.
  e.bursts = e.burst_bytes = 0;
  e.mode_word = 0;
}

void ready2ready() { print_state("extaud_ready2ready"); }
void ready2idle() { print_state("extaud_ready2idle"); }
void stop2stop() { print_state("extaud_stop2stop"); }

void mode_report() {
  // Nothing here: extaud_handle_msg keeps the word and restores the state.
}

using handler_fn = void (*)();
// A pair missing from the table gives nullptr; the state still changes, but no work is done for
// it.
handler_fn handler(uint8_t from, uint8_t to) {
  if (to == EXTAUD_MODE && from <= EXTAUD_STOP) return mode_report;
  struct entry {
    uint8_t from, to;
    handler_fn fn;
  };
  static constexpr entry kHandlers[] = {
      {0, 1, idle2setup},    {1, 2, setup2ready}, {2, 0, ready2idle},   {2, 2, ready2ready},
      {2, 3, ready2stream},  {3, 3, stream2stream}, {3, 4, stream2stop}, {4, 2, stop2ready},
      {4, 4, stop2stop},
  };
  for (const entry& h : kHandlers)
    if (h.from == from && h.to == to) return h.fn;
  return nullptr;
}

}  // namespace

const extaud_desc_ops_t& extaud_iav_desc_ops() { return kIavOps; }

extaud_state_t& extaud_record() { return g_ext; }

void extaud_set_desc_ops(const extaud_desc_ops_t* o) { g_ops = o; }

void extaud_reset_record() {
  g_ext = extaud_state_t{};
  g_ops = nullptr;
}

// The top four bits choose the class, so 0x702 is class 0 with event 2 and takes READY to STREAM.
// 0x5700 leaves STREAM and STOP unchanged, which makes it the message that drives stream2stream;
// 0x5701 takes STOP to READY and so runs stop2ready.
uint8_t extaud_next_state(uint8_t state, uint16_t code) {
  if (state > EXTAUD_MODE) return 0xff;
  const uint8_t cls = uint8_t(code >> 12), ev = uint8_t(code & 0xff);
  switch (cls) {
    case 0:
      return ev <= 6 ? kCmdNext[state][ev] : state;
    case 5:
      if (code == 0x5700) return state == EXTAUD_STREAM || state == EXTAUD_STOP ? state : uint8_t(EXTAUD_PCM);
      if (code == 0x5701) return uint8_t(state == EXTAUD_STREAM || state == EXTAUD_STOP ? EXTAUD_READY : EXTAUD_PCM);
      return state;
    case 6:
      return EXTAUD_MODE;
    default:
      return state;
  }
}

void extaud_handle_msg(uint16_t code, uint32_t w1, uint32_t w2) {
  extaud_state_t& e = g_ext;
  const uint8_t next = extaud_next_state(e.state, code);
  if (next == 0xff) {
    e.error |= 0x10000;
    return;
  }
  // Stored before the handler lookup; bit 0 of the word decides whether setup2ready builds a ring
  // and whether the parser goes on.
  if ((code >> 12) == 6) {
    e.mode_word = uint16_t(w1);
    e.bitstream = uint8_t(w1 & 1);
  }
  e.next_state = next;
  if (handler_fn fn = handler(e.state, next)) fn();
  // A mode report from a working state goes back to that state.
  if (next == EXTAUD_MODE && e.state <= EXTAUD_STOP) e.next_state = e.state;
  // Taken from next_state, not from the local next, because a handler or the mode rule above may
  // have replaced it.
  e.state = e.next_state;
}

void extaud_setup_record(const extaud_cfg_t* cfg) {
  extaud_state_t& e = g_ext;
  // Clamped because bufs has only EXTAUD_MAX_BUFS entries.
  e.buf_count = uint8_t(cfg->buf_count > EXTAUD_MAX_BUFS ? EXTAUD_MAX_BUFS : cfg->buf_count);
  e.option_a = cfg->option1;
  e.option_b = cfg->option2;
  e.sar_flag = cfg->sar_flag;
  e.sample_rate = cfg->sample_rate;
  e.piece_size = cfg->piece_bytes;
  e.rx_setting = uint8_t(cfg->rx_setting);
  e.iav_obj = cfg->iav_obj;
  e.dma_src = e.sar_flag ? EXTAUD_SAR_FIFO : EXTAUD_SPDIF_FIFO;
}

// A new count does not touch a countdown already running; it is loaded at the next notification or
// when streaming starts.
void extaud_set_notify(int16_t queue, uint32_t bursts) {
  g_ext.notify_queue = queue;
  g_ext.per_notify = bursts;
}

void extaud_parse_buffer(const uint32_t* words, uint32_t count) {
  extaud_state_t& e = g_ext;
  uint32_t i = 0;
  while (i < count) {
    const uint16_t w = uint16_t(words[i]);
    // A descriptor is needed before any word is consumed. On failure the same word is tried again
    // after a delay, so this call does not return until a descriptor is free.
    if (!e.desc_held) {
      if (ops().get(e.iav_obj, &e.piece, &e.piece_phys) == 0) {
        printk("!!! Get descriptor From IAV OK !!!");
        e.desc_held = 1;
        e.wp = e.piece;
      } else {
        dly_tsk(10);
        printk("!!! Get descriptor From IAV Error !!!");
      }
      continue;
    }
    // The rest of the buffer is dropped and a burst in progress is abandoned, but the descriptor
    // stays held for later use.
    if (!e.bitstream) {
      e.in_burst = 0;
      clear_sync(e);
      return;
    }
    if (e.in_burst && e.words_left > 0) {
      // Samples are stored low byte first: 0xF872 becomes 72 F8 in the piece.
      e.wp[0] = uint8_t(w);
      e.wp[1] = uint8_t(w >> 8);
      e.wp += 2;
      --e.words_left;
      ++i;
      continue;
    }
    // Completion is noticed on the word after the payload, and that word is not consumed, since it
    // may already be the next Pa. A burst that ends exactly at the end of a buffer is therefore
    // committed only when the next buffer is parsed.
    if (e.in_burst) {
      ++e.bursts;
      e.in_burst = 0;
      clear_sync(e);
      e.desc_held = 0;
      ops().put(e.iav_obj, e.bursts, e.piece_phys, e.burst_bytes);
      notify_burst();
      printk("===== IEC61937 Syntax One Frame Done [%u]=====", unsigned(++e.done_count));
      continue;
    }
    ++i;
    if (!e.sync[0]) {
      if (w == EXTAUD_PA) e.sync[0] = 1;
    } else if (!e.sync[1]) {
      if (w == EXTAUD_PB)
        e.sync[1] = 1;
      else
        e.sync[0] = 0;
    } else if (!e.sync[2]) {
      e.pc = w;
      e.sync[2] = 1;
    } else {
      if (e.sync[3]) printk("===== IEC61937 Syntax Lost Sync =====");
      e.pd = w;
      // Pd gives the payload length in bits: 0x3000 is 12288 bits, so 1536 bytes or 768 samples,
      // and the piece must hold 1544 bytes with the preamble.
      const uint32_t bytes = uint32_t(w) >> 3;
      // The burst goes into one piece behind its preamble: a length of zero, one that is not a
      // whole number of samples, or one the piece cannot hold is refused, and the search starts
      // again at the next word.
      if (w == 0 || (w & 0xf) != 0 || EXTAUD_PREAMBLE_BYTES + bytes > e.piece_size) {
        printk("!!! IEC61937 burst of %u bits refused (piece %u bytes) !!!", unsigned(w), unsigned(e.piece_size));
        ++e.refused;
        clear_sync(e);
        continue;
      }
      e.sync[3] = 1;
      // Payload only; the 8 preamble bytes in the piece are not part of the length handed to put.
      e.burst_bytes = bytes;
      e.words_left = int16_t(bytes / 2);
      e.in_burst = 1;
      // The piece is filled from its start, so a descriptor kept from an abandoned burst is simply
      // overwritten.
      e.wp = e.piece;
      printk("===== IEC61937 Syntax Synced =====");
      for (const uint16_t p : {EXTAUD_PA, EXTAUD_PB, e.pc, e.pd}) {
        e.wp[0] = uint8_t(p);
        e.wp[1] = uint8_t(p >> 8);
        e.wp += 2;
      }
    }
  }
}

void extaud_put_end_desc() {
  extaud_state_t& e = g_ext;
  if (!e.desc_held) {
    // Unlike the parser, this does not wait: with no free descriptor, no marker is written.
    if (ops().get(e.iav_obj, &e.piece, &e.piece_phys) != 0) return;
  }
  ops().put(e.iav_obj, 0xffffffffu, e.piece_phys, 0xffffffffu);
  e.desc_held = 0;
}

void extaud_final_notify() {
  extaud_state_t& e = g_ext;
  // One more than the bursts since the last notification: with per_notify 4 and one burst done,
  // countdown is 2 and n is 2.
  const uint32_t n = e.per_notify - e.countdown;
  ops().notify(e.notify_queue, 0x50000006, n, n * e.piece_size * 4);
}

// ---- control side ------------------------------------------------------------------------------

namespace {

// Only queues a request, so the state changes later, when the message is handled. Without a queue
// or message pool the request is dropped silently.
void send_ext(uint16_t code) {
  const audio_obj_ids_t& ids = audio_obj_ids();
  if (ids.dtq[0] == 0xffff || ids.mpl[4] == 0xffff) return;
  audio_snd_msg(ID(ids.dtq[0]), ID(ids.mpl[4]), code, 0, 0);
}

// Sleeps before each look, up to 100 times, and returns 1 if the state was not seen by then.
int wait_state(uint8_t want) {
  for (int i = 0; i < 100; ++i) {
    dly_tsk(10);
    uint8_t s = 0;
    extaud_get_state(&s);
    if (s == want) return 0;
  }
  return 1;
}

}  // namespace

int audio_extaud_mem_alloc() {
  audio_sys_t& s = audio_sys();
  extaud_state_t& e = g_ext;
  // Existing blocks are kept as they are, so a new buffer count or piece size needs
  // audio_extaud_mem_free first.
  if (s.extaud_mem) return 0;
  if (e.buf_count == 0 || e.piece_size == 0 || e.piece_size % 4 != 0 || s.heap <= 0) return -1;
  // For 8 buffers and a piece size of 6144, the data block is 393216 bytes and the status words
  // take 32. The 8 bytes added to each request leave room to align its start.
  const uint32_t sizes[3] = {e.buf_count * e.piece_size * 8, e.buf_count * uint32_t(sizeof(dma_desc_t)), e.buf_count * 4u};
  for (int i = 0; i < 3; ++i) {
    VP p = nullptr;
    if (pget_mpl(s.heap, UINT(sizes[i] + 8), &p) != E_OK) {
      printk("alloc external audio codec buffer error");
      s.err_alloc |= 0x4000000;
      audio_extaud_mem_free();
      return -1;
    }
    s.extaud_buf[i] = static_cast<uint8_t*>(p);
  }
  s.extaud_mem = 1;
  uint8_t* data = audio_align8_plus8(s.extaud_buf[0]) - 8;
  for (uint32_t i = 0; i < e.buf_count; ++i) e.bufs[i] = reinterpret_cast<uint32_t*>(data + i * e.piece_size * 8);
  e.descs = reinterpret_cast<dma_desc_t*>(audio_align8_plus8(s.extaud_buf[1]) - 8);
  e.status_words = reinterpret_cast<uint32_t*>(audio_align8_plus8(s.extaud_buf[2]) - 8);
  return 0;
}

// Skips null entries, so it also cleans up after an allocation that failed halfway, and may be
// called twice.
void audio_extaud_mem_free() {
  audio_sys_t& s = audio_sys();
  for (uint8_t*& p : s.extaud_buf) {
    if (p != nullptr && s.heap > 0) rel_mpl(s.heap, p);
    p = nullptr;
  }
  s.extaud_mem = 0;
  std::fill(std::begin(g_ext.bufs), std::end(g_ext.bufs), nullptr);
  g_ext.descs = nullptr;
  g_ext.status_words = nullptr;
}

void extaud_setup(const extaud_cfg_t* cfg) {
  if (cfg == nullptr) return;
  // The record must be filled first, because the allocation takes its sizes from it.
  extaud_setup_record(cfg);
  audio_extaud_mem_alloc();
  send_ext(0x700);
}
void extaud_ready() { send_ext(0x701); }
void extaud_start() { send_ext(0x702); }
void extaud_stop() { send_ext(0x703); }
// 0x704 leads to IDLE only from READY or PCM, so a running stream has to be stopped and be back in
// READY before this call.
void extaud_close() {
  send_ext(0x704);
  // The ring must be idle before its memory goes back.
  wait_state(EXTAUD_IDLE);
  audio_extaud_mem_free();
}
// Leads to IDLE from each state except MODE, and leaves the ring's memory allocated.
void extaud_reset() { send_ext(0x706); }
int extaud_wait_ready() { return wait_state(EXTAUD_READY); }
int extaud_wait_stream() { return wait_state(EXTAUD_STREAM); }

void extaud_get_state(uint8_t* out) {
  // The lock is taken only once the mutex has a positive id; before that the state is read without
  // it.
  const int16_t m = audio_sys().m6;
  if (m > 0) loc_mtx(m);
  *out = g_ext.state;
  if (m > 0) unl_mtx(m);
}

void extaud_get_bitstream_flag(uint8_t* out) {
  const int16_t m = audio_sys().m6;
  if (m > 0) loc_mtx(m);
  *out = g_ext.bitstream;
  if (m > 0) unl_mtx(m);
}

// The 0 returned by these slots says nothing about the state reached; use the wait functions for
// that.
int extaud_iav_setup(const extaud_cfg_t* cfg) {
  extaud_setup(cfg);
  return 0;
}
int extaud_iav_ready() {
  extaud_ready();
  return 0;
}
int extaud_iav_run() {
  extaud_start();
  return 0;
}
int extaud_iav_stop() {
  extaud_stop();
  return 0;
}
int extaud_iav_close() {
  extaud_close();
  return 0;
}
