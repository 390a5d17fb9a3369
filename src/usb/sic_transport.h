// The still-image class transport: the still-image function's descriptors and start, and the
// tasks that carry PTP containers between the USB framework and the PTP task "PD_PTP".
#pragma once

#include <cstdint>

#include "src/usb/ptp_dataset.h"

// Transport messages to the PTP task (slot 3).
inline constexpr uint32_t TRS_DATA_RECV = 0x3003, TRS_DATA_SEND_COMPLETE = 0x3004, TRS_EVENT_SEND_COMPLETE = 0x3005,
                          TRS_DEVICE_CONNECT = 0x3006, TRS_DEVICE_DISCONNECT = 0x3007, TRS_ERROR = 0x3008,
                          TRS_TRANS_DEPEND = 0x3009, TRS_ERROR_SEND_OPE = 0x300A;
// To the senders: slot 5 data and control answers, slot 6 events.
inline constexpr uint32_t TRS_SEND_DATA = 0x3000, TRS_SEND_EVENT = 0x3001, TRS_SEND_CONTROL = 0x3002;

inline constexpr uint32_t SIC_ERR_MISSING = 0x08000003, SIC_ERR_NOT_ATTACHED = 0x08000401,
                          SIC_ERR_RECV = 0x08000500, SIC_ERR_ZLP = 0x08000502, SIC_ERR_SHORT = 0x0800051A,
                          SIC_ERR_FLAG = 0x08000522, SIC_ERR_MEMORY = 0x08100002, SIC_ERR_TASK = 0x0810070B;

// A container the bulk-out receiver rebuilt (body of TRS_DATA_RECV); the data is the body's.
struct sic_recv_t {
    sic_container_hdr_t hdr;
    uint32_t length;  // bytes kept after the header
    bool overflow;    // the data phase was larger than the store: drained, not kept
    uint8_t* data;    // null when none
};

// A write for a sender (TRS_SEND_DATA, TRS_SEND_EVENT, TRS_SEND_CONTROL): an optional header and
// the bytes, one transfer; end marks the last piece of a data phase.
struct sic_send_req_t {
    bool has_hdr;
    sic_container_hdr_t hdr;
    uint32_t length;
    bool end;
    uint8_t* data;
};

// A class request for the responder (TRS_TRANS_DEPEND): kind 0 class request (code 0 CancelReq ...
// 3 GetDevStatus, -1 other), kind 1 bus event (0x10 suspend).
struct sic_class_req_t {
    uint32_t kind;
    int32_t code;
    uint16_t w_length;
    uint8_t data[6];
};

uint32_t SIC_Start();
uint32_t SIC_Stop();
// The responder's port: one piece of a Data or Response container, an Event, the stall of both
// bulk pipes after a failed data phase, and the class requests' answers.
uint32_t sic_post_send(const sic_container_hdr_t* hdr, const uint8_t* bytes, uint32_t length, bool end, bool event);
void sic_stall_bulk();
void sic_handle_class_request(const sic_class_req_t& r, uint16_t response_code);

// The class table's still-image row (class 4): the framework with the still-image descriptors and
// the print client as its class driver.
int sic_class_start();
int sic_class_stop();
