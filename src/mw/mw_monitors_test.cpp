// The YUV, A/V-sync, output and rate-correction monitors: loss reports, drift detection on
// synthetic time stamps, clock nudging, output reset and bit-rate factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/bus.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout_reset.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_frmon_avsync.h"
#include "src/mw/mw_frmon_vdsp.h"
#include "src/mw/mw_frmon_vout.h"
#include "src/mw/mw_pcbrmon.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_yuvmon.h"
#include "src/peripheral/vout/vout_dev.h"

namespace mw_monitors_test {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

std::vector<mw_cmd_t> g_rec_codes;
int rec_init() { return 0; }
int rec_func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    g_rec_codes.push_back(code);
    return 0;
}
constexpr mw_ops_t REC = {.init = rec_init, .func = rec_func};

int32_t register_monitor(const mw_monitor_ops_t& ops)
{
    int32_t id = -1;
    EXPECT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&ops), arg(&id)), 0);
    return id;
}

int set_param(int32_t id, uint32_t code, uint32_t value)
{
    const mw_mon_set_t s = {code, value};
    return mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(id), arg(&s));
}

void fresh()
{
    comsvc_init();
    mw_registry_clear();
    g_rec_codes.clear();
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&REC), 0), 0);
}

int g_lock_bits = 0;
int vdec_lock() { return g_lock_bits; }
int vdec_standard(uint32_t* out)
{
    *out = 1;
    return 0;
}

TEST(mw_yuvmon, reports_each_loss_once)
{
    sim::run_in_task([] {
        fresh();
        vdec_clear();
        const int32_t id = register_monitor(yuvmon_ops);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_ENABLE, mw_arg_t(id), 0), 0);
        // No decoder that can detect its input: refused and left stopped.
        EXPECT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), 0), -1);
        EXPECT_TRUE(mw_printed("TAVO_YUVMON: the YUV device didn't support auto detect", 3));
        dly_tsk(1500);
        EXPECT_TRUE(g_rec_codes.empty());

        vout_vdec_dev_t dev{};
        dev.lock_status = vdec_lock;
        dev.detect_standard = vdec_standard;
        ASSERT_GE(vdec_register(&dev), 0);
        // Lock mode 0 never sees a lock: one report, then quiet.
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), 0), 0);
        dly_tsk(2600);
        EXPECT_EQ(g_rec_codes, std::vector<mw_cmd_t>{MW_REC_INPUT_LOST});
        EXPECT_TRUE(mw_printed("YUV signal is unlocked", 20));
        ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
        dly_tsk(600);

        // Mode 1 reads bit 0: lost, back, lost again gives two reports.
        ASSERT_EQ(set_param(id, mw_mon_param(9), 1), 0);
        g_rec_codes.clear();
        struct Step {
            int bits;
            uint32_t standard;
            size_t reports;
        };
        const Step steps[] = {
            {1, 101, 0}, {1, 101, 0}, {0, 101, 1}, {0, 101, 1}, {1, 101, 1},
            {1, 0xff, 2}, // a missing standard counts as unlocked
            {2, 101, 2}, {1, 101, 2}, {0, 101, 3},
        };
        for (const Step& s : steps) {
            yuvmon_check(s.bits, s.standard);
            EXPECT_EQ(g_rec_codes.size(), s.reports) << s.bits << " " << s.standard;
        }
        EXPECT_EQ(set_param(id, mw_mon_param(5), 1), -1);
        EXPECT_TRUE(mw_printed("TAVO_YUVMON didn't have parameter", 2));
        vdec_clear();
    });
}

std::vector<uint32_t> g_inserted, g_dropped;
void audio_insert(uint32_t n) { g_inserted.push_back(n); }
void audio_drop(uint32_t n) { g_dropped.push_back(n); }
constexpr mw_audio_adjust_t AUDIO = {audio_drop, audio_insert};

std::vector<uint32_t> g_hook_frames;
uint32_t g_frame_now = 0;
void on_avsync_hook(int e)
{
    if (e == 5)
        g_hook_frames.push_back(g_frame_now);
}

