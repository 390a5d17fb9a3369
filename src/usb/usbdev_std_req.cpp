// Chapter 9: the setup packets of the control endpoint, standard requests answered from the
// running class's descriptor set, class and vendor requests handed to the class.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_internal.h"

namespace usbdev {

namespace {

// Turns a control request into a reply, an acknowledgement or a stall. The request comes from the
// captured setup words in handle_setup, or is rebuilt from a status register by the two apply_hw
// functions. The shared record st() carries the raw packet, configuration, alternate settings,
// halt marks and descriptor slots between calls. sort_descriptors must fill those slots before
// device or configuration descriptors can be served. Replies travel as a transfer on pipe 1, while
// acknowledgements and stalls act on the endpoint directly.
enum : uint8_t {
    GET_STATUS = 0, CLEAR_FEATURE = 1, SET_FEATURE = 3, SET_ADDRESS = 5, GET_DESCRIPTOR = 6, GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9, GET_INTERFACE = 10, SET_INTERFACE = 11,
};
enum : uint8_t { DT_DEVICE = 1, DT_CONFIG = 2, DT_STRING = 3, DT_QUALIFIER = 6, DT_OTHER_SPEED = 7 };
constexpr uint8_t MSOS_STRING_INDEX = 0xee;
constexpr uint32_t MSOS_STRING_LEN = 0x12;
constexpr unsigned INTERFACES = 3;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t desc_size(const uint8_t* d)
{
    if (!d)
        return 0;
    // Configuration-type descriptors carry the length of the whole set in bytes 2 and 3, because
    // interface and endpoint descriptors follow them; the others give their own length in byte 0.
    return d[1] == DT_CONFIG || d[1] == DT_OTHER_SPEED ? le16(d + 2) : d[0];
}

// A configuration descriptor served with the type byte the request asked for.
uint8_t g_config_copy[1024];

void stall_entry(unsigned index) { udc_ep_control(index, 3); }

// Entry n + 1 of the endpoint table holds endpoint n's OUT half for even n and its IN half for
// odd n; the class descriptors number the bulk pair 0x01 and 0x81. A halt on either address
// reaches the pipe that carries that direction.
unsigned entry_of(uint16_t windex)
{
    const unsigned n = windex & 0x0f;
    const bool in = windex & 0x80;
    if (n == 0)
        return in ? 1 : 0;
    // Address 0x01 gives entry 2 and 0x81 gives entry 3. A number past the table comes back as
    // UDC_PIPES, so callers must test for that before indexing.
    const unsigned pipe = 2 * n + (in ? 1 : 0);
    return pipe < UDC_PIPES ? pipe : UDC_PIPES;
}

void apply_config(uint8_t value)
{
    state_t& s = st();
    s.config = value;
    udc_build_layout();
    std::fill(std::begin(s.halt), std::end(s.halt), 0);
    // Transfers queued under the old configuration cannot continue, so their waiters get the
    // aborted status. This also ends a control transfer, so a reply has to be started after this
    // call, not before.
    end_all(USB_XS_ABORTED);
    udc_rx_dma_enable(0);
}

void apply_interface(uint16_t iface, uint16_t alt)
{
    state_t& s = st();
    // The array has three entries and is not checked here: callers must reject larger interface
    // numbers first.
    s.alt[iface] = uint8_t(alt);
    udc_build_layout();
    std::fill(s.halt, s.halt + 4, 0);
    end_all(USB_XS_ABORTED);
    udc_rx_dma_enable(0);
}

// After a configuration or interface change the hardware took itself.
void after_hw_change()
{
    for (unsigned p = 0; p < UDC_PIPES; ++p)
        if (udc_ep(p).pipe != UDC_NO_PIPE)
            udc_clear_stall(p);
    udc_program_endpoints();
}

const uint8_t* config_for(uint8_t type)
{
    state_t& s = st();
    // Slot 1 is served at high speed, slot 2 at full speed; the other-speed request the reverse.
    const bool hs = udc_get_speed() == 1;
    // At high speed DT_CONFIG compares true == true and picks slot 1, while DT_OTHER_SPEED
    // compares false == true and picks slot 2. At full speed both results flip.
    const uint8_t* d = (type == DT_CONFIG) == hs ? s.set[1] : s.set[2];
    const uint32_t n = desc_size(d);
    if (!d || n > sizeof g_config_copy)
        return nullptr;
    // The type byte is patched in a copy so that the class's own descriptor stays as registered.
    // The copy is overwritten by the next call, which is fine because control_reply copies the
    // data again.
    std::memcpy(g_config_copy, d, n);
    g_config_copy[1] = type;
    return g_config_copy;
}

void get_descriptor(const usb_setup_t& r)
{
    state_t& s = st();
    const uint8_t type = uint8_t(r.wValue >> 8), index = uint8_t(r.wValue);
    const uint8_t* d = nullptr;
    uint32_t size = 0;
    switch (type) {
    case DT_DEVICE: d = s.set[0]; break;
    case DT_CONFIG:
    case DT_OTHER_SPEED:
        if (index == 0)
            d = config_for(type);
        break;
    case DT_STRING:
        // String indexes 0 to 3 map to slots 3 to 6. A slot left empty yields null and ends in the
        // stall below.
        if (index < 4)
            d = s.set[3 + index];
        else if (index == MSOS_STRING_INDEX && s.msos.enabled)
            d = s.msos.string;
        break;
    case DT_QUALIFIER: d = s.set[7]; break;
    default:
        // Extra descriptors match on type alone, so the request's index is ignored and the first
        // match wins. A zero length marks an entry as not in use. The stored length is used
        // instead of one read from the data.
        for (const extra_desc_t& e : s.extra)
            if (e.length && e.type == type) {
                d = e.data;
                size = e.length;
                break;
            }
        break;
    }
    if (!d) {
        control_stall();
        return;
    }
    if (!size)
        size = desc_size(d);
    bool zlp = false;
    if (size == 0) {
        printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
        printk("+++++ [Warning] size for get_descriptor should not be 0. ++++++");
        printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
        zlp = true;
    }
    // The host may ask for less or more than there is: an 18-byte device descriptor goes out as 8
    // bytes for wLength 8 and as 18 bytes for wLength 64.
    control_reply(d, std::min<uint32_t>(size, r.wLength), zlp);
}

int standard(const usb_setup_t& r)
{
    state_t& s = st();
    const uint8_t recipient = r.bmRequestType & 0x1f;
    const bool to_host = r.bmRequestType & 0x80;
    int slot = -1;
    switch (r.bRequest) {
    case GET_STATUS: {
        slot = USB_CB_GET_STATUS;
        uint16_t v = 0;
        bool ok = to_host && r.wLength >= 2;
        if (recipient == 0) {
            v = s.status_word;
        } else if (recipient == 1) {
            ok &= r.wIndex < INTERFACES;
        } else if (recipient == 2) {
            const unsigned e = entry_of(r.wIndex);
            ok &= e < UDC_PIPES && udc_ep(e).pipe != UDC_NO_PIPE;
            if (ok) {
                // The live hardware state is reported, and the halt mark is brought into line with
                // it.
                v = uint16_t(udc_is_stalled(e));
                s.halt[e] = v;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            control_stall();
            break;
        }
        s.reply[0] = uint8_t(v);
        s.reply[1] = uint8_t(v >> 8);
        control_reply(s.reply, 2, false);
        break;
    }
    case CLEAR_FEATURE:
    case SET_FEATURE: {
        const bool set = r.bRequest == SET_FEATURE;
        slot = set ? USB_CB_SET_FEATURE : USB_CB_CLEAR_FEATURE;
        bool ok = !to_host && r.wLength == 0;
        if (ok && recipient == 0 && r.wValue == 1) {
            // Feature 1 on the device is remote wake-up, held as bit 1 of the status word that
            // GET_STATUS returns.
            s.status_word = uint16_t(set ? s.status_word | 2 : s.status_word & ~2);
        } else if (ok && recipient == 1 && r.wIndex < INTERFACES) {
        } else if (ok && recipient == 2 && r.wValue == 0) {
            const unsigned e = entry_of(r.wIndex);
            ok = e < UDC_PIPES && udc_ep(e).pipe != UDC_NO_PIPE;
            // Entries 0 and 1 are the control endpoint. Halting it is acknowledged without effect,
            // and clearing it only resets the mark.
            if (ok && e >= 2) {
                if (set) {
                    _stall_endpoint(e);
                } else {
                    udc_clear_stall(e);
                    s.halt[e] = 0;
                }
            } else if (ok && !set) {
                s.halt[e] = 0;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            control_stall();
            break;
        }
        control_ack();
        break;
    }
    case SET_ADDRESS:
        // The controller applies the address itself.
        slot = USB_CB_SET_ADDRESS;
        control_ack();
        break;
    case GET_DESCRIPTOR:
        slot = USB_CB_GET_DESCRIPTOR;
        if (!to_host) {
            control_stall();
            break;
        }
        get_descriptor(r);
        break;
    case GET_CONFIGURATION:
        slot = USB_CB_GET_CONFIGURATION;
        if (r.wLength != 1 || !to_host) {
            control_stall();
            break;
        }
        s.reply[0] = s.config;
        control_reply(s.reply, 1, false);
        break;
    case SET_CONFIGURATION:
        slot = USB_CB_SET_CONFIGURATION;
        if (r.wValue > 1 || to_host) {
            control_stall();
            break;
        }
        // The change comes first because it ends all transfers and rebuilds the layout; the host
        // sees the status stage only once the new configuration stands.
        apply_config(uint8_t(r.wValue));
        control_ack();
        break;
    case GET_INTERFACE:
        slot = USB_CB_GET_INTERFACE;
        if (r.wIndex >= INTERFACES || r.wLength != 1 || !to_host) {
            control_stall();
            break;
        }
        s.reply[0] = s.alt[r.wIndex];
        control_reply(s.reply, 1, false);
        break;
    case SET_INTERFACE:
        slot = USB_CB_SET_INTERFACE;
        if (r.wIndex >= INTERFACES || to_host) {
            control_stall();
            break;
        }
        apply_interface(r.wIndex, r.wValue);
        control_ack();
        break;
    default:
        control_stall();
        // Returning here skips the callback, as no slot was chosen. The other cases reach it even
        // when they stalled, and it then sees a zeroed packet.
        return 1;
    }
    callback(slot, reinterpret_cast<uintptr_t>(s.setup));
    return 0;
}

void vendor_msos(const usb_setup_t& r, bool& answered)
{
    const msos_t& m = st().msos;
    answered = false;
    if (!m.enabled)
        return;
    // Both descriptors start with their length (4 bytes), version (2) and their own wIndex (2).
    if (r.wIndex == 4 && m.compat && m.compat_len >= 8 && le16(m.compat + 6) == 4) {
        control_reply(m.compat, std::min<uint32_t>(m.compat_len, r.wLength), false);
        answered = true;
    } else if (r.wIndex == 5 && m.props && m.props_len >= 8 && le16(m.props + 6) == 5) {
        control_reply(m.props, std::min<uint32_t>(m.props_len, r.wLength), false);
        answered = true;
    }
}

} // namespace

// With n = 128 and wLength = 255 the data end on a full packet, so the zero-length packet is
// added; with n = 18 the short packet already ends the stage, and with n = wLength the host
// expects no more.
void control_reply(const uint8_t* data, uint32_t n, bool zlp)
{
    state_t& s = st();
    const usb_setup_t r = usb_setup_parse(s.setup);
    // A reply shorter than asked that ends on a whole packet needs a zero-length packet to end
    // the data stage.
    if (n < r.wLength && n % 64 == 0)
        zlp = true;
    // Static because the transfer is still reading it after this function returns. One buffer is
    // enough, since handle_setup ends the previous control transfer before a new reply is built.
    static uint8_t reply[1024];
    const uint32_t len = std::min<uint32_t>(n, sizeof reply);
    std::memcpy(reply, data, len);
    usb_xfer_req_t req{};
    req.pipe = 1;
    req.buffer = reply;
    req.length = len;
    req.flags = zlp ? USB_XF_ZLP : 0;
    s.data_stage = 1;
    // The driver task is told only once the slot holds the request; if registration fails, no
    // event is posted.
    if (usbdev_slot_register(1, &req) == 0)
        usbdev_post(1, 1, 1);
}

void control_ack()
{
    udc_ep_control(1, 5);
    udc_rx_dma_enable(0);
}

void control_stall()
{
    state_t& s = st();
    // The stored packet is gone after this, so code that still needs the request must work from a
    // parsed copy.
    std::memset(s.setup, 0, sizeof s.setup);
    stall_entry(0);
    stall_entry(1);
    udc_rx_dma_enable(0);
}

int sort_descriptors(const uint8_t* const* list)
{
    state_t& s = st();
    std::fill(std::begin(s.set), std::end(s.set), nullptr);
    unsigned strings = 0;
    uint8_t configs = 0;
    for (const uint8_t* const* p = list; *p; ++p) {
        const uint8_t* d = *p;
        switch (d[1]) {
        case DT_DEVICE:
            if (!s.set[0]) {
                s.set[0] = d;
                // Byte 17 is the number of configurations. The device descriptor should precede
                // the configurations in the list, since the test below uses this count.
                configs = d[17];
            }
            break;
        case DT_CONFIG:
            // The first configuration descriptor of value 1 for high speed, the second for full.
            if (d[5] == 1 || configs == 1) {
                if (!s.set[1])
                    s.set[1] = d;
                else if (!s.set[2])
                    s.set[2] = d;
            }
            break;
        case DT_STRING:
            if (strings < 4)
                s.set[3 + strings++] = d;
            break;
        case DT_QUALIFIER:
            if (!s.set[7])
                s.set[7] = d;
            break;
        default: break;
        }
    }
    // All eight slots are required: device, two configurations, four strings and the qualifier.
    // Slots already found stay filled even when the result is 1.
    for (const uint8_t* d : s.set)
        if (!d)
            return 1;
    return 0;
}

void apply_hw_set_config()
{
    state_t& s = st();
    const uint8_t cfg = uint8_t(readl(0x60006408) & 0xf);
    // Builds the packet the host would have sent, so the callback reads the same layout as for a
    // request handled in software.
    const uint8_t pkt[8] = {0x00, SET_CONFIGURATION, cfg, 0, 0, 0, 0, 0};
    std::memcpy(s.setup, pkt, 8);
    s.kind = 1;
    if (cfg > 1) {
        // Refused: the stall stands for the status stage, and nothing changes.
        control_stall();
        udc_program_endpoints();
        return;
    }
    apply_config(cfg);
    callback(USB_CB_SET_CONFIGURATION, reinterpret_cast<uintptr_t>(s.setup));
    after_hw_change();
}

void apply_hw_set_interface()
{
    state_t& s = st();
    const uint32_t status = readl(0x60006408);
    // A status of 0x210 means interface 1, alternate setting 2.
    const uint8_t iface = uint8_t((status >> 4) & 0xf), alt = uint8_t((status >> 8) & 7);
    const uint8_t pkt[8] = {0x01, SET_INTERFACE, alt, 0, iface, 0, 0, 0};
    std::memcpy(s.setup, pkt, 8);
    s.kind = 1;
    // The register field can hold up to 15, so this check must come before apply_interface indexes
    // its array.
    if (iface >= INTERFACES) {
        control_stall();
        udc_program_endpoints();
        return;
    }
    apply_interface(iface, alt);
    callback(USB_CB_SET_INTERFACE, reinterpret_cast<uintptr_t>(s.setup));
    after_hw_change();
}

// The setup packet the interrupt service captured.
int handle_setup()
{
    state_t& s = st();
    uint32_t words[2];
    udc_setup_words(words);
    if (!udc_rx_fifo_empty())
        _flush_fifo(0, 0);
    for (int i = 0; i < 4; ++i) {
        // The words hold the packet lowest byte first: 0x01000680 unpacks to 80 06 00 01, a
        // GET_DESCRIPTOR for the device.
        s.setup[i] = uint8_t(words[0] >> (8 * i));
        s.setup[4 + i] = uint8_t(words[1] >> (8 * i));
    }
    // A new setup packet ends whatever the control pipe was still sending.
    if (s.slot[1].active)
        usbdev_slot_complete(1, USB_XS_ABORTED);
    const usb_setup_t r = usb_setup_parse(s.setup);
    switch (r.bmRequestType & 0x60) {
    case 0x00:
        s.kind = 1;
        return standard(r);
    case 0x20:
        s.kind = 2;
        if (!s.cb[USB_CB_CLASS] || !usb_class_has_callback(USB_CB_CLASS)) {
            control_stall();
            return 0;
        }
        // Nothing follows this call, so the class has to answer or stall the request itself.
        callback(USB_CB_CLASS, reinterpret_cast<uintptr_t>(s.setup));
        return 0;
    case 0x40: {
        s.kind = 3;
        bool answered = false;
        vendor_msos(r, answered);
        // An installed vendor callback runs even when vendor_msos has already replied, and
        // refusing is then left to it.
        if (s.cb[USB_CB_VENDOR] && usb_class_has_callback(USB_CB_VENDOR)) {
            callback(USB_CB_VENDOR, reinterpret_cast<uintptr_t>(s.setup));
            return 0;
        }
        // Nothing answers it: the host learns at once instead of waiting out its time-out.
        if (!answered)
            control_stall();
        return 0;
    }
    default:
        control_stall();
        return 1;
    }
}

} // namespace usbdev
