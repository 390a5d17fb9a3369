// SBR QMF banks (complex, the standard's high-quality form): 32-band analysis of the core
// signal and 64-band synthesis at twice the core rate. (The 32-band synthesis of the
// downsampled mode is not built yet: sbr_qmf_syn_init always sets up 64 bands.) Samples are s32 in the units of the AAC decoder's output; subband samples
// are the standard's values scaled by 2^-7 (the analysis lowers the exponent by 7).
#pragma once
#include <cstdint>

namespace codec {

inline constexpr int sbr_qmf_ana_exp_drop = 7;

struct sbr_qmf_ana_t {
  int32_t x[320];  // newest sample first
};

struct sbr_qmf_syn_t {
  int bands;       // 64
  int32_t v[1280]; // filter history
};

void sbr_qmf_ana_init(sbr_qmf_ana_t* a);
void sbr_qmf_syn_init(sbr_qmf_syn_t* s, int bands);
// One slot: 32 new time samples in, 32 complex subband samples out.
void sbr_qmf_analysis(sbr_qmf_ana_t* a, const int32_t* in, int32_t* re, int32_t* im);
// One slot: `bands` complex subband samples in, `bands` time samples out.
void sbr_qmf_synthesis(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int32_t* out);

}  // namespace codec
