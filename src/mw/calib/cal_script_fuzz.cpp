// The calibration script as it comes from a card: every line of it cut into tokens and parsed.
#include <cstdlib>
#include <cstring>

#include "src/mw/calib/cal.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(cal_script)
{
    cal_stream_attach_memory(reinterpret_cast<const char*>(data), size);
    // Each line takes at least one character, and the stream starts over at its end.
    for (size_t line = 0; line <= size; ++line) {
        const int n = cal_read_line_tokens(4);
        if (n == 0)
            break;
        if (n < 0 || n > 16)
            std::abort();
        for (int i = 0; i < n; ++i)
            if (std::strlen(cal_token(unsigned(i))) > 19)
                std::abort();
        uint8_t code = 0;
        uint16_t params[CAL_PARAMS] = {};
        if (cal_parse_command(&code, params) == 0 && code > CAL_SITE_TILT && code != CAL_CMD_STATUS &&
            code != CAL_CMD_RESET)
            std::abort();
        if (code == CAL_CMD_STATUS || code == CAL_CMD_RESET)
            if (params[0] > CAL_SITE_TILT)
                std::abort();
    }
    cal_stream_attach_memory(nullptr, 0);
    return 0;
}
