// The movie recovery applet (applet 14): entered at start-up when the last recording was cut off
// by a power loss, it asks whether to rebuild the movie; "Yes" rebuilds it from its index record,
// "No" deletes it. Leaving the question any other way keeps the movie and its record, so the next
// start asks again. In the car configuration nobody may be there to answer: 10 s without a key
// answer "Yes", and the result closes by itself, so the car recorder starts recording.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

// flags2 bits.
inline constexpr uint32_t MVRECOVER_RECOVERING = 0x1, MVRECOVER_QUESTION = 0x2, MVRECOVER_RESULT = 0x4;
// Texts.
inline constexpr uint32_t MVRECOVER_STR_QUESTION = 458, MVRECOVER_STR_DONE = 459, MVRECOVER_STR_FAIL = 460;
inline constexpr uint32_t MVRECOVER_STR_CARD_ABSENT = 49, MVRECOVER_STR_RECOVERING = 461;
// Seconds without a key before the car configuration answers for the driver.
inline constexpr int32_t MVRECOVER_AUTO_YES_S = 10, MVRECOVER_AUTO_OK_S = 3;
// The applet's own message: the rebuild starts once the progress dialog is on the screen.
inline constexpr hmsg_t HMSG_MVRECOVER_RUN = 0xf00e0001u;

int32_t mvrecover_on_message(hmsg_t msg);
int32_t mvrecover_start();
int32_t mvrecover_stop();
// The choices.
int32_t mvrecover_yes();
int32_t mvrecover_no();
int32_t mvrecover_ok();
// The dialogs, for the tests.
app_dialog_t& mvrecover_question();
app_dialog_t& mvrecover_result();
app_progress_t& mvrecover_progress();
// The car configuration's countdown (application timer slot 1).
void mvrecover_auto_answer_handler(int32_t event);
void mvrecover_dots_handler(int32_t event);

inline constexpr applet_ops_t APP_MVRECOVER_OPS{mvrecover_on_message, mvrecover_start, mvrecover_stop};
