// The CEC message builders on the machine's CEC line: each builder's frame as it goes on the wire
// against the frame the CEC standard defines for that message, and exchanges with a television in
// which the television's reply reaches the message handler and changes the device's state.
#include "src/peripheral/cec/cec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace cec_test {

using bytes = std::vector<uint8_t>;

sim::hdmi_model& tx() { return sim::harness_soc().hdmi(); }
std::vector<bytes> sent() { return tx().cec_sent_take(); }

// The camera with its HDMI driver started and the built-in television (physical address
// 1.0.0.0, logical address 0) plugged and checked, as the display module checks it: the camera
// claims recording device 1.
template <typename F>
void with_tv(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        gpio_init();
        idc_init();
        vout_init();
        sim::board pcb(sim::harness_soc());
        aucodec_create_adda_flag();
        hdmi_drv_init();
        tx().plug(bytes(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
        dly_tsk(1200);
        ASSERT_EQ(hdmi_dev_check(0), 0);
        dly_tsk(1500);
        ASSERT_EQ(cec_state().own_la, 1);
        sent();
        body();
    });
}

void tv_says(bytes body, uint8_t to = 1)
{
    body.insert(body.begin(), uint8_t(0x00 | to));
    tx().cec_peer_send(body);
    // Room for the frame on the wire, the task's handling and a reply of up to 16 bytes.
    dly_tsk(1000);
}

bool logged(const std::string& text)
{
    const auto log = core_log_tail(400);
    return std::find(log.begin(), log.end(), text) != log.end();
}

// What each builder sends, written from the CEC standard's message definitions: header
// (initiator 1, the camera, and the destination: 0 the television, F broadcast), opcode,
// operands. The camera's physical address is 1.0.0.0; its peer is the television.
struct frame_case {
    const char* message;
    int (*send)();
    bytes frame;
};
const frame_case FRAMES[] = {
    {"<Image View On>", [] { return cec_msg_image_view_on(1); }, {0x10, 0x04}},
    {"<Active Source> [1.0.0.0]", [] { return cec_msg_active_source(1); }, {0x1f, 0x82, 0x10, 0x00}},
    {"<Record TV Screen>", [] { return cec_msg_record_tv_screen(1); }, {0x10, 0x0f}},
    {"<Record Status> [recording currently selected source]", [] { return cec_msg_record_status(1, 0x01); },
     {0x10, 0x0a, 0x01}},
    {"<Report Physical Address> [1.0.0.0] [recording device]",
     [] { return cec_msg_physical_address(1, 0x1000, 1); }, {0x1f, 0x84, 0x10, 0x00, 0x01}},
    {"<Set OSD Name> \"Tavo Cam\"", [] { return cec_msg_set_osd_name(1, "Tavo Cam"); },
     {0x10, 0x47, 'T', 'a', 'v', 'o', ' ', 'C', 'a', 'm'}},
    {"<Set OSD String> [display for default time] \"Tavo OSD Test\"", [] { return cec_osd_test(); },
     {0x10, 0x64, 0x00, 'T', 'a', 'v', 'o', ' ', 'O', 'S', 'D', ' ', 'T', 'e', 's', 't'}},
    {"<Set OSD String> with a text longer than a frame holds",
     [] { return cec_set_osd_string("0123456789abcdefghij"); },
     {0x10, 0x64, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'}},
    {"<Set OSD String> short", [] { return cec_set_osd_string("Hi"); }, {0x10, 0x64, 0x00, 'H', 'i'}},
    {"<Report Power Status> [on]", [] { return cec_msg_report_power_status(1); }, {0x10, 0x90, 0x00}},
    {"<Deck Status> [stop]", [] { return cec_msg_deck(1, 0x1a); }, {0x10, 0x1b, 0x1a}},
    {"<Device Vendor ID> 54 41 56", [] { return cec_msg_device_vendor_id(1); }, {0x1f, 0x87, 0x54, 0x41, 0x56}},
    {"<Menu Status> [activated]", [] { return cec_menu(0); }, {0x10, 0x8e, 0x00}},
    {"<Menu Status> [deactivated]", [] { return cec_menu(1); }, {0x10, 0x8e, 0x01}},
    {"<Menu Status> query while deactivated", [] { return cec_msg_menu_status(1, 2); }, {0x10, 0x8e, 0x01}},
    {"<Standby> broadcast", [] { return cec_msg_standby(1); }, {0x1f, 0x36}},
    {"polling message to 9", [] { return cec_msg_poll(1, 9); }, {0x99}},
};

TEST(cec_builders, frames_are_the_standard_messages)
{
    with_tv([] {
        for (const frame_case& c : FRAMES) {
            c.send();
            EXPECT_EQ(sent(), std::vector<bytes>{c.frame}) << c.message;
        }
    });
}

TEST(cec_builders, directions_a_builder_does_not_serve_send_nothing)
{
    with_tv([] {
        char name[9] = {};
        uint8_t out = 0;
        EXPECT_EQ(cec_msg_record_on(1), -1);
        EXPECT_EQ(cec_msg_record_tv_screen(0), -1);
        EXPECT_EQ(cec_msg_set_menu_language(1), -1);
        EXPECT_EQ(cec_msg_set_osd_string(0, "x"), -1);
        EXPECT_EQ(cec_msg_give_osd_name(1, name), -1);
        EXPECT_EQ(cec_msg_give_deck_status(1, &out), -1);
        EXPECT_EQ(cec_msg_give_vendor_id(1), -1);
        EXPECT_EQ(cec_msg_menu_request(1, &out), -1);
        EXPECT_EQ(cec_msg_menu_status(0, 0), -1);
        EXPECT_EQ(cec_msg_menu_status(1, 7), -1);
        EXPECT_EQ(cec_set_osd_string(""), -1);
        EXPECT_EQ(cec_set_osd_string(nullptr), -1);
        EXPECT_TRUE(sent().empty());
    });
}

// The camera asks the television to record its screen; the television answers with Record On
// for the camera's own source; the handler starts recording and confirms with Record Status.
TEST(cec_exchange, record_tv_screen_answered_by_record_on)
{
    with_tv([] {
        ASSERT_EQ(cec_record_tv_screen(), 0);
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x0f}}));
        tv_says({0x09, 0x01});
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x0a, 0x01}}));
        const cec_state_view_t s = cec_state();
        EXPECT_TRUE(s.status & CEC_RECORDING);
        EXPECT_EQ(s.status & CEC_POWER_MASK, 2u);
        EXPECT_EQ(s.deck_info, 0x12);
        EXPECT_EQ(s.record_la, 1);
        EXPECT_TRUE(logged("CEC device is recording"));

        // Record On for a digital service: its identification is logged, status 2 answered.
        tv_says({0x09, 0x02, 0x01, 0x12, 0x34, 0x00, 0x56, 0x78, 0x9a});
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x0a, 0x02}}));
        EXPECT_TRUE(logged("Transport Stream ID = 1234"));
        EXPECT_TRUE(logged("Original Network ID = 789a"));

        // Record Off from the television ends the recording.
        tv_says({0x0b});
        EXPECT_FALSE(cec_state().status & CEC_RECORDING);
        EXPECT_EQ(cec_state().deck_info, 0x1a);
    });
}

