// The file API's open files: twenty slots, a FAT handle or a ROM file state each.
#include <array>

#include "sim/kernel/itron.h"

#include "src/fio/ff.h"
#include "src/fio/ff_rom.h"
#include "src/fio/ff_select.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

// Hands out slots of a fixed table as file handles and routes each call by the slot's kind, to the
// file-system server for FAT or to the ROM reader. ff_fopen reserves a slot under the mutex, then
// opens the file outside it and gives the slot back on failure. The other calls check that the
// pointer lies in the table before they use it. ff_init must run first, since it empties the slots
// and creates the mutex. The drive mode set here also decides whether closing a written file
// triggers a sync.
std::array<ff_file_t, FF_MAX_FILES> g_files{};
ID g_mutex = 0;
int32_t g_drive_mode = 0;

// The slot search is locked, except from contexts that cannot wait.
struct api_lock {
    bool held = false;
    // With no mutex, or in an interrupt handler, with the CPU locked or dispatching disabled, the
    // lock is skipped and the caller goes on without it, because loc_mtx may wait. The held flag
    // keeps the destructor from releasing what was not taken.
    api_lock()
    {
        if (g_mutex > 0 && !sns_ctx() && !sns_loc() && !sns_dsp())
            held = loc_mtx(g_mutex) == E_OK;
    }
    ~api_lock() { if (held) unl_mtx(g_mutex); }
    api_lock(const api_lock&) = delete;
    api_lock& operator=(const api_lock&) = delete;
};

// Tests the address range and not whether the slot is in use. A freed slot still passes, and its
// FF_KIND_NONE then leads to the default case of the caller's switch.
bool own_slot(const ff_file_t* f)
{
    if (!f)
        return false;
    const auto* first = g_files.data();
    return f >= first && f < first + FF_MAX_FILES;
}

// A slot for path's drive, or nullptr.
ff_file_t* take_slot(const void* path)
{
    api_lock lock;
    const int letter = ff_path_drive(path);
    const int index = letter ? drive_letter_to_index(letter) : -1;
    if (index < 0)
        return nullptr;
    for (ff_file_t& f : g_files)
        if (f.kind == FF_KIND_NONE) {
            const int kind = ff_get_drive_kind(letter);
            f = ff_file_t{};
            f.drive = index;
            // A drive with nothing usable holds its slot only until the open below fails.
            f.kind = kind > 0 ? kind : -1;
            return &f;
        }
    return nullptr;
}

// Zeroing sets kind to FF_KIND_NONE, which is what makes the slot available to take_slot again.
void free_slot(ff_file_t* f) { *f = ff_file_t{}; }

} // namespace

// Both cases of a letter give the same index: 'c' and 'C' are 2. Anything else gives -1.
int drive_letter_to_index(int letter)
{
    if (letter >= 'a' && letter <= 'z')
        return letter - 'a';
    if (letter >= 'A' && letter <= 'Z')
        return letter - 'A';
    return -1;
}

