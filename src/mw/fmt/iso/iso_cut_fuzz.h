// What the two rebuild fuzz targets share: a card the camera formatted, kept for the whole run,
// with the streams and the temporary index store up as at start-up; for each input the movie and
// its index file (iso_cut_input.h) written onto it, the leftover index file read as a fresh camera
// reads it, and the rebuild its movie's brand names called. Everything runs in the harness task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/iso_cut_input.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/isomux_recover.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "tests/support/fuzz_card.h"

namespace iso_cut {

inline constexpr char16_t MOVIE_MP4[] = u"d:\\TAVO0001.MP4";
inline constexpr char16_t MOVIE_IDX[] = u"d:\\TAVO0001.IDX";

inline bool put_file(const char16_t* path, std::span<const uint8_t> bytes)
{
    ff_file_t* f = ff_fopen(path, u"w");
    if (!f)
        return false;
    const bool ok = bytes.empty() || ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f) == int(bytes.size());
    return ff_fclose(f) == 0 && ok;
}

// A blank card formatted by the camera as drive D:, the stream implementations registered and
// the temporary index store started: once for the run.
inline bool start_card()
{
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return false;
    mw_registry_clear();
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    mw_stream_register_all();
    mw_impl_ids_reset();
    mw_sys_reset();
    // The bitstream pool the rebuild reads the movie through; the DSP itself stays down.
    if (iav_mpl_init(0x80000) != 0)
        return false;
    mw_set_active_drive(3);
    idx_temp_forget();
    mw_index_reset_contexts();
    int32_t id = -1;
    return mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops), reinterpret_cast<mw_arg_t>(&id)) == 0;
}

inline const mw_stream_ops_t* file_stream()
{
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&ops));
    return ops;
}

// The movie and its index file of one input on the card, the rebuild of the movie's kind run on
// them as a fresh camera runs it, and the card cleared again. Movies of other kinds are passed by.
inline void rebuild_one(std::span<const uint8_t> input, bool profile_mp4)
{
    static const bool up = start_card();
    if (!up)
        __builtin_trap();  // the harness itself failed: no input can be judged
    const files in = split(input);
    if (put_file(MOVIE_MP4, in.movie) && put_file(MOVIE_IDX, index_file(in))) {
        const mw_stream_ops_t* sops = file_stream();
        ctx_index_t ictx{};
        bool index_open = idx_temp_ops.open(&ictx, MOVIE_MP4, -1) >= 0;
        uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
        fmt_movie_t mv{};
        // The index file names its movie: a camera rebuilds only the movie it sits beside.
        if (index_open && idx_temp_ops.read(&ictx, ISO_IDX_MOVIE_AT, sizeof movie_image, movie_image) >= 0 &&
            fmt_movie_image_get(movie_image, mv) == 0 && std::equal(mv.fname, mv.fname + std::size(MOVIE_MP4), MOVIE_MP4)) {
            mv.idx_ops = &idx_temp_ops;
            mv.idx = &ictx;
            mv.p_source = {sops, nullptr};
            const uint32_t type = fmt_iso_file_type(sops, mv.fname);
            if (!profile_mp4 && (type == ISOMUX_MP4 || type == ISOMUX_MOV || type == ISOMUX_3GP)) {
                uint8_t image[ISO_IDX_CTX_SIZE];
                ctx_fmt_isomux_t c{};
                if (idx_temp_ops.read(&ictx, ISO_IDX_CTX_AT, sizeof image, image) >= 0 &&
                    fmt_isomux_ctx_image_get(image, c) == 0)
                    index_open = fmt_isomux_recover(&c, &mv) != 0;
            } else if (profile_mp4 && type == ISOMUX_MSMP4) {
                uint8_t image[MSMP4_CTX_IMAGE_SIZE];
                if (idx_temp_ops.read(&ictx, MSMP4_CTX_IMAGE_AT, sizeof image, image) >= 0) {
                    fmt_msmp4mux_reset();
                    mv.p_source.ctx = mw_stream_ctx_alloc();
                    fmt_msmp4mux_recover(image, &mv);
                    mw_stream_ctx_free(mv.p_source.ctx);
                    index_open = false;  // closed by the rebuild, whatever its result
                }
            }
        }
        if (index_open)
            idx_temp_ops.close(&ictx);
    }
    ff_remove(MOVIE_MP4);
    ff_remove(MOVIE_IDX);
}

}  // namespace iso_cut
