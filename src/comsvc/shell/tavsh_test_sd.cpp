// The "sd" unit test: the SD host and card below the file system. A test mode parks the storage
// task so that nothing else touches the card while the commands drive it directly.
#include "src/comsvc/shell/tavsh_test_storage.h"

#include <cstdlib>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/task_name.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"

namespace {

// Runs the "sd" shell test: test_sd looks up a subcommand in SD_SUBCMDS and hands it the remaining
// arguments. Subcommands that drive the clock, the card or raw sectors first call need_test_mode,
// so test_mode must have been run; parse, timeout and chk_fmt work without it. A target word is
// resolved through TARGETS into a slot number for the scardmgr sector calls and a host and slot
// pair for the sdmmc command calls. Two pieces of state outlive a command: the mode flag
// g_test_mode, and g_step1, the boot sector that chk_fmt keeps between its two steps.
constexpr uint32_t FIO_CTRL_REG = 0x60001000; // bit 0 set: the shared controller serves NAND
constexpr uint32_t SECTOR = 512;
// rs and ws take at most this many sectors a run (their buffer is one pool block).
constexpr uint32_t SD_TEST_MAX_SECTORS = 8192;

// Nonzero between test_mode and normal_mode. It only gates the commands; parking the storage task
// is done separately in sd_test_mode.
uint32_t g_test_mode;

// One target word and its two addresses: scm_slot goes to the scardmgr calls, while host and slot
// select the record used for direct card commands.
struct sd_target_t {
    const char* word;
    int scm_slot;
    int host;      // the SD host record (sdmmc_get_slot)
    int slot;      // the slot record within it
};
// sd1 and sdio differ in scm_slot but share host 0 and slot 0, so a host-level change made through
// one word, such as a timeout, also applies to the other.
constexpr sd_target_t TARGETS[] = {
    {"sd1", 3, 0, 0},
    {"sd2", 4, 1, 0},
    {"sdio", 11, 0, 0},
};

// Matches the whole word, case included, and returns nullptr for an unknown one. Callers must test
// the result before using it; the entries are constant, so the pointer stays valid.
const sd_target_t* find_target(const char* word)
{
    for (const sd_target_t& t : TARGETS)
        if (std::strcmp(word, t.word) == 0)
            return &t;
    return nullptr;
}

// Callers return -1 at once when this is false. It prints the hint itself, so they add no message
// of their own.
bool need_test_mode(tavsh_ctx_t* ctx)
{
    if (g_test_mode)
        return true;
    tavsh_printf(ctx, "please enable SD test mode before proceeding!\n");
    return false;
}

// Three conditions must hold: the status call succeeds, a card is present, and bit 0 of its flags
// is set. A failed status call therefore counts as "not a memory card".
bool is_memory_card(int scm_slot)
{
    scardmgr_status_t st{};
    return scardmgr_get_status(scm_slot, &st) == 0 && st.present && (st.flags & 1);
}

// A pool block released on every path.
struct pool_block {
    // The aligned pointer is for data and raw is for the release, so the two must not be swapped.
    // After a failed allocation both are null, which is why users test raw before calling bytes().
    void* aligned = nullptr;
    void* raw = nullptr;
    explicit pool_block(uint32_t size)
    {
        if (get_align_buf(&aligned, &raw, size, 32, 1) != 0)
            aligned = raw = nullptr;
    }
    ~pool_block()
    {
        if (raw)
            rel_align_buf(raw, 1);
    }
    // Copying is forbidden because each copy's destructor would release the same block again.
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    uint8_t* bytes() const { return static_cast<uint8_t*>(aligned); }
};

// The register base of the target's SD host; only one host exists, so sd2 has none.
bool host_base(const sd_target_t* t, uint32_t* base)
{
    if (t->host != 0)
        return false;
    *base = SD_HOST_BASE;
    return true;
}

uint32_t rd16(uint32_t base, uint32_t off) { return sdtav_read16(base + off); }

// Programs the fastest rate that does not exceed khz, within the divider's range. The order
// matters: gate the card clock, change the divider, wait for the internal clock to settle, then
// let the clock out to the card again.
void sd_set_clock(tavsh_ctx_t* ctx, uint32_t base, uint32_t khz, bool nand_shared)
{
    // With bit 0 clear the shared controller no longer serves NAND, so this has to come before the
    // SD register accesses below.
    if (nand_shared)
        writel(FIO_CTRL_REG, readl(FIO_CTRL_REG) & ~1u);
    sdtav_write8(base + SDH_POWER, 0x0f);
    // The output is gated before the divider changes, so the card does not see a clock that is
    // being switched.
    sdtav_write16(base + SDH_CLOCK, uint16_t(rd16(base, SDH_CLOCK) & ~CLK_SD_EN));
    const uint32_t sd_base = rct_get_sd_freq();
    const uint64_t want = uint64_t(khz) * 1000;
    // The divider n is 0 or a power of two up to 128; 0 passes the base clock through and any
    // other n divides it by 2n. With a 50 MHz base and 400 kHz wanted, n = 32 gives 781250 Hz,
    // still too fast, and n = 64 gives 390625 Hz, which ends the loop. A request below base/256
    // stops at n = 128 and gets base/256.
    uint32_t n = 0;
    auto clock_of = [&](uint32_t d) { return d == 0 ? sd_base : sd_base / (2 * d); };
    while (clock_of(n) > want && n < 128)
        n = n == 0 ? 1 : n * 2;
    // The divider replaces the whole upper byte (n = 64 becomes 0x4000) while the low control byte
    // is kept. CLK_SD_EN is still clear at this point, so only the internal clock starts.
    sdtav_write16(base + SDH_CLOCK, uint16_t((n << 8) | (rd16(base, SDH_CLOCK) & 0xff) | CLK_INT_EN));
    sdtav_poll_reg(base + SDH_CLOCK, CLK_INT_STABLE, 2, 1, 0);
    tavsh_printf(ctx, "SD/MMC desired clk = %d\n", int(want));
    tavsh_printf(ctx, "SD/MMC actual clk  = %d\n", int(clock_of(n)));
    sdtav_write16(base + SDH_CLOCK, uint16_t(rd16(base, SDH_CLOCK) | CLK_SD_EN));
}

// Sets the gate flag, then walks the task IDs and suspends the storage task by name. The flag is
// set before the search, so the commands are enabled even when no such task is found.
int sd_test_mode(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 1) {
        tavsh_printf(ctx, "Usage: %s\n", argv[0]);
        return -1;
    }
    g_test_mode = 1;
    for (ID id = 1; id < TMAX_TSKID; ++id) {
        T_RTSK r{};
        // IDs without a task and dormant tasks are skipped, as there is nothing running to park.
        if (ref_tsk(id, &r) != E_OK || r.tskstat == TTS_DMT)
            continue;
        const char* name = get_task_name(id);
        if (!name || std::strcmp(name, "stktask_func") != 0)
            continue;
        // A task that is already suspended ends the search. Running test_mode twice thus adds no
        // second suspend request, which the single rsm_tsk in normal_mode might not undo.
        if (r.tskstat == TTS_SUS || r.tskstat == TTS_WAS)
            break;
        sus_tsk(id);
        tavsh_printf(ctx, "suspended task NAME=%s ID=%d\n", name, int(id));
    }
    tavsh_printf(ctx, "SD diagnostic commands ready to be used!\n");
    return 0;
}

