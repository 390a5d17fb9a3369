// The device controller driver and the framework through the built-in host: enumeration at both
// speeds, chapter 9's answers and refusals, the class started by SET_CONFIGURATION, and the
// transfers a bus reset or an unplugged cable ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sim/world/fd_io.h"
#include "sim/world/usb_host_socket.h"

#include "sim/world/world_actions.h"
#include "src/comsvc/mempool.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_desc.h"
#include "src/usb/usb_test_rig.h"
#include "src/usb/usbdev_core.h"

namespace {

using usb_rig::pc_t;

// A small class of our own: the vendor bulk pair, started and stopped by the class manager.
uint8_t g_dev[18] = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x31, 0x7a, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 1};
// Both configurations carry the same 0xff, 0xff, 0 triple and differ in the bulk packet size, 512
// for high speed and 64 for full speed. The tests tell the two apart by that size.
usb_bulk_pair_config<512, 0xff, 0xff, 0> g_hs;
usb_bulk_pair_config<64, 0xff, 0xff, 0> g_fs;
uint8_t g_qual[10] = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0};
uint8_t g_s0[4] = {4, 3, 0x09, 0x04};
uint8_t g_s1[6] = {6, 3, 'T', 0, 'V', 0};
uint8_t g_s2[4] = {4, 3, 'X', 0};
uint8_t g_s3[4] = {4, 3, '1', 0};
// The order is a contract: device, high speed configuration, full speed configuration, qualifier,
// then strings from index 0, ended by a null. String n sits at entry 4 + n, so string 3 is entry
// 7, and a request for string 4 meets the null and must stall.
const uint8_t* g_list[] = {g_dev, g_hs.b, g_fs.b, g_qual, g_s0, g_s1, g_s2, g_s3, nullptr};

// Shared by the class callbacks and the test bodies. g_start_result is what class_start hands
// back, so a test can make the class refuse to start.
int g_starts, g_stops, g_start_result;
int class_start()
{
    ++g_starts;
    return g_start_result;
}
int class_stop()
{
    ++g_stops;
    return 0;
}
// The 0xff, 0xff, 0 here is the same triple the two configurations were built with.
constexpr udf_class_info_t RECORD = {1, 0, 0xff, 0xff, 0, class_start, class_stop, 0, 1};

// Brings the framework up in the order the tests depend on: descriptors, then the class record,
// then run. The counters are cleared first, so counts belong to a single run. A failed ASSERT
// leaves this function but not its caller, which carries on.
void start_test_class()
{
    g_starts = g_stops = g_start_result = 0;
    ASSERT_EQ(usbdev_start(g_list), 0);
    ASSERT_EQ(usbdev_register_class(&RECORD), 0);
    ASSERT_EQ(usbdev_run(), 0);
}

// Builds the 8 bytes of a SETUP packet, with the 16-bit fields low byte first as USB sends them. A
// value of 0x0304 becomes 04 03: for GET_DESCRIPTOR the high byte is the type (3, string) and the
// low byte the index (4).
std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

// The length is compared when rc is 0; a refused request is judged by its rc alone.
struct req_case {
    const char* name;
    std::array<uint8_t, 8> setup;
    int rc;         // 0 answered, sim::USB_HOST_STALL refused
    size_t length;  // bytes of the answer
};

