// The editor, file and print-order calls of the application.
#include "src/app/app_mw_edit.h"

#include <algorithm>
#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/dpof.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/player/edt_mgr.h"

namespace {

constexpr ID POOL_1 = 1;
// Upper bound for taking the long name: a 62-character name is still used, one of 63 makes
// found_name fall back to the short name.
constexpr int LONG_NAME_MAX = 62;

// The editor context of a kind; -1 when the kind names none (or the EXIF editor where it is not
// taken).
int32_t context_of(uint32_t kind, bool exif_taken)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    switch (kind) {
    case APP_EDIT_ISO: return ids.iso_edit_kind;
    // Handles of their own that the start-up never fills: word 0, the first context.
    case APP_EDIT_KIND1:
    case APP_EDIT_KIND2: return 0;
    case APP_EDIT_TSMARK: return ids.tsmark_edit_kind;
    case APP_EDIT_EXIF:
        // A kind that is refused here leaves the switch and ends in the same error message and -2
        // as an unknown kind.
        if (exif_taken)
            return ids.exif_edit_kind;
        break;
    case APP_EDIT_AVI: return ids.avi_edit_kind;
    default: break;
    }
    printk("ERROR: do not support this editting !!!");
    return -2;
}

int32_t send(uint32_t kind, mw_cmd_t cmd, mw_arg_t param, bool exif_taken = false)
{
    // The -2 of context_of becomes the -1 callers see, and no command goes out.
    const int32_t c = context_of(kind, exif_taken);
    if (c == -2)
        return -1;
    // Widened through uint32_t so that a negative context id is not sign-extended where mw_arg_t
    // is wider than 32 bits.
    return mw_editor_cmd(cmd, mw_arg_t(uint32_t(c)), param);
}

int32_t add_to_list(uint32_t kind, const char16_t* name, bool exif_taken)
{
    const auto fio = uint32_t(mw_impl_ids().fio_stream_id);
    const edt_add_t rec{name, fio, fio};
    return send(kind, EDT_ADD_FILE, reinterpret_cast<mw_arg_t>(&rec), exif_taken);
}

// The one search state, shared by app_find_first and app_find_next. Only one search can run at a
// time: starting another wipes the position of the first.
FF_DTA g_find{};

// The long name when it has 1-62 characters, else the short one, in the task's form.
void found_name(void* out, uint32_t out_chars)
{
    // A caller may pass no buffer; the search still moves on and just the name is dropped.
    if (!out || out_chars == 0)
        return;
    const size_t n = ff_name_len(g_find.lname);
    const void* name = n >= 1 && n <= LONG_NAME_MAX ? static_cast<const void*>(g_find.lname) : g_find.name;
    ff_name_copy(out, out_chars, name);
}

// The request record of the print-order operations: the path and three words.
int32_t queue_print(uint32_t code, const char16_t* path, uint32_t a, uint32_t b, uint32_t c)
{
    mw_aop_print_t rec{};
    // A null path or a failed copy returns -1 before anything is queued.
    if (!path || wstr_copy_bounded(rec.path, MW_AOP_PATH_UNITS, path) < 0)
        return -1;
    // Only the low byte of a and b survives, so 256 arrives as 0; c keeps its full width.
    rec.value = uint8_t(a);
    rec.b = uint8_t(b);
    rec.c = c;
    return mw_async_op_request(code, reinterpret_cast<mw_arg_t>(&rec), 0);
}

} // namespace

int32_t app_editor_merge(uint32_t kind) { return send(kind, EDT_MERGE, 0); }
// Adding a file and cleaning the list accept the EXIF kind; the other calls that go through send
// refuse it with -1.
int32_t app_editor_setup_edit(uint32_t kind, const char16_t* name) { return add_to_list(kind, name, true); }
int32_t app_editor_op_23(uint32_t kind) { return send(kind, EDT_CROP, 0); }
int32_t app_editor_op_29(uint32_t kind) { return send(kind, EDT_PARTIAL_DELETE, 0); }
int32_t app_editor_cmd(uint32_t kind, mw_cmd_t cmd, mw_arg_t param) { return send(kind, cmd, param); }
int32_t app_editor_set_mark_a(uint32_t kind, uint32_t ms) { return send(kind, EDT_SET_MARK_A, ms); }
int32_t app_editor_set_mark_b(uint32_t kind, uint32_t ms) { return send(kind, EDT_SET_MARK_B, ms); }
int32_t app_editor_check_merge(uint32_t kind) { return send(kind, EDT_CHECK_MERGE, 0); }
// Sends the list-clean command and returns its answer, which is why the orientation change below
// ends with it on both paths once its file was added.
int32_t app_editor_calc_progress(uint32_t kind) { return send(kind, EDT_CLEAN_LIST, 0, true); }

int32_t app_editor_set_file_orientation(const char16_t* path, uint32_t orientation)
{
    const int32_t added = add_to_list(APP_EDIT_EXIF, path, true);
    if (added < 0) {
        printk("Cannot add ediit list");
        return added;
    }
    const int32_t exif = mw_impl_ids().exif_edit_kind;
    // Goes straight to mw_editor_cmd because send, with its default argument, would refuse the
    // EXIF kind.
    const int32_t set = mw_editor_cmd(EDT_ORIENTATION | EDT_WAIT, mw_arg_t(uint32_t(exif)), orientation);
    if (set < 0) {
        printk("Cannot set orientation");
        // The file added above must not stay in the list. The result of the cleaning is ignored so
        // that the caller gets the orientation error.
        app_editor_calc_progress(APP_EDIT_EXIF);
        return set;
    }
    const int32_t cleaned = app_editor_calc_progress(APP_EDIT_EXIF);
    if (cleaned < 0)
        printk("Cannot clean list");
    // A negative value here means the cleaning failed; the orientation command itself had already
    // succeeded.
    return cleaned;
}

