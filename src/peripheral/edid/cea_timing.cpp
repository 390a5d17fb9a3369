// The video timing table: CEA-861-D formats (rows 0-27) with their full timings, computer formats
// (rows 28-77) with active size, totals, rate and scan only, and five empty rows.
#include <array>
#include <cstring>

#include "src/peripheral/edid/edid.h"

namespace {

struct cea_fmt {
    uint8_t code, code2;
    uint16_t pclk;
    bool interlaced;
    uint16_t rate;
    uint16_t h_active, h_front, h_sync, h_back;
    uint16_t v_active, v_front, v_sync, v_back; // per field for the interlaced formats
    uint16_t sync;
    uint8_t repetition;
};

constexpr hdmi_cea_timing_t cea_row(const cea_fmt& f)
{
    hdmi_cea_timing_t r{};
    r.code = f.code;
    r.code2 = f.code2;
    r.pclk = f.pclk;
    r.scan = f.interlaced ? CEA_SCAN_INTERLACED : 0;
    r.field_rate = f.rate;
    r.h_total = uint16_t(f.h_active + f.h_front + f.h_sync + f.h_back);
    const uint16_t v_blank = uint16_t(f.v_front + f.v_sync + f.v_back);
    r.v_total = f.interlaced ? uint16_t(f.v_active + 2 * v_blank + 1) : uint16_t(f.v_active + v_blank);
    r.h_start = uint16_t(f.h_sync + f.h_back);
    r.v_start = uint16_t(f.v_sync + f.v_back);
    r.h_active = f.h_active;
    r.v_active = f.v_active;
    r.sync = f.sync;
    r.h_sync_w = f.h_sync;
    r.v_sync_w = f.v_sync;
    r.v_back = f.v_back;
    r.h_back = f.h_back;
    r.h_front = f.h_front;
    r.v_front = f.v_front;
    r.half_line = f.interlaced ? uint16_t(r.h_total / 2) : 0;
    r.repetition = f.repetition;
    return r;
}

struct pc_fmt {
    uint16_t h_active, v_active, h_total, v_total, rate;
    bool interlaced;
};

constexpr hdmi_cea_timing_t pc_row(uint8_t code, const pc_fmt& f)
{
    hdmi_cea_timing_t r{};
    r.code = code;
    r.pclk = 2700;
    r.scan = f.interlaced ? CEA_SCAN_INTERLACED : 0;
    r.field_rate = f.rate;
    r.h_total = f.h_total;
    r.v_total = f.v_total;
    r.h_active = f.h_active;
    r.v_active = f.v_active;
    r.repetition = 1;
    return r;
}

constexpr cea_fmt CEA_FORMATS[28] = {
    {1, 1, 2517, false, 5994, 640, 16, 96, 48, 480, 10, 2, 33, 0, 1},
    {2, 3, 2700, false, 5994, 720, 16, 62, 60, 480, 9, 6, 30, 1, 1},
    {4, 4, 7417, false, 5994, 1280, 110, 40, 220, 720, 5, 5, 20, 2, 1},
    {5, 5, 7417, true, 5994, 1920, 88, 44, 148, 1080, 2, 5, 15, 2, 1},
    {6, 7, 2700, true, 5994, 1440, 38, 124, 114, 480, 4, 3, 15, 0x301, 2},
    {8, 9, 2700, false, 5994, 1440, 38, 124, 114, 240, 4, 3, 15, 1, 2},
    {8, 9, 2700, false, 5994, 1440, 38, 124, 114, 240, 5, 3, 15, 1, 2},
    {10, 11, 5400, true, 5994, 2880, 76, 248, 228, 480, 4, 3, 15, 1, 4},
    {12, 13, 5400, false, 5994, 2880, 76, 248, 228, 240, 4, 3, 15, 1, 4},
    {12, 13, 5400, false, 5994, 2880, 76, 248, 228, 240, 5, 3, 15, 1, 4},
    {14, 15, 5400, false, 5994, 1440, 32, 124, 120, 480, 9, 6, 30, 1, 2},
    {16, 16, 14835, false, 5994, 1920, 88, 44, 148, 1080, 4, 5, 36, 2, 1},
    {17, 18, 2700, false, 5000, 720, 12, 64, 68, 576, 5, 5, 39, 1, 1},
    {19, 19, 7425, false, 5000, 1280, 440, 40, 220, 720, 5, 5, 20, 2, 1},
    {20, 20, 7425, true, 5000, 1920, 528, 44, 148, 1080, 2, 5, 15, 2, 1},
    {21, 22, 2700, true, 5000, 1440, 24, 126, 138, 576, 2, 3, 19, 0, 2},
    {23, 24, 2700, false, 5000, 1440, 24, 126, 138, 288, 2, 3, 19, 1, 2},
    {23, 24, 2700, false, 5000, 1440, 24, 126, 138, 288, 3, 3, 19, 1, 2},
    {23, 24, 2700, false, 5000, 1440, 24, 126, 138, 288, 4, 3, 19, 1, 2},
    {25, 26, 5400, true, 5000, 2880, 48, 252, 276, 576, 2, 3, 19, 1, 4},
    {27, 28, 5400, false, 5000, 2880, 48, 252, 276, 288, 2, 3, 19, 1, 4},
    {27, 28, 5400, false, 5000, 2880, 48, 252, 276, 288, 3, 3, 19, 1, 4},
    {27, 28, 5400, false, 5000, 2880, 48, 252, 276, 288, 4, 3, 19, 1, 4},
    {29, 30, 5400, false, 5000, 1440, 24, 128, 136, 576, 5, 5, 39, 1, 2},
    {31, 31, 14850, false, 5000, 1920, 528, 44, 148, 1080, 4, 5, 36, 2, 1},
    {32, 32, 7425, false, 2400, 1920, 638, 44, 148, 1080, 4, 5, 36, 2, 1},
    {33, 33, 7425, false, 2500, 1920, 528, 44, 148, 1080, 4, 5, 36, 2, 1},
    {34, 34, 7425, false, 3000, 1920, 88, 44, 148, 1080, 4, 5, 36, 2, 1},
};

constexpr pc_fmt PC_FORMATS[50] = {
    {640, 350, 800, 449, 7009, false},   {640, 350, 832, 445, 8508, false},
    {640, 400, 800, 449, 7009, false},   {640, 400, 832, 445, 8508, false},
    {720, 400, 900, 449, 7008, false},   {720, 400, 936, 446, 8504, false},
    {640, 480, 800, 525, 5994, false},   {640, 480, 864, 525, 6667, false},
    {640, 480, 832, 520, 7280, false},   {640, 480, 840, 500, 7500, false},
    {640, 480, 832, 509, 8500, false},   {640, 480, 832, 510, 9003, false},
    {640, 480, 848, 510, 10004, false},  {640, 480, 848, 510, 12000, false},
    {800, 600, 1024, 625, 5625, false},  {800, 600, 1056, 628, 6031, false},
    {800, 600, 1040, 666, 7219, false},  {800, 600, 1056, 625, 7500, false},
    {800, 600, 1048, 631, 8506, false},  {800, 600, 1056, 632, 9000, false},
    {800, 600, 1056, 636, 10000, false}, {832, 624, 1152, 667, 7455, false},
    {1024, 768, 1264, 817, 4348, true},  {1024, 768, 1344, 806, 6000, false},
    {1024, 768, 1328, 806, 7007, false}, {1024, 768, 1312, 800, 7503, false},
    {1024, 768, 1376, 808, 8500, false}, {1152, 864, 1520, 895, 6005, false},
    {1152, 864, 1536, 895, 7002, false}, {1152, 864, 1600, 900, 7500, false},
    {1280, 1024, 1688, 1066, 6001, false}, {1280, 1024, 1688, 1066, 6002, false},
    {1280, 1024, 1688, 1066, 7502, false}, {1280, 1024, 1728, 1072, 8502, false},
    {1600, 1200, 2160, 1250, 4804, true}, {1600, 1200, 2160, 1250, 6000, false},
    {1152, 864, 1576, 907, 8506, false}, {1152, 870, 1456, 915, 7506, false},
    {1280, 960, 1800, 1000, 6000, false}, {1280, 960, 1728, 1002, 7500, false},
    {1280, 960, 1728, 1011, 8500, false}, {1280, 1024, 1696, 1066, 4344, true},
    {1600, 1200, 2160, 1250, 6000, false}, {1600, 1200, 2160, 1250, 6553, false},
    {1600, 1200, 2160, 1250, 6500, false}, {1600, 1200, 2160, 1250, 7000, false},
    {1600, 1200, 2160, 1250, 7500, false}, {1600, 1200, 2160, 1250, 8000, false},
    {1600, 1200, 2160, 1250, 8500, false}, {1600, 1200, 2160, 1250, 8500, false},
};

constexpr std::array<hdmi_cea_timing_t, CEA_TIMING_ROWS> build_table()
{
    std::array<hdmi_cea_timing_t, CEA_TIMING_ROWS> t{};
    for (unsigned i = 0; i < 28; ++i)
        t[i] = cea_row(CEA_FORMATS[i]);
    for (unsigned i = 0; i < 50; ++i)
        t[28 + i] = pc_row(uint8_t(35 + i), PC_FORMATS[i]);
    return t;
}

constexpr auto CEA_TIMINGS = build_table();
static_assert(CEA_TIMINGS[11].code == 16 && CEA_TIMINGS[11].h_total == 2200 && CEA_TIMINGS[11].v_total == 1125);
static_assert(CEA_TIMINGS[4].v_total == 525 && CEA_TIMINGS[15].v_total == 625 && CEA_TIMINGS[3].v_total == 1125);
static_assert(CEA_TIMINGS[5].v_total == 262 && CEA_TIMINGS[6].v_total == 263 && CEA_TIMINGS[18].v_total == 314);
static_assert(CEA_TIMINGS[77].code == 84 && CEA_TIMINGS[78].code == 0);

constexpr unsigned MATCH_ROWS = 32;

} // namespace

