// Frame packing of the AC-3 encoder: the 16-bit word packer and unpacker, the synchronisation
// and bit-stream information, the fixed bit count, the audio blocks' side data and mantissas,
// the padding and the two CRCs; and the encoder's error reporter.
#include <algorithm>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Serialises a frame into 16-bit words, most significant bit first, and closes it with two CRCs.
// Header, side data, mantissas and padding are appended in turn through one packer in the state
// record, which the header routine starts. The side data's size is predicted before any block is
// packed, and the block and tail routines compare what they wrote with the planned counts,
// reporting a fatal error on a mismatch. The unpacker uses the same accumulator and bit count, so
// reading and writing must not be mixed. The CRCs come last because they cover the stored words.
constexpr uint16_t kMask[17] = {0,      0x8000, 0xc000, 0xe000, 0xf000, 0xf800, 0xfc00, 0xfe00, 0xff00,
                                0xff80, 0xffc0, 0xffe0, 0xfff0, 0xfff8, 0xfffc, 0xfffe, 0xffff};
// Mantissa width by bap. Entries 1, 2 and 4 are zero because those mantissas share group codes of
// 5, 7 and 7 bits; bap 0 sends nothing.
constexpr int kMantBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

const char* g_last_msg = "";
int g_last_sev = 0;
bool g_swap = false;

// Writes one left-justified item of w bits (w <= 16, other bits clear).
void put_lj(uint16_t bits, int w) {
  packer& p = st().pk;
  if (w == 0) return;
  // Between calls count stays in 0 to 15 and the unused low bits of acc are zero, so OR is enough
  // to append.
  p.acc = uint16_t(p.acc | (bits >> p.count));
  p.count = int16_t(p.count + w);
  if (p.count >= 16) {
    if (p.out < p.end) {
      *p.out++ = p.acc;
    } else if (!p.overrun) {
      // The word is dropped and the report made once per pk_start; out stays at end, so nothing is
      // written beyond the buffer.
      p.overrun = true;
      ac3enc_error("pk_subs: output buffer full", 1);
    }
    p.count = int16_t(p.count - 16);
    // Keeps the part that did not fit. With count 12, the 8-bit item 0xab00 puts 0xa into the
    // stored word, count becomes 4, and the shift by 4 leaves 0xb000.
    p.acc = uint16_t(uint32_t(bits) << (w - p.count));
  }
}

// Here acc holds a whole input word and count says how many of its bits are used, the reverse of
// the writer's meaning.
uint16_t get_lj(int w) {
  packer& p = st().pk;
  if (w == 0) return 0;
  uint16_t item = uint16_t(uint32_t(p.acc) << p.count) & kMask[w];
  p.count = int16_t(p.count + w);
  if (p.count >= 16) {
    ++p.in;
    if (p.in < p.in_end) {
      p.acc = *p.in;
    } else {
      p.acc = 0;
      if (!p.overrun) {
        p.overrun = true;
        ac3enc_error("pk_subs: input packet too short", 1);
      }
    }
    p.count = int16_t(p.count - 16);
    // Adds the bits from the next word below those already taken. If the item ended exactly on the
    // boundary, count is 0 and the shift by w moves everything out of the mask.
    item = uint16_t(item | ((p.acc >> (w - p.count)) & kMask[w]));
  }
  return item;
}

// Bits of v above the low w are cut off: the value 31 in 5 bits becomes 0xf800.
void put_rj(uint32_t v, int w) { put_lj(uint16_t((v << (16 - w)) & kMask[w]), w); }

}  // namespace

void ac3enc_error(const char* msg, int severity) {
  // Only the pointer is kept, so a message must outlive the call; the callers here pass string
  // literals.
  g_last_msg = msg;
  g_last_sev = severity;
  // This only sets the mark. The reporting stage runs on unless it returns itself, and the frame
  // routine notices at its next check.
  if (severity == 1) st().failed = true;
}

