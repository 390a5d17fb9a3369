// dashcam: the camera on its simulated machine.
//
// By default the camera boots as the board does: power-on into the chip's boot ROM, which loads
// the bootstrap from NAND block 0; the bootstrap loads the bootloader, which loads and enters the
// main firmware. Each entry into a loaded image is an exec of the executable the loader placed in
// DRAM, so the chain runs in a child process; when the camera resets its chip, the launcher
// powers it on again. A run folder without a NAND image is first written by the flash programmer.
//
// --direct (or --cmdline) keeps the machine's own hand-over: a fresh machine, the tag list with
// the command line in DRAM, then the firmware's reset entry in this process; an image the
// firmware then jumps to is entered by exec like a stage of the chain.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/cpu/cpu.h"
#include "sim/machine/boot_tags.h"
#include "sim/machine/chain.h"
#include "sim/machine/clock.h"
#include "sim/machine/console_relay.h"
#include "sim/machine/machine.h"
#include "sim/machine/options.h"
#include "sim/world/world_actions.h"
#include "sim/machine/power_signals.h"
#include "sim/machine/session.h"
#include "sim/machine/tftp_server.h"
#include "sim/soc/boot_rom.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "sim/world/console.h"

// A launcher built without the firmware's plain variant (the test launcher) has only the one.
#ifndef DASHCAM_PLAIN_FIRMWARE_FILE
#define DASHCAM_PLAIN_FIRMWARE_FILE DASHCAM_FIRMWARE_FILE
#endif
#include "sim/world/scenario.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "src/bld/bld.h"
#include "src/bld/bld_bootstrap.h"

namespace {

namespace fs = std::filesystem;

// Resets in a row after which the launcher gives up powering the camera on again.
constexpr int CHAIN_MAX_RESTARTS = 64;

fs::path program_dir()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(".") : self.parent_path();
}

// The factory step: the flash programmer writes the NAND image from this tree's partition images.
// Its console goes where the camera's will.
// The firmware file a new flash is programmed from: the build's, or its variant whose resource
// drive lacks the start-up and power-off pictures.
const char* firmware_file(const sim::dashcam_options& opt)
{
    return opt.plain_resources ? DASHCAM_PLAIN_FIRMWARE_FILE : DASHCAM_FIRMWARE_FILE;
}

int run_programmer(const sim::dashcam_options& opt, const fs::path& nand, bool blank)
{
    const std::string prog = (program_dir() / "flashprog").string();
    if (blank)
        std::fprintf(stderr, "dashcam: no NAND image in %s: the flash programmer writes one\n", opt.run_dir.c_str());
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (opt.console.type == sim::console_spec::kind::file) {
            const int fd = ::open(opt.console.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0)
                dup2(fd, STDOUT_FILENO);
        } else if (const char* pty = std::getenv(sim::CHAIN_PTY_ENV)) {
            dup2(std::atoi(pty), STDOUT_FILENO); // the pty's master: what the camera sends
        } else if (opt.console.type != sim::console_spec::kind::stdio) {
            dup2(STDERR_FILENO, STDOUT_FILENO);
        }
        execl(prog.c_str(), "flashprog", "--nand", nand.c_str(), "--firmware", firmware_file(opt),
              static_cast<char*>(nullptr));
        std::fprintf(stderr, "dashcam: cannot run %s: %s\n", prog.c_str(), std::strerror(errno));
        _exit(127);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// The firmware file a run folder's flash was programmed from, as a fingerprint (FNV-1a over its
// bytes); empty when it cannot be read.
std::string firmware_fingerprint(const sim::dashcam_options& opt)
{
    std::FILE* f = std::fopen(firmware_file(opt), "rbe");
    if (!f)
        return {};
    uint64_t h = 0xcbf29ce484222325ull;
    uint64_t n = 0;
    unsigned char buf[65536];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        for (size_t i = 0; i < got; ++i)
            h = (h ^ buf[i]) * 0x100000001b3ull;
        n += got;
    }
    std::fclose(f);
    char text[64];
    std::snprintf(text, sizeof text, "%016llx %llu\n", static_cast<unsigned long long>(h), static_cast<unsigned long long>(n));
    return text;
}

std::string read_text(const fs::path& p)
{
    std::string s;
    if (std::FILE* f = std::fopen(p.c_str(), "rbe")) {
        char buf[256];
        for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
            s.append(buf, got);
        std::fclose(f);
    }
    return s;
}

