// The image tuning command typed at a scripted console on the booted DSP with the image pipeline
// registered, and its small pure parts (number words, the key file, the option table).
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/img_tune_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/init/shell_cmd_seeds.h"
#include "src/mw/aaa/img_tune_tables.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace img_tune_cmd_test {

using tavsh_scripted::term;
using tavsh_scripted::term_t;

// Types command lines at a scripted console and checks what comes back on two channels: the
// shell's output and the log that printk writes. run_shell() boots the system, registers the image
// pipeline, opens the console and waits for its prompt before it runs a test body. Inside the
// body, cmd() sends a line and collects both outputs up to the next prompt. Some tests also read
// the records behind the commands directly, to see that a change arrived or that a refusal left
// them alone. The last tests call plain functions and need no boot.
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
constexpr mw_cmd_t SIMG = 0xb6000000u;

// The booted DSP, the image pipeline registered, the shell's seeds chained and a console open.
void run_shell(const std::function<void()>& body)
{
    iav_fixture::run_booted(
        [&] {
            // The registries are emptied before the pipeline is registered, so that a test does
            // not depend on what an earlier one in the same process registered.
            mw_registry_clear();
            img_mgr_reset();
            aaa_link(); // the camera's start-up wiring: the 3A code hands its entry points over
            ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
            term_t t;
            // The terminal lives on this lambda's stack and cmd() reaches it through the shared
            // pointer, so cmd() may be called only from within body.
            term = &t;
            tavsh_counters = tavsh_counters_t{};
            // The command registry is reset and its list set up before the built-in commands are
            // linked in, and all of it before the console opens and can take a line.
            test_cmd_registry_reset();
            test_cmd_list_init();
            tavsh_link_builtins();
            ASSERT_NE(tavsh_open_console(0, tavsh_scripted::term_getc, tavsh_scripted::term_putc,
                                         tavsh_scripted::term_flush),
                      nullptr);
            // Waits up to 2000 * 10 ms, or 20 seconds, for the first prompt. Without it a test
            // could type before the shell listens.
            for (int i = 0; i < 2000 && t.out.find("a:\\> ") == std::string::npos; ++i)
                dly_tsk(10);
            // An ASSERT leaves just this lambda, which is enough to keep the body from running
            // against a shell that did not start.
            ASSERT_NE(t.out.find("a:\\> "), std::string::npos);
            body();
        },
        {.settle_ms = 0});
}

