// The PC tools a test starts (tesseract, ImageMagick) run on one thread each. Their OpenMP workers
// spin while they wait for work, and beside the other tests of a run on a busy machine a line of
// text cost tesseract seconds of spinning, ImageMagick a third more than its work; one thread
// gives the same text and the same pixels. A limit the caller set is kept.
#include <cstdlib>

namespace {

const bool g_tool_threads_set = [] {
    return ::setenv("OMP_THREAD_LIMIT", "1", 0) == 0 && ::setenv("MAGICK_THREAD_LIMIT", "1", 0) == 0;
}();

} // namespace
