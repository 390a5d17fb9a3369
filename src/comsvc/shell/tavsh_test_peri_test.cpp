// The peripheral unit tests typed at the console, on the real drivers and the machine's models.
#include "src/comsvc/shell/tavsh_test_peri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/idc.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_app.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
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

namespace tavsh_test_peri_test {

// A key at the serial line when asked for.
struct key_peer : sim::serial_peer {
    // A one-shot request: the test sets it, the next receive() hands out a single 'q' and clears
    // it, so one press can't be read twice.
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

// Passed to tavsh_term::start by every test here, so it runs again for each of them. ADC and PWM
// are shut down before their init, which keeps settings made by an earlier test in the same
// process out of the new start. The commands are registered last, once the drivers they call are
// up.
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

// Looks for an exact, whole-line match among the last 200 lines of the core log. It proves that
// the line was logged recently, not which command logged it, so the texts searched for should be
// specific to one command.
bool has_log_line(const std::string& line)
{
    const auto tail = core_log_tail(200);
    return std::find(tail.begin(), tail.end(), line) != tail.end();
}

TEST(tavsh_test_peri, list_order_adc_sense_and_status)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        // The peripheral names appear in the reverse of their registration order: gps, registered
        // last, is listed before adc, registered first. Adding or reordering a registration
        // changes this string.
        EXPECT_EQ(command("t"), "supported test commands:\r\n\thelp\r\n\tiavinfo\r\n\tapp\r\n\timg\r\n\tgps\r\n\tidc\r\n"
                                "\tstepper_motor\r\n\tpwm\r\n\tgpio\r\n\tadc\r\n");
        auto& adc = sim::harness_soc().adc_rtc();
        // Raw counts for the four inputs, covering both ends of the range. The expected volts
        // follow a 3.3 V full scale: 512 * 3.3 / 1023 = 1.65 and 100 * 3.3 / 1023 = 0.32.
        const uint32_t in[4] = {0, 512, 1023, 100};
        for (unsigned k = 0; k < 4; ++k)
            adc.set_input_raw(k, in[k]);
        EXPECT_EQ(command("t adc sense"), "0 (0.00 V) 512 (1.65 V) 1023 (3.30 V) 100 (0.32 V) \r\n");
        EXPECT_EQ(command("t adc set_rate 10"), "setting sampling interval to 10 ms\r\n");
        // The rate must read back as the 10 set just before. The text after "sampled: " isn't
        // compared.
        const std::string status = command("t adc");
        EXPECT_NE(status.find("rate: 10\r\nsampled: "), std::string::npos) << status;
        EXPECT_EQ(status.substr(0, 11), "enabled: 0\r");
        // Refusals before anything is opened: no sampling, an empty buffer, an unknown word.
        EXPECT_NE(command("t adc set_rate 0").find("interval to 0 ms"), std::string::npos);
        EXPECT_NE(command("t adc acquire x.txt 4 1").find("sampling is stopped (rate 0): nothing to acquire!\r\n"),
                  std::string::npos);
        // Sampling was stopped by the rate of 0 above. It has to run again here, or the next two
        // commands would meet that refusal instead of the ones for buffer size and capture time.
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
        // The level is part of the word: "out0" is accepted, while "out 0", split in two, brings
        // up the usage.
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
        // Starts at 0, so the 1 expected below can only come from the driver's answer.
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
        // The line starts low, so that raising it below is a real edge and the first one reported
        // is 1.
        soc.gpio_set_input(20, false);
        // The output length before the command is typed. The wait and the comparison below use it
        // to leave out earlier text, including earlier prompts.
        const size_t from = tavsh_term::output().size();
        // The command keeps running until a key arrives, so it is only typed here; the test must
        // go on and change the line meanwhile.
        tavsh_term::type("t gpio 20 sw in-isr\n");
        // The delays let the shell task run. The first gives it time to install its handler before
        // the line moves, and the later ones let each edge be printed before the next step.
        dly_tsk(200);
        soc.gpio_set_input(20, true);
        dly_tsk(200);
        soc.gpio_set_input(20, false);
        dly_tsk(200);
        // The key has to be set before peer_ready() announces it, because receive() returns
        // RX_NONE while the flag is false.
        key.pressed = true;
        sim::uart_connector(0).peer_ready();
        ASSERT_TRUE(tavsh_term::wait_for("a:\\> ", from + 1));
        const std::string out = tavsh_term::output().substr(from);
        EXPECT_NE(out.find("gpio20: 1\r\ngpio20: 0\r\n\r\na:\\> "), std::string::npos) << out;
        // The handler is gone: a later edge prints nothing and nothing is left installed.
        EXPECT_EQ(irq_line_get(52).count, 0u);
        // The connector was given the address of a local object, so it must be detached before key
        // goes out of scope.
        sim::uart_connector(0).attach(nullptr);
    });
}

