/*
 * Runs polled transfers on one SPI controller for several slaves. spi_config only stores a slave's
 * link settings; each transfer loads them through spi_setup, selects the slave, moves its frames
 * with the CPU locked, and ends in spi_finish, which deselects the slave and reports errors.
 * Configuration and transfers hold the same semaphore, so one slave's settings cannot change in
 * the middle of another's transfer. spi_init creates that semaphore and must therefore run before
 * them.
 */
#include "src/peripheral/spi/spi.h"

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/exception.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"

namespace {

constexpr uint32_t SPI_BASE = 0x70002000u;
constexpr uint32_t SPI_CTRL0_REG = SPI_BASE + 0x00;
constexpr uint32_t SPI_CTRL1_REG = SPI_BASE + 0x04;
constexpr uint32_t SPI_ENABLE_REG = SPI_BASE + 0x08;
constexpr uint32_t SPI_MW_REG = SPI_BASE + 0x0c;
constexpr uint32_t SPI_SELECT_REG = SPI_BASE + 0x10;
constexpr uint32_t SPI_BAUD_REG = SPI_BASE + 0x14;
constexpr uint32_t SPI_TX_THR_REG = SPI_BASE + 0x18;
constexpr uint32_t SPI_RX_THR_REG = SPI_BASE + 0x1c;
constexpr uint32_t SPI_TX_LEVEL_REG = SPI_BASE + 0x20;
constexpr uint32_t SPI_RX_LEVEL_REG = SPI_BASE + 0x24;
constexpr uint32_t SPI_STATUS_REG = SPI_BASE + 0x28;
constexpr uint32_t SPI_INT_MASK_REG = SPI_BASE + 0x2c;
constexpr uint32_t SPI_INT_STATUS_REG = SPI_BASE + 0x30;
constexpr uint32_t SPI_INT_CLEAR_REG = SPI_BASE + 0x48;
constexpr uint32_t SPI_DATA_REG = SPI_BASE + 0x60;

constexpr uint32_t ST_BUSY = 1u << 0;
constexpr uint32_t ST_TX_NOT_FULL = 1u << 1;
constexpr uint32_t ST_RX_NOT_EMPTY = 1u << 3;

constexpr uint32_t XFER_TX_RX = 0;
constexpr uint32_t XFER_TX = 1;
constexpr uint32_t XFER_RX = 2;
constexpr uint32_t FIFO_FRAMES = 16;
// A limit on the number of polls, not a time: how long it lasts depends on the speed of the
// register reads.
constexpr uint32_t IDLE_POLLS = 0x10000000u;

constexpr unsigned SPI_CS_PIN[SPI_NUM_SLAVES] = {5, 6, 48, 49, 77, 78, 79, 80};
constexpr unsigned SPI_FUNC_PIN_SLAVE2 = 86;

struct spi_ctrl_t {
    ID sem;
    spi_slave_cfg_t slave[SPI_NUM_SLAVES];
};
spi_ctrl_t spi;

bool spi_args_ok(unsigned controller, unsigned slave) { return controller == 0 && slave < SPI_NUM_SLAVES; }

// Holds the semaphore for a scope, so that every return path releases it. In a return statement
// the call to spi_finish is evaluated before the destructor runs, so the controller is shut down
// before the next task gets in.
class spi_hold {
public:
    spi_hold() { wai_sem(spi.sem); }
    ~spi_hold() { sig_sem(spi.sem); }
    spi_hold(const spi_hold&) = delete;
    spi_hold& operator=(const spi_hold&) = delete;
};

// Waits until the transmit FIFO is empty and the controller is no longer busy. If the polls run
// out, a controller that is still busy stops the CPU, while frames left in the FIFO are only
// logged.
void spi_wait_idle()
{
    uint32_t polls = IDLE_POLLS;
    while (polls-- > 0 && (readl(SPI_TX_LEVEL_REG) != 0 || (readl(SPI_STATUS_REG) & ST_BUSY))) {
    }
    if (readl(SPI_STATUS_REG) & ST_BUSY) {
        printk("SPI hanged!");
        printk_flush();
        cpu_stop(EXC_HALT_STATUS, "SPI hanged!");
    }
    if (readl(SPI_TX_LEVEL_REG) != 0) {
        printk("TX FIFO not Empty!");
        printk_flush();
    }
}

// Loads a slave's settings for one transfer. The order matters: the previous transfer must have
// finished, the controller is disabled while its registers change, and it is enabled last.
void spi_setup(unsigned slave, uint32_t xfer_mode, uint32_t tx_thr, uint32_t rx_thr, uint32_t mask)
{
    spi_slave_cfg_t& c = spi.slave[slave];
    spi_wait_idle();
    writel(SPI_ENABLE_REG, 0);
    // For a write in mode 3 with 8-bit frames this gives 1 << 8 | 1 << 7 | 1 << 6 | 7 = 0x1c7.
    writel(SPI_CTRL0_REG, uint32_t(c.cfs) << 12 | xfer_mode << 8 | uint32_t(c.polarity) << 7 |
                              uint32_t(c.phase) << 6 | uint32_t(c.format) << 4 | c.dfs);
    // Modes 5 to 8 are the Microwire ones. The direction depends on the transfer and not on the
    // configuration, so it is worked out here each time: 1 for a write, otherwise 0.
    if (c.mode >= 5) {
        c.mw_direction = xfer_mode == XFER_TX ? 1 : 0;
        writel(SPI_MW_REG, uint32_t(c.mw_handshake) << 2 | uint32_t(c.mw_direction) << 1 | c.mw_sequential);
    }
    writel(SPI_BAUD_REG, c.divider);
    writel(SPI_TX_THR_REG, tx_thr);
    writel(SPI_RX_THR_REG, rx_thr);
    writel(SPI_INT_MASK_REG, mask);
    writel(SPI_ENABLE_REG, 1);
}

// Ends a transfer and returns the interrupt bits picked by error_mask. The status is read before
// the clear register, whose read is made only for its effect and would otherwise lose the errors.
uint32_t spi_finish(uint32_t error_mask)
{
    spi_wait_idle();
    uint32_t status = readl(SPI_INT_STATUS_REG) & error_mask;
    (void)readl(SPI_INT_CLEAR_REG);
    writel(SPI_SELECT_REG, 0);
    writel(SPI_ENABLE_REG, 0);
    return status;
}

bool spi_rx_ready() { return (readl(SPI_STATUS_REG) & ST_RX_NOT_EMPTY) && readl(SPI_RX_LEVEL_REG) != 0; }

void spi_give_up_at_time()
{
    SYSTIM t{};
    get_tim(&t);
    printk("SPI at %x", t.ltime);
}

} // namespace

