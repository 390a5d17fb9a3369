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

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace {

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
  for (int round = 0; round < 3; ++round) {
    const double t0 = cpu_seconds(RUSAGE_SELF);
    const auto d = test::decode_stream(data, AACDEC_TRANSPORT_ADTS);
    const double t1 = cpu_seconds(RUSAGE_SELF);
    samples = long(d.pcm.size());
    best_ours = std::min(best_ours, t1 - t0);
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -i " + enc + " -f s16le /dev/null");
    const double c1 = cpu_seconds(RUSAGE_CHILDREN);
    best_ref = std::min(best_ref, c1 - c0);
  }
  test::run("rm -rf '" + dir + "'");
  const double ratio = best_ours / best_ref;
  std::printf("decoded %ld samples\n", samples);
  std::printf("BENCH aacdec_60s_cpu: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= 1.00: %s\n",
              best_ours, best_ref, ratio, ratio <= 1.0 ? "held" : "missed");
  return 0;
}
