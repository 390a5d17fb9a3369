// The PTP responder core: phases, the container dispatch, send completions, cancel and events.
#include "src/usb/ptp_responder.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/usb/ptp_internal.h"

namespace {

// Drives one PTP transaction at a time through the phases kept in g_ctx, the state shared with the
// operation handlers. A container from the host enters by ptp_on_container; a command goes through
// command() to ptp_dispatch, which sends data or a response by the port's callbacks. Each
// completed send comes back to ptp_on_send_complete, which sends the next piece, follows the last
// data with the response, or calls completed() to apply the session changes and notify the DPS
// engine. ptp_responder_start must come first, as it sets the port; a disconnect blocks the work
// until ptp_on_connect.
ptp_ctx_t g_ctx{};

constexpr uint16_t EVENT_CANCEL = 0x4001;

// Operations with a data phase: a refusal before their data went out stalls the bulk pipes.
constexpr uint16_t DATA_PHASE_OPS[] = {0x1001, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A, 0x101B, 0x100C, 0x100D};

struct dps_event_t {
    uint32_t request;
    uint16_t event;
    const char* name;
};
constexpr dps_event_t DPS_EVENTS[] = {
    {0x1001, 0x4002, "ObjectAdded"},       {0x1002, 0x4003, "ObjectRemoved"},
    {0x1003, 0x4009, "RequestObjectTransfer"}, {0x1004, 0x4007, "ObjectInfoChanged"},
    {0x1005, 0x4004, "StoreAdded"},        {0x1006, 0x4005, "StoreRemoved"},
};

void reset_context()
{
    ptp_ctx_t& c = g_ctx;
    c.operation = 0;
    c.response = PTP_RC_OK;
    c.session_id = 0xFFFFFFFF;
    c.transaction = 0;
    // Written directly because ptp_set_phase would not leave PTP_PHASE_RESET for this phase.
    c.phase = PTP_PHASE_INITIAL;
    c.session_open = 0;
    c.deferred = false;
}

bool has_data_phase(uint16_t op)
{
    for (uint16_t o : DATA_PHASE_OPS)
        if (o == op)
            return true;
    return false;
}

void end_transaction()
{
    ptp_close_transfer();
    ptp_clear_transaction();
    g_ctx.operation = 0;
}

// A command in phase 4 waits for the response's completion; one is kept.
void defer(const sic_container_t& c)
{
    g_ctx.deferred = true;
    // This copies only the view of the payload, so the parameter bytes are copied too, at most 20
    // for five parameters, and the view is pointed at the copy.
    g_ctx.deferred_cmd = c;
    const size_t n = c.payload.size() < sizeof g_ctx.deferred_params ? c.payload.size() : sizeof g_ctx.deferred_params;
    std::memcpy(g_ctx.deferred_params, c.payload.data(), n);
    g_ctx.deferred_cmd.payload = std::span<const uint8_t>(g_ctx.deferred_params, n);
}

uint32_t command(const sic_container_t& c)
{
    ptp_ctx_t& x = g_ctx;
    // Only a command that arrives while the response is going out can wait, and just one; any
    // other returns an error, on which ptp_on_container also ends the running transaction.
    if (x.operation != 0) {
        if (x.phase == PTP_PHASE_RESPONSE && !x.deferred) {
            defer(c);
            return 0;
        }
        return PTP_ERR_BUSY;
    }
    x.deferred = false;
    // A payload of 12 bytes gives count 3; parameters not sent stay 0, which the handlers rely on.
    ptp_op_t op{c.hdr.code, c.hdr.transaction, uint32_t(c.payload.size() / 4), {}};
    for (uint32_t i = 0; i < op.count && i < 5; i++)
        op.params[i] = uint32_t(c.payload[i * 4]) | uint32_t(c.payload[i * 4 + 1]) << 8 |
                       uint32_t(c.payload[i * 4 + 2]) << 16 | uint32_t(c.payload[i * 4 + 3]) << 24;
    x.transaction = op.transaction;
    if (op.code < 0x1001 || op.code > 0x101C) {
        x.operation = op.code;
        ptp_send_response(PTP_RC_NOT_SUPPORTED, op.transaction, 0, nullptr);
        return PTP_ERR_NO_HANDLER;
    }
    x.operation = op.code;
    // Set before the dispatch, so that a refusal counts as coming before the data phase and
    // ptp_respond can stall.
    ptp_set_phase(PTP_PHASE_COMMAND);
    const uint32_t rc = ptp_dispatch(op);
    if (rc != 0)
        printk("[PTP] errCode: %08x", rc);
    return rc;
}

// The transaction's last send completed: its effects on the session and the DPS engine.
uint32_t completed()
{
    ptp_ctx_t& x = g_ctx;
    ptp_set_phase(PTP_PHASE_IDLE);
    // Only a transaction answered OK changes the session or tells the DPS engine.
    const uint16_t op = x.sent_code == PTP_RC_OK ? x.operation : 0;
    // Cleared before the deferred command runs, which would otherwise find a transaction still
    // open.
    x.operation = 0;
    switch (op) {
    case 0x1002:
        x.session_open = 1;
        ptp_notify(PTP_TO_DPS_INFO, PTP_INFO_OPEN_SESSION);
        break;
    case 0x1003:
        ptp_full_reset();
        ptp_set_phase(PTP_PHASE_IDLE);
        ptp_notify(PTP_TO_DPS_INFO, PTP_INFO_CLOSE_SESSION);
        break;
    case 0x1009:
    case 0x101B:
        if (x.read_format == 0x3002)
            ptp_notify(PTP_TO_DPS_SCRIPT_SEND, x.read_handle);
        break;
    case 0x100C:
    case 0x100D:
        if (x.announced_format != 0x3002 || !x.has_pending)
            break;
        // Until discovery only the announced name counts, so HDISCVRY.DPS is recognized as soon as
        // SendObjectInfo completes. After it, a script is reported once its bytes are stored.
        if (x.dps_mode == 0) {
            char name[260] = "";
            if (pd_wide_len(x.pending.filename) < sizeof name)
                pd_wide_to_narrow(x.pending.filename, name);
            if (std::strcmp(name, "HDISCVRY.DPS") == 0) {
                ptp_notify(PTP_TO_DPS_INFO, PTP_INFO_DISCOVERY);
                x.dps_mode = 1;
                ptp_clear_transaction();
            }
        } else if (x.object_received) {
            ptp_notify(PTP_TO_DPS_SCRIPT_RECEIVE, x.announced_handle);
            // Clears object_received and the format, so the same script is not reported twice.
            ptp_clear_transaction();
        }
        break;
    default:
        break;
    }
    if (x.deferred) {
        x.deferred = false;
        const sic_container_t c = x.deferred_cmd;
        return command(c);
    }
    return 0;
}

} // namespace

