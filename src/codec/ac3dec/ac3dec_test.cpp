// The AC-3 decoder's command entry, stages and refusals: hand-made frames for each mended fault
// (bandwidth codes above 60, coupling ranges that end before they begin, running exponents out
// of range, grouped mantissa codes out of range, reads past the frame's end), the reader and
// the exponent and delta-allocation rules, the set-up, CRC and repeat/mute behaviour, the mix
// matrix, dither against ffmpeg by band energies, and a table of damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "src/codec/ac3dec/ac3dec.h"
#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::bit_writer;

// Syncinfo and BSI of a 48 kHz, 64 kbit/s frame (128 words) with the given acmod, no LFE.
void put_bsi(bit_writer* w, int acmod, int fscod = 0) {
  w->put(0x0B77, 16);
  // The CRC word stays zero because the tests that use this header never issue the CRC command on
  // it.
  w->put(0, 16);
  w->put(uint32_t(fscod), 2);
  w->put(8, 6);
  w->put(8, 5);  // bsid
  w->put(0, 3);
  w->put(uint32_t(acmod), 3);
  // Which mix fields exist depends on acmod: a centre level for three front channels, a surround
  // level when bit 2 is set, a surround mode for 2/0 only. Mode 7 thus writes 4 extra bits, mode 2
  // writes 2 and mode 1 none. A wrong count would shift every later field.
  if ((acmod & 1) && acmod != 1) w->put(0, 2);
  if (acmod & 4) w->put(0, 2);
  if (acmod == 2) w->put(0, 2);
  w->put(0, 1);   // lfeon
  w->put(27, 5);  // dialnorm
  // Clear presence flags mean that no optional data follows, so the first audio block starts right
  // after this header: at bit 65 for acmod 1 and bit 67 for acmod 2. The second set of fields that
  // acmod 0 needs is not written, so callers pass other modes.
  w->put(0, 3);   // compre, langcode, audprodie
  w->put(0, 2);   // copyrightb, origbs
  w->put(0, 3);   // timecod1e, timecod2e, addbsie
}

// The writer is taken by value, so the caller's copy is unchanged. The bytes are padded or cut to
// exactly 2 * n and then joined high byte first, so 0x0B, 0x77 becomes 0x0B77.
std::vector<uint16_t> words_of(bit_writer w, int n = 128, bool fill_ones = false) {
  std::vector<uint8_t> b = w.d;
  b.resize(std::size_t(2 * n), fill_ones ? 0xff : 0);
  std::vector<uint16_t> v(static_cast<std::size_t>(n), uint16_t{0});
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  return v;
}

struct block_result {
  int16_t status;
  uint32_t warnings;
};

block_result decode_block0(const std::vector<uint16_t>& words, uint16_t config = 1) {
  ac3_result_t r;
  // Reset and clearing the warning mask come before the decode: both the decoder and the mask are
  // shared by the whole program, and a bit left by an earlier test would otherwise satisfy this
  // one's check.
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  ac3dec_warnings() = 0;
  static std::array<std::array<int32_t, 256>, 6> out;
  ac3_decode_rec_t dr;
  dr.frame = words.data();
  for (int s = 0; s < 6; ++s) dr.out[s] = out[std::size_t(s)].data();
  dr.out_config = config;
  ac3_dec_lib_cmd(&r, {3, 0, nullptr}, &dr);
  return {r.status, ac3dec_warnings()};
}

// Block 0 of a mono frame up to its exponent strategy.
void mono_block_start(bit_writer* w) {
  put_bsi(w, 1);
  w->put(0, 2);  // blksw, dithflag
  w->put(0, 1);  // dynrnge
  // The first block has no earlier coupling strategy to reuse, so it must send one. With coupling
  // off and new exponents announced, the next field is the 6-bit bandwidth code, which each caller
  // writes itself.
  w->put(1, 1);  // cplstre
  w->put(0, 1);  // cplinu
  w->put(1, 2);  // chexpstr D15
}

