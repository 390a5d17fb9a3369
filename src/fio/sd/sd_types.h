// Records shared by the SD host controller driver and the SD/MMC/SDIO protocol layers.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Bus settings applied by the host's set_ios operation.
struct sd_ios_t {
    uint32_t clock;     // kHz wanted; 0 = clock off
    uint32_t actual;    // Hz the divider gives (output)
    uint16_t vdd;       // voltage code; 0 = no voltage
    uint8_t bus_mode;
    uint8_t power;      // 0 = bus power off
};

// Response types.
enum : uint32_t {
    SD_RSP_NONE = 0, SD_RSP_R1 = 1, SD_RSP_R1B = 2, SD_RSP_R2 = 3, SD_RSP_R3 = 4, SD_RSP_R4 = 5,
    SD_RSP_R5 = 6, SD_RSP_R5B = 7, SD_RSP_R6 = 8, SD_RSP_R7 = 9,
};

struct sd_cmd_t {
    // The command number, such as 52 for CMD52.
    uint32_t opcode;
    uint32_t arg;
    // Read through sdmmc_get_bits, whose bit positions count the response's trailing byte: the
    // 32-bit payload starts at bit 8.
    uint32_t resp[4];
    uint32_t resp_type;
    uint32_t retries;
    uint32_t timeout;   // ms
    int32_t error;
};

// Data-phase flags.
inline constexpr uint32_t SD_DATA_WRITE = 1u << 1;
inline constexpr uint32_t SD_DATA_4BIT = 1u << 3;
inline constexpr uint32_t SD_DATA_8BIT = 1u << 4;
inline constexpr uint32_t SD_DATA_HS = 1u << 5;

struct sd_data_t {
    uint8_t* buf;
    uint32_t taac;
    uint32_t nsac;
    uint32_t blksz;
    uint32_t blocks;
    int32_t error;
    uint32_t flags;
    uint32_t bytes_xfered;
};

struct sd_request_t {
    sd_cmd_t* cmd;
    // May be null, as in sdio_rw_extended.
    sd_cmd_t* stop;
    sd_data_t* data;
};

struct sd_cid_t {
    uint8_t manufacturer;
    uint16_t oem;
    // Six plain bytes, copied by length and not as a terminated string. The last one is also
    // reported as the card's revision.
    uint8_t name[6];
    uint32_t serial;
    uint8_t year;
    uint8_t month;
};

struct sd_csd_t {
    uint8_t structure, spec_vers, taac, nsac, tran_speed;
    uint16_t ccc;
    uint8_t read_bl_len, read_bl_partial, write_blk_misalign, read_blk_misalign, dsr_imp;
    uint32_t c_size;
    uint8_t vdd_r_curr_min, vdd_r_curr_max, vdd_w_curr_min, vdd_w_curr_max, c_size_mult;
    uint8_t erase_blk_en, sector_size, wp_grp_size, wp_grp_enable, r2w_factor, write_bl_len, write_bl_partial;
    uint8_t file_format_grp, copy, perm_write_protect, tmp_write_protect, file_format;
};

struct sd_scr_t {
    uint8_t structure, sd_spec, data_stat_after_erase, security, bus_widths;
};

// State of one socket and its card. sdmmc_reset_slot zeroes the whole record except index and
// media_state, so zero must be a valid empty value for any field added here.
struct sd_slot_t {
    // On host 0, 0 is the SD socket and 1 the SDIO socket.
    uint8_t index;
    uint8_t recovering; // a recovery's re-initialisation is running on this slot
    uint32_t ocr;
    sd_cid_t cid;
    sd_csd_t csd;
    uint8_t ext_csd[512];
    uint16_t rca;
    uint8_t sdio_functions;
    uint8_t sdio_memory;
    // Entry 0 is the common pointer, entry 1 that of function 1.
    uint32_t cis_pointer[8];
    uint32_t taac;
    uint32_t nsac;
    uint32_t max_rate;
    // In bytes; divide by 512 for sectors.
    uint64_t capacity;
    uint32_t bus_test_failed;
    // In kHz, so 25000 is 25 MHz.
    int32_t clock;
    int32_t forced_clock;
    int32_t bus_width;
    int32_t high_speed;
    // -1 after a reset, -2 when identification failed; handed out as media_type.
    int32_t media_state;
    // Set for an SD card that answered CMD8; stays 0 for MMC.
    int32_t if_cond;
    int32_t ccs;
    // 1 for cards such as SDHC that take sector numbers as addresses, 0 for those that take byte
    // offsets.
    int32_t block_addressing;
    int32_t mmc_sector_mode;
    int32_t attempts;
    uint8_t present;
    uint8_t write_protect;
    // Set by the stop operation, cleared by resume.
    uint8_t unusable;
    uint8_t initialised;
    uint8_t is_mmc, is_sd, is_sdio;
    uint32_t status;
    // Checked on the other slot before sd_storage_inserted resets the controller.
    uint8_t active;
};

struct sd_host_t;

// The controller's operations, in the record's order.
struct sd_host_ops_t {
    int (*card_present)(sd_host_t* host, sd_slot_t* slot);
    int (*write_protect)(sd_host_t* host, sd_slot_t* slot);
    void (*request)(sd_host_t* host, sd_slot_t* slot, sd_request_t* req);
    void (*reset_lines)(sd_host_t* host);
    void (*set_ios)(sd_host_t* host, sd_ios_t* ios, sd_slot_t* slot);
    void (*power_off)(sd_host_t* host, sd_slot_t* slot);
    void (*reset)(sd_host_t* host, sd_slot_t* slot);
};

struct sd_host_t {
    int32_t id;
    sd_ios_t ios;
    sd_slot_t slot[2];
    // 0 before registration, then 1, or 2 for host 0 with its two media records.
    int32_t registered;
    // Kept per host, so resetting either slot clears it.
    uint16_t selected_rca;
    // The pointer itself is volatile, not the request it points to.
    sd_request_t* volatile current;
    ID flag;
    sd_host_ops_t ops;
};

// Event-flag bits of a request's completion.
inline constexpr FLGPTN SD_FLG_CMD = 1u << 0;
inline constexpr FLGPTN SD_FLG_DATA = 1u << 1;
