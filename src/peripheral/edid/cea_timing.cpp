// The video timing table: CEA-861-D formats (rows 0-27) and computer formats (rows 28-77) with
// their full timings, and five empty rows.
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

// The computer formats, under codes of their own (not CEA VICs), with the timings their
// standards give: the VESA DMT where it has the format, the IBM VGA and Apple modes of the
// established timings, and the VESA GTF at the row's rate for the rest. The rate of an interlaced
// row here is its frame rate.
constexpr cea_fmt PC_FORMATS[50] = {
    {35, 0, 2518, false, 7009, 640, 16, 96, 48, 350, 37, 2, 60, 0, 1}, // VGA 800x449
    {36, 0, 3150, false, 8508, 640, 32, 64, 96, 350, 32, 3, 60, 0, 1}, // DMT 0x01 832x445
    {37, 0, 2518, false, 7009, 640, 16, 96, 48, 400, 12, 2, 35, 0, 1}, // VGA 800x449
    {38, 0, 3150, false, 8508, 640, 32, 64, 96, 400, 1, 3, 41, 0, 1}, // DMT 0x02 832x445
    {39, 0, 2832, false, 7008, 720, 18, 108, 54, 400, 21, 2, 26, 0, 1}, // IBM 900x449
    {40, 0, 3550, false, 8504, 720, 36, 72, 108, 400, 1, 3, 42, 0, 1}, // DMT 0x03 936x446
    {41, 0, 2518, false, 5994, 640, 16, 96, 48, 480, 10, 2, 33, 0, 1}, // DMT 0x04 800x525
    {42, 0, 3024, false, 6667, 640, 64, 64, 96, 480, 3, 3, 39, 0, 1}, // Apple 864x525
    {43, 0, 3150, false, 7280, 640, 24, 40, 128, 480, 9, 3, 28, 0, 1}, // DMT 0x05 832x520
    {44, 0, 3150, false, 7500, 640, 16, 64, 120, 480, 1, 3, 16, 0, 1}, // DMT 0x06 840x500
    {45, 0, 3600, false, 8500, 640, 56, 56, 80, 480, 1, 3, 25, 0, 1}, // DMT 0x07 832x509
    {46, 0, 3790, false, 9003, 640, 32, 64, 96, 480, 1, 3, 22, 0, 1}, // GTF 832x506
    {47, 0, 4318, false, 10004, 640, 40, 64, 104, 480, 1, 3, 25, 0, 1}, // GTF 848x509
    {48, 0, 5241, false, 12000, 640, 40, 64, 104, 480, 1, 3, 31, 0, 1}, // GTF 848x515
    {49, 0, 3600, false, 5625, 800, 24, 72, 128, 600, 1, 2, 22, 0, 1}, // DMT 0x08 1024x625
    {50, 0, 4000, false, 6031, 800, 40, 128, 88, 600, 1, 4, 23, 0, 1}, // DMT 0x09 1056x628
    {51, 0, 5000, false, 7219, 800, 56, 120, 64, 600, 37, 6, 23, 0, 1}, // DMT 0x0a 1040x666
    {52, 0, 4950, false, 7500, 800, 16, 80, 160, 600, 1, 3, 21, 0, 1}, // DMT 0x0b 1056x625
    {53, 0, 5625, false, 8506, 800, 32, 64, 152, 600, 1, 3, 27, 0, 1}, // DMT 0x0c 1048x631
    {54, 0, 6007, false, 9000, 800, 40, 88, 128, 600, 1, 3, 28, 0, 1}, // GTF 1056x632
    {55, 0, 6818, false, 10000, 800, 48, 88, 136, 600, 1, 3, 32, 0, 1}, // GTF 1072x636
    {56, 0, 5728, false, 7455, 832, 32, 64, 224, 624, 1, 3, 39, 0, 1}, // Apple 1152x667
    {57, 0, 4490, true, 4348, 1024, 8, 176, 56, 768, 0, 4, 20, 0, 1}, // DMT 0x0f 1264x817
    {58, 0, 6500, false, 6000, 1024, 24, 136, 160, 768, 3, 6, 29, 0, 1}, // DMT 0x10 1344x806
    {59, 0, 7500, false, 7007, 1024, 24, 136, 144, 768, 3, 6, 29, 0, 1}, // DMT 0x11 1328x806
    {60, 0, 7875, false, 7503, 1024, 16, 96, 176, 768, 1, 3, 28, 0, 1}, // DMT 0x12 1312x800
    {61, 0, 9450, false, 8500, 1024, 48, 96, 208, 768, 1, 3, 36, 0, 1}, // DMT 0x13 1376x808
    {62, 0, 8169, false, 6005, 1152, 64, 120, 184, 864, 1, 3, 27, 0, 1}, // GTF 1520x895
    {63, 0, 9680, false, 7002, 1152, 72, 120, 192, 864, 1, 3, 32, 0, 1}, // GTF 1536x900
    {64, 0, 10800, false, 7500, 1152, 64, 128, 256, 864, 1, 3, 32, 0, 1}, // DMT 0x15 1600x900
    {65, 0, 10890, false, 6001, 1280, 80, 136, 216, 1024, 1, 3, 32, 0, 1}, // GTF 1712x1060
    {66, 0, 10800, false, 6002, 1280, 48, 112, 248, 1024, 1, 3, 38, 0, 1}, // DMT 0x23 1688x1066
    {67, 0, 13500, false, 7502, 1280, 16, 144, 248, 1024, 1, 3, 38, 0, 1}, // DMT 0x24 1688x1066
    {68, 0, 15750, false, 8502, 1280, 64, 160, 224, 1024, 1, 3, 44, 0, 1}, // DMT 0x25 1728x1072
    {69, 0, 12993, true, 4804, 1600, 96, 168, 264, 1200, 1, 3, 31, 0, 1}, // GTF 2128x1271
    {70, 0, 16200, false, 6000, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x33 2160x1250
    {71, 0, 11974, false, 8506, 1152, 72, 128, 200, 864, 1, 3, 39, 0, 1}, // GTF 1552x907
    {72, 0, 10000, false, 7506, 1152, 48, 128, 128, 870, 3, 3, 39, 0, 1}, // Apple 1456x915
    {73, 0, 10800, false, 6000, 1280, 96, 112, 312, 960, 1, 3, 36, 0, 1}, // DMT 0x20 1800x1000
    {74, 0, 12986, false, 7500, 1280, 88, 136, 224, 960, 1, 3, 38, 0, 1}, // GTF 1728x1002
    {75, 0, 14850, false, 8500, 1280, 64, 160, 224, 960, 1, 3, 47, 0, 1}, // DMT 0x21 1728x1011
    {76, 0, 7875, true, 4344, 1280, 64, 136, 200, 1024, 1, 3, 23, 0, 1}, // GTF 1680x1079
    {77, 0, 16200, false, 6000, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x33 2160x1250
    {78, 0, 17767, false, 6553, 1600, 112, 176, 288, 1200, 1, 3, 42, 0, 1}, // GTF 2176x1246
    {79, 0, 17550, false, 6500, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x34 2160x1250
    {80, 0, 18900, false, 7000, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x35 2160x1250
    {81, 0, 20250, false, 7500, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x36 2160x1250
    {82, 0, 22025, false, 8000, 1600, 120, 176, 296, 1200, 1, 3, 52, 0, 1}, // GTF 2192x1256
    {83, 0, 22950, false, 8500, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x37 2160x1250
    {84, 0, 22950, false, 8500, 1600, 64, 192, 304, 1200, 1, 3, 46, 0, 1}, // DMT 0x37 2160x1250
};

constexpr std::array<hdmi_cea_timing_t, CEA_TIMING_ROWS> build_table()
{
    std::array<hdmi_cea_timing_t, CEA_TIMING_ROWS> t{};
    for (unsigned i = 0; i < 28; ++i)
        t[i] = cea_row(CEA_FORMATS[i]);
    for (unsigned i = 0; i < 50; ++i)
        t[28 + i] = cea_row(PC_FORMATS[i]);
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
