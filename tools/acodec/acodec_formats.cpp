#include "tools/acodec/acodec_formats.h"

#include <array>
#include <cstdio>

#include "src/codec/aacdec/aacdec.h"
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
    // then on runs after every frame and doubles the rate; a refusal drops it for the stream.
    if (!sbr && !sbr_dropped && ext.count > 0 && !out->rate) {
      sbr = sbrdec_open(rate, aacdec_frame_samples, 0, 1);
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

const format kFormats[] = {
    {"aac-adts", probe_adts, decode_adts},
    {"aac-latm", probe_loas, decode_loas},
};

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

std::span<const format> acodec_formats() { return kFormats; }

std::vector<uint8_t> acodec_wav_image(const pcm_out& pcm) {
  std::vector<uint8_t> v;
  const uint32_t data_bytes = uint32_t(pcm.samples.size() * 2);
  const uint32_t ch = uint32_t(pcm.channels), rate = uint32_t(pcm.rate);
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  put_le(v, 36 + data_bytes, 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(v, 16, 4);
  put_le(v, 1, 2);  // PCM
  put_le(v, ch, 2);
  put_le(v, rate, 4);
  put_le(v, rate * ch * 2, 4);
  put_le(v, ch * 2, 2);
  put_le(v, 16, 2);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put_le(v, data_bytes, 4);
  for (int16_t s : pcm.samples) put_le(v, uint16_t(s), 2);
  return v;
}

}  // namespace acodec
