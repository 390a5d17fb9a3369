// The AVCHD database's operations for the play-list module: each works on the drive context of
// the active drive (-1 without one); those that change the model or read it for a path take the
// context's lock, the adding ones run without (the play-list module calls them one at a time
// from the application's task).
#pragma once

#include <cstdint>

#include "src/mw/dmf/avchd_db.h"

int avchd_db_add_pitem(const avchd_pitem_t* p, uint8_t video_format);
int avchd_db_add_mark(const avchd_mark_t* m, uint32_t plist);
int avchd_db_add_ext_entry(const char16_t* path, const avchd_ext_entry_t* e);
int avchd_db_add_ext_mark(const char16_t* path, const avchd_ext_mark_t* m, int block);
int avchd_db_set_plist_info(const char16_t* path, const avchd_plist_meta_t* meta, int block);
int avchd_db_tidx_add(const avchd_tidx_ent_t* e);

// Play-list numbers: a free one (not yet marked used), marked used or free.
int avchd_db_new_plist_num();
int avchd_db_use_plist_num(uint32_t num);
int avchd_db_free_plist_num(uint32_t num);
// Numbers of the virtual play lists (title entries of kind 2 of the current index block), one
// at a time; -1 after the last.
int avchd_db_vplist_first();
int avchd_db_vplist_next();
int avchd_db_plist_select(const char16_t* path);
int avchd_db_cur_plist_path(char16_t* out, int cap);
int avchd_plist_mark_count(const char16_t* path);
// The index of the clip's play item in the current play list; -1 when it is not there.
int avchd_db_find_clip(const char16_t* path);

// Marks and clips of the current play list. Clip paths come back as stream paths (at most cap
// units); the mark walks give the mark's index through `index` and step back from its play item
// to the start of its scene; -1 (the path emptied) when the play list has no marks or the step
// runs past its first play item.
enum avchd_mark_walk_t : int { AVCHD_MARK_FIRST, AVCHD_MARK_LAST, AVCHD_MARK_NEXT, AVCHD_MARK_PREV };
int avchd_db_mark_walk_clip(avchd_mark_walk_t how, char16_t* out, int cap, int* index);
// The clip of the current mark's own play item.
int avchd_db_cur_mark_clip(char16_t* out, int cap, int* index);
int avchd_db_mark_select(int index);
// The id of the first (last = false) or last play item of the current play list; -1 when empty.
int64_t avchd_db_edge_pitem_id(bool last);
// The flag bit of extension mark `index` of block `block`, read from the play-list file.
int avchd_db_mark_flag(const char16_t* plist, int index, int block, uint8_t* flag);
// The clip's play item's IN time + offset (unsigned 32-bit) into *time; when that lies past its
// OUT time, the scene's following play item that holds it gives its stream path into clip (at
// most cap units). -1 when the file cannot be read, the clip is not in the play list or the scene
// ends first.
int avchd_db_clip_at_time(const char16_t* plist, char16_t* clip, uint32_t offset, uint32_t* time, int cap);
// A dated mark after mark `index` on the clip's play item, unless the play list is full of marks
// or that mark is protected; the play-list file rewritten.
int avchd_db_insert_mark(const char16_t* plist, const char16_t* clip, int index, const avchd_mark_info_t* mark,
                         int block);
// The last extension mark of the block re-read from the file with `key` as its thumbnail key.
int avchd_db_load_last_ext_mark(const char16_t* plist, uint16_t key, int block);
// The scene of the clip (by its stream path) copied from the real play list that holds it to the
// end of the current play list: 0, -3 when it would overflow, -2 on a video-format mismatch, -1.
int avchd_db_vplist_add_scene(const char16_t* clip);
