// Monitors: the frame-rate monitor on synthetic time stamps, the storage monitor on a card that
// fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_frmon_vdsp.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_storagemon.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"

namespace mw_monitor_test {

std::vector<int> g_hook_events;
void on_hook(int e) { g_hook_events.push_back(e); }

std::vector<mw_cmd_t> g_rec_codes;
int rec_init() { return 0; }
int rec_func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    g_rec_codes.push_back(code);
    return 0;
}
constexpr mw_ops_t REC = {.init = rec_init, .func = rec_func};

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

TEST(mw_monitor, frame_rate_monitor_on_synthetic_stamps)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        int32_t id = -1;
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&frmon_vdsp_ops), arg(&id)), 0);
        // 29.97 fps at 12.288 MHz: about 410 000 ticks a frame.
        const double t = frmon_vdsp_ticks();
        EXPECT_NEAR(t, 12288000.0 * 1001 / 30000, 1.0);
        static const mw_frmon_hook_t hook = {on_hook, 1};
        ASSERT_EQ(mw_monitor_cmd(MW_MON_ADD_HOOK, mw_arg_t(id), arg(&hook)), 0);

        struct Case {
            const char* what;
            double frames; // advance of the stamp against the previous one, in frames
            std::vector<int> hooks;
            const char* line;
        };
        const Case cases[] = {
            {"steady", 1.0, {}, nullptr},
            {"small jitter", 1.01, {}, nullptr},
            {"2.1 frames late", 2.1, {2}, "Dropped 1 frame(s)"},
            {"back to steady", 1.0, {}, nullptr},
            {"backwards", -2.5, {3}, "Frames arrived earlier than expected"},
        };
        uint32_t pts = 0x10000000u;
        uint32_t ms = 0;
        frmon_vdsp_measure(pts, ms);
        for (int i = 0; i < 3; ++i) {
            pts += uint32_t(t);
            ms += 33;
            frmon_vdsp_measure(pts, ms);
        }
        for (const Case& c : cases) {
            g_hook_events.clear();
            pts += uint32_t(int64_t(c.frames * t));
            ms += 33;
            frmon_vdsp_measure(pts, ms);
            EXPECT_EQ(g_hook_events, c.hooks) << c.what;
            if (c.line) {
                EXPECT_TRUE(mw_printed(c.line, 6)) << c.what;
            }
        }
        // Steady stamps across the 32-bit wrap report nothing.
        frmon_vdsp_measure(0, ms);
        pts = 0xffe00000u;
        frmon_vdsp_measure(pts, ms);
        g_hook_events.clear();
        for (int i = 0; i < 40; ++i) {
            pts += uint32_t(t);
            frmon_vdsp_measure(pts, ms += 33);
        }
        EXPECT_TRUE(g_hook_events.empty());

        // A stamp of 0 resets without a report.
        frmon_vdsp_measure(0, ms);
        frmon_vdsp_measure(uint32_t(5 * t), ms + 33);
        EXPECT_TRUE(g_hook_events.empty());

        EXPECT_EQ(mw_monitor_cmd(0xb1000099u, mw_arg_t(id), 0), -1);
        EXPECT_TRUE(mw_printed("TAVO_FRMON_VDSP: unknown monitor command B1000099", 3));
    });
}

class mw_storagemon_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("mwstmon", "-F 16", 65536);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    void TearDown() override
    {
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

TEST_F(mw_storagemon_card, reports_once_when_the_card_fills)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&REC), 0), 0);
        int32_t id = -1;
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&storagemon_ops), arg(&id)), 0);
        ASSERT_EQ(mw_monitor_cmd(0xb1000004u, mw_arg_t(id), 0), 0);
        const int32_t drive = 'D' - 'A';
        ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, arg(&drive), 0), 0);
        const int free0 = mw_get_free_space('D');
        ASSERT_GT(free0, 4096);

        // Keep 2 MB less than is free now: full once 2 MB more are written.
        const mw_storagemon_start_t start = {uint32_t(free0 - 2048), 0, -1};
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), arg(&start)), 0);
        g_rec_codes.clear();
        dly_tsk(2500);
        EXPECT_TRUE(g_rec_codes.empty());

        std::vector<uint8_t> chunk(256 * 1024, 0x5a);
        ff_file_t* f = ff_fopen("d:\\FILL.BIN", "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(ff_fwrite(chunk.data(), 1, uint32_t(chunk.size()), f), int(chunk.size()));
            ff_fsync(f);
            dly_tsk(1000);
        }
        ff_fclose(f);
        dly_tsk(3000);
        // One report per start, however many cycles see the card full.
        EXPECT_EQ(g_rec_codes, std::vector<mw_cmd_t>{MW_REC_STORAGE_FULL});
        EXPECT_TRUE(mw_printed("STORAGE_MON: The memory space is running out!", 400));
        uint32_t remaining = 99;
        const mw_mon_get_t get = {0xb100800eu, &remaining};
        EXPECT_EQ(mw_monitor_cmd(MW_MON_GET_PARAM, mw_arg_t(id), arg(&get)), 0);
        EXPECT_EQ(int32_t(remaining) <= 0, true) << int32_t(remaining);

        // A new start reports again; a third callback is refused.
        g_rec_codes.clear();
        ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), arg(&start)), 0);
        dly_tsk(1500);
        EXPECT_EQ(g_rec_codes, std::vector<mw_cmd_t>{MW_REC_STORAGE_FULL});
        ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
        static const mw_storagemon_cb_t cb = {nullptr};
        EXPECT_EQ(mw_monitor_cmd(MW_MON_ADD_FULL_CB, mw_arg_t(id), arg(&cb)), 0);
        EXPECT_EQ(mw_monitor_cmd(MW_MON_ADD_FULL_CB, mw_arg_t(id), arg(&cb)), 1);
        EXPECT_EQ(mw_monitor_cmd(MW_MON_ADD_FULL_CB, mw_arg_t(id), arg(&cb)), -1);
        EXPECT_TRUE(mw_printed("tavo_preview_proc_register: too many postproc functions.", 4));
    });
}

