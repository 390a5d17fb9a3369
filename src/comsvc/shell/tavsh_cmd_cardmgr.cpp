// The "cardmgr" command: the card manager's slots operated from the console.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_debounce.h"

namespace {

// The index of a name is the mode number given to scardmgr_reinit, so entries must keep their
// places: "ide_pio0" is 4 and "ide_udma0" is 16.
constexpr const char* CF_MODES[] = {
    "pccard_mem", "pccard_cont_io", "pccard_pri_io", "pccard_sec_io", "ide_pio0",  "ide_pio1",
    "ide_pio2",   "ide_pio3",       "ide_pio4",      "ide_pio5",      "ide_pio6",  "ide_mdma0",
    "ide_mdma1",  "ide_mdma2",      "ide_mdma3",     "ide_mdma4",     "ide_udma0", "ide_udma1",
    "ide_udma2",  "ide_udma3",      "ide_udma4",
};
// Command results that tell a failed status query and an empty slot apart from the general -1 and
// from the -2 of an unknown op.
constexpr int NO_STATUS = -3, NO_CARD = -4;

// What the dispatcher hands to an op. The pointers refer to the command's own argument words, so
// the record is for use during the call.
struct card_call {
    tavsh_ctx_t* ctx;
    int slot;
    // Either 0 or 1, since the dispatcher refuses longer commands before it calls an op.
    int argc; // words after the op
    char** args;
    const char* cmd;
};

using op_fn = int (*)(const card_call& c);

struct card_op_t {
    const char* name;
    // When set, the dispatcher queries the slot and refuses the op if no card is present;
    // otherwise the op does any check it needs.
    bool needs_card;
    op_fn fn;
};

// Declared ahead because the ops call it while its body lists CARD_OPS, which in turn names the
// ops.
int usage(tavsh_ctx_t* ctx, const char* cmd, int result);

const char* type_text(const scardmgr_status_t& st)
{
    // Several bits can be set at once, so the order of the tests decides the text. Flags 0x29 give
    // "SDHC memory", because 0x20 is tested before 0x08 and before the plain memory bit 0x01.
    const uint32_t f = st.flags;
    if ((f & 1) && (f & 2))
        return "memory + I/O combo";
    if (f & 0x20)
        return "SDHC memory";
    if (f & 0x08)
        return "SD memory";
    if (f & 0x10)
        return "MMC memory";
    if (f & 1)
        return "mechanical memory";
    return "unknown";
}

// Turns the status record's media type into text; a value not in the list gives "UNKNOWN".
const char* format_text(int32_t type)
{
    constexpr struct { int32_t type; const char* text; } TEXTS[] = {
        {0x01, "FAT12"}, {0x04, "FAT16S"}, {0x05, "Extended MS-DOS FAT16"}, {0x06, "FAT16"},
        {0x0b, "FAT32"}, {0x0c, "FAT32L"}, {0x0e, "FAT16L"}, {0x0f, "Extended MS-DOS FAT16L"},
        {0x8c, "ROMFS"},
    };
    for (const auto& t : TEXTS)
        if (t.type == type)
            return t.text;
    return "UNKNOWN";
}

int op_info(const card_call& c)
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(c.slot, &st) < 0) {
        tavsh_printf(c.ctx, "cannot get status!\n");
        return NO_STATUS;
    }
    tavsh_printf(c.ctx, "slot '%c' info\n", 'a' + c.slot);
    tavsh_printf(c.ctx, "present:\t%s\n", st.present ? "yes" : "no");
    // An empty slot is a valid answer to this query, so the result is 0.
    if (!st.present)
        return 0;
    tavsh_printf(c.ctx, "type:\t\t%s\n", type_text(st));
    // Bit 0 marks a card with memory; without it the storage details below are skipped and the op
    // still succeeds.
    if (!(st.flags & 1))
        return 0;
    // The extra zero byte ends the string even when the status field is filled to its last
    // character; the speed text gets the same treatment.
    char name[sizeof st.name + 1] = {};
    std::memcpy(name, st.name, sizeof st.name);
    char speed[sizeof st.text + 1] = {};
    std::memcpy(speed, st.text, sizeof st.text);
    tavsh_printf(c.ctx, "name:\t\t%s\n", name);
    tavsh_printf(c.ctx, "bus width:\t%d\n", int(st.bus_width));
    tavsh_printf(c.ctx, "total sectors:\t%d\n", int(st.sectors));
    tavsh_printf(c.ctx, "sector size:\t%d\n", int(st.sector_size));
    tavsh_printf(c.ctx, "write-protect:\t%s\n", st.write_protect ? "yes" : "no");
    tavsh_printf(c.ctx, "format:\t\t%s\n", format_text(st.media_type));
    tavsh_printf(c.ctx, "speed:\t\t%s\n", speed);
    return 0;
}

