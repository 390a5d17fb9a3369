// The SD/MMC command layer.
#include "src/fio/sd/sd_cmd.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"

namespace {

constexpr int TMO_CLASSES = 3;
constexpr int RECOVERY_MAX = 3;
// Both tables are indexed by the class from tmo_class. A changed entry applies to commands built
// afterwards, because make_cmd copies the value into the command.
int g_tmo_cmd[TMO_CLASSES] = {1000, 1000, 1000};
int g_tmo_data[TMO_CLASSES] = {5000, 5000, 5000};
// Plain pointers set by sdmmc_set_host; nothing here allocates or frees a host.
sd_host_t* g_sd_hosts[2] = {nullptr, nullptr};

// Says how check brings slot->status up to date. r1 takes it from the reply, or asks with CMD13 if
// the command failed; cmd13 asks in either case; fail asks only after a failure, so success leaves
// the older status in place; none leaves it to the caller.
enum class refresh { none, r1, cmd13, fail };

// Class 1 covers a host with a non-zero id. On host 0 the second slot is class 2 and the first is
// class 0.
int tmo_class(sd_host_t* host, sd_slot_t* slot)
{
    if (host->id != 0)
        return 1;
    return slot == &host->slot[1] ? 2 : 0;
}

// The opcode number alone picks the timeout table. 6 and 8 are sent both with and without data,
// and they take the command timeout in either case.
bool is_data_opcode(uint32_t op)
{
    switch (op) {
    case 14: case 17: case 18: case 19: case 24: case 25: case 30: case 53: return true;
    default: return false;
    }
}

// In a short response the 7-bit CRC and the end bit fill bits 0 to 7, so the 32 bits of content
// start at bit 8.
uint32_t payload(const sd_cmd_t& c) { return sdmmc_get_bits(c.resp, 8, 32); }

// tries is the total number of attempts, not the number of repeats: 3 means up to three requests
// before sdmmc_issue gives up or starts a recovery.
void make_cmd(sd_host_t* host, sd_slot_t* slot, sd_cmd_t* c, uint32_t op, uint32_t arg, uint32_t type, uint32_t tries)
{
    std::memset(c, 0, sizeof *c);
    c->opcode = op;
    c->arg = arg;
    c->resp_type = type;
    c->retries = tries;
    const int cls = tmo_class(host, slot);
    c->timeout = uint32_t(is_data_opcode(op) ? g_tmo_data[cls] : g_tmo_cmd[cls]);
}

uint32_t data_flags(sd_slot_t* slot, uint32_t op, bool write)
{
    uint32_t f = write ? uint32_t(SD_DATA_WRITE) : 0u;
    if (slot->bus_width == 4)
        f |= SD_DATA_4BIT;
    else if (slot->bus_width == 8)
        f |= SD_DATA_8BIT;
    // Multi-block reads (18) and opcode 53 go out without the high-speed flag, even on a slot
    // marked high speed.
    if (slot->high_speed && op != 18 && op != 53)
        f |= SD_DATA_HS;
    return f;
}

void make_data(sd_slot_t* slot, sd_data_t* d, uint8_t* buf, uint32_t blksz, uint32_t blocks, uint32_t op, bool write)
{
    std::memset(d, 0, sizeof *d);
    d->buf = buf;
    d->taac = slot->taac;
    d->nsac = slot->nsac;
    d->blksz = blksz;
    d->blocks = blocks;
    d->flags = data_flags(slot, op, write);
}

// Reports a non-zero result under the slot's card-manager slot and returns it.
int32_t report(sd_host_t* host, sd_slot_t* slot, int32_t r)
{
    if (r != 0)
        scardmgr_report_ioerr(sdmmc_scm_slot(host, slot), r, sdmmc_err_text(r));
    return r;
}

// The common end of an operation: refresh the stored status, report, then the status ladder.
int32_t check(sd_host_t* host, sd_slot_t* slot, int32_t r, const sd_cmd_t& c, refresh how)
{
    switch (how) {
    case refresh::r1:
        if (r == 0) {
            slot->status = payload(c);
        } else {
            // If CMD13 succeeds, the command's own error is kept; only when the status can't be
            // had either does SD_ERR_STATUS_FETCH replace it.
            uint32_t st = 0;
            if (sdmmc_send_status(host, slot, &st) != 0)
                r = SD_ERR_STATUS_FETCH;
        }
        break;
    // For commands that go busy after their reply: the reply is sent before the work is done, so
    // the outcome has to be fetched afterwards.
    case refresh::cmd13: {
        uint32_t st = 0;
        if (sdmmc_send_status(host, slot, &st) != 0)
            r = SD_ERR_STATUS_FETCH;
        break;
    }
    case refresh::fail:
        if (r != 0) {
            uint32_t st = 0;
            if (sdmmc_send_status(host, slot, &st) != 0)
                r = SD_ERR_STATUS_FETCH;
        }
        break;
    case refresh::none:
        break;
    }
    // A negative result wins over the status. Otherwise the stored status decides, so a command
    // that went through can still return an error, and with refresh::none that status may date
    // from an earlier command.
    if (r < 0)
        return report(host, slot, r);
    return report(host, slot, sdmmc_status_to_err(slot->status));
}

int32_t run_cmd(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg, uint32_t type, uint32_t tries,
                sd_cmd_t* c)
{
    make_cmd(host, slot, c, op, arg, type, tries);
    return sdmmc_issue_cmd(host, slot, c);
}

int32_t run_data(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg, uint32_t tries, uint8_t* buf,
                 uint32_t blksz, uint32_t blocks, bool write, sd_cmd_t* c, uint32_t type = SD_RSP_R1)
{
    // The request and its parts live on this stack frame, so the host's request operation must be
    // finished with them when it returns. sdmmc_issue depends on this too, as it reads the error
    // fields straight after the call.
    sd_data_t d;
    sd_cmd_t stop;
    make_cmd(host, slot, c, op, arg, type, tries);
    make_data(slot, &d, buf, blksz, blocks, op, write);
    // CMD12 is prepared each time but attached only to the open-ended multi-block transfers, 18
    // and 25.
    make_cmd(host, slot, &stop, 12, 0, SD_RSP_R1, 1);
    sd_request_t req{.cmd = c, .stop = (op == 18 || op == 25) ? &stop : nullptr, .data = &d};
    return sdmmc_issue(host, slot, &req);
}

// CMD55 then the application command.
int32_t run_acmd(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg, uint32_t type, sd_cmd_t* c,
                 bool* cmd55_failed)
{
    sd_cmd_t c55;
    // ACMD41 runs before the card has been given an address, so its CMD55 carries RCA 0. Other
    // application commands address the card, with the RCA in the upper 16 bits.
    const uint32_t arg55 = op == 41 ? 0 : uint32_t(slot->rca) << 16;
    int32_t r = run_cmd(host, slot, 55, arg55, SD_RSP_R1, 1, &c55);
    if (r != 0) {
        *cmd55_failed = true;
        // CMD13 needs a card address as well, so it is left out for ACMD41. For the others the
        // status is refreshed here, and the flag tells the caller not to do it again.
        if (op != 41) {
            uint32_t st = 0;
            if (sdmmc_send_status(host, slot, &st) != 0)
                r = SD_ERR_STATUS_FETCH;
        }
        return r;
    }
    slot->status = payload(c55);
    *cmd55_failed = false;
    return run_cmd(host, slot, op, arg, type, 1, c);
}

bool crosses_window(const void* buf, uint32_t len) { return sd_dma_crosses(buf, len); }

// A single-block transfer through an aligned buffer when the caller's crosses a 512 KB window.
int32_t windowed(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg, uint8_t* buf, uint32_t len,
                 uint32_t alloc, uint32_t align, bool write, refresh how, uint32_t tries)
{
    sd_cmd_t c;
    if (!crosses_window(buf, 512)) {
        const int32_t r = run_data(host, slot, op, arg, tries, buf, len, 1, write, &c);
        return check(host, slot, r, c, how);
    }
    // Without a buffer nothing is sent to the card, so the error is reported directly and the
    // stored status plays no part.
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, alloc, align, 1) < 0)
        return report(host, slot, SD_ERR_NO_BUFFER);
    auto* tmp = static_cast<uint8_t*>(aligned);
    if (write)
        std::memcpy(tmp, buf, len);
    const int32_t r = run_data(host, slot, op, arg, tries, tmp, len, 1, write, &c);
    // The copy back has to come before the release, since tmp points into the block behind raw.
    if (!write)
        std::memcpy(buf, tmp, len);
    rel_align_buf(raw, 1);
    return check(host, slot, r, c, how);
}

} // namespace

