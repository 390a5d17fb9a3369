// The AVI editor: the edit format through which the movie editor works on AVI movies on the card.
// It rebuilds a movie a power loss left unfinished (the AVI rebuild, finished and registered),
// discards one, and writes maker data into a movie. The cluster edits (divide, crop, partial
// delete, merge) are not carried yet: they answer -1 with a message and change nothing; a merge
// of movies the media-file manager joins in its lists only is made there.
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

// The rebuild of the unfinished movie named by the edit list's first entry (its index store found
// by that name). 0 when rebuilt.
int avi_recover(edtmgr_ctx_t* e);
