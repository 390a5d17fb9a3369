// Stand-ins for the recorder core (see rec_test_double.h).
#include <utility>

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_test_double.h"

namespace {

// The one event flag behind the lock functions below. It has no usable id until install creates
// it, so a test calls install before any code that takes a lock.
ID g_flag = 0;
rec_double::handler_fn g_handler;
std::vector<rec_double::event> g_stm, g_front;
mw_rec_core_t g_core{};

// Without a handler, every mux message is answered with 0.
int kind_mux(uint32_t code, mw_arg_t arg, mw_mmgr_slot_t* slot) { return g_handler ? g_handler(code, arg, slot) : 0; }

const mw_rec_kind_ops_t KIND{.head = {nullptr, nullptr}, .create = nullptr, .release = nullptr, .set = nullptr,
                             .get = nullptr, .mux_handler = kind_mux, .state_handler = nullptr,
                             .wait_flag = nullptr, .set_flag = nullptr};

int front_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    g_front.push_back({code, first, uint32_t(second)});
    return 0;
}
int front_init() { return 0; }
const mw_ops_t FRONT{front_init, front_func};

} // namespace

namespace rec_double {

// Call from a kernel task before each use: it starts a new flag with all 24 low bits set and
// empties both logs, so nothing held or logged earlier shows.
void install(handler_fn handler)
{
    const T_CFLG c{.flgatr = TA_WMUL, .iflgptn = REC_FLG_INIT};
    g_flag = acre_flg(&c);
    g_handler = std::move(handler);
    g_stm.clear();
    g_front.clear();
    g_core = mw_rec_core_t{};
    // The fresh record is all zero, so both burst fields are raised to 1.
    g_core.burst_count = 1;
    g_core.burst_param = 1;
    mw_registry().recorder = &FRONT;
}

std::vector<event>& stm_log() { return g_stm; }
std::vector<event>& front_log() { return g_front; }

uint32_t flags()
{
    T_RFLG r{};
    ref_flg(g_flag, &r);
    return r.flgptn;
}

} // namespace rec_double

int recorder_wait_flags(FLGPTN pattern, TMO timeout_ms)
{
    FLGPTN got = 0;
    if (twai_flg(g_flag, pattern, TWF_ANDW, &got, timeout_ms) != E_OK)
        return -1;
    // clr_flg keeps the bits of its mask, hence the complement: taking 0xc from 0xffffff leaves
    // 0xfffff3.
    clr_flg(g_flag, ~pattern);
    return 0;
}
int recorder_set_flags(FLGPTN pattern) { return set_flg(g_flag, pattern) == E_OK ? 0 : -1; }
int recorder_clear_flags(FLGPTN pattern) { return clr_flg(g_flag, ~pattern) == E_OK ? 0 : -1; }
int rec_stm_send(uint32_t code, mw_arg_t param, uint32_t pipe)
{
    g_stm.push_back({code, param, pipe});
    return 0;
}
// Pipe 1 is the only pipeline in use here.
const mw_rec_kind_ops_t* mw_rec_pipe_kind(uint32_t pipe) { return pipe == 1 ? &KIND : nullptr; }
mw_rec_core_t& mw_rec_core() { return g_core; }
