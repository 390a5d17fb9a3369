// The cores a benchmark pins its timed runs to: taken from the cores this process may run on, so
// `taskset -c 2,3 make bench` keeps every run there (and off cores others keep for their timing).
#pragma once

#include <sched.h>

#include <string>

namespace bench_cores {

struct split {
    std::string timed; // the first two cores, as `taskset -c` takes them
    std::string rest;  // every other core; empty when there are no others
};

inline split own()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return {"0,1", ""};
    split s;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set))
            continue;
        std::string& to = taken < 2 ? s.timed : s.rest;
        to += (to.empty() ? "" : ",") + std::to_string(c);
        ++taken;
    }
    return s;
}

} // namespace bench_cores
