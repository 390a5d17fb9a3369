// The responder context shared by the core and the operation handlers.
#pragma once

#include <cstdint>

#include "src/usb/pd_storage.h"
#include "src/usb/ptp_responder.h"

enum ptp_phase_t : uint32_t {
    PTP_PHASE_INITIAL = 0,
    PTP_PHASE_IDLE = 1,
    PTP_PHASE_COMMAND = 2,
    PTP_PHASE_LAST_DATA = 3,
    PTP_PHASE_RESPONSE = 4,
    PTP_PHASE_RESET = 6,
    PTP_PHASE_GET_OBJECT = 7,
    PTP_PHASE_GET_THUMB = 8,
    PTP_PHASE_GET_PARTIAL = 9,
};

struct ptp_op_t {
    uint16_t code;
    uint32_t transaction;
    uint32_t count;
    uint32_t params[5];
};

struct ptp_ctx_t {
    uint16_t operation;
    uint16_t response;
    uint16_t sent_code;          // the response code last handed to the transport
    uint32_t session_id;
    uint32_t transaction;
    uint32_t phase;
    uint32_t session_open;
    uint32_t announced_handle;
    uint16_t announced_format;
    uint32_t info_pending;
    uint32_t object_received;
    uint32_t send_storage, send_parent;
    pd_objinfo_t pending;        // the last SendObjectInfo's dataset
    bool has_pending;
    uint32_t read_handle;
    uint16_t read_format;
    // A data phase going out in pieces.
    uint32_t xfer_handle;
    pd_reader_t reader;
    bool reader_open;
    uint32_t xfer_start, xfer_total, xfer_sent, xfer_reported;
    bool deferred;
    sic_container_t deferred_cmd;
    uint8_t deferred_params[20];
    uint32_t dps_mode;
    ptp_port_t port;
};

ptp_ctx_t& ptp_ctx();
void ptp_set_phase(uint32_t phase);
void ptp_close_transfer();
void ptp_clear_transaction();
uint32_t ptp_send_response(uint16_t code, uint32_t transaction, uint32_t count, const uint32_t* params);
uint32_t ptp_respond(uint16_t operation, uint16_t code);
// A whole dataset as one Data container, then the response after its completion.
uint32_t ptp_send_dataset(std::span<const uint8_t> bytes);
// Sends the next piece of the object transfer; with first the piece carries the header.
uint32_t ptp_send_piece(bool first);
void ptp_notify(uint32_t message, uint32_t value);

// The operation handlers.
uint32_t ptp_dispatch(const ptp_op_t& op);
uint32_t ptp_data_received(const sic_container_t& c);