// Returns a host, not a slot. The result is null for an index other than 0 or 1 and for an entry
// that has not been set.
sd_host_t* sdmmc_get_slot(int index) { return index >= 0 && index < 2 ? g_sd_hosts[index] : nullptr; }
void sdmmc_set_host(int index, sd_host_t* host)
{
    if (index >= 0 && index < 2)
        g_sd_hosts[index] = host;
}

int sdmmc_set_timeout(int cls, int table, int ms)
{
    if (cls < 0 || cls >= TMO_CLASSES || (table != SD_TMO_CMD && table != SD_TMO_DATA))
        return -1;
    (table == SD_TMO_CMD ? g_tmo_cmd : g_tmo_data)[cls] = ms;
    return 0;
}

int sdmmc_get_timeout(int cls, int table, int* out)
{
    if (cls < 0 || cls >= TMO_CLASSES || (table != SD_TMO_CMD && table != SD_TMO_DATA))
        return -1;
    *out = (table == SD_TMO_CMD ? g_tmo_cmd : g_tmo_data)[cls];
    return 0;
}

// Maps to the card manager's drives: host 1 is slot 4 ('E'), the second slot of host 0 is slot 11
// ('L'), and the rest, a null host included, is slot 3 ('D').
int sdmmc_scm_slot(sd_host_t* host, sd_slot_t* slot)
{
    if (host && host->id == 1)
        return 4;
    if (host && host->id == 0 && slot == &host->slot[1])
        return 11;
    return 3;
}

