// A whole "ac3" stream through the decoder as the acodec tool feeds it: sync search, every
// frame call and what the first frames open, to the end of the input.
#include "tests/support/fuzz_target.h"
#include "tools/acodec/acodec_formats.h"

DASHCAM_FUZZ_TARGET(ac3)
{
    static const acodec::format* const row = acodec::acodec_format_named("ac3");
    acodec::pcm_out out;
    std::string err;
    row->decode(std::span<const uint8_t>(data, size), &out, &err);
    return 0;
}
