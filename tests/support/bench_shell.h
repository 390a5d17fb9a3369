// What the whole-camera benchmarks share: a shell command run, its wall time, and a look at the
// camera's log while it runs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench_shell {

using clock_type = std::chrono::steady_clock;

inline bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Wall seconds of one command, or a negative number when it failed.
inline double timed(const std::string& cmd)
{
    const auto t0 = clock_type::now();
    if (!run(cmd))
        return -1;
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The whole file as it stands (empty when it is not there yet).
inline std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool log_has(const std::string& path, const char* line)
{
    return file_text(path).find(line) != std::string::npos;
}

} // namespace bench_shell
