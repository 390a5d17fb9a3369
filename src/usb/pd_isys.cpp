// The PictBridge port layer: slots, mailboxes, messages and the handler-context relay.
#include "src/usb/pd_isys.h"

#include <array>

#include "src/comsvc/printk.h"
#include "src/usb/pd_port.h"

namespace {

// Passes messages between the service tasks through a table of slots, each pairing a task ID with
// a mailbox ID. Sending wraps the message pointer in an allocated envelope and queues it on the
// target slot's mailbox; receiving finds the caller's slot by its task ID, unwraps the message and
// frees the envelope. Handlers instead leave their message in g_relay and set a flag, and the
// relay task does the allocating send for them. Mailboxes have to exist before anything is sent or
// received.
constexpr PRI TASK_PRI = 110;
constexpr SIZE SMALL_STACK = 2060;
constexpr SIZE PTP_STACK = 3084;
constexpr FLGPTN RELAY_POST = 0x01;
constexpr FLGPTN RELAY_END = 0x10;

struct slot_t {
    ID task = 0;
    ID mbx = 0;
};
std::array<slot_t, PD_SLOT_COUNT> g_slots;

// What travels in a mailbox: the kernel's link, then the message.
struct envelope_t {
    // Has to stay first: the kernel hands back a pointer to the link, which is cast straight to
    // the envelope.
    T_MSG link;
    pd_msg_t* msg;
};
static_assert(offsetof(envelope_t, link) == 0);

struct relay_t {
    ID flag = 0;
    int slot = 0;
    pd_msg_t* msg = nullptr;
} g_relay;

// One static message shared by all users; pd_msg_release knows it by its address and never frees
// it.
pd_msg_t g_timeout_msg{PD_MSG_TIMEOUT, nullptr};

// The task's main function arrives as the extended information, so one entry serves every service
// task. Returning from main ends the task but leaves its ID in the slot.
void task_entry(VP_INT exinf)
{
    const auto main = reinterpret_cast<pd_task_main_t>(exinf);
    main();
    ext_tsk();
}

uint32_t relay_main()
{
    for (;;) {
        FLGPTN got = 0;
        // The flag is created with TA_CLR, so waking clears the whole pattern. Both bits must
        // therefore be handled in one pass: with 0x11 the message is sent first, then the relay
        // ends.
        if (wai_flg(g_relay.flag, RELAY_POST | RELAY_END, TWF_ORW, &got) != E_OK)
            return PD_PORT_RECV_FAILED;
        if (got & RELAY_POST) {
            pd_msg_t* msg = g_relay.msg;
            if (msg && ISYS_SendToSlot(g_relay.slot, msg) != 0) {
                g_relay.msg = nullptr;
                printk("[pb]ISYS_SendMessage send failed");
            }
        }
        if (got & RELAY_END) {
            del_flg(g_relay.flag);
            // Zero tells ISYS_DeleteISMTask that the flag is already gone, and makes
            // ISYS_SendMessage return without posting.
            g_relay.flag = 0;
            return 0;
        }
    }
}

uint32_t start_task(int slot, const char* name, SIZE stack, pd_task_main_t main)
{
    const T_CTSK t{.tskatr = TA_HLNG, .exinf = reinterpret_cast<VP_INT>(main), .task = task_entry,
                   .itskpri = TASK_PRI, .stksz = stack, .stk = nullptr};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0)
        return PD_PORT_TASK_FAILED;
    // Stored before activation, because the new task may run at once and ISYS_Receive looks it up
    // by this ID.
    g_slots[size_t(slot)].task = id;
    set_task_name(id, name);
    if (act_tsk(id) != E_OK) {
        del_tsk(id);
        g_slots[size_t(slot)].task = 0;
        return PD_PORT_TASK_FAILED;
    }
    return 0;
}

