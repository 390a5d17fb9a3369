// An AVI recording left by a power cut, rebuilt as a fresh camera rebuilds it: the card's leftover
// index file read (the movie record's and the muxer context's images, the entry regions), the
// first chunk found before or behind an earlier insertion, the walk over the key frames against the
// partial file, the cut of the tail, the header area's insertion and the indexes copied.
//
// Input: the index file and the movie (iso_cut_input.h).
#include <algorithm>
#include <iterator>

#include "src/mw/fmt/avi/avi_recover.h"
#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr char16_t MOVIE_AVI[] = u"d:\\TAVO0001.AVI";
constexpr char16_t MOVIE_IDX[] = u"d:\\TAVO0001.IDX";

void rebuild_avi(std::span<const uint8_t> input)
{
    static const bool up = iso_cut::start_card();
    if (!up)
        __builtin_trap(); // the harness itself failed: no input can be judged
    const iso_cut::files in = iso_cut::split(input);
    if (iso_cut::put_file(MOVIE_AVI, in.movie) && iso_cut::put_file(MOVIE_IDX, iso_cut::index_file(in))) {
        ctx_index_t ictx{};
        bool index_open = idx_temp_ops.open(&ictx, MOVIE_AVI, -1) >= 0;
        uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
        uint8_t ctx_image[AVI_IDX_CTX_SIZE];
        fmt_movie_t mv{};
        ctx_fmt_avimux_t c{};
        // The index file names its movie: a camera rebuilds only the movie it sits beside.
        if (index_open && idx_temp_ops.read(&ictx, AVI_IDX_MOVIE_AT, sizeof movie_image, movie_image) >= 0 &&
            fmt_movie_image_get(movie_image, mv) == 0 &&
            std::equal(mv.fname, mv.fname + std::size(MOVIE_AVI), MOVIE_AVI) &&
            idx_temp_ops.read(&ictx, AVI_IDX_CTX_AT, sizeof ctx_image, ctx_image) >= 0 &&
            fmt_avimux_ctx_image_get(ctx_image, c) == 0) {
            mv.idx_ops = &idx_temp_ops;
            mv.idx = &ictx;
            mv.p_source = {iso_cut::file_stream(), nullptr};
            index_open = fmt_avimux_recover(&c, &mv) != 0;
        }
        if (index_open)
            idx_temp_ops.close(&ictx);
    }
    ff_remove(MOVIE_AVI);
    ff_remove(MOVIE_IDX);
}

} // namespace

DASHCAM_FUZZ_TARGET(avi_recover)
{
    fuzz_support::in_task([&] { rebuild_avi({data, size}); });
    return 0;
}
