#include "sim/machine/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/nand_chip.h"
#include "sim/board/sd_board.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/machine/machine.h"
#include "sim/machine/power_signals.h"
#include "sim/machine/run_card.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "sim/world/console.h"
#include "sim/world/hostlink_bridge.h"
#include "sim/world/usb_host_socket.h"
#include "sim/world/usb_pc_disk.h"
#include "sim/world/usb_redir.h"
#include "sim/world/log_mirror.h"
#include "sim/world/net_cable.h"
#include "sim/world/scenario.h"
#include "sim/world/scene_stage.h"
#include "sim/world/screen.h"
#include "sim/world/speaker.h"
#include "sim/world/world_actions.h"

namespace sim {
namespace {
// The most of the stage's state read back.
constexpr size_t STAGE_STATE_MAX = 4096;
} // namespace
namespace {

// The mirror of the firmware's core log, as a debugger would show it.
class log_output {
public:
    // A stage after the run's first writes on behind the earlier ones (the launcher emptied the
    // file as the run started).
    bool open(const log_spec& spec, bool append)
    {
        switch (spec.type) {
        case log_spec::kind::none: return true;
        case log_spec::kind::stderr_stream: file_ = stderr; break;
        case log_spec::kind::file:
            file_ = std::fopen(spec.path.c_str(), append ? "ae" : "we");
            if (!file_) {
                std::fprintf(stderr, "dashcam: cannot write the log to %s: %s\n", spec.path.c_str(),
                             std::strerror(errno));
                return false;
            }
            owned_ = true;
            break;
        }
        return true;
    }

    // The mirror looks on the machine's clock: started once the machine is powered on.
    void start()
    {
        if (file_) {
            log_mirror_start(file_);
            started_ = true;
        }
    }

    // One last look drains what the firmware printed before the stop.
    void stop()
    {
        if (started_)
            log_mirror_stop();
        started_ = false;
        if (file_)
            std::fflush(file_);
    }

