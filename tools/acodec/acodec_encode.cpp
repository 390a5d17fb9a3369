/*
 * Turns a WAV file into an AAC or AC-3 stream. acodec_encode_main sorts the command words, loads
 * the whole input, has acodec_read_wav convert it to interleaved 32-bit samples at full scale, and
 * hands these to the function that kEncoders lists under the chosen codec name. The encode
 * functions append coded bytes to a vector, and the output file is opened only after they succeed,
 * so a refused input leaves no file behind. Failures come back as a non-zero return with the
 * reason in err, which acodec_encode_main prints after the input's name.
 */
#include "tools/acodec/acodec_encode.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/ac3enc/ac3enc.h"

namespace acodec {

namespace {

// Reads a little-endian value without a range check, so the caller must know that o + 3 is inside
// d. Each byte is widened before its shift because a top byte of 0x80 or more would not fit a
// signed int.
uint32_t le32(std::span<const uint8_t> d, std::size_t o) {
  return uint32_t(d[o]) | uint32_t(d[o + 1]) << 8 | uint32_t(d[o + 2]) << 16 | uint32_t(d[o + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> d, std::size_t o) { return uint16_t(d[o] | d[o + 1] << 8); }

// What the encoder's result states mean (ac3enc.h).
std::string ac3_state_text(int state) {
  static constexpr const char* kText[] = {"no error", "the frame does not fit its bit budget",
                                          "channel mode refused", "bit rate refused for the channel mode",
                                          "sample rate refused", "internal inconsistency"};
  std::string text = "encoder state " + std::to_string(state);
  // A state outside the table keeps its bare number, so a new encoder state still gives a readable
  // message.
  if (state >= 0 && state < int(std::size(kText))) text += std::string(" (") + kText[state] + ")";
  return text;
}

int encode_ac3(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err) {
  using namespace codec;
  // The AC-3 sample rate code; -1 marks a rate the format cannot carry.
  int fscod = -1;
  if (in.rate == 48000) fscod = 0;
  if (in.rate == 44100) fscod = 1;
  if (in.rate == 32000) fscod = 2;
  if (fscod < 0) {
    *err = "AC-3 takes 48000, 44100 or 32000 Hz input";
    return 1;
  }
  if (in.channels != 1 && in.channels != 2) {
    *err = "AC-3 encoder takes mono or stereo input";
    return 1;
  }
  int rate_index = -1;
  // Finds the rate by working back from the 48 kHz frame size, whatever the input's rate: 1536
  // samples last exactly 32 ms there, so the sum is exact. For example, 384 words * 16 bits * 1000
  // / 32 is 192000. The code is 2 * r because AC-3 gives each bit rate a pair of frame size codes.
  for (int r = 0; r < 19; ++r)
    if (ac3enc_frame_words(0, 2 * r) * 16 * 1000 / 32 == opts.bitrate) rate_index = r;
  if (rate_index < 0) {
    *err = "not an AC-3 bit rate: " + std::to_string(opts.bitrate);
    return 1;
  }
  const int nch = in.channels;
  // In AC-3, mode 1 is a single centre channel and mode 2 is left and right.
  const uint16_t acmod = nch == 1 ? 1 : 2;
  // The encoder's own table limits the rates by channel mode: name the ones it takes instead of
  // letting its refusal (state 3) speak for it.
  if (!ac3enc_rate_allowed(fscod, rate_index, acmod)) {
    std::string rates;
    for (int r = 0; r < 19; ++r)
      if (ac3enc_rate_allowed(fscod, r, acmod))
        rates += (rates.empty() ? "" : ", ") + std::to_string(ac3enc_frame_words(0, 2 * r) * 16 * 1000 / 32);
    *err = "AC-3 " + std::string(nch == 1 ? "mono" : "stereo") + " at " + std::to_string(in.rate) +
           " Hz takes the bit rates " + rates + ", not " + std::to_string(opts.bitrate);
    return 1;
  }
  // The rounding below gives one frame for 1280 samples per channel, since (1280 + 256 + 1535) /
  // 1536 is 1, and two for 1281. Empty input still yields one silent frame.
  const std::size_t frames_in = in.samples.size() / std::size_t(nch);
  // One more frame when the transform delay (256 samples) would cut the tail.
  const std::size_t frames = (frames_in + 256 + 1535) / 1536;
  // One run of frames * 1536 samples per channel, the runs laid end to end. The zero fill supplies
  // the silence after the input's last sample.
  std::vector<int32_t> planar(std::size_t(nch) * frames * 1536, 0);
  for (std::size_t i = 0; i < frames_in; ++i)
    for (int c = 0; c < nch; ++c) planar[std::size_t(c) * frames * 1536 + i] = in.samples[i * std::size_t(nch) + std::size_t(c)];
  std::array<uint16_t, ac3enc_max_frame_words> frame{};
  std::array<uint16_t, 6> strides = {1, 1, 1, 1, 1, 1};
  ac3enc_result_t res;
  // The reset comes once, before the first frame; repeating it inside the loop would drop the
  // state that links one frame to the next.
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  // Kept outside the loop so that ac3enc_rate_word sees its own running value on every frame. At
  // 44100 Hz a frame is not a whole number of words: 192000 bit/s needs about 417.96, so sizes
  // have to alternate.
  uint32_t pad = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    std::array<const int32_t*, 6> ptr{};
    for (int c = 0; c < nch; ++c) {
      // Mono goes into slot 1, stereo into slots 0 and 2; the slots not used stay null.
      const int pos = nch == 1 ? 1 : (c == 0 ? 0 : 2);
      ptr[std::size_t(pos)] = planar.data() + std::size_t(c) * frames * 1536 + f * 1536;
    }
    ac3enc_param_t p;
    p.input = ptr.data();
    p.chan_values = strides.data();
    p.config = uint16_t(acmod | fscod << ac3enc_cfg_fscod_shift);
    p.output = frame.data();
    p.rate = ac3enc_rate_word(fscod, rate_index, &pad);
    ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
    // info is checked as well as the status because the loop below reads the frame length through
    // it.
    if (res.status != 0 || !res.info) {
      *err = "frame " + std::to_string(f) + ": " + ac3_state_text(res.status);
      if (*ac3enc_last_error()) *err += std::string(": ") + ac3enc_last_error();
      return 1;
    }
    // The length is taken from the result, as it can differ between frames. AC-3 words are stored
    // high byte first.
    for (int w = 0; w < res.info->frame_words; ++w) {
      out->push_back(uint8_t(frame[std::size_t(w)] >> 8));
      out->push_back(uint8_t(frame[std::size_t(w)]));
    }
  }
  return 0;
}

int encode_he(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err) {
  return acodec_encode_aac_mode(in, opts, codec::AACENC_MODE_HE, out, err);
}

int encode_he_v2(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err) {
  return acodec_encode_aac_mode(in, opts, codec::AACENC_MODE_HE_PS, out, err);
}

constexpr std::array<encoder, 4> kEncoders = {{
    {"aac", acodec_encode_aac},
    {"he-aac", encode_he},
    {"he-aac-v2", encode_he_v2},
    {"ac3", encode_ac3},
}};

}  // namespace

std::span<const encoder> acodec_encoders() { return kEncoders; }

// Walks the RIFF chunks and returns at the first data chunk, which must follow a fmt chunk.
// Samples of every width are scaled to the full 32-bit range, so the encoders need not know the
// source format. On failure, out may already hold the channels and rate.
int acodec_read_wav(std::span<const uint8_t> d, pcm_in* out, std::string* err) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
    *err = "not a WAV file";
    return 1;
  }
  int fmt_tag = 0, bits = 0;
  bool have_fmt = false;
  std::size_t o = 12;
  while (o + 8 <= d.size()) {
    const uint32_t len = le32(d, o + 4);
    const std::size_t body = o + 8;
    const std::size_t avail = d.size() - body;
    if (std::memcmp(d.data() + o, "fmt ", 4) == 0) {
      if (len < 16 || len > avail) break;
      fmt_tag = le16(d, body);
      out->channels = le16(d, body + 2);
      out->rate = int(le32(d, body + 4));
      bits = le16(d, body + 14);
      // The extensible format keeps the real tag in the first two bytes of its subformat field, at
      // offset 24, hence the need for 26 bytes.
      if (fmt_tag == 0xfffe && len >= 26) fmt_tag = le16(d, body + 24);
      have_fmt = true;
    } else if (std::memcmp(d.data() + o, "data", 4) == 0) {
      if (!have_fmt) break;
      const bool is_float = fmt_tag == 3 && bits == 32;
      if (!(fmt_tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) && !is_float) {
        *err = "unsupported WAV sample format";
        return 1;
      }
      // This must precede the division below, which a channel count of zero would break. A rate
      // too large for int turns negative and is refused here too.
      if (out->channels < 1 || out->channels > 8 || out->rate <= 0) {
        *err = "unsupported WAV channel count or rate";
        return 1;
      }
      // A data length beyond the end of the file is cut to what is there. The resize then drops an
      // incomplete last frame: 10 bytes of 16-bit stereo are 5 samples, of which 4 are kept.
      const std::size_t n = std::min<std::size_t>(len, avail) / std::size_t(bits / 8);
      out->samples.resize(n - n % std::size_t(out->channels));
      for (std::size_t i = 0; i < out->samples.size(); ++i) {
        const std::size_t p = body + i * std::size_t(bits / 8);
        int32_t v = 0;
        if (is_float) {
          const uint32_t u = le32(d, p);
          float f;
          std::memcpy(&f, &u, 4);
          const double x = double(f) * 2147483648.0;
          // Clamped because 1.0 scales to 2147483648, one more than an int32_t holds.
          v = x >= 2147483647.0 ? INT32_MAX : x <= -2147483648.0 ? INT32_MIN : int32_t(x);
        } else if (bits == 8) {
          // 8-bit WAV is unsigned with silence at 128; flipping the top bit makes 128 into 0 and 0
          // into the lowest value.
          v = int32_t(uint32_t(d[p] ^ 0x80) << 24);
        } else if (bits == 16) {
          v = int32_t(uint32_t(le16(d, p)) << 16);
        } else if (bits == 24) {
          v = int32_t((uint32_t(d[p]) << 8) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 24));
        } else {
          v = int32_t(le32(d, p));
        }
        out->samples[i] = v;
      }
      return 0;
    }
    // Chunks are padded to an even length, so a chunk of 5 bytes moves on by 6.
    o = body + len + (len & 1);
    if (len > avail) break;
  }
  *err = "WAV file without usable fmt and data chunks";
  return 1;
}

