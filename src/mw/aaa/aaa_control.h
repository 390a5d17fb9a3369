// The 3A algorithm table's entry points: aaa_init at a sensor mode's start and aaa_control once a
// frame in the image manager's task, running ADJ, AE, AWB and AF in that order.
#pragma once

#include <cstdint>

#include "src/mw/image/img_state.h"

int aaa_init(int type);
void aaa_control(img_state_t* state, img_aaa_result_t* result);
int img_af_get_status(uint32_t out[4]);

// Registers the two entry points with the image pipeline (called at its start).
int aaa_register();
