/*
 * Turns GPS sentences and accelerometer samples into log lines. The start routine clears the parse
 * state before it registers the GPS callback, then creates the task that samples the sensor. The
 * two paths share no data here: the callback alone works on the parse state after start-up, and
 * the sampling keeps its values in locals.
 */
#include "src/comsvc/bsp/bsp_event_log.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/gsensor/dmtard07.h"

namespace {

constexpr PRI GSENSOR_TASK_PRI = 110;
constexpr SIZE GSENSOR_TASK_STACK = 1024;

nmea_state_t gps_state;

void gsensor_task(VP_INT)
{
    for (;;) {
        bsp_gsensor_check();
        // The delay follows the check, so the real period is 50 ms plus the time the check takes.
        dly_tsk(BSP_GSENSOR_PERIOD_MS);
    }
}

} // namespace

void bsp_gps_line(const char* line, int)
{
    // A fresh parse state for each cycle, as the manager's readers get one.
    if (std::strstr(line, "RMC") == line + 3)
        nmea_state_init(&gps_state);
    const uint32_t mask = nmea_parse(line, &gps_state);
    // In "$GPRMC" the type begins at offset 3, after the dollar sign and the two-letter talker.
    // Other types, such as GGA, also carry time and position and would log the same fix again.
    if ((mask & NMEA_TIME) && (mask & NMEA_LATLON) && std::strstr(line, "RMC") == line + 3) {
        const gps_fix_t& f = gps_state.data.fix;
        printk("GPS fix: time %.0f lat %.5f lon %.5f speed %.1f m/s track %.1f", f.time, f.lat, f.lon, f.speed,
               f.track);
    } else if (mask & NMEA_ERROR) {
        printk("GPS: sentence refused (%.6s)", line);
    }
}

int bsp_gsensor_check()
{
    float g = 0, x = 0, y = 0, z = 0, t = 0;
    if (dmtard07_triax_sen_sense(&g, &x, &y, &z, &t) != 0)
        return -1;
    // Exactly 0.5 g is still no shock.
    if (g <= BSP_SHOCK_THRESHOLD_G)
        return 0;
    printk("G-sensor motion event: %.2f g (x %.2f y %.2f z %.2f)", g, x, y, z);
    return 1;
}

void bsp_event_log_start()
{
    nmea_state_init(&gps_state);
    gps_mgr_set_callback(0, bsp_gps_line);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = gsensor_task,
                      .itskpri = GSENSOR_TASK_PRI, .stksz = GSENSOR_TASK_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id > 0)
        set_task_name(id, "gsensor_task");
}
