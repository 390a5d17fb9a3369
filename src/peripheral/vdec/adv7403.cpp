/*
 * Drives the ADV7403 video decoder over I2C: it loads a register table for the chosen mode, sets
 * clocks and the video input to match, and reports the signal standard and lock state. The
 * functions reach the rest of the system through the record that adv7403_register hands over.
 * adv7403_init_device has to run first, as it creates the mutex and the format table; until then
 * detection and lock status return 0x80. The kind of table it loads later decides whether
 * detection answers with its component or its composite result. Detection and lock status share
 * the lock flags under the mutex.
 */
#include "src/peripheral/vdec/adv7403.h"

#include <array>
#include <cstring>
#include <span>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/vin/vin.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

// Bit 0 of lock_flags stands for a component signal, bit 1 for a composite one. table_kind is 1
// unless TABLE_C (2) or TABLE_D (3) was loaded. interrupt_raw keeps the last 6 or 7 seen in
// register 0x49. formats is indexed by mode, and modes without a row stay zero.
struct {
    uint8_t initialised;
    ID mutex;
    uint32_t lock_flags;
    uint8_t interrupt_raw;
    uint8_t table_kind;
    uint8_t detected;
    std::array<vdec_format_t, ADV7403_FORMATS> formats;
} state{};

struct format_row {
    unsigned mode;
    vdec_format_t f;
};
// Starting values, copied into state at first initialisation; detection then adjusts the frame
// rate in the copy.
constexpr format_row FORMAT_ROWS[] = {
    {1, {1, 0, 1, 0, 2, 2200, 1125, 188, 20, 1920, 540, 15}},
    {2, {1, 0, 2, 1, 2, 1650, 750, 220, 22, 1280, 720, 11}},
    {3, {1, 0, 2, 1, 2, 858, 525, 52, 32, 720, 480, 37}},
    {4, {1, 0, 1, 0, 1, 858, 525, 122, 18, 720, 240, 23}},
    {15, {2, 1, 1, 0, 1, 1716, 525, 0, 12, 1440, 240, 17}},
    {17, {1, 0, 1, 25, 2, 2640, 1125, 188, 20, 1920, 540, 15}},
    {18, {1, 0, 2, 50, 2, 1980, 750, 220, 22, 1280, 720, 11}},
    {19, {1, 0, 2, 50, 2, 864, 625, 62, 38, 720, 576, 43}},
    {20, {1, 0, 1, 25, 1, 864, 625, 126, 20, 720, 288, 25}},
    {31, {2, 1, 1, 25, 1, 1728, 625, 0, 12, 1440, 288, 17}},
};

// Register tables: {register, value of column 1, column 2, ...}.
template <size_t N>
using table_t = std::array<uint8_t, N + 1>;

