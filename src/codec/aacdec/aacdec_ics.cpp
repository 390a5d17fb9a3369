// Channel elements of a raw data block (single_channel_element, channel_pair_element,
// individual_channel_stream) and the Huffman-coded spectrum. Every count and position read from
// the stream is checked against the band tables of the current rate before it indexes anything.
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

// Turns the bits of a single or paired channel element into section codebooks, scale factors,
// pulse and TNS parameters and quantised spectral lines, all stored in aacdec_chan_t. aacdec_sce
// and aacdec_cpe prepare the channels and call aacdec_ics, which runs the parsers in bitstream
// order. Each parser relies on what earlier ones left in the channel: the window layout comes
// first, then the codebooks, which decide what a scale factor means and how a band is coded.
// Per-band arrays are indexed by 16 * group + band. A parser that fails leaves the channel partly
// filled.
constexpr int kZeroHcb = 0, kNoiseHcb = 13, kIntensityHcb2 = 14, kIntensityHcb = 15;

int section_data(bitrd_t* r, aacdec_chan_t* ch) {
  const auto& ics = ch->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const int bits = is_short ? 3 : 5;
  // An all-ones length field means that another one follows and adds to it: in a long block, 31
  // and then 9 make a section of 40 bands.
  const int esc = (1 << bits) - 1;
  for (int g = 0; g < ics.num_groups; ++g) {
    int k = 0;
    while (k < ics.max_sfb) {
      int cb = int(bitrd_get_bits(r, 4));
      if (cb == 12) return AACDEC_ERR_CODEBOOK;
      int end = k;
      for (;;) {
        int inc = int(bitrd_get_bits(r, bits));
        end += inc;
        if (end > ics.max_sfb) return AACDEC_ERR_SYNTAX;  // also bounds the 16/64-band arrays
        if (inc != esc) break;
        if (r->remaining < 0) return AACDEC_ERR_SYNTAX;
      }
      if (end == k) {
        // A zero-length section would loop forever on a corrupt stream.
        if (r->remaining < 0) return AACDEC_ERR_SYNTAX;
      }
      for (; k < end; ++k) ch->cb[16 * g + k] = uint8_t(cb);
      if (r->remaining < 0) return AACDEC_ERR_SYNTAX;
    }
    // Short blocks read max_sfb from 4 bits, so 16 slots per group suffice; a long block has a
    // single group and may use up to 64.
    for (int b = ics.max_sfb; b < (is_short ? 16 : 64); ++b) ch->cb[16 * g + b] = kZeroHcb;
  }
  return AACDEC_OK;
}

// Keeps three separate running sums, for spectral scale factors, noise energies and intensity
// positions. The band's codebook picks the sum that a codeword advances, and none restarts at a
// group boundary. Symbol 60 means no change: with global_gain 120, symbol 58 gives 118, stored as
// 18.
int scale_factor_data(bitrd_t* r, aacdec_chan_t* ch) {
  const auto& ics = ch->ics;
  const auto& t = aacdec_tables();
  int sf = ch->global_gain, is_pos = 0;
  int noise = ch->global_gain - 90;
  bool noise_first = true;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int i = 16 * g + b;
      switch (ch->cb[i]) {
        case kZeroHcb:
          ch->sf[i] = 0;
          break;
        case kNoiseHcb:
          // The first noise band carries a raw 9-bit value centred on 256 instead of a Huffman
          // delta: with global_gain 150 the sum starts at 60, and a raw 250 makes it 54.
          if (noise_first) {
            noise += int(bitrd_get_bits(r, 9)) - 256;
            noise_first = false;
          } else {
            noise += int(huff2_decode(t.sf_tree, r)) - 60;
          }
          ch->sf[i] = int16_t(noise);
          ch->noise_map[i] = 1;
          ch->noise_started = 1;
          break;
        case kIntensityHcb:
        case kIntensityHcb2:
          is_pos += int(huff2_decode(t.sf_tree, r)) - 60;
          ch->sf[i] = int16_t(is_pos - 100);
          break;
        default:
          sf += int(huff2_decode(t.sf_tree, r)) - 60;
          // The standard keeps scale factors in 0..255; a corrupt stream is clamped there.
          if (sf < 0) sf = 0;
          if (sf > 255) sf = 255;
          ch->sf[i] = int16_t(sf - 100);
          break;
      }
    }
  }
  ch->noise_energy = noise;
  return AACDEC_OK;
}

