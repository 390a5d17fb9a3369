// The link and the transport as the host sees them: framing, acknowledgements, retries, port
// calls and replies, and bad input that must leave the link working.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/world/hostlink_bridge.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_test_link.h"
#include "src/comsvc/hostlink/hl_transport.h"

namespace hl_link_test {

using hostlink::bytes;

struct attached {
    hostlink::agent ag;
    hltest::agent_port port{ag};
    explicit attached(hostlink::agent::options o = {}) : ag(std::move(o))
    {
        hltest::start_runtime();
        sim::dcc_attach(&port);
    }
    ~attached() { sim::dcc_attach(nullptr); }
};

hostlink::agent::options traced()
{
    hostlink::agent::options o;
    o.trace = true;
    return o;
}

size_t find_from(const std::vector<std::string>& t, size_t from, const std::string& what)
{
    for (size_t i = from; i < t.size(); ++i) {
        if (t[i].find(what) != std::string::npos)
            return i;
    }
    return std::string::npos;
}

TEST(hostlink_link, a_call_is_framed_acknowledged_and_answered)
{
    sim::run_in_task([] {
        attached a(traced());
        const hostlink::reply_t r = hltest::call(a.ag, HL_PORT_VTTY, hltest::words({3, 0, 0, 0}), 16);
        ASSERT_EQ(r.type, 2);
        ASSERT_EQ(r.payload.size(), 16u);
        EXPECT_EQ(hostlink::get32(r.payload.data()), 1u) << "connected";
        const auto& t = a.ag.trace();
        // Request: 24-byte transport header + 16 bytes behind a link header; the camera's
        // acknowledgement, its reply as a data frame, the host's acknowledgement.
        const size_t req = find_from(t, 0, "H>T DATA seq=1 len=40");
        ASSERT_NE(req, std::string::npos);
        const size_t ack = find_from(t, req, "T>H ACK seq=1");
        ASSERT_NE(ack, std::string::npos);
        const size_t data = find_from(t, ack, "T>H DATA seq=");
        ASSERT_NE(data, std::string::npos);
        EXPECT_NE(find_from(t, data, "H>T ACK seq="), std::string::npos);
        EXPECT_NE(find_from(t, data, "T>H transport type=2 port=4 len=16"), std::string::npos);
        EXPECT_EQ(a.ag.bad_frames(), 0u);

        // A second connect is refused; a port nobody opened answers "unreachable".
        EXPECT_EQ(hostlink::get32(hltest::call(a.ag, HL_PORT_VTTY, hltest::words({3, 0, 0, 0}), 16).payload.data()), 2u);
        EXPECT_EQ(hltest::call(a.ag, 77, hltest::words({1}), 16).type, 8);
    });
}

TEST(hostlink_link, a_lost_acknowledgement_makes_the_camera_repeat_and_the_repeat_is_dropped)
{
    sim::run_in_task([] {
        attached a(traced());
        a.ag.drop_acks(1);
        const SYSTIM before = [] { SYSTIM t{}; get_tim(&t); return t; }();
        int replies = 0;
        a.ag.request(HL_PORT_VTTY, hltest::words({3, 0, 0, 0}), 16, [&](const hostlink::reply_t& r) {
            EXPECT_EQ(r.type, 2);
            ++replies;
        });
        const auto& t = a.ag.trace();
        ASSERT_TRUE(hltest::wait_for([&] { return find_from(t, 0, "repeat dropped") != std::string::npos; }, 20000));
        SYSTIM after{};
        get_tim(&after);
        const size_t dropped = find_from(t, 0, "H>T ACK dropped");
        ASSERT_NE(dropped, std::string::npos);
        EXPECT_NE(find_from(t, dropped, "repeat dropped"), std::string::npos);
        EXPECT_EQ(replies, 1) << "the repeated reply is not delivered twice";
        // The camera waited out its acknowledgement time-out (10 s, give or take one timer period).
        EXPECT_GE(systim_to_ms(after) - systim_to_ms(before), 9800u);
        EXPECT_LE(systim_to_ms(after) - systim_to_ms(before), 10600u);
    });
}

TEST(hostlink_link, bad_input_from_the_host_is_dropped_and_the_link_goes_on)
{
    sim::run_in_task([] {
        attached a(traced());
        struct Case {
            const char* name;
            std::function<void(hostlink::agent&)> send;
        } cases[] = {
            {"garbage words", [](hostlink::agent& g) { g.send_raw({1, 2, 0x5f504544u, 0x44414548u, 0xffffffffu, 7}); }},
            {"header checksum wrong",
             [](hostlink::agent& g) { g.send_raw({0x5f504544u, 0x44414548u, 0x00100000u, 1, 2, 3, 4, 0x5f444e45u, 0x41544144u}); }},
            {"link length larger than the frame",
             [](hostlink::agent& g) { g.send_link_frame(0x80, 5000, 0, bytes(30, 1)); }},
            {"frame longer than the camera's buffer",
             [](hostlink::agent& g) { g.send_link_frame(0x80, 3000, 0, bytes(3000, 2)); }},
            {"transport payload longer than what came",
             [](hostlink::agent& g) {
                 bytes t = hltest::words({0x00040001u, 0x0010ffffu /*len 0xffff*/, 0x99, hostlink::HOST_NODE, 0, 0});
                 g.send_link_frame(0x80, uint32_t(t.size()), 0, t);
             }},
            {"unknown link type", [](hostlink::agent& g) { g.send_link_frame(0x55, 0, 0); }},
            {"truncated frame", [](hostlink::agent& g) { g.send_raw({0x5f504544u, 0x44414548u, 0x40004000u}); }}, // 64 bytes announced, none sent
            {"probe", [](hostlink::agent& g) { g.send_link_frame(0x02, 0, 0); }},
            {"memory read while the debug services are off",
             [](hostlink::agent& g) { g.send_link_frame(0x04, 64, 0xc0000000u); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.send(a.ag);
            dly_tsk(50);
            const hostlink::reply_t r = hltest::call(a.ag, HL_PORT_VTTY, hltest::words({8, 99, 0, 0}), 16);
            ASSERT_EQ(r.type, 2) << "the link answers after the bad input";
            EXPECT_EQ(hostlink::get32(r.payload.data()), 2u);
        }
        EXPECT_NE(find_from(a.ag.trace(), 0, "T>H PROBE_REPLY"), std::string::npos);
        EXPECT_EQ(find_from(a.ag.trace(), 0, "T>H MEMRD_READY"), std::string::npos);
    });
}

// The socket bridge's channel with clients that come and go. A departing client leaves the core
// inside a frame; the next one's request must be answered at once, not after the agent's retries
// (1 s apart) have filled up the frame the core still reads. The words move each simulated
// millisecond, as the bridge's reader thread moves them.
TEST(hostlink_link, a_client_that_leaves_inside_a_frame_leaves_the_next_one_a_clean_start)
{
    sim::run_in_task([] {
        hltest::start_runtime();
        bytes to_client;
        bool client_reads = false; // the raw clients read nothing
        sim::hostlink_channel chan([&](const uint8_t* p, size_t n) {
            if (client_reads)
                to_client.insert(to_client.end(), p, p + n);
            return true;
        });
        sim::dcc_attach(&chan);
        // One agent serves every later client: a fresh one would begin again at link sequence
        // number 1, which the camera (whose count is never reset) may take for a repeat.
        hostlink::agent ag{{}};
        const auto pump = [&] {
            uint32_t w;
            bytes out;
            while (ag.to_target(w))
                hostlink::put32(out, w);
            chan.client_bytes(out.data(), out.size());
            size_t at = 0;
            for (; at + 4 <= to_client.size(); at += 4)
                ag.from_target(hostlink::get32(to_client.data() + at));
            to_client.erase(to_client.begin(), to_client.begin() + long(at));
            ag.tick(sim::clock_now() / sim::MS);
        };
        struct Case {
            const char* name;
            std::vector<uint32_t> words; // what the departing client sent
        } cases[] = {
            // The longest frame announced (length 0xffff, data sum 0, header sum 0xfe), 3 words of it sent.
            {"65535 bytes announced", {DCC_WORD_DEP, DCC_WORD_HEAD, 0xfe00ffffu, 1, 2, 3}},
            {"header only", {DCC_WORD_DEP, DCC_WORD_HEAD, 0xfe00ffffu}},
            // 5 bytes: 2 payload words and "END_"; only "DATA" is missing.
            {"all but the last word", {DCC_WORD_DEP, DCC_WORD_HEAD, 0x08030500u, 1, 2, DCC_WORD_END}},
            {"half a marker", {DCC_WORD_DEP}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            chan.client_connected();
            bytes b;
            for (uint32_t w : c.words)
                hostlink::put32(b, w);
            chan.client_bytes(b.data(), b.size());
            dly_tsk(50); // the core reads them
            chan.client_gone();

            chan.client_connected();
            client_reads = true;
            bool answered = false;
            ag.request(HL_PORT_VTTY, hltest::words({8, 99, 0, 0}), 16, [&](const hostlink::reply_t& r) {
                EXPECT_EQ(r.type, 2);
                answered = true;
            });
            EXPECT_TRUE(hltest::wait_for([&] { pump(); return answered; }, 500));
            pump(); // the agent's acknowledgement of the reply
            dly_tsk(5);
            chan.client_gone();
            client_reads = false;
            to_client.clear();
        }
        sim::dcc_attach(nullptr);
    });
}

TEST(hostlink_transport, ports_open_by_number_and_name)
{
    sim::run_in_task([] {
        hltest::start_runtime();
        // The runtime's own ports are 1, 2 and 4: the lowest free number is 3.
        EXPECT_EQ(hl_port_open(0, "one"), 3);
        EXPECT_EQ(hl_port_open(0, "two"), 5);
        EXPECT_EQ(hl_port_open(0, "one"), 0);
        EXPECT_EQ(hl_errno(), HL_EINVAL);
        EXPECT_EQ(hl_port_open(4, "other"), 0);
        EXPECT_EQ(hl_errno(), HL_ENOPORT);
        EXPECT_EQ(hl_port_open(0x8000, "big"), 0);
        EXPECT_EQ(hl_port_by_name("vtty_agent_server"), 4);
        EXPECT_EQ(hl_port_close(3), 0);
        EXPECT_EQ(hl_port_close(3), HL_ENOPORT);
    });
}

} // namespace hl_link_test
