// Test mode of the AC-3 encoder: test packets run single stages on the encoder's current state,
// read and write its variables, and read or write the status information packet (SIP). Every
// element range a packet names is checked against the variable it addresses before any access.
#include <algorithm>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Executes one test packet against the encoder state that st() returns and builds the reply.
// ac3enc_test_mode checks length and CRC, echoes header words, then lets the top two command bits
// choose between running a stage, reading and writing. Reads and writes turn the slot number into
// a typed view with lookup, bound the range with element_index, and only then move items through
// the bit packer or unpacker. Handlers report trouble through ac3enc_error and a status of 2, and
// the reply is closed with its own CRC. Stages act on what earlier packets or frames left in the
// state, so packet order matters.
enum class kind : uint8_t { none, i16, u16, u8, i32, fract, scalar };

// A view that owns nothing: base points into the encoder state or the output frame, and count is
// in elements, not bytes. The default kind none stands for "no such variable", which callers must
// test before using base.
struct var {
  kind k = kind::none;
  void* base = nullptr;
  int count = 0;
};

template <class T>
var arr(kind k, T& a) {
  // Nested arrays are flattened to one run, so the count is total bytes over element size: 256
  // int32_t values take 1024 bytes and give 1024 / 4 = 256. The kind must match the real element
  // width, because nothing compares it with T.
  return {k, static_cast<void*>(&a), int(sizeof(T) / (k == kind::u8 ? 1 : k == kind::i16 || k == kind::u16 ? 2 : 4))};
}

// Slot is the low seven bits of the command. The numbers are part of the packet format, so an
// existing slot must keep its variable.
var lookup(int slot) {
  state& s = st();
  switch (slot) {
    // Slots 0, 19 and 20 are plain int members, hence their own kind and a count of 1: only
    // element 0 passes the range check.
    case 0: return {kind::scalar, &s.acmod, 1};
    case 1: return arr(kind::u8, s.bap);
    case 2: return arr(kind::i16, s.test_block);
    case 3: return arr(kind::i16, s.blksw);
    case 4: return arr(kind::i32, s.hdrbits);
    case 5: return arr(kind::i16, s.test_chan);
    case 6: return arr(kind::i16, s.chbwcod);
    case 7: return arr(kind::i16, s.chexpstr);
    case 8: return arr(kind::u16, s.compr);
    case 9: return arr(kind::i16, s.csnroffst);
    case 10: return arr(kind::i16, s.dithflag);
    case 11: return arr(kind::u16, s.dynrng);
    case 12: return arr(kind::i16, s.dynrnge);
    case 13: return arr(kind::i16, s.bndend);
    case 14: return arr(kind::i16, s.endmant);
    case 15: return arr(kind::i16, s.expbuf);
    case 16: return arr(kind::i16, s.psd);
    case 17: return arr(kind::fract, s.work_dc);
    case 18: return arr(kind::i32, s.fixedbits);
    case 19: return {kind::scalar, &s.frmsizecod, 1};
    case 20: return {kind::scalar, &s.fscod, 1};
    case 21: return arr(kind::i16, s.fsnroffst);
    case 22: return arr(kind::i16, s.gainrng);
    case 23: return arr(kind::i16, s.mask);
    case 24: return arr(kind::i32, s.mantbits);
    case 25: return arr(kind::fract, s.blockpeak);
    case 26: return arr(kind::i32, s.mant_budget);
    case 27: return arr(kind::i16, s.bitalloc_new);
    case 28: return arr(kind::i16, s.nexpunits);
    case 29: return arr(kind::i16, s.nexpgrps);
    case 30: return arr(kind::fract, s.work_hp);
    case 31: return arr(kind::fract, s.energy);
    case 33: return arr(kind::i16, s.rawexp);
    case 34: return arr(kind::i16, s.remat_z);
    case 35: return arr(kind::i16, s.rematflg);
    case 36: return arr(kind::i16, s.rematstr);
    case 37: return arr(kind::i32, s.skipbits);
    case 38: return arr(kind::i16, s.skipl);
    case 39: return arr(kind::i16, s.skiple);
    case 40: return arr(kind::fract, s.coef);
    case 41: return arr(kind::u16, s.qmant);
    case 42: return arr(kind::i16, s.trans);
    case 43: return arr(kind::fract, s.fft);
    case 44: return arr(kind::i32, s.leftover_bits);
    case 45: return arr(kind::u16, s.compr2);
    case 46: return arr(kind::u16, s.dynrng2);
    case 47: return arr(kind::i16, s.dynrng2e);
    // Slot 32 and numbers above 47 end here. The empty view has kind none, which makes both
    // callers refuse the packet; slot 32 is served separately as the output frame by the read
    // handler.
    default: return {};
  }
}

