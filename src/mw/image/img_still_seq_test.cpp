// The electronic-shutter still sequence driven frame by frame through the pipeline core, against a
// stand-in recorder: a burst's shots one after the other, its exposures in the EXIF block, the
// flash levels that arm the strobe, and captures that are given up instead of waiting for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_still_seq.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/rec/rec_stm_util.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/rct/sys_timer.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace still_seq_test {

using namespace mwapi_test;

constexpr mw_cmd_t STILL_ANSWERED = 0xba000045u;
constexpr mw_cmd_t RAW_REQUEST = 0xba00202cu;
constexpr mw_cmd_t REC_CORE_SET = 0xba000005u;
constexpr mw_arg_t REC_BURST = 0xba008006u;
constexpr mw_cmd_t RECORDER_203F = 0xba00203fu;
constexpr uint16_t FLAGS_STILL = 0x01, FLAGS_BURST = 0x08;

// The DSP's raw capture as the sequence polls it: the picture of a shot arrives on the given poll.
int g_polls = 0;
int g_poll_ready_at = 2;
int raw_after_polls(img_raw_status_t* status)
{
    *status = {};
    if (++g_polls < g_poll_ready_at)
        return 0;
    g_polls = 0;
    status->counted = 1;
    return 1;
}
int raw_never(img_raw_status_t* status)
{
    *status = {};
    return 0;
}
const img_still_ops_t RAW_AFTER_POLLS{.raw_poll = raw_after_polls, .recorder_busy = IMG_STILL_OPS.recorder_busy};
const img_still_ops_t RAW_NEVER{.raw_poll = raw_never, .recorder_busy = IMG_STILL_OPS.recorder_busy};

void frame() { img_vdsp_step(img_state().frame_counter); }

// The board's sensor on its bus: the sequence switches its modes. No DSP runs, so no simulated
// time may pass (its frame interrupts would find no handler).
template <typename F> void run_on_board(F body)
{
    sim::run_in_task([&] {
        setup(F_RECORDER);
        irq_manager_init();
        gpio_init();
        idc_init();
        ov2710_state_reset();
        body();
    }, {.board = true});
}

// The pipeline in video with a sensor mode, the still sequence's sensor fitted, a still asked for.
void start_still(uint16_t flags, uint8_t burst)
{
    g_seen.clear();
    g_answer.clear();
    ov2710_init_state();
    ov2710_set_sensor_mode(0);
    ov2710_set_shutter_time(0, 1012); // the sensor has an exposure to report
    img_still_seq_reset();
    g_polls = 0;
    img_state_t& st = img_state();
    // The two still hooks as the pipeline's defaults install them.
    st.hooks.still_step = img_still_shutter_step;
    st.hooks.still_exif = img_still_exif_setup;
    st.sensor_mode = 1;
    // The burst as the bracketing set-up gives it, to the recorder as well.
    const img_aeb_rec_t bracket{burst, {}};
    img_set_rec_opt(reinterpret_cast<const uint8_t*>(&bracket));
    st.cur_kind = st.req_kind = IMG_KIND_VIDEO;
    ASSERT_EQ(img_request_kind(IMG_KIND_STILL, flags), 0);
    ASSERT_EQ(st.cur_kind, IMG_KIND_STILL);
}

// The sensor the video input's configuration names (byte 1), as the pipeline reads it; answers
// the one it named before.
uint8_t fit_sensor(uint8_t id)
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const uint8_t was = vin.defaults[1];
    vin.defaults[1] = id;
    ov2710_set_vin_config(&vin);
    return was;
}

void end_still()
{
    img_still_set_ops(nullptr);
    img_state_t& st = img_state();
    st.sensor_mode = 0;
    st.capture_flags = 0;
    st.cur_kind = st.req_kind = IMG_KIND_IDLE;
}

