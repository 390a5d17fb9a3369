// Built-in commands: system, tasks and console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sim/kernel/kernel.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_console.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_parse.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/comsvc/swdog.h"
#include "src/comsvc/task_name.h"
#include "src/comsvc/version.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

// Pairs a kernel error code with the message for it. The format is given the command name as its
// sole argument, so it must hold exactly one %s.
struct ker_text_t {
    ER er;
    const char* fmt;
};

// Shared ending of kill, resume and suspend. On E_OK it prints a line such as "kill: 12 killed"
// and returns 0. Otherwise it looks the code up in the caller's table and returns the kernel code
// itself as the command's result. A code that is not in the table prints nothing, so the return
// value is then the sole sign of failure.
int report_kernel(tavsh_ctx_t* ctx, const char* cmd, ER er, int tid, const char* done,
                  std::initializer_list<ker_text_t> texts)
{
    if (er == E_OK) {
        tavsh_printf(ctx, "%s: %d %s\n", cmd, tid, done);
        return 0;
    }
    // The search does not stop at a match, so a code listed twice in a table would print both
    // messages.
    for (const ker_text_t& t : texts)
        if (t.er == er)
            tavsh_printf(ctx, t.fmt, cmd);
    return er;
}

// Maps one wait-factor bit of tskwait to the word shown in the STAT column of ps.
struct state_text_t {
    STAT bit;
    const char* text;
};
constexpr state_text_t WAIT_TEXTS[] = {
    {TTW_SLP, "SLEEP"},      {TTW_DLY, "DELAYED"},    {TTW_SEM, "WAIT_SEM"},   {TTW_FLG, "WAIT_FLG"},
    {TTW_SDTQ, "WAIT_SDTQ"}, {TTW_RDTQ, "WAIT_RDTQ"}, {TTW_MBX, "WAIT_MBX"},   {TTW_MTX, "WAIT_MTX"},
    {TTW_SMBF, "WAIT_SMBF"}, {TTW_RMBF, "WAIT_RMBF"}, {TTW_CAL, "WAIT_CAL"},   {TTW_ACP, "WAIT_ACP"},
    {TTW_RDV, "WAIT_RDV"},   {TTW_MPF, "WAIT_MPF"},   {TTW_MPL, "WAIT_MPL"},
};

// Turns the state bits into one word by testing them in a fixed order. The text is a literal, so
// the caller has nothing to free. Null means no known bit was set, and ps then leaves the task out
// of its list.
const char* state_text(const T_RTSK& r)
{
    if (r.tskstat & TTS_RUN)
        return "RUNNING";
    if (r.tskstat & TTS_RDY)
        return "READY";
    // Tested ahead of TTS_SUS, so a task that is both waiting and suspended is shown with its wait
    // reason rather than as SUSPEND. The first matching table row wins. A wait bit without a row
    // gives null and does not fall through to the later tests.
    if (r.tskstat & TTS_WAI) {
        for (const state_text_t& w : WAIT_TEXTS)
            if (r.tskwait & w.bit)
                return w.text;
        return nullptr;
    }
    if (r.tskstat & TTS_SUS)
        return "SUSPEND";
    if (r.tskstat & TTS_DMT)
        return "DORMANT";
    return nullptr;
}

// Prints the help text and hands rc back, so a caller can report and return in one statement: ps
// passes -1 for too many words and -2 for an unknown one.
int ps_usage(tavsh_ctx_t* ctx, const char* cmd, int rc)
{
    tavsh_printf(ctx, "Usage: %s [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]\n", cmd);
    tavsh_printf(ctx, "       %s tskstk - Task stack info\n", cmd);
    tavsh_printf(ctx, "       %s irq - IRQ info\n", cmd);
    tavsh_printf(ctx, "       %s irq_reset - Reset IRQ statistics\n", cmd);
    tavsh_printf(ctx, "       %s profile - profler result\n", cmd);
    tavsh_printf(ctx, "       %s profile_reset - Reset profiler stats\n", cmd);
    return rc;
}

} // namespace