std::string without_cr(std::string s)
{
    // remove() moves the kept characters forward and erase() cuts the leftover tail; both are
    // needed to shorten the string.
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// What a command line printed through the shell (up to the next prompt, CRs dropped) and the log
// lines printk wrote meanwhile.
struct printed {
    std::string shell;
    std::vector<std::string> log;
    // Compares whole lines, so an expected text has to match a log line from end to end, leading
    // blanks included.
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

printed cmd(const std::string& line)
{
    // Counts across all tests in the process, which gives each command a mark of its own. A
    // repeated mark would leave it open where this command's log lines begin.
    static int marks = 0;
    const std::string mark = "--- img tune test mark " + std::to_string(++marks) + " ---";
    printk("%s", mark.c_str());
    // Taken before the line is typed, so the search starts past the prompts and echoes of earlier
    // commands, even when the same line was typed before.
    const size_t from = term->out.size();
    term->in += line + "\n";
    // The line is sent with a bare line feed but looked for with CR and LF, the way the terminal
    // shows it.
    const std::string echo = line + "\r\n";
    // Allows 60 seconds, well above the two seconds for which a -wb_cal measurement holds its
    // command.
    for (int t = 0; t < 60000; t += 10) {
        const size_t at = term->out.find(echo, from);
        if (at != std::string::npos) {
            // The next prompt after the echo marks the end of the command, and the text between
            // the two is its shell output.
            const size_t end = term->out.find("a:\\> ", at + echo.size());
            if (end != std::string::npos)
                return {without_cr(term->out.substr(at + echo.size(), end - at - echo.size())), core_log_after(mark)};
        }
        dly_tsk(10);
    }
    // Records the failure without stopping the test, and the empty result lets the caller's checks
    // go on.
    ADD_FAILURE() << "no prompt after " << line;
    return {};
}

// Written out in full with the node name in place instead of being built from the command's own
// text, so a change there has to be repeated here.
const std::string GENERAL_USAGE =
    "Usage: t img [OPTION] VALUE...\nSupported options:\n\t-3a:        3A(AE/AWB/AF/ADJ) control\n"
    "\t-aeb:       AEB test function\n\t-agc:       agc control\n\t-agcidx:    agcidx control\n"
    "\t-bfd:       turn on/off ucode bad frame detection(BFD)\n\t-blc:       black level correction\n"
    "\t-bpc:       bad pixel correction\n\t-dzoom:     digital zoom control\n"
    "\t-eis:       electronic image stabilizer(EIS) test function\n\t-face:      Face Detect test function\n"
    "\t-fagc:      fine agc control\n\t-flicker:   antiflicker test function\n\t-f_tst:     strobe test\n"
    "\t-fr:        slow shutter control\n\t-iris:      iris control\n\t-idsp:      idsp information\n"
    "\t-lens:      lens calibration and test functions\n\t-mem:       profile of ucode's memory usage\n"
    "\t-raw:       still/video raw capture\n\t-raw_enc:   raw-encode function\n"
    "\t-sht_cc:    e-shutter change and capture\n\t-vnc:       vignette compensation\n"
    "\t-vin:       video input function\n\t-exif:      private exif info\n"
    "Try 't img [OPTION] --help' for more information.\n";

// compare() looks at no more than the length of p, and a string shorter than p comes out unequal,
// so no length test is needed.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// ---- typed at the console ----------------------------------------------------------------------

TEST(img_tune_cmd, words_and_their_answers)
{
    struct Case {
        const char* line;
        std::string shell;     // the whole shell output, or its beginning when prefix
        bool prefix;
        // Null leaves the log unchecked. That is weaker than log_silent, which demands that
        // nothing was written.
        const char* log;       // a line printk must have written, or null
        bool log_silent;       // nothing at all in the log
    };
    // The refusals cover different reasons: "-agc 4" is within the range but no multiple of 3, 99
    // is past the range and "x3" is no number. "-flicker 5" is a number without a meaning, so it
    // passes with no output on either channel.
    const Case cases[] = {
        {"t img", GENERAL_USAGE, false, nullptr, false},
        {"t img -foo", GENERAL_USAGE, false, nullptr, false},
        {"t img -3A info", GENERAL_USAGE, false, nullptr, false}, // options are case-sensitive
        {"t img -agc 4", "invalid input db value\nUsage: t img -agc", true, nullptr, false},
        {"t img -agc 99", "invalid input db value\nUsage: t img -agc", true, nullptr, false},
        {"t img -agc x3", "invalid input db value\nUsage: t img -agc", true, nullptr, false},
        {"t img -flicker 5", "", false, nullptr, true},
        {"t img -flicker x", "invalid input value\nUsage: t img -flicker", true, nullptr, false},
        {"t img -flicker 2", "", false, "Wilson algo", false},
        {"t img -flicker 0", "", false, "img_flicker_status = 0", false},
        {"t img -agcidx 10 5", "Usage: t img -agcidx", true, nullptr, false},
        {"t img -agcidx 0 4 11", "Usage: t img -agcidx", true, nullptr, false},
        {"t img -agcidx 162", "Usage: t img -agcidx", true, nullptr, false},
        {"t img -lcd 3", "Usage: t img -lcd  [lcd_id]\nlcd_id = 0..2 \n", false, "Undefined LCD_ID!", false},
        {"t img -fagc y", "invalid input index value\nUsage: t img -fagc", true, nullptr, false},
        {"t img -iris z", "invalid input index value\nUsage: t img -iris", true, nullptr, false},
        {"t img -fr a 30", "invalid input value\nUsage: t img -fr", true, nullptr, false},
        {"t img -me x 100 100", "Error: Undefined mode\nUsage: t img -me", true, nullptr, false},
        {"t img -3a bogus", "Usage: t img -3a  [on|off|]:\tturn on/off 3A\n         img -3a  [info]   :\tdisplay 3A "
                            "status\n         img -3a  [mode]   :\tenter 3A tuning mode\n",
         false, nullptr, false},
        {"t img -bfd maybe", "Usage: t img -bfd on   :     turn on ucode bad frame detection(BFD)\n       t img "
                             "-bfd off  :     turn off ucode bad frame detection(BFD)\n\n",
         false, nullptr, false},
        {"t img -wb_cal 1 2", "\tt img -wb_cal", true, nullptr, false},
        {"t img -lens nosuch", "Usage: t img -lens", true, nullptr, false},
        {"t img -lens iot", "", false, "function not support !", false},
        {"t img -bpc set v 6 0", "Usage: t img -bpc", true, nullptr, false},
        {"t img -bpc set v 5 255", "bad pixel correction: not available on this board\n", false, nullptr, false},
        {"t img -f_tst 1", "strobe: not available on this board\n", false, nullptr, false},
        {"t img -eis log f 3", "stabiliser: not available on this board\n", false, nullptr, false},
        {"t img -face ftrack 1", "face detection: not available on this board\n", false, nullptr, false},
        {"t img -raw 0 500", "video raw capture: not available on this board\n", false, nullptr, false},
        {"t img -ae test", "", false, " --- mode 6 : :'s scan ---", false},
    };
    // One boot serves the whole table, so whatever a line changes is still in force for the lines
    // after it.
    run_shell([&] {
        for (const Case& c : cases) {
            // Names the typed line in each failure below, since the checks themselves are the same
            // for all cases.
            SCOPED_TRACE(c.line);
            const printed p = cmd(c.line);
            if (c.prefix) {
                EXPECT_TRUE(starts_with(p.shell, c.shell)) << p.shell;
            } else {
                EXPECT_EQ(p.shell, c.shell);
            }
            if (c.log) {
                EXPECT_TRUE(p.logged(c.log));
            }
            if (c.log_silent) {
                EXPECT_TRUE(p.log.empty()) << p.log.front();
            }
        }
    });
}

TEST(img_tune_cmd, every_option_answers_help_with_its_usage)
{
    run_shell([] {
        for (const t_img_option_t& o : t_img_options()) {
            // Skips the closing row too, whose null handler also means that its option word must
            // not be compared.
            if (!o.handler || std::strcmp(o.option, "-iq") == 0) // -iq hands everything to the IQ command
                continue;
            SCOPED_TRACE(o.option);
            const std::string opt = o.option;
            const printed p = cmd("t img " + opt + " --help");
            // The blank after the option matters: without it the usage of -agcidx would pass for
            // that of -agc, and -raw_enc for -raw. The -wb_cal text has no "Usage:" and begins
            // with a tab.
            const std::string head = opt == "-wb_cal" ? "\tt img -wb_cal " : "Usage: t img " + opt + " ";
            EXPECT_TRUE(starts_with(p.shell, head)) << p.shell;
        }
    });
}

TEST(img_tune_cmd, three_a_enables_switch_together_and_show)
{
    run_shell([] {
        // As the camera starts: exposure, white balance and ADJ on; no focus to drive.
        const printed start = cmd("t img -3a info");
        for (const char* line : {"ae :on", "awb:on", "af :off", "adj:on"})
            EXPECT_TRUE(start.logged(line)) << line;
        // "off" comes last on purpose of what follows: the steps after the loop rely on starting
        // with the four switches off.
        for (const char* state : {"on", "off"}) {
            SCOPED_TRACE(state);
            EXPECT_EQ(cmd(std::string("t img -3a ") + state).shell, "");
            dly_tsk(50); // the image manager takes the posted enables
            const printed p = cmd("t img -3a info");
            const std::string v = state;
            EXPECT_TRUE(p.logged("ae :" + v));
            EXPECT_TRUE(p.logged("awb:" + v));
            EXPECT_TRUE(p.logged("af :" + v));
            EXPECT_TRUE(p.logged("adj:" + v));
        }
        // ADJ alone, and the AE info line follows the same byte.
        cmd("t img -adj on");
        dly_tsk(50);
        EXPECT_TRUE(cmd("t img -adj info").logged("ADJ :on"));
        // AE is still off from the loop, which shows that -adj changed its own switch and wrote
        // the others back unchanged.
        EXPECT_TRUE(cmd("t img -3a info").logged("ae :off"));
        // This goes through the AE enable call, not the shared record that -3a writes, yet -ae
        // info reads the shared record and has to show it.
        cmd("t img -ae on");
        EXPECT_TRUE(cmd("t img -ae info").logged("AE :on"));
    });
}

// The AE line tables are read at the index the user gives: an index past a table is refused
// before anything is read or applied.
TEST(img_tune_cmd, ae_manual_refuses_an_index_past_its_table)
{
    struct Case {
        std::string words;
        bool refused;
    };
    // Derived from the table lengths, so the last valid index and the first refused one stay right
    // if a table changes size.
    const std::string agc_last = std::to_string(AE_LINE_AGC_LEN - 1), agc_past = std::to_string(AE_LINE_AGC_LEN);
    const std::string sht_last = std::to_string(AE_LINE_SHUTTER_LEN - 1),
                      sht_past = std::to_string(AE_LINE_SHUTTER_LEN);
    // Besides the exact limits there are negative numbers and far larger ones, among them 65535,
    // the highest value a 16-bit index can hold. The forms without an index have nothing to refuse
    // and must pass.
    const Case cases[] = {
        {"agc " + agc_past, true},       {"agc 40000", true},       {"agc -1", true},
        {"shutter " + sht_past, true},   {"shutter 65535", true},   {"shutter -3", true},
        {"agc " + agc_last, false},      {"agc 0", false},          {"shutter " + sht_last, false},
        {"agc", false},                  {"shutter", false},        {"", false},
    };
    run_shell([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.words);
            const printed p = cmd("t img -ae manual " + c.words);
            // Compares the two truths, so an accepted index that prints the refusal fails just as
            // a refused one that does not.
            EXPECT_EQ(starts_with(p.shell, "invalid input index value\nUsage: t img -ae"), c.refused) << p.shell;
            if (c.refused) {
                // An empty log shows that the refusal came before any table value was printed.
                EXPECT_TRUE(p.log.empty());
            }
        }
        // An unknown table name goes straight to the usage text, with no complaint about the
        // index, although 1 would be a valid one.
        EXPECT_TRUE(starts_with(cmd("t img -ae manual iris 1").shell, "Usage: t img -ae"));
    });
}

