// The file API's operations on names, drives and searches.
#include <algorithm>
#include <cstring>

#include "src/fio/ff.h"
#include "src/fio/ff_rom.h"
#include "src/fio/ff_select.h"
#include "src/fio/fsrpc.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

// Sends operations on names, search records and drive letters to the FAT file system or to the ROM
// drive. Calls that take a path go through by_kind, which finds the drive from the name and runs
// one of two lambdas; calls that take a letter look the kind up themselves, and a continued search
// goes by the kind stored in its record. Null or empty names give -2 before a request is made, and
// changes to the ROM drive are refused. A change of directory also updates the current drive and
// its directory text, from which later names without a drive are resolved.
bool empty(const void* p) { return !p || ff_name_len(p) == 0; }

// Runs fat() for a FAT drive, rom() for the ROM drive; -1 without a drive letter, -5 for a drive
// of another kind (or the status request's own negative answer).
template <typename Fat, typename Rom>
int by_kind(const void* path, Fat fat, Rom rom)
{
    if (empty(path))
        return -2;
    const int letter = ff_path_drive(path);
    if (!letter)
        return -1;
    const int kind = ff_get_drive_kind(letter);
    if (kind == FF_KIND_FAT)
        return fat();
    if (kind == FF_KIND_ROMFS)
        return rom();
    return kind < 0 ? kind : -5;
}

// The kind comes back twice, as the result for a direct comparison and through the pointer, so
// that the caller still has it for other_kind.
int letter_kind(int letter, int* kind)
{
    *kind = ff_get_drive_kind(letter);
    return *kind;
}

// Same rule as the end of by_kind: a negative kind is already an error code and passes through,
// while another kind that the caller did not handle becomes -5.
int other_kind(int kind) { return kind < 0 ? kind : -5; }

// Copies a found entry's fields into the API's part of the record, names in the task's form.
void fill_found(FF_DTA* d)
{
    const PF_DIRENT& e = d->pf.found;
    d->kind = FF_KIND_FAT;
    d->time = e.time;
    d->date = e.date;
    d->size = e.size;
    d->attr = e.attr;
    // Cleared over their full size, since the copies below cover just the size of the source
    // arrays; the tail of an earlier, longer name must not survive a findnext.
    std::memset(d->name, 0, sizeof d->name);
    std::memset(d->lname, 0, sizeof d->lname);
    // The mode is read again for each entry, so the form follows the task's mode at this call and
    // not the one the search began with.
    if (ff_wide()) {
        std::memcpy(d->name, e.short_name_w, sizeof e.short_name_w);
        std::memcpy(d->lname, e.long_name_w, sizeof e.long_name_w);
    } else {
        std::memcpy(d->name, e.short_name, sizeof e.short_name);
        std::memcpy(d->lname, e.long_name, sizeof e.long_name);
    }
}

} // namespace

// The ROM lambda answers -1 without a request, as it does in the other modifying path calls below.
int ff_remove(const void* p) { return by_kind(p, [&] { return sel_remove(p); }, [] { return -1; }); }

int ff_rename(const void* p, const void* q)
{
    // by_kind looks at the first name alone, so the second is checked here; an empty q therefore
    // gives -2 even when p has no drive and would have given -1.
    if (empty(q))
        return -2;
    return by_kind(p, [&] { return sel_rename(p, q); }, [] { return -1; });
}

int ff_move(const void* p, const void* q)
{
    if (empty(q))
        return -2;
    return by_kind(p, [&] { return sel_move(p, q); }, [] { return -1; });
}

int ff_mkdir(const void* p) { return by_kind(p, [&] { return sel_mkdir(p); }, [] { return -1; }); }
int ff_rmdir(const void* p) { return by_kind(p, [&] { return sel_rmdir(p); }, [] { return -1; }); }
int ff_chmod(const void* p, int a) { return by_kind(p, [&] { return sel_chmod(p, a); }, [] { return -1; }); }
int ff_chdmod(const void* p, int a) { return by_kind(p, [&] { return sel_chdmod(p, a); }, [] { return -1; }); }
int ff_deltree(const void* p) { return by_kind(p, [&] { return sel_deltree(p); }, [] { return -1; }); }

// *result is not touched here: when the pattern, the name or the drive is refused, it keeps what
// the caller had in it.
int ff_cleandir(const void* d, const void* pat, int flags, uint32_t* result)
{
    if (empty(pat))
        return -2;
    return by_kind(d, [&] { return sel_cleandir(d, pat, flags, result); }, [] { return -1; });
}

int ff_chmoddir(const void* p, const void* pat, int attr, int mask, uint32_t* result)
{
    if (empty(pat))
        return -2;
    return by_kind(p, [&] { return sel_chmoddir(p, pat, attr, mask, result); }, [] { return -1; });
}

