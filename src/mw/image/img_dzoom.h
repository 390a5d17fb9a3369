// The digital zoom engine: a zoom request walks the sensor driver's zoom table one index a stage
// step, each step passing through four stages on successive frames (DSP window, a waiting stage,
// video-input window, sensor readout) so that the DSP, the video input and the sensor change in
// that order between frames. 3A is off while it runs and comes back three frames after the
// sensor stage's last step.
#pragma once

#include <array>
#include <cstdint>

// One zoom table entry as the engine reads it (26 bytes in the sensor driver's layout).
inline constexpr unsigned IMG_DZOOM_ENTRY_SIZE = 26;
struct img_dzoom_entry_t {
    uint16_t pair;                        // passed on to the stabiliser
    uint16_t width, height, x, y;         // the video-input window
    uint8_t dsp_zoom;                     // stored in the image state
    uint16_t still_x, still_y, still_w, still_h; // the still capture's window
    uint8_t binning;                      // binning shift
    uint8_t readout;                      // sensor readout mode
};

// The 8-byte request of message 0x3f.
inline constexpr unsigned IMG_DZOOM_REQUEST_SIZE = 8;
inline constexpr uint8_t IMG_DZOOM_IN = 0, IMG_DZOOM_OUT = 1;
struct img_dzoom_request_t {
    uint8_t direction;
    uint8_t unused;
    uint16_t speed;
    uint32_t distance; // table indices; the low 16 bits count
};
static_assert(sizeof(img_dzoom_request_t) == IMG_DZOOM_REQUEST_SIZE);

// Events the engine tells the application.
inline constexpr uint32_t IMG_DZOOM_EVT_STEP = 0xba00800cu;    // a step (and a zoom leaving index 0)
inline constexpr uint32_t IMG_DZOOM_EVT_AT_ZERO = 0xba00800bu; // a zoom came back to index 0
inline constexpr uint32_t IMG_DZOOM_HMSG_END = 0x40080006u;    // 3A back after a zoom

int img_dzoom_init();
int img_dzoom_start(const img_dzoom_request_t* q);
int img_dzoom_stop();
int img_dzoom_reset();
void img_dzoom_frame_step();
int img_3a_recovery();
void img_dzoom_setup_mode();
int img_dzoom_get_pair(uint8_t out[8]);
// kind 4: the still table's entry of the current index; -1 without a place to write.
int img_dzoom_get_entry(uint8_t kind, uint8_t out[IMG_DZOOM_ENTRY_SIZE]);
int img_dzoom_test_step(uint16_t distance);
uint8_t img_dzoom_used();
uint8_t img_dzoom_sensor_id();
// The entry of an index of the current table (index clamped into the table).
img_dzoom_entry_t img_dzoom_entry(int index);
// The entry in its 26-byte layout.
void img_dzoom_entry_bytes(const img_dzoom_entry_t& e, uint8_t out[IMG_DZOOM_ENTRY_SIZE]);
// The zoom-end flag (bit 0: the zoom has ended and 3A is back), 0 before init.
int img_dzoom_end_flag();
// Zoom speed index 0 to 4.
uint8_t img_dzoom_speed();

// What the engine did, for the shell and the tests: events told (newest last, at most 16) and
// the frames of each stage's steps in the current zoom.
struct img_dzoom_trace_t {
    std::array<uint32_t, 16> events;
    uint8_t event_count;
    std::array<std::array<uint16_t, 48>, 4> step_frames; // by stage, the zoom's frame of each step
    std::array<uint8_t, 4> steps;
};
const img_dzoom_trace_t& img_dzoom_trace();
void img_dzoom_reset_state(); // power-on state (the image manager's reset)