// Brings an element to the 16 bits of a packet item. Wider integers keep their low half, so an
// int32_t of 70000 reads as 70000 - 65536 = 4464. Fractions would give 0 here; the read handler
// sends them through bitpac_fract instead.
uint16_t get16(const var& v, int i) {
  switch (v.k) {
    case kind::i16: return uint16_t(static_cast<const int16_t*>(v.base)[i]);
    case kind::u16: return static_cast<const uint16_t*>(v.base)[i];
    case kind::u8: return static_cast<const uint8_t*>(v.base)[i];
    case kind::i32: return uint16_t(static_cast<const int32_t*>(v.base)[i]);
    case kind::scalar: return uint16_t(static_cast<const int*>(v.base)[i]);
    default: return 0;
  }
}

// Counterpart of get16 for writes, with the conversion chosen by the stored type. Fractions are
// ignored here because the write handler unpacks them straight into the variable.
void set16(const var& v, int i, uint16_t x) {
  switch (v.k) {
    case kind::i16: static_cast<int16_t*>(v.base)[i] = int16_t(x); break;
    case kind::u16: static_cast<uint16_t*>(v.base)[i] = x; break;
    // Slot 1 is the one variable of this kind, and its entries are held to 0..15: a written 200 is
    // stored as 15.
    case kind::u8: static_cast<uint8_t*>(v.base)[i] = uint8_t(std::min<uint16_t>(x, 15)); break;
    // The cast through int16_t extends the sign, so 0xffff is stored as -1 and not as 65535.
    case kind::i32: static_cast<int32_t*>(v.base)[i] = int16_t(x); break;
    case kind::scalar: static_cast<int*>(v.base)[i] = x; break;
    default: break;
  }
}

// Complete command words, bits 7 to 13 included, whose block and channel are translated through
// exp_map. Matching the slot alone would not do: 0xc80f is listed, while 0xc00f names the same
// slot 15 and is indexed directly.
constexpr uint16_t kExpMapRead[] = {0xc001, 0xc010, 0xc017, 0xc021, 0xc80f, 0xca0f};
// All four name slot 15 and differ only in bits 7 to 13.
constexpr uint16_t kExpMapWrite[] = {0x888f, 0x890f, 0x8a0f, 0x8a8f};

// Reply under construction. The buffer belongs to the caller; words counts what precedes the CRC
// and so is also the index where the CRC goes. 13 means a header, words 0 to 12, without payload.
struct reply {
  uint16_t* out;
  int words = 13;
};