// Bit 0 is the lowest bit of resp[3] and bit 127 the highest of resp[0]. For start 8 and size 32,
// off is 3 and shift is 8: resp[3] gives the low 24 bits and resp[2], shifted left by 24, the
// upper 8.
uint32_t sdmmc_get_bits(const uint32_t* resp, int start, int size)
{
    const int off = 3 - start / 32, shift = start & 31;
    // Size 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = size < 32 ? (1u << size) - 1 : 0xffffffffu;
    uint32_t v = resp[off] >> shift;
    // True only when the field runs into the next word. An aligned field (shift 0) of up to 32
    // bits never gets here, which also keeps the shift by 32 - shift below 32.
    if (size + shift > 32 && off > 0)
        v |= resp[off - 1] << (32 - shift);
    return v & mask;
}

// The same extraction over 16 words, 512 bits, with bit 0 in words[15]. Start 400 gives word 3 and
// shift 16.
uint32_t sdmmc_get_bits_be(const uint32_t* words, int start, int size)
{
    const int off = 15 - start / 32, shift = start & 31;
    const uint32_t mask = size < 32 ? (1u << size) - 1 : 0xffffffffu;
    uint32_t v = words[off] >> shift;
    if (size + shift > 32 && off > 0)
        v |= words[off - 1] << (32 - shift);
    return v & mask;
}

