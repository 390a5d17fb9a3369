/*
 * Turns the argument list of `dashcam` into a dashcam_options and answers what follows from it:
 * whether to pace to the wall clock, which boot line to hand over and what the help says.
 * parse_options walks the arguments once, gives the harder values to small parsers that return
 * false on bad text, and fills a private copy that reaches the caller only when the whole line was
 * accepted. The first bad argument ends the walk with a message and OPTIONS_EXIT_USAGE. The
 * remaining helpers work on finished options, and the help takes the set-up, usage and machine
 * statuses from shared constants.
 */
#include "sim/machine/options.h"

#include <sched.h>

#include "sim/board/sd_image.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "sim/machine/machine.h"
#include "sim/machine/run_card.h"
#include "src/fio/fwfmt/fw_format.h"

namespace sim {
namespace {

// Matches the two fixed words first, then the file: prefix. A refused text leaves out as it was
// and sets error; an accepted one replaces both the kind and the path, so no path survives from an
// earlier --log.
bool parse_log(const std::string& text, log_spec& out, std::string& error)
{
    if (text == "stderr") {
        out = {log_spec::kind::stderr_stream, {}};
    } else if (text == "none") {
        out = {log_spec::kind::none, {}};
    } else if (text.starts_with("file:") && text.size() > 5) {
        // The prefix is 5 characters long, so "file:/tmp/log.txt" leaves "/tmp/log.txt". The size
        // test above sends a bare "file:" to the error branch instead of storing an empty path.
        out = {log_spec::kind::file, text.substr(5)};
    } else {
        error = "bad --log '" + text + "' (stderr, file:PATH or none)";
        return false;
    }
    return true;
}

} // namespace

unsigned options_host_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's own mask. The call can fail, for instance when the
    // kernel's mask is larger than cpu_set_t, and then the library's count is used.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(CPU_COUNT(&set));
    // May be 0 when the count is not known; options_default_dsp_threads turns that into one
    // thread.
    return std::thread::hardware_concurrency();
}

// Filters the characters, lets strtod do the conversion and then checks that it used up the whole
// text. out is written only on success.
bool parse_seconds(const std::string& text, sim_time& out)
{
    // strtod alone would also take signs, leading blanks, exponents, hex, "inf" and "nan".
    // Allowing digits and dots only refuses "-1" and "1e99" before it sees them.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    // strtod reports a number out of range through errno and does not clear it on success, so a
    // value left by an earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The end test catches what the character filter lets through: "1.2.3" stops at the second
    // dot, and "." converts nothing. The upper limit is inclusive and also keeps the product below
    // within a 64-bit integer.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 ||
        v > OPTIONS_FOR_MAX_SECONDS)
        return false;
    // Rounds to the nearest tick, since a decimal fraction is seldom exact in binary and cutting
    // off could lose one: "0.000000001" becomes 1.
    out = sim_time(std::llround(v * double(SEC)));
    return true;
}

// Reads four decimal parts from left to right with i as the only cursor, and sets out only when
// the text ends right after the fourth.
bool options_parse_ipv4(const std::string& text, uint32_t& out)
{
    uint32_t v = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        uint32_t n = 0;
        size_t digits = 0;
        // Reads up to four digits although three are allowed: the fourth is what lets the check
        // below refuse "0001". The bound also keeps n at 9999 or less, so it cannot overflow.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4; ++i, ++digits)
            n = n * 10 + uint32_t(text[i] - '0');
        // No digits means an empty part, as in "1..2.3" or a text that ends after a dot.
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        v = v << 8 | n;
    }
    if (i != text.size())
        return false;
    out = v;
    return true;
}

