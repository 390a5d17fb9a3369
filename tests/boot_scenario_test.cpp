// The camera boots as a user starts it: banner, memory map and cache lines in the start order, the
// boot command line's gates, and the same log byte for byte on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/camera_run.h"

using camtest::camera_result;
using camtest::camera_run;
using camtest::log_lines;

namespace {

// Lines every boot shows, in this order (other lines may stand between them).
const std::vector<std::string> BANNER_ORDER = {
    "Branch: HEAD",
    "Memory Usage:",
    "total memory: 0x08000000",
    "cache id trademark: 0x41",
    "cache id architecture: 0x6",
    "cache type: write back",
    "separate i-cache and d-cache",
    "cache type d-cache line size: 32 byte",
    "cache type i-cache line size: 32 byte",
};

// Index of the first line at or after `from` that starts with prefix, or npos.
size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

void expect_banner_in_order(const camera_result& r, const std::string& what)
{
    const auto lines = log_lines(r.log);
    size_t at = 0;
    for (const auto& want : BANNER_ORDER) {
        size_t i = find_line(lines, want, at);
        ASSERT_NE(i, std::string::npos) << what << ": missing or out of order: \"" << want << "\"\n"
                                        << r.log << r.stderr_text;
        at = i + 1;
    }
    size_t built = find_line(lines, "Branch: HEAD", 0);
    ASSERT_LT(built + 1, lines.size());
    EXPECT_EQ(lines[built + 1].rfind("Built: ", 0), 0u) << what;
}

// The lines in which main_task says a closed gate held a start step back.
std::vector<std::string> skipped_lines(const camera_result& r)
{
    std::vector<std::string> out;
    for (const std::string& line : log_lines(r.log))
        if (line.rfind("main_task: ", 0) == 0 && line.find(" skipped (") != std::string::npos)
            out.push_back(line);
    return out;
}

const std::string SKIP_UI = "main_task: user interface skipped (ui=disable)";
const std::string SKIP_IAV = "main_task: dsp interface skipped (iav=disable)";
const std::string SKIP_MW_IAV = "main_task: middleware registry skipped (iav=disable)";
const std::string SKIP_APP_IAV = "main_task: host control skipped (iav=disable)";

struct boot_case {
    const char* name;
    std::string cmdline;
    std::vector<std::string> skipped; // what the firmware must report held back
};

const boot_case BOOT_CASES[] = {
    {"no command line", "", {}},
    {"iav disabled", "iav=disable", {SKIP_IAV, SKIP_MW_IAV, SKIP_APP_IAV}},
    {"ui disabled", "ui=disable", {SKIP_UI}},
    {"unknown words", "hello world=1,2 =x ,,, usb=on", {}},
    {"every gate closed",
     "test=disable ui=disable usb=disable audio=disable iav=disable mw=disable app=disable tavsh=disable",
     {"main_task: test commands skipped (test=disable)", SKIP_UI, "main_task: usb skipped (usb=disable)",
      "main_task: audio tasks skipped (audio=disable)", SKIP_IAV,
      "main_task: middleware registry skipped (mw=disable)", "main_task: host control skipped (app=disable)",
      "main_task: shell skipped (tavsh=disable)"}},
    // Malformed command lines are dropped whole: the camera boots with no parameters, so the gate
    // words they carry close nothing.
    {"over-long command line", "ui=disable " + std::string(1024, 'a'), {}},
    {"non-printable command line", std::string("ui=disable\tiav=disable"), {}},
};

TEST(BootScenario, BannerAndDeterminismForEachCommandLine)
{
    for (const auto& c : BOOT_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--for", "3"};
        if (!c.cmdline.empty())
            args.insert(args.end(), {"--cmdline", c.cmdline});
        const camera_result first = camera_run(args);
        ASSERT_EQ(first.status, 0) << first.stderr_text << first.log;
        expect_banner_in_order(first, c.name);
        EXPECT_EQ(skipped_lines(first), c.skipped) << first.log;

        const camera_result second = camera_run(args);
        ASSERT_EQ(second.status, 0) << second.stderr_text;
        EXPECT_EQ(first.log, second.log) << "two runs of the same boot differ";
    }
}

TEST(BootScenario, GatesChangeOnlyTheStepsBehindThem)
{
    // The gated boot reports the steps it held back, and apart from those lines its log is the
    // plain boot's, line for line. Both are the machine's direct start (--cmdline implies it), so
    // the command line is all that differs.
    const camera_result plain = camera_run({"--for", "3", "--direct"});
    // (Gates of steps that print nothing of their own when they run: the user interface step
    // starts the board's keys, which log.)
    const camera_result gated = camera_run({"--for", "3", "--cmdline", "iav=disable audio=disable"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(gated.status, 0);
    EXPECT_EQ(skipped_lines(plain), std::vector<std::string>{});
    EXPECT_EQ(skipped_lines(gated), (std::vector<std::string>{"main_task: audio tasks skipped (audio=disable)",
                                                              SKIP_IAV, SKIP_MW_IAV, SKIP_APP_IAV}));
    std::vector<std::string> rest;
    for (const std::string& line : log_lines(gated.log))
        if (line.find(" skipped (") == std::string::npos)
            rest.push_back(line);
    // The DSP interface's step does print: its memory layout, its wait for the microcode and
    // the boot it starts (the microcode's version between two rules, the boot's start and end,
    // the chip, the CAVLC encode task it creates); so does the middleware registry behind the same
    // gate (the format module's cache, the image pipeline's statistics FIFO, the YUV image module
    // attaching its signal monitor, the transport-stream muxer finding the shared record the AVCHD muxer
    // set up, the recorder module's start, its transition and mux-manager tasks, the player's tasks and its video, photo, sound and thumbnail pipes). Those lines go with the gate, and the audio step's (the
    // codec chip's set-up and the audio service's heaps) with the audio gate.
    std::vector<std::string> plain_rest;
    const auto dsp_step_line = [](const std::string& line) {
        for (const char* start : {"DRAM_DSP_BASE", "wait_load_ucode_done", "del UCLD task", "iav:", " **** BOOT ",
                                  "u_code version", "=====", "DSP boot done", "*** Chip ID",
                                  "Initialize cavlc task", "CAVLC Boot", "Format cache", "tlv320aic",
                                  "[TLV320", "TLV320AIC31 ", "IIS flag", "Global audio", "audio tasks init done",
                                  "bits buffer addr", "desc buffer is zero or negative", "TAVO_YUVMON:",
                                  "Recoder module init OK", "Recorder Mux Manager ready",
                                  "State transition manager ready", "register illegal video signal id",
                                  "Player ", "Playback video manager ready", "Playback photo manager ready",
                                  "Playback sound manager ready", "Playback thumb manager ready",
                                  "DeMux manager ready", "TAVO tsmux was inited before"})
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    };
    // The application starts behind the same gate (host control): from its first line on, the
    // plain log is the application's, apart from the microcode loader finishing beside it. The
    // loader's finishing time depends on what runs beside it, so its number is not compared.
    const auto loader_done = [](const std::string& line) {
        return line.rfind("**** UCODE DONE", 0) == 0 || line.rfind("**** AORC DONE", 0) == 0;
    };
    const auto loader_line = [&](const std::string& line) {
        return loader_done(line) || (line.rfind("Load ", 0) == 0 && line.find(" ucode to ") != std::string::npos);
    };
    const auto without_time = [&](const std::string& line) {
        return loader_done(line) ? line.substr(0, line.find_first_of("0123456789")) : line;
    };
    bool application = false;
    for (const std::string& line : log_lines(plain.log)) {
        application = application || line == "Host control manager ready";
        if (!dsp_step_line(line) && (!application || loader_line(line)))
            plain_rest.push_back(without_time(line));
    }
    for (std::string& line : rest)
        line = without_time(line);
    while (!rest.empty() && rest.back().empty())
        rest.pop_back();
    while (!plain_rest.empty() && plain_rest.back().empty())
        plain_rest.pop_back();
    EXPECT_EQ(rest, plain_rest);
}

TEST(BootScenario, RunsForTheSimulatedTimeAsked)
{
    // Ten simulated minutes of an idle camera finish (without the DSP the application stays
    // behind its gate and nothing records).
    const camera_result r = camera_run({"--for", "600", "--cmdline", "iav=disable"});
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    expect_banner_in_order(r, "ten minutes");

    // Paced to the wall clock, the run cannot end before the simulated time asked has passed.
    const auto t0 = std::chrono::steady_clock::now();
    const camera_result paced = camera_run({"--realtime", "--for", "1.5"});
    const auto wall = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(paced.status, 0) << paced.stderr_text;
    EXPECT_GE(wall, std::chrono::milliseconds(1400)) << "the run ended before 1.5 s had passed";
}

TEST(BootScenario, BadOptionIsRefusedWithUsage)
{
    const camera_result r = camera_run({"--no-such-option"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.stderr_text.find("dashcam"), std::string::npos);
}

} // namespace