TEST(img_tune_cmd, agc_sets_the_sensor_and_the_video_exposure)
{
    run_shell([] {
        idc_init();               // the sensor's bus
        ov2710_fill_gain_range(); // what the sensor's first initialisation leaves
        EXPECT_EQ(cmd("t img -agc range").shell, "the agc range is [0db ~ 36db]\n");
        EXPECT_EQ(cmd("t img -agc 6").shell, "");
        EXPECT_EQ(cmd("t img -agc").shell, "the current agc of sensor: 6db\n");
        uint16_t index = 0;
        // The driver's own index is the yardstick, so the test need not know which index stands
        // for 6 dB.
        ov2710_get_agc_index(&index);
        // Stored for the pipeline to apply: the result record and the persistent video record.
        EXPECT_EQ(img_aaa_result().exp.agc, index);
        EXPECT_EQ(img_get16(img_param_block(), PB_EXP_VIDEO + offsetof(ae_info_t, agc)), index);
        // Without this the two comparisons above would also hold if nothing had been set and all
        // three values were 0.
        EXPECT_NE(index, 0);
        // Within the range but not a multiple of 3, and past it: refused, the sensor kept.
        EXPECT_TRUE(starts_with(cmd("t img -agc 4").shell, "invalid input db value\n"));
        // 39 is a multiple of 3, so this refusal comes from the upper limit of 36 and not from the
        // step.
        EXPECT_TRUE(starts_with(cmd("t img -agc 39").shell, "invalid input db value\n"));
        EXPECT_EQ(cmd("t img -agc").shell, "the current agc of sensor: 6db\n");
    });
}

