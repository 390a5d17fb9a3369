// The ROM drive: path normalisation and the file calls on the ROM file system.
#include "src/fio/ff_rom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/fio/romfs.h"

namespace {

constexpr int32_t ROM_NOT_PRESENT = -1;

int not_present()
{
    ff_set_last_error(FF_ERRKIND_ROMFS, ROM_NOT_PRESENT);
    return -1;
}

uint64_t rom_size(int32_t index)
{
    const int n = romfs_get_size_by_index(index);
    return n < 0 ? 0 : uint64_t(n);
}


} // namespace

bool ff_rom_path(const void* name, char* out, uint32_t cap)
{
    char flat[256];
    const size_t n = ff_name_len(name);
    if (n > 255 || cap == 0)
        return false;
    for (size_t i = 0; i <= n; ++i) {
        const char16_t c = i < n ? ff_name_at(name, i) : 0;
        flat[i] = c < 0x100 ? char(uint8_t(c)) : '_';
    }
    char joined[512] = "";
    const char* p = flat;
    if (n >= 2 && flat[1] == ':') {
        p += 2;
    } else {
        // Relative: the current directory's path behind its "x:\" root comes first.
        const ff_drive_t& d = ff_drive(ff_get_cur_drive());
        const size_t skip = std::strlen(d.cwd) >= 3 ? 3 : std::strlen(d.cwd);
        std::snprintf(joined, sizeof joined, "%s\\", d.cwd + skip);
    }
    std::strncat(joined, p, sizeof joined - std::strlen(joined) - 1);
    // Split at both separators; "." dropped, ".." drops the last part taken.
    char result[512] = "";
    size_t parts[128];
    size_t depth = 0;
    for (char* tok = std::strtok(joined, "\\/"); tok; tok = std::strtok(nullptr, "\\/")) {
        if (std::strcmp(tok, ".") == 0)
            continue;
        if (std::strcmp(tok, "..") == 0) {
            if (depth) {
                result[parts[--depth]] = '\0';
            }
            continue;
        }
        if (depth == 128)
            return false;
        parts[depth++] = std::strlen(result);
        if (std::strlen(result) + std::strlen(tok) + 2 > sizeof result)
            return false;
        if (*result)
            std::strcat(result, "/");
        else
            parts[depth - 1] = 0;
        std::strcat(result, tok);
    }
    // A part dropped by ".." must take its separator too.
    const size_t len = std::strlen(result);
    if (len && result[len - 1] == '/')
        result[len - 1] = '\0';
    if (std::strlen(result) + 1 > cap)
        return false;
    std::strcpy(out, result);
    return true;
}

int ff_rom_open(const void* path, ff_rom_state_t* st)
{
    char rom[256];
    if (!ff_rom_path(path, rom, sizeof rom))
        return -1;
    const int index = romfs_find(rom);
    if (index < 0)
        return not_present();
    st->marker = 2;
    st->index = index;
    st->pos = 0;
    return 0;
}

int ff_rom_read(ff_rom_state_t* st, void* buf, uint32_t size, uint32_t count)
{
    if (size == 0 || count == 0)
        return 0;
    const uint64_t end = rom_size(st->index);
    if (st->pos >= end)
        return 0;
    const uint64_t want = std::min<uint64_t>(uint64_t(size) * count, end - st->pos);
    const int n = romfs_read_by_index(st->index, buf, uint32_t(want), uint32_t(st->pos));
    if (n < 0)
        return not_present();
    st->pos += uint64_t(n);
    return int(uint32_t(n) / size);
}

int ff_rom_seek(ff_rom_state_t* st, int32_t offset, int origin)
{
    uint64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = st->pos; break;
    case 2: base = rom_size(st->index); break;
    default: ff_set_last_error(FF_ERRKIND_API, -3); return -1;
    }
    if (offset < 0 && uint64_t(-int64_t(offset)) > base) {
        ff_set_last_error(FF_ERRKIND_API, -6);
        return -1;
    }
    if (offset > 0 && base + uint64_t(offset) < base) {
        ff_set_last_error(FF_ERRKIND_API, -6);
        return -1;
    }
    st->pos = base + uint64_t(int64_t(offset));
    return 0;
}

int ff_rom_eof(const ff_rom_state_t* st) { return st->pos >= rom_size(st->index) ? 1 : 0; }

int ff_rom_fstat(const void* path, ff_stat_t* st)
{
    char rom[256];
    if (!ff_rom_path(path, rom, sizeof rom))
        return -1;
    const int index = romfs_find(rom);
    if (index < 0)
        return not_present();
    std::memset(static_cast<void*>(st), 0, sizeof *st);
    st->kind = 3;
    st->size = rom_size(index);
    return 0;
}

int ff_rom_chdir(const void* path)
{
    if (ff_name_len(path) > 255)
        return -1;
    return not_present();
}

int ff_rom_findfirst(const void* pattern, FF_DTA*)
{
    if (ff_name_len(pattern) > 511)
        return -1;
    return not_present();
}

int ff_rom_findnext(FF_DTA*) { return not_present(); }
int ff_rom_getdev(ff_devinf_t* dev)
{
    romfs_info_t info;
    std::memset(static_cast<void*>(dev), 0, sizeof *dev);
    dev->kind = 3;
    if (!romfs_initialised() || romfs_get_info(25, &info) != 0)
        return 0;
    dev->cls = info.blocks;
    dev->ecl = 0;
    dev->bps = info.block_size;
    dev->spc = 1;
    return 0;
}

int ff_rom_getvol(ff_volinf_t* vol)
{
    romfs_info_t info;
    std::memset(static_cast<void*>(vol), 0, sizeof *vol);
    vol->kind = 3;
    if (romfs_get_info(25, &info) == 0)
        std::snprintf(vol->label, sizeof vol->label, "%s", info.name);
    return 0;
}