ptp_ctx_t& ptp_ctx() { return g_ctx; }

// PTP_PHASE_RESET is left only for IDLE, so a late phase change from a send or a handler has no
// effect after a disconnect.
void ptp_set_phase(uint32_t phase)
{
    if (g_ctx.phase == PTP_PHASE_RESET && phase != PTP_PHASE_IDLE)
        return;
    g_ctx.phase = phase;
}

void ptp_close_transfer()
{
    ptp_ctx_t& x = g_ctx;
    // If the close fails, reader_open and the transfer stay as they are, so a later call tries
    // again.
    if (x.reader_open && pd_object_close(&x.reader) != 0)
        return;
    x.reader_open = false;
    // xfer_reported is kept: the last piece closes the transfer, and the GetPartialObject response
    // sent afterwards still needs the byte count.
    x.xfer_handle = x.xfer_start = x.xfer_total = x.xfer_sent = 0;
}

void ptp_clear_transaction()
{
    ptp_ctx_t& x = g_ctx;
    pd_objinfo_release(&x.pending);
    x.pending = {};
    x.has_pending = false;
    x.announced_handle = 0;
    x.announced_format = 0;
    x.info_pending = 0;
    x.object_received = 0;
    x.read_handle = 0;
    x.read_format = 0;
    x.xfer_start = x.xfer_total = x.xfer_sent = x.xfer_reported = 0;
}

void ptp_notify(uint32_t message, uint32_t value)
{
    if (g_ctx.port.notify)
        g_ctx.port.notify(g_ctx.port.ctx, message, value);
}

void ptp_responder_start(const ptp_port_t& port)
{
    g_ctx.port = port;
    ptp_full_reset();
}

void ptp_full_reset()
{
    ptp_close_transfer();
    ptp_clear_transaction();
    reset_context();
    g_ctx.dps_mode = 0;
}

void ptp_on_connect()
{
    ptp_set_phase(PTP_PHASE_IDLE);
    ptp_notify(PTP_TO_DPS_INFO, PTP_INFO_ATTACH);
}

void ptp_on_disconnect()
{
    ptp_full_reset();
    // From here containers and completions get PTP_ERR_RESET until ptp_on_connect or a new start.
    g_ctx.phase = PTP_PHASE_RESET;
    ptp_notify(PTP_TO_DPS_INFO, PTP_INFO_DETACH);
}

