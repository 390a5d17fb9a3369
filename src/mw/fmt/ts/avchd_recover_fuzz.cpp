// An AVCHD clip a power cut left, repaired as a fresh camera repairs it: the card's leftover index
// file read (the movie record's and the muxer instance's images, the saved EP map), the cut chosen
// against the clip's length, the side streams' short PES dropped, the clip cut back, ended and
// padded, and its clip information written from the saved map.
//
// Input: the index file and the clip (iso_cut_input.h).
#include <algorithm>
#include <iterator>

#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "src/mw/fmt/ts/avchd_recover.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr char16_t CLIP_MTS[] = u"d:\\TAVO0001.MTS";
constexpr char16_t CLIP_CPI[] = u"d:\\TAVO0001.CPI";
constexpr char16_t CLIP_IDX[] = u"d:\\TAVO0001.IDX";

void repair(std::span<const uint8_t> input)
{
    // The AVCHD muxers' module record holds the assembly buffer the clip information is built in.
    static const bool up = iso_cut::start_card() && (fmt_ts_forget(), fmt_avchdmux.init() == 0);
    if (!up)
        __builtin_trap(); // the harness itself failed: no input can be judged
    const iso_cut::files in = iso_cut::split(input);
    if (iso_cut::put_file(CLIP_MTS, in.movie) && iso_cut::put_file(CLIP_IDX, iso_cut::index_file(in))) {
        ctx_index_t ictx{};
        bool index_open = idx_temp_ops.open(&ictx, CLIP_MTS, -1) >= 0;
        uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
        uint8_t ctx_image[TSMUX_IMAGE_SIZE];
        fmt_movie_t mv{};
        // The index file names its clip: a camera repairs only the clip it sits beside.
        if (index_open && idx_temp_ops.read(&ictx, 0, sizeof movie_image, movie_image) >= 0 &&
            fmt_movie_image_get(movie_image, mv) == 0 &&
            std::equal(mv.fname, mv.fname + std::size(CLIP_MTS), CLIP_MTS) &&
            idx_temp_ops.read(&ictx, AVCHD_IDX_CTX_AT, sizeof ctx_image, ctx_image) >= 0) {
            mv.idx_ops = &idx_temp_ops;
            mv.idx = &ictx;
            mv.p_source = {iso_cut::file_stream(), nullptr};
            index_open = fmt_avchd_recover(ctx_image, &mv) != 0;
        }
        if (index_open)
            idx_temp_ops.close(&ictx);
    }
    ff_remove(CLIP_MTS);
    ff_remove(CLIP_CPI);
    ff_remove(CLIP_IDX);
}

} // namespace

DASHCAM_FUZZ_TARGET(avchd_recover)
{
    fuzz_support::in_task([&] { repair({data, size}); });
    return 0;
}