size_t count_code(mw_cmd_t code)
{
    return size_t(std::count_if(g_seen.begin(), g_seen.end(), [&](const seen_t& s) { return s.code == code; }));
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix)
{
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

size_t drain_taken()
{
    size_t n = 0;
    hmsg_t m = 0;
    while (hmsg_trcv(&m, 0) == E_OK)
        n += m == IMG_STILL_HMSG_TAKEN;
    return n;
}

TEST(img_still_seq, a_three_shot_burst_takes_three_pictures_and_reports_done_once_after_the_third)
{
    run_on_board([] {
        start_still(FLAGS_STILL | FLAGS_BURST, 3);
        img_still_set_ops(&RAW_AFTER_POLLS);
        img_aaa_result_t& res = img_aaa_result();
        // A different exposure for each shot: each shot's own lands in its EXIF entry.
        for (unsigned n = 0; n < 5; ++n)
            res.exp_still[n] = ae_info_t{0, uint16_t(1012 + n), 0, 0, 1024, uint16_t(100 * (n + 1)), 0};
        drain_taken();
        const std::string m = "--- still burst ---";
        printk("%s", m.c_str());
        // Each shot: steps 1 to 6, then step 7 polls twice before its picture arrives.
        const uint32_t FRAMES_PER_SHOT = 8;
        std::vector<uint32_t> done_at;
        std::vector<uint8_t> shots_left;
        for (uint32_t f = 1; f <= 3 * FRAMES_PER_SHOT + 3; ++f) {
            frame();
            if (img_snapshot_state().capture_done && done_at.empty())
                done_at.push_back(f);
            if (img_state().still_step == 1)
                shots_left.push_back(img_state().burst_running);
        }
        ASSERT_EQ(done_at.size(), 1u);
        EXPECT_EQ(done_at[0], 3 * FRAMES_PER_SHOT) << "done only on the third picture's arrival";
        EXPECT_EQ(std::count_if(g_seen.begin(), g_seen.end(),
                                [](const seen_t& s) { return s.code == REC_CORE_SET && s.p1 == REC_BURST && s.p2 == 3; }),
                  1)
            << "the recorder waits for the same three pictures";
        EXPECT_EQ(shots_left, (std::vector<uint8_t>{3, 2, 1}));
        const std::vector<std::string> lines = core_log_after(m);
        EXPECT_EQ(count_lines(lines, "Consumption time is "), 1u);
        EXPECT_EQ(count_code(STILL_ANSWERED), 1u);
        EXPECT_EQ(count_code(RAW_REQUEST), 3u) << "one raw frame asked for each shot";
        EXPECT_EQ(drain_taken(), 3u) << "the exposure announced for each shot";
        EXPECT_EQ(img_state().cur_kind, IMG_KIND_STILL) << "no other kind asked for";
        EXPECT_FALSE(img_still_aborted());
        // Each shot's exposure is the one its EXIF entry holds.
        for (uint8_t n = 0; n < 3; ++n) {
            SCOPED_TRACE(int(n));
            exif_exposure_info_t e{};
            ASSERT_EQ(img_get_exif_info_shot(n, &e), 0);
            EXPECT_EQ(e.iso, res.exp_still[n].iso);
        }
        end_still();
        // A count past the still exposure records is held to them, for the sequence and the
        // recorder alike.
        for (const uint8_t asked : {uint8_t(0), uint8_t(5), uint8_t(6), uint8_t(255)}) {
            SCOPED_TRACE(int(asked));
            g_seen.clear();
            const img_aeb_rec_t bracket{asked, {}};
            img_set_rec_opt(reinterpret_cast<const uint8_t*>(&bracket));
            const uint8_t want = std::min<uint8_t>(asked, IMG_BURST_MAX);
            EXPECT_EQ(img_state().burst_total, want);
            ASSERT_EQ(g_seen.size(), 1u);
            EXPECT_EQ(g_seen[0].p2, want);
        }
        img_state().burst_total = 0;
    });
}

// A raw frame of the video path is exposed as the live picture is (its gain and the sensor's
// black under it); any other still with its own exposure record.
TEST(img_still_seq, a_raw_frame_of_the_video_path_takes_the_live_exposure)
{
    run_on_board([] {
        // The bit the recorders give a raw frame of the video path.
        constexpr uint16_t FLAGS_VIDEO_EXPOSURE = rec_stm::SENSOR_STILL_VIDEO_EXPOSURE;
        for (const bool video : {true, false}) {
            SCOPED_TRACE(video ? "video path" : "still");
            start_still(uint16_t(FLAGS_STILL | (video ? FLAGS_VIDEO_EXPOSURE : 0)), 0);
            img_still_set_ops(&RAW_AFTER_POLLS);
            img_aaa_result_t& res = img_aaa_result();
            res.exp = ae_info_t{0, 1012, 48, 0, 1024, 800, 0};
            res.exp_still[0] = ae_info_t{0, 1012, 96, 0, 1024, 100, 0};
            // Steps 1 to 6, then step 7 polls twice before the picture arrives.
            for (uint32_t f = 1; f <= 8; ++f)
                frame();
            EXPECT_TRUE(img_snapshot_state().capture_done);
            EXPECT_EQ(img_state().last_still_exp[1], video ? 48 : 96) << "the gain the picture was taken with";
            EXPECT_EQ(img_state().last_still_exp[2], video ? 800 : 100);
            end_still();
            drain_taken();
        }
        img_aaa_result().exp = ae_info_t{};
        img_aaa_result().exp_still[0] = ae_info_t{};
    });
}

TEST(img_still_seq, the_flash_level_arms_the_strobe_only_above_the_synchronised_range)
{
    run_on_board([] {
        struct case_t {
            uint8_t flash;
            uint8_t pending;
        };
        for (const case_t c : {case_t{0, 0}, case_t{50, 0}, case_t{51, 1}}) {
            SCOPED_TRACE(int(c.flash));
            start_still(FLAGS_STILL, 0);
            img_still_set_ops(&RAW_AFTER_POLLS);
            img_aaa_result().exp_still[0].flash = c.flash;
            img_aaa_result().exp_still[0].sht = 777;
            img_state().last_still_exp[0] = 0;
            frame(); // step 1
            EXPECT_EQ(img_snapshot_state().flash_pending, c.pending);
            EXPECT_EQ(img_snapshot_state().capture_done, 0u);
            // The strobe pulse waits on the kernel's ticks: an armed strobe is not stepped further.
            if (!c.pending) {
                for (int f = 0; f < 10 && !img_snapshot_state().capture_done; ++f)
                    frame();
                EXPECT_EQ(img_snapshot_state().capture_done, 1u);
                EXPECT_EQ(img_snapshot_state().flash_pending, 0);
            }
            img_aaa_result().exp_still[0].flash = 0;
            end_still();
        }
    });
}

TEST(img_still_seq, a_capture_that_cannot_finish_is_given_up_with_a_message)
{
    run_on_board([] {
        struct case_t {
            const char* what;
            int recorder_busy;
            const img_still_ops_t* ops;
            const char* line;
            size_t raw_requests;
        };
        const case_t CASES[] = {
            {"recorder never ready", 1, &RAW_AFTER_POLLS, "still capture aborted: the recorder is not ready", 0},
            {"raw never arrives", 0, &RAW_NEVER, "still capture aborted: no raw picture", 1},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.what);
            start_still(FLAGS_STILL, 0);
            g_answer[RECORDER_203F] = c.recorder_busy;
            img_still_set_ops(c.ops);
            const std::string m = std::string("--- ") + c.what + " ---";
            printk("%s", m.c_str());
            frame(); // step 1: the capture runs
            uint32_t frames = 1;
            while (!img_snapshot_state().capture_done && frames < 2 * IMG_STILL_WAIT_FRAMES) {
                frame();
                ++frames;
            }
            EXPECT_EQ(img_snapshot_state().capture_done, 1u);
            EXPECT_GE(frames, IMG_STILL_WAIT_FRAMES) << "waits its while first";
            EXPECT_LT(frames, IMG_STILL_WAIT_FRAMES + 10);
            EXPECT_TRUE(img_still_aborted());
            const std::vector<std::string> lines = core_log_after(m);
            EXPECT_EQ(count_lines(lines, c.line), 1u);
            EXPECT_EQ(count_lines(lines, "Consumption time is "), 1u);
            EXPECT_EQ(count_code(RAW_REQUEST), c.raw_requests);
            end_still();
        }
    });
}

