// The digital-zoom scan: a factory test that walks a zoom table one step a start, zooming,
// recording or capturing at each step and counting what the VDSP frame-rate and A/V-sync
// monitors report. Its progress lives in files on the card, so a step that hangs the DSP is
// found as hung at the next start and the test goes on with the next step.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "src/iav/dsp_enc_cmds.h"

// One table step (26 bytes on the card, little-endian).
inline constexpr unsigned DZSCAN_STEP_SIZE = 26;
struct dzoom_step_t {
    uint16_t ratio, cap_w, cap_h, start_x, start_y;
    uint8_t bayer;
    uint16_t col_start, row_start, col_size, row_size, blank_h, blank_v;
    uint8_t binning, status, spare;
};
dzoom_step_t dzscan_step_from_bytes(std::span<const uint8_t, DZSCAN_STEP_SIZE> b);
void dzscan_step_to_bytes(const dzoom_step_t& s, std::span<uint8_t, DZSCAN_STEP_SIZE> b);

// The media types each step clears from the card before it runs.
inline constexpr uint32_t DZSCAN_MEDIA_MOVIE = 2, DZSCAN_MEDIA_PICTURE = 0;

// The most steps a table may hold; files that claim more are refused.
inline constexpr unsigned DZSCAN_MAX_STEPS = 255;

// Step status values.
enum : uint8_t {
    DZS_UNTESTED = 0,
    DZS_ZOOM_RUN = 1, DZS_ZOOM_PASS = 2, DZS_ZOOM_FAIL = 3, DZS_ZOOM_HANG = 4,
    DZS_REC_RUN = 5, DZS_REC_PASS = 6, DZS_REC_FAIL = 7, DZS_REC_HANG = 8,
    DZS_VCAP_RUN = 9, DZS_VCAP_PASS = 10, DZS_VCAP_HANG = 11,
    DZS_STILL_RUN = 12, DZS_STILL_PASS = 13, DZS_STILL_HANG = 14,
    DZS_UCODE_ASSERT = 15,
};
// A running status found at start becomes its hang status; anything else stays.
uint8_t dzscan_recovered(uint8_t status);

// The status file: header and one byte a step.
struct dzscan_status_t {
    uint16_t numsteps = 0, cur = 0;
    std::array<uint8_t, DZSCAN_MAX_STEPS> status{};
};
// The status file's bytes; -1 for a file cut short, more steps than the bound, or a current step
// past numsteps.
int dzscan_parse_status(std::span<const uint8_t> file, dzscan_status_t* out);
// The table file's bytes for numsteps steps; -1 when it is shorter.
int dzscan_parse_table(std::span<const uint8_t> file, unsigned numsteps, std::span<dzoom_step_t> out);

// The statistics file: one frame-rate error count and one dropped-sample count a step, plus one.
struct dzscan_stats_t {
    std::array<uint16_t, DZSCAN_MAX_STEPS + 1> fr_err{};
    std::array<uint32_t, DZSCAN_MAX_STEPS + 1> dropped{};
};
int dzscan_parse_stats(std::span<const uint8_t> file, unsigned numsteps, dzscan_stats_t* out);

// The result table as C source; mode 20 adds each step's counts.
std::string dzscan_c_table(std::span<const dzoom_step_t> steps, std::span<const uint8_t> status,
                           const dzscan_stats_t& stats, uint8_t vin);
// The video preprocessing information, one "name:value" line a field.
std::string dzscan_preproc_text(const dsp_video_preproc_t& pp);

// The test's counters and the monitors' switches.
struct dzscan_counters_t {
    uint8_t test_mode;
    uint32_t other_err, vin_err, vdsp_lost, vdsp_late_early, av_offsync, dropped;
    uint8_t frmon_on, avsync_on;
    uint32_t frmon_handle, avsync_handle;
};
dzscan_counters_t& dzscan_counters();

void vdsp_monitor_callback(uint32_t event);
void avsync_monitor_callback(uint32_t dropped);
int img_frmon_switch(uint8_t on);
int img_avsync_mon_switch(uint8_t on);

// The display output a scan runs on, by its lcd byte (bit 4 chooses the recorder's output and is
// not part of it): the device and its mode, the aspect, and the OSD window of the 4:3 video-input
// modes (8 to 11) on it. nullptr for an output the camera has not got.
struct dzscan_display_t {
    uint8_t lcd;
    int32_t device;
    uint32_t mode;
    int32_t aspect;
    uint16_t osd_x, osd_y, osd_w, osd_h;
};
const dzscan_display_t* dzscan_display(uint8_t lcd);
// The video-input modes whose picture is 4:3 and takes its OSD window on a 16:9 output.
inline constexpr uint8_t DZSCAN_OSD_MODE_FIRST = 8, DZSCAN_OSD_MODE_LAST = 11;

// What the test asks of the recorder, the display and the chip. The camera's table drives the
// real ones; a test may put its own in place to stand for the DSP and the reset.
struct dzscan_ops_t {
    void (*watchdog)(uint32_t ms);                  // 0: off
    void (*register_monitors)();
    // The table under test in the sensor's place for the mode; -1 for an unknown mode or a table
    // the sensor cannot take. restore_mode puts the sensor's own tables back.
    int (*setup_mode)(uint8_t vin, uint8_t lcd, std::span<const dzoom_step_t> table);
    void (*restore_mode)();
    void (*clear_media)();
    int (*zoom_step)(uint16_t step);
    int (*record)(bool on);
    uint32_t (*dsp_assert)();
    int (*capture)(bool still, const dzoom_step_t& step);
    uint8_t (*pipeline_kind)();
    int (*preproc)(dsp_video_preproc_t* out);
    void (*reset)();                                // does not come back on the camera
};
const dzscan_ops_t* dzscan_set_ops(const dzscan_ops_t* ops); // nullptr: the camera's; returns the old

// Runs the test from the files on drive d: 0 when it ran to its end, 1 when it asked for the
// reset between steps (the camera does not come back from that), -1 for missing or bad files.
int img_dzoom_scan_test(uint8_t vin, uint8_t lcd, uint8_t source);
