// One run of the machine under one program of the camera: the board, the console, the card and
// the NAND chip around the system-on-chip, the world's scenario, the run's time limit, then the
// program's reset entry until the machine stops.
//
// The same set-up serves the direct start (the firmware at power-on) and each stage of the boot
// chain: the bootloader and the firmware entered by exec, which find DRAM as the loader left it
// and continue the simulated time (and the scenario) where the earlier stage stopped.
#pragma once

#include <functional>

#include "sim/machine/chain.h"
#include "sim/machine/factory.h"
#include "sim/machine/options.h"

namespace sim {

// The run folder's file that carries the world's stage (scene, light, probe) from one stage of a
// run to the next (sim/world/scene_stage.h).
inline constexpr const char* SESSION_STAGE_STATE = "stage.txt";

enum class session_stage {
    direct,     // power-on straight into the firmware (DRAM cleared)
    bootloader, // entered by the bootstrap: no core log, no host link, piped input held back
    firmware,   // entered by the bootloader: the whole camera
};

// Runs the machine; returns its exit status. in.elapsed is the simulated time spent by earlier
// stages: the scenario's steps before it are dropped (they ran there) and the rest, like --for,
// count from it. On return, out.elapsed is the time at the stop and out.held_stdin the input
// kept back (bootloader stage).
// The factory a directly started camera goes through when its run folder has no flash yet (the
// boot chain's launcher programs the whole flash itself). Without one the flash starts blank.
void session_set_factory(const factory_config& cfg);

int session_run(const dashcam_options& opt, session_stage stage, const chain_handover& in, chain_handover& out,
                const std::function<void()>& reset_entry);

// Whether the console is one a user types into while the program runs (a terminal, a pty, TCP).
bool session_console_interactive(const dashcam_options& opt);

} // namespace sim