// Handles the arguments in order, so a repeated option overwrites its earlier value. Each branch
// first calls flag or take_value, which settle whether a value belongs to the option, and only
// then checks and stores it.
int parse_options(std::span<const char* const> args, dashcam_options& out, std::string& error)
{
    // Starts from the defaults, not from what out holds, so nothing carries over from an earlier
    // parse and a failure leaves out untouched.
    dashcam_options opt;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (!arg.starts_with("--")) {
            error = "unexpected argument '" + arg + "'";
            return OPTIONS_EXIT_USAGE;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so "--cmdline=iav=disable" gives the value "iav=disable".
        // "--cmdline=" gives an empty value that still counts as given, which is why inline_value
        // is an optional and not a plain string.
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // For options without a value: refuses "--fast=yes" instead of ignoring the "yes".
        auto flag = [&]() {
            if (inline_value) {
                error = "option " + name + " takes no value";
                return false;
            }
            return true;
        };
        std::string value;
        // Fills value from the inline part or from the next argument. It captures i by reference,
        // so it must be called once at most for an option.
        auto take_value = [&]() {
            if (inline_value) {
                value = *inline_value;
                return true;
            }
            // Only a double dash marks the next argument as an option. In "--for -1" the "-1" is
            // taken as the value and left to parse_seconds to refuse.
            if (i + 1 >= args.size() || std::string_view(args[i + 1]).starts_with("--")) {
                error = "option " + name + " needs a value";
                if (i + 1 < args.size())
                    error += " (got the option '" + std::string(args[i + 1]) + "'; write " + name +
                             "=VALUE for a value that starts with --)";
                return false;
            }
            // Moves i onto the value; the loop's own increment then steps past it, so it is not
            // read as an argument of its own.
            value = args[++i];
            return true;
        };

        if (name == "--help") {
            if (!flag())
                return OPTIONS_EXIT_USAGE;
            // Only noted here. Parsing goes on, so a bad argument after --help still fails the
            // whole line.
            opt.help = true;
        } else if (name == "--direct") {
            if (!flag())
                return OPTIONS_EXIT_USAGE;
            opt.direct = true;
        } else if (name == "--realtime" || name == "--fast") {
            if (!flag())
                return OPTIONS_EXIT_USAGE;
            // Both names write the same field, so the last one given wins.
            opt.pace = name == "--realtime" ? dashcam_options::pacing::realtime
                                            : dashcam_options::pacing::fast;
        } else if (name == "--run-dir") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            if (value.empty()) {
                error = "--run-dir needs a folder name";
                return OPTIONS_EXIT_USAGE;
            }
            opt.run_dir = value;
        } else if (name == "--for") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            sim_time t;
            if (!parse_seconds(value, t)) {
                char limit[64];
                std::snprintf(limit, sizeof limit, "%.0f", OPTIONS_FOR_MAX_SECONDS);
                error = "bad --for '" + value + "' (seconds of simulated time, e.g. 10 or 0.5, at most " +
                        limit + ")";
                return OPTIONS_EXIT_USAGE;
            }
            opt.run_for = t;
        } else if (name == "--console") {
            // The order matters: value is filled by take_value before console_parse reads it, and
            // whichever of the two fails has stopped the line.
            if (!take_value() || !console_parse(value, opt.console, error))
                return OPTIONS_EXIT_USAGE;
        } else if (name == "--cmdline") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            // The limit itself is allowed: 65535 characters pass and 65536 are refused.
            if (value.size() > OPTIONS_CMDLINE_MAX) {
                error = "--cmdline is longer than " + std::to_string(OPTIONS_CMDLINE_MAX) + " characters";
                return OPTIONS_EXIT_USAGE;
            }
            opt.cmdline = value;
            // Kept apart from the text because an empty line is a valid choice;
            // options_boot_cmdline looks at this flag, not at whether cmdline is empty.
            opt.cmdline_given = true;
            opt.direct = true;
        } else if (name == "--log") {
            if (!take_value() || !parse_log(value, opt.log, error))
                return OPTIONS_EXIT_USAGE;
        } else if (name == "--card" || name == "--script" || name == "--hostlink" || name == "--scene" ||
                   name == "--usb-host" ||
                   name == "--screen-video" || name == "--speaker") {
            // These options share the rule that the name must not be empty, and the conditional
            // below picks the field to assign. Its last arm is hostlink without a test of the
            // name, so an option added to the condition above needs an arm of its own or its value
            // lands there. No file is opened here.
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            if (value.empty()) {
                error = name + " needs a file name";
                return OPTIONS_EXIT_USAGE;
            }
            (name == "--card"     ? opt.card
             : name == "--script" ? opt.script
             : name == "--scene"  ? opt.scene
             : name == "--screen-video" ? opt.screen_video
             : name == "--speaker" ? opt.speaker
             : name == "--usb-host" ? opt.usb_host
                                  : opt.hostlink) = value;
        } else if (name == "--usb-redir") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // *end is non-zero when text is left over, as in "40x". The range is checked while the
            // number is still a long, so a huge value is refused before the cast to int could
            // change it.
            if (value.empty() || *end || port < 1 || port > 65535) {
                error = "bad --usb-redir '" + value + "' (a TCP port, 1 to 65535)";
                return OPTIONS_EXIT_USAGE;
            }
            opt.usb_redir = int(port);
        } else if (name == "--tftp") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            if (value.empty()) {
                error = "--tftp needs a folder name";
                return OPTIONS_EXIT_USAGE;
            }
            opt.tftp_dir = value;
        } else if (name == "--tftp-server") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            uint32_t ip = 0;
            // The camera's own broadcast and a zero address are no host a server can stand for.
            if (!options_parse_ipv4(value, ip) || ip == 0 || ip == 0xffffffff) {
                error = "bad --tftp-server '" + value + "' (an IPv4 address such as 192.168.1.2)";
                return OPTIONS_EXIT_USAGE;
            }
            opt.tftp_server = ip;
        } else if (name == "--dsp-threads") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            // Compares a single character, so "12" and "-1" fail on length alone and '9' fails
            // against '8'. This works only while OPTIONS_DSP_THREADS_MAX is a single digit.
            const bool digits = value.size() == 1 && value[0] >= '1' && value[0] <= '0' + OPTIONS_DSP_THREADS_MAX;
            if (!digits) {
                error = "bad --dsp-threads '" + value + "' (1 to " + std::to_string(OPTIONS_DSP_THREADS_MAX) + ")";
                return OPTIONS_EXIT_USAGE;
            }
            opt.dsp_threads = value[0] - '0';
        } else if (name == "--lens-falloff") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // The range is written as a negated "inside" test because strtod accepts "nan", and a
            // NaN fails both comparisons; testing for "outside" would let it through.
            if (value.empty() || *end || !(v >= 0.1 && v <= 1.0)) {
                error = "bad --lens-falloff '" + value + "' (the corners' share of the light, 0.1 to 1)";
                return OPTIONS_EXIT_USAGE;
            }
            opt.lens_corner = v;
        } else if (name == "--resources") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            if (value != "full" && value != "plain") {
                error = "bad --resources '" + value + "' (full or plain)";
                return OPTIONS_EXIT_USAGE;
            }
            opt.plain_resources = value == "plain";
        } else if (name == "--card-size") {
            if (!take_value())
                return OPTIONS_EXIT_USAGE;
            if (!sd_parse_size(value, opt.card_bytes)) {
                error = "bad --card-size '" + value + "' (bytes, or with K, M, G, T: e.g. 512M, 8G)";
                return OPTIONS_EXIT_USAGE;
            }
            // A card the camera cannot use is refused here, not met later as a run without a
            // card (or a card of a few sectors that nothing can format).
            if (opt.card_bytes < RUN_CARD_MIN_BYTES || opt.card_bytes > RUN_CARD_MAX_BYTES) {
                error = "--card-size " + value + ": the camera takes cards of " +
                        std::to_string(RUN_CARD_MIN_BYTES >> 20) + " MiB to 2 TiB";
                return OPTIONS_EXIT_USAGE;
            }
        } else {
            error = "unknown option '" + name + "'";
            return OPTIONS_EXIT_USAGE;
        }
    }
    // The only write to out, reached when all arguments were accepted.
    out = std::move(opt);
    return 0;
}

