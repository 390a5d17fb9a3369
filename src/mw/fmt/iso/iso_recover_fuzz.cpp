// A movie of the MP4, MOV or 3GP muxer left by a power cut, rebuilt as a fresh camera rebuilds it:
// the card's leftover index file read (the movie record's and the muxer context's images, the
// tables), the movie's own ftyp brand choosing the writer, the walk over the key frames against
// the partial file, the cluster insertion, the moov and the cut of the untrusted tail.
//
// Input: the index file and the movie (iso_cut_input.h).
#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(iso_recover)
{
    fuzz_support::in_task([&] { iso_cut::rebuild_one({data, size}, false); });
    return 0;
}
