// Built-in commands: memory, clocks and registers.
//
// An address is reached the way the processor reaches it: DRAM through the memory window, anything
// else as a word on the register bus. The commands do not check the address; one that nothing
// answers raises the processor's data abort, which the exception layer reports, and the probe
// the access is made in brings the command back with it: the command says so and the shell goes
// on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_morph.h"
#include "src/comsvc/shell/tavsh_util.h"

// Runs shell commands that peek and poke memory, show or change clocks, switch the caches, and
// reach the DRAM controller and DLL registers. The six read and write commands are thin wrappers
// that fix an access size and pass through cmd_read or cmd_write to mem_read or mem_write, which
// pick DRAM or the register bus. A bus access is packed into a bus_word and handed to exc_probe
// with bus_read or bus_write as the callback, so a fault comes back as false instead of ending the
// command. The file keeps no state of its own between commands: what they change lives in memory
// and hardware.
void tavsh::bus_read(void* arg)
{
    auto* w = static_cast<bus_word*>(arg);
    w->value = readl(w->addr);
}

void tavsh::bus_write(void* arg)
{
    const auto* w = static_cast<const bus_word*>(arg);
    writel(w->addr, w->value);
}

namespace {

using tavsh::bus_word;

constexpr int ABORT_STATUS = -5;
constexpr uint32_t DRAM_CTL_BASE = 0x60004000u;
constexpr uint32_t DLL_REG[2] = {0x70170090u, 0x70170094u};

// Hands back the status as well as printing, so a caller can report and return in one statement.
int report_abort(tavsh_ctx_t* ctx, const char* cmd, uint32_t addr)
{
    tavsh_printf(ctx, "%s: data abort at 0x%08x\n", cmd, addr);
    return ABORT_STATUS;
}

// False, with the address that aborted in *fault, when nothing answered.
bool mem_read(uint32_t addr, uint32_t size, uint32_t* out, uint32_t* fault)
{
    if (dram_contains(addr, size)) {
        const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
        uint32_t v = 0;
        // Bytes are joined lowest address first, so 0x78 followed by 0x56 reads as 0x5678 for size
        // 2. Going byte by byte also lets addr have any alignment.
        for (uint32_t i = 0; i < size; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        *out = v;
        return true;
    }
    *fault = addr;
    // A byte or halfword outside DRAM is refused before the bus is touched. *fault already holds
    // the requested address, so the caller prints the same message as for a real abort.
    if (size != 4)
        return false; // the register bus takes whole words only
    bus_word w{addr, 0};
    if (!exc_probe(tavsh::bus_read, &w, fault))
        return false;
    *out = w.value;
    return true;
}

bool mem_write(uint32_t addr, uint32_t size, uint32_t value, uint32_t* fault)
{
    if (dram_contains(addr, size)) {
        auto* p = static_cast<uint8_t*>(dram_virt(addr));
        // Mirrors mem_read: the low byte goes to the lowest address, so 0x1234 with size 2 is
        // stored as 0x34, 0x12.
        for (uint32_t i = 0; i < size; ++i)
            p[i] = uint8_t(value >> (8 * i));
        return true;
    }
    *fault = addr;
    if (size != 4)
        return false;
    bus_word w{addr, value};
    return exc_probe(tavsh::bus_write, &w, fault);
}

int cmd_read(tavsh_ctx_t* ctx, int argc, char** argv, uint32_t size, const char* fmt)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s <addr>\n", argv[0]);
        return -1;
    }
    uint32_t addr = 0, v = 0, fault = 0;
    tavsh_parse_u32(argv[1], &addr);
    if (!mem_read(addr, size, &v, &fault))
        return report_abort(ctx, argv[0], fault);
    // fmt must consume exactly one 32-bit value; its digit count is chosen by the wrapper to suit
    // size.
    tavsh_printf(ctx, fmt, v);
    return 0;
}

int cmd_write(tavsh_ctx_t* ctx, int argc, char** argv, uint32_t size)
{
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s <addr> <val>\n", argv[0]);
        return -1;
    }
    uint32_t addr = 0, v = 0, fault = 0;
    tavsh_parse_u32(argv[1], &addr);
    tavsh_parse_u32(argv[2], &v);
    // Cuts the value to the access width: with size 1 the mask is 0xff, so 0x1234 becomes 0x34.
    // Size 4 must skip this, because shifting a 32-bit one by 32 is undefined.
    if (size < 4)
        v &= (1u << (8 * size)) - 1;
    if (!mem_write(addr, size, v, &fault))
        return report_abort(ctx, argv[0], fault);
    return 0;
}

// An address is "0x" and lower-case hexadecimal digits, or decimal digits; nothing else. A value
// beyond 32 bits saturates, which no DRAM address is.
bool morph_address(const char* text, uint32_t* out)
{
    // An empty string fails the first comparison, so text[1] is not read past the terminator.
    const bool hex = text[0] == '0' && text[1] == 'x';
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0')
        return false;
    // Checked by hand because strtoull would also take leading blanks, a sign and upper-case
    // digits, and would stop quietly at trailing text.
    for (const char* c = digits; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (hex && *c >= 'a' && *c <= 'f')))
            return false;
    // strtoull itself saturates at 64 bits, so even a longer number still ends up as UINT32_MAX
    // here.
    const unsigned long long v = std::strtoull(text, nullptr, 0);
    *out = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
    return true;
}

