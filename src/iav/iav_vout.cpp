// The video-output side of the DSP interface as far as boot and watchdog need it: which set-up
// area is attached to VOUT 0 and the frame service's count. The set-up commands themselves come
// with the video-output operations.
#include "src/iav/iav_vout.h"

namespace {

struct vout_link_t {
    uint8_t* setup;
    uint32_t served;
    uint32_t resets;
};
vout_link_t links[2];

} // namespace

int iav_vout_attach(unsigned vout, uint8_t* setup)
{
    if (vout >= 2)
        return -1;
    links[vout].setup = setup;
    return 0;
}

bool iav_vout_is_attached(unsigned vout) { return vout < 2 && links[vout].setup != nullptr; }

void iav_vout_service(unsigned vout)
{
    if (vout < 2 && links[vout].setup)
        ++links[vout].served;
}

int iav_vout_reset(unsigned vout)
{
    if (vout >= 2)
        return -1;
    ++links[vout].resets;
    return 0;
}

int iav_vout_restart(unsigned vout) { return iav_vout_is_attached(vout) ? 0 : -1; }