int acodec_encode_aac(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err) {
  return acodec_encode_aac_mode(in, opts, codec::AACENC_MODE_LC, out, err);
}

int acodec_encode_aac_mode(const pcm_in& in, const encode_opts& opts, int mode, std::vector<uint8_t>* out,
                           std::string* err) {
  using namespace codec;
  if (in.channels != 1 && in.channels != 2) {
    *err = "the AAC encoder takes mono or stereo input";
    return 1;
  }
  // The HE modes run the AAC core at half the input rate, so a frame takes twice the input: 48000
  // Hz gives a 24000 Hz core and 2048 samples. With parametric stereo the core is mono. The core
  // values go into the stream headers, while the encoder itself is opened with the input's rate
  // and channels.
  const bool sbr = mode != AACENC_MODE_LC;
  const int core_rate = sbr ? in.rate / 2 : in.rate;
  const int core_channels = mode == AACENC_MODE_HE_PS ? 1 : in.channels;
  const std::size_t frame_len = sbr ? 2048 : 1024;
  aacenc_mem_size_t sz{};
  if (int r = aacenc_get_mem_size(&sz, in.rate, in.channels, opts.bitrate, mode); r != 0) {
    *err = "parameters refused (code " + std::to_string(r) + ")";
    return r;
  }
  // The encoder works in memory owned here; h only points into these vectors, so they must live,
  // unresized, until the last frame is done.
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  if (int r = aacenc_open(&h, in.rate, in.channels, opts.bitrate, mode, 0, 1, 0); r != 0) {
    *err = "open failed (code " + std::to_string(r) + ")";
    return r;
  }
  aacenc_transport_t tp{};
  if (opts.format == "latm") {
    aacenc_latm_cfg_t c{};
    c.in_band_config = 1;
    c.repetition_ms = 500;
    aacenc_latm_init_asc(&c.asc, core_rate, core_channels);
    aacenc_tp_init_latm(&tp, &c);
  } else if (opts.format.empty() || opts.format == "adts") {
    aacenc_adts_cfg_t c{1, 1, 1, uint8_t(aacenc_sf_index(core_rate)), 0, uint8_t(core_channels), 0, 0};
    aacenc_tp_init_adts(&tp, &c);
  } else {
    *err = "unknown format " + opts.format;
    return 1;
  }
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  std::vector<int16_t> frame(2 * frame_len);
  // One second at 48000 Hz in LC mode makes 47 frames of 1024, rounded up from 46.9, plus the two
  // of silence: 49.
  const std::size_t frames_in = in.samples.size() / std::size_t(in.channels);
  // The encoder delays its input by two frames: feed two frames of silence at the end.
  const std::size_t n_frames = (frames_in + frame_len - 1) / frame_len + 2;
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (std::size_t i = 0; i < frame_len; ++i) {
      const std::size_t s = f * frame_len + i;
      // The encoder gets two interleaved channels in every case; c % in.channels copies mono into
      // both. The shift keeps the top 16 of the 32 bits.
      for (int c = 0; c < 2; ++c)
        frame[2 * i + std::size_t(c)] =
            s < frames_in ? int16_t(in.samples[s * std::size_t(in.channels) + std::size_t(c % in.channels)] >> 16) : int16_t(0);
    }
    aacenc_out_t o{buf.data(), 0, 0, 0};
    // The order matters: the transport starts the frame and says how many bits its header takes
    // and how many the payload may fill, the encoder writes within that, and only then are the
    // payload length and buffer fullness known for closing the frame.
    aacenc_tp_begin_frame(&tp, &o);
    const int32_t maxp = aacenc_tp_max_payload_bits(&tp);
    const int32_t hb = aacenc_tp_header_bits(&tp);
    aacenc_encode_frame(&h, frame.data(), &o, hb, maxp);
    const uint32_t full = aacenc_get_buffer_fullness(&h);
    aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, full, &o);
    // The offsets are in bits, so the end is rounded up to take in a partly filled last byte.
    out->insert(out->end(), buf.begin() + o.start_bit / 8, buf.begin() + (o.end_bit + 7) / 8);
  }
  return 0;
}

