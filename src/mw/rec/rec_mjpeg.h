// The motion-JPEG steps of the engine the PC camera streams with: the set-up that sizes the
// MJPEG and sound objects from the free heap and starts both coders, the start of the JPEG coder
// after such a set-up, and the stop of both.
#pragma once

#include <cstdint>

#include "src/iav/dsp_still_cmds.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_params.h"

// The buffers a stream of R pictures a second of P pixels with sound frames of F bytes, A a
// second, takes out of a heap block of H bytes: T tenths of a second (at most 60 s), the MJPEG
// object (at most 32 MB, 8 KB steps) and its descriptors, the sound object and its descriptors.
struct rec_mjpeg_sizes_t {
    uint32_t tenths;
    uint32_t bits, runout, desc;
    uint32_t audio_bits, audio_desc, audio_runout;
};
rec_mjpeg_sizes_t rec_mjpeg_sizes(uint64_t heap, uint32_t rate, uint64_t pixels, uint32_t audio_fps,
                                  uint32_t audio_frame_bytes, uint32_t required_kb);

struct rec_mjpeg_setup_req_t {
    uint32_t stream_impl;
    dsp_video_preproc_t* preproc;
    uint32_t frame_rate;
    rec_audio_enc_cfg_t* audio;
    jpeg_enc_cfg_t* jpeg;
    dsp_mjpeg_capture_t* capture;
    uint32_t mode; // PCCAM_MJPEG_AV, _VIDEO or _AUDIO
    h264_enc_setup_t* setup;
    uint32_t* preview_x; // the stream's preview in the display
    uint32_t* preview_y;
    // Results.
    uint32_t* out_bits;
    uint32_t* out_runout;
    uint32_t* out_desc;
    uint32_t* out_audio_bits;
    uint32_t* out_audio_desc;
    uint32_t* out_audio_runout;
};

// 0, or -1 with nothing left created when the heap holds no room for the stream or a coder
// refuses its set-up.
int rec_setup_mjpeg(const rec_mjpeg_setup_req_t* req);
// The JPEG coder set up, the object's notices bound to the mux manager (one picture each) and the
// capture issued; the preprocessing lock is given back first, the JPEG configuration's at the end.
int rec_start_mjpeg(rec_lock& preproc, rec_lock& jpeg_cfg, const dsp_mjpeg_capture_t* cap, const jpeg_enc_cfg_t* jpeg);
// Both coders stopped and their objects deleted once the stream has ended (recorder bit 0x10000
// back); without a started stream (the core's space_ok 0) only the end is signalled.
int rec_stop_pccam_encoders(uint32_t mode, int mjpeg_obj, int audio_obj);
