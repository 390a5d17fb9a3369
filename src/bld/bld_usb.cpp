// The bootloader's USB device driver over the controller at 0x60006000 (line 4).
#include "src/bld/bld_usb.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/bld/bld_irq.h"
#include "src/bld/bld_usbdl.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_plat.h"

using fwfmt::get32;
using fwfmt::put32;

namespace {

// Enumerates the bootloader as a USB device and moves packets through DMA descriptors in a fixed
// DRAM area. The interrupt handler turns received packets and descriptor requests into ring
// entries. The download loop takes them from the ring and sends through bld_udc_send, and the
// handler books each completion on the entry at rd. Both sides share the ring and the controller's
// registers, so sending and queueing mask the USB line. bld_udc_init must come before any traffic,
// and bulk OUT takes one packet per bld_udc_arm_rx.
constexpr uint32_t UDC = 0x60006000;
constexpr uint32_t IN_EP(unsigned n) { return UDC + 0x20 * n; }
constexpr uint32_t OUT_EP(unsigned n) { return UDC + 0x200 + 0x20 * n; }
enum : uint32_t { EP_CTRL = 0x00, EP_STATUS = 0x04, EP_BUFSIZE = 0x08, EP_MAXPKT = 0x0c, EP_SETUP = 0x10, EP_DESC = 0x14 };
constexpr uint32_t DEV_CFG = UDC + 0x400, DEV_CTRL = UDC + 0x404, DEV_STATUS = UDC + 0x408, DEV_INT = UDC + 0x40c,
                   DEV_INT_MASK = UDC + 0x410, EP_INT = UDC + 0x414, EP_INT_MASK = UDC + 0x418,
                   UDC_EP_REG = UDC + 0x504;
constexpr uint32_t CTRL_STALL = 1, CTRL_POLL = 0x08, CTRL_SNAK = 0x80, CTRL_CNAK = 0x100;
constexpr uint32_t ST_IN_TOKEN = 0x40, ST_BNA = 0x80, ST_HE = 0x200, ST_TDC = 0x400, ST_BIT25 = 1u << 25;
constexpr uint32_t DCTL_RDE = 4, DCTL_CSR_DONE = 0x2000;
constexpr uint32_t VIC_RAW = 0x60003008;
constexpr uint32_t RCT_USB_POWER = 0x70170050, USB_PLL_PHY = 6;
constexpr unsigned USB_LINE = 4, CABLE_LINE = 0;
constexpr uint32_t EP0_SIZE = 64;

// The endpoint values of the controller's endpoint registers.
constexpr uint32_t UDC_EP0_IN = 0x02000090, UDC_EP0_OUT = 0x02000080, UDC_EP1_IN = 0x100000d1,
                   UDC_EP1_OUT = 0x100000c1;
// Bits 19 to 29 hold an endpoint's packet size: 0x02000090 >> 19 is 64 and 0x100000d1 >> 19 is
// 512. write_udc_ep_regs replaces this field for the bulk endpoints.
constexpr uint32_t MPS_FIELD = 0x7ffu << 19;

// Descriptors and data areas.
constexpr uint32_t DESC_SETUP = UDC_AREA + 0x00, DESC_EP0_IN = UDC_AREA + 0x10, DESC_EP1_IN = UDC_AREA + 0x20,
                   DESC_EP0_OUT = UDC_AREA + 0x30, DESC_EP1_OUT = UDC_AREA + 0x40;
constexpr uint32_t DESCRIPTORS = UDC_AREA + 0x100; // the descriptor set, copied here for the DMA
constexpr uint32_t EP0_OUT_DATA = UDC_AREA + 0x500;

// ---- the device's identity ----------------------------------------------------------------------
constexpr uint8_t DEVICE[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x31, 0x7a, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 1};
// Gives byte i (0 to 31) of the configuration set, with mps split low byte first: 512 becomes
// 0x00, 0x02. The third byte is the length of the whole set, 9 + 9 + 7 + 7 = 32, and must change
// with it.
constexpr uint8_t config(uint16_t mps, int i)
{
    const uint8_t c[32] = {9, 2, 32, 0, 1, 1, 0, 0xc0, 100,                             // configuration
                           9, 4, 0, 0, 2, 0xff, 0xff, 0, 0,                             // interface 0
                           7, 5, 0x01, 2, uint8_t(mps), uint8_t(mps >> 8), 0,           // bulk OUT
                           7, 5, 0x81, 2, uint8_t(mps), uint8_t(mps >> 8), 0};          // bulk IN
    return c[i];
}
constexpr uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr const char* STRINGS[4] = {nullptr, "TAVO", "Tavrolinx USB generic class", "123456789ABC"};
static_assert(sizeof DEVICE == 18 && sizeof QUALIFIER == 10);

struct placed {
    uint32_t addr, len;
};
// Where each answer sits in the DMA area.
struct desc_set {
    placed device, cfg_hs, cfg_fs, qualifier, str[4];
};
desc_set g_set;

// started gates the interrupt handler. ext_osc is chosen before bld_udc_init and carried across
// its reset.
struct udc_state {
    bool started;
    uint32_t speed; // 0 high speed, 1 full speed
    bool ext_osc;
};
udc_state g_udc;
bld_udc_ring_t g_ring;

// A fixed count of idle loops standing in for a timer: the time they take on the core (about five
// loops for one register read's time) passes here as register reads, so the host's next token
// comes within them as it does on the board.
void spin(uint32_t n)
{
    for (uint32_t i = 0; i < n; i += 5)
        (void)readl(0x60003000);
}

void set_bits(uint32_t reg, uint32_t bits) { writel(reg, readl(reg) | bits); }

uint32_t place(uint32_t at, const uint8_t* src, uint32_t n)
{
    std::memcpy(prog_dram(at), src, n);
    return n;
}

// Lays out every answer once per init, so that a request needs only an address and a length.
// Configurations for both speeds are built because the speed is known only after enumeration.
void build_descriptor_set()
{
    uint32_t at = DESCRIPTORS;
    auto put = [&](placed& p, const uint8_t* src, uint32_t n) {
        p = {at, place(at, src, n)};
        // The next descriptor starts on a word boundary while len keeps the true size: DEVICE is
        // 18 bytes, so its successor begins 20 bytes on.
        at += (n + 3) & ~3u;
    };
    put(g_set.device, DEVICE, sizeof DEVICE);
    uint8_t c[32];
    for (int i = 0; i < 32; ++i)
        c[i] = config(512, i);
    put(g_set.cfg_hs, c, 32);
    for (int i = 0; i < 32; ++i)
        c[i] = config(64, i);
    put(g_set.cfg_fs, c, 32);
    put(g_set.qualifier, QUALIFIER, sizeof QUALIFIER);
    const uint8_t lang[4] = {4, 3, 0x09, 0x04};
    put(g_set.str[0], lang, 4);
    for (int s = 1; s < 4; ++s) {
        // Room for a two-byte header and 31 characters of two bytes. The longest string has 27,
        // which makes 56 bytes and fits one 64-byte endpoint 0 packet; a new string must stay
        // within that.
        uint8_t u[64];
        const uint32_t n = uint32_t(std::strlen(STRINGS[s]));
        u[0] = uint8_t(2 + 2 * n);
        u[1] = 3;
        for (uint32_t i = 0; i < n; ++i) {
            u[2 + 2 * i] = uint8_t(STRINGS[s][i]);
            u[3 + 2 * i] = 0;
        }
        put(g_set.str[s], u, 2 + 2 * n);
    }
}

// Writes a four-word DMA descriptor. The status word carries the byte count in its low 16 bits and
// the state in its top two: 0x08000000 hands the descriptor to the controller, 0x88000000 leaves
// it marked finished.
void set_desc(uint32_t d, uint32_t status, uint32_t buffer, uint32_t next)
{
    uint8_t* p = prog_dram(d);
    put32(p + 0, status);
    put32(p + 4, 0xffffffff);
    put32(p + 8, buffer);
    put32(p + 12, next);
}

// Readies the descriptor for the next SETUP packet, whose eight bytes land in its last two words.
// Those words are overwritten here, so out_interrupt copies the request out first.
void arm_setup()
{
    uint8_t* p = prog_dram(DESC_SETUP);
    put32(p + 0, 0);
    put32(p + 4, 0xffffffff);
    put32(p + 8, 0xffffffff);
    put32(p + 12, 0xffffffff);
    writel(OUT_EP(0) + EP_SETUP, DESC_SETUP);
}

void write_udc_ep_regs()
{
    const uint32_t bulk = g_udc.speed == 1 ? 64 : 512;
    writel(UDC_EP_REG + 0, UDC_EP0_OUT);
    writel(UDC_EP_REG + 0, UDC_EP0_IN);
    writel(UDC_EP_REG + 4, (UDC_EP1_OUT & ~MPS_FIELD) | bulk << 19);
    writel(UDC_EP_REG + 8, (UDC_EP1_IN & ~MPS_FIELD) | bulk << 19);
}

void program_endpoints()
{
    writel(DEV_CFG, 0x68);
    writel(DEV_INT_MASK, 0x7f);
    // A set bit masks. ~0xffffffbc is 0x43, the causes device_interrupts serves, and the write
    // after it opens endpoints 0 and 1 in both directions (bits 0, 1, 16 and 17).
    writel(DEV_INT_MASK, 0xffffffbc);
    writel(EP_INT_MASK, 0xfffcfffc);
    set_desc(DESC_EP0_IN, 0x88000000, 0, 0);
    set_desc(DESC_EP1_IN, 0x88000000, 0, 0);
    set_desc(DESC_EP0_OUT, 0x88000000, EP0_OUT_DATA, 0);
    set_desc(DESC_EP1_OUT, 0x88000000, UDC_EP1_OUT_DATA, 0);
    writel(IN_EP(0) + EP_BUFSIZE, 0x10);
    writel(IN_EP(0) + EP_MAXPKT, 64);
    writel(IN_EP(0) + EP_DESC, DESC_EP0_IN);
    writel(IN_EP(1) + EP_CTRL, 0xa0);
    writel(IN_EP(1) + EP_BUFSIZE, 0x80);
    writel(IN_EP(1) + EP_MAXPKT, 512);
    writel(IN_EP(1) + EP_DESC, DESC_EP1_IN);
    writel(OUT_EP(0) + EP_MAXPKT, 64);
    writel(OUT_EP(0) + EP_DESC, DESC_EP0_OUT);
    arm_setup();
    writel(OUT_EP(1) + EP_CTRL, 0xa0);
    writel(OUT_EP(1) + EP_MAXPKT, 512);
    writel(OUT_EP(1) + EP_DESC, DESC_EP1_OUT);
    // High speed is assumed until the enumeration interrupt reports the real one. It is set before
    // write_udc_ep_regs, which sizes the bulk endpoints by it.
    g_udc.speed = 0;
    write_udc_ep_regs();
    // Last: clearing the soft disconnect puts the device on the bus.
    writel(DEV_CTRL, 0x7030c);
}

void queue_entry(const bld_udc_entry_t& e)
{
    g_ring.entry[g_ring.wr] = e;
    g_ring.wr = (g_ring.wr + 1) % UDC_RING_SIZE;
}

// True when an answer was queued for the loop to send.
bool answer_descriptor(const uint8_t* setup)
{
    const uint8_t type = setup[3], index = setup[2];
    const uint32_t wlength = uint32_t(setup[6] | setup[7] << 8);
    // A request for no bytes has no data stage: its status stage is the device's zero-length IN.
    if (wlength == 0) {
        queue_entry({1, UDC_KIND_EP0_SEND, UDC_EVENT_IN, g_set.device.addr, 0, 0, 0});
        return true;
    }
    placed p{0, 0};
    switch (type) {
    case 1: p = g_set.device; break;
    case 2: p = g_udc.speed == 1 ? g_set.cfg_fs : g_set.cfg_hs; break;
    case 3:
        if (index < 4) {
            p = g_set.str[index];
        } else {
            uart_puts_prog("Unknown string index\r\n");
            // A zero length still counts as an answer: the host gets an empty packet, and the loop
            // restarts reception afterwards.
            p = {g_set.device.addr, 0};
        }
        break;
    case 6: p = g_set.qualifier; break;
    case 7:
        uart_puts_prog("get other speed configuration\r\n");
        p = {g_set.device.addr, 0};
        break;
    default: return false;
    }
    // Never more than the host asked for.
    const uint32_t len = p.len < wlength ? p.len : wlength;
    // A host that asks for 9 bytes of the 32-byte configuration gets 9; one that asks for 255 gets
    // 32.
    queue_entry({1, UDC_KIND_EP0_SEND, UDC_EVENT_IN, p.addr, len, 0, 0});
    return true;
}

// Acknowledges the causes it read before serving them, so that one arriving meanwhile is not
// wiped. The speed comes before bits 0 and 1, so the endpoints have their packet size by the time
// bulk OUT is armed.
void device_interrupts()
{
    const uint32_t v = readl(DEV_INT);
    if (!v)
        return;
    writel(DEV_INT, v);
    uint32_t serviced = 0;
    if (v & 0x40) {
        set_bits(DEV_CFG, 1u << 17);
        const uint32_t speed = (readl(DEV_STATUS) >> 13) & 3;
        if (speed <= 1) {
            g_udc.speed = speed;
            const uint32_t bulk = speed == 1 ? 64 : 512;
            writel(IN_EP(1) + EP_MAXPKT, bulk);
            writel(OUT_EP(1) + EP_MAXPKT, bulk);
        }
        write_udc_ep_regs();
        serviced |= 0x40;
    }
    if (v & 3) {
        writel(IN_EP(0) + EP_CTRL, readl(IN_EP(0) + EP_CTRL) & ~CTRL_STALL);
        set_bits(DEV_CTRL, DCTL_CSR_DONE);
        // bld_udc_init leaves the bulk OUT descriptor marked finished; this is what lets the first
        // command block in.
        bld_udc_arm_rx(UDC_EP1_OUT_DATA);
        serviced |= v & 3;
    }
    if (v & ~0x43u) {
        uart_puts_prog("serviced_int= ");
        if (serviced) {
            uart_puts_prog("0x");
            uart_put_hex_prog(serviced);
        }
        uart_puts_prog("\r\n");
    }
}

// Serves one endpoint per call, endpoint 0 first, and acknowledges only that one's bit. If the
// other is pending too, its bit stays set and the level-triggered line brings the handler back.
void out_interrupt(uint32_t ep_int)
{
    if (ep_int & (1u << 16)) {
        writel(EP_INT, 1u << 16);
        const uint32_t st = readl(OUT_EP(0) + EP_STATUS);
        // Bits 4 and 5 tell a SETUP packet (0x20) from OUT data (0x10), such as the host's empty
        // status packet after an answer.
        if ((st & 0x30) == 0x20) {
            writel(OUT_EP(0) + EP_STATUS, 0x20);
            uint8_t setup[8];
            std::memcpy(setup, prog_dram(DESC_SETUP + 8), 8);
            bool answered = false;
            if ((setup[0] & 0x60) == 0) {
                if (setup[1] == 6) {
                    answered = answer_descriptor(setup);
                } else {
                    uart_puts_prog("unknown request= ");
                    if (setup[1]) {
                        uart_puts_prog("0x");
                        uart_put_hex8_prog(setup[1]);
                    }
                    uart_puts_prog("\r\n");
                }
            }
            arm_setup();
            // The controller stops receiving at every SETUP; an answer's last packet starts it
            // again. A request with no answer (another class's, an unknown descriptor) must start
            // it here, or neither endpoint hears the host again and the download waits for ever.
            if (!answered)
                set_bits(DEV_CTRL, DCTL_RDE);
        } else if ((st & 0x30) == 0x10) {
            writel(OUT_EP(0) + EP_STATUS, 0x10);
            set_bits(DEV_CTRL, DCTL_RDE);
            arm_setup();
        }
        writel(OUT_EP(0) + EP_STATUS, ST_BNA | ST_HE);
        return;
    }
    if (ep_int & (1u << 17)) {
        writel(EP_INT, 1u << 17);
        const uint8_t* d = prog_dram(DESC_EP1_OUT);
        const uint32_t st = get32(d);
        if ((st & 0xc0000000) == 0x80000000) {
            const uint32_t count = st & 0xffff;
            if (count == 0)
                uart_puts_prog("rx_length is 0\r\n");
            // The endpoint stays masked and refuses packets until the loop has used this one and
            // called bld_udc_arm_rx. Otherwise the next packet could overwrite the buffer while it
            // is being read.
            set_bits(EP_INT_MASK, 1u << 17);
            writel(OUT_EP(1) + EP_CTRL, readl(OUT_EP(1) + EP_CTRL) | CTRL_SNAK);
            queue_entry({1, UDC_KIND_RX, UDC_EVENT_RX, get32(d + 8), count, count, 0});
        }
        writel(OUT_EP(1) + EP_STATUS, ST_BNA | ST_HE | ST_BIT25 | 0x10);
        return;
    }
    writel(EP_INT, ep_int & 0x00070000);
}

void in_interrupt(uint32_t ep_int)
{
    if (ep_int & 1u) {
        writel(EP_INT, 1u);
        const uint32_t st = readl(IN_EP(0) + EP_STATUS);
        if (st & ST_TDC) {
            set_bits(EP_INT_MASK, 1u);
            while (readl(IN_EP(0) + EP_STATUS) & ST_TDC)
                writel(IN_EP(0) + EP_STATUS, ST_TDC);
            // Adds the byte count the descriptor reports; the loop sends any further packet from
            // buffer + done. Endpoint 1 below moves buffer as well.
            g_ring.entry[g_ring.rd].done += get32(prog_dram(DESC_EP0_IN)) & 0xffff;
            if (g_ring.in_flight)
                --g_ring.in_flight;
            if (g_ring.in_flight != 0)
                uart_puts_prog("response index failed\r\n");
        }
        writel(IN_EP(0) + EP_STATUS, ST_BNA | ST_HE);
        const uint32_t other = st & ~(ST_TDC | ST_BNA | ST_HE | ST_IN_TOKEN);
        writel(IN_EP(0) + EP_STATUS, st & ~ST_TDC);
        if (other) {
            uart_puts_prog("ep(in) int status=0x");
            uart_put_hex_prog(other);
            uart_puts_prog("\r\n");
        }
        return;
    }
    if (ep_int & 2u) {
        writel(EP_INT, 2u);
        const uint32_t st = readl(IN_EP(1) + EP_STATUS);
        if (st & ST_TDC) {
            set_bits(EP_INT_MASK, 2u);
            while (readl(IN_EP(1) + EP_STATUS) & ST_TDC)
                writel(IN_EP(1) + EP_STATUS, ST_TDC);
            spin(0x8ff);
            bld_udc_entry_t& e = g_ring.entry[g_ring.rd];
            // Only an upload entry has more set. Responses are sent outside the ring, often while
            // a received packet's entry is still at rd, and their completion must not change that
            // entry or in_flight.
            if (e.more) {
                const uint32_t count = get32(prog_dram(DESC_EP1_IN)) & 0xffff;
                e.done += count;
                e.buffer += count;
                if (g_ring.in_flight)
                    --g_ring.in_flight;
                if (g_ring.in_flight != 0)
                    uart_puts_prog("failed in ISR\r\n");
            }
        }
        if (st & ST_IN_TOKEN) {
            writel(IN_EP(1) + EP_CTRL, readl(IN_EP(1) + EP_CTRL) | CTRL_SNAK);
            writel(IN_EP(1) + EP_STATUS, ST_IN_TOKEN);
        }
        if (st & ST_BNA)
            uart_puts_prog("BNA\r\n");
        if (st & ST_HE)
            uart_puts_prog("HE\r\n");
        writel(IN_EP(1) + EP_STATUS, st & (ST_BNA | ST_HE));
        return;
    }
    writel(EP_INT, ep_int & 0x7);
}

} // namespace

