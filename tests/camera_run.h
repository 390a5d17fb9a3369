// Runs the camera as a user would: `dashcam` with its options, its core log captured in a file.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace camtest {

struct camera_result {
    int status = -1;       // exit status; -1 when it did not exit normally
    std::string log;       // the mirrored core log
    std::string stderr_text;
    std::string console;   // what the camera wrote to its console
};

// The scene (`--scene`) of a run that reads nothing off the picture (the shell, the drives, the
// boot chain): the test chart stands still in front of the lens, so the camera develops and
// measures it once instead of a moving road thirty times a second, and the run costs a third.
inline constexpr const char* STILL_SCENE = "chart";

// The camera's executable the runs start.
std::string camera_exe();

// Runs dashcam --fast --console file:<tmp> --log file:<tmp> --run-dir <tmp> plus args and waits
// for it to exit. The run ends by simulated time (--for) or by the camera's own stop, never by the
// host's clock, so a slow or busy host cannot fail it; a camera that hangs is ended with the test
// program that ctest's time-out ends.
camera_result camera_run(const std::vector<std::string>& args);
// The same on a run folder the caller keeps: the camera stopped and started again on it.
camera_result camera_run_in(const std::string& run_dir, const std::vector<std::string>& args);

// A signal for the running camera, sent once its core log, its stderr or its console shows a line holding
// `after` (so that what the camera has done by then, not the host's speed, decides when).
struct camera_signal {
    std::string after;
    int signal = 0;
};
// The same run, the signals sent to `dashcam` in their order as their lines appear.
camera_result camera_run_signalled(const std::string& run_dir, const std::vector<std::string>& args,
                                   const std::vector<camera_signal>& signals);

// What a shell command (a tool a user would check the card or a snapshot with) printed on its
// standard output; empty when it could not run.
std::string shell_output(const std::string& cmd);
// The log split into lines (CR LF or LF).
std::vector<std::string> log_lines(const std::string& log);

// Lines of the log in their order, each found after the one before.
testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines);

// The numbers a log line of the form "<text> = <n>" or "<text> --- <n>" gave, in order: the first
// group of the pattern on each line that matches it.
std::vector<long> log_numbers(const std::string& log, const std::string& pattern);

} // namespace camtest
