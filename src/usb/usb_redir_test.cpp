// The usbredir bridge with QEMU's side played by a second usbredir parser: the guest is told of
// the camera's mass-storage device, resets and configures it, reads and writes blocks of the LUN
// with READ(10) and WRITE(10) through the bridge, is told when the world pulls the cable and when
// "usb plug redir" gives it back, and what it sends that makes no sense (an
// endpoint the device lacks, a bulk IN longer than the bridge carries, interrupts from a bulk endpoint) is answered
// "invalid" while the camera goes on. The isochronous test class's counting pattern reaches the
// guest as isochronous packets of the alternate setting it chose, whose endpoints it is told of.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/world/usb_redir.h"
#include "sim/world/world_actions.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "src/usb/usb_simple.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

// The LUN is 64 blocks of 512 bytes, 32768 bytes in all, so valid block numbers run from 0 to 63.
constexpr uint32_t BLOCKS = 64;
uint8_t g_disk[BLOCKS * 512];

int disk_read(int, uint8_t* buf, uint32_t block, uint32_t count)
{
    // The sum is taken in 64 bits so that it cannot wrap: block 0xFFFFFFFF with count 2 would come
    // to 1 in 32 bits and pass. Block 63 with count 1 gives 64 and is accepted; with count 2 it is
    // refused.
    if (uint64_t(block) + count > BLOCKS)
        return -1;
    std::memcpy(buf, g_disk + block * 512, count * 512);
    return 0;
}
int disk_write(int, const uint8_t* buf, uint32_t block, uint32_t count)
{
    // The range is checked before the copy, so a refused write leaves the disk unchanged.
    if (uint64_t(block) + count > BLOCKS)
        return -1;
    std::memcpy(g_disk + block * 512, buf, count * 512);
    return 0;
}
int disk_status(int, void* rec)
{
    // The record arrives untyped. It is reset as a whole first, so fields not set below hold their
    // defaults and not what the caller's memory had.
    auto* st = static_cast<scardmgr_status_t*>(rec);
    *st = scardmgr_status_t{};
    st->present = 1;
    st->sectors = BLOCKS;
    st->sector_size = 512;
    return 0;
}
int disk_usable(int) { return 1; }
void disk_nop(int) {}
// The initialisers are matched by position, so their order has to follow the members of
// msc_drive_ops_t.
constexpr msc_drive_ops_t DISK = {disk_read, disk_write, disk_status, disk_usable, disk_nop, disk_nop};

// QEMU's side of the protocol: what came back, by packet id.
struct guest {
    // Stays -1 when the connection failed. In that case p is null too, so a test has to check fd
    // before it calls pump() or sends anything.
    int fd = -1;
    usbredirparser* p = nullptr;
    // Empty until the first connect message and not cleared by a disconnect, so a second
    // connection is recognised by the count below.
    std::optional<usb_redir_device_connect_header> connect;
    int connects = 0, disconnects = 0;
    usb_redir_interface_info_header interfaces{};
    // The tables in this header have 32 entries: OUT endpoint k at index k, IN endpoint k at 16 +
    // k. Endpoint 0x83 is therefore at index 19.
    usb_redir_ep_info_header eps{};
    // One answer from the bridge. The default status -1 is none of the protocol's statuses, so an
    // answer that never came cannot pass for success or for a refusal.
    struct reply {
        int status = -1;
        uint32_t length = 0;
        std::vector<uint8_t> data;
    };
    // Filled by the callbacks while pump() reads and looked up by wait(). Requests of different
    // kinds share the map because next_id gives each its own key.
    std::map<uint64_t, reply> replies;
    uint64_t next_id = 1;
    int ep_infos = 0;
    // Isochronous: the stream statuses by endpoint (the last), the packets received by endpoint.
    std::map<uint8_t, int> iso_status;
    // Packets are kept apart and not joined, since their sizes show which alternate setting they
    // were sent under. Only packets with a success status are stored.
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> iso_packets;

    // The callbacks are plain C function pointers and cannot capture anything; they find their
    // guest through the parser's priv pointer.
    static guest& of(void* priv) { return *static_cast<guest*>(priv); }

