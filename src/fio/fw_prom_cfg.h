// The PROM configuration file that describes how the boot ROM boots from a card: the default file
// written, and such a file parsed into the sector-media boot record.
#pragma once

#include "src/fio/fwfmt/fw_format.h"

// Writes the default "tavprom.cfg" in the current directory. 0, or -1 (no file) to -15 (the line
// whose write failed).
int mkboot();
// Fills the record from a configuration text and sets its magic; keys absent keep their values. 0.
int prom_cfg_parse(const char* text, fwfmt::sm_boot_param_t* out);
