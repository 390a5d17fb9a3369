// The ISO editor: the edit format through which the movie editor divides, crops, partly deletes
// and merges MP4 and MOV movies, rebuilds or discards a movie a power loss left unfinished, and
// writes maker data and thumbnails into a movie. Edits move FAT clusters from file to file; only
// headers, sample tables and small filler boxes are written.
//
// Files: iso_edit.cpp (operations table, dispatch, merge of the edit list, rebuild, discard, maker
// data, thumbnail), iso_edit_out.cpp (an output's header area and sample tables), iso_edit_cut.cpp
// (divide and crop of one file), iso_edit_join.cpp (merge and partial deletion of files),
// iso_edit_movie.cpp (the edits of a movie split into segment files), iso_edit_journal.cpp (the
// record that lets an interrupted edit be finished or undone).
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_isoedit;

// Free space an edit needs, KB.
inline constexpr int ISOEDIT_SPACE_KB = FMT_EDIT_SPACE_KB;
// The largest pair of single files merged physically, KB.
inline constexpr uint32_t ISOEDIT_MERGE_MAX_KB = 3840000;

struct fmt_isoedit_state_t {
    uint32_t pad_on;
    const uint8_t* pad_addr;
    uint32_t pad_size;
    char16_t left_name[EDTMGR_NAME_CHARS];
    char16_t right_name[EDTMGR_NAME_CHARS];
    const mw_stream_ops_t* src_ops;
    uint32_t idx_id;
    uint32_t misc_pad[2];
};
fmt_isoedit_state_t& fmt_isoedit_state();

int fmt_isoedit_process(ctx_format_t* ctx, uint32_t op, mw_arg_t edit, mw_arg_t arg);
int fmt_isoedit_func(uint32_t code, mw_arg_t arg);

// The rebuild of the unfinished movie named by the edit list's first entry (its index store found
// by that name). 0 when rebuilt.
int iso_recover(edtmgr_ctx_t* e);

// Movie-level edits (split movies laid on one time line).
int edtmgr_iso_divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode);
int edtmgr_iso_crop(edtmgr_ctx_t* e);
int edtmgr_iso_partial_delete(edtmgr_ctx_t* e);
int edtmgr_iso_merge(edtmgr_ctx_t* e);
int edtmgr_iso_merge_two_files(const char16_t* first, const char16_t* second, int32_t stream_id);

// Single-file edits. Times are 90 kHz ticks from the file's start.
int iso_divide(uint32_t t, const char16_t* src, const char16_t* left, const char16_t* right);
int iso_crop(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
int iso_partial_delete(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
int iso_merge(const char16_t* first, const char16_t* second, const char16_t* out);

// The journal of a cluster edit: the first editor operation after a start calls it; an edit a
// power loss interrupted is finished or undone. 0 when there was nothing to do or it was settled.
int iso_edit_journal_settle();
// The same for a drive just made the root, before its folders are indexed, so that neither the
// browser nor the loop's deletion meets a source cut apart or the edit's working files; nothing
// while an edit of this start runs.
int iso_edit_journal_settle_new_root();

// Names of the editor's files: the four characters before the first '.' replaced by tag ("edtA");
// the first character of the base name replaced by c and the extension by "edt".
void iso_edit_name_tag(char16_t* out, const char16_t* name, const char16_t* tag);
void iso_edit_name_spare(char16_t* out, const char16_t* name, char16_t c);
