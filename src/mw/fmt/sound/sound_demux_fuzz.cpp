// A sound file through the parse step of the sound-file demuxers (AAC, AC-3, MP3, WAV): the
// header, and for AC-3 and MP3 the search for the first frames through the pool-block scan, as
// a file on the card is parsed before playback.
//
// Input: one byte choosing the demuxer (its value modulo 4), then the file.
#include "src/comsvc/mempool.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(sound_demux)
{
    if (size < 1)
        return 0;
    static int (*const kParse[])(fmt_sound_t*) = {fmt_aacdemux_parse, fmt_ac3demux_parse, fmt_mp3demux_parse,
                                                  fmt_wavdemux_parse};
    fuzz_support::in_task([&] {
        static const bool pools = (mempool_init(), true);
        (void)pools;
        fmtst::vec_stream file;
        file.data.assign(data + 1, data + size);
        fmt_sound_t s{};
        s.p_source = {&fmtst::vec_stream_ops, &file.ctx};
        kParse[data[0] % 4](&s);
    });
    return 0;
}
