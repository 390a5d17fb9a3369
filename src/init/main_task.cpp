// The main task: starts every service and subsystem in dependency order, each optional one behind
// its boot-parameter gate, and then ends.
#include <array>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/exception.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/swdog.h"
#include "src/comsvc/task_name.h"
#include "src/comsvc/version.h"
#include "src/fio/storage_start.h"
#include "src/iav/iav.h"
#include "src/iav/ucld.h"
#include "src/init/start_hooks.h"
#include "src/mw/audio/audio_beep.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/mw_register.h"
#include "src/usb/msc.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/init/init.h"
#include "src/init/shell_cmd_seeds.h"
#include "src/init/start_hooks.h"

namespace {

constexpr RELTIM INIT_TASK_POLL_MS = 50;

// Step 14: the user interface, then the board's keys. The GPS sentences and the G-sensor are the
// car recorder's: it reads them while it runs.
void ui_and_buttons_start()
{
    ui_start();
    bsp_gpio_button_init();
}

// The storage step, with the file system's clock installed first: files made from the first
// mount on carry the real-time clock's date.
void storage_and_clock_start()
{
    fs_clock_start();
    storage_start();
}

// Step 15's second half: the microcode loader starts beside the rest of the start-up.
void ucld_start() { ucld_init(); }

// Step 18: the DSP interface alone. The DSP itself stays off until its first user (the recorder's
// preview, the player) asks the resource manager for a mode: that request boots it.
void iav_start() { iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE); }

// The middleware's modules registered; its answer is the print order's and start-up goes on.
void mw_start() { mw_register_all(); }

// Steps 11 to 21. The subsystems behind the steps without a run are not part of this build yet.
constexpr start_step_t STEPS[] = {
    {.what = "test commands", .gate = "test", .depends_on = nullptr, .run = test_cmd_list_init},
    {.what = "drivers", .gate = nullptr, .depends_on = nullptr, .run = drv_init_all},
    {.what = "software watchdog", .gate = nullptr, .depends_on = nullptr, .run = swdog_init},
    {.what = "user interface", .gate = "ui", .depends_on = nullptr, .run = ui_and_buttons_start},
    {.what = "storage", .gate = nullptr, .depends_on = nullptr, .run = storage_and_clock_start},
    {.what = "microcode loader", .gate = nullptr, .depends_on = nullptr, .run = ucld_start},
    {.what = "usb", .gate = "usb", .depends_on = nullptr, .run = usb_start_step},
    {.what = "audio tasks", .gate = "audio", .depends_on = nullptr, .run = audio_start_with_power_on},
    {.what = "dsp interface", .gate = "iav", .depends_on = nullptr, .run = iav_start},
    {.what = "middleware registry", .gate = "mw", .depends_on = "iav", .run = mw_start},
    {.what = "host control", .gate = "app", .depends_on = "iav", .run = host_control_start},
    {.what = "shell", .gate = "tavsh", .depends_on = nullptr, .run = tavsh_start_step},
};

void wait_init_task_dormant()
{
    for (;;) {
        T_RTSK rtsk{};
        if (ref_tsk(INIT_TASK_ID, &rtsk) == E_OK && rtsk.tskstat == TTS_DMT)
            return;
        dly_tsk(INIT_TASK_POLL_MS);
    }
}

} // namespace

void exception_handlers_define()
{
    constexpr EXC_FP HANDLERS[] = {
        exc_reset_handler, exc_undef_handler, exc_swi_handler,
        exc_prefetch_handler, exc_abort_handler, exc_reserved_handler,
    };
    for (EXCNO n = 0; n < std::size(HANDLERS); ++n) {
        const T_DEXC dexc{.excatr = TA_HLNG, .exchdr = HANDLERS[n]};
        def_exc(n, &dexc);
    }
}

namespace {

constexpr const char* LOGO[] = {
    R"(  ___   _   ___ _  _  ___   _   __  __ )",
    R"( |   \ /_\ / __| || |/ __| /_\ |  \/  |)",
    R"( | |) / _ \\__ \ __ | (__ / _ \| |\/| |)",
    R"( |___/_/ \_\___/_||_|\___/_/ \_\_|  |_|)",
    "",
};

} // namespace

bool start_gate_open(const char* name) { return bootparam_exists(name, "disable") != 1; }

bool start_step_open(const start_step_t& s)
{
    return (!s.gate || start_gate_open(s.gate)) && (!s.depends_on || start_gate_open(s.depends_on));
}

void start_steps_run(std::span<const start_step_t> steps)
{
    for (const start_step_t& s : steps) {
        if (!start_step_open(s)) {
            // Which gate held the step back, so a log tells what a command line switched off.
            const char* closed = s.gate && !start_gate_open(s.gate) ? s.gate : s.depends_on;
            printk("main_task: %s skipped (%s=disable)", s.what, closed);
            continue;
        }
        if (s.run)
            s.run();
    }
}

std::span<const start_step_t> start_steps() { return STEPS; }

void start_banner_print()
{
    for (const char* line : LOGO)
        printk("%s", line);
    printk("Branch: %s", "HEAD");
    printk("Built: %s\n", version_get_stamp(VERSION_FIRMWARE));
    // The bootloader falls back on the copy an update keeps in bak when pri fails its check;
    // this firmware is then the one the update was replacing, and says so.
    if (bootparam_exists("fwcopy", "bak") == 1)
        printk("Booted from bak: the backup copy of the firmware (pri failed its check)");
}

void main_task_prepare()
{
    set_task_name(TSK_SELF, "main_task");
    printk_init();
    printk_rtos_mesg_on();
    trap_init();
    exception_handlers_define();
    chg_pri(TSK_SELF, MAIN_TASK_RUN_PRI);
    version_init();
    bsp_clock_init();
    comsvc_init();
}

void main_task(VP_INT)
{
    // Until the initial task is dormant nothing of the console or the run time may be used.
    wait_init_task_dormant();
    main_task_prepare();

    start_banner_print();
    mem_usage_print(mem_map_get());
    cache_info_print();

    start_steps_run(start_steps());
    ext_tsk();
}
