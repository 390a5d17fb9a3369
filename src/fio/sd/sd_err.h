// SD, MMC and SDIO error codes and their texts for the card manager's I/O-error log.
#pragma once

#include <cstdint>

enum : int32_t {
    SD_OK = 0,
    SD_ERR_TIMEOUT = -1,
    SD_ERR_CRC = -2,
    SD_ERR_END_BIT = -3,
    SD_ERR_CTRL = -4,
    SD_ERR_UNUSABLE = -5,
    SD_ERR_WAIT = -10,
    SD_ERR_DATA_LINE = -11,
    SD_ERR_CMD_LINE = -12,
    SD_ERR_NO_CARD = -13,
    SD_ERR_STATUS_BIT31 = -200,
    SD_ERR_SDIO_CRC = -230,
    SD_ERR_SDIO_ILLEGAL = -231,
    SD_ERR_SDIO_GENERAL = -232,
    SD_ERR_SDIO_FUNC = -233,
    SD_ERR_SDIO_RANGE = -234,
    SD_ERR_STATUS_FETCH = -300,
    SD_ERR_NO_BUFFER = -301,
};

// The text of code, or nullptr when the table has none.
const char* sdmmc_err_text(int32_t code);
// The code of the first set card-status bit from 31 down to 13, or 0.
int32_t sdmmc_status_to_err(uint32_t status);
