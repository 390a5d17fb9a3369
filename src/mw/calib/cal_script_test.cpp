// The calibration script and the run: lines cut into tokens and parsed, the card file read by
// the script reader, and runs of system commands and sites with their result texts, the stored
// result and the countdown that starts them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/ff_names.h"
#include "src/fio/nvd.h"
#include "src/fio/nvd_ram_store.h"
#include "src/mw/calib/cal.h"
#include "src/mw/calib/cal_test_table.h"
#include "tests/support/core_log_lines.h"

namespace cal_script_test {

// Starts out as a refusal: parse() fills in rval -1 and code 0xee, so a case that expects 0xee
// also shows that a refused line leaves the code unwritten.
struct parsed {
    int rval;
    uint8_t code;
    std::array<uint16_t, CAL_PARAMS> params;
};

// The first command line of a script given in memory, parsed.
parsed parse(const std::string& text)
{
    cal_stream_attach_memory(text.data(), text.size());
    parsed p{-1, 0xee, {}};
    // A count of 0 means that no command line was found before the end of the text; the parser is
    // then not called and the starting values stand.
    if (cal_read_line_tokens(4) > 0)
        p.rval = cal_parse_command(&p.code, p.params.data());
    return p;
}

TEST(cal_script, lines_parse_into_a_code_and_sixteen_numbers)
{
    struct Case {
        const char* name;
        std::string text;
        int rval;
        uint8_t code;
        std::vector<uint16_t> params;
    };
    // Numbers are kept as 16 bits, so -3 becomes 0xfffd. A slash inside a number counts as a digit
    // worth '/' - '0' = -1, which makes "1/2" 100 - 10 + 2 = 92. The words "cal" and "wb" count as
    // tokens, so fourteen numbers make sixteen and fifteen are refused. In these cases a comment
    // ended by \r\n lets the next line through, while one ended by a bare \n swallows the command
    // after it.
    const Case cases[] = {
        {"a site with numbers", "cal wb 5 0x1A -3\r\n", 0, CAL_SITE_WB, {5, 26, 0xfffd, 0}},
        {"commas and braces separate", "cal,{gyro},1,,2}\n", 0, CAL_SITE_GYRO, {1, 2}},
        {"a comment line first", "// set the gyro\r\ncal status gyro\r\n", 0, CAL_CMD_STATUS, {2}},
        {"a comment after the command", "cal af 3 // three\r\n", 0, CAL_SITE_AF, {3}},
        {"a single slash is a character", "cal af 1/2\n", 0, CAL_SITE_AF, {uint16_t(1 * 100 + ('/' - '0') * 10 + 2)}},
        {"blank lines are skipped", "\n\n  \t\ncal iso\n", 0, CAL_SITE_ISO, {0}},
        {"reset without a site is all", "cal reset\n", 0, CAL_CMD_RESET, {0}},
        {"status of an unknown site is all", "cal status nothing\n", 0, CAL_CMD_STATUS, {0}},
        {"the last line without an end", "cal blc 7", 0, CAL_SITE_BLC, {7}},
        {"all is no command", "cal all\n", -1, 0xee, {}},
        {"another first word", "calibrate wb\n", -1, 0xee, {}},
        {"names are case-sensitive", "cal WB 1\n", -1, 0xee, {}},
        {"a token too long", "cal wb 12345678901234567890\n", -1, 0xee, {}},
        {"too many tokens", "cal wb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n", -1, 0xee, {}},
        {"sixteen tokens fit", "cal wb 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", 0, CAL_SITE_WB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"a comment that runs to the end", "// only a comment\ncal wb 1\n", -1, 0xee, {}},
    };
    for (const Case& c : cases) {
        // The text is attached anew for each case, so no case reads on from where the last one
        // stopped.
        const parsed p = parse(c.text);
        EXPECT_EQ(p.rval, c.rval) << c.name;
        EXPECT_EQ(p.code, c.code) << c.name;
        // Just the listed parameters are compared; a case that gives {5, 26, 0xfffd, 0} says
        // nothing about the fifth and later ones.
        for (size_t i = 0; i < c.params.size(); ++i)
            EXPECT_EQ(p.params[i], c.params[i]) << c.name << " parameter " << i;
    }
}

// The conversion itself is signed and 32 bits wide, so -3 stays -3 here and becomes 0xfffd only
// when it is stored as a parameter. The sign comes before the 0x prefix: "-0x10" is -16, and empty
// text is 0.
TEST(cal_script, numbers_convert_as_the_station_writes_them)
{
    struct Case {
        const char* text;
        int32_t value;
    } const cases[] = {{"", 0}, {"0", 0}, {"42", 42}, {"-3", -3}, {"0x1A", 26}, {"0xFF", 255}, {"-0x10", -16}};
    for (const Case& c : cases)
        EXPECT_EQ(cal_atoi(c.text), c.value) << c.text;
}

TEST(cal_script, the_memory_stream_starts_over_at_its_end)
{
    const std::string text = "cal wb 1\ncal blc 2\n";
    cal_stream_attach_memory(text.data(), text.size());
    // The count includes the leading "cal": "cal", "wb" and "1" make 3, and token 1 is the site's
    // name.
    EXPECT_EQ(cal_read_line_tokens(4), 3);
    EXPECT_STREQ(cal_token(1), "wb");
    EXPECT_EQ(cal_read_line_tokens(4), 3);
    EXPECT_STREQ(cal_token(1), "blc");
    // The end is reported once, as 0 tokens, and that same call rewinds: the next one finds "wb"
    // again without a new attach.
    EXPECT_EQ(cal_read_line_tokens(4), 0);
    EXPECT_EQ(cal_read_line_tokens(4), 3);
    EXPECT_STREQ(cal_token(1), "wb");
}

// The script read from the card by the path the application gives.
TEST(cal_script, the_card_file_gives_its_first_command)
{
    const std::string image = fstest::make_fat_image("calscript", "-F 16", 65536);
    ASSERT_FALSE(image.empty());
    struct Case {
        const char* name;
        // A case without a file is skipped when the card is filled and later looked up as
        // NONE.TXT.
        const char* file; // nullptr: no file
        const char* content;
        int rval;
        const char* log;
        uint8_t code;
        uint16_t param0, param1;
    };
    // The first file holds two commands and the case expects the vignette one, so the run stops
    // after the first command. An empty file and a missing one end in the same message. The zeros
    // in the rows with rval -1 are fillers that the loop below does not compare.
    const Case cases[] = {
        {"a site", "CAL.TXT", "// station 4\r\ncal vignette 1 2\r\ncal wb 9\r\n", 0, "[CAL]execute cal site:6(vignette)",
         CAL_SITE_VIGNETTE, 1, 2},
        {"a system command", "CAL2.TXT", "cal status wb\r\n", 0, "[CAL]execute sys command:0xf0(status)",
         CAL_CMD_STATUS, CAL_SITE_WB, 0},
        {"an unknown command", "CAL3.TXT", "cal dance\r\n", -1, "[CAL]Unknown cal command", 0, 0, 0},
        {"an empty file", "CAL4.TXT", "", -1, "NO Cal.txt EXISTS !!!", 0, 0, 0},
        {"no file", nullptr, "", -1, "NO Cal.txt EXISTS !!!", 0, 0, 0},
    };
    // The card is filled completely before it is inserted, since the copies go into the image file
    // on the host.
    for (const Case& c : cases) {
        if (!c.file)
            continue;
        const std::string f = image + ".txt";
        // Binary mode keeps the \r\n of the contents exactly as the case gives them.
        FILE* out = std::fopen(f.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs(c.content, out);
        std::fclose(out);
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, f + " ::" + c.file)));
        std::remove(f.c_str());
    }
    fstest::insert(image);
    sim::run_in_task([&] {
        fstest::boot_storage();
        for (const Case& c : cases) {
            const std::string name = std::string("D:\\") + (c.file ? c.file : "NONE.TXT");
            // Copying char by char is enough to widen the path because the names are plain ASCII.
            // Both strings live to the end of the loop body, so the pointer chosen below stays
            // valid during the call.
            std::u16string wide(name.begin(), name.end());
            const void* path = ff_wide() ? static_cast<const void*>(wide.c_str()) : name.c_str();
            EXPECT_EQ(cal_run_script(path), c.rval) << c.name;
            const std::vector<std::string> tail = core_log_tail(3);
            // The expected text must be in the very last line of the log, so anything logged after
            // it would fail the case.
            EXPECT_NE(tail.back().find(c.log), std::string::npos) << c.name << ": " << tail.back();
            if (c.rval == 0) {
                EXPECT_EQ(cal_script_code(), c.code) << c.name;
                EXPECT_EQ(cal_script_params()[0], c.param0) << c.name;
                EXPECT_EQ(cal_script_params()[1], c.param1) << c.name;
            }
        }
    });
    fstest::eject();
    std::remove(image.c_str());
}

