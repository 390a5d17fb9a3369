// The rate over ten seconds in all three modes at every input rate, with the bit rates the
// camera and the other tests use and the lowest each mode accepts: within 2 % of the target with
// the headers counted, no raw data block above the standard's largest, and every stream accepted
// by ffmpeg (CRC checks and explode on), faad and our own decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace aacenc_rate_test {

struct rate_case {
  int mode, rate, channels;
  int32_t bit_rate;
};

// Noise under a tone: a steady demand that keeps the reservoir busy all the way.
std::vector<int16_t> busy_signal(int rate, int channels) {
  auto pcm = test::noise_pcm(rate, channels, 10, 5000, 7);
  const auto tone = test::sine_pcm(rate, channels, 10, 660, 6000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((pcm[i] + tone[i]) / 2);
  return pcm;
}

// The core alone with an extension payload in every frame, as the SBR modes hand it over: the
// payload is paid out of the frame's bits, so the rate holds however large a share it takes,
// and the reservoir is not spent to make up for it.
TEST(AacencCoreRate, ExtensionPayloadIsPaidOutOfTheFrame) {
  constexpr int32_t k_rate = 24000, k_bit_rate = 14000, k_header = 56;
  const auto pcm = busy_signal(k_rate, 1);
  for (int32_t payload_bytes : {0, 20, 50}) {
    SCOPED_TRACE(payload_bytes);
    auto core = std::make_unique<aacenc_core_t>();
    std::vector<uint32_t> sa(AACENC_SCRATCH_A_WORDS), sb(AACENC_SCRATCH_B_WORDS_SBR);
    ASSERT_EQ(aacenc_core_open(core.get(), k_rate, k_bit_rate, 1, 1, 6000, 1, 0, sa.data(), sb.data()), 0);
    const std::vector<uint8_t> payload(std::size_t(payload_bytes), 0);  // extension type 0: fill
    std::vector<uint8_t> out(AACENC_OUT_CAPACITY);
    std::vector<int16_t> frame(2 * AACENC_FRAME);
    int64_t total = 0;
    int32_t lowest = core->el_bits[0].size;
    const std::size_t n_frames = pcm.size() / AACENC_FRAME;
    for (std::size_t f = 0; f < n_frames; ++f) {
      for (std::size_t i = 0; i < AACENC_FRAME; ++i) frame[2 * i] = pcm[f * AACENC_FRAME + i];
      core->ext_payload = payload_bytes > 0 ? payload.data() : nullptr;
      core->ext_bytes = payload_bytes;
      uint32_t bytes = 0;
      ASSERT_EQ(aacenc_core_encode(core.get(), frame.data(), out.data(), 0, &bytes, k_header), 0);
      total += 8 * int64_t(bytes) + k_header;
      if (f > n_frames / 2) lowest = std::min(lowest, core->el_bits[0].level);
    }
    const double seconds = double(n_frames) * AACENC_FRAME / k_rate;
    EXPECT_NEAR(double(total) / seconds / k_bit_rate, 1.0, 0.02);
    // Settled, the reservoir keeps a good part of its bits for the frames that need them.
    EXPECT_GT(lowest, core->el_bits[0].size / 5);
  }
}

class AacencModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = test::scratch_dir("aacenc_rate"); }
  static void TearDownTestSuite() { test::run("rm -rf '" + dir_ + "'"); }
  static std::string dir_;
};
std::string AacencModes::dir_;

TEST_F(AacencModes, TenSecondsHoldTheRateInEveryMode) {
  std::vector<rate_case> cases;
  for (int rate : {32000, 44100, 48000}) {
    cases.push_back({AACENC_MODE_LC, rate, 2, 128000});
    cases.push_back({AACENC_MODE_LC, rate, 1, 64000});
    cases.push_back({AACENC_MODE_LC, rate, 2, 32000});
    cases.push_back({AACENC_MODE_HE, rate, 2, 64000});
    cases.push_back({AACENC_MODE_HE, rate, 1, 24000});
    cases.push_back({AACENC_MODE_HE, rate, 1, 14000});
    cases.push_back({AACENC_MODE_HE_PS, rate, 2, 32000});
    cases.push_back({AACENC_MODE_HE_PS, rate, 2, 16000});
  }
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(c.mode) + "_" + std::to_string(c.rate) + "_" +
                             std::to_string(c.channels) + "_" + std::to_string(c.bit_rate);
    SCOPED_TRACE(name);
    ASSERT_EQ(aacenc_check_params(c.rate, c.channels, c.bit_rate, c.mode), 0);
    const auto r = test::aacenc_encode_pcm(busy_signal(c.rate, c.channels), c.rate, c.channels, c.bit_rate, 2, 1,
                                           c.mode);
    ASSERT_GT(r.frames, 0);
    const int core_ch = c.mode == AACENC_MODE_HE_PS ? 1 : c.channels;
    for (uint32_t b : r.frame_bytes) EXPECT_LE(int(b) - 7, 6144 / 8 * core_ch);
    const double seconds = r.frames * (c.mode == AACENC_MODE_LC ? 1024.0 : 2048.0) / c.rate;
    const double ratio = double(r.stream.size()) * 8.0 / seconds / c.bit_rate;
    EXPECT_NEAR(ratio, 1.0, 0.02);
    std::printf("rate %-22s %.4f\n", name.c_str(), ratio);
    const std::string path = dir_ + "/" + name + ".aac";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(r.stream.data(), 1, r.stream.size(), f);
    std::fclose(f);
    EXPECT_EQ(test::ffmpeg_complaints(path), "");
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_ADTS);
    EXPECT_EQ(d.rate, c.rate);
    for (int code : d.codes) EXPECT_EQ(code, 0);
  }
}

}  // namespace aacenc_rate_test
}  // namespace codec