// Columns 1 to 4 serve modes 3, 19, 2 and 1, in that order.
constexpr std::array<table_t<4>, 14> TABLE_B{{
    {0x00, 0x09, 0x09, 0x00, 0x00}, {0x03, 0x08, 0x08, 0x08, 0x08}, {0x05, 0x01, 0x01, 0x01, 0x01},
    {0x06, 0x06, 0x07, 0x0A, 0x0C}, {0x1D, 0x47, 0x47, 0x47, 0x47}, {0x3A, 0x11, 0x11, 0x21, 0x21},
    {0x3B, 0x80, 0x80, 0x80, 0x80}, {0x3C, 0x5C, 0x5C, 0x5C, 0x5D}, {0x7B, 0x1C, 0x1C, 0x1C, 0x1C},
    {0x80, 0x00, 0x00, 0x00, 0x00}, {0x6B, 0xC3, 0xC3, 0xC3, 0xC3}, {0x85, 0x19, 0x19, 0x19, 0x19},
    {0x86, 0x06, 0x06, 0x06, 0x06}, {0x10, 0xFF, 0xFF, 0xFF, 0xFF},
}};
// Column 1 serves mode 4, column 2 mode 20.
constexpr std::array<table_t<2>, 15> TABLE_A{{
    {0x05, 0x00, 0x00}, {0x06, 0x0E, 0x0F}, {0x1D, 0x47, 0x47}, {0x3A, 0x11, 0x11}, {0x3B, 0x80, 0x80},
    {0x3C, 0x53, 0x53}, {0x6B, 0xC3, 0xC3}, {0x7B, 0x1C, 0x1C}, {0x80, 0x00, 0x00}, {0x85, 0x19, 0x19},
    {0x8F, 0x00, 0x00}, {0x90, 0x00, 0x00}, {0xF3, 0x07, 0x07}, {0x86, 0x06, 0x06}, {0x10, 0xFF, 0xFF},
}};
// Column 1 serves mode 18, column 2 mode 17.
constexpr std::array<table_t<2>, 18> TABLE_E{{
    {0x00, 0x00, 0x00}, {0x03, 0x08, 0x08}, {0x05, 0x01, 0x01}, {0x06, 0x0A, 0x0C}, {0x1D, 0x47, 0x47},
    {0x3A, 0x20, 0x20}, {0x3B, 0x80, 0x80}, {0x3C, 0x5C, 0x5D}, {0x6B, 0xC1, 0xC1}, {0x7B, 0x1C, 0x1C},
    {0x80, 0x00, 0x00}, {0x85, 0x19, 0x19}, {0x87, 0xE7, 0xEA}, {0x88, 0xBC, 0x50}, {0x8F, 0x02, 0x03},
    {0x90, 0xFC, 0xFA}, {0x86, 0x06, 0x06}, {0x10, 0xFF, 0xFF},
}};
// Column 1 serves mode 15, column 2 mode 31; they differ only in 0xE9 and 0x31. Register 0x0E
// appears twice, 0x80 before the block from 0x81 on and 0x00 near the end, so the rows must not be
// sorted or merged.
constexpr std::array<table_t<2>, 35> TABLE_C{{
    {0x00, 0x00, 0x00}, {0x03, 0x0C, 0x0C}, {0x04, 0x57, 0x57}, {0x1D, 0x47, 0x47}, {0x0F, 0x40, 0x40},
    {0xE8, 0x65, 0x65}, {0xE9, 0x14, 0x07}, {0xEA, 0x63, 0x63}, {0x31, 0x02, 0x12}, {0x3A, 0x13, 0x13},
    {0x3B, 0x80, 0x80}, {0x3D, 0xA2, 0xA2}, {0x3E, 0x64, 0x64}, {0x3F, 0xE4, 0xE4}, {0x69, 0x03, 0x03},
    {0xF3, 0x03, 0x03}, {0xF9, 0x03, 0x03}, {0x0E, 0x80, 0x80}, {0x81, 0x30, 0x30}, {0x90, 0xC9, 0xC9},
    {0x91, 0x40, 0x40}, {0x92, 0x3C, 0x3C}, {0x93, 0xCA, 0xCA}, {0x94, 0xD5, 0xD5}, {0xB1, 0xFF, 0xFF},
    {0xB6, 0x08, 0x08}, {0xC0, 0x9A, 0x9A}, {0xCF, 0x50, 0x50}, {0xD0, 0x4E, 0x4E}, {0xD6, 0xDD, 0xDD},
    {0xD7, 0xE2, 0xE2}, {0xE5, 0x51, 0x51}, {0x86, 0x06, 0x06}, {0x0E, 0x00, 0x00}, {0x10, 0xFF, 0xFF},
}};
// Same columns as TABLE_C, and the same rule about the two 0x0E rows.
constexpr std::array<table_t<2>, 36> TABLE_D{{
    {0x00, 0x03, 0x03}, {0x03, 0x0C, 0x0C}, {0x04, 0x57, 0x57}, {0x17, 0x41, 0x41}, {0x1D, 0x47, 0x47},
    {0x0F, 0x40, 0x40}, {0xE8, 0x65, 0x65}, {0xE9, 0x14, 0x07}, {0xEA, 0x63, 0x63}, {0x31, 0x02, 0x12},
    {0x3A, 0x17, 0x17}, {0x3B, 0x80, 0x80}, {0x3D, 0x42, 0x42}, {0x3E, 0x64, 0x64}, {0x3F, 0xE4, 0xE4},
    {0x69, 0x00, 0x00}, {0xF3, 0x01, 0x01}, {0xF9, 0x03, 0x03}, {0x0E, 0x80, 0x80}, {0x81, 0x30, 0x30},
    {0x90, 0xC9, 0xC9}, {0x91, 0x40, 0x40}, {0x92, 0x3C, 0x3C}, {0x93, 0xCA, 0xCA}, {0x94, 0xD5, 0xD5},
    {0xB1, 0xFF, 0xFF}, {0xB6, 0x08, 0x08}, {0xC0, 0x9A, 0x9A}, {0xCF, 0x50, 0x50}, {0xD0, 0x4E, 0x4E},
    {0xD6, 0xDD, 0xDD}, {0xD7, 0xE2, 0xE2}, {0xE5, 0x51, 0x51}, {0x86, 0x06, 0x06}, {0x0E, 0x00, 0x00},
    {0x10, 0xFF, 0xFF},
}};

