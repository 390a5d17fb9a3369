// SBR QMF banks: 32-band analysis of the core signal, and synthesis with 64 bands (output at
// twice the core rate) or 32 bands (the downsampled mode, output at the core rate). Each bank
// comes in the complex (high-quality) and the real cosine-modulated (low-power) form; the
// form is a modulation record chosen once at set-up. Samples are s32 in the units of the AAC
// decoder's output; subband samples are the standard's values scaled by 2^-7 (the analysis
// lowers the exponent by 7).
#pragma once
#include <cstdint>

namespace codec {

inline constexpr int sbr_qmf_ana_exp_drop = 7;

// The modulation stages of one mode. The analysis turns 64 windowed values into 32 subband
// samples (the real form leaves `im` zero); the synthesis turns `bands` subband samples into
// the 2 * `bands` values of the polyphase history (the real form reads `re` only).
// The x8 forms do the same for eight slots at once: windowed values u + 64 i, subband samples
// at re / im + row * i, history values v + vstep * i (vstep may be negative).
struct sbr_qmf_mode_t {
  void (*ana_mod)(const int64_t* u, int32_t* re, int32_t* im);
  void (*syn_mod)(int bands, const int32_t* re, const int32_t* im, int32_t* v);
  void (*ana_mod_x8)(const int64_t* u, int32_t* re, int32_t* im, int row);
  void (*syn_mod_x8)(int bands, const int32_t* re, const int32_t* im, int row, int32_t* v, int vstep);
};
extern const sbr_qmf_mode_t sbr_qmf_complex;
extern const sbr_qmf_mode_t sbr_qmf_real;

// The histories slide down a longer buffer (newest value first from `pos`); only when a slot
// would run off its start are they moved back to the top, once every many slots.
inline constexpr int sbr_qmf_ana_len = 320;
inline constexpr int sbr_qmf_ana_cap = sbr_qmf_ana_len + 32 * 31;
inline constexpr int sbr_qmf_syn_len = 1280;  // 20 * bands, 64 bands
inline constexpr int sbr_qmf_syn_cap = sbr_qmf_syn_len + 128 * 15;

struct sbr_qmf_ana_t {
  const sbr_qmf_mode_t* mode;
  int pos;  // the history is x[pos .. pos + 320)
  int32_t x[sbr_qmf_ana_cap];
};

struct sbr_qmf_syn_t {
  const sbr_qmf_mode_t* mode;
  int bands;  // 64, or 32 in the downsampled mode
  int pos;    // the history (20 * bands values) is v[pos ..)
  int32_t v[sbr_qmf_syn_cap];
};

void sbr_qmf_ana_init(sbr_qmf_ana_t* a, const sbr_qmf_mode_t* mode);
// `bands` is 64 or 32 (anything else is taken as 64).
void sbr_qmf_syn_init(sbr_qmf_syn_t* s, int bands, const sbr_qmf_mode_t* mode);
// One slot: 32 new time samples in, 32 subband samples out.
void sbr_qmf_analysis(sbr_qmf_ana_t* a, const int32_t* in, int32_t* re, int32_t* im);
// One slot: `bands` subband samples in, `bands` time samples out.
void sbr_qmf_synthesis(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int32_t* out);
// `slots` slots at once, the same results as slot by slot: the time samples from in + 32 l,
// the subband samples of slot l at re / im + row * l, the output at out + bands * l.
void sbr_qmf_analysis_slots(sbr_qmf_ana_t* a, const int32_t* in, int slots, int32_t* re, int32_t* im, int row);
void sbr_qmf_synthesis_slots(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int row, int slots,
                             int32_t* out);

}  // namespace codec
