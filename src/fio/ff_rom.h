// The file API's side of the ROM file-system drive (Z), on the ROM file system (romfs.h).
#pragma once

#include <cstdint>

#include "src/fio/ff.h"

// A name to its path from the ROM root ('/' separated); false when it is longer than 255.
bool ff_rom_path(const void* name, char* out, uint32_t cap);
int ff_rom_open(const void* path, ff_rom_state_t* st);
int ff_rom_read(ff_rom_state_t* st, void* buf, uint32_t size, uint32_t count);
int ff_rom_seek(ff_rom_state_t* st, int32_t offset, int origin);
int ff_rom_eof(const ff_rom_state_t* st);
int ff_rom_fstat(const void* path, ff_stat_t* st);
int ff_rom_chdir(const void* path);
int ff_rom_findfirst(const void* pattern, FF_DTA* dta);
int ff_rom_findnext(FF_DTA* dta);
int ff_rom_getdev(ff_devinf_t* dev);
int ff_rom_getvol(ff_volinf_t* vol);
