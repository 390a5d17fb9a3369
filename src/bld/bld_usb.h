// The bootloader's USB device driver: one vendor-specific device with a bulk OUT and a bulk IN
// endpoint, the descriptor answers the controller does not give by itself, and an event ring
// that the download loop consumes.
#pragma once

#include <cstdint>

// Ring entry kinds.
enum : uint32_t { UDC_KIND_EP0_SEND = 0, UDC_KIND_EP1_SEND = 1, UDC_KIND_RX = 3 };
inline constexpr uint32_t UDC_EVENT_IN = 0x10000, UDC_EVENT_RX = 0x80000;
inline constexpr int UDC_RING_SIZE = 10;

struct bld_udc_entry_t {
    uint32_t valid;
    uint32_t kind;
    uint32_t event;
    uint32_t buffer;
    uint32_t remaining;
    uint32_t done;
    uint32_t more;
};

struct bld_udc_ring_t {
    bld_udc_entry_t entry[UDC_RING_SIZE];
    uint32_t wr, rd;
    uint32_t in_flight;
};
bld_udc_ring_t& bld_udc_ring();

// Fixed DRAM areas of the driver (in the bootloader's own megabyte).
inline constexpr uint32_t UDC_AREA = 0xc00b0000;
inline constexpr uint32_t UDC_EP1_OUT_DATA = UDC_AREA + 0x800; // the command block
inline constexpr uint32_t UDC_EP1_IN_DATA = UDC_AREA + 0x600;  // responses

void bld_udc_init();
void bld_udc_isr();
int bld_udc_send(int ep, uint32_t buffer, uint32_t* remaining);
void bld_udc_send_response(uint32_t code, uint32_t arg1, uint32_t arg2);
void bld_udc_arm_rx(uint32_t buffer);
int bld_udc_cable();
void bld_udc_disconnect();
void bld_usb_power_up();
void bld_usb_shutdown();
// The bulk packet size at the enumerated speed.
uint32_t bld_udc_bulk_size();
// The external-oscillator choice of "usbdl ext".
void bld_usb_set_ext_osc(bool on);
// Lines 4 masked / unmasked around the loop's touches of the controller.
void bld_udc_mask();
void bld_udc_unmask();
// Queues an entry from the loop (an upload); the ring's writers are kept apart by the mask.
void bld_udc_queue(const bld_udc_entry_t& e);
// Controller registers for the download loop.
uint32_t bld_udc_ep1_out_desc_status();
void bld_udc_enable_rx_dma();
void bld_udc_reset_registers();
void bld_udc_mask_all_and_disconnect();
