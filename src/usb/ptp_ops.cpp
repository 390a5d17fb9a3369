// The thirteen PTP operations: checks, datasets and data phases.
#include <cstring>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/ptp_internal.h"

namespace {

// Checks and answers each PTP operation. ptp_dispatch finds the handler by code and runs the
// shared checks for all but GetDeviceInfo and OpenSession; the handler then refuses, answers,
// sends a whole dataset, or opens an object and sends its first piece, the rest following from the
// send completions. For the two operations that bring data from the host the handler only sets the
// phase, and ptp_data_received takes the container that follows. What later steps need stays in
// the shared ptp_ctx context. A nonzero return makes the container dispatch end the transaction.
struct param_rule_t {
    uint16_t code;
    uint8_t min, max;
    uint8_t may_be_zero;  // bit n: parameter n+1 may be 0
};
// GetPartialObject needs exactly three parameters, of which 0x02 lets the second, the offset, be
// 0. GetNumObjects and GetObjectHandles need one and take up to three; object_query judges the
// optional ones.
constexpr param_rule_t PARAM_RULES[] = {
    {0x1001, 0, 0, 0}, {0x1002, 1, 1, 0}, {0x1003, 0, 0, 0}, {0x1004, 0, 0, 0}, {0x1005, 1, 1, 0},
    {0x1006, 1, 3, 0}, {0x1007, 1, 3, 0}, {0x1008, 1, 1, 0}, {0x1009, 1, 1, 0}, {0x100A, 1, 1, 0},
    {0x100C, 0, 2, 0}, {0x100D, 0, 0, 0}, {0x101B, 3, 3, 0x02},
};

// A parameter below min must be sent and nonzero unless its bit allows 0; one from min to max
// passes unchecked; one beyond max must be 0. So 0x1005 with (id, 0) passes and with (id, 5)
// fails. A code without a rule fails.
bool params_pass(const ptp_op_t& op)
{
    const param_rule_t* r = nullptr;
    for (const param_rule_t& p : PARAM_RULES)
        if (p.code == op.code)
            r = &p;
    if (!r || op.count < r->min)
        return false;
    for (uint32_t i = 0; i < r->min; i++)
        if (op.params[i] == 0 && !(r->may_be_zero & (1u << i)))
            return false;
    for (uint32_t i = r->max; i < op.count && i < 5; i++)
        if (op.params[i] != 0)
            return false;
    return true;
}

bool bad_transaction(uint32_t t) { return t == 0 || t == 0xFFFFFFFF; }
bool bad_handle(uint32_t h) { return h == 0 || h == 0xFFFFFFFF; }

// Session, transaction and parameters, for every operation but GetDeviceInfo and OpenSession.
uint16_t common_checks(const ptp_op_t& op)
{
    if (!ptp_ctx().session_open)
        return PTP_RC_SESSION_NOT_OPEN;
    if (bad_transaction(op.transaction))
        return PTP_RC_TRANSACTION;
    // CloseSession takes no parameters, so it can fail here only through a nonzero extra one,
    // which gets its own code.
    if (!params_pass(op))
        return op.code == 0x1003 ? PTP_RC_PARAMETER_NOT_SUPPORTED : PTP_RC_INVALID_PARAMETER;
    return PTP_RC_OK;
}

// Accepts 27 codes: 12 from 0x3001 to 0x300C, 14 from 0x3801 to 0x3810 without the two exceptions,
// and 0xFFFF.
bool valid_format(uint32_t f)
{
    return (f >= 0x3001 && f <= 0x300C) || (f >= 0x3801 && f <= 0x3810 && f != 0x3806 && f != 0x380C) || f == 0xFFFF;
}

// GetNumObjects and GetObjectHandles share their parameters: storage, format, association.
uint16_t object_query(const ptp_op_t& op)
{
    if (op.params[0] == 0)
        return PTP_RC_STORAGE_ID;
    if (op.count >= 3 && op.params[2] != 0 && op.params[2] != 0xFFFFFFFF)
        return PTP_RC_PARAMETER_NOT_SUPPORTED;
    // The upper half is ignored, here and in query_objects: 0x00013801 counts as 0x3801. A format
    // of 0 is let through unchecked.
    const uint32_t format = op.params[1] & 0xFFFF;
    if (op.count >= 2 && format != 0 && !valid_format(format))
        return PTP_RC_FORMAT;
    return PTP_RC_OK;
}

void log_object_info(const pd_objinfo_t& o)
{
    if (!pd_debug(0x2000))
        return;
    char name[256] = "", cap[64] = "", mod[64] = "";
    // Keeps the low byte of each unit, cuts at cap - 1 characters to leave room for the
    // terminator, and turns a null string into an empty one.
    const auto narrow = [](const char16_t* w, char* out, size_t cap) {
        size_t i = 0;
        for (; w && w[i] && i + 1 < cap; i++)
            out[i] = char(w[i] & 0xff);
        out[i] = 0;
    };
    narrow(o.filename, name, sizeof name);
    narrow(o.capture_date, cap, sizeof cap);
    narrow(o.modification_date, mod, sizeof mod);
    printk("[PTP]    StorageID: %08x", o.storage_id);
    printk("[PTP]    ObjectFormat: %04x", o.format);
    printk("[PTP]    ProtectionStatus: %04x", o.protection);
    printk("[PTP]    Image: %dx%d %dbits (%d)", int(o.image_width), int(o.image_height), int(o.bit_depth),
           int(o.compressed_size));
    printk("[PTP]    Thumbnail: %04x %dx%d %d", o.thumb_format, int(o.thumb_width), int(o.thumb_height),
           int(o.thumb_size));
    printk("[PTP]    Parenthandle: %08x", o.parent);
    printk("[PTP]    AssociationCode: %04x", o.assoc_type);
    printk("[PTP]    AssociationDesc: %08x", o.assoc_desc);
    printk("[PTP]    SequenceNumber: %08x", o.sequence);
    printk("[PTP]    FileName: %s", name);
    printk("[PTP]    CaptureDate: %s", cap);
    printk("[PTP]    ModifyDate: %s", mod);
    printk("[PTP]    Keyword: %s", "");
}

// The object information as GetObjectInfo, GetObject and GetPartialObject take it.
uint32_t object_info(uint32_t handle, pd_objinfo_t* o)
{
    const uint32_t rc = pd_object_info(handle, o);
    if (rc != 0)
        return rc;
    // These replace whatever pd_object_info filled in, so the host sees a single storage ID and no
    // parent.
    o->storage_id = PD_STORAGE_ID;
    o->parent = 0;
    // completed() reads these after the transfer to tell the DPS engine which script the host
    // took; a failed lookup leaves the earlier values.
    ptp_ctx().read_handle = handle;
    ptp_ctx().read_format = o->format;
    log_object_info(*o);
    return 0;
}

// The object information taken for its log and for the object read last, then let go.
uint32_t note_object(uint32_t handle)
{
    pd_objinfo_t o{};
    const uint32_t rc = object_info(handle, &o);
    pd_objinfo_release(&o);
    return rc;
}

// Sets the window ptp_send_piece reads through: total bytes from start, none sent yet. The reader
// is not touched, as a thumbnail is read by handle without one.
void begin_transfer(uint32_t handle, uint32_t start, uint32_t total)
{
    ptp_ctx_t& x = ptp_ctx();
    x.xfer_handle = handle;
    x.xfer_start = start;
    x.xfer_total = total;
    x.xfer_sent = 0;
}

void print_object_path(uint32_t handle)
{
    char* name = nullptr;
    if (pd_object_file_name(handle, &name) != 0)
        return;
    const size_t n = std::strlen(name);
    if (n < 4 || std::strcmp(name + n - 4, ".DPS") != 0)
        printk("[PB] GetObject: %s", name);
    pd_mem_rel(name);
}

uint32_t send_dataset_or_fail(uint16_t op, std::span<const uint8_t> bytes, uint32_t rc)
{
    // A dataset too big for its buffer returns its error with no response sent; any other failure
    // is answered with PTP_RC_GENERAL, which stalls the bulk pipes for an operation with a data
    // phase.
    if (rc != 0)
        return rc == PTP_ERR_DATASET_SIZE ? rc : ptp_respond(op, PTP_RC_GENERAL);
    return ptp_send_dataset(bytes);
}

// Writes a dataset into a buffer of room bytes and sends it, or answers the writer's failure.
template <typename Write>
uint32_t send_written(uint16_t op, size_t room, Write write)
{
    // The buffer lives only until this call returns, so the transport must be done with the bytes
    // when its send returns.
    std::vector<uint8_t> b(room);
    uint32_t len = 0;
    const uint32_t rc = write(std::span<uint8_t>(b), &len);
    return send_dataset_or_fail(op, std::span<const uint8_t>(b.data(), len), rc);
}

// The objects GetNumObjects and GetObjectHandles ask for: their count, and with handles the
// handles; a response code.
uint16_t query_objects(const ptp_op_t& op, std::vector<uint32_t>* handles, uint32_t* n)
{
    if (const uint16_t rc = object_query(op); rc != PTP_RC_OK)
        return rc;
    *n = 0;
    // Called first without a buffer for the count alone, then again to fill handles sized by it.
    // Parameters the host left out are 0 here.
    if (pd_object_enum(op.params[0], op.params[1] & 0xFFFF, op.params[2], nullptr, n) != 0)
        return PTP_RC_STORE_NOT_AVAILABLE;
    if (!handles || *n == 0)
        return PTP_RC_OK;
    handles->resize(*n);
    if (pd_object_enum(op.params[0], op.params[1] & 0xFFFF, op.params[2], handles->data(), n) != 0)
        return PTP_RC_STORE_NOT_AVAILABLE;
    return PTP_RC_OK;
}

uint32_t get_device_info(const ptp_op_t& op)
{
    // ptp_dispatch skips the shared checks for this operation, as it works without a session, so
    // parameters are checked here.
    if (!params_pass(op))
        return ptp_respond(op.code, PTP_RC_INVALID_PARAMETER);
    // Outside a session any transaction ID is accepted.
    if (ptp_ctx().session_open && bad_transaction(op.transaction))
        return ptp_respond(op.code, PTP_RC_TRANSACTION);
    const ptp_device_info_t& d = ptp_device_info();
    if (pd_debug(0x2000)) {
        printk("[PTP]    Manufacturer: %s", d.manufacturer);
        printk("[PTP]    Model: %s", d.model);
        printk("[PTP]    DeviceVersion: %s", d.device_version);
        printk("[PTP]    SerialNumber: %s", d.serial);
    }
    return send_written(op.code, PTP_DATASET_MAX,
                        [&d](std::span<uint8_t> b, uint32_t* len) { return ptp_write_device_info(d, b, len); });
}

uint32_t open_session(const ptp_op_t& op)
{
    if (ptp_ctx().session_open)
        return ptp_respond(op.code, PTP_RC_SESSION_OPEN);
    if (op.transaction != 0)
        return ptp_respond(op.code, PTP_RC_TRANSACTION);
    if (op.params[0] == 0 || !params_pass(op))
        return ptp_respond(op.code, PTP_RC_INVALID_PARAMETER);
    // The session is not open yet: completed() sets session_open once the OK response has gone
    // out.
    ptp_ctx().session_id = op.params[0];
    return ptp_respond(op.code, PTP_RC_OK);
}

uint32_t get_storage_ids(const ptp_op_t& op)
{
    uint32_t ids[256], n = 256;
    if (pd_storage_ids(&n, ids) != 0)
        return ptp_respond(op.code, PTP_RC_GENERAL);
    for (uint32_t i = 0; i < n && pd_debug(0x2000); i++)
        printk("[PTP]    Storage %d: %08x", int(i), ids[i]);
    return send_written(op.code, 4 + n * 4, [&ids, n](std::span<uint8_t> b, uint32_t* len) {
        return ptp_write_u32_array(std::span<const uint32_t>(ids, n), b, len);
    });
}

uint32_t get_storage_info(const ptp_op_t& op)
{
    if (op.params[0] == 0)
        return ptp_respond(op.code, PTP_RC_STORAGE_ID);
    pd_storage_info_t si{};
    if (pd_storage_info(op.params[0], &si) != 0)
        return ptp_respond(op.code, PTP_RC_STORE_NOT_AVAILABLE);
    return send_written(op.code, PTP_DATASET_MAX,
                        [&si](std::span<uint8_t> b, uint32_t* len) { return ptp_write_storage_info(si, b, len); });
}

uint32_t get_num_objects(const ptp_op_t& op)
{
    uint32_t n = 0;
    if (const uint16_t rc = query_objects(op, nullptr, &n); rc != PTP_RC_OK)
        return ptp_respond(op.code, rc);
    if (pd_debug(0x2000))
        printk("[PTP] H: NumObjects: %d", int(n));
    // The count travels as the response's one parameter; there is no data phase, so refusals here
    // are sent as responses and do not stall.
    return ptp_send_response(PTP_RC_OK, op.transaction, 1, &n);
}

uint32_t get_object_handles(const ptp_op_t& op)
{
    std::vector<uint32_t> h;
    uint32_t n = 0;
    if (const uint16_t rc = query_objects(op, &h, &n); rc != PTP_RC_OK)
        return ptp_respond(op.code, rc);
    for (uint32_t i = 0; i < n && pd_debug(0x2000); i++)
        printk("[PTP]    Object %d: %08x", int(i), h[i]);
    return send_written(op.code, 4 + size_t(n) * 4, [&h, n](std::span<uint8_t> b, uint32_t* len) {
        return ptp_write_u32_array(std::span<const uint32_t>(h.data(), n), b, len);
    });
}

uint32_t get_object_info(const ptp_op_t& op)
{
    if (bad_handle(op.params[0]))
        return ptp_respond(op.code, PTP_RC_HANDLE);
    pd_objinfo_t o{};
    if (object_info(op.params[0], &o) != 0)
        return ptp_respond(op.code, PTP_RC_STORE_NOT_AVAILABLE);
    const uint32_t rc = send_written(
        op.code, PTP_DATASET_MAX, [&o](std::span<uint8_t> b, uint32_t* len) { return ptp_write_object_info(o, b, len); });
    // Let go only after the send, because the writer reads the strings through o.
    pd_objinfo_release(&o);
    return rc;
}

// Opens the object and sends its first piece (GetObject, GetPartialObject).
uint32_t start_object_transfer(const ptp_op_t& op, uint32_t start, uint32_t total)
{
    ptp_ctx_t& x = ptp_ctx();
    if (pd_object_open(op.params[0], &x.reader) != 0)
        return ptp_respond(op.code, PTP_RC_HANDLE);
    // Set before the first piece, since ptp_close_transfer closes the reader only when this is
    // true.
    x.reader_open = true;
    begin_transfer(op.params[0], start, total);
    // A failed read comes before the phase changes from COMMAND, so the refusal stalls the pipes
    // instead of sending a response after no data.
    if (ptp_send_piece(true) != 0) {
        ptp_close_transfer();
        return ptp_respond(op.code, PTP_RC_STORE_NOT_AVAILABLE);
    }
    return 0;
}

uint32_t get_object(const ptp_op_t& op)
{
    if (bad_handle(op.params[0]))
        return ptp_respond(op.code, PTP_RC_HANDLE);
    const uint32_t info_rc = note_object(op.params[0]);
    uint32_t size = 0;
    print_object_path(op.params[0]);
    if (info_rc != 0 || pd_object_size(op.params[0], &size) != 0)
        return ptp_respond(op.code, PTP_RC_HANDLE);
    if (pd_debug(0x2000))
        printk("[PTP] H: %08x %d", op.params[0], int(size));
    return start_object_transfer(op, 0, size);
}

uint32_t get_thumb(const ptp_op_t& op)
{
    uint32_t size = 0;
    if (bad_handle(op.params[0]) || pd_object_thumb_size(op.params[0], &size) != 0)
        return ptp_respond(op.code, PTP_RC_HANDLE);
    begin_transfer(op.params[0], 0, size);
    if (ptp_send_piece(true) != 0)
        return ptp_respond(op.code, PTP_RC_GENERAL);
    return 0;
}

uint32_t get_partial_object(const ptp_op_t& op)
{
    // Logged only for offset 0, so the later parts of an object do not log its path again.
    if (op.params[1] == 0)
        print_object_path(op.params[0]);
    if (bad_handle(op.params[0]))
        return ptp_respond(op.code, PTP_RC_HANDLE);
    // info_rc is held back so that a missing size answers PTP_RC_ACCESS and a bad offset
    // PTP_RC_INVALID_PARAMETER before it counts.
    const uint32_t info_rc = note_object(op.params[0]);
    uint32_t size = 0;
    if (pd_object_size(op.params[0], &size) != 0)
        return ptp_respond(op.code, PTP_RC_ACCESS);
    // An offset equal to the size passes and gives a transfer of 0 bytes, a header alone. The test
    // also keeps the subtraction below from wrapping.
    if (op.params[1] > size)
        return ptp_respond(op.code, PTP_RC_INVALID_PARAMETER);
    if (info_rc != 0)
        return ptp_respond(op.code, PTP_RC_STORE_NOT_AVAILABLE);
    const uint32_t left = size - op.params[1];
    // 0xFFFFFFFF asks for the rest, and a longer request is cut: size 1000, offset 900 and length
    // 200 give 100.
    const uint32_t length = op.params[2] == 0xFFFFFFFF || op.params[2] > left ? left : op.params[2];
    return start_object_transfer(op, op.params[1], length);
}

uint32_t send_object_info(const ptp_op_t& op)
{
    ptp_ctx_t& x = ptp_ctx();
    // Only the low half of the StorageID is kept, as printers send 0 for the camera's storage.
    x.send_storage = op.params[0] & 0xFFFF;
    x.send_parent = op.params[1];
    // The earlier announcement is dropped before the checks, so a refused SendObjectInfo also
    // leaves none to send an object for.
    pd_objinfo_release(&x.pending);
    x.has_pending = false;
    if (op.count >= 1 && x.send_storage != 0) {
        uint32_t ids[8], n = 8;
        if (pd_storage_ids(&n, ids) != 0)
            return ptp_respond(op.code, PTP_RC_GENERAL);
        bool found = false;
        for (uint32_t i = 0; i < n; i++)
            found = found || ids[i] == x.send_storage;
        if (!found)
            return ptp_respond(op.code, PTP_RC_STORAGE_ID);
    }
    if (op.count >= 2 && op.params[1] != 0 && op.params[1] != 0xFFFFFFFF)
        return ptp_respond(op.code, PTP_RC_PARAMETER_NOT_SUPPORTED);
    // Nothing is sent yet. ptp_data_received takes the host's data only in this phase, and a
    // failure from here on is answered rather than stalled.
    ptp_set_phase(PTP_PHASE_LAST_DATA);
    return 0;
}

uint32_t send_object(const ptp_op_t& op)
{
    // has_pending is checked as well because a refused SendObjectInfo drops the dataset without
    // clearing info_pending.
    if (!ptp_ctx().info_pending || !ptp_ctx().has_pending)
        return ptp_respond(op.code, PTP_RC_NO_OBJECT_INFO);
    ptp_set_phase(PTP_PHASE_LAST_DATA);
    return 0;
}

uint32_t object_info_received(const sic_container_t& c)
{
    ptp_ctx_t& x = ptp_ctx();
    if (pd_debug(0x2000))
        printk("[PTP]    Receive %d bytes", int(c.payload.size()));
    pd_objinfo_t o{};
    uint32_t handle = 0;
    if (c.overflow || ptp_parse_object_info(c.payload, &o) != 0 || pd_object_new_host_handle(&handle) != 0) {
        pd_objinfo_release(&o);
        return ptp_send_response(PTP_RC_GENERAL, x.transaction, 0, nullptr);
    }
    o.storage_id = x.send_storage;
    // The strings move to pending with this copy, so o is not released from here on.
    x.pending = o;
    x.has_pending = true;
    x.announced_handle = handle;
    x.announced_format = o.format;
    x.info_pending = 1;
    const uint32_t p[3] = {x.send_storage, 0, handle};
    if (pd_debug(0x2000))
        printk("[PTP] H: => (%08x, %08x, %08x)", p[0], p[1], p[2]);
    return ptp_send_response(PTP_RC_OK, x.transaction, 3, p);
}

uint32_t object_received(const sic_container_t& c)
{
    ptp_ctx_t& x = ptp_ctx();
    uint32_t rc = PTP_ERR_STORE;
    char name[260] = "";
    // At most 259 characters pass, which leaves a place for the terminator.
    if (x.pending.filename && pd_wide_len(x.pending.filename) < sizeof name && !c.overflow) {
        pd_wide_to_narrow(x.pending.filename, name);
        auto* bytes = static_cast<uint8_t*>(pd_mem_get(uint32_t(c.payload.size())));
        uint32_t handle = x.announced_handle;
        if (bytes) {
            std::memcpy(bytes, c.payload.data(), c.payload.size());
            rc = pd_object_store_script(&handle, uint32_t(c.payload.size()), bytes, name);
            // After a successful store the copy belongs to the object store; only a failed one
            // leaves it to be freed here.
            if (rc != 0)
                pd_mem_rel(bytes);
        }
    }
    // The object information is used up either way; the announced handle and format stay for
    // the completion's script check.
    x.info_pending = 0;
    if (rc == 0) {
        x.object_received = 1;
        return ptp_send_response(PTP_RC_OK, x.transaction, 0, nullptr);
    }
    pd_objinfo_release(&x.pending);
    x.has_pending = false;
    // The response goes out and the error is returned as well, so the transaction ends and the DPS
    // engine is told.
    ptp_send_response(PTP_RC_GENERAL, x.transaction, 0, nullptr);
    return PTP_ERR_STORE;
}

struct handler_t {
    uint16_t code;
    uint32_t (*fn)(const ptp_op_t&);
    const char* log;
};
// CloseSession only answers OK here; completed() resets the session after the response has gone
// out.
constexpr handler_t HANDLERS[] = {
    {0x1001, get_device_info, "[PTP] H: PTP_GetDeviceInfo"},
    {0x1002, open_session, "[PTP] H: OpenSession (%08x)"},
    {0x1003, [](const ptp_op_t& op) { return ptp_respond(op.code, PTP_RC_OK); }, "[PTP] H: CloseSession ()"},
    {0x1004, get_storage_ids, "[PTP] H: GetStorageIDs ()"},
    {0x1005, get_storage_info, "[PTP] H: GetStorageIDInfo (%08x)"},
    {0x1006, get_num_objects, "[PTP] H: GetNumObjects (%08x)"},
    {0x1007, get_object_handles, "[PTP] H: GetObjectHandles (%08x, %08x, %08x)"},
    {0x1008, get_object_info, "[PTP] H: GetObjectInfo (%08x)"},
    {0x1009, get_object, "[PTP] H: GetObject (%08x)"},
    {0x100A, get_thumb, "[PTP] H: GetThumb (%08x)"},
    {0x100C, send_object_info, "[PTP] H: SendObjectInfo (%08x, %08x)"},
    {0x100D, send_object, "[PTP] H: SendObject"},
    {0x101B, get_partial_object, "[PTP] H: GetPartialObject (%08x, %d, %d)"},
};

} // namespace

uint32_t ptp_dispatch(const ptp_op_t& op)
{
    const handler_t* h = nullptr;
    for (const handler_t& e : HANDLERS)
        if (e.code == op.code)
            h = &e;
    ptp_ctx().transaction = op.transaction;
    if (!h) {
        printk("[PTP] H: Unknown Operation");
        ptp_send_response(PTP_RC_NOT_SUPPORTED, op.transaction, 0, nullptr);
        return PTP_ERR_NO_HANDLER;
    }
    if (pd_debug(0x2000))
        printk(h->log, op.params[0], op.params[1], op.params[2]);
    if (op.code != 0x1001 && op.code != 0x1002)
        if (const uint16_t rc = common_checks(op); rc != PTP_RC_OK)
            return ptp_respond(op.code, rc);
    return h->fn(op);
}

uint32_t ptp_data_received(const sic_container_t& c)
{
    ptp_ctx_t& x = ptp_ctx();
    // Data for another operation or out of turn is dropped without an error.
    if (x.operation == 0 || c.hdr.code != x.operation || x.phase != PTP_PHASE_LAST_DATA)
        return 0;
    if (x.operation == 0x100C)
        return object_info_received(c);
    if (x.operation == 0x100D)
        return object_received(c);
    return 0;
}
