// The per-frame 3A control: not registered yet.
#include "src/mw/aaa/aaa_control.h"

int aaa_init(int) { return 0; }
void aaa_control(img_state_t*, img_aaa_result_t*) {}
int img_af_get_status(uint32_t out[4])
{
    out[0] = 0, out[1] = 4, out[2] = 0, out[3] = 0;
    return 0;
}
int aaa_register() { return 0; }
