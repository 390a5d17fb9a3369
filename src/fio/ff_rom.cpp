// The ROM drive: path normalisation and the file calls on the ROM file system.
#include "src/fio/ff_rom.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <string>
#include <cstdio>
#include <cstring>

#include "src/fio/ff_drive.h"
#include "src/fio/ff_names.h"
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


const romfs_node_t* rom_walk(const romfs_node_t* n, const char* path);

// The current directory of the ROM drive as a node of the name tree: the drive's current
// directory text walked from the root, so that names resolved by text (open, status) and by node
// (search) always agree.
const romfs_node_t* rom_current()
{
    const romfs_node_t* root = romfs_root();
    if (!root)
        return nullptr;
    const char* cwd = ff_drive(ff_get_cur_drive()).cwd;
    const romfs_node_t* n = std::strlen(cwd) >= 3 ? rom_walk(root, cwd + 3) : root;
    return n && !n->is_file ? n : root;
}

// A name in the task's form as 8-bit text (at most 511 characters; the caller checked).
void flatten(const void* name, char* out)
{
    const size_t n = ff_name_len(name);
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = ff_name_at(name, i);
        out[i] = c < 0x100 ? char(uint8_t(c)) : '_';
    }
    out[n] = '\0';
}

// Sets the current drive's directory from 8-bit text, in the task's form.
int set_cwd(const char* text)
{
    if (!ff_wide())
        return ff_set_cur_dir(text);
    char16_t wide[FF_CWD_CHARS];
    size_t i = 0;
    for (; text[i] && i + 1 < FF_CWD_CHARS; ++i)
        wide[i] = char16_t(uint8_t(text[i]));
    wide[i] = 0;
    return ff_set_cur_dir(wide);
}

const romfs_node_t* rom_child(const romfs_node_t* n, const char* name, size_t len)
{
    for (const romfs_node_t* c = n->child; c; c = c->next)
        if (c->name && std::strlen(c->name) == len && std::strncmp(c->name, name, len) == 0)
            return c;
    return nullptr;
}

// Walks a relative path from a node: "." stays, ".." goes up (the root is its own parent), any
// other part names a child of a directory. Null when a part cannot be followed.
const romfs_node_t* rom_walk(const romfs_node_t* n, const char* path)
{
    const char* p = path;
    while (*p) {
        const char* e = p;
        while (*e && *e != '\\' && *e != '/')
            ++e;
        const size_t len = size_t(e - p);
        if (len == 0 || (len == 1 && p[0] == '.')) {
            // stays
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            n = n->parent ? n->parent : n;
        } else {
            if (n->is_file)
                return nullptr;
            n = rom_child(n, p, len);
            if (!n)
                return nullptr;
        }
        p = *e ? e + 1 : e;
    }
    return n;
}

// "x:\" and the node's path from the root, each name followed by a backslash.
bool rom_dir_text(int letter, const romfs_node_t* n, char* out, size_t cap)
{
    const romfs_node_t* chain[128];
    size_t depth = 0;
    for (const romfs_node_t* c = n; c && c->name && c->parent != c; c = c->parent) {
        if (depth == 128)
            return false;
        chain[depth++] = c;
    }
    int len = std::snprintf(out, cap, "%c:\\", letter);
    while (depth) {
        const romfs_node_t* c = chain[--depth];
        const int k = std::snprintf(out + len, cap - size_t(len), "%s\\", c->name);
        if (k < 0 || size_t(len + k) >= cap)
            return false;
        len += k;
    }
    return true;
}

enum : int32_t { ROM_MATCH_ALL = 1, ROM_MATCH_SOME = 2, ROM_MATCH_EXACT = 3 };

// The last compiled pattern and the last exact name: a search goes on with what it began with.
std::optional<std::regex> g_expr;
char g_exact[512];

int32_t rom_match_mode(const char* pat)
{
    if (!std::strpbrk(pat, "*?"))
        return ROM_MATCH_EXACT;
    if (std::strcmp(pat, "*.*") == 0 || std::strcmp(pat, "*") == 0)
        return ROM_MATCH_ALL;
    return ROM_MATCH_SOME;
}

// '.' becomes "\.", '*' ".*", '?' "."; anchored at both ends.
bool rom_compile(const char* pat)
{
    std::string e = "^";
    for (const char* p = pat; *p; ++p) {
        if (*p == '.')
            e += "\\.";
        else if (*p == '*')
            e += ".*";
        else if (*p == '?')
            e += ".";
        else
            e += *p;
    }
    e += "$";
    try {
        g_expr.emplace(e, std::regex::extended | std::regex::nosubs);
    } catch (const std::regex_error&) {
        g_expr.reset();
        return false;
    }
    return true;
}

bool rom_matches(int32_t mode, const char* name)
{
    if (!name)
        return false;
    switch (mode) {
    case ROM_MATCH_ALL: return true;
    case ROM_MATCH_EXACT: return std::strcmp(name, g_exact) == 0;
    case ROM_MATCH_SOME: return g_expr && std::regex_match(name, *g_expr);
    default: return false;
    }
}

