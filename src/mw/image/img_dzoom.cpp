// The digital zoom engine. Start, stop and reset run in the "Image Manager" task; the frame step
// and the 3A recovery in the "Digital Zoom" task, once per frame. The two share the records
// without a lock: a stop only moves the target and sets a flag, which the stages read at their
// next step.
#include "src/mw/image/img_dzoom.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"
#include "sim/kernel/itron.h"

namespace {

constexpr mw_cmd_t REC_ZOOM_BINNING = 0xba002046u;
constexpr mw_cmd_t REC_ZOOM_STEP_DONE = 0xba00202fu;
constexpr uint32_t SENSOR_READOUT_CHANGE = 0x30002;
// img_3a_recovery compares for equality with this distance, so it has to be called on exactly the
// third frame after the one it noted.
constexpr unsigned RECOVERY_FRAMES = 3;
constexpr uint8_t DEFAULT_SPEED = 2;
constexpr uint8_t SPEEDS = 5;

// The order is the order in which stages join a zoom. STAGE_SENSOR has to stay last: its
// completion closes the zoom, and ctrl.index follows it.
enum stage_id : uint8_t { STAGE_DSP, STAGE_WAIT, STAGE_VIN, STAGE_SENSOR, STAGES };
enum stage_state : uint8_t { STAGE_IDLE, STAGE_STEPPING, STAGE_DONE };

// Frames a stage waits after a step, by (readout changed on the previous step, on this one) and
// the speed index.
constexpr uint8_t DELAYS[4][SPEEDS] = {
    {0, 1, 2, 3, 4}, // no, no
    {0, 0, 0, 2, 2}, // no, yes
    {2, 3, 4, 5, 6}, // yes, no
    {2, 2, 2, 3, 4}, // yes, yes
};

// The sensors whose drivers give zoom tables the stages can walk.
constexpr uint8_t ZOOM_SENSORS[] = {4, 6, 7, 8, 11, 13, 16, 17, 18, 23, 27, 28, 31, 32};

struct stage_t {
    uint8_t state;
    int16_t index;
};

// stepping covers only the stages' walk, while running lasts until img_3a_recovery has put 3A
// back. The frames between the two, with stepping 0 and running 1, are where the recovery counts.
struct dzoom_ctrl_t {
    uint8_t armed, stepping, direction;
    uint16_t step;
    uint8_t zoom_used;
    // The sensor stage's index, the last to arrive, and the one the next zoom starts from. The
    // published status carries the DSP stage's index instead, which can be ahead during a zoom.
    int16_t index;
    uint16_t target;
    uint16_t frames;
    stage_t stages[STAGES];
    uint8_t running, recovery_pending;
};

// delay counts the frames a stage still skips. prev_changed remembers whether its last step
// changed the readout, which selects the row of DELAYS for the next one.
struct stage_flags_t {
    uint8_t prev_changed, changed;
    uint16_t delay;
};

struct dzoom_state_t {
    uint8_t first_step;
    uint8_t reset_pending, reset_done, stop_requested;
    stage_flags_t flags[STAGES];
    uint8_t sensor_id;
    uint8_t capable;
    uint8_t base_shift;
    uint32_t scale;
    ID end_flag;
    unsigned table; // Z0-Z7
    bool active[STAGES];
    ov2710_dev_info_t dev;
    img_aaa_enables_t work, saved;
    uint32_t pair[2];
    uint32_t recovery_frame;
};

dzoom_ctrl_t ctrl;
dzoom_state_t zs;
// Kept between 0 and 4 by set_speed, since it indexes the columns of DELAYS unchecked.
uint8_t g_speed = 1;
img_dzoom_trace_t g_trace;

void tell_app(uint32_t event)
{
    // The recorder's parameter command reads these two codes as its output selection (first or
    // second video output), so a zoom step must not pass through it: the event is only kept.
    auto& t = g_trace;
    // When the trace is full the oldest event is shifted out, so the newest stays last.
    if (t.event_count == t.events.size()) {
        std::move(t.events.begin() + 1, t.events.end(), t.events.begin());
        --t.event_count;
    }
    t.events[t.event_count++] = event;
}

void publish_status()
{
    img_dzoom_status() = {.zoom_used = ctrl.zoom_used, .running = ctrl.running, .index = ctrl.stages[STAGE_DSP].index};
}

// The last usable index: the driver's limit, but never past the last row of a full table. It reads
// zs.dev, so refresh_device_info has to have run first.
uint16_t max_index() { return uint16_t(std::min<uint32_t>(zs.dev.max_zoom_step, OV2710_ZOOM_STEPS - 1)); }

const ov2710_zoom_table_t* table_of(unsigned z) { return ov2710_zoom_table(z); }

// A missing or empty table gives an all-zero entry. Otherwise an index outside the table takes the
// nearest end row, so -3 reads row 0.
img_dzoom_entry_t entry_of(const ov2710_zoom_table_t* t, int index)
{
    img_dzoom_entry_t e{};
    if (!t || t->rows == 0)
        return e;
    const ov2710_zoom_row_t& r = t->row[std::clamp<int>(index, 0, int(t->rows) - 1)];
    e.pair = r.zoom;
    e.width = r.crop_width;
    e.height = r.crop_height;
    e.x = r.crop_x;
    e.y = r.crop_y;
    e.dsp_zoom = r.flag;
    e.still_x = r.win_x;
    e.still_y = r.win_y;
    e.still_w = r.win_width;
    e.still_h = r.win_height;
    e.binning = r.binning;
    e.readout = r.column;
    return e;
}

// Run before each zoom and at each mode setup, because img_dzoom_entry reads whichever table
// zs.table names at that moment.
void refresh_device_info()
{
    ov2710_get_dev_info(&zs.dev);
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    zs.table = st.zoom_table;
}

void set_tiles_for(const img_dzoom_entry_t& e)
{
    const img_dzoom_entry_t e0 = img_dzoom_entry(0);
    img_set_tiles_for_size(e.width, e.height, e0.width, e0.height);
}

// ---- the stages' own actions ----

void dsp_action(int old_index, int new_index, bool)
{
    const img_dzoom_entry_t e = img_dzoom_entry(new_index);
    mw_recorder_cmd(REC_ZOOM_BINNING, ov2710_binning_to_vin_code(e.binning), 0);
    if (zs.first_step) {
        zs.first_step = 0;
        const int shift = int(zs.base_shift) - int(img_dzoom_entry(old_index).binning);
        zs.scale = shift > 0 ? 1u << shift : 1u;
    }
    // A readout change needs nothing of the DSP interface here: its capture window follows the
    // video input's.
    ov2710_set_zoom_windows(unsigned(new_index), ctrl.direction);
    img_state().dzoom_byte = e.dsp_zoom;
    set_tiles_for(e);
    tell_app(IMG_DZOOM_EVT_STEP);
    mw_recorder_cmd(REC_ZOOM_STEP_DONE, 0, 0);
    // No stabiliser and no bad-pixel map are fitted: nothing to re-apply.
}

void vin_action(int, int new_index, bool readout_changed)
{
    const img_dzoom_entry_t e = img_dzoom_entry(new_index);
    if (readout_changed)
        ov2710_apply_zoom_step(unsigned(new_index));
    // The window is given by its corners, both inclusive: x 100 with width 1280 ends at 1379.
    vin_set_window(e.x, e.y, uint16_t(e.x + e.width - 1), uint16_t(e.y + e.height - 1));
}

// Acts only on a step that changes the readout. The shutter index in force is read back and set
// again before the sensor gets the change command.
void sensor_action(int, int, bool readout_changed)
{
    if (!readout_changed)
        return;
    uint16_t shutter = 0;
    ov2710_get_shutter_index(&shutter);
    ov2710_set_shutter_time(0, shutter);
    ov2710_custom_cmd(SENSOR_READOUT_CHANGE);
}

using stage_action = void (*)(int old_index, int new_index, bool readout_changed);
constexpr stage_action ACTIONS[STAGES] = {dsp_action, [](int, int, bool) {}, vin_action, sensor_action};

void sensor_stage_done()
{
    ctrl.recovery_pending = 1;
    zs.reset_done = 0;
    // A reset or a test step may have raised the step to cover the whole distance at once;
    // ordinary zooms walk one index at a time.
    ctrl.step = 1;
    zs.reset_pending = 0;
    if (ctrl.stages[STAGE_SENSOR].index == 0)
        tell_app(IMG_DZOOM_EVT_AT_ZERO);
}

// One frame of one stage: sit out the delay, move towards the shared target, run the stage's
// action, then choose the next delay. The target is read afresh on each step, which is how a stop
// takes effect in mid-zoom.
void stage_step(unsigned s)
{
    stage_flags_t& f = zs.flags[s];
    stage_t& st = ctrl.stages[s];
    if (f.delay) {
        --f.delay;
        return;
    }
    if (st.state == STAGE_DONE)
        return;
    const int old_index = st.index;
    int new_index = ctrl.direction == IMG_DZOOM_IN ? old_index + ctrl.step : old_index - ctrl.step;
    bool finished = false;
    // Reaching or passing the target lands exactly on it. After a stop at DSP index 5, the DSP
    // stage computes 6 and finishes at 5 without moving, while a stage at 3 still steps through 4
    // to 5.
    if (ctrl.direction == IMG_DZOOM_IN ? new_index >= int(ctrl.target) : new_index <= int(ctrl.target)) {
        new_index = ctrl.target;
        finished = true;
    }
    const bool changed = img_dzoom_entry(old_index).readout != img_dzoom_entry(new_index).readout;
    ACTIONS[s](old_index, new_index, changed);
    // Stored before the completion check below, because sensor_stage_done reads this index to tell
    // whether the zoom came back to 0.
    st.index = int16_t(new_index);
    if (g_trace.steps[s] < g_trace.step_frames[s].size())
        g_trace.step_frames[s][g_trace.steps[s]++] = ctrl.frames;
    // A delay of n puts the next step n + 1 frames later. At speed index 2, an ordinary step waits
    // 2 frames, the step that changes the readout 0, and the ordinary step after it 4: gaps of 3,
    // 1 and 5. prev_changed must be updated only after this lookup.
    f.delay = DELAYS[(f.prev_changed ? 2 : 0) + (changed ? 1 : 0)][g_speed];
    f.prev_changed = changed;
    if (finished) {
        st.state = STAGE_DONE;
        f = stage_flags_t{};
        if (s == STAGE_SENSOR)
            sensor_stage_done();
    } else {
        st.state = STAGE_STEPPING;
    }
}

bool zoom_capable(uint8_t id) { return std::find(std::begin(ZOOM_SENSORS), std::end(ZOOM_SENSORS), id) != std::end(ZOOM_SENSORS); }

// A zoom over distance in direction at speed index speed (the start without its request checks).
void begin_zoom(uint8_t direction, int distance)
{
    ctrl.armed = 1;
    ctrl.zoom_used = 1;
    ctrl.direction = direction;
    const int index = ctrl.index;
    // A direction that is neither in nor out keeps the target at the index and so goes nowhere.
    // Distances are cut at the table's ends: out by 9 from index 5 gives 0.
    int target = index;
    if (direction == IMG_DZOOM_IN)
        target = std::min(index + distance, int(max_index()));
    else if (direction == IMG_DZOOM_OUT)
        target = std::max(index - distance, 0);
    ctrl.target = uint16_t(target);
    // With nowhere to go, running stays 0 and 3A is left alone, though zoom_used is already set.
    if (target == index)
        return;
    ctrl.running = 1;
    if (zs.end_flag > 0)
        clr_flg(zs.end_flag, ~FLGPTN(1)); // a stop waits for this zoom's end, not the last one's
    // Leaving index 0 tells one event more than there are DSP steps: a zoom in by 3 tells four.
    if (index == 0)
        tell_app(IMG_DZOOM_EVT_STEP);
    for (unsigned s = 0; s < STAGES; ++s) {
        ctrl.stages[s] = stage_t{STAGE_IDLE, int16_t(index)};
        zs.active[s] = false;
        zs.flags[s] = stage_flags_t{};
    }
    g_trace.steps = {};
    ctrl.stepping = 1;
    ctrl.frames = 0;
    zs.first_step = 1;
    // Only the DSP stage starts active; img_dzoom_frame_step lets the others in one by one.
    zs.active[STAGE_DSP] = true;
    // Taken before 3A goes off. Every caller starts a zoom only when none is running, so this copy
    // cannot pick up the zeros of a zoom still in progress.
    zs.saved = img_state().enables;
    zs.work = zs.saved;
    zs.work.ae = zs.work.awb = zs.work.af = 0;
    zs.work.auto_adjust = 1;
    printk("3A Disable");
    img_set_aaa_enables(&zs.work);
    publish_status();
}

void set_speed(uint16_t speed) { g_speed = speed >= 1 && speed <= SPEEDS ? uint8_t(speed - 1) : DEFAULT_SPEED; }

} // namespace

