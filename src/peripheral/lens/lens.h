// The lens-driver interface of the image pipeline. The board's lens has a fixed focus, focal
// length and aperture and no mechanical shutter: its status queries fill constant values, motor
// and calibration operations are not supported (-1); only the shutter delay is stored. A driver
// for a lens with motors can be installed in its place.
#pragma once

#include <cstdint>
#include <span>

struct lens_info_t {
    uint8_t lens_cap;
    uint8_t flash;
    uint8_t zoom_ratio;
    uint8_t lens_id;
    uint16_t focal_min;
    uint16_t focal_max;
    uint32_t zoom_range;
    uint32_t zoom_pi;
    uint32_t zoom_wide;
    uint32_t zoom_tele;
    uint32_t focus_range;
    uint32_t focus_pi;
    uint32_t focus_inf;
    uint32_t focus_upend;
    uint16_t iris_range;
    uint16_t iris_open;
    uint16_t iris_smallest;
    uint16_t iris_double;
    uint16_t fno_max;
    uint16_t fno_min;
    uint16_t aperture;
    uint16_t zoom_speed;
    uint16_t focus_speed;
    uint16_t zoom_ustep;
    uint16_t focus_ustep;
    uint16_t mshutter_delay;
    // The exposure (µs) above which a still closes the mechanical shutter; 0: the lens has none.
    uint16_t mshutter_threshold;
};

struct lens_zoom_status_t {
    uint16_t focal_length;
    uint32_t curr_point;
    uint16_t curr_speed;
    uint16_t motor_status;
    uint8_t pi_level;
};

struct lens_focus_status_t {
    uint32_t curr_point;
    uint32_t far_point;
    uint32_t near_point;
    uint32_t mid_point;
    uint32_t macro_point;
    uint16_t curr_speed;
    uint16_t motor_status;
    uint8_t pi_level;
};

struct lens_iris_status_t {
    uint16_t curr_point;
    uint16_t reserved;
    uint16_t motor_status;
    uint16_t fno;
    uint16_t aperture;
};

inline constexpr int LENS_NOT_SUPPORTED = -1;

// The driver of a lens with motors, when one is installed: the calls below then go to its
// operations (a null slot answers as the fixed lens does). Without one the lens is the board's
// fixed lens. Focus positions grow towards the near end, zoom positions towards tele.
struct lens_driver_t {
    void (*get_info)(lens_info_t* info);
    int (*get_zoom_status)(lens_zoom_status_t* status);
    int (*get_focus_status)(lens_focus_status_t* status);
    int (*init)();
    int (*park)();
    int (*zoom_move)(int steps, int speed);  // signed: towards tele when positive
    int (*focus_move)(int steps, int speed); // signed: towards near when positive
    int (*zoom_stop)();
    int (*focus_stop)();
    int (*zoom_to)(int point, int speed);
    int (*focus_to)(int point, int speed);
    int (*zoom_home)();
    int (*focus_home)();
    int (*get_reading)(int kind, std::span<int32_t> value);
    int (*focus_table_entry)(int curve, int zoom);
    int (*shutter)(int close); // the mechanical shutter: 1 close, 0 open
};
// nullptr: back to the fixed lens.
void lens_install_driver(const lens_driver_t* driver);

void lens_get_info(lens_info_t* info);
int lens_get_zoom_status(lens_zoom_status_t* status);
int lens_get_focus_status(lens_focus_status_t* status);
int lens_get_iris_status(lens_iris_status_t* status);
int lens_set_mshutter_delay(uint16_t delay);

int lens_init();
int lens_park();
int lens_zoom_in(int steps, int speed);
int lens_zoom_out(int steps, int speed);
int lens_focus_far(int steps, int speed);
int lens_focus_near(int steps, int speed);
int lens_set_iris(int index);
int lens_shutter(int close); // the mechanical shutter: 1 close, 0 open; -1 without one
// Motor, position and calibration operations of the interface; a fixed lens has none.
int lens_zoom_stop();
int lens_focus_stop();
int lens_zoom_to(int point, int speed);
int lens_focus_to(int point, int speed);
int lens_zoom_home();
int lens_focus_home();
int lens_iris_home();
int lens_zoom_calib();
int lens_focus_calib();
int lens_iris_calib();
int lens_shutter_calib();
int lens_mshutter_open();
int lens_mshutter_close();
int lens_standby(int on);
int lens_set_zoom_speed(int speed);
int lens_set_focus_speed(int speed);
int lens_focus_pos_check(int point);
// A reading of a zoom lens module's driver: value[0] carries the zoom position in for the
// position-dependent kinds and the reading out; a list reading fills value in turn (at most its
// size). Kinds: 12 stored zoom offset, 13 number of calibration zoom points, 14 their zoom
// positions, 15 F-number, 18 start focus position, 34 and 35 nominal in-focus position (focus
// units). -1 where the lens has no such reading (the fixed lens has none).
// 36: the focus position of a subject at 2 metres at the zoom position (the driver's distance table).
inline constexpr int LENS_READ_FOCUS_2M = 36;
inline constexpr int LENS_READ_ZOOM_OFFSET = 12, LENS_READ_CAL_POINTS = 13, LENS_READ_CAL_ZOOMS = 14,
                     LENS_READ_FNO = 15, LENS_READ_START_FOCUS = 18, LENS_READ_NOMINAL_T12 = 34,
                     LENS_READ_NOMINAL_T11 = 35;
int lens_get_reading(int kind, std::span<int32_t> value);
// The driver's focus table: a set of focus curves over the zoom position, one for each subject
// distance, nearest first or farthest first as the lens has them; a curve's focus position at a
// zoom position, or LENS_FOCUS_CURVE_END where that curve (or any curve past the table's) has
// ended. The fixed lens has no curves.
inline constexpr int LENS_FOCUS_CURVE_END = 32765;
int lens_get_focus_table_entry(int curve, int zoom);
// Hooks that hand back their argument.
int lens_focus_pi(int value);
int lens_zoom_pi(int value);
int lens_focus_adjust(int value);
int lens_zoom_adjust(int value);
int lens_iris_adjust(int value);
// The status check of the calibration: always ready.
int lens_calib_check();
// Stored calibration data handed to the driver at start-up (type 0 focus, 1 iris, 2 mechanical
// shutter; count and the data that follows it). The fixed lens has nothing to calibrate: 0.
int lens_set_cal_data(int type, uint16_t count, const uint8_t* data, uint32_t size);