TEST(Ac3decFault, BandwidthCodeAbove60IsRefused) {
  bit_writer w;
  mono_block_start(&w);
  // The end bin is 37 + 3 * (code + 12): code 60 gives 253, while 61 would give 256. This is the
  // smallest code that must be refused.
  w.put(61, 6);
  const block_result r = decode_block0(words_of(w));
  EXPECT_EQ(r.status, ac3_state_mute);
  EXPECT_TRUE(r.warnings & ac3_warn_bandwidth);
}

TEST(Ac3decFault, RunningExponentBelowZeroIsRefused) {
  bit_writer w;
  mono_block_start(&w);
  w.put(0, 6);   // chbwcod 0: 73 bins, 24 groups
  w.put(0, 4);   // absexp 0
  // Code 0 unpacks to three differences of -2, so the first one already takes the running exponent
  // from 0 to -2. The zero padding after it plays no part in the fault.
  w.put(0, 7);   // -2, -2, -2
  const block_result r = decode_block0(words_of(w));
  EXPECT_EQ(r.status, ac3_state_mute);
  EXPECT_TRUE(r.warnings & ac3_warn_exponent);
}

TEST(Ac3decFault, CouplingRangeEndingBeforeItBeginsIsRefused) {
  bit_writer w;
  put_bsi(&w, 2);
  w.put(0, 4);   // blksw, dithflag x 2
  w.put(0, 1);   // dynrnge
  w.put(1, 1);   // cplstre
  w.put(1, 1);   // cplinu
  w.put(3, 2);   // both channels in coupling
  w.put(0, 1);   // phsflginu
  // The number of coupling sub-bands is 3 + cplendf - cplbegf, here 3 + 0 - 15 = -12. In bins, the
  // range would start at 217 and end at 73.
  w.put(15, 4);  // cplbegf
  w.put(0, 4);   // cplendf: ends at sub-band 3, before 15
  const block_result r = decode_block0(words_of(w), 2);
  EXPECT_EQ(r.status, ac3_state_mute);
  EXPECT_TRUE(r.warnings & ac3_warn_cpl_range);
}

TEST(Ac3decFault, ReadsPastTheFrameEndAreRefused) {
  bit_writer w;
  mono_block_start(&w);
  w.put(0, 6);
  // The exponents must pass their own check so that the skip length is what fails. Code 62 stands
  // for three differences of 0 (62 = 2 * 25 + 2 * 5 + 2, each digit less 2), so every exponent
  // stays at 12 through all 24 groups.
  w.put(12, 4);
  for (int g = 0; g < 24; ++g) w.put(62, 7);
  w.put(0, 2);   // gainrng
  w.put(0, 1);   // baie
  w.put(0, 1);   // snroffste
  w.put(0, 1);   // deltbaie
  w.put(1, 1);   // skiple
  // The skip asks for 511 * 8 = 4088 bits, but the whole frame has only 128 * 16 = 2048.
  w.put(511, 9);  // 511 bytes to skip in a 256-byte frame
  const block_result r = decode_block0(words_of(w));
  EXPECT_EQ(r.status, ac3_state_mute);
  EXPECT_TRUE(r.warnings & ac3_warn_past_end);
}

TEST(Ac3decFault, GroupedMantissaCodesOutOfRangeAreRefused) {
  ac3::build_tables();
  ac3::decoder& d = ac3::dec();
  // All ones is an invalid code for each of these types: 31 where 27 codes exist (bap 1), 127 of
  // 125 (bap 2), 7 of 7 (bap 3), 127 of 121 (bap 4) and 15 of 15 (bap 5), counting codes from 0.
  const std::vector<uint16_t> ones(16, 0xffff);
  for (int bap = 1; bap <= 5; ++bap) {
    d.rd = {ones.data(), 16, 0, 16 * 16, false};
    // With no mantissas pending from an earlier group, the read has to fetch a new code from the
    // stream, which is what this test is about.
    d.grp1_n = d.grp2_n = d.grp4_n = 0;
    d.block_faults = 0;
    ac3::chan_t& c = d.ch[0];
    // One bin is enough, as a single mantissa makes the reader take a whole code.
    c.start = 0;
    c.end = 1;
    c.bap[0] = uint8_t(bap);
    c.exp[0] = 0;
    ac3::read_mantissas(&d, 0);
    EXPECT_TRUE(d.block_faults & ac3_warn_mantissa) << "bap " << bap;
  }
}