void img_dzoom_reset_state()
{
    ctrl = dzoom_ctrl_t{};
    zs = dzoom_state_t{}; // the kernel's objects are gone with it: a new flag at the next init
    g_speed = 1;
    g_trace = img_dzoom_trace_t{};
}

img_dzoom_entry_t img_dzoom_entry(int index) { return entry_of(table_of(zs.table), index); }

// 16-bit fields go low byte first and are written bytewise, as those from offset 11 on sit at odd
// addresses. Bytes 19 to 22 and 24 stay zero.
void img_dzoom_entry_bytes(const img_dzoom_entry_t& e, uint8_t out[IMG_DZOOM_ENTRY_SIZE])
{
    auto put16 = [out](unsigned at, uint16_t v) {
        out[at] = uint8_t(v);
        out[at + 1] = uint8_t(v >> 8);
    };
    std::memset(out, 0, IMG_DZOOM_ENTRY_SIZE);
    put16(0, e.pair);
    put16(2, e.width);
    put16(4, e.height);
    put16(6, e.x);
    put16(8, e.y);
    out[10] = e.dsp_zoom;
    put16(11, e.still_x);
    put16(13, e.still_y);
    put16(15, e.still_w);
    put16(17, e.still_h);
    out[23] = e.binning;
    out[25] = e.readout;
}

