// The device framework: registration copies, empty slots give their fixed results, the panel
// timing set-up against the channel's registers, and the HDMI mode front with a sink stand-in.
#include "src/peripheral/vout/vout_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace vout_dev_test {

sim::vout_model& dev_block() { return sim::harness_soc().vout(); }

// Puts both channels' device slots, the decoder slot and the sink operations back to empty before
// each body runs, since that state outlives a single test. The body then runs as a simulated task,
// after vout_init().
template <typename F>
void with_dev_vout(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        for (unsigned ch = 0; ch < 2; ++ch) {
            lcd_clear(ch);
            tve_clear(ch);
            hdmi_dev_clear(ch);
            vout_dev3_clear(ch);
        }
        vdec_clear();
        // HdmiModeFrontPicksTheSinkTiming leaves its sink operations installed, so they are
        // removed here before the next body can meet them.
        hdmi_front_set_sink_ops(nullptr);
        vout_init();
        // Drops the register writes made by the start-up, so a body that takes the trace sees only
        // its own.
        dev_block().trace_take();
        body();
    });
}

int calls = 0;
int last_mode = 0;
// Folds the record's channel and the aspect into one result, so a single comparison shows that
// both arrived: channel 1 with aspect 2 gives 1 * 100 + 2 = 102.
int lcd_cfg(vout_lcd_dev_t* d, int mode, int aspect)
{
    ++calls;
    last_mode = mode;
    return int(d->vout_channel) * 100 + aspect;
}

TEST(VoutDev, RegistrationCopiesTheRecordAndNullIsRefused)
{
    with_dev_vout([] {
        {
            vout_lcd_dev_t rec{};
            std::strcpy(rec.name, "PANEL");
            rec.vout_channel = 1;
            rec.config_mode = lcd_cfg;
            ASSERT_EQ(lcd_register(0, &rec), 0);
            // If registration kept the pointer instead of a copy, the config call below would take
            // its channel and its function pointer from 0xee bytes.
            std::memset(&rec, 0xee, sizeof rec); // the caller's copy dies with its stack
        }
        // The refused null must also leave slot 0 as it was, which the next call shows by still
        // reaching lcd_cfg.
        EXPECT_EQ(lcd_register(0, nullptr), -1);
        // The slot index is 0 but the record says channel 1, so 102 proves that the channel comes
        // from the record; taking it from the slot would give 2.
        EXPECT_EQ(lcd_config_mode(0, 34, 2), 102) << "the registered copy still answers";
        EXPECT_EQ(last_mode, 34);
        EXPECT_EQ(lcd_clear(0), 0);
        EXPECT_EQ(lcd_config_mode(0, 34, 2), -1);
    });
}

// The empty result depends on the call: most give -1, while the queries have values of their own
// such as 0xff, 0x80, 0xffff or 0. Callers compare against these, so a change to one shows up here
// under its label.
TEST(VoutDev, EmptySlotsGiveTheirFixedResults)
{
    with_dev_vout([] {
        struct empty_case {
            const char* what;
            int got;
            int expected;
        };
        // The calls run while this array is being initialised, in the order of the rows, so every
        // result is in before the first comparison.
        const empty_case cases[] = {
            {"lcd config", lcd_config_mode(1, 34, 1), -1},
            {"lcd standby", lcd_standby(0), -1},
            {"lcd spare query", lcd_call_op10(0, 5), 0xff},
            {"tve config", tve_config_mode(0, 5, 1, 0), -1},
            {"tve blank", tve_set_blank(0, 1), -1},
            {"dev3 config", vout_dev3_config_mode(0, 1, 1, 0), -1},
            {"decoder lock", vdec_get_lock_status(), 0x80},
            {"decoder detect", vdec_detect_standard(nullptr), -1},
            {"hdmi csc", hdmi_dev_set_csc(0, 0), 0xffff},
            {"hdmi cec address", hdmi_dev_get_cec_address(0), 0xffff},
            {"hdmi 3d", hdmi_dev_query_3d(0, 1, 2), 0},
            {"hdmi check", hdmi_dev_check(0), -1},
            {"hdmi mode front", hdmi_config_mode(0, 1, 2), -1},
        };
        for (const empty_case& c : cases)
            EXPECT_EQ(c.got, c.expected) << c.what;
        // Only the return value is checked. The array has no initial values, so its contents must
        // not be read after the failed call.
        uint32_t st[5];
        EXPECT_EQ(hdmi_dev_get_status(0, st), -1);
    });
}