    // Connects to the bridge on the loopback address and prepares the parser. Nothing is exchanged
    // yet: the hello is queued here and leaves with the first pump().
    explicit guest(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        p = usbredirparser_create();
        p->priv = this;
        p->log_func = [](void*, int, const char*) {};
        // The parser takes 0 as "nothing now" and a negative value as failure. A closed connection
        // makes recv return 0, so it is turned into -1; otherwise pump() would keep polling a dead
        // socket until its deadline.
        p->read_func = [](void* priv, uint8_t* d, int n) -> int {
            const ssize_t r = ::recv(of(priv).fd, d, size_t(n), MSG_DONTWAIT);
            return r < 0 ? (errno == EAGAIN ? 0 : -1) : r == 0 ? -1 : int(r);
        };
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole test program. A short write is reported as it is, and the parser
        // keeps the rest.
        p->write_func = [](void* priv, uint8_t* d, int n) -> int {
            const ssize_t w = ::send(of(priv).fd, d, size_t(n), MSG_NOSIGNAL);
            return w < 0 ? -1 : int(w);
        };
        p->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
            of(priv).connect = *h;
            ++of(priv).connects;
        };
        p->device_disconnect_func = [](void* priv) { ++of(priv).disconnects; };
        p->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) { of(priv).interfaces = *h; };
        // The newest table replaces the old one. The counter lets a test see that another message
        // came even if its contents are the same.
        p->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) {
            of(priv).eps = *h;
            ++of(priv).ep_infos;
        };
        // The reply's length field carries the setting number here, as the configuration value and
        // the endpoint do in the two status callbacks below.
        p->alt_setting_status_func = [](void* priv, uint64_t id, usb_redir_alt_setting_status_header* h) {
            of(priv).replies[id] = {h->status, h->alt, {}};
        };
        // Stored by endpoint and not by id, because a stream's status can also come unasked, when
        // the stream ends by itself.
        p->iso_stream_status_func = [](void* priv, uint64_t, usb_redir_iso_stream_status_header* h) {
            of(priv).iso_status[h->endpoint] = h->status;
        };
        // The callback owns the data it is given, so the buffer is freed whatever the status;
        // freeing it only for stored packets would leak the others.
        p->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header* h, uint8_t* d, int n) {
            if (h->status == usb_redir_success)
                of(priv).iso_packets[h->endpoint].emplace_back(d, d + n);
            usbredirparser_free_packet_data(of(priv).p, d);
        };
        p->configuration_status_func = [](void* priv, uint64_t id, usb_redir_configuration_status_header* h) {
            of(priv).replies[id] = {h->status, h->configuration, {}};
        };
        p->interrupt_receiving_status_func = [](void* priv, uint64_t id,
                                                usb_redir_interrupt_receiving_status_header* h) {
            of(priv).replies[id] = {h->status, h->endpoint, {}};
        };
        p->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* d, int n) {
            of(priv).replies[id] = {h->status, h->length, std::vector<uint8_t>(d, d + n)};
            usbredirparser_free_packet_data(of(priv).p, d);
        };
        // The length comes in two halves: 1024 is 0x0400 low and 0 high, while 64 MiB (0x04000000)
        // is 0 low and 0x0400 high.
        p->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* d, int n) {
            of(priv).replies[id] = {h->status, uint32_t(h->length) | uint32_t(h->length_high) << 16,
                                    std::vector<uint8_t>(d, d + n)};
            usbredirparser_free_packet_data(of(priv).p, d);
        };
        // A capability takes effect only when both sides announce it. The high half of a bulk
        // length depends on the last one, and without it the 64 MiB request could not be
        // expressed.
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        // Flags of 0 make this parser the guest's side of the protocol. The callbacks are set
        // before this call, which also queues the hello.
        usbredirparser_init(p, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~guest()
    {
        if (p)
            usbredirparser_destroy(p);
        if (fd >= 0)
            ::close(fd);
    }

    // Sends what is queued and reads until done() holds (20 s of wall time at most).
    bool pump(const std::function<bool()>& done)
    {
        // A steady clock is used so that a change of the system time can neither shorten nor
        // stretch the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            // The send functions only queue packets; this is where they go out, in the order they
            // were queued. A failed write ends the wait at once.
            if (std::chrono::steady_clock::now() > end || usbredirparser_do_write(p) < 0)
                return false;
            // The 50 ms limit makes the loop come back to done() and the deadline even when the
            // bridge is silent, which conditions that depend on time alone need.
            pollfd f{fd, POLLIN, 0};
            if (::poll(&f, 1, 50) > 0 && usbredirparser_do_read(p) < 0)
                return false;
        }
        return true;
    }
    // Returns a copy of the answer, or the default reply with status -1 if the connection failed
    // or time ran out. The result of pump() can be ignored because the map decides.
    reply wait(uint64_t id)
    {
        pump([&] { return replies.count(id) != 0; });
        return replies.count(id) ? replies[id] : reply{};
    }

    // For requests to the device without a data stage, or reads from it: no data is ever sent
    // along. The endpoint is 0 with the direction bit of the request type, so type 0x80 gives
    // endpoint 0x80.
    reply control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
    {
        usb_redir_control_packet_header h{};
        h.endpoint = type & 0x80;
        h.requesttype = type;
        h.request = req;
        h.value = value;
        h.index = index;
        h.length = length;
        const uint64_t id = next_id++;
        usbredirparser_send_control_packet(p, id, &h, nullptr, 0);
        return wait(id);
    }
    // For an IN endpoint length is the number of bytes wanted and data stays empty; for an OUT
    // endpoint length has to equal the size of data.
    reply bulk(uint8_t ep, uint32_t length, std::vector<uint8_t> data = {})
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.length = uint16_t(length);
        h.length_high = uint16_t(length >> 16);
        const uint64_t id = next_id++;
        usbredirparser_send_bulk_packet(p, id, &h, data.empty() ? nullptr : data.data(), int(data.size()));
        return wait(id);
    }
    reply configure(uint8_t value)
    {
        usb_redir_set_configuration_header h{value};
        const uint64_t id = next_id++;
        usbredirparser_send_set_configuration(p, id, &h);
        return wait(id);
    }
    reply alt(uint8_t iface, uint8_t setting)
    {
        usb_redir_set_alt_setting_header h{iface, setting};
        const uint64_t id = next_id++;
        usbredirparser_send_set_alt_setting(p, id, &h);
        return wait(id);
    }
    // A stream's start or stop: the status the bridge answers with.
    int iso(uint8_t ep, bool start)
    {
        // An earlier status for this endpoint is dropped first; otherwise the stop would return at
        // once with the answer to the start.
        iso_status.erase(ep);
        if (start) {
            usb_redir_start_iso_stream_header h{};
            h.endpoint = ep;
            // Eight packets in each of four transfers ask for buffering of 32 packets.
            h.pkts_per_urb = 8;
            h.no_urbs = 4;
            usbredirparser_send_start_iso_stream(p, next_id++, &h);
        } else {
            usb_redir_stop_iso_stream_header h{ep};
            usbredirparser_send_stop_iso_stream(p, next_id++, &h);
        }
        pump([&] { return iso_status.count(ep) != 0; });
        return iso_status.count(ep) ? iso_status[ep] : -1;
    }
    reply interrupts_from(uint8_t ep)
    {
        usb_redir_start_interrupt_receiving_header h{ep};
        const uint64_t id = next_id++;
        usbredirparser_send_start_interrupt_receiving(p, id, &h);
        return wait(id);
    }
};

