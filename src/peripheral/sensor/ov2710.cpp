// The sensor's mode half: register access, modes, zoom steps, video-input configuration, flash.
#include "src/peripheral/sensor/ov2710.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710_state.h"
#include "src/peripheral/sensor/ov2710_tables.h"

namespace {

ov2710_state_t state{};
// A working copy, not a constant: choosing a calibration or raw configuration overwrites slots 8,
// 9 and 13 to 15.
std::array<ov2710_mode_rec_t, OV2710_SLOTS> modes = ov2710_initial_modes();
ov2710_vin_cfg_t vin_cfg{};
// zoom_table turns a zoom slot into a table number: slot 6 gives table 0, slot 14 gives table 7.
// ov2710_state_reset repeats these values, so a change here belongs there too.
ov2710_dev_info_t dev_info{40, 40, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 6, 6, 7}};
constexpr std::array<uint8_t, 15> FLASH_CFG{0x01, 0x20, 0xFF, 0x01, 0x38, 0xFF, 0x00, 0xFF,
                                            0xFF, 0x00, 0xFF, 0xFF, 0x01, 0x33, 0x01};
constexpr uint32_t CLOCK_BYTE_REG = 0x701700BCu;

// The initial register set, in the order it is written.
constexpr std::array<std::pair<uint16_t, uint8_t>, 50> INIT_REGS{{
    {0x3103, 0x93}, {0x3008, 0x82}, {0x300E, 0x18}, {0x300F, 0x88}, {0x3010, 0x00}, {0x3011, 0x28},
    {0x3012, 0x01}, {0x3016, 0x00}, {0x3017, 0x7F}, {0x3018, 0xFC}, {0x301C, 0x00}, {0x301D, 0x00},
    {0x301E, 0x00}, {0x302C, 0x42}, {0x5000, 0x00}, {0x5001, 0x00}, {0x3503, 0x07}, {0x350C, 0x00},
    {0x350D, 0x00}, {0x4000, 0x05}, {0x4006, 0x00}, {0x4007, 0x20}, {0x302D, 0x90}, {0x3600, 0x04},
    {0x3603, 0xA7}, {0x3604, 0x60}, {0x3605, 0x05}, {0x3606, 0x12}, {0x3620, 0x37}, {0x3621, 0x04},
    {0x3630, 0x6D}, {0x3631, 0x26}, {0x3702, 0x9E}, {0x3703, 0x74}, {0x3704, 0x10}, {0x3706, 0x61},
    {0x370B, 0x40}, {0x370D, 0x07}, {0x3710, 0x9E}, {0x3712, 0x0C}, {0x3713, 0x8B}, {0x3714, 0x74},
    {0x4301, 0xFF}, {0x4303, 0x00}, {0x3A1A, 0x06}, {0x5688, 0x03}, {0x3200, 0x00}, {0x3201, 0x7F},
    {0x3202, 0x7F}, {0x3203, 0x7F},
}};

// The sign is tested before the cast and the range before the array access, so any int may be
// passed.
bool slot_valid(int mode) { return mode >= 0 && unsigned(mode) < OV2710_SLOTS && modes[unsigned(mode)].valid; }

// Z0-Z7, or the table loaded at run time.
ov2710_zoom_table_t loaded_table{};
// An unknown number falls back to table 0, so the reference is valid for any z.
const ov2710_zoom_table_t& table_ref(uint32_t z)
{
    return z == OV2710_ZOOM_TABLE_LOADED ? loaded_table : ov2710_zoom_tables()[z < OV2710_ZOOM_TABLES ? z : 0];
}

const ov2710_zoom_table_t& current_table() { return table_ref(state.current_zoom); }

// The row of a zoom table for the current step: a table shorter than the step (the 120 fps
// mode's, which has one row) gives its last row rather than a row past its end.
const ov2710_zoom_row_t& zoom_row(const ov2710_zoom_table_t& t, unsigned step)
{
    // Needs a table with at least one row. With one row, step 3 gives row 0.
    return t.row[step < t.rows ? step : t.rows - 1];
}

