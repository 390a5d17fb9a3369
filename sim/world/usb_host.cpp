// The built-in USB host: transfers as chains of transactions on the machine's clock.
#include "sim/world/usb_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"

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

// Shared by the machine's ticks and the thread that takes the packets; the ticks hold it alone,
// so a stream stopped (or a host gone) leaves nothing behind but a tick that ends at once.
struct usb_host::iso_stream {
    uint8_t ep = 0;
    size_t mps = 0, keep = 0;
    sim_time every = 1; // (micro)frames between transactions
    std::mutex mu;
    std::deque<std::vector<uint8_t>> packets; // guarded by mu
    bool on = true;                            // guarded by mu
    int status = 0;                            // guarded by mu: why it ended
    event_id ev = 0;                           // machine context: the next tick
    sim_time next = 0;                         // machine context
    // A stream that may still run keeps a paced machine in its narrow slices.
    iso_stream() { machine_peer_streaming(true); }
    ~iso_stream() { machine_peer_streaming(false); }
    iso_stream(const iso_stream&) = delete;
    iso_stream& operator=(const iso_stream&) = delete;
};

usb_host::usb_host()
    : stop_waker_([this] {
          std::lock_guard lock(mutex_);
          stopped_run_ = machine_run_number();
          cv_.notify_all();
      })
{
}

bool usb_host::machine_gone() const { return stopped_run_ != 0 && stopped_run_ == machine_run_number(); }

// In the machine's context or once it has stopped: the frame timer must not outlive the host.
usb_host::~usb_host() { detach(); }

void usb_host::detach()
{
    detached_ = true;
    unplug();
    if (frame_ev_)
        clock_cancel(frame_ev_);
    frame_ev_ = 0;
    for (std::shared_ptr<iso_stream>& s : streams_) {
        std::shared_ptr<iso_stream> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(s);
        }
        if (!gone)
            continue;
        {
            std::lock_guard lock(gone->mu);
            gone->on = false;
        }
        if (gone->ev)
            clock_cancel(gone->ev);
        gone->ev = 0;
    }
}

void usb_host::plug(bool full_speed_only)
{
    plugged_ = true;
    detached_ = false;
    usb_device_connector().plug(this, full_speed_only);
}

void usb_host::unplug()
{
    if (plugged_ && usb_device_connector().host() == this)
        usb_device_connector().plug(nullptr);
    plugged_ = false;
}

void usb_host::set_in_step(bool on)
{
    std::lock_guard lock(mutex_);
    if (on && !in_step_) {
        in_step_ = holding_ = true;
        machine_peer_hold();
        return;
    }
    if (!on && in_step_) {
        end_turn(nullptr);
        release_clock();
        in_step_ = false;
    }
}

void usb_host::release_clock()
{
    if (!holding_)
        return;
    holding_ = false;
    machine_peer_release();
}

void usb_host::give_turn(const std::function<void()>& woken)
{
    std::function<void()> next;
    {
        std::unique_lock lock(mutex_);
        woken();
        cv_.notify_all();
        if (!in_step_)
            return;
        turn_ = true;
        if (!cv_.wait_for(lock, WALL_LIMIT, [this] { return !turn_; })) {
            machine_message("usb host: its peer kept its turn for %lld s of wall time; the machine goes on",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(WALL_LIMIT).count()));
            turn_ = false;
        }
        next = std::move(handed_);
        handed_ = nullptr;
    }
    if (next)
        next();
}

bool usb_host::end_turn(std::function<void()> next)
{
    if (!turn_)
        return false;
    turn_ = false;
    handed_ = std::move(next);
    cv_.notify_all();
    return true;
}