TEST(mw_frmon_avsync, corrects_drift_every_check_window)
{
    sim::run_in_task([] {
        fresh();
        const int32_t id = register_monitor(frmon_avsync_ops);
        // The task stays parked; the measurements are driven here.
        ASSERT_EQ(mw_monitor_cmd(MW_MON_DISABLE, mw_arg_t(id), 0), 0);
        ASSERT_EQ(set_param(id, mw_mon_param(1), 0), 0);
        const double t = frmon_avsync_frame_ticks();
        EXPECT_NEAR(t, 12288000.0 * 1001 / 30000, 1.0);
        frmon_avsync_set_audio(&AUDIO);
        static const mw_frmon_hook_t hook = {on_avsync_hook, 1};
        ASSERT_EQ(mw_monitor_cmd(MW_MON_ADD_HOOK, mw_arg_t(id), arg(&hook)), 0);

        struct Case {
            const char* what;
            uint32_t first_frame; // the encoder's count with the first stamp
            double rate;          // stamp advance per frame, in frames
            std::vector<uint32_t> reports;
            bool inserts;
        };
        const Case cases[] = {
            {"steady", 0, 1.0, {}, false},
            {"jitter within a frame", 0, 1.004, {}, false},
            {"video stamps 2% slow", 0, 1.02, {130, 250}, true},
            {"video stamps 2% fast", 0, 0.98, {130, 250}, false},
            {"no frame 0 yet: never armed", 5, 1.02, {}, false},
        };
        for (const Case& c : cases) {
            g_hook_frames.clear();
            g_inserted.clear();
            g_dropped.clear();
            ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), 0), 0);
            EXPECT_EQ(frmon_avsync_state(), AVSYNC_ARMED);
            double p = 1000000;
            for (uint32_t n = c.first_frame; n < 300; ++n) {
                g_frame_now = n;
                frmon_avsync_measure(uint32_t(std::llround(p)), n);
                // Frames before the 11th are the encoder's start-up and advance by one period.
                p += n < 10 ? t : t * c.rate;
            }
            EXPECT_EQ(g_hook_frames, c.reports) << c.what;
            const auto& adjusted = c.inserts ? g_inserted : g_dropped;
            const auto& other = c.inserts ? g_dropped : g_inserted;
            EXPECT_TRUE(other.empty()) << c.what;
            EXPECT_EQ(adjusted.size(), c.reports.size()) << c.what;
            for (uint32_t s : adjusted) {
                // 120 frames of 2% drift: 2.4 frames of 48 kHz audio.
                EXPECT_NEAR(s, 2.4 * t * 48000 / 12288000, 20) << c.what;
            }
            // Stop prints the summary once and goes idle.
            ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
            EXPECT_TRUE(mw_printed("TAVO_FRMON_AVSYNC: Stop recording. encoding frate:", 4)) << c.what;
            EXPECT_EQ(frmon_avsync_state(), AVSYNC_IDLE) << c.what;
        }
        frmon_avsync_set_audio(nullptr);
    });
}

TEST(mw_frmon_vout, nudges_the_output_clock_towards_the_audio)
{
    EXPECT_EQ(mw_scale_step(0, true, 4), 4u);
    EXPECT_EQ(mw_scale_step(0, false, 4), 0x80000004u);
    EXPECT_EQ(mw_scale_step(4, true, 4), 8u);
    EXPECT_EQ(mw_scale_step(0x80000008u, true, 4), 0x80000004u);
    EXPECT_EQ(mw_scale_step(0x80000004u, true, 4), 0u);
    EXPECT_EQ(mw_scale_step(2, false, 4), 0x80000002u);

    sim::run_in_task([] {
        fresh();
        const int32_t id = register_monitor(frmon_vout_ops);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_DISABLE, mw_arg_t(id), 0), 0);
        const uint32_t before = rct_get_vout_clk_scale();
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), 0), 0);
        constexpr uint32_t FRAME = 3003;
        uint32_t p = 0xfffff000u; // the stamps wrap on the way
        uint32_t c = 5000;
        // Three samples are ignored; the fourth sets the limit (3003 × 50 % / 120 = 12 ticks).
        for (int i = 0; i < 4; ++i) {
            frmon_vout_sample(p += FRAME, c += FRAME + 40);
            EXPECT_EQ(frmon_vout_av_delta(), i < 3 ? 0 : 40) << i;
        }
        EXPECT_EQ(frmon_vout_delta_limit(), 12);
        // The audio clock runs 2 ticks a frame ahead of the stamps: each sample past the limit
        // whose delta grew moves the scale one step towards positive.
        uint32_t steps = 1; // the fourth sample already crossed (40 > 12)
        for (int i = 0; i < 10; ++i) {
            frmon_vout_sample(p += FRAME, c += FRAME + 2);
            ++steps;
        }
        EXPECT_EQ(frmon_vout_scale(), steps * 0x100000u);
        EXPECT_EQ(rct_get_vout_clk_scale(), frmon_vout_scale());
        // Shrinking delta: no step.
        frmon_vout_sample(p += FRAME, c += FRAME - 1);
        EXPECT_EQ(frmon_vout_scale(), steps * 0x100000u);
        // Stop restores what was in force at start.
        ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
        EXPECT_EQ(rct_get_vout_clk_scale(), before);
    });
}