// Copies raw bytes starting at aux_byte0, so the mode record must hold, from there on, the same
// fields in the same layout as ov2710_window_t. Reordering either type alone breaks every window.
void copy_window(ov2710_window_t& w, const ov2710_mode_rec_t& m) { std::memcpy(&w, &m.aux_byte0, sizeof w); }

uint8_t calib() { return vin_cfg.calib_config; }

} // namespace

// Hands out the module's own state, not a copy; a change made through the reference acts at once
// on the functions here.
ov2710_state_t& ov2710_st() { return state; }

// Puts the data of the module back to its starting values. The sensor is not written, so its
// registers keep what they had until the next init or mode change.
void ov2710_state_reset()
{
    state = ov2710_state_t{};
    modes = ov2710_initial_modes();
    vin_cfg = ov2710_vin_cfg_t{};
    dev_info = ov2710_dev_info_t{40, 40, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 6, 6, 7}};
    loaded_table = ov2710_zoom_table_t{};
}
// Checks the range only; the caller must look at the record's valid field itself.
const ov2710_mode_rec_t* ov2710_mode_record(unsigned slot) { return slot < OV2710_SLOTS ? &modes[slot] : nullptr; }
const ov2710_zoom_table_t* ov2710_zoom_table(unsigned z)
{
    // Until a table has been loaded there are no rows, and null says so.
    if (z == OV2710_ZOOM_TABLE_LOADED)
        return loaded_table.rows ? &loaded_table : nullptr;
    return z < OV2710_ZOOM_TABLES ? &ov2710_zoom_tables()[z] : nullptr;
}

// Replaces the run-time table. Every row is checked before the first one is stored, so a refused
// table leaves the earlier one in use. Column 0 is accepted and means that ov2710_write_column
// writes nothing for that row.
int ov2710_load_zoom_table(std::span<const ov2710_zoom_row_t> rows)
{
    if (rows.empty() || rows.size() > OV2710_ZOOM_STEPS)
        return -1;
    // The rows come from a file: a window outside the picture the sensor delivers, or a column
    // the register table lacks, would program a readout the sensor has not got.
    for (const ov2710_zoom_row_t& r : rows)
        if (r.crop_width == 0 || r.crop_height == 0 || r.crop_x + r.crop_width > OV2710_PICTURE_WIDTH ||
            r.crop_y + r.crop_height > OV2710_PICTURE_HEIGHT || r.column > OV2710_COLUMNS)
            return -1;
    // Cleared first, so a shorter table keeps no rows of the one before it.
    loaded_table = ov2710_zoom_table_t{};
    loaded_table.rows = unsigned(rows.size());
    std::copy(rows.begin(), rows.end(), loaded_table.row);
    return 0;
}

// The single-register path, which forces some values whatever the caller passes: 0x3621 is listed
// with 0x04 in INIT_REGS and goes out as 0x14. Code that must keep these settings has to write
// through here.
void ov2710_write_reg(uint16_t reg, uint8_t value)
{
    switch (reg) {
    case 0x3818: value |= 0x60; break; // mirror and vertical flip: the sensor is mounted upside down
    case 0x3621: value = 0x14; break;
    case 0x3803: value = 0x09; break;
    case 0x3801: value = 0xA0; break;
    default: break;
    }
    // The bus call takes 16-bit units, so the byte is widened first.
    const uint16_t data = value;
    idc_write(IDC_BUS_DEVICES, IDC_T_SUB16_8, OV2710_I2C_WRITE, reg, &data, 1);
    // The shadows take the value as sent, after the changes above. Only these four registers lead
    // to a new line length; the others return here.
    switch (reg) {
    case 0x380C: state.shadow_380c = value; break;
    case 0x380D: state.shadow_380d = value; break;
    case 0x380E: state.shadow_380e = value; break;
    case 0x380F: state.shadow_380f = value; break;
    default: return;
    }
    state.status.line_length = ov2710_line_length();
}

