// The application's start-up steps, run by the application task before its loop.
#pragma once

#include <cstdint>

struct app_pref_t;

void app_init();
void app_init_options();
void app_init_thumb_layout();
// The file manager's naming for the application type: 0 or the file manager's error.
int32_t app_dmf_configure(const app_pref_t& pref);