// Chooses the message by the sign of r and returns r unchanged, so an op can report and return in
// one statement.
int say(const card_call& c, int r, const char* ok, const char* fail)
{
    tavsh_printf(c.ctx, "%s", r < 0 ? fail : ok);
    return r;
}

int op_insert(const card_call& c)
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(c.slot, &st) < 0) {
        tavsh_printf(c.ctx, "cannot get status!\n");
        return NO_STATUS;
    }
    // Insertion needs an empty slot, the reverse of the dispatcher's card check, which is why this
    // op queries the status itself.
    if (st.present) {
        tavsh_printf(c.ctx, "card already present!\n");
        return -1;
    }
    return say(c, scardmgr_insert(c.slot), "card inserted\n", "cannot insert card!\n");
}
int op_eject(const card_call& c) { return say(c, scardmgr_eject(c.slot), "card ejected\n", "cannot eject card!\n"); }
int op_sync(const card_call& c) { return say(c, scardmgr_sync(c.slot), "card sync'ed\n", "cannot sync card!\n"); }
int op_suspend(const card_call& c) { return say(c, scardmgr_suspend(c.slot), "card suspended\n", "cannot suspend card!\n"); }
int op_resume(const card_call& c) { return say(c, scardmgr_resume(c.slot), "card resumed\n", "cannot resume card!\n"); }

// The one argument depends on the slot: slot 'c' takes a mode name from CF_MODES, while 'd', 'e'
// and 'l' take a clock in kHz. Other slots are refused.
int op_reinit(const card_call& c)
{
    if (c.argc != 1)
        return usage(c.ctx, c.cmd, -1);
    const char d = char('a' + c.slot);
    if (d == 'c') {
        for (int m = 0; m < int(sizeof CF_MODES / sizeof CF_MODES[0]); ++m) {
            if (std::strcmp(c.args[0], CF_MODES[m]) != 0)
                continue;
            // The second parameter is the mode's index here, but a frequency in kHz in the call
            // for the SD slots further down.
            if (scardmgr_reinit(c.slot, m) < 0) {
                tavsh_printf(c.ctx, "cannot reinit card!\n");
                return -1;
            }
            tavsh_printf(c.ctx, "card reinit to %s mode\n", CF_MODES[m]);
            return 0;
        }
        return usage(c.ctx, c.cmd, -1);
    }
    if (d != 'd' && d != 'e' && d != 'l') {
        tavsh_printf(c.ctx, "not supported!\n");
        return -1;
    }
    uint32_t khz = 0;
    // Zero is refused, and the upper limit keeps the value positive when it is converted to int
    // for the call.
    if (tavsh_parse_u32(c.args[0], &khz) < 0 || khz == 0 || khz > 0x7fffffffu)
        return usage(c.ctx, c.cmd, -1);
    if (scardmgr_reinit(c.slot, int(khz)) < 0) {
        tavsh_printf(c.ctx, "cannot reinit card!\n");
        return -1;
    }
    return 0;
}

