// Links the application into the camera: the program that takes this file in installs the
// application's start as the firmware's "host control" start step before the firmware runs.
#include "src/app/app_task.h"
#include "src/init/start_hooks.h"

namespace {

struct install_host_control {
    install_host_control() { host_control_set_start(host_ctrl_mgr_init); }
} install_once;

} // namespace
