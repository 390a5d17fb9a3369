// One fuzz target: a function that takes one input of any bytes and feeds it to the code under
// test through its real entry point. It registers itself by name; dashcam_fuzz() in CMake links
// it with one of two drivers:
//   - the fuzz build (clang): fuzz_libfuzzer.cpp, libFuzzer's entry, one program per target;
//   - the normal build: fuzz_replay.cpp, which feeds it every kept input and a short seeded
//     mutation run, so `make test` replays every finding without clang. Several targets may
//     share one replay program.
//
//   DASHCAM_FUZZ_TARGET(aac_adts)
//   {
//       decode(data, size);   // `data` and `size` are the input
//       return 0;
//   }
//
// A target keeps what it needs across inputs (a kernel harness, a decoder's tables) in statics
// of its own, set up on the first input, as libFuzzer runs every input in one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace fuzz_support {

using fuzz_fn = int (*)(const uint8_t* data, std::size_t size);

// The targets linked into this program, by name.
inline std::map<std::string, fuzz_fn>& fuzz_registry()
{
    static std::map<std::string, fuzz_fn> r;
    return r;
}

struct fuzz_registrar {
    fuzz_registrar(const char* name, fuzz_fn fn) { fuzz_registry()[name] = fn; }
};

}  // namespace fuzz_support

#define DASHCAM_FUZZ_TARGET(name)                                                            \
    static int dashcam_fuzz_one_##name(const uint8_t* data, std::size_t size);              \
    static const fuzz_support::fuzz_registrar dashcam_fuzz_reg_##name{#name, dashcam_fuzz_one_##name}; \
    static int dashcam_fuzz_one_##name(const uint8_t* data, std::size_t size)
