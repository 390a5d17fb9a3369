// The operation API against the DSP model: gates, the default list before boot, commands acted
// on by the DSP after it, and the 3A history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace iav_api_test {

using iav_fixture::run_interface;

size_t count_applied(uint32_t code)
{
    const auto& a = sim::harness_dsp().applied();
    return size_t(std::count(a.begin(), a.end(), code));
}

TEST(iav_api, set_up_operations_collect_into_the_default_list_before_boot)
{
    run_interface([] {
        const uint8_t mctf[18] = {1, 2, 3, 4};
        const uint16_t fade[3] = {0, 30, 30};
        // Before boot and without the default-command mode every gate fails and nothing is sent.
        EXPECT_EQ(iav_mctf_setup(mctf), -1);
        EXPECT_EQ(iav_sensor_repeat_frame(2), -1);
        // No 3A buffer reported yet: nothing to keep, and no history outside camera mode.
        EXPECT_EQ(iav_aaa_history_push(), -1);
        EXPECT_EQ(iav_aaa_history_get(), 0u);
        dsp_set_default_cmd_mode(1);
        EXPECT_EQ(iav_mctf_setup(mctf), 0);
        EXPECT_EQ(iav_video_fin_fout_setup(fade), 0);
        EXPECT_EQ(iav_sensor_repeat_frame(2), -1); // camera only
        ASSERT_EQ(dsp_boot(0), 0);
        dsp_set_default_cmd_mode(0);
        EXPECT_EQ(count_applied(0x200d), 1u);
        EXPECT_EQ(count_applied(0x200b), 1u);
        EXPECT_EQ(count_applied(0x200f), 0u);

        // In encode mode the camera operations reach the DSP at the following frames.
        EXPECT_EQ(iav_sensor_repeat_frame(2), 0);
        EXPECT_EQ(iav_switch_vout_in_encoding(1), 0);
        const uint8_t sel[1] = {1};
        EXPECT_EQ(iav_dsp_rate_control(sel), 0);
        EXPECT_EQ(iav_set_video_brate(8000000), 0);
        const size_t selects = count_applied(0x1009);
        EXPECT_EQ(dsp_chip_select(), 0);
        dly_tsk(100);
        EXPECT_EQ(count_applied(0x1009), selects + 1);
        for (uint32_t code : {0x200fu, 0xff07u, 0xff09u, 0xff0au})
            EXPECT_EQ(count_applied(code), 1u) << std::hex << code;
        uint8_t status[2] = {};
        iav_get_dsp_status(status);
        EXPECT_EQ(status[0], 1);
        EXPECT_EQ(status[1], 1);
        // Decode-only gates fail in encode mode.
        EXPECT_FALSE(iav_gate_decode());
    });
}

} // namespace iav_api_test
