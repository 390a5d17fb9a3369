// The sensor's exposure half: the AGC gain table, the shutter tables, slow shutter.
#include <array>
#include <cmath>

#include "src/comsvc/printk.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/sensor/ov2710_state.h"

namespace {

// Turns gain and exposure requests into sensor register writes through two tables built on first
// use: 97 gain entries running from 64x at index 0 down to 1x at index 96, and 2048 exposure times
// falling from 8 s by 128 steps per halving. The setters write the registers and record what they
// chose in the shared ov2710_st() state, which the getters read back. Exposure is programmed in
// lines, so a line length must be set first, and the frame rate and frame length that slow shutter
// leaves in that state cap later exposures.
constexpr std::array<ov2710_agc_entry_t, OV2710_AGC_ENTRIES> make_agc()
{
    // Six octaves of sixteen steps; the register pair's coarse bits by octave, the fine bits
    // running 15 down to 1 (the last two steps of an octave share their values).
    constexpr uint16_t COARSE_A[6] = {1, 0, 0, 0, 0, 0};
    constexpr uint16_t COARSE_B[6] = {0xF0, 0xF0, 0x70, 0x30, 0x10, 0x00};
    std::array<ov2710_agc_entry_t, OV2710_AGC_ENTRIES> t{};
    for (unsigned i = 0; i < OV2710_AGC_ENTRIES; ++i) {
        ov2710_agc_entry_t& e = t[i];
        e.gain_value = uint16_t((96 - i) * 64);
        // Index 96 would be octave 6, past the end of the six-element coarse arrays, so 1x is
        // filled in separately.
        if (i == 96) {
            e.reg_350a = 0;
            e.reg_350b = 0;
        } else {
            // Entry 50 is octave 3, position 2: fine is 13, so 0x350B gets 0x30 | 0x0D = 0x3D.
            const unsigned octave = i / 16, pos = i % 16;
            const uint16_t fine = uint16_t(pos < 15 ? 15 - pos : 1);
            e.reg_350a = COARSE_A[octave];
            e.reg_350b = uint16_t(COARSE_B[octave] | fine);
        }
    }
    return t;
}

std::array<ov2710_agc_entry_t, OV2710_AGC_ENTRIES> agc_table()
{
    auto t = make_agc();
    // linear is the gain times 256, doubling every 16 entries: 256 (1x) at index 96, 16384 (64x)
    // at index 0.
    for (unsigned i = 0; i < OV2710_AGC_ENTRIES; ++i)
        t[i].linear = uint16_t(std::lround(256.0 * std::exp2((96.0 - i) / 16.0)));
    return t;
}

const std::array<ov2710_agc_entry_t, OV2710_AGC_ENTRIES>& agc()
{
    static const auto table = agc_table();
    return table;
}

// At this scale the longest time, 8 s, is 4,096,000,000 units and just fits a uint32_t.
constexpr double UNITS_PER_SECOND = 512'000'000.0; // exposure times in 1/512 microsecond
constexpr uint32_t SHORT_RUN_A = 93306;           // whole 1080p lines at the short end
constexpr uint32_t SHORT_RUN_B = 77616;

struct shutter_tables {
    std::array<uint32_t, OV2710_SHUTTER_STEPS> time;
    std::array<ov2710_shutter_code_t, OV2710_SHUTTER_STEPS> code;
};

// Packs a time into 14 bits plus two flags: bit 15 means one over the value, bit 14 means the
// value is in tenths. 8 s gives 0x4050 (80 tenths), 1/512 s gives 0xD400 (5120 tenths), and 1/2048
// s, whose 20480 tenths exceed 14 bits, falls back to the whole denominator, 0x8800.
uint16_t display_code(double seconds)
{
    if (seconds >= 1.0)
        return uint16_t(0x4000 | (uint32_t(seconds * 10.0) & 0x3FFF));
    const double denominator = 1.0 / seconds;
    const uint32_t tenths = uint32_t(denominator * 10.0);
    if (tenths <= 0x3FFF)
        return uint16_t(0xC000 | tenths);
    return uint16_t(0x8000 | (uint32_t(denominator) & 0x3FFF));
}

shutter_tables make_shutter()
{
    shutter_tables t{};
    for (unsigned i = 0; i < OV2710_SHUTTER_STEPS; ++i) {
        const double seconds = 8.0 * std::exp2(-double(i) / 128.0);
        uint32_t units = uint32_t(std::llround(seconds * UNITS_PER_SECOND));
        // The units test matters just below 1984: index 1983 computes to about 88868, less than
        // the value pinned at 1984, and the table would rise there. The binary search in
        // ov2710_set_shutter_by_time needs times that never increase.
        if (i >= 2035)
            units = SHORT_RUN_B;
        else if (i >= 1984 || units < SHORT_RUN_A)
            units = SHORT_RUN_A;
        t.time[i] = units;
        t.code[i] = {display_code(seconds), int16_t(std::lround(1000.0 * std::log2(seconds)))};
    }
    struct exact {
        unsigned index;
        double per_second;
    };
    // Only the times are replaced; the codes keep the nominal step. Index 1268 lasts exactly 1/120
    // s but its code still reads 119.9.
    constexpr exact EXACT[] = {{1268, 120}, {1234, 100}, {1140, 60}, {1106, 50}, {1012, 30},
                               {978, 25},   {884, 15},   {850, 12.5}, {512, 2}};
    for (const exact& e : EXACT)
        t.time[e.index] = uint32_t(std::llround(UNITS_PER_SECOND / e.per_second));
    return t;
}

const shutter_tables& shutter()
{
    static const shutter_tables t = make_shutter();
    return t;
}

// The index is not checked here, so callers must pass 0 to 96. The writes to 0x3212 bracket the
// pair as a group and launch it, so the sensor never runs with one new gain byte and one old.
void apply_gain(unsigned i)
{
    const ov2710_agc_entry_t& e = agc()[i];
    ov2710_write_reg(0x3212, 0x00);
    ov2710_write_reg(0x350A, uint8_t(e.reg_350a));
    ov2710_write_reg(0x350B, uint8_t(e.reg_350b));
    ov2710_write_reg(0x3212, 0x10);
    ov2710_write_reg(0x3212, 0xA0);
}

// Undoes display_code into a numerator and denominator. The plain form with neither flag set,
// whole seconds, is one display_code does not produce.
void fraction(uint16_t code, uint32_t* num, uint32_t* den)
{
    uint32_t x = code & 0x3FFF;
    const bool inverse = code & 0x8000, tenths = code & 0x4000;
    if (inverse && !tenths) {
        *num = 1;
        *den = x;
    } else if (inverse) {
        // This test runs before the snapping, so a snapped value keeps its numerator of 10: 299
        // tenths becomes 300 and is returned as 10/300, while an exact 20 tenths is returned as
        // 1/2.
        if (x % 10 == 0) {
            *num = 1;
            *den = x / 10;
            return;
        }
        struct snap {
            uint32_t lo, hi, to;
        };
        constexpr snap SNAPS[] = {{61, 99, 80}, {131, 169, 150}, {181, 219, 200}, {281, 319, 300}, {581, 619, 600}};
        for (const snap& s : SNAPS)
            if (x >= s.lo && x <= s.hi)
                x = s.to;
        *num = 10;
        *den = x;
    } else if (!tenths) {
        *num = x;
        *den = 1;
    } else if (x % 10 == 0) {
        *num = x / 10;
        *den = 1;
    } else {
        *num = x;
        *den = 10;
    }
}

bool slow_shutter_on() { return ov2710_st().status.current_fps != ov2710_st().status.native_fps; }

} // namespace

