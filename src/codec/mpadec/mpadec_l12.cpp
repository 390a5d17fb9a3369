// Layers I and II of the MPEG audio decoder: allocation, scale factors and samples, requantised
// through one merged table (value x scale factor) into Q29 subband samples.
#include "src/codec/mpadec/mpadec_internal.h"

namespace codec {

namespace {

using mpa::tab;

// Ungrouped sample s of b bits with scale-factor index sf, Q29, saturated.
inline int32_t requant(int b, uint32_t s, int sf) {
  // The table step is 2^30-scaled, so doubling with saturation and then shifting right by 2 halves
  // it to Q29 and clips the result to the ±1.0 range. The code is first centred: with b = 4, s = 0
  // gives v = -7, s = 7 gives 0 and s = 14 gives 7.
  const int32_t step = tab().l12_q[std::size_t(b)][std::size_t(sf)];
  const int32_t v = int32_t(s) - (1 << (b - 1)) + 1;
  return mpa::sat_dbl(int32_t(int64_t(step) * v)) >> 2;
}

// Here the row already stands for the sample's value, so no multiplication is needed; one shift
// takes 2^30 scale to Q29.
inline int32_t grouped(int row, int sf) { return tab().l12_q[std::size_t(row)][std::size_t(sf)] >> 1; }

// Bit reader over the frame body, past the CRC word.
void body_reader(mpadec_state_t* st, bitrd_t* r) {
  const uint8_t* body = st->buf[std::size_t(st->buf_sel)].data() + mpadec_pre_bytes;
  // frame_len excludes the four header bytes, which were dropped from the input, but includes the
  // CRC word. The reader's limit is therefore the frame's end, and a negative `remaining` means
  // the fields ran past it.
  bitrd_init_linear(r, body, uint32_t(st->frame_len) * 8);
  if (st->hdr.crc) bitrd_skip_bits(r, 16);
}

// Picks the allocation table from the bitrate per channel and the sampling rate. For example, 192
// kbit/s stereo is 96 per channel: table 1 at 44100 Hz, but table 0 at 48000 Hz.
int l2_table_index(const mpadec_header_t& h) {
  if (h.lsf) return 4;
  const int32_t kbps = tab().kbps[0][1][std::size_t(h.bitrate_index)] / h.nch;
  const int32_t rate = tab().rate[std::size_t(h.sf_index)];
  if (h.bitrate_index == 0) return 0;
  if ((rate == 48000 && kbps >= 56) || (kbps >= 56 && kbps <= 80)) return 0;
  if (rate != 48000 && kbps >= 96) return 1;
  return rate == 32000 ? 3 : 2;
}

}  // namespace

// Reads all allocations, then all scale factors, then twelve slots that go to the synthesis one at
// a time. Failure shows only in st->error, since the return value is 0 either way.
int mpadec_layer1(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes) {
  mpadec_header_t& h = st->hdr;
  const int nch = h.nch;
  // Joint stereo shares subbands from jsbound up: mode_ext 2 gives 12, so subbands 12 to 31 carry
  // one set of samples for both channels.
  h.jsbound = h.mode == 1 ? 4 * h.mode_ext + 4 : 32;
  h.sblimit = 32;
  bitrd_t r;
  body_reader(st, &r);
  uint8_t alloc[2][32] = {}, scf[2][32] = {};
  for (int sb = 0; sb < 32; ++sb) {
    if (sb < h.jsbound || nch == 1) {
      for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = uint8_t(bitrd_get_bits(&r, 4));
    } else {
      alloc[0][sb] = alloc[1][sb] = uint8_t(bitrd_get_bits(&r, 4));
    }
  }
  // Scale factors stay separate per channel even where the allocation is shared.
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb]) scf[ch][sb] = uint8_t(bitrd_get_bits(&r, 6));
  if (r.remaining < 0) {
    st->error = 1;
    return 0;
  }
  int32_t smp[2][32];
  for (int slot = 0; slot < 12; ++slot) {
    for (int sb = 0; sb < 32; ++sb) {
      if (sb < h.jsbound || nch == 1) {
        for (int ch = 0; ch < nch; ++ch) {
          // An allocation of 3 means 4-bit samples; 0 means the subband takes no bits at all.
          const int b = alloc[ch][sb] + 1;
          smp[ch][sb] = alloc[ch][sb] ? requant(b, bitrd_get_bits(&r, b), scf[ch][sb]) : 0;
        }
      } else {
        const int b = alloc[0][sb] + 1;
        const uint32_t s = alloc[0][sb] ? bitrd_get_bits(&r, b) : 0;
        for (int ch = 0; ch < 2; ++ch) smp[ch][sb] = alloc[0][sb] ? requant(b, s, scf[ch][sb]) : 0;
      }
    }
    // Tested before delivery, so a slot read past the end never reaches the synthesis, while
    // earlier slots stay in the output.
    if (r.remaining < 0) {
      st->error = 1;
      return 0;
    }
    mpa::synth_slots(st, smp[0], nch == 2 ? smp[1] : nullptr, 1, pcm_out, out_bytes);
  }
  return 0;
}

