// The public entries of the name calls, in their 8-bit and UTF-16 forms: names are turned into
// UTF-16 once here and every operation works on that.
#include "sim/fat/fat_internal.h"

using namespace fat;

namespace {

// Longest name the conversions accept, in UTF-16 units. It bounds only the conversion; the path
// code sets its own limits on the whole path and on each element.
constexpr size_t MAX_UNITS = 1024;

// Converts an 8-bit name for the operations below. On failure it sets the error and returns false,
// so a caller just passes on -1 or a null handle; the comma expression does both steps in one
// return.
bool in(const char* s, u16string& out)
{
    if (!s)
        return set_err(PF_EINVAL), false;
    // The converter says only that it failed, so the cause is picked from the byte length: 1024
    // bytes or more means too long, while a 20-byte name that fails gives PF_EILSEQ.
    if (!narrow_to_wide(s, out, MAX_UNITS))
        return set_err(std::strlen(s) >= MAX_UNITS ? PF_ENAMETOOLONG : PF_EILSEQ), false;
    return true;
}

// The UTF-16 form copies units up to the terminating zero without checking them, so PF_EILSEQ does
// not arise here.
bool in(const uint16_t* s, u16string& out)
{
    if (!s)
        return set_err(PF_EINVAL), false;
    // Units are appended below, so whatever the string held before must go first.
    out.clear();
    for (size_t n = 0; s[n]; ++n) {
        // Tested once a non-zero unit has been seen at n: 1024 units pass, and a 1025th is
        // refused. This also stops the scan of an unterminated string at s[1024].
        if (n >= MAX_UNITS)
            return set_err(PF_ENAMETOOLONG), false;
        out.push_back(s[n]);
    }
    return true;
}

// Converts one name and hands it to f, whose result is returned unchanged. The type of C picks the
// matching in(), so both public forms share this path. If the conversion fails, f does not run and
// the error set by in() stands.
template <typename C, typename F> int call1(const C* a, F&& f)
{
    u16string wa;
    return in(a, wa) ? f(wa) : -1;
}
// Same for two names. They are converted from left to right and the && stops at the first failure,
// so with two bad names the error belongs to the first.
template <typename C, typename F> int call2(const C* a, const C* b, F&& f)
{
    u16string wa, wb;
    return in(a, wa) && in(b, wb) ? f(wa, wb) : -1;
}

} // namespace

PF_FILE* pf_create(const char* path)
{
    u16string w;
    // The flags are given directly, so no mode string is parsed: the handle can read and write,
    // and the file is created.
    return in(path, w) ? file_open(w, PF_OPEN_MODE_WRITE | PF_OPEN_MODE_PLUS | PF_OPEN_MODE_CREATE) : nullptr;
}
PF_FILE* pf_create_w(const uint16_t* path)
{
    u16string w;
    return in(path, w) ? file_open(w, PF_OPEN_MODE_WRITE | PF_OPEN_MODE_PLUS | PF_OPEN_MODE_CREATE) : nullptr;
}
// The path is converted before the mode, so a bad path decides the error when both are bad.
PF_FILE* pf_fopen(const char* path, const char* mode)
{
    u16string w, m;
    // Stays null unless file_open_mode stores a handle, which is why that call's result can be
    // ignored: callers see null and read the error.
    PF_FILE* fp = nullptr;
    if (in(path, w) && in(mode, m))
        file_open_mode(w, m, &fp);
    return fp;
}
PF_FILE* pf_fopen_w(const uint16_t* path, const uint16_t* mode)
{
    u16string w, m;
    PF_FILE* fp = nullptr;
    if (in(path, w) && in(mode, m))
        file_open_mode(w, m, &fp);
    return fp;
}