TEST(img_still_seq, the_preview_comes_back_after_the_still_with_its_mode_and_gains)
{
    run_on_board([] {
        constexpr img_wb_gain_t PREVIEW{1000, 1024, 1100}, FOUND{900, 1024, 1200};
        struct case_t {
            const char* what;
            uint8_t index;        // the image state's sensor mode index
            int preview_mode;     // the sensor's mode before the still
            uint8_t after;        // the sensor's mode after it
            img_wb_gain_t result; // the 3A result's video gains
            img_wb_gain_t gains;  // the preview's gains after the still
        };
        const case_t CASES[] = {
            {"an index the table names, gains found", 3, 2, 1, FOUND, FOUND},
            {"an index it does not name, no 3A ran", 2, 3, 3, img_wb_gain_t{}, PREVIEW},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.what);
            start_still(FLAGS_STILL, 0);
            ASSERT_EQ(ov2710_set_sensor_mode(c.preview_mode), 1);
            img_state().sensor_mode = c.index;
            img_state().wb_video = PREVIEW;
            img_aaa_result().wb = c.result;
            img_still_set_ops(&RAW_AFTER_POLLS);
            ov2710_mode_status_t ms{};
            for (int f = 0; f < 20; ++f) {
                frame();
                if (img_state().still_step == 1) {
                    ov2710_get_mode_status(&ms);
                    EXPECT_EQ(ms.mode, IMG_STILL_SENSOR_MODE) << "the still is taken in the still mode";
                }
                if (img_snapshot_state().capture_done)
                    break;
            }
            ASSERT_EQ(img_snapshot_state().capture_done, 1u);
            ov2710_get_mode_status(&ms);
            EXPECT_EQ(ms.mode, c.after);
            const img_wb_gain_t g = img_state().wb_video;
            EXPECT_EQ(g.r, c.gains.r);
            EXPECT_EQ(g.g, c.gains.g);
            EXPECT_EQ(g.b, c.gains.b);
            img_aaa_result().wb = {};
            end_still();
        }
    });
}

TEST(img_still_seq, each_sensor_takes_its_own_sequence)
{
    struct case_t {
        uint8_t id;
        bool allowed, mechanical, flash_ok;
        const char* name;
        bool clear;
    };
    const case_t CASES[] = {
        {0x1b, true, true, false, "e_shutter_still", true},
        {0x10, false, false, true, "e_shutter_still", true},
        {0x07, true, true, true, "mt9p401_m_shutter_with_flash", false},
        {0x07, true, true, false, "mt9p401_m_shutter", false},
        {0x07, true, false, true, "mt9p401_e_shutter_with_flash", true},
        {0x07, false, false, false, "mt9p401_e_shutter", false},
        {0x0d, true, true, false, "sensor0d_m_shutter_ssg", false},
        {0x0d, true, false, false, "sensor0d_e_shutter", true},
        {0x04, true, true, true, "mt9p001_m_shutter", false},
        {0x04, true, false, true, "mt9p001_e_shutter", true},
        {0x04, false, false, true, "mt9p001_e_shutter_with_flash", false},
        {0x06, false, false, false, "sensor06_shutter_still", false},
        {0x1c, true, true, false, "FUNCTION NOT SUPPORTED!!!!!", false},
        {0x1c, false, false, false, "sensor1c_shutter_still", false},
        {0x05, true, true, true, "", false},
    };
    for (const case_t& c : CASES) {
        const img_still_choice_t got = img_still_select(c.id, c.allowed, c.mechanical, c.flash_ok);
        EXPECT_EQ(std::string(got.name), c.name) << std::hex << int(c.id) << " " << c.allowed << c.mechanical << c.flash_ok;
        EXPECT_EQ(got.clear_mshutter, c.clear) << c.name;
        EXPECT_EQ(got.e_shutter, std::string(c.name) == "e_shutter_still");
    }
}

TEST(img_still_seq, the_interrupt_delay_decides_the_frames_to_the_exposure)
{
    struct case_t {
        uint32_t delay_ms;
        uint8_t frames;
    };
    for (const case_t c : {case_t{0, 2}, case_t{26, 2}, case_t{27, 3}, case_t{40, 3}})
        EXPECT_EQ(img_snapshot_frames_to_exposure(c.delay_ms), c.frames) << c.delay_ms;
}