void spi_init()
{
    // One count out of a maximum of one makes this a lock, and TA_TFIFO serves waiting tasks in
    // order of arrival.
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    spi.sem = acre_sem(&csem);
    rct_set_ssi_clk();
}

spi_slave_cfg_t spi_slave_cfg(unsigned slave) { return slave < SPI_NUM_SLAVES ? spi.slave[slave] : spi_slave_cfg_t{}; }

// Stores the settings and routes the pins. The controller's own registers are left alone until the
// slave's next transfer.
int spi_config(unsigned controller, unsigned slave, unsigned mode, uint8_t frame, uint32_t baud_hz)
{
    if (!spi_args_ok(controller, slave) || mode > 8)
        return -1;
    {
        spi_hold hold;
        spi_slave_cfg_t& c = spi.slave[slave];
        c.mode = uint8_t(mode);
        c.polarity = mode <= 3 ? uint8_t((mode >> 1) & 1) : 0;
        c.phase = mode <= 3 ? uint8_t(mode & 1) : 0;
        c.format = mode <= 3 ? 0 : (mode == 4 ? 1 : 2);
        // The low four bits are the data frame size and the high four the control frame size, each
        // less one: 0x37 means 8-bit data and 4-bit control frames.
        c.dfs = frame & 0x0f;
        c.cfs = frame >> 4;
        if (baud_hz != SPI_KEEP_BAUD && baud_hz != 0) {
            // Rounds an odd quotient up to the next even divider: 13.5 MHz / 500 kHz = 27 becomes
            // 28, while 28 stays 28. The limits below catch the extremes: 100 Hz would need 135000
            // and gets 0xfffe, and a rate above the clock gives 0 and gets 2.
            uint32_t div = (rct_get_ssi_freq() / baud_hz + 1) & ~1u;
            if (div > 0xfffe)
                div = 0xfffe;
            if (div < 2)
                div = 2;
            c.divider = uint16_t(div);
        }
        c.mw_handshake = mode == 7 || mode == 8;
        c.mw_sequential = mode == 6 || mode == 8;
    }
    gpio_config(SPI_CS_PIN[slave], GPIO_MODE_HW);
    if (slave == 2)
        gpio_config(SPI_FUNC_PIN_SLAVE2, GPIO_MODE_HW);
    else if (slave >= 4)
        gpio_config(78 + slave, GPIO_MODE_INPUT); // the chip select takes the pin from 82-85
    return 0;
}

int spi_write(unsigned controller, unsigned slave, const uint16_t* frames, uint32_t count)
{
    if (!spi_args_ok(controller, slave) || (frames == nullptr && count > 0))
        return -1;
    spi_hold hold;
    // The transmit threshold is count - 1, at most 15. An empty write is handled apart because
    // count - 1 would wrap.
    spi_setup(slave, XFER_TX, count == 0 ? 0 : (count - 1 < 15 ? count - 1 : 15), 7, 3);
    uint32_t i = 0;
    // The FIFO is filled before the slave is selected, so that the transfer starts with up to 16
    // frames ready.
    for (; i < count && i < FIFO_FRAMES; ++i)
        writel(SPI_DATA_REG, frames[i]);
    writel(SPI_SELECT_REG, 1u << slave);
    // Interrupts and task switches are kept out while the FIFO is refilled, since a delay could
    // let it run dry in the middle of the transfer.
    loc_cpu();
    while (i < count) {
        if (readl(SPI_STATUS_REG) & ST_TX_NOT_FULL)
            writel(SPI_DATA_REG, frames[i++]);
    }
    unl_cpu();
    return spi_finish(2) != 0 ? -1 : 0;
}

