// The DSP set-up areas attached to the video outputs: the decode interrupt serves VOUT 0 once a
// set-up area is attached (from the first boot on).
#pragma once

#include <cstdint>

int iav_vout_attach(unsigned vout, uint8_t* setup);
bool iav_vout_is_attached(unsigned vout);
void iav_vout_service(unsigned vout);
int iav_vout_reset(unsigned vout);
int iav_vout_restart(unsigned vout);
