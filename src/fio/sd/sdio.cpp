// SDIO commands: the operating-condition probe, single-register and block access.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"

namespace {

// A transport error takes precedence and is returned before any flag is looked at. Each failure is
// also reported to the card manager, so callers only pass the code on.
int32_t r5_check(sd_host_t* host, sd_slot_t* slot, int32_t r, const sd_cmd_t& c)
{
    slot->status = sdmmc_get_bits(c.resp, 24, 8);
    const int scm = sdmmc_scm_slot(host, slot);
    if (r < 0) {
        scardmgr_report_ioerr(scm, r, sdmmc_err_text(r));
        return r;
    }
    constexpr struct { uint32_t flag; int32_t code; } FLAGS[] = {
        {0x80, SD_ERR_SDIO_CRC}, {0x40, SD_ERR_SDIO_ILLEGAL}, {0x08, SD_ERR_SDIO_GENERAL},
        {0x02, SD_ERR_SDIO_FUNC}, {0x01, SD_ERR_SDIO_RANGE},
    };
    // The first match in table order wins: a status of 0x48 gives SD_ERR_SDIO_ILLEGAL, and the
    // general error is not reported.
    for (const auto& f : FLAGS)
        if (slot->status & f.flag) {
            scardmgr_report_ioerr(scm, f.code, nullptr);
            return f.code;
        }
    return 0;
}

void fill(sd_cmd_t* c, uint32_t op, uint32_t arg, uint32_t tries, int table, sd_host_t* host, sd_slot_t* slot)
{
    std::memset(c, 0, sizeof *c);
    c->opcode = op;
    c->arg = arg;
    // Only CMD5 is answered with R4; the other commands built here get R5.
    c->resp_type = op == 5 ? SD_RSP_R4 : SD_RSP_R5;
    c->retries = tries;
    int ms = 1000;
    // Timeout classes match those in sd_storage_inserted: 0 for the SD socket, 2 for the SDIO
    // socket, and 1 for any other host.
    const int cls = host->id != 0 ? 1 : slot == &host->slot[1] ? 2 : 0;
    sdmmc_get_timeout(cls, table, &ms);
    c->timeout = uint32_t(ms);
}

} // namespace

// The four outputs are written only if the command itself succeeds, so a caller must check the
// result before using them.
int32_t sdio_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint8_t* ready, uint8_t* functions,
                          uint8_t* memory, uint32_t* io_ocr)
{
    sd_cmd_t c;
    fill(&c, 5, ocr & 0xffffff, 1, SD_TMO_CMD, host, slot);
    int32_t r = sdmmc_issue_cmd(host, slot, &c);
    if (r == 0) {
        // As an example, a payload of 0x90ff8000 means ready, one function, no memory and an
        // operating range of 0xff8000.
        const uint32_t p = sdmmc_get_bits(c.resp, 8, 32);
        *ready = uint8_t(p >> 31);
        *functions = uint8_t((p >> 28) & 7);
        *memory = uint8_t((p >> 27) & 1);
        *io_ocr = p & 0xffffff;
    }
    const int scm = sdmmc_scm_slot(host, slot);
    if (r == 0)
        r = sdmmc_status_to_err(slot->status);
    if (r != 0)
        scardmgr_report_ioerr(scm, r, sdmmc_err_text(r));
    return r;
}

// Mode 0 reads, mode 2 writes and reads back in one command, and any other mode only writes. Data
// is an input for every mode but 0.
int32_t sdio_rw_direct(sd_host_t* host, sd_slot_t* slot, int mode, int function, uint32_t addr, uint8_t* data)
{
    // Writing 0x3c to register 0x10 of function 1 with mode 2 gives 0x9800203c: bits 31, 28 and
    // 27, the address shifted to 0x2000, and the byte.
    uint32_t arg = (mode != 0 ? 1u << 31 : 0) | (uint32_t(function & 7) << 28) | (mode == 2 ? 1u << 27 : 0) |
                   ((addr & 0x1ffff) << 9) | (mode != 0 ? *data : 0);
    sd_cmd_t c;
    fill(&c, 52, arg, 1, SD_TMO_CMD, host, slot);
    const int32_t r = sdmmc_issue_cmd(host, slot, &c);
    // The byte is stored before r5_check runs, so it may have changed even when an error is
    // returned.
    if (r == 0 && (mode == 0 || mode == 2))
        *data = uint8_t(sdmmc_get_bits(c.resp, 8, 8));
    return r5_check(host, slot, r, c);
}

int32_t sdio_rw_extended(sd_host_t* host, sd_slot_t* slot, int mode, int function, int block_mode, int op_code,
                         uint32_t addr, uint32_t count, uint32_t blksz, uint8_t* buf)
{
    // Only the value 1 selects writing, block mode or an incrementing address; unlike in
    // sdio_rw_direct, mode 2 is a read here.
    const uint32_t arg = (mode == 1 ? 1u << 31 : 0) | (uint32_t(function & 7) << 28) | (block_mode == 1 ? 1u << 27 : 0) |
                         (op_code == 1 ? 1u << 26 : 0) | ((addr & 0x1ffff) << 9) | (count & 0x1ff);
    sd_cmd_t c;
    fill(&c, 53, arg, 3, SD_TMO_DATA, host, slot);
    sd_data_t d{};
    d.buf = buf;
    d.blksz = blksz;
    d.blocks = count;
    // The flag has to agree with the width already set on the slot; any width but 4 goes without
    // it.
    d.flags = (mode == 1 ? SD_DATA_WRITE : 0) | (slot->bus_width == 4 ? SD_DATA_4BIT : 0);
    sd_request_t req{.cmd = &c, .stop = nullptr, .data = &d};
    const int32_t r = sdmmc_issue(host, slot, &req);
    return r5_check(host, slot, r, c);
}

void sdio_print_func_code(uint32_t code)
{
    constexpr const char* TEXTS[16] = {
        "No SDIO standard interface", "SDIO standard UART", "SDIO type-A bluetooth standard interface",
        "SDIO type-B bluetooth standard interface", "SDIO GPS standard interface", "SDIO camera standard interface",
        "SDIO PHS standard interface", "SDIO WLAN interface", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, "Identify SDIO function code in extended function code",
    };
    // Only the low four bits count: 0x1f prints entry 15, while 9 has no text and prints nothing.
    if (const char* t = TEXTS[code & 0xf])
        printk("%s", t);
}

void sdio_print_caps(uint32_t caps)
{
    constexpr const char* TEXTS[8] = {
        "card support direct command during data transfer", "card support multi-block", "card support read wait",
        "card support suspend/resume", "card support interrupt between blocks ofdata in 4-bit SD mode",
        "enable interrupt between blocks of data", "card is a low speed card", "4-bit support in low speed card",
    };
    // Bit b selects text b, so 0x03 prints the first two; bits above 7 are ignored.
    for (int b = 0; b < 8; ++b)
        if (caps & (1u << b))
            printk("%s", TEXTS[b]);
}
