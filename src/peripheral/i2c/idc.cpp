/*
 * Runs I2C transfers on one controller by starting each byte through registers and sleeping on an
 * event flag until the interrupt handler sets it. Public transfer calls check their arguments,
 * take the semaphore through a scoped holder, then let a run object send the bytes and remember
 * any failure. The FIFO write instead loads a chunk of bytes and waits once per chunk. idc_init
 * must come first, because every transfer uses the semaphore, flag and interrupt it sets up.
 */
#include "src/peripheral/i2c/idc.h"

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

constexpr uint32_t IDC_BASE = 0x70003000u;
constexpr uint32_t IDC_ENABLE_REG = IDC_BASE + 0x00;
constexpr uint32_t IDC_CONTROL_REG = IDC_BASE + 0x04;
constexpr uint32_t IDC_DATA_REG = IDC_BASE + 0x08;
constexpr uint32_t IDC_STATUS_REG = IDC_BASE + 0x0c; // bit 0: the byte was not acknowledged
constexpr uint32_t IDC_PRESC_LO_REG = IDC_BASE + 0x10;
constexpr uint32_t IDC_PRESC_HI_REG = IDC_BASE + 0x14;
constexpr uint32_t IDC_FIFO_CTRL_REG = IDC_BASE + 0x18;
constexpr uint32_t IDC_FIFO_DATA_REG = IDC_BASE + 0x1c;

constexpr uint32_t CTL_CONTINUE = 0;
constexpr uint32_t CTL_LAST = 1;
constexpr uint32_t CTL_START = 4;
constexpr uint32_t CTL_STOP = 8;
constexpr uint32_t FIFO_BEGIN = 4;
constexpr uint32_t FIFO_SEND = 2;
constexpr uint32_t FIFO_SEND_STOP = 0x0a;
constexpr uint32_t ST_NACK = 1u << 0;

constexpr unsigned IDC_PIN = 87;
constexpr uint32_t IDC_FLAG_DONE = 1;
constexpr uint32_t IDC_IRQ_FLAGS = 1; // mask while running
constexpr unsigned IDC_FIFO_BYTES = 63;

constexpr uint8_t DDC_SEGMENT_W = 0x60;
constexpr uint8_t DDC_EDID_W = 0xa0;
constexpr uint8_t DDC_EDID_R = 0xa1;

idc_ctrl_t idc;

// Shape of a transfer type: sub-address bytes (0, 1 or 2), 16-bit data units, 10-bit address.
struct idc_shape {
    int sub_bytes;
    bool unit16;
    bool addr10;
};

// Types 6-11 fold onto 0-5, where each pair shares a sub-address width and the odd type uses
// 16-bit units. Type 9 folds to 3: one sub-address byte, 16-bit units, 10-bit address.
constexpr idc_shape idc_xfer_shape(int type)
{
    int base = type >= 6 ? type - 6 : type;
    return {base >= 4 ? 2 : (base >= 2 ? 1 : 0), (base & 1) != 0, type >= 6};
}

// FIFO writes number their 10-bit types differently: 6-9 none, 10-11 8-bit, 12-13 16-bit.
constexpr idc_shape idc_fifo_shape(int type)
{
    if (type < 6)
        return idc_xfer_shape(type);
    return {type >= 12 ? 2 : (type >= 10 ? 1 : 0), (type & 1) != 0, true};
}

