// CPU seconds for the benchmarks: the camera's code is timed in this process, the reference tool
// it is measured beside runs as a child, so both are read as processor time, not wall time.
#pragma once

#include <sys/resource.h>
#include <ctime>

// RUSAGE_SELF or RUSAGE_CHILDREN: user plus system time so far.
inline double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// This process's time at the clock's full resolution (short runs).
inline double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The finished children's time: the reference tools the benchmark ran.
inline double children_cpu() { return cpu_seconds(RUSAGE_CHILDREN); }
