/*
 * Runs the channels of the DMA engine and turns their shared interrupt into task wake-ups and
 * callbacks. A start clears the channel's saved status and programs its registers; the interrupt
 * saves the new status, posts the channel's event flag and calls the enabled handlers. Waiting
 * tasks sleep on the flag but decide by the saved status. Initialisation comes first, as it
 * creates the flags and empties the handler tables. Tasks and the interrupt share the channel
 * table, so starts and handler changes hold the processor lock.
 */
#include "src/peripheral/dma/dma.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

// Engine registers (channel c).
constexpr uint32_t DMA_REG_BASE = 0x60005300u;
// Control, source, destination and status repeat every 16 bytes per channel, but the descriptor
// registers are packed 4 bytes apart: channel 2 has its control at 0x60005320 and its descriptor
// at 0x60005388.
constexpr uint32_t dma_ctrl_reg(unsigned c) { return DMA_REG_BASE + 0x00 + 16 * c; }
constexpr uint32_t dma_src_reg(unsigned c) { return DMA_REG_BASE + 0x04 + 16 * c; }
constexpr uint32_t dma_dst_reg(unsigned c) { return DMA_REG_BASE + 0x08 + 16 * c; }
constexpr uint32_t dma_status_reg(unsigned c) { return DMA_REG_BASE + 0x0c + 16 * c; }
constexpr uint32_t dma_desc_reg(unsigned c) { return DMA_REG_BASE + 0x80 + 4 * c; }
constexpr uint32_t DMA_INT_STATUS_REG = DMA_REG_BASE + 0xf0;

constexpr uint32_t CTRL_ENABLE = 0x80000000u;
constexpr uint32_t CTRL_DESC_MODE = 0x40000000u;
constexpr uint32_t CTRL_START_DESC = CTRL_ENABLE | CTRL_DESC_MODE;
constexpr uint32_t CTRL_IDLE = 0x38000000u;

constexpr FLGPTN DMA_FLAG_DONE = 1;
constexpr TMO DMA_WAIT_TIMEOUT = 5000;

struct dma_slot {
    uint32_t enabled;
    dma_handler_fn handler;
    uintptr_t arg;
};

struct dma_chan_state {
    uint32_t status;    // last status word the interrupt saw
    uint32_t wait_mode; // 1: post the flag at completion
    ID flag;
    uint32_t count;     // slots 0 .. count - 1 are used
    // Used slots stay packed from index 0, in the order they were added.
    dma_slot slots[DMA_MAX_HANDLERS];
};

dma_chan_state dma_chans[DMA_NUM_CHANNELS];

bool dma_channel_ok(unsigned c) { return c < DMA_NUM_CHANNELS; }

// Finds the first match only: a handler added twice has to be removed twice.
int dma_find_slot(const dma_chan_state& ch, dma_handler_fn handler)
{
    for (uint32_t i = 0; i < ch.count; ++i)
        if (ch.slots[i].handler == handler)
            return int(i);
    return -1;
}

// Status words that end a wait: 0 done, -1 error, 1 not yet.
int dma_status_outcome(uint32_t status)
{
    uint32_t top = status & DMA_STATUS_TOP_MASK;
    if (top == DMA_STATUS_CHAIN_DONE || top == DMA_STATUS_BLOCK_DONE)
        return 0;
    // Looked at only when the top bits match neither form of done.
    if (status & DMA_STATUS_ERROR)
        return -1;
    return 1;
}

// Returns 0 or -1 by the transfer's status, or the kernel's own error code when the wait itself
// fails, for instance on a timeout. The timeout restarts with each round of the loop.
int dma_wait_for(unsigned channel, TMO tmout)
{
    if (!dma_channel_ok(channel))
        return -1;
    for (;;) {
        FLGPTN ptn = 0;
        ER er = tmout == TMO_FEVR ? wai_flg(dma_chans[channel].flag, DMA_FLAG_DONE, TWF_ORW, &ptn)
                                  : twai_flg(dma_chans[channel].flag, DMA_FLAG_DONE, TWF_ORW, &ptn, tmout);
        if (er != E_OK)
            return er;
        // A completion releases one waiter and clears the flag; it is news for every task waiting
        // on this channel, so each released waiter passes it on to the next.
        T_RFLG rflg{};
        if (ref_flg(dma_chans[channel].flag, &rflg) == E_OK && rflg.wtskid != TSK_NONE)
            set_flg(dma_chans[channel].flag, DMA_FLAG_DONE);
        // The flag may be left over from an earlier transfer or set by hand. The start cleared the
        // status, so such a wake-up finds no outcome yet and waits again.
        int outcome = dma_status_outcome(dma_chans[channel].status);
        if (outcome <= 0)
            return outcome;
    }
}

} // namespace

