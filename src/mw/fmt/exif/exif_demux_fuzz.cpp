// A picture on the card through the EXIF demuxer as the player drives it: the parse, then each of
// the three pictures loaded into the decoder's buffer (re-coded where its tables ask for it).
//
// Input: the JPEG file.
#include "src/mw/fmt/exif/exif_demux_fuzz_rig.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(exif_demux)
{
    fuzz_support::in_task([&] {
        static const exif_fuzz::rig_t rig = exif_fuzz::start();
        if (!rig.up)
            __builtin_trap(); // the harness itself failed: no input can be judged
        if (!exif_fuzz::put_picture({data, size}))
            return;
        fmt_image_t rec;
        exif_fuzz::point_record(rig, rec);
        ctx_format_t ctx{FMT_KIND_IMAGE, &rec, nullptr};
        if (fmt_exifdemux.open(&ctx) == 0) {
            fmt_exifdemux.process(&ctx, 1, 0, 0);
            for (uint32_t mode : {EXIFDEMUX_LOAD_FULL, EXIFDEMUX_LOAD_THUMB, EXIFDEMUX_LOAD_SCREEN}) {
                iavobj_flush_buffer(rig.obj);
                fmt_exifdemux.process(&ctx, mode, 0, 0);
            }
            fmt_exifdemux.close(&ctx);
        }
        mw_stream_ctx_free(rec.stream.ctx);
        ff_remove(exif_fuzz::PICTURE);
    });
    return 0;
}
