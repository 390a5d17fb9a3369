// An access unit of H.264 Baseline CAVLC (parameter sets, slices) through the CAVLD library as
// the player's glue hands it over: decoded picture by picture, in place, into a bounded output.
#include <vector>

#include "src/iav/cavld.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(cavlc_slice)
{
    if (size == 0)
        return 0;
    static std::vector<uint64_t> work(CAVLD_WORK_SIZE / 8);
    static std::vector<uint32_t> out(0x8000);
    // The decoder rewrites the access unit: a copy of exactly its size.
    std::vector<uint8_t> au(data, data + size);
    cavld_ctx_t ctx{};
    ctx.work = reinterpret_cast<uint8_t*>(work.data());
    ctx.work_size = CAVLD_WORK_SIZE;
    ctx.out_buf = out.data();
    ctx.out_buf_size = uint32_t(out.size() * 4);
    cavld_setup_work(ctx);
    cavld_init(ctx);
    ctx.au_start = au.data();
    ctx.au_end = au.data() + au.size() - 1;
    ctx.read = ctx.au_start;
    for (int picture = 0; picture < 8 && ctx.read <= ctx.au_end; ++picture) {
        const uint8_t* before = ctx.read;
        ctx.out = out.data();
        if (cavld_decode(ctx) != 0 || ctx.read <= before)
            break;
    }
    cavld_close(ctx);
    return 0;
}