int ff_cinsert(const void* p, uint32_t o, uint32_t s) { return by_kind(p, [&] { return sel_cinsert(p, o, s); }, [] { return -1; }); }
int ff_cdelete(const void* p, uint32_t o, uint32_t s) { return by_kind(p, [&] { return sel_cdelete(p, o, s); }, [] { return -1; }); }

int ff_divide(const void* p, const void* q, uint32_t o)
{
    if (empty(q))
        return -2;
    return by_kind(p, [&] { return sel_divide(p, q, o); }, [] { return -1; });
}

int ff_combine(const void* p, const void* q)
{
    if (empty(q))
        return -2;
    return by_kind(p, [&] { return sel_combine(p, q); }, [] { return -1; });
}

int ff_fstat(const void* p, ff_stat_t* st)
{
    if (!st)
        return -2;
    return by_kind(
        p,
        [&] {
            // Cleared inside the lambda, so a name refused by by_kind leaves the caller's record
            // as it was.
            std::memset(st, 0, sizeof *st);
            const int r = sel_fstat(p, &st->pf);
            if (r != 0)
                return r;
            st->kind = FF_KIND_FAT;
            st->size = st->pf.fstfz;
            // The order of this list is the order of the values in st->times; the copy moves all
            // six as one block of 12 bytes.
            const uint16_t t[6] = {st->pf.fstact, st->pf.fstad, st->pf.fstautc, st->pf.fstut, st->pf.fstctc, st->pf.fstct};
            std::memcpy(st->times, t, sizeof t);
            st->attr = st->pf.fstat;
            return 0;
        },
        [&] { return ff_rom_fstat(p, st); });
}

// Asks the file system to change directory first and updates the kept drive and text after that,
// so a refused request leaves both unchanged.
int ff_chdir(const void* path)
{
    return by_kind(
        path,
        [&] {
            // CAP is the limit given to the name functions and the buffer has twice as many bytes,
            // so CAP characters fit in UTF-16 too; the alignment is for access as char16_t.
            constexpr size_t CAP = FF_CWD_CHARS * 2;
            alignas(2) char target[CAP * 2]{};
            if (!ff_has_no_drive(path)) {
                const int r = sel_chdir(path);
                if (r < 0)
                    return r;
                // The file system's current drive follows, for the names without drive.
                const char letter = char(ff_name_at(path, 0));
                fsrpc_drive_control(letter, 0);
                // Has to come before ff_set_cur_dir below, which stores the text for the current
                // drive.
                ff_set_cur_drive(drive_letter_to_index(letter));
                if (!ff_name_copy(target, CAP, path))
                    return -1;
            } else {
                // A name without a drive is put behind the kept directory text, which ends in a
                // backslash: "d:\lim\" and "sub" give "d:\lim\sub". The request thus gets a full
                // path.
                if (ff_get_cur_dir(target) != 0 || !ff_name_append(target, CAP, path))
                    return -1;
                const int r = sel_chdir(target);
                if (r < 0)
                    return r;
            }
            // ".." leaves the directory: drop it and the directory it leaves from the text.
            const size_t n = ff_name_len(path);
            // Applies to a name that is exactly "..". "d:\lim\sub\.." has 13 characters; the first
            // pass cuts it to 11, "d:\lim\sub\", and the second to 7, "d:\lim\".
            if (n == 2 && ff_name_at(path, 0) == u'.' && ff_name_at(path, 1) == u'.') {
                size_t len = ff_name_len(target);
                for (int parts = 0; parts < 2; ++parts) {
                    if (len && ff_name_at(target, len - 1) == u'\\')
                        --len;
                    while (len && ff_name_at(target, len - 1) != u'\\')
                        --len;
                }
                // The text is still whole, as just len has shrunk: for "d:\.." it goes from 5 to 3
                // to 0, and setting it to 3 brings "d:\" back.
                if (len < 3)
                    len = 3;  // never above the root "x:\"
                if (ff_wide())
                    reinterpret_cast<char16_t*>(target)[len] = 0;
                else
                    target[len] = '\0';
            }
            return ff_set_cur_dir(target) == 0 ? 0 : -1;
        },
        [&] { return ff_rom_chdir(path); });
}

int ff_findfirst(const void* pattern, int mask, FF_DTA* dta)
{
    if (!dta)
        return -2;
    return by_kind(
        pattern,
        [&] {
            std::memset(dta, 0, sizeof *dta);
            const int r = sel_findfirst(pattern, mask, &dta->pf);
            if (r == 0)
                fill_found(dta);
            return r;
        },
        [&] {
            std::memset(dta, 0, sizeof *dta);
            return ff_rom_findfirst(pattern, dta);
        });
}

