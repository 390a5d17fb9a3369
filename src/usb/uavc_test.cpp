// The webcam's video-class personality through the built-in host: enumeration, the controls of
// the interface-level unit (power mode, error code, probe and commit), routing by entity, what a
// broken request gets, and streaming switched by SET_INTERFACE.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/testutil/road_mjpeg.h"
#include "sim/soc/regs.h"
#include "src/app/app_webcam.h"
#include "src/comsvc/mempool.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_stream_usb.h"
#include "src/usb/uavc.h"
#include "src/usb/uavc_desc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

using usb_rig::pc_t;

// Packs the eight bytes of a control request, with the 16-bit fields low byte first. For class
// requests the high byte of value is the control selector and the high byte of index the entity,
// with the interface in its low byte: value 0x0200 and index 0x0500 mean selector 2 of entity 5 on
// interface 0. Bit 7 of type makes it a read by the host, which the checks below use to decide
// whether there is an answer to compare.
std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

// A probe or commit block as the host proposes it. In probe_control() a 0 for format, frame,
// interval or payload size keeps the current value. Quality is the exception: a 0 there is taken
// as a new value.
std::vector<uint8_t> block(uint8_t format, uint8_t frame, uint32_t interval, uint16_t quality, uint32_t payload = 0)
{
    std::vector<uint8_t> b(UVC_PROBE_LEN);
    uvc_stream_params_pack({0x0001, format, frame, interval, 0, 0, quality, 0, 0, 0, payload}, b.data());
    return b;
}

// Values for setup(): the selectors 1 and 2 sit in the high byte, and index 1 is entity 0 on
// interface 1, which uvc_oc_dispatch() sends to the streaming requests.
constexpr uint16_t PROBE = 0x0100, COMMIT = 0x0200, STREAMING = 1;
constexpr int STALL = sim::USB_HOST_STALL;

// One request and what must come back. Rows run in order against one device, so what a row stores
// is seen by the rows after it. An empty in with a non-zero in_len checks the length alone, for
// answers whose bytes are not fixed.
struct ctl_case {
    const char* name;
    std::array<uint8_t, 8> setup;
    std::vector<uint8_t> out; // the OUT data stage
    int rc;
    std::vector<uint8_t> in; // the answer (checked when rc is 0 and it is not empty)
    size_t in_len;           // the answer's length (checked when rc is 0)
};

// The block expected back from a GET request. Unlike in block(), the hint is 0, because the hint a
// host sends is not kept, and the frame size is given: 921600 comes from the power-on values and
// stays, since probe_control() doesn't take the host's.
std::vector<uint8_t> cur(uint8_t format, uint8_t frame, uint32_t interval, uint16_t quality, uint32_t frame_size,
                         uint32_t payload)
{
    std::vector<uint8_t> b(UVC_PROBE_LEN);
    uvc_stream_params_pack({0, format, frame, interval, 0, 0, quality, 0, 0, frame_size, payload}, b.data());
    return b;
}

// The webcam's video class as the boot option "uvc" starts it, from a fresh state.
void start_video_class()
{
    // The current probe block is a variable of its own that outlasts a test, so it has its own
    // reset; both resets and the choice of personality come before the start. A failed ASSERT here
    // leaves only this function, not the test that called it.
    uavc_class_reset();
    uvc_stream_params_reset();
    uavc_select_by_option("uvc");
    ASSERT_EQ(usbclass_start(7), 0);
}