int hdmi_get_cea_timing(unsigned row, hdmi_cea_timing_t* out)
{
    if (row >= CEA_TIMING_ROWS || out == nullptr)
        return -1;
    std::memcpy(out, &CEA_TIMINGS[row], sizeof *out);
    return 0;
}

uint8_t hdmi_match_timing(const hdmi_timing_entry_t* e)
{
    for (unsigned i = 0; i < MATCH_ROWS; ++i) {
        const hdmi_cea_timing_t& r = CEA_TIMINGS[i];
        if (r.h_active != e->h_active || r.h_front != e->h_sync_off)
            continue;
        const int dclk = int(e->pclk) - int(r.pclk);
        if (dclk < 0 || dclk > 99)
            continue;
        const bool row_interlaced = r.scan & CEA_SCAN_INTERLACED;
        if (!e->interlaced && !row_interlaced && r.v_active == e->v_active)
            return r.code;
        if (e->interlaced && row_interlaced && (r.v_active == e->v_active || r.v_active == 2 * e->v_active))
            return r.code;
    }
    return CEA_TIMINGS[0].code;
}

void hdmi_sink_add_vic(hdmi_sink_t* sink, uint8_t vic)
{
    const hdmi_cea_timing_t* row = nullptr;
    for (unsigned i = 0; i < MATCH_ROWS && row == nullptr; ++i)
        if (CEA_TIMINGS[i].code == vic || CEA_TIMINGS[i].code2 == vic)
            row = &CEA_TIMINGS[i];
    if (row == nullptr)
        return;
    for (hdmi_timing_entry_t& e : sink->timings) {
        if (e.h_active != 0 && e.v_active != 0)
            continue;
        e = hdmi_timing_entry_t{};
        e.h_active = row->h_active;
        e.v_active = row->v_active;
        e.h_blank = uint16_t(row->h_back + row->h_front + row->h_sync_w);
        e.v_blank = uint16_t(row->v_back + row->v_front + row->v_sync_w);
        e.h_sync_off = row->h_front;
        e.v_sync_off = row->v_front;
        e.h_sync_w = row->h_sync_w;
        e.v_sync_w = row->v_sync_w;
        e.interlaced = (row->scan & CEA_SCAN_INTERLACED) ? 1 : 0;
        e.vic = vic;
        return;
    }
}
