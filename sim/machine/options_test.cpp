/*
 * Checks the command line parser and its helpers through their public functions, without starting
 * a machine. Most tests are tables: a row holds the arguments, the expected status and the
 * expected field, and a loop parses it into fresh options, then compares the field on success or
 * looks for an error message on refusal. The help tests search the text of options_usage for
 * option names and exit statuses. One test narrows the CPU affinity of the running thread and has
 * to put it back before it checks anything.
 */
#include "sim/machine/options.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {
namespace {

// Lets a test write its arguments as a braced list: the vector holds them for the length of the
// call and converts to the span parse_options takes. The options keep their own string copies, so
// they outlive the list.
int parse(std::vector<const char*> args, dashcam_options& opt, std::string& error)
{
    return parse_options(args, opt, error);
}

// Pins the defaults a plain `dashcam` runs with. opt is default-constructed too, so this checks
// that an empty line parses and keeps those defaults.
TEST(Options, DefaultsWithoutArguments)
{
    dashcam_options opt;
    std::string error;
    ASSERT_EQ(parse({}, opt, error), 0);
    EXPECT_EQ(opt.run_dir, "run");
    EXPECT_FALSE(opt.run_for.has_value());
    EXPECT_EQ(opt.pace, dashcam_options::pacing::automatic);
    EXPECT_EQ(opt.console.type, console_spec::kind::stdio);
    EXPECT_EQ(opt.cmdline, "");
    EXPECT_EQ(opt.log.type, log_spec::kind::stderr_stream);
    EXPECT_FALSE(opt.help);
}

// Mixes "--name value" and "--name=value" in one line, so a value taken from the wrong place would
// shift the arguments after it and fail the parse.
TEST(Options, EveryOptionInBothForms)
{
    dashcam_options opt;
    std::string error;
    ASSERT_EQ(parse({"--run-dir", "/tmp/cam", "--for=2.5", "--fast", "--console", "tcp:4000",
                     "--cmdline", "iav=disable ui=disable", "--log=file:/tmp/log.txt", "--card",
                     "sd.img", "--script=drive.txt", "--hostlink", "cam.sock", "--scene", "road.mp4",
                     "--screen-video=screen.y4m"},
                    opt, error),
              0)
        << error;
    EXPECT_EQ(opt.run_dir, "/tmp/cam");
    // 2.5 seconds, stated in milliseconds so that the expected value is a whole number.
    EXPECT_EQ(opt.run_for, 2500 * MS);
    EXPECT_EQ(opt.pace, dashcam_options::pacing::fast);
    EXPECT_EQ(opt.console.type, console_spec::kind::tcp);
    EXPECT_EQ(opt.console.port, 4000);
    // The '=' signs inside a separate value are left alone; only the argument that starts with --
    // is split.
    EXPECT_EQ(opt.cmdline, "iav=disable ui=disable");
    EXPECT_EQ(opt.log.type, log_spec::kind::file);
    EXPECT_EQ(opt.log.path, "/tmp/log.txt");
    EXPECT_EQ(opt.card, "sd.img");
    EXPECT_EQ(opt.script, "drive.txt");
    EXPECT_EQ(opt.hostlink, "cam.sock");
    EXPECT_EQ(opt.scene, "road.mp4");
    EXPECT_EQ(opt.screen_video, "screen.y4m");

    // The last pacing option wins; an empty command line is a command line.
    ASSERT_EQ(parse({"--fast", "--realtime", "--cmdline=", "--console=file:out.txt", "--log", "none"},
                    opt, error),
              0);
    EXPECT_EQ(opt.pace, dashcam_options::pacing::realtime);
    // The same opt held "iav=disable ui=disable" after the first parse, so this also shows that a
    // new parse replaces the old options.
    EXPECT_EQ(opt.cmdline, "");
    EXPECT_EQ(opt.console.type, console_spec::kind::file);
    EXPECT_EQ(opt.console.path, "out.txt");
    EXPECT_EQ(opt.log.type, log_spec::kind::none);
}

// Each row is a line that must be refused, with a piece of the message it must give. The piece may
// be only the start of the message, as with "bad TCP port", so the rest of the wording can change
// freely.
TEST(Options, BadOptionsAreRefusedWithAReason)
{
    struct bad_case {
        std::vector<const char*> args;
        // A part of the expected message, searched for and not compared whole.
        const char* reason;
    };
    // One character over the limit. It must live as long as cases, which keeps only a pointer to
    // its text.
    const std::string too_long(OPTIONS_CMDLINE_MAX + 1, 'a');
    const bad_case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"run"}, "unexpected argument 'run'"},
        {{"--for"}, "option --for needs a value"},
        {{"--for", "-1"}, "bad --for '-1'"},
        {{"--for", "ten"}, "bad --for 'ten'"},
        {{"--for", "1.2.3"}, "bad --for '1.2.3'"},
        {{"--for", ""}, "bad --for ''"},
        {{"--for", "1e99"}, "bad --for '1e99'"},
        {{"--for", "1000000001"}, "at most 1000000000"},
        {{"--for", "--fast"}, "option --for needs a value (got the option '--fast'"},
        {{"--cmdline", "--for", "3"}, "option --cmdline needs a value"},
        {{"--log", "--fast"}, "option --log needs a value"},
        {{"--fast=yes"}, "option --fast takes no value"},
        {{"--console", "serial"}, "unknown console 'serial'"},
        {{"--console", "tcp:70000"}, "bad TCP port"},
        {{"--console", "tcp:"}, "bad TCP port"},
        {{"--console", "tcp:12ab"}, "bad TCP port"},
        {{"--console", "file:"}, "no file name"},
        {{"--log", "syslog"}, "bad --log 'syslog'"},
        {{"--log", "file:"}, "bad --log 'file:'"},
        {{"--run-dir", ""}, "--run-dir needs a folder name"},
        {{"--card="}, "--card needs a file name"},
        {{"--cmdline", too_long.c_str()}, "--cmdline is longer than 65535 characters"},
        {{"--tftp", ""}, "--tftp needs a folder name"},
        {{"--tftp"}, "option --tftp needs a value"},
        {{"--tftp-server", "192.168.1"}, "bad --tftp-server '192.168.1'"},
        {{"--tftp-server", "192.168.1.256"}, "bad --tftp-server"},
        {{"--tftp-server", "1.2.3.4.5"}, "bad --tftp-server"},
        {{"--tftp-server", "1.2.3.4x"}, "bad --tftp-server"},
        {{"--tftp-server", "0001.2.3.4"}, "bad --tftp-server"},
        {{"--tftp-server", "0.0.0.0"}, "bad --tftp-server"},
        {{"--tftp-server", "255.255.255.255"}, "bad --tftp-server"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a message left by the row before cannot satisfy the search.
        dashcam_options opt;
        std::string error;
        EXPECT_EQ(parse(c.args, opt, error), OPTIONS_EXIT_USAGE) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
    }
}

