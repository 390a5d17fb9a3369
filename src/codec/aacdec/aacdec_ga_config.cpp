// MPEG-4 AudioSpecificConfig and its general-audio part, GASpecificConfig (ISO/IEC 14496-3).
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"

namespace codec {

// Parses the decoder setup: object type, sampling rate, channel configuration and the fields that
// fix the frame length. aacdec_audio_specific_config reads the common header and, for
// general-audio object types, hands the same bit reader on to aacdec_ga_specific_config. Fields
// are read strictly in stream order, because the presence of later ones depends on earlier ones.
// Both functions zero their output first, so an absent field reads as 0.
int aacdec_ga_specific_config(aacdec_ga_config_t* cfg, bitrd_t* r, int32_t chan_config,
                              int32_t aot, int32_t* frame_ref) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->frame_length_flag = int32_t(aacdec_getbits(r, 1));
  cfg->depends_on_core_coder = int32_t(aacdec_getbits(r, 1));
  if (cfg->depends_on_core_coder) cfg->core_coder_delay = int32_t(aacdec_getbits(r, 14));
  cfg->extension_flag = int32_t(aacdec_getbits(r, 1));
  // Channel configuration 0 means that the layout is spelled out in the stream at exactly this
  // point; skipping the element would misplace the extension fields that follow.
  if (chan_config == 0) aacdec_program_config_element(r, &cfg->pce, frame_ref);
  if (cfg->extension_flag) {
    if (aot == 22) {
      cfg->num_sub_frame = int32_t(aacdec_getbits(r, 5));
      cfg->layer_length = int32_t(aacdec_getbits(r, 11));
    }
    if (aot == 17 || aot == 19 || aot == 20 || aot == 23) {
      cfg->section_data_resilience = int32_t(aacdec_getbits(r, 1));
      cfg->scalefactor_data_resilience = int32_t(aacdec_getbits(r, 1));
      cfg->spectral_data_resilience = int32_t(aacdec_getbits(r, 1));
    }
    cfg->extension_flag3 = int32_t(aacdec_getbits(r, 1));
  }
  return 0;
}

int aacdec_audio_specific_config(aacdec_asc_t* asc, bitrd_t* r, int32_t* frame_ref) {
  std::memset(asc, 0, sizeof *asc);
  asc->aot = int32_t(aacdec_getbits(r, 5));
  const int idx = int(aacdec_getbits(r, 4));
  if (idx == 15) {
    // An explicit rate: decode with the band tables of the nearest standard rate.
    asc->rate = int32_t(aacdec_getbits(r, 24));
    asc->sf_index = aacdec_nearest_rate_index(asc->rate);
  } else if (idx <= 12) {
    asc->sf_index = idx;
    asc->rate = aacdec_index_rate(idx);
  } else {
    return AACDEC_ERR_UNSUPPORTED;  // reserved indexes 13 and 14: no table row
  }
  asc->chan_config = int32_t(aacdec_getbits(r, 4));
  asc->frame_len = 1024;
  const int aot = asc->aot;
  if (aot >= 1 && aot <= 7) {
    aacdec_ga_specific_config(&asc->ga, r, asc->chan_config, aot, frame_ref);
    asc->frame_len = asc->ga.frame_length_flag ? 960 : 1024;
    return AACDEC_OK;
  }
  if (aot == 8 || aot == 9 || (aot >= 12 && aot <= 16) || (aot >= 24 && aot <= 27))
    return AACDEC_ERR_UNSUPPORTED;
  // These types are refused, yet parsed first, so asc still holds their rate, channels and frame
  // length. Type 23 has the short frames: 480 or 512 samples instead of 960 or 1024.
  if (aot == 17 || (aot >= 19 && aot <= 23)) {
    aacdec_ga_specific_config(&asc->ga, r, asc->chan_config, aot, frame_ref);
    asc->frame_len = aot == 23 ? (asc->ga.frame_length_flag ? 480 : 512)
                               : (asc->ga.frame_length_flag ? 960 : 1024);
    return AACDEC_ERR_UNSUPPORTED;
  }
  return AACDEC_OK;
}

}  // namespace codec
