// The controller driver: start, cable monitor, pipe table and layouts, interrupt service.
#include <algorithm>
#include <cstring>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"
#include "src/usb/udc_internal.h"
#include "src/usb/usbdev_core.h"

namespace udc {

namespace {
// The driver's single state object, shared by the cable monitor, the interrupt service, the
// watchdog and the task-side calls. It starts as zeros apart from iso_carry, which starts at 8.
state_t g_state;
constexpr uint8_t EP_ADDR[UDC_PIPES] = {0x00, 0x80, 0x01, 0x82, 0x03, 0x84, 0x05, 0x86};
constexpr uint32_t CABLE_PERIOD = 300, CABLE_PHASE = 5;
// A set bit masks its source. Of the seven device interrupts the default masks only DI_SOF; the
// suspended value opens that one too, so that a start of frame can signal the resume; the
// isochronous value masks DI_IDLE and DI_US and keeps DI_SOF open for the frame check.
constexpr uint32_t DEV_MASK_DEFAULT = 0xffffffa0, DEV_MASK_SUSPENDED = 0xffffff80, DEV_MASK_ISO = 0xffffff94;
// The low half covers IN endpoints, the high half OUT endpoints. The default opens endpoints 0 to
// 2 (pipes 0 to 5), the isochronous value endpoints 0 to 3.
constexpr uint32_t EP_MASK_DEFAULT = 0xfff8fff8, EP_MASK_ISO = 0xfff0fff0;
constexpr uint32_t EMPTY_TRIES = 10001, EMPTY_LOOPS = 1000;
// Lies outside the microframe range 0 to 7, so it can't be mistaken for a carry that was found.
constexpr uint8_t CARRY_NONE = 8;
constexpr RELTIM ISO_WATCHDOG = 300, ISO_FLAG_POLL = 10;
constexpr uint32_t PHY_HOLD_LOOPS = 0x7000;
constexpr FLGPTN ISO_EVENT = 1;
} // namespace

state_t& st() { return g_state; }

void spin(uint32_t loops)
{
    // One register read counts as five loops, so spin(256) makes 52 reads.
    for (uint32_t i = 0; i < loops; i += 5)
        (void)readl(DEV_STATUS);
}

} // namespace udc

using namespace udc;

// The index wraps at eight, so 8 gives entry 0. Callers get a reference to the live entry, not a
// copy.
udc_ep_cfg_t& udc_ep(unsigned index) { return st().ep[index & 7]; }
udc_pipe_regs_t& udc_pipe(unsigned pipe) { return st().pipe[pipe & 7]; }
const udc_options_t& udc_options() { return st().opt; }
uint32_t udc_bus_state() { return st().bus_state; }
void udc_set_bus_state(uint32_t s) { st().bus_state = s; }
bool udc_rx_fifo_empty() { return readl(DEV_STATUS) & DSTS_RX_EMPTY; }

void udc_set_hmsg_table(const usb_hmsg_table_t* table)
{
    // A null table is reported but still stored; udc_hmsg then calls nothing.
    if (!table)
        printk("FATAL ERROR: NOT INIT USB HMI MESSAGE !!");
    st().hmsg = table;
}

void udc_hmsg(int slot)
{
    const usb_hmsg_table_t* t = st().hmsg;
    // The operation runs in the caller's context, which for bus events is the interrupt service
    // and for cable events the cyclic handler, so it must not block.
    if (t && slot >= 0 && slot < USB_HMSG_SLOTS && t->slot[slot])
        t->slot[slot]();
}

bool udc_cable_status() { return readl(VIC_RAW) & 1; }

namespace {

void cable_monitor(VP_INT)
{
    state_t& s = st();
    // The sampled level is compared with the remembered one, so each change is reported once, at
    // the first sample that sees it.
    const bool cable = udc_cable_status();
    if (cable && !s.cable_connected) {
        printk("usb cable is inserted");
        udc_hmsg(USB_HMSG_CABLE_IN);
        s.cable_connected = 1;
    } else if (!cable && s.cable_connected) {
        // Set before the message goes out, so an operation that asks for the bus state already
        // sees the default state.
        s.bus_state = UDC_BUS_DEFAULT;
        printk("usb cable is removed");
        udc_hmsg(USB_HMSG_CABLE_OUT);
        s.cable_connected = 0;
        // The framework ends what was in flight (status 8), so that no class task waits on.
        if (usbdev_running()) {
            // This path does not run through udc_isr, which wakes the framework after a posted
            // event, so it has to do the wake itself.
            usbdev_isr_post(UDC_EV_DETACH);
            usbdev_isr_wake();
        }
    }
}

} // namespace

void udc_start_cable_monitor()
{
    state_t& s = st();
    // The handler is created once and TA_STA starts it at creation. The id is kept only when
    // positive, so a failed creation is tried again at the next call.
    if (!s.cable_cyc) {
        const T_CCYC c{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = cable_monitor, .cyctim = CABLE_PERIOD,
                       .cycphs = CABLE_PHASE};
        const ER_ID id = acre_cyc(&c);
        if (id > 0)
            s.cable_cyc = id;
    }
    udc_init_pipes();
    udc_soft_disconnect();
}

