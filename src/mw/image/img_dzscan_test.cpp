// The digital-zoom scan on a card: one step a start, a hang found at the next start, the kinds'
// statuses, the refusals of missing and bad files, the result table compiled by the C compiler,
// and the monitors' callbacks and switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_dzscan.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_frmon_avsync.h"
#include "src/mw/mw_frmon_vdsp.h"
#include "src/mw/mw_register.h"
#include "src/mw/rec/rec_core.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/ui/display.h"
#include "src/mw/image/img_test_util.h"
#include "tests/support/core_log_lines.h"

namespace {

using img_test_util::has_line;
using img_test_util::mark;

// Texts that end in their own line feed come out of the log with it.
bool has_text(const std::vector<std::string>& lines, const std::string& s)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

constexpr uint32_t SENSOR_SCAN = 0xb60008f0u;

// What the scan asked of the camera, and what the stand-in DSP answers.
struct world_t {
    int resets = 0, zooms = 0, records = 0, captures = 0;
    int hang_at_zoom = -1;       // the zoom of this step never comes back
    uint32_t assert_word = 0;
    uint8_t kind = 1;
    int late_events = 0;         // VDSP late frames reported while a step watches
};
world_t g_world;
struct hang_t {};

const dzscan_ops_t TEST_OPS = {
    .watchdog = [](uint32_t) {},
    .register_monitors = [] {},
    .setup_mode = [](uint8_t, uint8_t, std::span<const dzoom_step_t>) { return 0; },
    .restore_mode = [] {},
    .clear_media = [] {},
    .zoom_step =
        [](uint16_t step) {
            g_world.zooms++;
            if (step == g_world.hang_at_zoom)
                throw hang_t{};
            return 0;
        },
    .record = [](bool on) { return g_world.records += on, 0; },
    .dsp_assert = [] {
        for (; g_world.late_events > 0; g_world.late_events--)
            vdsp_monitor_callback(2);
        return g_world.assert_word;
    },
    .capture = [](bool, const dzoom_step_t&) { return g_world.captures++, 0; },
    .pipeline_kind = [] { return g_world.kind; },
    .preproc = [](dsp_video_preproc_t* pp) {
        *pp = {};
        pp->sensor_id = 27;
        pp->reserved20 = 0x40;
        return 0;
    },
    .reset = [] { g_world.resets++; },
};

std::vector<uint8_t> read_card(const char* path)
{
    std::vector<uint8_t> b(4096);
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return {};
    const int got = ff_fread(b.data(), 1, uint32_t(b.size()), f);
    ff_fclose(f);
    b.resize(size_t(std::max(got, 0)));
    return b;
}

void write_card(const char* path, const std::vector<uint8_t>& data)
{
    ASSERT_TRUE(fstest::write_file(path, data)) << path;
}

std::vector<uint8_t> status_file(uint16_t n, uint16_t cur, std::vector<uint8_t> st = {})
{
    st.resize(n);
    std::vector<uint8_t> b = {uint8_t(n), uint8_t(n >> 8), uint8_t(cur), uint8_t(cur >> 8)};
    b.insert(b.end(), st.begin(), st.end());
    return b;
}

std::vector<uint8_t> table_file(unsigned n)
{
    std::vector<uint8_t> b(n * DZSCAN_STEP_SIZE);
    for (unsigned i = 0; i < n; i++) {
        dzoom_step_t s{};
        s.ratio = uint16_t(100 + 10 * i), s.cap_w = 1920, s.cap_h = 1080, s.start_x = uint16_t(8 * i);
        s.binning = 1;
        dzscan_step_to_bytes(s, std::span<uint8_t, DZSCAN_STEP_SIZE>(b.data() + i * DZSCAN_STEP_SIZE, DZSCAN_STEP_SIZE));
    }
    return b;
}

// One start of the scan, as the sensor command starts it: 1 reset, 0 done, -1 refused, 2 hung.
int start_scan(uint8_t vin, uint8_t lcd = 0, uint8_t source = 0)
{
    const uint8_t args[3] = {vin, lcd, source};
    try {
        return img_sensor_func(SENSOR_SCAN, reinterpret_cast<mw_arg_t>(args), 0);
    } catch (const hang_t&) {
        return 2;
    }
}

std::vector<uint8_t> statuses(const char* path)
{
    const auto b = read_card(path);
    return b.size() < 4 ? std::vector<uint8_t>{} : std::vector<uint8_t>(b.begin() + 4, b.end());
}

int current_step(const char* path)
{
    const auto b = read_card(path);
    return b.size() < 4 ? -1 : b[2] | b[3] << 8;
}

class DzScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_world = {};
        dzscan_set_ops(&TEST_OPS);
        image = fstest::make_fat_image("dzscan", "-F 16", 65536);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    void TearDown() override
    {
        dzscan_set_ops(nullptr);
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

// Three steps in mode 0: step 0 passes unrun, step 1 hangs in its zoom, the next start finds it
// hung and runs step 2 through its record test to the end and the C table.
TEST_F(DzScan, one_step_a_start_and_a_hang_found_at_the_next)
{
    std::string table_h;
    sim::run_in_task([&] {
        fstest::boot_storage();
        write_card("d:\\status_0_0.bin", status_file(3, 0));
        write_card("d:\\table_0_0.bin", table_file(3));
        g_world.hang_at_zoom = 1;

        EXPECT_EQ(start_scan(0), 1);
        EXPECT_EQ(current_step("d:\\status_0_0.bin"), 1);
        EXPECT_EQ(statuses("d:\\status_0_0.bin"), (std::vector<uint8_t>{DZS_VCAP_PASS, 0, 0}));
        EXPECT_EQ(read_card("D:\\dz_scan_stat.bin").size(), 4u * 6);
        EXPECT_EQ(g_world.resets, 1);

        EXPECT_EQ(start_scan(0), 2);
        EXPECT_EQ(statuses("d:\\status_0_0.bin"), (std::vector<uint8_t>{DZS_VCAP_PASS, DZS_ZOOM_RUN, 0}));

        const std::string m = mark();
        EXPECT_EQ(start_scan(0), 0);
        EXPECT_EQ(current_step("d:\\status_0_0.bin"), 3);
        EXPECT_EQ(statuses("d:\\status_0_0.bin"), (std::vector<uint8_t>{DZS_VCAP_PASS, DZS_ZOOM_HANG, DZS_REC_PASS}));
        EXPECT_EQ(g_world.zooms, 2);
        EXPECT_EQ(g_world.records, 1);
        EXPECT_EQ(g_world.resets, 1);
        const auto lines = core_log_after(m);
        EXPECT_TRUE(has_line(lines, "numsteps:3 curr_test_step:1"));
        EXPECT_TRUE(has_line(lines, "TESTING_RECORD_PASS"));
        EXPECT_TRUE(has_line(lines, "####Dzoom scan test done"));
        EXPECT_TRUE(has_line(lines, "encode_x:0x40"));
        const auto h = read_card("d:\\table_0_0.h");
        table_h.assign(h.begin(), h.end());
    });
    ASSERT_NE(table_h.find("\t{\t110,\t1920,\t1080,\t8,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t1,\t4,\t0,},\n"), std::string::npos)
        << table_h;
    ASSERT_NE(table_h.find("Sensor id:27\n"), std::string::npos);
    // The table is a C source a build includes.
    const std::string c = image + ".c";
    std::ofstream(c) << "typedef struct { unsigned short ratio, cap_w, cap_h, start_x, start_y; unsigned char bayer;\n"
                        "unsigned short col_start, row_start, col_size, row_size, blank_h, blank_v;\n"
                        "unsigned char binning, status, spare; } dzoom_step_t;\n#define CUSTOM_DZ_MAX_NUMSTEPS 3\n"
                     << table_h;
    EXPECT_TRUE(fstest::ok(fstest::run("gcc -fsyntax-only -Wall -x c " + c + " 2>&1"))) << table_h;
    std::remove(c.c_str());
}

// The running status a start finds becomes its hang status and the step is not run again; the
// kinds' own tests end in theirs.
TEST_F(DzScan, statuses_by_kind_and_found_at_start)
{
    struct Case {
        const char* name;
        uint8_t vin;
        uint8_t found;     // status of step 1 on the card
        uint8_t kind;      // pipeline kind after a capture
        int late;          // late frames reported while the step watches
        uint32_t assert_word;
        uint8_t expected;
        int rc;
        const char* says; // a line the start logs
    };
    const Case cases[] = {
        {"record hang found", 0, DZS_REC_RUN, 1, 0, 0, DZS_REC_HANG, 0, "###Should not enter!! TESTING_RECORD_HANG"},
        {"capture hang found", 0, DZS_VCAP_RUN, 1, 0, 0, DZS_VCAP_HANG, 0,
         "###Should not enter!! TESTING_VIDEO_CAPTURE_HANG"},
        {"still hang found", 0, DZS_STILL_RUN, 1, 0, 0, DZS_STILL_HANG, 0, "###Should not enter!! TESTING_STILL_HANG"},
        {"zoom hang found", 0, DZS_ZOOM_RUN, 1, 0, 0, DZS_ZOOM_HANG, 0, "###Should not enter!! TESTING_ZOOM_HANG"},
        {"record frame-rate errors", 0, DZS_UNTESTED, 1, 4, 0, DZS_REC_FAIL, 1, "Frame Rate Error!!!"},
        {"record three late frames pass", 0, DZS_UNTESTED, 1, 3, 0, DZS_REC_PASS, 1, "TESTING_RECORD_PASS"},
        {"microcode assert", 0, DZS_UNTESTED, 1, 0, 1, DZS_UCODE_ASSERT, 1, "Ucode assert IDSP emergency restart!!!"},
        {"still in mode 21", 21, DZS_UNTESTED, 1, 0, 0, DZS_STILL_PASS, 1, "TESTING_STILL_PASS"},
        {"still pipeline stuck", 21, DZS_UNTESTED, 4, 0, 0, DZS_STILL_HANG, 1, nullptr},
        {"still unknown flow", 21, DZS_UNTESTED, 7, 0, 0, DZS_STILL_HANG, 1, "Unknow flow!!!"},
    };
    sim::run_in_task([&] {
        fstest::boot_storage();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            char status[32], table[32];
            std::snprintf(status, sizeof status, "d:\\status_%d_0.bin", c.vin);
            std::snprintf(table, sizeof table, "d:\\table_%d_0.bin", c.vin);
            write_card(status, status_file(3, 1, {DZS_VCAP_PASS, c.found, 0}));
            write_card(table, table_file(3));
            write_card("D:\\dz_scan_stat.bin", std::vector<uint8_t>(4 * 6));
            g_world = {};
            g_world.kind = c.kind, g_world.late_events = c.late, g_world.assert_word = c.assert_word;
            const std::string m = mark();
            EXPECT_EQ(start_scan(c.vin), c.rc);
            EXPECT_EQ(statuses(status)[1], c.expected);
            if (c.says) {
                EXPECT_TRUE(has_text(core_log_after(m), c.says)) << c.says;
            }
            EXPECT_EQ(current_step(status), c.rc == 0 ? 3 : 2); // found hung: the rest ran to the end
            if (c.expected == DZS_REC_PASS || c.expected == DZS_REC_FAIL) {
                // The step's late frames go into the statistics (4 steps' u16 counts first).
                const auto stats = read_card("D:\\dz_scan_stat.bin");
                ASSERT_EQ(stats.size(), 4u * 6);
                EXPECT_EQ(stats[2] | stats[3] << 8, c.late);
            }
        }
    });
}

// Every twentieth step from step 2 on starts by cooling the chip; a status file at its end goes
// straight to the table, which in mode 20 carries each step's counts.
TEST_F(DzScan, cooling_steps_and_the_mode_20_table)
{
    sim::run_in_task([&] {
        fstest::boot_storage();
        write_card("d:\\table_0_0.bin", table_file(44));
        for (uint16_t step : {21, 22, 42}) {
            SCOPED_TRACE(step);
            write_card("d:\\status_0_0.bin", status_file(44, step));
            write_card("D:\\dz_scan_stat.bin", std::vector<uint8_t>(45 * 6));
            const std::string m = mark();
            EXPECT_EQ(start_scan(0), 1);
            const auto lines = core_log_after(m);
            EXPECT_EQ(has_line(lines, "Cooling chip for 10 secs, sec:9"), step != 21);
            EXPECT_TRUE(has_line(lines, "\x1b[1;34mTesting step " + std::to_string(step) + "\x1b[m"));
        }
        write_card("d:\\status_20_0.bin", status_file(2, 2, {DZS_VCAP_PASS, DZS_ZOOM_FAIL}));
        write_card("d:\\table_20_0.bin", table_file(2));
        std::vector<uint8_t> stats(3 * 6);
        stats[2] = 9;                    // step 1: 9 frame-rate errors
        stats[3 * 2 + 4] = 0x2c, stats[3 * 2 + 5] = 0x01; // step 1: 300 dropped samples
        write_card("D:\\dz_scan_stat.bin", stats);
        EXPECT_EQ(start_scan(20), 0);
        const auto h = read_card("d:\\table_20_0.h");
        const std::string text(h.begin(), h.end());
        EXPECT_NE(text.find("\t3,\t0,}, // fr_error, 9, drop_smp_num, 300\n"), std::string::npos) << text;
    });
}

// Missing and malformed files: refused with a line, nothing written.
TEST_F(DzScan, missing_and_bad_files_are_refused_untouched)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> status, table;
        bool with_table;
        const char* line;
    };
    std::vector<uint8_t> past = status_file(3, 4);
    std::vector<uint8_t> short_steps = status_file(3, 0);
    short_steps.pop_back();
    std::vector<uint8_t> too_many = status_file(2, 0);
    too_many[0] = 0x00, too_many[1] = 0x01; // 256 steps
    const Case cases[] = {
        {"no table", status_file(3, 0), {}, false, "status.bin or table.bin not exist!!!"},
        {"status cut short", {3, 0, 0}, table_file(3), true, "dzscan: d:\\status_0_0.bin is not a status file"},
        {"steps cut short", short_steps, table_file(3), true, "dzscan: d:\\status_0_0.bin is not a status file"},
        {"step past numsteps", past, table_file(3), true, "dzscan: d:\\status_0_0.bin is not a status file"},
        {"numsteps past the bound", too_many, table_file(3), true, "dzscan: d:\\status_0_0.bin is not a status file"},
        {"table cut short", status_file(3, 0), table_file(2), true, "dzscan: d:\\table_0_0.bin holds fewer than 3 steps"},
        {"statistics missing", status_file(3, 1, {10}), table_file(3), true, "dzscan: D:\\dz_scan_stat.bin is not a statistics file"},
    };
    sim::run_in_task([&] {
        fstest::boot_storage();
        const std::string m0 = mark();
        EXPECT_EQ(start_scan(0), -1);
        auto lines = core_log_after(m0);
        EXPECT_TRUE(has_line(lines, "status.bin or table.bin not exist!!!"));
        EXPECT_TRUE(has_text(lines, "Usage: t img -dzscan  [vin] [lcd] "));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ff_remove("D:\\dz_scan_stat.bin");
            ff_remove("d:\\table_0_0.bin");
            write_card("d:\\status_0_0.bin", c.status);
            if (c.with_table)
                write_card("d:\\table_0_0.bin", c.table);
            const std::string m = mark();
            EXPECT_EQ(start_scan(0), -1);
            EXPECT_TRUE(has_line(core_log_after(m), c.line));
            EXPECT_EQ(read_card("d:\\status_0_0.bin"), c.status);
            EXPECT_TRUE(read_card("D:\\dz_scan_stat.bin").empty());
            EXPECT_EQ(g_world.resets + g_world.zooms + g_world.records, 0);
        }
    });
}