TEST(UsbDevice, ChapterNineAnswersAndRefusalsAtBothSpeeds)
{
    // The requests run in this order on one attached device, so later rows see what earlier ones
    // did: the last row proves that the refused SET_CONFIGURATION 2 left configuration 1 in place.
    // A wLength of 0xffff asks for more than exists, and the answer must end at the descriptor's
    // own size, such as 32 bytes. Row 3 and the last row are read again by position below, so a
    // new row must not go before row 3 or after the last.
    const req_case cases[] = {
        {"device descriptor", setup(0x80, 6, 0x0100, 0, 18), 0, 18},
        {"configuration, first 9 bytes", setup(0x80, 6, 0x0200, 0, 9), 0, 9},
        {"configuration, whole for 0xFFFF", setup(0x80, 6, 0x0200, 0, 0xffff), 0, 32},
        {"other speed configuration", setup(0x80, 6, 0x0700, 0, 0xffff), 0, 32},
        {"qualifier", setup(0x80, 6, 0x0600, 0, 0xffff), 0, 10},
        {"string 0 for 0xFFFF", setup(0x80, 6, 0x0300, 0, 0xffff), 0, 4},
        {"string 4 stalls", setup(0x80, 6, 0x0304, 0, 255), sim::USB_HOST_STALL, 0},
        {"string 5 stalls", setup(0x80, 6, 0x0305, 0, 255), sim::USB_HOST_STALL, 0},
        {"string 0xEE stalls without OS descriptors", setup(0x80, 6, 0x03ee, 0, 0x12), sim::USB_HOST_STALL, 0},
        {"configuration index 1 stalls", setup(0x80, 6, 0x0201, 0, 9), sim::USB_HOST_STALL, 0},
        {"unknown descriptor type stalls", setup(0x80, 6, 0x2100, 0, 0xffff), sim::USB_HOST_STALL, 0},
        {"GET_STATUS device", setup(0x80, 0, 0, 0, 2), 0, 2},
        {"GET_STATUS interface 0", setup(0x81, 0, 0, 0, 0xffff), 0, 2},
        {"GET_STATUS interface 3 stalls", setup(0x81, 0, 0, 3, 2), sim::USB_HOST_STALL, 0},
        {"GET_STATUS bulk IN endpoint", setup(0x82, 0, 0, 0x81, 2), 0, 2},
        {"GET_STATUS endpoint 9 stalls", setup(0x82, 0, 0, 0x09, 2), sim::USB_HOST_STALL, 0},
        {"GET_CONFIGURATION", setup(0x80, 8, 0, 0, 1), 0, 1},
        {"GET_CONFIGURATION, wLength 0xFFFF stalls", setup(0x80, 8, 0, 0, 0xffff), sim::USB_HOST_STALL, 0},
        {"GET_INTERFACE 0", setup(0x81, 10, 0, 0, 1), 0, 1},
        {"GET_INTERFACE 3 stalls", setup(0x81, 10, 0, 3, 1), sim::USB_HOST_STALL, 0},
        {"SET_FEATURE remote wakeup", setup(0x00, 3, 1, 0, 0), 0, 0},
        {"CLEAR_FEATURE remote wakeup", setup(0x00, 1, 1, 0, 0), 0, 0},
        {"SET_FEATURE test mode stalls", setup(0x00, 3, 2, 0, 0), sim::USB_HOST_STALL, 0},
        {"unknown standard request stalls", setup(0x80, 0x33, 0, 0, 0xffff), sim::USB_HOST_STALL, 0},
        {"class request without a class callback stalls", setup(0xa1, 0xfe, 0, 0, 1), sim::USB_HOST_STALL, 0},
        {"vendor request stalls", setup(0xc0, 0x01, 0, 0, 0xffff), sim::USB_HOST_STALL, 0},
        {"reserved request type stalls", setup(0xe0, 0x01, 0, 0, 0xffff), sim::USB_HOST_STALL, 0},
        {"SET_CONFIGURATION 2 stalls", setup(0x00, 9, 2, 0, 0), sim::USB_HOST_STALL, 0},
        {"the configuration is still 1", setup(0x80, 8, 0, 0, 1), 0, 1},
    };
    // Each speed gets its own run, and start_test_class zeroes the counters at its beginning,
    // which is why one start is expected per pass and not two in total.
    for (const bool fs : {false, true}) {
        SCOPED_TRACE(fs ? "full speed" : "high speed");
        // Filled by the PC's callback and compared after the run has returned, so the checks below
        // work on finished results.
        std::vector<std::pair<int, std::vector<uint8_t>>> got;
        sim::usb_device_info info;
        const auto r = usb_rig::run(fs, start_test_class, [&](pc_t& pc) {
            if (!pc.attach())
                return;
            info = pc.info;
            for (const req_case& c : cases) {
                std::vector<uint8_t> d;
                const int rc = pc.host.control(c.setup, d);
                got.emplace_back(rc, d);
            }
        });
        // If attaching failed, the callback returned early and got is empty; stopping here keeps
        // the indexing below within bounds.
        ASSERT_EQ(got.size(), std::size(cases));
        EXPECT_EQ(info.high_speed, !fs);
        EXPECT_EQ(info.bulk_in_mps, fs ? 64 : 512);
        // The vendor ID is stored low byte first: 0x31 | 0x7a << 8 gives 0x7a31.
        EXPECT_EQ(info.device[8] | info.device[9] << 8, 0x7a31);
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(got[i].first, cases[i].rc);
            if (cases[i].rc == 0) {
                EXPECT_EQ(got[i].second.size(), cases[i].length);
            }
        }
        // The other speed's configuration carries the other packet size and type 7.
        ASSERT_EQ(got[3].second.size(), 32u);
        EXPECT_EQ(got[3].second[1], 7);
        // The 9-byte configuration and 9-byte interface descriptors put the first endpoint
        // descriptor at offset 18, and its packet size is 4 bytes further on, at 22 and 23. A
        // device running at high speed must show 64 here, one at full speed 512.
        EXPECT_EQ(got[3].second[22] | got[3].second[23] << 8, fs ? 512 : 64);
        ASSERT_EQ(got.back().second.size(), 1u);
        EXPECT_EQ(got.back().second[0], 1);
        // The speed the bus came up at decides the message: 0x92001 at full speed, 0x92000 at high
        // speed.
        EXPECT_TRUE(usb_rig::posted(r, fs ? 0x92001 : 0x92000));
        EXPECT_TRUE(usb_rig::posted(r, 0x92002)); // the class driver started on SET_CONFIGURATION 1
        EXPECT_TRUE(usb_rig::posted(r, 0x30001)); // the cable monitor saw it come
        EXPECT_EQ(g_starts, 1);
    }
}