// Element index of a packet, checked against the variable: the first element and the whole
// run of `count` items must lie inside it.
bool element_index(const uint16_t* in, uint16_t cmd, bool write, const var& v, int count, int* out_index) {
  // Words 5 to 7 are the indices from outermost to innermost, 9 and 10 the two inner dimensions.
  // The outermost dimension in word 8 is not needed to form an offset.
  long idx1 = in[5], idx2 = in[6], dim2 = in[9], dim3 = in[10];
  const int slot = cmd & 0x7f;
  // These two variables have rows of 256, so the packet's own last dimension is overruled.
  if (slot == 40 || slot == 41) dim3 = 256;
  const auto* map_begin = write ? std::begin(kExpMapWrite) : std::begin(kExpMapRead);
  const auto* map_end = write ? std::end(kExpMapWrite) : std::end(kExpMapRead);
  if (std::find(map_begin, map_end, cmd) != map_end) {
    // These limits must hold before exp_map is indexed; the final range check would come too late.
    // The indices come from unsigned words, so only the upper end needs testing.
    if (idx1 >= kBlocks || idx2 >= kMaxCh) return false;
    // The mapped number replaces block and channel together, leaving a table of rows: a mapped 3
    // with dim3 of 253 starts at 3 * 253 = 759, plus word 7.
    idx1 = st().exp_map[std::size_t(idx1)][std::size_t(idx2)];
    idx2 = 0;
    dim2 = 1;
  }
  // Row-major offset. With dimensions 1 6 2 and indices 0 3 1 it is 2 * 3 + 0 + 1 = 7.
  const long index = dim3 * idx2 + idx1 * dim3 * dim2 + in[7];
  // The dimensions come from the packet, so the end of the run is compared with the real element
  // count. On refusal out_index is left untouched.
  if (index < 0 || count < 0 || index + count > v.count) return false;
  *out_index = int(index);
  return true;
}

// Answers a read in two steps: refuse what does not fit or match, then pack count items of width
// bits behind the 13 header words.
int16_t ac3enc_test_read(const uint16_t* in, int n, reply& r) {
  const uint16_t cmd = in[1];
  const int slot = cmd & 0x7f, type = in[11], count = in[12], width = in[4];
  // Predicted reply length: 13 header words, the payload bits rounded up to words, and the CRC.
  // Twelve 1-bit items of type 0 give 14 + (12 + 15) / 16 = 15. Knowing it beforehand keeps the
  // reply within 256 words.
  const int words = 14 + (count * width + (in[11] == 1 ? 12 : 15)) / 16;
  if (n < 14 || words > 256) {
    ac3enc_error("Test mode packet does not hold its header or reply.", 1);
    return 2;
  }
  if (type > 2) {
    ac3enc_error("Incorrect data type for data read in test mode.", 1);
    return 2;
  }
  // Type 2 on slot 32 reads the coded frame. Without an output buffer the view has count 0, so a
  // request for one or more items is refused before the null base is used.
  if (slot == 32 && type == 2) {
    state& s = st();
    var frame{kind::u16, s.output, s.output ? s.words : 0};
    int index = 0;
    if (!element_index(in, cmd, false, frame, count, &index)) {
      ac3enc_error("Test mode element range outside its variable.", 1);
      return 2;
    }
    pk_start(r.out + 13, r.out + 256);
    bitpac(static_cast<const uint16_t*>(frame.base) + index, count, width);
  } else {
    const var v = lookup(slot);
    if (v.k == kind::none) {
      ac3enc_error("Test mode attempt to access reserved data variable.", 1);
      return 2;
    }
    // Type 1 and fraction variables must come together, in both directions; otherwise 32-bit
    // fractions would pass through the 16-bit path or the reverse.
    if ((type == 1) != (v.k == kind::fract)) {
      ac3enc_error("Incorrect data type for data read in test mode.", 1);
      return 2;
    }
    int index = 0;
    if (!element_index(in, cmd, false, v, count, &index)) {
      ac3enc_error("Test mode element range outside its variable.", 1);
      return 2;
    }
    pk_start(r.out + 13, r.out + 256);
    // Items are packed one at a time because get16 converts each from its stored type; the packer
    // keeps the bit position between calls.
    for (int i = 0; i < count; ++i) {
      if (type == 1) {
        bitpac_fract(static_cast<const int32_t*>(v.base) + index + i, 1, width);
      } else {
        const uint16_t x = get16(v, index + i);
        if (type == 0) bitpac_rj(&x, 1, width); else bitpac(&x, 1, width);
      }
    }
  }
  // The flush has to precede the length calculation, so that a last, partly filled word is
  // counted.
  pk_flush();
  r.words = int(st().pk.out - r.out);
  // The echo in ac3enc_test_mode stops at word 11, so the item count is set here.
  r.out[12] = uint16_t(count);
  // The flag was cleared when the packet arrived, so if set it belongs to this packet.
  return st().failed ? 2 : 0;
}