// Operations that need nothing but the names are passed as they are; those with further arguments
// wrap them in a lambda.
int pf_remove(const char* p) { return call1(p, remove_core); }
int pf_remove_w(const uint16_t* p) { return call1(p, remove_core); }
int pf_rename(const char* p, const char* n) { return call2(p, n, rename_core); }
int pf_rename_w(const uint16_t* p, const uint16_t* n) { return call2(p, n, rename_core); }
int pf_move(const char* p, const char* n) { return call2(p, n, move_core); }
int pf_move_w(const uint16_t* p, const uint16_t* n) { return call2(p, n, move_core); }
int pf_mkdir(const char* p) { return call1(p, mkdir_core); }
int pf_mkdir_w(const uint16_t* p) { return call1(p, mkdir_core); }
int pf_rmdir(const char* p) { return call1(p, rmdir_core); }
int pf_rmdir_w(const uint16_t* p) { return call1(p, rmdir_core); }
int pf_chdir(const char* p) { return call1(p, chdir_core); }
int pf_chdir_w(const uint16_t* p) { return call1(p, chdir_core); }
int pf_fstat(const char* p, PF_STAT* st)
{
    // Capturing by reference is sound because call1 runs the lambda before it returns. The result
    // pointer is passed on unchecked, here and in the calls below.
    return call1(p, [&](const u16string& w) { return fstat_core(w, st); });
}
int pf_fstat_w(const uint16_t* p, PF_STAT* st)
{
    return call1(p, [&](const u16string& w) { return fstat_core(w, st); });
}
int pf_chmod(const char* p, int attr)
{
    // The last argument is what separates this call from pf_chdmod, which passes true.
    return call1(p, [&](const u16string& w) { return chmod_core(w, attr, false); });
}
int pf_chmod_w(const uint16_t* p, int attr)
{
    return call1(p, [&](const u16string& w) { return chmod_core(w, attr, false); });
}
int pf_chdmod(const char* p, int attr)
{
    return call1(p, [&](const u16string& w) { return chmod_core(w, attr, true); });
}
int pf_chdmod_w(const uint16_t* p, int attr)
{
    return call1(p, [&](const u16string& w) { return chmod_core(w, attr, true); });
}
int pf_get_times(const char* p, PF_TIMES* t)
{
    return call1(p, [&](const u16string& w) { return get_times_core(w, t); });
}
int pf_get_times_w(const uint16_t* p, PF_TIMES* t)
{
    return call1(p, [&](const u16string& w) { return get_times_core(w, t); });
}
int pf_set_times(const char* p, const PF_TIMES* t)
{
    return call1(p, [&](const u16string& w) { return set_times_core(w, t); });
}
int pf_set_times_w(const uint16_t* p, const PF_TIMES* t)
{
    return call1(p, [&](const u16string& w) { return set_times_core(w, t); });
}
int pf_findfirst(const char* p, int attr, PF_DTA* dta)
{
    return call1(p, [&](const u16string& w) { return findfirst_core(w, attr, dta); });
}
int pf_findfirst_w(const uint16_t* p, int attr, PF_DTA* dta)
{
    return call1(p, [&](const u16string& w) { return findfirst_core(w, attr, dta); });
}
int pf_opendir(const char* p, PF_DIR** out)
{
    return call1(p, [&](const u16string& w) { return opendir_core(w, out); });
}
int pf_opendir_w(const uint16_t* p, PF_DIR** out)
{
    return call1(p, [&](const u16string& w) { return opendir_core(w, out); });
}
int pf_cleandir(const char* d, const char* pat, int flags, uint32_t* count)
{
    // The pattern is converted like a name, so a null pattern fails with PF_EINVAL and the count
    // is left untouched.
    return call2(d, pat, [&](const u16string& a, const u16string& b) { return cleandir_core(a, b, flags, count); });
}
int pf_cleandir_w(const uint16_t* d, const uint16_t* pat, int flags, uint32_t* count)
{
    return call2(d, pat, [&](const u16string& a, const u16string& b) { return cleandir_core(a, b, flags, count); });
}
int pf_deltree(const char* p) { return call1(p, deltree_core); }
int pf_deltree_w(const uint16_t* p) { return call1(p, deltree_core); }
int pf_chmoddir(const char* p, const char* pat, int attr, int mask, uint32_t* count)
{
    return call2(p, pat, [&](const u16string& a, const u16string& b) { return chmoddir_core(a, b, attr, mask, count); });
}
int pf_chmoddir_w(const uint16_t* p, const uint16_t* pat, int attr, int mask, uint32_t* count)
{
    return call2(p, pat, [&](const u16string& a, const u16string& b) { return chmoddir_core(a, b, attr, mask, count); });
}
int pf_combine(const char* a, const char* b) { return call2(a, b, combine_core); }
int pf_combine_w(const uint16_t* a, const uint16_t* b) { return call2(a, b, combine_core); }
int pf_divide(const char* a, const char* b, uint32_t off)
{
    // The offset is in bytes and is not checked here; divide_core refuses one such as 100 that is
    // not on a cluster boundary.
    return call2(a, b, [&](const u16string& x, const u16string& y) { return divide_core(x, y, off); });
}
int pf_divide_w(const uint16_t* a, const uint16_t* b, uint32_t off)
{
    return call2(a, b, [&](const u16string& x, const u16string& y) { return divide_core(x, y, off); });
}
int pf_cinsert(const char* a, uint32_t off, uint32_t size)
{
    // Offset and size are both in bytes: with 4 KB clusters, 4096 and 8192 insert two clusters
    // after the first.
    return call1(a, [&](const u16string& w) { return cinsert_core(w, off, size); });
}
int pf_cinsert_w(const uint16_t* a, uint32_t off, uint32_t size)
{
    return call1(a, [&](const u16string& w) { return cinsert_core(w, off, size); });
}
int pf_cdelete(const char* a, uint32_t off, uint32_t size)
{
    return call1(a, [&](const u16string& w) { return cdelete_core(w, off, size); });
}
int pf_cdelete_w(const uint16_t* a, uint32_t off, uint32_t size)
{
    return call1(a, [&](const u16string& w) { return cdelete_core(w, off, size); });
}