int pulse_data(bitrd_t* r, aacdec_chan_t* ch) {
  auto& p = ch->pulse;
  p.present = uint8_t(bitrd_get_bits(r, 1));
  if (!p.present) return AACDEC_OK;
  p.number_pulse = uint8_t(bitrd_get_bits(r, 2));
  p.pulse_start_sfb = uint8_t(bitrd_get_bits(r, 6));
  for (int k = 0; k <= p.number_pulse; ++k) {
    p.offset[k] = uint8_t(bitrd_get_bits(r, 5));
    p.amp[k] = uint8_t(bitrd_get_bits(r, 4));
  }
  if (ch->ics.window_sequence == AACDEC_EIGHT_SHORT) return AACDEC_OK;  // read, never applied
  // Pulses must land inside the frame's coded bands: a start band past the table, or positions
  // past the last line, would write outside the spectrum.
  if (p.pulse_start_sfb >= ch->ics.num_swb) return AACDEC_ERR_SYNTAX;
  int pos = aacdec_swb(ch)[p.pulse_start_sfb];
  for (int k = 0; k <= p.number_pulse; ++k) {
    pos += p.offset[k];
    if (pos >= aacdec_swb(ch)[ch->ics.num_swb]) return AACDEC_ERR_SYNTAX;
  }
  return AACDEC_OK;
}

int tns_data(bitrd_t* r, aacdec_chan_t* ch) {
  const bool is_short = ch->ics.window_sequence == AACDEC_EIGHT_SHORT;
  const int nwin = is_short ? 8 : 1;
  for (int w = 0; w < nwin; ++w) {
    int nf = int(bitrd_get_bits(r, is_short ? 1 : 2));
    ch->tns.n_filt[w] = uint8_t(nf);
    if (!nf) continue;
    int coef_res = int(bitrd_get_bits(r, 1));
    // Filters are listed from the top band downwards, each starting where the previous one ended:
    // with 49 bands, lengths 20 and 10 cover bands 29 to 48 and then 19 to 28.
    int top = ch->ics.num_swb;
    for (int f = 0; f < nf; ++f) {
      auto& flt = ch->tns.filt[w][f];
      int len = int(bitrd_get_bits(r, is_short ? 4 : 6));
      int bottom = top - len;
      if (bottom < 0) return AACDEC_ERR_TNS;
      flt.top = uint8_t(top);
      flt.bottom = uint8_t(bottom);
      top = bottom;
      int order = int(bitrd_get_bits(r, is_short ? 3 : 5));
      // The long-block field can say up to 31; the filter state holds 12 (LC limit).
      flt.order = uint8_t(order > 12 ? 12 : order);
      flt.res = uint8_t(coef_res + 3);
      if (!order) continue;
      flt.direction = bitrd_get_bits(r, 1) ? -1 : 1;
      int compress = int(bitrd_get_bits(r, 1));
      // compress saves one bit per coefficient without changing res: coef_res 1 with compress 1
      // reads 3 bits, so a raw 6 becomes -2 while res stays 4.
      int bits = coef_res + 3 - compress;
      // Runs over the order from the stream, not the clamped one: unread coefficients would shift
      // everything that follows.
      for (int k = 0; k < order; ++k) {
        int32_t v = bitrd_sext(bitrd_get_bits(r, bits), bits);
        if (k < 12) flt.coef[k] = int8_t(v);
      }
    }
  }
  return AACDEC_OK;
}

// Reads the magnitude that replaces a 16 and gives it the sign of v. The count of leading ones, n,
// says that 4 + n bits follow: 1, 1, 0 and then the value 5 in six bits give 64 + 5 = 69.
int escape(bitrd_t* r, int v) {
  int n = 0;
  while (bitrd_get_bits(r, 1)) {
    if (++n > 8) return -1;  // N = 4 + n > 12: the value would exceed 8191
  }
  int nb = 4 + n;
  int w = int(bitrd_get_bits(r, nb));
  int mag = (1 << nb) + w;
  return v < 0 ? -mag : mag;
}

