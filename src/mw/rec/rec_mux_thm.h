// The recording thumbnail on the mux manager's side: the DSP's preview picture kept in the
// thumbnail buffer while a movie is written, and the thumbnail JPEG made from it at the stop
// written beside the movie as its ".THM" companion file.
#pragma once

#include <cstdint>

#include "src/iav/iav_obj.h"
#include "src/mw/rec/rec_mux.h"

// The preview picture (the DSP's report: luma, chroma, pitch) copied into the pool's thumbnail
// buffer; twice the luma-to-chroma distance is copied, never more than the buffer holds. 0 when
// kept; -1 without a buffer, without a picture, or when the picture does not fit.
int mmgr_keep_preview(mw_mmgr_pool_t* pool);

// An image context of the ".THM" extension: the thumbnail companion of the current movie.
bool mmgr_is_rec_thm(const mmgr_image_ctx_t& c);
// Writes the thumbnail of the next picture pair into the movie's companion name as the DSP coded
// it (a movie on an AVCHD drive: through the AVCHD thumbnail muxer into the drive's thumbnail data
// file, registered with the play list); the handler results of the picture side.
int mmgr_write_rec_thm(mw_mmgr_inst_t* in, uint32_t n);
// The thumbnail of the picture pair of an image context whose name is a movie on an AVCHD drive
// (thm, the pair's second frame), through the AVCHD thumbnail muxer: a block of the drive's
// thumbnail data file, registered with the play list. MMGR_OK or the mux manager's error.
int mmgr_write_avchd_thumbnail(mw_mmgr_inst_t* in, const bits_info_t* thm);