// A stream implementation standing for the asynchronous stream of a recording: it answers the
// pending query with what the case has left unwritten (the real one's count is its own test's).
int32_t g_stream_pending = 0;
int stream_init() { return 0; }
int stream_func(uint32_t code, mw_arg_t) { return code == MW_STREAM_FN_PENDING ? g_stream_pending : -1; }
constexpr mw_stream_ops_t PENDING_STREAM = {.init = stream_init,
                                            .set_param = nullptr,
                                            .get_param = nullptr,
                                            .open = nullptr,
                                            .close = nullptr,
                                            .read = nullptr,
                                            .write = nullptr,
                                            .seek = nullptr,
                                            .get_eos = nullptr,
                                            .get_pos = nullptr,
                                            .get_length = nullptr,
                                            .func = stream_func};

// The DSP's side of the video encoder object: one frame of len bytes written into its bits
// buffer and accounted, as the encode message handler does.
void encode_frame(int id, uint32_t len)
{
    const iavobj_t* o = iavobj_get(id);
    auto* d = static_cast<bits_info_t*>(dram_virt(o->desc_start));
    *d = {0, 0, o->bits_start & 0x0fffffff, len << 8 | 1};
    iavobj_add_encoded_frame(id);
}

// Pending data counts against the reserve: what the async stream still holds and, when asked,
// what the DSP has encoded and nobody has collected. The free space is the card's; the cases
// keep the card's distance to the reserve, as 12 000 KB free against a 10 240 KB reserve does.
TEST_F(mw_storagemon_card, buffered_and_encoded_bytes_count_against_the_reserve)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&REC), 0), 0);
        int32_t id = -1, stream = -1;
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, arg(&storagemon_ops), arg(&id)), 0);
        ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, arg(&PENDING_STREAM), arg(&stream)), 0);
        ASSERT_GE(stream, 0);
        const int32_t drive = 'D' - 'A';
        ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, arg(&drive), 0), 0);
        const int free_kb = mw_get_free_space('D');
        ASSERT_GT(free_kb, 12000);

        // The video encoder's bits buffer, holding 1 MB the muxer has not taken yet.
        iavobj_clear();
        ASSERT_EQ(iav_mpl_init(0x300000), 0);
        const int enc = iavobj_create(0x200000, 64);
        ASSERT_GT(enc, 0);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, enc), 0);
        encode_frame(enc, 1u << 20);
        ASSERT_EQ(iavobj_check_unsaved_size(enc), 1 << 20);

        struct Case {
            const char* what;
            int headroom_kb; // free space above the reserve
            uint32_t margin_kb;
            int32_t stream_bytes; // -1: no stream given
            uint32_t count_encoder;
            bool unbind_encoder;
            bool full;
            const char* counts; // the report's end, when it is to be checked
        };
        const Case cases[] = {
            {"12 000 free, 10 240 kept, 2 MB in the stream", 1760, 0, 2 << 20, 0, false, true,
             ", Asyncunsaved: 2048, Unsaved: 0"},
            {"the same with nothing in the stream", 1760, 0, 0, 0, false, false, nullptr},
            {"the same with no stream at all", 1760, 0, -1, 0, false, false, nullptr},
            {"2 MB pending exactly fills the headroom", 2048, 0, 2 << 20, 0, false, false, nullptr},
            {"a 1 KB margin tips it over", 2048, 1, 2 << 20, 0, false, true, nullptr},
            {"the margin alone", 100, 101, 0, 0, false, true, nullptr},
            {"1 MB in the stream, 1 MB encoded, encoder counted", 1760, 0, 1 << 20, 1, false, true,
             ", Asyncunsaved: 1024, Unsaved: 1024"},
            {"the same, encoder not counted", 1760, 0, 1 << 20, 0, false, false, nullptr},
            {"an encoder that cannot answer suppresses the report", 10, 0, 2 << 20, 1, true, false, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.unbind_encoder) {
                ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, 0), 0);
            }
            const mw_mon_set_t set = {0xb100800du, c.margin_kb};
            ASSERT_EQ(mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(id), arg(&set)), 0);
            g_stream_pending = c.stream_bytes < 0 ? 2 << 20 : c.stream_bytes; // unasked without a stream
            const mw_storagemon_start_t start = {uint32_t(free_kb - c.headroom_kb), c.count_encoder,
                                                 c.stream_bytes < 0 ? -1 : stream};
            ASSERT_EQ(mw_monitor_cmd(MW_MON_START, mw_arg_t(id), arg(&start)), 0);
            g_rec_codes.clear();
            printk("-- case");
            storagemon_cycle();
            EXPECT_EQ(g_rec_codes.size(), c.full ? 1u : 0u);
            const auto lines = core_log_after("-- case");
            const auto said = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
            EXPECT_EQ(said("STORAGE_MON: The memory space is running out!"), c.full);
            if (c.counts) {
                const std::string line = "Freespace: " + std::to_string(free_kb) + ", Reservspace: " +
                                         std::to_string(free_kb - c.headroom_kb) + c.counts;
                EXPECT_TRUE(said(line)) << line;
            }
            ASSERT_EQ(mw_monitor_cmd(MW_MON_STOP, mw_arg_t(id), 0), 0);
        }
    });
}

} // namespace mw_monitor_test
