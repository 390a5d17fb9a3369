// The built-in command table, linked into a list once at start-up.
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"

#include <cstring>

#include "src/comsvc/shell/tavsh_cmd_nand.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_parse.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/comsvc/shell/tavsh_util.h"

namespace {

constexpr uint32_t M = TAVSH_BUILTIN_MAGIC;

// Lookup and help both walk this table in order, so its order is the order of the help text, and
// the first of two equal names would win. It is not fully sorted, so a binary search would fail.
// The record with magic 0 ends it and must stay last. The table is writable because linking fills
// in the next pointers.
tavsh_builtin_t builtins[] = {
    {M, "bp", tavsh_cmd_bp, nullptr},
    {M, "cardmgr", tavsh_cmd_cardmgr, nullptr},
    {M, "cat", tavsh_cmd_cat, nullptr},
    {M, "cd", tavsh_cmd_cd, nullptr},
    {M, "chmod", tavsh_cmd_chmod, nullptr},
    {M, "config", tavsh_cmd_config, nullptr},
    {M, "cp", tavsh_cmd_cp, nullptr},
    {M, "cpu", tavsh_cmd_cpu, nullptr},
    {M, "date", tavsh_cmd_date, nullptr},
    {M, "deletedir", tavsh_cmd_deletedir, nullptr},
    {M, "dmesg", tavsh_cmd_dmesg, nullptr},
    {M, "dramcfg", tavsh_cmd_dramcfg, nullptr},
    {M, "drives", tavsh_cmd_drives, nullptr},
    {M, "dsputil", tavsh_cmd_dsputil, nullptr},
    {M, "echo", tavsh_cmd_echo, nullptr},
    {M, "eeprom", tavsh_cmd_eeprom, nullptr},
    {M, "eval", tavsh_cmd_eval, nullptr},
    {M, "false", tavsh_cmd_false, nullptr},
    {M, "ffuc", tavsh_cmd_ffuc, nullptr},
    {M, "format", tavsh_cmd_format, nullptr},
    {M, "help", tavsh_cmd_help, nullptr},
    {M, "history", tavsh_cmd_history, nullptr},
    {M, "ioerr", tavsh_cmd_ioerr, nullptr},
    {M, "jobs", tavsh_cmd_jobs, nullptr},
    {M, "kill", tavsh_cmd_kill, nullptr},
    {M, "ls", tavsh_cmd_ls, nullptr},
    {M, "md5", tavsh_cmd_md5, nullptr},
    {M, "mesg", tavsh_cmd_mesg, nullptr},
    {M, "mkboot", tavsh_cmd_mkboot, nullptr},
    {M, "mkdir", tavsh_cmd_mkdir, nullptr},
    {M, "morph", tavsh_cmd_morph, nullptr},
    {M, "mv", tavsh_cmd_mv, nullptr},
    {M, "nanddb", tavsh_cmd_nanddb, nullptr},
    {M, "nice", tavsh_cmd_nice, nullptr},
    {M, "poweroff", tavsh_cmd_poweroff, nullptr},
    {M, "pref", tavsh_cmd_pref, nullptr},
    {M, "ps", tavsh_cmd_ps, nullptr},
    {M, "pwd", tavsh_cmd_pwd, nullptr},
    {M, "ramdisk", tavsh_cmd_ramdisk, nullptr},
    {M, "readb", tavsh_cmd_readb, nullptr},
    {M, "readl", tavsh_cmd_readl, nullptr},
    {M, "readw", tavsh_cmd_readw, nullptr},
    {M, "reboot", tavsh_cmd_reboot, nullptr},
    {M, "reset", tavsh_cmd_reset, nullptr},
    {M, "resume", tavsh_cmd_resume, nullptr},
    {M, "rm", tavsh_cmd_rm, nullptr},
    {M, "rmdir", tavsh_cmd_rmdir, nullptr},
    {M, "savebin", tavsh_cmd_savebin, nullptr},
    {M, "sleep", tavsh_cmd_sleep, nullptr},
    {M, "suspend", tavsh_cmd_suspend, nullptr},
    {M, "sysmon", tavsh_cmd_sysmon, nullptr},
    {M, "t", tavsh_cmd_t, nullptr},
    {M, "test", tavsh_cmd_test, nullptr},
    {M, "time", tavsh_cmd_time, nullptr},
    {M, "touch", tavsh_cmd_touch, nullptr},
    {M, "trap", tavsh_cmd_trap, nullptr},
    {M, "true", tavsh_cmd_true, nullptr},
    {M, "vol", tavsh_cmd_vol, nullptr},
    {M, "writeb", tavsh_cmd_writeb, nullptr},
    {M, "writel", tavsh_cmd_writel, nullptr},
    {M, "writew", tavsh_cmd_writew, nullptr},
    {M, "yyinfo", tavsh_cmd_yyinfo, nullptr},
    {M, "usbclass", tavsh_cmd_usbclass, nullptr},
    {M, "ver", tavsh_cmd_ver, nullptr},
    {M, "vin", tavsh_cmd_vin, nullptr},
    {M, "sm", tavsh_cmd_sm, nullptr},
    {M, "corefreq", tavsh_cmd_corefreq, nullptr},
    {M, "dramfreq", tavsh_cmd_dramfreq, nullptr},
    {M, "idspfreq", tavsh_cmd_idspfreq, nullptr},
    {M, "dll", tavsh_cmd_dll, nullptr},
    {M, "cleandir", tavsh_cmd_cleandir, nullptr},
    {M, "volcfg", tavsh_cmd_volcfg, nullptr},
    {M, "firmfl", tavsh_cmd_firmfl, nullptr},
    {M, "nvd", tavsh_cmd_nvd, nullptr},
    {M, "nftl", tavsh_cmd_nftl, nullptr},
    {M, "romfs", tavsh_cmd_romfs, nullptr},
    {0, nullptr, nullptr, nullptr},
};

} // namespace

