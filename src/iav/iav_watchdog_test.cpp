// The DSP interface against the DSP model where the DSP stops answering or takes stills: a wait
// of an encode operation that the DSP will never satisfy ends when the hang watchdog runs, the
// watchdog's own waits end when the DSP stays silent, and a still session from the sensor comes
// back as JPEG and thumbnail pairs with the session's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/core_log_lines.h"

namespace iav_watchdog_test {

using iav_fixture::drain;
using iav_fixture::notice;
using iav_fixture::run_interface;

bool logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return std::find(l.begin(), l.end(), line) != l.end();
}

bool logged_prefix(const std::string& marker, const std::string& prefix)
{
    const auto l = core_log_after(marker);
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

void camera_ready(int obj)
{
    ASSERT_EQ(dsp_boot(0), 0);
    dsp_video_preproc_t p{};
    p.vin_frame_rate = 30;
    p.vidcap_w = p.main_w = p.encode_w = p.preview_w = 320;
    p.vidcap_h = p.main_h = p.encode_h = p.preview_h = 240;
    ASSERT_EQ(set_video_preproc(&p), 0);
    dsp_h264_encode_setup_t s{};
    s.M = 1;
    s.N = 15;
    s.average_bitrate = 1000000;
    s.idr_interval = 1;
    s.vout_frame_rate = 30;
    s.h264_obj = uint32_t(obj);
    ASSERT_EQ(iav_h264_encode_setup(&s, 1), 0);
}

// The recorder's side in a task of its own: one operation, its answer kept.
struct recorder_task {
    static inline std::function<int()> op;
    static inline int result = 99;
    static inline bool done = false;
    static void entry(VP_INT)
    {
        result = op();
        done = true;
    }
    static void start(std::function<int()> f)
    {
        op = std::move(f);
        result = 99;
        done = false;
        ASSERT_GT(sim::harness_task(14, entry), 0);
    }
};

struct stuck_case {
    const char* name;
    bool encoding_first; // a recording runs when the DSP hangs
    bool stopped_first;  // ... and has been stopped, its count left standing
    std::function<int()> op;
};

// Each operation waits for an answer the hung DSP never gives; the watchdog ends the wait, wakes
// the DSP and leaves it in timer mode.
TEST(IavWatchdog, AStuckWaitEndsThroughTheWatchdog)
{
    static const dsp_h264_encode_t enc{};
    static const dsp_h264_encode_stop_t stop{0, 0, 1};
    const stuck_case cases[] = {
        {"encode start waits for the count's restart", true, true, [] { return iav_h264_encode(&enc, 1); }},
        {"encode stop waits for the end of stream", true, false, [] { return iav_h264_encode_stop(&stop, 1); }},
        {"timer mode from video waits for timer mode", true, false,
         [] {
             const uint8_t rec[1] = {0};
             return iav_timer_mode_from_video(rec);
         }},
    };
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_interface([&] {
            const int obj = iavobj_create(0x100000, 256 * 16);
            camera_ready(obj);
            if (c.encoding_first) {
                ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
                dly_tsk(300);
                ASSERT_EQ(iav_get_enc_state(), 1u);
            }
            if (c.stopped_first) {
                ASSERT_EQ(iav_h264_encode_stop(&stop, 1), 0);
                ASSERT_NE(iav_enc_copy().total_pic_encoded_h264_mode, 0u);
            }
            sim::harness_dsp().inject(sim::dsp_fault::hang);
            dly_tsk(100);
            printk("-- mark stuck");
            const uint32_t ended_before = iav_polls_ended();
            recorder_task::start(c.op);
            dly_tsk(2000);
            EXPECT_FALSE(recorder_task::done) << "the wait is a real one";
            EXPECT_EQ(dsp_watchdog(), 0);
            for (int i = 0; i < 20 && !recorder_task::done; i++)
                dly_tsk(17);
            EXPECT_TRUE(recorder_task::done);
            EXPECT_EQ(recorder_task::result, -1);
            EXPECT_TRUE(logged("-- mark stuck", "iav: wait for the DSP ended by the hang watchdog"));
            EXPECT_TRUE(logged_prefix("-- mark stuck", "DSP HANG vdsp_count = "));
            EXPECT_TRUE(logged("-- mark stuck", "wake up dsp"));
            EXPECT_EQ(iav_get_enc_op_mode(), 6u);
            EXPECT_EQ(iav_polls_ended() - ended_before, 1u);
        });
    }
}

