// The DPS engine: one exchange at a time with the printer, each guarded by a 10-second timer.
#include "src/usb/dps_engine.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_storage.h"
#include "src/usb/ptp_responder.h"

namespace {

constexpr RELTIM ANSWER_MS = 10000;
// Bits 0 to 9, one for each item, so first_bit of a full mask is item 0, where a capability fetch
// begins.
constexpr uint16_t ALL_ITEMS = 0x3ff;
constexpr uint32_t SERVICE_AVAILABLE = 0x30010000;
constexpr uint32_t STATUS_PRINTING = 0x70000000, STATUS_PAUSED = 0x70020000;
constexpr uint32_t ERROR_NONE = 0x72000000, ERROR_WARNING = 0x72010000;
constexpr uint32_t NEW_JOB_OK = 0x76010000;
constexpr uint32_t CAPABILITY_CHANGED = 0x75010000, CAPABILITY_SAME = 0x75000000;
// Each of these has a form that check_answer accepts, for example 0x10020002 with high half 0x1002
// and low half 2. A new code has to fit it too, or the answer carrying it is refused.
constexpr uint32_t RESULT_NOT_EXECUTED = 0x10010000, RESULT_UNSUPPORTED = 0x10020000,
                   RESULT_BAD_PARAMETER = 0x10020002, RESULT_UNKNOWN = 0x10030000;

constexpr const char* DISCOVERY = "DDISCVRY.DPS";
constexpr const char* REQUEST = "DREQUEST.DPS";
constexpr const char* RESPONSE = "DRSPONSE.DPS";

// The whole state of the engine, used by the one task that runs DPSM_Main. A request goes out as a
// file with phase 1, turns to phase 2 once script_sent hears it was fetched, and ends when
// handle_answer takes the reply. An answer to the printer's own request ends as soon as it is
// sent.
struct engine_t {
    // The request code of the exchange in progress, or DPS_UI_IDLE. Errors are reported under this
    // code, so it must be read before it is cleared.
    uint32_t state = DPS_UI_IDLE;
    // 0 with no exchange, 1 while our file is offered but not yet sent, 2 while the printer's
    // answer is awaited.
    int phase = 0;
    // The capability item being fetched. Between fetches it rests at the lowest item of mask;
    // handle_printer_request takes another value to mean that a fetch is running.
    int item = 0;
    // Handle of the file now offered to the printer, 0 when there is none.
    uint32_t outgoing = 0;
    // Handle of the discovery file. A nonzero value also marks the engine as initialized, which
    // makes a second DPS_UI_INITIALIZE fail.
    uint32_t discovery = 0;
    uint16_t mask = 0;
    // Items of mask still to be fetched; a bit is cleared when its item is complete.
    uint16_t fetch = 0;
    // The paper size last asked for a keyed item; the answer must name the same one.
    uint32_t paper_key = 0;
    // Copy of a printer notification, held back until our answer to it has been sent.
    dps_record_t* pending_note = nullptr;
    int pending_error = 0;
    // The engine owns these four records. They are exchanged through replace(), and what other
    // tasks receive are copies.
    dps_device_status_t* device = nullptr;
    dps_job_status_t* job = nullptr;
    dps_capability_t* caps = nullptr;
    dps_config_rec_t* config = nullptr;
    ID timer = 0;
};
engine_t g;

bool traced() { return pd_debug(0x4000); }

// Returns DPS_ITEM_COUNT, one past the last item, when no bit is set. For 0x0c it returns 2.
int first_bit(uint16_t m)
{
    for (int i = 0; i < DPS_ITEM_COUNT; i++)
        if (m & (1u << i))
            return i;
    return DPS_ITEM_COUNT;
}

// A stored configuration is not enough: the printer must also have said that its service is
// available.
bool connected() { return g.config && g.config->print_service_available == SERVICE_AVAILABLE; }

template <typename T>
void replace(T*& slot, T* rec)
{
    // Storing the record that is already in the slot must not release it.
    if (slot != rec)
        dps_record_release(slot);
    slot = rec;
}

void clear_records()
{
    replace(g.device, static_cast<dps_device_status_t*>(nullptr));
    replace(g.job, static_cast<dps_job_status_t*>(nullptr));
    replace(g.caps, static_cast<dps_capability_t*>(nullptr));
    replace(g.config, static_cast<dps_config_rec_t*>(nullptr));
}

// ---- messages out ----------------------------------------------------------------------------

uint32_t* cell(uint32_t v)
{
    auto* c = static_cast<uint32_t*>(pd_mem_get(sizeof(uint32_t)));
    if (c)
        *c = v;
    return c;
}

// Sends a message with its body, or releases the body when the message cannot go.
bool post(int slot, uint32_t code, void* body)
{
    pd_msg_t* m = pd_msg_new(code, body);
    if (!m) {
        pd_mem_rel(body);
        return false;
    }
    if (ISYS_SendToSlot(slot, m) != 0) {
        pd_msg_release(m);
        return false;
    }
    return true;
}

// kind is 0 for a failed request or exchange, 1 for a notification with a failing result, and 2
// for an error outside a request. If memory runs out the report is dropped.
void report_error(uint32_t kind, uint32_t code, int error)
{
    auto* e = static_cast<dps_op_error_t*>(pd_mem_get(sizeof(dps_op_error_t)));
    if (!e)
        return;
    *e = {kind, code, error};
    post(PD_SLOT_UIW, DPS_OPERATION_ERROR, e);
}

// The result of a request: a failing DPS result goes as an error instead.
void report_result(uint32_t code, dps_record_t* rec)
{
    // The receiver gets the result code alone in this case, so the record is released here.
    if (rec && rec->result != DPS_RESULT_OK) {
        report_error(0, code, int32_t(rec->result));
        dps_record_release(rec);
        return;
    }
    // From here the message body points to rec, and rec must be released separately when the
    // message cannot go.
    auto* r = static_cast<dps_op_result_t*>(pd_mem_get(sizeof(dps_op_result_t)));
    if (!r) {
        dps_record_release(rec);
        return;
    }
    *r = {code, rec};
    pd_msg_t* m = pd_msg_new(DPS_OPERATION_RESULT, r);
    if (!m || ISYS_SendToSlot(PD_SLOT_UIW, m) != 0) {
        dps_record_release(rec);
        if (m)
            pd_msg_release(m);
        else
            pd_mem_rel(r);
    }
}

// A printer notification (a copy of the stored record) for the UIW task.
void report_note(const dps_record_t* rec)
{
    if (rec->result != DPS_RESULT_OK) {
        report_error(1, rec->kind & 0xFF, int32_t(rec->result));
        return;
    }
    dps_record_t* c = dps_record_copy(rec);
    if (!c)
        return;
    const uint16_t op = c->kind & 0xFF;
    // Both job operations map to DPS_JOB_STATUS, and the remaining ones to DPS_DEVICE_STATUS.
    const uint32_t code = op == DPS_GET_JOB_STATUS || op == DPS_NOTIFY_JOB_STATUS ? DPS_JOB_STATUS : DPS_DEVICE_STATUS;
    pd_msg_t* m = pd_msg_new(code, c);
    if (!m || ISYS_SendToSlot(PD_SLOT_UIW, m) != 0) {
        dps_record_release(c);
        if (m)
            pd_mem_rel(m);
    }
}

void post_ptp(uint32_t code, uint32_t handle) { post(PD_SLOT_PTP, code, cell(handle)); }

// ---- timer -----------------------------------------------------------------------------------

void on_timeout(VP_INT) { ISYS_SendMessage(PD_SLOT_DPS, pd_msg_timeout()); }

// Deletes the alarm as well as stopping it, since timer_start creates a new one each time. Calling
// it with no alarm does nothing.
void timer_stop()
{
    if (g.timer <= 0)
        return;
    stp_alm(g.timer);
    del_alm(g.timer);
    g.timer = 0;
}

// Starting again restarts the full 10 seconds. The alarm handler only posts a message to the
// engine's mailbox, so the abort itself runs in the engine's task and cannot cut into another
// step.
void timer_start()
{
    timer_stop();
    const T_CALM a{.almatr = TA_HLNG, .exinf = 0, .almhdr = on_timeout};
    const ER_ID id = acre_alm(&a);
    if (id <= 0)
        return;
    g.timer = id;
    sta_alm(id, ANSWER_MS);
}

// ---- files -----------------------------------------------------------------------------------

// Offers a camera file to the printer; the text is copied into the object.
int send_file(const char* name, const dps_text_t& text)
{
    auto* bytes = static_cast<uint8_t*>(pd_mem_get(text.length));
    if (!bytes)
        return DPS_E_MEMORY;
    std::memcpy(bytes, text.text, text.length);
    uint32_t handle = 0;
    if (pd_object_store_script(&handle, text.length, bytes, name) != 0) {
        pd_mem_rel(bytes);
        return DPS_E_MEMORY;
    }
    // The new object is announced before its transfer is asked for. If either message fails the
    // object is withdrawn, and phase and outgoing change only after both have gone, so a failed
    // call leaves the engine as it was.
    if (!post(PD_SLOT_PTP, DPS_OBJ_ADDED, cell(handle)) || !post(PD_SLOT_PTP, DPS_REQ_OBJ_TRANSFER, cell(handle))) {
        pd_object_remove_script(handle);
        return DPS_E_MEMORY;
    }
    g.phase = 1;
    g.outgoing = handle;
    return 0;
}

// Takes a script file out of the object store; 0 stands for the one now offered. The PTP task
// hears of the removal only if the object was still there. It serves our own files once sent and
// the printer's once read.
void finish_file(uint32_t handle)
{
    if (handle == 0)
        handle = g.outgoing;
    if (handle == 0)
        return;
    if (pd_object_remove_script(handle) == 0)
        post_ptp(DPS_OBJ_REMOVED, handle);
    if (handle == g.outgoing)
        g.outgoing = 0;
}

// The file has no content; the printer is shown its name only. Returns 0 if it could not be
// stored.
uint32_t make_discovery()
{
    uint32_t handle = 0;
    return pd_object_store_script(&handle, 0, nullptr, DISCOVERY) == 0 ? handle : 0;
}

// Ends an exchange that went through. The offered file is not touched here; script_sent has
// already removed it in the normal course.
void go_idle()
{
    g.state = DPS_UI_IDLE;
    g.phase = 0;
    timer_stop();
}

// ---- abort -----------------------------------------------------------------------------------

void abort_exchange(int error)
{
    // With no exchange running there is nothing to undo, so the error is only passed on, for
    // example a timeout message that was already queued when the exchange ended.
    if (g.state == DPS_UI_IDLE) {
        report_error(2, DPS_UI_IDLE, error);
        return;
    }
    report_error(0, g.state, error);
    // Giving up in the middle of a capability fetch puts item back to its resting place, so that
    // printer requests are served again and the next fetch starts from the beginning.
    if (g.state == DPS_UI_GET_CAPABILITY)
        g.item = first_bit(g.mask);
    g.state = DPS_UI_IDLE;
    g.phase = 0;
    finish_file(0);
    timer_stop();
}

// ---- requests --------------------------------------------------------------------------------

int common_send(dps_record_t* rec, uint32_t code, dps_item_t item, const dps_capability_t* caps)
{
    dps_text_t text;
    if (dps_xml_write(rec, item, caps, &text) != 0)
        return DPS_E_WRITE;
    if (const int st = send_file(REQUEST, text))
        return st;
    g.state = code;
    timer_start();
    return 0;
}

dps_record_t* camera_identity()
{
    auto* r = static_cast<dps_config_rec_t*>(dps_record_new(DPS_CONFIGURE_PRINT_SERVICE));
    if (!r)
        return nullptr;
    r->versions = static_cast<dps_version_t*>(dps_part_new(sizeof(dps_version_t)));
    if (!r->versions) {
        dps_record_release(r);
        return nullptr;
    }
    r->version_count = 1;
    // check_config insists on "1.0" in the version list and on nonempty vendor and product names,
    // so these fields cannot be left blank.
    std::strcpy(r->versions[0].text, "1.0");
    std::strcpy(r->vendor_name, "Tavrolinx");
    std::strcpy(r->vendor_specific_version, "0.00");
    std::strcpy(r->product_name, "PictBridge");
    std::strcpy(r->serial_no, "00");
    if (traced()) {
        printk("[DPS] dpsVersions = %s\n", r->versions[0].text);
        printk("[DPS] vendorSpecificVersion = %s\n", r->vendor_specific_version);
        printk("[DPS] productName = %s\n", r->product_name);
        printk("[DPS] serialNo = %s\n", r->serial_no);
    }
    return r;
}

// A getCapability request for the item (keyed items for the paper size key: the record carries
// the stored paper sizes and one entry with the key).
dps_record_t* capability_request(int item, uint32_t key)
{
    auto* r = static_cast<dps_capability_t*>(dps_record_new(DPS_GET_CAPABILITY));
    // A simple item needs no more than an empty record; this also passes on a null from a failed
    // allocation.
    if (!r || item < DPS_SIMPLE_ITEMS)
        return r;
    const dps_list_t& sizes = g.caps ? g.caps->lists[DPS_PAPER_SIZE] : dps_list_t{};
    dps_list_t& l = r->lists[DPS_PAPER_SIZE];
    dps_keyed_list_t& k = r->keyed[item - DPS_SIMPLE_ITEMS];
    // Room for at least one value, so that an empty size list does not ask for zero bytes.
    l.values = static_cast<uint32_t*>(dps_part_new(sizeof(uint32_t) * (sizes.count ? sizes.count : 1)));
    k.entries = static_cast<dps_keyed_entry_t*>(dps_part_new(sizeof(dps_keyed_entry_t)));
    if (!l.values || !k.entries) {
        dps_record_release(r);
        return nullptr;
    }
    // The count grows with the values, so the record never claims more than has been filled in.
    for (uint16_t i = 0; i < sizes.count; i++)
        l.values[l.count++] = sizes.values[i];
    k.count = 1;
    k.entries[0].paper_size = key;
    return r;
}

// Checks whether the request fits the present state, then sends it. Taking body sets the caller's
// pointer to null; on an early return it is left alone and ui_request releases it.
// DPS_UI_CONFIGURE is accepted only without a connection, the others only with one.
int request(uint32_t code, dps_record_t*& body)
{
    switch (code) {
    case DPS_UI_CONFIGURE: {
        if (connected())
            return DPS_E_NO_SERVICE;
        dps_record_t* r = camera_identity();
        if (!r)
            return DPS_E_MEMORY;
        const int st = common_send(r, code, DPS_QUALITY, nullptr);
        dps_record_release(r);
        return st;
    }
    case DPS_UI_GET_CAPABILITY: {
        if (!connected())
            return DPS_E_NO_SERVICE;
        if (g.item >= DPS_ITEM_COUNT || !(g.mask & (1u << g.item)))
            return DPS_E_MISSING;
        // During a running fetch ask_next supplies the record. A request without one gets a record
        // built for the item at which the fetch stands.
        dps_record_t* r = body ? body : capability_request(g.item, g.paper_key);
        body = nullptr;
        if (!r)
            return DPS_E_MEMORY;
        r->kind = DPS_GET_CAPABILITY;
        const int st = common_send(r, code, dps_item_t(g.item), nullptr);
        dps_record_release(r);
        return st;
    }
    default: break;
    }
    if (!connected())
        return DPS_E_NO_SERVICE;
    const dps_device_status_t* d = g.device;
    uint16_t kind = 0;
    switch (code) {
    case DPS_UI_GET_DEVICE_STATUS: kind = DPS_GET_DEVICE_STATUS; break;
    case DPS_UI_GET_JOB_STATUS:
        // The remaining requests depend on the last device status received, so a status must have
        // been stored first. Job status needs a printing job, abort one that is printing or
        // paused, and continue one that is paused with no error beyond a warning.
        if (!d || d->print_service_status != STATUS_PRINTING)
            return DPS_E_STATUS;
        kind = DPS_GET_JOB_STATUS;
        break;
    case DPS_UI_START_JOB:
        if (!body)
            return DPS_E_MISSING;
        if (!d || d->new_job_ok != NEW_JOB_OK)
            return DPS_E_STATUS;
        kind = DPS_START_JOB;
        break;
    case DPS_UI_ABORT_JOB:
        if (!body)
            return DPS_E_MISSING;
        if (!d || (d->print_service_status != STATUS_PRINTING && d->print_service_status != STATUS_PAUSED))
            return DPS_E_STATUS;
        kind = DPS_ABORT_JOB;
        break;
    case DPS_UI_CONTINUE_JOB:
        if (!d || d->print_service_status != STATUS_PAUSED ||
            (d->error_status != ERROR_NONE && d->error_status != ERROR_WARNING))
            return DPS_E_STATUS;
        kind = DPS_CONTINUE_JOB;
        break;
    default: return DPS_E_REFUSED;
    }
    dps_record_t* r = body ? body : dps_record_new(kind);
    body = nullptr;
    if (!r)
        return DPS_E_MEMORY;
    // The operation follows from the request code and overrides whatever kind the sender put in
    // the record.
    r->kind = kind;
    // Only a job is compared with the printer's capabilities. While none have been fetched g.caps
    // is null and that comparison is skipped.
    const int st = common_send(r, code, DPS_QUALITY, kind == DPS_START_JOB ? g.caps : nullptr);
    dps_record_release(r);
    return st;
}

// Drops everything, including the discovery file, so a later DPS_UI_INITIALIZE is accepted again.
// DPSM_Main leaves its loop after this request.
void terminate()
{
    go_idle();
    g.item = 0;
    clear_records();
    if (g.discovery)
        pd_object_remove_script(g.discovery);
    g.discovery = 0;
    g.mask = 0;
    pd_work_buffer_release();
    report_result(DPS_UI_TERMINATE, nullptr);
}

// Unlike terminate() this keeps the mask and puts up a new discovery file at once. The stored
// configuration goes too, so DPS_UI_CONFIGURE is needed before other requests.
void reset()
{
    go_idle();
    g.item = first_bit(g.mask);
    clear_records();
    // The object behind this handle goes with all the other scripts in the next step, so no single
    // removal is needed.
    g.outgoing = 0;
    pd_object_remove_scripts();
    g.discovery = make_discovery();
    report_result(DPS_UI_RESET, nullptr);
}

void ui_request(pd_msg_t& m)
{
    auto* body = static_cast<dps_record_t*>(m.body);
    m.body = nullptr;  // the record is the engine's now
    if (traced())
        printk("[DPS] UI_%08x\n", m.code);
    // These two come before the busy check because they must work in the middle of an exchange.
    if (m.code == DPS_UI_TERMINATE || m.code == DPS_UI_RESET) {
        dps_record_release(body);
        m.code == DPS_UI_TERMINATE ? terminate() : reset();
        return;
    }
    // These codes serve as states while a printer request is being answered. They are no requests,
    // so one that arrives as a message is dropped without a report.
    if (m.code >= DPS_UI_NOTIFY_DEVICE_STATUS && m.code <= DPS_UI_NOTIFY_ERROR) {
        dps_record_release(body);
        return;
    }
    if (g.state != DPS_UI_IDLE) {
        dps_record_release(body);
        report_error(0, m.code, DPS_E_BUSY);
        return;
    }
    if (m.code == DPS_UI_INITIALIZE) {
        dps_record_release(body);
        if (g.discovery) {
            report_error(0, m.code, DPS_E_REFUSED);
            return;
        }
        clear_records();
        g.mask = ALL_ITEMS;
        g.discovery = make_discovery();
        go_idle();
        g.item = first_bit(g.mask);
        report_result(DPS_UI_INITIALIZE, nullptr);
        return;
    }
    const int st = request(m.code, body);
    // Releases the record only if request() did not take it; otherwise body is null by now.
    dps_record_release(body);
    if (st)
        report_error(0, m.code, st);
}

// ---- capability fetch ------------------------------------------------------------------------

// Keeps the values the camera knows, in their order.
void filter(dps_item_t item, uint16_t& count, uint32_t* values)
{
    // Compacts the array in place. kept never passes i, so no value is overwritten before it is
    // read: of three values with the middle one unknown, the third moves to index 1 and the count
    // becomes 2. A null array leaves a count of 0.
    uint16_t kept = 0;
    for (uint16_t i = 0; values && i < count; i++)
        if (dps_camera_knows(item, values[i]))
            values[kept++] = values[i];
    count = kept;
}

// Finds the first stored paper size that has no entry yet for the keyed item. With sizes A, B, C
// and an entry for A it gives B; once all three have entries it returns false. It needs g.caps,
// and an item that is not a simple one.
bool next_key(int item, uint32_t* key)
{
    const dps_list_t& sizes = g.caps->lists[DPS_PAPER_SIZE];
    const dps_keyed_list_t& k = g.caps->keyed[item - DPS_SIMPLE_ITEMS];
    for (uint16_t i = 0; i < sizes.count; i++) {
        bool have = false;
        for (uint16_t e = 0; e < k.count && !have; e++)
            have = k.entries[e].paper_size == sizes.values[i];
        if (!have) {
            *key = sizes.values[i];
            return true;
        }
    }
    return false;
}

// Asks the next item (or paper size) through the engine's own mailbox.
int ask_next(int item, uint32_t key)
{
    dps_record_t* r = capability_request(item, key);
    if (!r)
        return DPS_E_MEMORY;
    // The mailbox is used because the current answer is still being handled: ui_request turns away
    // a request until handle_answer has gone idle. item and paper_key are set now so that the
    // queued request and its answer are matched against them.
    g.item = item;
    g.paper_key = key;
    if (!post(PD_SLOT_DPS, DPS_UI_GET_CAPABILITY, r)) {
        dps_record_release(r);  // post released the body's memory only
        return DPS_E_MEMORY;
    }
    return 0;
}

// Moves to the lowest item still to fetch, skipping keyed items when no paper size is stored.
int next_item_or_done(uint32_t result, bool* done)
{
    for (;;) {
        *done = g.fetch == 0;
        if (*done) {
            // The fetch is over: printer requests are served again.
            g.caps->result = result;
            g.item = first_bit(g.mask);
            return 0;
        }
        // With fetch at 0x3fc, items 0 and 1 are done and item 2 is next.
        const int item = first_bit(g.fetch);
        if (item < DPS_SIMPLE_ITEMS)
            return ask_next(item, 0);
        uint32_t key = 0;
        if (next_key(item, &key))
            return ask_next(item, key);
        // Each turn that gets here clears one bit, so the loop ends.
        g.fetch = uint16_t(g.fetch & ~(1u << item));
    }
}

// Moves one answer's values into g.caps and asks for what comes next. The answer is recognised by
// its first filled list, which must be the item asked for. done becomes true only when no item is
// left; until then a further request has been queued. The caller still owns the record, without
// the parts moved out of it.
int merge_capability(dps_capability_t* a, bool* done)
{
    *done = false;
    int idx = -1;
    for (int i = 0; i < DPS_SIMPLE_ITEMS && idx < 0; i++)
        if (a->lists[i].count)
            idx = i;
    for (int i = 0; i < 2 && idx < 0; i++)
        if (a->keyed[i].count)
            idx = DPS_SIMPLE_ITEMS + i;
    if (idx < 0)
        return DPS_E_REFUSED;
    if (idx != g.item)
        return DPS_E_MISMATCH;
    // The lowest item opens a new fetch, with an empty record and all items of mask outstanding. A
    // keyed item is answered once per paper size, so it may do this only while no record exists;
    // otherwise its second answer would wipe out the first.
    if (g.item == first_bit(g.mask) && (idx < DPS_SIMPLE_ITEMS || !g.caps)) {
        auto* fresh = static_cast<dps_capability_t*>(dps_record_new(DPS_GET_CAPABILITY | DPS_OUTPUT));
        if (!fresh)
            return DPS_E_MEMORY;
        replace(g.caps, fresh);
        g.fetch = g.mask;
        // A new fetch settles the printer's notice that its capabilities changed. The flag is
        // reset in the stored status, and the UIW task gets the updated status.
        if (g.device && g.device->capability_changed == CAPABILITY_CHANGED) {
            g.device->capability_changed = CAPABILITY_SAME;
            report_note(g.device);
        }
    }
    const auto item = dps_item_t(idx);
    if (idx < DPS_SIMPLE_ITEMS) {
        dps_list_t& l = g.caps->lists[idx];
        pd_mem_rel(l.values);
        // The array changes owner. Emptying the list in the answer keeps the later release of that
        // record from freeing values now held by g.caps.
        l = a->lists[idx];
        a->lists[idx] = {};
        // Filtering the paper sizes also shortens the keyed fetches: a size the camera does not
        // know is never asked for.
        filter(item, l.count, l.values);
        g.fetch = uint16_t(g.fetch & ~(1u << idx));
    } else {
        dps_keyed_entry_t& got = a->keyed[idx - DPS_SIMPLE_ITEMS].entries[0];
        if (got.paper_size != g.paper_key)
            return DPS_E_MISMATCH;
        dps_keyed_list_t& k = g.caps->keyed[idx - DPS_SIMPLE_ITEMS];
        // One slot for each paper size, allocated once at the first answer. With three sizes the
        // count runs from 1 to 3, and a further entry is refused instead of being written past the
        // end.
        const uint16_t room = g.caps->lists[DPS_PAPER_SIZE].count;
        if (!k.entries) {
            k.entries = static_cast<dps_keyed_entry_t*>(dps_part_new(sizeof(dps_keyed_entry_t) * (room ? room : 1)));
            if (!k.entries)
                return DPS_E_MEMORY;
        }
        if (k.count >= (room ? room : 1))
            return DPS_E_MISMATCH;
        dps_keyed_entry_t& e = k.entries[k.count++];
        e = got;
        // The entry's values belong to g.caps now, as with the simple lists above.
        got = {};
        filter(item, e.count, e.values);
        uint32_t key = 0;
        // The item stays outstanding until each paper size has its entry.
        if (next_key(idx, &key))
            return ask_next(idx, key);
        g.fetch = uint16_t(g.fetch & ~(1u << idx));
    }
    return next_item_or_done(a->result, done);
}

// ---- printer files ---------------------------------------------------------------------------

// An answer to the request in progress; the record is taken.
void handle_answer(dps_record_t* rec)
{
    // Indexed by the operation in the answer's kind, so the order must follow the DPS_ operation
    // numbers.
    static constexpr uint32_t STATE_OF[] = {0, DPS_UI_CONFIGURE, DPS_UI_GET_CAPABILITY, DPS_UI_GET_JOB_STATUS,
                                            DPS_UI_GET_DEVICE_STATUS, DPS_UI_START_JOB, DPS_UI_ABORT_JOB,
                                            DPS_UI_CONTINUE_JOB};
    const uint16_t op = rec->kind & 0xFF;
    // An answer counts only while one is awaited and only if it belongs to the request sent;
    // anything else ends the exchange.
    if (g.phase != 2 || op >= std::size(STATE_OF) || STATE_OF[op] != g.state) {
        dps_record_release(rec);
        abort_exchange(DPS_E_MISMATCH);
        return;
    }
    const uint32_t code = g.state;
    int st = 0;
    switch (op) {
    case DPS_CONFIGURE_PRINT_SERVICE:
        replace(g.config, static_cast<dps_config_rec_t*>(rec));
        // The engine keeps the record and the UIW task gets a copy. A failing result is turned
        // into an error by report_result, though the record stays stored.
        report_result(code, dps_record_copy(rec));
        break;
    case DPS_GET_CAPABILITY: {
        bool done = false;
        st = merge_capability(static_cast<dps_capability_t*>(rec), &done);
        dps_record_release(rec);
        // The UIW task gets one result for the whole fetch, not one for each item.
        if (st == 0 && done)
            report_result(code, dps_record_copy(g.caps));
        if (st)
            g.item = first_bit(g.mask);
        break;
    }
    case DPS_GET_JOB_STATUS:
    case DPS_GET_DEVICE_STATUS:
        // A failing status does not displace the last good one, on which request() bases its
        // checks.
        if (rec->result != DPS_RESULT_OK) {
            dps_record_release(rec);
            st = DPS_E_MISMATCH;
            break;
        }
        if (op == DPS_GET_JOB_STATUS)
            replace(g.job, static_cast<dps_job_status_t*>(rec));
        else
            replace(g.device, static_cast<dps_device_status_t*>(rec));
        report_result(code, dps_record_copy(rec));
        break;
    default:
        // Job, abort and continue answers are not kept, so the record itself is handed on.
        report_result(code, rec);
        break;
    }
    if (st) {
        abort_exchange(st);
        return;
    }
    // For an unfinished fetch this clears the way for the request that ask_next has queued.
    go_idle();
}

// A request from the printer, answered whatever its parse status; the record is taken.
int handle_printer_request(dps_record_t* rec)
{
    // A printer request is not served while an answer is awaited, before the service is
    // configured, or in the middle of a capability fetch. The caller treats this refusal as
    // harmless and lets the running exchange go on.
    if (g.phase == 2 || !connected() || g.item != first_bit(g.mask)) {
        dps_record_release(rec);
        return DPS_E_REFUSED;
    }
    const uint16_t op = rec->kind & 0xFF;
    uint32_t answer_state = DPS_UI_NOTIFY_ERROR;
    dps_record_t* answer = nullptr;  // the record sent back
    dps_record_release(g.pending_note);
    g.pending_note = nullptr;
    switch (op) {
    case DPS_NOTIFY_JOB_STATUS:
    case DPS_NOTIFY_DEVICE_STATUS: {
        const bool job = op == DPS_NOTIFY_JOB_STATUS;
        answer_state = job ? DPS_UI_NOTIFY_JOB_STATUS : DPS_UI_NOTIFY_DEVICE_STATUS;
        answer = dps_record_new(uint16_t(op | DPS_OUTPUT));
        // A result of 0 would not pass check_answer, so it is replaced by a code that does.
        if (answer)
            answer->result = rec->result ? rec->result : RESULT_UNSUPPORTED;
        if (rec->result == DPS_RESULT_OK) {
            // The copy waits for script_sent, so the UIW task hears of the change after the
            // printer has had its answer. The stored record is replaced at once.
            g.pending_note = dps_record_copy(rec);
            g.pending_error = 0;
            if (job)
                replace(g.job, static_cast<dps_job_status_t*>(rec));
            else
                replace(g.device, static_cast<dps_device_status_t*>(rec));
        } else {
            g.pending_error = job ? DPS_E_JOB_PARSE : DPS_E_DEVICE_PARSE;
            dps_record_release(rec);
        }
        break;
    }
    case DPS_GET_FILE_ID: {
        answer_state = DPS_UI_GET_FILE_ID;
        auto* f = static_cast<dps_file_id_t*>(rec);
        if (rec->result == DPS_RESULT_OK) {
            uint32_t handle = 0;
            const bool ok = pd_get_file_id(f->base_path_id, f->file_path, &handle) == 0;
            f->file_id = ok ? handle : 0;
            // A file that was not found is answered with a parameter error and handle 0;
            // dps_xml_check refuses OK together with 0.
            rec->result = ok ? DPS_RESULT_OK : RESULT_BAD_PARAMETER;
        } else {
            g.pending_error = DPS_E_MISSING;
            f->file_id = 0;
            rec->result = rec->result ? rec->result : RESULT_UNSUPPORTED;
        }
        rec->kind = uint16_t(op | DPS_OUTPUT);
        // The request record doubles as the answer, so it must not be released before it has been
        // written out.
        answer = rec;
        break;
    }
    default:
        answer = dps_record_new(DPS_BARE_RESULT | DPS_OUTPUT);
        // A known operation that is not served here gives back its parse result, or unsupported if
        // there is none; one beyond the known range is answered as unknown.
        if (answer)
            answer->result = op <= DPS_BARE_RESULT ? (rec->result ? rec->result : RESULT_UNSUPPORTED) : RESULT_UNKNOWN;
        dps_record_release(rec);
        break;
    }
    if (!answer)
        return DPS_E_MEMORY;
    dps_text_t text;
    int st = dps_xml_write(answer, DPS_QUALITY, nullptr, &text) == 0 ? 0 : DPS_E_WRITE;
    if (st == 0)
        st = send_file(RESPONSE, text);
    dps_record_release(answer);
    if (st)
        return st;
    // The state serves script_sent, which ends the exchange once this file has gone; no reply is
    // awaited.
    g.state = answer_state;
    timer_start();
    return 0;
}

bool name_is(const pd_object_t* o, const char* want)
{
    if (!o || !o->name)
        return false;
    size_t i = 0;
    // The object's name is 16-bit and the wanted one is plain char. Going through uint8_t keeps a
    // char above 0x7F from being sign-extended.
    for (; o->name[i] && want[i]; i++)
        if (o->name[i] != char16_t(uint8_t(want[i])))
            return false;
    // Both must end at the same place, so a name that merely begins like the other does not match.
    return o->name[i] == 0 && want[i] == 0;
}

// Sorts a file from the printer into request or answer by the DPS_OUTPUT bit and passes the record
// on, which hands over its ownership. Objects with other names are left in the store.
void script_received(uint32_t handle)
{
    const pd_object_t* o = pd_object_find(handle);
    if (!name_is(o, "HREQUEST.DPS") && !name_is(o, "HRSPONSE.DPS"))
        return;
    // A file over 1024 bytes is refused by the parser as a whole, never parsed to a cut.
    dps_record_t* rec = nullptr;
    const int status = dps_xml_parse(reinterpret_cast<const char*>(o->data), o->data ? o->size : 0, &rec);
    if (!rec) {
        abort_exchange(DPS_E_PARSE);
    } else if ((rec->kind & DPS_OUTPUT) == 0) {
        // A request that could not be parsed properly is still answered: the parse status becomes
        // the result the printer is told.
        rec->result = dps_result_of_parse(status, rec->result);
        // Our own file is still waiting to be sent, so the printer's request is dropped and the
        // exchange is left alone.
        if (g.phase == 1) {
            dps_record_release(rec);
        } else if (const int st = handle_printer_request(rec); st && st != DPS_E_REFUSED) {
            abort_exchange(st);
        }
    } else if (status != 0) {
        dps_record_release(rec);
        abort_exchange(DPS_E_PARSE);
    } else if (g.phase == 1) {
        dps_record_release(rec);
    } else {
        handle_answer(rec);
    }
    finish_file(handle);
}

// For a camera request, sending is the halfway point: the engine now waits for the reply with a
// fresh 10 seconds. For an answer to the printer it is the end, and the notification held back is
// passed on.
void script_sent(uint32_t handle)
{
    if (handle == g.outgoing)
        finish_file(handle);
    if (g.state >= DPS_UI_CONFIGURE && g.state <= DPS_UI_CONTINUE_JOB) {
        g.phase = 2;
        timer_start();
    } else if (g.state >= DPS_UI_NOTIFY_DEVICE_STATUS && g.state <= DPS_UI_NOTIFY_ERROR) {
        // go_idle overwrites the state, which is still needed for the report.
        const uint32_t was = g.state;
        go_idle();
        if (was != DPS_UI_GET_FILE_ID) {
            if (g.pending_note) {
                report_note(g.pending_note);
                dps_record_release(g.pending_note);
                g.pending_note = nullptr;
            } else if (g.pending_error) {
                report_error(2, was, g.pending_error);
            }
            g.pending_error = 0;
        }
    } else {
        timer_stop();
    }
}

void ptp_event(pd_msg_t& m)
{
    const uint32_t value = m.body ? *static_cast<const uint32_t*>(m.body) : 0;
    switch (m.code) {
    case PTP_TO_DPS_SCRIPT_SEND: script_sent(value); break;
    case PTP_TO_DPS_SCRIPT_RECEIVE: script_received(value); break;
    case PTP_TO_DPS_INFO:
        post(PD_SLOT_UIW, DPS_PTP_INFO, m.body);
        // The body has moved to the new message, so releasing this one must not free it.
        m.body = nullptr;
        break;
    case PTP_TO_DPS_ERROR: abort_exchange(int(value)); break;
    default: break;
    }
}

} // namespace