// Drives a long table of requests from the host's side, then checks three things after the run:
// each status and answer, copies of the settings record taken at chosen rows, and the messages and
// log lines the camera produced.
TEST(uavc, video_class_controls_through_the_built_in_host)
{
    // The order of the rows matters. After the YUY2 probe the merged CUR holds quality 0 as sent,
    // although the encoder's own quality is held at 10; the refused blocks that follow must leave
    // it so, and a later row reads it again to prove it. A new row that stores something has to go
    // where no later answer depends on the old value.
    const ctl_case cases[] = {
        {"mute on before any volume", setup(0x21, UVC_SET_CUR, 0x0100, 0x0900, 1), {1}, 0, {}, 0},
        {"mute off before any volume", setup(0x21, UVC_SET_CUR, 0x0100, 0x0900, 1), {0}, 0, {}, 0},
        {"application mode SET_CUR 3", setup(0x21, UVC_SET_CUR, 0x0400, 0x0a00, 1), {3}, 0, {}, 0},
        {"application mode GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0400, 0x0a00, 1), {}, 0, {3}, 1},
        {"application mode SET_CUR of 4 bytes", setup(0x21, UVC_SET_CUR, 0x0400, 0x0a00, 4), {1, 0, 0, 0}, STALL, {}, 0},
        {"application mode GET_MAX", setup(0xa1, UVC_GET_MAX, 0x0400, 0x0a00, 1), {}, 0, {4}, 1},
        {"application mode GET_MAX while the application holds the encoder", setup(0xa1, UVC_GET_MAX, 0x0400, 0x0a00, 1), {}, 0, {4}, 1},
        {"reboot GET_INFO", setup(0xa1, UVC_GET_INFO, 0x0500, 0x0a00, 1), {}, 0, {2}, 1},
        {"reboot SET_CUR", setup(0x21, UVC_SET_CUR, 0x0500, 0x0a00, 1), {1}, 0, {}, 0},
        {"reboot GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0500, 0x0a00, 1), {}, 0, {0}, 1},
        {"hue GET_MIN", setup(0xa1, UVC_GET_MIN, 0x0600, 0x0500, 2), {}, 0, {0x80, 0xff}, 2},
        {"saturation GET_DEF", setup(0xa1, UVC_GET_DEF, 0x0700, 0x0500, 2), {}, 0, {64, 0}, 2},
        {"sharpness GET_MAX", setup(0xa1, UVC_GET_MAX, 0x0800, 0x0500, 2), {}, 0, {5, 0}, 2},
        {"sharpness SET_CUR 6", setup(0x21, UVC_SET_CUR, 0x0800, 0x0500, 2), {6, 0}, STALL, {}, 0},
        {"hue SET_CUR -128", setup(0x21, UVC_SET_CUR, 0x0600, 0x0500, 2), {0x80, 0xff}, 0, {}, 0},
        {"mid SET_CUR", setup(0x21, UVC_SET_CUR, 0x0400, 0x0900, 1), {0x85}, 0, {}, 0},
        {"mid GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0400, 0x0900, 1), {}, 0, {0x85}, 1},
        {"mid GET_MIN", setup(0xa1, UVC_GET_MIN, 0x0400, 0x0900, 1), {}, 0, {0x80}, 1},
        {"power mode GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0000, 1), {}, 0, {0x80}, 1},
        {"power mode GET_INFO", setup(0xa1, UVC_GET_INFO, 0x0100, 0x0000, 1), {}, 0, {3}, 1},
        {"power mode SET_CUR", setup(0x21, UVC_SET_CUR, 0x0100, 0x0000, 1), {0x20}, 0, {}, 0},
        {"error code GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0000, 1), {}, 0, {0x80}, 1},
        {"output terminal goes to the interface unit", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0300, 1), {}, 0, {0x80}, 1},
        {"probe GET_INFO", setup(0xa1, UVC_GET_INFO, PROBE, STREAMING, 1), {}, 0, {3}, 1},
        {"probe GET_LEN", setup(0xa1, UVC_GET_LEN, PROBE, STREAMING, 2), {}, 0, {26, 0}, 2},
        {"probe GET_DEF", setup(0xa1, UVC_GET_DEF, PROBE, STREAMING, 26), {}, 0, cur(1, 1, 333333, 10000, 230400, 192), 26},
        {"probe GET_MIN", setup(0xa1, UVC_GET_MIN, PROBE, STREAMING, 26), {}, 0, cur(1, 1, 333333, 2000, 230400, 512), 26},
        {"probe GET_MAX", setup(0xa1, UVC_GET_MAX, PROBE, STREAMING, 26), {}, 0, cur(1, 2, 333333, 10000, 921600, 512), 26},
        {"probe GET_CUR at power-on", setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, 26), {}, 0, cur(1, 1, 333333, 5000, 921600, 512), 26},
        {"probe GET_CUR for 8 bytes", setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, 8), {}, 0, {}, 8},
        {"probe GET_CUR for 0xFFFF gets the block", setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, 0xffff), {}, 0, {}, 26},
        {"GET_INFO for 4096", setup(0xa1, UVC_GET_INFO, PROBE, STREAMING, 4096), {}, 0, {3}, 1},
        {"probe SET_CUR YUY2 at 15 fps", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), block(2, 1, 666666, 0), 0, {}, 0},
        {"probe GET_CUR merged", setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, 26), {}, 0, cur(2, 1, 666666, 0, 921600, 512), 26},
        {"probe SET_CUR format 3", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), block(3, 1, 333333, 0), STALL, {}, 0},
        {"probe SET_CUR frame 2 of YUY2", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), block(2, 2, 333333, 0), STALL, {}, 0},
        {"probe SET_CUR interval 12345", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), block(1, 1, 12345, 0), STALL, {}, 0},
        {"probe SET_CUR short block", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 25), std::vector<uint8_t>(25), STALL, {}, 0},
        {"probe SET_CUR with a data stage short of wLength", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), std::vector<uint8_t>(10), STALL, {}, 0},
        {"probe SET_CUR over the data area", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 4096), std::vector<uint8_t>(4096), STALL, {}, 0},
        {"refused blocks leave CUR alone", setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, 26), {}, 0, cur(2, 1, 666666, 0, 921600, 512), 26},
        {"commit SET_CUR YUY2 at 15 fps", setup(0x21, UVC_SET_CUR, COMMIT, STREAMING, 26), block(2, 1, 666666, 0), 0, {}, 0},
        {"probe SET_CUR MJPEG 640x480 at 30 fps", setup(0x21, UVC_SET_CUR, PROBE, STREAMING, 26), block(1, 2, 333333, 7500, 3072), 0, {}, 0},
        {"commit SET_CUR", setup(0x21, UVC_SET_CUR, COMMIT, STREAMING, 26), block(1, 2, 333333, 7500, 3072), 0, {}, 0},
        {"commit GET_CUR", setup(0xa1, UVC_GET_CUR, COMMIT, STREAMING, 26), {}, 0, cur(1, 2, 333333, 7500, 921600, 3072), 26},
        {"unknown probe request", setup(0xa1, 0x99, PROBE, STREAMING, 26), {}, STALL, {}, 0},
        {"still probe selector", setup(0xa1, UVC_GET_CUR, 0x0300, STREAMING, 26), {}, STALL, {}, 0},
        {"unknown control selector", setup(0xa1, UVC_GET_CUR, 0x0900, 0x0000, 1), {}, STALL, {}, 0},
        {"unknown interface", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0002, 1), {}, STALL, {}, 0},
        {"unknown power mode request", setup(0xa1, UVC_GET_MAX, 0x0100, 0x0000, 1), {}, STALL, {}, 0},
        {"the vendor unit answers an empty selector with zeros", setup(0xa1, UVC_GET_CUR, 0x0100, 0xf000, 4), {}, 0, {0, 0, 0, 0}, 4},
        {"3A switches SET_CUR 5", setup(0x21, UVC_SET_CUR, 0x0100, 0x0a00, 4), {5, 0, 0, 0}, 0, {}, 0},
        {"3A switches GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0a00, 4), {}, 0, {5, 0, 0, 0}, 4},
        {"3A switches GET_CUR for 8 bytes gets the 4 of the control", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0a00, 8), {}, 0, {5, 0, 0, 0}, 4},
        {"3A switches GET_CUR for 0 bytes", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0a00, 0), {}, 0, {}, 0},
        {"3A switches SET_CUR of 2 bytes", setup(0x21, UVC_SET_CUR, 0x0100, 0x0a00, 2), {0, 0}, STALL, {}, 0},
        {"video system 3 is held at 1", setup(0x21, UVC_SET_CUR, 0x0200, 0x0a00, 4), {3, 0, 0, 0}, 0, {}, 0},
        {"video system GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0a00, 4), {}, 0, {1, 0, 0, 0}, 4},
        {"versions GET_LEN", setup(0xa1, UVC_GET_LEN, 0x0300, 0x0a00, 2), {}, 0, {40, 0}, 2},
        {"versions GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0300, 0x0a00, 40), {}, 0, {}, 40},
        {"announced selector 6 GET_LEN", setup(0xa1, UVC_GET_LEN, 0x0600, 0x0a00, 2), {}, 0, {10, 0}, 2},
        {"announced selector 6 GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0600, 0x0a00, 10), {}, 0, std::vector<uint8_t>(10), 10},
        {"extension selector 11 is not announced", setup(0xa1, UVC_GET_CUR, 0x0b00, 0x0a00, 10), {}, STALL, {}, 0},
        {"camera terminal offers no control", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0100, 1), {}, STALL, {}, 0},
        {"brightness GET_INFO", setup(0xa1, UVC_GET_INFO, 0x0200, 0x0500, 1), {}, 0, {3}, 1},
        {"brightness GET_MIN", setup(0xa1, UVC_GET_MIN, 0x0200, 0x0500, 2), {}, 0, {0x00, 0xff}, 2},
        {"brightness GET_MAX", setup(0xa1, UVC_GET_MAX, 0x0200, 0x0500, 2), {}, 0, {0x00, 0x01}, 2},
        {"brightness SET_CUR -256", setup(0x21, UVC_SET_CUR, 0x0200, 0x0500, 2), {0x00, 0xff}, 0, {}, 0},
        {"brightness SET_CUR past the maximum", setup(0x21, UVC_SET_CUR, 0x0200, 0x0500, 2), {0xff, 0x7f}, STALL, {}, 0},
        {"brightness SET_CUR of 1 byte", setup(0x21, UVC_SET_CUR, 0x0200, 0x0500, 1), {0x05}, STALL, {}, 0},
        {"brightness GET_CUR keeps -256", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0500, 2), {}, 0, {0x00, 0xff}, 2},
        {"brightness GET_LEN", setup(0xa1, UVC_GET_LEN, 0x0200, 0x0500, 2), {}, STALL, {}, 0},
        {"contrast GET_DEF", setup(0xa1, UVC_GET_DEF, 0x0300, 0x0500, 2), {}, 0, {64, 0}, 2},
        {"processing unit selector 1", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0500, 2), {}, STALL, {}, 0},
        {"processing unit selector 0x20", setup(0xa1, UVC_GET_CUR, 0x2000, 0x0500, 2), {}, STALL, {}, 0},
        {"volume SET_CUR +127 dB", setup(0x21, UVC_SET_CUR, 0x0200, 0x0900, 2), {0xff, 0x7f}, 0, {}, 0},
        {"volume GET_CUR at the top", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0900, 2), {}, 0, {64, 0}, 2},
        {"volume SET_CUR -1 dB", setup(0x21, UVC_SET_CUR, 0x0200, 0x0900, 2), {0x00, 0xff}, 0, {}, 0},
        {"volume GET_CUR truncates toward 0 dB", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0900, 2), {}, 0, {32, 0}, 2},
        {"volume SET_CUR -128 dB", setup(0x21, UVC_SET_CUR, 0x0200, 0x0900, 2), {0x00, 0x80}, 0, {}, 0},
        {"volume GET_CUR at the bottom", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0900, 2), {}, 0, {0, 0}, 2},
        {"volume SET_CUR -4 dB", setup(0x21, UVC_SET_CUR, 0x0200, 0x0900, 2), {0x00, 0xfc}, 0, {}, 0},
        {"volume GET_CUR is the level", setup(0xa1, UVC_GET_CUR, 0x0200, 0x0900, 2), {}, 0, {31, 0}, 2},
        {"volume GET_MIN", setup(0xa1, UVC_GET_MIN, 0x0200, 0x0900, 2), {}, 0, {0x00, 0x80}, 2},
        {"mute on", setup(0x21, UVC_SET_CUR, 0x0100, 0x0900, 1), {1}, 0, {}, 0},
        {"mute GET_CUR", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0900, 1), {}, 0, {1}, 1},
        {"mute off", setup(0x21, UVC_SET_CUR, 0x0100, 0x0900, 1), {0}, 0, {}, 0},
        {"feature unit selector 3", setup(0xa1, UVC_GET_CUR, 0x0300, 0x0900, 1), {}, STALL, {}, 0},
        {"a request to an endpoint is not given its data stage", setup(0x22, UVC_SET_CUR, 0x0100, 0x0083, 3), {0x80, 0xbb, 0}, STALL, {}, 0},
        {"the control pipe still works", setup(0xa1, UVC_GET_CUR, 0x0100, 0x0000, 1), {}, 0, {0x80}, 1},
        {"stream on", setup(0x01, 11, 1, 1, 0), {}, 0, {}, 0},
    };
    std::vector<std::pair<int, std::vector<uint8_t>>> got;
    sim::usb_device_info info;
    uavc_state_t state{};
    // The settings record just after these cases.
    const std::set<std::string> SNAPSHOTS = {"commit SET_CUR YUY2 at 15 fps", "mute off before any volume",
                                             "application mode GET_MAX",
                                             "application mode GET_MAX while the application holds the encoder",
                                             "hue SET_CUR -128"};
    std::map<std::string, uavc_state_t> snap;
    // Both flags start at the opposite of what is expected, so a host script that ends early can't
    // pass for a working stream switch.
    uint8_t stream_on = 0, stream_off = 1;
    const auto r = usb_rig::run(
        false,
        start_video_class,
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            info = pc.info;
            for (const ctl_case& c : cases) {
                // control() uses this vector both ways: it holds the bytes to send for an OUT
                // request and the answer after an IN request. The copy keeps the table unchanged,
                // which the comparison needs.
                std::vector<uint8_t> d = c.out;
                const std::string name = c.name;
                // Device status bit 0 marks the encoder as held by the application. The three
                // fields are zeroed because the GET_MAX row before has just set them to 1, 7 and
                // 2; if this request touched them again, it would show.
                if (name == "application mode GET_MAX while the application holds the encoder")
                    pc.host.at_machine([] {
                        uavc_device_status_set(1);
                        uavc_state().encode_type = uavc_state().mjpeg_size = uavc_state().h264_size = 0;
                    });
                if (name == "versions GET_CUR")
                    pc.host.at_machine([] {
                        // The DSP's version and date words in its reserved memory.
                        uint8_t* code = static_cast<uint8_t*>(dram_virt(DSP_CODE_BASE));
                        const uint8_t words[8] = {0x04, 0x03, 0x02, 0x01, 0x31, 0x12, 0x26, 0x20};
                        std::memcpy(code + 0x20, words, sizeof words);
                    });
                const int rc = pc.host.control(c.setup, d);
                got.emplace_back(rc, d);
                if (SNAPSHOTS.count(name))
                    pc.host.at_machine([&] {
                        // The whole record is copied at this point because later rows overwrite
                        // these fields. Clearing bit 0 afterwards ends the application's hold on
                        // the encoder, so it lasts for one row.
                        snap[name] = uavc_state();
                        uavc_device_status_clear(1);
                    });
            }
            // Streaming state as the camera sees it between the two SET_INTERFACE calls.
            pc.host.at_machine([&] { stream_on = uint8_t(uavc_is_video_stream_on()); });
            std::vector<uint8_t> none;
            // SET_INTERFACE is request 11, with the alternate setting in value and the interface
            // in index. Setting 0 of interface 1 stops the stream that the last row of the table
            // started with setting 1.
            pc.check(pc.host.control(setup(0x01, 11, 0, 1, 0), none), "stream off");
            pc.host.at_machine([&] { stream_off = uint8_t(uavc_is_video_stream_on()); });
        },
        [&] {
            state = uavc_state();
            uavc_class_stop();
        });
    // At this point only failures from the run itself are known, so the log is printed for those.
    // The environment variable prints it for failures found by the checks below as well.
    if (::testing::Test::HasFailure() || getenv("UAVC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    // Enumerated as the video-class camera with the fixed totals.
    ASSERT_EQ(info.device.size(), 18u);
    // Bytes 10 and 11 of the device descriptor are the product id, low byte first, and byte 4 is
    // the device class. The size is asserted first because a failed attach leaves the vector
    // empty.
    EXPECT_EQ(info.device[10] | info.device[11] << 8, 0x0011);
    EXPECT_EQ(info.device[4], 0xef);
    ASSERT_EQ(info.config.size(), UVC_HS_CONFIG_LEN);
    // The comparison starts after the configuration descriptor's own 9 bytes and covers the
    // descriptors that follow it. The length is checked first, since std::equal takes the range
    // from this side alone.
    EXPECT_TRUE(std::equal(info.config.begin() + 9, info.config.end(), uvc_config_table(0).begin() + 9));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        const ctl_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i].first, c.rc);
        // A refusal and an OUT request have no answer to compare. For a successful read the length
        // is compared in each case, also where the row leaves the bytes open.
        if (c.rc != 0 || (c.setup[0] & 0x80) == 0)
            continue;
        EXPECT_EQ(got[i].second.size(), c.in_len);
        if (!c.in.empty()) {
            EXPECT_EQ(got[i].second, c.in);
        }
    }
    // A snapshot name that matches no row would otherwise go unnoticed: looking it up in the map
    // creates a record of default values.
    ASSERT_EQ(snap.size(), SNAPSHOTS.size());
    // The version answer: three dates, three versions, three CRCs, a zero word; the DSP third.
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (std::string(cases[i].name) != "versions GET_CUR")
            continue;
        const std::vector<uint8_t>& v = got[i].second;
        ASSERT_EQ(v.size(), 40u);
        // Three dates take bytes 0 to 11, three versions 12 to 23 and three CRCs 24 to 35. The DSP
        // is third in each group, so its date starts at 8 and its version at 20, byte for byte as
        // the words were written to its memory.
        EXPECT_EQ(std::vector<uint8_t>(v.begin() + 8, v.begin() + 12), (std::vector<uint8_t>{0x31, 0x12, 0x26, 0x20}));
        EXPECT_EQ(std::vector<uint8_t>(v.begin() + 20, v.begin() + 24), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
        EXPECT_EQ(std::vector<uint8_t>(v.begin() + 36, v.end()), std::vector<uint8_t>(4));
    }
    // Unmuting brings back the level kept at muting; here none had been set, so it stays 0. The
    // same pair of requests near the end of the table, after a volume of -4 dB, restores 31.
    EXPECT_EQ(snap["mute off before any volume"].ain_volume, 0) << "no level set yet";
    // Asking the application mode's range puts the encoder on its MJPEG default, unless the
    // application holds it (device status bit 0).
    const uavc_state_t& app = snap["application mode GET_MAX"];
    // SET_CUR 3 went through, and the refused 4-byte request after it did not change the mode. The
    // encoder values are MJPEG, the 320x240 size index 7 and the H.264 default 2, the same codes a
    // commit uses.
    EXPECT_EQ(app.uavc_app, 3);
    EXPECT_EQ((std::vector<int>{app.encode_type, app.mjpeg_size, app.h264_size}), (std::vector<int>{1, 7, 2}));
    const uavc_state_t& held = snap["application mode GET_MAX while the application holds the encoder"];
    EXPECT_EQ((std::vector<int>{held.encode_type, held.mjpeg_size, held.h264_size}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), hmsg_t(0xf1000001)), 1);
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), hmsg_t(0xf1000040)), 1);
    // The bytes 80 ff form 0xff80, which is -128 as a signed 16-bit value. Sharpness 6 was refused
    // because its maximum is 5, and the old value had to stay.
    EXPECT_EQ(snap["hue SET_CUR -128"].hue, -128);
    EXPECT_EQ(snap["hue SET_CUR -128"].sharpness, 0) << "the refused sharpness left alone";
    for (const hmsg_t m : {hmsg_t(0xf1000000), hmsg_t(0xf1000011)}) {
        EXPECT_TRUE(usb_rig::posted(r, m)) << std::hex << m;
    }
    EXPECT_TRUE(usb_rig::has_line(r, "                mid = 0x85."));
    // Commit of YUY2 320x240 at 15 frames per second: the stream's YUY2 code (not the application's
    // raw H.264, 12), the MJPEG size back to 320x240.
    const uavc_state_t& yuy2 = snap["commit SET_CUR YUY2 at 15 fps"];
    // The frame rate is 10000000 divided by the interval in units of 100 ns, rounded down: 666666
    // gives 15, and 333333 gives 30 for the MJPEG commit checked further down.
    EXPECT_EQ(yuy2.frame_rate, 15u);
    EXPECT_EQ(yuy2.encode_type, PCCAM_FORMAT_YUY2);
    EXPECT_NE(yuy2.encode_type, WEBCAM_FORMAT_H264);
    EXPECT_EQ(yuy2.raw_size, 0);
    EXPECT_EQ(yuy2.mjpeg_size, 7);
    EXPECT_EQ(yuy2.h264_size, 2);
    // probe_control() divides the host's quality by 100 before it applies the limits 10 and 50,
    // but it compares the undivided values to decide whether anything changed: 5000 at power-on
    // against 0 here counts as a change.
    EXPECT_EQ(yuy2.mjpeg_quality, 10u) << "quality 0 is held at 10";
    // The quality changed twice (0, then 7500); blocks that repeat it post nothing.
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), UAVC_MSG_MJPEG_QUALITY), 2);
    // The two commits post one each, and the application mode's GET_MAX posts the third. The row
    // that repeats GET_MAX while the application holds the encoder must post none.
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), UAVC_MSG_ENCODE_CHANGED), 3) << "two commits and a range";
    // Commit of MJPEG 640x480 at 30 frames per second, quality 7500 (75, held at 50).
    EXPECT_EQ(state.frame_rate, 30u);
    EXPECT_EQ(state.encode_type, 1);
    EXPECT_EQ(state.mjpeg_size, 0);
    EXPECT_EQ(state.h264_size, 2);
    EXPECT_EQ(state.mjpeg_quality, 50u);
    // Still -256, from the bytes 00 ff: the row that went past the maximum and the row with one
    // byte came later and were refused.
    EXPECT_EQ(state.brightness, -256);
    EXPECT_EQ(state.video_system, 1);
    // The four switches come from the low bits of the word: 5 is binary 0101, which turns on the
    // first and third and leaves the second and fourth off.
    EXPECT_EQ(std::vector<uint32_t>(state.aaa_switches, state.aaa_switches + 4), (std::vector<uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(state.ain_volume, 31) << "mute off restores the level";
    EXPECT_EQ(stream_on, 1);
    EXPECT_EQ(stream_off, 0);
    for (const hmsg_t m : {hmsg_t(0xf100000e), UAVC_MSG_AUDIO_VOLUME, UAVC_MSG_CONTROL_READY, UAVC_MSG_ENCODE_CHANGED, UAVC_MSG_MJPEG_QUALITY,
                           UAVC_MSG_STREAM_START, UAVC_MSG_STREAM_STOP}) {
        EXPECT_TRUE(usb_rig::posted(r, m)) << std::hex << m;
    }
    EXPECT_TRUE(usb_rig::has_line(r, "[Warning] config_uvc_probe_control(): mjpeg quality(0) < 10, set to 10."));
    EXPECT_TRUE(usb_rig::has_line(r, "[Warning] probe_control(): bFormatIndex(3) should not > 3."));
    EXPECT_TRUE(usb_rig::has_line(r, "USB host expects no data in."));
    EXPECT_TRUE(usb_rig::has_line(r, "---- set interface to 1, alternate setting = 1 ----"));
    EXPECT_TRUE(usb_rig::has_line(r, "[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode."));
}

// Turns words into the byte order of the control data, low byte first: 0x12345678 becomes 78 56 34
// 12.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// The vendor unit answers on entity 0xf0 of any interface.
std::array<uint8_t, 8> xu_set(uint16_t value, uint16_t length) { return setup(0x21, UVC_SET_CUR, value, 0xf000, length); }
// The value is passed whole: its high byte is the selector and its low byte an operation where the
// selector has one, as in 0x3801 for a memory read and 0x3802 for a write.
std::array<uint8_t, 8> xu_get(uint16_t value, uint16_t length) { return setup(0xa1, UVC_GET_CUR, value, 0xf000, length); }

// Plays a table of requests to the video-class webcam and checks each status and answer;
// after() runs on the camera once the host is done, before the class stops.
usb_rig::result_t run_vendor_table(std::span<const ctl_case> cases, const std::function<void()>& after)
{
    std::vector<std::pair<int, std::vector<uint8_t>>> got;
    auto r = usb_rig::run(
        false,
        start_video_class,
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            for (const ctl_case& c : cases) {
                std::vector<uint8_t> d = c.out;
                // The answer in d is copied inside emplace_back(), after both arguments have been
                // evaluated, because d is passed by reference. The pair therefore holds d as
                // control() left it, not as it was before the call.
                got.emplace_back(pc.host.control(c.setup, d), d);
            }
        },
        [&] {
            after();
            uavc_class_stop();
        });
    if (::testing::Test::HasFailure() || getenv("UAVC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    // ASSERT can't be used in a function that returns a value, so a short run is reported here and
    // the loop is limited to the pairs that exist.
    EXPECT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < std::min(got.size(), cases.size()); ++i) {
        const ctl_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i].first, c.rc);
        if (c.rc != 0 || (c.setup[0] & 0x80) == 0)
            continue;
        EXPECT_EQ(got[i].second.size(), c.in_len);
        if (!c.in.empty()) {
            EXPECT_EQ(got[i].second, c.in);
        }
    }
    return r;
}