void usb_host::connection_changed(bool connected)
{
    {
        std::lock_guard lock(mutex_);
        connected_ = connected;
        if (connected)
            attached_at_ = clock_now();
        if (connected && wants_connection_) {
            // The waiting thread goes on as the machine's next event.
            wants_connection_ = false;
            clock_in(0, [this] { give_turn([] {}); });
        }
        cv_.notify_all();
    }
    // A host controller works in (micro)frames: while a device is on the bus, the frame timer
    // starts what host threads queued, whether or not the machine is idle.
    if (connected && !frame_ev_)
        frame_ev_ = clock_in(FRAME, [this] { frame(); });
    // A device that leaves the bus before a slow PC got to it is not configured when it comes back
    // sooner than that.
    if (configure_ev_) {
        clock_cancel(configure_ev_);
        configure_ev_ = 0;
    }
    if (connected && auto_configure_)
        configure_ev_ = clock_in(configure_delay_ ? configure_delay_ : FRAME, [this] {
            configure_ev_ = 0;
            configure_async();
        });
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
    // Every microframe at high speed, every eighth (a 1 ms frame) at full speed.
    if (usb_dev_model* dev = device(); dev && (dev->high_speed() || clock_now() / FRAME % 8 == 0))
        dev->start_of_frame();
    for (auto& j : jobs)
        j();
    // A job may have detached the host (the last thing a bridge asks of it): no frame follows.
    if (detached_)
        return;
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
    if (connected_)
        return 0;
    // In step, the machine goes on until the device comes, and the thread with the turn it gives.
    wants_connection_ = in_step_;
    end_turn(nullptr);
    release_clock();
    const bool came = cv_.wait_for(lock, std::chrono::milliseconds(wall_ms),
                                   [this] { return (connected_ && (!in_step_ || turn_)) || machine_gone(); });
    wants_connection_ = false;
    return came && !machine_gone() ? 0 : -1;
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
        const bool moved = r == 0;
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
        if ((r == 2 || r == 4) && clock_now() >= j->deadline) {
            j->done(-2); // the device never answered
            *tick = nullptr;
            return;
        }
        // A packet that went through before the wait for the next (micro)frame is progress too.
        if (r == 0 || (r == 4 && moved))
            j->deadline = clock_now() + USB_TRANSFER_TIMEOUT;
        const sim_time after = r == 4   ? FRAME - clock_now() % FRAME
                               : r == 2 ? USB_NAK_RETRY
                                        : PACKET_GAP * burst;
        clock_in(after, [tick] {
            if (*tick)
                (*tick)();
        });
    };
    (*tick)();
}

int usb_host::run_blocking(step_fn step)
{
    return run_blocking_launch([this, step = std::move(step)](std::function<void(int)> finish) mutable {
        run(std::move(step), std::move(finish));
    });
}

