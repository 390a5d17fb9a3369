#include "src/mw/rec/rec_mjpeg_rate.h"

#include <algorithm>
#include <cstddef>

#include "src/iav/dsp_still_cmds.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_lock.h"

namespace {

// The sensor input status: {u8 scan type, u8 interlaced, u8 frame-rate code, ...}.
constexpr size_t STATUS_BYTES = 32, RATE_CODE_AT = 2;

uint32_t input_rate()
{
    uint8_t status[STATUS_BYTES] = {};
    mw_img_sensor_cmd(MW_IMG_SENSOR_GET_MODE, reinterpret_cast<mw_arg_t>(status), 0);
    return rec_mjpeg_input_rate(status[RATE_CODE_AT]);
}

} // namespace

int rec_set_mjpeg_rate(dsp_mjpeg_capture_t* cap, uint32_t frames, uint32_t target_rate)
{
    if (!cap)
        return -1;
    const rec_lock lock(REC_FLG_MJPEG_CAP);
    if (!lock.held())
        return -1;
    if (target_rate == 0) {
        cap->encode_duration = REC_MJPEG_NO_FRAMES;
        cap->framerate_control_M = cap->framerate_control_N = 0;
        return 0;
    }
    const uint32_t skip = std::clamp<uint32_t>(input_rate() / target_rate, 1, 0xff);
    cap->encode_duration = frames;
    // One picture of every skip frames (M of N; 0 and 0 code every frame).
    cap->framerate_control_M = skip > 1 ? 1 : 0;
    cap->framerate_control_N = skip > 1 ? uint8_t(skip) : 0;
    return 0;
}
