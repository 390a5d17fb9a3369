// The card format page of the setup menu (applet 10): two questions, the format itself with a
// progress dialog, and a notice of the result. The framework also opens it for a card that needs
// formatting.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"

// flags2: the first and the second question, the format running, the failure and the success
// notice open.
inline constexpr uint32_t FORMAT_QUESTION = 0x1, FORMAT_CAUTION = 0x2, FORMAT_RUNNING = 0x4;
inline constexpr uint32_t FORMAT_FAILED = 0x8, FORMAT_DONE = 0x10;
inline constexpr uint32_t FORMAT_STR_QUESTION = 125, FORMAT_STR_CAUTION = 126, FORMAT_STR_NOT_OPTIMUM = 127;
inline constexpr uint32_t FORMAT_STR_FAILED = 128, FORMAT_STR_DONE = 130, FORMAT_STR_CARD_ABSENT = 49;
inline constexpr uint32_t FORMAT_STR_PROCESSING = 445;

app_dialog_t& format_page_question();
app_dialog_t& format_page_caution();
app_dialog_t& format_page_failure();
app_dialog_t& format_page_success();

// The recording applet the page returns to, by the system mode (the preference's application
// type), the sub-mode (its mode byte), the sensor mode and the player applet the status keeps;
// -1 where the page has nowhere of its own to go.
int32_t format_page_target(uint8_t system_mode, uint8_t sub_mode, uint8_t sensor_mode, int32_t player_applet);
// "Yes" on the second question: the format starts, or the failure is shown.
int32_t format_page_start_format();
// Every "No" and "OK": back to the recording applet.
int32_t format_page_leave();
void format_page_dots_handler(int32_t event);
void format_page_text_handler(int32_t event);

int32_t format_page_on_message(hmsg_t msg);
int32_t format_page_start();
int32_t format_page_stop();
inline constexpr applet_ops_t APP_FORMAT_PAGE_OPS{format_page_on_message, format_page_start, format_page_stop};
