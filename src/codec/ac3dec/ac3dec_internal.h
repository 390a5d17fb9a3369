// State and stages of the AC-3 decoder (one static instance). Channel index: 0..4 full-band
// channels in coded order, 5 LFE, 6 coupling.
#pragma once
#include <array>
#include <cstdint>

#include "src/codec/ac3dec/ac3dec.h"

namespace codec::ac3 {

inline constexpr int kLfe = 5, kCpl = 6;

// Bit reader over the frame's words (16 or 8 valid bits each) with an end: reads past it give
// zeros and raise `over`.
struct reader {
  const uint16_t* base = nullptr;
  int32_t wl = 16;
  int32_t pos = 0;  // bits from the frame start
  int32_t end = 0;  // bits in the frame
  bool over = false;
};

uint32_t getbits_slow(reader* r, int n);
// Right-justified, n <= 16. The common case (16-bit words, inside the frame) stays inline.
inline uint32_t getbits(reader* r, int n) {
  if (r->wl == 16 && n > 0 && n <= 16 && r->pos + n <= r->end) {
    const int w = r->pos >> 4, b = r->pos & 15;
    uint32_t win = uint32_t(r->base[w]) << 16;
    if (b + n > 16) win |= r->base[w + 1];
    r->pos += n;
    return (win << b) >> (32 - n);
  }
  return getbits_slow(r, n);
}
uint32_t getbits_lj(reader* r, int n);     // left-justified in 16 bits
void skipbits(reader* r, int32_t n);

struct bsi_t {
  int syncword = 0, crc1 = 0, fscod = 0, frmsizecod = 0, bsid = 0, bsmod = 0, acmod = 0;
  int cmixlev = 0, surmixlev = 0, dsurmod = 0, lfeon = 0, dialnorm = 0, compre = 0, compr = 0;
  int langcode = 0, langcod = 0, audprodie = 0, mixlevel = 0, roomtyp = 0;
  int dialnorm2 = 0, compr2e = 0, compr2 = 0, langcod2e = 0, langcod2 = 0, audprodi2e = 0,
      mixlevel2 = 0, roomtyp2 = 0;
  int copyrightb = 0, origbs = 0;
  int xbsi1e = 0, dmixmod = 0, ltrtcmixlev = 0, ltrtsurmixlev = 0, lorocmixlev = 0, lorosurmixlev = 0;
  int xbsi2e = 0, dsurexmod = 0, dheadphonmod = 0, adconvtyp = 0, xbsi2 = 0, encinfo = 0;
  int timecod1e = 0, timecod1 = 0, timecod2e = 0, timecod2 = 0;
  int addbsie = 0, addbsil = 0;
  int nfchans = 0, nchans = 0, rate_class = 0, karaoke = 0;
  int frame_words = 0, five_eighths = 0;
};

struct chan_t {
  int start = 0, end = 0;
  int expstr = 0, bwcode = 0;
  bool have_exps = false, realloc = true;
  int fsnroffst = 0, fgaincod = 0;
  int deltbae = 0, deltnseg = 0;
  std::array<uint8_t, 8> deltoffst{}, deltlen{}, deltba{};
  std::array<int16_t, 50> delta{};
  std::array<int16_t, 256> exp{};
  std::array<uint8_t, 256> bap{};
  std::array<int32_t, 256> coef{};
};

struct decoder {
  bool initialised = false;
  reader rd;
  bsi_t bsi;
  std::array<uint16_t, 10> info{};
  // Audio block state (kept across the blocks of a frame).
  std::array<int, 5> blksw{}, dithflag{};
  int dynrng = 0, dynrng2 = 0;
  int cplinu = 0, phsflginu = 0, cplbegf = 0, cplendf = 0;
  int cplstrtmant = 0, cplendmant = 0, ncplsubnd = 0, ncplbnd = 0;
  std::array<int, 18> cplbndstrc{};
  std::array<int, 5> chincpl{};
  std::array<std::array<int32_t, 18>, 5> cplco{};  // Q31 mantissa
  std::array<std::array<int8_t, 18>, 5> cplco_exp{};
  std::array<int, 18> phsflg{};
  int cplcoe_any = 0;
  int rematstr = 0, nrematbd = 0;
  std::array<int, 4> rematflg{};
  int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
  int csnroffst = 0;
  int cplfleak = 0, cplsleak = 0;
  std::array<chan_t, 7> ch{};
  // Mantissa groups (carried across channels within a block) and the dither generator.
  int grp1_n = 0, grp2_n = 0, grp4_n = 0;
  uint32_t grp1 = 0, grp2 = 0, grp4 = 0;
  uint16_t dither = 1;
  bool no_dither = false;
  // Output.
  int out_mode = -1, out_lfe = -1;
  uint16_t out_config = 0;
  int dmx_mode = 0, drc_mode = 0, dual_mode = 0;
  uint32_t cut = 0, boost = 0, gain = 0x7FFFFFFF;
  const int32_t* user_mix = nullptr;
  std::array<std::array<int32_t, 6>, 6> mix{};  // [slot][input], Q31 (may exceed by shift)
  bool mix_overload = false;  // some output row of `mix` can sum past 1.0 (set with it)
  std::array<int, 6> mix_shift{};               // per input channel right shift
  std::array<std::array<int32_t, 256>, 6> dec{};   // per slot: transform output, layout A B C D
  std::array<bool, 6> dec_used{};
  std::array<std::array<int32_t, 128>, 6> overlap{};
  // Error state machine.
  int err_state = 0, repeat_count = 0;
  bool frame_bad = false;
  uint32_t warnings = 0, status = 0;
  uint32_t block_faults = 0;  // refusals met in the block being decoded
  void fault(uint32_t bit) {
    warnings |= bit;
    block_faults |= bit;
  }
};

decoder& dec();

// Stages.
int parse_bsi(decoder* d);  // 0 ok, else the set-up status (1..4)
void fill_info(decoder* d);
bool parse_block(decoder* d, int blk);  // false: the block is refused
void decode_exps(decoder* d, int chn, int absexp, int ngrps, int grpsize);
void delta_bitalloc(decoder* d, int chn);
void bit_allocation(decoder* d, int chn);
void read_mantissas(decoder* d, int chn);
void decouple(decoder* d);
void rematrix(decoder* d);
// Inverse transform of one channel's coefficients into `out` (256 words, layout A B C D), with
// the result's exponent: true value = out * 2^returned. Coefficients from `end` on are known to
// be 0 (the LFE channel's above bin 7), which spares the long transform's work on them.
int imdct(const int32_t* coef, bool short_blocks, int32_t* out, int end = 256);
void build_mix(decoder* d);
void mix_channel(decoder* d, int in, const int32_t* y, int e);
void window_output(decoder* d, int32_t* const* out);

// Tables.
struct tables {
  bool built = false;
  std::array<std::array<int, 5>, 38> frame_size{};  // [frmsizecod][fscod]
  std::array<int16_t, 50> bndtab{}, bndsz{};
  std::array<uint8_t, 256> masktab{};
  std::array<int16_t, 256> latab{};
  std::array<std::array<int16_t, 3>, 50> hth{};
  std::array<uint8_t, 64> baptab{};
  std::array<int16_t, 4> slowdec{}, fastdec{}, slowgain{}, dbpbtab{};
  std::array<int16_t, 8> floortab{}, fastgain{};
  std::array<int32_t, 3> m1{};
  std::array<int32_t, 5> m2{};
  std::array<int32_t, 7> m3{};
  std::array<int32_t, 11> m4{};
  std::array<int32_t, 15> m5{};
  std::array<std::array<int8_t, 3>, 128> exp_ungroup{};
  std::array<int32_t, 256> window{};  // Q31
  std::array<int32_t, 128> xcos1{}, xsin1{};
  std::array<int32_t, 64> xcos2{}, xsin2{};
  std::array<int32_t, 4> cmix{}, smix{};
  std::array<int32_t, 256> exp2_frac{};  // 2^(i/256) in Q30
  std::array<int32_t, 64> dyn_log2{};    // log2(0.5 + y/64) + 1 in Q16 (dynrng)
  std::array<int32_t, 32> compr_log2{};  // log2(0.5 + y/32) + 1 in Q16 (compr)
};
const tables& tab();
void build_tables();

}  // namespace codec::ac3
