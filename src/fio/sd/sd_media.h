// SD media registration with the card manager ("SD/MMC" in slot 3, "SDIO" in slot 11) and the
// card information, stop, resume and re-initialise operations of those records.
#pragma once

#include <cstdint>

#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_types.h"

using sd_card_info_t = scardmgr_status_t;

void sdmmc_register_media(sd_host_t* host);
int32_t sdmmc_get_card_info(int host_index, int slot_index, sd_card_info_t* info);
int sdmmc_sd_info(scardmgr_status_t* info);
int sdmmc_sdio_info(scardmgr_status_t* info);
int sdmmc_sd_stop(uint32_t);
int sdmmc_sdio_stop(uint32_t);
int sdmmc_sd_resume(uint32_t clock_khz);
int sdmmc_sdio_resume(uint32_t clock_khz);
int sdmmc_sd_reinit(int clock_khz);
int sdmmc_sdio_reinit(int clock_khz);
int32_t sdmmc_media_slot_id(int type);
void sdmmc_reset_slot(sd_host_t* host, sd_slot_t* slot);
