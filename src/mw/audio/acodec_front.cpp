// Shared parts of the codec fronts (version records, work areas) and the two fronts that need
// no core table of their own: IMA ADPCM (the whole codec) and MPEG audio.
#include "src/mw/audio/acodec_front.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "src/mw/audio/acodec_front_util.h"

// The open functions call this before checking anything, so the version is there even when opening
// fails. Clearing the record first leaves no remains of longer strings.
void acodec_version_fill(acodec_version_t* v, const char* revision, const char* library) {
  std::memset(v, 0, sizeof *v);
  // The revision fills its field without a terminator when it is that long.
  std::memcpy(v->revision, revision, std::min(std::strlen(revision), sizeof v->revision));
  std::snprintf(v->location, sizeof v->location, "http://svn.camera.local/svn/audio/trunk/%s/ARM_9",
                library);
}

// Tests presence and size only; each caller checks the alignment its own core needs.
bool acodec_work_ok(const uint8_t* work, uint32_t work_bytes, uint32_t need) {
  return work != nullptr && work_bytes >= need;
}

// ---- MPEG audio -------------------------------------------------------------------------------

int mpeg_dec_open(mpeg_dec_rec_t* r, uint8_t* work, uint32_t work_bytes) {
  acodec_version_fill(&r->version, "1442", "MPEG_DEC");
  if (!acodec_work_ok(work, work_bytes, mpeg_dec_work_size) ||
      reinterpret_cast<uintptr_t>(work) % alignof(codec::mpadec_state_t) != 0) {
    r->core = nullptr;
    return -1;
  }
  // Builds the state inside the caller's memory, which must stay in place as long as the decoder
  // is used. The alignment test above is what permits this.
  r->core = std::construct_at(reinterpret_cast<codec::mpadec_state_t*>(work));
  codec::mpadec_setup(r->core);
  r->status = 0;
  // Non-zero, so the record does not look like a decoded frame before the first call.
  r->result = 1;
  return 0;
}

// Returns the core's result, where 0 means a frame was decoded. The consumed count is set either
// way, so the caller can advance after a failure.
int mpeg_dec_frame(mpeg_dec_rec_t* r) {
  if (r->core == nullptr || r->out == nullptr) return -1;
  codec::mpadec_state_t* st = r->core;
  st->seg = {r->in, int32_t(r->in_size), 0};
  st->avail = int32_t(r->in_size);
  int32_t out_bytes = 0;
  r->result = codec::mpadec_decode(st, 0, 0, reinterpret_cast<uint8_t*>(r->out), &out_bytes);
  // Only the two bits set below are renewed; other status bits keep their values.
  r->status &= ~0x6u;
  if (st->error) r->status |= 0x4;
  if (st->need_resync) r->status |= 0x2;
  r->channels = st->hdr.nch;
  r->consumed = uint32_t(st->seg.pos);
  // Four bytes make one pair of 16-bit samples, so 4608 bytes give 1152.
  r->samples = r->result == 0 ? uint32_t(out_bytes) / 4 : 0;
  // The rate keeps its last good value when no frame was decoded.
  if (r->result == 0) r->rate = uint32_t(codec::mpadec_rate_hz(st->hdr.sf_index));
  return r->result;
}

// ---- IMA ADPCM -------------------------------------------------------------------------------

namespace {

// Step sizes for index 0 to 88, which is why each index is clamped to 88 before use.
constexpr std::array<int16_t, 89> kStep = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the low three bits of a code: small differences shrink the step slowly, large ones
// raise it quickly.
constexpr std::array<int8_t, 8> kIndex = {-1, -1, -1, -1, 2, 4, 6, 8};

// The predictor and step index of one channel. Encoder and decoder share it, so both adapt by the
// same rules.
struct ima_channel {
  int32_t pred;
  int32_t index;
  int16_t decode(uint32_t code) {
    // (code + 1/2) steps / 4, rounded once: the sum of the shifted terms rounds each down, and a
    // decoder of the other kind (ffmpeg's) then drifts from the encoder through the whole block.
    const int32_t step = kStep[std::size_t(index)];
    // At index 0 the step is 7, so code 4 gives 9 * 7 / 8 = 7 rounded down, and the index moves to
    // 2. Bit 3 is the sign.
    const int32_t diff = ((2 * int32_t(code & 7) + 1) * step) >> 3;
    pred += (code & 8) ? -diff : diff;
    pred = std::clamp(pred, -32768, 32767);
    index = std::clamp(index + kIndex[code & 7], 0, 88);
    return int16_t(pred);
  }
  // Compares the difference with the step, its half and its quarter in turn. From predictor 0 at
  // step 16, sample 21 gives code 5 (16 + 4, with 1 left over), which decodes to 22.
  uint32_t encode(int16_t sample) {
    const int32_t step = kStep[std::size_t(index)];
    int32_t diff = int32_t(sample) - pred;
    uint32_t code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    if (diff >= step) {
      code |= 4;
      diff -= step;
    }
    if (diff >= step >> 1) {
      code |= 2;
      diff -= step >> 1;
    }
    if (diff >= step >> 2) code |= 1;
    decode(code);  // the encoder tracks the decoder's predictor exactly
    return code;
  }
};

// Works byte by byte, so the data may start at any address and the host's byte order does not
// matter.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The first sample sits in the header and the rest come in groups of eight, so a block holds 1, 9,
// 17 and so on: 505 is valid, 504 is not.
bool adpcm_shape_ok(const adpcm_rec_t* r) {
  return (r->channels == 1 || r->channels == 2) && r->samples_per_block >= 1 &&
         (r->samples_per_block - 1) % 8 == 0 && r->in != nullptr && r->out != nullptr;
}

}  // namespace