bool byte_swap() { return g_swap; }
void set_byte_swap(bool s) { g_swap = s; }
const char* last_error() { return g_last_msg; }
int last_severity() { return g_last_sev; }

void pk_start(uint16_t* out, uint16_t* end) {
  packer& p = st().pk;
  p.out = p.begin = out;
  p.end = end;
  p.acc = 0;
  p.count = 0;
  p.overrun = false;
}

int32_t pk_bits_written() {
  const packer& p = st().pk;
  // Includes the bits still in the accumulator, so differences between two calls are exact in
  // mid-word.
  return int32_t(p.out - p.begin) * 16 + p.count;
}

void pk_flush() {
  packer& p = st().pk;
  if (p.count > 0 && p.out < p.end) *p.out++ = p.acc;
  p.acc = 0;
  p.count = 0;
}

void bitpac(const uint16_t* items, int n, int w) {
  // The limit of 16 matches the last entry of kMask, and an item of that width spills into at most
  // one further word.
  if (w > 16 || w < 0) return ac3enc_error("pk_subs:bitpac: cannot pack items longer than 16 bits", 1);
  for (int i = 0; i < n; ++i) put_lj(items[i] & kMask[w], w);
}

void bitpac_rj(const uint16_t* items, int n, int w) {
  if (w > 16 || w < 0) return ac3enc_error("pk_subs:bitpac_rj: cannot pack items longer than 16 bits", 1);
  for (int i = 0; i < n; ++i) put_rj(items[i], w);
}

void bitpac_cnst(uint16_t value, int n, int w) {
  if (w > 16 || w < 0) return ac3enc_error("pk_subs:bitpac_cnst: cannot pack items longer than 16 bits", 1);
  for (int i = 0; i < n; ++i) put_rj(value, w);
}

void bitpac_fract(const int32_t* items, int n, int w) {
  if (w > 48 || w < 0) return ac3enc_error("pk_subs:bitpac_fract: cannot pack items longer than 48 bits", 1);
  for (int i = 0; i < n; ++i) {
    const uint32_t v = uint32_t(items[i]);
    // A 32-bit value supplies the first two pieces and zeros the third: w = 24 splits into 16, 8
    // and 0, w = 40 into 16, 16 and 8.
    const int w1 = std::min(w, 16), w2 = std::clamp(w - 16, 0, 16), w3 = std::max(w - 32, 0);
    put_lj(uint16_t(v >> 16) & kMask[w1], w1);
    put_lj(uint16_t(v) & kMask[w2], w2);
    put_lj(0, w3);
  }
}

void unp_start(const uint16_t* in, const uint16_t* end) {
  packer& p = st().pk;
  p.in = in;
  p.in_end = end;
  p.acc = in < end ? *in : 0;
  p.count = 0;
  p.overrun = false;
}

void bitunp_lj(uint16_t* items, int n, int w) {
  if (w > 16 || w < 0) return ac3enc_error("pk_subs:bitunp_lj: cannot unpack items longer than 16 bits", 1);
  for (int i = 0; i < n; ++i) items[i] = get_lj(w);
}

void bitunp_rj(uint16_t* items, int n, int w) {
  if (w > 16 || w < 0) return ac3enc_error("pk_subs:bitunp_rj: cannot unpack items longer than 16 bits", 1);
  for (int i = 0; i < n; ++i) items[i] = w ? uint16_t(get_lj(w) >> (16 - w)) : 0;
}

void bitunp_fract(int32_t* items, int n, int w) {
  if (w > 48 || w < 0) return ac3enc_error("pk_subs:bitunp_fract: cannot pack items longer than 48 bits", 1);
  for (int i = 0; i < n; ++i) {
    const int w1 = std::min(w, 16), w2 = std::clamp(w - 16, 0, 16), w3 = std::max(w - 32, 0);
    const uint32_t hi = get_lj(w1), lo = get_lj(w2);
    // Bits past the 32nd are read and discarded so that the next item starts at the right place.
    get_lj(w3);
    items[i] = int32_t((hi << 16) | lo);
  }
}

