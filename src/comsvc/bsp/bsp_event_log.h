// What the car recorder will act on, logged by the board until the recorder runs: each GPS fix
// the receiver reports (through the GPS manager's data callback) and each G-sensor shock (the
// sensor sampled every 50 ms from a task, as the recorder's G-sensor timer does).
#pragma once

inline constexpr float BSP_SHOCK_THRESHOLD_G = 0.5f;
inline constexpr unsigned BSP_GSENSOR_PERIOD_MS = 50;

// Registers the GPS callback on manager index 0 and starts the sampling task.
void bsp_event_log_start();
// One sample: prints and returns 1 for a shock above the threshold, 0 otherwise, -1 without a
// valid sample.
int bsp_gsensor_check();
// The GPS manager's data callback.
void bsp_gps_line(const char* line, int length);
