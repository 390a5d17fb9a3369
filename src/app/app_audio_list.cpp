// The audio file list over the file system's directory search.
#include "src/app/app_audio_list.h"

#include <algorithm>
#include <string_view>

#include "src/app/app_card.h"
#include "src/app/app_loop_internal.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_player.h"

namespace {

constexpr int FIND_MASK = 0x61, ATTR_READ_ONLY = 0x01, ATTR_DIR = 0x10;
constexpr int MEDIA_AUDIO = 3;
// Ends in a backslash, so a file name can be appended directly.
constexpr std::u16string_view FOLDER = u":\\AUDIO\\";

// count is only as fresh as the last audio_file_count or delete; next and prev wrap by it without
// searching the folder again.
uint32_t cur_index = 0, count = 0;
// One search state for all walks, so a visit function must not start another walk.
FF_DTA dta{};

// "D:\AUDIO\" on the current drive: its length, 0 without a drive.
size_t folder(char16_t* path)
{
    const uint8_t letter = app_get_cur_drive_info_byte();
    if (letter < 'A' || letter > 'Z')
        return 0;
    path[0] = char16_t(letter);
    std::copy(FOLDER.begin(), FOLDER.end(), path + 1);
    path[1 + FOLDER.size()] = 0;
    // 9 for "D:\AUDIO\", the place where a file name goes.
    return 1 + FOLDER.size();
}

// The entries of the folder one after the other: visit(path) for each sound file of an
// acceptable name until it answers true. The number visited.
template <typename F>
uint32_t walk(F&& visit)
{
    const loop_rec::wide_names wide;
    char16_t path[VMP_PATH_UNITS]{};
    const size_t at = folder(path);
    if (at == 0)
        return 0;
    char16_t pattern[VMP_PATH_UNITS]{};
    std::copy_n(path, at, pattern);
    // Four units: the three of the pattern and the terminator.
    std::copy_n(u"*.*", 4, pattern + at);
    uint32_t n = 0;
    // A negative result ends the walk, whether nothing is left or the search failed.
    for (int r = ff_findfirst(pattern, FIND_MASK, &dta); r >= 0; r = ff_findnext(&dta)) {
        if (dta.attr & ATTR_DIR)
            continue;
        // Falls back to the other name field when the long name is empty.
        const auto* lname = reinterpret_cast<const char16_t*>(dta.lname);
        const std::u16string_view name(lname[0] ? lname : reinterpret_cast<const char16_t*>(dta.name));
        // Bounds what is written behind the folder. Skipped files get no number, so indexes run
        // over the accepted files only.
        if (name.empty() || name.size() > AUDIO_NAME_MAX)
            continue;
        std::copy(name.begin(), name.end(), path + at);
        path[at + name.size()] = 0;
        if (VMP_get_media_type(path) != MEDIA_AUDIO)
            continue;
        // The index passed starts at 0; the file that stops the walk is counted too.
        if (visit(path, n++))
            break;
    }
    return n;
}

// Searches from the start each time. out needs room for VMP_PATH_UNITS units, as the whole buffer
// is copied; it is left untouched when n is past the end.
int32_t entry(char16_t* out, uint32_t n)
{
    bool found = false;
    walk([&](const char16_t* path, uint32_t i) {
        if (i != n)
            return false;
        std::copy_n(path, VMP_PATH_UNITS, out);
        found = true;
        return true;
    });
    return found ? 0 : -1;
}

} // namespace

void audio_file_set_index(uint32_t n) { cur_index = n; }
uint32_t audio_file_get_index() { return cur_index; }

uint32_t audio_file_count()
{
    count = walk([](const char16_t*, uint32_t) { return false; });
    return count;
}

int32_t audio_file_get_current(char16_t* path) { return path ? entry(path, cur_index) : -1; }

int32_t audio_file_get_next(char16_t* path)
{
    // With 3 files, 2 goes to 0. The index moves even if the path cannot be given.
    cur_index = count == 0 || cur_index + 1 >= count ? 0 : cur_index + 1;
    return audio_file_get_current(path);
}

int32_t audio_file_get_prev(char16_t* path)
{
    // With 3 files, 0 goes to 2, and so does an index beyond the list, such as 5.
    cur_index = count == 0 ? 0 : cur_index == 0 || cur_index > count ? count - 1 : cur_index - 1;
    return audio_file_get_current(path);
}

int32_t audio_file_get_by_index(char16_t* path, uint32_t n) { return path ? entry(path, n) : -1; }

int32_t audio_file_get_mode(const char16_t* path, uint32_t* mode)
{
    if (!path || !mode)
        return -1;
    const loop_rec::wide_names wide;
    ff_stat_t st{};
    if (ff_fstat(path, &st) < 0)
        return -1;
    *mode = (st.pf.fstat & ATTR_READ_ONLY) ? 1 : 0;
    return 0;
}

int32_t audio_file_delete(const char16_t* path)
{
    char16_t dir[VMP_PATH_UNITS]{};
    const size_t at = folder(dir);
    uint32_t mode = 0;
    // Only a file of the list's folder, and never a read-only one.
    const std::u16string_view p(path ? path : u"");
    // The folder must match exactly, with a name after it and no deeper folder. A file whose mode
    // cannot be read is refused as well.
    if (at == 0 || p.size() <= at || p.substr(0, at) != std::u16string_view(dir, at) ||
        p.substr(at).find(u'\\') != std::u16string_view::npos || audio_file_get_mode(path, &mode) < 0 || mode == 1)
        return -1;
    {
        const loop_rec::wide_names wide;
        if (ff_remove(path) < 0)
            return -1;
    }
    // Keeps the count in step without a new search; the test stops it wrapping below 0 when
    // nothing was counted yet.
    if (count > 0)
        --count;
    // Deleting the last of 3 files while at index 2 leaves index 1.
    if (cur_index >= count && cur_index != 0)
        --cur_index;
    return 0;
}
