// The vignette calibration's card files. A file that cannot be opened or written is told and
// skipped: the calibration itself goes on.
#include "src/mw/image/img_vig_dump.h"

#include <cstdio>
#include <string>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_card_file.h"

namespace {

// The card's drive: the card manager's slot 3.
constexpr char CARD_DRIVE = 'A' + 3;
constexpr const char* GAIN_NAMES[4] = {"R", "B", "Ge", "Go"};

unsigned g_runs = 0;

std::string name_of(const char* base, unsigned run, const char* ext)
{
    char name[64];
    std::snprintf(name, sizeof name, "%c:\\vigcal_%s%u.%s", CARD_DRIVE, base, run, ext);
    return name;
}

void write_file(const std::string& name, const void* data, size_t bytes)
{
    if (!img_card_write(name.c_str(), std::span(static_cast<const uint8_t*>(data), bytes)))
        printk("vignette calibration: %s not written", name.c_str());
}

// A plane the DSP names, written only when all of it lies in memory.
void write_plane(const std::string& name, uint32_t addr, size_t bytes)
{
    if (addr == 0 || !dram_contains(addr, bytes)) {
        printk("vignette calibration: no picture for %s", name.c_str());
        return;
    }
    write_file(name, dram_virt(addr), bytes);
}

} // namespace

unsigned img_vig_dump_next_run() { return g_runs++; }

void img_vig_dump_frame(const char* base, unsigned run, const img_raw_frame_t& f, uint32_t y, uint32_t uv, bool raw,
                        bool yuv)
{
    if (raw)
        write_file(name_of(base, run, "raw"), f.raw, size_t(2) * f.pitch * f.height);
    if (!yuv)
        return;
    uint32_t enc_y = 0, enc_uv = 0, pitch = 0;
    if (iav_get_encode_yuv_info(&enc_y, &enc_uv, &pitch) != 0 || pitch == 0) {
        printk("vignette calibration: no YUV pitch");
        return;
    }
    write_plane(name_of(base, run, "y"), y, size_t(pitch) * f.height);
    write_plane(name_of(base, run, "uv"), uv, size_t(pitch) * f.height);
}

void img_vig_dump_gains(unsigned run, const uint8_t* planes, unsigned cols, unsigned rows, bool bin, bool text)
{
    if (size_t(cols) * rows > IMG_VIG_PLANE_BYTES)
        return;
    for (unsigned p = 0; p < IMG_VIG_PLANES; ++p) {
        const uint8_t* plane = planes + p * IMG_VIG_PLANE_BYTES;
        const std::string base = std::string("gain_") + GAIN_NAMES[p] + "_";
        if (bin)
            write_file(name_of(base.c_str(), run, "bin"), plane, size_t(cols) * rows);
        if (!text)
            continue;
        // One line a row, the nodes apart by a space so that a reader can tell them.
        std::string lines;
        for (unsigned r = 0; r < rows; ++r) {
            for (unsigned c = 0; c < cols; ++c)
                lines += (c ? " " : "") + std::to_string(plane[r * cols + c]);
            lines += "\r\n";
        }
        write_file(name_of(base.c_str(), run, "txt"), lines.data(), lines.size());
    }
}
