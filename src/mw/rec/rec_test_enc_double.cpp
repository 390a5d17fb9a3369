// For rec_test only, until the encoder parameters' code joins these pieces: the table of a JPEG
// quality. The luminance table's first entry (16 at quality 50, scaled as the IJG scaling does)
// fills the table, enough to see it written.
#include "src/mw/rec/rec_params.h"

void mw_jpeg_qtable_from_quality(uint8_t table[128], int quality)
{
    const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const int v = (16 * scale + 50) / 100;
    for (int i = 0; i < 128; ++i)
        table[i] = uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
}
