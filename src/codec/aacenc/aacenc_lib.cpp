// Library entry of the AAC encoder: parameter check, memory sizes, open and reconfigure, the
// per-frame call with its input buffer, buffer fullness, version and sampling-rate indices.
#include <algorithm>
#include <cstring>
#include <memory>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

static_assert(sizeof(aacenc_state_t) <= AACENC_STATE_WORDS_LC * 4,
              "the encoder state must fit the state area the memory query announces");
static_assert(2 * AACENC_FRAME * sizeof(int16_t) <= AACENC_SCRATCH_A_WORDS * 4);
static_assert(2 * AACENC_FRAME * sizeof(int32_t) <= AACENC_SCRATCH_B_WORDS_LC * 4);

namespace {

bool lc_rate_range(int32_t rate, int32_t* lo, int32_t* hi) {
  switch (rate) {
    case 8000: case 11025: case 12000: *lo = 8000; *hi = 40000; return true;
    case 16000: case 22050: case 24000: *lo = 16000; *hi = 80000; return true;
    case 32000: case 44100: case 48000: *lo = 16000; *hi = 160000; return true;
    default: return false;
  }
}

aacenc_state_t* state_of(const aacenc_handle_t* h) {
  return static_cast<aacenc_state_t*>(h->state);
}

int open_or_reconfig(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate,
                     int32_t mode, int32_t sbr_signalling, int32_t tns, int32_t quality, bool open) {
  if (h == nullptr || h->state == nullptr || h->scratch_a == nullptr || h->scratch_b == nullptr)
    return AACENC_ERR_MEM;
  if (const int r = aacenc_check_params(rate, channels, bit_rate, mode); r != 0) return r;
  if (sbr_signalling != 0 && sbr_signalling != 1) return AACENC_ERR_MODE;
  if (quality < 0 || quality > 3) return AACENC_ERR_MODE;
  // The SBR and parametric-stereo encoder is not part of this library yet.
  if (mode != AACENC_MODE_LC) return AACENC_ERR_MEM;
  aacenc_state_t* st = state_of(h);
  if (open) std::construct_at(st);
  st->scratch_a = h->scratch_a;
  st->scratch_b = h->scratch_b;
  st->input_offset = 0;
  st->mode = mode;
  st->rate = rate;
  st->channels = channels;
  st->bit_rate = bit_rate;
  st->tns = tns != 0;
  st->quality = quality;
  const int r = open ? aacenc_core_open(&st->core, rate, bit_rate, channels, channels, 15300,
                                        st->tns, quality, h->scratch_a, h->scratch_b)
                     : aacenc_core_reinit(&st->core, rate, bit_rate, channels, channels, 15300,
                                          st->tns, quality);
  if (r != 0) return AACENC_ERR_MEM;
  if (open) std::fill(std::begin(st->input), std::end(st->input), int16_t(0));
  return AACENC_OK;
}

}  // namespace

int aacenc_check_params(int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode) {
  if (mode != 0 && mode != 1 && mode != 3) return AACENC_ERR_MODE;
  if (channels != 1 && channels != 2) return AACENC_ERR_CHANNELS;
  if (mode == 0) {
    int32_t lo, hi;
    if (!lc_rate_range(rate, &lo, &hi)) return AACENC_ERR_RATE;
    if (bit_rate < lo * channels || bit_rate > hi * channels) return AACENC_ERR_BITRATE;
    return AACENC_OK;
  }
  if (rate != 32000 && rate != 44100 && rate != 48000) return AACENC_ERR_RATE;
  if (mode == 3) {
    if (channels != 2) return AACENC_ERR_MODE;
    if (bit_rate < 16000 || bit_rate > 64000) return AACENC_ERR_BITRATE;
    return AACENC_OK;
  }
  if (bit_rate < 14000 * channels || bit_rate > 64000 * channels) return AACENC_ERR_BITRATE;
  return AACENC_OK;
}

int aacenc_get_mem_size(aacenc_mem_size_t* size, int32_t rate, int32_t channels, int32_t bit_rate,
                        int32_t mode) {
  if (size == nullptr) return AACENC_ERR_MEM;
  if (const int r = aacenc_check_params(rate, channels, bit_rate, mode); r != 0) return r;
  const bool sbr = mode != 0;
  size->scratch_a = AACENC_SCRATCH_A_WORDS;
  size->scratch_b = sbr ? AACENC_SCRATCH_B_WORDS_SBR : AACENC_SCRATCH_B_WORDS_LC;
  size->state = sbr ? AACENC_STATE_WORDS_SBR : AACENC_STATE_WORDS_LC;
  return AACENC_OK;
}

int aacenc_open(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode,
                int32_t sbr_signalling, int32_t tns, int32_t quality) {
  return open_or_reconfig(h, rate, channels, bit_rate, mode, sbr_signalling, tns, quality, true);
}

int aacenc_reconfig(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate,
                    int32_t mode, int32_t sbr_signalling, int32_t tns, int32_t quality) {
  return open_or_reconfig(h, rate, channels, bit_rate, mode, sbr_signalling, tns, quality, false);
}

int aacenc_encode_frame(aacenc_handle_t* h, const int16_t* pcm, aacenc_out_t* out,
                        int32_t header_bits, int32_t /*max_payload*/) {
  if (h == nullptr || h->state == nullptr || h->scratch_a == nullptr || h->scratch_b == nullptr ||
      pcm == nullptr || out == nullptr || out->buffer == nullptr)
    return AACENC_ERR_MEM;
  // The largest raw data block and its header must fit the buffer the caller announced.
  if (out->capacity < out->start_bit / 8 + AACENC_MAX_BLOCK_BYTES + 8) return AACENC_ERR_MEM;
  aacenc_state_t* st = state_of(h);
  std::copy(pcm, pcm + 2 * AACENC_FRAME, st->input + 2 * st->input_offset);
  uint32_t bytes = 0;
  aacenc_core_encode(&st->core, st->input, out->buffer, out->start_bit, &bytes, header_bits);
  out->end_bit = out->start_bit + 8 * bytes;
  return AACENC_OK;
}

uint32_t aacenc_get_buffer_fullness(const aacenc_handle_t* h) {
  if (h == nullptr || h->state == nullptr) return 0;
  const aacenc_state_t* st = static_cast<const aacenc_state_t*>(h->state);
  return uint32_t(st->core.fullness_level) / 32u / uint32_t(st->core.channels);
}

int aacenc_get_version(aacenc_lib_version_t* v) {
  if (v == nullptr) return 1;
  v->major = 1;
  v->minor = 2;
  v->patch = 0;
  std::memcpy(v->date, "Jan  8 2010", 12);
  return 0;
}

int aacenc_sf_index(int32_t rate) {
  static constexpr int32_t k_thr[11] = {92017, 75132, 55426, 46009, 37566, 27713,
                                        23004, 18783, 13856, 11502, 9391};
  if (rate == 0) return 15;
  for (int i = 0; i < 11; ++i)
    if (rate >= k_thr[i]) return i;
  return 11;
}

int32_t aacenc_sf_rate(int index) {
  static constexpr int32_t k_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                          24000, 22050, 16000, 12000, 11025, 8000};
  return index >= 0 && index < 12 ? k_rates[index] : -1;
}

}  // namespace codec