// Repeats the request until it succeeds or its attempts run out, then may re-initialise the card
// and try again. With retries 3 and a data error each time, there are 3 requests, then one after
// each of the 3 recoveries: 6 in all.
int32_t sdmmc_issue(sd_host_t* host, sd_slot_t* slot, sd_request_t* req)
{
    int recoveries = 0;
    for (;;) {
        // After a recovery the counter stands at 0, so this grants one more attempt. It also stops
        // the decrement below from wrapping when a caller passes 0.
        if (req->cmd->retries == 0)
            req->cmd->retries = 1;
        int32_t r = 0;
        bool data_failed = false;
        for (;;) {
            // Errors are cleared before each attempt, since one left from the last attempt would
            // make a successful repeat look failed.
            req->cmd->error = 0;
            if (req->data) {
                req->data->error = 0;
                req->data->bytes_xfered = 0;
            }
            if (req->stop)
                req->stop->error = 0;
            host->ops.request(host, slot, req);
            data_failed = req->data && req->data->error != 0;
            // A data error takes precedence over a command error, and only a data error can lead
            // to a recovery.
            r = data_failed ? req->data->error : req->cmd->error;
            if (r == 0)
                return 0;
            if (--req->cmd->retries == 0)
                break;
        }
        // The re-initialisation's own read test comes back through here; recovering inside a
        // recovery would recurse without end on a card that keeps failing.
        if (!data_failed || slot->media_state <= 0 || recoveries >= RECOVERY_MAX || slot->recovering ||
            !host->ops.card_present(host, slot))
            return r;
        const int32_t state = slot->media_state;
        host->ops.reset_lines(host);
        // Set only around the re-initialisation and cleared before its result is looked at, so a
        // failed recovery doesn't block the next one.
        slot->recovering = 1;
        const int32_t ri = sdmmc_init_card(host, slot, 1, 0);
        slot->recovering = 0;
        // The caller gets the initialisation's error here, not the transfer error that started the
        // recovery.
        if (ri != 0) {
            printk("sdmmc recovery...fail(%d)", int(ri));
            return ri;
        }
        printk("sdmmc recovery...success");
        ++recoveries;
        // Puts back the state from before the re-initialisation, which the next pass tests again
        // if it fails.
        slot->media_state = state;
    }
}

// Carries no data part, so it can fail but never starts a recovery. That lets check send CMD13
// after a failed transfer without setting one off.
int32_t sdmmc_issue_cmd(sd_host_t* host, sd_slot_t* slot, sd_cmd_t* cmd)
{
    std::memset(cmd->resp, 0, sizeof cmd->resp);
    sd_request_t req{.cmd = cmd, .stop = nullptr, .data = nullptr};
    return sdmmc_issue(host, slot, &req);
}

void sdmmc_decode_cid(const uint32_t* resp, sd_cid_t* out)
{
    out->manufacturer = uint8_t(sdmmc_get_bits(resp, 120, 8));
    out->oem = uint16_t(sdmmc_get_bits(resp, 104, 16));
    // The six name bytes start at bits 96, 88, 80, 72, 64 and 56. No terminating zero is written.
    for (int i = 0; i < 6; ++i)
        out->name[i] = uint8_t(sdmmc_get_bits(resp, 96 - 8 * i, 8));
    out->serial = sdmmc_get_bits(resp, 24, 32);
    out->year = uint8_t(sdmmc_get_bits(resp, 12, 8));
    out->month = uint8_t(sdmmc_get_bits(resp, 8, 4));
}

