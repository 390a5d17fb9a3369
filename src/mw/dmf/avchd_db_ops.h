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
