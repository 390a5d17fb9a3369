// libFuzzer's entry for the fuzz build: one program per target, named by DASHCAM_FUZZ_NAME when
// dashcam_fuzz() compiles this file for it.
#include <cstdio>
#include <cstdlib>

#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const fuzz_support::fuzz_fn fn = [] {
        const auto it = fuzz_support::fuzz_registry().find(DASHCAM_FUZZ_NAME);
        if (it == fuzz_support::fuzz_registry().end()) {
            std::fprintf(stderr, "no fuzz target %s in this program\n", DASHCAM_FUZZ_NAME);
            std::abort();
        }
        return it->second;
    }();
    return fn(data, size);
}