// Needs to know the card kind first, because ccs selects the position of the capacity field.
// Fields that don't apply are left as they were in out, so the caller should pass a cleared
// structure.
void sdmmc_decode_csd(const uint32_t* resp, int ccs, int is_sdio, sd_csd_t* out)
{
    auto g = [&](int start, int size) { return sdmmc_get_bits(resp, start, size); };
    out->structure = uint8_t(g(126, 2));
    out->spec_vers = uint8_t(g(122, 4));
    out->taac = uint8_t(g(112, 8));
    out->nsac = uint8_t(g(104, 8));
    out->tran_speed = uint8_t(g(96, 8));
    out->ccc = uint16_t(g(84, 12));
    out->read_bl_len = uint8_t(g(80, 4));
    out->read_bl_partial = uint8_t(g(79, 1));
    out->write_blk_misalign = uint8_t(g(78, 1));
    out->read_blk_misalign = uint8_t(g(77, 1));
    out->dsr_imp = uint8_t(g(76, 1));
    if (ccs) {
        // High-capacity layout: 22 bits from bit 48, with no multiplier field.
        out->c_size = g(48, 22);
    } else {
        // This field spans two words: start 62 gives word 2 with shift 30, so 2 bits come from
        // resp[2] and the other 10 from resp[1].
        out->c_size = g(62, 12);
        out->vdd_r_curr_min = uint8_t(g(59, 3));
        out->vdd_r_curr_max = uint8_t(g(56, 3));
        out->vdd_w_curr_min = uint8_t(g(53, 3));
        out->vdd_w_curr_max = uint8_t(g(50, 3));
        out->c_size_mult = uint8_t(g(47, 3));
    }
    if (!is_sdio) {
        out->erase_blk_en = uint8_t(g(46, 1));
        out->sector_size = uint8_t(g(39, 7));
    }
    out->wp_grp_size = uint8_t(g(32, 7));
    out->wp_grp_enable = uint8_t(g(31, 1));
    out->r2w_factor = uint8_t(g(26, 3));
    out->write_bl_len = uint8_t(g(22, 4));
    out->write_bl_partial = uint8_t(g(21, 1));
    out->file_format_grp = uint8_t(g(15, 1));
    out->copy = uint8_t(g(14, 1));
    out->perm_write_protect = uint8_t(g(13, 1));
    out->tmp_write_protect = uint8_t(g(12, 1));
    out->file_format = uint8_t(g(10, 2));
}

int32_t sdmmc_go_idle(sd_host_t* host, sd_slot_t* slot)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 0, 0, SD_RSP_NONE, 1, &c);
    // CMD0 resets the cards on the bus, so the stored status of both slots is dropped. Clearing it
    // before check also keeps an old error from being returned for the reset.
    if (r == 0) {
        host->slot[0].status = 0;
        host->slot[1].status = 0;
    }
    return check(host, slot, r, c, refresh::none);
}

int32_t mmc_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint32_t* out)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 1, ocr, SD_RSP_R3, 1, &c);
    // The R3 reply holds the OCR and no card status, so it must not be stored in slot->status.
    if (r == 0 && out)
        *out = payload(c);
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_all_send_cid(sd_host_t* host, sd_slot_t* slot, sd_cid_t* out)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 2, 0, SD_RSP_R2, 1, &c);
    if (r == 0)
        sdmmc_decode_cid(c.resp, out);
    return check(host, slot, r, c, refresh::none);
}

// rca works both ways. A non-zero value is assigned to the card, as MMC expects; with 0 the card
// chooses, as SD does, and its choice is written back from the top 16 bits of the R6 content,
// response bits 24 to 39.
int32_t sdmmc_send_rca(sd_host_t* host, sd_slot_t* slot, uint16_t* rca)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 3, uint32_t(*rca) << 16, SD_RSP_R6, 1, &c);
    if (r == 0 && *rca == 0)
        *rca = uint16_t(sdmmc_get_bits(c.resp, 24, 16));
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_set_dsr(sd_host_t* host, sd_slot_t* slot, uint16_t dsr)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 4, uint32_t(dsr) << 16, SD_RSP_NONE, 1, &c);
    return check(host, slot, r, c, refresh::none);
}

// The argument packs access, index, value and set from the top byte down. Access 3, index 183,
// value 1 and set 0 give 0x03b70100.
int32_t mmc_switch(sd_host_t* host, sd_slot_t* slot, uint8_t access, uint8_t index, uint8_t value, uint8_t set)
{
    sd_cmd_t c;
    const uint32_t arg = (uint32_t(access) << 24) | (uint32_t(index) << 16) | (uint32_t(value) << 8) | (set & 7u);
    const int32_t r = run_cmd(host, slot, 6, arg, SD_RSP_R1B, 1, &c);
    return check(host, slot, r, c, refresh::cmd13);
}

