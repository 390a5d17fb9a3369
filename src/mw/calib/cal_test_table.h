// The board's site table as the camera's start-up hands it over (version 1, sites 1 to 10 on), for
// tests that start the calibration store.
#pragma once

#include <array>

#include "src/mw/calib/cal.h"

inline std::array<cal_site_entry_t, CAL_SITES> cal_test_board_table()
{
    std::array<cal_site_entry_t, CAL_SITES> table{};
    for (unsigned s = 1; s <= CAL_SITE_BLC; ++s) {
        table[s] = cal_site_table_entry(s);
        table[s].version = 1;
    }
    return table;
}
