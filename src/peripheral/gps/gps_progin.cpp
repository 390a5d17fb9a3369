// The GPS receiver module on UART 0: a task assembles the received characters into sentence
// lines, keeps the last two in alternating slots and hands each one to the GPS manager.
//
// UART 0 is also the console. A second reader of the UART's ring would take every other typed
// key away from the shell, so the receiver listens the way the UART lets any number of listeners
// share the line: a receive hook that sees every byte. The hook (in the peripheral task) queues
// the byte for the receiving task; the task assembles lines as before. A full queue drops the
// byte, as a full ring would.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/uart/uart.h"

namespace {

constexpr PRI GPS_TASK_PRI = 100;
constexpr SIZE GPS_TASK_STACK = 1024;
constexpr unsigned GPS_UART_PORT = 0;
constexpr UINT GPS_RX_QUEUE = 512; // a second of NMEA at 9600 baud is under 1000 bytes

struct gps_progin_t {
    ID sem;
    ID queue; // bytes from the UART's receive hook
    ID task;
    VP stack;
    int index;
    char slot[2][GPS_PROGIN_SLOT_SIZE];
    int current; // slot the next line goes to
    char line[GPS_PROGIN_LINE_MAX + 1];
    int pos;
};

gps_progin_t rx;

void gps_progin_task(VP_INT)
{
    for (;;) {
        VP_INT c = 0;
        if (rcv_dtq(rx.queue, &c) != E_OK)
            return;
        gps_progin_receive(int(c & 0xff));
    }
}

void gps_progin_hook(int byte)
{
    if (rx.queue > 0)
        psnd_dtq(rx.queue, VP_INT(byte & 0xff));
}

int progin_open(gps_drv_t*)
{
    const T_CSEM csem{.sematr = TA_TPRI, .isemcnt = 1, .maxsem = 1};
    rx.sem = acre_sem(&csem);
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = GPS_RX_QUEUE, .dtq = nullptr};
    rx.queue = acre_dtq(&cdtq);
    uart_add_rx_handler(GPS_UART_PORT, gps_progin_hook);
    rx.pos = 0;
    rx.current = 0;
    if (pget_mpl(MPL_CACHED, GPS_TASK_STACK, &rx.stack) != E_OK)
        rx.stack = nullptr;
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = gps_progin_task,
                      .itskpri = GPS_TASK_PRI, .stksz = GPS_TASK_STACK, .stk = rx.stack};
    rx.task = acre_tsk(&ctsk);
    if (rx.task > 0)
        set_task_name(rx.task, "GPS progin task");
    return 0;
}

int progin_power_on(gps_drv_t* drv)
{
    drv->state = GPS_STATE_ON;
    uart_config_8n1(GPS_UART_PORT, GPS_BAUD);
    printk("power_on gps device");
    return 0;
}

int progin_power_off(gps_drv_t* drv)
{
    drv->state = GPS_STATE_OFF;
    printk("power_off gps device");
    return 0;
}

int progin_resume(gps_drv_t* drv)
{
    drv->state = GPS_STATE_ON;
    printk("resume gps device");
    return 0;
}

int progin_suspend(gps_drv_t* drv)
{
    drv->state = GPS_STATE_SUSPENDED;
    printk("suspend gps device");
    return 0;
}

int progin_probe(gps_drv_t*)
{
    uart_config_8n1(GPS_UART_PORT, GPS_BAUD);
    return 1;
}

int progin_get_data(gps_drv_t*, char* buffer)
{
    wai_sem(rx.sem);
    std::memcpy(buffer, rx.slot, sizeof rx.slot);
    sig_sem(rx.sem);
    return int(strnlen(buffer, sizeof rx.slot));
}

} // namespace

void gps_progin_receive(int c)
{
    if (rx.pos >= GPS_PROGIN_LINE_MAX || c == '$')
        rx.pos = 0;
    rx.line[rx.pos++] = char(c);
    if (c != '\n')
        return;
    rx.line[rx.pos] = '\0';
    const int length = rx.pos + 1; // with the NUL
    wai_sem(rx.sem);
    char* slot = rx.slot[rx.current];
    const int copied = length <= GPS_PROGIN_SLOT_SIZE ? length : GPS_PROGIN_SLOT_SIZE;
    std::memcpy(slot, rx.line, size_t(copied - 1));
    slot[copied - 1] = '\0';
    gps_mgr_deliver(rx.index, slot, copied);
    sig_sem(rx.sem);
    rx.current ^= 1;
}

int gps_progin_register()
{
    gps_drv_t drv{};
    std::strncpy(drv.name, GPS_PROGIN_NAME, GPS_NAME_LEN - 1);
    drv.type = 1;
    drv.state = GPS_STATE_OFF;
    drv.period = 1000;
    drv.open = progin_open;
    drv.power_on = progin_power_on;
    drv.suspend = progin_suspend;
    drv.resume = progin_resume;
    drv.power_off = progin_power_off;
    drv.probe = progin_probe;
    drv.set_update_rate = nullptr;
    drv.get_data = progin_get_data;
    rx.index = gps_mgr_register(&drv);
    return rx.index;
}

const gps_register_fn* gps_driver_list()
{
    static constexpr gps_register_fn LIST[] = {gps_progin_register, nullptr};
    return LIST;
}