void udc_init_pipes()
{
    state_t& s = st();
    rct_usb_phy_on();
    rct_usb_phy_hook();
    vic_set_irq_type(0, VIC_TRIG_HIGH);
    // The PHY and line setup above runs at every call; the memory is taken and the pipe records
    // are filled only once.
    if (!s.pipes_built) {
        // With the present tables this comes to 1 setup descriptor, 8 heads and 81 ring entries,
        // 90 descriptors or 1440 bytes, and to 54528 bytes of data areas.
        uint32_t descs = 1; // the setup descriptor
        uint32_t data = 0;
        for (unsigned p = 0; p < UDC_PIPES; ++p) {
            descs += 1 + RING_SIZE[p];
            data += DATA_SIZE[p];
        }
        void* d = nullptr;
        void* b = nullptr;
        if (get_align_buf(&d, &s.desc_raw, descs * 16, 32, 1) < 0 || get_align_buf(&b, &s.data_raw, data, 32, 1) < 0)
            return;
        uint32_t dp = dram_phys(d), bp = dram_phys(b);
        for (unsigned p = 0; p < UDC_PIPES; ++p) {
            udc_pipe_regs_t& r = s.pipe[p];
            const unsigned k = p / 2;
            const bool in = is_in(p);
            r.ctrl = in ? in_ep(k, EP_CTRL) : out_ep(k, EP_CTRL);
            r.status = in ? in_ep(k, EP_STATUS) : out_ep(k, EP_STATUS);
            r.bufsize = in ? in_ep(k, EP_BUFSIZE) : 0;
            r.maxpkt = in ? in_ep(k, EP_MAXPKT) : out_ep(k, EP_MAXPKT);
            r.setup = p == 0 ? out_ep(0, EP_SETUP) : 0;
            r.desc_ptr = in ? in_ep(k, EP_DESC) : out_ep(k, EP_DESC);
            // Pipes 0 and 1 share the first register; from pipe 2 on each has its own, pipe 2 at
            // offset 4 and pipe 7 at offset 24, the offsets udc_program_endpoints writes.
            r.udc_ep = UDC_EP_REG + 4 * (p < 2 ? 0 : p - 1);
            if (p == 0) {
                r.setup_desc = dp;
                dp += 16;
            }
            // A pipe's ring follows its own descriptor directly: pipe 2 has its head at offset 48
            // and its ring at 64. udc_build_layout relies on this when it steps back 16 bytes from
            // the ring to find the head.
            r.head = r.last = dp;
            dp += 16;
            r.ring = RING_SIZE[p] ? dp : 0;
            r.ring_size = RING_SIZE[p];
            dp += 16 * RING_SIZE[p];
            r.data = bp;
            r.data_size = DATA_SIZE[p];
            bp += DATA_SIZE[p];
        }
        s.pipes_built = 1;
    }
}

void udc_shutdown()
{
    // A new machine: its pools and kernel objects are new too, so nothing is given back.
    st() = state_t{};
}

int udc_get_speed()
{
    // Bits 14:13 of the device status: 0 is high speed and returns 1, 1 is full speed and returns
    // 0, the other two values return 2.
    const uint32_t v = (readl(DEV_STATUS) >> 13) & 3;
    return v == 0 ? 1 : v == 1 ? 0 : 2;
}

int udc_is_enumerated() { return int(st().enumerated); }

uint16_t udc_get_status_word()
{
    const uint16_t w = uint16_t(readl(DEV_STATUS));
    usbdev_state_suspended(w & DSTS_SUSPENDED);
    return w;
}

// This call and the setters below only record values. Chunk mode, force_fs and self_powered reach
// the control and configuration registers at the next udc_hw_init, while the interrupt service
// reads the layout afresh at its events.
void udc_set_options(const udc_options_t& o) { st().opt = o; }
void udc_set_layout(uint32_t layout) { st().opt.layout = layout; }
void udc_set_chunk(uint32_t on, uint32_t size)
{
    st().opt.chunk = on;
    // A size of zero selects the default of 0xfff0 bytes.
    st().opt.chunk_size = size ? size : CHUNK_DEFAULT;
}
void udc_set_single_buffer(uint32_t out, uint32_t in)
{
    st().opt.sb_out = out;
    st().opt.sb_in = in;
}
void udc_set_wait_in_token(uint32_t on) { st().opt.wait_in_token = on; }
void udc_set_force_fs(uint32_t on) { st().opt.force_fs = on; }
void udc_set_self_powered(uint32_t on) { st().opt.self_powered = on; }