void cb_a(int) {}
void cb_b(int) {}

TEST(VoutDev, HdmiCallbacksFillTheFirstEmptySlotAndAFifthIsNotStored)
{
    with_dev_vout([] {
        vout_hdmi_dev_t rec{};
        std::strcpy(rec.name, "TAVO");
        hdmi_dev_register(0, &rec);
        // Alternates the two functions, so slots 0 to 3 hold cb_a, cb_b, cb_a, cb_b and cb_b is
        // present twice for the removal below.
        for (int i = 0; i < 4; ++i)
            hdmi_dev_add_callback(0, i % 2 ? cb_b : cb_a);
        hdmi_dev_add_callback(0, cb_b);
        // This points at the registered record itself, not at a copy, so the later add and remove
        // calls show through r.
        vout_hdmi_dev_t* r = hdmi_dev_get_record(0);
        EXPECT_EQ(r->callbacks[0], cb_a);
        EXPECT_EQ(r->callbacks[3], cb_b);
        // cb_b sits in slots 1 and 3. One removal clears slot 1 only, and the entries behind it do
        // not move up.
        hdmi_dev_remove_callback(0, cb_b);
        EXPECT_EQ(r->callbacks[1], nullptr) << "the first holder is cleared";
        EXPECT_EQ(r->callbacks[3], cb_b);
        // The hole at slot 1 is the lowest free slot, so the next callback goes there although
        // slots 2 and 3 are still taken.
        hdmi_dev_add_callback(0, cb_a);
        EXPECT_EQ(r->callbacks[1], cb_a);
    });
}

// Builds a panel record on the non-digital path: digital and bt656 stay zero from the value
// initialisation, as do the start columns and the sync polarity.
vout_panel_cfg_t panel(uint32_t bg, uint32_t data_format)
{
    vout_panel_cfg_t c{};
    c.h_total = 1716;
    c.v_total_top = c.v_total_bottom = 263;
    c.hsync_end = 1;
    c.vsync_top_end_col = c.vsync_bottom_end_col = 1715;
    // Start and end line are both 1, which moves the bottom-field sync one whole line on: it runs
    // from 0 + 1716 = 1716 to 1715 + 1716 = 3431.
    c.vsync_bottom_start_line = 1;
    c.vsync_bottom_end_line = 1;
    c.active_h_start_top = 241;
    c.active_h_end_top = 1200;
    c.active_v_start_top = 21;
    c.active_v_end_top = 260;
    c.bg_color = bg;
    c.data_format = data_format;
    c.ctrl_d = 3;
    return c;
}