int32_t app_rename(const void* path, const void* new_name) { return ff_rename(path, new_name); }

int32_t app_copy_file_async(const char16_t* source, const char16_t* destination)
{
    // The two name pointers are handed on as they are; nothing is copied at this level.
    return mw_async_op_request(MW_AOP_COPY, reinterpret_cast<mw_arg_t>(source), reinterpret_cast<mw_arg_t>(destination));
}

int32_t app_move_file_async(const char16_t* source, const char16_t* destination)
{
    return mw_async_op_request(MW_AOP_MOVE, reinterpret_cast<mw_arg_t>(source), reinterpret_cast<mw_arg_t>(destination));
}

int32_t app_delete_file_async(const char16_t* path)
{
    return mw_async_op_request(MW_AOP_REMOVE, reinterpret_cast<mw_arg_t>(path), 0);
}

int32_t app_find_first(const void* pattern, int attr, void* out, uint32_t out_chars)
{
    // Cleared first so that nothing from an earlier search is left in the record.
    g_find = FF_DTA{};
    const int r = ff_findfirst(pattern, attr, &g_find);
    if (r >= 0)
        found_name(out, out_chars);
    return r;
}

int32_t app_find_next(void* out, uint32_t out_chars)
{
    // Continues from the record app_find_first filled, so that call has to come first. On a
    // negative result out is left untouched.
    const int r = ff_findnext(&g_find);
    if (r >= 0)
        found_name(out, out_chars);
    return r;
}

int32_t app_mkdir(const void* path) { return ff_mkdir(path); }
int32_t app_rmdir(const void* path) { return ff_rmdir(path); }
int32_t app_chdir(const void* path) { return ff_chdir(path); }
int32_t app_chmod(const void* path, int attr) { return ff_chmod(path, attr); }
int32_t app_cleandir(const void* dir, const void* pattern, int flags, uint32_t* result)
{
    return ff_cleandir(dir, pattern, flags, result);
}

int32_t app_get_file_info(const void* path, app_file_info_t* out)
{
    ff_stat_t st{};
    const int r = ff_fstat(path, &st);
    // out is written only on exactly 0, and may be null when just the result matters.
    if (r == 0 && out)
        *out = app_file_info_t{st.pf.fstfz, st.pf.fstautc, st.pf.fstut, st.pf.fstat};
    return r;
}

int32_t app_cleandir_async(const char16_t* dir, const char16_t* pattern)
{
    const mw_aop_cleandir_t rec{dir, pattern};
    return mw_async_op_request(MW_AOP_CLEANDIR, reinterpret_cast<mw_arg_t>(&rec), 0);
}

int32_t app_dpof_reset(uint32_t a, uint32_t b, uint32_t c)
{
    // The command takes a single argument here, so the three words travel as one array.
    const uint32_t rec[3] = {a, b, c};
    return mw_dpof_cmd(DPOF_START, reinterpret_cast<mw_arg_t>(rec), 0);
}
int32_t app_dpof_cmd_0a(uint32_t value) { return mw_dpof_cmd(DPOF_GET_QTY, value, 0); }
int32_t app_dpof_cmd_0b() { return mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0); }
int32_t app_dpof_cmd_0c() { return mw_dpof_cmd(DPOF_CLEAR_ALL, 0, 0); }
int32_t app_dpof_set_async(const char16_t* path) { return queue_print(MW_AOP_DPOF_PATH, path, 0, 0, 1); }
int32_t app_dpof_set_count_async(const char16_t* path, uint32_t value)
{
    return queue_print(MW_AOP_DPOF_PATH, path, 0, 0, value);
}
int32_t app_dpof_set2_async(const char16_t* path, uint32_t a, uint32_t b)
{
    // Same request as app_dpof_set3_async with the last word fixed at 1.
    return queue_print(MW_AOP_DPOF_SET, path, a, b, 1);
}
int32_t app_dpof_set3_async(const char16_t* path, uint32_t a, uint32_t b, uint32_t c)
{
    return queue_print(MW_AOP_DPOF_SET, path, a, b, c);
}

int32_t app_count_backslashes(const uint8_t* bytes, int32_t length)
{
    if (!bytes || length <= 0)
        return 0;
    // Compares single bytes, so any byte of value 0x5C counts, including one that is half of a
    // wider character.
    return int32_t(std::count(bytes, bytes + length, uint8_t('\\')));
}

// Rounds down to a power of two strictly below size, from 0x80000 to 0x200: 0x500 gives 0x400, but
// exactly 0x400 gives 0x200. Anything above 0x80000 also gives 0x80000.
uint32_t app_free_block_class(uint32_t size)
{
    for (uint32_t step = 0x80000; step >= 0x400; step >>= 1) {
        if (size > step)
            return step;
    }
    // Up to 0x200 the size is only cut to a multiple of four: 0x1ff gives 0x1fc, and 3 gives 0.
    return size > 0x200 ? 0x200 : size & ~3u;
}

uint32_t app_get_largest_free_block()
{
    T_RMPL r{};
    // A failed pool query returns 0, the same answer as a pool with no free block.
    if (ref_mpl(POOL_1, &r) != E_OK)
        return 0;
    // fblksz is the largest contiguous free block; the class derived from it never exceeds it, so
    // the answer is a lower bound.
    return app_free_block_class(uint32_t(r.fblksz));
}
