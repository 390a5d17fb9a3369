// The shell's test command "t hostfs" for the host's folder under "/host".
#pragma once

void hostfs_shell_cmd_register();
