// Library entry of the AAC encoder: parameter check, memory sizes, open and reconfigure, the
// per-frame call with its input buffer, buffer fullness, version and sampling-rate indices.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

// Checks the caller's parameters, sets up the encoder inside caller-owned memory and drives one
// frame at a time. Open and reconfigure share one routine that validates first, then prepares the
// optional SBR encoder and finally the core, which receives the bandwidth the SBR set-up was given
// to fill in. In the SBR modes a frame passes through the SBR encoder at full rate, is halved in
// place and then core coded, with a tail of input carried to the next call. The memory query must
// use the same mode as the open, since the SBR record sits behind the main state.
static_assert(sizeof(aacenc_state_t) <= AACENC_STATE_WORDS_LC * 4,
              "the encoder state must fit the state area the memory query announces");
// The extra alignof term covers the worst padding sbr_record can insert between the two records.
static_assert(sizeof(aacenc_state_t) + alignof(sbrenc_t) + sizeof(sbrenc_t) <= AACENC_STATE_WORDS_SBR * 4,
              "the SBR encoder must fit behind the top-level state");
// Two channels of 1024 16-bit quantised lines take 4096 bytes, which fills the 1024 words exactly.
static_assert(2 * AACENC_FRAME * sizeof(int16_t) <= AACENC_SCRATCH_A_WORDS * 4);
// One fill element carries the SBR payload: its escaped count reaches 14 + 255 bytes.
static_assert(sbrenc_max_payload <= 14 + 255, "the SBR payload must fit one fill element");
static_assert(2 * AACENC_FRAME * sizeof(int32_t) <= AACENC_SCRATCH_B_WORDS_LC * 4);

namespace {

// Limits are per channel; the caller multiplies them by the channel count. For an unknown rate lo
// and hi stay unset.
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

// The SBR encoder's record lies behind the top-level state, inside the SBR-sized state area.
sbrenc_t* sbr_record(aacenc_state_t* st) {
  // Rounds the first byte after the state up to the record's alignment: with an alignment of 8 and
  // a remainder of 4, it moves on by 4.
  auto* p = reinterpret_cast<unsigned char*>(st) + sizeof(aacenc_state_t);
  const auto a = reinterpret_cast<std::uintptr_t>(p) % alignof(sbrenc_t);
  return reinterpret_cast<sbrenc_t*>(a == 0 ? p : p + (alignof(sbrenc_t) - a));
}

// One encoder instance at a time: the SBR configuration lives in static memory.
sbrenc_config_t g_sbr_config;

int open_or_reconfig(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate,
                     int32_t mode, int32_t sbr_signalling, int32_t tns, int32_t quality, bool open) {
  if (h == nullptr || h->state == nullptr || h->scratch_a == nullptr || h->scratch_b == nullptr)
    return AACENC_ERR_MEM;
  if (const int r = aacenc_check_params(rate, channels, bit_rate, mode); r != 0) return r;
  if (sbr_signalling != 0 && sbr_signalling != 1) return AACENC_ERR_MODE;
  if (quality < 0 || quality > 3) return AACENC_ERR_MODE;
  const bool sbr = mode != AACENC_MODE_LC;
  const bool ps = mode == AACENC_MODE_HE_PS;
  // Parametric stereo codes a mono downmix, and SBR runs the core at half the input rate, so 48000
  // becomes 24000.
  const int32_t core_channels = ps ? 1 : channels;
  const int32_t core_rate = sbr ? rate / 2 : rate;
  aacenc_state_t* st = state_of(h);
  int32_t bandwidth = 15300;
  if (sbr) {
    // Tested before anything in st is written, so a rejected combination leaves a running encoder
    // as it was.
    if (sbrenc_tuning_index(bit_rate, core_channels, core_rate) < 0) return AACENC_ERR_MODE;
    sbrenc_init_config(&g_sbr_config, 2, 1024);
    sbrenc_adjust_config(&g_sbr_config, bit_rate, core_channels, core_rate, sbr_signalling, ps);
  }
  // Only an open resets the whole state; a reconfigure keeps the input history and goes through
  // the reinit calls instead.
  if (open) std::construct_at(st);
  st->scratch_a = h->scratch_a;
  st->scratch_b = h->scratch_b;
  // Counted in sample pairs. With SBR, 2 * 321 held values plus 4 * 1024 new ones make 4738, which
  // fits the 4752 of the input array.
  st->input_offset = sbr ? 296 + 25 : 0;
  st->mode = mode;
  st->rate = rate;
  st->channels = channels;
  st->bit_rate = bit_rate;
  st->tns = tns != 0;
  st->quality = quality;
  if (sbr) {
    // A reconfigure from LC to an SBR mode has no SBR record yet, so it takes the open path; the
    // state area must then have the SBR size.
    if (open || st->sbr == nullptr) {
      st->sbr = sbr_record(st);
      if (sbrenc_open(st->sbr, &g_sbr_config, &bandwidth) != 0) return AACENC_ERR_MODE;
      for (auto& d : st->ds) sbrenc_downsampler_init(&d);
    } else if (sbrenc_reinit(st->sbr, &g_sbr_config, &bandwidth) != 0) {
      return AACENC_ERR_MEM;
    }
  } else {
    st->sbr = nullptr;
  }
  const int r = open ? aacenc_core_open(&st->core, core_rate, bit_rate, channels, core_channels,
                                        bandwidth, st->tns, quality, h->scratch_a, h->scratch_b)
                     : aacenc_core_reinit(&st->core, core_rate, bit_rate, channels, core_channels,
                                          bandwidth, st->tns, quality);
  if (r != 0) return AACENC_ERR_MEM;
  if (open) std::fill(std::begin(st->input), std::end(st->input), int16_t(0));
  return AACENC_OK;
}

}  // namespace

