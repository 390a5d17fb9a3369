// The driver's copy of the DSP's decode message. Until the DSP is booted nothing has written it,
// so the newest time stamp reads 0.
#include "src/iav/iav_pts.h"

namespace {

struct iav_decode_msg_copy {
    uint32_t latest_pts;
};

iav_decode_msg_copy decode_msg;

} // namespace

uint32_t iav_get_latest_pts() { return decode_msg.latest_pts; }
