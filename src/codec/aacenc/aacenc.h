// AAC encoder: 16-bit PCM in, MPEG-4 AAC-LC raw data blocks out (1024 samples per frame), all in
// integer arithmetic. The caller owns every byte of memory: it asks aacenc_get_mem_size, lays out
// the state and the two scratch areas, opens, and then per frame drives a transport object
// (raw, ADIF, ADTS, LATM/LOAS framing) around aacenc_encode_frame:
//   aacenc_tp_begin_frame, aacenc_tp_max_payload_bits, aacenc_tp_header_bits,
//   aacenc_encode_frame, aacenc_get_buffer_fullness, aacenc_tp_end_frame,
//   then move the frame to the front of the buffer when its start bit is not 0.
// Modes 1 (HE-AAC) and 3 (HE-AAC v2, two input channels) take the input rate: the core runs at
// half of it behind a 2:1 decimator, and the SBR (and parametric stereo) payload of each frame
// travels in a fill element of the core's raw data block (implicit signalling).
#pragma once
#include <cstdint>

namespace codec {

inline constexpr int AACENC_OK = 0;
inline constexpr int AACENC_ERR_MEM = 1;
inline constexpr int AACENC_ERR_RATE = 3;
inline constexpr int AACENC_ERR_CHANNELS = 4;
inline constexpr int AACENC_ERR_BITRATE = 5;
inline constexpr int AACENC_ERR_MODE = 6;

inline constexpr int AACENC_MODE_LC = 0;
inline constexpr int AACENC_MODE_HE = 1;
inline constexpr int AACENC_MODE_HE_PS = 3;

struct aacenc_mem_size_t {
  uint32_t scratch_a;  // 32-bit words
  uint32_t scratch_b;
  uint32_t state;
};

struct aacenc_handle_t {
  void* scratch_a = nullptr;
  void* scratch_b = nullptr;
  void* state = nullptr;
};

struct aacenc_out_t {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t start_bit = 0;
  uint32_t end_bit = 0;
};

struct aacenc_lib_version_t {
  uint8_t major, minor, patch;
  char date[12];
};

int aacenc_check_params(int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode);
int aacenc_get_mem_size(aacenc_mem_size_t* size, int32_t rate, int32_t channels, int32_t bit_rate,
                        int32_t mode);
int aacenc_open(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode,
                int32_t sbr_signalling, int32_t tns, int32_t quality);
int aacenc_reconfig(aacenc_handle_t* h, int32_t rate, int32_t channels, int32_t bit_rate,
                    int32_t mode, int32_t sbr_signalling, int32_t tns, int32_t quality);
// pcm: always two interleaved channels, 1024 sample frames (AAC-LC) or 2048 (the SBR modes).
int aacenc_encode_frame(aacenc_handle_t* h, const int16_t* pcm, aacenc_out_t* out,
                        int32_t header_bits, int32_t max_payload);
uint32_t aacenc_get_buffer_fullness(const aacenc_handle_t* h);
int aacenc_get_version(aacenc_lib_version_t* v);
int aacenc_sf_index(int32_t rate);
int32_t aacenc_sf_rate(int index);

// ---- Output framing ----------------------------------------------------------------------

struct aacenc_adts_cfg_t {
  uint8_t id, protection_absent, profile, sf_index, private_bit, channel_config, original_copy,
      home;
};
static_assert(sizeof(aacenc_adts_cfg_t) == 8);

struct aacenc_pce_t {
  uint8_t element_instance_tag, object_type, sf_index, num_front, num_side, num_back, num_lfe,
      num_assoc, num_cc, mono_mixdown, stereo_mixdown, matrix_mixdown, comment_bytes;
  uint8_t front[16][2], side[16][2], back[16][2];  // (is_cpe, element_tag)
  uint8_t lfe[16];                                 // element_tag
};

struct aacenc_adif_cfg_t {
  uint8_t copyright_id_present;
  uint8_t copyright_id[9];
  uint8_t original_copy, home, bitstream_type;
  uint32_t bit_rate;
  uint8_t num_pce;
  uint32_t buffer_fullness;
  aacenc_pce_t pce;
};

struct aacenc_asc_t {
  uint32_t object_type;
  uint8_t spare0;
  uint8_t channel_config;
  uint32_t rate, rate2, frame_length, spare1;
  uint8_t depends_on_core, extension_flag, pce_present;
  aacenc_pce_t pce;
};

struct aacenc_latm_cfg_t {
  uint8_t in_band_config;
  uint32_t repetition_ms;
  uint8_t crc_check_present;
  aacenc_asc_t asc;
};

// MSB-first bit writer of the headers.
struct bitwr_t {
  uint8_t* buf = nullptr;
  uint32_t pos = 0;   // byte position of the next byte to store
  uint32_t held = 0;  // bits held in acc (0..31)
  uint32_t acc = 0;   // top bits are written first
  uint32_t cap = 0;
};
void bitwr_init(bitwr_t* w, uint8_t* buf, uint32_t capacity, uint32_t start_bit);
void bitwr_put(bitwr_t* w, int count, uint32_t value);
int bitwr_align_zero(bitwr_t* w);
int bitwr_align_keep(bitwr_t* w);

struct aacenc_transport_t {
  union {
    aacenc_adif_cfg_t adif;
    aacenc_adts_cfg_t adts;
    aacenc_latm_cfg_t latm;
  } cfg;
  uint32_t frames;
  int8_t framing;  // 0 raw, 1 ADIF, 2 ADTS, 3 LATM, 4 LOAS
  uint32_t capacity;
  uint8_t* buffer;
  uint16_t header_bits;      // ADTS header length, or the LATM provisional header length
  int32_t config_countdown;  // LATM: frames until StreamMuxConfig is sent again
  uint32_t config_period;
  uint8_t header_shift;
};
static_assert(sizeof(aacenc_transport_t) <= 208);

inline constexpr uint32_t AACENC_OUT_CAPACITY = 1636;

int aacenc_tp_size();
int aacenc_tp_init_raw(aacenc_transport_t* t);
int aacenc_tp_init_adif(aacenc_transport_t* t, const aacenc_adif_cfg_t* cfg);
int aacenc_tp_init_adts(aacenc_transport_t* t, const aacenc_adts_cfg_t* cfg);
int aacenc_tp_init_latm(aacenc_transport_t* t, const aacenc_latm_cfg_t* cfg);
void aacenc_latm_init_asc(aacenc_asc_t* asc, int32_t core_rate, int32_t core_channels);
int aacenc_tp_begin_frame(aacenc_transport_t* t, aacenc_out_t* out);
int32_t aacenc_tp_max_payload_bits(const aacenc_transport_t* t);
int32_t aacenc_tp_header_bits(const aacenc_transport_t* t);
int aacenc_tp_end_frame(aacenc_transport_t* t, uint32_t payload_bits, uint32_t fullness,
                        aacenc_out_t* out);
int aacenc_tp_close(aacenc_transport_t* t);
int aacenc_write_asc(bitwr_t* w, const aacenc_asc_t* asc);

}  // namespace codec