// Counterpart of sd_test_mode: clears the flag and resumes the tasks with the same name. The task
// state is not checked first, because resuming a task that is not suspended merely returns an
// error, which is ignored.
int sd_normal_mode(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 1) {
        tavsh_printf(ctx, "Usage: %s\n", argv[0]);
        return -1;
    }
    g_test_mode = 0;
    for (ID id = 1; id < TMAX_TSKID; ++id) {
        T_RTSK r{};
        if (ref_tsk(id, &r) != E_OK || r.tskstat == TTS_DMT)
            continue;
        const char* name = get_task_name(id);
        if (!name || std::strcmp(name, "stktask_func") != 0)
            continue;
        rsm_tsk(id);
        tavsh_printf(ctx, "resumed task NAME=%s ID=%d\n", name, int(id));
    }
    tavsh_printf(ctx, "SD diagnostic finished, resume normal operations\n");
    return 0;
}

int sd_clkon(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s [KHz] [sd1|sd2]\n", argv[0]);
        return -1;
    }
    const sd_target_t* t = find_target(argv[2]);
    uint32_t base = 0;
    // An unknown word and a target without a register base both end here with -2 and no message;
    // sd2 takes this path because its host is 1.
    if (!t || !host_base(t, &base))
        return -2;
    sd_set_clock(ctx, base, uint32_t(std::atol(argv[1])), t->host == 0);
    return 0;
}

int sd_clkoff(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [sd1|sd2]\n", argv[0]);
        return -1;
    }
    const sd_target_t* t = find_target(argv[1]);
    uint32_t base = 0;
    if (!t || !host_base(t, &base))
        return -2;
    // Clears both the internal and the output enable and keeps the other bits, the divider among
    // them. clkon sets both enables again.
    sdtav_write16(base + SDH_CLOCK, uint16_t(rd16(base, SDH_CLOCK) & ~(CLK_INT_EN | CLK_SD_EN)));
    tavsh_printf(ctx, "SDCLK turned off!\n");
    return 0;
}

// Fills len bytes by pattern name; a name other than rand, inc or dec gives zeros. inc and dec
// repeat every 256 bytes: byte 300 is 44 for inc and 211 for dec. As a sector is two full periods,
// every sector gets the same content, so sd_rs can check any part of a written range whatever its
// start sector.
void fill_pattern(uint8_t* buf, uint32_t len, const char* how)
{
    for (uint32_t i = 0; i < len; ++i) {
        if (std::strcmp(how, "rand") == 0)
            buf[i] = uint8_t(std::rand() >> 8);
        else if (std::strcmp(how, "inc") == 0)
            buf[i] = uint8_t(i);
        else if (std::strcmp(how, "dec") == 0)
            buf[i] = uint8_t(255 - (i & 0xff));
        else
            buf[i] = 0;
    }
}

// Reads argv[2] and argv[3], so the caller must have checked argc. Base 0 accepts decimal, 0x hex
// and octal; a count that is not a number parses as 0 and is refused. The upper limit also keeps
// cnt * SECTOR within 32 bits: 8192 * 512 is 4 MiB.
bool sector_args(tavsh_ctx_t* ctx, char** argv, uint32_t* sec, uint32_t* cnt)
{
    *sec = uint32_t(std::strtoul(argv[2], nullptr, 0));
    *cnt = uint32_t(std::strtoul(argv[3], nullptr, 0));
    if (*cnt == 0 || *cnt > SD_TEST_MAX_SECTORS) {
        tavsh_printf(ctx, "sector count must be 1 to %u!\n", SD_TEST_MAX_SECTORS);
        return false;
    }
    return true;
}

