// The GPS manager and the receiver driver: registration, callbacks, and lines assembled from
// what the board's GPS module sends on UART 0.
#include "src/peripheral/gps/gps_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/uart/uart.h"

namespace gps_mgr_test {

// Holds copies, because the driver reuses its slots for later lines.
std::vector<std::string> delivered;

void collect(const char* line, int length)
{
    delivered.emplace_back(line);
    // The reported length counts the terminating NUL, hence the one added to the string size.
    EXPECT_EQ(int(std::string(line).size()) + 1, length);
}

template <typename F>
void with_gps(F body)
{
    // The body runs inside a kernel task because the code under test waits and delays. The memory
    // pool must be up before gps_mgr_init, which takes its list nodes from it.
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        peri_task_init();
        gpio_init();
        uart_init();
        sim::board pcb(sim::harness_soc());
        pcb.plug_line();
        delivered.clear();
        body(pcb);
        pcb.unplug_line();
    });
}

TEST(gps_mgr, registration_and_callbacks)
{
    with_gps([](sim::board&) {
        ASSERT_EQ(gps_mgr_init(), 0);
        const gps_list_node_t* list = gps_mgr_get_list();
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->name, "GPS_PROGIN_SR92_DRIVER");
        EXPECT_EQ(list->type, 1u);
        EXPECT_EQ(list->period, 1000u);
        EXPECT_EQ(list->next, nullptr);
        EXPECT_EQ(gps_mgr_register(nullptr), -1);
        // Succeeds because probing during gps_mgr_init left the slot empty.
        EXPECT_EQ(gps_progin_register(), 0);
        EXPECT_EQ(gps_progin_register(), -1) << "the slot already holds a driver";
        EXPECT_EQ(gps_mgr_clear_callback(0), -9);
        EXPECT_EQ(gps_mgr_set_callback(0, collect), 0);
        // Reports the earlier callback but still installs the new one.
        EXPECT_EQ(gps_mgr_set_callback(0, collect), -8);
        // The driver leaves set_update_rate null, so the manager answers GPS_ERR_NO_OP.
        EXPECT_EQ(gps_mgr_set_update_rate(0, 5), -1);
        EXPECT_EQ(gps_mgr_close(-1), -2);
        EXPECT_EQ(gps_mgr_clear(0), 0);
        // Clearing the slot also dropped the callback.
        EXPECT_EQ(gps_mgr_deliver(0, "x", 2), -4);
    });
}

TEST(gps_mgr, lines_from_the_module_reach_the_callback_and_the_parser)
{
    with_gps([](sim::board& pcb) {
        ASSERT_EQ(gps_mgr_init(), 0);
        // A name that matches nothing still opens the one receiver.
        EXPECT_EQ(gps_mgr_open("NO_SUCH_GPS"), 0);
        ASSERT_EQ(gps_mgr_set_callback(0, collect), 0);
        pcb.gps().play({"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*61",
                        "$GPRMC,123520,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*6B"});
        // Gives the receiving task time to assemble both sentences before they are counted.
        dly_tsk(1500);
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0], "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*61\r\n");
        gps_data_t data{};
        ASSERT_EQ(gps_mgr_get_data(0, &data), 0);
        // 4807.038 is 48 degrees and 7.038 minutes, and 7.038 / 60 = 0.1173.
        EXPECT_NEAR(data.fix.lat, 48.1173, 1e-9);
        EXPECT_DOUBLE_EQ(data.fix.time, 1711197319.0) << "the first slot holds the older line";
        char raw[GPS_RAW_DATA_SIZE];
        // The driver returns the text length up to the first NUL, so only the first slot counts
        // and its NUL does not.
        EXPECT_EQ(gps_mgr_get_raw_data(0, raw), int(delivered[0].size()));
    });
}

TEST(gps_mgr, long_lines_restart_or_are_cut)
{
    with_gps([](sim::board&) {
        ASSERT_EQ(gps_mgr_init(), 0);
        ASSERT_EQ(gps_mgr_open(GPS_PROGIN_NAME), 0);
        ASSERT_EQ(gps_mgr_set_callback(0, collect), 0);
        // 120 characters without '$': the line restarts at character 100.
        const std::string noise = std::string(99, 'a') + std::string(21, 'b') + "\n";
        // The 99 'a' characters fill the line, so the first 'b' finds it full and restarts it at
        // position 0. The newline then completes a line of 21 'b' characters.
        for (char c : noise)
            gps_progin_receive(c);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], std::string(21, 'b') + "\n");
        // 90 characters: delivered cut to 79.
        const std::string line = "$" + std::string(88, 'c') + "\n";
        // The leading '$' is needed here: a newline delivers the line but does not reset the write
        // position.
        for (char c : line)
            gps_progin_receive(c);
        ASSERT_EQ(delivered.size(), 2u);
        // With its NUL the line takes 91 bytes and a slot holds 80, so 79 characters and a NUL
        // remain and the newline is lost.
        EXPECT_EQ(delivered[1], line.substr(0, 79));
    });
}

} // namespace gps_mgr_test