// These accessors use at(), which throws std::out_of_range for an index past the table instead of
// returning an error code.
const ov2710_agc_entry_t& ov2710_agc_entry(unsigned index) { return agc().at(index); }
uint32_t ov2710_shutter_time(unsigned index) { return shutter().time.at(index); }
ov2710_shutter_code_t ov2710_shutter_code(unsigned index) { return shutter().code.at(index); }

// The gain setters take their limits from this record, so it has to be filled before any of them
// is used.
void ov2710_fill_gain_range()
{
    ov2710_st().gain_range = {0, 97, 16, 96, 96, 36, 6144, 0, 0, 0};
    ov2710_st().gain_range_ready = 1;
}

int ov2710_set_agc_index(int index)
{
    const ov2710_gain_range_t& r = ov2710_st().gain_range;
    // Index 0 is refused here although index_min is 0; the top gain is reached through
    // ov2710_set_gain_value(6144) or ov2710_set_gain_db(36).
    if (index == 0 || index < int(r.index_min) || index > int(r.index_max))
        return -1;
    apply_gain(unsigned(index));
    const uint16_t v = agc()[unsigned(index)].gain_value;
    ov2710_state_t& s = ov2710_st();
    s.agc_index = uint16_t(index);
    s.gain_value = v;
    // 1024 gain-value units are one doubling, taken as 6 dB. Index 48 has value 3072, stored as 18
    // dB, with gain_q10, the dB figure times 1024, at 18874.
    s.gain_db = uint16_t(v * 6 / 1000);
    s.status.gain_q10 = uint32_t(v) * 6144 / 1000;
    return 0;
}

