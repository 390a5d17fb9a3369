/*
 * Forwards two notifications through one registered table, whose pointer alone is kept, so the
 * table must outlive its registration.
 */
#include "src/iav/iav_img_hooks.h"

namespace {
const iav_img_ops_t* img;
} // namespace

void iav_img_register(const iav_img_ops_t* ops) { img = ops; }

void iav_img_store_video_preproc(const dsp_video_preproc_t* rec)
{
    if (img && img->img_store_video_preproc)
        img->img_store_video_preproc(rec);
}

void iav_img_aaa_stat_disable()
{
    if (img && img->aaa_stat_disable)
        img->aaa_stat_disable();
}
