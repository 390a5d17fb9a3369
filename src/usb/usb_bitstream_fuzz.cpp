// A host's blocks to the bitstream class on one kept bare machine: the host of usb_fuzz_host.h
// takes the device through its configuration (the class task starts), then plays the input's bulk
// transfers: command blocks of any length and magic, stray data, reads of responses that may not
// come. Whatever the host sends, the class keeps answering its polls, stops cleanly, and nothing
// crashes.
//
// Input: a mode byte (bit 0 full speed), then the requests as usb_fuzz_host.h reads them (the
// reboot command left out).
#include <vector>

#include "src/usb/msc.h"
#include "src/usb/udc.h"
#include "src/usb/usb_bitstream.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_fuzz_host.h"
#include "src/usb/usbdev_core.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

using namespace usb_fuzz;

DASHCAM_FUZZ_TARGET(usb_bitstream)
{
    if (size < 1)
        return 0;
    host_model& h = host();
    h.script = parse(data + 1, size - 1);
    // The reboot command restarts the machine: it is the one block left out.
    std::erase_if(h.script, [](const request& r) {
        return r.kind == request::BULK_OUT && r.data.size() == BSC_CMD_BYTES && le32(r.data.data()) == BSC_CMD_MAGIC &&
               le32(r.data.data() + 4) == BSC_CMD_REBOOT;
    });
    h.full_speed = data[0] & 1;
    h.control_data = false;
    h.over = false;
    h.stage = host_model::IDLE;
    fuzz_support::in_task(
        [&] {
            start_stack_once();
            sim::usb_device_connector().plug(&h, h.full_speed);
            usbclass_apply_options(3);
            if (usb_bitstream_class_start() != 0)
                __builtin_trap();
            play_out(h);
            usbdev_device_stop();
            udc_soft_disconnect();
            usb_bitstream_stop();
            if (usb_bitstream_running())
                __builtin_trap();
            sim::usb_device_connector().plug(nullptr);
        },
        sim::harness_options{});
    return 0;
}
