// Frames from the network into the bootloader's receive path, on one kept bare machine with the
// Ethernet driver started once: the engine takes each frame into its ring, the receive interrupt
// hands it to the ARP and IPv4 handlers (ICMP echo both ways, the UDP endpoint).
//
// Input: a mode byte, then records of a big-endian 16-bit length (its low 15 bits taken modulo
// 1497) and that many bytes.
//   - Even mode, frames: the UDP endpoint is opened to the server on port 1069, then each record
//     is a whole Ethernet frame (headers and all) sent to the camera.
//   - Odd mode, TFTP: the camera reads a file from a server that answers each of its packets, or
//     its silence, with the next record as a UDP payload from the server's transfer port (a
//     record whose length has bit 15 set comes from another port instead), then an error.
//     The mode byte sizes the file's area (up to 32 KiB).
// The camera must never store past the area it was given, nor send a frame longer than its
// transmit buffer, nor touch the data area past its network block.
#include <cstring>
#include <deque>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/eth_mac.h"
#include "src/bld/bld_net.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_plat.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t CAM_MAC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t SERVER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x45};
constexpr uint8_t CAM_IP[4] = {192, 168, 1, 10}, SERVER_IP[4] = {192, 168, 1, 2}, GW_IP[4] = {192, 168, 1, 1},
                  MASK[4] = {255, 255, 255, 0};
constexpr uint16_t SERVER_PORT = 40000, OTHER_PORT = 40001, CAMERA_PORT = 1069;
constexpr uint32_t DST = 0xc0200000, GUARD = 4096;
constexpr uint8_t MARK = 0x5a;
constexpr uint32_t MAX_FRAME = 1497; // the receive buffer less the frame check sequence, plus one

uint32_t ip_word(const uint8_t* a) { return fwfmt::get32(a); } // addresses stay in wire order
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint16_t csum(const uint8_t* p, std::size_t n, uint32_t s = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        s += be16(p + i);
    if (n & 1)
        s += uint32_t(p[n - 1]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

// A UDP datagram from the server to the camera, in a whole frame.
bytes udp_frame(uint16_t from, uint16_t to, const uint8_t* payload, std::size_t n)
{
    bytes f(14 + 20 + 8 + n);
    std::memcpy(f.data(), CAM_MAC, 6);
    std::memcpy(f.data() + 6, SERVER_MAC, 6);
    put16(f.data() + 12, 0x0800);
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(20 + 8 + n));
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip + 12, SERVER_IP, 4);
    std::memcpy(ip + 16, CAM_IP, 4);
    put16(ip + 10, csum(ip, 20));
    uint8_t* u = ip + 20;
    put16(u, from);
    put16(u + 2, to);
    put16(u + 4, uint16_t(8 + n));
    if (n)
        std::memcpy(u + 8, payload, n);
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, SERVER_IP, 4);
    std::memcpy(pseudo + 4, CAM_IP, 4);
    pseudo[9] = 17;
    put16(pseudo + 10, uint16_t(8 + n));
    const uint16_t c = csum(u, 8 + n, uint32_t(~csum(pseudo, 12) & 0xffff));
    put16(u + 6, c ? c : 0xffff);
    return f;
}

// The server's side of the wire: answers the camera's ARP questions for its address and, in the
// TFTP mode, each datagram (or a few milliseconds of silence) with the next queued packet.
struct server_peer : sim::eth_peer {
    struct packet {
        bytes payload;
        bool other_port;
    };
    std::deque<packet> queue;
    bool tftp = false;
    bool ended = false;
    uint16_t camera_port = 0;
    uint16_t transfer_port = SERVER_PORT; // where the camera's acknowledgements go
    uint64_t generation = 0;
    bool too_long = false;

    void frame_from_camera(std::span<const uint8_t> f) override
    {
        if (f.size() > BLD_ETH_BUF_SIZE || f.size() < 14)
            too_long = true;
        if (f.size() >= 42 && be16(&f[12]) == 0x0806 && be16(&f[20]) == 1 && std::memcmp(&f[38], SERVER_IP, 4) == 0) {
            bytes r(42);
            std::memcpy(r.data(), &f[6], 6);
            std::memcpy(r.data() + 6, SERVER_MAC, 6);
            put16(r.data() + 12, 0x0806);
            uint8_t* a = r.data() + 14;
            put16(a, 1);
            put16(a + 2, 0x0800);
            a[4] = 6;
            a[5] = 4;
            put16(a + 6, 2);
            std::memcpy(a + 8, SERVER_MAC, 6);
            std::memcpy(a + 14, SERVER_IP, 4);
            std::memcpy(a + 18, &f[6], 6);
            std::memcpy(a + 24, &f[28], 4);
            sim::eth_socket().send_to_camera(r);
            return;
        }
        if (!tftp || f.size() < 42 || be16(&f[12]) != 0x0800 || f[23] != 17)
            return;
        const uint8_t* u = &f[14 + (f[14] & 0xf) * 4];
        camera_port = be16(u);
        if (be16(u + 2) != 69)
            transfer_port = be16(u + 2);
        answer();
    }

