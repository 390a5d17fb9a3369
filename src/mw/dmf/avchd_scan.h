// The drive scan: a drive context's tables rebuilt from the AVCHD structure on the drive (the
// thumbnail, index and movie-object files loaded or made, every play list the index names
// loaded), and the loading of one play-list file into the model. A damaged play list answers -1
// and the scan goes on with the others.
#pragma once

#include "src/mw/dmf/avchd_db.h"

int avchd_search_files(int drive);
int avchd_load_thumb_files(avchd_ctx_t* c);
int avchd_load_index(avchd_ctx_t* c);
int avchd_read_plist_file(avchd_ctx_t* c, const char16_t* path, uint32_t num, uint8_t kind);
int avchd_read_plist_ext(avchd_plist_ext_t* x, ff_file_t* f, uint32_t num, uint32_t at);
int avchd_read_plex(avchd_ext_block_t* b, ff_file_t* f);
int dmf_avchd_add_idx_maker_data();
