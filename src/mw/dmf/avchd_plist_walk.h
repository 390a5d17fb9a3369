// Read-only walks over a drive's play-list model: play items of one play list or of the whole
// drive (scene starts, continuation items or all), marks, and the time section that begins at a
// mark. They move only the table's cursors and fill a position record.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist.h"

struct avchd_pos_t {
    uint32_t scene_len;
    avchd_pitem_t* pitem;
    avchd_mark_t* mark;
};

inline constexpr int AVCHD_RANGE_PATH = 64;
struct avchd_mark_range_t {
    uint32_t start_time, end_time;
    char16_t start_path[AVCHD_RANGE_PATH];
    char16_t end_path[AVCHD_RANGE_PATH];
};

// Which play items a walk accepts.
enum : int { AVCHD_WALK_SCENES = 0, AVCHD_WALK_CONTINUATIONS = 1, AVCHD_WALK_ALL = 2 };

// Play items. Ids are answered as int64_t so that every id stays positive beside -1.
int64_t avchd_get_pitem(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t id);
int64_t avchd_pitem_select(avchd_plist_tbl_t* t, uint32_t id);
int64_t avchd_plist_get_pitem(avchd_plist_tbl_t* t, int n, avchd_pos_t* pos);
int64_t avchd_pitem_at(avchd_pitem_t* items, avchd_pos_t* pos, int n);
int avchd_scene_index(avchd_plist_tbl_t* t, uint32_t plist, uint32_t clip);
int avchd_is_first_clip(avchd_plist_tbl_t* t, uint32_t clip);
int avchd_is_last_clip(avchd_plist_tbl_t* t, uint32_t clip);
int64_t avchd_scene_start(avchd_plist_tbl_t* t, avchd_pos_t* pos);
int64_t avchd_pitem_first(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist);
int64_t avchd_pitem_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter);
int64_t avchd_pitem_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter);
int64_t avchd_pitem_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter);
int64_t avchd_all_pitem_first(avchd_plist_tbl_t* t, avchd_pos_t* pos);
int64_t avchd_all_pitem_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter);
int64_t avchd_all_pitem_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter);
int64_t avchd_all_pitem_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter);

// Marks: mark index + pitem x 65536, or -1.
int avchd_mark_first(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist);
int avchd_mark_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist);
int avchd_mark_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist);
int avchd_mark_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist);
int avchd_plist_get_mark(avchd_plist_tbl_t* t, int n, avchd_pos_t* pos);
int64_t avchd_cur_mark_pitem(avchd_plist_tbl_t* t, avchd_pos_t* pos, int* mark);
int avchd_mark_select(avchd_plist_tbl_t* t, int n);
int avchd_find_mark_of_clip(avchd_plist_tbl_t* t, int plist_index, uint32_t clip);
int avchd_all_mark_first(avchd_plist_tbl_t* t, avchd_pos_t* pos);
void avchd_mark_ref_at(avchd_mark_t* marks, avchd_pos_t* pos, int n);

// The clip's stream file path, as the database builds it; set by the database.
extern int (*avchd_clip_path_fn)(uint32_t clip, char16_t* buf, int size);
// The section that starts at mark n of the current play list, read from its open file: 0 or -1
// (a read that falls short included).
int avchd_get_mark_range(avchd_plist_tbl_t* t, ff_file_t* f, int n, avchd_mark_range_t* r, int path_size);
