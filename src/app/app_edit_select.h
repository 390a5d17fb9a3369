// The movie-editing picker's selection: the movies the user marked for a merge or a play list
// (up to 64 paths, an empty path a free entry), their count, and which of the page's six frames
// carries a mark. The picker fills it; the play-list pages and the merge read it and clear it
// when their work is done.
#pragma once

#include <cstdint>

#include "src/app/app_thumb.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t EDIT_SELECT_MAX = 64;

struct edit_select_t {
    int32_t count;
    char16_t name[EDIT_SELECT_MAX][VMP_PATH_UNITS];
    uint32_t marked[THUMB_PER_PAGE]; // the page's frame i shows its mark
};

edit_select_t& app_edit_select();
// Count, paths and the six mark words cleared, the six marks hidden.
void app_edit_select_clear();
// The entry holding name, or -1.
int32_t app_edit_select_find(const char16_t* name);
// Adds name in the first free entry while the count is below limit: its entry, or -1.
int32_t app_edit_select_add(const char16_t* name, int32_t limit);
// Frees the entry holding name: true when there was one.
bool app_edit_select_remove(const char16_t* name);

// What two movies must share to be joined. The picture side (kind, size, scan parameter, whole
// frame rate) decides "resolution"; the coding side (entropy coder, sound type and format, the
// extension) "media type".
struct edit_media_key_t {
    uint32_t kind;
    uint32_t width, height;
    uint16_t mode;
    uint32_t rate;
    uint8_t cabac;
    uint32_t atype, srate, channels;
    char16_t ext[8];
};
// The file's key: false when its media information is unreadable.
bool app_edit_media_key(const char16_t* name, edit_media_key_t& key);
// 0 the same, 2 the picture differs, 3 the coding or the extension differs.
int32_t app_edit_media_compare(const edit_media_key_t& ref, const edit_media_key_t& other);