// The vendor extension unit through the built-in host: clamps and fallbacks, the reserved and
// empty selectors, jobs, and the memory access kept to aligned DRAM reads and DSP-region writes.
TEST(uavc, vendor_unit_controls_through_the_built_in_host)
{
    // DSP is the start of the region that host writes may reach, HEAP an address in DRAM outside
    // it. The memory rows use the pair to show an accepted and a refused write.
    constexpr uint32_t DSP = IDSP_RAM_START, HEAP = 0xc0100000u;
    const std::vector<uint8_t> zero4(4);
    // A memory read takes two requests: SET_CUR reads and keeps the result, GET_CUR fetches it.
    // 0x12345678 is written at DSP, so the 16 bits at DSP + 2 are 0x1234, answered as 34 12, and
    // the byte at DSP + 3 is 0x12. The refused accesses that follow must leave that result alone,
    // which one more GET_CUR after them confirms.
    const ctl_case cases[] = {
        {"quality 5 is held at 10", xu_set(0x0d00, 4), le32s({5}), 0, {}, 0},
        {"quality GET_CUR", xu_get(0x0d00, 4), {}, 0, {10, 0, 0, 0}, 4},
        {"quality GET_CUR for 2 bytes", xu_get(0x0d00, 2), {}, 0, {10, 0}, 2},
        {"quality GET_CUR for 0xFFFF", xu_get(0x0d00, 0xffff), {}, 0, {}, 4},
        {"quality 200 is held at 100", xu_set(0x0d00, 4), le32s({200}), 0, {}, 0},
        {"quality GET_CUR at the top", xu_get(0x0d00, 4), {}, 0, {100, 0, 0, 0}, 4},
        {"quality GET_MAX is no request of this unit", setup(0xa1, UVC_GET_MAX, 0x0d00, 0xf000, 4), {}, STALL, {}, 0},
        {"picture set", xu_set(0x3100, 20), le32s({128, 64, 128, 3, 64}), 0, {}, 0},
        {"picture GET_CUR", xu_get(0x3100, 20), {}, 0, le32s({128, 64, 128, 3, 64}), 20},
        {"brightness 0", xu_set(0x2900, 4), le32s({0}), 0, {}, 0},
        {"brightness GET_CUR 0", xu_get(0x2900, 4), {}, 0, zero4, 4},
        {"brightness 255", xu_set(0x2900, 4), le32s({255}), 0, {}, 0},
        {"brightness GET_CUR 255", xu_get(0x2900, 4), {}, 0, {255, 0, 0, 0}, 4},
        {"white balance shift 40", xu_set(0x3000, 4), le32s({40}), 0, {}, 0},
        {"white balance GET_CUR 32", xu_get(0x3000, 4), {}, 0, {32, 0, 0, 0}, 4},
        {"white balance of 2 bytes", xu_set(0x3000, 2), {7, 0}, 0, {}, 0},
        {"white balance GET_CUR 0", xu_get(0x3000, 4), {}, 0, zero4, 4},
        {"clock with a zero first word", xu_set(0x3b00, 8), le32s({0, 0}), 0, {}, 0},
        {"video input 1", xu_set(0x1600, 4), le32s({1}), 0, {}, 0},
        {"encode sizes refused for input 1", xu_set(0x1500, 8), le32s({5, 6}), 0, {}, 0},
        {"encode sizes unchanged", xu_get(0x1500, 8), {}, 0, le32s({0, 0}), 8},
        {"video input 0", xu_set(0x1600, 4), le32s({0}), 0, {}, 0},
        {"encode sizes for input 0", xu_set(0x1500, 8), le32s({5, 6}), 0, {}, 0},
        {"encode sizes GET_CUR", xu_get(0x1500, 8), {}, 0, le32s({5, 6}), 8},
        {"empty selector 0x11 SET_CUR", xu_set(0x1100, 4), le32s({9}), 0, {}, 0},
        {"empty selector 0x11 GET_CUR", xu_get(0x1100, 4), {}, 0, zero4, 4},
        {"selector 0x60 SET_CUR", xu_set(0x6000, 4), le32s({9}), 0, {}, 0},
        {"selector 0x60 GET_CUR", xu_get(0x6000, 4), {}, 0, zero4, 4},
        {"gamma curve of 4 bytes", xu_set(0x2000, 4), le32s({1}), 0, {}, 0},
        {"gamma curve GET_CUR", xu_get(0x2000, 1540), {}, 0, std::vector<uint8_t>(1540), 1540},
        {"sensor serial", xu_set(0x0300, 44), le32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 0, {}, 0},
        {"sensor serial GET_CUR", xu_get(0x0300, 44), {}, 0, le32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 44},
        {"versions", xu_get(0x0400, 40), {}, 0, {}, 40},
        {"versions refuse data sent to them", xu_set(0x0400, 4), {1, 2, 3, 4}, STALL, {}, 0},
        {"job 4b code 1", xu_set(0x4b00, 8), le32s({1, 2}), 0, {}, 0},
        {"job 4b running", xu_get(0x4b00, 24), {}, 0, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 24},
        {"job 4b second", xu_set(0x4b00, 8), le32s({1, 2}), 0, {}, 0},
        {"job 4b busy", xu_get(0x4b00, 4), {}, 0, le32s({uint32_t(-3)}), 4},
        {"audio input out of range", xu_set(0x2300, 4), {2, 3, 0x7f, 0}, 0, {}, 0},
        {"audio input GET_CUR", xu_get(0x2300, 4), {}, 0, {0, 0, 0x7f, 0}, 4},
        {"video stream word the same", xu_set(0x5900, 4), le32s({3}), 0, {}, 0},
        {"calibration answers nothing", xu_set(0x4000, 4), le32s({1}), STALL, {}, 0},
        {"reserved 0x57 GET_CUR is zeros", xu_get(0x5700, 4), {}, 0, zero4, 4},
        {"reserved 0x54 GET_CUR", xu_get(0x5400, 4), {}, STALL, {}, 0},
        {"SET_CUR over the data area", xu_set(0x0900, 4096), std::vector<uint8_t>(4096), STALL, {}, 0},
        {"memory write in the DSP region", xu_set(0x3802, 12), le32s({32, DSP, 0x12345678}), 0, {}, 0},
        {"memory read 16 bits", xu_set(0x3801, 8), le32s({16, DSP + 2}), 0, {}, 0},
        {"memory result", xu_get(0x3801, 4), {}, 0, {0x34, 0x12, 0, 0}, 4},
        {"memory read of DRAM", xu_set(0x3801, 8), le32s({8, DSP + 3}), 0, {}, 0},
        {"memory byte result", xu_get(0x3801, 4), {}, 0, {0x12, 0, 0, 0}, 4},
        {"memory write to the heap", xu_set(0x3802, 12), le32s({32, HEAP, 1}), STALL, {}, 0},
        {"memory read misaligned", xu_set(0x3801, 8), le32s({32, DSP + 2}), STALL, {}, 0},
        {"memory read of USB registers", xu_set(0x3801, 8), le32s({32, 0x60006000u}), STALL, {}, 0},
        {"memory read at 0", xu_set(0x3801, 8), le32s({32, 0}), STALL, {}, 0},
        {"memory write past the DSP region", xu_set(0x3802, 12), le32s({32, DSP + IDSP_RAM_SIZE, 1}), STALL, {}, 0},
        {"memory read past DRAM", xu_set(0x3801, 8), le32s({32, 0xc0000000u + (128u << 20)}), STALL, {}, 0},
        {"memory result unchanged", xu_get(0x3801, 4), {}, 0, {0x12, 0, 0, 0}, 4},
        {"memory GET_CUR of another operation", xu_get(0x3802, 4), {}, STALL, {}, 0},
        {"memory width 12 does nothing", xu_set(0x3801, 8), le32s({12, HEAP}), 0, {}, 0},
        {"the control pipe still works", xu_get(0x0d00, 4), {}, 0, {100, 0, 0, 0}, 4},
    };
    uavc_state_t state{};
    uint32_t heap_word = 0;
    const auto r = run_vendor_table(cases, [&] {
        state = uavc_state();
        // The word is taken from the camera's memory itself and not through the vendor unit, so
        // the check doesn't rely on the code it is testing.
        std::memcpy(&heap_word, dram_virt(HEAP), 4);
    });
    // The host reads 255 back, yet the record holds 254: the vendor unit's scale starts at 0, the
    // record's is signed, and the unit converts both ways.
    EXPECT_EQ(state.brightness, 254);
    // The last shift came in a request of the wrong length, which leaves 0 as the host reads it
    // and -16 in the record. Before it, 40 had been cut to 32.
    EXPECT_EQ(state.wb_shift, -16);
    // Contrast and sharpness come from the picture row, which sets several controls by one request
    // of five words.
    EXPECT_EQ(state.contrast, 64);
    EXPECT_EQ(state.sharpness, 3);
    EXPECT_EQ(state.mjpeg_quality, 100u);
    // The job answers -1 while it runs, and a second request during that time makes it -3; the
    // code of the accepted request stays.
    EXPECT_EQ(state.job4b.code, 1u);
    EXPECT_NE(heap_word, 1u) << "the heap write was refused";
    for (const hmsg_t m : {hmsg_t(0xf100001b), hmsg_t(0xf1000004), hmsg_t(0xf100000e), hmsg_t(0xf1000012),
                           hmsg_t(0xf1000025), hmsg_t(0xf1000035), UAVC_MSG_MJPEG_QUALITY}) {
        EXPECT_TRUE(usb_rig::posted(r, m)) << std::hex << m;
    }
    // The absence of these messages matters as much as the presence of the others: a request can
    // be acknowledged with status 0 and still store nothing.
    EXPECT_FALSE(usb_rig::posted(r, 0xf1000031)) << "a gamma curve of the wrong length is not stored";
    EXPECT_FALSE(usb_rig::posted(r, 0xf100001a)) << "a zero clock word stores nothing";
    // The clamped and ignored values were acknowledged to the host as good, so the log is where
    // the difference shows. The last line is from the quality row that asked for 2 bytes of an
    // answer of 4.
    for (const char* line : {"[UAVC] xu_mjpeg_quality(): mjpeg quality(5) < 10, set to 10.",
                             "[UAVC] white balance shift(40) > 32, set to 32.",
                             "[UAVC] xu_encode_size(): unsupported vin device 1.", "set h264 size to 0, mjpeg size to 0.",
                             "xu_gamma_curve(): length should be 1540, not 4.", "ain_device(2) can not > 1.",
                             "ain_channel(3) can not > 2.", "xu_video_control(): video control (3) is the same.",
                             "[Error] xu_calibrate_device(): unsupported.",
                             "[UAVC] xu memory write of 32 bits at 0xC0100000 refused.",
                             "[Warning] USB host expects data(2) less than device(4)."}) {
        EXPECT_TRUE(usb_rig::has_line(r, line)) << line;
    }
}

