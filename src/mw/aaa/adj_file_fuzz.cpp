// The ADJ table text file as it comes from a card: written as d:\adj.txt and loaded into the video
// or the still table the way "t img -adj load" does, then printed.
//
// Input: one byte choosing the table (bit 0: the still one), then the file.
#include <cstdint>
#include <cstring>

#include "src/fio/ff.h"
#include "src/mw/aaa/adj.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

// A blank card formatted by the camera: once for the whole run.
bool start_card()
{
    return fuzz_support::insert_formatted_card();
}

}  // namespace

DASHCAM_FUZZ_TARGET(adj_file)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = start_card();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        const int kind = data[0] & 1 ? ADJ_KIND_STILL : ADJ_KIND_VIDEO;
        const adj_table_t before = adj_table(kind);
        if (fuzz_support::put_card_file("d:\\adj.txt", {data + 1, size - 1})) {
            if (adj_load_file("d:\\adj.txt", kind) != 0 &&
                std::memcmp(&before, &adj_table(kind), ADJ_TABLE_SIZE) != 0)
                __builtin_trap();  // a refused file changed the table
            const unsigned rows = adj_table(kind).bytes[ADJ_OFF_NOISE_COUNT];
            if (rows < 1 || rows > ADJ_FILE_NOISE_ROWS)
                __builtin_trap();  // a row count the file cannot fill
            adj_print_tables(kind);
        }
        ff_remove("d:\\adj.txt");
    });
    return 0;
}
