// Test packets of the encoder's test mode: the length limit, a packed variable read, the SIP,
// refused variables, and the mend: element ranges a packet names outside their variable are
// refused instead of reaching other memory.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "src/codec/ac3enc/ac3enc.h"
#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec {
namespace {

// Sends hand-built packets through the library's encode command and checks the reply words and the
// last error text. packet lays out header, payload and CRC, send makes the exchange, and
// encode_one_frame first brings the encoder to a known state. That state is shared by the whole
// program, so tests that depend on it encode a frame of their own. The last test skips packets,
// puts extreme values straight into the state and runs the stages on them.
std::array<uint16_t, 256> packet(uint16_t cmd, std::vector<uint16_t> fields, std::vector<uint16_t> payload = {}) {
  ac3e::build_tables();
  std::array<uint16_t, 256> p{};
  p[1] = cmd;
  for (std::size_t i = 0; i < fields.size(); ++i) p[3 + i] = fields[i];  // words 3..12
  for (std::size_t i = 0; i < payload.size(); ++i) p[13 + i] = payload[i];
  const int n = 13 + int(payload.size()) + 1;
  p[0] = uint16_t(n);
  p[std::size_t(n - 1)] = ac3e::ac3_crc16(p.data(), n - 1);
  return p;
}

struct exchange {
  std::array<uint16_t, 256> out{};
  ac3enc_result_t res;
};

exchange send(const std::array<uint16_t, 256>& in) {
  exchange x;
  ac3enc_param_t p;
  p.test_in = in.data();
  p.test_out = x.out.data();
  ac3_enc_lib_cmd(&x.res, ac3enc_cmd_encode, &p);
  return x;
}

void encode_one_frame() {
  // Input and output are static because the encoder state holds pointers to them that later test
  // packets use after this function has returned.
  static std::vector<int32_t> pcm(1536, 0);
  std::array<const int32_t*, 6> ptr{pcm.data(), pcm.data(), pcm.data(), nullptr, nullptr, nullptr};
  std::array<uint16_t, 6> strides{1, 1, 1, 1, 1, 1};
  static std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_param_t p;
  p.input = ptr.data();
  p.chan_values = strides.data();
  p.config = 2;
  p.output = out.data();
  // The code is twice the rate index, so 20 means index 10; it yields the 384-word frame that the
  // SIP and range tests count on.
  p.rate = uint16_t(20 << ac3enc_rate_shift);
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(res.status, 0);
}

TEST(Ac3encTestMode, OverlongPacketGetsAShortReply) {
  std::array<uint16_t, 256> in{};
  // No CRC is filled in, so the reply also shows that the length is judged before the CRC.
  in[0] = 256;
  in[1] = 0xc003;
  const exchange x = send(in);
  EXPECT_EQ(x.out[0], 5);
  EXPECT_EQ(x.out[2], 3);
}

TEST(Ac3encTestMode, BlockSwitchFlagsPackIntoOneWord) {
  encode_one_frame();
  auto& s = ac3e::st();
  // Set after the frame was encoded, which would otherwise replace the pattern.
  for (int b = 0; b < 6; ++b)
    for (int c = 0; c < 2; ++c) s.blksw[std::size_t(b)][std::size_t(c)] = int16_t((b + c) & 1);
  // size, width 1, indices 0 0 0, dimensions 1 6 2, type 0, 12 items.
  const exchange x = send(packet(0xc003, {1, 1, 0, 0, 0, 1, 6, 2, 0, 12}));
  EXPECT_EQ(x.out[2], 0);
  EXPECT_EQ(x.out[12], 12);
  EXPECT_EQ(x.out[13], 0x6660);  // blocks 0..5 x channels 0, 1: 01 10 01 10 01 10, left-justified
  // 13 header words, one payload word for the 12 bits, and the CRC.
  EXPECT_EQ(x.out[0], 15);
  EXPECT_EQ(x.out[14], ac3e::ac3_crc16(x.out.data(), 14));
}

TEST(Ac3encTestMode, SipReadCarriesTheVersion) {
  encode_one_frame();
  const exchange x = send(packet(0xc07f, {9, 16, 0, 0, 0, 1, 1, 21, 0, 21}, {}));
  EXPECT_EQ(x.out[2], 0);
  // Status word n sits at reply word 12 + n, so the version, word 9, is found at 21.
  EXPECT_EQ(x.out[21], 0x201);
  EXPECT_EQ(x.out[14], 384);  // words per frame
  EXPECT_EQ(x.out[29], 2);    // acmod
}

TEST(Ac3encTestMode, UnknownVariablesAndTestsAreRefused) {
  EXPECT_EQ(send(packet(0x8000 | 60, {1, 16, 0, 0, 0, 1, 1, 1, 0, 1}, {7})).out[2], 2);
  EXPECT_STREQ(ac3enc_last_error(), "Unknown write variable in test mode.");
  // Slot 32 is readable only as type 2; with type 0 it goes through lookup, which has no entry for
  // it.
  EXPECT_EQ(send(packet(0xc000 | 32, {1, 16, 0, 0, 0, 1, 1, 1, 0, 1})).out[2], 2);
  EXPECT_STREQ(ac3enc_last_error(), "Test mode attempt to access reserved data variable.");
  EXPECT_EQ(send(packet(0x4000, {})).out[2], 2);
  EXPECT_STREQ(ac3enc_last_error(), "Illegal test number for test mode.");
  auto bad = packet(0xc003, {1, 1, 0, 0, 0, 1, 6, 2, 0, 12});
  // Word 13 is the CRC of a packet without payload, so one flipped bit there spoils the check and
  // nothing else.
  bad[13] ^= 1;
  EXPECT_EQ(send(bad).out[2], 2);
  EXPECT_STREQ(ac3enc_last_error(), "Test packet crc failed");
}

struct range_case {
  const char* name;
  uint16_t cmd;
  std::vector<uint16_t> fields;
};

class Ac3encTestModeRange : public ::testing::TestWithParam<range_case> {};

TEST_P(Ac3encTestModeRange, OutsideTheVariableIsRefused) {
  encode_one_frame();
  // A full copy, to show that a refused packet leaves the coefficients as they were.
  const auto before = ac3e::st().coef;
  const auto& c = GetParam();
  // Only write commands, with top bits 10, carry a payload. Eight words are more than the four
  // 16-bit items need, so the refusal cannot be due to missing data.
  std::vector<uint16_t> payload(c.cmd & 0x8000 && !(c.cmd & 0x4000) ? 8 : 0, 0xffff);
  const exchange x = send(packet(c.cmd, c.fields, payload));
  EXPECT_EQ(x.out[2], 2);
  EXPECT_STREQ(ac3enc_last_error(), "Test mode element range outside its variable.");
  EXPECT_TRUE(before == ac3e::st().coef);
}

// Each case breaks the range in its own way: 10 + 4 items pass the 12 flags, 60000 * 256 * 2 lies
// far beyond the coefficients, block 9 must be stopped before exp_map is indexed, and 380 + 8
// passes the 384 words of the frame.
INSTANTIATE_TEST_SUITE_P(
    Packets, Ac3encTestModeRange,
    ::testing::Values(
        range_case{"read_offset", 0xc003, {1, 1, 0, 0, 5000, 1, 6, 2, 0, 12}},
        range_case{"read_run_past_end", 0xc003, {1, 16, 0, 0, 10, 1, 6, 2, 0, 4}},
        range_case{"write_block_index", 0x8000 | 40, {1, 16, 60000, 0, 0, 1, 2, 256, 1, 4}},
        range_case{"write_expmap_block", 0x888f, {1, 16, 9, 0, 0, 1, 1, 253, 0, 4}},
        range_case{"read_frame_past_end", 0xc000 | 32, {1, 16, 0, 0, 380, 1, 1, 1, 2, 8}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// Coded lengths and strategy codes are state a test packet can write: stages that index with
// them stay inside their arrays whatever the values (the sanitizer build checks the reach).
TEST(Ac3encTestMode, WrittenLengthsAndStrategiesStayInsideTheArrays) {
  encode_one_frame();
  ac3e::state& s = ac3e::st();
  struct bad {
    int16_t endmant, strategy;
  };
  // Coded lengths above and below the valid range are paired with strategy codes that include 7
  // and -2.
  for (const bad v : {bad{4000, 1}, bad{256, 7}, bad{-5, 3}, bad{0, -2}}) {
    for (auto& row : s.endmant) row.fill(v.endmant);
    for (auto& row : s.chexpstr) row.fill(v.strategy);
    // Cleared for each pair, so a failure in one pass does not carry over into the next.
    s.failed = false;
    ac3e::ac3enc_extract_exps();
    ac3e::dfpe();
    ac3e::ac3enc_calc_masks();
    for (int b = 0; b < ac3e::kBlocks; ++b) {
      ac3e::ac3enc_denorm_mants(b);
      ac3e::ac3enc_format_exps_block(b);
      ac3e::ac3enc_quantize_block(b);
    }
    // 24 is the largest exponent AC-3 can code.
    for (const auto& row : s.rawexp)
      for (const auto& e : row)
        for (int16_t x : e) EXPECT_LE(x, 24) << v.endmant;
  }
  // Discards the extreme values, which would otherwise remain in the shared state for later tests.
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
}

}  // namespace
}  // namespace codec