// A subcommand must match both its word and its exact word count; anything else ends at the usage
// text. The result is 0 on each path, so a script has to read the printed text to tell the
// outcomes apart.
int tavsh_cmd_bp(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1) {
        tavsh_printf(ctx, "%s\n", bootparam_get_cmdline());
    } else if (argc == 3 && std::strcmp(argv[1], "get_count") == 0) {
        tavsh_printf(ctx, "%d\n", bootparam_get_count(argv[2]));
    } else if (argc == 4 && std::strcmp(argv[1], "get_value") == 0) {
        const char* v = bootparam_get_value(argv[2], 1);
        // A null result is printed as an empty line, since %s must not be given a null pointer.
        tavsh_printf(ctx, "%s\n", v ? v : "");
    } else if (argc == 4 && std::strcmp(argv[1], "exists") == 0) {
        tavsh_printf(ctx, bootparam_exists(argv[2], argv[3]) == 1 ? "found\n" : "does not exist!\n");
    } else {
        tavsh_printf(ctx, "Usage: %s get_count [key]\n", argv[0]);
        tavsh_printf(ctx, "Usage: %s get_value [key] [index]\n", argv[0]);
        tavsh_printf(ctx, "Usage: %s exists [key] [value]\n", argv[0]);
    }
    return 0;
}

int tavsh_cmd_config(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "CONFIG_TAVSH=y\nENABLE_SHELL=y\n");
    return 0;
}

namespace {

// A calendar reading from "YYYY/MM/DD" and "HH:MM:SS", the fields cut at their fixed places.
bool date_words(const char* date, const char* time, rtc_tm_t* tm)
{
    // The lengths are tested first, which keeps the separator tests and the fixed-offset copies
    // below inside both strings. Text after the tenth or eighth character is ignored. Digits and
    // ranges are not checked here; the caller runs rtc_check_tm on the result.
    if (std::strlen(date) < 10 || std::strlen(time) < 8 || date[4] != '/' || date[7] != '/' || time[2] != ':' ||
        time[5] != ':')
        return false;
    // Copies n characters into a zeroed buffer so that strtol stops at the end of the field. With
    // 8 bytes, n must stay at 7 or less to leave a terminator. Base 10 is given explicitly, so
    // "08" reads as 8 and not as a bad octal number.
    auto field = [](const char* p, size_t n) {
        char b[8] = {};
        std::memcpy(b, p, n);
        return int32_t(std::strtol(b, nullptr, 10));
    };
    *tm = {};
    tm->year = field(date, 4);
    // Months count from 0 in rtc_tm_t, as the MONS table in print_tm also expects: "2024/03/05"
    // gives year 2024, mon 2, mday 5.
    tm->mon = field(date + 5, 2) - 1;
    tm->mday = field(date + 8, 2);
    tm->hour = field(time, 2);
    tm->min = field(time + 3, 2);
    tm->sec = field(time + 6, 2);
    // The weekday is derived from the three date fields, so they have to be filled in before this
    // call.
    tm->wday = rtc_day_of_week(tm->year, tm->mon, tm->mday);
    return true;
}

void print_tm(tavsh_ctx_t* ctx, const rtc_tm_t& tm)
{
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = tm.wday >= 0 && tm.wday < 7 ? DAYS[tm.wday] : "???";
    const char* mon = tm.mon >= 0 && tm.mon < 12 ? MONS[tm.mon] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%3s %3s %02d %02d:%02d:%02d %04d", day, mon, int(tm.mday), int(tm.hour),
                  int(tm.min), int(tm.sec), int(tm.year));
    tavsh_printf(ctx, "%s\n", text);
}

} // namespace

