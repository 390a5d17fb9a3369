// The mark editor: the movie editor's division of an AVCHD or TS clip that leaves its file as it
// is. The division becomes a mark in the current play list on the I picture at or before the
// chosen time, so that players start a new scene there.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_tsmarkedit;

int edtmgr_ts_mark_divide(ctx_format_t* ctx, uint32_t op, mw_arg_t edit, mw_arg_t arg);
int fmt_tsmarkedit_func(uint32_t cmd, mw_arg_t arg);

// The PTS (90 kHz) of the I picture at or before clip time t (90 kHz on the STC time base) of the
// clip at path, found through its clip information's entry points and read from the picture's
// PES header. -1 when the clip or its clip information cannot be read or the entry's packet
// starts no video PES with a PTS.
int ts_mark_point(const char16_t* path, uint64_t t, uint64_t& pts);