int op_mount(const card_call& c)
{
    const int r = scardmgr_mount(c.slot);
    if (r < 0)
        tavsh_printf(c.ctx, "mount failed!\n");
    return r;
}
int op_umount(const card_call& c)
{
    const int r = scardmgr_unmount(c.slot);
    if (r < 0)
        tavsh_printf(c.ctx, "umount failed!\n");
    return r;
}
int op_remount(const card_call& c)
{
    int r = scardmgr_unmount(c.slot);
    // Mounts only after a successful unmount, so r holds the result of whichever step failed.
    if (r >= 0)
        r = scardmgr_mount(c.slot);
    if (r < 0)
        tavsh_printf(c.ctx, "remount failed!\n");
    return r;
}

// Measures how long ff_getdev takes to answer. The time is printed whether or not the call
// succeeds.
int op_fast_ecn(const card_call& c)
{
    SYSTIM start{}, end{};
    ff_devinf_t dev{};
    get_time_start(&start);
    // This call takes the drive letter rather than the slot number, so slot 3 is passed as 'd'.
    const int r = ff_getdev('a' + c.slot, &dev);
    const uint32_t ms = get_time_end(&start, &end);
    tavsh_printf(c.ctx, "\nTakes %d ms to get free space!\n", int(ms));
    tavsh_printf(c.ctx, "empty clusters: %d\n", r < 0 ? r : int(dev.ecl));
    return r < 0 ? r : 0;
}

int op_set_pm(const card_call& c)
{
    uint32_t v = 0;
    if (c.argc != 1 || tavsh_parse_u32(c.args[0], &v) < 0)
        return usage(c.ctx, c.cmd, -1);
    return say(c, scardmgr_set_pm(c.slot, int(v)), "power management value set\n", "cannot set power management!\n");
}
int op_get_pm(const card_call& c)
{
    const int v = scardmgr_get_pm(c.slot);
    if (v < 0)
        tavsh_printf(c.ctx, "cannot get power management!\n");
    else
        tavsh_printf(c.ctx, "power management value is 0x%.2x\n", v);
    // A negative value is the error and is passed on; a valid value is only printed, so that it
    // does not become the command's result.
    return v < 0 ? v : 0;
}

int op_iostat_onoff(const card_call& c, int on)
{
    const int r = scardmgr_iostat_enable(c.slot, on);
    if (r >= 0)
        tavsh_printf(c.ctx, on ? "IO statistics enabled\n" : "IO statistics disabled\n");
    return r;
}
int op_iostat_enable(const card_call& c) { return op_iostat_onoff(c, 1); }
int op_iostat_disable(const card_call& c) { return op_iostat_onoff(c, 0); }

// Prints one row for each of 16 buckets, sharing about bars marks among them in proportion to
// their counts. The caller must pass at least 1 for bars.
void diagram(const card_call& c, const char* title, const uint32_t hist[16], uint32_t bars)
{
    // Sixteen 32-bit counts can exceed 32 bits when added, so the sum is 64 bits wide.
    uint64_t total = 0;
    for (int i = 0; i < 16; ++i)
        total += hist[i];
    tavsh_printf(c.ctx, "%s", title);
    tavsh_printf(c.ctx, "-----------------------------------\n");
    // With fewer samples than marks no chart is drawn. As bars is at least 1, this also keeps a
    // total of zero away from the division below.
    if (total < bars) {
        tavsh_printf(c.ctx, "No diagram\n");
    } else {
        for (int i = 0; i < 16; ++i) {
            // The labels double from row to row, from 1 up to 32768.
            tavsh_printf(c.ctx, "[--%5d secs] ", 1 << i);
            // Multiplies before dividing to keep the share, then rounds down: 30 of 120 samples
            // with 100 bars give 25 marks. A small bucket can get none, so its count is printed
            // beside it.
            const uint64_t marks = uint64_t(bars) * hist[i] / total;
            for (uint64_t k = 0; k < marks; ++k)
                tavsh_printf(c.ctx, "*");
            tavsh_printf(c.ctx, " [%d]\n", int(hist[i]));
        }
    }
    tavsh_printf(c.ctx, "-----------------------------------\n\n");
}

