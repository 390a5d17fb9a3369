// The vendor classes through the built-in host. The bitstream class, started by the shell's
// usbclass command: the host's polls and commands, blocks the class must ignore, and camera
// code's file requests served by the host, a failed and an unpolled one included. The simple
// class: the loop-back store behind its header, and vendor control requests answered from its
// buffer. The isochronous class: its pattern at each alternate setting's packet size.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "src/usb/msc.h"
#include "src/usb/usb_bitstream.h"
#include "src/usb/usb_simple.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/temp_dir.h"
#include "tools/usbdl/usbdl_client.h"


namespace {

using usb_rig::pc_t;

constexpr sim::sim_time NOTHING_WITHIN = 200 * sim::MS;

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}
uint32_t word(const std::vector<uint8_t>& b, size_t i)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | (4 * i + k < b.size() ? b[4 * i + k] : 0);
    return v;
}
std::vector<uint8_t> block(uint32_t command, uint32_t magic = BSC_CMD_MAGIC)
{
    return le32s({magic, command, 0x11111111, 0x22222222, 3, 4, 5, 6});
}
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 13 + seed);
    return v;
}

// The PC side of the protocol.
struct bsc_host {
    pc_t& pc;
    bool out(const std::vector<uint8_t>& b) { return pc.check(pc.host.bulk_out(pc.info.bulk_out, b, false), "out"); }
    std::optional<std::vector<uint8_t>> in(size_t max, sim::sim_time within = NOTHING_WITHIN)
    {
        std::vector<uint8_t> d;
        if (pc.host.bulk_in(pc.info.bulk_in, d, max, within) < 0)
            return std::nullopt;
        return d;
    }
    // A command and its response (nullopt: none came).
    std::optional<std::vector<uint8_t>> command(const std::vector<uint8_t>& b)
    {
        if (!out(b))
            return std::nullopt;
        return in(BSC_RSP_BYTES);
    }
};

struct command_case {
    const char* name;
    std::vector<uint8_t> block;
    std::optional<std::vector<uint8_t>> response;
};

