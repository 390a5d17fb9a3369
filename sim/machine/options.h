// The command line of `dashcam`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/machine/clock.h"
#include "sim/world/console.h"

namespace sim {

// Where the mirror of the firmware's core log goes.
struct log_spec {
    enum class kind { stderr_stream, file, none };
    kind type = kind::stderr_stream;
    std::string path; // file
};

// The TFTP server's address on the camera's LAN unless --tftp-server says otherwise: 192.168.1.2.
inline constexpr uint32_t OPTIONS_TFTP_SERVER_DEFAULT = 0xc0a80102;

// The most host threads --dsp-threads gives the video DSP's model.
inline constexpr int OPTIONS_DSP_THREADS_MAX = 8;

// The cores this process may run on (its CPU affinity, so `taskset` counts); 0 when unknown.
unsigned options_host_cores();

// --dsp-threads when it is not given: one a core, 1 to OPTIONS_DSP_THREADS_MAX (1 when the number
// of cores is unknown).
constexpr int options_default_dsp_threads(unsigned cores)
{
    return cores == 0 ? 1 : cores > unsigned(OPTIONS_DSP_THREADS_MAX) ? OPTIONS_DSP_THREADS_MAX : int(cores);
}

struct dashcam_options {
    enum class pacing { automatic, realtime, fast };

    std::string run_dir = "run";
    std::optional<sim_time> run_for; // --for, in simulated time
    pacing pace = pacing::automatic;
    console_spec console;
    std::string cmdline;
    bool cmdline_given = false; // --cmdline: the line replaces the flash's default whole
    log_spec log;
    std::string card;   // --card: the SD card image
    uint64_t card_bytes = uint64_t(8) << 30; // --card-size: size of a card image created anew
    // --dsp-threads: host threads the video DSP's model develops, measures and codes a picture on
    // (host CPU only: simulated time does not see it). By default one for each core this process
    // may run on, so that a camera paced to the wall clock keeps up with it.
    int dsp_threads = options_default_dsp_threads(options_host_cores());
    std::string script; // --script: the world's scenario
    std::string hostlink; // --hostlink: the debug channel's Unix socket
    std::string usb_host; // --usb-host: the built-in USB host's Unix socket, for PC tools
    int usb_redir = -1;   // --usb-redir: the loopback port QEMU's usb-redir connects to (-1: none)
    std::string scene;    // --scene: a video file in front of the lens (empty: the road)
    // --lens-falloff: the light the lens lets through to the picture's corners against its centre
    // (1.0: none lost).
    double lens_corner = 1.0;
    std::string screen_video; // --screen-video: where the screen is recorded (empty: nowhere)
    std::string speaker;      // --speaker: where what the speaker plays is recorded as WAV (empty: nowhere)
    // --tftp: the folder a TFTP server on the camera's LAN serves to the bootloader (empty: nothing
    // is plugged into the Ethernet socket).
    std::string tftp_dir;
    // --tftp-server: that server's address on the LAN, a.b.c.d as 0xaabbccdd.
    uint32_t tftp_server = OPTIONS_TFTP_SERVER_DEFAULT;
    // Start the firmware directly, the machine standing in for the boot chain (also implied by
    // --cmdline, which that hand-over carries).
    bool direct = false;
    // --resources plain: a flash the factory writes gets the resource drive without the full-screen
    // pictures (start-up, power-off, mode menu: a start and a power-off three seconds shorter, for
    // scenarios that do not look at them); full (the default) is the build's own.
    bool plain_resources = false;
    bool help = false;
};

// The exit status of a run that could not be set up (a run folder that is a file, a log or
// console file that cannot be written): nothing ran.
inline constexpr int OPTIONS_EXIT_SETUP = 1;
// The exit status of bad options.
inline constexpr int OPTIONS_EXIT_USAGE = 2;
// The longest --for, in seconds (about 31 years of simulated time).
inline constexpr double OPTIONS_FOR_MAX_SECONDS = 1e9;
// Longest boot command line the launcher hands over (the firmware takes up to 1023 characters
// and drops a longer one itself).
inline constexpr size_t OPTIONS_CMDLINE_MAX = 65535;

// The boot command line the direct hand-over carries: --cmdline's, else the line a freshly
// programmed flash hands over through the boot chain.
std::string options_boot_cmdline(const dashcam_options& opt);

// Parses args (without the program name). Returns 0, or OPTIONS_EXIT_USAGE with a message in
// error. "--name value" and "--name=value" are both accepted; a value that starts with "--" is
// taken only in the second form, so an option missing its value never swallows the next option.
int parse_options(std::span<const char* const> args, dashcam_options& out, std::string& error);

// Parses a number of seconds ("10", "0.25", at most OPTIONS_FOR_MAX_SECONDS) into simulated
// time; false when it is not one.
bool parse_seconds(const std::string& text, sim_time& out);

// Parses a dotted IPv4 address "a.b.c.d" into 0xaabbccdd; false when it is not one.
bool options_parse_ipv4(const std::string& text, uint32_t& out);

// Whether to pace to the wall clock: automatic means realtime when stdout is a terminal.
bool options_realtime(dashcam_options::pacing pace, bool stdout_is_tty);

// The --help text.
const char* options_usage();

} // namespace sim