// Mirror of the read handler: the same slot, type and range checks, all made before the first
// element changes. The coded frame cannot be written, since lookup has no entry for slot 32.
int16_t ac3enc_test_write(const uint16_t* in, int n) {
  const uint16_t cmd = in[1];
  const int slot = cmd & 0x7f, type = in[11], count = in[12], width = in[4];
  if (n < 14 || type > 2) {
    ac3enc_error("Incorrect data type for data write in test mode.", 1);
    return 2;
  }
  const var v = lookup(slot);
  if (v.k == kind::none) {
    ac3enc_error("Test mode attempt to access reserved data variable.", 1);
    return 2;
  }
  if ((type == 1) != (v.k == kind::fract)) {
    ac3enc_error("Incorrect data type for data write in test mode.", 1);
    return 2;
  }
  int index = 0;
  if (!element_index(in, cmd, true, v, count, &index)) {
    ac3enc_error("Test mode element range outside its variable.", 1);
    return 2;
  }
  // The payload starts behind the 13 header words and ends before the last word, which is the CRC.
  unp_start(in + 13, in + n - 1);
  for (int i = 0; i < count; ++i) {
    if (type == 1) {
      bitunp_fract(static_cast<int32_t*>(v.base) + index + i, 1, width);
    } else {
      uint16_t x = 0;
      if (type == 0) bitunp_rj(&x, 1, width); else bitunp_lj(&x, 1, width);
      set16(v, index + i, x);
    }
  }
  // Indices that later stages use to address arrays stay inside them.
  state& s = st();
  // Runs after each accepted write, whichever variable was addressed, because ac3enc_test_function
  // takes its block and channel from these two.
  s.test_block = int16_t(std::clamp<int>(s.test_block, 0, kBlocks - 1));
  s.test_chan = int16_t(std::clamp<int>(s.test_chan, 0, kMaxCh - 1));
  return st().failed ? 2 : 0;
}

// Returns a fixed set of status words. The header must match exactly, and the first mismatch in
// table order supplies the message. The length of 14 is 13 header words plus the CRC, with no
// payload.
int16_t sip_read(const uint16_t* in, int n, reply& r) {
  struct check { bool ok; const char* msg; };
  const check checks[] = {
      {n == 14, "Incorrect frame size for SIP read in test mode."},
      {in[3] == 9, "Incorrect data size for SIP read in test mode."},
      {in[4] == 16, "Incorrect data width for SIP read in test mode."},
      {in[5] == 0 && in[6] == 0 && in[7] == 0, "Incorrect buffer index for SIP read in test mode."},
      {in[8] == 1 && in[9] == 1 && in[10] == 21, "Incorrect buffer dimension for SIP read in test mode."},
      {in[11] == 0, "Incorrect data type for SIP read in test mode."},
      {in[12] == 21, "Incorrect payload size for SIP read in test mode."}};
  for (const auto& c : checks)
    if (!c.ok) {
      ac3enc_error(c.msg, 1);
      return 2;
    }
  state& s = st();
  const bool dual = s.acmod == 0;
  // Packs one byte per programme: the first in the low byte and, when acmod is 0, the second in
  // the high byte. 0x12 and 0x34 become 0x3412. The callers mask to 8 bits so that the bytes do
  // not overlap.
  auto both = [&](auto f) { return uint16_t(f(0) | (dual ? f(1) << 8 : 0)); };
  // Starts at the count word, so o[0] is reply word 12 and the 21 status words o[1] to o[21] are
  // reply words 13 to 33.
  uint16_t* o = r.out + 12;
  o[0] = 21;
  o[1] = 8;
  o[2] = uint16_t(s.words);
  o[3] = 0;
  o[4] = uint16_t(s.bw_value & 0xf);
  o[5] = 0;
  o[6] = both([&](int t) { return (s.drc[std::size_t(t)].lowest_level >> 7) & 0xff; });
  // Adding 0x80 modulo 256 moves a signed high byte to an unsigned scale: 0 becomes 128 and -1
  // becomes 127.
  o[7] = both([&](int t) { return ((s.drc[std::size_t(t)].lowest_dynrng >> 8) + 0x80) & 0xff; });
  o[8] = both([&](int t) { return (((t ? s.compr2 : s.compr) >> 8) + 0x80) & 0xff; });
  o[9] = uint16_t(ac3enc_lib_version);
  o[10] = uint16_t(s.error_state);
  for (int k = 0; k < 6; ++k) o[11 + k] = s.peak_meter[std::size_t(k)];
  o[17] = uint16_t(s.acmod);
  o[18] = uint16_t(s.fscod);
  o[19] = uint16_t(s.frmsizecod);
  o[20] = 0;
  o[21] = uint16_t((s.drc_enable ? 1 : 0) + 2 * (s.drc2_enable ? 1 : 0));
  r.words = 12 + 22;
  return 0;
}