// Name text into a record field, in the task's form.
void put_name(char* field, const char* name)
{
    const size_t n = std::strlen(name);
    if (ff_wide()) {
        auto* w = reinterpret_cast<char16_t*>(field);
        for (size_t i = 0; i <= n; ++i)
            w[i] = char16_t(uint8_t(name[i]));
    } else {
        std::memcpy(field, name, n + 1);
    }
}

// Fills the record from the first match at or after node; the next sibling is kept for findnext.
int rom_found(FF_DTA* dta, const romfs_node_t* node)
{
    for (; node; node = node->next) {
        if (!rom_matches(dta->rom_match, node->name))
            continue;
        dta->kind = FF_KIND_ROMFS;
        dta->time = 0;
        dta->date = 33;
        dta->size = node->is_file ? rom_size(node->file_index) : 0;
        dta->attr = node->is_file ? 0x01 : 0x11;
        dta->name[0] = dta->name[1] = dta->lname[0] = dta->lname[1] = 0;
        if ((std::strlen(node->name) + 1) * 2 < size_t(FF_NAME_BYTES)) {
            put_name(dta->name, node->name);
            put_name(dta->lname, node->name);
        }
        dta->rom_next = node->next;
        return 0;
    }
    dta->rom_next = nullptr;
    ff_set_last_error(FF_ERRKIND_ROMFS, -1);
    return -1;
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
    if (index < 0) {
        // Not a file: a directory of the tree has a status too.
        const romfs_node_t* root = romfs_root();
        const romfs_node_t* n = root ? rom_walk(root, rom) : nullptr;
        if (!n || n->is_file)
            return not_present();
        std::memset(static_cast<void*>(st), 0, sizeof *st);
        st->kind = 3;
        st->attr = 0x11;
        return 0;
    }
    std::memset(static_cast<void*>(st), 0, sizeof *st);
    st->kind = 3;
    st->size = rom_size(index);
    return 0;
}

int ff_rom_chdir(const void* path)
{
    if (ff_name_len(path) > 255)
        return -1;
    char flat[256];
    flatten(path, flat);
    const romfs_node_t* root = romfs_root();
    const romfs_node_t* from = rom_current();
    const char* rest = flat;
    if (flat[0] && flat[1] == ':') {
        if (!root)
            return -1;
        // The drive and its root become current before the walk; they stay when it fails.
        ff_set_cur_drive(std::tolower(static_cast<unsigned char>(flat[0])) - 'a');
        const char top[4] = {flat[0], ':', '\\', '\0'};
        if (set_cwd(top) != 0) {
            ff_set_last_error(FF_ERRKIND_API, -4);
            return -1;
        }
        from = root;
        rest = flat + 2;
    }
    if (!from)
        return -1;
    const romfs_node_t* n = rom_walk(from, rest);
    // Only a directory can be current: a walk that ends on a file is refused as well.
    if (!n || n->is_file)
        return -1;
    char cwd[FF_CWD_CHARS];
    if (!rom_dir_text('a' + ff_get_cur_drive(), n, cwd, sizeof cwd) || set_cwd(cwd) != 0) {
        ff_set_last_error(FF_ERRKIND_API, -4);
        return -1;
    }
    return 0;
}

int ff_rom_findfirst(const void* pattern, FF_DTA* dta)
{
    if (ff_name_len(pattern) > 511)
        return -1;
    char flat[512];
    flatten(pattern, flat);
    const char* text = flat;
    const romfs_node_t* from = rom_current();
    if (flat[0] && flat[1] == ':') {
        from = romfs_root();
        text += 2;
    }
    if (!from)
        return not_present();
    // Directory through the last separator, pattern behind it.
    const char* sep = std::strrchr(text, '\\');
    const char* slash = std::strrchr(text, '/');
    if (!sep || (slash && slash > sep))
        sep = slash;
    char dir[512] = "";
    const char* pat = text;
    if (sep) {
        std::snprintf(dir, sizeof dir, "%.*s", int(sep - text), text);
        pat = sep + 1;
    }
    const romfs_node_t* d = rom_walk(from, dir);
    if (!d || d->is_file || !d->child)
        return -1;
    const int mode = rom_match_mode(pat);
    if (mode == ROM_MATCH_SOME && !rom_compile(pat)) {
        ff_set_last_error(FF_ERRKIND_API, -6);
        return -1;
    }
    if (mode == ROM_MATCH_EXACT)
        std::snprintf(g_exact, sizeof g_exact, "%s", pat);
    dta->rom_match = mode;
    return rom_found(dta, d->child);
}

int ff_rom_findnext(FF_DTA* dta)
{
    return rom_found(dta, static_cast<const romfs_node_t*>(dta->rom_next));
}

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