int ff_init()
{
    g_files = {};
    ff_drives_reset();
    g_drive_mode = 0;
    // Once per boot: the mutex of an earlier start does not exist any more.
    const T_CMTX c{.mtxatr = 0, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    // If the mutex cannot be created, 0 is kept, and api_lock then works without one.
    g_mutex = id > 0 ? id : 0;
    return 0;
}

ff_file_t* ff_fopen(const void* path, const void* mode)
{
    if (!path || !mode || ff_name_len(path) == 0)
        return nullptr;
    ff_file_t* f = take_slot(path);
    if (!f)
        return nullptr;
    switch (f->kind) {
    case FF_KIND_FAT:
        f->handle = sel_fopen(path, mode);
        if (f->handle)
            return f;
        break;
    case FF_KIND_ROMFS:
        if (ff_rom_open(path, &f->rom) >= 0)
            return f;
        break;
    // Disc drives and drives with no usable medium end here, so their slot is released and the
    // open fails.
    default:
        break;
    }
    free_slot(f);
    return nullptr;
}

int ff_fclose(ff_file_t* f)
{
    if (!own_slot(f))
        return -2;
    int r;
    switch (f->kind) {
    case FF_KIND_FAT: {
        fsrpc_finfo_t info{};
        // The open mode has to be read before the close, while the handle is still valid.
        const int32_t open_mode = fsrpc_finfo(f->handle, &info) == 0 ? info.mode : -1;
        r = fsrpc_fclose(f->handle);
        // The test for open_mode > 0 matters because -1 has all bits set and would pass the mask
        // as a written file. The result of the sync is not reported to the caller.
        if (g_drive_mode == FF_WRITE_BACK_MODE && r == 0 && open_mode > 0 &&
            (open_mode & (PF_OPEN_MODE_WRITE | PF_OPEN_MODE_APPEND | PF_OPEN_MODE_PLUS)))
            fsrpc_sync(char('A' + f->drive), 1);
        break;
    }
    case FF_KIND_ROMFS:
        f->rom = ff_rom_state_t{};
        r = 0;
        break;
    default:
        return -5;
    }
    // The slot is released even when the server's close failed, so the caller must not use f again
    // whatever r says.
    free_slot(f);
    return r;
}

int ff_fread(void* buf, uint32_t size, uint32_t count, ff_file_t* f)
{
    // A bad argument gives 0 here, which a caller cannot tell from having read nothing.
    if (!buf || !own_slot(f))
        return 0;
    switch (f->kind) {
    case FF_KIND_FAT: return fsrpc_fread(buf, int32_t(size), int32_t(count), f->handle);
    case FF_KIND_ROMFS: return ff_rom_read(&f->rom, buf, size, count);
    default: return -5;
    }
}

int ff_fwrite(const void* buf, uint32_t size, uint32_t count, ff_file_t* f)
{
    if (!buf || !own_slot(f))
        return 0;
    switch (f->kind) {
    case FF_KIND_FAT: return fsrpc_fwrite(buf, int32_t(size), int32_t(count), f->handle);
    case FF_KIND_ROMFS: return 0;
    default: return -5;
    }
}

int ff_fseek(ff_file_t* f, int32_t offset, int origin)
{
    if (!own_slot(f))
        return -2;
    switch (f->kind) {
    case FF_KIND_FAT: {
        int64_t base;
        fsrpc_finfo_t info{};
        switch (origin) {
        case 0: base = 0; break;
        case 1: base = fsrpc_finfo(f->handle, &info) == 0 ? info.pos : -1; break;
        case 2: base = fsrpc_finfo(f->handle, &info) == 0 ? info.size : -1; break;
        default: return -1;
        }
        if (base < 0)
            return -1;
        // The sum is formed in 64 bits so that a result out of range can be seen. With origin 2, a
        // size of 4096 and offset -96 the target is 4000; with offset -5000 it is -904 and
        // refused.
        const int64_t target = base + offset;
        // The position record holds one 32-bit word: a target outside it would wrap.
        if (target < 0 || target > int64_t(0xffffffff))
            return -1;
        const PF_FPOS_T pos{.pos = uint32_t(target)};
        return fsrpc_fsetpos(f->handle, &pos);
    }
    case FF_KIND_ROMFS:
        return ff_rom_seek(&f->rom, offset, origin);
    default:
        return -5;
    }
}

int64_t ff_ftell(ff_file_t* f)
{
    if (!f)
        return -2;
    if (!own_slot(f))
        return -1;
    switch (f->kind) {
    case FF_KIND_FAT: {
        fsrpc_finfo_t info{};
        return fsrpc_finfo(f->handle, &info) == 0 ? info.pos : -1;
    }
    case FF_KIND_ROMFS: return int64_t(f->rom.pos);
    default: return -1;
    }
}

int ff_feof(ff_file_t* f)
{
    if (!own_slot(f))
        return -2;
    switch (f->kind) {
    case FF_KIND_FAT: return fsrpc_feof(f->handle);
    case FF_KIND_ROMFS: return ff_rom_eof(&f->rom);
    default: return -5;
    }
}

int ff_fsync(ff_file_t* f)
{
    if (!own_slot(f))
        return -2;
    switch (f->kind) {
    case FF_KIND_FAT: return fsrpc_fsync(f->handle);
    case FF_KIND_ROMFS: return -1;
    default: return -5;
    }
}

int ff_ftruncate(ff_file_t* f, uint32_t length)
{
    if (!own_slot(f))
        return -2;
    switch (f->kind) {
    case FF_KIND_FAT: return fsrpc2_truncate(f->handle, int32_t(length));
    case FF_KIND_ROMFS: return -1;
    default: return -5;
    }
}

void ff_close_drive_files(int index)
{
    // The lock keeps take_slot from reserving a slot during the sweep. Callers still holding a
    // pointer to a released slot get -5 from most calls, and -1 from ff_ftell, as long as the slot
    // is not taken again.
    api_lock lock;
    for (ff_file_t& f : g_files)
        if (f.kind != FF_KIND_NONE && f.drive == index)
            free_slot(&f);
}

int ff_open_count()
{
    int n = 0;
    // Slots reserved by an ff_fopen still in progress are counted as well.
    for (const ff_file_t& f : g_files)
        n += f.kind != FF_KIND_NONE;
    return n;
}

int ff_set_drive_mode(int letter, int mode)
{
    const int kind = ff_get_drive_kind(letter);
    if (kind == FF_KIND_ROMFS)
        return -1;
    if (kind != FF_KIND_FAT)
        return kind < 0 ? kind : -5;
    // There is one mode for the system, not one per letter, and it is stored before the request,
    // so it stays changed even if the server refuses.
    g_drive_mode = mode;
    // The server is given 0 for write-back mode; this side does its part by the sync in ff_fclose.
    return fsrpc_set_drive_mode(char(letter), mode == FF_WRITE_BACK_MODE ? 0 : mode);
}

int ff_get_drive_mode() { return g_drive_mode; }
