// The HDMI transmitter and CEC drivers on the machine: sinks plugged into the transmitter model
// (the built-in television, generated DVI monitors), the check, formats, InfoFrames in their
// banks and audio set-up; CEC address claiming and message dispatch with peers that acknowledge,
// NACK, hold the line and send opcodes the camera does not know; and the codec's register trace.
#include "src/peripheral/hdmi/hdmi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/cec/cec.h"
#include "src/peripheral/edid/edid_gen.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace hdmi_test {

using bytes = std::vector<uint8_t>;

sim::hdmi_model& tx() { return sim::harness_soc().hdmi(); }

// Brings up what the HDMI driver rests on, then the driver, and runs the body in the same kernel
// task. The log is restarted, so the searches below see only this test's lines. No sink is plugged
// yet; the body decides when that happens.
template <typename F>
void with_hdmi(F body)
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
        body(pcb);
    });
}

// Looks for a whole line, not a part of one, among the last tail lines. A test that logs a lot has
// to pass a larger tail or its early lines drop out of the search.
bool logged(const std::string& text, int tail = 400)
{
    const auto log = core_log_tail(tail);
    return std::find(log.begin(), log.end(), text) != log.end();
}

int count_logged(const std::string& text, int tail = 400)
{
    const auto log = core_log_tail(tail);
    return int(std::count(log.begin(), log.end(), text));
}

// Plugs a sink and lets the hot-plug monitor and the CEC task see it.
void plug(const bytes& edid)
{
    tx().plug(edid);
    dly_tsk(1200);
}

// The byte sum of an InfoFrame bank: header bytes and the 28 payload bytes (checksum included).
unsigned bank_sum(uint32_t bank)
{
    const uint32_t h = tx().reg(bank);
    unsigned sum = (h & 0xff) + ((h >> 8) & 0xff) + ((h >> 16) & 0xff);
    // Each pair of words holds 7 payload bytes, 4 and then 3, the layout write_bank() produces.
    for (unsigned k = 0; k < 4; ++k) {
        const uint32_t a = tx().reg(bank + 4 + 8 * k), b = tx().reg(bank + 8 + 8 * k);
        for (unsigned i = 0; i < 4; ++i)
            sum += (a >> (8 * i)) & 0xff;
        for (unsigned i = 0; i < 3; ++i)
            sum += (b >> (8 * i)) & 0xff;
    }
    // Only the low byte matters: 0 means the checksum is right.
    return sum & 0xff;
}

TEST(hdmi, check_without_a_sink_shuts_the_transmitter_down)
{
    with_hdmi([](sim::board&) {
        EXPECT_EQ(hdmi_dev_check(0), -1);
        // The status is polled five times before the check gives up.
        EXPECT_EQ(count_logged("Status Value = 0"), 5);
        EXPECT_TRUE(logged("Hot plug detection failed"));
        EXPECT_TRUE(logged("Tavo HDMI shutdown"));
        EXPECT_EQ(hdmi_sink()->edid_status, EDID_UNKNOWN);
    });
}