int img_dzoom_init()
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    // The flag's ID is carried over the wipe, so a repeated init reuses the kernel object instead
    // of creating another.
    const ID flag = zs.end_flag;
    ctrl = dzoom_ctrl_t{};
    ctrl.step = 1;
    zs = dzoom_state_t{};
    zs.end_flag = flag;
    zs.sensor_id = vin.defaults[1];
    zs.capable = zoom_capable(zs.sensor_id) ? 1 : 0;
    refresh_device_info();
    // The largest step goes in the low half and the last entry's pair in the high half: 40 and
    // 0x0100 would give 0x01000028. The second word stays 0.
    zs.pair[0] = (zs.dev.max_zoom_step & 0xffff) | uint32_t(img_dzoom_entry(int(max_index())).pair) << 16;
    zs.base_shift = img_dzoom_entry(0).binning;
    if (zs.end_flag <= 0) {
        const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
        const ER_ID id = acre_flg(&cflg);
        // A failed creation leaves 0, and the code that sets or clears the flag then skips it.
        zs.end_flag = id > 0 ? id : 0;
    }
    publish_status();
    return 0;
}

// A request during a zoom is dropped, still with result 0. The speed is taken even when the zoom
// goes nowhere.
int img_dzoom_start(const img_dzoom_request_t* q)
{
    if (!q || ctrl.running)
        return 0;
    refresh_device_info();
    begin_zoom(q->direction, int(q->distance & 0xffff));
    set_speed(q->speed);
    return 0;
}