// Covers the address both left at its default and given. The folder and the address are
// independent options: the first parse has an address although no folder is served.
TEST(Options, TftpFolderAndServerAddress)
{
    dashcam_options opt;
    std::string error;
    ASSERT_EQ(parse({}, opt, error), 0);
    EXPECT_EQ(opt.tftp_dir, "") << "without --tftp nothing is plugged in";
    EXPECT_EQ(opt.tftp_server, 0xc0a80102u);
    ASSERT_EQ(parse({"--tftp", "images", "--tftp-server=10.0.0.254"}, opt, error), 0) << error;
    EXPECT_EQ(opt.tftp_dir, "images");
    EXPECT_EQ(opt.tftp_server, 0x0a0000feu);
}

// Covers whole seconds, fractions, a number without a leading zero and the smallest step, one
// billionth of a second, which must come out as 1 and not be cut to 0.
TEST(Options, SecondsBecomeSimulatedTime)
{
    struct seconds_case {
        const char* text;
        sim_time want;
    };
    const seconds_case cases[] = {
        {"0", 0}, {"10", 10 * SEC}, {"0.5", 500 * MS}, {".001", MS}, {"0.000000001", 1}, {"3600", 3600 * SEC},
    };
    for (const auto& c : cases) {
        // Starts at 1 so that the "0" row passes only if parse_seconds really writes the zero.
        sim_time t = 1;
        ASSERT_TRUE(parse_seconds(c.text, t)) << c.text;
        EXPECT_EQ(t, c.want) << c.text;
    }
}

