// The machine's monitor: commands for the machine itself (not the camera), typed on the
// terminal after Ctrl-A c: its own few (help, cont, quit) and every word of a scenario line
// without the time (world_verbs).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace sim {

enum class monitor_result {
    stay,   // prompt again
    resume, // back to the console
    quit,   // power the machine off
};

struct monitor_command {
    const char* name;
    const char* help;
    monitor_result (*run)(std::string_view args, std::FILE* out);
};

// The monitor's own commands (the world's words are world_verbs()).
std::span<const monitor_command> monitor_commands();

// Runs one command line. An empty line resumes the console; an unknown command says so.
monitor_result monitor_execute(std::string_view line, std::FILE* out);

// The interactive monitor on a terminal: prompts on out, reads lines until a command resumes or
// quits. The lines come first from typed_ahead (keys read before the monitor opened), then from
// in_fd (in its normal line mode); what is left of typed_ahead afterwards is for the console.
// stop_fd, when readable, ends the session as resume.
monitor_result monitor_session(int in_fd, int stop_fd, std::FILE* out, std::string& typed_ahead);

} // namespace sim
