// Fixed-point complex FFTs shared by the decoders' transforms (the AAC IMDCT, the SBR QMF banks,
// the PS hybrid bank, and the AC-3 and MPEG audio transforms that build on them).
//
// Data: interleaved s32 pairs (re, im), Q31, in place. Forward transform (e^-j), no 1/N factor.
#pragma once
#include <cstdint>

namespace codec {

// Largest transform of the table: 2^fft_max_log2 points.
inline constexpr int fft_max_log2 = 9;

enum fft_scale_mode : int {
  fft_scale_never = 0,    // no stage halves (the caller guarantees the headroom)
  fft_scale_always = 1,   // every stage halves; exponent = number of stages
  fft_scale_cond = 2,     // first stage halves, later ones only on overflow risk
};

// Block-scaled radix-2 decimation-in-time FFT of 2^log2n points (1..fft_max_log2). Returns the
// number of halvings: true result = output * 2^returned. The conditional mode halves a stage's
// inputs when the previous stage's results have fewer than two redundant sign bits.
int fft_cplx_q31(int32_t* v, int log2n, int mode = fft_scale_cond);
// The same transform of input already in bit-reversed order (a caller that produces its input
// in a pass of its own stores value i at index fft_bitrev(log2n)[i] and saves the reordering).
int fft_cplx_q31_bitrev_in(int32_t* v, int log2n, int mode = fft_scale_cond);
// Stages first..last (1-based) of the bit-reversed-input transform, for a caller that does the
// first or the last stage itself inside a pass of its own. *used is the OR of the magnitudes
// (v ^ v >> 31) of the values on entry and is updated; returns the halvings of these stages.
int fft_cplx_q31_stages(int32_t* v, int log2n, int mode, int first, int last, uint32_t* used);
// The scaling rule of a stage from the OR of its inputs' magnitudes: whether it halves them,
// and whether its sums must saturate.
inline bool fft_stage_halves(int mode, int stage, uint32_t used) {
  if (mode == fft_scale_always) return true;
  if (mode == fft_scale_never) return false;
  return stage == 1 || (used ? __builtin_clz(used) - 1 : 31) < 2;
}
inline bool fft_stage_saturates(uint32_t used, bool halves) {
  return (used >> (halves ? 1 : 0)) >= (1u << 29);
}
// Bit-reversed index of every i < 2^log2n (1..fft_max_log2).
const uint16_t* fft_bitrev(int log2n);

// Q31 cos/sin of 2*pi*k/2^fft_max_log2 for k = 0 .. 2^(fft_max_log2-1)-1; used by the rotation
// steps of the transforms built on the FFT (read with a stride for smaller sizes).
const int32_t* fft_twiddle_cos();
const int32_t* fft_twiddle_sin();

}  // namespace codec
