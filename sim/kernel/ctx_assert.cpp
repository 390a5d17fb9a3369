// The context assertion: a task-only service call made from a handler.
#include <cstdio>
#include <cstring>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

namespace {

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

void context_assertion(const char* file, int line)
{
    std::fprintf(stderr, "PRKSYS CONTEXT ASSERTION!(%s:%d)\n", base_name(file), line);
    std::fflush(stderr);
    cpu_halt(MACHINE_EXIT_ASSERT, "context assertion");
}

} // namespace sim::kern
