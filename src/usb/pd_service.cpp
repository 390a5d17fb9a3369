// The PictBridge service API: the state gate, the status record and its updaters, callbacks,
// stored printer data, job settings, and the start and stop that the UIW task carries out.
#include "src/usb/pd_service.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_storage.h"

namespace {

// Runs the service as a state machine around one status record. Most public calls first ask gate
// whether the current state admits them. PD_Initialize builds the tasks, mailboxes and object list
// and then has the UIW task initialize by message; PD_Terminate asks it to end and releases
// everything, or leaves that to PD_Cleanup when the stop is asynchronous. The pd_update_ and
// pd_store_ functions take in what the printer reports, and the capability and setting calls work
// from those stored records.
constexpr TMO REPLY_MS = 30000;
// Indexed by dps_item_t, so the order must follow that type. set_setting accepts these values even
// if the printer does not list them.
constexpr uint32_t DEFAULTS[DPS_ITEM_COUNT] = {0x50000000, 0x51000000, 0x53000000, 0x54000000, 0x55000000,
                                               0x56000000, 0x58000000, 0x59000000, 0x52000000, 0x57000000};

pd_status_t g_status{};
pd_callbacks_t g_cb{};
uint32_t g_settings[DPS_ITEM_COUNT];
// Both records are owned copies, null until the matching pd_store_ function succeeds and again
// after pd_release_printer_data.
dps_capability_t* g_caps = nullptr;
dps_config_rec_t* g_printer = nullptr;

// Each number names one admission rule. In this code state 0 is stopped, 1 a start or stop under
// way, 2 running without the print service and 4 running with it. A capability_state of 0 opens
// the capability queries. An unknown number is refused.
bool gate(int n)
{
    const uint16_t s = g_status.state;
    switch (n) {
    case 0: return s == 0;
    // After an asynchronous stop or a failed asynchronous start only PD_Cleanup is allowed: the
    // UIW task has ended, and a stop would wait out its reply.
    case 1: return s != 0 && s != 1 && s != 5;
    case 3: return g_status.capability_state == 0;
    case 4:
    case 15: return s == 4;
    case 5: return s == 4 && g_status.capability_state == 0;
    case 16: return s == 5;
    default: return false;
    }
}

// Stores the value in either case and returns 1 only on a change, which lets callers of the
// pd_update_ functions tell news from repetition.
template <typename T>
int set_field(T& field, T v)
{
    const bool changed = field != v;
    field = v;
    return changed ? 1 : 0;
}

// Stops everything a start made, whatever got made.
void tear_down()
{
    // The UIW task goes first, so the printer data, object list and mailboxes are released only
    // after it is gone. The running checks let this serve a start that failed before either task
    // existed.
    if (ISYS_IsUIWTaskRunning())
        ISYS_DeleteUIWTask();
    pd_settings_default();
    pd_release_printer_data();
    pd_object_end();
    ISYS_DeleteMailboxes();
    if (ISYS_IsISMTaskRunning())
        ISYS_DeleteISMTask();
    g_status.state = 0;
}

// Sends a request to the UIW task and waits in slot 0 for the reply of the same code.
uint32_t request_and_wait(uint32_t code, void* body)
{
    pd_msg_t* m = pd_msg_new(code, body);
    if (!m)
        return PD_OUT_OF_MEMORY;
    // After a successful send the message is no longer this function's to release; only a failed
    // send leaves it here.
    if (const uint32_t st = ISYS_SendToSlot(PD_SLOT_UIW, m)) {
        pd_msg_release(m);
        return 0x01000000 | st;
    }
    // A body marks an asynchronous request: 0 then means only that it was queued, and no reply is
    // awaited.
    if (body)
        return 0;
    // Replies with another code, such as late answers to earlier requests, are released and
    // skipped. The 30 seconds apply to each receive, so skipped messages lengthen the total wait.
    for (;;) {
        pd_msg_t* r = nullptr;
        if (const uint32_t st = ISYS_Receive(&r, REPLY_MS))
            return st;
        if (r->code == code) {
            // The result is copied out before the message is released; a reply without a body
            // counts as 0.
            const uint32_t result = r->body ? *static_cast<uint32_t*>(r->body) : 0;
            pd_msg_release(r);
            return result;
        }
        pd_msg_release(r);
    }
}

// Puts the address of ctx into a pool block so that it can travel as a message body. The structure
// itself is not copied. Null when the pool refuses.
uint32_t* completion_cell(pd_completion_t* ctx)
{
    auto* c = static_cast<uintptr_t*>(pd_mem_get(sizeof(uintptr_t)));
    if (c)
        *c = reinterpret_cast<uintptr_t>(ctx);
    return reinterpret_cast<uint32_t*>(c);
}

char* dup(const char* s, size_t field)
{
    // The length is capped at the field size, because a name that fills its field has no
    // terminator; the copy always gets one.
    const size_t n = strnlen(s, field);
    auto* d = static_cast<char*>(pd_mem_get(uint32_t(n + 1)));
    if (d) {
        std::memcpy(d, s, n);
        d[n] = 0;
    }
    return d;
}

// Hands out a copy of one item's list. Simple items have a single list; the items from
// DPS_SIMPLE_ITEMS on have one for each paper size, and key selects it. An unknown paper size
// gives PD_NOT_LISTED, while an empty list gives 0 with *out null, so callers must check *out as
// well.
uint32_t capability_list(dps_item_t item, uint32_t key, pd_capability_list_t** out)
{
    if (!out)
        return PD_NULL_OUT;
    *out = nullptr;
    if (!gate(3))
        return PD_BAD_STATE;
    const uint32_t* values = nullptr;
    uint16_t count = 0;
    if (g_caps && item < DPS_SIMPLE_ITEMS) {
        values = g_caps->lists[item].values;
        count = g_caps->lists[item].count;
    } else if (item >= DPS_SIMPLE_ITEMS) {
        const dps_keyed_list_t* k = g_caps ? &g_caps->keyed[item - DPS_SIMPLE_ITEMS] : nullptr;
        bool found = false;
        for (uint16_t i = 0; k && k->entries && i < k->count && !found; i++)
            if (k->entries[i].paper_size == key) {
                values = k->entries[i].values;
                count = k->entries[i].count;
                found = true;
            }
        if (!found)
            return PD_NOT_LISTED;
    }
    if (count == 0)
        return 0;
    auto* l = static_cast<pd_capability_list_t*>(pd_mem_get(sizeof(pd_capability_list_t)));
    auto* v = static_cast<uint32_t*>(pd_mem_get(count * uint32_t(sizeof(uint32_t))));
    // Either request may have failed alone; pd_mem_rel ignores the null one.
    if (!l || !v) {
        pd_mem_rel(l);
        pd_mem_rel(v);
        return PD_OUT_OF_MEMORY;
    }
    // The values are copied because a later pd_store_capabilities releases the record they come
    // from. The item is reported as a single bit, 1u << item: item 3 gives 8.
    std::memcpy(v, values, count * sizeof(uint32_t));
    *l = {count, 1u << item, v, item >= DPS_SIMPLE_ITEMS ? key : 0};
    *out = l;
    return 0;
}

uint32_t get_setting(dps_item_t item, uint32_t* out)
{
    if (!out)
        return PD_NULL_OUT;
    // Reading needs only the print service, while changing a setting also needs the capabilities
    // to be loaded.
    if (!gate(4))
        return PD_BAD_STATE;
    *out = g_settings[item];
    return 0;
}

bool listed(const uint32_t* values, uint16_t count, uint32_t v)
{
    for (uint16_t i = 0; values && i < count; i++)
        if (values[i] == v)
            return true;
    return false;
}

// Accepts a value if the printer lists it for the item or if it is the item's default, which works
// even without stored capabilities.
uint32_t set_setting(dps_item_t item, uint32_t v)
{
    if (!gate(5))
        return PD_BAD_STATE;
    if (item >= DPS_ITEM_COUNT)
        return PD_BAD_KIND;
    bool found = false;
    if (g_caps && item < DPS_SIMPLE_ITEMS) {
        found = listed(g_caps->lists[item].values, g_caps->lists[item].count, v);
    } else if (g_caps) {
        // Paper type and layout are checked against the paper size currently set, so the paper
        // size has to be chosen first.
        const dps_keyed_list_t& k = g_caps->keyed[item - DPS_SIMPLE_ITEMS];
        for (uint16_t i = 0; k.entries && i < k.count && !found; i++)
            found = k.entries[i].paper_size == g_settings[DPS_PAPER_SIZE] &&
                    listed(k.entries[i].values, k.entries[i].count, v);
    }
    if (!found && v != DEFAULTS[item])
        return PD_NOT_LISTED;
    g_settings[item] = v;
    return 0;
}

} // namespace

