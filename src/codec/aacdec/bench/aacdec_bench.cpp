// Decoding speed of the AAC decoder beside ffmpeg: 60 s of stereo AAC-LC made by sox and
// ffmpeg, and the same audio as HE-AAC from the library's own encoder in stereo (the low-power
// SBR routines) and in mono (the complex ones), each decoded by the library and by
// `ffmpeg -threads 1` to PCM in the same run; the ratio of CPU times (ours / ffmpeg) should not
// exceed 1. AACDEC_BENCH_HE_ONLY=1 skips the AAC-LC stream; AACDEC_BENCH_PROFILE=<bench name>
// runs only our decoder on that one stream, twenty times, and prints its best time (for a
// profiler, or to compare two builds run in turns).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/sbr/sbrdec.h"
#include "src/codec/testutil/codec_test_util.h"
#include "tools/acodec/acodec_encode.h"
#include "tests/support/bench_cpu.h"

namespace {

// The decoder's output (one bit of headroom: full scale 2^30) rounded to 16 bits:
// (2x + 2^15) >> 16 saturated, which is ((x >> 1) + 2^13) >> 14 without leaving 32 bits.
inline int16_t pcm16(int32_t x) {
  const int32_t v = ((x >> 1) + 0x2000) >> 14;
  return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}
void to_pcm16_stereo(const int32_t* __restrict l, const int32_t* __restrict r, int16_t* __restrict out, int n) {
  for (int i = 0; i < n; ++i) out[2 * i] = pcm16(l[i]), out[2 * i + 1] = pcm16(r[i]);
}
void to_pcm16_mono(const int32_t* __restrict x, int16_t* __restrict out, int n) {
  for (int i = 0; i < n; ++i) out[i] = pcm16(x[i]);
}

// The library's own work on a whole stream: every frame decoded and rounded to 16-bit
// interleaved PCM into one frame buffer, as ffmpeg writes its PCM to /dev/null. The test
// helper's growing vector of the whole output is not part of a decoder's cost. Returns the
// sample count; *sum keeps the output alive.
long decode_to_pcm16(const std::vector<uint8_t>& data, uint32_t* sum) {
  using namespace codec;
  static aacdec_ext_t ext;
  static std::array<int32_t, 4 * aacdec_frame_samples> pcm;
  static std::array<int16_t, 4 * aacdec_frame_samples> out;
  bitrd_t rd;
  bitrd_init_linear(&rd, data.data(), uint32_t(data.size() * 8));
  aacdec_state_t* st = aacdec_setup(AACDEC_TRANSPORT_ADTS, 0, &rd, &ext, pcm.data());
  aacdec_set_end_of_stream(st, true);
  uint8_t sync = 0, ch_mode = 0;
  int32_t latm_len = 0, profile = 0, frame_len = 0, rate = 0, nch = 0;
  long samples = 0;
  uint32_t acc = 0;
  sbrdec_t* sbr = nullptr;
  bool sbr_dropped = false;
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
    if (!sbr && !sbr_dropped && ext.count > 0) {
      sbr = sbrdec_open(rate, aacdec_frame_samples, 0, nch == 1 ? 1 : 0);  // as the camera opens it
      sbr_dropped = !sbr;
    }
    int len = aacdec_frame_samples;
    if (sbr) {
      if (sbrdec_apply(sbr, &ext, pcm.data(), &nch, 0, 0, rc == 0) == 2) {
        sbr = nullptr;
        sbr_dropped = true;
      } else {
        len = 2 * aacdec_frame_samples;
      }
    }
    const int channels = nch < 1 ? 1 : nch > 2 ? 2 : nch;
    if (channels == 2) to_pcm16_stereo(pcm.data(), pcm.data() + len, out.data(), len);
    else to_pcm16_mono(pcm.data(), out.data(), len);
    for (int i = 0; i < channels * len; i += 97) acc += uint16_t(out[std::size_t(i)]);
    samples += channels * len;
  }
  *sum = acc;
  return samples;
}

// Rounds per stream: enough that a machine busy with other work still leaves a quiet one (the
// ratios sit far below their target, so one quiet round of each side decides it).
constexpr int kRounds = 3;

