// The bad-pixel site: the station's request checked, the count it allows, the flags a success
// leaves, and where the three packed maps sit in the site's area.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/calib/cal.h"

namespace {

enum : unsigned { P_MODE, P_BRIGHT, P_DARK, P_LIMIT, P_CLEAR, P_LEVEL, P_STRENGTH, P_EXTRA1, P_EXTRA2 };
constexpr uint16_t THRESHOLD_MAX = 1000, FINE_BRIGHT_MAX = 50;
constexpr uint8_t LEVEL_MAX = 30;
constexpr uint16_t GRAY_MIN = 24, GRAY_MAX = 160;

// The header, then the 1x, 2x and 4x maps. The 4x slot as laid out (20480 bytes from 112718)
// would end 78 bytes past the area: it is held to the area's end.
constexpr uint32_t AREA_BYTES = 133120, HEADER_AT = 4, FIRST_SLOT = 78;
constexpr uint32_t SLOT_AT[3] = {FIRST_SLOT, FIRST_SLOT + 71680, FIRST_SLOT + 71680 + 40960};
constexpr uint32_t SLOT_LAID_OUT[3] = {71680, 40960, 20480};

constexpr uint8_t FLAG_DARK = 2, FLAG_BRIGHT = 4, FLAG_GRAY = 8, FLAG_ALL = 14, FLAG_DONE = 1;

} // namespace

int cal_bpc_check(const uint16_t params[CAL_PARAMS], cal_bpc_request_t* out)
{
    cal_bpc_request_t r{};
    r.mode = uint8_t(params[P_MODE]);
    r.bright = params[P_BRIGHT];
    r.dark = params[P_DARK];
    r.limit_pct = uint8_t(params[P_LIMIT]);
    r.clear = uint8_t(params[P_CLEAR]);
    r.level = uint8_t(params[P_LEVEL]);
    r.strength = std::min<uint8_t>(uint8_t(params[P_STRENGTH]), 1);
    const bool known = r.mode == 0 || r.mode == 1 || r.mode == 2 || r.mode == 8 || r.mode == 9;
    const bool thresholds = r.mode == 8 ? r.bright <= FINE_BRIGHT_MAX && r.dark <= THRESHOLD_MAX
                                        : r.bright <= THRESHOLD_MAX && r.dark <= THRESHOLD_MAX;
    if (!known || !thresholds || r.limit_pct > 100 || r.clear > 1 || r.level == 0 || r.level > LEVEL_MAX)
        return -1;
    r.ae_target = r.mode == 9 ? params[P_EXTRA1] : 0;
    const uint16_t gray = r.mode == 9 ? params[P_EXTRA2] : r.mode == 2 ? params[P_EXTRA1] : GRAY_MAX;
    r.gray_limit = std::clamp(gray, GRAY_MIN, GRAY_MAX);
    if (out)
        *out = r;
    return 0;
}

uint32_t cal_bpc_allowed(uint8_t limit_pct, uint32_t width, uint32_t height)
{
    return uint32_t(uint64_t(limit_pct) * width * height / 100);
}

uint8_t cal_bpc_flags(uint8_t flags, uint8_t mode, uint8_t clear)
{
    uint8_t f = clear ? 0 : flags;
    if (f == FLAG_DONE)
        return f;
    // The fine-threshold bright run and the fixed-exposure dark run count as their kind.
    f |= mode == 0 || mode == 8 ? FLAG_BRIGHT : mode == 1 || mode == 9 ? FLAG_DARK : FLAG_GRAY;
    return f == FLAG_ALL ? FLAG_DONE : f;
}

cal_bpc_slot_t cal_bpc_slot(unsigned map)
{
    if (map >= 3)
        return {0, 0};
    return {SLOT_AT[map], std::min(SLOT_LAID_OUT[map], AREA_BYTES - SLOT_AT[map])};
}

uint32_t cal_bpc_header_at() { return HEADER_AT; }

int cal_proc_badpixel(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    cal_bpc_request_t rq{};
    if (cal_bpc_check(params, &rq) != 0) {
        printk("%s", "[NG]Invalid Parameter");
        cal_set_reason(result, CAL_ERR_PARAMS, {});
        return -1;
    }
    // The detection on raw captures is not part of this build's image pipeline.
    cal_set_reason(result, CAL_ERR_NOT_SUPPORTED, {});
    return -1;
}
