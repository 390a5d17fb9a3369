// A second shell on "/dev/vtty": once the host's console has opened its default channel and the
// serial console's shell runs, the host gets a shell of its own through the link.
#pragma once

// Starts the shell once, when both are there; called by the console agent after each command.
void vtty_shell_poll();
// Whether the shell on the link has been started (for tests).
bool vtty_shell_started();
void vtty_shell_forget();
