// The file primitives every PictBridge storage read goes through: a file on the card opened for
// reading by its narrow path, seek with an origin, read with a count.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"

using pd_file_t = ff_file_t;

// Null (after "[STRG] FileOpen failed: %s") when the file cannot be opened. "/" in the path is
// taken as "\".
pd_file_t* pd_file_open(const char* path);
void pd_file_close(pd_file_t* f);
// origin 0 start, 1 current, 2 end; the new position in *pos (0 on failure).
uint32_t pd_file_seek(pd_file_t* f, int64_t offset, int origin, uint32_t* pos);
// A short read is no error: *got says how many bytes came.
uint32_t pd_file_read(pd_file_t* f, void* buf, uint32_t length, uint32_t* got);
// Size and protection (read-only, hidden or system) of a file.
uint32_t pd_file_stat(const char* path, uint32_t* size, uint16_t* protection);