// Builds the 31-byte command block wrapper of the bulk-only transport. The command starts at byte
// 15, so cdb may have at most 16 bytes. Byte 13, the LUN, stays 0.
std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb)
{
    std::vector<uint8_t> w(31, 0);
    const uint32_t fields[] = {0x43425355u, tag, length};
    // Each field is written low byte first: the signature 0x43425355 becomes 55 53 42 43, "USBC",
    // and the tag lands in bytes 4 to 7, the length in bytes 8 to 11.
    for (size_t f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i)
            w[4 * f + size_t(i)] = uint8_t(fields[f] >> (8 * i));
    w[12] = in ? 0x80 : 0;
    w[14] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
    return w;
}

// SCSI wants its numbers high byte first, unlike the wrapper around them. Block 3 with count 2
// gives op, 0, 0, 0, 0, 3, 0, 0, 2, 0.
std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(blocks >> 8),
            uint8_t(blocks), 0};
}

// The camera runs in the simulator's task and the guest in a thread of its own. The guest only
// records what it saw in the locals below; these are judged after the thread has been joined.
TEST(UsbRedir, AGuestEnumeratesTheCameraAndReadsAndWritesItsBlocksThroughTheBridge)
{
    // 251 does not divide 512, and each block adds 7 more, so a read from the wrong block shows.
    // The first byte of block 3 (i = 1536) is 21 + 30 = 51.
    for (uint32_t i = 0; i < sizeof g_disk; ++i)
        g_disk[i] = uint8_t(i / 512 * 7 + i % 251);
    std::optional<usb_redir_device_connect_header> connect;
    usb_redir_interface_info_header interfaces{};
    std::vector<std::pair<const char*, guest::reply>> got;
    std::vector<uint8_t> read_back, written(512, 0xa5);
    // Each flag starts at the value that fails its check, so a run that stops early cannot pass.
    bool realtime_while = false, realtime_after = true, attached_after = true;
    bool unplugged_seen = false, replugged_seen = false;
    std::atomic<int> cable{0}; // the guest's thread asks for the world's words: 1 unplug, 2 plug redir
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        irq_manager_init();
        gpio_init();
        usb_stack_reset();
        usb_start_step();
        // The drive is described and added as a LUN before the framework starts, so it is in place
        // when the guest enumerates the device.
        msc_lun_reset(&DISK);
        msc_drive_set_name(0, 'a', "ram");
        msc_drive_set_inquiry(0, "TAVO", "Storage", "v1.0", "");
        msc_drive_set_attr(0, 1, 0);
        msc_lun_add(0);
        usbclass_apply_options(1);
        // A failed ASSERT leaves only this lambda. The test then goes on after run_in_task, where
        // the empty connect stops it.
        ASSERT_EQ(mw_usb_msc_framework_start(), 0);
        std::string error;
        ASSERT_TRUE(sim::usb_redir_open(0, 0, error)) << error;
        std::atomic<bool> done{false};
        // The port is read once the bridge is open and captured by value, before the thread
        // starts.
        std::thread qemu([&, port = sim::usb_redir_port()] {
            guest g(port);
            // Leaving early has to set done as well, or the task's loop below would wait for ever.
            if (g.fd < 0 || !g.pump([&] { return g.connect.has_value(); })) {
                done = true;
                return;
            }
            connect = g.connect;
            interfaces = g.interfaces;
            realtime_while = sim::machine_realtime();
            // The endpoint addresses are taken from what the bridge told the guest. Index 0 is
            // skipped as the control endpoint; a bulk entry at 16 + 1 gives the IN address 0x81.
            uint8_t out = 0, in = 0;
            for (unsigned k = 1; k < 16; ++k) {
                if (g.eps.type[k] == usb_redir_type_bulk)
                    out = uint8_t(k);
                if (g.eps.type[16 + k] == usb_redir_type_bulk)
                    in = uint8_t(0x80 | k);
            }
            // Only queued here; it leaves with the next request's pump(), ahead of the descriptor
            // request.
            usbredirparser_send_reset(g.p);
            got.emplace_back("device descriptor", g.control(0x80, 6, 0x0100, 0, 18));
            got.emplace_back("configuration 1", g.configure(1));
            // Far more than the bridge carries, so it is to be refused with no data, and the
            // commands that follow show that the camera goes on.
            got.emplace_back("a bulk IN of 64 MiB", g.bulk(in, 64u << 20));
            got.emplace_back("an endpoint the device lacks", g.bulk(0x05, 4, {1, 2, 3, 4}));
            got.emplace_back("interrupts from a bulk endpoint", g.interrupts_from(in));
            // As a host's storage driver starts: the unit's attention, its sense, its capacity.
            for (const auto& [cdb, length] : {std::pair{std::vector<uint8_t>(6, 0), 0u},
                                              std::pair{std::vector<uint8_t>{3, 0, 0, 0, 18, 0}, 18u},
                                              std::pair{std::vector<uint8_t>(6, 0), 0u},
                                              std::pair{std::vector<uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8u}}) {
                // Tag 1 can serve all four commands because each is finished, status included,
                // before the next is sent. Their replies are not kept.
                g.bulk(out, 31, cbw(1, length, true, cdb));
                // A command without data goes straight to its 13-byte status; there is no data
                // stage to read.
                if (length)
                    g.bulk(in, length);
                g.bulk(in, 13);
            }
            // Two blocks from block 3, so the wrapper announces 2 * 512 = 1024 bytes. Command,
            // data and status must be asked for in this order.
            got.emplace_back("READ(10) command", g.bulk(out, 31, cbw(7, 1024, true, rw10(0x28, 3, 2))));
            const guest::reply data = g.bulk(in, 1024);
            read_back = data.data;
            got.emplace_back("READ(10) data", data);
            got.emplace_back("READ(10) status", g.bulk(in, 13));
            got.emplace_back("WRITE(10) command", g.bulk(out, 31, cbw(8, 512, false, rw10(0x2a, 60, 1))));
            got.emplace_back("WRITE(10) data", g.bulk(out, 512, written));
            got.emplace_back("WRITE(10) status", g.bulk(in, 13));
            // The world pulls the cable and gives it back to the guest: it is told of both.
            cable = 1;
            unplugged_seen = g.pump([&] { return g.disconnects == 1; });
            // Asked for only after the guest has seen the disconnect, so the two events are
            // observed one at a time.
            cable = 2;
            replugged_seen = g.pump([&] { return g.connects == 2; });
            done = true;
        });
        // Parses one world command and runs it. It is called from the task's loop and not from the
        // guest's thread, which only raises cable.
        auto word = [](const char* w) {
            sim::world_action a;
            std::string why;
            EXPECT_TRUE(sim::world_parse(w, a, why) && sim::world_run(a, nullptr, why)) << w << why;
        };
        // step counts the words already run, so each runs once: cable 1 against step 0 unplugs,
        // cable 2 against step 1 plugs in again. The delay in the loop header gives the camera's
        // tasks time to run.
        for (int step = 0; !done.load(); dly_tsk(1)) {
            if (cable.load() > step)
                word(++step == 1 ? "usb unplug" : "usb plug redir");
        }
        // The guest object dies with its thread and closes the socket, so after the join the
        // bridge has a lost connection to notice.
        qemu.join();
        // The bridge notices the closed connection in its own time, so it gets up to 2000 ticks;
        // the loop ends as soon as it has let go.
        for (int i = 0; i < 2000 && sim::usb_redir_attached(); ++i)
            dly_tsk(1);
        attached_after = sim::usb_redir_attached();
        realtime_after = sim::machine_realtime();
        sim::usb_redir_close();
        usbdev_device_stop();
        udc_soft_disconnect();
    });
    // An ASSERT, because connect is dereferenced right below.
    ASSERT_TRUE(connect.has_value()) << "the guest was never told of the device";
    EXPECT_EQ(connect->vendor_id, 0x7a31);
    EXPECT_EQ(connect->speed, usb_redir_speed_high);
    ASSERT_EQ(interfaces.interface_count, 1u);
    // Class 8 is mass storage and protocol 0x50 the bulk-only transport.
    EXPECT_EQ(interfaces.interface_class[0], 8);
    EXPECT_EQ(interfaces.interface_protocol[0], 0x50);
    // The machine is to keep real time while a guest is attached and to give it up once the guest
    // has gone.
    EXPECT_TRUE(realtime_while);
    EXPECT_FALSE(realtime_after);
    EXPECT_FALSE(attached_after);
    EXPECT_TRUE(unplugged_seen) << "usb unplug: the guest was not told the device left";
    EXPECT_TRUE(replugged_seen) << "usb plug redir: the guest was not shown the device again";

    struct expect_t {
        const char* name;
        int status;
        uint32_t length;
    };
    // Rows are matched with got by position; the name serves only the failure message. A request
    // added above needs its row at the same place, and the indexes 4, 7 and 10 used below move
    // with it.
    const expect_t expected[] = {
        {"device descriptor", usb_redir_success, 18},
        {"configuration 1", usb_redir_success, 1},
        {"a bulk IN of 64 MiB", usb_redir_inval, 0},
        {"an endpoint the device lacks", usb_redir_inval, 0},
        {"interrupts from a bulk endpoint", usb_redir_inval, 0x81},
        {"READ(10) command", usb_redir_success, 31},
        {"READ(10) data", usb_redir_success, 1024},
        {"READ(10) status", usb_redir_success, 13},
        {"WRITE(10) command", usb_redir_success, 31},
        {"WRITE(10) data", usb_redir_success, 512},
        {"WRITE(10) status", usb_redir_success, 13},
    };
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(got[i].second.status, expected[i].status);
        if (i != 4) { // the interrupt status carries its endpoint there
            EXPECT_EQ(got[i].second.length, expected[i].length);
        }
    }
    EXPECT_EQ(got[0].second.data.size(), 18u);
    // Blocks 3 and 4 are bytes 1536 to 2559 of the disk; the write went to block 60 and left them
    // alone.
    EXPECT_EQ(read_back, std::vector<uint8_t>(g_disk + 3 * 512, g_disk + 5 * 512));
    // Entries 7 and 10 are the status wrappers of the read and the write: 13 bytes with the
    // signature "USBS", the command's tag from byte 4 and the result in byte 12.
    for (size_t i : {7u, 10u}) {
        const std::vector<uint8_t>& csw = got[i].second.data;
        ASSERT_EQ(csw.size(), 13u);
        EXPECT_EQ(csw[0], 'U');
        EXPECT_EQ(csw[3], 'S');
        EXPECT_EQ(csw[4], i == 7 ? 7 : 8); // the command's tag
        EXPECT_EQ(csw[12], 0);             // passed
    }
    // Looks in the drive's own memory, so a good status alone is not enough: the data must have
    // reached block 60.
    EXPECT_EQ(std::vector<uint8_t>(g_disk + 60 * 512, g_disk + 61 * 512), written);
}

