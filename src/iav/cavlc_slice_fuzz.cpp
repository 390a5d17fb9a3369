// A stream of H.264 Baseline CAVLC (parameter sets, slices, behind four-byte start codes) through
// the CAVLD library as the player's glue hands it over: one access unit at a time (parameter sets
// and other units, then the slice that ends it), each decoded in place into a bounded output.
#include <vector>

#include "src/iav/cavld.h"
#include "src/iav/cavlc_fuzz_units.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(cavlc_slice)
{
    if (size == 0)
        return 0;
    static std::vector<uint64_t> work(CAVLD_WORK_SIZE / 8);
    static std::vector<uint32_t> out(0x8000);
    cavld_ctx_t ctx{};
    ctx.work = reinterpret_cast<uint8_t*>(work.data());
    ctx.work_size = CAVLD_WORK_SIZE;
    ctx.out_buf = out.data();
    ctx.out_buf_size = uint32_t(out.size() * 4);
    cavld_setup_work(ctx);
    cavld_init(ctx);
    const uint8_t* at = data;
    for (int picture = 0; picture < 8 && at < data + size; ++picture) {
        const uint8_t* end = cavlc_fuzz::unit_end(at, data + size);
        // The decoder rewrites the unit: a copy of exactly its size.
        std::vector<uint8_t> au(at, end);
        at = end;
        ctx.au_start = au.data();
        ctx.au_end = au.data() + au.size() - 1;
        ctx.read = ctx.au_start;
        ctx.out = out.data();
        if (cavld_decode(ctx) != 0)
            break;
    }
    cavld_close(ctx);
    return 0;
}
