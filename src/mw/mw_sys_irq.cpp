// The middleware's own view of interrupt lines 1, 2 and 3: one event flag per line, set from the
// line's interrupt, so a pipeline task can wait for n frames.
#include "sim/kernel/itron.h"
#include "src/iav/iav_state.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

constexpr unsigned LINES[3] = {1, 2, 3};
constexpr FLGPTN LINE_EVT = 0x1;
constexpr uint32_t IRQ_MODE = 3;

void line_isr(uintptr_t index)
{
    const int16_t flg = mw_registry().irq_flag[index];
    if (flg > 0)
        iset_flg(flg, LINE_EVT);
}

} // namespace

int mw_sys_irq_init()
{
    mw_registry_t& r = mw_registry();
    for (int i = 0; i < 3; ++i) {
        const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
        const ER_ID id = acre_flg(&cflg);
        r.irq_flag[i] = id > 0 ? int16_t(id) : 0;
        irq_request(LINES[i], IRQ_MODE, line_isr, uintptr_t(i));
    }
    return 0;
}

int mw_sys_irq_enable()
{
    for (unsigned line : LINES)
        irq_enable(line, line_isr);
    return 0;
}

int mw_sys_wait_line(int line_index, int n, TMO timeout)
{
    if (iav_op_mode.operation_mode == IAV_NO_MODE)
        return -1;
    const int16_t flg = mw_registry().irq_flag[line_index];
    if (flg <= 0)
        return -1;
    clr_flg(flg, ~LINE_EVT);
    for (int i = 0; i < n; ++i) {
        FLGPTN got = 0;
        if (twai_flg(flg, LINE_EVT, TWF_ANDW, &got, timeout) != E_OK)
            return -1;
        clr_flg(flg, ~LINE_EVT);
    }
    return 0;
}