// ---- status record ----------------------------------------------------------------------------

pd_status_t& pd_status() { return g_status; }
const pd_callbacks_t& pd_callbacks() { return g_cb; }

// Sets capability_state to 2, which keeps the capability and setting gates shut until it becomes
// 0. A disconnect_enable of 2 is neither of the values an update stores, so the first update
// counts as a change. The state is cleared too, and callers that need another one set it
// afterwards.
void pd_status_reset()
{
    g_status = {};
    g_status.disconnect_enable = 2;
    g_status.capability_state = 2;
}

int pd_update_service_available(uint32_t psa)
{
    const uint16_t v = psa == 0x30010000 ? 1 : 0;
    // The state moves on every call, to 4 for 0x30010000 and to 2 for other values, though the
    // result reports only a change of the flag.
    g_status.state = v ? 4 : 2;
    return set_field(g_status.service_available, v);
}

int pd_update_print_service_status(uint32_t v)
{
    const uint16_t s = v == 0x70000000 ? 1 : v == 0x70020000 ? 2 : 0;
    return set_field(g_status.print_service_status, s);
}

int pd_update_error_status(uint32_t status, uint32_t reason)
{
    const uint16_t s = status == 0x72010000 ? 1 : status == 0x72020000 ? 2 : 0;
    // A new reason under an unchanged status is stored but not reported as a change.
    g_status.error_reason = reason;
    return set_field(g_status.error_status, s);
}

