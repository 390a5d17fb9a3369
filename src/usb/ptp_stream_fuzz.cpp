// What a USB host sends the still-image transport on its bulk-out pipe: containers rebuilt from
// transfers of any split, commands with their parameters, and data phases read as the ObjectInfo
// dataset a printer sends with SendObjectInfo (kept up to the store's 1024 bytes, the rest
// drained).
//
// Input: one byte giving the transfer size (its value times 4, plus 1), then the stream.
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/sic_rx.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(ptp_stream)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = (comsvc_init(), true);
        (void)up;
        std::vector<uint8_t> store(1024);
        sic_rx rx(store);
        const size_t step = size_t(data[0]) * 4 + 1;
        for (size_t at = 1; at < size; at += step) {
            const std::span<const uint8_t> t(data + at, std::min(step, size - at));
            rx.feed(
                t,
                [](const sic_container_t& c) {
                    if (c.payload.size() > 1024 || (c.hdr.type == 1 && c.hdr.length > SIC_COMMAND_MAX))
                        __builtin_trap();
                    if (c.hdr.type == 2 && !c.overflow) {
                        pd_objinfo_t o{};
                        if (ptp_parse_object_info(c.payload, &o) == 0)
                            pd_objinfo_release(&o);
                    }
                },
                [&rx](uint32_t) { rx.reset(); });
        }
    });
    return 0;
}