int usb_host::run_blocking_launch(std::function<void(std::function<void(int)>)> launch)
{
    struct result {
        bool done = false;
        int rc = -1;
    };
    // Guarded by mutex_.
    auto res = std::make_shared<result>();
    std::unique_lock lock(mutex_);
    const bool in_step = in_step_;
    auto finish = [this, res, in_step](int rc) {
        if (in_step) {
            // The thread's next steps are the machine's next event, at this moment of its time.
            clock_in(0, [this, res, rc] {
                give_turn([&] {
                    res->rc = rc;
                    res->done = true;
                });
            });
            return;
        }
        std::lock_guard done_lock(mutex_);
        res->rc = rc;
        res->done = true;
        cv_.notify_all();
    };
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto start = [this, launch = std::move(launch), finish, taken]() mutable {
        if (taken->exchange(true))
            return; // the other way in was first
        {
            std::lock_guard start_lock(mutex_);
            release_clock(); // the machine has the thread's transfer: its time may move
        }
        launch(finish);
    };
    if (!end_turn(start)) {
        // Not the thread's turn: a busy machine takes it at the next frame, an idle one at once.
        queued_.push_back(start);
        lock.unlock();
        machine_post(start);
        lock.lock();
    }
    const auto ended = [&] { return res->done && (!in_step || turn_ || !in_step_); };
    if (!cv_.wait_for(lock, WALL_LIMIT, [&] { return ended() || machine_gone(); }) || !ended()) {
        // The machine stopped under the transfer. One it never took stays untaken: a later
        // machine must not start it on the caller's data, which is gone by then.
        taken->store(true);
        return -3;
    }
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
            // A transfer without a data stage ends with the device's zero-length IN, whichever
            // way its request points (USB 2.0, 8.5.3).
            if (to_host && length) {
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
    // SET_INTERFACE: the endpoints of the interface are now those of the setting chosen.
    if (rc >= 0 && pkt[0] == 0x01 && pkt[1] == 11)
        learn_endpoints(pkt[4], pkt[2]);
    return rc;
}

void usb_host::learn_endpoints(int iface, int alt)
{
    const std::vector<uint8_t>& d = config_;
    int at_iface = -1, at_alt = -1;
    // The descriptors one after another, bounded by their own lengths.
    for (size_t i = 0; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
        if (d[i + 1] == 4 && d[i] >= 9 && i + 9 <= d.size()) {
            at_iface = d[i + 2];
            at_alt = d[i + 3];
        } else if (d[i + 1] == 5 && d[i] >= 7 && i + 7 <= d.size() && at_alt == alt &&
                   (iface < 0 || at_iface == iface)) {
            const uint8_t addr = d[i + 2];
            mps_[(addr & 0x80 ? 16 : 0) + (addr & 0xf)] = uint16_t(le16(&d[i + 4]) & 0x7ff);
            interval_[(addr & 0x80 ? 16 : 0) + (addr & 0xf)] = d[i + 6];
        }
    }
}

int usb_host::iso_in(uint8_t ep, std::vector<std::vector<uint8_t>>& packets, size_t count, size_t frames)
{
    const size_t mps = mps_[16 + (ep & 0xf)];
    // An isochronous endpoint's bInterval is an exponent (1..16); outside it, every (micro)frame.
    const uint8_t b_interval = interval_[16 + (ep & 0xf)];
    const sim_time every = b_interval >= 1 && b_interval <= 16 ? sim_time(1) << (b_interval - 1) : 1;
    packets.clear();
    sim_time next = 0;
    size_t frames_seen = 0;
    return run_blocking([&, mps, every]() mutable -> int {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        // Transactions at the (micro)frames' starts: the step sleeps until the next one.
        const sim_time frame = (dev->high_speed() ? FRAME : 8 * FRAME) * every;
        if (!next)
            next = (clock_now() + frame - 1) / frame * frame;
        if (clock_now() < next)
            return 4;
        // One transaction a (micro)frame: what the device has ready then, or nothing.
        std::vector<uint8_t> got;
        const usb_handshake h = dev->in(ep & 0xf, got);
        next += frame;
        ++frames_seen;
        if (h == usb_handshake::stall)
            return 3;
        if (h == usb_handshake::ack) {
            if (got.size() > mps)
                return -1; // longer than the endpoint's packet size
            packets.push_back(std::move(got));
        } else if (h != usb_handshake::nak) {
            return -1;
        }
        if (packets.size() >= count || frames_seen >= frames)
            return 1;
        return h == usb_handshake::ack ? 0 : 4;
    });
}

void usb_host::iso_stream_tick(const std::shared_ptr<iso_stream>& s)
{
    s->ev = 0;
    size_t waiting;
    {
        std::lock_guard lock(s->mu);
        if (!s->on)
            return;
        waiting = s->packets.size();
    }
    usb_dev_model* dev = device();
    const auto end = [&](int status) {
        std::lock_guard lock(s->mu);
        s->on = false;
        s->status = status;
    };
    if (!dev)
        return end(-1);
    const sim_time frame = (dev->high_speed() ? FRAME : 8 * FRAME) * s->every;
    if (!s->next)
        s->next = (clock_now() + frame - 1) / frame * frame;
    if (clock_now() >= s->next) {
        s->next += frame;
        // A taker that fell this far behind gets no more until it catches up: no token goes.
        if (waiting < s->keep) {
            std::vector<uint8_t> got;
            const usb_handshake h = dev->in(s->ep & 0xf, got);
            if (h == usb_handshake::stall)
                return end(USB_HOST_STALL);
            if ((h == usb_handshake::ack && got.size() > s->mps) || (h != usb_handshake::ack && h != usb_handshake::nak))
                return end(-1);
            if (h == usb_handshake::ack) {
                std::lock_guard lock(s->mu);
                s->packets.push_back(std::move(got));
            }
        }
    }
    s->ev = clock_in(s->next - clock_now(), [s] { iso_stream_tick(s); });
}

void usb_host::iso_stream_start(uint8_t ep, size_t keep)
{
    auto s = std::make_shared<iso_stream>();
    s->ep = ep;
    s->mps = mps_[16 + (ep & 0xf)];
    s->keep = std::max<size_t>(keep, 1);
    const uint8_t b_interval = interval_[16 + (ep & 0xf)];
    s->every = b_interval >= 1 && b_interval <= 16 ? sim_time(1) << (b_interval - 1) : 1;
    iso_stream_stop(ep);
    {
        std::lock_guard lock(mutex_);
        streams_[ep & 0xf] = s;
    }
    post([s] { iso_stream_tick(s); });
}

int usb_host::iso_stream_take(uint8_t ep, std::vector<std::vector<uint8_t>>& packets)
{
    std::shared_ptr<iso_stream> s;
    {
        std::lock_guard lock(mutex_);
        s = streams_[ep & 0xf];
    }
    if (!s)
        return -2;
    std::lock_guard lock(s->mu);
    for (auto& p : s->packets)
        packets.push_back(std::move(p));
    s->packets.clear();
    return s->on ? 0 : s->status;
}

void usb_host::iso_stream_stop(uint8_t ep)
{
    std::shared_ptr<iso_stream> s;
    {
        std::lock_guard lock(mutex_);
        s.swap(streams_[ep & 0xf]);
    }
    if (!s)
        return;
    std::lock_guard lock(s->mu);
    s->on = false;
    s->packets.clear();
}

void usb_host::post(std::function<void()> fn)
{
    // Whichever way in comes first runs it.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto once = [fn = std::move(fn), taken] {
        if (!taken->exchange(true))
            fn();
    };
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(once);
    }
    machine_post(once);
}

