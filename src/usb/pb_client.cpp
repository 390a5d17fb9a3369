// The print client of the print applet.
#include "src/usb/pb_client.h"

#include <cstdarg>
#include <cstdio>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"

namespace {

// State shared by the print library callbacks, the class start and stop, and the query functions.
// Callbacks post messages that carry only an id, so job figures are left here for
// pb_client_job_progress to fetch.
struct client_t {
    bool started = false;
    // Holds "SUCCESS" or eight hex digits with the terminator, nine bytes at most.
    char result_text[12] = "SUCCESS";
    bool has_progress = false;
    pb_job_progress_t progress{};
} g_client;

bool progress() { return pd_debug(0x20); }

// The start and stop progress, printed when its debug bit is set.
void progress_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void progress_line(const char* fmt, ...)
{
    if (!progress())
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}
bool cb_trace() { return pd_debug(0x10000); }

// The index comes from a status word, so a value past the list gives "UNKNOWN" instead of reading
// beyond it. Index 1 of the service states gives "Idle". The returned literal outlives the
// temporary list.
const char* pick(uint32_t i, std::initializer_list<const char*> names)
{
    return i < names.size() ? names.begin()[i] : "UNKNOWN";
}

// Bits 16 to 23 choose the group and bits 8 to 15 the name within it; the low byte is ignored. For
// example, 0x00010500 is group 1, entry 5, "Jam".
const char* reason_minor(uint32_t reason)
{
    const uint32_t major = (reason >> 16) & 0xFF, minor = reason & 0xFFFF;
    switch (major) {
    case 0: return "NoReason";
    case 1: return pick(minor >> 8, {"Related", "Empty", "Load", "Eject", "Media", "Jam", "Few", "Comb"});
    case 2: return pick(minor >> 8, {"Related", "Empty", "Low", "Waste"});
    case 3: return pick(minor >> 8, {"Related", "Fatal", "Call", "Busy", "Occupied", "Level", "CoverOpen", "NoMark"});
    case 4: return pick(minor >> 8, {"Related", "PrintInfo", "Decode"});
    default: return "UNKNOWN";
    }
}

void post(uint32_t msg) { hmsg_snd(msg); }

void on_device_status(const pd_device_status_t* d)
{
    if (cb_trace())
        printk("[PD CB] Device Status");
    // Without a record nothing is printed and no message is posted.
    if (!d)
        return;
    printk("[PB] Status: %s", pick((d->print_service_status >> 16) & 0xFF, {"Printing", "Idle", "Paused"}));
    // Error state 0 prints no error line, but the status message is still posted.
    if ((d->error_status >> 16) & 0xFF)
        printk("[PB] Error: %s %s (%s)", pick((d->error_status >> 16) & 0xFF, {"NoError", "Warning", "Fatal"}),
               pick((d->error_reason >> 16) & 0xFF, {"NoReason", "Paper", "Ink", "Hardware", "File"}),
               reason_minor(d->error_reason));
    post(PB_MSG_DEVICE_STATUS);
}

void on_printable(int flag)
{
    if (cb_trace())
        printk("[PD CB] Printable: %s", flag ? "TRUE" : "FALSE");
    if (flag) {
        pd_printer_info_t* info = nullptr;
        // The library hands out the printer record, and it must go back through PD_FreePrinterInfo
        // after printing. Text fields may be null and are then printed as empty.
        if (PD_GetPrinterInfo(&info) == 0 && info) {
            printk("[PB] Printer: %08x\r\n     Vendor: %s\r\n     Version: %s\r\n     Product: %s\r\n     Serial: %s",
                   info->print_service_available, info->vendor_name ? info->vendor_name : "",
                   info->vendor_specific_version ? info->vendor_specific_version : "",
                   info->product_name ? info->product_name : "", info->serial_no ? info->serial_no : "");
            PD_FreePrinterInfo(&info);
        }
    }
    // Posted for both flag values, and the message does not say which one it was.
    post(PB_MSG_PRINTABLE);
}

void on_print_end(uint32_t reason)
{
    if (cb_trace())
        printk("[PD CB] Print End: %s",
               pick((reason >> 16) & 0xFF, {"NotEnded", "Normal", "Abort1", "Abort2", "Other"}));
    post(PB_MSG_PRINT_END);
}

void on_job_status(const dps_job_status_t* j)
{
    if (cb_trace())
        printk("[PD CB] Job Status");
    if (!j)
        return;
    printk("[PB] Job Status: (%d/%d) %d", j->pages_printed, j->pages_total, j->images_printed);
    // Stored before the post, so that whoever handles the message finds the new figures.
    g_client.progress = {j->pages_printed, j->pages_total, j->images_printed};
    g_client.has_progress = true;
    post(PB_MSG_JOB_STATUS);
}

void on_error(int32_t code)
{
    if (cb_trace())
        printk("[PD CB] Error");
    printk("[PB] Error: %s (%08x, %d)", pb_error_text(code), uint32_t(code), code);
    post(PB_MSG_ERROR);
}

// Called only after PD_Initialize succeeded. The capability change and disconnect enable callbacks
// just trace; the others also post a message.
void register_callbacks()
{
    PD_SetCallback_DeviceStatus(on_device_status);
    PD_SetCallback_CapabilityChange([] {
        if (cb_trace())
            printk("[PD CB] Capability Change");
    });
    PD_SetCallback_Printable(on_printable);
    PD_SetCallback_PrintEnd(on_print_end);
    PD_SetCallback_DisconnectEnable([](int flag) {
        if (cb_trace())
            printk("[PD CB] Disconnect Enable: %s", flag ? "TRUE" : "FALSE");
    });
    PD_SetCallback_Connected([] {
        if (cb_trace())
            printk("[PD CB] Connected");
        post(PB_MSG_CONNECTED);
    });
    PD_SetCallback_Disconnected([] {
        if (cb_trace())
            printk("[PD CB] Disconnected");
        post(PB_MSG_DISCONNECTED);
    });
    PD_SetCallback_JobStatus(on_job_status);
    PD_SetCallback_Error(on_error);
    PD_SetCallback_ResetDone([] {
        if (cb_trace())
            printk("[PD CB] Reset Done");
        post(PB_MSG_RESET_DONE);
    });
}

void set_result_text(uint32_t rc)
{
    if (rc == 0)
        std::snprintf(g_client.result_text, sizeof g_client.result_text, "SUCCESS");
    else
        std::snprintf(g_client.result_text, sizeof g_client.result_text, "%08x", rc);
}

} // namespace