void ac3enc_pack_header() {
  state& s = st();
  // The end is set by the frame size, so packing too much raises the overrun report instead of
  // running past the frame.
  pk_start(s.output, s.output + s.words);
  put_rj(0x0b77, 16);
  put_rj(0, 16);  // crc1, filled in last
  put_rj(uint32_t(s.fscod), 2);
  put_rj(uint32_t(s.frmsizecod), 6);
  put_rj(4, 5);  // bsid
  put_rj(0, 3);  // bsmod
  put_rj(uint32_t(s.acmod), 3);
  if (s.acmod == 2) put_rj(0, 2);  // dsurmod
  put_rj(0, 1);                    // lfeon
  put_rj(31, 5);                   // dialnorm
  put_rj(uint32_t(s.compre), 1);
  if (s.compre) put_rj(uint32_t(s.compr >> 8), 8);
  put_rj(0, 1);  // langcode
  put_rj(0, 1);  // audprodie
  if (s.acmod == 0) {
    put_rj(31, 5);
    put_rj(uint32_t(s.compr2e), 1);
    if (s.compr2e) put_rj(uint32_t(s.compr2 >> 8), 8);
    put_rj(0, 1);  // langcod2e
    put_rj(0, 1);  // audprodi2e
  }
  put_rj(0, 1);  // copyrightb
  put_rj(1, 1);  // origbs
  put_rj(0, 1);  // timecod1e
  put_rj(0, 1);  // timecod2e
  put_rj(0, 1);  // addbsie
  // In 2/0 with compre set this comes to 75 bits: four stored words and 11 bits in the
  // accumulator.
  s.hdrbits = pk_bits_written();
}

// Predicts what xcall will write for each block, skip fields aside. Each term mirrors a field
// there, so a change to one needs the same change in the other. A later 2/0 block that sends
// nothing new costs 15 bits.
int32_t xbitcnt() {
  state& s = st();
  const int n = s.nfchans;
  int32_t total = 0;
  for (int b = 0; b < kBlocks; ++b) {
    int32_t bits = 2 * n + 1;
    if (s.dynrnge[std::size_t(b)]) bits += 8;
    if (s.acmod == 0) bits += 1 + (s.dynrng2e[std::size_t(b)] ? 8 : 0);
    bits += 1;
    if (b == 0) bits += 1;
    if (s.acmod == 2) bits += 1 + (s.rematstr[std::size_t(b)] ? s.nrematbnds : 0);
    bits += 2 * n;
    // A channel with new exponents pays 6 bits for the bandwidth code, 7 per exponent group, and 4
    // + 2 for the first exponent and the gain range.
    for (int c = 0; c < n; ++c)
      if (s.chexpstr[std::size_t(b)][std::size_t(c)] != 0) bits += 6 + 7 * s.nexpgrps[std::size_t(b)][std::size_t(c)] + 6;
    bits += 1 + (s.baie[std::size_t(b)] ? 11 : 0);
    bits += 1 + (s.snroffste[std::size_t(b)] ? 6 + 7 * n : 0);
    bits += 2;
    s.fixedbits[std::size_t(b)] = bits;
    total += bits;
  }
  // The 18 bits are auxdatae, crcrsv and the 16-bit second CRC.
  s.mant_budget = s.frame_bits - (s.hdrbits + total + 18);
  if (s.mant_budget < 0) {
    // Set before the report so that the frame routine keeps this code rather than the general
    // internal error.
    s.error_state = ac3enc_err_budget;
    ac3enc_error("xbitcnt: Data rate too low to pass all of fixed bit data", 1);
  } else if (s.fixedbits[0] + s.fixedbits[1] + s.hdrbits > 16 * s.w58) {
    s.error_state = ac3enc_err_budget;
    ac3enc_error("xbitcnt: Fixed data in first two blocks exceeds 5/8 of frame", 1);
  } else if (18 > 16 * (s.words - s.w58)) {
    s.error_state = ac3enc_err_budget;
    ac3enc_error("xbitcnt: Aux data exceeds 3/8 of frame", 1);
  }
  return s.mant_budget;
}

