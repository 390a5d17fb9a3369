// Name modes and name-form routines of the file API.
#include "src/fio/ff_names.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"

namespace {

// Keeps a name mode per task id and lets the rest of the file API handle names without knowing
// their form. The name routines look up the calling task's mode through ff_wide and then run the
// same algorithm on bytes or on UTF-16 units. A buffer must therefore be filled and read under the
// same mode, and capacities count characters, not bytes. Tasks with an id outside the table are
// treated as 8-bit.
std::array<uint8_t, FF_NAME_TASKS> g_modes{};

// Locks only if the CPU is not locked already, so a caller's own lock is still in force after the
// guard ends.
struct cpu_lock {
    bool locked;
    cpu_lock() : locked(!sns_loc() && loc_cpu() == E_OK) {}
    ~cpu_lock() { if (locked) unl_cpu(); }
    cpu_lock(const cpu_lock&) = delete;
    cpu_lock& operator=(const cpu_lock&) = delete;
};

template <typename Char>
size_t len_of(const Char* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

template <typename Char>
bool append_n(Char* dst, size_t cap, const Char* src, size_t n)
{
    // The capacity covers the terminator, and a text that does not fit leaves dst untouched. With
    // cap 8 and 3 characters present, 4 more fit exactly (3 + 4 + 1), while 5 are refused.
    const size_t have = len_of(dst);
    if (have + n + 1 > cap)
        return false;
    for (size_t i = 0; i < n; ++i)
        dst[have + i] = src[i];
    dst[have + n] = 0;
    return true;
}

} // namespace

int ff_get_unicode_mode()
{
    ID id = 0;
    if (get_tid(&id) != E_OK || id < 0 || id >= FF_NAME_TASKS)
        return 0;
    return g_modes[size_t(id)];
}

int ff_set_own_unicode_mode(int mode)
{
    ID id = 0;
    const ER er = get_tid(&id);
    if (er != E_OK)
        return er < 0 ? er : -er;
    if (id < 0 || id >= FF_NAME_TASKS)
        return -1;
    cpu_lock lock;
    g_modes[size_t(id)] = uint8_t(mode & 3);
    return 0;
}

int ff_set_unicode_mode(int task, int mode)
{
    if (task < 0 || task >= FF_NAME_TASKS)
        return -1;
    g_modes[size_t(task)] = uint8_t(mode & 3);
    return 0;
}

int ff_get_task_unicode_mode(int task) { return task >= 0 && task < FF_NAME_TASKS ? g_modes[size_t(task)] : 0; }

void ff_set_all_unicode_mode(int mode)
{
    cpu_lock lock;
    g_modes.fill(uint8_t(mode));
}

void ff_names_reset() { g_modes.fill(0); }

int ff_is_wide_root(const void* name)
{
    const int mode = ff_get_unicode_mode();
    if (mode == FF_MODE_NONE)
        return 0;
    if (mode == FF_MODE_ALWAYS)
        return 1;
    if (!name)
        return 0;
    const auto* b = static_cast<const uint8_t*>(name);
    const bool letter = (b[0] >= 'a' && b[0] <= 'z') || (b[0] >= 'A' && b[0] <= 'Z');
    // Matches the bytes of a UTF-16 name starting with a letter, ':' and a slash, low byte first.
    // In the 8-bit name "A:\" the second byte is ':' instead of 0, so the test fails.
    return letter && b[1] == 0 && b[2] == ':' && b[3] == 0 && (b[4] == '\\' || b[4] == '/') && b[5] == 0 ? 1 : 0;
}

// FF_MODE_AUTO counts as 8-bit here; that mode matters just to ff_is_wide_root.
bool ff_wide() { return ff_get_unicode_mode() == FF_MODE_ALWAYS; }

size_t ff_name_len(const void* s)
{
    if (!s)
        return 0;
    return ff_wide() ? len_of(static_cast<const char16_t*>(s)) : len_of(static_cast<const char*>(s));
}

char16_t ff_name_at(const void* s, size_t i)
{
    // Going through uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    return ff_wide() ? static_cast<const char16_t*>(s)[i] : char16_t(static_cast<const uint8_t*>(s)[i]);
}

bool ff_name_copy(void* dst, size_t cap, const void* src)
{
    if (cap == 0)
        return false;
    // Emptying dst first makes the append start at 0 and leaves an empty name on failure. For the
    // same reason src must not be dst.
    if (ff_wide())
        static_cast<char16_t*>(dst)[0] = 0;
    else
        static_cast<char*>(dst)[0] = 0;
    return ff_name_append(dst, cap, src);
}

bool ff_name_append(void* dst, size_t cap, const void* src) { return ff_name_append_n(dst, cap, src, ff_name_len(src)); }

// The caller must make sure that src has at least n characters, since its terminator is not looked
// for.
bool ff_name_append_n(void* dst, size_t cap, const void* src, size_t n)
{
    if (ff_wide())
        return append_n(static_cast<char16_t*>(dst), cap, static_cast<const char16_t*>(src), n);
    return append_n(static_cast<char*>(dst), cap, static_cast<const char*>(src), n);
}

// Case counts, and a name that is the start of a longer one sorts first: "AB" against "ABC"
// compares 0 with 'C' and gives -1.
int ff_name_cmp(const void* a, const void* b)
{
    for (size_t i = 0;; ++i) {
        const char16_t x = ff_name_at(a, i), y = ff_name_at(b, i);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int ff_name_pos(const void* s)
{
    int pos = 0;
    for (size_t i = 0, n = ff_name_len(s); i < n; ++i)
        if (ff_name_at(s, i) == u'\\')
            pos = int(i + 1);
    return pos;
}

int ff_wildcard_pos(const void* s)
{
    for (size_t i = 0, n = ff_name_len(s); i < n; ++i)
        if (ff_name_at(s, i) == u'*')
            return int(i);
    return -1;
}

int ff_has_no_drive(const void* s)
{
    // The length check comes first so that character 1 is not read past the end of a shorter name.
    // A null name counts as having no drive.
    return s && ff_name_len(s) >= 2 && ff_name_at(s, 1) == u':' ? 0 : 1;
}

size_t ff_name_bytes(size_t n) { return ff_wide() ? n * 2 : n; }

void ff_wstr_to_str(const char16_t* src, char* dst, size_t cap)
{
    if (!dst || cap == 0)
        return;
    size_t i = 0;
    // Conversion goes unit by unit, so a surrogate pair becomes two underscores. A null src gives
    // an empty string.
    for (; src && src[i] && i + 1 < cap; ++i)
        dst[i] = src[i] < 0x100 ? char(uint8_t(src[i])) : '_';
    dst[i] = '\0';
}
