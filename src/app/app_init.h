// The application's start-up steps, run by the application task before its loop.
#pragma once

void app_init();
void app_init_options();
void app_init_thumb_layout();
