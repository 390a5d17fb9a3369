// The bootloader's network on the machine: the Ethernet driver against the MAC model, the stack
// against frames a test peer sends, and TFTP reads from the real in.tftpd (tftpd-hpa) behind the
// bridge: sizes around the block size and several megabytes, a missing file, lost and repeated
// packets, a file too large for its area, a frame too long for the receive buffer, and the
// network boot command that fetches and starts an RTOS.
#include "src/bld/bld_net.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/kernel/harness.h"
#include "sim/soc/eth_mac.h"
#include "sim/soc/intc.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "sim/world/net_bridge.h"
#include "src/bld/bld.h"
#include "src/bld/bld_test_console.h"
#include "src/bld/bld_internal.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/prog/memfwprog.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the server
// inherits the test's environment.
extern char** environ;

using namespace fwfmt;

namespace bld_net_test {

// The bytes all differ, so the register check in the driver test also shows the order in which the
// driver packs them.
constexpr uint8_t CAM_MAC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t CAM_IP = 0xc0a8010a, SERVER_IP = 0xc0a80102; // 192.168.1.10, 192.168.1.2
// The TFTP tests have their file written here and fill the area with 0xee first, so that a byte
// past the file shows.
constexpr uint32_t LOAD = 0xc0200000;

// Addresses as the table and the stack keep them: the wire's bytes in memory order.
uint32_t stored(uint32_t a) { return htonl(a); }

using console_peer = bld_test::scripted_console;
using bld_test::console_closed;

// Sits between the MAC and the bridge: keeps what the camera sent and can talk to the camera.
struct wire_tap : sim::eth_peer {
    // With no next peer a frame is recorded and goes no further.
    sim::eth_peer* next = nullptr;
    // Grows until a test clears it; tests that count frames clear it first or look only at frames
    // of one kind.
    std::vector<std::vector<uint8_t>> sent;
    std::function<void(std::span<const uint8_t>)> before; // sees each frame before the bridge
    void frame_from_camera(std::span<const uint8_t> f) override
    {
        // The bytes are copied because the tests examine them after the machine has run, when the
        // span is no longer theirs to read.
        sent.emplace_back(f.begin(), f.end());
        // The hook runs ahead of the forwarding, so a fault that it arms on the bridge can already
        // hit this same frame.
        if (before)
            before(f);
        if (next)
            next->frame_from_camera(f);
    }
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The Internet checksum: big-endian 16-bit words are added, carries folded back in, and the result
// inverted. For the words 0x4500 and 0xc000 the sum 0x10500 folds to 0x0501 and gives 0xfafe. Run
// over data that already holds its checksum, it returns 0, which is how the tests verify what the
// camera sends.
uint16_t csum(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += be16(p + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1)
        s += uint32_t(p[n - 1]) << 8;
    // One fold is not always enough: 0x1ffff becomes 0x10000, which still has a carry and needs a
    // second round to reach 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

// An ICMP echo request from the server to the camera whose Ethernet frame is flen bytes long.
std::vector<uint8_t> echo_request(size_t flen)
{
    // The vector starts zeroed, and the code below relies on it: both checksum fields must be 0
    // while their sums are taken, and the fields it does not set are meant to be 0. flen must be
    // at least 42, the Ethernet, IPv4 and ICMP headers together, or the lengths below wrap around.
    std::vector<uint8_t> f(flen);
    std::memcpy(f.data(), CAM_MAC, 6);
    const uint8_t server_mac[6] = {0x02, 0, 0, 0, 0, 0x45};
    std::memcpy(f.data() + 6, server_mac, 6);
    // Byte 13 stays 0, which makes the EtherType 0x0800, IPv4.
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    // The IPv4 total length leaves out the 14-byte Ethernet header: a 100-byte frame carries 86.
    const size_t total = flen - 14;
    // Version 4 with a header of five 32-bit words, 20 bytes, so the ICMP message starts at ip +
    // 20.
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[8] = 64;
    ip[9] = 1;
    const uint32_t src = htonl(SERVER_IP), dst = htonl(CAM_IP);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    const uint16_t hc = csum(ip, 20);
    ip[10] = uint8_t(hc >> 8);
    ip[11] = uint8_t(hc);
    uint8_t* icmp = ip + 20;
    // Type 8 is an echo request; code, identifier and sequence number stay 0.
    icmp[0] = 8;
    // The payload follows the 8-byte ICMP header. Its varying bytes let a test compare the reply's
    // payload with the request's.
    for (size_t i = 8; i < total - 20; ++i)
        icmp[i] = uint8_t(i * 7);
    // The ICMP checksum covers the payload too, so it can only be taken once the payload is filled
    // in.
    const uint16_t c = csum(icmp, total - 20);
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    return f;
}

// Repeatable pseudo-random bytes: the same size and seed give the same content, so a test can
// generate the expected data again instead of keeping it. A linear congruential generator modulo
// 2^32 has short cycles in its low bits, hence the top byte of each step.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& in)
{
    z_stream zs{};
    // Window bits of 15 ask for the largest window, and the added 16 selects a gzip header and
    // trailer instead of zlib's.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case output size, so the single deflate call with Z_FINISH
    // below can finish without a loop.
    std::vector<uint8_t> out(deflateBound(&zs, uLong(in.size())) + 64);
    // zlib declares next_in without const by default, but deflate only reads from it.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The real TFTP server, run once for the whole suite on a free loopback port.
struct tftpd_server {
    std::filesystem::path dir;
    uint16_t port = 0;
    // -1 means that no server is running; stop() depends on that.
    pid_t pid = -1;
    // Binds a socket to port 0 so that the kernel picks a free port, reads the number back, closes
    // the socket and gives the port to the server. Returns true only once that port is seen to be
    // taken.
    bool start()
    {
        char tmpl[] = "/tmp/bld_tftp_XXXXXX";
        if (!::mkdtemp(tmpl))
            return false;
        dir = tmpl;
        ::chmod(tmpl, 0755); // the server reads as an unprivileged user
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        ::close(s);
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        // -L keeps the server in the foreground, so the spawned pid is the process that stop() has
        // to end. -s makes dir its root, so clients ask for plain file names. -T is the
        // retransmission time in microseconds: 100000 is 100 ms, which keeps the tests with lost
        // packets short.
        std::vector<std::string> args = {"in.tftpd", "-L", "-a", addr, "-s", dir.string(), "-T", "100000"};
        // Without root the server cannot switch to its default user, so it is told to run as the
        // current one.
        if (::geteuid() != 0) {
            if (const passwd* pw = ::getpwuid(::geteuid())) {
                args.push_back("-u");
                args.push_back(pw->pw_name);
            }
        }
        // argv points into the strings of args, so args must not change from here until the spawn.
        std::vector<char*> argv;
        for (auto& x : args)
            argv.push_back(x.data());
        argv.push_back(nullptr);
        // posix_spawnp returns an error number rather than -1, so anything but 0 is a failure.
        if (::posix_spawnp(&pid, "in.tftpd", nullptr, nullptr, argv.data(), environ) != 0) {
            pid = -1;
            return false;
        }
        // Up once its port is taken.
        for (int i = 0; i < 200; ++i) {
            // Each probe tries to bind the server's port itself: success means the server is not
            // there yet, so the probe socket is closed again and the next try follows 10 ms later,
            // for about two seconds at most.
            int t = ::socket(AF_INET, SOCK_DGRAM, 0);
            a.sin_port = htons(port);
            const bool taken = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
            ::close(t);
            if (taken)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void put(const std::string& name, const std::vector<uint8_t>& data) const
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test can ask for it.
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        // The server may run as another user, so the file has to be readable by everyone.
        std::filesystem::permissions(dir / name, std::filesystem::perms(0644));
    }
    void stop()
    {
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        // waitpid then reaps the child and makes sure it is gone before its directory is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};
// A global because the suite's static set-up and tear-down and the single tests all need the same
// server.
tftpd_server g_tftpd;

// Each test gets its own NAND image file, bridge and tap. The chip stays inserted for the whole
// test, so what one task() programs into flash is there for the next one, while DRAM is cleared
// when a new machine starts.
struct net_rig : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(g_tftpd.start()) << "in.tftpd (tftpd-hpa) could not be started"; }
    static void TearDownTestSuite() { g_tftpd.stop(); }

    const test_support::temp_dir dir{"bld_net"};
    console_peer console;
    wire_tap tap;
    std::unique_ptr<sim::net_bridge> bridge;

    void SetUp() override
    {
        sim::nand_chip_config c;
        // The image lies in the test's temporary directory, so no flash content passes from one
        // test to another.
        c.image = (dir / "nand.img").string();
        std::string error;
        auto ch = sim::nand_chip::open(c, error);
        ASSERT_TRUE(ch) << error;
        sim::nand_board_socket().insert(std::move(ch));
        sim::net_bridge_config bc;
        bc.server_ip = SERVER_IP;
        bc.tftpd_port = g_tftpd.port;
        bridge = std::make_unique<sim::net_bridge>(bc);
        // The camera's frames go from the MAC to the tap and on to the bridge. The tap holds only
        // a plain pointer; the fixture owns the bridge.
        tap.next = bridge.get();
        sim::eth_socket().attach(&tap);
    }
    void TearDown() override
    {
        // The tap is detached first, because its next pointer would dangle once the bridge is
        // destroyed.
        sim::eth_socket().attach(nullptr);
        bridge.reset();
        sim::nand_board_socket().remove();
        bld_set_hooks(nullptr);
        // boot() installs this hook, and it would otherwise outlive the test.
        prog_set_console_closed(nullptr);
    }
    void task(const std::function<void()>& body) { bld_test::run_on_console(console, body); }
    // The factory's flash with a table whose device block carries the network parameters.
    void program_flash(const std::function<void(uint8_t*)>& edit = {})
    {
        // One slot for each image; only the bootloader's is filled here, and the others stay
        // empty.
        std::vector<bytes> imgs(FW_IMG_COUNT);
        image_spec_t s;
        s.mem_addr = BLD_BASE;
        imgs[FW_IMG_BLD] = partition_image(bytes(4096, 0x5a), s);
        const bytes fw = firmware_file(imgs);
        task([&] {
            // The file has to lie in DRAM before prog_set_image announces it and memfwprog works
            // on it.
            std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
            prog_set_image(PROG_BASE, uint32_t(fw.size()));
            memfwprog();
            nand_init_prog();
            uint8_t* t = bld_ptb();
            // The table just programmed is read back, changed in its device block only and written
            // again, so the rest of it stays as the programmer left it.
            ASSERT_EQ(fwprog_get_ptb_prog(t), 0);
            // Clearing the whole block first means that a field no test sets reads as 0, also when
            // a test programs the flash a second time.
            std::memset(t + ptb_t::DEV, 0, ptb_t::DEV_SIZE);
            std::memcpy(t + ptb_t::ETH_MAC, CAM_MAC, 6);
            put32(t + ptb_t::LAN_IP, stored(CAM_IP));
            put32(t + ptb_t::LAN_MASK, stored(0xffffff00));
            put32(t + ptb_t::LAN_GW, stored(0xc0a80101));
            put32(t + ptb_t::TFTPD, stored(SERVER_IP));
            put32(t + ptb_t::DEV_MAGIC, PTB_MAGIC);
            // Runs after the defaults and before the table is written, so a test can add fields or
            // replace the ones above.
            if (edit)
                edit(t);
            ASSERT_EQ(fwprog_set_ptb_prog(t), 0);
        });
        // Drops the programmer's output, so later searches of the console text see only what the
        // test itself caused.
        console.text.clear();
    }
    // The stack up on a programmed flash, then body.
    void with_net(const std::function<void()>& body)
    {
        task([&] {
            nand_init_prog();
            // A failed ASSERT only leaves this lambda: body is skipped, and the caller's result
            // variable keeps its starting value, such as -100, which then fails the caller's own
            // check.
            ASSERT_EQ(bld_net_init(), 0);
            body();
        });
    }
    // Runs the bootloader's main loop on scripted console input and returns its result: the tests
    // expect 1 when an image was started and 0 when the input ended without that. A result of 99
    // means that bld_main did not return.
    int boot(const std::string& input)
    {
        console.input = input;
        // The script is read from its beginning again, since a test may boot more than once.
        console.at = 0;
        bld_test::watch_console(&console);
        int rc = 99;
        task([&] {
            prog_set_console_closed(console_closed);
            rc = bld_main();
        });
        bld_test::watch_console(nullptr);
        return rc;
    }
    bool has(const std::string& s) const { return console.text.find(s) != std::string::npos; }
    static std::vector<uint8_t> dram(uint32_t addr, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
        return {p, p + n};
    }
};

TEST_F(net_rig, driver_rings_station_address_and_transmit_order)
{
    program_flash();
    with_net([] {
        bld_eth_ctx_t* e = &bld_net_block()->eth;
        // The station address is split over two registers, lowest byte first: the first four bytes
        // 00 11 22 33 read as 0x33221100 and the last two, 44 55, as 0x5544.
        EXPECT_EQ(readl(0x6000e040), 0x5544u);
        EXPECT_EQ(readl(0x6000e044), 0x33221100u);
        EXPECT_EQ(readl(0x6000f018), 0x1e01au);
        for (int i = 0; i < BLD_ETH_RX_COUNT; ++i) {
            EXPECT_EQ(get32(e->rx_desc[i]), 0x80000000u) << i;
            // The low part 0x5dc is 1500, BLD_ETH_RX_SIZE. Only descriptor 15, the last of the
            // ring, carries the additional bit 0x02000000.
            EXPECT_EQ(get32(e->rx_desc[i] + 4), 0x010005dcu | (i == 15 ? 0x02000000u : 0)) << i;
        }
        EXPECT_EQ(bld_eth_link_ok(), 1);
        std::vector<int> used;
        // Five frames on four descriptors: the fifth has to come back to index 0.
        for (int k = 0; k < 5; ++k) {
            // The index is taken before the buffer is requested and the frame sent, so it names
            // the descriptor this frame will use.
            used.push_back(e->tx_index);
            uint8_t* f = e->tx_buffer(e);
            std::memset(f, 0xff, 6);
            std::memcpy(f + 6, CAM_MAC, 6);
            f[12] = 0x88;
            f[13] = 0xb5;
            // 60 bytes is the shortest Ethernet frame without its check sequence.
            e->send(e, 60);
            for (int w = 0; w < 200; ++w)
                timer_ms_prog(); // the frame's time on the wire
        }
        EXPECT_EQ(used, (std::vector<int>{0, 1, 2, 3, 0}));
    });
    EXPECT_EQ(tap.sent.size(), 5u);
}

TEST_F(net_rig, a_board_without_ethernet_writes_nothing_and_every_call_says_so)
{
    program_flash();
    task([] {
        // The strap bit has to be cleared before bld_net_init, which is expected to find no
        // Ethernet and leave the registers checked below at their reset values.
        sim::harness_soc().rct().set_straps(sim::RCT_DEFAULT_STRAPS & ~0x8000u);
        nand_init_prog();
        EXPECT_EQ(bld_net_init(), BLD_NET_NO_DRIVER);
        EXPECT_EQ(readl(0x6000e044), 0xffffffffu); // the station address as reset left it
        EXPECT_EQ(readl(0x6000f018), 0u);
        // Bit 27 is the Ethernet receive interrupt's line, which must stay disabled.
        EXPECT_EQ(readl(sim::INTC_BASE + sim::INTC_ENABLE) & (1u << 27), 0u);
        EXPECT_EQ(bld_net_ping(stored(SERVER_IP), 100), BLD_NET_NO_DRIVER);
        EXPECT_EQ(bld_udp_open(stored(SERVER_IP), 0), BLD_NET_NO_DRIVER);
    });
}

TEST_F(net_rig, tftp_reads_files_of_every_size_from_in_tftpd)
{
    struct Case {
        const char* name;
        size_t size;
    };
    // A TFTP transfer ends with a block shorter than 512 bytes. Sizes 512 and 1024 therefore need
    // an empty last block, and the empty file is a single empty block. The big file takes 10241
    // blocks, the last with 77 bytes.
    const Case cases[] = {{"empty", 0}, {"b511", 511}, {"b512", 512}, {"b513", 513},
                          {"b1000", 1000}, {"b1024", 1024}, {"big", 5 * 1024 * 1024 + 77}};
    for (const Case& c : cases)
        g_tftpd.put(c.name, pattern(c.size, uint32_t(c.size)));
    program_flash();
    for (const Case& c : cases) {
        int n = -100;
        with_net([&] {
            // A fresh machine clears DRAM: the marker goes in once it runs.
            std::memset(dram_virt(LOAD), 0xee, c.size + 16);
            n = bld_tftp_read(stored(SERVER_IP), c.name, LOAD, BLD_IMAGE_HIGH - LOAD); });
        EXPECT_EQ(n, int(c.size)) << c.name << console.text;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
        EXPECT_TRUE(dram(LOAD, c.size) == pattern(c.size, uint32_t(c.size))) << c.name;
        EXPECT_EQ(dram(LOAD + uint32_t(c.size), 1)[0], 0xee) << c.name << ": written past the file";
    }
}

TEST_F(net_rig, missing_file_and_a_file_larger_than_its_area_fail)
{
    g_tftpd.put("k5000", pattern(5000, 5));
    program_flash();
    int missing = 0, large = 0;
    with_net([&] {
        std::memset(dram_virt(LOAD), 0xee, 8192);
        missing = bld_tftp_read(stored(SERVER_IP), "no_such_file", LOAD, 1 << 20);
        // Seven blocks of 512 bytes end at 3584 and fit; the eighth would end at 4096, past the
        // limit of 4000.
        large = bld_tftp_read(stored(SERVER_IP), "k5000", LOAD, 4000);
    });
    EXPECT_EQ(missing, -2);
    EXPECT_EQ(large, -3);
    // Nothing past the limit was written.
    const auto after = dram(LOAD + 4000, 1000);
    EXPECT_EQ(std::count(after.begin(), after.end(), 0xee), 1000);
}

TEST_F(net_rig, lost_and_repeated_packets_are_recovered)
{
    // 41 data blocks, more than the highest packet number in the fault lists below, which is 30.
    const auto data = pattern(40 * 512 + 100, 9);
    g_tftpd.put("lossy", data);
    program_flash();
    struct Case {
        const char* what;
        sim::net_bridge_faults faults;
    };
    const Case cases[] = {
        {"data lost", {.drop_to_camera = {3, 10}, .repeat_to_camera = {}, .drop_to_server = {}, .repeat_to_server = {}}},
        {"ack lost", {.drop_to_camera = {}, .repeat_to_camera = {}, .drop_to_server = {4, 12}, .repeat_to_server = {}}},
        {"data repeated", {.drop_to_camera = {}, .repeat_to_camera = {2, 5, 6, 20}, .drop_to_server = {}, .repeat_to_server = {}}},
        {"everything", {.drop_to_camera = {7}, .repeat_to_camera = {9, 30}, .drop_to_server = {15}, .repeat_to_server = {}}},
    };
    for (const Case& c : cases) {
        bridge->set_faults(c.faults);
        int n = -100;
        with_net([&] { n = bld_tftp_read(stored(SERVER_IP), "lossy", LOAD, 1 << 20); });
        EXPECT_EQ(n, int(data.size())) << c.what << console.text;
        EXPECT_TRUE(dram(LOAD, data.size()) == data) << c.what;
        // A case that only repeats packets drops none, so the length of its repeat list keeps the
        // sum above 0.
        EXPECT_GT(bridge->dropped() + c.faults.repeat_to_camera.size(), 0u);
    }
}

TEST_F(net_rig, frames_longer_than_the_receive_buffer_are_dropped_echo_fits_the_transmit_buffer)
{
    program_flash();
    struct Case {
        size_t len;
        bool answered;
    };
    // 1496 bytes + the frame check sequence fill the 1500-byte buffer exactly.
    const Case cases[] = {{100, true}, {1496, true}, {1497, false}, {1514, false}, {1700, false}};
    with_net([&] {
        for (const Case& c : cases) {
            tap.sent.clear();
            // The counter runs on across the cases, so each case looks at the difference.
            const uint32_t dropped = bld_net_rx_dropped();
            auto req = echo_request(c.len);
            // The request is scheduled to arrive shortly after the loop below has started; it is
            // captured by value so that the event has its own copy.
            sim::clock_in(10 * sim::US, [req] { sim::eth_socket().send_to_camera(req); });
            for (int w = 0; w < 2000; ++w)
                timer_ms_prog();
            size_t replies = 0;
            for (const auto& f : tap.sent) {
                if (f.size() >= 34 && f[23] == 1 && f[34] == 0) {
                    ++replies;
                    EXPECT_EQ(f.size(), c.len);
                    // Summed together with its stored checksum, an intact ICMP message gives 0.
                    EXPECT_EQ(csum(f.data() + 34, f.size() - 34), 0);
                    // The payload starts at 42, after 14 bytes of Ethernet, 20 of IPv4 and 8 of
                    // ICMP header, and must come back unchanged.
                    EXPECT_TRUE(std::equal(f.begin() + 42, f.end(), req.begin() + 42)) << c.len;
                }
            }
            EXPECT_EQ(replies, c.answered ? 1u : 0u) << c.len;
            EXPECT_EQ(bld_net_rx_dropped() - dropped, c.answered ? 0u : 1u) << c.len;
        }
        // The stack still works afterwards.
        EXPECT_EQ(bld_net_ping(stored(SERVER_IP), 1000), 0);
    });
}

TEST_F(net_rig, echo_requests_during_a_transfer_never_spoil_a_frame)
{
    const auto data = pattern(300 * 512 + 3, 4);
    g_tftpd.put("busy", data);
    program_flash();
    int n = -100;
    with_net([&] {
        // The server pings the camera all through the transfer.
        auto req = echo_request(120);
        std::function<void()> again;
        bool on = true;
        // The event schedules itself again every 37 microseconds, so requests keep arriving while
        // the TFTP read sends its acknowledgements. Once on is false, the next event ends the
        // chain.
        again = [&] {
            if (!on)
                return;
            sim::eth_socket().send_to_camera(req);
            sim::clock_in(37 * sim::US, again);
        };
        sim::clock_in(1 * sim::US, again);
        n = bld_tftp_read(stored(SERVER_IP), "busy", LOAD, 1 << 20);
        on = false;
    });
    EXPECT_EQ(n, int(data.size()));
    EXPECT_TRUE(dram(LOAD, data.size()) == data);
    size_t echoes = 0;
    for (const auto& f : tap.sent) {
        if (f.size() < 34 || be16(f.data() + 12) != 0x0800)
            continue;
        const size_t ihl = size_t(f[14] & 0xf) * 4, total = be16(f.data() + 16);
        // An echo reply and a TFTP packet that shared a transmit buffer would show up here as a
        // wrong checksum or, in the next check, a wrong length.
        ASSERT_EQ(csum(f.data() + 14, ihl), 0);
        ASSERT_EQ(14 + total, f.size());
        if (f[23] == 1) {
            ++echoes;
            ASSERT_EQ(csum(f.data() + 34, total - 20), 0);
        }
    }
    // Makes sure that replies really were sent during the transfer; without them the checks above
    // would prove little.
    EXPECT_GT(echoes, 10u);
}

TEST_F(net_rig, ping_and_the_address_parsers)
{
    program_flash();
    uint8_t ip[4], mac[6];
    with_net([&] {
        EXPECT_EQ(bld_net_ping(stored(SERVER_IP), 1000), 0);
        // Another subnet: the request goes out for that address itself, nobody answers.
        tap.sent.clear();
        EXPECT_EQ(bld_net_ping(stored(0x0a000001), 300), -1);
        ASSERT_FALSE(tap.sent.empty());
        EXPECT_EQ(be16(tap.sent[0].data() + 12), 0x0806);
        // The target address lies 24 bytes into the ARP packet, after the 14-byte Ethernet header.
        // Both sides hold the wire's bytes in memory order.
        EXPECT_EQ(get32(tap.sent[0].data() + 14 + 24), stored(0x0a000001));
    });
    // The parser tells two failures apart: -1 for an octet above 255 or a fifth part, -2 for text
    // that ends before four parts are there.
    EXPECT_EQ(bld_parse_ipv4("192.168.1.300", ip), -1);
    EXPECT_EQ(bld_parse_ipv4("1.2.3.4.5", ip), -1);
    EXPECT_EQ(bld_parse_ipv4("1.2.3", ip), -2);
    EXPECT_EQ(bld_parse_ipv4("", ip), -2);
    EXPECT_EQ(bld_parse_ipv4("10.0.0.254", ip), 0);
    EXPECT_EQ(ip[3], 254);
    EXPECT_EQ(bld_parse_mac("00:11:22:33:44:55", mac), 0);
    EXPECT_EQ(mac[5], 0x55);
    EXPECT_EQ(bld_parse_mac("001122334455", mac), 0);
    EXPECT_EQ(mac[2], 0x22);
    EXPECT_EQ(bld_parse_mac("00:11:2x", mac), -1);
}

TEST_F(net_rig, netboot_fetches_the_rtos_and_jumps_refuses_an_oversized_one)
{
    const auto rtos = pattern(70000, 77);
    g_tftpd.put("rtos.bin", rtos);
    program_flash([](uint8_t* t) {
        put32(t + ptb_t::PRI_ADDR, 0xc0100000);
        std::memcpy(t + ptb_t::PRI_FILE, "rtos.bin", 8);
    });
    EXPECT_EQ(boot("\rshow netboot\rping 192.168.1.2\rnetboot console=ttyS0\r"), 1) << console.text;
    EXPECT_TRUE(has("eth_mac: 00:11:22:33:44:55\r\nlan_ip: 192.168.1.10\r\n")) << console.text;
    EXPECT_TRUE(has("tftpd: 192.168.1.2\r\npri_addr: 0xc0100000\r\npri_file: rtos.bin\r\n"));
    EXPECT_TRUE(has("alive!\r\n"));
    EXPECT_TRUE(has("downloading rtos ...")) << console.text;
    EXPECT_TRUE(has(" got 70000 bytes\r\n")) << console.text;
    EXPECT_EQ(bld_jumped_to(), 0xc0100000u);
    EXPECT_TRUE(dram(0xc0100000, rtos.size()) == rtos);

    // At the top of the image range only 1000 bytes fit.
    program_flash([](uint8_t* t) {
        put32(t + ptb_t::PRI_ADDR, BLD_IMAGE_HIGH - 1000);
        std::memcpy(t + ptb_t::PRI_FILE, "rtos.bin", 8);
    });
    EXPECT_EQ(boot("\rnetboot\r"), 0);
    EXPECT_TRUE(has("downloading rtos ... file larger than its area failed!\r\n")) << console.text;
    EXPECT_TRUE(has("failed! ...\r\n"));
    EXPECT_EQ(bld_jumped_to(), 0u);
    // DRAM starts cleared, so zeros right after the image range show that nothing was written past
    // it.
    EXPECT_EQ(dram(BLD_IMAGE_HIGH, 4), std::vector<uint8_t>(4, 0));
}

TEST_F(net_rig, netboot_inflates_a_compressed_rtos_and_hands_the_ramdisk_over)
{
    std::vector<uint8_t> rtos(300000);
    // Runs of 97 equal bytes compress well, so the file sent is much smaller than the image
    // expected in memory.
    for (size_t i = 0; i < rtos.size(); ++i)
        rtos[i] = uint8_t(i / 97);
    const auto rmd = pattern(3000, 3);
    g_tftpd.put("rtos.gz", gzip(rtos));
    g_tftpd.put("rmd.img", rmd);
    program_flash([](uint8_t* t) {
        put32(t + ptb_t::PRI_ADDR, 0xc0100000);
        std::memcpy(t + ptb_t::PRI_FILE, "rtos.gz", 7);
        t[ptb_t::PRI_COMP] = 1;
        put32(t + ptb_t::RMD_ADDR, 0xc0800000);
        std::memcpy(t + ptb_t::RMD_FILE, "rmd.img", 7);
    });
    std::vector<uint8_t> got_rtos, got_rmd;
    uint32_t initrd_start = 0, initrd_size = 0;
    // Repeats the steps of boot() by hand, because the images and the tags are copied out inside
    // the task, right after bld_main returns.
    console.input = "\rnetboot\r";
    console.at = 0;
    bld_test::watch_console(&console);
    task([&] {
        prog_set_console_closed(console_closed);
        EXPECT_EQ(bld_main(), 1);
        got_rtos = dram(0xc0100000, rtos.size());
        got_rmd = dram(0xc0800000, rmd.size());
        // CORE (5 words), MEM (4 words), then INITRD2 {start, size}.
        const auto* tags = static_cast<const uint8_t*>(dram_virt(BLD_ATAGS));
        // Nine words of earlier tags make 36 bytes. A tag begins with its size, so its identifier
        // is at +4, and the ramdisk's start and size follow at +8 and +12.
        EXPECT_EQ(get32(tags + 36 + 4), 0x54420005u);
        initrd_start = get32(tags + 36 + 8);
        initrd_size = get32(tags + 36 + 12);
    });
    bld_test::watch_console(nullptr);
    EXPECT_TRUE(has("downloading ramdisk ... got 3000 bytes\r\n")) << console.text;
    EXPECT_TRUE(has("downloading rtos ...")) << console.text;
    EXPECT_TRUE(has("decompressing rtos")) << console.text;
    EXPECT_EQ(bld_jumped_to(), 0xc0100000u);
    EXPECT_TRUE(got_rtos == rtos);
    EXPECT_TRUE(got_rmd == rmd);
    EXPECT_EQ(initrd_start, 0xc0800000u);
    EXPECT_EQ(initrd_size, 3000u);
}

// "netboot firmware FILE": a firmware file fetched from in.tftpd and programmed into flash, which
// the next boot from flash then starts; a file that is no firmware, or that is larger than all
// partitions together, programs nothing.
TEST_F(net_rig, netboot_firmware_programs_the_fetched_file_which_then_boots_from_flash)
{
    const auto rtos = pattern(300000, 31);
    std::vector<bytes> imgs(FW_IMG_COUNT);
    image_spec_t s;
    s.mem_addr = 0xc0100000;
    imgs[FW_IMG_PRI] = partition_image(rtos, s);
    g_tftpd.put("fw.bin", firmware_file(imgs));
    g_tftpd.put("junk.bin", pattern(5000, 4));

    program_flash();
    // Three refusals in one session: a file that is no firmware, a command without a file name,
    // and a file the server does not have. The prompt has to survive each of them.
    EXPECT_EQ(boot("\rnetboot firmware junk.bin\rnetboot firmware\rnetboot firmware nowhere.bin\r"), 0);
    EXPECT_TRUE(has("downloading firmware ... got 5000 bytes\r\nnot a firmware file!\r\n")) << console.text;
    EXPECT_TRUE(has("tavboot> netboot firmware\r\nType 'help netboot' for help\r\n")) << console.text;
    EXPECT_TRUE(has("downloading firmware ... failed!\r\n")) << console.text;
    EXPECT_FALSE(has("Program Terminated"));

    // Output of the refused attempts must not satisfy the searches below.
    console.text.clear();
    EXPECT_EQ(boot("\rnetboot firmware fw.bin\r"), 0);
    const size_t file_size = firmware_file(imgs).size();
    EXPECT_TRUE(has(" got " + std::to_string(file_size) + " bytes\r\n")) << console.text;
    EXPECT_TRUE(has("kernel image found in firmware!")) << console.text;
    EXPECT_TRUE(has("PRI:\tsuccess\r\n")) << console.text;
    EXPECT_TRUE(has("- Program Terminated -")) << console.text;

    // A fresh power-on boots what was programmed.
    console.text.clear();
    EXPECT_EQ(boot("\rboot\r"), 1) << console.text;
    EXPECT_EQ(bld_jumped_to(), 0xc0100000u) << console.text;
    EXPECT_TRUE(dram(0xc0100000, rtos.size()) == rtos);
}

TEST_F(net_rig, netboot_firmware_refuses_a_file_larger_than_the_partitions_take)
{
    // The header's page, a bootstrap, then the longest bootloader, firmware, ROM and DSP images.
    const size_t max = 2048 + 4096 + 0x40000 + 0x500000 + 0xa00000 + 0x200000;
    std::vector<bytes> imgs(FW_IMG_COUNT);
    image_spec_t s;
    s.mem_addr = 0xc0100000;
    imgs[FW_IMG_PRI] = partition_image(pattern(100000, 8), s);
    bytes fw = firmware_file(imgs);
    // The file still begins as valid firmware and is a single byte too long, so only its size can
    // be the reason for the refusal.
    fw.resize(max + 1, 0xff);
    g_tftpd.put("huge.bin", fw);
    program_flash();
    EXPECT_EQ(boot("\rnetboot firmware huge.bin\r"), 0);
    EXPECT_TRUE(has("downloading firmware ...")) << console.text;
    EXPECT_TRUE(has(" file larger than its area failed!\r\n")) << console.text;
    EXPECT_FALSE(has("kernel image found")) << console.text;
    EXPECT_EQ(dram(0xc0100000 + uint32_t(max), 1)[0], 0) << "nothing lands past the bound";
}

// The faults a scenario asks of the network for the next datagrams: lost and doubled both ways.
TEST_F(net_rig, a_udp_receive_ends_at_its_time_out_however_short)
{
    program_flash();
    const uint32_t timeouts[] = {0, 1, 50, 99, 100, 250};
    // Runs the machine with its own options instead of task(), because a receive that never ends
    // has to stop at the limit and fail the test rather than hang it.
    sim::harness_options opt;
    opt.tick = false;
    opt.allow_halt = true;
    opt.limit = 30 * sim::SEC; // a wait that never ends stops the machine here
    std::vector<uint64_t> took;
    const int status = sim::run_in_task(
        [&] {
            sim::uart_attach(0, &console);
            nand_init_prog();
            ASSERT_EQ(bld_net_init(), 0);
            ASSERT_EQ(bld_udp_open(stored(SERVER_IP), 1069), 0);
            for (uint32_t t : timeouts) {
                uint8_t buf[64];
                uint16_t from = 0;
                const uint64_t t0 = timer_ms_prog();
                EXPECT_EQ(bld_udp_recv(&from, buf, sizeof buf, t), -1) << t;
                took.push_back(timer_ms_prog() - t0);
            }
            bld_udp_close();
            sim::uart_attach(0, nullptr);
        },
        opt);
    ASSERT_EQ(status, 0) << "a receive never ended";
    ASSERT_EQ(took.size(), std::size(timeouts));
    for (size_t i = 0; i < took.size(); ++i) {
        EXPECT_GE(took[i], timeouts[i]) << timeouts[i];
        // Two milliseconds of slack for the polling: a time-out of 250 may take 250 to 252.
        EXPECT_LE(took[i], timeouts[i] + 2) << timeouts[i];
    }
}

TEST_F(net_rig, the_next_datagrams_are_lost_or_doubled_as_asked)
{
    const auto data = pattern(30 * 512 + 7, 12);
    g_tftpd.put("next", data);
    program_flash();
    struct Case {
        const char* what;
        sim::net_direction dir;
        bool drop;
        uint64_t count;
    };
    const Case cases[] = {
        {"data lost", sim::net_direction::to_camera, true, 2},
        {"acks lost", sim::net_direction::to_server, true, 1},
        {"data doubled", sim::net_direction::to_camera, false, 5},
        {"acks doubled", sim::net_direction::to_server, false, 5},
    };
    for (const Case& c : cases) {
        // Clears what the previous case armed, since the check of dropped() at the end expects
        // this case's count alone.
        bridge->set_faults({});
        bool armed = false;
        auto arm = [&] {
            armed = true;
            if (c.drop)
                bridge->drop_next(c.dir, c.count);
            else
                bridge->repeat_next(c.dir, c.count);
        };
        // Towards the server the faults start at the first acknowledgement (the stack never
        // sends its request twice); towards the camera at the first data block.
        if (c.dir == sim::net_direction::to_camera)
            arm();
        else
            tap.before = [&](std::span<const uint8_t> f) {
                // Byte 23 is the IPv4 protocol, 17 for UDP, and the UDP payload starts at 42,
                // where TFTP opcode 4 marks an acknowledgement. The armed flag lets the faults
                // start only once.
                if (!armed && f.size() >= 14 + 20 + 8 + 4 && f[23] == 17 && be16(f.data() + 42) == 4)
                    arm();
            };
        int n = -100;
        with_net([&] { n = bld_tftp_read(stored(SERVER_IP), "next", LOAD, 1 << 20); });
        // The hook refers to variables of this loop pass, so it must be gone before they are.
        tap.before = nullptr;
        // Without this check a case whose trigger never came would pass as an undisturbed
        // transfer.
        EXPECT_TRUE(armed) << c.what;
        EXPECT_EQ(n, int(data.size())) << c.what << console.text;
        EXPECT_TRUE(dram(LOAD, data.size()) == data) << c.what;
        EXPECT_EQ(bridge->dropped(), c.drop ? c.count : 0u) << c.what;
    }
}

} // namespace bld_net_test