// Prints 16 bytes a row, with a heading and column ruler at each sector start. The heading shows
// the card sector, but the row offset counts from the start of the buffer: the second sector's
// rows begin at 200 hex.
void dump_sectors(tavsh_ctx_t* ctx, const uint8_t* buf, uint32_t sec, uint32_t cnt)
{
    tavsh_printf(ctx, "\n");
    for (uint32_t off = 0; off < cnt * SECTOR; off += 16) {
        if (off % SECTOR == 0) {
            const uint32_t s = sec + off / SECTOR;
            tavsh_printf(ctx, "\n\tsector %d (0x%x)\n", int(s), s);
            tavsh_printf(ctx, "\t");
            for (int c = 0; c < 16; ++c)
                tavsh_printf(ctx, "%02X ", c);
            tavsh_printf(ctx, "\n\t");
            for (int c = 0; c < 16; ++c)
                tavsh_printf(ctx, "---");
            tavsh_printf(ctx, "\n");
        }
        tavsh_printf(ctx, "%4X\t", off);
        for (int c = 0; c < 16; ++c)
            tavsh_printf(ctx, "%02X ", buf[off + uint32_t(c)]);
        tavsh_printf(ctx, "\n");
    }
}

// Reads sectors and, for inc and dec, checks them against the pattern sd_ws writes. rand data
// cannot be predicted, so that mode only tests that the read succeeds; dump prints the data.
int sd_rs(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    // argv is only indexed when argc is 5. Otherwise t stays null, which leads to the usage text
    // below.
    const sd_target_t* t = argc == 5 ? find_target(argv[4]) : nullptr;
    const char* how = argc == 5 ? argv[1] : "";
    if (!t || (std::strcmp(how, "rand") && std::strcmp(how, "inc") && std::strcmp(how, "dec") &&
               std::strcmp(how, "dump"))) {
        tavsh_printf(ctx, "Usage: %s [rand|inc|dec|dump] [sec_num] [sec_cnt] [sd1|sd2|sdio]\n", argv[0]);
        // An unknown target gives -2; a wrong argument count or mode word gives -1.
        return argc == 5 && !t ? -2 : -1;
    }
    if (!is_memory_card(t->scm_slot)) {
        tavsh_printf(ctx, "not a memory card!\n");
        return -2;
    }
    uint32_t sec = 0, cnt = 0;
    if (!sector_args(ctx, argv, &sec, &cnt))
        return -1;
    pool_block b(cnt * SECTOR);
    if (!b.raw) {
        tavsh_printf(ctx, "out of memory!\n");
        return -3;
    }
    tavsh_printf(ctx, "read from sector %d with %d sectors ... ", int(sec), int(cnt));
    int r = scardmgr_read_sector(t->scm_slot, b.bytes(), sec, cnt);
    if (r >= 0) {
        // A result of zero or more counts as success and is reduced to 0, so from here on only a
        // mismatch can make r negative.
        r = 0;
        const bool inc = std::strcmp(how, "inc") == 0, dec = std::strcmp(how, "dec") == 0;
        // Stops at the first mismatch. The position is reported as card sector and byte: with sec
        // = 100, i = 1030 is sector 102, byte 6.
        for (uint32_t i = 0; (inc || dec) && i < cnt * SECTOR; ++i) {
            const uint8_t want = inc ? uint8_t(i) : uint8_t(255 - (i & 0xff));
            if (b.bytes()[i] != want) {
                tavsh_printf(ctx, "sector %d byte %d is 0x%x but should be 0x%x", int(sec + i / SECTOR),
                             int(i % SECTOR), b.bytes()[i], want);
                r = -1;
                break;
            }
        }
        if (std::strcmp(how, "dump") == 0)
            dump_sectors(ctx, b.bytes(), sec, cnt);
    }
    tavsh_printf(ctx, r < 0 ? "failed!\n" : "success\n");
    return r < 0 ? -1 : 0;
}

// Writes a pattern straight to the given sectors, below the file system, so whatever was stored
// there is lost. Unlike sd_rs it returns the driver's own result.
int sd_ws(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    const sd_target_t* t = argc == 5 ? find_target(argv[4]) : nullptr;
    if (argc == 5 && !t)
        return -2;
    const char* how = argc == 5 ? argv[1] : "";
    if (!t || (std::strcmp(how, "rand") && std::strcmp(how, "inc") && std::strcmp(how, "dec") &&
               std::strcmp(how, "zero"))) {
        tavsh_printf(ctx, "Usage: %s [rand|inc|dec|zero] [sec_num] [sec_cnt] [sd1|sd2]\n", argv[0]);
        return -1;
    }
    if (!is_memory_card(t->scm_slot)) {
        tavsh_printf(ctx, "not a memory card!\n");
        return -2;
    }
    uint32_t sec = 0, cnt = 0;
    if (!sector_args(ctx, argv, &sec, &cnt))
        return -1;
    pool_block b(cnt * SECTOR);
    if (!b.raw) {
        tavsh_printf(ctx, "out of memory!\n");
        return -3;
    }
    fill_pattern(b.bytes(), cnt * SECTOR, how);
    tavsh_printf(ctx, "write to sector %d with %d sectors...  ", int(sec), int(cnt));
    const int r = scardmgr_write_sector(t->scm_slot, b.bytes(), sec, cnt);
    tavsh_printf(ctx, r < 0 ? "failed!\n" : "success\n");
    return r;
}

