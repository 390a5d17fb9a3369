// The AVCHD file editor: the edit format through which the movie editor repairs an AVCHD clip a
// power loss cut off (and deletes an unfinished one); its process answers the movie editor's
// operation codes, its func claims the clips by their extension.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_avchd_file_edit;

int tavo_editor_avchd_task(ctx_format_t* ctx, uint32_t op, mw_arg_t edit, mw_arg_t arg);
int fmt_avchd_file_edit_func(uint32_t cmd, mw_arg_t arg);
