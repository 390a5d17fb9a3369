// The bootloader as the bootstrap enters it: its main flow on the machine. Its jump into the
// main firmware it loaded is the exec of that image; a halt stops the chip, a reset ends the run
// so the launcher powers the camera on again. With `dashcam --tftp` its Ethernet socket holds the
// network whose TFTP server the launcher runs.
#include <cstdio>
#include <memory>

#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/session.h"
#include "sim/machine/stage_common.h"
#include "sim/machine/tftp_server.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/soc.h"
#include "sim/world/net_cable.h"
#include "src/bld/bld.h"
#include "src/prog/prog_plat.h"

namespace {

struct jump_record {
    bool taken = false;
    uint32_t entry = 0, r0 = 0, r1 = 0, r2 = 0;
};
jump_record g_jump;
bool g_interactive = false;

void on_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2) { g_jump = {true, entry, r0, r1, r2}; }
void on_halt() { sim::machine_stop(sim::MACHINE_EXIT_FW_HALT, "the bootloader halted"); }
void on_reboot() { sim::machine_stop(sim::MACHINE_EXIT_CHIP_RESET, "the bootloader reset the chip"); }

// The prompt waits for ever on a console someone types into; without one, until the scenario has
// nothing more to type.
bool console_closed() { return !g_interactive && !sim::clock_has_live_events(); }

constexpr bld_hooks_t HOOKS = {on_jump, on_halt, on_reboot};

// The bootloader's one thread of execution, with the processor's interrupts behind it: the
// machine delivers interrupts to the thread it runs (the Ethernet receive interrupt of the
// network boot), so the main flow runs as the one task of a kernel that does nothing else.
void bld_thread(VP_INT)
{
    bld_main();
    sim::machine_stop(0);
}

void bld_power_on()
{
    static constexpr T_KTSK TASKS[] = {
        {.tskid = 1, .tskatr = TA_ACT, .itskpri = 16, .task = bld_thread, .stksz = 16384, .exinf = 0}};
    static constexpr T_KCFG CONFIG{
        .tsk = TASKS, .tsknum = 1, .inirtn = nullptr, .sysstksz = 16384, .intctl = &sim::soc_intctl};
    vsta_knl(&CONFIG);
}

} // namespace

int main(int argc, char** argv)
{
    sim::dashcam_options opt;
    sim::chain_handover in, out;
    if (const int rc = sim::stage_start("dashcam bootloader", argc, argv, opt, in))
        return rc;
    g_interactive = sim::session_console_interactive(opt);
    // The LAN with the TFTP server: its cable in the socket from power-on, pulled when the
    // stage ends.
    std::unique_ptr<sim::net_bridge> network;
    if (!opt.tftp_dir.empty()) {
        sim::net_bridge_config cfg;
        cfg.server_ip = opt.tftp_server;
        cfg.tftpd_port = sim::tftp_server_port_from_env();
        if (!cfg.tftpd_port) {
            std::fprintf(stderr, "dashcam bootloader: --tftp: no TFTP server runs (dashcam starts one)\n");
            return sim::OPTIONS_EXIT_SETUP;
        }
        network = std::make_unique<sim::net_bridge>(cfg);
        sim::net_cable_connect(network.get());
    }
    struct unplug_at_end {
        ~unplug_at_end() { sim::net_cable_connect(nullptr); }
    } unplug;
    bld_set_hooks(&HOOKS);
    prog_set_console_closed(console_closed);
    const int status = sim::session_run(opt, sim::session_stage::bootloader, in, out, bld_power_on);
    if (status != 0 || !g_jump.taken) {
        sim::chain_report(out);
        return status;
    }
    return sim::chain_enter("dashcam bootloader", g_jump.entry, g_jump.r0, g_jump.r1, g_jump.r2, argv, out);
}