// Names the known driver errors. Other negative codes print the card status held in slot->status,
// and zero or positive codes print nothing.
void print_sd_error(tavsh_ctx_t* ctx, int32_t r, const sd_slot_t* slot)
{
    switch (r) {
    case SD_ERR_TIMEOUT: tavsh_printf(ctx, "<sd test> SDMMC_ERR_TIMEOUT\n"); break;
    case SD_ERR_CRC: tavsh_printf(ctx, "<sd test> SDMMC_ERR_BADCRC\n"); break;
    case SD_ERR_CTRL: tavsh_printf(ctx, "<sd test> SDMMC_ERR_FAILED\n"); break;
    case SD_ERR_END_BIT: tavsh_printf(ctx, "<sd test> SDMMC_ERR_INVALID\n"); break;
    case SD_ERR_UNUSABLE: tavsh_printf(ctx, "<sd test> SDMMC_ERR_UNUSABLE\n"); break;
    default:
        if (r < 0)
            tavsh_printf(ctx, "<sd test> R1: 0x%x\n", slot->status);
    }
}

// The short form of the card initialisation: CMD0, CMD8, ACMD41 until ready, CMD2, CMD3.
int32_t sd_test_init_card(tavsh_ctx_t* ctx, sd_host_t* host, sd_slot_t* slot)
{
    if (sdmmc_go_idle(host, slot) != 0) {
        tavsh_printf(ctx, "<sd test> failed at cmd0!\n");
        return -1;
    }
    // A card that answers CMD8 follows version 2 or later of the SD specification. Only then does
    // the loop below add bit 30, which tells the card that the host supports high capacity.
    const bool v2 = sd_send_if_cond(host, slot) == 0;
    uint32_t ocr = 0;
    int32_t r = 0;
    // The card reports the end of its power-up in bit 31 of the OCR. The loop asks up to 1000
    // times with a delay between tries, and leaves early on a command error.
    for (int i = 0; i < 1000; ++i) {
        r = sd_send_op_cond(host, slot, 0x00ff8000u | (v2 ? 0x40000000u : 0), &ocr);
        if (r != 0 || (ocr & 0x80000000u))
            break;
        dly_tsk(1);
    }
    if (r != 0 || !(ocr & 0x80000000u)) {
        tavsh_printf(ctx, "<sd test> failed at acmd41!\n");
        // If the card kept answering but never became ready, r is 0, so a timeout is returned in
        // its place. Callers can then rely on nonzero meaning failure.
        return r ? r : SD_ERR_TIMEOUT;
    }
    sd_cid_t cid{};
    // Until CMD3 assigns an address the card has none, so a value left from an earlier
    // initialisation is cleared first.
    slot->rca = 0;
    if (sdmmc_all_send_cid(host, slot, &cid) != 0 || (r = sdmmc_send_rca(host, slot, &slot->rca)) != 0) {
        tavsh_printf(ctx, "<sd test> failed at cmd3!\n");
        // r is set only by the CMD3 call. If CMD2 fails, r is still 0 from the ACMD41 loop, and
        // the timeout code stands in for it.
        return r ? r : SD_ERR_TIMEOUT;
    }
    return 0;
}

// Arguments shared by sd_basic and sd_vdata, filled in by card_args. The fields are complete only
// when card_args returned 0.
struct card_args_t {
    const sd_target_t* t;
    sd_host_t* host;
    sd_slot_t* slot;
    uint32_t base;
    uint32_t khz;
    // Number of passes. Zero means endless in sd_basic but no pass at all in sd_vdata.
    uint32_t count;
};

// Parses "[KHz] [count] [target]" and resolves the target to its host, slot and register base.
// Returns 0, -1 for a wrong argument count, or -2 when the target is unknown or has no host.
int card_args(tavsh_ctx_t* ctx, int argc, char** argv, card_args_t* a)
{
    if (argc != 4) {
        tavsh_printf(ctx, "Usage: %s [KHz] [count] [sd1|sd2]\n", argv[0]);
        return -1;
    }
    a->t = find_target(argv[3]);
    a->host = a->t ? sdmmc_get_slot(a->t->host) : nullptr;
    if (!a->t || !a->host || !host_base(a->t, &a->base)) {
        tavsh_printf(ctx, "Usage: %s [KHz] [count] [sd1|sd2]\n", argv[0]);
        return -2;
    }
    a->slot = &a->host->slot[a->t->slot];
    a->khz = uint32_t(std::atol(argv[1]));
    a->count = uint32_t(std::strtoul(argv[2], nullptr, 0));
    return 0;
}

// Initialises the card, sets the requested clock and then sends CMD13 over and over, which
// exercises the command line without moving any data. The first failure ends the run and its code
// is returned.
int sd_basic(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    card_args_t a{};
    if (const int r = card_args(ctx, argc, argv, &a); r != 0)
        return r;
    if (sd_test_init_card(ctx, a.host, a.slot) != 0) {
        tavsh_printf(ctx, "<sd test> sdmmc_init_card failed\n");
        return -1;
    }
    // The requested rate applies only from here on, so the identification commands above do not
    // run at it.
    sd_set_clock(ctx, a.base, a.khz, true);
    // A count of 0 never meets the end condition, so the loop then runs until a command fails. One
    // dot is printed for every 100 commands.
    for (uint32_t i = 0; a.count == 0 || i < a.count; ++i) {
        if (i % 100 == 0)
            tavsh_printf(ctx, ".");
        uint32_t status = 0;
        const int32_t r = sdmmc_send_status(a.host, a.slot, &status);
        if (r != 0) {
            tavsh_printf(ctx, "<sd test> cmd13 failed at %dth time\n", int(i));
            print_sd_error(ctx, r, a.slot);
            return r;
        }
        // Keeps the slot's status current, since print_sd_error prints it for codes it has no name
        // for.
        a.slot->status = status;
    }
    tavsh_printf(ctx, "\r\n");
    tavsh_printf(ctx, "done!\n");
    return 0;
}

