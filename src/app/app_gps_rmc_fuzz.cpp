// The car recorder's clock check reads the last $GPRMC line the receiver handed over: any bytes a
// receiver (or a fault on its wire) can send, as one NUL-ended line, through the RMC reader and,
// when it reads a time, on through the calendar as the clock check takes it. A time read must be
// made of the sentence's own digits, and a date the calendar accepts must come back from seconds
// unchanged.
#include <cstdlib>
#include <string>

#include "src/app/app_gps.h"
#include "src/peripheral/rtc/rtc.h"
#include "tests/support/fuzz_target.h"

namespace {

bool two_digit(int v) { return v >= 0 && v <= 99; }

} // namespace

DASHCAM_FUZZ_TARGET(app_gps_rmc)
{
    // The reader takes a C string: an input with a NUL in it ends there, as the line buffer does.
    const std::string line(reinterpret_cast<const char*>(data), size);
    rtc_tm_t tm{};
    if (rec_car_sensor_parse_rmc(line.c_str(), &tm) != 1)
        return 0;
    if (!two_digit(tm.sec) || !two_digit(tm.min) || !two_digit(tm.hour) || !two_digit(tm.mday) ||
        tm.mon < -1 || tm.mon > 98 || tm.year < 2000 || tm.year > 2099 || line.find("$GPRMC") == std::string::npos)
        std::abort();
    if (rtc_check_tm(&tm) != 0)
        return 0;
    const rtc_time_t s = rtc_tm_to_sec(&tm);
    rtc_tm_t back{};
    rtc_sec_to_tm_offset(&s, 0, &back);
    if (back.sec != tm.sec || back.min != tm.min || back.hour != tm.hour || back.mday != tm.mday ||
        back.mon != tm.mon || back.year != tm.year)
        std::abort();
    return 0;
}