// The rest of the vendor unit's table: each selector's SET_CUR read back by GET_CUR, with its
// length rules, clamps and messages.
TEST(uavc, vendor_unit_selectors_store_and_answer_their_values)
{
    const std::vector<uint8_t> zero4(4), none;
    // Four single bytes, then three 16-bit values low byte first: 0x1234, 0x5678 and 0x9abc, the
    // same layout as the b and h arrays of the record.
    std::vector<uint8_t> cfa = {1, 2, 3, 4, 0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a};
    // A wrong length is acknowledged in many rows here, but its effect differs by selector:
    // contrast goes to its default 64, word 24 and video system go to 0, a lone bit rate clears
    // the quality, while word 45, word 49 and block 4a keep what they had. The reads after them
    // pin the rule. Values that are too large are likewise cut in different ways: audio input
    // volume 100 becomes 64, but gain 0x133 loses its high byte and becomes 0x33.
    const ctl_case cases[] = {
        {"word 09", xu_set(0x0900, 4), le32s({0x11223344}), 0, {}, 0},
        {"word 09 GET_CUR", xu_get(0x0900, 4), {}, 0, le32s({0x11223344}), 4},
        {"word 0a", xu_set(0x0a00, 4), le32s({5}), 0, {}, 0},
        {"word 0a GET_CUR", xu_get(0x0a00, 4), {}, 0, le32s({5}), 4},
        {"encode type", xu_set(0x0b00, 4), {7, 9, 9, 9}, 0, {}, 0},
        {"encode type GET_CUR", xu_get(0x0b00, 4), {}, 0, {7, 0, 0, 0}, 4},
        {"encode type GET_MIN is a zero-length packet", setup(0xa1, UVC_GET_MIN, 0x0b00, 0xf000, 4), {}, 0, {}, 0},
        {"frame rate without data", xu_set(0x0c00, 0), {}, 0, {}, 0},
        {"frame rate GET_CUR is 30", xu_get(0x0c00, 4), {}, 0, le32s({30}), 4},
        {"bit rate and quality", xu_set(0x1000, 8), le32s({5000, 3}), 0, {}, 0},
        {"bit rate GET_CUR", xu_get(0x1000, 8), {}, 0, le32s({5000, 3}), 8},
        {"bit rate alone clears quality", xu_set(0x1000, 4), le32s({9000}), 0, {}, 0},
        {"bit rate GET_CUR again", xu_get(0x1000, 8), {}, 0, le32s({9000, 0}), 8},
        {"encoder group of 12", xu_set(0x1300, 12), le32s({1, 2, 3}), 0, {}, 0},
        {"encoder group GET_CUR", xu_get(0x1300, 8), {}, 0, le32s({1, 2}), 8},
        {"encoder group of 4", xu_set(0x1300, 4), le32s({9}), 0, {}, 0},
        {"encoder group GET_CUR after 4", xu_get(0x1300, 8), {}, 0, le32s({9, 0}), 8},
        {"device status SET_CUR", xu_set(0x1400, 4), le32s({1}), 0, {}, 0},
        {"device status GET_CUR", xu_get(0x1400, 4), {}, 0, {}, 4},
        {"OSD off", xu_set(0x1800, 4), zero4, 0, {}, 0},
        {"OSD GET_CUR", xu_get(0x1800, 4), {}, 0, zero4, 4},
        {"OSD of 2 bytes", xu_set(0x1800, 2), {1, 0}, 0, {}, 0},
        {"group 19 reset", xu_set(0x1900, 4), zero4, 0, {}, 0},
        {"group 19 GET_CUR", xu_get(0x1900, 4), {}, 0, {1, 2, 1, 2}, 4},
        {"group 19 first word clear", xu_set(0x1a00, 4), zero4, 0, {}, 0},
        {"group 19 first word", xu_get(0x1a00, 4), {}, 0, zero4, 4},
        {"NAND programming", xu_set(0x1b00, 4), zero4, 0, {}, 0},
        {"NAND programming GET_CUR", xu_get(0x1b00, 4), {}, 0, zero4, 4},
        {"word 1c", xu_set(0x1c00, 4), le32s({77}), 0, {}, 0},
        {"word 1c GET_CUR", xu_get(0x1c00, 4), {}, 0, le32s({77}), 4},
        {"switch 1d set", xu_set(0x1d00, 4), zero4, 0, {}, 0},
        {"switch 1d GET_CUR while set", xu_get(0x1d00, 4), {}, 0, zero4, 4},
        {"switch 1d clear", xu_set(0x1d00, 4), le32s({1}), 0, {}, 0},
        {"switch 1d GET_CUR while clear", xu_get(0x1d00, 4), {}, 0, le32s({1}), 4},
        {"colour matrix", xu_set(0x1f00, 4), zero4, 0, {}, 0},
        {"switch 21", xu_set(0x2100, 4), le32s({5}), 0, {}, 0},
        {"switch 21 GET_CUR", xu_get(0x2100, 4), {}, 0, le32s({1}), 4},
        {"audio input volume 100", xu_set(0x2200, 4), le32s({100}), 0, {}, 0},
        {"audio input volume GET_CUR", xu_get(0x2200, 4), {}, 0, le32s({64}), 4},
        {"word 24", xu_set(0x2400, 4), le32s({42}), 0, {}, 0},
        {"word 24 GET_CUR", xu_get(0x2400, 4), {}, 0, le32s({42}), 4},
        {"word 24 of 2 bytes", xu_set(0x2400, 2), {1, 1}, 0, {}, 0},
        {"word 24 GET_CUR is 0", xu_get(0x2400, 4), {}, 0, zero4, 4},
        {"triple 25", xu_set(0x2500, 12), le32s({10, 20, 0x1ff}), 0, {}, 0},
        {"triple 25 GET_CUR", xu_get(0x2500, 12), {}, 0, le32s({10, 20, 0xff}), 12},
        {"audio output volume 99", xu_set(0x2600, 4), le32s({99}), 0, {}, 0},
        {"audio output volume GET_CUR", xu_get(0x2600, 4), {}, 0, le32s({64}), 4},
        {"audio input gain", xu_set(0x2700, 4), le32s({0x133}), 0, {}, 0},
        {"audio input gain GET_CUR", xu_get(0x2700, 4), {}, 0, le32s({0x33}), 4},
        {"switches 28", xu_set(0x2800, 12), le32s({0, 5, 0}), 0, {}, 0},
        {"switches 28 GET_CUR", xu_get(0x2800, 12), {}, 0, le32s({0, 1, 0}), 12},
        {"switches 28 of 4 bytes", xu_set(0x2800, 4), zero4, 0, {}, 0},
        {"switches 28 all on", xu_get(0x2800, 12), {}, 0, le32s({1, 1, 1}), 12},
        {"contrast 300", xu_set(0x2a00, 4), le32s({300}), 0, {}, 0},
        {"contrast GET_CUR 255", xu_get(0x2a00, 4), {}, 0, le32s({255}), 4},
        {"contrast of 2 bytes", xu_set(0x2a00, 2), {1, 0}, 0, {}, 0},
        {"contrast default 64", xu_get(0x2a00, 4), {}, 0, le32s({64}), 4},
        {"hue 300", xu_set(0x2b00, 4), le32s({300}), 0, {}, 0},
        {"hue GET_CUR 255", xu_get(0x2b00, 4), {}, 0, le32s({255}), 4},
        {"saturation 256", xu_set(0x2c00, 4), le32s({256}), 0, {}, 0},
        {"saturation GET_CUR 255", xu_get(0x2c00, 4), {}, 0, le32s({255}), 4},
        {"sharpness 7", xu_set(0x2d00, 4), le32s({7}), 0, {}, 0},
        {"sharpness GET_CUR", xu_get(0x2d00, 4), {}, 0, le32s({7}), 4},
        {"reserved 2e SET_CUR", xu_set(0x2e00, 4), zero4, 0, {}, 0},
        {"reserved 2e GET_CUR is a zero-length packet", xu_get(0x2e00, 4), {}, 0, {}, 0},
        {"block 2f", xu_set(0x2f00, 16), le32s({1, 2, 3, 4}), 0, {}, 0},
        {"block 2f GET_CUR", xu_get(0x2f00, 16), {}, 0, le32s({1, 2, 3, 4}), 16},
        {"word 32", xu_set(0x3200, 4), le32s({8}), 0, {}, 0},
        {"word 32 GET_CUR", xu_get(0x3200, 4), {}, 0, le32s({8}), 4},
        {"block 33", xu_set(0x3300, 16), le32s({99, 5, 6, 7}), 0, {}, 0},
        {"block 33 GET_CUR", xu_get(0x3300, 16), {}, 0, le32s({0, 5, 6, 7}), 16},
        {"AGC 200", xu_set(0x3400, 4), le32s({200}), 0, {}, 0},
        {"AGC GET_CUR", xu_get(0x3400, 4), {}, 0, le32s({127}), 4},
        {"interface state", xu_set(0x3900, 4), {2, 7, 7, 7}, 0, {}, 0},
        {"interface state GET_CUR", xu_get(0x3900, 4), {}, 0, le32s({2}), 4},
        {"interface state back", xu_set(0x3900, 4), zero4, 0, {}, 0},
        {"clock 2031-04-05 06:07:08", xu_set(0x3b00, 8), {5, 4, 131, 0, 8, 7, 6, 0}, 0, {}, 0},
        {"clock GET_CUR", xu_get(0x3b00, 8), {}, 0, {}, 8},
        {"clock GET_CUR for 12 bytes carries the system time", xu_get(0x3b00, 12), {}, 0, {}, 12},
        {"command 3d", xu_set(0x3d00, 20), le32s({0x55, 0, 0, 0, 0}), 0, {}, 0},
        {"command 3d GET_CUR", xu_get(0x3d00, 20), {}, 0, le32s({0x55, 0xffffffff, 0, 0, 0}), 20},
        {"command 3d of 4 bytes", xu_set(0x3d00, 4), le32s({0x66}), 0, {}, 0},
        {"command 3d refused", xu_get(0x3d00, 8), {}, 0, le32s({0, 0xfffffffe}), 8},
        {"counter", xu_get(0x3e00, 4), {}, 0, {}, 4},
        {"counter cleared by the read", xu_get(0x3e00, 4), {}, 0, zero4, 4},
        {"audio stream word", xu_set(0x3f00, 4), le32s({0xabc}), 0, {}, 0},
        {"audio stream word GET_CUR", xu_get(0x3f00, 4), {}, 0, le32s({0xabc}), 4},
        {"block 41", xu_set(0x4100, 20), {1, 0, 0, 0, 2, 3, 9, 9, 4, 0, 0, 0, 5, 0, 0, 0, 9, 9, 9, 9}, 0, {}, 0},
        {"block 41 GET_CUR", xu_get(0x4100, 20), {}, 0, {1, 0, 0, 0, 2, 3, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, 20},
        {"block 42 SET_CUR", xu_set(0x4200, 20), std::vector<uint8_t>(20), 0, {}, 0},
        {"block 42 GET_CUR", xu_get(0x4200, 20), {}, 0, {}, 20},
        {"diagnostics device 0", xu_set(0x4300, 32), le32s({0, 1, 2, 3, 4, 5, 6, 7}), 0, {}, 0},
        {"diagnostics unchanged", xu_get(0x4300, 32), {}, 0, std::vector<uint8_t>(32), 32},
        {"diagnostics device 3", xu_set(0x4300, 32), le32s({3, 1, 5, 6, 7, 8, 9, 10}), 0, {}, 0},
        {"diagnostics GET_CUR", xu_get(0x4300, 32), {}, 0, le32s({3, 0, 5, 6, 7, 8, 9, 10}), 32},
        {"video system 5", xu_set(0x4400, 4), le32s({5}), 0, {}, 0},
        {"video system GET_CUR", xu_get(0x4400, 4), {}, 0, le32s({1}), 4},
        {"video system of 2 bytes", xu_set(0x4400, 2), {1, 0}, 0, {}, 0},
        {"video system back to 0", xu_get(0x4400, 4), {}, 0, zero4, 4},
        {"word 45", xu_set(0x4500, 4), le32s({45}), 0, {}, 0},
        {"word 45 of 8 bytes stores nothing", xu_set(0x4500, 8), le32s({1, 1}), 0, {}, 0},
        {"word 45 GET_CUR", xu_get(0x4500, 4), {}, 0, le32s({45}), 4},
        {"byte 46", xu_set(0x4600, 4), le32s({0x1ff}), 0, {}, 0},
        {"byte 46 GET_CUR", xu_get(0x4600, 4), {}, 0, le32s({0xff}), 4},
        {"CFA noise filter", xu_set(0x4700, 10), cfa, 0, {}, 0},
        {"CFA noise filter GET_CUR", xu_get(0x4700, 10), {}, 0, cfa, 10},
        {"switch 48 5", xu_set(0x4800, 4), le32s({5}), 0, {}, 0},
        {"switch 48 GET_CUR", xu_get(0x4800, 4), {}, 0, le32s({1}), 4},
        {"word 49", xu_set(0x4900, 4), le32s({49}), 0, {}, 0},
        {"word 49 of 2 bytes stores nothing", xu_set(0x4900, 2), {1, 1}, 0, {}, 0},
        {"word 49 GET_CUR", xu_get(0x4900, 4), {}, 0, le32s({49}), 4},
        {"block 4a", xu_set(0x4a00, 16), le32s({4, 3, 2, 1}), 0, {}, 0},
        {"block 4a GET_CUR", xu_get(0x4a00, 16), {}, 0, le32s({4, 3, 2, 1}), 16},
        {"block 4a of 12 stores nothing", xu_set(0x4a00, 12), le32s({7, 7, 7}), 0, {}, 0},
        {"block 4a unchanged", xu_get(0x4a00, 16), {}, 0, le32s({4, 3, 2, 1}), 16},
        {"job 4b of 4 bytes", xu_set(0x4b00, 4), le32s({1}), 0, {}, 0},
        {"job 4b length error", xu_get(0x4b00, 4), {}, 0, le32s({0xfffffffe}), 4},
        {"job 4b code 7", xu_set(0x4b00, 8), le32s({7, 0}), 0, {}, 0},
        {"job 4b code refused", xu_get(0x4b00, 4), {}, 0, le32s({uint32_t(-21)}), 4},
        {"job 51 argument 2", xu_set(0x5100, 4), le32s({2}), 0, {}, 0},
        {"job 51 running", xu_get(0x5100, 4), {}, 0, le32s({0xffffffff}), 4},
        {"job 51 argument 4", xu_set(0x5100, 4), le32s({4}), 0, {}, 0},
        {"job 51 refused", xu_get(0x5100, 4), {}, 0, le32s({0xfffffffe}), 4},
        {"reserved 52 SET_CUR answers nothing", xu_set(0x5200, 4), zero4, STALL, {}, 0},
        {"reserved 52 GET_CUR", xu_get(0x5200, 4), {}, 0, {0}, 1},
        {"reserved 53 GET_CUR sends no stale bytes", xu_get(0x5300, 4), {}, 0, {0, 0, 0}, 3},
        {"reserved 55 GET_CUR", xu_get(0x5500, 4), {}, 0, {0}, 1},
        {"reserved 56 SET_CUR", xu_set(0x5600, 4), zero4, 0, {}, 0},
        {"reserved 58 GET_CUR", xu_get(0x5800, 4), {}, STALL, {}, 0},
        {"video stream word 9", xu_set(0x5900, 4), le32s({9}), 0, {}, 0},
        {"video stream word GET_CUR", xu_get(0x5900, 4), {}, 0, le32s({9}), 4},
        {"video stream word of 2 bytes", xu_set(0x5900, 2), {1, 0}, 0, {}, 0},
        {"preview", xu_set(0x0600, 0), {}, 0, {}, 0},
        {"stream start", xu_set(0x0700, 0), {}, 0, {}, 0},
        {"stream stop GET_CUR is a zero-length packet", xu_get(0x0800, 4), {}, 0, {}, 0},
        {"reboot", xu_set(0x0500, 0), {}, 0, {}, 0},
        {"a SET_CUR after every selector", xu_set(0x0900, 4), le32s({1}), 0, {}, 0},
    };
    uavc_state_t state{};
    const auto r = run_vendor_table(cases, [&] { state = uavc_state(); });
    // The clock row sent 5, 4, 131 and then 8, 7, 6: day, month and years since 1900, then
    // seconds, minutes and hours. 131 + 1900 gives 2031, and the record keeps the fields from the
    // year down to the second.
    EXPECT_EQ(state.clock_record[0], 2031u);
    EXPECT_EQ(state.clock_record[1], 4u);
    EXPECT_EQ(state.clock_record[2], 5u);
    EXPECT_EQ(state.clock_record[3], 6u);
    EXPECT_EQ(state.clock_record[4], 7u);
    EXPECT_EQ(state.clock_record[5], 8u);
    EXPECT_EQ(state.osd_enable, 0u) << "a wrong length leaves the switch off";
    EXPECT_EQ(state.video_system, 0);
    // Argument 2 was accepted; the later 4 was refused with -2 and must not replace it.
    EXPECT_EQ(state.job51_arg, 2u);
    EXPECT_EQ(state.video_stream_word, 9u);
    EXPECT_EQ(state.iface_state, 0);
    for (const hmsg_t m : {hmsg_t(0xf1000000), hmsg_t(0xf1000001), hmsg_t(0xf1000003), hmsg_t(0xf1000004),
                           hmsg_t(0xf1000005), UAVC_MSG_STREAM_START, UAVC_MSG_STREAM_STOP, hmsg_t(0xf1000009),
                           hmsg_t(0xf100000a), hmsg_t(0xf100000c), hmsg_t(0xf100000d), hmsg_t(0xf1000010),
                           hmsg_t(0xf1000011), hmsg_t(0xf1000013), hmsg_t(0xf1000014), hmsg_t(0xf1000017),
                           hmsg_t(0xf1000018), hmsg_t(0xf100001a), hmsg_t(0xf1000021), hmsg_t(0xf1000023),
                           hmsg_t(0xf1000024), hmsg_t(0xf1000027), hmsg_t(0xf1000028), hmsg_t(0xf100002b),
                           hmsg_t(0xf100002c), hmsg_t(0xf100002d), hmsg_t(0xf100002e), hmsg_t(0xf100002f),
                           hmsg_t(0xf1000034), hmsg_t(0xf1000038), hmsg_t(0xf1000039)}) {
        EXPECT_TRUE(usb_rig::posted(r, m)) << std::hex << m;
    }
    EXPECT_FALSE(usb_rig::posted(r, 0xf1000020)) << "the OSD was never switched on";
    // Both 4b rows were bad, one in its length and one in its code 7, so neither may start a job.
    EXPECT_FALSE(usb_rig::posted(r, 0xf1000035)) << "no job 4b was accepted";
    for (const char* line : {"set bit rate = 5000, quality to 3", "[UAVC] xu_osd(): length(2) must be 4.",
                             "[Error] xu_nand_prog(): unsupported.", "[UAVC] xu_cc_matrix(): not supported.",
                             "[Warning] audio input volume(100) > 64, set to 64.",
                             "[Warning] audio out volume(99) > 64, set to 64.",
                             "[UAVC] Incorrect setting - default contrast", "[UAVC] agc value(200) > 127, set to 127.",
                             "[UAVC] system diagnostics.diag_device(0) should not be 0.",
                             "[Warning] video system(5) > 1, set to 1.", "[UAVC] Set CFA Noise Filter.",
                             "[UAVC] [Error] xu_video_control(): length 2 != 4.", "[UAVC] boot dsp - enable preview"}) {
        EXPECT_TRUE(usb_rig::has_line(r, line)) << line;
    }
}

} // namespace

