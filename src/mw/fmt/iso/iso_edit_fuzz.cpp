// A movie on the card through the ISO editor as the movie editor drives it: a crop of the movie,
// then a merge of it with a good camera clip, each through the editor's table. The demuxer's GOP
// table describes the camera's profile MP4, so those are edited too. The card is formatted afresh for every input.
//
// Input: the movie file.
#include <cstring>
#include <iterator>
#include <span>

#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/mw_wstr.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr char16_t MOVIE[] = u"d:\\FUZZ.MP4";
constexpr char16_t GOOD[] = u"d:\\GOOD.MP4";

// The merge's second movie: the first input the editor could crop (the kept seeds are camera
// clips, so a replay finds one at once).
std::basic_string<uint8_t>& good_clip()
{
    static std::basic_string<uint8_t> g;
    return g;
}

// A profile MP4 carries no GOP description: the player's table gives the camera's (30000/1001,
// one IDR in 15).
bool profile_gop_table()
{
    fmt_module_init();
    fmt_isodemux_forget();
    static const fmt_isodemux_gop_arg_t gop{0xffff, 0xffff, 2002, 60000, 1, 15, 0, 1};
    return fmt_isodemux.init() == 0 &&
           fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&gop)) == 0;
}

int edit(uint32_t op, std::initializer_list<const char16_t*> names, uint32_t a, uint32_t b)
{
    edtmgr_ctx_t e{};
    for (const char16_t* n : names)
        wstr_copy_bounded(e.names[e.n_entries++], EDTMGR_NAME_CHARS, n);
    e.stream_id = mw_impl_ids().fio_stream_id;
    e.idx_stream_id = e.stream_id;
    e.mark_a = a;
    e.mark_b = b;
    return fmt_isoedit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), 0);
}

void run(std::span<const uint8_t> input)
{
    static const bool up = iso_cut::start_card() && profile_gop_table();
    if (!up)
        __builtin_trap(); // the harness itself failed: no input can be judged
    if (ff_format('d', "") != 0)
        return;
    if (!iso_cut::put_file(MOVIE, input))
        return;
    const bool have_good = !good_clip().empty();
    if (have_good && !iso_cut::put_file(GOOD, {good_clip().data(), good_clip().size()}))
        return;
    // Key frames every 15 pictures at 30000/1001: the crop keeps the second period.
    const int crop = edit(FMT_EDIT_CROP, {MOVIE}, 20 * 3003, 40 * 3003);
    if (crop == 0 && !have_good)
        good_clip().assign(input.begin(), input.end());
    if (have_good)
        edit(FMT_EDIT_MERGE, {MOVIE, GOOD}, 0, 0);
}

} // namespace

DASHCAM_FUZZ_TARGET(iso_edit)
{
    fuzz_support::in_task([&] { run({data, size}); });
    return 0;
}