void udc_irq_mask(uint32_t selector, int mode)
{
    // For the selector of all sources, mode 0 masks and then also acknowledges everything, mode 1
    // opens a fixed set and leaves pending events alone, and mode 2 only acknowledges.
    if (selector == 0xfff00000u) {
        if (mode == 0) {
            writel(DEV_INT_MASK, DI_ALL);
            writel(EP_INT_MASK, 0xffffffffu);
        } else if (mode == 1) {
            writel(DEV_INT_MASK, 0xffffffb4u);
            writel(EP_INT_MASK, 0xfffcfffcu);
            return;
        }
        writel(DEV_INT, DI_ALL);
        writel(EP_INT, 0xffffffffu);
        return;
    }
    // The mode is ignored here: the masks are written whole, chosen by the layout and, outside the
    // isochronous one, by whether the bus is suspended.
    if (selector == 0xffe00000u) {
        const bool iso = st().opt.layout == 2;
        writel(DEV_INT_MASK, iso ? DEV_MASK_ISO : st().bus_state == UDC_BUS_SUSPENDED ? DEV_MASK_SUSPENDED : DEV_MASK_DEFAULT);
        writel(EP_INT_MASK, iso ? EP_MASK_ISO : EP_MASK_DEFAULT);
        return;
    }
    uint32_t dev = 0, ep = 0;
    // Device selector bits sit two places above the register bits: 0x80 gives bit 5, DI_SOF.
    for (unsigned b = 0; b < 7; ++b)
        if (selector & (0x4u << b))
            dev |= 1u << b;
    // The pipe selectors are not contiguous: 0x20000 lies between pipes 5 and 6 and selects
    // nothing.
    constexpr uint32_t PIPE_SEL[UDC_PIPES] = {0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x40000, 0x80000};
    for (unsigned p = 0; p < UDC_PIPES; ++p)
        if (selector & PIPE_SEL[p])
            ep |= ep_int_bit(p);
    switch (mode) {
    case 0:
        set_bits(DEV_INT_MASK, dev);
        set_bits(EP_INT_MASK, ep);
        break;
    case 1:
        clear_bits(DEV_INT_MASK, dev);
        clear_bits(EP_INT_MASK, ep);
        break;
    default:
        // A plain write, because a read-modify-write would carry other pending bits back into the
        // register and acknowledge them as well.
        writel(DEV_INT, dev);
        writel(EP_INT, ep);
        break;
    }
}

void _empty_dma_fifo()
{
    for (unsigned p = 1; p < UDC_PIPES; p += 2)
        set_bits(udc_pipe(p).ctrl, CTRL_FLUSH);
    // On the chips udc_hw_init marks as special only the IN flushes above are done.
    if (st().special || udc_rx_fifo_empty())
        return;
    // The receive FIFO is drained by the processor, so DMA mode is off during the loop. Each word
    // read is followed by a pause, and the number of tries is bounded so that a FIFO that never
    // empties can't hang the caller.
    clear_bits(DEV_CTRL, DCTL_DMA_MODE);
    uint32_t i = 0;
    for (; i < EMPTY_TRIES && !udc_rx_fifo_empty(); ++i) {
        (void)readl(RX_FIFO);
        spin(EMPTY_LOOPS);
    }
    if (i == EMPTY_TRIES)
        printk("[USB] _empty_dma_fifo: failed");
    // DMA mode comes back after a failed drain too, since the transfers run on descriptors.
    set_bits(DEV_CTRL, DCTL_DMA_MODE);
}

namespace {

void enable_pipe(unsigned p)
{
    state_t& s = st();
    udc_pipe_regs_t& r = s.pipe[p];
    const udc_ep_cfg_t& e = s.ep[p];
    // The register is written whole, not merged with its old value. Pipes other than the control
    // pair start with NAK set, so they refuse the host until a transfer opens them.
    writel(r.ctrl, e.type | (p >= 2 ? CTRL_SNAK : 0));
    if (is_in(p))
        writel(r.bufsize, (e.mps_split / 4) * (p == 3 || p == 7 ? 2 : 1));
    writel(r.maxpkt, e.mps_reg);
    if (p == 0) {
        udc_set_desc(r.setup_desc, 0, 0xffffffffu, 0xffffffffu, 0xffffffffu);
        writel(r.setup, r.setup_desc);
    }
    udc_set_desc(r.head, DESC_DMA_DONE | DESC_LAST, 0xffffffffu, r.data, r.head);
    // The head starts owned by the host side (busy): nothing lands until a transfer arms it.
    udc_set_desc_word(r.head, 0, 0x88000000u);
    writel(r.desc_ptr, r.head);
    r.last = r.head;
    if (r.ring) {
        // The ring is closed: entry 31 of a 32-entry ring links back to entry 0, and a ring of one
        // entry links to itself.
        for (uint32_t i = 0; i < r.ring_size; ++i) {
            const uint32_t d = r.ring + 16 * i;
            udc_set_desc(d, 0x08000000u, 0xffffffffu, 0xffffffffu, r.ring + 16 * ((i + 1) % r.ring_size));
        }
        // From here on the pipe starts at its ring instead of its own descriptor; udc_build_layout
        // undoes this before the next rebuild.
        r.head = r.last = r.ring;
        writel(r.desc_ptr, r.ring);
    }
}

void fill_layout()
{
    state_t& s = st();
    const bool iso = s.opt.layout == 2;
    // Only a reported full speed selects 64 here; an undetermined speed gets 512.
    // udc_enum_done_task sets the size again once enumeration has settled the speed.
    const uint32_t bulk = udc_get_speed() == 0 ? BULK_FS : BULK_HS;
    for (unsigned p = 0; p < UDC_PIPES; ++p) {
        udc_ep_cfg_t& e = s.ep[p];
        // Clears the pending, deferred and started flags as well, so a rebuild forgets IN
        // transfers in progress.
        e = udc_ep_cfg_t{};
        e.addr = EP_ADDR[p];
        e.pipe = UDC_NO_PIPE;
        uint32_t mps = 0;
        if (p < 2) {
            e.type = UDC_TYPE_CONTROL;
            mps = CTRL_MPS;
        } else if (!iso && p < 4) {
            e.type = UDC_TYPE_BULK;
            mps = bulk;
        } else if (!iso && p < 6) {
            e.type = UDC_TYPE_INTR;
            mps = 64;
        } else if (iso && p >= 6) {
            e.type = UDC_TYPE_ISO;
            mps = 512;
        } else {
            // A pipe outside the layout keeps its address but has UDC_NO_PIPE, so udc_build_layout
            // does not enable it.
            continue;
        }
        e.pipe = uint8_t(p);
        e.mps_reg = e.mps_split = mps;
    }
}

} // namespace

