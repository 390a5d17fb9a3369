// The video pipe's playback engine.
#include "src/mw/player/plyr_video_play.h"

#include "src/comsvc/printk.h"

int pv_pipe_cmd(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg)
{
    (void)v;
    (void)cmd;
    (void)arg;
    return 0;
}

void pv_close_movie(plyr_video_ctx_t* v, bool keep)
{
    (void)keep;
    v->c.play_state = PV_NO_MOVIE;
}

bool pv_is_paused(plyr_video_ctx_t* v) { return v->c.play_state == PV_PAUSED; }

int pv_position_ms(plyr_video_ctx_t*) { return 0; }

void pv_suspend(plyr_video_ctx_t*) {}

int pv_state_func_more(plyr_video_ctx_t*, mw_cmd_t, mw_arg_t) { return -1; }
