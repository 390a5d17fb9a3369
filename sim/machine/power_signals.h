// SIGINT and SIGTERM are the user's hand on the camera: the first presses POWER the way the
// scenario's `power off` does (the camera closes its clip and switches itself off, and dashcam
// exits 0), the second cuts the power (nothing more reaches the card or the flash; dashcam exits
// 128 + the signal, as a program that signal ended). A third ends the launcher at once.
//
// A handler only writes the signal's number into a pipe; a host thread beside the running machine
// sees the pipe ready and posts the reading of it to the machine, which acts. A byte a stopping
// machine never took stays in the pipe for the program that follows (the boot chain's next stage,
// the next power-on after a reset).
//
// The boot chain's launcher takes the signals itself: it writes the pipe whose read end its chain
// inherits, and its programs ignore both signals, so one Ctrl-C sent to the whole process group
// counts once. A directly started camera has its own handlers and pipe, installed by each program
// (an exec resets them; the signals stay blocked over it).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sim {

// "FD,ACTED": the read end of the launcher's pipe (-1: the program takes the signals itself) and
// the signals the run has acted on so far.
inline constexpr const char* POWER_SIGNALS_ENV = "DASHCAM_POWER_SIGNALS";

// The launcher: its handlers and the pipe. False with error when the pipe cannot be made.
bool power_signals_launcher_start(std::string& error);
// The launcher before each power-on: tells the chain how many signals the run has acted on (those
// the launcher took, less what still waits in the pipe).
void power_signals_launcher_export();
// The launcher's child, before its first program: both signals ignored, the write end closed.
void power_signals_child();
// Blocks SIGINT and SIGTERM over an exec (the new program's watch unblocks them), or unblocks
// them again after an exec that failed.
void power_signals_hold(bool hold);

// One program's watch while its machine runs (a direct start, the bootloader, the firmware).
class power_signal_watch {
public:
    power_signal_watch() = default;
    ~power_signal_watch() { stop(); }
    power_signal_watch(const power_signal_watch&) = delete;
    power_signal_watch& operator=(const power_signal_watch&) = delete;

    // Call with the board current and the clock reset: a power-off asked of an earlier program of
    // the run, whose key press went with it, is pressed again. False with error when it cannot
    // watch (the signals then end the process as they did before).
    bool start(std::string& error);
    // Before the board goes: the thread ends, the handlers go back, and the environment says what
    // the run acted on for a program that follows.
    void stop();

private:
    void watch();
    void take(); // machine context

    int read_fd_ = -1;
    int own_fds_[2] = {-1, -1};
    int stop_fds_[2] = {-1, -1};
    bool own_handlers_ = false;
    bool ignoring_ = false;
    std::atomic<int> acted_{0};
    std::atomic<bool> taken_{true};
    std::thread thread_;
};

} // namespace sim
