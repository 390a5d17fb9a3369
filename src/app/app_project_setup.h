// The project start-up, the first step of the application's start.
#pragma once

// Loads the preferences and derives from them and from the machine (jacks, core clock) the mode
// table, the input mode and the video-mode profile's indexes in the status record.
void app_project_setup();
// Points the video-mode profiles at the status record's fields (the start-up's first step of
// their use).
void app_profile_bind_sys_status();

// The LCD words of the mode table (19 and 20) set for the panel's mode, 34 for the 960 x 240
// panel and 38 for the 320 x 240 one; the display module sets the panel up in that mode.
void app_init_vout_system_lcd_960x240();
void app_init_vout_system_lcd_320x240();