int img_dzoom_stop()
{
    if (!ctrl.running || zs.stop_requested)
        return 0;
    // The DSP stage leads, so its index becomes the target and the later stages catch up in the
    // same direction: DSP at 7 and sensor at 4 both end at 7. During a reset the target stays 0,
    // so a stop cannot leave the picture partly zoomed.
    if (!zs.reset_pending)
        ctrl.target = uint16_t(std::clamp<int>(ctrl.stages[STAGE_DSP].index, 0, int(max_index())));
    zs.stop_requested = 1;
    if (zs.end_flag > 0)
        clr_flg(zs.end_flag, ~FLGPTN(1));
    return 0;
}

// In encode mode the way back to 0 is a zoom out through the stages. In other modes the windows
// and the sensor mode are set directly, and init then clears the engine's records.
int img_dzoom_reset()
{
    if (iav_get_operation_mode() == IAV_ENCODE_MODE) {
        if (ctrl.index != 0 && !zs.reset_done && !ctrl.running) {
            zs.reset_pending = 1;
            refresh_device_info();
            // A step as long as the table takes each stage to 0 at once: from 10 with step 40 it
            // computes -30 and lands on 0. It is set before begin_zoom, which lets the frame task
            // start stepping.
            ctrl.step = max_index();
            begin_zoom(IMG_DZOOM_OUT, max_index());
            set_speed(3);
            dly_tsk(100);
            zs.reset_done = 1;
        }
        return 0;
    }
    ov2710_set_zoom_windows(0, 0);
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    ov2710_set_sensor_mode(st.mode);
    return img_dzoom_init();
}

