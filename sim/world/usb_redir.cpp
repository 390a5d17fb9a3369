// The usbredir bridge: one thread on the socket (the parser reads and writes there), one worker
// that carries the guest's requests to the built-in host in the order they came.
#include "sim/world/usb_redir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/world/usb_host.h"

namespace sim {

namespace {

constexpr const char* REDIR_VERSION = "dashcam usbredir bridge";
// How often the worker looks at the cable while it waits for the device or for requests.
constexpr auto DEVICE_POLL = std::chrono::milliseconds(100);
// An interrupt IN endpoint the guest receives from is asked this long at a time.
constexpr sim_time INTERRUPT_POLL = 1 * MS;
// An isochronous IN stream runs on the machine's clock (usb_host::iso_stream_start) and the
// worker forwards what it received every ISO_DRAIN of wall time, between the guest's other
// requests. Up to ISO_KEEP (micro)frames of packets wait for it: a worker held up that long (a
// busy host) makes the stream skip frames. The host polls an endpoint once a service interval
// (2^(bInterval-1) (micro)frames), so the bound is as many intervals as fit the same 128 ms,
// about what QEMU buffers before it drops packets itself (twice its 60 ms aim).
constexpr size_t ISO_KEEP = 1024;
constexpr auto ISO_DRAIN = std::chrono::milliseconds(1);
size_t iso_keep(uint8_t b_interval)
{
    const unsigned shift = b_interval >= 1 && b_interval <= 16 ? b_interval - 1u : 0u;
    return std::max<size_t>(ISO_KEEP >> std::min(shift, 10u), 1);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// usbredir's endpoint index: OUT endpoints 0-15, IN endpoints 16-31.
constexpr unsigned ep_index(uint8_t ep) { return ((ep & 0x80u) >> 3) | (ep & 0x0fu); }

// A self-pipe that wakes the socket thread's poll.
class wake_pipe {
public:
    wake_pipe()
    {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~wake_pipe()
    {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    wake_pipe(const wake_pipe&) = delete;
    wake_pipe& operator=(const wake_pipe&) = delete;
    int fd() const { return fds_[0]; }
    void poke()
    {
        const char c = 0;
        (void)!::write(fds_[1], &c, 1);
    }
    void drain()
    {
        char buf[64];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

private:
    int fds_[2] = {-1, -1};
};

// What the guest asked for, kept until the worker has done it.
struct request {
    enum kind_t { hello, reset, set_config, get_config, set_alt, get_alt, control, bulk, interrupt_start,
                  interrupt_stop, iso_start, iso_stop, refuse_streams } kind;
    uint64_t id = 0;
    request(kind_t k, uint64_t i = 0) : kind(k), id(i) {}
    request(kind_t k, uint64_t i, uint8_t byte) : kind(k), id(i), a(byte) {}
    usb_redir_control_packet_header control_head{};
    usb_redir_bulk_packet_header bulk_head{};
    uint8_t a = 0, b = 0; // configuration; interface and alternate setting; an endpoint
    uint32_t endpoints = 0;
    std::vector<uint8_t> data;
};

// The device as the guest is told of it, from the built-in host's enumeration and the alternate
// settings chosen since.
struct device_view {
    usb_redir_device_connect_header connect{};
    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header eps{};
};

// alts: the alternate setting in force by interface number; the interfaces are those of setting 0,
// their endpoints those of the setting in force.
bool describe(const usb_device_info& info, const std::array<uint8_t, 32>& alts, device_view& v)
{
    const std::vector<uint8_t>& d = info.device;
    const std::vector<uint8_t>& c = info.config;
    if (d.size() < 18 || c.size() < 9)
        return false;
    v = device_view{};
    v.connect.speed = info.high_speed ? usb_redir_speed_high : usb_redir_speed_full;
    v.connect.device_class = d[4];
    v.connect.device_subclass = d[5];
    v.connect.device_protocol = d[6];
    v.connect.vendor_id = le16(&d[8]);
    v.connect.product_id = le16(&d[10]);
    v.connect.device_version_bcd = le16(&d[12]);
    std::memset(v.eps.type, usb_redir_type_invalid, sizeof v.eps.type);
    for (uint8_t ep : {uint8_t(0x00), uint8_t(0x80)}) {
        v.eps.type[ep_index(ep)] = usb_redir_type_control;
        v.eps.max_packet_size[ep_index(ep)] = d[7];
    }
    // The interfaces of alternate setting 0 and the endpoints of the settings in force, bounded by
    // the descriptors' own lengths.
    uint8_t iface = 0;
    bool in_force = false;
    for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2 && i + c[i] <= c.size(); i += c[i]) {
        if (c[i + 1] == 4 && c[i] >= 9) {
            iface = c[i + 2];
            const bool alt0 = c[i + 3] == 0;
            in_force = iface < alts.size() && c[i + 3] == alts[iface];
            if (alt0 && v.interfaces.interface_count < 32) {
                const uint32_t n = v.interfaces.interface_count++;
                v.interfaces.interface[n] = iface;
                v.interfaces.interface_class[n] = c[i + 5];
                v.interfaces.interface_subclass[n] = c[i + 6];
                v.interfaces.interface_protocol[n] = c[i + 7];
            }
        } else if (c[i + 1] == 5 && c[i] >= 7 && in_force) {
            const unsigned k = ep_index(c[i + 2]);
            v.eps.type[k] = c[i + 3] & 3;
            v.eps.interval[k] = c[i + 6];
            v.eps.interface[k] = iface;
            v.eps.max_packet_size[k] = le16(&c[i + 4]);
        }
    }
    return true;
}

int redir_status(int rc)
{
    if (rc >= 0)
        return usb_redir_success;
    if (rc == USB_HOST_STALL)
        return usb_redir_stall;
    return rc == -2 ? usb_redir_timeout : usb_redir_ioerror;
}

class redir_bridge {
public:
    // Without a listener (-1) the bridge serves only what serve_one hands it.
    redir_bridge(int listener, uint16_t port) : listener_(listener), port_(port)
    {
        if (listener_ < 0)
            return;
        host_.plug();
        io_ = std::thread([this] { serve(); });
    }
    ~redir_bridge()
    {
        stopping_ = true;
        wake_.poke();
        if (io_.joinable())
            io_.join();
        host_.unplug();
        if (listener_ >= 0)
            ::close(listener_);
    }
    // One peer on a connected stream, on the calling thread, in the machine's own pacing; what it
    // asked is carried out before the session ends.
    void serve_one(int fd)
    {
        // The cable goes in and out on the machine's clock, between its own steps.
        host_.at_machine([this] { host_.plug(); });
        session(fd, false);
        host_.at_machine([this] { host_.detach(); });
    }
    uint16_t port() const { return port_; }
    void plug() { host_.plug(); }
    bool attached() const { return attached_.load(); }
    bool wait_attached(int seconds)
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return attached_.load(); });
    }

private:
    // ---- the socket thread ----
    void serve()
    {
        while (!stopping_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            wake_.drain();
            if (stopping_)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            const int one = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            session(peer, true);
            ::close(peer);
        }
    }

    // wall: the machine keeps to the wall clock while the peer is there (a QEMU outside); else
    // every request the peer sent is carried out after it left.
    void session(int peer, bool wall)
    {
        peer_ = peer;
        drain_ = !wall;
        usbredirparser* p = make_parser();
        {
            std::lock_guard lock(mu_);
            parser_ = p;
            over_ = false;
            jobs_.clear();
            attached_ = true;
        }
        cv_.notify_all();
        const bool was_realtime = machine_realtime();
        if (wall)
            machine_set_realtime(true);
        std::thread worker([this] { work(); });
        for (;;) {
            pollfd fds[2] = {{peer, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (usbredirparser_has_data_to_write(p))
                fds[0].events |= POLLOUT;
            if (::poll(fds, 2, -1) < 0)
                continue;
            wake_.drain();
            if (stopping_)
                break;
            if ((fds[0].revents & POLLIN) && usbredirparser_do_read(p) == usbredirparser_read_io_error)
                break;
            if (fds[0].revents & (POLLHUP | POLLERR))
                break;
            if (usbredirparser_has_data_to_write(p) && usbredirparser_do_write(p) == usbredirparser_write_io_error)
                break;
        }
        {
            std::lock_guard lock(mu_);
            over_ = true;
        }
        cv_.notify_all();
        worker.join();
        if (wall)
            machine_set_realtime(was_realtime);
        // Detached only once the machine's pacing is back: whoever sees the guest gone finds the
        // machine as it was before the guest came.
        attached_ = false;
        cv_.notify_all();
        std::lock_guard lock(mu_);
        parser_ = nullptr;
        usbredirparser_destroy(p);
        peer_ = -1;
    }

    usbredirparser* make_parser()
    {
        usbredirparser* p = usbredirparser_create();
        p->priv = this;
        p->log_func = [](void* priv, int level, const char* msg) {
            // A fuzzing peer's nonsense is not news; a QEMU's is.
            if (level <= usbredirparser_warning && !self(priv).drain_)
                std::fprintf(stderr, "dashcam: usb-redir: %s\n", msg);
        };
        p->read_func = [](void* priv, uint8_t* data, int count) -> int {
            const ssize_t r = ::recv(static_cast<redir_bridge*>(priv)->peer_, data, size_t(count), MSG_DONTWAIT);
            if (r < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
            return r == 0 ? -1 : int(r); // the peer closed the connection
        };
        p->write_func = [](void* priv, uint8_t* data, int count) -> int {
            const ssize_t w = ::send(static_cast<redir_bridge*>(priv)->peer_, data, size_t(count), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
            return int(w);
        };
        p->alloc_lock_func = []() -> void* { return new std::mutex; };
        p->lock_func = [](void* l) { static_cast<std::mutex*>(l)->lock(); };
        p->unlock_func = [](void* l) { static_cast<std::mutex*>(l)->unlock(); };
        p->free_lock_func = [](void* l) { delete static_cast<std::mutex*>(l); };
        p->hello_func = [](void* priv, usb_redir_hello_header*) { self(priv).queue({request::hello}); };
        p->reset_func = [](void* priv) { self(priv).queue({request::reset}); };
        p->set_configuration_func = [](void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
            self(priv).queue({request::set_config, id, uint8_t(h->configuration)});
        };
        p->get_configuration_func = [](void* priv, uint64_t id) { self(priv).queue({request::get_config, id}); };
        p->set_alt_setting_func = [](void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
            request r{request::set_alt, id};
            r.a = h->interface;
            r.b = h->alt;
            self(priv).queue(std::move(r));
        };
        p->get_alt_setting_func = [](void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
            self(priv).queue({request::get_alt, id, uint8_t(h->interface)});
        };
        p->start_iso_stream_func = [](void* priv, uint64_t id, usb_redir_start_iso_stream_header* h) {
            self(priv).queue({request::iso_start, id, uint8_t(h->endpoint)});
        };
        p->stop_iso_stream_func = [](void* priv, uint64_t id, usb_redir_stop_iso_stream_header* h) {
            self(priv).queue({request::iso_stop, id, uint8_t(h->endpoint)});
        };
        p->start_interrupt_receiving_func = [](void* priv, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
            self(priv).queue({request::interrupt_start, id, uint8_t(h->endpoint)});
        };
        p->stop_interrupt_receiving_func = [](void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
            self(priv).queue({request::interrupt_stop, id, uint8_t(h->endpoint)});
        };
        p->alloc_bulk_streams_func = [](void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
            request r{request::refuse_streams, id};
            r.endpoints = h->endpoints;
            self(priv).queue(std::move(r));
        };
        p->free_bulk_streams_func = [](void* priv, uint64_t id, usb_redir_free_bulk_streams_header* h) {
            request r{request::refuse_streams, id};
            r.endpoints = h->endpoints;
            self(priv).queue(std::move(r));
        };
        p->cancel_data_packet_func = [](void* priv, uint64_t id) { self(priv).cancel(id); };
        p->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int len) {
            request r{request::control, id};
            r.control_head = *h;
            r.data.assign(data, data + std::max(len, 0));
            usbredirparser_free_packet_data(self(priv).parser_, data);
            self(priv).queue(std::move(r));
        };
        p->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int len) {
            request r{request::bulk, id};
            r.bulk_head = *h;
            r.data.assign(data, data + std::max(len, 0));
            usbredirparser_free_packet_data(self(priv).parser_, data);
            self(priv).queue(std::move(r));
        };
        p->interrupt_packet_func = [](void* priv, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data,
                                      int) {
            // Interrupt OUT: the camera's functions have none.
            usbredirparser_free_packet_data(self(priv).parser_, data);
            usb_redir_interrupt_packet_header a = *h;
            a.status = usb_redir_inval;
            a.length = 0;
            usbredirparser_send_interrupt_packet(self(priv).parser_, id, &a, nullptr, 0);
        };
        p->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header*, uint8_t* data, int) {
            usbredirparser_free_packet_data(self(priv).parser_, data);
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        parser_ = p; // the callbacks of the hello below may need it
        usbredirparser_init(p, REDIR_VERSION, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
        return p;
    }

    static redir_bridge& self(void* priv) { return *static_cast<redir_bridge*>(priv); }

    void queue(request r)
    {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    // A data packet still waiting is answered "cancelled"; one on the bus finishes as it does.
    void cancel(uint64_t id)
    {
        std::optional<request> gone;
        {
            std::lock_guard lock(mu_);
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
                if ((it->kind == request::control || it->kind == request::bulk) && it->id == id) {
                    gone = std::move(*it);
                    jobs_.erase(it);
                    break;
                }
        }
        if (gone)
            answer_data(*gone, usb_redir_cancelled, {});
    }

    // ---- the worker ----
    void work()
    {
        bool hello = false;
        for (;;) {
            std::optional<request> job;
            {
                std::unique_lock lock(mu_);
                // An interrupt poll waits on the machine itself; streams want their packets soon.
                const auto idle = interrupts_ ? std::chrono::milliseconds(0) : isos_ ? ISO_DRAIN : DEVICE_POLL;
                cv_.wait_for(lock, jobs_.empty() ? idle : std::chrono::milliseconds(0),
                             [this] { return over_ || !jobs_.empty(); });
                if (over_ && (!drain_ || jobs_.empty()))
                    break;
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
            }
            if (job && job->kind == request::hello)
                hello = true;
            if (hello)
                follow_device();
            if (job && job->kind != request::hello)
                carry(*job);
            else if (!job) {
                poll_interrupts();
                poll_isos();
            }
            wake_.poke();
        }
        stop_isos(isos_);
        interrupts_ = 0;
        shown_ = false;
    }

    // The streams of the endpoints in the mask (bit n: IN endpoint n) end on the machine too.
    void stop_isos(uint32_t mask)
    {
        for (unsigned n = 1; n < 16; ++n)
            if (mask & (1u << n))
                host_.iso_stream_stop(uint8_t(0x80 | n));
        isos_ &= ~mask;
    }

    // The guest is told when the camera's device appears on the bus and when it leaves.
    void follow_device()
    {
        const bool on = host_.connected();
        if (on && !shown_) {
            usb_device_info info;
            device_view v;
            alts_.fill(0);
            if (host_.enumerate(info) < 0 || !describe(info, alts_, v))
                return; // tried again at the next look
            info_ = info;
            eps_ = v.eps;
            usbredirparser_send_interface_info(parser_, &v.interfaces);
            usbredirparser_send_ep_info(parser_, &v.eps);
            usbredirparser_send_device_connect(parser_, &v.connect);
            shown_ = true;
        } else if (!on && shown_) {
            usbredirparser_send_device_disconnect(parser_);
            shown_ = false;
            interrupts_ = 0;
            stop_isos(isos_);
        }
    }

    bool endpoint_is(uint8_t ep, int type) const
    {
        return (ep & 0x70) == 0 && eps_.type[ep_index(ep)] == type;
    }

    void carry(request& r)
    {
        std::vector<uint8_t> none;
        auto standard = [&](uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                            std::vector<uint8_t>& data) {
            const std::array<uint8_t, 8> s = {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                                              uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
            return shown_ ? host_.control(s, data) : -1;
        };
        switch (r.kind) {
        case request::reset:
            if (shown_)
                host_.bus_event(usb_host::bus_op::reset);
            return;
        case request::set_config: {
            usb_redir_configuration_status_header a{};
            a.status = uint8_t(redir_status(standard(0x00, 9, r.a, 0, 0, none)));
            a.configuration = r.a;
            // A configuration starts every interface at its setting 0.
            if (a.status == usb_redir_success) {
                alts_.fill(0);
                refresh_endpoints();
            }
            usbredirparser_send_configuration_status(parser_, r.id, &a);
            return;
        }
        case request::get_config: {
            std::vector<uint8_t> d;
            usb_redir_configuration_status_header a{};
            a.status = uint8_t(redir_status(standard(0x80, 8, 0, 0, 1, d)));
            a.configuration = d.size() == 1 ? d[0] : 0;
            usbredirparser_send_configuration_status(parser_, r.id, &a);
            return;
        }
        case request::set_alt: {
            usb_redir_alt_setting_status_header a{};
            a.status = uint8_t(redir_status(standard(0x01, 11, r.b, r.a, 0, none)));
            a.interface = r.a;
            a.alt = r.b;
            // The endpoints of the setting chosen, before its status: the guest's transfers on them
            // follow at once (an isochronous endpoint of a streaming setting, say).
            if (a.status == usb_redir_success && r.a < alts_.size()) {
                alts_[r.a] = r.b;
                refresh_endpoints();
            }
            usbredirparser_send_alt_setting_status(parser_, r.id, &a);
            return;
        }
        case request::get_alt: {
            std::vector<uint8_t> d;
            usb_redir_alt_setting_status_header a{};
            a.status = uint8_t(redir_status(standard(0x81, 10, 0, r.a, 1, d)));
            a.interface = r.a;
            a.alt = d.size() == 1 ? d[0] : 0;
            usbredirparser_send_alt_setting_status(parser_, r.id, &a);
            return;
        }
        case request::control: return carry_control(r);
        case request::bulk: return carry_bulk(r);
        case request::interrupt_start:
        case request::interrupt_stop: {
            usb_redir_interrupt_receiving_status_header a{};
            a.endpoint = r.a;
            a.status = usb_redir_success;
            if (!endpoint_is(r.a, usb_redir_type_interrupt) || !(r.a & 0x80))
                a.status = usb_redir_inval;
            else if (r.kind == request::interrupt_start)
                interrupts_ |= 1u << (r.a & 0x0f);
            else
                interrupts_ &= ~(1u << (r.a & 0x0f));
            usbredirparser_send_interrupt_receiving_status(parser_, r.id, &a);
            return;
        }
        case request::iso_start:
        case request::iso_stop: {
            // Isochronous IN streams only: the camera's functions send on them, none receives.
            usb_redir_iso_stream_status_header a{};
            a.status = usb_redir_success;
            a.endpoint = r.a;
            if (r.kind == request::iso_stop) {
                // What the host received before the stop is the guest's, and comes before its status.
                poll_isos();
                stop_isos(1u << (r.a & 0x0f));
            } else if (!endpoint_is(r.a, usb_redir_type_iso) || !(r.a & 0x80)) {
                a.status = usb_redir_inval;
            } else {
                host_.iso_stream_start(r.a, iso_keep(eps_.interval[ep_index(r.a)]));
                isos_ |= 1u << (r.a & 0x0f);
            }
            usbredirparser_send_iso_stream_status(parser_, r.id, &a);
            return;
        }
        case request::refuse_streams: {
            usb_redir_bulk_streams_status_header a{};
            a.endpoints = r.endpoints;
            a.status = usb_redir_inval;
            usbredirparser_send_bulk_streams_status(parser_, r.id, &a);
            return;
        }
        case request::hello: return;
        }
    }

    void answer_data(const request& r, int status, std::vector<uint8_t> data)
    {
        if (r.kind == request::control) {
            usb_redir_control_packet_header a = r.control_head;
            a.status = uint8_t(status);
            if (a.requesttype & 0x80)
                a.length = uint16_t(data.size());
            else if (status != usb_redir_success)
                a.length = 0;
            usbredirparser_send_control_packet(parser_, r.id, &a, data.empty() ? nullptr : data.data(), int(data.size()));
            return;
        }
        usb_redir_bulk_packet_header a = r.bulk_head;
        a.status = uint8_t(status);
        if (a.endpoint & 0x80 || status != usb_redir_success) {
            a.length = uint16_t(data.size());
            a.length_high = uint16_t(data.size() >> 16);
        }
        usbredirparser_send_bulk_packet(parser_, r.id, &a, data.empty() ? nullptr : data.data(), int(data.size()));
    }

    void carry_control(request& r)
    {
        const usb_redir_control_packet_header& h = r.control_head;
        const bool in = h.endpoint & 0x80;
        // A control transfer goes to endpoint 0 only, its direction that of its request type, and
        // its data as long as it says.
        if ((h.endpoint & 0x7f) != 0 || in != bool(h.requesttype & 0x80) || (in ? !r.data.empty() : r.data.size() != h.length))
            return answer_data(r, usb_redir_inval, {});
        if (!shown_)
            return answer_data(r, usb_redir_ioerror, {});
        const std::array<uint8_t, 8> s = {h.requesttype, h.request, uint8_t(h.value), uint8_t(h.value >> 8),
                                          uint8_t(h.index), uint8_t(h.index >> 8), uint8_t(h.length),
                                          uint8_t(h.length >> 8)};
        std::vector<uint8_t> data = r.data;
        const int rc = host_.control(s, data);
        answer_data(r, redir_status(rc), in && rc >= 0 ? std::move(data) : std::vector<uint8_t>{});
    }

    void carry_bulk(request& r)
    {
        const usb_redir_bulk_packet_header& h = r.bulk_head;
        const bool in = h.endpoint & 0x80;
        const uint32_t length = uint32_t(h.length) | uint32_t(h.length_high) << 16;
        if (!endpoint_is(h.endpoint, usb_redir_type_bulk) || h.stream_id != 0 ||
            (in ? !r.data.empty() || length > USB_REDIR_BULK_MAX : r.data.size() != length))
            return answer_data(r, usb_redir_inval, {});
        if (!shown_)
            return answer_data(r, usb_redir_ioerror, {});
        if (in) {
            std::vector<uint8_t> data;
            const int rc = host_.bulk_in(h.endpoint, data, length);
            return answer_data(r, redir_status(rc), rc >= 0 ? std::move(data) : std::vector<uint8_t>{});
        }
        // A zero-length packet comes as a packet of its own.
        answer_data(r, redir_status(host_.bulk_out(h.endpoint, r.data, r.data.empty())), {});
    }

    void poll_interrupts()
    {
        for (unsigned n = 1; n < 16 && shown_; ++n) {
            if (!(interrupts_ & (1u << n)))
                continue;
            const uint8_t ep = uint8_t(0x80 | n);
            std::vector<uint8_t> data;
            const int rc = host_.bulk_in(ep, data, eps_.max_packet_size[ep_index(ep)], INTERRUPT_POLL);
            if (rc == -2)
                continue; // nothing this time
            usb_redir_interrupt_packet_header a{};
            a.endpoint = ep;
            a.status = uint8_t(redir_status(rc));
            a.length = uint16_t(rc >= 0 ? data.size() : 0);
            usbredirparser_send_interrupt_packet(parser_, 0, &a, rc >= 0 && !data.empty() ? data.data() : nullptr,
                                                 a.length);
        }
    }

    // The endpoints are now those of the settings in alts_: the guest is told, and a stream on an
    // endpoint that is no longer isochronous ends.
    void refresh_endpoints()
    {
        device_view v;
        if (!describe(info_, alts_, v))
            return;
        const usb_redir_ep_info_header was = eps_;
        eps_ = v.eps;
        uint32_t gone = 0;
        for (unsigned n = 1; n < 16; ++n) {
            const uint8_t ep = uint8_t(0x80 | n);
            const unsigned k = ep_index(ep);
            if (!endpoint_is(ep, usb_redir_type_iso))
                gone |= isos_ & (1u << n);
            else if ((isos_ & (1u << n)) &&
                     (eps_.max_packet_size[k] != was.max_packet_size[k] || eps_.interval[k] != was.interval[k]))
                host_.iso_stream_start(ep, iso_keep(eps_.interval[k])); // on at the new setting's size and pace
        }
        stop_isos(gone);
        usbredirparser_send_ep_info(parser_, &eps_);
    }

    // Each isochronous IN stream the guest started: what the device sent since the last look, a
    // packet each. A device that fails the stream (gone, or a packet longer than its endpoint's
    // size) ends it with an error status.
    void poll_isos()
    {
        for (unsigned n = 1; n < 16 && shown_; ++n) {
            if (!(isos_ & (1u << n)))
                continue;
            const uint8_t ep = uint8_t(0x80 | n);
            std::vector<std::vector<uint8_t>> packets;
            const int rc = host_.iso_stream_take(ep, packets);
            for (std::vector<uint8_t>& d : packets) {
                usb_redir_iso_packet_header a{};
                a.endpoint = ep;
                a.status = usb_redir_success;
                a.length = uint16_t(d.size());
                usbredirparser_send_iso_packet(parser_, 0, &a, d.empty() ? nullptr : d.data(), int(d.size()));
            }
            if (rc < 0) {
                stop_isos(1u << n);
                usb_redir_iso_stream_status_header a{};
                a.status = rc == USB_HOST_STALL ? usb_redir_stall : usb_redir_ioerror;
                a.endpoint = ep;
                usbredirparser_send_iso_stream_status(parser_, 0, &a);
            }
        }
    }

    int listener_;
    uint16_t port_;
    int peer_ = -1;
    usb_host host_;
    wake_pipe wake_;
    std::thread io_;
    std::atomic<bool> stopping_{false}, attached_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<request> jobs_; // guarded by mu_
    bool over_ = false;        // guarded by mu_
    bool drain_ = false;       // the session's requests are all carried out
    usbredirparser* parser_ = nullptr;
    // The worker's own: the device shown to the guest, the alternate settings chosen, its
    // endpoints, the interrupt and isochronous INs received.
    bool shown_ = false;
    usb_device_info info_;
    std::array<uint8_t, 32> alts_{};
    usb_redir_ep_info_header eps_{};
    uint32_t interrupts_ = 0, isos_ = 0;
};

std::unique_ptr<redir_bridge> g_bridge;

} // namespace

bool usb_redir_open(uint16_t port, int hold_seconds, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("--usb-redir: socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // the guest's QEMU runs on this machine
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 1) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        error = "--usb-redir: 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    g_bridge = std::make_unique<redir_bridge>(fd, ntohs(addr.sin_port));
    if (hold_seconds > 0 && !g_bridge->wait_attached(hold_seconds))
        std::fprintf(stderr, "dashcam: --usb-redir: nobody connected to 127.0.0.1:%u in %d s: the camera starts without\n",
                     unsigned(g_bridge->port()), hold_seconds);
    return true;
}

uint16_t usb_redir_port() { return g_bridge ? g_bridge->port() : 0; }

bool usb_redir_attached() { return g_bridge && g_bridge->attached(); }

bool usb_redir_plug()
{
    if (!g_bridge)
        return false;
    g_bridge->plug();
    return true;
}

void usb_redir_close() { g_bridge.reset(); }

void usb_redir_serve(int fd)
{
    redir_bridge bridge(-1, 0);
    bridge.serve_one(fd);
}

} // namespace sim
