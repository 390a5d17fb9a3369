// The storage start-up: the card manager, then the file system and the file API (which arrive
// with the FAT file system: fs_init here only sets up the SD block profiles), then the storage
// hardware and the flash test commands.
#include "src/fio/storage_start.h"

#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"

namespace {

// Stand-in for the file-system start until the FAT file system exists: the two SD profiles.
void fs_init()
{
    sdprf_init(0);
    sdprf_init(2);
}

void drive_cwd_init() {}
void fio_test_cmds_init() {}

} // namespace

void storage_start()
{
    scardmgr_init();
    fs_init();
    drive_cwd_init();
    fio_storage_start();
    fio_test_cmds_init();
}