// Removes the exponent from each coefficient in place, so it must run once per frame, after the
// exponents are final. A value of 0x08000000 with exponent 3 becomes 0x40000000. The unsigned
// shift avoids signed overflow.
void ac3enc_denorm_mants(int b) {
  state& s = st();
  for (int c = 0; c < s.nfchans; ++c) {
    int32_t* x = s.coef[std::size_t(b)][std::size_t(c)].data();
    const int16_t* e = s.expbuf[std::size_t(s.exp_map[std::size_t(b)][std::size_t(c)])].data();
    const int end = std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 0, kCoded);
    for (int i = 0; i < end; ++i) x[i] = int32_t(uint32_t(x[i]) << (e[i] & 31));
  }
}

namespace {

// The packer's state held in registers for a long run of items; stores words exactly as the
// shared packer does, and hands the state back when it goes out of scope.
class fast_writer {
 public:
  fast_writer() : p_(st().pk), out_(p_.out), acc_(uint32_t(p_.acc) << 16), count_(p_.count) {}
  // The shared packer is stale while a writer lives. Let the writer go out of scope before calling
  // put_rj, pk_bits_written or another stage.
  ~fast_writer() {
    p_.out = out_;
    p_.acc = uint16_t(acc_ >> 16);
    p_.count = int16_t(count_);
  }
  fast_writer(const fast_writer&) = delete;
  fast_writer& operator=(const fast_writer&) = delete;
  // bits: left-justified, nothing below the top w bits.
  void put(uint16_t bits, int w) {
    // At most 15 pending bits plus 16 new ones fit in 32, so the spill stays in the low half until
    // the shift below raises it.
    acc_ |= (uint32_t(bits) << 16) >> count_;
    count_ += w;
    if (count_ >= 16) {
      if (out_ < p_.end) {
        *out_++ = uint16_t(acc_ >> 16);
      } else if (!p_.overrun) {
        p_.overrun = true;
        ac3enc_error("pk_subs: output buffer full", 1);
      }
      acc_ <<= 16;
      count_ -= 16;
    }
  }
  int32_t written() const { return int32_t(out_ - p_.begin) * 16 + count_; }

 private:
  packer& p_;
  uint16_t* out_;
  uint32_t acc_;
  int count_;
};

}  // namespace

