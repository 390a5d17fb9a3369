// "iavinfo": the unit-test command that inspects the DSP interface, switches its trace messages
// and saves the iav message log to a file.
#pragma once

struct tavsh_ctx_t;

int cmd_iavinfo(tavsh_ctx_t* ctx, int argc, char** argv);
