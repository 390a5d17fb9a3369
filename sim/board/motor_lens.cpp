/*
 * Derives focus, blur and shutter light on demand from the motor block's positions and the
 * settings held here, so a moved motor shows at the next call.
 */
#include "sim/board/motor_lens.h"

#include <cmath>
#include <cstdlib>

#include "sim/soc/motor.h"

namespace sim {

int32_t motor_lens::focus_position() const { return motor_.position(MOTOR_LENS_FOCUS_GEN); }
int32_t motor_lens::zoom_position() const { return motor_.position(MOTOR_LENS_ZOOM_GEN); }

int32_t motor_lens::in_focus(int32_t zoom) const
{
    // Farther subjects focus nearer the far end; the tele end needs a longer focus travel.
    if (curve_)
        return curve_(zoom + zoom_offset_);
    const double z = double(zoom + zoom_offset_);
    // At zoom 400, no offset and 3 m: 200 + 200 + 220 / 3 rounds to 473.
    return int32_t(std::lround(200 + z / 2 + (120 + z / 4) / distance_m_));
}

double motor_lens::blur_px() const
{
    return std::abs(focus_position() - in_focus(zoom_position())) * MOTOR_LENS_BLUR_PER_STEP;
}

double motor_lens::mshutter_light(uint32_t driver_delay_us, uint32_t exposure_us) const
{
    if (shutter_fault_ >= 0)
        return shutter_fault_;
    if (exposure_us == 0)
        return 0;
    // Exposure 10000, shutter delay 2000 and driver delay 3000 leave 9000 us open, a share of 0.9;
    // a shutter slower than the driver's delay gives more than 1.
    const double open_us = double(exposure_us) + double(shutter_delay_us_) - double(driver_delay_us);
    return open_us > 0 ? open_us / exposure_us : 0;
}

namespace {
motor_lens* fitted = nullptr;
} // namespace

motor_lens* motor_lens_fitted() { return fitted; }
void motor_lens_fit(motor_lens* lens) { fitted = lens; }

} // namespace sim