int pd_update_disconnect_enable(uint32_t v)
{
    return set_field(g_status.disconnect_enable, uint16_t(v == 0x74010000 ? 1 : 0));
}

// Only 0x76000000 blocks a new job; other values store 1.
int pd_update_new_job_ok(uint32_t v) { return set_field(g_status.new_job_ok, uint16_t(v == 0x76000000 ? 0 : 1)); }

// Derived from three other fields and not refreshed by their updaters, so it has to be called
// after any of them changes.
int pd_update_printable()
{
    const uint16_t p =
        g_status.service_available == 1 && g_status.capability_state == 0 && g_status.new_job_ok == 1 ? 1 : 0;
    return set_field(g_status.printable, p);
}

// ---- stored printer data ----------------------------------------------------------------------

uint32_t pd_store_printer_info(const dps_config_rec_t* rec)
{
    // The copy is made before the old record is released, so running out of memory leaves the
    // previous one in place.
    dps_record_t* c = dps_record_copy(rec);
    if (!c)
        return PD_OUT_OF_MEMORY;
    dps_record_release(g_printer);
    g_printer = static_cast<dps_config_rec_t*>(c);
    return 0;
}

uint32_t pd_store_capabilities(const dps_capability_t* rec)
{
    dps_record_t* c = dps_record_copy(rec);
    if (!c)
        return PD_OUT_OF_MEMORY;
    dps_record_release(g_caps);
    g_caps = static_cast<dps_capability_t*>(c);
    return 0;
}

void pd_release_printer_data()
{
    dps_record_release(g_caps);
    dps_record_release(g_printer);
    g_caps = nullptr;
    g_printer = nullptr;
}

void pd_settings_default() { std::memcpy(g_settings, DEFAULTS, sizeof g_settings); }

// out must have room for DPS_ITEM_COUNT values: the size comes from g_settings, as the array
// parameter is only a pointer.
void pd_job_settings(uint32_t out[DPS_ITEM_COUNT]) { std::memcpy(out, g_settings, sizeof g_settings); }