// The camera's own operations against the recorder front: recording moves the movie pipeline
// between record and preview, both captures ask it for a picture, the still one first taking the
// step's window; the kind read back is the image pipeline's; a card whose files cannot be cleared
// says so and the step goes on.
TEST_F(DzScan, camera_operations_drive_the_recorder)
{
    struct sent_t {
        mw_cmd_t code;
        mw_arg_t pipe;
    };
    static std::vector<sent_t> sent;
    static constexpr mw_cmd_t TRANSITS = 0xba000100u; // the state requests, 0xba0001RR
    static mw_arg_t preproc_pipe = 0;
    static std::vector<std::array<uint16_t, 3>> vin_modes; // pipeline, mode, output
    static std::vector<std::array<uint32_t, 5>> encoders;  // pipeline, type, width, height, aspect
    // The display: the devices configured (type, mode, aspect) and the video windows set (x, y,
    // w, h; all 0 for a removal).
    static std::vector<std::array<uint32_t, 3>> devices;
    static std::vector<std::array<uint16_t, 4>> windows;
    static const mw_display_ops_t DISP = {
        {[] { return 0; },
         [](mw_cmd_t code, mw_arg_t p1, mw_arg_t p2) {
             if (code == DISP_CONFIG_DEVICE && p2 != 0) {
                 const auto* c = reinterpret_cast<const disp_config_t*>(p2);
                 devices.push_back({uint32_t(c->type), c->mode, uint32_t(c->aspect)});
             }
             if (code == DISP_SET_PRESET && p1 != 0) {
                 const disp_win_t& w = *reinterpret_cast<const disp_preset_t*>(p1)->window;
                 windows.push_back({w.x, w.y, w.w, w.h});
             }
             if (code == DISP_REMOVE_PRESET && p1 != 0)
                 windows.push_back({0, 0, 0, 0});
             return 0;
         }},
        nullptr, nullptr, nullptr, nullptr, nullptr};
    static const mw_ops_t REC = {[] { return 0; }, [](mw_cmd_t code, mw_arg_t p1, mw_arg_t p2) {
                                     if ((code & 0xffffff00u) == TRANSITS)
                                         sent.push_back({code, p1});
                                     if (code == 0xba00203bu && p2 != 0) {
                                         const auto* sel = reinterpret_cast<const uint16_t*>(p2);
                                         vin_modes.push_back({uint16_t(p1), sel[0], sel[1]});
                                     }
                                     if (code == 0xba00200au && p2 != 0) {
                                         const auto* w = reinterpret_cast<const uint32_t*>(p2);
                                         encoders.push_back({uint32_t(p1), w[0], w[1], w[2], w[3]});
                                     }
                                     if (code == 0xba00206fu && p2 != 0) {
                                         preproc_pipe = p1;
                                         reinterpret_cast<dsp_video_preproc_t*>(p2)->sensor_id = 27;
                                     }
                                     return 0;
                                 }};
    sim::run_in_task([&] {
        fstest::boot_storage();
        dzscan_set_ops(nullptr);
        const dzscan_ops_t& cam = *dzscan_set_ops(&TEST_OPS);
        const mw_impl_ids_t ids = mw_impl_ids();
        img_state_t& st = img_state();
        const img_capwin_t video = st.capwin_video, still = st.capwin_still;
        const uint8_t kind = st.cur_kind;
        mw_registry_clear();
        vmp_config_reset();
        mw_impl_ids().av_recorder = 7;
        mw_impl_ids().photo_recorder = 9;
        ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, reinterpret_cast<mw_arg_t>(&REC), 0), 0);
        ASSERT_EQ(mw_display_cmd(MW_DISPLAY_REGISTER, reinterpret_cast<mw_arg_t>(&DISP), 0), 0);
        sent.clear();

        dzoom_step_t step{};
        step.cap_w = 1280, step.cap_h = 720, step.start_x = 320, step.start_y = 180, step.binning = 2;
        cam.record(true);
        cam.record(false);
        cam.capture(false, step);
        EXPECT_EQ(st.capwin_still.cap_w, still.cap_w);
        cam.capture(true, step);
        const std::vector<mw_cmd_t> want = {REC_REQ_MRECORD, REC_REQ_PREVIEW, REC_REQ_STILL_CAPTURE, REC_REQ_STILL_CAPTURE};
        ASSERT_EQ(sent.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(sent[i].code, want[i]) << i;
            EXPECT_EQ(sent[i].pipe, 7u) << i; // the movie pipeline throughout
        }
        EXPECT_EQ(st.capwin_still.cap_w, 1280);
        EXPECT_EQ(st.capwin_still.cap_h, 720);
        EXPECT_EQ(st.capwin_still.start_x, 320);
        EXPECT_EQ(st.capwin_still.start_y, 180);
        EXPECT_EQ(st.capwin_still.binning, 2);
        EXPECT_EQ(st.capwin_video.cap_w, video.cap_w);

        // The preprocessing information comes from the pipeline the steps ran on.
        dsp_video_preproc_t pp{};
        EXPECT_EQ(cam.preproc(&pp), 0);
        EXPECT_EQ(pp.sensor_id, 27);
        EXPECT_EQ(preproc_pipe, 7u);

        for (uint8_t k : {IMG_KIND_VIDEO, IMG_KIND_STILL, IMG_KIND_STILL_PREVIEW}) {
            st.cur_kind = k;
            EXPECT_EQ(cam.pipeline_kind(), k);
        }

        // No media-file manager: both types' deletions fail, each told.
        const std::string m = mark();
        cam.clear_media();
        const auto lines = core_log_after(m);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("rmdir error, ret num:-1") != std::string::npos; }),
                  2);

        // The mode set-up selects a mode of the sensor's on the movie pipeline with the output of
        // lcd's bit 4; a mode the sensor has not got is left to the applet's set-up.
        const std::vector<dzoom_step_t> one(1, step);
        vin_modes.clear();
        EXPECT_EQ(cam.setup_mode(1, 16, one), 0);
        EXPECT_EQ(cam.setup_mode(4, 0, one), 0); // not one of this sensor's modes
        EXPECT_EQ(cam.setup_mode(2, 3, one), 0);
        EXPECT_EQ(cam.setup_mode(21, 0, one), 0);
        cam.restore_mode();
        const std::vector<std::array<uint16_t, 3>> want_modes = {{7, 1, 1}, {7, 2, 0}};
        EXPECT_EQ(vin_modes, want_modes);
        // Each set-up configures the output lcd names (the panel for 0 and 16, HDMI at 720p60 for
        // 3), takes the OSD window off (none of these modes is 4:3), gives a mode of the sensor's its
        // encoder configuration (the video stream at the mode's capture size, in the output's
        // aspect) and starts the preview.
        const std::vector<std::array<uint32_t, 3>> want_devices = {
            {DISP_DEV_LCD, 34, 2}, {DISP_DEV_LCD, 34, 2}, {DISP_DEV_HDMI, 1, 2}, {DISP_DEV_LCD, 34, 2}};
        EXPECT_EQ(devices, want_devices);
        EXPECT_EQ(windows, (std::vector<std::array<uint16_t, 4>>(4, {0, 0, 0, 0})));
        const ov2710_mode_rec_t* m1 = ov2710_mode_record(1);
        const ov2710_mode_rec_t* m2 = ov2710_mode_record(2);
        ASSERT_TRUE(m1 && m2);
        const std::vector<std::array<uint32_t, 5>> want_enc = {{7, 1, m1->cap_width, m1->cap_height, 2},
                                                               {7, 1, m2->cap_width, m2->cap_height, 2}};
        EXPECT_EQ(encoders, want_enc);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const sent_t& t) { return t.code == REC_REQ_PREVIEW; }),
                  1 + 4) << "the preview started after each set-up";

        // A 4:3 mode takes its window centred on the 16:9 output; an output the camera has not got
        // leaves the display alone.
        devices.clear(), windows.clear();
        for (uint8_t vin : {DZSCAN_OSD_MODE_FIRST, DZSCAN_OSD_MODE_LAST, uint8_t(DZSCAN_OSD_MODE_LAST + 1)})
            EXPECT_EQ(cam.setup_mode(vin, 100, one), 0);
        EXPECT_EQ(cam.setup_mode(8, 99, one), 0);
        cam.restore_mode();
        EXPECT_EQ(devices, (std::vector<std::array<uint32_t, 3>>(3, {DISP_DEV_HDMI, 3, 2})));
        const std::vector<std::array<uint16_t, 4>> want_windows = {{240, 0, 1440, 1080}, {240, 0, 1440, 1080}, {0, 0, 0, 0}};
        EXPECT_EQ(windows, want_windows);

        st.capwin_video = video, st.capwin_still = still, st.cur_kind = kind;
        mw_registry_clear();
        vmp_config_reset();
        mw_impl_ids() = ids;
    });
}

