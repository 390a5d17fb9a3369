// The USB device controller model. See usb_dev.h for the transaction and DMA rules.
#include "sim/soc/usb_dev.h"

#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"

namespace sim {

namespace {

// Models a USB device controller at the level of whole transactions. Firmware drives it through
// read32 and write32, the host through setup, out, in and the bus event calls, and the two sides
// meet in the endpoint blocks, the DRAM descriptors and two interrupt latches that update_irq
// folds into one line level. An OUT packet is copied straight into its descriptor's buffer, while
// IN data are staged: a poll demand fills a FIFO that later in calls drain. Receive DMA is a
// single enable shared by SETUP and the OUT endpoints, so a completion on one holds off the rest
// until the driver sets it again.
uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

constexpr uint8_t REQ_SET_ADDRESS = 5, REQ_SET_CONFIGURATION = 9, REQ_SET_INTERFACE = 11;

} // namespace

// The new host is stored before the recheck, which reads it back through the connector. On an
// unplug the host is already null by then, so the model notifies the one it remembered in seen_.
void usb_connector::plug(usb_host_port* host, bool full_speed_only)
{
    host_ = host;
    fs_only_ = full_speed_only;
    if (dev_)
        dev_->recheck_connection();
}

usb_connector& usb_device_connector()
{
    static usb_connector c;
    return c;
}

usb_dev_model::usb_dev_model(usb_dev_handles h) : h_(std::move(h))
{
    // Registering comes before the recheck so that a later plug reaches this model. Since ctrl_
    // starts with soft disconnect set, the recheck below can report VBUS but cannot put the device
    // on the bus yet.
    if (h_.connector)
        h_.connector->dev_ = this;
    status_ = 1u << 15; // receive FIFO empty
    recheck_connection();
}

usb_dev_model::~usb_dev_model()
{
    // Another model may have registered on the same connector since; clearing the pointer
    // unconditionally would cut that one off.
    if (h_.connector && h_.connector->dev_ == this)
        h_.connector->dev_ = nullptr;
}

// Each word is range-checked by itself, so a descriptor that straddles the end of DRAM faults at
// the first word outside it. The bytes are assembled little-endian whatever the machine running
// the simulation uses.
uint32_t usb_dev_model::desc_word(uint32_t desc, unsigned word) const
{
    const uint32_t a = desc + 4 * word;
    if (!dram_contains(a, 4))
        bus_fault(*this, "descriptor outside DRAM", 0, a);
    return get_le32(static_cast<const uint8_t*>(dram_virt(a)));
}

void usb_dev_model::set_desc_word(uint32_t desc, unsigned word, uint32_t value)
{
    const uint32_t a = desc + 4 * word;
    if (!dram_contains(a, 4))
        bus_fault(*this, "descriptor outside DRAM", 0, a);
    put_le32(static_cast<uint8_t*>(dram_virt(a)), value);
}

// Safe to repeat: VBUS is driven on each call, but the bus state and the host callback change only
// on an edge. VBUS follows the cable alone, so firmware can see a cable while the PHY is off or
// soft disconnect is set.
void usb_dev_model::recheck_connection()
{
    const bool cable = h_.connector && h_.connector->host();
    if (h_.vbus)
        h_.vbus(cable);
    const bool now = cable && (!h_.phy_powered || h_.phy_powered()) && !(ctrl_ & UDC_DCTL_SD);
    if (now == connected_)
        return;
    connected_ = now;
    if (!now) {
        address_ = 0;
        // Drops the configuration (bits 3:0), interface (7:4) and alternate setting (10:8) that
        // setup stored, as they mean nothing once the device is off the bus.
        status_ &= ~0x7ffu;
        csr_pending_ = false;
    }
    // An unplugged host is told it lost the device as well: it is the one that saw it come.
    usb_host_port* to = now ? h_.connector->host() : seen_;
    // connected_ and seen_ are both settled before the callback, so a host that calls straight
    // back into the model meets the new state.
    seen_ = now ? to : nullptr;
    if (to)
        to->connection_changed(now);
}

void usb_dev_model::update_irq()
{
    // A mask bit of 1 suppresses its source, and both masks start all ones. Writing ~(1u << 17) to
    // the endpoint mask, for example, lets only OUT endpoint 1 raise the line. Masked events stay
    // latched and show up when unmasked.
    const bool level = (dev_int_ & ~dev_mask_ & 0x7f) || (ep_int_ & ~ep_mask_);
    if (level != irq_level_) {
        irq_level_ = level;
        if (h_.irq)
            h_.irq(level);
    }
}

uint32_t usb_dev_model::read32(uint32_t offset)
{
    // The IN and OUT blocks are decoded together. Offset 0x234 is OUT, rel 0x34, so n = 1 and reg
    // = 0x14, the descriptor pointer. Offset 0x0f0 gives n = 7, past the last endpoint, and
    // faults.
    if (offset < UDC_OUT_BASE + 0x200) {
        const bool is_out = offset >= UDC_OUT_BASE;
        const uint32_t rel = offset - (is_out ? uint32_t(UDC_OUT_BASE) : 0u);
        const unsigned n = rel / UDC_EP_STRIDE;
        const uint32_t reg = rel % UDC_EP_STRIDE;
        if (n < USB_DEV_EPS) {
            if (!is_out) {
                const in_ep& e = in_[n];
                switch (reg) {
                // The NAK state lives in its own flag because it is changed by set and clear
                // commands; the read-only bit is put together here.
                case UDC_EP_CTRL: return e.ctrl | (e.nak ? uint32_t(UDC_CTRL_NAK) : 0u);
                case UDC_EP_STATUS: return e.status;
                case UDC_EP_BUFSIZE: return e.bufsize;
                case UDC_EP_MAXPKT: return e.maxpkt;
                case UDC_EP_DESC: return e.desc;
                default: break;
                }
            } else {
                const out_ep& e = out_[n];
                switch (reg) {
                case UDC_EP_CTRL: return e.ctrl | (e.nak ? uint32_t(UDC_CTRL_NAK) : 0u);
                case UDC_EP_STATUS: return e.status;
                case UDC_EP_MAXPKT: return e.maxpkt;
                case UDC_EP_DESC: return e.desc;
                case UDC_EP_SETUP:
                    if (n == 0)
                        return e.setup;
                    break;
                default: break;
                }
            }
        }
        bus_fault(*this, "read of an undefined register", offset, 0);
    }
    switch (offset) {
    case UDC_DEV_CFG: return cfg_;
    case UDC_DEV_CTRL: return ctrl_;
    // This read has a side effect: it counts towards a frame timer hold or ends one.
    case UDC_DEV_STATUS: return frame_status();
    case UDC_DEV_INT: return dev_int_;
    case UDC_DEV_INT_MASK: return dev_mask_;
    case UDC_EP_INT: return ep_int_;
    case UDC_EP_INT_MASK: return ep_mask_;
    case UDC_RX_FIFO: return 0;
    default: break;
    }
    if (offset >= UDC_UDC_EP && offset < UDC_UDC_EP + 4 * USB_DEV_UDC_EPS && offset % 4 == 0)
        return udc_ep_[(offset - UDC_UDC_EP) / 4];
    bus_fault(*this, "read of an undefined register", offset, 0);
}

void usb_dev_model::write32(uint32_t offset, uint32_t value)
{
    if (offset < UDC_OUT_BASE + 0x200) {
        const bool is_out = offset >= UDC_OUT_BASE;
        const uint32_t rel = offset - (is_out ? uint32_t(UDC_OUT_BASE) : 0u);
        const unsigned n = rel / UDC_EP_STRIDE;
        if (n < USB_DEV_EPS) {
            if (is_out)
                write_out(n, rel % UDC_EP_STRIDE, value, offset);
            else
                write_in(n, rel % UDC_EP_STRIDE, value, offset);
            // Needed for any endpoint write, since a poll demand can latch a BNA or host error and
            // load_in leaves the line to its callers.
            update_irq();
            return;
        }
        bus_fault(*this, "write of an undefined register", offset, value);
    }
    switch (offset) {
    case UDC_DEV_CFG:
        cfg_ = value;
        return;
    case UDC_DEV_CTRL:
        ctrl_ = value;
        if ((value & UDC_DCTL_CSR_DONE) && csr_pending_)
            csr_pending_ = false; // the status stage of the configuration may complete now
        recheck_connection();
        return;
    case UDC_DEV_STATUS: bus_fault(*this, "write of the read-only device status", offset, value);
    case UDC_DEV_INT:
        dev_int_ &= ~value;
        // While a storm runs, the acknowledged idle event is latched again before update_irq, so
        // the line does not drop in between.
        if ((value & UDC_DI_IDLE) && storm_left_) {
            --storm_left_;
            dev_int_ |= UDC_DI_IDLE;
        }
        update_irq();
        return;
    case UDC_DEV_INT_MASK:
        dev_mask_ = value;
        update_irq();
        return;
    case UDC_EP_INT:
        ep_int_ &= ~value;
        // The mask covers bits 17 and up, the OUT endpoints other than 0; acknowledging endpoint 0
        // does not start the storm.
        if (fault_ == usb_dev_fault::event_storm && (value & 0xfffe0000u)) {
            fault_ = usb_dev_fault::none;
            // One less than the total, because the first event is raised on the next line.
            storm_left_ = USB_DEV_STORM_EVENTS - 1;
            dev_int_ |= UDC_DI_IDLE;
        }
        update_irq();
        return;
    case UDC_EP_INT_MASK:
        ep_mask_ = value;
        update_irq();
        return;
    default: break;
    }
    if (offset >= UDC_UDC_EP && offset < UDC_UDC_EP + 4 * USB_DEV_UDC_EPS && offset % 4 == 0) {
        udc_ep_[(offset - UDC_UDC_EP) / 4] = value;
        return;
    }
    bus_fault(*this, "write of an undefined register", offset, value);
}

void usb_dev_model::write_in(unsigned n, uint32_t reg, uint32_t value, uint32_t offset)
{
    in_ep& e = in_[n];
    switch (reg) {
    case UDC_EP_CTRL:
        // Command bits act once and are not stored, so they read back as 0. The order below
        // matters: with both NAK commands in one write the clear wins, and a flush before the poll
        // lets a single write drop old data and load new.
        e.ctrl = value & ~(UDC_CTRL_POLL | UDC_CTRL_FLUSH | UDC_CTRL_SNAK | UDC_CTRL_CNAK | UDC_CTRL_NAK);
        if (value & UDC_CTRL_SNAK)
            e.nak = true;
        if (value & UDC_CTRL_CNAK)
            e.nak = false;
        if (value & UDC_CTRL_FLUSH) {
            e.fifo.clear();
            e.loaded = false;
        }
        if (value & UDC_CTRL_POLL)
            poll_demand(n);
        return;
    case UDC_EP_STATUS: e.status &= ~value; return;
    case UDC_EP_BUFSIZE: e.bufsize = value; return;
    case UDC_EP_MAXPKT: e.maxpkt = value; return;
    case UDC_EP_DESC: e.desc = value; return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
}

// Flush and poll demand have no effect on an OUT endpoint; they are only kept out of the stored
// value.
void usb_dev_model::write_out(unsigned n, uint32_t reg, uint32_t value, uint32_t offset)
{
    out_ep& e = out_[n];
    switch (reg) {
    case UDC_EP_CTRL:
        e.ctrl = value & ~(UDC_CTRL_POLL | UDC_CTRL_FLUSH | UDC_CTRL_SNAK | UDC_CTRL_CNAK | UDC_CTRL_NAK);
        if (value & UDC_CTRL_SNAK)
            e.nak = true;
        if (value & UDC_CTRL_CNAK)
            e.nak = false;
        return;
    case UDC_EP_STATUS: e.status &= ~value; return;
    case UDC_EP_MAXPKT: e.maxpkt = value; return;
    case UDC_EP_DESC: e.desc = value; return;
    case UDC_EP_SETUP:
        if (n == 0) {
            e.setup = value;
            return;
        }
        break;
    default: break;
    }
    bus_fault(*this, "write of an undefined register", offset, value);
}

void usb_dev_model::poll_demand(unsigned n)
{
    in_ep& e = in_[n];
    // A demand that arrives with transmit DMA off or data still in the FIFO is dropped, not
    // queued, so the driver has to poll again.
    if (!(ctrl_ & UDC_DCTL_TDE) || e.loaded)
        return;
    load_in(n, e.desc);
}

// Loads one descriptor's bytes into the transmit FIFO; a chain's next descriptor follows when the
// host has taken these.
bool usb_dev_model::load_in(unsigned n, uint32_t desc)
{
    in_ep& e = in_[n];
    const uint32_t st = desc_word(desc, 0);
    // A failed load leaves the FIFO unloaded and latches the cause for the endpoint. An injected
    // fault takes the same path as a real one and is used up here.
    if ((st & UDC_DESC_BS_MASK) != UDC_DESC_HOST_READY || fault_ == usb_dev_fault::bna) {
        if (fault_ == usb_dev_fault::bna)
            fault_ = usb_dev_fault::none;
        e.status |= UDC_ST_BNA;
        ep_int_ |= 1u << n;
        return false;
    }
    const uint32_t len = st & 0xffff, buf = desc_word(desc, 2);
    if ((len && !dram_contains(buf, len)) || fault_ == usb_dev_fault::host_error) {
        if (fault_ == usb_dev_fault::host_error)
            fault_ = usb_dev_fault::none;
        e.status |= UDC_ST_HE;
        ep_int_ |= 1u << n;
        return false;
    }
    if (fault_ == usb_dev_fault::no_in_token && n != 0)
        fault_ = usb_dev_fault::none; // the driver went on without the token
    // A zero length skips the buffer address and loads an empty FIFO, which in later sends as one
    // zero-length packet.
    const auto* p = len ? static_cast<const uint8_t*>(dram_virt(buf)) : nullptr;
    e.fifo.assign(p, p + len);
    e.sent = 0;
    e.loaded = true;
    e.loaded_desc = desc;
    // Only the buffer state changes. The length and the last flag must survive, because in reads
    // this word again to decide whether the chain goes on.
    set_desc_word(desc, 0, (st & ~UDC_DESC_BS_MASK) | UDC_DESC_DMA_BUSY);
    return true;
}

uint32_t usb_dev_model::out_maxpkt(unsigned ep) const { return out_[ep].maxpkt & 0xffff; }

void usb_dev_model::bus_reset()
{
    if (!connected_)
        return;
    address_ = 0;
    csr_pending_ = false;
    for (auto& e : in_) {
        e.fifo.clear();
        e.loaded = false;
    }
    const bool full = (cfg_ & 1) || (h_.connector && h_.connector->full_speed_only());
    // Clears the configuration fields, the speed in bits 14:13 and the suspend flag, but keeps the
    // FIFO-empty bit 15. Speed 1 is full speed and 0 is high speed, which is what high_speed
    // tests.
    status_ = (status_ & ~(0x7ffu | 3u << 13 | DSTS_SUSPENDED)) | (full ? 1u << 13 : 0);
    dev_int_ |= UDC_DI_UR | UDC_DI_ENUM;
    update_irq();
}

void usb_dev_model::suspend()
{
    if (!connected_ || (status_ & DSTS_SUSPENDED))
        return;
    status_ |= DSTS_SUSPENDED;
    // No frame starts on an idle bus: a start of frame still pending from before would wake the
    // driver that unmasks it for the resume.
    dev_int_ = (dev_int_ & ~UDC_DI_SOF) | UDC_DI_US;
    update_irq();
}

// The status with the (micro)frame number from the machine's clock. Simulated time stands still
// while the firmware spins, so a hold of the frame timer is measured by the status reads of the
// wait that times it; it slips the timer once released.
uint32_t usb_dev_model::frame_status()
{
    // During a hold reads are only counted; the skew moves at the first read after release.
    if (h_.phy_hold && h_.phy_hold()) {
        ++held_reads_;
    } else if (held_reads_ > 0) {
        const uint64_t loops = held_reads_ * USB_DEV_LOOPS_PER_READ;
        // Rounds to the nearest microframe, then wraps at 8. A wait of 3 * 0x7000 loops makes
        // 17204 reads, counted as 86020 loops, a slip of 3, so a skew of 5 becomes 2. Nine
        // microframes slip by 1, taking a skew of 0 to 7.
        last_slip_ = unsigned((loops + USB_DEV_HOLD_LOOPS_PER_MICROFRAME / 2) / USB_DEV_HOLD_LOOPS_PER_MICROFRAME % 8);
        skew_ = (skew_ + 8 - last_slip_) % 8;
        ++holds_;
        held_reads_ = 0;
    }
    const uint64_t micro = clock_now() / (125 * US);
    // Adding 8 keeps the subtraction from going below zero, and the final 1 takes that frame off
    // again. With a skew of 5, microframe 12 gives 15 / 8 - 1 = 0 and microframe 13 gives 1, so
    // the number advances at microframe 5.
    const uint64_t frame = (micro + 8 - skew_) / 8 - 1;
    return (status_ & 0x3ffff) | uint32_t(frame & 0x7ff) << 21 | uint32_t(micro & 7) << 18;
}

void usb_dev_model::start_of_frame()
{
    if (!connected_ || (status_ & DSTS_SUSPENDED))
        return;
    dev_int_ |= UDC_DI_SOF;
    update_irq();
}

void usb_dev_model::resume()
{
    if (!connected_ || !(status_ & DSTS_SUSPENDED))
        return;
    status_ &= ~DSTS_SUSPENDED;
    dev_int_ |= UDC_DI_SOF; // the first start of frame after the bus wakes
    update_irq();
}

usb_handshake usb_dev_model::setup(std::span<const uint8_t, 8> pkt)
{
    if (!connected_)
        return usb_handshake::error;
    // A SETUP ends a protocol stall of the control endpoint.
    in_[0].ctrl &= ~UDC_CTRL_STALL;
    out_[0].ctrl &= ~UDC_CTRL_STALL;
    // Bits 6:5 of the first byte are the request type; class and vendor requests with the same
    // request codes go on to the firmware.
    const bool standard = (pkt[0] & 0x60) == 0;
    const uint16_t value = uint16_t(pkt[2] | pkt[3] << 8);
    if (standard && pkt[1] == REQ_SET_ADDRESS) {
        address_ = uint8_t(value & 0x7f);
        hw_status_ = true;
        return usb_handshake::ack;
    }
    if (standard && pkt[1] == REQ_SET_CONFIGURATION) {
        status_ = (status_ & ~0xfu) | (value & 0xf);
        dev_int_ |= UDC_DI_SC;
        // Until the driver writes CSR done, in and out NAK endpoint 0, which keeps the host from
        // going on before the endpoints are programmed.
        csr_pending_ = hw_status_ = true;
        ctrl_ &= ~UDC_DCTL_CSR_DONE; // the driver sets it again once its endpoints are programmed
        update_irq();
        return usb_handshake::ack;
    }
    if (standard && pkt[1] == REQ_SET_INTERFACE) {
        const uint16_t index = uint16_t(pkt[4] | pkt[5] << 8);
        // Interface 1 with alternate setting 2 sets 0x210 here; the configuration in bits 3:0 is
        // left alone.
        status_ = (status_ & ~0x7f0u) | (index & 0xf) << 4 | (value & 7) << 8;
        dev_int_ |= UDC_DI_SI;
        csr_pending_ = hw_status_ = true;
        ctrl_ &= ~UDC_DCTL_CSR_DONE; // the driver sets it again once its endpoints are programmed
        update_irq();
        return usb_handshake::ack;
    }
    out_ep& e = out_[0];
    if (!(ctrl_ & UDC_DCTL_RDE) || !e.setup)
        return usb_handshake::nak;
    const uint32_t st = desc_word(e.setup, 0);
    if ((st & UDC_DESC_BS_MASK) != UDC_DESC_HOST_READY)
        return usb_handshake::nak;
    // The eight bytes go into words 2 and 3 of the descriptor itself, not into a buffer. The
    // status word is written last, so DMA-done is set over complete data.
    set_desc_word(e.setup, 2, get_le32(pkt.data()));
    set_desc_word(e.setup, 3, get_le32(pkt.data() + 4));
    set_desc_word(e.setup, 0, UDC_DESC_DMA_DONE);
    // The status stage of this request belongs to the firmware, so in must not answer it by
    // itself.
    hw_status_ = false;
    // A new SETUP ends whatever the control endpoint was sending.
    in_[0].fifo.clear();
    in_[0].loaded = false;
    // Bits 5:4 tell data from setup and are replaced, not ORed, so an uncleared earlier event
    // cannot leave both set.
    e.status = (e.status & ~0x30u) | UDC_ST_OUT_SETUP;
    ep_int_ |= 1u << 16;
    ctrl_ &= ~UDC_DCTL_RDE;
    update_irq();
    return usb_handshake::ack;
}

usb_handshake usb_dev_model::out(unsigned ep, std::span<const uint8_t> data)
{
    if (!connected_ || ep >= USB_DEV_EPS)
        return usb_handshake::error;
    out_ep& e = out_[ep];
    if (e.ctrl & UDC_CTRL_STALL)
        return usb_handshake::stall;
    const uint32_t mps = out_maxpkt(ep);
    // A packet size of 0 means the endpoint was not programmed, and even an empty packet is
    // refused.
    if (mps == 0 || data.size() > mps)
        return usb_handshake::error; // babble: more than the endpoint's packet
    if (ep == 0 && csr_pending_)
        return usb_handshake::nak;
    if (e.nak || !(ctrl_ & UDC_DCTL_RDE))
        return usb_handshake::nak;
    if (ep == 0 && data.empty()) {
        // The status stage of a control read needs no buffer.
        e.status = (e.status & ~0x30u) | UDC_ST_OUT_DATA;
        ep_int_ |= 1u << 16;
        ctrl_ &= ~UDC_DCTL_RDE;
        update_irq();
        return usb_handshake::ack;
    }
    // A null descriptor pointer is treated as a busy descriptor, so it ends as buffer not
    // available and address 0 is not read.
    const uint32_t st = e.desc ? desc_word(e.desc, 0) : UDC_DESC_DMA_BUSY;
    if ((st & UDC_DESC_BS_MASK) != UDC_DESC_HOST_READY || (fault_ == usb_dev_fault::bna && ep != 0)) {
        if (fault_ == usb_dev_fault::bna && ep != 0)
            fault_ = usb_dev_fault::none;
        e.status |= UDC_ST_BNA;
        ep_int_ |= 1u << (16 + ep);
        update_irq();
        return usb_handshake::nak;
    }
    const uint32_t buf = desc_word(e.desc, 2);
    if (!data.empty() && !dram_contains(buf, uint32_t(data.size()))) {
        e.status |= UDC_ST_HE;
        ep_int_ |= 1u << (16 + ep);
        update_irq();
        return usb_handshake::error;
    }
    if (fault_ == usb_dev_fault::host_error && ep != 0) {
        fault_ = usb_dev_fault::none;
        e.status |= UDC_ST_HE;
        ep_int_ |= 1u << (16 + ep);
        update_irq();
        return usb_handshake::error;
    }
    if (!data.empty())
        std::memcpy(dram_virt(buf), data.data(), data.size());
    // A chain goes on in the next descriptor after a full packet; the last descriptor or a short
    // packet closes it, and the closing descriptor is marked last.
    const uint32_t next = desc_word(e.desc, 3);
    // Inside a chain receive DMA stays on and no interrupt is raised, so the host can send the
    // next packet at once. With 512-byte packets, 512, 512 and 100 bytes fill three descriptors
    // and only the third reports. A descriptor linked to itself counts as the end.
    if (ep != 0 && !(st & UDC_DESC_LAST) && data.size() == mps && next && next != e.desc) {
        set_desc_word(e.desc, 0, UDC_DESC_DMA_DONE | uint32_t(data.size()));
        e.desc = next;
        return usb_handshake::ack;
    }
    set_desc_word(e.desc, 0, UDC_DESC_DMA_DONE | UDC_DESC_LAST | uint32_t(data.size()));
    e.status = (e.status & ~0x30u) | UDC_ST_OUT_DATA;
    ep_int_ |= 1u << (16 + ep);
    ctrl_ &= ~UDC_DCTL_RDE;
    update_irq();
    return usb_handshake::ack;
}

usb_handshake usb_dev_model::in(unsigned ep, std::vector<uint8_t>& data)
{
    // Cleared first, so any answer without data, including an ACKed status stage, hands back an
    // empty vector.
    data.clear();
    if (!connected_ || ep >= USB_DEV_EPS)
        return usb_handshake::error;
    in_ep& e = in_[ep];
    if (e.ctrl & UDC_CTRL_STALL)
        return usb_handshake::stall;
    if (ep == 0 && hw_status_) {
        // The status stage of a request the hardware took itself; a configuration's waits for
        // the driver's CSR done.
        if (csr_pending_)
            return usb_handshake::nak;
        hw_status_ = false;
        return usb_handshake::ack;
    }
    if (!e.loaded) {
        if (fault_ == usb_dev_fault::no_in_token && ep != 0)
            return usb_handshake::nak; // the controller never saw the token
        // The token is latched even though the host gets a NAK; it tells the driver that data are
        // wanted, and the host's retry finds them after a poll demand.
        e.status |= UDC_ST_IN_TOKEN;
        ep_int_ |= 1u << ep;
        update_irq();
        return usb_handshake::nak;
    }
    // At least 1, or an unprogrammed packet size would send empty packets without ever draining
    // the FIFO. With 64-byte packets, 100 bytes leave as 64 and then 36.
    const size_t mps = std::max<uint32_t>(e.maxpkt & 0xffff, 1);
    const size_t n = std::min(mps, e.fifo.size() - e.sent);
    data.assign(e.fifo.begin() + long(e.sent), e.fifo.begin() + long(e.sent + n));
    e.sent += n;
    if (e.sent >= e.fifo.size()) {
        e.loaded = false;
        const uint32_t st = desc_word(e.loaded_desc, 0);
        set_desc_word(e.loaded_desc, 0, (st & ~UDC_DESC_BS_MASK) | UDC_DESC_DMA_DONE);
        const uint32_t next = desc_word(e.loaded_desc, 3);
        // The next descriptor is loaded only once this one is drained, so a packet never spans two
        // of them. Transmit complete is left for the end of the chain.
        if (!(st & UDC_DESC_LAST) && next && next != e.loaded_desc) {
            // The packet just taken is still ACKed if the next load fails; the failure reaches the
            // driver through the interrupt alone.
            if (!load_in(ep, next))
                update_irq();
            return usb_handshake::ack;
        }
        e.status |= UDC_ST_TDC;
        ep_int_ |= 1u << ep;
        update_irq();
    }
    return usb_handshake::ack;
}

} // namespace sim