// A file the chain's programs write on in turn, emptied once as the run starts.
bool start_run_file(const std::string& path, const char* what)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "dashcam: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// One power-on of the chain, in the child: the boot ROM, the bootstrap, then the exec of the
// bootloader it loaded. Returns only when the chain stops before the bootloader.
int power_on(const sim::dashcam_options& opt, char** argv, sim::chain_handover h)
{
    std::string error;
    sim::nand_chip_config cfg;
    cfg.image = (fs::path(opt.run_dir) / sim::NAND_IMAGE_NAME).string();
    cfg.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
    auto nand = sim::nand_chip::open(cfg, error);
    if (!nand) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }
    sim::nand_board_socket().insert(std::move(nand));
    sim::clock_reset();
    auto chip = std::make_unique<sim::soc>();

    std::array<uint8_t, sim::BOOT_ROM_SRAM_SIZE> sram{};
    const sim::boot_rom_result rom = sim::boot_rom_run(chip->rct().straps(), sim::nand_board_socket().chip(), sram);
    std::fprintf(stderr, "%s\n", rom.report.c_str());
    if (!rom.ok)
        return sim::MACHINE_EXIT_DEADLOCK;

    // The bootstrap's second stage, as host code: it has no output of its own, so the machine
    // says what it did.
    int rc = 0;
    uint32_t loaded = 0;
    const int status = sim::machine_run([&] { rc = bst_load_bootloader(&loaded); });
    h.elapsed += sim::clock_now();
    chip.reset();
    sim::nand_board_socket().remove();
    if (status != 0)
        return status;
    if (rc < 0) {
        static const char* const why[] = {"", "not a NAND boot", "no partition table", "no bootloader in the table"};
        std::fprintf(stderr, "bootstrap: %s: the chip loops for ever\n", why[-rc < 4 ? -rc : 0]);
        return sim::MACHINE_EXIT_DEADLOCK;
    }
    std::fprintf(stderr, "bootstrap: bootloader (%u bytes) loaded to 0x%08x\n", loaded, BLD_BASE);
    const std::string why = sim::chain_exec_image(BLD_BASE, loaded, argv, h);
    std::fprintf(stderr, "bootstrap: the bootloader cannot start (%s): the chip stops\n", why.c_str());
    return sim::MACHINE_EXIT_DEADLOCK;
}

