// The AVI editor: the edit format through which the movie editor works on AVI movies on the card.
// It divides a movie in two, crops it to an interval, deletes an interval and merges two movies by
// moving FAT clusters (only headers, indexes and JUNK heads are written, under the edit journal
// the ISO editor keeps), rebuilds a movie a power loss left unfinished (the AVI rebuild, finished
// and registered), discards one, and writes maker data into a movie. A movie split into segment
// files is edited on one time line by the ISO editor's movie-level edits, with this editor's file
// edits.
//
// Files: avi_edit.cpp (operations table, dispatch, movie-level edits, rebuild, discard, maker
// data), avi_edit_cut.cpp (divide, crop, partial deletion and merge of files).
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_edit.h"

extern const mw_format_impl_t fmt_aviedit;

struct fmt_aviedit_state_t {
    uint32_t silent_ok;
    const uint8_t* silent_addr;
    uint32_t silent_size;
    const mw_stream_ops_t* src_ops;
    uint32_t idx_id;
    uint32_t riff_limit_mb;
    char16_t left_name[EDTMGR_NAME_CHARS];
    char16_t right_name[EDTMGR_NAME_CHARS];
};
fmt_aviedit_state_t& fmt_aviedit_state();

int fmt_aviedit_process(ctx_format_t* ctx, uint32_t op, mw_arg_t edit, mw_arg_t arg);
int fmt_aviedit_func(uint32_t code, mw_arg_t arg);

// Single-file edits. Times are 90 kHz ticks from the file's start. 0, -1, or -3 when the marks
// leave nothing to do.
int avi_divide(uint32_t t, const char16_t* src, const char16_t* left, const char16_t* right);
int avi_crop(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
int avi_partial_delete(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
int avi_merge(const char16_t* first, const char16_t* second, const char16_t* out);

// The movie record of a file this editor can cut (its indexes read and checked); -1 otherwise.
int avi_edit_movie_info(const char16_t* name, fmt_movie_t& out, const char* who);

// Movie-level edits of the edit list's first movie.
int edtmgr_avi_divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode);
int edtmgr_avi_crop(edtmgr_ctx_t* e);
int edtmgr_avi_partial_delete(edtmgr_ctx_t* e);
int edtmgr_avi_merge(edtmgr_ctx_t* e);
int edtmgr_avi_merge_two_files(const char16_t* first, const char16_t* second, int32_t stream_id);

// The largest pair of single files merged physically, KB.
inline constexpr uint32_t AVIEDIT_MERGE_MAX_KB = 3840000;

// The rebuild of the unfinished movie named by the edit list's first entry (its index store found
// by that name). 0 when rebuilt.
int avi_recover(edtmgr_ctx_t* e);
