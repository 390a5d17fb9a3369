// The peripheral unit tests typed at the console, on the real drivers and the machine's models.
#include "src/comsvc/shell/tavsh_test_peri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/idc.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_term.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/keyhook/keyhook.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/pwm/pwm.h"
#include "src/peripheral/uart/uart.h"
#include "tests/support/core_log_lines.h"

using tavsh_term::command;

namespace {

// A key at the serial line when asked for.
struct key_peer : sim::serial_peer {
    bool pressed = false;
    void transmit(uint8_t) override {}
    int receive() override
    {
        if (!pressed)
            return RX_NONE;
        pressed = false;
        return 'q';
    }
};

void boot_peripherals()
{
    irq_manager_init();
    peri_task_init();
    gpio_init();
    uart_init();
    idc_init();
    adc_shutdown();
    adc_init();
    pwm_shutdown();
    pwm_init();
    gps_mgr_init();
    peri_test_cmds_init();
}

bool has_log_line(const std::string& line)
{
    const auto tail = core_log_tail(200);
    return std::find(tail.begin(), tail.end(), line) != tail.end();
}

} // namespace

TEST(tavsh_test_peri, list_order_adc_sense_and_status)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        EXPECT_EQ(command("t"), "supported test commands:\r\n\thelp\r\n\tiavinfo\r\n\tapp\r\n\timg\r\n\tgps\r\n\tidc\r\n"
                                "\tstepper_motor\r\n\tpwm\r\n\tgpio\r\n\tadc\r\n");
        auto& adc = sim::harness_soc().adc_rtc();
        const uint32_t in[4] = {0, 512, 1023, 100};
        for (unsigned k = 0; k < 4; ++k)
            adc.set_input_raw(k, in[k]);
        EXPECT_EQ(command("t adc sense"), "0 (0.00 V) 512 (1.65 V) 1023 (3.30 V) 100 (0.32 V) \r\n");
        EXPECT_EQ(command("t adc set_rate 10"), "setting sampling interval to 10 ms\r\n");
        const std::string status = command("t adc");
        EXPECT_NE(status.find("rate: 10\r\nsampled: "), std::string::npos) << status;
        EXPECT_EQ(status.substr(0, 11), "enabled: 0\r");
        // Refusals before anything is opened: no sampling, an empty buffer, an unknown word.
        EXPECT_NE(command("t adc set_rate 0").find("interval to 0 ms"), std::string::npos);
        EXPECT_NE(command("t adc acquire x.txt 4 1").find("sampling is stopped (rate 0): nothing to acquire!\r\n"),
                  std::string::npos);
        adc_set_rate(10);
        EXPECT_NE(command("t adc acquire x.txt 0 1").find("buffer size must be 1 to"), std::string::npos);
        EXPECT_NE(command("t adc acquire x.txt 4 5000000").find("capture time must be at most"), std::string::npos);
        EXPECT_EQ(command("t adc bogus").substr(0, 46), "Usage: adc - Display ADC driver status\r\n\t\tenab");
    });
}

TEST(tavsh_test_peri, gpio_lines_dump_and_usage)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        auto& soc = sim::harness_soc();
        command("t gpio 86 sw out1");
        EXPECT_TRUE(soc.gpio_is_output(86));
        EXPECT_TRUE(soc.gpio_get_output(86));
        command("t gpio 86 sw out0");
        EXPECT_FALSE(soc.gpio_get_output(86));
        const std::string usage = command("t gpio 86 sw out 0");
        EXPECT_EQ(usage.substr(0, 45), "Usage:\r\n\tgpio dump - dump the GPIO status\r\n\tg");
        EXPECT_NE(usage.find("\r\n\tgpio issue \"t gpio 86 sw out 0\" first\r\n"), std::string::npos);
        command("t gpio 30 sw out1");
        const std::string dump = command("t gpio dump");
        EXPECT_EQ(dump.substr(0, 7), "gpio0:\t") << dump.substr(0, 40);
        EXPECT_NE(dump.find("\r\ngpio30:\t SW 1\r\n"), std::string::npos);
        EXPECT_NE(dump.find("gpio80:\t"), std::string::npos);
        EXPECT_EQ(dump.find("gpio81:\t"), std::string::npos);
        command("t gpio 12 hw");
        uint8_t hw = 0, level = 0;
        gpio_get_config(12, &hw, &level);
        EXPECT_EQ(hw, 1);
        // A line without an interrupt line is refused by the IRQ manager.
        EXPECT_EQ(command("t gpio 200 sw in-isr"), "request_irq(200, ...) error: -1\r\n");
    });
}

TEST(tavsh_test_peri, gpio_edges_are_printed_until_a_key)
{
    tavsh_term::run([] {
        key_peer key;
        sim::uart_connector(0).attach(&key);
        tavsh_term::start(boot_peripherals);
        auto& soc = sim::harness_soc();
        soc.gpio_set_input(20, false);
        const size_t from = tavsh_term::output().size();
        tavsh_term::type("t gpio 20 sw in-isr\n");
        dly_tsk(200);
        soc.gpio_set_input(20, true);
        dly_tsk(200);
        soc.gpio_set_input(20, false);
        dly_tsk(200);
        key.pressed = true;
        sim::uart_connector(0).peer_ready();
        ASSERT_TRUE(tavsh_term::wait_for("a:\\> ", from + 1));
        const std::string out = tavsh_term::output().substr(from);
        EXPECT_NE(out.find("gpio20: 1\r\ngpio20: 0\r\n\r\na:\\> "), std::string::npos) << out;
        // The handler is gone: a later edge prints nothing and nothing is left installed.
        EXPECT_EQ(irq_line_get(52).count, 0u);
        sim::uart_connector(0).attach(nullptr);
    });
}

