/*
 * Carries the camera's Ethernet frames to a host TFTP server and builds the frames that come back.
 * A frame from the camera is checked and either answered here (ARP, ping) or, for UDP, sent
 * through the host socket kept for its camera port. Answers are collected by polling, once right
 * after a request and then on a repeating clock event while traffic continues. Replies of every
 * kind leave through one delivery queue in simulated time. The datagram counters number the
 * traffic in each direction, and the fault sets refer to those numbers.
 */
#include "sim/world/net_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr size_t ETH_HDR = 14, IP_HDR = 20, UDP_HDR = 8;
constexpr uint16_t TFTP_PORT = 69;
constexpr sim_time DELIVERY_GAP = 30 * US;   // the server's answer on the LAN
// TICK and TICK_WAIT_MS have the same length, so a tick that finds no answer spends as much wall
// time as the simulated time it covers. Raising TICK alone would let the machine run ahead of the
// server.
constexpr sim_time TICK = 5 * MS;            // how often a live session looks for the server
constexpr int TICK_WAIT_MS = 5;              // the wall time one look may wait
constexpr int ANSWER_WAIT_MS = 50;           // the wall time a request waits for its first answer
constexpr sim_time SESSION_IDLE = 15 * SEC;  // a session without traffic for this long is over
// 1500 bytes of Ethernet payload less 20 of IP header and 8 of UDP header.
constexpr size_t MAX_DATAGRAM = 1472;        // what fits one Ethernet frame

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}
// Adds big-endian 16-bit words for the Internet checksum, padding an odd last byte with a zero low
// byte. The sum argument chains blocks, which works only if the earlier block had an even length.
uint32_t sum16(const uint8_t* p, size_t len, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += get16(p + i);
    if (len & 1)
        sum += uint32_t(p[len - 1]) << 8;
    return sum;
}
// Folds the carries back in and complements: 0x1ffff becomes 0x10000, then 1, and the result is
// 0xfffe. Run over data that includes its own correct checksum, it gives 0, which is how ip_in
// verifies headers.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

} // namespace

net_bridge::session::~session()
{
    if (fd >= 0)
        ::close(fd);
}

net_bridge::net_bridge(const net_bridge_config& cfg) : cfg_(cfg) {}

net_bridge::~net_bridge()
{
    // The scheduled callbacks capture this, so none may stay on the clock after the bridge is
    // gone.
    clock_cancel(tick_);
    for (event_id e : pending_)
        clock_cancel(e);
}

// The bridge outlives machines (the socket is the board's): a clock that went back is a new
// machine, whose clock dropped every event the bridge had scheduled on the old one.
void net_bridge::follow_machine()
{
    if (clock_now() >= last_seen_) {
        last_seen_ = clock_now();
        return;
    }
    // Datagram counts and faults are kept, so numbering continues on the new machine. Clearing the
    // sessions closes their sockets.
    last_seen_ = clock_now();
    tick_ = 0;
    pending_.clear();
    next_delivery_ = 0;
    last_activity_ = 0;
    sessions_.clear();
}

namespace {

// The next count numbers after last that the set does not hold yet.
void mark_next(std::set<uint64_t>& marks, uint64_t last, uint64_t count)
{
    // Numbers already marked are skipped without using up count: with last 5, count 2 and 6
    // already in the set, 7 and 8 are added.
    for (uint64_t n = last + 1; count > 0; ++n)
        if (marks.insert(n).second)
            --count;
}

} // namespace

void net_bridge::drop_next(net_direction d, uint64_t count)
{
    if (d == net_direction::to_camera)
        mark_next(faults_.drop_to_camera, to_camera_, count);
    else
        mark_next(faults_.drop_to_server, to_server_, count);
}

void net_bridge::repeat_next(net_direction d, uint64_t count)
{
    if (d == net_direction::to_camera)
        mark_next(faults_.repeat_to_camera, to_camera_, count);
    else
        mark_next(faults_.repeat_to_server, to_server_, count);
}

void net_bridge::frame_from_camera(std::span<const uint8_t> f)
{
    follow_machine();
    if (f.size() < ETH_HDR)
        return;
    const uint16_t type = get16(f.data() + 12);
    if (type == 0x0806)
        arp_in(f);
    else if (type == 0x0800)
        ip_in(f);
}