// A class task waits on a bulk receive; the bus or the cable ends it.
struct waiter_t {
    // Zero stands for a transfer that has not ended; the missed token and event storm test polls
    // for a non-zero value to learn that it has.
    uint8_t status = 0;
    // 99 is a marker that no test expects, so a call that never returned can't pass for one that
    // returned 0.
    int rc = 99;
    ID task = 0;
    uint8_t* buf = nullptr;
};
// One global record, so one transfer at a time: start_transfer clears it for the next one.
waiter_t g_wait;

// Pipe 2 receives, pipe 3 sends (512 bytes of 0x5a).
void transfer_task(VP_INT pipe)
{
    // The request itself sits on this task's stack, but its status and buffer pointers lead to
    // g_wait, where the test can still read them after the task has ended.
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = g_wait.buf;
    r.length = 512;
    r.status = &g_wait.status;
    // Returning from here ends the task and makes it dormant, so task_dormant on this task tells
    // whether the waiting call came back.
    g_wait.rc = pipe == 3 ? USBSendWait(&r) : USBRecvWait(&r);
}

// Clears g_wait, prepares a 512-byte buffer and creates a task that sends or receives with it.
// TA_ACT makes the task ready at creation, so everything it reads from g_wait has to be in place
// before acre_tsk.
void start_transfer(uint8_t pipe)
{
    g_wait = {};
    void* raw = nullptr;
    void* p = nullptr;
    get_align_buf(&p, &raw, 512, 32, 1);
    g_wait.buf = static_cast<uint8_t*>(p);
    // For a send this is the payload, which the host compares byte for byte with what it received.
    std::fill_n(g_wait.buf, 512, 0x5a);
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = VP_INT(pipe), .task = transfer_task, .itskpri = 40, .stksz = 4096,
                   .stk = nullptr};
    // The new task may already have run when the ID is stored; that does no harm, since
    // transfer_task does not use this field.
    g_wait.task = acre_tsk(&t);
}

void start_receiver() { start_transfer(2); }

// A ref_tsk error gives false, so an ID that names no task is not taken for a waiter that
// finished.
bool task_dormant(ID id)
{
    T_RTSK r{};
    return ref_tsk(id, &r) == E_OK && r.tskstat == TTS_DMT;
}

// A scenario's word, run as a script line runs it (in the machine's context).
void world_word(const char* words)
{
    sim::world_action a;
    std::string error;
    // The word runs only if it parsed, and error holds the reason from whichever step failed. As
    // an EXPECT, a failure is recorded and the scenario goes on.
    EXPECT_TRUE(sim::world_parse(words, a, error) && sim::world_run(a, nullptr, error)) << words << ": " << error;
}