// Without arguments it prints the clock. Otherwise it scans the words and acts on the first
// complete option it knows, then returns. Unknown words are passed over, so a line with no known
// option runs off the loop into the usage text, which is also where each break leads.
int tavsh_cmd_date(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1) {
        rtc_tm_t tm{};
        rtc_get_time(&tm);
        print_tm(ctx, tm);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char* o = argv[i];
        const bool set = std::strcmp(o, "-s") == 0;
        const bool alarm = std::strcmp(o, "-set_alarm") == 0;
        // Both the date and the time word must follow. For "date -s 2024/03/05 12:00:00", i is 1
        // and argc is 4, so i + 2 = 3 still indexes a word.
        if ((set || alarm) && i + 2 < argc) {
            rtc_tm_t tm{};
            // A date that does not have the fixed form is refused instead of setting a wrong one.
            if (!date_words(argv[i + 1], argv[i + 2], &tm) || rtc_check_tm(&tm) != 0)
                break;
            if (set) {
                rtc_set_time(&tm);
            } else {
                // Writing the current time back drops the armed flag of an earlier alarm, as in
                // -clr_alarm below. It has to come before rtc_set_alarm, or it would disarm the
                // new alarm too.
                rtc_tm_t now{};
                rtc_get_time(&now);
                rtc_set_time(&now);
                rtc_set_alarm(&tm);
            }
            return 0;
        }
        if (set || alarm)
            break;
        if (std::strcmp(o, "-get_alarm") == 0) {
            rtc_tm_t tm{};
            rtc_get_alarm(&tm);
            print_tm(ctx, tm);
            return 0;
        }
        if (std::strcmp(o, "-clr_alarm") == 0) {
            // Writing the clock back writes its counter without the alarm's armed flag.
            rtc_tm_t now{};
            rtc_get_time(&now);
            rtc_set_time(&now);
            return 0;
        }
        if (std::strcmp(o, "-h") == 0)
            break;
    }
    tavsh_printf(ctx, "Usage: %s [-s YYYY/MM/DD HH:MM:SS]\n", argv[0]);
    tavsh_printf(ctx, "Usage: %s [-set_alarm YYYY/MM/DD HH:MM:SS]\n", argv[0]);
    tavsh_printf(ctx, "Usage: %s [-get_alarm]\n", argv[0]);
    tavsh_printf(ctx, "Usage: %s [-clr_alarm]\n", argv[0]);
    return 0;
}

int tavsh_cmd_dmesg(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "rtos") != 0 && std::strcmp(argv[1], "dsp") != 0 &&
                      std::strcmp(argv[1], "dsp_debug") != 0)) {
        tavsh_printf(ctx, "usage: %s [rtos|dsp|dsp_debug] -[num lines]\n", argv[0]);
        return -1;
    }
    if (argv[2][0] != '-') {
        tavsh_printf(ctx, "usage: %s [rtos|dsp|dsp_debug] -[num lines]\n", argv[0]);
        return -2;
    }
    // The count follows the dash, so "-20" is parsed from its second character. n starts at 0, and
    // a count of 0 prints nothing.
    uint32_t n = 0;
    tavsh_parse_u32(argv[2] + 1, &n);
    if (std::strcmp(argv[1], "rtos") == 0 && n > 0) {
        printk_core_win_t w{};
        if (printk_get_core_lmsg(int(n), &w) < 0)
            return -3;
        // The window lies in a ring and end is exclusive. If start is past end, the text wraps and
        // is written in two pieces: with a ring from 0 to 100, start 90 and end 20, the first
        // write sends 10 bytes and the second 20.
        if (w.start <= w.end) {
            tavsh_write(ctx, w.start, int(w.end - w.start));
        } else {
            tavsh_write(ctx, w.start, int(w.ring_end - w.start));
            tavsh_write(ctx, w.ring_start, int(w.end - w.ring_start));
        }
    }
    return 0;
}

int tavsh_cmd_echo(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The space goes in front of each word but the first, so the line has no trailing blank.
    // Without arguments just the line feed is printed.
    for (int i = 1; i < argc; ++i)
        tavsh_printf(ctx, i > 1 ? " %s" : "%s", argv[i]);
    tavsh_printf(ctx, "\n");
    return 0;
}

int tavsh_cmd_eeprom(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "EEPROM does not support on this platform!\n");
    return -1;
}

int tavsh_cmd_eval(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "not implemented!\n");
    return -1;
}
// The commands nice and test share the answer of eval: the "not implemented!" message and -1.
int tavsh_cmd_nice(tavsh_ctx_t* ctx, int argc, char** argv) { return tavsh_cmd_eval(ctx, argc, argv); }
int tavsh_cmd_test(tavsh_ctx_t* ctx, int argc, char** argv) { return tavsh_cmd_eval(ctx, argc, argv); }
int tavsh_cmd_false(tavsh_ctx_t*, int, char**) { return -1; }
int tavsh_cmd_true(tavsh_ctx_t*, int, char**) { return 0; }
// Accepts any arguments, prints nothing and reports success.
int tavsh_cmd_pref(tavsh_ctx_t*, int, char**) { return 0; }