void img_dzoom_frame_step()
{
    if (!zs.capable)
        return;
    dly_tsk(2);
    if (!ctrl.armed || !ctrl.stepping)
        return;
    ++ctrl.frames;
    // A stage let in on one frame takes its first step on the next, so the four first steps fall
    // on frames 1 to 4. A stage that finishes early does not hold up the rest: the next unfinished
    // one is still let in on that frame.
    for (unsigned s = 0; s < STAGES; ++s) {
        if (zs.active[s]) {
            stage_step(s);
            if (ctrl.stages[s].state == STAGE_DONE)
                zs.active[s] = false;
        } else if (ctrl.stages[s].state != STAGE_DONE) {
            zs.active[s] = true; // one stage joins the pipeline a frame
            break;
        }
    }
    ctrl.index = ctrl.stages[STAGE_SENSOR].index;
    // No stage is active only once all four are done, because an unfinished stage is let in on the
    // same frame as the one before it finishes.
    if (std::none_of(std::begin(zs.active), std::end(zs.active), [](bool a) { return a; })) {
        ctrl.stepping = 0;
        set_tiles_for(img_dzoom_entry(ctrl.index));
        zs.first_step = 0;
    }
    publish_status();
}

int img_3a_recovery()
{
    if (!ctrl.zoom_used || ctrl.stepping)
        return 0;
    const uint32_t frame = img_state().frame_counter;
    // The first call after the stages finish only notes the frame; if that is frame 100, 3A
    // returns on the call at frame 103.
    if (ctrl.recovery_pending) {
        ctrl.recovery_pending = 0;
        zs.recovery_frame = frame;
        return 0;
    }
    if (!ctrl.running || frame != zs.recovery_frame + RECOVERY_FRAMES)
        return 0;
    // The enables as they were when the zoom started: a 3A switched off before stays off.
    img_aaa_enables_t rec = img_state().enables;
    // Only these four are put back; the other enables keep whatever they were set to during the
    // zoom.
    rec.ae = zs.saved.ae;
    rec.awb = zs.saved.awb;
    rec.af = zs.saved.af;
    rec.auto_adjust = zs.saved.auto_adjust;
    printk("3A Recovery");
    img_set_aaa_enables(&rec);
    hmsg_snd(IMG_DZOOM_HMSG_END);
    // Cleared only after the enables are back, so that a new start cannot save the switched-off
    // ones as its own.
    ctrl.running = 0;
    if (zs.end_flag > 0)
        set_flg(zs.end_flag, 1);
    zs.stop_requested = 0;
    publish_status();
    return 0;
}

// Applies the current index again from the table now in force, which may have changed with the
// sensor mode. The tiles are touched only if a zoom was ever requested.
void img_dzoom_setup_mode()
{
    refresh_device_info();
    if (zs.capable) {
        const img_dzoom_entry_t e = img_dzoom_entry(ctrl.index);
        img_state().dzoom_byte = e.dsp_zoom;
        if (ctrl.zoom_used)
            set_tiles_for(e);
    } else {
        img_state().dzoom_byte = 1;
    }
    zs.base_shift = img_dzoom_entry(0).binning;
}

int img_dzoom_get_pair(uint8_t out[8])
{
    if (!out)
        return -1;
    std::memcpy(out, zs.pair, 8);
    return 0;
}

int img_dzoom_get_entry(uint8_t kind, uint8_t out[IMG_DZOOM_ENTRY_SIZE])
{
    if (!out)
        return -1;
    unsigned z = zs.table;
    if (kind == IMG_KIND_STILL) {
        ov2710_vin_cfg_t vin{};
        ov2710_get_vin_config(&vin);
        // The still table has its own slot, chosen by the calibration setting. The current index
        // is clamped to that table's length by entry_of.
        z = zs.dev.zoom_table[vin.calib_config == 1 ? 13 : 12];
    }
    img_dzoom_entry_bytes(entry_of(table_of(z), ctrl.index), out);
    return 0;
}

int img_dzoom_test_step(uint16_t distance)
{
    refresh_device_info();
    const uint16_t d = ctrl.index == 0 ? distance : 1;
    if (!ctrl.running) {
        begin_zoom(IMG_DZOOM_IN, d);
        // From index 0 the whole distance is covered in one step per stage; from elsewhere the
        // zoom moves by 1. The minimum of 1 keeps a distance of 0 from leaving a step that would
        // never move a later zoom.
        ctrl.step = std::max<uint16_t>(d, 1);
        set_speed(3);
    }
    dly_tsk(100);
    return 0;
}

uint8_t img_dzoom_used() { return ctrl.zoom_used; }
uint8_t img_dzoom_sensor_id() { return zs.sensor_id; }
int img_dzoom_end_flag() { return zs.end_flag; }
uint8_t img_dzoom_speed() { return g_speed; }
const img_dzoom_trace_t& img_dzoom_trace() { return g_trace; }