TEST(VoutDev, PanelTimingProgramsTheChannel)
{
    with_dev_vout([] {
        const vout_panel_cfg_t c = panel(0x123456, 2);
        ASSERT_EQ(vout_config_panel(0, &c), 0);
        // The register holds each total less one: 1716 becomes 1715 in the upper half and 263
        // becomes 262 in the lower.
        EXPECT_EQ(dev_block().reg(0x408), (1715u << 16) | 262u);
        // Sync registers keep the start in the low half and the end in the high half, so a pulse
        // from 0 to 1 reads as 1 << 16.
        EXPECT_EQ(dev_block().reg(0x40c), 1u << 16);
        EXPECT_EQ(dev_block().reg(0x410), 1715u << 16);
        EXPECT_EQ(dev_block().reg(0x414), 0u) << "format 2 skips the bottom-field sync";
        EXPECT_EQ(dev_block().reg(0x418), 241u | 21u << 16);
        EXPECT_EQ(dev_block().reg(0x41c), 1200u | 260u << 16);
        EXPECT_EQ(dev_block().reg(0x428), 16u << 16 | 128u << 8 | 128u) << "unknown colour gives black";
        EXPECT_EQ(dev_block().reg(0x430), 3u << 6) << "digital control d field";

        // Data format 0 has a bottom field, so register 0x414 is written this time, and the
        // background is one of the known colour bars.
        const vout_panel_cfg_t red = panel(0x515AF0, 0);
        dev_block().trace_take();
        ASSERT_EQ(vout_config_panel(0, &red), 0);
        EXPECT_EQ(dev_block().reg(0x414), (1715u + 1716u) << 16 | 1716u);
        EXPECT_EQ(dev_block().reg(0x428), 81u << 16 | 90u << 8 | 240u);

        // The format check applies on the digital path only, so digital has to be set for format 7
        // to be refused.
        vout_panel_cfg_t bad = panel(0, 7);
        bad.digital = 1;
        dev_block().trace_take();
        EXPECT_EQ(vout_config_panel(0, &bad), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "The format 7 is not supported");
        auto t = dev_block().trace_take();
        ASSERT_EQ(t.size(), 1u) << "only the sync polarity reached the channel";
        EXPECT_EQ(t[0].first, 0x400u);
    });
}

// A sink stand-in for the mode front: a list of timings and a cable state.
struct fake_timing {
    uint16_t h, v, hfp;
    int interlaced;
};
// Tests must fill this list afresh, because fake_double() changes its entries in place.
std::vector<fake_timing> sink_list;
uint32_t cable = HDMI_CABLE_HDMI;
// One log shared by the device and sink fakes, so a comparison checks the order of the calls as
// well as their arguments.
std::vector<std::string> sink_calls;

// Knows just the rows these tests reach: 2, 1, 4 and 14 belong to modes 1, 2, 5 and 8. The line
// counts are those of the full frame, also for the interlaced rows.
int fake_cea(int row, hdmi_cea_timing_view_t* out)
{
    switch (row) {
    case 1: *out = {720, 480, 16}; return 0;
    case 2: *out = {1280, 720, 110}; return 0;
    case 4: *out = {1440, 480, 38}; return 0;
    case 14: *out = {1920, 1080, 528}; return 0;
    default: return -1;
    }
}
// All four values must match exactly, and the first match wins. The index returned is what the
// front later hands to fake_double() and fake_program().
int fake_find(const hdmi_sink_t*, uint16_t h, uint16_t v, uint16_t hfp, int interlaced)
{
    for (size_t i = 0; i < sink_list.size(); ++i)
        if (sink_list[i].h == h && sink_list[i].v == v && sink_list[i].hfp == hfp &&
            sink_list[i].interlaced == interlaced)
            return int(i);
    return -1;
}
void fake_double(hdmi_sink_t*, int i) { sink_list.at(size_t(i)).v = uint16_t(sink_list[size_t(i)].v * 2); }
uint32_t fake_cable(const hdmi_sink_t*) { return cable; }
int fake_program(unsigned, const hdmi_sink_t*, int i, uint32_t h_total, uint32_t rep)
{
    sink_calls.push_back("program " + std::to_string(i) + " " + std::to_string(h_total) + " " + std::to_string(rep));
    return 0;
}
// The two bytes differ, so the address 0x1230 expected below also shows that the first one ends up
// in the high half.
void fake_cec(const hdmi_sink_t*, uint8_t* ab, uint8_t* cd)
{
    *ab = 0x12;
    *cd = 0x30;
}
constexpr hdmi_sink_ops_t FAKE_SINK{fake_cea, fake_find, fake_double, fake_cable, fake_program, fake_cec};

int dev_config(vout_hdmi_dev_t*, int mode, int)
{
    sink_calls.push_back("config " + std::to_string(mode));
    return 0;
}
void dev_audio(vout_hdmi_dev_t*, uint32_t alloc, uint32_t rate)
{
    sink_calls.push_back("audio " + std::to_string(alloc) + " " + std::to_string(rate));
}