// The mode set-up puts the table under test in the place of the sensor's zoom tables, so that
// the zoom steps walk it (the zoom engine reads its entries), and the end of the test puts the
// sensor's own back. A table the sensor cannot take is refused with the sensor's tables as they
// were; an unknown mode is told and changes nothing.
TEST(DzScanModes, the_table_under_test_takes_the_sensors_place)
{
    sim::run_in_task([] {
        ov2710_state_reset();
        ov2710_init_state();
        img_dzoom_init(); // the board's sensor, which zooms
        const dzscan_ops_t* old = dzscan_set_ops(nullptr);
        const dzscan_ops_t& cam = *dzscan_set_ops(old);
        ov2710_mode_status_t st{};
        ov2710_get_mode_status(&st);
        const uint32_t own = st.zoom_table;
        const img_dzoom_entry_t own1 = img_dzoom_entry(1);
        auto table_now = [] {
            ov2710_mode_status_t s{};
            ov2710_get_mode_status(&s);
            return s.zoom_table;
        };
        std::vector<dzoom_step_t> table(3);
        for (unsigned i = 0; i < table.size(); i++) {
            dzoom_step_t& s = table[i];
            s.ratio = uint16_t(100 + 25 * i), s.cap_w = uint16_t(1920 - 320 * i), s.cap_h = uint16_t(1080 - 180 * i);
            s.start_x = uint16_t(160 * i), s.start_y = uint16_t(90 * i), s.bayer = uint8_t(1 + i), s.binning = 1;
            s.spare = uint8_t(1 + i); // the register column, which is the readout mode the zoom engine reads
        }
        ASSERT_EQ(cam.setup_mode(3, 0, table), 0);
        EXPECT_EQ(table_now(), OV2710_ZOOM_TABLE_LOADED);
        ov2710_dev_info_t dev{};
        ov2710_get_dev_info(&dev);
        EXPECT_EQ(dev.max_zoom_step, 2u) << "no zoom past the table's last step";
        EXPECT_NE(dev.zoom_table[12], OV2710_ZOOM_TABLE_LOADED) << "a still step takes its window from the step";
        EXPECT_NE(dev.zoom_table[13], OV2710_ZOOM_TABLE_LOADED);
        EXPECT_EQ(dev.zoom_table[14], OV2710_ZOOM_TABLE_LOADED);
        for (unsigned i = 0; i < table.size(); i++) {
            SCOPED_TRACE(i);
            const img_dzoom_entry_t e = img_dzoom_entry(int(i));
            EXPECT_EQ(e.pair, table[i].ratio);
            EXPECT_EQ(e.width, table[i].cap_w);
            EXPECT_EQ(e.height, table[i].cap_h);
            EXPECT_EQ(e.x, table[i].start_x);
            EXPECT_EQ(e.y, table[i].start_y);
            EXPECT_EQ(e.dsp_zoom, table[i].bayer);
            EXPECT_EQ(e.readout, table[i].spare);
        }
        EXPECT_EQ(img_state().dzoom_byte, table[0].bayer) << "the engine took the table up at once";
        cam.restore_mode();
        EXPECT_EQ(table_now(), own);
        EXPECT_EQ(img_dzoom_entry(1).width, own1.width);
        EXPECT_EQ(img_dzoom_entry(1).x, own1.x);

        struct Case {
            const char* name;
            void (*spoil)(std::vector<dzoom_step_t>&);
            uint8_t vin;
            int result;
            const char* line;
        };
        const Case cases[] = {
            {"window past the picture's right edge", [](std::vector<dzoom_step_t>& t) { t[1].start_x = 8, t[1].cap_w = 1920; }, 3, -1,
             "does not fit the sensor's zoom table"},
            {"window past the bottom", [](std::vector<dzoom_step_t>& t) { t[2].start_y = 1000; }, 3, -1, "does not fit"},
            {"no width", [](std::vector<dzoom_step_t>& t) { t[0].cap_w = 0; }, 3, -1, "does not fit"},
            {"a register column the sensor lacks", [](std::vector<dzoom_step_t>& t) { t[1].spare = 13; }, 3, -1, "does not fit"},
            {"more steps than a zoom table holds", [](std::vector<dzoom_step_t>& t) { t.resize(OV2710_ZOOM_STEPS + 1, t[0]); }, 3,
             -1, "does not fit"},
            {"unknown mode", [](std::vector<dzoom_step_t>&) {}, 37, 0, "Unknown Enc mode!!"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<dzoom_step_t> bad = table;
            c.spoil(bad);
            const std::string m = mark();
            EXPECT_EQ(cam.setup_mode(c.vin, 0, bad), c.result);
            EXPECT_TRUE(has_text(core_log_after(m), c.line));
            EXPECT_EQ(table_now(), own) << "the sensor's tables as they were";
            EXPECT_EQ(img_dzoom_entry(1).width, own1.width);
        }
        ov2710_state_reset();
        img_dzoom_reset_state();
    });
}

// The camera's registration puts the callbacks on the real monitors: a frame two periods late
// counts as late, and each A/V off-sync counts with the samples the monitor has dropped by then.
TEST(DzScanMonitors, the_monitors_reach_the_counters)
{
    sim::run_in_task([] {
        mw_registry_clear();
        const dzscan_ops_t* old = dzscan_set_ops(nullptr);
        const dzscan_ops_t& cam = *dzscan_set_ops(old);
        uint32_t ids[MW_MONITOR_ID_WORDS];
        std::copy_n(mw_monitor_ids, MW_MONITOR_ID_WORDS, ids);
        auto reg = [](const mw_monitor_ops_t& ops) {
            int32_t id = -1;
            EXPECT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, reinterpret_cast<mw_arg_t>(&ops), reinterpret_cast<mw_arg_t>(&id)), 0);
            return id;
        };
        mw_monitor_ids[MW_MON_WORD_FRAME_RATE] = uint32_t(reg(frmon_vdsp_ops));
        const int32_t av = reg(frmon_avsync_ops);
        mw_monitor_ids[MW_MON_WORD_AVSYNC] = uint32_t(av);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_DISABLE, mw_arg_t(av), 0), 0); // measured here, not by its task
        auto& c = dzscan_counters();
        c = {};
        cam.register_monitors();

        const double t = frmon_vdsp_ticks();
        uint32_t pts = 0x10000000u, ms = 0;
        for (double frames : {0.0, 1.0, 1.0, 1.0, 1.0, 2.1, 1.0}) {
            pts += uint32_t(frames * t);
            frmon_vdsp_measure(pts, ms += 33);
        }
        EXPECT_EQ(c.vdsp_late_early, 1u);
        EXPECT_EQ(c.vdsp_lost, 0u);

        // Video stamps 2 % fast: audio is dropped at each check window.
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(av), 0), 0);
        const double f = frmon_avsync_frame_ticks();
        double p = 1000000;
        for (uint32_t n = 0; n < 300; ++n) {
            frmon_avsync_measure(uint32_t(std::llround(p)), n);
            p += n < 10 ? f : f * 0.98;
        }
        EXPECT_EQ(c.av_offsync, 2u);
        EXPECT_GT(c.dropped, 0u);
        EXPECT_EQ(c.dropped, frmon_avsync_dropped());
        mw_monitor_cmd(MW_MON_STOP, mw_arg_t(av), 0);

        c = {};
        mw_registry_clear();
        std::copy_n(ids, MW_MONITOR_ID_WORDS, mw_monitor_ids);
    });
}