TEST(img_tune_cmd, white_balance_adjust_record_and_enables_restored)
{
    run_shell([] {
        img_aaa_enables_t before{};
        mw_img_sensor_cmd(SIMG | 0x885, A(&before), 0);
        // The reset gives the whole record a known value, which the check on the low reference
        // relies on after the high one is written.
        EXPECT_EQ(cmd("t img -wb_cal 3").shell, "");
        wb_adjust_t rec{};
        mw_img_sensor_cmd(SIMG | 0x86a, A(rec.v), 0);
        for (uint16_t v : rec.v)
            EXPECT_EQ(v, 1024);
        // The first word 2 selects the high color temperature, and 300 and 500 are the red and
        // blue references. The 0 between them is the green place, which the command does not read.
        const printed p = cmd("t img -wb_cal 2 300 0 500");
        EXPECT_TRUE(p.logged("Ref Ravg : 300"));
        EXPECT_TRUE(p.logged("Ref Bavg : 500"));
        mw_img_sensor_cmd(SIMG | 0x86a, A(rec.v), 0);
        EXPECT_EQ(rec.v[WB_ADJ_REFERENCE + 3], 300); // the high reference
        EXPECT_EQ(rec.v[WB_ADJ_REFERENCE + 5], 500);
        EXPECT_EQ(rec.v[WB_ADJ_REFERENCE + 0], 1024); // the low one untouched
        // The enables are posted, so the image manager needs a moment to take the restored ones
        // before they are read back.
        dly_tsk(50);
        img_aaa_enables_t after{};
        mw_img_sensor_cmd(SIMG | 0x885, A(&after), 0);
        // Compares the complete record, so a switch the calibration forgot to put back shows up
        // whichever one it is.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        EXPECT_TRUE(cmd("t img -wb_cal 5").logged(
            "High Color-Temperature Ref Ravg: 300, Ref Gavg: 1024, Ref Bavg: 500"));
    });
}

