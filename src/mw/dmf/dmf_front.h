// The instance table behind the media-file manager front (mw_dmf_cmd).
#pragma once

#include <cstdint>

#include "src/mw/dmf/dmf.h"

// 0xbc000002: appends the instance(s), binds the vrtype, calls the implementation's create.
int dmf_inst_create(const mw_dmf_inst_t* inst, uint32_t* index_out);
// 0xbc000004: the DMF id of the last instance of (drive, vrtype); -1 when none.
int dmf_inst_find(const char16_t* drive, uint32_t vrtype);
// The DMF id of instance i, or 0xffffffff for an index past the instances made.
uint32_t dmf_inst_id(mw_arg_t i);
// Whether any vrtype is bound to the DCF (0 or 2) / to that binding.
bool dmf_bound_to_dcf();
bool dmf_bound_to(uint32_t binding);
