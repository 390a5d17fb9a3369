// The USB device framework and the calling surface class drivers use: start and stop the
// framework with a descriptor set, register a class driver and its callbacks, move data on a pipe
// and wait for the result, abort, stall, flush, read the device state.
//
// "udc_drv_tsk" runs every hardware event and every class request one at a time; "UTMMalarmtsk"
// ends transfers whose time-out ran out. Transfer status codes (the caller's status byte):
// 1 done, 4 short packet, 8 detached, 0x10 bus reset, 0x20 aborted, 0x40 time-out.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Framework results.
inline constexpr int USB_ERR_NULL = -4331, USB_ERR_RANGE = -4332, USB_ERR_PIPE = -4598, USB_ERR_IDLE = -8407,
                     USB_ERR_BUSY = -8408, USB_ERR_KOBJ = -10437, USB_ERR_DETACHED = -13142, USB_ERR_IN_DRV = -2201,
                     USB_ERR_NO_WAKEUP = -2204;
// Transfer status codes.
inline constexpr uint8_t USB_XS_DONE = 1, USB_XS_SHORT = 4, USB_XS_DETACHED = 8, USB_XS_RESET = 0x10,
                         USB_XS_ABORTED = 0x20, USB_XS_TIMEOUT = 0x40;
// Request flags.
inline constexpr uint16_t USB_XF_TIMEOUT = 1u << 2, USB_XF_ZLP = 1u << 3;
inline constexpr uint32_t USB_DEFAULT_TIMEOUT = 30000;
// Device state bits.
inline constexpr uint16_t USB_STATE_SUSPENDED = 1u << 1, USB_STATE_ATTACHED = 1u << 2, USB_STATE_RESET_SEEN = 1u << 3,
                          USB_STATE_QUEUE_FULL = 1u << 4, USB_STATE_QUEUE_OVERFLOW = 1u << 5;

// The transfer request of USBSendWait and USBRecvWait: the caller zeroes it, fills pipe, buffer,
// length, flags and time-out, points status and actual at its own variables, and keeps it alive
// until the call returns. A receive buffer holds whole packets: the bulk pipes' buffers are
// multiples of 512 bytes.
struct usb_xfer_req_t {
    uint8_t pipe;
    uint8_t* buffer;
    uint32_t length;
    ID flag;
    uint32_t pattern;
    uint8_t* status;
    uint32_t* actual;
    uint16_t flags;
    uint32_t timeout;
};

// The 8-byte setup packet in wire order.
struct usb_setup_t {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};
usb_setup_t usb_setup_parse(const uint8_t* p);

// Callbacks: one pointer-sized argument (a setup packet's address, or a small integer).
using usb_cb_fn = void (*)(uintptr_t arg);
inline constexpr int USB_CB_SLOTS = 18;
enum : int {
    USB_CB_VENDOR = 0, USB_CB_CLASS = 1, USB_CB_SUSPEND = 2, USB_CB_ATTACH = 3, USB_CB_RESET = 4,
    USB_CB_SET_ADDRESS = 5, USB_CB_GET_STATUS = 6, USB_CB_GET_DESCRIPTOR = 7, USB_CB_GET_CONFIGURATION = 9,
    USB_CB_SET_CONFIGURATION = 10, USB_CB_GET_INTERFACE = 11, USB_CB_SET_INTERFACE = 12,
    USB_CB_CLEAR_FEATURE = 13, USB_CB_SET_FEATURE = 14,
};

// ---- the class driver's calls ------------------------------------------------------------------
int USBSendWait(usb_xfer_req_t* req);
int USBRecvWait(usb_xfer_req_t* req);
int usbdev_send(usb_xfer_req_t* req);
int usbdev_recv(usb_xfer_req_t* req);
// One transfer waited for (timeout_ms 0: none): 0 when it completed (a receive may end on a short
// packet), else -1; *actual gets the bytes moved when given.
int usbdev_transfer(bool in, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual, uint32_t timeout_ms);
int usbdev_ep_abort(unsigned pipe);
int usbdev_ep_stall(unsigned pipe, int set);
// Refuses a class or vendor request: both halves of endpoint 0 stall until the next setup packet.
void usbdev_control_stall();
int usbdev_ep_flush(unsigned pipe);
int usbdev_remote_wakeup();
int usbdev_get_state(uint16_t* state);
int usbdev_get_config(uint8_t* out5);
// descriptors: a null-terminated list of descriptor pointers (the class owns them).
int usbdev_start(const uint8_t* const* descriptors);
int usbdev_run();
int usbdev_stop();
struct udf_class_info_t;
int usbdev_register_class(const udf_class_info_t* info);
int usbdev_set_class_callback(int cls, int slot, usb_cb_fn fn);
int usbdev_set_stack_callback(int slot, usb_cb_fn fn);
int usbdev_set_msos_desc(const uint8_t* str, uint32_t str_len, const uint8_t* compat, uint32_t compat_len,
                         const uint8_t* props, uint32_t props_len);
int usbdev_add_descriptor(uint16_t type, uint16_t length, const uint8_t* data);
const char* usbdev_get_version_string();

// ---- the framework's own entry points ------------------------------------------------------------
// 0, 1 when the list is incomplete, USB_ERR_NULL for none.
int usbdev_init(const uint8_t* const* descriptors);
int usbdev_create();
int usbdev_post(uint8_t code, uintptr_t p1, uintptr_t p2);
// Polls the request semaphore and leaves it signalled.
int usbdev_release_request_sem();
// The device stop of a class release: detach reported, transfers aborted, framework stopped.
void usbdev_device_stop();
// True when the caller is "udc_drv_tsk".
bool usbdev_in_drv_task();
bool usbdev_running();
uint16_t usbdev_state_word();

// Pipe slots.
int usbdev_slot_register(unsigned pipe, usb_xfer_req_t* req);
usb_xfer_req_t* usbdev_slot_active(unsigned pipe);
void usbdev_slot_complete(unsigned pipe, uint8_t status);
void usbdev_abort_all(uint8_t status);

// The interrupt service's side.
void usbdev_isr_post(uint8_t code);
void usbdev_isr_wake();
void usbdev_state_suspended(bool on);
void usbdev_clear_config();

// What the mass-storage class reports as busy (the device stop waits while it is non-zero).
using usbdev_busy_fn = uint32_t (*)();
void usbdev_set_busy_query(usbdev_busy_fn fn);
// Forgets the framework's state (tests start a new machine).
void usbdev_reset();
