// Start-up registration of the middleware modules.
#pragma once

#include <cstdint>

// Monitor ids handed to the recorder; 0xff is "none".
inline constexpr int MW_MONITOR_ID_WORDS = 9;
extern uint32_t mw_monitor_ids[MW_MONITOR_ID_WORDS];
// The words of the VDSP frame-rate monitor and the A/V-sync monitor.
inline constexpr int MW_MON_WORD_FRAME_RATE = 6, MW_MON_WORD_AVSYNC = 7;

// Fills the registry in its fixed order; answers the print order's registration result.
int mw_register_all();

// Whether start-up switches every task's file names to UTF-16 (off while the shell passes 8-bit
// paths from its own task).
extern bool mw_wide_names_for_all;
