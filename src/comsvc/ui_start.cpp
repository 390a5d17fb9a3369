#include "src/comsvc/ui_start.h"

#include "src/comsvc/bsp/bsp.h"

void ui_start()
{
    // The shell's built-in commands are linked here once the shell is part of the build.
    button_task_init();
}