TEST(img_still_seq, the_mechanical_exposure_is_timed_from_the_interrupt_delay_and_the_shutter_lag)
{
    constexpr uint32_t PER_MS = 512 * 1000, BASE = 33 * PER_MS;
    struct vsync_case {
        uint32_t delay_ms;
        uint32_t time;
        uint8_t frames;
    };
    const vsync_case VSYNC[] = {
        {20, BASE + 7 * PER_MS, 2},
        {26, BASE + 1 * PER_MS, 2},
        {27, BASE + 33 * PER_MS, 3},
        {40, BASE + 20 * PER_MS, 3},
        {500, 0, 3}, // an interrupt far too late: no exposure below 0
    };
    for (const vsync_case& c : VSYNC) {
        const img_snapshot_exposure_t e = img_snapshot_vsync_exposure(BASE, c.delay_ms);
        EXPECT_EQ(e.time, c.time) << c.delay_ms;
        EXPECT_EQ(e.frames_to_exposure, c.frames) << c.delay_ms;
    }
    struct alarm_case {
        const char* what;
        uint32_t exposure_us, enable_us, line_ns, lines;
        bool first;
        uint32_t alarm;
    };
    const alarm_case ALARM[] = {
        {"first shot, shutter faster than the exposure", 100000, 4000, 29630, 1125, true, 108 * 96000},
        {"first shot, shutter slower: the readout added", 2000, 4000, 29630, 1125, true, 108 * (2000 + 33333 - 4000)},
        {"a later shot of a burst: the readout added", 100000, 4000, 29630, 1125, false, 108 * (100000 + 33333 - 4000)},
        {"a shutter slower than everything closes at once", 100, 40000, 1000, 10, true, 0},
    };
    for (const alarm_case& c : ALARM)
        EXPECT_EQ(img_mshutter_alarm(c.exposure_us, c.enable_us, c.line_ns, c.lines, c.first), c.alarm) << c.what;
}

TEST(img_still_seq, the_flash_interrupt_raises_then_lowers_the_strobe)
{
    run_on_board([] {
        snapshot_state_t& snap = img_snapshot_state();
        snap.strobe_gpio = 32;
        snap.strobe_level = 0;
        gpio_config(snap.strobe_gpio, 1);
        gpio_clr(snap.strobe_gpio);
        uint16_t level = 9;
        for (const uint16_t want : {1, 0, 1}) {
            img_flash_strobe_isr();
            gpio_get(snap.strobe_gpio, &level);
            EXPECT_EQ(level, want);
            EXPECT_EQ(snap.strobe_level, want);
        }
        gpio_clr(snap.strobe_gpio);
        snap.strobe_level = 0;
    });
}

// The sequences of other sensors by the sensor id of the video-input configuration: sensor 6
// switches to its still mode only with the picture's parameters (step 2), has no flash, and asks
// the recorder to flush its pipeline once the preview is back; the MT9P001 fires its strobe for a
// flash level above 50 like the board's own sequence; sensor 0x1c takes the picture's parameters
// a step later and keeps its strobe for after the exposure.
TEST(img_still_seq, other_sensors_take_their_own_sequences)
{
    run_on_board([] {
        struct case_t {
            const char* name;
            uint8_t sensor;
            uint8_t flash;
            uint8_t mode_after_step1; // the sensor's mode once step 1 has run
            size_t flushes;           // recorder pipeline flushes at the end
            uint32_t params_step;     // the step that applies the shot's exposure
        };
        const case_t CASES[] = {
            {"the board's sensor", 0x1b, 0, IMG_STILL_SENSOR_MODE, 0, 2},
            {"sensor 6", 0x06, 51, 0, 1, 2},
            {"MT9P001 with a strobe", 0x04, 51, IMG_STILL_SENSOR_MODE, 0, 2},
            {"sensor 0x1c with a strobe after the exposure", 0x1c, 51, IMG_STILL_SENSOR_MODE, 0, 3},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            start_still(FLAGS_STILL, 0);
            const uint8_t board_sensor = fit_sensor(c.sensor);
            img_still_set_ops(&RAW_AFTER_POLLS);
            img_aaa_result().exp_still[0].flash = c.flash;
            img_aaa_result().exp_still[0].sht = 777;
            img_state().last_still_exp[0] = 0;
            frame(); // step 1
            ov2710_mode_status_t ms{};
            ov2710_get_mode_status(&ms);
            EXPECT_EQ(ms.mode, c.mode_after_step1);
            const bool strobe = c.flash > IMG_STILL_FLASH_SYNC_MAX;
            EXPECT_EQ(img_snapshot_state().flash_pending, strobe && (c.sensor == 0x1b || c.sensor == 0x04));
            EXPECT_EQ(img_snapshot_state().strobe_after_exposure, strobe && c.sensor == 0x1c);
            frame(); // step 2
            ov2710_get_mode_status(&ms);
            EXPECT_EQ(ms.mode, IMG_STILL_SENSOR_MODE);
            EXPECT_EQ(img_state().last_still_exp[0], c.params_step == 2 ? 777 : 0);
            frame(); // step 3
            EXPECT_EQ(img_state().last_still_exp[0], 777);
            for (int f = 0; f < 12 && !img_snapshot_state().capture_done; ++f)
                frame();
            EXPECT_EQ(img_snapshot_state().capture_done, 1u);
            EXPECT_EQ(img_snapshot_state().flash_pending, 0);
            EXPECT_EQ(count_code(0xba00202du), c.flushes);
            EXPECT_EQ(count_code(RAW_REQUEST), 1u);
            fit_sensor(board_sensor);
            img_aaa_result().exp_still[0].flash = 0;
            img_aaa_result().exp_still[0].sht = 0;
            end_still();
        }
    });
}