// Tests run in the order mode, channels, rate, bit rate, and the first failure decides the code.
// Stereo LC at 44100 accepts 32000 to 320000 in total.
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
    // These limits are for the whole stream, unlike the per-channel limits of the other modes.
    if (bit_rate < 16000 || bit_rate > 64000) return AACENC_ERR_BITRATE;
    return AACENC_OK;
  }
  if (bit_rate < 14000 * channels || bit_rate > 64000 * channels) return AACENC_ERR_BITRATE;
  return AACENC_OK;
}

// Sizes are in 32-bit words, not bytes; on an error the record is left untouched.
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
  const bool sbr = st->sbr != nullptr;
  int16_t* in = st->input + 2 * st->input_offset;
  // Two values per sample time are copied whatever the channel count, so a mono caller must also
  // supply an interleaved buffer of 2048 values, or 4096 with SBR.
  std::copy(pcm, pcm + (sbr ? 4 : 2) * AACENC_FRAME, in);
  uint8_t payload[sbrenc_max_payload];
  st->core.ext_payload = nullptr;
  st->core.ext_bytes = 0;
  if (sbr) {
    // Must run before the downmix and the decimation below, which overwrite the full-rate input in
    // place.
    st->core.ext_bytes = sbrenc_encode_frame(st->sbr, in, payload, 0);
    st->core.ext_payload = payload;
    if (st->mode == AACENC_MODE_HE_PS)
      for (int i = 0; i < 2 * AACENC_FRAME; ++i) in[2 * i] = int16_t((in[2 * i] + in[2 * i + 1]) >> 1);
    // Each core channel keeps its own decimator state across frames; in parametric stereo only the
    // left slot, now holding the downmix, is processed.
    for (int ch = st->core.channels - 1; ch >= 0; --ch)
      sbrenc_downsample(&st->ds[ch], in + ch, 2 * AACENC_FRAME, 2, in + ch);
  }
  uint32_t bytes = 0;
  aacenc_core_encode(&st->core, st->input, out->buffer, out->start_bit, &bytes, header_bits);
  // payload is a local array, so the pointer must not outlive this call.
  st->core.ext_payload = nullptr;
  out->end_bit = out->start_bit + 8 * bytes;
  // The core consumed the first 1024 pairs; the 321 pairs after them move to the front and begin
  // the next frame.
  if (sbr)
    std::copy(st->input + 2 * AACENC_FRAME, st->input + 2 * (AACENC_FRAME + st->input_offset), st->input);
  return AACENC_OK;
}

uint32_t aacenc_get_buffer_fullness(const aacenc_handle_t* h) {
  if (h == nullptr || h->state == nullptr) return 0;
  const aacenc_state_t* st = static_cast<const aacenc_state_t*>(h->state);
  // Reservoir level in units of 32 bits per core channel: 12288 bits over two channels give 192.
  // The encoder must have been opened, or the channel count could be zero.
  return uint32_t(st->core.fullness_level) / 32u / uint32_t(st->core.channels);
}

int aacenc_get_version(aacenc_lib_version_t* v) {
  if (v == nullptr) return 1;
  v->major = 1;
  v->minor = 2;
  v->patch = 0;
  // Copies eleven characters and the terminator, so the date field needs room for 12 bytes.
  std::memcpy(v->date, "Jan  8 2010", 12);
  return 0;
}

// Thresholds fall, so the first one reached wins and nearby rates share an index: 44100 passes
// 37566 and gives 4. Rates under the last threshold give 11, and 0 gives 15.
int aacenc_sf_index(int32_t rate) {
  static constexpr int32_t k_thr[11] = {92017, 75132, 55426, 46009, 37566, 27713,
                                        23004, 18783, 13856, 11502, 9391};
  if (rate == 0) return 15;
  for (int i = 0; i < 11; ++i)
    if (rate >= k_thr[i]) return i;
  return 11;
}

// Returns the nominal rate for an index; anything outside 0 to 11, including the 15 that
// aacenc_sf_index gives for rate 0, yields -1.
int32_t aacenc_sf_rate(int index) {
  static constexpr int32_t k_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                          24000, 22050, 16000, 12000, 11025, 8000};
  return index >= 0 && index < 12 ? k_rates[index] : -1;
}

}  // namespace codec