    ~log_output()
    {
        stop();
        if (owned_)
            std::fclose(file_);
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    bool started_ = false;
};

// The scenario as this stage sees it: the steps before ran_to have run in an earlier stage; those
// that fell due since (while the boot ROM and the bootstrap ran, which take no input) run as the
// stage starts; the rest move by the time already spent.
std::vector<scenario_step> scenario_rest(std::vector<scenario_step> steps, sim_time ran_to, sim_time elapsed)
{
    std::vector<scenario_step> rest;
    for (auto& s : steps) {
        if (s.at < ran_to)
            continue;
        s.at = s.at < elapsed ? 0 : s.at - elapsed;
        rest.push_back(std::move(s));
    }
    return rest;
}

std::optional<factory_config> g_factory;

} // namespace

void session_set_factory(const factory_config& cfg) { g_factory = cfg; }

bool session_console_interactive(const dashcam_options& opt)
{
    switch (opt.console.type) {
    case console_spec::kind::stdio: return isatty(STDIN_FILENO) != 0;
    case console_spec::kind::pty:
    case console_spec::kind::tcp: return true;
    case console_spec::kind::file: return false;
    }
    return false;
}

int session_run(const dashcam_options& opt, session_stage stage, const chain_handover& in, chain_handover& out,
                const std::function<void()>& reset_entry)
{
    out = in;
    std::string error;
    std::vector<scenario_step> scenario;
    if (!opt.script.empty() && !scenario_load(opt.script, scenario, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        return OPTIONS_EXIT_USAGE;
    }
    scenario = scenario_rest(std::move(scenario), in.ran_to, in.elapsed);

    // Input piped into the camera is for the firmware's shell: the bootloader's short wait would
    // take its first line end for the stop key. It stays unread, kept open across the exec.
    if (stage == session_stage::firmware && in.held_stdin >= 0) {
        dup2(in.held_stdin, STDIN_FILENO);
        ::close(in.held_stdin);
        out.held_stdin = -1;
    }
    if (stage == session_stage::bootloader && opt.console.type == console_spec::kind::stdio &&
        !isatty(STDIN_FILENO) && out.held_stdin < 0) {
        out.held_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out.held_stdin < 0 || nul < 0) {
            std::fprintf(stderr, "dashcam: cannot hold the console input: %s\n", std::strerror(errno));
            return OPTIONS_EXIT_SETUP;
        }
        dup2(nul, STDIN_FILENO);
        ::close(nul);
    }

    const bool fw = stage != session_stage::bootloader;
    // The scene in front of the lens and the recording of the screen belong to the firmware's
    // stage: the bootloader shows no picture.
    std::unique_ptr<scene> view;
    if (fw && !opt.scene.empty() && !scene_word(opt.scene)) {
        view = scene_file(opt.scene, error);
        if (!view) {
            std::fprintf(stderr, "dashcam: --scene: %s\n", error.c_str());
            return OPTIONS_EXIT_USAGE;
        }
    }
    screen_recorder screen_video;
    if (fw && !opt.screen_video.empty() && !screen_video.open(opt.screen_video, error)) {
        std::fprintf(stderr, "dashcam: --screen-video: %s\n", error.c_str());
        return OPTIONS_EXIT_SETUP;
    }
    log_output log;
    if (fw && !log.open(opt.log, stage != session_stage::direct))
        return OPTIONS_EXIT_SETUP;
    // The console file holds the whole run: the stages after the first one write on behind it.
    console_spec console = opt.console;
    console.append = stage != session_stage::direct;
    // The pty the launcher opened for the whole chain: one path for the user's terminal program.
    // A TCP console is the launcher's relay to that same pty.
    if (const char* shared = std::getenv(CHAIN_PTY_ENV);
        shared && (console.type == console_spec::kind::pty || console.type == console_spec::kind::tcp)) {
        console.type = console_spec::kind::pty;
        if (std::sscanf(shared, "%d,%d", &console.pty_master, &console.pty_slave) != 2)
            console.pty_master = console.pty_slave = -1;
    }
    if (!console_open(console, error)) {
        std::fprintf(stderr, "dashcam: console: %s\n", error.c_str());
        return OPTIONS_EXIT_SETUP;
    }
    machine_set_realtime(options_realtime(opt.pace, isatty(STDOUT_FILENO)));
    if (fw && !opt.hostlink.empty() && !hostlink_open(opt.hostlink, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        console_close();
        return OPTIONS_EXIT_SETUP;
    }
    if (!opt.usb_host.empty() && !usb_host_socket_open(opt.usb_host, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        console_close();
        hostlink_close();
        usb_host_socket_close();
        return OPTIONS_EXIT_SETUP;
    }
    // The PC in QEMU is the firmware's peer: the camera's time waits for it before it starts.
    if (fw && opt.usb_redir > 0 && !usb_redir_open(uint16_t(opt.usb_redir), USB_REDIR_HOLD_SECONDS, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        console_close();
        hostlink_close();
        usb_host_socket_close();
        return OPTIONS_EXIT_SETUP;
    }

    // The card goes into the SD socket before power-on, as a user would put it in, with its
    // write-protect tab where the world left it.
    sd_sockets()[0].set_protect(in.card_protected);
    // Without --card the run folder has its own card, made at the first start.
    std::string card_path = run_card_path(opt);
    if (opt.card.empty() && !run_card_prepare(card_path, opt.card_bytes, error)) {
        std::fprintf(stderr, "dashcam: %s: the camera starts without a card\n", error.c_str());
        card_path.clear();
    }
    if (!card_path.empty()) {
        auto card = sd_board_open_card(card_path, opt.card_bytes, error);
        if (!card) {
            std::fprintf(stderr, "dashcam: %s\n", error.c_str());
            console_close();
            hostlink_close();
            usb_host_socket_close();
            usb_redir_close();
            return OPTIONS_EXIT_SETUP;
        }
        sd_sockets()[0].insert(std::move(card));
    }

    // The NAND chip is soldered on: its array is the run folder's image, blank (with the
    // maker's few bad blocks) in a fresh folder. A power cut that the chip sees ends the run
    // with what reached the array.
    {
        nand_chip_config nand;
        nand.image = (std::filesystem::path(opt.run_dir) / NAND_IMAGE_NAME).string();
        // A camera started directly on a fresh folder: the factory programmed the DSP's
        // microcode into its flash before it left the line.
        std::error_code ec;
        if (stage == session_stage::direct && g_factory && !std::filesystem::exists(nand.image, ec)) {
            factory_config factory = *g_factory;
            factory.report = (std::filesystem::path(opt.run_dir) / "factory.log").string();
            if (!factory_program_nand(factory, nand.image, error))
                std::fprintf(stderr, "dashcam: the flash was not programmed (%s): the DSP has no microcode\n",
                             error.c_str());
        }
        nand.on_power_cut = [] { machine_stop(0, "power cut"); };
        auto chip = nand_chip::open(nand, error);
        if (!chip) {
            std::fprintf(stderr, "dashcam: %s\n", error.c_str());
            console_close();
            hostlink_close();
            usb_host_socket_close();
            usb_redir_close();
            sd_sockets()[0].eject();
            return OPTIONS_EXIT_SETUP;
        }
        nand_board_socket().insert(std::move(chip));
    }

    clock_reset();
    // A program entered by a loader finds DRAM as the loader left it.
    auto chip = std::make_unique<soc>(stage == session_stage::direct ? soc::dram_power::clear
                                                                     : soc::dram_power::keep);
    // The video DSP sits beside the chip: its own processor, wired to the chip's interrupt
    // controller and DRAM controller, reached by the firmware through registers and DRAM.
    auto dsp = std::make_unique<dsp_model>(dsp_wire(*chip));
    dsp->set_encoder_threads(opt.dsp_threads);
    // A whole camera's trace is read only through the probe, which measures the chart itself:
    // measuring every frame's patches besides cost a chart scene a fifth of its host time.
    dsp->set_chart_measure(false);
    dsp->set_lens_falloff(opt.lens_corner);
    if (view)
        dsp->set_scene(std::move(view));
    else if (fw && scene_word(opt.scene))
        dsp->stage().show_word(opt.scene);
    // What the world's words put in front of the lens goes on over the run's stages (the firmware
    // the bootloader starts, a power-on after a reset): each change is kept in the run folder
    // and a later stage of the run takes it over; the launcher starts a run without it.
    {
        scene_stage& st = dsp->stage();
        const std::string kept = (std::filesystem::path(opt.run_dir) / SESSION_STAGE_STATE).string();
        st.set_time_base(in.elapsed);
        if (stage != session_stage::direct) {
            std::ifstream f(kept);
            std::string text(STAGE_STATE_MAX, '\0');
            f.read(text.data(), std::streamsize(text.size()));
            text.resize(size_t(f.gcount()));
            st.restore(text);
        } else {
            std::error_code ec;
            std::filesystem::remove(kept, ec);
        }
        st.set_on_change([kept](const std::string& state) { std::ofstream(kept, std::ios::trunc) << state; });
        scene_stage_set_current(&st);
    }
    // The screens the monitor and the scenario photograph, and the recording of them.
    screen_outputs screens;
    screen_set_source([&dsp, &chip, &screens](const std::string& which, screen_frame& f) {
        return screens.compose(which, chip->hdmi().transmitting(), [&dsp](screen_frame& g) { return dsp->screen(g); },
                               f);
    });
    if (screen_video.is_open())
        dsp->set_screen_tap([&screen_video](const screen_frame& f) { screen_video.add(f); });
    // The board around the chip; its real-time counter kept the host's date while off, and runs
    // on over the stages and resets of one run from where the last stage left it.
    auto pcb = std::make_unique<board>(*chip);
    // A car is never quiet: the microphone hears the engine's hum until the world says otherwise.
    if (fw)
        pcb->hum();
    // The picture the DSP develops is exposed as the board's sensor was set.
    dsp_wire_sensor(*dsp, pcb->sensor());
    dsp_wire_decoder(*dsp, pcb->sensor(), pcb->decoder());
    if (in.rtc_kept)
        chip->adc_rtc().set_rtc_count_ns(uint64_t(int64_t(in.elapsed) + in.rtc_offset));
    else
        pcb->rtc_set(int64_t(std::time(nullptr)) + int64_t(in.elapsed / SEC));
    // The Ethernet cable stays as the world left it.
    net_cable_begin(!opt.tftp_dir.empty(), !in.net_unplugged);
    pcb->plug_line();
    // The DC cable and a printer on the USB socket stay as the world left them: a chip reset
    // pulls no cable.
    pcb->dc(!in.dc_unplugged);
    // The printer's output goes to the run folder, also in a stage the bootloader exec'd.
    world_set_printer_dir((std::filesystem::path(opt.run_dir) / "printer").string());
    board_set_current(pcb.get());
    // A gyro the world fitted in an earlier stage is on this stage's board too.
    world_wire_gyro(*pcb);
    // What the speaker plays, from the firmware's start (a stage before it plays nothing).
    std::unique_ptr<speaker_recorder> speaker;
    if (fw && !opt.speaker.empty()) {
        speaker = std::make_unique<speaker_recorder>(chip->i2s(), opt.speaker);
        if (!speaker->ok())
            std::fprintf(stderr, "dashcam: cannot write %s\n", opt.speaker.c_str());
    }
    scenario_start(scenario, pcb.get());
    // The peer on the USB socket runs on the machine, as the world's actions do.
    if (fw && in.usb_peer)
        clock_at(0, [words = in.usb_peer_words] { world_usb_plug_again(words); });
    // SIGINT and SIGTERM press POWER while this program runs (a second one cuts the power).
    power_signal_watch signals;
    if (!signals.start(error))
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
    if (fw)
        log.start();
    // The run's end is not something the machine waits for: a camera that dead-locks before it
    // still stops as dead-locked.
    if (opt.run_for) {
        const sim_time left = *opt.run_for > in.elapsed ? *opt.run_for - in.elapsed : 0;
        clock_at_watchdog(left, [] { machine_stop(0, "run time reached"); });
    }

    const int status = machine_run(reset_entry);
    signals.stop();
    speaker.reset();
    out.elapsed = in.elapsed + clock_now();
    // The camera that switched itself off ends the run before its time: the user (and a test)
    // sees that it was the camera, not the run's end or the world's cut.
    if (const char* why = machine_exit_reason(); why && std::strcmp(why, RCT_POWER_OFF_REASON) == 0)
        std::fprintf(stderr, "dashcam: the camera switched its power off at %.1f s\n", double(out.elapsed) / double(SEC));
    out.ran_to = out.elapsed;
    out.rtc_kept = true;
    out.rtc_offset = int64_t(chip->adc_rtc().rtc_count_ns()) - int64_t(out.elapsed);
    out.net_unplugged = !net_cable_plugged();
    out.card_protected = sd_sockets()[0].write_protected();
    out.dc_unplugged = !pcb->dc_plugged();
    // A stage that does not run the socket's peer (the bootloader's) hands on the peer it found,
    // or the one plugged meanwhile.
    if (const std::optional<std::string> peer = world_usb_on_socket(); fw || peer) {
        out.usb_peer = peer.has_value();
        out.usb_peer_words = peer.value_or("");
    }
    log.stop();
    board_set_current(nullptr);
    pcb->unplug_line();
    dsp->set_exposure_source(nullptr);
    console_close();
    hostlink_close();
    usb_host_socket_close();
    usb_redir_close();
    usb_pc_disk_close();
    pcb.reset();
    screen_set_source(nullptr);
    scene_stage_set_current(nullptr);
    dsp.reset();
    screen_video.close();
    chip.reset();
    nand_board_socket().remove();
    if (!card_path.empty())
        sd_sockets()[0].eject();
    return status;
}

} // namespace sim
