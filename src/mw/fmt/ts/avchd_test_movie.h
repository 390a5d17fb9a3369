// The tests' AVCHD recording: a small clip with AC-3 from the DSP model's encoder, written as
// C0.MTS on the fixture's card with its temporary index file C0.TMP, ready for the muxer's open.
#pragma once

#include <algorithm>
#include <string>

#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"

namespace avchd_test {

inline fmt_fixture::recording_options clip_options()
{
    fmt_fixture::recording_options ro;
    ro.width = 320;
    ro.height = 192;
    ro.audio = fmt_fixture::sound::ac3;
    ro.sound_seconds = 4;
    return ro;
}

// The movie record of the recording's clip and its context; nullptr when the index memory or
// the context is refused.
inline ctx_format_t* clip_context(fmt_fixture::recording& rec, fmt_movie_t& mv)
{
    void* idx_buf = nullptr;
    if (mw_mpl_get(1, &idx_buf, nullptr, AVCHD_EP_BUF_BYTES) != 0)
        return nullptr;
    rec.fill_card_movie(mv, "C0.MTS", idx_buf);
    const std::u16string tmp = fmt_fixture::card_path("C0.TMP");
    std::fill(std::begin(mv.idx_fname), std::end(mv.idx_fname), u'\0');
    std::copy(tmp.begin(), tmp.end(), mv.idx_fname);
    mv.p_idx = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
    return fmt_fixture::movie_context(mv);
}

} // namespace avchd_test
