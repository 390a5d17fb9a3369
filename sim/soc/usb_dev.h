// The USB 2.0 device controller at 0x60006000 (interrupt line 4, the cable's VBUS on line 0):
// four IN and four OUT endpoint register blocks, DMA through 16-byte descriptors in DRAM, the
// device registers, and the controller's view of each USB endpoint.
//
// The model works at the level of USB transactions. The host on the other end of the cable
// (sim/world/usb_host) calls setup/out/in/bus_reset in the machine's context; each returns the
// handshake the device gives (ACK, NAK, STALL) and the host retries a NAK later, as a host
// controller does. What the hardware answers on its own (SET_ADDRESS, SET_CONFIGURATION,
// SET_INTERFACE) never reaches the firmware; every other SETUP lands in the setup descriptor.
//
// DMA rules the drivers rely on:
// - OUT: a packet is taken only while receive DMA is enabled (device control bit 2), the endpoint
//   is not NAKed and its descriptor is host-ready (bits 31:30 = 0); the bytes land at the
//   descriptor's buffer, the descriptor becomes DMA-done with the count, the endpoint status shows
//   "data received" (or "setup received") and receive DMA is switched off until the driver
//   enables it again. A host-ready descriptor missing while DMA is on is "buffer not available".
// - IN: a poll demand loads the host-ready descriptor's bytes into the transmit FIFO; the host's
//   IN tokens take them a packet at a time; when the last has gone the descriptor is DMA-done and
//   "transmit DMA complete" is set. A token that finds the FIFO empty is NAKed and sets
//   "IN token received".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t USB_DEV_BASE = 0x60006000;
inline constexpr uint32_t USB_DEV_SIZE = 0x1000;
inline constexpr unsigned USB_DEV_LINE = 4;
inline constexpr unsigned USB_CABLE_LINE = 0;
inline constexpr unsigned USB_DEV_EPS = 4;
inline constexpr unsigned USB_DEV_UDC_EPS = 7;

enum usb_dev_reg : uint32_t {
    // Endpoint blocks, 0x20 apart: IN from 0x000, OUT from 0x200.
    UDC_EP_CTRL = 0x00,    // bit 0 stall, 1 flush FIFO, 3 poll demand, 5:4 type, 6 NAK (r), 7 set NAK, 8 clear NAK
    UDC_EP_STATUS = 0x04,  // write 1 to clear
    UDC_EP_BUFSIZE = 0x08, // IN only: FIFO depth in words
    UDC_EP_MAXPKT = 0x0c,
    UDC_EP_SETUP = 0x10,   // OUT endpoint 0 only: the setup descriptor
    UDC_EP_DESC = 0x14,
    UDC_OUT_BASE = 0x200,
    UDC_EP_STRIDE = 0x20,
    UDC_DEV_CFG = 0x400,   // bit 0 force full speed
    UDC_DEV_CTRL = 0x404,  // bit 2 receive DMA, 3 transmit DMA, 10 soft disconnect, 13 CSR done
    UDC_DEV_STATUS = 0x408,
    UDC_DEV_INT = 0x40c,
    UDC_DEV_INT_MASK = 0x410,
    UDC_EP_INT = 0x414,
    UDC_EP_INT_MASK = 0x418,
    UDC_UDC_EP = 0x504,    // + 4k, k = 0..6
    UDC_RX_FIFO = 0x800,
};
// Endpoint control bits.
inline constexpr uint32_t UDC_CTRL_STALL = 1u << 0, UDC_CTRL_FLUSH = 1u << 1, UDC_CTRL_POLL = 1u << 3,
                          UDC_CTRL_NAK = 1u << 6, UDC_CTRL_SNAK = 1u << 7, UDC_CTRL_CNAK = 1u << 8;
// Endpoint status bits.
inline constexpr uint32_t UDC_ST_OUT_DATA = 0x10, UDC_ST_OUT_SETUP = 0x20, UDC_ST_IN_TOKEN = 1u << 6,
                          UDC_ST_BNA = 1u << 7, UDC_ST_HE = 1u << 9, UDC_ST_TDC = 1u << 10;
// Device control bits.
inline constexpr uint32_t UDC_DCTL_RDE = 1u << 2, UDC_DCTL_TDE = 1u << 3, UDC_DCTL_SD = 1u << 10,
                          UDC_DCTL_CSR_DONE = 1u << 13;
// Device interrupts.
inline constexpr uint32_t UDC_DI_SC = 1u << 0, UDC_DI_SI = 1u << 1, UDC_DI_IDLE = 1u << 2, UDC_DI_UR = 1u << 3, UDC_DI_US = 1u << 4,
                          UDC_DI_SOF = 1u << 5, UDC_DI_ENUM = 1u << 6;
inline constexpr uint32_t DSTS_SUSPENDED = 1u << 12;
// Descriptor status.
inline constexpr uint32_t UDC_DESC_BS_MASK = 3u << 30, UDC_DESC_HOST_READY = 0, UDC_DESC_DMA_BUSY = 1u << 30,
                          UDC_DESC_DMA_DONE = 2u << 30, UDC_DESC_LAST = 1u << 27;

