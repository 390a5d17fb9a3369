// The jack page (applet 46): a combined audio/video jack was plugged in and the user says what is
// on it: a video source, headphones or a TV. The choice goes to the applet underneath as the
// matching jack event, and the page hands back to it.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_JACK = 46;
inline constexpr int32_t JACK_ENTRIES = 3;
// The page's objects: its frame and texts, each entry's mark and frame.
inline constexpr uint32_t JACK_OBJ_PAGE_FIRST = 207, JACK_OBJ_PAGE_LAST = 210;
inline constexpr uint32_t JACK_OBJ_MARK = 215, JACK_OBJ_FRAME = 220;
// Colours (background, foreground) of a highlighted and of a plain entry.
inline constexpr uint32_t JACK_FRAME_LIT[2] = {0x24, 0x2f}, JACK_MARK_LIT[2] = {0x24, 0x24};
inline constexpr uint32_t JACK_FRAME_PLAIN[2] = {0x14, 0x1f}, JACK_MARK_PLAIN[2] = {0xff, 0xff};

struct jack_sel_t {
    int32_t entry; // the highlighted entry
    int32_t prev;  // the entry highlighted before
};
const jack_sel_t& jack_sel_state();
void jack_sel_reset();

int32_t jack_sel_on_message(hmsg_t msg);
int32_t jack_sel_start();
int32_t jack_sel_stop();
inline constexpr applet_ops_t APP_JACK_OPS{jack_sel_on_message, jack_sel_start, jack_sel_stop};
