// Codec library front ends of the audio pipeline: the records that the decoder and encoder blocks
// bind for a codec index, and the operations that drive the cores of src/codec through them.
// Every front works in memory the block hands it (its own heap area): an open without an area, or
// with one smaller than the front's layout, is refused with -1, so that no two codecs share work
// memory and nothing is placed at address 0.
//
// Where the cores have other names or other shapes than the fronts' operations name, each front
// adapts to the library, as recorded here once:
//   AAC decoder: aac_core_setup is aacdec_setup (transport 0 raw, 1 ADIF, 2 ADTS, 3 LATM/LOAS,
//     the same numbering as the front's format); the raw format's configuration bytes are an
//     AudioSpecificConfig read with aacdec_audio_specific_config, whose rate goes to
//     aacdec_set_sample_rate. aac_core_bits_init is bitrd_init_linear; aac_core_decode is
//     aacdec_decode_frame with the state byte as its sync byte; aac_core_ext_setup and
//     aac_core_ext_step are sbrdec_open and sbrdec_apply (the record's extension flag asks for
//     the downsampled SBR output, which keeps the core's frame length); aac_core_get_profile_a
//     is the object type the frame reports and aac_core_get_profile_b aacdec_get_mpeg_id. The
//     core's samples carry one bit of headroom on both paths, so the conversion doubles them on
//     both. After a refused frame of ADTS or LATM the state goes back to 0 (search), the state
//     at which the core looks for the next header. frame_samples holds the samples per channel
//     actually written.
//   AC-3 decoder: ac3_dec_lib_cmd takes the frame as 16-bit words, first stream byte in the upper
//     half. Per frame: 1 set-up (on the header, then on the whole frame), 2 CRC over the first
//     5/8, 3 blocks 0-1 (the CRC's verdict as the error flag), 2 CRC over the rest, 3 blocks 2-5.
//     The result is {id, status, information}; information word 1 holds fscod, frmsizecod, lfeon
//     and acmod, word 2 the frame length in words. The packed settings word S2 << 12 | S3 << 10 |
//     S4 << 8 | S6 << 3 | S5 is the core's output configuration, except that the output mode
//     follows the output channel count (1 -> 1/0, 2 -> 2/0, 3 -> 3/0, 4 -> 2/2, 5 and 6 -> 3/2,
//     LFE only with 6), so that a stereo output never drops the centre. S1's core table is a 6 x 6
//     Q31 mix matrix [slot][input channel]: 0-3 build a stereo downmix from the A/52 centre and
//     surround levels (-3/-3, -3/-6, -6/mute, -4.5/-6 dB) for the frame's channel mode, 4 (or any
//     output other than stereo) passes null and the core mixes by the stream's own levels. The
//     header is parsed from up to 128 bytes (the smallest frame) when they are there, 20 at
//     least, so that a long bit-stream information field does not fail the header.
//   MPEG decoder: mpeg_core_setup and mpeg_core_decode are mpadec_setup and mpadec_decode over a
//     state record that lives in the front's area; status bit 2 is the core's frame fault
//     (`error`), bit 1 its lost sync (`need_resync`).
//   AAC encoder: aacenc_core_ops are aacenc_get_mem_size / aacenc_open (input rate and channels;
//     the core halves the rate itself with SBR), aacenc_reconfig (parameter update) and
//     aacenc_encode_frame inside the transport object (aacenc_tp_*), which is the bit writer.
//     Container selectors: 'r' raw (the ISO muxer writes its own AudioSpecificConfig), 'a' ADIF,
//     't' ADTS, 'l' LOAS (configuration repeated every 500 ms). The work regions are the core's
//     state, its two scratch areas, the transport object and the output buffer, sized by the
//     core (aacenc_get_mem_size), in that order.
//   AC-3 encoder: ac3_enc_lib_cmd takes per-channel planes of s32 samples (the front
//     de-interleaves the input block's pairs) and a rate word that carries the frame-size code:
//     ac3enc_rate_word does the 44.1 kHz padding that the front's two accumulators would. A rate
//     the core refuses is reported in the record's status and writes no frame.
#pragma once

#include <cstdint>

#include "src/codec/codec.h"
#include "src/codec/sbr/sbrdec.h"

// Version record of a codec library.
struct acodec_version_t {
  char revision[8];    // decimal text, not terminated when it fills the field
  char location[128];  // source-location URL, path /svn/audio/trunk/<library>/ARM_9
};
static_assert(sizeof(acodec_version_t) == 136);

