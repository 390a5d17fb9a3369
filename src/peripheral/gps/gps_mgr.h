// GPS device manager: one way for the rest of the firmware to list, open, close and read GPS
// receivers. A receiver driver fills a driver record with its name and operations and registers
// it; callers address the receiver by the manager index the registration returned.
#pragma once

#include <cstdint>

#include "src/peripheral/gps/nmea.h"

inline constexpr int GPS_NAME_LEN = 40;
inline constexpr int GPS_RAW_DATA_SIZE = 160; // what gps_mgr_get_raw_data's buffer must hold

// Manager results.
inline constexpr int GPS_ERR_NO_OP = -1;
inline constexpr int GPS_ERR_INDEX = -2;
inline constexpr int GPS_ERR_NO_CALLBACK = -4;
inline constexpr int GPS_ERR_CALLBACK_SET = -8;
inline constexpr int GPS_ERR_CALLBACK_NONE = -9;
inline constexpr int GPS_ERR_NO_MEMORY = -10;

inline constexpr uint32_t GPS_STATE_OFF = 0;
inline constexpr uint32_t GPS_STATE_ON = 1;
inline constexpr uint32_t GPS_STATE_SUSPENDED = 2;

struct gps_drv_t;
using gps_op_t = int (*)(gps_drv_t* drv);

struct gps_drv_t {
    char name[GPS_NAME_LEN];
    uint32_t type;
    uint32_t reserved;
    uint32_t state;
    uint32_t period; // report period, ms
    gps_op_t open;
    gps_op_t power_on;
    gps_op_t suspend;
    gps_op_t resume;
    gps_op_t power_off;
    gps_op_t probe;
    int (*set_update_rate)(gps_drv_t* drv, int rate);
    int (*get_data)(gps_drv_t* drv, char* buffer);
};

struct gps_list_node_t {
    char name[GPS_NAME_LEN];
    uint32_t type;
    uint32_t period;
    gps_list_node_t* next;
};

// Called with a received line and its length including the terminating NUL.
using gps_data_cb = void (*)(const char* line, int length);

// A driver's registration function: registers its record, returns the manager index (or < 0).
using gps_register_fn = int (*)();

int gps_mgr_init();
int gps_mgr_probe_all();
gps_list_node_t* gps_mgr_get_list();
int gps_mgr_open(const char* name);
int gps_mgr_close(int index);
int gps_mgr_suspend(int index);
int gps_mgr_resume(int index);
int gps_mgr_set_update_rate(int index, int rate);
int gps_mgr_get_raw_data(int index, char* buffer);
int gps_mgr_get_data(int index, gps_data_t* out);
int gps_mgr_register(const gps_drv_t* drv);
int gps_mgr_set_callback(int index, gps_data_cb cb);
int gps_mgr_clear_callback(int index);
int gps_mgr_deliver(int index, const char* line, int length);
int gps_mgr_clear(int index);

// The driver registration list (null-terminated).
const gps_register_fn* gps_driver_list();

// Driver "GPS_PROGIN_SR92_DRIVER".
inline constexpr const char* GPS_PROGIN_NAME = "GPS_PROGIN_SR92_DRIVER";
inline constexpr int GPS_PROGIN_SLOT_SIZE = 80;
inline constexpr int GPS_PROGIN_LINE_MAX = 99; // characters held before a line restarts
inline constexpr uint32_t GPS_BAUD = 9600;
int gps_progin_register();
// The receiving task's body for one character (the task loops over uart_getc).
void gps_progin_receive(int c);
