// A scenario script (--script FILE): one timed action a line, "SECONDS ACTION" (the words of
// world_actions.h), '#' starting a comment outside quotes, blank lines ignored. Times need not be
// in order; actions at the same time run in the order of their lines.
//
//   SECONDS when "TEXT" [+DELAY] ACTION
//
// waits from SECONDS on for the firmware's log to show TEXT (C escapes as in "type"; the log as
// the mirror shows it, lines ending in LF) and runs ACTION DELAY seconds after the look that saw
// it, once. A step tied to what the firmware does, not to when: a power cut in the middle of a
// flash write stays in the middle however long the steps before it take. The wait lasts for the
// stage it starts in.
#pragma once

#include <string>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/world/world_actions.h"

namespace sim {

class board;

struct scenario_step {
    sim_time at;
    int line;
    world_action action;
    std::string watch;      // "when": the text that sets the action off (empty: at the time)
    sim_time after = 0;     // "when": how long after the look that saw it
};

// Reads and checks the whole script (files it names are read now, relative to the script's
// folder). False with "FILE:LINE: why" in error.
bool scenario_load(const std::string& path, std::vector<scenario_step>& steps, std::string& error);
// Files the actions name are taken relative to base_dir (the script's folder for scenario_load).
bool scenario_parse(const std::string& text, const std::string& name, std::vector<scenario_step>& steps,
                    std::string& error, const std::string& base_dir = {});

// Puts the steps on the machine's clock (after clock_reset, before the machine runs). Steps at
// time 0 run at once, so the board starts as the script says (its clock, its keys) before the
// firmware's first instruction. A step that cannot run says so on stderr.
void scenario_start(const std::vector<scenario_step>& steps, board* b);

} // namespace sim
