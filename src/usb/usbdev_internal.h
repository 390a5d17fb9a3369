// The framework's state record, shared by its engine (usbdev_core.cpp), its standard requests
// (usbdev_std_req.cpp) and its calling surface (usbdev_api.cpp).
#pragma once

#include <cstdint>

#include "src/usb/usbdev_core.h"

namespace usbdev {

// A pipe's transfer slot: the request as it advances, and where its end is reported.
struct slot_t {
    uint8_t active;
    uint8_t* buffer;   // advances as data move
    uint32_t remaining;
    uint32_t actual;
    uint16_t flags;
    uint32_t timeout;
    ID flag;
    uint32_t pattern;
    uint8_t* status;
    uint32_t* actual_out;
};

struct pipe_timer_t {
    uint8_t active;
    uint32_t reload;
    uint32_t remaining;
};

inline constexpr int EXTRA_DESCS = 10;
struct extra_desc_t {
    uint16_t type;
    uint16_t length;
    uint8_t data[64];
};

struct msos_t {
    uint8_t enabled;
    const uint8_t* string;
    const uint8_t* compat;
    uint32_t compat_len;
    const uint8_t* props;
    uint32_t props_len;
};

inline constexpr uint32_t Q1_SIZE = 1024, Q2_SIZE = 32;
inline constexpr uint8_t EV_NONE = 0x1d;
struct q2_entry_t {
    uint8_t code;
    uintptr_t p1, p2;
};

// Request-completion bits.
enum : FLGPTN { RC_ABORT = 0x01, RC_STATE = 0x02, RC_WAKEUP = 0x04, RC_FLUSH = 0x08, RC_STALL = 0x10, RC_STOP = 0x20, RC_CONFIG = 0x40 };

struct state_t {
    uint8_t setup[8];
    uint8_t config;
    uint8_t alt[3];
    uint16_t dev_state;
    slot_t slot[8];
    pipe_timer_t timer[8];
    uint16_t active_timers;
    usb_cb_fn cb[USB_CB_SLOTS];
    uint8_t data_stage;
    uint8_t kind; // 1 standard, 2 class, 3 vendor
    uint16_t status_word;
    uint16_t halt[8];
    const uint8_t* set[8];
    extra_desc_t extra[EXTRA_DESCS];
    msos_t msos;
    ID drv_tsk, alarm_tsk, pipe_sem[8], req_sem, flg_wake, flg_alarm, flg_xfer, flg_req, cyc;
    uint8_t q1[Q1_SIZE];
    uint32_t q1_w, q1_r;
    q2_entry_t q2[Q2_SIZE];
    uint32_t q2_w, q2_r;
    uint8_t running;
    uint8_t initialised;
    const uint8_t* const* list;
    uint8_t reply[8]; // short replies built by the framework (GET_STATUS, GET_CONFIGURATION ...)
};
state_t& st();

// Standard requests (usbdev_std_req.cpp).
int sort_descriptors(const uint8_t* const* list);
// Handles the setup packet in the state record: 0, or 1 when stalled as unsupported.
int handle_setup();
// The hardware took SET_CONFIGURATION / SET_INTERFACE: applies it from the device status.
void apply_hw_set_config();
void apply_hw_set_interface();
// Starts a control read of n bytes from data (copied as it goes); a zero-length packet follows
// when zlp is set.
void control_reply(const uint8_t* data, uint32_t n, bool zlp);
// Answers a request without data stage with its zero-length status packet.
void control_ack();
// Refuses the request on the control endpoint (entries 0 and 1) and takes the next setup packet.
void control_stall();
// The callback of a framework slot, when installed.
void callback(int slot, uintptr_t arg);
// Ends every pipe's transfer with status.
void end_all(uint8_t status);

} // namespace usbdev
