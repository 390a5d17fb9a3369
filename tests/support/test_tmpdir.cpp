// A test program run by hand (not under ctest) writes its scratch files where ctest's runs do:
// GoogleTest's TempDir() falls back to /tmp without TEST_TMPDIR, where card images of hundreds of
// megabytes would pile up run after run. A TEST_TMPDIR the caller set is kept.
#include <cstdlib>

namespace {

const bool g_tmpdir_set = [] { return ::setenv("TEST_TMPDIR", DASHCAM_TEST_TMPDIR "/", 0) == 0; }();

} // namespace
