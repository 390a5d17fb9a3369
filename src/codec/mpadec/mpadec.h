// MPEG audio decoder of the codec library: MPEG-1, MPEG-2 (low sampling frequencies) and
// MPEG-2.5, Layers I, II and III, to interleaved 16-bit stereo PCM. Stream oriented: each call
// of mpadec_decode is handed whatever bytes the caller has, consumes what it can and decodes at
// most one frame; everything between calls lives in one state record. No allocation.
//
// Calling order: mpadec_setup once; then per call set st->seg = {data, size, 0} and
// st->avail = size, call mpadec_decode, and pass the unconsumed bytes (from seg.pos on) again
// at the front of the next call's buffer. The output buffer takes one frame: 1152 pairs.
#pragma once
#include <array>
#include <cstdint>

namespace codec {

// Bytes of one frame buffer (the largest frame: free format at 640 kbit/s and 32 kHz) and of
// the pre-area in front of it that takes the Layer III bit reservoir.
inline constexpr int mpadec_frame_bytes = 2880;
inline constexpr int mpadec_pre_bytes = 512;
// Largest output of one frame in bytes (1152 stereo pairs of 16 bits).
inline constexpr int mpadec_max_out_bytes = 4608;

struct mpadec_input_seg_t {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t pos = 0;
};

struct mpadec_header_t {
  int32_t nch = 0;        // 1 single channel, else 2
  int32_t jsbound = 32;   // first subband of joint coding (set by the layer decoders)
  int32_t lsf = 0;        // 1 for MPEG-2 and MPEG-2.5
  int32_t mpeg25 = 0;
  int32_t layer = 0;      // 1..3
  int32_t crc = 0;        // 1 when a CRC word follows the header
  int32_t bitrate_index = 0;
  int32_t sf_index = 0;   // 0..8: 44.1, 48, 32, 22.05, 24, 16, 11.025, 12, 8 kHz
  int32_t padding = 0;
  int32_t private_bit = 0;
  int32_t mode = 0;       // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int32_t mode_ext = 0;
  int32_t copyright = 0;
  int32_t original = 0;
  int32_t emphasis = 0;
  int32_t frame_len = 0;  // bytes after the 4-byte header; 0 for free format
  int32_t alloc_table = 0;  // Layer II allocation table (0..3 = a..d, 4 = low sampling frequencies)
  int32_t sblimit = 32;
  int32_t locked = 0;
};

// Layer III side information of one granule and channel.
struct mpadec_gr_info_t {
  int32_t part2_3_length = 0;
  int32_t big_values = 0;
  int32_t global_gain = 0;
  int32_t scalefac_compress = 0;
  int32_t window_switching = 0;
  int32_t block_type = 0;
  int32_t mixed_block = 0;
  int32_t table_select[3] = {};
  int32_t subblock_gain[3] = {};
  int32_t region1_start = 0;  // lines
  int32_t region2_start = 0;
  int32_t preflag = 0;
  int32_t scalefac_scale = 0;
  int32_t count1table_select = 0;
  int32_t nz_sb = 0;          // subbands that hold non-zero lines (written by the Huffman stage)
};

struct mpadec_side_info_t {
  int32_t main_data_begin = 0;
  int32_t private_bits = 0;
  int32_t scfsi[2] = {};
  mpadec_gr_info_t gr[2][2];
};

// Scale factors of one channel: long bands 0..21, short bands 0..12 in three windows.
struct mpadec_scalefac_t {
  uint8_t l[22] = {};
  uint8_t s[13][3] = {};
};

struct mpadec_state_t {
  mpadec_input_seg_t* in = nullptr;
  int32_t hdr_read = 0, side_read = 0, data_done = 0;
  int32_t free_format = 0, free_size_known = 0;
  int32_t avail = 0;
  int32_t frame_len = 0, side_len = 0, main_len = 0;
  int32_t prev_len = -1, prev_side_len = 0;
  int32_t free_base = 0;
  int32_t reservoir_taken = 0, prev_reservoir_taken = 0;
  int32_t result = 1;
  mpadec_header_t hdr;
  uint32_t hdr_word = 0;
  int32_t buf_sel = 0;
  int32_t need_resync = 1;
  int32_t error = 0;  // the layer decoder met a fault in the last frame (its output stops there)
  mpadec_input_seg_t seg;
  // Two frame buffers used alternately, each behind its reservoir pre-area.
  std::array<std::array<uint8_t, mpadec_pre_bytes + mpadec_frame_bytes>, 2> buf{};
  // Layer III.
  mpadec_side_info_t si;
  std::array<mpadec_scalefac_t, 2> sf{};
  std::array<std::array<int32_t, 576>, 2> xr{};       // spectrum, then subband-ordered
  std::array<std::array<int32_t, 576>, 2> overlap{};  // IMDCT overlap, Q29
  std::array<std::array<int32_t, 576>, 2> sbs{};      // [ch][slot * 32 + sb], Q29
  // Synthesis: per channel the matrixing outputs of the last 16 time slots, one row of 32
  // words per ring position holding the slot's outputs by index (17 lo, 16 hi), so that the
  // matrixing writes a row in order and the windowing reads one row per tap for all outputs.
  std::array<std::array<int32_t, 17 * 2 * 16>, 2> v_lo{};
  std::array<std::array<int32_t, 16 * 2 * 16>, 2> v_hi{};
  int32_t ring = 1;
};

// Zeroes the state and builds the tables. Returns 1.
int mpadec_setup(mpadec_state_t* st);
// Decodes at most one frame. Returns 0 when a frame was decoded in this call, else 1.
int mpadec_decode(mpadec_state_t* st, int32_t unused0, int32_t unused1, uint8_t* pcm_out,
                  int32_t* out_bytes);
// Sampling rate in Hz of a combined sampling-frequency index.
int32_t mpadec_rate_hz(int32_t sf_index);

// Layer decoders (called by mpadec_decode with the frame in the current buffer).
int mpadec_layer1(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes);
int mpadec_layer2(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes);
int mpadec_layer3(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes);
// Reads the Layer III side information from the current buffer; returns the main-data bits that
// lie in this frame (sum of part2_3_length minus 8 * main_data_begin).
int32_t mpadec_l3_side_info(mpadec_state_t* st);

// Synthesis of one time slot (32 Q29 subband samples) of channel ch into interleaved PCM.
void mpadec_synth_channel(mpadec_state_t* st, const int32_t* samples, int ch, uint8_t* pcm_out,
                          int32_t* out_bytes);
void mpadec_synth_mono(mpadec_state_t* st, const int32_t* samples, uint8_t* pcm_out,
                       int32_t* out_bytes);

// Matrixing of the synthesis filter bank: the 32-point cosine transform X[m] of 32 samples,
// lo[16 j] = X[16 - j] (j = 0..16), hi[16 j] = X[16 + j] (j = 0..15). Sums wrap.
void mpa_synth_matrix(int32_t* lo, int32_t* hi, const int32_t* x);
void mpa_synth_dct32(int32_t* lo, int32_t* hi, int32_t* s1, int32_t* s2, const int32_t* x);

}  // namespace codec
