// Audio in step with video: the decoder's frame fetch from its bitstream object with the
// synchronisation to the first video PTS and the skip and repeat corrections, and the encoder's
// descriptor steps on its bitstream object.
#pragma once

#include <cstdint>

#include "src/iav/iav_obj.h"

// A frame record of the decoder (a cleared one has -1 in word0, pts, addr and length).
struct adec_frame_t {
    uint32_t word0;
    uint32_t pts;
    uint32_t addr;
    uint32_t length;
    uint32_t type;
    uint8_t end_mark;
};

// The decoder's synchronisation fields.
struct adec_sync_t {
    uint32_t first_video_pts = 0xffffffffu;
    bool synced = false;
    uint32_t skip_req = 0, repeat_req = 0;
    bool repeated = false;
    uint32_t frame_ticks = 1920;
    bool end_of_input = false;
    bool finished = false;
    uint32_t last_valid_pts = 0;
};

inline constexpr int ADEC_SYNC_ATTEMPTS = 128;

void adec_sync_reset(adec_sync_t& s);
void adec_clear_last_pts();
void adec_clear_frame(adec_frame_t* f);
void adec_copy_desc(const adec_sync_t& s, adec_frame_t* f, const bits_info_t& desc);
int adec_release_desc(int obj);
// 0 with a frame (its descriptor stays in the object until released), -1 without.
int adec_next_frame(adec_sync_t& s, int obj, adec_frame_t* f);

// The encoder side: the write-pointer descriptor with its bits piece reserved (nullptr when the
// object has no free descriptor), its commit, and the end-of-stream descriptor.
bits_info_t* aenc_get_desc(int obj, uint32_t* bits_addr);
int aenc_commit_desc(int obj, bits_info_t* desc, uint32_t frame_no, uint32_t bytes);
int aenc_eos_desc(int obj);
