// The digital zoom's status record, as the sensor image command 0xb60008a5 answers it: whether a
// zoom was ever started, whether one runs now (until 3A is back after it), and the index the DSP
// stage has reached. The recorder waits on the running byte before a pause or a resume.
#include "src/mw/image/img_api.h"

namespace {

img_dzoom_status_t g_status{};

} // namespace

img_dzoom_status_t& img_dzoom_status() { return g_status; }

int img_dzoom_get_status(uint8_t out[IMG_DZOOM_STATUS_SIZE])
{
    if (!out)
        return -1;
    out[0] = g_status.zoom_used;
    out[1] = g_status.running;
    const auto index = uint16_t(g_status.index);
    out[2] = uint8_t(index & 0xff);
    out[3] = uint8_t(index >> 8);
    return 0;
}
