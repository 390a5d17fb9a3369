// The lens calibrations' front (sensor command 0xb60008a9): by the lens type, the calibration
// that type has, or "not supported" in the request's result byte. The board's fixed lens has none.
#pragma once

#include <cstdint>

// A calibration request: the area the result goes to and its size; its first byte is the result
// (2: not supported by this lens). The area's address is a host pointer in this build.
struct lens_cal_request_t {
    uint16_t size;
    uint8_t* area;
    uint16_t result_len; // written by the calibration: the bytes of the area it filled
};
inline constexpr uint8_t LENS_CAL_NOT_SUPPORTED = 2;

// The mean focus value of the frame's AF statistics (the tile sums over columns x rows); 0 without
// statistics or tiles.
int lens_cal_avg_fv();
// Where lens_cal_avg_fv takes the AF statistics from: the image pipeline's (img_get_af_stat), or a
// test's in its place (nullptr: the pipeline's again).
struct img_af_stat_t;
void lens_cal_set_af_source(int (*source)(img_af_stat_t* out));
// The waits of the calibrations' motor moves, polling the motors' status every 2 ms. A motor
// that never gets there (a move the lens refused, a stalled motor) ends the wait after
// LENS_CAL_MOVE_LIMIT_MS with -1; 0 otherwise.
inline constexpr int LENS_CAL_MOVE_LIMIT_MS = 5000;
// 100 ms, then until neither motor is busy.
int lens_cal_wait_motors_idle();
// Until the zoom (focus) has left `old` and its motor is idle.
int lens_cal_wait_zoom_moved(uint32_t old);
int lens_cal_wait_focus_moved(uint32_t old);
// The end of a calibration: the motors stopped, and after a failure the lens parked (both groups
// home) so that the camera starts again from a known place.
void lens_cal_finish(int rval);
// Where the focus and zoom motors stand now.
int32_t lens_cal_focus_pos();
int32_t lens_cal_zoom_pos();
// The count of a hill climb over focus values: a value above the maximum is a rise and the new
// peak, values below it count as consecutive falls, an equal one ends a run of falls.
struct lens_cal_hill_t {
    int max = -1, rises = 0, falls = 0;
    int32_t peak = 0;
    // True when fv is a new maximum.
    bool add(int fv, int32_t pos)
    {
        if (fv > max) {
            ++rises;
            max = fv;
            peak = pos;
            falls = 0;
            return true;
        }
        falls = fv < max ? falls + 1 : 0;
        return false;
    }
};
// type: the calibration asked for (1 focus curve, 2 single-point check, 3 mechanical shutter).
// -1 with result byte 2 for a type the lens has no calibration for; -1 without writing anything
// for a request without an area.
int lens_cal_dispatch(uint8_t type, const lens_cal_request_t* req);
