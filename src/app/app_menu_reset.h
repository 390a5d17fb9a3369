// The settings reset page of the setup menu (applet 11).
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"

inline constexpr int32_t APP_RESET_PAGE_INDEX = 11;
// flags2: the question, the notice open.
inline constexpr uint32_t RESET_QUESTION = 0x1, RESET_NOTICE = 0x2;
inline constexpr uint32_t RESET_STR_QUESTION = 135, RESET_STR_NOTICE = 465;

app_dialog_t& reset_page_question();
app_dialog_t& reset_page_notice();
int32_t reset_page_on_message(hmsg_t msg);
int32_t reset_page_start();
int32_t reset_page_stop();
inline constexpr applet_ops_t APP_RESET_PAGE_OPS{reset_page_on_message, reset_page_start, reset_page_stop};