struct stdi_row {
    uint16_t code;
    uint16_t bl_min, bl_max, lpf_min, lpf_max, vs_min, vs_max;
};
// Limits are inclusive and the first matching row wins. A code appears in several rows because
// each gives another accepted combination of ranges. Code 0xFFFF ends the search.
constexpr std::array<stdi_row, 21> STDI{{
    {0, 3183, 3223, 1080, 1180, 8, 12},   {0, 3183, 3223, 1075, 1175, 4, 8},  {0, 3180, 3220, 1080, 1180, 8, 12},
    {0, 3180, 3220, 1075, 1175, 4, 8},    {1, 6360, 6440, 553, 605, 18, 22},  {1, 6360, 6440, 536, 588, 2, 8},
    {2, 4760, 4840, 729, 781, 7, 11},     {2, 4760, 4840, 724, 776, 3, 7},    {16, 3428, 3468, 1080, 1180, 7, 11},
    {16, 3428, 3468, 1075, 1175, 4, 8},   {17, 7632, 7712, 553, 605, 18, 22}, {17, 7632, 7712, 536, 588, 3, 7},
    {18, 5710, 5790, 729, 781, 7, 11},    {18, 5710, 5790, 724, 776, 3, 7},   {3, 6800, 6880, 524, 580, 4, 8},
    {19, 6872, 6952, 624, 690, 3, 7},     {15, 13640, 13800, 269, 319, 4, 8}, {4, 13640, 13800, 261, 311, 2, 4},
    {31, 13744, 13904, 318, 392, 3, 7},   {20, 13744, 13904, 310, 384, 2, 4}, {0xFFFF, 0, 0, 0, 0, 0, 0},
}};

// The bus call takes 16-bit values, hence the widened copy.
void wr(uint8_t reg, uint8_t value)
{
    const uint16_t v = value;
    idc_write(IDC_BUS_DEVICES, IDC_T_SUB8_8, ADV7403_I2C_WRITE, reg, &v, 1);
}

uint8_t rd(uint8_t reg)
{
    uint16_t v = 0;
    idc_read(IDC_BUS_DEVICES, IDC_T_SUB8_8, ADV7403_I2C_READ, reg, &v, 1);
    return uint8_t(v);
}

// Changes bit 0x20 alone and keeps the rest of 0x0E. Callers switch it on before they use
// registers 0x40 to 0x4C and must switch it off again afterwards.
void irq_map(bool on)
{
    const uint8_t v = rd(0x0E);
    wr(0x0E, on ? uint8_t(v | 0x20) : uint8_t(v & ~0x20));
    dly_tsk(1);
}

