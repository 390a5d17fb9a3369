// A movie on the card through the AVI editor as the movie editor drives it: a crop of the movie,
// a division of a second copy, a partial deletion of a third and its merge with the division's
// left part, each through the editor's table. The card is formatted afresh
// for every input.
//
// Input: the movie file.
#include <initializer_list>
#include <span>

#include "src/fio/ff.h"
#include "src/mw/fmt/avi/avi_edit.h"
#include "src/mw/fmt/iso/iso_cut_fuzz.h"
#include "src/mw/mw_wstr.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr char16_t MOVIE[] = u"d:\\FUZZ.AVI";
constexpr char16_t COPY[] = u"d:\\FUZZ2.AVI";
constexpr char16_t THIRD[] = u"d:\\FUZZ3.AVI";

int edit(uint32_t op, std::initializer_list<const char16_t*> names, uint32_t a, uint32_t b, mw_arg_t arg)
{
    edtmgr_ctx_t e{};
    for (const char16_t* n : names)
        wstr_copy_bounded(e.names[e.n_entries++], EDTMGR_NAME_CHARS, n);
    e.stream_id = mw_impl_ids().fio_stream_id;
    e.idx_stream_id = e.stream_id;
    e.mark_a = a;
    e.mark_b = b;
    return fmt_aviedit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), arg);
}

void run(std::span<const uint8_t> input)
{
    static const bool up = iso_cut::start_card();
    if (!up)
        __builtin_trap(); // the harness itself failed: no input can be judged
    if (ff_format('d', "") != 0)
        return;
    if (!iso_cut::put_file(MOVIE, input) || !iso_cut::put_file(COPY, input) || !iso_cut::put_file(THIRD, input))
        return;
    // Key frames every 15 pictures at 30000/1001 (the kept seed has 45): the crop keeps the
    // second period, the division cuts at the second key frame.
    edit(FMT_EDIT_CROP, {MOVIE}, 16 * 3003, 40 * 3003, 0);
    edit(FMT_EDIT_DIVIDE, {COPY}, 20 * 3003, 0, EDT_DIVIDE_KEEP_BOTH);
    edit(FMT_EDIT_PARTIAL_DELETE, {THIRD}, 16 * 3003, 32 * 3003, 0);
    edit(FMT_EDIT_MERGE, {THIRD, COPY}, 0, 0, 0);
}

} // namespace

DASHCAM_FUZZ_TARGET(avi_edit)
{
    fuzz_support::in_task([&] { run({data, size}); });
    return 0;
}
