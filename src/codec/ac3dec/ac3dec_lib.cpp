// Command entry of the AC-3 decoder: reset, set-up (header parse and information record), CRC,
// and the per-block decode with its error state machine (repeat, then mute).
#include <algorithm>
#include <array>

#include "src/codec/ac3dec/ac3dec_internal.h"

namespace codec {

namespace ac3 {

namespace {

decoder g_dec;

// CRC-16 of A/52 (x^16 + x^15 + x^2 + 1), most significant bit first.
// The CRC of a whole 16-bit word at a time: after a word w the register is a linear function of
// (register ^ w) alone, so one lookup per byte of that value and an exclusive or give it.
// lo[b] is the register after two zero bytes from b; hi[a] that from a << 8.
struct crc_tables {
  std::array<uint16_t, 256> lo{}, hi{};
};

const crc_tables& crc_table() {
  static const crc_tables t = [] {
    crc_tables r;
    for (int i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i << 8);
      for (int k = 0; k < 8; ++k) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
      r.lo[std::size_t(i)] = c;
    }
    for (int a = 0; a < 256; ++a) {
      const uint16_t c1 = r.lo[std::size_t(a)];
      r.hi[std::size_t(a)] = uint16_t((c1 << 8) ^ r.lo[std::size_t(c1 >> 8)]);
    }
    return r;
  }();
  return t;
}

void point_reader(decoder* d, const uint16_t* frame, int16_t bit_offset, int16_t mode, int32_t words) {
  d->rd.base = frame;
  d->rd.wl = ((mode >> 14) & 3) == 2 ? 8 : 16;
  d->rd.pos = std::max<int32_t>(0, bit_offset);
  d->rd.end = words * d->rd.wl;
  d->rd.over = false;
}

}  // namespace

decoder& dec() { return g_dec; }

}  // namespace ac3

uint32_t& ac3dec_warnings() { return ac3::g_dec.warnings; }
uint32_t& ac3dec_status() { return ac3::g_dec.status; }

namespace {

using namespace ac3;

void decode_block(decoder* d, const ac3_decode_rec_t& rec, int16_t flag, ac3_result_t* res) {
  const int blk = rec.block;
  if (!d->initialised) {
    d->err_state = 0;
    d->repeat_count = 0;
    d->out_mode = -1;
    d->out_lfe = -1;
    d->dither = 1;
    for (auto& c : d->ch) c = chan_t{};
    d->initialised = true;
  }
  const int mode = rec.out_config & 7, lfe = (rec.out_config >> 3) & 1;
  if (mode != d->out_mode || lfe != d->out_lfe) {
    for (auto& o : d->overlap) o.fill(0);
    for (auto& q : d->dec) q.fill(0);
  }
  d->out_mode = mode;
  d->out_lfe = lfe;
  d->dual_mode = (rec.out_config >> 8) & 3;
  d->dmx_mode = (rec.out_config >> 10) & 3;
  d->drc_mode = (rec.out_config >> 12) & 3;
  d->cut = rec.cut_scale;
  d->boost = rec.boost_scale;
  d->gain = rec.gain_scale;
  d->user_mix = rec.mix_table;
  d->no_dither = rec.no_dither != 0;
  // Error state machine.
  if (blk == 0) {
    d->err_state = 0;
    d->frame_bad = false;
  }
  if (d->err_state == 0) {
    if (flag > 0) {
      d->err_state = 1;
    } else {
      d->repeat_count = 0;
      if (flag < 0) d->err_state = 2;
    }
  }
  if (d->err_state == 1 && rec.repeat_limit) {
    if (d->repeat_count < rec.repeat_limit)
      ++d->repeat_count;
    else
      d->err_state = 2;
  }
  if (d->err_state == 0 && blk == 0) {
    // The smallest frame (64 words) holds any header; then the frame's own size is the end.
    point_reader(d, rec.frame, rec.bit_offset, rec.mode, 64 * 16 / (((rec.mode >> 14) & 3) == 2 ? 8 : 16));
    const int st = parse_bsi(d);
    if (st == 4) {
      d->err_state = 3;
    } else if (st != 0) {
      d->err_state = 2;
    } else {
      point_reader(d, rec.frame, rec.bit_offset, rec.mode,
                   d->bsi.frame_words * 16 / d->rd.wl);
      parse_bsi(d);
    }
    if (d->bsi.nfchans > 5) d->err_state = 4;
    d->ch[kCpl].have_exps = false;
    d->cplinu = 0;
  }
  if (d->err_state == 0 && (blk < 0 || blk > 5 || d->frame_bad)) d->err_state = 2;
  if (d->err_state == 0) {
    if (!parse_block(d, blk)) {
      d->frame_bad = true;
      d->err_state = 2;
    }
  }
  if (d->err_state == 0) {
    build_mix(d);
    d->dec_used.fill(false);
    std::array<int32_t, 256> y{};
    for (int c = 0; c < d->bsi.nfchans; ++c) {
      const int e = imdct(d->ch[std::size_t(c)].coef.data(), d->blksw[std::size_t(c)] != 0, y.data());
      mix_channel(d, c, y.data(), e);
    }
    if (d->bsi.lfeon) {
      const int e = imdct(d->ch[kLfe].coef.data(), false, y.data(), 7);
      mix_channel(d, kLfe, y.data(), e);
    }
    for (int s = 0; s < 6; ++s)
      if (!d->dec_used[std::size_t(s)]) d->dec[std::size_t(s)].fill(0);
    const int32_t point = (d->bsi.five_eighths + 1) * d->rd.wl;
    if (blk == 1 && d->rd.pos > point) d->status |= ac3_status_past_5_8;
    if (blk == 5 && d->rd.pos < point) d->status |= ac3_status_short_of_5_8;
  } else if (d->err_state == 1) {
    d->status |= ac3_status_repeated;
  } else {
    for (auto& q : d->dec) q.fill(0);
    d->status |= ac3_status_muted;
  }
  window_output(d, rec.out);
  res->status = int16_t(d->err_state);
}

}  // namespace

void ac3_dec_lib_cmd(ac3_result_t* res, acodec_cmd_t cmd, const void* param) {
  build_tables();
  decoder* d = &dec();
  *res = {ac3_lib_version, 0, nullptr};
  switch (cmd.cmd) {
    case 0:
      d->initialised = false;
      return;
    case 1: {
      ac3_setup_rec_t rec = *static_cast<const ac3_setup_rec_t*>(param);
      point_reader(d, rec.frame, rec.bit_offset, rec.mode, rec.words);
      d->info.fill(0);
      res->status = int16_t(parse_bsi(d));
      if (d->rd.over && res->status == 0) res->status = 1;
      fill_info(d);
      res->info = d->info.data();
      return;
    }
    case 2: {
      const ac3_crc_rec_t rec = *static_cast<const ac3_crc_rec_t*>(param);
      const auto& t = crc_table();
      uint16_t crc = cmd.arg;
      for (int i = 0; i < rec.words; ++i) {
        const uint16_t u = uint16_t(crc ^ rec.first[i]);
        crc = uint16_t(t.hi[u >> 8] ^ t.lo[u & 0xff]);
      }
      res->status = int16_t(crc);
      return;
    }
    case 3: {
      const ac3_decode_rec_t rec = *static_cast<const ac3_decode_rec_t*>(param);
      decode_block(d, rec, int16_t(cmd.arg), res);
      return;
    }
    default:
      *res = {-1, -1, nullptr};
      return;
  }
}

}  // namespace codec
