// Output framing of the encoder: raw blocks, ADTS headers, LATM AudioMuxElements (optionally in
// the LOAS sync layer), and the MSB-first bit writer of the headers.
#include <algorithm>
#include <cstring>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

// Puts the chosen framing around payloads in the encoder's output buffer and packs the header
// fields MSB first. An init call clears the transport state, copies the configuration and picks
// the framing. Each frame then takes two calls: aacenc_tp_begin_frame reserves header room and
// tells where the payload starts, and aacenc_tp_end_frame writes what depends on the payload size
// and sets the final bit range. Both rely on the framing, header size and config countdown kept in
// the transport. The bit writer holds pending bits at the top of a 32-bit accumulator, so a header
// is complete in memory only after an align call.
void bitwr_init(bitwr_t* w, uint8_t* buf, uint32_t capacity, uint32_t start_bit) {
  w->buf = buf;
  w->cap = capacity;
  w->pos = start_bit / 8;
  w->held = start_bit % 8;
  w->acc = w->held ? uint32_t(buf[w->pos]) << 24 & ~(0xffffffffu >> w->held) : 0;
}

static void bitwr_flush_bytes(bitwr_t* w) {
  while (w->held >= 8) {
    // A byte past the capacity is dropped, but the position still advances, so later positions
    // stay consistent with the bits put.
    if (w->pos < w->cap) w->buf[w->pos] = uint8_t(w->acc >> 24);
    ++w->pos;
    w->acc <<= 8;
    w->held -= 8;
  }
}

// The flush leaves at most 7 pending bits, so up to 25 bits fit at any position; a wider field
// needs fewer pending bits. With 3 bits held, a 4-bit value is shifted by 32 - 3 - 4 = 25, right
// behind them.
void bitwr_put(bitwr_t* w, int count, uint32_t value) {
  bitwr_flush_bytes(w);
  if (count <= 0) return;
  value &= count >= 32 ? 0xffffffffu : ((1u << count) - 1);
  w->acc |= value << (32 - w->held - uint32_t(count));
  w->held += uint32_t(count);
}

// Pads with zeros to the next byte and writes everything pending: 13 held bits get 3 more and go
// out as two bytes. Returns the number of padding bits, 0 to 7.
int bitwr_align_zero(bitwr_t* w) {
  const int pad = int((8 - w->held % 8) % 8);
  w->held += uint32_t(pad);
  bitwr_flush_bytes(w);
  return pad;
}

// Completes the last byte with the bits already in the buffer, for a header that ends inside a
// byte where the payload has been written. With 3 bits held, the low 5 bits of that byte are kept;
// zero padding would erase the payload's first bits.
int bitwr_align_keep(bitwr_t* w) {
  bitwr_flush_bytes(w);
  const int pad = int((8 - w->held) % 8);
  if (pad) {
    const uint32_t keep = w->pos < w->cap ? w->buf[w->pos] : 0;
    w->acc |= (keep & ((1u << pad) - 1)) << 24;
    w->held += uint32_t(pad);
  }
  bitwr_flush_bytes(w);
  return pad;
}

int aacenc_tp_size() { return 208; }
int aacenc_tp_close(aacenc_transport_t*) { return 0; }

static void tp_reset(aacenc_transport_t* t, int8_t framing) {
  std::memset(t, 0, sizeof *t);
  t->framing = framing;
  t->capacity = AACENC_OUT_CAPACITY;
}

int aacenc_tp_init_raw(aacenc_transport_t* t) {
  tp_reset(t, 0);
  return 0;
}

int aacenc_tp_init_adif(aacenc_transport_t* t, const aacenc_adif_cfg_t* cfg) {
  tp_reset(t, 1);
  t->cfg.adif = *cfg;
  return 0;
}