TEST(UsbDevice, BusResetAndUnplugEndTheTransferInFlightAndLeaveNoWaiter)
{
    struct Case {
        const char* name;
        // Not used when unplug is set; the cable row fills it in just to complete the initializer.
        sim::usb_host::bus_op op;
        bool unplug;
        uint8_t status;
    };
    const Case cases[] = {
        {"bus reset", sim::usb_host::bus_op::reset, false, USB_XS_RESET},
        {"cable pulled", sim::usb_host::bus_op::reset, true, USB_XS_DETACHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool dormant = false;
        bool waiting_before = false;
        // Set by the camera's side and polled by the PC's thread, hence atomic.
        std::atomic<bool> receiving{false};
        usb_rig::run(
            false,
            [&] {
                start_test_class();
                // The receive belongs to the configured device, so the task is started after
                // enumeration has finished and the class manager reports the class running.
                usb_rig::wait_for_pc([] { return udc_is_enumerated() && usb_class_mgr_running(); });
                start_receiver();
                // Lets the new task reach its receive and block there. The check that follows
                // shows it was still waiting before the bus event, so a dormant task afterwards
                // was ended by that event and not by something earlier.
                dly_tsk(5);
                waiting_before = !task_dormant(g_wait.task);
                // Set last: it is the PC's permission to disturb the bus, which must not come
                // before the receive is waiting.
                receiving = true;
            },
            [&](pc_t& pc) {
                if (!pc.attach())
                    return;
                pc.check(pc.host.until([&] { return receiving.load(); }), "receiver");
                // The cable is pulled on the machine's clock, as a world word does: the host
                // thread must not change the bus under the running firmware.
                if (c.unplug)
                    pc.check(pc.host.at_machine([&] { pc.host.unplug(); }), "unplug");
                else
                    pc.check(pc.host.bus_event(c.op), "bus event");
            },
            [&] {
                dly_tsk(400); // the cable monitor's period
                dormant = task_dormant(g_wait.task);
            });
        EXPECT_TRUE(waiting_before);
        EXPECT_TRUE(dormant);
        // The call returns 0 although the transfer was cut short. The cause is reported through
        // the status byte alone, so a class task has to look at both.
        EXPECT_EQ(g_wait.rc, 0);
        EXPECT_EQ(g_wait.status, c.status);
    }
}

TEST(UsbDevice, ABufferNotAvailableOrAHostErrorEndsTheTransferSoItsWaiterReturns)
{
    // Both faults follow one path: the word gives the controller the fault while a receive waits
    // on pipe 2, and the next packet from the host meets it.
    struct Case {
        const char* name;
        const char* words; // the scenario's word that gives the controller the fault
        const char* line;
    };
    for (const Case& c : {Case{"buffer not available", "usb fault bna", "[USB]:BNA error in EP 2"},
                          Case{"host error", "usb fault host-error", "[USB]:HE error in EP 2"}}) {
        SCOPED_TRACE(c.name);
        bool dormant = false;
        std::atomic<bool> receiving{false};
        const auto r = usb_rig::run(
            false,
            [&] {
                start_test_class();
                usb_rig::wait_for_pc([] { return udc_is_enumerated() && usb_class_mgr_running(); });
                start_receiver();
                dly_tsk(5);
                receiving = true;
            },
            [&](pc_t& pc) {
                if (!pc.attach())
                    return;
                pc.check(pc.host.until([&] { return receiving.load(); }), "receiver");
                // The fault has to be in place before the packet goes out, otherwise the receive
                // would complete normally.
                pc.check(pc.host.at_machine([&] { world_word(c.words); }), "fault");
                const std::vector<uint8_t> packet(512, 1);
                // The result is not checked, because a refused packet is the expected outcome
                // here.
                pc.host.bulk_out(pc.info.bulk_out, packet, false); // refused by the fault
            },
            [&] {
                dly_tsk(10);
                dormant = task_dormant(g_wait.task);
            });
        EXPECT_TRUE(dormant);
        // Neither fault has a status of its own: both reach the waiter as USB_XS_TIMEOUT, and the
        // log line is what tells them apart.
        EXPECT_EQ(g_wait.status, USB_XS_TIMEOUT);
        EXPECT_TRUE(usb_rig::has_line(r, c.line));
    }
}

// Faults the transfer goes on through: an IN token the controller never saw (the driver that
// waits for one before its send gives up and sends), and a storm of bus events that runs the
// interrupt event queue over and loses the receive's completion (the framework rereads the
// controller and completes it).
TEST(UsbDevice, AMissedInTokenOrAnEventStormStillCompletesTheTransfer)
{
    struct Case {
        const char* name;
        const char* words; // the scenario's word that gives the controller the fault
        uint8_t pipe;
        const char* line; // what the log must show ("" nothing)
    };
    for (const Case& c : {Case{"IN token missed", "usb fault no-in-token", 3, "Wait IN token timeout"},
                          Case{"event storm", "usb fault event-storm", 2, ""}}) {
        SCOPED_TRACE(c.name);
        // A three-step handshake between the camera and the PC's thread: started says the class is
        // up and the fault may be set, armed that the fault is set and the transfer may begin,
        // moving that the transfer task has been created and given time to start. The send case
        // does not wait for moving, because its IN request has to come first.
        std::atomic<bool> started{false}, armed{false}, moving{false};
        std::vector<uint8_t> got;
        uint16_t state = 0;
        bool dormant = false;
        const auto r = usb_rig::run(
            false,
            [&] {
                start_test_class();
                usb_rig::wait_for_pc([] { return udc_is_enumerated() && usb_class_mgr_running(); });
                // On for the send case alone, since the timeout under test happens only when the
                // driver waits for an IN token before sending.
                udc_set_wait_in_token(c.pipe == 3);
                started = true;
                // Starting the transfer before the fault is set would let it complete undisturbed
                // and test nothing.
                usb_rig::wait_for_pc([&] { return armed.load(); });
                start_transfer(c.pipe);
                dly_tsk(1);
                moving = true;
            },
            [&](pc_t& pc) {
                if (!pc.attach())
                    return;
                pc.check(pc.host.until([&] { return started.load(); }), "class");
                pc.check(pc.host.at_machine([&] { world_word(c.words); }), "fault");
                armed = true;
                if (c.pipe == 3) {
                    // The host asks before the send starts: its tokens are there to be missed.
                    pc.check(pc.host.bulk_in(pc.info.bulk_in, got, 512), "bulk in");
                } else {
                    pc.check(pc.host.until([&] { return moving.load(); }), "receiver");
                    pc.check(pc.host.bulk_out(pc.info.bulk_out, std::vector<uint8_t>(512, 0x5a), false), "bulk out");
                }
                // Keeps the PC's side going until the transfer has reported a status, so the last
                // callback looks at a finished one.
                pc.check(pc.host.until([] { return g_wait.status != 0; }), "completion");
            },
            [&] {
                dly_tsk(10);
                dormant = task_dormant(g_wait.task);
                state = usbdev_state_word();
                // Switched off again so that the setting does not carry over into the next case.
                udc_set_wait_in_token(0);
            });
        EXPECT_TRUE(dormant);
        EXPECT_EQ(g_wait.status, USB_XS_DONE);
        // Completing the transfer is not enough: the overflow flag must also have been cleared
        // from the state word by then.
        EXPECT_EQ(state & USB_STATE_QUEUE_OVERFLOW, 0) << "the overflow was not served";
        if (c.pipe == 3) {
            EXPECT_EQ(got, std::vector<uint8_t>(512, 0x5a));
        } else {
            EXPECT_EQ(std::count(g_wait.buf, g_wait.buf + 512, 0x5a), 512);
        }
        if (*c.line) {
            EXPECT_TRUE(usb_rig::has_line(r, c.line));
        }
    }
}

// A PC tool's side of the host socket: one request, its answer.
struct socket_client {
    // -1 means no connection; the destructor closes nothing in that case.
    int fd = -1;
    explicit socket_client(const std::string& path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. The structure starts zeroed, so the
        // path stays terminated whatever its length.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd);
            // Marks the descriptor as closed, so the destructor does not close the same number a
            // second time.
            fd = -1;
        }
    }
    ~socket_client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The status, or 1000 when the camera closed the connection.
    int request(uint8_t op, uint8_t ep, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply,
                uint32_t length = 0)
    {
        // With a payload the length field is its size; without one it carries a bare number and no
        // bytes follow. The wait row passes 60000 this way, sent as 60 ea 00 00.
        const uint32_t len = payload.empty() ? length : uint32_t(payload.size());
        const uint8_t head[8] = {op, ep, 0, 0, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        uint8_t ans[8];
        reply.clear();
        // The order is the protocol's: 8-byte header, payload if there is one, then the 8-byte
        // answer header. The chain stops at the first step that fails, and a closed connection
        // shows up here as 1000.
        if (!sim::send_all(fd, head, 8) || (!payload.empty() && !sim::send_all(fd, payload.data(), payload.size())) ||
            !sim::read_all(fd, ans, 8))
            return 1000;
        // The second half of the answer header is the number of reply bytes that follow, low byte
        // first. Zero means none, and the read below is skipped.
        const uint32_t n = uint32_t(ans[4] | ans[5] << 8 | ans[6] << 16 | ans[7] << 24);
        reply.resize(n);
        if (n && !sim::read_all(fd, reply.data(), n))
            return 1000;
        // Put together as unsigned and then made signed, so that negative status codes survive: ff
        // ff ff ff reads as -1.
        return int32_t(uint32_t(ans[0] | ans[1] << 8 | ans[2] << 16 | ans[3] << 24));
    }
};

// The payload of a control operation is the 8 setup bytes followed by the data of a host-to-device
// transfer, so anything shorter than 8 bytes holds no complete setup.
std::vector<uint8_t> control_request(std::array<uint8_t, 8> s, std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> v(s.begin(), s.end());
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// The socket's control and bus operations for PC tools: answers, stalls, refused lengths, a reset
// that takes the device back to its default state, suspend and resume reaching the application,
// and a length no control transfer has closing the connection.
TEST(UsbDevice, TheHostSocketServesControlTransfersAndBusSignalling)
{
    struct Case {
        const char* name;
        // For USBSOCK_BUS rows ep holds no endpoint but the bus operation to perform, which is why
        // 7 there counts as an unknown operation.
        uint8_t op, ep;
        std::vector<uint8_t> payload;
        uint32_t length; // when there is no payload
        int status;
        size_t reply; // bytes answered
    };
    using sim::USBSOCK_BUS;
    using sim::USBSOCK_CONTROL;
    // One connection and one device serve the whole table, so the order matters: the configuration
    // reads 1, then 0 after the reset, then 1 once enumerated again. Rows 2, 7, 12 and 14 are
    // looked up by number below. The row that gets the connection closed must stay last, since
    // nothing after it could be answered.
    const Case cases[] = {
        {"wait for the device", sim::USBSOCK_WAIT, 0, {}, 60000, 0, 0},
        {"enumerate", sim::USBSOCK_ENUMERATE, 0, {}, 0, 0, 6},
        {"device descriptor", USBSOCK_CONTROL, 0, control_request(setup(0x80, 6, 0x0100, 0, 0xffff)), 0, 0, 18},
        {"a vendor request stalls", USBSOCK_CONTROL, 0, control_request(setup(0xc0, 1, 0, 0, 4)), 0, sim::USB_HOST_STALL, 0},
        {"data after a device-to-host setup", USBSOCK_CONTROL, 0, control_request(setup(0x80, 6, 0x0100, 0, 18), {1, 2}),
         0, sim::USBSOCK_EINVAL, 0},
        {"fewer data than wLength", USBSOCK_CONTROL, 0, control_request(setup(0x00, 7, 0x0100, 0, 4), {1, 2}), 0,
         sim::USBSOCK_EINVAL, 0},
        {"remote wakeup on", USBSOCK_CONTROL, 0, control_request(setup(0x00, 3, 1, 0, 0)), 0, 0, 0},
        {"configuration 1", USBSOCK_CONTROL, 0, control_request(setup(0x80, 8, 0, 0, 1)), 0, 0, 1},
        {"an unknown bus operation", USBSOCK_BUS, 7, {}, 0, sim::USBSOCK_EINVAL, 0},
        {"suspend", USBSOCK_BUS, sim::USBSOCK_BUS_SUSPEND, {}, 0, 0, 0},
        {"resume", USBSOCK_BUS, sim::USBSOCK_BUS_RESUME, {}, 0, 0, 0},
        {"reset", USBSOCK_BUS, sim::USBSOCK_BUS_RESET, {}, 0, 0, 0},
        {"not configured after the reset", USBSOCK_CONTROL, 0, control_request(setup(0x80, 8, 0, 0, 1)), 0, 0, 1},
        {"enumerated again", sim::USBSOCK_ENUMERATE, 0, {}, 0, 0, 6},
        {"configured again", USBSOCK_CONTROL, 0, control_request(setup(0x80, 8, 0, 0, 1)), 0, 0, 1},
        {"a control transfer of 4 bytes closes the connection", USBSOCK_CONTROL, 0, {1, 2, 3, 4}, 0, 1000, 0},
    };
    const char* tmp = std::getenv("TEST_TMPDIR");
    // The process ID keeps test processes that run at the same time from sharing one socket path.
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/usbsock-" + std::to_string(::getpid());
    std::vector<std::pair<int, std::vector<uint8_t>>> got;
    std::vector<hmsg_t> messages;
    sim::run_in_task([&] {
        // This test drives the device through the socket and not through usb_rig::run, so it
        // brings up the services under the USB stack itself before the class starts.
        printk_shutdown();
        printk_init();
        comsvc_init();
        irq_manager_init();
        gpio_init();
        usb_stack_reset();
        usb_start_step();
        start_test_class();
        std::string error;
        // Opened before the PC's thread exists, so its connect finds a listener. A failed ASSERT
        // also returns from here while there is no thread yet; leaving with one unjoined would
        // terminate the program.
        ASSERT_TRUE(sim::usb_host_socket_open(path, error)) << error;
        std::atomic<bool> done{false};
        std::thread pc([&] {
            socket_client client(path);
            for (const Case& c : cases) {
                std::vector<uint8_t> reply;
                const int rc = client.request(c.op, c.ep, c.payload, reply, c.length);
                got.emplace_back(rc, reply);
            }
            done = true;
        });
        // The requests are served during this wait. Once done is set the thread has only its
        // client left to destroy, so the join that follows is short.
        usb_rig::wait_for_pc([&] { return done.load(); });
        pc.join();
        sim::usb_host_socket_close();
        dly_tsk(10);
        hmsg_t m = 0;
        // Empties the application's message queue, ending at the first receive that does not
        // return E_OK.
        while (hmsg_trcv(&m, 1) == E_OK)
            messages.push_back(m);
        usbdev_device_stop();
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].first, cases[i].status);
        EXPECT_EQ(got[i].second.size(), cases[i].reply);
    }
    EXPECT_EQ(got[2].second[8] | got[2].second[9] << 8, 0x7a31);
    // The one-byte answers to GET_CONFIGURATION: 1 while configured, 0 after the bus reset, and 1
    // after the second enumeration.
    EXPECT_EQ(got[7].second, std::vector<uint8_t>{1});
    EXPECT_EQ(got[12].second, std::vector<uint8_t>{0});
    EXPECT_EQ(got[14].second, std::vector<uint8_t>{1});
    for (hmsg_t m : {0x30003u, 0x30004u, 0x92004u}) // suspend, resume, reset
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << std::hex << m;
    // Closing the socket must also remove its file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UsbDevice, AClassDriverThatFailsToStartIsNotRunning)
{
    int running = -1;
    const auto r = usb_rig::run(
        false,
        [] {
            start_test_class();
            // Has to follow start_test_class, which sets it to 0. It is still in time, because the
            // class is not started until the PC sends SET_CONFIGURATION.
            g_start_result = -5;
        },
        [](pc_t& pc) { pc.attach(); }, [&] {
            dly_tsk(10);
            running = usb_class_mgr_running();
        });
    // The start was tried once and not repeated after the failure.
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(running, 0);
    EXPECT_FALSE(usb_rig::posted(r, 0x92002));
    EXPECT_TRUE(usb_rig::has_line(r, "[usb] class driver start failed: -5"));
}

// The world's words: a PC plugged in configures the camera, and the bus events it makes reach the
// application as their messages.
TEST(UsbDevice, TheWorldsUsbWordsPlugAPcThatConfiguresTheCameraAndSignalTheBus)
{
    std::vector<hmsg_t> messages;
    int running = 0;
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        irq_manager_init();
        gpio_init();
        usb_stack_reset();
        usb_start_step();
        // The PC is plugged in before the device starts, so the framework comes up with a host
        // already there.
        world_word("usb plug host");
        start_test_class();
        // The wait is bounded: if the PC never configures the camera, the loop ends after 2000
        // rounds with running at 0, and the test fails instead of hanging.
        for (int t = 0; t < 2000 && !usb_class_mgr_running(); ++t)
            dly_tsk(1);
        running = usb_class_mgr_running();
        for (const char* w : {"usb suspend", "usb resume", "usb reset", "usb unplug"}) {
            // The pause after each word gives the cable monitor and the application's messages
            // time to follow before the bus changes again.
            world_word(w);
            dly_tsk(400);
        }
        hmsg_t m = 0;
        while (hmsg_trcv(&m, 1) == E_OK)
            messages.push_back(m);
        usbdev_device_stop();
    });
    EXPECT_EQ(running, 1);
    // Looks for the presence of each message; their order is not checked.
    for (hmsg_t m : {0x30001u, 0x92000u, 0x92005u, 0x92002u, 0x30003u, 0x30004u, 0x92004u, 0x30000u})
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << std::hex << m;
}

