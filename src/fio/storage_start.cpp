// The storage start-up: the card manager (with the flusher and the storage task), then the file
// system with its drives and the file API, then the storage hardware.
#include "src/fio/storage_start.h"

#include "src/comsvc/shell/tavsh_cmd_nand.h"
#include "src/comsvc/shell/tavsh_test_nand.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/fio/ff.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/fs_init.h"
#include "src/fio/scardmgr.h"
#include "src/comsvc/shell/tavsh_test_storage.h"

namespace {

// The storage developer's unit-test commands of the shell: the flash commands first, then the
// card and file-level ones.
void fio_test_cmds_init()
{
    test_cmd_register("flash", test_flash);
    test_cmd_register("flash_op", test_flash_op);
    storage_test_cmds_init();
}

} // namespace

void storage_start()
{
    scardmgr_init();
    fs_init();
    ff_init();
    fio_storage_start();
    fio_test_cmds_init();
}
