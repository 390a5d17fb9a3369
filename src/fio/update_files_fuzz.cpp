// The files an update and an install read from the card besides the firmware file itself: the
// computer software's packed image checked before it is installed (header, entries, names and
// the checksum of every file), and a store's backup file that the update writes before
// programming and reads back after it (the context record, the object CRCs, every object checked
// before the first is restored).
//
// Input: one byte choosing the file (its value modulo 2: 0 the software image, 1 the backup file
// of store 0), then the file. Restored objects go to stores in memory, not to flash.
#include <cstdint>

#include "src/fio/ff.h"
#include "src/fio/fw_update.h"
#include "src/fio/pcsw_image.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

// Stores that take whatever a restore writes.
int no_info(int, flprog_store_info_t*) { return -1; }
int no_load(int, int, uint8_t*, uint32_t) { return -1; }
int take_save(int, int, const uint8_t*, uint32_t) { return 0; }
int no_op(int) { return 0; }
constexpr flprog_store_ops_t kMemoryStores = {no_info, no_load, take_save, no_op, no_op};

// A blank card formatted by the camera: once for the whole run.
bool start_card()
{
    flprog_set_store_ops(&kMemoryStores);
    return fuzz_support::insert_formatted_card();
}

// What the update's restore step takes from a backup file's head before it restores the store.
void restore_from(const char* path)
{
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return;
    uint8_t raw[FLPROG_CTX_SIZE];
    const int got = ff_fread(raw, 1, sizeof raw, f);
    ff_fclose(f);
    if (got != int(sizeof raw))
        return;
    flprog_ctx_t ctx{};
    flprog_ctx_unpack_head(raw, &ctx);
    flprog_store_unpack(raw + 40, &ctx.store[0]);
    flprog_restore_store(0, &ctx);
}

}  // namespace

DASHCAM_FUZZ_TARGET(update_files)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = start_card();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        if (data[0] % 2 == 0) {
            if (fuzz_support::put_card_file("d:\\sw.img", {data + 1, size - 1}))
                pcsw_check_image("d:\\sw.img", 0);
            ff_remove("d:\\sw.img");
        } else {
            if (fuzz_support::put_card_file("d:\\nvd_0.bin", {data + 1, size - 1}))
                restore_from("d:\\nvd_0.bin");
            ff_remove("d:\\nvd_0.bin");
        }
    });
    return 0;
}
