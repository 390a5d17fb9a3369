#include "src/mw/image/img_lens_cal.h"

#include "src/mw/image/img_api.h"
#include "src/peripheral/lens/lens.h"

int lens_cal_avg_fv()
{
    img_af_stat_t st{};
    if (img_get_af_stat(&st) != 0 || st.cols == 0 || st.rows == 0)
        return 0;
    uint32_t sum = 0;
    for (unsigned i = 0; i < st.count; ++i)
        sum += st.fv1[i];
    return int(sum / (unsigned(st.cols) * st.rows));
}

int lens_cal_dispatch(uint8_t type, const lens_cal_request_t* req)
{
    if (!req || !req->area || req->size == 0)
        return -1;
    lens_info_t info{};
    lens_get_info(&info);
    // The lens types with calibrations (6, 8 to 13) drive lens modules this board has none of;
    // every other type, the fixed lens (128) among them, has nothing to calibrate.
    (void)type;
    req->area[0] = LENS_CAL_NOT_SUPPORTED;
    return -1;
}