void ov2710_read_reg(uint16_t reg, uint32_t* value_out)
{
    uint16_t v = 0;
    idc_read(IDC_BUS_DEVICES, IDC_T_SUB16_8, OV2710_I2C_READ, reg, &v, 1);
    *value_out = v & 0xff;
}

// Sends a run of bytes starting at reg. Unlike ov2710_write_reg, it forces no values and updates
// no shadow, so the line length in the status does not follow timing registers written this way.
int ov2710_write_regs(uint16_t reg, const uint8_t* data, int count, int burst)
{
    // 64 is the size of the buffer on the stack below.
    if (!data || count <= 0 || count > 64)
        return -1;
    uint16_t units[64];
    for (int i = 0; i < count; ++i)
        units[i] = data[i];
    if (burst == 1)
        return idc_write_fifo(IDC_BUS_DEVICES, IDC_T_SUB16_8, OV2710_I2C_WRITE, reg, units, count);
    return idc_write(IDC_BUS_DEVICES, IDC_T_SUB16_8, OV2710_I2C_WRITE, reg, units, count);
}

// The high byte is at 0x300A and the low byte at 0x300B: 0x27 and 0x10 would give 0x2710.
void ov2710_read_chip_id(uint16_t* id_out)
{
    uint32_t hi = 0, lo = 0;
    ov2710_read_reg(0x300A, &hi);
    ov2710_read_reg(0x300B, &lo);
    *id_out = uint16_t(hi << 8 | lo);
}

void ov2710_write_column(unsigned column)
{
    // Columns count from 1, so column 1 is value[0]. Column 0 and those past the last are ignored
    // without an error.
    if (column < 1 || column > OV2710_COLUMNS)
        return;
    for (const ov2710_column_row_t& r : ov2710_column_rows())
        if (r.reg != 0)
            ov2710_write_reg(r.reg, r.value[column - 1]);
}

// Picks the zoom table for a mode and brings the status in line with it. In the slot list, -1
// keeps the current table (modes 12 and 17) and -2 lets the calibration configuration choose
// (modes 13 to 15). Mode 4, for example, goes to slot 6, which holds table 0 at the start.
void ov2710_select_zoom_table(int mode)
{
    constexpr int SLOT_OF_MODE[19] = {0, 1, 2, 3, 6, 7, 8, 9, 5, 11, 4, 10, -1, -2, -2, -2, 3, -1, 14};
    if (mode < 0 || mode > 18)
        return;
    int slot = SLOT_OF_MODE[mode];
    if (slot == -2)
        slot = calib() == 1 ? 13 : 12;
    if (slot >= 0)
        state.current_zoom = dev_info.zoom_table[slot];
    state.status.mode = uint8_t(mode);
    state.status.zoom_table = state.current_zoom;
    // Read after the table has changed, at the step still in force; a step past the table's end
    // gives its last row.
    state.status.binning = zoom_row(current_table(), state.zoom_step).binning;
}

// Changes only the current table. The status keeps its mode, table and binning, and a mode or arg
// without a slot keeps the current table.
void ov2710_select_zoom_table_alt(int mode, int arg)
{
    constexpr int SLOT_OF_MODE[12] = {0, 1, 2, 3, 6, 7, 8, 9, 5, 11, 4, 10};
    int slot = -1;
    if (mode >= 0 && mode <= 11)
        slot = SLOT_OF_MODE[mode];
    else if (mode == 14 && arg == 1)
        slot = 12;
    else if (mode == 14 && arg == 3)
        slot = 13;
    if (slot >= 0)
        state.current_zoom = dev_info.zoom_table[slot];
}

// Selects the table before writing the column, because the column number comes from a row of that
// table. An invalid slot returns before anything has changed.
int ov2710_apply_mode(int mode)
{
    if (!slot_valid(mode))
        return -1;
    const int32_t fps = modes[unsigned(mode)].native_fps;
    ov2710_select_zoom_table(mode);
    ov2710_write_column(zoom_row(current_table(), state.zoom_step).column);
    // -1 means that the mode has no rate of its own, so both rates stay. Otherwise they become
    // equal, which is how ov2710_apply_zoom_step knows that no slow shutter is in force.
    if (fps != -1) {
        state.status.native_fps = uint16_t(fps);
        state.status.current_fps = uint16_t(fps);
    }
    state.status.mode = uint8_t(mode);
    return 0;
}