const char* pb_error_text(int32_t code)
{
    static const char* const NEGATIVE[] = {"Err",          "Timeout",       "LowMem",      "NotExecuted", "StatusError",
                                           "IlligalParam", "NotConnect",    "IlligalResponse", "ScriptBuild",
                                           "ScriptParse",  "NotifyDeviceStatus", "NotifyJobStatus", "Task"};
    // Codes -1 to -13 map to entries 0 to 12, so -2 gives "Timeout" and -14 gives "Unknown". The
    // range is tested before the code is negated and used as an index.
    if (code < 0)
        return code >= -13 ? NEGATIVE[-code - 1] : "Unknown";
    // Tested from the highest bit down, and the first match wins: 0x2100 gives "USB", not "PD".
    // Code 0 matches nothing and gives "Unknown".
    static const struct {
        uint32_t bit;
        const char* text;
    } BITS[] = {{0x4000, "XML"}, {0x2000, "USB"}, {0x1000, "PTP"}, {0x800, "SIC"},
                {0x400, "STRG"}, {0x200, "SYS"}, {0x100, "PD"}};
    for (const auto& b : BITS)
        if (uint32_t(code) & b.bit)
            return b.text;
    return "Unknown";
}

// Returns 0 even when PD_Initialize fails. Callers learn the outcome from pb_client_started and
// pb_client_result_text. A second start without a stop changes nothing.
int pb_class_start()
{
    progress_line("[USB PB] pb class start BEGIN");
    if (!g_client.started) {
        progress_line("[USB PB] usb_pb_init");
        progress_line("%s", PD_GetVersionString());
        progress_line("[USB PB] PD_Initialize");
        const uint32_t rc = PD_Initialize(nullptr);
        if (rc == 0)
            register_callbacks();
        set_result_text(rc);
        progress_line("[USB PB] PD_Initialize: %s", g_client.result_text);
        // A failed start leaves the client stopped, so that the next class start tries again.
        g_client.started = rc == 0;
        // Forgets the figures of an earlier session, so none are reported until a job status
        // arrives.
        g_client.has_progress = false;
    } else {
        progress_line("[USB PB] wrong state");
    }
    progress_line("[USB PB] pb class start END");
    return 0;
}

int pb_class_stop()
{
    progress_line("[USB PB] pb class terminate BEGIN");
    if (g_client.started) {
        progress_line("[USB PB] PD_Terminate");
        const uint32_t rc = PD_Terminate(nullptr);
        set_result_text(rc);
        progress_line("[USB PB] PD_Terminate: %s", g_client.result_text);
        // The client counts as stopped whatever PD_Terminate returned; a failure remains visible
        // only in the result text.
        g_client.started = false;
    } else {
        progress_line("[USB PB] wrong state");
    }
    progress_line("[USB PB] pb class terminate END");
    return 0;
}

bool pb_client_started() { return g_client.started; }
bool pb_client_job_progress(pb_job_progress_t* out)
{
    // On false, out is left untouched. Figures stay stored after a stop, but the started test
    // hides them.
    if (!out || !g_client.started || !g_client.has_progress)
        return false;
    *out = g_client.progress;
    return true;
}
// Points into the shared state, so the text changes with the next start or stop that reaches the
// library. Before the first start it reads "SUCCESS".
const char* pb_client_result_text() { return g_client.result_text; }