TEST(UsbDevice, TheSameConfigurationAgainKeepsTheClassAndConfigurationZeroStopsIt)
{
    // The -1 values match none of the expectations, so an attach that fails and returns early
    // can't pass.
    int starts_after_again = -1, stops_after_zero = -1, starts_after_zero = -1;
    usb_rig::run(false, start_test_class, [&](pc_t& pc) {
        if (!pc.attach())
            return;
        std::vector<uint8_t> none;
        pc.check(pc.host.control(setup(0x00, 9, 1, 0, 0), none), "configuration 1 again");
        // An empty visit to the machine, so the firmware gets a turn after the request before the
        // counter is read.
        pc.check(pc.host.at_machine([] {}), "settle");
        starts_after_again = g_starts;
        pc.check(pc.host.control(setup(0x00, 9, 0, 0, 0), none), "configuration 0");
        // The class manager's task takes it: a few of the host's frames later it has.
        for (int i = 0; i < 20 && g_stops == 0; ++i)
            pc.host.at_machine([] {});
        stops_after_zero = g_stops;
        starts_after_zero = g_starts;
    });
    EXPECT_EQ(starts_after_again, 1);
    EXPECT_EQ(stops_after_zero, 1);
    EXPECT_EQ(starts_after_zero, 1);
}

