// The bad-pixel verification: a raw capture with the correction on, written to the card, and the
// list of the pixels the DSP corrected where the map marks them.
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_raw_cal.h"
#include "src/mw/image/img_state.h"

namespace {

// Writes the frame's rows (width samples each) as little-endian 16-bit samples.
bool write_raw(const char* path, const img_raw_frame_t& f)
{
    ff_file_t* out = ff_fopen(path, "w");
    if (!out)
        return false;
    bool ok = true;
    for (uint32_t y = 0; ok && y < f.height; ++y)
        ok = ff_fwrite(f.raw + size_t(y) * f.pitch, 2, f.width, out) == int(f.width);
    ff_fclose(out);
    return ok;
}

bool marked(const bpc_group_t& grp, uint32_t x, uint32_t y)
{
    if (!grp.copy[0] || x >= grp.width || y >= grp.height)
        return false;
    const auto* map = static_cast<const uint8_t*>(dram_virt(grp.copy[0]));
    return (map[size_t(y) * (grp.width / 8u) + x / 8] >> (x & 7)) & 1;
}

} // namespace

int img_verify_bad_pixel(uint8_t video)
{
    const uint8_t kind = video ? IMG_KIND_VIDEO : IMG_KIND_STILL;
    const int gi = kind == IMG_KIND_STILL ? 0 : img_bad_pixel_group(kind);
    if (gi < 0 || gi >= int(BPC_GROUPS))
        return -1;
    img_bpc_maps().loaded[gi] = BPC_NOTHING_LOADED;
    img_bad_pixel_apply(kind);
    // The capture is asked for again while the recorder refuses it, as often as the detection
    // does: a recorder that never gives one must not hold the caller for ever.
    img_raw_frame_t f{};
    if (img_raw_grab_retry(video ? 0 : 1, &f) != 0) {
        printk("capture raw failed!");
        return -1;
    }
    char name[48];
    std::snprintf(name, sizeof name, video ? "d:\\bpc_video_%dx%d.raw" : "d:\\bpc_still_%dx%d.raw", int(f.width),
                  int(f.height));
    if (!write_raw(name, f))
        printk("cannot write %s", name);
    printk("===== bad pixel coordinates =====");
    ff_file_t* list = ff_fopen(video ? "d:\\bpc_coord_video.txt" : "d:\\bpc_coord_still.txt", "w");
    const bpc_group_t& grp = img_bpc_maps().group[gi];
    int count = 0, missed = 0;
    char line[24];
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            const bool corrected = f.raw[size_t(y) * f.pitch + x] & 0x8000u;
            const bool in_map = marked(grp, x + grp.window_x, y + grp.window_y);
            missed += in_map && !corrected;
            if (!corrected || !in_map)
                continue;
            ++count;
            const int n = std::snprintf(line, sizeof line, "%4d,%4d\n", int(x), int(y));
            if (list)
                ff_fwrite(line, 1, uint32_t(n), list);
        }
    img_raw_end();
    // The result: how many marked pixels of the window the DSP left alone (0: all corrected).
    printk("==== verify bad pixel count:%d result:%d ====", count, missed);
    if (list) {
        const int n = std::snprintf(line, sizeof line, "count=%d", count);
        ff_fwrite(line, 1, uint32_t(n), list);
        ff_fclose(list);
    }
    return count;
}
