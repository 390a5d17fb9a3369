// New clips and play lists of the AVCHD database: the clip number and play list a recording goes
// into (a new play list comes with its title, movie object and index entry), and the database's
// own writer of a play-list file, which also brings THUMB.TID, INDEX.BDM and MOVIEOBJ.BDM up to
// date.
#pragma once

#include <cstdint>

#include "src/mw/dmf/avchd_db.h"

// The type word of a create: the clip's video format above, the file type below.
inline constexpr uint32_t AVCHD_FORMAT_UNDEFINED = 0xffff;
inline constexpr uint32_t AVCHD_TYPE_CLIP = 0, AVCHD_TYPE_CLIP_CONT = 1, AVCHD_TYPE_COMPANION = 2,
                          AVCHD_TYPE_COMPANION2 = 3;
inline constexpr uint32_t AVCHD_FLAG_SAME_DAY = 0x800;
// The application hears that no play list can be taken, or that the recording does not fit the
// current one.
inline constexpr uint32_t AVCHD_EVENT_PLIST_FULL = 0x40060005, AVCHD_EVENT_PLIST_MISMATCH = 0x40060010;

// The path of a new file into out (cap units) and its play list's number; -1 with out empty.
int avchd_create_file(char16_t* out, int cap, const char16_t* ext, uint32_t type);
// The play-item id the next clip takes, a new play list made when the current one does not fit.
int64_t avchd_alloc_clip(uint32_t type);
// The movie objects of a new play list (first: also the first-playback and top-menu objects).
int avchd_add_def_mvobj(avchd_ctx_t* c, int first);
int avchd_add_index_table(avchd_ctx_t* c, uint32_t num, uint8_t kind);
// 0 when the play-list file of the number was last written today.
int avchd_file_is_today(uint32_t num);

// The play list of the path written (mode 1: every record by itself), or its file removed when it
// has no play item left; then the thumbnail index and the dirty index and movie-object files.
int avchd_write_plist_file(const char16_t* path, int mode);
// Play items (what 2) or scenes of the play list of the path; -1 when it is not on the drive.
int avchd_plist_pitem_count(const char16_t* path, int what);
