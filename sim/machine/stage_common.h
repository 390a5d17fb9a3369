// What the two programs entered by exec (the bootloader and the main firmware) do before their
// machine runs: read the options they were started with and take over the chain's hand-over.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/chain.h"
#include "sim/machine/options.h"
#include "sim/soc/dram.h"

namespace sim {

// 0 when the program may run; otherwise the exit status. name is the program's own for messages.
inline int stage_start(const char* name, int argc, char** argv, dashcam_options& opt, chain_handover& in)
{
    std::string error;
    std::vector<const char*> args(argv + 1, argv + argc);
    if (parse_options(args, opt, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return OPTIONS_EXIT_USAGE;
    }
    if (!chain_handover_read(in, error) || in.dram_fd < 0) {
        std::fprintf(stderr, "%s: %s\n", name,
                     error.empty() ? "a program of the camera's flash: dashcam's boot chain starts it" : error.c_str());
        return OPTIONS_EXIT_USAGE;
    }
    // The DRAM window the loader filled: the same memory file, mapped afresh.
    const std::string path = "/proc/self/fd/" + std::to_string(in.dram_fd);
    const bool ok = dram_use_file(path.c_str());
    ::close(in.dram_fd);
    in.dram_fd = -1;
    if (!ok)
        return OPTIONS_EXIT_SETUP;
    for (int fd : {in.held_stdin, in.report_fd})
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

} // namespace sim
