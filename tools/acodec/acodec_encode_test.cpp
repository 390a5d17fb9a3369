/*
 * Checks the WAV reader and the AAC encoder rows on input built in memory. A helper writes WAV
 * images whose claimed data length can differ from the bytes present, so the reader also meets
 * damaged ones. The encoder tests feed constant samples and look at return codes, output size and
 * the first ADTS header bytes, not at sound quality.
 */
#include "tools/acodec/acodec_encode.h"

#include <gtest/gtest.h>

#include <cstring>

namespace acodec {
namespace acodec_encode_test {

// data_len is what the data chunk claims, data_have the number of zero bytes that really follow.
// Byte rate and block align assume two bytes a sample, whatever bits says.
std::vector<uint8_t> wav(uint16_t fmt, uint16_t ch, uint16_t bits, uint32_t data_len, std::size_t data_have) {
  std::vector<uint8_t> d(44 + data_have, 0);
  auto put32 = [&](std::size_t o, uint32_t v) { for (int i = 0; i < 4; ++i) d[o + std::size_t(i)] = uint8_t(v >> (8 * i)); };
  auto put16 = [&](std::size_t o, uint16_t v) { d[o] = uint8_t(v); d[o + 1] = uint8_t(v >> 8); };
  std::memcpy(&d[0], "RIFF", 4); put32(4, uint32_t(d.size() - 8)); std::memcpy(&d[8], "WAVEfmt ", 8);
  put32(16, 16); put16(20, fmt); put16(22, ch); put32(24, 48000); put32(28, 48000u * ch * 2);
  put16(32, uint16_t(ch * 2)); put16(34, bits); std::memcpy(&d[36], "data", 4); put32(40, data_len);
  return d;
}

TEST(AcodecEncode, WavInputChecked) {
  pcm_in p;
  std::string err;
  EXPECT_EQ(acodec_read_wav(wav(1, 2, 16, 8, 8), &p, &err), 0);
  EXPECT_EQ(p.samples.size(), 4u);
  // A data chunk that claims more than the file holds is read to the end of the file.
  EXPECT_EQ(acodec_read_wav(wav(1, 1, 16, 0xfffffff0u, 6), &p, &err), 0);
  // Six bytes present make three 16-bit mono samples.
  EXPECT_EQ(p.samples.size(), 3u);
  EXPECT_NE(acodec_read_wav(wav(1, 9, 16, 8, 8), &p, &err), 0);
  EXPECT_NE(acodec_read_wav(wav(1, 2, 12, 8, 8), &p, &err), 0);
  EXPECT_NE(acodec_read_wav(std::vector<uint8_t>(10, 0), &p, &err), 0);
  // Overwriting the chunk id at offset 36 leaves a good fmt chunk but no data chunk.
  auto broken = wav(1, 2, 16, 8, 8);
  std::memcpy(&broken[36], "junk", 4);
  EXPECT_NE(acodec_read_wav(broken, &p, &err), 0);
}

TEST(AcodecEncode, AacRowEncodes) {
  ASSERT_FALSE(acodec_encoders().empty());
  // Interleaved stereo: 48000 values are 24000 frames, half a second.
  pcm_in p{48000, 2, std::vector<int32_t>(48000, 100 << 16)};
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_EQ(acodec_encode_aac(p, {128000, ""}, &out, &err), 0);
  ASSERT_GT(out.size(), 7u);
  EXPECT_EQ(out[0], 0xff);
  out.clear();
  EXPECT_NE(acodec_encode_aac(p, {1000, ""}, &out, &err), 0);
  EXPECT_NE(acodec_encode_aac(p, {128000, "mp4"}, &out, &err), 0);
  pcm_in three{48000, 3, std::vector<int32_t>(48000 * 3, 0)};
  EXPECT_NE(acodec_encode_aac(three, {128000, ""}, &out, &err), 0);
}

TEST(AcodecEncode, HeRowsEncodeAtTheCoreRate) {
  pcm_in p{48000, 2, std::vector<int32_t>(2 * 48000, 100 << 16)};
  for (const char* name : {"he-aac", "he-aac-v2"}) {
    const encoder* e = nullptr;
    for (const auto& row : acodec_encoders())
      if (std::string(row.name) == name) e = &row;
    ASSERT_NE(e, nullptr) << name;
    std::vector<uint8_t> out;
    std::string err;
    ASSERT_EQ(e->encode(p, {32000, ""}, &out, &err), 0) << err;
    ASSERT_GT(out.size(), 7u);
    EXPECT_EQ(out[0], 0xff);
    // Bits 2 to 5 of the third ADTS byte are the sampling-frequency index.
    EXPECT_EQ((out[2] >> 2) & 15, 6);  // 24000 Hz: the core runs at half the input rate
    out.clear();
    EXPECT_NE(e->encode(p, {200000, ""}, &out, &err), 0);
  }
}

}  // namespace acodec_encode_test
}  // namespace acodec