int32_t sd_switch_func(sd_host_t* host, sd_slot_t* slot, int mode, int group2, int group1, uint8_t* out)
{
    // Bit 31 is the mode, and the f digits leave function groups 3 to 6 unchanged. Mode 1, group2
    // 0 and group1 1 give 0x80ffff01.
    const uint32_t arg = (uint32_t(mode) << 31) | 0x00ffff00u | ((uint32_t(group2) & 0xf) << 4) | (uint32_t(group1) & 0xf);
    const int32_t r = windowed(host, slot, 6, arg, out, 64, 64, 8, false, refresh::r1, 3);
    if (r == 0) {
        // The status's 16-bit fields arrive big-endian.
        for (int i = 0; i < 30; i += 2) {
            // Bytes 14 to 17 hold 4-bit and single-byte fields, so swapping them would mix them
            // up.
            if (i >= 14 && i < 18)
                continue;
            const uint8_t t = out[i];
            out[i] = out[i + 1];
            out[i + 1] = t;
        }
    }
    return r;
}

// A null slot deselects: CMD7 goes out with RCA 0 through the host's first slot. selected_rca
// follows the command's own success, even if check then returns an error from the stored status.
int32_t sdmmc_select_card(sd_host_t* host, sd_slot_t* slot)
{
    sd_cmd_t c;
    const uint16_t rca = slot ? slot->rca : 0;
    sd_slot_t* s = slot ? slot : &host->slot[0];
    const int32_t r = run_cmd(host, s, 7, uint32_t(rca) << 16, SD_RSP_R1B, 1, &c);
    if (r == 0)
        host->selected_rca = rca;
    return check(host, s, r, c, refresh::none);
}

int32_t mmc_send_ext_csd(sd_host_t* host, sd_slot_t* slot, uint8_t* out)
{
    sd_cmd_t c;
    // CMD8 with a data phase is the MMC form; sd_send_if_cond sends the same opcode without data.
    // The 512 bytes go straight into the caller's buffer, without the detour that windowed can
    // take.
    const int32_t r = run_data(host, slot, 8, 0, 3, out, 512, 1, false, &c);
    if (r == 0)
        slot->status = payload(c);
    return check(host, slot, r, c, refresh::none);
}

int32_t sd_send_if_cond(sd_host_t* host, sd_slot_t* slot)
{
    sd_cmd_t c;
    // 0x1aa is voltage code 1 and check pattern 0xaa. A card that accepts the voltage echoes both,
    // and an answer with either one different counts as unusable.
    int32_t r = run_cmd(host, slot, 8, 0x1aa, SD_RSP_R7, 1, &c);
    if (r == 0) {
        const bool good = sdmmc_get_bits(c.resp, 16, 4) == 1 && sdmmc_get_bits(c.resp, 8, 8) == 0xaa;
        slot->if_cond = good ? 1 : 0;
        if (!good)
            r = SD_ERR_UNUSABLE;
    }
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_send_csd(sd_host_t* host, sd_slot_t* slot, sd_csd_t* out)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 9, uint32_t(slot->rca) << 16, SD_RSP_R2, 1, &c);
    // Depends on slot->ccs and slot->is_sdio, so the card must have been identified before this
    // call.
    if (r == 0)
        sdmmc_decode_csd(c.resp, slot->ccs, slot->is_sdio, out);
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_send_cid(sd_host_t* host, sd_slot_t* slot, sd_cid_t* out)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 10, uint32_t(slot->rca) << 16, SD_RSP_R2, 1, &c);
    if (r == 0)
        sdmmc_decode_cid(c.resp, out);
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_send_status(sd_host_t* host, sd_slot_t* slot, uint32_t* out)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 13, uint32_t(slot->rca) << 16, SD_RSP_R1, 1, &c);
    if (r == 0) {
        slot->status = payload(c);
        if (out)
            *out = slot->status;
        // refresh::none is required: check itself calls this method for the other modes, and
        // asking for a refresh here would recurse. As the fresh status is judged too, an error bit
        // in it makes the result non-zero although CMD13 worked.
        return check(host, slot, 0, c, refresh::none);
    }
    return report(host, slot, r);
}