int op_iostat(const card_call& c)
{
    uint32_t bars = 0;
    // A missing, unreadable or out-of-range number falls back to 100 marks instead of printing the
    // usage text; 1 to 1000 are accepted.
    if (c.argc < 1 || tavsh_parse_u32(c.args[0], &bars) < 0 || bars == 0 || bars > 1000)
        bars = 100;
    uint64_t rb = 0, wb = 0;
    uint32_t rt = 0, wt = 0, rh[16] = {}, wh[16] = {};
    if (scardmgr_get_iostat(c.slot, &rb, &wb, &rt, &wt, rh, wh) < 0) {
        tavsh_printf(c.ctx, "Get IO statistics fail!\n");
        return -1;
    }
    diagram(c, "Read diagram:\n", rh, bars);
    diagram(c, "Write diagram:\n", wh, bars);
    tavsh_printf(c.ctx, "IO statistics:\n");
    tavsh_printf(c.ctx, "bytes read: %u\n", unsigned(rb));
    tavsh_printf(c.ctx, "read time elapsed: %u ms\n", rt);
    tavsh_printf(c.ctx, "bytes writen: %u\n", unsigned(wb));
    tavsh_printf(c.ctx, "write time elapsed: %u ms\n", wt);
    // Bytes times 8 over milliseconds gives kilobits a second, and the last division gives
    // megabits: 1000000 bytes in 1000 ms print as 8. A time of zero prints 0 instead of dividing.
    tavsh_printf(c.ctx, "Read throughput: %f Mbit/sec\n", rt ? double(rb) * 8 / rt / 1000 : 0.0);
    tavsh_printf(c.ctx, "Write throughput: %f Mbit/sec\n", wt ? double(wb) * 8 / wt / 1000 : 0.0);
    return 0;
}

// The FAT32 free-space information services need a FAT32 card.
int fat32_check(const card_call& c)
{
    // Prints its own reason and returns -1, so the callers can return the result as it is. The ops
    // that use it leave needs_card unset because presence is tested here.
    scardmgr_status_t st{};
    if (scardmgr_get_status(c.slot, &st) < 0 || !st.present) {
        tavsh_printf(c.ctx, "Card is not presented!\n");
        return -1;
    }
    if (!(st.flags & 1)) {
        tavsh_printf(c.ctx, "Card is not mechanical type!\n");
        return -1;
    }
    // These are the two types that format_text names FAT32 and FAT32L.
    if (st.media_type != 0x0b && st.media_type != 0x0c) {
        tavsh_printf(c.ctx, "Don't support on non-FAT32 file system\n");
        return -1;
    }
    return 0;
}

