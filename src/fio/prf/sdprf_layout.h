// Layout of a FAT volume on an SD card: the geometry the card reports and the automatic layout
// that puts the FAT and data areas on the card's erase-unit boundaries.
#pragma once

#include <cstdint>

#include "src/fio/fat_format.h"

// Heads and sectors per track reported for a card of total sectors.
void sdprf_geometry(uint32_t total, uint16_t* heads, uint16_t* spt);

// Fills rec (zeroed first) for a card of total sectors: the automatic layout for an empty option
// string, else the options' choices with a one-track start. 0, or -1 when no layout fits.
int sdprf_layout(uint32_t total, const char* opts, uint16_t medium_id, fatfmt_param_t* rec);

// Writes the volume rec describes: clears the system area, then the partition record, the boot
// sectors and the FATs. 0, or -1 at the first failure.
int sdprf_write_volume(const fatfmt_param_t* rec, fatfmt_write_fn write);
