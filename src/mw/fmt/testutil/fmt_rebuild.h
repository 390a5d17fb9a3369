// What a fresh camera does with a movie a power cut left on its card, for tests and benchmarks:
// the card image in the socket, the temporary index store found by the movie's name, the movie's
// and the muxer's records read from it, and the ISO rebuild run on them.
#pragma once

#include <cstdint>
#include <string>

namespace fmt_fixture {

struct rebuild_result {
    bool ok = false;      // the rebuild answered 0
    uint32_t frames = 0;  // video frames the rebuilt movie holds
    double cpu_s = 0;     // this process's processor time from the store's opening to the rebuild's end
    std::string error;    // why it failed, when it did
};

// Rebuilds the movie at movie_path (UTF-16 card path, "d:\DCIM\...\X.MP4") on the card image in
// place; run_name names the harness run.
rebuild_result rebuild_cut_movie(const std::string& image, const std::u16string& movie_path, const std::string& run_name);

} // namespace fmt_fixture