// Reads the i-th 32-bit word, low byte first, as the test class writes its pattern. The caller
// keeps 4 * i + 3 inside the vector.
uint32_t word_at(const std::vector<uint8_t>& b, size_t i)
{
    return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
}

// A guest streams from the isochronous test class as a video-class driver does: configuration 1,
// alternate setting 2 (128-byte packets) chosen, the stream started on the IN endpoint the new
// endpoint information shows, packets taken, the stream stopped. The packets carry the counting
// pattern whole, each of the setting's size; another setting chosen while it runs brings packets
// of that setting's size. A stream on an OUT or a missing endpoint is refused.
TEST(UsbRedir, AGuestReceivesTheIsochronousStreamOfTheAlternateSettingItChose)
{
    constexpr uint8_t ISO_IN = 0x83;
    // At 128 bytes a packet this is 8192 bytes, or 2048 words of the pattern.
    constexpr size_t WANT = 64;
    // No protocol status is -1, so a step that was not reached fails its check.
    int configured = -1, alt2 = -1, started = -1, stopped = -1, alt1 = -1, stream_status = -1;
    bool packets_at_alt1 = false;
    int ep_infos_before = -1, ep_infos_after = -1;
    uint8_t type_after = 0;
    uint16_t mps_before = 0, mps_after = 0;
    std::vector<std::pair<const char*, int>> refused;
    std::vector<std::vector<uint8_t>> packets;
    size_t after_stop = 0;
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        irq_manager_init();
        gpio_init();
        usb_stack_reset();
        usb_start_step();
        ASSERT_EQ(usbclass_start(8), 0);
        std::string error;
        ASSERT_TRUE(sim::usb_redir_open(0, 0, error)) << error;
        std::atomic<bool> done{false};
        std::thread qemu([&, port = sim::usb_redir_port()] {
            guest g(port);
            if (g.fd < 0 || !g.pump([&] { return g.connect.has_value(); })) {
                done = true;
                return;
            }
            usbredirparser_send_reset(g.p);
            configured = g.configure(1).status;
            // Read before the setting changes, since the next endpoint information overwrites the
            // table.
            mps_before = g.eps.max_packet_size[16 + 3];
            ep_infos_before = g.ep_infos;
            alt2 = g.alt(0, 2).status;
            // Taken without pumping again, so the new endpoint information has to have arrived by
            // the time the setting's answer is handled.
            ep_infos_after = g.ep_infos;
            type_after = g.eps.type[16 + 3];
            mps_after = g.eps.max_packet_size[16 + 3];
            refused.emplace_back("an OUT endpoint", g.iso(0x03, true));
            refused.emplace_back("an endpoint the device lacks", g.iso(0x8e, true));
            started = g.iso(ISO_IN, true);
            g.pump([&] { return g.iso_packets[ISO_IN].size() >= WANT; });
            packets = g.iso_packets[ISO_IN];
            // Emptied so that the search for 256-byte packets sees only what comes from here on.
            g.iso_packets[ISO_IN].clear();
            // Setting 1 chosen while the stream runs: it goes on in that setting's packets.
            g.iso_status.erase(ISO_IN);
            alt1 = g.alt(0, 1).status;
            const auto resized = [&] {
                const auto& got = g.iso_packets[ISO_IN];
                // One packet of the new size is enough: some of 128 bytes may still be under way
                // when the setting changes.
                return std::any_of(got.begin(), got.end(), [](const auto& pk) { return pk.size() == 256; });
            };
            // Ends on a stream status too, so a stream that broke off at the change is reported
            // without waiting out the 20 seconds.
            g.pump([&] { return resized() || g.iso_status.count(ISO_IN) != 0; });
            packets_at_alt1 = resized();
            // The bridge sends no status while the stream simply goes on, so none counts as
            // success.
            stream_status = g.iso_status.count(ISO_IN) ? g.iso_status[ISO_IN] : usb_redir_success;
            stopped = g.iso(ISO_IN, false);
            // The packets sent before the stop came before its status; none follow it.
            g.iso_packets[ISO_IN].clear();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            // The condition is only the time, so pump() goes on reading for 300 ms and would store
            // any late packet.
            g.pump([&] { return std::chrono::steady_clock::now() > until; });
            after_stop = g.iso_packets[ISO_IN].size();
            done = true;
        });
        while (!done.load())
            dly_tsk(1);
        qemu.join();
        sim::usb_redir_close();
        // The class's task streams without end; stopping the class aborts its transfers and
        // removes the task before the device itself is stopped.
        usb_iso_stop();
        usbdev_device_stop();
        udc_soft_disconnect();
    });
    EXPECT_EQ(configured, usb_redir_success);
    EXPECT_EQ(alt2, usb_redir_success);
    EXPECT_EQ(mps_before, 512) << "setting 0's packets";
    EXPECT_GT(ep_infos_after, ep_infos_before) << "the guest was not told of the setting's endpoints";
    EXPECT_EQ(type_after, usb_redir_type_iso);
    EXPECT_EQ(mps_after, 128) << "setting 2's packets";
    for (const auto& [what, status] : refused) {
        SCOPED_TRACE(what);
        EXPECT_EQ(status, usb_redir_inval);
    }
    EXPECT_EQ(started, usb_redir_success);
    EXPECT_EQ(alt1, usb_redir_success);
    EXPECT_TRUE(packets_at_alt1) << "no packet of setting 1's 256 bytes";
    EXPECT_EQ(stream_status, usb_redir_success) << "the stream ended at the new setting";
    EXPECT_EQ(stopped, usb_redir_success);
    EXPECT_EQ(after_stop, 0u) << "packets after the stream's stop";
    // Also guards the code below: with no packets there would be no first word to read.
    ASSERT_GE(packets.size(), WANT);
    std::vector<uint8_t> all;
    for (const auto& pk : packets) {
        ASSERT_EQ(pk.size(), 128u);
        all.insert(all.end(), pk.begin(), pk.end());
    }
    // The count is followed from whatever word came first, since the guest need not have caught
    // the start of the pattern.
    const uint32_t first = word_at(all, 0);
    // A packet holds 32 words, so the second one starts at first + 32; a lost packet would show as
    // a jump of 32 and a doubled one as a step back.
    for (size_t i = 0; i < all.size() / 4; ++i)
        ASSERT_EQ(word_at(all, i), first + i) << "word " << i << ": a packet lost or doubled";
}

} // namespace