namespace {

int write_pce(bitwr_t* w, const aacenc_pce_t& p) {
  bitwr_put(w, 4, p.element_instance_tag);
  bitwr_put(w, 2, p.object_type);
  bitwr_put(w, 4, p.sf_index);
  bitwr_put(w, 4, p.num_front);
  bitwr_put(w, 4, p.num_side);
  bitwr_put(w, 4, p.num_back);
  bitwr_put(w, 2, p.num_lfe);
  bitwr_put(w, 3, p.num_assoc);
  bitwr_put(w, 4, p.num_cc);
  bitwr_put(w, 1, p.mono_mixdown);
  bitwr_put(w, 1, p.stereo_mixdown);
  bitwr_put(w, 1, p.matrix_mixdown);
  // Each mixdown flag calls for further fields that are not written here, so the element is given
  // up with 2. The bits put so far stay in the writer.
  if (p.mono_mixdown || p.stereo_mixdown || p.matrix_mixdown) return 2;
  const auto pairs = [&](const uint8_t (*e)[2], int n) {
    for (int i = 0; i < std::min(n, 16); ++i) {
      bitwr_put(w, 1, e[i][0]);
      bitwr_put(w, 4, e[i][1]);
    }
  };
  pairs(p.front, p.num_front);
  pairs(p.side, p.num_side);
  pairs(p.back, p.num_back);
  for (int i = 0; i < std::min<int>(p.num_lfe, 16); ++i) bitwr_put(w, 4, p.lfe[i]);
  if (p.num_assoc || p.num_cc) return 2;
  bitwr_align_zero(w);
  bitwr_put(w, 8, p.comment_bytes);
  return p.comment_bytes ? 2 : 0;
}

int adif_header(bitwr_t* w, const aacenc_adif_cfg_t& c) {
  for (char ch : {'A', 'D', 'I', 'F'}) bitwr_put(w, 8, uint8_t(ch));
  bitwr_put(w, 1, c.copyright_id_present);
  bitwr_put(w, 1, c.original_copy);
  bitwr_put(w, 1, c.home);
  bitwr_put(w, 1, c.bitstream_type);
  bitwr_put(w, 23, c.bit_rate);
  if (c.num_pce > 1) return 2;
  bitwr_put(w, 4, c.num_pce ? c.num_pce - 1u : 0u);
  if (c.bitstream_type == 0) bitwr_put(w, 20, c.buffer_fullness);
  if (const int r = write_pce(w, c.pce); r != 0) return r;
  // The comment length put last by write_pce is still pending here. This writes it out, which
  // matters because aacenc_tp_begin_frame takes the payload start from the byte position alone.
  bitwr_align_zero(w);
  return 0;
}

}  // namespace

int aacenc_tp_init_adts(aacenc_transport_t* t, const aacenc_adts_cfg_t* cfg) {
  tp_reset(t, 2);
  t->cfg.adts = *cfg;
  // A header that announced a CRC would go out with 16 bits nobody fills: such a request is
  // answered with 1 and the header goes out without protection.
  const int r = cfg->protection_absent ? 0 : 1;
  t->cfg.adts.protection_absent = 1;
  // Seven bytes, the sum of the field widths that aacenc_tp_end_frame writes; the two must stay
  // equal or the payload no longer meets its header.
  t->header_bits = 56;
  return r;
}

int aacenc_tp_init_latm(aacenc_transport_t* t, const aacenc_latm_cfg_t* cfg) {
  tp_reset(t, 4);
  t->cfg.latm = *cfg;
  uint32_t period = 0;
  // Turns the repetition time into whole frames, rounded down but at least 1: 500 ms at 48000 Hz
  // with 1024 samples per frame is 24000000 / 1024000 = 23. Without a time or a frame length the
  // period stays 0, and the configuration goes out only once.
  if (cfg->repetition_ms != 0 && cfg->asc.frame_length != 0)
    period = std::max<uint32_t>(1, uint32_t(uint64_t(cfg->repetition_ms) * cfg->asc.rate /
                                            (uint64_t(cfg->asc.frame_length) * 1000)));
  t->config_period = period;
  t->config_countdown = 0;
  return cfg->crc_check_present ? 2 : 0;
}

void aacenc_latm_init_asc(aacenc_asc_t* asc, int32_t core_rate, int32_t core_channels) {
  std::memset(asc, 0, sizeof *asc);
  asc->object_type = 2;
  asc->rate = asc->rate2 = uint32_t(core_rate);
  asc->frame_length = 1024;
  asc->channel_config = uint8_t(core_channels);
}

