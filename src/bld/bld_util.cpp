// String and number helpers, the memory pattern test and the host hooks of the bootloader.
#include "src/bld/bld.h"
#include "src/bld/bld_net.h"

#include "src/prog/prog_plat.h"

namespace {
// The pointer is kept, not the struct behind it, so the caller's hooks must stay alive while they
// are set. The three leave functions share this pointer and g_leave.
const bld_hooks_t* g_hooks = nullptr;
struct leave_state {
    bool left = false;
    uint32_t entry = 0;
};
leave_state g_leave;
} // namespace

void bld_set_hooks(const bld_hooks_t* hooks) { g_hooks = hooks; }
bool bld_left() { return g_leave.left; }
uint32_t bld_jumped_to() { return g_leave.entry; }
void bld_reset_state()
{
    // Clears the left flag and the entry address; the installed hooks stay in place.
    g_leave = {};
    bld_eth_forget(); // a new start clears the data area: no driver runs yet
}

// Where the board enters the image, the host hands it to its hook (the exec of the loaded program)
// and unwinds back to bld_main.
void bld_leave_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2)
{
    // Recorded before the hook runs, because a hook that unwinds does not come back here.
    g_leave.left = true;
    g_leave.entry = entry;
    if (g_hooks && g_hooks->jump) {
        g_hooks->jump(entry, r0, r1, r2);
        return;
    }
    uart_puts_prog("would jump to 0x");
    uart_put_hex_prog(entry);
    uart_puts_prog("\r\n");
}

void bld_leave_halt()
{
    g_leave.left = true;
    if (g_hooks && g_hooks->halt)
        g_hooks->halt();
}

void bld_leave_reboot()
{
    g_leave.left = true;
    if (g_hooks && g_hooks->reboot)
        g_hooks->reboot();
}

uint32_t bld_strlen(const char* s)
{
    uint32_t n = 0;
    // A null string counts as empty and gives 0.
    while (s && s[n])
        ++n;
    return n;
}

int bld_strcmp(const char* a, const char* b)
{
    // Also covers two null pointers; a single null must not be passed, as the loop reads through
    // both.
    if (a == b)
        return 0;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return int(uint8_t(*a)) - int(uint8_t(*b));
}

int bld_strncmp(const char* a, const char* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        // Equal characters that are both the terminator end here too, with a difference of 0, so
        // nothing past the end is read.
        if (a[i] != b[i] || !a[i])
            return int(uint8_t(a[i])) - int(uint8_t(b[i]));
    }
    return 0;
}

// Takes decimal, or hex with a lower-case 0x and lower-case digits: "0x1f" gives 1 * 16 + 15 = 31.
// Signs, spaces and trailing characters are refused, and *value is written only on success.
int bld_parse_number(const char* text, uint32_t* value)
{
    if (!text || !*text || !value)
        return -1;
    // 64 bits wide, so a step beyond 32 bits is still visible to the range checks below.
    uint64_t v = 0;
    if (text[0] == '0' && text[1] == 'x') {
        const char* p = text + 2;
        if (!*p)
            return -1;
        for (; *p; ++p) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else
                return -1;
            v = v * 16 + uint64_t(d);
            if (v > 0xffffffffu)
                return -1; // more than 32 bits never wraps into a different address
        }
    } else {
        for (const char* p = text; *p; ++p) {
            if (*p < '0' || *p > '9')
                return -1;
            v = v * 10 + uint64_t(*p - '0');
            if (v > 0xffffffffu)
                return -1;
        }
    }
    *value = uint32_t(v);
    return 0;
}

void bld_join_words(char* buf, uint32_t size, int argc, char** argv)
{
    if (!buf || size == 0)
        return;
    if (argc <= 0) {
        buf[0] = 0;
        return;
    }
    // The zero fill terminates the text wherever the loop below stops.
    for (uint32_t i = 0; i < size; ++i)
        buf[i] = 0;
    uint32_t at = 0;
    for (int w = 0; w < argc; ++w) {
        const uint32_t need = bld_strlen(argv[w]) + (w ? 1 : 0);
        // A word that does not fit is dropped whole, with all after it. With size 8 and "ab",
        // "cd", "ef", the third needs 3 at position 5, and 5 + 3 >= 8 leaves "ab cd".
        if (at + need >= size) // the last place keeps the terminator
            break;
        if (w)
            buf[at++] = ' ';
        for (const char* p = argv[w]; *p; ++p)
            buf[at++] = *p;
    }
}

uint32_t bld_mem_test(uint32_t addr, uint32_t len)
{
    auto* p = reinterpret_cast<volatile uint32_t*>(prog_dram(addr));
    // Bad arguments return a nonzero value, 1 when addr is 0, so they don't read as a pass.
    if (!p || (addr & 3) || !len || (len & 3))
        return addr ? addr : 1;
    for (uint32_t i = 0; i < len / 4; ++i) {
        const uint32_t keep = p[i];
        bool ok = true;
        // The two patterns are complements, so each bit is tried as 1 and as 0; volatile keeps the
        // read-backs real.
        p[i] = 0x55555555;
        ok = ok && p[i] == 0x55555555;
        p[i] = 0xaaaaaaaa;
        ok = ok && p[i] == 0xaaaaaaaa;
        // Restored before the result is checked, so a failing word is written back too.
        p[i] = keep;
        if (!ok)
            return addr + i * 4;
    }
    return 0;
}
