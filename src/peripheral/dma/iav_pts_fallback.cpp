// Until the video DSP interface is part of the image, the audio rings' time stamps read 0: no DSP
// runs, so no presentation time stamp exists. The DSP interface's own definition replaces this one.
#include <cstdint>

__attribute__((weak)) uint32_t iav_get_latest_pts() { return 0; }
