// dashcam: the camera on its simulated machine.
//
// Power-on as the board does it: a fresh machine (clock at zero, DRAM cleared, every on-chip
// model reset), the boot loader's hand-over (the tag list with the command line in DRAM, the
// machine number and its address in r1 and r2), then the firmware's reset entry, which returns
// when the machine stops. The process exits with the machine's status.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/board/sd_board.h"
#include "sim/board/board.h"
#include "sim/cpu/cpu.h"
#include "sim/machine/boot_tags.h"
#include "sim/machine/clock.h"
#include "sim/machine/factory.h"
#include "sim/machine/machine.h"
#include "sim/machine/options.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/world/scene.h"
#include "sim/world/screen.h"
#include "sim/soc/soc.h"
#include "sim/world/console.h"
#include "sim/world/hostlink_bridge.h"
#include "sim/world/scenario.h"

#if __has_include("sim/world/log_mirror.h")
#include "sim/world/log_mirror.h"
#define DASHCAM_HAS_LOG_MIRROR 1
#else
#define DASHCAM_HAS_LOG_MIRROR 0
#endif

namespace {

// The mirror of the firmware's core log, as a debugger would show it.
class log_output {
public:
    bool open(const sim::log_spec& spec)
    {
        switch (spec.type) {
        case sim::log_spec::kind::none: return true;
        case sim::log_spec::kind::stderr_stream: file_ = stderr; break;
        case sim::log_spec::kind::file:
            file_ = std::fopen(spec.path.c_str(), "we");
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
#if DASHCAM_HAS_LOG_MIRROR
        if (file_) {
            sim::log_mirror_start(file_);
            started_ = true;
        }
#endif
    }

    // One last look drains what the firmware printed before the stop.
    void stop()
    {
#if DASHCAM_HAS_LOG_MIRROR
        if (started_)
            sim::log_mirror_stop();
#endif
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

} // namespace

int main(int argc, char** argv)
{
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
    std::filesystem::create_directories(opt.run_dir, ec);
    if (!ec && !std::filesystem::is_directory(opt.run_dir, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        std::fprintf(stderr, "dashcam: cannot create the run folder %s: %s\n", opt.run_dir.c_str(),
                     ec.message().c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }

    // The scenario is read and checked whole before anything starts.
    std::vector<sim::scenario_step> scenario;
    if (!opt.script.empty() && !sim::scenario_load(opt.script, scenario, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_USAGE;
    }

    // The scene in front of the lens is opened before anything runs: a file that is no video is
    // a clear error, not a grey camera.
    std::unique_ptr<sim::scene> scene;
    if (!opt.scene.empty()) {
        scene = sim::scene_file(opt.scene, error);
        if (!scene) {
            std::fprintf(stderr, "dashcam: --scene: %s\n", error.c_str());
            return sim::OPTIONS_EXIT_USAGE;
        }
    }
    sim::screen_recorder screen_video;
    if (!opt.screen_video.empty() && !screen_video.open(opt.screen_video, error)) {
        std::fprintf(stderr, "dashcam: --screen-video: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }

    log_output log;
    if (!log.open(opt.log))
        return sim::OPTIONS_EXIT_SETUP;
    if (!sim::console_open(opt.console, error)) {
        std::fprintf(stderr, "dashcam: console: %s\n", error.c_str());
        return sim::OPTIONS_EXIT_SETUP;
    }
    sim::machine_set_realtime(sim::options_realtime(opt.pace, isatty(STDOUT_FILENO)));
    if (!opt.hostlink.empty() && !sim::hostlink_open(opt.hostlink, error)) {
        std::fprintf(stderr, "dashcam: %s\n", error.c_str());
        sim::console_close();
        return sim::OPTIONS_EXIT_SETUP;
    }

    // The card goes into the SD socket before power-on, as a user would put it in.
    if (!opt.card.empty()) {
        auto card = sim::sd_board_open_card(opt.card, opt.card_bytes, error);
        if (!card) {
            std::fprintf(stderr, "dashcam: %s\n", error.c_str());
            return sim::OPTIONS_EXIT_SETUP;
        }
        sim::sd_sockets()[0].insert(std::move(card));
    }

    // The NAND chip is soldered on: its array is the run folder's image, blank (with the
    // maker's few bad blocks) in a fresh folder. A power cut that the chip sees ends the run
    // with what reached the array.
    {
        sim::nand_chip_config nand;
        nand.image = (std::filesystem::path(opt.run_dir) / sim::NAND_IMAGE_NAME).string();
#ifdef DASHCAM_FLASHPROG
        // A camera's first start: the factory programmed its flash before it left the line.
        if (!std::filesystem::exists(nand.image, ec)) {
            const sim::factory_config factory{DASHCAM_FLASHPROG, DASHCAM_DSP_IMAGE,
                                              (std::filesystem::path(opt.run_dir) / "factory.log").string()};
            if (!sim::factory_program_nand(factory, nand.image, error))
                std::fprintf(stderr, "dashcam: the flash was not programmed (%s): the DSP has no microcode\n",
                             error.c_str());
        }
#endif
        nand.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
        auto chip = sim::nand_chip::open(nand, error);
        if (!chip) {
            std::fprintf(stderr, "dashcam: %s\n", error.c_str());
            return sim::OPTIONS_EXIT_SETUP;
        }
        sim::nand_board_socket().insert(std::move(chip));
    }

    // Power-on.
    sim::clock_reset();
    auto chip = std::make_unique<sim::soc>();
    // The video DSP sits beside the chip: its own processor, wired to the chip's interrupt
    // controller and DRAM controller, reached by the firmware through registers and DRAM.
    auto dsp = std::make_unique<sim::dsp_model>(sim::dsp_wire(*chip));
    if (scene)
        dsp->set_scene(std::move(scene));
    // The screens the monitor and the scenario photograph, and the recording of them.
    sim::screen_set_source([&dsp](const std::string&, sim::screen_frame& f) { return dsp->screen(f); });
    if (screen_video.is_open())
        dsp->set_screen_tap([&screen_video](const sim::screen_frame& f) { screen_video.add(f); });
    // The board around the chip; its real-time counter kept the host's date while off.
    auto pcb = std::make_unique<sim::board>(*chip);
    // The picture the DSP develops is exposed as the board's sensor was set.
    sim::dsp_wire_sensor(*dsp, pcb->sensor());
    pcb->rtc_set(int64_t(std::time(nullptr)));
    pcb->plug_line();
    sim::board_set_current(pcb.get());
    sim::scenario_start(scenario, pcb.get());
    uint32_t tags = sim::boot_tags_write(sim::BOOT_TAGS_PHYS, opt.cmdline);
    log.start();
    // The run's end is not something the machine waits for: a camera that dead-locks before it
    // still stops as dead-locked.
    if (opt.run_for)
        sim::clock_at_watchdog(*opt.run_for, [] { sim::machine_stop(0, "run time reached"); });

    // Inside machine_run, a halt on the reset path before the kernel starts ends the run here
    // like any other stop, so the terminal, the log and the models are put back below.
    const int status = sim::machine_run([tags] { fw_reset_entry(0, sim::BOOT_MACHINE_TYPE, tags); });
    log.stop();
    sim::board_set_current(nullptr);
    pcb->unplug_line();
    dsp->set_exposure_source(nullptr);
    sim::console_close();
    sim::hostlink_close();
    pcb.reset();
    sim::screen_set_source(nullptr);
    dsp.reset();
    screen_video.close();
    chip.reset();
    sim::nand_board_socket().remove();
    return status;
}