// Writes, reads back and compares the first 256 sectors of the card on every pass. Sector 0 is
// among them, so the partition table is overwritten, hence the printed warning to reformat.
int sd_vdata(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    card_args_t a{};
    if (const int r = card_args(ctx, argc, argv, &a); r != 0)
        return r;
    if (sd_test_init_card(ctx, a.host, a.slot) != 0) {
        tavsh_printf(ctx, "<sd test> sdmmc_init_card failed\n");
        return -1;
    }
    sd_set_clock(ctx, a.base, a.khz, true);
    // After CMD3 the card is in standby and accepts data transfers only once it has been selected.
    // The block length matches SECTOR.
    if (sdmmc_select_card(a.host, a.slot) != 0 || sdmmc_set_blocklen(a.host, a.slot, 512) != 0) {
        tavsh_printf(ctx, "<sd test> failed at cmd16\n");
        return -1;
    }
    constexpr uint32_t BLOCKS = 256;
    tavsh_printf(ctx, "Writing %d block(s) of data to card\n", int(BLOCKS));
    tavsh_printf(ctx, "Card content *WILL* be destroyed!\n");
    tavsh_printf(ctx, "Please reformat card before normal use ...\n");
    // A pool block rather than the start of DRAM: that is the SD driver's own bounce area.
    pool_block b(BLOCKS * SECTOR);
    if (!b.raw) {
        tavsh_printf(ctx, "out of memory!\n");
        return -3;
    }
    for (uint32_t it = 0; it < a.count; ++it) {
        for (uint32_t i = 0; i < BLOCKS * SECTOR; ++i)
            b.bytes()[i] = uint8_t(i);
        int r = scardmgr_write_sector(a.t->scm_slot, b.bytes(), 0, BLOCKS);
        if (r < 0) {
            tavsh_printf(ctx, "failed in write (%d)\n", int(it));
            print_sd_error(ctx, r, a.slot);
            return r;
        }
        // Spoils the start of the buffer so that a read that delivers nothing is noticed. Byte 0
        // of the pattern is 0 anyway, but byte 1 would then be 0 instead of 1 and the check below
        // fails at buf[1].
        std::memset(b.bytes(), 0, 4);
        r = scardmgr_read_sector(a.t->scm_slot, b.bytes(), 0, BLOCKS);
        if (r < 0) {
            tavsh_printf(ctx, "failed in read (%d)\n", int(it));
            print_sd_error(ctx, r, a.slot);
            return r;
        }
        for (uint32_t i = 0; i < BLOCKS * SECTOR; ++i) {
            if (b.bytes()[i] != uint8_t(i)) {
                tavsh_printf(ctx, "verify failed at buf[%d] 0x%.2x != 0x%.2x\n", int(i), b.bytes()[i], uint8_t(i));
                return -1;
            }
        }
        tavsh_printf(ctx, ".");
    }
    tavsh_printf(ctx, "done!\n");
    return 0;
}

// Sets the card's driver stage register. Here the target comes first, in argv[1], not last as in
// the other commands.
int sd_dsr(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (!need_test_mode(ctx))
        return -1;
    const sd_target_t* t = argc == 4 ? find_target(argv[1]) : nullptr;
    sd_host_t* host = t ? sdmmc_get_slot(t->host) : nullptr;
    if (!t || !host) {
        tavsh_printf(ctx,
                     "Usage: %s [sd1|sd2] [dsr1] [dsr2]\nDSR1                 3    2    1    0    (bit)\n"
                     "Tswitch-on max       5    20   100  500  (ns)\nTswitch-on min       2    10   50   200  (ns)\n"
                     "DSR2\nIpeak min            100  20   5    1    (mA)\nIpeak max            200  50   10   2    (mA)\n"
                     "Trise typ            5    20   100  500  (ns)\n",
                     argv[0]);
        return argc == 4 ? -2 : -1;
    }
    sd_slot_t* slot = &host->slot[t->slot];
    sd_csd_t csd{};
    if (sdmmc_send_csd(host, slot, &csd) != 0) {
        tavsh_printf(ctx, "<sd test> failed at cmd9\n");
        return -3;
    }
    // The CSD tells whether the card has a DSR at all; without one CMD4 is not sent.
    if (!csd.dsr_imp) {
        tavsh_printf(ctx, "csd is not implemented in sd card\n");
        return -4;
    }
    const uint32_t dsr1 = uint32_t(std::strtoul(argv[2], nullptr, 0));
    const uint32_t dsr2 = uint32_t(std::strtoul(argv[3], nullptr, 0));
    // dsr1 forms the low byte and dsr2 the high byte: dsr1 = 4 and dsr2 = 2 give 0x0204.
    if (sdmmc_set_dsr(host, slot, uint16_t(dsr2 * 256 + dsr1)) != 0)
        tavsh_printf(ctx, "<sd test> failed at cmd4\n");
    return 0;
}

// Tests the 0x55 0xaa mark in the last two bytes of a sector, so s must point to a full 512 bytes.
// It is used for the MBR, boot sector and FS info sector alike.
bool has_signature(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xaa; }