int spi_read(unsigned controller, unsigned slave, uint16_t* frames, uint32_t count)
{
    if (!spi_args_ok(controller, slave) || frames == nullptr || count == 0)
        return -1;
    spi_hold hold;
    const spi_slave_cfg_t& c = spi.slave[slave];
    // The register takes the count less one, which is why a count of 0 is refused above. It is
    // written before spi_setup enables the controller.
    writel(SPI_CTRL1_REG, count - 1);
    bool gave_up = false;
    if (c.format != 2) {
        spi_setup(slave, XFER_RX, 15, 0, 0x1c);
        // One dummy frame is all that is sent; the loop below only collects answers.
        writel(SPI_DATA_REG, 0);
        writel(SPI_SELECT_REG, 1u << slave);
        loc_cpu();
        uint32_t got = 0, miss = 0;
        while (got < count) {
            if (spi_rx_ready()) {
                frames[got++] = uint16_t(readl(SPI_DATA_REG));
                // Counts empty polls in a row, starting again with each frame received. The read
                // is given up when the 32-bit counter wraps to 0, after 2^32 polls without data.
                miss = 0;
            } else if (++miss == 0) {
                gave_up = true;
                break;
            }
        }
        unl_cpu();
        // spi_finish stands first so that it also runs after a give-up; behind gave_up the ||
        // would skip it and leave the slave selected.
        return (spi_finish(0x1c) != 0 || gave_up) ? -1 : 0;
    }
    // Microwire: the control frames go out from the array, the answers come back into it.
    spi_setup(slave, XFER_RX, 15, 0, 3);
    // A sequential transfer sends one control frame for the whole run; otherwise each answer needs
    // its own.
    const uint32_t ctl_frames = c.mw_sequential ? 1 : count;
    uint32_t sent = 0, got = 0, miss = 0;
    for (; sent < ctl_frames && sent < FIFO_FRAMES; ++sent)
        writel(SPI_DATA_REG, frames[sent]);
    writel(SPI_SELECT_REG, 1u << slave);
    loc_cpu();
    while (got < count) {
        if (sent < ctl_frames && (readl(SPI_STATUS_REG) & ST_TX_NOT_FULL)) {
            // Answers fill the array behind the control frames still to send (got <= sent).
            writel(SPI_DATA_REG, frames[sent++]);
        }
        if (spi_rx_ready()) {
            frames[got++] = uint16_t(readl(SPI_DATA_REG));
            miss = 0;
        } else if (++miss == 0) {
            gave_up = true;
            break;
        }
    }
    unl_cpu();
    if (gave_up)
        spi_give_up_at_time();
    return (spi_finish(2) != 0 || gave_up) ? -1 : 0;
}

int spi_write_read(unsigned controller, unsigned slave, const uint16_t* tx_frames, uint16_t* rx_frames,
                   uint32_t tx_count, uint32_t rx_count)
{
    if (!spi_args_ok(controller, slave) || spi.slave[slave].format == 2)
        return -1;
    if ((tx_frames == nullptr && tx_count > 0) || (rx_frames == nullptr && rx_count > 0))
        return -1;
    spi_hold hold;
    spi_setup(slave, XFER_TX_RX, 15, 0, 3);
    // Both directions run for the longer count. With 2 frames to send and 3 to receive, three are
    // exchanged and the third goes out as 0.
    const uint32_t total = tx_count > rx_count ? tx_count : rx_count;
    auto tx_frame = [&](uint32_t i) { return i < tx_count ? tx_frames[i] : uint16_t(0); };
    uint32_t sent = 0, got = 0, miss = 0;
    for (; sent < total && sent < FIFO_FRAMES; ++sent)
        writel(SPI_DATA_REG, tx_frame(sent));
    writel(SPI_SELECT_REG, 1u << slave);
    bool gave_up = false;
    loc_cpu();
    while (got < total) {
        if (sent < total && (readl(SPI_STATUS_REG) & ST_TX_NOT_FULL)) {
            writel(SPI_DATA_REG, tx_frame(sent));
            ++sent;
        }
        if (spi_rx_ready()) {
            // Each answer is read even past rx_count, because the FIFO must be drained and got
            // must reach total; the surplus is dropped.
            uint16_t v = uint16_t(readl(SPI_DATA_REG));
            if (got < rx_count)
                rx_frames[got] = v;
            ++got;
            miss = 0;
        } else if (++miss == 0) {
            gave_up = true;
            break;
        }
    }
    unl_cpu();
    if (gave_up)
        spi_give_up_at_time();
    return (spi_finish(2) != 0 || gave_up) ? -1 : 0;
}