int tavsh_cmd_history(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The ring belongs to the console's context, which a command reaches through its parent. It is
    // missing when there is no parent or when the console could not allocate it, and that is
    // reported without an error code.
    tavsh_hist_t* h = ctx->parent ? ctx->parent->history : nullptr;
    if (!h) {
        tavsh_printf(ctx, "no history\n");
        return 0;
    }
    if (argc == 1) {
        int n = 0;
        // Walks from the oldest line up to, but not including, next, which is the slot for the
        // coming line. Equal indices mean an empty ring. The stored lines carry their own line
        // feed, so the format adds none.
        for (int i = h->oldest; i != h->next; i = (i + 1) % TAVSH_HIST_LINES)
            tavsh_printf(ctx, "%3d %s", n++, h->lines[i]);
    } else if (argc == 2) {
        // Switching off stops both the recording and the browsing with the cursor keys, but keeps
        // the lines already in the ring. Any other word changes nothing and still returns 0.
        if (std::strcmp(argv[1], "on") == 0)
            h->enabled = 1;
        else if (std::strcmp(argv[1], "off") == 0)
            h->enabled = 0;
    } else {
        tavsh_printf(ctx, "Usage:\t%s [on|off]\n", argv[0]);
    }
    return 0;
}

int tavsh_cmd_jobs(tavsh_ctx_t* ctx, int, char**)
{
    if (!ctx)
        return -1;
    if (!ctx->parent)
        return -2;
    // The number is the position in the parent's list at this moment, counted from 1. It is not a
    // task ID, so it is no argument for kill, and it can shift once a job ahead of it leaves the
    // list.
    int n = 0;
    for (tavsh_ctx_t* t = ctx->parent->next; t; t = t->next) {
        char title[TAVSH_WORD_SIZE];
        tavsh_ctx_title(t, title, sizeof title);
        tavsh_printf(ctx, "[%d] %s\n", ++n, title);
    }
    return 0;
}

int tavsh_cmd_kill(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [tid]\n", argv[0]);
        return -1;
    }
    // A word without a leading number becomes 0. The ID is not checked here; it goes to ter_tsk as
    // it is, and the kernel's code selects the message.
    const int tid = int(std::strtol(argv[1], nullptr, 10));
    return report_kernel(ctx, argv[0], ter_tsk(tid), tid, "killed",
                         {{E_ID, "%s: illegal ID!\n"},
                          {E_ILUSE, "%s: illegal use!\n"},
                          {E_OBJ, "%s: object state error!\n"},
                          {E_NOEXS, "%s: does not exist!\n"}});
}

int tavsh_cmd_resume(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [tid]\n", argv[0]);
        return -1;
    }
    const int tid = int(std::strtol(argv[1], nullptr, 10));
    return report_kernel(ctx, argv[0], rsm_tsk(tid), tid, "resumed",
                         {{E_ID, "%s: illegal ID!\n"}, {E_OBJ, "%s: object state error!\n"}, {E_NOEXS, "%s: does not exist!\n"}});
}

int tavsh_cmd_suspend(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [tid]\n", argv[0]);
        return -1;
    }
    const int tid = int(std::strtol(argv[1], nullptr, 10));
    // Suspending has two more messages than resuming: E_CTX, and E_QOVR for a suspend count that
    // is already at its limit.
    return report_kernel(ctx, argv[0], sus_tsk(tid), tid, "suspended",
                         {{E_ID, "%s: illegal ID!\n"},
                          {E_CTX, "%s: context error!\n"},
                          {E_OBJ, "%s: object state error!\n"},
                          {E_NOEXS, "%s: does not exist!\n"},
                          {E_QOVR, "%s: queue overflow!\n"}});
}

