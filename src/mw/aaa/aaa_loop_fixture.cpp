/*
 * Boots a simulated board, starts the video pipeline on it and records what the 3A control step
 * does, so that a test can set the light and read the loop's response. run clears the file-level
 * records; start then brings up peripherals, manager and sensor and hooks observed in place of the
 * registered control step. From there observed calls the real step through g_control and appends
 * to g_frames, while run_frames lets simulated time pass and copies the DSP's probe records into
 * g_probe. The accessors read the same globals, which keep their contents until the next run.
 */
#include "src/mw/aaa/aaa_loop_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <ctime>

#include "sim/board/board.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "src/peripheral/sensor/ov2710.h"

namespace aaa_loop {
namespace {

constexpr mw_cmd_t SIMG = 0xb6000000u;
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

std::vector<frame> g_frames;
std::vector<sim::probe_record> g_probe;
void (*g_control)(img_state_t*, img_aaa_result_t*) = nullptr;
cpu_use g_cpu;
// Negative until the first step has been recorded, so that step adds no task interval: after n
// steps task_frames is n - 1 while control_steps is n.
double g_task_last = -1;

// The clock counts the calling thread alone, so two readings may be subtracted only when both come
// from the same thread.
double thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The registered control step, run as registered; what it left is recorded after it.
void observed(img_state_t* st, img_aaa_result_t* res)
{
    // Read before the step, which gets the state writable: the frame must show the kind and the AF
    // enable the step started with.
    const uint8_t kind = st->cur_kind, sub_kind = st->req_kind, af = st->enables.af;
    const double t0 = thread_cpu();
    if (g_task_last >= 0) {
        g_cpu.task_s += t0 - g_task_last;
        g_cpu.task_frames++;
    }
    g_control(st, res);
    const double t1 = thread_cpu();
    g_cpu.control_s += t1 - t0;
    g_cpu.control_steps++;
    frame f;
    f.number = st->frame_counter;
    f.kind = kind;
    f.sub_kind = sub_kind;
    f.af = af;
    f.dsp_frame = sim::harness_dsp().frames();
    f.luma = ae_status().luma;
    f.target = ae_status().target;
    f.clamped = ae_status().clamped;
    f.exp_changed = res->exp_apply;
    f.wb_changed = res->wb_apply;
    f.status = res->done;
    // The result's values count only when their apply flag is set; otherwise the exposure or gains
    // already in the state still hold.
    f.exp = res->exp_apply ? res->exp : st->exp_video;
    f.wb = res->wb_apply ? res->wb : st->wb_video;
    if (st->stat_block)
        for (unsigned i = 0; i < 40; ++i) {
            // Eight bytes a tile, with the second focus value little-endian in bytes 4 and 5:
            // 0x34, 0x12 reads as 0x1234. Without a statistics block the sum stays 0.
            const uint8_t* t = st->stat_block + IMG_STAT_AF_OFFSET + 8 * i;
            const uint64_t v = uint64_t(t[4] | t[5] << 8);
            f.sharpness += v * v;
        }
    g_frames.push_back(f);
    g_task_last = thread_cpu(); // the recording above is the fixture's, not the task's
}

void gather_probe()
{
    // Taken once before the loop, so records already held from an earlier call are skipped, but
    // several new ones sharing a frame number are all kept.
    const uint64_t last = g_probe.empty() ? 0 : g_probe.back().frame;
    for (sim::probe_record& r : sim::harness_dsp().exposure_trace())
        if (g_probe.empty() || r.frame > last)
            g_probe.push_back(std::move(r));
}

// A failing ASSERT only returns from this function; run then looks for a fatal failure before it
// calls the body.
void start(const options& opt)
{
    gpio_init();
    idc_init();
    ov2710_state_reset();
    lens_install_driver(nullptr);
    if (opt.motor_lens)
        lens_motor_install();
    if (opt.motor_lens && opt.lens_type)
        lens_motor_set_identity(opt.lens_type, false);
    mw_registry_clear();
    img_mgr_reset();
    aaa_link();
    ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
    // The start-up wiring registered the control step; the fixture watches it run.
    ASSERT_EQ(img_state().hooks.aaa_algo, &aaa_control) << "the image pipeline's start registers the 3A control";
    // Swapped before the sensor starts, so that the very first control step is recorded too.
    g_control = img_state().hooks.aaa_algo;
    img_state().hooks.aaa_algo = observed;
    if (opt.before_start)
        opt.before_start();
    // A scene of the caller's wins over the chart. Scene and light are set before the sensor
    // starts, so the first frames already show them.
    sim::scene_stage& stage = sim::harness_dsp().stage();
    if (opt.scene)
        stage.show(opt.scene());
    else if (opt.chart)
        stage.show(sim::scene_chart());
    stage.set_lux(opt.lux);
    set_source(opt.source);
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
    ASSERT_TRUE(sim::harness_board().sensor().streaming());
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x857, A(&opt.enables), 0), 0);
    // The enables travel through the manager's queue; the parameters are applied here, directly.
    for (int i = 0; i < 50 && std::memcmp(&img_state().enables, &opt.enables, sizeof opt.enables) != 0; ++i)
        dly_tsk(2);
    ASSERT_EQ(std::memcmp(&img_state().enables, &opt.enables, sizeof opt.enables), 0);
    // The recorder's order: the video preprocessing (the picture's size), then the mode applied.
    dsp_video_preproc_t pre{};
    // The capture size is fixed; main, encode and preview share the size asked for, so they cannot
    // differ from one another.
    pre.vidcap_w = 1920;
    pre.vidcap_h = 1080;
    pre.main_w = pre.encode_w = pre.preview_w = opt.width;
    pre.main_h = pre.encode_h = pre.preview_h = opt.height;
    ASSERT_EQ(set_video_preproc(&pre), 0);
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x850, IMG_KIND_VIDEO, 0), 0);
    // The kind's first frames: the recorder told, the filters sent; then the 3A frames.
    if (!opt.enables.ae && !opt.enables.awb && !opt.enables.af)
        return; // no 3A frames: the frame loop leaves the control step out
    // Waits at most 1000 ms of simulated time. The steps recorded here stay in frames(), but
    // run_frames does not count them.
    for (int i = 0; i < 100 && g_frames.empty(); ++i)
        dly_tsk(10);
    ASSERT_FALSE(g_frames.empty()) << "the frame loop runs the control step";
}

} // namespace

