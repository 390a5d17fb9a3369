// The UIW task: the start, stop and reset work the API asks for, and the DPS engine's reports
// turned into the status record and the client's callbacks, with the follow-up requests they
// call for.
#include <cstdarg>

#include "src/comsvc/printk.h"
#include "src/usb/dps_engine.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/ptp_responder.h"
#include "src/usb/sic_transport.h"

namespace {

// Runs one loop that takes messages from the UIW slot and dispatches them by code. API requests
// start, stop or reset the DPS and PTP tasks; reports from the DPS engine update the shared status
// record and reach the client through its callbacks. Follow-up requests leave through
// UIW_PostRequest, and their answers arrive later as further messages to the same loop. Starting
// and stopping are different: they wait for their answers on the spot in wait_reply, which reads
// the same slot. A message is released after its handling, so a handler may use the body until it
// returns.
constexpr TMO REPLY_MS = 30000;
constexpr uint32_t CAPABILITY_CHANGED = 0x75010000;
constexpr uint32_t SERVICE_IDLE = 0x70010000;

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...)
{
    if (!pd_debug(0x8000))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

const char* name_of(uint32_t i, std::initializer_list<const char*> names)
{
    // Items count from 1, so 0 and numbers past the list give Unknown: with three names, 3 takes
    // the last entry and 4 is out of range.
    return i >= 1 && i <= names.size() ? names.begin()[i - 1] : "Unknown";
}

void trace_message(uint32_t code)
{
    static const char* const SOURCES[] = {"UNKNOWN", "DPS", "PTP", "SIC", "UIW"};
    static const char* const GROUPS[] = {"Unknown", "APP", "DPS", "PTP"};
    // The code packs source, group and item into its low 16 bits: 0x1203 splits into source 1,
    // group 2 and item 3, traced as "DPS DPS NotifyJobStatus".
    const uint32_t s = (code >> 12) & 0xF, grp = (code >> 8) & 0xF, item = code & 0xFF;
    const char* it = "Unknown";
    if (grp == 1)
        it = name_of(item, {"Initialize", "Terminate", "Reset"});
    else if (grp == 2)
        it = name_of(item, {"NotifyOperation", "NotifyDeviceStatus", "NotifyJobStatus", "NotifyInfo", "NotifyError"});
    else if (grp == 3)
        it = name_of(item, {"Initialize_PTP", "Terminate_PTP", "Reset_PTP"});
    trace("[UIW] %s %s %s", SOURCES[s > 4 ? 0 : s], GROUPS[grp > 3 ? 0 : grp], it);
}

// Releases a message by what its body holds.
void release_by_code(pd_msg_t* m)
{
    if (!m)
        return;
    // These bodies are records themselves and need the record release. Clearing the pointer keeps
    // pd_msg_release from releasing the same body again. An operation result differs: only its
    // inner rec is released here, and the body stays with the message.
    if (m->code == DPS_DEVICE_STATUS || m->code == DPS_JOB_STATUS) {
        dps_record_release(static_cast<dps_record_t*>(m->body));
        m->body = nullptr;
    } else if (m->code == DPS_OPERATION_RESULT && m->body) {
        dps_record_release(static_cast<dps_op_result_t*>(m->body)->rec);
    }
    pd_msg_release(m);
}

void printable_changed()
{
    // The callback goes out only when the update reports a change, so this can follow any status
    // update without repeating a notice.
    if (pd_update_printable() && pd_callbacks().printable)
        pd_callbacks().printable(pd_status().printable);
}

// Waits in the UIW slot for the reply that matches; everything else that arrives meanwhile is
// released. The reply's result: 0, a DPS error, or the port's code.
uint32_t wait_reply(bool (*match)(const pd_msg_t&), int32_t* dps_error)
{
    for (;;) {
        pd_msg_t* m = nullptr;
        // The limit applies to each receive, so every unrelated message starts a new 30 second
        // wait.
        if (const uint32_t st = ISYS_Receive(&m, REPLY_MS))
            return st;
        if (match(*m)) {
            // A DPS error travels through dps_error while the return value stays 0, so a caller
            // that cares must look at both. It has to be copied before the release below frees the
            // body.
            if (m->code == DPS_OPERATION_ERROR)
                *dps_error = static_cast<dps_op_error_t*>(m->body)->error;
            release_by_code(m);
            return 0;
        }
        release_by_code(m);
    }
}

uint32_t tell_ptp(uint32_t code)
{
    pd_msg_t* m = pd_msg_new(code, nullptr);
    if (!m)
        return PD_OUT_OF_MEMORY;
    // A failed send leaves the message with this side, which must release it; after a successful
    // one it must not be touched.
    if (const uint32_t st = ISYS_SendToSlot(PD_SLOT_PTP, m)) {
        pd_msg_release(m);
        return st;
    }
    return 0;
}

void stop_work()
{
    // The transport stops first, then PTP, then DPS, the reverse of the order in start_work. The
    // running checks let this also clean up a start that failed halfway.
    SIC_Stop();
    int32_t err = 0;
    if (ISYS_IsPTPTaskRunning()) {
        if (tell_ptp(UIW_TERMINATE_PTP) == 0)
            wait_reply([](const pd_msg_t& m) { return m.code == UIW_TERMINATE_PTP; }, &err);
        // The task is deleted even when the request could not be sent or no reply came; the wait
        // only gives it the chance to finish its own work.
        ISYS_DeletePTPTask();
    }
    if (ISYS_IsDPSTaskRunning()) {
        if (UIW_PostRequest(DPS_UI_TERMINATE, nullptr) == 0)
            wait_reply(
                [](const pd_msg_t& m) {
                    // Either a result or an error for the terminate request ends the wait, since
                    // both show that the engine has dealt with it.
                    return (m.code == DPS_OPERATION_RESULT &&
                            static_cast<dps_op_result_t*>(m.body)->code == DPS_UI_TERMINATE) ||
                           (m.code == DPS_OPERATION_ERROR && static_cast<dps_op_error_t*>(m.body)->code == DPS_UI_TERMINATE);
                },
                &err);
        ISYS_DeleteDPSTask();
    }
}

uint32_t start_work()
{
    // Each later step runs only while st is 0, so the first failure skips the rest and is the code
    // returned. Both tasks exist before the first request is posted.
    uint32_t st = ISYS_StartDPSTask(DPSM_Main);
    if (st == 0)
        st = ISYS_StartPTPTask(PTP_TaskMain);
    int32_t err = 0;
    if (st == 0)
        st = UIW_PostRequest(DPS_UI_INITIALIZE, nullptr);
    if (st == 0)
        st = wait_reply(
            [](const pd_msg_t& m) {
                const uint32_t c = m.code == DPS_OPERATION_RESULT ? static_cast<dps_op_result_t*>(m.body)->code
                                   : m.code == DPS_OPERATION_ERROR  ? static_cast<dps_op_error_t*>(m.body)->code
                                                                    : 0;
                return c == DPS_UI_INITIALIZE;
            },
            &err);
    // The wait itself succeeded, but the engine may have answered with an error; that becomes the
    // result of the start.
    if (st == 0 && err)
        st = uint32_t(err);
    if (st == 0)
        st = tell_ptp(UIW_INITIALIZE_PTP);
    if (st == 0)
        st = wait_reply([](const pd_msg_t& m) { return m.code == UIW_INITIALIZE_PTP; }, &err);
    // The transport starts last, when both tasks have answered their initialize requests.
    if (st == 0)
        st = SIC_Start();
    if (st)
        stop_work();
    return st;
}

// The answer to the API: a reply to slot 0, or the completion call of an asynchronous request.
void answer_api(uint32_t code, pd_msg_t& m, uint32_t result, bool starting)
{
    // A body marks an asynchronous request: it holds the address of the completion record, and the
    // result goes to done instead of to slot 0.
    if (m.body) {
        auto* ctx = reinterpret_cast<pd_completion_t*>(*static_cast<uintptr_t*>(m.body));
        // The state is set before done runs, so the client already sees it there: 2 after a
        // successful start, 5 after a failed start or a stop.
        pd_status().state = uint16_t(starting && result == 0 ? 2 : 5);
        if (ctx && ctx->done)
            ctx->done(result);
        return;
    }
    auto* cell = static_cast<uint32_t*>(pd_mem_get(sizeof(uint32_t)));
    if (cell)
        *cell = result;
    // If the cell could not be allocated, the reply still goes out with a null body, so the caller
    // is answered but gets no result value.
    pd_msg_t* r = pd_msg_new(code, cell);
    if (!r) {
        pd_mem_rel(cell);
        return;
    }
    if (ISYS_SendToApp(r) != 0)
        pd_msg_release(r);
}

void device_status(const dps_device_status_t& d)
{
    pd_status_t& s = pd_status();
    const pd_callbacks_t& cb = pd_callbacks();
    s.state = 4;
    // now_idle needs both a change and the new value 0, so repeated idle reports neither purge
    // objects nor call print_end again.
    const bool changed = pd_update_print_service_status(d.print_service_status) != 0;
    const bool now_idle = changed && s.print_service_status == 0;
    pd_update_error_status(d.error_status, d.error_reason);
    if (now_idle)
        pd_object_purge_removed();
    if (cb.device_status) {
        const pd_device_status_t r{d.print_service_status, d.error_status, d.error_reason};
        cb.device_status(&r);
    }
    if (now_idle && cb.print_end)
        cb.print_end(d.job_end_reason);
    // State 2 means a capability request is due. Moving to 1 before the next test also keeps that
    // test from posting a second request for the same report.
    if (s.capability_state == 2) {
        s.capability_state = 1;
        UIW_PostRequest(DPS_UI_GET_CAPABILITY, nullptr);
    }
    // The first change report is only counted. On the second the count is 1, so with state 0 and a
    // callback set a request goes out and the count becomes 2; operation_result then finds it
    // above 1 and calls capability_change.
    if (d.capability_changed == CAPABILITY_CHANGED) {
        if (s.capability_change_count > 0 && s.capability_state == 0 && cb.capability_change) {
            s.capability_state = 1;
            printable_changed();
            UIW_PostRequest(DPS_UI_GET_CAPABILITY, nullptr);
        }
        s.capability_change_count++;
    }
    if (pd_update_disconnect_enable(d.disconnect_enable) && cb.disconnect_enable)
        cb.disconnect_enable(s.disconnect_enable);
    pd_update_new_job_ok(d.new_job_ok);
    printable_changed();
}

void operation_result(const dps_op_result_t& r)
{
    static const char* const OPS[] = {"Idle", "Initialize", "Terminate", "ConfigurePrintService", "GetCapability",
                                      "GetDeviceStatus", "GetJobStatus", "StartJob", "AbortJob", "ContinueJob",
                                      "Notify_DeviceStatus", "Notify_JobStatus", "GetFileId", "Notify_Error", "Reset"};
    const uint32_t op = r.code & 0xFF;
    trace("[UIW] NotifyOperation: %s", op < std::size(OPS) ? OPS[op] : "Unknown");
    pd_status_t& s = pd_status();
    const pd_callbacks_t& cb = pd_callbacks();
    // Results without a record carry nothing to store, so they end here after the trace.
    if (!r.rec)
        return;
    switch (r.code) {
    case DPS_UI_CONFIGURE: {
        const auto* c = static_cast<const dps_config_rec_t*>(r.rec);
        // The printer's data is stored before the callbacks, so a client told of the connection
        // can already read it.
        pd_store_printer_info(c);
        if (pd_update_service_available(c->print_service_available)) {
            if (s.service_available && cb.connected)
                cb.connected();
            else if (!s.service_available && cb.disconnected)
                cb.disconnected();
        }
        printable_changed();
        break;
    }
    case DPS_UI_GET_CAPABILITY:
        pd_store_capabilities(static_cast<const dps_capability_t*>(r.rec));
        // The request is answered, which lets a later change report post a new one.
        s.capability_state = 0;
        printable_changed();
        if (s.capability_change_count > 1 && cb.capability_change)
            cb.capability_change();
        break;
    case DPS_UI_GET_DEVICE_STATUS: device_status(*static_cast<const dps_device_status_t*>(r.rec)); break;
    case DPS_UI_GET_JOB_STATUS:
        // The record is released with the message after dispatch, so the client must copy what it
        // wants to keep.
        if (cb.job_status)
            cb.job_status(static_cast<const dps_job_status_t*>(r.rec));
        break;
    default: break;
    }
}

void detach()
{
    pd_status_t& s = pd_status();
    s.state = 2;
    UIW_PostRequest(DPS_UI_RESET, nullptr);
    // The old value is kept because the flag is cleared before the callbacks: disconnected is
    // called only if the service had been available.
    const bool was = s.service_available == 1;
    s.service_available = 0;
    printable_changed();
    if (was && pd_callbacks().disconnected)
        pd_callbacks().disconnected();
    pd_settings_default();
    pd_release_printer_data();
    pd_status_reset();
    // Set again because the status reset came after the first assignment; the state must end at 2.
    s.state = 2;
}

void ptp_info(uint32_t code)
{
    static const char* const INFOS[] = {"Suspend",           "Resume",     "Attach",      "Detach",      "ClearFeature",
                                        "DPSDiscovery",      "CancelTransaction", "OpenSession", "CloseSession"};
    const uint32_t i = code & 0xFF;
    trace("[UIW] NofityInfo: %s", i < std::size(INFOS) ? INFOS[i] : "Unknown");
    switch (code) {
    case PTP_INFO_DETACH:
    // The end of the session is handled exactly like a removed cable.
    case PTP_INFO_CLOSE_SESSION: detach(); break;
    case PTP_INFO_DISCOVERY:
        printk("[PB] A printer with PictBridge support is connected...");
        // Objects from before are dropped before the new printer is asked for its configuration;
        // the connected callback waits for that answer.
        pd_object_remove_all(1);
        pd_status().state = 3;
        UIW_PostRequest(DPS_UI_CONFIGURE, nullptr);
        break;
    default: break;
    }
}

void operation_error(const dps_op_error_t& e)
{
    pd_status_t& s = pd_status();
    if (e.kind == 0 && e.code == DPS_UI_CONFIGURE) {
        // Busy is not reported to the client: the request is posted again and the state stays at 3
        // until another answer comes.
        if (e.error == DPS_E_BUSY) {
            s.state = 3;
            UIW_PostRequest(DPS_UI_CONFIGURE, nullptr);
            return;
        }
        s.state = 2;
    } else if (e.kind == 0 && e.code == DPS_UI_GET_CAPABILITY) {
        // The retry depends on the service still being available; otherwise the state returns to 0
        // and the error goes to the client.
        if (e.error == DPS_E_BUSY && s.service_available == 1) {
            s.capability_state = 1;
            UIW_PostRequest(DPS_UI_GET_CAPABILITY, nullptr);
            return;
        }
        s.capability_state = 0;
    } else if (e.kind == 0 && e.code == DPS_UI_START_JOB) {
        // The job did not start, so the print service status is put back to idle before the client
        // hears of the error.
        pd_update_print_service_status(SERVICE_IDLE);
    }
    if (pd_callbacks().error)
        pd_callbacks().error(e.error);
}

} // namespace

