// The system-on-chip as one machine: every on-chip model, built fresh for each machine and
// mapped on the register bus at its address.
//
// Adding a model is one line in soc_models: its name, its address range and how to build it.
// A model is built with the handles it needs (its interrupt line through intc_set_line /
// intc_pulse, the clock, the DRAM window) and owns nothing else of the machine.
#include "sim/soc/soc.h"

#include <memory>
#include <vector>

#include "sim/cpu/cp14.h"
#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu_irq.h"
#include "sim/board/sd_board.h"
#include "sim/machine/machine.h"
#include "sim/soc/bus.h"
#include "sim/soc/ddrc.h"
#include "sim/soc/dma.h"
#include "sim/soc/dram.h"
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/rct.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/timer.h"
#include "sim/soc/uart.h"
#include "sim/soc/vout.h"
#include "sim/soc/wdt.h"

namespace sim {
namespace {

struct soc_model {
    const char* name;
    uint32_t base;
    uint32_t size;
    std::unique_ptr<bus_device> (*create)();
};

const soc_model soc_models[] = {
    {"intc", INTC_BASE, INTC_SIZE,
     []() -> std::unique_ptr<bus_device> { return std::make_unique<intc_model>(cpu_set_irq); }},
    {"timer", TIMER_BASE, TIMER_SIZE,
     []() -> std::unique_ptr<bus_device> { return std::make_unique<timer_block>(intc_pulse); }},
    {"rct", RCT_BASE, RCT_SIZE, []() -> std::unique_ptr<bus_device> { return std::make_unique<rct_model>(); }},
    {"wdt", WDT_BASE, WDT_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<wdt_model>(
             [] { return rct_periph_hz(); },
             [] { return rct_instance() != nullptr && rct_instance()->wdt_reset_routed(); },
             [] { machine_stop(MACHINE_EXIT_WATCHDOG, WDT_RESET_MESSAGE); });
     }},
    {"gpio0", GPIO_BANK_BASE[0], GPIO_BANK_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<gpio_bank>(0, [](bool level) { intc_set_line(GPIO_SUMMARY_LINE[0], level); });
     }},
    {"gpio1", GPIO_BANK_BASE[1], GPIO_BANK_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<gpio_bank>(1, [](bool level) { intc_set_line(GPIO_SUMMARY_LINE[1], level); });
     }},
    {"gpio2", GPIO_BANK_BASE[2], GPIO_BANK_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<gpio_bank>(2, [](bool level) { intc_set_line(GPIO_SUMMARY_LINE[2], level); });
     }},
    {"ddrc", DDRC_BASE, DDRC_SIZE, []() -> std::unique_ptr<bus_device> { return std::make_unique<ddrc_model>(); }},
    {"vout", VOUT_BASE, VOUT_SIZE, []() -> std::unique_ptr<bus_device> { return std::make_unique<vout_model>(); }},
    {"uart0", UART0_BASE, UART_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<uart_model>(0, [](bool level) { intc_set_line(UART0_LINE, level); });
     }},
    {"dma", DMA_BASE, DMA_SIZE,
     []() -> std::unique_ptr<bus_device> {
         return std::make_unique<dma_engine>([](bool level) { intc_set_line(DMA_IRQ_LINE, level); });
     }},
    {"sd_host", SD_HOST_BASE, SD_HOST_SIZE,
     []() -> std::unique_ptr<bus_device> {
         auto& sockets = sd_board_sockets();
         return std::make_unique<sd_host>(sd_host_handles{
             .irq = [](bool level) { intc_set_line(SD_HOST_IRQ_LINE, level); },
             .card_detect = [](unsigned slot, bool present) { if (slot == 0) gpio_set_input(SD_CD_GPIO, !present); },
             .detect_edge = [](unsigned slot) { if (slot == 0) intc_pulse(SD_CD_IRQ_LINE); },
             .sockets = {&sockets[0], &sockets[1]},
             .base_clock_hz = [] {
                 rct_model* r = rct_instance();
                 const uint32_t d = r ? r->read32(0x00c) & 0xffff : 0;
                 return d ? uint32_t(2ull * r->core_hz() / d) : 48'000'000u;
             },
             .routed_slot = [] { return 0; },
         });
     }},
};

std::vector<std::unique_ptr<bus_device>>& models()
{
    static std::vector<std::unique_ptr<bus_device>> m;
    return m;
}

} // namespace

void soc_init()
{
    soc_shutdown();
    dram_clear();
    // The core's coprocessors come out of reset with the chip: caches and MMU off, lockdown open,
    // the debug channel empty.
    cp15_reset();
    cp14_reset();
    for (const soc_model& m : soc_models) {
        auto dev = m.create();
        bus_map(m.base, m.size, dev.get());
        models().push_back(std::move(dev));
    }
}

void soc_shutdown()
{
    auto& m = models();
    // Newest first: later models may hold handles to earlier ones (the interrupt controller).
    while (!m.empty()) {
        bus_unmap(m.back().get());
        m.pop_back();
    }
}

} // namespace sim