int aacenc_write_asc(bitwr_t* w, const aacenc_asc_t* a) {
  if (a->object_type >= 32) return 1;
  bitwr_put(w, 5, a->object_type);
  int idx = -1;
  for (int i = 0; i < 12; ++i)
    if (aacenc_sf_rate(i) == int32_t(a->rate)) idx = i;
  // A rate found in the table is sent as its 4-bit index. Any other is sent as index 15 followed
  // by the rate itself in 24 bits, hence the limit below.
  if (idx >= 0) {
    bitwr_put(w, 4, uint32_t(idx));
  } else {
    if (a->rate >= (1u << 24)) return 1;
    bitwr_put(w, 4, 15);
    bitwr_put(w, 24, a->rate);
  }
  if (a->channel_config > 15) return 1;
  bitwr_put(w, 4, a->channel_config);
  switch (a->object_type) {
    case 1: case 2: case 3: case 4: case 7:
      bitwr_put(w, 1, a->frame_length == 960 ? 1 : 0);
      bitwr_put(w, 1, a->depends_on_core);
      bitwr_put(w, 1, a->extension_flag);
      // Either flag would have to be followed by more fields, and channel configuration 0 by a
      // channel layout; none is written, so these end in an error after the bits are already put.
      if (a->depends_on_core || a->extension_flag) return 2;
      if (a->channel_config == 0) return 1;
      return 0;
    default:
      return 2;
  }
}

namespace {

// One AudioMuxElement (with the LOAS sync header in framing 4) for a payload of the given
// bits; the payload itself is already in place behind it.
int latm_header(bitwr_t* w, aacenc_transport_t* t, uint32_t payload_bits, uint32_t fullness,
                bool provisional) {
  if (payload_bits % 8 != 0 || payload_bits > 12288) return 2;
  const auto& c = t->cfg.latm;
  if (t->framing == 4) {
    bitwr_put(w, 11, 0x2b7);
    bitwr_put(w, 13, 0);
  }
  if (c.in_band_config) {
    // The countdown changes only in aacenc_tp_end_frame, so the provisional and the final header
    // of a frame agree on whether the configuration is included, and differ in size only by their
    // length bytes.
    const bool same = t->config_countdown != 0;
    bitwr_put(w, 1, same ? 1 : 0);
    if (!same) {
      bitwr_put(w, 1, 0);  // audioMuxVersion
      bitwr_put(w, 1, 1);  // allStreamsSameTimeFraming
      bitwr_put(w, 6, 0);  // numSubFrames
      bitwr_put(w, 4, 0);  // numProgram
      bitwr_put(w, 3, 0);  // numLayer
      if (const int r = aacenc_write_asc(w, &c.asc); r != 0) return r;
      bitwr_put(w, 3, 0);  // frameLengthType
      // Clamped, because bitwr_put keeps just the low bits: 256 would otherwise be sent as 0.
      bitwr_put(w, 8, std::min<uint32_t>(fullness, 255));
      bitwr_put(w, 1, 0);  // otherDataPresent
      bitwr_put(w, 1, c.crc_check_present);
    }
  }
  uint32_t bytes = payload_bits / 8;
  // The length is a run of 255s and a last byte below 255: 4096 bits are 512 bytes, sent as 255,
  // 255, 2. An exact multiple such as 255 bytes still needs a closing 0. The provisional header
  // takes 7 bytes, enough for the largest payload, as 12288 / 2040 + 1 = 7.
  const int n_len = provisional ? 7 : int(payload_bits / 2040) + 1;
  for (int i = 0; i < n_len - 1; ++i) {
    bitwr_put(w, 8, 255);
    bytes -= std::min<uint32_t>(bytes, 255);
  }
  bitwr_put(w, 8, provisional ? 0 : bytes);
  return 0;
}

}  // namespace

int aacenc_tp_begin_frame(aacenc_transport_t* t, aacenc_out_t* out) {
  out->capacity = t->capacity;
  t->buffer = out->buffer;
  switch (t->framing) {
    case 0:
      out->start_bit = out->end_bit = 0;
      return 0;
    case 1: {
      out->start_bit = out->end_bit = 0;
      if (t->frames != 0) return 0;
      bitwr_t w;
      bitwr_init(&w, out->buffer, out->capacity, 0);
      const int r = adif_header(&w, t->cfg.adif);
      out->start_bit = out->end_bit = w.pos * 8;
      return r;
    }
    case 2:
      // Only room is reserved, since the header holds the frame length, known when the payload is
      // finished.
      out->start_bit = out->end_bit = t->header_bits;
      return 0;
    case 3:
    case 4: {
      bitwr_t w;
      bitwr_init(&w, out->buffer, out->capacity, 0);
      // Written at full length merely to measure it: the payload is placed behind the longest
      // header it could need.
      const int r = latm_header(&w, t, 12288, 255, true);
      if (r != 0) return r;
      t->header_bits = uint16_t(w.pos * 8 + w.held);
      out->start_bit = out->end_bit = t->header_bits;
      return 0;
    }
    default:
      return 1;
  }
}

