// Flash I/O controller arbitration and the storage start-up.
#include "src/fio/fio_ctrl.h"

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/prf/sector_media.h"
#include "src/fio/romfs.h"
#include "src/fio/sd/sd_host.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

// Shares one flash I/O controller between the storage interfaces and brings the storage hardware
// up. fio_storage_start pulses the reset, creates the mutex, hooks up the command and DMA
// interrupts, and then starts the drivers. Code using the controller brackets its work with
// fio_select and fio_release, passing the same lock value to both. The current routing is kept in
// the controller's registers rather than in a variable, so the DMA handler reads FIO_SELECT back
// to learn whether a completion belongs to the NAND side.
enum : uint32_t {
    FIO_CTRL = FIO_BASE + 0x000, FIO_INT_STATUS = FIO_BASE + 0x004, FIO_SELECT = FIO_BASE + 0x080,
    FIO_DMA_CLR = FIO_BASE + 0x08c, FIO_REG_150 = FIO_BASE + 0x150, FIO_REG_1D0 = FIO_BASE + 0x1d0,
    FIO_REG_24C = FIO_BASE + 0x24c,
    FIO_SEL_SHIFT = 28, FIO_SEL_MASK = 3u << 28,
    INTC_ENABLE_SET = 0x60003010, INTC_ENABLE_CLR = 0x60003014,
    RCT_STORAGE_RESET = 0x70170074,
};
constexpr unsigned FIO_CMD_LINE = 16, FIO_DMA_LINE = 17;
constexpr int RESET_SPIN = 65535;
// The card-manager slot of a boot card used as sector media; none in this system.
constexpr int FIO_SM_SLOT = -1;

ID g_fio_mtx = 0;

// The select field has two bits, so interfaces 3 and 4 both use value 3 and differ in bit 0 of
// FIO_CTRL: clear for 3, set for 4. Interface 0 leaves that bit alone, and a number outside 0 to 4
// writes both registers back unchanged.
void route_pins(int interface)
{
    uint32_t ctrl = readl(FIO_CTRL), sel = readl(FIO_SELECT);
    const bool was_on = ctrl & 1;
    if (interface >= 0 && interface <= 4) {
        const uint32_t field = interface == 4 ? 3u : uint32_t(interface);
        sel = (sel & ~FIO_SEL_MASK) | (field << FIO_SEL_SHIFT);
        if (interface == 1 || interface == 4)
            ctrl |= 1;
        else if (interface == 2 || interface == 3)
            ctrl &= ~1u;
    }
    writel(FIO_CTRL, ctrl);
    writel(FIO_SELECT, sel);
    // The delay is needed only when bit 0 has just gone from clear to set. dly_tsk suspends the
    // caller, so this path needs task context.
    if (interface == 4 && !was_on)
        dly_tsk(1);
}

// The reset pulse's busy wait of 65535 loop turns.
void reset_pulse_wait()
{
    // volatile keeps the compiler from removing a loop that has no other effect.
    volatile int turns = 0;
    while (turns < RESET_SPIN)
        turns = turns + 1;
}

} // namespace

void fio_mutex_init()
{
    const T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    // A failed creation is stored as 0, which makes fio_select and fio_release skip locking.
    g_fio_mtx = id > 0 ? id : 0;
}

void fio_select(int interface, int lock)
{
    if (lock && g_fio_mtx > 0)
        loc_mtx(g_fio_mtx);
    // The mutex is already held here, so a FIO_IF_KEEP caller that asked for the lock must still
    // release it.
    if (interface == FIO_IF_KEEP)
        return;
    route_pins(interface);
}

void fio_release(int lock)
{
    if (lock && g_fio_mtx > 0)
        unl_mtx(g_fio_mtx);
}

int fio_status_to_err(uint32_t status)
{
    // The order sets the priority: 0x07000000 gives -2 although bit 24 is set, 0x01000000 gives 0,
    // and 0 gives -1.
    if (status & (1u << 26))
        return -2;
    if (status & (1u << 25))
        return -3;
    if (!(status & (1u << 24)))
        return -1;
    return 0;
}

int fio_get_sm_slot() { return FIO_SM_SLOT; }
int fio_slot_check(int, int) { return 0; }

void fio_cmd_isr(uintptr_t)
{
    writel(INTC_ENABLE_CLR, 1u << FIO_CMD_LINE);
    const uint32_t st = readl(FIO_INT_STATUS);
    // The bits are tested independently, so one interrupt can serve several causes.
    if (st & 1)
        nand_cmd_done_isr();
    if (st & 2)
        writel(FIO_REG_1D0, 0);
    if (st & 4)
        writel(FIO_REG_24C, 240);
    writel(INTC_ENABLE_SET, 1u << FIO_CMD_LINE);
}

void fio_dma_isr(uintptr_t)
{
    writel(INTC_ENABLE_CLR, 1u << FIO_DMA_LINE);
    if (!(readl(FIO_SELECT) & FIO_SEL_MASK))
        nand_dma_done_isr();
    writel(FIO_DMA_CLR, 0);
    writel(INTC_ENABLE_SET, 1u << FIO_DMA_LINE);
}

int fio_storage_start()
{
    writel(RCT_STORAGE_RESET, 15);
    reset_pulse_wait();
    writel(RCT_STORAGE_RESET, 0);
    reset_pulse_wait();
    writel(FIO_CTRL, readl(FIO_CTRL) & ~2u);
    fio_mutex_init();
    writel(FIO_REG_150, 0);
    writel(FIO_REG_1D0, 0);
    writel(FIO_REG_24C, 48);
    vic_set_irq_type(FIO_CMD_LINE, VIC_TRIG_HIGH);
    irq_request(FIO_CMD_LINE, 0, fio_cmd_isr, 0);
    irq_enable(FIO_CMD_LINE, fio_cmd_isr);
    vic_set_irq_type(FIO_DMA_LINE, VIC_TRIG_HIGH);
    irq_request(FIO_DMA_LINE, 0, fio_dma_isr, 0);
    irq_enable(FIO_DMA_LINE, fio_dma_isr);
    nand_init();
    sdtav_init(0);
    sm_dev_init(fio_get_sm_slot());
    // The ROM drive's media record is registered with the card manager at its start; drive Z is
    // served once its file system is read here.
    return romfs_init();
}
