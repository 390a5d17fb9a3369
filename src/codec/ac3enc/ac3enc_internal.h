// State and stage routines of the AC-3 encoder. One static state record; every stage works on it
// and reports failed invariants through ac3enc_error. A fatal report marks the frame failed:
// the frame routine checks the mark after each stage and ends the frame there.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "src/codec/ac3enc/ac3enc.h"

namespace codec::ac3e {

inline constexpr int kMaxCh = 2;          // full-bandwidth channels this encoder codes
inline constexpr int kBlocks = 6;
inline constexpr int kBins = 256;
inline constexpr int kCoded = 253;        // highest endmant
inline constexpr int kSets = 3 * kMaxCh;  // exponent buffers of a frame
inline constexpr int kBands = 50;

struct tables {
  bool built = false;
  std::array<std::array<int, 3>, 38> frame_words{};
  std::array<int32_t, 256> window{};
  std::array<int32_t, 256> tw_long{};   // 128 pairs (-cos, -sin)
  std::array<int32_t, 128> tw_short{};  // 64 pairs
  std::array<int32_t, 128> tw_fft{};    // 64 pairs (cos t, sin t), t = pi bitrev6(g) / 64
  std::array<uint16_t, 128> bitrev{};
  std::array<int16_t, kBands> bndtab{}, bndsz{};
  std::array<std::array<int16_t, 3>, kBands> hth{};
  std::array<uint8_t, 256> masktab{};
  std::array<int16_t, 256> latab{};
  std::array<uint8_t, 64> baptab{};
  std::array<int16_t, 4> slowdec{}, fastdec{}, slowgain{}, dbpbtab{};
  std::array<int16_t, 8> floortab{}, fastgain{};
  std::array<uint16_t, 256> crc{};
  std::array<uint16_t, 256> crc_rev{};
  std::array<uint16_t, 256> crc_word{};  // a word's high byte through two byte steps
};
const tables& tab();
void build_tables();

// Rate table: bandwidth value v per fscod, data-rate index and acmod (-1 refused).
int rate_value(int fscod, int rate_index, int acmod);

struct chan_state {
  int32_t dc_s = 0;
  int32_t prev_peak = 0;
  int32_t prev_energy = 0;
  int prev_blksw = 0;
  std::array<int32_t, 8> hpf{};                         // two sections: y1, y2, x1, x2
  std::array<std::array<int32_t, 6>, 3> tree{};         // transient detector levels 1..3
  std::array<int32_t, 128> overlap{};
};

struct drc_tracker {
  int32_t s1 = 0x1d42a5a1, s2 = 0x1d42a5a1, g = 0;
  int16_t hold = 0, follow = 0;
  int32_t gmin = 0;
  int16_t lowest_level = 0x7fff;
  uint16_t lowest_dynrng = 0;
};

struct packer {
  uint16_t* out = nullptr;
  uint16_t* begin = nullptr;
  uint16_t* end = nullptr;   // one past the last writable word
  const uint16_t* in = nullptr;
  const uint16_t* in_end = nullptr;
  uint16_t acc = 0;
  int16_t count = 0;
  bool overrun = false;
};

struct state {
  bool initialised = false;
  bool failed = false;       // a fatal report ended the current stage chain
  int16_t error_state = 0;   // ac3enc_err_*
  // configuration
  int acmod = 2, fscod = 0, frmsizecod = 0, nfchans = 2;
  int bw_value = 0, work_value = 0;
  bool drc_enable = false, drc2_enable = false;
  int words = 0, w58 = 0, frame_bits = 0, bits_5_8 = 0, bits_3_8 = 0;
  uint16_t config = 0, rate = 0;
  std::array<const int32_t*, 6> in{};
  std::array<uint16_t, 6> chan_values{};
  uint16_t* output = nullptr;
  // analysis
  std::array<chan_state, kMaxCh> ch{};
  std::array<std::array<int32_t, kMaxCh>, kBlocks> blockpeak{}, energy{};
  std::array<std::array<int16_t, kMaxCh>, kBlocks> gainrng{}, trans{}, blksw{}, dithflag{};
  std::array<std::array<std::array<int32_t, kBins>, kMaxCh>, kBlocks> coef{};
  std::array<int32_t, kBins> work_dc{}, work_hp{};
  std::array<int32_t, kBins> fft{};  // 128 complex
  std::array<uint16_t, 6> peak_meter{};
  // rematrixing and dynamic range
  std::array<int16_t, kBlocks> rematstr{};
  std::array<std::array<int16_t, 4>, kBlocks> rematflg{};
  std::array<int16_t, 4> prev_rematflg{};
  std::array<std::array<std::array<int16_t, 4>, 4>, kBlocks> remat_z{};  // zL, zR, zM, zS
  int nrematbnds = 4;
  std::array<int16_t, kBlocks> dynrnge{}, dynrng2e{};
  std::array<uint16_t, kBlocks> dynrng{}, dynrng2{};
  int16_t compre = 1, compr2e = 1;
  uint16_t compr = 0, compr2 = 0;
  std::array<drc_tracker, 2> drc{};
  // exponents
  std::array<std::array<std::array<int16_t, kCoded>, kMaxCh>, kBlocks> rawexp{};
  std::array<std::array<int16_t, kMaxCh>, kBlocks> endmant{}, chbwcod{}, chexpstr{}, exp_map{},
      nexpunits{}, nexpgrps{};
  std::array<std::array<int16_t, kBlocks>, kMaxCh> chnewseg{};
  std::array<std::array<int16_t, kCoded>, kSets> expbuf{};   // exponents, then psd, then groups
  std::array<int16_t, 128> ref_exp{};
  std::array<std::array<uint16_t, 85>, kMaxCh> expgrp{};   // groups of the block being packed
  std::array<std::array<int16_t, kCoded>, kSets> psd{};
  // bit allocation
  int sdcycod = 2, fdcycod = 1, sgaincod = 1, floorcod = 7;
  std::array<int16_t, kBlocks> baie{}, snroffste{}, bitalloc_new{}, csnroffst{};
  std::array<std::array<int16_t, kMaxCh>, kBlocks> fsnroffst{}, fgaincod{};
  std::array<std::array<int16_t, kBands>, kSets> mask{};
  std::array<int16_t, kSets> bndend{};
  std::array<std::array<uint8_t, kCoded>, kSets> bap{};
  std::array<int32_t, kBlocks> mantbits{}, fixedbits{}, skipbits{};
  std::array<int16_t, kBlocks> skiple{}, skipl{};
  int32_t hdrbits = 0, mant_budget = 0, leftover_bits = 0;
  // quantised mantissas of the block being packed
  std::array<std::array<uint16_t, kCoded>, kMaxCh> qmant{};
  // packing
  packer pk{};
  // test mode
  int16_t test_block = 0, test_chan = 0;
  // Stepping the CRC register back over a span of n words is one linear map of 16 bits; kept as
  // two byte tables for the last two span lengths seen (44.1 kHz alternates two frame sizes).
  struct crc_back_map {
    int n = -1;
    std::array<uint16_t, 256> lo{}, hi{};
  };
  std::array<crc_back_map, 2> crc_back{};
  int crc_back_next = 0;
};

state& st();

// Error reporter: keeps the message; a fatal one (severity 1) marks the frame failed.
void ac3enc_error(const char* msg, int severity);

// Arithmetic shared by the stages (Q31, saturating).
inline int32_t sat(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}
inline int32_t qmul(int32_t a, int32_t b) { return sat((int64_t(a) * b) >> 31); }
inline int32_t qadd(int32_t a, int32_t b) { return sat(int64_t(a) + b); }
inline int32_t qsub(int32_t a, int32_t b) { return sat(int64_t(a) - b); }
inline int32_t qdbl(int32_t a) { return sat(int64_t(a) * 2); }
// Fractional multiply by a table constant that is never -1.0 (0x80000000): the product cannot
// saturate, so the high word is the result as it stands.
inline int32_t qmulk(int32_t a, int32_t k) { return int32_t((int64_t(a) * k) >> 31); }
// Redundant sign bits (leading bits equal to the sign, minus one); 31 for 0 and -1.
inline int rsb32(int32_t v) { return __builtin_clrsb(v); }
inline int ac3enc_norm_shift(int32_t value, int limit) { return rsb32(value) < limit ? rsb32(value) : limit; }

// Stages of Part order: analysis and transform.
void ac3enc_block_analysis(int b, int c);
void ac3enc_dc_filter(const int32_t* in, int stride, std::span<int32_t, kBins> work, int c);
void ac3enc_block_level(std::span<const int32_t, kBins> work, int b, int c);
void ac3enc_block_shift(int b, int c);
void ac3enc_hpf_block(std::span<const int32_t, kBins> in, std::span<int32_t, kBins> out, int c);
int ac3enc_detect_transient(int b, int c);
void ac3enc_set_dither(int b, int c);
void ac3enc_mdct(int b, int c);
void ac3enc_fft(std::span<int32_t> buf, int points);

// Rematrixing and dynamic range.
int32_t ac3enc_log_level(int32_t energy);
void ac3enc_dynrng();
void ac3enc_rematrix();

// Exponents.
void ac3enc_extract_exps();
void ac3enc_exp_strategy_frame();
void dfpe();
void ac3enc_preprocess_exps(int16_t& dc, int16_t* exps, int grpsize, int units, int mode);
void ac3enc_format_exps_block(int b);

// Bit allocation.
void baie();
void ac3enc_calc_masks();
int32_t ac3enc_count_mant_bits();
int32_t ac3enc_alloc_skip(int32_t remaining);
void ac3enc_set_snroffset(int s);
int ac3enc_snr_search();
void ac3enc_bitalloc_frame();

// Packing.
void pk_start(uint16_t* out, uint16_t* end);
void bitpac(const uint16_t* items, int n, int w);
void bitpac_rj(const uint16_t* items, int n, int w);
void bitpac_cnst(uint16_t value, int n, int w);
void bitpac_fract(const int32_t* items, int n, int w);
void pk_flush();   // stores a partly filled last word
int32_t pk_bits_written();
void unp_start(const uint16_t* in, const uint16_t* end);
void bitunp_lj(uint16_t* items, int n, int w);
void bitunp_rj(uint16_t* items, int n, int w);
void bitunp_fract(int32_t* items, int n, int w);

void ac3enc_pack_header();
int32_t xbitcnt();
void ac3enc_denorm_mants(int b);
void xcall(int b);
void ac3enc_quantize_block(int b);
void mcall(int b);
void auxdat_e();
void ac3enc_frame_crc();
uint16_t ac3_crc16(const uint16_t* words, int n);
uint16_t ac3_crc16_reverse(const uint16_t* words, int n);
bool byte_swap();
void set_byte_swap(bool s);
const char* last_error();
int last_severity();

// Frame routine: analysis to CRCs on the configured state (test functions 24/25 call it too).
void ac3enc_configure();
void ac3enc_init_state();
void ac3enc_encode_frame();

// Test mode: runs instead of encoding; returns the encoder status.
int16_t ac3enc_test_mode(const uint16_t* in, uint16_t* out);

}  // namespace codec::ac3e
