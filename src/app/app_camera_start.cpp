// Links the application into the camera: the program that takes this file in installs the
// application's start as the firmware's "host control" start step before the firmware runs.
#include "src/app/app_card.h"
#include "src/app/app_task.h"
#include "src/fio/scardmgr.h"
#include "src/init/start_hooks.h"

namespace {

// The card manager's insert and remove events reach the application queue from now on (a card
// already mounted is found by the start-up's probe), then the application task starts.
int32_t host_control()
{
    scardmgr_register_handler(app_card_event);
    return host_ctrl_mgr_init();
}

struct install_host_control {
    install_host_control() { host_control_set_start(host_control); }
} install_once;

} // namespace