// The television answers Get Menu Language with Set Menu Language (broadcast); the application's
// listener hands it to the language builder, which takes only the languages the camera has.
cec_listener_t language_listener = [](const cec_msg_t* msg) {
    if (msg->bytes[2] == 0x32)
        cec_msg_set_menu_language(0);
};

// The EDID went down with the plug (the HDMI check calls cec_edid_ready): a waiter returns, and the
// task still answers the television afterwards (the waiter took none of its events).
TEST(cec_exchange, a_waiter_for_the_edid_returns_and_leaves_the_task_its_events)
{
    with_tv([] {
        cec_wait_edid();
        tv_says({0x46}); // Give OSD Name
        const auto out = sent();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()[1], 0x47); // Set OSD Name back
    });
}

TEST(cec_exchange, menu_language_from_the_television)
{
    with_tv([] {
        ASSERT_EQ(cec_add_listener(cec_device(), language_listener), 0);
        EXPECT_STREQ(cec_state().menu_language, "chi");
        struct tc {
            const char* lang;
            const char* kept;
        } cases[] = {{"eng", "eng"}, {"fre", "eng"}, {"jpn", "jpn"}, {"...", "jpn"}, {"rus", "rus"}};
        for (const tc& c : cases) {
            tv_says({0x32, uint8_t(c.lang[0]), uint8_t(c.lang[1]), uint8_t(c.lang[2])}, 0xf);
            EXPECT_STREQ(cec_state().menu_language, c.kept) << c.lang;
        }
        // Directly addressed, the message is not one the standard allows: dropped unread.
        tv_says({0x32, 'c', 'h', 'i'}, 1);
        EXPECT_STREQ(cec_state().menu_language, "rus");
        EXPECT_TRUE(sent().empty());
        cec_remove_listener(cec_device(), language_listener);
    });
}

// Messages the television sends that a listener reads through the receive-side builders.
struct seen_t {
    int osd_rc = -2, deck_rc = -2, menu_rc = -2, vendor_rc = -2;
    char osd[9] = {};
    uint8_t deck = 0, menu = 0;
} seen;

cec_listener_t reader = [](const cec_msg_t* msg) {
    switch (msg->bytes[2]) {
    case 0x46: seen.osd_rc = cec_msg_give_osd_name(0, seen.osd); break;
    case 0x1a: seen.deck_rc = cec_msg_give_deck_status(0, &seen.deck); break;
    case 0x8d: seen.menu_rc = cec_msg_menu_request(0, &seen.menu); break;
    case 0x8c: seen.vendor_rc = cec_msg_give_vendor_id(0); break;
    default: break;
    }
};

TEST(cec_exchange, requests_read_through_the_receive_builders)
{
    with_tv([] {
        seen = seen_t{};
        ASSERT_EQ(cec_add_listener(cec_device(), reader), 0);
        tv_says({0x46});
        tv_says({0x1a, 0x01});
        tv_says({0x8d, 0x02});
        tv_says({0x8c});
        EXPECT_EQ(seen.osd_rc, 0);
        EXPECT_STREQ(seen.osd, "Tavo Cam");
        EXPECT_EQ(seen.deck_rc, 0);
        EXPECT_EQ(seen.deck, 1);
        EXPECT_EQ(cec_state().deck_report, 1);
        EXPECT_EQ(seen.menu_rc, 0);
        EXPECT_EQ(seen.menu, 2);
        EXPECT_EQ(seen.vendor_rc, 0);
        // The handler's own answers: the OSD name and the deck status (request "on").
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x47, 'T', 'a', 'v', 'o', ' ', 'C', 'a', 'm'}, {0x10, 0x1b, 0x1a}}));
        // Deck status "on": a later stop of the deck is reported to the television that asked.
        EXPECT_EQ(cec_deck_control(3), 0);
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x1b, 0x1a}}));
        cec_remove_listener(cec_device(), reader);
    });
}

} // namespace cec_test