// One transfer's outcome: a byte that timed out lets the sequence go on (the controller may
// still be mid-byte), a byte the chip refused ends it.
class idc_xfer_run {
public:
    // Writes data and control and waits for the byte; false when the chip refused it.
    bool byte(uint32_t control, uint32_t data, bool check_ack = true)
    {
        // Data goes in before the control write that starts the byte. The mask lets callers pass
        // wide values: unit 0x1ff goes out as 0xff.
        writel(IDC_DATA_REG, data & 0xff);
        return step(control, check_ack);
    }
    // A receive step; the byte read.
    uint8_t receive(bool last)
    {
        step(last ? CTL_LAST : CTL_CONTINUE, false);
        return uint8_t(readl(IDC_DATA_REG));
    }
    // Waits for the completion interrupt of what was just started.
    bool wait(bool check_ack)
    {
        FLGPTN ptn = 0;
        // The flag is created with TA_CLR, so a satisfied wait also clears the bit for the next
        // byte.
        if (twai_flg(idc.flag, IDC_FLAG_DONE, TWF_ORW, &ptn, IDC_BYTE_TIMEOUT) != E_OK) {
            printk("IDC bus failure");
            failed_ = true;
            return true;
        }
        if (check_ack && (readl(IDC_STATUS_REG) & ST_NACK)) {
            printk("IDC no acknowledge");
            failed_ = true;
            return false;
        }
        return true;
    }
    bool address(const idc_shape& s, uint32_t addr)
    {
        if (!s.addr10)
            return byte(CTL_START, addr);
        return byte(CTL_START, 0xf0 | ((addr >> 8) & 7)) && byte(CTL_CONTINUE, addr);
    }
    bool subaddress(const idc_shape& s, uint32_t subaddr)
    {
        if (s.sub_bytes == 2 && !byte(CTL_CONTINUE, subaddr >> 8))
            return false;
        return s.sub_bytes == 0 || byte(CTL_CONTINUE, subaddr);
    }
    void read_units(const idc_shape& s, uint16_t* buffer, int count)
    {
        if (count < 1)
            count = 1; // a read always takes at least one unit
        for (int i = 0; i < count; ++i) {
            bool last_unit = i == count - 1;
            if (s.unit16) {
                // High byte first: 0xa0 then 0xa1 become 0xa0a1. Only the low byte of the final
                // unit is marked last, as the high byte is still followed by one.
                uint16_t hi = receive(false);
                buffer[i] = uint16_t(hi << 8) + receive(last_unit);
            } else {
                buffer[i] = receive(last_unit);
            }
        }
    }
    // Ends the transfer with STOP; the transfer's result.
    int stop()
    {
        // The result covers the whole run, so a timeout in the middle still gives -1.
        writel(IDC_CONTROL_REG, CTL_STOP);
        return failed_ ? -1 : 0;
    }
    bool failed() const { return failed_; }

private:
    bool step(uint32_t control, bool check_ack)
    {
        writel(IDC_CONTROL_REG, control);
        return wait(check_ack);
    }
    bool failed_ = false;
};

// Holds the controller for one transfer, with pin 87 routed to the bus.
class idc_hold {
public:
    explicit idc_hold(unsigned bus)
    {
        // Blocks until the current transfer ends. The pin is switched only once the semaphore is
        // held, since switching earlier would reroute the pin under another task's transfer.
        wai_sem(idc.sem);
        gpio_config(IDC_PIN, bus == IDC_BUS_DEVICES ? GPIO_MODE_OUTPUT : GPIO_MODE_HW);
    }
    ~idc_hold() { sig_sem(idc.sem); }
    idc_hold(const idc_hold&) = delete;
    idc_hold& operator=(const idc_hold&) = delete;
};

// Checked before idc_hold, which would route any bus other than 0 to the display data channel.
bool idc_bus_ok(unsigned bus) { return bus == IDC_BUS_DEVICES || bus == IDC_BUS_DDC; }