void udc_build_layout()
{
    state_t& s = st();
    // The table has to be filled first, because enable_pipe takes the type and packet sizes from
    // it.
    fill_layout();
    // A pipe's head descriptor was given to the ring when the ring was built: take the pipe's own
    // descriptor back so that a rebuilt layout starts from the same memory.
    for (unsigned p = 0; p < UDC_PIPES; ++p) {
        udc_pipe_regs_t& r = s.pipe[p];
        if (r.ring)
            r.head = r.ring - 16;
        r.xfer = 0;
    }
    for (unsigned p = 0; p < UDC_PIPES; ++p)
        if (s.ep[p].pipe != UDC_NO_PIPE)
            enable_pipe(p);
}

void udc_program_endpoints()
{
    state_t& s = st();
    // The packet size occupies bits 29:19, so 512 becomes 0x10000000.
    auto mps_field = [](uint32_t mps) { return (mps & 0x7ff) << 19; };
    writel(UDC_EP_REG, 0x80 | mps_field(s.ep[0].mps_reg));
    writel(UDC_EP_REG, 0x90 | mps_field(s.ep[1].mps_reg));
    if (s.opt.layout == 2) {
        // The low 11 status bits move to bits 17:7, where the words of the other layouts carry a
        // fixed 0x80. A status of 1 gives that same 0x80. The value is as of this call and does
        // not follow later changes.
        const uint32_t cia = (readl(DEV_STATUS) & 0x7ff) << 7;
        writel(UDC_EP_REG + 4 * 5, 0x23 | cia | mps_field(s.ep[6].mps_reg));
        writel(UDC_EP_REG + 4 * 6, 0x33 | cia | mps_field(s.ep[7].mps_reg));
    } else {
        writel(UDC_EP_REG + 4 * 1, 0xc1 | mps_field(s.ep[2].mps_reg));
        writel(UDC_EP_REG + 4 * 2, 0xd1 | mps_field(s.ep[3].mps_reg));
        writel(UDC_EP_REG + 4 * 3, 0xe2 | mps_field(s.ep[4].mps_reg));
        writel(UDC_EP_REG + 4 * 4, 0xf2 | mps_field(s.ep[5].mps_reg));
    }
    // Set last, once the endpoint words are in place.
    set_bits(DEV_CTRL, DCTL_CSR_DONE);
}

int udc_hw_init()
{
    state_t& s = st();
    uint32_t a = 0, b = 0, c = 0;
    rct_get_chip_version(&a, &b, &c);
    s.chip = a;
    // Must be known before _empty_dma_fifo runs, which skips draining the receive FIFO when it is
    // set.
    s.special = (a == 5 && (b == 1 || b == 5)) || a == 7;
    for (unsigned p = 1; p < UDC_PIPES; p += 2)
        set_bits(udc_pipe(p).ctrl, CTRL_FLUSH);
    _empty_dma_fifo();
    // Sources are masked and pending events dropped before the endpoint table and descriptors are
    // rebuilt, so the interrupt service doesn't act on half-built ones.
    udc_irq_mask(0xfff00000u, 0);
    // The single-buffer arming is reloaded from the options here; out_handler takes the OUT side
    // away after one finished transfer on pipe 2.
    s.sb_out_armed = s.opt.sb_out;
    s.sb_in_armed = s.opt.sb_in;
    udc_build_layout();
    writel(DEV_CFG, (s.opt.force_fs ? DCFG_FS : 0) | (s.opt.self_powered ? DCFG_SELF_POWERED : 0) | DCFG_BASE);
    // One bit per OUT pipe; only pipe 0 is in the mask after a start. out_handler removes a pipe's
    // bit when its transfer ends.
    s.rx_dma_mask = 1u << 0;
    // The soft-disconnect bit is kept: the device joins the bus when the framework connects it,
    // once its tasks are there to answer.
    writel(DEV_CTRL, (s.opt.chunk ? DCTL_CHUNK : DCTL_NORMAL) | (readl(DEV_CTRL) & DCTL_SD));
    // The delay makes this a task-context call; it can't run from an interrupt or time-event
    // handler.
    dly_tsk(1);
    // Interrupts are opened after the registers and descriptors have been set up. The mode
    // argument has no effect with this selector.
    udc_irq_mask(0xffe00000u, 1);
    s.status_stage = 0;
    s.setup_words[0] = s.setup_words[1] = 0xffffffffu;
    return 0;
}