uint32_t ptp_send_response(uint16_t code, uint32_t transaction, uint32_t count, const uint32_t* params)
{
    ptp_set_phase(PTP_PHASE_RESPONSE);
    g_ctx.sent_code = code;
    uint8_t b[20] = {};
    for (uint32_t i = 0; i < count && i < 5; i++)
        for (int k = 0; k < 4; k++)
            b[i * 4 + k] = uint8_t(params[i] >> (8 * k));
    // One parameter makes a length of 16. count must not exceed 5, since b holds 20 bytes.
    const sic_container_hdr_t h{SIC_HDR_BYTES + count * 4, 3, code, transaction};
    return g_ctx.port.send ? g_ctx.port.send(g_ctx.port.ctx, &h, std::span<const uint8_t>(b, count * 4), true) : 0;
}

uint32_t ptp_respond(uint16_t operation, uint16_t code)
{
    ptp_ctx_t& x = g_ctx;
    x.response = code;
    // In LAST_DATA the data phase has begun, so a failure then goes out as a normal response.
    if (has_data_phase(operation) && code != PTP_RC_OK && x.phase != PTP_PHASE_LAST_DATA) {
        if (x.port.stall)
            x.port.stall(x.port.ctx);
        // The stall ends the transaction: the host learns the code from the device status, and
        // the next command is taken as a new one.
        ptp_set_phase(PTP_PHASE_IDLE);
        end_transaction();
        return PTP_ERR_STALLED;
    }
    const uint32_t param = x.xfer_reported;
    return ptp_send_response(code, x.transaction, operation == 0x101B && code == PTP_RC_OK ? 1 : 0, &param);
}

uint32_t ptp_send_dataset(std::span<const uint8_t> bytes)
{
    ptp_set_phase(PTP_PHASE_LAST_DATA);
    const sic_container_hdr_t h{SIC_HDR_BYTES + uint32_t(bytes.size()), 2, g_ctx.operation, g_ctx.transaction};
    return g_ctx.port.send ? g_ctx.port.send(g_ctx.port.ctx, &h, bytes, true) : 0;
}

uint32_t ptp_send_piece(bool first)
{
    ptp_ctx_t& x = g_ctx;
    const uint32_t left = x.xfer_total - x.xfer_sent;
    const uint32_t room = first ? PTP_PIECE_BYTES - SIC_HDR_BYTES : PTP_PIECE_BYTES;
    const uint32_t want = left < room ? left : room;
    // An empty transfer still asks for one byte, so a null result means no memory and not a size
    // of 0.
    auto* buf = static_cast<uint8_t*>(pd_mem_get(want ? want : 1));
    if (!buf)
        return PTP_ERR_NO_MEMORY;
    uint32_t got = 0;
    uint32_t rc = 0;
    if (want) {
        if (x.operation == 0x100A) {
            got = want;
            rc = pd_object_thumb_read(x.xfer_handle, x.xfer_start + x.xfer_sent, &got, buf);
        } else {
            rc = pd_object_read(&x.reader, x.xfer_start + x.xfer_sent, want, buf, &got);
        }
        // A read that brings nothing before the end is a failed read.
        if (rc == 0 && got == 0)
            rc = PD_STRG_OPEN;
    }
    if (rc != 0) {
        pd_mem_rel(buf);
        return rc;
    }
    // Counts what was read, not what was wanted, so the next piece continues right after a short
    // read.
    x.xfer_sent += got;
    x.xfer_reported = x.xfer_sent;
    const bool last = x.xfer_sent >= x.xfer_total;
    const uint32_t more = x.operation == 0x1009 ? PTP_PHASE_GET_OBJECT
                          : x.operation == 0x100A ? PTP_PHASE_GET_THUMB : PTP_PHASE_GET_PARTIAL;
    ptp_set_phase(last ? PTP_PHASE_LAST_DATA : more);
    // The length covers the whole transfer, since later pieces follow without a header: 5000 bytes
    // announce 5012 whatever the first piece holds.
    const sic_container_hdr_t h{SIC_HDR_BYTES + x.xfer_total, 2, x.operation, x.transaction};
    rc = x.port.send ? x.port.send(x.port.ctx, first ? &h : nullptr, std::span<const uint8_t>(buf, got), last) : 0;
    pd_mem_rel(buf);
    if (last)
        ptp_close_transfer();
    return rc;
}