// Codewords are ordered by group, then band, then window within the group. They are read through a
// bitrd_window_t where possible; it has to be ended before anything reads from r directly and
// begun again afterwards, and the flag windowed tracks which of the two is in use.
int spectral_data(bitrd_t* r, aacdec_chan_t* ch) {
  const auto& ics = ch->ics;
  const auto& t = aacdec_tables();
  const uint16_t* swb = aacdec_swb(ch);
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  std::memset(ch->spec, 0, sizeof(int32_t) * aacdec_frame_samples);
  std::memset(ch->maxq, 0, sizeof ch->maxq);
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int cb = ch->cb[16 * g + b];
      // Zero, noise and intensity bands have no codewords, so their lines and maxq keep the zeros
      // set above.
      if (cb == kZeroHcb || cb >= kNoiseHcb) continue;
      const auto& bk = t.book[cb];
      const huff2_tree& tree = t.spec_tree[cb];
      const uint32_t* fast = t.spec_fast[cb];
      const uint32_t mask = (1u << bk.bits) - 1;
      int32_t maxq = 0;
      for (int w = 0; w < ics.group_len[g]; ++w) {
        int32_t* s = ch->spec + (is_short ? 128 * (win + w) : 0);
        bitrd_window_t bw;
        bool windowed = bitrd_window_begin(r, &bw);
        for (int k = swb[b]; k < swb[b + 1]; k += bk.dim) {
          int v[4];
          uint32_t e;
          bool esc = false;
          if (windowed && bw.rem - bw.used >= aacdec_spec_peek &&
              ((e = fast[bitrd_window_peek(r, &bw, aacdec_spec_peek)]) & 1)) {
            // Most codewords, with their sign bits, in one lookup.
            bitrd_window_drop(&bw, int((e >> 1) & 31));
            for (int d = 0; d < bk.dim; ++d) {
              // Moves field d to the top of the word and back down to extend its sign: for d = 0,
              // bits 8 to 13 go to 26 to 31, and a field of 61 comes out as -3.
              v[d] = int32_t(e << (18 - 6 * d)) >> 26;
              esc |= v[d] == 16 || v[d] == -16;
            }
          } else {
            if (windowed) bitrd_window_end(r, &bw);
            const uint32_t packed = huff2_decode(tree, r);
            for (int d = 0; d < bk.dim; ++d) {
              v[d] = int((packed >> (d * bk.bits)) & mask) - bk.off;
              // Sign bits of an unsigned book follow the codeword, before any escape.
              if (bk.is_unsigned && v[d] && bitrd_get_bits(r, 1)) v[d] = -v[d];
              esc |= v[d] == 16 || v[d] == -16;
            }
            windowed = false;
          }
          if (cb == 11 && esc) {
            if (windowed) bitrd_window_end(r, &bw);
            windowed = false;
            for (int d = 0; d < bk.dim; ++d) {
              if (v[d] == 16 || v[d] == -16) {
                v[d] = escape(r, v[d]);
                if (v[d] == -1) return AACDEC_ERR_SYNTAX;  // valid escapes are at least 16
              }
            }
          }
          if (!windowed) windowed = bitrd_window_begin(r, &bw);
          for (int d = 0; d < bk.dim; ++d) {
            s[k + d] = v[d];
            int32_t m = v[d] < 0 ? -v[d] : v[d];
            if (m > maxq) maxq = m;
          }
        }
        if (windowed) bitrd_window_end(r, &bw);
        if (r->remaining < 0) return AACDEC_ERR_SYNTAX;
      }
      ch->maxq[16 * g + b] = maxq;
    }
    win += ics.group_len[g];
  }
  return AACDEC_OK;
}

}  // namespace

// Clearing the whole struct also resets valid, which makes aacdec_ics read a window header of its
// own unless aacdec_cpe supplies a shared one.
void aacdec_ics_init(aacdec_chan_t* ch, const aacdec_cfg_t* cfg) {
  ch->ics = aacdec_ics_info_t{};
  ch->ics.sf_index = cfg->sf_index;
  ch->ics.profile = uint8_t(cfg->profile);
}

