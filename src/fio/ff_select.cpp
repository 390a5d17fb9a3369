// Mode selectors of the file API.
#include "src/fio/ff_select.h"

#include "src/fio/ff_names.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

// Turns untyped name pointers into the 8-bit or the UTF-16 form of a request, as ff_wide() says at
// the moment of the call. The two pointer helpers just change the type and convert no text, so the
// caller's buffer must already be in the task's form. Results come back unchanged.
const char* n8(const void* p) { return static_cast<const char*>(p); }
const uint16_t* n16(const void* p) { return static_cast<const uint16_t*>(p); }

} // namespace

// The mode string follows the name's form: a task in UTF-16 mode passes u"w", not "w".
PF_FILE* sel_fopen(const void* p, const void* m) { return ff_wide() ? fsrpc_fopen_w(n16(p), n16(m)) : fsrpc_fopen(n8(p), n8(m)); }
int sel_chdir(const void* p) { return ff_wide() ? fsrpc_chdir_w(n16(p)) : fsrpc_chdir(n8(p)); }
int sel_remove(const void* p) { return ff_wide() ? fsrpc_remove_w(n16(p)) : fsrpc_remove(n8(p)); }
// One choice covers both names, so an 8-bit name cannot be combined with a UTF-16 one.
int sel_rename(const void* p, const void* q) { return ff_wide() ? fsrpc_rename_w(n16(p), n16(q)) : fsrpc_rename(n8(p), n8(q)); }
int sel_move(const void* p, const void* q) { return ff_wide() ? fsrpc_move_w(n16(p), n16(q)) : fsrpc_move(n8(p), n8(q)); }
// There is no name argument, yet the request still depends on the mode; the drive stays a single
// 8-bit letter in both.
int sel_chmod_found(PF_DTA* d, int a, char drive)
{
    return ff_wide() ? fsrpc_chmod_found_w(d, a, drive) : fsrpc_chmod_found(d, a, drive);
}
int sel_findfirst(const void* p, int m, PF_DTA* d)
{
    return ff_wide() ? fsrpc_findfirst_w(n16(p), m, d) : fsrpc_findfirst(n8(p), m, d);
}
// fill_found makes the same choice when it copies the names out of the record, so the mode should
// not change between the two.
int sel_findnext(PF_DTA* d) { return ff_wide() ? fsrpc_findnext_w(d) : fsrpc_findnext(d); }
int sel_mkdir(const void* p) { return ff_wide() ? fsrpc_mkdir_w(n16(p)) : fsrpc_mkdir(n8(p)); }
int sel_rmdir(const void* p) { return ff_wide() ? fsrpc_rmdir_w(n16(p)) : fsrpc_rmdir(n8(p)); }
int sel_fstat(const void* p, PF_STAT* s) { return ff_wide() ? fsrpc_fstat_w(n16(p), s) : fsrpc_fstat(n8(p), s); }
int sel_chmod(const void* p, int a) { return ff_wide() ? fsrpc_chmod_w(n16(p), a) : fsrpc_chmod(n8(p), a); }
int sel_chdmod(const void* p, int a) { return ff_wide() ? fsrpc_chdmod_w(n16(p), a) : fsrpc_chdmod(n8(p), a); }
int sel_cleandir(const void* d, const void* p, int f, uint32_t* r)
{
    return ff_wide() ? fsrpc_cleandir_w(n16(d), n16(p), f, r) : fsrpc_cleandir(n8(d), n8(p), f, r);
}
int sel_deltree(const void* p) { return ff_wide() ? fsrpc_deltree_w(n16(p)) : fsrpc_deltree(n8(p)); }
int sel_chmoddir(const void* p, const void* q, int a, int m, uint32_t* r)
{
    return ff_wide() ? fsrpc_chmoddir_w(n16(p), n16(q), a, m, r) : fsrpc_chmoddir(n8(p), n8(q), a, m, r);
}
// The request takes signed numbers: 4096 stays 4096, but values from 0x80000000 on arrive
// negative.
int sel_cinsert(const void* p, uint32_t o, uint32_t s)
{
    return ff_wide() ? fsrpc_cinsert_w(n16(p), int32_t(o), int32_t(s)) : fsrpc_cinsert(n8(p), int32_t(o), int32_t(s));
}
int sel_cdelete(const void* p, uint32_t o, uint32_t s)
{
    return ff_wide() ? fsrpc_cdelete_w(n16(p), int32_t(o), int32_t(s)) : fsrpc_cdelete(n8(p), int32_t(o), int32_t(s));
}
int sel_divide(const void* p, const void* q, uint32_t o)
{
    return ff_wide() ? fsrpc_divide_w(n16(p), n16(q), int32_t(o)) : fsrpc_divide(n8(p), n8(q), int32_t(o));
}
int sel_combine(const void* p, const void* q) { return ff_wide() ? fsrpc_combine_w(n16(p), n16(q)) : fsrpc_combine(n8(p), n8(q)); }