// Reads the first partition's boot sector into bs: 0, the read error, or 1 without a signature
// (after "No BS Info").
int read_boot_sector(tavsh_ctx_t* ctx, int scm_slot, uint8_t* buf, uint32_t* at)
{
    // The same buffer first holds sector 0 and then the boot sector. The start sector, at 454 (the
    // first partition entry at 446 plus 8), must therefore be taken out before the second read
    // overwrites it.
    int r = scardmgr_read_sector(scm_slot, buf, 0, 1);
    if (r < 0)
        return r;
    *at = get_le32(buf + 454);
    tavsh_printf(ctx, "read BS from sector %d... \n\n", int(*at));
    r = scardmgr_read_sector(scm_slot, buf, *at, 1);
    if (r < 0)
        return r;
    if (!has_signature(buf)) {
        tavsh_printf(ctx, "No BS Info\n\n");
        return 1;
    }
    return 0;
}

// A text field of a boot sector, cut at its width.
void print_field(tavsh_ctx_t* ctx, const char* fmt, const uint8_t* at, int width)
{
    // The fields on the card have no terminating zero. The zeroed array supplies it, so width may
    // be at most 11; the callers pass 8.
    char text[12] = {};
    std::memcpy(text, at, size_t(width));
    tavsh_printf(ctx, fmt, text);
}

// Prints the boot sector fields by byte offset. The part from offset 36 on is laid out differently
// for FAT32 and for FAT12/16, so it is chosen at run time.
void print_bs(tavsh_ctx_t* ctx, const uint8_t* b)
{
    // The three bytes are joined with the lowest first, so EB 58 90 on the card prints as 9058eb.
    tavsh_printf(ctx, "Jump Command:\t\t%x\n", b[0] | (b[1] << 8) | (b[2] << 16));
    print_field(ctx, "Create SYS ID:\t\t%s", b + 3, 8);
    tavsh_printf(ctx, "\nSector Size:\t\t%d\n", get_le16(b + 11));
    tavsh_printf(ctx, "Sector Per Cluster:\t%d\n", b[13]);
    tavsh_printf(ctx, "Reserved Sec:\t\t%d\n", get_le16(b + 14));
    tavsh_printf(ctx, "Numbers of FATS:\t%d\n", b[16]);
    tavsh_printf(ctx, "Numbers of Root DIR:\t%d\n", get_le16(b + 17));
    tavsh_printf(ctx, "Sectors Per FAT:\t%d\n", get_le16(b + 22));
    tavsh_printf(ctx, "Numbers of Side:\t%d\n", get_le16(b + 26));
    tavsh_printf(ctx, "Numbers of Hidden Sec:\t%d\n", int(get_le32(b + 28)));
    tavsh_printf(ctx, "Total Sectors:\t\t%d\n", int(get_le32(b + 32)));
    // The 16-bit sectors-per-FAT field is 0 on FAT32, which keeps its 32-bit count at offset 36. A
    // nonzero value therefore selects the FAT12/16 layout.
    if (get_le16(b + 22) != 0) {
        tavsh_printf(ctx, "Phyical Disk Number:\t0x%x\n", b[36]);
        tavsh_printf(ctx, "Extended BootSignature:\t0x%x\n", b[38]);
        print_field(ctx, "File System type:\t%s\n", b + 54, 8);
    } else {
        tavsh_printf(ctx, "Sector Per FAT32:\t%d\n", int(get_le32(b + 36)));
        tavsh_printf(ctx, "FS Verson:\t\t%d\n", get_le16(b + 42));
        tavsh_printf(ctx, "Root Cluster:\t\t%d\n", int(get_le32(b + 44)));
        tavsh_printf(ctx, "FS Info:\t\t%d\n", get_le16(b + 48));
        tavsh_printf(ctx, "Backup Boot Sector:\t%d\n", get_le16(b + 50));
        tavsh_printf(ctx, "Phyical Disk Number:\t0x%x\n", b[64]);
        print_field(ctx, "File System type:\t%s\n", b + 82, 8);
    }
}

