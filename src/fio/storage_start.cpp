// The storage start-up: the card manager (with the flusher and the storage task), then the file
// system with its drives and the file API, then the storage hardware.
#include "src/fio/storage_start.h"

#include "src/fio/ff.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/fs_init.h"
#include "src/fio/scardmgr.h"

namespace {

// The storage unit-test commands arrive with the shell.
void fio_test_cmds_init() {}

} // namespace

void storage_start()
{
    scardmgr_init();
    fs_init();
    ff_init();
    fio_storage_start();
    fio_test_cmds_init();
}