int32_t mmc_bustest_r(sd_host_t* host, sd_slot_t* slot, uint8_t* buf, uint32_t len)
{
    sd_cmd_t c;
    const int32_t r = run_data(host, slot, 14, 0, 1, buf, len, 1, false, &c);
    return check(host, slot, r, c, refresh::r1);
}

int32_t mmc_bustest_w(sd_host_t* host, sd_slot_t* slot, uint8_t* buf, uint32_t len)
{
    sd_cmd_t c;
    const int32_t r = run_data(host, slot, 19, 0, 1, buf, len, 1, true, &c);
    return check(host, slot, r, c, refresh::r1);
}

int32_t sdmmc_go_inactive(sd_host_t* host, sd_slot_t* slot)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, 15, uint32_t(slot->rca) << 16, SD_RSP_NONE, 1, &c);
    return check(host, slot, r, c, refresh::none);
}

static int32_t simple_r1(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg, uint32_t type = SD_RSP_R1)
{
    sd_cmd_t c;
    const int32_t r = run_cmd(host, slot, op, arg, type, 1, &c);
    // An R1b command is still busy when it replies, so its status is fetched afterwards; a plain
    // R1 reply already holds it.
    return check(host, slot, r, c, type == SD_RSP_R1B ? refresh::cmd13 : refresh::r1);
}

int32_t sdmmc_set_blocklen(sd_host_t* host, sd_slot_t* slot, uint32_t len) { return simple_r1(host, slot, 16, len); }
int32_t sdmmc_set_block_count(sd_host_t* host, sd_slot_t* slot, uint32_t n) { return simple_r1(host, slot, 23, n); }
int32_t sdmmc_set_write_prot(sd_host_t* host, sd_slot_t* slot, uint32_t a) { return simple_r1(host, slot, 28, a, SD_RSP_R1B); }
int32_t sdmmc_clr_write_prot(sd_host_t* host, sd_slot_t* slot, uint32_t a) { return simple_r1(host, slot, 29, a, SD_RSP_R1B); }
// Marks the first unit of an erase range; sdmmc_erase_end has to follow with the last one.
int32_t sdmmc_erase_start(sd_host_t* host, sd_slot_t* slot, uint32_t a) { return simple_r1(host, slot, 32, a); }
int32_t sdmmc_erase_end(sd_host_t* host, sd_slot_t* slot, uint32_t a) { return simple_r1(host, slot, 33, a); }

int32_t sdmmc_read_single(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint8_t* buf)
{
    return windowed(host, slot, 17, addr, buf, 512, 512, 512, false, refresh::r1, 3);
}

int32_t sdmmc_write_single(sd_host_t* host, sd_slot_t* slot, uint32_t addr, const uint8_t* buf)
{
    // The cast is for the shared signature only: with write set, windowed copies out of buf and
    // doesn't store into it.
    return windowed(host, slot, 24, addr, const_cast<uint8_t*>(buf), 512, 512, 512, true, refresh::r1, 3);
}

int32_t sdmmc_read_multi(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint32_t n, uint8_t* buf)
{
    sd_cmd_t c;
    int32_t r = run_data(host, slot, 18, addr, 3, buf, 512, n, false, &c);
    if (r == 0)
        slot->status = payload(c);
    else {
        uint32_t st = 0;
        if (sdmmc_send_status(host, slot, &st) != 0)
            r = SD_ERR_STATUS_FETCH;
    }
    // A read that ends exactly at the card's last sector is reported out of range by some cards.
    const uint64_t start = slot->block_addressing ? addr : addr / 512;
    const uint64_t sectors = slot->capacity / 512;
    if (sectors <= 0xffffffffu && sectors == start + n) {
        // The status is read once more, and bit 31, the out-of-range flag, is then removed from
        // the stored copy so that check doesn't turn it into an error. A failure of the transfer
        // itself is still in r and still returned.
        uint32_t st = 0;
        sdmmc_send_status(host, slot, &st);
        slot->status &= ~(1u << 31);
    }
    return check(host, slot, r, c, refresh::none);
}

