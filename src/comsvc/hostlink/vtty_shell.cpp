// The shell's console hooks on "/dev/vtty".
#include "src/comsvc/hostlink/vtty_shell.h"

#include "src/comsvc/fd/fd_layer.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hostfs_shell_cmd.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/libc/libc_glue.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/shell/tavsh.h"

namespace {

bool started;
int fd = -1;

// One task reads the console and keeps what came in a ring: the shell reads with and without
// time-outs from more than one task (its line editor, its Ctrl-C watch), while the console takes
// one read at a time.
constexpr uint32_t RING = 256;
uint8_t ring[RING];
uint32_t ring_rd, ring_wr;
ID ring_sem;

void pump(VP_INT)
{
    char buf[64];
    for (;;) {
        const int32_t n = posix::read(fd, buf, int32_t(sizeof buf));
        if (n <= 0) {
            dly_tsk(10);
            continue;
        }
        for (int32_t i = 0; i < n; ++i) {
            rt_crit_guard cs;
            if (ring_wr - ring_rd < RING)
                ring[ring_wr++ % RING] = uint8_t(buf[i]);
        }
        sig_sem(ring_sem);
    }
}

int link_getc(uintptr_t, char* c, int timeout)
{
    for (;;) {
        {
            rt_crit_guard cs;
            if (ring_rd != ring_wr) {
                *c = char(ring[ring_rd++ % RING]);
                return uint8_t(*c);
            }
        }
        // Before waiting, what this task wrote without a line end (the prompt) goes out: a
        // console read of nothing sends the caller's partial line.
        char none;
        posix::read(fd, &none, 0);
        const ER er = timeout > 0 ? twai_sem(ring_sem, timeout) : wai_sem(ring_sem);
        if (er != E_OK)
            return -1;
    }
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
    // The host's folder comes with its console: mounted as "/host" (nothing happens when the
    // host offers no file service), and the shell gets its test command.
    sys_file_service(12, nullptr, nullptr, 0, 0);
    hostfs_shell_cmd_register();
    fd = posix::open("/dev/vtty", O_RDWR_, 0);
    ring_sem = abs_cre_sem(0, 0x7fff);
    if (fd >= 0 && ring_sem > 0) {
        ring_rd = ring_wr = 0;
        abs_prktask_create(1, pump, 20, 1024);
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