int ov2710_set_gain_value(int value)
{
    const ov2710_gain_range_t& r = ov2710_st().gain_range;
    if (value < int(r.value_min) || value > int(r.value_max))
        return -1;
    // Values fall as the index rises, so the first entry not above the request wins and the gain
    // is rounded down: 100 selects index 95, value 64.
    unsigned i = 0;
    while (i < 96 && value < int(agc()[i].gain_value))
        ++i;
    apply_gain(i);
    const uint16_t v = agc()[i].gain_value;
    ov2710_state_t& s = ov2710_st();
    s.agc_index = uint16_t(i);
    s.gain_value = v;
    s.gain_db = uint16_t(v * 6 / 1000);
    s.status.gain_q10 = uint32_t(v) * 6144 / 1000;
    return 0;
}

int ov2710_set_gain_db(int db)
{
    const ov2710_gain_range_t& r = ov2710_st().gain_range;
    if (db < r.db_min || db > r.db_max || db % 3 != 0)
        return -1;
    // 3 dB is half a doubling, or 8 entries, hence the multiple-of-3 rule: 18 dB gives 96 - 6 * 8
    // = 48.
    const unsigned i = unsigned(96 - (db / 3) * 8);
    apply_gain(i);
    ov2710_state_t& s = ov2710_st();
    s.agc_index = uint16_t(i);
    s.gain_value = agc()[i].gain_value;
    s.gain_db = uint16_t(db);
    s.status.gain_q10 = uint32_t(db) * 1024;
    return 0;
}

int ov2710_agc_index_to_gain(int index, uint16_t* value_out)
{
    if (index < 0 || index > 96) {
        *value_out = 0xFFFF;
        printk("Non-valid ev index.");
        return -1;
    }
    *value_out = agc()[unsigned(index)].gain_value;
    return 0;
}

int ov2710_get_agc_index(uint16_t* out)
{
    *out = ov2710_st().agc_index;
    return 0;
}
int ov2710_get_fine_gain(uint16_t* out)
{
    *out = ov2710_st().gain_value;
    return 0;
}
int ov2710_get_gain_db(uint16_t* out)
{
    *out = ov2710_st().gain_db;
    return 0;
}
int ov2710_get_gain_value(uint16_t* out)
{
    *out = ov2710_st().gain_value;
    return 0;
}
int ov2710_get_status(ov2710_gain_range_t* out)
{
    *out = ov2710_st().gain_range;
    return 0;
}
// The two codes are those of the table's first and last index, and the idx fields repeat indices
// from EXACT in make_shutter; a change to either table must be carried over here.
int ov2710_get_agc_config(ov2710_agc_config_t* out)
{
    *out = {2048, 128, 0x4050, 0x9FD3, 8, 1268, 1234, 1140, 1106, 1012, 978, 884, 512};
    return 0;
}

void ov2710_update_line_time()
{
    // Each unit of line length lasts 12.5 ns; multiplying first keeps the half. A length of 2420
    // gives 30,250 ns.
    ov2710_st().line_time_ns = uint32_t(ov2710_line_length()) * 25 / 2;
}

int ov2710_set_shutter_time(int extend, int index)
{
    if (index <= 0 || index >= int(OV2710_SHUTTER_STEPS))
        return -1;
    ov2710_state_t& s = ov2710_st();
    ov2710_update_line_time();
    // Converts the line time to the table's units: 30,250 ns is 15,488, so 1/30 s (17,066,667
    // units) comes to 1101 whole lines.
    const uint32_t line_unit = s.line_time_ns * 512 / 1000;
    if (line_unit == 0)
        return -1; // no line length programmed yet: no mode has been set
    const uint32_t lines = shutter().time[unsigned(index)] / line_unit;
    uint32_t exposure;
    // In slow shutter the frame length is already fixed, so the exposure is cut to fit it. At the
    // native rate the frame is lengthened instead, and only if extend is 1.
    if (slow_shutter_on()) {
        exposure = lines > s.frame_length ? s.frame_length - 3u : lines - 3u;
    } else {
        const uint32_t frame = ov2710_frame_lines();
        if (lines > frame && extend == 1) {
            const uint32_t dummy = lines - frame;
            ov2710_write_reg(0x350C, uint8_t(dummy >> 8));
            ov2710_write_reg(0x350D, uint8_t(dummy));
        }
        exposure = lines - 3;
    }
    if (exposure > 0xFFFFu)
        exposure = 0; // fewer than three lines: the shortest exposure rather than a wrapped one
    // The registers hold sixteenths of a line across 20 bits: 1098 lines is 0x44A0, written as
    // 0x00, 0x44, 0xA0.
    const uint32_t e = exposure * 16;
    ov2710_write_reg(0x3500, uint8_t((e >> 16) & 0x0F));
    ov2710_write_reg(0x3501, uint8_t((e >> 8) & 0xFF));
    ov2710_write_reg(0x3502, uint8_t(e & 0xFF));
    const ov2710_shutter_code_t c = shutter().code[unsigned(index)];
    fraction(c.code, &s.status.shutter_num, &s.status.shutter_den);
    s.status.shutter_index = uint16_t(index);
    // tv1000 is log2 of the time, so the sign flips to make shorter exposures larger: index 1012
    // gives 4906/1000.
    s.status.tv_num = -c.tv1000;
    s.status.tv_den = 1000;
    s.shutter_index = uint16_t(index);
    return 0;
}