// The device information written into a function's descriptors: strings widened to UTF-16 and
// cut at 126 characters, an absent string's index 0, power and attributes in both configurations.
TEST(UsbDevice, DeviceInformationFillsTheDescriptors)
{
    uint8_t dev[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
    usb_bulk_pair_config<512, 8, 6, 0x50> hs;
    usb_bulk_pair_config<64, 8, 6, 0x50> fs;
    uint8_t qual[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
    // The four string slots start out null; usbclass_apply_device_info puts its own strings there,
    // which the checks read as list[6] and list[7].
    const uint8_t* list[9] = {dev, hs.b, fs.b, qual, nullptr, nullptr, nullptr, nullptr, nullptr};
    const std::string product(200, 'p');
    sim::run_in_task([&] {
        comsvc_init();
        usb_stack_reset();
        // Starts from a copy of the present information, so fields not changed here keep their
        // values; the 12-character serial checked below is one of them.
        usb_dev_info_t info = *usbclass_device_info(1);
        info.manufacturer_len = 0;
        info.product = product.c_str();
        info.product_len = uint32_t(product.size());
        info.pid = 0x1234;
        info.max_power = 50;
        info.attributes = 0x40;
        // The information must be set before it is applied, as the apply call takes only the index
        // and the list.
        usbclass_set_device_info(1, &info);
        ASSERT_EQ(usbclass_apply_device_info(1, list), 0);
        // Index 2 is refused, while index 1 is accepted with the same list.
        EXPECT_EQ(usbclass_apply_device_info(2, list), -1);
    });
    EXPECT_EQ(dev[10] | dev[11] << 8, 0x1234);
    // The array began with string index 1 here; an empty manufacturer must clear it, or the host
    // would ask for a string that isn't there.
    EXPECT_EQ(dev[14], 0); // no manufacturer
    EXPECT_EQ(dev[15], 2);
    // A descriptor's length is one byte and counts its 2-byte header: 2 + 2 * 126 = 254, while 127
    // characters would need 256. The 200 characters given are therefore cut.
    EXPECT_EQ(list[6][0], 254); // 126 characters
    EXPECT_EQ(list[6][1], 3);
    EXPECT_EQ(list[6][2], 'p');
    EXPECT_EQ(list[6][3], 0);
    EXPECT_EQ(list[7][0], 2 + 2 * 12); // "123456789ABC"
    for (const uint8_t* c : {hs.b, fs.b}) {
        EXPECT_EQ(c[7], 0xc0); // bit 7 always
        // USB counts this byte in units of 2 mA, so 50 declares 100 mA.
        EXPECT_EQ(c[8], 50);
    }
}

// A class's own descriptors: Microsoft OS descriptors (the 0xEE string and the vendor requests for
// the compat ID and properties) and an extra descriptor served by its type.
constexpr uint8_t MSOS_STRING[0x12] = {0x12, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0, 0x21, 0};
constexpr uint8_t COMPAT[16] = {16, 0, 0, 0, 0x00, 0x01, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0};
// Served through its second byte, the type 0x21, which is the type the last request of the test
// asks for.
constexpr uint8_t HID[9] = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x20, 0};

TEST(UsbDevice, OsDescriptorsAndExtraDescriptorsAreServed)
{
    std::vector<std::pair<int, size_t>> got;
    int short_string = 0, too_long = 0;
    usb_rig::run(
        false,
        [&] {
            start_test_class();
            // One length too short for the string, to see it refused with -1; the proper
            // registration follows.
            short_string = usbdev_set_msos_desc(MSOS_STRING, 0x10, COMPAT, sizeof COMPAT, nullptr, 0);
            ASSERT_EQ(usbdev_set_msos_desc(MSOS_STRING, sizeof MSOS_STRING, COMPAT, sizeof COMPAT, nullptr, 0), 0);
            ASSERT_EQ(usbdev_add_descriptor(0x21, sizeof HID, HID), 0);
            uint8_t big[64] = {};
            // A 64-byte descriptor is refused with -2. The array is local to this callback, so it
            // could not have been served later anyway.
            too_long = usbdev_add_descriptor(0x22, 64, big);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            // The 0x21 in the two vendor requests is the request code, carried by MSOS_STRING
            // after its text. The 0x2100 in the last one is a descriptor type, and the equal
            // number is a coincidence. The first chapter 9 test sees the 0xEE string and type 0x21
            // stall, as nothing is registered there.
            for (const auto& s : {setup(0x80, 6, 0x03ee, 0, 0x12), setup(0xc0, 0x21, 0, 4, 0xffff),
                                  setup(0xc0, 0x21, 0, 5, 0xffff), setup(0x81, 6, 0x2100, 0, 0xffff)}) {
                std::vector<uint8_t> d;
                const int rc = pc.host.control(s, d);
                got.emplace_back(rc, d.size());
            }
        });
    EXPECT_EQ(short_string, -1);
    EXPECT_EQ(too_long, -2);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(0, size_t(0x12)));       // the OS string
    EXPECT_EQ(got[1], std::make_pair(0, sizeof COMPAT));      // its compat ID
    EXPECT_EQ(got[2], std::make_pair(sim::USB_HOST_STALL, size_t(0))); // no properties registered
    EXPECT_EQ(got[3], std::make_pair(0, sizeof HID));         // by its type
}

