// The core's circular bit buffer and the writers of the raw data block's parts: ics_info,
// individual_channel_stream (section, scale-factor and spectral data) and fill elements.
#include <algorithm>
#include <cstdio>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

// Packs AAC frame data into a circular byte buffer, most significant bit first, and turns a
// channel's quantised result into stream syntax. Everything goes through the bit writer, whose
// running count is the only measure of size: aacenc_write_ics checks differences of it against the
// sizes stored in qo, and the core encoder derives alignment and frame length from it. The buffer
// must be initialised before the first write, and sections, scale factors and quantised lines must
// be final before aacenc_write_ics runs.
void aacenc_bitbuf_init(aacenc_bitbuf_t* b, uint8_t* buf, uint32_t size, uint32_t start_bit) {
  b->start = buf;
  // Points at the last byte itself, not past it; the wrap tests compare for equality with it.
  b->end = buf + size - 1;
  b->rd = b->wr = buf + start_bit / 8;
  b->rd_bit = b->wr_bit = 7 - int(start_bit % 8);
  b->count = 0;
  b->size_bits = int32_t(size * 8 - start_bit);
}

int aacenc_bitbuf_write(aacenc_bitbuf_t* b, uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    const uint8_t bit = uint8_t((value >> i) & 1);
    // Replacing one masked bit keeps its neighbours, so bits already in the first byte ahead of
    // start_bit survive.
    const uint8_t mask = uint8_t(1u << b->wr_bit);
    *b->wr = uint8_t((*b->wr & ~mask) | (bit << b->wr_bit));
    if (--b->wr_bit < 0) {
      b->wr_bit = 7;
      b->wr = b->wr == b->end ? b->start : b->wr + 1;
    }
  }
  // Counts bits written since init; reading does not lower it.
  b->count += bits;
  return bits;
}

uint32_t aacenc_bitbuf_read(aacenc_bitbuf_t* b, int bits) {
  // A refused request leaves the read position where it was.
  if (bits > 24) return 0;
  uint32_t v = 0;
  for (int i = 0; i < bits; ++i) {
    v = (v << 1) | ((*b->rd >> b->rd_bit) & 1u);
    if (--b->rd_bit < 0) {
      b->rd_bit = 7;
      b->rd = b->rd == b->end ? b->start : b->rd + 1;
    }
  }
  return v;
}

void aacenc_write_ics_info(aacenc_bitbuf_t* b, const aacenc_psy_out_channel_t& po) {
  aacenc_bitbuf_write(b, 0, 1);  // ics_reserved_bit
  aacenc_bitbuf_write(b, uint32_t(po.window_sequence), 2);
  aacenc_bitbuf_write(b, uint32_t(po.window_shape), 1);
  if (po.window_sequence == EIGHT_SHORT) {
    aacenc_bitbuf_write(b, uint32_t(po.max_sfb), 4);
    aacenc_bitbuf_write(b, po.grouping, 7);
  } else {
    aacenc_bitbuf_write(b, uint32_t(po.max_sfb), 6);
    aacenc_bitbuf_write(b, 0, 1);  // predictor_data_present
  }
}