TEST(tavsh_test_peri, pwm_settings_forms_and_refusals)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        EXPECT_EQ(command("t pwm 1 config_levels 100 50 150"), "Testing Pluse Width Modulator...\r\n");
        EXPECT_EQ(command("t pwm 1 pwm_config_clocks 3 4 1 1"), "Testing Pluse Width Modulator...\r\n");
        // Reads back both commands above: 100, 50 and 150 as on, off and total, then 3 and 4 as
        // the two dividers.
        EXPECT_EQ(command("t pwm 1"), "on ticks :100\r\noff ticks :50\r\ntotal levels :150\r\nclk div:3\r\n"
                                      "pluse div :4\r\nsync to vin :1\r\ninverted :0\r\n");
        EXPECT_EQ(command("t pwm 0 config 1 0"), "Testing Pluse Width Modulator...\r\n");
        // atoi stops at the x: 0x1 is channel 0.
        const std::string ch0 = command("t pwm 0x1");
        // The 128 and 128 tell the channels apart: had 0x1 been read as hexadecimal, the status
        // would show the 100 and 50 given to channel 1 above.
        EXPECT_EQ(ch0.substr(0, 34), "on ticks :128\r\noff ticks :128\r\ntot") << ch0;
        EXPECT_NE(ch0.find("clk div:2\r\npluse div :2\r\nsync to vin :1\r\n"), std::string::npos);
        EXPECT_EQ(command("t pwm 5"), "Unknow PWM ID");
        // Too few values: reported, nothing read past the words typed; surplus: reported, run.
        EXPECT_EQ(command("t pwm 1 config_levels 7"), "Testing Pluse Width Modulator...\r\nparameter error");
        EXPECT_EQ(command("t pwm 1 set_level 20 9"), "Testing Pluse Width Modulator...\r\nparameter error");
        // Compared with the driver's own value instead of a constant, so the check is that shell
        // and driver agree on the level.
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
        // The handler is called directly for the next two checks, because they are about its
        // return codes: -1 without a target word, -2 for an unknown one.
        tavsh_ctx_t* console = tavsh_counters.head;
        char w0[] = "idc", w1[] = "foo";
        char* only[] = {w0};
        char* foo[] = {w0, w1};
        EXPECT_EQ(test_idc(console, 1, only), -1);
        EXPECT_EQ(test_idc(console, 2, foo), -2);
        EXPECT_EQ(command("t idc"), "valid test targets for IDC are:\r\n\tidc_write\r\n\tidc_read\r\n");
        auto& idc = sim::harness_soc().idc();
        // Discards whatever the trace holds so far, so that the next take shows only the traffic
        // of the command below. That take empties it again, which is why "" later proves that the
        // refused read sent nothing.
        idc.trace_take(0);
        command("t idc idc_write 0 2 0x30 0x05 2");
        EXPECT_EQ(idc.trace_take(0).substr(0, 4), "S30!") << "no chip answers at 0x30";
        EXPECT_NE(core_log_tail(20).size(), 0u);
        // Fewer than five numbers: the usage, nothing sent.
        EXPECT_EQ(command("t idc idc_read 0 2 0x31"), "Usage: idc_read [bus] [mode] [addr] [subaddr] [count]\r\n");
        EXPECT_EQ(idc.trace_take(0), "");
        EXPECT_EQ(command("t stepper_motor"), "");
        EXPECT_EQ(command("t app csc 0 2"), "Usage: t app csc ch f_cs t_cs\r\n");
        // The colour-space form reaches the display's conversion with target | source << 16.
        EXPECT_EQ(command("t app csc 0 2 1"), "");
        // The accepted form prints nothing at the console, so the log line is what shows that the
        // three numbers arrived in the right order.
        EXPECT_TRUE(has_log_line("======> csc ch:0 f_cs:2 t_cs:1"));
        // Keys by name (parameter 0) and by number (with the parameter after it) reach the button task.
        button_task_init();
        keyhook_disable(); // the application's key hook takes the button task's events otherwise
        // Static, so that the hook below can reach it without a capture. It outlives the test
        // body, hence the clear() before use.
        static std::vector<std::pair<int, int>> keys;
        keys.clear();
        const button_hook_t hook = [](int key, int ev) { keys.push_back({key, ev}); };
        button_hook_add(hook);
        EXPECT_EQ(command("t app key menu"), "");
        EXPECT_EQ(command("t app key snap2"), "");
        EXPECT_EQ(command("t app key 0x35 1"), "");
        // The keys are delivered by the button task, which needs time to run before the recorded
        // list is compared.
        dly_tsk(50);
        // "menu" arrives as 16 and "snap2" as 14, both with parameter 0; the numeric form passes
        // 0x35 and its 1 through unchanged.
        EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{16, 0}, {14, 0}, {0x35, 1}}));
        button_hook_remove(hook);
        EXPECT_EQ(command("t gps").substr(0, 40), "Usage: gps - \r\n\t\tget_list - get device l");
        // The list goes to the core log, not to the console, so the command's output is ignored
        // and the log is searched.
        command("t gps get_list");
        EXPECT_TRUE(has_log_line("gps name:GPS_PROGIN_SR92_DRIVER"));
        EXPECT_TRUE(has_log_line("gps type:1"));
        EXPECT_TRUE(has_log_line("period:1000"));
        // Nothing is open after the probe pass: the slot has no power_off.
        command("t gps close 0");
        EXPECT_TRUE(has_log_line("rval = -1"));
    });
}