int aacdec_ics_info(bitrd_t* r, aacdec_ics_info_t* ics) {
  const auto& row = aacdec_tables().rate[ics->sf_index < aacdec_rate_rows ? ics->sf_index : 0];
  ics->reserved_bit = uint8_t(bitrd_get_bits(r, 1));
  ics->window_sequence = uint8_t(bitrd_get_bits(r, 2));
  ics->window_shape = uint8_t(bitrd_get_bits(r, 1));
  if (ics->window_sequence == AACDEC_EIGHT_SHORT) {
    ics->num_swb = row.num_swb_short;
    ics->max_sfb = uint8_t(bitrd_get_bits(r, 4));
    ics->sf_grouping = uint8_t(bitrd_get_bits(r, 7));
    ics->num_groups = 1;
    ics->group_len[0] = 1;
    // From the top bit down, a set bit adds the next window to the current group and a clear bit
    // opens a new group: 1101100 gives group lengths 3, 3, 1, 1. The lengths add up to 8, which
    // bounds the window numbers used later.
    for (int k = 0; k < 7; ++k) {
      if (ics->sf_grouping & (0x40 >> k)) {
        ics->group_len[ics->num_groups - 1]++;
      } else {
        ics->group_len[ics->num_groups++] = 1;
      }
    }
  } else {
    ics->num_swb = row.num_swb_long;
    ics->max_sfb = uint8_t(bitrd_get_bits(r, 6));
    if (bitrd_get_bits(r, 1)) return AACDEC_ERR_PREDICTION;
    ics->num_groups = 1;
    ics->group_len[0] = 1;
  }
  // The band-offset tables have num_swb + 1 entries: a larger max_sfb is refused.
  if (ics->max_sfb > ics->num_swb) return AACDEC_ERR_SYNTAX;
  // Set only after the checks, so a refused header is not taken for a usable one.
  ics->valid = 1;
  return AACDEC_OK;
}

int aacdec_ics(bitrd_t* r, aacdec_chan_t* ch) {
  ch->global_gain = uint8_t(bitrd_get_bits(r, 8));
  if (!ch->ics.valid) {
    int rc = aacdec_ics_info(r, &ch->ics);
    if (rc) return rc;
  }
  std::memset(ch->cb, 0, sizeof ch->cb);
  std::memset(ch->sf, 0, sizeof ch->sf);
  std::memset(ch->noise_map, 0, sizeof ch->noise_map);
  ch->noise_started = 0;
  int rc = section_data(r, ch);
  if (!rc) rc = scale_factor_data(r, ch);
  if (!rc) rc = pulse_data(r, ch);
  if (rc) return rc;
  ch->tns_present = uint8_t(bitrd_get_bits(r, 1));
  std::memset(&ch->tns, 0, sizeof ch->tns);
  if (ch->tns_present) {
    rc = tns_data(r, ch);
    if (rc) return rc;
  }
  if (bitrd_get_bits(r, 1)) return AACDEC_ERR_GAIN_CONTROL;
  return spectral_data(r, ch);
}

int aacdec_sce(bitrd_t* r, aacdec_chan_t* ch, const aacdec_cfg_t* cfg) {
  aacdec_ics_init(ch, cfg);
  ch->common_window = 0;
  ch->tag = uint8_t(bitrd_get_bits(r, 4));
  return aacdec_ics(r, ch);
}

int aacdec_cpe(bitrd_t* r, aacdec_chan_t* ch0, aacdec_chan_t* ch1, const aacdec_cfg_t* cfg,
               aacdec_crc_t* crc) {
  ch0->tag = uint8_t(bitrd_get_bits(r, 4));
  aacdec_ics_init(ch0, cfg);
  aacdec_ics_init(ch1, cfg);
  ch0->common_window = ch1->common_window = uint8_t(bitrd_get_bits(r, 1));
  aacdec_ms_t* ms = ch0->ms;
  ms->ms_mask_present = 0;
  std::memset(ms->used, 0, sizeof ms->used);
  if (ch0->common_window) {
    int rc = aacdec_ics_info(r, &ch0->ics);
    if (rc) return rc;
    // The copy includes valid, so neither aacdec_ics call below looks for a second header in the
    // stream.
    ch1->ics = ch0->ics;
    ms->ms_mask_present = uint8_t(bitrd_get_bits(r, 2));
    if (ms->ms_mask_present == 1) {
      for (int g = 0; g < ch0->ics.num_groups; ++g)
        for (int b = 0; b < ch0->ics.max_sfb; ++b) ms->used[16 * g + b] = uint8_t(bitrd_get_bits(r, 1));
    } else if (ms->ms_mask_present == 2) {
      std::memset(ms->used, 1, sizeof ms->used);
    }
  }
  int rc = aacdec_ics(r, ch0);
  if (rc) return rc;
  int region = -1;
  // The region opens at the first bit of the second channel, so the first must be fully parsed by
  // now. An open region is closed even when the channel fails to parse; region stays -1 if no CRC
  // is in use.
  if (crc && crc->enabled) region = aacdec_crc_start(crc, r, 128);
  rc = aacdec_ics(r, ch1);
  if (region >= 0) aacdec_crc_end(crc, r, region);
  return rc;
}

}  // namespace codec
