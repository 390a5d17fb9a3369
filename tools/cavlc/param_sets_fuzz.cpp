// The parameter-set reader of the cavlc tool on any bytes: a unit's payload as a stream holds it.
#include "tests/support/fuzz_target.h"
#include "tools/cavlc/param_sets.h"

DASHCAM_FUZZ_TARGET(cavlc_param_sets)
{
    const std::span<const uint8_t> payload(data, size);
    if (const auto w = cavlc_tool::sps_width(payload); w && (*w == 0 || *w > 4096 * 16 || *w % 16 != 0))
        __builtin_trap();
    (void)cavlc_tool::pps_cabac(payload);
    return 0;
}
