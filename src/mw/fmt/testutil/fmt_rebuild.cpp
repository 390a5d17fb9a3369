/*
 * Boots the harness on a cut movie's card image, reads the movie and muxer records back from the
 * temporary index store, decodes them and runs the ISO rebuild on the pair. Each failing step
 * leaves ok false and puts its reason in error.
 */
#include "src/mw/fmt/testutil/fmt_rebuild.h"

#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "tests/support/bench_cpu.h"

namespace fmt_fixture {

rebuild_result rebuild_cut_movie(const std::string& image, const std::u16string& movie_path, const std::string& run_name)
{
    rebuild_result res;
    options o;
    o.image = image;
    run(run_name, [&] {
        if (!start_camera()) {
            res.error = "no index service";
            return;
        }
        ctx_index_t ictx{};
        fmt_movie_t mv{};
        ctx_fmt_isomux_t c{};
        uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
        uint8_t ctx_image[ISO_IDX_CTX_SIZE];
        // Taken after the camera's start, so booting the harness does not count in cpu_s.
        const double t0 = cpu_now();
        // An open that succeeds but leaves no instance also counts as no index file.
        if (idx_temp_ops.open(&ictx, movie_path.c_str(), -1) < 0 || !ictx.inst) {
            res.error = "no index file on the cut card";
            return;
        }
        // The order matters: the buffers start uninitialised, and the short-circuit decodes them
        // only once both reads have succeeded.
        if (idx_temp_ops.read(&ictx, ISO_IDX_MOVIE_AT, sizeof movie_image, movie_image) < 0 ||
            idx_temp_ops.read(&ictx, ISO_IDX_CTX_AT, sizeof ctx_image, ctx_image) < 0 ||
            fmt_movie_image_get(movie_image, mv) != 0 || fmt_isomux_ctx_image_get(ctx_image, c) != 0) {
            res.error = "the index file's records are unreadable";
            idx_temp_ops.close(&ictx);
            return;
        }
        // Pointers belong to one process, so the decoded record gets this run's store and stream
        // before the rebuild uses them.
        mv.idx_ops = &idx_temp_ops;
        mv.idx = &ictx;
        mv.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), nullptr};
        const int r = fmt_isomux_recover(&c, &mv);
        res.cpu_s = cpu_now() - t0;
        res.ok = r == 0;
        // Copied even when the rebuild fails, so read it together with ok.
        res.frames = mv.vcfno;
        if (r != 0) {
            res.error = "rebuild " + std::to_string(r);
            idx_temp_ops.close(&ictx);
        }
    }, o);
    return res;
}

} // namespace fmt_fixture
