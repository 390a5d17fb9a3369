// The playback-capture recorder kind (the fifth kind): the picture being played back saved as a
// JPEG photo, as the thumbnail file of the movie it comes from, or as a thumbnail written into
// an existing file. The application fills the capture record and the file settings, then asks
// for state 4; the pipe (rec_pbcap_pipe.cpp) has the DSP code the picture and the
// capture-video-picture mux (rec_pbcap_mux.cpp) writes it in the mux-manager task.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_still_capture.h"

// What the application hands over with 0xba00202b: the shown picture and how to capture it.
struct rec_pbcap_params_t {
    uint16_t cap_w, cap_h; // the capture size (the picture's size at `frame`)
    uint32_t mode;
    uint16_t thm_w, thm_h;
    uint16_t border;
    uint8_t fill[3]; // Y, Cb, Cr of the bands around a picture of another shape
    uint32_t target; // 0 a photo, else a thumbnail of the movie
    const char16_t* path; // the file being played
    uint32_t frame;       // physical address of the picture: luma plane, 4:2:0 chroma pairs after it
    uint32_t reserved;
};

// The kind's capture record: the request of the DSP's picture coding (object, table, source
// picture, thumbnail size, fill), the main size, the file named and the bitstream bound.
struct rec_pbcap_capture_t {
    rec_thm_encode_req_t enc;
    uint16_t main_w, main_h;
    uint32_t structure; // the picture structure word of a video's picture
    const char16_t* name;
    uint32_t largest; // largest bitstream buffer
    const void* exif; // EXIF information for the muxer, or null
};

// The image mux pool of the kind (two slots) and the instance record.
struct rec_pbcap_inst_t {
    uint8_t in_use;
    uint8_t pipe;
    uint8_t index;
    int16_t flag;
    uint8_t capture_source; // the mode of the picture coding (1 fitted vertically, 2 by aspect)
    uint8_t capture_kind;   // 2: a thumbnail written into an existing file
    uint8_t state;
    mw_mmgr_pool_t* mux_pool;
    rec_pbcap_capture_t* capture_rec;
    uint32_t format_id;
    char16_t name[6]; // the extension, five code units
    uint32_t stream;
};

inline constexpr int REC_PBCAP_MAX_INSTANCES = 1;
inline constexpr TMO REC_PBCAP_WAIT_FLAG_MS = 10000;
inline constexpr int REC_PBCAP_INIT_QUALITY = 95, REC_PBCAP_QUALITY = 85;
inline constexpr uint8_t REC_PBCAP_INTO_FILE = 2;
// The file output the kind takes (0xba002015, 0xba002020).
inline constexpr uint32_t REC_PBCAP_OUTPUT = 6;
// Kind commands.
enum : mw_cmd_t {
    REC_PBCAP_SET_FILE = 0xba002015u,
    REC_PBCAP_SET_STREAM = 0xba002020u,
    REC_PBCAP_SET_CAPTURE = 0xba00202bu,
    REC_PBCAP_SET_KIND = 0xba002040u,
    REC_PBCAP_SET_SOURCE = 0xba00205fu,
};
// Events the pipe posts to the application.
enum : uint32_t {
    REC_PBCAP_APP_STORAGE_FULL = 0x40060003u,
    REC_PBCAP_APP_SLOW_STORAGE = 0x40060004u,
    REC_PBCAP_APP_IO_ERROR = 0x4006000cu,
};

extern const mw_rec_kind_ops_t mw_rec_pbcap_ops;
rec_pbcap_inst_t* rec_pbcap_instances();
rec_pbcap_inst_t* rec_pbcap_at(uint32_t instance);
// Back to before init (start-up registration and tests).
void mw_rec_pbcap_reset();

int mw_pbcapture_recorder_init();
int mw_pbcapture_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param);
int mw_pbcapture_wait_flag(uint32_t instance, FLGPTN pattern);
int mw_pbcapture_set_flag(uint32_t instance, FLGPTN pattern);

// The capture pipe: the state handler of the kind's state-controller table.
int rec_pbcap_state_handler(uint32_t code, mw_arg_t param, uint32_t instance);

// The capture-video-picture mux (rec_pbcap_mux.cpp).
struct mmgr_capvpic_req_t {
    int32_t bits;
    uint16_t width, height;
    uint16_t thm_width, thm_height;
    uint8_t rec_index;
    uint32_t format_id;
    uint32_t stream_id;
    uint8_t files;
    char16_t ext[5];
    const void* exif;
};
// Takes and fills a slot of the instance's pool; 0, or -1 when no slot is free.
int mmgr_init_capvpic(rec_pbcap_inst_t& p, const mmgr_capvpic_req_t& req, const char16_t* name);
int recmux_capvpic_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
