// The newest presentation time stamp of the DSP's decode message, for the audio DMA's stamps:
// read without a mode check and without a lock (one aligned word). Until the DSP is booted
// nothing has written it, so it reads 0.
#include "src/iav/iav_pts.h"

#include "src/iav/iav_msg.h"

uint32_t iav_get_latest_pts() { return iav_get_dec_pts_raw(); }