int aacenc_write_ics(aacenc_bitbuf_t* b, const aacenc_psy_out_channel_t& po,
                     const aacenc_qc_out_channel_t& qo, bool common_window) {
  const int32_t start = b->count;
  aacenc_bitbuf_write(b, uint32_t(qo.global_gain), 8);
  if (!common_window) aacenc_write_ics_info(b, po);
  // section_data
  const bool is_short = po.window_sequence == EIGHT_SHORT;
  const int len_bits = is_short ? 3 : 5, esc = is_short ? 7 : 31;
  int32_t mark = b->count;
  for (int s = 0; s < qo.n_sections; ++s) {
    aacenc_bitbuf_write(b, qo.sections[s].cb, 4);
    int len = qo.sections[s].len;
    // A length equal to the escape value still needs a closing field: with 5 bits, 31 goes out as
    // 31, 0 and 40 as 31, 9.
    while (len >= esc) {
      aacenc_bitbuf_write(b, uint32_t(esc), len_bits);
      len -= esc;
    }
    aacenc_bitbuf_write(b, uint32_t(len), len_bits);
  }
  // A mismatch is only reported; writing carries on.
  if (b->count - mark != qo.section_bits) std::fputs("ERROR writing sectionData\n", stderr);
  // scale_factor_data
  mark = b->count;
  int prev = qo.global_gain;
  bool first = true;
  for (int g = 0; g < po.n_groups; ++g)
    for (int sb = 0; sb < po.max_sfb; ++sb) {
      const int i = g * po.sfb_per_group + sb;
      if (qo.cb[i] == 0) continue;
      // The first coded band sends a zero difference, so global_gain must equal its scale factor.
      // Uncoded bands are skipped and leave prev alone, also across groups.
      const int d = first ? 0 : qo.sf[i] - prev;
      first = false;
      if (aacenc_write_sf_codeword(d, b) != 0) {
        std::fputs("\nLAV for scf violated\n", stderr);
        // Ends the outer loop too, since break leaves only the inner one.
        g = po.n_groups;
        break;
      }
      prev = qo.sf[i];
    }
  if (b->count - mark != qo.sf_bits) std::fputs("ERROR writing scalefacData\n", stderr);
  aacenc_bitbuf_write(b, 0, 1);  // pulse_data_present
  const auto& t = po.tns;
  if (po.window_sequence == EIGHT_SHORT) {
    aacenc_bitbuf_write(b, po.tns_short_any ? 1 : 0, 1);  // tns_data_present
    if (po.tns_short_any)
      for (const auto& w : po.tns_short) {
        aacenc_bitbuf_write(b, uint32_t(w.n_filt), 1);
        if (!w.n_filt) continue;
        aacenc_bitbuf_write(b, uint32_t(w.coef_res), 1);
        aacenc_bitbuf_write(b, uint32_t(w.length), 4);
        aacenc_bitbuf_write(b, uint32_t(w.order), 3);
        if (w.order) {
          aacenc_bitbuf_write(b, 0, 1);  // direction
          aacenc_bitbuf_write(b, uint32_t(w.compress), 1);
          // Compression drops one bit per coefficient; the mask keeps the two's complement low
          // bits, so -2 in 3 bits is sent as 6.
          const int width = 3 - w.compress;
          for (int i = 0; i < w.order; ++i)
            aacenc_bitbuf_write(b, uint32_t(w.index[i]) & ((1u << width) - 1), width);
        }
      }
  } else {
  aacenc_bitbuf_write(b, t.n_filt ? 1 : 0, 1);  // tns_data_present
  if (t.n_filt) {
    // Long windows only: one window, one filter.
    aacenc_bitbuf_write(b, 1, 2);
    aacenc_bitbuf_write(b, uint32_t(t.coef_res), 1);
    aacenc_bitbuf_write(b, uint32_t(t.length), 6);
    aacenc_bitbuf_write(b, uint32_t(t.order), 5);
    if (t.order) {
      aacenc_bitbuf_write(b, 0, 1);  // direction
      aacenc_bitbuf_write(b, uint32_t(t.compress), 1);
      const int width = 4 - t.compress;
      for (int i = 0; i < t.order; ++i)
        aacenc_bitbuf_write(b, uint32_t(t.index[i]) & ((1u << width) - 1), width);
    }
  }
  }
  aacenc_bitbuf_write(b, 0, 1);  // gain_control_data_present
  mark = b->count;
  for (int s = 0; s < qo.n_sections; ++s) {
    const auto& sec = qo.sections[s];
    // Section bands index the offset table directly, running on across window groups.
    for (int i = sec.first; i < sec.first + sec.len; ++i)
      aacenc_write_spectral_band(qo.quant + po.sfb_offset[i],
                                 po.sfb_offset[i + 1] - po.sfb_offset[i], sec.cb, b);
  }
  if (b->count - mark != qo.spectral_bits) std::fputs("ERROR writing spectralData\n", stderr);
  return b->count - start;
}

void aacenc_write_fill(const uint8_t* bytes, int32_t bits, aacenc_bitbuf_t* b) {
  // The smallest element takes 7 bits, so a remainder of up to 6 is left unwritten.
  while (bits > 6) {
    int count = (bits - 7) / 8;
    aacenc_bitbuf_write(b, 6, 3);  // ID_FIL
    int payload;
    if (count >= 15) {
      const int esc = std::min(count - 15, 255);
      aacenc_bitbuf_write(b, 15, 4);
      aacenc_bitbuf_write(b, uint32_t(esc), 8);
      // The escape byte costs 8 header bits, hence one payload byte less than count: 167 bits give
      // count 20, esc 5 and 19 bytes, and 15 + 152 = 167. Larger requests than 269 bytes continue
      // in another element.
      payload = esc + 14;
      bits -= 15;
    } else {
      aacenc_bitbuf_write(b, uint32_t(count), 4);
      payload = count;
      bits -= 7;
    }
    for (int i = 0; i < payload; ++i) aacenc_bitbuf_write(b, bytes ? *bytes++ : 0, 8);
    bits -= 8 * payload;
  }
}

}  // namespace codec