// Until tavsh_link_builtins has run, the first record's next is null, and a walk along the links
// stops after one command.
const tavsh_builtin_t* tavsh_builtin_first() { return builtins; }

void tavsh_link_builtins()
{
    // The last command links to the zero record rather than to null, so a walk along next has to
    // test the magic as well as the pointer.
    for (tavsh_builtin_t* b = builtins; b->magic == TAVSH_BUILTIN_MAGIC; ++b)
        b->next = b + 1;
    // Linking also resets the scanner, so a first lookup that links the table on demand has this
    // effect too.
    tavsh_scanner_reset();
}

// Compares whole names with case, and returns null when no command matches.
tavsh_cmd_fn tavsh_find_builtin(const char* name)
{
    // Linking gives the first record a non-null next, so that one pointer tells whether the table
    // is linked.
    if (builtins[0].next == nullptr)
        tavsh_link_builtins();
    for (const tavsh_builtin_t* b = builtins; b && b->magic == TAVSH_BUILTIN_MAGIC; b = b->next)
        if (std::strcmp(b->name, name) == 0)
            return b->handler;
    return nullptr;
}

// Steps through the array itself instead of the links, so it gives the full list even before
// linking.
int tavsh_cmd_help(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "supported built-in commands:\n");
    int n = 0;
    for (const tavsh_builtin_t* b = builtins; b->magic == TAVSH_BUILTIN_MAGIC; ++b) {
        // With tab stops of 8, both formats make a column 16 wide. "dsputil" ends at column 15 and
        // its extra tab moves to 16; "usbclass" already ends at 16, where another tab would push
        // the next name one stop too far.
        tavsh_printf(ctx, std::strlen(b->name) < 8 ? "\t%s\t" : "\t%s", b->name);
        if (++n % 4 == 0)
            tavsh_printf(ctx, "\n");
    }
    // Ends a last row of fewer than four names; after a full row it leaves a blank line.
    tavsh_printf(ctx, "\n");
    return 0;
}

