// The NAND side of the flash I/O controller: one request at a time through registers, a DMA
// transfer on channel 0 and the controller's done interrupts.
#pragma once

#include <cstdint>

#include "src/fio/nand/nand_dev.h"

// Command codes of a request.
enum : uint32_t { NAND_CMD_RESET = 2, NAND_CMD_COPYBACK = 7, NAND_CMD_ERASE = 9, NAND_CMD_READ_ID = 0xa,
                  NAND_CMD_READ_STATUS = 0xc, NAND_CMD_READ = 0xe, NAND_CMD_PROGRAM = 0xf };

struct nand_req_t {
    uint32_t result, cmd;
    nand_host_t* host;
    nand_dev_t* dev;
    uint32_t addr_hi, addr_lo, copy_dst;
    uint8_t* buf;
    uint32_t len, type, area;
    uint8_t wait;
    uint32_t* result_ptr;
};

struct nand_host_t {
    int16_t flg_id;
    nand_dev_t dev;
    nand_req_t req;
    uint32_t dma_status;
};

// Page reads that needed a retry, and the most failed attempts of one read (0-4).
extern uint32_t read_retry_events;
extern uint32_t read_retry_max;

// Sets up the controller side and identifies the chip; the record and its operations live on.
void nand_init();
int nand_tav_request(nand_host_t* host);
void nand_cmd_done_isr();
void nand_dma_done_isr();
uint32_t nand_ns_to_cycles(int minus_one, uint32_t ns);
nand_host_t* nand_get_host();
// The controller's operation table.
extern const nand_ops_t nand_tav_ops;
