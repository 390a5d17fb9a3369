// A GPS module's byte stream as UART 0 delivers it, split anywhere: each byte through the
// receiver driver's line assembler (a '$' restarting a line, overlong lines cut, each line end
// handing the line to the manager's callback, which parses it into a state of its own), and,
// at points the input chooses, a reader taking the two kept lines through the manager's parse.
//
// Input: one byte giving the reader's period in bytes (1 to 64), then the stream.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/uart/uart.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

// The callback parses each line into a state of its own, a fresh one at each RMC as a reader of
// one reporting cycle does.
nmea_state_t cycle_state;
void parse_line(const char* line, int)
{
    if (std::strlen(line) >= 6 && std::strncmp(line + 3, "RMC", 3) == 0)
        nmea_state_init(&cycle_state);
    nmea_parse(line, &cycle_state);
}

void start_receiver()
{
    irq_manager_init();
    printk_shutdown();
    printk_init();
    mempool_init();
    peri_task_init();
    gpio_init();
    uart_init();
    gps_report_set_sink([](int, const char*) {});
    if (gps_mgr_init() != 0 || gps_mgr_open(GPS_PROGIN_NAME) < 0)
        __builtin_trap();
    gps_mgr_clear_callback(0);
    gps_mgr_set_callback(0, parse_line);
}

} // namespace

DASHCAM_FUZZ_TARGET(nmea_stream)
{
    if (size < 1)
        return 0;
    const std::size_t period = 1 + data[0] % 64;
    fuzz_support::in_task([&] {
        static const bool started = (start_receiver(), true);
        (void)started;
        // A new stream starts mid-line, as a receiver plugged in at any moment does.
        for (std::size_t i = 1; i < size; ++i) {
            gps_progin_receive(data[i]);
            if (i % period == 0) {
                gps_data_t d;
                gps_mgr_get_data(0, &d);
            }
        }
    });
    return 0;
}