// The bracketing count says how many biases follow it into a six-byte record: a count past its
// five slots is refused, as is a bias out of range.
TEST(img_tune_cmd, aeb_record_bounded_by_its_slots)
{
    run_shell([] {
        // One byte for the count and five for the biases.
        uint8_t rec[6] = {};
        // Four ways to be refused: a count of 6 for five slots, a count of 3 with two biases, a
        // bias of 128, which a signed byte cannot hold, and a count of 0.
        for (const char* line : {"t img -aeb 6 1 2 3 4 5 6", "t img -aeb 3 1 2", "t img -aeb 1 128",
                                 "t img -aeb 0 1"}) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(starts_with(cmd(line).shell, "Usage: t img -aeb")) << line;
        }
        dly_tsk(50);
        mw_img_sensor_cmd(SIMG | 0x848, A(rec), 0);
        // Shows that the oversized count was refused before it reached the record, not just
        // answered with the usage text.
        EXPECT_NE(rec[0], 6);
        // The shell reports that the capture is missing, yet the bracketing record is still
        // stored, which the checks below confirm.
        EXPECT_EQ(cmd("t img -aeb 2 32 -64").shell, "recorder bracketing capture: not available on this board\n");
        dly_tsk(50);
        mw_img_sensor_cmd(SIMG | 0x848, A(rec), 0);
        EXPECT_EQ(rec[0], 2);
        EXPECT_EQ(int8_t(rec[1]), 32);
        // The bytes are unsigned, so -64 is held as 192 and has to be read back as a signed byte.
        EXPECT_EQ(int8_t(rec[2]), -64);
    });
}

TEST(img_tune_cmd, black_level_and_filters)
{
    run_shell([] {
        EXPECT_EQ(cmd("t img -blc -").shell, ""); // the lone sign is a number word
        // The counterpart to the lone sign: letters are no number word and no known subcommand, so
        // the usage text answers.
        EXPECT_TRUE(starts_with(cmd("t img -blc abc").shell, "Usage: t img -blc"));
        EXPECT_EQ(cmd("t img -blc cal_rd").shell, "calibration store: not available on this board\n");
        const std::string idsp = cmd("t img -idsp").shell;
        EXPECT_TRUE(starts_with(idsp, "cfa noise filter:")) << idsp;
        // The first line and a later one are checked by their labels alone, which keeps the test
        // free of the filter values printed between them.
        EXPECT_NE(idsp.find("\ndigital gain saturation level:"), std::string::npos);
    });
}