// Best of kRounds CPU times of our decoder and of ffmpeg's on one stream, the two runs
// interleaved so that a busy spell of the machine hits both; prints its BENCH line.
bool bench_stream(const char* name, const std::string& enc, const std::vector<uint8_t>& data) {
  using namespace codec;
  // AACDEC_BENCH_PROFILE=name: only our decoder, many times over, for a profiler.
  if (const char* only = std::getenv("AACDEC_BENCH_PROFILE")) {
    if (std::string(only) != name) return true;
    uint32_t sum = 0;
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
      const double t0 = cpu_seconds(RUSAGE_SELF);
      decode_to_pcm16(data, &sum);
      best = std::min(best, cpu_seconds(RUSAGE_SELF) - t0);
    }
    std::printf("profiled %s: best %.4f s (sum %08x)\n", name, best, sum);
    return true;
  }
  double best_ours = 1e9, best_ref = 1e9;
  long samples = 0;
  uint32_t sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double t0 = cpu_seconds(RUSAGE_SELF);
    samples = decode_to_pcm16(data, &sum);
    const double t1 = cpu_seconds(RUSAGE_SELF);
    best_ours = std::min(best_ours, t1 - t0);
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -i " + enc + " -f s16le /dev/null");
    const double c1 = cpu_seconds(RUSAGE_CHILDREN);
    best_ref = std::min(best_ref, c1 - c0);
  }
  // The helper's decode of the same stream must agree: the loop above skips nothing.
  if (long(test::decode_stream(data, AACDEC_TRANSPORT_ADTS).pcm.size()) != samples) {
    std::printf("BENCH %s: sample count differs from the reference loop: missed\n", name);
    return false;
  }
  const double ratio = best_ours / best_ref;
  std::printf("decoded %ld samples (sum %08x)\n", samples, sum);
  std::printf("BENCH %s: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= 1.00: %s\n", name,
              best_ours, best_ref, ratio, ratio <= 1.0 ? "held" : "missed");
  return true;
}


// One HE-AAC stream from the library's own encoder at `bitrate`, written to `out` and benched.
bool bench_he(const char* name, const std::string& wav, const std::string& out, int bitrate) {
  using namespace codec;
  acodec::pcm_in pcm;
  std::string err;
  std::vector<uint8_t> data;
  const acodec::encoder* he_enc = nullptr;
  for (const auto& e : acodec::acodec_encoders())
    if (std::string(e.name) == "he-aac") he_enc = &e;
  if (!he_enc || acodec::acodec_read_wav(test::read_file(wav), &pcm, &err) != 0 ||
      he_enc->encode(pcm, acodec::encode_opts{bitrate, ""}, &data, &err) != 0) {
    std::printf("BENCH %s: setup failed (%s): missed\n", name, err.c_str());
    return false;
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return bench_stream(name, out, data);
}

}  // namespace

int main() {
  using namespace codec;
  const std::string dir = test::scratch_dir("bench");
  const std::string wav = dir + "/in.wav", enc = dir + "/in.aac", he = dir + "/he.aac";
  if (test::run("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 60 pinknoise synth 60 sine amod 0.3 "
                "gain -6 2>/dev/null") != 0 ||
      test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -b:a 128k " + enc) != 0) {
    std::printf("BENCH aacdec_60s_cpu: setup failed (sox/ffmpeg missing): missed\n");
    return 1;
  }
  bool ok = std::getenv("AACDEC_BENCH_HE_ONLY") ? true : bench_stream("aacdec_60s_cpu", enc, test::read_file(enc));
  // HE-AAC: nothing in the distribution encodes it; the library's own encoder makes the streams.
  // The stereo stream's two-channel core takes the low-power SBR routines, the mono one the
  // complex (high-quality) routines.
  const std::string mono_wav = dir + "/mono.wav", he_mono = dir + "/he_mono.aac";
  if (test::run("sox -R " + wav + " -c 1 " + mono_wav + " 2>/dev/null") != 0) {
    std::printf("BENCH heaac_mono_60s_cpu: setup failed (sox): missed\n");
    ok = false;
  }
  ok = bench_he("heaac_60s_cpu", wav, he, 64000) && ok;
  ok = bench_he("heaac_mono_60s_cpu", mono_wav, he_mono, 48000) && ok;
  test::run("rm -rf '" + dir + "'");
  return ok ? 0 : 1;
}
