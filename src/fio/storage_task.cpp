// The storage task and the flusher, as far as the SD card slots need them, and the file-system
// server requests the card manager sends. There is no FAT file-system server yet: its requests
// answer -1 and no drive is attached.
#include <array>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_hooks.h"
#include "src/fio/sd/sd_storage.h"

namespace {

constexpr PRI STK_TASK_PRI = 51;
constexpr PRI FLUSHER_TASK_PRI = 60;
constexpr SIZE STK_TASK_STACK = 4096;
constexpr uint32_t STK_QUEUE_DEPTH = 16;
constexpr uint32_t FLUSHER_QUEUE_DEPTH = 16;

struct stk_state_t {
    ID stk_dtq, stk_task, fl_dtq, fl_task;
    stk_msg_hook_t hook;
    std::array<uint32_t, SCM_SLOTS> io_time;
};
stk_state_t g_stk{};

void stk_handle(uint32_t msg)
{
    const int slot = int(msg >> 16);
    const uint32_t ev = msg & 0xffff;
    if (slot == 3 || slot == 11) {
        if (ev == STK_EV_INSERT)
            sd_storage_inserted(slot);
        else if (ev == STK_EV_EJECT)
            sd_storage_removed(slot);
    }
    if (ev == STK_EV_INSERT || ev == STK_EV_EJECT)
        scardmgr_post_event(slot, int(ev));
    if (g_stk.hook)
        g_stk.hook(msg);
}

void stktask_func(VP_INT)
{
    for (;;) {
        VP_INT data = 0;
        if (rcv_dtq(g_stk.stk_dtq, &data) == E_OK)
            stk_handle(uint32_t(data));
    }
}

void flusher_task(VP_INT)
{
    for (;;) {
        VP_INT data = 0;
        if (rcv_dtq(g_stk.fl_dtq, &data) != E_OK)
            continue;
        const auto* req = reinterpret_cast<const stk_flush_req_t*>(data);
        if (req && scardmgr_write_sector(int(req->slot), req->buf, req->sector, req->count) < 0)
            printk("flusher: write back of slot %u sector %u failed", unsigned(req->slot), unsigned(req->sector));
    }
}

ID start_task(TASK_FP fn, PRI pri, const char* name)
{
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = fn, .itskpri = pri,
                      .stksz = STK_TASK_STACK, .stk = nullptr};
    const ID id = acre_tsk(&ctsk);
    if (id > 0)
        set_task_name(id, name);
    return id;
}

} // namespace

int stk_start()
{
    g_stk = stk_state_t{};
    const T_CDTQ stk_q{.dtqatr = TA_TFIFO, .dtqcnt = STK_QUEUE_DEPTH, .dtq = nullptr};
    const T_CDTQ fl_q{.dtqatr = TA_TFIFO, .dtqcnt = FLUSHER_QUEUE_DEPTH, .dtq = nullptr};
    g_stk.stk_dtq = acre_dtq(&stk_q);
    g_stk.fl_dtq = acre_dtq(&fl_q);
    if (g_stk.stk_dtq <= 0 || g_stk.fl_dtq <= 0)
        return -1;
    g_stk.fl_task = start_task(flusher_task, FLUSHER_TASK_PRI, "flusher_task");
    g_stk.stk_task = start_task(stktask_func, STK_TASK_PRI, "stktask_func");
    return g_stk.stk_task > 0 && g_stk.fl_task > 0 ? 0 : -1;
}

void stk_post(uint32_t msg)
{
    if (g_stk.stk_dtq <= 0)
        return;
    if (sns_ctx())
        ifsnd_dtq(g_stk.stk_dtq, VP_INT(msg));
    else
        fsnd_dtq(g_stk.stk_dtq, VP_INT(msg));
}

void stk_post_slot3_insert() { stk_post(0x30001); }
void stk_post_slot3_eject() { stk_post(0x30002); }
void stk_post_slot3_insert_isr() { stk_post(0x30001); }
void stk_post_slot11_insert() { stk_post(0xb0001); }
void stk_post_slot11_insert_isr() { stk_post(0xb0001); }
void stk_sm_ready(int slot) { stk_post((uint32_t(slot) << 16) | STK_EV_INSERT); }
void stk_check_format(int slot) { sd_storage_check_format(slot); }
void stk_card_hook(int, int) {}
void stk_set_msg_hook(stk_msg_hook_t hook) { g_stk.hook = hook; }

void stg_set_io_task(int slot, int busy)
{
    if (slot < 0 || slot >= SCM_SLOTS)
        return;
    SYSTIM now{};
    get_tim(&now);
    g_stk.io_time[slot] = busy ? 0 : uint32_t(systim_to_ms(now));
}

uint32_t stg_get_io_time(int slot) { return slot >= 0 && slot < SCM_SLOTS ? g_stk.io_time[slot] : 0; }

void flusher_post(stk_flush_req_t* req, int from_isr)
{
    if (g_stk.fl_dtq <= 0)
        return;
    if (from_isr)
        ifsnd_dtq(g_stk.fl_dtq, reinterpret_cast<VP_INT>(req));
    else
        fsnd_dtq(g_stk.fl_dtq, reinterpret_cast<VP_INT>(req));
}

// The file-system server arrives with the FAT file system.
int fsrpc_mount(char) { return -1; }
int fsrpc_unmount(char, int) { return -1; }
int fsrpc_setupfsi(char, int) { return -1; }
bool fs_drive_attached(char) { return false; }
bool fs_drive_fsinfo_flag(char) { return false; }
