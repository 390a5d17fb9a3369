// The USB 2.0 device controller driver (0x60006000, interrupt line 4): eight pipes over four
// hardware endpoints (even pipes OUT, odd pipes IN; pipes 2k and 2k+1 are endpoint k), their DMA
// descriptors and rings, the endpoint table of the transfer layout, cable detection, soft
// connect and disconnect, and the interrupt service that turns hardware events into one-byte
// event codes for the framework (usbdev_core.h).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// ---- the USB message table: operations the stack calls on bus events -------------------------
using usb_hmsg_fn = ER (*)();
inline constexpr int USB_HMSG_SLOTS = 12;
struct usb_hmsg_table_t {
    usb_hmsg_fn slot[USB_HMSG_SLOTS];
};
enum : int {
    USB_HMSG_SUSPEND = 0, USB_HMSG_RESUME = 1, USB_HMSG_CONFIGURED = 2, USB_HMSG_RESET = 3,
    USB_HMSG_CABLE_IN = 4, USB_HMSG_CABLE_OUT = 5, USB_HMSG_HIGH_SPEED = 6, USB_HMSG_FULL_SPEED = 7,
    USB_HMSG_CLASS_STARTED = 8, USB_HMSG_CLASS_STOPPED = 9, USB_HMSG_MSC_RESET = 10, USB_HMSG_RX_NOT_EMPTY = 11,
};

inline constexpr unsigned UDC_PIPES = 8;
inline constexpr unsigned UDC_IRQ_LINE = 4;
inline constexpr uint8_t UDC_NO_PIPE = 0xff;

// Endpoint type codes of the endpoint table and the endpoint control register.
inline constexpr uint8_t UDC_TYPE_CONTROL = 0x00, UDC_TYPE_ISO = 0x10, UDC_TYPE_BULK = 0x20, UDC_TYPE_INTR = 0x30;

// Event codes the interrupt service posts (the framework's operation table numbers them).
enum : uint8_t {
    UDC_EV_DETACH = 11, UDC_EV_SET_CONFIG = 12, UDC_EV_SET_INTERFACE = 13, UDC_EV_IDLE = 14, UDC_EV_RESET = 15, UDC_EV_SUSPEND = 16,
    UDC_EV_SOF = 17, UDC_EV_ENUM_DONE = 18, UDC_EV_SETUP = 19, UDC_EV_EP0_OUT = 21, UDC_EV_PIPE_DONE_FIRST = 21,
};

// One pipe's registers (physical addresses), descriptors and data area, built once at start.
struct udc_pipe_regs_t {
    uint32_t ctrl, status, bufsize, maxpkt, setup, desc_ptr, udc_ep;
    uint32_t setup_desc; // pipe 0 only
    uint32_t head;       // the pipe's own descriptor
    uint32_t last;       // the last descriptor of the transfer in flight
    uint32_t ring;       // the first of the ring's descriptors (0: none)
    uint32_t ring_size;
    uint32_t data;       // the pipe's data area
    uint32_t data_size;
    uint32_t xfer;       // cleared at every configuration
};

// One endpoint-table entry (rebuilt at every configuration).
struct udc_ep_cfg_t {
    uint8_t addr;
    uint8_t pipe; // UDC_NO_PIPE: not used by the layout
    uint8_t type;
    uint32_t mps_reg;
    uint32_t mps_split;
    uint32_t in_pending;
    uint32_t in_deferred;
    uint32_t started;
};

// Options the class start applies from the class table row before a class starts.
struct udc_options_t {
    uint32_t layout;     // 0, 1 default layout (1: the simple IN start), 2 isochronous
    uint32_t chunk;      // chunk mode: one descriptor of at most chunk_size per bulk transfer
    uint32_t chunk_size;
    uint32_t sb_out, sb_in, wait_in_token, force_fs;
    uint32_t self_powered;
};

// Bus state of the interrupt service: 0 default, 1 active, 2 suspended.
enum : uint32_t { UDC_BUS_DEFAULT = 0, UDC_BUS_ACTIVE = 1, UDC_BUS_SUSPENDED = 2 };

