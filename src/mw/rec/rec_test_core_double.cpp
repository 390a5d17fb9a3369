// For rec_test only, until the recorder core's code joins these pieces: the one core record and
// the recorder flag's lock operations over a plain bit set (a bit not set answers the time-out at
// once, as the core's lock does after its 10 s).
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_params.h"

namespace {
mw_rec_core_t core_rec{};
FLGPTN bits = REC_FLG_INIT;
} // namespace

mw_rec_core_t& mw_rec_core() { return core_rec; }
void mw_rec_core_reset()
{
    core_rec = mw_rec_core_t{};
    bits = REC_FLG_INIT;
}

int recorder_wait_flags(FLGPTN pattern, TMO)
{
    if ((bits & pattern) != pattern) {
        printk("recorder_wait_flags: timeout waiting %x", unsigned(pattern));
        return -1;
    }
    bits &= ~pattern;
    return 0;
}

int recorder_set_flags(FLGPTN pattern)
{
    bits |= pattern;
    return 0;
}

int recorder_clear_flags(FLGPTN pattern)
{
    bits &= ~pattern;
    return 0;
}

// The encoder parameters' table of a quality, likewise: the luminance table's first entry (16
// at quality 50, scaled as the IJG scaling does) fills the table, enough to see it written.
void mw_jpeg_qtable_from_quality(uint8_t table[128], int quality)
{
    const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const int v = (16 * scale + 50) / 100;
    for (int i = 0; i < 128; ++i)
        table[i] = uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
}