int idc_xfer(unsigned bus, bool read, int type, uint32_t address, uint32_t subaddr, uint16_t* rx,
             const uint16_t* tx, int count)
{
    // A write may pass a null buffer when count is 0 and then sends only the address and any
    // sub-address. A read needs a buffer even then, because it stores at least one unit.
    if (!idc_bus_ok(bus) || type < 0 || type > 11 || (read ? rx == nullptr : (tx == nullptr && count > 0)))
        return -1;
    const idc_shape s = idc_xfer_shape(type);
    idc_hold hold(bus);
    idc_xfer_run run;
    // A read writes its sub-address to the chip's write address first.
    if (!run.address(s, address - (read ? 1 : 0)) || !run.subaddress(s, subaddr))
        return run.stop();
    // The read address follows in a repeated START, with no STOP in between. Reading at 0x31 sends
    // 0x30 first, so callers must pass the address with its direction bit set.
    if (read) {
        if (!run.address(s, address))
            return run.stop();
        run.read_units(s, rx, count);
        return run.stop();
    }
    for (int i = 0; i < count; ++i) {
        if (s.unit16 && !run.byte(CTL_CONTINUE, tx[i] >> 8))
            return run.stop();
        if (!run.byte(CTL_CONTINUE, tx[i]))
            return run.stop();
    }
    return run.stop();
}

} // namespace

const idc_ctrl_t& idc_ctrl() { return idc; }

void idc_init()
{
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    idc.sem = acre_sem(&csem);
    const T_CFLG cflg{.flgatr = TA_CLR, .iflgptn = 0};
    idc.flag = acre_flg(&cflg);
    vic_set_irq_type(IDC_IRQ, VIC_TRIG_RISING);
    irq_request(IDC_IRQ, IDC_IRQ_FLAGS, idc_isr, 0);
    irq_enable(IDC_IRQ, idc_isr);
    writel(IDC_ENABLE_REG, 0);
    idc_set_speed(0, IDC_SPEED_100K);
    writel(IDC_ENABLE_REG, 1);
}

// Callers in this driver switch the controller off before the call and on again after it. The
// divisor is four times the bus rate, and adding half of it rounds to the nearest count. At 54 MHz
// the 400K mode gives 54800000 / 1600000 = 34, so 33 is programmed and the bus runs at 54000000 /
// (4 * 34), about 397 kHz.
void idc_set_speed(unsigned controller, int mode)
{
    (void)controller; // one controller
    const uint32_t f = rct_get_periph_freq();
    uint32_t presc;
    switch (mode) {
    case IDC_SPEED_100K: presc = (f + 200000) / 400000 - 1; break;
    case IDC_SPEED_10K: presc = (f + 20000) / 40000 - 1; break;
    default: presc = (f + 800000) / 1600000 - 1; break;
    }
    presc &= 0xffff;
    writel(IDC_PRESC_LO_REG, presc & 0xff);
    writel(IDC_PRESC_HI_REG, presc >> 8);
    idc.speed = uint8_t(mode);
}

int idc_read(unsigned bus, int type, uint32_t read_address, uint32_t subaddr, uint16_t* buffer, int count)
{
    return idc_xfer(bus, true, type, read_address, subaddr, buffer, nullptr, count);
}

int idc_write(unsigned bus, int type, uint32_t write_address, uint32_t subaddr, const uint16_t* buffer,
              int count)
{
    return idc_xfer(bus, false, type, write_address, subaddr, nullptr, buffer, count);
}