// ---- start and stop ---------------------------------------------------------------------------

uint32_t PD_Initialize(pd_completion_t* ctx)
{
    if (!gate(0))
        return PD_BAD_STATE;
    pd_status_reset();
    // State 1 shuts out a second PD_Initialize as well as PD_Terminate while the start is under
    // way.
    g_status.state = 1;
    // Each step runs only if those before it succeeded; the first failure falls through to the
    // shared clean-up at the end and is the code returned.
    uint32_t st = ISYS_StartISMTask();
    if (st == 0)
        st = ISYS_CreateMailboxes();
    if (st == 0)
        st = PD_BuildObjectList();
    if (st == 0) {
        // Old printer data and settings are cleared before the UIW task exists, so it never starts
        // on those of an earlier session.
        pd_release_printer_data();
        pd_settings_default();
        st = ISYS_StartUIWTask(UIW_TaskMain);
    }
    if (st == 0) {
        if (ctx) {
            uint32_t* c = completion_cell(ctx);
            st = c ? request_and_wait(PD_INITIALIZE_UIW, c) : PD_OUT_OF_MEMORY_API;
            // The request is only queued here: the state stays 1 and the caller must not take this
            // 0 as a finished start.
            if (st == 0)
                return 0;
        } else {
            // The calling task registers for the application slot before sending, since the reply
            // is awaited there.
            ISYS_RegisterSlot(PD_SLOT_APP);
            st = request_and_wait(PD_INITIALIZE_UIW, nullptr);
            if (st == 0) {
                g_status.state = 2;
                return 0;
            }
        }
    }
    // The UIW task started but its initialization did not succeed, so it is asked to end before
    // tear_down. The result is dropped to keep the first error in st.
    if (!ctx && ISYS_IsUIWTaskRunning()) {
        ISYS_RegisterSlot(PD_SLOT_APP);
        request_and_wait(PD_TERMINATE_UIW, nullptr);
    }
    tear_down();
    pd_status_reset();
    return st;
}

// With ctx the stop is only requested, and PD_Cleanup must finish it; without ctx everything is
// released on return. If the UIW task is not running, ctx is not used and the release happens at
// once.
uint32_t PD_Terminate(pd_completion_t* ctx)
{
    if (!gate(1))
        return PD_BAD_STATE;
    g_status.state = 1;
    uint32_t st = 0;
    if (ISYS_IsUIWTaskRunning()) {
        if (ctx) {
            uint32_t* c = completion_cell(ctx);
            st = c ? request_and_wait(PD_TERMINATE_UIW, c) : PD_OUT_OF_MEMORY_API;
            pd_status_reset();
            // The reset has just cleared the state, which would admit a new PD_Initialize while
            // the UIW task is still ending; 1 keeps that gate shut.
            g_status.state = 1;
            return st;
        }
        ISYS_RegisterSlot(PD_SLOT_APP);
        st = request_and_wait(PD_TERMINATE_UIW, nullptr);
    }
    // Runs whatever the UIW task answered, so a timeout or error still ends in state 0, with the
    // code passed to the caller.
    tear_down();
    pd_status_reset();
    return st;
}

uint32_t PD_Cleanup()
{
    // Admitted only in state 5, once the UIW task has ended after an asynchronous request.
    if (!gate(16))
        return PD_BAD_STATE;
    tear_down();
    pd_status_reset();
    return 0;
}

const char* PD_GetVersionString()
{
    // Callers share this static buffer and must not free it.
    static char text[40];
    std::snprintf(text, sizeof text, "PictBridge: %s %s", "18:11:03", "Dec  2 2010");
    return text;
}

// ---- printer information, capabilities, settings ---------------------------------------------