// The clock commands: with an argument, the setter goes first; then the clock as it now runs.
int freq_cmd(tavsh_ctx_t* ctx, int argc, char** argv, const char* label, void (*set)(uint32_t),
             uint32_t (*get)(), const char* usage)
{
    // label and usage are format strings: label takes one int, usage the command name.
    if (argc > 2) {
        tavsh_printf(ctx, usage, argv[0]);
        return -1;
    }
    if (argc == 2) {
        uint32_t hz = 0;
        tavsh_parse_u32(argv[1], &hz);
        set(hz);
    }
    tavsh_printf(ctx, label, int(get()));
    return 0;
}

void set_core_freq(uint32_t hz) { pll_set_core_freq(hz); }

// A number of the dll command: digits in one of tavsh_parse_u32's bases and nothing after them.
bool dll_word(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // The sign needs its own test because strtoull negates modulo 2^64: "-18446744073709551615"
    // would otherwise come back as 1.
    if (end == text || *end != '\0' || text[0] == '-' || v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

} // namespace

// Two hexadecimal digits per byte of access, zero padded: a byte of 5 prints as 0x05.
int tavsh_cmd_readb(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 1, "0x%.2x\n"); }
int tavsh_cmd_readw(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 2, "0x%.4x\n"); }
int tavsh_cmd_readl(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 4, "0x%.8x\n"); }
int tavsh_cmd_writeb(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 1); }
int tavsh_cmd_writew(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 2); }
int tavsh_cmd_writel(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 4); }

// The status tells which check failed: -1 the argument count, -2 the cache name, -3 the on/off
// word.
int tavsh_cmd_cpu(tavsh_ctx_t* ctx, int argc, char** argv)
{
    constexpr uint32_t CTRL_DCACHE = 1u << 2, CTRL_ICACHE = 1u << 12;
    if (argc == 1) {
        const uint32_t c = cpu_ctrl_read();
        tavsh_printf(ctx, "icache = %s\n", (c & CTRL_ICACHE) ? "on" : "off");
        tavsh_printf(ctx, "dcache = %s\n", (c & CTRL_DCACHE) ? "on" : "off");
        return 0;
    }
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
        return -1;
    }
    const bool icache = text_casecmp(argv[1], "icache") == 0;
    if (!icache && text_casecmp(argv[1], "dcache") != 0) {
        tavsh_printf(ctx, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
        return -2;
    }
    const bool on = text_casecmp(argv[2], "on") == 0;
    if (!on && text_casecmp(argv[2], "off") != 0) {
        tavsh_printf(ctx, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
        return -3;
    }
    // The control register is read, changed and written back under the lock, so no other task can
    // slip in a change that the write would undo.
    loc_cpu();
    uint32_t c = cpu_ctrl_read();
    const uint32_t bit = icache ? CTRL_ICACHE : CTRL_DCACHE;
    // Dirty lines must reach memory before the data cache goes off, or later uncached reads would
    // see old contents. Doing it inside the lock keeps other tasks from dirtying lines in between.
    // The instruction cache holds nothing to write back.
    if (!icache && !on)
        dcache_clean_inv_all();
    // Only the chosen bit moves: 0x1005 with dcache off becomes 0x1001.
    c = on ? (c | bit) : (c & ~bit);
    cpu_ctrl_write(c);
    unl_cpu();
    return 0;
}

int tavsh_cmd_corefreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "core freq: %d\n", set_core_freq, rct_get_core_freq, "Usage: %s [freq]!\n");
}
int tavsh_cmd_dramfreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "dram freq: %d\n", dram_set_freq, rct_get_dram_freq, "Usage: %s [freq]\n");
}
int tavsh_cmd_idspfreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "idsp freq: %d\n", idsp_set_freq, rct_get_idsp_freq, "Usage: %s [freq]\n");
}

int tavsh_cmd_dll(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t dll[2] = {};
    // Both words are parsed before anything is set, so a bad second one leaves the DLLs untouched
    // and falls through to the usage text.
    if (argc == 3 && dll_word(argv[1], &dll[0]) && dll_word(argv[2], &dll[1])) {
        dram_dll_set(dll[0], dll[1], 0, 0);
        return 0;
    }
    if (argc == 1) {
        tavsh_printf(ctx, "dll0: 0x%.8x\n", readl(DLL_REG[0]));
        tavsh_printf(ctx, "dll1: 0x%.8x\n", readl(DLL_REG[1]));
        return 0;
    }
    tavsh_printf(ctx, "Usage: %s [dll0] [dll1]\n", argv[0]);
    return -1;
}

int tavsh_cmd_dramcfg(tavsh_ctx_t* ctx, int, char**)
{
    struct row_t {
        const char* fmt;
        uint32_t off;
    };
    // Offsets are in bytes from DRAM_CTL_BASE, so DRAM_MODE is read at 0x60004010. They are not
    // contiguous: 0x0c is left out.
    static constexpr row_t ROWS[] = {
        {"DRAM_CFG:     0x%.8x\n", 0},    {"DRAM_TIMING:  0x%.8x\n", 4},    {"DRAM_TIMING2: 0x%.8x\n", 8},
        {"DRAM_MODE:    0x%.8x\n", 0x10}, {"DRAM_EMR1:    0x%.8x\n", 0x14}, {"DRAM_EMR2:    0x%.8x\n", 0x18},
        {"DRAM_EMR3:    0x%.8x\n", 0x1c},
    };
    for (const row_t& r : ROWS)
        tavsh_printf(ctx, r.fmt, readl(DRAM_CTL_BASE + r.off));
    return 0;
}

int tavsh_cmd_morph(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t address = 0;
    // The count is tested first, so argv[2] exists when it is parsed.
    if (argc != 3 || !morph_address(argv[2], &address)) {
        tavsh_printf(ctx, "Usage: %s [file] [address]\n", argv[0]);
        return -1;
    }
    morph(argv[1], address);
    // There is no success status: whenever morph comes back, the command returns -2.
    return -2;
}