// Reconfigures the encoder from a packet of 13 header words, 12 payload words and the CRC, 26 in
// all. Only payload words 4 and 7 are used.
int16_t sip_write(const uint16_t* in, int n) {
  struct check { bool ok; const char* msg; };
  const check checks[] = {
      {n == 26, "Incorrect frame size for SIP write in test mode."},
      {in[3] == 21, "Incorrect data size for SIP write in test mode."},
      {in[4] == 16, "Incorrect data width for SIP write in test mode."},
      {in[5] == 0 && in[6] == 0 && in[7] == 0, "Incorrect buffer index for SIP write in test mode."},
      {in[8] == 1 && in[9] == 1 && in[10] == 12, "Incorrect buffer dimension for SIP write in test mode."},
      {in[11] == 0, "Incorrect data type for SIP write in test mode."},
      {in[12] == 12, "Incorrect payload size for SIP write in test mode."}};
  for (const auto& c : checks)
    if (!c.ok) {
      ac3enc_error(c.msg, 1);
      return 2;
    }
  state& s = st();
  s.config = in[13 + 4];
  s.rate = in[13 + 7];
  // Cleared first, so that the test after ac3enc_configure sees only what this configuration
  // raised. Such an error reaches the caller through the returned error_state; the status here
  // stays 0.
  s.error_state = 0;
  ac3enc_configure();
  if (s.error_state == 0) baie();
  return 0;
}

// Runs one stage, or a chain of them, on the state as it stands. Block and channel are those last
// written through slots 2 and 5.
int16_t ac3enc_test_function(int test) {
  state& s = st();
  const int b = s.test_block, c = s.test_chan;
  const bool needs_input = test >= 1 && test <= 8;
  // With acmod 1 the samples come from input 1; otherwise channel 0 uses input 0 and the other
  // channel input 2.
  if (needs_input && s.in[std::size_t(s.acmod == 1 ? 1 : c == 0 ? 0 : 2)] == nullptr) {
    ac3enc_error("Test mode function needs the encoder's input.", 1);
    return 2;
  }
  switch (test) {
    case 0: ac3enc_init_state(); break;
    // These numbers share one entry because the analysis of a block runs as a whole.
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: ac3enc_block_analysis(b, c); break;
    case 8:
      for (int k = 0; k < kBlocks; ++k)
        for (int ch = 0; ch < s.nfchans; ++ch) ac3enc_block_analysis(k, ch);
      break;
    case 9: ac3enc_dynrng(); break;
    case 10: case 11: case 12: case 13: ac3enc_rematrix(); break;
    case 14: ac3enc_extract_exps(); break;
    case 15: ac3enc_exp_strategy_frame(); break;
    case 16: dfpe(); break;
    case 17: ac3enc_calc_masks(); break;
    // The masks are recomputed first, so the allocation does not work from those of an earlier
    // state.
    case 18: ac3enc_calc_masks(); ac3enc_bitalloc_frame(); break;
    case 19: xbitcnt(); break;
    case 20: ac3enc_denorm_mants(b); break;
    case 21: ac3enc_format_exps_block(b); break;
    case 22: ac3enc_quantize_block(b); break;
    case 23:
    case 24:
    case 25:
      if (s.output == nullptr || s.words == 0) {
        ac3enc_error("Test mode function needs the encoder's output.", 1);
        return 2;
      }
      // Test 23 packs a frame from the present state without analysing input again; 24 and 25
      // encode the whole frame.
      if (test == 23) {
        ac3enc_pack_header();
        if (s.error_state == 0) {
          // Stops at the first block that fails, and the frame CRC is likewise left out after a
          // failure.
          for (int k = 0; k < kBlocks && !s.failed; ++k) {
            ac3enc_format_exps_block(k);
            xcall(k);
            mcall(k);
          }
          auxdat_e();
          if (!s.failed) ac3enc_frame_crc();
        }
      } else {
        if (s.error_state != 0) {
          ac3enc_error("Error out_stat error in test code.", 1);
          return 2;
        }
        // needs_input covers tests 1 to 8 only, so the whole-frame tests check for input here.
        if (!needs_input && s.in[std::size_t(s.acmod == 1 ? 1 : 0)] == nullptr) {
          ac3enc_error("Test mode function needs the encoder's input.", 1);
          return 2;
        }
        ac3enc_encode_frame();
      }
      break;
    default:
      ac3enc_error("Illegal requested function test", 1);
      return 2;
  }
  return s.failed ? 2 : 0;
}

}  // namespace

