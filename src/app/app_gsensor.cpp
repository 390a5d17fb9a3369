// The G-sensor handler of the car recorder. It is the sensor's one reader: the chip latches a
// shock into the next sample only, so a second reader would take shocks away from it.
#include <cstring>

#include "src/app/app_gps.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/app/app_sensor_lock.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gsensor/dmtard07.h"

namespace {

// The record button's message, which starts a recording.
constexpr hmsg_t HMSG_GSENSOR_RECORD = HMSG_USER_RECORD_BUTTON;

// Zeroes the four g values under the semaphore, so a reader never gets a half-cleared sample.
// gs_temp is left as it was. Without the lock nothing is written.
void clear_held_sample(rec_car_sensor_gps_t& c, int16_t sem)
{
    const sensor_lock lock(sem);
    if (lock.held())
        c.gs_a = c.gs_x = c.gs_y = c.gs_z = 0;
}

} // namespace

// One tick runs the countdowns first, then reads the sensor. A shock in the tick where the hold
// expires is therefore stored after the clearing and not wiped by it.
void handler_on_dmtard07_event(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        printk("handler_on_dmtard07_event(): TIMER_UNREGISTER.");
        return;
    }
    rec_car_sensor_sync_t& s = rec_car_sensor_sync();
    rec_car_sensor_gps_t& c = rec_car_sensor_gps();
    const app_pref_t& p = *app_pref_live();
    ++c.gs_ticks;
    // Counts down before the shock check below sets it, so a delay of 10 set in tick 0 posts the
    // request in tick 10, one second later.
    if (c.emg_delay != 0 && --c.emg_delay == 0) {
        app_set_backlight_seen(0); // the posted key is no wake-up press
        hmsg_snd(HMSG_USER_EMERGENCY_BUTTON);
    }
    if (s.gsensor_hold != 0 && --s.gsensor_hold == 0) {
        clear_held_sample(c, s.gsensor_sem);
        // Reloading keeps the count running, so the sample is cleared again every 50 ticks without
        // a shock.
        s.gsensor_hold = GSENSOR_HOLD_TICKS;
    }
    float a = 0, x = 0, y = 0, z = 0, t = 0;
    const bool read = dmtard07_triax_sen_sense(&a, &x, &y, &z, &t) == 0;
    // Recomputed ahead of the comparison, so the fifth tick already uses the new value: level 3
    // gives 3 * 0.66 = 1.98 g.
    if (c.gs_ticks % GSENSOR_LEVEL_EVERY == 0)
        s.gsensor_threshold = p.gsensor_level ? float(p.gsensor_level) * GSENSOR_G_PER_LEVEL : GSENSOR_THRESHOLD_OFF;
    if (read) {
        // Level 0 is tested directly, so switching the sensor off works at once, without waiting
        // for the next recomputation.
        if (p.gsensor_level != 0 && a > s.gsensor_threshold) {
            printk("handler_on_dmtard07_event(), couter = %06d [a= %.3f][prev= %.3f], x = %.3f, y = %.3f, z = %.3f, "
                   "t = %.2f, threshold = %.3f",
                   int(c.gs_ticks), double(a), double(c.gs_prev_a), double(x), double(y), double(z), double(t),
                   double(s.gsensor_threshold));
            app_set_backlight_seen(0);
            if (rec_car_sensor_is_recording()) {
                hmsg_snd(HMSG_USER_EMERGENCY_BUTTON);
            } else {
                hmsg_snd(HMSG_GSENSOR_RECORD);
                c.emg_delay = GSENSOR_EMERGENCY_DELAY;
            }
            {
                // The messages are already posted here; failing to get the lock loses only the
                // stored sample.
                const sensor_lock lock(s.gsensor_sem);
                if (lock.held()) {
                    c.gs_a = a, c.gs_x = x, c.gs_y = y, c.gs_z = z;
                    c.gs_temp = int32_t(t);
                }
            }
            // Each new shock restarts the full 50 ticks.
            s.gsensor_hold = GSENSOR_HOLD_TICKS;
        }
        c.gs_prev_a = a;
    } else {
        {
            const sensor_lock lock(s.gsensor_sem);
            if (lock.held())
                c.gs_temp = int32_t(t);
        }
        c.gs_prev_a = 0;
    }
    if (c.gs_ticks % GSENSOR_TEMP_EVERY == 0)
        printk("%s(): temperature: %.2f degrees. (threshold %d `C)", "handler_on_dmtard07_event", double(t),
               int(p.temp_threshold));
}

int32_t rec_car_sensor_get_gsensor(float* a, float* x, float* y, float* z, float* temperature)
{
    // These zeros are what the caller gets when the lock is not held.
    float v[5] = {};
    {
        const rec_car_sensor_gps_t& c = rec_car_sensor_gps();
        const sensor_lock lock(rec_car_sensor_sync().gsensor_sem);
        if (lock.held()) {
            v[0] = c.gs_a, v[1] = c.gs_x, v[2] = c.gs_y, v[3] = c.gs_z;
            v[4] = float(c.gs_temp);
        }
    }
    float* out[5] = {a, x, y, z, temperature};
    // Null pointers are skipped, so a caller can ask for some values only.
    for (int i = 0; i < 5; ++i)
        if (out[i])
            *out[i] = v[i];
    return 0;
}