TEST(DzScanMonitors, callbacks_and_switches)
{
    sim::run_in_task([] {
        auto& c = dzscan_counters();
        c = {};
        const std::pair<uint32_t, const char*> events[] = {
            {2, "vdsp_late callback"}, {3, "vdsp_eraly callback"}, {4, "vdsp_lost callback"},
            {5, "Undefined callback in vdsp monitor!!"}, {0, "Undefined callback in vdsp monitor!!"}};
        for (const auto& [event, line] : events) {
            const std::string m = mark();
            vdsp_monitor_callback(event);
            EXPECT_TRUE(has_line(core_log_after(m), line)) << event;
        }
        EXPECT_EQ(c.vdsp_late_early, 2u);
        EXPECT_EQ(c.vdsp_lost, 1u);
        avsync_monitor_callback(17);
        avsync_monitor_callback(23);
        EXPECT_EQ(c.av_offsync, 2u);
        EXPECT_EQ(c.dropped, 23u);

        // The switches reach the monitors through the monitor module.
        mw_registry_clear();
        struct fake_t {
            int on = 0, off = 0;
        };
        static fake_t fakes[2];
        fakes[0] = fakes[1] = {};
        static const mw_monitor_ops_t FAKES[2] = {
            {{[] { return 0; }, nullptr}, nullptr, nullptr, [] { return fakes[0].on++, 0; }, [] { return fakes[0].off++, 0; }},
            {{[] { return 0; }, nullptr}, nullptr, nullptr, [] { return fakes[1].on++, 0; }, [] { return fakes[1].off++, 0; }},
        };
        int32_t ids[2] = {-1, -1};
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, reinterpret_cast<mw_arg_t>(&FAKES[i]),
                                     reinterpret_cast<mw_arg_t>(&ids[i])), 0);
        c.frmon_handle = uint32_t(ids[0]), c.avsync_handle = uint32_t(ids[1]);

        // Outside the test mode the switches store 0 and say so.
        const std::string m = mark();
        EXPECT_EQ(img_sensor_func(0xb60008c2u, 1, 0), 0);
        EXPECT_EQ(c.frmon_on, 0);
        EXPECT_EQ(c.avsync_on, 0);
        EXPECT_TRUE(has_text(core_log_after(m), "\tno function id."));
        c.test_mode = 1;
        EXPECT_EQ(img_sensor_func(0xb60008c2u, 1, 0), 0);
        EXPECT_EQ(c.frmon_on, 1);
        EXPECT_EQ(c.avsync_on, 1);
        EXPECT_EQ(img_sensor_func(0xb60008c1u, 0, 0), 0);
        EXPECT_EQ(c.frmon_on, 0);
        EXPECT_EQ(c.avsync_on, 1);
        EXPECT_EQ(fakes[0].on + fakes[0].off, 1); // only in the test mode
        EXPECT_EQ(fakes[0].off, 1);
        EXPECT_EQ(fakes[1].on, 1);
        c = {};
        mw_registry_clear();
    });
}

TEST(DzScanFiles, step_record_layout)
{
    uint8_t b[DZSCAN_STEP_SIZE];
    for (unsigned i = 0; i < DZSCAN_STEP_SIZE; i++)
        b[i] = uint8_t(i + 1);
    const dzoom_step_t s = dzscan_step_from_bytes(b);
    EXPECT_EQ(s.ratio, 0x0201);
    EXPECT_EQ(s.bayer, 11);
    EXPECT_EQ(s.col_start, 0x0d0c);
    EXPECT_EQ(s.blank_v, 0x1716);
    EXPECT_EQ(s.binning, 24);
    EXPECT_EQ(s.status, 25);
    EXPECT_EQ(s.spare, 26);
    uint8_t back[DZSCAN_STEP_SIZE] = {};
    dzscan_step_to_bytes(s, back);
    EXPECT_EQ(0, std::memcmp(b, back, sizeof b));
}

} // namespace
