// A scenario script (--script FILE): one timed action a line, "SECONDS ACTION" (the words of
// world_actions.h), '#' starting a comment outside quotes, blank lines ignored. Times need not be
// in order; actions at the same time run in the order of their lines.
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