namespace {

// One start option and how the device must look to the host when started with it. The empty option
// gives the plain webcam, whose class byte is 0 and which starts no stream.
struct personality_case {
    const char* option;
    bool full_speed;
    uint16_t pid;
    size_t config_len;
    const char* product;
    uint8_t device_class;
    bool streams; // SET_INTERFACE 1 on interface 1 starts a stream
};

// A string descriptor is a length byte and a type byte followed by 16-bit characters, low byte
// first. The low bytes alone are kept, which is enough for ASCII, and the bound i + 1 skips a half
// character at the end. The name WebCam arrives as 14 bytes and gives 6 characters.
std::string ascii_of(const std::vector<uint8_t>& d)
{
    std::string s;
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        s += char(d[i]);
    return s;
}

// Lengths a host may put in any request, played to every unit and selector: a GET_CUR is stalled
// or answered with at most what was asked and at most the 2048-byte area; a SET_CUR whose data
// stage is longer than that area is stalled; the control pipe answers the probe afterwards.
TEST(uavc, every_unit_and_selector_takes_any_length_safely)
{
    // 0 and 1 are the short end, 2049 is one byte more than the 2048-byte area, and 0xffff is the
    // largest length the 16-bit field can hold.
    constexpr uint16_t LENGTHS[] = {0, 1, 2049, 4096, 0xffff};
    // selectors is a count starting from selector 0, so 0x20 plays 0 to 0x1f, selectors without a
    // control included.
    struct unit_t {
        uint16_t index; // entity << 8 | interface
        uint8_t selectors;
    };
    // The input terminal, processing unit, audio feature unit, the extension units, the vendor
    // unit, the control interface itself and an entity no unit has.
    constexpr unit_t UNITS[] = {{0x0100, 0x20}, {0x0500, 0x20}, {0x0900, 0x20}, {0x0a00, 0x20},
                                {0xf000, 0x60}, {0x0000, 0x20}, {0x3000, 0x08}};
    struct answer_t {
        uint16_t index, length;
        uint8_t request, selector;
        int rc;
        size_t got;
    };
    std::vector<answer_t> answers;
    // -9 is not the 0 that is expected, so a run that doesn't get to the final request fails.
    int probe_rc = -9;
    std::vector<uint8_t> probe;
    usb_rig::run(
        false,
        start_video_class,
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            for (const unit_t& u : UNITS)
                for (unsigned sel = 0; sel < u.selectors; ++sel)
                    for (const uint16_t len : LENGTHS)
                        for (const uint8_t req : {UVC_GET_CUR, UVC_SET_CUR}) {
                            // A read starts with an empty vector; a write offers len bytes, all
                            // zero, so the 0xffff case comes with a full 65535-byte data stage.
                            const bool in = req == UVC_GET_CUR;
                            std::vector<uint8_t> d(in ? 0 : len);
                            const int rc = pc.host.control(
                                setup(in ? 0xa1 : 0x21, req, uint16_t(sel << 8), u.index, len), d);
                            // For a write the size of d says nothing about an answer, so 0 is
                            // noted instead.
                            answers.push_back({u.index, len, req, uint8_t(sel), rc, in ? d.size() : 0});
                        }
            probe.clear();
            // The same pipe has taken 2640 requests by now; a normal answer of 26 bytes shows that
            // none of them left it stuck.
            probe_rc = pc.host.control(setup(0xa1, UVC_GET_CUR, PROBE, STREAMING, UVC_PROBE_LEN), probe);
        },
        [] { uavc_class_stop(); });
    // Five units with 32 selectors, one with 96 and one with 8 make 264, times five lengths and
    // two requests: 2640 answers. The exact count fails the test when the script stopped early,
    // where a loop over no answers would pass.
    size_t expected = 0;
    for (const unit_t& u : UNITS)
        expected += size_t(u.selectors) * std::size(LENGTHS) * 2;
    ASSERT_EQ(answers.size(), expected);
    for (const answer_t& a : answers) {
        SCOPED_TRACE(testing::Message() << "index 0x" << std::hex << a.index << " selector 0x" << unsigned(a.selector)
                                        << " request 0x" << unsigned(a.request) << std::dec << " length " << a.length);
        // Refusing is allowed and so is accepting; another status is not, because it would mean
        // the request ended without a proper reply from the device.
        EXPECT_TRUE(a.rc == 0 || a.rc == STALL) << a.rc;
        if (a.request == UVC_GET_CUR) {
            // Both limits are needed: the first binds for a short request, the second for the
            // lengths above 2048, where the device must answer less than asked.
            EXPECT_LE(a.got, a.length);
            EXPECT_LE(a.got, 2048u);
        } else if (a.length > 2048) {
            EXPECT_EQ(a.rc, STALL) << "a data stage past the area";
        }
    }
    EXPECT_EQ(probe_rc, 0);
    EXPECT_EQ(probe.size(), size_t(UVC_PROBE_LEN));
}

