// A profile MP4 movie left by a power cut, rebuilt as a fresh camera rebuilds it: the card's
// leftover index file read (the movie record's and the muxer context's images, the index regions),
// the movie's "MSNV" brand choosing the rebuild, the moov built from the regions against the
// partial file and placed by cluster insertion.
//
// Input: the index file and the movie (iso_cut_input.h).
#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(msmp4_recover)
{
    fuzz_support::in_task([&] { iso_cut::rebuild_one({data, size}, true); });
    return 0;
}