int op_fs_fsi(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    // Any word other than "off", or no word at all, turns the service on.
    const bool on = c.argc < 1 || std::strcmp(c.args[0], "off") != 0;
    const int r = fs_fsi_enable(c.slot, on ? 1 : 0);
    tavsh_printf(c.ctx, r < 0 ? "file system fsi fail\n" : on ? "file system fsi turn on\n" : "file system fsi turn off\n");
    return r;
}
int op_fsi_cache_set(const card_call& c)
{
    uint32_t v = 0;
    // The argument is checked before the card, so a wrong word gives the usage text even with an
    // empty slot.
    if (c.argc != 1 || tavsh_parse_u32(c.args[0], &v) < 0 || v > 1)
        return usage(c.ctx, c.cmd, -1);
    if (const int r = fat32_check(c); r < 0)
        return r;
    // The console's 1 is passed on as 2, and 0 stays 0.
    return say(c, fs_fsi_cache_set(c.slot, v ? 2 : 0), "FSI cache status set\n", "FSI setting failed\n");
}
int op_fsi_status(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    tavsh_printf(c.ctx, "fsi cache status: %u\n", unsigned(fs_fsi_cache_state(c.slot)));
    return 0;
}
int op_fsi_get(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    tavsh_printf(c.ctx, "Free clusters(from cache): %u\n", unsigned(fs_get_free_clusters(c.slot)));
    return 0;
}
// Asks for the count through a different service from fsi_get, so the two figures can be compared.
int op_fat32_ecl(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    tavsh_printf(c.ctx, "Free clusters(from FAT32): %u\n", unsigned(fs_count_free_clusters(c.slot)));
    return 0;
}
int op_fsi_sync(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    SYSTIM start{}, end{};
    get_time_start(&start);
    // The result is kept until the elapsed time has been taken and printed; the time therefore
    // appears before the message, also for a failed sync.
    const int r = fs_fsi_sync(c.slot);
    tavsh_printf(c.ctx, "\r\n%d(ms)\r\n", int(get_time_end(&start, &end)));
    return say(c, r, "FSI sync OK\n", "FSI sync fail!\n");
}
int op_fsi_flush(const card_call& c)
{
    if (const int r = fat32_check(c); r < 0)
        return r;
    const int r = fs_fsi_flush(c.slot);
    // A failure prints nothing here and shows only in the returned value.
    if (r >= 0)
        tavsh_printf(c.ctx, "FSI flushed\n");
    return r;
}

// Lets en_ffmon and dis_ffmon be accepted as valid ops that succeed without doing anything.
int op_nothing(const card_call&) { return 0; }

int op_set_susp_act(const card_call& c)
{
    uint32_t v = 0;
    // The values 0 to 2 match the three texts of get_susp_act. The setting takes no slot, although
    // the command line still needs a drive word.
    if (c.argc != 1 || tavsh_parse_u32(c.args[0], &v) < 0 || v > 2)
        return usage(c.ctx, c.cmd, -1);
    scardmgr_set_susp_act(v);
    return 0;
}
int op_get_susp_act(const card_call& c)
{
    constexpr const char* TEXTS[] = {"Controlled unload.\n", "Uncontrolled unload - Wait DMA done.\n",
                                     "Uncontrolled unload - Force to power off.\n"};
    const uint32_t v = scardmgr_get_susp_act();
    // A value outside the table shows the first text rather than reading past the end.
    tavsh_printf(c.ctx, "%s", TEXTS[v < 3 ? v : 0]);
    return 0;
}

int op_lock(const card_call& c)
{
    const int r = scardmgr_lock(c.slot);
    if (r >= 0)
        tavsh_printf(c.ctx, "Door locked\n");
    return r;
}
int op_unlock(const card_call& c)
{
    const int r = scardmgr_unlock(c.slot);
    if (r >= 0)
        tavsh_printf(c.ctx, "Door unlocked\n");
    return r;
}
int op_format_unit(const card_call& c)
{
    const int r = scardmgr_format_unit(c.slot);
    // Both 0 and 1 count as success and are returned unchanged, so a disc that was already
    // formatted gives the command result 1. Other values print nothing.
    if (r == 0)
        tavsh_printf(c.ctx, "Disc ATAPI formatted\n");
    else if (r == 1)
        tavsh_printf(c.ctx, "Disc already ATAPI formatted\n");
    return r;
}
int op_finalize(const card_call& c)
{
    const int r = scardmgr_finalize(c.slot);
    if (r >= 0)
        tavsh_printf(c.ctx, "Disc finalized\n");
    return r;
}