TEST(mw_frmon_vout2, resets_the_output_after_two_lost_interrupts)
{
    sim::run_in_task([] {
        fresh();
        sim::vout_reset_model& reg = sim::harness_soc().vout_reset();
        reg.clear_writes();
        const int32_t id = register_monitor(frmon_vout2_ops);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_ENABLE, mw_arg_t(id), 0), 0);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), 0), 0);
        // The DSP is not running, so no output interrupt comes: two misses of 1000 ms.
        dly_tsk(1500);
        EXPECT_TRUE(reg.writes().empty());
        dly_tsk(800);
        EXPECT_EQ(reg.writes(), (std::vector<uint32_t>{0, 1}));
        EXPECT_TRUE(mw_printed("TAVO_FRMON_VOUT2: lost VOUT more than 2000ms, reset VOUT", 10));
        ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
        dly_tsk(3000);
        EXPECT_EQ(reg.writes().size(), 2u);
        EXPECT_EQ(mw_monitor_cmd(0xb1000008u, mw_arg_t(id), 0), -1);
        EXPECT_TRUE(mw_printed("TAVO_FRMON_VOUT2: unknown monitor command B1000008", 2));
        EXPECT_FALSE(reg.in_reset());
    });
}

int64_t g_pos = 0;
int64_t stream_pos(void*) { return g_pos; }

TEST(mw_pcbrmon, factor_follows_the_backlog)
{
    struct Case {
        int32_t backlog;
        uint32_t window;
        int64_t factor;
    };
    const Case cases[] = {
        {0, 6400, 256}, {6400, 6400, 0}, {3200, 6400, 128}, {-3200, 6400, 384},
        {-12800, 6400, 768}, {100, 0, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcbr_factor(c.backlog, c.window), c.factor) << c.backlog << "/" << c.window;

    sim::run_in_task([] {
        fresh();
        const int32_t id = register_monitor(pcbrmon_ops);
        ASSERT_EQ(mw_monitor_cmd(MW_MON_DISABLE, mw_arg_t(id), 0), 0);
        ASSERT_EQ(set_param(id, mw_mon_param(6), 1000), 0);
        ASSERT_EQ(set_param(id, mw_mon_param(0x11), 8192 * 100), 0);
        const mw_pcbr_start_t start = {stream_pos, nullptr};
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), arg(&start)), 0);
        // Target per 1 s cycle: (819 200 + 192 000) / 8192 = 123 KB.
        g_pos = 0;
        const int64_t per_cycle[] = {0, 123, 123, 123, 223, 223, 23};
        const int32_t backlog[] = {0, 0, 0, 0, 100, 200, 100};
        for (size_t i = 0; i < std::size(per_cycle); ++i) {
            g_pos += per_cycle[i] * 1024;
            pcbrmon_cycle(g_pos);
            EXPECT_EQ(pcbrmon_backlog_kb(), backlog[i]) << i;
        }
        EXPECT_EQ(set_param(id, mw_mon_param(3), 1), -1);
        EXPECT_TRUE(mw_printed("TAVO_PCBRMON didn't have parameter", 2));
    });
}

TEST(mw_register, start_up_registers_every_monitor_in_its_word)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_register_all();
        // YUV, storage, rate correction, output, second output, spare, frame rate, A/V sync, spare.
        const bool filled[MW_MONITOR_ID_WORDS] = {true, true, true, true, true, false, true, true, false};
        std::vector<uint32_t> ids;
        for (int w = 0; w < MW_MONITOR_ID_WORDS; ++w) {
            EXPECT_EQ(mw_monitor_ids[w] != 0xff, filled[w]) << w;
            if (filled[w])
                ids.push_back(mw_monitor_ids[w]);
        }
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        // Registered monitors are enabled at once: a second enable changes nothing and answers 0.
        for (uint32_t id : ids)
            EXPECT_EQ(mw_monitor_cmd(MW_MON_ENABLE, mw_arg_t(id), 0), 0);
        // The extra-data track is reachable through its front.
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 0);
    });
}

} // namespace mw_monitors_test