void udc_soft_disconnect()
{
    state_t& s = st();
    // An enumerated device may still raise events, so its interrupts are masked and acknowledged
    // before it leaves the bus; otherwise the PHY is switched on before the registers are written.
    if (s.enumerated) {
        udc_irq_mask(0xfff00000u, 0);
        spin(256);
        // The whole control register is replaced, so DMA mode and the other run bits go off too.
        // udc_hw_init puts them back and keeps this bit until udc_connect.
        writel(DEV_CTRL, DCTL_SD);
        writel(DEV_CFG, 4);
        spin(65536);
        s.enumerated = 0;
    } else {
        rct_usb_phy_on();
        writel(DEV_CTRL, DCTL_SD);
        writel(DEV_CFG, 4);
        spin(65536);
    }
}

void udc_connect() { clear_bits(DEV_CTRL, DCTL_SD); }

void udc_ep0_arm_setup()
{
    state_t& s = st();
    udc_pipe_regs_t& r = s.pipe[0];
    // Tells out_handler that an empty OUT packet on pipe 0 is the end of a control read and not
    // data to report.
    s.status_stage = 1;
    // A single descriptor that links to itself, given to the controller with the pipe's own data
    // area as its buffer.
    udc_set_desc(r.head, DESC_HOST_READY | DESC_LAST, 0xffffffffu, r.data, r.head);
    writel(r.desc_ptr, r.head);
    r.last = r.head;
    udc_rx_dma_enable(0);
}

void udc_set_ep_maxpacket(unsigned index, uint32_t mps)
{
    udc_ep_cfg_t& e = udc_ep(index);
    e.mps_reg = e.mps_split = mps;
    // enable_pipe rewrites the descriptors and the ring as well as the size registers, so the pipe
    // must be idle. For a pipe outside the layout the size is only stored.
    if (e.pipe != UDC_NO_PIPE)
        enable_pipe(e.pipe);
}

// The stall flag is bit 0, so the result is 1 or 0.
int udc_is_stalled(unsigned pipe) { return int(readl(udc_pipe(pipe).ctrl) & CTRL_STALL); }
uint32_t udc_get_ep_maxpacket(unsigned index) { return udc_ep(index).mps_reg; }

void prusb_get_version(const char** text, uint32_t* date, uint32_t* tag)
{
    // Each output is optional; a null pointer skips it.
    if (text)
        *text = "PrUSB built by the camera's build on Aug 11 2010 16:50:01";
    if (date)
        *date = 20100811;
    if (tag)
        *tag = 0x4c626439;
}

void udc_setup_words(uint32_t out[2])
{
    // The next setup packet overwrites these words, so they belong to the latest UDC_EV_SETUP.
    out[0] = st().setup_words[0];
    out[1] = st().setup_words[1];
}

void udc_rearm_rx_report() { st().rx_report_armed = 1; }

void udc_enum_done_task()
{
    state_t& s = st();
    const uint32_t bulk = udc_get_speed() == 1 ? BULK_HS : BULK_FS;
    for (unsigned p = 2; p < 4; ++p) {
        s.ep[p].mps_reg = s.ep[p].mps_split = bulk;
        // Only the size registers change; descriptors and rings stay as they are, unlike with
        // udc_set_ep_maxpacket. The IN buffer becomes 256 words at high speed and 32 otherwise.
        writel(s.pipe[p].maxpkt, bulk);
        if (is_in(p))
            writel(s.pipe[p].bufsize, bulk / 4 * 2);
    }
    // device_event has already programmed the endpoints, but with the sizes from before this
    // update, so the words are written again.
    udc_program_endpoints();
    if (udc_cable_status())
        udc_hmsg(udc_get_speed() == 1 ? USB_HMSG_HIGH_SPEED : USB_HMSG_FULL_SPEED);
    // From now on udc_soft_disconnect masks the interrupts before it takes the device off the bus.
    s.enumerated = 1;
}

