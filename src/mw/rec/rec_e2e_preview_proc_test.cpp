// The preview YUV processor on the camera: callbacks registered through the recorder's front get
// each preview picture while the DSP codes video, described as the DSP and the display have it;
// a slot switched off is not called, bad switches are refused, and a fifth registration finds no
// slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/kernel/itron.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_preview_proc.h"
#include "src/ui/display.h"

namespace e2e = rec_e2e;

namespace rec_e2e_preview_proc_test {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t REGISTER = 0xba00206cu, ENABLE = 0xba00206du;
// The sensor's frames in one second of preview (29.97 a second).
constexpr int FRAMES_A_SECOND = 30;

struct seen_t {
    int calls = 0;
    rec_preview_pic_t last{};
};
seen_t g_seen[REC_PREVIEW_SLOTS];

template <int N>
int32_t note(mw_arg_t picture)
{
    ++g_seen[N].calls;
    g_seen[N].last = *reinterpret_cast<const rec_preview_pic_t*>(picture);
    return 0;
}

int front(mw_cmd_t code, mw_arg_t value) { return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), value); }

int enable(uint32_t slot, uint32_t mode)
{
    const uint32_t pair[2] = {slot, mode};
    return front(ENABLE, reinterpret_cast<mw_arg_t>(pair));
}

// The calls each slot took over one more second.
void one_second(int (&calls)[REC_PREVIEW_SLOTS])
{
    int before[REC_PREVIEW_SLOTS];
    for (int s = 0; s < REC_PREVIEW_SLOTS; ++s)
        before[s] = g_seen[s].calls;
    dly_tsk(1000);
    for (int s = 0; s < REC_PREVIEW_SLOTS; ++s)
        calls[s] = g_seen[s].calls - before[s];
}

TEST(rec_e2e_preview_proc, enabled_callbacks_see_each_preview_picture_and_no_other_is_called)
{
    for (seen_t& s : g_seen)
        s = seen_t{};
    e2e::run("preview_proc", [] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);

        struct reg_case {
            const char* name;
            rec_preview_cb_t cb;
            int slot;
            const char* message; // besides the line every registration prints
        };
        const reg_case regs[] = {
            {"first", note<0>, 0, nullptr},
            {"second", note<1>, 1, nullptr},
            {"null", nullptr, -1, "tavo_preview_proc_register: impl == NULL."},
            {"third", note<2>, 2, nullptr},
            {"fourth", note<3>, 3, nullptr},
            {"fifth", note<0>, -1, "tavo_preview_proc_register: too many postproc functions."},
        };
        for (const reg_case& c : regs) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(front(REGISTER, reinterpret_cast<mw_arg_t>(c.cb)), c.slot);
            EXPECT_TRUE(mw_printed("tavo_preview_proc_register " + std::to_string(c.slot), 3));
            if (c.message) {
                EXPECT_TRUE(mw_printed(c.message, 3));
            }
        }

        int calls[REC_PREVIEW_SLOTS];
        one_second(calls);
        for (int s = 0; s < REC_PREVIEW_SLOTS; ++s)
            EXPECT_EQ(calls[s], 0) << "slot " << s << " called while every slot is off";

        struct bad_case {
            const char* name;
            uint32_t slot, mode;
            const char* message;
        };
        const bad_case bad[] = {
            {"slot past the table", 4, 1, "MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID 4"},
            {"unknown mode", 1, 2, "MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown mode 2"},
        };
        for (const bad_case& c : bad) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(enable(c.slot, c.mode), -1);
            EXPECT_TRUE(mw_printed(c.message, 3));
        }

        // Slot 2 on, in preview and while recording: one call a frame, the others left alone. (With
        // nothing on the task looked once a second: it is back within that second.)
        ASSERT_EQ(enable(2, 1), 0);
        dly_tsk(1100);
        for (int target : {PREVIEW, RECORD}) {
            SCOPED_TRACE(target == PREVIEW ? "preview" : "recording");
            ASSERT_EQ(e2e::go(target), target);
            one_second(calls);
            EXPECT_GE(calls[2], FRAMES_A_SECOND - 3);
            EXPECT_LE(calls[2], FRAMES_A_SECOND);
            EXPECT_EQ(calls[0] + calls[1] + calls[3], 0);
        }
        // The picture as the DSP shows it, at the output's size.
        uint32_t y = 0, uv = 0, pitch = 0;
        ASSERT_EQ(iav_get_preview_yuv_info(&y, &uv, &pitch), 0);
        disp_vout_dev_t dev{};
        ASSERT_GE(mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)), 0);
        const rec_preview_pic_t& p = g_seen[2].last;
        EXPECT_EQ(p.y_addr, y);
        EXPECT_EQ(p.uv_addr, uv);
        EXPECT_EQ(p.pitch, pitch);
        // (This camera has no output mode set up, so the size is the display's 0 x 0 here.)
        EXPECT_EQ(p.width, dev.width);
        EXPECT_EQ(p.height, dev.height);
        EXPECT_NE(p.y_addr, 0u);
        EXPECT_EQ(p.unused[0] | p.unused[1] | p.unused[2], 0u);

        // Off again: at most the call already under way.
        ASSERT_EQ(enable(2, 0), 0);
        one_second(calls);
        EXPECT_LE(calls[2], 1);
        one_second(calls);
        EXPECT_EQ(calls[2], 0);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
}

} // namespace rec_e2e_preview_proc_test
