// AC-3 decoder and encoder fronts over the codec library's AC-3 cores.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/mw/audio/acodec_front.h"
#include "src/mw/audio/acodec_front_util.h"

namespace {

// Decoder work regions (offset, bytes).
struct region {
  uint32_t offset, bytes;
};
// Regions lie end to end (3840 + 6144 = 9984), so resizing one moves all that follow. The empty
// last entry carries the total that callers must supply.
constexpr std::array<region, 9> kAc3DecRegions = {{{0, 3840},
                                                   {3840, 6144},
                                                   {9984, 6144},
                                                   {16128, 3072},
                                                   {19200, 2532},
                                                   {21732, 2532},
                                                   {24264, 1024},
                                                   {25288, 1024},
                                                   {26312, 0}}};
static_assert(kAc3DecRegions[8].offset == ac3_dec_work_size);
// Region 0: the frame as words (the largest frame); 1: six channel buffers of one block; 2: the
// mix matrix.
static_assert(codec::ac3enc_max_frame_words * 2 <= 3840);
static_assert(6 * 256 * sizeof(int32_t) == 6144);
static_assert(36 * sizeof(int32_t) <= 6144);

// The word and sample casts rely on the 8-byte alignment that ac3_dec_open checks; the three
// offsets used here are multiples of 8.
uint16_t* frame_words(ac3_dec_rec_t* r) { return reinterpret_cast<uint16_t*>(r->work + kAc3DecRegions[0].offset); }
int32_t* chan_buf(ac3_dec_rec_t* r) { return reinterpret_cast<int32_t*>(r->work + kAc3DecRegions[1].offset); }
int32_t* mix_buf(ac3_dec_rec_t* r) { return reinterpret_cast<int32_t*>(r->work + kAc3DecRegions[2].offset); }

// Entry i is the channel buffer that receives the core's output slot i, and buffers are
// interleaved in ascending order. Row 0 here sends slot 1 to buffer 2, the third sample of each
// output group.
constexpr std::array<std::array<uint8_t, 6>, 3> kOrder6 = {{{0, 2, 3, 1, 4, 5}, {1, 2, 4, 0, 3, 5}, {2, 0, 5, 1, 4, 3}}};
// For two channels only buffers 0 and 1 are read. Row 0 puts slots 0 and 2 there, the pair
// build_stereo_mix fills; the other rows bring slots 3 and 4, or 1 and 5, to the front.
constexpr std::array<std::array<uint8_t, 6>, 3> kOrder2 = {{{0, 4, 1, 2, 3, 5}, {2, 4, 3, 0, 1, 5}, {2, 0, 3, 4, 5, 1}}};

// Output mode (A/52 acmod numbering) for an output channel count.
constexpr std::array<uint8_t, 7> kModeOfChannels = {2, 1, 2, 3, 6, 7, 7};

// Centre and surround levels (Q31) of the four mix presets.
constexpr int32_t kM3 = 0x5A82799A, kM45 = 0x4C1BF829, kM6 = 0x40000000;
// As fractions the constants are 0.7071, 0.5946 and 0.5, or 3, 4.5 and 6 dB down. Each pair is
// centre, then surround.
constexpr std::array<std::array<int32_t, 2>, 4> kPreset = {{{kM3, kM3}, {kM3, kM6}, {kM6, 0}, {kM45, kM6}}};

// Channel roles of each acmod's input channels.
enum role : uint8_t { L, C, R, S, Ls, Rs, N };
// Indexed by acmod, then by position in the stream; N marks unused places. Acmod 0, two
// independent channels, is treated as left and right.
constexpr role kRoles[8][5] = {{L, R, N, N, N},   {C, N, N, N, N},  {L, R, N, N, N},  {L, C, R, N, N},
                               {L, R, S, N, N},   {L, C, R, S, N},  {L, R, Ls, Rs, N}, {L, C, R, Ls, Rs}};

// Fills a 6 by 6 matrix with a row for each output slot and a column for each input channel. Only
// rows 0 and 2, left and right, get gains.
void build_stereo_mix(int32_t* m, int acmod, int preset) {
  std::fill(m, m + 36, 0);
  const int32_t cmix = kPreset[std::size_t(preset)][0], smix = kPreset[std::size_t(preset)][1];
  const int32_t one = 0x7FFFFFFF;
  auto put = [m](int slot, int in, int32_t v) { m[6 * slot + in] = v; };
  for (int in = 0; in < 5; ++in) {
    switch (kRoles[acmod][in]) {
      case L: put(0, in, one); break;
      case R: put(2, in, one); break;
      case C:
        // A mono stream goes to both sides 3 dB down whatever the preset, so the centre level
        // affects only streams that have other front channels.
        put(0, in, acmod == 1 ? kM3 : cmix);
        put(2, in, acmod == 1 ? kM3 : cmix);
        break;
      case S:
        // One surround channel feeds both sides, so it is lowered by a further 3 dB: a level of
        // 0.5 becomes about 0.354.
        put(0, in, int32_t(int64_t(smix) * kM3 >> 31));
        put(2, in, int32_t(int64_t(smix) * kM3 >> 31));
        break;
      case Ls: put(0, in, smix); break;
      case Rs: put(2, in, smix); break;
      default: break;
    }
  }
  // Each output's gains scaled to add up to one at most: a mix that could overload makes the
  // core take its 11 dB overload offset off the whole programme (a 3/2 stream played 4.6 dB
  // below the same stream decoded elsewhere).
  for (int slot : {0, 2}) {
    // The sum needs 64 bits, as two full-scale gains already pass the 32-bit range. For 3/2 with
    // preset 0 it is 1 + 0.7071 + 0.7071 = 2.414, and the gains become 0.414, 0.293 and 0.293.
    int64_t sum = 0;
    for (int in = 0; in < 6; ++in) sum += std::abs(int64_t(m[6 * slot + in]));
    if (sum <= one) continue;
    for (int in = 0; in < 6; ++in) m[6 * slot + in] = int32_t(int64_t(m[6 * slot + in]) * one / sum);
  }
}

// A value out of range becomes the default, not the nearest limit: an out_channels of 7 turns into
// 2, not 6.
template <typename T>
T clamp_or(T v, T lo, T hi, T def) {
  return v < lo || v > hi ? def : v;
}

}  // namespace