bld_udc_ring_t& bld_udc_ring() { return g_ring; }

void bld_udc_mask() { bld_vic_disable(USB_LINE); }
void bld_udc_unmask() { bld_vic_enable(USB_LINE); }

void bld_udc_queue(const bld_udc_entry_t& e)
{
    bld_udc_mask();
    queue_entry(e);
    bld_udc_unmask();
}

uint32_t bld_udc_bulk_size() { return g_udc.speed == 1 ? 64 : 512; }
void bld_usb_set_ext_osc(bool on) { g_udc.ext_osc = on; }

// The ring, the protocol context and the descriptors must be ready before program_endpoints, whose
// last write connects the device and lets the host start asking.
void bld_udc_init()
{
    const bool ext = g_udc.ext_osc;
    g_udc = {};
    g_udc.ext_osc = ext;
    g_ring = {};
    bld_usbdl_reset_ctx();
    build_descriptor_set();
    uart_puts_prog("init_usb_dev done\r\n");
    program_endpoints();
    uart_puts_prog("init_usb_hardware done\r\n");
    bld_vic_set_type(USB_LINE, BLD_IRQ_HIGH_LEVEL);
    bld_vic_enable(USB_LINE);
    bld_vic_set_type(CABLE_LINE, BLD_IRQ_HIGH_LEVEL);
    if (bld_udc_cable())
        set_bits(DEV_CTRL, 1);
    g_udc.started = true;
}