int tavsh_cmd_mesg(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 1 && argc != 3) {
        tavsh_printf(ctx, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
        return -1;
    }
    if (argc == 3) {
        // The on/off word is checked before the channel, and both before any switch is called, so
        // a bad line changes no setting.
        const bool on = std::strcmp(argv[2], "on") == 0;
        if (!on && std::strcmp(argv[2], "off") != 0) {
            tavsh_printf(ctx, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
            return -3;
        }
        if (std::strcmp(argv[1], "rtos") == 0) {
            on ? printk_rtos_mesg_on() : printk_rtos_mesg_off();
        } else if (std::strcmp(argv[1], "dsp") == 0) {
            on ? printk_dsp_mesg_on() : printk_dsp_mesg_off();
        } else {
            tavsh_printf(ctx, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
            return -2;
        }
    }
    // Reached with and without arguments: after a change the state is read back, so the output
    // shows what is in force and not merely what was asked for.
    uint32_t rtos = 0, dsp = 0;
    printk_get_mesg_state(&rtos, &dsp);
    tavsh_printf(ctx, "rtos mesg %s\n", rtos ? "enabled" : "disabled");
    tavsh_printf(ctx, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
    return 0;
}

int tavsh_cmd_poweroff(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: poweroff [yes]\n");
        return -1;
    }
    // The word "yes" guards against an accidental call. Any other single word does nothing and
    // returns 0, without a message.
    if (std::strcmp(argv[1], "yes") == 0) {
        tavsh_printf(ctx, "powering off...\r\n\r\n\r\n");
        // The message must be flushed first, as nothing still buffered would be sent once the
        // power is off.
        tavsh_flush(ctx);
        rct_power_off();
    }
    return 0;
}

int tavsh_cmd_reboot(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: reboot [yes]\n");
        return -1;
    }
    if (std::strcmp(argv[1], "yes") == 0) {
        tavsh_printf(ctx, "rebooting...\r\n\r\n\r\n");
        // Flushed before the reset for the same reason as in poweroff: buffered text would be
        // lost.
        tavsh_flush(ctx);
        rct_soft_reset();
    }
    return 0;
}

int tavsh_cmd_reset(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 1) {
        tavsh_printf(ctx, "usage: %s\n", argv[0]);
        return -1;
    }
    // The escape codes are sent to a console alone; output redirected elsewhere stays free of
    // them.
    if (ctx->out_flags & TAVSH_IO_CONSOLE) {
        // Ten spaces plus the two bytes of ESC c make the 12. The literal is split because "\x1bc"
        // would read the c as another hex digit of the escape.
        tavsh_write(ctx, "          \x1b" "c", 12);
        for (int i = 0; i < 100; ++i)
            tavsh_write(ctx, "\r\n", 2);
        tavsh_write(ctx, "\x1b" "c", 2);
    }
    return 0;
}

int tavsh_cmd_ps(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc > 2)
        return ps_usage(ctx, argv[0], -1);
    // Plain "ps" is the same as "ps tsk". The task and stack views share one loop and differ in
    // the last columns, so a change to a header width has to be matched in the row formats below.
    const char* what = argc == 2 ? argv[1] : "tsk";
    const bool stk = std::strcmp(what, "tskstk") == 0;
    if (std::strcmp(what, "tsk") == 0 || stk) {
        tavsh_printf(ctx, " ID  PRI      STAT ACT WUP SUS  ");
        if (stk)
            tavsh_printf(ctx, "    STKSIZE  STKUSED    STKPTR    STKADR");
        else
            tavsh_printf(ctx, "NAME");
        tavsh_printf(ctx, "\n");
        for (ID id = 1; id < TMAX_TSKID; ++id) {
            T_RTSK r{};
            // IDs without a task make ref_tsk fail and are skipped. Dormant tasks are skipped as
            // well, so the DORMANT text of state_text does not appear in this list.
            if (ref_tsk(id, &r) != E_OK || r.tskstat == TTS_DMT)
                continue;
            const char* st = state_text(r);
            if (!st)
                continue;
            if (stk) {
                // Keeps the low 32 bits of the pointer, to fit the eight-digit hex columns.
                const uint32_t adr = uint32_t(reinterpret_cast<uintptr_t>(r.stk));
                tavsh_printf(ctx, "%3d%5d%10s%4u%4u%4u   %8u %8u  %.8x  %.8x\n", int(id), int(r.tskpri), st,
                             unsigned(r.actcnt), unsigned(r.wupcnt), unsigned(r.suscnt), unsigned(r.stksz), 0u, adr,
                             adr);
            } else {
                tavsh_printf(ctx, "%3d%5d%10s%4u%4u%4u  %s\n", int(id), int(r.tskpri), st, unsigned(r.actcnt),
                             unsigned(r.wupcnt), unsigned(r.suscnt), get_task_name(id));
            }
        }
        return 0;
    }
    if (std::strcmp(what, "mpl") == 0) {
        mpl_status_print();
        return 0;
    }
    return ps_usage(ctx, argv[0], -2);
}

