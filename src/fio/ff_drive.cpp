// The file API's drive table and last-error pair.
#include "src/fio/ff_drive.h"

#include <array>
#include <cstdio>

#include "src/comsvc/path_util.h"
#include "src/fio/ff_names.h"
#include "src/fio/scardmgr.h"

namespace {

// Maps drive letters to drive kinds, keeps the place where paths without a drive start, and holds
// one error pair until it is read. ff_path_drive resolves such a path through the entry with flag
// bit 0 set, taking its 8-bit or UTF-16 directory by the calling task's name mode. The kind is
// asked of the card manager on each ff_get_drive_kind call and stored in the table on the way. The
// table and the error pair are shared by all callers, and ff_drives_reset has to run first to give
// the 8-bit directories their roots.
std::array<ff_drive_t, FF_DRIVES> g_drives{};
int32_t g_err_kind = 0, g_err_code = 0;

bool valid_index(int i) { return i >= 0 && i < FF_DRIVES; }

int index_of(int letter)
{
    const int id = drive_letter_to_id(letter);
    return valid_index(id) ? id : -1;
}

// An unlisted media type gives FF_KIND_NONE, which is 0, so callers can test for a usable drive
// with kind > 0.
int32_t kind_of_media(int32_t type)
{
    switch (type) {
    case 1: case 4: case 5: case 6: case 11: case 12: case 14: case 15:
        return FF_KIND_FAT;
    case 139:
        return FF_KIND_DISC;
    case SCM_MEDIA_ROMFS:
        return FF_KIND_ROMFS;
    default:
        return FF_KIND_NONE;
    }
}

} // namespace

void ff_drives_reset()
{
    // This empties the UTF-16 directories too, and they stay empty until a task in wide mode calls
    // ff_set_cur_dir.
    g_drives = {};
    for (int i = 0; i < FF_DRIVES; ++i)
        std::snprintf(g_drives[size_t(i)].cwd, FF_CWD_CHARS, "%c:\\", 'a' + i);
    g_drives[0].flags |= 1;
    g_err_kind = g_err_code = 0;
}

const ff_drive_t& ff_drive(int index) { return g_drives[size_t(valid_index(index) ? index : 0)]; }

int ff_get_drive_kind(int letter)
{
    const int idx = index_of(letter);
    scardmgr_status_t st{};
    const int r = scardmgr_get_status(idx < 0 ? SCM_SLOTS : idx, &st);
    if (r < 0)
        return r;
    const int32_t kind = kind_of_media(st.media_type);
    g_drives[size_t(idx)].kind = kind;
    return kind;
}

int ff_get_cur_drive()
{
    for (int i = 0; i < FF_DRIVES; ++i)
        if (g_drives[size_t(i)].flags & 1)
            return i;
    return 0;
}

void ff_set_cur_drive(int index)
{
    if (!valid_index(index))
        return;
    // Clearing the bit in every entry first keeps a single current drive; ff_get_cur_drive would
    // otherwise return the lowest marked one.
    for (auto& d : g_drives)
        d.flags &= ~1u;
    g_drives[size_t(index)].flags |= 1;
}

int ff_get_cur_dir(void* buf)
{
    if (!buf)
        return -2;
    const ff_drive_t& d = g_drives[size_t(ff_get_cur_drive())];
    if (ff_wide())
        return ff_name_copy(buf, FF_CWD_CHARS, d.cwd_w) ? 0 : -1;
    // The 8-bit form is copied as bytes whatever the task's mode says about the caller.
    auto* out = static_cast<char*>(buf);
    size_t i = 0;
    for (; d.cwd[i] && i + 1 < FF_CWD_CHARS; ++i)
        out[i] = d.cwd[i];
    out[i] = '\0';
    return 0;
}

int ff_set_cur_dir(const void* path)
{
    if (!path)
        return -1;
    ff_drive_t& d = g_drives[size_t(ff_get_cur_drive())];
    const size_t n = ff_name_len(path);
    if (n > FF_CWD_CHARS - 1)
        return -1;
    const bool slash = n > 0 && ff_name_at(path, n - 1) == u'\\';
    // The added backslash and the terminator must both fit in 256 characters: a path of 255 is
    // taken if it ends in a backslash, while one without may have 254 at most.
    if (!slash && n + 1 > FF_CWD_CHARS - 1)
        return -1;
    // Just the calling task's form is written; the other form keeps its earlier directory.
    if (ff_wide()) {
        for (size_t i = 0; i < n; ++i)
            d.cwd_w[i] = ff_name_at(path, i);
        size_t end = n;
        if (!slash)
            d.cwd_w[end++] = u'\\';
        d.cwd_w[end] = 0;
    } else {
        for (size_t i = 0; i < n; ++i)
            d.cwd[i] = char(ff_name_at(path, i));
        size_t end = n;
        if (!slash)
            d.cwd[end++] = '\\';
        d.cwd[end] = '\0';
    }
    return 0;
}

int ff_path_drive(const void* path)
{
    if (!path)
        return 0;
    if (!ff_has_no_drive(path))
        return int(uint8_t(ff_name_at(path, 0)));
    // The first character of the stored directory serves as the drive letter, so an empty
    // directory yields 0.
    const ff_drive_t& d = g_drives[size_t(ff_get_cur_drive())];
    return ff_wide() ? int(uint8_t(d.cwd_w[0])) : int(uint8_t(d.cwd[0]));
}

void ff_set_last_error(int kind, int code)
{
    g_err_kind = kind;
    g_err_code = code;
}

int ff_get_last_error(int* kind, int* code)
{
    if (kind)
        *kind = g_err_kind;
    if (code)
        *code = g_err_code;
    // Reading consumes the pair: a second call without a new error in between gives 0 and 0.
    g_err_kind = g_err_code = 0;
    return 0;
}

const char* ff_strerror(int code)
{
    switch (code) {
    case -1: return "internal ff_fs error";
    case -2: return "parameter error";
    case -3: return "udfif internal error";
    case -4: return "unknown ff_fs error";
    case -5: return "unknown file system type";
    case -6: return "romfs internal error";
    default: return "unknown fatal error";
    }
}
