// A picture on the card through the EXIF editor as the movie editor drives it: the orientation
// set, then maker data written, each parsing the file afresh. Whatever the file holds, the editor
// writes only inside it: the file keeps its size.
//
// Input: the JPEG file.
#include "src/fio/ff.h"
#include "src/mw/fmt/exif/exif_demux_fuzz_rig.h"
#include "src/mw/fmt/exif/exif_edit.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(exif_edit)
{
    fuzz_support::in_task([&] {
        static const exif_fuzz::rig_t rig = exif_fuzz::start();
        if (!rig.up)
            __builtin_trap(); // the harness itself failed: no input can be judged
        if (!exif_fuzz::put_picture({data, size}))
            return;
        edtmgr_ctx_t e{};
        e.in_use = 1;
        e.n_entries = 1;
        std::memcpy(e.names[0], exif_fuzz::PICTURE, sizeof exif_fuzz::PICTURE);
        e.stream_id = mw_impl_ids().fio_stream_id;
        static const char maker[] = "fuzz maker data";
        for (uint32_t op : {uint32_t(FMT_EDIT_ORIENTATION), uint32_t(FMT_EDIT_MAKER_DATA)}) {
            // A fresh cache record each time: the editor parses what the file now holds.
            if (fmt_image_t* rec = fmt_cache_lookup_image(exif_fuzz::PICTURE))
                rec->parsed = 0;
            fmt_exifedit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e),
                                 op == FMT_EDIT_ORIENTATION ? 8 : reinterpret_cast<mw_arg_t>(maker));
        }
        ff_stat_t st{};
        if (ff_fstat(exif_fuzz::PICTURE, &st) != 0 || st.size != size)
            __builtin_trap(); // the editor changed the file's size
        ff_remove(exif_fuzz::PICTURE);
    });
    return 0;
}
