// The video timing table: every row's timing must hold together (totals from active size, porches
// and sync; pixel clock = total pixels x rate), a few rows must carry the totals and clocks the
// standards publish, and the computer formats must agree with what edid-decode computes for the
// same VESA DMT or GTF timing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

#include "sim/kernel/harness.h"
#include "src/peripheral/edid/edid.h"

namespace cea_timing_test {

hdmi_cea_timing_t row_of(unsigned row)
{
    hdmi_cea_timing_t t{};
    sim::run_in_task([&] { EXPECT_EQ(hdmi_get_cea_timing(row, &t), 0) << "row " << row; });
    return t;
}

bool interlaced(const hdmi_cea_timing_t& t) { return (t.scan & CEA_SCAN_INTERLACED) != 0; }

TEST(cea_timing, every_row_holds_together)
{
    for (unsigned row = 0; row < 78; ++row) {
        const hdmi_cea_timing_t t = row_of(row);
        SCOPED_TRACE("row " + std::to_string(row) + " code " + std::to_string(t.code));
        ASSERT_NE(t.code, 0);
        EXPECT_EQ(t.h_total, t.h_active + t.h_front + t.h_sync_w + t.h_back);
        const unsigned v_blank = t.v_front + t.v_sync_w + t.v_back;
        EXPECT_EQ(t.v_total, interlaced(t) ? t.v_active + 2 * v_blank + 1 : t.v_active + v_blank);
        EXPECT_GT(t.h_sync_w, 0);
        EXPECT_GT(t.v_sync_w, 0);
        // The CEA rows give the field rate; the computer rows give an interlaced format's frame
        // rate, as their standards name them (1024x768 at 43.48 is the 87 Hz interlaced mode).
        double frames = t.field_rate / 100.0;
        if (row < 28 && interlaced(t))
            frames /= 2;
        const double pclk_hz = double(t.h_total) * t.v_total * frames;
        EXPECT_NEAR(t.pclk * 1e4, pclk_hz, pclk_hz * 0.005);
    }
    for (unsigned row = 78; row < CEA_TIMING_ROWS; ++row)
        EXPECT_EQ(row_of(row).code, 0) << "row " << row;
    hdmi_cea_timing_t t{};
    sim::run_in_task([&] { EXPECT_EQ(hdmi_get_cea_timing(CEA_TIMING_ROWS, &t), -1); });
}

// Totals and clocks as CEA-861 and the VESA DMT publish them.
struct known {
    unsigned row, code;
    unsigned h_total, v_total, pclk_10khz;
};
constexpr known KNOWN[] = {
    {2, 4, 1650, 750, 7417},     // CEA 1280x720p 59.94
    {3, 5, 2200, 1125, 7417},    // CEA 1920x1080i 59.94
    {4, 6, 1716, 525, 2700},     // CEA 720(1440)x480i
    {15, 21, 1728, 625, 2700},   // CEA 720(1440)x576i
    {24, 31, 2640, 1125, 14850}, // CEA 1920x1080p 50
    {25, 32, 2750, 1125, 7425},  // CEA 1920x1080p 24
    {28, 35, 800, 449, 2518},    // VGA 640x350 70 Hz
    {41, 48, 848, 515, 5241},    // GTF 640x480 120 Hz
    {30, 37, 800, 449, 2518},    // VGA 640x400 70 Hz
    {50, 57, 1264, 817, 4490},   // DMT 1024x768 87 Hz interlaced
    {51, 58, 1344, 806, 6500},   // DMT 1024x768 60 Hz
    {59, 66, 1688, 1066, 10800}, // DMT 1280x1024 60 Hz
    {63, 70, 2160, 1250, 16200}, // DMT 1600x1200 60 Hz
    {65, 72, 1456, 915, 10000},  // Apple 1152x870 75 Hz
};

TEST(cea_timing, rows_carry_the_published_totals_and_clocks)
{
    for (const known& k : KNOWN) {
        const hdmi_cea_timing_t t = row_of(k.row);
        SCOPED_TRACE("row " + std::to_string(k.row));
        EXPECT_EQ(t.code, k.code);
        EXPECT_EQ(t.h_total, k.h_total);
        EXPECT_EQ(t.v_total, k.v_total);
        EXPECT_EQ(t.pclk, k.pclk_10khz);
    }
}

std::string run_tool(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Which standard timing each computer row is, as edid-decode's arguments.
struct tool_case {
    unsigned row;
    const char* args;
};
constexpr tool_case TOOL_CASES[] = {
    {29, "--dmt 0x01"}, {31, "--dmt 0x02"}, {33, "--dmt 0x03"}, {34, "--dmt 0x04"}, {36, "--dmt 0x05"},
    {37, "--dmt 0x06"}, {38, "--dmt 0x07"}, {39, "--gtf w=640,h=480,fps=90.03"},
    {40, "--gtf w=640,h=480,fps=100.04"}, {41, "--gtf w=640,h=480,fps=120"}, {42, "--dmt 0x08"},
    {43, "--dmt 0x09"}, {44, "--dmt 0x0a"}, {45, "--dmt 0x0b"}, {46, "--dmt 0x0c"},
    {47, "--gtf w=800,h=600,fps=90"}, {48, "--gtf w=800,h=600,fps=100"}, {50, "--dmt 0x0f"},
    {51, "--dmt 0x10"}, {52, "--dmt 0x11"}, {53, "--dmt 0x12"}, {54, "--dmt 0x13"},
    {55, "--gtf w=1152,h=864,fps=60.05"}, {56, "--gtf w=1152,h=864,fps=70.02"}, {57, "--dmt 0x15"},
    {58, "--gtf w=1280,h=1024,fps=60.01"}, {59, "--dmt 0x23"}, {60, "--dmt 0x24"}, {61, "--dmt 0x25"},
    {62, "--gtf w=1600,h=1200,fps=96.08,interlaced"}, {63, "--dmt 0x33"},
    {64, "--gtf w=1152,h=864,fps=85.06"}, {66, "--dmt 0x20"}, {67, "--gtf w=1280,h=960,fps=75"},
    {68, "--dmt 0x21"}, {69, "--gtf w=1280,h=1024,fps=86.88,interlaced"}, {70, "--dmt 0x33"},
    {71, "--gtf w=1600,h=1200,fps=65.53"}, {72, "--dmt 0x34"}, {73, "--dmt 0x35"}, {74, "--dmt 0x36"},
    {75, "--gtf w=1600,h=1200,fps=80"}, {76, "--dmt 0x37"}, {77, "--dmt 0x37"},
};

TEST(cea_timing, computer_formats_agree_with_edid_decode)
{
    // "Hfront 8 Hsync 96 Hback 40 Hpol N Hborder 8": a border is part of the blanking here.
    static const std::regex clock(R"(([0-9.]+) MHz)");
    static const std::regex hline(R"(Hfront +([0-9]+) Hsync +([0-9]+) Hback +([0-9]+) Hpol [PN]( Hborder ([0-9]+))?)");
    static const std::regex vline(R"(Vfront +([0-9]+) Vsync +([0-9]+) Vback +([0-9]+) Vpol [PN]( Vborder ([0-9]+))?)");
    for (const tool_case& c : TOOL_CASES) {
        SCOPED_TRACE("row " + std::to_string(c.row) + ": edid-decode " + c.args);
        const std::string out = run_tool(std::string("edid-decode ") + c.args + " 2>&1");
        std::smatch m, h, v;
        ASSERT_TRUE(std::regex_search(out, m, clock)) << out;
        ASSERT_TRUE(std::regex_search(out, h, hline)) << out;
        ASSERT_TRUE(std::regex_search(out, v, vline)) << out;
        const unsigned hb = h[5].matched ? unsigned(std::stoul(h[5])) : 0;
        const unsigned vb = v[5].matched ? unsigned(std::stoul(v[5])) : 0;
        const hdmi_cea_timing_t t = row_of(c.row);
        EXPECT_EQ(t.pclk, unsigned(std::lround(std::stod(m[1]) * 100)));
        EXPECT_EQ(t.h_front, std::stoul(h[1]) + hb);
        EXPECT_EQ(t.h_sync_w, std::stoul(h[2]));
        EXPECT_EQ(t.h_back, std::stoul(h[3]) + hb);
        EXPECT_EQ(t.v_front, std::stoul(v[1]) + vb);
        EXPECT_EQ(t.v_sync_w, std::stoul(v[2]));
        EXPECT_EQ(t.v_back, std::stoul(v[3]) + vb);
    }
}

} // namespace cea_timing_test