TEST(uavc, each_personality_enumerates_with_its_set)
{
    const personality_case cases[] = {
        {"uvc", true, 0x0011, UVC_FS_CONFIG_LEN, "UVC 1.0 Device", 0xef, true},
        {"uac", false, 0x0013, UAC_CONFIG_LEN, "UAC 1.0 Device", 0xef, true},
        {"", false, 0x0008, 41, "WebCam", 0x00, false},
    };
    for (const personality_case& c : cases) {
        SCOPED_TRACE(c.option);
        // What the host script fills is declared inside the loop, so one personality's values
        // can't stand in for the next one's.
        sim::usb_device_info info;
        std::string product;
        int set_if = 1;
        uint8_t iface_state = 0, video_on = 0, audio_on = 0;
        const auto r = usb_rig::run(
            c.full_speed,
            [&] {
                uavc_class_reset();
                uavc_select_by_option(c.option);
                ASSERT_EQ(usbclass_start(7), 0);
            },
            [&](pc_t& pc) {
                if (!pc.attach())
                    return;
                info = pc.info;
                std::vector<uint8_t> d;
                // GET_DESCRIPTOR (6) for a string: value 0x0302 is type 3, index 2, and 0x0409 is
                // US English. 255 is the most a descriptor's length byte can state, so one request
                // is enough for the whole string.
                pc.check(pc.host.control(setup(0x80, 6, 0x0302, 0x0409, 255), d), "product string");
                product = ascii_of(d);
                std::vector<uint8_t> none;
                set_if = pc.host.control(setup(0x01, 11, 1, 1, 0), none);
                pc.host.at_machine([&] {
                    iface_state = uavc_state().iface_state;
                    video_on = uint8_t(uavc_is_video_stream_on());
                    audio_on = uint8_t(uavc_is_audio_stream_on());
                });
            },
            [] { uavc_class_stop(); });
        ASSERT_EQ(info.device.size(), 18u);
        EXPECT_EQ(info.device[10] | info.device[11] << 8, c.pid);
        EXPECT_EQ(info.device[4], c.device_class);
        EXPECT_EQ(info.config.size(), c.config_len);
        EXPECT_EQ(product, c.product);
        if (c.streams) {
            EXPECT_EQ(set_if, 0);
            EXPECT_TRUE(usb_rig::posted(r, UAVC_MSG_STREAM_START));
            // The interface state tells which kind of stream runs, 2 for video and 3 for audio,
            // and the two flags must agree with it: exactly one of them is set.
            EXPECT_EQ(iface_state, c.pid == 0x0011 ? 2 : 3);
            EXPECT_EQ(video_on, c.pid == 0x0011);
            EXPECT_EQ(audio_on, c.pid == 0x0013);
        } else {
            // The status of the SET_INTERFACE request is left open here; what counts is that no
            // start message was posted and that video stayed off.
            EXPECT_FALSE(usb_rig::posted(r, UAVC_MSG_STREAM_START));
            EXPECT_EQ(video_on, 0);
        }
        EXPECT_TRUE(usb_rig::posted(r, UAVC_MSG_CONTROL_READY));
    }
}

} // namespace

