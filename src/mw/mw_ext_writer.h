// Writers of extra-data tracks by handle. The recorder's track record carries its writer in a
// 32-bit word, which cannot hold a function address on every host: a writer is registered once
// and the word carries its handle, which is checked where the writer is wanted.
#pragma once

#include <cstdint>

#include "src/mw/mw_ext.h"

inline constexpr int MW_EXT_WRITERS = 8;

// The writer's handle (the same one for a writer registered again); 0 for a null writer or a
// full table.
uint32_t mw_ext_writer_handle(mw_ext_producer_t writer);
// The writer behind a handle; nullptr for 0 or a handle no registration gave.
mw_ext_producer_t mw_ext_writer_of(uint32_t handle);
// The table emptied (tests and start-up).
void mw_ext_writer_reset();