// The explicit modes are tried with the terminal state that would give the opposite answer under
// automatic, so a mode that was ignored would show.
TEST(Options, PacingFollowsTheTerminal)
{
    using p = dashcam_options::pacing;
    EXPECT_TRUE(options_realtime(p::automatic, true));
    EXPECT_FALSE(options_realtime(p::automatic, false));
    EXPECT_TRUE(options_realtime(p::realtime, false));
    EXPECT_FALSE(options_realtime(p::fast, true));
}

// The names are listed by hand, so a new option has to be added here to be looked for in the help.
TEST(Options, HelpNamesEveryOption)
{
    dashcam_options opt;
    std::string error;
    ASSERT_EQ(parse({"--help"}, opt, error), 0);
    EXPECT_TRUE(opt.help);
    std::string usage = options_usage();
    for (const char* name : {"--run-dir", "--for", "--realtime", "--fast", "--console", "--cmdline",
                             "--log", "--card", "--card-size", "--dsp-threads", "--script", "--hostlink", "--scene",
                             "--lens-falloff", "--resources", "--screen-video", "--tftp", "--tftp-server", "--usb-redir",
                             "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

// The bridge's port is a TCP port: anything else is refused before a socket is made.
TEST(Options, UsbRedirTakesAPort)
{
    // The port is compared only in rows with status 0; the -1 in the refused rows is a filler.
    struct Case {
        const char* value;
        int status;
        int port;
    };
    // The rows sit on both sides of the upper limit, 65535 and 65536, and just below the lower
    // one, with 0. "40x" is a number with text after it.
    for (const Case& c : {Case{"4000", 0, 4000}, Case{"65535", 0, 65535}, Case{"0", OPTIONS_EXIT_USAGE, -1},
                          Case{"65536", OPTIONS_EXIT_USAGE, -1}, Case{"40x", OPTIONS_EXIT_USAGE, -1},
                          Case{"", OPTIONS_EXIT_USAGE, -1}}) {
        SCOPED_TRACE(c.value);
        dashcam_options opt;
        std::string error;
        // The inline form is used so that the empty row arrives as "--usb-redir=", an option with
        // an empty value. The string is named because parse gets a pointer into it.
        const std::string arg = std::string("--usb-redir=") + c.value;
        EXPECT_EQ(parse({arg.c_str()}, opt, error), c.status);
        if (c.status == 0) {
            EXPECT_EQ(opt.usb_redir, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// A script tells why the camera stopped by its status alone: every machine status is distinct,
// none is the bad-options status, and the help lists each one with its meaning.
TEST(Options, HelpListsEveryExitStatus)
{
    const std::string usage = options_usage();
    // The searches below start from this heading, so a number or phrase in the option list above
    // it cannot pass for a status row.
    const size_t list = usage.find("Exit statuses:\n");
    ASSERT_NE(list, std::string::npos);
    std::set<int> seen;
    for (const machine_exit_meaning& m : MACHINE_EXIT_MEANINGS) {
        // insert reports false in second when the status is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(seen.insert(m.status).second) << "status " << m.status << " given twice";
        char line[128];
        // The same row format as in options_usage. The leading newline ties the match to the start
        // of a row, so status 3 is not found inside a longer number.
        std::snprintf(line, sizeof line, "\n  %-3d  %s", m.status, m.meaning);
        EXPECT_NE(usage.find(line, list), std::string::npos) << line;
    }
    // Names the machine's statuses one by one, so a constant that has no row in the table is
    // noticed.
    for (int s : {MACHINE_EXIT_WATCHDOG, MACHINE_EXIT_BUS_FAULT, MACHINE_EXIT_FW_HALT, MACHINE_EXIT_CHIP_RESET,
                  MACHINE_EXIT_ASSERT})
        EXPECT_TRUE(seen.count(s)) << s;
    EXPECT_FALSE(seen.count(0)) << "0 is a clean power-off";
    EXPECT_FALSE(seen.count(OPTIONS_EXIT_USAGE)) << "bad options have a status of their own";
    char usage_line[64];
    std::snprintf(usage_line, sizeof usage_line, "\n  %-3d  bad options (nothing ran)\n", OPTIONS_EXIT_USAGE);
    EXPECT_NE(usage.find(usage_line, list), std::string::npos) << usage_line;
    std::snprintf(usage_line, sizeof usage_line, "\n  %-3d  the run could not be set up", OPTIONS_EXIT_SETUP);
    EXPECT_NE(usage.find(usage_line, list), std::string::npos) << usage_line;
    EXPECT_FALSE(seen.count(OPTIONS_EXIT_SETUP)) << "a set-up failure has a status of its own";
}

} // namespace
} // namespace sim

namespace sim {
namespace {

// Sizes with and without a unit, both edges of the lower limit, and one size above the upper
// limit. The units are powers of two: 512M is 512 << 20 bytes and 1T is 1 << 40.
TEST(Options, CardSizeTakesUnits)
{
    struct c {
        std::vector<const char*> args;
        int status;
        uint64_t bytes;
    };
    // The first row gives no --card-size and so expects the default of 8 << 30. 8388608 is 8 <<
    // 20, the smallest size accepted; one byte less is refused further down.
    for (const c& t : {c{{"--card", "sd.img"}, 0, uint64_t(8) << 30},
                       c{{"--card-size", "512M"}, 0, uint64_t(512) << 20},
                       c{{"--card-size=8G"}, 0, uint64_t(8) << 30},
                       c{{"--card-size", "8388608"}, 0, 8388608},
                       c{{"--card-size", "1T"}, 0, uint64_t(1) << 40},
                       // Sizes the camera cannot use: less than a volume behind the 4 MiB
                       // boundary, more than a master boot record counts.
                       c{{"--card-size", "1K"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "4M"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "8388607"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "3T"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "12Q"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "0"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size", "1000"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--card-size"}, OPTIONS_EXIT_USAGE, 0}}) {
        dashcam_options opt;
        std::string error;
        EXPECT_EQ(parse_options(t.args, opt, error), t.status) << t.args.back();
        if (t.status == 0) {
            // Compared only for accepted rows; the 0 in the refused ones says nothing about the
            // field.
            EXPECT_EQ(opt.card_bytes, t.bytes) << t.args.back();
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Accepts the two ends of the range and refuses the values next to them, 0 and 9. "12" must be
// refused as a whole and not read as 1, and "-1" is taken as a value since it has one dash.
TEST(Options, DspThreadsFromOneToEight)
{
    struct c {
        std::vector<const char*> args;
        int status;
        int threads;
    };
    // The default depends on the host, so the expected count is worked out with the same two
    // functions the field's initializer uses; a fixed number would fail on other machines.
    const int by_cores = options_default_dsp_threads(options_host_cores());
    for (const c& t : {c{{"--fast"}, 0, by_cores}, c{{"--dsp-threads", "1"}, 0, 1}, c{{"--dsp-threads", "2"}, 0, 2}, c{{"--dsp-threads=8"}, 0, 8},
                       c{{"--dsp-threads", "0"}, OPTIONS_EXIT_USAGE, 0}, c{{"--dsp-threads", "9"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--dsp-threads", "12"}, OPTIONS_EXIT_USAGE, 0}, c{{"--dsp-threads", "-1"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--dsp-threads"}, OPTIONS_EXIT_USAGE, 0}}) {
        dashcam_options opt;
        std::string error;
        EXPECT_EQ(parse_options(t.args, opt, error), t.status) << t.args.back();
        if (t.status == 0) {
            EXPECT_EQ(opt.dsp_threads, t.threads) << t.args.back();
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Without --dsp-threads the DSP's model takes a thread for each core the process may run on, so
// a paced camera keeps up on a small machine, and no more than the option allows.
TEST(Options, DspThreadsFollowTheCores)
{
    struct c {
        unsigned cores;
        int threads;
    };
    // 0 stands for an unknown count and gives 1. From 1 to 8 the count is used as it is; 9 and 64
    // are capped at 8.
    for (const c& t : {c{0, 1}, c{1, 1}, c{2, 2}, c{3, 3}, c{7, 7}, c{8, 8}, c{9, 8}, c{64, 8}})
        EXPECT_EQ(options_default_dsp_threads(t.cores), t.threads) << t.cores << " cores";
    // The cores counted are this process's own: the affinity `taskset` sets, not the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Also saves the mask the test must restore, so nothing below may run if it could not be read.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(options_host_cores(), unsigned(CPU_COUNT(&set)));
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest CPU the process already has. CPU 0 may be outside its mask, for example in
    // a container, and pinning to a CPU that is not allowed fails.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    // From here to the restoring call the thread is tied to one CPU, so no check that can leave
    // the test may stand in between.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = options_host_cores();
    dashcam_options opt;
    std::string error;
    // The status is stored and checked later, and the parse must happen while pinned:
    // parse_options builds its own defaults, and that is when the cores are counted.
    const int status = parse({}, opt, error);
    // Restores the mask before the results are checked, so the tests that run afterwards see the
    // original cores even if a check below fails.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(opt.dsp_threads, 1) << "one core, one thread";
}

// Both ends of the range are accepted: "0.1" reads as the same double as the limit in the parser.
// "nan" is a number to strtod and must be refused by the range test, "0.7x" by the check for
// left-over text.
TEST(Options, LensFalloffIsTheCornersShareOfTheLight)
{
    struct c {
        std::vector<const char*> args;
        int status;
        double corner;
    };
    for (const c& t : {c{{"--fast"}, 0, 1.0}, c{{"--lens-falloff", "0.7"}, 0, 0.7}, c{{"--lens-falloff=1"}, 0, 1.0},
                       c{{"--lens-falloff", "0.1"}, 0, 0.1}, c{{"--lens-falloff", "0.05"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--lens-falloff", "1.5"}, OPTIONS_EXIT_USAGE, 0}, c{{"--lens-falloff", "0.7x"}, OPTIONS_EXIT_USAGE, 0},
                       c{{"--lens-falloff", "nan"}, OPTIONS_EXIT_USAGE, 0}, c{{"--lens-falloff"}, OPTIONS_EXIT_USAGE, 0}}) {
        dashcam_options opt;
        std::string error;
        EXPECT_EQ(parse_options(t.args, opt, error), t.status) << t.args.back();
        if (t.status == 0) {
            // Allows for a tiny rounding difference, as fits a value read from decimal text.
            EXPECT_DOUBLE_EQ(opt.lens_corner, t.corner) << t.args.back();
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The resource drive of a new flash: the build's own by default, the plain one when asked; the
// last word wins (the tests' runner asks for plain, a test after it for full).
TEST(Options, ResourcesAreFullOrPlain)
{
    struct c {
        std::vector<const char*> args;
        int status;
        bool plain;
    };
    // The first row shows the default without the option. The row that gives the option twice
    // would come out true if the first value were kept.
    for (const c& t : {c{{"--fast"}, 0, false}, c{{"--resources", "plain"}, 0, true}, c{{"--resources=full"}, 0, false},
                       c{{"--resources", "plain", "--resources", "full"}, 0, false},
                       c{{"--resources", "none"}, OPTIONS_EXIT_USAGE, false}, c{{"--resources"}, OPTIONS_EXIT_USAGE, false}}) {
        dashcam_options opt;
        std::string error;
        EXPECT_EQ(parse_options(t.args, opt, error), t.status) << t.args.back();
        if (t.status == 0)
            EXPECT_EQ(opt.plain_resources, t.plain) << t.args.back();
        else
            EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace sim
