// The card insertion monitor.
#include "src/fio/sd/sd_debounce.h"

#include <array>
#include <cstdio>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"

namespace {

// Turns raw card-detect events into insert and eject messages for the storage task. debou_post
// queues an event as slot << 16 | event, and debou_task takes it off the queue, finds the record
// of the slot and either passes it on at once or starts one of the record's two alarms. The insert
// alarm delivers a delayed insert; the eject alarm looks at the card again and reports an insert
// if it is still there. The task, the alarm handlers and the setters share the records in g_mon.
// debou_init must come first, since it clears g_mon and events posted before the queue exists are
// dropped.
constexpr PRI DEBOU_PRI = 50;
constexpr SIZE DEBOU_STACK = 4096;
constexpr uint32_t DEBOU_QUEUE = 10;
constexpr int RECORDS = 8;
constexpr int KIND_SD1 = 0;
constexpr int KIND_SDIO = 7;

struct record_t {
    char name[16];
    int kind;
    // Both stay 0 in a record that debou_init does not set up, which is how debou_task knows to
    // drop events for it.
    ID insert_alm, eject_alm;
    uint32_t insert_ms, eject_ms;
    // Time of the latest insert seen while debouncing was enabled, whether it was reported at once
    // or delayed.
    uint32_t last_insert;
    int mesg;
    int enabled;
};

struct monitor_t {
    ID dtq, task;
    int running;
    std::array<record_t, RECORDS> rec;
};

monitor_t g_mon{};

// Card-manager slot to record: 3 0, 4 1, 2 2, 1 3, 8 4, 9 5, 10 6, 11 7.
int record_of(int slot)
{
    constexpr int MAP[][2] = {{3, 0}, {4, 1}, {2, 2}, {1, 3}, {8, 4}, {9, 5}, {10, 6}, {11, 7}};
    for (const auto& m : MAP)
        if (m[0] == slot)
            return m[1];
    return -1;
}

// The count wraps after about 49.7 days. Callers subtract two values as uint32_t, which still
// gives the right interval across one wrap.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

uint32_t insert_msg(const record_t& r) { return r.kind == KIND_SD1 ? 0x30001 : 0xb0001; }

// Stops the alarm only if it is running, so callers may pass one that has already fired or was
// never started.
void stop_alarm(ID alm)
{
    T_RALM ralm{};
    if (alm > 0 && ref_alm(alm, &ralm) == E_OK && ralm.almstat == TALM_STA)
        stp_alm(alm);
}

// Needs last_insert to hold the earlier insert still, so the caller updates that field only
// afterwards.
void report_insert_now(record_t& r, uint32_t now)
{
    if (r.mesg)
        printk("%s -- interval of last two insert events: %d", r.name, int(now - r.last_insert));
    stk_post(insert_msg(r));
    if (r.mesg)
        printk("%s -- debou immediate sig_insert: %d", r.name, int(now));
}

// Runs when a delayed insert was neither cancelled by an eject nor put off by another insert.
// exinf is the address of the record, which stays valid because g_mon is static.
void insert_alarm(VP_INT exinf)
{
    auto* r = reinterpret_cast<record_t*>(exinf);
    const uint32_t now = now_ms();
    if (r->mesg) {
        printk("%s -- debou alarm sig_insert: %d", r->name, int(now));
        printk("%s -- interval of last two insert events: %d", r->name, int(now - r->last_insert));
    }
    stk_post(insert_msg(*r));
}

void eject_alarm(VP_INT exinf)
{
    auto* r = reinterpret_cast<record_t*>(exinf);
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h)
        return;
    sd_slot_t* s = &h->slot[r->kind == KIND_SD1 ? 0 : 1];
    // A card still present means the eject was contact bounce. SD1 has already had its removal
    // message, so an insert has to follow to bring the card back.
    if (h->ops.card_present(h, s)) {
        const uint32_t now = now_ms();
        if (r->mesg) {
            printk("%s -- false eject: %d", r->name, int(now));
            printk("%s -- interval of last two insert events: %d", r->name, int(now - r->last_insert));
        }
        stk_post(insert_msg(*r));
    }
}

