// The task "PD_PTP": the PTP responder's owner. It takes the UIW task's start, stop and reset,
// the DPS engine's object events, and hands the responder's reports on to the engine.
#include "src/comsvc/printk.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/ptp_responder.h"
#include "src/usb/sic_transport.h"

namespace {

// Drives the responder from a single mailbox loop. PTP_TaskMain starts it with the callbacks from
// transport_port, then sorts each message by its code: transport reports go through
// transport_message, the three UIW codes reset the responder and are echoed back, and 0x1001 to
// 0x1006 become DPS events. What the responder puts out leaves through the callbacks, to the
// transport's sender tasks or the DPS mailbox. A message belongs to its receiver once it is sent;
// when sending fails, the sender releases it.
void reply_to_uiw(uint32_t code)
{
    auto* cell = static_cast<uint32_t*>(pd_mem_get(sizeof(uint32_t)));
    if (cell)
        *cell = 0;
    pd_msg_t* m = pd_msg_new(code, cell);
    if (!m) {
        pd_mem_rel(cell);
        return;
    }
    if (ISYS_SendToSlot(PD_SLOT_UIW, m) != 0)
        pd_msg_release(m);
}

} // namespace

// The responder's port to the DPS engine: each report a message with a one-word cell.
void ptp_task_notify(void*, uint32_t message, uint32_t value)
{
    auto* cell = static_cast<uint32_t*>(pd_mem_get(sizeof(uint32_t)));
    // With no cell the report is dropped, while reply_to_uiw still sends its code with a null
    // body.
    if (!cell)
        return;
    *cell = value;
    pd_msg_t* m = pd_msg_new(message, cell);
    if (!m) {
        pd_mem_rel(cell);
        return;
    }
    if (ISYS_SendToSlot(PD_SLOT_DPS, m) != 0)
        pd_msg_release(m);
}

namespace {

// What the transport brought, handed to the responder; the body is released by the caller.
void transport_message(const pd_msg_t& m)
{
    switch (m.code) {
    case TRS_DATA_RECV: {
        const auto* r = static_cast<const sic_recv_t*>(m.body);
        if (!r)
            return;
        const sic_container_t c{r->hdr, {r->data, r->data ? r->length : 0}, r->overflow};
        if (const uint32_t st = ptp_on_container(c); st && pd_debug(0x2000))
            printk("[PTP] container: %08x", st);
        // Releasing the message frees its body but not this nested block, so it goes here, once
        // ptp_on_container has returned; the payload span is dead from then on.
        pd_mem_rel(r->data);
        break;
    }
    case TRS_DATA_SEND_COMPLETE: ptp_on_send_complete(); break;
    case TRS_DEVICE_CONNECT: ptp_on_connect(); break;
    case TRS_DEVICE_DISCONNECT: ptp_on_disconnect(); break;
    case TRS_ERROR:
    case TRS_ERROR_SEND_OPE:
        // post_error sends a null body when it gets no memory for the error word; SIC_ERR_MISSING
        // then takes its place.
        ptp_on_transport_error(m.code == TRS_ERROR ? "TRS_ERROR" : "TRS_ERROR_SEND_OPE",
                               m.body ? *static_cast<const uint32_t*>(m.body) : SIC_ERR_MISSING);
        break;
    case TRS_TRANS_DEPEND:
        if (const auto* r = static_cast<const sic_class_req_t*>(m.body)) {
            // Kind 1 is a bus event, such as mng_task's suspend with code 0x10, and skips the
            // class request handling below.
            if (r->kind == 1) {
                if (const uint32_t st = ptp_on_bus_event(uint32_t(r->code)))
                    ptp_on_transport_error("TRS_TRANS_DEPEND", st);
                break;
            }
            if (r->kind == 0 && r->code == 0)
                ptp_on_cancel();
            sic_handle_class_request(*r, ptp_response_code());
            // Code 3 is GetDevStatus: the response code is put into the answer before the
            // responder is told that it was reported.
            if (r->kind == 0 && r->code == 3)
                ptp_response_reported();
        }
        break;
    default: break;
    }
}

ptp_port_t transport_port()
{
    ptp_port_t p{};
    p.send = [](void*, const sic_container_hdr_t* h, std::span<const uint8_t> b, bool end) -> uint32_t {
        return sic_post_send(h, b.data(), uint32_t(b.size()), end, false);
    };
    p.event = [](void*, const sic_container_hdr_t& h, std::span<const uint8_t> b) -> uint32_t {
        return sic_post_send(&h, b.data(), uint32_t(b.size()), true, true);
    };
    p.stall = [](void*) { sic_stall_bulk(); };
    p.notify = ptp_task_notify;
    return p;
}

} // namespace

uint32_t PTP_TaskMain()
{
    ISYS_RegisterSlot(PD_SLOT_PTP);
    ptp_responder_start(transport_port());
    for (;;) {
        pd_msg_t* m = nullptr;
        if (ISYS_Receive(&m, TMO_FEVR) != 0)
            continue;
        // Code and value are copied out because the message and its body are gone after
        // pd_msg_release.
        const uint32_t code = m->code;
        const uint32_t value = m->body && code < 0x3000 ? *static_cast<uint32_t*>(m->body) : 0;
        if (code >= TRS_DATA_RECV && code <= TRS_ERROR_SEND_OPE)
            transport_message(*m);
        pd_msg_release(m);
        switch (code) {
        case UIW_INITIALIZE_PTP:
        case UIW_RESET_PTP:
        case UIW_TERMINATE_PTP:
            ptp_full_reset();
            // The reply follows the reset, so the UIW task hears back only when the reset has
            // returned.
            reply_to_uiw(code);
            if (code == UIW_TERMINATE_PTP)
                return 0;
            break;
        default:
            if (code >= 0x1001 && code <= 0x1006)
                ptp_send_dps_event(code, value);
            break;
        }
    }
}