// Decodes the MBR's first partition entry, the boot sector, or the FS info sector. It only reads
// and needs no test mode. A missing signature is reported in the text but is not an error: the
// command still ends with 0.
int sd_parse(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const sd_target_t* t = argc == 3 ? find_target(argv[2]) : nullptr;
    const char* what = argc == 3 ? argv[1] : "";
    if (!t || (std::strcmp(what, "mbr") && std::strcmp(what, "bs") && std::strcmp(what, "fs"))) {
        tavsh_printf(ctx, "Usage: %s [mbr|bs|fs] [sd1|sd2|sdio]\n", argv[0]);
        return argc == 3 && !t ? -2 : -1;
    }
    if (!is_memory_card(t->scm_slot)) {
        tavsh_printf(ctx, "not a memory card!\n");
        return -3;
    }
    pool_block b(SECTOR);
    if (!b.raw) {
        tavsh_printf(ctx, "out of memory!\n");
        return -3;
    }
    uint8_t* s = b.bytes();
    int r = 0;
    if (std::strcmp(what, "mbr") == 0) {
        r = scardmgr_read_sector(t->scm_slot, s, 0, 1);
        if (r >= 0 && !has_signature(s)) {
            tavsh_printf(ctx, "no MBR on the media\n");
        } else if (r >= 0) {
            const uint8_t* p = s + 446;
            tavsh_printf(ctx, "Boot Type:\t0x%x\n", p[0]);
            tavsh_printf(ctx, "Start Head:\t%d\n", p[1]);
            tavsh_printf(ctx, "Start Sector:\t%d\n", p[2] & 0x3f);
            // Cylinders have 10 bits, the top two being stored in the sector byte. With p[2] =
            // 0xC1 and p[3] = 0xFF the sector is 1 and the cylinder 0x300 | 0xFF = 1023.
            tavsh_printf(ctx, "Start Cylinder:\t%d\n", ((p[2] & 0xc0) << 2) | p[3]);
            tavsh_printf(ctx, "Fat type:\t0x%x\n", p[4]);
            tavsh_printf(ctx, "Ending Head:\t%d\n", p[5]);
            tavsh_printf(ctx, "End Sector:\t%d\n", p[6] & 0x3f);
            tavsh_printf(ctx, "End Cylinder:\t%d\n", ((p[6] & 0xc0) << 2) | p[7]);
            tavsh_printf(ctx, "Strat Lba :\t%d\n", int(get_le32(p + 8)));
            tavsh_printf(ctx, "Total Sectors:\t%d\n", int(get_le32(p + 12)));
        }
    } else {
        uint32_t at = 0;
        r = read_boot_sector(ctx, t->scm_slot, s, &at);
        // r is 1 when the boot sector has no signature. Both branches are then skipped, as
        // read_boot_sector has already printed its note.
        if (r == 0 && std::strcmp(what, "bs") == 0) {
            print_bs(ctx, s);
        } else if (r == 0) {
            tavsh_printf(ctx, "Get FS info from sector %d\n", int(at + 1));
            // The FS info is read from the sector right after the boot sector, and it replaces the
            // boot sector in the buffer.
            r = scardmgr_read_sector(t->scm_slot, s, at + 1, 1);
            if (r >= 0 && !has_signature(s)) {
                tavsh_printf(ctx, "No FS Info\n\n");
            } else if (r >= 0) {
                tavsh_printf(ctx, "Lead Signaure:\t\t%x %x %x %x\n", s[0], s[1], s[2], s[3]);
                tavsh_printf(ctx, "Structure Signaure:\t%x %x %x %x\n", s[484], s[485], s[486], s[487]);
                tavsh_printf(ctx, "Next Cluster Count:\t0x%x\n", get_le32(s + 488));
                tavsh_printf(ctx, "Next Free Cluster:\t0x%x\n", get_le32(s + 492));
            }
        }
    }
    if (r < 0) {
        tavsh_printf(ctx, "\nfailed! rval = %d\n", r);
        return r;
    }
    tavsh_printf(ctx, "\nSuccess!\n");
    return 0;
}

// Shows or sets the two timeouts of a host. Both forms end by reading the values back from the
// driver, so a set also prints what is now in effect.
int sd_timeout(tavsh_ctx_t* ctx, int argc, char** argv)
{
    auto usage = [&](int r) {
        tavsh_printf(ctx, "Usage: %s [show] [sd1|sd2|sdio]\nUsage: %s [timeout value] [init|tran] [sd1|sd2|sdio]\n",
                     argv[0], argv[0]);
        return r;
    };
    if (argc != 3 && argc != 4)
        return usage(-2);
    // The target is the last word in both forms, so it is found from argc, which was checked just
    // above.
    const sd_target_t* t = find_target(argv[argc - 1]);
    if (!t)
        return usage(-1);
    // Timeouts belong to the host, not the card slot: setting them for sd1 changes them for sdio
    // too.
    const int index = t->host;
    if (argc == 3) {
        if (std::strcmp(argv[1], "show") != 0)
            return usage(-3);
    } else {
        int table = 0;
        if (std::strcmp(argv[2], "init") == 0)
            table = SD_TMO_CMD;
        else if (std::strcmp(argv[2], "tran") == 0)
            table = SD_TMO_DATA;
        else
            return usage(-4);
        sdmmc_set_timeout(index, table, int(std::strtoul(argv[1], nullptr, 0)));
    }
    int init = 0, tran = 0;
    sdmmc_get_timeout(index, SD_TMO_CMD, &init);
    sdmmc_get_timeout(index, SD_TMO_DATA, &tran);
    tavsh_printf(ctx, "\nSDMMC [%d] init timeout = %d ms\n", index, init);
    tavsh_printf(ctx, "SDMMC [%d] tran timeout = %d ms\n", index, tran);
    return 0;
}

// Step 1 of chk_fmt: the boot sector as the standard formatter wrote it.
struct chk_fmt_step1_t {
    // Pool block with the reference boot sector, owned by g_step1 until step 2 releases it.
    void* block;
    // Set once the reference has been read, even if that sector had no signature; step 2 checks
    // for the signature itself.
    uint32_t done;
};
chk_fmt_step1_t g_step1;

// Describes one compared field: its label, the tabs that align the value, and its offset and width
// in bytes within the boot sector.
struct fmt_field_t {
    const char* name;
    const char* tabs;
    uint32_t offset;
    uint32_t width;
};
// The entries at offsets 36, 44, 48 and 50 follow the FAT32 layout, as in the second branch of
// print_bs. A width must be 1, 2 or 4, because field_value treats everything else as 4.
constexpr fmt_field_t FMT_FIELDS[] = {
    {"Sector Size", "\t\t", 11, 2},     {"Sector Per Cluster", "\t", 13, 1}, {"Reserved Sec", "\t\t", 14, 2},
    {"Numbers of FATS", "\t", 16, 1},   {"Numbers of Root DIR", "\t", 17, 2}, {"Numbers of Side", "\t", 26, 2},
    {"Numbers of Hidden Sec", "\t", 28, 4}, {"Total Sectors", "\t\t", 32, 4}, {"Sector Per FAT32", "\t", 36, 4},
    {"Root Cluster", "\t\t", 44, 4},    {"FS Info", "\t\t", 48, 2},          {"Backup Boot Sector", "\t", 50, 2},
};

