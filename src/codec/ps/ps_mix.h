// Parametric stereo processing (baseline, 20 parameter bands): the mono QMF signal of one slot
// is split by the hybrid filter bank, decorrelated (all-pass chain with fractional delays and
// transient attenuation in the low bands, plain delays above) and mixed into left and right
// with the matrix from IID and ICC, interpolated across each envelope.
#pragma once
#include <cstdint>

#include "src/codec/ps/psdec.h"

namespace codec {

inline constexpr int ps_sub_bands = 71;      // 10 hybrid sub-bands + QMF bands 3..63
inline constexpr int ps_allpass_bands = 30;  // hybrid sub-bands and QMF bands 3..22
inline constexpr int ps_groups = 20;

// Fixed point throughout: samples and filter states in the QMF samples' own units (s32), the
// mixing matrix in Q30 (its entries reach sqrt 2), powers as 64-bit integers (sample^2 / 2^16).
struct ps_mix_t {
  ps_hybrid_t hyb;
  int32_t pre_re[ps_allpass_bands][4], pre_im[ps_allpass_bands][4];  // the 2-slot delay
  int32_t ap_re[ps_allpass_bands][3][8], ap_im[ps_allpass_bands][3][8];
  int32_t long_re[12][16], long_im[12][16];  // QMF bands 23..34: 14 slots
  int32_t short_re[29], short_im[29];        // QMF bands 35..63: 1 slot
  int64_t peak[ps_groups], power[ps_groups], peak_diff[ps_groups];
  int32_t h[4][ps_groups], dh[4][ps_groups];  // h11, h12, h21, h22 (Q30) and their per-slot steps
  uint32_t n;                                  // slots processed
  uint8_t bands_in_use;                        // QMF bands carrying signal in the last frame
};

void ps_mix_init(ps_mix_t* m);
// Once per frame, before its slots: `bands` QMF bands carry signal (the SBR range's end). Bands
// that were silent before start their decorrelators from silence, not from stale history.
void ps_mix_set_bands(ps_mix_t* m, int bands);
// One QMF slot (`slot` 0..31 of the frame, where the envelopes of `ps` start) of mono input in
// (64 bands) to left and right out. `ahead` is the slot 6 slots later, whose bands 0..2 feed
// the hybrid filter (its delay of 6 slots then lines up with the other bands).
void ps_mix_slot(ps_mix_t* m, const psdec_state_t* ps, int slot, const int32_t* re, const int32_t* im,
                 const int32_t* ahead_re, const int32_t* ahead_im, int32_t* l_re, int32_t* l_im, int32_t* r_re,
                 int32_t* r_im);

}  // namespace codec