uint32_t UIW_PostRequest(uint32_t code, dps_record_t* body)
{
    pd_msg_t* m = pd_msg_new(code, body);
    if (!m)
        return PD_OUT_OF_MEMORY;
    // On success the record belongs to the receiver; on any failure, including lack of memory, it
    // still belongs to the caller. Send failures are marked with 0x01000000, which the
    // out-of-memory code above does not get.
    if (const uint32_t st = ISYS_SendToSlot(PD_SLOT_DPS, m)) {
        m->body = nullptr;  // the caller keeps its record
        pd_msg_release(m);
        return st | 0x01000000;
    }
    return 0;
}

uint32_t UIW_TaskMain()
{
    trace("[UIW] UIW_TaskMain");
    // The slot must be registered before the loop, as replies and reports are addressed to it.
    ISYS_RegisterSlot(PD_SLOT_UIW);
    for (;;) {
        pd_msg_t* m = nullptr;
        // A failed receive yields no message to release, so the error is reported and the loop
        // goes on.
        if (const uint32_t st = ISYS_Receive(&m, TMO_FEVR)) {
            if (pd_callbacks().error)
                pd_callbacks().error(int32_t(st | 0x01000000));
            continue;
        }
        trace_message(m->code);
        switch (m->code) {
        case PD_INITIALIZE_UIW:
            answer_api(PD_INITIALIZE_UIW, *m, start_work(), true);
            break;
        case PD_TERMINATE_UIW: {
            stop_work();
            // The answer follows the complete stop. Returning ends the task, so the message is
            // released here rather than at the loop's end.
            answer_api(PD_TERMINATE_UIW, *m, 0, false);
            release_by_code(m);
            return 0;
        }
        case PD_RESET_UIW: {
            const uint32_t st = UIW_PostRequest(DPS_UI_RESET, nullptr);
            // PTP is told only if the DPS request was queued, and the first failure is the one
            // reported. reset_done means that both requests were sent, not that they were carried
            // out.
            const uint32_t st2 = st ? st : tell_ptp(UIW_RESET_PTP);
            if (st2 == 0 && pd_callbacks().reset_done)
                pd_callbacks().reset_done();
            else if (st2 && pd_callbacks().error)
                pd_callbacks().error(int32_t(st2));
            pd_status().state = 2;
            break;
        }
        case DPS_OPERATION_RESULT: operation_result(*static_cast<dps_op_result_t*>(m->body)); break;
        case DPS_DEVICE_STATUS: device_status(*static_cast<dps_device_status_t*>(m->body)); break;
        case DPS_JOB_STATUS:
            if (pd_callbacks().job_status)
                pd_callbacks().job_status(static_cast<dps_job_status_t*>(m->body));
            break;
        case DPS_PTP_INFO: ptp_info(m->body ? *static_cast<uint32_t*>(m->body) : 0); break;
        case DPS_OPERATION_ERROR: operation_error(*static_cast<dps_op_error_t*>(m->body)); break;
        default: break;
        }
        release_by_code(m);
    }
}