void udc_bus_reset_task()
{
    state_t& s = st();
    if (s.opt.layout == 2) {
        // The stream waits for the bus to be in step again after the reset.
        s.iso_carry = CARRY_NONE;
        // A watchdog started before the reset would judge the cleared carry, so it is stopped.
        if (s.iso_alm > 0)
            stp_alm(s.iso_alm);
        if (s.iso_flg > 0)
            clr_flg(s.iso_flg, ~ISO_EVENT);
    }
    for (unsigned p = 0; p < UDC_PIPES; ++p) {
        if (is_in(p))
            set_bits(s.pipe[p].ctrl, CTRL_FLUSH);
        else
            _flush_fifo(p, 0);
    }
    // Contains a delay, so this function needs task context.
    udc_hw_init();
    for (unsigned i : {1u, 3u, 5u}) {
        s.ep[i].in_pending = s.ep[i].in_deferred = s.ep[i].started = 0;
    }
    usbdev_clear_config();
}

// ---- isochronous frame timing --------------------------------------------------------------------
uint32_t udc_iso_frame_number() { return readl(DEV_STATUS) >> 18; }

int udc_iso_frame_check()
{
    state_t& s = st();
    const uint32_t status = readl(DEV_STATUS);
    const uint32_t frame = status >> 21, mf = (status >> 18) & 7;
    // A match is a step into the next frame on the expected microframe; the mask lets frame 0
    // follow 2047. Frame 100 microframe 7 leaves 100 and 0 behind, so 101/0 matches and the carry
    // becomes 0. Checks within frame 101 don't match but move the expectation on; after 101/7,
    // 102/0 matches with the carry still 0, and the result is 1.
    if (((frame - 1) & 0x7ff) == s.iso_last_frame && mf == s.iso_expected_mf) {
        if (s.iso_carry == s.iso_expected_mf) {
            printk("sync, carry = %d", int(s.iso_carry));
            // The check is finished, so start of frame stops interrupting; iso_watchdog opens it
            // again if the carry turns out not to be zero.
            set_bits(DEV_INT_MASK, DI_SOF);
            return 1;
        }
        s.iso_carry = uint8_t(s.iso_expected_mf);
    }
    s.iso_last_frame = frame;
    s.iso_expected_mf = (mf + 1) & 7;
    return 0;
}

namespace {

// Three hundred ticks after the bus came into step: in step still, the stream may start; else the
// PHY's frame timing is held for a while and the frame checks begin again.
void iso_watchdog(VP_INT)
{
    state_t& s = st();
    // Carry 0 means the frame number advances exactly at microframe 0, which is what the stream
    // waits for.
    if (s.iso_carry == 0) {
        if (s.iso_flg > 0)
            iset_flg(s.iso_flg, ISO_EVENT);
        return;
    }
    set_bits(PHY_CTRL, PHY_CTRL_HOLD);
    // The hold grows with the distance from microframe 0: a carry of 3 spins for 86016 loops.
    spin(uint32_t(s.iso_carry) * PHY_HOLD_LOOPS);
    clear_bits(PHY_CTRL, PHY_CTRL_HOLD);
    s.iso_carry = CARRY_NONE;
    clear_bits(DEV_INT_MASK, DI_SOF);
}

} // namespace

void udc_sof_task()
{
    state_t& s = st();
    if (s.opt.layout != 2)
        return;
    // Creation happens here because it needs task context. An id of zero or an error code leaves
    // the test true, so a failure is tried again at the next start of frame.
    if (s.iso_alm <= 0) {
        const T_CALM a{.almatr = TA_HLNG, .exinf = 0, .almhdr = iso_watchdog};
        s.iso_alm = acre_alm(&a);
    }
    if (s.iso_flg <= 0) {
        const T_CFLG f{.flgatr = TA_WMUL, .iflgptn = 0};
        s.iso_flg = acre_flg(&f);
    }
    // The alarm is started only when it is stopped, so a further start of frame doesn't restart a
    // count already running.
    T_RALM r{};
    if (s.iso_alm > 0 && ref_alm(s.iso_alm, &r) == E_OK && r.almstat == TALM_STP)
        sta_alm(s.iso_alm, ISO_WATCHDOG);
}

void udc_iso_wait_event()
{
    // The flag is made by udc_sof_task at the first start of frame, so a task that arrives earlier
    // has no object to wait on yet and polls for the id.
    while (st().iso_flg <= 0)
        dly_tsk(ISO_FLAG_POLL);
    FLGPTN got = 0;
    // The event is consumed, so the next wait needs a new signal from the watchdog.
    if (wai_flg(st().iso_flg, ISO_EVENT, TWF_ORW, &got) == E_OK)
        clr_flg(st().iso_flg, ~ISO_EVENT);
}

