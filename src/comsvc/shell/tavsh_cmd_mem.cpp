// Built-in commands: memory, clocks and registers.
//
// An address is reached the way it is on the chip: DRAM through the memory window, the on-chip
// devices through the register bus. Any other address has nothing behind it; the access is
// answered as the processor's data abort would be, with a report, and the console stays up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_morph.h"
#include "src/comsvc/shell/tavsh_util.h"

namespace {

constexpr uint32_t REG_WINDOW_BASE = 0x60000000u;
constexpr uint32_t REG_WINDOW_END = 0x80000000u;
constexpr int ABORT_STATUS = -5;

enum class region { dram, regs, none };

region classify(uint32_t addr, uint32_t size)
{
    if (dram_contains(addr, size))
        return region::dram;
    if (addr >= REG_WINDOW_BASE && addr < REG_WINDOW_END && addr % 4 == 0)
        return region::regs;
    return region::none;
}

int report_abort(tavsh_ctx_t* ctx, const char* cmd, uint32_t addr)
{
    printk("--- ARM ABORT EXCEPTION --- (%s at 0x%08x)", cmd, addr);
    tavsh_printf(ctx, "%s: data abort at 0x%08x\n", cmd, addr);
    return ABORT_STATUS;
}

bool mem_read(uint32_t addr, uint32_t size, uint32_t* out)
{
    switch (classify(addr, size)) {
    case region::dram: {
        const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        *out = v;
        return true;
    }
    case region::regs:
        if (size != 4)
            return false; // the register bus takes whole words only
        *out = readl(addr);
        return true;
    default:
        return false;
    }
}

bool mem_write(uint32_t addr, uint32_t size, uint32_t value)
{
    switch (classify(addr, size)) {
    case region::dram: {
        auto* p = static_cast<uint8_t*>(dram_virt(addr));
        for (uint32_t i = 0; i < size; ++i)
            p[i] = uint8_t(value >> (8 * i));
        return true;
    }
    case region::regs:
        if (size != 4)
            return false;
        writel(addr, value);
        return true;
    default:
        return false;
    }
}

int cmd_read(tavsh_ctx_t* ctx, int argc, char** argv, uint32_t size, const char* fmt)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s <addr>\n", argv[0]);
        return -1;
    }
    uint32_t addr = 0, v = 0;
    tavsh_parse_u32(argv[1], &addr);
    if (!mem_read(addr, size, &v))
        return report_abort(ctx, argv[0], addr);
    tavsh_printf(ctx, fmt, v);
    return 0;
}

int cmd_write(tavsh_ctx_t* ctx, int argc, char** argv, uint32_t size)
{
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s <addr> <val>\n", argv[0]);
        return -1;
    }
    uint32_t addr = 0, v = 0;
    tavsh_parse_u32(argv[1], &addr);
    tavsh_parse_u32(argv[2], &v);
    if (size < 4)
        v &= (1u << (8 * size)) - 1;
    if (!mem_write(addr, size, v))
        return report_abort(ctx, argv[0], addr);
    return 0;
}

// An address is "0x" and lower-case hexadecimal digits, or decimal digits; nothing else. A value
// beyond 32 bits saturates, which no DRAM address is.
bool morph_address(const char* text, uint32_t* out)
{
    const bool hex = text[0] == '0' && text[1] == 'x';
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0')
        return false;
    for (const char* c = digits; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (hex && *c >= 'a' && *c <= 'f')))
            return false;
    const unsigned long long v = std::strtoull(text, nullptr, 0);
    *out = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
    return true;
}

int freq_cmd(tavsh_ctx_t* ctx, int argc, char** argv, const char* label, uint32_t hz, const char* usage)
{
    if (argc > 2) {
        tavsh_printf(ctx, usage, argv[0]);
        return -1;
    }
    tavsh_printf(ctx, label, int(hz));
    return 0;
}

} // namespace

int tavsh_cmd_readb(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 1, "0x%.2x\n"); }
int tavsh_cmd_readw(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 2, "0x%.4x\n"); }
int tavsh_cmd_readl(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_read(ctx, argc, argv, 4, "0x%.8x\n"); }
int tavsh_cmd_writeb(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 1); }
int tavsh_cmd_writew(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 2); }
int tavsh_cmd_writel(tavsh_ctx_t* ctx, int argc, char** argv) { return cmd_write(ctx, argc, argv, 4); }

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
    loc_cpu();
    uint32_t c = cpu_ctrl_read();
    const uint32_t bit = icache ? CTRL_ICACHE : CTRL_DCACHE;
    if (!icache && !on)
        dcache_clean_inv_all();
    c = on ? (c | bit) : (c & ~bit);
    cpu_ctrl_write(c);
    unl_cpu();
    return 0;
}

int tavsh_cmd_corefreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "core freq: %d\n", rct_get_core_freq(), "Usage: %s [freq]!\n");
}
int tavsh_cmd_dramfreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "dram freq: %d\n", rct_get_dram_freq(), "Usage: %s [freq]\n");
}
int tavsh_cmd_idspfreq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return freq_cmd(ctx, argc, argv, "idsp freq: %d\n", rct_get_idsp_freq(), "Usage: %s [freq]\n");
}

int tavsh_cmd_dll(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1) {
        tavsh_printf(ctx, "dll0: 0x%.8x\n", readl(0x70170090u));
        tavsh_printf(ctx, "dll1: 0x%.8x\n", readl(0x70170094u));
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
    static constexpr row_t ROWS[] = {
        {"DRAM_CFG:     0x%.8x\n", 0},    {"DRAM_TIMING:  0x%.8x\n", 4},    {"DRAM_TIMING2: 0x%.8x\n", 8},
        {"DRAM_MODE:    0x%.8x\n", 0x10}, {"DRAM_EMR1:    0x%.8x\n", 0x14}, {"DRAM_EMR2:    0x%.8x\n", 0x18},
        {"DRAM_EMR3:    0x%.8x\n", 0x1c},
    };
    for (const row_t& r : ROWS) {
        uint32_t v = 0;
        if (!mem_read(0x60004000u + r.off, 4, &v))
            return report_abort(ctx, "dramcfg", 0x60004000u + r.off);
        tavsh_printf(ctx, r.fmt, v);
    }
    return 0;
}

int tavsh_cmd_morph(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t address = 0;
    if (argc != 3 || !morph_address(argv[2], &address)) {
        tavsh_printf(ctx, "Usage: %s [file] [address]\n", argv[0]);
        return -1;
    }
    morph(argv[1], address);
    return -2;
}
