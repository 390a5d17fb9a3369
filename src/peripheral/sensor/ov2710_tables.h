// The sensor driver's constant tables.
#pragma once

#include <array>
#include <cstdint>

#include "src/peripheral/sensor/ov2710.h"

inline constexpr unsigned OV2710_COLUMN_ROWS = 39; // 34 rows and five empty ones
inline constexpr unsigned OV2710_SLOT_CALIB_CAPTURE = 22;
inline constexpr unsigned OV2710_SLOT_CALIB_MODE8 = 26;
inline constexpr unsigned OV2710_SLOT_CALIB_MODE9 = 30;
inline constexpr unsigned OV2710_SLOT_RAW = 34;

// Column n, counted from 1, is value[n - 1] in each row. A row whose reg is 0 is empty and gets
// skipped, as the test's column_trace does.
struct ov2710_column_row_t {
    uint16_t reg;
    uint8_t value[OV2710_COLUMNS];
};

const std::array<ov2710_column_row_t, OV2710_COLUMN_ROWS>& ov2710_column_rows();
const std::array<ov2710_zoom_table_t, OV2710_ZOOM_TABLES>& ov2710_zoom_tables();
// Returned by value, so a caller can change its copy freely.
std::array<ov2710_mode_rec_t, OV2710_SLOTS> ov2710_initial_modes();
