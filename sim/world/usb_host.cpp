// The built-in USB host: transfers as chains of transactions on the machine's clock.
#include "sim/world/usb_host.h"

#include <atomic>
#include <chrono>

#include "sim/machine/machine.h"

namespace sim {

namespace {

constexpr sim_time PACKET_GAP = 2 * US;
constexpr int BURST = 16;
constexpr sim_time FRAME = 125 * US;
constexpr auto WALL_LIMIT = std::chrono::seconds(60);

usb_dev_model* device() { return usb_device_connector().device(); }

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::array<uint8_t, 8> setup_packet(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

} // namespace

usb_host::usb_host() = default;

usb_host::~usb_host() { unplug(); }

void usb_host::plug(bool full_speed_only)
{
    plugged_ = true;
    usb_device_connector().plug(this, full_speed_only);
}

void usb_host::unplug()
{
    if (plugged_ && usb_device_connector().host() == this)
        usb_device_connector().plug(nullptr);
    plugged_ = false;
}

void usb_host::connection_changed(bool connected)
{
    {
        std::lock_guard lock(mutex_);
        connected_ = connected;
        cv_.notify_all();
    }
    // A host controller works in (micro)frames: while a device is on the bus, the frame timer
    // starts what host threads queued, whether or not the machine is idle.
    if (connected && !frame_ev_)
        frame_ev_ = clock_in(FRAME, [this] { frame(); });
    if (connected && auto_configure_)
        clock_in(FRAME, [this] { configure_async(); });
}

void usb_host::frame()
{
    frame_ev_ = 0;
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(queued_);
        if (!connected_)
            return;
    }
    for (auto& j : jobs)
        j();
    frame_ev_ = clock_in(FRAME, [this] { frame(); });
}

bool usb_host::connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

int usb_host::wait_connected(int wall_ms)
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(wall_ms), [this] { return connected_; }) ? 0 : -1;
}

void usb_host::run(step_fn step, std::function<void(int)> done)
{
    struct job {
        step_fn step;
        std::function<void(int)> done;
        sim_time deadline;
    };
    auto j = std::make_shared<job>(job{std::move(step), std::move(done), clock_now() + USB_TRANSFER_TIMEOUT});
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [j, tick] {
        // Packets that go through at once follow each other within one event, their gaps added
        // up for the next: the bus's time stays, the clock's work per packet goes.
        int r = j->step();
        int burst = 1;
        while (r == 0 && burst < BURST) {
            r = j->step();
            ++burst;
        }
        if (r == 3) {
            j->done(USB_HOST_STALL);
            *tick = nullptr;
            return;
        }
        if (r == 1 || r < 0) {
            j->done(r < 0 ? -1 : 0);
            *tick = nullptr; // breaks the cycle
            return;
        }
        if (r == 2 && clock_now() >= j->deadline) {
            j->done(-2); // the device never answered
            *tick = nullptr;
            return;
        }
        if (r == 0)
            j->deadline = clock_now() + USB_TRANSFER_TIMEOUT;
        clock_in(r == 2 ? USB_NAK_RETRY : PACKET_GAP * burst, [tick] {
            if (*tick)
                (*tick)();
        });
    };
    (*tick)();
}

int usb_host::run_blocking(step_fn step)
{
    struct result {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int rc = -1;
    };
    auto res = std::make_shared<result>();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto start = [this, step = std::move(step), res, taken]() mutable {
        if (taken->exchange(true))
            return; // the other way in was first
        run(std::move(step), [res](int rc) {
            std::lock_guard lock(res->m);
            res->rc = rc;
            res->done = true;
            res->cv.notify_all();
        });
    };
    // A busy machine takes it at the next frame, an idle one at once.
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(start);
    }
    machine_post(start);
    std::unique_lock lock(res->m);
    if (!res->cv.wait_for(lock, WALL_LIMIT, [&] { return res->done; }))
        return -3; // the machine stopped under the transfer
    return res->rc;
}

usb_host::step_fn usb_host::control_step(std::array<uint8_t, 8> pkt, std::shared_ptr<std::vector<uint8_t>> data) const
{
    const bool to_host = pkt[0] & 0x80;
    const size_t length = le16(&pkt[6]);
    if (to_host)
        data->clear();
    else
        data->resize(std::min(data->size(), length));
    enum { SETUP, DATA, STATUS } phase = SETUP;
    size_t off = 0;
    const size_t mps = ep0_mps_;
    std::vector<uint8_t> got;
    return [=]() mutable -> int {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        usb_handshake h = usb_handshake::error;
        switch (phase) {
        case SETUP:
            h = dev->setup(pkt);
            if (h == usb_handshake::ack)
                phase = length ? DATA : STATUS;
            break;
        case DATA:
            if (to_host) {
                h = dev->in(0, got);
                if (h == usb_handshake::ack && data->size() + got.size() > length)
                    return -1; // babble: more than the setup packet asked for
                if (h == usb_handshake::ack) {
                    data->insert(data->end(), got.begin(), got.end());
                    if (got.size() < mps || data->size() >= length)
                        phase = STATUS;
                }
            } else {
                const size_t n = std::min(mps, data->size() - off);
                h = dev->out(0, std::span<const uint8_t>(*data).subspan(off, n));
                if (h == usb_handshake::ack) {
                    off += n;
                    if (off >= data->size())
                        phase = STATUS;
                }
            }
            break;
        case STATUS:
            if (to_host) {
                h = dev->out(0, {});
            } else {
                h = dev->in(0, got);
                if (h == usb_handshake::ack && !got.empty())
                    return -1;
            }
            if (h == usb_handshake::ack)
                return 1;
            break;
        }
        if (h == usb_handshake::nak)
            return 2;
        if (h == usb_handshake::stall)
            return 3;
        return h == usb_handshake::ack ? 0 : -1;
    };
}