TEST(UsbDevice, SuspendAndResumeReachTheApplication)
{
    const auto r = usb_rig::run(false, start_test_class, [&](pc_t& pc) {
        if (!pc.attach())
            return;
        pc.check(pc.host.bus_event(sim::usb_host::bus_op::suspend), "suspend");
        pc.check(pc.host.bus_event(sim::usb_host::bus_op::resume), "resume");
        std::vector<uint8_t> d;
        // A control transfer after the resume shows that the device still answers, beyond having
        // posted the messages.
        pc.check(pc.host.control(setup(0x80, 6, 0x0100, 0, 18), d), "descriptor after resume");
    });
    EXPECT_TRUE(usb_rig::posted(r, 0x30003));
    EXPECT_TRUE(usb_rig::posted(r, 0x30004));
}


// The PC's thread works between its transfers in no simulated time: however long the host takes
// (here a sleep of 30 ms of wall time), the camera's clock, whose tasks wait a millisecond at a
// time for the PC meanwhile, stands until the PC's next transfer.
TEST(UsbDevice, ThePcsWorkBetweenTransfersTakesNoSimulatedTime)
{
    sim::sim_time before = 0, after = 0;
    usb_rig::run(false, start_test_class, [&](pc_t& pc) {
            if (!pc.attach())
                return;
        // The clock is read in the machine's context, through the same call before and after the
        // sleep, so the two looks are alike.
        pc.check(pc.host.at_machine([&] { before = sim::clock_now(); }), "first look");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pc.check(pc.host.at_machine([&] { after = sim::clock_now(); }), "second look");
    });
    // Both values start at 0, so without this check a failed attach would leave them equal and
    // pass the comparison below.
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, before) << "simulated time moved while the PC's thread slept";
}

} // namespace