uint32_t field_value(const uint8_t* b, const fmt_field_t& f)
{
    return f.width == 1 ? b[f.offset] : f.width == 2 ? get_le16(b + f.offset) : get_le32(b + f.offset);
}

// Compares two formatters in two calls. "sdhc" stores the boot sector of a card formatted by the
// standard tool; after reformatting, "tavo" reads it again and prints each field as ok or with the
// stored value. Differences are only printed and do not change the return value.
int sd_chk_fmt(tavsh_ctx_t* ctx, int argc, char** argv)
{
    auto usage = [&](int r) {
        tavsh_printf(ctx,
                     "Usage: %s [sdhc|tavo] [sd1|sd2][sdio]\n1.format with sd formatter then set to [sdhc]\n"
                     "2.format with TAVO then set to [tavo]\n\n",
                     argv[0]);
        return r;
    };
    const sd_target_t* t = argc == 3 ? find_target(argv[2]) : nullptr;
    if (argc != 3 || (std::strcmp(argv[1], "sdhc") && std::strcmp(argv[1], "tavo")))
        return usage(-1);
    if (!t)
        return usage(-2);
    if (!is_memory_card(t->scm_slot)) {
        tavsh_printf(ctx, "not a memory card!\n");
        return -3;
    }
    uint32_t at = 0;
    if (std::strcmp(argv[1], "sdhc") == 0) {
        if (g_step1.done) {
            tavsh_printf(ctx, "step 1 has already done!\n\n");
            return usage(0);
        }
        // If an earlier step 1 failed while reading, its block is still held and is used again
        // here, so a retry does not allocate a second one.
        if (!g_step1.block && pget_mpl(MPL_CACHED, SECTOR, &g_step1.block) != E_OK) {
            g_step1.block = nullptr;
            tavsh_printf(ctx, "out of memory!\n");
            return 0;
        }
        const int r = read_boot_sector(ctx, t->scm_slot, static_cast<uint8_t*>(g_step1.block), &at);
        if (r < 0)
            return r;
        g_step1.done = 1;
        return 0;
    }
    if (!g_step1.done) {
        tavsh_printf(ctx, "please do step 1 first\n\n");
        return usage(0);
    }
    const uint8_t* ref = static_cast<const uint8_t*>(g_step1.block);
    int result = 0;
    if (!has_signature(ref)) {
        tavsh_printf(ctx, "No step1 Info\n\n");
    } else {
        pool_block b(SECTOR);
        if (!b.raw) {
            // Memory shortage, a read error and a missing signature all fall through to the
            // release below, so no branch here may return early.
            tavsh_printf(ctx, "out of memory!\n");
        } else if (const int r = read_boot_sector(ctx, t->scm_slot, b.bytes(), &at); r < 0) {
            result = r;
        } else if (r == 0) {
            bool first = true;
            for (const fmt_field_t& f : FMT_FIELDS) {
                const uint32_t now = field_value(b.bytes(), f), was = field_value(ref, f);
                const char* lead = first ? "\n" : "";
                first = false;
                if (now == was)
                    tavsh_printf(ctx, "%s%s:%s%d\tok\n", lead, f.name, f.tabs, int(now));
                else
                    tavsh_printf(ctx, "%s%s:%s%d\tshould be %d\n", lead, f.name, f.tabs, int(now), int(was));
            }
        }
    }
    // Step 2 gives up the reference whatever its outcome, so another comparison has to start with
    // step 1 again. The pointer is passed to the release before the reset clears it, and ref must
    // not be used afterwards.
    rel_mpl(MPL_CACHED, g_step1.block);
    g_step1 = chk_fmt_step1_t{};
    return result;
}

// Refuses every call with a message and -1, without looking at its arguments.
int sd_dc(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "Unsupport CHIP_REV\r\n");
    return -1;
}

// The null pair ends the table for both loops in test_sd, so new entries go before it. The order
// here is the order of the printed list.
constexpr tavsh_subcmd_t SD_SUBCMDS[] = {
    {"test_mode", sd_test_mode}, {"normal_mode", sd_normal_mode}, {"clkon", sd_clkon}, {"clkoff", sd_clkoff},
    {"rs", sd_rs},               {"ws", sd_ws},                   {"basic", sd_basic}, {"vdata", sd_vdata},
    {"dsr", sd_dsr},             {"parse", sd_parse},             {"timeout", sd_timeout}, {"chk_fmt", sd_chk_fmt},
    {"dc", sd_dc},               {nullptr, nullptr},
};

} // namespace

// The handler gets the arguments shifted by one, so its argv[0] is the subcommand name that the
// usage texts print. "sd rs inc 0 8 sd1" arrives with argc 6 and reaches sd_rs with argc 5 and
// argv[1] = "inc". Without a match the names are listed, and the result is -1 if no word was given
// or -2 if it is unknown.
int test_sd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc >= 2)
        for (const tavsh_subcmd_t* s = SD_SUBCMDS; s->name && s->handler; ++s)
            if (std::strcmp(argv[1], s->name) == 0)
                return s->handler(ctx, argc - 1, argv + 1);
    tavsh_printf(ctx, "valid test targets for SD are:\n");
    for (const tavsh_subcmd_t* s = SD_SUBCMDS; s->name && s->handler; ++s)
        tavsh_printf(ctx, "\t%s\n", s->name);
    return argc < 2 ? -1 : -2;
}

void sd_test_mode_reset() { g_test_mode = 0; }