// Releases the mutex on every way out of a scope, including the early returns of detection.
// Copying is barred because a copy would unlock a second time.
struct mutex_hold {
    mutex_hold() { loc_mtx(state.mutex); }
    ~mutex_hold() { unl_mtx(state.mutex); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;
};

// Column counts from 1, since entry 0 of a row is the register number. Rows go out in table order,
// with the mutex held for the whole table.
template <size_t W, size_t R>
void write_table(unsigned column, const std::array<std::array<uint8_t, W>, R>& table)
{
    mutex_hold hold;
    for (const auto& row : table)
        wr(row[0], row[column]);
}

bool in(uint32_t v, uint16_t lo, uint16_t hi) { return v >= lo && v <= hi; }

// Reads 0xb1 until its measurement is valid; false when the decoder has none (0x43).
bool wait_measurement()
{
    // Up to 20 reads, 16 ms apart. Running out of tries also returns true, so false means just the
    // 0x43 reading.
    for (int i = 0; i < 20; ++i) {
        const uint8_t v = rd(0xB1);
        if (v == 0x43)
            return false;
        dly_tsk(16);
        if (v & 0x80)
            break;
    }
    return true;
}

bool in_list(int mode, std::initializer_list<int> list)
{
    for (int m : list)
        if (m == mode)
            return true;
    return false;
}

} // namespace

// Clearing initialised makes the next adv7403_init_device create the mutex and fill the formats
// again.
void adv7403_state_reset()
{
    if (state.initialised && state.mutex > 0)
        del_mtx(state.mutex);
    state = {};
}

void adv7403_register()
{
    vout_vdec_dev_t rec{};
    std::strcpy(rec.name, "ADV7403");
    rec.reset = adv7403_reset;
    rec.init_device = adv7403_init_device;
    rec.get_config = adv7403_get_formats;
    rec.detect_standard = adv7403_detect_standard;
    rec.lock_status = adv7403_lock_status;
    vdec_register(&rec);
}

int adv7403_reset()
{
    // Bit 0x80 of 0x0F is raised for 2 ms and dropped again, with 5 ms to settle before the next
    // register access.
    wr(0x0F, uint8_t(rd(0x0F) | 0x80));
    dly_tsk(2);
    wr(0x0F, uint8_t(rd(0x0F) & ~0x80));
    dly_tsk(5);
    mutex_hold hold;
    irq_map(true);
    wr(0x44, 0xFF);
    wr(0x43, 0x00);
    rd(0x42);
    wr(0x48, 0xFF);
    wr(0x47, 0x00);
    wr(0x4C, 0xFF);
    // Neither 6 nor 7, so the first lock check after a reset cannot see a change between those
    // two.
    state.interrupt_raw = 0x17;
    wr(0x4B, 0x00);
    rd(0x4A);
    irq_map(false);
    return 0;
}