// A strobe code that never meters (its task stopped) does not hold the still: after 30 frames the
// still kind follows unmetered, with the live exposure back.
TEST(img_still_seq, a_preflash_that_never_meters_gives_way_to_the_still)
{
    run_on_board([] {
        img_state_t& st = img_state();
        const uint8_t ae_algo = st.ae_algo;
        st.ae_algo = 1;
        img_aaa_result().exp_still[0] = ae_info_t{0, 1012, 0, 0, 1024, 100, 60};
        const ae_info_t live{0, 1012, 80, 0, 1024, 100, 0};
        ASSERT_EQ(img_set_exposure_info(IMG_KIND_VIDEO, &live), 0);
        ov2710_init_state();
        ov2710_fill_gain_range();
        img_still_seq_reset();
        st.sensor_mode = 1;
        st.cur_kind = st.req_kind = IMG_KIND_VIDEO;
        const std::string m = "--- unmetered flash ---";
        printk("%s", m.c_str());
        ASSERT_EQ(img_request_kind(IMG_KIND_STILL, FLAGS_STILL), 0);
        ASSERT_EQ(st.cur_kind, IMG_KIND_PREFLASH);
        uint32_t frames = 0;
        while (st.cur_kind == IMG_KIND_PREFLASH && frames < 100) {
            frame(); // no strobe code runs
            ++frames;
        }
        EXPECT_EQ(frames, 31u);
        EXPECT_EQ(st.cur_kind, IMG_KIND_STILL);
        EXPECT_EQ(st.preflash_step, 0);
        ae_info_t e{};
        img_get_exposure_info(IMG_KIND_VIDEO, &e);
        EXPECT_EQ(e.sht, 1012);
        EXPECT_EQ(e.agc, 80);
        EXPECT_EQ(count_lines(core_log_after(m), "preflash not metered"), 1u);
        img_aaa_result().exp_still[0] = ae_info_t{};
        st.ae_algo = ae_algo;
        end_still();
    });
}

// The MT9P parts' flash synchronised to their electronic shutter, from the sensor's per-mode
// record: the start by the exposure's line count (the later start asks for two raw frames first)
// plus the one-shot offset, the length by the flash level; the trigger on at steps 4 and 5 and off
// at step 6; the raw request and the first look for the picture a frame later on a fast core; the
// end from step 9. A mode without a record says so and takes the picture without its flash.
ov2710_eshutter_flash_cfg_t g_flash_cfg;
int flash_cfg_stand_in(int, ov2710_eshutter_flash_cfg_t* out)
{
    *out = g_flash_cfg;
    return 0;
}
const img_still_ops_t SYNC_FLASH_OPS{
    .raw_poll = raw_after_polls, .recorder_busy = IMG_STILL_OPS.recorder_busy, .flash_cfg = flash_cfg_stand_in};

TEST(img_still_seq, the_sensor_synchronised_flash_fires_in_the_lines_its_record_gives)
{
    run_on_board([] {
        struct case_t {
            const char* name;
            uint8_t sensor, level;
            uint8_t valid;
            uint16_t lines;     // the sensor's exposure
            uint32_t offset;    // the one-shot flash start offset
            uint32_t core_hz;
            uint16_t start, end; // the trigger's lines; 0: no trigger
            uint32_t request_step;
            size_t raw_requests;
        };
        const case_t CASES[] = {
            {"MT9P001, level 1, a short exposure, a fast core", 0x04, 1, 1, 150, 0, 216000000, 100, 101, 4, 1},
            {"MT9P401, level 2, a long exposure, an offset, a slow core", 0x07, 2, 1, 250, 5, 162000000, 305, 307, 3, 2},
            {"MT9P001, level 30", 0x04, 30, 1, 200, 0, 216000000, 100, 113, 4, 1},
            {"MT9P401 in a mode without a record", 0x07, 1, 0, 150, 0, 216000000, 0, 0, 4, 1},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            const std::string mark = std::string("-- sync flash ") + c.name;
            printk("%s", mark.c_str());
            start_still(FLAGS_STILL, 0);
            pll_set_core_freq(c.core_hz);
            ov2710_set_shutter_time(0, c.lines);
            g_flash_cfg = {c.valid, 200, {0, 0}, 100, 300};
            ASSERT_EQ(img_sensor_func(0xb600088eu, c.offset, 0), 0);
            const uint8_t board_sensor = fit_sensor(c.sensor);
            img_still_set_ops(&SYNC_FLASH_OPS);
            img_aaa_result().exp_still[0].flash = c.level;
            drain_taken();
            uint32_t request_at = 0, taken_at = 0, done_at = 0;
            std::vector<uint32_t> trigger_on;
            for (uint32_t step = 1; step <= 12 && !done_at; ++step) {
                const size_t requests = count_code(RAW_REQUEST);
                frame();
                ASSERT_EQ(img_state().still_step, step);
                if (count_code(RAW_REQUEST) > requests && step > 1 && !request_at)
                    request_at = step;
                if (drain_taken())
                    taken_at = step;
                const vin_strobe_t& t = img_snapshot_state().flash_trigger;
                if (t.flag_a) {
                    trigger_on.push_back(step);
                    EXPECT_EQ(t.value16, c.start);
                    EXPECT_EQ(t.value16b, c.end);
                }
                if (img_snapshot_state().capture_done)
                    done_at = step;
            }
            EXPECT_EQ(request_at, c.request_step);
            EXPECT_EQ(count_code(RAW_REQUEST), c.raw_requests) << "two raw frames first for the later start";
            EXPECT_EQ(taken_at, 7u);
            EXPECT_EQ(done_at, 9u) << "the end from step 9";
            const std::vector<uint32_t> want_on = c.start ? std::vector<uint32_t>{4, 5} : std::vector<uint32_t>{};
            EXPECT_EQ(trigger_on, want_on);
            EXPECT_EQ(img_take_flash_start_offset(), 0u) << "the offset is spent by a flash only";
            const std::vector<std::string> log = core_log_after(mark);
            EXPECT_EQ(count_lines(log, "mt9p"), c.valid ? 0u : 1u);
            if (!c.valid)
                EXPECT_EQ(count_lines(log, "mt9p401_e_shutter_with_flash is INVALID!!!!"), 1u);
            uint16_t level = 9;
            gpio_get(img_snapshot_state().strobe_gpio, &level);
            EXPECT_EQ(level, 0) << "the strobe ends low";
            fit_sensor(board_sensor);
            img_aaa_result().exp_still[0].flash = 0;
            end_still();
        }
    });
}

