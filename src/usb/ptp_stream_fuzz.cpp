// What a USB host sends the still-image transport on its bulk-out pipe, played into the PTP
// responder as a printer would: containers rebuilt from transfers of any split (data phases kept
// up to the store's 1024 bytes, the rest drained), then commands with their parameters, data
// phases (the ObjectInfo of SendObjectInfo, the file of SendObject) and events, every send the
// responder makes completed at once, with a script object and a storage to ask about.
//
// Input: one byte giving the largest transfer (its value times 4, plus 1), then the containers.
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/usb/pd_object.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/ptp_responder.h"
#include "src/usb/sic_rx.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

struct host_side {
    uint32_t sends = 0;
    uint32_t bytes = 0;
};

ptp_port_t port_of(host_side& h)
{
    ptp_port_t p{};
    p.send = [](void* c, const sic_container_hdr_t* hdr, std::span<const uint8_t> b, bool) -> uint32_t {
        auto* s = static_cast<host_side*>(c);
        s->sends++;
        s->bytes += uint32_t(b.size());
        if (b.size() > PTP_PIECE_BYTES || (hdr && hdr->length < SIC_HDR_BYTES + b.size()))
            __builtin_trap();  // a piece larger than a transfer, or a header that undercounts it
        return 0;
    };
    p.event = [](void*, const sic_container_hdr_t&, std::span<const uint8_t>) -> uint32_t { return 0; };
    p.stall = [](void*) {};
    p.notify = [](void*, uint32_t, uint32_t) {};
    p.ctx = &h;
    return p;
}

bool start()
{
    comsvc_init();
    if (pd_object_start() != 0 || pd_storage_init("D:\\") != 0)
        return false;
    return true;
}

} // namespace

DASHCAM_FUZZ_TARGET(ptp_stream)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = start();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        // Each input starts from the same objects: one script of 3000 bytes, nothing the printer
        // wrote before.
        pd_object_remove_scripts();
        auto* bytes = static_cast<uint8_t*>(pd_mem_get(3000));
        uint32_t script = 0x40000002;  // the handle the seeds ask for, whatever the counter holds
        if (!bytes || pd_object_store_script(&script, 3000, bytes, "DDISCVRY.DPS") != 0)
            __builtin_trap();
        host_side host;
        ptp_responder_start(port_of(host));
        ptp_on_connect();
        std::vector<uint8_t> store(1024);
        sic_rx rx(store);
        const size_t step = size_t(data[0]) * 4 + 1;
        const auto received = [&host](const sic_container_t& c) {
            if (c.payload.size() > 1024 || (c.hdr.type == 1 && c.hdr.length > SIC_COMMAND_MAX))
                __builtin_trap();
            ptp_on_container(c);
            // Every send completes; a transfer of any size ends (at most 4 GB in pieces).
            for (uint32_t done = 0; done < host.sends && done < 5000000; done++)
                ptp_on_send_complete();
            host.sends = 0;
        };
        // The host sends each container as its own transfers (a short packet ends the last), of
        // at most step bytes each: the length in the header says where a container ends.
        for (size_t at = 1; at < size;) {
            size_t length = size - at;
            if (length >= SIC_HDR_BYTES) {
                const size_t claimed = sic_hdr_get(data + at).length;
                length = std::max<size_t>(SIC_HDR_BYTES, std::min(claimed, length));
            }
            for (size_t sent = 0; sent < length; sent += step) {
                const std::span<const uint8_t> t(data + at + sent, std::min(step, length - sent));
                rx.feed(t, received, [&rx](uint32_t) { rx.reset(); });
            }
            at += length;
        }
        ptp_full_reset();
    });
    return 0;
}
