// The video pipe's demux side: the segment list of a movie, feeding the decoder, seeking and
// crossing split files, and the decoder's error reports.
#include "src/comsvc/printk.h"
#include "src/mw/player/plyr_video.h"

int plyr_video_demux_init(plyr_ctx_head_t* ctx)
{
    pv_demux_t& d = pv_of(ctx)->d;
    d = pv_demux_t{};
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("plyr_video_demux_init: can't create mutex");
        return -1;
    }
    d.mutex = int16_t(mtx);
    d.total_limit = 100;
    d.file_limit = 10;
    printk("DeMux manager ready");
    d.initialized = 1;
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}

int plyr_video_demux_dispatch(mw_cmd_t, mw_arg_t, plyr_ctx_head_t*) { return 0; }

int plyr_video_demux_func(mw_cmd_t, mw_arg_t, plyr_ctx_head_t*) { return -1; }