// The preflash, one step a frame in the preflash kind: the strobe made an output and low, a frame
// let pass, one pulse (at step 3 on a fast core, at step 4 with interrupts locked on a slow one),
// the three luma lines, the flashed frame's tiles kept, step 6 for the pipeline core. Outside the
// preflash kind nothing happens.
TEST(img_still_seq, the_preflash_fires_the_strobe_once_and_keeps_the_flashed_statistics)
{
    run_on_board([] {
        struct case_t {
            const char* name;
            uint32_t core_hz;
            uint8_t kind;
            int pulse_after_step; // the step whose frame gives the pulse; 0: none
        };
        const case_t CASES[] = {
            {"fast core", 216000000, IMG_KIND_PREFLASH, 3},
            {"slow core", 162000000, IMG_KIND_PREFLASH, 4},
            {"not metering a flash", 216000000, IMG_KIND_VIDEO, 0},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            pll_set_core_freq(c.core_hz);
            ASSERT_EQ(rct_get_core_freq() > 180000000, c.core_hz > 180000000) << rct_get_core_freq();
            const std::string mark = std::string("-- preflash ") + c.name;
            printk("%s", mark.c_str());
            img_still_seq_reset();
            img_preflash_reset();
            img_state().cur_kind = c.kind;
            img_state().preflash_step = 1;
            int pulse_at = 0;
            for (int step = 1; step <= 6; ++step) {
                const uint32_t before = img_preflash_trace().pulses;
                img_preflash_step();
                if (img_preflash_trace().pulses != before) {
                    EXPECT_EQ(pulse_at, 0) << "one pulse only";
                    pulse_at = step;
                }
            }
            EXPECT_EQ(pulse_at, c.pulse_after_step);
            const uint8_t pin = img_snapshot_state().strobe_gpio;
            const std::vector<std::string> log = core_log_after(mark);
            const std::string rule(66, '-');
            const bool metered = c.kind == IMG_KIND_PREFLASH;
            EXPECT_EQ(img_state().preflash_step, metered ? 6 : 1);
            EXPECT_EQ(count_lines(log, rule + "1 Y value before preflash "), metered ? 1u : 0u);
            EXPECT_EQ(count_lines(log, rule + "2 Y value before preflash "), metered ? 1u : 0u);
            EXPECT_EQ(count_lines(log, rule + "3 Y value of preflash "), metered ? 1u : 0u);
            if (metered) {
                uint16_t level = 9;
                gpio_get(pin, &level);
                EXPECT_EQ(level, 0) << "the strobe ends low";
            }
        }
        img_state().cur_kind = IMG_KIND_VIDEO;
        img_state().preflash_step = 0;
    });
}

// The pipeline core meters a flash before the still: a still asked for with a flash level goes to
// the preflash kind; its first frame starts the strobe code and trades shutter for gain on the live
// exposure (1/60 s, the gain index down by the shutter steps over 8); once the strobe code has kept
// the flashed frame's tiles, the 3A step reads them instead of the live ones, the still kind
// follows on the same frame and the live exposure comes back.
std::array<uint8_t, 96 * 12> g_tiles_seen;
int g_aaa_runs = 0;
void keep_tiles(img_state_t* st, img_aaa_result_t*)
{
    ++g_aaa_runs;
    std::copy_n(st->stat_block, g_tiles_seen.size(), g_tiles_seen.begin());
}

TEST(img_still_seq, a_flash_still_is_metered_first_with_the_live_exposure_put_back_after)
{
    run_on_board([] {
        img_state_t& st = img_state();
        const img_aaa_hooks_t hooks = st.hooks;
        const uint8_t ae_algo = st.ae_algo, aaa_active = st.aaa_active;
        st.ae_algo = 1;
        st.aaa_active = 1;
        st.hooks.aaa_algo = keep_tiles;
        g_aaa_runs = 0;
        img_preflash_reset();
        img_aaa_result().exp_still[0] = ae_info_t{0, 1012, 0, 0, 1024, 100, 60};
        const ae_info_t live{0, 1012, 80, 0, 1024, 100, 0};
        ASSERT_EQ(img_set_exposure_info(IMG_KIND_VIDEO, &live), 0);
        const std::string m = "--- flash still ---";
        printk("%s", m.c_str());
        g_seen.clear();
        ov2710_init_state();
        ov2710_fill_gain_range();
        ov2710_set_sensor_mode(0);
        img_still_seq_reset();
        st.hooks.still_step = img_still_shutter_step;
        st.hooks.still_exif = img_still_exif_setup;
        st.sensor_mode = 1;
        st.burst_total = 0;
        st.cur_kind = st.req_kind = IMG_KIND_VIDEO;
        ASSERT_EQ(img_request_kind(IMG_KIND_STILL, FLAGS_STILL), 0);
        ASSERT_EQ(st.cur_kind, IMG_KIND_PREFLASH) << "a flash is metered first";
        // The live statistics, which the flashed frame's tiles must replace.
        std::array<uint8_t, IMG_STAT_BLOCK> live_stats{};
        live_stats.fill(0x5a);
        img_put_aaa_stat(live_stats.data());

        ae_info_t e{};
        uint32_t still_at = 0;
        for (uint32_t f = 1; f <= 12 && !still_at; ++f) {
            SCOPED_TRACE(f);
            img_frame_flag_set(); // the frame the 3A step waits for has come
            frame();
            img_get_exposure_info(IMG_KIND_VIDEO, &e);
            if (st.cur_kind == IMG_KIND_STILL) {
                still_at = f;
                break;
            }
            EXPECT_EQ(e.sht, 1140) << "the preflash's shutter: 1/60 s";
            EXPECT_EQ(e.agc, 80 - (1140 - 1012) / 8) << "the gain up by the shutter steps taken";
            EXPECT_EQ(g_aaa_runs, 0) << "no 3A on live statistics while metering";
            img_preflash_step(); // the Digital Zoom task's turn in the frame
        }
        // Steps 1 to 5 of the strobe code take five frames; the sixth reads the flashed tiles.
        EXPECT_EQ(still_at, 6u);
        EXPECT_EQ(st.preflash_step, 0);
        EXPECT_EQ(img_preflash_trace().pulses, 1u);
        EXPECT_EQ(g_aaa_runs, 1);
        EXPECT_EQ(g_tiles_seen, img_preflash_trace().tiles) << "the 3A step read the flashed frame";
        EXPECT_NE(g_tiles_seen[0], 0x5a) << "not the live one";
        EXPECT_EQ(e.sht, 1012) << "the live shutter back";
        EXPECT_EQ(e.agc, 80) << "the live gain back";
        const std::vector<std::string> log = core_log_after(m);
        EXPECT_EQ(count_lines(log, "preflash time start "), 1u);
        EXPECT_EQ(count_lines(log, "preflash time end "), 1u);

        // The still that follows is the flash still: its sequence runs from step 1.
        img_still_set_ops(&RAW_AFTER_POLLS);
        g_polls = 0;
        for (int f = 0; f < 12; ++f) {
            frame();
            if (img_snapshot_state().capture_done)
                break;
        }
        EXPECT_EQ(img_snapshot_state().capture_done, 1u);
        EXPECT_EQ(count_code(RAW_REQUEST), 1u);
        img_aaa_result().exp_still[0] = ae_info_t{};
        st.hooks = hooks;
        st.ae_algo = ae_algo;
        st.aaa_active = aaa_active;
        end_still();
    });
}

} // namespace still_seq_test