// Ends a service task wherever it stands and frees its slot.
void delete_task(int slot)
{
    const ID id = g_slots[size_t(slot)].task;
    if (id <= 0)
        return;
    // The kernel deletes only dormant tasks, so termination comes first. For a task whose main has
    // already returned, ter_tsk merely reports an error, which is ignored.
    ter_tsk(id);
    del_tsk(id);
    g_slots[size_t(slot)].task = 0;
}

// Tells whether the slot holds a task ID, not what the kernel says of the task; one that has
// returned from main still counts until its slot is cleared.
bool running(int slot) { return g_slots[size_t(slot)].task > 0; }

bool slot_ok(int slot) { return slot >= 0 && slot < PD_SLOT_COUNT; }

} // namespace

uint32_t ISYS_CreateMailboxes()
{
    for (slot_t& s : g_slots) {
        const T_CMBX c{.mbxatr = TA_TFIFO, .maxmpri = 0, .mprihd = nullptr};
        const ER_ID id = acre_mbx(&c);
        if (id <= 0) {
            // Removes the mailboxes made so far; slots not reached yet hold 0 and are skipped.
            ISYS_DeleteMailboxes();
            return PD_PORT_MBX_FAILED;
        }
        s.mbx = id;
    }
    return 0;
}

void ISYS_DeleteMailboxes()
{
    for (slot_t& s : g_slots) {
        if (s.mbx <= 0)
            continue;
        // Messages still queued go with their mailbox.
        T_MSG* m = nullptr;
        // Polls without waiting until the queue is empty, since deleting a mailbox does not free
        // the memory of its messages. Message, body and envelope are each released.
        while (prcv_mbx(s.mbx, &m) == E_OK) {
            auto* e = reinterpret_cast<envelope_t*>(m);
            pd_msg_release(e->msg);
            pd_mem_rel(e);
        }
        del_mbx(s.mbx);
        s.mbx = 0;
    }
}

uint32_t ISYS_StartUIWTask(pd_task_main_t main) { return start_task(PD_SLOT_UIW, "PD_UIW", SMALL_STACK, main); }
uint32_t ISYS_StartDPSTask(pd_task_main_t main) { return start_task(PD_SLOT_DPS, "PD_DPS", SMALL_STACK, main); }
uint32_t ISYS_StartPTPTask(pd_task_main_t main) { return start_task(PD_SLOT_PTP, "PD_PTP", PTP_STACK, main); }

