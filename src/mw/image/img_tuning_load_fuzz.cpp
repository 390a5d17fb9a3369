// A tuning file and its record as a card and a caller bring them: the file put on drive D: and
// loaded through the record, whose path is taken from the input. A file the load refuses leaves
// the tuning area as it was.
//
// Input: a flags byte (bit 0: the record's path is the input's next bytes up to 300, unended;
// else "d:\tune.bin"), then the file's bytes.
#include <algorithm>
#include <vector>

#include "src/fio/ff.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_tuning_load.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(tuning_file)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = [] {
            fuzz_support::boot_storage_once();
            return fuzz_support::insert_formatted_card();
        }();
        if (!up)
            __builtin_trap();
        const bool raw_path = data[0] & 1;
        const uint8_t* body = data + 1;
        const size_t body_size = std::min<size_t>(size - 1, IMG_TUNING_AREA_BYTES + 16);
        ff_file_t* f = ff_fopen("d:\\tune.bin", "w");
        if (!f)
            return;
        if (body_size)
            ff_fwrite(body, 1, uint32_t(body_size), f);
        ff_fclose(f);
        std::vector<uint8_t> rec(IMG_TUNING_PATH_AT + 300, 0);
        const char name[] = "d:\\tune.bin";
        if (raw_path)
            std::copy_n(body, std::min<size_t>(body_size, 300), rec.begin() + IMG_TUNING_PATH_AT);
        else
            std::copy(std::begin(name), std::end(name), rec.begin() + IMG_TUNING_PATH_AT);
        img_state().cur_kind = 1;
        img_load_tuning_file(rec.data());
        ff_remove("d:\\tune.bin");
    });
    return 0;
}
