// A stand-in firmware for testing the launcher on its own: it reads the boot hand-over, starts the
// kernel with a 1 ms tick, greets on the console, echoes what the console types, and on request
// (words of the command line) faults on the bus, halts, halts on the reset path before the
// kernel starts, or ("offkey") switches the board off when POWER is released after a long press.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/cpu/cpu.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/boot_tags.h"
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "sim/soc/regs.h"
#include "sim/soc/timer.h"
#include "sim/soc/uart.h"

namespace {

constexpr uint32_t OFF_PRESS_MS = 5000;

uint32_t g_machine;
uint32_t g_tags;

uint32_t word(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, dram_virt(phys), 4);
    return v;
}

std::string command_line()
{
    if (!dram_contains(g_tags, 8) || word(g_tags + 4) != sim::ATAG_CORE)
        return "(no tag list)";
    for (uint32_t p = g_tags + 4 * word(g_tags); dram_contains(p, 8); p += 4 * word(p)) {
        if (word(p + 4) == sim::ATAG_CMDLINE)
            return static_cast<const char*>(dram_virt(p + 8));
        if (word(p + 4) == sim::ATAG_NONE || word(p) == 0)
            break;
    }
    return "";
}

void put(const std::string& s)
{
    for (char c : s) {
        while (!(readl(sim::UART0_BASE + sim::UART_LSR) & sim::LSR_TX_EMPTY)) {
        }
        writel(sim::UART0_BASE + sim::UART_DATA, uint8_t(c));
    }
}

void tick() { clr_int(12); isig_tim(); }

void main_task(VP_INT)
{
    T_DINH dinh{.inhatr = TA_HLNG, .inthdr = tick};
    def_inh(12, &dinh);
    writel(sim::TIMER_BASE + sim::TIMER_STATUS, 108000);
    writel(sim::TIMER_BASE + sim::TIMER_RELOAD, 108000);
    writel(sim::TIMER_BASE + sim::TIMER_CONTROL, 5);
    writel(sim::INTC_BASE + sim::INTC_EVENT, 1u << 12);
    ena_int(12);

    writel(sim::UART0_BASE + sim::UART_LCR, sim::LCR_DLAB);
    writel(sim::UART0_BASE + sim::UART_DATA, 7);
    writel(sim::UART0_BASE + sim::UART_IER, 0);
    writel(sim::UART0_BASE + sim::UART_LCR, 0x03);

    std::string line = command_line();
    char banner[64];
    std::snprintf(banner, sizeof banner, "machine %u tags 0x%08x\r\n", g_machine, g_tags);
    put(banner);
    put("cmdline [" + line + "]\r\n");
    if (line.find("fault") != std::string::npos)
        readl(0x12345678);
    if (line.find("halt") != std::string::npos)
        cpu_halt(42, "test firmware halts");
    const bool offkey = line.find("offkey") != std::string::npos;
    // "darkscreen": the first press, however long, only wakes the screen (as the camera's does).
    bool dark = line.find("darkscreen") != std::string::npos;
    uint32_t held_ms = 0;
    for (;;) {
        while (readl(sim::UART0_BASE + sim::UART_LSR) & sim::LSR_DATA_READY)
            writel(sim::UART0_BASE + sim::UART_DATA, readl(sim::UART0_BASE + sim::UART_DATA));
        if (offkey) {
            // POWER is pin 38 (bank 1, bit 6), high while pressed.
            const bool pressed = readl(sim::GPIO_BANK_BASE[1] + sim::GPIO_DATA) & (1u << 6);
            if (pressed) {
                ++held_ms;
            } else if (held_ms > 0 && dark) {
                dark = false;
                held_ms = 0;
            } else if (held_ms >= OFF_PRESS_MS) {
                put("switching off\r\n");
                writel(sim::RCT_BASE + sim::RCT_M_POWER, 1u << 5);
            } else {
                held_ms = 0;
            }
        }
        dly_tsk(1);
    }
}

} // namespace

void fw_reset_entry(uint32_t, uint32_t r1, uint32_t r2)
{
    g_machine = r1;
    g_tags = r2;
    if (command_line().find("resethalt") != std::string::npos)
        cpu_halt(43, "test firmware halts on the reset path");
    static const T_KTSK tasks[] = {
        {.tskid = 1, .tskatr = TA_ACT, .itskpri = 10, .task = main_task, .stksz = 8192, .exinf = 0}};
    static const T_KCFG cfg{.tsk = tasks, .tsknum = 1, .inirtn = nullptr, .sysstksz = 4096, .intctl = &sim::soc_intctl};
    vsta_knl(&cfg);
}
