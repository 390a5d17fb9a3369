// AC-3 (ATSC A/52) decoder of the codec library: one static instance driven through a single
// command entry. The front end finds the syncword, assembles each frame as 16-bit words (the
// first byte in the upper half) and per frame calls: 1 set-up (header), 2 CRC over the first 5/8,
// 3 decode blocks 0 and 1 (error flag = CRC failed), 2 CRC over the rest, 3 decode blocks 2..5.
// Each decode call writes 256 s32 samples (Q31) per output channel.
#pragma once
#include <cstdint>

namespace codec {

inline constexpr int16_t ac3_lib_version = 0x701;

struct acodec_cmd_t {
  uint16_t cmd = 0;
  uint16_t arg = 0;  // CRC start value (command 2), error flag (command 3)
  const void* param = nullptr;
};

struct ac3_result_t {
  int16_t id = 0;
  int16_t status = 0;
  const uint16_t* info = nullptr;
};

// Input word width of the mode words: 0 or 1 16-bit words, 2 8-bit units (one per word).
inline constexpr int16_t ac3_mode_8bit = int16_t(2 << 14);

struct ac3_setup_rec_t {
  uint16_t size = sizeof(ac3_setup_rec_t);
  uint16_t reserved = 0;
  const uint16_t* frame = nullptr;
  int16_t bit_offset = 0;
  uint16_t words = 0;
  int16_t mode = 0;
};

struct ac3_crc_rec_t {
  uint16_t size = sizeof(ac3_crc_rec_t);
  uint16_t reserved = 0;
  const uint16_t* first = nullptr;
  uint16_t zero[3] = {};
  int16_t words = 0;
};

// Output configuration: bits 0..2 output mode (acmod numbering; 0 = 2/0 Lt/Rt), bit 3 LFE out,
// bits 8..9 dual-mono choice, 10..11 stereo downmix (0 auto, 1 Lt/Rt, 2 Lo/Ro), 12..13 dynamic
// range mode (0, 1 custom, 2 line, 3 RF).
struct ac3_decode_rec_t {
  uint16_t size = sizeof(ac3_decode_rec_t);
  uint16_t reserved0 = 0;
  const uint16_t* frame = nullptr;
  int16_t bit_offset = 0;
  uint16_t reserved1 = 0;
  int16_t mode = 0;
  int32_t* out[6] = {};  // by slot: 0 L, 1 C, 2 R, 3 Ls (or S), 4 Rs, 5 LFE
  const uint16_t* aux0 = nullptr;
  const uint16_t* aux1 = nullptr;
  uint16_t out_config = 0;
  int16_t block = 0;
  uint32_t cut_scale = 0;
  uint32_t boost_scale = 0;
  uint32_t gain_scale = 0x7FFFFFFF;
  uint16_t reserved2 = 0;
  uint32_t reserved3 = 0;
  const int32_t* mix_table = nullptr;  // 6 x 6 Q31 [slot][input channel], or null
  uint16_t repeat_limit = 0;
  // Not part of the stream's contract: zero-bit mantissas stay zero even with dithflag set
  // (used to compare against reference decoders whose noise generators differ).
  uint16_t no_dither = 0;
};

void ac3_dec_lib_cmd(ac3_result_t* res, acodec_cmd_t cmd, const void* param);

// Warning and status words of the decoder (set bits only; the front end clears them).
uint32_t& ac3dec_warnings();
uint32_t& ac3dec_status();

// Warning bits.
inline constexpr uint32_t ac3_warn_delta_past_50 = 0x10;
inline constexpr uint32_t ac3_warn_read_lj_over16 = 0x20;
inline constexpr uint32_t ac3_warn_read_rj_over16 = 0x40;
inline constexpr uint32_t ac3_warn_skip_back = 0x80;
inline constexpr uint32_t ac3_warn_cplstre = 0x100;
inline constexpr uint32_t ac3_warn_cpl_dual_mono = 0x200;
inline constexpr uint32_t ac3_warn_rematstr = 0x400;
inline constexpr uint32_t ac3_warn_cplexpstr = 0x800;
inline constexpr uint32_t ac3_warn_lfeexpstr = 0x2000;
inline constexpr uint32_t ac3_warn_baie = 0x8000;
inline constexpr uint32_t ac3_warn_snroffste = 0x10000;
inline constexpr uint32_t ac3_warn_cplleake = 0x20000;
// Faults this decoder refuses (the block is muted): a read past the frame's end, a bandwidth
// code above 60, a coupling range that ends before it begins, an exponent outside 0..24, a
// grouped mantissa code outside its quantiser, exponents reused before any were sent.
inline constexpr uint32_t ac3_warn_past_end = 0x100000;
inline constexpr uint32_t ac3_warn_bandwidth = 0x200000;
inline constexpr uint32_t ac3_warn_cpl_range = 0x400000;
inline constexpr uint32_t ac3_warn_exponent = 0x800000;
inline constexpr uint32_t ac3_warn_mantissa = 0x1000000;
inline constexpr uint32_t ac3_warn_reuse = 0x2000000;

// Status bits.
inline constexpr uint32_t ac3_status_short_of_5_8 = 0x1;
inline constexpr uint32_t ac3_status_past_5_8 = 0x2;
inline constexpr uint32_t ac3_status_repeated = 0x4;
inline constexpr uint32_t ac3_status_muted = 0x8;

// Error states of command 3 (result status).
inline constexpr int16_t ac3_state_ok = 0, ac3_state_repeat = 1, ac3_state_mute = 2,
                         ac3_state_bad_bsid = 3, ac3_state_bad_channels = 4;

}  // namespace codec
