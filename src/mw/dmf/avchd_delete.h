// Removing and dividing clips of the active drive's AVCHD structure: a clip with the rest of
// its scene, a play item from the model only, every clip file of the drive, the index tables of a
// play list left empty, and the check for a recording's leftover temporary index file.
#pragma once

#include <cstdint>

#include "src/mw/dmf/avchd_db.h"

// The protection flag of the first index block (block may not pass the block count); 0 or -1.
int avchd_get_protect(avchd_ctx_t* c, int* flag, int block);
// avchd_del_pitem unless the drive is protected ("The plist is protected" and -1).
int avchd_del_pitem_guarded(avchd_ctx_t* c, uint32_t id, int block);
// A clip's stream path: its play item and those after it in its scene leave the current play
// list, their files are asked to go, and the play-list file is rewritten (removed when empty).
int avchd_delete_file(const char16_t* path);
// The clip's play item out of the current play list, files untouched.
int avchd_remove_obj(const char16_t* path);
// Every stream, clip-information and play-list file of the drive removed (ff_cleandir mode);
// the index and movie-object files written when dirty. The tables stay: a rescan follows.
int avchd_remove_all_objs(int mode);
// Everything on the drive asked to go, unless it is protected.
int avchd_delete_all();
int avchd_del_index_table(avchd_ctx_t* c, uint32_t num, uint8_t kind, int block);
// The index-table clean-up of a play list that has no play item left.
void avchd_plist_emptied(avchd_ctx_t* c, const avchd_plist_t& p);
// The clip of the path was divided and its new part appended to the current play list: the
// scene reshaped and the play-list file rewritten.
int avchd_divide_file(const char16_t* path, int block);
// New IN and OUT times for the clip's play item in the current play list; the file rewritten.
int avchd_modify_file(const char16_t* path, uint32_t in, uint32_t out, int block);
// 0 when a recording's temporary index file with data is left in the stream folder; an empty
// one is removed and, like none, gives -1.
int avchd_check_tmp_file();