int usb_host::control(std::span<const uint8_t, 8> setup, std::vector<uint8_t>& data)
{
    std::array<uint8_t, 8> pkt;
    std::copy(setup.begin(), setup.end(), pkt.begin());
    auto d = std::make_shared<std::vector<uint8_t>>(data);
    const int rc = run_blocking(control_step(pkt, d));
    data = *d;
    return rc;
}

void usb_host::set_auto_configure(bool on) { auto_configure_ = on; }

// What a PC's USB stack does with a device that appears: a bus reset, an address, configuration
// 1, each after the last (machine context).
void usb_host::configure_async()
{
    auto none = std::make_shared<std::vector<uint8_t>>();
    run(
        [] {
            usb_dev_model* dev = device();
            if (!dev || !dev->connected())
                return -1;
            dev->bus_reset();
            return 1;
        },
        [this, none](int rc) {
            if (rc < 0)
                return;
            run(control_step(setup_packet(0x00, 5, 1, 0, 0), none), [this, none](int rc2) {
                if (rc2 >= 0)
                    run(control_step(setup_packet(0x00, 9, 1, 0, 0), none), [](int) {});
            });
        });
}

int usb_host::bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zlp)
{
    const size_t mps = mps_[ep & 0xf] ? mps_[ep & 0xf] : 64;
    size_t off = 0;
    bool zlp_owed = zlp && (data.empty() || data.size() % mps == 0);
    return run_blocking([=]() mutable -> int {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        if (off >= data.size() && !zlp_owed)
            return 1;
        const size_t n = std::min(mps, data.size() - off);
        const usb_handshake h = dev->out(ep & 0xf, data.subspan(off, n));
        if (h == usb_handshake::nak)
            return 2;
        if (h == usb_handshake::stall)
            return 3;
        if (h != usb_handshake::ack)
            return -1;
        if (n == 0)
            zlp_owed = false;
        off += n;
        return off >= data.size() && !zlp_owed ? 1 : 0;
    });
}

int usb_host::bulk_in(uint8_t ep, std::vector<uint8_t>& data, size_t max)
{
    const size_t mps = mps_[16 + (ep & 0xf)] ? mps_[16 + (ep & 0xf)] : 64;
    data.clear();
    std::vector<uint8_t> got;
    return run_blocking([&, got]() mutable -> int {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        const usb_handshake h = dev->in(ep & 0xf, got);
        if (h == usb_handshake::nak)
            return 2;
        if (h == usb_handshake::stall)
            return 3;
        if (h != usb_handshake::ack || data.size() + got.size() > max)
            return -1; // an error, or more than the host asked for
        data.insert(data.end(), got.begin(), got.end());
        return got.size() < mps || data.size() == max ? 1 : 0;
    });
}

int usb_host::bus_event(bus_op op)
{
    return run_blocking([op] {
        usb_dev_model* dev = device();
        if (!dev || !dev->connected())
            return -1;
        switch (op) {
        case bus_op::reset: dev->bus_reset(); break;
        case bus_op::suspend: dev->suspend(); break;
        case bus_op::resume: dev->resume(); break;
        }
        return 1;
    });
}

int usb_host::at_machine(std::function<void()> fn)
{
    return run_blocking([fn = std::move(fn)] {
        fn();
        return 1;
    });
}

int usb_host::clear_halt(uint8_t ep)
{
    std::vector<uint8_t> none;
    return control(setup_packet(0x02, 1, 0, ep, 0), none);
}

int usb_host::enumerate(usb_device_info& info)
{
    info = {};
    int rc = run_blocking([] {
        usb_dev_model* dev = device();
        if (!dev || !dev->connected())
            return -1;
        dev->bus_reset();
        return 1;
    });
    if (rc < 0)
        return rc;
    ep0_mps_ = 64;
    std::vector<uint8_t> d;
    auto get = [&](uint16_t value, uint16_t length) {
        const auto s = setup_packet(0x80, 6, value, 0, length);
        return control(s, d);
    };
    if (get(0x0100, 64) < 0 || d.size() < 8)
        return -1;
    ep0_mps_ = d[7] ? d[7] : 64;
    std::vector<uint8_t> none;
    if (control(setup_packet(0x00, 5, 1, 0, 0), none) < 0)
        return -1;
    if (get(0x0100, 18) < 0 || d.size() != 18)
        return -1;
    info.device = d;
    if (get(0x0200, 9) < 0 || d.size() != 9)
        return -1;
    const uint16_t total = le16(&d[2]);
    if (get(0x0200, total) < 0 || d.size() != total)
        return -1;
    info.config = d;
    // The endpoints of the configuration, bounded by the descriptor's own lengths.
    for (size_t i = 0; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
        if (d[i + 1] == 5 && d[i] >= 7 && i + 7 <= d.size() && (d[i + 3] & 3) == 2) {
            const uint8_t addr = d[i + 2];
            const uint16_t mps = le16(&d[i + 4]);
            mps_[(addr & 0x80 ? 16 : 0) + (addr & 0xf)] = mps;
            if (addr & 0x80) {
                info.bulk_in = info.bulk_in ? info.bulk_in : addr;
                info.bulk_in_mps = info.bulk_in_mps ? info.bulk_in_mps : mps;
            } else {
                info.bulk_out = info.bulk_out ? info.bulk_out : addr;
                info.bulk_out_mps = info.bulk_out_mps ? info.bulk_out_mps : mps;
            }
        }
    }
    if (control(setup_packet(0x00, 9, 1, 0, 0), none) < 0)
        return -1;
    rc = run_blocking([&info] {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        info.high_speed = dev->high_speed();
        return 1;
    });
    return rc;
}

} // namespace sim
