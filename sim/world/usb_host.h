// The machine's built-in USB host: a host controller and the enumeration a PC's USB stack does,
// on the camera's USB socket (sim/soc/usb_dev.h). Later USB work builds its class drivers (mass
// storage, video, still image) and its bridges on the transfers here.
//
// The host runs in the machine's context: each transaction is one call into the device model, a
// NAKed one is tried again NAK_RETRY later in simulated time, and a transfer that gets nowhere for
// its time-out fails. The blocking calls are for host threads (tests, the socket bridge of the PC
// tools): they hand the transfer to the machine and wait for its end.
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
#include "sim/soc/usb_dev.h"

namespace sim {

inline constexpr sim_time USB_NAK_RETRY = 20 * US;
inline constexpr sim_time USB_TRANSFER_TIMEOUT = 5 * SEC;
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

    // ---- blocking calls from a host thread; < 0 on failure ----
    // Waits (in wall time) until the device shows on the bus.
    int wait_connected(int wall_ms);
    // Bus reset, descriptors, address 1, configuration 1.
    int enumerate(usb_device_info& info);
    // A control transfer: data is sent (host to device) or filled up to wLength (device to host).
    int control(std::span<const uint8_t, 8> setup, std::vector<uint8_t>& data);
    // Bulk OUT in packets of the endpoint's size; a transfer that is a multiple of it ends with a
    // zero-length packet when zlp is set.
    int bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zlp);
    // Bulk IN until a short packet or max bytes.
    int bulk_in(uint8_t ep, std::vector<uint8_t>& data, size_t max);

    // Bus signalling: a reset (the device is at address 0 again), suspend, resume.
    enum class bus_op { reset, suspend, resume };
    int bus_event(bus_op op);
    // CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint address.
    int clear_halt(uint8_t ep);
    // When on, a device that appears is reset, addressed and configured at once, as a PC's USB
    // stack does (the world's "usb plug host"); off by default.
    void set_auto_configure(bool on);
    // Runs fn once in the machine's context (a fault to inject between transactions).
    int at_machine(std::function<void()> fn);

    void connection_changed(bool connected) override;
    bool connected() const;

    // A transaction step of a transfer (machine context): 1 done, 0 go on now, -1 failed,
    // 2 NAKed (try again later).
    using step_fn = std::function<int()>;
    // Runs steps until done, in the machine's context; ends with the result via done.
    void run(step_fn step, std::function<void(int)> done);

private:
    int run_blocking(step_fn step);
    step_fn control_step(std::array<uint8_t, 8> pkt, std::shared_ptr<std::vector<uint8_t>> data) const;
    void configure_async();
    void frame();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool plugged_ = false;
    uint16_t ep0_mps_ = 64;
    std::deque<std::function<void()>> queued_; // transfers host threads handed over
    event_id frame_ev_ = 0;
    uint16_t mps_[32] = {};               // by endpoint address (bit 4 for IN)
    bool auto_configure_ = false;
};

} // namespace sim
