// Still pictures of the recorder: captures from the live picture with their display window and
// storage check, JPEG pictures from raw or YUV pictures in memory with the preview of a raw
// picture, the recording thumbnail of a movie, and the waits that end a capture. They run in the
// task of their caller; the JPEG data reach the mux-manager task through the object's notices,
// and the mux manager gives the IAV memory bit back once a picture is written.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_still.h"

// The recorder flag bit held while a JPEG is produced (given back by the mux manager once the
// picture is written).
inline constexpr FLGPTN REC_FLG_IAV_MEM = 0x10000;
// Recorder events of a still or raw capture that found no room.
inline constexpr mw_cmd_t REC_EV_STILL_NO_ROOM = 0xba000047u;  // instance bit 0x100
inline constexpr mw_cmd_t REC_EV_RAW_NO_ROOM = 0xba000049u;    // instance bit 0x1000
inline constexpr mw_cmd_t REC_EV_STOP_FOR_STILL = 0xba000048u; // nothing started: the kind stops
// Notices of a JPEG object: every two descriptors (main picture and thumbnail).
inline constexpr uint32_t REC_JPEG_NOTIFY = 2;
// The screen-nail of a 1080- or 720-line recording thumbnail.
inline constexpr uint16_t REC_THM_SCR_W = 720, REC_THM_SCR_H = 480;
// No unread frame in an object (or only its end marker).
inline constexpr uint32_t REC_NO_FRAME = 0xdeadbeefu;

// ---- captures from the live picture -------------------------------------------------------------
// The DSP's still-capture request from the still record (pure).
void rec_still_capture_rec_for(dsp_still_capture_t* c, const rec_still_rec_t& s);
// Lock 0x20; iav_still_capture; burst_count minus 1 when not 0.
int rec_still_capture(const rec_still_rec_t* still, int flag);
// Lock 0x20; the display window of the still, then iav_still_capture.
int rec_still_capture_with_window(const rec_still_rec_t* still, const rec_still_rec_t* window);
// Display window {preview width, height, x, y} (display command 0xb7000021).
int rec_set_still_display_window(const rec_still_rec_t* still);
// Lock 0x20; main size and the still aspect. The record {u32, u32 width, u32 height, u32 aspect}.
struct rec_size_words_t {
    uint32_t type, width, height, aspect;
};
int rec_set_still_size(const rec_size_words_t* size, rec_still_rec_t* still);

// 1 when the shot fits the active drive (the format's estimate against the free space); streams
// that are not file-backed always have room. The answer is also left in the core's space_ok.
int rec_check_photo_space(rec_still_rec_t* still, uint32_t format_id, uint32_t stream_impl);

// Flag 1: space_ok := 0, then wait for recorder bit 0x8000000 (the application gave the raw
// picture back) at most REC_RAWPIC_RELEASE_MS; -1 with a message when it did not.
inline constexpr TMO REC_RAWPIC_RELEASE_MS = 10000;
int rec_capture_barrier(int flag);
// Sets and takes recorder bit 0x2000000; with space_ok polls it every tick (counting 2 a poll)
// until it is set again or the count reaches limit.
int rec_wait_capture_ready(int32_t limit);
// Nothing was started (space_ok 0): the recorder is told so; else the DSP encode stops at once.
int rec_stop_encode_for_still();
// The next unread frame's address, or REC_NO_FRAME.
uint32_t rec_peek_frame_addr(int obj);

// ---- pictures in memory -----------------------------------------------------------------------
// Raw picture record of rec_raw_capture.
struct rec_raw_pic_t {
    uint8_t a, b, c;
    uint32_t luma, chroma;
    uint16_t pitch;
    uint16_t word;
    uint16_t height, width;
};
// Raw-memory request: the raw-memory record's sizes and the window they are fitted and previewed
// in.
struct rec_rawmem_cfg_t {
    uint16_t input_w, input_h;
    uint16_t encode_w, encode_h;
    uint16_t main_w, main_h;
    int16_t offset_x, offset_y;
    uint32_t center_x, center_y;
    uint32_t zoom_x, zoom_y;
    rec_rawmem_req_t window;
};
// Fit (mode 4, the raw-memory aspect) of the input into the encode size.
int rec_fit_rawmem_window(rec_rawmem_cfg_t* r);
// Lock 0x400: sizes, centre and the raw-memory aspect, then rec_rawmem_vout_changed.
int rec_set_rawmem_size(const rec_size_words_t* size, rec_rawmem_cfg_t* r);
// The display window from the raw-memory request (0xb7000021).
int rec_set_rawmem_display_window(const rec_rawmem_cfg_t* r);
// The still-from-memory record of a raw capture (pure, before the fit).
void rec_raw_mem_record_for(rec_still_mem_t* m, const rec_raw_pic_t& p, uint32_t jpeg_obj);
// JPEG of a raw picture with the storage check; 0 (also when there is no room: the waiting tasks
// are told through the recorder's events).
int rec_raw_capture(const rec_raw_pic_t* pic, jpeg_enc_cfg_t* jpeg, uint8_t flag, rec_rawmem_cfg_t* rawmem,
                    rec_still_mem_t* rec);
// The photo pipe's JPEG from memory: -1 without room.
struct rec_mem_desc_t {
    uint32_t luma, chroma;
    uint16_t pitch;
    uint16_t width, height;
    uint16_t scr_w, scr_h, thm_w, thm_h;
    uint32_t visible_h;
};
int rec_raw_to_jpeg(jpeg_enc_cfg_t* jpeg, const rec_mem_desc_t* pic, rec_still_mem_t* rec);

// ---- thumbnails ---------------------------------------------------------------------------------
// Offsets of a decoded picture's thumbnail: mode 1 fits it vertically, mode 2 by the 4:3 aspect.
struct rec_thm_offsets_t {
    int16_t x, y;
};
rec_thm_offsets_t rec_thumbnail_offsets(int mode, uint16_t src_w, uint16_t src_h, int16_t thm_w, int16_t thm_h);

// Thumbnail of a decoded picture in memory (4:2:0, chroma interleaved right after the luma, the
// width as pitch).
struct rec_thm_encode_req_t {
    uint32_t jpeg_obj;
    uint8_t table[128];
    uint16_t src_w, src_h;
    uint32_t src_addr;
    int16_t thm_w, thm_h;
    uint8_t b[3];
};
// The DSP's request of that thumbnail (pure): coded at the thumbnail size, the picture placed
// with the offsets of its mode.
void rec_thm_encode_record_for(rec_still_mem_t* m, const rec_thm_encode_req_t& r, int mode);
// Lock 0x1000: the JPEG set-up with the request's table, the DSP's thumbnail set-up of the mode
// (1: fitted vertically, 2: by the 4:3 aspect), the object bound to the mux manager (2 notices a
// picture) and the start. -1 for another mode, a picture outside DRAM or a refused step.
int rec_encode_thumbnail(const rec_thm_encode_req_t* r, int mode);
// The same with the main picture at main_w x main_h beside the thumbnail (a capture from
// playback keeps the picture at its capture size). In playback (the DSP decoding) the decoder
// captures the picture it shows instead: mode 1 the paused video's (structure: its picture
// structure word), mode 2 the shown still's.
int rec_encode_picture(const rec_thm_encode_req_t* r, int mode, uint16_t main_w, uint16_t main_h,
                       uint32_t structure = 3);