    void answer()
    {
        const uint64_t gen = ++generation;
        if (ended)
            return;
        if (queue.empty()) {
            static constexpr uint8_t ERROR[] = {0, 5, 0, 1, 'e', 'n', 'd', 0};
            sim::eth_socket().send_to_camera(udp_frame(transfer_port, camera_port, ERROR, sizeof ERROR));
        } else {
            const packet p = std::move(queue.front());
            queue.pop_front();
            sim::eth_socket().send_to_camera(
                udp_frame(p.other_port ? OTHER_PORT : SERVER_PORT, camera_port, p.payload.data(), p.payload.size()));
        }
        // The camera may ignore what came: silence is answered too.
        sim::clock_in(5 * sim::MS, [this, gen] {
            if (generation == gen && tftp)
                answer();
        });
    }
};

server_peer& peer()
{
    static server_peer p;
    return p;
}

void start_network()
{
    sim::eth_socket().attach(&peer());
    bld_net_block_t* b = bld_net_block();
    std::memset(&b->net, 0, sizeof b->net);
    bld_eth_init(b, &b->eth, CAM_MAC);
    if (!bld_eth_instance())
        __builtin_trap();
}

// The stack's addresses and handlers, afresh for each input (as the start of a network command).
void reset_stack()
{
    bld_net_t* n = &bld_net_block()->net;
    std::memset(n, 0, sizeof *n);
    std::memcpy(n->mac, CAM_MAC, 6);
    n->ip = ip_word(CAM_IP);
    n->mask = ip_word(MASK);
    n->gw = ip_word(GW_IP);
    n->arp_handler = bld_arp_handler;
    n->ip_handler = bld_ip_handler;
}

sim::harness_options bare_machine()
{
    sim::harness_options o;
    o.tick = false;
    return o;
}

uint8_t* area_tail() { return prog_dram(BLD_NET_AREA) + sizeof(bld_net_block_t); }
constexpr uint32_t TAIL = BLD_NET_AREA_SIZE - sizeof(bld_net_block_t);

} // namespace

DASHCAM_FUZZ_TARGET(bld_net)
{
    if (size < 1)
        return 0;
    const bool tftp = data[0] & 1;
    server_peer& p = peer();
    p.queue.clear();
    std::vector<bytes> frames;
    for (std::size_t at = 1; at + 2 <= size;) {
        const uint16_t word = be16(data + at);
        const std::size_t n = std::min<std::size_t>((word & 0x7fff) % MAX_FRAME, size - at - 2);
        at += 2;
        if (tftp)
            p.queue.push_back({bytes(data + at, data + at + n), (word & 0x8000) != 0});
        else
            frames.emplace_back(data + at, data + at + n);
        at += n;
    }
    fuzz_support::in_task(
        [&] {
            static const bool started = (start_network(), true);
            (void)started;
            reset_stack();
            p.tftp = false;
            p.ended = false;
            p.too_long = false;
            p.transfer_port = SERVER_PORT;
            std::memset(area_tail(), MARK, TAIL);
            if (!tftp) {
                if (bld_udp_open(ip_word(SERVER_IP), CAMERA_PORT) != 0)
                    __builtin_trap();
                for (const bytes& f : frames) {
                    sim::eth_socket().send_to_camera(f);
                    delay_ms_prog(1); // the frame's time on the wire, its interrupt, the answer
                    const bld_net_t* n = &bld_net_block()->net;
                    if (n->udp_len > sizeof n->udp_buf)
                        __builtin_trap();
                }
                bld_udp_close();
            } else {
                const uint32_t max = 512u * (data[0] >> 1) / 2; // 0 to 32 KiB
                uint8_t* dst = prog_dram(DST);
                std::memset(dst + max, MARK, GUARD);
                p.tftp = true;
                const int got = bld_tftp_read(ip_word(SERVER_IP), "fuzz.bin", DST, max);
                p.tftp = false;
                p.ended = true;
                if (got < -3 || (got >= 0 && uint32_t(got) > max))
                    __builtin_trap();
                for (uint32_t i = 0; i < GUARD; ++i)
                    if (dst[max + i] != MARK)
                        __builtin_trap();
            }
            delay_ms_prog(2); // the last answers drain before the next input
            for (uint32_t i = 0; i < TAIL; ++i)
                if (area_tail()[i] != MARK)
                    __builtin_trap();
            if (p.too_long)
                __builtin_trap();
        },
        bare_machine());
    return 0;
}
