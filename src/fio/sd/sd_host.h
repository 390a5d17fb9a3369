// The SD/MMC host controller driver: one controller record with the SD socket (slot 0) and the
// SDIO socket (slot 1), one request operation with an optional SDMA data phase.
#pragma once

#include <cstdint>

#include "src/fio/sd/sd_types.h"

inline constexpr uint32_t SD_HOST_BASE = 0x60002000;
inline constexpr unsigned SD_IRQ_LINE = 18;
inline constexpr unsigned SD_CD0_IRQ_LINE = 24;
inline constexpr unsigned SD_CD0_GPIO = 67;
inline constexpr uint32_t SD_BOUNCE_PHYS = 0xc0000000;
inline constexpr uint32_t SD_DMA_WINDOW = 512 * 1024;

// Register offsets and bits (the SD Host Controller Standard layout).
enum : uint32_t {
    SDH_SDMA = 0x00, SDH_BLKSZ = 0x04, SDH_BLKCNT = 0x06, SDH_ARG = 0x08, SDH_XFER = 0x0c, SDH_CMD = 0x0e,
    SDH_RESP0 = 0x10, SDH_PSTATE = 0x24, SDH_HOSTCTL = 0x28, SDH_POWER = 0x29, SDH_CLOCK = 0x2c,
    SDH_TIMEOUT = 0x2e, SDH_RESET = 0x2f, SDH_NSTS = 0x30, SDH_ESTS = 0x32, SDH_NSTS_EN = 0x34,
    SDH_ESTS_EN = 0x36, SDH_NSIG_EN = 0x38, SDH_ESIG_EN = 0x3a, SDH_ACMD12_ERR = 0x3c, SDH_CAPS = 0x40,
    SDH_VERSION = 0xfe,
};
enum : uint32_t {
    PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_CARD_INSERTED = 1u << 18, PS_WP_LEVEL = 1u << 19,
    CLK_INT_EN = 1u << 0, CLK_INT_STABLE = 1u << 1, CLK_SD_EN = 1u << 2,
    RST_ALL = 1, RST_CMD = 2, RST_DAT = 4,
    NSTS_CMD_DONE = 1u << 0, NSTS_XFER_DONE = 1u << 1, NSTS_DMA = 1u << 3, NSTS_CARD_INT = 1u << 8,
    INT_NORMAL_ENABLES = 0x1cf, INT_ERROR_ENABLES = 0x1ff,
    CAP_33V = 1u << 24, CAP_30V = 1u << 25, CAP_18V = 1u << 26,
    PWR_18V = 0x0a, PWR_30V = 0x0c, PWR_33V = 0x0e, PWR_ON = 0x01,
    HC_4BIT = 1u << 1, HC_HS = 1u << 2, HC_8BIT = 1u << 3,
    TIMEOUT_NORMAL = 0x0e, TIMEOUT_BUSTEST = 0x07,
};

// Whether len bytes at buf span two 512 KB windows of physical memory (an SDMA transfer must not).
bool sd_dma_crosses(const void* buf, uint32_t len);
// Whether len bytes at buf lie in DRAM, where the controller's DMA reaches.
bool sd_dma_reachable(const void* buf, uint32_t len);

void sdtav_init(int id);
// The controller record of id, or nullptr before its initialisation.
sd_host_t* sdtav_get_host(int id);

int sdtav_card_present(sd_host_t* host, sd_slot_t* slot);
int sdtav_write_protect(sd_host_t* host, sd_slot_t* slot);
void sdtav_request(sd_host_t* host, sd_slot_t* slot, sd_request_t* req);
void sdtav_reset_lines(sd_host_t* host);
void sdtav_set_ios(sd_host_t* host, sd_ios_t* ios, sd_slot_t* slot);
void sdtav_power_off(sd_host_t* host, sd_slot_t* slot);
void sdtav_reset(sd_host_t* host, sd_slot_t* slot);
void sdtav_select_clock(sd_host_t* host, sd_slot_t* slot);
// Waits until (register & mask) == value (mode 0) or != value (mode 1); width 1, 2 or 4 bytes.
void sdtav_poll_reg(uint32_t addr, uint32_t mask, int width, int mode, uint32_t value);
uint8_t sdtav_read8(uint32_t addr);
uint16_t sdtav_read16(uint32_t addr);
uint32_t sdtav_read32(uint32_t addr);
void sdtav_write8(uint32_t addr, uint8_t v);
void sdtav_write16(uint32_t addr, uint16_t v);

void sdtav_isr(uintptr_t arg);
void sdtav_cd0_isr(uintptr_t arg);
void sdtav_cd1_isr(uintptr_t arg);

// Board wiring of the optional GPIOs (-1 = not wired): slot-0 power, controller-1 power,
// slot-1 power, slot-1 card detect, slot-1 write protect.
struct sd_board_gpio_t {
    int slot0_power, host1_power, slot1_power, slot1_cd, slot1_wp;
};
extern const sd_board_gpio_t SD_BOARD_GPIO;