uint32_t PD_GetPrinterInfo(pd_printer_info_t** out)
{
    if (!out)
        return PD_NULL_OUT;
    *out = nullptr;
    if (!gate(15))
        return PD_BAD_STATE;
    auto* p = static_cast<pd_printer_info_t*>(pd_mem_get(sizeof(pd_printer_info_t)));
    if (!p)
        return PD_OUT_OF_MEMORY;
    *p = {};
    // Without a stored printer record the call still succeeds and gives a zeroed structure, so the
    // strings may be null.
    const dps_config_rec_t* r = g_printer;
    bool ok = true;
    if (r) {
        p->print_service_available = r->print_service_available;
        // The chain stops at the first copy that fails. Since the structure was zeroed, the fields
        // not reached are null and PD_FreePrinterInfo can take it half filled.
        ok = (p->vendor_name = dup(r->vendor_name, DPS_NAME_FIELD)) &&
             (p->vendor_specific_version = dup(r->vendor_specific_version, DPS_VERSION_FIELD)) &&
             (p->product_name = dup(r->product_name, DPS_NAME_FIELD)) && (p->serial_no = dup(r->serial_no, DPS_NAME_FIELD));
        if (ok && r->version_count && r->versions) {
            p->versions = static_cast<char**>(pd_mem_get(uint32_t(r->version_count * sizeof(char*))));
            ok = p->versions != nullptr;
            for (uint16_t i = 0; ok && i < r->version_count; i++) {
                p->versions[i] = dup(r->versions[i].text, DPS_VERSION_FIELD);
                ok = p->versions[i] != nullptr;
                // The count grows with each slot written, so the clean-up never reads an unset
                // pointer. If the second of three copies fails, the count is 2 and the slots hold
                // one string and one null.
                p->version_count = uint16_t(i + 1);
            }
        }
    }
    if (!ok) {
        PD_FreePrinterInfo(&p);
        return PD_OUT_OF_MEMORY;
    }
    *out = p;
    return 0;
}

// Takes the address of the caller's pointer and clears it, so a second call does nothing. Null
// strings are allowed.
void PD_FreePrinterInfo(pd_printer_info_t** info)
{
    if (!info || !*info)
        return;
    pd_printer_info_t* p = *info;
    for (char* s : {p->vendor_name, p->vendor_specific_version, p->product_name, p->serial_no})
        pd_mem_rel(s);
    for (uint16_t i = 0; p->versions && i < p->version_count; i++)
        pd_mem_rel(p->versions[i]);
    pd_mem_rel(p->versions);
    pd_mem_rel(p);
    *info = nullptr;
}

void PD_FreeCapability(pd_capability_list_t** list)
{
    if (!list || !*list)
        return;
    // The values go first, as they are reached through the list itself.
    pd_mem_rel((*list)->values);
    pd_mem_rel(*list);
    *list = nullptr;
}

uint32_t PD_ResetSettings()
{
    if (!gate(5))
        return PD_BAD_STATE;
    pd_settings_default();
    return 0;
}