TEST(Ac3decStages, ReaderEdges) {
  ac3::build_tables();
  const std::vector<uint16_t> w = {0x1234, 0xABCD, 0x8000};
  // The reader covers three words, 48 bits. The reads below take 0, 4, 12, 8, 4 and 8 bits, which
  // leaves the position at 36 before the last one.
  ac3::reader r{w.data(), 16, 0, 48, false};
  EXPECT_EQ(ac3::getbits(&r, 0), 0u);
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(ac3::getbits(&r, 4), 0x1u);
  EXPECT_EQ(ac3::getbits(&r, 12), 0x234u);  // ends at the word boundary
  EXPECT_EQ(ac3::getbits(&r, 8), 0xABu);
  // The left-justified form puts the bits at the top of a 16-bit value, so the nibble 0xC comes
  // back as 0xC000.
  EXPECT_EQ(ac3::getbits_lj(&r, 4), 0xC000u);
  EXPECT_EQ(ac3::getbits(&r, 8), 0xD8u);   // across a boundary
  EXPECT_FALSE(r.over);
  // Sixteen more bits from position 36 would end at 52, beyond 48. The 12 bits that remain are
  // zero as well, so the `over` flag, not the value, shows that the overrun was noticed.
  EXPECT_EQ(ac3::getbits(&r, 16), 0u);     // past the end
  EXPECT_TRUE(r.over);
}

TEST(Ac3decStages, ExponentGroup62KeepsTheExponentAndDeltaPast50IsFlagged) {
  ac3::build_tables();
  ac3::decoder& d = ac3::dec();
  // The 7-bit code goes into the top bits of the first word. Its three zero differences leave the
  // start value 9 in bin 0 and in the three bins after it.
  const std::vector<uint16_t> w = {uint16_t(62 << 9), 0, 0};
  d.rd = {w.data(), 16, 0, 48, false};
  d.ch[0].start = 0;
  ac3::decode_exps(&d, 0, 9, 1, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.ch[0].exp[std::size_t(i)], 9);
  ac3::chan_t& c = d.ch[0];
  c.deltbae = 1;
  c.deltnseg = 1;
  // The segment covers bands 45 to 52, but the last band is 49, so only five of its eight bands
  // may be written and the warning must be raised. Code 7 means (7 - 3) * 128 = 512; band 44, just
  // before the segment, must stay 0.
  c.deltoffst[0] = 45;
  c.deltlen[0] = 8;
  c.deltba[0] = 7;
  ac3dec_warnings() = 0;
  ac3::delta_bitalloc(&d, 0);
  for (int b = 45; b < 50; ++b) EXPECT_EQ(c.delta[std::size_t(b)], 512);
  EXPECT_EQ(c.delta[44], 0);
  EXPECT_TRUE(ac3dec_warnings() & ac3_warn_delta_past_50);
}

TEST(Ac3decCommands, SetupCrcUnknownCommand) {
  bit_writer w;
  // Sample-rate code 3 is reserved, so the set-up reports status 2, yet the information words are
  // still filled: the top two bits of word 1 give the rate code 3 and its low three bits the acmod
  // 1.
  put_bsi(&w, 1, 3);  // fscod 3
  auto words = words_of(w);
  ac3_result_t r;
  ac3_setup_rec_t su;
  su.frame = words.data();
  su.words = 128;
  ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
  EXPECT_EQ(r.id, ac3_lib_version);
  EXPECT_EQ(r.status, 2);
  ASSERT_NE(r.info, nullptr);
  EXPECT_EQ(r.info[0], 10);
  EXPECT_EQ(r.info[1] >> 14, 3);
  EXPECT_EQ(r.info[1] & 7, 1);
  // A command number the decoder does not know gives -1 for both id and status and a null info
  // pointer, so a caller must look at the status before it reads info.
  ac3_dec_lib_cmd(&r, {4, 0, nullptr}, nullptr);
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.info, nullptr);
}