void xcall(int b) {
  state& s = st();
  const std::size_t bi = std::size_t(b);
  const int n = s.nfchans;
  const int32_t start = pk_bits_written();
  for (int c = 0; c < n; ++c) put_rj(uint32_t(s.blksw[bi][std::size_t(c)]), 1);
  for (int c = 0; c < n; ++c) put_rj(uint32_t(s.dithflag[bi][std::size_t(c)]), 1);
  put_rj(uint32_t(s.dynrnge[bi]), 1);
  if (s.dynrnge[bi]) put_rj(uint32_t(s.dynrng[bi] >> 8), 8);
  if (s.acmod == 0) {
    put_rj(uint32_t(s.dynrng2e[bi]), 1);
    if (s.dynrng2e[bi]) put_rj(uint32_t(s.dynrng2[bi] >> 8), 8);
  }
  put_rj(b == 0 ? 1 : 0, 1);  // cplstre
  // Coupling is declared unused once; later blocks send cplstre 0 and keep that.
  if (b == 0) put_rj(0, 1);   // cplinu
  if (s.acmod == 2) {
    put_rj(uint32_t(s.rematstr[bi]), 1);
    if (s.rematstr[bi])
      for (int k = 0; k < s.nrematbnds; ++k) put_rj(uint32_t(s.rematflg[bi][std::size_t(k)]), 1);
  }
  for (int c = 0; c < n; ++c) put_rj(uint32_t(s.chexpstr[bi][std::size_t(c)]), 2);
  // The channels get separate loops because the syntax sends all strategies first, then all
  // bandwidth codes, then the exponents channel by channel.
  for (int c = 0; c < n; ++c)
    if (s.chexpstr[bi][std::size_t(c)]) put_rj(uint32_t(s.chbwcod[bi][std::size_t(c)]), 6);
  for (int c = 0; c < n; ++c) {
    if (!s.chexpstr[bi][std::size_t(c)]) continue;
    const auto& buf = s.expbuf[std::size_t(s.exp_map[bi][std::size_t(c)])];
    put_rj(uint32_t(buf[0]), 4);
    bitpac_rj(s.expgrp[std::size_t(c)].data(), s.nexpgrps[bi][std::size_t(c)], 7);
    put_rj(uint32_t(s.gainrng[bi][std::size_t(c)]), 2);
  }
  put_rj(uint32_t(s.baie[bi]), 1);
  if (s.baie[bi]) {
    put_rj(uint32_t(s.sdcycod), 2);
    put_rj(uint32_t(s.fdcycod), 2);
    put_rj(uint32_t(s.sgaincod), 2);
    put_rj(2, 2);  // dbpbcod
    put_rj(uint32_t(s.floorcod), 3);
  }
  put_rj(uint32_t(s.snroffste[bi]), 1);
  if (s.snroffste[bi]) {
    put_rj(uint32_t(s.csnroffst[bi]), 6);
    for (int c = 0; c < n; ++c) {
      put_rj(uint32_t(s.fsnroffst[bi][std::size_t(c)]), 4);
      put_rj(uint32_t(s.fgaincod[bi][std::size_t(c)]), 3);
    }
  }
  put_rj(0, 1);  // deltbaie
  put_rj(uint32_t(s.skiple[bi]), 1);
  if (s.skiple[bi]) {
    put_rj(uint32_t(s.skipl[bi]), 9);
    // Its scope ends with this branch, which hands the bits back before the count below reads the
    // packer.
    fast_writer wr;
    for (int k = 0; k < s.skipl[bi]; ++k) wr.put(k == 0 ? 0x0000 : 0xaa00, 8);
  }
  if (pk_bits_written() - start != s.fixedbits[bi] + s.skipbits[bi])
    ac3enc_error("xcall: usedbits not equal to fixedbits", 1);
}

namespace {

// A group may span channels within a block, so first remembers which slot, perhaps in the previous
// channel's row, receives the code.
struct group {
  int count = 0;
  int value = 0;
  uint16_t* first = nullptr;
};

// m / 2 + 0.5 lies in 0 .. 1 - 2^-31 for every m, so the level is always 0 .. levels - 1.
int sym_level(int32_t m, int levels) {
  // With 3 levels, the most negative input gives 0, zero gives 1 and the largest gives 2.
  const int32_t x = (m >> 1) + 0x40000000;
  return int((int64_t(x) * levels) >> 31);
}

// Adds one member to a group of `size` codes of `levels` levels; the finished group's code
// goes to its first member, left-justified in `bits` bits.
void add_member(group& g, uint16_t* slot, int q, int size, int levels, int bits) {
  if (g.count == 0) g.first = slot;
  // The first member is the most significant digit: levels 2, 0, 1 of 3 make 19, stored in 5 bits
  // as 0x9800.
  g.value = g.value * levels + q;
  *slot = 0;
  if (++g.count == size) {
    *g.first = uint16_t(g.value << (16 - bits));
    g.count = 0;
    g.value = 0;
  }
}

void finish(group& g, int size, int levels, int zero, int bits) {
  if (g.count == 0) return;
  while (g.count < size) {
    // Missing members take the middle level, which stands for zero. A lone level 2 of 3 becomes 2,
    // 1, 1, which is 22.
    g.value = g.value * levels + zero;
    ++g.count;
  }
  *g.first = uint16_t(g.value << (16 - bits));
  g.count = 0;
  g.value = 0;
}

}  // namespace

