// The user-interface side of the start-up: the shell's built-in commands and the button task.
#pragma once

void ui_start();
