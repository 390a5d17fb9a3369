// The machine's built-in USB host: a host controller and the enumeration a PC's USB stack does,
// on the camera's USB socket (sim/soc/usb_dev.h). Later USB work builds its class drivers (mass
// storage, video, still image) and its bridges on the transfers here.
//
// The host runs in the machine's context: each transaction is one call into the device model, a
// NAKed one is tried again NAK_RETRY later in simulated time, and a transfer that gets nowhere for
// its time-out fails. The blocking calls are for host threads (tests, the printer, the socket
// bridge of the PC tools): they hand the transfer to the machine and wait for its end.
//
// A host in step with the machine (set_in_step) runs its thread as a peer on the machine's clock:
// when a transfer ends, the thread's next steps are the machine's next event. The machine waits
// in that event while the thread works, and goes on with the transfer the thread hands it next
// (or with nothing once the thread is done). Before the thread's first transfer, and while it
// waits for the device, it holds the clock instead (machine_peer_hold). So a peer's answers come
// at the same simulated times, in the same order with the camera's work, however fast or busy the
// host. A thread in step waits for the machine only through this host's calls (until() for a
// condition). The bridge to the PC tools stays apart: a program outside cannot stop the camera.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/usb_dev.h"

namespace sim {

inline constexpr sim_time USB_NAK_RETRY = 20 * US;
inline constexpr sim_time USB_TRANSFER_TIMEOUT = 5 * SEC;
// How long a device is on the bus before enumeration resets it (USB 2.0's attach debounce).
inline constexpr sim_time USB_ATTACH_DEBOUNCE = 100 * MS;
// How long the host leaves a device after a reset before its first request (reset recovery).
inline constexpr sim_time USB_RESET_RECOVERY = 10 * MS;
// How long the host leaves a device after it resumed the bus (resume recovery).
inline constexpr sim_time USB_RESUME_RECOVERY = 10 * MS;
// A transfer the device answered with STALL.
inline constexpr int USB_HOST_STALL = -4;

// What enumeration learnt of the device.
struct usb_device_info {
    std::vector<uint8_t> device;  // the device descriptor
    std::vector<uint8_t> config;  // the whole configuration descriptor
    bool high_speed = false;
    // The bulk endpoints of the first interface (0 when none) and their packet sizes.
    uint8_t bulk_out = 0, bulk_in = 0;
    uint16_t bulk_out_mps = 0, bulk_in_mps = 0;
};

class usb_host final : public usb_host_port {
public:
    usb_host();
    ~usb_host() override;
    usb_host(const usb_host&) = delete;
    usb_host& operator=(const usb_host&) = delete;

    // Into the camera's socket / out of it.
    void plug(bool full_speed_only = false);
    void unplug();
    // Unplugs and stops the host's frame timer (machine context): nothing of it is left on the
    // machine's clock.
    void detach();

    // ---- blocking calls from a host thread; < 0 on failure ----
    // Waits (in wall time) until the device shows on the bus.
    int wait_connected(int wall_ms);
    // Bus reset, descriptors, address 1, configuration 1.
    int enumerate(usb_device_info& info);
    // The descriptors of the device as it stands (addressed and configured by someone else, such
    // as auto-configuration), its bulk endpoints learnt: no reset, no new address.
    int describe(usb_device_info& info);
    // A control transfer: data is sent (host to device) or filled up to wLength (device to host).
    int control(std::span<const uint8_t, 8> setup, std::vector<uint8_t>& data);
    // Bulk OUT in packets of the endpoint's size; a transfer that is a multiple of it ends with a
    // zero-length packet when zlp is set.
    int bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zlp);
    // Bulk IN until a short packet or max bytes; with within, < 0 when nothing came in that much
    // simulated time (an interrupt endpoint polled for an event that may not come).
    int bulk_in(uint8_t ep, std::vector<uint8_t>& data, size_t max, sim_time within = 0);
    // Isochronous IN, one transaction a service interval (2^(bInterval-1) (micro)frames, as a host
    // controller schedules the endpoint of the setting chosen): each
    // packet the device sends is an entry (a frame it has nothing for adds none), until count
    // packets or frames service intervals; < 0 for a packet longer than the endpoint's size in the setting
    // chosen, or a device that stops answering.
    int iso_in(uint8_t ep, std::vector<std::vector<uint8_t>>& packets, size_t count, size_t frames);
    // A standing isochronous IN stream, as a host controller runs the transfers a driver keeps
    // queued: one transaction a service interval on the machine's clock, whatever the calling
    // thread does meanwhile, each packet kept until the thread takes it. A thread that turns each
    // batch around through iso_in leaves the frames in between unasked, and the busier the host,
    // the more of them. At most keep packets wait; while that many do, the (micro)frames send no
    // token and the device keeps its data. One stream an endpoint; a new start replaces the last.
    void iso_stream_start(uint8_t ep, size_t keep);
    // Appends the packets come since the last take. 0 while the stream runs (or has packets left);
    // once it has ended and given them all: USB_HOST_STALL, or -1 for a packet longer than the
    // endpoint's size or a device gone; -2 for an endpoint without a stream.
    int iso_stream_take(uint8_t ep, std::vector<std::vector<uint8_t>>& packets);
    // Ends the stream: no transaction follows the machine's next look, what was not taken goes.
    void iso_stream_stop(uint8_t ep);