TEST(tavsh_test_peri, pwm_settings_forms_and_refusals)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        EXPECT_EQ(command("t pwm 1 config_levels 100 50 150"), "Testing Pluse Width Modulator...\r\n");
        EXPECT_EQ(command("t pwm 1 pwm_config_clocks 3 4 1 1"), "Testing Pluse Width Modulator...\r\n");
        EXPECT_EQ(command("t pwm 1"), "on ticks :100\r\noff ticks :50\r\ntotal levels :150\r\nclk div:3\r\n"
                                      "pluse div :4\r\nsync to vin :1\r\ninverted :0\r\n");
        EXPECT_EQ(command("t pwm 0 config 1 0"), "Testing Pluse Width Modulator...\r\n");
        // atoi stops at the x: 0x1 is channel 0.
        const std::string ch0 = command("t pwm 0x1");
        EXPECT_EQ(ch0.substr(0, 34), "on ticks :128\r\noff ticks :128\r\ntot") << ch0;
        EXPECT_NE(ch0.find("clk div:2\r\npluse div :2\r\nsync to vin :1\r\n"), std::string::npos);
        EXPECT_EQ(command("t pwm 5"), "Unknow PWM ID");
        // Too few values: reported, nothing read past the words typed; surplus: reported, run.
        EXPECT_EQ(command("t pwm 1 config_levels 7"), "Testing Pluse Width Modulator...\r\nparameter error");
        EXPECT_EQ(command("t pwm 1 set_level 20 9"), "Testing Pluse Width Modulator...\r\nparameter error");
        EXPECT_EQ(command("t pwm 1 get_level"), "Testing Pluse Width Modulator...\r\nlevel :" +
                                                    std::to_string(pwm_get_lvl(1)) + "\r\n");
        const std::string usage = command("t pwm");
        EXPECT_EQ(usage.substr(0, 25), "Usage: pwm [id]\r\n\t[id] en");
    });
}

TEST(tavsh_test_peri, idc_targets_transfers_and_gps)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        tavsh_ctx_t* console = tavsh_counters.head;
        char w0[] = "idc", w1[] = "foo";
        char* only[] = {w0};
        char* foo[] = {w0, w1};
        EXPECT_EQ(test_idc(console, 1, only), -1);
        EXPECT_EQ(test_idc(console, 2, foo), -2);
        EXPECT_EQ(command("t idc"), "valid test targets for IDC are:\r\n\tidc_write\r\n\tidc_read\r\n");
        auto& idc = sim::harness_soc().idc();
        idc.trace_take(0);
        command("t idc idc_write 0 2 0x30 0x05 2");
        EXPECT_EQ(idc.trace_take(0).substr(0, 4), "S30!") << "no chip answers at 0x30";
        EXPECT_NE(core_log_tail(20).size(), 0u);
        // Fewer than five numbers: the usage, nothing sent.
        EXPECT_EQ(command("t idc idc_read 0 2 0x31"), "Usage: idc_read [bus] [mode] [addr] [subaddr] [count]\r\n");
        EXPECT_EQ(idc.trace_take(0), "");
        EXPECT_EQ(command("t stepper_motor"), "");
        EXPECT_EQ(command("t app batch a:\\keys.txt"), "app batch: the application is not part of this build yet\r\n");
        // The colour-space form reaches the display's conversion with target | source << 16.
        EXPECT_EQ(command("t app csc 0 2 1"), "");
        EXPECT_TRUE(has_log_line("======> csc ch:0 f_cs:2 t_cs:1"));
        // Keys by name (parameter 0) and by number (with the parameter after it) reach the button task.
        button_task_init();
        keyhook_disable(); // the application's key hook takes the button task's events otherwise
        static std::vector<std::pair<int, int>> keys;
        keys.clear();
        const button_hook_t hook = [](int key, int ev) { keys.push_back({key, ev}); };
        button_hook_add(hook);
        EXPECT_EQ(command("t app key menu"), "");
        EXPECT_EQ(command("t app key snap2"), "");
        EXPECT_EQ(command("t app key 0x35 1"), "");
        dly_tsk(50);
        EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{16, 0}, {14, 0}, {0x35, 1}}));
        button_hook_remove(hook);
        EXPECT_EQ(command("t gps").substr(0, 40), "Usage: gps - \r\n\t\tget_list - get device l");
        command("t gps get_list");
        EXPECT_TRUE(has_log_line("gps name:GPS_PROGIN_SR92_DRIVER"));
        EXPECT_TRUE(has_log_line("gps type:1"));
        EXPECT_TRUE(has_log_line("period:1000"));
        // Nothing is open after the probe pass: the slot has no power_off.
        command("t gps close 0");
        EXPECT_TRUE(has_log_line("rval = -1"));
    });
}
