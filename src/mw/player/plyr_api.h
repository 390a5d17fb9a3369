// The library every player pipe shares: DSP waits and the DSP-owned mark, fitting a picture into
// an output window, colour conversion, classifying names, finding the container format that
// reads a file, maker notes, and each pipe's list of registered formats.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

struct mw_format_impl_t;

// ---- DSP waits ---------------------------------------------------------------------------------

inline constexpr int PLYR_DSP_IDLE_TRIES = 5000;

int plyr_wait_dsp_idle();
int plyr_wait_dsp_idle_once();
// The DSP handed from the recorder to the player as a pipe enters its play mode: the DSP switched
// to decoding under the DSP-mode resource (booted so when nothing booted it yet), its interrupts
// on again, and each output's video window reset for the decoded pictures.
int plyr_dsp_to_decode();
int plyr_release_dsp();
int plyr_wait_dec_idle();
int plyr_stop_dec_wait_idle();
// Whether a pipe holds the DSP for playback.
bool plyr_dsp_owned();
// Back to power-on (the mark clear).
void plyr_api_reset();

// ---- A pipe's bitstream buffer and display resets ---------------------------------------------

// A bitstream buffer (with a descriptor ring of desc_len bytes) of what the DSP pool has free, at
// most largest, less reserve, in whole 8 KB granules: its object id with its size in *size, or -1
// when the reserve takes it all or the DSP refuses.
int plyr_bits_buffer_create(uint32_t largest, uint64_t reserve, uint32_t desc_len, uint32_t* size);
// 0xc0000200: waits, a tick at a time, until *pending (read under player flag 0x1) is 0; after
// 3000 ticks prints failed and gives up. 0.
int plyr_wait_vout_reset(const uint32_t* pending, const char* failed);

// Which outputs show video now (0xb7000008 for their video layer), with 0xb7000020 for each that
// does.
void plyr_vouts_in_use(uint16_t (&use)[2]);

// ---- Window fitting ----------------------------------------------------------------------------

// Aspect types.
enum : uint8_t { PLYR_ASPECT_SAME = 0, PLYR_ASPECT_4_3 = 1, PLYR_ASPECT_16_9 = 2, PLYR_ASPECT_1_1 = 4 };

struct plyr_vout_window_t {
    uint32_t mode;      // 0 allows the crop-and-zoom fit
    uint8_t src_aspect;
    uint8_t out_aspect;
    uint16_t src_w, src_h;
    uint16_t win_w, win_h;
    uint16_t pic_w, pic_h; // results
    int16_t x, y;
};

// Rotations that swap width and height.
inline constexpr uint32_t PLYR_ROTATE_90 = 0x1000;
inline constexpr uint32_t PLYR_ROTATE_270 = 0x2000;

// Fits the source into the window; zoom (8.8) goes to *zoom when not null. 0.
int plyr_calc_vout_window(plyr_vout_window_t* rec, uint32_t rotation, int rotated_out, int crop, uint32_t* zoom);
// The core clock the crop-and-zoom fit is allowed above.
inline constexpr uint32_t PLYR_CROP_CLOCK_HZ = 180000000;
// Tests choose the clock the fit sees; 0 reads the clock block.
void plyr_api_set_core_hz(uint32_t hz);

// ---- Colour conversion -------------------------------------------------------------------------

struct plyr_csc_t {
    int32_t matrix[9];
    int32_t offset[3];
};
// The twelve 16-bit fields the DSP's set-up command takes (tests check the packing).
void plyr_csc_fields(const plyr_csc_t& rec, uint16_t (&out)[12]);
int plyr_set_csc(const plyr_csc_t* rec);

// ---- Names and formats -------------------------------------------------------------------------

enum : int { PLYR_KIND_OTHER = 0, PLYR_KIND_MOVIE = 1, PLYR_KIND_PHOTO = 2, PLYR_KIND_SOUND = 3, PLYR_KIND_PLIST = 4 };
int plyr_get_media_kind(const char16_t* name);

int plyr_find_format(const char16_t* name, int count, const mw_format_impl_t* const* tables,
                     const mw_format_impl_t** out);
int plyr_find_format_by_id(const char16_t* name, int count, const int32_t* ids, const mw_format_impl_t** out);

// ---- A pipe's registered formats ---------------------------------------------------------------

inline constexpr int PLYR_FORMATS_MAX = 10;
struct plyr_formats_t {
    int32_t id[PLYR_FORMATS_MAX];
    const mw_format_impl_t* ops[PLYR_FORMATS_MAX];
    int32_t count;
};
// 0xc0000219: 1 when stored, 0 when the list is full.
int plyr_formats_add(plyr_formats_t& f, int32_t id);
// Takes (0xb3000002) or gives back (0xb3000003) the tables of every registered format.
void plyr_formats_take(plyr_formats_t& f);
void plyr_formats_give_back(plyr_formats_t& f);
// 0xc000021b {name, out s32 format id}: the registered format that accepts the file; 1 or 0.
int plyr_formats_find(const plyr_formats_t& f, const char16_t* name, const mw_format_impl_t** ops, int32_t* id);
// 0xc000021b's record {name, where the table goes}: the operations table of the registered format
// that accepts the file, null for none, stored as the word the caller hands to 0xb3000102; 1 or 0.
int plyr_formats_answer(const plyr_formats_t& f, mw_arg_t record);
