// Bare-metal SD/MMC host driver of the flash programmer and the bootloader: commands, card
// start-up and SDMA sector transfers on the host at 0x60002000, all polled, time-outs on timer 1.
#pragma once

#include <cstdint>

// Card kinds for sdmmc_init_card_prog.
enum : int {
    SDMMC_DETECT = 0,
    SDMMC_SD = 1,
    SDMMC_SDHC = 2,
    SDMMC_MMC = 3,
    SDMMC_MMC_HC = 4,
};
// Slot types: the SD socket, and the alternative pins (the SDIO socket).
enum : int { SDMMC_SLOT_SD = 3, SDMMC_SLOT_ALT = 11 };

// Command register values: index << 8 with the response and check flags.
enum : uint32_t {
    SDCMD0 = 0x0000, SDCMD8 = 0x081a, SDCMD55 = 0x371a, SDACMD41 = 0x2902, SDCMD1 = 0x0102, SDCMD2 = 0x0209,
    SDCMD3 = 0x031a, SDCMD9 = 0x0909, SDCMD13 = 0x0d1a, SDCMD7 = 0x071b, SDACMD42 = 0x2a1a, SDACMD6 = 0x061a,
    SDCMD16 = 0x101a, SDACMD23 = 0x171a, SDCMD17 = 0x113a, SDCMD18 = 0x123a, SDCMD24 = 0x183a, SDCMD25 = 0x193a,
};

struct sdmmc_card_t {
    bool valid;
    bool sd;            // an SD card (else MMC)
    bool high_capacity; // sector addressing
    uint16_t rca;
    uint32_t ocr;
    uint32_t csd[4]; // the R2 response words as the host holds them (CSD bits 127..8)
    uint64_t capacity; // bytes
    uint32_t divider;  // the data clock's divider code; doubled on every failed start-up
};

int sdmmc_command_prog(uint32_t cmd, uint32_t arg, uint32_t timeout_ms);
int sdmmc_init_card_prog(int slot_type, int kind);
const sdmmc_card_t& sdmmc_card_prog();

// One SDMA transfer of count sectors; the buffer must lie in DRAM and not cross a 512 KB boundary.
int sdmmc_read_sector_prog(uint32_t sector, uint32_t count, uint8_t* buf);
int sdmmc_write_sector_prog(uint32_t sector, uint32_t count, const uint8_t* buf);
// Any buffer: sectors that straddle a 512 KB boundary (or lie outside DRAM) go through the
// bounce buffer.
int sdmmc_read_sectors_prog(uint32_t sector, uint32_t count, uint8_t* buf);
int sdmmc_write_sectors_prog(uint32_t sector, uint32_t count, const uint8_t* buf);
// As above, in requests of at most 1024 sectors.
int sdmmc_read_prog(uint32_t sector, uint32_t count, uint8_t* buf);
int sdmmc_write_prog(uint32_t sector, uint32_t count, const uint8_t* buf);

// Capacity in bytes from the CSD words: CSD version 2 (high capacity) or version 1.
uint64_t sdmmc_csd_capacity_prog(const uint32_t csd[4], bool high_capacity);
