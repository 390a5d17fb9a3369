// A scripted console for the shell's tests: typed bytes in, everything the shell printed out.
#pragma once

#include <functional>
#include <string>

namespace tavsh_term {

// Opens the console on a fresh shell (the seeds chained, the built-ins linked); before is run
// first, inside the task, to start the drivers the test needs and register its commands.
void start(const std::function<void()>& before);
// The same console on a machine whose common services already run (a booted DSP, a started
// pipeline): the shell's seeds and built-ins only, then before, then the console.
void open(const std::function<void()>& before = {});
void type(const std::string& s);
// Waits (simulated time) until the output after from holds what; false after the limit.
bool wait_for(const std::string& what, size_t from = 0, int limit_ms = 20000);
// Types line and a line end, waits for the next prompt; returns what the command printed.
std::string command(const std::string& line, int limit_ms = 60000);
std::string& output();
// Runs body on a fresh machine in a kernel task.
void run(const std::function<void()>& body);

} // namespace tavsh_term