namespace still_seq_test {

// ---- the mechanical shutter, frame by frame ----
// A lens with a mechanical shutter: it needs 4 ms to close, and takes stills exposed longer
// than 1 ms. Its shutter's moves go into the trace with the frame they came in.
std::vector<std::string> g_trace;
uint32_t g_frame = 0;
void trace(const std::string& what) { g_trace.push_back(std::to_string(g_frame) + " " + what); }
constexpr uint16_t SHUTTER_ENABLE_US = 4000;
uint16_t g_threshold_us = 1000;
void shutter_lens_info(lens_info_t* info)
{
    *info = lens_info_t{};
    info->mshutter_threshold = g_threshold_us;
}
int shutter_lens_move(int close)
{
    trace(close ? "shutter closed" : "shutter opened");
    return 0;
}
const lens_driver_t SHUTTER_LENS = {.get_info = shutter_lens_info, .shutter = shutter_lens_move};
// The sensor's still state and its SSG trigger, into the trace as well.
int still_state_traced(int enter)
{
    trace(enter ? "still state in" : "still state out");
    return 0;
}
int ssg_traced()
{
    trace("ssg");
    return 0;
}
const img_still_ops_t RAW_TRACED{.raw_poll = raw_after_polls,
                                 .recorder_busy = IMG_STILL_OPS.recorder_busy,
                                 .still_state = still_state_traced,
                                 .trigger_ssg = ssg_traced};

// What a frame changed, into the trace: the raw picture asked for, the sensor's mode, the shot's
// exposure applied, the exposure announced, the capture done.
struct watch_t {
    size_t raw = 0;
    uint8_t mode = 0xff;
    uint16_t exposure = 0;
    uint32_t done = 1;
    void look()
    {
        if (count_code(RAW_REQUEST) != raw)
            trace("raw asked"), raw = count_code(RAW_REQUEST);
        ov2710_mode_status_t ms{};
        ov2710_get_mode_status(&ms);
        if (ms.mode != mode)
            trace("sensor mode " + std::to_string(ms.mode)), mode = ms.mode;
        if (img_state().last_still_exp[0] != exposure)
            trace("exposure"), exposure = img_state().last_still_exp[0];
        if (drain_taken())
            trace("taken");
        if (img_snapshot_state().capture_done != done) {
            done = img_snapshot_state().capture_done;
            if (done)
                trace("done");
        }
    }
};

// The MT9P001 with the shutter allowed, frames 33 ms apart, each followed by its frame interrupt
// while the sequence lets it through (the snapshot task takes it). The first interrupt comes at
// once, so the exposure is two frames away: the raw picture asked for on frame 2; on the third
// interrupt the sensor's exposure mode (its registers take a while) and the shutter timed by
// timer 2 (108 counts a microsecond: 1/30 s less the 4 ms the shutter needs), closing in frame
// 4; the exposure's parameters and its announcement on frame 4, the picture looked for from
// frame 5 (it comes on the second look) and the shot ended on frame 8 with the shutter opened. A
// burst's second shot starts over on the next frame; a threshold above the exposure leaves the
// still to the electronic shutter and spends the permission. The sensor is in its still state
// from the capture's first frame to its end, once for a whole burst. Sensor 0x0d takes the same
// frames, its exposure started by its SSG trigger and its black level the still one.
TEST(img_still_seq, the_mechanical_shutter_closes_on_the_timer_and_opens_after_the_picture)
{
    struct Case {
        const char* name;
        uint8_t sensor;
        uint16_t flags;
        uint8_t burst;
        uint16_t threshold_us;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"one shot", 0x04, FLAGS_STILL | 0x10, 0, 1000,
         {"1 still state in", "2 raw asked", "3 sensor mode 13", "4 exposure", "4 taken", "4 shutter closed",
          "8 shutter opened", "8 still state out", "8 sensor mode 0", "8 done"}},
        // The second shot's alarm adds the mode's readout (a frame): its shutter closes two frames on.
        {"a burst of two", 0x04, FLAGS_STILL | FLAGS_BURST | 0x10, 2, 1000,
         {"1 still state in", "2 raw asked", "3 sensor mode 13", "4 exposure", "4 taken", "4 shutter closed",
          "8 shutter opened", "10 raw asked", "12 taken", "15 shutter closed", "16 shutter opened",
          "16 still state out", "16 sensor mode 0", "16 done"}},
        {"the exposure under the threshold: electronic", 0x04, FLAGS_STILL | 0x10, 0, 60000,
         {"1 still state in", "1 sensor mode 14", "2 exposure", "4 raw asked", "6 taken", "8 still state out",
          "8 sensor mode 0", "8 done"}},
        {"sensor 0x0d", 0x0d, FLAGS_STILL | 0x10, 0, 1000,
         {"1 still state in", "2 raw asked", "3 sensor mode 13", "4 ssg", "4 exposure", "4 taken",
          "4 shutter closed", "8 shutter opened", "8 still state out", "8 sensor mode 0", "8 done"}},
        // Its electronic still is the board family's, without a still state.
        {"sensor 0x0d, electronic", 0x0d, FLAGS_STILL | 0x10, 0, 60000,
         {"1 sensor mode 14", "2 exposure", "4 raw asked", "6 taken", "8 sensor mode 0", "8 done"}},
    };
    // The black level: the still offsets lie 40 above the video ones.
    constexpr int16_t LEVEL = -33, VIDEO_TARGET = 10, STILL_TARGET = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::run_in_task(
            [&] {
                setup(F_RECORDER);
                irq_manager_init();
                gpio_init();
                idc_init();
                sys_timer_init();
                ov2710_state_reset();
                g_threshold_us = c.threshold_us;
                lens_install_driver(&SHUTTER_LENS);
                lens_set_mshutter_delay(SHUTTER_ENABLE_US);
                img_create_snapshot_task();
                uint8_t bl[28] = {};
                std::memcpy(bl + 4, &VIDEO_TARGET, 2);
                std::memcpy(bl + 24, &STILL_TARGET, 2);
                img_set_bl_offset(bl);
                const int16_t levels[4] = {LEVEL, LEVEL, LEVEL, LEVEL};
                img_state().cur_kind = IMG_KIND_VIDEO;
                img_set_black_level(levels);
                int16_t video_levels[4] = {};
                img_get_black_level(video_levels);
                start_still(c.flags, c.burst);
                const uint8_t board_sensor = fit_sensor(c.sensor);
                img_still_set_ops(&RAW_TRACED);
                img_aaa_result_t& res = img_aaa_result();
                for (unsigned n = 0; n < 5; ++n)
                    res.exp_still[n] = ae_info_t{0, 1012, 0, 0, 1024, uint16_t(100 + n), 0};
                drain_taken();
                g_trace.clear();
                const std::string mark = "--- mechanical still ---";
                printk("%s", mark.c_str());
                img_state().last_still_exp[0] = 0;
                watch_t w;
                w.look();
                g_trace.clear();
                // The frame interrupt reaches the snapshot task only on a mechanical still (the
                // sequence lets it through); frames come 33 ms apart.
                const bool mechanical = c.threshold_us < 33333;
                ASSERT_EQ(irq_request(IMG_SNAPSHOT_VSYNC_LINE, 3, img_snapshot_vsync_irq, 0), 0);
                for (g_frame = 1; g_frame <= 20 && !(w.done && g_frame > 1); ++g_frame) {
                    frame();
                    w.look();
                    std::array<irq_info_t, 128> lines{};
                    irq_get_info(lines.data(), int(lines.size()), 0, int(lines.size()));
                    if (lines[IMG_SNAPSHOT_VSYNC_LINE].enabled)
                        img_snapshot_vsync_isr();
                    dly_tsk(33);
                    w.look();
                }
                EXPECT_EQ(g_trace, c.trace);
                const auto log = core_log_after(mark);
                if (mechanical) {
                    // 1/30 s less the shutter's 4 ms, at 108 counts a microsecond.
                    EXPECT_EQ(count_lines(log, "[***M.SHUTTER TEST***] exposure_time = 33333, "
                                               "mech_shutter_enable_time =4000, mech_shutter_alm_time = 3167964"),
                              1u);
                    EXPECT_EQ(count_lines(log, "ME shutter time is 29"), 1u);
                    EXPECT_EQ(count_lines(log, "vdsp_vsync_diff_time = 0"), 1u);
                }
                EXPECT_EQ(count_lines(log, "Consumption time is"), 1u);
                const bool ssg = c.sensor == 0x0d && mechanical;
                EXPECT_EQ(count_lines(log, "---- Trigger SSG ----"), ssg ? 1u : 0u);
                EXPECT_EQ(count_lines(log, "shutter_index = 1012, delay_us = 4000"), ssg ? 1u : 0u);
                int16_t vin_levels[4] = {};
                img_get_black_level(vin_levels);
                EXPECT_EQ(vin_levels[0], video_levels[0] + (ssg ? STILL_TARGET - VIDEO_TARGET : 0))
                    << "the black level the video input has";
                std::memset(bl, 0, sizeof bl);
                img_set_bl_offset(bl);
                EXPECT_EQ(img_state().capture_flags & 0x10, c.threshold_us < 33333 ? 0x10 : 0);
                irq_free(IMG_SNAPSHOT_VSYNC_LINE, img_snapshot_vsync_irq);
                fit_sensor(board_sensor);
                lens_install_driver(nullptr);
                lens_set_mshutter_delay(0);
                end_still();
            },
            {.tick = false, .board = true});
    }
}

} // namespace still_seq_test