int ov2710_set_sensor_mode(int mode)
{
    if (!slot_valid(mode))
        return -1;
    printk("[OV2710]:set_sensor_mode : %d", mode);
    ov2710_apply_mode(mode);
    // Success is 1 here, whereas ov2710_apply_mode gives 0.
    return 1;
}

// Makes one of four calibration configurations current by copying its records over slots 8, 9 and
// 13 to 15. Later mode changes find them there without knowing which configuration was chosen.
int ov2710_select_calib_config(int k)
{
    // During raw capture those slots hold the raw record; the request is dropped, yet 0 is
    // returned.
    if (state.raw_capture_active)
        return 0;
    if (k < 0 || k > 3 || !modes[OV2710_SLOT_CALIB_CAPTURE + unsigned(k)].valid)
        return -1;
    const unsigned u = unsigned(k);
    modes[13] = modes[14] = modes[15] = modes[OV2710_SLOT_CALIB_CAPTURE + u];
    modes[8] = modes[OV2710_SLOT_CALIB_MODE8 + u];
    modes[9] = modes[OV2710_SLOT_CALIB_MODE9 + u];
    vin_cfg.calib_config = uint8_t(k);
    return 0;
}

void ov2710_init_state()
{
    // Runs once until a reset. ov2710_get_vin_config may get here before ov2710_sensor_init does.
    if (state.defaults_ready)
        return;
    state.defaults_ready = 1;
    constexpr uint8_t DEFAULTS[7] = {0, 27, 1, 2, 1, 10, 1};
    std::memcpy(vin_cfg.defaults, DEFAULTS, sizeof DEFAULTS);
    vin_cfg.calib_config = 1;
    vin_cfg.bytes[0] = 0;
    // Must come before the windows are copied, because it replaces the records of modes 8 and 9.
    ov2710_select_calib_config(1);
    vin_cfg.vin_code = 0;
    vin_cfg.max_width = 1920;
    vin_cfg.max_height = 1088;
    // For modes 0 to 11 the window number equals the mode; the others have places of their own.
    for (unsigned m = 0; m < 12; ++m)
        copy_window(vin_cfg.window[m], modes[m]);
    copy_window(vin_cfg.window[OV2710_WIN_MODE18], modes[18]);
    copy_window(vin_cfg.window[OV2710_WIN_MODE12], modes[12]);
    copy_window(vin_cfg.window[OV2710_WIN_MODE16], modes[16]);
    for (unsigned k = 0; k < 4; ++k)
        copy_window(vin_cfg.window[OV2710_WIN_CALIB0 + k], modes[OV2710_SLOT_CALIB_CAPTURE + k]);
}

