// A host's class requests to the webcam on one kept bare machine: the host of usb_fuzz_host.h
// takes the device through its configuration (the control tasks start), then plays the input's
// control transfers, whose host-to-device data stages carry the input's bytes (probe and commit
// blocks, broken lengths, unknown entities and selectors).
//
// Input: a mode byte (bit 0 full speed, bit 1 the audio-class personality instead of the
// video-class one), then the requests as usb_fuzz_host.h reads them.
//
// Whatever the host sends, the streaming parameters stay among those the descriptors offer, the
// control pipe keeps answering, the class stops cleanly, and nothing crashes.
#include <algorithm>
#include <iterator>

#include "src/usb/msc.h"
#include "src/usb/uavc.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_fuzz_host.h"
#include "src/usb/usbdev_core.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using namespace usb_fuzz;

bool cur_offered()
{
    constexpr uint32_t INTERVALS[] = {333333, 400000, 500000, 666666, 1000000, 2000000};
    const uvc_stream_params_t& c = uvc_stream_cur();
    const uint8_t frames = c.bFormatIndex == 1 ? 2 : c.bFormatIndex == 2 ? 1 : 0;
    return c.bFrameIndex >= 1 && c.bFrameIndex <= frames &&
           std::find(std::begin(INTERVALS), std::end(INTERVALS), c.dwFrameInterval) != std::end(INTERVALS);
}

} // namespace

DASHCAM_FUZZ_TARGET(uavc_requests)
{
    if (size < 1)
        return 0;
    host_model& h = host();
    h.script = parse(data + 1, size - 1, true);
    h.full_speed = data[0] & 1;
    h.control_data = true;
    h.over = false;
    h.stage = host_model::IDLE;
    const bool uac = data[0] & 2;
    fuzz_support::in_task(
        [&] {
            start_stack_once();
            uavc_class_reset();
            uvc_stream_params_reset();
            if (uac)
                uavc_select_uac();
            else
                uavc_select_uvc();
            sim::usb_device_connector().plug(&h, h.full_speed);
            usbclass_apply_options(7);
            if (uavc_class_start() != 0)
                __builtin_trap();
            play_out(h);
            if (!cur_offered())
                __builtin_trap(); // a probe or commit block got past the checks
            usbdev_device_stop();
            udc_soft_disconnect();
            uavc_class_stop();
            sim::usb_device_connector().plug(nullptr);
        },
        sim::harness_options{});
    return 0;
}