void usb_host::set_auto_configure(bool on) { auto_configure_ = on; }

void usb_host::set_configure_delay(sim_time delay) { configure_delay_ = delay; }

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

usb_host::step_fn usb_host::bulk_out_step(uint8_t ep, std::span<const uint8_t> data, bool zlp) const
{
    const size_t mps = mps_[ep & 0xf] ? mps_[ep & 0xf] : 64;
    size_t off = 0;
    bool zlp_owed = zlp && (data.empty() || data.size() % mps == 0);
    return [=]() mutable -> int {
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
    };
}

int usb_host::bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zlp)
{
    return run_blocking(bulk_out_step(ep, data, zlp));
}

usb_host::step_fn usb_host::bulk_in_step(uint8_t ep, std::vector<uint8_t>& data, size_t max, sim_time within) const
{
    const size_t mps = mps_[16 + (ep & 0xf)] ? mps_[16 + (ep & 0xf)] : 64;
    std::vector<uint8_t> got;
    sim_time give_up = 0;
    bool started = false;
    return [&data, ep, max, within, mps, got, give_up, started]() mutable -> int {
        if (!started) {
            started = true;
            data.clear();
        }
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        if (within && !give_up)
            give_up = clock_now() + within;
        const usb_handshake h = dev->in(ep & 0xf, got);
        if (h == usb_handshake::nak && give_up && clock_now() >= give_up && data.empty())
            return -2; // nothing came within the time asked
        if (h == usb_handshake::nak)
            return 2;
        if (h == usb_handshake::stall)
            return 3;
        if (h != usb_handshake::ack || data.size() + got.size() > max)
            return -1; // an error, or more than the host asked for
        data.insert(data.end(), got.begin(), got.end());
        return got.size() < mps || data.size() == max ? 1 : 0;
    };
}

int usb_host::bulk_in(uint8_t ep, std::vector<uint8_t>& data, size_t max, sim_time within)
{
    data.clear();
    return run_blocking(bulk_in_step(ep, data, max, within));
}

size_t usb_host::transfers(std::span<step_fn> stages, std::span<int> results)
{
    const size_t n = std::min(stages.size(), results.size());
    const auto ends_chain = [](int rc) { return rc < 0; };
    bool in_step = false;
    {
        std::lock_guard lock(mutex_);
        in_step = in_step_;
    }
    if (!in_step) {
        // Each transfer handed over as the thread's own, as the blocking calls do.
        for (size_t i = 0; i < n; ++i) {
            results[i] = run_blocking(std::move(stages[i]));
            if (ends_chain(results[i]))
                return i + 1;
        }
        return n;
    }
    // In step, a thread's next transfer starts as the machine's next event at the moment the last
    // ended (see run_blocking): the machine starts it so itself, with no turn of the thread between.
    size_t ran = 0;
    const int rc = run_blocking_launch([this, stages, results, n, &ran, ends_chain](std::function<void(int)> finish) {
        auto next = std::make_shared<std::function<void(size_t)>>();
        *next = [this, stages, results, n, &ran, ends_chain, finish, next](size_t i) {
            run(std::move(stages[i]), [this, results, n, &ran, ends_chain, finish, next, i](int rc) {
                results[i] = rc;
                ran = i + 1;
                if (ends_chain(rc) || i + 1 == n) {
                    *next = nullptr; // breaks the cycle
                    finish(0);
                    return;
                }
                clock_in(0, [next, i] {
                    if (*next)
                        (*next)(i + 1);
                });
            });
        };
        (*next)(0);
    });
    if (rc < 0 && ran == 0 && n) {
        results[0] = rc; // the machine stopped under the transfers
        return 1;
    }
    return ran;
}

