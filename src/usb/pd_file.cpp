// File primitives of the PictBridge storage layer over the file API.
#include "src/usb/pd_file.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/usb/pd_port.h"

namespace {

// Wraps the ff_ file calls so that callers pass narrow paths and 32-bit sizes and get storage
// error codes back. Paths go through task_path first, which yields a null pointer for a path it
// cannot take, so open and stat fail before the file API is called. Out parameters of seek and
// read are zeroed ahead of the argument checks.
constexpr uint32_t PATH_UNITS = 260;
constexpr uint16_t READ_ONLY_HIDDEN_SYSTEM = 0x07;

// The path in the calling task's name form, "/" as "\"; false when it does not fit.
struct task_path {
    // Both forms are filled and p points into this object, so it must outlive the call that uses p
    // and must not be copied.
    char16_t wide[PATH_UNITS];
    char narrow[PATH_UNITS];
    const void* p = nullptr;
    explicit task_path(const char* path)
    {
        const size_t n = path ? std::strlen(path) : PATH_UNITS;
        // The closing zero needs a unit too, so 259 characters fit and 260 do not; a null path
        // takes the same exit.
        if (n >= PATH_UNITS)
            return;
        for (size_t i = 0; i <= n; i++) {
            const char c = path[i] == '/' ? '\\' : path[i];
            narrow[i] = c;
            // Through uint8_t a byte such as 0xE9 becomes 0x00E9; a signed char would widen to
            // 0xFFE9.
            wide[i] = char16_t(uint8_t(c));
        }
        p = ff_wide() ? static_cast<const void*>(wide) : static_cast<const void*>(narrow);
    }
};

} // namespace

pd_file_t* pd_file_open(const char* path)
{
    const task_path tp(path);
    pd_file_t* f = nullptr;
    if (tp.p)
        f = ff_fopen(tp.p, ff_wide() ? static_cast<const void*>(u"r") : static_cast<const void*>("r"));
    if (!f)
        printk("[STRG] FileOpen failed: %s", path ? path : "");
    return f;
}

void pd_file_close(pd_file_t* f)
{
    if (f)
        ff_fclose(f);
}

uint32_t pd_file_seek(pd_file_t* f, int64_t offset, int origin, uint32_t* pos)
{
    if (pos)
        *pos = 0;
    if (!f)
        return PD_STRG_BAD_ARG;
    // The range is tested before the cast to int32_t, which would otherwise turn a large offset
    // into a different one.
    if (origin < 0 || origin > 2 || offset < INT32_MIN || offset > INT32_MAX || ff_fseek(f, int32_t(offset), origin) < 0)
        return PD_STRG_SEEK;
    const int64_t at = ff_ftell(f);
    if (at < 0 || at > UINT32_MAX)
        return PD_STRG_SEEK;
    if (pos)
        *pos = uint32_t(at);
    return 0;
}

uint32_t pd_file_read(pd_file_t* f, void* buf, uint32_t length, uint32_t* got)
{
    if (got)
        *got = 0;
    if (!f || !buf)
        return PD_STRG_BAD_ARG;
    const int n = length ? ff_fread(buf, 1, length, f) : 0;
    if (got)
        *got = n > 0 ? uint32_t(n) : 0;
    return 0;
}

uint32_t pd_file_stat(const char* path, uint32_t* size, uint16_t* protection)
{
    const task_path tp(path);
    ff_stat_t st{};
    if (!tp.p || ff_fstat(tp.p, &st) < 0)
        return PD_STRG_OPEN;
    // Sizes from 4 GiB up are reported as 0xFFFFFFFF instead of wrapping to a small number.
    if (size)
        *size = st.size > UINT32_MAX ? UINT32_MAX : uint32_t(st.size);
    if (protection)
        *protection = (st.attr & READ_ONLY_HIDDEN_SYSTEM) ? 1 : 0;
    return 0;
}