TEST(hdmi, television_check_formats_infoframes_and_audio)
{
    with_hdmi([](sim::board&) {
        plug(bytes(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
        EXPECT_EQ(hdmi_dev_check(0), 0);
        EXPECT_EQ(hdmi_sink()->edid_status, EDID_OK);
        EXPECT_EQ(hdmi_sink()->cable_state, CABLE_HDMI);
        EXPECT_EQ(hdmi_status()->video_caps, 0x13ffu);
        EXPECT_TRUE(logged("Video capability = 0x000013ff"));
        // A second check does nothing until standby.
        EXPECT_EQ(hdmi_dev_check(0), -1);

        EXPECT_EQ(hdmi_op_config_mode(hdmi_dev_get_record(0), 10, 2), -1);
        EXPECT_TRUE(logged("HDMI mode = Unknown format (0x0a)"));

        // Mode 1 is 720p60, and aspect 2 selects the 16:9 picture, as the VIC and PB2 below show.
        EXPECT_EQ(hdmi_op_config_mode(hdmi_dev_get_record(0), 1, 2), 0);
        EXPECT_TRUE(logged("HDMI mode = 720p60 (0x01)"));
        // 720p60 timing: front porch 110, sync 40, back porch 220; 5/5/20 lines.
        EXPECT_EQ(tx().reg(sim::HDMI_H_TIMING), (110u << 20) | (40u << 10) | 220u);
        EXPECT_EQ(tx().reg(sim::HDMI_V_TIMING), (5u << 12) | (5u << 6) | 20u);
        EXPECT_EQ(tx().reg(sim::HDMI_H_ACTIVE), 1280u);
        EXPECT_EQ(tx().reg(sim::HDMI_V_ACTIVE), 720u);
        // Bit 0 selects HDMI rather than DVI; bit 1, the output enable, is set only by the audio
        // set-up further down.
        EXPECT_EQ(tx().reg(sim::HDMI_MODE) & 1, 1u);
        const hdmi_packet_t* avi = hdmi_stored_packet(0x82);
        ASSERT_NE(avi, nullptr);
        EXPECT_EQ(avi->pb[4], 4); // VIC 4
        EXPECT_EQ(avi->pb[2], 0xa8);

        // Set by hand because the audio set-up picks its N and CTS row from this field: row 7 with
        // 48 kHz gives the 6144 and 74250 expected below.
        hdmi_status()->audio_clock_class = 7; // 74.25 MHz
        EXPECT_EQ(hdmi_config_audio(hdmi_dev_get_record(0), 0, 48000), 0);
        EXPECT_EQ(tx().reg(0x108), 6144u);
        EXPECT_EQ(tx().reg(0x10c), 74250u);
        // The channel-status code for 48 kHz sits in the top byte.
        EXPECT_EQ(tx().reg(0x114) >> 24, 2u);
        // Allocation 0 is 2 channels, which need a single I2S pair.
        EXPECT_EQ(tx().reg(0x110) & 7, 1u);
        EXPECT_TRUE(logged("audio over sample rate = 256"));
        EXPECT_TRUE(logged("Enable TX"));
        EXPECT_EQ(tx().reg(sim::HDMI_MODE) & 2, 2u);
        // Every InfoFrame bank sums to zero with its checksum.
        for (uint32_t bank : {0x1a4u, 0x1c8u, 0x1ecu, 0x210u})
            EXPECT_EQ(bank_sum(bank), 0u) << std::hex << bank;
        // The header word reads from its low byte up: type 0x82, version 2, length 13. The audio
        // header below is type 0x84, version 1, length 10.
        EXPECT_EQ(tx().reg(0x1a4), 0x0d0282u);
        EXPECT_EQ(tx().reg(0x1ec), 0x0a0184u);
        EXPECT_EQ(tx().reg(0x130) & (3u << 6), 3u << 6) << "AVI packets on";

        // 96 kHz: warned, configured with the 96 kHz N, the channel-status code 0.
        EXPECT_EQ(hdmi_config_audio(hdmi_dev_get_record(0), 0, 96000), 0);
        EXPECT_TRUE(logged("Q3 support 32kHz, 44.1kHz, 48kHz sample freq only !"));
        EXPECT_EQ(tx().reg(0x108), 12288u);
        // The codec has no clock ratio for this rate, so the I2S set-up is skipped, while N and
        // CTS are still programmed and the call still returns 0.
        EXPECT_TRUE(logged("Unknown audio sample rate = 96000"));

        // Standby forgets the EDID result, which is what allows a later check to run again, and
        // stops the transmitter's clock.
        hdmi_dev_standby(0);
        EXPECT_EQ(hdmi_sink()->edid_status, EDID_UNKNOWN);
        EXPECT_EQ(tx().reg(sim::HDMI_CLOCK) & 1, 0u);
    });
}

// A monitor whose EDID has no extension block: the check returns -1, yet it leaves a forced format
// mask behind, so a mode can still be set.
TEST(hdmi, dvi_monitor_gets_the_forced_minimum_and_dvi_output)
{
    with_hdmi([](sim::board&) {
        edid_gen::sink m;
        m.name = "OFFICE LCD";
        m.dtds = {edid_gen::DTD_1280X1024};
        plug(edid_gen::build(m));
        EXPECT_EQ(hdmi_dev_check(0), -1);
        EXPECT_EQ(hdmi_sink()->edid_status, EDID_NO_EXTENSION);
        // 0x14 is bits 2 and 4; bit 2 is mode 2, the 480p configured below.
        EXPECT_EQ(hdmi_status()->video_caps, 0x14u);
        EXPECT_TRUE(logged("No 861B extension"));
        EXPECT_TRUE(logged("Force set video format = 0x00000014"));
        // The -2 comes with a working DVI output here, as the mode register shows; a caller must
        // not read it as no picture.
        EXPECT_EQ(hdmi_op_config_mode(hdmi_dev_get_record(0), 2, 1), -2);
        EXPECT_TRUE(logged("DVI mode = 480p (0x02)"));
        EXPECT_EQ(tx().reg(sim::HDMI_MODE), 2u) << "DVI, TMDS on";
    });
}

// Structure 8 fills the high nibble of PB5, giving 0x80, and keeps PB6 at 0 although an extension
// of 1 is passed.
TEST(hdmi, vsi_infoframe_for_3d)
{
    with_hdmi([](sim::board&) {
        hdmi_build_vsi(0x40, 8, 1);
        const hdmi_packet_t* p = hdmi_stored_packet(0x81);
        EXPECT_EQ(p->hb[2], 7);
        EXPECT_EQ(p->pb[4], 0x40);
        EXPECT_EQ(p->pb[5], 0x80);
        EXPECT_EQ(p->pb[6], 0);
        // The header bytes 0x81, 1 and 7 plus the checksum, 0xa8 in this case. The payload loop
        // then has to bring the low byte to 0.
        unsigned sum = 0x82 + 7 + p->pb[0];
        for (unsigned i = 1; i < 7; ++i)
            sum += p->pb[i];
        EXPECT_EQ(sum & 0xff, 0u);
        hdmi_packet_t junk{};
        // 0x85 has a field in the packet control register but no slot in the store, so storing it
        // is refused.
        EXPECT_EQ(hdmi_store_packet(0x85, &junk), -1);
        EXPECT_TRUE(logged("Unknow packet type"));
    });
}

// --- CEC ---

// The frames the camera sent, header first.
std::vector<bytes> sent() { return tx().cec_sent_take(); }

// Sends one frame from a peer. The header byte holds the sender in the high nibble and the
// receiver in the low one: 0 to 1 is 0x01, 0 to everyone is 0x0f. An empty body leaves just the
// header, which is a poll.
void peer_says(uint8_t from, bytes body, uint8_t to)
{
    body.insert(body.begin(), uint8_t(from << 4 | to));
    tx().cec_peer_send(body);
    // Room for the frame on the wire, the task's handling and a reply of up to 16 bytes.
    dly_tsk(1000);
}

// A television at 0, the built-in EDID (physical address 1.0.0.0), plugged and checked.
void plugged_tv()
{
    plug(bytes(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(hdmi_dev_check(0), 0);
    // Gives the CEC task time to claim an address and report it before the test looks at the
    // frames.
    dly_tsk(1500);
}

TEST(cec, claims_the_first_free_recording_address_and_reports_itself)
{
    with_hdmi([](sim::board&) {
        // An acknowledged poll means the address is taken, so 1 and 2 are refused to the camera.
        tx().cec_set_peer(1, sim::cec_answer::ack);
        tx().cec_set_peer(2, sim::cec_answer::ack);
        plugged_tv();
        const auto frames = sent();
        const std::vector<bytes> want = {{0x11}, {0x22}, {0x99}, {0x9f, 0x84, 0x10, 0x00, 0x01}};
        EXPECT_EQ(frames, want);
        EXPECT_EQ(cec_state().own_la, 9);
        // Index 2 is the third candidate in the order 1, 2, 9.
        EXPECT_EQ(cec_state().la_index, 2);
        EXPECT_EQ(tx().cec_own_la(), 9);
        EXPECT_EQ(cec_state().phys_addr, 0x1000);

        // Unplugged and plugged again: the first poll goes to 9, free now.
        tx().unplug();
        dly_tsk(200);
        // 15 is the unregistered address: an unplugged camera owns none.
        EXPECT_EQ(cec_state().own_la, 15);
        tx().cec_remove_peer(1);
        tx().cec_remove_peer(2);
        // Needed because a second check is refused until standby; the helper's check would fail
        // without it.
        hdmi_dev_standby(0);
        plugged_tv();
        const auto again = sent();
        ASSERT_FALSE(again.empty());
        // Address 1 is free as well by now, so this shows that the address held last is tried
        // before the list is walked from its start.
        EXPECT_EQ(again[0], bytes{0x99});
    });
}

TEST(cec, an_edid_ready_before_the_plug_in_is_reported_is_not_lost)
{
    with_hdmi([](sim::board&) {
        // The check runs at once, before the hot-plug monitor's debounce reports the plug.
        tx().plug(bytes(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
        dly_tsk(10);
        ASSERT_EQ(hdmi_dev_check(0), 0);
        // Long enough for the debounce, the plug report and the address claim that follows it.
        dly_tsk(2000);
        EXPECT_EQ(cec_state().own_la, 1) << "the task still waits for an EDID it was already given";
        // The poll of address 1 and the physical-address report, nothing more.
        EXPECT_EQ(sent().size(), 2u);
    });
}

TEST(cec, dispatch_answers_and_drops)
{
    with_hdmi([](sim::board&) {
        plugged_tv();
        ASSERT_EQ(cec_state().own_la, 1);
        // Taking the frames empties the list, so the claim's own frames do not count as replies to
        // the first case.
        sent();
        // Each case is one frame from the television: its body, the address it is sent to, and the
        // exact frames expected back. Replies start with 0x10, from 1 to 0, except the physical
        // address, which goes to everyone (0x1f). A refused opcode is answered by 0x00, the opcode
        // and a reason; the same opcode sent to everyone gets no answer.
        struct tc {
            const char* what;
            bytes body;
            uint8_t to;
            std::vector<bytes> replies;
        } cases[] = {
            {"give OSD name", {0x46}, 1, {{0x10, 0x47, 'T', 'a', 'v', 'o', ' ', 'C', 'a', 'm'}}},
            {"give OSD name broadcast is dropped", {0x46}, 15, {}},
            {"a poll is dropped", {}, 1, {}},
            {"give deck status once", {0x1a, 3}, 1, {{0x10, 0x1b, 0x1a}}},
            {"give deck status off", {0x1a, 2}, 1, {}},
            {"abort", {0xff}, 1, {{0x10, 0x00, 0x00, 0x00}}},
            {"unknown opcode", {0x9f, 1, 2}, 1, {{0x10, 0x00, 0x9f, 0x00}}},
            {"unknown opcode broadcast", {0x9f}, 15, {}},
            {"power status", {0x8f}, 1, {{0x10, 0x90, 0x00}}},
            {"short record on", {0x09}, 1, {}},
            {"physical address", {0x83}, 1, {{0x1f, 0x84, 0x10, 0x00, 0x01}}},
            {"for someone else", {0x8f}, 4, {}},
        };
        for (const tc& c : cases) {
            peer_says(0, c.body, c.to);
            EXPECT_EQ(sent(), c.replies) << c.what;
        }
        // The cases share one machine, so their order matters: the status-off request comes after
        // the status-once request.
        EXPECT_EQ(cec_state().deck_report, 2) << "the last request (off) is the one kept";
        EXPECT_TRUE(logged("CEC_STATU_REQUEST_OFF, don't send msg"));
    });
}

TEST(cec, peers_that_nack_or_hold_the_line)
{
    with_hdmi([](sim::board&) {
        plugged_tv();
        sent();
        tx().cec_set_peer(0, sim::cec_answer::nack);
        // One-touch play sends image view on (0x04) and then active source (0x82). When the first
        // is refused the second is not sent, so a single frame is recorded.
        EXPECT_EQ(cec_one_touch_play(), -1);
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x04}}));
        tx().cec_set_peer(0, sim::cec_answer::ack);
        EXPECT_EQ(cec_one_touch_play(), 0);
        EXPECT_EQ(sent(), (std::vector<bytes>{{0x10, 0x04}, {0x1f, 0x82, 0x10, 0x00}}));
        // A television that holds the line: the frame never completes, the driver gives up after
        // its wait and reports no failure.
        tx().cec_set_peer(0, sim::cec_answer::silent);
        // Measured on the simulated clock, so the bound does not depend on the speed of the host.
        const sim::sim_time before = sim::clock_now();
        EXPECT_EQ(cec_msg_image_view_on(1), 0);
        EXPECT_GE(sim::clock_now() - before, 1000 * sim::MS);
        // Play received: deck info by mode.
        tx().cec_set_peer(0, sim::cec_answer::ack);
        // Opcode 0x41 with mode 0x07 asks for play at fast forward, which the deck reports as
        // 0x17.
        peer_says(0, {0x41, 0x07}, 1);
        EXPECT_EQ(cec_state().deck_info, 0x17);
        EXPECT_EQ(cec_play(0x07), 0);
        EXPECT_EQ(cec_state().deck_info, 0x1d);
    });
}

// --- Audio codec ---

TEST(acodec, init_trace_matches_the_start_up_table)
{
    with_hdmi([](sim::board& pcb) {
        // Drops the writes made before this point, so the trace starts with aucodec_init().
        pcb.codec().trace_take();
        aucodec_init();
        const auto trace = pcb.codec().trace_take();
        using w = sim::codec_write;
        // Each entry is the page in force, the register and the value. The last one writes 1 to
        // register 0 and so selects page 1 for the coefficients that follow.
        const std::vector<w> head = {
            {0, 0, 0},     {0, 7, 0x0a},  {0, 9, 0x08},   {0, 12, 0},    {0, 14, 128},  {0, 15, 255},
            {0, 16, 255},  {0, 17, 255},  {0, 18, 255},   {0, 19, 124},  {0, 24, 120},  {0, 21, 128},
            {0, 22, 132},  {0, 25, 0x40}, {0, 26, 128},   {0, 29, 128},  {0, 27, 112},  {0, 30, 112},
            {0, 32, 22},   {0, 33, 22},   {0, 37, 192},   {0, 40, 192},  {0, 42, 32},   {0, 43, 0},
            {0, 44, 0},    {0, 47, 128},  {0, 64, 128},   {0, 51, 157},  {0, 65, 159},  {0, 82, 128},
            {0, 92, 128},  {0, 86, 13},   {0, 93, 13},    {0, 37, 192},  {0, 43, 0},    {0, 44, 0},
            {0, 0, 1},
        };
        // After the head come two sets of 26 coefficient bytes and the final page selection.
        ASSERT_GE(trace.size(), head.size() + 52 + 1);
        EXPECT_EQ(std::vector<w>(trace.begin(), trace.begin() + std::ptrdiff_t(head.size())), head);
        const uint8_t filter[26] = {0x7f, 0xff, 0xc6, 0xc8, 0xfb, 0xde, 0x00, 0x00, 0x68, 0x52, 0x00, 0x00, 0x5d,
                                    0x44, 0xb6, 0x19, 0x00, 0x00, 0x00, 0x00, 0x3a, 0xf3, 0xf4, 0xc3, 0x50, 0x4b};
        for (unsigned i = 0; i < 26; ++i) {
            EXPECT_EQ(pcb.codec().reg(1, uint8_t(1 + i)), filter[i]) << i;
            // The second set starts right after the first, at register 27, and has the same bytes.
            EXPECT_EQ(pcb.codec().reg(1, uint8_t(27 + i)), filter[i]) << i;
        }
        // Recorded as page 1, because the write that switches back is itself made while page 1 is
        // still selected.
        EXPECT_EQ(trace.back(), (w{1, 0, 0})) << "page 0 selected again at the end";
        EXPECT_EQ(pcb.codec().page(), 0);
        // The initialisation logs far more than the usual tail, so a longer stretch is searched.
        EXPECT_TRUE(logged("[TLV320AIC31] set addr 0x40 to 0x80", 600));
    });
}

TEST(acodec, routing_bypass_and_rates)
{
    with_hdmi([](sim::board& pcb) {
        aucodec_init();
        // Output 5 sets bits 0 and 3 in all three output registers, and output 0 clears them
        // again.
        aucodec_set_output(5);
        for (uint8_t r : {65, 86, 93})
            EXPECT_EQ(pcb.codec().reg(0, r) & 0x09, 0x09) << int(r);
        aucodec_set_output(0);
        for (uint8_t r : {65, 86, 93})
            EXPECT_EQ(pcb.codec().reg(0, r) & 0x09, 0) << int(r);
        pcb.codec().trace_take();
        tlv320aic31_set_bypass(2);
        // A wrong parameter is only logged; the codec sees no write.
        EXPECT_TRUE(pcb.codec().trace_take().empty());
        EXPECT_TRUE(logged("tlv320aic31_set_bypass has wrong parameter !!!"));
        aucodec_bypass_on();
        EXPECT_EQ(pcb.codec().trace_take(),
                  (std::vector<sim::codec_write>{{0, 88, 128}, {0, 91, 128}, {0, 63, 128}, {0, 67, 128}}));
        uint8_t sr[2];
        tlv320aic31_get_sr_config(44100, sr);
        EXPECT_EQ(sr[0], 3);
        EXPECT_EQ(sr[1], 1);
        tlv320aic31_get_sr_config(96000, sr);
        // 0xff marks a rate the codec has no setting for.
        EXPECT_EQ(sr[0], 0xff);
        EXPECT_EQ(aucodec_get_mclk_ratio(44100), 256);
        // This -1 is what makes the HDMI audio set-up report an unknown rate and skip its I2S
        // part.
        EXPECT_EQ(aucodec_get_mclk_ratio(96000), -1);
        // Starts at a value the call does not return, so the 0 below proves that it was written.
        uint8_t out = 7;
        EXPECT_EQ(aucodec_get_supported_sr(96000, &out), 48000u);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(audio_pll_source_index(64935064), 15u);
        // An unlisted frequency gives index 0 and a log line, so the index alone does not show a
        // failure.
        EXPECT_EQ(audio_pll_source_index(50000000), 0u);
        EXPECT_TRUE(logged("Unsupport Audio PLL Source CLK Rate"));
    });
}

// The microphone reaches the ADC channels only through the route the driver sets: silent before
// the start-up, at its level after it, silent while the route is taken away, back once it is set
// again; the record and stop configurations leave the route alone.
TEST(acodec, microphone_route_decides_what_the_adc_hears)
{
    with_hdmi([](sim::board& pcb) {
        struct step {
            const char* name;
            void (*act)();
            double passes; // both channels
        };
        // The steps run in order on one codec, each starting from the state the one before it
        // left. That is how the record and stop configurations are shown to leave the route as
        // they found it.
        const step steps[] = {
            {"before the start-up", [] {}, 0.0},
            {"start-up", [] { aucodec_init(); }, 1.0},
            {"route off", [] { tlv320aic31_set_mic_route(0); }, 0.0},
            {"record configuration keeps it off", [] { aucodec_rec_conf(); }, 0.0},
            {"route on", [] { tlv320aic31_set_mic_route(1); }, 1.0},
            {"stop configuration keeps it on", [] { aucodec_stop_conf(); }, 1.0},
        };
        for (const step& s : steps) {
            s.act();
            const sim::mic_channel_gain g = pcb.codec().mic_gain();
            EXPECT_EQ(g.left, s.passes) << s.name;
            EXPECT_EQ(g.right, s.passes) << s.name;
        }
    });
}

} // namespace hdmi_test