void dma_init()
{
    // Drops every registered handler, so drivers add theirs after this call.
    std::memset(dma_chans, 0, sizeof dma_chans);
    // TA_WMUL lets several tasks wait on one channel; TA_CLR clears the flag on release, so the
    // next wait does not return at once.
    const T_CFLG cflg{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    for (auto& ch : dma_chans)
        ch.flag = acre_flg(&cflg);
    vic_set_irq_type(DMA_IRQ, VIC_TRIG_HIGH);
    irq_request(DMA_IRQ, 0, dma_isr, 0);
    // Old status and any pending request are cleared before the interrupt is enabled, so that
    // nothing from before start-up is taken for a completion.
    for (unsigned c = 0; c < DMA_NUM_CHANNELS; ++c) {
        writel(dma_status_reg(c), 0);
        writel(dma_ctrl_reg(c), CTRL_IDLE);
    }
    clr_int(DMA_IRQ);
    irq_enable(DMA_IRQ, dma_isr);
}

int dma_start(const dma_desc_t* request, unsigned channel)
{
    if (!dma_channel_ok(channel) || request == nullptr)
        return -1;
    // Keeps the interrupt from storing a status between the reset below and the register writes.
    ctx_cpu_lock lock;
    dma_chan_state& ch = dma_chans[channel];
    ch.wait_mode = 1;
    // A status saved from an earlier transfer must not end the wait for this one.
    ch.status = 0;
    writel(dma_status_reg(channel), 0);
    // A next address selects descriptor mode, where the engine reads the request itself from
    // memory by its physical address. The request must then stay in place until the chain ends.
    if (request->next != 0) {
        writel(dma_desc_reg(channel), dram_phys(request));
        writel(dma_ctrl_reg(channel), CTRL_START_DESC);
    } else {
        writel(dma_src_reg(channel), request->src);
        writel(dma_dst_reg(channel), request->dst);
        // Byte count and control bits share one register: count 1024 with ctrl 0 is written as
        // 0x80000400. The descriptor mode bit is masked out because the addresses come from the
        // registers.
        writel(dma_ctrl_reg(channel), ((request->count | request->ctrl) & ~CTRL_DESC_MODE) | CTRL_ENABLE);
    }
    return 0;
}

// Always uses descriptor mode, even when next is 0; first may be any member of a ring, which is
// how the audio rings begin at a chosen index.
int dma_start_desc(const dma_desc_t* first, unsigned channel)
{
    if (!dma_channel_ok(channel) || first == nullptr)
        return -1;
    ctx_cpu_lock lock;
    dma_chans[channel].wait_mode = 1;
    dma_chans[channel].status = 0;
    writel(dma_desc_reg(channel), dram_phys(first));
    writel(dma_ctrl_reg(channel), CTRL_START_DESC);
    return 0;
}

int dma_wait(unsigned channel) { return dma_wait_for(channel, TMO_FEVR); }

int dma_wait_complete(unsigned channel) { return dma_wait_for(channel, DMA_WAIT_TIMEOUT); }

// Blocks without a time limit, so it belongs in a task; a refused start returns before any wait.
int dma_xfer(const dma_desc_t* request, unsigned channel)
{
    int er = dma_start(request, channel);
    if (er != 0)
        return er;
    return dma_wait(channel);
}

// A new handler starts disabled and is not called until dma_enable_handler. The same handler can
// be added twice and then takes two slots.
int dma_add_handler(unsigned channel, dma_handler_fn handler, uintptr_t arg)
{
    if (!dma_channel_ok(channel) || handler == nullptr)
        return -1;
    ctx_cpu_lock lock;
    dma_chan_state& ch = dma_chans[channel];
    if (ch.count >= DMA_MAX_HANDLERS)
        return -1;
    ch.slots[ch.count++] = dma_slot{.enabled = 0, .handler = handler, .arg = arg};
    return 0;
}

void dma_remove_handler(unsigned channel, dma_handler_fn handler)
{
    if (!dma_channel_ok(channel) || handler == nullptr)
        return;
    ctx_cpu_lock lock;
    dma_chan_state& ch = dma_chans[channel];
    int i = dma_find_slot(ch, handler);
    if (i < 0)
        return;
    // Later slots move down one to keep the calling order: removing B from A, B, C leaves A, C and
    // clears the third slot.
    for (uint32_t j = uint32_t(i); j + 1 < ch.count; ++j)
        ch.slots[j] = ch.slots[j + 1];
    ch.slots[--ch.count] = dma_slot{};
}

namespace {

int dma_set_handler_enabled(unsigned channel, dma_handler_fn handler, uint32_t enabled)
{
    if (!dma_channel_ok(channel))
        return -1;
    ctx_cpu_lock lock;
    int i = dma_find_slot(dma_chans[channel], handler);
    if (i < 0 || handler == nullptr)
        return -1;
    dma_chans[channel].slots[i].enabled = enabled;
    return 0;
}

} // namespace

int dma_enable_handler(unsigned channel, dma_handler_fn handler)
{
    return dma_set_handler_enabled(channel, handler, 1);
}

int dma_disable_handler(unsigned channel, dma_handler_fn handler)
{
    return dma_set_handler_enabled(channel, handler, 0);
}

// The top status bits must equal the expected value exactly; the first argument is ignored.
int dma_check_status(uint32_t, const uint32_t* status, int desc_mode)
{
    if (status == nullptr)
        return -1;
    uint32_t want = desc_mode ? DMA_STATUS_CHAIN_DONE : DMA_STATUS_SINGLE_DONE;
    return (*status & DMA_STATUS_TOP_MASK) == want ? 0 : -1;
}

int dma_clear_flag(unsigned channel)
{
    if (!dma_channel_ok(channel))
        return -1;
    // clr_flg keeps the bits given in its pattern, so 0 clears them all.
    return clr_flg(dma_chans[channel].flag, 0) == E_OK ? 0 : -1;
}

// Works from a task or an interrupt handler by choosing the matching kernel call. It leaves the
// saved status alone, so a waiter returns only if that status already shows an outcome.
int dma_set_flag(unsigned channel)
{
    if (!dma_channel_ok(channel))
        return -1;
    ID flag = dma_chans[channel].flag;
    ER er = sns_ctx() ? iset_flg(flag, DMA_FLAG_DONE) : set_flg(flag, DMA_FLAG_DONE);
    return er == E_OK ? 0 : -1;
}

int dma_set_flag_task(unsigned channel)
{
    if (!dma_channel_ok(channel))
        return -1;
    return set_flg(dma_chans[channel].flag, DMA_FLAG_DONE) == E_OK ? 0 : -1;
}

void dma_isr(uintptr_t)
{
    vic_disable_irq(DMA_IRQ);
    uint32_t pending = readl(DMA_INT_STATUS_REG);
    for (unsigned c = 0; c < DMA_NUM_CHANNELS; ++c) {
        if (!(pending & (1u << c)))
            continue;
        dma_chan_state& ch = dma_chans[c];
        // The status is saved before the flag is posted, because a released waiter reads it from
        // here; writing 0 then clears the register for the next completion.
        ch.status = readl(dma_status_reg(c));
        writel(dma_status_reg(c), 0);
        if (ch.wait_mode == 1)
            iset_flg(ch.flag, DMA_FLAG_DONE);
        // Handlers run in interrupt context, in the order they were added, and so must not block.
        // They get only their own argument, not the status.
        for (uint32_t i = 0; i < ch.count; ++i)
            if (ch.slots[i].enabled && ch.slots[i].handler != nullptr)
                ch.slots[i].handler(ch.slots[i].arg);
    }
    vic_enable_irq(DMA_IRQ);
}