// Names are matched exactly, and the usage text lists them in this order. A new op needs just a
// row here, with the second field set if it must not run on an empty slot.
constexpr card_op_t CARD_OPS[] = {
    {"info", false, op_info},
    {"insert", false, op_insert},
    {"eject", true, op_eject},
    {"sync", true, op_sync},
    {"suspend", true, op_suspend},
    {"resume", true, op_resume},
    {"reinit", true, op_reinit},
    {"mount", false, op_mount},
    {"umount", false, op_umount},
    {"remount", false, op_remount},
    {"fast_ecn", true, op_fast_ecn},
    {"set_pm", true, op_set_pm},
    {"get_pm", true, op_get_pm},
    {"iostat_enable", false, op_iostat_enable},
    {"iostat_disable", false, op_iostat_disable},
    {"iostat", false, op_iostat},
    {"fs_fsi", false, op_fs_fsi},
    {"fsi_cache_set", false, op_fsi_cache_set},
    {"fsi_status", false, op_fsi_status},
    {"fsi_get", false, op_fsi_get},
    {"fat32_ecl", false, op_fat32_ecl},
    {"fsi_sync", false, op_fsi_sync},
    {"fsi_flush", false, op_fsi_flush},
    {"en_ffmon", false, op_nothing},
    {"dis_ffmon", false, op_nothing},
    {"set_susp_act", false, op_set_susp_act},
    {"get_susp_act", false, op_get_susp_act},
    {"lock", true, op_lock},
    {"unlock", true, op_unlock},
    {"format_unit", true, op_format_unit},
    {"finalize", true, op_finalize},
};

// Returns the result it is given, so a caller can print the help and fail in one statement.
int usage(tavsh_ctx_t* ctx, const char* cmd, int result)
{
    tavsh_printf(ctx, "Usage: %s [drive] op\n", cmd);
    tavsh_printf(ctx, "\tvalid ops:\n");
    for (const card_op_t& op : CARD_OPS) {
        tavsh_printf(ctx, "\t\t%s\n", op.name);
        if (std::strcmp(op.name, "reinit") == 0) {
            tavsh_printf(ctx, "\t\tSD working frequence:\n");
            tavsh_printf(ctx, "\t\t\t[KHz]\n");
            for (const char* m : CF_MODES)
                tavsh_printf(ctx, "\t\t\t%s\n", m);
        }
    }
    // These three are handled before the table is searched, so they have no row in CARD_OPS and
    // are listed by hand.
    tavsh_printf(ctx, "\t\tswitch cf/sd2\n");
    tavsh_printf(ctx, "\t\tudf\n");
    tavsh_printf(ctx, "\t\tdebou op\n");
    return result;
}

int debou_usage(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx, "Usage: %s op\n", cmd);
    tavsh_printf(ctx, "\ton - debou on\n");
    tavsh_printf(ctx, "\toff - debou off\n");
    tavsh_printf(ctx, "\tmesg_on - debou mesg on\n");
    tavsh_printf(ctx, "\tmesg_off - debou mesg off\n");
    tavsh_printf(ctx, "\tthresh [ms] - set debou threshold\n");
    tavsh_printf(ctx, "\tejalm [ms] - set debou eject alarm\n");
    return -1;
}