// Fills the record's version and returns the id the core reports for command 0.
int ac3_dec_version(ac3_dec_rec_t* r) {
  codec::ac3_result_t res;
  codec::ac3_dec_lib_cmd(&res, {0, 0, nullptr}, nullptr);
  acodec_version_fill(&r->version, "1393", "AC3_DEC");
  return res.id;
}

// Stores a range-checked copy of the settings, on which ac3_dec_frame relies when it indexes its
// tables without further tests. An unsuitable work area leaves work null, and ac3_dec_frame then
// returns -1.
int ac3_dec_open(ac3_dec_rec_t* r, const ac3_dec_settings_t& cfg, uint8_t* work, uint32_t work_bytes) {
  ac3_dec_version(r);
  if (!acodec_work_ok(work, work_bytes, ac3_dec_work_size) || reinterpret_cast<uintptr_t>(work) % 8 != 0) {
    r->work = nullptr;
    return -1;
  }
  r->work = work;
  // Silences the channel buffers, so one that is read before the core has written to it gives
  // zeros.
  std::memset(work + kAc3DecRegions[1].offset, 0, kAc3DecRegions[1].bytes);
  ac3_dec_settings_t& s = r->set;
  // Upper limits and defaults for the six byte settings. The first picks the mix preset; its top
  // value, 4, means that no mix table is built.
  static constexpr std::array<uint8_t, 6> kMax = {4, 3, 2, 3, 7, 1}, kDef = {3, 0, 0, 0, 7, 1};
  for (std::size_t i = 0; i < 6; ++i) s.s[i] = clamp_or<uint8_t>(cfg.s[i], 0, kMax[i], kDef[i]);
  s.chan_order = clamp_or<uint16_t>(cfg.chan_order, 0, 2, 0);
  // A length above 24 bits becomes 0, which ac3_dec_frame handles as 16.
  s.word_len = cfg.word_len > 24 ? 0 : cfg.word_len;
  s.out_channels = clamp_or<uint16_t>(cfg.out_channels, 1, 6, 2);
  s.drc_cut = std::max(cfg.drc_cut, 0);
  s.drc_boost = std::max(cfg.drc_boost, 0);
  s.pcm_scale = cfg.pcm_scale < 0 ? 0x7fffffff : cfg.pcm_scale;
  s.byte_swap = clamp_or<uint8_t>(cfg.byte_swap, 0, 1, 0);
  // The sync word is 0x0B77. With byte_swap set the high byte comes first in the input, otherwise
  // the low byte does.
  r->sync[0] = s.byte_swap ? 0x0b : 0x77;
  r->sync[1] = s.byte_swap ? 0x77 : 0x0b;
  // Only six and two channels have tables. For other counts the order already in the record
  // stands, so its entries must be 0 to 5.
  if (s.out_channels == 6) std::copy(kOrder6[s.chan_order].begin(), kOrder6[s.chan_order].end(), r->order);
  if (s.out_channels == 2) std::copy(kOrder2[s.chan_order].begin(), kOrder2[s.chan_order].end(), r->order);
  r->status = 0;
  r->frame_done = 0;
  r->need_more = 0;
  r->frames = 0;
  return 0;
}

