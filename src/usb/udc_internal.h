// The controller driver's registers and shared state, for its two halves (udc_drv.cpp: start,
// layout, interrupt service; udc_xfer.cpp: transfer starts and endpoint operations).
#pragma once

#include <cstdint>

#include "sim/soc/regs.h"
#include "src/usb/udc.h"

namespace udc {

inline constexpr uint32_t BASE = 0x60006000;
constexpr uint32_t in_ep(unsigned n, uint32_t r) { return BASE + 0x20 * n + r; }
constexpr uint32_t out_ep(unsigned n, uint32_t r) { return BASE + 0x200 + 0x20 * n + r; }
enum : uint32_t { EP_CTRL = 0x00, EP_STATUS = 0x04, EP_BUFSIZE = 0x08, EP_MAXPKT = 0x0c, EP_SETUP = 0x10, EP_DESC = 0x14 };
inline constexpr uint32_t DEV_CFG = BASE + 0x400, DEV_CTRL = BASE + 0x404, DEV_STATUS = BASE + 0x408,
                          DEV_INT = BASE + 0x40c, DEV_INT_MASK = BASE + 0x410, EP_INT = BASE + 0x414,
                          EP_INT_MASK = BASE + 0x418, UDC_EP_REG = BASE + 0x504, RX_FIFO = BASE + 0x800;
inline constexpr uint32_t VIC_RAW = 0x60003008;
// The PHY control register of the clock block; bit 5 holds the PHY's frame timing while set.
inline constexpr uint32_t PHY_CTRL = 0x70170088, PHY_CTRL_HOLD = 1u << 5;

// Endpoint control.
inline constexpr uint32_t CTRL_STALL = 1u << 0, CTRL_FLUSH = 1u << 1, CTRL_POLL = 1u << 3, CTRL_NAK = 1u << 6,
                          CTRL_SNAK = 1u << 7, CTRL_CNAK = 1u << 8;
// Endpoint status.
inline constexpr uint32_t ST_OUT_MASK = 0x30, ST_OUT_DATA = 0x10, ST_OUT_SETUP = 0x20, ST_IN_TOKEN = 1u << 6,
                          ST_BNA = 1u << 7, ST_HE = 1u << 9, ST_TDC = 1u << 10;
// Device control.
inline constexpr uint32_t DCTL_RES = 1u << 0, DCTL_RDE = 1u << 2, DCTL_TDE = 1u << 3, DCTL_BUF_FILL = 1u << 6,
                          DCTL_DMA_MODE = 1u << 9, DCTL_SD = 1u << 10, DCTL_CSR_DONE = 1u << 13;
inline constexpr uint32_t DCTL_NORMAL = 0x7030c, DCTL_CHUNK = 0x7034c;
inline constexpr uint32_t DCFG_BASE = 0x80060, DCFG_FS = 1u << 0, DCFG_SELF_POWERED = 1u << 3;
// Device status.
inline constexpr uint32_t DSTS_SUSPENDED = 1u << 12, DSTS_RX_EMPTY = 1u << 15;
// Device interrupts.
inline constexpr uint32_t DI_SC = 1u << 0, DI_SI = 1u << 1, DI_IDLE = 1u << 2, DI_UR = 1u << 3, DI_US = 1u << 4,
                          DI_SOF = 1u << 5, DI_ENUM = 1u << 6, DI_ALL = 0x7f;
// Descriptor status.
inline constexpr uint32_t DESC_BS_MASK = 3u << 30, DESC_HOST_READY = 0, DESC_DMA_BUSY = 1u << 30,
                          DESC_DMA_DONE = 2u << 30, DESC_HOST_BUSY = 3u << 30, DESC_LAST = 1u << 27,
                          DESC_RX_STS_MASK = 0xfu << 28, DESC_RX_GOOD = 0x8u << 28;

inline constexpr uint32_t RING_SIZE[UDC_PIPES] = {0, 0, 32, 32, 0, 0, 1, 16};
inline constexpr uint32_t DATA_SIZE[UDC_PIPES] = {64, 64, 4096, 49152, 512, 512, 64, 64};
inline constexpr uint32_t CHUNK_DEFAULT = 0xfff0;
inline constexpr uint32_t BULK_HS = 512, BULK_FS = 64, CTRL_MPS = 64;

// The driver's state.
struct state_t {
    const usb_hmsg_table_t* hmsg;
    ID cable_cyc;
    uint32_t cable_connected;
    uint32_t pipes_built;
    udc_pipe_regs_t pipe[UDC_PIPES];
    udc_ep_cfg_t ep[UDC_PIPES];
    udc_options_t opt;
    uint32_t sb_out_armed, sb_in_armed;
    uint32_t special;
    uint32_t enumerated;
    uint32_t bus_state;
    uint32_t rx_dma_mask;
    uint32_t status_stage;        // a control read's status stage is awaited on pipe 0
    uint32_t setup_words[2];      // the captured setup packet
    uint32_t rx_report_armed;     // message slot 11 is still to be called once
    uint32_t irq_installed;
    uint32_t chip;
    // Isochronous layout: the frame check's last frame and the microframe it expects next, the
    // carry (the microframe at which two checks agreed; 8: none yet), the watchdog and its flag.
    uint32_t iso_last_frame, iso_expected_mf;
    uint8_t iso_carry = 8;
    ID iso_alm, iso_flg;
    void* desc_raw;
    void* data_raw;
};
state_t& st();

inline void set_bits(uint32_t reg, uint32_t bits) { writel(reg, readl(reg) | bits); }
inline void clear_bits(uint32_t reg, uint32_t bits) { writel(reg, readl(reg) & ~bits); }
// Idle loops: register reads stand for the core's cycles, so that simulated time passes.
void spin(uint32_t loops);
inline bool is_in(unsigned pipe) { return pipe & 1; }
// The endpoint interrupt bit of a pipe.
inline uint32_t ep_int_bit(unsigned pipe) { return is_in(pipe) ? 1u << (pipe / 2) : 1u << (16 + pipe / 2); }

} // namespace udc
