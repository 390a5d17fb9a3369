// The bad-pixel detection's captures: dark raw frames taken through the recorder, summed or each
// examined, and marked into the detection map.
#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_pool_block.h"
#include "src/mw/image/img_raw_cal.h"

namespace {

// The detection map, kept between detections of the same size.
struct detect_map_t {
    // The block as the pool gave it, which is what rel_align_buf takes back; `map` is the aligned
    // address inside it.
    void* raw = nullptr;
    uint8_t* map = nullptr;
    uint32_t pitch = 0, height = 0;
};
detect_map_t g_map;

// Marks from earlier detections stay when the map is reused. The match is on pitch, not width:
// 1900 and 1920 pixels both give 256 bytes a row and so share a map of equal height.
bool map_for(uint32_t width, uint32_t height)
{
    const uint32_t pitch = img_bpc_pitch(width);
    if (g_map.map && g_map.pitch == pitch && g_map.height == height)
        return true;
    // The old map goes before the new one is asked for, so a failed request leaves `map` null and
    // the next call tries again.
    img_bpc_detect_map_free();
    void* p = nullptr;
    if (get_align_buf(&p, &g_map.raw, pitch * height, 32, 1) != 0)
        return false;
    g_map.map = static_cast<uint8_t*>(p);
    g_map.pitch = pitch, g_map.height = height;
    std::memset(g_map.map, 0, size_t(pitch) * height);
    return true;
}

} // namespace

// The wait falls between tries, so the last failure returns at once. After a 0 the caller owes an
// img_raw_end().
int img_raw_grab_retry(unsigned path, img_raw_frame_t* out)
{
    for (unsigned i = 0; i < IMG_RAW_TRIES; ++i) {
        if (i)
            dly_tsk(IMG_RAW_RETRY_MS);
        if (img_raw_grab(path, out) == 0)
            return 0;
    }
    return -1;
}

// Empty before the first detection. The view dangles once the map is freed, which a detection of
// another size also does.
std::span<uint8_t> img_bpc_detect_map(uint32_t* pitch, uint32_t* height)
{
    if (pitch)
        *pitch = g_map.pitch;
    if (height)
        *height = g_map.height;
    return {g_map.map, g_map.map ? size_t(g_map.pitch) * g_map.height : 0};
}

void img_bpc_detect_map_free()
{
    if (g_map.raw)
        rel_align_buf(g_map.raw, 1);
    g_map = {};
}

int img_detect_bad_pixel(uint8_t group, const bpc_detect_cfg_t* cfg)
{
    if (!cfg || cfg->captures == 0 || group > 2)
        return -1;
    // Clamped in a copy, so the caller's request stays as it was.
    bpc_detect_cfg_t rq = *cfg;
    img_bpc_clamp_blocks(&rq);
    const unsigned path = group == 0 ? 1 : 0;
    const bool or_mode = rq.combine == 1;
    uint32_t* sum = nullptr;
    uint16_t* frame = nullptr; // the 12-bit values the core examines
    // One block: the sums, or (combining each capture's marks) one capture's values.
    std::unique_ptr<img_pool_block> acc;
    int total = 0;
    uint32_t width = 0, height = 0, line = 0;
    unsigned taken = 0;
    for (unsigned n = 0; n < rq.captures; ++n) {
        const int16_t zero[4] = {};
        img_set_black_level(zero);
        img_raw_frame_t f{};
        if (img_raw_grab_retry(path, &f) != 0) {
            printk("capture raw failed!");
            break;
        }
        // The first frame fixes the geometry and the buffer. Rows are `line` samples apart,
        // padding included, so the size follows `line`, not `width`.
        if (n == 0) {
            width = f.width, height = f.height, line = f.pitch;
            acc = std::make_unique<img_pool_block>((or_mode ? sizeof(uint16_t) : sizeof(uint32_t)) * line * height, 1);
            sum = or_mode ? nullptr : acc->as<uint32_t>();
            frame = or_mode ? acc->as<uint16_t>() : nullptr;
            if (!acc->get() || !map_for(width, height)) {
                printk("cannot get buffer for bad pixel detect!");
                // Each successful grab is ended on every way out of the loop, this early return
                // included.
                img_raw_end();
                return -1;
            }
            if (sum)
                std::memset(sum, 0, sizeof(uint32_t) * line * height);
        } else if (f.width != width || f.height != height || f.pitch != line) {
            printk("capture raw failed!");
            img_raw_end();
            break;
        }
        const size_t samples = size_t(line) * height;
        printk("Bad pixel detection capturing : %d (%dx%d)", int(n + 1), int(line), int(height));
        if (or_mode) {
            for (size_t i = 0; i < samples; ++i)
                frame[i] = f.raw[i] & IMG_RAW_VALUE_MASK;
            // Assigned, not added: the core returns the total of a map that gathers marks from
            // capture to capture.
            total = img_bad_pixel_detect_core(frame, width, height, line, rq, g_map.map, g_map.pitch);
        } else {
            img_bpc_accumulate({sum, samples}, {f.raw, samples});
        }
        img_raw_end();
        // The average divides by this count, not by the captures asked for: if the third of 8
        // grabs fails, two frames are averaged.
        ++taken;
    }
    if (taken == 0)
        return -1;
    if (!or_mode) {
        const size_t samples = size_t(line) * height;
        // The mean overwrites the sums and lives in `acc`'s block.
        const std::span<const uint16_t> mean = img_bpc_average({sum, samples}, taken);
        total = img_bad_pixel_detect_core(mean.data(), width, height, line, rq, g_map.map, g_map.pitch);
    }
    // The marks go into the group's map where its capture window lies (when the maps are built).
    if (img_bad_correction_prepare(path == 1 ? IMG_KIND_STILL : IMG_KIND_VIDEO) == 0)
        img_bad_pixel_take_marks(group, g_map.map, g_map.pitch, width, height);
    // Counts the detection map's marks, whether or not the group's map took them; the core's -1
    // for an unknown mode passes through.
    return total;
}
