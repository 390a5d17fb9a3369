// The snapshot state's one-shot flash start offset: added to the start of the next
// sensor-synchronised flash, then spent.
#include <cstdint>

#include "src/mw/image/img_api.h"

namespace {

uint32_t g_flash_start_offset = 0;

} // namespace

void img_get_flash_start_offset(uint32_t* out)
{
    if (out)
        *out = g_flash_start_offset;
}

uint32_t img_set_flash_start_offset(const uint32_t* in)
{
    if (in)
        g_flash_start_offset = *in;
    return 0;
}

uint32_t img_take_flash_start_offset()
{
    const uint32_t v = g_flash_start_offset;
    g_flash_start_offset = 0;
    return v;
}
