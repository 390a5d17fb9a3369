// The encode path of acodec: WAV input, the encoder table, and the AAC encoder's frame loop in
// the calling order of its library (transport begin, header bits, encode, fullness, end).
#include "tools/acodec/acodec_encode.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "src/codec/aacenc/aacenc.h"

namespace acodec {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

int encode_he(const pcm_in& in, const encode_args& args, std::vector<uint8_t>* out, std::string* err) {
  return acodec_encode_aac_mode(in, args, codec::AACENC_MODE_HE, out, err);
}

int encode_he_v2(const pcm_in& in, const encode_args& args, std::vector<uint8_t>* out, std::string* err) {
  return acodec_encode_aac_mode(in, args, codec::AACENC_MODE_HE_PS, out, err);
}

constexpr encoder k_encoders[] = {
    {"aac", acodec_encode_aac},
    {"he-aac", encode_he},
    {"he-aac-v2", encode_he_v2},
};

}  // namespace

std::span<const encoder> acodec_encoders() { return k_encoders; }

bool acodec_read_wav(std::span<const uint8_t> d, pcm_in* out, std::string* err) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
    *err = "not a WAV file";
    return false;
  }
  std::size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= d.size()) {
    const uint32_t len = le32(&d[pos + 4]);
    const std::size_t body = pos + 8;
    const std::size_t avail = std::min<std::size_t>(len, d.size() - body);
    if (std::memcmp(&d[pos], "fmt ", 4) == 0 && avail >= 16) {
      const uint16_t fmt = le16(&d[body]), bits = le16(&d[body + 14]);
      out->channels = le16(&d[body + 2]);
      out->rate = int(le32(&d[body + 4]));
      if ((fmt != 1 && fmt != 0xfffe) || bits != 16 || out->channels < 1 || out->channels > 2) {
        *err = "only 16-bit PCM with one or two channels is supported";
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(&d[pos], "data", 4) == 0 && have_fmt) {
      out->samples.resize(avail / 2);
      for (std::size_t i = 0; i < out->samples.size(); ++i) out->samples[i] = int16_t(le16(&d[body + 2 * i]));
      return true;
    }
    pos = body + len + (len & 1);
  }
  *err = "WAV file without fmt or data chunk";
  return false;
}

int acodec_encode_aac(const pcm_in& in, const encode_args& args, std::vector<uint8_t>* out,
                      std::string* err) {
  return acodec_encode_aac_mode(in, args, codec::AACENC_MODE_LC, out, err);
}

int acodec_encode_aac_mode(const pcm_in& in, const encode_args& args, int mode,
                           std::vector<uint8_t>* out, std::string* err) {
  using namespace codec;
  const bool sbr = mode != AACENC_MODE_LC;
  const int core_rate = sbr ? in.rate / 2 : in.rate;
  const int core_channels = mode == AACENC_MODE_HE_PS ? 1 : in.channels;
  const std::size_t frame_len = sbr ? 2048 : 1024;
  aacenc_mem_size_t sz{};
  if (int r = aacenc_get_mem_size(&sz, in.rate, in.channels, args.bit_rate, mode); r != 0) {
    *err = "parameters refused (code " + std::to_string(r) + ")";
    return r;
  }
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  if (int r = aacenc_open(&h, in.rate, in.channels, args.bit_rate, mode, 0, 1, 0); r != 0) {
    *err = "open failed (code " + std::to_string(r) + ")";
    return r;
  }
  aacenc_transport_t tp{};
  if (args.format == "latm") {
    aacenc_latm_cfg_t c{};
    c.in_band_config = 1;
    c.repetition_ms = 500;
    aacenc_latm_init_asc(&c.asc, core_rate, core_channels);
    aacenc_tp_init_latm(&tp, &c);
  } else if (args.format.empty() || args.format == "adts") {
    aacenc_adts_cfg_t c{1, 1, 1, uint8_t(aacenc_sf_index(core_rate)), 0, uint8_t(core_channels), 0, 0};
    aacenc_tp_init_adts(&tp, &c);
  } else {
    *err = "unknown format " + args.format;
    return 1;
  }
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  std::vector<int16_t> frame(2 * frame_len);
  const std::size_t frames_in = in.samples.size() / std::size_t(in.channels);
  // The encoder delays its input by two frames: feed two frames of silence at the end.
  const std::size_t n_frames = (frames_in + frame_len - 1) / frame_len + 2;
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (std::size_t i = 0; i < frame_len; ++i) {
      const std::size_t s = f * frame_len + i;
      for (int c = 0; c < 2; ++c)
        frame[2 * i + std::size_t(c)] =
            s < frames_in ? in.samples[s * std::size_t(in.channels) + std::size_t(c % in.channels)] : 0;
    }
    aacenc_out_t o{buf.data(), 0, 0, 0};
    aacenc_tp_begin_frame(&tp, &o);
    const int32_t maxp = aacenc_tp_max_payload_bits(&tp);
    const int32_t hb = aacenc_tp_header_bits(&tp);
    aacenc_encode_frame(&h, frame.data(), &o, hb, maxp);
    const uint32_t full = aacenc_get_buffer_fullness(&h);
    aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, full, &o);
    out->insert(out->end(), buf.begin() + o.start_bit / 8, buf.begin() + (o.end_bit + 7) / 8);
  }
  return 0;
}

int acodec_encode_main(int argc, char** argv) {
  encode_args a;
  int i = 2;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--codec") == 0) a.codec = argv[i + 1];
    else if (std::strcmp(argv[i], "--bitrate") == 0) a.bit_rate = int32_t(std::atol(argv[i + 1]));
    else if (std::strcmp(argv[i], "--format") == 0) a.format = argv[i + 1];
    else break;
  }
  if (argc - i != 2 || a.codec.empty() || a.bit_rate <= 0) {
    std::fprintf(stderr, "usage: acodec encode --codec NAME --bitrate BITS_PER_SECOND [--format adts|latm] IN.wav OUT\n");
    return 2;
  }
  std::ifstream in(argv[i], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "acodec: cannot read %s\n", argv[i]);
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pcm_in pcm;
  std::string err;
  if (!acodec_read_wav(data, &pcm, &err)) {
    std::fprintf(stderr, "acodec: %s: %s\n", argv[i], err.c_str());
    return 1;
  }
  for (const auto& e : acodec_encoders()) {
    if (a.codec != e.name) continue;
    std::vector<uint8_t> out;
    if (e.encode(pcm, a, &out, &err) != 0) {
      std::fprintf(stderr, "acodec: %s: %s\n", e.name, err.c_str());
      return 1;
    }
    std::ofstream o(argv[i + 1], std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!o) {
      std::fprintf(stderr, "acodec: cannot write %s\n", argv[i + 1]);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "acodec: unknown codec %s\n", a.codec.c_str());
  return 1;
}

}  // namespace acodec
