// The SD/MMC/SDIO command layer: one operation per card command, each run through the host's
// request operation with retries, a card-status check and a report of every failure.
#pragma once

#include <cstdint>

#include "src/fio/sd/sd_types.h"

// Declares the calls that send commands to a card, named by a host and one of its slots, along
// with the slot lookup, the timeout settings and the register decoders. Results come back through
// pointer arguments, while the int32_t return value carries the status: 0 for success, otherwise
// an error. The fault tests fetch the host with sdmmc_get_slot, mark the slot present and run
// sdmmc_init_card before they expect a transfer to work. Until then a slot has no clock, and reads
// and writes on it are expected to fail.
inline constexpr int SD_TMO_CMD = 1;
inline constexpr int SD_TMO_DATA = 2;

// Can return null when no host is set for the index, so callers test the result before using it,
// as the eject check of the insertion monitor does.
sd_host_t* sdmmc_get_slot(int index);
void sdmmc_set_host(int index, sd_host_t* host);
int sdmmc_set_timeout(int cls, int table, int ms);
int sdmmc_get_timeout(int cls, int table, int* out);
// The card-manager slot failures of this slot are reported under.
int sdmmc_scm_slot(sd_host_t* host, sd_slot_t* slot);
uint32_t sdmmc_get_bits(const uint32_t* resp, int start, int size);
uint32_t sdmmc_get_bits_be(const uint32_t* words, int start, int size);

int32_t sdmmc_issue(sd_host_t* host, sd_slot_t* slot, sd_request_t* req);
int32_t sdmmc_issue_cmd(sd_host_t* host, sd_slot_t* slot, sd_cmd_t* cmd);

int32_t sdmmc_go_idle(sd_host_t* host, sd_slot_t* slot);
int32_t mmc_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint32_t* out);
int32_t sdmmc_all_send_cid(sd_host_t* host, sd_slot_t* slot, sd_cid_t* out);
int32_t sdmmc_send_rca(sd_host_t* host, sd_slot_t* slot, uint16_t* rca);
int32_t sdmmc_set_dsr(sd_host_t* host, sd_slot_t* slot, uint16_t dsr);
int32_t mmc_switch(sd_host_t* host, sd_slot_t* slot, uint8_t access, uint8_t index, uint8_t value, uint8_t set);
// No length goes with out, so the caller must provide room for the whole switch status, 64 bytes
// in the SD standard.
int32_t sd_switch_func(sd_host_t* host, sd_slot_t* slot, int mode, int group2, int group1, uint8_t* out);
int32_t sdmmc_select_card(sd_host_t* host, sd_slot_t* slot);
// No length goes with out, so the caller must provide room for the whole register, 512 bytes in
// the MMC standard.
int32_t mmc_send_ext_csd(sd_host_t* host, sd_slot_t* slot, uint8_t* out);
int32_t sd_send_if_cond(sd_host_t* host, sd_slot_t* slot);
int32_t sdmmc_send_csd(sd_host_t* host, sd_slot_t* slot, sd_csd_t* out);
int32_t sdmmc_send_cid(sd_host_t* host, sd_slot_t* slot, sd_cid_t* out);
int32_t sdmmc_send_status(sd_host_t* host, sd_slot_t* slot, uint32_t* out);
int32_t mmc_bustest_r(sd_host_t* host, sd_slot_t* slot, uint8_t* buf, uint32_t len);
int32_t sdmmc_go_inactive(sd_host_t* host, sd_slot_t* slot);
int32_t sdmmc_set_blocklen(sd_host_t* host, sd_slot_t* slot, uint32_t len);
// The unit of addr depends on the card: sector 1 is addr 1 when the slot has block_addressing set
// and addr 512 when it has not. The fault tests expect three data CRC errors in a row to be cured
// by one re-initialisation if media_state is 0x0b, and to come back as SD_ERR_CRC if it is 0.
int32_t sdmmc_read_single(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint8_t* buf);
// n counts 512-byte sectors, so buf must hold n * 512 bytes: 131072 for n = 256.
int32_t sdmmc_read_multi(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint32_t n, uint8_t* buf);
int32_t mmc_bustest_w(sd_host_t* host, sd_slot_t* slot, uint8_t* buf, uint32_t len);
int32_t sdmmc_set_block_count(sd_host_t* host, sd_slot_t* slot, uint32_t n);
int32_t sdmmc_write_single(sd_host_t* host, sd_slot_t* slot, uint32_t addr, const uint8_t* buf);
int32_t sdmmc_write_multi(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint32_t n, const uint8_t* buf);
int32_t sdmmc_set_write_prot(sd_host_t* host, sd_slot_t* slot, uint32_t addr);
int32_t sdmmc_clr_write_prot(sd_host_t* host, sd_slot_t* slot, uint32_t addr);
int32_t sdmmc_erase_start(sd_host_t* host, sd_slot_t* slot, uint32_t addr);
int32_t sdmmc_erase_end(sd_host_t* host, sd_slot_t* slot, uint32_t addr);
int32_t sd_set_bus_width(sd_host_t* host, sd_slot_t* slot, uint32_t code);
int32_t sd_app_set_wr_blk_erase_count(sd_host_t* host, sd_slot_t* slot, uint32_t n);
int32_t sd_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint32_t* out);
int32_t sd_set_clr_card_detect(sd_host_t* host, sd_slot_t* slot, int connect);
int32_t sd_app_send_scr(sd_host_t* host, sd_slot_t* slot, sd_scr_t* out);

// SDIO.
int32_t sdio_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint8_t* ready, uint8_t* functions,
                          uint8_t* memory, uint32_t* io_ocr);
int32_t sdio_rw_direct(sd_host_t* host, sd_slot_t* slot, int mode, int function, uint32_t addr, uint8_t* data);
int32_t sdio_rw_extended(sd_host_t* host, sd_slot_t* slot, int mode, int function, int block_mode, int op_code,
                         uint32_t addr, uint32_t count, uint32_t blksz, uint8_t* buf);
void sdio_print_func_code(uint32_t code);
void sdio_print_caps(uint32_t caps);

// Decoders of the R2 registers (resp words as the host stores them).
void sdmmc_decode_cid(const uint32_t* resp, sd_cid_t* out);
void sdmmc_decode_csd(const uint32_t* resp, int ccs, int is_sdio, sd_csd_t* out);

// Card initialisation (sd_init.cpp).
int32_t sdmmc_init_card(sd_host_t* host, sd_slot_t* slot, int retries, int clock_khz);