// A null info keeps the previous header fields.
void ac3_dec_header_fields(ac3_dec_rec_t* r, const uint16_t* info) {
  if (info != nullptr) std::copy(info, info + 10, r->header);
}

// Returns 0 for damaged or short input as well, so the caller reads need_more, status and
// frame_done, then drops consumed bytes before the next call.
int ac3_dec_frame(ac3_dec_rec_t* r) {
  r->consumed = 0;
  r->frame_done = 0;
  r->need_more = 0;
  r->status = 0;
  if (r->work == nullptr) return -1;
  if (r->in_bytes < 20) {
    r->need_more = 1;
    return 0;
  }
  const uint8_t* in = r->in;
  uint32_t at = 0;
  while (at + 1 < r->in_bytes && !(in[at] == r->sync[0] && in[at + 1] == r->sync[1])) ++at;
  // When more input is needed, only the bytes before the sync pair count as consumed, so the
  // caller keeps the partial frame. Without a match in 100 bytes, 99 are consumed: the last could
  // be the first half of a sync pair.
  r->consumed = at;
  const uint32_t avail = r->in_bytes - at;
  if (avail < 20) {
    r->need_more = 1;
    return 0;
  }
  const bool swap = r->set.byte_swap != 0;
  uint16_t* words = frame_words(r);
  // Puts the frame into native words for either byte order, so the sync pair reads as 0x0B77 in
  // both cases.
  auto load = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t a = in[at + 2 * i], b = in[at + 2 * i + 1];
      words[i] = swap ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a);
    }
  };
  // The frame length is known only from the header, so up to 64 words are parsed first and the
  // whole frame is loaded later.
  const uint32_t head = std::min<uint32_t>(avail, 128) / 2;
  load(head);
  codec::ac3_result_t res;
  codec::ac3_setup_rec_t su;
  su.frame = words;
  su.words = uint16_t(head);
  codec::ac3_dec_lib_cmd(&res, {1, 0, nullptr}, &su);
  ac3_dec_header_fields(r, res.info);
  if (res.status != 0) {
    r->status = res.status;
    // Steps over the sync pair, so the next call looks further on instead of finding the same
    // false match.
    r->consumed = at + 2;
    return 0;
  }
  // The header fields give the frame length and the length of its first CRC part, both in words.
  const uint32_t fw = r->header[2], five8 = r->header[3];
  const uint32_t fscod = r->header[1] >> 14;
  r->rate = fscod == 0 ? 48000 : fscod == 1 ? 44100 : 32000;
  // The upper limit keeps load(fw) inside region 0, and five8 below fw keeps fw - 1 - five8 from
  // wrapping below zero.
  if (fw < 64 || fw > uint32_t(codec::ac3enc_max_frame_words) || five8 >= fw) {
    r->status = 1;
    r->consumed = at + 2;
    return 0;
  }
  if (avail < 2 * fw) {
    r->need_more = 1;
    return 0;
  }
  load(fw);
  su.words = uint16_t(fw);
  codec::ac3_dec_lib_cmd(&res, {1, 0, nullptr}, &su);
  ac3_dec_header_fields(r, res.info);
  codec::ac3_crc_rec_t crc;
  // Command 2 runs the CRC over n words; a non-zero status means a mismatch.
  auto crc_bad = [&](const uint16_t* first, uint32_t n) {
    crc.first = first;
    crc.words = int16_t(n);
    codec::ac3_result_t cr;
    codec::ac3_dec_lib_cmd(&cr, {2, 0, nullptr}, &crc);
    return cr.status != 0;
  };
  const ac3_dec_settings_t& s = r->set;
  const int acmod = r->header[1] & 7;
  const uint16_t mode = kModeOfChannels[s.out_channels];
  const uint16_t lfe = s.out_channels == 6 && s.s[5] ? 8 : 0;
  // Packs three settings above the LFE flag and output mode. With those settings at 0, two
  // channels give 2, and six channels with LFE give 8 + 7 = 15.
  const uint16_t out_config = uint16_t(s.s[1] << 12 | s.s[2] << 10 | s.s[3] << 8 | lfe | mode);
  const int32_t* mix = nullptr;
  // Rebuilt for each frame, because acmod may change between frames.
  if (s.s[0] < 4 && s.out_channels == 2) {
    build_stereo_mix(mix_buf(r), acmod, s.s[0]);
    mix = mix_buf(r);
  }
  int32_t* chans = chan_buf(r);
  // A mono output is the centre slot, wherever the channel order put it.
  auto src_buf = [&](uint32_t c) -> uint32_t { return s.out_channels == 1 ? r->order[1] : c; };
  bool bad = false;
  int16_t worst = 0;
  for (int blk = 0; blk < 6; ++blk) {
    // The first CRC part vouches for blocks 0 and 1, the second for blocks 2 to 5, so an error in
    // one part does not mark the other's blocks. With fw 384 and five8 240, the parts are 240 and
    // 143 words after the sync word.
    if (blk == 0) bad = crc_bad(words + 1, five8);
    if (blk == 2) bad = crc_bad(words + 1 + five8, fw - 1 - five8);
    codec::ac3_decode_rec_t dr;
    dr.frame = words;
    for (int slot = 0; slot < 6; ++slot) dr.out[slot] = chans + 256 * r->order[slot];
    dr.out_config = out_config;
    dr.block = int16_t(blk);
    dr.cut_scale = uint32_t(s.drc_cut);
    dr.boost_scale = uint32_t(s.drc_boost);
    dr.gain_scale = uint32_t(s.pcm_scale);
    dr.mix_table = mix;
    codec::ac3_dec_lib_cmd(&res, {3, uint16_t(bad ? 1 : 0), nullptr}, &dr);
    // Keeps the highest status of the six blocks; the frame still counts as done.
    worst = std::max(worst, res.status);
    // Without an output buffer the blocks are still decoded, so the core passes through the whole
    // frame.
    if (r->out == nullptr) continue;
    const uint32_t nch = s.out_channels;
    if (s.word_len == 0 || s.word_len == 16) {
      auto* o = static_cast<int16_t*>(r->out) + blk * 256 * nch;
      for (uint32_t c = 0; c < nch; ++c) {
        const int32_t* src = chans + 256 * src_buf(c);
        for (uint32_t i = 0; i < 256; ++i) o[i * nch + c] = int16_t(acodec_sat_add(src[i], 0x8000) >> 16);
      }
    } else {
      const int n = s.word_len;
      auto* o = static_cast<int32_t*>(r->out) + blk * 256 * nch;
      for (uint32_t c = 0; c < nch; ++c)
        for (uint32_t i = 0; i < 256; ++i) {
          // Adds half of the last kept bit, cuts to n bits and aligns them to the top of a 24-bit
          // value. With n = 20, 0x12345678 becomes 0x12345 and then 0x123450.
          const int32_t v = acodec_sat_add(chans[256 * src_buf(c) + i], int32_t(1u << (31 - n)));
          o[i * nch + c] = int32_t(uint32_t(v >> (32 - n)) << (24 - n));
        }
    }
  }
  r->status = worst;
  // Covers the skipped bytes before the sync pair as well as the frame.
  r->consumed = at + 2 * fw;
  r->frame_done = 1;
  ++r->frames;
  return 0;
}