int idc_write_fifo(unsigned bus, int type, uint32_t write_address, uint32_t subaddr, const uint16_t* buffer,
                   int count)
{
    if (!idc_bus_ok(bus) || type < 0 || type > 13 || (buffer == nullptr && count > 0))
        return -1;
    const idc_shape s = idc_fifo_shape(type);
    idc_hold hold(bus);
    idc_xfer_run run;
    writel(IDC_FIFO_CTRL_REG, FIFO_BEGIN);
    unsigned used;
    if (!s.addr10) {
        writel(IDC_FIFO_DATA_REG, write_address & 0xff);
        used = 2;
    } else {
        writel(IDC_FIFO_DATA_REG, 0xf0 | ((write_address >> 8) & 7));
        writel(IDC_FIFO_DATA_REG, write_address & 0xff);
        used = 3;
    }
    if (s.sub_bytes == 2)
        writel(IDC_FIFO_DATA_REG, (subaddr >> 8) & 0xff);
    if (s.sub_bytes)
        writel(IDC_FIFO_DATA_REG, subaddr & 0xff);
    used += unsigned(s.sub_bytes);
    // used counts one place more than the address and sub-address bytes. For type 4 it is 2 + 2 =
    // 4, leaving 59: 58 bytes in the first chunk. For type 3 it is 3, leaving 60: 30 units of two
    // bytes. Later chunks carry no address and take 62 bytes.
    const unsigned room = IDC_FIFO_BYTES - used;
    int chunk = s.unit16 ? int(room / 2) : int(room - 1);
    const int later = s.unit16 ? 31 : 62;
    int sent = 0;
    while (sent < count) {
        int n = chunk < count - sent ? chunk : count - sent;
        for (int i = sent; i < sent + n; ++i) {
            if (s.unit16)
                writel(IDC_FIFO_DATA_REG, buffer[i] >> 8);
            writel(IDC_FIFO_DATA_REG, buffer[i] & 0xff);
        }
        sent += n;
        writel(IDC_CONTROL_REG, CTL_CONTINUE);
        const bool more = sent < count;
        writel(IDC_FIFO_CTRL_REG, more ? FIFO_SEND : FIFO_SEND_STOP);
        const bool acked = run.wait(true);
        writel(IDC_CONTROL_REG, CTL_LAST);
        // With chunks still to come no STOP was queued, so it is sent here; the last chunk already
        // asked for its own.
        if (!acked)
            return more ? run.stop() : -1;
        chunk = later;
    }
    return run.failed() ? -1 : 0;
}

int idc_read_direct(unsigned bus, int type, uint32_t address, uint16_t* buffer, int count)
{
    if (!idc_bus_ok(bus) || type < 0 || type > 11 || buffer == nullptr)
        return -1;
    const idc_shape s = idc_xfer_shape(type);
    idc_hold hold(bus);
    idc_xfer_run run;
    // The address is sent once and as given, so the caller passes the read form; the type's
    // sub-address width has no effect.
    if (run.address(s, address))
        run.read_units(s, buffer, count);
    return run.stop();
}

int idc_read_ddc(unsigned bus, uint8_t segment, uint8_t offset, uint8_t* buffer, int count)
{
    if (!idc_bus_ok(bus) || buffer == nullptr)
        return -1;
    if (count < 1)
        count = 1;
    const int saved = idc.speed;
    idc_hold hold(bus);
    writel(IDC_ENABLE_REG, 0);
    idc_set_speed(0, IDC_SPEED_100K);
    writel(IDC_ENABLE_REG, 1);
    idc_xfer_run run;
    // A sink without a segment pointer refuses it; segment 0 is then the plain DDC read.
    bool ok = run.byte(CTL_START, DDC_SEGMENT_W, segment != 0) && run.byte(CTL_CONTINUE, segment, segment != 0) &&
              run.byte(CTL_START, DDC_EDID_W) && run.byte(CTL_CONTINUE, offset) && run.byte(CTL_START, DDC_EDID_R);
    // After a refusal the buffer is left untouched; after a timeout it is still filled, though the
    // result is -1.
    if (ok)
        for (int i = 0; i < count; ++i)
            buffer[i] = run.receive(i == count - 1);
    int rval = run.stop();
    // Runs on failure too, and before the semaphore is released, so the next transfer finds the
    // restored speed.
    writel(IDC_ENABLE_REG, 0);
    idc_set_speed(0, saved);
    writel(IDC_ENABLE_REG, 1);
    return rval;
}

void idc_isr(uintptr_t)
{
    // Sets the flag with the interrupt-context form of the call. One bit is enough because the
    // semaphore lets only one transfer wait at a time.
    iset_flg(idc.flag, IDC_FLAG_DONE);
    irq_ack(IDC_IRQ, idc_isr);
}
