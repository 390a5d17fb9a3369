// The task "PD_PTP": the PTP responder's owner. It takes the UIW task's start, stop and reset,
// the DPS engine's object events, and hands the responder's reports on to the engine.
#include "src/usb/pd_isys.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/ptp_responder.h"

namespace {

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

uint32_t PTP_TaskMain()
{
    ISYS_RegisterSlot(PD_SLOT_PTP);
    for (;;) {
        pd_msg_t* m = nullptr;
        if (ISYS_Receive(&m, TMO_FEVR) != 0)
            continue;
        const uint32_t code = m->code;
        const uint32_t value = m->body ? *static_cast<uint32_t*>(m->body) : 0;
        pd_msg_release(m);
        switch (code) {
        case UIW_INITIALIZE_PTP:
        case UIW_TERMINATE_PTP:
            ptp_full_reset();
            reply_to_uiw(code);
            if (code == UIW_TERMINATE_PTP)
                return 0;
            break;
        case UIW_RESET_PTP: ptp_full_reset(); break;
        default:
            if (code >= 0x1001 && code <= 0x1006)
                ptp_send_dps_event(code, value);
            break;
        }
    }
}