int tavsh_cmd_sleep(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [sec]\n", argv[0]);
        return -1;
    }
    uint32_t sec = 0;
    tavsh_parse_u32(argv[1], &sec);
    // dly_tsk takes milliseconds, so 5 becomes 5000. The product is 32 bits wide, which makes
    // 4294967 the largest count of seconds that fits. The delay holds up the task running this
    // command.
    dly_tsk(sec * 1000);
    return 0;
}

int tavsh_cmd_sysmon(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "usage: %s [enable|disable|stat]\n", argv[0]);
        return -1;
    }
    if (std::strcmp(argv[1], "enable") == 0) {
        swdog_enable(1);
    } else if (std::strcmp(argv[1], "disable") == 0) {
        swdog_enable(0);
    } else if (std::strcmp(argv[1], "stat") == 0) {
        // The state is fetched once into a local copy, and the summary lines and the slot table
        // are both printed from it.
        swdog_state_t s{};
        swdog_get_state(&s);
        tavsh_printf(ctx, "SYSMON:\n");
        tavsh_printf(ctx, "enabled: %d\n", int(s.running));
        tavsh_printf(ctx, "ms: %d\n", int(s.period_ms));
        tavsh_printf(ctx, "wdtsets: %d\n", int(s.feeds));
        tavsh_printf(ctx, "dogs: # ");
        tavsh_printf(ctx, "active enabled   barks       ms   ticks\n");
        for (int i = 0; i < SWDOG_SLOTS; ++i) {
            const swdog_slot_t& d = s.slots[i];
            tavsh_printf(ctx, "     %2d", i);
            tavsh_printf(ctx, "%6d %7d %7d %9d %7d\n", int(d.in_use), int(d.enabled), int(d.kicks), int(d.limit_ms),
                         int(d.elapsed_ms));
        }
    } else {
        tavsh_printf(ctx, "usage: %s [enable|disable|stat]\n", argv[0]);
        return -1;
    }
    return 0;
}

// Runs the given words as a command in a task of its own, waits for that task to go dormant, then
// prints the elapsed time and the task's run time. The result is 0 once the command has run; the
// command's own result is not passed on.
int tavsh_cmd_time(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2) {
        tavsh_printf(ctx, "Usage: %s [commands]\n", argv[0]);
        return -1;
    }
    tavsh_node_t* node = tavsh_node_make(TAVSH_CMD);
    if (!node) {
        tavsh_printf(ctx, "tavsh: out of memory\n");
        return -2;
    }
    // Word 0 of the new node is argv[1], so "time" itself is left out. Words past TAVSH_MAX_WORDS
    // are dropped.
    for (int i = 1; i < argc && i <= TAVSH_MAX_WORDS; ++i)
        tavsh_node_add_word(node, argv[i]);
    tavsh_ctx_t* timed = tavsh_ctx_create(nullptr, node);
    if (!timed) {
        // The node is still owned here when no context could be made, so it has to be freed on
        // this path too.
        tavsh_tree_free(node);
        tavsh_printf(ctx, "tavsh: out of memory\n");
        return -2;
    }
    // The new context is not created from ctx, so the working directory is copied over by hand;
    // relative paths in the timed command depend on it.
    std::snprintf(timed->cwd, sizeof timed->cwd, "%s", ctx->cwd);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    act_tsk(timed->task);
    // Polls for the end of the task, which counts as finished when it is dormant or can no longer
    // be queried. The 100 ms step means the real time can come out up to about one step longer
    // than the command took.
    for (;;) {
        T_RTSK r{};
        if (ref_tsk(timed->task, &r) != E_OK || r.tskstat == TTS_DMT)
            break;
        dly_tsk(100);
    }
    // The run time has to be read before tavsh_ctx_free, because the task ID is taken from the
    // context. The context goes before the node it was created with.
    T_VTSKSTAT st{};
    const ER have = vref_tskstat(timed->task, &st);
    tavsh_ctx_free(timed);
    tavsh_tree_free(node);
    get_tim(&t1);
    const uint32_t real = uint32_t(systim_to_ms(t1) - systim_to_ms(t0));
    // The division turns the kernel's run time into milliseconds, the unit used for real. If the
    // statistics could not be read, 0 is shown.
    const uint32_t user = have == E_OK ? uint32_t(st.runtim / 1000000u) : 0;
    // Splits milliseconds into minutes, seconds and a zero-padded fraction: 61234 gives 61234 /
    // 60000 = 1, 61 % 60 = 1 and 61234 % 1000 = 234, printed as 1m 1.234s.
    tavsh_printf(ctx, "\nreal%8dm%2d.%.3ds\n", int(real / 60000), int(real / 1000 % 60), int(real % 1000));
    tavsh_printf(ctx, "user%8dm%2d.%.3ds\n", int(user / 60000), int(user / 1000 % 60), int(user % 1000));
    return 0;
}

