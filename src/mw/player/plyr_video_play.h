// The video pipe's playback engine: opening a movie, the playback operations, end of stream,
// forced stops and suspending around display changes.
#pragma once

#include "src/mw/player/plyr_video.h"

// A control of the video pipe (bits 16 to 23 cleared), under the control lock.
int pv_pipe_cmd(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg);
// Stops and closes the open movie; keep leaves the bitstream objects for the next one.
void pv_close_movie(plyr_video_ctx_t* v, bool keep);
bool pv_is_paused(plyr_video_ctx_t* v);
int pv_position_ms(plyr_video_ctx_t* v);
// A display reconfiguration is coming: playback stops where it is, to resume after it.
void pv_suspend(plyr_video_ctx_t* v);
// The pipe functions beyond the controller's own (zoom, outputs, audio parameters, maker notes).
int pv_state_func_more(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg);
