#include "src/peripheral/peri_task/peri_task.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/ctx_lock.h"

namespace {

constexpr PRI PERI_TASK_PRI = 16;
constexpr SIZE PERI_TASK_STACK = 1024;

// The kind word that opens each event in the queue.
enum peri_kind : VP_INT {
    PERI_EV_UART = 1, // handler, byte
    PERI_EV_ADC = 2,  // handler, changed, value 3, value 2, value 1, value 0
    PERI_EV_IR = 3,   // handler, code
};

struct peri_state {
    ID dtq;
    // Words in the queue as the senders see them. The senders send word by word, so a sender
    // that checked only the kernel's refusal could leave the head of an event without its tail,
    // and the task would then take a value word for a handler. Counting the words lets a sender
    // refuse a whole event up front. The task decrements after each receive, so the count is
    // never below the queue's real fill and a check against it can only be too careful.
    UINT queued;
};

peri_state peri;
alignas(16) uint8_t peri_stack[PERI_TASK_STACK];
VP_INT peri_queue_mem[PERI_QUEUE_WORDS];

// Queues one event whole, or nothing. Interrupt or time-event context (a task caller is allowed
// and gets the task forms of the calls).
bool peri_post(std::initializer_list<VP_INT> words)
{
    ctx_cpu_lock lock;
    if (peri.dtq <= 0 || PERI_QUEUE_WORDS - peri.queued < words.size())
        return false;
    bool handler = sns_ctx() != FALSE;
    for (VP_INT w : words) {
        if ((handler ? ipsnd_dtq(peri.dtq, w) : psnd_dtq(peri.dtq, w)) != E_OK)
            return false; // cannot happen while the count holds; reported by the caller
        ++peri.queued;
    }
    return true;
}

bool peri_take(VP_INT* word)
{
    if (rcv_dtq(peri.dtq, word) != E_OK)
        return false;
    loc_cpu();
    if (peri.queued > 0)
        --peri.queued;
    unl_cpu();
    return true;
}

template <size_t N>
bool peri_take_all(std::array<VP_INT, N>& words)
{
    for (auto& w : words)
        if (!peri_take(&w))
            return false;
    return true;
}

void peri_task_exception(TEXPTN, VP_INT) { printk("peri task exception!"); }

void peri_task(VP_INT exinf)
{
    // A task's exceptions start disabled: without ena_tex the routine could never run.
    const T_DTEX dtex{.texatr = TA_HLNG, .texrtn = peri_task_exception};
    if (def_tex(TSK_SELF, &dtex) == E_OK)
        ena_tex();
    wup_tsk(static_cast<ID>(exinf));
    for (;;) {
        VP_INT kind;
        if (!peri_take(&kind))
            continue;
        switch (kind) {
        case PERI_EV_UART: {
            std::array<VP_INT, 2> w;
            if (peri_take_all(w) && w[0] != 0)
                reinterpret_cast<peri_uart_fn>(w[0])(static_cast<int>(w[1] & 0xff));
            break;
        }
        case PERI_EV_ADC: {
            std::array<VP_INT, 6> w;
            if (peri_take_all(w) && w[0] != 0)
                reinterpret_cast<peri_adc_fn>(w[0])(uint32_t(w[1]), uint32_t(w[5]), uint32_t(w[4]),
                                                    uint32_t(w[3]), uint32_t(w[2]));
            break;
        }
        case PERI_EV_IR: {
            std::array<VP_INT, 2> w;
            if (peri_take_all(w) && w[0] != 0)
                reinterpret_cast<peri_ir_fn>(w[0])(uint32_t(w[1]));
            break;
        }
        default:
            break; // not a kind: read the next word as one
        }
    }
}

VP_INT word_of(auto fn) { return reinterpret_cast<VP_INT>(fn); }

} // namespace

void peri_task_init()
{
    std::memset(peri_stack, 0, sizeof peri_stack);
    std::memset(peri_queue_mem, 0, sizeof peri_queue_mem);
    peri = {};

    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = PERI_QUEUE_WORDS, .dtq = peri_queue_mem};
    ER_ID dtq = acre_dtq(&cdtq);
    if (dtq <= 0) {
        printk("peri_task_init: acre_dtq failed %d", dtq);
        return;
    }
    peri.dtq = dtq; // before the task exists: it reads the queue as soon as it runs
    ID self = 0;
    get_tid(&self);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT,
                      .exinf = self,
                      .task = peri_task,
                      .itskpri = PERI_TASK_PRI,
                      .stksz = PERI_TASK_STACK,
                      .stk = peri_stack};
    ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0) {
        // Sleeping now would wait for a wake-up that never comes.
        printk("peri_task_init: acre_tsk failed %d", tsk);
        peri.dtq = 0;
        del_dtq(dtq);
        return;
    }
    set_task_name(tsk, "peri_task");
    slp_tsk();
}

void peri_task_dispatch_uart(peri_uart_fn handler, uint32_t byte)
{
    if (!peri_post({PERI_EV_UART, word_of(handler), VP_INT(byte)}))
        printk("peri_task_dispatch_uart() queue overflow!");
}

void peri_task_dispatch_adc(peri_adc_fn handler, uint32_t changed, const uint32_t values[4])
{
    if (!peri_post({PERI_EV_ADC, word_of(handler), VP_INT(changed), VP_INT(values[3]),
                    VP_INT(values[2]), VP_INT(values[1]), VP_INT(values[0])}))
        printk("peri_task_dispatch_adc() queue overflow!");
}

void peri_task_dispatch_ir(peri_ir_fn handler, uint32_t code)
{
    if (!peri_post({PERI_EV_IR, word_of(handler), VP_INT(code)}))
        printk("peri_task_dispatch_ir() queue overflow!");
}