int run_chain(const sim::dashcam_options& opt, char** argv)
{
    // A pty console lives as long as the launcher: its path stays the same while the chain's
    // programs come and go (and over resets).
    // A TCP console is relayed by the launcher to such a pty, so a client stays connected too.
    int pty_master = -1, pty_slave = -1;
    sim::console_tcp_relay relay;
    const bool tcp = opt.console.type == sim::console_spec::kind::tcp;
    if (opt.console.type == sim::console_spec::kind::pty || tcp) {
        std::string error;
        if (!sim::console_pty_open(pty_master, pty_slave, !tcp, error) ||
            (tcp && !relay.start(opt.console.port, pty_slave, error))) {
            std::fprintf(stderr, "dashcam: console: %s\n", error.c_str());
            return sim::OPTIONS_EXIT_SETUP;
        }
        setenv(sim::CHAIN_PTY_ENV, (std::to_string(pty_master) + "," + std::to_string(pty_slave)).c_str(), 1);
    }
    // The console file holds the whole run, from the programmer to the firmware; the log file
    // every firmware stage's log, over the resets, each stage writing on behind the ones before.
    if ((opt.console.type == sim::console_spec::kind::file && !start_run_file(opt.console.path, "console: cannot write")) ||
        (opt.log.type == sim::log_spec::kind::file && !start_run_file(opt.log.path, "cannot write the log to")))
        return sim::OPTIONS_EXIT_SETUP;
    // A blank folder gets the factory's programming; so does a flash written from another build's
    // firmware file (its programs would not match this build's machine library). The programmer
    // writes the system partitions only: the drives' data stays.
    const fs::path nand = fs::path(opt.run_dir) / sim::NAND_IMAGE_NAME;
    const fs::path stamp = fs::path(opt.run_dir) / "firmware.stamp";
    const std::string fingerprint = firmware_fingerprint(opt);
    std::error_code ec;
    const bool blank = !fs::exists(nand, ec);
    if (blank || read_text(stamp) != fingerprint) {
        if (!blank)
            std::fprintf(stderr, "dashcam: the flash holds another build's firmware: the flash programmer rewrites it\n");
        const int rc = run_programmer(opt, nand, blank);
        if (rc != 0) {
            std::fprintf(stderr, "dashcam: the flash programmer failed (status %d)\n", rc);
            return sim::OPTIONS_EXIT_SETUP;
        }
        if (std::FILE* f = std::fopen(stamp.c_str(), "we")) {
            std::fputs(fingerprint.c_str(), f);
            std::fclose(f);
        }
    }
    // The run's time and the world go on over resets: the last stage of each power-on reports them.
    // What the scenario put in front of the lens is the run's: a new run starts without it.
    fs::remove(fs::path(opt.run_dir) / sim::SESSION_STAGE_STATE, ec);
    // SIGINT and SIGTERM are taken here, for the whole chain (sim/machine/power_signals.h).
    std::string error;
    if (!sim::power_signals_launcher_start(error))
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
    sim::chain_handover run;
    for (int restarts = 0;; ++restarts) {
        std::fflush(nullptr);
        sim::power_signals_launcher_export();
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "dashcam: cannot start the machine: %s\n", std::strerror(errno));
            return sim::OPTIONS_EXIT_SETUP;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "dashcam: cannot start the machine: %s\n", std::strerror(errno));
            return sim::OPTIONS_EXIT_SETUP;
        }
        if (pid == 0) {
            // The chain's programs end with the launcher, however it ends (the setting survives
            // their execs), giving a terminal console back first; they leave SIGTERM and SIGINT to
            // the launcher.
            prctl(PR_SET_PDEATHSIG, SIGHUP);
            sim::power_signals_child();
            if (getppid() == 1)
                _exit(sim::OPTIONS_EXIT_SETUP);
            ::close(report[0]);
            sim::chain_handover h = run;
            h.report_fd = report[1];
            _exit(power_on(opt, argv, h));
        }
        ::close(report[1]);
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        sim::chain_handover last;
        if (sim::chain_report_read(report[0], last))
            sim::chain_handover_carry(run, last);
        ::close(report[0]);
        if (!WIFEXITED(ws))
            return 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
        const int status = WEXITSTATUS(ws);
        const bool reset = status == sim::MACHINE_EXIT_CHIP_RESET || status == sim::MACHINE_EXIT_WATCHDOG;
        if (!reset || restarts >= CHAIN_MAX_RESTARTS)
            return status;
        std::fprintf(stderr, "dashcam: the chip reset: power-on again\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A standard stream that was closed would hand its number to the machine's first file (the
    // DRAM window, the console) and the chain's programs would take it for the stream.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return sim::OPTIONS_EXIT_SETUP;
    sim::dashcam_options opt;
    std::string error;
    std::vector<const char*> args(argv + 1, argv + argc);
    if (sim::parse_options(args, opt, error) != 0) {
        std::fprintf(stderr, "dashcam: %s\nTry 'dashcam --help'.\n", error.c_str());
        return sim::OPTIONS_EXIT_USAGE;
    }
    if (opt.help) {
        std::fputs(sim::options_usage(), stdout);
        return 0;
    }

    // A console reader that went away must not kill the camera.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    fs::create_directories(opt.run_dir, ec);
    if (!ec && !fs::is_directory(opt.run_dir, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        std::fprintf(stderr, "dashcam: cannot create the run folder %s: %s\n", opt.run_dir.c_str(),
                     ec.message().c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }
    sim::world_set_printer_dir((fs::path(opt.run_dir) / "printer").string());

    // The files the run records into are made before anything starts: one that cannot be written
    // is a setup failure, not a run that loses what it was asked to keep.
    for (const auto& [what, path] : {std::pair{"--screen-video: cannot write", &opt.screen_video},
                                      std::pair{"--speaker: cannot write", &opt.speaker}})
        if (!path->empty() && !start_run_file(*path, what))
            return sim::OPTIONS_EXIT_SETUP;

    // The scenario is read and checked whole before anything starts.
    std::vector<sim::scenario_step> scenario;
    if (!opt.script.empty() && !sim::scenario_load(opt.script, scenario, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_USAGE;
    }

    // The scene in front of the lens is checked before anything runs: a file that is no video is
    // a clear error, not a grey camera.
    if (!opt.scene.empty() && !sim::scene_word(opt.scene) && !sim::scene_file(opt.scene, error)) {
        std::fprintf(stderr, "dashcam: --scene: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_USAGE;
    }

    // The TFTP server on the camera's LAN runs beside the whole chain, over resets.
    sim::tftp_server tftpd;
    if (!opt.tftp_dir.empty() && !tftpd.start(opt.tftp_dir, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }

#ifdef DASHCAM_DEFAULT_DIRECT
    opt.direct = true;
#endif
#ifdef DASHCAM_FLASHPROG
    sim::session_set_factory(
        {DASHCAM_FLASHPROG, DASHCAM_DSP_IMAGE, opt.plain_resources ? DASHCAM_PLAIN_ROM_IMAGE : DASHCAM_ROM_IMAGE, {}});
#endif
    if (!opt.direct)
        return run_chain(opt, argv);

    // Inside machine_run, a halt on the reset path before the kernel starts ends the run here
    // like any other stop, so the terminal, the log and the models are put back.
    sim::chain_handover in, out;
    // Without --cmdline the firmware gets what the chain would hand it from a fresh flash.
    const std::string cmdline = sim::options_boot_cmdline(opt);
    const int status = sim::session_run(opt, sim::session_stage::direct, in, out, [&cmdline] {
        const uint32_t tags = sim::boot_tags_write(sim::BOOT_TAGS_PHYS, cmdline);
        fw_reset_entry(0, sim::BOOT_MACHINE_TYPE, tags);
    });
    // A firmware that loads an image and jumps to it (the shell's morph) becomes that image, as
    // in the chain.
    if (const cpu_jump_record jump = cpu_jump_take(); status == 0 && jump.taken)
        return sim::chain_enter("dashcam", jump.entry, jump.r0, jump.r1, jump.r2, argv, out);
    return status;
}
