// Stages of the AAC decoder shared between its files: tables, syntax, spectral tools, synthesis.
#pragma once
#include <cstdint>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/common/huff_tree.h"

namespace codec {

// Rate table rows 0..12 (row 12, 7350 Hz, uses the 8000 Hz bands); rows 13..15 have none.
inline constexpr int aacdec_rate_rows = 13;

struct aacdec_rate_row_t {
  int32_t rate;
  uint8_t num_swb_long, num_swb_short;
  uint8_t tns_max_long, tns_max_short;
  uint16_t swb_long[52];   // num_swb_long + 1 offsets, last 1024
  uint16_t swb_short[16];  // num_swb_short + 1 offsets, last 128
};

// Spectral codewords with their sign bits, looked up by the next aacdec_spec_peek bits.
inline constexpr int aacdec_spec_peek = 10;

struct aacdec_tables_t {
  aacdec_rate_row_t rate[aacdec_rate_rows];
  huff2_tree spec_tree[12];  // books 1..11
  huff2_tree sf_tree;
  // Per book, by the next aacdec_spec_peek bits: a codeword and the sign bits that follow it
  // (unsigned books) as 1 | total length << 1 | value d (6 bits, signed) << (8 + 6 d); 0 when
  // they do not fit in the peek (the tree and bitwise signs then decode them).
  uint32_t spec_fast[12][1 << aacdec_spec_peek];
  // Codebook rows: tuple size, bits per packed value, offset, unsigned.
  struct book_t {
    uint8_t dim, bits, off, is_unsigned;
  } book[12];
  int32_t pow_t[257];    // ((256 + i) / 512)^(4/3), Q31
  int8_t step_e[4][16];  // exponent of 2^(4e/3 + f/4) split as M * 2^E
  int32_t step_m[4][16]; // mantissa in [0.5, 1), Q31
  int32_t quarter[4];    // 2^(f/4) / 2, Q31
  int32_t noise_q30[4];  // 2^(f/4), Q30
  int32_t tns_coef[2][16];  // resolution 3 and 4, indexed by (coef & (2^res - 1)), Q31
  // Windows (rising halves), Q31.
  int32_t sine_long[1024], kbd_long[1024], sine_short[128], kbd_short[128];
  // Rotation tables of the transforms: pre (angle pi(4k+1)/(4M)) and post (pi n / M).
  int32_t rot_pre_long[2][512], rot_post_long[2][512];
  int32_t rot_pre_short[2][64], rot_post_short[2][64];
};

const aacdec_tables_t& aacdec_tables();

// CRC (ISO/IEC 13818-7 adts_error_check).
void aacdec_crc_init(aacdec_crc_t* crc);
int aacdec_crc_start(aacdec_crc_t* crc, const bitrd_t* r, int32_t req_bits);
void aacdec_crc_end(aacdec_crc_t* crc, const bitrd_t* r, int region);
int aacdec_crc_check(aacdec_crc_t* crc);

// Transport.
int aacdec_adts_search(aacdec_state_t* st, uint8_t* sync);
int aacdec_adts_header(aacdec_state_t* st, int32_t* blocks);
int aacdec_adif_header(aacdec_state_t* st);
int aacdec_loas_search(aacdec_state_t* st, uint8_t* sync, int32_t* latm_len);
int aacdec_latm_config_search(aacdec_state_t* st, uint8_t* sync, int32_t* latm_len);
int aacdec_latm_header(aacdec_state_t* st);
int aacdec_pce_tag_filter(const aacdec_pce_t* pce, uint8_t tag);
int aacdec_fill_element(aacdec_state_t* st, int prev_id);

// Channel syntax.
void aacdec_ics_init(aacdec_chan_t* ch, const aacdec_cfg_t* cfg);
int aacdec_ics_info(bitrd_t* r, aacdec_ics_info_t* ics);
int aacdec_ics(bitrd_t* r, aacdec_chan_t* ch);
int aacdec_sce(bitrd_t* r, aacdec_chan_t* ch, const aacdec_cfg_t* cfg);
int aacdec_cpe(bitrd_t* r, aacdec_chan_t* ch0, aacdec_chan_t* ch1, const aacdec_cfg_t* cfg,
               aacdec_crc_t* crc);

// Spectral tools.
void aacdec_dequant(aacdec_chan_t* ch);
void aacdec_ms_stereo(aacdec_chan_t* l, aacdec_chan_t* r);
void aacdec_intensity(aacdec_chan_t* l, aacdec_chan_t* r);
void aacdec_normalise(aacdec_chan_t* ch);
void aacdec_pns_reset_pair();
void aacdec_pns_prepare_pair(aacdec_chan_t* l, aacdec_chan_t* r);
void aacdec_pns(aacdec_chan_t* ch, int pair_channel);  // -1 single, 0 left, 1 right
void aacdec_pns_next_element(bool first_channel_done);
void aacdec_tns(aacdec_chan_t* ch);

// Synthesis.
void aacdec_synth_setup(aacdec_synth_t* s, int32_t* overlap);
void aacdec_synth(aacdec_synth_t* s, aacdec_chan_t* ch, int32_t* out, int stride);
// In-place DCT-IV of m = 1024 or 128 block-float values; returns the exponent added.
int aacdec_dct4(int32_t* x, int m);

// Band offsets of a channel's current block.
inline const uint16_t* aacdec_swb(const aacdec_chan_t* ch) {
  const auto& row = aacdec_tables().rate[ch->ics.sf_index];
  return ch->ics.window_sequence == AACDEC_EIGHT_SHORT ? row.swb_short : row.swb_long;
}

}  // namespace codec
