// SBR per-channel frame processing: the QMF matrix of one frame, HF generation (the LPP
// transposer) and HF adjustment (envelope adjuster) in the standard's high-quality (complex)
// or low-power (real, with aliasing reduction) form, and the decoder instance that
// sbrdec_open / sbrdec_apply drive. In the low-power form every imaginary part stays 0.
//
// Matrix layout: slot l of the SBR frame (l = 0..37, in QMF slots) sits at index l + 2; indexes 0
// and 1 hold the two slots before it that the linear prediction reaches back to. Indexes 8..39
// are the 32 new analysis slots, so the SBR frame runs 6 QMF slots behind the core frame, and
// indexes 2..7 are the previous frame's last 6 slots (low band as analysed, high band as
// adjusted past that frame's end).
#pragma once
#include <cstdint>

#include "src/codec/ps/psdec.h"
#include "src/codec/sbr/sbr_mant_exp.h"
#include "src/codec/sbr/sbr_qmf.h"
#include "src/codec/sbr/sbrdec.h"

namespace codec {

inline constexpr int sbr_matrix_slots = 40;
inline constexpr int sbr_slot_offset = 2;

// The mode-dependent routines, chosen once at set-up. The complex and real forms of HF
// generation and of the slot adjustment share their code: with every imaginary part 0 the
// complex formulas are the real ones, so the mode only changes the filter banks, the energy
// estimate (real parts carry half the energy), the degree of aliasing and its reduction, and
// the real sinusoid with its leakage.
struct sbrdec_dispatch_t {
  const sbr_qmf_mode_t* qmf;  // analysis and synthesis modulation
  uint8_t real;               // 1: low power
  // Aliasing reduction of one envelope's gains (energies) over bands [lo, hi) of the QMF
  // range starting at kx; null in the high-quality mode.
  void (*alias_reduce)(const int32_t* deg, const mant_exp_t* ec, mant_exp_t* g, int kx, int lo, int hi);
};
// hq 1: complex routines; 0: real (low-power) routines.
const sbrdec_dispatch_t* sbrdec_dispatch(uint8_t hq);

struct sbr_lpp_t {
  int32_t bw_prev[5];  // chirp factors of the previous frame, Q31
};

struct sbr_adj_t {
  mant_exp_t g_hist[5][64];  // last five slots' gains (amplitudes)
  mant_exp_t q_hist[5][64];  // and noise levels, in sample units
  uint8_t hist_pos;
  uint8_t start;           // filter history not yet valid: load instead of filter
  uint16_t noise_index;    // 0..511
  uint8_t sine_index;      // 0..3
  uint8_t harm_prev[64];   // sinusoid present in the previous frame, per QMF band
  uint8_t transient_last;  // the previous frame's transient was its last envelope
};

struct sbr_chan_t {
  const sbrdec_dispatch_t* d;
  sbr_qmf_ana_t ana;
  sbr_qmf_syn_t syn[2];  // [1]: the right output of parametric stereo
  int32_t re[sbr_matrix_slots][64], im[sbr_matrix_slots][64];
  sbr_prev_t prev;
  sbr_lpp_t lpp;
  sbr_adj_t adj;
  uint8_t prev_end;  // where the previous frame's last envelope ended, in SBR slots of this frame
  int32_t deg[64];   // degree of aliasing per QMF band, Q31 (low power)
};

// Clears one channel's state (filter banks, history, adjuster) and installs the mode's
// routines; `syn_bands` is 64, or 32 for output at the core rate.
void sbrdec_channel_init(sbr_chan_t* c, const sbrdec_dispatch_t* d, int syn_bands);
// Clears the parts that depend on the frequency tables (after a header change).
void sbrdec_channel_reset(sbr_chan_t* c);

// HF generation over SBR slots [first, last) (QMF slots), bands kx..k2-1 from the low band.
void sbrdec_lpp_transposer(sbr_chan_t* c, const sbr_header_t* h, const sbr_frame_t* f, int first, int last);
// HF adjustment of one frame; `e_orig` and `q_orig` are the dequantised envelope energies and
// noise floors of the channel (one value per envelope value and per noise value).
void sbrdec_adjust_frame(sbr_chan_t* c, const sbr_header_t* h, const sbr_frame_t* f, int first,
                         const mant_exp_t* e_orig, const mant_exp_t* q_orig);

// Dequantised envelope energies (standard units) and noise-to-signal ratios of one channel;
// for a coupled pair `f` is the level channel, `bal` the balance channel and `side` 0 or 1.
void sbrdec_dequant(const sbr_header_t* h, const sbr_frame_t* f, const sbr_frame_t* bal, int side,
                    mant_exp_t* e, mant_exp_t* q);

}  // namespace codec