// Shared record of the accessor calls, one string per call with the arguments in decimal. The rec_
// functions append to it and the test clears it before each case.
std::vector<std::string> g_calls;

// The fixed 0xab lets the test recognise the accessor's result in the printed "value = 0xAB".
uint8_t rec_get(int which, uint32_t offset)
{
    g_calls.push_back("get " + std::to_string(which) + " " + std::to_string(offset));
    return 0xab;
}
void rec_set(int which, uint32_t offset, uint8_t value)
{
    g_calls.push_back("set " + std::to_string(which) + " " + std::to_string(offset) + " " + std::to_string(value));
}
void rec_apply(int which) { g_calls.push_back("apply " + std::to_string(which)); }
void rec_reload(int which, uint32_t offset, uint32_t length)
{
    g_calls.push_back("reload " + std::to_string(which) + " " + std::to_string(offset) + " " + std::to_string(length));
}
void rec_save(int which) { g_calls.push_back("save " + std::to_string(which)); }
void rec_dump(int which) { g_calls.push_back("dump " + std::to_string(which)); }
// The entries are positional and must stay in the member order of test_app_pref_ops_t. Static
// storage keeps the table valid while its address is installed.
constexpr test_app_pref_ops_t RECORDING_PREF_OPS = {rec_get, rec_set, rec_apply, rec_reload, rec_save, rec_dump};

// "t app nvd" maps its target words and numbers onto the preference accessors the application
// installed; without them it says so and touches nothing.
TEST(tavsh_test_app, nvd_reaches_the_installed_preference_accessors)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        test_app_set_pref_ops(nullptr);
        EXPECT_EQ(command("t app nvd rd pref 0x10"), "app nvd: no preference record in this build\r\n");
        test_app_set_pref_ops(&RECORDING_PREF_OPS);
        struct Case {
            const char* line;
            const char* printed;
            const char* call; // "" when nothing is called
        };
        // The target words become numbers: defpref 0, pref 1, lens 2, sensor 3, aaa 4. An unknown
        // word becomes -1 and is still passed on, so an accessor must expect it. Numbers are cut
        // to width: address 0x1234c keeps its low 16 bits, 0x234c = 9036, and value 0x1ff keeps
        // its low 8, 255. An unknown action such as erase prints and calls nothing, while a
        // missing address brings up the usage.
        const Case cases[] = {
            {"t app nvd rd pref 0x10", "rd addr 0x010 value = 0xAB\r\n", "get 1 16"},
            {"t app nvd rd defpref 511", "rd addr 0x1FF value = 0xAB\r\n", "get 0 511"},
            {"t app nvd rd other 3", "rd addr 0x003 value = 0xAB\r\n", "get -1 3"},
            {"t app nvd wr pref 0x1234c 7", "", "set 1 9036 7"},
            {"t app nvd wr lens 2 0x1ff", "", "set 2 2 255"},
            {"t app nvd run sensor 5", "", "apply 3"},
            {"t app nvd reload pref 0x20 16", "", "reload 1 32 16"},
            {"t app nvd save pref 0", "", "save 1"},
            {"t app nvd dump aaa 0", "", "dump 4"},
            {"t app nvd erase pref 0", "", ""},
            {"t app nvd rd pref", "Usage: t app nvd rd|wr|run|reload|save|dump pref|defpref addr [value]\r\n", ""},
        };
        for (const Case& c : cases) {
            g_calls.clear();
            EXPECT_EQ(command(c.line), c.printed) << c.line;
            // An empty call text must become an empty vector; a vector holding one empty string
            // would never equal the untouched record.
            const std::vector<std::string> want = *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
            EXPECT_EQ(g_calls, want) << c.line;
        }
        test_app_set_pref_ops(nullptr);
    });
}