namespace {

// Bits per second, whole digits with an optional k (thousands).
bool parse_bitrate(const std::string& text, int* out) {
  const bool kilo = !text.empty() && (text.back() == 'k' || text.back() == 'K');
  const std::string_view digits(text.data(), text.size() - (kilo ? 1 : 0));
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check refuses trailing text such as 192x. The limit on the k form keeps v * 1000 at or
  // below 1000000000, which fits an int.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v <= 0 ||
      (kilo && v > 1000000))
    return false;
  *out = kilo ? v * 1000 : v;
  return true;
}

}  // namespace

// Takes the words after "encode". Returns 2 for a command line it cannot use and 1 when reading,
// encoding or writing fails.
int acodec_encode_main(int argc, char** argv) {
  encode_opts opts;
  std::string codec, format;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--codec" || a == "--bitrate" || a == "--format") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--codec") codec = v;
      if (a == "--format") opts.format = v;
      if (a == "--bitrate" && !parse_bitrate(v, &opts.bitrate)) {
        std::fprintf(stderr, "acodec: --bitrate %s: not a bit rate (bits per second, e.g. 192000 or 192k)\n", v.c_str());
        return 2;
      }
    } else {
      // An unknown option, or one with no value after it, also lands here and counts as a file
      // name.
      files.push_back(a);
    }
  }
  const encoder* enc = nullptr;
  for (const auto& e : acodec_encoders())
    if (codec == e.name) enc = &e;
  if (!enc || files.size() != 2 || opts.bitrate <= 0) {
    std::fprintf(stderr, "usage: acodec encode --codec NAME --bitrate BITS_PER_SECOND [--format adts|latm] IN.wav OUT\n  codecs:");
    for (const auto& e : acodec_encoders()) std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "acodec: cannot read %s\n", files[0].c_str());
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pcm_in pcm;
  std::string err;
  std::vector<uint8_t> coded;
  // The encoder runs only if the WAV file was read, and both report through the same err.
  if (acodec_read_wav(data, &pcm, &err) != 0 || enc->encode(pcm, opts, &coded, &err) != 0) {
    std::fprintf(stderr, "acodec: %s: %s\n", files[0].c_str(), err.c_str());
    return 1;
  }
  std::ofstream out(files[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(coded.data()), std::streamsize(coded.size()));
  if (!out) {
    std::fprintf(stderr, "acodec: cannot write %s\n", files[1].c_str());
    return 1;
  }
  return 0;
}

}  // namespace acodec