// ---- encoder ---------------------------------------------------------------------------------

namespace {

// Encoder work regions: two input planes of one frame, the frame's words, the pointer tables.
constexpr uint32_t kPlaneBytes = 1536 * sizeof(int32_t);
// Each plane takes 1536 * 4 = 6144 bytes, so the output words start at 12288, for mono too.
constexpr uint32_t kEncPlanes = 0, kEncOut = 2 * kPlaneBytes, kEncEnd = kEncOut + 2 * codec::ac3enc_max_frame_words;
static_assert(kEncEnd <= ac3_enc_work_size);

struct rate_entry {
  int32_t bps;
  int8_t index;
};
// Bit rates outside this table are refused by both lookups below.
constexpr std::array<rate_entry, 12> kRates = {{{64000, 4},
                                                {80000, 5},
                                                {96000, 6},
                                                {112000, 7},
                                                {128000, 8},
                                                {160000, 9},
                                                {192000, 10},
                                                {224000, 11},
                                                {256000, 12},
                                                {320000, 13},
                                                {384000, 14},
                                                {448000, 15}}};

}  // namespace

int ac3_enc_rate_index(int32_t bps) {
  for (const auto& e : kRates)
    if (e.bps == bps) return e.index;
  return -1;
}

// Takes kilobits and returns 0 for a listed rate and -1 otherwise, so it must not be used as a
// truth value.
int ac3_enc_rate_valid(int32_t kbits) {
  for (const auto& e : kRates)
    if (e.bps == kbits * 1000) return 0;
  return -1;
}