void net_bridge::arp_in(std::span<const uint8_t> f)
{
    if (f.size() < ETH_HDR + 28)
        return;
    const uint8_t* a = f.data() + ETH_HDR;
    // Only an Ethernet/IPv4 request (operation 1) is answered.
    if (get16(a) != 1 || get16(a + 2) != 0x0800 || a[4] != 6 || a[5] != 4 || get16(a + 6) != 1)
        return;
    if (get32(a + 24) != cfg_.server_ip)
        return; // no other host lives on this LAN
    // The addresses learned here and in ip_in are the destination of later UDP frames, which are
    // built without a camera frame at hand.
    std::copy_n(a + 8, 6, camera_mac_.begin());
    camera_ip_ = get32(a + 14);
    std::vector<uint8_t> r(ETH_HDR + 28);
    std::copy_n(a + 8, 6, r.begin());
    std::copy(cfg_.server_mac.begin(), cfg_.server_mac.end(), r.begin() + 6);
    put16(&r[12], 0x0806);
    uint8_t* p = &r[ETH_HDR];
    put16(p, 1);
    put16(p + 2, 0x0800);
    p[4] = 6;
    p[5] = 4;
    put16(p + 6, 2);
    std::copy(cfg_.server_mac.begin(), cfg_.server_mac.end(), p + 8);
    put32(p + 14, cfg_.server_ip);
    // The asker's hardware and protocol addresses become the target fields of the reply.
    std::copy_n(a + 8, 6, p + 18);
    std::copy_n(a + 14, 4, p + 24);
    deliver(std::move(r));
}

void net_bridge::ip_in(std::span<const uint8_t> f)
{
    if (f.size() < ETH_HDR + IP_HDR)
        return;
    const uint8_t* ip = f.data() + ETH_HDR;
    const size_t ihl = size_t(ip[0] & 0xf) * 4, total = get16(ip + 2);
    // The lengths are checked before the checksum reads ihl bytes. The IP total length, not the
    // frame size, bounds the packet, because short Ethernet frames carry padding.
    if ((ip[0] >> 4) != 4 || ihl < IP_HDR || total < ihl || ETH_HDR + total > f.size() || fold(sum16(ip, ihl)) != 0)
        return;
    // 0x3fff covers the more-fragments bit and the fragment offset, so fragments are dropped,
    // while a packet with just the don't-fragment bit (0x4000) passes.
    if (get32(ip + 16) != cfg_.server_ip || (get16(ip + 6) & 0x3fff))
        return;
    std::copy_n(f.data() + 6, 6, camera_mac_.begin());
    camera_ip_ = get32(ip + 12);
    const uint8_t* body = ip + ihl;
    const size_t blen = total - ihl;
    if (ip[9] == 1 && blen >= 8 && body[0] == 8 && fold(sum16(body, blen)) == 0) {
        // The server answers a ping itself.
        std::vector<uint8_t> r(ETH_HDR + IP_HDR + blen);
        std::copy(camera_mac_.begin(), camera_mac_.end(), r.begin());
        std::copy(cfg_.server_mac.begin(), cfg_.server_mac.end(), r.begin() + 6);
        put16(&r[12], 0x0800);
        uint8_t* o = &r[ETH_HDR];
        o[0] = 0x45;
        put16(o + 2, uint16_t(IP_HDR + blen));
        put16(o + 4, ip_id_++);
        o[8] = 64;
        o[9] = 1;
        put32(o + 12, cfg_.server_ip);
        put32(o + 16, camera_ip_);
        // The checksum field is still zero from the vector's initialisation, as the calculation
        // requires; the other header fields must be set before this.
        put16(o + 10, fold(sum16(o, IP_HDR)));
        std::copy_n(body, blen, o + IP_HDR);
        o[IP_HDR] = 0;
        // The copied body still holds the request's checksum, which has to be zeroed before the
        // sum is taken again with the type changed to 0 (echo reply).
        put16(o + IP_HDR + 2, 0);
        put16(o + IP_HDR + 2, fold(sum16(o + IP_HDR, blen)));
        deliver(std::move(r));
        return;
    }
    if (ip[9] != 17 || blen < UDP_HDR)
        return;
    const size_t ulen = get16(body + 4);
    if (ulen < UDP_HDR || ulen > blen)
        return;
    udp_out(camera_ip_, get16(body), get16(body + 2), {body + UDP_HDR, ulen - UDP_HDR});
}

