// The lens sites' procedures (af, iris, mechanical shutter): the run parameters handed to the
// image pipeline's lens calibration, whose answer becomes the site's data.
#include <algorithm>
#include <vector>

#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_mshutter_cal.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr uint8_t ERR_MSHUTTER_CONVERGE = 18, ERR_MSHUTTER_LIGHT = 19;
constexpr uint8_t TYPE_AF = 1, TYPE_IRIS = 2, TYPE_MSHUTTER = 3;

// The calibration works on a copy of the site's area, so that a failure leaves the stored data
// as it was; the copy replaces the area only on success.
int lens_site(unsigned site, uint8_t type, const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    const std::span<uint8_t> area = cal_site_data(site);
    if (area.size() < MSHUTTER_CAL_AREA_MIN) {
        cal_set_reason(result, CAL_ERR_NORMAL, {});
        return -1;
    }
    std::vector<uint8_t> work(area.begin(), area.end());
    put_le16(work.data(), params[0]);
    put_le16(work.data() + 2, params[1]);
    if (type == TYPE_MSHUTTER)
        work[4] = uint8_t(params[2]);
    lens_cal_request_t req{uint16_t(std::min<size_t>(work.size(), UINT16_MAX)), work.data(), 0};
    const int rval = VMP_simg_cmd_8a9(type, reinterpret_cast<mw_arg_t>(&req));
    if (rval == 0) {
        std::copy(work.begin(), work.end(), area.begin());
        result->flags = 1;
        if (type == TYPE_MSHUTTER)
            cal_set_reason(result, CAL_OK, {get_le16(work.data() + 4)});
        else
            cal_set_reason(result, CAL_OK, {});
        return 0;
    }
    switch (type) {
    case TYPE_AF:
        // The calibration marks a lens it has nothing for in the block's first byte.
        cal_set_reason(result, work[0] == LENS_CAL_NOT_SUPPORTED ? CAL_ERR_NOT_SUPPORTED : CAL_ERR_NORMAL, {});
        return -1;
    case TYPE_IRIS: cal_set_reason(result, CAL_ERR_NOT_SUPPORTED, {}); return -1;
    default:
        if (rval == MSHUTTER_CAL_NO_SHUTTER) {
            cal_set_reason(result, CAL_ERR_NOT_SUPPORTED, {});
            return -1;
        }
        if (rval == MSHUTTER_CAL_NO_CONVERGE || rval == MSHUTTER_CAL_ABNORMAL) {
            cal_set_reason(result, rval == MSHUTTER_CAL_NO_CONVERGE ? ERR_MSHUTTER_CONVERGE : ERR_MSHUTTER_LIGHT,
                           {get_le32(work.data() + 4), get_le32(work.data() + 8)});
            return -1;
        }
        // Any other answer is the calibration's own: handed on, the record as it was.
        return rval;
    }
}

} // namespace

int cal_proc_af(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    return lens_site(CAL_SITE_AF, TYPE_AF, params, result);
}

int cal_proc_iris(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    return lens_site(CAL_SITE_IRIS, TYPE_IRIS, params, result);
}

int cal_proc_mshutter(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    return lens_site(CAL_SITE_MSHUTTER, TYPE_MSHUTTER, params, result);
}