// Brings the sensor up in a given mode: state and clocks first, then the common registers, the
// mode's column and last the video input. The first-time part runs once, the rest on every call.
int ov2710_sensor_init(int mode)
{
    if (!slot_valid(mode))
        return -1;
    if (!state.init_done) {
        state.init_done = 1;
        ov2710_init_state();
        if (!state.gain_range_ready)
            ov2710_fill_gain_range();
        // Needed even after ov2710_init_state: if that ran earlier through ov2710_get_vin_config,
        // it does nothing now, and another configuration may have been chosen since.
        ov2710_select_calib_config(1);
    }
    rct_set_sensor_clk(23976024);
    // The mode's adjustment follows the base clock set just before it.
    rct_adjust_sensor_clk(modes[unsigned(mode)].pll_adjust);
    rct_set_audio_ext_clk(96000000);
    writel(CLOCK_BYTE_REG, 0);
    dly_tsk(10);
    for (auto [reg, value] : INIT_REGS)
        ov2710_write_reg(reg, value);
    // Comes after the common set, so where both write a register the mode's value stands.
    ov2710_apply_mode(mode);

    vin_reset();
    const vin_ctrl_t ctrl{{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}};
    vin_set_ctrl(&ctrl);
    ov2710_window_t w{};
    if (mode <= 12)
        w = vin_cfg.window[mode == 12 ? OV2710_WIN_MODE12 : unsigned(mode)];
    else if (mode == 14)
        w = vin_cfg.window[OV2710_WIN_CALIB0 + calib()];
    else if (mode == 16)
        w = vin_cfg.window[OV2710_WIN_MODE16];
    else if (mode == 18)
        w = vin_cfg.window[OV2710_WIN_MODE18];
    const uint16_t x = w.cap_x, y = w.cap_y;
    // The end coordinates are inclusive: x 0 with width 1920 ends at 1919.
    vin_set_window(x, y, uint16_t(x + w.cap_width - 1), uint16_t(y + w.cap_height - 1));
    vin_set_reg18(uint32_t(x + w.cap_width - 20), uint32_t(y + w.cap_height - 20));
    vin_enable();
    dly_tsk(10);
    vin_disable();
    dly_tsk(10);
    vin_enable();

    uint16_t id = 0;
    // The ID only goes to the log; the result does not depend on it.
    ov2710_read_chip_id(&id);
    printk("[OV2710]:Sensor Driver Version #%x", id);
    printk("[OV2710]:sensor_init(), mode = %d", mode);
    return 0;
}

// Moves the stored capture windows to a zoom step. The sensor is not written here;
// ov2710_apply_zoom_step does that.
int ov2710_set_zoom_windows(unsigned step, uint8_t aux)
{
    if (step >= OV2710_ZOOM_STEPS)
        return -1;
    state.zoom_step = uint16_t(step);
    state.zoom_aux = aux;
    struct slot_window {
        unsigned slot;
        unsigned window;
    };
    // Pairs of zoom slot and window. For modes 0 to 11 this is the list in
    // ov2710_select_zoom_table turned round: mode 4 uses slot 6 there, and slot 6 fills window 4
    // here. The two must change together.
    constexpr slot_window MAP[] = {{0, 0},  {6, 4}, {1, 1},  {7, 5},  {2, 2},  {8, 6},  {3, 3},
                                   {9, 7},  {4, 10}, {10, 11}, {5, 8}, {11, 9}, {12, OV2710_WIN_CALIB0 + 1}};
    for (const slot_window& m : MAP) {
        const ov2710_zoom_table_t& t = table_ref(dev_info.zoom_table[m.slot]);
        if (step >= t.rows)
            continue; // a one-row table keeps its window
        const ov2710_zoom_row_t& r = t.row[step];
        ov2710_window_t& w = vin_cfg.window[m.window];
        // Only the captured area follows the zoom; win_width and win_height stay.
        w.cap_x = r.crop_x;
        w.cap_y = r.crop_y;
        w.cap_width = r.crop_width;
        w.cap_height = r.crop_height;
    }
    return 0;
}

// Writes the column of a zoom step to the sensor. A step past the end of the current table is
// refused here, where zoom_row would give the last row.
int ov2710_apply_zoom_step(unsigned step)
{
    const ov2710_zoom_table_t& t = current_table();
    if (step >= t.rows)
        return -1;
    const ov2710_zoom_row_t& r = t.row[step];
    // The writes to 0x3212 enclose the column: 0x00 before it, then 0x10 and 0xA0 after it.
    // Registers that must change together with the column belong between them.
    ov2710_write_reg(0x3212, 0x00);
    ov2710_write_column(r.column);
    const int mode = state.status.mode;
    // Different rates mean that a slowed rate is in force, so it is set again after the new
    // column. Modes 8, 9 and 18 are left out.
    if (state.status.current_fps != state.status.native_fps && mode != 8 && mode != 9 && mode != 18) {
        ov2710_set_slowshutter(mode, state.status.current_fps);
        printk("*~ OV2710 slow shutter ~*");
    }
    ov2710_write_reg(0x3212, 0x10);
    ov2710_write_reg(0x3212, 0xA0);
    state.status.binning = r.binning;
    printk("###Binning mode:%d", r.binning);
    return 0;
}

