// AC-3 (ATSC A/52) encoder of the codec library: one static instance driven through a single
// command entry, like the decoder. The audio encode task sets the parameter record, issues
// command 0 once and then one encode command (0x11) per frame of 1536 samples per channel; the
// information record of the result tells the frame's length in 16-bit words.
//
// Channel modes: 1+1 (acmod 0), 1/0 (acmod 1) and 2/0 (acmod 2). Input samples are s32, full
// scale +-2^31, read from the channel pointers by A/52 position (L, C, R, Ls, Rs, LFE) with the
// per-channel stride (in samples) of `chan_values`.
#pragma once
#include <cstdint>
#include <span>

namespace codec {

inline constexpr int16_t ac3enc_lib_version = 0x201;

// Configuration word of the encode parameters.
inline constexpr uint16_t ac3enc_cfg_acmod_mask = 0x7;
inline constexpr uint16_t ac3enc_cfg_drc = 1u << 10;   // dynamic range words from the signal
inline constexpr uint16_t ac3enc_cfg_drc2 = 1u << 11;  // dynrng2/compr2 too in 1+1 mode
inline constexpr int ac3enc_cfg_fscod_shift = 12;
// Rate word: bits 8..13 hold the A/52 frame-size code itself (data-rate index * 2 + padding), so
// that the caller can alternate the padded and the short frame at 44.1 kHz; see ac3enc_rate_word.
inline constexpr int ac3enc_rate_shift = 8;

// Encoder states (result status): 0 success, 1 the frame does not fit its budget, 2 channel
// mode refused, 3 rate and mode refused, 4 sample rate refused, 5 an internal inconsistency
// ended the frame (its message is kept, see ac3enc_last_error).
inline constexpr int16_t ac3enc_ok = 0, ac3enc_err_budget = 1, ac3enc_err_acmod = 2,
                         ac3enc_err_rate = 3, ac3enc_err_fscod = 4, ac3enc_err_internal = 5;

struct ac3enc_param_t {
  const int32_t* const* input = nullptr;     // 6 channel pointers (A/52 positions)
  const uint16_t* chan_values = nullptr;     // 6 strides in samples (0 taken as 1)
  uint16_t config = 0;
  uint16_t* output = nullptr;                // room for the largest frame (1920 words)
  uint16_t rate = 0;
  // Non-null selects the test mode: the input packet and room for the reply (256 words each).
  const uint16_t* test_in = nullptr;
  uint16_t* test_out = nullptr;
};

struct ac3enc_info_t {
  uint16_t count = 8;
  uint16_t frame_words = 0;      // 0 when the status is not 0
  uint16_t bandwidth = 0;        // v & 15 of the rate table
  uint16_t input_level = 0;      // (lowest level >> 7) & 0xff, second tracker in the high byte
  uint16_t drc_level = 0;        // ((lowest dynrng >> 8) + 0x80) & 0xff, likewise
  uint16_t compr_level = 0;      // ((compr >> 8) + 0x80) & 0xff, likewise
  uint16_t error_state = 0;
  uint16_t reserved = 0;
  const uint16_t* frame = nullptr;
  const uint16_t* chan_values = nullptr;
  uint16_t peak[6] = {};         // per output position, high 16 bits of the frame's peak
};

struct ac3enc_result_t {
  int16_t id = 0;
  int16_t status = 0;
  const ac3enc_info_t* info = nullptr;
};

inline constexpr uint32_t ac3enc_cmd_reset = 0, ac3enc_cmd_encode = 0x11;
inline constexpr int ac3enc_max_frame_words = 1920;

void ac3_enc_lib_cmd(ac3enc_result_t* res, uint32_t command, const ac3enc_param_t* param);

// The last message of the error reporter ("" when none) and its severity (1 fatal, 0 warning).
const char* ac3enc_last_error();
int ac3enc_last_severity();

// Library-wide output byte order: when set each 16-bit word is stored byte-swapped, so that a
// little-endian memory holds the stream in its big-endian byte order. Clear by default.
void ac3enc_set_byte_swap(bool swap);

// Rate word of the next frame for a data-rate index (0..18): at 44.1 kHz it pads just enough
// frames for the stream to hold the nominal rate (pad_acc carries the remainder; start at 0).
uint16_t ac3enc_rate_word(int fscod, int rate_index, uint32_t* pad_acc);

// Frame size in 16-bit words of A/52 for fscod and frmsizecod (0 when out of range).
int ac3enc_frame_words(int fscod, int frmsizecod);

// True when the encoder takes the data-rate index (0..18) for the channel mode and sample rate
// (the rates its own table gives a bandwidth for; others end the frame with state 3).
bool ac3enc_rate_allowed(int fscod, int rate_index, int acmod);

}  // namespace codec