// Fills a version record: revision text and the library's source location.
void acodec_version_fill(acodec_version_t* v, const char* revision, const char* library);

// ---- AAC decoder ----------------------------------------------------------------------------

inline constexpr uint32_t aac_dec_work_size = 68292;

struct aac_dec_rec_t {
  uint8_t state = 0;          // 4: configuration known
  uint8_t layout = 0;         // stream layout (the core's channel mode)
  uint8_t format = 2;         // 0 raw, 1 ADIF, 2 ADTS, 3 LATM/LOAS
  int32_t profile_a = 0;      // object type - 1
  int32_t profile_b = 0;      // MPEG id
  uint8_t ext_flag = 0;       // 1: extension output at the core rate (no doubling)
  uint8_t eos = 0;            // 1: the input holds the rest of the stream
  int32_t frame_samples = 0;  // samples per channel of the last frame
  int32_t channels = 0;
  int32_t rate = 0;           // output rate of the last frame
  uint32_t dec_rate = 0;      // rate from the decoder block (raw format without configuration)
  uint32_t dec_param = 0;
  uint8_t sample_width = 16;
  const uint8_t* config = nullptr;  // raw format: AudioSpecificConfig bytes
  uint32_t config_bytes = 0;
  const uint8_t* in = nullptr;
  uint32_t in_bytes = 0;
  int32_t bit_limit = 0;      // bits the reader may use (0: all of the input)
  uint32_t consumed = 0;      // bytes used by the last call
  uint32_t* out = nullptr;    // stereo words, left in the lower half
  uint8_t out_ready = 0;
  int32_t status = 0;
  uint32_t frames = 0;
  uint32_t errors = 0;
  uint8_t* work = nullptr;
  acodec_version_t version{};
  // Core state.
  codec::bitrd_t reader{};
  codec::aacdec_state_t* core = nullptr;
  codec::sbrdec_t* sbr = nullptr;
  uint8_t sbr_dropped = 0;
};

int aac_dec_open(aac_dec_rec_t* r, uint8_t* work, uint32_t work_bytes);
int aac_dec_setup(aac_dec_rec_t* r);
void aac_dec_bits_init(aac_dec_rec_t* r);
int aac_dec_frame(aac_dec_rec_t* r);
void aac_dec_params_from_decoder(aac_dec_rec_t* r, uint8_t format, uint32_t rate, uint32_t param,
                                 uint8_t width);

// ---- AC-3 decoder ---------------------------------------------------------------------------

inline constexpr uint32_t ac3_dec_work_size = 26312;

// The AC-3 group of the decoder configuration, in its order.
struct ac3_dec_settings_t {
  uint8_t s[6] = {3, 0, 0, 0, 7, 1};  // S1..S6
  uint16_t chan_order = 0;            // 0..2
  uint16_t word_len = 0;              // 0 = 16-bit output, else 17..24
  uint16_t out_channels = 2;          // 1..6
  int32_t drc_cut = 0;
  int32_t drc_boost = 0;
  int32_t pcm_scale = 0x7fffffff;
  uint8_t byte_swap = 0;              // 0: words stored little-endian (0x77 then 0x0B)
};

struct ac3_dec_rec_t {
  int16_t status = 0;
  uint8_t frame_done = 0;
  uint8_t need_more = 0;
  const uint8_t* in = nullptr;
  uint32_t in_bytes = 0;
  uint32_t consumed = 0;
  void* out = nullptr;  // interleaved PCM (16-bit, or 32-bit words for 17..24 bits); null: none
  ac3_dec_settings_t set{};
  uint8_t sync[2] = {0x77, 0x0b};
  uint8_t order[6] = {0, 4, 1, 2, 3, 5};
  uint16_t header[10] = {};  // the core's information words of the last header
  uint32_t rate = 0;
  uint32_t frames = 0;
  uint8_t* work = nullptr;
  acodec_version_t version{};
};

int ac3_dec_version(ac3_dec_rec_t* r);
int ac3_dec_open(ac3_dec_rec_t* r, const ac3_dec_settings_t& cfg, uint8_t* work, uint32_t work_bytes);
void ac3_dec_header_fields(ac3_dec_rec_t* r, const uint16_t* info);
int ac3_dec_frame(ac3_dec_rec_t* r);

// ---- MPEG audio decoder ---------------------------------------------------------------------

inline constexpr uint32_t mpeg_dec_work_size = sizeof(codec::mpadec_state_t);