// Not a plain getter: it also stores the binning it returns in the status, from where
// ov2710_get_vin_config derives its code. With capture 1 the row comes from the calibration table
// instead of the current one.
uint8_t ov2710_get_mode_byte(int capture)
{
    const ov2710_zoom_table_t& t =
        capture == 1 ? table_ref(dev_info.zoom_table[calib() == 1 ? 13 : 12]) : current_table();
    state.status.binning = zoom_row(t, state.zoom_step).binning;
    return state.status.binning;
}

int ov2710_window_slot(int mode)
{
    if (mode >= 0 && mode <= 11)
        return mode;
    switch (mode) {
    case 12: return OV2710_WIN_MODE12;
    case 16: return OV2710_WIN_MODE16;
    case 18: return OV2710_WIN_MODE18;
    // Modes 13 to 15 and 17 have no window of their own.
    default: return -1;
    }
}

void ov2710_set_capture_size(uint16_t width, uint16_t height)
{
    // Mode 12's record is the calibration capture's: a capture size never moves it.
    const int mode = state.status.mode;
    const int slot = mode == 12 ? -1 : ov2710_window_slot(mode);
    if (slot < 0) {
        printk("micron sensor is set at wrong mode");
        return;
    }
    // Sets the output size only; the captured area stays as the zoom step or the mode left it.
    vin_cfg.window[slot].win_width = width;
    vin_cfg.window[slot].win_height = height;
}

uint32_t ov2710_binning_to_vin_code(uint32_t binning)
{
    return binning == 2 || binning == 3 ? 4 : binning == 1 ? 1 : 0;
}

int ov2710_get_vin_config(ov2710_vin_cfg_t* out)
{
    // Fills in the defaults on the first call, so the configuration can be read before the sensor
    // has been started.
    if (!state.vin_cfg_ready) {
        state.vin_cfg_ready = 1;
        ov2710_init_state();
    }
    // Derived again on each call, so a code stored by ov2710_set_vin_config or
    // ov2710_set_vin_readout is replaced here by the one for the current binning.
    vin_cfg.vin_code = ov2710_binning_to_vin_code(state.status.binning);
    std::memcpy(out, &vin_cfg, sizeof vin_cfg);
    return 0;
}

int ov2710_set_vin_config(const ov2710_vin_cfg_t* in)
{
    // Takes the whole record, calib_config included, but copies no mode records;
    // ov2710_select_calib_config is the call that changes both.
    std::memcpy(&vin_cfg, in, sizeof vin_cfg);
    return 0;
}

void ov2710_set_vin_readout(int mode)
{
    // An invalid mode leaves the code as it was.
    if (slot_valid(mode))
        vin_cfg.vin_code = modes[unsigned(mode)].kind > 1 ? 1 : 0;
}

int ov2710_get_mode_status(ov2710_mode_status_t* out)
{
    *out = state.status;
    return 0;
}

int ov2710_get_dev_info(ov2710_dev_info_t* out)
{
    *out = dev_info;
    return 0;
}

int ov2710_set_dev_info(const ov2710_dev_info_t* in)
{
    // All entries are checked before any is stored. The loaded table is accepted only once it has
    // rows, as zoom_row relies on at least one.
    for (uint32_t z : in->zoom_table)
        if (z >= OV2710_ZOOM_TABLES && (z != OV2710_ZOOM_TABLE_LOADED || loaded_table.rows == 0))
            return -1;
    dev_info = *in;
    return 0;
}

