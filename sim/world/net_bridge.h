// The network behind the camera's Ethernet socket: a user-mode bridge that stands for one TFTP
// server on the camera's LAN and relays its traffic to a real TFTP server listening on a loopback
// address of the host.
//
// The bridge answers ARP and ICMP echo for the server's address itself. UDP to the server's port
// 69 opens a session: a host socket on 127.0.0.1 sends the request to the real server, whose
// answers (from the port it picks for the transfer) come back to the camera as if from the
// server's address with that port. Nothing else is ever sent anywhere: only the configured
// loopback port and the ports the real server answered a session from.
//
// The real server runs in wall-clock time and the machine in simulated time. While a session is
// alive the bridge keeps the two in step: each of its polls waits a little wall time for the
// server, so the machine's time-outs cannot pass before the server could have answered, and a
// server's own retransmission arrives when its timer says.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/eth_mac.h"

namespace sim {

struct net_bridge_config {
    uint32_t server_ip = 0;   // the TFTP server's address on the camera's LAN, a.b.c.d as 0xaabbccdd
    std::array<uint8_t, 6> server_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x45};
    uint16_t tftpd_port = 0;  // where the real server listens on 127.0.0.1
};

// Faults the test asks for, by the number of the UDP datagram in its direction (1 = the first).
struct net_bridge_faults {
    std::set<uint64_t> drop_to_camera;
    std::set<uint64_t> repeat_to_camera;
    std::set<uint64_t> drop_to_server;
    std::set<uint64_t> repeat_to_server;
};

// A direction on the wire, for the faults asked of the next datagrams.
enum class net_direction { to_camera, to_server };

class net_bridge final : public eth_peer {
public:
    explicit net_bridge(const net_bridge_config& cfg);
    ~net_bridge() override;
    net_bridge(const net_bridge&) = delete;
    net_bridge& operator=(const net_bridge&) = delete;

    void frame_from_camera(std::span<const uint8_t> frame) override;

    // Datagrams are numbered from here on.
    void set_faults(const net_bridge_faults& f)
    {
        faults_ = f;
        to_camera_ = to_server_ = dropped_ = 0;
    }
    // Drop (or repeat) the next UDP datagram to the camera: the scenario's way.
    void drop_next_to_camera() { faults_.drop_to_camera.insert(to_camera_ + 1); }
    void repeat_next_to_camera() { faults_.repeat_to_camera.insert(to_camera_ + 1); }
    // Drop (or send twice) the next count UDP datagrams in a direction, behind those already
    // asked for.
    void drop_next(net_direction d, uint64_t count);
    void repeat_next(net_direction d, uint64_t count);

    uint64_t udp_to_camera() const { return to_camera_; }
    uint64_t udp_to_server() const { return to_server_; }
    uint64_t dropped() const { return dropped_; }

private:
    struct session {
        int fd = -1;
        uint16_t camera_port = 0;
        std::set<uint16_t> server_ports; // the ports the real server answered from
        ~session();
    };
    void arp_in(std::span<const uint8_t> f);
    void ip_in(std::span<const uint8_t> f);
    void udp_out(uint32_t camera_ip, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload);
    void poll_server(int wait_ms);
    void deliver(std::vector<uint8_t> frame);
    void keep_ticking();
    void udp_to_cam(uint16_t sport, uint16_t dport, std::span<const uint8_t> payload);
    void follow_machine();

    net_bridge_config cfg_;
    net_bridge_faults faults_;
    std::array<uint8_t, 6> camera_mac_{};
    uint32_t camera_ip_ = 0;
    std::map<uint16_t, std::unique_ptr<session>> sessions_; // by camera port
    uint64_t to_camera_ = 0, to_server_ = 0, dropped_ = 0;
    uint16_t ip_id_ = 1;
    sim_time next_delivery_ = 0, last_activity_ = 0, last_seen_ = 0;
    event_id tick_ = 0;
    std::vector<event_id> pending_;
};

} // namespace sim