void debou_task(VP_INT)
{
    while (g_mon.running) {
        VP_INT data = 0;
        if (rcv_dtq(g_mon.dtq, &data) != E_OK)
            continue;
        const uint32_t msg = uint32_t(data);
        const int idx = record_of(int(msg >> 16));
        // Drops slots without a mapping, such as 5, and mapped ones whose record was never set up,
        // such as 4.
        if (idx < 0 || g_mon.rec[idx].insert_alm <= 0)
            continue;
        record_t& r = g_mon.rec[idx];
        const uint32_t now = now_ms();
        if ((msg & 0xffff) == STK_EV_INSERT) {
            if (r.mesg)
                printk("%s -- debou insert: %d", r.name, int(now));
            if (!r.enabled) {
                report_insert_now(r, now);
                continue;
            }
            const uint32_t since = now - r.last_insert;
            // Inserts at 0 and 500 ms give since = 500, so the alarm runs for 1000 ms and reports
            // at 1500. Another insert at 900 gives since = 400 and moves the report to 900 + 1100
            // = 2000.
            if (since < r.insert_ms) {
                stop_alarm(r.insert_alm);
                sta_alm(r.insert_alm, r.insert_ms - since);
            } else {
                report_insert_now(r, now);
            }
            r.last_insert = now;
            // The card is back, so the pending eject check must not report a second insert for it.
            stop_alarm(r.eject_alm);
        } else if ((msg & 0xffff) == STK_EV_EJECT) {
            if (r.mesg)
                printk("%s -- debou eject: %d", r.name, int(now));
            if (!r.enabled) {
                // Only SD1 has a removal message; an SDIO eject sends nothing here.
                if (r.kind == KIND_SD1)
                    stk_post(0x30002);
                continue;
            }
            // Cancelled before the removal goes out, so that a delayed insert cannot follow it for
            // a card that has gone.
            stop_alarm(r.insert_alm);
            if (r.kind == KIND_SD1)
                stk_post(0x30002);
            stop_alarm(r.eject_alm);
            // The removal is already reported; this alarm only checks later whether it was false.
            sta_alm(r.eject_alm, r.eject_ms);
        }
    }
    ext_tsk();
}

void setup_record(int idx, const char* name, int kind)
{
    record_t& r = g_mon.rec[idx];
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.insert_ms = DEBOU_DEFAULT_INSERT_MS;
    r.eject_ms = DEBOU_DEFAULT_EJECT_MS;
    r.mesg = 0;
    r.enabled = 1;
    // The first insert counts as far from any earlier one.
    r.last_insert = 0u - DEBOU_DEFAULT_INSERT_MS;
    const T_CALM ins{.almatr = TA_HLNG, .exinf = VP_INT(&r), .almhdr = insert_alarm};
    const T_CALM ej{.almatr = TA_HLNG, .exinf = VP_INT(&r), .almhdr = eject_alarm};
    r.insert_alm = acre_alm(&ins);
    r.eject_alm = acre_alm(&ej);
}

// Returns null for a slot without a mapping, which makes the setters below ignore it.
record_t* settable(int slot)
{
    const int idx = record_of(slot);
    return idx >= 0 ? &g_mon.rec[idx] : nullptr;
}

} // namespace

int debou_init()
{
    printk("Initialize debou task");
    // Also resets delays and switches to their defaults, so the setters have to be called after
    // this function.
    g_mon = monitor_t{};
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = DEBOU_QUEUE, .dtq = nullptr};
    g_mon.dtq = acre_dtq(&cdtq);
    if (g_mon.dtq <= 0)
        return -1;
    setup_record(0, "SD1", KIND_SD1);
    setup_record(7, "SDIO", KIND_SDIO);
    // Must be set before the task is created: TA_ACT makes it ready at once, and it would leave
    // its loop on finding 0. The queue and records are in place by now for the same reason.
    g_mon.running = 1;
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = debou_task, .itskpri = DEBOU_PRI,
                      .stksz = DEBOU_STACK, .stk = nullptr};
    g_mon.task = acre_tsk(&ctsk);
    if (g_mon.task <= 0)
        return -1;
    set_task_name(g_mon.task, "debou_task");
    return 0;
}

void debou_post(uint32_t msg)
{
    if (g_mon.dtq <= 0)
        return;
    // Interrupt and alarm handlers need the i-form of the call. Both forms send by force: they
    // never wait, and a full queue of 10 loses its oldest event.
    if (sns_ctx())
        ifsnd_dtq(g_mon.dtq, VP_INT(msg));
    else
        fsnd_dtq(g_mon.dtq, VP_INT(msg));
}

void debou_isr_slot3_insert() { debou_post(0x30001); }
void debou_isr_slot3_eject() { debou_post(0x30002); }
void debou_isr_slot11_insert() { debou_post(0xb0001); }
void debou_isr_slot11_eject() { debou_post(0xb0002); }

void debou_set_enable(int slot, int on)
{
    if (record_t* r = settable(slot))
        r->enabled = on;
}
void debou_set_mesg(int slot, int on)
{
    if (record_t* r = settable(slot))
        r->mesg = on;
}
void debou_set_insert_delay(int slot, uint32_t ms)
{
    // Applies from the next insert on; an alarm already running keeps its time.
    if (record_t* r = settable(slot))
        r->insert_ms = ms;
}
void debou_set_eject_delay(int slot, uint32_t ms)
{
    if (record_t* r = settable(slot))
        r->eject_ms = ms;
}

void stk_flush_post(stk_flush_req_t* req, int from_isr) { flusher_post(req, from_isr); }