int tavsh_cmd_trap(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
        return -1;
    }
    // One accepted name and what it triggers. Where raises is false, kind is just a filler that is
    // not read.
    struct trap_row {
        const char* name;
        bool raises;
        cpu_trap_kind kind;
    };
    // The division traps come from the division routines on a zero divisor; asked for by name
    // they have nothing to divide and do nothing.
    static constexpr trap_row TRAPS[] = {
        {"res", true, CPU_TRAP_RESET},    {"pre", true, CPU_TRAP_PREFETCH}, {"dat", true, CPU_TRAP_ABORT},
        {"und", true, CPU_TRAP_UNDEF},    {"swi", true, CPU_TRAP_SWI},      {"div0", false, CPU_TRAP_UNDEF},
        {"fdiv0", false, CPU_TRAP_UNDEF},
    };
    for (const trap_row& t : TRAPS) {
        if (text_casecmp(argv[1], t.name) != 0)
            continue;
        if (t.raises)
            cpu_trap_raise(t.kind);
        // Reached for the two division names, and for the others if cpu_trap_raise returns.
        return 0;
    }
    tavsh_printf(ctx, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
    return -2;
}

// Prints the shell's allocation and file counters in pairs. The gap within a pair is what is still
// held, so a gap that keeps growing from call to call hints at something not being given back.
int tavsh_cmd_yyinfo(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "cmd mallocs:\t%d\n", int(tavsh_parse_counters.cmd_mallocs));
    tavsh_printf(ctx, "cmd frees:\t%d\n", int(tavsh_parse_counters.cmd_frees));
    tavsh_printf(ctx, "env mallocs:\t%d\n", int(tavsh_counters.env_mallocs));
    tavsh_printf(ctx, "env frees:\t%d\n", int(tavsh_counters.env_frees));
    tavsh_printf(ctx, "pipe mallocs:\t%d\n", int(tavsh_counters.pipe_mallocs));
    tavsh_printf(ctx, "pipe frees:\t%d\n", int(tavsh_counters.pipe_frees));
    tavsh_printf(ctx, "file opens:\t%d\n", int(tavsh_counters.file_opens));
    tavsh_printf(ctx, "file closes:\t%d\n", int(tavsh_counters.file_closes));
    return 0;
}

int tavsh_cmd_usbclass(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [bsc|msc]\n", argv[0]);
        tavsh_printf(ctx, "bsc - bitstream class.\n");
        tavsh_printf(ctx, "msc - mass storage class.\n");
        return -1;
    }
    // The class numbers passed to usbclass_start are 1 for msc and 3 for bsc. Any other word
    // returns before the bus is touched, so the running class stays up.
    int cls = 0;
    if (std::strcmp(argv[1], "msc") == 0)
        cls = 1;
    else if (std::strcmp(argv[1], "bsc") == 0)
        cls = 3;
    else
        return 0;
    // The order matters: the device leaves the bus and the running class is stopped before the new
    // one starts. If the start fails, the former class is not brought back. The failure shows in
    // the text alone, as the result is 0 either way.
    udc_soft_disconnect();
    if (usbdev_running())
        usbdev_device_stop();
    if (usbclass_start(cls) == 0)
        tavsh_printf(ctx, "usb init %s successfully\n", argv[1]);
    else
        tavsh_printf(ctx, "usb init %s failed!\n", argv[1]);
    return 0;
}

int tavsh_cmd_ver(tavsh_ctx_t* ctx, int, char**)
{
    for (int i = 0; i < version_count(); ++i) {
        const char* name = version_name(i);
        // An entry with no name or no stamp is left out, which also keeps null pointers away from
        // the lookup and from %s.
        const char* stamp = name ? version_get_stamp(name) : nullptr;
        if (stamp)
            tavsh_printf(ctx, "%16s: %s\n", name, stamp);
    }
    return 0;
}
