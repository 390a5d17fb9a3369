// The ROM drive as far as this system has one: path normalisation and "not present".
#include "src/fio/ff_rom.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t ROM_NOT_PRESENT = -1;

int not_present()
{
    ff_set_last_error(FF_ERRKIND_ROMFS, ROM_NOT_PRESENT);
    return -1;
}

// Size of ROM file index; there are no ROM files.
uint64_t rom_size(int32_t) { return 0; }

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
    (void)st;
    return not_present();
}

int ff_rom_read(ff_rom_state_t* st, void*, uint32_t size, uint32_t count)
{
    if (size == 0 || count == 0)
        return 0;
    const uint64_t end = rom_size(st->index);
    return st->pos >= end ? 0 : not_present();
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

int ff_rom_fstat(const void* path, ff_stat_t*)
{
    char rom[256];
    if (!ff_rom_path(path, rom, sizeof rom))
        return -1;
    return not_present();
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
int ff_rom_getdev(ff_devinf_t*) { return not_present(); }
int ff_rom_getvol(ff_volinf_t*) { return not_present(); }
