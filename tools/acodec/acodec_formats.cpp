#include "tools/acodec/acodec_formats.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/ac3dec/ac3dec.h"
#include "src/codec/mpadec/mpadec.h"
#include "src/codec/sbr/sbrdec.h"

namespace acodec {

namespace {

bool probe_adts(std::span<const uint8_t> d) {
  if (d.size() < 7 || d[0] != 0xff || (d[1] & 0xf6) != 0xf0) return false;
  const std::size_t len = std::size_t((d[3] & 3) << 11 | d[4] << 3 | d[5] >> 5);
  if (len < 7) return false;
  if (d.size() == len) return true;
  return d.size() > len + 1 && d[len] == 0xff && (d[len + 1] & 0xf6) == 0xf0;
}

bool probe_loas(std::span<const uint8_t> d) {
  if (d.size() < 3 || d[0] != 0x56 || (d[1] & 0xe0) != 0xe0) return false;
  const std::size_t len = std::size_t((d[1] & 0x1f) << 8 | d[2]) + 3;
  if (d.size() == len) return true;
  return d.size() > len + 1 && d[len] == 0x56 && (d[len + 1] & 0xe0) == 0xe0;
}

int16_t to_pcm16(int32_t v) {
  // The decoder's output has one bit of headroom: double, round, keep the upper half.
  int64_t d = int64_t(v) * 2 + 0x8000;
  if (d > INT32_MAX) d = INT32_MAX;
  if (d < INT32_MIN) d = INT32_MIN;
  return int16_t(int32_t(d) >> 16);
}

int decode_aac(std::span<const uint8_t> data, uint8_t transport, pcm_out* out, std::string* err) {
  using namespace codec;
  bitrd_t rd;
  bitrd_init_linear(&rd, data.data(), uint32_t(data.size() * 8));
  static aacdec_ext_t ext;
  static std::array<int32_t, 4096> pcm;
  aacdec_state_t* st = aacdec_setup(transport, 0, &rd, &ext, pcm.data());
  aacdec_set_end_of_stream(st, true);
  uint8_t sync = 0;
  int32_t latm_len = 0, profile = 0, frame_len = 0, rate = 0, nch = 0;
  uint8_t ch_mode = 0;
  sbrdec_t* sbr = nullptr;
  bool sbr_dropped = false;
  while (rd.remaining > 16) {
    const uint8_t before = sync;
    const int32_t frames = aacdec_frame_count();
    int32_t blocks = 0;
    ext.count = 0;
    const int rc = aacdec_decode_frame(st, &blocks, &sync, &latm_len, &profile, &frame_len, &rate,
                                       &nch, &ch_mode, 1);
    if (before != 4) {
      if (rc) break;  // the search found nothing more
      continue;
    }
    if (aacdec_frame_count() == frames) {
      // The transport header was refused: search for the next frame.
      if (rc == AACDEC_ERR_NO_DATA) break;
      sync = 0;
      continue;
    }
    if (rc) out->frames_bad++;
    // HE-AAC: the first frame whose fill elements carry SBR data opens the extension, which from
    // then on runs after every frame and doubles the rate; a refusal drops it for the stream. A
    // one-channel core gets the complex routines (parametric stereo needs them), a two-channel
    // core the real ones.
    if (!sbr && !sbr_dropped && ext.count > 0 && !out->rate) {
      sbr = sbrdec_open(rate, aacdec_frame_samples, 0, nch == 1 ? 1 : 0);
      if (!sbr) sbr_dropped = true;
    }
    int32_t out_nch = nch, out_len = aacdec_frame_samples, out_rate = rate;
    if (sbr) {
      if (sbrdec_apply(sbr, &ext, pcm.data(), &out_nch, 0, 0, rc == 0) == 2) {
        sbr = nullptr;
        sbr_dropped = true;
        out_nch = nch;
      } else {
        out_len = 2 * aacdec_frame_samples;
        out_rate = sbrdec_out_rate(sbr);
      }
    }
    if (!out->rate) {
      out->rate = out_rate;
      out->channels = out_nch;
    }
    // A stream that lost its SBR after starting with it keeps its rate: each core sample twice.
    const int rep = out->rate == 2 * out_rate ? 2 : 1;
    for (int n = 0; n < out_len * rep; ++n)
      for (int c = 0; c < out->channels; ++c)
        out->samples.push_back(to_pcm16(pcm[std::size_t(out_len * (c < out_nch ? c : 0) + n / rep)]));
  }
  if (!out->rate) {
    *err = "no decodable frame";
    return 1;
  }
  return 0;
}

int decode_adts(std::span<const uint8_t> d, pcm_out* out, std::string* err) {
  return decode_aac(d, codec::AACDEC_TRANSPORT_ADTS, out, err);
}

int decode_loas(std::span<const uint8_t> d, pcm_out* out, std::string* err) {
  return decode_aac(d, codec::AACDEC_TRANSPORT_LATM, out, err);
}

// An MPEG audio frame header (sync, a layer, a bit rate, a sampling rate, not emphasis 10).
bool mpa_header_at(std::span<const uint8_t> d, std::size_t i, uint32_t* w) {
  if (i + 4 > d.size()) return false;
  *w = uint32_t(d[i]) << 24 | uint32_t(d[i + 1]) << 16 | uint32_t(d[i + 2]) << 8 | d[i + 3];
  return *w >= 0xFFE00000u && ((*w >> 17) & 3) != 0 && ((*w >> 12) & 15) != 15 &&
         ((*w >> 10) & 3) != 3 && (*w & 3) != 2;
}

// Skips an ID3v2 tag in front of the stream.
std::size_t id3_skip(std::span<const uint8_t> d) {
  if (d.size() < 10 || d[0] != 'I' || d[1] != 'D' || d[2] != '3') return 0;
  const std::size_t n = std::size_t(d[6] & 0x7f) << 21 | std::size_t(d[7] & 0x7f) << 14 |
                        std::size_t(d[8] & 0x7f) << 7 | std::size_t(d[9] & 0x7f);
  return 10 + n + ((d[5] & 0x10) ? 10 : 0);
}

// Two headers of the same stream in a row (or, for free format, a header with the same fixed
// fields within the largest frame).
bool probe_mpa(std::span<const uint8_t> d) {
  const std::size_t at = id3_skip(d);
  uint32_t w = 0, w2 = 0;
  if (!mpa_header_at(d, at, &w)) return false;
  for (std::size_t i = at + 4; i < at + 2884 && i + 4 <= d.size(); ++i)
    if (mpa_header_at(d, i, &w2) && (w2 & 0xFFFE0C00u) == (w & 0xFFFE0C00u)) return true;
  return d.size() < at + 2884;  // a stream of a single frame
}

int decode_mpa(std::span<const uint8_t> data, pcm_out* out, std::string* err) {
  using namespace codec;
  static mpadec_state_t st;
  mpadec_setup(&st);
  static std::array<uint8_t, mpadec_max_out_bytes> pcm;
  std::size_t pos = id3_skip(data);
  int idle = 0;
  while (pos < data.size() && idle < 4) {
    st.seg = {data.data() + pos, int32_t(std::min<std::size_t>(data.size() - pos, 1 << 20)), 0};
    int32_t bytes = 0;
    const int rc = mpadec_decode(&st, 0, 0, pcm.data(), &bytes);
    pos += std::size_t(st.seg.pos);
    idle = (st.seg.pos || rc == 0) ? 0 : idle + 1;
    if (rc != 0) continue;
    if (!out->rate) {
      out->rate = mpadec_rate_hz(st.hdr.sf_index);
      out->channels = st.hdr.nch;
    }
    if (st.error) out->frames_bad++;
    for (int32_t i = 0; i + 4 <= bytes; i += 4) {
      const int16_t l = int16_t(pcm[std::size_t(i)] | pcm[std::size_t(i) + 1] << 8);
      const int16_t r = int16_t(pcm[std::size_t(i) + 2] | pcm[std::size_t(i) + 3] << 8);
      out->samples.push_back(l);
      if (out->channels == 2) out->samples.push_back(r);
    }
  }
  if (!out->rate) {
    *err = "no decodable frame";
    return 1;
  }
  return 0;
}

// AC-3: the syncword, a valid rate and size code, and the next frame's syncword behind it.
int ac3_frame_bytes(std::span<const uint8_t> d, std::size_t at) {
  static constexpr int kKbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                    192, 224, 256, 320, 384, 448, 512, 576, 640};
  if (at + 5 > d.size() || d[at] != 0x0B || d[at + 1] != 0x77) return 0;
  const int fscod = d[at + 4] >> 6, frmsizecod = d[at + 4] & 63;
  if (fscod == 3 || frmsizecod >= 38) return 0;
  const int kbps = kKbps[frmsizecod >> 1];
  if (fscod == 0) return 4 * kbps;
  if (fscod == 2) return 6 * kbps;
  return 2 * (kbps * 1536000 / 44100 / 16 + (frmsizecod & 1));
}

bool probe_ac3(std::span<const uint8_t> d) {
  const int n = ac3_frame_bytes(d, 0);
  if (!n) return false;
  return d.size() == std::size_t(n) || ac3_frame_bytes(d, std::size_t(n)) > 0;
}

// The decoder's output slots (L, C, R, Ls or S, Rs, LFE) as speakers of a WAV file for an
// acmod: a single surround is the back centre, a pair the sides, as ffmpeg's decoder lays them
// out; 1+1 plays as left and right.
uint32_t ac3_slot_speaker(int acmod, int slot) {
  static constexpr uint32_t kSpeaker[6] = {spk_front_left, spk_front_center, spk_front_right,
                                           spk_side_left, spk_side_right, spk_low_frequency};
  return slot == 3 && (acmod == 4 || acmod == 5) ? spk_back_center : kSpeaker[slot];
}

int decode_ac3(std::span<const uint8_t> data, pcm_out* out, std::string* err) {
  using namespace codec;
  ac3_result_t r;
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  std::vector<uint16_t> words;
  std::array<std::array<int32_t, 256>, 6> buf{};
  static constexpr int kFront[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  static constexpr uint8_t kSlots[8] = {0x05, 0x02, 0x05, 0x07, 0x0d, 0x0f, 0x1d, 0x1f};
  uint16_t config = 0;
  // The output slots in the order of their speakers' bits.
  std::array<int, 6> order{};
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    const int n = ac3_frame_bytes(data, pos);
    if (!n || pos + std::size_t(n) > data.size()) {
      ++pos;
      continue;
    }
    words.resize(std::size_t(n / 2));
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]);
    ac3_setup_rec_t su;
    su.frame = words.data();
    su.words = uint16_t(words.size());
    ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
    if (r.status != 0 || r.info[2] != words.size()) {
      ++pos;
      continue;
    }
    if (!out->rate) {
      // The stream's own layout: its acmod (1+1 as two channels) and its LFE.
      const int acmod = r.info[1] & 7, lfe = (r.info[1] >> 3) & 1;
      config = uint16_t((acmod == 0 ? 2 : acmod) | lfe << 3);
      out->rate = (r.info[1] >> 14) == 0 ? 48000 : (r.info[1] >> 14) == 1 ? 44100 : 32000;
      out->channels = kFront[config & 7] + lfe;
      const uint8_t slots = uint8_t(kSlots[config & 7] | (lfe ? 0x20 : 0));
      // The slots by rising speaker bit, whichever speaker the surround slot stands for.
      static constexpr int kBySpeaker[6] = {0, 2, 1, 5, 3, 4};
      int n_out = 0;
      for (const int s : kBySpeaker)
        if (slots & (1 << s)) {
          order[std::size_t(n_out++)] = s;
          out->channel_mask |= ac3_slot_speaker(acmod, s);
        }
    }
    const int five8 = r.info[3];
    ac3_crc_rec_t crc;
    crc.first = words.data() + 1;
    crc.words = int16_t(five8);
    ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
    const bool bad1 = r.status != 0;
    crc.first = words.data() + 1 + five8;
    crc.words = int16_t(int(words.size()) - 1 - five8);
    ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
    const bool bad2 = r.status != 0;
    if (bad1 || bad2) out->frames_bad++;
    for (int blk = 0; blk < 6; ++blk) {
      ac3_decode_rec_t dr;
      dr.frame = words.data();
      for (int s = 0; s < 6; ++s) dr.out[s] = buf[std::size_t(s)].data();
      dr.out_config = config;
      dr.block = int16_t(blk);
      dr.repeat_limit = 6;
      ac3_dec_lib_cmd(&r, {3, uint16_t((blk < 2 ? bad1 : bad2) ? 1 : 0), nullptr}, &dr);
      for (int i = 0; i < 256; ++i)
        for (int k = 0; k < out->channels; ++k) {
          const int64_t v = std::min<int64_t>(int64_t(buf[std::size_t(order[std::size_t(k)])][std::size_t(i)]) + 0x8000, INT32_MAX);
          out->samples.push_back(int16_t(v >> 16));
        }
    }
    pos += std::size_t(n);
  }
  if (!out->rate) {
    *err = "no decodable frame";
    return 1;
  }
  return 0;
}