int ov2710_get_mode_info(unsigned index, uint32_t out[OV2710_MODE_INFO_WORDS])
{
    for (unsigned i = 0; i < OV2710_MODE_INFO_WORDS; ++i)
        out[i] = 0;
    // An index past the raw records gives all zeros and still returns 0, so a caller must look at
    // the valid word, out[9].
    if (index >= OV2710_SLOTS - OV2710_SLOT_RAW)
        return 0;
    const ov2710_mode_rec_t& m = modes[OV2710_SLOT_RAW + index];
    out[0] = m.raw_field_a;
    out[1] = m.raw_words[0];
    // Sign-extended through int16_t: 0xFFFF becomes 0xFFFFFFFF, that is -1, and not 65535.
    out[2] = uint32_t(int32_t(int16_t(m.raw_words[1])));
    out[3] = uint32_t(int32_t(int16_t(m.raw_words[2])));
    out[4] = m.win_width, out[5] = m.win_height;
    out[6] = m.cap_width, out[7] = m.cap_height;
    out[8] = m.kind, out[9] = m.valid, out[10] = m.raw_field_b;
    return 0;
}

// An index from 0 starts raw capture and -1 ends it; other negative values change nothing. A start
// must be ended before the next one, because it saves calib_config and then sets it to 0.
int ov2710_use_raw_capture_config(int index)
{
    printk("Using calibration configuration #%d to capture raw", index);
    if (index >= 0) {
        if (OV2710_SLOT_RAW + unsigned(index) >= OV2710_SLOTS)
            return 0; // only configuration 0 exists
        state.raw_capture_active = 1;
        state.saved_calib = vin_cfg.calib_config;
        vin_cfg.calib_config = 0;
        modes[13] = modes[14] = modes[15] = modes[OV2710_SLOT_RAW + unsigned(index)];
    } else if (index == -1) {
        state.raw_capture_active = 0;
        vin_cfg.calib_config = state.saved_calib;
        // The mask keeps the index within the four calibration records. Slots 8 and 9 were not
        // touched by the start, so they need no restoring.
        modes[13] = modes[14] = modes[15] = modes[OV2710_SLOT_CALIB_CAPTURE + (vin_cfg.calib_config & 3)];
    }
    return 0;
}

// The caller must provide room for 15 bytes; the size is not checked.
void ov2710_get_flash_config(uint8_t out[15]) { std::memcpy(out, FLASH_CFG.data(), FLASH_CFG.size()); }

void ov2710_flash_pin_config(int mode)
{
    // Byte 1 of the flash configuration is the GPIO number, 32. Modes other than 0 and 1 do
    // nothing.
    if (mode == 0)
        gpio_config(FLASH_CFG[1], 2);
    else if (mode == 1)
        gpio_config(FLASH_CFG[1], 1);
}

void ov2710_flash_enable(int on)
{
    // Only 0 and 1 reach the pin; other values are logged and the pin keeps its level.
    if (on == 0)
        gpio_clr(FLASH_CFG[1]);
    else if (on == 1)
        gpio_set(FLASH_CFG[1]);
    else
        printk("== enable is not correct");
}

void ov2710_flash_trigger(const vin_strobe_t* arg)
{
    if (FLASH_CFG[1] == 9)
        vin_set_strobe0(arg);
    else if (FLASH_CFG[1] == 10)
        vin_set_strobe1(arg);
    else
        printk("== trigger is not correct");
}

int ov2710_get_eshutter_flash_cfg(int, ov2710_eshutter_flash_cfg_t* out)
{
    // The record is cleared, so the caller gets defined values; a null pointer is allowed.
    if (out)
        *out = ov2710_eshutter_flash_cfg_t{};
    return 0;
}

int ov2710_set_window_offset(uint8_t, uint16_t) { return -1; }

int ov2710_func_not_support()
{
    printk("Function not support");
    return 0;
}

int ov2710_still_enter_hook() { return 0; }
int ov2710_still_exit_hook() { return 0; }
int ov2710_trigger_ssg() { return -1; }

int ov2710_custom_cmd(uint32_t code)
{
    // The obsolete note does not end the call: 0xFFFF0001 logs this line and the unsupported one.
    if ((code >> 16) == 0xFFFF)
        printk("[OV2710] WARNING: Command code 0x%08X is obsolete", code);
    // These three codes are refused without a log line; every code ends in -1.
    if (code == 0x10001 || code == 0x10002 || code == 0x30002)
        return -1;
    printk("[OV2710] Unsupported command code 0x%08X", code);
    return -1;
}
