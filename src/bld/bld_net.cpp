// The bootloader's IPv4 stack: Ethernet II framing, ARP, IPv4 without fragments, ICMP echo both
// ways and one UDP endpoint. Frames arrive in the Ethernet receive interrupt; the command line
// polls the flags the interrupt sets.
//
// The main thread and the interrupt share the transmit ring and the UDP receive state. The main
// thread masks line 27 at the interrupt controller while it builds and hands over a frame or
// takes a datagram, so a reply sent from the interrupt can never land in the buffer the main
// thread is filling.
#include <cstring>
#include <memory>

#include "sim/soc/regs.h"
#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_net.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"

using namespace fwfmt;

namespace {

// Turns received frames into state the main thread can poll, and builds outgoing frames straight
// in the driver's transmit buffers. bld_eth_rx_isr takes frames off the ring and passes them by
// EtherType, through the pointers in bld_net_t, to bld_arp_handler or bld_ip_handler, which sorts
// ICMP from UDP. bld_net_init has to run first; the ping, link and UDP calls return early until it
// has found a driver. A peer's MAC is resolved into a fixed cache slot before anything is sent to
// it, so UDP traffic needs bld_udp_open before sending or receiving.
enum : uint32_t {
    DMA_STATUS = 0x6000f014,
    INTC_ENABLE = 0x60003010, INTC_ENABLE_CLR = 0x60003014, INTC_EDGE_CLR = 0x60003038,
};
constexpr uint32_t ETH_LINE_BIT = 1u << 27;
constexpr uint32_t ETH_HDR = 14, IP_HDR = 20, UDP_HDR = 8, ARP_LEN = 28;
constexpr uint16_t ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806;
constexpr uint16_t PING_ID = 0x0200;
constexpr uint32_t PING_DATA = 32, PING_FRAME = ETH_HDR + IP_HDR + 8 + PING_DATA; // 74
constexpr uint32_t ARP_WAIT_MS = 5000;
// Slots of the ARP cache. The order must match expected[] in bld_arp_handler, or replies are
// compared with the wrong peer.
enum { ARP_GW = 0, ARP_PING = 1, ARP_UDP = 2 };
constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint16_t g_port_counter = 1024;
// Counts frames refused for their length alone, not those a protocol handler turns down.
uint32_t g_rx_dropped = 0;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
// Addresses stay in network order: the four bytes as they are on the wire.
uint32_t get_ip(const uint8_t* p) { return get32(p); }
void put_ip(uint8_t* p, uint32_t ip) { put32(p, ip); }

// An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
// 0x0300 = 0x0402. The sum is returned unfolded so that blocks can be chained, which is right only
// if each block but the last has an even length.
uint32_t sum16(const uint8_t* p, uint32_t len, uint32_t sum = 0)
{
    for (uint32_t i = 0; i + 1 < len; i += 2)
        sum += be16(p + i);
    if (len & 1)
        sum += uint32_t(p[len - 1]) << 8;
    return sum;
}
// Folding can itself carry, hence the loop: 0x2fffe becomes 0x10000, then 1, and the result is
// 0xfffe. Data summed together with its own correct checksum gives 0, which is how the receive
// side tests it.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}
// The 12 bytes of pseudo header tie the datagram to its addresses. When sending, the checksum
// field must be zero beforehand; when checking, it stays in place and the result must be 0.
uint16_t udp_checksum(uint32_t src, uint32_t dst, const uint8_t* udp, uint32_t len)
{
    uint8_t pseudo[12];
    put_ip(pseudo, src);
    put_ip(pseudo + 4, dst);
    pseudo[8] = 0;
    pseudo[9] = 17;
    put_be16(pseudo + 10, uint16_t(len));
    return fold(sum16(udp, len, sum16(pseudo, sizeof pseudo)));
}

bld_net_block_t* block() { return static_cast<bld_net_block_t*>(dram_virt(BLD_NET_AREA)); }
// bld_eth_init sets the owner only when the board has Ethernet, so this doubles as the test for a
// usable driver.
bool running() { return bld_eth_instance() && bld_eth_instance()->owner; }
bld_net_t* net() { return &block()->net; }
bld_eth_ctx_t* eth() { return &block()->eth; }

// Line 27 masked for the life of the guard (nothing to do inside the interrupt, which runs with
// its line masked already).
class eth_irq_guard {
public:
    eth_irq_guard() : was_(readl(INTC_ENABLE) & ETH_LINE_BIT) { writel(INTC_ENABLE_CLR, ETH_LINE_BIT); }
    ~eth_irq_guard()
    {
        // Only a line found enabled is enabled again. A guard inside the interrupt or inside
        // another guard therefore leaves it masked, and the outermost one decides.
        if (was_)
            writel(INTC_ENABLE, ETH_LINE_BIT);
    }
    eth_irq_guard(const eth_irq_guard&) = delete;
    eth_irq_guard& operator=(const eth_irq_guard&) = delete;

private:
    uint32_t was_;
};

uint8_t* eth_header(uint8_t* f, const uint8_t* dst, const uint8_t* src, uint16_t type)
{
    std::memcpy(f, dst, 6);
    std::memcpy(f + 6, src, 6);
    put_be16(f + 12, type);
    return f + ETH_HDR;
}

// total counts the IP header as well as the payload. Callers hold the eth_irq_guard, because ip_id
// is also advanced by echo replies sent from the interrupt.
void ip_header(bld_net_t* n, uint8_t* ip, uint32_t total, uint8_t ttl, uint8_t proto, uint32_t dst)
{
    ip[0] = 0x45;
    ip[1] = 0;
    put_be16(ip + 2, uint16_t(total));
    put_be16(ip + 4, n->ip_id++);
    put_be16(ip + 6, 0);
    ip[8] = ttl;
    ip[9] = proto;
    // The checksum field has to be zero while the header is summed; the real value replaces it
    // last.
    put_be16(ip + 10, 0);
    put_ip(ip + 12, n->ip);
    put_ip(ip + 16, dst);
    put_be16(ip + 10, fold(sum16(ip, IP_HDR)));
}

void send_arp(bld_net_t* n, uint16_t op, const uint8_t* to_mac, const uint8_t* target_mac, uint32_t target_ip)
{
    // Taken before the buffer is asked for and held until send has moved tx_index on, so no other
    // frame can claim the same slot.
    eth_irq_guard guard;
    bld_eth_ctx_t* e = eth();
    uint8_t* f = e->tx_buffer(e);
    uint8_t* a = eth_header(f, to_mac, n->mac, ETHERTYPE_ARP);
    put_be16(a, 1);
    put_be16(a + 2, ETHERTYPE_IP);
    a[4] = 6;
    a[5] = 4;
    put_be16(a + 6, op);
    std::memcpy(a + 8, n->mac, 6);
    put_ip(a + 14, n->ip);
    std::memcpy(a + 18, target_mac, 6);
    put_ip(a + 24, target_ip);
    e->send(e, ETH_HDR + ARP_LEN);
}

// An all-zero MAC marks a cache entry as not resolved yet.
bool mac_empty(const uint8_t* m)
{
    for (int i = 0; i < 6; ++i)
        if (m[i])
            return false;
    return true;
}

// Resolution of a peer into its cache entry: an ARP request for the address itself, then the
// wait for the interrupt to fill the entry.
int resolve(bld_net_t* n, int slot, uint32_t ip, uint32_t timeout_ms)
{
    bld_arp_entry_t& a = n->arp[slot];
    // A resolved entry is reused without a new request, so repeated calls for the same peer return
    // at once.
    if (a.ip == ip && !mac_empty(a.mac))
        return 0;
    {
        // Address and MAC change together, so the interrupt cannot see the new address beside the
        // old peer's MAC. The caller must already have stored ip as ping_ip or udp_server, because
        // bld_arp_handler checks that too.
        eth_irq_guard guard;
        a.ip = ip;
        std::memset(a.mac, 0, 6);
    }
    send_arp(n, 1, BROADCAST, BROADCAST, ip);
    const uint64_t end = timer_ms_prog() + timeout_ms;
    while (timer_ms_prog() < end) {
        // volatile forces a fresh read on each pass, as the bytes change in the interrupt. One
        // non-zero byte is enough: the handler copies all six before this loop runs again.
        volatile uint8_t* m = a.mac;
        for (int i = 0; i < 6; ++i)
            if (m[i])
                return 0;
    }
    return -1;
}

// Returns -6 for a message that is too short, fails its checksum or is too long to answer, and 0
// for everything else, including messages it ignores.
int icmp_in(bld_net_t* n, const uint8_t* frame, uint32_t ihl, uint32_t total)
{
    const uint8_t* ip = frame + ETH_HDR;
    const uint8_t* icmp = ip + ihl;
    const uint32_t len = total - ihl;
    if (len < 8 || fold(sum16(icmp, len)) != 0)
        return -6;
    if (icmp[0] == 8 && icmp[1] == 0) {
        // The reply is the request turned round; its frame is as long as the request's, which
        // the receive side already bounded by the receive buffer, and it must fit a transmit
        // buffer too.
        const uint32_t flen = ETH_HDR + total;
        if (flen > BLD_ETH_BUF_SIZE)
            return -6;
        eth_irq_guard guard;
        bld_eth_ctx_t* e = eth();
        uint8_t* f = e->tx_buffer(e);
        uint8_t* rip = eth_header(f, frame + 6, n->mac, ETHERTYPE_IP);
        // The reply gets a plain 20-byte header even if the request carried options, so it is
        // never longer than the request: with an ihl of 24 it is 4 bytes shorter.
        ip_header(n, rip, IP_HDR + len, 255, 1, get_ip(ip + 12));
        uint8_t* r = rip + IP_HDR;
        std::memcpy(r, icmp, len);
        r[0] = 0;
        put_be16(r + 2, 0);
        put_be16(r + 2, fold(sum16(r, len)));
        e->send(e, ETH_HDR + IP_HDR + len);
        return 0;
    }
    if (icmp[0] == 0 && icmp[1] == 0) {
        // Only an answer to the latest ping counts. A late reply to an earlier one carries an
        // older sequence number and is ignored.
        if (ETH_HDR + total != PING_FRAME || be16(icmp + 4) != PING_ID || be16(icmp + 6) != n->ping_seq)
            return 0;
        for (uint32_t i = 0; i < PING_DATA; ++i)
            if (icmp[8 + i] != i)
                return 0;
        n->ping_reply = 1;
    }
    return 0;
}

int udp_in(bld_net_t* n, const uint8_t* ip, uint32_t ihl, uint32_t total)
{
    const uint8_t* u = ip + ihl;
    const uint32_t avail = total - ihl;
    if (avail < UDP_HDR)
        return -7;
    const uint32_t ulen = be16(u + 4);
    // The UDP length may be smaller than what IP delivered, but not larger. A checksum field of 0,
    // by which a sender says it computed none, is refused as well.
    if (ulen < UDP_HDR || ulen > avail || be16(u + 6) == 0 ||
        udp_checksum(get_ip(ip + 12), get_ip(ip + 16), u, ulen) != 0)
        return -7;
    // Datagrams that are not for the open endpoint are ignored without an error. A udp_port of 0
    // means closed.
    if (!n->udp_port || get_ip(ip + 12) != n->udp_server || be16(u + 2) != n->udp_port)
        return 0;
    const uint32_t plen = ulen - UDP_HDR;
    // A receiver is already waiting, so the payload goes straight into its buffer, cut to
    // direct_max. Clearing direct_pending is the signal that length and port are filled in.
    if (n->direct_pending) {
        const uint32_t k = plen < n->direct_max ? plen : n->direct_max;
        std::memcpy(n->direct_buf, u + UDP_HDR, k);
        n->direct_len = k;
        n->direct_from = be16(u);
        n->direct_pending = 0;
    } else if (!n->udp_ready && plen <= sizeof n->udp_buf) {
        // With nobody waiting, one datagram is held for the next bld_udp_recv. Further ones are
        // dropped until it has been taken.
        std::memcpy(n->udp_buf, u + UDP_HDR, plen);
        n->udp_len = plen;
        n->udp_from = be16(u);
        n->udp_ready = 1;
    }
    return 0;
}

} // namespace

