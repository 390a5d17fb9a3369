// Framing of the MPEG audio decoder: header search and lock, the staged copy of each frame into
// one of two frame buffers (header, side information or body, main data, rest), and free-format
// frame size measurement. Every copy is bounded by the frame buffer, whatever the stream says.
#include <algorithm>
#include <cstring>

#include "src/codec/mpadec/mpadec_internal.h"

namespace codec {

namespace {

using mpa::tab;

bool header_candidate(const mpadec_state_t* st, uint32_t w) {
  if (w < 0xFFE00000u) return false;
  const uint32_t layer_bits = (w >> 17) & 3;
  if (layer_bits == 0) return false;
  if (st->hdr.locked && int32_t(4 - layer_bits) != st->hdr.layer) return false;
  if (((w >> 12) & 15) == 15) return false;
  if (((w >> 10) & 3) == 3) return false;
  if ((w & 3) == 2) return false;
  return true;
}

int32_t sf_index_of(uint32_t w) {
  const uint32_t ver = (w >> 19) & 3;
  const int32_t base = ver == 3 ? 0 : (ver == 2 ? 3 : 6);
  return base + int32_t((w >> 10) & 3);
}

bool matches_lock(const mpadec_state_t* st, uint32_t w) {
  const uint32_t ver = (w >> 19) & 3;
  const int32_t lsf = ver == 3 ? 0 : 1, m25 = (w & (1u << 20)) ? 0 : 1;
  const int32_t nch = ((w >> 6) & 3) == 3 ? 1 : 2;
  return nch == st->hdr.nch && lsf == st->hdr.lsf && m25 == st->hdr.mpeg25 &&
         sf_index_of(w) == st->hdr.sf_index;
}

// Looks for a header from seg.pos on. Returns the number of bytes before it, or -1. With
// `consume_on_fail` a failed search consumes every scanned byte.
int32_t search(mpadec_state_t* st, bool locked, bool consume_on_fail, int32_t from = 0) {
  mpadec_input_seg_t* s = st->in;
  const uint8_t* d = s->data + s->pos;
  const int32_t n = s->size - s->pos;
  uint32_t w = 0;
  for (int32_t i = from; i < n; ++i) {
    w = w << 8 | d[i];
    if (i < from + 3) continue;
    if (!header_candidate(st, w)) continue;
    if (locked && st->hdr.locked && !matches_lock(st, w)) continue;
    return i - 3;
  }
  if (consume_on_fail) {
    s->pos = s->size;
    st->avail = 0;
  }
  return -1;
}

// Parses a header word into st->hdr. Returns false when it is refused.
bool parse_header(mpadec_state_t* st, uint32_t w) {
  mpadec_header_t h = st->hdr;
  const uint32_t ver = (w >> 19) & 3;
  h.lsf = ver == 3 ? 0 : 1;
  h.mpeg25 = (w & (1u << 20)) ? 0 : 1;
  h.layer = int32_t(4 - ((w >> 17) & 3));
  h.crc = (w & (1u << 16)) ? 0 : 1;
  h.bitrate_index = int32_t((w >> 12) & 15);
  h.sf_index = sf_index_of(w);
  h.padding = int32_t((w >> 9) & 1);
  h.private_bit = int32_t((w >> 8) & 1);
  h.mode = int32_t((w >> 6) & 3);
  h.mode_ext = int32_t((w >> 4) & 3);
  h.copyright = int32_t((w >> 3) & 1);
  h.original = int32_t((w >> 2) & 1);
  h.emphasis = int32_t(w & 3);
  h.nch = h.mode == 3 ? 1 : 2;
  if (st->hdr.locked &&
      (h.layer != st->hdr.layer || h.sf_index != st->hdr.sf_index || h.nch != st->hdr.nch))
    return false;
  // Free format is only measured for Layer III; Layers I and II have no usable size for it.
  if (h.bitrate_index == 0 && h.layer != 3) return false;
  const int32_t kbps = tab().kbps[std::size_t(h.lsf)][std::size_t(h.layer - 1)][std::size_t(h.bitrate_index)];
  const int32_t rate = tab().rate[std::size_t(h.sf_index)];
  if (kbps == 0)
    h.frame_len = 0;
  else if (h.layer == 1)
    h.frame_len = (12000 * kbps / rate + h.padding) * 4 - 4;
  else if (h.layer == 2)
    h.frame_len = 144000 * kbps / rate + h.padding - 4;
  else
    h.frame_len = ((144000 * kbps / rate) >> h.lsf) + h.padding - 4;
  if (h.frame_len > mpadec_frame_bytes) return false;
  h.sblimit = 32;
  h.locked = 1;
  st->hdr = h;
  return true;
}

uint8_t* frame_buf(mpadec_state_t* st, int sel) {
  return st->buf[std::size_t(sel)].data() + mpadec_pre_bytes;
}

void take(mpadec_state_t* st, uint8_t* dst, int32_t n) {
  std::memcpy(dst, st->in->data + st->in->pos, std::size_t(n));
  st->in->pos += n;
  st->avail -= n;
}

void drop(mpadec_state_t* st, int32_t n) {
  st->in->pos += n;
  st->avail -= n;
}

// An encoder's tag frame (Xing for VBR streams, "Info" from LAME for CBR ones) opens a stream
// with one of these words where the main data would start. It carries no audio, so players skip
// it rather than play 1,152 samples of silence. `body` is the main data taken so far (`taken`
// bytes); the tag's other bytes still wait in the input.
bool tag_frame(const mpadec_state_t* st, const uint8_t* body, int32_t taken) {
  uint8_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = i < taken ? body[i] : st->in->data[st->in->pos + (i - taken)];
  return std::memcmp(w, "Xing", 4) == 0 || std::memcmp(w, "Info", 4) == 0;
}

}  // namespace

int32_t mpadec_rate_hz(int32_t sf_index) {
  mpa::build_tables();
  return sf_index >= 0 && sf_index < 9 ? tab().rate[std::size_t(sf_index)] : 0;
}

int mpadec_setup(mpadec_state_t* st) {
  mpa::build_tables();
  *st = mpadec_state_t{};
  st->prev_len = -1;
  st->need_resync = 1;
  st->ring = 1;
  st->in = &st->seg;
  return 1;
}

int mpadec_decode(mpadec_state_t* st, int32_t, int32_t, uint8_t* pcm_out, int32_t* out_bytes) {
  st->in = &st->seg;
  st->avail = st->in->size - st->in->pos;
  int result = 1;
  if (!st->hdr_read) {
    int32_t k;
    if (st->prev_len == -1 || st->need_resync || !st->hdr.locked) {
      k = search(st, false, true);
      if (k < 0) return 1;
      if (st->avail < k + 194 && st->prev_len == -1) return 1;
      st->need_resync = 0;
    } else {
      k = search(st, true, true);
      if (k < 0) return 1;
    }
    if (k > 0) {
      st->need_resync = 1;
      st->free_size_known = 0;
      if (st->prev_len < 0) {
        drop(st, k);
      } else {
        if (st->prev_len > mpadec_frame_bytes) st->prev_len = 0;
        const int32_t keep = std::min(k, mpadec_frame_bytes - st->prev_len);
        drop(st, k - keep);
        take(st, frame_buf(st, st->buf_sel) + st->prev_len, keep);
        st->prev_len += keep;
      }
    }
    const uint8_t* p = st->in->data + st->in->pos;
    const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    drop(st, 4);
    st->hdr_word = w;
    if (!parse_header(st, w)) return 1;
    st->hdr_read = 1;
    st->frame_len = st->hdr.frame_len;
    st->free_format = st->frame_len == 0 ? 1 : 0;
    if (st->hdr.layer == 3)
      st->side_len = (st->hdr.lsf ? (st->hdr.nch == 1 ? 9 : 17) : (st->hdr.nch == 1 ? 17 : 32)) +
                     (st->hdr.crc ? 2 : 0);
    else
      st->side_len = 0;
    st->buf_sel ^= 1;
    if (st->prev_len == -1) return 1;
  }
  uint8_t* fb = frame_buf(st, st->buf_sel);
  if (!st->side_read) {
    if (st->hdr.layer == 3) {
      if (st->avail < st->side_len) return 1;
      take(st, fb, st->side_len);
      const int32_t bits = mpadec_l3_side_info(st);
      st->main_len = bits <= 0 ? 0 : (bits + 7) / 8;
      // Main data never runs past the frame (nor, in free format, past the buffer).
      const int32_t room = (st->free_format ? mpadec_frame_bytes : st->frame_len) - st->side_len;
      if (st->main_len > room) st->main_len = room < 0 ? 0 : room;
    } else {
      if (st->avail < st->frame_len) return 1;
      st->side_len = 0;
      st->main_len = st->frame_len;
    }
    st->side_read = 1;
  }
  if (!st->data_done) {
    // The stream's first Layer III frame may be a tag frame: its first four bytes after the side
    // information are needed to tell, whether they count as main data or not.
    const bool first_l3 =
        st->hdr.layer == 3 && st->prev_len == -1 && (st->free_format || st->frame_len - st->side_len >= 4);
    if (st->avail < (first_l3 ? std::max(st->main_len, int32_t(4)) : st->main_len)) return 1;
    take(st, fb + st->side_len, st->main_len);
    *out_bytes = 0;
    st->error = 0;
    // A tag frame gives no samples, as a frame whose reservoir is missing.
    const bool tag = first_l3 && tag_frame(st, fb + st->side_len, st->main_len);
    if (!tag && st->hdr.layer == 1)
      mpadec_layer1(st, pcm_out, out_bytes);
    else if (!tag && st->hdr.layer == 2)
      mpadec_layer2(st, pcm_out, out_bytes);
    else if (!tag)
      mpadec_layer3(st, pcm_out, out_bytes);
    st->data_done = 1;
    result = 0;
  }
  if (st->free_format) {
    if (st->free_size_known) {
      st->frame_len = st->free_base + st->hdr.padding;
    } else {
      const int32_t d = search(st, true, false);
      if (d < 0) return result;
      st->frame_len = st->side_len + st->main_len + d;
      st->free_base = st->frame_len - st->hdr.padding;
    }
  }
  int32_t rest = st->frame_len - st->side_len - st->main_len;
  if (rest < 0) rest = 0;
  if (st->avail < rest) return result;
  const int32_t room = mpadec_frame_bytes - st->side_len - st->main_len;
  if (rest > room) {
    // A free-format frame longer than the buffer: its tail cannot be kept (nor be reservoir).
    take(st, fb + st->side_len + st->main_len, room);
    drop(st, rest - room);
    st->frame_len = mpadec_frame_bytes;
    st->free_format = 0;
    st->need_resync = 1;
  } else {
    take(st, fb + st->side_len + st->main_len, rest);
  }
  st->prev_len = st->frame_len;
  st->prev_side_len = st->side_len;
  st->prev_reservoir_taken = st->reservoir_taken;
  st->free_size_known = st->free_format;
  st->hdr_read = st->side_read = st->data_done = 0;
  return result;
}

}  // namespace codec
