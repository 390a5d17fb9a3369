// The preview the DSP keeps for the ARM (a recording's thumbnail is copied from it) is the newest
// developed picture scaled down, also in front of a still scene whose picture is kept from frame
// to frame: a light that changes reaches it at the next frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_preview_test {

// The preview's luma plane as the DSP reported it in its newest message, and what the newest
// developed picture scales down to.
struct preview_pair {
    std::vector<uint8_t> shown, expected;
};

preview_pair preview_after_frames(int frames)
{
    sim::dsp_model& dsp = sim::harness_dsp();
    const uint64_t until = dsp.frames() + uint64_t(frames);
    while (dsp.frames() < until)
        dly_tsk(5);
    dly_tsk(2); // the message taken
    uint32_t y = 0, uv = 0, pitch = 0;
    preview_pair p;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || pitch == 0 || y == 0 || uv <= y)
        return p;
    // Y, then U and V interleaved at half the size.
    const auto* at = static_cast<uint8_t*>(dram_virt(y));
    p.shown.assign(at, at + (uv - y) * 3 / 2);
    sim::dsp_picture small;
    sim::picture_scale(dsp.picture(), int(pitch), int((uv - y) / pitch), small);
    p.expected = small.y;
    for (size_t i = 0; i < small.u.size(); ++i) {
        p.expected.push_back(small.u[i]);
        p.expected.push_back(small.v[i]);
    }
    return p;
}

// The preview's place as the firmware may write it: a still scene's next frame puts the picture
// back there all the same.
void scribble_over_preview()
{
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || uv <= y)
        return;
    std::memset(dram_virt(y), 0x5a, (uv - y) * 3 / 2);
}

TEST(dsp_preview, follows_the_light_on_a_still_scene)
{
    iav_fixture::run_booted([] {
        sim::scene_stage& stage = sim::harness_dsp().stage();
        stage.show_word("chart");
        std::string error;
        // The probe of the chart reads the developed picture: every frame is developed.
        ASSERT_TRUE(stage.probe_open("/dev/null", error)) << error;
        const preview_pair daylight = preview_after_frames(3);
        ASSERT_FALSE(daylight.shown.empty());
        EXPECT_EQ(daylight.shown, daylight.expected);
        stage.set_source(*sim::light_source_named("A"));
        const preview_pair lamp = preview_after_frames(2);
        EXPECT_EQ(lamp.shown, lamp.expected);
        EXPECT_NE(lamp.shown, daylight.shown) << "the light's colour reaches the preview";
        scribble_over_preview();
        const preview_pair again = preview_after_frames(1);
        EXPECT_EQ(again.shown, lamp.shown) << "the still scene's preview is written again over what was there";
        stage.probe_close();
    });
}

} // namespace dsp_preview_test