namespace {

class texture final : public sim::scene {
public:
    explicit texture(int blocks) : blocks_(blocks) {}
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        // At 1280 pixels and 40 blocks a block is 32 pixels wide. The floor of 2 also keeps the
        // divisions below from dividing by zero on a narrow picture.
        const int block = std::max(w / blocks_, 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Hashes the block's column and row, so a block has one grey and each render gives
                // the same picture. The top byte modulo 80, plus 12, lands in 12 to 91; block (0,
                // 0) hashes to 0 and gets 12.
                uint32_t k = uint32_t(x / block) * 73856093u ^ uint32_t(y / block) * 19349663u;
                k = (k ^ (k >> 13)) * 0x5bd1e995u;
                const uint8_t v = uint8_t(12 + (k >> 24) % 80);
                uint8_t* p = rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
                p[0] = p[1] = p[2] = v;
            }
    }
    sim::scene_light light(sim::sim_time) const override { return sim::scene_light_for_gains(1.0, 1750, 1400); }
    // Holds because neither render nor light uses the time it is given.
    bool still() const override { return true; }

private:
    int blocks_;
};

} // namespace

// At least one block, since render divides the width by this number.
std::unique_ptr<sim::scene> texture_scene(int blocks) { return std::make_unique<texture>(std::max(blocks, 1)); }

void run(const std::function<void()>& body, const options& opt)
{
    // Cleared before the boot, so nothing recorded in an earlier run is counted in this one.
    g_frames.clear();
    g_probe.clear();
    g_cpu = {};
    g_task_last = -1;
    iav_fixture::run_booted(
        [&] {
            start(opt);
            if (!::testing::Test::HasFatalFailure())
                body();
            g_control = nullptr;
            lens_install_driver(nullptr);
        },
        {.settle_ms = 0, .harness = {.board = true, .motor_lens = opt.motor_lens}});
}

std::vector<frame> run_frames(int n)
{
    const size_t from = g_frames.size();
    // Counted from the steps already recorded, so only later ones are returned.
    const size_t want = from + size_t(n);
    // Simulated time only: a frame a 33 ms at 30 per second, slower rates allowed for.
    for (int waited = 0; g_frames.size() < want && waited < 200 * n + 1000; waited += 10) {
        // Polls every 10 ms and gives up after 200 ms a frame plus a second: 7000 ms for 30
        // frames, which take about 1000 ms at full rate.
        dly_tsk(10);
        if (waited % 2000 == 0)
            gather_probe(); // the DSP keeps its newest 1024 records
    }
    gather_probe();
    EXPECT_GE(g_frames.size(), want) << "control steps stopped";
    // Steps beyond the n asked for are cut off here yet stay in frames(); after a timeout the
    // result is shorter than n, so check its size before indexing.
    return {g_frames.begin() + long(from), g_frames.begin() + long(std::min(want, g_frames.size()))};
}

// The vector grows as steps run, so an iterator or element reference taken from it may dangle
// after the next wait.
const std::vector<frame>& frames() { return g_frames; }
cpu_use cpu() { return g_cpu; }
const std::vector<sim::probe_record>& probe() { return g_probe; }

double grey(const sim::probe_record& r)
{
    return r.patches.size() > size_t(sim::CHART_GREY_CARD) ? r.patches[sim::CHART_GREY_CARD][1] : 0.0;
}

// Sees only what run_frames has gathered. Records without patches are left out, so a position in
// the result is no frame offset.
std::vector<double> grey_after(uint64_t after)
{
    std::vector<double> g;
    for (const sim::probe_record& r : g_probe)
        if (r.frame > after && !r.patches.empty())
            g.push_back(grey(r));
    return g;
}

void set_lux(double lux) { sim::harness_dsp().stage().set_lux(lux); }

void ramp_lux(double from, double to, double seconds)
{
    sim::harness_dsp().stage().ramp_lux(from, to, sim::clock_now(), sim::sim_time(seconds * double(sim::SEC)));
}

// An unknown name fails the test and leaves the light source as it was.
void set_source(std::string_view name)
{
    const sim::light_source* s = sim::light_source_named(name);
    ASSERT_NE(s, nullptr) << name;
    sim::harness_dsp().stage().set_source(*s);
}

// Does not wait for the enables to reach the state, as start does; let some frames pass before
// relying on them.
void set_enables(const img_aaa_enables_t& en)
{
    ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x857, A(&en), 0), 0);
}

} // namespace aaa_loop