int32_t sdmmc_write_multi(sd_host_t* host, sd_slot_t* slot, uint32_t addr, uint32_t n, const uint8_t* buf)
{
    sd_cmd_t c;
    const int32_t r = run_data(host, slot, 25, addr, 3, const_cast<uint8_t*>(buf), 512, n, true, &c);
    // Only a failed write fetches the status; after a good one check judges the status stored
    // before it.
    return check(host, slot, r, c, refresh::fail);
}

static int32_t acmd_r1(sd_host_t* host, sd_slot_t* slot, uint32_t op, uint32_t arg)
{
    sd_cmd_t c;
    bool c55 = false;
    const int32_t r = run_acmd(host, slot, op, arg, SD_RSP_R1, &c, &c55);
    // If CMD55 failed, run_acmd has already asked for the status and c was never filled in, so no
    // refresh is requested.
    return check(host, slot, r, c, c55 ? refresh::none : refresh::r1);
}

// Changes the card's side only. slot->bus_width must be updated separately, or data_flags keeps
// asking for the old width.
int32_t sd_set_bus_width(sd_host_t* host, sd_slot_t* slot, uint32_t code) { return acmd_r1(host, slot, 6, code); }
int32_t sd_app_set_wr_blk_erase_count(sd_host_t* host, sd_slot_t* slot, uint32_t n) { return acmd_r1(host, slot, 23, n); }
int32_t sd_set_clr_card_detect(sd_host_t* host, sd_slot_t* slot, int connect)
{
    return acmd_r1(host, slot, 42, connect ? 1 : 0);
}

int32_t sd_send_op_cond(sd_host_t* host, sd_slot_t* slot, uint32_t ocr, uint32_t* out)
{
    sd_cmd_t c;
    bool c55 = false;
    const int32_t r = run_acmd(host, slot, 41, ocr, SD_RSP_R3, &c, &c55);
    if (r == 0) {
        if (out)
            *out = payload(c);
        // Response bit 38 is OCR bit 30, the capacity bit. It is stored on each successful call,
        // so the last poll decides how the CSD is decoded later.
        slot->ccs = int32_t(sdmmc_get_bits(c.resp, 38, 1));
    }
    return check(host, slot, r, c, refresh::none);
}

int32_t sd_app_send_scr(sd_host_t* host, sd_slot_t* slot, sd_scr_t* out)
{
    sd_cmd_t c55, c;
    // CMD55 is sent by hand, because run_acmd can only follow it with a command that has no data
    // phase.
    int32_t r = run_cmd(host, slot, 55, uint32_t(slot->rca) << 16, SD_RSP_R1, 1, &c55);
    if (r != 0) {
        uint32_t st = 0;
        if (sdmmc_send_status(host, slot, &st) != 0)
            r = SD_ERR_STATUS_FETCH;
        return check(host, slot, r, c55, refresh::none);
    }
    slot->status = payload(c55);
    // The 8 bytes of the SCR go through an aligned buffer, which has to be released on both
    // outcomes of the transfer.
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, 8, 8, 1) < 0)
        return report(host, slot, SD_ERR_NO_BUFFER);
    auto* b = static_cast<uint8_t*>(aligned);
    r = run_data(host, slot, 51, 0, 3, b, 8, 1, false, &c);
    if (r == 0) {
        // First bytes 0x02 and 0x35 give structure 0, sd_spec 2, data_stat_after_erase 0, security
        // 3 and bus_widths 5, which means 1-bit and 4-bit. After a failed transfer out is left
        // untouched.
        out->structure = uint8_t(b[0] >> 4);
        out->sd_spec = uint8_t(b[0] & 0xf);
        out->data_stat_after_erase = uint8_t(b[1] >> 7);
        out->security = uint8_t((b[1] >> 4) & 7);
        out->bus_widths = uint8_t(b[1] & 0xf);
    }
    rel_align_buf(raw, 1);
    return check(host, slot, r, c, refresh::r1);
}
