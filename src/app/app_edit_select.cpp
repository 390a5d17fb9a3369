// The editing picker's selection list and the key two movies are compared by before a join.
#include "src/app/app_edit_select.h"

#include <algorithm>
#include <cstring>

#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_gfx.h"

namespace {

// Holds the movies marked for a join or a play list in a fixed table, and judges whether two
// movies match closely enough to be joined. Removing a name leaves a hole that the next add fills,
// so free entries may lie between used ones and count alone does not say where the names are. The
// comparison is separate: app_edit_media_key reads a file into a key, and app_edit_media_compare
// sets two keys side by side.
edit_select_t selection{};

// Stops after VMP_PATH_UNITS units, so a full entry without an end mark is not read past; case
// matters.
bool same(const char16_t* a, const char16_t* b)
{
    for (int i = 0; i < VMP_PATH_UNITS; ++i) {
        if (a[i] != b[i])
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

} // namespace

edit_select_t& app_edit_select() { return selection; }

void app_edit_select_clear()
{
    selection = edit_select_t{};
    for (uint32_t i = 0; i < OSD_THUMB_FRAMES; ++i)
        VMP_gfx_hide_obj(OSD_OBJ_THUMB_MARK + i);
}

int32_t app_edit_select_find(const char16_t* name)
{
    if (!name || !name[0])
        return -1;
    for (int32_t i = 0; i < EDIT_SELECT_MAX; ++i) {
        if (selection.name[i][0] && same(selection.name[i], name))
            return i;
    }
    return -1;
}

// The first hole is used: with entries 0 to 2 filled and 1 removed, the next name gets 1.
// Duplicates are not looked for, so call app_edit_select_find first where they matter.
int32_t app_edit_select_add(const char16_t* name, int32_t limit)
{
    if (!name || !name[0] || selection.count >= std::min(limit, EDIT_SELECT_MAX))
        return -1;
    for (int32_t i = 0; i < EDIT_SELECT_MAX; ++i) {
        if (selection.name[i][0])
            continue;
        // A name longer than an entry would lose its end: refused rather than cut.
        int32_t n = 0;
        while (n < VMP_PATH_UNITS && name[n])
            ++n;
        if (n >= VMP_PATH_UNITS)
            return -1;
        std::copy(name, name + n + 1, selection.name[i]);
        ++selection.count;
        return i;
    }
    return -1;
}

bool app_edit_select_remove(const char16_t* name)
{
    const int32_t i = app_edit_select_find(name);
    if (i < 0)
        return false;
    selection.name[i][0] = 0;
    selection.count = std::max(selection.count - 1, 0);
    return true;
}

bool app_edit_media_key(const char16_t* name, edit_media_key_t& key)
{
    // Cleared first, so a file that is not a video keeps zeros in the picture and sound fields and
    // differs only by kind and extension.
    key = edit_media_key_t{};
    fmt_media_info_t info{};
    {
        const loop_rec::wide_names wide;
        if (!name || VMP_get_media_info(name, &info) < 0)
            return false;
    }
    key.kind = info.kind;
    if (info.kind == FMT_INFO_VIDEO) {
        const fmt_video_info_t& v = info.video;
        key.width = v.width;
        key.height = v.height;
        key.mode = v.mode;
        // Rounded to the nearest whole rate, so 29.97 and 30 both give 30 and match.
        key.rate = uint32_t(v.frame_rate + 0.5);
        key.cabac = v.cabac;
        key.atype = v.atype;
        key.srate = v.srate;
        key.channels = v.channels;
    }
    const char16_t* dot = nullptr;
    // A backslash drops any dot found before it, so a dot in a folder's name is not taken for the
    // extension.
    for (const char16_t* p = name; *p; ++p) {
        if (*p == u'.')
            dot = p + 1;
        else if (*p == u'\\')
            dot = nullptr;
    }
    // At most seven units are kept, in upper case; the zeros after them let the whole array be
    // compared with memcmp.
    for (size_t i = 0; dot && dot[i] && i + 1 < std::size(key.ext); ++i)
        key.ext[i] = dot[i] >= u'a' && dot[i] <= u'z' ? char16_t(dot[i] - u'a' + u'A') : dot[i];
    return true;
}

int32_t app_edit_media_compare(const edit_media_key_t& ref, const edit_media_key_t& o)
{
    // The picture is tested first, so movies that differ in both picture and coding give 2.
    if (ref.kind != o.kind || ref.width != o.width || ref.height != o.height || ref.mode != o.mode ||
        ref.rate != o.rate)
        return 2;
    if (ref.cabac != o.cabac || ref.atype != o.atype || ref.srate != o.srate || ref.channels != o.channels ||
        std::memcmp(ref.ext, o.ext, sizeof ref.ext) != 0)
        return 3;
    return 0;
}