// Simple items ignore the key, so these calls pass 0.
uint32_t PD_GetCapability_Qualities(pd_capability_list_t** o) { return capability_list(DPS_QUALITY, 0, o); }
uint32_t PD_GetCapability_PaperSizes(pd_capability_list_t** o) { return capability_list(DPS_PAPER_SIZE, 0, o); }
uint32_t PD_GetCapability_FileTypes(pd_capability_list_t** o) { return capability_list(DPS_FILE_TYPE, 0, o); }
uint32_t PD_GetCapability_DatePrints(pd_capability_list_t** o) { return capability_list(DPS_DATE_PRINT, 0, o); }
uint32_t PD_GetCapability_FileNamePrints(pd_capability_list_t** o) { return capability_list(DPS_FILE_NAME_PRINT, 0, o); }
uint32_t PD_GetCapability_ImageOptimizes(pd_capability_list_t** o) { return capability_list(DPS_IMAGE_OPTIMIZE, 0, o); }
uint32_t PD_GetCapability_FixedSizes(pd_capability_list_t** o) { return capability_list(DPS_FIXED_SIZE, 0, o); }
uint32_t PD_GetCapability_Croppings(pd_capability_list_t** o) { return capability_list(DPS_CROPPING, 0, o); }
// k is a paper size code, matched exactly against the sizes the printer listed.
uint32_t PD_GetCapability_PaperTypes(uint32_t k, pd_capability_list_t** o) { return capability_list(DPS_PAPER_TYPE, k, o); }
uint32_t PD_GetCapability_Layouts(uint32_t k, pd_capability_list_t** o) { return capability_list(DPS_LAYOUT, k, o); }
uint32_t PD_GetSetting_Quality(uint32_t* o) { return get_setting(DPS_QUALITY, o); }
uint32_t PD_GetSetting_PaperSize(uint32_t* o) { return get_setting(DPS_PAPER_SIZE, o); }
uint32_t PD_GetSetting_FileType(uint32_t* o) { return get_setting(DPS_FILE_TYPE, o); }
uint32_t PD_GetSetting_DatePrint(uint32_t* o) { return get_setting(DPS_DATE_PRINT, o); }
uint32_t PD_GetSetting_FileNamePrint(uint32_t* o) { return get_setting(DPS_FILE_NAME_PRINT, o); }
uint32_t PD_GetSetting_ImageOptimize(uint32_t* o) { return get_setting(DPS_IMAGE_OPTIMIZE, o); }
uint32_t PD_GetSetting_FixedSize(uint32_t* o) { return get_setting(DPS_FIXED_SIZE, o); }
uint32_t PD_GetSetting_Cropping(uint32_t* o) { return get_setting(DPS_CROPPING, o); }
uint32_t PD_GetSetting_PaperType(uint32_t* o) { return get_setting(DPS_PAPER_TYPE, o); }
uint32_t PD_GetSetting_Layout(uint32_t* o) { return get_setting(DPS_LAYOUT, o); }
uint32_t PD_SetSetting_Quality(uint32_t v) { return set_setting(DPS_QUALITY, v); }
uint32_t PD_SetSetting_PaperSize(uint32_t v) { return set_setting(DPS_PAPER_SIZE, v); }
uint32_t PD_SetSetting_FileType(uint32_t v) { return set_setting(DPS_FILE_TYPE, v); }
uint32_t PD_SetSetting_DatePrint(uint32_t v) { return set_setting(DPS_DATE_PRINT, v); }
uint32_t PD_SetSetting_FileNamePrint(uint32_t v) { return set_setting(DPS_FILE_NAME_PRINT, v); }
uint32_t PD_SetSetting_ImageOptimize(uint32_t v) { return set_setting(DPS_IMAGE_OPTIMIZE, v); }
uint32_t PD_SetSetting_FixedSize(uint32_t v) { return set_setting(DPS_FIXED_SIZE, v); }
uint32_t PD_SetSetting_Cropping(uint32_t v) { return set_setting(DPS_CROPPING, v); }
uint32_t PD_SetSetting_PaperType(uint32_t v) { return set_setting(DPS_PAPER_TYPE, v); }
uint32_t PD_SetSetting_Layout(uint32_t v) { return set_setting(DPS_LAYOUT, v); }

// One function per event, with a later call replacing the earlier one. No state is required, and
// neither start nor stop clears g_cb, so callbacks can be set before PD_Initialize and stay
// registered across sessions.
void PD_SetCallback_DeviceStatus(void (*fn)(const pd_device_status_t*)) { g_cb.device_status = fn; }
void PD_SetCallback_CapabilityChange(void (*fn)()) { g_cb.capability_change = fn; }
void PD_SetCallback_Printable(void (*fn)(int)) { g_cb.printable = fn; }
void PD_SetCallback_PrintEnd(void (*fn)(uint32_t)) { g_cb.print_end = fn; }
void PD_SetCallback_DisconnectEnable(void (*fn)(int)) { g_cb.disconnect_enable = fn; }
void PD_SetCallback_Connected(void (*fn)()) { g_cb.connected = fn; }
void PD_SetCallback_Disconnected(void (*fn)()) { g_cb.disconnected = fn; }
void PD_SetCallback_JobStatus(void (*fn)(const dps_job_status_t*)) { g_cb.job_status = fn; }
void PD_SetCallback_Error(void (*fn)(int32_t)) { g_cb.error = fn; }
void PD_SetCallback_ResetDone(void (*fn)()) { g_cb.reset_done = fn; }