// ---- Runs, on the object store of a RAM NAND chip -------------------------------------------------
template <typename F>
void with_store(F body)
{
    // Each body gets a freshly started store: state left by an earlier test is dropped first, then
    // the board table is started on the RAM chip.
    ram_store::on_ram_store([&](nand_ram_chip&) {
        cal_forget();
        const std::array<cal_site_entry_t, CAL_SITES> table = cal_test_board_table();
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        body();
        // Returns the image block that the start may have taken from the pool. The procedures are
        // unset one by one because cal_forget() clears just the store's own state.
        cal_forget();
        for (unsigned s = 0; s < CAL_SITES; ++s)
            cal_set_site_procedure(s, nullptr);
    });
}

std::string last_line() { return core_log_tail(1).empty() ? "" : core_log_tail(1).back(); }

// Searches the last 40 lines, so a match may come from an earlier command of the same test;
// last_line() is the stricter check where the order matters.
bool logged(const std::string& text)
{
    for (const std::string& l : core_log_tail(40))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Claims six values but fills four, each its parameter plus 100, so parameters 1 to 4 come out as
// 101 to 104.
int good_gyro(const uint16_t* params, cal_result_t* r)
{
    r->flags = 0x3;
    r->reason = CAL_OK;
    r->count = 6; // more than the screen shows
    for (uint32_t i = 0; i < 4; ++i)
        r->value[i] = params[i] + 100;
    // A mark in the site's data area, which the later reset has to clear.
    cal_site_data(CAL_SITE_GYRO)[0] = 0x77;
    return 0;
}

int failing_wb(const uint16_t*, cal_result_t* r)
{
    r->reason = 15;
    r->count = 1;
    // The value travels as unsigned and is shown as signed, so the log reads (-5).
    r->value[0] = uint32_t(-5);
    cal_site_data(CAL_SITE_WB)[0] = 0x99; // scribbled before it failed
    return -1;
}

TEST(cal_run, system_commands_and_sites_show_their_result_and_store_a_success)
{
    with_store([] {
        cal_set_site_procedure(CAL_SITE_GYRO, good_gyro);
        cal_set_site_procedure(CAL_SITE_WB, failing_wb);
        cal_result_t r{};
        const uint16_t gyro_params[CAL_PARAMS] = {1, 2, 3, 4};
        EXPECT_EQ(cal_run_command(CAL_SITE_GYRO, gyro_params, &r), 0);
        EXPECT_TRUE(logged("[OK]gyro calibration: (101)(102)(103)(104)"));
        EXPECT_EQ(r.count, 4) << "the record holds the four values shown";
        uint8_t status = 0;
        uint16_t back[16] = {};
        // Reads the status record, not r, so this shows that the flags and parameters were really
        // stored; back[3] is the fourth parameter, 4.
        ASSERT_EQ(cal_get_site(CAL_SITE_GYRO, &status, back), 0);
        EXPECT_EQ(status, 0x3);
        EXPECT_EQ(back[3], 4);
        EXPECT_EQ(last_line(), "Calibration site gyro is finished");

        EXPECT_EQ(cal_run_command(CAL_SITE_WB, gyro_params, &r), -1);
        EXPECT_TRUE(logged("[NG]wb calibration: Exceed threshold for WB (-5)"));
        EXPECT_TRUE(logged("[CAL]NG site 8(wb): status:0 enable:1"));
        // The failed run leaves the stored status at 0, even though the procedure had already
        // written into its data area.
        EXPECT_EQ(cal_status_entry(CAL_SITE_WB).status, 0);

        // The first parameter names the site to report. The answer is still the 0x3 of the gyro
        // run, untouched by the wb failure in between.
        const uint16_t status_of_gyro[CAL_PARAMS] = {CAL_SITE_GYRO};
        EXPECT_EQ(cal_run_command(CAL_CMD_STATUS, status_of_gyro, &r), 0);
        EXPECT_EQ(last_line(), "[STATUS]gyro: 0x3");

        // A reset without a site resets every site.
        const uint16_t all[CAL_PARAMS] = {};
        // Parameter 0 is the site "all". The reset must clear both the status entry and the data,
        // where good_gyro() left 0x77.
        EXPECT_EQ(cal_run_command(CAL_CMD_RESET, all, &r), 0);
        EXPECT_EQ(last_line(), "[RESET]all");
        EXPECT_EQ(cal_status_entry(CAL_SITE_GYRO).status, 0);
        EXPECT_EQ(cal_site_data(CAL_SITE_GYRO)[0], 0);

        // A site without its procedure, and the tilt site that needs none but has nowhere to
        // store a result.
        cal_set_site_procedure(CAL_SITE_MSHUTTER, nullptr);
        EXPECT_EQ(cal_run_command(CAL_SITE_MSHUTTER, all, &r), -1);
        EXPECT_TRUE(logged("[NG]mshutter calibration: Not supported"));
        // The run itself succeeds and returns 0, but tilt lies above blc, the highest site that
        // has a data area, so the error is logged and no [OK] line appears.
        EXPECT_EQ(cal_run_command(CAL_SITE_TILT, all, &r), 0);
        EXPECT_TRUE(logged("Error: undefined cal_id"));
        EXPECT_FALSE(logged("[OK]tilt"));
        EXPECT_EQ(last_line(), "Calibration site tilt is finished");
    });
}

int g_releases;
void count_release() { ++g_releases; }

TEST(cal_run, the_countdown_runs_the_script_once_and_releases_its_timer)
{
    with_store([] {
        cal_set_site_procedure(CAL_SITE_GYRO, good_gyro);
        g_releases = 0;
        // The first tick logs 6 and the sixth logs 1 (7 - 6), with no release so far.
        for (int tick = 1; tick <= 6; ++tick) {
            calib_timer_tick(1, count_release);
            EXPECT_EQ(last_line(), "calib_timer_handler:" + std::to_string(7 - tick));
        }
        calib_timer_tick(2, count_release); // the unregister notification counts nothing
        EXPECT_EQ(g_releases, 0);
        // The seventh counted tick starts the run and releases the timer, exactly once.
        calib_timer_tick(1, count_release);
        EXPECT_EQ(g_releases, 1);
        EXPECT_TRUE(logged("Calibration is beginning......"));
        calib_timer_tick(1, count_release);
        EXPECT_EQ(last_line(), "calib_timer_handler:6") << "the countdown starts over for the next script";
    });
}

// The gyro site against a stand-in measurement: what it writes into the record and whether it
// passes are the test's; the site's order of steps, texts and flags are the procedure's.
struct gyro_stand_in {
    static inline bool present = true;
    static inline int rval = 0;
    static inline uint32_t axis = 0;
    static inline std::vector<uint16_t> steps;
    // Writes a 32-bit value low byte first at a word index: word 12 fills bytes 48 to 51, just
    // below the parameter bytes that start at 52.
    static void put(std::span<uint8_t> rec, unsigned word, uint32_t v)
    {
        for (unsigned b = 0; b < 4; ++b)
            rec[4 * word + b] = uint8_t(v >> (8 * b));
    }
    static int measure(uint16_t step, std::span<uint8_t> rec)
    {
        steps.push_back(step);
        // Step 1 is the zero-rate step: words 1 to 4 get 1000 to 4000, which the log shows as
        // Mean_X, Mean_Y, Std_X and Std_Y. Any other step gives the two sensitivities and the
        // axis.
        if (step == 1)
            for (unsigned w = 1; w <= 4; ++w)
                put(rec, w, 1000 * w);
        else {
            put(rec, 5, 100);
            put(rec, 6, 200);
            put(rec, 12, axis);
        }
        // The result is returned after the figures are written, so a failing measurement still
        // leaves figures to report.
        return rval;
    }
    static bool fitted() { return present; }
};
constexpr cal_gyro_ops_t GYRO_STAND_IN{gyro_stand_in::fitted, gyro_stand_in::measure};

TEST(cal_run, the_gyro_site_measures_sensitivity_before_zero_rate_and_sets_its_flags)
{
    with_store([] {
        cal_set_gyro_ops(&GYRO_STAND_IN);
        gyro_stand_in::steps.clear();
        const std::span<uint8_t> rec = cal_site_data(CAL_SITE_GYRO);
        ASSERT_GE(rec.size(), 64u);
        // The flags come by value on purpose: callers pass r.flags together with r, and r is
        // cleared before the flags are put back. They play the part of the flags kept from an
        // earlier run.
        auto run = [](uint16_t step, uint16_t freq, uint8_t flags, cal_result_t& r) {
            const uint16_t p[CAL_PARAMS] = {step, 0x105, freq, 0x230};
            r = cal_result_t{};
            r.flags = flags;
            return cal_proc_gyro(p, &r);
        };
        cal_result_t r{};

        gyro_stand_in::present = false;
        // Without a gyro the run fails, yet the parameters are already in the record: 0x105 leaves
        // 5 at byte 52 and 0x230 leaves 0x30 at byte 60.
        EXPECT_EQ(run(0, 0, 0, r), -1);
        EXPECT_EQ(r.reason, CAL_ERR_NO_GYRO);
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(rec[52], 5) << "the duration's low byte is written first";
        EXPECT_EQ(rec[53], 0) << "and only the low byte";
        EXPECT_EQ(rec[60], 0x30);
        gyro_stand_in::present = true;

        // The zero-rate step with no sensitivity flag set is refused before the measurement is
        // called.
        EXPECT_EQ(run(1, 0, 0, r), -1);
        EXPECT_EQ(r.reason, CAL_ERR_GYRO_ORDER);
        EXPECT_STREQ(cal_reason_text(r.reason), "Gyro sensitivity step must come before the zero-rate step");
        EXPECT_TRUE(logged("Gyro shake calibration isn't done!!!"));
        EXPECT_TRUE(gyro_stand_in::steps.empty()) << "nothing measured out of order";

        // With a frequency of 0 both axes are measured in one run, which sets the sensitivity flag
        // at once.
        EXPECT_EQ(run(0, 0, 0, r), 0);
        EXPECT_TRUE(logged("[OK]Gyro Calibration: Sense_X:100, Sense_Y:200"));
        EXPECT_EQ(r.flags, CAL_GYRO_SENSE);
        EXPECT_EQ(r.count, 2);
        EXPECT_EQ(r.value[1], 200u);

        // The flag from the run before is handed in; the second step adds its own and, with both
        // present, the complete flag.
        EXPECT_EQ(run(1, 0, r.flags, r), 0);
        EXPECT_TRUE(logged("[OK]Gyro Calibration: Mean_X:1000, Mean_Y:2000, Std_X:3000, Std_Y:4000"));
        EXPECT_EQ(r.flags, CAL_GYRO_SENSE | CAL_GYRO_ZERO | CAL_GYRO_COMPLETE);

        // The shaker measures one axis a run; both make the sensitivity.
        gyro_stand_in::axis = 1;
        // A frequency other than 0 reports the single axis that word 12 names: 1 is Y, so just
        // Sense_Y is logged and flagged.
        EXPECT_EQ(run(0, 7, 0, r), 0);
        EXPECT_TRUE(logged("[OK]Gyro Calibration: Sense_Y:200"));
        EXPECT_EQ(r.flags, CAL_GYRO_SENSE_Y);
        gyro_stand_in::axis = 0;
        // Axis 0 is X. Together with the Y flag handed in, this run completes the pair and sets
        // the common flag too.
        EXPECT_EQ(run(0, 7, r.flags, r), 0);
        EXPECT_EQ(r.flags, CAL_GYRO_SENSE_Y | CAL_GYRO_SENSE_X | CAL_GYRO_SENSE);

        // A measurement outside the limits: its figures told, no flag.
        gyro_stand_in::rval = -1;
        EXPECT_EQ(run(1, 0, CAL_GYRO_SENSE, r), -1);
        EXPECT_TRUE(logged("[NG]Gyro Calibration: Mean_X:1000"));
        EXPECT_EQ(r.reason, CAL_ERR_NORMAL);
        EXPECT_EQ(r.count, 4);
        EXPECT_EQ(r.flags, CAL_GYRO_SENSE);
        gyro_stand_in::rval = 0;
        cal_set_gyro_ops(nullptr);
    });
}

} // namespace cal_script_test