// Translates the parser's status into the result code sent to the printer. A status not listed
// here keeps the result already in the record.
uint32_t dps_result_of_parse(int status, uint32_t result)
{
    switch (status) {
    case 0: return DPS_RESULT_OK;
    case DPS_XML_NO_RECORD:
    case DPS_XML_NO_MEMORY: return RESULT_NOT_EXECUTED;
    case DPS_XML_UNKNOWN: return 0x10020001;
    case DPS_XML_UNSUPPORTED: return RESULT_UNSUPPORTED;
    case DPS_XML_BAD_VALUE: return RESULT_BAD_PARAMETER;
    case DPS_XML_MISSING: return 0x10020003;
    case DPS_XML_TOO_LONG: return 0x10020004;
    case DPS_XML_NOT_DPS: return RESULT_UNKNOWN;
    default: return result;
    }
}

uint32_t DPSM_Main()
{
    if (traced())
        printk("[DPS] DPSM_Main");
    ISYS_RegisterSlot(PD_SLOT_DPS);
    for (;;) {
        pd_msg_t* m = nullptr;
        const uint32_t rc = ISYS_Receive(&m, TMO_FEVR);
        if (rc != 0) {
            abort_exchange(int(rc));
            continue;
        }
        // Kept aside because the message is released before the code is compared with
        // DPS_UI_TERMINATE.
        const uint32_t code = m->code;
        if (code == PD_MSG_TIMEOUT) {
            printk("[PB] SYS_Timeout");
            abort_exchange(DPS_E_TIMEOUT);
            continue;
        }
        // The top four bits name the sender's group: 0x1 for user interface requests, 0x2 for PTP
        // events. Other groups are released unread.
        switch (code >> 28) {
        case 0x1: ui_request(*m); break;
        case 0x2: ptp_event(*m); break;
        default: break;
        }
        pd_msg_release(m);
        if (code == DPS_UI_TERMINATE)
            return 0;
    }
}
