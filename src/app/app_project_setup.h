// The project start-up, the first step of the application's start.
#pragma once

// Loads the preferences and derives from them and from the machine (jacks, core clock) the mode
// table, the input mode and the video-mode profile's indexes in the status record.
void app_project_setup();