void udc_set_hmsg_table(const usb_hmsg_table_t* table);
// Calls slot of the message table when both exist.
void udc_hmsg(int slot);
void udc_start_cable_monitor();
void udc_init_pipes();
int udc_hw_init();
void udc_soft_disconnect();
void udc_connect();
bool udc_cable_status();
int udc_get_speed(); // 0 full, 1 high, 2 neither
int udc_is_enumerated();
void udc_ep0_arm_setup();
void udc_program_endpoints();
// The low half of the device status; copies its suspended bit into the framework state.
uint16_t udc_get_status_word();
void udc_set_options(const udc_options_t& o);
const udc_options_t& udc_options();
void udc_set_layout(uint32_t layout);
void udc_set_chunk(uint32_t on, uint32_t size);
void udc_set_single_buffer(uint32_t out, uint32_t in);
void udc_set_wait_in_token(uint32_t on);
void udc_set_force_fs(uint32_t on);
void udc_set_self_powered(uint32_t on);
// selector 0xFFF00000 all, 0xFFE00000 the defaults, device bits 0x4..0x100, pipe bits 0x800..0x80000;
// mode 0 mask, 1 unmask, 2 acknowledge.
void udc_irq_mask(uint32_t selector, int mode);
void _empty_dma_fifo();
void udc_set_ep_maxpacket(unsigned index, uint32_t mps);
int udc_is_stalled(unsigned pipe);
uint32_t udc_get_ep_maxpacket(unsigned index);
void prusb_get_version(const char** text, uint32_t* date, uint32_t* tag);
uint32_t udc_bus_state();
void udc_set_bus_state(uint32_t s);
// The endpoint-table entry of an index (0..7), and the pipe's record.
udc_ep_cfg_t& udc_ep(unsigned index);
udc_pipe_regs_t& udc_pipe(unsigned pipe);
// Rebuilds the endpoint table for the layout and enables its pipes.
void udc_build_layout();
// The receive FIFO is empty (device status bit 15).
bool udc_rx_fifo_empty();
// Installs / removes the interrupt handler on line 4 and enables it.
void udc_irq_install();
void udc_irq_remove();
void udc_irq_line(bool enable);
// The one-time report of message slot 11 is armed again.
void udc_rearm_rx_report();
// Bus reset, task side: flushes, reinitialises, clears the IN entries' flags.
void udc_bus_reset_task();
// Enumeration done, task side: the bulk max packet by the speed, the speed reported.
void udc_enum_done_task();
// Start of frame, task side: in the isochronous layout the watchdog and its event flag are made
// at the first one, and the watchdog started when it is not running.
void udc_sof_task();
// ---- isochronous support calls ----
// The (micro)frame number of the device status (bits 31:18).
uint32_t udc_iso_frame_number();
// The frame check of a start of frame: 1 when two frame boundaries in a row agree with the carry
// ("sync, carry = %d"; start of frame masked), else 0.
int udc_iso_frame_check();
// Waits for the isochronous event: the flag made (polled every 10 ticks), then its bit 0, cleared.
void udc_iso_wait_event();
// The setup packet the interrupt service captured last (two little-endian words).
void udc_setup_words(uint32_t out[2]);
// Forgets everything, giving nothing back (tests start a new machine).
void udc_shutdown();

// ---- transfers (udc_xfer.cpp) ----
int udc_tx_start(unsigned pipe, uint32_t buffer, uint32_t length);
void udc_rx_start(unsigned pipe, uint32_t buffer, uint32_t length);
uint32_t _get_last_desc(unsigned pipe);
// What a finished OUT chain carried: the sum of its DMA-done descriptors up to the one that closed
// it; 0xFFFFFFFF while the chain is still open.
uint32_t udc_rx_received(unsigned pipe);
int udc_ep_control(unsigned index, int op);
void udc_rx_dma_enable(unsigned pipe);
void udc_rx_dma_disable(unsigned pipe);
void _flush_fifo(unsigned pipe, int wait);
void _stall_endpoint(unsigned pipe);
void udc_clear_stall(unsigned pipe);
// Resets pipe 2's ring before its transfer completes.
void udc_reset_out_ring(unsigned pipe);
// Descriptor words in DRAM.
uint32_t udc_desc_word(uint32_t desc, unsigned word);
void udc_set_desc(uint32_t desc, uint32_t status, uint32_t reserved, uint32_t buffer, uint32_t next);
void udc_set_desc_word(uint32_t desc, unsigned word, uint32_t value);
