// SBR encoder configuration: defaults and the tuning by bit rate, channels and core rate.
#include <iterator>

#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// from (inclusive), to (exclusive), core rate, channels, start / alternative start, stop /
// alternative stop, noise bands, noise floor offset, maximum noise level (dB), stereo mode,
// frequency scale. Only the core rates this encoder can run at (16000, 22050, 24000).
constexpr sbrenc_tuning_row_t k_tuning[] = {
    {8000, 10000, 16000, 1, 1, 1, 0, 0, 1, 0, 6, 0, 3},
    {10000, 12000, 16000, 1, 2, 1, 6, 0, 1, 0, 6, 0, 3},
    {12000, 16000, 16000, 1, 4, 2, 6, 0, 1, 0, 6, 0, 3},
    {16000, 18000, 16000, 1, 4, 2, 8, 3, 1, 0, 6, 0, 3},
    {18000, 22000, 16000, 1, 6, 5, 11, 7, 2, 0, 6, 0, 2},
    {22000, 28000, 16000, 1, 10, 9, 12, 8, 2, 0, 6, 0, 2},
    {28000, 36000, 16000, 1, 12, 12, 13, 13, 2, 0, 3, 0, 2},
    {36000, 44000, 16000, 1, 14, 14, 13, 13, 2, 0, 3, 0, 1},
    {44000, 64001, 16000, 1, 15, 15, 13, 13, 2, 0, 3, 0, 1},
    {8000, 11369, 22050, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {11369, 16000, 22050, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 22050, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 22050, 1, 4, 4, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 22050, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 22050, 1, 10, 10, 9, 9, 2, 0, 3, 0, 2},
    {36000, 44000, 22050, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {44000, 64001, 22050, 1, 13, 13, 12, 12, 2, 0, 3, 0, 1},
    {8000, 12000, 24000, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {12000, 16000, 24000, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 24000, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 24000, 1, 4, 3, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 24000, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 24000, 1, 10, 10, 8, 8, 2, 0, 3, 0, 2},
    {36000, 44000, 24000, 1, 11, 11, 8, 8, 2, 0, 3, 0, 1},
    {44000, 64001, 24000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {16000, 24000, 16000, 2, 4, 2, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 16000, 2, 8, 7, 10, 8, 1, 0, -3, 3, 3},
    {28000, 36000, 16000, 2, 10, 9, 12, 11, 2, 0, -3, 3, 2},
    {36000, 44000, 16000, 2, 13, 13, 13, 13, 2, 0, -3, 3, 2},
    {44000, 52000, 16000, 2, 15, 15, 13, 13, 2, 0, -3, 3, 2},
    {52000, 60000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 3, 1},
    {60000, 76000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {76000, 128001, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {16000, 24000, 22050, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 22050, 2, 5, 4, 6, 5, 1, 0, -3, 3, 3},
    {28000, 32000, 22050, 2, 5, 4, 8, 7, 2, 0, -3, 3, 2},
    {32000, 36000, 22050, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 22050, 2, 10, 10, 9, 9, 2, 0, -3, 3, 2},
    {44000, 52000, 22050, 2, 12, 12, 9, 9, 3, 0, -3, 3, 2},
    {52000, 60000, 22050, 2, 13, 13, 10, 10, 3, 0, -3, 3, 1},
    {60000, 76000, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {76000, 128001, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {16000, 24000, 24000, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 24000, 2, 5, 5, 6, 6, 1, 0, -3, 3, 3},
    {28000, 36000, 24000, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 24000, 2, 10, 10, 8, 8, 2, 0, -3, 3, 2},
    {44000, 52000, 24000, 2, 12, 12, 8, 8, 3, 0, -3, 3, 2},
    {52000, 60000, 24000, 2, 13, 13, 8, 8, 3, 0, -3, 3, 1},
    {60000, 76000, 24000, 2, 14, 14, 8, 8, 3, 0, -3, 1, 1},
    {76000, 128001, 24000, 2, 15, 15, 12, 12, 3, 0, -3, 1, 1},
};

}  // namespace

// The argument pair is checked before anything is written, so a rejected call leaves an existing
// record as it was. On success the whole record is overwritten, dropping earlier settings. The bit
// rate, channel count and core rate are left at 0 here; sbrenc_adjust_config fills them in.
int sbrenc_init_config(sbrenc_config_t* c, int channels, int frame_len) {
  if (c == nullptr || channels != 2 || frame_len != 1024) return -1;
  *c = sbrenc_config_t{};
  return 0;
}

// Linear scan. For one channel count and core rate the table's ranges join without gaps or
// overlaps, so at most one row matches and row order does not affect the result. Mono rows cover
// 8000 to 64000 bit/s, two-channel rows 16000 to 128000. A new row must keep its range clear of
// its neighbours, or the earlier one wins.
int sbrenc_tuning_index(int32_t bit_rate, int channels, int32_t core_rate) {
  for (int i = 0; i < int(std::size(k_tuning)); ++i) {
    const auto& r = k_tuning[i];
    // The upper bound is exclusive: mono at core rate 22050 and 28000 bit/s skips the 22000 row
    // and takes the 28000 one. The last ranges end at 64001 and 128001 so that 64000 and 128000
    // still match.
    if (r.channels == channels && r.core_rate == core_rate && bit_rate >= r.from && bit_rate < r.to)
      return i;
  }
  return -1;
}

int sbrenc_check_rate(int32_t bit_rate, int core_channels, int32_t in_rate, int32_t* core_rate) {
  // Returning here leaves *core_rate unwritten.
  if (in_rate < 32000) return 0;
  const int32_t cr = in_rate / 2;
  // Stored before the lookup, so a caller also gets half the input rate when the result is 0 for
  // want of a row. Null is accepted when only the verdict matters.
  if (core_rate != nullptr) *core_rate = cr;
  return sbrenc_tuning_index(bit_rate, core_channels, cr) >= 0 ? 1 : 0;
}

int sbrenc_adjust_config(sbrenc_config_t* c, int32_t bit_rate, int core_channels, int32_t core_rate,
                         int alt_tuning, int ps) {
  // The lookup comes first so that a failure changes nothing in the record. Fields not assigned
  // below, such as the header period or the limiter settings, keep the values they had.
  const int i = sbrenc_tuning_index(bit_rate, core_channels, core_rate);
  if (i < 0) return 0;
  const auto& r = k_tuning[i];
  c->bit_rate = bit_rate;
  c->channels = core_channels;
  c->core_rate = core_rate;
  // For mono, 24000 bit/s and core rate 22050, the normal start and stop are 7 and 8, the
  // alternative ones 6 and 6.
  c->start_freq = alt_tuning ? r.start_alt : r.start;
  c->stop_freq = alt_tuning ? r.stop_alt : r.stop;
  c->noise_bands = r.noise_bands;
  c->noise_floor_offset = r.nf_offset;
  c->max_noise_db = r.max_noise;
  c->stereo_mode = r.stereo_mode;
  c->freq_scale = r.freq_scale;
  c->speech = alt_tuning;
  c->parametric_coding = 1;
  // Mono at 15999 bit/s gets 0 and at 16000 keeps 1; for two channels the switch lies at 20000.
  if (alt_tuning || (core_channels == 1 && bit_rate < 16000) || (core_channels == 2 && bit_rate < 20000))
    c->parametric_coding = 0;
  c->ps = ps;
  // Nonzero only with ps set and below 21000 bit/s: 20999 gives 0x20000, 21000 gives 0.
  c->ps_mode = ps && bit_rate < 21000 ? 0x20000 : 0;
  return 1;
}

}  // namespace codec