TEST(VoutDev, HdmiModeFrontPicksTheSinkTiming)
{
    with_dev_vout([] {
        // The front only passes this pointer on and the fakes never look behind it, so plain
        // storage will do. It and the status are static because the registered record still points
        // at them after the body returns.
        alignas(8) static unsigned char sink_storage[16];
        static hdmi_status_t status{};
        vout_hdmi_dev_t rec{};
        std::strcpy(rec.name, "TAVO");
        rec.config_mode = dev_config;
        rec.config_audio = dev_audio;
        rec.sink = reinterpret_cast<hdmi_sink_t*>(sink_storage);
        rec.status = &status;
        hdmi_dev_register(0, &rec);
        hdmi_front_set_sink_ops(&FAKE_SINK);
        sink_list = {{720, 480, 16, 0}, {1280, 720, 110, 0}, {1920, 540, 528, 1}};
        cable = HDMI_CABLE_HDMI;
        sink_calls.clear();

        EXPECT_EQ(hdmi_config_mode(0, 1, 1), 0);
        // The device is configured first, then the channel is programmed with list entry 1, and
        // audio comes last because the cable state is HDMI.
        EXPECT_EQ(sink_calls, (std::vector<std::string>{"config 1", "program 1 1650 1", "audio 0 48000"}));
        EXPECT_EQ(status.audio_clock_class, 6u);
        EXPECT_EQ(vout_get_mode_info(0)->mode, 1);
        EXPECT_EQ(vout_get_mode_info(0)->aspect, 1);
        EXPECT_EQ(*vout_get_ctrl_reg(0) & (VOUT_CTRL_HSYNC_HIGH | VOUT_CTRL_VSYNC_HIGH),
                  VOUT_CTRL_HSYNC_HIGH | VOUT_CTRL_VSYNC_HIGH);

        sink_calls.clear();
        // Mode 8 asks for 1920x1080 with front porch 528. The full-height search and the
        // progressive 540-line search both miss, and the interlaced 540-line search hits entry 2.
        EXPECT_EQ(hdmi_config_mode(0, 8, 2), 0) << "1080i50 found with half the lines, interlaced";
        EXPECT_EQ(sink_list[2].v, 1080) << "the entry's lines are doubled";
        EXPECT_EQ(sink_calls.at(1), "program 2 2640 1");

        sink_calls.clear();
        EXPECT_EQ(hdmi_config_mode(0, 5, 1), -2) << "no 480i timing at the sink";
        // Mode 9 is accepted by the output format step, which changes nothing for it, but has no
        // row in the HDMI mode table, hence -1 rather than -2.
        EXPECT_EQ(hdmi_config_mode(0, 9, 2), -1);
        EXPECT_EQ(sink_calls.back(), "config 9") << "the device was configured before the refusal";

        cable = HDMI_CABLE_CORRUPT;
        // Entry 0 does match mode 2, so the refusal comes from the cable state alone.
        EXPECT_EQ(hdmi_config_mode(0, 2, 1), -2) << "a corrupt EDID offers no standard timing";
        EXPECT_EQ(hdmi_dev_get_cec_address(0), 0x1230);
    });
}

TEST(VoutDev, DriverStartsRegisterTheDevices)
{
    with_dev_vout([] {
        EXPECT_EQ(vdec_drv_init(), 0);
        *lcd_header_word(1) = 5;
        // The header word was just set to 5, so the zero checked next can only come from the
        // driver start.
        EXPECT_EQ(lcd_drv_init(), 0);
        EXPECT_EQ(*lcd_header_word(1), 0u);
        EXPECT_EQ(core_log_tail(1).at(0), "lcd_drv_init(): device name = TXD_270_ILI8961 LCD");
        EXPECT_EQ(tve_drv_init(), 0);
        EXPECT_EQ(vout_dev3_drv_init(), 0);
        EXPECT_EQ(vdec_get_lock_status(), 0x80) << "the decoder answers, not yet initialised";
        EXPECT_EQ(tve_standby(0), 0) << "the encoder's standby slot is filled";
        EXPECT_EQ(vout_dev3_standby(0), -1);
        EXPECT_EQ(vout_get_mode_info(0)->aspect, 2);
    });
}

} // namespace vout_dev_test