int ov2710_set_shutter_by_time(int extend, uint32_t t)
{
    const auto& table = shutter().time;
    unsigned lo = 0, hi = 2047, probe = 1024;
    int found = -1;
    // Times fall with the index, so lo stays on the longer side and hi on the shorter until they
    // are neighbours.
    while (hi - lo > 1) {
        if (table[probe] == t) {
            found = int(probe);
            break;
        }
        if (table[probe] > t) {
            lo = probe;
            probe = (hi + probe) / 2;
        } else {
            hi = probe;
            probe = (probe + lo) / 2;
        }
    }
    if (found < 0)
        found = int64_t(table[lo]) - t > int64_t(t) - table[hi] ? int(hi) : int(lo);
    ov2710_set_shutter_time(extend, found);
    return 0;
}

// The register holds lines, not time, so the same index needs programming again once the line
// length changes.
int ov2710_reapply_shutter() { return ov2710_set_shutter_time(0, ov2710_st().shutter_index); }

int ov2710_shutter_index_to_time(int index, uint32_t* time_out)
{
    *time_out = shutter().time.at(unsigned(index));
    return 0;
}

int ov2710_shutter_index_to_fraction(int index, uint32_t* num_out, uint32_t* den_out)
{
    if (index < 0 || index >= int(OV2710_SHUTTER_STEPS))
        return -1;
    fraction(shutter().code[unsigned(index)].code, num_out, den_out);
    return 0;
}

int ov2710_get_shutter_index(uint16_t* out)
{
    *out = ov2710_st().shutter_index;
    return 0;
}

// Finds how many times the native frame must be lengthened for a rate. At native 30, 15 fps is
// column 1, factor 2, so 1104 lines become 2208. A rate missing from the row is logged, but the
// call still returns 0 with factor 1.
int ov2710_calc_slowshutter(int mode, int fps, uint16_t* line_out, uint16_t* frame_out)
{
    (void)mode;
    struct row {
        int native;
        int rates[5]; // for factors 1, 2, 4, 8, 16; 0 = none
        int alt1;     // a second rate for factor 1
    };
    constexpr row ROWS[] = {
        {30, {30, 15, 8, 4, 0}, 0},
        {60, {60, 30, 15, 8, 0}, 0},
        {25, {50, 12, 6, 3, 0}, 25},
        {50, {50, 25, 12, 6, 3}, 0},
    };
    const int native = ov2710_st().status.native_fps;
    int factor = 1;
    for (const row& r : ROWS) {
        if (r.native != native)
            continue;
        int found = 0;
        for (int k = 0; k < 5 && !found; ++k)
            if (r.rates[k] != 0 && r.rates[k] == fps)
                found = 1 << k;
        if (!found && r.alt1 == fps)
            found = 1;
        if (!found)
            printk("====This frame rate not supported====");
        else
            factor = found;
    }
    *line_out = ov2710_line_length();
    *frame_out = uint16_t(factor * ov2710_frame_lines());
    return 0;
}

// Leaves the exposure registers alone; the new frame length limits the exposure at the next
// ov2710_set_shutter_time call.
int ov2710_set_slowshutter(int mode, int fps)
{
    if (mode == 8 || mode == 9 || mode == 18)
        return -1;
    uint16_t line = 0, frame = 0;
    ov2710_calc_slowshutter(mode, fps, &line, &frame);
    // The sensor is given only the lines added to the mode's own frame, so the native rate writes
    // 0 and ends the stretch.
    const uint16_t dummy = uint16_t(frame - ov2710_frame_lines());
    ov2710_write_reg(0x350C, uint8_t(dummy >> 8));
    ov2710_write_reg(0x350D, uint8_t(dummy));
    ov2710_st().frame_length = frame;
    ov2710_st().status.current_fps = uint16_t(fps);
    printk("*~ OV2710 slow shutter ~*");
    return 0;
}
