// The PTP responder: one transaction at a time (command, optional data phase, response) for the
// printer, the initiator. It takes what the still-image transport received and its send
// completions, answers through the port it was given, and tells the DPS engine what the printer
// did. The task that owns it ("PD_PTP") calls these one message at a time.
//
// Results are 0 or a responder error (0x10xxxxxx) that the owner reports to the DPS engine.
#pragma once

#include <cstdint>
#include <span>

#include "src/usb/sic_rx.h"

// Responder errors.
inline constexpr uint32_t PTP_ERR_MISSING = 0x10000003, PTP_ERR_PHASE = 0x10000400, PTP_ERR_RESET = 0x10000401,
                          PTP_ERR_EVENT = 0x10000402, PTP_ERR_STORE = 0x10000403, PTP_ERR_STALLED = 0x10000404,
                          PTP_ERR_BUSY = 0x10000406, PTP_ERR_NO_HANDLER = 0x10000407,
                          PTP_ERR_SEND_COMPLETE = 0x10000408, PTP_ERR_EVENT_REQ = 0x10000409,
                          PTP_ERR_BUS_EVENT = 0x1000040B;

// PTP response codes.
inline constexpr uint16_t PTP_RC_OK = 0x2001, PTP_RC_GENERAL = 0x2002, PTP_RC_SESSION_NOT_OPEN = 0x2003,
                          PTP_RC_TRANSACTION = 0x2004, PTP_RC_NOT_SUPPORTED = 0x2005,
                          PTP_RC_PARAMETER_NOT_SUPPORTED = 0x2006, PTP_RC_STORAGE_ID = 0x2008,
                          PTP_RC_HANDLE = 0x2009, PTP_RC_FORMAT = 0x200B, PTP_RC_ACCESS = 0x200F,
                          PTP_RC_STORE_NOT_AVAILABLE = 0x2013, PTP_RC_NO_OBJECT_INFO = 0x2015,
                          PTP_RC_INVALID_PARAMETER = 0x201D, PTP_RC_SESSION_OPEN = 0x201E;

// Messages to the DPS engine and the PTP information codes they carry.
inline constexpr uint32_t PTP_TO_DPS_SCRIPT_SEND = 0x20000000, PTP_TO_DPS_SCRIPT_RECEIVE = 0x20000001,
                          PTP_TO_DPS_INFO = 0x20000002, PTP_TO_DPS_ERROR = 0x20000003;
inline constexpr uint32_t PTP_INFO_ATTACH = 0x2002, PTP_INFO_DETACH = 0x2003, PTP_INFO_DISCOVERY = 0x2005,
                          PTP_INFO_OPEN_SESSION = 0x2007, PTP_INFO_CLOSE_SESSION = 0x2008;

// Object data go out in transfers of at most this many bytes; the first carries the header.
inline constexpr uint32_t PTP_PIECE_BYTES = 1024;

// What the responder reaches: the transport's pipes and the DPS engine.
struct ptp_port_t {
    // One piece of a Data or Response container on bulk-in: the header with the first piece, null
    // with a continuation; end on the last piece. Its send completion comes back through
    // ptp_on_send_complete.
    uint32_t (*send)(void* ctx, const sic_container_hdr_t* hdr, std::span<const uint8_t> bytes, bool end);
    // An Event container on interrupt-in.
    uint32_t (*event)(void* ctx, const sic_container_hdr_t& hdr, std::span<const uint8_t> params);
    // Stalls both bulk endpoints after a failed data phase.
    void (*stall)(void* ctx);
    void (*notify)(void* ctx, uint32_t message, uint32_t value);
    void* ctx;
};

void ptp_responder_start(const ptp_port_t& port);
// The full reset (UIW_INITIALIZE_PTP, UIW_RESET_PTP, UIW_TERMINATE_PTP).
void ptp_full_reset();
void ptp_on_connect();
void ptp_on_disconnect();
// A container the transport rebuilt.
uint32_t ptp_on_container(const sic_container_t& c);
uint32_t ptp_on_send_complete();
// CancelReq, or the CancelTransaction event.
void ptp_on_cancel();
// An event for the DPS engine (0x1001..0x1006) with one object handle; dropped outside a session.
uint32_t ptp_send_dps_event(uint32_t request, uint32_t handle);
// A transport's error (TRS_ERROR, TRS_ERROR_SEND_OPE; message is its name): the transaction
// ends without a response and the DPS engine hears of it. Returns the error.
uint32_t ptp_on_transport_error(const char* message, uint32_t error);
// A bus event of the transport: 0x10 suspend, 0x11 resume, 0x12 bus reset; another is refused.
uint32_t ptp_on_bus_event(uint32_t event);
// The response code GetDevStatus reports; set back to OK once reported.
uint16_t ptp_response_code();
void ptp_response_reported();
bool ptp_session_open();
