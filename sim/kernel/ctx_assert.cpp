// The context assertion: a service call made from the wrong context stops the system with
// "PRKSYS CONTEXT ASSERTION!(file:line)", in both directions - a task-only call from a handler
// and an interrupt-only call from a task - while the switch is on.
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
    char text[160];
    std::snprintf(text, sizeof text, "PRKSYS CONTEXT ASSERTION!(%s:%d)", base_name(file), line);
    if (CTXOUT_FP out = K().ctxout) {
        out(text);
    } else {
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
    }
    cpu_halt(MACHINE_EXIT_ASSERT, "context assertion");
}

ER enter_intr_call(const char* file, int line)
{
    if (in_task_context() && K().ctxassert)
        context_assertion(file, line);
    return E_OK;
}

} // namespace sim::kern

using namespace sim::kern;

void vset_ctxassert(BOOL on) { K().ctxassert = on != FALSE; }
BOOL vref_ctxassert() { return K().ctxassert ? TRUE : FALSE; }
void vdef_ctxassert_out(CTXOUT_FP out) { K().ctxout = out; }