// ---- interrupt service -------------------------------------------------------------------------
namespace {

bool out_handler(uint32_t pending)
{
    state_t& s = st();
    // Serves the highest pending OUT endpoint: 0x00050000 gives endpoint 2, pipe 4, and endpoint 0
    // stays pending for the next interrupt. One of bits 16 to 19 must be set, or the search would
    // run below zero; dispatch calls this only with an unmasked bit in the upper half.
    unsigned k = 3;
    while (!(pending & (1u << (16 + k))))
        --k;
    const unsigned pipe = 2 * k;
    udc_pipe_regs_t& r = s.pipe[pipe];
    writel(EP_INT, 1u << (16 + k));
    const uint32_t status = readl(r.status);
    if (pipe == 0) {
        if ((status & ST_OUT_MASK) == ST_OUT_SETUP) {
            writel(r.status, ST_OUT_MASK);
            // The eight setup bytes lie in words 2 and 3 of the descriptor. They must be copied
            // before it is handed back, because re-arming overwrites both words.
            s.setup_words[0] = udc_desc_word(r.setup_desc, 2);
            s.setup_words[1] = udc_desc_word(r.setup_desc, 3);
            udc_set_desc(r.setup_desc, 0, 0xffffffffu, 0xffffffffu, 0xffffffffu);
            writel(r.setup, r.setup_desc);
            usbdev_isr_post(UDC_EV_SETUP);
            return true;
        }
        if ((status & ST_OUT_MASK) == ST_OUT_DATA) {
            writel(r.status, ST_OUT_MASK);
            if (s.status_stage && (udc_desc_word(r.head, 0) & 0xffff) == 0 &&
                (udc_desc_word(r.head, 0) & DESC_BS_MASK) != DESC_DMA_DONE) {
                // The zero-length status stage of a control read: serve deferred IN starts, and
                // take the next setup packet.
                for (unsigned i : {1u, 3u, 5u})
                    if (s.ep[i].in_pending && !(readl(s.pipe[i].ctrl) & CTRL_NAK))
                        s.ep[i].in_pending = 0;
                s.status_stage = 0;
                udc_rx_dma_enable(0);
                // No event was posted, so the framework is not woken.
                return false;
            }
            usbdev_isr_post(UDC_EV_EP0_OUT);
            return true;
        }
        if (status & (ST_BNA | ST_HE)) {
            usbdev_isr_post(UDC_EV_EP0_OUT);
            return true;
        }
        return false;
    }
    if (status & (ST_BNA | ST_HE)) {
        // The completion code reports and ends the transfer.
        writel(EP_INT_MASK, readl(EP_INT_MASK) | (1u << (16 + k)));
        // Completion events are numbered from 21 by pipe, so pipe 2 posts 23 and pipe 4 posts 25.
        usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
        return true;
    }
    // The chain has not closed yet: the status is acknowledged and the transfer goes on with the
    // endpoint still unmasked.
    if (udc_rx_received(pipe) == 0xffffffffu) {
        writel(r.status, ST_OUT_MASK);
        return false;
    }
    if (pipe == 2)
        s.sb_out_armed = 0; // single-buffer OUT serves one transfer per arming
    s.rx_dma_mask &= ~(1u << pipe);
    writel(EP_INT_MASK, readl(EP_INT_MASK) | (1u << (16 + k)));
    // NAK holds the host off, so no packet arrives between this transfer and the next start.
    set_bits(r.ctrl, CTRL_SNAK);
    writel(r.status, ST_OUT_MASK);
    usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
    return true;
}

bool in_handler(uint32_t pending)
{
    state_t& s = st();
    // The same search on the low half, highest endpoint first; one of bits 0 to 3 must be set.
    unsigned k = 3;
    while (!(pending & (1u << k)))
        --k;
    const unsigned pipe = 2 * k + 1;
    udc_pipe_regs_t& r = s.pipe[pipe];
    writel(EP_INT, 1u << k);
    const uint32_t status = readl(r.status);
    // Layout 1 leaves the endpoint unmasked after a completion and follows IN tokens through the
    // pending and started flags; the other layouts mask the endpoint at each completion.
    if (s.opt.layout == 1) {
        if (status & ST_IN_TOKEN) {
            writel(r.status, ST_IN_TOKEN);
            s.ep[pipe].in_pending = 0;
            // The host asks for data while no transfer is started, so NAK is set to answer it.
            if (!s.ep[pipe].started)
                set_bits(r.ctrl, CTRL_SNAK);
        }
        if (status & (ST_BNA | ST_HE)) {
            usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
            return true;
        }
        if (status & ST_TDC) {
            writel(r.status, ST_TDC);
            s.ep[pipe].started = 0;
            // After a completion these pipes count as pending until the host's next IN token
            // clears the flag above.
            if (pipe == 3 || pipe == 5)
                s.ep[pipe].in_pending = 1;
            // Pipe 7 finishes without an event in this layout.
            if (pipe != 7) {
                usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
                return true;
            }
        }
        return false;
    }
    if (status & (ST_BNA | ST_HE)) {
        writel(EP_INT_MASK, readl(EP_INT_MASK) | (1u << k));
        usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
        return true;
    }
    if (status & ST_TDC) {
        writel(r.status, ST_TDC | ST_IN_TOKEN);
        writel(EP_INT_MASK, readl(EP_INT_MASK) | (1u << k));
        usbdev_isr_post(uint8_t(UDC_EV_PIPE_DONE_FIRST + pipe));
        return true;
    }
    if (status & ST_IN_TOKEN)
        writel(r.status, ST_IN_TOKEN);
    return false;
}

bool device_event(uint32_t pending)
{
    state_t& s = st();
    // Isolates the lowest set bit, so one event is served per interrupt: 0x48 gives 0x08, the
    // reset, ahead of enumeration done. The rest stay pending and raise the line again.
    const uint32_t bit = pending & (~pending + 1);
    writel(DEV_INT, bit);
    switch (bit) {
    case DI_SC:
        udc_hmsg(USB_HMSG_CONFIGURED);
        s.bus_state = UDC_BUS_ACTIVE;
        usbdev_isr_post(UDC_EV_SET_CONFIG);
        return true;
    case DI_SI: usbdev_isr_post(UDC_EV_SET_INTERFACE); return true;
    case DI_IDLE: usbdev_isr_post(UDC_EV_IDLE); return true;
    case DI_UR:
        udc_hmsg(USB_HMSG_RESET);
        s.bus_state = UDC_BUS_DEFAULT;
        usbdev_isr_post(UDC_EV_RESET);
        return true;
    case DI_US:
        if (s.bus_state == UDC_BUS_ACTIVE) {
            // Start of frame is opened because its next occurrence is how the resume is noticed.
            clear_bits(DEV_INT_MASK, DI_SOF);
            s.bus_state = UDC_BUS_SUSPENDED;
            udc_hmsg(USB_HMSG_SUSPEND);
        }
        usbdev_isr_post(UDC_EV_SUSPEND);
        return true;
    case DI_SOF:
        // In the isochronous layout a start of frame is a resume only once the bus is in step.
        if (s.opt.layout == 2 && !udc_iso_frame_check())
            return false;
        // Masked again once seen; otherwise it would interrupt at every frame.
        set_bits(DEV_INT_MASK, DI_SOF);
        if (s.bus_state == UDC_BUS_SUSPENDED) {
            s.bus_state = UDC_BUS_ACTIVE;
            udc_hmsg(USB_HMSG_RESUME);
        }
        usbdev_isr_post(UDC_EV_SOF);
        return true;
    default: // enumeration done
        // A state other than default is kept, so an earlier suspend is not overwritten here.
        if (s.bus_state == UDC_BUS_DEFAULT)
            s.bus_state = UDC_BUS_ACTIVE;
        udc_program_endpoints();
        usbdev_isr_post(UDC_EV_ENUM_DONE);
        return true;
    }
}

bool dispatch()
{
    // The controller writes descriptors and data by DMA, so cached copies must go before the
    // handlers read them.
    dcache_clean_inv_all();
    // Device events come before endpoints and OUT before IN. One source is served per call;
    // whatever else is pending interrupts again.
    const uint32_t dev = readl(DEV_INT) & ~readl(DEV_INT_MASK) & DI_ALL;
    if (dev)
        return device_event(dev);
    const uint32_t ep = readl(EP_INT) & ~readl(EP_INT_MASK);
    if (ep & 0xffff0000u)
        return out_handler(ep);
    if (ep & 0xffffu)
        return in_handler(ep);
    // A masked source still pending would hold the level line up: acknowledge what is masked.
    writel(DEV_INT, readl(DEV_INT) & readl(DEV_INT_MASK));
    writel(EP_INT, readl(EP_INT) & readl(EP_INT_MASK));
    return false;
}

void udc_isr(uintptr_t)
{
    irq_disable(UDC_IRQ_LINE, udc_isr);
    // The framework is woken only when a handler reports a posted event.
    if (dispatch())
        usbdev_isr_wake();
    // The line is level-triggered, so a source still pending enters the service again as soon as
    // it is enabled.
    irq_enable(UDC_IRQ_LINE, udc_isr);
}

} // namespace

void udc_irq_install()
{
    state_t& s = st();
    if (s.irq_installed)
        return;
    vic_set_irq_type(UDC_IRQ_LINE, VIC_TRIG_HIGH);
    // The flag is set only on success, so a failed request can be repeated and the removal and
    // line calls stay without effect.
    if (irq_request(UDC_IRQ_LINE, 0, udc_isr, 0) == 0)
        s.irq_installed = 1;
}

void udc_irq_remove()
{
    state_t& s = st();
    if (!s.irq_installed)
        return;
    // The line is closed before the handler is taken away, so no interrupt arrives without one.
    irq_disable(UDC_IRQ_LINE, udc_isr);
    irq_free(UDC_IRQ_LINE, udc_isr);
    s.irq_installed = 0;
}

void udc_irq_line(bool enable)
{
    // Without an installed handler the call does nothing.
    if (!st().irq_installed)
        return;
    if (enable)
        irq_enable(UDC_IRQ_LINE, udc_isr);
    else
        irq_disable(UDC_IRQ_LINE, udc_isr);
}
