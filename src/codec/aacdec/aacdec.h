// AAC decoder of the audio codec library: AAC-LC frames (ISO/IEC 13818-7 and the general audio
// coding of ISO/IEC 14496-3) from raw data blocks, ADIF, ADTS or LATM/LOAS, up to two output
// channels, in fixed point. One static instance: one stream at a time.
//
// Accepted: one SCE, one CPE, or two SCE/LFE; long and short blocks, sine and KBD windows,
// section data, scale factors, M/S, intensity stereo, noise substitution, pulse data, TNS.
// Refused with a result code: Main-profile prediction, SSR gain control, coupling channel
// elements, more than two channels.
//
// Calling order (the front end, tools/acodec or the audio pipeline):
//   bitrd_init(...) on the input; aacdec_setup(...); for raw transport aacdec_set_sample_rate;
//   then per frame: while the reader holds more than 16 bits and sync != 4, aacdec_decode_frame
//   (these calls only search and lock); with sync == 4 clear `blocks` and the extension record's
//   count and call it once more to decode one frame into pcm_out (channel c at pcm_out + 1024c,
//   s32 with one bit of headroom: 0x40000000 is full scale).
#pragma once
#include <cstdint>

#include "src/codec/common/bitrd.h"

namespace codec {

// Result codes.
enum : int {
  AACDEC_OK = 0,
  AACDEC_ERR_NO_DATA = 0x1000,        // the ADTS sync search ran out of data
  AACDEC_ERR_ADTS_SYNC = 0x1002,      // ADTS header: reader empty or syncword not 0xFFF
  AACDEC_ERR_LOAS_SYNC = 0x1003,      // LOAS: reader empty or syncword not 0x2B7
  AACDEC_ERR_ADIF_ID = 0x1004,        // ADIF header does not start with "ADIF"
  AACDEC_ERR_UNSUPPORTED = 0x1005,    // more than two channels, unsupported object type or rate
  AACDEC_ERR_SYNTAX = 0x1006,         // a field points outside the frame's bands or lines
  AACDEC_ERR_CRC = 0x1007,            // ADTS CRC mismatch
  AACDEC_ERR_CODEBOOK = 0x1008,       // reserved codebook 12 in section data
  AACDEC_ERR_PREDICTION = 0x100a,     // predictor data present (Main profile)
  AACDEC_ERR_CCE = 0x100b,            // coupling channel element
  AACDEC_ERR_GAIN_CONTROL = 0x100c,   // gain control data present (SSR)
  AACDEC_ERR_TNS = 0x1012,            // TNS filter reaches below band 0
};

enum : uint8_t {
  AACDEC_TRANSPORT_RAW = 0,
  AACDEC_TRANSPORT_ADIF = 1,
  AACDEC_TRANSPORT_ADTS = 2,
  AACDEC_TRANSPORT_LATM = 3,
};

enum : uint8_t { AACDEC_ONLY_LONG = 0, AACDEC_LONG_START = 1, AACDEC_EIGHT_SHORT = 2, AACDEC_LONG_STOP = 3 };

inline constexpr int aacdec_frame_samples = 1024;
inline constexpr int aacdec_max_channels = 2;

struct aacdec_ics_info_t {
  uint8_t valid;
  uint8_t reserved_bit;
  uint8_t window_shape;
  uint8_t window_sequence;
  uint8_t max_sfb;
  uint8_t sf_grouping;
  uint8_t num_swb;
  uint8_t sf_index;
  uint8_t profile;
  uint8_t num_groups;
  uint8_t group_len[8];
};
static_assert(sizeof(aacdec_ics_info_t) == 18);

struct aacdec_tns_filt_t {
  uint8_t top, bottom, order;
  int8_t direction;  // +1 upward, -1 downward
  uint8_t res;       // coefficient resolution (3 or 4 bits)
  int8_t coef[12];   // sign-extended coefficient indexes at resolution `res`
};

struct aacdec_tns_t {
  uint8_t n_filt[8];
  aacdec_tns_filt_t filt[8][3];
};

struct aacdec_pulse_t {
  uint8_t present, number_pulse, pulse_start_sfb;
  uint8_t offset[4], amp[4];
};

struct aacdec_ms_t {
  uint8_t ms_mask_present;
  uint8_t used[128];  // index 16*group + band (long: band)
};

struct aacdec_chan_t {
  int16_t win_exp[8];
  int16_t band_exp[128];  // index 16*group + band for short blocks
  int16_t sf[128];        // scale factor - 100, intensity position - 100, or noise energy
  uint8_t cb[128];
  int32_t maxq[128];      // largest quantised magnitude of a band (per group)
  int32_t* spec;          // 1024 values (8 windows of 128 for short blocks)
  aacdec_ics_info_t ics;
  uint8_t tns_present;
  aacdec_tns_t tns;
  aacdec_pulse_t pulse;
  uint8_t common_window;
  uint8_t tag;
  uint8_t global_gain;
  aacdec_ms_t* ms;
  uint8_t noise_map[128];  // 1 for a noise (PNS) band
  int32_t noise_energy;
  uint8_t noise_started;
};

struct aacdec_synth_t {
  uint8_t prev_shape;
  uint8_t prev_seq;
  int32_t* overlap;  // 1024 windowed samples of the previous frame's second half
};

struct aacdec_cfg_t {
  uint8_t sf_index;
  int32_t rate;
  int32_t profile;  // audio object type - 1 (1 = LC)
  int32_t chan_config;
  int32_t nch;
  int32_t bitrate;
  int32_t frame_len;
};

struct aacdec_pce_t {
  int8_t channels;  // -1 when rejected (more than two channels)
  uint8_t valid;
  uint8_t element_instance_tag, object_type, sampling_frequency_index;
  uint8_t num_front, num_side, num_back, num_lfe, num_assoc_data, num_valid_cc;
  uint8_t mono_mixdown_present, mono_mixdown_element;
  uint8_t stereo_mixdown_present, stereo_mixdown_element;
  uint8_t matrix_mixdown_idx_present, matrix_mixdown_idx, pseudo_surround_enable;
  uint8_t front_cpe[16], front_tag[16], side_cpe[16], side_tag[16], back_cpe[16], back_tag[16];
  uint8_t lfe_tag[4], assoc_tag[8], cc_ind_sw[16], cc_tag[16];
  uint8_t comment_len;
  uint8_t comment[64];
};

struct aacdec_adif_t {
  uint8_t copyright_id_present, original_copy, home, bitstream_type;
  int32_t bitrate;
  uint8_t num_pce;  // num_program_config_elements (+1 elements follow)
  aacdec_pce_t pce[16];
};

struct aacdec_crc_region_t {
  uint8_t active;
  int32_t bytes;
  int32_t req_bits;   // 0 = the whole element
  int32_t used_bits;
  bitrd_t start;
};

struct aacdec_crc_t {
  uint8_t enabled;
  uint16_t nregions;
  uint16_t expected;
  uint16_t table[256];
  aacdec_crc_region_t region[5];
};

// GASpecificConfig; every field 32 bits, zero before parsing.
struct aacdec_ga_config_t {
  int32_t frame_length_flag;
  int32_t depends_on_core_coder;
  int32_t core_coder_delay;
  int32_t extension_flag;
  int32_t extension_flag3;
  int32_t num_sub_frame;
  int32_t layer_length;
  int32_t section_data_resilience;
  int32_t scalefactor_data_resilience;
  int32_t spectral_data_resilience;
  aacdec_pce_t pce;
};

struct aacdec_asc_t {
  int32_t aot;
  int32_t sf_index;  // row of the decoder's rate table (an explicit rate maps to the nearest row)
  int32_t rate;
  int32_t chan_config;
  int32_t frame_len;
  aacdec_ga_config_t ga;
};

struct aacdec_latm_layer_t {
  uint8_t frame_length_type;
  uint8_t buffer_fullness;
  uint8_t stream;
  int32_t payload_bits;
  aacdec_asc_t asc;
};

struct aacdec_latm_t {
  uint8_t use_same_stream_mux, audio_mux_version, all_same_time_framing;
  uint8_t num_sub_frames, num_program, num_layer[16];
  uint8_t use_same_config, other_data_present;
  int32_t other_data_bits;
  uint8_t crc_present, crc;
  uint8_t configured;  // a StreamMuxConfig has been read
  aacdec_latm_layer_t layer[16][8];
};

struct aacdec_dse_t {
  uint8_t tag, align, count_hi;
  int32_t count;
};

// SBR data found in the fill elements of one frame (filled by the element loop).
struct aacdec_ext_t {
  int32_t count;  // payloads in the frame (0, 1 or 2)
  struct payload {
    uint8_t elem_type;  // 0 single channel, 1 channel pair
    uint8_t ext_type;   // 13 plain, 14 with CRC
    int32_t bytes;
    uint8_t data[268];  // the fill element's bytes, extension type nibble first
  } p[2];
};

struct aacdec_state_t {
  uint8_t run;
  uint8_t second_sce;
  uint8_t transport;
  uint8_t mpeg_id;
  int32_t sync_bits;
  int32_t search_mode;
  int32_t frame_ref;
  uint8_t end_of_stream;  // the producer has written all data: searches need not wait for more
  bitrd_t* reader;
  int32_t* pcm_out;
  aacdec_ext_t* ext;
  aacdec_adif_t* adif;
  aacdec_crc_t* crc;
  aacdec_latm_t* latm;
  aacdec_cfg_t cfg;
  aacdec_dse_t* dse;
  aacdec_chan_t chan[2];
  aacdec_synth_t synth[2];
};

// --- entries -------------------------------------------------------------------------------
aacdec_state_t* aacdec_setup(uint8_t transport, int32_t search_mode, bitrd_t* reader,
                             aacdec_ext_t* ext, int32_t* pcm_out);
int aacdec_set_sample_rate(aacdec_state_t* st, int32_t rate);
// Tells the decoder that no more data will arrive (a whole file): the sync searches then accept
// the last frames of the stream instead of waiting for a full search window of data.
void aacdec_set_end_of_stream(aacdec_state_t* st, bool eos);
int aacdec_decode_frame(aacdec_state_t* st, int32_t* blocks, uint8_t* sync, int32_t* latm_len,
                        int32_t* profile, int32_t* frame_len, int32_t* rate, int32_t* nch,
                        uint8_t* ch_mode, uint8_t run);
uint8_t aacdec_get_mpeg_id(const aacdec_state_t* st);
int32_t aacdec_get_latm_aot(const aacdec_state_t* st);
int32_t aacdec_frame_count();

// --- configuration readers (ISO/IEC 14496-3) -------------------------------------------------
uint32_t aacdec_getbits(bitrd_t* r, int n);
int aacdec_program_config_element(bitrd_t* r, aacdec_pce_t* pce, int32_t* frame_ref);
int aacdec_ga_specific_config(aacdec_ga_config_t* cfg, bitrd_t* r, int32_t chan_config,
                              int32_t aot, int32_t* frame_ref);
int aacdec_audio_specific_config(aacdec_asc_t* asc, bitrd_t* r, int32_t* frame_ref);

// --- internal stages (one file each), exposed for the tests --------------------------------
int aacdec_rate_index(int32_t rate);          // exact rate -> row, or -1
int aacdec_nearest_rate_index(int32_t rate);  // explicit rate -> nearest row 0..11
int32_t aacdec_index_rate(int sf_index);      // row -> rate, 0 for rows without tables

}  // namespace codec
