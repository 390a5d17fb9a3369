// The console's line editor and history ring.
#pragma once

#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

inline constexpr int TAVSH_HIST_LINES = 256;
inline constexpr int TAVSH_HIST_LINE_SIZE = 256;

struct tavsh_hist_t {
    char lines[TAVSH_HIST_LINES][TAVSH_HIST_LINE_SIZE];
    int32_t enabled;
    int32_t oldest;
    int32_t next;
    int32_t browse;
    int32_t load_tried; // 0 not yet, 1 done (loaded or failed for good), 2 its drive was not up
    // What the history file holds of the ring: in_file is set once the file was rewritten from
    // it; from then on the file holds file_lines lines, the last of them the slot before
    // file_next.
    int32_t in_file;
    int32_t file_next;
    int32_t file_lines;
};

// One edited line: its length with the final line feed (0 for an empty line or Ctrl-C), -1 when
// the input fails, -2 for a byte above 0x7f, -3 for an escape sequence that ends the read.
int tavsh_readline(tavsh_ctx_t* ctx, char* buf, int max, int echo);
// Loads "a:\.history" into the context's ring.
int tavsh_history_load(tavsh_ctx_t* ctx);