namespace {

// The transmit path of the vendor bulk webcam: a frame the host does not take times out and is
// counted. The receive path: what the host sends on the bulk OUT endpoint arrives with its
// length; only a receive that got all it asked for counts as complete. (Each transfer stays
// within one packet of the endpoint.)
TEST(uavc, a_frame_the_host_does_not_take_times_out)
{
    int first = 0, second = 0;
    uint32_t timeouts = 0;
    // The seed makes two transfers of the same length differ, so receiving the first one twice
    // would be noticed.
    auto pattern = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = uint8_t(i * 3 + seed);
        return v;
    };
    struct rx_t {
        int rc;
        uint32_t length;
        std::vector<uint8_t> bytes;
    };
    std::vector<rx_t> rx;
    const auto r = usb_rig::run(
        false,
        [&] {
            uavc_class_reset();
            // With the proprietary personality, pipe 3 sends to the host and pipe 2 receives from
            // it.
            uavc_select_proprietary();
            ASSERT_EQ(usbclass_start(7), 0);
            // Configured: the class manager has started the webcam's class driver.
            usb_rig::wait_for_pc([] { return usb_class_mgr_state(0) == USB_CLASS_RUNNING; });
            void* raw = nullptr;
            void* buf = nullptr;
            // buf is the aligned address to use for the transfers and raw the one to give back:
            // the release at the end takes raw, not buf.
            ASSERT_EQ(get_align_buf(&buf, &raw, 1000, 32, 0), 0);
            // The host script contains no read from the camera, so both sends must give up and
            // return -1. They go before the receives, and the counter is read once both have
            // failed.
            first = uavc_tx(3, static_cast<uint8_t*>(buf), 1000, nullptr, 20);
            second = uavc_tx_pipe3(static_cast<uint8_t*>(buf), 1000);
            timeouts = uavc_state().tx_timeouts;
            auto* in = static_cast<uint8_t*>(buf);
            const uint32_t n = uavc_rx_pipe2(in, 512);
            // uavc_rx_pipe2() returns the length alone, so the row gets 0 as its status. The copy
            // is limited to the buffer's 1000 bytes in case the length is wrong; the check on the
            // length then reports it.
            rx.push_back({0, n, std::vector<uint8_t>(in, in + std::min<uint32_t>(n, 1000))});
            // The same call twice with different outcomes: asking for 40 and getting 40 returns 0,
            // asking for 512 and getting 30 returns -1, although the 30 bytes and their length are
            // delivered.
            for (const uint32_t ask : {40u, 512u}) {
                // A value that no transfer here can have, to show that uavc_rx() writes the length
                // also when it returns -1.
                uint32_t got = 0xdead;
                const int rc = uavc_rx(2, in, ask, &got);
                rx.push_back({rc, got, std::vector<uint8_t>(in, in + std::min<uint32_t>(got, 1000))});
            }
            rel_align_buf(raw, 0);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            // The three sends pair up with the three receives in order, so neither list can change
            // alone.
            for (const auto& [size, seed] : {std::pair<size_t, uint8_t>{40, 1}, {40, 2}, {30, 3}})
                pc.check(pc.host.bulk_out(0x01, pattern(size, seed), false), "bulk out");
        },
        [] { uavc_class_stop(); });
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(timeouts, 2u);
    EXPECT_TRUE(usb_rig::has_line(r, "uavc_tx : timeout(1)."));
    EXPECT_TRUE(usb_rig::has_line(r, "uavc_tx : timeout(2)."));
    ASSERT_EQ(rx.size(), 3u);
    // The first receive asked for 512 bytes and ended with the 40-byte packet, since a packet
    // shorter than the endpoint's size ends a bulk transfer.
    EXPECT_EQ(rx[0].length, 40u);
    EXPECT_EQ(rx[0].bytes, pattern(40, 1));
    EXPECT_EQ(rx[1].rc, 0);
    EXPECT_EQ(rx[1].length, 40u);
    EXPECT_EQ(rx[1].bytes, pattern(40, 2));
    EXPECT_EQ(rx[2].rc, -1) << "a short receive is not complete";
    EXPECT_EQ(rx[2].length, 30u);
    EXPECT_EQ(rx[2].bytes, pattern(30, 3));
}