// Receives the words from "debou" on: "cardmgr d debou thresh 200" arrives with argc 3 and "200"
// in argv[2]. A wrong count, word or number leads to the debou usage text.
int debou(tavsh_ctx_t* ctx, int slot, int argc, char** argv)
{
    // argv[0] is "debou".
    if (argc == 2 && std::strcmp(argv[1], "on") == 0) {
        debou_set_enable(slot, 1);
        tavsh_printf(ctx, "debou on\n");
    } else if (argc == 2 && std::strcmp(argv[1], "off") == 0) {
        debou_set_enable(slot, 0);
        tavsh_printf(ctx, "debou off\n");
    } else if (argc == 2 && std::strcmp(argv[1], "mesg_on") == 0) {
        debou_set_mesg(slot, 1);
        tavsh_printf(ctx, "debou mesg on\n");
    } else if (argc == 2 && std::strcmp(argv[1], "mesg_off") == 0) {
        debou_set_mesg(slot, 0);
        tavsh_printf(ctx, "debou mesg off\n");
    } else if (uint32_t ms = 0; argc == 3 && std::strcmp(argv[1], "thresh") == 0 && tavsh_parse_u32(argv[2], &ms) >= 0 &&
                                ms <= 0x7fffffffu) {
        debou_set_insert_delay(slot, ms);
        tavsh_printf(ctx, "set debou threshold to %d ms\n", int(ms));
    } else if (argc == 3 && std::strcmp(argv[1], "ejalm") == 0 && tavsh_parse_u32(argv[2], &ms) >= 0 && ms <= 0x7fffffffu) {
        // Here ms is the variable declared in the condition of the thresh branch, which stays in
        // scope for the branches after it. Moving or removing that branch would break this one.
        debou_set_eject_delay(slot, ms);
        tavsh_printf(ctx, "set debou eject alarm to %d ms\n", int(ms));
    } else {
        return debou_usage(ctx, argv[0]);
    }
    return 0;
}

// The slot a drive word names ('a' is slot 0), or -1.
int slot_of(const char* w)
{
    // The word must be exactly one character; an empty word stops at the first test, before w[1]
    // is read.
    if (!w[0] || w[1])
        return -1;
    // Setting bit 0x20 folds capitals to small letters, so 'D' (0x44) becomes 'd' (0x64) and gives
    // slot 3. A digit such as '1' is unchanged and fails the range test.
    const char c = char(w[0] | 0x20);
    return c >= 'a' && c <= 'z' ? c - 'a' : -1;
}

} // namespace

int tavsh_cmd_cardmgr(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // Tested first because "switch" stands where the other forms have their drive word.
    if (argc >= 3 && std::strcmp(argv[1], "switch") == 0) {
        const int to = std::strcmp(argv[2], "cf") == 0 ? 0 : std::strcmp(argv[2], "sd2") == 0 ? 1 : -1;
        if (to < 0)
            return usage(ctx, argv[0], -1);
        if (scardmgr_switch(to) < 0) {
            tavsh_printf(ctx, "failed!\n");
            return -1;
        }
        tavsh_printf(ctx, "ok (media should be ejected)\n");
        return 0;
    }
    // With fewer than three words the slot is -1, which keeps the tests below from reading
    // argv[2].
    const int slot = argc >= 3 ? slot_of(argv[1]) : -1;
    if (slot >= 0 && std::strcmp(argv[2], "udf") == 0) {
        tavsh_printf(ctx, "Unsupported!\n");
        return -1;
    }
    // Must come before the limit of four words, since setting a threshold takes five.
    if (slot >= 0 && std::strcmp(argv[2], "debou") == 0)
        return debou(ctx, slot, argc - 2, argv + 2);
    if (slot < 0 || argc > 4)
        return usage(ctx, argv[0], -1);
    for (const card_op_t& op : CARD_OPS) {
        if (std::strcmp(argv[2], op.name) != 0)
            continue;
        // Done here once for the ops that need a card, so their handlers can go straight to the
        // card manager.
        if (op.needs_card) {
            scardmgr_status_t st{};
            if (scardmgr_get_status(slot, &st) < 0) {
                tavsh_printf(ctx, "cannot get status!\n");
                return NO_STATUS;
            }
            if (!st.present) {
                tavsh_printf(ctx, "no card in slot!\n");
                return NO_CARD;
            }
        }
        // Skips the command, drive and op words: "cardmgr d set_pm 1" passes argc 1 with "1" in
        // args[0].
        return op.fn(card_call{ctx, slot, argc - 3, argv + 3, argv[0]});
    }
    // An unknown op returns -2, while a bad drive word or too many words return -1.
    return usage(ctx, argv[0], -2);
}