int adv7403_init_device(int mode, int variant)
{
    // Done once; later mode changes keep the mutex and any frame rates detection has stored.
    if (!state.initialised) {
        const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
        const ER_ID id = acre_mtx(&cmtx);
        state.mutex = id > 0 ? ID(id) : 0;
        state.lock_flags = 0;
        state.detected = 0;
        state.formats = {};
        for (const format_row& r : FORMAT_ROWS)
            state.formats[r.mode] = r.f;
        rd(0x00);
        state.initialised = 1;
    }
    // 74.25 MHz divided by 1.001, used for modes 1 and 2 and for modes not named below.
    uint32_t hz = 74175824;
    if (mode == 17 || mode == 18)
        hz = 74250000;
    else if (mode == 4 || mode == 20)
        hz = 13500000;
    else if (in_list(mode, {3, 15, 19, 31}))
        hz = 27000000;
    rct_set_sensor_clk(hz);
    rct_set_audio_ext_clk(hz);
    adv7403_reset();

    // Stays 1 for modes 15 and 31 too when variant is neither 2 nor 3; no table is written then.
    state.table_kind = 1;
    switch (mode) {
    case 3: write_table(1, TABLE_B); break;
    case 19: write_table(2, TABLE_B); break;
    case 2: write_table(3, TABLE_B); break;
    case 1: write_table(4, TABLE_B); break;
    case 4: write_table(1, TABLE_A); break;
    case 20: write_table(2, TABLE_A); break;
    case 18: write_table(1, TABLE_E); break;
    case 17: write_table(2, TABLE_E); break;
    case 15:
    case 31: {
        const unsigned column = mode == 15 ? 1 : 2;
        if (variant == 2) {
            state.table_kind = 2;
            write_table(column, TABLE_C);
        } else if (variant == 3) {
            state.table_kind = 3;
            write_table(column, TABLE_D);
        }
        break;
    }
    default: break;
    }

    const bool hd = in_list(mode, {1, 2, 3, 4, 9, 10, 11, 12, 17, 18, 19, 20, 25, 26, 27, 28});
    vin_ctrl_t ctrl{};
    ctrl.f[1] = hd ? 13 : 9;
    ctrl.f[7] = in_list(mode, {1, 2, 3, 4, 7, 17, 18, 19, 20, 23}) ? 0 : 1;
    ctrl.f[8] = hd ? 1 : 0;
    ctrl.f[10] = ctrl.f[11] = in_list(mode, {1, 4, 17, 20}) ? 1 : 0;
    // Read back from the decoder, so it has to follow the table writes. The register to ask
    // depends on the table kind.
    ctrl.f[5] = state.table_kind == 1 ? uint8_t((rd(0x7C) >> 5) & 1) : uint8_t((rd(0x37) >> 3) & 1);
    vin_reset();
    vin_set_ctrl(&ctrl);
    // The range check keeps an unknown mode from indexing outside the table; it gets an all-zero
    // format.
    const vdec_format_t f = mode >= 0 && mode < int(ADV7403_FORMATS) ? state.formats[unsigned(mode)] : vdec_format_t{};
    // End positions are inclusive: a width of 720 ends at h_start + 719.
    vin_set_window(f.h_start, f.v_start, uint16_t(f.h_start + f.width - 1), uint16_t(f.v_start + f.height - 1));
    vin_set_reg18(uint32_t(f.h_start + f.width - 20), uint32_t(f.v_start + f.height - 20));
    vin_enable();
    dly_tsk(10);
    vin_disable();
    dly_tsk(10);
    vin_enable();
    return 0;
}

// Copies the whole table, so out needs room for ADV7403_FORMATS entries. Frame rates changed by
// detection are included.
int adv7403_get_formats(void* out)
{
    std::memcpy(out, state.formats.data(), sizeof state.formats);
    return 0;
}

