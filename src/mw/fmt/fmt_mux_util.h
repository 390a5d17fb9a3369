// What every muxer does with the encoder's frames: which encoder stream a descriptor belongs to,
// 30-bit encoder time stamps turned into 64-bit file time, counters reset when a file starts, the
// temporal level of each frame of a GOP, parameter sets pulled out of a key frame, and the two
// AAC descriptions a container needs.
#pragma once

#include <cstdint>

#include "src/iav/iav_obj.h"

struct fmt_movie_t;

// 2 for a misc frame (type 5 or 6), 1 for the second video stream, 0 for the first.
uint32_t fmt_check_frame_desc(const bits_info_t* desc);
int64_t fmt_mux_calc_pts(fmt_movie_t* movie, uint32_t pts);
int fmt_mux_reset_state(fmt_movie_t* movie);
uint32_t fmt_gop_level(const fmt_movie_t* movie, uint32_t n);
// The size of the SEI unit (4-byte start code included) at a ring position, 0 when the unit there
// is not an SEI or the position lies outside the ring.
uint32_t fmt_ring_get_sei_size(uint32_t pos, uint32_t base, uint32_t limit);
// For a key frame of frame_len bytes that starts with its SPS and PPS: copies their bodies into
// the two buffers (buf_size bytes each), each zero-filled to a multiple of 4. 0 when the frame does
// not start with an SPS, or a unit does not end inside the frame or fit its buffer.
uint32_t fmt_extract_sps_pps(uint32_t* sps_size, uint32_t* pps_size, uint8_t* sps_buf, uint8_t* pps_buf,
                             const uint8_t* frame, uint16_t* sps_fill, uint16_t* pps_fill, uint32_t frame_len,
                             uint32_t buf_size);
// Both answer 0 for a rate outside the nine AAC rates the muxers write.
uint16_t fmt_aac_asc(uint32_t srate, uint32_t channels);
uint16_t fmt_aac_adts_head(uint32_t srate);
// The sampling-frequency index of a rate (-1 when it has none).
int fmt_aac_rate_index(uint32_t srate);