enum class usb_handshake { ack, nak, stall, error };
// Faults the next data transaction meets (once): the DMA finds no ready descriptor (BNA), or the
// bus answers its memory access with an error (HE). no_in_token: the controller misses the host's
// IN tokens on a data endpoint (no "IN token received") until the next poll demand loads one.
// event_storm: once the driver acknowledges the next OUT completion of a data endpoint, the bus
// raises USB_DEV_STORM_EVENTS idle events back to back, each again as soon as it is acknowledged.
enum class usb_dev_fault { none, bna, host_error, no_in_token, event_storm };
// The PHY's frame timer slips a microframe for this long a hold (the clock block's hold bit),
// counted in the loops of a wait that polls the device status every USB_DEV_LOOPS_PER_READ loops.
inline constexpr uint32_t USB_DEV_HOLD_LOOPS_PER_MICROFRAME = 0x7000, USB_DEV_LOOPS_PER_READ = 5;
// More than the driver's interrupt event queue holds.
inline constexpr unsigned USB_DEV_STORM_EVENTS = 2048;

// The host end of the cable, told when the device appears on or leaves the bus.
class usb_host_port {
public:
    virtual ~usb_host_port() = default;
    virtual void connection_changed(bool connected) = 0;
};

class usb_dev_model;

// The device's USB socket on the board: the host plugged into it outlives machines; the model
// built for a machine listens on it.
class usb_connector {
public:
    // Plugs a host (nullptr unplugs). full_speed_only: a host or hub that cannot do high speed.
    void plug(usb_host_port* host, bool full_speed_only = false);
    usb_host_port* host() const { return host_; }
    bool full_speed_only() const { return fs_only_; }
    // The controller of the running machine, or nullptr.
    usb_dev_model* device() const { return dev_; }

private:
    friend class usb_dev_model;
    usb_host_port* host_ = nullptr;
    usb_dev_model* dev_ = nullptr;
    bool fs_only_ = false;
};
usb_connector& usb_device_connector();

struct usb_dev_handles {
    std::function<void(bool)> irq;      // line 4
    std::function<void(bool)> vbus;     // line 0: the cable's power
    std::function<bool()> phy_powered;  // the clock block powers the PLL and PHY
    std::function<bool()> phy_hold;     // the clock block holds the PHY's frame timer (may be empty)
    usb_connector* connector = nullptr;
};

class usb_dev_model final : public bus_device {
public:
    explicit usb_dev_model(usb_dev_handles h);
    ~usb_dev_model() override;

    const char* name() const override { return "usb_dev"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // ---- the host's side (machine context) ----
    bool connected() const { return connected_; }
    bool high_speed() const { return ((status_ >> 13) & 3) == 0; }
    void bus_reset();
    usb_handshake setup(std::span<const uint8_t, 8> packet);
    usb_handshake out(unsigned ep, std::span<const uint8_t> data);
    usb_handshake in(unsigned ep, std::vector<uint8_t>& data);
    uint8_t address() const { return address_; }
    // The bus goes idle (suspend) and wakes again (resume): start of frame follows.
    void suspend();
    void resume();
    // The host's start-of-frame packet: a (micro)frame begins on an awake bus (device status
    // bits 31:18 number it from the machine's clock).
    void start_of_frame();
    void inject(usb_dev_fault f) { fault_ = f; }
    // A PHY whose frame timer is out of step with the bus: the frame number (status bits 31:21)
    // advances at microframe `mf` (bits 20:18) instead of at 0. A hold of the frame timer slips
    // it back a microframe for every USB_DEV_HOLD_LOOPS_PER_MICROFRAME loops the hold lasts.
    void set_frame_skew(unsigned mf) { skew_ = mf & 7; }
    unsigned frame_skew() const { return skew_; }
    // The holds that ended so far and the microframes the last one slipped.
    unsigned phy_holds() const { return holds_; }
    unsigned last_hold_slip() const { return last_slip_; }

    // The cable or the PHY power changed: the device may appear on the bus or leave it.
    void recheck_connection();

private:
    struct in_ep {
        uint32_t ctrl = 0, status = 0, bufsize = 0, maxpkt = 0, desc = 0;
        std::vector<uint8_t> fifo;
        size_t sent = 0;
        bool loaded = false, nak = false;
        uint32_t loaded_desc = 0;
    };
    struct out_ep {
        uint32_t ctrl = 0, status = 0, maxpkt = 0, desc = 0, setup = 0;
        bool nak = false;
    };

    void write_in(unsigned n, uint32_t reg, uint32_t value, uint32_t offset);
    void write_out(unsigned n, uint32_t reg, uint32_t value, uint32_t offset);
    void poll_demand(unsigned n);
    bool load_in(unsigned n, uint32_t desc);
    void update_irq();
    uint32_t desc_word(uint32_t desc, unsigned word) const;
    void set_desc_word(uint32_t desc, unsigned word, uint32_t value);
    uint32_t out_maxpkt(unsigned ep) const;
    uint32_t frame_status();

    usb_dev_handles h_;
    in_ep in_[USB_DEV_EPS];
    out_ep out_[USB_DEV_EPS];
    uint32_t cfg_ = 0, ctrl_ = UDC_DCTL_SD, status_ = 0;
    uint32_t dev_int_ = 0, dev_mask_ = 0x7f, ep_int_ = 0, ep_mask_ = 0xffffffff;
    uint32_t udc_ep_[USB_DEV_UDC_EPS] = {};
    uint8_t address_ = 0;
    bool connected_ = false;
    usb_host_port* seen_ = nullptr; // the host that saw the device on the bus
    bool csr_pending_ = false; // a configuration the hardware took waits for the driver's CSR done
    bool hw_status_ = false;   // the status stage of such a request is the hardware's
    bool irq_level_ = false;
    usb_dev_fault fault_ = usb_dev_fault::none;
    unsigned storm_left_ = 0; // idle events still to come in a storm
    unsigned skew_ = 0;       // the microframe at which the frame number advances
    uint64_t held_reads_ = 0; // status reads during the hold now running
    unsigned holds_ = 0, last_slip_ = 0;
};

} // namespace sim