// Four header bytes per channel, then half a byte per further sample: 505 samples take 256 bytes
// mono and 512 stereo. The count must be at least 1, or the subtraction wraps.
uint32_t adpcm_block_bytes(uint32_t samples, uint32_t channels) {
  return channels * (4 + (samples - 1) / 2);
}

void adpcm_dec_version(acodec_version_t* v) { acodec_version_fill(v, "1396", "ADPCM_DEC"); }
void adpcm_enc_version(acodec_version_t* v) { acodec_version_fill(v, "1397", "ADPCM_ENC"); }

// The shape is checked before the size is computed from it. Input longer than a block is accepted,
// and bytes_used tells where the next block starts.
int adpcm_dec_block(adpcm_rec_t* r, uint32_t in_bytes) {
  r->bytes_used = 0;
  if (!adpcm_shape_ok(r)) return -1;
  const uint32_t nch = r->channels;
  if (in_bytes < adpcm_block_bytes(r->samples_per_block, nch)) return -1;
  const auto* in = static_cast<const uint8_t*>(r->in);
  auto* out = static_cast<int16_t*>(r->out);
  std::array<ima_channel, 2> ch{};
  for (uint32_t c = 0; c < nch; ++c) {
    const uint32_t w = rd32(in + 4 * c);
    // The cast restores the sign, so 0xFFFF becomes -1.
    ch[c].pred = int16_t(w & 0xffff);
    // A header index past the table is the stream's fault: clamp it like any update.
    ch[c].index = std::min<int32_t>(int32_t((w >> 16) & 0xff), 88);
    out[c] = int16_t(ch[c].pred);
  }
  uint32_t pos = 4 * nch;
  const uint32_t groups = (r->samples_per_block - 1) / 8;
  // Channels alternate by 32-bit words, each holding eight codes with the earliest in the lowest
  // bits. In stereo, group 1, code 2 of the second channel goes to out[(1 + 8 + 2) * 2 + 1] =
  // out[23].
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t c = 0; c < nch; ++c) {
      const uint32_t w = rd32(in + pos);
      pos += 4;
      for (uint32_t k = 0; k < 8; ++k)
        out[(1 + 8 * g + k) * nch + c] = ch[c].decode((w >> (4 * k)) & 0xf);
    }
  }
  // Left for the caller to read; the next block starts from its own header instead.
  for (uint32_t c = 0; c < nch; ++c) {
    r->predictor[c] = int16_t(ch[c].pred);
    r->step_index[c] = uint8_t(ch[c].index);
  }
  r->bytes_used = pos;
  return 0;
}

// Writes adpcm_block_bytes bytes to out, which must have room for them.
int adpcm_enc_block(adpcm_rec_t* r) {
  r->bytes_used = 0;
  if (!adpcm_shape_ok(r)) return -1;
  const uint32_t nch = r->channels;
  const auto* in = static_cast<const int16_t*>(r->in);
  auto* out = static_cast<uint8_t*>(r->out);
  std::array<ima_channel, 2> ch{};
  for (uint32_t c = 0; c < nch; ++c) {
    // The first sample is stored exactly, so prediction error does not pass from block to block.
    // The step index does carry over from the previous call, so the step need not adapt afresh.
    ch[c].pred = in[c];
    ch[c].index = std::min<int32_t>(r->step_index[c], 88);
    wr32(out + 4 * c, uint16_t(in[c]) | uint32_t(ch[c].index) << 16);
  }
  uint32_t pos = 4 * nch;
  const uint32_t groups = (r->samples_per_block - 1) / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t c = 0; c < nch; ++c) {
      uint32_t w = 0;
      for (uint32_t k = 0; k < 8; ++k) w |= ch[c].encode(in[(1 + 8 * g + k) * nch + c]) << (4 * k);
      wr32(out + pos, w);
      pos += 4;
    }
  }
  // The next call reads step_index from here, so the caller must leave it alone between blocks of
  // one stream.
  for (uint32_t c = 0; c < nch; ++c) {
    r->predictor[c] = int16_t(ch[c].pred);
    r->step_index[c] = uint8_t(ch[c].index);
  }
  r->bytes_used = pos;
  return 0;
}
