// Test helper: how much of a long suite (power cuts, stress) a run does.
//
// `make test` runs a bounded sample of each long suite's seeded sequence, small enough that the
// suite's own work stays far below ctest's time-out on a slow or busy two-core machine, even under
// the sanitizers; the sequence is the same every run, so a sample that fails fails again.
// `make bench-long` runs the full sequence by setting the suite's variable to its count.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace longrun {

// The count from the variable env when it is set (a positive decimal number; anything else ends
// the program with a message rather than running a different suite than asked), else sample.
inline int count(const char* env, int sample)
{
    const char* v = std::getenv(env);
    if (!v)
        return sample;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || n < 1 || n > 100000000) {
        std::fprintf(stderr, "%s=%s: not a count\n", env, v);
        std::exit(2);
    }
    return int(n);
}

} // namespace longrun