void ac3enc_quantize_block(int b) {
  state& s = st();
  // Fresh for each block, since groups do not cross block boundaries; the finish calls below
  // complete what is left open.
  group g1, g2, g4;
  for (int c = 0; c < s.nfchans; ++c) {
    const uint8_t* bap = s.bap[std::size_t(s.exp_map[std::size_t(b)][std::size_t(c)])].data();
    const int32_t* m = s.coef[std::size_t(b)][std::size_t(c)].data();
    uint16_t* q = s.qmant[std::size_t(c)].data();
    const int end = std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 0, kCoded);
    for (int i = 0; i < end; ++i) {
      const int32_t v = m[i];
      uint16_t* slot = q + i;
      const int a = bap[i];
      switch (a) {
        case 0: *slot = 0; break;
        case 1: add_member(g1, slot, sym_level(v, 3), 3, 3, 5); break;
        case 2: add_member(g2, slot, sym_level(v, 5), 3, 5, 7); break;
        case 3: *slot = uint16_t(sym_level(v, 7) << 13); break;
        case 4: add_member(g4, slot, sym_level(v, 11), 2, 11, 7); break;
        case 5: *slot = uint16_t(sym_level(v, 15) << 12); break;
        default: {
          if (a > 15) {
            ac3enc_error("grpmants: illegal quantization pointer.", 1);
            return;
          }
          const int nb = kMantBits[a];
          // Adds half a quantiser step before the mask truncates. Saturation keeps a value near
          // positive full scale from wrapping to negative.
          const int32_t r = sat(int64_t(v) + (int64_t(1) << (31 - nb)));
          *slot = uint16_t(uint32_t(r) >> 16) & kMask[nb];
        }
      }
    }
  }
  finish(g1, 3, 3, 1, 5);
  finish(g2, 3, 5, 2, 7);
  finish(g4, 2, 11, 5, 7);
}


void mcall(int b) {
  state& s = st();
  const int32_t start = pk_bits_written();
  int32_t used = 0;
  {
    fast_writer wr;
    // Each counter tells how many members of the current group are still to be skipped. The code
    // is written at the first member, where the quantiser put it, so bins and channels must be
    // walked in the same order as there.
    int n1 = 0, n2 = 0, n4 = 0;
    for (int c = 0; c < s.nfchans; ++c) {
      const uint8_t* bap = s.bap[std::size_t(s.exp_map[std::size_t(b)][std::size_t(c)])].data();
      const uint16_t* q = s.qmant[std::size_t(c)].data();
      const int end = std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 0, kCoded);
      for (int i = 0; i < end; ++i) {
        const int a = bap[i];
        const uint16_t v = q[i];
        switch (a) {
          case 0: break;
          case 1: if (n1-- == 0) { wr.put(v & kMask[5], 5); n1 = 2; } break;
          case 2: if (n2-- == 0) { wr.put(v & kMask[7], 7); n2 = 2; } break;
          case 4: if (n4-- == 0) { wr.put(v & kMask[7], 7); n4 = 1; } break;
          default:
            if (a > 15) {
              ac3enc_error("pacmants: illegal quantization pointer.", 1);
              return;
            }
            wr.put(v & kMask[kMantBits[a]], kMantBits[a]);
        }
      }
    }
    // Taken from the writer itself, because the shared packer is updated only at the closing
    // brace.
    used = wr.written() - start;
  }
  if (used != s.mantbits[std::size_t(b)]) ac3enc_error("mcall: usedbits not equal to mantbits", 1);
}

