// The on-chip digital video encoder (registers at 0x60008000, beside VOUT channel 0): composite
// NTSC and PAL and analogue component 480p, 576p, 720p and 1080i from VOUT channel 0. Registered
// as TV-encoder device "TAVROLINX ON-CHIP DVE" for channel 0.
#pragma once

#include <cstdint>

#include "src/peripheral/vout/vout_dev.h"

inline constexpr uint32_t DVE_REGS = 0x60008000u;

void dve_register();
int dve_config_mode(vout_tve_dev_t* dev, int mode, int aspect, uint32_t extra);
void dve_set_blank(vout_tve_dev_t* dev, uint32_t on);
void dve_set_aspect(vout_tve_dev_t* dev, int aspect);
void dve_setup_ntsc(vout_tve_dev_t* dev, uint32_t flag, uint32_t blank);
void dve_setup_pal(vout_tve_dev_t* dev, uint32_t flag, uint32_t blank);