void net_bridge::udp_out(uint32_t, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload)
{
    last_activity_ = clock_now();
    ++to_server_;
    // The datagram is counted before this test, so numbers include dropped ones. A dropped first
    // request opens no session, and a drop wins over a repeat of the same number.
    if (faults_.drop_to_server.count(to_server_)) {
        ++dropped_;
        keep_ticking();
        return;
    }
    auto it = sessions_.find(sport);
    uint16_t to_port = 0;
    if (dport == TFTP_PORT) {
        if (it == sessions_.end()) {
            auto s = std::make_unique<session>();
            s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Port 0 lets the host choose a free port. With one socket per camera port, the server
            // sees separate clients and an answer can be traced to its camera port.
            const sockaddr_in any = loopback(0);
            if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
                return;
            s->camera_port = sport;
            it = sessions_.emplace(sport, std::move(s)).first;
        }
        to_port = cfg_.tftpd_port;
    } else {
        // Only to a port the real server answered this session from.
        if (it == sessions_.end() || !it->second->server_ports.count(dport))
            return;
        to_port = dport;
    }
    const sockaddr_in to = loopback(to_port);
    // Both copies count as one datagram in to_server_.
    for (int copies = faults_.repeat_to_server.count(to_server_) ? 2 : 1; copies > 0; --copies)
        ::sendto(it->second->fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Blocks in wall time before the machine goes on, and returns as soon as a socket is ready.
    poll_server(ANSWER_WAIT_MS);
    keep_ticking();
}

void net_bridge::poll_server(int wait_ms)
{
    std::vector<pollfd> fds;
    // Runs parallel to fds. The raw pointers stay valid because nothing in the loops below adds or
    // removes sessions.
    std::vector<session*> owners;
    for (auto& [port, s] : sessions_) {
        fds.push_back({s->fd, POLLIN, 0});
        owners.push_back(s.get());
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), wait_ms) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
            continue;
        // Reads until the non-blocking socket has nothing left, since several datagrams may be
        // waiting behind one poll result.
        for (;;) {
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0)
                break;
            // The buffer is larger than MAX_DATAGRAM, so an oversized datagram shows up as too
            // long and is skipped, not passed on cut short.
            if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || size_t(n) > MAX_DATAGRAM)
                continue;
            const uint16_t sport = ntohs(from.sin_port);
            owners[i]->server_ports.insert(sport);
            last_activity_ = clock_now();
            udp_to_cam(sport, owners[i]->camera_port, {buf, size_t(n)});
        }
    }
}

void net_bridge::udp_to_cam(uint16_t sport, uint16_t dport, std::span<const uint8_t> payload)
{
    ++to_camera_;
    const uint64_t number = to_camera_;
    if (faults_.drop_to_camera.count(number)) {
        ++dropped_;
        return;
    }
    const size_t ulen = UDP_HDR + payload.size();
    std::vector<uint8_t> r(ETH_HDR + IP_HDR + ulen);
    std::copy(camera_mac_.begin(), camera_mac_.end(), r.begin());
    std::copy(cfg_.server_mac.begin(), cfg_.server_mac.end(), r.begin() + 6);
    put16(&r[12], 0x0800);
    uint8_t* o = &r[ETH_HDR];
    o[0] = 0x45;
    put16(o + 2, uint16_t(IP_HDR + ulen));
    put16(o + 4, ip_id_++);
    o[8] = 64;
    o[9] = 17;
    put32(o + 12, cfg_.server_ip);
    put32(o + 16, camera_ip_);
    put16(o + 10, fold(sum16(o, IP_HDR)));
    uint8_t* u = o + IP_HDR;
    put16(u, sport);
    put16(u + 2, dport);
    put16(u + 4, uint16_t(ulen));
    std::copy(payload.begin(), payload.end(), u + UDP_HDR);
    // The UDP checksum also covers this pseudo header of addresses, protocol and length, which is
    // summed but never sent. Its 12 bytes are even, as chaining in sum16 needs.
    uint8_t pseudo[12];
    put32(pseudo, cfg_.server_ip);
    put32(pseudo + 4, camera_ip_);
    pseudo[8] = 0;
    pseudo[9] = 17;
    put16(pseudo + 10, uint16_t(ulen));
    const uint16_t c = fold(sum16(u, ulen, sum16(pseudo, sizeof pseudo)));
    // A zero in this field means "no checksum" in UDP over IPv4, so a computed zero is sent as its
    // equivalent 0xffff.
    put16(u + 6, c ? c : 0xffff);
    // The extra copy must go first, because the call after it moves the frame away. Both copies
    // carry the same IP id.
    if (faults_.repeat_to_camera.count(number))
        deliver(r);
    deliver(std::move(r));
}

void net_bridge::deliver(std::vector<uint8_t> frame)
{
    // Frames are spaced out and keep their order: three queued at time 0 arrive at 30, 60 and 90
    // us.
    next_delivery_ = std::max(next_delivery_, clock_now()) + DELIVERY_GAP;
    // The id is known only once clock_at returns, so the callback reaches it through shared
    // storage to remove itself from pending_.
    auto id = std::make_shared<event_id>(0);
    *id = clock_at(next_delivery_, [this, id, f = std::move(frame)] {
        std::erase(pending_, *id);
        eth_socket().send_to_camera(f);
    });
    pending_.push_back(*id);
}

void net_bridge::keep_ticking()
{
    // A non-zero tick_ means a tick is already scheduled, which keeps the bridge to a single chain
    // of ticks.
    if (tick_)
        return;
    tick_ = clock_in(TICK, [this] {
        // Cleared first, or the keep_ticking call below would see a scheduled tick and the chain
        // would end.
        tick_ = 0;
        poll_server(TICK_WAIT_MS);
        if (clock_now() - last_activity_ < SESSION_IDLE)
            keep_ticking();
        else
            sessions_.clear();
    });
}

} // namespace sim