// Makes a two-second test signal with sox and encodes it with ffmpeg, so both must be on the path.
// The name selects the scratch directory, which keeps tests from overwriting each other's files.
// The checks are EXPECT because a function that returns a value cannot use ASSERT; after a failed
// command it still goes on to read the output file.
std::vector<uint8_t> encode(const std::string& name, int ch, const std::string& layout, const std::string& rate) {
  const std::string dir = test::scratch_dir("ac3_" + name);
  EXPECT_EQ(test::run("sox -R -n -r 48000 -c " + std::to_string(ch) + " " + dir +
                      "/in.wav synth 2 sine 300 sine 700 sine 1100 sine 1900 sine 2500 sine 60 "
                      "synth 2 pinknoise mix gain -12 2>/dev/null"),
            0);
  EXPECT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + dir + "/in.wav -c:a ac3 -channel_layout " +
                      layout + " -b:a " + rate + " " + dir + "/out.ac3"),
            0);
  return test::read_file(dir + "/out.ac3");
}

TEST(Ac3decCommands, CrcOfAnIntactFrameIsZeroAndABadOneRepeatsThenMutes) {
  const auto s = encode("crc", 2, "stereo", "192k");
  std::vector<uint16_t> words(s.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
  ac3_result_t r;
  ac3_setup_rec_t su;
  su.frame = words.data();
  su.words = 64;
  ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
  ASSERT_EQ(r.status, 0);
  const int fw = r.info[2], f58 = r.info[3];
  ac3_crc_rec_t crc;
  // The two CRC ranges leave out the sync word and together cover the rest of the frame. At 192
  // kbit/s and 48 kHz a frame has 384 words, so f58 and fw - 1 - f58 add up to 383. A remainder of
  // 0 means the range is intact.
  crc.first = words.data() + 1;
  crc.words = int16_t(f58);
  ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
  EXPECT_EQ(r.status, 0);
  crc.first = words.data() + 1 + f58;
  crc.words = int16_t(fw - 1 - f58);
  ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
  EXPECT_EQ(r.status, 0);
  // A frame with a CRC error, repeat limit 2: blocks 0 and 1 repeat, 2 to 5 are muted.
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  std::array<std::array<int32_t, 256>, 6> out{};
  for (int frame = 0; frame < 2; ++frame)
    for (int blk = 0; blk < 6; ++blk) {
      ac3_decode_rec_t dr;
      dr.frame = words.data() + frame * fw;
      for (int k = 0; k < 6; ++k) dr.out[k] = out[std::size_t(k)].data();
      dr.out_config = 2;
      dr.block = int16_t(blk);
      dr.repeat_limit = 2;
      // Frame 0 is decoded normally to give the decoder something to repeat. Frame 1 has intact
      // data too; only the flag value 1 in the command header tells the decoder that its CRC
      // failed.
      ac3_dec_lib_cmd(&r, {3, uint16_t(frame == 1 ? 1 : 0), nullptr}, &dr);
      if (frame == 1) {
        EXPECT_EQ(r.status, blk < 2 ? ac3_state_repeat : ac3_state_mute) << blk;
      }
      // Silence is required from block 3 on, not from block 2, because overlap-add can still bring
      // the tail of the last repeated block into the first muted one.
      if (frame == 1 && blk >= 3) {
        for (int i = 0; i < 256; ++i) ASSERT_EQ(out[0][std::size_t(i)], 0);
      }
    }
}

TEST(Ac3decOutput, LoRoDownmixMixesCentreAndSurroundsAtTheirLevels) {
  const auto s = encode("dmx", 6, "5.0", "448k");
  // 3/2 decoded in full and to Lo/Ro: L = L + cmix C + smix Ls (levels from the stream's BSI).
  const test::pcm16 full = test::decode_ac3_stream(s, 7, false);
  const test::pcm16 loro = test::decode_ac3_stream(s, uint16_t(2 | 2 << 10), false);
  ASSERT_EQ(full.channels, 5);
  ASSERT_EQ(loro.channels, 2);
  // Equal lengths per channel let index i address the same instant in both decodes.
  ASSERT_EQ(full.pcm.size() / 5, loro.pcm.size() / 2);
  // The levels the stream's header names (set-up information word 4).
  std::vector<uint16_t> hdr(64);
  for (std::size_t i = 0; i < 64; ++i) hdr[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
  ac3_result_t r;
  ac3_setup_rec_t su;
  su.frame = hdr.data();
  su.words = 64;
  ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
  ASSERT_EQ(r.status, 0);
  const int cmixlev = (r.info[4] >> 6) & 3, surmixlev = (r.info[4] >> 4) & 3;
  // The header codes become gains: centre codes 0, 1, 2 give 0.707, 0.595 and 0.5; surround codes
  // 0 and 1 give 0.707 and 0.5, and 2 drops the surrounds.
  const double cm = std::exp2(-0.5 - 0.25 * cmixlev), sm = surmixlev == 2 ? 0.0 : std::exp2(-0.5 - 0.5 * surmixlev);
  // This matrix can overload, so the decoder takes the fixed 11 dB offset of RF mode.
  const double off = std::exp2(-119742.0 / 65536.0);
  double worst = 0, energy = 0;
  for (std::size_t i = 0; i < loro.pcm.size() / 2; ++i) {
    // Samples are interleaved as L, C, R, Ls, Rs, so the left sum takes slots 0, 1 and 3 and the
    // right sum slots 2, 1 and 4.
    const double l = off * (full.pcm[5 * i] + cm * full.pcm[5 * i + 1] + sm * full.pcm[5 * i + 3]);
    const double r = off * (full.pcm[5 * i + 2] + cm * full.pcm[5 * i + 1] + sm * full.pcm[5 * i + 4]);
    if (std::fabs(l) > 32000 || std::fabs(r) > 32000) continue;  // clipped in the mix
    worst = std::max({worst, std::fabs(l - loro.pcm[2 * i]), std::fabs(r - loro.pcm[2 * i + 1])});
    energy += l * l;
  }
  // Without a minimum energy, two silent decodes would pass the comparison below. Four steps of
  // difference are allowed because the full decode was already rounded to 16 bits before being
  // mixed here.
  EXPECT_GT(energy, 1e6);
  EXPECT_LE(worst, 4.0);
}

TEST(Ac3decOutput, StereoInAFullLayoutLeavesTheOtherSlotsSilent) {
  const auto s = encode("st7", 2, "stereo", "192k");
  // Configuration 15 is the 3/2 layout (7) plus the LFE bit (8), so six slots come out. Stereo
  // fills slots 0 and 2 only, and the others must be exactly zero.
  const test::pcm16 out = test::decode_ac3_stream(s, 7 | 8, false);
  ASSERT_EQ(out.channels, 6);
  double el = 0;
  for (std::size_t i = 0; i < out.pcm.size(); i += 6) {
    el += std::abs(out.pcm[i]);
    for (int k : {1, 3, 4, 5}) ASSERT_EQ(out.pcm[i + std::size_t(k)], 0);
  }
  EXPECT_GT(el, 0);
}

TEST(Ac3decOutput, ChangingTheOutputModeClearsTheOverlap) {
  const auto s = encode("modes", 2, "stereo", "192k");
  std::vector<uint16_t> words(s.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
  ac3_result_t r;
  ac3_setup_rec_t su;
  su.frame = words.data();
  su.words = 64;
  ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
  const int fw = r.info[2];
  std::array<std::array<int32_t, 256>, 6> a{}, b{};
  // Decodes only block 0 of a frame. That block carries everything needed to parse it, so a frame
  // can be entered without its predecessors and only state such as the overlap links the calls.
  auto run_frame = [&](int frame, uint16_t config, std::array<std::array<int32_t, 256>, 6>* out) {
    ac3_decode_rec_t dr;
    dr.frame = words.data() + frame * fw;
    for (int k = 0; k < 6; ++k) dr.out[k] = (*out)[std::size_t(k)].data();
    dr.out_config = config;
    dr.block = 0;
    // Dither is random and would differ between the two runs, which are compared bit for bit.
    dr.no_dither = 1;
    ac3_dec_lib_cmd(&r, {3, 0, nullptr}, &dr);
  };
  // Frame 5 block 0 in 3/2 after frames in 2/0 ...
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  for (int f = 0; f < 5; ++f) run_frame(f, 2, &a);
  // If the overlap of the 2/0 frames survived the switch, the tail of frame 4 would be added here,
  // and the result would differ from the one below, which starts right after a reset.
  run_frame(5, 7, &a);
  // ... equals the same block decoded by a fresh decoder in 3/2.
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  run_frame(5, 7, &b);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(a[std::size_t(k)], b[std::size_t(k)]) << "slot " << k;
}

TEST(Ac3decCommands, EightBitInputUnitsDecodeLikeSixteenBitWords) {
  const auto s = encode("bytes", 2, "stereo", "192k");
  std::vector<uint16_t> words(s.size() / 2), bytes(s.size());
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
  // Each byte sits alone in the low half of a 16-bit unit, so every count and offset doubles: 128
  // units hold the same 64 header words, and with 384-word frames, frame 2 starts at unit 1536
  // instead of word 768.
  for (std::size_t i = 0; i < s.size(); ++i) bytes[i] = s[i];
  ac3_result_t r;
  ac3_setup_rec_t su;
  su.frame = bytes.data();
  su.words = 128;
  su.mode = ac3_mode_8bit;
  ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
  ASSERT_EQ(r.status, 0);
  const int fw = r.info[2];
  std::array<std::array<std::array<int32_t, 256>, 6>, 2> out{};
  for (int pass = 0; pass < 2; ++pass) {
    // Both passes start from a reset so that they carry the same overlap and other state.
    ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
    for (int frame = 0; frame < 3; ++frame)
      for (int blk = 0; blk < 6; ++blk) {
        ac3_decode_rec_t dr;
        dr.frame = pass ? bytes.data() + 2 * frame * fw : words.data() + frame * fw;
        dr.mode = pass ? ac3_mode_8bit : 0;
        for (int k = 0; k < 6; ++k) dr.out[k] = out[std::size_t(pass)][std::size_t(k)].data();
        dr.out_config = 2;
        dr.block = int16_t(blk);
        dr.no_dither = 1;
        ac3_dec_lib_cmd(&r, {3, 0, nullptr}, &dr);
        ASSERT_EQ(r.status, 0);
      }
  }
  // Each block overwrites the buffers, so this compares the last block of the third frame, in the
  // left (0) and right (2) slots.
  EXPECT_EQ(out[0][0], out[1][0]);
  EXPECT_EQ(out[0][2], out[1][2]);
}

TEST(Ac3decOutput, DitherMatchesFfmpegInBandEnergy) {
  const std::string dir = test::scratch_dir("ac3_dither");
  // Dither noise cannot match sample by sample between two decoders, so the test compares energy
  // in 16 bands. ffmpeg's dynamic range control is switched off below to keep the levels
  // comparable.
  ASSERT_EQ(test::run("sox -R -n -r 48000 -c 1 " + dir + "/in.wav synth 3 pinknoise gain -30 2>/dev/null"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + dir + "/in.wav -c:a ac3 -b:a 64k " + dir +
                      "/out.ac3"),
            0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -drc_scale 0 -i " + dir + "/out.ac3 -f f32le " + dir +
                      "/ref.f32"),
            0);
  const test::pcm16 ours = test::decode_ac3_stream(test::read_file(dir + "/out.ac3"), 1, true);
  const std::vector<float> ref = test::read_f32(dir + "/ref.f32");
  std::vector<double> a(ours.pcm.begin(), ours.pcm.end()), b;
  // ffmpeg's floats have full scale 1.0; multiplying by 32768 brings them to the 16-bit scale of
  // our output.
  for (float v : ref) b.push_back(double(v) * 32768.0);
  const auto ea = test::band_energies_db(a, 16), eb = test::band_energies_db(b, 16);
  for (std::size_t k = 0; k < ea.size(); ++k)
    if (eb[k] > 60) {
      EXPECT_NEAR(ea[k], eb[k], 1.0) << "band " << k;
    }
}

struct damage {
  const char* name;
  int channels;
  const char* layout;
  // A cut position or flip count of 0 means that this kind of damage is not applied.
  int truncate_at;
  int flips;
  bool ignore_crc;
};

class Ac3decDamage : public ::testing::TestWithParam<damage> {};

TEST_P(Ac3decDamage, EndsInAnErrorStateWithoutOverrun) {
  const damage& c = GetParam();
  std::vector<uint8_t> s = encode(std::string("dmg_") + c.name, c.channels, c.layout,
                                  c.channels > 2 ? "384k" : "128k");
  // The cut falls inside a frame: 5000 bytes at 512 per frame ends in the tenth, and 7000 at 1536
  // per frame ends in the fifth.
  if (c.truncate_at) s.resize(std::size_t(c.truncate_at));
  uint32_t seed = 99;
  for (int i = 0; i < c.flips; ++i) {
    // A generator with a fixed seed, wrapping modulo 2^32, makes the same damage on every run. The
    // low 8 bits are dropped because they repeat after short periods; the 24 left still reach
    // every bit of these short streams.
    seed = seed * 1664525u + 1013904223u;
    const std::size_t bit = std::size_t(seed >> 8) % (s.size() * 8);
    // Bit 0 is the top bit of the first byte, following the stream's own bit order.
    s[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
  }
  // With ignore_crc set, damaged frames go on to the parser instead of being stopped by the
  // checksum, so the decoder's own range checks have to catch the faults.
  const test::pcm16 out = test::decode_ac3_stream(s, 7 | 8, true, 3, c.ignore_crc);
  EXPECT_GT(out.frames, 0);
  EXPECT_GT(out.frames_bad, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Ac3decDamage,
    ::testing::Values(damage{"truncated_stereo", 2, "stereo", 5000, 0, false},
                      damage{"truncated_51", 6, "5.1", 7000, 0, false},
                      damage{"flipped_stereo", 2, "stereo", 0, 200, false},
                      damage{"flipped_51", 6, "5.1", 0, 300, false},
                      damage{"flipped_parsed_stereo", 2, "stereo", 0, 400, true},
                      damage{"flipped_parsed_51", 6, "5.1", 0, 600, true},
                      damage{"flipped_parsed_mono", 1, "mono", 0, 400, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// The transform is linear: a full-scale block gives twice what the same block at half scale
// gives, to within rounding. Coefficients at the very top of the range (a 16-bit mantissa of
// -32768 with exponent 0 is -2^31) must not overflow any stage.
struct TransformCase {
  const char* name;
  bool short_blocks;
  int pattern;  // 0 all -2^31, 1 alternating extremes, 2 one bin, 3 a ramp of signs
};

int32_t transform_input(int pattern, int k) {
  switch (pattern) {
    case 0: return INT32_MIN;
    case 1: return (k & 1) ? INT32_MAX : INT32_MIN;
    case 2: return k == 5 ? INT32_MIN : 0;
    // Multiples of 3 get the largest value; of the rest, multiples of 5 get 2^20 and the others
    // the smallest value. So k = 0, 1, 5 give INT32_MAX, INT32_MIN and 1 << 20.
    default: return ((k * 7) % 3 == 0) ? INT32_MAX : ((k % 5) ? INT32_MIN : 1 << 20);
  }
}

class Ac3decTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(Ac3decTransform, FullScaleIsTwiceHalfScale) {
  const TransformCase& c = GetParam();
  ac3::build_tables();
  std::array<int32_t, 256> full{}, half{}, yf{}, yh{};
  for (int k = 0; k < 256; ++k) {
    full[std::size_t(k)] = transform_input(c.pattern, k);
    // Halving INT32_MIN is exact, but INT32_MAX / 2 drops half a unit, one reason why the
    // comparison needs a tolerance.
    half[std::size_t(k)] = full[std::size_t(k)] / 2;
  }
  // imdct returns an exponent with its output, and the two runs may scale differently, so both are
  // brought to a common scale with ldexp before they are compared.
  const int ef = ac3::imdct(full.data(), c.short_blocks, yf.data());
  const int eh = ac3::imdct(half.data(), c.short_blocks, yh.data());
  double peak = 0, worst = 0;
  for (int i = 0; i < 256; ++i) {
    const double vf = std::ldexp(double(yf[std::size_t(i)]), ef);
    const double vh = std::ldexp(double(yh[std::size_t(i)]), eh);
    peak = std::max(peak, std::fabs(vf));
    worst = std::max(worst, std::fabs(vf - 2 * vh));
  }
  // The floor on the peak keeps an all-zero output from passing, and the error limit is relative
  // to that peak.
  EXPECT_GT(peak, 1e6) << c.name;
  EXPECT_LT(worst, peak * 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Ac3decTransform,
    ::testing::Values(TransformCase{"long_all_min", false, 0}, TransformCase{"long_alternating", false, 1},
                      TransformCase{"long_one_bin", false, 2}, TransformCase{"long_mixed", false, 3},
                      TransformCase{"short_all_min", true, 0}, TransformCase{"short_alternating", true, 1},
                      TransformCase{"short_mixed", true, 3}),
    [](const ::testing::TestParamInfo<TransformCase>& i) { return std::string(i.param.name); });

// Windowing and overlap-add as A/52 defines them (every output saturated), against the
// decoder's, for quiet blocks (which skip the saturation), blocks right at the bound and loud
// blocks that do saturate.
struct WindowCase {
  const char* name;
  int32_t peak;  // largest input magnitude
};

class Ac3decWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Ac3decWindow, OverlapAddSaturatesExactlyAsDefined) {
  ac3::build_tables();
  ac3::decoder& d = ac3::dec();
  d.out_mode = 2;
  d.out_lfe = 0;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> u(-int64_t(GetParam().peak), GetParam().peak);
  const std::array<int32_t, 256>& w = ac3::tab().window;
  int clipped = 0;
  for (int block = 0; block < 8; ++block) {
    std::array<int32_t, 256> q{};
    for (auto& v : q) v = int32_t(u(rng));
    // Random values might never reach the limit, so one sample per block is set to exactly the
    // peak, negative in even blocks and positive in odd ones: index 0 in block 0, index 31 in
    // block 1.
    q[std::size_t(block * 31 % 256)] = block & 1 ? GetParam().peak : -GetParam().peak;
    // The overlap is copied before window_output runs, since the expected values need the state
    // from before the call.
    const std::array<int32_t, 128> ov = d.overlap[0];
    d.dec[0] = q;
    std::array<int32_t, 256> got{};
    int32_t* out[6] = {got.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
    ac3::window_output(&d, out);
    auto want = [&](int i, int64_t cur, int64_t prev) {
      // Each product stays below 2^62 in magnitude, so the sum of both fits in 64 bits and is
      // clamped only after the shift back from Q31.
      const int64_t v = (cur * w[std::size_t(i)] + prev * w[std::size_t(255 - i)]) >> 31;
      clipped += v > INT32_MAX || v < INT32_MIN;
      return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // Each n checks four outputs, so 64 rounds cover all 256. For n = 0, outputs 0, 1, 128 and 129
    // take q[64], q[63], q[0] and q[127] with overlap entries 0, 127, 64 and 63, with the signs
    // shown.
    for (int n = 0; n < 64; ++n) {
      ASSERT_EQ(got[std::size_t(2 * n)], want(2 * n, -int64_t(q[std::size_t(64 + n)]), -int64_t(ov[std::size_t(n)])));
      ASSERT_EQ(got[std::size_t(2 * n + 1)], want(2 * n + 1, q[std::size_t(63 - n)], ov[std::size_t(127 - n)]));
      ASSERT_EQ(got[std::size_t(128 + 2 * n)], want(128 + 2 * n, -int64_t(q[std::size_t(n)]), ov[std::size_t(64 + n)]));
      ASSERT_EQ(got[std::size_t(129 + 2 * n)], want(129 + 2 * n, q[std::size_t(127 - n)], -int64_t(ov[std::size_t(63 - n)])));
    }
  }
  // The two window weights on a sample have squares that sum to 1, so together they gain at most
  // 1.414. A peak of 2^30 therefore cannot pass 2^31, and only the full-scale case, above 1.5 *
  // 2^30, is required to clip.
  if (GetParam().peak > (1 << 30) + (1 << 29)) {
    EXPECT_GT(clipped, 0);  // the loud blocks did saturate
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Ac3decWindow,
                         ::testing::Values(WindowCase{"quiet", 1 << 24}, WindowCase{"at_the_bound", 1 << 30},
                                           WindowCase{"just_above", (1 << 30) + 1}, WindowCase{"full_scale", INT32_MAX}),
                         [](const ::testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace codec