uint32_t ptp_on_container(const sic_container_t& c)
{
    if (g_ctx.phase == PTP_PHASE_RESET) {
        ptp_full_reset();
        g_ctx.phase = PTP_PHASE_RESET;
        return PTP_ERR_RESET;
    }
    uint32_t rc = 0;
    switch (c.hdr.type) {
    case 1:
        rc = command(c);
        break;
    case 2:
        rc = ptp_data_received(c);
        break;
    case 4:
        // Returns past the failure handling below, so an unknown event does not end the running
        // transaction.
        if (c.hdr.code != EVENT_CANCEL)
            return PTP_ERR_EVENT;
        ptp_on_cancel();
        break;
    default:
        break;
    }
    if (rc != 0) {
        // The message failed: the transaction ends without a response, the DPS engine hears of it.
        end_transaction();
        ptp_notify(PTP_TO_DPS_ERROR, rc);
    }
    return rc;
}

uint32_t ptp_on_send_complete()
{
    ptp_ctx_t& x = g_ctx;
    switch (x.phase) {
    case PTP_PHASE_LAST_DATA: {
        const uint32_t param = x.xfer_reported;
        return ptp_send_response(PTP_RC_OK, x.transaction, x.operation == 0x101B ? 1 : 0, &param);
    }
    case PTP_PHASE_RESPONSE:
        return completed();
    case PTP_PHASE_RESET:
        ptp_full_reset();
        x.phase = PTP_PHASE_RESET;
        return PTP_ERR_RESET;
    case PTP_PHASE_GET_OBJECT:
    case PTP_PHASE_GET_THUMB:
    case PTP_PHASE_GET_PARTIAL:
        // The header has already gone out, so a failure here ends in a response instead of a
        // stall.
        if (ptp_send_piece(false) != 0) {
            ptp_close_transfer();
            return ptp_send_response(PTP_RC_GENERAL, x.transaction, 0, nullptr);
        }
        return 0;
    case PTP_PHASE_INITIAL:
    case PTP_PHASE_IDLE:
    case PTP_PHASE_COMMAND:
    case 5:
        // A completion is not expected in these phases; the whole state is reset, the session
        // included.
        ptp_full_reset();
        ptp_set_phase(PTP_PHASE_IDLE);
        return PTP_ERR_SEND_COMPLETE;
    default:
        return PTP_ERR_PHASE;
    }
}

void ptp_on_cancel()
{
    if (g_ctx.operation == 0)
        return;
    end_transaction();
    ptp_set_phase(PTP_PHASE_IDLE);
}

uint32_t ptp_send_dps_event(uint32_t request, uint32_t handle)
{
    const dps_event_t* e = nullptr;
    for (const dps_event_t& d : DPS_EVENTS)
        if (d.request == request)
            e = &d;
    if (!e) {
        printk("[PTP] Unknown Event");
        return PTP_ERR_EVENT_REQ;
    }
    // Without a session the event is dropped and reported as success; an unknown request fails
    // either way.
    if (!g_ctx.session_open)
        return 0;
    const bool trace = pd_debug(0x2000);
    if (trace)
        printk("[PTP] D: %s (%08x)", e->name, handle);
    const uint8_t p[4] = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16), uint8_t(handle >> 24)};
    // An event belongs to no transaction, hence 0xFFFFFFFF; the handle makes the length 16.
    const sic_container_hdr_t h{SIC_HDR_BYTES + 4, 4, e->event, 0xFFFFFFFF};
    const uint32_t rc = g_ctx.port.event ? g_ctx.port.event(g_ctx.port.ctx, h, std::span<const uint8_t>(p, 4)) : 0;
    if (trace)
        printk("[PTP] D: %s END", e->name);
    return rc;
}

uint32_t ptp_on_transport_error(const char* message, uint32_t error)
{
    if (pd_debug(0x2000))
        printk("[PTP] %s => error = 0x%08x", message, error);
    // No response is sent and the phase stays; the error goes to the DPS engine and back to the
    // caller.
    end_transaction();
    ptp_notify(PTP_TO_DPS_ERROR, error);
    return error;
}

// The events are only named and logged; the responder's state does not change, and an unknown one
// is an error.
uint32_t ptp_on_bus_event(uint32_t event)
{
    const char* name = event == 0x10 ? "Suspend" : event == 0x11 ? "Resume" : event == 0x12 ? "BusReset" : nullptr;
    if (pd_debug(0x2000))
        printk("[PTP] USB: %s", name ? name : "UNKNOWN");
    return name ? 0 : PTP_ERR_BUS_EVENT;
}

// The last code passed to ptp_respond; it survives a stall, so it can still be reported, and
// ptp_response_reported sets it back to OK.
uint16_t ptp_response_code() { return g_ctx.response; }
void ptp_response_reported() { g_ctx.response = PTP_RC_OK; }
bool ptp_session_open() { return g_ctx.session_open != 0; }
