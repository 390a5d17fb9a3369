// The built-in command table and the handlers of each group of commands.
#pragma once

#include "src/comsvc/shell/tavsh.h"

inline constexpr uint32_t TAVSH_BUILTIN_MAGIC = 0x2315679fu;

struct tavsh_builtin_t {
    uint32_t magic;
    const char* name;
    tavsh_cmd_fn handler;
    tavsh_builtin_t* next;
};

struct tavsh_subcmd_t {
    const char* name;
    tavsh_cmd_fn handler;
};

// The table in its order (the linked list's first record).
const tavsh_builtin_t* tavsh_builtin_first();

#define TAVSH_CMD_DECL(name) int tavsh_cmd_##name(tavsh_ctx_t* ctx, int argc, char** argv)
// System, tasks and console.
TAVSH_CMD_DECL(bp); TAVSH_CMD_DECL(config); TAVSH_CMD_DECL(date); TAVSH_CMD_DECL(dmesg);
TAVSH_CMD_DECL(echo); TAVSH_CMD_DECL(eeprom); TAVSH_CMD_DECL(eval); TAVSH_CMD_DECL(false);
TAVSH_CMD_DECL(help); TAVSH_CMD_DECL(history); TAVSH_CMD_DECL(jobs); TAVSH_CMD_DECL(kill);
TAVSH_CMD_DECL(mesg); TAVSH_CMD_DECL(nice); TAVSH_CMD_DECL(poweroff); TAVSH_CMD_DECL(pref);
TAVSH_CMD_DECL(ps); TAVSH_CMD_DECL(reboot); TAVSH_CMD_DECL(reset); TAVSH_CMD_DECL(resume);
TAVSH_CMD_DECL(sleep); TAVSH_CMD_DECL(suspend); TAVSH_CMD_DECL(sysmon); TAVSH_CMD_DECL(test);
TAVSH_CMD_DECL(time); TAVSH_CMD_DECL(trap); TAVSH_CMD_DECL(true); TAVSH_CMD_DECL(yyinfo);
TAVSH_CMD_DECL(usbclass); TAVSH_CMD_DECL(ver);
// Memory, clocks and registers.
TAVSH_CMD_DECL(readb); TAVSH_CMD_DECL(readw); TAVSH_CMD_DECL(readl); TAVSH_CMD_DECL(writeb);
TAVSH_CMD_DECL(writew); TAVSH_CMD_DECL(writel); TAVSH_CMD_DECL(cpu); TAVSH_CMD_DECL(corefreq);
TAVSH_CMD_DECL(dramfreq); TAVSH_CMD_DECL(idspfreq); TAVSH_CMD_DECL(dll); TAVSH_CMD_DECL(dramcfg);
TAVSH_CMD_DECL(morph);
// How the memory commands reach an address that may have nothing behind it: one word on the
// register bus, read or written as the access of a probe (cpu_support.h, exc_probe).
namespace tavsh {
struct bus_word {
    uint32_t addr;
    uint32_t value;
};
void bus_read(void* arg);  // arg: a bus_word; value from addr
void bus_write(void* arg); // arg: a bus_word; value to addr
} // namespace tavsh
// Files and drives.
TAVSH_CMD_DECL(cat); TAVSH_CMD_DECL(cd); TAVSH_CMD_DECL(chmod); TAVSH_CMD_DECL(cp);
TAVSH_CMD_DECL(deletedir); TAVSH_CMD_DECL(drives); TAVSH_CMD_DECL(ffuc); TAVSH_CMD_DECL(format);
TAVSH_CMD_DECL(ioerr); TAVSH_CMD_DECL(ls); TAVSH_CMD_DECL(md5); TAVSH_CMD_DECL(mkdir);
TAVSH_CMD_DECL(mv); TAVSH_CMD_DECL(pwd); TAVSH_CMD_DECL(rm); TAVSH_CMD_DECL(rmdir);
TAVSH_CMD_DECL(savebin); TAVSH_CMD_DECL(touch); TAVSH_CMD_DECL(vol);
// Commands of subsystems that are not part of this build yet.
// DSP log and video input.
TAVSH_CMD_DECL(dsputil); TAVSH_CMD_DECL(vin);
TAVSH_CMD_DECL(absent);
#undef TAVSH_CMD_DECL