int32_t aacenc_tp_max_payload_bits(const aacenc_transport_t* t) {
  switch (t->framing) {
    // 8191 whole bytes, the largest count that the 13-bit ADTS frame length can hold; there the
    // header takes its share of it.
    case 0: return 65528;
    case 1: return 2147483647;
    case 2: return 65528 - t->header_bits;
    case 3: case 4: return 12288;
    default: return 0;
  }
}

int32_t aacenc_tp_header_bits(const aacenc_transport_t* t) {
  switch (t->framing) {
    case 2: return t->header_bits;
    // The shift is set by aacenc_tp_end_frame, so the difference is a frame's real header size
    // only after that call.
    case 3: case 4: return int32_t(t->header_bits) - t->header_shift;
    default: return 0;
  }
}

int aacenc_tp_end_frame(aacenc_transport_t* t, uint32_t payload_bits, uint32_t fullness,
                        aacenc_out_t* out) {
  ++t->frames;
  switch (t->framing) {
    case 0:
      out->start_bit = 0;
      out->end_bit = payload_bits;
      return 0;
    case 1:
      // Reads the start set by aacenc_tp_begin_frame before clearing it, so the first frame's
      // range also covers the ADIF header.
      out->end_bit = out->start_bit + payload_bits;
      out->start_bit = 0;
      return 0;
    case 2: {
      const auto& c = t->cfg.adts;
      bitwr_t w;
      bitwr_init(&w, out->buffer, out->capacity, 0);
      bitwr_put(&w, 12, 0xfff);
      bitwr_put(&w, 1, c.id);
      bitwr_put(&w, 2, 0);
      bitwr_put(&w, 1, 1);  // protection_absent
      bitwr_put(&w, 2, c.profile);
      bitwr_put(&w, 4, c.sf_index);
      bitwr_put(&w, 1, c.private_bit);
      bitwr_put(&w, 3, c.channel_config);
      bitwr_put(&w, 1, c.original_copy);
      bitwr_put(&w, 1, c.home);
      bitwr_put(&w, 1, 0);
      bitwr_put(&w, 1, 0);
      bitwr_put(&w, 13, (payload_bits + t->header_bits) / 8);
      bitwr_put(&w, 11, std::min<uint32_t>(fullness, 0x7ff));
      bitwr_put(&w, 2, 0);
      // Adds no bits to the 56, but moves the pending ones into the buffer.
      bitwr_align_zero(&w);
      out->start_bit = 0;
      out->end_bit = payload_bits + t->header_bits;
      return 0;
    }
    case 3:
    case 4: {
      // Moves the header start forward by one byte for each length byte not needed, so that its
      // end meets the payload already in place. For 4096 bits it is 48 - 16 = 32, so the output
      // begins at byte 4.
      const uint32_t shift = 48 - 8 * (payload_bits / 2040);
      bitwr_t w;
      bitwr_init(&w, out->buffer, out->capacity, shift);
      const int r = latm_header(&w, t, payload_bits, fullness, false);
      const uint32_t header_end = w.pos * 8 + w.held;
      bitwr_align_keep(&w);
      if (t->framing == 4) {
        // audioMuxLengthBytes: from behind the sync header to the end of the payload.
        const uint32_t len = (header_end + payload_bits - (shift + 24) + 7) / 8;
        // The length was put as 0 and is patched in now that the header's end is known: its upper
        // 5 bits share a byte with the last 3 sync bits, which the mask keeps.
        uint8_t* p = out->buffer + shift / 8;
        p[1] = uint8_t((p[1] & 0xe0) | ((len >> 8) & 0x1f));
        p[2] = uint8_t(len);
      }
      out->start_bit = shift;
      out->end_bit = header_end + ((payload_bits + 7) & ~7u);
      t->header_shift = uint8_t(shift);
      // With a period of 23 the countdown goes from 0 to 22 after a frame with the configuration,
      // and the next 22 frames refer back to it. Without a period it stays at 1, so only the first
      // frame carries it.
      if (t->config_period) {
        if (t->config_countdown == 0) t->config_countdown = int32_t(t->config_period);
        --t->config_countdown;
      } else {
        t->config_countdown = 1;
      }
      return r;
    }
    default:
      return 1;
  }
}

}  // namespace codec
