/*
 * Turns typed lines into actions on the machine. The session loop gathers characters into a line
 * and hands it to monitor_execute, whose result decides whether to prompt again or leave. The
 * monitor's own commands run at once in the caller's context, while a scenario word is parsed
 * there and then posted to the machine, so its outcome may appear after the next prompt.
 */
#include "sim/world/monitor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sim/board/board.h"
#include "sim/board/sd_board.h"
#include "sim/machine/machine.h"
#include "sim/soc/sd_slot.h"
#include "sim/world/world_actions.h"

namespace sim {
namespace {

monitor_result cmd_help(std::string_view, std::FILE* out)
{
    for (const monitor_command& c : monitor_commands())
        std::fprintf(out, "%-8s %s\n", c.name, c.help);
    for (const world_verb& v : world_verbs())
        std::fprintf(out, "%-8s %s\n", v.name, v.usage);
    return monitor_result::stay;
}

monitor_result cmd_cont(std::string_view, std::FILE*) { return monitor_result::resume; }

monitor_result cmd_quit(std::string_view, std::FILE*) { return monitor_result::quit; }

// The world's words: checked here, run on the machine at its next idle point.
monitor_result run_world(std::string_view line, std::FILE* out)
{
    // Shared with the posted lambda, which may run after this function has returned.
    auto a = std::make_shared<world_action>();
    std::string error;
    if (!world_parse(line, *a, error)) {
        std::fprintf(out, "%s\n", error.c_str());
        return monitor_result::stay;
    }
    // The board is looked up when the lambda runs, not when the line is typed. The lambda does not
    // hold out, so a failure at that point is reported on stderr.
    machine_post([a] {
        std::string why;
        if (!world_run(*a, board_current(), why))
            std::fprintf(stderr, "monitor: %s: %s\n", a->text.c_str(), why.c_str());
    });
    return monitor_result::stay;
}

// The monitor's own commands; every word of a scenario line (world_verbs) comes after them.
constexpr monitor_command commands[] = {
    {.name = "help", .help = "list the monitor's commands", .run = cmd_help},
    {.name = "cont", .help = "back to the console (also an empty line)", .run = cmd_cont},
    {.name = "quit", .help = "power the camera off and quit", .run = cmd_quit},
};

std::string_view trim(std::string_view s)
{
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    // A non-blank character exists here, so e is valid: for "  help \n" b is 2 and e is 5, which
    // gives 4 characters.
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

} // namespace

std::span<const monitor_command> monitor_commands() { return commands; }

monitor_result monitor_execute(std::string_view line, std::FILE* out)
{
    line = trim(line);
    if (line.empty())
        return monitor_result::resume;
    size_t sp = line.find_first_of(" \t");
    std::string_view name = line.substr(0, sp);
    std::string_view args = sp == std::string_view::npos ? std::string_view{} : trim(line.substr(sp));
    // The monitor's own names are tried first and would hide a world verb of the same name.
    for (const monitor_command& c : commands)
        if (name == c.name)
            return c.run(args, out);
    for (const world_verb& v : world_verbs())
        if (name == v.name)
            return run_world(line, out);
    std::fprintf(out, "unknown command: %.*s (try help)\n", int(name.size()), name.data());
    return monitor_result::stay;
}

monitor_result monitor_session(int in_fd, int stop_fd, std::FILE* out, std::string& typed_ahead)
{
    std::string line;
    for (;;) {
        std::fputs("(monitor) ", out);
        std::fflush(out);
        line.clear();
        for (;;) {
            if (!typed_ahead.empty()) {
                // Taken one key at a time, so that keys behind the line that ends the session stay
                // in typed_ahead.
                char c = typed_ahead.front();
                typed_ahead.erase(0, 1);
                // Keys read ahead may carry Enter as a carriage return; in_fd, in line mode,
                // delivers a newline.
                if (c == '\n' || c == '\r')
                    break;
                line.push_back(c);
                continue;
            }
            pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            // The stop descriptor is looked at before the input, so it wins when both are ready,
            // and a half-typed line is dropped.
            if (n < 0 || (stop_fd >= 0 && fds[1].revents))
                return monitor_result::resume;
            char c;
            // A single byte per read leaves whatever follows the newline in the descriptor for its
            // next reader.
            ssize_t r = ::read(in_fd, &c, 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return monitor_result::resume; // the terminal went away
            if (c == '\n')
                break;
            line.push_back(c);
        }
        monitor_result res = monitor_execute(line, out);
        std::fflush(out);
        if (res != monitor_result::stay)
            return res;
    }
}

} // namespace sim
