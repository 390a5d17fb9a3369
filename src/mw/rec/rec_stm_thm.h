// The recording thumbnail on the state-transition side: the buffer a recording keeps its preview
// picture in, and the thumbnail JPEG made from that picture once the recording has stopped.
#pragma once

#include "src/mw/rec/rec_av.h"

// The instance's thumbnail buffer as the mux manager sees it (taken, or given back: address 0);
// no picture is kept in it yet.
void rec_thm_buffer_link(rec_av_inst_t& a);

// At the end of a recording that keeps a thumbnail picture: a photo context for the movie's
// ".THM" companion (media kinds 8 and 9), the kept picture coded by the DSP into it. 0 when the
// thumbnail was written; -1 (after "No produce thumbnail picture ") when there is none to make.
int rec_movie_thumbnail(rec_av_inst_t& a);