// Returns the encoder's error state, while the result of the packet itself goes into reply word 2.
// The out buffer must hold 256 words, the limit to which payloads are packed.
int16_t ac3enc_test_mode(const uint16_t* in, uint16_t* out) {
  state& s = st();
  s.failed = false;
  if (out == nullptr) return ac3enc_err_internal;
  reply r{out, 13};
  const int n = in[0];
  std::fill(out, out + 13, uint16_t(0));
  out[1] = n >= 2 ? in[1] : 0;
  int16_t status = 0;
  // The length must be judged before the CRC, which is found by it. This short reply carries no
  // CRC.
  if (n >= 256 || n < 3) {
    // Too long, or too short to hold a command and its CRC: nothing else is read.
    out[0] = 5;
    out[2] = 3;
    out[3] = 0;
    return s.error_state;
  }
  // The last word is the CRC over all the words before it. No field is acted on until it matches.
  if (ac3_crc16(in, n - 1) != in[n - 1]) {
    ac3enc_error("Test packet crc failed", 1);
    status = 2;
  } else {
    for (int k = 4; k < 12 && k < n; ++k) out[k] = in[k];
    const uint16_t cmd = in[1];
    const int var_no = cmd & 0x7f;
    // Top bits 0 run a test, 3 read, 2 write, and 1 is refused. 0xc003 gives 3 with slot 3, a read
    // of blksw; 0x0b80 gives 0 with test 0x0b80 >> 7 = 23.
    switch (cmd >> 14) {
      case 0: status = ac3enc_test_function((cmd >> 7) & 0x7f); break;
      case 3:
        if (var_no == 127) status = sip_read(in, n, r);
        else if (var_no <= 47) status = ac3enc_test_read(in, n, r);
        else {
          ac3enc_error("Unknown read variable in test mode.", 1);
          status = 2;
        }
        break;
      case 2:
        if (var_no == 127) status = sip_write(in, n);
        else if (var_no <= 47) status = ac3enc_test_write(in, n);
        else {
          ac3enc_error("Unknown write variable in test mode.", 1);
          status = 2;
        }
        break;
      default:
        ac3enc_error("Illegal test number for test mode.", 1);
        status = 2;
    }
  }
  // Keeps the CRC behind the header and inside 256 words. A refused packet still has the initial
  // 13 and gets a 14-word reply.
  r.words = std::clamp(r.words, 13, 255);
  out[0] = uint16_t(r.words + 1);
  out[2] = uint16_t(status);
  out[3] = uint16_t(out[0] - 5);
  // Must come last, since the CRC covers the length, status and size words set just above.
  out[r.words] = ac3_crc16(out, r.words);
  return s.error_state;
}

}  // namespace codec::ac3e
