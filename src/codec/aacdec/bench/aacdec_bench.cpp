// Decoding speed of the AAC decoder beside ffmpeg: 60 s of stereo AAC-LC made by sox and
// ffmpeg, decoded by the library and by `ffmpeg -threads 1` to PCM in the same run; the ratio
// of CPU times (ours / ffmpeg) should not exceed 1.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace {

// The library's own work on a whole stream: every frame decoded and rounded to 16-bit
// interleaved PCM into one frame buffer, as ffmpeg writes its PCM to /dev/null. The test
// helper's growing vector of the whole output is not part of a decoder's cost. Returns the
// sample count; *sum keeps the output alive.
long decode_to_pcm16(const std::vector<uint8_t>& data, uint32_t* sum) {
  using namespace codec;
  static aacdec_ext_t ext;
  static std::array<int32_t, 2 * aacdec_frame_samples> pcm;
  static std::array<int16_t, 2 * aacdec_frame_samples> out;
  bitrd_t rd;
  bitrd_init_linear(&rd, data.data(), uint32_t(data.size() * 8));
  aacdec_state_t* st = aacdec_setup(AACDEC_TRANSPORT_ADTS, 0, &rd, &ext, pcm.data());
  aacdec_set_end_of_stream(st, true);
  uint8_t sync = 0, ch_mode = 0;
  int32_t latm_len = 0, profile = 0, frame_len = 0, rate = 0, nch = 0;
  long samples = 0;
  uint32_t acc = 0;
  for (int guard = 0; rd.remaining > 16 && guard < 1000000; ++guard) {
    const uint8_t before = sync;
    const int32_t frames = aacdec_frame_count();
    int32_t blocks = 0;
    ext.count = 0;
    const int rc = aacdec_decode_frame(st, &blocks, &sync, &latm_len, &profile, &frame_len, &rate,
                                       &nch, &ch_mode, 1);
    if (before != 4) {
      if (rc) break;
      continue;
    }
    if (aacdec_frame_count() == frames) {
      if (rc == AACDEC_ERR_NO_DATA) break;
      sync = 0;
      continue;
    }
    const int channels = nch < 1 ? 1 : nch > 2 ? 2 : nch;
    for (int n = 0; n < aacdec_frame_samples; ++n)
      for (int c = 0; c < channels; ++c) {
        int64_t v = int64_t(pcm[std::size_t(aacdec_frame_samples * c + n)]) * 2 + 0x8000;
        v = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
        out[std::size_t(channels * n + c)] = int16_t(int32_t(v) >> 16);
      }
    for (int i = 0; i < channels * aacdec_frame_samples; i += 97) acc += uint16_t(out[std::size_t(i)]);
    samples += channels * aacdec_frame_samples;
  }
  *sum = acc;
  return samples;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main() {
  using namespace codec;
  const std::string dir = test::scratch_dir("bench");
  const std::string wav = dir + "/in.wav", enc = dir + "/in.aac";
  if (test::run("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 60 pinknoise synth 60 sine amod 0.3 "
                "gain -6 2>/dev/null") != 0 ||
      test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -b:a 128k " + enc) != 0) {
    std::printf("BENCH aacdec_60s: setup failed (sox/ffmpeg missing)\n");
    return 1;
  }
  const auto data = test::read_file(enc);
  double best_ours = 1e9, best_ref = 1e9;
  long samples = 0;
  uint32_t sum = 0;
  for (int round = 0; round < 3; ++round) {
    const double t0 = cpu_seconds(RUSAGE_SELF);
    samples = decode_to_pcm16(data, &sum);
    const double t1 = cpu_seconds(RUSAGE_SELF);
    best_ours = std::min(best_ours, t1 - t0);
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -i " + enc + " -f s16le /dev/null");
    const double c1 = cpu_seconds(RUSAGE_CHILDREN);
    best_ref = std::min(best_ref, c1 - c0);
  }
  test::run("rm -rf '" + dir + "'");
  const double ratio = best_ours / best_ref;
  // The helper's decode of the same stream must agree: the loop above skips nothing.
  if (long(test::decode_stream(data, AACDEC_TRANSPORT_ADTS).pcm.size()) != samples) {
    std::printf("BENCH aacdec_60s_cpu: sample count differs from the reference loop\n");
    return 1;
  }
  std::printf("decoded %ld samples (sum %08x)\n", samples, sum);
  std::printf("BENCH aacdec_60s_cpu: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= 1.00: %s\n",
              best_ours, best_ref, ratio, ratio <= 1.0 ? "held" : "missed");
  return 0;
}