// The video-class stream through the webcam's transmit path: the middleware's stream, given the
// webcam's table at class start, cuts each frame into payloads that leave pipe 7 one packet each
// (a frame past the sixteen packets one arming moves included), and a transfer of no bytes is a
// zero-length packet.
TEST(uavc, payloads_leave_the_stream_endpoint_one_packet_each)
{
    // A payload is a 6-byte header and up to 506 bytes of picture, 512 together.
    constexpr uint32_t PIECE = 506;
    // 10020, 1012 and 100 bytes give 20, 2 and 1 payloads: a long frame with a last piece of 406
    // bytes, one that divides evenly and so must not be followed by an empty payload, and one
    // smaller than a payload.
    const std::vector<uint32_t> frames = {20 * PIECE - 100, 2 * PIECE, 100};
    std::vector<int> writes;
    int empty_rc = -9;
    // Starts at 1 so that the 0 expected later must have been written by the call.
    uint32_t empty_actual = 1;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<size_t> sizes; // the packets expected: a header and up to 506 bytes each, then none
    for (uint32_t size : frames)
        for (uint32_t off = 0; off < size; off += PIECE)
            sizes.push_back(6 + std::min(PIECE, size - off));
    // The last entry is for the transfer without bytes, which makes 24 packets in total.
    sizes.push_back(0);
    const auto r = usb_rig::run(
        false,
        [&] {
            // The registry is emptied and filled again so that the test doesn't depend on what
            // earlier tests registered. This comes before the class start, which is where the
            // stream gets the webcam's table.
            mw_registry_clear();
            mw_stream_register_all();
            uavc_class_reset();
            uvc_stream_params_reset();
            uavc_select_by_option("uvc");
            uavc_state_init(); // streams stopped until the host's SET_INTERFACE
            ASSERT_EQ(usbclass_start(7), 0);
            // Frames written before the host has chosen the alternate setting would have nobody to
            // take them, so the camera waits for the stream to be on.
            usb_rig::wait_for_pc([] { return uavc_is_video_stream_on() == 1; });
            const mw_stream_ops_t& ops = mw_stream_pccam_ops;
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            ASSERT_EQ(ops.open(ctx, nullptr, nullptr), 0);
            for (uint32_t size : frames) {
                std::vector<uint8_t> frame(size);
                // The size is part of the pattern, so the frames differ from one another and a
                // piece from the wrong frame is found. The check at the end builds the same bytes
                // again.
                for (uint32_t i = 0; i < size; ++i)
                    frame[i] = uint8_t(i * 7 + size);
                const mw_arg_t rec[7] = {PCCAM_MJPEG, 0, 9000, 0, 0, 0, 0};
                ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, reinterpret_cast<mw_arg_t>(rec));
                writes.push_back(ops.write(ctx, int32_t(size), frame.data()));
            }
            ops.close(ctx);
            mw_stream_ctx_free(ctx);
            void* raw = nullptr;
            void* buf = nullptr;
            ASSERT_EQ(get_align_buf(&buf, &raw, 64, 32, 0), 0);
            // A transfer of 0 bytes still needs a packet on the wire, which the host reads as the
            // last, empty entry.
            empty_rc = uavc_tx(7, static_cast<uint8_t*>(buf), 0, &empty_actual, 0);
            rel_align_buf(raw, 0);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            std::vector<uint8_t> none;
            if (!pc.check(pc.host.control(setup(0x01, 11, 1, 1, 0), none), "stream on"))
                return;
            // Bulk reads of the isochronous endpoint, each asking for exactly the packet expected,
            // so a longer packet fails it and a shorter one runs into the next.
            for (size_t i = 0; i < sizes.size(); ++i) {
                std::vector<uint8_t> d;
                if (!pc.check(pc.host.bulk_in(0x83, d, sizes[i]), "packet " + std::to_string(i)))
                    return;
                packets.push_back(d);
            }
        },
        [] { uavc_class_stop(); });
    if (::testing::Test::HasFailure() || getenv("UAVC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    // A frame that went answers its size, as the muxer checks it.
    EXPECT_EQ(writes, std::vector<int>(frames.begin(), frames.end()));
    EXPECT_EQ(empty_rc, 0);
    EXPECT_EQ(empty_actual, 0u);
    // The loops below index packets by a running position, so the number has to be right before
    // they start.
    ASSERT_EQ(packets.size(), sizes.size());
    size_t at = 0;
    // 0xff stands for no frame so far, as the id itself is 0 or 1; the first frame therefore has
    // nothing to differ from.
    uint8_t fid = 0xff;
    for (uint32_t size : frames) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> image;
        const uint32_t pieces = (size + PIECE - 1) / PIECE;
        // p counts within the frame and decides which payload is the last; at runs on through the
        // frames and ends on the empty packet.
        for (uint32_t p = 0; p < pieces; ++p, ++at) {
            const std::vector<uint8_t>& pk = packets[at];
            const uint32_t n = std::min(PIECE, size - p * PIECE);
            ASSERT_EQ(pk.size(), 6 + n) << "payload " << p;
            EXPECT_EQ(pk[0], 6);
            // Bit 1 of the second header byte marks the end of a frame, and bit 0 is the frame id.
            EXPECT_EQ(pk[1] & 0x02, p + 1 == pieces ? 2 : 0) << "end of frame on the last payload only";
            if (p == 0 && fid != 0xff) {
                EXPECT_NE(pk[1] & 0x01, fid) << "the frame id flips per frame";
            }
            fid = pk[1] & 0x01;
            image.insert(image.end(), pk.begin() + 6, pk.end());
        }
        std::vector<uint8_t> expect(size);
        for (uint32_t i = 0; i < size; ++i)
            expect[i] = uint8_t(i * 7 + size);
        EXPECT_EQ(image, expect);
    }
    EXPECT_TRUE(packets[at].empty()) << "the empty transfer is a zero-length packet";
}

// The video-class stream as a PC receives it: the host commits motion JPEG at 320x240 and quality
// 40, and the camera's side answers the stream's start as the PC-camera recording does, with the
// DSP model's pictures at the committed size and quality. They arrive as isochronous packets, one
// a microframe, at the packet size of the alternate setting the host chose; the pictures put back
// together from the payloads (the frame id flipping per picture, end of frame on the last) are the
// model's, and decode cleanly with ffmpeg at that size and quality.
TEST(uavc, a_motion_jpeg_stream_reaches_the_host_isochronously_and_decodes)
{
    constexpr uint32_t PIECE = 506;
    std::vector<std::vector<uint8_t>> pictures;
    // The camera's side sets this once the pictures are made, and the host's side reads them only
    // after seeing it, so it orders the two sides' use of the vector as well as giving the signal.
    std::atomic<bool> coded{false};
    std::vector<int> writes;
    std::vector<std::vector<uint8_t>> packets;
    size_t payloads = 0;
    int rc = -9;
    const auto r = usb_rig::run(
        false,
        [&] {
            mw_registry_clear();
            mw_stream_register_all();
            uavc_class_reset();
            uvc_stream_params_reset();
            uavc_select_by_option("uvc");
            uavc_state_init();
            ASSERT_EQ(usbclass_start(7), 0);
            usb_rig::wait_for_pc([] { return uavc_is_video_stream_on() == 1; });
            // Size index 0 is 640x480; the commit of frame 1 stored 7, so the pictures are
            // 320x240. Taking size and quality from the record, not from constants, makes the
            // final check cover the commit's whole path.
            const bool vga = uavc_state().mjpeg_size == 0;
            pictures = sim::mjpeg_of(sim::road_pictures(vga ? 640 : 320, vga ? 480 : 240, 3),
                                     int(uavc_state().mjpeg_quality));
            // Set before the first write, because the host needs the pictures to know how many
            // packets to ask for.
            coded = true;
            const mw_stream_ops_t& ops = mw_stream_pccam_ops;
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            ASSERT_EQ(ops.open(ctx, nullptr, nullptr), 0);
            for (const auto& p : pictures) {
                const mw_arg_t rec[7] = {PCCAM_MJPEG, 0, 9000, 0, 0, 0, 0};
                ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, reinterpret_cast<mw_arg_t>(rec));
                // A copy is sent, since the host's script may be reading the pictures' sizes at
                // the same time and the checks compare them later.
                std::vector<uint8_t> frame = p;
                writes.push_back(ops.write(ctx, int32_t(frame.size()), frame.data()));
            }
            ops.close(ctx);
            mw_stream_ctx_free(ctx);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            // The commit carries the same block as the probe. Both apply it, but the size and
            // encode type reach the settings record with the commit, so it has to come before the
            // stream is switched on: the camera's side reads the record right after that. 4000
            // becomes quality 40.
            for (const uint16_t selector : {PROBE, COMMIT}) {
                std::vector<uint8_t> b = block(1, 1, 333333, 4000);
                if (!pc.check(pc.host.control(setup(0x21, UVC_SET_CUR, selector, STREAMING, 26), b), "probe and commit"))
                    return;
            }
            std::vector<uint8_t> none;
            if (!pc.check(pc.host.control(setup(0x01, 11, 1, 1, 0), none), "stream on") ||
                !pc.check(pc.host.until([&] { return coded.load(); }), "pictures"))
                return;
            // The number of payloads follows from the sizes, each rounded up to whole pieces of
            // 506 bytes; iso_in() is then given that number.
            for (const auto& p : pictures)
                payloads += (p.size() + PIECE - 1) / PIECE;
            rc = pc.host.iso_in(0x83, packets, payloads, 100000);
        },
        [] { uavc_class_stop(); });
    if (::testing::Test::HasFailure() || getenv("UAVC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    ASSERT_EQ(pictures.size(), 3u);
    std::vector<int> sizes;
    for (const auto& p : pictures)
        sizes.push_back(int(p.size()));
    EXPECT_EQ(writes, sizes) << "each picture that went answers its size";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(packets.size(), payloads);
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> image;
    int fid = -1;
    for (const auto& pk : packets) {
        // The header's first two bytes are read next, so a packet without them has to end the
        // test.
        ASSERT_GE(pk.size(), 2u);
        ASSERT_EQ(pk[0], 6) << "header length";
        // An empty image means that this payload opens a picture; fid is still -1 for the very
        // first.
        if (image.empty() && fid >= 0) {
            EXPECT_NE(pk[1] & 1, fid) << "the frame id flips per picture";
        }
        fid = pk[1] & 1;
        image.insert(image.end(), pk.begin() + pk[0], pk.end());
        // The end-of-frame bit alone closes a picture, without help from the known sizes, which is
        // how a host has to do it.
        if (pk[1] & 0x02) {
            got.push_back(image);
            image.clear();
        }
    }
    EXPECT_TRUE(image.empty()) << "the last payload ends its picture";
    // Byte equality comes first and is fatal, so the files written below are known to be the
    // model's pictures.
    ASSERT_EQ(got, pictures);
    test_support::temp_dir dir("uavc_mjpeg");
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string file = (dir / ("frame" + std::to_string(i) + ".jpg")).string();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got[i].data()), long(got[i].size()));
        // With -v error ffmpeg prints nothing for a picture it decodes without complaint; 2>&1
        // brings what it does print into the output that is compared with the empty text.
        const camtest::command_result d =
            camtest::run("ffmpeg -v error -i " + camtest::quoted(file) + " -f null - 2>&1");
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.out, "") << file;
        // identify estimates the quality from the picture's quantisation tables, so 40 here means
        // the committed 4000 went all the way into the coded data.
        const camtest::command_result q = camtest::run("identify -format '%w %h %Q' " + camtest::quoted(file));
        EXPECT_EQ(q.out, "320 240 40") << "the committed size and quality";
    }
}

} // namespace
