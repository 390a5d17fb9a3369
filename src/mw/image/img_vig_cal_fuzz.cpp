// Lens-shading calibration as it comes from storage: the grid record (enable, cell flags,
// columns, rows, lookup shift), the calibration geometry and its planes loaded, then cut for a
// video and a still window under a mounting orientation, and the results reshaped.
//
// Input: five record bytes; a flags byte (bit 0: the four plane addresses are the next sixteen
// bytes rather than buffers of the input's own); the 17-byte geometry; the video and still
// windows (17 bytes each); the orientation byte; then the planes' bytes (repeated to fill them).
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/mw/image/img_api.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr size_t kHead = 5 + 1 + 3 * IMG_CAPWIN_SIZE + 1;

img_capwin_t window_at(const uint8_t* p)
{
    return img_capwin_from_bytes(std::span<const uint8_t, IMG_CAPWIN_SIZE>(p, IMG_CAPWIN_SIZE));
}

}  // namespace

DASHCAM_FUZZ_TARGET(img_vig_cal)
{
    if (size < kHead)
        return 0;
    fuzz_support::in_task([&] {
        static uint8_t* planes = [] {
            mempool_init();
            img_state_reset();
            img_vig_init();
            void* aligned = nullptr;
            void* raw = nullptr;
            get_align_buf(&aligned, &raw, 4 * IMG_VIG_PLANE_SIZE, 32, 0);
            return static_cast<uint8_t*>(aligned);
        }();
        if (!planes)
            return;
        const uint8_t* body = data + kHead;
        const size_t body_size = size - kHead;
        for (size_t i = 0; i < 4 * IMG_VIG_PLANE_SIZE; i++)
            planes[i] = body_size ? body[i % body_size] : 128;
        img_vignette_t rec{data[0], data[1], data[2], data[3], data[4], {}, {}};
        for (unsigned p = 0; p < 4; p++) {
            rec.plane[p] = dram_phys(planes + p * IMG_VIG_PLANE_SIZE);
            if ((data[5] & 1) && body_size >= 16)
                std::memcpy(&rec.plane[p], body + 4 * p, 4);
        }
        const uint8_t* geometry = data + 6;
        img_set_vig_cal(&rec, geometry);
        const img_capwin_t video = window_at(data + 6 + IMG_CAPWIN_SIZE), still = window_at(data + 6 + 2 * IMG_CAPWIN_SIZE);
        img_set_capture_window(IMG_KIND_VIDEO, &video);
        img_set_capture_window(IMG_KIND_STILL, &still);
        const uint8_t orient = data[kHead - 1];
        img_set_vig_orient(orient); // vignette off: stored, nothing sent
        img_vig_build_from_cal();
        img_vignette_t packed = img_state().vig_still;
        img_vig_stride(0, &img_state().vig_video, &packed);
        img_vig_flip(0, &img_state().vig_still, orient);
        img_vig_flip(orient & 1, &rec, orient >> 1);
    });
    return 0;
}