TEST(usb_bitstream, host_commands_and_file_requests_through_the_built_in_host)
{
    const std::vector<uint8_t> idle = le32s({BSC_RSP_MAGIC, 0, 0, 0});
    std::vector<uint8_t> short_block = block(BSC_CMD_POLL);
    short_block.pop_back();
    const command_case commands[] = {
        {"a poll with nothing requested", block(BSC_CMD_POLL), idle},
        {"signal, whatever its parameters", block(BSC_CMD_SIGNAL), le32s({BSC_RSP_MAGIC, 0x1001, 0, 0})},
        {"ping", block(BSC_CMD_PING), le32s({BSC_RSP_MAGIC, 0xf001, 0, 0})},
        {"key press", block(BSC_CMD_KEY), idle},
        {"31 bytes", short_block, std::nullopt},
        {"another magic", block(BSC_CMD_POLL, 0x55434d45), std::nullopt},
        {"unknown command", block(0x1234), std::nullopt},
        {"a poll after the refusals", block(BSC_CMD_POLL), idle},
    };
    const std::vector<uint8_t> file = pattern(1000, 7), written = pattern(20000, 3);
    std::vector<std::optional<std::vector<uint8_t>>> responses;
    std::vector<std::vector<uint32_t>> announced; // each file request's response words
    std::vector<uint8_t> name_on_wire, received;
    std::atomic<bool> host_ready{false};
    usb_rig::console con;
    struct camera_results {
        int32_t fid = 0;
        int64_t size = 0;
        int read = 0, write = 0, close = 0, seek = 0, failed_read = 0, unpolled = 0, after_stop = 0;
        uint32_t left_waiting = 99;
        std::vector<uint8_t> data;
    } cam;
    const auto r = usb_rig::run(
        false,
        [&] {
            // The shell's command starts the class.
            ASSERT_TRUE(con.open());
            con.type("usbclass bsc\n", "usb init bsc");
            usb_rig::wait_for_pc([&] { return host_ready.load(); });
            ASSERT_TRUE(usb_bitstream_running());
            cam.fid = usbfile_open("a_very_long_clip_name.bin", "rb");
            cam.size = usbfile_size(uint32_t(cam.fid));
            cam.data.assign(1000, 0);
            cam.read = usbfile_read(cam.data.data(), 1000, uint32_t(cam.fid));
            cam.write = usbfile_write(written.data(), uint32_t(written.size()), uint32_t(cam.fid));
            cam.close = usbfile_close(uint32_t(cam.fid));
            cam.seek = usbfile_seek(9);
            std::vector<uint8_t> more(64);
            cam.failed_read = usbfile_read(more.data(), 64, 9);
            // The host has stopped polling: the request is withdrawn in time.
            cam.unpolled = usbfile_seek(9);
            cam.left_waiting = usb_bitstream_waiting_request();
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            bsc_host h{pc};
            for (const command_case& c : commands)
                responses.push_back(h.command(c.block));
            host_ready = true;
            // A signal while the open waits for its poll is answered, and the open still comes.
            pc.host.until([] { return usb_bitstream_waiting_request() == BSC_REQ_OPEN; });
            responses.push_back(h.command(block(BSC_CMD_SIGNAL)));
            for (int served = 0, polls = 0; served < 7; ++polls) {
                if (polls == 1000)
                    return (void)pc.check(-1, "the requests never came");
                const auto rsp = h.command(block(BSC_CMD_POLL));
                if (!rsp || rsp->size() != BSC_RSP_BYTES)
                    return (void)pc.check(-1, "no response");
                const uint32_t code = word(*rsp, 1), arg2 = word(*rsp, 3);
                if (code == 0)
                    continue;
                announced.push_back({code, word(*rsp, 2), arg2});
                ++served;
                switch (code) {
                case BSC_REQ_OPEN:
                    name_on_wire = h.in(64, 0).value_or(std::vector<uint8_t>{});
                    h.out(le32s({BSC_CMD_MAGIC, 0, 0, 0, 0, 0, 0, 0}));
                    h.out(le32s({0x2a}));
                    h.out(le32s({BSC_CMD_MAGIC, 0, 0, 0, 0, 0, 0, 0}));
                    break;
                case BSC_REQ_SIZE: h.out(le32s({1000, 0})); break;
                case BSC_REQ_READ:
                    if (served == 3)
                        h.out(file);
                    // The last read is left unanswered: the camera's caller gets an error.
                    break;
                case BSC_REQ_WRITE: received = h.in(arg2, 0).value_or(std::vector<uint8_t>{}); break;
                default: break;
                }
            }
        },
        [&] {
            usb_bitstream_stop();
            usb_bitstream_stop();
            cam.after_stop = usbfile_close(1);
        });
    if (::testing::Test::HasFailure() || getenv("BSC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    ASSERT_EQ(responses.size(), std::size(commands) + 1);
    for (size_t i = 0; i < std::size(commands); ++i) {
        SCOPED_TRACE(commands[i].name);
        EXPECT_EQ(responses[i], commands[i].response);
    }
    EXPECT_NE(con.out.find("usb init bsc successfully"), std::string::npos) << con.out;
    EXPECT_EQ(responses.back(), le32s({BSC_RSP_MAGIC, 0x1001, 0, 0}));
    const std::vector<std::vector<uint32_t>> expect = {
        {1, 'r', 0}, {5, 0x2a, 0}, {3, 0x2a, 1000}, {2, 0x2a, 20000}, {4, 0x2a, 0}, {6, 9, 0}, {3, 9, 64}};
    EXPECT_EQ(announced, expect);
    std::vector<uint8_t> name(16);
    std::memcpy(name.data(), "a_very_long_clip_name.bin", 16);
    EXPECT_EQ(name_on_wire, name) << "the name's first 16 bytes go on the wire";
    EXPECT_EQ(cam.fid, 0x2a);
    EXPECT_EQ(cam.size, 1000);
    EXPECT_EQ(cam.read, 1000);
    EXPECT_EQ(cam.data, file);
    EXPECT_EQ(cam.write, 20000);
    EXPECT_EQ(received, written);
    EXPECT_EQ(cam.close, 0);
    EXPECT_EQ(cam.seek, 0);
    EXPECT_EQ(cam.failed_read, -1) << "a read the host never served fails";
    EXPECT_EQ(cam.unpolled, -1) << "a request no poll takes fails";
    EXPECT_EQ(cam.left_waiting, BSC_REQ_NONE) << "and is withdrawn";
    EXPECT_EQ(cam.after_stop, -1);
    EXPECT_TRUE(usb_rig::posted(r, BSC_MSG_SIGNAL));
    EXPECT_TRUE(usb_rig::posted(r, BSC_MSG_KEY));
    for (const char* line : {"usb_bitstream_task is started", "USB emulate set key", "CMD = FOPEN", "CMD = FSIZE",
                             "CMD = FCLOSE", "CMD = FSEEK", "[USB_TSK]fileid: 2a 4", "[USB_TSK]; 1000",
                             "fread failed", "bitstream task terminated"}) {
        EXPECT_TRUE(usb_rig::has_line(r, line)) << line;
    }
}

// The usbdl tool's server of the camera's file requests, on the built-in host: a file of its folder
// read by the camera, one the camera writes, and names outside the folder refused.
struct rig_pipe final : usbdl::bulk_pipe {
    pc_t& pc;
    explicit rig_pipe(pc_t& p) : pc(p) {}
    bool send(const std::vector<uint8_t>& data) override { return pc.host.bulk_out(pc.info.bulk_out, data, true) >= 0; }
    bool receive(std::vector<uint8_t>& data, uint32_t max) override
    {
        return pc.host.bulk_in(pc.info.bulk_in, data, max) >= 0;
    }
};

TEST(usb_bitstream, the_usbdl_tool_serves_the_cameras_files_from_its_folder)
{
    const test_support::temp_dir dir("usbdl_bsc");
    const std::vector<uint8_t> source = pattern(3000, 5), result = pattern(1300, 11);
    const std::filesystem::path served_dir = dir / "served";
    std::filesystem::create_directory(served_dir);
    std::ofstream(served_dir / "in.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(source.data()), long(source.size()));
    std::ofstream(dir / "o.bin") << "secret";
    std::ofstream(served_dir / ".hidden") << "secret";
    std::filesystem::create_directory(served_dir / "x");
    struct camera_side {
        int32_t in = -9, out = -9, outside = -9, hidden = -9;
        int64_t size = -9;
        int read = -9, write = -9;
        std::vector<uint8_t> data;
    } cam;
    bool served = false;
    std::vector<std::string> log;
    usbdl::bitstream_stats stats;
    usb_rig::run(
        false,
        [&] {
            ASSERT_EQ(mw_usb_start_bitstream(), 0);
            // The class runs once the PC has configured the device.
            usb_rig::wait_for_pc([] { return usb_bitstream_running(); });
            cam.in = usbfile_open("in.bin", "rb");
            cam.size = usbfile_size(uint32_t(cam.in));
            cam.data.assign(3000, 0);
            cam.read = usbfile_read(cam.data.data(), 3000, uint32_t(cam.in));
            usbfile_close(uint32_t(cam.in));
            cam.out = usbfile_open("out.bin", "wb");
            cam.write = usbfile_write(result.data(), uint32_t(result.size()), uint32_t(cam.out));
            usbfile_close(uint32_t(cam.out));
            cam.outside = usbfile_open("x/../../o.bin", "rb");
            cam.hidden = usbfile_open(".hidden", "rb");
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            rig_pipe pipe(pc);
            served = usbdl::serve_bitstream(pipe, served_dir.string(), 50, log, stats);
        },
        [] { usb_bitstream_stop(); });
    EXPECT_TRUE(served);
    EXPECT_EQ(cam.in, 1);
    EXPECT_EQ(cam.size, 3000);
    EXPECT_EQ(cam.read, 3000);
    EXPECT_EQ(cam.data, source);
    EXPECT_EQ(cam.out, 2);
    EXPECT_EQ(cam.write, 1300);
    std::ifstream back(served_dir / "out.bin", std::ios::binary);
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, result);
    EXPECT_EQ(cam.outside, 0) << "a name outside the folder gets no file";
    EXPECT_EQ(cam.hidden, 0);
    EXPECT_EQ(stats.requests, 9);
    EXPECT_EQ(stats.bytes_in, 1300u);
    EXPECT_EQ(stats.bytes_out, 3000u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "open in.bin rb -> 1");
}

std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

std::vector<uint8_t> simple_header(uint32_t op, uint32_t length, uint32_t magic = SIMPLE_MAGIC,
                                   uint32_t check = SIMPLE_CHECK)
{
    return le32s({magic, op, length, check});
}

// One step of a simple-class session: what the host sends, and what it then reads back.
struct simple_case {
    const char* name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;                // sent after the header
    std::optional<std::vector<uint8_t>> back; // the data read back (nullopt: nothing comes)
    std::optional<std::vector<uint8_t>> response;
};

TEST(usb_simple, loop_back_store_and_vendor_requests_through_the_built_in_host)
{
    const std::vector<uint8_t> sixteen = pattern(16, 1), full = pattern(SIMPLE_DATA_BYTES, 9);
    std::vector<uint8_t> fifteen = simple_header(SIMPLE_OP_READ, 4);
    fifteen.pop_back();
    const simple_case session[] = {
        {"a read before any write", simple_header(SIMPLE_OP_READ, 16), {}, std::nullopt, std::nullopt},
        {"a write of 16 bytes", simple_header(SIMPLE_OP_WRITE, 16), sixteen, std::nullopt,
         simple_header(SIMPLE_OP_READ, 16)},
        {"a read of 16 bytes", simple_header(SIMPLE_OP_READ, 16), {}, sixteen, simple_header(SIMPLE_OP_WRITE, 16)},
        {"a length of 16385", simple_header(SIMPLE_OP_WRITE, 16385), {}, std::nullopt, std::nullopt},
        {"a header with the check word only", simple_header(SIMPLE_OP_READ, 4, 0), {},
         std::vector<uint8_t>(sixteen.begin(), sixteen.begin() + 4), simple_header(SIMPLE_OP_WRITE, 4)},
        {"a header with neither", simple_header(SIMPLE_OP_READ, 4, 0, 0), {}, std::nullopt, std::nullopt},
        {"15 bytes", fifteen, {}, std::nullopt, std::nullopt},
        {"a write of the whole store", simple_header(SIMPLE_OP_WRITE, SIMPLE_DATA_BYTES), full, std::nullopt,
         simple_header(SIMPLE_OP_READ, SIMPLE_DATA_BYTES)},
        {"a read of the whole store", simple_header(SIMPLE_OP_READ, SIMPLE_DATA_BYTES), {}, full,
         simple_header(SIMPLE_OP_WRITE, SIMPLE_DATA_BYTES)},
    };
    struct got_t {
        std::optional<std::vector<uint8_t>> back, response;
    };
    std::vector<got_t> got;
    std::vector<uint8_t> vendor_in, none;
    int vendor_out_rc = -9, vendor_in_rc = -9, vendor_big_rc = -9, vendor_zero_rc = -9, vendor_after_rc = -9;
    const auto r = usb_rig::run(
        false, [] { ASSERT_EQ(mw_usb_start_simple(), 0); },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            bsc_host h{pc};
            for (const simple_case& c : session) {
                h.out(c.header);
                if (!c.data.empty())
                    h.out(c.data);
                got_t g;
                if (c.back)
                    g.back = h.in(c.back->size(), 0);
                g.response = h.in(SIMPLE_HEADER_BYTES);
                got.push_back(g);
            }
            std::vector<uint8_t> four = {1, 2, 3, 4};
            vendor_out_rc = pc.host.control(setup(0x40, 0x01, 5, 6, 4), four);
            vendor_in_rc = pc.host.control(setup(0xc0, 0x02, 5, 6, 4), vendor_in);
            std::vector<uint8_t> big;
            vendor_big_rc = pc.host.control(setup(0xc0, 0x02, 0, 0, 300), big);
            vendor_zero_rc = pc.host.control(setup(0x40, 0x03, 0, 0, 0), none);
            std::vector<uint8_t> again;
            vendor_after_rc = pc.host.control(setup(0xc0, 0x02, 0, 0, 2), again);
        },
        [] { usb_simple_stop(); });
    if (::testing::Test::HasFailure() || getenv("BSC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    ASSERT_EQ(got.size(), std::size(session));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(session[i].name);
        if (session[i].back) {
            EXPECT_EQ(got[i].back, session[i].back);
        }
        EXPECT_EQ(got[i].response, session[i].response);
    }
    EXPECT_EQ(vendor_out_rc, 0);
    EXPECT_EQ(vendor_in_rc, 0);
    EXPECT_EQ(vendor_in, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(vendor_big_rc, sim::USB_HOST_STALL) << "more than the 256-byte buffer is refused";
    EXPECT_EQ(vendor_zero_rc, 0);
    EXPECT_EQ(vendor_after_rc, 0) << "the control pipe answers after a refusal";
    EXPECT_FALSE(usb_simple_running());
    for (const char* line : {"No data in buffer now", "You request too much data", "[Simple Ctrl] Vendor Request:",
                             "bmRequestType:\t40h", "bRequest:\t01h", "wValue:\t\t5", "wIndex:\t\t6", "wLength:\t4",
                             "[Simple Ctrl] Receive 4 bytes.", "[Simple Ctrl] Send 4 bytes.",
                             "[Simple Ctrl] Vendor Request END"}) {
        EXPECT_TRUE(usb_rig::has_line(r, line)) << line;
    }
}

// Each run of packets carries consecutive words of the isochronous class's counting pattern.
void expect_counting(const std::vector<std::vector<uint8_t>>& packets, size_t size, size_t count)
{
    ASSERT_EQ(packets.size(), count);
    std::vector<uint8_t> all;
    for (const auto& p : packets) {
        EXPECT_EQ(p.size(), size);
        all.insert(all.end(), p.begin(), p.end());
    }
    ASSERT_GE(all.size(), 8u);
    const uint32_t first = word(all, 0);
    for (size_t i = 0; i < all.size() / 4; ++i)
        ASSERT_EQ(word(all, i), first + i) << "word " << i;
}

// The isochronous test class: the counting pattern at the configuration's 512-byte packets, then,
// after SET_INTERFACE to alternate setting 2, in 128-byte packets (a host holding the endpoint to
// another setting's size would refuse them). The stream starts only once the controller's frame
// timing has been in step with the host's frames for the watchdog's 300 ticks since the last bus
// reset; a reset takes back an event that was not yet waited for.
TEST(usb_iso, the_counting_pattern_follows_the_alternate_setting)
{
    std::vector<std::vector<uint8_t>> alt0, alt2;
    int rc0 = -9, rc2 = -9, set_if = -9, resets = -9;
    sim::sim_time configured = 0, streaming = 0;
    std::atomic<sim::sim_time> reset_at{0};
    sim::sim_time event_at = 0;
    unsigned holds = 9;
    const auto r = usb_rig::run(
        false,
        [&] {
            ASSERT_EQ(usbclass_start(8), 0);
            usb_rig::wait_for_pc([&] { return reset_at.load() != 0; });
            udc_iso_wait_event();
            event_at = sim::clock_now();
            holds = sim::usb_device_connector().device()->phy_holds();
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            configured = sim::clock_now();
            rc0 = pc.host.iso_in(0x83, alt0, 8, 8000);
            streaming = sim::clock_now();
            std::vector<uint8_t> none;
            set_if = pc.host.control(setup(0x01, 11, 2, 0, 0), none);
            rc2 = pc.host.iso_in(0x83, alt2, 40, 2000);
            // A reset, then long enough for its event to be raised, then another reset.
            using op = sim::usb_host::bus_op;
            resets = pc.host.bus_event(op::reset);
            const sim::sim_time first = sim::clock_now();
            resets |= pc.host.until([first] { return sim::clock_now() >= first + 400 * sim::MS; });
            const sim::sim_time second = sim::clock_now();
            resets |= pc.host.bus_event(op::reset);
            reset_at = second;
        },
        [] { usb_iso_stop(); });
    if (::testing::Test::HasFailure() || getenv("BSC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(usb_rig::has_line(r, "sync, carry = 0"));
    // The enumeration's reset came about 100 ms after the device joined the bus and before the
    // configuration: the stream waits 300 ticks from the reset, not from the first frames.
    EXPECT_GE(streaming - configured, 250 * sim::MS);
    EXPECT_LE(streaming - configured, 320 * sim::MS);
    EXPECT_GE(event_at - reset_at.load(), 300 * sim::MS);
    EXPECT_LE(event_at - reset_at.load(), 320 * sim::MS);
    EXPECT_EQ(rc0, 0);
    EXPECT_EQ(set_if, 0);
    EXPECT_EQ(rc2, 0);
    expect_counting(alt0, 512, 8);
    expect_counting(alt2, 128, 40);
    ASSERT_FALSE(alt0.empty());
    EXPECT_EQ(word(alt0[0], 0), 0u) << "the stream starts at the pattern's start";
    EXPECT_TRUE(usb_rig::has_line(r, "Select alt = 0x2"));
    EXPECT_FALSE(usb_iso_running());
    EXPECT_EQ(holds, 0u) << "a bus in step at microframe 0 needs no hold of the PHY";
}

// A PHY whose frame number advances at microframe k (not 0): the frame checks agree on carry k,
// so when the watchdog runs 300 ticks after that sync the stream may not start yet. It holds the
// PHY's frame timer (clock block 0x70170088 bit 5) for k x 0x7000 loops, which slips the timer k
// microframes back into step, forgets the carry and lets starts of frame in again; the checks then
// agree on carry 0 and the next watchdog 300 ticks on lets the stream start. The hold is released.
TEST(usb_iso, a_frame_timer_out_of_step_is_held_back_into_step_before_the_stream)
{
    for (const unsigned skew : {3u, 7u}) {
        SCOPED_TRACE("frame number advancing at microframe " + std::to_string(skew));
        std::vector<std::vector<uint8_t>> packets;
        int rc = -9;
        sim::sim_time configured = 0, streaming = 0;
        unsigned holds = 0, slip = 0, skew_after = 9;
        uint32_t phy_ctrl = 0xffffffff;
        const auto r = usb_rig::run(
            false,
            [&] {
                sim::usb_device_connector().device()->set_frame_skew(skew);
                ASSERT_EQ(usbclass_start(8), 0);
            },
            [&](pc_t& pc) {
                if (!pc.attach())
                    return;
                configured = sim::clock_now();
                rc = pc.host.iso_in(0x83, packets, 8, 8000);
                streaming = sim::clock_now();
            },
            [&] {
                const sim::usb_dev_model* dev = sim::usb_device_connector().device();
                holds = dev->phy_holds();
                slip = dev->last_hold_slip();
                skew_after = dev->frame_skew();
                phy_ctrl = readl(sim::RCT_BASE + sim::RCT_M_USB_PHY);
                usb_iso_stop();
            });
        EXPECT_EQ(rc, 0);
        expect_counting(packets, 512, 8);
        // The lines in order: the sync on the skewed carry, then the one after the hold.
        const auto skewed = std::find_if(r.log.begin(), r.log.end(), [&](const std::string& l) {
            return l.find("sync, carry = " + std::to_string(skew)) != std::string::npos;
        });
        ASSERT_NE(skewed, r.log.end()) << "the checks agree on the skewed carry";
        EXPECT_TRUE(std::any_of(skewed, r.log.end(),
                                [](const std::string& l) { return l.find("sync, carry = 0") != std::string::npos; }))
            << "in step after the hold";
        EXPECT_EQ(holds, 1u);
        EXPECT_EQ(slip, skew) << "held for carry x 0x7000 loops";
        EXPECT_EQ(skew_after, 0u);
        EXPECT_EQ(phy_ctrl & (1u << 5), 0u) << "the hold is released";
        // Two watchdog periods: the hold's and the one that lets the stream start.
        EXPECT_GE(streaming - configured, 550 * sim::MS);
        EXPECT_LE(streaming - configured, 620 * sim::MS);
    }
}

// A standing stream polls the endpoint every microframe on the machine's clock while the thread
// that started it waits on something else: the packets of 20 ms are all there when it looks, in
// the counting pattern's order, and the next look goes on from the last word. A taker that keeps
// 16 at most gets 16; the frames meanwhile send no token and the device keeps its data, so the
// pattern goes on without a gap after the take. Stopped, the stream sends no more.
TEST(usb_iso, a_standing_stream_takes_every_microframe_while_its_thread_is_away)
{
    std::vector<std::vector<uint8_t>> first, away, later, kept, after_kept;
    int rc_first = -9, rc_away = -9, rc_later = -9, rc_kept = -9, rc_after = -9, rc_stopped = -9;
    size_t stopped_packets = 99;
    const auto r = usb_rig::run(
        false, [&] { ASSERT_EQ(usbclass_start(8), 0); },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            const auto wait = [&pc](sim::sim_time span) {
                const sim::sim_time from = sim::clock_now();
                return pc.host.until([from, span] { return sim::clock_now() >= from + span; });
            };
            rc_first = pc.host.iso_in(0x83, first, 8, 8000); // once the class streams
            pc.host.iso_stream_start(0x83, 1000);
            wait(20 * sim::MS);
            rc_away = pc.host.iso_stream_take(0x83, away);
            wait(10 * sim::MS);
            rc_later = pc.host.iso_stream_take(0x83, later);
            pc.host.iso_stream_start(0x83, 16);
            wait(20 * sim::MS);
            rc_kept = pc.host.iso_stream_take(0x83, kept);
            wait(1 * sim::MS);
            rc_after = pc.host.iso_stream_take(0x83, after_kept);
            pc.host.iso_stream_stop(0x83);
            wait(2 * sim::MS);
            std::vector<std::vector<uint8_t>> none;
            rc_stopped = pc.host.iso_stream_take(0x83, none);
            stopped_packets = none.size();
        },
        [] { usb_iso_stop(); });
    if (::testing::Test::HasFailure() || getenv("BSC_LOG"))
        for (const auto& l : r.log)
            printf("%s\n", l.c_str());
    EXPECT_EQ(rc_first, 0);
    EXPECT_EQ(rc_away, 0);
    EXPECT_EQ(rc_later, 0);
    EXPECT_EQ(rc_kept, 0);
    EXPECT_EQ(rc_after, 0);
    // 8 microframes a millisecond, give or take the one the stream starts in.
    EXPECT_GE(away.size(), 158u);
    EXPECT_LE(away.size(), 161u);
    EXPECT_GE(later.size(), 79u);
    EXPECT_LE(later.size(), 81u);
    EXPECT_EQ(kept.size(), 16u) << "a full queue takes no more";
    EXPECT_GE(after_kept.size(), 7u);
    EXPECT_LE(after_kept.size(), 9u);
    std::vector<std::vector<uint8_t>> all = away;
    for (auto* more : {&later, &kept, &after_kept})
        all.insert(all.end(), more->begin(), more->end());
    expect_counting(all, 512, all.size());
    EXPECT_EQ(rc_stopped, -2) << "the endpoint has no stream";
    EXPECT_EQ(stopped_packets, 0u);
}

} // namespace