// A DSP that stays halted: the watchdog's own waits give up after a second of silence each, and
// the watchdog returns.
TEST(IavWatchdog, TheWatchdogItselfEndsOnASilentDsp)
{
    run_interface([] {
        const int obj = iavobj_create(0x100000, 256 * 16);
        camera_ready(obj);
        dsp_suspend();
        printk("-- mark silent");
        const uint32_t t0 = iav_tick();
        dsp_watchdog();
        EXPECT_LT(iav_tick() - t0, 10000u);
        EXPECT_TRUE(logged("-- mark silent", "wake up dsp"));
        EXPECT_TRUE(logged_prefix("-- mark silent", "iav: the DSP gave no frame for "));
        EXPECT_FALSE(logged("-- mark silent", "entering timer mode successfully"));
    });
}

// Stills from the sensor through the model: each picture and its thumbnail come back as a pair
// in the picture object, the still code hears of them, and the session ends once.
TEST(IavStillCapture, PairsAndTheSessionEnd)
{
    run_interface([] {
        const int vid = iavobj_create(0x100000, 256 * 16);
        camera_ready(vid);
        const int pic = iavobj_create(0x200000, 64 * 16);
        dsp_jpeg_encode_setup_t js{};
        js.chroma_format = 1;
        for (uint8_t& q : js.quant_matrix)
            q = 8;
        js.jpeg_obj = uint32_t(pic);
        ASSERT_EQ(iav_jpeg_encode_setup(&js, 0), 0);
        const int16_t ft = acre_mqueue(32), mo = acre_mqueue(32);
        ASSERT_EQ(iavobj_set_notify(ft, pic, 2), 0);
        ASSERT_EQ(iavobj_set_mem_out(mo, pic, IAVOBJ_MO_DESC, 60), 0);
        dsp_still_capture_t sc{};
        sc.number_frames_to_capture = 3;
        sc.main_w = sc.encode_w = 640;
        sc.main_h = sc.encode_h = 480;
        sc.thumbnail_w = 160;
        sc.thumbnail_h = 120;
        sc.jpeg_obj = uint32_t(pic);
        printk("-- mark still");
        ASSERT_GE(iav_still_capture(&sc, 0), 0);
        dly_tsk(1000);
        const std::vector<notice> told = drain(ft);
        ASSERT_GE(told.size(), 2u);
        uint32_t pictures = 0;
        for (size_t i = 0; i + 1 < told.size(); i++) {
            EXPECT_EQ(told[i].msg, 0x50000001u);
            pictures += uint32_t(told[i].arg);
        }
        EXPECT_EQ(pictures, 6u);
        EXPECT_EQ(told.back().msg, 0x50000001u);
        EXPECT_EQ(told.back().arg, 0xffffu);
        const std::vector<notice> mos = drain(mo);
        ASSERT_FALSE(mos.empty());
        EXPECT_EQ(mos.back().msg, 0x50000011u);
        EXPECT_TRUE(logged("-- mark still", "send IMAGE_DATA_READY (EOS)"));
        // Three pairs, each a JPEG the reader can start on, then the end marker.
        ASSERT_EQ(iavobj_check_avail_desc(pic), 7);
        for (int i = 0; i < 6; i++) {
            const bits_info_t* d = iavobj_peek_next_frame(pic, 1);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->len_type & 0xff, i % 2 ? 6u : 5u) << i;
            const auto* p = static_cast<const uint8_t*>(dram_virt(d->start_addr));
            EXPECT_EQ(p[0], 0xff) << i;
            EXPECT_EQ(p[1], 0xd8) << i;
            ASSERT_EQ(iavobj_remove_next_frame(pic), 0);
        }
        EXPECT_TRUE(bits_info_no_data(*iavobj_peek_next_frame(pic, 1)));
    });
}

} // namespace iav_watchdog_test