// The record alone decides where the search goes on; when no further entry is found, its API
// fields keep the last one.
int ff_findnext(FF_DTA* dta)
{
    if (!dta)
        return -2;
    if (dta->kind == FF_KIND_ROMFS)
        return ff_rom_findnext(dta);
    if (dta->kind != FF_KIND_FAT)
        return -5;
    const int r = sel_findnext(&dta->pf);
    if (r == 0)
        fill_found(dta);
    return r;
}

// Hands out entries from a batch read in one request. Without a buffer, or for a record that is
// not a FAT search, it takes a single step instead, which also answers a null record.
int ff_findnext_ahead(FF_DTA* dta, ff_find_ahead_t* ahead)
{
    if (!ahead || !dta || dta->kind != FF_KIND_FAT)
        return ff_findnext(dta);
    // A moved stamp means that another request has reached the file system since the batch was
    // read, so its remaining entries may be out of date and are dropped.
    const bool current = ahead->stamp == fsrpc_dispatch_stamp();
    if (ahead->next >= ahead->count || !current) {
        // The batch already brought the result that ends the search, so no further request is
        // needed once its last entry is handed out.
        if (current && ahead->next == ahead->count && ahead->end != 0)
            return ahead->end;
        // Emptied before the request, so that a failure leaves no old entries to hand out.
        ahead->count = 0;
        ahead->next = 0;
        ahead->end = 0;
        // Reads on from dta->pf, the place of the entry handed out last; entries dropped unread
        // are therefore found again and not skipped.
        const int r = fsrpc_findnext_ahead(&dta->pf, ahead->found, FF_FIND_AHEAD, &ahead->stamp, &ahead->end);
        if (r <= 0) {
            ahead->end = 0;
            return r < 0 ? r : -1;
        }
        ahead->count = std::min(r, FF_FIND_AHEAD);
    }
    // The whole file-system record is taken over, not just the found entry, because the next
    // request or single step continues from it.
    dta->pf = ahead->found[ahead->next++];
    fill_found(dta);
    return 0;
}

// The caller supplies the drive letter, and the kind is looked up from it, not taken from the
// record. The ROM drive gives -2 here.
int ff_chmod_dta(FF_DTA* dta, int attr, int letter)
{
    if (!dta)
        return -2;
    int kind;
    if (letter_kind(letter, &kind) == FF_KIND_FAT)
        return sel_chmod_found(&dta->pf, attr, char(letter));
    return kind == FF_KIND_ROMFS ? -2 : other_kind(kind);
}

int ff_getdev(int letter, ff_devinf_t* dev)
{
    if (!dev)
        return -2;
    int kind;
    letter_kind(letter, &kind);
    if (kind == FF_KIND_ROMFS)
        return ff_rom_getdev(dev);
    if (kind != FF_KIND_FAT)
        return other_kind(kind);
    std::memset(dev, 0, sizeof *dev);
    const int r = fsrpc_getdev(char(letter), &dev->pf);
    if (r != 0)
        return r;
    dev->kind = FF_KIND_FAT;
    dev->cls = dev->pf.cls;
    dev->ecl = dev->pf.ecl;
    dev->bps = dev->pf.bps;
    dev->spc = dev->pf.spc;
    return 0;
}

int ff_getvol(int letter, ff_volinf_t* vol)
{
    if (!vol)
        return -2;
    int kind;
    letter_kind(letter, &kind);
    if (kind == FF_KIND_ROMFS)
        return ff_rom_getvol(vol);
    if (kind != FF_KIND_FAT)
        return other_kind(kind);
    std::memset(vol, 0, sizeof *vol);
    const int r = fsrpc_getvol(char(letter), &vol->pf);
    if (r != 0)
        return r;
    vol->kind = FF_KIND_FAT;
    // The label is copied as 11 bytes without relying on a terminator in the source, so one is
    // added behind them.
    std::memcpy(vol->label, vol->pf.v_label, 11);
    vol->label[11] = '\0';
    vol->serial = uint8_t(vol->pf.v_serial);
    vol->fstype = uint8_t(vol->pf.v_fstype);
    vol->flags = uint8_t(vol->pf.v_flags);
    return 0;
}

// The label is 8-bit text whatever the task's name mode is; there is no UTF-16 choice for it.
int ff_setvol(int letter, const char* label)
{
    if (!label)
        return -2;
    int kind;
    letter_kind(letter, &kind);
    if (kind == FF_KIND_FAT)
        return fsrpc_setvol(char(letter), label);
    return kind == FF_KIND_ROMFS ? -1 : other_kind(kind);
}

int ff_sync(int letter, int mode)
{
    int kind;
    letter_kind(letter, &kind);
    if (kind == FF_KIND_FAT)
        return fsrpc_sync(char(letter), mode);
    return kind == FF_KIND_ROMFS ? -1 : other_kind(kind);
}