struct mpeg_dec_rec_t {
  const uint8_t* in = nullptr;
  uint32_t in_size = 0;
  int16_t* out = nullptr;  // room for codec::mpadec_max_out_bytes
  uint32_t status = 0;     // bit 2 frame fault, bit 1 lost sync
  int32_t result = 1;      // 0: a frame was decoded
  int32_t channels = 0;
  uint32_t consumed = 0;
  uint32_t samples = 0;    // stereo frames written
  uint32_t rate = 0;
  codec::mpadec_state_t* core = nullptr;
  acodec_version_t version{};
};

int mpeg_dec_open(mpeg_dec_rec_t* r, uint8_t* work, uint32_t work_bytes);
int mpeg_dec_frame(mpeg_dec_rec_t* r);

// ---- IMA ADPCM ------------------------------------------------------------------------------

struct adpcm_rec_t {
  uint32_t bytes_used = 0;
  uint32_t samples_per_block = 2041;
  int16_t predictor[2] = {};
  uint8_t step_index[2] = {};
  uint8_t channels = 2;
  const void* in = nullptr;  // decoder: block bytes; encoder: interleaved s16
  void* out = nullptr;       // decoder: interleaved s16; encoder: block bytes
};

// Bytes of one block of `samples` samples per channel (samples - 1 a multiple of 8).
uint32_t adpcm_block_bytes(uint32_t samples, uint32_t channels);
void adpcm_dec_version(acodec_version_t* v);
int adpcm_dec_block(adpcm_rec_t* r, uint32_t in_bytes);
void adpcm_enc_version(acodec_version_t* v);
int adpcm_enc_block(adpcm_rec_t* r);

// ---- AAC encoder ----------------------------------------------------------------------------

struct aac_enc_rec_t {
  int32_t rate = 48000;
  int32_t core_rate = 0;
  int32_t channels = 2;
  int32_t coded_channels = 0;
  int32_t bit_rate = 128000;
  uint8_t reconfig = 0;
  char container = 't';
  int32_t mode = 0;           // 0 plain, 1 SBR, 3 parametric stereo
  uint8_t* out = nullptr;     // room for codec::AACENC_OUT_CAPACITY bytes
  uint32_t bytes = 0;         // produced by the last frame
  uint8_t fps_code = 0;
  uint32_t reconfig_count = 0;
  uint8_t* work = nullptr;
  acodec_version_t version{};
  codec::aacenc_handle_t core{};
  codec::aacenc_transport_t* tp = nullptr;
  uint8_t* frame_buf = nullptr;
};

// Bytes of work memory the encoder needs for these settings (0 when the core refuses them).
uint32_t aac_enc_work_size(int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode);
int aac_enc_open(aac_enc_rec_t* r, uint8_t* work, uint32_t work_bytes);
int aac_enc_update(aac_enc_rec_t* r);
void aac_enc_reconfig(aac_enc_rec_t* r);
// Sets the reconfiguration byte. Turned on, it re-applies the record's settings (a new bit rate)
// before the next frame, then every fps_code frames while it stays on.
void aac_enc_set_reconfig(aac_enc_rec_t* r, uint8_t value);
// pcm: two interleaved channels, 1024 frames (2048 with SBR). Returns 0 or the core's code.
int aac_enc_frame(aac_enc_rec_t* r, const int16_t* pcm);

// ---- AC-3 encoder ---------------------------------------------------------------------------

inline constexpr uint32_t ac3_enc_work_size = 21376;

struct ac3_enc_rec_t {
  int32_t rate = 48000;
  int32_t bit_rate = 192000;  // bit/s
  uint16_t settings = 0;      // the core's configuration bits above the channel mode
  uint8_t channels = 2;
  const int16_t* in = nullptr;  // 1536 interleaved frames
  uint8_t* out = nullptr;       // room for 3840 bytes, the stream's byte order
  int16_t status = 0;           // the core's state of the last frame (0 written)
  uint32_t frames = 0;
  uint32_t frame_size = 0;      // bits of the last frame
  int32_t fscod = 0;
  int32_t rate_index = 0;
  uint32_t pad_acc = 0;
  uint16_t rate_word = 0;
  uint8_t* work = nullptr;
  acodec_version_t version{};
};

// A/52 bit-rate index of a rate in bit/s, -1 for a rate A/52 does not have.
int ac3_enc_rate_index(int32_t bits_per_second);
int ac3_enc_rate_valid(int32_t kbits);
int ac3_enc_open(ac3_enc_rec_t* r, uint8_t* work, uint32_t work_bytes);
void ac3_enc_prepare(ac3_enc_rec_t* r);
int ac3_enc_frame(ac3_enc_rec_t* r);
