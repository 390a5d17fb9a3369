/*
 * Glue between the start-up steps and the subsystems they reach. USB events become fixed
 * application messages, the file system gets its time from the real-time clock, and the shell's
 * console calls go to UART 0. The class-manager query and the host-control start are function
 * pointers installed from outside; both begin null and are tested before each call.
 */
#include "src/init/start_hooks.h"

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/printk.h"
#include "src/fio/fsport.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_hooks.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/peripheral/uart/uart.h"

namespace {

constexpr TMO SHELL_STORAGE_WAIT_MS = 60000;

// The message is a template argument, so each instantiation is a plain function without parameters
// that fits a table slot.
template <hmsg_t MSG>
ER post() { return hmsg_snd(MSG); }

constexpr usb_event_table_t USB_EVENTS = {{
    post<0x00030003u>, post<0x00030004u>, post<0x00092005u>, post<0x00092004u>,
    post<0x00030001u>, post<0x00030000u>, post<0x00092000u>, post<0x00092001u>,
    post<0x00092002u>, post<0x00092003u>, post<0x00030002u>, nullptr,
}};

} // namespace

const usb_event_table_t* usb_event_table() { return &USB_EVENTS; }

void ui_start()
{
    tavsh_link_builtins();
    button_task_init();
}

// The shell opens once the storage step's drives are up (a new flash is formatted first): its
// start-up script, its history and the first commands typed find them. A storage task stuck
// on a medium does not keep the console away for good.
void tavsh_start_step()
{
    // Only a timeout is reported; whatever the wait returns, the shell is started.
    if (stk_wait_settled(SHELL_STORAGE_WAIT_MS) == E_TMOUT)
        printk("tavsh: drives not up after %d ms, the console opens without them", int(SHELL_STORAGE_WAIT_MS));
    tavsh_start(1);
}

namespace {

usb_class_mgr_query_fn g_class_mgr_query = nullptr;

int fs_clock_read(fsport_rtc_t* out)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    *out = {.year = tm.year, .month = tm.mon, .day = tm.mday, .hour = tm.hour, .minute = tm.min, .second = tm.sec};
    return 0;
}

} // namespace

void storage_sync_set_class_mgr_query(usb_class_mgr_query_fn fn) { g_class_mgr_query = fn; }

void fs_clock_start() { fsport_set_rtc(fs_clock_read); }

void storage_sync_drives()
{
    if (!g_class_mgr_query || g_class_mgr_query() != 1)
        return;
    struct card_drive {
        int slot;
        char letter;
        const char* name;
    };
    static constexpr card_drive DRIVES[] = {{2, 'c', "CF"}, {3, 'd', "SD"}};
    for (const card_drive& d : DRIVES) {
        scardmgr_status_t st{};
        // A drive is passed over when its status cannot be read, no card is present, flag bit 0 is
        // clear or the card is write-protected.
        if (scardmgr_get_status(d.slot, &st) != 0 || !st.present || !(st.flags & 1u) || st.write_protect != 0)
            continue;
        printk("Sync %s drive", d.name);
        // All three calls run even if an earlier one fails, so a failed sync still leads to the
        // unmount and the new mount; the results are judged together afterwards.
        const int synced = fsrpc_sync(d.letter, 1);
        const int unmounted = fsrpc_unmount(d.letter, 0);
        const int mounted = fsrpc_mount(d.letter);
        if (synced != 0 || unmounted != 0 || mounted != 0)
            printk("Sync %s drive failed", d.name);
    }
    dly_tsk(100);
}

int shell_console_getc(uintptr_t, char* c, int timeout)
{
    // A timeout of zero or less takes uart_getc; a positive one, say 50, is passed on to
    // uart_read_char. A negative result goes back to the caller with *c left untouched.
    const int r = timeout <= 0 ? uart_getc(0) : uart_read_char(0, timeout);
    if (r < 0)
        return r;
    *c = char(r);
    return r;
}

int shell_console_putc(uintptr_t, int c, int)
{
    uart_putc(0, c);
    return 0;
}

int shell_console_none(uintptr_t) { return 0; }

namespace {
host_control_start_fn host_control = nullptr;
} // namespace

void host_control_set_start(host_control_start_fn fn) { host_control = fn; }

void host_control_start()
{
    if (host_control)
        host_control();
}