// Serves the device causes and then a single endpoint, OUT before IN. Whatever is still pending
// raises the line again after the unmask.
void bld_udc_isr()
{
    if (!g_udc.started) {
        bld_vic_disable(USB_LINE); // a line nobody serves would enter again for ever
        return;
    }
    bld_udc_mask();
    device_interrupts();
    const uint32_t ep_int = readl(EP_INT);
    if (ep_int & 0x00070000)
        out_interrupt(ep_int);
    else if (ep_int & 0x7)
        in_interrupt(ep_int);
    bld_udc_unmask();
}

// Sends at most one packet and takes its size off *remaining, so the caller repeats. Returns 1
// after a full packet, 0 after a short one, and -1 with *remaining unchanged when no IN token
// came. For 130 bytes at 64 a packet, three calls return 1, 1 and 0.
int bld_udc_send(int ep, uint32_t buffer, uint32_t* remaining)
{
    const uint32_t mps = ep == 0 ? EP0_SIZE : bld_udc_bulk_size();
    const uint32_t n = *remaining < mps ? *remaining : mps;
    const uint32_t desc = ep == 0 ? DESC_EP0_IN : DESC_EP1_IN;
    bld_udc_mask();
    set_desc(desc, 0x08000000 | n, buffer, 0);
    writel(IN_EP(unsigned(ep)) + EP_CTRL, readl(IN_EP(unsigned(ep)) + EP_CTRL) | CTRL_CNAK);
    // The host's IN token; a host that went away leaves the packet unsent after a second.
    const uint64_t end = timer_ms_prog() + 1000;
    while (!(readl(IN_EP(unsigned(ep)) + EP_STATUS) & ST_IN_TOKEN)) {
        if (timer_ms_prog() >= end) {
            bld_udc_unmask();
            uart_puts_prog("no IN token\r\n");
            return -1;
        }
    }
    writel(IN_EP(unsigned(ep)) + EP_STATUS, ST_IN_TOKEN);
    // Opens the completion interrupt that in_interrupt closes each time. The line itself is still
    // masked, so the completion waits until *remaining is updated.
    writel(EP_INT_MASK, readl(EP_INT_MASK) & ~(1u << ep));
    writel(IN_EP(unsigned(ep)) + EP_CTRL, readl(IN_EP(unsigned(ep)) + EP_CTRL) | CTRL_POLL);
    spin(0xffff);
    *remaining -= n;
    bld_udc_unmask();
    if (n == mps)
        return 1;
    if (*remaining)
        uart_puts_prog("remaind size is not 0\r\n");
    return 0;
}