void auxdat_e() {
  state& s = st();
  // Zero padding for the bits no block used, in pieces of at most 16: 37 bits go out as 16, 16 and
  // 5.
  int32_t left = s.leftover_bits;
  for (; left >= 16; left -= 16) put_lj(0, 16);
  put_lj(0, int(left));
  put_rj(0, 1);  // auxdatae
  put_rj(0, 1);  // crcrsv
  // Exactly the last CRC word may remain. As frame_bits is a multiple of 16, the accumulator is
  // then empty and no flush is needed.
  if (s.frame_bits - pk_bits_written() != 16) ac3enc_error("auxdat_e: error while packing frame", 1);
}

uint16_t ac3_crc16(const uint16_t* w, int n) {
  const tables& t = tab();
  uint16_t crc = 0;
  for (int i = 0; i < n; ++i) {
    const uint16_t c = uint16_t(crc ^ w[i]);
    // The CRC is linear over XOR, so the two bytes can be looked up separately and combined,
    // advancing 16 bits per step.
    crc = uint16_t(t.crc_word[std::size_t(c >> 8)] ^ t.crc[std::size_t(c & 0xff)]);
  }
  return crc;
}

namespace {

const state::crc_back_map& crc_back_map_for(int n) {
  state& s = st();
  for (const auto& m : s.crc_back)
    if (m.n == n) return m;
  const tables& t = tab();
  state::crc_back_map& m = s.crc_back[std::size_t(s.crc_back_next)];
  // The two slots are replaced in turn, so a new span length evicts the older map.
  s.crc_back_next ^= 1;
  std::array<uint16_t, 16> basis{};
  for (int bit = 0; bit < 16; ++bit) {
    uint16_t v = uint16_t(1u << bit);
    // Steps a register with a single bit set back by n words, two bytes each; linearity builds
    // every other value from these 16 results.
    for (int i = 0; i < 2 * n; ++i) v = uint16_t((v >> 8) ^ t.crc_rev[v & 0xff]);
    basis[std::size_t(bit)] = v;
  }
  for (int x = 0; x < 256; ++x) {
    uint16_t lo = 0, hi = 0;
    // For x = 5, lo is basis[0] ^ basis[2] and hi is basis[8] ^ basis[10].
    for (int bit = 0; bit < 8; ++bit)
      if (x & (1 << bit)) {
        lo = uint16_t(lo ^ basis[std::size_t(bit)]);
        hi = uint16_t(hi ^ basis[std::size_t(bit + 8)]);
      }
    m.lo[std::size_t(x)] = lo;
    m.hi[std::size_t(x)] = hi;
  }
  m.n = n;
  return m;
}

}  // namespace

// The word that, put in front of words[1..n-1], makes the CRC of words[0..n-1] zero (words[0]
// itself is not read): the CRC of the rest stepped back over the whole span.
uint16_t ac3_crc16_reverse(const uint16_t* w, int n) {
  const uint16_t v = n > 1 ? ac3_crc16(w + 1, n - 1) : 0;
  if (n <= 0) return v;
  const state::crc_back_map& m = crc_back_map_for(n);
  // The leading word passes through n word steps and the result is XORed with the CRC of the rest.
  // Zero therefore requires the word to be that CRC stepped back n words.
  return uint16_t(m.lo[v & 0xff] ^ m.hi[v >> 8]);
}

void ac3enc_frame_crc() {
  state& s = st();
  uint16_t* f = s.output;
  f[1] = 0;
  // The syncword is left out. In a 384-word frame this covers words 1 to 239 and makes their CRC
  // zero.
  f[1] = ac3_crc16_reverse(f + 1, s.w58 - 1);
  f[s.words - 1] = 0;
  // Covers words 240 to 382 in the same example. Starting from a zero register gives the same
  // result as running on from word 1, because the first span ends at zero.
  f[s.words - 1] = ac3_crc16(f + s.w58, s.words - s.w58 - 1);
  // Swapping comes last because the CRCs are computed on words in native order.
  if (g_swap)
    for (int i = 0; i < s.words; ++i) f[i] = uint16_t((f[i] >> 8) | (f[i] << 8));
}

}  // namespace codec::ac3e