// ---- pure parts --------------------------------------------------------------------------------

TEST(img_tune_cmd, number_words)
{
    struct Case {
        const char* text;
        int number;
    };
    // The rule is about form alone: an empty text and a lone sign count as numbers, while "+1" and
    // " 1" do not, even though atoi would read both as 1.
    const Case cases[] = {{"", 1},   {"-", 1},   {"0", 1},    {"-12", 1}, {"4000", 1},
                          {"--1", 0}, {"1a", 0}, {"+1", 0},   {" 1", 0},  {"x", 0}, {"1-", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(t_img_is_number(c.text), c.number) << '"' << c.text << '"';
}

TEST(img_tune_cmd, option_table_and_version)
{
    const char* const words[T_IMG_OPTIONS] = {
        "-3a",  "-iq",    "-ae",   "-awb",     "-digitaleff", "-af",    "-adj",   "-agc",  "-agcidx",
        "-blc", "-bpc",   "-dzoom", "-fagc",   "-f_tst",      "-fr",    "-iris",  "-idsp", "-lens",
        "-eis", "-raw",   "-raw_enc", "-mepraw", "-sht_cc",   "-vnc",   "-flicker", "-wb_cal", "-vin",
        "-aeb", "-face",  "-bfd",  "-mem",     "-exif",       "-me",    "-lcd"};
    const auto table = t_img_options();
    // The 34 options and the closing row. Asserted first, because the loop below indexes the table
    // up to that size.
    ASSERT_EQ(table.size(), 35u);
    for (size_t i = 0; i < T_IMG_OPTIONS; i++) {
        // Checks the order as well as the words, so moving a row in the table means moving it in
        // the list above.
        EXPECT_STREQ(table[i].option, words[i]);
        EXPECT_NE(table[i].handler, nullptr);
    }
    EXPECT_EQ(table[T_IMG_OPTIONS].handler, nullptr);
    uint32_t hash = 0, date = 0, epoch = 0;
    // The epoch is returned as an int, and this value is below 2147483647, so it comes through
    // without a change of sign.
    EXPECT_EQ(img_lib_version(&hash, &date, &epoch), 1257492195);
    EXPECT_EQ(hash, 0xfa2892fbu);
    EXPECT_EQ(date, 20091106u);
    EXPECT_EQ(epoch, 1257492195u);
}

TEST(img_tune_cmd, key_file_line)
{
    struct Case {
        std::string text;
        int key;
        int value;
    };
    // Pairs at the edge of an int show the limit: 2147483647 and -2147483648 are values, while
    // 2147483648 gives 0. The text with a NUL inside is built with its length of 14, because a
    // plain literal would end at the NUL; reading has to stop there and give 7.
    const Case cases[] = {
        {"key novalid 5\n", 0, 5},
        {"key shmsg -12\r\nkey shmsg 3\n", 1, -12},
        {"  key\tcheck   2147483647", 2, 2147483647},
        {"key check -2147483648", 2, -2147483647 - 1},
        {"key check 2147483648", 2, 0},  // past an int
        {"key check 99999999999999999999999", 2, 0},
        {"key shmsg 4", 0, 0},           // the name of another key
        {"key check 1", 3, 0},           // no fourth name
        {"key check 1", -1, 0},
        {"key shmsg 7 extra", 1, 0},
        {"key shmsg", 1, 0},
        {"key shmsg 7x", 1, 0},
        {"Key shmsg 7", 1, 0},
        {"\nkey shmsg 7", 1, 0},         // only the first line counts
        {std::string("key shmsg 7\0 9", 14), 1, 7},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        // The span covers the string's exact size without counting a terminator, so the function
        // has to find the end by length. It points into the case's own text, which outlives the
        // call.
        const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
        EXPECT_EQ(img_key_value(text, c.key), c.value) << '"' << c.text << "\" key " << c.key;
    }
}

} // namespace img_tune_cmd_test