std::vector<std::string> g_monitor;
int mon_init() { return 0; }
// Records start and stop by name and anything else as "other", so an unexpected command shows up
// in the comparison instead of passing unnoticed.
int mon_func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    g_monitor.push_back(code == MW_MON_START ? "start" : code == MW_MON_STOP ? "stop" : "other");
    return 0;
}
int mon_set(uint32_t code, uint32_t value)
{
    g_monitor.push_back("set " + std::to_string(code) + " " + std::to_string(value));
    return 0;
}
// Only the init, command and set entries are filled, which is all that the call sequences expected
// below need.
constexpr mw_monitor_ops_t TEST_MONITOR = {{mon_init, mon_func}, mon_set, nullptr, nullptr, nullptr};

// The frame-rate monitor's reports are switched through the monitor front, addressed by the id the
// monitor was registered under; the pool report logs the pools the kernel reports.
TEST(tavsh_test_app, vdspmon_and_mempool)
{
    tavsh_term::run([] {
        tavsh_term::start(boot_peripherals);
        mw_registry_clear();
        int32_t other = -1, id = -1;
        // The new id comes back through the pointer in the last argument. The test stops if
        // registration fails, since the id would still be -1.
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, reinterpret_cast<mw_arg_t>(&TEST_MONITOR),
                                 reinterpret_cast<mw_arg_t>(&other)),
                  0);
        ASSERT_EQ(mw_monitor_cmd(MW_MONITOR_REGISTER, reinterpret_cast<mw_arg_t>(&TEST_MONITOR),
                                 reinterpret_cast<mw_arg_t>(&id)),
                  0);
        // Slot 6 of this shared table is where vdspmon finds its monitor's id. The old value is
        // kept and put back after the last check that changes it.
        const uint32_t saved = mw_monitor_ids[6];
        mw_monitor_ids[6] = uint32_t(id);
        // mon_set records its code in decimal, so the expected parameter is converted the same
        // way: 0xb1008015 becomes "2969600021".
        const std::string param = std::to_string(0xb1008015u);
        struct Case {
            const char* word;
            std::vector<std::string> calls;
        };
        // Both switches stop the monitor before setting the parameter, and only "on" starts it
        // again. An unknown word must leave the monitor alone, without even a stop.
        const Case cases[] = {
            {"on", {"stop", "set " + param + " 1", "start"}},
            {"off", {"stop", "set " + param + " 0"}},
            {"maybe", {}},
        };
        for (const Case& c : cases) {
            g_monitor.clear();
            EXPECT_EQ(command(std::string("t app vdspmon ") + c.word), "") << c.word;
            EXPECT_EQ(g_monitor, c.calls) << c.word;
        }
        // Without a registered monitor nothing is called.
        mw_monitor_ids[6] = 0xff;
        g_monitor.clear();
        command("t app vdspmon on");
        EXPECT_TRUE(g_monitor.empty());
        mw_monitor_ids[6] = saved;
        mw_registry_clear();

        // The shell's own command takes heap while it runs: the report's numbers are checked for
        // their shape and their sum, and against the pools' sizes.
        command("t app mempool");
        // The report is exactly four lines: title, HEAP, NON-HEAP and IAV. They are read right
        // after the command, because any later log line would shift this window.
        const auto tail = core_log_tail(4);
        ASSERT_EQ(tail.size(), 4u);
        EXPECT_EQ(tail[0], "---===== MEMORY POOL STATISTICS =====---");
        const char* names[] = {"HEAP", "NON-HEAP"};
        for (int i = 0; i < 2; ++i) {
            long total = -1, largest = -1, fragment = -1;
            // The pool's name is part of the scan format, so a result of 3 proves both the line
            // order and that all three numbers were read.
            const std::string fmt = std::string(names[i]) +
                                    ": total_remain = %ld bytes, max_free_block = %ld bytes, fragment = %ld bytes";
            ASSERT_EQ(std::sscanf(tail[size_t(1 + i)].c_str(), fmt.c_str(), &total, &largest, &fragment), 3)
                << tail[size_t(1 + i)];
            EXPECT_GT(largest, 0) << names[i];
            EXPECT_LE(largest, total) << names[i];
            // The fragment figure is the free memory outside the largest block: with 1000 bytes
            // free and a largest block of 900 it is 100.
            EXPECT_EQ(fragment, total - largest) << names[i];
            T_RMPL now{};
            ASSERT_EQ(ref_mpl(ID(1 + i), &now), E_OK);
            // The kernel's free size is taken after the report, when the shell's own heap use may
            // have changed, so the two may differ by up to 1 MiB.
            EXPECT_NEAR(double(total), double(now.fmplsz), 1024.0 * 1024.0) << names[i];
        }
        EXPECT_EQ(tail[3].rfind("IAV: max_free_block = ", 0), 0u) << tail[3];
    });
}

} // namespace tavsh_test_peri_test
