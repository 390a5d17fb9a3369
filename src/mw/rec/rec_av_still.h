// The movie kind's still capture start (0xba00202c): the image pipeline asks for the picture once
// the sensor runs in its still mode; the capture object, the JPEG set-up, the photo context of
// the mux manager and the DSP's capture are made ready here, in the caller's task.
#pragma once

#include "src/mw/rec/rec_av.h"

// {u32 type, u32 mode}: the low byte of each is used (mode: which input size, 1 the second).
struct rec_av_still_req_t {
    uint32_t type, mode;
};
static_assert(sizeof(rec_av_still_req_t) == 8);

// The still type of a raw capture (the DSP's raw output instead of a JPEG), in the shutter's
// type word or the still record's kind: the pictures stay in the capture object as raw frames,
// their place is handed to the core, and no file is written.
inline constexpr uint8_t REC_STILL_TYPE_RAW = 0x82;
// The smallest side of a picture the DSP captures.
inline constexpr uint16_t REC_STILL_MIN_SIDE = 16;
// Notices of the capture object to the mux manager: main picture and thumbnail together; a raw
// capture's pictures one by one.
inline constexpr uint32_t REC_STILL_NOTIFY = 2;
inline constexpr uint32_t REC_RAW_NOTIFY = 1;

// A capture object of bits and descriptor bytes; -1 when the IAV memory does not hold it.
int rec_capture_object(uint32_t bits, uint32_t desc);

int rec_av_still_start(rec_av_inst_t& a, mw_arg_t p);
// With large thumbnails: once the capture's pictures are written, a JPEG of the capture's kept
// YUV picture (the core's rawpic_par) at the main size, as the next photo.
int rec_av_still_from_capture(rec_av_inst_t& a);
// The photo context of the capture object obj armed in the mux manager; -1 without a context.
int rec_av_arm_photo(rec_av_inst_t& a, int obj);
// A post-processed one-picture capture: the picture coded again from the raw picture the DSP
// kept (the JPEG the card gets on the first pass; the second pass codes without writing).
int rec_raw_capture_encode(rec_av_inst_t& a, uint32_t second_pass);
// The YUV step of a post-processed one-picture capture (modes 2, 3 and 4): the callbacks of
// mode 1 see the coded picture and the preview picture, then the coded picture is coded again
// and written as the photo. -1 when nothing is coded (nothing is armed then).
int rec_av_yuv_to_jpeg(rec_av_inst_t& a);
// Before a coding from memory into the capture object obj: the DSP's coding in flight ended and
// its end told, and what it left in the object dropped.
void rec_av_recode_ready(int obj);
// After a coding from memory was asked for: 0 once the DSP's encoder is busy with it, -1 when it
// does not start within a bound.
int rec_av_wait_recode_started();
// The post-processing modes a one-picture capture is coded again in: 1 from the raw picture,
// 2 from the YUV picture, 3 and 4 both.
inline constexpr bool rec_av_raw_recoded(uint8_t raw_mode) { return raw_mode >= 1 && raw_mode <= 4; }

// The picture list of a one-picture capture's post-processing information. With the burst kinds
// 0xa0 and 0xa1 (capture_mode) the next raw frame of the capture object obj after those listed
// is appended, while the list has room (REC_STM_RAW_PICTURES); without them, or with no such
// frame, the DSP's raw picture raw is the only one.
void rec_av_raw_list_add(rec_av_pp_info_t& info, uint32_t capture_mode, int obj, uint32_t raw);
// The n-th unread frame of obj (1 the next) when it is a raw picture, else 0xdeadbeef.
uint32_t rec_av_next_raw_frame(int obj, uint32_t n);
// A capture starts with an empty list.
void rec_av_raw_list_reset(rec_av_pp_info_t& info);

// The raw-picture skip counters of a one-picture capture by the post-processing mode
// {a, b, c} (pure).
struct rec_av_raw_counters_t {
    uint8_t a, b, c;
};
rec_av_raw_counters_t rec_av_raw_counters_for(uint8_t raw_mode, uint32_t count);