    // Bus signalling: a reset (the device is at address 0 again), suspend, resume.
    enum class bus_op { reset, suspend, resume };
    int bus_event(bus_op op);
    // CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint address.
    int clear_halt(uint8_t ep);
    // When on, a device that appears is reset, addressed and configured at once, as a PC's USB
    // stack does (the world's "usb plug host"); off by default.
    void set_auto_configure(bool on);
    // A PC that is slow to configure: auto-configuration comes this long after each attach
    // instead of at the next frame (0: at once).
    void set_configure_delay(sim_time delay);
    // Runs fn once in the machine's context (a fault to inject between transactions).
    int at_machine(std::function<void()> fn);
    // Waits until cond holds, asked in the machine's context every NAK_RETRY of simulated time;
    // -2 when it does not within the transfer time-out.
    int until(std::function<bool()> cond);

    // In step with the machine's clock, or not (the default). Turned on, the clock is held at
    // once for the thread that drives the host: call it in the machine's context or before the
    // machine runs, then start that thread, which turns it off (from itself) when it is done.
    void set_in_step(bool on);

    void connection_changed(bool connected) override;
    bool connected() const;

    // A transaction step of a transfer (machine context): 1 done, 0 go on now, -1 failed,
    // 2 NAKed (try again later), 4 nothing until the next (micro)frame starts.
    using step_fn = std::function<int()>;
    // Runs steps until done, in the machine's context; ends with the result via done.
    void run(step_fn step, std::function<void(int)> done);

    // A bulk transfer's transaction steps (see run), for transfers().
    step_fn bulk_out_step(uint8_t ep, std::span<const uint8_t> data, bool zlp) const;
    step_fn bulk_in_step(uint8_t ep, std::vector<uint8_t>& data, size_t max, sim_time within = 0) const;
    // Transfers one after another, each begun where the one before ended, as a thread would call
    // them one by one; stops after one that fails (< 0). results gets each transfer's result as
    // the blocking call gives it; returns how many ran. A host in step runs them at the same
    // simulated moments as those calls would, without taking its thread's turn between them.
    size_t transfers(std::span<step_fn> stages, std::span<int> results);

private:
    int run_blocking(step_fn step);
    // The same for work that launch starts on the machine, which calls the function it is given
    // with the result once done.
    int run_blocking_launch(std::function<void(std::function<void(int)>)> launch);
    // In step: the thread's turn given (machine context; woken: what it waited for has come, under
    // mutex_), and ended by handing the machine its next transfer (under mutex_).
    void give_turn(const std::function<void()>& woken);
    bool end_turn(std::function<void()> next);
    void release_clock(); // under mutex_
    step_fn control_step(std::array<uint8_t, 8> pkt, std::shared_ptr<std::vector<uint8_t>> data) const;
    void configure_async();
    // The packet sizes of the endpoints of an interface's alternate setting (iface -1: of every
    // interface).
    void learn_endpoints(int iface, int alt);
    void frame();
    // Runs fn once in the machine's context, soon, without waiting for it: at the next frame of a
    // busy machine, at once on an idle one.
    void post(std::function<void()> fn);
    struct iso_stream; // one standing isochronous IN stream
    static void iso_stream_tick(const std::shared_ptr<iso_stream>& s);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool plugged_ = false;
    uint16_t ep0_mps_ = 64;
    std::deque<std::function<void()>> queued_; // transfers host threads handed over
    event_id frame_ev_ = 0;
    bool detached_ = false; // machine context: detach() ran, the frame timer stays off
    sim_time attached_at_ = 0; // machine context
    uint16_t mps_[32] = {};               // by endpoint address (bit 4 for IN), of the settings chosen
    uint8_t interval_[32] = {};           // bInterval, indexed as mps_
    std::vector<uint8_t> config_;         // the configuration descriptor enumeration read
    std::shared_ptr<iso_stream> streams_[16]; // by IN endpoint number (guarded by mutex_)
    bool auto_configure_ = false;
    sim_time configure_delay_ = 0;
    event_id configure_ev_ = 0; // machine context: the auto-configuration still to come
    // In step (guarded by mutex_): the clock held, the thread's turn (the machine waits), what it
    // handed over at the turn's end, a thread waiting for the device.
    bool in_step_ = false, holding_ = false, turn_ = false, wants_connection_ = false;
    std::function<void()> handed_;
    // The machine run whose stop this host saw (guarded by mutex_; 0: none): a thread's wait on
    // that machine ends at once, as nothing it waits for can come any more.
    uint64_t stopped_run_ = 0;
    bool machine_gone() const; // under mutex_
    // Last, so it is gone before what it wakes.
    machine_stop_waker stop_waker_;
};

} // namespace sim