// Sixteen bytes are below either bulk size, so the response is one short packet. It uses the same
// descriptor as uploads, so no upload packet may be in flight.
void bld_udc_send_response(uint32_t code, uint32_t arg1, uint32_t arg2)
{
    uint8_t* p = prog_dram(UDC_EP1_IN_DATA);
    put32(p + 0, 0x55525350);
    put32(p + 4, code);
    put32(p + 8, arg1);
    put32(p + 12, arg2);
    uint32_t remaining = 16;
    bld_udc_send(1, UDC_EP1_IN_DATA, &remaining);
}

// Readies bulk OUT for one packet at buffer. The descriptor is written first and CTRL_CNAK last,
// because that lets the host's packet in and the controller must know by then where to put it.
void bld_udc_arm_rx(uint32_t buffer)
{
    set_desc(DESC_EP1_OUT, 0x08000000, buffer, 0);
    writel(EP_INT_MASK, readl(EP_INT_MASK) & ~(1u << 17));
    set_bits(DEV_CTRL, DCTL_RDE);
    spin(0x100);
    writel(OUT_EP(1) + EP_CTRL, readl(OUT_EP(1) + EP_CTRL) | CTRL_CNAK);
}

uint32_t bld_udc_ep1_out_desc_status() { return get32(prog_dram(DESC_EP1_OUT)); }
void bld_udc_enable_rx_dma() { set_bits(DEV_CTRL, DCTL_RDE); }