uint32_t ISYS_StartISMTask()
{
    const T_CFLG f{.flgatr = TA_TFIFO | TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID flag = acre_flg(&f);
    if (flag <= 0)
        return PD_PORT_FLAG_FAILED;
    // The flag is in place before the task starts, as relay_main waits on it straight away.
    g_relay = {flag, 0, nullptr};
    const uint32_t st = start_task(PD_SLOT_ISM, "PD_ISM", SMALL_STACK, relay_main);
    if (st) {
        del_flg(flag);
        g_relay.flag = 0;
    }
    return st;
}

void ISYS_DeleteUIWTask() { delete_task(PD_SLOT_UIW); }
void ISYS_DeleteDPSTask() { delete_task(PD_SLOT_DPS); }
void ISYS_DeletePTPTask() { delete_task(PD_SLOT_PTP); }

void ISYS_DeleteISMTask()
{
    // The relay ends itself on the flag; a relay that never ran is ended here.
    if (g_relay.flag > 0)
        set_flg(g_relay.flag, RELAY_END);
    // Read again because the relay may have run during set_flg and deleted the flag itself. If it
    // has not, the flag goes here and delete_task ends the relay.
    if (g_relay.flag > 0) {
        del_flg(g_relay.flag);
        g_relay.flag = 0;
    }
    delete_task(PD_SLOT_ISM);
}

bool ISYS_IsUIWTaskRunning() { return running(PD_SLOT_UIW); }
bool ISYS_IsDPSTaskRunning() { return running(PD_SLOT_DPS); }
bool ISYS_IsPTPTaskRunning() { return running(PD_SLOT_PTP); }
bool ISYS_IsISMTaskRunning() { return running(PD_SLOT_ISM); }

void ISYS_RegisterSlot(int slot)
{
    ID me = 0;
    if (!slot_ok(slot) || get_tid(&me) != E_OK)
        return;
    // A task owns one slot: a slot it held before (a synchronous caller's slot 0 left from an
    // earlier call) no longer answers for it.
    for (slot_t& s : g_slots)
        if (s.task == me)
            s.task = 0;
    // Replaces whichever task held the slot before, so from here on the slot's mailbox answers to
    // the caller.
    g_slots[size_t(slot)].task = me;
}

// Queues the pointer, not a copy. After 0 the message belongs to the receiver; on failure only the
// envelope is freed and the caller still owns the message.
uint32_t ISYS_SendToSlot(int slot, pd_msg_t* msg)
{
    if (!slot_ok(slot) || g_slots[size_t(slot)].mbx <= 0)
        return PD_PORT_SEND_FAILED;
    auto* e = static_cast<envelope_t*>(pd_mem_get(sizeof(envelope_t)));
    if (!e)
        return PD_PORT_SEND_FAILED;
    e->link.pk_next = nullptr;
    e->msg = msg;
    if (snd_mbx(g_slots[size_t(slot)].mbx, &e->link) != E_OK) {
        pd_mem_rel(e);
        return PD_PORT_SEND_FAILED;
    }
    return 0;
}

uint32_t ISYS_SendToApp(pd_msg_t* msg) { return ISYS_SendToSlot(PD_SLOT_APP, msg); }

// Works only for a task that holds a slot, by being started here or by ISYS_RegisterSlot. A
// time-out has its own code, apart from other failures, and *msg is null whenever the result is
// not 0.
uint32_t ISYS_Receive(pd_msg_t** msg, TMO timeout_ms)
{
    *msg = nullptr;
    ID me = 0;
    if (get_tid(&me) != E_OK)
        return PD_PORT_RECV_FAILED;
    const slot_t* own = nullptr;
    for (const slot_t& s : g_slots)
        if (s.task == me) {
            own = &s;
            break;
        }
    if (!own || own->mbx <= 0)
        return PD_PORT_RECV_FAILED;
    T_MSG* m = nullptr;
    const ER er = trcv_mbx(own->mbx, &m, timeout_ms);
    if (er == E_TMOUT)
        return PD_PORT_RECV_TIMEOUT;
    if (er != E_OK || !m)
        return PD_PORT_RECV_FAILED;
    auto* e = reinterpret_cast<envelope_t*>(m);
    *msg = e->msg;
    // The envelope's job ends here; the message passes to the caller, who gives it back with
    // pd_msg_release.
    pd_mem_rel(e);
    return *msg ? 0 : PD_PORT_RECV_FAILED;
}

void ISYS_SendMessage(int slot, pd_msg_t* msg)
{
    if (g_relay.flag <= 0)
        return;
    g_relay.slot = slot;
    g_relay.msg = msg;
    // Set last, since the relay reads slot and message as soon as it wakes. iset_flg is the form
    // of the call meant for handlers, and nothing here allocates or waits.
    iset_flg(g_relay.flag, RELAY_POST);
}

// Returns null when memory runs out, and the body then remains the caller's.
pd_msg_t* pd_msg_new(uint32_t code, void* body)
{
    auto* m = static_cast<pd_msg_t*>(pd_mem_get(sizeof(pd_msg_t)));
    if (m)
        *m = {code, body};
    return m;
}

void pd_msg_release(pd_msg_t* msg)
{
    if (!msg || msg == &g_timeout_msg)
        return;
    // The body goes with its message, so it must come from the same allocator and must not be used
    // afterwards.
    pd_mem_rel(msg->body);
    pd_mem_rel(msg);
}

pd_msg_t* pd_msg_timeout() { return &g_timeout_msg; }