const format kFormats[] = {
    {"ac3", probe_ac3, decode_ac3},
    {"aac-adts", probe_adts, decode_adts},
    {"aac-latm", probe_loas, decode_loas},
    {"mpeg-audio", probe_mpa, decode_mpa},
};

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

std::span<const format> acodec_formats() { return kFormats; }

const format* acodec_format_named(std::string_view name) {
  for (const format& f : kFormats)
    if (name == f.name) return &f;
  return nullptr;
}

std::vector<uint8_t> acodec_wav_image(const pcm_out& pcm) {
  std::vector<uint8_t> v;
  const uint32_t data_bytes = uint32_t(pcm.samples.size() * 2);
  const uint32_t ch = uint32_t(pcm.channels), rate = uint32_t(pcm.rate);
  const uint32_t plain_mask = ch == 1 ? spk_front_center : ch == 2 ? spk_front_left | spk_front_right : 0;
  const bool extensible = pcm.channels > 2 || (pcm.channel_mask != 0 && pcm.channel_mask != plain_mask);
  // WAVEFORMATEXTENSIBLE: the 16 bytes of the plain record, a 2-byte extension size and 22 bytes.
  const uint32_t fmt_bytes = extensible ? 40 : 16;
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  put_le(v, 4 + 8 + fmt_bytes + 8 + data_bytes, 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(v, fmt_bytes, 4);
  put_le(v, extensible ? 0xFFFE : 1, 2);  // WAVE_FORMAT_EXTENSIBLE or PCM
  put_le(v, ch, 2);
  put_le(v, rate, 4);
  put_le(v, rate * ch * 2, 4);
  put_le(v, ch * 2, 2);
  put_le(v, 16, 2);
  if (extensible) {
    put_le(v, 22, 2);                // extension size
    put_le(v, 16, 2);                // valid bits per sample
    put_le(v, pcm.channel_mask, 4);  // speakers
    // KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71.
    v.insert(v.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  }
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put_le(v, data_bytes, 4);
  for (int16_t s : pcm.samples) put_le(v, uint16_t(s), 2);
  return v;
}

}  // namespace acodec