int adv7403_detect_standard(uint32_t* out)
{
    // Tested before the lock, because the mutex does not exist until initialisation.
    if (!state.initialised)
        return 0x80;
    // Held across the waits below, which can add up to nearly a second when no signal settles.
    mutex_hold hold;
    *out = 0xFF;
    uint32_t component = 0xFF, composite = 0xFF;

    if (wait_measurement()) {
        // Multiplying by 0x493C1C77 and shifting by 45 divides by 28636, so a raw count of 3400
        // becomes 3400 * 27000 / 28636 = 3205.
        const uint32_t bl = uint32_t(((uint64_t(((rd(0xB1) & 0x3F) << 8) | rd(0xB2)) * 27000) * 0x493C1C77ull) >> 45);
        const uint8_t b3 = rd(0xB3);
        // The top five bits are one value and the low three extend 0xB4. For example, 0x2C with
        // 0x60 in 0xB4 gives vsync 5 and lpf 1120; with bl 3205 that matches the second row, code
        // 0.
        const uint32_t vsync = b3 >> 3;
        const uint32_t lpf = uint32_t((b3 & 7) << 8 | rd(0xB4));
        for (const stdi_row& r : STDI) {
            if (r.code == 0xFFFF)
                break;
            if (in(bl, r.bl_min, r.bl_max) && in(lpf, r.lpf_min, r.lpf_max) && in(vsync, r.vs_min, r.vs_max)) {
                component = r.code;
                break;
            }
        }
        wr(0x86, 2);
        // 15 and 31 are the composite answers, so this path reports 4 and 20, the modes with the
        // same 525 and 625 lines.
        if (component == 15)
            component = 4;
        else if (component == 31)
            component = 20;
        if (component != 0xFF)
            state.lock_flags |= 1;
        else
            state.lock_flags &= ~1u;
        state.detected = uint8_t(component);

        if (wait_measurement()) {
            const uint32_t count = uint32_t(((rd(0xCA) & 0x1F) << 8) + rd(0xCB));
            const uint32_t value = count * 27000 / 28686;
            // Exact matches: a count of 1866 scales to 1756 and means 59, 1864 scales to 1754 and
            // means 60. Anything unlisted gives 0 and leaves the formats alone.
            const int rate = value == 1756 ? 59 : value == 1754 ? 60 : value == 2105 ? 50 : 0;
            if (rate == 59 || rate == 60) {
                if (component == 1)
                    state.formats[1].frame_rate = rate == 59 ? 0 : 30;
                else if (component == 2 || component == 3)
                    state.formats[component].frame_rate = rate == 59 ? 1 : 60;
            }
        }
    }

    wr(0x07, 0xFF);
    dly_tsk(1);
    uint8_t st = 0;
    for (int i = 0; i < 20; ++i) {
        st = rd(0x10);
        // Bits 0 and 2 set with bit 1 clear ends the wait early; the test after the loop needs
        // only bits 0 and 2.
        if ((st & 7) == 5)
            break;
        dly_tsk(16);
    }
    state.lock_flags &= ~2u;
    if ((st & 1) && (st & 4)) {
        // Bits 4 to 6 select the standard: 0 and 1 give 15, while 2, 3, 4 and 6 give 31. A status
        // of 0x45 yields 4, hence 31.
        const unsigned standard = (st >> 4) & 7;
        if (standard <= 1) {
            composite = 15;
            printk("NTSC signal detected!");
        } else if (standard != 5 && standard != 7) {
            composite = 31;
            printk("PAL signal detected!");
        }
        if (composite != 0xFF) {
            state.lock_flags |= 2;
            state.detected = uint8_t(composite);
        }
    }

    // Both paths were measured and both updated the lock flags; the loaded table picks which
    // answer counts.
    const uint32_t result = state.table_kind == 2 || state.table_kind == 3 ? composite : component;
    if (result == 0xFF)
        return -2;
    *out = result;
    return 0;
}

int adv7403_lock_status()
{
    if (!state.initialised)
        return 0x80;
    mutex_hold hold;
    irq_map(true);
    wr(0x40, 0xF2);
    wr(0x07, 0xFF);
    const uint8_t status = rd(0x42);
    const uint8_t raw = rd(0x49) & 0x17;
    // Worked on as a copy and stored once at the end.
    uint32_t flags = state.lock_flags;
    // Unlock is tested first and wins when several bits are set. Just the handled bit is written
    // back to 0x43.
    if (status & 0x08) {
        wr(0x43, 0x08);
        flags &= ~1u;
        printk("Input is unlocked");
    } else if (status & 0x10) {
        wr(0x43, 0x10);
        flags |= 1;
    } else if (status & 0x04) {
        wr(0x43, 0x04);
        flags |= 1;
    }
    if (status & 0x02) {
        wr(0x43, 0x02);
        flags &= ~2u;
        printk("Composite Input is unlocked");
    } else if (status & 0x01) {
        wr(0x43, 0x01);
        flags |= 2;
        printk("Composite input is locked");
    }
    // A switch between 6 and 7 since the last call counts as lost composite lock for this one
    // call. If 7 follows 6, bit 1 is cleared and 7 remembered; a second 7 sets it again.
    if ((raw == 6 && state.interrupt_raw == 7) || (raw == 7 && state.interrupt_raw == 6))
        flags &= ~2u;
    else if (raw == 6 || raw == 7)
        flags |= 2;
    if (raw == 6 || raw == 7)
        state.interrupt_raw = raw;
    irq_map(false);
    state.lock_flags = flags;
    return int(flags & 0xFF);
}
