#include "src/init/start_hooks.h"

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/peripheral/uart/uart.h"

namespace {

template <hmsg_t MSG>
ER post() { return hmsg_snd(MSG); }

constexpr usb_event_table_t USB_EVENTS = {{
    post<0x00030003u>, post<0x00030004u>, post<0x00092005u>, post<0x00092004u>,
    post<0x00030001u>, post<0x00030000u>, post<0x00092000u>, post<0x00092001u>,
    post<0x00092002u>, post<0x00092003u>, post<0x00030002u>,
}};

} // namespace

const usb_event_table_t* usb_event_table() { return &USB_EVENTS; }

void ui_start()
{
    tavsh_link_builtins();
    button_task_init();
}

void tavsh_start_step() { tavsh_start(1); }

void storage_sync_drives()
{
    // The USB class manager is not part of this build, so it never reports the mass-storage
    // class active and no drive is touched.
}

int shell_console_getc(uintptr_t, char* c, int timeout)
{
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