uint16_t bld_htons(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
// Reverses the four bytes: 0x01020304 becomes 0x04030201.
uint32_t bld_htonl(uint32_t v) { return v << 24 | (v & 0xff00) << 8 | (v >> 8 & 0xff00) | v >> 24; }
bld_net_block_t* bld_net_block() { return block(); }
uint32_t bld_net_rx_dropped() { return g_rx_dropped; }

// Returns -100 for a packet that is not Ethernet/IPv4 ARP, -101 for an unknown operation, and 0
// otherwise, even when nothing was done.
int bld_arp_handler(bld_net_t* n, const uint8_t* frame, uint32_t len)
{
    if (len < ETH_HDR + ARP_LEN)
        return -100;
    const uint8_t* a = frame + ETH_HDR;
    if (be16(a) != 1 || be16(a + 2) != ETHERTYPE_IP || a[4] != 6 || a[5] != 4)
        return -100;
    const uint16_t op = be16(a + 6);
    const uint32_t sender = get_ip(a + 14), target = get_ip(a + 24);
    if (op == 1) {
        // While the board has no address of its own (0), it answers no request.
        if (target == n->ip && n->ip)
            send_arp(n, 2, a + 8, a + 8, sender);
        return 0;
    }
    if (op == 2) {
        if (!sender)
            return 0;
        const uint32_t expected[3] = {n->gw, n->ping_ip, n->udp_server};
        // A reply is taken only if the slot asks for that sender, the sender is still the wanted
        // peer, and no MAC is stored yet. The first reply wins; later ones change nothing.
        for (int i = 0; i < 3; ++i)
            if (n->arp[i].ip == sender && expected[i] == sender && mac_empty(n->arp[i].mac))
                std::memcpy(n->arp[i].mac, a + 8, 6);
        return 0;
    }
    return -101;
}

int bld_ip_handler(bld_net_t* n, const uint8_t* frame, uint32_t len)
{
    if (len < ETH_HDR + IP_HDR)
        return -2;
    const uint8_t* ip = frame + ETH_HDR;
    if ((ip[0] >> 4) != 4)
        return -1;
    const uint32_t ihl = uint32_t(ip[0] & 0xf) * 4, total = be16(ip + 2);
    // The header must be at least 20 bytes, and both it and the total must lie within the frame.
    // The total may be smaller than the frame, since short Ethernet frames are padded: 40 bytes of
    // IP in a 60-byte frame pass.
    if (ihl < IP_HDR || ETH_HDR + ihl > len || total < ihl || ETH_HDR + total > len)
        return -2;
    if (fold(sum16(ip, ihl)) != 0)
        return -3;
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment:
    // 0x4000 passes, 0x2000 gives -4.
    if (be16(ip + 6) & 0x3fff)
        return -4;
    const uint32_t dst = get_ip(ip + 16);
    // Accepts the board's own address and the limited broadcast, which reads the same in either
    // byte order.
    if (dst != n->ip && dst != 0xffffffffu)
        return -5;
    switch (ip[9]) {
    case 1: return icmp_in(n, frame, ihl, total);
    case 17: return udp_in(n, ip, ihl, total);
    default: return -99;
    }
}

void bld_eth_rx_isr()
{
    bld_eth_ctx_t* e = bld_eth_instance();
    if (!e)
        return;
    // Masking the line first also makes each eth_irq_guard in the handlers find it off, so none of
    // them enables it before the end of this function.
    writel(INTC_ENABLE_CLR, ETH_LINE_BIT);
    const uint32_t st = readl(DMA_STATUS);
    if (st & (1u << 13))
        e->counters[6]++;
    if (st & (1u << 6)) {
        e->counters[0]++;
        auto* blk = static_cast<bld_net_block_t*>(e->owner);
        // At most one frame fewer than the ring holds is taken per entry, so steady traffic cannot
        // keep the processor in here.
        for (int k = 0; k < BLD_ETH_RX_COUNT - 1; ++k) {
            const int i = e->rx_index;
            uint8_t* d = e->rx_desc[i];
            const uint32_t ds = get32(d);
            // The engine still owns this descriptor, so there are no more finished frames.
            if (ds & 0x80000000u)
                break;
            // The engine reports the frame's whole length even where its buffer was too small:
            // a frame that does not fit the receive buffer is dropped, never read past it.
            const uint32_t flen = (ds >> 16) & 0x3fff;
            // The length includes the 4-byte frame check sequence, so 18 is the least that holds
            // an Ethernet header. The handlers get it without those 4 bytes: 64 becomes 60.
            if (flen < 4 + ETH_HDR || flen > BLD_ETH_RX_SIZE) {
                g_rx_dropped++;
            } else if (blk) {
                const uint8_t* f = e->rx_buf[i];
                const uint16_t type = be16(f + 12);
                if (type == ETHERTYPE_IP && blk->net.ip_handler)
                    blk->net.ip_handler(&blk->net, f, flen - 4);
                else if (type == ETHERTYPE_ARP && blk->net.arp_handler)
                    blk->net.arp_handler(&blk->net, f, flen - 4);
            }
            // The descriptor goes back only after the handler has returned, because the handler
            // reads the frame in place and the engine may overwrite it from here on.
            put32(d, 0x80000000u);
            e->rx_index = (i + 1) % BLD_ETH_RX_COUNT;
        }
    }
    if (st & (1u << 7)) {
        e->counters[2]++;
        for (auto& d : e->rx_desc)
            put32(d, 0x80000000u);
    }
    if (st & ((1u << 4) | (1u << 9) | (1u << 14)))
        e->counters[3]++;
    if (st & 1u)
        e->counters[1]++;
    if (st & (1u << 2))
        e->counters[4]++;
    if (st & ((1u << 3) | (1u << 5) | (1u << 10)))
        e->counters[5]++;
    // Writing back the snapshot acknowledges just the causes seen above. It has to precede the
    // enable, or the level-sensed line would enter again at once for the same causes.
    writel(DMA_STATUS, st);
    writel(INTC_EDGE_CLR, ETH_LINE_BIT);
    writel(INTC_ENABLE, ETH_LINE_BIT);
}

int bld_net_init()
{
    uint8_t* t = bld_ptb();
    fwprog_get_ptb_prog(t);
    bld_net_block_t* b = block();
    bld_net_t* n = &b->net;
    {
        // Keeps an interrupt left enabled by an earlier start from seeing the block half filled.
        eth_irq_guard guard;
        std::memset(n, 0, sizeof *n);
        std::memcpy(n->mac, t + ptb_t::ETH_MAC, 6);
        n->ip = get32(t + ptb_t::LAN_IP);
        n->mask = get32(t + ptb_t::LAN_MASK);
        n->gw = get32(t + ptb_t::LAN_GW);
        n->arp_handler = bld_arp_handler;
        n->ip_handler = bld_ip_handler;
    }
    // Comes after the block is complete, since frames can arrive as soon as the driver is up. It
    // returns nothing, so running() supplies the result.
    bld_eth_init(b, &b->eth, n->mac);
    return running() ? 0 : BLD_NET_NO_DRIVER;
}

// Only the DMA engine is reset. The driver instance stays registered, so running() remains true;
// bld_net_init is what rebuilds the rings.
void bld_net_shutdown()
{
    if (running())
        eth()->dma_reset();
}

int bld_net_wait_link(uint32_t timeout_ms)
{
    if (!running())
        return BLD_NET_NO_DRIVER;
    const uint64_t end = timer_ms_prog() + timeout_ms;
    for (;;) {
        if (eth()->link_ok())
            return 0;
        // Below 100 ms there is no limit: 250 gives up with -1 after 250 ms, while 99 waits until
        // the link is up. The link is tried at least once either way.
        if (timeout_ms >= 100 && timer_ms_prog() >= end)
            return -1;
    }
}

// Returns -1 when the peer's MAC is not resolved and -2 when no echo comes back. The time-out
// applies to each stage separately, so the call can take about twice as long.
int bld_net_ping(uint32_t ip, uint32_t timeout_ms)
{
    if (!running())
        return BLD_NET_NO_DRIVER;
    bld_net_t* n = net();
    n->ping_ip = ip;
    if (resolve(n, ARP_PING, ip, timeout_ms) < 0)
        return -1;
    {
        eth_irq_guard guard;
        // The new number and the cleared flag are set together under the guard, so a late reply to
        // the previous ping cannot count for this one.
        n->ping_seq++;
        n->ping_reply = 0;
        bld_eth_ctx_t* e = eth();
        uint8_t* f = e->tx_buffer(e);
        uint8_t* ipp = eth_header(f, n->arp[ARP_PING].mac, n->mac, ETHERTYPE_IP);
        ip_header(n, ipp, IP_HDR + 8 + PING_DATA, 255, 1, ip);
        uint8_t* icmp = ipp + IP_HDR;
        icmp[0] = 8;
        icmp[1] = 0;
        put_be16(icmp + 2, 0);
        put_be16(icmp + 4, PING_ID);
        put_be16(icmp + 6, n->ping_seq);
        // The same counting pattern that icmp_in expects back.
        for (uint32_t i = 0; i < PING_DATA; ++i)
            icmp[8 + i] = uint8_t(i);
        put_be16(icmp + 2, fold(sum16(icmp, 8 + PING_DATA)));
        e->send(e, PING_FRAME);
    }
    const uint64_t end = timer_ms_prog() + timeout_ms;
    while (timer_ms_prog() < end)
        if (n->ping_reply)
            return 0;
    return -2;
}

int bld_udp_open(uint32_t server, uint16_t port)
{
    if (!running())
        return BLD_NET_NO_DRIVER;
    bld_net_t* n = net();
    // There is a single endpoint, and it has to be closed before it can be opened again.
    if (n->udp_port)
        return -1;
    if (!port) {
        // The 16-bit counter runs from 65535 to 0. Starting again at 1024 avoids the low ports,
        // and 0 would mean a closed endpoint.
        if (g_port_counter < 1024)
            g_port_counter = 1024;
        port = g_port_counter++;
    }
    {
        eth_irq_guard guard;
        n->udp_server = server;
        n->udp_ready = 0;
        n->direct_pending = 0;
    }
    if (resolve(n, ARP_UDP, server, ARP_WAIT_MS) < 0)
        return -1;
    eth_irq_guard guard;
    // Set last, because udp_in drops everything while the port is 0. If the server cannot be
    // resolved, the endpoint simply stays closed.
    n->udp_port = port;
    return 0;
}

void bld_udp_close()
{
    if (!running())
        return;
    eth_irq_guard guard;
    net()->udp_port = 0;
    // Withdraws any receive buffer still on offer, so the interrupt no longer writes to it. The
    // ARP entry is kept and speeds up the next open to the same server.
    net()->direct_pending = 0;
    net()->udp_ready = 0;
}

int bld_udp_send(uint16_t port, const uint8_t* data, uint32_t len)
{
    if (!running())
        return BLD_NET_NO_DRIVER;
    bld_net_t* n = net();
    // The three headers take 14 + 20 + 8 = 42 bytes of the frame limit.
    if (!n->udp_port || len > BLD_ETH_RX_SIZE - ETH_HDR - IP_HDR - UDP_HDR)
        return -1;
    eth_irq_guard guard;
    bld_eth_ctx_t* e = eth();
    uint8_t* f = e->tx_buffer(e);
    uint8_t* ip = eth_header(f, n->arp[ARP_UDP].mac, n->mac, ETHERTYPE_IP);
    ip_header(n, ip, IP_HDR + UDP_HDR + len, 64, 17, n->udp_server);
    uint8_t* u = ip + IP_HDR;
    put_be16(u, n->udp_port);
    put_be16(u + 2, port);
    put_be16(u + 4, uint16_t(UDP_HDR + len));
    put_be16(u + 6, 0);
    std::memcpy(u + UDP_HDR, data, len);
    uint16_t c = udp_checksum(n->ip, n->udp_server, u, UDP_HDR + len);
    // A computed 0 is sent as 0xffff, which is equal in one's complement; a 0 on the wire would
    // mean that there is no checksum.
    put_be16(u + 6, c ? c : 0xffff);
    e->send(e, ETH_HDR + IP_HDR + UDP_HDR + len);
    return int(len);
}

// Returns the number of bytes copied, which is 0 for an empty datagram, or -1 on time-out or with
// no open endpoint. A datagram longer than max is cut and its rest is lost.
int bld_udp_recv(uint16_t* from, uint8_t* buf, uint32_t max, uint32_t timeout_ms)
{
    if (!running())
        return BLD_NET_NO_DRIVER;
    bld_net_t* n = net();
    if (!n->udp_port)
        return -1;
    {
        // Looking for a held datagram and offering the buffer happen under one guard. Otherwise a
        // datagram arriving in between would sit in udp_buf while the wait below ran on.
        eth_irq_guard guard;
        if (n->udp_ready) {
            const uint32_t k = n->udp_len < max ? n->udp_len : max;
            std::memcpy(buf, n->udp_buf, k);
            if (from)
                *from = n->udp_from;
            n->udp_ready = 0;
            return int(k);
        }
        n->direct_buf = buf;
        n->direct_max = max;
        n->direct_len = 0;
        // From here on the interrupt may write to buf, until a datagram arrives or the offer is
        // withdrawn.
        n->direct_pending = 1;
    }
    const uint64_t end = timer_ms_prog() + timeout_ms;
    for (;;) {
        if (!n->direct_pending) {
            if (from)
                *from = n->direct_from;
            return int(n->direct_len);
        }
        // Every time-out ends the wait, a short one too (only the link wait counts in 100 ms
        // ticks and waits for ever below one).
        if (timer_ms_prog() >= end)
            break;
    }
    eth_irq_guard guard;
    if (!n->direct_pending) { // it came while the wait ended
        if (from)
            *from = n->direct_from;
        return int(n->direct_len);
    }
    // The caller's buffer may be gone after the return, so the offer must not outlive this call.
    n->direct_pending = 0;
    return -1;
}

// Each byte takes one or two hex digits, and the colons are optional: both 001122334455 and
// 0:11:22:33:44:55 parse. Returns -1 on a bad digit, 0 at the end of the string, or else the code
// of the first character left over, such as 32 for a space. On failure mac may be partly written.
int bld_parse_mac(const char* s, uint8_t mac[6])
{
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *s == ':')
            ++s;
        const int h = hex(*s);
        if (h < 0)
            return -1;
        int v = h;
        ++s;
        const int l = hex(*s);
        if (l >= 0) {
            v = v * 16 + l;
            ++s;
        }
        mac[i] = uint8_t(v);
    }
    return *s ? uint8_t(*s) : 0;
}

// Returns -2 for a null or empty string or fewer than four numbers, and -1 for a malformed one:
// 1.2.3 gives -2, 1.2.3. gives -1. On failure ip may be partly written.
int bld_parse_ipv4(const char* s, uint8_t ip[4])
{
    if (!s || !*s)
        return -2;
    int count = 0;
    for (;;) {
        if (*s < '0' || *s > '9')
            return -1;
        uint32_t v = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + uint32_t(*s++ - '0');
            // Tested after every digit, so v never exceeds 2559 and a long run of digits cannot
            // overflow it.
            if (v > 255)
                return -1;
        }
        // A fifth number is refused before it could be stored past the end of ip.
        if (count == 4)
            return -1;
        ip[count++] = uint8_t(v);
        if (!*s)
            break;
        if (*s++ != '.')
            return -1;
    }
    return count == 4 ? 0 : -2;
}
