// A clip information file as the AVCHD play-list module reads it when a recorded clip joins its
// play list: the input is the whole .CPI file on a formatted card; the reader answers with the
// times and stream codes or -1, and never reads past what the file holds.
#include <string>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/aplist.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr const char16_t* CPI = u"D:\\00000.CPI";

bool start_card()
{
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return false;
    ff_set_all_unicode_mode(1);
    return true;
}

} // namespace

DASHCAM_FUZZ_TARGET(aplist_cpi)
{
    fuzz_support::in_task([&] {
        static const bool up = start_card();
        if (!up)
            __builtin_trap(); // the harness itself failed: no input can be judged
        ff_file_t* f = ff_fopen(CPI, u"w");
        if (!f)
            return;
        const bool ok = size == 0 || ff_fwrite(data, 1, uint32_t(size), f) == int(size);
        if (ff_fclose(f) != 0 || !ok)
            return;
        aplist_clip_info_t ci{};
        if (aplist_read_clip_info(CPI, &ci) == 0 && ci.out_time <= ci.in_time)
            __builtin_trap(); // an accepted clip has a length
        ff_remove(CPI);
    });
    return 0;
}