int mpadec_layer2(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes) {
  mpadec_header_t& h = st->hdr;
  const int nch = h.nch;
  h.alloc_table = l2_table_index(h);
  const mpa::l2_table& t = tab().l2[std::size_t(h.alloc_table)];
  h.sblimit = t.sblimit;
  h.jsbound = h.mode == 1 ? 4 * h.mode_ext + 4 : h.sblimit;
  // A mode_ext of 3 asks for 16, which may exceed the table's subband count.
  if (h.jsbound > h.sblimit) h.jsbound = h.sblimit;
  bitrd_t r;
  body_reader(st, &r);
  uint8_t alloc[2][32] = {}, scfsi[2][32] = {}, scf[2][32][3] = {};
  for (int sb = 0; sb < h.sblimit; ++sb) {
    const int nbal = t.nbal[std::size_t(sb)];
    if (sb < h.jsbound || nch == 1) {
      for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = uint8_t(bitrd_get_bits(&r, nbal));
    } else {
      alloc[0][sb] = alloc[1][sb] = uint8_t(bitrd_get_bits(&r, nbal));
    }
  }
  for (int sb = 0; sb < h.sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb]) scfsi[ch][sb] = uint8_t(bitrd_get_bits(&r, 2));
  for (int sb = 0; sb < h.sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch) {
      if (!alloc[ch][sb]) continue;
      uint8_t* s = scf[ch][sb];
      // s[p] serves third p of the frame. The selector tells which thirds share a value, so 18,
      // 12, 6 or 12 bits are read.
      switch (scfsi[ch][sb]) {
        case 0:
          for (int p = 0; p < 3; ++p) s[p] = uint8_t(bitrd_get_bits(&r, 6));
          break;
        case 1:
          s[0] = s[1] = uint8_t(bitrd_get_bits(&r, 6));
          s[2] = uint8_t(bitrd_get_bits(&r, 6));
          break;
        case 2:
          s[0] = s[1] = s[2] = uint8_t(bitrd_get_bits(&r, 6));
          break;
        default:
          s[0] = uint8_t(bitrd_get_bits(&r, 6));
          s[1] = s[2] = uint8_t(bitrd_get_bits(&r, 6));
          break;
      }
    }
  if (r.remaining < 0) {
    st->error = 1;
    return 0;
  }
  // Subbands from sblimit up are never written below, yet each slot passed on has 32 entries, so
  // they must start at zero.
  int32_t smp[2][3][32] = {};
  for (int gr = 0; gr < 12; ++gr) {
    // Groups 0 to 3 use the first scale factor, 4 to 7 the second, 8 to 11 the third.
    const int part = gr >> 2;
    for (int sb = 0; sb < h.sblimit; ++sb) {
      // A shared subband is read once, as channel 0, and the c2 loops then write it to both
      // channels, each with its own scale factor.
      const bool shared = !(sb < h.jsbound || nch == 1);
      for (int ch = 0; ch < (shared ? 1 : nch); ++ch) {
        const int a = alloc[ch][sb];
        if (!a) {
          for (int c2 = ch; c2 < (shared ? 2 : ch + 1); ++c2)
            for (int k = 0; k < 3; ++k) smp[c2][k][sb] = 0;
          continue;
        }
        const mpa::l2_quant q = t.q[std::size_t(sb)][std::size_t(a)];
        if (q.levels) {
          const uint32_t code = bitrd_get_bits(&r, q.bits);
          // Equals the size of the matching degrouping table (27, 125 or 729), so the test below
          // also keeps the index in bounds.
          const uint32_t limit = uint32_t(q.levels) * q.levels * q.levels;
          // A codeword above the largest group is not a code: its three samples are silent.
          const std::array<uint8_t, 3> zero{0, 0, 0};
          const std::array<uint8_t, 3>& rows = code >= limit ? zero
                                               : q.levels == 3 ? tab().grp3[code]
                                               : q.levels == 5 ? tab().grp5[code]
                                                               : tab().grp9[code];
          for (int c2 = ch; c2 < (shared ? 2 : ch + 1); ++c2)
            for (int k = 0; k < 3; ++k) smp[c2][k][sb] = grouped(rows[std::size_t(k)], scf[c2][sb][part]);
        } else {
          uint32_t code[3];
          // All three codes are read before the channel loop; reading inside it would consume a
          // shared subband's bits twice.
          for (int k = 0; k < 3; ++k) code[k] = bitrd_get_bits(&r, q.bits);
          for (int c2 = ch; c2 < (shared ? 2 : ch + 1); ++c2)
            for (int k = 0; k < 3; ++k) smp[c2][k][sb] = requant(q.bits, code[k], scf[c2][sb][part]);
        }
      }
    }
    if (r.remaining < 0) {
      st->error = 1;
      return 0;
    }
    mpa::synth_slots(st, &smp[0][0][0], nch == 2 ? &smp[1][0][0] : nullptr, 3, pcm_out, out_bytes);
  }
  return 0;
}

}  // namespace codec
