/*
 * Runs a whole PCM signal through the encoder and supplies matching input and measurements. The
 * encode sizes and opens the encoder, sets up one transport, then loops over frames, appending the
 * bytes of each to the stream and recording their count. The generators return interleaved 16-bit
 * samples that can be encoded, written as WAV or used as the reference for the SNR search. No
 * state survives a call, and failure shows only as an empty result, a missing file or an SNR of
 * -1000.
 */
#include "src/codec/aacenc/aacenc_test_util.h"

#include <cmath>
#include <cstdio>

#include "src/codec/aacenc/aacenc.h"

namespace codec::test {

enc_result aacenc_encode_pcm(const std::vector<int16_t>& pcm, int rate, int channels,
                             int32_t bit_rate, int format, int tns, int mode) {
  enc_result res;
  aacenc_mem_size_t sz{};
  if (aacenc_get_mem_size(&sz, rate, channels, bit_rate, mode) != 0) return res;
  // The handle only points into these vectors, so they must outlive every call that uses h.
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  if (aacenc_open(&h, rate, channels, bit_rate, mode, 0, tns, 0) != 0) return res;
  // The SBR modes take 2048 input samples a frame; the core and its header run at half the rate.
  const std::size_t len = mode == AACENC_MODE_LC ? 1024 : 2048;
  const int core_rate = mode == AACENC_MODE_LC ? rate : rate / 2;
  const int core_ch = mode == AACENC_MODE_HE_PS ? 1 : channels;
  aacenc_transport_t tp{};
  if (format == 4) {
    aacenc_latm_cfg_t c{};
    c.in_band_config = 1;
    c.repetition_ms = 500;
    aacenc_latm_init_asc(&c.asc, core_rate, core_ch);
    aacenc_tp_init_latm(&tp, &c);
  } else {
    aacenc_adts_cfg_t c{1, 1, 1, uint8_t(aacenc_sf_index(core_rate)), 0, uint8_t(core_ch), 0, 0};
    aacenc_tp_init_adts(&tp, &c);
  }
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  // The frame is always two interleaved channels; c % channels below copies a mono sample into
  // both.
  std::vector<int16_t> frame(2 * len);
  const std::size_t n_in = pcm.size() / std::size_t(channels);
  // Rounds up to whole frames before adding the two silent ones: 3000 samples at 1024 a frame give
  // 3 + 2 = 5.
  const std::size_t n_frames = (n_in + len - 1) / len + 2;
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t s = f * len + i;
      for (int c = 0; c < 2; ++c)
        frame[2 * i + std::size_t(c)] = s < n_in ? pcm[s * std::size_t(channels) + std::size_t(c % channels)] : 0;
    }
    // Each frame starts again at the front of buf, so its bytes must be copied out before the next
    // pass.
    aacenc_out_t o{buf.data(), 0, 0, 0};
    aacenc_tp_begin_frame(&tp, &o);
    const int32_t maxp = aacenc_tp_max_payload_bits(&tp);
    const int32_t hb = aacenc_tp_header_bits(&tp);
    aacenc_encode_frame(&h, frame.data(), &o, hb, maxp);
    aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, aacenc_get_buffer_fullness(&h), &o);
    // The end is rounded up to a whole byte, so an end_bit of 1001 with start_bit 0 copies 126
    // bytes. frame_bytes uses the same rounding and therefore adds up to the stream size.
    res.stream.insert(res.stream.end(), buf.begin() + o.start_bit / 8, buf.begin() + (o.end_bit + 7) / 8);
    res.frame_bytes.push_back((o.end_bit + 7) / 8 - o.start_bit / 8);
    ++res.frames;
  }
  return res;
}

std::vector<int16_t> sine_pcm(int rate, int channels, double seconds, double freq, double amp) {
  const std::size_t n = std::size_t(seconds * rate);
  std::vector<int16_t> v(n * std::size_t(channels));
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * std::size_t(channels) + std::size_t(c)] =
          int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i) / rate)));
  return v;
}

std::vector<int16_t> noise_pcm(int rate, int channels, double seconds, double amp, uint32_t seed) {
  const std::size_t n = std::size_t(seconds * rate) * std::size_t(channels);
  std::vector<int16_t> v(n);
  uint32_t x = seed;
  for (auto& s : v) {
    // A linear congruential generator modulo 2^32, so a seed always gives the same signal. Its low
    // bits have short periods, hence the next line takes the upper 24 and maps them to -1 up to
    // just below 1.
    x = x * 1664525u + 1013904223u;
    s = int16_t(std::lround(amp * ((double(x >> 8) / double(1 << 24)) * 2 - 1)));
  }
  return v;
}

void write_wav(const std::string& path, const std::vector<int16_t>& pcm, int rate, int channels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  const uint32_t data = uint32_t(pcm.size() * 2);
  auto le32 = [&](uint32_t v) { uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; std::fwrite(b, 1, 4, f); };
  auto le16 = [&](uint32_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; std::fwrite(b, 1, 2, f); };
  // The RIFF size counts what follows it: 4 bytes of form type, 24 of format chunk and 8 of data
  // header make 36.
  std::fwrite("RIFF", 1, 4, f); le32(36 + data); std::fwrite("WAVEfmt ", 1, 8, f);
  le32(16); le16(1); le16(uint32_t(channels)); le32(uint32_t(rate)); le32(uint32_t(rate * channels * 2));
  le16(uint32_t(channels * 2)); le16(16);
  std::fwrite("data", 1, 4, f); le32(data);
  for (int16_t s : pcm) le16(uint16_t(s));
  std::fclose(f);
}

double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, int channels,
              int ch, int max_delay) {
  const std::size_t nref = ref.size() / std::size_t(channels);
  const std::size_t start = nref / 4, len = nref / 2;
  double best = -1000;
  for (int d = 0; d <= max_delay; ++d) {
    // A larger delay needs even more decoded samples, so the search can end here.
    if ((start + std::size_t(d) + len) * std::size_t(channels) > dec.size()) break;
    double sig = 0, err = 0;
    for (std::size_t i = start; i < start + len; ++i) {
      const double a = ref[i * std::size_t(channels) + std::size_t(ch)];
      const double b = dec[(i + std::size_t(d)) * std::size_t(channels) + std::size_t(ch)];
      sig += a * a;
      err += (a - b) * (a - b);
      if (i > start + 4096 && err > sig) break;  // not this delay
    }
    // An abandoned delay has err above sig and is rejected here, as is a silent reference. The
    // floor on err keeps an exact match finite.
    if (err <= sig && sig > 0) best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-9)));
  }
  return best;
}

}  // namespace codec::test