int bld_udc_cable() { return int(readl(VIC_RAW) & 1); }

void bld_udc_disconnect()
{
    if (bld_udc_cable()) {
        writel(DEV_CTRL, 0x400);
        writel(DEV_CFG, 4);
    }
}

void bld_udc_mask_all_and_disconnect()
{
    writel(DEV_INT_MASK, 0xffffffff);
    writel(EP_INT_MASK, 0xffffffff);
    writel(DEV_CTRL, 0x400);
    writel(DEV_CFG, 4);
}

// Clearing started first makes a late bld_udc_isr switch the line off instead of serving the
// controller. Pending causes are acknowledged by writing ones, and both masks are closed.
void bld_udc_reset_registers()
{
    g_udc.started = false;
    writel(DEV_CFG, 0);
    writel(DEV_CTRL, 0);
    writel(DEV_INT, 0x7f);
    writel(DEV_INT_MASK, 0x7f);
    writel(EP_INT, 0xffffffff);
    writel(EP_INT_MASK, 0xffffffff);
}

// With the external oscillator the PLL and PHY bits are left alone. The long wait comes before
// bld_udc_disconnect, which is the first access to the controller.
void bld_usb_power_up()
{
    spin(0x100);
    if (!g_udc.ext_osc)
        writel(RCT_USB_POWER, readl(RCT_USB_POWER) | USB_PLL_PHY);
    spin(0x10000);
    bld_vic_set_type(CABLE_LINE, BLD_IRQ_HIGH_LEVEL);
    bld_udc_disconnect();
}

void bld_usb_shutdown()
{
    bld_usb_power_up();
    writel(RCT_USB_POWER, readl(RCT_USB_POWER) & ~USB_PLL_PHY);
}