int usb_host::bus_event(bus_op op)
{
    sim_time signalled_at = 0;
    return run_blocking([op, &signalled_at] {
        // The device recovers from a reset or a resume before the host goes on: without the
        // wait, a reset right behind a resume could reach the device before the resume's first
        // start of frame, and the device would never see itself woken.
        if (signalled_at)
            return clock_now() < signalled_at + (op == bus_op::reset ? USB_RESET_RECOVERY : USB_RESUME_RECOVERY) ? 2 : 1;
        usb_dev_model* dev = device();
        if (!dev || !dev->connected())
            return -1;
        switch (op) {
        case bus_op::reset: dev->bus_reset(); break;
        case bus_op::suspend: dev->suspend(); return 1;
        case bus_op::resume: dev->resume(); break;
        }
        signalled_at = clock_now();
        return 2;
    });
}

int usb_host::at_machine(std::function<void()> fn)
{
    return run_blocking([fn = std::move(fn)] {
        fn();
        return 1;
    });
}

int usb_host::until(std::function<bool()> cond)
{
    return run_blocking([cond = std::move(cond)] { return cond() ? 1 : 2; });
}

int usb_host::clear_halt(uint8_t ep)
{
    std::vector<uint8_t> none;
    return control(setup_packet(0x02, 1, 0, ep, 0), none);
}

int usb_host::enumerate(usb_device_info& info)
{
    info = {};
    // As a PC's hub does, the reset follows the attach once it has settled, and the first request
    // the reset once the device has recovered from it.
    sim_time reset_at = 0;
    int rc = run_blocking([this, &reset_at] {
        usb_dev_model* dev = device();
        if (!dev || !dev->connected())
            return -1;
        if (clock_now() < attached_at_ + USB_ATTACH_DEBOUNCE)
            return 2;
        if (!reset_at) {
            dev->bus_reset();
            reset_at = clock_now();
        }
        return clock_now() < reset_at + USB_RESET_RECOVERY ? 2 : 1;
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
    rc = describe(info);
    if (rc < 0)
        return -1;
    if (control(setup_packet(0x00, 9, 1, 0, 0), none) < 0)
        return -1;
    return rc;
}

int usb_host::describe(usb_device_info& info)
{
    info = {};
    std::vector<uint8_t> d;
    auto get = [&](uint16_t value, uint16_t length) {
        const auto s = setup_packet(0x80, 6, value, 0, length);
        return control(s, d);
    };
    if (get(0x0100, 18) < 0 || d.size() != 18)
        return -1;
    info.device = d;
    if (get(0x0200, 9) < 0 || d.size() != 9)
        return -1;
    const uint16_t total = le16(&d[2]);
    if (get(0x0200, total) < 0 || d.size() != total)
        return -1;
    info.config = d;
    config_ = d;
    // Every interface starts at its alternate setting 0: its endpoints' packet sizes are those.
    std::fill(std::begin(mps_), std::end(mps_), 0);
    std::fill(std::begin(interval_), std::end(interval_), 0);
    learn_endpoints(-1, 0);
    // The first bulk pair of alternate setting 0, bounded by the descriptors' own lengths.
    int alt = -1;
    for (size_t i = 0; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
        if (d[i + 1] == 4 && d[i] >= 9 && i + 9 <= d.size())
            alt = d[i + 3];
        if (d[i + 1] == 5 && d[i] >= 7 && i + 7 <= d.size() && (d[i + 3] & 3) == 2 && alt == 0) {
            const uint8_t addr = d[i + 2];
            const uint16_t mps = uint16_t(le16(&d[i + 4]) & 0x7ff);
            if (addr & 0x80) {
                info.bulk_in = info.bulk_in ? info.bulk_in : addr;
                info.bulk_in_mps = info.bulk_in_mps ? info.bulk_in_mps : mps;
            } else {
                info.bulk_out = info.bulk_out ? info.bulk_out : addr;
                info.bulk_out_mps = info.bulk_out_mps ? info.bulk_out_mps : mps;
            }
        }
    }
    return run_blocking([&info] {
        usb_dev_model* dev = device();
        if (!dev)
            return -1;
        info.high_speed = dev->high_speed();
        return 1;
    });
}

} // namespace sim
