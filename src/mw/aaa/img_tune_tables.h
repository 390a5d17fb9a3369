// The records the image tuning command reads and writes through the image pipeline: the AE line
// tables (the AE state block the 3A code fills), the white-balance adjust record and where the
// slow-shutter switch sits in the AE table configuration.
#pragma once

#include <cstddef>
#include <cstdint>

// The AE state block (sensor image command 0xb6000875): the AGC index with the sensor-gain and
// digital-gain tables by AGC index, the shutter index with the shutter-value table, the iris index
// with the iris table. The lengths are the ones "-ae manual" prints and bounds its index by.
inline constexpr size_t AE_LINE_AGC_LEN = 64, AE_LINE_SHUTTER_LEN = 512, AE_LINE_APERTURE_LEN = 3;
struct ae_line_tables_t {
    uint16_t agc_index;
    uint16_t sensor_gain[AE_LINE_AGC_LEN]; // Q10
    uint16_t dgain[AE_LINE_AGC_LEN];       // Q10
    uint16_t shutter_index;
    uint16_t shutter[AE_LINE_SHUTTER_LEN];
    uint16_t iris_index;
    uint16_t iris[AE_LINE_APERTURE_LEN];
};
static_assert(sizeof(ae_line_tables_t) == 1292);

// One AGC line as "-ae manual agc i" prints it: the total gain in dB and as an ISO number, and
// the two gains it is made of.
struct ae_line_agc_t {
    int db, iso, agc, dgain;
};
// i must be below AE_LINE_AGC_LEN.
ae_line_agc_t ae_line_agc(const ae_line_tables_t& t, unsigned i);

// The control byte of the AE table configuration that switches slow shutter (the night scene).
inline constexpr unsigned AE_CFG_SLOWSHUTTER = 0;

// The white-balance adjust record (commands 0xb6000869 and 0xb600086a): low and high
// colour-temperature target R, G, B, then low and high reference R, G, B.
inline constexpr unsigned WB_ADJ_TARGET = 0, WB_ADJ_REFERENCE = 6;
struct wb_adjust_t {
    uint16_t v[12];
};
static_assert(sizeof(wb_adjust_t) == 24);

// The anti-flicker algorithm the "-flicker" option chose last (0, 1 or 2).
uint8_t img_tune_flicker_algo();
