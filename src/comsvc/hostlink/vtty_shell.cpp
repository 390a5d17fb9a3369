// The shell's console hooks on "/dev/vtty".
#include "src/comsvc/hostlink/vtty_shell.h"

#include "src/comsvc/fd/fd_layer.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/shell/tavsh.h"

namespace {

bool started;
int fd = -1;
char inbuf[64];
int in_len, in_at;

int link_getc(uintptr_t, char* c, int)
{
    if (in_at >= in_len) {
        in_at = 0;
        in_len = posix::read(fd, inbuf, int32_t(sizeof inbuf));
        if (in_len <= 0) {
            in_len = 0;
            return -1;
        }
    }
    *c = inbuf[in_at++];
    return uint8_t(*c);
}

int link_putc(uintptr_t, int c, int)
{
    const char b = char(c);
    posix::write(fd, &b, 1);
    return 0;
}

int link_flush(uintptr_t) { return 0; }

// Waits for the serial console's shell (the main task starts it late in its sequence), then
// opens the link's own.
void starter(VP_INT)
{
    while (!tavsh_counters.head)
        dly_tsk(100);
    fd = posix::open("/dev/vtty", O_RDWR_, 0);
    if (fd >= 0) {
        in_len = in_at = 0;
        tavsh_open_console(0, link_getc, link_putc, link_flush);
    }
    abs_ext_tsk();
}

} // namespace

void vtty_shell_poll()
{
    if (started || !vtty_connected())
        return;
    started = true;
    abs_prktask_create(1, starter, 20, 2048);
}

bool vtty_shell_started() { return started; }

void vtty_shell_forget()
{
    started = false;
    fd = -1;
}