// All parameters are checked before work is set. If several are wrong, status keeps the last one
// tested: channels over bit rate over sample rate.
int ac3_enc_open(ac3_enc_rec_t* r, uint8_t* work, uint32_t work_bytes) {
  acodec_version_fill(&r->version, "1395", "AC3_ENC");
  r->work = nullptr;
  r->status = 0;
  r->fscod = r->rate == 48000 ? 0 : r->rate == 44100 ? 1 : r->rate == 32000 ? 2 : -1;
  r->rate_index = ac3_enc_rate_index(r->bit_rate);
  if (r->fscod < 0) r->status = codec::ac3enc_err_fscod;
  if (r->rate_index < 0) r->status = codec::ac3enc_err_rate;
  if (r->channels != 1 && r->channels != 2) r->status = codec::ac3enc_err_acmod;
  if (r->status != 0) return -1;
  if (!acodec_work_ok(work, work_bytes, ac3_enc_work_size) || reinterpret_cast<uintptr_t>(work) % 8 != 0) return -1;
  r->work = work;
  r->pad_acc = 0;
  r->frames = 0;
  r->frame_size = 0;
  codec::ac3enc_result_t res;
  codec::ac3_enc_lib_cmd(&res, codec::ac3enc_cmd_reset, nullptr);
  return 0;
}

// Call once per encoded frame, since pad_acc carries over between calls. At 44100 Hz frames are
// not a whole number of words: 64000 bit/s needs about 139.3, so lengths must vary.
void ac3_enc_prepare(ac3_enc_rec_t* r) {
  r->rate_word = codec::ac3enc_rate_word(r->fscod, r->rate_index, &r->pad_acc);
}

// Takes 1536 interleaved samples per channel and writes one frame to out.
int ac3_enc_frame(ac3_enc_rec_t* r) {
  if (r->work == nullptr || r->in == nullptr || r->out == nullptr) return -1;
  auto* planes = reinterpret_cast<int32_t*>(r->work + kEncPlanes);
  auto* words = reinterpret_cast<uint16_t*>(r->work + kEncOut);
  const uint32_t nch = r->channels;
  // Samples move to the upper half of 32 bits, through unsigned types so that negative values
  // shift cleanly: -1 becomes 0xFFFF0000.
  for (uint32_t c = 0; c < nch; ++c)
    for (uint32_t i = 0; i < 1536; ++i) planes[1536 * c + i] = int32_t(uint32_t(uint16_t(r->in[i * nch + c])) << 16);
  std::array<const int32_t*, 6> ptr{};
  // The slots run left, centre, right, so mono goes in slot 1 and stereo in 0 and 2, matching the
  // acmod set below.
  if (nch == 1) {
    ptr[1] = planes;
  } else {
    ptr[0] = planes;
    ptr[2] = planes + 1536;
  }
  static constexpr std::array<uint16_t, 6> kStride = {1, 1, 1, 1, 1, 1};
  ac3_enc_prepare(r);
  codec::ac3enc_param_t p;
  p.input = ptr.data();
  p.chan_values = kStride.data();
  // The acmod bits of settings are replaced from the channel count, so the configuration cannot
  // contradict the planes supplied.
  p.config = uint16_t((r->settings & ~(codec::ac3enc_cfg_acmod_mask | 0x3000u)) | (nch == 1 ? 1 : 2) |
                      r->fscod << codec::ac3enc_cfg_fscod_shift);
  p.output = words;
  p.rate = r->rate_word;
  codec::ac3enc_result_t res;
  codec::ac3_enc_lib_cmd(&res, codec::ac3enc_cmd_encode, &p);
  r->status = res.status;
  // A result without a frame counts as failure even if the core reported none, and then gets an
  // error status of its own.
  if (res.status != 0 || res.info == nullptr || res.info->frame_words == 0) {
    r->frame_size = 0;
    if (r->status == 0) r->status = codec::ac3enc_err_internal;
    return -1;
  }
  const uint32_t n = res.info->frame_words;
  // The high byte goes first, the order the decoder expects when byte_swap is set.
  for (uint32_t w = 0; w < n; ++w) {
    r->out[2 * w] = uint8_t(words[w] >> 8);
    r->out[2 * w + 1] = uint8_t(words[w]);
  }
  // In bits, not bytes: 384 words give 6144.
  r->frame_size = n * 16;
  ++r->frames;
  return 0;
}