// An explicit choice wins over the terminal; only automatic leaves the switch and looks at stdout.
bool options_realtime(dashcam_options::pacing pace, bool stdout_is_tty)
{
    switch (pace) {
    case dashcam_options::pacing::realtime: return true;
    case dashcam_options::pacing::fast: return false;
    case dashcam_options::pacing::automatic: break;
    }
    return stdout_is_tty;
}

// An empty line given with --cmdline= is handed over as empty and does not fall back to the
// default.
std::string options_boot_cmdline(const dashcam_options& opt)
{
    return opt.cmdline_given ? opt.cmdline : std::string(fwfmt::PTB_DEFAULT_CMDLINE);
}

const char* options_usage()
{
    // Built on the first call and kept in a static, so the returned pointer stays valid after the
    // function returns and later calls give the same text.
    static const std::string text = [] {
        std::string t = "Usage: dashcam [OPTION]...\n"
                        "Runs the dash camera on a simulated machine.\n"
                        "\n"
                        "  --run-dir DIR        the camera's running state (default run/, created)\n"
                        "  --for SECONDS        stop after that much simulated time and exit 0 (at most 1e9)\n"
                        "  --realtime           pace simulated time to the wall clock\n"
                        "  --fast               run as fast as the host allows\n"
                        "                       (default: realtime when stdout is a terminal, else fast)\n"
                        "  --console KIND       stdio (default), pty, tcp:PORT or file:PATH\n"
                        "  --cmdline \"WORDS\"    the boot command line, replacing the flash's default\n"
                        "                       whole (implies --direct; without it the direct start\n"
                        "                       hands over that default too)\n"
                        "  --direct             start the firmware directly instead of booting the\n"
                        "                       chain (boot ROM, bootstrap, bootloader) from the NAND image\n"
                        "  --log WHERE          the firmware's core log: stderr (default), file:PATH or none\n"
                        "  --card FILE          the SD card image (a missing file is created blank; default:\n"
                        "                       the run folder's sd.img, made at first as a FAT card)\n"
                        "  --card-size SIZE     size of a card image created anew (default 8G; 8M to 2T)\n"
                        "  --dsp-threads N      host threads of the video DSP's picture work (1 to 8, default\n"
                        "                       one a core this process may run on, at most 8); simulated\n"
                        "                       time does not see them\n"
                        "  --script FILE        the world's scenario: one timed action a line (see README)\n"
                        "  --scene FILE         a video file in front of the lens, played in a loop\n"
                        "                       (default: the generated road, its light following the day)\n"
                        "  --lens-falloff F     the lens lets F of the light through to the picture's corners\n"
                        "                       (cos^4 falloff; 0.1 to 1, default 1: none lost)\n"
                        "  --resources full|plain  the resource drive a new flash gets: the build's own, or\n"
                        "                       without the full-screen pictures (default full)\n"
                        "  --screen-video FILE  record the screen (the video output) as a YUV4MPEG2 video\n"
                        "  --speaker FILE       record what the speaker plays as a WAV file\n"
                        "  --tftp DIR           a TFTP server on the camera's LAN serving DIR to the bootloader\n"
                        "                       (in.tftpd of tftpd-hpa on a loopback port, run by dashcam)\n"
                        "  --tftp-server ADDR   that server's address on the LAN (default 192.168.1.2)\n"
                        "  --hostlink PATH      the debug channel on a Unix socket (mode 0600) for a host\n"
                        "                       agent such as tools/hostlink; without it nothing listens\n"
                        "  --usb-host PATH      plug the built-in USB host into the camera and serve it on a\n"
                        "                       Unix socket (mode 0600) for PC tools such as tools/usbdl\n"
                        "  --usb-redir PORT     plug a PC running in QEMU into the camera's USB socket: serve\n"
                        "                       127.0.0.1:PORT to QEMU's usb-redir device; the camera waits for\n"
                        "                       QEMU (120 s at most) and keeps to the wall clock while attached\n"
                        "  --help               this text\n"
                        "\n"
                        "On a terminal console, Ctrl-A x powers off (POWER held until the camera\n"
                        "switches itself off, at most 12 s), Ctrl-A c opens the monitor,\n"
                        "Ctrl-A Ctrl-A sends Ctrl-A. SIGTERM or SIGINT does what Ctrl-A x does;\n"
                        "a second one cuts the power, a third ends dashcam at once.\n"
                        "\n"
                        "Exit statuses:\n";
        char line[256];
        // The rows share one format, with the status padded to three columns: 2 is printed as "2"
        // and two blanks, so the meanings line up. The tests look for rows in exactly this shape.
        // snprintf cuts a row that does not fit into line.
        std::snprintf(line, sizeof line, "  %-3d  after a power-off or --for\n", 0);
        t += line;
        std::snprintf(line, sizeof line, "  %-3d  the run could not be set up: a run folder that is a file, a log\n"
                                         "       or console file that cannot be written (nothing ran)\n",
                      OPTIONS_EXIT_SETUP);
        t += line;
        std::snprintf(line, sizeof line, "  %-3d  bad options (nothing ran)\n", OPTIONS_EXIT_USAGE);
        t += line;
        // Taken from the table, so a machine status added there appears in the help without a
        // change here.
        for (const machine_exit_meaning& m : MACHINE_EXIT_MEANINGS) {
            std::snprintf(line, sizeof line, "  %-3d  %s\n", m.status, m.meaning);
            t += line;
        }
        t += "  128+N the power cut by a second signal N (130 SIGINT, 143 SIGTERM)\n";
        t += "  other values: the status the firmware halted the processor with\n";
        return t;
    }();
    return text.c_str();
}

} // namespace sim
