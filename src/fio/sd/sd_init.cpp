// Card identification and initialisation: probe SDIO, then memory; tell SD from MMC; read the
// registers; choose clock, bus width and speed; prove the choice with a read test; on failure
// power-cycle and try again at a lower clock.
#include <cstring>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"

namespace {

// Brings a card from power-up to a tested working state and fills in its slot record. Each attempt
// probes for SDIO functions, then for memory, reads the card's registers, chooses clock and bus
// width, and finishes the memory setup with test reads. A failure after the clock was chosen
// halves it, and the outer loop power-cycles the card before trying again. State kept in the slot
// between attempts, such as the forced clock and the failed bus widths, steers the next attempt
// towards slower settings.
constexpr int SDIO_READY_TRIES = 1000;
constexpr int MMC_READY_TRIES = 1000;
constexpr int SD_READY_TRIES = 3000;
constexpr int IDENT_KHZ = 100;
constexpr int DEFAULT_KHZ = 25000;
constexpr int SD_HS_KHZ = 50000;
constexpr int MMC_HS_KHZ = 52000;
// Bit 30 offers sector addressing; bits 16 to 23 offer 2.8 to 3.6 V.
constexpr uint32_t MMC_OCR = 0x40ff0000;

// Switch words of the two probes; nothing in the system turns them off.
constexpr int PROBE_SDIO = 1;
constexpr int PROBE_MEMORY = 1;

// Multipliers are in tenths, so 25 means 2.5, and the rate units below are a tenth of the real
// unit to match. Rate code 0x32 has unit index 2 and multiplier index 6: 1000000 * 25 = 25 MHz.
constexpr uint32_t MULT[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
constexpr uint32_t TAAC_UNIT[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
constexpr uint32_t RATE_UNIT[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

// An MMC card is given its address by the host, so the counter is shared by all slots to keep
// addresses distinct. It starts at 1 because address 0 deselects cards.
uint16_t g_mmc_rca = 1;

void apply(sd_host_t* host, sd_slot_t* slot, uint32_t khz, uint16_t vdd, uint8_t mode, uint8_t power)
{
    sd_ios_t ios{.clock = khz, .actual = 0, .vdd = vdd, .bus_mode = mode, .power = power};
    host->ops.set_ios(host, &ios, slot);
}

// An OCR of 0x00ff8000 gives 15, which set_ios() then maps to a supply voltage. Bits 24 and up are
// status flags and are ignored; with no voltage bit set the answer is 23.
uint16_t lowest_ocr_bit(uint32_t ocr)
{
    for (uint16_t b = 0; b < 24; ++b)
        if (ocr & (1u << b))
            return b;
    return 23;
}

// A DMA-able scratch buffer from pool 1, given back on scope exit.
struct pool_buf {
    void* raw = nullptr;
    uint8_t* p = nullptr;
    // On failure p stays null, and callers must test it. The aligned pointer can differ from the
    // raw one, and the raw one is what has to be released.
    pool_buf(uint32_t size, uint32_t align)
    {
        void* a = nullptr;
        if (get_align_buf(&a, &raw, size, align, 1) == 0)
            p = static_cast<uint8_t*>(a);
    }
    ~pool_buf()
    {
        if (raw)
            rel_align_buf(raw, 1);
    }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
};

// Checks that the transfers succeed, not what they contain. The buffer holds two 512-byte blocks,
// and its alignment keeps it inside one DMA window.
int32_t read_test(sd_host_t* host, sd_slot_t* slot)
{
    pool_buf b(1024, 1024);
    if (!b.p)
        return SD_ERR_NO_BUFFER;
    int32_t r = sdmmc_read_single(host, slot, 0, b.p);
    for (int i = 0; i < 3 && r == 0; ++i)
        r = sdmmc_read_multi(host, slot, 0x4000, 2, b.p);
    return r;
}

// Returning 0 with *memory_follows true also covers a card without I/O functions. It becomes false
// only for an SDIO card that reports no memory part.
int32_t sdio_probe(sd_host_t* host, sd_slot_t* slot, bool* memory_follows)
{
    uint8_t ready = 0, funcs = 0, mem = 0;
    uint32_t ocr = 0;
    *memory_follows = true;
    if (sdio_send_op_cond(host, slot, 0, &ready, &funcs, &mem, &ocr) != 0 || ocr == 0)
        return 0;  // no I/O functions: go on with the memory probe
    slot->ocr = ocr;
    slot->sdio_functions = funcs;
    slot->sdio_memory = mem;
    apply(host, slot, IDENT_KHZ, lowest_ocr_bit(ocr), 1, 2);
    int tries = 0;
    for (;; ++tries) {
        if (tries >= SDIO_READY_TRIES)
            return SD_ERR_TIMEOUT;
        // Each reply overwrites ocr, so the next round asks with the value the card last returned.
        const int32_t r = sdio_send_op_cond(host, slot, ocr, &ready, &funcs, &mem, &ocr);
        if (r != 0)
            return r;
        dly_tsk(1);
        if (ready)
            break;
    }
    uint16_t rca = slot->rca;
    int32_t r = sdmmc_send_rca(host, slot, &rca);
    if (r != 0)
        return r;
    slot->rca = rca;
    slot->is_sdio = 1;
    apply(host, slot, DEFAULT_KHZ, 23, 1, 2);
    if (sdmmc_select_card(host, slot) == 0) {
        // Function 0 is included. Its three pointer bytes are at 9 to 11, those of function 1 at
        // 0x109 to 0x10b, lowest byte first. A pointer is stored only if all three reads succeed,
        // and a failure here does not fail the probe.
        for (int f = 0; f <= funcs && f <= 7; ++f) {
            uint8_t b[3] = {};
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i)
                ok = sdio_rw_direct(host, slot, 0, 0, uint32_t((f << 8) + 9 + i), &b[i]) == 0;
            if (ok)
                slot->cis_pointer[f] = b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16);
        }
    }
    *memory_follows = mem != 0;
    return 0;
}

int32_t memory_probe(sd_host_t* host, sd_slot_t* slot, bool* is_mmc)
{
    int32_t r = sdmmc_go_idle(host, slot);
    if (r != 0)
        return r;
    r = sd_send_if_cond(host, slot);
    if (r != 0) {
        slot->if_cond = 0;
        if (r == SD_ERR_UNUSABLE)
            return r;
        // A card that does not know the interface-condition command is put back to idle before it
        // is asked anything else. The cleared if_cond then keeps bit 30 out of the later request.
        sdmmc_go_idle(host, slot);
    }
    uint32_t ocr = 0;
    *is_mmc = sd_send_op_cond(host, slot, 0, &ocr) != 0;
    // A card that rejects the SD operating-condition command is treated as MMC, and is reset to
    // idle first to leave the failed exchange behind.
    if (*is_mmc) {
        sdmmc_go_idle(host, slot);
        uint32_t resp = 0;
        for (int tries = 0;; ++tries) {
            if (tries >= MMC_READY_TRIES)
                return SD_ERR_TIMEOUT;
            if ((r = mmc_send_op_cond(host, slot, MMC_OCR, &resp)) != 0)
                return r;
            dly_tsk(1);
            if (resp & (1u << 31))
                break;
        }
        slot->ocr = resp;
        if (resp & (1u << 30)) {
            slot->block_addressing = 1;
            slot->mmc_sector_mode = 1;
        }
    } else {
        slot->ocr = ocr;
        apply(host, slot, IDENT_KHZ, lowest_ocr_bit(ocr), 1, 2);
        uint32_t resp = 0;
        for (int tries = 0;; ++tries) {
            if (tries >= SD_READY_TRIES)
                return SD_ERR_TIMEOUT;
            // Bit 30 offers high-capacity support: an OCR of 0x00ff8000 with if_cond 1 sends
            // 0x40ff8000. Bit 31 of the reply says that power-up has finished.
            if ((r = sd_send_op_cond(host, slot, (ocr & 0xffffff) | (uint32_t(slot->if_cond) << 30), &resp)) != 0)
                return r;
            dly_tsk(1);
            if (resp & (1u << 31))
                break;
        }
    }
    // The card must identify itself before it can take or publish an address.
    if ((r = sdmmc_all_send_cid(host, slot, &slot->cid)) != 0)
        return r;
    uint16_t rca = 0;
    // For MMC the address is chosen here and sent to the card; an SD card chooses its own, and the
    // call returns it through rca.
    if (*is_mmc) {
        rca = g_mmc_rca++;
        if ((r = sdmmc_send_rca(host, slot, &rca)) != 0)
            return r;
    } else {
        rca = slot->rca;
        if ((r = sdmmc_send_rca(host, slot, &rca)) != 0)
            return r;
    }
    slot->rca = rca;
    return 0;
}

int32_t sd_setup(sd_host_t* host, sd_slot_t* slot)
{
    int32_t r;
    uint32_t st = 0;
    if ((r = sdmmc_send_status(host, slot, &st)) != 0 || (r = sdmmc_select_card(host, slot)) != 0 ||
        (r = sd_set_clr_card_detect(host, slot, 0)) != 0)
        return r;
    // A refused 4-bit switch is not an error: the card carries on with one line.
    slot->bus_width = sd_set_bus_width(host, slot, 2) == 0 ? 4 : 1;
    if ((r = sdmmc_set_blocklen(host, slot, 512)) != 0)
        return r;
    if (bootparam_exists("sdspeed", "high") == 1) {
        pool_buf b(64, 8);
        if (!b.p)
            return SD_ERR_NO_BUFFER;
        bool try_hs = true;
        // Mode 0 only asks whether the card could switch; 0xf in the result means it could not.
        // The real switch with mode 1 comes further down.
        if (sd_switch_func(host, slot, 0, 0, 2, b.p) == 0 && (b.p[16] >> 4) != 0xf)
            slot->max_rate = 50000000;
        else if (slot->max_rate != 50000000)
            try_hs = false;
        // Once retries have lowered the clock below 25 MHz, high speed is not tried again.
        if (try_hs && slot->clock >= DEFAULT_KHZ) {
            if (sd_switch_func(host, slot, 1, 0, 2, b.p) == 0) {
                // The fields were swapped into native order: byte 12 is the low byte now.
                const uint16_t support = uint16_t(b.p[12] | (b.p[13] << 8));
                const uint16_t busy = uint16_t(b.p[28] | (b.p[29] << 8));
                // Bit 1 stands for function 1, high speed. An unsupported or busy function fails
                // the attempt, so the outer loop starts over.
                if (!(support & 2) || (busy & 2))
                    return SD_ERR_TIMEOUT;
                // high_speed survives between attempts, so the clock is raised to 50 MHz once and
                // a retry does not climb back to it.
                if (!slot->high_speed) {
                    slot->high_speed = 1;
                    if (!slot->forced_clock)
                        slot->clock = SD_HS_KHZ;
                }
            }
        }
    }
    apply(host, slot, uint32_t(slot->clock), 23, 1, 2);
    if ((r = read_test(host, slot)) != 0)
        return r;
    slot->write_protect = uint8_t(host->ops.write_protect(host, slot));
    return 0;
}

int32_t mmc_bus_test(sd_host_t* host, sd_slot_t* slot, int width)
{
    pool_buf b(512, 512);
    if (!b.p)
        return SD_ERR_NO_BUFFER;
    std::memset(b.p, 0, 512);
    b.p[0] = 0x5a;
    b.p[1] = 0x5a;
    slot->bus_width = width;
    int32_t r = mmc_bustest_w(host, slot, b.p, 512);
    if (r == 0)
        r = mmc_bustest_r(host, slot, b.p, 512);
    // The card answers with the pattern inverted, and 0x5a inverted is 0xa5. Eight lines need the
    // second byte as well. bus_width keeps the tested width even on failure; the caller sets it
    // back.
    if (r == 0 && (b.p[0] != 0xa5 || (width == 8 && b.p[1] != 0xa5)))
        r = SD_ERR_TIMEOUT;
    return r;
}

int32_t mmc4_setup(sd_host_t* host, sd_slot_t* slot, bool first)
{
    int32_t r;
    slot->bus_width = 1;
    if ((r = sdmmc_select_card(host, slot)) != 0)
        return r;
    {
        pool_buf b(512, 512);
        if (!b.p)
            return SD_ERR_NO_BUFFER;
        if ((r = mmc_send_ext_csd(host, slot, b.p)) != 0)
            return r;
        std::memcpy(slot->ext_csd, b.p, 512);
    }
    if ((r = sdmmc_set_blocklen(host, slot, 512)) != 0)
        return r;
    const bool hs_type = slot->ext_csd[196] & 2;
    // The first attempt takes the top clock for the card type; later ones keep the lowered clock
    // that attempt() has set.
    if (first || slot->clock == 0)
        slot->clock = hs_type ? MMC_HS_KHZ : DEFAULT_KHZ;
    if (slot->mmc_sector_mode) {
        const uint8_t* e = slot->ext_csd + 212;
        // The sector count is stored lowest byte first: bytes 00 00 78 00 give 0x780000 sectors,
        // or 4026531840 bytes. It replaces the capacity computed from the CSD.
        slot->capacity = uint64_t(e[0] | (e[1] << 8) | (e[2] << 16) | (uint32_t(e[3]) << 24)) * 512;
    }
    // The card's timing is switched before the faster clock is applied, since it must be ready for
    // that clock.
    if (hs_type && slot->clock > DEFAULT_KHZ && mmc_switch(host, slot, 3, 185, 1, 0) == 0)
        slot->high_speed = 1;
    apply(host, slot, uint32_t(slot->clock), 23, 1, 2);
    const bool no8 = bootparam_exists("mmc8", "disable") == 1, no4 = bootparam_exists("mmc4", "disable") == 1;
    int width = 0;
    // bus_test_failed remembers widths that did not work: 2 for eight lines, 1 for four. A failed
    // test ends the attempt, and after the power cycle the next one skips that width, going from 8
    // to 4 to 1.
    if (!(slot->bus_test_failed & 2) && !no8 && !no4) {
        if (mmc_bus_test(host, slot, 8) != 0) {
            slot->bus_test_failed |= 2;
            slot->bus_width = 1;
            return SD_ERR_TIMEOUT;
        }
        width = 8;
    } else if ((slot->bus_test_failed & 1) || no4) {
        slot->bus_width = 1;
    } else {
        if (mmc_bus_test(host, slot, 4) != 0) {
            slot->bus_test_failed |= 1;
            slot->bus_width = 1;
            return SD_ERR_TIMEOUT;
        }
        width = 4;
    }
    // The card changes width only after the lines have passed their test. Value 2 selects eight
    // lines and 1 selects four.
    if (width && (r = mmc_switch(host, slot, 3, 183, width == 8 ? 2 : 1, 0)) != 0)
        return r;
    return read_test(host, slot);
}

int32_t attempt(sd_host_t* host, sd_slot_t* slot, int forced_clock, bool first)
{
    // Commands are refused while the slot has no clock, and identification has to run slowly.
    slot->clock = IDENT_KHZ;
    bool memory = true;
    int32_t r = 0;
    if (PROBE_SDIO && (r = sdio_probe(host, slot, &memory)) != 0)
        return r;
    if (!memory)
        return 0;
    bool is_mmc = false;
    if (PROBE_MEMORY && (r = memory_probe(host, slot, &is_mmc)) != 0)
        return r;
    slot->is_mmc = is_mmc ? 1 : 0;
    slot->is_sd = is_mmc ? 0 : 1;
    // The CSD can be read only while the card is not selected, so this comes before the setup
    // functions.
    if ((r = sdmmc_send_csd(host, slot, &slot->csd)) != 0)
        return r;
    const sd_csd_t& csd = slot->csd;
    if (slot->ccs) {
        // High-capacity cards count in 512 KB units: c_size 15159 gives 15160 * 524288 =
        // 7948206080 bytes.
        slot->capacity = (uint64_t(csd.c_size) + 1) * 512 * 1024;
        slot->block_addressing = 1;
    } else {
        // With c_size 3751, c_size_mult 7 and read_bl_len 9 this is 3752 << 9 << 9 = 983564288
        // bytes.
        slot->capacity = ((uint64_t(csd.c_size) + 1) << (csd.c_size_mult + 2)) << csd.read_bl_len;
    }
    // The access time in nanoseconds. The multiplier is in tenths, and adding 9 before dividing
    // rounds up.
    slot->taac = (MULT[(csd.taac >> 3) & 15] * TAAC_UNIT[csd.taac & 7] + 9) / 10;
    slot->nsac = uint32_t(csd.nsac) * 100;
    slot->max_rate = RATE_UNIT[csd.tran_speed & 7] * MULT[(csd.tran_speed >> 3) & 15];
    if (forced_clock || slot->forced_clock) {
        const int c = forced_clock ? forced_clock : slot->forced_clock;
        slot->forced_clock = slot->clock = c;
    } else {
        slot->forced_clock = 0;
        slot->clock = DEFAULT_KHZ;
    }
    if (slot->is_sd)
        r = sd_setup(host, slot);
    else if (csd.spec_vers >= 4)
        r = mmc4_setup(host, slot, first);
    else {
        apply(host, slot, uint32_t(slot->clock), 23, 1, 2);
        slot->bus_width = 1;
        if ((r = sdmmc_select_card(host, slot)) == 0 && (r = sdmmc_set_blocklen(host, slot, 512)) == 0)
            r = read_test(host, slot);
    }
    if (r != 0)
        slot->clock /= 2;
    return r;
}

} // namespace

// A negative retries gives one attempt, a positive one gives retries + 1, and zero goes on while
// the card stays present. With 3 the count runs 3, 2, 1, -1, so the fourth failure is returned.
int32_t sdmmc_init_card(sd_host_t* host, sd_slot_t* slot, int retries, int clock_khz)
{
    slot->clock = IDENT_KHZ;
    slot->attempts = 0;
    slot->high_speed = 0;
    slot->bus_width = 1;
    int forced = clock_khz;
    bool first = true;
    for (;;) {
        const int32_t r = attempt(host, slot, forced, first);
        first = false;
        if (r == 0) {
            slot->initialised = 1;
            return 0;
        }
        // Power and clock go off for a while so that the card forgets its state, then come back at
        // identification speed.
        apply(host, slot, 0, 0, 0, 0);
        dly_tsk(300);
        apply(host, slot, IDENT_KHZ, 23, 1, 2);
        dly_tsk(1);
        if (host->ops.card_present(host, slot)) {
            {
                const bool isr = sns_ctx();
                isr ? iloc_cpu() : loc_cpu();
                // The check and the reset happen under one lock, so no request can start in
                // between and lose its transfer.
                if (!host->slot[0].active && !host->slot[1].active)
                    host->ops.reset_lines(host);
                isr ? iunl_cpu() : unl_cpu();
            }
            if (retries < 0)
                return r;
            ++slot->attempts;
            if (retries > 0) {
                retries = retries == 1 ? -1 : retries - 1;
                // A clock still at the identification value means the attempt failed early, which
                // says nothing about speed, so no lower clock is forced.
                if (slot->clock != IDENT_KHZ) {
                    forced = slot->clock;
                    slot->forced_clock = slot->clock;
                }
            }
        } else {
            // The card is gone, but the power cycle above also hit the shared controller. If the
            // other slot holds a working card, its clock and power are restored; otherwise
            // everything is switched off.
            sd_slot_t* other = slot == &host->slot[0] ? &host->slot[1] : &host->slot[0];
            if (other->initialised)
                apply(host, other, uint32_t(other->clock), 23, 1, 2);
            else
                apply(host, slot, 0, 0, 0, 0);
            dly_tsk(1);
            return r;
        }
    }
}
